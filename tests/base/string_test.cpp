// The shared string class: sharing and copying rules, buffer sizes, editing,
// searching, numbers, tokens, and edits whose source lies in the string's own
// buffer.
#include <gtest/gtest.h>

#include <climits>
#include <cstdarg>
#include <string>
#include <vector>

#include "TString.h"

namespace {

using S = TStringImpl<char>;

// A null Data() is turned into "<null>", so an expectation can tell a string without a buffer from
// an empty one. The conversion stops at the first NUL, so text with embedded zero bytes has to be
// checked through Length() and At() instead.
std::string Text(const S& s) { return s.Data() ? std::string(s.Data()) : std::string("<null>"); }

// ---------------------------------------------------------------------------
// Sharing and copying

TEST(StringSharing, CopySharesAssignmentCopies)
{
    {
        S a("abc");
        S b(a);  // shares
        EXPECT_EQ(a.Data(), b.Data());
        EXPECT_EQ(a.RefCount(), 2);
        // The edit goes through b into the one buffer both handles hold, so a reads "abcdef" too.
        // Copying gives no private copy on write.
        b += "def";
        EXPECT_EQ(Text(a), "abcdef");
        a.Format("%d", 7);
        EXPECT_EQ(Text(b), "7");
        // Clean() empties the text but does not detach b: a turns empty as well and the count
        // stays at 2.
        b.Clean();
        EXPECT_TRUE(a.IsEmpty());
        EXPECT_EQ(a.RefCount(), 2);
    }
    {
        S a("abc");
        S b("zz");
        b = a;  // copies into b's own buffer
        EXPECT_NE(a.Data(), b.Data());
        EXPECT_EQ(a.RefCount(), 1);
        b += "def";
        EXPECT_EQ(Text(a), "abc");
        EXPECT_EQ(Text(b), "abcdef");
    }
    {
        // Assignment into a buffer that is shared: every sharer sees it.
        S a("one");
        S shared(a);
        S c("two");
        a = c;
        EXPECT_EQ(Text(shared), "two");
        a = "three";
        EXPECT_EQ(Text(shared), "three");
        // Assigning null empties the text and keeps the buffer, so the sharer sees an empty string
        // rather than a missing one.
        a = static_cast<const char*>(nullptr);
        EXPECT_TRUE(shared.IsEmpty());
        EXPECT_TRUE(shared.HasBuffer());
    }
    {
        // No buffer: assignment makes one, a bufferless source leaves none.
        S none;
        S b;
        b = none;
        EXPECT_FALSE(b.HasBuffer());
        // Without a buffer there is nothing to empty, and null does not create one. Compare the
        // block above, where the buffer survives the same assignment.
        b = static_cast<const char*>(nullptr);
        EXPECT_FALSE(b.HasBuffer());
        S c(none);
        EXPECT_FALSE(c.HasBuffer());
        S src("x");
        b = src;
        EXPECT_TRUE(b.HasBuffer());
        EXPECT_NE(b.Data(), src.Data());
    }
}

TEST(StringSharing, LastReleaseFreesOnceAndReturnsShareTheBuffer)
{
    // The local s is gone by the time the caller looks, so the count must be 1 whether the return
    // is elided or made through a sharing copy.
    auto make = [] {
        S s("made");
        return s;
    };
    // Heap objects let the test end the first holder while the second is still in use. The buffer
    // must survive that delete and stay editable.
    S* a = new S("x");
    S* b = new S(*a);
    EXPECT_EQ(b->RefCount(), 2);
    delete a;
    EXPECT_EQ(b->RefCount(), 1);
    *b += "y";
    EXPECT_EQ(Text(*b), "xy");
    delete b;  // ASan reports a double free or a leak here if the count is wrong

    S r = make();
    EXPECT_EQ(Text(r), "made");
    EXPECT_EQ(r.RefCount(), 1);
}

// ---------------------------------------------------------------------------
// Buffer sizes

struct SizeCase {
    const char* what;
    S (*make)();
    // Null skips the text comparison. The rows with long generated texts use it too and are judged
    // by capacity and count alone.
    const char* text;  // nullptr: no buffer
    // Expected Capacity(). A 0 here also demands that HasBuffer() is false.
    int capacity;
    // Characters including the terminator, so "abc" counts 4. It is 0 when no text was ever set,
    // as with S(40), which has a buffer but no counted terminator.
    int count;
};

// The count is the text plus its terminator, and the capacity follows from the operation.
// Construction from text rounds up to 256 steps: 255 characters need 256 and fit, 256 need 257 and
// get 512. Concatenation and Append or Insert into no buffer take the length plus 2, so "abc" +
// "de" gives 7. Format starts at 258, which holds 257 characters; 258 need 259 and move to 512,
// and 5000 need 5001 and get 5120. Assignment that must grow is exact: 10 characters give 11.
const SizeCase kSizeCases[] = {
    {"default", [] { return S(); }, nullptr, 0, 0},
    {"from int", [] { return S(40); }, "", 40, 0},
    {"from int 0", [] { return S(0); }, nullptr, 0, 0},
    {"from text", [] { return S("abc"); }, "abc", 256, 4},
    {"from NULL", [] { return S(static_cast<const char*>(nullptr)); }, nullptr, 0, 0},
    {"from 255 chars", [] { return S(std::string(255, 'x').c_str()); }, nullptr, 256, 256},
    {"from 256 chars", [] { return S(std::string(256, 'x').c_str()); }, nullptr, 512, 257},
    {"from range", [] { return S("hello", 1, 3); }, "ell", 256, 4},
    {"from empty range", [] { return S("hello", 1, 0); }, "", 256, 1},
    {"concatenation", [] { return S("abc") + "de"; }, "abcde", 7, 6},
    {"concatenation of strings", [] { return S("abc") + S("xyz"); }, "abcxyz", 8, 7},
    {"ValueOf", [] { return S::ValueOf(-1234567890123LL); }, "-1234567890123", 64, 15},
    {"ToBase64", [] { return S::ToBase64("abc", 3); }, "YWJj", 8, 5},
    {"ToBase64 one byte", [] { return S::ToBase64("a", 1); }, "YQ==", 8, 5},
    {"ToBase64 nothing", [] { return S::ToBase64("a", 0); }, nullptr, 0, 0},
    {"Append n bytes", [] { S s; s.Append("abcdef", 3); return s; }, "abc", 5, 4},
    {"Insert without buffer", [] { S s; s.Insert(0, "abcd"); return s; }, "abcd", 6, 5},
    {"Append 0 bytes without buffer", [] { S s; s.Append("abc", 0); return s; }, "", 2, 1},
    {"Insert 0 bytes on count 0", [] { S s(10); s.Insert(0, "abc", 0); return s; }, "", 10, 1},
    {"Prepend char", [] { S s; s.Prepend('q'); return s; }, "q", 16, 2},
    {"Prepend text", [] { S s; s.Prepend("ab"); return s; }, "ab", 256, 3},
    {"Prepend on count 0", [] { S s(256); s.Prepend("ab"); return s; }, "ab", 256, 3},
    {"Format first buffer", [] { S s; s.Format("%s", "x"); return s; }, "x", 258, 2},
    {"Format 257 chars", [] { S s; s.Format("%s", std::string(257, 'a').c_str()); return s; }, nullptr, 258, 258},
    {"Format 258 chars", [] { S s; s.Format("%s", std::string(258, 'a').c_str()); return s; }, nullptr, 512, 259},
    {"Format 512 chars", [] { S s; s.Format("%s", std::string(512, 'a').c_str()); return s; }, nullptr, 768, 513},
    {"Format 1000 chars", [] { S s; s.Format("%s", std::string(1000, 'a').c_str()); return s; }, nullptr, 1024, 1001},
    {"Format 5000 chars", [] { S s; s.Format("%s", std::string(5000, 'a').c_str()); return s; }, nullptr, 5120, 5001},
    {"Format keeps a big buffer", [] { S s(2000); s.Format("%d", 5); return s; }, "5", 2000, 2},
    {"Format grows from 256", [] { S s("x"); s.Format("%s", std::string(300, 'a').c_str()); return s; }, nullptr, 512, 301},
    {"Replace grows to 256 steps", [] { S s("aaa"); s.Replace("a", std::string(100, 'b').c_str(), 1); return s; }, nullptr, 512, 301},
    {"Assign longer text: exact", [] { S s(8); s = "0123456789"; return s; }, "0123456789", 11, 11},
};

TEST(StringSizes, BuffersAreExactOrGrowIn256Steps)
{
    for (const SizeCase& c : kSizeCases) {
        SCOPED_TRACE(c.what);
        S s = c.make();
        // Capacity 0 and a missing buffer must go together, so a zero-sized allocation would fail
        // here.
        EXPECT_EQ(s.HasBuffer(), c.capacity != 0);
        if (c.text) {
            EXPECT_EQ(Text(s), c.text);
        }
        EXPECT_EQ(s.Capacity(), c.capacity);
        EXPECT_EQ(s.Count(), c.count);
        // The guard covers count 0, where subtracting the terminator would give -1.
        EXPECT_EQ(s.Length(), c.count > 0 ? c.count - 1 : 0);
    }
}

// A capacity of 16 holds 15 characters and the terminator. The 16th character needs 17 and moves
// to 256, and the 256th needs 257 and moves to 512.
TEST(StringSizes, AppendingCharsGrowsFrom16To256To512)
{
    S s;
    std::vector<int> caps;
    for (int i = 0; i < 300; ++i) {
        s += static_cast<char>('a' + i % 26);
        // Just the changes are recorded, so comparing the whole vector also rules out extra growth
        // steps in between.
        if (caps.empty() || caps.back() != s.Capacity())
            caps.push_back(s.Capacity());
    }
    EXPECT_EQ(caps, (std::vector<int>{16, 256, 512}));
    EXPECT_EQ(s.Length(), 300);
    EXPECT_EQ(s.Count(), 301);
    // Index 299 is the last character: 299 % 26 is 13, so it must be 'n'. This shows the text
    // survived both reallocations.
    EXPECT_EQ(s.At(299), static_cast<char>('a' + 299 % 26));
}

// ---------------------------------------------------------------------------
// Edits whose source is the string's own buffer (or a sharer's)

TEST(StringAliasing, OwnTextAsSource)
{
    // Each edit reads from the buffer it is changing. The source must be copied or re-based before
    // the old buffer is freed or overwritten, or the result mixes old and new text.
    struct Case {
        const char* what;
        int repeat;  // grows the text first so the edit must reallocate
        void (*edit)(S&);
        // Each 'T' is replaced by the original text and other characters stand for themselves, so
        // "[T-T]" on "ABCDE" means "[ABCDE-ABCDE]". A lone "*" marks the insert in the middle,
        // which this pattern cannot express.
        const char* expectedPattern;  // with "T" standing for the original text
    };
    const Case cases[] = {
        {"a += a", 1, [](S& a) { a += a; }, "TT"},
        {"Append(a.Data())", 1, [](S& a) { a.Append(a.Data()); }, "TT"},
        {"Append(a.Data(), n)", 1, [](S& a) { a.Append(a.Data(), a.Length()); }, "TT"},
        {"Insert(0, a.Data())", 1, [](S& a) { a.Insert(0, a.Data()); }, "TT"},
        {"Insert(1, a.Data())", 1, [](S& a) { a.Insert(1, a.Data()); }, "*"},
        {"Prepend(a)", 1, [](S& a) { a.Prepend(a); }, "TT"},
        {"Format %s%s", 1, [](S& a) { a.Format("%s%s", a.Data(), a.Data()); }, "TT"},
        {"Format %s-%s", 1, [](S& a) { a.Format("[%s-%s]", a.Data(), a.Data()); }, "[T-T]"},
        {"a = a.Data()", 1, [](S& a) { a = a.Data(); }, "T"},
        {"a = a", 1, [](S& a) { a = a; }, "T"},
    };
    // 200 bytes stay in the first 256-byte buffer, 255 fill it exactly, and
    // 700 pass the formatter's 1024-byte scratch when doubled.
    for (int len : {5, 200, 255, 700}) {
        std::string base;
        for (int i = 0; i < len; ++i)
            base += static_cast<char>('A' + i % 26);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " len " + std::to_string(len));
            // A fresh string per case and length, so one edit's growth cannot spare the next one
            // its reallocation.
            S a(base.c_str());
            c.edit(a);
            std::string want;
            if (std::string(c.expectedPattern) == "*") {
                // Inserting at 1 splits the source itself: "ABCDE" must become "A" + "ABCDE" +
                // "BCDE". Reading the source after the tail has been shifted would pick up moved
                // bytes.
                want = base.substr(0, 1) + base + base.substr(1);
            } else {
                for (const char* p = c.expectedPattern; *p; ++p)
                    want += *p == 'T' ? base : std::string(1, *p);
            }
            EXPECT_EQ(Text(a), want);
            // Text() stops at the first NUL, so the length is checked apart to catch a stray
            // terminator or a stale count.
            EXPECT_EQ(a.Length(), static_cast<int>(want.size()));
        }
    }
}

