/*
 * Collects one fixed-size text record per request in a memory buffer and writes the records to
 * dated files from a background thread. Request threads call Log, which formats into the next
 * slot; Run wakes up, calls Flush and now and then CleanLog, which thins out old files. EnableLog
 * allocates the buffer and starts the thread, or undoes both. The buffer, its fill level and the
 * open file are guarded by one recursive lock, so a method that holds it can call Flush, which
 * locks again.
 */
#include "WS_Log.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "TArray.h"
#include "TDebug.h"
#include "TPlatform.h"

namespace {

WS_Log _log;

// Request texts go into the log as data: control bytes escaped, bounded.
void SafeField(const char* text, char* out, size_t size)
{
    if (!text) {
        out[0] = '\0';
        return;
    }
    TDebugEscape(text, -1, out, size);
}

void LocalNow(tm* out)
{
    time_t now = time(nullptr);
    localtime_r(&now, out);
}

class FileLister : public IEnumDirectory {
public:
    FileLister(const char* dir, TArraySortedString<100>* names) : folder(dir), list(names) {}
    int OnFileFound(const char* name, int isDirectory) override
    {
        if (isDirectory)
            return 0;
        char path[2048];
        struct stat st;
        // lstat does not follow links, so a symbolic link in the folder is not listed and CleanLog
        // leaves it alone.
        if (std::snprintf(path, sizeof path, "%s/%s", folder, name) < int(sizeof path) &&
            lstat(path, &st) == 0 && S_ISREG(st.st_mode))
            list->Add(name);
        return 0;
    }

private:
    const char* folder;
    TArraySortedString<100>* list;
};

} // namespace

WS_Log& WS_GetLog()
{
    return _log;
}

WS_Log::~WS_Log()
{
    EnableLog(0);
    std::free(buffer);
    if (file)
        std::fclose(file);
}

bool WS_Log::Folder(char* out, size_t size)
{
    uint32_t n = TGetFilePathName(out, uint32_t(size), "log");
    return n != 0 && n < size;
}

bool WS_Log::IsLogEnabled()
{
    TAutoLock guard(lock);
    return enabled != 0;
}

void WS_Log::Log(const void* address, int address_length, const char* path, const char* user_agent,
                 const char* referer)
{
    unsigned char ip[4] = {0, 0, 0, 0};
    if (address && address_length >= int(sizeof(sockaddr_in))) {
        sockaddr_in a;
        std::memcpy(&a, address, sizeof a);
        if (a.sin_family == AF_INET)
            std::memcpy(ip, &a.sin_addr.s_addr, 4);
    }
    char url[RECORD_SIZE];
    char agent[RECORD_SIZE];
    char ref[RECORD_SIZE];
    if (path) {
        const char* q = std::strchr(path, '?');
        TDebugEscape(path, q ? long(q - path) : -1, url, sizeof url);
    } else {
        url[0] = '\0';
    }
    SafeField(user_agent, agent, sizeof agent);
    SafeField(referer, ref, sizeof ref);
    tm t;
    LocalNow(&t);

    TAutoLock guard(lock);
    if (!buffer)
        return;
    // Slots are 256 bytes and capacity is 256000, so the 1000th record still fits at offset
    // 255744; the next one finds used at 256000 and flushes on the calling thread.
    if (used + RECORD_SIZE > capacity)
        Flush(0);
    if (used + RECORD_SIZE > capacity)
        return;
    char* slot = buffer + used;
    int n = std::snprintf(slot, RECORD_SIZE, "%u.%u.%u.%u - - [%u-%02u-%02u %02u:%02u:%02u] %s (%s) [%s]\r\n",
                          ip[0], ip[1], ip[2], ip[3], unsigned(t.tm_year + 1900), unsigned(t.tm_mon + 1),
                          unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min), unsigned(t.tm_sec), url,
                          ref, agent);
    if (n < 0)
        return;
    // For n = 300 snprintf has stored 255 characters and a NUL; bytes 253 and 254 become the line
    // end, so the next record still starts on a new line.
    if (n >= RECORD_SIZE) {
        // Cut, keeping the line end.
        slot[RECORD_SIZE - 3] = '\r';
        slot[RECORD_SIZE - 2] = '\n';
        slot[RECORD_SIZE - 1] = '\0';
    }
    used += RECORD_SIZE;
}

