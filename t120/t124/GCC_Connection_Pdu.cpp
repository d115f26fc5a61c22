/*
 * Encodes, measures and decodes the GCC connection PDUs with which nodes ask for and answer the
 * creation or joining of a conference. Received bytes enter through Read, which supplies the
 * factory that turns a type number into an object of the matching class. Each class chains the
 * parts it inherits with its own fields in one fixed order, and stops at the first part that
 * fails. Encode, GetEncodedLength and Decode of a class have to agree on these parts, so a new
 * field goes into all three at the same place.
 */
#include "GCC_Connection_Pdu.h"

#include <new>

namespace {

// Null means either a type without a class here or a failed allocation, since nothrow new gives
// null instead of throwing. The new object belongs to whoever called the factory.
GCC_Connection_Pdu* CreateConnectionPdu(uint32_t type)
{
    switch (type) {
    case GCC_Connection_Pdu::CCRQ: return new (std::nothrow) GCC_Connection_Pdu_CCrq;
    case GCC_Connection_Pdu::CCRS: return new (std::nothrow) GCC_Connection_Pdu_CCrs;
    case GCC_Connection_Pdu::CJRQ: return new (std::nothrow) GCC_Connection_Pdu_CJrq;
    case GCC_Connection_Pdu::CJRS: return new (std::nothrow) GCC_Connection_Pdu_CJrs;
    case GCC_Connection_Pdu::CQRQ: return new (std::nothrow) GCC_Connection_Pdu_CQrq;
    case GCC_Connection_Pdu::CQRS: return new (std::nothrow) GCC_Connection_Pdu_CQrs;
    default: return nullptr;
    }
}

// Success is judged after the assignment, from the field's size: a non-empty text that leaves the
// field empty was not stored. With "abc" and a size of 0 the result is 0, while null or "" gives 1
// whatever the size.
int StoreText(T120_OctetString& field, const char* text)
{
    field = text;
    return (!text || !*text || field.Size() != 0) ? 1 : 0;
}

// Names and passwords are used as C texts: an empty one is fine, any other
// must end with its NUL.
int DecodeText(T120_OctetString& field, TByteStream& stream, int by_ref)
{
    // Rejecting a field that has bytes but is no text fails the whole PDU, so later readers can
    // take the name as a C string without looking for its end.
    return field.Decode(stream, by_ref) && (field.Size() == 0 || field.IsText());
}

} // namespace

GCC_Connection_Pdu* GCC_Connection_Pdu::Read(TBuffer* buffer)
{
    return ReadFamily<GCC_Connection_Pdu>(buffer, &CreateConnectionPdu);
}

// ------------------------------------------------------ GCC_Conference_Texts

int GCC_Conference_Texts::SetConferenceName(const char* text)
{
    return StoreText(m_name, text);
}

int GCC_Conference_Texts::SetConferencePassword(const char* text)
{
    return StoreText(m_password, text);
}

int GCC_Conference_Texts::SetUserName(const char* text)
{
    return StoreText(m_user, text);
}

int GCC_Conference_Texts::SetAdmissionNote(const char* text)
{
    return StoreText(m_note, text);
}

uint32_t GCC_Conference_Texts::GetTextsLength() const
{
    // Covers the same four fields that EncodeTexts writes.
    return m_name.GetEncodedLength() + m_password.GetEncodedLength() + m_user.GetEncodedLength()
        + m_note.GetEncodedLength();
}

int GCC_Conference_Texts::EncodeTexts(TByteStream& stream) const
{
    // Name, password, user, note is the order on the wire. A failure midway leaves the earlier
    // fields already in the stream, so the caller has to discard it.
    return m_name.Encode(stream) && m_password.Encode(stream) && m_user.Encode(stream)
        && m_note.Encode(stream);
}

int GCC_Conference_Texts::DecodeTexts(TByteStream& stream, int by_ref)
{
    return DecodeText(m_name, stream, by_ref) && DecodeText(m_password, stream, by_ref)
        && DecodeText(m_user, stream, by_ref) && DecodeText(m_note, stream, by_ref);
}

// ------------------------------------------------------------------ 101

int GCC_Connection_Pdu_CCrq::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream)
        && GCC_Registry_Pkt::Encode(stream)
        && EncodeTexts(stream)
        && stream.SafeWriteUint32(m_flags)
        && m_conference_data.Encode(stream)
        && T120_UserData_Pkt::Encode(stream);
}

