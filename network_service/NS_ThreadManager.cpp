/*
 * Runs the threads behind a provider: one listener thread for each listened address and a pool of
 * I/O threads that share the channels. A listener accepts in a loop and offers each new socket to
 * the provider. A channel given to ThreadIOAddChannel goes to the first I/O thread that takes it,
 * or to a newly started one while the limit allows. The two lists have a lock and a stopped flag
 * each. Shutdown takes a list out under its lock and joins the threads afterwards, because their
 * callbacks may come back into these methods and need that lock.
 */
#include <arpa/inet.h>
#include <cerrno>
#include <netinet/in.h>
#include <new>
#include <sys/socket.h>
#include <unistd.h>

#include "NS_Channel.h"
#include "NS_Provider.h"
#include "NS_Thread.h"
#include "TDebug.h"
#include "TSocketHelp.h"

namespace {

// The listener asks for a small stack; the thread layer raises it to what
// this build needs.
constexpr unsigned long kListenerStack = 4096;
// The system's maximum: a burst of clients connecting at once must not find
// the queue full (each dropped attempt costs the client a retry a second
// later).
constexpr int kListenBacklog = SOMAXCONN;
// Back-off after an accept failure that would repeat at once.
constexpr unsigned kFirstBackOffMs = 10;
constexpr unsigned kMaxBackOffMs = 1000;

// Accept failures that concern only the one connection that was being
// accepted: the next accept may succeed at once.
bool IsTransientAcceptError(int err)
{
    switch (err) {
    case EINTR:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // On Linux both names have the same value, and a repeated case label would not compile.
    case EWOULDBLOCK:
#endif
    case ECONNABORTED:
    case EPROTO:
    case ENETDOWN:
    case ENOPROTOOPT:
    case EHOSTDOWN:
    case ENONET:
    case EHOSTUNREACH:
    case EOPNOTSUPP:
    case ENETUNREACH:
    case EPERM:
        return true;
    // Errors such as EMFILE, ENFILE and ENOMEM land here and send Run into its back-off.
    default:
        return false;
    }
}

} // namespace

// ---------------------------------------------------------------------------
// ThreadListener

ThreadListener::ThreadListener(NS_Provider* p) : NS_Thread(p) {}

// Deleting a listener is enough to end it: Stop joins the thread before the members it uses go
// away.
ThreadListener::~ThreadListener()
{
    Stop();
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
}

// Binds and listens on the calling thread, so those errors reach the caller as a result code; only
// accepting is left to the new thread. The address is in network byte order, the port in host byte
// order.
int ThreadListener::ListenOn(uint32_t address, int listenPort)
{
    if (listenFd >= 0 || IsActive())
        return NS_RESULT_BUSY;
    int s = TSocketOpenTcp(0);
    if (s < 0) {
        T_LOGE("ThreadListener::ListenOn, fail to create socket. err=%d", errno);
        return NS_RESULT_FAILURE;
    }
    // SO_REUSEADDR lets a restarted server bind while old connections on the port are still in
    // TIME_WAIT.
    int on = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<uint16_t>(listenPort));
    sa.sin_addr.s_addr = address;
    if (::bind(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) {
        T_LOGE("ThreadListener::ListenOn, fail to bind . err=%d", errno);
        ::close(s);
        return NS_RESULT_FAILURE;
    }
    if (::listen(s, kListenBacklog) != 0) {
        T_LOGE("ThreadListener::ListenOn, fail to listen . err=%d", errno);
        ::close(s);
        return NS_RESULT_FAILURE;
    }
    host = address;
    port = listenPort;
    listenFd = s;
    // Must be set before the thread starts, because Run leaves its loop as soon as it reads a
    // negative sock. Stop swaps sock out, while listenFd keeps the descriptor until it can be
    // closed after the join.
    sock.store(s);
    if (!TThread::Start(0, kListenerStack)) {
        T_LOGE("ThreadListener::ListenOn, fail to start thread . err=%d", errno);
        sock.store(-1);
        listenFd = -1;
        ::close(s);
        return NS_RESULT_FAILURE;
    }
    return NS_RESULT_SUCCESS;
}

