// The MCS domain PDUs: wire vectors of all 45 types, the family reader,
// refusal of truncated bodies, and the send-data header written in front of
// the data without copying it.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <typeinfo>
#include <vector>

#include "MCS_Domain_Pdu.h"
#include "t120/t122/pdu_test_util.h"

namespace {

// User ids in these tests are built on it: kTopNodeId | 1 is 0x100001, sent as 01 00 10 00.
constexpr uint32_t kTopNodeId = 0x100000;
// The view a send-data PDU keeps of its data. It holds a reference to the underlying buffer, which
// GetRef returns, so the header can be placed in that buffer's headroom.
typedef MCS_Domain_Pdu_SDin::Window Window;
typedef std::unique_ptr<MCS_Domain_Pdu> PduPtr;

// When keep is given, the caller receives a reference to the source buffer and must release it,
// even if the PDU was refused.
PduPtr ReadBytes(const Bytes& bytes, TPduBuffer** keep = nullptr)
{
    return ReadFamilyBytes<MCS_Domain_Pdu>(bytes, keep);
}

// Builder for types without a body, whose wire form is the type byte alone. The table stores the
// function itself.
template <class T>
PduPtr Plain()
{
    return PduPtr(new T);
}

// Builder for the token family: each body starts with initiator and token, and more sets the one
// field that some types add after them.
template <class T>
std::function<PduPtr()> Token(uint32_t initiator, uint32_t token, std::function<void(T&)> more = nullptr)
{
    // Captured by value, because the returned function runs long after the arguments of this call
    // are gone.
    return [=]() {
        auto p = std::make_unique<T>();
        p->SetInitiator(initiator);
        p->SetToken(token);
        if (more)
            more(*p);
        return PduPtr(std::move(p));
    };
}

// Token bodies that end in a signed result, for example -1 as FF FF FF FF.
template <class T>
std::function<PduPtr()> Confirm(uint32_t initiator, uint32_t token, int32_t result)
{
    return Token<T>(initiator, token, [=](T& p) { p.SetResult(result); });
}

// The data 41 42 in a buffer of its own.
std::function<PduPtr()> SendData(bool request)
{
    return [=]() {
        // The request derives from the indication, so one pointer type can fill in both. Their
        // wire bytes differ only in the first one, 0x19 or 0x1A.
        std::unique_ptr<MCS_Domain_Pdu_SDin> p;
        if (request)
            p.reset(new MCS_Domain_Pdu_SDrq);
        else
            p.reset(new MCS_Domain_Pdu_SDin);
        p->SetInitiator(kTopNodeId | 1);
        p->SetChannel(1001);
        // The priority takes the top two bits of the flag byte: 2 << 6 is 0x80, and begin (0x02)
        // and end (0x01) make it 0x83.
        p->SetPriority(2);
        p->SetBegin();
        p->SetEnd();
        BufferPtr data(TPlainBuffer::New(Hex("41 42").data(), 2));
        // The PDU's window takes its own reference, so the data outlives the local pointer that is
        // dropped when the builder returns.
        EXPECT_EQ(1, p->RefData(data.get(), 0, 2));
        return PduPtr(std::move(p));
    };
}

// There is no field checker here: decoding is checked by the exact class and by encoding the
// fields again.
struct Vector {
    const char* name;
    uint32_t type;
    std::function<PduPtr()> build;
    Bytes wire;
};

// CJcf appears twice, for a zero and a negative result, so there is one entry more than there are
// types.
std::vector<Vector> Vectors()
{
    const uint32_t user = kTopNodeId | 1;
    return {
        {"PDin", 0, [] { auto p = std::make_unique<MCS_Domain_Pdu_PDin>(); p->SetHeightLimit(0x11); return PduPtr(std::move(p)); },
         Hex("00 11000000")},
        {"EDrq", 1, [] { auto p = std::make_unique<MCS_Domain_Pdu_EDrq>(); p->SetSubHeight(0x22); p->SetSubInterval(0x33); return PduPtr(std::move(p)); },
         Hex("01 22000000 33000000")},
        {"MCrq", 2, Plain<MCS_Domain_Pdu_MCrq>, Hex("02")},
        {"MCcf", 3, Plain<MCS_Domain_Pdu_MCcf>, Hex("03")},
        {"PCin", 4, Plain<MCS_Domain_Pdu_PCin>, Hex("04")},
        {"MTrq", 5, Plain<MCS_Domain_Pdu_MTrq>, Hex("05")},
        {"MTcf", 6, Plain<MCS_Domain_Pdu_MTcf>, Hex("06")},
        {"PTin", 7, Plain<MCS_Domain_Pdu_PTin>, Hex("07")},
        {"DPum", 8, Plain<MCS_Domain_Pdu_DPum>, Hex("08")},
        {"RJum", 9, Plain<MCS_Domain_Pdu_RJum>, Hex("09")},
        {"AUrq", 10, Plain<MCS_Domain_Pdu_AUrq>, Hex("0A")},
        {"AUcf", 11, Plain<MCS_Domain_Pdu_AUcf>, Hex("0B")},
        {"DUrq", 12, Plain<MCS_Domain_Pdu_DUrq>, Hex("0C")},
        {"DUin", 13, Plain<MCS_Domain_Pdu_DUin>, Hex("0D")},
        {"CJrq", 14, [=] { auto p = std::make_unique<MCS_Domain_Pdu_CJrq>(); p->SetInitiator(user); p->SetChannel(1001); return PduPtr(std::move(p)); },
         Hex("0E 01001000 E9030000")},
        {"CJcf", 15, [=] { auto p = std::make_unique<MCS_Domain_Pdu_CJcf>(); p->SetResult(0); p->SetInitiator(user); p->SetChannel(7); return PduPtr(std::move(p)); },
         Hex("0F, 00 00 00 00, 01 00 10 00, 07 00 00 00")},
        {"CJcf refused", 15, [=] { auto p = std::make_unique<MCS_Domain_Pdu_CJcf>(); p->SetResult(-2); p->SetInitiator(user); p->SetChannel(7); return PduPtr(std::move(p)); },
         Hex("0F FEFFFFFF 01001000 07000000")},
        {"CLrq", 16, [] { auto p = std::make_unique<MCS_Domain_Pdu_CLrq>(); p->SetReason(3); p->SetChannel(1001); return PduPtr(std::move(p)); },
         Hex("10 03000000 E9030000")},
        {"CCrq", 17, Plain<MCS_Domain_Pdu_CCrq>, Hex("11")},
        {"CCcf", 18, Plain<MCS_Domain_Pdu_CCcf>, Hex("12")},
        {"CDrq", 19, Plain<MCS_Domain_Pdu_CDrq>, Hex("13")},
        {"CDin", 20, Plain<MCS_Domain_Pdu_CDin>, Hex("14")},
        {"CArq", 21, Plain<MCS_Domain_Pdu_CArq>, Hex("15")},
        {"CAin", 22, Plain<MCS_Domain_Pdu_CAin>, Hex("16")},
        {"CErq", 23, Plain<MCS_Domain_Pdu_CErq>, Hex("17")},
        {"CEin", 24, Plain<MCS_Domain_Pdu_CEin>, Hex("18")},
        {"SDrq", 25, SendData(true), Hex("19, 01 00 10 00, E9 03 00 00, 83, 41 42")},
        {"SDin", 26, SendData(false), Hex("1A, 01 00 10 00, E9 03 00 00, 83, 41 42")},
        {"USrq", 27, Plain<MCS_Domain_Pdu_USrq>, Hex("1B")},
        {"USin", 28, Plain<MCS_Domain_Pdu_USin>, Hex("1C")},
        {"TGrq", 29, Token<MCS_Domain_Pdu_TGrq>(user, 0x55), Hex("1D 01001000 55000000")},
        {"TGcf", 30, Confirm<MCS_Domain_Pdu_TGcf>(user, 0x55, 9), Hex("1E 01001000 55000000 09000000")},
        {"TIrq", 31, Token<MCS_Domain_Pdu_TIrq>(user, 0x55), Hex("1F 01001000 55000000")},
        {"TIcf", 32, Confirm<MCS_Domain_Pdu_TIcf>(user, 0x55, 10), Hex("20 01001000 55000000 0A000000")},
        {"TVrq", 33, Token<MCS_Domain_Pdu_TVrq>(user, 0x55, [](MCS_Domain_Pdu_TVrq& p) { p.SetRecipient(0x100012); }),
         Hex("21 01001000 55000000 12001000")},
        {"TVin", 34, Token<MCS_Domain_Pdu_TVin>(user, 0x55, [](MCS_Domain_Pdu_TVin& p) { p.SetRecipient(0x100012); }),
         Hex("22 01001000 55000000 12001000")},
        {"TVrs", 35, Confirm<MCS_Domain_Pdu_TVrs>(0x100012, 0x55, 12), Hex("23 12001000 55000000 0C000000")},
        {"TVcf", 36, Confirm<MCS_Domain_Pdu_TVcf>(user, 0x55, -1), Hex("24 01001000 55000000 FFFFFFFF")},
        {"TPrq", 37, Token<MCS_Domain_Pdu_TPrq>(user, 0x55), Hex("25 01001000 55000000")},
        {"TPin", 38, Token<MCS_Domain_Pdu_TPin>(user, 0x55, [](MCS_Domain_Pdu_TPin& p) { p.SetOwner(0x100022); }),
         Hex("26 01001000 55000000 22001000")},
        {"TRrq", 39, Token<MCS_Domain_Pdu_TRrq>(user, 0x55), Hex("27 01001000 55000000")},
        {"TRcf", 40, Confirm<MCS_Domain_Pdu_TRcf>(user, 0x55, 0), Hex("28 01001000 55000000 00000000")},
        {"TTrq", 41, Token<MCS_Domain_Pdu_TTrq>(user, 0x55), Hex("29 01001000 55000000")},
        {"TTcf", 42, Token<MCS_Domain_Pdu_TTcf>(user, 0x55, [](MCS_Domain_Pdu_TTcf& p) { p.SetStatus(7); }),
         Hex("2A 01001000 55000000 07000000")},
        {"DNrq", 43, [] { auto p = std::make_unique<MCS_Domain_Pdu_DNrq>(); p->SetReason(2); p->SetNodeId(0x200000); return PduPtr(std::move(p)); },
         Hex("2B 02000000 00002000")},
        {"DNin", 44, [] { auto p = std::make_unique<MCS_Domain_Pdu_DNin>(); p->SetReason(2); p->SetNodeId(0x200000); return PduPtr(std::move(p)); },
         Hex("2C 02000000 00002000")},
    };
}

// Send-data bodies carry no length for their data, so cutting off the end gives a shorter valid
// piece. The truncation test for fixed bodies has to leave them out.
bool IsSendData(uint32_t type)
{
    return type == MCS_Domain_Pdu::SDRQ || type == MCS_Domain_Pdu::SDIN;
}

TEST(MCSDomainPdu, EveryTypeEncodesToItsWireBytes)
{
    // Marks the types that have a vector, so that a type added up to LAST_TYPE without one makes
    // the loop at the end fail.
    std::vector<bool> seen(MCS_Domain_Pdu::LAST_TYPE + 1);
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        PduPtr pdu = v.build();
        seen[v.type] = true;
        EXPECT_EQ(v.type, pdu->GetChoice());
        EXPECT_FALSE(pdu->IsFromLocal());
        ExpectEncodesTo(*pdu, v.wire);
    }
    for (uint32_t t = 0; t <= MCS_Domain_Pdu::LAST_TYPE; t++)
        EXPECT_TRUE(seen[t]) << "no vector for type " << t;
}

