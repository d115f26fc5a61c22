/*
 * Turns domain PDUs into bytes and back. Reading goes through a factory table that maps a type
 * number to a new object, whose Decode then fills the fields in the order its Encode wrote them.
 * Most bodies are short runs of 32-bit fields; the send-data classes also carry a counted window
 * onto payload bytes. For those, EncodeX and EncodeParts avoid copying the payload where its
 * ownership allows, and a PDU that still has the buffer it was read from hands that buffer out
 * again.
 */
#include "MCS_Domain_Pdu.h"

#include <new>

namespace {

// Gives each class a plain function whose address fits the factory table. Allocation does not
// throw, so exhausted memory comes back as null.
template <class T>
MCS_Domain_Pdu* Make()
{
    return new (std::nothrow) T;
}

// The type number is the table index, so the entries must stay in the numeric order of the types:
// 0 makes a PDin, 25 an SDrq, 26 an SDin. An entry left out at the end would be a null pointer and
// crash when called.
MCS_Domain_Pdu* CreateDomainPdu(uint32_t type)
{
    typedef MCS_Domain_Pdu* (*Factory)();
    static const Factory kFactories[MCS_Domain_Pdu::LAST_TYPE + 1] = {
        Make<MCS_Domain_Pdu_PDin>, Make<MCS_Domain_Pdu_EDrq>, Make<MCS_Domain_Pdu_MCrq>,
        Make<MCS_Domain_Pdu_MCcf>, Make<MCS_Domain_Pdu_PCin>, Make<MCS_Domain_Pdu_MTrq>,
        Make<MCS_Domain_Pdu_MTcf>, Make<MCS_Domain_Pdu_PTin>, Make<MCS_Domain_Pdu_DPum>,
        Make<MCS_Domain_Pdu_RJum>, Make<MCS_Domain_Pdu_AUrq>, Make<MCS_Domain_Pdu_AUcf>,
        Make<MCS_Domain_Pdu_DUrq>, Make<MCS_Domain_Pdu_DUin>, Make<MCS_Domain_Pdu_CJrq>,
        Make<MCS_Domain_Pdu_CJcf>, Make<MCS_Domain_Pdu_CLrq>, Make<MCS_Domain_Pdu_CCrq>,
        Make<MCS_Domain_Pdu_CCcf>, Make<MCS_Domain_Pdu_CDrq>, Make<MCS_Domain_Pdu_CDin>,
        Make<MCS_Domain_Pdu_CArq>, Make<MCS_Domain_Pdu_CAin>, Make<MCS_Domain_Pdu_CErq>,
        Make<MCS_Domain_Pdu_CEin>, Make<MCS_Domain_Pdu_SDrq>, Make<MCS_Domain_Pdu_SDin>,
        Make<MCS_Domain_Pdu_USrq>, Make<MCS_Domain_Pdu_USin>, Make<MCS_Domain_Pdu_TGrq>,
        Make<MCS_Domain_Pdu_TGcf>, Make<MCS_Domain_Pdu_TIrq>, Make<MCS_Domain_Pdu_TIcf>,
        Make<MCS_Domain_Pdu_TVrq>, Make<MCS_Domain_Pdu_TVin>, Make<MCS_Domain_Pdu_TVrs>,
        Make<MCS_Domain_Pdu_TVcf>, Make<MCS_Domain_Pdu_TPrq>, Make<MCS_Domain_Pdu_TPin>,
        Make<MCS_Domain_Pdu_TRrq>, Make<MCS_Domain_Pdu_TRcf>, Make<MCS_Domain_Pdu_TTrq>,
        Make<MCS_Domain_Pdu_TTcf>, Make<MCS_Domain_Pdu_DNrq>, Make<MCS_Domain_Pdu_DNin>,
    };
    // The type is unsigned, so one upper bound check covers the whole range; an unknown number
    // gives null before the table is touched.
    return type <= MCS_Domain_Pdu::LAST_TYPE ? kFactories[type]() : nullptr;
}

} // namespace

MCS_Domain_Pdu* MCS_Domain_Pdu::Read(TBuffer* buffer)
{
    return ReadFamily<MCS_Domain_Pdu>(buffer, &CreateDomainPdu);
}

// ------------------------------------------------------ fixed-size bodies

int MCS_Domain_Pdu_PDin::Encode(TByteStream& stream) const
{
    // The base part goes first and the chain stops at the first write that fails. A 0 result can
    // therefore leave a partly written stream, which the caller must discard.
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint32(m_height_limit);
}

int MCS_Domain_Pdu_PDin::Decode(TByteStream& stream)
{
    // Decode reads the body alone: what T120_Pdu::Encode wrote in front must already have been
    // consumed when it is called.
    return stream.SafeReadUint32(m_height_limit);
}

int MCS_Domain_Pdu_EDrq::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint32(m_sub_height)
        && stream.SafeWriteUint32(m_sub_interval);
}

int MCS_Domain_Pdu_EDrq::Decode(TByteStream& stream)
{
    return stream.SafeReadUint32(m_sub_height) && stream.SafeReadUint32(m_sub_interval);
}

