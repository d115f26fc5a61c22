/*
 * Holds the common encoding of the PDUs and the two ways they carry bytes. A PDU is encoded into a
 * new buffer, or its source buffer is shared if it has one. Octet strings either own a heap copy
 * or borrow bytes from the stream they were decoded from, while user data is a reference-counted
 * window onto a buffer. Decoding checks each length against what is left in the stream before
 * touching the bytes, and moves the stream on only after success.
 */
#include "T120_Pdu.h"

#include <cstdlib>
#include <cstring>

// ---------------------------------------------------------------- T120_Pdu

T120_Pdu::~T120_Pdu()
{
    if (m_source)
        m_source->ReleaseRef();
}

int T120_Pdu::Encode(TByteStream& stream) const
{
    return stream.SafeWriteUint8(static_cast<uint8_t>(m_choice));
}

// EncodeNew sizes its buffer from this, so it has to agree with what Encode writes, here the
// single choice byte.
uint32_t T120_Pdu::GetEncodedLength() const
{
    return 1;
}

// Either way the caller receives one reference and must release it. With a source set, its bytes
// are shared as they stand and the fields are not encoded again.
TBuffer* T120_Pdu::EncodeX() const
{
    if (m_source) {
        m_source->AddRef();
        return m_source;
    }
    return EncodeNew();
}

TBuffer* T120_Pdu::EncodeNew() const
{
    TPduBuffer* buffer = TPduBuffer::New(GetEncodedLength());
    if (!buffer)
        return nullptr;
    TByteStream stream(buffer);
    if (!Encode(stream)) {
        buffer->ReleaseRef();
        return nullptr;
    }
    return buffer;
}

bool T120_OffsetInSource(const TByteStream& stream, const TBuffer* source,
                         uint32_t length, uint32_t& offset)
{
    const uint8_t* begin = source->Data();
    const uint8_t* at = stream.Current();
    if (!begin || at < begin)
        return false;
    uintptr_t delta = reinterpret_cast<uintptr_t>(at) - reinterpret_cast<uintptr_t>(begin);
    // Subtracting instead of adding keeps a huge length from wrapping around. With a source of 100
    // bytes and the stream at byte 40, a length of 60 passes and 61 fails.
    if (delta > source->Size() || length > source->Size() - delta)
        return false;
    offset = static_cast<uint32_t>(delta);
    return true;
}

namespace {
typedef T120_UserData_Pkt::Window Window;
} // namespace

// On success window covers length bytes of buffer from offset, creating the window object if there
// was none. A range outside the buffer returns 0 and leaves the window as it was.
int T120_RefWindow(T120_UserData_Pkt::Window*& window, TBuffer* buffer, uint32_t offset, uint32_t length)
{
    if (!buffer || offset > buffer->Size() || length > buffer->Size() - offset)
        return 0;
    if (buffer == window) {
        // Re-pointing a window onto itself: go through the bytes it covers.
        Window* w = Window::New(window, offset, length);
        if (!w)
            return 0;
        // The old window is released only after the new one has been made from it; a failed
        // allocation above leaves the old one in place.
        window->ReleaseRef();
        window = w;
        return 1;
    }
    if (!window) {
        window = Window::New(buffer, offset, length);
        return window ? 1 : 0;
    }
    window->Ref(buffer, offset, length);
    return 1;
}

// Does not advance the stream, and without a source it copies length bytes unchecked, so the
// caller must first make sure the stream still has that many.
int T120_RefStreamBytes(T120_UserData_Pkt::Window*& window, const TByteStream& stream, TBuffer* source, uint32_t length)
{
    if (source) {
        uint32_t offset = 0;
        return T120_OffsetInSource(stream, source, length, offset)
            && T120_RefWindow(window, source, offset, length);
    }
    TBuffer* copy = TBufferImpl<T120_BufferAlloc, 0u>::New(stream.Current(), length);
    if (!copy)
        return 0;
    int ok = T120_RefWindow(window, copy, 0, length);
    // Drops this function's own reference, on failure as well; from here on only the window keeps
    // the copy.
    copy->ReleaseRef();
    return ok;
}

// -------------------------------------------------------- T120_OctetString

T120_OctetString::T120_OctetString()
{
    data = nullptr;
    size = 0;
}

// Starts from the default constructor because the assignment calls Delete on this object first.
T120_OctetString::T120_OctetString(const T120_OctetString& other) : T120_OctetString()
{
    *this = other;
}

T120_OctetString::~T120_OctetString()
{
    Delete();
}

void T120_OctetString::Delete()
{
    // Borrowed bytes belong to the stream's buffer, so for them only the pointer is dropped.
    if (m_owned)
        std::free(data);
    data = nullptr;
    size = 0;
    m_owned = 0;
}

// The stored size includes the closing zero: "abc" gives size 4. Null, empty text or a failed
// allocation leaves the string empty.
T120_OctetString& T120_OctetString::operator=(const char* text)
{
    // Copy before freeing: the text may be this string's own bytes.
    size_t n = text && *text ? std::strlen(text) + 1 : 0;
    uint8_t* bytes = n && n <= UINT32_MAX ? static_cast<uint8_t*>(std::malloc(n)) : nullptr;
    if (bytes)
        std::memcpy(bytes, text, n);
    Delete();
    if (!bytes)
        return *this;
    data = bytes;
    size = static_cast<uint32_t>(n);
    m_owned = 1;
    return *this;
}

