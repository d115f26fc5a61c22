/*
 * Builds, encodes and decodes the conference PDUs. The Encode, GetEncodedLength and Decode of a
 * class must cover the same parts in the same order. In classes that call T120_Pdu directly,
 * Encode writes the common part first, while Decode starts behind it. Encoders and decoders return
 * 1 or 0, whereas Prepare returns 0 on success. An outgoing PDU goes through EncodeX into a
 * counted buffer, which GCC_Send_Data_Request holds until its next Reset.
 */
#include "GCC_Conference_Pdu.h"

#include <new>

#include "T120_Result.h"

namespace {

template <class T>
GCC_Conference_Pdu* Make()
{
    return new (std::nothrow) T;
}

// The type number is the index, so the order of the table is the wire numbering: entry 12 is SDrq
// and entry 24 is CPin. A class put in the middle would renumber those behind it, and raising
// LAST_TYPE without adding an entry would leave a null slot that gets called.
GCC_Conference_Pdu* CreateConferencePdu(uint32_t type)
{
    typedef GCC_Conference_Pdu* (*Factory)();
    static const Factory kFactories[GCC_Conference_Pdu::LAST_TYPE + 1] = {
        nullptr,
        Make<GCC_Conference_Pdu_ARrq>, Make<GCC_Conference_Pdu_ARrs>, Make<GCC_Conference_Pdu_ARin>,
        Make<GCC_Conference_Pdu_CRrq>, Make<GCC_Conference_Pdu_CRin>, Make<GCC_Conference_Pdu_SCrq>,
        Make<GCC_Conference_Pdu_SCrs>, Make<GCC_Conference_Pdu_SCin>, Make<GCC_Conference_Pdu_SLrq>,
        Make<GCC_Conference_Pdu_SLrs>, Make<GCC_Conference_Pdu_SLin>, Make<GCC_Conference_Pdu_SDrq>,
        Make<GCC_Conference_Pdu_SDin>, Make<GCC_Conference_Pdu_EUrq>, Make<GCC_Conference_Pdu_DAin>,
        Make<GCC_Conference_Pdu_DRin>, Make<GCC_Conference_Pdu_PArq>, Make<GCC_Conference_Pdu_PGin>,
        Make<GCC_Conference_Pdu_CLrq>, Make<GCC_Conference_Pdu_CLrs>, Make<GCC_Conference_Pdu_CLin>,
        Make<GCC_Conference_Pdu_CPrq>, Make<GCC_Conference_Pdu_CPrs>, Make<GCC_Conference_Pdu_CPin>,
    };
    // The range is tested before indexing, so type 0 and types above LAST_TYPE give null, as does
    // a failed allocation in Make.
    return type >= 1 && type <= GCC_Conference_Pdu::LAST_TYPE ? kFactories[type]() : nullptr;
}

// The three lists of a roster indication, in wire order.
template <class List>
uint32_t ListsLength(const List& a, const List& b, const List& c)
{
    return a.GetEncodedLength() + b.GetEncodedLength() + c.GetEncodedLength();
}

template <class List>
int EncodeLists(TByteStream& stream, const List& a, const List& b, const List& c)
{
    return a.Encode(stream) && b.Encode(stream) && c.Encode(stream);
}

template <class List>
int DecodeLists(TByteStream& stream, List& a, List& b, List& c)
{
    return a.Decode(stream) && b.Decode(stream) && c.Decode(stream);
}

// Node ids are MCS user ids, which lie above the channel ids.
constexpr uint32_t kMaxChannelId = 0xFFFF;

} // namespace

GCC_Conference_Pdu* GCC_Conference_Pdu::Read(TBuffer* buffer)
{
    return ReadFamily<GCC_Conference_Pdu>(buffer, &CreateConferencePdu);
}

// ----------------------------------------------------- GCC_Send_Data_Request

void GCC_Send_Data_Request::Reset()
{
    if (m_data)
        m_data->ReleaseRef();
    m_data = nullptr;
    m_destination = GCC_Pdu_Destination{0, 0, 0};
}