TEST(MCSDomainPdu, ReadGivesTheFieldsBack)
{
    for (const Vector& v : Vectors()) {
        SCOPED_TRACE(v.name);
        TPduBuffer* source = nullptr;
        PduPtr pdu = ReadBytes(v.wire, &source);
        ASSERT_TRUE(pdu);
        PduPtr built = v.build();
        // typeid demands the exact class. A dynamic_cast would also accept a derived one, and
        // several of these classes derive from each other.
        EXPECT_EQ(typeid(*built), typeid(*pdu));
        EXPECT_EQ(v.type, pdu->GetChoice());
        EXPECT_FALSE(pdu->IsFromLocal());
        // The fields re-encode to the same bytes.
        EXPECT_EQ(v.wire, EncodeBytes(*pdu));
        // Passed on, it is the received buffer itself.
        BufferPtr out(pdu->EncodeX());
        // EncodeX on an untouched decoded PDU adds a reference to the received buffer instead of
        // making new bytes, so out must be released before the count can drop to 1.
        EXPECT_EQ(source, out.get());
        out.reset();
        pdu.reset();
        EXPECT_EQ(1, RefCount(source));
        source->ReleaseRef();
    }
}

TEST(MCSDomainPdu, DecodedFieldsOfThePartVectors)
{
    PduPtr cjcf = ReadBytes(Hex("0F FEFFFFFF 01001000 07000000"));
    ASSERT_TRUE(cjcf);
    auto& c = dynamic_cast<MCS_Domain_Pdu_CJcf&>(*cjcf);
    // FE FF FF FF is read low byte first and signed, giving -2.
    EXPECT_EQ(-2, c.GetResult());
    EXPECT_EQ(kTopNodeId | 1, c.GetInitiator());
    EXPECT_EQ(7u, c.GetChannel());

    // The first byte 0x22 is 34, so the reader makes a TVin. Its recipient follows the token.
    PduPtr tvrq = ReadBytes(Hex("22 01001000 55000000 12001000"));
    ASSERT_TRUE(tvrq);
    auto& t = dynamic_cast<MCS_Domain_Pdu_TVin&>(*tvrq);
    EXPECT_EQ(kTopNodeId | 1, t.GetInitiator());
    EXPECT_EQ(0x55u, t.GetToken());
    EXPECT_EQ(0x100012u, t.GetRecipient());

    PduPtr ttcf = ReadBytes(Hex("2A 01001000 55000000 07000000"));
    ASSERT_TRUE(ttcf);
    EXPECT_EQ(7, dynamic_cast<MCS_Domain_Pdu_TTcf&>(*ttcf).GetStatus());

    PduPtr tpin = ReadBytes(Hex("26 01001000 55000000 22001000"));
    ASSERT_TRUE(tpin);
    EXPECT_EQ(0x100022u, dynamic_cast<MCS_Domain_Pdu_TPin&>(*tpin).GetOwner());

    PduPtr tvcf = ReadBytes(Hex("24 01001000 55000000 FFFFFFFF"));
    ASSERT_TRUE(tvcf);
    // The confirm is read through TGcf, the base that holds the result.
    EXPECT_EQ(-1, dynamic_cast<MCS_Domain_Pdu_TGcf&>(*tvcf).GetResult());

    PduPtr dnin = ReadBytes(Hex("2C 02000000 00002000"));
    ASSERT_TRUE(dnin);
    // The same holds here: the DNin's reason and node id are reached through DNrq.
    auto& d = dynamic_cast<MCS_Domain_Pdu_DNrq&>(*dnin);
    EXPECT_EQ(2u, d.GetReason());
    EXPECT_EQ(0x200000u, d.GetNodeId());

    PduPtr sdin = ReadBytes(Hex("1A 01001000 E9030000 83 4142"));
    ASSERT_TRUE(sdin);
    auto& s = dynamic_cast<MCS_Domain_Pdu_SDin&>(*sdin);
    EXPECT_EQ(kTopNodeId | 1, s.GetInitiator());
    EXPECT_EQ(1001u, s.GetChannel());
    EXPECT_EQ(2u, s.GetPriority());
    EXPECT_TRUE(s.IsBegin());
    EXPECT_TRUE(s.IsEnd());
    // In 0x83 the bits 0x04 and 0x08 are clear. The first means not uniform, but the second is
    // inverted: clear means upward.
    EXPECT_FALSE(s.IsUniform());
    EXPECT_TRUE(s.IsUpward());
    EXPECT_EQ(Hex("41 42"), ToBytes(s.GetData()));
}

