// The server's three INI files: "t120.ini" (server configuration, read at
// start-up and handed to the protocol providers as their parameter lookup),
// "meeting.ini" (run-time options, the global _options) and "cache.ini" (three
// rings of the ten most recent items, the global _cache_mgr).
//
// Every save writes a temporary file beside the target and renames it over
// the target, so a crash during a save leaves the old file whole.
#pragma once

#include <cstdint>

#include "TInI.h"
#include "TS_Interface.h"
#include "TString.h"
#include "TThread.h"

// ---- "t120.ini" ----

// Section and key names the application itself reads (the protocol keys of
// section MCU belong to the providers that read them).
namespace MCU_Ini {
constexpr const char* kMcu = "MCU";
constexpr const char* kDebug = "Debug";
constexpr const char* kWebServer = "WebServer";
constexpr const char* kMedia = "Media";
constexpr const char* kWebModule = "Web_Module";
constexpr const char* kWebDatabase = "Web_Database";
constexpr const char* kLanguage = "Language";
// Numbered address pairs: "host"/"port", then "host%d"/"port%d" for 1..99.
constexpr int kMaxAddressPairs = 100;
// Defaults of the web server's debug settings.
constexpr int kWebDebugLevel = 0;
constexpr int kWebDebugPolicy = 11;
} // namespace MCU_Ini

// The host callback interface's two lookups, asked before "t120.ini". An
// embedding host answers a lookup with 0; any other result lets the file
// answer.
class MCU_ParameterSink {
public:
    virtual int GetParameterString(const char* key, const char** value) = 0;
    virtual int GetParameterUlong(const char* key, uint32_t* value) = 0;

protected:
    ~MCU_ParameterSink() = default;
};

// The parameter interface of the protocol providers, over "t120.ini". Lives
// only while the controller is being built; the providers keep no pointer.
class MCU_Parameter : public T_Provider_Parameter {
public:
    explicit MCU_Parameter(MCU_ParameterSink* sink = nullptr) : sink(sink) {}
    MCU_Parameter(const MCU_Parameter&) = delete;
    MCU_Parameter& operator=(const MCU_Parameter&) = delete;

    // False when the file cannot be opened or holds nothing.
    bool SetConfigFile(const char* path);
    // The command-line level; -1 when none was given.
    void SetDebugLevel(int level) { debugLevel = level; }
    int GetDebugLevel() const { return debugLevel; }
    const TInI& GetConfig() const { return config; }

    // "debug_file" reads Debug/file, any other key MCU/<key>. A missing or
    // empty value is T120_RESULT_NOT_FOUND.
    int GetParameterString(const char* key, const char** value) const override;
    // "debug_level" is the command-line level when one was given, else
    // Debug/level; "debug_policy" reads Debug/policy; any other key
    // MCU/<key>. A missing key gives 0 and T120_RESULT_NOT_FOUND.
    int GetParameterUlong(const char* key, uint32_t* value) const override;

private:
    int debugLevel = -1;
    TInI config{0};
    MCU_ParameterSink* sink;
};

// Key names of address pair i of a section: "host"/"port" for 0, else
// "host%d"/"port%d". Buffers of 8 bytes suffice.
void MCU_AddressPairKeys(int i, char* hostKey, char* portKey, int size);

// One address pair of a section; both texts point into the INI object.
struct MCU_AddressPair {
    const char* host;
    const char* port;
};

// The section's address pairs in walk order, stopping at the first pair
// whose host or port is missing. Returns how many were stored (at most max).
int MCU_ReadAddressPairs(const TInI& ini, const char* section, MCU_AddressPair* out, int max);

// One web listener setting.
struct MCU_Listener {
    const char* host; // points into the INI object
    uint32_t port;
};

// The web listeners: the WebServer pairs up to the first port that is 0.
int MCU_ReadWebListeners(const TInI& ini, MCU_Listener* out, int max);

// The web server numeric settings and the option each one sets.
struct MCU_WebOptionKey {
    const char* key;
    int option; // WS_OPT_* of the web server
};
extern const MCU_WebOptionKey MCU_WEB_OPTION_KEYS[8];

