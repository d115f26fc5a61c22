// Test doubles for conference control: a scripted MCS provider and users
// that record what the provider asks of them, and a recording provider sink.
#pragma once

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "GCC_Conference_Pdu.h"
#include "GCC_Connection_Pdu.h"
#include "GCC_Interface.h"
#include "MCS_Interface.h"
#include "T120_Result.h"
#include "TBuffer.h"
#include "t120/t123/websocket_harness.h"

namespace gcc_test {

using wstest::Params;

// Surrounds a conference provider with fakes on both sides. Below it, FakeMcs answers attach
// requests with FakeUser objects, which note sends and token traffic and can feed PDUs back up
// through the sink they were given; above it, RecordingSink turns callbacks into records and text
// lines. Records hold buffer contents flattened to strings by Bytes, so they do not depend on a
// buffer's lifetime, and a null buffer looks the same as an empty one. Users read their join
// settings from the FakeMcs that owns them. Only RecordingSink locks its state.
inline std::string Bytes(const TBuffer* b)
{
    return b ? std::string(reinterpret_cast<const char*>(b->Data()), b->Size()) : std::string();
}

// The caller owns the reference that comes back and has to release it, as ReadBytes does.
inline TBuffer* NewBuffer(const std::string& bytes)
{
    TPduBuffer* b = TPduBuffer::New(uint32_t(bytes.size()));
    if (b && !bytes.empty())
        memcpy(b->Data(), bytes.data(), bytes.size());
    return b;
}

// A received PDU of a family from recorded bytes (null when none decodes).
template <class Family>
std::unique_ptr<Family> ReadBytes(const std::string& bytes)
{
    // Empty input gives null without a buffer being made or Family::Read being called.
    if (bytes.empty())
        return nullptr;
    TBuffer* b = NewBuffer(bytes);
    std::unique_ptr<Family> pdu(Family::Read(b));
    // Drops this function's own reference, on success and on refusal alike. A PDU whose fields
    // point into the buffer has to hold a reference itself.
    b->ReleaseRef();
    return pdu;
}

// FakeUser needs the name for its pointer, while FakeMcs needs the whole of FakeUser to create and
// delete users, so the two cannot simply be ordered.
class FakeMcs;

// One send as the provider asked for it. The argument between data and flags in send_data_request
// is not kept.
struct Sent {
    unsigned channel;
    std::string bytes;
    int flags;
};

class FakeUser final : public MCS_User_SAP {
public:
    // Takes a reference on the sink, which Drop gives back exactly once, either at detach or in
    // the destructor.
    FakeUser(FakeMcs* m, MCS_User_Sink* s, unsigned i) : mcs(m), sink(s), id(i) { sink->AddRef(); }
    ~FakeUser() { Drop(); }
    // Clearing the pointer makes a second call harmless, which matters because a detached user is
    // dropped again when it is deleted. With sink null, Deliver, ConfirmJoin and the immediate
    // join confirm call nothing.
    void Drop()
    {
        if (sink)
            sink->ReleaseRef();
        sink = nullptr;
    }

    unsigned get_user_id() const override { return id; }
    // Ends only the tie to the sink. The object itself stays in FakeMcs::users, so a test can
    // still read detached, sent and tokens afterwards.
    int user_detach_request() override
    {
        detached = true;
        Drop();
        return 0;
    }
    int send_data_request(unsigned channel, TBuffer* data, int, int flags) override
    {
        sent.push_back({channel, Bytes(data), flags});
        return 0;
    }
    // Defined after FakeMcs, because the body reads that class's members.
    int channel_join_request(unsigned channel) override;
    int channel_leave_request(unsigned) override { return 0; }
    int channel_expel_request(unsigned, unsigned*, unsigned) override { return 0; }
    int channel_convene_request(unsigned) override { return 0; }
    int channel_admit_request(unsigned, unsigned*, unsigned) override { return 0; }
    // The argument 0 is a filler here and for please and release, since Token prints it only for
    // give and response.
    int token_grab_request(unsigned token) override { return Token("grab", token, 0); }
    int token_inhibit_request(unsigned) override { return 0; }
    int token_give_request(unsigned token, unsigned recipient) override { return Token("give", token, recipient); }
    // The result travels as unsigned and Token casts it back to int, so -1 is recorded as
    // "response 0 -1" for token 0.
    int token_give_response(unsigned token, int result) override { return Token("response", token, unsigned(result)); }
    int token_please_request(unsigned token) override { return Token("please", token, 0); }
    int token_release_request(unsigned token) override { return Token("release", token, 0); }
    int token_test_request(unsigned) override { return 0; }

