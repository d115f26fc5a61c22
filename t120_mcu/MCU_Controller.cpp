/*
 * Starts, runs and stops the server process. The inner controller does all its start-up in its
 * constructor (configuration, options and cache, conference control, then the web server with its
 * modules, database and listeners) and leaves the outcome in a start state that the owner must
 * check. The outer shell builds it, then blocks in the dispatch loop or the console, and deletes
 * it under its lock. Commands from either side go through Execute; "stop" may come from another
 * thread, so the provider pointers are swapped out under a stop lock. Conference callbacks go on
 * to the embedding host, and join requests also get an admission check here.
 */
#include "MCU_Controller.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <strings.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "IRequest.h"
#include "IResponse.h"
#include "TBuffer.h"
#include "TByteStream.h"
#include "TDebug.h"
#include "GCC_Record.h"
#include "TPlatform.h"
#include "WP_Action.h"
#include "WP_Language.h"
#include "WP_Main.h"
#include "WebModule.h"
#include "WP_Password.h"
#include "WP_UserDb.h"

// The same provider as the controller's own web pointer, which owns it. StopProviders resets this
// copy before it destroys the provider.
WS_Prvoider_SAP* web_sap = nullptr;
// The two directories and the log file name are filled in by StartWebServer before a listener
// opens, so request handlers find them complete.
TString _media_dir;
TString _data_dir;
TString _log_file;

