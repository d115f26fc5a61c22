/*
 * Ties the network library to the dispatch threads. Listen and connect requests enter through
 * NetworkCall, which counts them so that destroy can wait for those under way; transports come
 * back through PostNotify, which queues them for a dispatch loop to run. state_lock guards the
 * network side and the thread list, post_lock the end of the queue. destroy keeps a fixed order:
 * end the network provider, close the queue, join the threads, run what is left, then refuse later
 * transport posts and drop the creation reference.
 */
#include "TS_Provider.h"

#include <cerrno>
#include <climits>
#include <new>

#include <unistd.h>

#include "IWebTransport.h"
#include "TDebug.h"
#include "TPoolAlloc.h"
#include "TS_TcpTransport.h"
#include "TS_WebSocket.h"
#include "TS_WebSocketConnector.h"

// The web server's connection keeps its own timer on a channel it hands over.
static_assert(IWebTransport::OWN_TIMER_ID >= NS_TIMER_WEB_FIRST && IWebTransport::OWN_TIMER_ID <= NS_TIMER_WEB_LAST,
              "the web connection's timer id leaves its range");

namespace {

// The provider whose dispatch loop runs on this thread, if any.
thread_local TS_Provider* tls_dispatching = nullptr;

constexpr uint32_t kMaxDispatchThreads = 100000;
constexpr useconds_t kPollUs = 10000;

} // namespace

// ReadParameters walks this table and writes each accepted value through the member pointer. The
// 0, 0 range of ts_tpkt_version is not consulted, since that field is picked out before the range
// test.
const TS_SettingRange TS_Provider::kRanges[] = {
    {"connect_timeout", &TS_Settings::connect_timeout, 1, 600000},
    {"ts_tpkt_version", &TS_Settings::tpkt_version, 0, 0},  // 3, 10 or 11
    {"ts_queue_size_in", &TS_Settings::queue_size_in, 10, 100000},
    {"ts_queue_size_out", &TS_Settings::queue_size_out, 10, 100000},
    {"ts_max_buffer_in", &TS_Settings::max_buffer_in, 65536, 104857600},
    {"ts_max_buffer_out", &TS_Settings::max_buffer_out, 65536, 104857600},
    {"ts_queue_size_notify", &TS_Settings::queue_size_notify, 10, 100000},
    {"ts_stack_size_notify", &TS_Settings::stack_size_notify, 10240, 2097152},
};

// ---------------------------------------------------------------------------

ThreadNotifier::ThreadNotifier(TS_Provider* provider)
{
    Ref(provider);
}

int ThreadNotifier::Run()
{
    if (TS_Provider* p = GetRef())
        p->DispatchLoop();
    return 0;
}

// ---------------------------------------------------------------------------

int create_ts_provider(TS_Provider_SAP** out, TS_Provider_Sink* sink, T_Provider_Parameter* parameters)
{
    if (!out || !sink)
        return T120_RESULT_INVALID_ARGUMENT;
    InitMemory();
    TS_Provider* p = new (std::nothrow) TS_Provider(sink);
    if (!p) {
        *out = nullptr;
        return T120_RESULT_FAILURE;
    }
    *out = p;
    const int r = p->Initialize(parameters);
    if (r != 0) {
        *out = nullptr;
        // destroy skips a network provider that was never made, so it also serves after an early
        // failure; it drops the creation reference.
        p->destroy();
    }
    return r;
}

TS_Provider::TS_Provider(TS_Provider_Sink* sink)
    : T_WeakRef<TS_Provider_Sink>(sink), ns_provider(nullptr), dispatch_count(0), calls_in_flight(0), drained(false), destroyed(false)
{
}

TS_Provider::~TS_Provider()
{
    T_LOGI("TS_Provider::~TS_Provider() ns_provider=%p", (void*)ns_provider);
}

int TS_Provider::Initialize(T_Provider_Parameter* parameters)
{
    void* fn = LoadAndGetProcAddress(NS_LIBRARY_NAME, NS_CREATE_PROVIDER_SYMBOL);
    if (!fn)
        return T120_RESULT_NOT_FOUND;
    NS_Provider_SAP* ns = nullptr;
    const int r = reinterpret_cast<NS_CreateProvider_Func>(fn)(&ns, this);
    if (r != 0)
        return r;
    // Stored before ReadParameters, which passes options on through it; the parameters in turn
    // come before the queue is opened, because they set its size.
    ns_provider = ns;
    if (parameters)
        ReadParameters(parameters);
    if (!notify_queue.Init(int(settings.queue_size_notify)))
        return T120_RESULT_FAILURE;
    return 0;
}