TEST(MCSDomainPdu, EveryTruncationOfAFixedBodyIsRefused)
{
    for (const Vector& v : Vectors()) {
        if (!IsSendData(v.type))
            ExpectEveryTruncationRefused<MCS_Domain_Pdu>(v.name, v.wire);
    }
}

TEST(MCSDomainPdu, UnknownTypesAreRefusedWithoutAReference)
{
    // 45 is the first value past the last type, and 101 belongs to the connect PDUs, which have a
    // reader of their own.
    for (int type : {45, 46, 100, 101, 255}) {
        SCOPED_TRACE(type);
        ExpectRefusedWithoutReference<MCS_Domain_Pdu>(
            Bytes{static_cast<uint8_t>(type), 1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 0});
    }
    EXPECT_EQ(nullptr, MCS_Domain_Pdu::Read(nullptr));
}

TEST(MCSDomainPdu, FromLocalIsNeverDecoded)
{
    MCS_Domain_Pdu_CJrq local;
    EXPECT_FALSE(local.IsFromLocal());
    // The flag lives only in the object, so a PDU that arrives as bytes can never claim to be
    // local.
    local.SetFromLocal();
    EXPECT_TRUE(local.IsFromLocal());
    Bytes wire = EncodeBytes(local);
    EXPECT_EQ(9u, wire.size()); // the flag adds nothing to the wire
    PduPtr decoded = ReadBytes(wire);
    ASSERT_TRUE(decoded);
    EXPECT_FALSE(decoded->IsFromLocal());
}

