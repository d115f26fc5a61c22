// Conference control's upward interfaces: what the application calls
// (GCC_Provider_SAP), what it implements to hear back (GCC_Provider_Sink)
// and the report callbacks of the conference, roster and session reports.
//
// Threads: the provider starts none. Callbacks run on the dispatch threads,
// or inside the service call that caused them. Results are the codes of
// T120_Result.h and the GCC codes below; results that travel on the wire are
// 32-bit (-1 travels as 0xFFFFFFFF).
#pragma once

#include <cstdint>

#include "GCC_Record.h"
#include "TS_Interface.h"

class TBuffer;

enum GCC_Result : int {
    GCC_RESULT_BAD_PASSWORD = 100,
    GCC_RESULT_CLOSE_CONFERENCE = 101, // also: the conference has to be closed
    GCC_RESULT_LOCKED = 102,
    GCC_RESULT_NO_SESSION_ID = 300,        // every session id is taken
    GCC_RESULT_REGISTRY_UNAVAILABLE = 301, // a session's registry entries cannot be had
};

enum GCC_Reason : int {
    GCC_REASON_TERMINATED = 200,
    GCC_REASON_EXPELLED = 201,
};

// Registry entry kinds (the low byte of an entry's type) and the ranges the
// registry assigns channel and token ids from.
namespace GCC {
enum : uint32_t {
    REGISTRY_CHANNEL = 1,
    REGISTRY_TOKEN = 2,
    REGISTRY_PARAMETER = 3,
    REGISTRY_ROSTER_COUNT = 16, // a query only: the number of roster records
    ASSIGNED_CHANNEL_ID_BEGIN = 16384,
    ASSIGNED_CHANNEL_ID_END = 65535,
    ASSIGNED_TOKEN_ID_BEGIN = 16384,
    ASSIGNED_TOKEN_ID_END = 65535,
    // Session ids (also the session's MCS channel): from BEGIN, below END.
    ASSIGNED_SESSION_ID_BEGIN = 1001,
    ASSIGNED_SESSION_ID_END = 16383,
};
} // namespace GCC

// Roster request flags of conference_announce_presence_request.
enum : int {
    GCC_ROSTER_HIDDEN = 0x1,     // others see the node only when they ask for hidden nodes
    GCC_ROSTER_NO_DELTAS = 0x2,  // the node wants no snapshot and no deltas
    GCC_ROSTER_UPDATE = 0x4,     // the record is an update
    GCC_ROSTER_WITHDRAW = 0x8,   // the record is withdrawn
    GCC_ROSTER_QUERY = 0x10,     // nothing changes; the snapshot comes as updates
    GCC_ROSTER_SEE_HIDDEN = 0x20 // the node sees hidden nodes and their deltas
};

// A local application's create: the texts, the server to forward to when
// this one is not the top, flags (bit 0: create here as the top node),
// registry entries to reserve, conference data and user data.
struct Conference_Create_Data {
    const char* conference_name;
    const char* conference_password;
    const char* user_name;
    const char* admission_note;
    T_INET_ADDR address;
    uint32_t flags;
    uint32_t registry_count;
    GCC_Registry* registry;
    TBuffer* conference_data;
    TBuffer* user_data;
};

struct Conference_Join_Data {
    const char* conference_name;
    const char* conference_password;
    const char* user_name;
    const char* admission_note;
    T_INET_ADDR address;
    TBuffer* user_data;
};

// A non-zero return stops the report.
class IConferenceReporter {
public:
    virtual int on_conference_report(int index, const char* name, const char* password, const char* user_name,
                                     TBuffer* conference_data) = 0;
    virtual int on_conference_roster_report(int, GCC_Node_Record*) { return -1; }

protected:
    ~IConferenceReporter() = default;
};

