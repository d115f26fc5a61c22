// Octet strings, user-data blocks and the table-emptying templates.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "T120_Pdu.h"
#include "t120/t122/pdu_test_util.h"

namespace {

// Encodes a field into exactly GetEncodedLength() bytes.
template <class Field>
Bytes EncodeField(const Field& f)
{
    // The vector is sized from GetEncodedLength(), so a length that is too small makes Encode fail
    // and one that is too large leaves Offset() short of the size. These checks use EXPECT, so the
    // bytes still come back and the caller's comparison can show them.
    Bytes out(f.GetEncodedLength());
    TByteStream stream(out.data(), static_cast<uint32_t>(out.size()));
    EXPECT_EQ(1, f.Encode(stream));
    EXPECT_EQ(out.size(), stream.Offset());
    return out;
}

// ---------------------------------------------------------- octet strings

TEST(T120OctetString, AssignedTextsEncodeWithTheirNul)
{
    struct Case {
        const char* text;
        // Size() counts the terminating NUL, so "abc" takes four bytes. An empty text is stored as
        // no bytes at all, not as a lone NUL, which is why "" and null give the same wire form.
        uint32_t size;
        Bytes wire;
    } cases[] = {
        {"abc", 4, Hex("00 00 00 04 61 62 63 00")},
        {"", 0, Hex("00 00 00 00")},
        {nullptr, 0, Hex("00 00 00 00")},
        {"a", 2, Hex("00 00 00 02 61 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text ? c.text : "(null)");
        T120_OctetString s;
        s = c.text;
        EXPECT_EQ(c.size, s.Size());
        EXPECT_EQ(c.size == 0, s.Data() == nullptr);
        EXPECT_EQ(c.wire, EncodeField(s));
    }
}

TEST(T120OctetString, LengthIsBigEndianForLongTexts)
{
    // The length needs two different non-zero bytes to reveal the byte order: 0x1234 written the
    // other way round would start 34 12 00 00.
    std::string text(0x1233, 'x'); // + NUL = 0x1234 bytes
    T120_OctetString s;
    s = text.c_str();
    Bytes wire = EncodeField(s);
    ASSERT_EQ(4u + 0x1234u, wire.size());
    EXPECT_EQ(Hex("00 00 12 34"), Bytes(wire.begin(), wire.begin() + 4));
    EXPECT_EQ(0, wire.back());
}

TEST(T120OctetString, CompareIsExactAndCaseSensitive)
{
    T120_OctetString abc;
    abc = "abc";
    T120_OctetString empty;
    // Assigning text always adds a NUL, so strings without one, or with one in front, are built
    // here by decoding raw bytes.
    Bytes no_nul_bytes = Hex("00 00 00 03 61 62 63");
    TByteStream stream(no_nul_bytes.data(), static_cast<uint32_t>(no_nul_bytes.size()));
    T120_OctetString no_nul;
    ASSERT_EQ(1, no_nul.DecodeCopy(stream));
    Bytes nul_first_bytes = Hex("00 00 00 02 00 41");
    TByteStream stream2(nul_first_bytes.data(), static_cast<uint32_t>(nul_first_bytes.size()));
    T120_OctetString nul_first;
    ASSERT_EQ(1, nul_first.DecodeCopy(stream2));

    struct Case {
        const char* name;
        const T120_OctetString* s;
        const char* text;
        // Only the sign counts. The stored NUL takes part: the three decoded bytes 61 62 63 sort
        // below "abc", which has a fourth. A leading NUL ends the text, so 00 41 equals "" and the
        // 41 has no effect.
        int sign;
    } cases[] = {
        {"abc vs abc", &abc, "abc", 0},
        {"abc vs ab", &abc, "ab", 1},
        {"abc vs abcd", &abc, "abcd", -1},
        {"abc vs abd", &abc, "abd", -1},
        {"abc vs abb", &abc, "abb", 1},
        {"abc vs ABC", &abc, "ABC", 1},
        {"abc vs empty", &abc, "", 1},
        {"abc vs null", &abc, nullptr, 1},
        {"empty vs null", &empty, nullptr, 0},
        {"empty vs empty", &empty, "", 0},
        {"empty vs a", &empty, "a", -1},
        {"no NUL vs abc", &no_nul, "abc", -1},
        {"no NUL vs ab", &no_nul, "ab", 1},
        {"NUL first vs empty", &nul_first, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int r = c.s->Compare(c.text);
        // Reduces any result to -1, 0 or 1; for example, r = -32 gives 0 - 1 = -1.
        EXPECT_EQ(c.sign, (r > 0) - (r < 0));
        EXPECT_EQ(c.sign != 0, *c.s != c.text);
    }
}

TEST(T120OctetString, CopiesOwnTheirBytes)
{
    T120_OctetString a;
    a = "name";
    T120_OctetString b;
    b = a;
    T120_OctetString c(a);
    for (const T120_OctetString* s : {&b, &c}) {
        EXPECT_TRUE(s->IsOwned());
        // Different addresses show that both the assignment and the copy constructor duplicated
        // the bytes instead of sharing a's storage.
        EXPECT_NE(a.Data(), s->Data());
        EXPECT_EQ(0, s->Compare("name"));
    }
    a = "other"; // the copies keep their own bytes
    EXPECT_EQ(0, b.Compare("name"));
    b = b; // self-assignment keeps the value
    EXPECT_EQ(0, b.Compare("name"));
    // The right-hand side points into b's own storage, so the new bytes must be taken before the
    // old ones are released.
    b = static_cast<const char*>(b); // so does assigning its own text
    EXPECT_EQ(0, b.Compare("name"));
    // Same overlap, but starting inside the storage: skipping two characters of "name" leaves
    // "me", so a check for an identical start pointer would not be enough to handle it.
    b = static_cast<const char*>(b) + 2;
    EXPECT_EQ(0, b.Compare("me"));
    T120_OctetString empty;
    b = empty;
    EXPECT_EQ(0u, b.Size());
    EXPECT_EQ(nullptr, b.Data());
}

TEST(T120OctetString, DecodeByReferencePointsIntoTheStream)
{
    // The trailing ff lies outside the field. Decoding must stop at offset 8, four length bytes
    // plus four of content.
    Bytes wire = Hex("00 00 00 04 61 62 63 00 ff");
    for (int by_ref : {1, 0}) {
        SCOPED_TRACE(by_ref);
        TByteStream stream(wire.data(), static_cast<uint32_t>(wire.size()));
        T120_OctetString s;
        ASSERT_EQ(1, s.Decode(stream, by_ref));
        EXPECT_EQ(8u, stream.Offset());
        EXPECT_EQ(4u, s.Size());
        EXPECT_EQ(0, s.Compare("abc"));
        EXPECT_TRUE(s.IsText());
        // By reference, the data starts right after the length inside wire and is not owned, so
        // wire has to outlive s. Otherwise the string holds its own copy.
        EXPECT_EQ(by_ref != 0, s.Data() == wire.data() + 4);
        EXPECT_EQ(by_ref == 0, s.IsOwned());
    }
}

TEST(T120OctetString, DecodeRefusesLengthsPastTheEnd)
{
    Bytes valid = Hex("00 00 00 04 61 62 63 00");
    std::vector<Bytes> bad;
    // Sizes 0 to 3 cut the length itself; sizes 4 to 7 leave a length of 4 with too few bytes
    // behind it.
    for (size_t n = 0; n < valid.size(); n++) // every truncation
        bad.push_back(Bytes(valid.begin(), valid.begin() + n));
    // 5 is one more than the four bytes present. 0x80000000 and above turn negative if treated as
    // signed, and 0xFFFFFFFC + 4 wraps to 0 in 32 bits, so a bounds check that adds first would
    // accept it.
    for (uint32_t len : {5u, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFFu})
        bad.push_back(Patch32(valid, 0, len, true));
    for (const Bytes& b : bad) {
        for (int by_ref : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "size " << b.size() << " by_ref " << by_ref);
            TByteStream stream(b.data(), static_cast<uint32_t>(b.size()));
            T120_OctetString s;
            // Starting from a value shows that a failed decode also clears the string, rather than
            // leaving the old text behind.
            s = "old";
            EXPECT_EQ(0, s.Decode(stream, by_ref));
            EXPECT_EQ(0u, s.Size());
        }
    }
}

TEST(T120OctetString, ZeroLengthDecodesToEmpty)
{
    Bytes wire = Hex("00 00 00 00");
    for (int by_ref : {1, 0}) {
        TByteStream stream(wire.data(), 4);
        T120_OctetString s;
        ASSERT_EQ(1, s.Decode(stream, by_ref));
        EXPECT_EQ(0u, s.Size());
        EXPECT_EQ(nullptr, s.Data());
        // An empty string does not count as text, although Compare treats it as equal to "".
        EXPECT_FALSE(s.IsText());
    }
}

TEST(T120OctetString, EncodeFailsWithoutRoom)
{
    T120_OctetString s;
    s = "abc";
    ExpectEncodeFailsWithoutRoom(s);
}

// -------------------------------------------------------- user-data blocks

TEST(T120UserData, EncodesAsLittleEndianLengthAndBytes)
{
    BufferPtr data(TPlainBuffer::New(Hex("01 02 03").data(), 3));
    struct Case {
        const char* name;
        int setup; // 0 none, 1 whole buffer, 2 range, 3 null buffer
        Bytes wire;
    } cases[] = {
        {"no user data", 0, Hex("00 00 00 00")},
        {"three bytes", 1, Hex("03 00 00 00 01 02 03")},
        {"range", 2, Hex("02 00 00 00 02 03")},
        {"empty window", 3, Hex("00 00 00 00")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        T120_UserData_Pkt u;
        if (c.setup == 1) {
            ASSERT_EQ(1, u.Ref(data.get()));
        }
        if (c.setup == 2) {
            // The arguments are offset and length: from 01 02 03, offset 1 and length 2 select 02
            // 03.
            ASSERT_EQ(1, u.Ref(data.get(), 1, 2));
        }
        if (c.setup == 3) {
            ASSERT_EQ(1, u.Ref(nullptr));
        }
        // Ref(nullptr) on a fresh packet succeeds and creates an empty window, so GetUserData() is
        // non-null even though the encoding matches that of a packet with no data.
        EXPECT_EQ(c.setup == 0, u.GetUserData() == nullptr);
        EXPECT_EQ(c.wire.size(), u.GetEncodedLength());
        EXPECT_EQ(c.wire, EncodeField(u));
    }
}

TEST(T120UserData, RefKeepsOneWindowAndItsTargetAlive)
{
    // The test keeps the initial reference to each buffer, so a count of 2 below means that the
    // packet's window holds the other.
    TPlainBuffer* a = TPlainBuffer::New(Hex("0a 0b").data(), 2);
    TPlainBuffer* b = TPlainBuffer::New(Hex("0c 0d 0e").data(), 3);
    {
        T120_UserData_Pkt u;
        ASSERT_EQ(1, u.Ref(a));
        EXPECT_EQ(2, a->GetRefCount());
        TBuffer* window = u.GetUserData();
        EXPECT_EQ(a->Data(), window->Data());

        ASSERT_EQ(1, u.Ref(b, 1, 2));
        EXPECT_EQ(window, u.GetUserData()); // the same window, re-pointed
        EXPECT_EQ(1, a->GetRefCount());
        EXPECT_EQ(2, b->GetRefCount());
        EXPECT_EQ(Hex("0d 0e"), ToBytes(u.GetUserData()));

        EXPECT_EQ(0, u.Ref(nullptr)); // refused once there is a window
        EXPECT_EQ(window, u.GetUserData());
        // b has three bytes. 2 + 2 ends at 4, offset 4 is past the end even for zero bytes, and 1
        // + 0xFFFFFFFF wraps to 0 in 32 bits, so the range must be checked without overflow.
        EXPECT_EQ(0, u.Ref(b, 2, 2)); // outside the buffer
        EXPECT_EQ(0, u.Ref(b, 4, 0));
        EXPECT_EQ(0, u.Ref(b, 1, 0xFFFFFFFFu));
        // A refused Ref leaves the earlier window and its range untouched.
        EXPECT_EQ(Hex("0d 0e"), ToBytes(u.GetUserData()));

        BufferPtr copy(u.CloneUserData());
        ASSERT_TRUE(copy);
        EXPECT_NE(u.GetUserData()->Data(), copy->Data());
        EXPECT_EQ(Hex("0d 0e"), ToBytes(copy.get()));
        EXPECT_EQ(0u, copy->GetExtendableSize());
    }
    // Destroying the packet at the end of the block gave up the window's reference, leaving only
    // the test's own.
    EXPECT_EQ(1, b->GetRefCount());
    a->ReleaseRef();
    b->ReleaseRef();

    T120_UserData_Pkt none;
    EXPECT_EQ(nullptr, none.CloneUserData());
}

TEST(T120UserData, DecodeMakesAWindowOntoTheSource)
{
    Bytes wire = Hex("ee 03 00 00 00 01 02 03 ff");
    TPduBuffer* source = NewReceived(wire);
    {
        TByteStream stream(source);
        // Skipping the ee puts the length at offset 1 and the content at offset 5, so decoding
        // ends at 1 + 4 + 3 = 8, before the ff.
        stream.Seek(1);
        T120_UserData_Pkt u;
        ASSERT_EQ(1, u.Decode(stream, source));
        EXPECT_EQ(8u, stream.Offset());
        ASSERT_NE(nullptr, u.GetUserData());
        EXPECT_EQ(source->Data() + 5, u.GetUserData()->Data()); // no copy
        EXPECT_EQ(3u, u.GetUserData()->Size());
        // One reference is the test's and the other is the window's, which keeps the received
        // buffer alive for as long as the packet uses it.
        EXPECT_EQ(2, source->GetRefCount());
    }
    EXPECT_EQ(1, source->GetRefCount());
    source->ReleaseRef();
}

TEST(T120UserData, DecodeWithoutSourceCopies)
{
    Bytes wire = Hex("02 00 00 00 07 08");
    TByteStream stream(wire.data(), static_cast<uint32_t>(wire.size()));
    T120_UserData_Pkt u;
    // With no source buffer to hold a reference on, the bytes are copied and the packet does not
    // depend on wire.
    ASSERT_EQ(1, u.Decode(stream, nullptr));
    ASSERT_NE(nullptr, u.GetUserData());
    EXPECT_NE(wire.data() + 4, u.GetUserData()->Data());
    EXPECT_EQ(Hex("07 08"), ToBytes(u.GetUserData()));
}

TEST(T120UserData, DecodeRefusesLengthsPastTheEnd)
{
    Bytes valid = Hex("03 00 00 00 01 02 03");
    std::vector<Bytes> bad;
    for (size_t n = 0; n < valid.size(); n++)
        bad.push_back(Bytes(valid.begin(), valid.begin() + n));
    // The same boundary and wrap-around values as for octet strings, but patched in little-endian
    // order, with 4 as the first length beyond the three bytes present.
    for (uint32_t len : {4u, 0x80000000u, 0xFFFFFFFCu, 0xFFFFFFFDu, 0xFFFFFFFFu})
        bad.push_back(Patch32(valid, 0, len, false));
    for (const Bytes& b : bad) {
        SCOPED_TRACE(testing::Message() << "size " << b.size());
        TPduBuffer* source = NewReceived(b);
        {
            TByteStream stream(source);
            T120_UserData_Pkt u;
            EXPECT_EQ(0, u.Decode(stream, source));
            EXPECT_EQ(nullptr, u.GetUserData());
        }
        // A refused decode must not leave a reference on the source.
        EXPECT_EQ(1, source->GetRefCount());
        source->ReleaseRef();
    }
}

TEST(T120UserData, ZeroLengthLeavesNoData)
{
    Bytes wire = Hex("00 00 00 00");
    TPduBuffer* source = NewReceived(wire);
    TByteStream stream(source);
    T120_UserData_Pkt u;
    ASSERT_EQ(1, u.Decode(stream, source));
    EXPECT_EQ(nullptr, u.GetUserData());
    // The stream is still alive here, so the count of 1 also shows that it takes no reference of
    // its own.
    EXPECT_EQ(1, source->GetRefCount());
    source->ReleaseRef();
}

// ---------------------------------------------------------------- tables

class Counted {
public:
    explicit Counted(std::vector<std::string>* log, std::string name) : m_log(log), m_name(name) {}
    void Close() { m_log->push_back("close " + m_name); }
    void AddRef() { m_refs++; }
    void ReleaseRef()
    {
        // Logged before the count drops, because the last release deletes the object together with
        // m_name.
        m_log->push_back("release " + m_name);
        if (--m_refs == 0)
            delete this;
    }

private:
    std::vector<std::string>* m_log;
    std::string m_name;
    // Starts with the creator's reference, which passes to the table on insertion and is given
    // back when the table is emptied.
    int m_refs = 1;
};

class Owned {
public:
    explicit Owned(int* deleted) : m_deleted(deleted) {}
    ~Owned() { ++*m_deleted; }

private:
    int* m_deleted;
};

TEST(T120Tables, MapReleaseClosesThenReleasesEachValueInOrder)
{
    std::vector<std::string> log;
    // std::map iterates by key, so inserting 2 before 1 still closes a before b.
    std::map<uint32_t, Counted*> map;
    map[2] = new Counted(&log, "b");
    map[1] = new Counted(&log, "a");
    Counted* kept = new Counted(&log, "c");
    kept->AddRef(); // someone else still holds c
    map[3] = kept;
    T120_MapReleaseImpl<std::map<uint32_t, Counted*>, std::map<uint32_t, Counted*>::iterator>(map);
    EXPECT_TRUE(map.empty());
    EXPECT_EQ((std::vector<std::string>{"close a", "release a", "close b", "release b", "close c",
                                        "release c"}),
              log);
    // Drops the extra reference and deletes c. It comes after the log comparison because it writes
    // one more "release c".
    kept->ReleaseRef();

    log.clear();
    // The iteration order of a hash map is unspecified, so only the total is checked: 50 values
    // with two entries each.
    std::unordered_map<uint32_t, Counted*> hash;
    for (uint32_t i = 0; i < 50; i++)
        hash[i] = new Counted(&log, std::to_string(i));
    T120_MapReleaseImpl<std::unordered_map<uint32_t, Counted*>,
                        std::unordered_map<uint32_t, Counted*>::iterator>(hash);
    EXPECT_TRUE(hash.empty());
    EXPECT_EQ(100u, log.size());
}

TEST(T120Tables, SetReleaseAndMapDelete)
{
    std::vector<std::string> log;
    // The set orders its elements by address, so the order of the names is not predictable and the
    // log is checked in pairs.
    std::set<Counted*> set;
    for (const char* n : {"x", "y", "z"})
        set.insert(new Counted(&log, n));
    T120_ListSetReleaseImpl<std::set<Counted*>, std::set<Counted*>::iterator>(set);
    EXPECT_TRUE(set.empty());
    EXPECT_EQ(6u, log.size());
    for (size_t i = 0; i < log.size(); i += 2) {
        EXPECT_EQ("close", log[i].substr(0, 5));
        // Offsets 6 and 8 skip "close " and "release ", leaving the two names to compare.
        EXPECT_EQ(log[i].substr(6), log[i + 1].substr(8)); // release follows its close
    }

    int deleted = 0;
    std::map<uint32_t, Owned*> owned;
    owned[1] = new Owned(&deleted);
    // A null value is allowed: its entry is removed like the others, but only the two real objects
    // add to the count.
    owned[2] = nullptr;
    owned[3] = new Owned(&deleted);
    T120_MapDeleteImpl<std::map<uint32_t, Owned*>, std::map<uint32_t, Owned*>::iterator>(owned);
    EXPECT_TRUE(owned.empty());
    EXPECT_EQ(2, deleted);
}

} // namespace
