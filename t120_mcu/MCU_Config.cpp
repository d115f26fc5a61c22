/*
 * Answers configuration questions from an optional sink and ini files, and keeps two stores that
 * can be written back to disk: an options section and three rings of recent texts. Parameter
 * lookups ask the sink first and fall back to the ini. The free helpers turn ini entries into
 * listener lists and directory paths, filling in defaults. Options and rings each guard their
 * state with their own lock. Rings are loaded on construction of their manager and saved by it,
 * using a change counter to skip needless writes.
 */
#include "MCU_Config.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TDebug.h"

MCU_Options _options;
MCU_CacheMgr* _cache_mgr = nullptr;

namespace {
bool HasLineBreak(const char* s)
{
    return std::strpbrk(s, "\r\n") != nullptr;
}
} // namespace

// ---------------------------------------------------------------------------
// MCU_Parameter

bool MCU_Parameter::SetConfigFile(const char* path)
{
    return path && config.Open(path) == 1;
}

// A result of 0 means found. An empty ini entry counts as missing here, so the caller gets null
// and the not-found code rather than an empty string.
int MCU_Parameter::GetParameterString(const char* key, const char** value) const
{
    if (!key || !value)
        return T120_RESULT_INVALID_ARGUMENT;
    // Any non-zero result from the sink only means that the ini is tried next.
    if (sink && sink->GetParameterString(key, value) == 0)
        return 0;
    const char* v = std::strcmp(key, "debug_file") == 0 ? config.GetString(MCU_Ini::kDebug, "file", nullptr)
                                                        : config.GetString(MCU_Ini::kMcu, key, nullptr);
    if (!v || !*v) {
        *value = nullptr;
        return T120_RESULT_NOT_FOUND;
    }
    *value = v;
    return 0;
}

// Unlike the string lookup, an entry that is present but empty is still converted and reported as
// found. A missing one sets the value to 0 along with the not-found code.
int MCU_Parameter::GetParameterUlong(const char* key, uint32_t* value) const
{
    if (!key || !value)
        return T120_RESULT_INVALID_ARGUMENT;
    if (sink && sink->GetParameterUlong(key, value) == 0)
        return 0;
    int ret = 0;
    // A debugLevel of 0 or more overrides the ini; a negative one leaves the decision to the ini's
    // debug section.
    if (std::strcmp(key, "debug_level") == 0 && debugLevel >= 0) {
        *value = static_cast<uint32_t>(debugLevel);
    } else {
        const char* v;
        if (std::strcmp(key, "debug_level") == 0)
            v = config.GetString(MCU_Ini::kDebug, "level", nullptr);
        else if (std::strcmp(key, "debug_policy") == 0)
            v = config.GetString(MCU_Ini::kDebug, "policy", nullptr);
        else
            v = config.GetString(MCU_Ini::kMcu, key, nullptr);
        if (v) {
            *value = TString::ToULong(v);
        } else {
            *value = 0;
            ret = T120_RESULT_NOT_FOUND;
        }
    }
    T_LOGI("GetParameter: %s=%d ret=%d", TDebugSafeText(key).c_str(), static_cast<int>(*value), ret);
    return ret;
}

// ---------------------------------------------------------------------------
// "t120.ini" helpers

void MCU_AddressPairKeys(int i, char* hostKey, char* portKey, int size)
{
    // The first pair has no number: index 0 gives "host" and "port", index 1 gives "host1" and
    // "port1".
    if (i == 0) {
        std::snprintf(hostKey, size, "host");
        std::snprintf(portKey, size, "port");
    } else {
        std::snprintf(hostKey, size, "host%d", i);
        std::snprintf(portKey, size, "port%d", i);
    }
}

int MCU_ReadAddressPairs(const TInI& ini, const char* section, MCU_AddressPair* out, int max)
{
    int n = 0;
    // The first incomplete pair ends the list, so with host, host1 and host3 configured only two
    // pairs are returned.
    for (int i = 0; i < MCU_Ini::kMaxAddressPairs && n < max; ++i) {
        // Eight bytes hold "host", three digits and the NUL; a longer index would be cut by
        // snprintf.
        char hk[8], pk[8];
        MCU_AddressPairKeys(i, hk, pk, sizeof hk);
        const char* host = ini.GetString(section, hk, nullptr);
        const char* port = ini.GetString(section, pk, nullptr);
        if (!host || !port)
            break;
        out[n++] = MCU_AddressPair{host, port};
    }
    return n;
}

int MCU_ReadWebListeners(const TInI& ini, MCU_Listener* out, int max)
{
    MCU_AddressPair pairs[MCU_Ini::kMaxAddressPairs];
    // The local array has only kMaxAddressPairs elements, whatever room the caller offers.
    if (max > MCU_Ini::kMaxAddressPairs)
        max = MCU_Ini::kMaxAddressPairs;
    int found = MCU_ReadAddressPairs(ini, MCU_Ini::kWebServer, pairs, max);
    int n = 0;
    for (; n < found; ++n) {
        uint32_t port = TString::ToULong(pairs[n].port);
        // A zero port ends the list instead of being skipped, so later pairs are dropped too.
        if (port == 0)
            break;
        out[n] = MCU_Listener{pairs[n].host, port};
    }
    return n;
}

