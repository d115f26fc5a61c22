// The multipoint communication service's upward interfaces: what the
// conference control layer calls (MCS_Provider_SAP, MCS_User_SAP) and what it
// implements to hear back (MCS_Provider_Sink, MCS_User_Sink), the id scheme
// of the domain tree and the token test results.
//
// Threads: MCS starts no threads. Callbacks run on the transport's dispatch
// threads, or inside the service call that caused them (a confirm the top
// node answers at once). Results are the codes of T120_Result.h.
#pragma once

#include <cstdint>

#include "TS_Interface.h"

class TBuffer;
class MCS_User_SAP;
class MCS_User_Sink;

namespace MCS {

// Ids: a server's node id is its number << 20 (1 the top node, 2..4095
// below it); a terminal's is its server's node id with the terminal number
// in bits 4-19; a user id is its node's id with the local-user number (1..15)
// in the low 4 bits. Channel ids are at most 65535; a larger value where a
// channel is expected is a user id.
constexpr uint32_t TOP_MCU_ID = 0x100000;
constexpr uint32_t MASK_NODE_MCU = 0xFFF00000;
constexpr uint32_t SHIFT_NODE_MCU = 20;
constexpr uint32_t MAX_ID_MCU = 4095;
constexpr uint32_t MASK_NODE_TERM = 0x000FFFF0;
constexpr uint32_t SHIFT_NODE_TERM = 4;
constexpr uint32_t MAX_ID_TERM = 65535;
constexpr uint32_t MASK_NODE_USER = 0xF;
constexpr uint32_t MAX_ID_USER = 15;
constexpr uint32_t MAX_CHANNEL_ID = 65535;

// Node types.
constexpr uint32_t NODE_TYPE_TOP = 1;
constexpr uint32_t NODE_TYPE_SERVER = 2;
constexpr uint32_t NODE_TYPE_TERMINAL = 4;

// The node a user id lives on.
constexpr uint32_t NodeOf(uint32_t user_id) { return user_id & ~MASK_NODE_USER; }

// A token test result; "self" is the user that asked.
enum TokenStatus : int {
    TOKEN_NOT_IN_USE = 0,
    TOKEN_SELF_GRABBED = 1,
    TOKEN_OTHER_GRABBED = 2,
    TOKEN_SELF_INHIBITED = 3,
    TOKEN_OTHER_INHIBITED = 4,
    TOKEN_SELF_RECIPIENT = 5,
    TOKEN_SELF_GIVING = 6,
    TOKEN_OTHER_GIVING = 7,
};

// Results carried in the confirms (T.125's values).
enum Result : int {
    RESULT_SUCCESSFUL = 0,
    RESULT_TOKEN_NOT_AVAILABLE = 9,
    RESULT_TOKEN_NOT_POSSESSED = 10,
    RESULT_TOO_MANY_TOKENS = 12,
    RESULT_TOO_MANY_USERS = 13,
};

} // namespace MCS

// Disconnect reason of a connection MCS drops because it cannot take it.
enum { MCS_REASON_CANNOT_TAKE = 13 };

// Implemented by the layer above; held without a reference (the layer above
// outlives the provider). MCS ignores the results.
class MCS_Provider_Sink {
public:
    // A node below asks to join `domain` (the called selector). Answer with
    // connect_response(connection, ...). `user_data` is valid during the call.
    virtual int on_mcs_connect_indication(void* connection, const char* domain, TBuffer* user_data) = 0;
    // The outcome of this node's own upward connect_request: the upward
    // connection and 0, or a null connection and the code.
    virtual int on_mcs_connect_confirm(void* connection, const char* domain, TBuffer* user_data, int result) = 0;
    // An accepted or the upward connection was lost.
    virtual int on_mcs_disconnect_indication(void* connection, const char* domain, int reason) = 0;

protected:
    ~MCS_Provider_Sink() = default;
};

