#include "NS_Channel.h"

#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "NS_Provider.h"
#include "TDebug.h"
#include "TSocketHelp.h"

// ---------------------------------------------------------------------------
// NS_Channel

NS_Channel::NS_Channel(NS_Provider* provider) : NS_Provider_Ref(provider) {}

NS_Channel::~NS_Channel()
{
    T_LOGV("NS_Channel::~NS_Channel()");
    ThreadIO* thread = owner.exchange(nullptr);
    if (thread)
        thread->GetTimerManager().KillTimer(this);
    // A sink that was still waiting for a hand-over learns that the channel
    // is gone; the current sink gets no call.
    if (pendingSink) {
        NS_Channel_Sink* p = pendingSink;
        pendingSink = nullptr;
        p->OnChannelClosed(NS_CLOSE_REASON_ENDED);
        p->ReleaseRef();
    }
    if (sink) {
        NS_Channel_Sink* s = sink;
        sink = nullptr;
        s->ReleaseRef();
    }
    if (thread)
        thread->ReleaseRef();
}

int NS_Channel::Initialize()
{
    return GetProvider() ? 1 : 0;
}

void NS_Channel::SetSink(NS_Channel_Sink* s)
{
    if (s == sink)
        return;
    if (s)
        s->AddRef();
    NS_Channel_Sink* old = sink;
    sink = s;
    if (old)
        old->ReleaseRef();
    WatchChanged();
}

void NS_Channel::SetThreadOwner(ThreadIO* thread)
{
    if (thread)
        thread->AddRef();
    ThreadIO* old = owner.exchange(thread, std::memory_order_acq_rel);
    if (old)
        old->ReleaseRef();
}

void NS_Channel::WakeOwner()
{
    ThreadIO* thread = GetThreadOwner();
    if (thread && !thread->IsCurrentThread())
        thread->Signal();
}

void NS_Channel::KillAllTimers()
{
    ThreadIO* thread = GetThreadOwner();
    if (thread)
        thread->GetTimerManager().KillTimer(this);
}

int NS_Channel::SetTimer(uint32_t id, uint32_t interval_ms, uint32_t count)
{
    ThreadIO* thread = GetThreadOwner();
    if (!thread || IsDead())
        return NS_RESULT_WRONG_STATE;
    NS_Timer& timer = thread->GetTimerManager();
    int result;
    {
        // Destroy marks the channel dead before it clears its timers under
        // this lock, so no timer outlives a dead channel.
        TAutoLock guard(timer.GetLock());
        result = IsDead() ? NS_RESULT_WRONG_STATE : timer.SetTimer(this, id, interval_ms, count);
    }
    WakeOwner();
    return result;
}

int NS_Channel::KillTimer(uint32_t id)
{
    ThreadIO* thread = GetThreadOwner();
    if (!thread) {
        T_LOGI("NS_Timer::KillTimer, not found.");
        return NS_RESULT_NOT_FOUND;
    }
    return thread->GetTimerManager().KillTimer(this, id);
}

int NS_Channel::ChangeSinkRequest(NS_Channel_Sink* next)
{
    if (!next)
        return NS_RESULT_BAD_ARGUMENT;
    ThreadIO* thread = GetThreadOwner();
    if (!thread || IsDead())
        return NS_RESULT_WRONG_STATE;
    next->AddRef();
    NS_Timer& timer = thread->GetTimerManager();
    int result;
    {
        // The pending sink is stored before the timer can fire: firing needs
        // this lock.
        TAutoLock guard(timer.GetLock());
        result = IsDead() ? NS_RESULT_WRONG_STATE : timer.SetTimer(this, NS_TIMER_SINK_CHANGE, 0, 0);
        if (result == NS_RESULT_SUCCESS)
            pendingSink = next;
    }
    if (result != NS_RESULT_SUCCESS)
        next->ReleaseRef();
    WakeOwner();
    return result;
}

NS_Channel_Sink* NS_Channel::TakePendingSink()
{
    ThreadIO* thread = GetThreadOwner();
    if (!thread)
        return nullptr;
    TAutoLock guard(thread->GetTimerManager().GetLock());
    NS_Channel_Sink* next = pendingSink;
    pendingSink = nullptr;
    return next;
}

