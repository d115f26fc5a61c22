// The PDUs the nodes of a running conference exchange (types 1-24) as MCS
// send data of each node's conference user, and how each is addressed: to
// the top node, to one node (its node id as the channel) or to everybody
// (channel 0, uniform).
//
// Every integer is 32-bit little-endian except the one-byte roster flags of
// the roster request. A session key travels as its two fields, in the order
// each PDU gives; the classes keep their fields in wire order.
#pragma once

#include <cstdint>

#include "GCC_Record.h"
#include "T120_Pdu.h"

class GCC_Conference_Pdu : public T120_Pdu {
public:
    enum : uint32_t {
        ARRQ = 1,  // application roster request (enroll)
        ARRS = 2,  // application roster response
        ARIN = 3,  // application roster indication
        CRRQ = 4,  // conference roster request (announce presence)
        CRIN = 5,  // conference roster indication
        SCRQ = 6,  // session create request
        SCRS = 7,  // session create response
        SCIN = 8,  // session create indication
        SLRQ = 9,  // session close request
        SLRS = 10, // session close response; never sent
        SLIN = 11, // session close indication
        SDRQ = 12, // send data request
        SDIN = 13, // send data indication; never sent
        EURQ = 14, // expel user request
        DAIN = 15, // conductor assign indication
        DRIN = 16, // conductor release indication
        PARQ = 17, // conductor permission ask request
        PGIN = 18, // conductor permission grant indication
        CLRQ = 19, // conference lock request
        CLRS = 20, // conference lock response; never sent
        CLIN = 21, // conference lock indication
        CPRQ = 22, // conference parameter request; never sent
        CPRS = 23, // conference parameter response; never sent
        CPIN = 24, // conference parameter indication
        LAST_TYPE = CPIN,
    };

    virtual int Decode(TByteStream& stream) = 0;

    // The PDU held in buffer, or null (empty buffer, type 0 or above 24, or
    // a body that does not decode). The caller deletes the result.
    static GCC_Conference_Pdu* Read(TBuffer* buffer);

protected:
    explicit GCC_Conference_Pdu(uint32_t type) : T120_Pdu(type) {}
};

// ---------------------------------------------------------------- addressing

// Where a conference PDU goes, as the channel, priority and flags of the
// conference user's MCS send-data request.
struct GCC_Pdu_Destination {
    enum : int { FLAG_UNIFORM = 1 }; // MCS send flags bit 0

    uint32_t channel;
    int priority;
    int flags;

    // Requests the top node decides: its user-id channel.
    static GCC_Pdu_Destination TopNode(uint32_t top_node_id) { return {top_node_id, 0, 0}; }
    // One node: its user-id channel, not uniform.
    static GCC_Pdu_Destination Node(uint32_t node_id) { return {node_id, 0, 0}; }
    // Every node: channel 0, uniform.
    static GCC_Pdu_Destination Everybody() { return {0, 0, FLAG_UNIFORM}; }
    // Application data: whatever channel, priority and flags it asks for.
    static GCC_Pdu_Destination Channel(uint32_t channel, int priority, int flags)
    {
        return {channel, priority, flags};
    }
};

// The arguments of one MCS send_data_request (channel, data, priority,
// flags) for an encoded conference PDU; owns one reference on the data.
class GCC_Send_Data_Request {
public:
    GCC_Send_Data_Request() = default;
    ~GCC_Send_Data_Request() { Reset(); }
    GCC_Send_Data_Request(const GCC_Send_Data_Request&) = delete;
    GCC_Send_Data_Request& operator=(const GCC_Send_Data_Request&) = delete;

    // Encodes pdu for destination. 0, -1 when the PDU does not encode, or
    // T120_RESULT_INVALID_ARGUMENT when a node destination is not a user id.
    int Prepare(const GCC_Conference_Pdu& pdu, const GCC_Pdu_Destination& destination);
    void Reset();

    uint32_t GetChannel() const { return m_destination.channel; }
    int GetPriority() const { return m_destination.priority; }
    int GetFlags() const { return m_destination.flags; }
    // The encoded PDU (no new reference), null until prepared.
    TBuffer* GetData() const { return m_data; }

private:
    GCC_Pdu_Destination m_destination{0, 0, 0};
    TBuffer* m_data = nullptr;
};