// Drops the earlier buffer first, so a failed call leaves the request empty instead of holding the
// old PDU. On success the request owns the reference that EncodeX returned, and Reset gives it
// back.
int GCC_Send_Data_Request::Prepare(const GCC_Conference_Pdu& pdu, const GCC_Pdu_Destination& destination)
{
    Reset();
    // Conference PDUs go to everybody (channel 0, uniform) or to one node,
    // named by its user id: a channel id there would reach a channel's
    // members instead. Application data goes wherever it is sent.
    const bool everybody = destination.channel == 0 && (destination.flags & GCC_Pdu_Destination::FLAG_UNIFORM);
    // Channel 65535 still counts as a channel id and is refused for a conference PDU; 65536 is the
    // first value taken as a node.
    const bool one_node = destination.channel > kMaxChannelId;
    if (pdu.GetChoice() != GCC_Conference_Pdu::SDRQ && !everybody && !one_node)
        return T120_RESULT_INVALID_ARGUMENT;
    m_data = pdu.EncodeX();
    if (!m_data)
        return -1;
    m_destination = destination;
    return 0;
}

// ---------------------------------------------------------- GCC_Session_Data

int GCC_Session_Data::Ref(TBuffer* buffer)
{
    // A caller's null buffer is refused here, while Decode passes null straight to m_data to get
    // an empty window.
    if (!buffer)
        return 0;
    return m_data.Ref(buffer);
}

int GCC_Session_Data::Decode(TByteStream& stream, TBuffer* source)
{
    if (!m_data.Decode(stream, source))
        return 0;
    // No bytes leave no window; the field always has one.
    return m_data.GetUserData() ? 1 : m_data.Ref(nullptr);
}

// ------------------------------------------------------------------- 1

int GCC_Conference_Pdu_ARrq::Encode(TByteStream& stream) const
{
    return GCC_Conference_Pdu_Fields<3>::Encode(stream) && m_record.Encode(stream);
}

uint32_t GCC_Conference_Pdu_ARrq::GetEncodedLength() const
{
    return GCC_Conference_Pdu_Fields<3>::GetEncodedLength() + m_record.GetEncodedLength();
}

int GCC_Conference_Pdu_ARrq::Decode(TByteStream& stream)
{
    return GCC_Conference_Pdu_Fields<3>::Decode(stream) && m_record.Decode(stream);
}

// ------------------------------------------------------------------- 3

int GCC_Conference_Pdu_ARin::Encode(TByteStream& stream) const
{
    return GCC_Conference_Pdu_Fields<5>::Encode(stream) && EncodeLists(stream, m_added, m_removed, m_updated);
}

uint32_t GCC_Conference_Pdu_ARin::GetEncodedLength() const
{
    return GCC_Conference_Pdu_Fields<5>::GetEncodedLength() + ListsLength(m_added, m_removed, m_updated);
}

int GCC_Conference_Pdu_ARin::Decode(TByteStream& stream)
{
    return GCC_Conference_Pdu_Fields<5>::Decode(stream) && DecodeLists(stream, m_added, m_removed, m_updated);
}

// ------------------------------------------------------------------- 4

int GCC_Conference_Pdu_CRrq::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint8(m_flags) && m_record.Encode(stream);
}

uint32_t GCC_Conference_Pdu_CRrq::GetEncodedLength() const
{
    // The 1 is the flags byte that Encode writes between the common part and the record.
    return T120_Pdu::GetEncodedLength() + 1 + m_record.GetEncodedLength();
}

int GCC_Conference_Pdu_CRrq::Decode(TByteStream& stream)
{
    return stream.SafeReadUint8(m_flags) && m_record.Decode(stream);
}

// ------------------------------------------------------------------- 5

int GCC_Conference_Pdu_CRin::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && EncodeLists(stream, m_added, m_removed, m_updated);
}

uint32_t GCC_Conference_Pdu_CRin::GetEncodedLength() const
{
    return T120_Pdu::GetEncodedLength() + ListsLength(m_added, m_removed, m_updated);
}

int GCC_Conference_Pdu_CRin::Decode(TByteStream& stream)
{
    return DecodeLists(stream, m_added, m_removed, m_updated);
}

// ------------------------------------------------------------------ 12

GCC_Conference_Pdu_SDrq::~GCC_Conference_Pdu_SDrq()
{
    if (m_data)
        m_data->ReleaseRef();
}

int GCC_Conference_Pdu_SDrq::Ref(TBuffer* buffer)
{
    return buffer ? Ref(buffer, 0, buffer->Size()) : 0;
}

