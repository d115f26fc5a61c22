// The PDUs two MCS nodes exchange once connected (types 0 to 44), which also
// carry requests and answers between the domain and its local users.
//
// Every body field is a 32-bit little-endian integer, except the send-data
// PDUs, whose data runs to the end of the PDU.
#pragma once

#include <cstdint>

#include "T120_Pdu.h"

class MCS_Domain_Pdu : public T120_Pdu {
public:
    enum : uint32_t {
        PDIN = 0, EDRQ = 1, MCRQ = 2, MCCF = 3, PCIN = 4, MTRQ = 5, MTCF = 6,
        PTIN = 7, DPUM = 8, RJUM = 9, AURQ = 10, AUCF = 11, DURQ = 12, DUIN = 13,
        CJRQ = 14, CJCF = 15, CLRQ = 16, CCRQ = 17, CCCF = 18, CDRQ = 19,
        CDIN = 20, CARQ = 21, CAIN = 22, CERQ = 23, CEIN = 24, SDRQ = 25,
        SDIN = 26, USRQ = 27, USIN = 28, TGRQ = 29, TGCF = 30, TIRQ = 31,
        TICF = 32, TVRQ = 33, TVIN = 34, TVRS = 35, TVCF = 36, TPRQ = 37,
        TPIN = 38, TRRQ = 39, TRCF = 40, TTRQ = 41, TTCF = 42, DNRQ = 43,
        DNIN = 44,
        LAST_TYPE = DNIN,
    };

    virtual int Decode(TByteStream& stream) = 0;

    // The PDU as a header and the data behind it, for sending: `head` is
    // NULL when `body` carries the whole PDU (every PDU but send-data whose
    // data others also hold). The caller owns both references. 1, or 0
    // without memory.
    virtual int EncodeParts(TBuffer*& head, TBuffer*& body) const
    {
        head = nullptr;
        body = EncodeX();
        return body != nullptr;
    }

    // The PDU held in buffer, or null (empty buffer, type above 44, or a
    // body that does not decode). The caller deletes the result.
    static MCS_Domain_Pdu* Read(TBuffer* buffer);

    // Built in this process (for or by a local user), never decoded.
    void SetFromLocal() { m_from_local = 1; }
    bool IsFromLocal() const { return m_from_local != 0; }

protected:
    explicit MCS_Domain_Pdu(uint32_t type) : T120_Pdu(type) {}

private:
    uint32_t m_from_local = 0;
};

// The PDUs with no body: the type byte is the whole PDU.
template <uint32_t Type>
class MCS_Domain_Pdu_Empty : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_Empty() : MCS_Domain_Pdu(Type) {}
    int Decode(TByteStream&) override { return 1; }
};

typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::MCRQ> MCS_Domain_Pdu_MCrq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::MCCF> MCS_Domain_Pdu_MCcf;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::PCIN> MCS_Domain_Pdu_PCin;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::MTRQ> MCS_Domain_Pdu_MTrq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::MTCF> MCS_Domain_Pdu_MTcf;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::PTIN> MCS_Domain_Pdu_PTin;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::DPUM> MCS_Domain_Pdu_DPum;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::RJUM> MCS_Domain_Pdu_RJum;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::AURQ> MCS_Domain_Pdu_AUrq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::AUCF> MCS_Domain_Pdu_AUcf;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::DURQ> MCS_Domain_Pdu_DUrq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::DUIN> MCS_Domain_Pdu_DUin;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CCRQ> MCS_Domain_Pdu_CCrq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CCCF> MCS_Domain_Pdu_CCcf;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CDRQ> MCS_Domain_Pdu_CDrq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CDIN> MCS_Domain_Pdu_CDin;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CARQ> MCS_Domain_Pdu_CArq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CAIN> MCS_Domain_Pdu_CAin;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CERQ> MCS_Domain_Pdu_CErq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::CEIN> MCS_Domain_Pdu_CEin;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::USRQ> MCS_Domain_Pdu_USrq;
typedef MCS_Domain_Pdu_Empty<MCS_Domain_Pdu::USIN> MCS_Domain_Pdu_USin;

