// The small records conference control describes registry entries, sessions,
// nodes and application entities with, their packet forms (the record with
// its encoding and ownership), and the lists the PDUs carry them in.
//
// Every integer is little-endian on the wire. Records are written and read
// field by field; nothing is ever cast onto received bytes.
#pragma once

#include <cstdint>
#include <type_traits>

#include "TArray.h"
#include "TBuffer.h"
#include "TByteStream.h"

// Registry entry types.
enum : uint32_t {
    GCC_REGISTRY_CHANNEL = 1,    // value: an MCS channel id
    GCC_REGISTRY_TOKEN = 2,      // value: an MCS token id
    GCC_REGISTRY_PARAMETER = 3,  // a conference parameter
    GCC_REGISTRY_QUERY_ROSTER_SIZE = 16, // asks a conference for its roster size
};

// The conference kind lives in the low 4 bits of parameter entry key 1.
enum : uint32_t {
    CONF_PARAM_KIND_TYPE = GCC_REGISTRY_PARAMETER,
    CONF_PARAM_KIND_KEY = 1,
    CONF_KIND_VIDEO = 1,
    CONF_KIND_CHAT = 2,
    CONF_KIND_MEETING = 3,
};

// Session types the application uses.
enum : uint32_t {
    SESSION_TYPE_CAMERA = 1,
    SESSION_TYPE_WHITEBOARD = 2,
    SESSION_TYPE_DESKTOP_SHARE = 3,
    SESSION_TYPE_CAMERA_EXT = 6,
};

// One registry entry; 12 bytes on the wire: type, key, value.
struct GCC_Registry {
    uint32_t type;
    uint32_t key;
    uint32_t value;
};

// A session: the application's session type and the id the top node gave
// it. The PDUs carry the two fields separately, each in its own order.
struct GCC_Session_Key {
    uint32_t type;
    uint32_t id;

    bool operator==(const GCC_Session_Key& o) const { return type == o.type && id == o.id; }
    bool operator!=(const GCC_Session_Key& o) const { return !(*this == o); }
};

// A registry entry and what an enrolling entity does with it: operation 0
// takes the item, 1 gives it back. Never encoded.
struct GCC_Registry_Update_Record {
    uint32_t type;
    uint32_t key;
    uint32_t value;
    uint32_t operation;
};

// One node of the conference roster.
struct GCC_Node_Record {
    uint32_t node_id;   // the node's conference user id
    uint32_t node_type; // the node's own type plus the roster bits
    char* name;         // NUL-terminated, or null
    TBuffer* data;      // what the node announced, or null
};

// One application entity of a session's roster.
struct GCC_APE_Record {
    uint32_t node_id;
    uint32_t node_type;
    uint32_t user_id; // the entity's MCS user id
    TBuffer* data;    // or null
};

// A node record that owns its contents: its own copy of the name and one
// counted reference on the data. Wire form: node id, node type, u16 name
// length and the name without NUL, u16 data length and the data.
class GCC_Node_Record_Pkt : public GCC_Node_Record {
public:
    static constexpr uint32_t kMinEncodedLength = 12;

    GCC_Node_Record_Pkt();
    ~GCC_Node_Record_Pkt();
    GCC_Node_Record_Pkt(const GCC_Node_Record_Pkt&) = delete;
    GCC_Node_Record_Pkt& operator=(const GCC_Node_Record_Pkt&) = delete;

    // Copies ids, type and name and references the data. 0 when the name
    // could not be copied (it is left null then); the rest is set anyway.
    int SetRecord(const GCC_Node_Record* record);

    uint32_t GetEncodedLength() const;
    // 0 when the stream has no room, or the name or the data is longer than
    // its 16-bit length can say (refused, never cut).
    int Encode(TByteStream& stream) const;
    // The name and the data are copied out of the stream, so a decoded record
    // never points into received bytes. A name holding a NUL is refused.
    // Nothing changes on failure.
    int Decode(TByteStream& stream);
};

// An entity record holding one counted reference on its data. Wire form:
// node id, node type, user id, u16 data length and the data.
class GCC_APE_Record_Pkt : public GCC_APE_Record {
public:
    static constexpr uint32_t kMinEncodedLength = 14;

    GCC_APE_Record_Pkt();
    ~GCC_APE_Record_Pkt();
    GCC_APE_Record_Pkt(const GCC_APE_Record_Pkt&) = delete;
    GCC_APE_Record_Pkt& operator=(const GCC_APE_Record_Pkt&) = delete;

    int SetRecord(const GCC_APE_Record* record);

    uint32_t GetEncodedLength() const;
    // 0 when the stream has no room or the data is longer than 65535 bytes.
    int Encode(TByteStream& stream) const;
    int Decode(TByteStream& stream);
};

// A list of registry entries inside a PDU: a u32 count, then the entries.
// The list is the caller's entries (RefRegistry), an owned copy, or, when
// decoded by reference, the bytes of a received buffer that the PDU keeps
// alive; those are read with byte loads, since they need not be aligned.
class GCC_Registry_Pkt {
public:
    static constexpr uint32_t kEntrySize = 12;

