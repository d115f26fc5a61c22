// The language table: one INI file per language in <program dir>/locale/,
// listed by the "Language" section of "t120.ini". Built once at start-up,
// before any listener opens, and only read afterwards.
#pragma once

#include <atomic>
#include <cstdint>

#include "TArray.h"
#include "TInI.h"
#include "TString.h"

class IRequest;
class IResponse;
class WP_Vars;

class WP_Language {
public:
    struct LANG_ENTRY {
        TInI* file;    // owned
        TString* name; // owned
        uint8_t code[4];
    };

    WP_Language() = default;
    ~WP_Language();
    WP_Language(const WP_Language&) = delete;
    WP_Language& operator=(const WP_Language&) = delete;

    // 0 done; -1 when the program directory is unknown or no language
    // was found. Must not run while pages are served.
    int Load(TInI& configuration);
    // The same with an explicit locale directory (tests, embedding hosts).
    int Load(TInI& configuration, const char* localeDir);
    // The file of the first language of a comma-separated list that the
    // table knows, else the default file (null without a table).
    TInI* GetLanguage(const char* list) const;
    TInI* Get(const char* code) const;
    // Strings/key of file, else of the default file, else "".
    const char* GetString(TInI* file, const char* key) const;
    // Appends the language selector; selected null means the default.
    void ToHTML(TString& out, TInI* selected, const char* name, const char* cls, const char* id,
                const char* onchange) const;
    static void Char2Entry(const char* text, LANG_ENTRY& entry);

    uint32_t GetCount() const { return ready.load(std::memory_order_acquire) ? entries.GetCount() : 0; }

private:
    void Free();

    TArray<LANG_ENTRY, 10> entries;
    TInI* defaultFile = nullptr;
    std::atomic<bool> ready{false};
};

extern WP_Language _locale;

// The "SelectLanguage name [class [id [onchange]]]" action: 0, or -1 when
// the write fails.
int WP_SelectLanguage(const TString& text, IRequest* request, IResponse* response, WP_Vars& vars);