// The flag is tested under waitLock, which Stop also takes to signal. A stop is therefore either
// seen before the wait or wakes it; otherwise the signal could be lost and shutdown held up for
// the full delay.
void ThreadListener::BackOff(unsigned ms)
{
    TAutoLock guard(waitLock);
    if (!stopping.load())
        waitCond.Wait(waitLock, ms);
}

int ThreadListener::Run()
{
    T_LOGV("ThreadListener started...");
    // Lasting failures wait 10, 20, 40 and so on up to 640 ms, then 1000 ms each time, since 1280
    // is over the limit. A success resets this to 0; a transient failure leaves it unchanged.
    unsigned backoff = 0;
    for (;;) {
        // Read anew on each pass, so a Stop that came while a connection was being handed over
        // ends the loop before another accept.
        int ls = sock.load();
        if (ls < 0)
            break;
        int s = TSocketAccept(ls, nullptr);
        if (s < 0) {
            // Saved at once, because the logging below may change errno.
            int err = errno;
            // Stop sets the flag before it shuts the socket down, so the failure it causes ends
            // the loop instead of being retried.
            if (stopping.load())
                break;
            T_LOGV("accepted an invalid socket.");
            if (IsTransientAcceptError(err))
                continue;
            // Out of descriptors or memory: retrying at once would spin
            // until something is freed.
            backoff = backoff ? (backoff * 2 > kMaxBackOffMs ? kMaxBackOffMs : backoff * 2) : kFirstBackOffMs;
            T_LOGW("ThreadListener::Run, accept failed, err=%d, retry in %u ms", err, backoff);
            BackOff(backoff);
            continue;
        }
        backoff = 0;
        T_LOGI("acceted a socket");
        // A true result passes the descriptor on. Without a provider, or on false, it still
        // belongs to this loop and would leak if not closed.
        NS_Provider* p = GetProvider();
        if (!p || !p->OnSocketAccept(s))
            ::close(s);
    }
    T_LOGI("ThreadListener exit id=%d", static_cast<int>(gettid()));
    return 0;
}

// May run more than once, as when the destructor follows an explicit call: the exchange yields the
// socket a single time, and later calls get -1 and skip the shutdown. Returns the join result, or
// 0 when no thread was active.
int ThreadListener::Stop()
{
    stopping.store(true);
    int s = sock.exchange(-1);
    // A blocked accept returns once the listening socket is shut down; the
    // descriptor itself is closed only after the thread has ended.
    if (s >= 0)
        ::shutdown(s, SHUT_RDWR);
    {
        TAutoLock guard(waitLock);
        waitCond.Signal(1);
    }
    int joined = 0;
    if (IsActive()) {
        joined = WaitThreadExit();
        T_LOGI("Wait ThreadListener exit return. id=%d, wait result=%d", port, joined);
    }
    // Closing before the join could let the system give the same number to another socket while
    // Run still accepts on it.
    if (listenFd >= 0) {
        ::close(listenFd);
        listenFd = -1;
    }
    return joined;
}

// ---------------------------------------------------------------------------
// ThreadManager

ThreadManager::ThreadManager(NS_Provider* p) : provider(p) {}

// Listeners go first, so no connection is still being accepted while the I/O threads are joined.
ThreadManager::~ThreadManager()
{
    ThreadListenerStopAll();
    ThreadIOStopAll();
}

ThreadListener* ThreadManager::ThreadListenerGet(uint32_t address, int port)
{
    for (ThreadListener* l : listeners)
        if (l->GetHost() == address && l->GetPort() == port)
            return l;
    return nullptr;
}