void NS_Channel::ChangeSink()
{
    NS_Channel_Sink* next = TakePendingSink();
    // Only a requested change hands the channel on.
    if (!next)
        return;
    NS_Channel_Sink* old = sink;
    if (old)
        old->OnChannelSinkChanged(this, NS_SINK_CHANGED_HANDED_ON);
    sink = next;  // the pending reference carries over
    if (old)
        old->ReleaseRef();
    if (IsDead()) {
        // The old sink destroyed the channel instead of letting it go: the
        // new one never had it and hears that it is gone.
        sink = nullptr;
        next->OnChannelClosed(NS_CLOSE_REASON_ENDED);
        next->ReleaseRef();
        return;
    }
    // Data that came while the change was pending is reported to the new
    // sink.
    WatchForData();
    WatchChanged();
    next->OnChannelSinkChanged(this, NS_SINK_CHANGED_NEW_OWNER);
}

void NS_Channel::EndPendingChange()
{
    NS_Channel_Sink* next = TakePendingSink();
    if (!next)
        return;
    // A dead channel was destroyed by the old sink instead of being let go:
    // that was the creator's reference.
    if (!IsDead())
        Destroy();
    next->OnChannelClosed(NS_CLOSE_REASON_ENDED);
    next->ReleaseRef();
}

void NS_Channel::OnConnectConfirm(int error)
{
    ThreadIO* thread = GetThreadOwner();
    if (thread)
        thread->GetTimerManager().KillTimer(this, NS_TIMER_CONNECT, true);
    T_Ref<NS_Channel_Sink> s(sink);
    if (error != 0) {
        if (s)
            s->OnChannelConnectConfirm(nullptr, error);
        // The sink never received the channel: the creator's reference ends
        // here.
        Destroy();
        return;
    }
    SetStatus(STATUS_CONNECTED);
    if (s)
        s->OnChannelConnectConfirm(this, 0);
}

void NS_Channel::OnConnectIndication()
{
    NS_Provider* provider = GetProvider();
    NS_Provider_Sink* providerSink = provider ? provider->GetSink() : nullptr;
    if (!providerSink)
        return;
    NS_Channel_Sink* s = nullptr;
    providerSink->OnConnectIndication(this, &s);
    if (s && !IsDead())
        SetSink(s);
}

void NS_Channel::OnIOEventClose(int reason)
{
    T_LOGI("NS_Channel::OnIOEventClose()");
    TAutoLock cb(cbLock);
    if (GetStatus() == STATUS_CONNECTING) {
        // Nobody holds a connecting channel but the thread and the request:
        // its sink hears that the connect failed, and the channel ends.
        OnConnectConfirm(NS_CONNECT_ERROR_FAILED);
        return;
    }
    T_Ref<NS_Channel_Sink> s(sink);
    if (s)
        s->OnChannelClosed(reason);
    else
        Destroy();
}

void NS_Channel::OnTimer(uint32_t id, uint32_t count)
{
    TAutoLock cb(cbLock);
    if (IsDead())
        return;
    if (id == NS_TIMER_CONNECT) {
        if (GetStatus() == STATUS_CONNECTING) {
            T_LOGI("NS_Channel::OnTimer, connect timed out.");
            OnConnectConfirm(NS_CONNECT_ERROR_TIMEOUT);
        }
        return;
    }
    if (id == NS_TIMER_SINK_CHANGE) {
        ChangeSink();
        return;
    }
    T_Ref<NS_Channel_Sink> s(sink);
    if (s)
        s->OnChannelTimer(id, count);
}

// ---------------------------------------------------------------------------
// NS_Channel_Socket

NS_Channel_Socket::NS_Channel_Socket(NS_Provider* provider) : NS_Channel(provider) {}

NS_Channel_Socket::~NS_Channel_Socket()
{
    // Normally Destroy closed the socket; whatever is left has no other user.
    int d = deferredFd.exchange(-1);
    if (d >= 0)
        ::close(d);
    int f = fd.exchange(-1);
    if (f >= 0)
        ::close(f);
}

int NS_Channel_Socket::Destroy()
{
    T_LOGV("NS_Channel::Destroy...ref=%d", GetRefCount());
    SetStatus(STATUS_DEAD);
    KillAllTimers();
    Close();  // the thread drops the channel before its next wait
    ReleaseRef();
    return NS_RESULT_SUCCESS;
}