// ------------------------------------------------------------- field helpers

// A PDU whose body starts with N 32-bit fields (in wire order), optionally
// followed by more that the derived class encodes.
template <uint32_t N>
class GCC_Conference_Pdu_Fields : public GCC_Conference_Pdu {
public:
    int Encode(TByteStream& stream) const override
    {
        if (!T120_Pdu::Encode(stream))
            return 0;
        for (uint32_t i = 0; i < N; i++)
            if (!stream.SafeWriteUint32(m_fields[i]))
                return 0;
        return 1;
    }
    uint32_t GetEncodedLength() const override { return 1 + 4 * N; }
    int Decode(TByteStream& stream) override
    {
        for (uint32_t i = 0; i < N; i++)
            if (!stream.SafeReadUint32(m_fields[i]))
                return 0;
        return 1;
    }

protected:
    explicit GCC_Conference_Pdu_Fields(uint32_t type) : GCC_Conference_Pdu(type) {}

    uint32_t Field(uint32_t i) const { return m_fields[i]; }
    int32_t SignedField(uint32_t i) const { return static_cast<int32_t>(m_fields[i]); }
    void SetField(uint32_t i, uint32_t v) { m_fields[i] = v; }
    void SetSignedField(uint32_t i, int32_t v) { m_fields[i] = static_cast<uint32_t>(v); }
    GCC_Session_Key Key(uint32_t type_at, uint32_t id_at) const { return {m_fields[type_at], m_fields[id_at]}; }
    void SetKey(uint32_t type_at, uint32_t id_at, const GCC_Session_Key& key)
    {
        m_fields[type_at] = key.type;
        m_fields[id_at] = key.id;
    }

private:
    uint32_t m_fields[N] = {};
};

// The PDUs with no body.
template <uint32_t Type>
class GCC_Conference_Pdu_Empty : public GCC_Conference_Pdu {
public:
    GCC_Conference_Pdu_Empty() : GCC_Conference_Pdu(Type) {}
    int Decode(TByteStream&) override { return 1; }
};

// Session data: a counted window that is always there, empty when there is
// no data. Wire: u32 length, then the bytes.
class GCC_Session_Data {
public:
    GCC_Session_Data() { m_data.Ref(nullptr); }

    TBuffer* Get() const { return m_data.GetUserData(); }
    int Ref(TBuffer* buffer);
    int Ref(TBuffer* buffer, uint32_t offset, uint32_t length) { return m_data.Ref(buffer, offset, length); }

    uint32_t GetEncodedLength() const { return m_data.GetEncodedLength(); }
    int Encode(TByteStream& stream) const { return m_data.Encode(stream); }
    int Decode(TByteStream& stream, TBuffer* source);

private:
    T120_UserData_Pkt m_data;
};

// ---------------------------------------------------------- roster PDUs

// 1: an application entity enrolls. Wire: session type, session id, enroll
// flags, entity record. To the top node.
class GCC_Conference_Pdu_ARrq : public GCC_Conference_Pdu_Fields<3> {
public:
    GCC_Conference_Pdu_ARrq() : GCC_Conference_Pdu_Fields<3>(ARRQ) {}

    GCC_Session_Key GetSessionKey() const { return Key(0, 1); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(0, 1, key); }
    int32_t GetEnrollFlags() const { return SignedField(2); }
    void SetEnrollFlags(int32_t flags) { SetSignedField(2, flags); }
    const GCC_APE_Record_Pkt& GetRecord() const { return m_record; }
    int SetRecord(const GCC_APE_Record* record) { return m_record.SetRecord(record); }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    GCC_APE_Record_Pkt m_record;
};

// 2: the top node's answer to an enrollment. Wire: session type, session
// id, result, node id, user id (of the enrolling entity's record).
class GCC_Conference_Pdu_ARrs : public GCC_Conference_Pdu_Fields<5> {
public:
    GCC_Conference_Pdu_ARrs() : GCC_Conference_Pdu_Fields<5>(ARRS) {}

