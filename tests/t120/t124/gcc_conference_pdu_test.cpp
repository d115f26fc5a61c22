// The conference PDUs: a wire vector for every type both ways, refusal of
// truncations and of lengths and counts past the end, the send-data request
// that puts its type byte into the data's headroom, and addressing.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <vector>

#include "GCC_Conference_Pdu.h"
#include "MCS_Domain_Pdu.h"
#include "T120_Result.h"
#include "t120/t124/gcc_test_util.h"

namespace {

// Drives the conference PDU family through one table of 24 wire vectors, each with a builder, the
// exact bytes and a check of the decoded fields. The table is encoded, read back, truncated and
// patched with false lengths, so a new field or type starts there. Later tests look at what bytes
// alone can't show: whether decoded data points into the received buffer, whether encoding writes
// into the data's headroom or makes a copy, and who holds the last reference. The closing tests
// wrap a PDU in a send request and check its channel, priority, flags and refusals.
typedef GCC_Conference_Pdu Pdu;
typedef std::unique_ptr<Pdu> PduPtr;

// These ids go out little-endian in four bytes, so kNode, 0x100011, shows up in the vectors as 11
// 00 10 00.
constexpr uint32_t kTop = 0x100000;
constexpr uint32_t kNode = 0x100011;
constexpr uint32_t kEntity = 0x100012;
const GCC_Session_Key kKey{SESSION_TYPE_CAMERA, 1001};

// When keep is given, the caller also gets the received buffer with a reference of its own, and
// has to release it once done, as the tests do with source->ReleaseRef().
std::unique_ptr<Pdu> ReadBytes(const Bytes& bytes, TPduBuffer** keep = nullptr)
{
    return ReadFamilyBytes<Pdu>(bytes, keep);
}

// Buffers that the builders lend to their PDUs. Each BufferPtr takes over the reference that New
// returns, and builders pass the bare pointer from get(), so a Data has to stay alive while its
// builder runs.
struct Data {
    BufferPtr one = BufferPtr(TPlainBuffer::New(Hex("01").data(), 1));
    BufferPtr seven = BufferPtr(TPlainBuffer::New(Hex("07").data(), 1));
    BufferPtr two = BufferPtr(TPlainBuffer::New(Hex("AA BB").data(), 2));
    BufferPtr ab = BufferPtr(TPlainBuffer::New(Hex("41 42").data(), 2));
    BufferPtr user = BufferPtr(TPlainBuffer::New(Hex("01 02").data(), 2));
};

// The same registry key with value 0 and with value 1002: the create request carries the first,
// the response the second. An entry takes twelve bytes on the wire, three 32-bit words.
const GCC_Registry kChannelKey{GCC_REGISTRY_CHANNEL, 1, 0};
const GCC_Registry kChannel1002{GCC_REGISTRY_CHANNEL, 1, 1002};
const GCC_Registry kKind{CONF_PARAM_KIND_TYPE, CONF_PARAM_KIND_KEY, CONF_KIND_MEETING};

typedef PduVector<Pdu, Data> Vector;

// The cast is to a reference, so a PDU decoded as the wrong class throws std::bad_cast and fails
// the test instead of being read through the wrong type.
template <class T>
const T& As(const Pdu& pdu)
{
    return dynamic_cast<const T&>(pdu);
}

void ExpectKey(const GCC_Session_Key& key)
{
    EXPECT_EQ(kKey.type, key.type);
    EXPECT_EQ(kKey.id, key.id);
}

// One entity record: node kNode, type 4, user kEntity, data as given.
GCC_APE_Record_Pkt* NewEntity(TBuffer* data)
{
    // The record is filled from a local struct. Null data is allowed and encodes as a zero 16-bit
    // length with nothing after it. The tests don't free the record after passing it to
    // AppendRecord.
    auto* r = new GCC_APE_Record_Pkt;
    GCC_APE_Record in{kNode, 4, kEntity, data};
    r->SetRecord(&in);
    return r;
}

// Keep the entries in type order without gaps: an entry's index is its type minus one, and later
// tests pick entries by index. The closing flag is true for the send-data request alone, whose
// data runs to the end of the PDU with no length in front. Each call builds a new table.
std::vector<Vector> Vectors()
{
    return {
        {"application roster request", 1,
         [](Data& d) {
             // After the type byte come 32-bit little-endian words: key type 1, key id 1001
             // (0x3E9, so E9 03 00 00), then the flags. The record ends in a 16-bit length, 01 00,
             // and that many data bytes.
             auto p = std::make_unique<GCC_Conference_Pdu_ARrq>();
             p->SetSessionKey(kKey);
             p->SetEnrollFlags(5);
             GCC_APE_Record r{kNode, 4, kEntity, d.one.get()};
             EXPECT_EQ(1, p->SetRecord(&r));
             return PduPtr(std::move(p));
         },
         Hex("01, 01000000, E9030000, 05000000, 11001000 04000000 12001000 0100 01"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_ARrq>(pdu);
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(5, p.GetEnrollFlags());
             EXPECT_EQ(kEntity, p.GetRecord().user_id);
             EXPECT_EQ(Hex("01"), ToBytes(p.GetRecord().data));
         },
         false},
        {"application roster response", 2,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_ARrs>();
             p->SetSessionKey(kKey);
             // The result is 10001, or 0x2711, which is why the wire has 11 27 00 00.
             p->SetResult(T120_RESULT_NOT_FOUND);
             p->SetNodeId(kNode);
             p->SetUserId(kEntity);
             return PduPtr(std::move(p));
         },
         Hex("02, 01000000, E9030000, 11270000, 11001000, 12001000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_ARrs>(pdu);
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(T120_RESULT_NOT_FOUND, p.GetResult());
             EXPECT_EQ(kNode, p.GetNodeId());
             EXPECT_EQ(kEntity, p.GetUserId());
         },
         false},
        {"application roster indication", 3,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_ARin>();
             p->SetSessionKey(kKey);
             p->SetEnrollFlags(1);
             p->SetSenderReference(kTop);
             p->SetTargetUserId(kEntity);
             // Three lists follow the fixed fields in the order added, removed, updated, each
             // behind its own 32-bit count. An empty list still writes its four zero bytes, so the
             // wire ends in two zero words.
             EXPECT_EQ(1, p->Added().SetCount(1, 0));
             p->Added().AppendRecord(NewEntity(nullptr));
             return PduPtr(std::move(p));
         },
         Hex("03, 01000000 E9030000 01000000 00001000 12001000,"
             "01000000 11001000 04000000 12001000 0000, 00000000, 00000000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_ARin>(pdu);
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(1, p.GetEnrollFlags());
             EXPECT_EQ(kTop, p.GetSenderReference());
             EXPECT_EQ(kEntity, p.GetTargetUserId());
             ASSERT_EQ(1u, p.Added().GetCount());
             EXPECT_EQ(kEntity, p.Added().GetRecordList()[0]->user_id);
             EXPECT_EQ(0u, p.Removed().GetCount());
             EXPECT_EQ(0u, p.Updated().GetCount());
         },
         false},
        {"conference roster request", 4,
         [](Data& d) {
             auto p = std::make_unique<GCC_Conference_Pdu_CRrq>();
             // Unlike the 32-bit enroll flags above, the roster flags take a single byte, so the
             // record starts at offset 2.
             p->SetRosterFlags(3);
             GCC_Node_Record r{kNode, 4, const_cast<char*>("ab"), d.seven.get()};
             EXPECT_EQ(1, p->SetRecord(&r));
             return PduPtr(std::move(p));
         },
         Hex("04, 03, 11001000 04000000 0200 6162 0100 07"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_CRrq>(pdu);
             EXPECT_EQ(3, p.GetRosterFlags());
             EXPECT_EQ(kNode, p.GetRecord().node_id);
             // On the wire the name is a 16-bit length and two letters with no terminator; the
             // next byte is the 01 of the data length. Matching it as a C string therefore shows
             // that the reader supplies the terminating zero.
             EXPECT_STREQ("ab", p.GetRecord().name);
             EXPECT_EQ(Hex("07"), ToBytes(p.GetRecord().data));
         },
         false},
        {"conference roster indication", 5,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_CRin>();
             auto* gone = new GCC_Node_Record_Pkt;
             // A null name and null data each encode as a zero 16-bit length. The one record sits
             // in the middle list with empty lists on both sides, so mixing up the list order
             // would show.
             GCC_Node_Record r{0x100021, 0x14, nullptr, nullptr};
             gone->SetRecord(&r);
             EXPECT_EQ(1, p->Removed().SetCount(1, 0));
             p->Removed().AppendRecord(gone);
             return PduPtr(std::move(p));
         },
         Hex("05, 00000000, 01000000 21001000 14000000 0000 0000, 00000000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_CRin>(pdu);
             EXPECT_EQ(0u, p.Added().GetCount());
             ASSERT_EQ(1u, p.Removed().GetCount());
             EXPECT_EQ(0x14u, p.Removed().GetRecordList()[0]->node_type);
             EXPECT_EQ(0u, p.Updated().GetCount());
         },
         false},
        {"session create request", 6,
         [](Data& d) {
             // The request names just a session type and has no session id; the id 1001 first
             // appears in the response, which repeats tag 7.
             auto p = std::make_unique<GCC_Conference_Pdu_SCrq>();
             p->SetTag(7);
             p->SetSessionType(SESSION_TYPE_CAMERA);
             p->SetInitiator(kNode);
             EXPECT_EQ(1, p->Ref(d.two.get()));
             p->RefRegistry(&kChannelKey, 1);
             return PduPtr(std::move(p));
         },
         Hex("06, 07000000, 01000000, 11001000, 02000000 AABB, 01000000 01000000 01000000 00000000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_SCrq>(pdu);
             EXPECT_EQ(7u, p.GetTag());
             EXPECT_EQ(1u, p.GetSessionType());
             EXPECT_EQ(kNode, p.GetInitiator());
             EXPECT_EQ(Hex("AA BB"), ToBytes(p.GetUserData()));
             ExpectRegistry(p, kChannelKey);
         },
         false},
        {"session create response", 7,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_SCrs>();
             p->SetTag(7);
             p->SetSessionKey(kKey);
             // 300 is 0x12C and needs two bytes, 2C 01, so a result cut to one byte would be
             // noticed.
             p->SetResult(300);
             p->SetRegistry(&kChannel1002, 1);
             return PduPtr(std::move(p));
         },
         Hex("07, 07000000, 01000000, E9030000, 2C010000, 01000000 01000000 01000000 EA030000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_SCrs>(pdu);
             EXPECT_EQ(7u, p.GetTag());
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(300, p.GetResult());
             ExpectRegistry(p, kChannel1002);
         },
         false},
        {"session create indication", 8,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_SCin>();
             p->SetInitiator(kNode);
             p->SetSessionKey(kKey);
             // Set to a nonzero value so that the test proves the field crosses the wire and isn't
             // merely written as zero.
             p->SetReserved(1);
             return PduPtr(std::move(p));
         },
         Hex("08, 11001000, 01000000, E9030000, 01000000, 00000000, 00000000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_SCin>(pdu);
             EXPECT_EQ(kNode, p.GetInitiator());
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(1, p.GetReserved());
             ASSERT_NE(nullptr, p.GetUserData()); // always there, empty
             EXPECT_EQ(0u, p.GetUserData()->Size());
             EXPECT_EQ(0u, p.GetRegistryCount());
         },
         false},
        {"session close request: id before type", 9,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_SLrq>();
             p->SetRequester(kNode);
             // Here the id 1001 is written before the type 1, the reverse of the other PDUs that
             // carry a whole key. Reading it in the usual order would give type 1001 and id 1,
             // which ExpectKey rejects.
             p->SetSessionKey(kKey);
             p->SetReason(T120_REASON_DISCONNECTED);
             return PduPtr(std::move(p));
         },
         Hex("09, 11 00 10 00, E9 03 00 00, 01 00 00 00, 25 4E 00 00"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_SLrq>(pdu);
             EXPECT_EQ(kNode, p.GetRequester());
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(uint32_t(T120_REASON_DISCONNECTED), p.GetReason());
         },
         false},
        {"session close response", 10,
         [](Data&) { return PduPtr(new GCC_Conference_Pdu_SLrs); }, Hex("0A, 00000000 00000000 00000000"),
         [](const Pdu& pdu) { EXPECT_EQ(0, As<GCC_Conference_Pdu_SLrs>(pdu).GetResult()); }, false},
        {"session close indication", 11,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_SLin>();
             p->SetSessionKey(kKey);
             // The reason is 20005, or 0x4E25, written 25 4E 00 00. In this PDU the key is back in
             // its usual order, type first, and the requester comes last.
             p->SetReason(T120_REASON_DISCONNECTED);
             p->SetRequester(kNode);
             return PduPtr(std::move(p));
         },
         Hex("0B, 01000000, E9030000, 254E0000, 11001000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_SLin>(pdu);
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(T120_REASON_DISCONNECTED, p.GetReason());
             EXPECT_EQ(kNode, p.GetRequester());
         },
         false},
        {"send data request", 12,
         [](Data& d) {
             auto p = std::make_unique<GCC_Conference_Pdu_SDrq>();
             // No length goes out with the data: the PDU is the type byte 0C followed by the two
             // bytes, and the reader takes whatever remains.
             EXPECT_EQ(1, p->Ref(d.ab.get()));
             return PduPtr(std::move(p));
         },
         Hex("0C 41 42"),
         [](const Pdu& pdu) { EXPECT_EQ(Hex("41 42"), ToBytes(As<GCC_Conference_Pdu_SDrq>(pdu).GetUserData())); },
         true},
        {"send data indication", 13, [](Data&) { return PduPtr(new GCC_Conference_Pdu_SDin); }, Hex("0D"),
         [](const Pdu&) {}, false},
        {"expel user request", 14,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_EUrq>();
             p->SetTarget(0x100021);
             p->SetRequester(kNode);
             return PduPtr(std::move(p));
         },
         Hex("0E, 21001000, 11001000"),
         [](const Pdu& pdu) {
             EXPECT_EQ(0x100021u, As<GCC_Conference_Pdu_EUrq>(pdu).GetTarget());
             EXPECT_EQ(kNode, As<GCC_Conference_Pdu_EUrq>(pdu).GetRequester());
         },
         false},
        {"conductor assign indication", 15,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_DAin>();
             p->SetConductor(kNode);
             return PduPtr(std::move(p));
         },
         Hex("0F 11001000"),
         [](const Pdu& pdu) { EXPECT_EQ(kNode, As<GCC_Conference_Pdu_DAin>(pdu).GetConductor()); }, false},
        {"conductor release indication", 16, [](Data&) { return PduPtr(new GCC_Conference_Pdu_DRin); }, Hex("10"),
         [](const Pdu&) {}, false},
        {"conductor permission ask", 17,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_PArq>();
             p->SetRequester(0x100021);
             p->SetAsk(1);
             return PduPtr(std::move(p));
         },
         Hex("11, 21001000, 01000000"),
         [](const Pdu& pdu) {
             EXPECT_EQ(0x100021u, As<GCC_Conference_Pdu_PArq>(pdu).GetRequester());
             EXPECT_EQ(1u, As<GCC_Conference_Pdu_PArq>(pdu).GetAsk());
         },
         false},
        {"conductor permission grant", 18,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_PGin>();
             // Two id lists go out, granted then waiting, each with its own count. The waiting
             // list is left empty and still costs four zero bytes at offset 9.
             const uint32_t granted[] = {0x100021};
             EXPECT_EQ(1, p->Granted().AddItems(granted, 1));
             return PduPtr(std::move(p));
         },
         Hex("12, 01000000 21001000, 00000000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_PGin>(pdu);
             ASSERT_EQ(1u, p.Granted().GetCount());
             EXPECT_EQ(0x100021u, p.Granted().GetList()[0]);
             EXPECT_EQ(0u, p.Waiting().GetCount());
         },
         false},
        {"conference lock request", 19,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_CLrq>();
             p->SetRequester(kNode);
             p->SetLock(1);
             return PduPtr(std::move(p));
         },
         Hex("13, 11 00 10 00, 01 00 00 00"),
         [](const Pdu& pdu) {
             EXPECT_EQ(kNode, As<GCC_Conference_Pdu_CLrq>(pdu).GetRequester());
             EXPECT_EQ(1u, As<GCC_Conference_Pdu_CLrq>(pdu).GetLock());
         },
         false},
        {"conference lock response", 20, [](Data&) { return PduPtr(new GCC_Conference_Pdu_CLrs); },
         Hex("14, 00000000 00000000"), [](const Pdu&) {}, false},
        {"conference lock indication", 21,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_CLin>();
             p->SetRequester(kNode);
             return PduPtr(std::move(p));
         },
         Hex("15, 11001000, 00000000"),
         [](const Pdu& pdu) { EXPECT_EQ(0u, As<GCC_Conference_Pdu_CLin>(pdu).GetLock()); }, false},
        {"conference parameter request", 22,
         [](Data&) {
             auto p = std::make_unique<GCC_Conference_Pdu_CPrq>();
             // Only the sender is set; the twenty bytes after it go out as zeros.
             p->SetSender(kNode);
             return PduPtr(std::move(p));
         },
         Hex("16, 11001000, 00000000, 00000000, 00000000, 00000000, 00000000"),
         [](const Pdu& pdu) { EXPECT_EQ(kNode, As<GCC_Conference_Pdu_CPrq>(pdu).GetSender()); }, false},
        {"conference parameter response", 23, [](Data&) { return PduPtr(new GCC_Conference_Pdu_CPrs); },
         Hex("17, 00000000"), [](const Pdu&) {}, false},
        {"conference parameter indication", 24,
         [](Data& d) {
             auto p = std::make_unique<GCC_Conference_Pdu_CPin>();
             p->SetSender(kNode);
             p->SetSessionKey(kKey);
             // The three flags add up to 7, the word after the key. The user data with its length
             // comes next and the registry last, so the registry count lands at offset 23, after
             // two data bytes, and isn't aligned.
             p->SetParameterFlags(GCC_Conference_Pdu_CPin::PARAM_SESSION | GCC_Conference_Pdu_CPin::PARAM_REGISTRY
                                  | GCC_Conference_Pdu_CPin::PARAM_USER_DATA);
             p->Ref(d.user.get());
             p->RefRegistry(&kKind, 1);
             return PduPtr(std::move(p));
         },
         Hex("18, 11001000, 01000000, E9030000, 07000000, 02000000 0102, 01000000 03000000 01000000 03000000"),
         [](const Pdu& pdu) {
             auto& p = As<GCC_Conference_Pdu_CPin>(pdu);
             EXPECT_EQ(kNode, p.GetSender());
             ExpectKey(p.GetSessionKey());
             EXPECT_EQ(7, p.GetParameterFlags());
             EXPECT_EQ(Hex("01 02"), ToBytes(p.GetUserData()));
             ExpectRegistry(p, kKind);
         },
         false},
    };
}

