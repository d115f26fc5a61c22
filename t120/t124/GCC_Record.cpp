/*
 * Holds, encodes and decodes what roster and session messages carry: node records, entity records,
 * registry entries and counted lists of records. Small helpers handle the u16-length byte fields
 * and the reference counts that the record classes share. A record decodes into locals and changes
 * itself only once everything has succeeded, while the registry and the record list empty
 * themselves first and stay empty on failure. Encoders stop at the first failed write, so a failed
 * call can leave part of its output in the stream.
 */
#include "GCC_Record.h"

#include <cstdlib>
#include <cstring>
#include <new>

namespace {

constexpr uint32_t kMaxShortLength = 0xFFFF;

// Lengths are summed in 64 bits and capped here, because a wrapped sum would look small:
// 0x100000004 cut to 32 bits would be 4.
uint32_t Saturate(uint64_t n)
{
    return n > UINT32_MAX ? UINT32_MAX : uint32_t(n);
}

uint32_t DataSize(const TBuffer* data)
{
    return data ? data->Size() : 0;
}

// A u16 length and the bytes; a length the field cannot hold is refused.
int EncodeShortBytes(TByteStream& stream, const void* bytes, size_t n)
{
    // The range test must come before the cast: 65536 as a u16 is 0, which would announce an empty
    // field.
    if (n > kMaxShortLength || !stream.SafeWriteUint16(uint16_t(n)))
        return 0;
    // With n 0 the write is skipped, so bytes may be null for an empty field.
    return n == 0 || stream.SafeWrite(bytes, uint32_t(n)) == n ? 1 : 0;
}

// Reads a u16 length and checks the bytes are there; at gives where they
// start. The stream moves past them.
int DecodeShortBytes(TByteStream& stream, const uint8_t*& at, uint16_t& n)
{
    if (!stream.SafeReadUint16(n) || n > stream.Remaining())
        return 0;
    // Nothing is copied: at points into the stream's own memory and is good only as long as those
    // bytes are.
    at = stream.Current();
    stream.Next(n);
    return 1;
}

// A stand-alone copy of n received bytes, null for none. ok turns 0 when
// memory is short.
TBuffer* CopyData(const uint8_t* at, uint16_t n, int& ok)
{
    if (n == 0)
        return nullptr;
    TBuffer* b = TPlainBuffer::New(at, n);
    // ok is only ever cleared, so the caller sets it to 1 first. It tells a failed copy from an
    // empty field, since both return null.
    if (!b)
        ok = 0;
    return b;
}

void Release(TBuffer*& data)
{
    if (data)
        data->ReleaseRef();
    data = nullptr;
}

// Takes the new reference before dropping the old one. If both are the same buffer, the other
// order could free it before it is stored again.
void Reference(TBuffer*& field, TBuffer* data)
{
    if (data)
        data->AddRef();
    Release(field);
    field = data;
}

// These reads report no failure, so callers make sure beforehand that a whole entry is there.
GCC_Registry ReadEntry(TByteStream& stream)
{
    GCC_Registry e{0, 0, 0};
    stream >> e.type >> e.key >> e.value;
    return e;
}

} // namespace

// ------------------------------------------------------- GCC_Node_Record_Pkt

GCC_Node_Record_Pkt::GCC_Node_Record_Pkt() : GCC_Node_Record{0, 0, nullptr, nullptr} {}

GCC_Node_Record_Pkt::~GCC_Node_Record_Pkt()
{
    std::free(name);
    Release(data);
}

// Shares the data buffer by reference but duplicates the name. If the name cannot be copied the
// result is 0, with the ids and data already replaced and the name null.
int GCC_Node_Record_Pkt::SetRecord(const GCC_Node_Record* record)
{
    if (!record)
        return 0;
    node_id = record->node_id;
    node_type = record->node_type;
    Reference(data, record->data);
    // Duplicated before the old name is freed, so a record may be set from itself.
    char* copy = record->name ? strdup(record->name) : nullptr;
    std::free(name);
    name = copy;
    return !record->name || copy ? 1 : 0;
}

