// The page template engine: ".vrl" templates under the document root,
// interpreted against the request, its web session, the options and the
// conference control provider.
//
// Script blocks sit between "<?" and "?>"; text embedded after a true
// condition uses the delimiters of its nesting depth ("<-" "->", then "<1"
// "1>" to "<9" "9>"; from depth 10 it is written as it is). Values written
// into the page are HTML-escaped; a "!" before the sigil writes the value
// raw (for markup built on purpose) and a "%" before it escapes it for a
// JavaScript string literal.
#pragma once

#include <atomic>
#include <cstdint>

#include "IRequest.h"
#include "IResponse.h"
#include "TInI.h"
#include "TPropertyMap.h"
#include "TString.h"

class GCC_Provider_SAP;

extern const char SERVER_VERSION[];
// Pages served by the page module.
extern std::atomic<uint32_t> _page_access_count;

// The page variables of one template run.
class WP_Vars {
public:
    WP_Vars() = default;
    WP_Vars(const WP_Vars&) = delete;
    WP_Vars& operator=(const WP_Vars&) = delete;

    // Null when unset; valid until the variable changes.
    const char* GetValue(const char* name) const;
    // A null text removes the variable. False when out of memory.
    bool SetValue(const char* name, const char* text);
    bool SetValue(const char* name, unsigned value);

    // The requester's language file, chosen once per run.
    TInI* GetUserLanguage(IRequest* request);
    // The text of a resource key in the requester's language ("" when none).
    const char* GetResource(IRequest* request, const char* key);

    uint32_t depth = 0; // embedded blocks being interpreted

private:
    TPropertyMap<TPropertyString> vars;
    TInI* language = nullptr;
    bool languageChosen = false;
};

// Expression kinds of ParseExpression.
enum { WP_EXPR_VALUE = 0, WP_EXPR_CONDITION = 1, WP_EXPR_ACTION = 2 };

// Sets the content type and sends the requested template. Always 0.
int WP_Main(GCC_Provider_SAP* provider, IRequest* request, IResponse* response);
// Interprets the template at url (plain or enciphered) with fresh page
// variables: 0 done, -1 failure (written: "<br>File not found." for a
// missing, empty or unmappable file, or an include nested too deep).
int WP_SendFile(const char* url, GCC_Provider_SAP* provider, IRequest* request, IResponse* response);
// 0 done, -1 failure (the page is cut where it failed).
int WP_ParseText(TString& text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response,
                 WP_Vars& vars, const char* open, const char* close);
// The value of a value expression (possibly in buffer), or null when absent;
// for a condition or an action the expression itself. kind may be null.
const char* ParseExpression(const char* expression, char buffer[32], IRequest* request, WP_Vars& vars,
                            int* kind);
int ConditionHandle(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars,
                    TString& expression);
int EmbededHandle(GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars,
                  const char* text, unsigned length);

// Runs an action block: "include " and the language actions here, anything
// else through the installed handler. 0 done, -1 ends the page.
int DoAction(TString& text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response,
             WP_Vars& vars);

// The rest of the action table lives with the page actions, which install
// it here; the result is that of DoAction, or 1 when the text names no
// action of theirs.
using WP_ActionHandler = int (*)(TString& text, GCC_Provider_SAP* provider, IRequest* request,
                                 IResponse* response, WP_Vars& vars);
void WP_SetActionHandler(WP_ActionHandler handler);

// Reads an option of "meeting.ini" into buffer (at most size - 1
// characters); the application installs it at start-up. Without one every
// option is "".
using WP_OptionReader = void (*)(const char* key, char* buffer, int size);
void WP_SetOptionReader(WP_OptionReader reader);

// Includes nested deeper than this end the page.
constexpr int WP_MAX_INCLUDE_DEPTH = 8;
// Conditions chained by arrows beyond this are a syntax error.
constexpr int WP_MAX_CONDITION_CHAIN = 16;
