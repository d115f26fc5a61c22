// The debug log of this deliverable.
#include "TDebug.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

// Emit does not compare a message with this level, so a caller that wants filtering has to test it
// before calling TDebugInfo or TDebugText.
std::atomic<int> T_DEBUG_LEVEL{3};
std::atomic<int> T_DEBUG_POLICY{2};
char T_DEBUG_FILE[256] = "";

namespace {

// Longest message in bytes, without its terminator. Emit sizes its line buffer by it, so the len
// passed to Emit must not exceed it.
constexpr int kMaxMessage = 1023;

// Serialises file lines of this copy and guards T_DEBUG_FILE. Lines of other
// copies stay whole because each line is one write to an O_APPEND file.
std::mutex g_lock;

// A short write moves p on and the loop sends the rest, and EINTR is retried. Another error drops
// what is left without telling the caller.
void WriteAll(int fd, const char* p, size_t n)
{
    while (n > 0) {
        ssize_t w = ::write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            return;
        }
        p += w;
        n -= size_t(w);
    }
}

void Emit(int level, const char* msg, size_t len)
{
    // Read once, so that the prefix and both outputs of one line follow the same policy even if
    // another thread changes it meanwhile.
    const int policy = T_DEBUG_POLICY.load(std::memory_order_relaxed);
    if (!(policy & (T_DEBUG_POLICY_FILE | T_DEBUG_POLICY_STDOUT)))
        return;

    // prefix + message + line feed, built once so that it goes out in one write.
    char line[96 + kMaxMessage + 2];
    int pre = 0;
    if (policy & T_DEBUG_POLICY_FILE) {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        tm t;
        localtime_r(&ts.tv_sec, &t);
        const int ms = int(ts.tv_nsec / 1000000);
        // Levels 0 to 3 index the letters, so 2 gives W. Other levels show '?' instead of reading
        // outside the string.
        const char letter = level >= 0 && level <= 3 ? "VIWE"[level] : '?';
        if (policy & T_DEBUG_POLICY_THREAD)
            pre = std::snprintf(line, 96, "[%02d:%02d:%02d %03d thread:%u]%c--", t.tm_hour, t.tm_min,
                                t.tm_sec, ms, unsigned(::syscall(SYS_gettid)), letter);
        else
            pre = std::snprintf(line, 96, "[%02d:%02d:%02d %03d]%c--", t.tm_hour, t.tm_min, t.tm_sec, ms,
                                letter);
        if (pre < 0)
            pre = 0;
        // snprintf returns the length it wanted, not what it stored. Of 96 bytes at most 95 are
        // text, and the message then overwrites the terminator.
        if (pre > 95)
            pre = 95;
    }
    std::memcpy(line + pre, msg, len);
    line[pre + len] = '\n';
    const size_t total = size_t(pre) + len + 1;

    if (policy & T_DEBUG_POLICY_FILE) {
        std::lock_guard<std::mutex> g(g_lock);
        if (T_DEBUG_FILE[0]) {
            // Opened per line, so the file may be moved or removed at any time.
            int fd = ::open(T_DEBUG_FILE, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) {
                WriteAll(fd, line, total);
                ::close(fd);
            }
        }
    }
    if (policy & T_DEBUG_POLICY_STDOUT) {
        // Standard output gets the message and line feed without the time prefix, hence the start
        // at line + pre.
        std::fwrite(line + pre, 1, len + 1, stdout);
        std::fflush(stdout);
    }
}

struct Piece {
    char s[5];
    size_t n;
};

Piece EscapeByte(unsigned char c)
{
    Piece p{};
    if (c == '\\') {
        p.s[0] = '\\';
        p.s[1] = '\\';
        p.n = 2;
    } else if (c == '\n' || c == '\r' || c == '\t') {
        p.s[0] = '\\';
        p.s[1] = c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        p.n = 2;
    } else if (c < 0x20 || c == 0x7F) {
        static const char hex[] = "0123456789ABCDEF";
        p.s[0] = '\\';
        p.s[1] = 'x';
        // The high half comes first: 0x1B gives 1 and then 11, which is B, so the piece reads
        // \x1B.
        p.s[2] = hex[c >> 4];
        p.s[3] = hex[c & 15];
        p.n = 4;
    } else {
        // Bytes from 0x80 up also pass unchanged, so UTF-8 text stays readable.
        p.s[0] = char(c);
        p.n = 1;
    }
    return p;
}

} // namespace

