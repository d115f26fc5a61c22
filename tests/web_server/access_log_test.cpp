// The access log: records of served requests, flushing and rotation of its
// files, and trimming of the folder.
#include <dirent.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "WS_Log.h"
#include "ws_test_util.h"

using namespace wstest;

namespace {

// Points the "program" into a fresh temporary directory, so that the log
// folder is <dir>/log; restores the real program path afterwards.
class LogFolder {
public:
    explicit LogFolder(const char* name)
    {
        dir = ::testing::TempDir() + name;
        std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "/log'").c_str());
        setenv("T120_FILE", (dir + "/prog").c_str(), 1);
    }
    ~LogFolder() { unsetenv("T120_FILE"); }

    std::vector<std::string> Files() const
    {
        std::vector<std::string> names;
        DIR* d = opendir((dir + "/log").c_str());
        while (dirent* e = d ? readdir(d) : nullptr)
            if (e->d_name[0] != '.')
                names.push_back(e->d_name);
        if (d)
            closedir(d);
        std::sort(names.begin(), names.end());
        return names;
    }
    std::vector<std::string> Lines() const
    {
        std::vector<std::string> lines;
        for (const auto& f : Files()) {
            std::ifstream in(dir + "/log/" + f, std::ios::binary);
            std::stringstream s;
            s << in.rdbuf();
            std::string text = s.str();
            for (size_t at = 0, end; (end = text.find("\r\n", at)) != std::string::npos; at = end + 2)
                lines.push_back(text.substr(at, end - at));
        }
        return lines;
    }

    std::string dir;
};

// The name a log file opened now gets.
std::string NameOpenedNow()
{
    const time_t now = time(nullptr);
    tm t;
    localtime_r(&now, &t);
    char name[64];
    std::strftime(name, sizeof name, "%Y-%m-%d %H_%M_%S.log", &t);
    return name;
}

class AccessLog : public ServerFixture {};

TEST_F(AccessLog, OneLinePerRequestWithEscapedFieldsAndNoSecrets)
{
    Option(WS_OPT_MAX_KEEP_ALIVE, 5000);
    Start();
    LogFolder folder("ws_access_log");
    Option(WS_OPT_ACCESS_LOG, 1);
    Client c(port);
    const int kRequests = 1000;
    const std::string extra = "User-Agent: agent\x1b[31m\r\nReferer: http://r/\r\nCookie: SID=secret-session\r\n";
    for (int batch = 0; batch < kRequests / 100; ++batch) {
        std::string burst;
        for (int i = 0; i < 100; ++i)
            burst += Get("/page" + std::to_string(batch * 100 + i) + ".vrl?sid=secret-session", extra);
        ASSERT_TRUE(c.Send(burst));
        ASSERT_TRUE(c.ReadAnswers(size_t(batch + 1) * 100)) << batch;
    }
    // Switching off writes what is buffered.
    Option(WS_OPT_ACCESS_LOG, 0);
    const auto lines = folder.Lines();
    ASSERT_EQ(lines.size(), size_t(kRequests));
    for (int i = 0; i < kRequests; ++i) {
        const std::string& l = lines[size_t(i)];
        ASSERT_EQ(l.rfind("127.0.0.1 - - [", 0), 0u) << l;
        ASSERT_NE(l.find("] /page" + std::to_string(i) + ".vrl (http://r/) [agent\\x1B[31m]"), std::string::npos) << l;
        ASSERT_EQ(l.find("secret"), std::string::npos) << l;
    }
}

TEST(AccessLogFile, RecordsAreCutFlushedAndRotated)
{
    LogFolder folder("ws_log_rotation");
    WS_Log& log = WS_GetLog();
    ASSERT_EQ(log.EnableLog(1), 1);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0x0A000005);  // 10.0.0.5
    log.Log(&a, int(sizeof a), "/a.vrl?x=1", nullptr, nullptr);
    // The thread writes what it finds when it starts, then sleeps 30 s; when
    // it started before the record came, the record is written here.
    if (!WaitUntil([&] { return folder.Lines().size() == 1; }, 2000)) {
        ASSERT_EQ(log.Flush(0), 1);
    }
    ASSERT_EQ(folder.Lines().size(), 1u);
    const std::string agent(400, 'u');
    // The buffer holds 1000 records: the 1001st writes them out first.
    for (int i = 0; i < 1000; ++i)
        log.Log(&a, int(sizeof a), "/b", agent.c_str(), "");
    ASSERT_EQ(folder.Lines().size(), 1u);
    log.Log(&a, int(sizeof a), "/c", agent.c_str(), "");
    ASSERT_EQ(folder.Files().size(), 1u);
    auto lines = folder.Lines();
    ASSERT_EQ(lines.size(), 1001u);
    EXPECT_EQ(lines[0].rfind("10.0.0.5 - - [", 0), 0u);
    EXPECT_EQ(lines[0].find("] /a.vrl () []"), lines[0].size() - 14) << lines[0];
    EXPECT_EQ(lines[1].size(), size_t(WS_Log::RECORD_SIZE - 3));  // 255 with CR LF

    // 1000 more pass the file's limit: it is closed at that flush, and the
    // next flush, a second later, starts a new file.
    for (int i = 0; i < 1000; ++i)
        log.Log(&a, int(sizeof a), "/c", agent.c_str(), "");
    ASSERT_EQ(folder.Lines().size(), 2001u);
    // Files are named by the second they open in: the next one gets a name
    // of its own once the clock has left the first file's second.
    const std::string first = folder.Files().front();
    ASSERT_TRUE(WaitUntil([&] { return NameOpenedNow() != first; }, 5000)) << first;
    ASSERT_EQ(log.EnableLog(0), 1);
    const auto files = folder.Files();
    ASSERT_EQ(files.size(), 2u);
    lines = folder.Lines();
    ASSERT_EQ(lines.size(), 2002u);
    EXPECT_NE(lines.back().find("] /c () [uuu"), std::string::npos);
    for (const auto& f : files)
        EXPECT_EQ(f.size(), std::string("2026-01-01 00_00_00.log").size()) << f;
}

TEST(AccessLogFile, CleaningKeepsTheNewestHundredFiles)
{
    LogFolder folder("ws_log_clean");
    for (int i = 0; i < 105; ++i) {
        char name[32];
        std::snprintf(name, sizeof name, "f%03d%s", i, i % 2 ? ".log" : ".txt");
        std::ofstream(folder.dir + "/log/" + name) << "x";
    }
    mkdir((folder.dir + "/log/a_dir").c_str(), 0755);
    WS_GetLog().CleanLog();
    const auto files = folder.Files();
    ASSERT_EQ(files.size(), 101u);  // 100 files and the directory
    EXPECT_EQ(files[0], "a_dir");
    EXPECT_EQ(files[1], "f005.log");
}

} // namespace
