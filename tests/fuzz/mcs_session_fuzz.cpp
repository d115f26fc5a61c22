// Feeds arbitrary domain PDUs to a top node over two accepted connections,
// a terminal's and a child server's, while a local user is a member of the
// channels they name. The input is a run of units: a byte choosing the
// connection (bit 0: child), a little-endian 16-bit length, the bytes.
// Whatever arrives, nothing crashes or leaks, and a connection that sent bad
// data or named a sender outside its subtree is disconnected.
#include <cstdint>
#include <memory>

#include "MCS_Connection.h"
#include "MCS_Domain.h"
#include "MCS_Local_User.h"
#include "MCS_Provider.h"
#include "../t120/t122/mcs_fakes.h"

namespace {

struct Node {
    Node()
    {
        if (create_mcs_provider(&sap, &sink, nullptr) != 0)
            return;
        sink.sap = sap;
        provider = static_cast<MCS_Provider*>(sap);
    }
    ~Node()
    {
        if (sap)
            sap->destroy();
    }
    mcs_test::ProviderSink sink;
    MCS_Provider_SAP* sap = nullptr;
    MCS_Provider* provider = nullptr;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Node node;
    if (!node.provider || size > (1u << 20))
        return 0;
    rp<MCS_Domain> domain(node.provider->RefDomain("fuzz", 1));
    mcs_test::UserSink us;
    MCS_User_SAP* user = nullptr;
    node.sap->user_attach_request("fuzz", &user, &us);
    for (uint32_t channel : {0u, 7u, 1001u})
        user->channel_join_request(channel);
    std::unique_ptr<mcs_test::FakeTransport> links[2] = {std::unique_ptr<mcs_test::FakeTransport>(new mcs_test::FakeTransport),
                                                         std::unique_ptr<mcs_test::FakeTransport>(new mcs_test::FakeTransport)};
    mcs_test::AcceptOn(node.provider, links[0].get(), "fuzz", MCS::NODE_TYPE_TERMINAL);
    mcs_test::AcceptOn(node.provider, links[1].get(), "fuzz", MCS::NODE_TYPE_SERVER);
    for (size_t at = 0; at + 3 <= size;) {
        mcs_test::FakeTransport* t = links[data[at] & 1].get();
        const size_t n = size_t(data[at + 1]) | size_t(data[at + 2]) << 8;
        at += 3;
        if (n > size - at)
            break;
        rp<TBuffer> unit(TPlainBuffer::New(data + at, uint32_t(n)));
        at += n;
        if (t->sink && unit)
            t->sink->on_ts_data_indication(unit);
        t->ClearSent();
    }
    for (auto& l : links)
        if (l->sink)
            l->sink->on_ts_disconnect_indication(T120_REASON_DISCONNECTED);
    user->user_detach_request();
    // Every connection and user is gone again.
    if (domain->GetRemoteUserCount() != 0 || domain->GetLocalUserCount() != 0)
        __builtin_trap();
    return 0;
}
