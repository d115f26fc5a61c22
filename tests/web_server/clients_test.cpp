// Outside clients against the server: curl, and h11 as a strict client for
// the answers' framing.
#include <sys/wait.h>

#include <fstream>

#include "ws_test_util.h"

using namespace wstest;

namespace {

// Runs a shell command; its exit status and standard output + error.
int Shell(const std::string& command, std::string* output)
{
    output->clear();
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (!p)
        return -1;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output->append(buf, n);
    int status = pclose(p);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A missing program makes the shell exit with 127, so it counts as absent just like a command that
// fails.
bool Have(const char* command)
{
    std::string out;
    return Shell(std::string(command), &out) == 0;
}

class Clients : public ServerFixture {
protected:
    // The result is not quoted, so a path must not contain characters special to the shell, such
    // as &.
    std::string Url(const std::string& path) { return "http://127.0.0.1:" + std::to_string(port) + path; }
    static std::string TempFile(const std::string& name, const std::string& data)
    {
        std::string path = ::testing::TempDir() + name;
        // The stream closes at the end of this statement, so curl finds the whole file; an older
        // file of that name is overwritten.
        std::ofstream(path, std::ios::binary) << data;
        return path;
    }
};

TEST_F(Clients, CurlReusesTheConnectionAndPostsAtTheLimits)
{
    if (!Have("curl --version"))
        GTEST_SKIP() << "curl is not installed (scripts/install-deps.sh)";
    // The answer shows which URL arrived and how many form bytes were read, for example "/one:0".
    handle = [&](WS_Context* c, WS_Transport*, const Seen& s) {
        Answer(c, s.url + ":" + std::to_string(s.form.size()));
    };
    Start();
    std::string out;
    // Both URLs go to one curl process, since a connection can't be reused across two. The -v
    // notes arrive through stderr, which Shell joins to the output.
    ASSERT_EQ(Shell("curl -sS -v " + Url("/one") + " " + Url("/two"), &out), 0) << out;
    EXPECT_NE(out.find("/one:0"), std::string::npos) << out;
    EXPECT_NE(out.find("/two:0"), std::string::npos) << out;
    EXPECT_NE(out.find("Re-using existing connection"), std::string::npos) << out;

    ASSERT_EQ(Shell("curl -sS -I " + Url("/head"), &out), 0) << out;
    // The answer to a GET would be "/head:0", which has 7 characters; HEAD must announce the same
    // length.
    EXPECT_NE(out.find("Content-Length: 7"), std::string::npos) << out;
    EXPECT_EQ(SeenAt(SeenCount() - 1).method, WS_RequestBuffer::METHOD_HEAD);

    // curl sends --data-binary as an url-encoded form.
    const std::string at = TempFile("form_at_limit", std::string(WS_Transport::MAX_FORM_BODY, 'a'));
    // The empty Expect: header stops curl from asking for a 100 Continue before it sends a large
    // body.
    ASSERT_EQ(Shell("curl -sS -H 'Expect:' --data-binary @" + at + " " + Url("/form"), &out), 0) << out;
    EXPECT_EQ(out, "/form:65536");
    // Refused before the body is read: no answer, the connection drops.
    const std::string over = TempFile("form_over_limit", std::string(WS_Transport::MAX_FORM_BODY + 1, 'a'));
    const int refused = Shell("curl -sS -H 'Expect:' --data-binary @" + over + " " + Url("/form"), &out);
    // Which code curl reports depends on when it notices the close: 52 for an empty reply, 55 for
    // a failed send, 56 for a failed receive.
    EXPECT_TRUE(refused == 52 || refused == 55 || refused == 56) << refused << " " << out;
    EXPECT_EQ(out.find("/form:"), std::string::npos) << out;

    // A head over 4096 bytes is dropped without an answer.
    const int big = Shell("curl -sS -H 'X-Big: " + std::string(4200, 'b') + "' " + Url("/big"), &out);
    EXPECT_TRUE(big == 52 || big == 55 || big == 56) << big << " " << out;
    EXPECT_EQ(out.find("/big:"), std::string::npos) << out;
}

TEST_F(Clients, StrictClientAcceptsTheFraming)
{
    const char* python = "/usr/bin/python3";
    // The probe uses the same interpreter path as the run below, so h11 is looked for where the
    // script will need it.
    if (!Have("/usr/bin/python3 -c 'import h11'"))
        GTEST_SKIP() << "python3-h11 is not installed (scripts/install-deps.sh)";
    // The built-in answer: no runner.
    provider->SetRequestRunner(nullptr);
    Start();
    std::string out;
    const std::string script = std::string(T120_SOURCE_DIR) + "/tests/web_server/helpers/h11_client.py";
    // The script's exit status is the verdict; its output is shown on failure.
    EXPECT_EQ(Shell(std::string(python) + " " + script + " " + std::to_string(port), &out), 0) << out;
}

} // namespace