void TS_Provider::ReadParameters(T_Provider_Parameter* p)
{
    uint32_t v = 0;
    const char* text = nullptr;

    TDebugSettings dbg{3, 3, nullptr};
    if (p->GetParameterUlong("debug_level", &v) == 0 && v <= INT32_MAX)
        dbg.level = int32_t(v);
    if (p->GetParameterUlong("debug_policy", &v) == 0 && v <= INT32_MAX)
        dbg.policy = int32_t(v);
    if (p->GetParameterString("debug_file", &text) == 0)
        dbg.file = text;
    TDebugConfig(&dbg);
    // Applied by the library whatever it answers.
    const NS_Option_Name debug_option = NS_OPT_DEBUG_SETTINGS;
    ns_provider->SetOption(debug_option, &dbg, int(sizeof dbg));

    static const struct {
        const char* key;
        NS_Option_Name option;
    } kNetOptions[] = {
        {"stack_size_thread", NS_OPT_STACK_SIZE_THREAD},
        {"max_channels_per_thread", NS_OPT_MAX_CHANNELS_PER_THREAD},
        {"max_threads", NS_OPT_MAX_THREADS},
        {"init_threads", NS_OPT_INIT_THREADS},
    };
    for (const auto& o : kNetOptions) {
        if (p->GetParameterUlong(o.key, &v) != 0)
            continue;
        // The library checks the range; a value past 32-bit signed is out of
        // every range and goes as the largest one, to be refused there.
        const int32_t value = v > INT32_MAX ? INT32_MAX : int32_t(v);
        ns_provider->SetOption(o.option, &value, int(sizeof value));
    }

    for (const TS_SettingRange& r : kRanges) {
        if (p->GetParameterUlong(r.key, &v) != 0)
            continue;
        if (r.field == &TS_Settings::tpkt_version) {
            if (v == TS_TPKT_VERSION_3 || v == TS_TPKT_VERSION_10 || v == TS_TPKT_VERSION_WEBSOCKET)
                settings.tpkt_version = v;
        } else if (v >= r.min && v <= r.max) {
            // Out-of-range values are dropped, not clamped: 5 for ts_queue_size_in, whose range
            // starts at 10, leaves the setting as it was.
            settings.*r.field = v;
        }
    }
    if (p->GetParameterUlong("ts_keep_alive_interval_timeout", &v) == 0) {
        // One parameter carries both values, the interval in the low 16 bits and the timeout in
        // the high 16: 3932170 (0x003C000A) gives interval 10 and timeout 60.
        settings.keep_alive_interval = v & 0xFFFF;
        settings.keep_alive_timeout = v >> 16;
    }
}

// ---------------------------------------------------------------------------
// Service interface

