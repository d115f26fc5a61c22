/*
 * Wraps POSIX calls for a millisecond tick, directory listing and recursive deletion, paths beside
 * the program file, and socket options. Deletion recurses through open descriptors, and the joined
 * text path it carries along serves as a length limit. TGetFilePathName builds on
 * TGetCurrentFileName by cutting the name after the last slash. The directory calls answer 0 or
 * -1, while the path calls answer a length, with 0 for failure.
 */
#include "TPlatform.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

uint32_t CurrentTick()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
    // The tick wraps every 2^32 ms, about 49.7 days: 5000000000 ms comes out as 705032704. Measure
    // elapsed time by unsigned subtraction, not by comparing two ticks.
    return static_cast<uint32_t>(ms);
}

namespace {

constexpr size_t kMaxJoinedPath = 256;

// True only for a real directory: a symbolic link is never one, and when
// the listing does not report a type the entry itself (not its target) is
// examined.
bool IsRealDirectory(int dirFd, const dirent* e)
{
    if (e->d_type == DT_DIR)
        return true;
    if (e->d_type != DT_UNKNOWN)
        return false;
    struct stat st;
    return fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
}

bool IsDotEntry(const char* name)
{
    return name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0));
}

// Empties the directory open on fd (named path); takes fd over. Work is
// done relative to open descriptors, and subdirectories are opened with
// O_NOFOLLOW, so a directory swapped for a link meanwhile is not entered.
int EmptyDirectory(int fd, const char* path)
{
    DIR* d = fdopendir(fd);
    if (!d) {
        close(fd);
        return -1;
    }
    int rc = 0;
    while (dirent* e = readdir(d)) {
        if (IsDotEntry(e->d_name))
            continue;
        char full[kMaxJoinedPath];
        int n = std::snprintf(full, sizeof(full), "%s/%s", path, e->d_name);
        // A joined path of 256 bytes or more stops the deletion with -1. Entries removed before
        // that stay removed.
        if (n < 0 || static_cast<size_t>(n) >= sizeof(full)) {
            rc = -1;
            break;
        }
        int dfd = dirfd(d);
        if (IsRealDirectory(dfd, e)) {
            int sub = openat(dfd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            // The recursive call closes sub whether it succeeds or not, so it is not closed here.
            // The subdirectory has to be empty before AT_REMOVEDIR can take it.
            if (sub < 0 || EmptyDirectory(sub, full) != 0 || unlinkat(dfd, e->d_name, AT_REMOVEDIR) != 0) {
                rc = -1;
                break;
            }
        } else if (unlinkat(dfd, e->d_name, 0) != 0) {
            // A link goes as a name; its target stays.
            rc = -1;
            break;
        }
    }
    closedir(d);
    return rc;
}

} // namespace

int TEnumDirectory(const char* path, IEnumDirectory* sink)
{
    if (!path || !sink)
        return -1;
    DIR* d = opendir(path);
    if (!d)
        return -1;
    while (dirent* e = readdir(d)) {
        if (IsDotEntry(e->d_name))
            continue;
        // A nonzero answer from the sink ends the listing early, which still counts as success.
        // The name lives in readdir's storage, so a sink that keeps it must copy it.
        if (sink->OnFileFound(e->d_name, IsRealDirectory(dirfd(d), e) ? 1 : 0))
            break;
    }
    closedir(d);
    return 0;
}

int TDeleteDirectory(const char* path)
{
    if (!path)
        return -1;
    int fd = open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return -1;
    if (EmptyDirectory(fd, path) != 0)
        return -1;
    return rmdir(path) == 0 ? 0 : -1;
}

uint32_t TGetCurrentFileName(char* buf, uint32_t size)
{
    if (!buf || size == 0)
        return 0;
    buf[0] = 0;
    const char* env = secure_getenv("T120_FILE");
    if (env && env[0]) {
        size_t n = std::strlen(env);
        if (n >= size)
            return 0;
        std::memcpy(buf, env, n + 1);
        return static_cast<uint32_t>(n);
    }
    ssize_t n = readlink("/proc/self/exe", buf, size);
    // readlink adds no NUL and cuts silently, so a result that fills the whole buffer may be
    // incomplete and is refused. With size 16, at most 15 bytes are accepted.
    if (n <= 0 || static_cast<size_t>(n) >= size) {
        buf[0] = 0;
        return 0;
    }
    buf[n] = 0;
    return static_cast<uint32_t>(n);
}

uint32_t TGetFilePathName(char* buf, uint32_t size, const char* name)
{
    if (!buf || size == 0)
        return 0;
    if (TGetCurrentFileName(buf, size) == 0)
        return 0;
    char* slash = std::strrchr(buf, '/');
    if (!slash) {
        buf[0] = 0;
        return 0;
    }
    *slash = 0;
    size_t dirLen = static_cast<size_t>(slash - buf);
    if (!name)
        return static_cast<uint32_t>(dirLen);
    size_t nameLen = std::strlen(name);
    size_t total = dirLen + 1 + nameLen;
    // The needed length is returned while buf keeps just the directory, so callers must compare
    // the result with size. For "/opt/app/run" and "lib.so" the total is 8 + 1 + 6 = 15, which
    // needs size 16.
    if (total >= size)
        return total > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(total);
    buf[dirLen] = '/';
    std::memcpy(buf + dirLen + 1, name, nameLen + 1);
    return static_cast<uint32_t>(total);
}

int TSocketSetNonblock(int fd, int on)
{
    int flags = fcntl(fd, F_GETFL, 0);
    if (flags < 0)
        return 0;
    // Starting from the current flags keeps the other status flags as they are.
    int want = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (want != flags)
        fcntl(fd, F_SETFL, want);
    return 0;
}

int TSocketSetRcvBuffer(int fd, int bytes)
{
    return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
}

int TSocketSetSndBuffer(int fd, int bytes)
{
    return setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof(bytes));
}
