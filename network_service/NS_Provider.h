// The network provider: options, listeners, outgoing connects and the
// hand-off of accepted sockets.
#pragma once

#include <atomic>
#include <cstdint>

#include "NS_Interface.h"
#include "NS_Thread.h"
#include "TRef.h"

class NS_Channel_Socket;

// The provider's settings. Options are normally set before connections are
// made; each value is read where it takes effect, so the fields are atomic.
struct NS_Settings {
    std::atomic<int32_t> maxChannelsPerThread{NS_DEFAULT_MAX_CHANNELS_PER_THREAD};
    std::atomic<int32_t> maxThreads{NS_DEFAULT_MAX_THREADS};
    std::atomic<int32_t> initThreads{NS_DEFAULT_INIT_THREADS};
    std::atomic<int32_t> channelKind{NS_CHANNEL_KIND_TCP};
    std::atomic<int32_t> option3{NS_DEFAULT_STORED_OPTION};
    std::atomic<int32_t> option4{NS_DEFAULT_STORED_OPTION};
    std::atomic<int32_t> stackSize{NS_DEFAULT_STACK_SIZE_THREAD};
};

class NS_Provider : public NS_Provider_SAP, public TSafeRefBase {
public:
    explicit NS_Provider(NS_Provider_Sink* sink);
    ~NS_Provider() override;

    // NS_Provider_SAP
    int Destroy() override;
    int ListenStart(NS_Address_Family family, const void* address, int size) override;
    int ListenStop(NS_Address_Family family, const void* address, int size) override;
    int ConnectRequest(NS_Address_Family family, const void* address, int size,
                       NS_Channel_Sink* sink, uint32_t timeout_ms) override;
    int SetOption(const NS_Option_Name& name, const void* value, int size) override;
    int GetOption(const NS_Option_Name& name, void* value, int& size) override;

    NS_Provider_Sink* GetSink() const { return sink.load(std::memory_order_acquire); }
    NS_Settings& GetSettings() { return settings; }
    ThreadManager& GetThreadManager() { return manager; }

    // A new channel with one reference (the creator's) in *out: 0; 3 for a
    // family other than 0; -1 when it cannot be made.
    int CreateChannel(NS_Address_Family family, NS_Channel_Socket** out);
    // A listener thread's accepted socket. 1 when the descriptor is no
    // longer the caller's (a channel took it, or closed it); 0 when the
    // caller must close it.
    int OnSocketAccept(int fd);

private:
    NS_Settings settings;
    ThreadManager manager;
    std::atomic<NS_Provider_Sink*> sink;
};