TEST(StringAliasing, SharerTextAndPatternsInOwnBuffer)
{
    // 400 characters and a terminator take a 512-byte buffer. Doubling needs 801, so the append
    // below cannot be done in place.
    std::string big(400, 'z');
    S a(big.c_str());
    S b(a);
    b += a;  // same buffer, must reallocate
    EXPECT_EQ(Text(a), big + big);
    // Both arguments point into the buffer that receives the output. The 1601 characters must be
    // formatted elsewhere before the old 800 are given up.
    b.Format("%s|%s", a.Data(), b.Data());
    EXPECT_EQ(Text(a), big + big + "|" + big + big);

    S r("abcabc");
    // The first replacement shortens the text and moves the pattern's own bytes. The second match
    // is found only if the pattern was saved beforehand.
    r.Replace(r.Data() + 3, "X", 1);  // pattern "abc" lives in r
    EXPECT_EQ(Text(r), "XX");
    S q("abcabc");
    // Each 'b' becomes "bc", giving "a" "bc" "c" twice. The text grows while the replacement still
    // points into it.
    q.Replace("b", q.Data() + 4, 1);  // replacement "bc" lives in q
    EXPECT_EQ(Text(q), "abccabcc");
    S m("xyxy");
    m.Remove(m.Data() + 2, 1);  // pattern "xy"
    EXPECT_EQ(Text(m), "");
    S n("ab<x>cd<");
    // The begin mark is the last '<' at index 7 and the end mark is ">cd<" from index 4. The span
    // runs from the first '<' at index 2 through the end mark, leaving "ab". Both marks have to
    // outlive the removal.
    n.Remove(n.Data() + 7, n.Data() + 4, 1);  // begin "<", end ">cd<"
    EXPECT_EQ(Text(n), "ab");
}

