// Tunnels through HTTP (CONNECT), SOCKS4 and SOCKS5 proxies.
#include "TSocketHelp.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/socket.h>

#include "TCodec.h"
#include "TDebug.h"
#include "THttpHead.h"
#include "TSocketInternal.h"

using namespace tsock;

namespace {

const char kHttpRequest[] =
    "CONNECT %s:%d HTTP/1.0\r\nuser-agent: HOVAK2.0\r\nhost: %s\r\ncontent-length: 0\r\n"
    "proxy-connection: Keep-Alive\r\npragma: no-cache\r\n\r\n";
// Takes host, port, encoded credentials and host, in that order. It is filled twice, once for the
// wire and once for the log.
const char kHttpAuthRequest[] =
    "CONNECT %s:%d HTTP/1.0\r\nuser-agent: HOVAK2.0\r\nProxy-Authorization: Basic %s\r\n"
    "host: %s\r\ncontent-length: 0\r\nproxy-connection: Keep-Alive\r\npragma: no-cache\r\n\r\n";

constexpr size_t kHttpBufferSize = 2048;
constexpr size_t kHttpCredentialsMax = 511;
constexpr size_t kBase64Max = 1024;
constexpr size_t kSocks4UserMax = 1023;
// SOCKS5 sends the length of a name, user or password in a single byte, which sets this limit.
constexpr size_t kSocks5TextMax = 255;

// Wipes a secret from the stack once it is no longer needed.
struct Wipe {
    void* data;
    size_t size;
    // Runs on every way out of the scope, early returns included. Unlike a plain memset on a dying
    // buffer, explicit_bzero is not optimized away.
    ~Wipe() { explicit_bzero(data, size); }
};

// Checks the texts that go into a request before anything is sent: the
// target host must be given, and no text may carry a control character
// (a CR or LF would let it add lines of its own to an HTTP request).
bool CheckTexts(const char* kind, const char* host, const char* user, const char* password,
                size_t host_max, size_t user_max, size_t password_max)
{
    // The first failed test decides the message. A null user or password is accepted, and the log
    // names the problem without showing the text.
    const char* bad = nullptr;
    if (!host || !*host)
        bad = "no target host";
    else if (!IsCleanText(host))
        bad = "the target host holds a control character";
    else if (strlen(host) > host_max)
        bad = "the target host is too long";
    else if (user && !IsCleanText(user))
        bad = "the user holds a control character";
    else if (user && strlen(user) > user_max)
        bad = "the user is too long";
    else if (password && !IsCleanText(password))
        bad = "the password holds a control character";
    else if (password && strlen(password) > password_max)
        bad = "the password is too long";
    if (!bad)
        return true;
    T_LOGE("%s proxy request refused: %s.", kind, bad);
    return false;
}

// Reads the proxy's reply header into buf and no further: each piece is
// peeked first and only the bytes up to the header's end are taken, so what
// the far end sends after it stays in the socket. 0 on failure, else the
// header's length.
size_t ReadHttpHeader(int fd, char* buf, size_t cap, const Deadline& deadline, int* status)
{
    // Lives across all rounds of the loop, because a header may arrive in several pieces; each
    // round hands it the whole text so far, taken bytes plus peeked ones.
    THttpHeadReader reader(cap, cap, THttpHeadReader::LF_OR_CRLF);
    size_t have = 0;
    *status = -1;
    while (have < cap) {
        if (TSockWaitRead(fd, deadline.Remaining()) <= 0)
            return 0;
        ssize_t n = recv(fd, buf + have, cap - have, MSG_PEEK);
        // An interrupted or empty peek goes back to waiting, and the deadline still bounds the
        // total time.
        if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK))
            continue;
        if (n <= 0) {
            T_LOGE("recv error %u", static_cast<unsigned>(n == 0 ? ECONNRESET : errno));
            return 0;
        }
        const size_t seen = have + static_cast<size_t>(n);
        THttpSpan line;
        int r;
        // Only the first line carries the status code; the later lines are stepped over just to
        // find the end of the header.
        while ((r = reader.Next(buf, seen, &line)) == THttpHeadReader::HEAD_LINE)
            if (reader.LineCount() == 1)
                *status = THttpStatusCode(line);
        size_t end = r == THttpHeadReader::HEAD_END ? reader.HeadLength() : 0;
        // With 100 bytes taken and 50 more peeked, a header ending at 120 takes 20 and leaves 30
        // in the socket for the tunnel. Without an end in sight, the whole piece is taken.
        size_t take = end ? end - have : static_cast<size_t>(n);
        // Peeked bytes are already here; taking them does not wait.
        size_t got = 0;
        if (!RecvExact(fd, buf + have, take, deadline, &got)) {
            T_LOGE("recv error %u", static_cast<unsigned>(errno));
            return 0;
        }
        have += take;
        if (end)
            return have;
    }
    T_LOGE("HTTP proxy reply header longer than %u bytes.", static_cast<unsigned>(cap));
    return 0;
}

