/*
 * Accepts connections from the network provider, queues their complete requests and runs them on a
 * pool of handler threads that grows and shrinks with the load. OnConnectIndication gives each new
 * channel a transport; OnWebRequestIndication wraps a finished request in a context, starts a
 * handler if none is waiting, and posts the context to the queue. WS_Handler::Run takes contexts
 * out, runs and deletes them. The atomic counter idle links the two sides, and the handler array
 * has its own lock. Initialize must succeed before Listen can work, and Destroy takes things down
 * in the reverse direction of the request flow.
 */
#include "WS_Provider.h"

#include <cstring>
#include <new>

#include "TDebug.h"
#include "TPlatform.h"
#include "WS_Context.h"
#include "WS_Log.h"
#include "WS_Transport.h"

namespace {

// Every timer built from the timeout (the body wait adds 10 s) must stay
// within the network's one-day limit.
constexpr int kMaxTimeoutSeconds = 86400 - 20;

// value must point to at least 4 readable bytes; the memcpy lets it be unaligned.
int ReadInt(const void* value)
{
    int32_t v;
    std::memcpy(&v, value, sizeof v);
    return v;
}

} // namespace

// ---------------------------------------------------------------------------
// WS_Parameter

WS_Parameter::WS_Parameter()
{
    char dir[1024];
    const uint32_t n = TGetFilePathName(dir, sizeof dir, "doc");
    // The fallback is relative, so it then depends on the current directory.
    SetDocumentRoot(n != 0 && n < sizeof dir ? dir : "doc");
}

// The stored value is kept as set and limited on reading: 0 gives 1, and 100000 gives 86380.
int WS_Parameter::GetTimeout() const
{
    if (timeout < 1)
        return 1;
    return timeout > kMaxTimeoutSeconds ? kMaxTimeoutSeconds : timeout;
}

void WS_Parameter::SetDocumentRoot(const char* path)
{
    if (!path)
        return;
    documentRoot = path;
    // Map puts a "/" in front of the URL path, so the root must not end in one: "/srv/doc/" is
    // kept as "/srv/doc", with "/srv/doc/cgi" as the CGI path. The root "/" becomes empty, which
    // still maps "/a" to "/a".
    if (!documentRoot.empty() && documentRoot.back() == '/')
        documentRoot.pop_back();
    cgiPath = documentRoot + "/cgi";
}

std::string WS_Parameter::Map(const char* url, const char* root)
{
    if (!url)
        return std::string();
    const char* q = std::strchr(url, '?');
    std::string path(url, q ? size_t(q - url) : std::strlen(url));
    if (path.find("..") != std::string::npos)
        return std::string();
    // Each pass removes one character, so runs of any length shrink to a single slash:
    // "a//b///c?x=1" ends as "/a/b/c" under the root.
    for (size_t at; (at = path.find("//")) != std::string::npos;)
        path.erase(at, 1);
    if (path.empty() || path[0] != '/')
        path.insert(path.begin(), '/');
    return std::string(root ? root : "") + path;
}

// ---------------------------------------------------------------------------
// WS_Handler

int WS_Handler::Run()
{
    WS_Provider* p = GetRef();
    p->running.fetch_add(1);
    for (;;) {
        // idle goes up before the wait and down right after it, so it counts the threads that are
        // free for a request. When this thread later compares it with 2, it is not counted itself:
        // two others must be waiting before it ends.
        p->idle.fetch_add(1);
        WS_Context* context = nullptr;
        // A result of 0 ends the thread; Destroy relies on this after it closes the queue.
        const int got = p->queue.GetNotify(context);
        p->idle.fetch_sub(1);
        if (!got)
            break;
        context->Run();
        // The queue handed over ownership, so the context is deleted here once it has run.
        delete context;
        // Enough threads wait already: this one ends.
        if (p->idle.load() >= 2)
            break;
    }
    p->running.fetch_sub(1);
    // The provider joins and deletes this thread.
    ended.store(true, std::memory_order_release);
    return 0;
}

// ---------------------------------------------------------------------------
// WS_Provider

WS_Provider::WS_Provider(WS_Prvoider_Sink* sink) : T_WeakRef<WS_Prvoider_Sink>(sink) {}

WS_Provider::~WS_Provider()
{
    if (ns)
        ns->Destroy();
    ReapHandlers(true);
    // With the handlers joined nobody else takes from the queue, and contexts left in it have no
    // other owner.
    while (WS_Context* context = TakeQueuedRequest())
        delete context;
}

int WS_Provider::Initialize()
{
    running.store(0);
    idle.store(0);
    // The queue has to be ready before the network provider gets this object as its sink, since
    // requests arriving through it are posted there.
    if (!queue.Init(QUEUE_SIZE))
        return WS_RESULT_FAILURE;
    void* fn = netLibrary.LoadAndGetProcAddress(NS_LIBRARY_NAME, NS_CREATE_PROVIDER_SYMBOL);
    if (!fn)
        return WS_RESULT_LOAD_FAILED;
    NS_Provider_SAP* provider = nullptr;
    if (reinterpret_cast<NS_CreateProvider_Func>(fn)(&provider, this) != 0 || !provider)
        return WS_RESULT_LOAD_FAILED;
    ns = provider;
    return WS_RESULT_SUCCESS;
}