    GCC_Registry_Pkt() = default;
    ~GCC_Registry_Pkt() { FreeRegistry(); }
    GCC_Registry_Pkt(const GCC_Registry_Pkt&) = delete;
    GCC_Registry_Pkt& operator=(const GCC_Registry_Pkt&) = delete;

    // Points at the caller's entries, which must outlive the packet; 1.
    int RefRegistry(const GCC_Registry* list, uint32_t count);
    // An owned copy; a count of 0 leaves the list empty. 0 when memory is
    // short (the list is empty then).
    int SetRegistry(const GCC_Registry* list, uint32_t count);
    void FreeRegistry();

    uint32_t GetRegistryCount() const { return m_count; }
    // Entry index (below the count), wherever the list lies.
    GCC_Registry GetRegistry(uint32_t index) const;
    // Copies up to capacity entries to out; the number copied.
    uint32_t CopyRegistry(GCC_Registry* out, uint32_t capacity) const;
    // The entries as an array. A list read by reference from received bytes
    // is copied into one the first time this is asked; null when it is empty
    // or that copy cannot be made.
    const GCC_Registry* GetRegistryList() const;

    uint32_t GetEncodedLength() const;
    int Encode(TByteStream& stream) const;
    // Fails when count entries are not all left in the stream. by_ref
    // non-zero: the entries stay in the stream's bytes, which must outlive
    // the packet; else they are copied.
    int Decode(TByteStream& stream, int by_ref);

private:
    mutable const GCC_Registry* m_list = nullptr;
    mutable uint32_t m_owned = 0;
    uint32_t m_count = 0;
    const uint8_t* m_wire = nullptr; // entries left in received bytes
};

// A list of records (node or entity records): a u32 count, then each
// record. Borrowed records belong to someone else and are not deleted with
// the list.
template <class T>
class GCC_Record_UpdateList {
public:
    GCC_Record_UpdateList() = default;
    ~GCC_Record_UpdateList() { Clear(); }
    GCC_Record_UpdateList(const GCC_Record_UpdateList&) = delete;
    GCC_Record_UpdateList& operator=(const GCC_Record_UpdateList&) = delete;

    // Room for capacity records; once per list. 0 when the list already has
    // its room or memory is short.
    int SetCount(uint32_t capacity, int borrowed);
    // 0 when the room given to SetCount is full (or was never given).
    int AppendRecord(T* record);

    uint32_t GetCount() const { return m_count; }
    T* const* GetRecordList() const { return m_records; }
    bool IsBorrowed() const { return m_borrowed != 0; }

    uint32_t GetEncodedLength() const;
    int Encode(TByteStream& stream) const;
    // Owned records decoded one by one. A count larger than the bytes left
    // could hold fails before anything is allocated.
    int Decode(TByteStream& stream);

private:
    void Clear();

    T** m_records = nullptr;
    uint32_t m_count = 0;
    uint32_t m_capacity = 0;
    uint32_t m_borrowed = 0;
    bool m_sized = false;
};

extern template class GCC_Record_UpdateList<GCC_Node_Record_Pkt>;
extern template class GCC_Record_UpdateList<GCC_APE_Record_Pkt>;

// A list of 32-bit ids: a u32 count, then the values.
template <class T>
class GCC_List_Pkt {
    static_assert(std::is_same<T, uint32_t>::value, "ids travel as 32-bit values");

public:
    // Appends n values; 1 on success (also for none), 0 when memory is short.
    int AddItems(const T* items, uint32_t n) { return n == 0 || m_list.AddItems(items, n) ? 1 : 0; }
    // Appends every id of a list (anything iterable over ids), in order; 0
    // when an append fails.
    template <class List>
    int AddItems(const List& list)
    {
        for (const auto& id : list)
            if (!m_list.Add(static_cast<T>(id)))
                return 0;
        return 1;
    }
    void RemoveAll() { m_list.RemoveAll(); }

    const T* GetList() const { return m_list.GetHead(); }
    uint32_t GetCount() const { return m_list.GetCount(); }

    uint32_t GetEncodedLength() const
    {
        uint64_t n = 4 + uint64_t(4) * GetCount();
        return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
    }
    int Encode(TByteStream& stream) const
    {
        if (!stream.SafeWriteUint32(GetCount()))
            return 0;
        for (uint32_t i = 0; i < GetCount(); i++)
            if (!stream.SafeWriteUint32(m_list[i]))
                return 0;
        return 1;
    }
    int Decode(TByteStream& stream)
    {
        m_list.RemoveAll();
        uint32_t count = 0;
        if (!stream.SafeReadUint32(count))
            return 0;
        if (count == 0)
            return 1;
        if (count > stream.Remaining() / 4 || !m_list.Expand(1, static_cast<int>(count)))
            return 0;
        for (uint32_t i = 0; i < count; i++) {
            uint32_t v = 0;
            stream.SafeReadUint32(v); // checked above
            m_list.Add(v);            // room reserved above
        }
        return 1;
    }

private:
    TArray<T, 10u, T120_BufferAlloc> m_list;
};
