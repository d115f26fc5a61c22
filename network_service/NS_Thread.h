// The threads of the network service: I/O threads (poll over their
// channels' sockets, timers, every channel callback), listener threads
// (accept) and the per-provider thread manager that places channels.
#pragma once

#include <poll.h>

#include <atomic>
#include <cstdint>
#include <vector>

#include "NS_Interface.h"
#include "NS_Timer.h"
#include "TRef.h"
#include "TThread.h"

class NS_Provider;
class NS_Channel_Socket;

// A counted reference to a provider.
class NS_Provider_Ref {
public:
    NS_Provider_Ref() = default;
    explicit NS_Provider_Ref(NS_Provider* p) { SetProvider(p); }
    ~NS_Provider_Ref();
    NS_Provider_Ref(const NS_Provider_Ref&) = delete;
    NS_Provider_Ref& operator=(const NS_Provider_Ref&) = delete;

    // AddRefs p, then releases the provider held before.
    void SetProvider(NS_Provider* p);
    NS_Provider* GetProvider() const { return provider; }

private:
    NS_Provider* provider = nullptr;
};

class NS_Thread : public TThread, public NS_Provider_Ref {
public:
    explicit NS_Thread(NS_Provider* p) : NS_Provider_Ref(p) {}
};

// One I/O thread: waits on the sockets of its channels and a wake-up pair,
// runs its timers and calls the channels' sinks, holding its lock all the
// time except while it waits.
class ThreadIO : public NS_Thread, public TSafeRefBase {
public:
    explicit ThreadIO(NS_Provider* p);
    ~ThreadIO() override;

    // 1 started, 0 failed.
    int Start(int ignored = 0);
    // Wakes the thread so that it prepares its wait again. Any thread.
    void Signal();
    // 1 taken, 0 not (full, stopping, or an accepted channel that found no
    // sink). Called on the listener or connecting thread.
    int AddChannel(NS_Channel_Socket* channel);
    // Ends the loop and joins the thread: 1, or 0 when already stopped. Not
    // from the thread itself.
    int Stop() override;
    NS_Timer& GetTimerManager() { return timer; }
    TThreadMutexRecursive& GetLock() { return lock; }

    // True on this thread itself.
    bool IsCurrentThread() const;
    // True while the loop may be waiting on its channels' sockets.
    bool IsLoopRunning() const { return loopRunning.load(); }
    bool IsStopping() const { return stop.load(); }
    // Channels in the rotation (diagnostics and tests).
    int GetChannelCount();

protected:
    int Run() override;

private:
    void RunTimers();
    void Prepare();
    void HandleEvents();
    void EndChannels();
    void DrainWakeup();

    std::vector<NS_Channel_Socket*> channels;  // one reference each
    TThreadMutexRecursive lock;
    NS_Timer timer;
    std::atomic<bool> stop{false};
    std::atomic<bool> loopRunning{false};
    std::atomic<bool> signalled{false};
    int wakeRead = -1;
    int wakeWrite = -1;

    // This round's wait: entry 0 is the wake-up end, entry i+1 belongs to
    // polled[i].
    std::vector<pollfd> fds;
    std::vector<NS_Channel_Socket*> polled;
};

// Accepts on one listening address and hands each socket to the provider.
class ThreadListener : public NS_Thread {
public:
    explicit ThreadListener(NS_Provider* p);
    ~ThreadListener() override;

    // 0 listening, 4 already used, -1 socket, bind, listen or thread failure.
    // address in network byte order, port in host order.
    int ListenOn(uint32_t address, int port);
    // Makes accept return, joins the thread, closes the socket. 1 when a
    // thread was joined.
    int Stop() override;
    uint32_t GetHost() const { return host; }
    int GetPort() const { return port; }

protected:
    int Run() override;

private:
    // Waits before the next accept after a failure that would repeat at
    // once (out of descriptors or memory); Stop cuts it short.
    void BackOff(unsigned ms);

    std::atomic<int> sock{-1};
    int listenFd = -1;  // the descriptor, closed after the thread ended
    uint32_t host = 0xFFFFFFFFu;
    int port = 0;
    std::atomic<bool> stopping{false};
    TThreadMutexRecursive waitLock;
    TConditionVariable waitCond;
};

// One per provider: its listeners and its pool of I/O threads.
class ThreadManager {
public:
    explicit ThreadManager(NS_Provider* p);
    ~ThreadManager();
    ThreadManager(const ThreadManager&) = delete;
    ThreadManager& operator=(const ThreadManager&) = delete;

    int ThreadListenerStart(NS_Address_Family family, const void* address, int size);
    int ThreadListenerStop(NS_Address_Family family, const void* address, int size);
    void ThreadListenerStopAll();
    void ThreadIOStopAll();
    // 0 placed, 4 every thread full and no more may start, 6 stopped, -1
    // failure (a thread did not start, or an accepted channel found no
    // sink and is dead).
    int ThreadIOAddChannel(NS_Channel_Socket* channel);
    // Starts I/O threads until the pool has n.
    int ThreadIOInitPool(int n);
    int GetThreadCount();
    int GetListenerCount();
    // Channels on all I/O threads (diagnostics and tests).
    int GetChannelCount();

private:
    ThreadIO* CreateThreadIO();  // under ioLock; appended to the pool
    ThreadListener* ThreadListenerGet(uint32_t address, int port);

    NS_Provider* provider;  // not counted: the provider owns the manager
    std::vector<ThreadListener*> listeners;
    std::vector<ThreadIO*> threads;  // the creator's reference each
    TThreadMutexRecursive listenerLock;
    TThreadMutexRecursive ioLock;
    bool listenersStopped = false;
    bool threadsStopped = false;
};
