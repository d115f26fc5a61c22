// The PDUs of the MCS connect exchange, carried in the user data of the
// transport's connect request and confirm. Only 105 and 106 are sent; the
// other four decode but nothing accepts them.
#pragma once

#include <cstdint>

#include "T120_Pdu.h"

// Stands where domain parameters would be; contributes no bytes.
class MCS_Domain_Parameters {
public:
    int Encode(TByteStream&) const { return 1; }
    int Decode(TByteStream&) { return 1; }
    uint32_t GetEncodedLength() const { return 0; }
};

class MCS_Connect_Pdu : public T120_Pdu {
public:
    enum : uint32_t {
        INITIAL = 101,
        RESPONSE = 102,
        ADDITIONAL = 103,
        RESULT = 104,
        REQUEST_X = 105,
        RESPONSE_X = 106,
    };

    virtual int Decode(TByteStream& stream) = 0;

    // The PDU held in buffer, or null (empty buffer, type not 101-106, or a
    // body that does not decode). The caller deletes the result.
    static MCS_Connect_Pdu* Read(TBuffer* buffer);

protected:
    explicit MCS_Connect_Pdu(uint32_t type) : T120_Pdu(type) {}
};

// 101: the selectors of the calling and called domains, the upward flag and
// the user data.
class MCS_Connect_Pdu_Initial : public MCS_Connect_Pdu, public T120_UserData_Pkt {
public:
    MCS_Connect_Pdu_Initial() : MCS_Connect_Pdu(INITIAL) {}

    const T120_OctetString& GetCallingDomain() const { return m_calling; }
    const T120_OctetString& GetCalledDomain() const { return m_called; }
    // Store the text with its NUL; 0 when a non-empty text cannot be stored.
    int SetCallingDomain(const char* name);
    int SetCalledDomain(const char* name);
    uint32_t GetUpward() const { return m_upward; }
    void SetUpward(uint32_t upward) { m_upward = upward; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

protected:
    explicit MCS_Connect_Pdu_Initial(uint32_t type) : MCS_Connect_Pdu(type) {}

private:
    T120_OctetString m_calling;
    T120_OctetString m_called;
    uint32_t m_upward = 0;
    MCS_Domain_Parameters m_target;
    MCS_Domain_Parameters m_minimum;
    MCS_Domain_Parameters m_maximum;
};

// 105: a 101 followed by the requester's node type.
class MCS_Connect_Pdu_Request_X : public MCS_Connect_Pdu_Initial {
public:
    MCS_Connect_Pdu_Request_X() : MCS_Connect_Pdu_Initial(REQUEST_X) {}

    uint32_t GetNodeType() const { return m_node_type; }
    void SetNodeType(uint32_t type) { m_node_type = type; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_node_type = 0;
};

// 102: result, called connect id and the user data.
class MCS_Connect_Pdu_Response : public MCS_Connect_Pdu, public T120_UserData_Pkt {
public:
    MCS_Connect_Pdu_Response() : MCS_Connect_Pdu(RESPONSE) {}

    int32_t GetResult() const { return m_result; }
    void SetResult(int32_t result) { m_result = result; }
    uint32_t GetCalledConnectId() const { return m_called_connect_id; }
    void SetCalledConnectId(uint32_t id) { m_called_connect_id = id; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

protected:
    explicit MCS_Connect_Pdu_Response(uint32_t type) : MCS_Connect_Pdu(type) {}

private:
    int32_t m_result = 0;
    uint32_t m_called_connect_id = 0;
    MCS_Domain_Parameters m_parameters;
};

// 106: a 102 followed by the node id the accepting node assigned.
class MCS_Connect_Pdu_Response_X : public MCS_Connect_Pdu_Response {
public:
    MCS_Connect_Pdu_Response_X() : MCS_Connect_Pdu_Response(RESPONSE_X) {}

    uint32_t GetNodeId() const { return m_node_id; }
    void SetNodeId(uint32_t id) { m_node_id = id; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_node_id = 0;
};

// 103: a 32-bit value, then an 8-bit one.
class MCS_Connect_Pdu_Addtional : public MCS_Connect_Pdu {
public:
    MCS_Connect_Pdu_Addtional() : MCS_Connect_Pdu(ADDITIONAL) {}

    uint32_t GetValue() const { return m_value; }
    void SetValue(uint32_t v) { m_value = v; }
    uint32_t GetByteValue() const { return m_byte; }
    void SetByteValue(uint32_t v) { m_byte = v; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 6; }
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_value = 0;
    uint32_t m_byte = 0;
};

// 104: one 8-bit value.
class MCS_Connect_Pdu_Result : public MCS_Connect_Pdu {
public:
    MCS_Connect_Pdu_Result() : MCS_Connect_Pdu(RESULT) {}

    uint32_t GetByteValue() const { return m_byte; }
    void SetByteValue(uint32_t v) { m_byte = v; }

    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 2; }
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_byte = 0;
};