T_EXPORT_C int WS_CreateProvider(WS_Prvoider_SAP** out, WS_Prvoider_Sink* sink)
{
    if (!out)
        return WS_RESULT_NO_ROOM;
    WS_Provider* p = new (std::nothrow) WS_Provider(sink);
    if (!p) {
        *out = nullptr;
        return WS_RESULT_FAILURE;
    }
    *out = p;
    const int r = p->Initialize();
    if (r != 0) {
        *out = nullptr;
        // The destructor is protected, so a provider that failed to initialize is given up through
        // its reference.
        p->ReleaseRef();
    }
    return r;
}

// The order matters. Destroying the network side first stops new requests; closing the queue then
// lets waiting handlers return; only after that can they be joined without waiting forever.
// ReleaseRef comes last because it may delete this object, so no member may be used after it.
int WS_Provider::Destroy()
{
    T_LOGV("Destroying web server provider....");
    if (ns) {
        // Stops the listeners and I/O threads and closes every connection.
        ns->Destroy();
        ns = nullptr;
    }
    T_LOGI("WS_Provider::ns destroy end");
    queue.Close();
    // The log is shared by the whole process, so this turns it off for other providers too.
    // Handlers still running may call Log; without a buffer it drops the record.
    WS_GetLog().EnableLog(0);
    T_LOGV("Waiting handler threads exit....");
    // Handlers finish what was queued before the close; joining them means
    // no thread runs the library's code any more.
    ReapHandlers(true);
    T_LOGV("Waiting handler threads exit. OK");
    ReleaseRef();
    return WS_RESULT_SUCCESS;
}

void WS_Provider::ReapHandlers(bool all)
{
    for (;;) {
        WS_Handler* h = nullptr;
        {
            // The handler leaves the array under the lock, so two callers cannot join the same
            // one. The join itself happens outside the lock, because it can last as long as a
            // running request and OnWebRequestIndication needs the lock meanwhile.
            TAutoLock guard(handlersLock);
            for (uint32_t i = 0; i < handlers.GetCount(); ++i) {
                if (all || handlers[i]->HasEnded()) {
                    h = handlers[i];
                    handlers.RemoveAt(i);
                    break;
                }
            }
        }
        if (!h)
            return;
        h->WaitThreadExit();
        delete h;
    }
}

// The caller owns the returned context and must delete it.
WS_Context* WS_Provider::TakeQueuedRequest()
{
    WS_Context* context = nullptr;
    return queue.PeekNotify(context) ? context : nullptr;
}

int WS_Provider::Listen(const char* address, unsigned port, int, int stop)
{
    if (!ns)
        return WS_RESULT_NO_PROVIDER;
    const NS_Inet_Address a{address, uint32_t(port), nullptr};
    return stop ? ns->ListenStop(NS_AF_INET_TCP, &a, int(sizeof a)) : ns->ListenStart(NS_AF_INET_TCP, &a, int(sizeof a));
}

int WS_Provider::SetOption(int code, const void* value, int length)
{
    static const struct {
        int code;
        NS_Option_Name option;
    } kNetOptions[] = {
        {WS_OPT_MAX_THREADS, NS_OPT_MAX_THREADS},
        {WS_OPT_MAX_CHANNELS_PER_THREAD, NS_OPT_MAX_CHANNELS_PER_THREAD},
        {WS_OPT_STACK_SIZE_THREAD, NS_OPT_STACK_SIZE_THREAD},
    };
    for (const auto& o : kNetOptions) {
        if (o.code != code)
            continue;
        // The network provider checks the value; its answer is not ours.
        if (ns)
            ns->SetOption(o.option, value, length);
        return WS_RESULT_SUCCESS;
    }
    // The code is checked before the value: an unknown code is reported as such even when value is
    // null, and the ignored option accepts null.
    switch (code) {
    case WS_OPT_IGNORED_12:
        return WS_RESULT_SUCCESS;
    case WS_OPT_TIMEOUT:
    case WS_OPT_MAX_HANDLER:
    case WS_OPT_STACK_SIZE_HANDLER:
    case WS_OPT_SESSION_TIMEOUT:
    case WS_OPT_MAX_KEEP_ALIVE:
    case WS_OPT_DOCUMENT_ROOT:
    case WS_OPT_DEBUG_SETTINGS:
    case WS_OPT_ACCESS_LOG:
        break;
    default:
        return WS_RESULT_BAD_OPTION;
    }
    if (!value)
        return WS_RESULT_FAILURE;
    switch (code) {
    case WS_OPT_TIMEOUT:
        timeout = ReadInt(value);
        break;
    case WS_OPT_MAX_HANDLER:
        maxHandler = ReadInt(value);
        break;
    case WS_OPT_STACK_SIZE_HANDLER:
        stackSize = ReadInt(value);
        break;
    case WS_OPT_SESSION_TIMEOUT: {
        // 1200 seconds give 1200000; from 4294968 on the product would overflow 32 bits, so the
        // result stays at 4294967000. Zero and negative values give 0.
        const int v = ReadInt(value);
        // Milliseconds in 32 bits: up to about 49 days.
        SetSessionTimeout(v <= 0 ? 0 : (v > int(UINT32_MAX / 1000) ? UINT32_MAX / 1000 * 1000 : uint32_t(v) * 1000u));
        break;
    }
    case WS_OPT_MAX_KEEP_ALIVE:
        keepAlive = ReadInt(value);
        break;
    case WS_OPT_DOCUMENT_ROOT:
        SetDocumentRoot(static_cast<const char*>(value));
        break;
    case WS_OPT_DEBUG_SETTINGS:
        if (length != int(sizeof(TDebugSettings)))
            return WS_RESULT_FAILURE;
        TDebugConfig(static_cast<const TDebugSettings*>(value));
        break;
    case WS_OPT_ACCESS_LOG:
        WS_GetLog().EnableLog(ReadInt(value) != 0);
        break;
    }
    return WS_RESULT_SUCCESS;
}

