/*
 * Loads the site's language files and answers lookups in them. Load reads the configuration's
 * language section into entries, picks the default and raises ready last; the lookups test ready
 * first and find nothing while it is down. GetLanguage turns a browser-style list into a file,
 * GetString reads a text from it, and ToHTML offers the entries as a select box. The entries own
 * the files, so a TInI pointer handed out is valid only until the next Free, which Load also
 * calls.
 */
#include "WP_Language.h"

#include <cstring>

#include "IRequest.h"
#include "IResponse.h"
#include "TPlatform.h"
#include "WP_Main.h"

WP_Language _locale;

namespace {

const char kLanguageSection[] = "Language";
const char kStrings[] = "Strings";

bool HasRegion(const uint8_t* code)
{
    return code[2] != 0;
}

} // namespace

WP_Language::~WP_Language()
{
    Free();
}

// Lowers ready before deleting, so lookups that start later stay out. defaultFile only points at
// an entry's file and is cleared, not deleted.
void WP_Language::Free()
{
    ready.store(false, std::memory_order_release);
    for (uint32_t i = 0; i < entries.GetCount(); ++i) {
        delete entries[i].file;
        delete entries[i].name;
    }
    entries.RemoveAll();
    defaultFile = nullptr;
}

// Packs a code into four bytes, lower case and zero where absent: "en-US" becomes e, n, u, s.
// Reading stops after the first code, so the rest of a list may follow it.
void WP_Language::Char2Entry(const char* text, LANG_ENTRY& entry)
{
    std::memset(entry.code, 0, sizeof entry.code);
    if (!text || !text[0])
        return;
    entry.code[0] = uint8_t(text[0]);
    if (!text[1])
        return;
    entry.code[1] = uint8_t(text[1]);
    if (text[2] == '-') {
        if (text[3]) {
            entry.code[2] = uint8_t(text[3]);
            if (text[4]) {
                entry.code[3] = uint8_t(text[4]);
                for (uint8_t& b : entry.code)
                    b |= 0x20;
            }
        }
    } else {
        // Only two bytes are lowered here: setting 0x20 in the zero region bytes would make
        // HasRegion see a region.
        entry.code[0] |= 0x20;
        entry.code[1] |= 0x20;
    }
}

int WP_Language::Load(TInI& configuration)
{
    char dir[1024];
    const uint32_t n = TGetFilePathName(dir, sizeof dir, "locale");
    if (n == 0 || n >= sizeof dir)
        return -1;
    return Load(configuration, dir);
}

int WP_Language::Load(TInI& configuration, const char* localeDir)
{
    Free();
    if (!localeDir)
        return -1;
    TString dir(localeDir);
    if (!dir.EndsWith('/'))
        dir.Append('/');
    TInISection* section = configuration.GetSection(kLanguageSection);
    char* key = nullptr;
    char* value = nullptr;
    for (int i = 0; section && section->GetItemAt(i, key, value); ++i) {
        // The longest code, such as "en-US", has five characters. This limit also keeps the
        // "default" key of the same section out of the table.
        if (!key || std::strlen(key) >= 6 || !value)
            continue;
        LANG_ENTRY e{};
        Char2Entry(key, e);
        TString path; // assigned, not copy-constructed: a copy would share dir's buffer
        path = dir;
        path.Append(value);
        e.file = new TInI(1);
        e.file->Open(path.Data()); // a missing file stays empty: lookups fall back
        const char* display = e.file->GetString(kStrings, "language_name", nullptr);
        if (display && *display) {
            e.name = new TString(display);
        } else {
            // "german.ini" is shown as "german"; a name whose only dot comes first is kept whole.
            const char* dot = std::strrchr(value, '.');
            e.name = dot && dot != value ? new TString(value, 0, int(dot - value)) : new TString(value);
        }
        if (!entries.Add(e)) {
            delete e.file;
            delete e.name;
        }
    }
    if (entries.GetCount() == 0)
        return -1;
    // The default is a position among the entries actually added, counted from 0.
    int32_t index = configuration.GetInt(kLanguageSection, "default", 0);
    if (index < 0 || uint32_t(index) >= entries.GetCount())
        index = 0;
    defaultFile = entries[uint32_t(index)].file;
    // Pairs with the acquire loads in the lookups: whoever sees true also sees the finished
    // entries and defaultFile.
    ready.store(true, std::memory_order_release);
    return 0;
}