T120_OctetString& T120_OctetString::operator=(const T120_OctetString& other)
{
    // Without this check, Delete would free the very bytes about to be copied. The result is an
    // owned copy even when the other string only borrows.
    if (&other == this)
        return *this;
    Delete();
    if (other.size == 0 || !other.data)
        return *this;
    uint8_t* bytes = static_cast<uint8_t*>(std::malloc(other.size));
    if (!bytes)
        return *this;
    std::memcpy(bytes, other.data, other.size);
    data = bytes;
    size = other.size;
    m_owned = 1;
    return *this;
}

// Orders by length first and by bytes only when the lengths agree, so a stored "b" (size 2) sorts
// before "aa" (size 3). The stored size must count the closing zero to match.
int T120_OctetString::Compare(const char* text) const
{
    size_t n = text ? std::strlen(text) : 0;
    if (n == 0)
        return (size == 0 || !data || data[0] == 0) ? 0 : 1;
    if (size != n + 1)
        return size > n + 1 ? 1 : -1;
    if (!data)
        return -1;
    const uint8_t* t = reinterpret_cast<const uint8_t*>(text);
    for (size_t i = 0; i <= n; i++) {
        if (data[i] != t[i])
            return data[i] < t[i] ? -1 : 1;
    }
    return 0;
}

int T120_OctetString::Encode(TByteStream& stream) const
{
    if (!stream.SafeWriteUint32(swap_u32(size)))
        return 0;
    if (size == 0)
        return 1;
    return stream.SafeWrite(data, size) == size ? 1 : 0;
}

// The old value is gone even if decoding fails, which leaves the string empty. With by_ref set,
// the string points into the stream's memory and must not outlive it.
int T120_OctetString::Decode(TByteStream& stream, int by_ref)
{
    Delete();
    uint32_t length = 0;
    if (!stream.SafeReadUint32(length))
        return 0;
    length = swap_u32(length);
    if (length == 0)
        return 1;
    if (length > stream.Size() - stream.Offset())
        return 0;
    if (by_ref) {
        data = const_cast<uint8_t*>(stream.Current());
    } else {
        uint8_t* bytes = static_cast<uint8_t*>(std::malloc(length));
        if (!bytes)
            return 0;
        std::memcpy(bytes, stream.Current(), length);
        data = bytes;
        m_owned = 1;
    }
    size = length;
    stream.Seek(stream.Offset() + length);
    return 1;
}

int T120_OctetString::DecodeRef(TByteStream& stream)
{
    return Decode(stream, 1);
}

int T120_OctetString::DecodeCopy(TByteStream& stream)
{
    return Decode(stream, 0);
}

// ------------------------------------------------------- T120_UserData_Pkt

T120_UserData_Pkt::~T120_UserData_Pkt()
{
    ReleaseUserData();
}

void T120_UserData_Pkt::ReleaseUserData()
{
    if (m_window) {
        m_window->ReleaseRef();
        m_window = nullptr;
    }
}

// Makes a separate copy of the covered bytes, which the caller has to release; null if no user
// data is set.
TBuffer* T120_UserData_Pkt::CloneUserData() const
{
    if (!m_window)
        return nullptr;
    return TBufferImpl<T120_BufferAlloc, 0u>::New(m_window->Data(), m_window->Size());
}

int T120_UserData_Pkt::Ref(TBuffer* buffer)
{
    // A null buffer creates an empty window, but only if there is none yet; existing user data is
    // not replaced and the call returns 0.
    if (!buffer) {
        if (m_window)
            return 0;
        m_window = Window::New();
        return m_window ? 1 : 0;
    }
    return Ref(buffer, 0, buffer->Size());
}

int T120_UserData_Pkt::Ref(TBuffer* buffer, uint32_t offset, uint32_t length)
{
    return T120_RefWindow(m_window, buffer, offset, length);
}

int T120_UserData_Pkt::Encode(TByteStream& stream) const
{
    uint32_t n = m_window ? m_window->Size() : 0;
    // The length is written as it is, without the swap_u32 that octet strings apply, and Decode
    // reads it the same way.
    if (!stream.SafeWriteUint32(n))
        return 0;
    if (n == 0)
        return 1;
    return stream.SafeWrite(m_window->Data(), n) == n ? 1 : 0;
}

int T120_UserData_Pkt::Decode(TByteStream& stream, TBuffer* source)
{
    uint32_t length = 0;
    if (!stream.SafeReadUint32(length))
        return 0;
    if (length == 0) {
        ReleaseUserData();
        return 1;
    }
    // The length check must come first, because T120_RefStreamBytes relies on it when it copies.
    if (length > stream.Size() - stream.Offset() || !T120_RefStreamBytes(m_window, stream, source, length))
        return 0;
    stream.Seek(stream.Offset() + length);
    return 1;
}