uint32_t GCC_Node_Record_Pkt::GetEncodedLength() const
{
    return Saturate(uint64_t(kMinEncodedLength) + (name ? std::strlen(name) : 0) + DataSize(data));
}

// The fixed part is two u32 and two u16 fields, 12 bytes; a three-letter name with no data gives
// 15. A name or data above 65535 bytes makes the call fail, though GetEncodedLength still counts
// it.
int GCC_Node_Record_Pkt::Encode(TByteStream& stream) const
{
    return stream.SafeWriteUint32(node_id)
        && stream.SafeWriteUint32(node_type)
        && EncodeShortBytes(stream, name, name ? std::strlen(name) : 0)
        && EncodeShortBytes(stream, data ? data->Data() : nullptr, DataSize(data));
}

int GCC_Node_Record_Pkt::Decode(TByteStream& stream)
{
    uint32_t id = 0, type = 0;
    const uint8_t* name_at = nullptr;
    const uint8_t* data_at = nullptr;
    uint16_t name_n = 0, data_n = 0;
    if (!stream.SafeReadUint32(id) || !stream.SafeReadUint32(type)
        || !DecodeShortBytes(stream, name_at, name_n) || !DecodeShortBytes(stream, data_at, data_n))
        return 0;
    // The name travels without NUL; one inside it would cut the text short.
    if (name_n && std::memchr(name_at, 0, name_n))
        return 0;

    int ok = 1;
    char* copy = nullptr;
    if (name_n) {
        // The sum is wider than u16, so a name of 65535 bytes asks for 65536 and does not wrap to
        // 0.
        copy = static_cast<char*>(std::malloc(name_n + 1u));
        if (copy) {
            std::memcpy(copy, name_at, name_n);
            copy[name_n] = 0;
        } else {
            ok = 0;
        }
    }
    TBuffer* bytes = ok ? CopyData(data_at, data_n, ok) : nullptr;
    if (!ok) {
        std::free(copy);
        Release(bytes);
        return 0;
    }
    // The old name and data go only now that both copies exist; from here on nothing can fail.
    std::free(name);
    Release(data);
    node_id = id;
    node_type = type;
    name = copy;
    data = bytes;
    return 1;
}

// -------------------------------------------------------- GCC_APE_Record_Pkt

GCC_APE_Record_Pkt::GCC_APE_Record_Pkt() : GCC_APE_Record{0, 0, 0, nullptr} {}

GCC_APE_Record_Pkt::~GCC_APE_Record_Pkt()
{
    Release(data);
}

// Fails only for a null record, since the data is shared by reference and nothing is allocated.
int GCC_APE_Record_Pkt::SetRecord(const GCC_APE_Record* record)
{
    if (!record)
        return 0;
    node_id = record->node_id;
    node_type = record->node_type;
    user_id = record->user_id;
    Reference(data, record->data);
    return 1;
}

uint32_t GCC_APE_Record_Pkt::GetEncodedLength() const
{
    return Saturate(uint64_t(kMinEncodedLength) + DataSize(data));
}

int GCC_APE_Record_Pkt::Encode(TByteStream& stream) const
{
    return stream.SafeWriteUint32(node_id)
        && stream.SafeWriteUint32(node_type)
        && stream.SafeWriteUint32(user_id)
        && EncodeShortBytes(stream, data ? data->Data() : nullptr, DataSize(data));
}

// The record keeps its old contents on failure. An encoded record is at least 14 bytes: three u32
// fields and the u16 data length.
int GCC_APE_Record_Pkt::Decode(TByteStream& stream)
{
    uint32_t node = 0, type = 0, user = 0;
    const uint8_t* data_at = nullptr;
    uint16_t data_n = 0;
    if (!stream.SafeReadUint32(node) || !stream.SafeReadUint32(type) || !stream.SafeReadUint32(user)
        || !DecodeShortBytes(stream, data_at, data_n))
        return 0;
    int ok = 1;
    TBuffer* bytes = CopyData(data_at, data_n, ok);
    if (!ok)
        return 0;
    Release(data);
    node_id = node;
    node_type = type;
    user_id = user;
    data = bytes;
    return 1;
}