namespace {

// Rights of the super user created on first start: every right.
constexpr uint32_t kSuperUserFlag = 0x2ffffff;
// With the 57 letters of MCU_RandomPassword, 16 characters give about 93 bits.
constexpr int kRandomPasswordLength = 16;

// Flushes after each line, so the text appears at once even when stdout is a pipe or a file and
// would otherwise be buffered.
void Line(const char* text)
{
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// Adapter with the callback signature that the provider's dump expects; the context pointer is not
// needed.
void PrintLine(const char* line, void*)
{
    Line(line);
}

} // namespace

// The environment variable wins over WebServer/admin_password. An empty value counts as not set in
// both places, and an empty result tells CreateSuperUser to generate a password.
TString MCU_InitialAdminPassword(const TInI& ini)
{
    const char* env = std::getenv("T120_ADMIN_PASSWORD");
    if (env && env[0])
        return TString(env);
    const char* v = ini.GetString(MCU_Ini::kWebServer, "admin_password", nullptr);
    return TString(v && v[0] ? v : "");
}

// Gives exactly len characters or an empty text, so a caller can't mistake a partly filled
// password for a good one. The alphabet leaves out I, O, l, 0 and 1, which are easily misread.
TString MCU_RandomPassword(int len)
{
    static const char kAlphabet[] = "ABCDEFGHJKLMNPQRSTUVWXYZabcdefghijkmnopqrstuvwxyz23456789";
    const unsigned n = sizeof kAlphabet - 1;
    // n is 57 and 256 % 57 is 28, so limit is 228, which is 4 * 57. Bytes 228 to 255 are thrown
    // away; taking them modulo 57 would make the first 28 letters more likely than the rest.
    const unsigned limit = 256 - 256 % n; // no bias towards the first letters
    TString out;
    unsigned char buf[64];
    int tries = 0;
    // A full round of 64 bytes yields 57 usable ones on average, so 16 characters normally need
    // one round. The cap of 16 rounds keeps the loop finite when many bytes are rejected.
    while (out.Length() < len && tries++ < 16) {
        ssize_t got = getrandom(buf, sizeof buf, 0);
        if (got <= 0)
            return TString();
        for (ssize_t i = 0; i < got && out.Length() < len; i++)
            if (buf[i] < limit)
                out.Append(kAlphabet[buf[i] % n]);
    }
    return out.Length() == len ? out : TString();
}

// ---------------------------------------------------------------- central controller

MCU_GCC_Controller::MCU_GCC_Controller(const char* root, MCU_Controller_Sink* sink, int debugLevel) : sink(sink)
{
    // A constructor has no return value: the caller reads GetStartState to learn whether the
    // server is usable, and must delete the object either way.
    StartUp(root, debugLevel);
}

// The parameter object is local, so texts taken from its INI, such as the address pairs and the
// debug file name, are valid only until this method returns. Whatever is needed later has to be
// copied.
void MCU_GCC_Controller::StartUp(const char* root, int debugLevel)
{
    // Passing the sink lets an embedding host answer a provider's lookups ahead of the file.
    MCU_Parameter param(sink);
    param.SetDebugLevel(debugLevel);
    std::printf("VREL Multi-function Server,%ubit Linux edition, version: %s.\n\n\n", unsigned(sizeof(void*) * 8), SERVER_VERSION);
    std::fflush(stdout);

    if (!param.SetConfigFile(MCU_MakeFilePath(root, "t120.ini").Data())) {
        Line("Error: server config file is not found! ");
        startState = MCU_START_NO_CONFIG;
        return;
    }
    const TInI& ini = param.GetConfig();

    // Cache and options come before the conference provider, because its join callback reads
    // _options.
    _cache_mgr = new MCU_CacheMgr(MCU_MakeFilePath(root, "cache.ini").Data());
    _options.SetOptionFile(MCU_MakeFilePath(root, "meeting.ini").Data());
    _options.Load();

    TDebugSettings debug;
    // A level of 0 from the command line still overrides the file; only a negative one falls back
    // to Debug/level.
    debug.level = debugLevel >= 0 ? debugLevel : ini.GetInt(MCU_Ini::kDebug, "level", MCU_Ini::kWebDebugLevel);
    debug.policy = ini.GetInt(MCU_Ini::kDebug, "policy", MCU_Ini::kWebDebugPolicy);
    const char* file = ini.GetString(MCU_Ini::kDebug, "file", nullptr);
    // An empty file name is handed on as null, the same as a missing key.
    debug.file = file && file[0] ? file : nullptr;

    GCC_Provider_SAP* provider = nullptr;
    int rc = create_gcc_provider(&provider, this, &param);
    if (rc == 0 && provider) {
        gcc.store(provider);
        // The host gets a plain pointer; ownership stays here, and StopProviders destroys the
        // provider.
        if (sink)
            sink->gcc_provider = provider;
        // A missing key or 0 skips this call, so no dispatch threads are asked for and events wait
        // for the "run" command.
        uint32_t threads = ini.GetUint(MCU_Ini::kMcu, "dispatch_threads", 0);
        if (threads != 0)
            provider->dispatch_events(DISPATCH_THREADS, threads);
        MCU_AddressPair pairs[MCU_Ini::kMaxAddressPairs];
        int count = MCU_ReadAddressPairs(ini, MCU_Ini::kMcu, pairs, MCU_Ini::kMaxAddressPairs);
        for (int i = 0; i < count; i++) {
            std::printf("Starting T120 server on %s:%s...\n", pairs[i].host, pairs[i].port);
            Execute("listen", pairs[i].host, pairs[i].port);
        }
        std::fflush(stdout);
    } else {
        std::printf("Fail to load GCC, ret=%u.\n", unsigned(rc));
        std::fflush(stdout);
        // Start-up goes on to the web server, but this state sticks: later steps set startState
        // only while it is still MCU_START_NONE, so the first failure is the one reported.
        startState = MCU_START_NO_GCC;
    }

    StartWebServer(root, param, debug);
}

// Everything a request may need is set up before OpenListeners, since handlers can run as soon as
// the first port is open. An early return leaves the web pointer null, which StopProviders
// accepts.
void MCU_GCC_Controller::StartWebServer(const char* root, MCU_Parameter& param, const TDebugSettings& debug)
{
    const TInI& ini = param.GetConfig();
    // The provider's code lives in this library, so the library must stay loaded until the
    // provider is destroyed; the destructor unloads it last.
    auto factory = reinterpret_cast<WS_CreateProvider_Func>(
        webLibrary.LoadAndGetProcAddress(WS_LIBRARY_NAME, WS_CREATE_PROVIDER_SYMBOL));
    if (!factory) {
        // Clients reach conference control only through the web ports.
        Line("Error: web server library " WS_LIBRARY_NAME " or its " WS_CREATE_PROVIDER_SYMBOL " is not found.");
        if (startState == MCU_START_NONE)
            startState = MCU_START_NO_WEB;
        return;
    }
    WS_Prvoider_SAP* provider = nullptr;
    int rc = factory(&provider, nullptr);
    if (rc != 0 || !provider) {
        std::printf("Error: web server failed to start, ret=%d.\n", rc);
        std::fflush(stdout);
        if (startState == MCU_START_NONE)
            startState = MCU_START_NO_WEB;
        return;
    }
    // The atomic pointer is what StopProviders exchanges; a non-null value there means the
    // provider still has to be destroyed.
    web.store(provider);
    web_sap = provider;
    if (sink)
        sink->web_provider = provider;

    // The built-in modules by URL extension; the media modules are not part
    // of this program yet.
    GCC_Provider_SAP* conference = gcc.load();
    // With "" as the default, a missing option reads as an empty text in the module's buffer
    // instead of leaving it null.
    WP_SetOptionReader([](const char* key, char* buffer, int size) {
        _options.GetOptionString(key, buffer, size, "");
    });
    WP_SetActionHandler(WP_PageAction);
    struct {
        const char* extension;
        WebModule* module;
    } modules[] = {{"vrl", &vrlModule}, {"log", &logModule}, {"ws", &wsModule}, {"swf", &swfModule}};
    for (auto& m : modules) {
        // The conference pointer is null when conference control failed to start; the modules are
        // registered all the same.
        m.module->SetGCC(conference);
        provider->AddModule(m.extension, m.module);
    }

    if (_options.GetOption(MCU_Opt::kWebLog, 0) != 0) {
        int32_t on = 1;
        provider->SetOption(WS_OPT_ACCESS_LOG, &on, int(sizeof on));
    }

    // Copied into a TString because the INI object ends with StartUp while handlers go on using
    // the name.
    const char* logFile = ini.GetString(MCU_Ini::kWebServer, "log_file", nullptr);
    _log_file = TString(logFile ? logFile : "");
    _data_dir = MCU_DataDir(ini, root);
    _media_dir = MCU_MediaDir(ini, root);
    T_LOGI("Media store path: %s, data dir=%s", _media_dir.Data() ? _media_dir.Data() : "", _data_dir.Data());

    provider->SetOption(WS_OPT_DEBUG_SETTINGS, &debug, int(sizeof debug));
    TString docRoot = MCU_DocumentRoot(ini, root);
    provider->SetOption(WS_OPT_DOCUMENT_ROOT, docRoot.Data(), 0);
    for (const MCU_WebOptionKey& k : MCU_WEB_OPTION_KEYS) {
        // A missing key and an explicit 0 look alike here, and both leave the web server's own
        // value in place. A setting of 2147483648 is skipped below instead of turning into a
        // negative number.
        uint32_t v = ini.GetUint(MCU_Ini::kWebServer, k.key, 0);
        if (v != 0) {
            // Option values are 32-bit; a setting beyond that is refused.
            if (v > uint32_t(INT32_MAX))
                continue;
            int32_t value = int32_t(v);
            provider->SetOption(k.option, &value, int(sizeof value));
        }
    }

    // Each entry maps a URL extension to a module named by its value. Entries with an empty side
    // are passed over.
    if (TInISection* s = ini.GetSection(MCU_Ini::kWebModule))
        for (uint32_t i = 0; i < s->GetCount(); i++) {
            const TInIEntry& e = (*s)[i];
            if (e.key && e.key[0] && e.value && e.value[0])
                provider->AddModule(e.key, e.value);
        }
    // One variable serves all database entries, so it is still null after the loop when no module
    // supplied a connect function.
    void* connect = nullptr;
    if (TInISection* s = ini.GetSection(MCU_Ini::kWebDatabase))
        for (uint32_t i = 0; i < s->GetCount(); i++) {
            const TInIEntry& e = (*s)[i];
            if (e.key && e.value)
                provider->AddDbModule(e.key, e.value, &connect);
        }
    _dbconnect = reinterpret_cast<WDB_Connect_Func>(connect);
    // This is reported but doesn't end start-up or change startState.
    if (!_dbconnect)
        std::printf("\n\n\nFatal Error!!! Please make sure the root path [%s] of server doesn't contain any special "
                    "char.\n\n\n",
                    root);
    std::fflush(stdout);

    // The database path has to be set before CreateSuperUser, which looks up and may insert an
    // account.
    WP_Database::SetDatabase(MCU_MakeFilePath(root, "db/t120.db").Data());
    CreateSuperUser(ini);

    // Pages read the table unlocked, so it is complete before any listener
    // opens. Load only reads the configuration.
    if (_locale.Load(const_cast<TInI&>(ini)) != 0)
        Line("Can't load language resources.");

    // One open listener is enough to count as started; ports that failed were already reported on
    // the console.
    int opened = OpenListeners(ini);
    if (opened == 0) {
        Line("Error: no web listener could be opened.");
        if (startState == MCU_START_NONE)
            startState = MCU_START_NO_LISTENER;
        return;
    }
    // A failure here is printed only; the state still becomes MCU_START_STARTED if nothing failed
    // before.
    if (!tasks.StartTasks())
        Line("Error: the task thread could not be started.");
    if (startState == MCU_START_NONE)
        startState = MCU_START_STARTED;
}

void MCU_GCC_Controller::CreateSuperUser(const TInI& ini)
{
    // The empty password is a probe: only WP_DB_NO_USER means that the account is missing. Any
    // other result, a wrong password or a database error included, leaves the existing data alone,
    // so a restart doesn't reset the password.
    if (WP_Logon("admin", "", nullptr, nullptr, "camera") != WP_DB_NO_USER)
        return;
    TString password = MCU_InitialAdminPassword(ini);
    // Remembered because only a generated password is printed below; one that was configured is
    // not repeated on the console.
    const bool generated = password.IsEmpty();
    if (generated)
        password = MCU_RandomPassword(kRandomPasswordLength);
    // An empty password at this point means that random generation failed. It is turned into an
    // error, so no administrator account with an empty password is created. The account gets the
    // MD5/Base64 form, not the plain text.
    int rc = password.IsEmpty() ? int(WP_DB_ERROR)
                                : WP_CreateUser("admin", WP_MD5Base64(password.Data()).Data(), kSuperUserFlag, 0,
                                                "administrator", "", "", 100, nullptr);
    if (rc != WP_DB_OK) {
        Line("Failed to create admin user.");
        return;
    }
    Line("");
    Line("Super user 'admin' created!");
    Line("Super user has all privileges, can manage user and change system options.");
    // Shown once on the console only, never written to the debug log.
    if (generated)
        std::printf("Initial password of 'admin': %s\n", password.Data());
    Line("Please change the default password by launching web browser to open the URL that the server started on\n");
}

// Needs the web provider to be stored already. Returns how many ports opened; a port that fails is
// skipped and the rest are still tried.
int MCU_GCC_Controller::OpenListeners(const TInI& ini)
{
    WS_Prvoider_SAP* provider = web.load();
    MCU_Listener listeners[MCU_Ini::kMaxAddressPairs];
    int count = MCU_ReadWebListeners(ini, listeners, MCU_Ini::kMaxAddressPairs);
    int opened = 0;
    for (int i = 0; i < count; i++) {
        const char* host = listeners[i].host;
        const unsigned port = listeners[i].port;
        // The wildcard address is shown as "*" and is followed by a list of the addresses under
        // which the server can be reached.
        const bool any = std::strcmp(host, "0.0.0.0") == 0;
        std::printf("Starting  server on %s:%u...", any ? "*" : host, port);
        std::fflush(stdout);
        if (provider->Listen(host, port, 0, 0) != 0) {
            Line("Failure!");
            continue;
        }
        Line("OK.");
        opened++;
        if (!any)
            continue;
        Line("Server address list:");
        ifaddrs* list = nullptr;
        if (getifaddrs(&list) != 0)
            continue;
        // getifaddrs may return entries without an address, hence the null test before the family
        // is read. IPv6 and loopback entries are left out of the list.
        for (ifaddrs* a = list; a; a = a->ifa_next) {
            if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET)
                continue;
            char text[INET_ADDRSTRLEN];
            const auto* in = reinterpret_cast<const sockaddr_in*>(a->ifa_addr);
            if (!inet_ntop(AF_INET, &in->sin_addr, text, sizeof text) || std::strcmp(text, "127.0.0.1") == 0)
                continue;
            std::printf("\t\thttp://%s:%u\r\n", text, port);
        }
        freeifaddrs(list);
        std::fflush(stdout);
    }
    return opened;
}