    GCC_Session_Key GetSessionKey() const { return Key(0, 1); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(0, 1, key); }
    int32_t GetResult() const { return SignedField(2); }
    void SetResult(int32_t result) { SetSignedField(2, result); }
    uint32_t GetNodeId() const { return Field(3); }
    void SetNodeId(uint32_t id) { SetField(3, id); }
    uint32_t GetUserId() const { return Field(4); }
    void SetUserId(uint32_t id) { SetField(4, id); }
};

typedef GCC_Record_UpdateList<GCC_APE_Record_Pkt> GCC_APE_Record_List;
typedef GCC_Record_UpdateList<GCC_Node_Record_Pkt> GCC_Node_Record_List;

// 3: changes of a session's application roster. Wire: session type,
// session id, enroll flags, sender reference, target user id (0 for every
// entity), then the added, removed and updated entity lists.
class GCC_Conference_Pdu_ARin : public GCC_Conference_Pdu_Fields<5> {
public:
    GCC_Conference_Pdu_ARin() : GCC_Conference_Pdu_Fields<5>(ARIN) {}

    GCC_Session_Key GetSessionKey() const { return Key(0, 1); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(0, 1, key); }
    int32_t GetEnrollFlags() const { return SignedField(2); }
    void SetEnrollFlags(int32_t flags) { SetSignedField(2, flags); }
    uint32_t GetSenderReference() const { return Field(3); }
    void SetSenderReference(uint32_t v) { SetField(3, v); }
    uint32_t GetTargetUserId() const { return Field(4); }
    void SetTargetUserId(uint32_t id) { SetField(4, id); }

    GCC_APE_Record_List& Added() { return m_added; }
    GCC_APE_Record_List& Removed() { return m_removed; }
    GCC_APE_Record_List& Updated() { return m_updated; }
    const GCC_APE_Record_List& Added() const { return m_added; }
    const GCC_APE_Record_List& Removed() const { return m_removed; }
    const GCC_APE_Record_List& Updated() const { return m_updated; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    GCC_APE_Record_List m_added;
    GCC_APE_Record_List m_removed;
    GCC_APE_Record_List m_updated;
};

// 4: a node announces itself. Wire: roster flags (one byte), node record.
// To the top node.
class GCC_Conference_Pdu_CRrq : public GCC_Conference_Pdu {
public:
    GCC_Conference_Pdu_CRrq() : GCC_Conference_Pdu(CRRQ) {}

    uint8_t GetRosterFlags() const { return m_flags; }
    void SetRosterFlags(uint8_t flags) { m_flags = flags; }
    const GCC_Node_Record_Pkt& GetRecord() const { return m_record; }
    int SetRecord(const GCC_Node_Record* record) { return m_record.SetRecord(record); }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    GCC_Node_Record_Pkt m_record;
    uint8_t m_flags = 0;
};

// 5: changes of the conference roster: added, removed and updated nodes.
class GCC_Conference_Pdu_CRin : public GCC_Conference_Pdu {
public:
    GCC_Conference_Pdu_CRin() : GCC_Conference_Pdu(CRIN) {}

    GCC_Node_Record_List& Added() { return m_added; }
    GCC_Node_Record_List& Removed() { return m_removed; }
    GCC_Node_Record_List& Updated() { return m_updated; }
    const GCC_Node_Record_List& Added() const { return m_added; }
    const GCC_Node_Record_List& Removed() const { return m_removed; }
    const GCC_Node_Record_List& Updated() const { return m_updated; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    GCC_Node_Record_List m_added;
    GCC_Node_Record_List m_removed;
    GCC_Node_Record_List m_updated;
};

// --------------------------------------------------------- session PDUs

// What the session PDUs without session data have in its place.
struct GCC_No_Session_Data {
    uint32_t GetEncodedLength() const { return 0; }
    int Encode(TByteStream&) const { return 1; }
    int Decode(TByteStream&, TBuffer*) { return 1; }
};

// The session PDUs that end in a registry list: N fields, the session data
// (GCC_Session_Data) or nothing (GCC_No_Session_Data), then the list. A
// received list stays in the received bytes.
template <uint32_t N, class Data>
class GCC_Conference_Pdu_Registry : public GCC_Conference_Pdu_Fields<N>, public GCC_Registry_Pkt {
    typedef GCC_Conference_Pdu_Fields<N> Fields;

public:
    int Encode(TByteStream& stream) const override
    {
        return Fields::Encode(stream) && m_data.Encode(stream) && GCC_Registry_Pkt::Encode(stream);
    }
    uint32_t GetEncodedLength() const override
    {
        return Fields::GetEncodedLength() + m_data.GetEncodedLength() + GCC_Registry_Pkt::GetEncodedLength();
    }
    int Decode(TByteStream& stream) override
    {
        TBuffer* source = this->GetSourceBuffer();
        return Fields::Decode(stream) && m_data.Decode(stream, source)
            && GCC_Registry_Pkt::Decode(stream, source != nullptr);
    }

protected:
    explicit GCC_Conference_Pdu_Registry(uint32_t type) : Fields(type) {}