// ---------------------------------------------------------- GCC_Registry_Pkt

void GCC_Registry_Pkt::FreeRegistry()
{
    // Only a list allocated here is freed. A borrowed list and the wire bytes belong to others and
    // are merely forgotten.
    if (m_owned)
        std::free(const_cast<GCC_Registry*>(m_list));
    m_list = nullptr;
    m_owned = 0;
    m_count = 0;
    m_wire = nullptr;
}

// Borrows the caller's array, which must outlive its use here. A null list or zero count leaves
// the registry empty and still succeeds.
int GCC_Registry_Pkt::RefRegistry(const GCC_Registry* list, uint32_t count)
{
    FreeRegistry();
    if (list && count) {
        m_list = list;
        m_count = count;
    }
    return 1;
}

int GCC_Registry_Pkt::SetRegistry(const GCC_Registry* list, uint32_t count)
{
    FreeRegistry();
    if (!list || count == 0)
        return 1;
    // Keeps the byte count below from wrapping, which would allocate too little for the copy.
    if (count > UINT32_MAX / sizeof(GCC_Registry))
        return 0;
    auto* copy = static_cast<GCC_Registry*>(std::malloc(count * sizeof(GCC_Registry)));
    if (!copy)
        return 0;
    std::memcpy(copy, list, count * sizeof(GCC_Registry));
    m_list = copy;
    m_owned = 1;
    m_count = count;
    return 1;
}

// Reads from the list if there is one, otherwise straight from the wire bytes. An index past the
// end gives an all-zero entry, so callers that must tell the two apart check the count.
GCC_Registry GCC_Registry_Pkt::GetRegistry(uint32_t index) const
{
    if (index >= m_count)
        return GCC_Registry{0, 0, 0};
    if (m_list)
        return m_list[index];
    // The offset is computed in 64 bits so a large index cannot wrap; with 12-byte entries, index
    // 2 starts at byte 24.
    TByteStream stream(m_wire + uint64_t(index) * kEntrySize, kEntrySize);
    return ReadEntry(stream);
}

uint32_t GCC_Registry_Pkt::CopyRegistry(GCC_Registry* out, uint32_t capacity) const
{
    uint32_t n = capacity < m_count ? capacity : m_count;
    for (uint32_t i = 0; i < n; i++)
        out[i] = GetRegistry(i);
    return n;
}

// Turns wire entries into an array on first use and keeps it, so later calls return the same
// pointer until the registry is freed or replaced. Null means no entries or short memory; in the
// latter case GetRegistry still works from the wire.
const GCC_Registry* GCC_Registry_Pkt::GetRegistryList() const
{
    if (m_list || m_count == 0)
        return m_list;
    auto* copy = static_cast<GCC_Registry*>(std::malloc(size_t(m_count) * sizeof(GCC_Registry)));
    if (!copy)
        return nullptr;
    // The copy is filled before m_list is set, because GetRegistry prefers m_list and would
    // otherwise read the unfilled array.
    CopyRegistry(copy, m_count);
    m_list = copy;
    m_owned = 1;
    return m_list;
}

uint32_t GCC_Registry_Pkt::GetEncodedLength() const
{
    return Saturate(4 + uint64_t(kEntrySize) * m_count);
}

int GCC_Registry_Pkt::Encode(TByteStream& stream) const
{
    if (!stream.SafeWriteUint32(m_count))
        return 0;
    for (uint32_t i = 0; i < m_count; i++) {
        GCC_Registry e = GetRegistry(i);
        if (!stream.SafeWriteUint32(e.type) || !stream.SafeWriteUint32(e.key) || !stream.SafeWriteUint32(e.value))
            return 0;
    }
    return 1;
}