void NS_Channel_Socket::Close()
{
    CloseSocket();
    SetStatus(STATUS_DEAD);
    WatchChanged();
}

int NS_Channel_Socket::Disconnect()
{
    CloseSocket();
    recvBlocked.store(0);
    sendBlocked.store(0);
    WatchChanged();
    return NS_RESULT_SUCCESS;
}

void NS_Channel_Socket::WatchChanged()
{
    if (ThreadIO* thread = GetThreadOwner())
        thread->MarkDirty(this);
}

void NS_Channel_Socket::CloseSocket()
{
    ThreadIO* thread = GetThreadOwner();
    int closeNow = -1;
    {
        std::lock_guard<std::mutex> guard(sockLock);
        int old = fd.exchange(-1);
        if (old < 0)
            return;
        if (watched.load() == 0) {
            closeNow = old;  // not in any wait set: the thread never adds it now
        } else if (thread && thread->IsCurrentThread()) {
            ::epoll_ctl(thread->GetWaitSet(), EPOLL_CTL_DEL, old, nullptr);
            watched.store(0);
            closeNow = old;
        } else {
            // The thread may be waiting on this number right now; closing it
            // here would let the number be reused under its feet.
            ::shutdown(old, SHUT_RDWR);
            int previous = deferredFd.exchange(old);
            if (previous >= 0)  // a channel has one socket in its life
                T_LOGE("NS_Channel::CloseSocket, descriptor %d was still waiting to close", previous);
        }
    }
    if (closeNow >= 0)
        ::close(closeNow);
    else
        WatchChanged();  // the thread closes it
}

void NS_Channel_Socket::CloseDeferred()
{
    ThreadIO* thread = GetThreadOwner();
    int d;
    {
        std::lock_guard<std::mutex> guard(sockLock);
        d = deferredFd.exchange(-1);
        if (d < 0)
            return;
        if (watched.load() != 0 && thread)
            ::epoll_ctl(thread->GetWaitSet(), EPOLL_CTL_DEL, d, nullptr);
        watched.store(0);
    }
    ::close(d);
}

void NS_Channel_Socket::UpdateWatch()
{
    ThreadIO* thread = GetThreadOwner();
    if (!thread)
        return;
    CloseDeferred();
    std::lock_guard<std::mutex> guard(sockLock);
    const int s = fd.load();
    uint32_t want = 0;
    if (s >= 0 && inRotation.load() && !IsDead()) {
        // A connecting channel is watched only for the end of its connect.
        if (GetStatus() == STATUS_CONNECTED && recvBlocked.load() && GetSink())
            want |= EPOLLIN;
        if (sendBlocked.load())
            want |= EPOLLOUT;
    }
    const uint32_t have = watched.load();
    if (want == have || s < 0)
        return;
    epoll_event ev{};
    ev.events = want;  // level-triggered: ready is reported until served
    ev.data.ptr = this;
    const int op = have == 0 ? EPOLL_CTL_ADD : want == 0 ? EPOLL_CTL_DEL : EPOLL_CTL_MOD;
    if (::epoll_ctl(thread->GetWaitSet(), op, s, &ev) != 0) {
        T_LOGE("NS_Channel::UpdateWatch, epoll_ctl(%d) err=%d", op, errno);
        if (op == EPOLL_CTL_ADD)
            return;
        want = 0;  // not in the set any more, whatever was asked
    }
    watched.store(want);
}

int NS_Channel_Socket::AttachSocket(int s)
{
    std::lock_guard<std::mutex> guard(sockLock);
    if (fd.load() >= 0)
        return 0;
    fd.store(s);
    SetStatus(STATUS_CONNECTED);
    return 1;
}

int NS_Channel_Socket::DetachSocket()
{
    std::lock_guard<std::mutex> guard(sockLock);
    return fd.exchange(-1);
}

// A flag that changes has the owning I/O thread look at the watch again.
void NS_Channel_Socket::SetWatchFlag(std::atomic<int>& flag, int on)
{
    const int v = on ? 1 : 0;
    if (flag.exchange(v) != v)
        WatchChanged();
}

int NS_Channel_Socket::SendData(const char* data, int length)
{
    if (length == 0)
        return 0;
    if (!data || length < 0)
        return -1;
    return WriteImpl(data, length);
}