// ---------------------------------------------------------------------------
// Appending, inserting, concatenation

TEST(StringEditing, AppendInsertPrepend)
{
    S s;
    s.Append(static_cast<const char*>(nullptr));
    EXPECT_FALSE(s.HasBuffer());
    // 4000000000 does not fit a signed int, so this also shows that the unsigned value is not
    // printed as a negative number.
    s.AppendNum(-5).Append(',').AppendNum(4000000000u);
    EXPECT_EQ(Text(s), "-5,4000000000");
    // s.Length() has to be read after the two earlier inserts in the chain. By then it is 15, not
    // the initial 13, and '>' lands at the end.
    s.Insert(2, "X").Insert(0, "<", 1).Insert(s.Length(), ">");
    EXPECT_EQ(Text(s), "<-5X,4000000000>");
    std::string before = Text(s);
    // Positions from 0 to Length() inclusive are valid. One step outside on either side leaves the
    // text as it was.
    s.Insert(-1, "no");
    s.Insert(s.Length() + 1, "no");
    EXPECT_EQ(Text(s), before);
    // Each call puts its text in front of the previous one, so the order in the result is
    // reversed. An empty string changes nothing.
    s.Prepend('!').Prepend(S("ab")).Prepend(S(""));
    EXPECT_EQ(Text(s), "ab!<-5X,4000000000>");

    // Binary bytes through Append with a count.
    S bin;
    // With an explicit count the zero byte is copied as data. The checks use Length() and At()
    // because Text() would show just "a".
    bin.Append("a\0b", 3);
    EXPECT_EQ(bin.Length(), 3);
    EXPECT_EQ(bin.At(2), 'b');

    S none;
    EXPECT_EQ(Text(none + "x"), "x");
    // A null right operand counts as empty text.
    EXPECT_EQ(Text(S("x") + static_cast<const char*>(nullptr)), "x");
}