    Data m_data;
};

// 6: a node asks the top node for a session. Wire: tag, session type,
// initiator, session data, registry items the session requests.
class GCC_Conference_Pdu_SCrq : public GCC_Conference_Pdu_Registry<3, GCC_Session_Data> {
public:
    GCC_Conference_Pdu_SCrq() : GCC_Conference_Pdu_Registry<3, GCC_Session_Data>(SCRQ) {}

    // The requester's own value, returned in the response.
    uint32_t GetTag() const { return Field(0); }
    void SetTag(uint32_t tag) { SetField(0, tag); }
    uint32_t GetSessionType() const { return Field(1); }
    void SetSessionType(uint32_t type) { SetField(1, type); }
    uint32_t GetInitiator() const { return Field(2); }
    void SetInitiator(uint32_t id) { SetField(2, id); }

    // The session data window (no new reference); never null unless memory
    // ran out, empty when there is no data.
    TBuffer* GetUserData() const { return m_data.Get(); }
    int Ref(TBuffer* buffer) { return m_data.Ref(buffer); }
    int Ref(TBuffer* buffer, uint32_t offset, uint32_t length) { return m_data.Ref(buffer, offset, length); }
};

// 7: the top node's answer. Wire: tag, session type, session id, result,
// the requested registry items echoed.
class GCC_Conference_Pdu_SCrs : public GCC_Conference_Pdu_Registry<4, GCC_No_Session_Data> {
public:
    GCC_Conference_Pdu_SCrs() : GCC_Conference_Pdu_Registry<4, GCC_No_Session_Data>(SCRS) {}

    uint32_t GetTag() const { return Field(0); }
    void SetTag(uint32_t tag) { SetField(0, tag); }
    GCC_Session_Key GetSessionKey() const { return Key(1, 2); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(1, 2, key); }
    int32_t GetResult() const { return SignedField(3); }
    void SetResult(int32_t result) { SetSignedField(3, result); }
};

// 8: a session exists. Wire: initiator, session type, session id, a signed
// field (senders set 1, receivers ignore it), session data, the session's
// registry entries.
class GCC_Conference_Pdu_SCin : public GCC_Conference_Pdu_Registry<4, GCC_Session_Data> {
public:
    GCC_Conference_Pdu_SCin() : GCC_Conference_Pdu_Registry<4, GCC_Session_Data>(SCIN) {}

    uint32_t GetInitiator() const { return Field(0); }
    void SetInitiator(uint32_t id) { SetField(0, id); }
    GCC_Session_Key GetSessionKey() const { return Key(1, 2); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(1, 2, key); }
    int32_t GetReserved() const { return SignedField(3); }
    void SetReserved(int32_t v) { SetSignedField(3, v); }

    TBuffer* GetUserData() const { return m_data.Get(); }
    int Ref(TBuffer* buffer) { return m_data.Ref(buffer); }
    int Ref(TBuffer* buffer, uint32_t offset, uint32_t length) { return m_data.Ref(buffer, offset, length); }
};

// 9: a node asks the top node to close a session. Wire: requester, session
// id, session type (the id before the type, unlike every other PDU), reason.
class GCC_Conference_Pdu_SLrq : public GCC_Conference_Pdu_Fields<4> {
public:
    GCC_Conference_Pdu_SLrq() : GCC_Conference_Pdu_Fields<4>(SLRQ) {}