// -------------------------------------------------------------- send data

struct Piece {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing.
    void (*flags)(MCS_Domain_Pdu_SDin&);
    // Type, initiator, channel and flag byte make 10. The package size adds 4.
    uint32_t header;
    Bytes wire;
};

// The package size is written only when begin is set and end is not, that is, on the first of
// several pieces. A whole message in one piece has no need of it.
TEST(MCSDomainPduSendData, PiecesCarryThePackageSizeOnlyOnTheFirst)
{
    const Piece pieces[] = {
        {"first of several", [](MCS_Domain_Pdu_SDin& p) { p.SetPriority(2); p.SetBegin(); }, 14,
         Hex("1A 01001000 E9030000 82 00000100 4142")},
        {"middle", [](MCS_Domain_Pdu_SDin& p) { p.SetPriority(2); }, 10, Hex("1A 01001000 E9030000 80 4142")},
        {"last", [](MCS_Domain_Pdu_SDin& p) { p.SetPriority(2); p.SetEnd(); }, 10,
         Hex("1A 01001000 E9030000 81 4142")},
        {"whole, uniform, not upward", [](MCS_Domain_Pdu_SDin& p) {
             // Priority 3 is 0xC0, and not upward (0x08), uniform (0x04), begin (0x02) and end
             // (0x01) bring the flag byte to 0xCF.
             p.SetPriority(3); p.SetBegin(); p.SetEnd(); p.SetUniform(); p.SetNoUpward(); }, 10,
         Hex("1A 01001000 E9030000 CF 4142")},
    };
    BufferPtr data(TPlainBuffer::New(Hex("41 42").data(), 2));
    for (const Piece& piece : pieces) {
        SCOPED_TRACE(piece.name);
        MCS_Domain_Pdu_SDin pdu;
        pdu.SetInitiator(kTopNodeId | 1);
        pdu.SetChannel(1001);
        // Set on every piece, so the cases with a 10-byte header show that the flags, not the
        // stored value, decide whether it is sent.
        pdu.SetPackageSize(0x10000);
        piece.flags(pdu);
        ASSERT_EQ(1, pdu.RefData(data.get(), 0, 2));
        EXPECT_EQ(piece.header, pdu.GetHeaderSize());
        EXPECT_EQ(piece.header == 14, pdu.IsPackageSizeAvailable());
        EXPECT_EQ(piece.wire, EncodeBytes(pdu));

        PduPtr back = ReadBytes(piece.wire);
        ASSERT_TRUE(back);
        auto& s = dynamic_cast<MCS_Domain_Pdu_SDin&>(*back);
        EXPECT_EQ(pdu.GetFlag(), s.GetFlag());
        // On a piece without the field the reader leaves the size at 0, although the sender had
        // set one.
        EXPECT_EQ(piece.header == 14 ? 0x10000u : 0u, s.GetPackageSize());
        EXPECT_EQ(Hex("41 42"), ToBytes(s.GetData()));
    }
}