int WS_Provider::AddModule(const char* extension, const char* library_path)
{
    if (!extension || !library_path)
        return WS_RESULT_LOAD_FAILED;
    // An extension that is already registered gets its existing entry back. Load closes the old
    // module first, and a failure removes the entry, so the old module is gone in that case too.
    WS_Module* m = webModules.GetModule(extension, true);
    if (!m)
        return WS_RESULT_LOAD_FAILED;
    if (!m->Load(library_path, false, nullptr)) {
        webModules.Remove(extension);
        return WS_RESULT_LOAD_FAILED;
    }
    return WS_RESULT_SUCCESS;
}

int WS_Provider::AddModule(const char* extension, IWebModule* module)
{
    WS_Module* m = extension && module ? webModules.GetModule(extension, true) : nullptr;
    if (!m)
        return WS_RESULT_FAILURE;
    if (!m->Attach(module)) {
        webModules.Remove(extension);
        return WS_RESULT_FAILURE;
    }
    return WS_RESULT_SUCCESS;
}

int WS_Provider::AddDbModule(const char* name, const char* library_path, void** connect)
{
    // Cleared first so that the caller sees null even when the arguments are refused.
    if (connect)
        *connect = nullptr;
    WS_Module* m = name && library_path ? dbModules.GetModule(name, true) : nullptr;
    if (!m)
        return WS_RESULT_LOAD_FAILED;
    if (!m->Load(library_path, true, connect)) {
        dbModules.Remove(name);
        return WS_RESULT_LOAD_FAILED;
    }
    return WS_RESULT_SUCCESS;
}

int WS_Provider::MapToLocalPath(const char* url, char* out, unsigned size)
{
    if (!out || !url)
        return WS_RESULT_NO_ROOM;
    const std::string path = MapDocPath(url);
    // The terminating NUL needs room as well: a path of 10 characters needs a size of 11. A URL
    // containing ".." maps to an empty path, which is copied as an empty string with a success
    // result.
    if (path.size() >= size)
        return WS_RESULT_NO_ROOM;
    std::memcpy(out, path.c_str(), path.size() + 1);
    return WS_RESULT_SUCCESS;
}

void WS_Provider::OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink)
{
    WS_Transport* t = new (std::nothrow) WS_Transport(this, channel);
    if (!t) {
        channel->Destroy();
        return;
    }
    *sink = t;
}

int WS_Provider::OnWebRequestIndication(WS_Transport* transport)
{
    // Ended handlers stay in the array until they are joined, so they are removed before the count
    // is compared with the limit.
    ReapHandlers(false);
    if (idle.load() == 0) {
        TAutoLock guard(handlersLock);
        // At the limit no thread is added and the request just waits in the queue. With a limit of
        // 0 none is started at all, and requests have to be fetched with TakeQueuedRequest. The
        // signed 64-bit comparison keeps a negative limit from turning into a huge one.
        if (int64_t(handlers.GetCount()) < int64_t(GetMaxHandler())) {
            WS_Handler* h = new (std::nothrow) WS_Handler(this);
            bool started = false;
            // Added before it is started, so a running thread can be found and joined.
            if (h && handlers.Add(h)) {
                started = h->Start(0, static_cast<unsigned long>(GetStackSize() > 0 ? GetStackSize() : 0)) != 0;
                if (!started)
                    handlers.Remove(h);
            }
            if (!started) {
                delete h;
                T_LOGE("WS_Provider::OnWebRequestIndication,can't start handler....");
                // If other handlers exist, one of them can still serve the request, so it is
                // queued anyway.
                if (handlers.GetCount() == 0)
                    return -1;
            }
        }
    }
    WS_Context* context = new (std::nothrow) WS_Context(this, transport);
    // Ownership passes to the queue when the post succeeds; otherwise the context is still ours to
    // delete.
    if (!context || !queue.PostNotify(context)) {
        T_LOGE("WS_Provider::OnWebRequestIndication, too many requests....");
        delete context;
        return -2;
    }
    return 0;
}
