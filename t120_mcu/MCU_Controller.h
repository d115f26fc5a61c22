// The conference server's controllers: the shell that main drives
// (MCU_Controller), the command interface between them (MCU_Execute), the
// optional embedding host's callbacks (MCU_Controller_Sink) and the central
// controller (MCU_GCC_Controller), which starts the T.120 stack, the web
// server and the user database, runs the dispatch loop and tears it all down.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>

#include "GCC_Interface.h"
#include "MCU_Config.h"
#include "MCU_Task.h"
#include "TModule.h"
#include "TString.h"
#include "TThread.h"
#include "WS_Interface.h"
#include "WebModule.h"

// A controller's command interface; 0 = handled, non-zero = unknown command.
class MCU_Execute {
public:
    virtual ~MCU_Execute() = default;
    virtual int Execute(const char* command, const char* argument1, const char* argument2) = 0;
    // 1 while the shell runs the dispatch loop ("run").
    int runMode = 0;
};

// An embedding host: the conference callbacks, the parameter lookups asked
// before "t120.ini", and the two providers filled in as soon as they exist.
// The delivered program passes none.
class MCU_Controller_Sink : public GCC_Provider_Sink, public MCU_ParameterSink {
public:
    GCC_Provider_SAP* gcc_provider = nullptr;
    WS_Prvoider_SAP* web_provider = nullptr;

protected:
    ~MCU_Controller_Sink() = default;
};

// Why start-up stopped; kStarted when the server serves.
enum MCU_StartState {
    MCU_START_NONE,         // not built yet
    MCU_START_NO_CONFIG,    // "t120.ini" missing or empty
    MCU_START_NO_GCC,       // conference control failed
    MCU_START_NO_WEB,       // web server library, factory or provider failed
    MCU_START_NO_LISTENER,  // no web listener could be opened
    MCU_START_STARTED,
};

class MCU_GCC_Controller : public GCC_Provider_Sink, public MCU_Execute {
public:
    MCU_GCC_Controller(const char* root, MCU_Controller_Sink* sink, int debugLevel);
    ~MCU_GCC_Controller() override;
    MCU_GCC_Controller(const MCU_GCC_Controller&) = delete;
    MCU_GCC_Controller& operator=(const MCU_GCC_Controller&) = delete;

    int Execute(const char* command, const char* argument1, const char* argument2) override;
    MCU_StartState GetStartState() const { return startState; }

    void on_conference_create_join_confirm(const char* name, int create, uint32_t node_id, uint32_t super_node_id,
                                           uint32_t top_node_id, int registry_count, GCC_Registry* registry,
                                           TBuffer* conference_data, TBuffer* user_data, int result) override;
    void on_conference_disconnected_indication(const char* name, int reason) override;
    void on_conference_terminate_indication(const char* name, uint32_t who, int reason) override;
    void on_conference_node_disconnect_indication(const char* name, uint32_t node, uint32_t first,
                                                  uint32_t last) override;
    void on_conference_roster_report_indication(const char* name, const GCC_Node_Record** added, int added_count,
                                                const GCC_Node_Record** removed, int removed_count,
                                                const GCC_Node_Record** updated, int updated_count) override;
    void on_conference_create_join_request(int create, const char* name, const char* user_name,
                                           const char* admission_note, const void* address, int address_length,
                                           int flag, TBuffer* conference_data, TBuffer*& user_data,
                                           int& result) override;
    void on_conference_set_lock_indication(const char* name, uint32_t node, int lock) override;
    void on_conference_set_parameter_indication(const char* name, uint32_t sender, const GCC_Session_Key* key,
                                                TBuffer* data, int registry_count,
                                                const GCC_Registry* registry) override;
    void on_send_data_indication(const char* name, uint32_t initiator, uint32_t channel, const TBuffer* data,
                                 int uniform) override;
    void on_conductor_assign_confirm(const char* name, int result) override;
    void on_conductor_assign_indication(const char* name, uint32_t old_conductor, uint32_t new_conductor) override;
    void on_conductor_release_indication(const char* name, uint32_t conductor) override;
    void on_conductor_please_indication(const char* name, uint32_t requester) override;
    void on_conductor_give_indication(const char* name, uint32_t conductor, int& result) override;
    void on_conductor_permission_ask_indication(const char* name, uint32_t requester, int ask) override;
    void on_conductor_permission_grant_indication(const char* name, const uint32_t* granted, uint32_t granted_count,
                                                  const uint32_t* second, uint32_t second_count) override;

private:
    void StartUp(const char* root, int debugLevel);
    void StartWebServer(const char* root, MCU_Parameter& param, const TDebugSettings& debug);
    void CreateSuperUser(const TInI& ini);
    int OpenListeners(const TInI& ini);
    // Destroys the web server (joining its handlers), then conference control.
    void StopProviders();

