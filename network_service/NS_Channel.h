// Network channels: one TCP connection each, served by one I/O thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "NS_Interface.h"
#include "NS_Thread.h"
#include "NS_Timer.h"
#include "TRef.h"

class ThreadIO;

class NS_Channel : public NS_Channel_SAP, public NS_Provider_Ref, public TRefBase, public NS_TimerClient {
public:
    enum Status { STATUS_DEAD = 0, STATUS_CONNECTING = 1, STATUS_CONNECTED = 2 };

    explicit NS_Channel(NS_Provider* provider);
    ~NS_Channel() override;

    // NS_Channel_SAP (the timer and sink-change slots; the socket ones are
    // the socket channel's)
    int PutinBlackList() override { return NS_RESULT_SUCCESS; }
    int SetTimer(uint32_t id, uint32_t interval_ms, uint32_t count) override;
    int KillTimer(uint32_t id) override;
    int ChangeSinkRequest(NS_Channel_Sink* sink) override;

    // 1 when the channel has a provider.
    virtual int Initialize();
    // Closes the socket and makes the channel dead.
    virtual void Close() = 0;

    // The sink; the channel holds one reference on it.
    void SetSink(NS_Channel_Sink* sink);
    NS_Channel_Sink* GetSink() const { return sink; }
    // Takes a counted reference to the thread; once, when placed.
    void SetThreadOwner(ThreadIO* thread);
    ThreadIO* GetThreadOwner() const { return owner.load(std::memory_order_acquire); }

    // Held around every callback of this channel (by its I/O thread, and by
    // the listener around the connect indication). Always taken with no
    // other lock held: it is the outermost lock of a callback.
    TThreadMutexRecursive& GetCallbackLock() { return cbLock; }

    int GetStatus() const { return status.load(); }
    void SetStatus(int s) { status.store(s); }
    bool IsDead() const { return status.load() == STATUS_DEAD; }

    // On the I/O thread.
    void OnConnectConfirm(int error);
    void OnConnectIndication();
    void OnIOEventClose(int reason);
    void OnTimer(uint32_t id, uint32_t count) override;
    // On the I/O thread as it ends its channels: a sink change still pending
    // never takes effect. The creator's reference went with the request and
    // nobody received it, so it ends here; the pending sink hears that the
    // channel is gone and is released.
    void EndPendingChange();

protected:
    // Kills every timer of the channel (they point at it).
    void KillAllTimers();
    // Wakes the owning thread unless this is that thread (it prepares its
    // wait again after the current callbacks anyway).
    void WakeOwner();
    // After a hand-over: have the new sink told when data is waiting.
    virtual void WatchForData() {}
    // What the thread watches may have changed (sink, status, flags).
    virtual void WatchChanged() {}

private:
    void ChangeSink();
    // The pending sink with its reference, taken under the timer lock.
    NS_Channel_Sink* TakePendingSink();

    TThreadMutexRecursive cbLock;

    std::atomic<ThreadIO*> owner{nullptr};
    std::atomic<int> status{STATUS_CONNECTING};
    NS_Channel_Sink* sink = nullptr;
    NS_Channel_Sink* pendingSink = nullptr;  // guarded by the owner's timer lock
};

class NS_Channel_Socket : public NS_Channel {
public:
    explicit NS_Channel_Socket(NS_Provider* provider);
    ~NS_Channel_Socket() override;

    // NS_Channel_SAP
    int Destroy() override;
    int Disconnect() override;
    int SendData(const char* data, int length) override;
    int ReadData(char* buffer, int size) override;
    int GetPeerName(void* address, int* length) override;

    void Close() override;
    virtual int ReadImpl(char* buffer, int size) = 0;
    virtual int WriteImpl(const char* data, int length) = 0;
    virtual int Connect(NS_Address_Family family, const void* address, int size, uint32_t timeout_ms) = 0;

    // Takes fd when the channel has none (status connected): 1, else 0.
    int AttachSocket(int fd);
    // The descriptor, forgotten without closing; -1 when none.
    int DetachSocket();
    int GetSocket() const { return fd.load(); }

    // Blocked flags: the thread watches a receive-blocked channel (with a
    // sink, once connected) for reading and a send-blocked one for writing.
    void SetReceiveBlocked(int on) { SetWatchFlag(recvBlocked, on); }
    void SetSendBlocked(int on) { SetWatchFlag(sendBlocked, on); }
    int IsReceiveBlocked() const { return recvBlocked.load(); }
    int IsSendBlocked() const { return sendBlocked.load(); }

    // The I/O thread took the channel into its rotation: from now on its
    // socket may be watched.
    void SetInRotation() { inRotation.store(true); }

    // On the owning I/O thread. The events its socket is registered for in
    // the thread's epoll set (EPOLLIN, EPOLLOUT), 0 when not registered.
    uint32_t GetWatched() const { return watched.load(); }
    // Registers, changes or removes the socket's interest to match the
    // flags; a system call only when it changed.
    void UpdateWatch();
    // Closes a descriptor that another thread shut down (after taking it
    // out of the epoll set).
    void CloseDeferred();
    // The thread's own bookkeeping: the place in its list (under its lock)
    // and whether the channel waits in its list of watches to look at.
    int rotationIndex = -1;
    std::atomic<bool> dirtyQueued{false};

    void OnIOEventRead();
    void OnIOEventWrite();

protected:
    void WatchForData() override { SetReceiveBlocked(1); }
    void WatchChanged() override;

    // Closes the descriptor where no other thread can still use its number:
    // a descriptor in the I/O thread's epoll set is closed only by that
    // thread, after it took it out of the set; another thread shuts the
    // connection down (the peer sees the close at once) and leaves the
    // descriptor to the thread.
    void CloseSocket();

    // Held around every use of the descriptor by the service calls, so that
    // closing never races with a send or receive on its number.
    std::mutex sockLock;
    std::atomic<int> fd{-1};

private:
    std::atomic<int> deferredFd{-1};  // under sockLock
    void SetWatchFlag(std::atomic<int>& flag, int on);
    std::atomic<int> recvBlocked{1};
    std::atomic<int> sendBlocked{0};
    std::atomic<uint32_t> watched{0};  // changed under sockLock, on the I/O thread
    std::atomic<bool> inRotation{false};
};

class NS_Channel_Tcp : public NS_Channel_Socket {
public:
    explicit NS_Channel_Tcp(NS_Provider* provider) : NS_Channel_Socket(provider) {}

    int ReadImpl(char* buffer, int size) override;
    int WriteImpl(const char* data, int length) override;
    int Connect(NS_Address_Family family, const void* address, int size, uint32_t timeout_ms) override;
};
