/*
 * Encodes and decodes the PDUs exchanged while a connection is set up. Read picks the class from
 * the type number and lets it decode itself from the stream. Each Encode writes the T120_Pdu part
 * first and then its fields, and the matching Decode reads those fields in the same order,
 * starting behind that part. The X variants append one 32-bit field to the PDU they derive from. A
 * change to a layout must be made in Encode, Decode and, where defined, GetEncodedLength together.
 */
#include "MCS_Connect_Pdu.h"

namespace {

// Returns null both for an unknown type and when memory runs out, so the caller cannot tell the
// two apart. The new object belongs to the caller.
MCS_Connect_Pdu* CreateConnectPdu(uint32_t type)
{
    switch (type) {
    case MCS_Connect_Pdu::INITIAL: return new (std::nothrow) MCS_Connect_Pdu_Initial;
    case MCS_Connect_Pdu::RESPONSE: return new (std::nothrow) MCS_Connect_Pdu_Response;
    case MCS_Connect_Pdu::ADDITIONAL: return new (std::nothrow) MCS_Connect_Pdu_Addtional;
    case MCS_Connect_Pdu::RESULT: return new (std::nothrow) MCS_Connect_Pdu_Result;
    case MCS_Connect_Pdu::REQUEST_X: return new (std::nothrow) MCS_Connect_Pdu_Request_X;
    case MCS_Connect_Pdu::RESPONSE_X: return new (std::nothrow) MCS_Connect_Pdu_Response_X;
    default: return nullptr;
    }
}

// A selector names a domain and is used as a C text: it must be there and
// end with its NUL.
int DecodeSelector(T120_OctetString& selector, TByteStream& stream, TBuffer* source)
{
    return selector.Decode(stream, source != nullptr) && selector.IsText();
}

// The assignment reports nothing, so failure is read from the size: a text such as "abc" that
// leaves Size() at 0 was not stored. Null and empty texts count as stored.
int StoreText(T120_OctetString& field, const char* text)
{
    field = text;
    return (!text || !*text || field.Size() != 0) ? 1 : 0;
}

} // namespace

MCS_Connect_Pdu* MCS_Connect_Pdu::Read(TBuffer* buffer)
{
    return ReadFamily<MCS_Connect_Pdu>(buffer, &CreateConnectPdu);
}

// ------------------------------------------------------------------ 101

int MCS_Connect_Pdu_Initial::SetCallingDomain(const char* name)
{
    return StoreText(m_calling, name);
}

int MCS_Connect_Pdu_Initial::SetCalledDomain(const char* name)
{
    return StoreText(m_called, name);
}

// The chain stops at the first write that fails and returns 0, leaving the stream partly written.
int MCS_Connect_Pdu_Initial::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream)
        && m_calling.Encode(stream)
        && m_called.Encode(stream)
        && stream.SafeWriteUint8(static_cast<uint8_t>(m_upward))
        && m_target.Encode(stream)
        && m_minimum.Encode(stream)
        && m_maximum.Encode(stream)
        && T120_UserData_Pkt::Encode(stream);
}

// The lone 1 is the byte for m_upward; the other terms follow the order of Encode.
uint32_t MCS_Connect_Pdu_Initial::GetEncodedLength() const
{
    return T120_Pdu::GetEncodedLength() + m_calling.GetEncodedLength()
        + m_called.GetEncodedLength() + 1 + m_target.GetEncodedLength()
        + m_minimum.GetEncodedLength() + m_maximum.GetEncodedLength()
        + T120_UserData_Pkt::GetEncodedLength();
}

// Returns 0 at the first field that is missing or malformed. Fields read before that keep their
// new values, so an object that failed to decode should be discarded.
int MCS_Connect_Pdu_Initial::Decode(TByteStream& stream)
{
    TBuffer* source = GetSourceBuffer();
    uint8_t upward = 0;
    if (!DecodeSelector(m_calling, stream, source)
        || !DecodeSelector(m_called, stream, source)
        || !stream.SafeReadUint8(upward))
        return 0;
    // The byte is kept as received, not reduced to 0 or 1.
    m_upward = upward;
    return m_target.Decode(stream)
        && m_minimum.Decode(stream)
        && m_maximum.Decode(stream)
        && T120_UserData_Pkt::Decode(stream, source);
}

