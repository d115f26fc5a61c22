/*
 * Checks the platform helpers against the real system: the tick against the monotonic clock,
 * program paths against the running executable, directory walks against entries made on disk, and
 * socket options against what the kernel reports back. The path tests steer the lookup through a
 * ProgramPathOverride that lives for one scope. The directory tests share a fixture whose root is
 * a fresh scratch directory, and the entries to list or delete are built below it before the call.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "TPlatform.h"
#include "base/test_util.h"

namespace {

namespace fs = std::filesystem;

using t120test::ProgramPathOverride;

// A scratch directory removed (without following links) at the end.
class ScratchDir : public testing::Test {
protected:
    void SetUp() override
    {
        // A fatal failure in SetUp makes the framework skip the test body, so no test builds or
        // deletes entries below an empty root.
        ASSERT_FALSE(scratch.path().empty());
        root = scratch.path();
    }
    static void WriteFile(const fs::path& p, const std::string& text = "x") { t120test::WriteFile(p, text); }
    t120test::TempDir scratch{"t120_platform_"};
    fs::path root;
};

TEST(CurrentTickTest, FollowsTheMonotonicClock)
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Widening to 64 bits before the multiplication keeps the product exact, and the cast then
    // drops the high bits: 5000000 seconds give 5000000000 ms, which becomes 705032704. The clock
    // is read before CurrentTick, since an expected value taken later could make the unsigned
    // difference wrap to a huge number.
    uint32_t expected = static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000);
    uint32_t a = CurrentTick();
    uint32_t b = CurrentTick();
    // Unsigned differences: correct across the 32-bit wrap too.
    EXPECT_LT(a - expected, 60000u);
    EXPECT_LT(b - a, 60000u);
}

TEST(ProgramPathTest, OverrideAndBufferLimits)
{
    // The size is what the call is told, not the real buffer size, which stays 64 so that even the
    // short cases have room behind them.
    struct Case {
        const char* env;
        uint32_t size;
        const char* name;
        uint32_t result;
        const char* buf;
    };
    // "/opt/srv/bin" has 12 characters and "/lib.so" 7, so the full path is 19 long and needs 20
    // bytes with its NUL. With size 19 the result is still 19 but the buffer holds just the
    // directory, so a caller must compare the result with the size to know whether the name was
    // added.
    const Case cases[] = {
        {"/opt/srv/bin/prog", 64, "lib.so", 19, "/opt/srv/bin/lib.so"},
        {"/opt/srv/bin/prog", 20, "lib.so", 19, "/opt/srv/bin/lib.so"},
        {"/opt/srv/bin/prog", 19, "lib.so", 19, "/opt/srv/bin"}, // one byte short
        {"/opt/srv/bin/prog", 64, nullptr, 12, "/opt/srv/bin"},
        {"/prog", 64, "lib.so", 7, "/lib.so"},
        {"prog", 64, "lib.so", 0, ""},               // no directory
        {"/opt/srv/bin/prog", 17, "lib.so", 0, ""},  // the program path itself does not fit
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.env << " size " << c.size);
        ProgramPathOverride o(c.env);
        char buf[64];
        // The filler makes a missing terminator or an untouched buffer show up in the string
        // comparison, which matters for the rows that expect an empty string.
        std::memset(buf, '#', sizeof(buf));
        EXPECT_EQ(TGetFilePathName(buf, c.size, c.name), c.result);
        EXPECT_STREQ(buf, c.buf);
    }

    ProgramPathOverride o("/opt/srv/bin/prog");
    char buf[64];
    EXPECT_EQ(TGetCurrentFileName(buf, sizeof(buf)), 17u);
    EXPECT_STREQ(buf, "/opt/srv/bin/prog");
    EXPECT_EQ(TGetCurrentFileName(buf, 17), 0u); // no room for the NUL
    EXPECT_STREQ(buf, "");
}

TEST(ProgramPathTest, WithoutOverrideIsTheRunningProgram)
{
    // The cast gives both list elements the same type; a bare nullptr beside "" would not deduce.
    for (const char* env : {static_cast<const char*>(nullptr), ""}) { // unset, or set but empty
        ProgramPathOverride o(env);
        char buf[4096];
        uint32_t n = TGetCurrentFileName(buf, sizeof(buf));
        ASSERT_GT(n, 0u);
        EXPECT_EQ(fs::path(buf), fs::read_symlink("/proc/self/exe"));
        EXPECT_EQ(std::strlen(buf), n);
        char small[4];
        EXPECT_EQ(TGetCurrentFileName(small, sizeof(small)), 0u);
        EXPECT_STREQ(small, "");
        char dir[4096];
        uint32_t d = TGetFilePathName(dir, sizeof(dir), nullptr);
        EXPECT_EQ(fs::path(dir), fs::path(buf).parent_path());
        EXPECT_EQ(d, std::strlen(dir));
    }
}

class Collector : public IEnumDirectory {
public:
    int stopAfter = 0; // 0 = never
    std::vector<std::pair<std::string, int>> seen;
    int OnFileFound(const char* name, int isDirectory) override
    {
        seen.emplace_back(name, isDirectory);
        // A nonzero return ends the enumeration. With stopAfter 0 the result is 0 for every entry;
        // with 1 the first entry already returns 1.
        return stopAfter && static_cast<int>(seen.size()) >= stopAfter;
    }
};

using EnumDirectoryTest = ScratchDir;

TEST_F(EnumDirectoryTest, ReportsRealDirectoriesOnly)
{
    fs::create_directory(root / "sub");
    WriteFile(root / "file");
    fs::create_directory_symlink(root / "sub", root / "link-to-dir");
    ASSERT_EQ(mkfifo((root / "fifo").c_str(), 0600), 0);
    // A socket's type value shares a bit with the directory type.
    int s = socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(s, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string sp = (root / "sock").string();
    // strcpy does not check the length, and the scratch path depends on the machine, so the fit
    // including the NUL is checked first.
    ASSERT_LT(sp.size(), sizeof(addr.sun_path));
    std::strcpy(addr.sun_path, sp.c_str());
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // Closing the descriptor leaves the socket's directory entry in place, so the enumeration
    // still meets it.
    close(s);

    Collector c;
    ASSERT_EQ(TEnumDirectory(root.c_str(), &c), 0);
    // Directory order is unspecified, so the entries are compared as a set. A set hides
    // duplicates, which is why the number of calls is checked separately.
    std::set<std::pair<std::string, int>> got(c.seen.begin(), c.seen.end());
    EXPECT_EQ(got, (std::set<std::pair<std::string, int>>{
                       {"sub", 1}, {"file", 0}, {"link-to-dir", 0}, {"fifo", 0}, {"sock", 0}}));
    EXPECT_EQ(c.seen.size(), 5u); // no "." or ".."

    Collector first;
    first.stopAfter = 1;
    EXPECT_EQ(TEnumDirectory(root.c_str(), &first), 0);
    EXPECT_EQ(first.seen.size(), 1u);

    Collector none;
    EXPECT_EQ(TEnumDirectory((root / "missing").c_str(), &none), -1);
    EXPECT_TRUE(none.seen.empty());
}

using DeleteDirectoryTest = ScratchDir;

TEST_F(DeleteDirectoryTest, DeletesTreeButNeverFollowsLinksOut)
{
    fs::path outside = root / "outside";
    fs::create_directories(outside / "deep");
    WriteFile(outside / "keep.txt", "precious");
    WriteFile(outside / "deep" / "keep2.txt");

    fs::path tree = root / "tree";
    fs::create_directories(tree / "a" / "b" / "c");
    fs::create_directories(tree / "empty");
    WriteFile(tree / "top.txt");
    WriteFile(tree / "a" / "mid.txt");
    WriteFile(tree / "a" / "b" / "c" / "leaf.txt");
    // Links to the same outside directory sit at two depths, so both the top level and the
    // recursion have to remove the link itself instead of descending through it.
    fs::create_directory_symlink(outside, tree / "link-out");
    fs::create_directory_symlink(outside, tree / "a" / "b" / "nested-link-out");
    fs::create_symlink(outside / "keep.txt", tree / "file-link-out");
    // The target does not exist, so a check that follows links would report this entry as missing
    // and the directory could not be emptied.
    fs::create_symlink(root / "nowhere", tree / "dangling");

    ASSERT_EQ(TDeleteDirectory(tree.c_str()), 0);
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(outside / "keep.txt"));
    EXPECT_TRUE(fs::exists(outside / "deep" / "keep2.txt"));
    std::ifstream in(outside / "keep.txt");
    std::string text;
    in >> text;
    EXPECT_EQ(text, "precious");
}

TEST_F(DeleteDirectoryTest, FailuresLeaveTheDirectory)
{
    EXPECT_EQ(TDeleteDirectory((root / "missing").c_str()), -1);

    // A joined path longer than 256 bytes is an error.
    fs::path tree = root / "long";
    fs::create_directory(tree);
    // A single name of 250 bytes can still be created, but "/long/" adds 6 more, so the joined
    // path passes 256 as soon as the scratch root is put in front.
    WriteFile(tree / std::string(250, 'n'));
    EXPECT_EQ(TDeleteDirectory(tree.c_str()), -1);
    EXPECT_TRUE(fs::is_directory(tree));

    // A file that cannot be removed (its directory is read-only); root may
    // remove it anyway, so this case needs an unprivileged user.
    if (geteuid() != 0) {
        fs::path ro = root / "ro";
        fs::create_directories(ro / "locked");
        WriteFile(ro / "locked" / "f");
        chmod((ro / "locked").c_str(), 0500);
        EXPECT_EQ(TDeleteDirectory(ro.c_str()), -1);
        EXPECT_TRUE(fs::exists(ro / "locked" / "f"));
        // Write permission has to come back before the fixture ends, or the scratch directory
        // could not be removed either.
        chmod((ro / "locked").c_str(), 0700);
    }
}

TEST(SocketOptionTest, NonblockAndBufferSizes)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    EXPECT_EQ(TSocketSetNonblock(sv[0], 1), 0);
    EXPECT_NE(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);
    char c;
    EXPECT_EQ(recv(sv[0], &c, 1, 0), -1); // nothing to read: does not block
    EXPECT_EQ(errno, EAGAIN);
    EXPECT_EQ(TSocketSetNonblock(sv[0], 0), 0);
    EXPECT_EQ(fcntl(sv[0], F_GETFL) & O_NONBLOCK, 0);

    // Both setters have the same signature, so their addresses can share one list.
    for (auto set : {&TSocketSetRcvBuffer, &TSocketSetSndBuffer}) {
        EXPECT_EQ(set(sv[1], 65536), 0);
    }
    int v = 0;
    socklen_t len = sizeof(v);
    ASSERT_EQ(getsockopt(sv[1], SOL_SOCKET, SO_RCVBUF, &v, &len), 0);
    // Linux reports a larger value than the one requested because it adds room for its own
    // bookkeeping, so the check is a lower bound and not an equality.
    EXPECT_GE(v, 65536);
    ASSERT_EQ(getsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &v, &len), 0);
    EXPECT_GE(v, 65536);
    EXPECT_EQ(TSocketSetRcvBuffer(-1, 1024), -1);
    close(sv[0]);
    close(sv[1]);
}

} // namespace
