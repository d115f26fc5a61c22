// The conference control PDUs that ride in the user data of an MCS
// connection set-up: conference create, join and query, request and
// response (types 101-106; the MCS connect PDUs use the same numbers for
// other things).
//
// Integers are 32-bit little-endian, strings octet strings (big-endian
// length, the text with its NUL), data blocks a little-endian length and the
// bytes. Strings and registry entries of a PDU made by Read point into the
// received buffer, which the PDU holds; data blocks are always windows.
#pragma once

#include <cstdint>

#include "GCC_Record.h"
#include "T120_Pdu.h"

class GCC_Connection_Pdu : public T120_Pdu {
public:
    enum : uint32_t {
        CCRQ = 101, // conference create request
        CCRS = 102, // conference create response
        CJRQ = 103, // conference join request
        CJRS = 104, // conference join response
        CQRQ = 105, // conference query request
        CQRS = 106, // conference query response
    };

    virtual int Decode(TByteStream& stream) = 0;

    // The PDU held in buffer, or null (empty buffer, type not 101-106, or a
    // body that does not decode). The caller deletes the result.
    static GCC_Connection_Pdu* Read(TBuffer* buffer);

protected:
    explicit GCC_Connection_Pdu(uint32_t type) : T120_Pdu(type) {}
};

// The four texts of a create or join request, in wire order. Received, each
// non-empty one must end with its NUL: they are used as C texts.
class GCC_Conference_Texts {
public:
    const T120_OctetString& GetConferenceName() const { return m_name; }
    const T120_OctetString& GetConferencePassword() const { return m_password; }
    const T120_OctetString& GetUserName() const { return m_user; }
    // A further text of the requester, only handed to the admission check.
    const T120_OctetString& GetAdmissionNote() const { return m_note; }
    // Store the text with its NUL; 0 when a non-empty text cannot be stored.
    int SetConferenceName(const char* text);
    int SetConferencePassword(const char* text);
    int SetUserName(const char* text);
    int SetAdmissionNote(const char* text);

protected:
    uint32_t GetTextsLength() const;
    int EncodeTexts(TByteStream& stream) const;
    int DecodeTexts(TByteStream& stream, int by_ref);

private:
    T120_OctetString m_name;
    T120_OctetString m_password;
    T120_OctetString m_user;
    T120_OctetString m_note;
};

// The conference's opaque data that create requests and join responses
// carry: a data block, kept by the conference and reported with it.
class GCC_Conference_Data {
public:
    // No new reference; null for none.
    TBuffer* GetConferenceData() const { return m_conference_data.GetUserData(); }
    int RefConferenceData(TBuffer* data) { return m_conference_data.Ref(data); }

protected:
    T120_UserData_Pkt m_conference_data;
};

// 101: registry entries the new conference reserves, the four texts, flags,
// the conference data and the requester's user data.
class GCC_Connection_Pdu_CCrq : public GCC_Connection_Pdu,
                                public GCC_Registry_Pkt,
                                public T120_UserData_Pkt,
                                public GCC_Conference_Texts,
                                public GCC_Conference_Data {
public:
    enum : uint32_t { FLAG_TOP = 0x1 };

    GCC_Connection_Pdu_CCrq() : GCC_Connection_Pdu(CCRQ) {}

    uint32_t GetFlags() const { return m_flags; }
    void SetFlags(uint32_t flags) { m_flags = flags; }
    // Create the conference on the receiving server as its top node, even
    // when that server has a parent.
    bool IsFlagTop() const { return (m_flags & FLAG_TOP) != 0; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_flags = 0;
};

// 103: the four texts and the requester's user data.
class GCC_Connection_Pdu_CJrq : public GCC_Connection_Pdu,
                                public T120_UserData_Pkt,
                                public GCC_Conference_Texts {
public:
    GCC_Connection_Pdu_CJrq() : GCC_Connection_Pdu(CJRQ) {}

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;
};

// 102: the answering server's node id, the top node id, the result (-1
// travels as 0xFFFFFFFF) and the user data its admission check chose.
class GCC_Connection_Pdu_CCrs : public GCC_Connection_Pdu, public T120_UserData_Pkt {
public:
    GCC_Connection_Pdu_CCrs() : GCC_Connection_Pdu(CCRS) {}

    uint32_t GetNodeId() const { return m_node_id; }
    void SetNodeId(uint32_t id) { m_node_id = id; }
    uint32_t GetTopNodeId() const { return m_top_node_id; }
    void SetTopNodeId(uint32_t id) { m_top_node_id = id; }
    int32_t GetResult() const { return m_result; }
    void SetResult(int32_t result) { m_result = result; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

protected:
    explicit GCC_Connection_Pdu_CCrs(uint32_t type) : GCC_Connection_Pdu(type) {}

private:
    uint32_t m_node_id = 0;
    uint32_t m_top_node_id = 0;
    int32_t m_result = 0;
};

// 104: a create response followed by the conference's registry, its data
// and its password (in that order on the wire).
class GCC_Connection_Pdu_CJrs : public GCC_Connection_Pdu_CCrs, public GCC_Registry_Pkt, public GCC_Conference_Data {
public:
    GCC_Connection_Pdu_CJrs() : GCC_Connection_Pdu_CCrs(CJRS) {}

    const T120_OctetString& GetConferencePassword() const { return m_password; }
    int SetConferencePassword(const char* text);

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    T120_OctetString m_password;
};

// 105 and 106: the type byte alone.
template <uint32_t Type>
class GCC_Connection_Pdu_Empty : public GCC_Connection_Pdu {
public:
    GCC_Connection_Pdu_Empty() : GCC_Connection_Pdu(Type) {}
    int Decode(TByteStream&) override { return 1; }
};

typedef GCC_Connection_Pdu_Empty<GCC_Connection_Pdu::CQRQ> GCC_Connection_Pdu_CQrq;
typedef GCC_Connection_Pdu_Empty<GCC_Connection_Pdu::CQRS> GCC_Connection_Pdu_CQrs;