class MCS_Provider_SAP {
public:
    // Destroys the transport provider (which stops dispatch), closes every
    // domain and gives back the creator's reference. Never from a dispatch
    // thread.
    virtual int destroy() = 0;
    // Only upward connects: a null address means the configured parent.
    virtual int connect_request(const char* domain, const char* called_domain, bool upward, T_INET_ADDR* address,
                                TBuffer* user_data) = 0;
    virtual int disconnect_request(void* connection, int reason) = 0;
    // The new user's interface goes to *user with one reference, given back
    // by its user_detach_request.
    virtual int user_attach_request(const char* domain, MCS_User_SAP** user, MCS_User_Sink* sink) = 0;
    virtual int dispatch_events(Dispatch_Method method, unsigned long count) = 0;
    // The peer's socket address, or (null address) the connection's flag.
    virtual int get_peer_name(void* connection, void* address, int& length) = 0;
    virtual int connect_response(void* connection, const char* domain, TBuffer* user_data, int result) = 0;
    virtual int listen_request(T_INET_ADDR* address, bool stop) = 0;
    // One call of line(text, context) per line.
    virtual int dump(void (*line)(const char* text, void* context), void* context) = 0;
    // Hands an upgraded web connection (IWebTransport) to the transport.
    virtual int handle_web_connection(void* web_transport, int flag) = 0;

protected:
    ~MCS_Provider_SAP() = default;
};

class MCS_User_SAP {
public:
    virtual unsigned get_user_id() const = 0;
    // Ends the user; the interface must not be used afterwards.
    virtual int user_detach_request() = 0;
    // channel: a channel id or (above 65535) a user id; priority 0..3; flags
    // bit 0 uniform, bit 31 (negative) not upward.
    virtual int send_data_request(unsigned channel, TBuffer* data, int priority, int flags) = 0;
    virtual int channel_join_request(unsigned channel) = 0;
    virtual int channel_leave_request(unsigned channel) = 0;
    virtual int channel_expel_request(unsigned channel, unsigned* users, unsigned count) = 0;
    virtual int channel_convene_request(unsigned channel) = 0;
    virtual int channel_admit_request(unsigned channel, unsigned* users, unsigned count) = 0;
    virtual int token_grab_request(unsigned token) = 0;
    virtual int token_inhibit_request(unsigned token) = 0;
    virtual int token_give_request(unsigned token, unsigned recipient) = 0;
    // result 0 accepts the token.
    virtual int token_give_response(unsigned token, int result) = 0;
    virtual int token_please_request(unsigned token) = 0;
    virtual int token_release_request(unsigned token) = 0;
    virtual int token_test_request(unsigned token) = 0;

protected:
    ~MCS_User_SAP() = default;
};

// Counted: a user holds its sink with a reference from attach until it ends.
class MCS_User_Sink {
public:
    virtual int on_channel_join_confirm(MCS_User_SAP* user, int result, unsigned channel) = 0;
    virtual int on_node_detach_indication(int reason, unsigned node_id) = 0;
    // `data` is valid during the call; a receiver that keeps it AddRefs it.
    virtual int on_send_data_indication(unsigned initiator, unsigned channel, TBuffer* data, int uniform) = 0;
    virtual int on_token_grab_confirm(unsigned token, int result) = 0;
    virtual int on_token_inhibit_confirm(unsigned token, int result) = 0;
    virtual int on_token_give_confirm(unsigned token, int result) = 0;
    virtual int on_token_give_indication(unsigned token, unsigned giver) = 0;
    virtual int on_token_please_indication(unsigned token, unsigned requester) = 0;
    virtual int on_token_release_confirm(unsigned token, int result) = 0;
    virtual int on_token_test_confirm(unsigned token, MCS::TokenStatus status) = 0;
    virtual void AddRef() = 0;
    virtual void ReleaseRef() = 0;

protected:
    ~MCS_User_Sink() = default;
};

// Creates the MCS provider, which creates the transport provider with
// itself as its sink. `parameters` may be null (defaults).
int create_mcs_provider(MCS_Provider_SAP** out, MCS_Provider_Sink* sink, T_Provider_Parameter* parameters);
