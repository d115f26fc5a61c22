// The three INI files: parameter lookups over "t120.ini", the option store
// of "meeting.ini" and the recent-item rings of "cache.ini".
#include <gtest/gtest.h>

#include <csignal>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "MCU_Config.h"
#include "base/test_util.h"

using t120test::ReadFile;
using t120test::TempDir;

namespace {

// ---- t120.ini ----

const char kT120Ini[] =
    "[MCU]\r\n"
    "dispatch_threads = 4\r\n"
    "ts_queue_size_in = 0x20\r\n"
    "empty =\r\n"
    "host = 0.0.0.0\r\nport = 1503\r\n"
    "host2 = 10.0.0.2\r\nport2 = 1504\r\n"
    "[Debug]\r\nlevel = 3\r\npolicy = 5\r\nfile = /tmp/t120.log\r\n"
    "[WebServer]\r\nhost = 0.0.0.0\r\nport = 8080\r\nhost1 = 127.0.0.1\r\nport1 = 0\r\nhost2 = ::\r\nport2 = 81\r\n"
    "max_handler = 16\r\n"
    "[Media]\r\nvideo_dir = media\\rec\r\n";

// Each test gets its own directory with a fresh copy of kT120Ini, already loaded into param. A
// fatal failure in SetUp makes gtest skip the test body, so the tests may rely on a loaded file.
class ParameterTest : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        ASSERT_TRUE(param.SetConfigFile(dir.Write("t120.ini", kT120Ini).c_str()));
    }
    TempDir dir;
    MCU_Parameter param;
};

TEST_F(ParameterTest, StringLookups)
{
    struct Case {
        const char* key;
        int ret;
        const char* value;
    } cases[] = {
        {"host", 0, "0.0.0.0"},
        {"debug_file", 0, "/tmp/t120.log"},
        {"empty", T120_RESULT_NOT_FOUND, nullptr}, // empty is not found
        {"missing", T120_RESULT_NOT_FOUND, nullptr},
        {"HOST2", 0, "10.0.0.2"}, // keys are case-insensitive
    };
    for (const Case& c : cases) {
        // Rows without a value check the return code alone; what a failed lookup leaves in v is
        // not tested.
        const char* v = "untouched";
        EXPECT_EQ(c.ret, param.GetParameterString(c.key, &v)) << c.key;
        if (c.value) {
            EXPECT_STREQ(c.value, v) << c.key;
        }
    }
    // The key exists, so the error comes from the null output pointer alone.
    EXPECT_EQ(T120_RESULT_INVALID_ARGUMENT, param.GetParameterString("host", nullptr));
}

// Unlike the string lookup, a number lookup finds a key with an empty value. The 0x prefix is
// honoured: 0x20 must come back as 32, not 0 or 20.
TEST_F(ParameterTest, NumberLookups)
{
    struct Case {
        const char* key;
        int ret;
        uint32_t value;
    } cases[] = {
        {"dispatch_threads", 0, 4},
        {"ts_queue_size_in", 0, 0x20},
        {"empty", 0, 0}, // an empty value converts to 0
        {"missing", T120_RESULT_NOT_FOUND, 0},
        {"debug_level", 0, 3}, // no command-line level: Debug/level
        {"debug_policy", 0, 5},
    };
    for (const Case& c : cases) {
        // No row expects 77, so the check below proves that the call wrote the output, also on
        // NOT_FOUND, where it must store 0.
        uint32_t v = 77;
        EXPECT_EQ(c.ret, param.GetParameterUlong(c.key, &v)) << c.key;
        EXPECT_EQ(c.value, v) << c.key;
    }
    // A command-line level, 0 included, wins over the file.
    param.SetDebugLevel(0);
    // The file holds level = 3 and v starts at 77, so a 0 can only come from the level set above.
    uint32_t v = 77;
    EXPECT_EQ(0, param.GetParameterUlong("debug_level", &v));
    EXPECT_EQ(0u, v);
}

