// Threads, recursive mutexes, scope locks and condition variables over POSIX
// threads. Every thread class of the system derives from TThread.
#pragma once

#include <cstdint>
#include <pthread.h>

class IRunable {
public:
    virtual int Run() = 0;

protected:
    ~IRunable() = default;
};

class TThread : public IRunable {
public:
    TThread() = default;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    int Run() override { return 0; }
    // A thread that was started and never joined is detached here, so its
    // resources go back when it ends; the owner must have stopped it first.
    virtual ~TThread();
    virtual int Stop() { return 0; }

    // Starts a thread running Run(). Returns 1 when a thread was created and
    // also when one was started before (nothing more happens then), else 0.
    // A non-zero stack size is a request: sizes below a floor that is safe
    // for this build are raised to it.
    int Start(int ignored = 0, unsigned long stackSize = 0);
    // Joins the thread, however long that takes (ms is not applied). Returns
    // at once when no thread was started, when it was already joined, or when
    // called on the thread itself (a thread never joins itself).
    int WaitThreadExit(uint32_t ms = 0xFFFFFFFFu);
    int Suspend() { return 0; }
    int Resume() { return 0; }

    pthread_t GetThreadId() const { return id; }
    // Run's result, once WaitThreadExit has joined the thread.
    int GetExitCode() const { return exitCode; }
    bool IsActive() const { return started; }
    // True when called on this object's own thread.
    bool IsCurrentThread() const;

    // The stack size a request turns into (0 stays 0: default attributes).
    static unsigned long EffectiveStackSize(unsigned long requested);

protected:
    pthread_t id{};
    bool started = false;
    bool joined = false;
    int exitCode = 0;
    void* arg = nullptr;

private:
    static void* ThreadMain(void* self);
};

// A recursive mutex that needs no constructor call: a global one is usable
// during static initialisation.
class TThreadMutexRecursive {
public:
    constexpr TThreadMutexRecursive() noexcept : mutex(PTHREAD_RECURSIVE_MUTEX_INITIALIZER_NP) {}
    ~TThreadMutexRecursive() { pthread_mutex_destroy(&mutex); }
    TThreadMutexRecursive(const TThreadMutexRecursive&) = delete;
    TThreadMutexRecursive& operator=(const TThreadMutexRecursive&) = delete;

    void Lock() noexcept { pthread_mutex_lock(&mutex); }
    void Unlock() noexcept { pthread_mutex_unlock(&mutex); }
    bool TryLock() noexcept { return pthread_mutex_trylock(&mutex) == 0; }
    pthread_mutex_t* GetMutex() noexcept { return &mutex; }

private:
    pthread_mutex_t mutex;
};

// Scope lock: locks in the constructor, unlocks in the destructor.
class TAutoLock {
public:
    explicit TAutoLock(TThreadMutexRecursive* m) noexcept : mutex(m) { mutex->Lock(); }
    explicit TAutoLock(TThreadMutexRecursive& m) noexcept : mutex(&m) { mutex->Lock(); }
    ~TAutoLock() { mutex->Unlock(); }
    TAutoLock(const TAutoLock&) = delete;
    TAutoLock& operator=(const TAutoLock&) = delete;

private:
    TThreadMutexRecursive* mutex;
};

// Same behaviour as TAutoLock under the name conference control uses.
class TRecursiveAutoLock : public TAutoLock {
public:
    using TAutoLock::TAutoLock;
};

// A condition variable that needs no constructor call. Timed waits measure
// their deadline on the monotonic clock, so a wall-clock step neither
// shortens nor stretches them. Wait with the mutex held exactly once.
class TConditionVariable {
public:
    constexpr TConditionVariable() noexcept : cond(PTHREAD_COND_INITIALIZER) {}
    ~TConditionVariable() { pthread_cond_destroy(&cond); }
    TConditionVariable(const TConditionVariable&) = delete;
    TConditionVariable& operator=(const TConditionVariable&) = delete;

    // Wakes every waiter when all is non-zero, else one.
    void Signal(int all = 0) noexcept;
    // Waits without time-out; returns 1.
    int Wait(TThreadMutexRecursive* m) noexcept;
    int Wait(TThreadMutexRecursive& m) noexcept { return Wait(&m); }
    // Returns 1 when woken (a signal, or spuriously), 0 when ms elapsed.
    // 0xFFFFFFFF ms is in practice an unbounded wait (about 49.7 days).
    int Wait(TThreadMutexRecursive* m, uint32_t ms) noexcept;
    int Wait(TThreadMutexRecursive& m, uint32_t ms) noexcept { return Wait(&m, ms); }

private:
    pthread_cond_t cond;
};