uint32_t GCC_Connection_Pdu_CCrq::GetEncodedLength() const
{
    // The 4 is m_flags, written as one 32-bit number.
    return T120_Pdu::GetEncodedLength() + GCC_Registry_Pkt::GetEncodedLength() + GetTextsLength() + 4
        + m_conference_data.GetEncodedLength() + T120_UserData_Pkt::GetEncodedLength();
}

int GCC_Connection_Pdu_CCrq::Decode(TByteStream& stream)
{
    // One source buffer steers both kinds of field: the data parts receive the buffer itself, the
    // texts and the registry just whether there is one.
    TBuffer* source = GetSourceBuffer();
    const int by_ref = source != nullptr;
    // Encode begins with the T120_Pdu head but nothing here reads it, so the stream must already
    // stand behind the head.
    return GCC_Registry_Pkt::Decode(stream, by_ref)
        && DecodeTexts(stream, by_ref)
        && stream.SafeReadUint32(m_flags)
        && m_conference_data.Decode(stream, source)
        && T120_UserData_Pkt::Decode(stream, source);
}

// ------------------------------------------------------------------ 103

int GCC_Connection_Pdu_CJrq::Encode(TByteStream& stream) const
{
    // A join carries no registry, flags or conference data, unlike the create request.
    return T120_Pdu::Encode(stream) && EncodeTexts(stream) && T120_UserData_Pkt::Encode(stream);
}

uint32_t GCC_Connection_Pdu_CJrq::GetEncodedLength() const
{
    return T120_Pdu::GetEncodedLength() + GetTextsLength() + T120_UserData_Pkt::GetEncodedLength();
}

int GCC_Connection_Pdu_CJrq::Decode(TByteStream& stream)
{
    TBuffer* source = GetSourceBuffer();
    return DecodeTexts(stream, source != nullptr) && T120_UserData_Pkt::Decode(stream, source);
}

// ------------------------------------------------------------------ 102

int GCC_Connection_Pdu_CCrs::Encode(TByteStream& stream) const
{
    return T120_Pdu::Encode(stream)
        && stream.SafeWriteUint32(m_node_id)
        && stream.SafeWriteUint32(m_top_node_id)
        && stream.SafeWriteInt32(m_result)
        && T120_UserData_Pkt::Encode(stream);
}

uint32_t GCC_Connection_Pdu_CCrs::GetEncodedLength() const
{
    // The 12 is three 32-bit fields of 4 bytes: node id, top node id and result.
    return T120_Pdu::GetEncodedLength() + 12 + T120_UserData_Pkt::GetEncodedLength();
}

int GCC_Connection_Pdu_CCrs::Decode(TByteStream& stream)
{
    return stream.SafeReadUint32(m_node_id)
        && stream.SafeReadUint32(m_top_node_id)
        && stream.SafeReadInt32(m_result)
        && T120_UserData_Pkt::Decode(stream, GetSourceBuffer());
}

// ------------------------------------------------------------------ 104

int GCC_Connection_Pdu_CJrs::SetConferencePassword(const char* text)
{
    return StoreText(m_password, text);
}

int GCC_Connection_Pdu_CJrs::Encode(TByteStream& stream) const
{
    // The create response forms the front of the join response, head included, so a field added to
    // GCC_Connection_Pdu_CCrs also shifts everything that follows here.
    return GCC_Connection_Pdu_CCrs::Encode(stream)
        && GCC_Registry_Pkt::Encode(stream)
        && m_conference_data.Encode(stream)
        && m_password.Encode(stream);
}

uint32_t GCC_Connection_Pdu_CJrs::GetEncodedLength() const
{
    return GCC_Connection_Pdu_CCrs::GetEncodedLength() + GCC_Registry_Pkt::GetEncodedLength()
        + m_conference_data.GetEncodedLength() + m_password.GetEncodedLength();
}

int GCC_Connection_Pdu_CJrs::Decode(TByteStream& stream)
{
    TBuffer* source = GetSourceBuffer();
    const int by_ref = source != nullptr;
    return GCC_Connection_Pdu_CCrs::Decode(stream)
        && GCC_Registry_Pkt::Decode(stream, by_ref)
        && m_conference_data.Decode(stream, source)
        && DecodeText(m_password, stream, by_ref);
}
