#include "NS_Provider.h"

#include <cstring>
#include <new>

#include "NS_Channel.h"
#include "TDebug.h"

NS_Provider::NS_Provider(NS_Provider_Sink* s) : manager(this), sink(s) {}

NS_Provider::~NS_Provider()
{
    T_LOGI("NS_Provider::~NS_Provider()");
}

int NS_Provider::Destroy()
{
    T_LOGI("NS_Provider::Destroy()");
    // Sockets accepted from now on are closed at once.
    sink.store(nullptr, std::memory_order_release);
    manager.ThreadListenerStopAll();
    T_LOGI("NS_Provider::listener thread exited");
    manager.ThreadIOStopAll();
    T_LOGI("NS_Provider::io threads exited");
    ReleaseRef();
    return NS_RESULT_SUCCESS;
}

int NS_Provider::ListenStart(NS_Address_Family family, const void* address, int size)
{
    return manager.ThreadListenerStart(family, address, size);
}

int NS_Provider::ListenStop(NS_Address_Family family, const void* address, int size)
{
    return manager.ThreadListenerStop(family, address, size);
}

int NS_Provider::ConnectRequest(NS_Address_Family family, const void* address, int size,
                                NS_Channel_Sink* channelSink, uint32_t timeout_ms)
{
    if (!channelSink)
        return NS_RESULT_BAD_ARGUMENT;
    NS_Channel_Socket* channel = nullptr;
    int result = CreateChannel(family, &channel);
    if (result != NS_RESULT_SUCCESS)
        return result;
    channel->SetSink(channelSink);
    // Once placed, the channel's thread may end it (the provider stopping)
    // before Connect returns; this reference keeps it until then.
    channel->AddRef();
    result = channel->Connect(family, address, size, timeout_ms);
    // On success the creator's reference passes to the sink with the connect
    // confirm. On failure it goes now, and the sink's reference with the
    // channel; the sink hears nothing.
    if (result != NS_RESULT_SUCCESS)
        channel->ReleaseRef();
    channel->ReleaseRef();
    return result;
}

namespace {

struct IntRange {
    int32_t low;
    int32_t high;
};

} // namespace

int NS_Provider::SetOption(const NS_Option_Name& name, const void* value, int size)
{
    const int32_t number = static_cast<int32_t>(name);
    if (number == NS_OPT_DEBUG_SETTINGS) {
        // Applied to this library's debug log, yet never stored: the result
        // stays "unsupported", as callers expect.
        if (!value || size != static_cast<int>(sizeof(TDebugSettings)))
            return NS_RESULT_BAD_ARGUMENT;
        TDebugConfig(static_cast<const TDebugSettings*>(value));
        return NS_RESULT_UNSUPPORTED;
    }
    if (number < NS_OPT_MAX_CHANNELS_PER_THREAD || number > NS_OPT_STACK_SIZE_THREAD)
        return NS_RESULT_UNSUPPORTED;
    if (!value || size != static_cast<int>(sizeof(int32_t)))
        return NS_RESULT_BAD_ARGUMENT;
    int32_t v;
    std::memcpy(&v, value, sizeof v);

    std::atomic<int32_t>* field = nullptr;
    IntRange range{0, 0};
    switch (number) {
    case NS_OPT_MAX_CHANNELS_PER_THREAD:
        field = &settings.maxChannelsPerThread;
        range = {NS_MIN_MAX_CHANNELS_PER_THREAD, NS_MAX_MAX_CHANNELS_PER_THREAD};
        break;
    case NS_OPT_MAX_THREADS:
        field = &settings.maxThreads;
        range = {NS_MIN_MAX_THREADS, NS_MAX_MAX_THREADS};
        break;
    case NS_OPT_INIT_THREADS:
        field = &settings.initThreads;
        range = {NS_MIN_INIT_THREADS, settings.maxThreads.load()};
        break;
    case NS_OPT_STORED_3:
        field = &settings.option3;
        range = {NS_MIN_STORED_OPTION, NS_MAX_STORED_OPTION};
        break;
    case NS_OPT_STORED_4:
        field = &settings.option4;
        range = {NS_MIN_STORED_OPTION, NS_MAX_STORED_OPTION};
        break;
    case NS_OPT_CHANNEL_KIND:
        // Only plain TCP channels exist.
        if (v != NS_CHANNEL_KIND_TCP)
            return NS_RESULT_UNSUPPORTED;
        settings.channelKind.store(v);
        return NS_RESULT_SUCCESS;
    case NS_OPT_STACK_SIZE_THREAD:
        field = &settings.stackSize;
        range = {NS_MIN_STACK_SIZE_THREAD, NS_MAX_STACK_SIZE_THREAD};
        break;
    default:
        return NS_RESULT_UNSUPPORTED;
    }
    if (v < range.low || v > range.high)
        return NS_RESULT_OUT_OF_RANGE;
    field->store(v);
    return NS_RESULT_SUCCESS;
}

int NS_Provider::GetOption(const NS_Option_Name&, void*, int&)
{
    return NS_RESULT_UNSUPPORTED;
}

int NS_Provider::CreateChannel(NS_Address_Family family, NS_Channel_Socket** out)
{
    if (!out)
        return NS_RESULT_BAD_ARGUMENT;
    *out = nullptr;
    if (family != NS_AF_INET_TCP || settings.channelKind.load() != NS_CHANNEL_KIND_TCP)
        return NS_RESULT_UNSUPPORTED;
    NS_Channel_Tcp* channel = new (std::nothrow) NS_Channel_Tcp(this);
    if (!channel)
        return NS_RESULT_FAILURE;
    if (!channel->Initialize()) {
        channel->ReleaseRef();
        return NS_RESULT_FAILURE;
    }
    *out = channel;
    return NS_RESULT_SUCCESS;
}

int NS_Provider::OnSocketAccept(int fd)
{
    if (!GetSink())
        return 0;
    NS_Channel_Socket* channel = nullptr;
    if (CreateChannel(NS_AF_INET_TCP, &channel) != NS_RESULT_SUCCESS)
        return 0;
    if (!channel->AttachSocket(fd)) {
        channel->ReleaseRef();
        return 0;
    }
    if (manager.ThreadIOAddChannel(channel) == NS_RESULT_SUCCESS)
        return 1;  // the creator's reference now belongs to the channel's sink
    // Not placed. A channel that was offered to a sink and refused has
    // already closed its socket; one that found every thread full gives it
    // back to the caller.
    int s = channel->DetachSocket();
    channel->ReleaseRef();
    return s >= 0 ? 0 : 1;
}

// ---------------------------------------------------------------------------

T_EXPORT_C int NS_CreateProvider(NS_Provider_SAP** out, NS_Provider_Sink* sink)
{
    if (!out)
        return NS_RESULT_BAD_ARGUMENT;
    *out = nullptr;
    if (!sink)
        return NS_RESULT_BAD_ARGUMENT;
    NS_Provider* provider = new (std::nothrow) NS_Provider(sink);
    if (!provider)
        return NS_RESULT_FAILURE;
    *out = provider;
    return NS_RESULT_SUCCESS;
}