    // Delivers a conference PDU as MCS data from initiator (to this user,
    // unless a channel is given).
    void Deliver(unsigned initiator, const T120_Pdu& pdu, unsigned channel = ~0u, int uniform = 0)
    {
        TBuffer* b = pdu.EncodeX();
        if (sink)
            sink->on_send_data_indication(initiator, channel == ~0u ? id : channel, b, uniform);
        b->ReleaseRef();
    }
    // Answers a join by hand, for tests that switch join_at_once off. The channel reported is 0,
    // whichever one was asked for.
    void ConfirmJoin(int result)
    {
        if (sink)
            sink->on_channel_join_confirm(this, result, 0);
    }

    // Token requests as "grab 0", "give 0 to 1000011", "response 0 0".
    int Token(const char* what, unsigned token, unsigned arg)
    {
        std::string line = std::string(what) + " " + std::to_string(token);
        // Wrapped in std::string to compare the text; == on two char pointers would compare
        // addresses.
        if (std::string(what) == "give")
            line += " to " + Hex(arg);
        else if (std::string(what) == "response")
            line += " " + std::to_string(int(arg));
        tokens.push_back(line);
        // The request is recorded first, so a test that sets a failing token_result still sees the
        // attempt.
        return token_result;
    }
    static std::string Hex(unsigned v)
    {
        // A 32-bit value needs at most 8 hex digits and a NUL, so 16 bytes leave room to spare.
        char t[16];
        snprintf(t, sizeof t, "%X", v);
        return t;
    }

    // Not owned. FakeMcs deletes its users in its destructor, so the pointer stays valid for as
    // long as they exist.
    FakeMcs* mcs;
    MCS_User_Sink* sink;
    unsigned id;
    bool detached = false;
    int token_result = 0;
    std::vector<Sent> sent;
    std::vector<std::string> tokens;
};

// A reply given through connect_response. The connection is only stored and compared, never
// dereferenced, so a test can use any distinct pointer value as a tag.
struct Response {
    void* connection;
    int result;
    std::string bytes;
};

// An outgoing connect. Only the presence of an address is kept, not the address itself.
struct Connect {
    std::string domain;
    bool with_address;
    std::string user_data;
};

// An MCS provider whose users are confirmed at once (a top node) or when the
// test says so (a server below), and whose sends are recorded.
class FakeMcs : public MCS_Provider_SAP {
public:
    // Users are deleted here and not at detach, which also releases the sinks of those still
    // attached.
    ~FakeMcs()
    {
        for (FakeUser* u : users)
            delete u;
    }