TEST(GCCConferencePdu, EveryTypeEncodesToItsWireBytes)
{
    // Catches an entry dropped from the table, which the loops over it would otherwise pass over
    // in silence.
    ASSERT_EQ(24u, Vectors().size());
    ExpectVectorsEncode(Vectors());
}

TEST(GCCConferencePdu, ReadGivesTheFieldsBack)
{
    ExpectVectorsRead(Vectors());
}

TEST(GCCConferencePdu, EveryTruncationIsRefused)
{
    ExpectVectorTruncationsRefused(Vectors());
}

TEST(GCCConferencePdu, LengthsAndCountsPastTheEndAreRefused)
{
    // Held in a local because the loop below keeps references into it, and a fresh call to
    // Vectors() would return another table.
    const std::vector<Vector> v = Vectors();
    // The vector member is an index into the table, type minus one. Offsets count from the type
    // byte: in the application roster request one type byte, three words and the record's three
    // words put the data length at 25. Changing a vector's layout means changing its offsets here
    // too.
    struct Field {
        const char* name;
        size_t vector;
        size_t offset; // of a little-endian length or count
        int width;     // 2 or 4 bytes
    } fields[] = {
        {"entity data length", 0, 25, 2},
        {"added entity count", 2, 21, 4},
        {"removed entity count", 2, 39, 4},
        {"node name length", 3, 10, 2},
        {"removed node count", 4, 5, 4},
        {"session create data length", 5, 13, 4},
        {"session create registry count", 5, 19, 4},
        {"session response registry count", 6, 17, 4},
        {"session indication data length", 7, 17, 4},
        {"session indication registry count", 7, 21, 4},
        {"granted count", 17, 1, 4},
        {"second id count", 17, 9, 4},
        {"parameter user data length", 23, 17, 4},
        {"parameter registry count", 23, 23, 4},
    };
    for (const Field& f : fields) {
        const Bytes& wire = v[f.vector].wire;
        // The number of bytes behind the patched field. One more than this is the smallest length
        // that must fail: the roster request has 28 bytes, so 28 - 25 - 2 leaves 1, and the length
        // tried is 2.
        const uint32_t rest = uint32_t(wire.size() - f.offset - f.width);
        std::vector<uint32_t> values = {rest + 1};
        // The larger values aim at arithmetic slips. 0x8000 and 0x80000000 turn negative if taken
        // as signed. In 32 bits, 0x15555556 entries of twelve bytes wrap round to 8 bytes, and
        // 0x40000001 ids of four bytes to 4, so a check on the product alone would let them
        // through. The values near the top wrap when an offset is added.
        if (f.width == 2)
            values.insert(values.end(), {0x8000u, 0xFFFFu});
        else
            values.insert(values.end(), {0x15555556u, 0x40000001u, 0x80000000u, 0xFFFFFFF0u, 0xFFFFFFFFu});
        for (uint32_t n : values) {
            SCOPED_TRACE(testing::Message() << f.name << " " << std::hex << n);
            Bytes bad = wire;
            // Writes the low byte first, to match the wire, and touches only the bytes of this one
            // field.
            for (int i = 0; i < f.width; i++)
                bad[f.offset + i] = uint8_t(n >> (8 * i));
            EXPECT_FALSE(ReadBytes(bad));
        }
    }
}