// 0: one value (a height limit); nothing builds or reads it.
class MCS_Domain_Pdu_PDin : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_PDin() : MCS_Domain_Pdu(PDIN) {}
    uint32_t GetHeightLimit() const { return m_height_limit; }
    void SetHeightLimit(uint32_t v) { m_height_limit = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 5; }
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_height_limit = 0;
};

// 1: two values (height and interval below); nothing builds or reads it.
class MCS_Domain_Pdu_EDrq : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_EDrq() : MCS_Domain_Pdu(EDRQ) {}
    uint32_t GetSubHeight() const { return m_sub_height; }
    void SetSubHeight(uint32_t v) { m_sub_height = v; }
    uint32_t GetSubInterval() const { return m_sub_interval; }
    void SetSubInterval(uint32_t v) { m_sub_interval = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 9; }
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_sub_height = 0;
    uint32_t m_sub_interval = 0;
};

// 14: channel join request.
class MCS_Domain_Pdu_CJrq : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_CJrq() : MCS_Domain_Pdu(CJRQ) {}
    uint32_t GetInitiator() const { return m_initiator; }
    void SetInitiator(uint32_t v) { m_initiator = v; }
    uint32_t GetChannel() const { return m_channel; }
    void SetChannel(uint32_t v) { m_channel = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 9; }
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_initiator = 0;
    uint32_t m_channel = 0;
};

// 15: channel join confirm; the result (0 joined) comes first.
class MCS_Domain_Pdu_CJcf : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_CJcf() : MCS_Domain_Pdu(CJCF) {}
    int32_t GetResult() const { return m_result; }
    void SetResult(int32_t v) { m_result = v; }
    uint32_t GetInitiator() const { return m_initiator; }
    void SetInitiator(uint32_t v) { m_initiator = v; }
    uint32_t GetChannel() const { return m_channel; }
    void SetChannel(uint32_t v) { m_channel = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 13; }
    int Decode(TByteStream& stream) override;

private:
    int32_t m_result = 0;
    uint32_t m_initiator = 0;
    uint32_t m_channel = 0;
};

// 16: channel leave request (reason 3 for a user's own leave).
class MCS_Domain_Pdu_CLrq : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_CLrq() : MCS_Domain_Pdu(CLRQ) {}
    uint32_t GetReason() const { return m_reason; }
    void SetReason(uint32_t v) { m_reason = v; }
    uint32_t GetChannel() const { return m_channel; }
    void SetChannel(uint32_t v) { m_channel = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 9; }
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_reason = 0;
    uint32_t m_channel = 0;
};

// 26: send-data indication, travelling down the tree to the receivers.
class MCS_Domain_Pdu_SDin : public MCS_Domain_Pdu {
public:
    typedef TRefBuffer<T120_BufferAlloc> Window;

    enum : uint8_t {
        FLAG_END = 0x01,
        FLAG_BEGIN = 0x02,
        FLAG_UNIFORM = 0x04,
        FLAG_NO_UPWARD = 0x08,
        PRIORITY_SHIFT = 6,
    };
    // The longest header: type, initiator, channel, flags, package size.
    static constexpr uint32_t kMaxHeaderSize = 14;

    MCS_Domain_Pdu_SDin() : MCS_Domain_Pdu(SDIN) {}
    ~MCS_Domain_Pdu_SDin() override;

    uint32_t GetInitiator() const { return m_initiator; }
    void SetInitiator(uint32_t v) { m_initiator = v; }
    uint32_t GetChannel() const { return m_channel; }
    void SetChannel(uint32_t v) { m_channel = v; }
    // Total size of the data this piece belongs to; on the wire only when
    // IsPackageSizeAvailable().
    uint32_t GetPackageSize() const { return m_package_size; }
    void SetPackageSize(uint32_t v) { m_package_size = v; }

