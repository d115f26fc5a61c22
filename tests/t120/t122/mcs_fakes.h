// Test doubles for the MCS tests: a scripted transport, recording provider
// and user sinks, and helpers that build and read domain PDUs.
#pragma once

#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "MCS_Connect_Pdu.h"
#include "MCS_Domain_Pdu.h"
#include "MCS_Interface.h"
#include "TBuffer.h"
#include "TRef.h"
#include "TS_Interface.h"

namespace mcs_test {

// Waits for a condition; true when it held within the limit.
template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = std::chrono::seconds(60))
{
    // The clock is read only after f has failed, so f runs at least once even with a zero limit.
    // No lock is held around f, so a condition on shared data must lock for itself or read an
    // atomic.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!f()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// Encodes a PDU into a stand-alone buffer, as a peer would send it.
inline TBuffer* Encode(const T120_Pdu& pdu)
{
    return pdu.EncodeX();
}

class FakeTransport;
// A node below of `node_type` asks the provider to join `domain` over t.
void AcceptOn(TS_Provider_Sink* provider, FakeTransport* t, const char* domain, uint32_t node_type);

// A transport that records what MCS asks of it.
class FakeTransport : public TS_Transport_SAP {
public:
    virtual ~FakeTransport()
    {
        // Each entry in sent carries one reference, taken with AddRef or left over from New, and
        // it is given back here.
        for (TBuffer* b : sent)
            b->ReleaseRef();
        SetSink(nullptr);
    }

    int destroy() override
    {
        // The object outlives this call: only the counter moves and the sink reference is dropped,
        // so a test can still inspect what was sent. Whoever created the transport deletes it.
        std::lock_guard<std::recursive_mutex> g(mu);
        destroyed++;
        SetSink(nullptr);
        return 0;
    }
    int disconnect_request(int reason) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        disconnects.push_back(reason);
        return 0;
    }
    int connect_response(TS_Transport_Sink* s, TBuffer* data, int reject) override
    {
        // The sink arrives with the answer, so sink stays null until the connection has been
        // answered. The response bytes are copied because no reference to data is kept. A call
        // without data leaves an earlier response_pdu in place.
        std::lock_guard<std::recursive_mutex> g(mu);
        SetSink(s);
        responses.push_back(reject);
        if (data)
            response_pdu.assign(reinterpret_cast<const char*>(data->Data()), data->Size());
        return 0;
    }
    int set_timer(unsigned id, unsigned, unsigned) override
    {
        // Only the id is noted. Nothing here runs a clock, so a timer never fires by itself.
        std::lock_guard<std::recursive_mutex> g(mu);
        timers.push_back(id);
        return 0;
    }
    int kill_timer(unsigned) override { return 0; }
    int get_peer_name(void* address, int& length) override
    {
        // A null address asks for the length alone and gets 5. A call that does pass an address is
        // refused.
        if (!address) {
            length = 5;
            return 0;
        }
        return T120_RESULT_WRONG_STATE;
    }
    int send_data_request(const char*, unsigned int, int) override { return T120_RESULT_UNSUPPORTED; }
    int send_data_request(TBuffer* buffer, int) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        // Counted before the refusal check, so tries also covers sends that were turned away,
        // while sent and sent_ends do not.
        tries++;
        if (send_result != 0)
            return send_result;
        // The pointer stays in sent after this call returns, so it needs its own reference.
        buffer->AddRef();
        sent.push_back(buffer);
        sent_ends.push_back(buffer->Data() + buffer->Size());
        return 0;
    }
    // Kept joined so that what was sent reads as one PDU; where the data
    // sat is noted apart.
    int send_data_request(TBuffer* header, TBuffer* data, int) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        tries++;
        split++;
        if (send_result != 0)
            return send_result;
        // The reference that comes with New passes to sent, so this path has no AddRef.
        TPlainBuffer* joined = TPlainBuffer::New(header->Size() + data->Size());
        std::memcpy(joined->Data(), header->Data(), header->Size());
        std::memcpy(joined->Data() + header->Size(), data->Data(), data->Size());
        sent.push_back(joined);
        // Points into the caller's data, not into the joined copy, and no reference to data is
        // taken. Use it to compare addresses, not to read through.
        sent_ends.push_back(data->Data() + data->Size());
        return 0;
    }

    void SetSink(TS_Transport_Sink* s)
    {
        // The new sink is referenced before the old one is released, so setting the same sink
        // again cannot drop its last reference in between. The member is switched first as well,
        // so code run by ReleaseRef no longer finds the old pointer.
        if (s)
            s->AddRef();
        TS_Transport_Sink* old = sink;
        sink = s;
        if (old)
            old->ReleaseRef();
    }

    // Types of the PDUs sent, in order.
    std::vector<int> SentTypes()
    {
        // The type is the raw first byte of each unit. An empty buffer gives -1, so the result
        // keeps one entry per unit sent.
        std::lock_guard<std::recursive_mutex> g(mu);
        std::vector<int> t;
        for (TBuffer* b : sent)
            t.push_back(b->Size() ? b->Data()[0] : -1);
        return t;
    }
    // The node id of the Connect-Response-X sent, 0 without one.
    uint32_t ResponseNodeId()
    {
        // Decoded anew from the stored copy on each call, so it still works after ClearSent. The
        // PDU read is owned here and is deleted before its buffer goes.
        rp<TPlainBuffer> b(TPlainBuffer::New(response_pdu.data(), uint32_t(response_pdu.size())));
        MCS_Connect_Pdu* p = MCS_Connect_Pdu::Read(b);
        uint32_t id = 0;
        if (p && p->GetChoice() == MCS_Connect_Pdu::RESPONSE_X)
            id = static_cast<MCS_Connect_Pdu_Response_X*>(p)->GetNodeId();
        delete p;
        return id;
    }
    int32_t ResponseResult()
    {
        rp<TPlainBuffer> b(TPlainBuffer::New(response_pdu.data(), uint32_t(response_pdu.size())));
        MCS_Connect_Pdu* p = MCS_Connect_Pdu::Read(b);
        // Stays -1 when no Connect-Response-X can be read, which keeps a missing answer apart from
        // a result of 0.
        int32_t r = -1;
        if (p && p->GetChoice() == MCS_Connect_Pdu::RESPONSE_X)
            r = static_cast<MCS_Connect_Pdu_Response_X*>(p)->GetResult();
        delete p;
        return r;
    }
    void ClearSent()
    {
        // Both vectors are emptied together because they share an index. The counters and
        // response_pdu are kept.
        std::lock_guard<std::recursive_mutex> g(mu);
        for (TBuffer* b : sent)
            b->ReleaseRef();
        sent.clear();
        sent_ends.clear();
    }

    // Recursive, so a call that comes back into the transport on the same thread, for instance
    // while destroy releases the sink, does not block on itself.
    std::recursive_mutex mu;
    TS_Transport_Sink* sink = nullptr;
    std::vector<TBuffer*> sent;
    // Per unit sent: the end of the bytes the transport was given (the end
    // of the data when header and data came apart). Data passed on without
    // a copy ends where the sender's or the received bytes end.
    std::vector<const uint8_t*> sent_ends;
    int split = 0;  // units sent as header + data
    std::vector<int> disconnects;
    std::vector<int> responses;
    std::vector<unsigned> timers;
    std::string response_pdu;
    // Any value other than 0 makes both buffer sends return it and record nothing.
    int send_result = 0;
    int tries = 0;
    int destroyed = 0;
};