// Receives exactly size bytes of a SOCKS reply; logs what on failure.
bool ReadReply(int fd, void* data, size_t size, const Deadline& deadline, const char* what)
{
    if (RecvExact(fd, data, size, deadline, nullptr))
        return true;
    T_LOGE("%s", what);
    return false;
}

}  // namespace

namespace tsock {

int ReadHttpReply(int fd, const Deadline& deadline)
{
    char reply[kHttpBufferSize] = {};
    int status = -1;
    size_t size = ReadHttpHeader(fd, reply, sizeof reply, deadline, &status);
    if (size == 0)
        return 0;
    // Any 2xx code opens the tunnel. A reply whose status was never set still holds -1 and is
    // refused.
    if (status >= 200 && status <= 299) {
        T_LOGI("HTTP Proxy connected.");
        return 1;
    }
    T_LOG_TEXT(T_DEBUG_INFO, "", reply, static_cast<long>(size));
    return 0;
}

int ReadSocks4Reply(int fd, const Deadline& deadline)
{
    // All eight bytes are read although only the second decides, since the remaining ones would
    // otherwise appear as the first bytes of the tunnel. Code 90 means granted.
    unsigned char reply[8];
    if (!ReadReply(fd, reply, sizeof reply, deadline, "Fail to read socks4 response."))
        return 0;
    T_LOGI("SOCKS4 response read. ver=%d,status=%d", reply[0], reply[1]);
    return reply[1] == 90 ? 1 : 0;
}

int ReadSocks5Reply(int fd, const Deadline& deadline)
{
    // The fixed part of the reply. Its second byte is the result, but it is judged only after the
    // address and port have been consumed.
    unsigned char result[4];
    if (!ReadReply(fd, result, sizeof result, deadline, "Fail to read command result."))
        return 0;
    T_LOGI("ver=%d,rep=%d,rsv=%d,addr type=%d", result[0], result[1], result[2], result[3]);

    // The bound address: its length depends on its type. An unknown type
    // leaves the reply's end unknown, so the tunnel's first bytes could not
    // be told from it.
    unsigned char bound[255];
    switch (result[3]) {
    case 1:
        if (!ReadReply(fd, bound, 4, deadline, "Fail to read ipv4 address."))
            return 0;
        break;
    case 4:
        if (!ReadReply(fd, bound, 16, deadline, "Fail to read ipv6 address."))
            return 0;
        break;
    case 3:
        if (!ReadReply(fd, bound, 1, deadline, "Fail to read length of domain name."))
            return 0;
        // The buffer first holds the length byte and then the name written over it. The length is
        // passed by value before that happens, and at most 255 bytes fit exactly. An empty name
        // has nothing to read.
        if (bound[0] && !ReadReply(fd, bound, bound[0], deadline, "Fail to read domain name."))
            return 0;
        break;
    default:
        T_LOGE("unsupported address type %d.", result[3]);
        return 0;
    }
    unsigned char bound_port[2];
    if (!ReadReply(fd, bound_port, sizeof bound_port, deadline, "Fail to read port."))
        return 0;
    return result[1] == 0 ? 1 : 0;
}

}  // namespace tsock

