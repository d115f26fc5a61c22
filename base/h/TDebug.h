// The debug log. Each deliverable carries its own copy (its own level,
// policy and file); all copies may name the same file and append to it.
//
// Log through the macros: they test the threshold before anything is
// formatted, pass the source position, and accept only a literal format.
// Text that comes from outside (a peer, a user, a file, a URL) is never a
// format: pass it as an argument through TDebugSafeText, or log it with
// T_LOG_TEXT, which escapes control characters and bounds the text.
//
//   T_LOGE("MCS_Domain::handle_cjrq,channel=%d,user=%x", channel, user);
//   T_LOGI("WS_Conn::read,url=%s", TDebugSafeText(url).c_str());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

// Threshold: a message of level L is written when T_DEBUG_LEVEL <= L
// (0 "V", 1 "I", 2 "W", 3 "E"); 4 or more silences everything.
extern std::atomic<int> T_DEBUG_LEVEL;
// Output bits: 1 standard output, 4 append to T_DEBUG_FILE, 8 add the thread
// to the file line. The initial value 2 writes nothing.
extern std::atomic<int> T_DEBUG_POLICY;
// The log file path (empty for none). Change it only through TConfigDebug.
extern char T_DEBUG_FILE[256];

enum {
    T_DEBUG_VERBOSE = 0,
    T_DEBUG_INFO = 1,
    T_DEBUG_WARNING = 2,
    T_DEBUG_ERROR = 3,
};
enum {
    T_DEBUG_POLICY_STDOUT = 1,
    T_DEBUG_POLICY_FILE = 4,
    T_DEBUG_POLICY_THREAD = 8,
};

// The debug settings record handed from one deliverable to another (the
// network service and web server debug options).
struct TDebugSettings {
    int32_t level;
    int32_t policy;
    const char* file; // NULL or empty for none
};

// Formats one message (cut at 1023 characters) and writes it as the policy
// says: a time-stamped line appended to the file, and/or the bare message on
// standard output. file and line are accepted and not written. The caller
// has tested the threshold (the macros do).
void TDebugInfo(int level, const char* file, int line, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Writes label (from the code, not a format) followed by text taken as data:
// control characters and backslashes escaped, the text bounded so that the
// line stays within the message limit. len < 0 means up to the NUL.
void TDebugText(int level, const char* file, int line, const char* label, const char* text, long len = -1);

// Sets level and policy; a non-empty file name shorter than 256 characters is
// taken and turns file output on (a longer one is not taken: the file name
// stays as it was and the policy is used as given).
void TConfigDebug(int level, int policy, const char* file);
// Applies a settings record (NULL is ignored).
void TDebugConfig(const TDebugSettings* s);
// This copy's current settings; file points at this copy's file name.
void TDebugGetSettings(TDebugSettings* s);

// Escapes outside text for use as a "%s" argument: bytes below 0x20, 0x7F
// and the backslash become \xNN / \\, and the result is bounded (a cut text
// ends in "..."). Lives until the end of the full expression when used as a
// temporary.
class TDebugSafeText {
public:
    enum { kMaxText = 256 };
    explicit TDebugSafeText(const char* text, long len = -1);
    const char* c_str() const { return buf; }

private:
    char buf[kMaxText + 1];
};

// Escapes text into out (outSize bytes, NUL-terminated); returns the length
// written. At most len bytes of text are read (len < 0: up to the NUL).
size_t TDebugEscape(const char* text, long len, char* out, size_t outSize);

#define T_LOG(L, ...)                                                        \
    do {                                                                     \
        if (T_DEBUG_LEVEL.load(std::memory_order_relaxed) <= (L))            \
            TDebugInfo((L), __FILE__, __LINE__, "" __VA_ARGS__);             \
    } while (0)
#define T_LOGV(...) T_LOG(T_DEBUG_VERBOSE, __VA_ARGS__)
#define T_LOGI(...) T_LOG(T_DEBUG_INFO, __VA_ARGS__)
#define T_LOGW(...) T_LOG(T_DEBUG_WARNING, __VA_ARGS__)
#define T_LOGE(...) T_LOG(T_DEBUG_ERROR, __VA_ARGS__)

// T_LOG_TEXT(level, "label:", text, len): label from the code, text as data.
#define T_LOG_TEXT(L, label, text, len)                                      \
    do {                                                                     \
        if (T_DEBUG_LEVEL.load(std::memory_order_relaxed) <= (L))            \
            TDebugText((L), __FILE__, __LINE__, "" label, (text), (len));    \
    } while (0)
