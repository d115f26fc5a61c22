// The echo host (a program that loads libnetsvc.so as the transport does)
// against an outside client written with plain Python sockets: exact echo
// from 1 byte to 16 MiB, many clients at once, a client that stops reading,
// clients that vanish, and Destroy while data flows.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::string ProgramDir()
{
    char buf[4096];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string path(buf, static_cast<size_t>(n));
    return path.substr(0, path.rfind('/'));
}

bool Exists(const std::string& path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// A child process with a pipe to its standard input and one from its
// standard output.
class Child {
public:
    ~Child()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (in >= 0)
            close(in);
        if (out >= 0)
            close(out);
    }

    bool Start(const std::vector<std::string>& args, const std::vector<std::string>& env = {})
    {
        int toChild[2], fromChild[2];
        if (pipe2(toChild, O_CLOEXEC) != 0 || pipe2(fromChild, O_CLOEXEC) != 0)
            return false;
        std::vector<char*> argv;
        for (const std::string& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(toChild[0], 0);
            dup2(fromChild[1], 1);
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(toChild[0]);
        close(fromChild[1]);
        in = toChild[1];
        out = fromChild[0];
        return pid > 0;
    }

    // The next line of output, without its line feed; false at the end of
    // output or after the limit.
    bool ReadLine(std::string& line, std::chrono::milliseconds limit = 120s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                return true;
            }
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            pollfd p{out, POLLIN, 0};
            if (poll(&p, 1, static_cast<int>(left.count())) != 1)
                return false;
            char buf[4096];
            ssize_t n = read(out, buf, sizeof buf);
            if (n <= 0)
                return false;
            buffer.append(buf, static_cast<size_t>(n));
        }
    }

    // Reads lines until one starts with prefix; all lines read are kept.
    bool ReadUntil(const std::string& prefix, std::string& line, std::chrono::milliseconds limit = 120s)
    {
        while (ReadLine(line, limit)) {
            seen += line + "\n";
            if (line.rfind(prefix, 0) == 0)
                return true;
        }
        return false;
    }

    bool WriteLine(const std::string& s)
    {
        std::string l = s + "\n";
        return write(in, l.data(), l.size()) == static_cast<ssize_t>(l.size());
    }

    // The exit status, or -1 when it did not end within the limit.
    int Wait(std::chrono::milliseconds limit = 120s)
    {
        auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            int status = 0;
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid) {
                pid = -1;
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            }
            std::this_thread::sleep_for(5ms);
        }
        return -1;
    }

    pid_t pid = -1;
    int in = -1;
    int out = -1;
    std::string buffer;
    std::string seen;
};

// "KEY=VALUE KEY=VALUE" after the first word.
std::map<std::string, long> ParseFields(const std::string& line)
{
    std::map<std::string, long> f;
    std::istringstream is(line);
    std::string word;
    is >> word;
    while (is >> word) {
        size_t eq = word.find('=');
        if (eq != std::string::npos)
            f[word.substr(0, eq)] = std::strtol(word.c_str() + eq + 1, nullptr, 10);
    }
    return f;
}

constexpr long kHostBuffer = 262144;

class EchoHostTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!Exists("/usr/bin/python3"))
            GTEST_SKIP() << "/usr/bin/python3 is not installed; the outside client needs it";
        hostPath = ProgramDir() + "/ns_echo_host";
        clientPath = std::string(T120_SOURCE_DIR) + "/tests/network_service/helpers/ns_echo_client.py";
        ASSERT_TRUE(Exists(hostPath)) << hostPath << " (built with the netsvc target)";
        ASSERT_TRUE(host.Start({hostPath, "--buffer", std::to_string(kHostBuffer)}));
        std::string line;
        ASSERT_TRUE(host.ReadUntil("LISTENING ", line)) << host.seen;
        port = std::atoi(line.c_str() + 10);
        ASSERT_GT(port, 0);
    }

    void TearDown() override
    {
        if (port <= 0)
            return;
        // Destroy with whatever is still connected; nothing may be left and
        // no callback may come after Destroy returned.
        ASSERT_TRUE(host.WriteLine("quit"));
        std::string line;
        ASSERT_TRUE(host.ReadUntil("DESTROYED", line)) << host.seen;
        auto f = ParseFields(line);
        EXPECT_EQ(f["open"], 0) << line;
        EXPECT_EQ(f["late"], 0) << line;
        EXPECT_EQ(host.Wait(), 0) << "the host exits cleanly (and leak-free under the sanitizers)";
    }

    std::map<std::string, long> Stats()
    {
        std::string line;
        EXPECT_TRUE(host.WriteLine("stats"));
        EXPECT_TRUE(host.ReadUntil("STATS ", line)) << host.seen;
        return ParseFields(line);
    }

    // Waits until the host has exactly n connections.
    bool WaitOpen(long n)
    {
        auto end = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < end) {
            if (Stats()["open"] == n)
                return true;
            std::this_thread::sleep_for(5ms);
        }
        return false;
    }

    // Runs the client to its end; its last line of output.
    std::string RunClient(const std::vector<std::string>& args, int* status = nullptr)
    {
        Child c;
        std::vector<std::string> argv{"/usr/bin/python3", clientPath, std::to_string(port)};
        argv.insert(argv.end(), args.begin(), args.end());
        EXPECT_TRUE(c.Start(argv));
        std::string line, last;
        while (c.ReadLine(line, 300s))
            last = line;
        int st = c.Wait(300s);
        if (status)
            *status = st;
        return last;
    }

    Child host;
    std::string hostPath;
    std::string clientPath;
    int port = 0;
};