TEST(MCSDomainPduSendData, FlagAccessors)
{
    struct Case {
        // The raw flag byte; the columns after it are what the accessors must make of it. 0xCA,
        // for example, is priority 3, not upward, and begin without end, so it carries a package
        // size.
        uint8_t flags;
        uint32_t priority;
        bool upward, uniform, begin, end, package;
    } cases[] = {
        {0x00, 0, true, false, false, false, false},
        {0x01, 0, true, false, false, true, false},
        {0x02, 0, true, false, true, false, true},
        {0x03, 0, true, false, true, true, false},
        {0x04, 0, true, true, false, false, false},
        {0x08, 0, false, false, false, false, false},
        {0x40, 1, true, false, false, false, false},
        {0xCA, 3, false, false, true, false, true},
        {0xFF, 3, false, true, true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.flags));
        MCS_Domain_Pdu_SDin p;
        p.SetFlag(c.flags);
        EXPECT_EQ(c.flags, p.GetFlag());
        EXPECT_EQ(c.priority, p.GetPriority());
        EXPECT_EQ(c.upward, p.IsUpward());
        EXPECT_EQ(c.uniform, p.IsUniform());
        EXPECT_EQ(c.begin, p.IsBegin());
        EXPECT_EQ(c.end, p.IsEnd());
        EXPECT_EQ(c.package, p.IsPackageSizeAvailable());
        EXPECT_EQ(c.package ? 14u : 10u, p.GetHeaderSize());
        // Clears every bit, the priority included.
        p.ResetFlag();
        EXPECT_EQ(0, p.GetFlag());
    }
    MCS_Domain_Pdu_SDin p;
    p.SetPriority(1);
    // 0x40 | 0x80 is 0xC0, so the two calls give priority 3, not 2.
    p.SetPriority(2); // ORed in: callers reset first
    EXPECT_EQ(3u, p.GetPriority());
    p.SetBegin();
    p.SetEnd();
    EXPECT_EQ(0xC3, p.GetFlag());
}

TEST(MCSDomainPduSendData, DecodedDataIsAWindowOntoTheReceivedBytes)
{
    // The cases cover both header sizes, each with three data bytes and with none.
    struct Case {
        const char* name;
        Bytes wire;
        uint32_t header;
    } cases[] = {
        {"whole", Hex("1A 01001000 E9030000 83 414243"), 10},
        {"first piece", Hex("19 01001000 E9030000 02 00100000 414243"), 14},
        {"header only", Hex("1A 01001000 E9030000 03"), 10},
        {"first piece header only", Hex("1A 01001000 E9030000 02 00100000"), 14},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TPduBuffer* source = nullptr;
        PduPtr pdu = ReadBytes(c.wire, &source);
        ASSERT_TRUE(pdu);
        auto& s = dynamic_cast<MCS_Domain_Pdu_SDin&>(*pdu);
        ASSERT_NE(nullptr, s.GetData()); // even an empty piece has a data block
        EXPECT_EQ(c.wire.size() - c.header, s.GetData()->Size());
        // The window starts right behind the header, at 10 or 14, inside the received buffer
        // itself, so decoding copies no data.
        EXPECT_EQ(source->Data() + c.header, s.GetData()->Data());
        // The window refers to the source directly, and deleting the PDU must give up that
        // reference as well.
        EXPECT_EQ(source, s.GetData()->GetRef());
        pdu.reset();
        EXPECT_EQ(1, RefCount(source));
        source->ReleaseRef();
    }
}

TEST(MCSDomainPduSendData, TruncatedHeadersAreRefused)
{
    const Bytes whole = Hex("1A 01001000 E9030000 83 4142");
    const Bytes first = Hex("19 01001000 E9030000 82 00000100 4142");
    for (const Bytes* wire : {&whole, &first}) {
        // Byte 9 is the flag byte. 0x82 is begin without end, so four bytes of package size follow
        // it.
        uint32_t header = (*wire)[9] == 0x82 ? 14 : 10;
        // Runs from the empty buffer to the complete one. A prefix of 10 is a complete header for
        // the first vector but lacks the package size for the second.
        for (size_t n = 0; n <= wire->size(); n++) {
            SCOPED_TRACE(testing::Message() << "type " << int((*wire)[0]) << " prefix " << n);
            TPduBuffer* source = nullptr;
            PduPtr pdu = ReadBytes(Bytes(wire->begin(), wire->begin() + n), &source);
            if (n < header) {
                EXPECT_FALSE(pdu);
                // A refusal must leave the test's own reference as the only one.
                EXPECT_EQ(1, RefCount(source));
            } else {
                // The data has no length: a shorter buffer is a shorter piece.
                ASSERT_TRUE(pdu);
                EXPECT_EQ(n - header, dynamic_cast<MCS_Domain_Pdu_SDin&>(*pdu).GetData()->Size());
            }
            pdu.reset();
            source->ReleaseRef();
        }
    }
}

