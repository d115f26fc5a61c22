// End-to-end helpers for the transport provider and WebSocket tests:
//  - a parameter table (T_Provider_Parameter);
//  - an echo stack standing in for MCS (answers connect requests, echoes
//    data, destroys transports on disconnect) that records what it saw;
//  - a stand-in web server: a second network provider whose connections
//    read the HTTP upgrade, hand the request to the transport provider's
//    handle_web_connection through IWebTransport, answer 101 with the accept
//    key and hand the channel over, as the web server library will;
//  - runners for the python peers (skipped when python3-websockets is
//    missing).
// Every wait is on a condition with a generous limit.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "IWebTransport.h"
#include "NS_Interface.h"
#include "TBuffer.h"
#include "THttpHead.h"
#include "TModule.h"
#include "TRef.h"
#include "TS_Interface.h"
#include "TS_WebSocketFrame.h"
#include "t120/t123/ts_fakes.h"

// POSIX leaves it to the program to declare this; PythonPeer passes it on so that the child
// inherits the environment.
extern char** environ;

namespace wstest {

using namespace std::chrono_literals;
// Default limit for reading from and finishing a python peer; it is only used up when something
// hangs.
constexpr auto kWait = std::chrono::seconds(60);

using ts_test::MakeBuffer;
using ts_test::Pattern;
using ts_test::Text;
using ts_test::WaitFor;

// ---------------------------------------------------------------------------

class Params : public T_Provider_Parameter {
public:
    virtual ~Params() = default;
    // The returned pointer refers to the string inside the map, so it is valid only while that
    // entry stays unchanged and this object lives. For an unknown key *value is left untouched.
    int GetParameterString(const char* key, const char** value) const override
    {
        auto it = strings.find(key);
        if (it == strings.end())
            return T120_RESULT_NOT_FOUND;
        *value = it->second.c_str();
        return 0;
    }
    int GetParameterUlong(const char* key, uint32_t* value) const override
    {
        auto it = numbers.find(key);
        if (it == numbers.end())
            return T120_RESULT_NOT_FOUND;
        *value = it->second;
        return 0;
    }
    std::map<std::string, uint32_t> numbers;
    std::map<std::string, std::string> strings;
};

// ---------------------------------------------------------------------------
// The stand-in for MCS.

class EchoStack;

// One transport connection as seen by the upper layer. It keeps no records of its own: its
// callbacks write into the EchoStack that owns it, under that stack's mutex.
class EchoConn : public TS_Transport_Sink {
public:
    EchoConn(EchoStack* s, TS_Transport_SAP* t) : stack(s), transport(t) {}
    virtual ~EchoConn() = default;

    void on_ts_connect_confirm(TS_Transport_SAP* t, TBuffer* data, int result) override;
    void on_ts_disconnect_indication(int reason) override;
    void on_ts_data_indication(TBuffer* data) override;
    void on_timer(unsigned, unsigned) override {}
    void AddRef() override { refs++; }
    // Only counts and never deletes. The object stays valid after its last release, until the
    // EchoStack destructor deletes it, so a test can keep the pointer and inspect refs.
    void ReleaseRef() override { refs--; }

    EchoStack* stack;
    TS_Transport_SAP* transport;  // owned (destroyed on disconnect)
    std::atomic<int> refs{1};
};

// Accepts incoming connections, creates an EchoConn for each and gathers what all of them report.
// Callbacks may come from other threads, so tests should read the records through With or the
// snapshot methods while connections are active.
class EchoStack : public TS_Provider_Sink {
public:
    // Deletes the connections whatever their reference count, so no transport may still call into
    // them at this point.
    virtual ~EchoStack()
    {
        for (EchoConn* c : conns)
            delete c;
    }