TEST(GCCConferencePdu, ReaderTable)
{
    for (int type : {0, 25, 26, 101, 255}) {
        SCOPED_TRACE(type);
        // The 39 zero bytes behind the type leave plenty to read, so the refusal comes from the
        // unknown type and not from a PDU that is too short.
        ExpectRefusedWithoutReference<Pdu>(Concat({Bytes{uint8_t(type)}, Bytes(39, 0)}));
    }
    EXPECT_EQ(nullptr, Pdu::Read(nullptr));
    // A conductor release is the type byte alone; 13 and 20 read (and are
    // the receiver's to drop).
    for (const char* wire : {"10", "0D", "14 00000000 00000000"}) {
        SCOPED_TRACE(wire);
        EXPECT_TRUE(ReadBytes(Hex(wire)));
    }
    // Bytes after the last field are ignored.
    PduPtr lock = ReadBytes(Hex("13 11001000 01000000 FF"));
    ASSERT_TRUE(lock);
    EXPECT_EQ(1u, As<GCC_Conference_Pdu_CLrq>(*lock).GetLock());
}

TEST(GCCConferencePdu, ReceivedListsAndDataStayInTheReceivedBuffer)
{
    const Vector v = Vectors()[5]; // session create request
    TPduBuffer* source = nullptr;
    PduPtr pdu = ReadBytes(v.wire, &source);
    ASSERT_TRUE(pdu);
    auto& p = As<GCC_Conference_Pdu_SCrq>(*pdu);
    // 17 is the type byte, three words and the data length. Equal addresses prove that the data is
    // a window on the received bytes and not a copy.
    EXPECT_EQ(source->Data() + 17, p.GetUserData()->Data());
    // The registry entry is read from the received bytes, unaligned.
    source->Data()[31] = 0x2A;
    // Byte 31 is the low byte of the entry's value: the entry starts at 23, after the count at 19,
    // and its value is the third word. Changing the buffer after decoding changes what the getter
    // returns, so the entry is read on demand.
    EXPECT_EQ(0x2Au, p.GetRegistry(0).value);
    pdu.reset();
    // The decoded PDU has dropped its references to the buffer, and the one left is the test's
    // own, released next.
    EXPECT_EQ(1, RefCount(source));
    source->ReleaseRef();

    // Built here, the session data window is there from the start.
    GCC_Conference_Pdu_SCrq fresh;
    ASSERT_NE(nullptr, fresh.GetUserData());
    EXPECT_EQ(0u, fresh.GetUserData()->Size());
    EXPECT_EQ(0, fresh.Ref(nullptr));
}