TEST(MCSDomainPduSendData, SdinPatchesOnlyTheTypeByte)
{
    const Bytes wire = Hex("19 01001000 E9030000 83 4142");
    TPduBuffer* source = nullptr;
    PduPtr pdu = ReadBytes(wire, &source);
    ASSERT_TRUE(pdu);
    auto* rq = dynamic_cast<MCS_Domain_Pdu_SDrq*>(pdu.get());
    ASSERT_NE(nullptr, rq);
    // sdin() turns the request into an indication in place and returns the same object, seen
    // through its base class.
    MCS_Domain_Pdu_SDin* in = rq->sdin();
    EXPECT_EQ(static_cast<MCS_Domain_Pdu_SDin*>(rq), in);
    EXPECT_EQ(26u, in->GetChoice());
    // Only byte 0 of the received buffer may change, from 0x19 to 0x1A. The rest can then be
    // handed on as it arrived.
    Bytes expected = wire;
    expected[0] = 0x1A;
    EXPECT_EQ(expected, ToBytes(source));
    BufferPtr out(in->EncodeX());
    EXPECT_EQ(source, out.get());

    // A request built here has no received bytes: only its type changes.
    MCS_Domain_Pdu_SDrq local;
    local.SetFromLocal();
    BufferPtr data(TPlainBuffer::New(Hex("41 42").data(), 2));
    local.RefData(data.get(), 0, 2);
    local.SetInitiator(kTopNodeId | 1);
    local.SetChannel(1001);
    local.SetFlag(0x83);
    EXPECT_EQ(26u, local.sdin()->GetChoice());
    EXPECT_TRUE(local.IsFromLocal());
    // The fields match those of the received request, so encoding them must give the same bytes,
    // type 0x1A included.
    EXPECT_EQ(expected, EncodeBytes(local));
    pdu.reset();
    source->ReleaseRef();
}

// The PDU keeps one window object and moves it, so a pointer from GetData stays valid and follows
// each later RefData. A failed call leaves the window where it was.
TEST(MCSDomainPduSendData, RefDataRepointsOneWindow)
{
    BufferPtr a(TPlainBuffer::New(Hex("01 02 03 04").data(), 4));
    BufferPtr b(TPlainBuffer::New(Hex("05 06").data(), 2));
    MCS_Domain_Pdu_SDin p;
    // Before the first RefData there is no window at all.
    EXPECT_EQ(nullptr, p.GetData());
    ASSERT_EQ(1, p.RefData(a.get(), 1, 2));
    Window* w = p.GetData();
    EXPECT_EQ(Hex("02 03"), ToBytes(w));
    ASSERT_EQ(1, p.RefData(b.get(), 0, 2));
    EXPECT_EQ(w, p.GetData());
    EXPECT_EQ(Hex("05 06"), ToBytes(w));
    EXPECT_EQ(0, p.RefData(a.get(), 3, 2)); // past the end
    // An offset past the end is refused even for zero bytes.
    EXPECT_EQ(0, p.RefData(a.get(), 5, 0));
    // In 32 bits 1 + 0xFFFFFFFF wraps to 0, so a plain check of the sum against the size would let
    // this through.
    EXPECT_EQ(0, p.RefData(a.get(), 1, 0xFFFFFFFFu));
    EXPECT_EQ(0, p.RefData(nullptr, 0, 0));
    EXPECT_EQ(Hex("05 06"), ToBytes(w));

    // This overload takes the range from another window, here the last two bytes of a.
    Window other(a.get(), 2, 2);
    ASSERT_EQ(1, p.RefData(other));
    EXPECT_EQ(w, p.GetData());
    EXPECT_EQ(other.Data(), w->Data());
    EXPECT_EQ(2u, w->Size());
    // A window onto nothing is accepted and gives data of size 0, unlike the null buffer above.
    Window empty;
    ASSERT_EQ(1, p.RefData(empty));
    EXPECT_EQ(0u, p.GetData()->Size());
}

// -------------------------------------------------- the header in headroom