    void on_ts_connect_indication(TS_Transport_SAP* t, TBuffer* data) override
    {
        const std::string in = Text(data);
        // The call without an address is there for the number it leaves in flag; -1 remains if
        // nothing is written.
        int flag = -1;
        t->get_peer_name(nullptr, flag);
        sockaddr_in peer{};
        int len = int(sizeof peer);
        const int peer_result = t->get_peer_name(&peer, len);
        EchoConn* c = new EchoConn(this, t);
        {
            // The lock covers only the records. It is released before connect_response, because a
            // callback made from inside that call would need this non-recursive mutex again.
            std::lock_guard<std::mutex> g(mu);
            conns.push_back(c);
            indications.push_back(in);
            flags.push_back(flag);
            // Each new connection overwrites this, so it describes the latest one only.
            peer_ok = peer_result == 0 && peer.sin_addr.s_addr == htonl(INADDR_LOOPBACK);
        }
        // The first three bytes of the request are replaced: a request "xyzabc" is answered with
        // "CC:abc", and one of three bytes or fewer with just "CC:".
        rp<TBuffer> reply(MakeBuffer("CC:" + (in.size() > 3 ? in.substr(3) : std::string())));
        t->connect_response(c, reply, 0);
    }
    void on_event(int event, void*) override
    {
        std::lock_guard<std::mutex> g(mu);
        events.push_back(event);
    }

    // An outgoing connection whose outcome reaches a new EchoConn.
    EchoConn* NewCaller()
    {
        // The transport is still null here; on_ts_connect_confirm fills it in. The stack owns the
        // new object, so the caller must not delete it.
        EchoConn* c = new EchoConn(this, nullptr);
        std::lock_guard<std::mutex> g(mu);
        conns.push_back(c);
        return c;
    }

    // Runs f with the mutex held and returns its result by value, so the caller gets a copy that
    // later callbacks cannot change. f must not call With, DataCount, Disconnects or Confirms,
    // since locking the same std::mutex twice on one thread deadlocks.
    template <class F>
    auto With(F f)
    {
        std::lock_guard<std::mutex> g(mu);
        return f();
    }
    size_t DataCount()
    {
        return With([&] { return data.size(); });
    }
    std::vector<int> Disconnects()
    {
        return With([&] { return disconnects; });
    }
    std::vector<int> Confirms()
    {
        return With([&] { return confirms; });
    }

