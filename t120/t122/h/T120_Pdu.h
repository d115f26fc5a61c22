// The base of every MCS and conference control PDU, and the two field types
// both layers share: octet strings (names, passwords) and user-data blocks.
//
// Encodings are a type byte followed by the body, integers in little-endian
// order; the only big-endian integer is the length of an octet string.
#pragma once

#include <cstdint>

#include "TAlloc.h"
#include "TBuffer.h"
#include "TByteStream.h"

class T120_Pdu {
public:
    virtual ~T120_Pdu();

    // A new counted reference to a buffer holding the encoded PDU, or null
    // when it cannot be allocated. A PDU read from a buffer returns that
    // buffer: what is passed on is exactly what arrived.
    virtual TBuffer* EncodeX() const;
    // Writes the PDU at the stream's position; 1 on success, 0 when the
    // stream has no room.
    virtual int Encode(TByteStream& stream) const;
    // The exact number of bytes Encode writes.
    virtual uint32_t GetEncodedLength() const;

    uint32_t GetChoice() const { return m_choice; }
    // The buffer the PDU was read from (no new reference), null when the PDU
    // was built in this process.
    TBuffer* GetSourceBuffer() const { return m_source; }

    T120_Pdu(const T120_Pdu&) = delete;
    T120_Pdu& operator=(const T120_Pdu&) = delete;

protected:
    explicit T120_Pdu(uint32_t choice) : m_choice(choice) {}
    void SetChoice(uint32_t choice) { m_choice = choice; }

    // Encodes into a new buffer of GetEncodedLength() bytes with room for the
    // transport header in front (TPduBuffer); null on failure.
    TBuffer* EncodeNew() const;

    // The reader every family shares: the type byte picks the class through
    // create, the PDU keeps a reference on buffer and decodes the rest. Null
    // for an empty buffer, an unknown type or a body that does not decode.
    template <class Family>
    static Family* ReadFamily(TBuffer* buffer, Family* (*create)(uint32_t type))
    {
        if (!buffer)
            return nullptr;
        TByteStream stream(buffer);
        uint8_t type = 0;
        if (!stream.SafeReadUint8(type))
            return nullptr;
        Family* pdu = create(type);
        if (!pdu)
            return nullptr;
        buffer->AddRef();
        static_cast<T120_Pdu*>(pdu)->m_source = buffer;
        if (!pdu->Decode(stream)) {
            delete pdu;
            return nullptr;
        }
        return pdu;
    }

private:
    TBuffer* m_source = nullptr;
    uint32_t m_choice;
};

// A counted byte run on the wire: a 32-bit big-endian length, then the bytes.
// Texts are stored with their terminating NUL, which the size counts.
class T120_OctetString : public TData {
public:
    T120_OctetString();
    T120_OctetString(const T120_OctetString& other);
    ~T120_OctetString();

    void Delete();
    T120_OctetString& operator=(const char* text);
    T120_OctetString& operator=(const T120_OctetString& other);

    operator const char*() const { return reinterpret_cast<const char*>(data); }
    operator char*() const { return reinterpret_cast<char*>(data); }

    // Order against a NUL-terminated text: equal only when the string holds
    // the text's characters followed by exactly one NUL.
    int Compare(const char* text) const;
    bool operator!=(const char* text) const { return Compare(text) != 0; }

    // True when the string is not empty and its last byte is NUL, so it can
    // be used as a C text. Decoders of strings used as text require it.
    bool IsText() const { return size != 0 && data[size - 1] == 0; }
    bool IsOwned() const { return m_owned != 0; }

    int Encode(TByteStream& stream) const;
    uint32_t GetEncodedLength() const { return 4 + size; }
    // by_ref non-zero: DecodeRef, else DecodeCopy.
    int Decode(TByteStream& stream, int by_ref);
    // Points into the stream's bytes, which must outlive the string.
    int DecodeRef(TByteStream& stream);
    int DecodeCopy(TByteStream& stream);

private:
    uint32_t m_owned = 0;
};

// An opaque data block on the wire: a 32-bit little-endian length, then the
// bytes. The field is a counted window onto someone else's buffer, never a
// copy of it.
class T120_UserData_Pkt {
public:
    typedef TRefBuffer<T120_BufferAlloc> Window;

    T120_UserData_Pkt() = default;
    ~T120_UserData_Pkt();
    T120_UserData_Pkt(const T120_UserData_Pkt&) = delete;
    T120_UserData_Pkt& operator=(const T120_UserData_Pkt&) = delete;

    // The window (no new reference), null when the field holds no data.
    TBuffer* GetUserData() const { return m_window; }
    // A stand-alone copy of the bytes with one reference for the caller;
    // null when there is no data or no memory.
    TBuffer* CloneUserData() const;

    // Makes the field cover all of buffer, or a range of it. An existing
    // window is re-pointed. A null buffer is taken only while the field has
    // no window and gives an empty one. 1 on success, 0 when the range lies
    // outside the buffer, a null buffer is refused or memory is short.
    int Ref(TBuffer* buffer);
    int Ref(TBuffer* buffer, uint32_t offset, uint32_t length);
    // Drops the window.
    void ReleaseUserData();

    uint32_t GetEncodedLength() const { return 4 + (m_window ? m_window->Size() : 0); }
    int Encode(TByteStream& stream) const;
    // Reads a block from stream, which runs over source (the buffer the PDU
    // came from); the field becomes a window onto source. Without a source
    // the bytes are copied.
    int Decode(TByteStream& stream, TBuffer* source);

private:
    Window* m_window = nullptr;
};

// Windows onto a received buffer: true when [current, current + length) of
// the stream lies inside source, giving the offset of current in source.
bool T120_OffsetInSource(const TByteStream& stream, const TBuffer* source,
                         uint32_t length, uint32_t& offset);

// Points window (made when null) at [offset, offset + length) of buffer; a
// window re-pointed onto itself goes through the bytes it covers. 1 on
// success, 0 when the range lies outside buffer or memory is short.
int T120_RefWindow(T120_UserData_Pkt::Window*& window, TBuffer* buffer, uint32_t offset, uint32_t length);
// Points window at the next length bytes of stream (the caller has checked
// that they are there): onto source when the stream runs over it, else onto
// a copy of the bytes. The stream does not move. 1 on success.
int T120_RefStreamBytes(T120_UserData_Pkt::Window*& window, const TByteStream& stream, TBuffer* source,
                        uint32_t length);

// Empty a table of counted objects: Close and ReleaseRef each value, erase.
template <class Map, class Iterator>
void T120_MapReleaseImpl(Map& map)
{
    Iterator it = map.begin();
    while (it != map.end()) {
        Iterator cur = it;
        ++it;
        cur->second->Close();
        cur->second->ReleaseRef();
        map.erase(cur);
    }
    map.clear();
}

// Empty a table of owned objects: delete each non-null value, erase.
template <class Map, class Iterator>
void T120_MapDeleteImpl(Map& map)
{
    Iterator it = map.begin();
    while (it != map.end()) {
        Iterator cur = it;
        ++it;
        if (cur->second)
            delete cur->second;
        map.erase(cur);
    }
    map.clear();
}

// Empty a set of counted objects: Close and ReleaseRef each element, erase.
template <class Set, class Iterator>
void T120_ListSetReleaseImpl(Set& set)
{
    Iterator it = set.begin();
    while (it != set.end()) {
        Iterator cur = it;
        ++it;
        (*cur)->Close();
        (*cur)->ReleaseRef();
        set.erase(cur);
    }
    set.clear();
}
