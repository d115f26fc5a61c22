#include <cerrno>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NS_Channel.h"
#include "NS_Provider.h"
#include "NS_Thread.h"
#include "TDebug.h"
#include "TPlatform.h"
#include "TSocketHelp.h"

namespace {

// The I/O thread running on this thread, if any.
thread_local ThreadIO* t_currentThread = nullptr;

// Longest wait, so that timers and the stop flag are seen within a second
// even without a wake-up.
constexpr int kMaxWaitMs = 999;
// Ready channels taken per wait; more are reported by the next one (the set
// is level-triggered).
constexpr size_t kMaxEvents = 256;

} // namespace

// ---------------------------------------------------------------------------
// NS_Provider_Ref

NS_Provider_Ref::~NS_Provider_Ref()
{
    if (provider)
        provider->ReleaseRef();
}

void NS_Provider_Ref::SetProvider(NS_Provider* p)
{
    if (p == provider)
        return;
    if (p)
        p->AddRef();
    NS_Provider* old = provider;
    provider = p;
    if (old)
        old->ReleaseRef();
}

// ---------------------------------------------------------------------------
// ThreadIO

ThreadIO::ThreadIO(NS_Provider* p) : NS_Thread(p) {}

ThreadIO::~ThreadIO()
{
    Stop();
    if (wakeRead >= 0)
        ::close(wakeRead);
    if (wakeWrite >= 0)
        ::close(wakeWrite);
    if (epfd >= 0)
        ::close(epfd);
}

int ThreadIO::Start(int)
{
    epfd = ::epoll_create1(EPOLL_CLOEXEC);
    int pair[2];
    if (epfd < 0 || TSocketPair(pair) != 0) {
        T_LOGE("IO thread was not initialized successfully.err=%u", static_cast<unsigned>(errno));
        return 0;
    }
    wakeRead = pair[0];
    wakeWrite = pair[1];
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;  // the wake-up end
    if (::epoll_ctl(epfd, EPOLL_CTL_ADD, wakeRead, &ev) != 0) {
        T_LOGE("IO thread was not initialized successfully.err=%u", static_cast<unsigned>(errno));
        return 0;
    }
    events.resize(kMaxEvents);
    NS_Provider* p = GetProvider();
    int32_t stack = p ? p->GetSettings().stackSize.load() : NS_DEFAULT_STACK_SIZE_THREAD;
    return TThread::Start(0, static_cast<unsigned long>(stack));
}

bool ThreadIO::IsCurrentThread() const
{
    return t_currentThread == this;
}