    std::mutex mu;
    std::vector<EchoConn*> conns;
    std::vector<std::string> indications;
    std::vector<int> flags;
    bool peer_ok = false;
    std::vector<std::string> data;      // every unit received, in order
    std::vector<int> disconnects;
    std::vector<int> confirms;
    std::vector<std::string> confirm_data;
    std::vector<int> events;
    // When false, incoming units are still recorded but not sent back.
    bool echo = true;
};

inline void EchoConn::on_ts_connect_confirm(TS_Transport_SAP* t, TBuffer* data, int result)
{
    std::lock_guard<std::mutex> g(stack->mu);
    // Stored whatever the result is, so a later disconnect indication can destroy the transport of
    // a failed attempt too.
    transport = t;
    stack->confirms.push_back(result);
    stack->confirm_data.push_back(Text(data));
}

inline void EchoConn::on_ts_disconnect_indication(int reason)
{
    // The pointer is taken and cleared under the lock but destroyed outside it, so callbacks from
    // destroy() can lock again. A repeated indication finds null and destroys nothing.
    TS_Transport_SAP* t;
    {
        std::lock_guard<std::mutex> g(stack->mu);
        stack->disconnects.push_back(reason);
        t = transport;
        transport = nullptr;
    }
    if (t)
        t->destroy();
}

inline void EchoConn::on_ts_data_indication(TBuffer* data)
{
    bool echo;
    {
        std::lock_guard<std::mutex> g(stack->mu);
        stack->data.push_back(Text(data));
        // Copied so that the send below runs without the mutex, which lets a callback from inside
        // it record something.
        echo = stack->echo;
    }
    if (echo && transport)
        transport->send_data_request(data, 3);
}

// ---------------------------------------------------------------------------
// The network library, loaded from the test program's directory.

class NetLib {
public:
    // The body runs after the member initialisers, so the null default of create does not wipe the
    // loaded address. WebSide checks create for null before using it.
    NetLib() { create = reinterpret_cast<NS_CreateProvider_Func>(module.LoadAndGetProcAddress(NS_LIBRARY_NAME, NS_CREATE_PROVIDER_SYMBOL)); }
    TModule module;
    NS_CreateProvider_Func create = nullptr;
};

// A free loopback port (bound and closed; the caller retries on a clash).
inline int FreePort()
{
    // The zeroed address asks for port 0, which makes the kernel choose a free one; getsockname
    // then reads the choice back. A failure in any step gives 0.
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// Starts listening on a free loopback port (kept in `a`): 0, or the last
// listen result.
inline int ListenOnFreePort(TS_Provider_SAP* p, T_INET_ADDR& a)
{
    // Starts as a failure so that the loop runs at least once. Each of the at most 20 attempts
    // takes a new port, and the first success ends it.
    int r = -1;
    for (int attempt = 0; attempt < 20 && r != 0; attempt++) {
        a.port = FreePort();  // another test may take it meanwhile
        r = p->listen_request(&a, false);
    }
    return r;
}

// ---------------------------------------------------------------------------
// The stand-in web server.

class UpgradeConn final : public NS_Channel_Sink, public IWebTransport {
public:
    // Begins with one reference, which belongs to the creator. The channel is held until it is
    // dropped or its sink is changed to the one given to TakeOverChannel.
    UpgradeConn(NS_Channel_SAP* ch, TS_Provider_SAP* ts, int flag) : channel(ch), ts(ts), flag(flag) {}

    // --- counting (both interfaces) ---
    void AddRef() override { refs++; }
    // This one count serves both base interfaces. The destructor is private, so releasing the last
    // reference is the way the object goes away.
    void ReleaseRef() override
    {
        if (--refs == 0)
            delete this;
    }

    // --- NS_Channel_Sink ---
    void OnChannelReadable() override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        // Once the upgrade has begun, incoming bytes are for the new sink and must not be consumed
        // here.
        if (!channel || handed)
            return;
        char buf[512];
        for (;;) {
            const int n = channel->ReadData(buf, int(sizeof buf));
            if (n < 0) {
                Drop();
                return;
            }
            head.append(buf, size_t(n));
            THttpSpan line, name, value;
            int r;
            // The head is passed in whole each time, however many reads it took to arrive. The key
            // is copied out because a later append may move the storage of head; if the header
            // occurs twice, the last value wins.
            while ((r = reader.Next(head.data(), head.size(), &line)) == THttpHeadReader::HEAD_LINE)
                if (THttpSplitHeader(line, &name, &value) && name.EqualsNoCase("Sec-WebSocket-Key"))
                    key.assign(value.text, value.length);
            if (r == THttpHeadReader::HEAD_END)
                break;
            // Anything but a partial head is malformed or over a limit, and the connection ends
            // without an answer.
            if (r != THttpHeadReader::HEAD_PARTIAL) {
                Drop();
                return;
            }
            // A short read means the channel is empty for now, so wait for the next callback. A
            // 700-byte head arrives as 512 and then 188 bytes: the full first read loops at once,
            // the second either completes the head or returns here.
            if (n < int(sizeof buf))
                return;
        }
        Upgrade();
    }
    void OnChannelWritable() override {}
    void OnChannelTimer(uint32_t, uint32_t) override {}
    void OnChannelClosed(int) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        Drop();
    }
    void OnChannelSinkChanged(NS_Channel_SAP*, int action) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        // Clearing the pointer keeps Drop and the destructor from destroying a channel that now
        // has another owner.
        if (action == NS_SINK_CHANGED_HANDED_ON)
            channel = nullptr;  // it belongs to the transport now
    }

    // --- IWebTransport ---
    int TakeOverChannel(NS_Channel_Sink* sink) override
    {
        // Only notes the sink; the channel itself moves later, in Upgrade, after the 101 answer is
        // sent. Until then this object holds a reference to the sink.
        std::lock_guard<std::recursive_mutex> g(mu);
        if (!channel)
            return NO_CHANNEL;
        // The new reference is taken before the old one is released, so passing the same sink
        // twice cannot free it in between.
        sink->AddRef();
        if (pending)
            pending->ReleaseRef();
        pending = sink;
        return 0;
    }
    int Write(const void* data, int length) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        return channel ? channel->SendData(static_cast<const char*>(data), length) : -1;
    }
    int Read(void*, int, int) override { return -1; }
    int GetPeerName(void* address, int* length) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        // Without a channel the result is 0, otherwise the address length that the channel
        // reported.
        if (!channel)
            return 0;
        channel->GetPeerName(address, length);
        return *length;
    }
    int SetListener(ITransportListener*) override { return 0; }
    int SetTimer(unsigned id, unsigned ms, unsigned count) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        // This id is refused even when there is no channel, so callers see the same result in
        // either state.
        if (id == OWN_TIMER_ID)
            return OWN_TIMER_REFUSED;
        return channel ? channel->SetTimer(id, ms, count) : -1;
    }
    int KillTimer(unsigned id) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        return channel ? channel->KillTimer(id) : -1;
    }

    // Keeps -100 until Upgrade stores the result of handle_web_connection, so a test can tell
    // "never asked" from a refusal.
    int handover_result = -100;