// wrongFamily lets each caller choose its code for a wrong family: 3 for start, 1 for stop. The
// outputs stay unwritten when the family or record is refused, so read them only after success.
static int CheckAddress(NS_Address_Family family, const void* address, int size, int wrongFamily,
                        uint32_t* ip, int* port)
{
    if (family != NS_AF_INET_TCP)
        return wrongFamily;
    if (!address || size != static_cast<int>(sizeof(NS_Inet_Address)))
        return NS_RESULT_BAD_ARGUMENT;
    // Only the low 16 bits of the port count: 65616 becomes 80.
    const NS_Inet_Address* a = static_cast<const NS_Inet_Address*>(address);
    *ip = TInetAddress(a->host);
    *port = static_cast<int>(a->port & 0xFFFFu);
    if (*ip == 0xFFFFFFFFu) {
        T_LOGE("ThreadManager, %s can't be resolved.", TDebugSafeText(a->host ? a->host : "(null)").c_str());
        return NS_RESULT_FAILURE;
    }
    return NS_RESULT_SUCCESS;
}

int ThreadManager::ThreadListenerStart(NS_Address_Family family, const void* address, int size)
{
    uint32_t ip;
    int port;
    // Resolved before the lock is taken, so a slow name lookup does not hold up other listener
    // calls.
    int result = CheckAddress(family, address, size, NS_RESULT_UNSUPPORTED, &ip, &port);
    if (result != NS_RESULT_SUCCESS)
        return result;
    // Held from the duplicate check to the push_back, so two starts for one address cannot both
    // get through.
    TAutoLock guard(listenerLock);
    if (listenersStopped)
        return NS_RESULT_WRONG_STATE;
    if (ThreadListenerGet(ip, port))
        return NS_RESULT_EXISTS;
    ThreadListener* listener = new (std::nothrow) ThreadListener(provider);
    if (!listener)
        return NS_RESULT_FAILURE;
    result = listener->ListenOn(ip, port);
    if (result != NS_RESULT_SUCCESS) {
        delete listener;
        return result;
    }
    listeners.push_back(listener);
    return NS_RESULT_SUCCESS;
}

int ThreadManager::ThreadListenerStop(NS_Address_Family family, const void* address, int size)
{
    uint32_t ip;
    int port;
    int result = CheckAddress(family, address, size, NS_RESULT_NOT_FOUND, &ip, &port);
    if (result == NS_RESULT_FAILURE)
        return NS_RESULT_NOT_FOUND;  // a name that does not resolve has no listener
    if (result != NS_RESULT_SUCCESS)
        return result;
    ThreadListener* found = nullptr;
    {
        TAutoLock guard(listenerLock);
        // The unsigned index is tested before it is decremented, so the walk ends after element 0
        // and skips an empty list.
        for (size_t i = listeners.size(); i-- > 0;) {
            if (listeners[i]->GetHost() == ip && listeners[i]->GetPort() == port) {
                // Once out of the list the listener belongs to this call alone; a second stop for
                // the address cannot delete it again.
                found = listeners[i];
                listeners.erase(listeners.begin() + static_cast<std::ptrdiff_t>(i));
                break;
            }
        }
    }
    if (!found)
        return NS_RESULT_NOT_FOUND;
    delete found;  // stops and joins it, outside the lock
    return NS_RESULT_SUCCESS;
}

void ThreadManager::ThreadListenerStopAll()
{
    std::vector<ThreadListener*> list;
    {
        TAutoLock guard(listenerLock);
        // Flag and swap go together: a start that gets the lock later is refused instead of adding
        // a listener that this call would miss.
        listenersStopped = true;
        list.swap(listeners);
    }
    for (ThreadListener* l : list)
        delete l;
}

void ThreadManager::ThreadIOStopAll()
{
    // Joined outside the lock: the threads' last callbacks may still place
    // channels, and must find the pool closed rather than wait for it.
    std::vector<ThreadIO*> list;
    {
        TAutoLock guard(ioLock);
        threadsStopped = true;
        list.swap(threads);
    }
    for (ThreadIO* t : list) {
        t->Stop();
        t->ReleaseRef();
    }
}

// Call with ioLock held, since it appends to threads. The creation reference becomes the pool's;
// if the thread does not start, it is released and nothing is added.
ThreadIO* ThreadManager::CreateThreadIO()
{
    ThreadIO* t = new (std::nothrow) ThreadIO(provider);
    if (!t)
        return nullptr;
    if (!t->Start()) {
        t->ReleaseRef();
        return nullptr;
    }
    threads.push_back(t);
    return t;
}