TEST_F(EchoHostTest, EchoesExactlyFromOneByteTo16MiB)
{
    int status = -1;
    std::string result = RunClient({"exact", "1", "2", "100", "65535", "65536", "65537", "1048576", "16777216"}, &status);
    EXPECT_EQ(result, "OK exact 8");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WaitOpen(0));
}

TEST_F(EchoHostTest, ServesManyClientsAtOnce)
{
    int status = -1;
    EXPECT_EQ(RunClient({"many", "64", "300000"}, &status), "OK many 64");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WaitOpen(0));
    EXPECT_EQ(Stats()["accepted"], 64);
}

TEST_F(EchoHostTest, ClientThatStopsReadingIsHeldBackWithBoundedMemory)
{
    Child client;
    ASSERT_TRUE(client.Start({"/usr/bin/python3", clientPath, std::to_string(port), "stall"}));
    std::string line;
    ASSERT_TRUE(client.ReadUntil("STALLED ", line)) << client.seen;
    auto stats = Stats();
    EXPECT_EQ(stats["open"], 1);
    EXPECT_LE(stats["maxbuf"], kHostBuffer) << "the host never holds more than its buffer for a peer";
    EXPECT_GT(stats["maxbuf"], 0);
    ASSERT_TRUE(client.WriteLine("go"));
    ASSERT_TRUE(client.ReadUntil("OK stall", line)) << client.seen;
    EXPECT_EQ(client.Wait(), 0);
    EXPECT_TRUE(WaitOpen(0));
}

TEST_F(EchoHostTest, ClientsThatVanishAreCleanedUp)
{
    int status = -1;
    EXPECT_EQ(RunClient({"vanish", "20"}, &status), "OK vanish 20");
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(WaitOpen(0));
    EXPECT_EQ(Stats()["accepted"], 20);
}

TEST_F(EchoHostTest, DestroyWhileDataFlowsEndsEveryConnection)
{
    Child client;
    ASSERT_TRUE(client.Start({"/usr/bin/python3", clientPath, std::to_string(port), "flood", "16", "120"}));
    std::string line;
    ASSERT_TRUE(client.ReadUntil("FLOODING", line)) << client.seen;
    auto end = std::chrono::steady_clock::now() + 60s;
    while (Stats()["open"] < 16 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(Stats()["open"], 16);
    // TearDown destroys the provider now, with 16 connections busy both
    // ways; the client then sees every connection end.
    TearDown();
    port = 0;
    ASSERT_TRUE(client.ReadUntil("OK flood", line, 60s)) << client.seen;
    EXPECT_EQ(line, "OK flood left=0");
    EXPECT_EQ(client.Wait(), 0);
}

// The host finds the library beside itself first, else by plain name
// through the system's search.
TEST(EchoHostLoading, LibraryBesideTheProgramOrByPlainName)
{
    std::string dir = ProgramDir();
    std::string tmp = testing::TempDir() + "ns_echo_host_copy_" + std::to_string(getpid());
    ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
    std::string copy = tmp + "/ns_echo_host";
    ASSERT_EQ(std::system(("cp '" + dir + "/ns_echo_host' '" + copy + "'").c_str()), 0);

    {
        Child alone;  // no library beside it and none on the search path
        ASSERT_TRUE(alone.Start({copy}, {"LD_LIBRARY_PATH=" + tmp}));
        EXPECT_EQ(alone.Wait(), 2);
    }
    {
        Child byName;
        ASSERT_TRUE(byName.Start({copy}, {"LD_LIBRARY_PATH=" + dir}));
        std::string line;
        EXPECT_TRUE(byName.ReadUntil("LISTENING ", line)) << byName.seen;
        byName.WriteLine("quit");
        EXPECT_TRUE(byName.ReadUntil("DESTROYED", line));
        EXPECT_EQ(byName.Wait(), 0);
    }
    std::system(("rm -rf '" + tmp + "'").c_str());
}

} // namespace