    // Priority 0 (top) to 3 (low) in bits 7-6; SetPriority ORs it in.
    uint32_t GetPriority() const { return m_flags >> PRIORITY_SHIFT; }
    void SetPriority(uint32_t p) { m_flags = static_cast<uint8_t>(m_flags | (p << PRIORITY_SHIFT)); }
    bool IsUpward() const { return (m_flags & FLAG_NO_UPWARD) == 0; }
    void SetNoUpward() { m_flags |= FLAG_NO_UPWARD; }
    bool IsUniform() const { return (m_flags & FLAG_UNIFORM) != 0; }
    void SetUniform() { m_flags |= FLAG_UNIFORM; }
    bool IsBegin() const { return (m_flags & FLAG_BEGIN) != 0; }
    void SetBegin() { m_flags |= FLAG_BEGIN; }
    bool IsEnd() const { return (m_flags & FLAG_END) != 0; }
    void SetEnd() { m_flags |= FLAG_END; }
    void ResetFlag() { m_flags = 0; }
    void SetFlag(uint8_t flags) { m_flags = flags; }
    uint8_t GetFlag() const { return m_flags; }
    // Only the first of several pieces carries the package size.
    bool IsPackageSizeAvailable() const { return IsBegin() && !IsEnd(); }

    // The piece's bytes (no new reference); null until data is set. A
    // decoded PDU always has a window, empty when no bytes followed the
    // header.
    Window* GetData() const { return m_data; }
    // Point the data at the bytes another window covers, or at a range of a
    // buffer; an existing window is re-pointed. 0 when the range lies
    // outside the buffer or memory is short.
    int RefData(const Window& other);
    int RefData(TBuffer* buffer, uint32_t offset, uint32_t length);

    uint32_t GetHeaderSize() const { return IsPackageSizeAvailable() ? 14 : 10; }
    int EncodeHeader(TByteStream& stream) const;

    // Writes the header into the room in front of the data when that room
    // is there and the data's storage is held by this PDU alone; otherwise
    // encodes header and data into a new buffer. A decoded PDU returns the
    // bytes it was read from.
    TBuffer* EncodeX() const override;
    // Where EncodeX would copy the data (others hold it, so its headroom
    // stays unwritten), the header goes into a small buffer of its own and
    // `body` is a window onto the data: no payload byte is copied.
    int EncodeParts(TBuffer*& head, TBuffer*& body) const override;
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override;
    int Decode(TByteStream& stream) override;

protected:
    explicit MCS_Domain_Pdu_SDin(uint32_t type) : MCS_Domain_Pdu(type) {}

private:
    uint32_t m_initiator = 0;
    uint32_t m_channel = 0;
    uint32_t m_package_size = 0;
    Window* m_data = nullptr;
    uint8_t m_flags = 0;
};

// 25: send-data request, travelling up the tree; the layout of an SDin.
class MCS_Domain_Pdu_SDrq : public MCS_Domain_Pdu_SDin {
public:
    MCS_Domain_Pdu_SDrq() : MCS_Domain_Pdu_SDin(SDRQ) {}
    // Turns the request into an indication in place for passing it down: the
    // type becomes 26, and so does the first byte of the buffer it was read
    // from, so the received bytes go on unchanged apart from the type.
    MCS_Domain_Pdu_SDin* sdin();
};

// 29: token grab request; the base of the token PDUs (initiator, token).
class MCS_Domain_Pdu_TGrq : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_TGrq() : MCS_Domain_Pdu(TGRQ) {}
    // The user that started the operation (the giver of a give request).
    uint32_t GetInitiator() const { return m_initiator; }
    void SetInitiator(uint32_t v) { m_initiator = v; }
    uint32_t GetToken() const { return m_token; }
    void SetToken(uint32_t v) { m_token = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 9; }
    int Decode(TByteStream& stream) override;

protected:
    explicit MCS_Domain_Pdu_TGrq(uint32_t type) : MCS_Domain_Pdu(type) {}

private:
    uint32_t m_initiator = 0;
    uint32_t m_token = 0;
};

// 30: token grab confirm; the base of the token confirms (..., result).
class MCS_Domain_Pdu_TGcf : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TGcf() : MCS_Domain_Pdu_TGrq(TGCF) {}
    int32_t GetResult() const { return m_result; }
    void SetResult(int32_t v) { m_result = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 13; }
    int Decode(TByteStream& stream) override;

protected:
    explicit MCS_Domain_Pdu_TGcf(uint32_t type) : MCS_Domain_Pdu_TGrq(type) {}

private:
    int32_t m_result = 0;
};

// 33: token give request (giver, token, recipient).
class MCS_Domain_Pdu_TVrq : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TVrq() : MCS_Domain_Pdu_TGrq(TVRQ) {}
    uint32_t GetRecipient() const { return m_recipient; }
    void SetRecipient(uint32_t v) { m_recipient = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 13; }
    int Decode(TByteStream& stream) override;

