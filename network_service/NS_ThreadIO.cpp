#include <cerrno>
#include <poll.h>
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
}

int ThreadIO::Start(int)
{
    int pair[2];
    if (TSocketPair(pair) != 0) {
        T_LOGE("IO thread was not initialized successfully.err=%u", static_cast<unsigned>(errno));
        return 0;
    }
    wakeRead = pair[0];
    wakeWrite = pair[1];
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
    // drained the pair and before it prepares its next wait.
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

int ThreadIO::AddChannel(NS_Channel_Socket* channel)
{
    if (!channel)
        return 1;
    TAutoLock guard(lock);
    if (stop.load())
        return 0;
    NS_Provider* p = GetProvider();
    int32_t most = p ? p->GetSettings().maxChannelsPerThread.load() : NS_DEFAULT_MAX_CHANNELS_PER_THREAD;
    if (static_cast<int64_t>(channels.size()) >= most)
        return 0;
    channel->SetThreadOwner(this);
    channel->AddRef();
    if (!channel->GetSink()) {
        // An accepted channel: the provider's sink supplies its sink, under
        // this thread's lock, so no event reaches the channel before.
        channel->OnConnectIndication();
        if (!channel->GetSink()) {
            // Nobody took it. A callee that refuses destroys the channel
            // itself (dropping the creator's reference it was given); else
            // Destroy here closes the socket (it is not in the rotation).
            // Either way one reference is left, which the caller releases.
            if (!channel->IsDead())
                channel->Destroy();
            return 0;
        }
    }
    channels.push_back(channel);
    channel->SetInRotation();
    if (!IsCurrentThread())
        Signal();
    T_LOGI("AddChannel OK, count=%u", static_cast<unsigned>(channels.size()));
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
    return static_cast<int>(channels.size());
}

int ThreadIO::Run()
{
    t_currentThread = this;
    NS_Provider* p = GetProvider();
    T_LOGV("Thread(id=%d),started, mc=%d,fs=%d", static_cast<int>(gettid()),
           p ? p->GetSettings().maxChannelsPerThread.load() : 0, 128);
    TAutoLock guard(lock);
    loopRunning.store(true);
    while (!stop.load()) {
        RunTimers();
        if (stop.load())
            break;
        Prepare();
        int wait = timer.TimeToNext(CurrentTick());
        if (wait < 0 || wait > kMaxWaitMs)
            wait = kMaxWaitMs;
        lock.Unlock();
        int n = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
        lock.Lock();
        if (n < 1)
            continue;
        HandleEvents();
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

void ThreadIO::Prepare()
{
    // Dead channels leave first; releasing one may call out (a pending sink
    // hears that the channel is gone), which must not find a half-built wait.
    std::vector<NS_Channel_Socket*> dead;
    for (size_t i = channels.size(); i-- > 0;) {
        NS_Channel_Socket* ch = channels[i];
        ch->CloseDeferred();
        if (ch->IsDead()) {
            channels[i] = channels.back();
            channels.pop_back();
            dead.push_back(ch);
        }
    }
    for (NS_Channel_Socket* ch : dead) {
        T_LOGV("A dead channel was removed.");
        timer.KillTimer(ch);
        ch->ReleaseRef();
    }

    fds.clear();
    polled.clear();
    fds.push_back(pollfd{wakeRead, POLLIN, 0});
    for (size_t i = channels.size(); i-- > 0;) {
        NS_Channel_Socket* ch = channels[i];
        int s = ch->GetSocket();
        // A connecting channel is watched only for the end of its connect.
        int r = s >= 0 && ch->GetStatus() == NS_Channel::STATUS_CONNECTED && ch->IsReceiveBlocked() && ch->GetSink();
        int w = s >= 0 && ch->IsSendBlocked();
        ch->SetSelecting(r, w);
        if (r || w) {
            short events = static_cast<short>((r ? POLLIN : 0) | (w ? POLLOUT : 0));
            fds.push_back(pollfd{s, events, 0});
            polled.push_back(ch);
        }
    }
}

void ThreadIO::HandleEvents()
{
    if (fds[0].revents & POLLIN)
        DrainWakeup();
    // The channels stay referenced by the rotation until the next Prepare,
    // so every pointer of this round stays valid through the callbacks.
    for (size_t k = polled.size(); k-- > 0;) {
        short revents = fds[k + 1].revents;
        if (!revents)
            continue;
        NS_Channel_Socket* ch = polled[k];
        // Checked before every callback: a channel destroyed by an earlier
        // callback of this round hears nothing more.
        if (ch->IsDead())
            continue;
        if (ch->IsReadSelecting() && (revents & (POLLIN | POLLHUP | POLLERR)))
            ch->OnIOEventRead();
        if (ch->IsDead())
            continue;
        if (ch->IsWriteSelecting() && (revents & (POLLOUT | POLLHUP | POLLERR)))
            ch->OnIOEventWrite();
    }
}

void ThreadIO::EndChannels()
{
    std::vector<NS_Channel_Socket*> list;
    list.swap(channels);
    fds.clear();
    polled.clear();
    for (size_t i = list.size(); i-- > 0;) {
        NS_Channel_Socket* ch = list[i];
        ch->CloseDeferred();
        if (!ch->IsDead())
            ch->OnIOEventClose(NS_CLOSE_REASON_ENDED);
        ch->Destroy();  // the rotation's reference
    }
}
