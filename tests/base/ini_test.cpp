// INI files: the line grammar, sort modes, lookups, the writer's exact
// output, round trips of awkward values, refused line breaks, and saving
// through a temporary file.
#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "TInI.h"
#include "base/test_util.h"

namespace {

using t120test::TempDir;
using t120test::ReadFile;

// "[section]" for each section, then "key=value" for each of its entries.
std::vector<std::string> Dump(const TInI& ini)
{
    std::vector<std::string> out;
    for (uint32_t i = 0; i < ini.GetCount(); ++i) {
        TInISection* s = ini[i];
        out.push_back(std::string("[") + s->GetSectionName() + "]");
        // This loop has no bound of its own. GetItemAt returns 0 once j passes the last entry,
        // which ends it, and the texts behind k and v are copied into strings at once, so the
        // result does not depend on ini staying alive.
        for (int j = 0;; ++j) {
            char* k = nullptr;
            char* v = nullptr;
            if (!s->GetItemAt(j, k, v))
                break;
            out.push_back(std::string(k) + "=" + v);
        }
    }
    return out;
}


// ---------------------------------------------------------------------------
// Grammar

struct GrammarCase {
    // Used for the trace message, so a failing row names itself.
    const char* what;
    const char* text;
    // What Dump must return, so it fixes the order of sections and entries as well as their texts.
    std::vector<std::string> expected;
};

// The C++ compiler removes one level of backslashes before the parser sees a row: "\"say
// \\\"hi\\\" now\"" is the file text "say \"hi\" now" with its outer quotes, and the parsed value
// is say "hi" now. Section names match without regard to case, so in the repeated section row [S]
// adds c=3 to [s], and Dump lists it ahead of [t]. A last header that has no line break yields no
// section, while a last entry without one is kept.
const GrammarCase kGrammar[] = {
    {"comment after a blank", "[MCU]\r\n  host = 10.0.0.1 ;main\r\n", {"[MCU]", "host=10.0.0.1"}},
    {"semicolon without blank stays", "[s]\nkey=a;b\n", {"[s]", "key=a;b"}},
    {"semicolon after blank cuts", "[s]\nkey = a ;b\n", {"[s]", "key=a"}},
    {"comment line", "[s]\n; note = x\n;k=v\nk2=v2\n", {"[s]", "k2=v2"}},
    {"escaped quotes in a quoted value", "[s]\nk = \"say \\\"hi\\\" now\"\n", {"[s]", "k=say \"hi\" now"}},
    {"escaped backslash in a quoted value", "[s]\nk = \"C:\\\\dir\"\n", {"[s]", "k=C:\\dir"}},
    {"plain backslash is ordinary", "[s]\nk = C:\\dir\\x\n", {"[s]", "k=C:\\dir\\x"}},
    {"quoted value keeps blanks", "[s]\nk = \"  a  \"\n", {"[s]", "k=  a  "}},
    {"unclosed quote stays", "[s]\nk = \"abc\n", {"[s]", "k=\"abc"}},
    {"continuation LF", "[s]\nk = abc\\\ndef\nz=1\n", {"[s]", "k=abcdef", "z=1"}},
    {"continuation CRLF", "[s]\r\nk = abc\\\r\n  def\r\nz=1\r\n", {"[s]", "k=abc  def", "z=1"}},
    {"continuation at the end", "[s]\nk = abc\\\n", {"[s]", "k=abc"}},
    {"backslash at the very end", "[s]\nk = \"ab\\", {"[s]", "k=\"ab"}},
    {"lines before the first section", "x=1\nnoeq\n[s]\ny=2\n", {"[s]", "y=2"}},
    {"line without equals ignored", "[s]\njust words\ny=2\n", {"[s]", "y=2"}},
    {"final header without line break", "[s]\ny=2\n[t]", {"[s]", "y=2"}},
    {"final entry without line break", "[s]\ny=2", {"[s]", "y=2"}},
    {"quoted key may hold equals", "[s]\n\"a=b\" = c\n", {"[s]", "\"a=b\"=c"}},
    {"repeated section continues", "[s]\na=1\n[t]\nb=2\n[S]\nc=3\n", {"[s]", "a=1", "c=3", "[t]", "b=2"}},
    {"empty key dropped", "[s]\n = v\nk=\n", {"[s]", "k="}},
    {"later equals stay in the value", "[s]\nurl = a=b=c\n", {"[s]", "url=a=b=c"}},
    {"tabs are not trimmed", "[s]\nk =\tv\t\n", {"[s]", "k=\tv\t"}},
    {"section name as it stands", "  [ a b ]  \n k = v\n", {"[ a b ]", "k=v"}},
    {"section header with comment", "[s] ;note\nk=v\n", {"[s]", "k=v"}},
    {"duplicate keys kept in file order", "[s]\nk=1\nk=2\n", {"[s]", "k=1", "k=2"}},
    {"bare CR line ends", "[s]\rk=v\rj=w", {"[s]", "k=v", "j=w"}},
    {"empty text", "", {}},
};

TEST(IniGrammar, Lines)
{
    for (const GrammarCase& c : kGrammar) {
        SCOPED_TRACE(c.what);
        // A new object for each row keeps the entries of one case out of the next.
        TInI ini(0);
        ini.Parse(c.text, 0);
        EXPECT_EQ(Dump(ini), c.expected);
    }
}

TEST(IniGrammar, LookupsAndNumbers)
{
    // 3000000000 is above INT32_MAX (2147483647) but fits in 32 unsigned bits, so one entry serves
    // to test both number readers.
    char text[] = "[MCU]\nHost = h\nport = 0x10\nempty =\nneg = -3\nbig = 3000000000\n";
    TInI ini(text, 0, 0);
    EXPECT_STREQ(ini.GetString("mcu", "HOST", "d"), "h");
    EXPECT_STREQ(ini.GetString("MCU", "absent", "d"), "d");
    EXPECT_STREQ(ini.GetString("nosuch", "host", "d"), "d");
    EXPECT_EQ(ini.GetInt("MCU", "port", 7), 16);
    // A key that is there with an empty value reads as 0. The default of 7 is for a key that is
    // not there, as the next check shows.
    EXPECT_EQ(ini.GetInt("MCU", "empty", 7), 0);
    EXPECT_EQ(ini.GetInt("MCU", "absent", 7), 7);
    // The signed reader is expected to stop at its upper limit rather than wrap to a negative
    // number.
    EXPECT_EQ(ini.GetInt("MCU", "big", 7), INT32_MAX);
    EXPECT_EQ(ini.GetUint("MCU", "big", 7), 3000000000u);
    // A negative text wraps in the unsigned reader: 2^32 - 3 = 4294967293 = 0xFFFFFFFD.
    EXPECT_EQ(ini.GetUint("MCU", "neg", 7), 0xFFFFFFFDu);

    // The parsed text is a private copy: the caller's array is untouched.
    EXPECT_EQ(std::string(text, 6), "[MCU]\n");
}

// ---------------------------------------------------------------------------
// Sections, entries, sort modes

TEST(IniEntries, SortModes)
{
    struct Case {
        int mode;
        std::vector<const char*> keys;
        std::vector<std::string> expected;
    };
    // The keys go in unsorted, and each one is its own value. Mode 0 must keep the order of
    // insertion, mode 1 must sort by name, and mode 2 must sort by length, so "ccc", "a", "bb"
    // comes out as lengths 1, 2, 3.
    const Case cases[] = {
        {0, {"b", "A", "c"}, {"[s]", "b=b", "A=A", "c=c"}},
        {1, {"b", "A", "c"}, {"[s]", "A=A", "b=b", "c=c"}},
        {2, {"ccc", "a", "bb"}, {"[s]", "a=a", "bb=bb", "ccc=ccc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.mode);
        TInI ini(c.mode);
        for (const char* k : c.keys)
            EXPECT_EQ(ini.SetString("s", k, k), 1);
        EXPECT_EQ(Dump(ini), c.expected);
    }

    // Sections sort too, and lookups are case-insensitive (mode 1) or by
    // length alone (mode 2).
    TInI sorted(1);
    // Plain byte order would put "C" (0x43) ahead of "a" (0x61). Finding "a" first and "C" last
    // shows that the sort ignores case.
    sorted.CreateSection("b");
    sorted.CreateSection("C");
    sorted.CreateSection("a");
    ASSERT_EQ(sorted.GetCount(), 3u);
    EXPECT_STREQ(sorted[0]->GetSectionName(), "a");
    EXPECT_STREQ(sorted[2]->GetSectionName(), "C");
    // The start value is no valid index, so the check for 2 below proves that GetSection wrote to
    // it.
    int pos = -7;
    EXPECT_EQ(sorted.GetSection("c", &pos), sorted[2]);
    EXPECT_EQ(pos, 2);
    // "bb" sorts after "b" at index 1 and before "C" at index 2, so a new section of that name
    // would go in at 2.
    EXPECT_EQ(sorted.GetSection("bb", &pos), nullptr);
    EXPECT_EQ(pos, 2);  // the insertion place

    TInI plain(0);
    plain.CreateSection("x");
    // In an unsorted list there is no insertion place to report, so a failed search sets the
    // position to -1.
    EXPECT_EQ(plain.GetSection("y", &pos), nullptr);
    EXPECT_EQ(pos, -1);

    TInI byLength(2);
    // "ab" and "zz" both have length 2, which makes them the same key in this mode.
    byLength.SetString("s", "ab", "1");
    EXPECT_STREQ(byLength.GetString("s", "zz", "d"), "1");
}

TEST(IniEntries, SetReplaceDelete)
{
    char text[] = "[s]\nk = file\n";
    TInI ini(text, 0, 0);
    // This is a pointer and not a copy. It is passed back in as the new value below, so SetString
    // has to copy the text before it lets go of the old value. The test does not read it after
    // that call.
    const char* old = ini.GetString("s", "k", nullptr);
    ASSERT_STREQ(old, "file");
    EXPECT_EQ(ini.SetString("s", "K", old), 1);  // value taken from the entry itself
    EXPECT_STREQ(ini.GetString("s", "k", nullptr), "file");
    EXPECT_EQ(ini.SetString("s", "k", "new"), 1);
    EXPECT_EQ(ini.SetString("s", "k", "newer"), 1);
    EXPECT_STREQ(ini.GetString("s", "k", nullptr), "newer");
    EXPECT_EQ(ini.SetInt("s", "i", -5), 1);
    // 4000000000 does not fit in a signed 32-bit int, so a signed conversion on the way to text
    // would show up as a negative number.
    EXPECT_EQ(ini.SetUint("s", "u", 4000000000u), 1);
    EXPECT_STREQ(ini.GetString("s", "i", nullptr), "-5");
    EXPECT_STREQ(ini.GetString("s", "u", nullptr), "4000000000");

    // An empty or null key, a null value and a null section name are each refused with 0. The Dump
    // further down shows that none of these calls left an entry behind.
    EXPECT_EQ(ini.SetString("s", "", "v"), 0);
    EXPECT_EQ(ini.SetString("s", nullptr, "v"), 0);
    EXPECT_EQ(ini.SetString("s", "n", nullptr), 0);
    EXPECT_EQ(ini.SetString(nullptr, "n", "v"), 0);

    EXPECT_EQ(ini.DeleteValue("s", "i"), 1);
    // Deleting reports whether something was removed, so the second call for the same key gives 0.
    EXPECT_EQ(ini.DeleteValue("s", "i"), 0);
    EXPECT_EQ(ini.DeleteValue("nosuch", "k"), 0);
    EXPECT_EQ(Dump(ini), (std::vector<std::string>{"[s]", "k=newer", "u=4000000000"}));
    char* k;
    char* v;
    // Two entries are left, k and u, so index 2 is the first one past the end. A negative index
    // must be refused too, as the parameter is signed.
    EXPECT_EQ(ini[0]->GetItemAt(2, k, v), 0);
    EXPECT_EQ(ini[0]->GetItemAt(-1, k, v), 0);

    EXPECT_EQ(ini.DeleteSection("S"), 1);
    EXPECT_EQ(ini.DeleteSection("S"), 0);
    EXPECT_EQ(ini.GetCount(), 0u);
    // After Close the object must still answer lookups, now with the default.
    ini.Close();
    EXPECT_STREQ(ini.GetString("s", "k", "gone"), "gone");
}

// ---------------------------------------------------------------------------
// Files

TEST(IniFiles, OpenStates)
{
    TempDir dir;
    TInI missing(dir.File("absent.ini").c_str(), 0);
    // The constructor has no return value, so a failed open shows in GetState. The object stays
    // usable: it has no sections and its lookups give the default.
    EXPECT_EQ(missing.GetState(), TFILE_CANNOT_OPEN);
    EXPECT_EQ(missing.GetCount(), 0u);
    EXPECT_STREQ(missing.GetString("a", "b", "def"), "def");

    std::string empty = dir.Write("empty.ini", "");
    TInI e(0);
    // Open returns 0 here although the file could be opened. The result alone therefore does not
    // tell an empty file from an absent one, and GetState does.
    EXPECT_EQ(e.Open(empty.c_str()), 0);
    EXPECT_EQ(e.GetState(), TFILE_PLAIN);

    std::string good = dir.Write("good.ini", "[a]\nx = 1\n");
    TInI g(0);
    EXPECT_EQ(g.Open(good.c_str()), 1);
    EXPECT_EQ(g.GetState(), TFILE_PLAIN);
    // Opening again replaces the content instead of adding to it.
    EXPECT_EQ(g.Open(good.c_str()), 1);
    EXPECT_EQ(Dump(g), (std::vector<std::string>{"[a]", "x=1"}));
    // A failed Open also drops what was loaded before, so the object does not keep content from
    // another file.
    EXPECT_EQ(g.Open(dir.File("absent.ini").c_str()), 0);
    EXPECT_EQ(g.GetCount(), 0u);
}

TEST(IniFiles, SaveWritesTheExactFormat)
{
    TempDir dir;
    std::string path = dir.File("out.ini");
    TInI ini(0);
    ini.SetString("A", "k", "v");
    ini.SetString("A", "q", "say \"hi\"");
    ini.SetString("B", "p", "C:\\x");
    // An empty value is written without quotes, which leaves a blank after the equals sign at the
    // end of the line.
    ini.SetString("B", "e", "");
    ASSERT_EQ(ini.Save(path.c_str()), 1);
    // Lines end in CR LF, and a value holding a quote or a backslash is put in quotes with those
    // characters escaped. In the file, C:\x becomes "C:\\x" and plain v stays bare.
    EXPECT_EQ(ReadFile(path), "[A]\r\nk = v\r\nq = \"say \\\"hi\\\"\"\r\n[B]\r\np = \"C:\\\\x\"\r\ne = \r\n");

    // A value read in the escaped quoted form is written back the same way.
    TInI back(path.c_str(), 0);
    std::string again = dir.File("again.ini");
    ASSERT_EQ(back.Save(again.c_str()), 1);
    EXPECT_EQ(ReadFile(again), ReadFile(path));
}

TEST(IniFiles, AwkwardValuesRoundTrip)
{
    // The values use the characters that mean something to the parser: quotes, backslashes, blanks
    // at either end, a semicolon after a blank, equals signs and brackets. Blanks at the ends
    // would be trimmed, and " ;" would start a comment, if the writer left such values unquoted.
    const char* values[] = {
        "plain",
        "",
        "say \"hi\"",
        "\"quoted\"",
        "\"",
        "\\",
        "\\\"",
        "C:\\dir\\",
        "  leading",
        "trailing  ",
        " both ",
        " ",
        "a ;b",
        " ;",
        ";start",
        "; ;x",
        "semi;colon",
        "x = y",
        "a=b=c",
        "[notasection]",
        "tab\tin\t",
        "\xC3\xBC\xE4\xB8\xAD",
        "ends with \\ and \" ;",
    };
    TempDir dir;
    std::string path = dir.File("rt.ini");
    // Mode 2 is left out because it compares keys by length alone, so k0 to k9 could not be told
    // apart.
    for (int mode : {0, 1}) {
        TInI ini(mode);
        // Numbers the keys k0 to k22 in the order of the array.
        int i = 0;
        for (const char* v : values)
            ASSERT_EQ(ini.SetString("S", ("k" + std::to_string(i++)).c_str(), v), 1) << v;
        ASSERT_EQ(ini.Save(path.c_str()), 1);
        TInI back(path.c_str(), mode);
        // An assertion that ends the test, because back[0] is used right after it.
        ASSERT_EQ(back.GetCount(), 1u);
        EXPECT_EQ(back[0]->GetCount(), static_cast<uint32_t>(i));
        // Counting starts again so that the same key names are built. Values are looked up by name
        // and not by position, since mode 1 stores the entries in another order.
        i = 0;
        for (const char* v : values) {
            const char* got = back.GetString("S", ("k" + std::to_string(i++)).c_str(), nullptr);
            ASSERT_NE(got, nullptr) << v;
            EXPECT_STREQ(got, v) << "mode " << mode << " file:\n" << ReadFile(path);
        }
    }
}

TEST(IniFiles, LineBreaksCannotInjectLines)
{
    TempDir dir;
    std::string path = dir.File("inj.ini");
    TInI ini(0);
    // A valid value goes in first, so the check after the loop can show that refused calls did not
    // change it.
    ASSERT_EQ(ini.SetString("S", "k", "ok"), 1);
    // The texts cover CR LF, a lone LF, a lone CR, a break with nothing else, and a break after a
    // backslash. The loop tries each one as a value, a key and a section name.
    const char* attacks[] = {"x\r\n[evil]\r\nk=v", "x\n[evil]", "x\r[evil]", "\r\n", "a\\\r\nb = c"};
    for (const char* a : attacks) {
        SCOPED_TRACE(a);
        EXPECT_EQ(ini.SetString("S", "k", a), 0);
        EXPECT_EQ(ini.SetString("S", a, "v"), 0);
        EXPECT_EQ(ini.SetString(a, "k", "v"), 0);
        EXPECT_EQ(ini.CreateSection(a), nullptr);
    }
    // Names that would read back as an entry or lose their header.
    for (const char* name : {"a=b", "x ;y", "evil]\n[x"})
        EXPECT_EQ(ini.CreateSection(name), nullptr) << name;
    EXPECT_STREQ(ini.GetString("S", "k", nullptr), "ok");

    ASSERT_EQ(ini.Save(path.c_str()), 1);
    TInI back(path.c_str(), 0);
    EXPECT_EQ(Dump(back), (std::vector<std::string>{"[S]", "k=ok"}));
    EXPECT_EQ(back.GetSection("evil"), nullptr);
}

// A value read from a file can hold line breaks: "\\" before a line break is
// a literal backslash and then a continuation whose line break stays in the
// value. Saving must not turn them back into lines of their own.
TEST(IniFiles, LineBreaksReadFromAFileCannotInjectLinesWhenSaved)
{
    TempDir dir;
    std::string path = dir.File("read.ini");
    const char text[] = "[s]\r\npath = a\\\\\r\n[evil]\\\\\r\nk2 = v2\r\nz = 1\r\n";
    TInI ini(0);
    ini.Parse(text, 0);
    ASSERT_EQ(Dump(ini), (std::vector<std::string>{"[s]", "path=a\\\r\n[evil]\\\r\nk2 = v2", "z=1"}));
    // The same for a key handed to a section directly.
    TInIEntry e{strdup("k3\r\n[evil]"), strdup("x")};
    // Add accepts a key that SetString would refuse, which leaves Save as the step that has to
    // keep the break out of the file.
    ASSERT_EQ(ini.GetSection("s")->Add(e), 1);

    ASSERT_EQ(ini.Save(path.c_str()), 1);
    TInI back(path.c_str(), 0);
    // Save drops the CR and LF characters and keeps the rest, so "a\", "[evil]\" and "k2 = v2" are
    // joined on one line and stay part of the value of path.
    EXPECT_EQ(Dump(back), (std::vector<std::string>{"[s]", "path=a\\[evil]\\k2 = v2", "z=1", "k3[evil]=x"}))
        << ReadFile(path);
    EXPECT_EQ(back.GetString("s", "k2", nullptr), nullptr);
    EXPECT_EQ(back.GetSection("evil"), nullptr);
}

TEST(IniFiles, SaveReplacesThroughATemporaryFile)
{
    TempDir dir;
    std::string path = dir.Write("cfg.ini", "[old]\nk = v\n");
    // The mode is set by hand so that the check below can tell whether the replaced file kept it.
    // A newly created temporary file would have a mode of its own.
    ASSERT_EQ(chmod(path.c_str(), 0640), 0);
    std::string link = dir.File("link.ini");
    ASSERT_EQ(symlink(path.c_str(), link.c_str()), 0);

    TInI ini(0);
    ini.SetString("new", "a", "1");
    // Saving goes through the link. Renaming a temporary file onto the link's own name would
    // replace the link and leave cfg.ini with its old content.
    ASSERT_EQ(ini.Save(link.c_str()), 1);
    EXPECT_EQ(ReadFile(path), "[new]\r\na = 1\r\n");
    struct stat st;
    // lstat looks at the link itself, while the stat call below follows it to the file.
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));  // the link still points at the file
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    std::vector<std::string> names = dir.Names();
    // Directory entries come in no fixed order, so they are sorted before the comparison.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"cfg.ini", "link.ini"}));  // no temporary left

    // A directory that does not exist: nothing written, result 0.
    EXPECT_EQ(ini.Save(dir.File("nodir/cfg.ini").c_str()), 0);
    EXPECT_EQ(ini.Save(""), 0);
    // The two failed saves must leave the file from the earlier save as it was.
    EXPECT_EQ(ReadFile(path), "[new]\r\na = 1\r\n");
}

} // namespace