int TProxyHttpConnect(int socket, const char* proxy_host, int proxy_port, const char* user,
                      const char* password, const char* host, int port, unsigned timeout_ms)
{
    // Started before anything else, so connecting, sending and reading the reply share one time
    // budget.
    Deadline deadline(timeout_ms);
    if (!CheckTexts("HTTP", host, user, password, kHttpBufferSize, kHttpCredentialsMax,
                    kHttpCredentialsMax))
        return 0;
    const uint16_t target_port = static_cast<uint16_t>(port);

    char request[kHttpBufferSize];
    char shown[kHttpBufferSize];  // the request as logged, credentials hidden
    // The request is wiped too, because Base64 only encodes the credentials and does not hide
    // them.
    Wipe wipe_request{request, sizeof request};
    int length;
    // Without a user no authorization line is sent, even if a password was given.
    if (user && *user) {
        char credentials[kHttpCredentialsMax + 1];
        char encoded[kBase64Max];
        // Scoped to this branch, so the plain and the encoded credentials are gone before the
        // connection is made.
        Wipe wipe_credentials{credentials, sizeof credentials};
        Wipe wipe_encoded{encoded, sizeof encoded};
        int n = snprintf(credentials, sizeof credentials, "%s:%s", user, password ? password : "");
        int encoded_length = static_cast<int>(sizeof encoded);
        // Each part may have 511 characters, but the pair and its colon must fit in 511 together.
        // snprintf returns the length it wanted, which reveals a cut.
        if (n < 0 || static_cast<size_t>(n) >= sizeof credentials) {
            T_LOGE("HTTP proxy request refused: the credentials are too long.");
            return 0;
        }
        // encoded_length enters as the buffer size and is read afterwards as the result. The
        // longest credentials, 511 bytes, need 684 characters, well within the buffer.
        TBase64Encode(credentials, n, encoded, encoded_length);
        if (encoded_length <= 0) {
            T_LOGE("HTTP proxy request refused: the credentials are too long.");
            return 0;
        }
        length = snprintf(request, sizeof request, kHttpAuthRequest, host, target_port, encoded, host);
        snprintf(shown, sizeof shown, kHttpAuthRequest, host, target_port, "(hidden)", host);
    } else {
        length = snprintf(request, sizeof request, kHttpRequest, host, target_port, host);
        snprintf(shown, sizeof shown, "%s", request);
    }
    // A cut request would lack its closing blank line. The host appears twice, so one of 1000
    // characters passes CheckTexts and is still refused here, before connecting.
    if (length < 0 || static_cast<size_t>(length) >= sizeof request) {
        T_LOGE("HTTP proxy request refused: the request is too long.");
        return 0;
    }

    if (!Connect(socket, proxy_host, proxy_port, deadline))
        return 0;
    T_LOG_TEXT(T_DEBUG_INFO, "", shown, -1);
    if (!SendAll(socket, request, static_cast<size_t>(length), deadline)) {
        T_LOGE("Fail to send header.");
        return 0;
    }

    return ReadHttpReply(socket, deadline);
}

int TProxySocks4Connect(int socket, const char* proxy_host, int proxy_port, const char* user,
                        const char* password, const char* host, int port, unsigned timeout_ms)
{
    (void)password;  // SOCKS4 knows only a user id
    Deadline deadline(timeout_ms);
    // The password is passed as null because it is never sent, so its content cannot make the
    // request fail.
    if (!CheckTexts("SOCKS4", host, user, nullptr, kSocks5TextMax, kSocks4UserMax, 0))
        return 0;
    if (!Connect(socket, proxy_host, proxy_port, deadline))
        return 0;
    // This request carries an IPv4 address instead of a name, so the host is resolved on this
    // side; all bits set is treated as failure.
    uint32_t address = TInetAddress(host);
    if (address == 0xFFFFFFFFu) {
        T_LOGE("The host '%s' can't be resolved.", TDebugSafeText(host).c_str());
        return 0;
    }

    // Eight fixed bytes, the longest user id and its terminating zero.
    unsigned char request[8 + kSocks4UserMax + 1];
    size_t user_length = user ? strlen(user) : 0;
    const uint16_t target_port = static_cast<uint16_t>(port);
    request[0] = 4;
    request[1] = 1;
    // The port goes high byte first: 8080 is sent as 31, 144.
    request[2] = static_cast<unsigned char>(target_port >> 8);
    request[3] = static_cast<unsigned char>(target_port);
    memcpy(request + 4, &address, 4);  // already in network order
    if (user_length)
        memcpy(request + 8, user, user_length);
    // The zero ends the user id and is sent even when there is none, so the shortest request has 9
    // bytes.
    request[8 + user_length] = 0;
    if (!SendAll(socket, request, 9 + user_length, deadline)) {
        T_LOGE("Fail to send SOCK4 request.");
        return 0;
    }

    return ReadSocks4Reply(socket, deadline);
}