// Offers the channel to the existing threads in turn, then starts another if all refuse. With a
// limit of 2 and one full thread, seen is 1: if the size is still 1, a second thread is started;
// if another caller has made it 2, the loop offers the channel to both.
int ThreadManager::ThreadIOAddChannel(NS_Channel_Socket* channel)
{
    for (;;) {
        // The pool is offered without holding its lock: a thread's lock may
        // be held by callbacks that place channels of their own.
        std::vector<ThreadIO*> pool;
        size_t seen;
        {
            TAutoLock guard(ioLock);
            if (threadsStopped)
                return NS_RESULT_WRONG_STATE;
            pool = threads;
            // These references keep the threads alive after the unlock, when ThreadIOStopAll may
            // drop the pool's own.
            for (ThreadIO* t : pool)
                t->AddRef();
            seen = threads.size();
        }
        int result = 1;  // not placed yet
        // Runs to the end even after the channel is placed, because every reference taken above
        // must be released.
        for (ThreadIO* t : pool) {
            if (result == 1) {
                if (t->AddChannel(channel))
                    result = NS_RESULT_SUCCESS;
                else if (channel->IsDead())
                    result = NS_RESULT_FAILURE;
            }
            t->ReleaseRef();
        }
        if (result != 1)
            return result;

        ThreadIO* fresh;
        {
            TAutoLock guard(ioLock);
            if (threadsStopped)
                return NS_RESULT_WRONG_STATE;
            if (threads.size() != seen)
                continue;  // threads were started meanwhile: offer again
            int32_t most = provider ? provider->GetSettings().maxThreads.load() : NS_DEFAULT_MAX_THREADS;
            if (static_cast<int64_t>(threads.size()) >= most) {
                T_LOGE("Too many threads runing. max threads=%d.", most);
                return NS_RESULT_BUSY;
            }
            // Created under the lock that covered the limit check, so concurrent callers cannot
            // exceed the limit together.
            fresh = CreateThreadIO();
            if (!fresh)
                return NS_RESULT_FAILURE;
            fresh->AddRef();
        }
        if (fresh->AddChannel(channel))
            result = NS_RESULT_SUCCESS;
        else if (channel->IsDead())
            result = NS_RESULT_FAILURE;
        else  // filled by others meanwhile, or stopped with the provider
            result = fresh->IsStopping() ? NS_RESULT_WRONG_STATE : NS_RESULT_BUSY;
        fresh->ReleaseRef();
        return result;
    }
}

// Raises the pool to n threads and never lowers it: with 3 running, 5 starts two and 2 starts
// none. If a start fails, those already started stay.
int ThreadManager::ThreadIOInitPool(int n)
{
    if (!provider)
        return NS_RESULT_WRONG_STATE;
    if (n > provider->GetSettings().maxThreads.load())
        return NS_RESULT_OUT_OF_RANGE;
    TAutoLock guard(ioLock);
    if (threadsStopped)
        return NS_RESULT_WRONG_STATE;
    while (static_cast<int>(threads.size()) < n)
        if (!CreateThreadIO())
            return NS_RESULT_FAILURE;
    return NS_RESULT_SUCCESS;
}

int ThreadManager::GetThreadCount()
{
    TAutoLock guard(ioLock);
    return static_cast<int>(threads.size());
}

// The threads are asked one after another without ioLock, so the sum may mix slightly different
// moments.
int ThreadManager::GetChannelCount()
{
    std::vector<ThreadIO*> pool;
    {
        TAutoLock guard(ioLock);
        pool = threads;
        for (ThreadIO* t : pool)
            t->AddRef();
    }
    int n = 0;
    for (ThreadIO* t : pool) {
        n += t->GetChannelCount();
        t->ReleaseRef();
    }
    return n;
}

int ThreadManager::GetListenerCount()
{
    TAutoLock guard(listenerLock);
    return static_cast<int>(listeners.size());
}