// ---------------------------------------------------------------------------
// Removing, replacing, trimming

struct EditCase {
    const char* what;
    const char* input;
    void (*edit)(S&);
    const char* expected;
};

// The last argument of the text forms is the case flag: 1 matches exactly, 0 ignores case.
// Scanning continues behind each match and does not look again at what has closed up, so removing
// "ab" from "aabb" leaves "ab". In span removal both marks go too, and a begin mark without an end
// mark stays: "a<b>c<d>e<f" becomes "ace<f". An empty begin mark matches at the current position,
// and an empty end mark removes the begin marks alone.
const EditCase kEditCases[] = {
    {"Remove pos,n", "abcdef", [](S& s) { s.Remove(1, 2); }, "adef"},
    {"Remove to end", "abcdef", [](S& s) { s.Remove(2, 4); }, "ab"},
    {"Remove negative n cuts", "abcdef", [](S& s) { s.Remove(3, -1); }, "abc"},
    {"Remove n 0", "abcdef", [](S& s) { s.Remove(3, 0); }, "abcdef"},
    {"Remove pos out of range", "abc", [](S& s) { s.Remove(3, 1); s.Remove(-1, 1); }, "abc"},
    {"Remove huge n", "abc", [](S& s) { s.Remove(1, INT_MAX); }, "a"},
    {"RemoveLeft", "abcdef", [](S& s) { s.RemoveLeft(2); }, "cdef"},
    {"RemoveRight", "abcdef", [](S& s) { s.RemoveRight(2); }, "abcd"},
    {"RemoveRight more than length", "abc", [](S& s) { s.RemoveRight(9); }, ""},
    {"Remove char", "a,b,,c", [](S& s) { s.Remove(','); }, "abc"},
    {"Remove text case-insensitive", "xAbyabz", [](S& s) { s.Remove("ab", 0); }, "xyz"},
    {"Remove text case-sensitive", "xAbyabz", [](S& s) { s.Remove("ab", 1); }, "xAbyz"},
    {"Remove no rescan behind", "aabb", [](S& s) { s.Remove("ab", 1); }, "ab"},
    {"Remove empty pattern", "abc", [](S& s) { s.Remove("", 1); s.Remove(static_cast<const char*>(nullptr), 1); }, "abc"},
    {"Remove span", "select x limit 10;", [](S& s) { s.Remove("limit", ";", 0); }, "select x "},
    {"Remove span case flag", "select x LIMIT 10;", [](S& s) { s.Remove("limit", ";", 1); }, "select x LIMIT 10;"},
    {"Remove span <>", "<>", [](S& s) { s.Remove("<", ">", 1); }, ""},
    {"Remove spans", "a<b>c<d>e<f", [](S& s) { s.Remove("<", ">", 1); }, "ace<f"},
    {"Remove span empty begin", "a;b;c", [](S& s) { s.Remove("", ";", 1); }, "c"},
    {"Remove span empty end", "a<b<c", [](S& s) { s.Remove("<", "", 1); }, "abc"},
    {"Remove span both empty", "abc", [](S& s) { s.Remove("", "", 1); }, "abc"},
    {"Remove span NULL", "a<b>", [](S& s) { s.Remove("<", nullptr, 1); }, "a<b>"},
    {"Replace char", "a-b-c", [](S& s) { s.Replace('-', '+'); }, "a+b+c"},
    {"Replace no rescan", "aaa", [](S& s) { s.Replace("a", "aa", 1); }, "aaaaaa"},
    {"Replace shorter", "one two one", [](S& s) { s.Replace("one", "1", 1); }, "1 two 1"},
    {"Replace case-insensitive", "One ONE one", [](S& s) { s.Replace("one", "x", 0); }, "x x x"},
    {"Replace empty r removes with flag", "aAa", [](S& s) { s.Replace("a", "", 1); }, "A"},
    {"Replace NULL r removes any case", "aAa", [](S& s) { s.Replace("a", nullptr, 1); }, ""},
    {"Replace empty pattern", "abc", [](S& s) { s.Replace("", "x", 1); }, "abc"},
    {"TrimLeft blanks only", "   ", [](S& s) { s.TrimLeft(); }, ""},
    {"Trim spaces and tabs", " \t a b \t ", [](S& s) { s.Trim(); }, "a b"},
    {"TrimRight keeps other", "a\n ", [](S& s) { s.TrimRight(); }, "a\n"},
};