int TS_Provider::destroy()
{
    if (tls_dispatching == this) {
        // It would wait for its own loop to end.
        T_LOGE("TS_Provider::destroy refused on a dispatch thread");
        return T120_RESULT_WRONG_STATE;
    }
    T_LOGI("TS_Provider::destroy ns_provider=%p,ref=%d,m_disp_count=%d", (void*)ns_provider,
           int(GetRefCount()), int(dispatch_count.load()));
    NS_Provider_SAP* ns;
    {
        // Later requests find no network provider; those under way (name
        // resolution, a proxy exchange) finish first, without the lock.
        TAutoLock guard(state_lock);
        ns = ns_provider;
        ns_provider = nullptr;
        destroyed = true;
        // The wait has to give up state_lock while it sleeps, because EndNetworkCall needs it to
        // lower the count. The loop tests the count again after each wake-up.
        while (calls_in_flight > 0)
            calls_done.Wait(state_lock);
    }
    if (ns) {
        // Called without state_lock and while the queue is still open, so callbacks that arrive
        // meanwhile can enter the provider and post their events.
        ns->Destroy();
        T_LOGI("TS_Provider::ns destroy end");
    }

    notify_queue.Close();
    std::vector<ThreadNotifier*> started;
    {
        TAutoLock guard(state_lock);
        // The list is moved out so that the joins run without state_lock: a handler still running
        // on one of these threads may call connect_request, which takes that lock.
        started.swap(threads);
    }
    for (ThreadNotifier* t : started) {
        t->WaitThreadExit();
        delete t;
    }
    // Covers loops running in a caller of dispatch_events, which have no thread object to join.
    while (dispatch_count.load() >= 1) {
        notify_queue.Close();
        usleep(kPollUs);
    }
    T_LOGI("TS_Provider::wait thread end");

    // What is still queued runs here, as a dispatch loop would run it.
    TS_Provider* prev = tls_dispatching;
    // Marks this thread as dispatching, so that a handler run below that calls destroy is refused
    // instead of entering it a second time.
    tls_dispatching = this;
    TS_NotifyItem item;
    for (;;) {
        while (notify_queue.PeekNotify(item))
            TS_Queue_Notify::Run(item, GetRef());
        // PostNotify holds post_lock from its test of drained to the end of its post. Counting
        // under the same lock therefore leaves no gap: a transport posted after the last peek is
        // seen here and causes another round, and one that comes later finds drained set.
        TAutoLock guard(post_lock);
        if (notify_queue.GetCount() == 0) {
            drained = true;
            break;
        }
    }
    tls_dispatching = prev;

    T_LOGI("TS_Provider::destroy end,ref=%d", int(GetRefCount()));
    // Drops the creation reference; the object may be gone after this line, so no member is
    // touched any more.
    ReleaseRef();
    return 0;
}

NS_Provider_SAP* TS_Provider::BeginNetworkCall()
{
    TAutoLock guard(state_lock);
    // No count is taken on this path, and NetworkCall matches that by calling EndNetworkCall only
    // when ns is set.
    if (!ns_provider)
        return nullptr;
    calls_in_flight++;
    return ns_provider;
}

void TS_Provider::EndNetworkCall()
{
    TAutoLock guard(state_lock);
    if (--calls_in_flight == 0)
        calls_done.Signal(1);
}

int TS_Provider::listen_request(T_INET_ADDR* address, bool stop)
{
    // Lives until the function returns, so destroy cannot end the network provider while a listen
    // call is using it.
    NetworkCall call(this);
    if (!call.ns)
        return T120_RESULT_WRONG_STATE;
    if (!address)
        return T120_RESULT_INVALID_ARGUMENT;
    NS_Inet_Address a{address->host, uint32_t(address->port), nullptr};
    return stop ? call.ns->ListenStop(NS_AF_INET_TCP, &a, int(sizeof a))
                : call.ns->ListenStart(NS_AF_INET_TCP, &a, int(sizeof a));
}

int TS_Provider::handle_web_connection(void* web_transport, int flag)
{
    if (!web_transport)
        return T120_RESULT_INVALID_ARGUMENT;
    TS_WebSocket* ws = new (std::nothrow) TS_WebSocket(this, false, nullptr);
    if (!ws)
        return T120_RESULT_FAILURE;
    ws->SetFlag(flag);
    // The web server holds the transport as the channel's next owner; until
    // a connect request arrives the transport owns its creator's reference.
    const int r = static_cast<IWebTransport*>(web_transport)->TakeOverChannel(ws);
    if (r != 0)
        ws->ReleaseRef();
    return r;
}