    // Only counts the call. The object survives it, so a test can check the count, and whoever
    // created the fake still has to delete it.
    int destroy() override
    {
        destroyed++;
        return 0;
    }
    // The attempt is recorded even when connect_result makes it fail. The domain goes into a
    // std::string and so must not be null.
    int connect_request(const char* domain, const char*, bool, T_INET_ADDR* address, TBuffer* user_data) override
    {
        connects.push_back({domain, address != nullptr, Bytes(user_data)});
        return connect_result;
    }
    int disconnect_request(void* connection, int reason) override
    {
        disconnects.push_back({connection, reason});
        return 0;
    }
    int user_attach_request(const char*, MCS_User_SAP** user, MCS_User_Sink* sink) override
    {
        // A scripted failure returns before a user is made and leaves *user untouched.
        if (attach_result)
            return attach_result;
        // Ids count up from the prefix: with user_prefix 0x200000 the third user gets 0x200003.
        // Detached users stay in the list, so their ids are not given out again. OR equals
        // addition only while the count fits in the prefix's zero low bits.
        FakeUser* u = new FakeUser(this, sink, user_prefix | unsigned(users.size() + 1));
        users.push_back(u);
        *user = u;
        return 0;
    }
    int dispatch_events(Dispatch_Method, unsigned long) override { return 0; }
    int get_peer_name(void* connection, void* address, int& length) override
    {
        // A null address turns the call into a question about the connection, answered through
        // length alone.
        if (!address) {
            length = 7; // the connection flag
            return 0;
        }
        // The connection's own tag as its address.
        const uintptr_t tag = reinterpret_cast<uintptr_t>(connection);
        // length is the room offered on entry. With 8-byte pointers and 16 bytes of room, the
        // first 8 bytes hold the tag and the rest stay zero, so distinct connections get distinct
        // addresses. Less room than a pointer shortens the copy.
        memset(address, 0, size_t(length));
        memcpy(address, &tag, sizeof tag < size_t(length) ? sizeof tag : size_t(length));
        length = 16;
        return 0;
    }
    int connect_response(void* connection, const char*, TBuffer* user_data, int result) override
    {
        responses.push_back({connection, result, Bytes(user_data)});
        return 0;
    }
    int listen_request(T_INET_ADDR*, bool) override { return 0; }
    int dump(void (*line)(const char*, void*), void* context) override
    {
        line("mcs", context);
        return 0;
    }
    int handle_web_connection(void*, int) override { return 0; }

    FakeUser* User(size_t i) { return i < users.size() ? users[i] : nullptr; }
    FakeUser* Last() { return users.empty() ? nullptr : users.back(); }
    // The last response to a connection.
    const Response* ResponseTo(void* connection) const
    {
        // Searches from the newest, so a connection answered twice yields its latest reply. The
        // pointer leads into the vector, and the next connect_response may invalidate it.
        for (auto it = responses.rbegin(); it != responses.rend(); ++it)
            if (it->connection == connection)
                return &*it;
        return nullptr;
    }

