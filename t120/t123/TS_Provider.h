// The transport provider: the bottom layer of the T.120 stack. It loads the
// network service library and makes its own network provider, turns listen
// and connect requests into network calls, makes one transport per
// connection (TCP framing or WebSocket), takes over WebSocket connections
// that the web server hands to it, and owns the notify queue through which
// every event of the stack reaches the dispatch threads.
//
// Dispatch threads: the caller of dispatch_events(DISPATCH_IN_CALLER) and
// the ThreadNotifier threads that dispatch_events(DISPATCH_THREADS) starts.
// destroy() closes the notify queue, waits for every dispatch loop to leave
// (and joins the provider's own threads), then runs what is left.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

#include "NS_Interface.h"
#include "TModule.h"
#include "TRef.h"
#include "TThread.h"
#include "TS_Interface.h"
#include "TS_Notify.h"
#include "TS_Transport.h"

class TS_Provider;

// A dispatch thread of the provider.
class ThreadNotifier : public TThread, public T_Ref<TS_Provider> {
public:
    explicit ThreadNotifier(TS_Provider* provider);
    int Run() override;
    int Stop() override { return 0; }
};

// Accepted ranges of the settings (inclusive).
struct TS_SettingRange {
    const char* key;
    uint32_t TS_Settings::*field;
    uint32_t min;
    uint32_t max;
};

class TS_Provider : public TS_Provider_SAP,
                    public NS_Provider_Sink,
                    public TSafeRefBase,
                    public TS_TransportHost,
                    public T_WeakRef<TS_Provider_Sink>,
                    public TModule {
public:
    explicit TS_Provider(TS_Provider_Sink* sink);

    // Loads the network library, makes the network provider, reads the
    // parameters (a NULL interface keeps every default) and sizes the notify
    // queue. 0, T120_RESULT_NOT_FOUND without the library or its factory,
    // the factory's result, or -1.
    int Initialize(T_Provider_Parameter* parameters);

    // --- TS_Provider_SAP ---
    int destroy() override;
    int listen_request(T_INET_ADDR* address, bool stop) override;
    int handle_web_connection(void* web_transport, int flag) override;
    int connect_request(const T_INET_ADDR* address, TS_Transport_Sink* sink, TBuffer* user_data) override;
    int dispatch_events(Dispatch_Method method, uint32_t count) override;
    int post_event(int event, void* data) override;

    // The provider has no timers of its own.
    virtual int set_timer(unsigned id, unsigned interval_ms, unsigned count);
    virtual int kill_timer(unsigned id);

    // --- NS_Provider_Sink (listener thread) ---
    void OnConnectIndication(NS_Channel_SAP* channel, NS_Channel_Sink** sink) override;

    // --- TS_TransportHost ---
    TS_Settings& GetSettings() override { return settings; }
    TS_Provider_Sink* GetProviderSink() override { return GetRef(); }
    int PostNotify(TS_TransportBase* transport, int event) override;

    // Runs the dispatch loop on the calling thread until the notify queue is
    // closed and empty.
    void DispatchLoop();

    // Diagnostics and tests.
    int GetDispatchCount() const { return dispatch_count.load(); }
    int GetQueuedCount() { return notify_queue.GetCount(); }
    NS_Provider_SAP* GetNetworkProvider() const { return ns_provider; }

    static const TS_SettingRange kRanges[];

protected:
    ~TS_Provider() override;

private:
    // A call into the network provider made without the state lock; destroy
    // waits until every one has returned before it ends the provider.
    struct NetworkCall {
        explicit NetworkCall(TS_Provider* p) : provider(p), ns(p->BeginNetworkCall()) {}
        ~NetworkCall()
        {
            if (ns)
                provider->EndNetworkCall();
        }
        NetworkCall(const NetworkCall&) = delete;
        NetworkCall& operator=(const NetworkCall&) = delete;
        TS_Provider* provider;
        NS_Provider_SAP* ns;  // null once destroy has begun
    };
    NS_Provider_SAP* BeginNetworkCall();
    void EndNetworkCall();
    void ReadParameters(T_Provider_Parameter* p);

    NS_Provider_SAP* ns_provider;
    TS_Queue_Notify notify_queue;
    TS_Settings settings;
    std::atomic<int32_t> dispatch_count;
    // Guards the network provider pointer, the count of network calls under
    // way, the thread list and the destroyed flag. Never held across a call
    // into the network provider or the layer above.
    TThreadMutexRecursive state_lock;
    TConditionVariable calls_done;  // calls_in_flight went to 0
    int calls_in_flight;
    // Set by destroy once the notify queue is closed and empty, under
    // post_lock: later posts are refused (the poster runs them itself), so
    // that nothing waits in a queue nobody runs, holding a reference.
    TThreadMutexRecursive post_lock;
    bool drained;
    // The threads dispatch_events started; joined by destroy.
    std::vector<ThreadNotifier*> threads;
    bool destroyed;
};