// A sink is asked before the file. A return of 0 means it has answered, and its 1 for other keys
// passes the lookup on to the file.
TEST_F(ParameterTest, HostSinkAnswersFirst)
{
    struct Sink : MCU_ParameterSink {
        int GetParameterString(const char* key, const char** value) override
        {
            if (std::string(key) != "host")
                return 1;
            *value = "sink-host";
            return 0;
        }
        int GetParameterUlong(const char* key, uint32_t* value) override
        {
            if (std::string(key) != "dispatch_threads")
                return 1;
            *value = 9;
            return 0;
        }
    } sink;
    MCU_Parameter p(&sink);
    // SetUp has already written this file, so the second parameter object reads the same values as
    // param.
    ASSERT_TRUE(p.SetConfigFile(dir.File("t120.ini").c_str()));
    const char* s = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(0, p.GetParameterString("host", &s));
    EXPECT_STREQ("sink-host", s);
    EXPECT_EQ(0, p.GetParameterString("host2", &s));
    EXPECT_STREQ("10.0.0.2", s);
    EXPECT_EQ(0, p.GetParameterUlong("dispatch_threads", &n));
    EXPECT_EQ(9u, n);
    EXPECT_EQ(0, p.GetParameterUlong("ts_queue_size_in", &n));
    EXPECT_EQ(0x20u, n);
}

// A missing file, a file of no bytes and a null path all make SetConfigFile return false.
TEST(ParameterFile, MissingOrEmptyFileIsRefused)
{
    TempDir dir;
    MCU_Parameter p;
    EXPECT_FALSE(p.SetConfigFile(dir.File("none.ini").c_str()));
    EXPECT_FALSE(p.SetConfigFile(dir.Write("empty.ini", "").c_str()));
    EXPECT_FALSE(p.SetConfigFile(nullptr));
}

TEST_F(ParameterTest, ApplicationKeysAndDefaults)
{
    const TInI& ini = param.GetConfig();
    // The walk stops at the first missing pair: host2 of MCU is not reached.
    MCU_AddressPair pairs[8];
    ASSERT_EQ(1, MCU_ReadAddressPairs(ini, MCU_Ini::kMcu, pairs, 8));
    EXPECT_STREQ("0.0.0.0", pairs[0].host);
    EXPECT_STREQ("1503", pairs[0].port);
    // This walk looks at the presence of a pair and not at its port number, so port1 = 0 counts
    // and all three pairs are returned.
    EXPECT_EQ(3, MCU_ReadAddressPairs(ini, MCU_Ini::kWebServer, pairs, 8));
    // The last argument is the capacity of the array: with room for 2, the third pair is left out.
    EXPECT_EQ(2, MCU_ReadAddressPairs(ini, MCU_Ini::kWebServer, pairs, 2));
    // The web walk also stops at a port of 0: host2 is never reached.
    MCU_Listener l[8];
    ASSERT_EQ(1, MCU_ReadWebListeners(ini, l, 8));
    EXPECT_STREQ("0.0.0.0", l[0].host);
    EXPECT_EQ(8080u, l[0].port);

    // None of these directories but video_dir is set, so doc and data below the root are the
    // defaults. Data and media paths end in a slash, the document root does not, and the backslash
    // of media\rec is turned round.
    EXPECT_STREQ("/srv/x/doc", MCU_DocumentRoot(ini, "/srv/x").Data());
    EXPECT_STREQ("/srv/x/data/", MCU_DataDir(ini, "/srv/x").Data());
    EXPECT_STREQ("/srv/x/media/rec/", MCU_MediaDir(ini, "/srv/x").Data());

    // Absolute settings replace the root, and a drive letter such as c: counts as absolute. A
    // video_dir that is present but empty gives an empty path, not the root.
    struct Case {
        const char* text;
        const char* doc;
        const char* data;
        const char* media;
    } cases[] = {
        {"[WebServer]\ndocument_root = /d\ndata_dir = /dd\n[Media]\nvideo_dir = /abs\n", "/d", "/dd/", "/abs/"},
        {"[Media]\nvideo_dir = c:\\v\n", "/r/doc", "/r/data/", "c:/v/"},
        {"[Media]\nvideo_dir =\n", "/r/doc", "/r/data/", ""},
    };
    for (const Case& c : cases) {
        TInI t(0);
        ASSERT_EQ(1, t.Parse(c.text, 0));
        EXPECT_STREQ(c.doc, MCU_DocumentRoot(t, "/r").Data()) << c.text;
        // The root has a trailing slash here, unlike in the other calls, and the result must still
        // hold a single slash: /r/data/.
        EXPECT_STREQ(c.data, MCU_DataDir(t, "/r/").Data()) << c.text;
        TString media = MCU_MediaDir(t, "/r");
        // Data() can be null for an empty string, and EXPECT_STREQ treats null as different from
        // "", hence the mapping.
        EXPECT_STREQ(c.media, media.Data() ? media.Data() : "") << c.text;
    }
    // The key is found by walking the option table, so a table without max_handler leaves 0 and
    // fails the check as well.
    uint32_t handler = 0;
    for (const MCU_WebOptionKey& k : MCU_WEB_OPTION_KEYS)
        if (std::string(k.key) == "max_handler")
            handler = ini.GetUint(MCU_Ini::kWebServer, k.key, 0);
    EXPECT_EQ(16u, handler);
}

