/*
 * Runs an object's Run on a pthread and wraps condition variable waits. Start creates a thread
 * that enters ThreadMain, which notes the object in a thread-local; Run's result then travels
 * through the pthread exit pointer to WaitThreadExit, which keeps it as exitCode. The started and
 * joined flags tell whether the handle is still to be joined or, in the destructor, detached.
 */
#include "TThread.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <ctime>
#include <limits.h>

namespace {

#if defined(T120_SANITIZED) || defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// Instrumented frames are several times larger than plain ones.
constexpr unsigned long kStackFloor = 4ul * 1024 * 1024;
#else
constexpr unsigned long kStackFloor = 256ul * 1024;
#endif

// The TThread whose Run this thread executes.
thread_local const TThread* tCurrent = nullptr;

} // namespace

TThread::~TThread()
{
    if (started && !joined)
        pthread_detach(id);
}

unsigned long TThread::EffectiveStackSize(unsigned long requested)
{
    if (requested == 0)
        return 0;
    // Zero keeps the platform default; other sizes are raised, so a plain build turns a 64 KiB
    // request into 256 KiB.
    unsigned long size = requested < kStackFloor ? kStackFloor : requested;
    if (size < static_cast<unsigned long>(PTHREAD_STACK_MIN))
        size = PTHREAD_STACK_MIN;
    return size;
}

void* TThread::ThreadMain(void* self)
{
    TThread* t = static_cast<TThread*>(self);
    tCurrent = t;
    int rc = t->Run(); // t may be gone once Run returns
    tCurrent = nullptr;
    return reinterpret_cast<void*>(static_cast<intptr_t>(rc));
}

int TThread::Start(int, unsigned long stackSize)
{
    if (started)
        return 1;
    arg = this;
    pthread_attr_t attr;
    pthread_attr_t* pattr = nullptr;
    unsigned long size = EffectiveStackSize(stackSize);
    if (size != 0 && pthread_attr_init(&attr) == 0) {
        pattr = &attr;
        // A size the platform refuses leaves the default.
        pthread_attr_setstacksize(&attr, size);
    }
    // Set before pthread_create, because the new thread may already be running when that call
    // returns.
    started = true;
    joined = false;
    int rc = pthread_create(&id, pattr, &TThread::ThreadMain, arg);
    if (pattr)
        pthread_attr_destroy(pattr);
    if (rc != 0) {
        started = false;
        return 0;
    }
    return 1;
}

bool TThread::IsCurrentThread() const
{
    return tCurrent == this;
}

int TThread::WaitThreadExit(uint32_t)
{
    // A thread cannot join itself, so a call from inside Run returns at once.
    if (!started || joined || IsCurrentThread())
        return 1;
    void* rv = nullptr;
    if (pthread_join(id, &rv) == 0) {
        joined = true;
        exitCode = static_cast<int>(reinterpret_cast<intptr_t>(rv));
    }
    return 1;
}

void TConditionVariable::Signal(int all) noexcept
{
    if (all)
        pthread_cond_broadcast(&cond);
    else
        pthread_cond_signal(&cond);
}

int TConditionVariable::Wait(TThreadMutexRecursive* m) noexcept
{
    pthread_cond_wait(&cond, m->GetMutex());
    return 1;
}

int TConditionVariable::Wait(TThreadMutexRecursive* m, uint32_t ms) noexcept
{
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += static_cast<time_t>(ms / 1000);
    deadline.tv_nsec += static_cast<long>(ms % 1000) * 1000000L;
    // One carry is enough, as both parts are below a second: 0.7 s plus 1500 ms gives 1.2 s of
    // nanoseconds, carried to 2 s and 200000000 ns.
    if (deadline.tv_nsec >= 1000000000L) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000L;
    }
    // The monotonic clock keeps wall-clock changes from stretching the wait. A spurious wakeup
    // also returns 1, so callers must recheck their condition.
    int rc = pthread_cond_clockwait(&cond, m->GetMutex(), CLOCK_MONOTONIC, &deadline);
    return rc == ETIMEDOUT ? 0 : 1;
}
