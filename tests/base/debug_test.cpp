// The debug log: levels, policies, the line format, literal text, and many
// writers into one file.
#include "TDebug.h"

#include <gtest/gtest.h>

#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/test_util.h"

namespace {

using t120test::ReadFile;

// Taken before any test runs (the log's globals are constant-initialised).
const TDebugSettings kInitial = [] {
    TDebugSettings s;
    TDebugGetSettings(&s);
    return s;
}();
// Initialised after kInitial because it is defined later in the same source file. The copy keeps
// the name as it was at startup, whatever the pointer in the record refers to later.
const std::string kInitialFile = kInitial.file ? kInitial.file : "";

// A file that does not exist gives an empty list, which tests use to show that nothing was
// written. A last line without a newline is returned like any other.
std::vector<std::string> ReadLines(const std::string& path)
{
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    return lines;
}


class DebugLog : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id and test name keep parallel runs and different tests out of each other's
        // file.
        path_ = ::testing::TempDir() + "t120_debug_" + std::to_string(getpid()) + "_" +
                ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
        // The log appends, so lines left by an earlier run would upset the line counts.
        std::remove(path_.c_str());
    }
    void TearDown() override
    {
        // Settings outlive the fixture and would otherwise carry over into the next test.
        TConfigDebug(3, 2, nullptr); // quiet again
        std::remove(path_.c_str());
    }
    std::string path_;
};

// One parsed file line: "[hh:mm:ss mmm]L--text" or, with the thread field,
// "[hh:mm:ss mmm thread:N]L--text".
struct Line {
    // Stays false unless the whole prefix matched; the other fields mean something only when it is
    // true.
    bool ok = false;
    bool hasThread = false;
    std::string thread;
    char letter = 0;
    std::string text;
};

// Checks the fixed-width time first, then the optional thread field, then the level letter and
// dashes; whatever follows is the text, which may be empty. With "[12:34:56 789 thread:42]E--hi"
// the thread digits start at 21, the bracket is at 23, the letter at 24 and the text at 27.
Line Parse(const std::string& l)
{
    Line r;
    // True if the n characters at `at` are all digits and their value is at most max. The length
    // is tested first, so a short line fails instead of being read past its end.
    auto digits = [&](size_t at, size_t n, int max) {
        if (at + n > l.size())
            return false;
        int v = 0;
        for (size_t i = at; i < at + n; i++) {
            if (l[i] < '0' || l[i] > '9')
                return false;
            v = v * 10 + (l[i] - '0');
        }
        return v <= max;
    };
    // The shortest valid line, one with empty text and no thread field, has 17 characters, and
    // this test comes first so that the fixed indexes after it exist. Seconds may reach 60 for a
    // leap second.
    if (l.size() < 17 || l[0] != '[' || !digits(1, 2, 23) || l[3] != ':' || !digits(4, 2, 59) || l[6] != ':' ||
        !digits(7, 2, 60) || l[9] != ' ' || !digits(10, 3, 999))
        return r;
    size_t at = 13;
    if (l.compare(at, 8, " thread:") == 0) {
        at += 8;
        const size_t start = at;
        while (at < l.size() && l[at] >= '0' && l[at] <= '9')
            at++;
        // The label without a number after it is malformed.
        if (at == start)
            return r;
        r.hasThread = true;
        r.thread = l.substr(start, at - start);
    }
    // The length is tested again because the thread field may have moved `at` close to the end of
    // the line.
    if (at + 4 > l.size() || l[at] != ']' || std::string("VIWE").find(l[at + 1]) == std::string::npos ||
        l.compare(at + 2, 2, "--") != 0)
        return r;
    r.letter = l[at + 1];
    r.text = l.substr(at + 4);
    r.ok = true;
    return r;
}