// ------------------------------------------------------------- send data

// Application data with room in front of it, every byte marked.
TAppBuffer* NewAppData(uint32_t n)
{
    TAppBuffer* b = TAppBuffer::New(n);
    for (uint32_t i = 0; i < n; i++)
        b->Data()[i] = uint8_t(0x30 + i);
    // Marks the bytes directly in front of the data, which TAppBuffer reserves as headroom. Any
    // header written there later destroys a mark.
    std::memset(b->Data() - T_HEADROOM_DATA, 0xEE, T_HEADROOM_DATA);
    return b;
}

// The n bytes in front of front still hold their marks.
bool HeadroomUntouched(const uint8_t* front, uint32_t n)
{
    // The index is converted to int before it is negated; negating the unsigned value would give a
    // huge positive index on a 64-bit platform.
    for (uint32_t i = 1; i <= n; i++)
        if (front[-int(i)] != 0xEE)
            return false;
    return true;
}

TEST(GCCConferencePduSendData, TypeByteGoesInFrontOfDataHeldAlone)
{
    // Writing in place needs both headroom directly in front of the window and a PDU that is the
    // buffer's only holder. Each of the last three cases breaks one of these. In kind 3 the byte
    // before the window belongs to the buffer's own data, so the type byte would overwrite it.
    struct Case {
        const char* name;
        int kind; // 0 held alone, 1 caller keeps it, 2 no headroom, 3 window inside the buffer
        bool zero_copy;
    } cases[] = {
        {"headroom, held alone", 0, true},
        {"headroom, the caller still holds the data", 1, false},
        {"no headroom", 2, false},
        {"window starting inside its buffer", 3, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        BufferPtr keep;
        GCC_Conference_Pdu_SDrq pdu;
        const uint8_t* payload = nullptr;
        Bytes data_bytes;
        if (c.kind == 2) {
            keep.reset(TPlainBuffer::New(Hex("41 42 43").data(), 3));
            ASSERT_EQ(1, pdu.Ref(keep.get()));
            payload = keep->Data();
        } else {
            TAppBuffer* app = NewAppData(8);
            const uint32_t offset = c.kind == 3 ? 1 : 0;
            ASSERT_EQ(1, pdu.Ref(app, offset, 8 - offset));
            payload = app->Data() + offset;
            // The test gives up its plain reference either way. In kind 1 keep takes it over, so
            // the buffer has two holders; otherwise it is released and the PDU alone keeps payload
            // valid.
            if (c.kind == 1)
                keep.reset(app);
            else
                app->ReleaseRef();
        }
        // Taken before EncodeX as the bytes to compare with. It must leave no reference to the
        // data behind, or the first case would no longer count as held alone.
        const Bytes expected = EncodeBytes(pdu);
        EXPECT_EQ(0x0C, expected[0]);
        BufferPtr out(pdu.EncodeX());
        ASSERT_TRUE(out);
        EXPECT_EQ(expected, ToBytes(out.get()));
        // In place, the type byte sits right before the original data, so the output's second byte
        // has the payload's own address.
        EXPECT_EQ(c.zero_copy, out->Data() + 1 == payload);
        if (c.zero_copy) {
            // The type byte has used one byte of the headroom; a copy instead comes with the full
            // headroom of a new PDU buffer.
            EXPECT_EQ(T_HEADROOM_DATA - 1, out->GetExtendableSize()); // room left for MCS
        } else {
            EXPECT_EQ(T_HEADROOM_PDU, out->GetExtendableSize());
            // The plain buffer of kind 2 has no marked headroom to look at. For kind 3 the
            // window's offset of 1 is taken back first, so that the check starts at the front of
            // the buffer's data.
            if (c.kind != 2) {
                EXPECT_TRUE(HeadroomUntouched(payload - (c.kind == 3 ? 1 : 0), T_HEADROOM_DATA));
            }
        }
    }
}

TEST(GCCConferencePduSendData, ASecondEncodingWhileTheFirstIsHeldIsACopy)
{
    TAppBuffer* app = NewAppData(4);
    const uint8_t* payload = app->Data();
    GCC_Conference_Pdu_SDrq pdu;
    ASSERT_EQ(1, pdu.Ref(app));
    app->ReleaseRef();
    // This output shares the data's buffer, so while it is held the PDU is no longer the only
    // holder, and the next encoding has to go elsewhere.
    BufferPtr first(pdu.EncodeX());
    ASSERT_TRUE(first);
    EXPECT_EQ(payload, first->Data() + 1);
    BufferPtr second(pdu.EncodeX());
    ASSERT_TRUE(second);
    EXPECT_NE(payload, second->Data() + 1);
    EXPECT_EQ(ToBytes(first.get()), ToBytes(second.get()));
}

TEST(GCCConferencePduSendData, MCSHeaderFollowsIntoTheSameHeadroom)
{
    // The whole way down: the conference's type byte, then the longest MCS
    // send-data header, in front of the application's bytes, no copy.
    TAppBuffer* app = NewAppData(6);
    const uint8_t* payload = app->Data();
    TBuffer* conf = nullptr;
    {
        // The inner scope matters: when the PDU goes, its reference goes too, and conf becomes the
        // only one. With the PDU still alive the MCS layer would find a shared buffer and could
        // not write in front of it.
        GCC_Conference_Pdu_SDrq pdu;
        ASSERT_EQ(1, pdu.Ref(app));
        app->ReleaseRef();
        conf = pdu.EncodeX();
    }
    ASSERT_NE(nullptr, conf);
    MCS_Domain_Pdu_SDrq mcs;
    mcs.SetInitiator(kNode);
    mcs.SetChannel(0);
    mcs.SetUniform();
    mcs.SetBegin(); // first of several pieces: 14-byte header
    mcs.SetPackageSize(100);
    ASSERT_EQ(1, mcs.RefData(conf, 0, conf->Size()));
    // Leaves the MCS PDU as the only holder, again so that its header can go in place.
    conf->ReleaseRef();
    BufferPtr out(mcs.EncodeX());
    ASSERT_TRUE(out);
    // 15 is the 14-byte MCS header plus the conference's type byte, which therefore is found at
    // index 14 of the output.
    EXPECT_EQ(payload - 15, out->Data());
    EXPECT_EQ(0x0C, out->Data()[14]);
    EXPECT_EQ(EncodeBytes(mcs), ToBytes(out.get()));
}

TEST(GCCConferencePduSendData, EmptyAndDecodedData)
{
    GCC_Conference_Pdu_SDrq none;
    // Without data this PDU returns null, unlike the session create request, which has an empty
    // window from the start. It still encodes, as the type byte alone, and reading that byte gives
    // null again.
    EXPECT_EQ(nullptr, none.GetUserData());
    EXPECT_EQ(0, none.Ref(nullptr));
    BufferPtr out(none.EncodeX());
    ASSERT_TRUE(out);
    EXPECT_EQ(Hex("0C"), ToBytes(out.get()));

    PduPtr empty = ReadBytes(Hex("0C"));
    ASSERT_TRUE(empty);
    EXPECT_EQ(nullptr, As<GCC_Conference_Pdu_SDrq>(*empty).GetUserData());

    TPduBuffer* source = nullptr;
    PduPtr got = ReadBytes(Hex("0C 01 02 03"), &source);
    ASSERT_TRUE(got);
    EXPECT_EQ(source->Data() + 1, As<GCC_Conference_Pdu_SDrq>(*got).GetUserData()->Data());
    got.reset();
    source->ReleaseRef();
}

// ------------------------------------------------------------- addressing

TEST(GCCConferencePduAddressing, TopNodeOneNodeOrEverybody)
{
    GCC_Conference_Pdu_CLrq lock;
    lock.SetRequester(kNode);
    lock.SetLock(1);
    const Bytes wire = Hex("13 11001000 01000000");
    struct Case {
        const char* name;
        GCC_Pdu_Destination to;
        uint32_t channel;
        int flags;
    } cases[] = {
        {"top node", GCC_Pdu_Destination::TopNode(kTop), kTop, 0},
        {"one node", GCC_Pdu_Destination::Node(0x100021), 0x100021, 0},
        {"everybody", GCC_Pdu_Destination::Everybody(), 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GCC_Send_Data_Request req;
        // Prepare returns 0 for success, where Ref and SetRecord return 1. One PDU is prepared for
        // all three destinations, and the destination must not alter its bytes.
        ASSERT_EQ(0, req.Prepare(lock, c.to));
        EXPECT_EQ(c.channel, req.GetChannel());
        EXPECT_EQ(0, req.GetPriority());
        EXPECT_EQ(c.flags, req.GetFlags());
        EXPECT_EQ(wire, ToBytes(req.GetData()));
    }
}

TEST(GCCConferencePduAddressing, RefusedDestinationsAndEncodings)
{
    GCC_Conference_Pdu_DAin assign;
    GCC_Send_Data_Request req;
    // A channel id where a node id belongs, and channel 0 without uniform.
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, req.Prepare(assign, GCC_Pdu_Destination::Node(1001)));
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, req.Prepare(assign, GCC_Pdu_Destination::Node(0)));
    EXPECT_EQ(nullptr, req.GetData());

    // Application data goes to any channel with its own priority and flags.
    BufferPtr data(TPlainBuffer::New(Hex("41").data(), 1));
    GCC_Conference_Pdu_SDrq sd;
    sd.Ref(data.get());
    // The same id 1001 that Node() was refused for is accepted through Channel(), here with
    // priority 2 and flags 1.
    ASSERT_EQ(0, req.Prepare(sd, GCC_Pdu_Destination::Channel(1001, 2, 1)));
    EXPECT_EQ(1001u, req.GetChannel());
    EXPECT_EQ(2, req.GetPriority());
    EXPECT_EQ(1, req.GetFlags());
    EXPECT_EQ(Hex("0C 41"), ToBytes(req.GetData()));

    // A node name too long for its 16-bit length does not encode.
    std::string name(0x10000, 'x');
    // 0x10000 is one more than 16 bits can hold; cut to 16 bits, the length would read 0 while
    // 65536 name bytes followed.
    GCC_Node_Record r{kNode, 4, &name[0], nullptr};
    GCC_Conference_Pdu_CRrq announce;
    announce.SetRecord(&r);
    // The destination is valid, so the result is -1 for the failed encoding and not the
    // invalid-argument code. The request still held the 0C 41 from the call before, and a failure
    // must not leave that old data to be sent.
    EXPECT_EQ(-1, req.Prepare(announce, GCC_Pdu_Destination::TopNode(kTop)));
    EXPECT_EQ(nullptr, req.GetData());

    // Preparing again, or resetting, gives the encoded buffer back.
    ASSERT_EQ(0, req.Prepare(assign, GCC_Pdu_Destination::Everybody()));
    auto* held = static_cast<TPduBuffer*>(req.GetData());
    // An extra reference keeps the buffer alive past Reset, so that its count can still be read; 1
    // means that the request has let go of its own.
    held->AddRef();
    req.Reset();
    EXPECT_EQ(1, held->GetRefCount());
    held->ReleaseRef();
}

} // namespace