// Application data with its headroom filled with a marker, so that a write
// into the headroom shows.
template <uint32_t HEAD>
TBufferImpl<T120_BufferAlloc, HEAD>* NewMarkedData(uint32_t n)
{
    // The HEAD bytes in front of Data() belong to the allocation, which is why they may be written
    // here. The caller owns the returned reference.
    auto* b = TBufferImpl<T120_BufferAlloc, HEAD>::New(n);
    std::memset(b->Data() - HEAD, 0xEE, HEAD);
    // Counting bytes make a shifted or overwritten payload visible.
    for (uint32_t i = 0; i < n; i++)
        b->Data()[i] = static_cast<uint8_t>(i);
    return b;
}

bool HeadroomUntouched(TBuffer* b, uint32_t head)
{
    // Walks backwards from the byte just before the data. The index is made signed before it is
    // negated, since an unsigned one would wrap to a huge offset.
    for (uint32_t i = 1; i <= head; i++) {
        if (b->Data()[-static_cast<int>(i)] != 0xEE)
            return false;
    }
    return true;
}

// first chooses begin without end, hence a 14-byte header. Otherwise both are set and the header
// is 10 bytes. The PDU must be fresh, because the priority is ORed into its flags.
void FillPiece(MCS_Domain_Pdu_SDin& p, bool first)
{
    p.SetInitiator(kTopNodeId | 1);
    p.SetChannel(1001);
    p.SetPriority(1);
    p.SetBegin();
    if (!first)
        p.SetEnd();
    p.SetPackageSize(0x20000);
}

// Encodes from the fields, as a reference to compare with what EncodeX returns, whether that was
// built in the headroom or in a new buffer.
Bytes Expected(const MCS_Domain_Pdu_SDin& p)
{
    return EncodeBytes(p);
}