int NS_Channel_Socket::ReadData(char* buffer, int size)
{
    if (size == 0)
        return 0;
    if (!buffer || size < 0)
        return -1;
    return ReadImpl(buffer, size);
}

int NS_Channel_Socket::GetPeerName(void* address, int* length)
{
    if (!address || !length || *length < 0)
        return NS_RESULT_BAD_ARGUMENT;
    std::lock_guard<std::mutex> guard(sockLock);
    int s = fd.load();
    if (s < 0)
        return NS_RESULT_WRONG_STATE;
    socklen_t room = static_cast<socklen_t>(*length);
    socklen_t len = room;
    if (::getpeername(s, static_cast<sockaddr*>(address), &len) != 0)
        return NS_RESULT_FAILURE;
    // The kernel reports the full length even when it cut the address.
    *length = static_cast<int>(len < room ? len : room);
    return NS_RESULT_SUCCESS;
}

void NS_Channel_Socket::OnIOEventRead()
{
    TAutoLock cb(GetCallbackLock());
    recvBlocked.store(0);  // the thread looks at the watch after the callback
    // A channel disconnected while the thread waited on its socket hears
    // nothing more.
    if (IsDead() || fd.load() < 0)
        return;
    T_Ref<NS_Channel_Sink> s(GetSink());
    if (s)
        s->OnChannelReadable();
}

void NS_Channel_Socket::OnIOEventWrite()
{
    TAutoLock cb(GetCallbackLock());
    int st = GetStatus();
    sendBlocked.store(0);
    if (st == STATUS_DEAD)
        return;
    if (st == STATUS_CONNECTING) {
        // Writable means the connect finished, well or not: the socket's
        // pending error tells which.
        int err = 0;
        socklen_t len = sizeof err;
        int s = fd.load();
        if (s < 0)
            err = EBADF;
        else if (::getsockopt(s, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
            err = errno;
        if (err != 0) {
            T_LOGI("NS_Channel_Tcp::Connect,connect error = %d.", err);
            OnConnectConfirm(NS_CONNECT_ERROR_FAILED);
            return;
        }
        recvBlocked.store(1);
        OnConnectConfirm(0);
        return;
    }
    if (fd.load() < 0)
        return;  // disconnected meanwhile
    T_Ref<NS_Channel_Sink> s(GetSink());
    if (s)
        s->OnChannelWritable();
}

// ---------------------------------------------------------------------------
// NS_Channel_Tcp

int NS_Channel_Tcp::ReadImpl(char* buffer, int size)
{
    ssize_t n;
    int err;
    {
        std::lock_guard<std::mutex> guard(sockLock);
        int s = fd.load();
        if (s < 0)
            return -1;
        n = ::recv(s, buffer, static_cast<size_t>(size), MSG_DONTWAIT);
        err = errno;
    }
    if (n > 0) {
        if (n < size)
            SetReceiveBlocked(1);
        return static_cast<int>(n);
    }
    if (n == 0)
        return -1;  // the peer closed
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        SetReceiveBlocked(1);
        return 0;
    }
    T_LOGI("NS_Channel_Tcp::ReadImpl, err=%d", err);
    return -1;
}

int NS_Channel_Tcp::WriteImpl(const char* data, int length)
{
    ssize_t n;
    int err;
    {
        std::lock_guard<std::mutex> guard(sockLock);
        int s = fd.load();
        if (s < 0)
            return -1;
        n = ::send(s, data, static_cast<size_t>(length), MSG_NOSIGNAL | MSG_DONTWAIT);
        err = errno;
    }
    if (n >= 0) {
        if (n < length)
            SetSendBlocked(1);
        return static_cast<int>(n);
    }
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) {
        SetSendBlocked(1);
        return 0;
    }
    T_LOGI("NS_Channel_Tcp::WriteImpl, err=%d", err);
    return -1;
}