int MCS_Domain_Pdu_CJrq::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint32(m_initiator)
        && stream.SafeWriteUint32(m_channel);
}

int MCS_Domain_Pdu_CJrq::Decode(TByteStream& stream)
{
    return stream.SafeReadUint32(m_initiator) && stream.SafeReadUint32(m_channel);
}

// The result goes ahead of the two ids and is signed, unlike them; Decode has to keep both the
// order and the signedness.
int MCS_Domain_Pdu_CJcf::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteInt32(m_result)
        && stream.SafeWriteUint32(m_initiator) && stream.SafeWriteUint32(m_channel);
}

int MCS_Domain_Pdu_CJcf::Decode(TByteStream& stream)
{
    return stream.SafeReadInt32(m_result) && stream.SafeReadUint32(m_initiator)
        && stream.SafeReadUint32(m_channel);
}

int MCS_Domain_Pdu_CLrq::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint32(m_reason)
        && stream.SafeWriteUint32(m_channel);
}

int MCS_Domain_Pdu_CLrq::Decode(TByteStream& stream)
{
    return stream.SafeReadUint32(m_reason) && stream.SafeReadUint32(m_channel);
}

// Also the common front of the TGcf, TVrq, TPin and TTcf bodies, which call this and then append
// one field of their own. A field added here would shift all of those layouts.
int MCS_Domain_Pdu_TGrq::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint32(m_initiator)
        && stream.SafeWriteUint32(m_token);
}

int MCS_Domain_Pdu_TGrq::Decode(TByteStream& stream)
{
    return stream.SafeReadUint32(m_initiator) && stream.SafeReadUint32(m_token);
}

int MCS_Domain_Pdu_TGcf::Encode(TByteStream& stream) const
{
    return MCS_Domain_Pdu_TGrq::Encode(stream) && stream.SafeWriteInt32(m_result);
}

// The shared initiator and token must be read first, since the result follows them on the wire.
int MCS_Domain_Pdu_TGcf::Decode(TByteStream& stream)
{
    return MCS_Domain_Pdu_TGrq::Decode(stream) && stream.SafeReadInt32(m_result);
}

int MCS_Domain_Pdu_TVrq::Encode(TByteStream& stream) const
{
    return MCS_Domain_Pdu_TGrq::Encode(stream) && stream.SafeWriteUint32(m_recipient);
}

int MCS_Domain_Pdu_TVrq::Decode(TByteStream& stream)
{
    return MCS_Domain_Pdu_TGrq::Decode(stream) && stream.SafeReadUint32(m_recipient);
}

int MCS_Domain_Pdu_TPin::Encode(TByteStream& stream) const
{
    return MCS_Domain_Pdu_TGrq::Encode(stream) && stream.SafeWriteUint32(m_owner);
}

int MCS_Domain_Pdu_TPin::Decode(TByteStream& stream)
{
    return MCS_Domain_Pdu_TGrq::Decode(stream) && stream.SafeReadUint32(m_owner);
}

int MCS_Domain_Pdu_TTcf::Encode(TByteStream& stream) const
{
    return MCS_Domain_Pdu_TGrq::Encode(stream) && stream.SafeWriteInt32(m_status);
}

int MCS_Domain_Pdu_TTcf::Decode(TByteStream& stream)
{
    return MCS_Domain_Pdu_TGrq::Decode(stream) && stream.SafeReadInt32(m_status);
}

// Reason comes before the node id, the same order that CLrq uses for reason and channel.
int MCS_Domain_Pdu_DNrq::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint32(m_reason)
        && stream.SafeWriteUint32(m_node_id);
}

int MCS_Domain_Pdu_DNrq::Decode(TByteStream& stream)
{
    return stream.SafeReadUint32(m_reason) && stream.SafeReadUint32(m_node_id);
}

// -------------------------------------------------------------- send data

MCS_Domain_Pdu_SDin::~MCS_Domain_Pdu_SDin()
{
    // The PDU owns one reference on its window; the window is null until data is first set or
    // decoded.
    if (m_data)
        m_data->ReleaseRef();
}

// Points this PDU at the bytes of another window without copying them. An existing window object
// is re-pointed in place, so m_data stays the same object across calls.
int MCS_Domain_Pdu_SDin::RefData(const Window& other)
{
    // Re-pointing a window at itself is a no-op, which keeps it from dropping the bytes it is
    // about to take.
    if (&other == m_data)
        return 1;
    if (!m_data) {
        m_data = Window::New(other);
        return m_data ? 1 : 0;
    }
    if (!other.GetRef())
        m_data->Detach(); // an empty window gives empty data
    else
        m_data->Ref(other);
    return 1;
}

int MCS_Domain_Pdu_SDin::RefData(TBuffer* buffer, uint32_t offset, uint32_t length)
{
    // The helper gets m_data itself, so it can work on the window already there or set one where
    // there is none.
    return T120_RefWindow(m_data, buffer, offset, length);
}