// EncodeX may write the header into the headroom only if nobody else holds the data, the window
// starts where the buffer's data starts, and the room is at least the header size. If one of these
// fails, it builds a new buffer.
TEST(MCSDomainPduSendData, HeaderGoesInFrontOfDataHeldAlone)
{
    struct Case {
        const char* name;
        bool first; // 14-byte header when set, else 10
        uint32_t head;
        // With offset 1 the byte in front of the window is payload, not free room, so a header
        // written there would destroy data.
        uint32_t offset; // where the window starts in the data buffer
        bool zero_copy;
    } cases[] = {
        {"15 bytes of room, 10-byte header", false, 15, 0, true},
        {"15 bytes of room, 14-byte header", true, 15, 0, true},
        {"14 bytes of room, 14-byte header", true, 14, 0, true},
        {"9 bytes of room, 10-byte header", false, 9, 0, false},
        {"13 bytes of room, 14-byte header", true, 13, 0, false},
        {"window inside its buffer", false, 15, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The headroom is a template argument, so the size from the table has to select one of
        // four instantiations.
        TBuffer* data = nullptr;
        if (c.head == 15)
            data = NewMarkedData<15>(64);
        else if (c.head == 14)
            data = NewMarkedData<14>(64);
        else if (c.head == 13)
            data = NewMarkedData<13>(64);
        else
            data = NewMarkedData<9>(64);
        // Remembered now, so the result can be checked for pointing at the very same bytes.
        const uint8_t* payload = data->Data() + c.offset;
        MCS_Domain_Pdu_SDin pdu;
        FillPiece(pdu, c.first);
        ASSERT_EQ(1, pdu.RefData(data, c.offset, 64 - c.offset));
        data->ReleaseRef(); // the PDU's window is now the only holder
        const Bytes expected = Expected(pdu);

        BufferPtr out(pdu.EncodeX());
        ASSERT_TRUE(out);
        EXPECT_EQ(expected, ToBytes(out.get()));
        const uint32_t h = pdu.GetHeaderSize();
        EXPECT_EQ(c.zero_copy, out->Data() + h == payload) << "data pointer";
        if (c.zero_copy) {
            // The result is a new window onto the same buffer, starting at the header.
            auto* w = dynamic_cast<Window*>(out.get());
            ASSERT_NE(nullptr, w);
            EXPECT_EQ(pdu.GetData()->GetRef(), w->GetRef());
            // What is left for a further layer: 15 - 10 = 5, 15 - 14 = 1, or 14 - 14 = 0.
            EXPECT_EQ(c.head - h, out->GetExtendableSize());
        } else {
            // A copy gets the normal PDU headroom, whatever the data buffer had, and the data's
            // own headroom keeps its marker.
            EXPECT_EQ(T_HEADROOM_PDU, out->GetExtendableSize());
            EXPECT_TRUE(HeadroomUntouched(pdu.GetData()->GetRef(), c.head));
        }
    }
}

// There is room enough in all three cases, so sharing alone must force the copy. A header written
// in front of shared data could overwrite one that another holder has put there.
TEST(MCSDomainPduSendData, SharedDataKeepsItsHeadroom)
{
    struct Case {
        const char* name;
        int share; // 0 another holder of the data, 1 of the window, 2 a second window
    } cases[] = {
        {"data buffer held by someone else", 0},
        {"data window held by someone else", 1},
        {"another window onto the data", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TAppBuffer* data = NewMarkedData<15>(32);
        MCS_Domain_Pdu_SDin pdu;
        FillPiece(pdu, false);
        ASSERT_EQ(1, pdu.RefData(data, 0, 32));
        BufferPtr holder;
        if (c.share == 0) {
            // holder takes over the reference from NewMarkedData, so it is released when holder
            // goes.
            holder.reset(data); // the application keeps its reference
        } else {
            data->ReleaseRef();
            if (c.share == 1) {
                // holder releases a reference at the end, so one is added for it first. Now the
                // window, not the buffer, has two holders.
                pdu.GetData()->AddRef();
                holder.reset(pdu.GetData());
            } else {
                // The second window has its own reference to the data, so the PDU's window is no
                // longer its only user.
                holder.reset(Window::New(data));
            }
        }
        BufferPtr out(pdu.EncodeX());
        ASSERT_TRUE(out);
        EXPECT_EQ(Expected(pdu), ToBytes(out.get()));
        EXPECT_NE(data->Data(), out->Data() + 10);
        EXPECT_TRUE(HeadroomUntouched(data, 15));
    }
}

TEST(MCSDomainPduSendData, ASecondEncodingOfQueuedDataGetsItsOwnBuffer)
{
    TAppBuffer* data = NewMarkedData<15>(100);
    const uint8_t* payload = data->Data();
    // The request uses the headroom first, and its encoded form stays alive in queued for the rest
    // of the test.
    MCS_Domain_Pdu_SDrq up;
    FillPiece(up, false);
    ASSERT_EQ(1, up.RefData(data, 0, 100));
    data->ReleaseRef();

    BufferPtr queued(up.EncodeX()); // e.g. still waiting in the upward queue
    ASSERT_TRUE(queued);
    // The data was held only by the PDU's window, so the 10-byte header went right in front of it.
    EXPECT_EQ(payload, queued->Data() + 10);
    const Bytes queued_bytes = ToBytes(queued.get());

    // The same data dispatched down as an indication of its own.
    MCS_Domain_Pdu_SDin down;
    FillPiece(down, false);
    // A second PDU with its own window onto the same data, as when a message goes up and down at
    // once.
    ASSERT_EQ(1, down.RefData(*up.GetData()));
    BufferPtr second(down.EncodeX());
    ASSERT_TRUE(second);
    EXPECT_NE(payload, second->Data() + 10);
    EXPECT_EQ(Expected(down), ToBytes(second.get()));
    EXPECT_EQ(queued_bytes, ToBytes(queued.get())); // the queued header is intact
    // Had the indication used the same headroom, this byte would now be 0x1A.
    EXPECT_EQ(0x19, queued->Data()[0]);

    // Encoding the request again while the first is queued copies as well.
    BufferPtr again(up.EncodeX());
    // The queued window still holds the data, so even the PDU that wrote the first header may not
    // write there again.
    EXPECT_NE(payload, again->Data() + 10);
    EXPECT_EQ(queued_bytes, ToBytes(again.get()));
}

TEST(MCSDomainPduSendData, HeaderGoesInFrontOfAConferenceDataByte)
{
    // The conference layer puts its type byte in front of the application's
    // data, and MCS its header in front of that, all in one headroom.
    TAppBuffer* app = NewMarkedData<15>(8);
    const uint8_t* payload = app->Data();
    Window* conf = Window::New(app);
    app->ReleaseRef();
    // Extend moves the start of the window back by one byte into the headroom, leaving 14 of the
    // 15 bytes.
    ASSERT_EQ(1, conf->Extend(1));
    conf->Data()[0] = 0x0C;

    MCS_Domain_Pdu_SDrq pdu;
    FillPiece(pdu, true); // 14-byte header: exactly the room left
    ASSERT_EQ(1, pdu.RefData(conf, 0, conf->Size()));
    // The PDU must be the only one holding on to the data, or the header would go into a new
    // buffer and the pointer check below would fail.
    conf->ReleaseRef();
    BufferPtr out(pdu.EncodeX());
    ASSERT_TRUE(out);
    // One conference byte and 14 header bytes lie in front of the payload, so the output starts at
    // the very beginning of the headroom.
    EXPECT_EQ(payload - 15, out->Data());
    // 14 header bytes, the conference byte and 8 bytes of data.
    EXPECT_EQ(23u, out->Size());
    EXPECT_EQ(0x0C, out->Data()[14]);
    EXPECT_EQ(Expected(pdu), ToBytes(out.get()));
}

// RefData is never called here, so there is no window to put the header in front of, and EncodeX
// must still return a buffer.
TEST(MCSDomainPduSendData, WithoutDataOnlyTheHeaderIsSent)
{
    MCS_Domain_Pdu_SDin pdu;
    FillPiece(pdu, false);
    EXPECT_EQ(10u, pdu.GetEncodedLength());
    BufferPtr out(pdu.EncodeX());
    ASSERT_TRUE(out);
    // The flag byte 0x43 is priority 1 (0x40) with begin and end. The package size that was set is
    // left out.
    EXPECT_EQ(Hex("1A 01001000 E9030000 43"), ToBytes(out.get()));
}

} // namespace