// ------------------------------------------------------------------ 105

int MCS_Connect_Pdu_Request_X::Encode(TByteStream& stream) const
{
    // The node type follows the user data, so the user data has to mark its own end for Decode to
    // find these last four bytes.
    return MCS_Connect_Pdu_Initial::Encode(stream) && stream.SafeWriteUint32(m_node_type);
}

uint32_t MCS_Connect_Pdu_Request_X::GetEncodedLength() const
{
    return MCS_Connect_Pdu_Initial::GetEncodedLength() + 4;
}

int MCS_Connect_Pdu_Request_X::Decode(TByteStream& stream)
{
    return MCS_Connect_Pdu_Initial::Decode(stream) && stream.SafeReadUint32(m_node_type);
}

// ------------------------------------------------------------------ 102

int MCS_Connect_Pdu_Response::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream)
        && stream.SafeWriteInt32(m_result)
        && stream.SafeWriteUint32(m_called_connect_id)
        && m_parameters.Encode(stream)
        && T120_UserData_Pkt::Encode(stream);
}

// The 8 covers the result and the called connect id, four bytes each. Response_X adds 4 for the
// node id, which makes 12 fixed bytes besides the parameters, user data and base part.
uint32_t MCS_Connect_Pdu_Response::GetEncodedLength() const
{
    return T120_Pdu::GetEncodedLength() + 8 + m_parameters.GetEncodedLength()
        + T120_UserData_Pkt::GetEncodedLength();
}

// The result is read as a signed value, the connect id as unsigned, matching the writes in Encode.
int MCS_Connect_Pdu_Response::Decode(TByteStream& stream)
{
    return stream.SafeReadInt32(m_result)
        && stream.SafeReadUint32(m_called_connect_id)
        && m_parameters.Decode(stream)
        && T120_UserData_Pkt::Decode(stream, GetSourceBuffer());
}

// ------------------------------------------------------------------ 106

int MCS_Connect_Pdu_Response_X::Encode(TByteStream& stream) const
{
    return MCS_Connect_Pdu_Response::Encode(stream) && stream.SafeWriteUint32(m_node_id);
}

uint32_t MCS_Connect_Pdu_Response_X::GetEncodedLength() const
{
    return MCS_Connect_Pdu_Response::GetEncodedLength() + 4;
}

int MCS_Connect_Pdu_Response_X::Decode(TByteStream& stream)
{
    return MCS_Connect_Pdu_Response::Decode(stream) && stream.SafeReadUint32(m_node_id);
}

// ------------------------------------------------------------- 103, 104

int MCS_Connect_Pdu_Addtional::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream)
        && stream.SafeWriteUint32(m_value)
        && stream.SafeWriteUint8(static_cast<uint8_t>(m_byte));
}

// Reads five bytes, a 32-bit value and one byte. The byte goes through a local, so m_byte changes
// only when both reads succeed.
int MCS_Connect_Pdu_Addtional::Decode(TByteStream& stream)
{
    uint8_t b = 0;
    if (!stream.SafeReadUint32(m_value) || !stream.SafeReadUint8(b))
        return 0;
    m_byte = b;
    return 1;
}

int MCS_Connect_Pdu_Result::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream) && stream.SafeWriteUint8(static_cast<uint8_t>(m_byte));
}

// The single byte is the whole content behind the base part; an empty stream gives 0 and leaves
// m_byte alone.
int MCS_Connect_Pdu_Result::Decode(TByteStream& stream)
{
    uint8_t b = 0;
    if (!stream.SafeReadUint8(b))
        return 0;
    m_byte = b;
    return 1;
}