// A negative len reads up to the NUL. Otherwise exactly len bytes are read, and a NUL among them
// comes out as \x00. The result is the length written, without the terminator.
size_t TDebugEscape(const char* text, long len, char* out, size_t outSize)
{
    if (!out || outSize == 0)
        return 0;
    if (!text) {
        text = "(null)";
        len = -1;
    }
    const size_t cap = outSize - 1;
    // With fewer than three usable bytes there is no room for the dots, and the text is just cut
    // after a whole piece.
    const size_t dots = cap >= 3 ? 3 : 0;
    size_t pos = 0;
    size_t mark = 0; // last piece boundary that still leaves room for "..."
    for (long i = 0; len < 0 || i < len; i++) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (len < 0 && c == 0)
            break;
        const Piece p = EscapeByte(c);
        // With outSize 8, cap is 7 and mark stops at 4. The eighth letter of "abcdefgh" does not
        // fit, so pos goes back to 4 and the result is "abcd...".
        if (pos + p.n > cap) {
            pos = mark;
            std::memcpy(out + pos, "...", dots);
            pos += dots;
            break;
        }
        std::memcpy(out + pos, p.s, p.n);
        pos += p.n;
        if (pos + dots <= cap)
            mark = pos;
    }
    out[pos] = 0;
    return pos;
}

TDebugSafeText::TDebugSafeText(const char* text, long len)
{
    TDebugEscape(text, len, buf, sizeof buf);
}

void TDebugInfo(int level, const char* file, int line, const char* format, ...)
{
    (void)file;
    (void)line;
    char msg[kMaxMessage + 1];
    int n = 0;
    if (format) {
        va_list ap;
        va_start(ap, format);
        n = std::vsnprintf(msg, sizeof msg, format, ap);
        va_end(ap);
    }
    if (n < 0)
        n = 0;
    // vsnprintf reports the full length, for example 2000, even when it stored only 1023 bytes.
    // The clamp keeps msg[n] inside the buffer.
    if (n > kMaxMessage)
        n = kMaxMessage;
    msg[n] = 0;
    // Written as text: an embedded NUL ends it.
    Emit(level, msg, std::strlen(msg));
}

void TDebugText(int level, const char* file, int line, const char* label, const char* text, long len)
{
    (void)file;
    (void)line;
    char msg[kMaxMessage + 1];
    size_t pre = 0;
    if (label) {
        pre = std::strlen(label);
        if (pre > size_t(kMaxMessage))
            pre = kMaxMessage;
        std::memcpy(msg, label, pre);
    }
    // The label goes in unescaped and only the text is escaped. A label that fills 1023 bytes
    // leaves one byte here, which takes the terminator.
    size_t n = TDebugEscape(text, len, msg + pre, sizeof msg - pre);
    Emit(level, msg, pre + n);
}

void TConfigDebug(int level, int policy, const char* file)
{
    std::lock_guard<std::mutex> g(g_lock);
    if (file && *file) {
        const size_t n = strnlen(file, sizeof T_DEBUG_FILE);
        // The longest path is 255 bytes. A longer one is ignored: the previous path stays, and the
        // file flag is not added here.
        if (n < sizeof T_DEBUG_FILE) {
            std::memmove(T_DEBUG_FILE, file, n + 1); // file may be T_DEBUG_FILE itself
            policy |= T_DEBUG_POLICY_FILE;
        }
    }
    T_DEBUG_POLICY.store(policy, std::memory_order_relaxed);
    T_DEBUG_LEVEL.store(level, std::memory_order_relaxed);
}

void TDebugConfig(const TDebugSettings* s)
{
    if (s)
        TConfigDebug(s->level, s->policy, s->file);
}

void TDebugGetSettings(TDebugSettings* s)
{
    if (!s)
        return;
    s->level = T_DEBUG_LEVEL.load(std::memory_order_relaxed);
    s->policy = T_DEBUG_POLICY.load(std::memory_order_relaxed);
    // This is the live buffer, not a copy, so a later TConfigDebug shows through it.
    s->file = T_DEBUG_FILE;
}