    uint32_t GetRequester() const { return Field(0); }
    void SetRequester(uint32_t id) { SetField(0, id); }
    GCC_Session_Key GetSessionKey() const { return Key(2, 1); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(2, 1, key); }
    uint32_t GetReason() const { return Field(3); }
    void SetReason(uint32_t reason) { SetField(3, reason); }
};

// 10: two values and a signed one. Never sent; ignored on receipt.
class GCC_Conference_Pdu_SLrs : public GCC_Conference_Pdu_Fields<3> {
public:
    GCC_Conference_Pdu_SLrs() : GCC_Conference_Pdu_Fields<3>(SLRS) {}

    uint32_t GetValue(uint32_t i) const { return i < 2 ? Field(i) : 0; }
    int32_t GetResult() const { return SignedField(2); }
};

// 11: a session closed. Wire: session type, session id, reason, requester.
// To every node.
class GCC_Conference_Pdu_SLin : public GCC_Conference_Pdu_Fields<4> {
public:
    GCC_Conference_Pdu_SLin() : GCC_Conference_Pdu_Fields<4>(SLIN) {}

    GCC_Session_Key GetSessionKey() const { return Key(0, 1); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(0, 1, key); }
    int32_t GetReason() const { return SignedField(2); }
    void SetReason(int32_t reason) { SetSignedField(2, reason); }
    uint32_t GetRequester() const { return Field(3); }
    void SetRequester(uint32_t id) { SetField(3, id); }
};

// ----------------------------------------------------------- data PDUs

// 12: application data. Wire: the type byte, then the data up to the end of
// the MCS data unit (no length field).
class GCC_Conference_Pdu_SDrq : public GCC_Conference_Pdu {
public:
    typedef T120_UserData_Pkt::Window Window;

    GCC_Conference_Pdu_SDrq() : GCC_Conference_Pdu(SDRQ) {}
    ~GCC_Conference_Pdu_SDrq() override;

    // The data (no new reference); null when there is none.
    TBuffer* GetUserData() const { return m_data; }
    // Covers all of buffer, or a range of it; 0 for a null buffer, a range
    // outside it or short memory.
    int Ref(TBuffer* buffer);
    int Ref(TBuffer* buffer, uint32_t offset, uint32_t length);

    uint32_t GetHeaderSize() const { return 1; }
    int EncodeHeader(TByteStream& stream) const { return T120_Pdu::Encode(stream); }

    // A decoded PDU returns the bytes it was read from. Otherwise, when the
    // data can grow by the type byte in front and nothing else holds it, a
    // window onto the same bytes with the type byte written in front (the
    // data is not copied); else a new buffer with type byte and data.
    TBuffer* EncodeX() const override;
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    Window* m_data = nullptr;
};

// 13: never sent; logged as unrecognised on receipt.
typedef GCC_Conference_Pdu_Empty<GCC_Conference_Pdu::SDIN> GCC_Conference_Pdu_SDin;

// ---------------------------------------------------- conductorship PDUs

// 14: the conductor expels a node. Wire: target node id, requester. To the
// target node.
class GCC_Conference_Pdu_EUrq : public GCC_Conference_Pdu_Fields<2> {
public:
    GCC_Conference_Pdu_EUrq() : GCC_Conference_Pdu_Fields<2>(EURQ) {}

    uint32_t GetTarget() const { return Field(0); }
    void SetTarget(uint32_t id) { SetField(0, id); }
    uint32_t GetRequester() const { return Field(1); }
    void SetRequester(uint32_t id) { SetField(1, id); }
};

// 15: the conductor's node id.
class GCC_Conference_Pdu_DAin : public GCC_Conference_Pdu_Fields<1> {
public:
    GCC_Conference_Pdu_DAin() : GCC_Conference_Pdu_Fields<1>(DAIN) {}

    uint32_t GetConductor() const { return Field(0); }
    void SetConductor(uint32_t id) { SetField(0, id); }
};

// 16: the conductor released the role; no body.
typedef GCC_Conference_Pdu_Empty<GCC_Conference_Pdu::DRIN> GCC_Conference_Pdu_DRin;

// A requester and a 0/1 value: permission asks (17) and lock requests and
// indications (19, 21).
template <uint32_t Type>
class GCC_Conference_Pdu_Requester_Flag : public GCC_Conference_Pdu_Fields<2> {
public:
    GCC_Conference_Pdu_Requester_Flag() : GCC_Conference_Pdu_Fields<2>(Type) {}