private:
    ~UpgradeConn()
    {
        if (pending)
            pending->ReleaseRef();
        if (channel)
            channel->Destroy();
    }

    // Ends the connection from any state and may be called repeatedly. Each pointer is cleared
    // before the call that uses it, so a callback that comes back into this object finds nothing
    // left to close.
    void Drop()
    {
        if (pending) {
            // The waiting sink learns that the connection went.
            NS_Channel_Sink* s = pending;
            pending = nullptr;
            s->OnChannelClosed(NS_CLOSE_REASON_ENDED);
            s->ReleaseRef();
        }
        if (channel) {
            NS_Channel_SAP* c = channel;
            channel = nullptr;
            c->Destroy();
        }
    }

    void Upgrade()
    {
        // Set before calling out, so a readable callback during the hand-over does not parse the
        // request again.
        handed = true;
        // The module's hand-over, while the request is handled.
        handover_result = ts->handle_web_connection(static_cast<IWebTransport*>(this), flag);
        // Success alone is not enough: the handler must also have called TakeOverChannel, or there
        // is no sink to give the channel to.
        if (handover_result != 0 || !pending) {
            const char refuse[] = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
            // The size without the terminating zero, which is not part of the HTTP answer.
            channel->SendData(refuse, int(sizeof refuse - 1));
            Drop();
            return;
        }
        char accept[29] = "";
        TS_WsFrame::AcceptKey(key.c_str(), accept);
        // The answer has to be sent before the sink changes; otherwise the new sink could write
        // frames ahead of the 101 line.
        const std::string answer = std::string("HTTP/1.1 101 OK\r\nConnection: Upgrade\r\nUpgrade: websocket\r\n") +
                                   "Sec-WebSocket-Accept: " + accept + "\r\nSec-WebSocket-Protocol: vrl\r\n\r\n";
        // The answer is small; a loopback socket takes it at once.
        channel->SendData(answer.data(), int(answer.size()));
        // The request ends: the channel goes to the transport.
        NS_Channel_Sink* s = pending;
        // From here the reference is held by s alone. If the change fails, s is told once below,
        // and Drop, finding pending empty, only destroys the channel.
        pending = nullptr;
        if (channel->ChangeSinkRequest(s) != 0) {
            s->OnChannelClosed(NS_CLOSE_REASON_ENDED);
            Drop();
        }
        // Gives back the reference taken in TakeOverChannel, whether or not the change succeeded.
        s->ReleaseRef();
    }

    // Recursive because Upgrade holds it while calling handle_web_connection, which calls back
    // into TakeOverChannel on the same thread.
    std::recursive_mutex mu;
    std::atomic<int> refs{1};
    NS_Channel_SAP* channel;
    TS_Provider_SAP* ts;
    int flag;
    NS_Channel_Sink* pending = nullptr;
    std::string head;
    THttpHeadReader reader{8192, 100, THttpHeadReader::CRLF_ONLY};
    std::string key;  // Sec-WebSocket-Key
    bool handed = false;
};