    MCU_Controller_Sink* sink;
    std::atomic<GCC_Provider_SAP*> gcc{nullptr};
    std::atomic<WS_Prvoider_SAP*> web{nullptr};
    WebModule_vrl vrlModule;
    WebModule_log logModule;
    WebModule_ws wsModule;
    WebModule_swf swfModule;
    TModule webLibrary;
    MCU_Tasks tasks;
    TThreadMutexRecursive stopLock;
    bool stopped = false; // "stop" ran: "run" returns at once
    MCU_StartState startState = MCU_START_NONE;
};

// The process's shell: builds the central controller and runs it.
class MCU_Controller {
public:
    MCU_Controller() = default;
    ~MCU_Controller();
    MCU_Controller(const MCU_Controller&) = delete;
    MCU_Controller& operator=(const MCU_Controller&) = delete;

    // Builds the central controller from the command line (root, debug
    // level) and runs it; 0 after a served run, 1 when start-up failed.
    int Start(int argc, char** argv, int runMode, MCU_Controller_Sink* sink);
    int Execute(const char* command, const char* argument1, const char* argument2);
    // The text console: "VREL Console>" prompts, one command of up to three
    // blank-separated words a line, until "exit" or the end of input.
    void UILoop(FILE* in);
    // A console line's first three words; "" for each one missing.
    static void SplitLine(const char* line, char (*words)[256]);

private:
    MCU_GCC_Controller* controller = nullptr;
    TThreadMutexRecursive lock; // keeps the controller alive for a command
    bool stopRequested = false;  // a "stop" came before the controller was built
};

// Globals the pages and modules read; written only during start-up.
extern WS_Prvoider_SAP* web_sap;
extern TString _media_dir;
extern TString _data_dir;
extern TString _log_file;

// The initial super-user password: T120_ADMIN_PASSWORD, else
// WebServer/admin_password; empty when neither is set.
TString MCU_InitialAdminPassword(const TInI& ini);
// A random password of len letters and digits; empty when the system's
// random source fails.
TString MCU_RandomPassword(int len);

// Admission refused at the top node.
constexpr int MCU_RESULT_ADMISSION_REFUSED = 30005;
// "meeting.ini" option: the rights mask a caller creating a conference must
// hold in the user database; 0 (the default) asks for none.
constexpr const char* MCU_OPT_CREATE_FLAG = "create_flag";

// The admission rule for a create (create non-zero) or join request at the
// top node: 0, or MCU_RESULT_ADMISSION_REFUSED. flag is the connection flag
// (non-zero for a server below), kind the conference's kind bits, rights the
// caller's rights flag and needed the mask a creator must hold.
int MCU_AdmissionCheck(int create, int flag, uint32_t kind, TBuffer* user_data, uint32_t rights, uint32_t needed);
// The reply user data: the caller's dotted address, a NUL and the 16-bit
// value 1 in host byte order; one reference for the caller, null when it
// cannot be allocated.
TBuffer* MCU_AdmissionReply(const void* address, int address_length);
// A number naming a conference in log lines.
uint32_t MCU_ConferenceLogId(const char* name);

// For an embedding host; nothing in the program calls them.
int MCU_ServiceRun(int argc, char** argv, MCU_Controller_Sink* sink);
int MCU_ServiceStop();
