// Fuzz entry point: the readers of HTTP CONNECT, SOCKS4 and SOCKS5 proxy
// answers, fed arbitrary proxy bytes through a local socket pair.
//
// Input: byte 0 modulo 3 picks the reader (0 HTTP, 1 SOCKS4, 2 SOCKS5
// connect reply); the rest is what the proxy sends before it closes.
//
// Each reader must grant the tunnel exactly when the answer says so, and
// must take the answer and not one byte more: what follows stays in the
// socket for the tunnel's reader. Anything else traps.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TSocketHelp.h"
#include "TSocketInternal.h"

#define FUZZ_CHECK(cond)                                                              \
    do {                                                                              \
        if (!(cond)) {                                                                \
            std::fprintf(stderr, "proxy_reply_fuzz: %s (line %d)\n", #cond, __LINE__); \
            std::abort();                                                             \
        }                                                                             \
    } while (0)

namespace {

constexpr size_t kHttpHeaderMax = 2048;

// What a correct reader does with reply: *grant 1 or 0, and *take the
// length of the answer, or 0 when the answer is incomplete (the reader then
// fails and what it took does not matter).
void ExpectHttp(const std::string& reply, int* grant, size_t* take)
{
    const size_t n = reply.size() < kHttpHeaderMax ? reply.size() : kHttpHeaderMax;
    size_t end = 0;
    for (size_t i = 0; i < n && !end; ++i) {
        if (reply[i] != '\n')
            continue;
        if (i + 1 < n && reply[i + 1] == '\n')
            end = i + 2;
        else if (i + 2 < n && reply[i + 1] == '\r' && reply[i + 2] == '\n')
            end = i + 3;
    }
    *take = end;
    *grant = 0;
    if (!end)
        return;
    // A 2xx status: "2" and two digits right after the first space of the
    // first line, ended by a space, CR or the line's end.
    const std::string line = reply.substr(0, reply.find('\n'));
    const size_t space = line.find(' ');
    if (space == std::string::npos || line.size() < space + 4)
        return;
    const char* s = line.data() + space + 1;
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    const bool ended = line.size() == space + 4 || s[3] == ' ' || s[3] == '\r';
    *grant = s[0] == '2' && digit(s[1]) && digit(s[2]) && ended;
}

void ExpectSocks4(const std::string& reply, int* grant, size_t* take)
{
    *take = reply.size() >= 8 ? 8 : 0;
    *grant = *take && static_cast<uint8_t>(reply[1]) == 90;
}

void ExpectSocks5(const std::string& reply, int* grant, size_t* take)
{
    *take = 0;
    *grant = 0;
    if (reply.size() < 5)
        return;
    size_t address = 0;
    switch (static_cast<uint8_t>(reply[3])) {
    case 1: address = 4; break;
    case 4: address = 16; break;
    case 3: address = 1 + static_cast<uint8_t>(reply[4]); break;
    default: return;  // no way to tell where the answer ends
    }
    const size_t total = 4 + address + 2;
    if (reply.size() < total)
        return;
    *take = total;
    *grant = reply[1] == 0;
}

std::string Drain(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n > 0)
            out.append(buf, static_cast<size_t>(n));
        else if (n < 0 && errno == EINTR)
            continue;
        else
            return out;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Far more than any answer; small enough to sit in the socket at once.
    if (size == 0 || size > 8192)
        return 0;
    const int kind = data[0] % 3;
    const std::string reply(reinterpret_cast<const char*>(data) + 1, size - 1);

    int fds[2];
    if (TSocketPair(fds) != 0)
        return 0;
    const ssize_t sent = reply.empty() ? 0 : send(fds[1], reply.data(), reply.size(), MSG_NOSIGNAL);
    FUZZ_CHECK(sent == static_cast<ssize_t>(reply.size()));
    FUZZ_CHECK(shutdown(fds[1], SHUT_WR) == 0);

    // Everything is there before the reader starts, so it never waits.
    const tsock::Deadline deadline(2000);
    int grant = 0;
    size_t take = 0;
    int result = 0;
    switch (kind) {
    case 0:
        result = tsock::ReadHttpReply(fds[0], deadline);
        ExpectHttp(reply, &grant, &take);
        break;
    case 1:
        result = tsock::ReadSocks4Reply(fds[0], deadline);
        ExpectSocks4(reply, &grant, &take);
        break;
    default:
        result = tsock::ReadSocks5Reply(fds[0], deadline);
        ExpectSocks5(reply, &grant, &take);
        break;
    }
    FUZZ_CHECK(result == grant);
    if (take)
        FUZZ_CHECK(Drain(fds[0]) == reply.substr(take));
    close(fds[0]);
    close(fds[1]);
    return 0;
}