inline void AcceptOn(TS_Provider_Sink* provider, FakeTransport* t, const char* domain, uint32_t node_type)
{
    // The request is encoded and handed over as if it had arrived on t. The local reference to the
    // buffer ends with this function.
    MCS_Connect_Pdu_Request_X rq;
    rq.SetCallingDomain("below");
    rq.SetCalledDomain(domain);
    rq.SetUpward(1);
    rq.SetNodeType(node_type);
    rp<TBuffer> data(rq.EncodeX());
    provider->on_ts_connect_indication(t, data);
}

// The layer above the provider: records and (optionally) answers.
class ProviderSink : public MCS_Provider_Sink {
public:
    virtual ~ProviderSink() = default;

    int on_mcs_connect_indication(void* connection, const char* domain, TBuffer*) override
    {
        {
            // The lock ends before connect_response is called: mu is not recursive, so a callback
            // into this sink from inside that call would otherwise block forever. The two vectors
            // are filled together and share an index, with a null domain stored as an empty
            // string.
            std::lock_guard<std::mutex> g(mu);
            indications.push_back(connection);
            indication_domains.push_back(domain ? domain : "");
        }
        if (answer && sap)
            sap->connect_response(connection, domain, nullptr, answer_result);
        return 0;
    }
    int on_mcs_connect_confirm(void* connection, const char*, TBuffer*, int result) override
    {
        std::lock_guard<std::mutex> g(mu);
        confirms.push_back(result);
        confirm_connections.push_back(connection);
        return 0;
    }
    int on_mcs_disconnect_indication(void* connection, const char*, int reason) override
    {
        std::lock_guard<std::mutex> g(mu);
        disconnects.push_back(reason);
        disconnect_connections.push_back(connection);
        return 0;
    }