TEST_F(DebugLog, StartsSilentWithThresholdThree)
{
    // These are the values captured before main; by now other tests may have changed the live
    // settings.
    EXPECT_EQ(kInitial.level, 3);
    EXPECT_EQ(kInitial.policy, 2);
    EXPECT_EQ(kInitialFile, "");

    TConfigDebug(kInitial.level, kInitial.policy, nullptr);
    ::testing::internal::CaptureStdout();
    // Level 3 passes threshold 3, so it is policy 2 that keeps this silent.
    T_LOGE("an error %d", 1);
    TDebugInfo(3, __FILE__, __LINE__, "direct %d", 2);
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
}

TEST_F(DebugLog, FileLineFormatAndThreshold)
{
    TConfigDebug(3, 0, path_.c_str());
    TDebugSettings s;
    TDebugGetSettings(&s);
    EXPECT_EQ(s.policy, 4); // naming a file turns file output on
    EXPECT_EQ(std::string(s.file), path_);

    // With threshold 3 the first three calls are dropped and only the error is written.
    T_LOGV("verbose");
    T_LOGI("info");
    T_LOGW("warning");
    T_LOGE("check sum err: %u!=%u", 12u, 34u);
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    Line m = Parse(lines[0]);
    ASSERT_TRUE(m.ok && !m.hasThread) << lines[0];
    EXPECT_EQ(m.letter, 'E');
    EXPECT_EQ(m.text, "check sum err: 12!=34");

    // Every level has its letter once the threshold lets it through.
    TConfigDebug(0, 4, nullptr);
    for (int level = 0; level <= 3; level++)
        T_LOG(level, "level %d", level);
    const auto all = ReadLines(path_);
    // One line from before plus four new ones: passing a null name kept the file already set, and
    // the log appended to it. The loop below therefore starts at index 1.
    ASSERT_EQ(all.size(), 5u);
    for (int level = 0; level <= 3; level++) {
        m = Parse(all[1 + level]);
        ASSERT_TRUE(m.ok && !m.hasThread) << all[1 + level];
        EXPECT_EQ(m.letter, "VIWE"[level]);
        EXPECT_EQ(m.text, "level " + std::to_string(level));
    }

    // 4 and more silences everything.
    TConfigDebug(4, 4, nullptr);
    T_LOGE("silenced");
    EXPECT_EQ(ReadLines(path_).size(), 5u);
}

TEST_F(DebugLog, StandardOutputOnlyGetsTheBareMessage)
{
    TConfigDebug(3, 0, path_.c_str()); // a file is known, but policy 1 leaves it alone
    TConfigDebug(0, 1, nullptr);
    ::testing::internal::CaptureStdout();
    T_LOGV("to stdout %s", "only");
    T_LOGE("second");
    // Standard output gets no time and no level letter, just the message and a newline.
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "to stdout only\nsecond\n");
    EXPECT_TRUE(ReadLines(path_).empty());

    // Both channels at once.
    TConfigDebug(0, 5, nullptr);
    ::testing::internal::CaptureStdout();
    // Policy 5 combines 1 (standard output) and 4 (file). The file named at the start of the test
    // is still known, though policy 1 did not write to it.
    T_LOGW("both");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "both\n");
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(Parse(lines[0]).ok) << lines[0];
    EXPECT_EQ(Parse(lines[0]).text, "both");
}

TEST_F(DebugLog, ThreadFieldIsTheKernelThreadId)
{
    // 12 is 4 (file) plus 8 (thread field).
    TConfigDebug(0, 12, path_.c_str());
    unsigned tid = 0;
    std::thread t([&] {
        // Has to be asked inside the thread, as the kernel gives each thread its own id. The join
        // below makes the value readable by the test.
        tid = unsigned(::syscall(SYS_gettid));
        T_LOGW("from a thread");
    });
    t.join();
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    const Line m = Parse(lines[0]);
    ASSERT_TRUE(m.ok && m.hasThread) << lines[0];
    EXPECT_EQ(m.thread, std::to_string(tid));
    EXPECT_EQ(m.letter, 'W');
    EXPECT_EQ(m.text, "from a thread");
}