int WS_Log::EnableLog(int on)
{
    TAutoLock guard(lock);
    if (on) {
        if (buffer)
            return 1;
        used = 0;
        capacity = CAPACITY;
        buffer = static_cast<char*>(std::malloc(capacity));
        if (!buffer)
            return 1;
        enabled = 1;
        // A thread that ran before was joined; it may start afresh.
        started = false;
        joined = false;
        return Start(0, THREAD_STACK);
    }
    if (!buffer && !enabled)
        return 1;
    if (used)
        Flush(1);
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    std::free(buffer);
    buffer = nullptr;
    used = 0;
    enabled = 0;
    wake.Signal(1);
    // A thread cannot join itself. The guard holds the lock once, so one Unlock frees it; a caller
    // that already held the lock would keep the log thread from ending and block here.
    if (IsActive() && !IsCurrentThread()) {
        // The thread needs the lock to see that it is off.
        lock.Unlock();
        WaitThreadExit();
        lock.Lock();
    }
    return 1;
}

int WS_Log::Flush(int final)
{
    TAutoLock guard(lock);
    if (!file && !OpenLogFile())
        return 0;
    for (unsigned at = 0; buffer && at < used; at += RECORD_SIZE) {
        const char* text = buffer + at;
        // Slots have a fixed size but the text is mostly shorter; what follows the NUL is not
        // written.
        size_t n = strnlen(text, RECORD_SIZE);
        if (std::fwrite(text, 1, n, file) == n)
            fileSize += long(n);
    }
    used = 0;
    std::fflush(file);
    // The size is checked after the whole buffer went out, so a file can pass the limit by up to
    // 1000 records of 255 bytes.
    if (final || fileSize > FILE_LIMIT) {
        std::fclose(file);
        file = nullptr;
    }
    return 1;
}

bool WS_Log::OpenLogFile()
{
    if (file) {
        std::fclose(file);
        file = nullptr;
    }
    char dir[1024];
    if (!Folder(dir, sizeof dir))
        return false;
    tm t;
    LocalNow(&t);
    char path[1200];
    // The zero-padded fields make name order the same as time order, which CleanLog needs to find
    // the oldest file.
    std::snprintf(path, sizeof path, "%s/%u-%02u-%02u %02u_%02u_%02u.log", dir, unsigned(t.tm_year + 1900),
                  unsigned(t.tm_mon + 1), unsigned(t.tm_mday), unsigned(t.tm_hour), unsigned(t.tm_min),
                  unsigned(t.tm_sec));
    // Append mode continues a file already opened in the same second; the seek to the end makes
    // ftell report its present size.
    file = std::fopen(path, "ab");
    if (!file)
        return false;
    std::fseek(file, 0, SEEK_END);
    fileSize = std::ftell(file);
    if (fileSize < 0)
        fileSize = 0;
    return true;
}

void WS_Log::CleanLog()
{
    char dir[1024];
    if (!Folder(dir, sizeof dir))
        return;
    TArraySortedString<100> names;
    FileLister lister(dir, &names);
    if (TEnumDirectory(dir, &lister) != 0)
        return;
    while (names.GetCount() > KEEP_FILES) {
        char path[2048];
        if (std::snprintf(path, sizeof path, "%s/%s", dir, names[0]) < int(sizeof path))
            std::remove(path);
        names.Remove(names[0]);
    }
}

int WS_Log::Run()
{
    T_LOGV("System Log thread started.");
    lock.Lock();
    for (unsigned pass = 0; enabled; ++pass) {
        if (used)
            Flush(0);
        wake.Wait(lock, WAKE_MS);
        // With full 30-second waits this cleans after passes 0, 4, 8 and so on, about every two
        // minutes. The lock is released meanwhile so that Log does not wait for file work; enabled
        // is read again because the log may have been turned off during the wait.
        if (enabled && pass % 4 == 0) {
            lock.Unlock();
            CleanLog();
            lock.Lock();
        }
    }
    lock.Unlock();
    T_LOGV("System Log thread exit.");
    return 0;
}