// Implemented by the application; held without a reference.
class GCC_Provider_Sink {
public:
    // The admission of a caller on the first server it reaches. A non-zero
    // result refuses it and becomes the answer; the callback may put a
    // buffer of its own (one reference, taken over) in place of user_data.
    virtual void on_conference_create_join_request(int create, const char* name, const char* user_name,
                                                   const char* admission_note, const void* address,
                                                   int address_length, int flag, TBuffer* conference_data,
                                                   TBuffer*& user_data, int& result)
    {
        (void)create, (void)name, (void)user_name, (void)admission_note, (void)address, (void)address_length;
        (void)flag, (void)conference_data, (void)user_data;
        result = 0;
    }
    virtual void on_conference_create_join_confirm(const char* name, int create, uint32_t node_id,
                                                   uint32_t super_node_id, uint32_t top_node_id,
                                                   int registry_count, GCC_Registry* registry,
                                                   TBuffer* conference_data, TBuffer* user_data, int result) = 0;
    virtual void on_conference_disconnected_indication(const char* name, int reason) = 0;
    virtual void on_conference_terminate_indication(const char* name, uint32_t who, int reason) = 0;
    virtual void on_conference_node_disconnect_indication(const char* name, uint32_t node, uint32_t first,
                                                          uint32_t last) = 0;
    virtual void on_conference_roster_report_indication(const char* name, const GCC_Node_Record** added,
                                                        int added_count, const GCC_Node_Record** removed,
                                                        int removed_count, const GCC_Node_Record** updated,
                                                        int updated_count) = 0;
    virtual void on_conference_set_lock_indication(const char* name, uint32_t node, int lock) = 0;
    virtual void on_conference_set_parameter_indication(const char* name, uint32_t sender,
                                                        const GCC_Session_Key* key, TBuffer* data,
                                                        int registry_count, const GCC_Registry* registry) = 0;
    virtual void on_send_data_indication(const char* name, uint32_t initiator, uint32_t channel,
                                         const TBuffer* data, int uniform) = 0;
    virtual void on_conductor_assign_confirm(const char* name, int result) = 0;
    virtual void on_conductor_assign_indication(const char* name, uint32_t old_conductor,
                                                uint32_t new_conductor) = 0;
    virtual void on_conductor_release_indication(const char* name, uint32_t conductor) = 0;
    virtual void on_conductor_please_indication(const char* name, uint32_t requester) = 0;
    // result preset to 0 (accept).
    virtual void on_conductor_give_indication(const char* name, uint32_t conductor, int& result) = 0;
    virtual void on_conductor_permission_ask_indication(const char* name, uint32_t requester, int ask) = 0;
    virtual void on_conductor_permission_grant_indication(const char* name, const uint32_t* granted,
                                                          uint32_t granted_count, const uint32_t* second,
                                                          uint32_t second_count) = 0;
    // Sessions. registry: the session's entries as completed by the top node.
    virtual void on_session_create_confirm(const char* name, uint32_t tag, const GCC_Session_Key* key,
                                           const GCC_Registry* registry, int registry_count, int result)
    {
        (void)name, (void)tag, (void)key, (void)registry, (void)registry_count, (void)result;
    }
    virtual void on_session_create_indication(const char* name, const GCC_Session_Key* key,
                                              const GCC_Registry* registry, int registry_count,
                                              uint32_t initiator, const TBuffer* data)
    {
        (void)name, (void)key, (void)registry, (void)registry_count, (void)initiator, (void)data;
    }
    virtual void on_session_close_indication(const char* name, const GCC_Session_Key* key, int reason)
    {
        (void)name, (void)key, (void)reason;
    }

protected:
    ~GCC_Provider_Sink() = default;
};

// Every operation naming a conference finds it case-insensitively and gives
// T120_RESULT_NOT_FOUND when there is none. The session and entity
// operations are not offered yet.
class GCC_Provider_SAP {
public:
    // Closes every conference, destroys MCS and gives back the creator's
    // reference. Never from a dispatch thread.
    virtual int destroy() = 0;
    virtual int conference_create_request(const Conference_Create_Data* data) = 0;
    virtual int conference_join_request(const Conference_Join_Data* data) = 0;
    virtual int conference_disconnect_request(const char* name) = 0;
    virtual int conference_announce_presence_request(const char* name, int roster_flags, TBuffer* node_data) = 0;
    // entry: type and key in, value out; type 16 gives the roster's size.
    virtual int conference_get_registry(const char* name, GCC_Registry* entry) = 0;
    // data: one reference for the caller, or null.
    virtual int conference_get_data(const char* name, GCC_Session_Key* key, TBuffer** data) = 0;
    virtual int conference_set_lock_request(const char* name, int lock) = 0;
    virtual int conference_set_parameter_request(const char* name, const GCC_Session_Key* key, TBuffer* data,
                                                 int registry_count, const GCC_Registry* registry) = 0;
    virtual int send_data_request(const char* name, unsigned channel, TBuffer* data, int priority, int flags) = 0;
    virtual int send_data_request(const char* name, unsigned channel, const unsigned char* bytes,
                                  unsigned length, int priority, int flags) = 0;
    virtual int expel_user_request(const char* name, unsigned node) = 0;
    virtual int conductor_assign_request(const char* name) = 0;
    virtual int conductor_please_request(const char* name) = 0;
    virtual int conductor_release_request(const char* name) = 0;
    virtual int conductor_give_request(const char* name, unsigned recipient) = 0;
    // Either out-pointer may be null.
    virtual int conductor_inquire_request(const char* name, unsigned* conductor, int* granted) = 0;
    virtual int conductor_permission_ask_request(const char* name, int ask) = 0;
    virtual int conductor_permission_grant_request(const char* name, const unsigned* granted,
                                                   unsigned granted_count, const unsigned* second,
                                                   unsigned second_count) = 0;
    // Asks the top node for a session of that type; the answer comes as
    // on_session_create_confirm with the tag.
    virtual int session_create_request(const char* name, uint32_t tag, uint32_t session_type, int registry_count,
                                       const GCC_Registry* registry, TBuffer* data)
    {
        (void)name, (void)tag, (void)session_type, (void)registry_count, (void)registry, (void)data;
        return T120_RESULT_NOT_FOUND;
    }
    virtual int session_close_request(const char* name, const GCC_Session_Key* key)
    {
        (void)name, (void)key;
        return T120_RESULT_NOT_FOUND;
    }
    virtual int dispatch_events(Dispatch_Method method, unsigned long count) = 0;
    virtual int listen_request(T_INET_ADDR* address, bool stop) = 0;
    virtual int dump(void (*print)(const char* line, void* context), void* context) = 0;
    // flags bit 0: exactly that name; else every conference whose name holds
    // it (ignoring case), all for a null or empty name.
    virtual int conference_report(const char* name, IConferenceReporter* reporter, int flags) = 0;
    virtual int conference_roster_report(const char* name, IConferenceReporter* reporter) = 0;
    virtual int handle_web_connection(void* web_transport, int flag) = 0;
    virtual int conference_set_attachment(const char* name, const void* attachment) = 0;
    virtual int conference_get_attachment(const char* name, void** attachment) = 0;

protected:
    ~GCC_Provider_SAP() = default;
};

int create_gcc_provider(GCC_Provider_SAP** out, GCC_Provider_Sink* sink, T_Provider_Parameter* parameters);