TEST(StringEditing, RemoveReplaceTrim)
{
    for (const EditCase& c : kEditCases) {
        SCOPED_TRACE(c.what);
        S s(c.input);
        c.edit(s);
        EXPECT_EQ(Text(s), c.expected);
        // The count must follow each edit and include the terminator, even when the text ends up
        // empty and the count is 1.
        EXPECT_EQ(s.Count(), static_cast<int>(std::strlen(c.expected)) + 1);
    }
    S blanks("   ");
    blanks.TrimLeft();
    EXPECT_EQ(blanks.Count(), 1);
    // S(256) has a buffer but count 0. Trimming must leave that 0 and not step back from a last
    // character that does not exist.
    S empty(256);
    empty.TrimRight();
    empty.TrimLeft();
    EXPECT_EQ(empty.Count(), 0);
    S none;
    none.Trim();
    // Edits on a string without a buffer do nothing and must not allocate one.
    none.Remove(0, 1);
    none.Replace("a", "b", 1);
    EXPECT_FALSE(none.HasBuffer());
}

// These helpers edit a plain char array in place and ignore case: "x" also removes 'X'.
TEST(StringEditing, ExportedRemovalHelpers)
{
    struct Case {
        const char* input;
        const char* find;
        const char* end;  // non-null: span removal
        // 0 stops after the first match, nonzero goes on to the end of the text.
        int all;
        const char* expected;
        // Where the first removal happened, or -1 if nothing was removed. Later removals do not
        // change it: "aXbxc" loses two characters and still reports 1.
        int offset;
    };
    const Case cases[] = {
        {"aXbxc", "x", nullptr, 1, "abc", 1},
        {"aXbxc", "x", nullptr, 0, "abxc", 1},
        {"abc", "z", nullptr, 1, "abc", -1},
        {"abc", "", nullptr, 1, "abc", -1},
        {"a<B>c<d>e", "<", ">", 0, "ac<d>e", 1},
        {"a<B>c<d>e", "<b", ">", 1, "ac<d>e", 1},
        {"a<B>c<d>e", "<", ">", 1, "ace", 1},
        {"a<b", "<", ">", 1, "a<b", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.input) + " / " + c.find);
        // A writable copy is needed because string literals must not be modified. Inputs have to
        // stay below 64 characters.
        char buf[64];
        std::strcpy(buf, c.input);
        int r = c.end ? TStringRemoveRange(buf, c.find, c.end, c.all) : TStringRemove(buf, c.find, c.all);
        EXPECT_STREQ(buf, c.expected);
        EXPECT_EQ(r, c.offset);
    }
}