// Can be called more than once, as by "stop" and then by the destructor: exchange hands each
// provider to one caller, and later calls find null. The lock is held throughout, so "print" can't
// dump a provider that is being destroyed.
void MCU_GCC_Controller::StopProviders()
{
    TAutoLock guard(stopLock);
    // Set under the lock before anything is torn down, so a "run" that arrives later returns 0
    // without entering the loop.
    stopped = true;
    // The web server's handlers may still be in the hand-over module, which
    // calls conference control: they end before conference control does.
    if (WS_Prvoider_SAP* w = web.exchange(nullptr)) {
        web_sap = nullptr;
        w->Destroy();
    }
    if (GCC_Provider_SAP* g = gcc.exchange(nullptr))
        g->destroy();
}

MCU_GCC_Controller::~MCU_GCC_Controller()
{
    // Does nothing if a "stop" already ran. The providers must end before the tasks, the cache and
    // the library that their handlers may use.
    StopProviders();
    // Queued releases run now; the cache is not used by a task any more.
    tasks.Stop(1);
    delete _cache_mgr;
    _cache_mgr = nullptr;
    _dbconnect = nullptr;
    Line("GCC unloaded.");
    // Comes last, because destroying the web provider still runs code from this library.
    webLibrary.Unload();
}

// Returns 0 for a handled command and 1 for null or unknown text, which the shell reports as
// unrecognized; "run" returns the result of the dispatch loop. Names are compared without regard
// to case, and the two arguments are unused.
int MCU_GCC_Controller::Execute(const char* command, const char*, const char*)
{
    if (!command)
        return 1;
    if (strcasecmp(command, "listen") == 0)
        return 0;
    if (strcasecmp(command, "run") == 0) {
        GCC_Provider_SAP* g = nullptr;
        {
            // The lock covers just the check and the load. If it were held during dispatch_events,
            // a "stop" from another thread would wait for as long as the loop runs.
            TAutoLock guard(stopLock);
            if (!stopped)
                g = gcc.load();
        }
        return g ? g->dispatch_events(DISPATCH_IN_CALLER, 0) : 0;
    }
    if (strcasecmp(command, "stop") == 0) {
        StopProviders();
        return 0;
    }
    if (strcasecmp(command, "help") == 0 || strcasecmp(command, "?") == 0) {
        Line("\tprint \tshow status of server.");
        return 0;
    }
    if (strcasecmp(command, "print") == 0) {
        // Held during the dump, so a concurrent "stop" has to wait until it is finished.
        TAutoLock guard(stopLock);
        if (GCC_Provider_SAP* g = gcc.load())
            g->dump(PrintLine, nullptr);
        std::printf("Page Access Count: %u\n", unsigned(_page_access_count.load()));
        std::fflush(stdout);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- callbacks

uint32_t MCU_ConferenceLogId(const char* name)
{
    // Gives log lines a number that stands for the conference in place of its name. The product
    // wraps modulo 2^32; "a" gives 3826002220, and a null or empty name gives the start value
    // 2166136261.
    uint32_t h = 2166136261u; // FNV-1a
    for (const char* p = name ? name : ""; *p; p++)
        h = (h ^ uint8_t(*p)) * 16777619u;
    return h;
}

int MCU_AdmissionCheck(int create, int flag, uint32_t kind, TBuffer* user_data, uint32_t rights, uint32_t needed)
{
    // Joins and servers below are admitted here; their own checks follow.
    if (!create || flag != 0)
        return 0;
    // All needed bits must be present: with needed 6, rights 2 are refused and rights 7 pass. A
    // needed value of 0 lets anyone create.
    if (needed != 0 && (rights & needed) != needed)
        return MCU_RESULT_ADMISSION_REFUSED;
    // Creating a meeting requires user data that begins with the 16-bit value 1; null, too short
    // or different data is refused.
    if (kind == CONF_KIND_MEETING) {
        uint16_t first = 0;
        TByteStream in(user_data);
        if (!user_data || !in.SafeReadUint16(first) || first != 1)
            return MCU_RESULT_ADMISSION_REFUSED;
    }
    return 0;
}

// Builds the address text, its NUL and a 16-bit 1, which explains the 3 extra bytes. A 9-character
// text gives 12 bytes: text at 0 to 8, NUL at 9, the number at 10 and 11. Without an address the
// text is empty and the reply has 3 bytes. Returns null when there is no memory; otherwise the
// caller owns the buffer.
TBuffer* MCU_AdmissionReply(const void* address, int address_length)
{
    char text[64] = "";
    if (address && address_length > 0)
        WP_Address(address, address_length, text, int(sizeof text));
    const uint32_t len = uint32_t(std::strlen(text));
    TPlainBuffer* reply = TPlainBuffer::New(len + 3);
    if (!reply)
        return nullptr;
    uint8_t* p = reply->Data();
    std::memcpy(p, text, len);
    p[len] = 0;
    const uint16_t one = 1;
    // Copied bytewise because the position depends on the text length and may be odd. The number
    // is in the machine's byte order.
    std::memcpy(p + len + 1, &one, sizeof one);
    return reply;
}

void MCU_GCC_Controller::on_conference_create_join_request(int create, const char* name, const char* user_name,
                                                           const char* admission_note, const void* address,
                                                           int address_length, int flag, TBuffer* conference_data,
                                                           TBuffer*& user_data, int& result)
{
    result = 0;
    // The host decides first and its refusal is final. It may also replace user_data, and the
    // check below then reads the replacement.
    if (sink) {
        sink->on_conference_create_join_request(create, name, user_name, admission_note, address, address_length,
                                                flag, conference_data, user_data, result);
        if (result != 0)
            return;
    }
    uint32_t kind = 0;
    GCC_Provider_SAP* g = gcc.load();
    GCC_Registry entry{CONF_PARAM_KIND_TYPE, CONF_PARAM_KIND_KEY, 0};
    // Without a provider or a registry entry the kind falls back to 0.
    if (!g || g->conference_get_registry(name, &entry) != 0)
        entry.value = 0;
    // The kind is in the low four bits: an entry of 0x21 gives kind 1.
    kind = entry.value & 15;
    const int needed = _options.GetOption(MCU_OPT_CREATE_FLAG, 0);
    // The account is looked up only for a create that needs rights; joins and unrestricted servers
    // skip it.
    const uint32_t rights = needed != 0 && create ? WP_GetUserFlag(user_name) : 0;
    result = MCU_AdmissionCheck(create, flag, kind, user_data, rights, uint32_t(needed));
    if (result != 0)
        return;
    // The caller takes this buffer over; the one it held stays with its owner.
    if (TBuffer* reply = MCU_AdmissionReply(address, address_length))
        user_data = reply;
}

// The callbacks log a line and go to the embedding host when there is one.
void MCU_GCC_Controller::on_conference_create_join_confirm(const char* name, int create, uint32_t node_id,
                                                           uint32_t super_node_id, uint32_t top_node_id,
                                                           int registry_count, GCC_Registry* registry,
                                                           TBuffer* conference_data, TBuffer* user_data, int result)
{
    T_LOGV("on_conference_create_join_confirm,conf_name=%s,create=%u,\nlocal id=%x,super id=%x,top id= %x,result=%d\n",
           TDebugSafeText(name).c_str(), unsigned(create), node_id, super_node_id, top_node_id, result);
    if (sink)
        sink->on_conference_create_join_confirm(name, create, node_id, super_node_id, top_node_id, registry_count,
                                                registry, conference_data, user_data, result);
}

// Passed on with node 0 through this class's own terminate callback, so the log shows both lines
// and the host needs to handle one kind of ending.
void MCU_GCC_Controller::on_conference_disconnected_indication(const char* name, int reason)
{
    T_LOGV("on_conference_disconnected_indication,reason=%d\n", reason);
    // The end of the conference for this node: the host hears it as that.
    on_conference_terminate_indication(name, 0, reason);
}

void MCU_GCC_Controller::on_conference_terminate_indication(const char* name, uint32_t who, int reason)
{
    T_LOGV("on_conference_terminate_indication,reason=%d,who=%u\n", reason, who);
    if (sink)
        sink->on_conference_terminate_indication(name, who, reason);
}

void MCU_GCC_Controller::on_conference_node_disconnect_indication(const char* name, uint32_t node, uint32_t first,
                                                                  uint32_t last)
{
    T_LOGV("on_conference_node_disconnect_indication,node id=%x,from=%x,to=%x\n", node, first, last);
    if (sink)
        sink->on_conference_node_disconnect_indication(name, node, first, last);
}

void MCU_GCC_Controller::on_conference_roster_report_indication(const char* name, const GCC_Node_Record** added,
                                                                int added_count, const GCC_Node_Record** removed,
                                                                int removed_count, const GCC_Node_Record** updated,
                                                                int updated_count)
{
    T_LOGV("on_conference_roster_report_indication,add=%d,remove=%d,update=%d\n", added_count, removed_count,
           updated_count);
    if (sink)
        sink->on_conference_roster_report_indication(name, added, added_count, removed, removed_count, updated,
                                                     updated_count);
}

void MCU_GCC_Controller::on_conference_set_lock_indication(const char* name, uint32_t node, int lock)
{
    if (sink)
        sink->on_conference_set_lock_indication(name, node, lock);
}

void MCU_GCC_Controller::on_conference_set_parameter_indication(const char* name, uint32_t sender,
                                                                const GCC_Session_Key* key, TBuffer* data,
                                                                int registry_count, const GCC_Registry* registry)
{
    if (sink)
        sink->on_conference_set_parameter_indication(name, sender, key, data, registry_count, registry);
}

void MCU_GCC_Controller::on_send_data_indication(const char* name, uint32_t initiator, uint32_t channel,
                                                 const TBuffer* data, int uniform)
{
    if (sink)
        sink->on_send_data_indication(name, initiator, channel, data, uniform);
}

void MCU_GCC_Controller::on_conductor_assign_confirm(const char* name, int result)
{
    T_LOGV("on_conductor_assign_confirm,confid=%u,result=%d\n", MCU_ConferenceLogId(name), result);
    if (sink)
        sink->on_conductor_assign_confirm(name, result);
}

void MCU_GCC_Controller::on_conductor_assign_indication(const char* name, uint32_t old_conductor,
                                                        uint32_t new_conductor)
{
    T_LOGV("on_conductor_assign_indication,confid=%u,new_conductor=%x\n", MCU_ConferenceLogId(name), new_conductor);
    if (sink)
        sink->on_conductor_assign_indication(name, old_conductor, new_conductor);
}

void MCU_GCC_Controller::on_conductor_release_indication(const char* name, uint32_t conductor)
{
    T_LOGV("on_conductor_release_indication,confid=%u,result=%d\n", MCU_ConferenceLogId(name), 0);
    if (sink)
        sink->on_conductor_release_indication(name, conductor);
}

void MCU_GCC_Controller::on_conductor_please_indication(const char* name, uint32_t requester)
{
    T_LOGV("on_conductor_please_indication,confid=%u,request=%x\n", MCU_ConferenceLogId(name), requester);
    if (sink)
        sink->on_conductor_please_indication(name, requester);
}

// Without a host, result keeps the value the caller put in; unlike the join request, nothing sets
// it to 0 first.
void MCU_GCC_Controller::on_conductor_give_indication(const char* name, uint32_t conductor, int& result)
{
    T_LOGV("on_conductor_give_indication,confid=%u,current_conductor=%x\n", MCU_ConferenceLogId(name), conductor);
    if (sink)
        sink->on_conductor_give_indication(name, conductor, result);
}

void MCU_GCC_Controller::on_conductor_permission_ask_indication(const char* name, uint32_t requester, int ask)
{
    T_LOGV("on_conductor_permission_ask_indication,confid=%u,request_id=%x,grant=%d\n", MCU_ConferenceLogId(name),
           requester, ask);
    if (sink)
        sink->on_conductor_permission_ask_indication(name, requester, ask);
}

void MCU_GCC_Controller::on_conductor_permission_grant_indication(const char* name, const uint32_t* granted,
                                                                  uint32_t granted_count, const uint32_t* second,
                                                                  uint32_t second_count)
{
    T_LOGV("on_conductor_permission_grant_indication,confid=%u,grant_count=%u\n", MCU_ConferenceLogId(name),
           granted_count);
    if (sink)
        sink->on_conductor_permission_grant_indication(name, granted, granted_count, second, second_count);
}

// ---------------------------------------------------------------- shell

MCU_Controller::~MCU_Controller()
{
    T_LOGI("MCU_Controller::~MCU_Controller()");
    // Waits for a command still inside Execute. After a completed Start the pointer is already
    // null and the delete does nothing.
    TAutoLock guard(lock);
    delete controller;
    controller = nullptr;
}

// The first argument is the root directory, the second the debug level. Blocks until the dispatch
// loop or the console ends. Returns 1 when start-up failed, otherwise the loop's result, or 0 when
// no loop ran.
int MCU_Controller::Start(int argc, char** argv, int runMode, MCU_Controller_Sink* sink)
{
    char root[256] = "";
    int level = -1;
    if (argc < 2) {
        TGetFilePathName(root, sizeof root, nullptr);
    } else {
        // A root longer than 255 characters is cut to fit.
        std::snprintf(root, sizeof root, "%s", argv[1]);
        // Text that is no number becomes level 0, which counts as given; a negative number leaves
        // the choice to the file.
        if (argc >= 3)
            level = int(std::strtol(argv[2], nullptr, 10));
    }
    // Built outside the lock, since start-up can take long and a "stop" must be able to take the
    // lock and leave its request meanwhile.
    MCU_GCC_Controller* c = new MCU_GCC_Controller(root, sink, level);
    bool stop = false;
    {
        TAutoLock guard(lock);
        // Publishing the pointer and reading the flag in one locked step leaves no gap: a "stop"
        // either came earlier and is seen here, or comes later and finds the controller.
        controller = c;
        stop = stopRequested;
    }
    int ret = 0;
    if (c->GetStartState() != MCU_START_STARTED) {
        ret = 1;
    } else if (runMode && !stop) {
        c->runMode = 1;
        // Calls the inner controller directly. The shell's own Execute would hold the lock for the
        // whole loop and keep "stop" out.
        ret = c->Execute("run", "", "");
    }
    // The console is offered even after a failed start; the return value still tells of the
    // failure.
    if (!runMode)
        UILoop(stdin);
    // Waits for a running command, so the controller isn't deleted underneath it.
    TAutoLock guard(lock);
    controller = nullptr;
    delete c;
    return ret;
}

int MCU_Controller::Execute(const char* command, const char* argument1, const char* argument2)
{
    if (!command)
        return 1;
    if (strcasecmp(command, "debug") == 0 || strcasecmp(command, "dump") == 0 || strcasecmp(command, "reclaim") == 0)
        return 0; // no process pool allocator exists
    // Goes on after printing, so the inner controller adds its own help lines.
    if (strcasecmp(command, "help") == 0 || strcasecmp(command, "?") == 0) {
        Line("\thelp or ? \t\tprint this screen.");
        Line("\texit      \t\texit.");
    }
    // Held for the whole command, which keeps Start from deleting the controller while it is in
    // use.
    TAutoLock guard(lock);
    if (!controller && strcasecmp(command, "stop") == 0) {
        // Start-up is still running: the run that follows is skipped.
        stopRequested = true;
        return 0;
    }
    if (!controller || controller->Execute(command, argument1, argument2) != 0) {
        Line("Unrecognized command. type 'help' or '?' for help.");
        return 1;
    }
    return 0;
}

// Splits at spaces only; a tab belongs to a word. "print  a b c" gives "print", "a" and "b", and
// the rest is ignored. Missing words become empty texts, so the caller can use all three.
void MCU_Controller::SplitLine(const char* line, char (*words)[256])
{
    for (int w = 0; w < 3; w++) {
        while (*line == ' ')
            line++;
        int n = 0;
        while (*line && *line != ' ') {
            // Characters beyond 255 are skipped, not carried into the next word, and one byte
            // stays free for the NUL.
            if (n < 255)
                words[w][n++] = *line;
            line++;
        }
        words[w][n] = 0;
    }
}

// Ends on "exit", end of input or a read error. The prompt waits half a second at first and after
// a non-empty line, but comes back at once after an empty one.
void MCU_Controller::UILoop(FILE* in)
{
    bool pause = true;
    for (;;) {
        if (pause)
            usleep(500000);
        std::fputs("VREL Console>", stdout);
        std::fflush(stdout);
        char line[256];
        if (!std::fgets(line, sizeof line, in))
            return;
        size_t len = std::strlen(line);
        // A line of up to 254 characters fits with its newline. A last line without a newline also
        // takes the other branch, where the first fgetc reports the end and nothing is lost.
        if (len > 0 && line[len - 1] == '\n') {
            line[--len] = 0;
        } else {
            // A longer line is cut here; the rest of it is dropped.
            int ch;
            while ((ch = std::fgetc(in)) != EOF && ch != '\n') {
            }
        }
        // Removes the carriage return of input with CR LF line ends, which would otherwise stick
        // to the last word.
        if (len > 0 && line[len - 1] == '\r')
            line[--len] = 0;
        pause = len > 0;
        if (len == 0)
            continue;
        char words[3][256];
        SplitLine(line, words);
        if (strcasecmp(words[0], "exit") == 0)
            return;
        // A line of nothing but spaces has a length but no command word.
        if (words[0][0])
            Execute(words[0], words[1], words[2]);
    }
}

// Exists while MCU_ServiceRun is running, which is how MCU_ServiceStop reaches it.
static MCU_Controller* _NodeController = nullptr;

// Blocks until the service has ended. The shell is created before Start, so a stop can reach it
// during start-up.
int MCU_ServiceRun(int argc, char** argv, MCU_Controller_Sink* sink)
{
    if (!_NodeController)
        _NodeController = new MCU_Controller;
    int ret = _NodeController->Start(argc, argv, 1, sink);
    delete _NodeController;
    _NodeController = nullptr;
    return ret;
}

// Returns -1 when no service is running. A 0 means that the stop was passed on, not that
// MCU_ServiceRun has returned.
int MCU_ServiceStop()
{
    if (!_NodeController)
        return -1;
    _NodeController->Execute("stop", "", "");
    return 0;
}