int GCC_Registry_Pkt::Decode(TByteStream& stream, int by_ref)
{
    FreeRegistry();
    uint32_t count = 0;
    if (!stream.SafeReadUint32(count))
        return 0;
    if (count == 0)
        return 1;
    // count * 12 could wrap; dividing the room cannot.
    if (count > stream.Remaining() / kEntrySize)
        return 0;
    // By reference, the entries stay in the stream's memory, which must then outlive this object
    // or its next change.
    if (by_ref) {
        m_wire = stream.Current();
        m_count = count;
        // The product cannot wrap, as the room check has already bounded it by the bytes
        // remaining.
        stream.Seek(stream.Offset() + count * kEntrySize);
        return 1;
    }
    auto* copy = static_cast<GCC_Registry*>(std::malloc(size_t(count) * sizeof(GCC_Registry)));
    if (!copy)
        return 0;
    for (uint32_t i = 0; i < count; i++)
        copy[i] = ReadEntry(stream);
    m_list = copy;
    m_owned = 1;
    m_count = count;
    return 1;
}

// ----------------------------------------------------- GCC_Record_UpdateList

template <class T>
void GCC_Record_UpdateList<T>::Clear()
{
    // Borrowed records are left to their owner, but the pointer array is always ours. m_sized
    // stays set, so a cleared list still refuses SetCount; Decode resets it.
    if (!m_borrowed) {
        for (uint32_t i = 0; i < m_count; i++)
            delete m_records[i];
    }
    std::free(m_records);
    m_records = nullptr;
    m_count = 0;
    m_capacity = 0;
}

// Reserves room once and leaves the list empty; a second call fails, even after a capacity of 0.
// Not borrowed means the list will delete its records.
template <class T>
int GCC_Record_UpdateList<T>::SetCount(uint32_t capacity, int borrowed)
{
    if (m_sized || m_records)
        return 0;
    if (capacity > UINT32_MAX / sizeof(T*))
        return 0;
    if (capacity) {
        m_records = static_cast<T**>(std::malloc(capacity * sizeof(T*)));
        if (!m_records)
            return 0;
    }
    m_sized = true;
    m_capacity = capacity;
    m_borrowed = borrowed ? 1 : 0;
    return 1;
}

// A list that does not borrow takes ownership only when this returns 1; after 0 the caller still
// has the record.
template <class T>
int GCC_Record_UpdateList<T>::AppendRecord(T* record)
{
    if (!record || m_count >= m_capacity)
        return 0;
    m_records[m_count++] = record;
    return 1;
}

template <class T>
uint32_t GCC_Record_UpdateList<T>::GetEncodedLength() const
{
    uint64_t n = 4;
    for (uint32_t i = 0; i < m_count; i++)
        n += m_records[i]->GetEncodedLength();
    return Saturate(n);
}

template <class T>
int GCC_Record_UpdateList<T>::Encode(TByteStream& stream) const
{
    if (!stream.SafeWriteUint32(m_count))
        return 0;
    for (uint32_t i = 0; i < m_count; i++)
        if (!m_records[i]->Encode(stream))
            return 0;
    return 1;
}

template <class T>
int GCC_Record_UpdateList<T>::Decode(TByteStream& stream)
{
    Clear();
    // Reset after Clear, which needs the old borrowed flag to know whether the records may be
    // deleted.
    m_sized = false;
    m_borrowed = 0;
    uint32_t count = 0;
    if (!stream.SafeReadUint32(count))
        return 0;
    if (count == 0)
        return 1;
    // Each record needs a minimum of bytes, so a count the remaining input cannot hold is refused
    // before any allocation. With 140 bytes left and a 14-byte minimum, at most 10 pass.
    if (count > stream.Remaining() / T::kMinEncodedLength || !SetCount(count, 0))
        return 0;
    for (uint32_t i = 0; i < count; i++) {
        T* record = new (std::nothrow) T;
        if (!record || !record->Decode(stream)) {
            // This record is not in the list yet, so Clear would miss it.
            delete record;
            Clear(); // no half-read list is left behind
            return 0;
        }
        // Cannot fail: the record is not null and SetCount reserved count places.
        AppendRecord(record);
    }
    return 1;
}

// The template bodies live in this source file, so another record type needs its own line here to
// link.
template class GCC_Record_UpdateList<GCC_Node_Record_Pkt>;
template class GCC_Record_UpdateList<GCC_APE_Record_Pkt>;
