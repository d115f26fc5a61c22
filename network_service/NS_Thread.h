// The threads of the network service: I/O threads (epoll over their
// channels' sockets, timers, every channel callback), listener threads
// (accept) and the per-provider thread manager that places channels.
#pragma once

#include <sys/epoll.h>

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

// One I/O thread: waits on the sockets of its channels and a wake-up pair
// with one level-triggered epoll set, runs its timers and calls the
// channels' sinks.
//
// Locks. The thread's own lock guards only its lists (the channels, the
// channels whose watch must be looked at again) and is never held while a
// callback runs. Each channel's callbacks are serialised by the channel's
// callback lock instead (NS_Channel::GetCallbackLock), which the I/O thread
// holds around every callback of that channel and the listener around its
// connect indication; nobody takes it while holding another lock. So a
// callback may connect, place a channel, send, set timers or destroy
// channels of any thread from inside it, and a thread that holds a sink's
// lock may do all of that too while the I/O thread waits for that lock in a
// callback: nothing waits for the I/O thread. Lock order: a channel's
// callback lock, then the sink's own locks, then the thread's lock; the
// timer lock and a channel's socket lock are leaves.
//
// Cost. A wake-up costs in proportion to the channels that are ready or
// whose watch changed, not to all the thread holds: a channel's interest
// (read while receive-blocked with a sink, write while send-blocked) is
// registered once and changed only when it changes.
class ThreadIO : public NS_Thread, public TSafeRefBase {
public:
    explicit ThreadIO(NS_Provider* p);
    ~ThreadIO() override;

    // 1 started, 0 failed.
    int Start(int ignored = 0);
    // Wakes the thread so that it prepares its wait again. Any thread.
    void Signal();
    // 1 taken, 0 not (full, stopping, or an accepted channel that found no
    // sink). Called on the listener or connecting thread, or from inside a
    // callback; it never waits for this thread's callbacks. An accepted
    // channel's connect indication runs here, under the channel's callback
    // lock and before the thread watches its socket.
    int AddChannel(NS_Channel_Socket* channel);
    // The channel's watch (or its death) must be looked at before the next
    // wait. Any thread.
    void MarkDirty(NS_Channel_Socket* channel);
    // Ends the loop and joins the thread: 1, or 0 when already stopped. Not
    // from the thread itself.
    int Stop() override;
    NS_Timer& GetTimerManager() { return timer; }
    // The epoll set (the channels add and remove their sockets on this
    // thread only).
    int GetWaitSet() const { return epfd; }

    // True on this thread itself.
    bool IsCurrentThread() const;
    // True while the loop may be waiting on its channels' sockets.
    bool IsLoopRunning() const { return loopRunning.load(); }
    bool IsStopping() const { return stop.load(); }
    // Live channels of the thread (diagnostics and tests).
    int GetChannelCount();
    // Guards the thread's lists; held only briefly, never across callbacks.
    TThreadMutexRecursive& GetLock() { return lock; }
    // True once the thread has taken its channels to end them.
    bool HasEnded();

protected:
    int Run() override;

private:
    void RunTimers();
    void Apply();
    void HandleEvents(int n);
    void EndChannels();
    void DrainWakeup();
    void RemoveLocked(NS_Channel_Socket* channel);
    // Appends the channel to the list: false when full or stopping.
    bool Enlist(NS_Channel_Socket* channel);

    TThreadMutexRecursive lock;
    std::vector<NS_Channel_Socket*> channels;  // one reference each; under lock
    std::vector<NS_Channel_Socket*> dirty;     // one reference each; under lock
    bool ended = false;                        // under lock
    NS_Timer timer;
    std::atomic<bool> stop{false};
    std::atomic<bool> loopRunning{false};
    std::atomic<bool> signalled{false};
    int wakeRead = -1;
    int wakeWrite = -1;
    int epfd = -1;

    // This thread only.
    std::vector<epoll_event> events;
    std::vector<NS_Channel_Socket*> work;
    NS_Channel_Socket* inCallback = nullptr;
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