protected:
    explicit MCS_Domain_Pdu_TVrq(uint32_t type) : MCS_Domain_Pdu_TGrq(type) {}

private:
    uint32_t m_recipient = 0;
};

// 38: token please indication (initiator, token, owner addressed).
class MCS_Domain_Pdu_TPin : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TPin() : MCS_Domain_Pdu_TGrq(TPIN) {}
    uint32_t GetOwner() const { return m_owner; }
    void SetOwner(uint32_t v) { m_owner = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 13; }
    int Decode(TByteStream& stream) override;

private:
    uint32_t m_owner = 0;
};

// 42: token test confirm (initiator, token, status 0 to 7).
class MCS_Domain_Pdu_TTcf : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TTcf() : MCS_Domain_Pdu_TGrq(TTCF) {}
    int32_t GetStatus() const { return m_status; }
    void SetStatus(int32_t v) { m_status = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 13; }
    int Decode(TByteStream& stream) override;

private:
    int32_t m_status = 0;
};

// The token PDUs that differ from their base only by the type number.
class MCS_Domain_Pdu_TIrq : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TIrq() : MCS_Domain_Pdu_TGrq(TIRQ) {}
};
class MCS_Domain_Pdu_TPrq : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TPrq() : MCS_Domain_Pdu_TGrq(TPRQ) {}
};
class MCS_Domain_Pdu_TRrq : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TRrq() : MCS_Domain_Pdu_TGrq(TRRQ) {}
};
class MCS_Domain_Pdu_TTrq : public MCS_Domain_Pdu_TGrq {
public:
    MCS_Domain_Pdu_TTrq() : MCS_Domain_Pdu_TGrq(TTRQ) {}
};
class MCS_Domain_Pdu_TIcf : public MCS_Domain_Pdu_TGcf {
public:
    MCS_Domain_Pdu_TIcf() : MCS_Domain_Pdu_TGcf(TICF) {}
};
// 35: token give response; the initiator is the responding recipient.
class MCS_Domain_Pdu_TVrs : public MCS_Domain_Pdu_TGcf {
public:
    MCS_Domain_Pdu_TVrs() : MCS_Domain_Pdu_TGcf(TVRS) {}
};
// 36: token give confirm; the initiator is the user who gave the token.
class MCS_Domain_Pdu_TVcf : public MCS_Domain_Pdu_TGcf {
public:
    MCS_Domain_Pdu_TVcf() : MCS_Domain_Pdu_TGcf(TVCF) {}
};
class MCS_Domain_Pdu_TRcf : public MCS_Domain_Pdu_TGcf {
public:
    MCS_Domain_Pdu_TRcf() : MCS_Domain_Pdu_TGcf(TRCF) {}
};
// 34: token give indication, to the recipient.
class MCS_Domain_Pdu_TVin : public MCS_Domain_Pdu_TVrq {
public:
    MCS_Domain_Pdu_TVin() : MCS_Domain_Pdu_TVrq(TVIN) {}
};

// 43: detach node request (disconnect reason, detached node id).
class MCS_Domain_Pdu_DNrq : public MCS_Domain_Pdu {
public:
    MCS_Domain_Pdu_DNrq() : MCS_Domain_Pdu(DNRQ) {}
    uint32_t GetReason() const { return m_reason; }
    void SetReason(uint32_t v) { m_reason = v; }
    uint32_t GetNodeId() const { return m_node_id; }
    void SetNodeId(uint32_t v) { m_node_id = v; }
    int Encode(TByteStream& stream) const override;
    uint32_t GetEncodedLength() const override { return 9; }
    int Decode(TByteStream& stream) override;

protected:
    explicit MCS_Domain_Pdu_DNrq(uint32_t type) : MCS_Domain_Pdu(type) {}

private:
    uint32_t m_reason = 0;
    uint32_t m_node_id = 0;
};

// 44: detach node indication.
class MCS_Domain_Pdu_DNin : public MCS_Domain_Pdu_DNrq {
public:
    MCS_Domain_Pdu_DNin() : MCS_Domain_Pdu_DNrq(DNIN) {}
};