// An exact match wins over any other. The second pass compares the language alone, unless both
// sides name a region: "en-GB" finds "en" but not "en-US", while "en" finds "en-US".
TInI* WP_Language::Get(const char* code) const
{
    if (!code || !ready.load(std::memory_order_acquire))
        return nullptr;
    LANG_ENTRY probe{};
    Char2Entry(code, probe);
    for (uint32_t i = 0; i < entries.GetCount(); ++i)
        if (!std::memcmp(entries[i].code, probe.code, 4))
            return entries[i].file;
    for (uint32_t i = 0; i < entries.GetCount(); ++i) {
        const uint8_t* c = entries[i].code;
        if (HasRegion(c) && HasRegion(probe.code))
            continue;
        if (c[0] == probe.code[0] && c[1] == probe.code[1])
            return entries[i].file;
    }
    return nullptr;
}

// The order of the list decides; weights such as ";q=0.8" are not read. A null list gives the
// default.
TInI* WP_Language::GetLanguage(const char* list) const
{
    if (!ready.load(std::memory_order_acquire))
        return nullptr;
    for (const char* p = list; p;) {
        if (TInI* f = Get(p))
            return f;
        p = std::strchr(p, ',');
        if (p)
            ++p;
    }
    return defaultFile;
}

// A text missing from the file is sought in the default language, then given as "", so callers
// never get null.
const char* WP_Language::GetString(TInI* file, const char* key) const
{
    if (!key || !ready.load(std::memory_order_acquire))
        return "";
    if (file) {
        if (const char* v = file->GetString(kStrings, key, nullptr))
            return v;
    }
    if (defaultFile && defaultFile != file) {
        if (const char* v = defaultFile->GetString(kStrings, key, nullptr))
            return v;
    }
    return "";
}

// Attribute values are written without quotes, so they must not contain blanks. Without a selected
// file the default's option is marked.
void WP_Language::ToHTML(TString& out, TInI* selected, const char* name, const char* cls, const char* id,
                         const char* onchange) const
{
    out.Append("<select name=");
    out.Append(name);
    if (cls) {
        out.Append(" class=");
        out.Append(cls);
    }
    if (id) {
        out.Append(" id=");
        out.Append(id);
    }
    if (onchange) {
        out.Append(" onchange=");
        out.Append(onchange);
    }
    out.Append(">");
    const bool have = ready.load(std::memory_order_acquire);
    if (!selected)
        selected = defaultFile;
    for (uint32_t i = 0; have && i < entries.GetCount(); ++i) {
        const LANG_ENTRY& e = entries[i];
        out.Append("<option value=");
        for (int b = 0; b < 4; ++b) {
            if (!e.code[b])
                continue;
            if (b == 2)
                out.Append('-');
            out.Append(char(e.code[b]));
        }
        out.Append(' ');
        if (e.file == selected)
            out.Append("selected");
        out.Append(">");
        out.Append(*e.name);
        out.Append("</option>");
    }
    out.Append("</select>");
}

// The text must begin with "SelectLanguage ", as that length is skipped unchecked. "SelectLanguage
// lang box" gives name "lang" and class "box"; the id and onchange attributes are then left out.
int WP_SelectLanguage(const TString& text, IRequest* request, IResponse* response, WP_Vars& vars)
{
    // name [class [id [onchange]]], split at blanks.
    TString params[4];
    int count = 0;
    const char* p = text.Data() + std::strlen("SelectLanguage ");
    while (*p && count < 4) {
        while (*p == ' ')
            ++p;
        const char* start = p;
        while (*p && *p != ' ')
            ++p;
        if (p > start)
            params[count++] = TString(start, 0, int(p - start));
    }
    if (count < 1)
        return 0;
    TString html;
    _locale.ToHTML(html, vars.GetUserLanguage(request), params[0].Data(), count > 1 ? params[1].Data() : nullptr,
                   count > 2 ? params[2].Data() : nullptr, count > 3 ? params[3].Data() : nullptr);
    return response->Output(html.Data(), html.Length()) > 0 ? 0 : -1;
}
