// The server program as a process: start-up failures with their lines and
// exit statuses, a good start, a stop by signal, and conference clients of
// our own reaching conference control through the web port.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "free_port.h"
#include "MCU_Controller.h"
#include "base/test_util.h"

using t120test::FreePort;
using t120test::TempDir;

namespace {

constexpr int kWaitMs = 30000; // bound of every wait for the program

std::string ProgramDir()
{
    char buf[4096];
    // readlink adds no terminating NUL, so the string is built from the returned length.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return ".";
    std::string p(buf, size_t(n));
    return p.substr(0, p.rfind('/'));
}


// A listening socket that keeps its port busy.
struct BusyPort {
    // Port 0 lets the kernel choose a free port, and getsockname then tells which one. The socket
    // listens until the destructor closes it, so the object must outlive each server run that is
    // meant to fail on this port.
    BusyPort()
    {
        fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 1);
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~BusyPort() { close(fd); }
    int fd;
    unsigned port;
};

// One run of the program; its stdout and stderr together.
class Server {
public:
    // program: the binary; env: extra "KEY=value" entries.
    Server(const std::string& program, const std::vector<std::string>& args,
           const std::vector<std::string>& env = {})
    {
        int out[2];
        if (pipe(out) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            // Both streams share one pipe, so output holds their text in the order in which it was
            // written.
            dup2(out[1], 1);
            dup2(out[1], 2);
            close(out[0]);
            close(out[1]);
            // putenv keeps the pointer instead of copying the text. That is fine here, since env
            // lives until execv and only the child's environment changes.
            for (const std::string& e : env)
                putenv(const_cast<char*>(e.c_str()));
            std::vector<char*> argv{const_cast<char*>(program.c_str())};
            for (const std::string& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            // execv finds the end of the argument list by this null pointer.
            argv.push_back(nullptr);
            execv(program.c_str(), argv.data());
            // Reached only when execv fails. _exit skips the exit handlers and the buffered output
            // copied from the test process; 127 is the shell's status for a command that was not
            // found.
            _exit(127);
        }
        // While the parent held the write end open, read would never report the end of the output.
        close(out[1]);
        fd = out[0];
    }
    ~Server()
    {
        // Once the child has been reaped its pid may belong to another process, so the signal is
        // sent only while exited is false.
        if (pid > 0 && !exited) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (fd >= 0)
            close(fd);
    }
    // Reads until text appears or the output ends; false on either bound.
    bool WaitFor(const std::string& text)
    {
        // The search covers everything read so far, so a text that has already arrived is found
        // without waiting.
        while (output.find(text) == std::string::npos)
            if (!ReadSome())
                return false;
        return true;
    }
    // Reads to the end and gives the exit status (-1 when killed or hung).
    int Wait()
    {
        // The output is drained before the exit status is asked for, since a program blocked on a
        // full pipe would never exit.
        while (ReadSome()) {
        }
        int status = 0;
        // 3000 rounds of 10 ms give the same 30 seconds as kWaitMs. WNOHANG keeps a hung program
        // from blocking the test.
        for (int i = 0; i < kWaitMs / 10; i++) {
            if (waitpid(pid, &status, WNOHANG) == pid) {
                exited = true;
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        // exited stays false here, so the destructor still kills and reaps the program.
        return -1;
    }
    int Stop()
    {
        // A program that simply died of SIGTERM would give -1 from Wait, so a 0 shows that it
        // handled the signal and left by itself.
        kill(pid, SIGTERM);
        return Wait();
    }
    std::string output;

private:
    bool ReadSome()
    {
        pollfd p{fd, POLLIN, 0};
        // The bound holds for each read and not for the whole run: a program that keeps printing
        // can go on longer than kWaitMs.
        if (poll(&p, 1, kWaitMs) <= 0)
            return false;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0)
            return false;
        output.append(buf, size_t(n));
        return true;
    }
    pid_t pid = -1;
    int fd = -1;
    bool exited = false;
};

// The libraries' debug lines go to the file "debug.log" beside t120.ini, so
// the console holds the program's own lines only.
std::string Ini(const TempDir& root, const std::string& webServer, bool database = true)
{
    // webServer is placed right below its section header, so it must consist of plain key lines,
    // as Listen makes them. Callers may append further sections to the result.
    std::string s = "[MCU]\ndispatch_threads = 2\nhost = 10.0.0.1\nport = 1503\nhost2 = 10.0.0.2\nport2 = 1504\n"
                    "[Debug]\nlevel = 0\npolicy = 4\nfile = " +
                    root.File("debug.log") + "\n[WebServer]\n" + webServer;
    if (database)
        s += "[Web_Database]\nsqlite = libwdb_sqlite.so\n";
    return s;
}

// Each text is found in out, each after the one before.
template <size_t N>
void ExpectInOrder(const std::string& out, const char* const (&texts)[N])
{
    size_t at = 0;
    for (const char* l : texts) {
        size_t f = out.find(l, at);
        // ASSERT leaves only this helper, not the test that called it. A caller that goes on to
        // use the texts has to check HasFatalFailure itself.
        ASSERT_NE(std::string::npos, f) << l << "\n" << out;
        // The next search starts at the beginning of this match and not behind it, so two texts
        // may overlap.
        at = f;
    }
}

std::string Listen(unsigned port, int i = 0)
{
    // The first pair has no number: 0 gives host and port, 1 gives host1 and port1.
    std::string n = i ? std::to_string(i) : "";
    return "host" + n + " = 127.0.0.1\nport" + n + " = " + std::to_string(port) + "\n";
}

class ControllerProcess : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(root.path().empty());
        // The server binary is expected in the same directory as the test program; without it the
        // fixture fails before any test body runs.
        program = ProgramDir() + "/t120_mcu";
        ASSERT_EQ(0, access(program.c_str(), X_OK)) << program;
        mkdir(root.File("doc").c_str(), 0755);
        root.Write("doc/index.html", "hello");
    }
    TempDir root;
    std::string program;
};

TEST_F(ControllerProcess, StartUpFailuresExitNonZeroWithTheirLines)
{
    BusyPort busy;
    // "Starting  server" with two blanks is the line of a web listener, while "Starting T120
    // server" belongs to the conference port. With port 0 the listener is not even tried, so its
    // line must be absent.
    struct Case {
        const char* what;
        std::string ini; // empty: no t120.ini at all
        std::vector<std::string> lines;
        std::vector<std::string> absent;
    } cases[] = {
        {"no t120.ini", "", {"Error: server config file is not found! \n"}, {"Starting", "Fail to load GCC"}},
        {"port 0", Ini(root, "host = 127.0.0.1\nport = 0\n"),
         {"Starting T120 server on 10.0.0.1:1503...\n", "Error: no web listener could be opened.\n",
          "GCC unloaded.\n"},
         {"Starting  server", "10.0.0.2"}},
        {"listener fails", Ini(root, Listen(busy.port)),
         {"Starting  server on 127.0.0.1:" + std::to_string(busy.port) + "...Failure!\n",
          "Error: no web listener could be opened.\n"},
         {"OK."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All cases share one root, so the file of the previous case is removed first; the case
        // with an empty ini needs it to be gone.
        unlink(root.File("t120.ini").c_str());
        if (!c.ini.empty())
            root.Write("t120.ini", c.ini);
        Server s(program, {root.path()});
        EXPECT_EQ(1, s.Wait()) << s.output;
        // Position 0 means that the banner comes before any other output, also when the start
        // fails.
        EXPECT_EQ(0u, s.output.find("VREL Multi-function Server,64bit Linux edition, version: 2.10.05.300.\n\n\n"))
            << s.output;
        for (const std::string& l : c.lines)
            EXPECT_NE(std::string::npos, s.output.find(l)) << l << "\n" << s.output;
        for (const std::string& l : c.absent)
            EXPECT_EQ(std::string::npos, s.output.find(l)) << l << "\n" << s.output;
    }
}

TEST_F(ControllerProcess, NoWebServerLibraryIsReported)
{
    // The program seen from a directory holding the network library only.
    TempDir bin;
    ASSERT_EQ(0, symlink((ProgramDir() + "/libnetsvc.so").c_str(), bin.File("libnetsvc.so").c_str()));
    root.Write("t120.ini", Ini(root, Listen(FreePort())));
    // The binary is the usual one, but T120_FILE gives it a path inside bin as its own. Libraries
    // are then looked for in bin, where libwebsrv.so is absent.
    Server s(program, {root.path()}, {"T120_FILE=" + bin.File("t120_mcu"), "LD_LIBRARY_PATH=" + bin.path()});
    EXPECT_EQ(1, s.Wait()) << s.output;
    EXPECT_NE(std::string::npos, s.output.find("Starting T120 server on 10.0.0.1:1503...\n")) << s.output;
    EXPECT_NE(std::string::npos,
              s.output.find("Error: web server library libwebsrv.so or its WS_CreateProvider is not found.\n"))
        << s.output;
    EXPECT_EQ(std::string::npos, s.output.find("Fail to load GCC")) << s.output;
    EXPECT_EQ(std::string::npos, s.output.find("Starting  server")) << s.output;
}

TEST_F(ControllerProcess, NoDatabaseModuleStartsAnywayAndStopsOnSignal)
{
    unsigned port = FreePort();
    root.Write("t120.ini", Ini(root, Listen(port), false));
    Server s(program, {root.path()});
    // The output is a single stream, so once this line has arrived everything printed before it
    // can be checked as well.
    ASSERT_TRUE(s.WaitFor("...OK.\n")) << s.output;
    EXPECT_NE(std::string::npos,
              s.output.find("\n\n\nFatal Error!!! Please make sure the root path [" + root.path() +
                            "] of server doesn't contain any special char.\n\n\n"))
        << s.output;
    // Without a database the "admin" lookup fails, so no user is created.
    EXPECT_EQ(std::string::npos, s.output.find("Super user")) << s.output;
    EXPECT_EQ(std::string::npos, s.output.find("Failed to create admin user.")) << s.output;
    // The start had reported a fatal error, yet the program kept running and must still end with
    // status 0.
    EXPECT_EQ(0, s.Stop()) << s.output;
    EXPECT_NE(std::string::npos, s.output.find("GCC unloaded.\n")) << s.output;
}

TEST_F(ControllerProcess, GoodStartCreatesTheSuperUserOnceAndServes)
{
    BusyPort busy;
    unsigned port = FreePort();
    // The first listener fails; the next one is still opened.
    root.Write("t120.ini", Ini(root, Listen(busy.port) + Listen(port, 1)));
    {
        // The variable is set but empty, which counts as no password given: one is generated and
        // printed.
        Server s(program, {root.path(), "0"}, {"T120_ADMIN_PASSWORD="});
        // Waiting for the line of the second port makes sure that the failure of the first
        // listener has been printed too.
        ASSERT_TRUE(s.WaitFor("Starting  server on 127.0.0.1:" + std::to_string(port) + "...OK.\n")) << s.output;
        const std::string o = s.output;
        const char* const inOrder[] = {
            "VREL Multi-function Server,64bit Linux edition, version: 2.10.05.300.\n\n\n",
            "Starting T120 server on 10.0.0.1:1503...\n",
            "\nSuper user 'admin' created!\n",
            "Super user has all privileges, can manage user and change system options.\n",
            "Initial password of 'admin': ",
            "Please change the default password by launching web browser to open the URL that the server started "
            "on\n",
            "...Failure!\n",
            "...OK.\n",
        };
        ExpectInOrder(o, inOrder);
        // If the password label was not found, the position computed below would be meaningless,
        // so the test ends here.
        if (HasFatalFailure())
            return;
        // The pair numbered 1 is missing, so the walk never reaches 2.
        EXPECT_EQ(std::string::npos, o.find("10.0.0.2")) << o;
        // A generated password: 16 letters and digits.
        size_t p = o.find("Initial password of 'admin': ") + strlen("Initial password of 'admin': ");
        // The password runs from the end of its label to the line break. Only its length is
        // checked here.
        std::string pw = o.substr(p, o.find('\n', p) - p);
        EXPECT_EQ(16u, pw.size()) << pw;
        EXPECT_EQ(0, s.Stop()) << s.output;
    }
    // The database and the option file are created below the root, where they outlast the process;
    // that is how the second start finds the user.
    EXPECT_EQ(0, access(root.File("db/t120.db").c_str(), F_OK));
    EXPECT_EQ(0, access(root.File("meeting.ini").c_str(), F_OK));
    {
        // The second start finds "admin" and creates nothing.
        Server s(program, {root.path()});
        ASSERT_TRUE(s.WaitFor("...OK.\n")) << s.output;
        EXPECT_EQ(std::string::npos, s.output.find("Super user")) << s.output;
        EXPECT_EQ(0, s.Stop()) << s.output;
    }
}

TEST_F(ControllerProcess, LanguageTableLoadsBeforeTheListeners)
{
    // The program seen from a directory of its own, holding its libraries
    // and, for the second start, a language listed in t120.ini.
    TempDir bin;
    for (const char* lib : {"libnetsvc.so", "libwebsrv.so", "libwdb_sqlite.so"})
        ASSERT_EQ(0, symlink((ProgramDir() + "/" + lib).c_str(), bin.File(lib).c_str())) << lib;
    // bin holds no t120_mcu, only the links; the path serves to tell the program which directory
    // to look in.
    const std::vector<std::string> env = {"T120_FILE=" + bin.File("t120_mcu"), "T120_ADMIN_PASSWORD=x"};
    root.Write("t120.ini", Ini(root, Listen(FreePort())));
    {
        Server s(program, {root.path()}, env);
        ASSERT_TRUE(s.WaitFor("...OK.\n")) << s.output;
        // The failed language load is reported before the first listener line and does not stop
        // the start.
        const char* const inOrder[] = {"Can't load language resources.\n", "Starting  server on 127.0.0.1:"};
        ExpectInOrder(s.output, inOrder);
        EXPECT_EQ(0, s.Stop()) << s.output;
    }
    ASSERT_EQ(0, mkdir(bin.File("locale").c_str(), 0755));
    // The language file goes into a locale directory next to the path given in T120_FILE, and
    // t120.ini refers to it by its bare name.
    bin.Write("locale/en.ini", "[Strings]\nlanguage_name = English\n");
    root.Write("t120.ini", Ini(root, Listen(FreePort())) + "[Language]\nen = en.ini\n");
    {
        Server s(program, {root.path()}, env);
        ASSERT_TRUE(s.WaitFor("...OK.\n")) << s.output;
        EXPECT_EQ(std::string::npos, s.output.find("Can't load language resources.")) << s.output;
        EXPECT_EQ(0, s.Stop()) << s.output;
    }
}

TEST_F(ControllerProcess, SetPasswordIsNeverPrinted)
{
    root.Write("t120.ini", Ini(root, Listen(FreePort())));
    Server s(program, {root.path()}, {"T120_ADMIN_PASSWORD=Secret-Set-By-Env"});
    ASSERT_TRUE(s.WaitFor("...OK.\n")) << s.output;
    EXPECT_NE(std::string::npos, s.output.find("Super user 'admin' created!")) << s.output;
    EXPECT_EQ(std::string::npos, s.output.find("Initial password")) << s.output;
    EXPECT_EQ(std::string::npos, s.output.find("Secret-Set-By-Env")) << s.output;
    // The log is read after the stop, so lines written during shutdown are covered as well.
    EXPECT_EQ(0, s.Stop());
    EXPECT_EQ(std::string::npos, t120test::ReadFile(root.File("debug.log")).find("Secret-Set-By-Env"));
}

TEST_F(ControllerProcess, ClientsCreateAndJoinThroughTheWebPort)
{
    // The import is tried in a separate process, so a machine without the module skips the test
    // instead of failing it.
    if (access("/usr/bin/python3", X_OK) != 0 ||
        system("/usr/bin/python3 -c 'import websockets' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "needs /usr/bin/python3 with python3-websockets (scripts/install-deps.sh)";
    unsigned port = FreePort();
    root.Write("t120.ini", Ini(root, Listen(port)));
    Server s(program, {root.path()});
    ASSERT_TRUE(s.WaitFor("...OK.\n")) << s.output;
    // Creates "Room", a second client joins with the password, a wrong
    // password and a missing conference are refused.
    const std::string script = std::string(T120_SOURCE_DIR) + "/tests/t120/t124/helpers/gcc_client.py";
    // The Server class runs any program, so here it also collects the output and the exit status
    // of the Python client.
    Server client("/usr/bin/python3", {script, std::to_string(port)});
    // The script reports its verdict through its exit status. The server's output is added to the
    // message because a refused client may have its cause there.
    EXPECT_EQ(0, client.Wait()) << client.output << "\nserver:\n" << s.output;
    EXPECT_NE(std::string::npos, client.output.find("RESULT create 0\nRESULT join 0\n")) << client.output;
    EXPECT_NE(std::string::npos, client.output.find("\nOK\n")) << client.output;
    EXPECT_EQ(0, s.Stop()) << s.output;
}

TEST(ControllerPassword, RandomPasswordsAreLettersAndDigitsAndDiffer)
{
    TString a = MCU_RandomPassword(16), b = MCU_RandomPassword(16);
    ASSERT_EQ(16, a.Length());
    for (int i = 0; i < a.Length(); i++)
        EXPECT_TRUE(isalnum(static_cast<unsigned char>(a.Data()[i]))) << a.Data();
    // Guards against a generator that starts from the same state on each call; by chance two
    // passwords of 16 characters practically never agree.
    EXPECT_STRNE(a.Data(), b.Data());
}

} // namespace

namespace {

TEST(ControllerConsole, SplitLineTakesThreeWords)
{
    struct Case {
        const char* line;
        const char* words[3];
    } cases[] = {
        {"   print   a  b  c d", {"print", "a", "b"}},
        {"help", {"help", "", ""}},
        {"x\ty z", {"x\ty", "z", ""}}, // only the blank separates
        {"   ", {"", "", ""}},
    };
    for (const Case& c : cases) {
        // Each slot takes one word. Unused slots must come back as empty strings, and words after
        // the third are dropped.
        char words[3][256];
        MCU_Controller::SplitLine(c.line, words);
        for (int i = 0; i < 3; i++)
            EXPECT_STREQ(c.words[i], words[i]) << c.line << " word " << i;
    }
}

// The console on an inert controller (its root holds no t120.ini).
TEST(ControllerConsole, CommandsThroughAPipe)
{
    TempDir root;
    int in[2];
    ASSERT_EQ(0, pipe(in));
    // The lines cover a command in capitals, an empty line, a known command, an unknown one with
    // leading blanks, and a print after exit that must stay unread.
    const char script[] = "HELP\n\nprint\n  nosuch  a b\nexit\nprint\n";
    // The NUL at the end of the script is not sent. The text is far smaller than a pipe's buffer,
    // so the write does not block although nobody reads yet.
    ASSERT_EQ(ssize_t(sizeof script - 1), write(in[1], script, sizeof script - 1));
    // With the write end closed, a console that missed the exit would meet the end of the input
    // instead of waiting forever.
    close(in[1]);
    // Standard input is replaced for the whole test process, so the original is kept and put back
    // at the end.
    int saved = dup(0);
    dup2(in[0], 0);
    close(in[0]);
    // An end-of-file mark left on stdin by an earlier read would otherwise make the console see no
    // input.
    clearerr(stdin);

    testing::internal::CaptureStdout();
    MCU_Controller* shell = new MCU_Controller;
    std::string r = root.path();
    char* argv[] = {const_cast<char*>("t120_mcu"), const_cast<char*>(r.c_str()), nullptr};
    EXPECT_EQ(1, shell->Start(2, argv, 0, nullptr));
    // The controller is deleted before the capture ends, so whatever its destructor prints is part
    // of out.
    delete shell;
    std::string out = testing::internal::GetCapturedStdout();

    dup2(saved, 0);
    close(saved);
    clearerr(stdin);

    // The two prompts in a row come from the empty line, which prints nothing of its own. The
    // prompt before "GCC unloaded." is the one that exit answered.
    const char* const inOrder[] = {
        "Error: server config file is not found! \n",
        "VREL Console>\thelp or ? \t\tprint this screen.\n\texit      \t\texit.\n\tprint \tshow status of server.\n",
        "VREL Console>VREL Console>Page Access Count: 0\n",
        "VREL Console>Unrecognized command. type 'help' or '?' for help.\n",
        "VREL Console>GCC unloaded.\n",
    };
    ExpectInOrder(out, inOrder);
    // "exit" ended the loop: the last "print" was never read.
    EXPECT_EQ(1u, std::count(out.begin(), out.end(), 'P')) << out;
}

} // namespace