    uint32_t GetRequester() const { return Field(0); }
    void SetRequester(uint32_t id) { SetField(0, id); }
    uint32_t GetValue() const { return Field(1); }
    void SetValue(uint32_t v) { SetField(1, v); }
};

// 17: ask (1) for permission, or give it back (0). To the conductor.
class GCC_Conference_Pdu_PArq : public GCC_Conference_Pdu_Requester_Flag<GCC_Conference_Pdu::PARQ> {
public:
    uint32_t GetAsk() const { return GetValue(); }
    void SetAsk(uint32_t ask) { SetValue(ask); }
};

// 18: granted node ids and a second id list.
class GCC_Conference_Pdu_PGin : public GCC_Conference_Pdu {
public:
    GCC_Conference_Pdu_PGin() : GCC_Conference_Pdu(PGIN) {}

    GCC_List_Pkt<uint32_t>& Granted() { return m_granted; }
    GCC_List_Pkt<uint32_t>& Waiting() { return m_waiting; }
    const GCC_List_Pkt<uint32_t>& Granted() const { return m_granted; }
    const GCC_List_Pkt<uint32_t>& Waiting() const { return m_waiting; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    GCC_List_Pkt<uint32_t> m_granted;
    GCC_List_Pkt<uint32_t> m_waiting;
};

// 19 (to the top node) and 21 (to every node): lock 1, unlock 0.
template <uint32_t Type>
class GCC_Conference_Pdu_Lock : public GCC_Conference_Pdu_Requester_Flag<Type> {
public:
    uint32_t GetLock() const { return this->GetValue(); }
    void SetLock(uint32_t lock) { this->SetValue(lock); }
};
typedef GCC_Conference_Pdu_Lock<GCC_Conference_Pdu::CLRQ> GCC_Conference_Pdu_CLrq;
typedef GCC_Conference_Pdu_Lock<GCC_Conference_Pdu::CLIN> GCC_Conference_Pdu_CLin;

// 20: two values. Never sent; logged as unrecognised on receipt.
class GCC_Conference_Pdu_CLrs : public GCC_Conference_Pdu_Fields<2> {
public:
    GCC_Conference_Pdu_CLrs() : GCC_Conference_Pdu_Fields<2>(CLRS) {}
    uint32_t GetValue(uint32_t i) const { return i < 2 ? Field(i) : 0; }
};

// ------------------------------------------------------ parameter PDUs

// 24: conference parameters changed. Wire: sender, session type, session
// id, parameter flags, user data, registry items to update. To every node.
class GCC_Conference_Pdu_CPin : public GCC_Conference_Pdu_Fields<4>, public GCC_Registry_Pkt, public T120_UserData_Pkt {
    typedef GCC_Conference_Pdu_Fields<4> Fields;

public:
    enum : int32_t {
        PARAM_SESSION = 0x1,   // the session key is meaningful
        PARAM_REGISTRY = 0x2,  // the registry list is meaningful
        PARAM_USER_DATA = 0x4, // the user data is meaningful
    };

    GCC_Conference_Pdu_CPin() : Fields(CPIN) {}

    uint32_t GetSender() const { return Field(0); }
    void SetSender(uint32_t id) { SetField(0, id); }
    GCC_Session_Key GetSessionKey() const { return Key(1, 2); }
    void SetSessionKey(const GCC_Session_Key& key) { SetKey(1, 2, key); }
    int32_t GetParameterFlags() const { return SignedField(3); }
    void SetParameterFlags(int32_t flags) { SetSignedField(3, flags); }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

protected:
    explicit GCC_Conference_Pdu_CPin(uint32_t type) : Fields(type) {}
};

// 22: the layout of a 24. Never sent; ignored on receipt.
class GCC_Conference_Pdu_CPrq : public GCC_Conference_Pdu_CPin {
public:
    GCC_Conference_Pdu_CPrq() : GCC_Conference_Pdu_CPin(CPRQ) {}
};

// 23: one signed value. Never sent; logged as unrecognised on receipt.
class GCC_Conference_Pdu_CPrs : public GCC_Conference_Pdu_Fields<1> {
public:
    GCC_Conference_Pdu_CPrs() : GCC_Conference_Pdu_Fields<1>(CPRS) {}
    int32_t GetResult() const { return SignedField(0); }
};