    unsigned user_prefix = MCS::TOP_MCU_ID;
    // When false, a join stays open until the test calls ConfirmJoin on the user.
    bool join_at_once = true;
    int join_result = 0;
    int attach_result = 0;
    int connect_result = 0;
    int destroyed = 0;
    std::vector<FakeUser*> users;
    std::vector<Connect> connects;
    std::vector<Response> responses;
    std::vector<std::pair<void*, int>> disconnects;
};

// The confirm arrives inside the request, before it returns, so the caller must be ready for its
// sink to be re-entered. The return value is 0 even when join_result reports a refusal; the
// outcome travels only through the callback.
inline int FakeUser::channel_join_request(unsigned channel)
{
    if (mcs->join_at_once && sink)
        sink->on_channel_join_confirm(this, mcs->join_result, channel);
    return 0;
}

// What an admission callback was told. Of the address only the length is kept, and the request's
// user data is left out.
struct Admission {
    int create;
    std::string name, user, note;
    int flag;
    int address_length;
};

// What a create or join confirm carried. The registry entries and the first of the two buffers are
// not kept.
struct Confirm {
    std::string name;
    int create;
    uint32_t node, super_node, top;
    std::string user_data;
    int result;
};

// Records every callback; the admission verdict (and replacement user
// data) may be set per user name.
class RecordingSink : public GCC_Provider_Sink {
public:
    // Gives up the one reference that each entry of replace owns.
    ~RecordingSink()
    {
        for (auto& e : replace)
            e.second->ReleaseRef();
    }
    void on_conference_create_join_request(int create, const char* name, const char* user, const char* note,
                                           const void*, int length, int flag, TBuffer*, TBuffer*& user_data,
                                           int& result) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        admissions.push_back({create, name, user, note, flag, length});
        // Asking count first keeps operator[] from adding an entry for a user without a verdict.
        // Such a user gets 0.
        result = refuse.count(user) ? refuse[user] : 0;
        auto it = replace.find(user);
        if (it != replace.end()) {
            // The extra reference is for the receiver of user_data; the map keeps its own, so the
            // same buffer can serve several requests. Without an entry, user_data is left as it
            // came.
            it->second->AddRef();
            user_data = it->second;
        }
    }
    void on_conference_create_join_confirm(const char* name, int create, uint32_t node, uint32_t super_node,
                                           uint32_t top, int, GCC_Registry*, TBuffer*, TBuffer* user_data,
                                           int result) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        confirms.push_back({name, create, node, super_node, top, Bytes(user_data), result});
    }
    void on_conference_disconnected_indication(const char* name, int reason) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        disconnected.push_back({name, reason});
    }
    void on_conference_terminate_indication(const char* name, uint32_t, int reason) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        terminated.push_back({name, reason});
    }
    void on_conference_node_disconnect_indication(const char*, uint32_t node, uint32_t first, uint32_t last) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        node_disconnects.push_back({node, first, last});
    }
    // Writes one line per report, with a sign and a hex id for each node: adding 0x100001 and
    // removing 0x200000 gives "+100001 -200000 ", trailing space included. A report without
    // changes still adds an empty line, so the number of reports stays visible.
    void on_conference_roster_report_indication(const char*, const GCC_Node_Record** added, int na,
                                                const GCC_Node_Record** removed, int nr,
                                                const GCC_Node_Record** updated, int nu) override
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        std::string line;
        auto add = [&](char tag, const GCC_Node_Record** list, int n) {
            for (int i = 0; i < n; i++) {
                char t[32];
                snprintf(t, sizeof t, "%c%X ", tag, list[i]->node_id);
                line += t;
            }
        };
        add('+', added, na);
        add('-', removed, nr);
        add('~', updated, nu);
        rosters.push_back(line);
    }

    // Settings and conductorship as one line each, ids in hex.
    void on_conference_set_lock_indication(const char*, uint32_t node, int lock) override
    {
        Event("lock " + X(node) + " " + std::to_string(lock));
    }
    // Registry entries are written as type/key=value in decimal. Sender 0x100000 with no key, no
    // data and one entry 1, 5, 1001 gives "parameter 100000 data= 1/5=1001".
    void on_conference_set_parameter_indication(const char*, uint32_t sender, const GCC_Session_Key* key,
                                                TBuffer* data, int count, const GCC_Registry* registry) override
    {
        std::string line = "parameter " + X(sender) + (key ? " key" : "") + " data=" + Bytes(data);
        for (int i = 0; i < count; i++)
            line += " " + std::to_string(registry[i].type) + "/" + std::to_string(registry[i].key) + "=" +
                    std::to_string(registry[i].value);
        Event(line);
    }
    // The initiator is in hex but the channel in decimal: "data 100001 8 hi uniform" for the bytes
    // "hi" on channel 8.
    void on_send_data_indication(const char*, uint32_t initiator, uint32_t channel, const TBuffer* data,
                                 int uniform) override
    {
        Event("data " + X(initiator) + " " + std::to_string(channel) + " " + Bytes(const_cast<TBuffer*>(data)) +
              (uniform ? " uniform" : ""));
    }
    void on_conductor_assign_confirm(const char*, int result) override
    {
        Event("assign confirm " + std::to_string(result));
    }
    void on_conductor_assign_indication(const char*, uint32_t old_conductor, uint32_t conductor) override
    {
        Event("assign " + X(old_conductor) + ">" + X(conductor));
    }
    void on_conductor_release_indication(const char*, uint32_t conductor) override
    {
        Event("release " + X(conductor));
    }
    void on_conductor_please_indication(const char*, uint32_t requester) override
    {
        Event("please " + X(requester));
    }
    // The provider reads its answer from result, so a test sets give_result before the offer
    // arrives.
    void on_conductor_give_indication(const char*, uint32_t conductor, int& result) override
    {
        Event("give from " + X(conductor));
        result = give_result;
    }
    void on_conductor_permission_ask_indication(const char*, uint32_t requester, int ask) override
    {
        Event("ask " + X(requester) + " " + std::to_string(ask));
    }
    // The bar separates the two lists and is written even when one is empty: a single granted node
    // 0x100001 gives "grant 100001 |".
    void on_conductor_permission_grant_indication(const char*, const uint32_t* granted, uint32_t n,
                                                  const uint32_t* second, uint32_t m) override
    {
        std::string line = "grant";
        for (uint32_t i = 0; i < n; i++)
            line += " " + X(granted[i]);
        line += " |";
        for (uint32_t i = 0; i < m; i++)
            line += " " + X(second[i]);
        Event(line);
    }
    static std::string Key(const GCC_Session_Key* key)
    {
        return std::to_string(key->type) + "/" + std::to_string(key->id);
    }
    // Lists only the values, each with a leading space, so an empty registry adds nothing to the
    // line.
    static std::string Entries(const GCC_Registry* r, int n)
    {
        std::string line;
        for (int i = 0; i < n; i++)
            line += " " + std::to_string(r[i].value);
        return line;
    }
    // Tag 7, key 1/9, result 0 and one entry of value 1001 give "session confirm 7 1/9 0 1001".
    void on_session_create_confirm(const char*, uint32_t tag, const GCC_Session_Key* key, const GCC_Registry* r,
                                   int n, int result) override
    {
        Event("session confirm " + std::to_string(tag) + " " + Key(key) + " " + std::to_string(result) +
              Entries(r, n));
    }
    void on_session_create_indication(const char*, const GCC_Session_Key* key, const GCC_Registry* r, int n,
                                      uint32_t initiator, const TBuffer* data) override
    {
        Event("session " + Key(key) + " by " + X(initiator) + " [" + Bytes(data) + "]" + Entries(r, n));
    }
    void on_session_close_indication(const char*, const GCC_Session_Key* key, int reason) override
    {
        Event("session closed " + Key(key) + " " + std::to_string(reason));
    }
    static std::string X(uint32_t v)
    {
        char t[16];
        snprintf(t, sizeof t, "%X", v);
        return t;
    }
    // The text callbacks all end here, so events holds them in order of arrival. The lock is taken
    // only for the append, after the line has been built.
    void Event(const std::string& line)
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        events.push_back(line);
    }
    // The events so far, and forgets them.
    std::vector<std::string> Take()
    {
        // Swapping under the lock means an event from another thread lands either in this batch or
        // in the next, and is neither lost nor returned twice.
        std::lock_guard<std::recursive_mutex> g(mu);
        std::vector<std::string> out;
        out.swap(events);
        return out;
    }

    // Runs f with the lock held, for a consistent look at several members. The plain auto return
    // type copies the result before the lock is released, even when f returns a reference.
    template <class F>
    auto With(F f)
    {
        std::lock_guard<std::recursive_mutex> g(mu);
        return f();
    }

    // Recursive, so that a function passed to With can call Take or Event without blocking on
    // itself.
    std::recursive_mutex mu;
    // Verdict by user name, passed on as the admission result.
    std::map<std::string, int> refuse;
    // Replacement user data by user name. An entry takes over one reference, which the destructor
    // releases, so a test must not release it as well.
    std::map<std::string, TBuffer*> replace;
    std::vector<Admission> admissions;
    std::vector<Confirm> confirms;
    std::vector<std::pair<std::string, int>> disconnected, terminated;
    // One entry per callback: the node, then the first and last id that came with it.
    std::vector<std::vector<uint32_t>> node_disconnects;
    std::vector<std::string> rosters;
    std::vector<std::string> events;
    int give_result = 0;
};

} // namespace gcc_test