const MCU_WebOptionKey MCU_WEB_OPTION_KEYS[8] = {
    {"max_channels_per_thread", 3}, {"max_threads", 2}, {"max_handler", 4},     {"stack_size_thread", 5},
    {"stack_size_handler", 6},      {"timeout", 1},     {"session_timeout", 7}, {"max_keep_alive", 8},
};

TString MCU_MakeFilePath(const char* dir, const char* name)
{
    TString s(dir ? dir : "");
    if (!s.EndsWith('/'))
        s.Append('/');
    s.Append(name ? name : "");
    return s;
}

TString MCU_DocumentRoot(const TInI& ini, const char* root)
{
    const char* v = ini.GetString(MCU_Ini::kWebServer, "document_root", nullptr);
    return v ? TString(v) : MCU_MakeFilePath(root, "doc");
}

TString MCU_DataDir(const TInI& ini, const char* root)
{
    const char* v = ini.GetString(MCU_Ini::kWebServer, "data_dir", nullptr);
    TString s = v && *v ? TString(v) : MCU_MakeFilePath(root, "data");
    if (!s.EndsWith('/'))
        s.Append('/');
    return s;
}

// An empty result means no directory is configured; any other ends in a slash. With root "/srv",
// the entry "rec\a" becomes "/srv/rec/a/", while "D:\v" becomes "D:/v/" because a colon marks it
// as absolute.
TString MCU_MediaDir(const TInI& ini, const char* root)
{
    const char* v = ini.GetString(MCU_Ini::kMedia, "video_dir", nullptr);
    TString s(v && *v ? v : "");
    if (s.IsEmpty())
        return s;
    s.Replace('\\', '/');
    if (!s.StartsWith('/') && s.IndexOf(':') < 0)
        s = MCU_MakeFilePath(root, s);
    if (!s.EndsWith('/'))
        s.Append('/');
    return s;
}

// ---------------------------------------------------------------------------
// MCU_Options

const MCU_OptionDefault MCU_OPTION_DEFAULTS[4] = {
    {MCU_Opt::kSelfReg, "1"},
    {MCU_Opt::kSelfMeeting, "1"},
    {MCU_Opt::kWebLog, "0"},
    {MCU_Opt::kStorageSize, "1024"},
};

void MCU_Options::SetOptionFile(const char* p)
{
    TAutoLock l(lock);
    path = p ? p : "";
}

// Returns 0 without touching the ini while no path is set. The lock must be recursive, because
// Load calls this and SetOption while already holding it.
int MCU_Options::Update(int save)
{
    TAutoLock l(lock);
    if (path.IsEmpty())
        return 0;
    if (save)
        return ini.Save(path) ? 1 : 0;
    return ini.Open(path) == 1 ? 1 : 0;
}

// When the file cannot be opened, the defaults are set and written out at once. If that write
// fails the result is 0, but the defaults still apply in memory.
int MCU_Options::Load()
{
    TAutoLock l(lock);
    if (Update(0))
        return 1;
    for (const MCU_OptionDefault& d : MCU_OPTION_DEFAULTS)
        SetOption(d.key, d.value);
    return Update(1);
}

bool MCU_Options::SetOption(const char* key, const char* value)
{
    if (!key || !*key || !value || HasLineBreak(key) || HasLineBreak(value))
        return false;
    TAutoLock l(lock);
    return ini.SetString(MCU_Opt::kSection, key, value) == 1;
}

int MCU_Options::GetOption(const char* key, int def)
{
    if (!key)
        return def;
    TAutoLock l(lock);
    const char* v = ini.GetString(MCU_Opt::kSection, key, nullptr);
    return v ? TString::ToLong(v) : def;
}

// With neither a value nor a default, buf becomes empty and null is returned. A long value is cut
// to fit: "1024" with len 4 gives "102".
char* MCU_Options::GetOptionString(const char* key, char* buf, int len, const char* def)
{
    if (!buf || len <= 0)
        return nullptr;
    TAutoLock l(lock);
    const char* v = key ? ini.GetString(MCU_Opt::kSection, key, nullptr) : nullptr;
    if (!v)
        v = def;
    if (!v) {
        buf[0] = 0;
        return nullptr;
    }
    size_t n = std::strlen(v);
    if (n > static_cast<size_t>(len - 1))
        n = static_cast<size_t>(len - 1);
    // Copied while the lock is held, since a concurrent SetOption could change the stored text.
    std::memcpy(buf, v, n);
    buf[n] = 0;
    return buf;
}

// ---------------------------------------------------------------------------
// MCU_Cache

MCU_Cache::~MCU_Cache()
{
    for (uint32_t i = 0; i < items.GetCount(); ++i)
        std::free(items[i]);
}