int GCC_Conference_Pdu_SDrq::Ref(TBuffer* buffer, uint32_t offset, uint32_t length)
{
    return T120_RefWindow(m_data, buffer, offset, length);
}

int GCC_Conference_Pdu_SDrq::Encode(TByteStream& stream) const
{
    if (!EncodeHeader(stream))
        return 0;
    // Without data n is 0 and the PDU is its header alone; testing n first keeps a null m_data
    // from being used.
    uint32_t n = m_data ? m_data->Size() : 0;
    return n == 0 || stream.SafeWrite(m_data->Data(), n) == n ? 1 : 0;
}

uint32_t GCC_Conference_Pdu_SDrq::GetEncodedLength() const
{
    return GetHeaderSize() + (m_data ? m_data->Size() : 0);
}

TBuffer* GCC_Conference_Pdu_SDrq::EncodeX() const
{
    // A PDU with a source buffer hands out that buffer with one more reference, so nothing is
    // encoded again and changes to its fields would not show in the result.
    if (TBuffer* source = GetSourceBuffer()) {
        source->AddRef();
        return source;
    }
    const uint32_t h = GetHeaderSize();
    // The room in front of the data may be written only while this PDU's
    // window is the data's one holder; shared data is copied instead, so no
    // two encodings ever write into the same bytes.
    if (m_data && m_data->GetExtendableSize() >= h && m_data->HeldAlone()) {
        // The clone grows forward over the spare room while m_data keeps its own bounds. With a
        // 10-byte header and 100 bytes of data the clone becomes 110 bytes: the header fills the
        // first 10 and the data is not moved.
        Window* clone = m_data->Clone();
        if (clone && clone->Extend(h)) {
            TByteStream stream(clone->Data(), h);
            if (EncodeHeader(stream))
                return clone;
        }
        // Reached when Clone, Extend or the header failed. The clone's reference is dropped, and
        // there is no fallback to EncodeNew.
        if (clone)
            clone->ReleaseRef();
        return nullptr;
    }
    return EncodeNew();
}

// The data carries no length of its own: all that remains in the stream belongs to it, so nothing
// can follow it in this PDU.
int GCC_Conference_Pdu_SDrq::Decode(TByteStream& stream)
{
    const uint32_t n = stream.Remaining();
    // Empty data is valid, but a window left from an earlier decode must go, or Encode would write
    // its bytes again.
    if (n == 0) {
        if (m_data)
            m_data->ReleaseRef();
        m_data = nullptr;
        return 1;
    }
    if (!T120_RefStreamBytes(m_data, stream, GetSourceBuffer(), n))
        return 0;
    // Moves to the end so that the data counts as consumed for whoever reads the stream next.
    stream.Seek(stream.Size());
    return 1;
}

// ------------------------------------------------------------------ 18

int GCC_Conference_Pdu_PGin::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && m_granted.Encode(stream) && m_waiting.Encode(stream);
}

uint32_t GCC_Conference_Pdu_PGin::GetEncodedLength() const
{
    return T120_Pdu::GetEncodedLength() + m_granted.GetEncodedLength() + m_waiting.GetEncodedLength();
}

int GCC_Conference_Pdu_PGin::Decode(TByteStream& stream)
{
    return m_granted.Decode(stream) && m_waiting.Decode(stream);
}

// ------------------------------------------------------------------ 24

int GCC_Conference_Pdu_CPin::Encode(TByteStream& stream) const
{
    return Fields::Encode(stream) && T120_UserData_Pkt::Encode(stream) && GCC_Registry_Pkt::Encode(stream);
}

uint32_t GCC_Conference_Pdu_CPin::GetEncodedLength() const
{
    return Fields::GetEncodedLength() + T120_UserData_Pkt::GetEncodedLength()
        + GCC_Registry_Pkt::GetEncodedLength();
}

int GCC_Conference_Pdu_CPin::Decode(TByteStream& stream)
{
    TBuffer* source = GetSourceBuffer();
    // The user data is given the source buffer itself; the registry part only learns whether there
    // is one.
    return Fields::Decode(stream) && T120_UserData_Pkt::Decode(stream, source)
        && GCC_Registry_Pkt::Decode(stream, source != nullptr);
}