// Must write exactly GetHeaderSize() bytes: EncodeX and EncodeParts give it a stream of just that
// length.
int MCS_Domain_Pdu_SDin::EncodeHeader(TByteStream& stream) const
{
    if (!T120_Pdu::Encode(stream) || !stream.SafeWriteUint32(m_initiator)
        || !stream.SafeWriteUint32(m_channel) || !stream.SafeWriteUint8(m_flags))
        return 0;
    // The package size is optional on the wire, and Decode asks the same question after reading
    // the flags. Writer and reader have to agree on it, or the payload would start four bytes off.
    return IsPackageSizeAvailable() ? stream.SafeWriteUint32(m_package_size) : 1;
}

int MCS_Domain_Pdu_SDin::Encode(TByteStream& stream) const
{
    if (!EncodeHeader(stream))
        return 0;
    // No window and an empty window are treated alike: the header alone is a complete encoding.
    uint32_t n = m_data ? m_data->Size() : 0;
    if (n == 0)
        return 1;
    return stream.SafeWrite(m_data->Data(), n) == n ? 1 : 0;
}

uint32_t MCS_Domain_Pdu_SDin::GetEncodedLength() const
{
    return GetHeaderSize() + (m_data ? m_data->Size() : 0);
}

// Returns a buffer with one reference that the caller must release, or null on failure. It tries
// the received buffer, then the headroom before the payload, then a fresh copy.
TBuffer* MCS_Domain_Pdu_SDin::EncodeX() const
{
    // A PDU read from a buffer is sent on as those very bytes. Fields changed since the read do
    // not show up here unless the buffer was changed too, as sdin() does.
    if (TBuffer* source = GetSourceBuffer()) {
        source->AddRef();
        return source;
    }
    uint32_t h = GetHeaderSize();
    // The room in front of the data is shared by every window onto it, so it
    // is written only while nothing else holds the data: a second encoding of
    // the same bytes (still queued elsewhere) gets a buffer of its own.
    if (m_data && m_data->GetExtendableSize() >= h && m_data->HeldAlone()) {
        // The header goes in through a clone, so m_data itself keeps starting at the payload and
        // its size stays right for later calls.
        Window* clone = m_data->Clone();
        if (!clone)
            return nullptr;
        if (!clone->Extend(h)) {
            clone->ReleaseRef();
            return nullptr;
        }
        TByteStream stream(clone->Data(), h);
        if (!EncodeHeader(stream)) {
            clone->ReleaseRef();
            return nullptr;
        }
        return clone;
    }
    return EncodeNew();
}

// Like EncodeX, but where that would have to copy the payload, it returns a separate header in
// head and the payload in body. With head null, body is the whole PDU. On success the caller owns
// a reference on each buffer returned; on failure both are null.
int MCS_Domain_Pdu_SDin::EncodeParts(TBuffer*& head, TBuffer*& body) const
{
    head = nullptr;
    const uint32_t h = GetHeaderSize();
    // These are the cases EncodeX handles without copying a payload, so a split would gain
    // nothing.
    const bool whole = GetSourceBuffer() || !m_data || m_data->Size() == 0
        || (m_data->GetExtendableSize() >= h && m_data->HeldAlone());
    if (whole) {
        body = EncodeX();
        return body != nullptr;
    }
    // A window of its own: this PDU may be re-pointed while the data waits
    // in a queue.
    body = m_data->Clone();
    TPduBuffer* header = TPduBuffer::New(h);
    // Both allocations have been tried by now, so whichever one succeeded has to be given back.
    if (!body || !header) {
        if (body)
            body->ReleaseRef();
        if (header)
            header->ReleaseRef();
        body = nullptr;
        return 0;
    }
    TByteStream stream(header->Data(), h);
    if (!EncodeHeader(stream)) {
        body->ReleaseRef();
        header->ReleaseRef();
        body = nullptr;
        return 0;
    }
    head = header;
    return 1;
}

int MCS_Domain_Pdu_SDin::Decode(TByteStream& stream)
{
    if (!stream.SafeReadUint32(m_initiator) || !stream.SafeReadUint32(m_channel)
        || !stream.SafeReadUint8(m_flags))
        return 0;
    // The flags just read decide whether this field is present, so it cannot be read any earlier.
    if (IsPackageSizeAvailable() && !stream.SafeReadUint32(m_package_size))
        return 0;
    // The data runs to the end of the PDU.
    if (!T120_RefStreamBytes(m_data, stream, GetSourceBuffer(), stream.Size() - stream.Offset()))
        return 0;
    // Leaves the stream at its end, so the payload counts as consumed.
    stream.Seek(stream.Size());
    return 1;
}

// Turns a request into an indication in place, with no new object. The type byte in the source
// buffer is patched as well, because EncodeX returns that buffer unchanged and would otherwise
// still send a request.
MCS_Domain_Pdu_SDin* MCS_Domain_Pdu_SDrq::sdin()
{
    SetChoice(SDIN);
    if (TBuffer* source = GetSourceBuffer())
        source->Data()[0] = static_cast<uint8_t>(SDIN);
    return this;
}