TEST_F(DebugLog, SuppressedMessagesAreNotFormatted)
{
    TConfigDebug(2, 4, path_.c_str());
    int evaluated = 0;
    auto arg = [&] { return ++evaluated; };
    // Info is level 1, below threshold 2, and the macro tests the level before it evaluates its
    // arguments. Side effects in log arguments therefore happen only when the message is let
    // through.
    T_LOGI("info %d", arg());
    EXPECT_EQ(evaluated, 0);
    T_LOGW("warning %d", arg());
    EXPECT_EQ(evaluated, 1);
    EXPECT_EQ(ReadLines(path_).size(), 1u);
}

TEST_F(DebugLog, MessagesAreCutAt1023Characters)
{
    TConfigDebug(0, 4, path_.c_str());
    const std::string longText(3000, 'a');
    // The limit applies to the message alone: the prefix comes on top, and a text of exactly 1023
    // characters is kept whole.
    T_LOGE("%s", longText.c_str());
    T_LOGE("%s", std::string(1023, 'b').c_str());
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(Parse(lines[0]).text, std::string(1023, 'a'));
    EXPECT_EQ(Parse(lines[1]).text, std::string(1023, 'b'));
}

TEST_F(DebugLog, OutsideTextIsWrittenAsData)
{
    TConfigDebug(0, 4, path_.c_str());
    const char* url = "/page.vrl?x=%s%n%d&y=100%";
    // The text goes in as an argument, never as the format, so its percent signs are plain
    // characters.
    T_LOGI("request,url=%s", url);
    // The temporary lives until the end of the full statement, so its pointer stays valid during
    // the call.
    T_LOGI("safe,url=%s", TDebugSafeText(url).c_str());
    const char hostile[] = "line1\nline2\r\t\x01\x7f\\end";
    // A length of -1 means up to the terminating NUL; a given length, as for `binary` below, lets
    // a NUL inside the text through to be escaped.
    T_LOG_TEXT(1, "peer name:", hostile, -1);
    // sizeof counts the terminator, so one is taken off; otherwise the line would end in \x00.
    T_LOGI("name=%s", TDebugSafeText(hostile, sizeof hostile - 1).c_str());
    const char binary[] = {'a', '\0', 'b'};
    T_LOG_TEXT(2, "bytes:", binary, 3);
    T_LOG_TEXT(2, "none:", nullptr, -1);

    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 6u); // escaped line breaks add no lines
    std::vector<std::string> bodies;
    for (const auto& l : lines) {
        const Line m = Parse(l);
        ASSERT_TRUE(m.ok) << l;
        bodies.push_back(m.text);
    }
    EXPECT_EQ(bodies[0], "request,url=/page.vrl?x=%s%n%d&y=100%");
    EXPECT_EQ(bodies[1], "safe,url=/page.vrl?x=%s%n%d&y=100%");
    // Backslashes are doubled so that an escape can be told from the same characters in the
    // original text. Percent signs stay as they are.
    EXPECT_EQ(bodies[2], "peer name:line1\\nline2\\r\\t\\x01\\x7F\\\\end");
    EXPECT_EQ(bodies[3], "name=line1\\nline2\\r\\t\\x01\\x7F\\\\end");
    EXPECT_EQ(bodies[4], "bytes:a\\x00b");
    EXPECT_EQ(bodies[5], "none:(null)");
}