int TProxySocks5Connect(int socket, const char* proxy_host, int proxy_port, const char* user,
                        const char* password, const char* host, int port, unsigned timeout_ms)
{
    Deadline deadline(timeout_ms);
    if (!CheckTexts("SOCKS5", host, user, password, kSocks5TextMax, kSocks5TextMax, kSocks5TextMax))
        return 0;
    // Null becomes empty text, so the later strlen calls and the test of the first character need
    // no null checks.
    if (!user)
        user = "";
    if (!password)
        password = "";
    if (!Connect(socket, proxy_host, proxy_port, deadline))
        return 0;

    // Version 5, one method offered: 2 for user and password when a user is given, otherwise 0 for
    // no authentication.
    const unsigned char greeting[3] = {5, 1, static_cast<unsigned char>(*user ? 2 : 0)};
    if (!SendAll(socket, greeting, sizeof greeting, deadline)) {
        T_LOGE("Fail to send SOCK5 request header.");
        return 0;
    }
    unsigned char answer[2];
    if (!ReadReply(socket, answer, sizeof answer, deadline, "Fail to read method response."))
        return 0;
    T_LOGI("sock5 ver = %d,method = %d", answer[0], answer[1]);
    // A proxy that accepts none of the offered methods answers 255, which ends here as well.
    if (answer[1] != 0 && answer[1] != 2) {
        T_LOGE("unsupported method %d.", answer[1]);
        return 0;
    }

    if (answer[1] == 2) {
        // Holds a version byte and two texts, each behind its length byte. User "bob" with
        // password "pw" gives 1, 3, bob, 2, pw: 8 bytes. CheckTexts has limited both texts to 255,
        // so the lengths fit their bytes.
        unsigned char credentials[3 + 2 * kSocks5TextMax];
        Wipe wipe{credentials, sizeof credentials};
        size_t user_length = strlen(user);
        size_t password_length = strlen(password);
        size_t n = 0;
        credentials[n++] = 1;
        credentials[n++] = static_cast<unsigned char>(user_length);
        memcpy(credentials + n, user, user_length);
        n += user_length;
        credentials[n++] = static_cast<unsigned char>(password_length);
        memcpy(credentials + n, password, password_length);
        n += password_length;
        if (!SendAll(socket, credentials, n, deadline)) {
            T_LOGE("Fail to send credentials.");
            return 0;
        }
        if (!ReadReply(socket, answer, sizeof answer, deadline, "Fail to read auth response."))
            return 0;
        T_LOGI("sock5 ver = %d,status = %d", answer[0], answer[1]);
        // This status uses 0 for success; with any other value the connect command is not sent.
        if (answer[1] != 0)
            return 0;
    }

    // Four fixed bytes, the length byte, the name and two port bytes; a host of 11 characters
    // makes 18 bytes.
    unsigned char command[7 + kSocks5TextMax];
    size_t host_length = strlen(host);
    const uint16_t target_port = static_cast<uint16_t>(port);
    command[0] = 5;
    command[1] = 1;
    command[2] = 0;
    // Address type 3 sends the host as a name, leaving its resolution to the proxy, unlike the
    // SOCKS4 path.
    command[3] = 3;
    command[4] = static_cast<unsigned char>(host_length);
    memcpy(command + 5, host, host_length);
    command[5 + host_length] = static_cast<unsigned char>(target_port >> 8);
    command[6 + host_length] = static_cast<unsigned char>(target_port);
    if (!SendAll(socket, command, 7 + host_length, deadline)) {
        T_LOGE("Fail to send SOCK5 command.");
        return 0;
    }

    return ReadSocks5Reply(socket, deadline);
}