// ---------------------------------------------------------------------------
// Reading and searching

TEST(StringReading, MidSearchCompare)
{
    S s("hello world");
    EXPECT_EQ(Text(s.Mid(6, 3)), "wor");
    // A count of -1 asks for the rest of the text, whereas -2 further down gives an empty string.
    EXPECT_EQ(Text(s.Mid(6, -1)), "world");
    EXPECT_EQ(Text(s.Mid(6, 100)), "world");
    // Starting exactly at the end is valid and yields an empty string with a buffer. One position
    // further, or a negative one, yields no buffer.
    S atEnd = s.Mid(s.Length(), 5);
    EXPECT_TRUE(atEnd.HasBuffer());
    EXPECT_EQ(Text(atEnd), "");
    EXPECT_FALSE(s.Mid(s.Length() + 1, 5).HasBuffer());
    EXPECT_FALSE(s.Mid(-1, 5).HasBuffer());
    EXPECT_EQ(Text(s.Mid(2, -2)), "");
    EXPECT_EQ(Text(s.Left(-2)), "");
    EXPECT_EQ(Text(s.Left(5)), "hello");
    EXPECT_EQ(Text(s.Right(5)), "world");
    // Asking for 50 of 11 characters is not clipped as Mid(6, 100) is; the result has no buffer.
    EXPECT_EQ(Text(s.Right(50)), "<null>");

    EXPECT_EQ(s.IndexOf('o'), 4);
    EXPECT_EQ(s.IndexOf('o', 5), 7);
    // A negative start searches from the beginning, while a start at the length (11) finds
    // nothing.
    EXPECT_EQ(s.IndexOf('o', -3), 4);
    EXPECT_EQ(s.IndexOf('o', 11), -1);
    EXPECT_EQ(s.IndexOf('z'), -1);
    EXPECT_EQ(s.LastIndexOf('o'), 7);
    EXPECT_EQ(s.IndexOf("WORLD", false), 6);
    EXPECT_EQ(s.IndexOf("WORLD", true), -1);
    EXPECT_EQ(s.IndexOf("o", 5, true), 7);
    EXPECT_EQ(s.IndexOf("o", 11, true), -1);
    EXPECT_TRUE(s.Contains("lo w"));
    EXPECT_EQ(s.At(0), 'h');
    // Index 11 is the terminator's position. It reads 0, as do positions outside the text, so 0
    // alone does not tell them apart from a stored zero byte.
    EXPECT_EQ(s.At(11), 0);
    EXPECT_EQ(s.At(-1), 0);
    EXPECT_TRUE(s.StartsWith("HELLO", false));
    EXPECT_FALSE(s.StartsWith("HELLO", true));
    EXPECT_FALSE(s.StartsWith(static_cast<const char*>(nullptr)));
    EXPECT_TRUE(s.StartsWith('h'));
    EXPECT_TRUE(s.EndsWith('d'));

    S none;
    EXPECT_EQ(none.IndexOf('a'), -1);
    EXPECT_EQ(none.IndexOf("a"), -1);
    EXPECT_EQ(none.LastIndexOf('a'), -1);
    EXPECT_FALSE(none.StartsWith("a"));
    EXPECT_FALSE(none.EndsWith('a'));
    EXPECT_EQ(none.Data(), nullptr);
    // The terminator is not a last character, so an empty string does not end with 0.
    EXPECT_FALSE(S("").EndsWith(0));

    // Compare treats null, "" and a missing buffer as the same empty text, although HasBuffer()
    // tells them apart.
    EXPECT_EQ(S("").Compare(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(S("x").Compare(static_cast<const char*>(nullptr)), 1);
    EXPECT_EQ(S("x").Compare(""), 1);
    EXPECT_EQ(none.Compare(""), 0);
    EXPECT_LT(none.Compare("a"), 0);
    EXPECT_EQ(S("abc").Compare("ABC", false), 0);
    EXPECT_NE(S("abc").Compare("ABC", true), 0);
    EXPECT_TRUE(S("abc") == "abc");
    EXPECT_TRUE("abc" == S("abc"));
    EXPECT_TRUE(S("abc") != S("abd"));
}

// ---------------------------------------------------------------------------
// Numbers (32-bit long results)

TEST(StringNumbers, ToLongAndToULong)
{
    struct Case {
        const char* text;
        int32_t asLong;
        uint32_t asULong;
    };
    // ToLong clamps to the signed range, so "0x80000000" gives INT32_MAX and does not wrap.
    // ToULong accepts magnitudes up to UINT32_MAX and negates modulo 2^32: "-3000000000" becomes
    // 4294967296 - 3000000000 = 1294967296. Larger magnitudes give UINT32_MAX even with a minus
    // sign. A sign may follow "0x", and a leading 0 does not mean octal.
    const Case cases[] = {
        {"0x1F", 31, 31},
        {"0X1f", 31, 31},
        {"0x", 0, 0},
        {" -12abc", -12, 0xFFFFFFF4u},
        {"+7", 7, 7},
        {"", 0, 0},
        {"abc", 0, 0},
        {"- 5", 0, 0},
        {"2147483647", INT32_MAX, 2147483647u},
        {"2147483648", INT32_MAX, 2147483648u},
        {"3000000000", INT32_MAX, 3000000000u},
        {"-2147483648", INT32_MIN, 2147483648u},
        {"-3000000000", INT32_MIN, 1294967296u},
        {"4294967295", INT32_MAX, UINT32_MAX},
        {"4294967296", INT32_MAX, UINT32_MAX},
        {"-4294967296", INT32_MIN, UINT32_MAX},
        {"99999999999999999999999", INT32_MAX, UINT32_MAX},
        {"0x7fffffff", INT32_MAX, 0x7FFFFFFFu},
        {"0x80000000", INT32_MAX, 0x80000000u},
        {"0xFFFFFFFF", INT32_MAX, 0xFFFFFFFFu},
        {"0x100000000", INT32_MAX, UINT32_MAX},
        {"0x-10", -16, 0xFFFFFFF0u},
        {"010", 10, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(S::ToLong(c.text), c.asLong);
        EXPECT_EQ(S::ToULong(c.text), c.asULong);
        // The member forms must agree with the static ones for each text.
        EXPECT_EQ(S(c.text).ToLong(), c.asLong);
        EXPECT_EQ(S(c.text).ToULong(), c.asULong);
    }
    EXPECT_EQ(S::ToLong(static_cast<const char*>(nullptr)), 0);
    EXPECT_EQ(S::ToULong(static_cast<const char*>(nullptr)), 0u);
    EXPECT_EQ(S().ToLong(), 0);
    EXPECT_TRUE(S("0x1").IsHexNumFormat());
    // The prefix alone is not a hex number; at least one digit has to follow.
    EXPECT_FALSE(S("0x").IsHexNumFormat());
    EXPECT_FALSE(S("1x1").IsHexNumFormat());

    char* end = nullptr;
    EXPECT_EQ(TStringTraits::TStrToL("12z", &end, 10), 12);
    EXPECT_STREQ(end, "z");
    // Without any digit the end pointer goes back to the very start, before the skipped blanks, so
    // a caller can detect that nothing was converted.
    EXPECT_EQ(TStringTraits::TStrToUL("  x", &end, 10), 0u);
    EXPECT_STREQ(end, "  x");
    // Exactly enough for INT_MIN: 11 characters and the terminator. INT_MIN is the hard value
    // because its magnitude does not fit an int.
    char buf[12];
    EXPECT_STREQ(TStringTraits::TIToA(INT_MIN, buf), "-2147483648");
}

// ---------------------------------------------------------------------------
// Tokens

TEST(StringTokens, NextToken)
{
    struct Case {
        const char* input;
        int delim;
        int quotes;
        // Size of the output buffer including the terminator, so 4 leaves room for three
        // characters.
        int room;
        std::vector<std::string> tokens;  // "text/len" when the length differs
    };
    // A quote groups text just at the start of a token; inside "ab\"c" it is an ordinary
    // character. A doubled quote within a group yields one, and an unclosed group runs to the end.
    // A trailing delimiter produces a final empty token. A token that does not fit is cut but
    // reports its full length: "abcdef" with room 4 gives "abc/6".
    const Case cases[] = {
        {"a,b,c", ',', 0, 16, {"a", "b", "c"}},
        {"a,,b", ',', 0, 16, {"a", "", "b"}},
        {"a,", ',', 0, 16, {"a", ""}},
        {"", ',', 0, 16, {""}},
        {"\"x,y\",z", ',', 1, 16, {"x,y", "z"}},
        {"\"x,y\",z", ',', 0, 16, {"\"x", "y\"", "z"}},
        {"ab\"c,d", ',', 1, 16, {"ab\"c", "d"}},
        {"\"a\"\"b\",c", ',', 1, 16, {"a\"b", "c"}},
        {"\"open,end", ',', 1, 16, {"open,end"}},
        {"\"\",x", ',', 1, 16, {"", "x"}},
        {"abcdef,g", ',', 0, 4, {"abc/6", "g"}},
        {"abcdef", ',', 0, 1, {"/6"}},
        {"k v", ' ', 1, 16, {"k", "v"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.input);
        std::vector<std::string> got;
        const char* p = c.input;
        // The bound turns a tokenizer that fails to advance into a failed comparison instead of an
        // endless loop.
        for (int guard = 0; guard < 20; ++guard) {
            // Filled with '#' rather than zeros, so a terminator that was not written is not
            // hidden by zeroed memory.
            std::vector<char> out(static_cast<size_t>(c.room), '#');
            // Goes in as the room available and comes back as the token's length, so it must be
            // set again before each call.
            int len = c.room;
            const char* next = TStringNextToken(p, out.data(), len, c.delim, c.quotes);
            std::string tok(out.data());
            if (static_cast<size_t>(len) != tok.size())
                tok += "/" + std::to_string(len);
            got.push_back(tok);
            // Null marks the token just read as the last one, which is why it is stored before
            // this check.
            if (!next)
                break;
            p = next;
        }
        EXPECT_EQ(got, c.tokens);
    }
    char out[4];
    int len = 4;
    // Null input still sets both outputs: an empty token and length 0.
    EXPECT_EQ(S::NextToken(nullptr, out, len, ',', 1), nullptr);
    EXPECT_STREQ(out, "");
    EXPECT_EQ(len, 0);
}

// ---------------------------------------------------------------------------
// Formatting

std::string FormatV(S& s, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Gives the test a real va_list to pass on, since VSPrintf takes one instead of variable
// arguments.
std::string FormatV(S& s, const char* fmt, ...)
{
    va_list ap;
    va_start(ap, fmt);
    s.VSPrintf(fmt, ap);
    va_end(ap);
    return Text(s);
}

TEST(StringFormat, RetriesReuseTheArguments)
{
    // Each attempt needs its own copy of the argument list: a text longer
    // than every intermediate buffer must come out whole, numbers included.
    S s;
    std::string longText(3000, 'q');
    // The 22 behind the long text is the telling part: a retry with an already consumed list would
    // read a wrong value there. The result has 3006 characters and needs 3007, which rounds up to
    // 3072.
    EXPECT_EQ(FormatV(s, "%d:%s:%d", 11, longText.c_str(), 22), "11:" + longText + ":22");
    EXPECT_EQ(FormatV(s, "%s", ""), "");
    EXPECT_EQ(s.Count(), 1);
    S shared(s);
    s.Format("%05d", 42);
    EXPECT_EQ(Text(shared), "00042");
    // Shorter text does not shrink the buffer. It was rewritten in place, which is also why the
    // sharer sees the new number.
    EXPECT_EQ(s.Capacity(), 3072);
}

} // namespace