TEST_F(DebugLog, OutsideTextIsBounded)
{
    const std::string big(5000, 'x');
    TDebugSafeText safe(big.c_str());
    // The three dots count towards kMaxText.
    EXPECT_EQ(std::string(safe.c_str()), std::string(TDebugSafeText::kMaxText - 3, 'x') + "...");
    // A cut never splits an escape.
    const std::string ctl(400, '\x01');
    // Copied into a string because the temporary is gone after this statement. Written out in
    // full, 400 control bytes would take 1600 characters.
    const std::string esc = TDebugSafeText(ctl.c_str()).c_str();
    EXPECT_LE(esc.size(), size_t(TDebugSafeText::kMaxText));
    EXPECT_EQ(esc.substr(esc.size() - 3), "...");
    // Each \x01 escape takes four characters, so what precedes the dots must be a whole number of
    // them.
    EXPECT_EQ((esc.size() - 3) % 4, 0u);
    EXPECT_EQ(esc.substr(0, 8), "\\x01\\x01");

    // outSize includes the terminator, and dots appear only if there is room for all three. Size 3
    // turns "abc" into "ab"; size 6 leaves two characters before the dots, which "a" fits but "a"
    // plus the two-character escape \n does not, giving "a...".
    struct Case {
        size_t outSize;
        const char* text;
        const char* expect;
    } cases[] = {
        {1, "abc", ""}, {3, "abc", "ab"}, {4, "abc", "abc"}, {4, "abcd", "..."}, {6, "abcdef", "ab..."},
        {6, "a\nbcdef", "a..."}, {8, "a\n", "a\\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        char out[16];
        // The filler shows stray writes. The largest outSize is 8, so out[outSize] is inside the
        // 16-byte array.
        std::memset(out, '#', sizeof out);
        const size_t n = TDebugEscape(c.text, -1, out, c.outSize);
        EXPECT_EQ(std::string(out), c.expect);
        EXPECT_EQ(n, std::strlen(c.expect));
        EXPECT_EQ(out[c.outSize], '#'); // nothing written past outSize
    }

    // Through the log, a label plus a huge text still gives one bounded line.
    TConfigDebug(0, 4, path_.c_str());
    // The label uses up part of the 1023 characters: 6 for "label:" leave 1017 for the text.
    T_LOG_TEXT(3, "label:", big.c_str(), -1);
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    const Line m = Parse(lines[0]);
    ASSERT_TRUE(m.ok);
    EXPECT_EQ(m.text.size(), 1023u);
    EXPECT_EQ(m.text.substr(0, 9), "label:xxx");
}

TEST_F(DebugLog, SettingsRecordAndFileNameLimit)
{
    TDebugSettings s{0, 8, path_.c_str()};
    TDebugConfig(&s);
    TDebugSettings now;
    TDebugGetSettings(&now);
    EXPECT_EQ(now.level, 0);
    // Naming a file adds 4 to the policy, also through the record: 8 becomes 12.
    EXPECT_EQ(now.policy, 12);
    EXPECT_EQ(std::string(now.file), path_);
    TDebugConfig(nullptr); // ignored
    TDebugGetSettings(&now);
    EXPECT_EQ(now.policy, 12);

    // A name that does not fit is not taken; the policy is used as given.
    const std::string tooLong(256, 'n');
    // The limit is 255 characters plus the terminator. With 256 the old name stays and policy 1
    // gains no file bit; with 255 the name is taken and 1 becomes 5.
    TConfigDebug(1, 1, tooLong.c_str());
    TDebugGetSettings(&now);
    EXPECT_EQ(now.level, 1);
    EXPECT_EQ(now.policy, 1);
    EXPECT_EQ(std::string(now.file), path_);
    const std::string fits(255, 'n');
    TConfigDebug(1, 1, fits.c_str());
    TDebugGetSettings(&now);
    EXPECT_EQ(now.policy, 5);
    EXPECT_EQ(std::string(now.file), fits);

    // Re-applying a record taken from this copy keeps its own file name.
    TConfigDebug(0, 4, path_.c_str());
    TDebugGetSettings(&now);
    TDebugConfig(&now);
    TDebugGetSettings(&now);
    EXPECT_EQ(std::string(now.file), path_);
}

TEST_F(DebugLog, UnopenableFileIsSkipped)
{
    TConfigDebug(0, 5, "/nonexistent-dir/for/t120.log");
    ::testing::internal::CaptureStdout();
    // Failing to open the file must not cost the other channel its message.
    T_LOGE("still printed");
    EXPECT_EQ(::testing::internal::GetCapturedStdout(), "still printed\n");
}

TEST_F(DebugLog, FileMayBeRemovedBetweenMessages)
{
    TConfigDebug(0, 4, path_.c_str());
    T_LOGE("first");
    ASSERT_EQ(std::remove(path_.c_str()), 0);
    // A log that kept its descriptor open would write this into the deleted file, and the path
    // would stay missing.
    T_LOGE("second");
    const auto lines = ReadLines(path_);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("]E--second"), std::string::npos);
}