int TS_Provider::connect_request(const T_INET_ADDR* address, TS_Transport_Sink* sink, TBuffer* user_data)
{
    // Name resolution and a proxy exchange run inside ConnectRequest: the
    // state lock is not held across it, so connects run side by side and
    // this may be called from inside any callback of the stack.
    NetworkCall call(this);
    if (!call.ns)
        return T120_RESULT_WRONG_STATE;
    if (!sink || !address || !address->host)
        return T120_RESULT_INVALID_ARGUMENT;
    NS_Provider_SAP* ns = call.ns;
    NS_Inet_Address a{address->host, uint32_t(address->port), nullptr};

    // Here the object handed to the network is a connector, which also gets the host, port, user
    // data and sink; the path below hands over the transport itself.
    if (settings.tpkt_version == TS_TPKT_VERSION_WEBSOCKET) {
        TS_WebSocket_Connector* c =
            TS_WebSocket_Connector::Create(this, address->host, uint32_t(address->port), user_data, sink);
        if (!c)
            return T120_RESULT_FAILURE;
        const int r = ns->ConnectRequest(NS_AF_INET_TCP, &a, int(sizeof a), c, settings.connect_timeout);
        if (r != 0)
            c->ReleaseRef();  // and its transport with it: the sink hears nothing
        return r;
    }

    TS_Transport* t = nullptr;
    const int cr = TS_Transport::CreateCalling(this, sink, user_data, &t);
    if (cr != 0)
        return cr;
    const int r = ns->ConnectRequest(NS_AF_INET_TCP, &a, int(sizeof a), t, settings.connect_timeout);
    // A refused request leaves the creation reference to be dropped here; after an accepted one it
    // stays in place.
    if (r != 0)
        t->ReleaseRef();
    return r;
}

int TS_Provider::dispatch_events(Dispatch_Method method, uint32_t count)
{
    if (method == DISPATCH_IN_CALLER) {
        // destroy may drop the last other reference as soon as this loop
        // has left; the wait below still reads the provider.
        AddRef();
        rp<TS_Provider> self(this);
        DispatchLoop();
        while (dispatch_count.load() > 0)
            usleep(kPollUs);
        return 0;
    }
    if (method != DISPATCH_THREADS)
        return T120_RESULT_UNSUPPORTED;
    if (count == 0 || count > kMaxDispatchThreads)
        return T120_RESULT_OUT_OF_RANGE;
    // Held while the threads are started and listed: destroy sets destroyed and takes the list
    // under the same lock, so it either stops this request or finds the threads it started.
    TAutoLock guard(state_lock);
    if (destroyed)
        return T120_RESULT_WRONG_STATE;
    threads.reserve(threads.size() + count);
    for (uint32_t i = 0; i < count; i++) {
        ThreadNotifier* t = new (std::nothrow) ThreadNotifier(this);
        if (!t || !t->Start(0, settings.stack_size_notify)) {
            T_LOGE("Can't start thread. err=%u", unsigned(errno));
            delete t;
            // Threads already started by this call stay in the list and keep running; destroy
            // joins them.
            return T120_RESULT_FAILURE;
        }
        threads.push_back(t);
    }
    return 0;
}

int TS_Provider::post_event(int event, void* data)
{
    // Lower numbers are kept from callers: an event numbered TS_EVENT_TRANSPORT would make Run
    // treat data as a transport and release it.
    if (event < TS_EVENT_USER_FIRST)
        return T120_RESULT_OUT_OF_RANGE;
    return notify_queue.PostEvent(event, data) ? 0 : T120_RESULT_FAILURE;
}

int TS_Provider::set_timer(unsigned, unsigned, unsigned)
{
    return T120_RESULT_UNSUPPORTED;
}

int TS_Provider::kill_timer(unsigned)
{
    return T120_RESULT_UNSUPPORTED;
}

void TS_Provider::DispatchLoop()
{
    TS_Provider* prev = tls_dispatching;
    tls_dispatching = this;
    dispatch_count.fetch_add(1);
    TS_NotifyItem item;
    while (notify_queue.GetNotify(item))
        TS_Queue_Notify::Run(item, GetRef());
    // destroy and dispatch_events poll this count, so it is lowered only after the last item has
    // run.
    dispatch_count.fetch_sub(1);
    tls_dispatching = prev;
}

// ---------------------------------------------------------------------------
// Network and transport callbacks

void TS_Provider::OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink)
{
    T_LOGI("TS_Provider::OnConnectIndication,channel=%p", (void*)channel);
    if (!sink)
        return;
    *sink = nullptr;
    if (!channel)
        return;
    TS_Transport* t = TS_Transport::CreateAnswering(this, channel);
    if (!t) {
        channel->Destroy();
        return;
    }
    *sink = t;
}

int TS_Provider::PostNotify(TS_TransportBase* transport, int)
{
    TAutoLock guard(post_lock);
    if (drained)
        return 0;
    // Added before the post, because a dispatch thread may run the entry and release its reference
    // before PostTransport returns.
    transport->AddRef();
    notify_queue.PostTransport(transport);
    return 1;
}