// A listener on a free loopback port whose connections become UpgradeConns.
class WebSide : public NS_Provider_Sink {
public:
    // Errors are not reported from here: port stays 0 if the provider cannot be created or no
    // attempt to listen succeeds, so tests should check it.
    WebSide(NetLib& lib, TS_Provider_SAP* ts, int flag = 7) : ts(ts), flag(flag)
    {
        if (!lib.create || lib.create(&ns, this) != 0)
            return;
        for (int attempt = 0; attempt < 20 && port == 0; attempt++) {
            const int p = FreePort();
            NS_Inet_Address a{"127.0.0.1", uint32_t(p), nullptr};
            if (p && ns->ListenStart(NS_AF_INET_TCP, &a, int(sizeof a)) == 0)
                port = p;
        }
    }
    virtual ~WebSide() { Stop(); }

    // Stops the listener and the I/O threads; the channels handed over are
    // closed for their transports.
    void Stop()
    {
        // Called without the mutex, since an I/O thread may be inside OnConnectIndication waiting
        // for it. It also comes before the releases below, so that no new connection is added once
        // the list is cleared.
        if (ns)
            ns->Destroy();
        // Makes a second call harmless, such as the destructor's after an explicit Stop.
        ns = nullptr;
        std::lock_guard<std::mutex> g(mu);
        for (UpgradeConn* c : conns)
            c->ReleaseRef();
        conns.clear();
    }

    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override
    {
        UpgradeConn* c = new UpgradeConn(channel, ts, flag);
        std::lock_guard<std::mutex> g(mu);
        // This reference keeps the object readable after its connection has ended, for instance to
        // look at handover_result.
        conns.push_back(c);  // the creator's reference, kept until Stop
        *sink = c;
    }

    NS_Provider_SAP* ns = nullptr;
    TS_Provider_SAP* ts;
    int flag;
    int port = 0;
    std::mutex mu;
    std::vector<UpgradeConn*> conns;
};

// ---------------------------------------------------------------------------
// Python peers.

inline const char* kPython = "/usr/bin/python3";

inline std::string HelperPath(const char* name)
{
    return std::string(T120_SOURCE_DIR) + "/tests/t120/t123/helpers/" + name;
}

// Whether /usr/bin/python3 with the websockets module is there.
inline bool HavePythonWebsockets()
{
    // -1 means not checked yet. The answer is kept, so the interpreter is started at most once for
    // this check.
    static int have = -1;
    if (have < 0) {
        if (access(kPython, X_OK) != 0) {
            have = 0;
        } else {
            // A failed import makes python exit with a non-zero status; its traceback is
            // discarded.
            const std::string cmd = std::string(kPython) + " -c 'import websockets' >/dev/null 2>&1";
            have = std::system(cmd.c_str()) == 0 ? 1 : 0;
        }
    }
    return have == 1;
}