// Several threads of this copy and a second process (standing for another
// deliverable's copy) append to one file at once: every line is whole and
// well-formed, and every message arrives exactly once.
TEST_F(DebugLog, ConcurrentWritersNeverInterleave)
{
    constexpr int kThreads = 8, kPerThread = 400;
    // Depends only on writer and number, so the check below can rebuild the expected text. Writer
    // 1, message 20 gets 131 + 740 = 871 letters 'b'. The longest possible message has 908
    // characters, under the 1023 limit, and the final bar shows that the end arrived.
    auto payload = [](int writer, int i) {
        // Lengths vary up to near the message limit so that writes are large.
        const size_t pad = size_t((writer * 131 + i * 37) % 900);
        return "w" + std::to_string(writer) + " n" + std::to_string(i) + " " + std::string(pad, char('a' + writer % 26)) +
               "|";
    };
    TConfigDebug(0, 12, path_.c_str());

    // Unflushed stdio data would be copied into the child by the fork and could come out twice.
    std::fflush(nullptr);
    // Forked before the threads start: a child gets only the calling thread, and a lock held by
    // another one at that moment would stay locked in it.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child writes as number kThreads, one past the last thread's.
        for (int i = 0; i < kPerThread; i++)
            T_LOGE("%s", payload(kThreads, i).c_str());
        // Leaves without exit handlers and without returning into the test runner, which would run
        // the remaining tests a second time.
        _exit(0);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([&, t] {
            for (int i = 0; i < kPerThread; i++)
                T_LOGE("%s", payload(t, i).c_str());
        });
    for (auto& t : threads)
        t.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    const std::string all = ReadFile(path_);
    ASSERT_FALSE(all.empty());
    // ReadLines would accept an unterminated last line, so the newline is checked separately.
    EXPECT_EQ(all.back(), '\n');
    const auto lines = ReadLines(path_);
    // Nine writers with 400 messages each make 3600 lines.
    ASSERT_EQ(lines.size(), size_t((kThreads + 1) * kPerThread));
    std::map<int, int> next; // writer -> next expected message number
    std::map<int, std::string> tidOf;
    for (const auto& l : lines) {
        const Line m = Parse(l);
        ASSERT_TRUE(m.ok && m.hasThread && m.letter == 'E') << l.substr(0, 120);
        int writer = -1, i = -1;
        ASSERT_EQ(std::sscanf(m.text.c_str(), "w%d n%d ", &writer, &i), 2) << m.text.substr(0, 120);
        // Checked before payload is called with these numbers, which come from the file.
        ASSERT_TRUE(writer >= 0 && writer <= kThreads && i >= 0 && i < kPerThread) << m.text.substr(0, 120);
        ASSERT_EQ(m.text, payload(writer, i)); // whole, nothing of another line inside
        // A missing entry starts at 0, so a lost, repeated or reordered message breaks the count.
        EXPECT_EQ(i, next[writer]) << "writer " << writer; // each writer's lines in order
        next[writer] = i + 1;
        if (tidOf.count(writer)) {
            EXPECT_EQ(tidOf[writer], m.thread); // one thread id per writer
        }
        tidOf[writer] = m.thread;
    }
    // Catches a writer whose last messages, or all of them, are missing.
    for (int w = 0; w <= kThreads; w++)
        EXPECT_EQ(next[w], kPerThread) << "writer " << w;
}

} // namespace