// ---- meeting.ini ----

class OptionsTest : public testing::Test {
protected:
    // The path is only named here and no file is created, so each test starts without a
    // meeting.ini.
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        path = dir.File("meeting.ini");
        options.SetOptionFile(path.c_str());
    }
    TempDir dir;
    std::string path;
    MCU_Options options;
};

TEST_F(OptionsTest, MissingFileGetsTheDefaultsWritten)
{
    // The first Update returns 0 because there is nothing to read, yet it leaves a file with the
    // defaults behind, which is why the Load after it succeeds.
    EXPECT_EQ(0, options.Update(0));
    EXPECT_EQ(1, options.Load());
    // A second object has no values of its own, so what it returns must have come from the file.
    MCU_Options again;
    again.SetOptionFile(path.c_str());
    ASSERT_EQ(1, again.Update(0));
    for (const MCU_OptionDefault& d : MCU_OPTION_DEFAULTS) {
        char buf[16];
        EXPECT_STREQ(d.value, again.GetOptionString(d.key, buf, sizeof buf, nullptr)) << d.key;
    }
    EXPECT_EQ(1024, again.GetOption(MCU_Opt::kStorageSize, 0));
}

TEST_F(OptionsTest, RoundTripAndValueRules)
{
    ASSERT_TRUE(options.SetOption("storage_size", "2048"));
    ASSERT_TRUE(options.SetOption("web_log", "1"));
    // Quotes, a semicolon and a trailing backslash could all be taken as INI syntax; the value
    // must come back unchanged after writing and reading.
    ASSERT_TRUE(options.SetOption("note", "a \"quoted\" ;value\\"));
    // A line break would add a line to the file.
    EXPECT_FALSE(options.SetOption("web_log", "0\r\nself_reg = 0"));
    EXPECT_FALSE(options.SetOption("x\ny", "0"));
    EXPECT_FALSE(options.SetOption(nullptr, "0"));
    ASSERT_EQ(1, options.Update(1));
    // self_reg was offered only inside the refused value, so finding it would mean that part of
    // that value had reached the file.
    EXPECT_EQ(std::string::npos, ReadFile(path).find("self_reg"));

    MCU_Options back;
    back.SetOptionFile(path.c_str());
    ASSERT_EQ(1, back.Update(0));
    EXPECT_EQ(2048, back.GetOption("STORAGE_SIZE", 0));
    EXPECT_EQ(1, back.GetOption("web_log", 0));
    EXPECT_EQ(-3, back.GetOption("missing", -3));
    char buf[64];
    EXPECT_STREQ("a \"quoted\" ;value\\", back.GetOptionString("note", buf, sizeof buf, nullptr));

    // Cut to len - 1; the default when missing; null when neither.
    EXPECT_STREQ("20", back.GetOptionString("storage_size", buf, 3, nullptr));
    EXPECT_STREQ("dflt", back.GetOptionString("missing", buf, sizeof buf, "dflt"));
    // The marker makes sure that the empty string checked below was written by the call and not
    // left from before.
    buf[0] = 'x';
    EXPECT_EQ(nullptr, back.GetOptionString("missing", buf, sizeof buf, nullptr));
    EXPECT_STREQ("", buf);
}