// A python peer with its standard input and output on pipes.
class PythonPeer {
public:
    explicit PythonPeer(const std::vector<std::string>& args)
    {
        int in[2], out[2];
        // Close-on-exec keeps the original descriptors out of the child; the copies made as 0 and
        // 1 lose that flag. If a child held the writing end of its own input, it would never see
        // the end of it when Finish closes to_child.
        if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0)
            return;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, in[0], 0);
        posix_spawn_file_actions_adddup2(&fa, out[1], 1);
        // -u turns off python's output buffering; otherwise lines written to a pipe would be held
        // back and WaitLine would wait in vain.
        std::vector<std::string> all{kPython, "-u"};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char*> argv;
        // The pointers refer to the strings in all, so that vector must be complete before this
        // loop and live until the spawn.
        for (std::string& a : all)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        // On failure pid is reset to -1, so Finish does not try to wait for a process.
        if (posix_spawn(&pid, kPython, &fa, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&fa);
        // The parent must close the child's ends: with out[1] still open here, reading would never
        // reach the end of the output after the child exits.
        close(in[0]);
        close(out[1]);
        to_child = in[1];
        from_child = out[0];
    }
    ~PythonPeer() { Finish(std::chrono::seconds(20)); }

    // Reads one line of the peer's output; false at its end or after the limit.
    bool ReadLine(std::string& line, std::chrono::milliseconds limit = kWait)
    {
        // A fixed end time, so output arriving in small pieces does not extend the wait.
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // Looked at before the clock and the pipe, because one read can bring several lines.
            // With "ready\nport 5" buffered, "ready" is returned and "port 5" stays until its
            // newline comes. An unfinished last line is never returned.
            const size_t nl = buffer.find('\n');
            if (nl != std::string::npos) {
                line = buffer.substr(0, nl);
                buffer.erase(0, nl + 1);
                output += line + "\n";
                return true;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0 || from_child < 0)
                return false;
            pollfd p{from_child, POLLIN, 0};
            if (poll(&p, 1, int(left.count())) <= 0)
                return false;
            char buf[4096];
            const ssize_t n = read(from_child, buf, sizeof buf);
            if (n <= 0)
                return false;
            buffer.append(buf, size_t(n));
        }
    }

    // Waits for a line starting with `prefix`; returns the line.
    std::string WaitLine(const std::string& prefix, std::chrono::milliseconds limit = kWait)
    {
        std::string line;
        // Lines that do not match are consumed, though they remain in output. The limit applies to
        // each line anew, and an empty result means the output ended or a line took too long.
        while (ReadLine(line, limit))
            if (line.compare(0, prefix.size(), prefix) == 0)
                return line;
        return "";
    }

    // Closes the peer's input, reads the rest of its output and reaps it
    // (killed after the limit). Returns its exit status.
    int Finish(std::chrono::milliseconds limit = kWait)
    {
        if (to_child >= 0) {
            // The end of its input is the peer's cue to stop.
            close(to_child);
            to_child = -1;
        }
        std::string line;
        // Draining comes before waiting, since a child blocked on a full pipe could not exit.
        while (ReadLine(line, limit)) {
        }
        if (from_child >= 0) {
            close(from_child);
            from_child = -1;
        }
        if (pid > 0) {
            int st = 0;
            // Waiting for the exit gets its own full limit, apart from the time spent reading.
            const auto end = std::chrono::steady_clock::now() + limit;
            while (waitpid(pid, &st, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > end) {
                    kill(pid, SIGKILL);
                    // Blocks, but only briefly after SIGKILL, and leaves no zombie behind.
                    waitpid(pid, &st, 0);
                    break;
                }
                std::this_thread::sleep_for(5ms);
            }
            pid = -1;
            // An exit code is kept as it is; death by a signal becomes 128 plus its number, as in
            // a shell, so SIGKILL (9) gives 137.
            status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        }
        // Kept from the first call, so finishing again returns the same value; -1 means that no
        // process was ever reaped.
        return status;
    }

    std::string output;  // every line read so far
    int status = -1;

private:
    pid_t pid = -1;
    int to_child = -1;
    int from_child = -1;
    std::string buffer;
};

} // namespace wstest
