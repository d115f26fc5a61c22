// Conference control records and lists: wire vectors, refusal of every
// truncation and of counts that cannot fit, ownership of what they hold.
#include <gtest/gtest.h>

#include <cstdint>
#include <list>
#include <string>
#include <vector>

#include "GCC_Record.h"
#include "t120/t122/pdu_test_util.h"

namespace {

// Encodes x into exactly GetEncodedLength() bytes.
template <class T>
Bytes EncodeRecord(const T& x)
{
    Bytes out(x.GetEncodedLength() + 1);
    TByteStream stream(out.data(), x.GetEncodedLength());
    if (!x.Encode(stream) || stream.Offset() != x.GetEncodedLength())
        return Bytes{0xDE, 0xAD};
    out.resize(x.GetEncodedLength());
    return out;
}

// Decodes all of bytes into x; true when it decoded and used every byte.
template <class T, class... A>
bool DecodeAll(T& x, const Bytes& bytes, A... args)
{
    TByteStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return x.Decode(stream, args...) == 1 && stream.Offset() == bytes.size();
}

template <class T, class... A>
bool Decodes(T& x, const Bytes& bytes, A... args)
{
    TByteStream stream(bytes.data(), static_cast<uint32_t>(bytes.size()));
    return x.Decode(stream, args...) == 1;
}

// Every proper prefix of wire fails to decode into a fresh T.
template <class T, class... A>
void ExpectEveryPrefixRefused(const Bytes& wire, A... args)
{
    for (size_t n = 0; n < wire.size(); n++) {
        SCOPED_TRACE(testing::Message() << "prefix " << n);
        T x;
        EXPECT_FALSE(Decodes(x, Bytes(wire.begin(), wire.begin() + n), args...));
    }
}

const Bytes kNodeAb = Hex("11 00 10 00, 11 00 00 00, 02 00, 61 62, 00 00");
const Bytes kApeWithData = Hex("21 00 10 00, 04 00 00 00, 23 00 10 00, 03 00, 07 08 09");
const Bytes kRegistry312 = Hex("01 00 00 00, 03 00 00 00, 01 00 00 00, 02 00 00 00");

BufferPtr NewData(const Bytes& bytes)
{
    return BufferPtr(TPlainBuffer::New(bytes.data(), static_cast<uint32_t>(bytes.size())));
}

TEST(GCCRecord, NodeRecordVector)
{
    GCC_Node_Record in{0x100011, 17, const_cast<char*>("ab"), nullptr};
    GCC_Node_Record_Pkt pkt;
    ASSERT_EQ(1, pkt.SetRecord(&in));
    EXPECT_NE(in.name, pkt.name); // its own copy
    EXPECT_EQ(14u, pkt.GetEncodedLength());
    EXPECT_EQ(kNodeAb, EncodeRecord(pkt));

    GCC_Node_Record_Pkt out;
    ASSERT_TRUE(DecodeAll(out, kNodeAb));
    EXPECT_EQ(0x100011u, out.node_id);
    EXPECT_EQ(17u, out.node_type);
    EXPECT_STREQ("ab", out.name); // NUL restored
    EXPECT_EQ(nullptr, out.data);
}

TEST(GCCRecord, NodeRecordWithDataOwnsCopies)
{
    const Bytes wire = Hex("01 00 20 00, 04 00 00 00, 00 00, 02 00, AA BB");
    TPduBuffer* received = NewReceived(wire);
    GCC_Node_Record_Pkt out;
    {
        TByteStream stream(received);
        ASSERT_EQ(1, out.Decode(stream));
    }
    EXPECT_EQ(nullptr, out.name); // no name stays null
    ASSERT_NE(nullptr, out.data);
    EXPECT_EQ(Hex("AA BB"), ToBytes(out.data));
    EXPECT_EQ(0u, out.data->GetExtendableSize());
    EXPECT_EQ(1, RefCount(received)); // nothing points into the received bytes
    received->ReleaseRef();
    EXPECT_EQ(Hex("AA BB"), ToBytes(out.data));
}

TEST(GCCRecord, EntityRecordVector)
{
    BufferPtr data = NewData(Hex("07 08 09"));
    GCC_APE_Record in{0x100021, 4, 0x100023, data.get()};
    GCC_APE_Record_Pkt pkt;
    ASSERT_EQ(1, pkt.SetRecord(&in));
    EXPECT_EQ(data.get(), pkt.data); // referenced, not copied
    EXPECT_EQ(2, static_cast<TPlainBuffer*>(data.get())->GetRefCount());
    EXPECT_EQ(17u, pkt.GetEncodedLength());
    EXPECT_EQ(kApeWithData, EncodeRecord(pkt));

    GCC_APE_Record_Pkt out;
    ASSERT_TRUE(DecodeAll(out, kApeWithData));
    EXPECT_EQ(0x100021u, out.node_id);
    EXPECT_EQ(4u, out.node_type);
    EXPECT_EQ(0x100023u, out.user_id);
    EXPECT_EQ(Hex("07 08 09"), ToBytes(out.data));
}

TEST(GCCRecord, RecordTruncationsAreRefusedAndChangeNothing)
{
    ExpectEveryPrefixRefused<GCC_Node_Record_Pkt>(kNodeAb);
    ExpectEveryPrefixRefused<GCC_APE_Record_Pkt>(kApeWithData);

    // A failed decode leaves an earlier value alone.
    GCC_Node_Record_Pkt node;
    ASSERT_TRUE(DecodeAll(node, kNodeAb));
    EXPECT_FALSE(Decodes(node, Hex("99 00 00 00, 01 00 00 00, 05 00, 61 62")));
    EXPECT_EQ(0x100011u, node.node_id);
    EXPECT_STREQ("ab", node.name);
    // A name with a NUL inside could not be sent on as it came.
    EXPECT_FALSE(Decodes(node, Hex("99 00 00 00, 01 00 00 00, 03 00, 61 00 62, 00 00")));
    EXPECT_STREQ("ab", node.name);
    GCC_APE_Record_Pkt ape;
    ASSERT_TRUE(DecodeAll(ape, kApeWithData));
    EXPECT_FALSE(Decodes(ape, Hex("99 00 00 00, 01 00 00 00, 02 00 00 00, 04 00, 01")));
    EXPECT_EQ(0x100023u, ape.user_id);
    EXPECT_EQ(Hex("07 08 09"), ToBytes(ape.data));
}

TEST(GCCRecord, LengthsBeyondSixteenBitsAreRefusedNotCut)
{
    struct Case {
        const char* name;
        size_t name_length;
        uint32_t data_length;
        bool ok;
    } cases[] = {
        {"longest name", 0xFFFF, 0, true},
        {"name one too long", 0x10000, 0, false},
        {"longest data", 0, 0xFFFF, true},
        {"data one too long", 0, 0x10000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string text(c.name_length, 'n');
        BufferPtr data;
        if (c.data_length)
            data.reset(TPlainBuffer::New(nullptr, c.data_length));
        GCC_Node_Record in{1, 2, c.name_length ? &text[0] : nullptr, data.get()};
        GCC_Node_Record_Pkt node;
        ASSERT_EQ(1, node.SetRecord(&in));
        std::vector<uint8_t> room(node.GetEncodedLength());
        TByteStream stream(room.data(), static_cast<uint32_t>(room.size()));
        EXPECT_EQ(c.ok, node.Encode(stream) == 1);
        if (c.ok) {
            GCC_Node_Record_Pkt back;
            ASSERT_TRUE(DecodeAll(back, room));
            EXPECT_EQ(c.name_length, back.name ? std::strlen(back.name) : 0);
        }

        if (c.name_length)
            continue;
        GCC_APE_Record ape_in{1, 2, 3, data.get()};
        GCC_APE_Record_Pkt ape;
        ASSERT_EQ(1, ape.SetRecord(&ape_in));
        std::vector<uint8_t> ape_room(ape.GetEncodedLength());
        TByteStream ape_stream(ape_room.data(), static_cast<uint32_t>(ape_room.size()));
        EXPECT_EQ(c.ok, ape.Encode(ape_stream) == 1);
    }
}

TEST(GCCRecord, RecordsRefuseStreamsWithoutRoom)
{
    GCC_Node_Record_Pkt node;
    ASSERT_TRUE(DecodeAll(node, kNodeAb));
    ExpectEncodeFailsWithoutRoom(node, "node");
    GCC_APE_Record_Pkt ape;
    ASSERT_TRUE(DecodeAll(ape, kApeWithData));
    ExpectEncodeFailsWithoutRoom(ape, "entity");
}

// ------------------------------------------------------------ registry list

TEST(GCCRegistryList, OneEntryVector)
{
    const GCC_Registry entry{3, 1, 2};
    GCC_Registry_Pkt ref;
    EXPECT_EQ(1, ref.RefRegistry(&entry, 1));
    EXPECT_EQ(&entry, ref.GetRegistryList()); // not copied
    EXPECT_EQ(16u, ref.GetEncodedLength());
    EXPECT_EQ(kRegistry312, EncodeRecord(ref));

    GCC_Registry_Pkt copy;
    EXPECT_EQ(1, copy.SetRegistry(&entry, 1));
    EXPECT_NE(&entry, copy.GetRegistryList());
    EXPECT_EQ(kRegistry312, EncodeRecord(copy));

    for (int by_ref : {0, 1}) {
        SCOPED_TRACE(by_ref);
        GCC_Registry_Pkt out;
        ASSERT_TRUE(DecodeAll(out, kRegistry312, by_ref));
        ASSERT_EQ(1u, out.GetRegistryCount());
        GCC_Registry e = out.GetRegistry(0);
        EXPECT_EQ(3u, e.type);
        EXPECT_EQ(1u, e.key);
        EXPECT_EQ(2u, e.value);
    }

    GCC_Registry_Pkt empty;
    EXPECT_EQ(1, empty.SetRegistry(&entry, 0));
    EXPECT_EQ(Hex("00 00 00 00"), EncodeRecord(empty));
    EXPECT_EQ(nullptr, empty.GetRegistryList());
}

TEST(GCCRegistryList, ReceivedEntriesAreReadWhereverTheyLie)
{
    // Three entries starting at an odd offset, as after a PDU's type byte.
    const Bytes wire = Hex("65 03000000 01000000 0A000000 E9030000 02000000 0B000000 01000000"
                           "03000000 01000000 02000000");
    TByteStream stream(wire.data(), static_cast<uint32_t>(wire.size()));
    stream.Next(1);
    GCC_Registry_Pkt list;
    ASSERT_EQ(1, list.Decode(stream, 1));
    EXPECT_EQ(wire.size(), stream.Offset());
    const GCC_Registry expected[] = {{1, 10, 1001}, {2, 11, 1}, {3, 1, 2}};
    for (uint32_t i = 0; i < 3; i++) {
        GCC_Registry e = list.GetRegistry(i);
        EXPECT_EQ(expected[i].type, e.type);
        EXPECT_EQ(expected[i].key, e.key);
        EXPECT_EQ(expected[i].value, e.value);
    }
    GCC_Registry copied[4] = {};
    EXPECT_EQ(3u, list.CopyRegistry(copied, 4));
    EXPECT_EQ(1001u, copied[0].value);
    EXPECT_EQ(2u, list.CopyRegistry(copied, 2));

    // As an array: an aligned copy, not a pointer into the received bytes.
    const GCC_Registry* array = list.GetRegistryList();
    ASSERT_NE(nullptr, array);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(array) % alignof(GCC_Registry));
    EXPECT_FALSE(reinterpret_cast<const uint8_t*>(array) >= wire.data()
                 && reinterpret_cast<const uint8_t*>(array) < wire.data() + wire.size());
    EXPECT_EQ(11u, array[1].key);
    EXPECT_EQ(Bytes(wire.begin() + 1, wire.end()), EncodeRecord(list));
}

TEST(GCCRegistryList, CountsThatCannotFitAreRefused)
{
    struct Case {
        const char* name;
        uint32_t count;
        size_t entries; // 12-byte entries that follow
        size_t extra;   // and a partial entry of this many bytes
    } cases[] = {
        {"one entry short", 2, 1, 0},
        {"one entry and a partial one", 2, 1, 11},
        {"count x 12 wraps to 8", 0x15555556, 1, 0},
        {"count x 12 wraps to 0", 0x40000000, 0, 0},
        {"half of 2^32", 0x80000000, 2, 0},
        {"2^32 - 1", 0xFFFFFFFF, 2, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes wire = Patch32(Bytes(4 + 12 * c.entries + c.extra, 0), 0, c.count, false);
        for (int by_ref : {0, 1}) {
            GCC_Registry_Pkt list;
            EXPECT_FALSE(Decodes(list, wire, by_ref));
            EXPECT_EQ(0u, list.GetRegistryCount());
        }
    }
    ExpectEveryPrefixRefused<GCC_Registry_Pkt>(kRegistry312, 1);
    ExpectEveryPrefixRefused<GCC_Registry_Pkt>(kRegistry312, 0);
}

// -------------------------------------------------------------- record lists

TEST(GCCRecordList, EncodesCountThenRecords)
{
    GCC_Node_Record_Pkt a, b;
    ASSERT_TRUE(DecodeAll(a, kNodeAb));
    GCC_Node_Record in{0x200000, 1, nullptr, nullptr};
    b.SetRecord(&in);
    GCC_Record_UpdateList<GCC_Node_Record_Pkt> list;
    ASSERT_EQ(1, list.SetCount(2, 1));
    EXPECT_EQ(0, list.SetCount(2, 1)); // once per list
    EXPECT_EQ(1, list.AppendRecord(&a));
    EXPECT_EQ(1, list.AppendRecord(&b));
    EXPECT_EQ(0, list.AppendRecord(&a)); // beyond the room asked for
    const Bytes wire = Concat({Hex("02 00 00 00"), kNodeAb, Hex("00 00 20 00 01 00 00 00 00 00 00 00")});
    EXPECT_EQ(wire.size(), list.GetEncodedLength());
    EXPECT_EQ(wire, EncodeRecord(list));

    GCC_Record_UpdateList<GCC_Node_Record_Pkt> out;
    ASSERT_TRUE(DecodeAll(out, wire));
    ASSERT_EQ(2u, out.GetCount());
    EXPECT_FALSE(out.IsBorrowed());
    EXPECT_STREQ("ab", out.GetRecordList()[0]->name);
    EXPECT_EQ(0x200000u, out.GetRecordList()[1]->node_id);
    ExpectEveryPrefixRefused<GCC_Record_UpdateList<GCC_Node_Record_Pkt>>(wire);

    GCC_Record_UpdateList<GCC_APE_Record_Pkt> empty;
    EXPECT_EQ(Hex("00 00 00 00"), EncodeRecord(empty));
    ASSERT_TRUE(DecodeAll(empty, Hex("00 00 00 00")));
    EXPECT_EQ(0u, empty.GetCount());
}

TEST(GCCRecordList, OwnedRecordsGoWithTheListBorrowedOnesStay)
{
    BufferPtr data = NewData(Hex("01"));
    auto* held = static_cast<TPlainBuffer*>(data.get());
    GCC_APE_Record in{1, 2, 3, data.get()};
    GCC_APE_Record_Pkt borrowed;
    borrowed.SetRecord(&in);
    {
        GCC_Record_UpdateList<GCC_APE_Record_Pkt> list;
        ASSERT_EQ(1, list.SetCount(1, 1));
        list.AppendRecord(&borrowed);
    }
    EXPECT_EQ(2, held->GetRefCount()); // still ours
    {
        auto* owned = new GCC_APE_Record_Pkt;
        owned->SetRecord(&in);
        EXPECT_EQ(3, held->GetRefCount());
        GCC_Record_UpdateList<GCC_APE_Record_Pkt> list;
        ASSERT_EQ(1, list.SetCount(1, 0));
        list.AppendRecord(owned);
    }
    EXPECT_EQ(2, held->GetRefCount()); // deleted with the list
}

TEST(GCCRecordList, CountsBeyondTheBytesLeftFailBeforeAllocating)
{
    struct Case {
        const char* name;
        uint32_t count;
    } cases[] = {
        {"two records, room for one", 2},
        {"2^31", 0x80000000},
        {"2^32 - 1", 0xFFFFFFFF},
        {"count x 8 (pointer size) wraps", 0x20000001},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Room for one node record (12 bytes) and one entity record (14).
        Bytes node = Concat({Patch32(Bytes(4, 0), 0, c.count, false), Hex("01000000 02000000 0000 0000")});
        GCC_Record_UpdateList<GCC_Node_Record_Pkt> nodes;
        EXPECT_FALSE(Decodes(nodes, node));
        EXPECT_EQ(0u, nodes.GetCount());
        EXPECT_EQ(nullptr, nodes.GetRecordList());
        Bytes ape = Concat({Patch32(Bytes(4, 0), 0, c.count, false), Hex("01000000 02000000 03000000 0000")});
        GCC_Record_UpdateList<GCC_APE_Record_Pkt> apes;
        EXPECT_FALSE(Decodes(apes, ape));
        EXPECT_EQ(nullptr, apes.GetRecordList());
    }
    // A count that fits the bytes but whose records do not decode leaves
    // no half-read list.
    GCC_Record_UpdateList<GCC_Node_Record_Pkt> nodes;
    EXPECT_FALSE(Decodes(nodes, Concat({Hex("02000000"), kNodeAb, Hex("01000000 02000000 0900 0000")})));
    EXPECT_EQ(0u, nodes.GetCount());
}

// ------------------------------------------------------------------ id list

TEST(GCCIdList, EncodesCountThenIds)
{
    GCC_List_Pkt<uint32_t> ids;
    const uint32_t two[] = {0x100011, 0x100021};
    EXPECT_EQ(1, ids.AddItems(two, 2));
    EXPECT_EQ(1, ids.AddItems(two, 0));
    std::list<unsigned int> more = {0x200001};
    EXPECT_EQ(1, ids.AddItems(more));
    const Bytes wire = Hex("03000000 11001000 21001000 01002000");
    EXPECT_EQ(wire, EncodeRecord(ids));

    GCC_List_Pkt<uint32_t> out;
    ASSERT_TRUE(DecodeAll(out, wire));
    ASSERT_EQ(3u, out.GetCount());
    EXPECT_EQ(0x200001u, out.GetList()[2]);
    ExpectEveryPrefixRefused<GCC_List_Pkt<uint32_t>>(wire);

    // Decoding empties the list first; a count of 0 leaves it empty.
    ASSERT_TRUE(DecodeAll(out, Hex("00000000")));
    EXPECT_EQ(0u, out.GetCount());
    EXPECT_EQ(Hex("00000000"), EncodeRecord(out));
}

TEST(GCCIdList, CountsThatCannotFitAreRefused)
{
    for (uint32_t count : {2u, 0x40000001u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(count);
        GCC_List_Pkt<uint32_t> out;
        // One id follows; count x 4 of 0x40000001 wraps to exactly 4.
        EXPECT_FALSE(Decodes(out, Concat({Patch32(Bytes(4, 0), 0, count, false), Hex("01000000")})));
        EXPECT_EQ(0u, out.GetCount());
    }
}

} // namespace
