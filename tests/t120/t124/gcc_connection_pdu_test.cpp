// The conference control connection PDUs: wire vectors both ways, the
// family reader, texts that must end with NUL, and refusal of every
// truncation and of lengths and counts that run past the end.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "GCC_Connection_Pdu.h"
#include "t120/t124/gcc_test_util.h"

namespace {

// Drives the connection PDU classes from one table that pairs a builder with its exact bytes and a
// check of the decoded fields. The encode, read and truncation tests walk that table, while the
// buffer and length tests pick entries by index and patch or compare them at fixed offsets, so
// reordering the table or changing a wire string breaks those tests. The bytes mix two orders:
// text lengths are big-endian, while registry counts, node ids, flags, results and data lengths
// are little-endian. kTop shows the second kind, appearing on the wire as 00 00 10 00.
constexpr uint32_t kTop = 0x100000;

// With keep set, the caller also gets a reference to the source buffer and has to release it, as
// ReceivedFieldsPointIntoTheReceivedBuffer does. Refused bytes give null.
std::unique_ptr<GCC_Connection_Pdu> ReadBytes(const Bytes& bytes, TPduBuffer** keep = nullptr)
{
    return ReadFamilyBytes<GCC_Connection_Pdu>(bytes, keep);
}

// The wire carries the three numbers in this order, four little-endian bytes each, so one entry
// takes 12 bytes. Static storage keeps the entry alive after a builder that passed its address has
// returned.
const GCC_Registry kKind{3, 1, 2};
// 1001 is 0x3E9, which appears as E9 03 00 00 in the join response vector.
const GCC_Registry kChannel{1, 5, 1001};

// Buffers that a builder can attach to its PDU. They live here rather than inside the lambda, so
// they are still held after the builder has returned.
struct Data {
    BufferPtr user = BufferPtr(TPlainBuffer::New(Hex("01 02").data(), 2));
    BufferPtr conference = BufferPtr(TPlainBuffer::New(Hex("AA BB").data(), 2));
};

typedef PduVector<GCC_Connection_Pdu, Data> Vector;

// An entry holds a name, the choice number, a builder, the wire bytes and a check that receives
// the PDU as its base type. The choice is the first wire byte: 101 is 65 in hex, 106 is 6A. Later
// tests take entries 1, 4 and 5 by position, so new ones belong at the end.
std::vector<Vector> Vectors()
{
    return {
        {"create request, top flag, nothing else", 101,
         [](Data&) {
             auto p = std::make_unique<GCC_Connection_Pdu_CCrq>();
             // The wire length counts the closing NUL: three letters give 00 00 00 04 and then 61
             // 62 63 00.
             EXPECT_EQ(1, p->SetConferenceName("abc"));
             p->SetFlags(1);
             return std::unique_ptr<GCC_Connection_Pdu>(std::move(p));
         },
         Hex("65, 00 00 00 00, 00 00 00 04 61 62 63 00, 00 00 00 00, 00 00 00 00, 00 00 00 00,"
             "01 00 00 00, 00 00 00 00, 00 00 00 00"),
         [](const GCC_Connection_Pdu& pdu) {
             auto& p = dynamic_cast<const GCC_Connection_Pdu_CCrq&>(pdu);
             EXPECT_EQ(0, p.GetConferenceName().Compare("abc"));
             // A text of length zero reads back as an empty text, but a data block of length zero
             // reads back as a null pointer, not as an empty buffer.
             EXPECT_EQ(0u, p.GetConferencePassword().Size());
             EXPECT_EQ(0u, p.GetUserName().Size());
             EXPECT_EQ(0u, p.GetAdmissionNote().Size());
             EXPECT_TRUE(p.IsFlagTop());
             EXPECT_EQ(0u, p.GetRegistryCount());
             EXPECT_EQ(nullptr, p.GetConferenceData());
             EXPECT_EQ(nullptr, p.GetUserData());
         }},
        {"create request with every field", 101,
         [](Data& d) {
             auto p = std::make_unique<GCC_Connection_Pdu_CCrq>();
             p->RefRegistry(&kKind, 1);
             p->SetConferenceName("abc");
             p->SetConferencePassword("pw");
             p->SetUserName("u");
             p->SetAdmissionNote("n");
             // Nonzero, but without the top flag's bit, so the check below shows that IsFlagTop
             // does not merely test for any flag being set.
             p->SetFlags(0x10);
             // Conference data precedes user data on the wire. Both have the same length, so only
             // their different contents would reveal a swap.
             EXPECT_EQ(1, p->RefConferenceData(d.conference.get()));
             EXPECT_EQ(1, p->Ref(d.user.get()));
             return std::unique_ptr<GCC_Connection_Pdu>(std::move(p));
         },
         Hex("65, 01000000 03000000 01000000 02000000, 00000004 61626300, 00000003 707700,"
             "00000002 7500, 00000002 6E00, 10000000, 02000000 AABB, 02000000 0102"),
         [](const GCC_Connection_Pdu& pdu) {
             auto& p = dynamic_cast<const GCC_Connection_Pdu_CCrq&>(pdu);
             ExpectRegistry(p, kKind);
             EXPECT_EQ(0, p.GetConferencePassword().Compare("pw"));
             EXPECT_EQ(0, p.GetUserName().Compare("u"));
             EXPECT_EQ(0, p.GetAdmissionNote().Compare("n"));
             EXPECT_EQ(0x10u, p.GetFlags());
             EXPECT_FALSE(p.IsFlagTop());
             EXPECT_EQ(Hex("AA BB"), ToBytes(p.GetConferenceData()));
             EXPECT_EQ(Hex("01 02"), ToBytes(p.GetUserData()));
         }},
        {"create response", 102,
         [](Data&) {
             auto p = std::make_unique<GCC_Connection_Pdu_CCrs>();
             p->SetNodeId(kTop);
             p->SetTopNodeId(kTop);
             return std::unique_ptr<GCC_Connection_Pdu>(std::move(p));
         },
         Hex("66, 00 00 10 00, 00 00 10 00, 00 00 00 00, 00 00 00 00"),
         [](const GCC_Connection_Pdu& pdu) {
             auto& p = dynamic_cast<const GCC_Connection_Pdu_CCrs&>(pdu);
             EXPECT_EQ(kTop, p.GetNodeId());
             EXPECT_EQ(kTop, p.GetTopNodeId());
             EXPECT_EQ(0, p.GetResult());
             EXPECT_EQ(nullptr, p.GetUserData());
         }},
        {"create response refusing with user data", 102,
         [](Data& d) {
             auto p = std::make_unique<GCC_Connection_Pdu_CCrs>();
             p->SetNodeId(0x200000);
             p->SetTopNodeId(kTop);
             // Minus one goes out as FF FF FF FF and has to come back signed.
             p->SetResult(-1);
             p->Ref(d.user.get());
             return std::unique_ptr<GCC_Connection_Pdu>(std::move(p));
         },
         Hex("66, 00 00 20 00, 00 00 10 00, FF FF FF FF, 02 00 00 00 01 02"),
         [](const GCC_Connection_Pdu& pdu) {
             auto& p = dynamic_cast<const GCC_Connection_Pdu_CCrs&>(pdu);
             EXPECT_EQ(-1, p.GetResult());
             EXPECT_EQ(Hex("01 02"), ToBytes(p.GetUserData()));
         }},
        {"join request", 103,
         [](Data& d) {
             auto p = std::make_unique<GCC_Connection_Pdu_CJrq>();
             p->SetConferenceName("conf");
             p->SetConferencePassword("pw");
             p->SetUserName("u");
             // No admission note is set, yet its zero length still goes out between the user name
             // and this data, so a reader can count on the same sequence of fields.
             p->Ref(d.user.get());
             return std::unique_ptr<GCC_Connection_Pdu>(std::move(p));
         },
         Hex("67, 00000005 636F6E6600, 00000003 707700, 00000002 7500, 00000000, 02000000 0102"),
         [](const GCC_Connection_Pdu& pdu) {
             auto& p = dynamic_cast<const GCC_Connection_Pdu_CJrq&>(pdu);
             EXPECT_STREQ("conf", static_cast<const char*>(p.GetConferenceName()));
             EXPECT_EQ(0, p.GetConferencePassword().Compare("pw"));
             EXPECT_EQ(0, p.GetUserName().Compare("u"));
             EXPECT_EQ(0u, p.GetAdmissionNote().Size());
             EXPECT_EQ(Hex("01 02"), ToBytes(p.GetUserData()));
         }},
        {"join response: data before password", 104,
         [](Data& d) {
             auto p = std::make_unique<GCC_Connection_Pdu_CJrs>();
             p->SetNodeId(kTop);
             p->SetTopNodeId(kTop);
             // In the create and join requests user data closes the PDU; here it follows the
             // result directly, and the password comes last.
             p->Ref(d.user.get());
             p->SetRegistry(&kChannel, 1);
             p->RefConferenceData(d.conference.get());
             p->SetConferencePassword("pw");
             return std::unique_ptr<GCC_Connection_Pdu>(std::move(p));
         },
         Hex("68, 00001000, 00001000, 00000000, 02000000 0102, 01000000 01000000 05000000 E9030000,"
             "02000000 AABB, 00000003 707700"),
         [](const GCC_Connection_Pdu& pdu) {
             auto& p = dynamic_cast<const GCC_Connection_Pdu_CJrs&>(pdu);
             EXPECT_EQ(kTop, p.GetNodeId());
             EXPECT_EQ(Hex("01 02"), ToBytes(p.GetUserData()));
             ExpectRegistry(p, kChannel);
             EXPECT_EQ(Hex("AA BB"), ToBytes(p.GetConferenceData()));
             EXPECT_EQ(0, p.GetConferencePassword().Compare("pw"));
         }},
        {"query request", 105,
         [](Data&) { return std::unique_ptr<GCC_Connection_Pdu>(new GCC_Connection_Pdu_CQrq); }, Hex("69"),
         [](const GCC_Connection_Pdu&) {}},
        {"query response", 106,
         [](Data&) { return std::unique_ptr<GCC_Connection_Pdu>(new GCC_Connection_Pdu_CQrs); }, Hex("6A"),
         [](const GCC_Connection_Pdu&) {}},
    };
}

// Shares its bytes with the read test, so a field order that is wrong in only one direction fails
// one of the two.
TEST(GCCConnectionPdu, EncodeGivesTheWireBytes)
{
    ExpectVectorsEncode(Vectors());
}

TEST(GCCConnectionPdu, ReadGivesTheFieldsBack)
{
    ExpectVectorsRead(Vectors());
}

// This can hold only while no field is optional on the wire: even an empty text or data block
// needs its four length bytes.
TEST(GCCConnectionPdu, EveryTruncationIsRefused)
{
    ExpectVectorTruncationsRefused(Vectors());
}

TEST(GCCConnectionPdu, ReceivedFieldsPointIntoTheReceivedBuffer)
{
    const Vector v = Vectors()[1]; // the create request with every field
    // Gets a reference of its own, so the buffer can still be examined once the PDU is gone.
    TPduBuffer* source = nullptr;
    auto pdu = ReadBytes(v.wire, &source);
    ASSERT_TRUE(pdu);
    auto& req = dynamic_cast<GCC_Connection_Pdu_CCrq&>(*pdu);
    // 21 is 1 choice byte, 4 for the registry count, 12 for the entry and 4 for the name length.
    EXPECT_EQ(source->Data() + 21, req.GetConferenceName().Data());
    EXPECT_FALSE(req.GetConferenceName().IsOwned());
    // The flags end at 48, so a 4-byte length puts the conference data at 52; its 2 bytes and the
    // next length put the user data at 58.
    EXPECT_EQ(source->Data() + 52, req.GetConferenceData()->Data());
    EXPECT_EQ(source->Data() + 58, req.GetUserData()->Data());

    // Forwarding a request upward sends the bytes that arrived.
    req.SetConferenceName("changed");
    req.SetFlags(0);
    // A PDU read from a buffer hands back that same buffer, so the two setter calls above have no
    // effect on what is sent.
    BufferPtr out(req.EncodeX());
    EXPECT_EQ(source, out.get());
    out.reset();
    // req refers to this object and must not be used from here on. With the encoded result dropped
    // too, only the reference taken through ReadBytes is left, hence the count of 1.
    pdu.reset();
    EXPECT_EQ(1, RefCount(source));
    source->ReleaseRef();

    // Without a source buffer the texts and the registry are copies.
    const Bytes& wire = v.wire;
    // Decode expects the body alone, so the stream starts behind the choice byte.
    TByteStream stream(wire.data() + 1, static_cast<uint32_t>(wire.size() - 1));
    GCC_Connection_Pdu_CCrq copy;
    ASSERT_EQ(1, copy.Decode(stream));
    EXPECT_TRUE(copy.GetConferenceName().IsOwned());
    EXPECT_EQ(0, copy.GetConferenceName().Compare("abc"));
    ExpectRegistry(copy, kKind);
    EXPECT_NE(nullptr, copy.GetRegistryList());
}

TEST(GCCConnectionPdu, TextsMustEndWithNul)
{
    // The refused cases have lengths that match their bytes, which leaves the missing NUL as the
    // only reason to refuse them. An empty text has length zero and needs no NUL.
    struct Case {
        const char* name;
        Bytes wire;
        bool ok;
    } cases[] = {
        {"join: name without NUL", Hex("67, 00000003 616263, 00000000, 00000000, 00000000, 00000000"), false},
        {"join: password without NUL", Hex("67, 00000002 6100, 00000001 70, 00000000, 00000000, 00000000"), false},
        {"join: user without NUL", Hex("67, 00000002 6100, 00000000, 00000001 75, 00000000, 00000000"), false},
        {"join: note without NUL", Hex("67, 00000002 6100, 00000000, 00000000, 00000001 6E, 00000000"), false},
        {"join: all empty", Hex("67, 00000000, 00000000, 00000000, 00000000, 00000000"), true},
        {"create: name without NUL",
         Hex("65, 00000000, 00000001 61, 00000000, 00000000, 00000000, 00000000, 00000000, 00000000"), false},
        {"create: note without NUL",
         Hex("65, 00000000, 00000002 6100, 00000000, 00000000, 00000001 6E, 00000000, 00000000, 00000000"),
         false},
        {"join response: password without NUL",
         Hex("68, 00001000, 00001000, 00000000, 00000000, 00000000, 00000000, 00000002 7077"), false},
        {"join response: empty password", Hex("68, 00001000, 00001000, 00000000, 00000000, 00000000, 00000000,"
                                              "00000000"),
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(c.ok, ReadBytes(c.wire) != nullptr);
    }
}

TEST(GCCConnectionPdu, LengthsAndCountsPastTheEndAreRefused)
{
    const std::vector<Vector> vectors = Vectors();
    const Bytes& create = vectors[1].wire; // registry count at 1, name at 17
    const Bytes& join = vectors[4].wire;   // name at 1, user data at 27
    const Bytes& join_rs = vectors[5].wire; // user data at 13, registry at 19, data at 35
    // offset is where the four length bytes start, counted from the choice byte. big_endian is set
    // for the texts, so that the patched number is read back as the intended one.
    struct Field {
        const char* name;
        const Bytes* pdu;
        size_t offset;
        bool big_endian;
    } fields[] = {
        {"create registry count", &create, 1, false},
        {"create name", &create, 17, true},
        {"create conference data", &create, 48, false},
        {"create user data", &create, 54, false},
        {"join name", &join, 1, true},
        {"join user data", &join, 27, false},
        {"join response user data", &join_rs, 13, false},
        {"join response registry count", &join_rs, 19, false},
        {"join response conference data", &join_rs, 35, false},
        {"join response password", &join_rs, 41, true},
    };
    for (const Field& f : fields) {
        // Bytes left behind the length field. For the create user data that is 60 - 54 - 4 = 2, so
        // rest + 1 claims 3, one byte too many.
        const uint32_t rest = static_cast<uint32_t>(f.pdu->size() - f.offset - 4);
        // The larger values probe 32-bit arithmetic. As a count of 12-byte registry entries,
        // 0x15555556 multiplies to 0x100000008, which wraps to 8 and would seem to fit. 0x80000000
        // turns negative as a signed int, and 0xFFFFFFFC plus the 4 length bytes wraps to 0.
        for (uint32_t len : {rest + 1, 0x15555556u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFCu, 0xFFFFFFFFu}) {
            SCOPED_TRACE(testing::Message() << f.name << " length " << len);
            EXPECT_FALSE(ReadBytes(Patch32(*f.pdu, f.offset, len, f.big_endian)));
        }
    }
}

TEST(GCCConnectionPdu, ReaderTableAndTrailingBytes)
{
    // 100 and 107 lie just outside the family's range of 101 to 106; the others are further away,
    // up to the largest value a byte can hold.
    for (int type : {0, 1, 24, 100, 107, 200, 255}) {
        SCOPED_TRACE(type);
        ExpectRefusedWithoutReference<GCC_Connection_Pdu>(
            Bytes{static_cast<uint8_t>(type), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    EXPECT_EQ(nullptr, GCC_Connection_Pdu::Read(nullptr));
    ExpectRefusedWithoutReference<GCC_Connection_Pdu>(Bytes());

    // The response is complete after 17 bytes, with a zero user data length. The two FF bytes
    // behind it are ignored rather than refused.
    auto rsp = ReadBytes(Hex("66 00001000 00001000 00000000 00000000 FFFF"));
    ASSERT_TRUE(rsp);
    EXPECT_EQ(kTop, dynamic_cast<GCC_Connection_Pdu_CCrs&>(*rsp).GetTopNodeId());
    // A query has no body, so whatever follows its choice byte is trailing data.
    auto query = ReadBytes(Hex("69 01 02"));
    ASSERT_TRUE(query);
    EXPECT_EQ(105u, query->GetChoice());
}

} // namespace