int NS_Channel_Tcp::Connect(NS_Address_Family family, const void* address, int size, uint32_t timeout_ms)
{
    if (family != NS_AF_INET_TCP)
        return NS_RESULT_UNSUPPORTED;
    if (!address || size != static_cast<int>(sizeof(NS_Inet_Address)))
        return NS_RESULT_BAD_ARGUMENT;
    if (GetSocket() >= 0 || IsDead())
        return NS_RESULT_WRONG_STATE;
    const NS_Inet_Address* target = static_cast<const NS_Inet_Address*>(address);
    const int port = static_cast<int>(target->port & 0xFFFFu);

    int s = TSocketOpenTcp(1);
    if (s < 0) {
        T_LOGI("NS_Channel_Tcp::Connect, fail to create socket. err=%d", errno);
        return NS_RESULT_FAILURE;
    }

    const NS_Proxy_Info* proxy = target->proxy;
    if (proxy && proxy->kind != NS_PROXY_NONE) {
        const int proxyPort = static_cast<int>(proxy->port & 0xFFFFu);
        int ok = 0;
        switch (proxy->kind) {
        case NS_PROXY_HTTP:
            ok = TProxyHttpConnect(s, proxy->host, proxyPort, proxy->user, proxy->password,
                                   target->host, port, timeout_ms);
            break;
        case NS_PROXY_SOCKS4:
            ok = TProxySocks4Connect(s, proxy->host, proxyPort, proxy->user, proxy->password,
                                     target->host, port, timeout_ms);
            break;
        case NS_PROXY_SOCKS5:
            ok = TProxySocks5Connect(s, proxy->host, proxyPort, proxy->user, proxy->password,
                                     target->host, port, timeout_ms);
            break;
        default:
            T_LOGI("NS_Channel_Tcp::Connect, unknown proxy kind %d", proxy->kind);
            break;
        }
        if (!ok) {
            ::close(s);
            return NS_RESULT_FAILURE;
        }
    } else {
        uint32_t ip = TInetAddress(target->host);
        if (ip == 0xFFFFFFFFu) {
            T_LOGI("NS_Channel_Tcp::Connect,%s can't be resolved.",
                   TDebugSafeText(target->host ? target->host : "(null)").c_str());
            ::close(s);
            return NS_RESULT_FAILURE;
        }
        sockaddr_in sa{};
        sa.sin_family = AF_INET;
        sa.sin_port = htons(static_cast<uint16_t>(port));
        sa.sin_addr.s_addr = ip;
        char dotted[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &sa.sin_addr, dotted, sizeof dotted);
        T_LOGI("NS_Channel_Tcp::Connect,Socket connecting to %s:%d ...", dotted, port);
        if (::connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) == 0) {
            T_LOGI("NS_Channel_Tcp::Connect,connected.");
        } else if (errno == EINPROGRESS || errno == EALREADY) {
            T_LOGI("NS_Channel_Tcp::Connect, connecting is in progress....");
        } else {
            T_LOGI("NS_Channel_Tcp::Connect,connect error = %d.", errno);
            ::close(s);
            return NS_RESULT_FAILURE;
        }
        TSocketSetNoDelay(s);
    }

    {
        std::lock_guard<std::mutex> guard(sockLock);
        fd.store(s);
    }
    // Nothing is read before the connect is confirmed.
    SetReceiveBlocked(0);

    NS_Provider* provider = GetProvider();
    int result = provider ? provider->GetThreadManager().ThreadIOAddChannel(this) : NS_RESULT_FAILURE;
    if (result != NS_RESULT_SUCCESS) {
        Close();
        return result;
    }
    // A thread that stops takes its channels to end them under its lock:
    // holding it, the channel is either still this call's to arm, or is
    // being (or was) ended by the thread (its sink hears that the connect
    // failed, and the creator's reference goes with it). The caller keeps a
    // reference of its own meanwhile. The callback lock is not taken here:
    // the caller may hold locks of its own that callbacks take.
    ThreadIO* thread = GetThreadOwner();
    TAutoLock guard(thread->GetLock());
    if (IsDead() || thread->HasEnded())
        return NS_RESULT_SUCCESS;
    // The thread does not watch the socket yet, so a time-out that cannot
    // be armed is reported before anything can happen on the channel.
    result = SetTimer(NS_TIMER_CONNECT, timeout_ms, 0);
    if (result != NS_RESULT_SUCCESS) {
        T_LOGE("NS_Channel_Tcp::Connect, can't arm the connect time-out (%u ms), err=%d", timeout_ms, result);
        Close();
        return result;
    }
    SetSendBlocked(1);
    return NS_RESULT_SUCCESS;
}
