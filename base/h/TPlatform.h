// Platform helpers: the millisecond tick, directories, the path of the
// running program and a few socket options.
#pragma once

#include <cstdint>

// Milliseconds of the monotonic clock as a 32-bit value that wraps about
// every 49.7 days. Compare ticks only through unsigned differences or the
// wrap-aware heap order, never with < on the raw values.
uint32_t CurrentTick();

class IEnumDirectory {
public:
    // A non-zero result stops the listing.
    virtual int OnFileFound(const char* name, int isDirectory) = 0;

protected:
    ~IEnumDirectory() = default;
};

// Calls sink->OnFileFound for every entry but "." and "..", in the order the
// system lists them. isDirectory is 1 only for real directories (a symbolic
// link to one is not). 0, or -1 when the directory cannot be opened.
int TEnumDirectory(const char* path, IEnumDirectory* sink);

// Deletes a directory tree. Symbolic links are removed, never followed.
// Joined paths must fit in 256 bytes. The first failure stops the walk.
// 0, or -1 on any failure.
int TDeleteDirectory(const char* path);

// The path of the running program: $T120_FILE when set and non-empty, else
// the target of /proc/self/exe. Returns its length; 0 with buf empty when it
// cannot be read or does not fit in size bytes with its NUL.
uint32_t TGetCurrentFileName(char* buf, uint32_t size);

// The program's directory, then "/" and name (just the directory when name
// is NULL). When the full path does not fit, buf holds the directory only
// and the result is the length the full path needs (without its NUL), so a
// result >= size means "did not fit". 0 when the program path is unknown.
uint32_t TGetFilePathName(char* buf, uint32_t size, const char* name);

// Sets (on != 0) or clears O_NONBLOCK; returns 0.
int TSocketSetNonblock(int fd, int on);
// setsockopt SO_RCVBUF / SO_SNDBUF; the setsockopt result.
int TSocketSetRcvBuffer(int fd, int bytes);
int TSocketSetSndBuffer(int fd, int bytes);