    template <class F>
    auto With(F f)
    {
        // Runs f under the lock, for looking at several fields at once. f must not call With or
        // Count, which would lock mu again. The result is returned by value, so no reference into
        // the guarded data gets out.
        std::lock_guard<std::mutex> g(mu);
        return f();
    }
    size_t Count(const std::vector<int>& v)
    {
        // v should be one of this sink's own vectors, since mu guards nothing else. Its size is
        // read only once the lock is held.
        std::lock_guard<std::mutex> g(mu);
        return v.size();
    }

    std::mutex mu;
    // Null until the test fills it in. Until then indications are recorded but not answered.
    MCS_Provider_SAP* sap = nullptr;
    bool answer = true;
    int answer_result = 0;
    std::vector<void*> indications;
    std::vector<std::string> indication_domains;
    std::vector<int> confirms;
    std::vector<void*> confirm_connections;
    std::vector<int> disconnects;
    std::vector<void*> disconnect_connections;
};

// A user sink that records every callback as a line.
class UserSink : public MCS_User_Sink {
public:
    virtual ~UserSink() = default;

    int on_channel_join_confirm(MCS_User_SAP*, int result, unsigned channel) override
    {
        return Add("join " + std::to_string(channel) + " " + std::to_string(result));
    }
    int on_node_detach_indication(int reason, unsigned node) override
    {
        return Add("detach " + Hex(node) + " " + std::to_string(reason));
    }
    int on_send_data_indication(unsigned initiator, unsigned channel, TBuffer* data, int uniform) override
    {
        {
            // This lock has its own scope because Add takes mu again. The payload goes in before
            // the line, so a thread that sees the line also finds the payload.
            std::lock_guard<std::mutex> g(mu);
            payloads.emplace_back(reinterpret_cast<const char*>(data->Data()), data->Size());
        }
        // The initiator is in hex, the channel and size in decimal: 13 uniform bytes from 0x100011
        // on channel 7 read "data 100011 7 13 u".
        return Add("data " + Hex(initiator) + " " + std::to_string(channel) + " " + std::to_string(data->Size()) +
                   (uniform ? " u" : ""));
    }
    int on_token_grab_confirm(unsigned token, int result) override { return Token("grab", token, result); }
    int on_token_inhibit_confirm(unsigned token, int result) override { return Token("inhibit", token, result); }
    int on_token_give_confirm(unsigned token, int result) override { return Token("givecf", token, result); }
    int on_token_give_indication(unsigned token, unsigned giver) override
    {
        return Add("givein " + std::to_string(token) + " " + Hex(giver));
    }
    int on_token_please_indication(unsigned token, unsigned requester) override
    {
        return Add("please " + std::to_string(token) + " " + Hex(requester));
    }
    int on_token_release_confirm(unsigned token, int result) override { return Token("release", token, result); }
    int on_token_test_confirm(unsigned token, MCS::TokenStatus status) override
    {
        return Token("test", token, int(status));
    }
    // Only counted: reaching 0 deletes nothing, so a sink can live on a test's stack.
    void AddRef() override { refs++; }
    void ReleaseRef() override { refs--; }

    static std::string Hex(unsigned v)
    {
        char b[16];
        snprintf(b, sizeof b, "%x", v);
        return b;
    }
    std::vector<std::string> Lines()
    {
        std::lock_guard<std::mutex> g(mu);
        return lines;
    }
    std::vector<std::string> Take()
    {
        std::lock_guard<std::mutex> g(mu);
        std::vector<std::string> out;
        // The swap empties lines, so the next call returns only what came later. payloads is not
        // touched.
        out.swap(lines);
        return out;
    }
    bool Has(const std::string& line)
    {
        std::lock_guard<std::mutex> g(mu);
        for (const std::string& l : lines)
            if (l == line)
                return true;
        return false;
    }

    std::mutex mu;
    std::vector<std::string> lines;
    std::vector<std::string> payloads;
    // Atomic because AddRef and ReleaseRef change it without taking mu.
    std::atomic<int> refs{1};

private:
    int Token(const char* what, unsigned token, int result)
    {
        return Add(std::string(what) + " " + std::to_string(token) + " " + std::to_string(result));
    }
    int Add(const std::string& line)
    {
        // Takes mu, so callers must not hold it. The 0 returned is also what the callbacks built
        // on it report to MCS.
        std::lock_guard<std::mutex> g(mu);
        lines.push_back(line);
        return 0;
    }
};

} // namespace mcs_test