bool MCU_Cache::Enqueue(const char* text)
{
    // A line break could not be written back as one entry.
    if (!text || HasLineBreak(text))
        return false;
    char* copy = TStringTraits::TStrDup(text);
    if (!copy)
        return false;
    TAutoLock l(lock);
    if (items.GetCount() < kCapacity) {
        // The ring owns a copy only once it is stored, so a failed Add must free it here.
        if (!items.Add(copy)) {
            std::free(copy);
            return false;
        }
        newest = items.GetCount() - 1;
    } else {
        // Once full, the slot after the newest holds the oldest text. With a capacity of 4 and
        // newest at 3, the next text replaces slot 0.
        newest = (newest + 1) % kCapacity;
        std::free(items[newest]);
        items[newest] = copy;
    }
    ++changes;
    return true;
}

// Visits texts from newest to oldest; the caller must hold the lock. In a full ring of 4 with
// newest at 1, the slots come in the order 1, 0, 3, 2.
template <class F>
void MCU_Cache::Walk(F f)
{
    uint32_t n = items.GetCount();
    for (uint32_t i = 0; i < n; ++i) {
        uint32_t slot = newest < i ? newest + kCapacity - i : newest - i;
        if (slot >= n)
            break;
        f(slot, items[slot]);
    }
}

// Appends to out without clearing it, newest first, as in "b","a". An empty ring adds nothing and
// returns 0.
unsigned MCU_Cache::Serialize(TString& out)
{
    TAutoLock l(lock);
    unsigned written = 0;
    Walk([&](uint32_t, const char* text) {
        if (written)
            out.Append(',');
        out.Append('"').Append(text).Append('"');
        ++written;
    });
    return written;
}

bool MCU_Cache::Init(const TInI& ini, const char* section)
{
    TAutoLock l(lock);
    const TInISection* s = section ? ini.GetSection(section) : nullptr;
    if (s) {
        // Save writes the newest text first, so reading backwards enqueues it last and makes it
        // newest again. Items a, b, c are enqueued as c, b, a. Position decides the order, not the
        // key.
        for (uint32_t i = s->GetCount(); i-- > 0;) {
            char* key;
            char* value;
            if (s->GetItemAt(static_cast<int>(i), key, value) && value)
                Enqueue(value);
        }
    }
    // Enqueue counted every loaded text as a change, though these already match the file.
    changes = 0;
    return s != nullptr;
}

bool MCU_Cache::Save(TInI& ini, const char* section, uint32_t* written)
{
    TAutoLock l(lock);
    bool ok = true;
    Walk([&](uint32_t slot, const char* text) {
        char key[12];
        std::snprintf(key, sizeof key, "%u", slot);
        // SetString stands before ok so that the remaining items are still written after one
        // fails.
        ok = ini.SetString(section, key, text) == 1 && ok;
    });
    // Taken under the same lock as the walk, so the number covers exactly the changes that the
    // written texts include.
    if (written)
        *written = changes;
    return ok;
}

int MCU_Cache::IsModified()
{
    TAutoLock l(lock);
    return changes != 0;
}

// Subtracts instead of zeroing, so texts added during the file write stay marked: 7 changes less 5
// written leaves 2 for the next save.
void MCU_Cache::ClearModified(uint32_t written)
{
    TAutoLock l(lock);
    changes = changes >= written ? changes - written : 0;
}

uint32_t MCU_Cache::GetCount()
{
    TAutoLock l(lock);
    return items.GetCount();
}

// ---------------------------------------------------------------------------
// MCU_CacheMgr

const char* const MCU_CacheMgr::kSections[3] = {"LastRecorded", "Hot", "Recommended"};

MCU_CacheMgr::MCU_CacheMgr(const char* p) : path(p ? p : "")
{
    TInI ini(0);
    if (!path.IsEmpty())
        ini.Open(path);
    for (int i = 0; i < 3; ++i)
        rings[i].Init(ini, kSections[i]);
}

// Writes changes not yet saved; a failure here is not reported to anyone.
MCU_CacheMgr::~MCU_CacheMgr()
{
    Save();
}

bool MCU_CacheMgr::Save()
{
    if (!rings[0].IsModified() && !rings[1].IsModified() && !rings[2].IsModified())
        return true;
    if (path.IsEmpty())
        return false;
    TInI ini(0);
    uint32_t written[3] = {0, 0, 0};
    bool ok = true;
    // The ini starts empty, so unmodified rings must be put in as well or their sections would be
    // missing from the file.
    for (int i = 0; i < 3; ++i)
        ok = rings[i].Save(ini, kSections[i], &written[i]) && ok;
    // Returning before the counters are cleared keeps the rings modified, so a later Save tries
    // again.
    if (!ini.Save(path))
        return false;
    if (!ok)
        T_LOGW("MCU_CacheMgr::Save: an item could not be written");
    for (int i = 0; i < 3; ++i)
        rings[i].ClearModified(written[i]);
    return true;
}