// dir, a "/" when dir does not end in one, then name.
TString MCU_MakeFilePath(const char* dir, const char* name);
// WebServer/document_root, or root/doc.
TString MCU_DocumentRoot(const TInI& ini, const char* root);
// WebServer/data_dir, or root/data, always ending in "/".
TString MCU_DataDir(const TInI& ini, const char* root);
// Media/video_dir with "\" as "/", relative to root unless it starts with
// "/" or holds ":", ending in "/"; empty when not configured.
TString MCU_MediaDir(const TInI& ini, const char* root);

// ---- "meeting.ini" ----

namespace MCU_Opt {
constexpr const char* kSection = "Options";
constexpr const char* kSelfReg = "self_reg";
constexpr const char* kSelfMeeting = "self_meeting";
constexpr const char* kWebLog = "web_log";
constexpr const char* kStorageSize = "storage_size";
// Readers take this storage size when the key is missing.
constexpr int kDefaultStorageSize = 1024;
} // namespace MCU_Opt

// The values written when "meeting.ini" cannot be read.
struct MCU_OptionDefault {
    const char* key;
    const char* value;
};
extern const MCU_OptionDefault MCU_OPTION_DEFAULTS[4];

// The option store; every operation takes the lock.
class MCU_Options {
public:
    MCU_Options() = default;
    MCU_Options(const MCU_Options&) = delete;
    MCU_Options& operator=(const MCU_Options&) = delete;

    void SetOptionFile(const char* path);
    // save 0: reload the file (1 when text was read, 0 missing or empty).
    // save 1: write the whole store (1 written, 0 not; the old file stays).
    int Update(int save);
    // Loads the file; when it cannot be read, sets the four defaults and
    // writes them. 1 when the store holds the file's or the written values.
    int Load();
    // In memory only until Update(1). False for a null key or value, or a
    // key or value holding a line break (it would change the file's lines).
    bool SetOption(const char* key, const char* value);
    // The value as a (32-bit) integer, or def when missing.
    int GetOption(const char* key, int def);
    // Copies the value, else def, into buf (at most len - 1 characters and
    // a NUL) and returns buf; with neither, buf is "" and the result null.
    char* GetOptionString(const char* key, char* buf, int len, const char* def);

private:
    TInI ini{1};
    TString path;
    TThreadMutexRecursive lock;
};

extern MCU_Options _options;

// ---- "cache.ini" ----

// A ring of the ten most recent texts, newest first.
class MCU_Cache {
public:
    enum { kCapacity = 10 };
    MCU_Cache() = default;
    ~MCU_Cache();
    MCU_Cache(const MCU_Cache&) = delete;
    MCU_Cache& operator=(const MCU_Cache&) = delete;

    // Adds a copy of text as the newest item, replacing the oldest of a full
    // ring. False (ring unchanged) for null text or no memory.
    bool Enqueue(const char* text);
    // Appends the items newest first, each in double quotes, separated by
    // ","; nothing is escaped. Returns the count written.
    unsigned Serialize(TString& out);
    // Loads the ring from a section (the first entry ends up newest);
    // false when the section is missing.
    bool Init(const TInI& ini, const char* section);
    // Writes the items newest first, keyed by slot index; *changes gets the
    // change count that the written state includes. False when the INI
    // object refused an entry. "modified" stays set until ClearModified.
    bool Save(TInI& ini, const char* section, uint32_t* changes = nullptr);
    int IsModified();
    // After the file holding a Save was written: forgets the changes that
    // Save wrote, keeping those made since.
    void ClearModified(uint32_t changes);
    uint32_t GetCount();

private:
    // Calls f(slot, text) newest first.
    template <class F>
    void Walk(F f);

    uint32_t newest = 0;
    TArray<char*, 10, TArrayAllocator> items;
    uint32_t changes = 0; // adds not yet in a written file

    TThreadMutexRecursive lock;
};

class MCU_CacheMgr {
public:
    explicit MCU_CacheMgr(const char* path);
    ~MCU_CacheMgr();
    MCU_CacheMgr(const MCU_CacheMgr&) = delete;
    MCU_CacheMgr& operator=(const MCU_CacheMgr&) = delete;

    MCU_Cache& LastRecorded() { return rings[0]; }
    MCU_Cache& Hot() { return rings[1]; }
    MCU_Cache& Recommended() { return rings[2]; }

    // Writes the file when a ring changed (1 when nothing changed). A ring's
    // "modified" is cleared only when the file was written.
    bool Save();

    static const char* const kSections[3];

private:
    TString path;
    MCU_Cache rings[3];
};

extern MCU_CacheMgr* _cache_mgr;
