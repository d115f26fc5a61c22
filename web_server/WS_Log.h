// The access log: one line per request, collected in memory by the handler
// threads and written by the log's own thread every 30 seconds (or when the
// buffer fills) into "log/<date time>.log" beside the running program. A
// file is closed once it passes 256 KiB; the folder keeps the newest 100
// files.
#pragma once

#include <cstdint>
#include <cstdio>

#include "TThread.h"

class WS_Log : public TThread {
public:
    enum {
        RECORD_SIZE = 256,
        RECORD_COUNT = 1000,
        CAPACITY = RECORD_SIZE * RECORD_COUNT,
        FILE_LIMIT = 0x3ffff,     // a file past this size is closed
        KEEP_FILES = 100,
        WAKE_MS = 30000,
        THREAD_STACK = 16384,
    };

    WS_Log() = default;
    ~WS_Log() override;

    int Run() override;

    bool IsLogEnabled();
    // One record; dropped when the buffer is full and no file can be
    // opened. Fields copied from the request are escaped (no control
    // bytes); path is cut at its "?".
    void Log(const void* address, int address_length, const char* path, const char* user_agent,
             const char* referer);
    // On: 1 started (or already on), 0 the thread could not start. Off:
    // writes what is buffered, ends and joins the thread; 1.
    int EnableLog(int on);
    // Writes the buffered records; closes the file when final or past the
    // size limit. 0 when no file could be opened (records stay).
    int Flush(int final);
    // Removes the oldest files while more than KEEP_FILES remain.
    void CleanLog();

private:
    bool OpenLogFile();
    // The program's "log" folder; false when the program path is unknown.
    static bool Folder(char* out, size_t size);

    int enabled = 0;
    char* buffer = nullptr;
    unsigned used = 0;
    unsigned capacity = CAPACITY;
    FILE* file = nullptr;
    long fileSize = 0;
    TThreadMutexRecursive lock;
    TConditionVariable wake;
};

// The library's one access log.
WS_Log& WS_GetLog();