void ThreadIO::Signal()
{
    if (wakeWrite < 0)
        return;
    // One byte in flight is enough; the thread clears the flag after it
    // drained the pair and before it looks at its lists again.
    if (signalled.exchange(true))
        return;
    char c = 's';
    (void)::send(wakeWrite, &c, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
}

void ThreadIO::DrainWakeup()
{
    char buf[64];
    while (::recv(wakeRead, buf, sizeof buf, MSG_DONTWAIT) == static_cast<ssize_t>(sizeof buf)) {
    }
    signalled.store(false);
}

void ThreadIO::MarkDirty(NS_Channel_Socket* channel)
{
    const bool here = IsCurrentThread();
    // The channel in the callback running now is looked at right after it.
    if (here && channel == inCallback)
        return;
    if (channel->dirtyQueued.exchange(true))
        return;
    channel->AddRef();
    {
        TAutoLock guard(lock);
        if (!ended) {
            dirty.push_back(channel);
            channel = nullptr;
        }
    }
    if (channel) {  // the thread has ended its channels
        channel->dirtyQueued.store(false);
        channel->ReleaseRef();
        return;
    }
    if (!here)
        Signal();
}

bool ThreadIO::Enlist(NS_Channel_Socket* channel)
{
    TAutoLock guard(lock);
    if (stop.load() || ended)
        return false;
    NS_Provider* p = GetProvider();
    int32_t most = p ? p->GetSettings().maxChannelsPerThread.load() : NS_DEFAULT_MAX_CHANNELS_PER_THREAD;
    if (static_cast<int64_t>(channels.size()) >= most)
        return false;
    channel->SetThreadOwner(this);
    channel->AddRef();  // the list's
    channel->rotationIndex = static_cast<int>(channels.size());
    channels.push_back(channel);
    return true;
}

bool ThreadIO::HasEnded()
{
    TAutoLock guard(lock);
    return ended;
}

int ThreadIO::AddChannel(NS_Channel_Socket* channel)
{
    if (!channel)
        return 1;
    // Held to the end: once listed, the channel may be destroyed by its sink
    // and dropped by the thread before this call is done with it.
    T_Ref<NS_Channel_Socket> hold(channel);
    if (channel->GetSink()) {
        // An outgoing channel: nothing is watched before its connect arms.
        if (!Enlist(channel))
            return 0;
    } else {
        // An accepted channel: the provider's sink supplies its sink before
        // the thread watches the socket, so no event reaches the channel
        // before; a timer that the callee sets waits for the callback lock.
        // The lock is held from before the channel is in the list, so that a
        // thread that stops and ends its channels finds it either absent or
        // complete. Nothing else is held here: the callback lock stays the
        // outermost lock.
        TAutoLock cb(channel->GetCallbackLock());
        if (!Enlist(channel))
            return 0;
        channel->OnConnectIndication();
        if (!channel->GetSink()) {
            // Nobody took it. A callee that refuses may destroy the channel
            // itself (dropping the creator's reference it was given); else
            // Destroy here does, and closes the socket. The list keeps its
            // reference until the thread drops the dead channel, and the
            // caller is left one to release.
            channel->AddRef();
            if (!channel->IsDead())
                channel->Destroy();
            return 0;
        }
    }
    channel->SetInRotation();
    MarkDirty(channel);
    T_LOGI("AddChannel OK, count=%u", static_cast<unsigned>(GetChannelCount()));
    return 1;
}

int ThreadIO::Stop()
{
    if (stop.exchange(true))
        return 0;
    Signal();
    WaitThreadExit();
    T_LOGV("Stop IO thread. wait return=%d", 1);
    return 1;
}

int ThreadIO::GetChannelCount()
{
    TAutoLock guard(lock);
    int n = 0;
    for (NS_Channel_Socket* ch : channels)
        n += !ch->IsDead();
    return n;
}

int ThreadIO::Run()
{
    t_currentThread = this;
    NS_Provider* p = GetProvider();
    T_LOGV("Thread(id=%d),started, mc=%d,fs=%d", static_cast<int>(gettid()),
           p ? p->GetSettings().maxChannelsPerThread.load() : 0, 128);
    loopRunning.store(true);
    while (!stop.load()) {
        RunTimers();
        if (stop.load())
            break;
        Apply();
        int wait = timer.TimeToNext(CurrentTick());
        if (wait < 0 || wait > kMaxWaitMs)
            wait = kMaxWaitMs;
        int n = ::epoll_wait(epfd, events.data(), static_cast<int>(events.size()), wait);
        if (n < 1)
            continue;
        HandleEvents(n);
    }
    loopRunning.store(false);
    EndChannels();
    T_LOGV("ThreadIO::thread %u exit", static_cast<unsigned>(gettid()));
    t_currentThread = nullptr;
    return 0;
}

void ThreadIO::RunTimers()
{
    timer.CheckTimeout(CurrentTick());
}

void ThreadIO::RemoveLocked(NS_Channel_Socket* ch)
{
    const int i = ch->rotationIndex;
    if (i < 0 || static_cast<size_t>(i) >= channels.size() || channels[static_cast<size_t>(i)] != ch)
        return;
    // The last element moves into the hole.
    NS_Channel_Socket* last = channels.back();
    channels[static_cast<size_t>(i)] = last;
    last->rotationIndex = i;
    channels.pop_back();
    ch->rotationIndex = -1;
}

void ThreadIO::Apply()
{
    {
        TAutoLock guard(lock);
        work.swap(dirty);
    }
    if (work.empty())
        return;
    std::vector<NS_Channel_Socket*> gone;
    for (NS_Channel_Socket* ch : work) {
        // Cleared first: a change made from now on queues it again.
        ch->dirtyQueued.store(false);
        ch->UpdateWatch();
        if (ch->IsDead()) {
            TAutoLock guard(lock);
            if (ch->rotationIndex >= 0) {
                RemoveLocked(ch);
                gone.push_back(ch);
            }
        }
    }
    // Releasing may call out (a pending sink hears that the channel is
    // gone): no lock is held.
    for (NS_Channel_Socket* ch : work)
        ch->ReleaseRef();
    work.clear();
    for (NS_Channel_Socket* ch : gone) {
        T_LOGV("A dead channel was removed.");
        timer.KillTimer(ch);
        ch->ReleaseRef();
    }
}

void ThreadIO::HandleEvents(int n)
{
    // Every channel of this round stays referenced by the list until the
    // next Apply, so every pointer stays valid through the callbacks.
    for (int k = 0; k < n; ++k) {
        const uint32_t revents = events[static_cast<size_t>(k)].events;
        NS_Channel_Socket* ch = static_cast<NS_Channel_Socket*>(events[static_cast<size_t>(k)].data.ptr);
        if (!ch) {
            DrainWakeup();
            continue;
        }
        // Checked before every callback: a channel destroyed by an earlier
        // callback of this round hears nothing more.
        if (ch->IsDead())
            continue;
        const uint32_t watched = ch->GetWatched();
        inCallback = ch;
        if ((watched & EPOLLIN) && (revents & (EPOLLIN | EPOLLHUP | EPOLLERR)))
            ch->OnIOEventRead();
        if (!ch->IsDead() && (watched & EPOLLOUT) && (revents & (EPOLLOUT | EPOLLHUP | EPOLLERR)))
            ch->OnIOEventWrite();
        inCallback = nullptr;
        if (ch->IsDead())
            MarkDirty(ch);  // leaves the list before the next wait
        else
            ch->UpdateWatch();
    }
}

void ThreadIO::EndChannels()
{
    std::vector<NS_Channel_Socket*> list;
    std::vector<NS_Channel_Socket*> queued;
    {
        TAutoLock guard(lock);
        ended = true;
        list.swap(channels);
        queued.swap(dirty);
        for (NS_Channel_Socket* ch : list)
            ch->rotationIndex = -1;
    }
    for (NS_Channel_Socket* ch : queued) {
        ch->dirtyQueued.store(false);
        ch->ReleaseRef();
    }
    for (size_t i = list.size(); i-- > 0;) {
        NS_Channel_Socket* ch = list[i];
        ch->CloseDeferred();
        if (!ch->IsDead())
            ch->OnIOEventClose(NS_CLOSE_REASON_ENDED);
        {
            TAutoLock cb(ch->GetCallbackLock());
            ch->EndPendingChange();
        }
        ch->Destroy();  // the list's reference
    }
}