TEST_F(OptionsTest, FailedWriteKeepsTheOldFile)
{
    ASSERT_TRUE(options.SetOption("self_reg", "1"));
    ASSERT_EQ(1, options.Update(1));
    std::string before = ReadFile(path);
    MCU_Options bad;
    // The parent directories do not exist and are not created, so the write fails and Update
    // returns 0.
    bad.SetOptionFile(dir.File("no/such/dir/meeting.ini").c_str());
    bad.SetOption("self_reg", "0");
    EXPECT_EQ(0, bad.Update(1));
    EXPECT_EQ(before, ReadFile(path));
}

// ---- cache.ini ----

std::string Serialized(MCU_Cache& c, unsigned* n = nullptr)
{
    TString s;
    unsigned count = c.Serialize(s);
    if (n)
        *n = count;
    // An empty ring may leave Data() null, from which a std::string must not be built.
    return s.Data() ? s.Data() : "";
}

TEST(CacheRing, OrderWrapAndSerialize)
{
    MCU_Cache c;
    unsigned n = 99;
    EXPECT_EQ("", Serialized(c, &n));
    EXPECT_EQ(0u, n);
    EXPECT_FALSE(c.IsModified());

    c.Enqueue("a");
    c.Enqueue("b\"q");
    c.Enqueue("c");
    EXPECT_EQ("\"c\",\"b\"q\",\"a\"", Serialized(c, &n)); // quotes are not escaped
    EXPECT_EQ(3u, n);
    EXPECT_TRUE(c.IsModified());

    // The ring holds 10 items. The eleventh, "10", takes the place of the oldest, "0", and the
    // text runs from newest to oldest.
    MCU_Cache full;
    for (int i = 0; i < 11; ++i)
        full.Enqueue(std::to_string(i).c_str());
    EXPECT_EQ(10u, full.GetCount());
    EXPECT_EQ("\"10\",\"9\",\"8\",\"7\",\"6\",\"5\",\"4\",\"3\",\"2\",\"1\"", Serialized(full));

    EXPECT_FALSE(c.Enqueue(nullptr));
    EXPECT_FALSE(c.Enqueue("two\nlines"));
    EXPECT_EQ(3u, c.GetCount());
}

TEST(CacheRing, SectionLoadAndSaveKeepOrder)
{
    TInI in(0);
    // The keys are out of order on purpose: Init goes by the order of the lines, newest first, and
    // ignores the numbers.
    ASSERT_EQ(1, in.Parse("[Hot]\r\n7 = a\r\n3 = b\r\n9 = c\r\n", 0));
    MCU_Cache c;
    ASSERT_TRUE(c.Init(in, "Hot"));
    EXPECT_FALSE(c.IsModified());
    EXPECT_EQ("\"a\",\"b\",\"c\"", Serialized(c));
    // A missing section is refused and the items already loaded stay, as the three saved below
    // show.
    EXPECT_FALSE(c.Init(in, "Missing"));

    TInI out(0);
    ASSERT_TRUE(c.Save(out, "Hot"));
    const TInISection* s = out.GetSection("Hot");
    ASSERT_NE(nullptr, s);
    ASSERT_EQ(3u, s->GetCount());
    // The oldest item, c, sits in slot 0 and the newest, a, in slot 2. Writing from the newest
    // down gives 2, 1, 0, and since loading goes by line order, the ring survives the round trip.
    const char* want[3][2] = {{"2", "a"}, {"1", "b"}, {"0", "c"}}; // slot indices run downward
    for (int i = 0; i < 3; ++i) {
        char *k, *v;
        ASSERT_TRUE(s->GetItemAt(i, k, v));
        EXPECT_STREQ(want[i][0], k);
        EXPECT_STREQ(want[i][1], v);
    }
}

TEST(CacheMgr, SaveOnlyWhenChangedAndRoundTrip)
{
    TempDir dir;
    std::string path = dir.File("cache.ini");
    {
        MCU_CacheMgr m(path.c_str());
        EXPECT_TRUE(m.Save());
        EXPECT_TRUE(ReadFile(path).empty()); // nothing changed, nothing written
        for (int i = 0; i < 12; ++i)
            m.LastRecorded().Enqueue(("rec" + std::to_string(i)).c_str());
        m.Recommended().Enqueue("r1");
        ASSERT_TRUE(m.Save());
        EXPECT_FALSE(m.LastRecorded().IsModified());
    }
    std::string text = ReadFile(path);
    EXPECT_EQ(std::string::npos, text.find("[Hot]")); // an empty ring writes no section
    EXPECT_LT(text.find("[LastRecorded]"), text.find("[Recommended]"));
    // rec0 to rec9 fill slots 0 to 9, then rec10 overwrites slot 0 and rec11 slot 1. Walking back
    // from the newest therefore gives the keys 1, 0, 9 and so on.
    EXPECT_EQ(0u, text.find("[LastRecorded]\r\n1 = rec11\r\n0 = rec10\r\n9 = rec9\r\n"));

    // The constructor reads the file, so no separate load call is needed.
    MCU_CacheMgr back(path.c_str());
    EXPECT_EQ("\"rec11\",\"rec10\",\"rec9\",\"rec8\",\"rec7\",\"rec6\",\"rec5\",\"rec4\",\"rec3\",\"rec2\"",
              Serialized(back.LastRecorded()));
    EXPECT_EQ("\"r1\"", Serialized(back.Recommended()));
    EXPECT_EQ(0u, back.Hot().GetCount());
}

TEST(CacheMgr, FailedWriteKeepsModified)
{
    TempDir dir;
    MCU_CacheMgr m(dir.File("missing/cache.ini").c_str());
    m.Hot().Enqueue("x");
    EXPECT_FALSE(m.Save());
    EXPECT_TRUE(m.Hot().IsModified()); // written again by the next save
}

// A save killed at any moment leaves either the old file or the new one,
// never a mix: the writer goes through a temporary file and a rename.
TEST(CacheMgr, KilledSaveLeavesAWholeFile)
{
    TempDir dir;
    std::string path = dir.File("cache.ini");
    // The padding brings the file to about 30 KB, so a partly written one would show up in the
    // item count or the length.
    std::string big(3000, 'x');
    {
        MCU_CacheMgr m(path.c_str());
        for (int i = 0; i < 10; ++i)
            m.Hot().Enqueue(("old" + std::to_string(i) + big).c_str());
        ASSERT_TRUE(m.Save());
    }
    std::string old = ReadFile(path);
    for (int round = 0; round < 20; ++round) {
        pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            MCU_CacheMgr m(path.c_str());
            // The child never leaves this loop and so never returns into gtest; the SIGKILL from
            // the parent is its only end.
            for (unsigned i = 0;; ++i) {
                m.Hot().Enqueue(("new" + std::to_string(i % 10) + big).c_str());
                m.Save();
            }
        }
        // The delay grows from 1 ms in round 0 to 14.3 ms in round 19, so the kill hits different
        // moments of a save.
        usleep(static_cast<useconds_t>(1000 + round * 700));
        kill(pid, SIGKILL);
        int status = 0;
        // Waiting for the child makes sure that nothing writes any more when the file is read.
        waitpid(pid, &status, 0);
        MCU_CacheMgr check(path.c_str());
        ASSERT_EQ(10u, check.Hot().GetCount()) << "round " << round;
        TString s;
        check.Hot().Serialize(s);
        // Each item is three letters, one digit, 3000 x and two quotes, 3006 in all. Ten of them
        // and nine commas make 30069, the same for old and new items.
        EXPECT_EQ(10 * (big.size() + 6) + 9, static_cast<size_t>(s.Length())) << "round " << round;
    }
}

} // namespace
