/*
 * Runs the actions that page templates call. WP_PageAction finds the table entry whose name starts
 * the text and runs it on a copy, which the action splits with WP_GetActionParameters. Results
 * reach the page as variables or are written straight into the response. Since -1 ends the page,
 * the camera and user lookups store their result code in a variable and the action itself returns
 * 0.
 */
#include "WP_Action.h"

#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "TCodec.h"
#include "WP_ConfList.h"
#include "WP_Login.h"
#include "WP_UserDb.h"

// Each word is ended by a zero written over the blank behind it: "AddHeader X-Mode fast" with
// count 2 yields "X-Mode" and "fast". Words past count are dropped. A blank at the end of the text
// yields one more, empty parameter while count allows, so callers that need a name also test its
// first character.
int WP_GetActionParameters(char* text, int count, ...)
{
    char* p = std::strchr(text, ' ');
    if (!p)
        return 0;
    while (*p == ' ')
        ++p;
    va_list args;
    va_start(args, count);
    int found = 0;
    while (found < count) {
        char** out = va_arg(args, char**);
        *out = p;
        ++found;
        while (*p && *p != ' ')
            ++p;
        if (!*p)
            break;
        *p++ = 0;
        while (*p == ' ')
            ++p;
    }
    va_end(args);
    return found;
}

unsigned ListConf(const char* columns, const char* filter, const char* open_icon, const char* password_icon,
                  GCC_Provider_SAP* provider, IRequest* request, IResponse* response)
{
    if (!provider)
        return 0;
    MCU_Web_Handler reporter(provider, request, response, 1);
    // The cap comes before the narrowing to 16 bits: 65536 would otherwise become 0, which selects
    // the JavaScript list. Above 100 a cell's percentage width would also round down to 0.
    const unsigned long c = std::strtoul(columns, nullptr, 10);
    // A row of more cells than this is no table anyone asked for.
    reporter.columns = uint16_t(c > 100 ? 100 : c);
    reporter.kind_filter = uint32_t(std::strtoul(filter, nullptr, 10));
    reporter.open_icon = open_icon;
    reporter.password_icon = password_icon;
    provider->conference_report(nullptr, &reporter, 257);
    return reporter.items;
}

const char* GetTargetUser(IRequest* request, IResponse* response, int useSession)
{
    const char* self = request->GetSession("user");
    const char* user = request->GetRequest("user");
    if (!user && useSession)
        user = self;
    // Without a session user there is no target, even if the request names one.
    if (!user || !self)
        return nullptr;
    if (std::strcmp(user, self) == 0 || WP_HasFlag(request, response, WP_MASK_ADMIN))
        return user;
    return nullptr;
}

// The right is tested before the target, so a user without it gets 3 whomever the request names.
// The video variables are set only on success.
int GetCameraParam(GCC_Provider_SAP*, IRequest* request, IResponse* response, WP_Vars& vars)
{
    if (!WP_HasFlag(request, response, WP_MASK_CAMERA))
        return 3;
    const char* user = GetTargetUser(request, response, 1);
    if (!user)
        return -1;
    int size = 0x14000f0, rate = 300000, frames = 15, a = 0, b = 0, c = 0, d = 0;
    if (WP_GetCameraParameters(user, &size, &rate, &frames, &a, &b, &c, &d) != 0)
        return 2;
    vars.SetValue("video_size", unsigned(size));
    vars.SetValue("video_bit_rate", unsigned(rate));
    vars.SetValue("video_frame_rate", unsigned(frames));
    return 0;
}

// Without the administrator right a name in the request is ignored, not refused, and the session
// user's row is read. 0 also covers no user and no matching row; no variable is set then.
int GetUser(GCC_Provider_SAP*, IRequest* request, IResponse* response, WP_Vars& vars)
{
    const char* user = request->GetSession("user");
    const char* asked = request->GetRequest("user");
    if (asked && WP_HasFlag(request, response, WP_MASK_ADMIN))
        user = asked;
    if (!user)
        return 0;
    WP_Database db;
    if (db.Connect() != 0)
        return 1;
    WP_Bind bind;
    bind.Text(user);
    // The stored digest is never given to the page.
    static const char* const kColumns[] = {"user",          "flag",  "group_id",      "full_name",
                                           "phone",         "email", "creation_date", "valid_date_to"};
    const int rc = db->ExecuteSql("SELECT \"user\", \"flag\", \"group_id\", \"full_name\", \"phone\", \"email\", "
                                  "\"creation_date\", \"valid_date_to\" FROM t120_user WHERE \"user\" = ?",
                                  bind.Params());
    if (rc == 1) {
        // Columns are fetched by position, so kColumns and the SELECT list must keep the same
        // order and length.
        for (int i = 0; i < int(sizeof kColumns / sizeof kColumns[0]); ++i)
            vars.SetValue(kColumns[i], db->GetColumnText(i));
    } else if (rc != 0) {
        return 1;
    }
    return 0;
}

namespace {

struct Action {
    const char* name;
    int (*run)(char* text, GCC_Provider_SAP*, IRequest*, IResponse*, WP_Vars&);
};

int CheckLogin(char* text, GCC_Provider_SAP*, IRequest* request, IResponse* response, WP_Vars&)
{
    char* mask = nullptr;
    if (WP_GetActionParameters(text, 1, &mask) < 1)
        return 0;
    const unsigned m = unsigned(std::strtoul(mask, nullptr, 10));
    return WP_CheckLoginStatus(request, response, m) == WP_LOGIN_PASSED ? 0 : -1;
}

// The value ends at the first blank: "AddHeader X-Mode a b" sends only "a".
int AddHeader(char* text, GCC_Provider_SAP*, IRequest*, IResponse* response, WP_Vars&)
{
    char* name = nullptr;
    char* value = nullptr;
    if (WP_GetActionParameters(text, 2, &name, &value) == 2 && *name)
        response->AppendHeader(name, value);
    return 0;
}

// The code is stored unsigned, so -1 for no target appears as 4294967295.
int GetCamera(char*, GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars)
{
    vars.SetValue("GetCameraParam", unsigned(GetCameraParam(provider, request, response, vars)));
    return 0;
}

int GetUserAction(char*, GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars)
{
    vars.SetValue("GetUser", unsigned(GetUser(provider, request, response, vars)));
    return 0;
}

int ListConfAction(char* text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars)
{
    // Arrays, because the parameters are writable char pointers. "ListConf 3" replaces the columns
    // only; the filter stays 1 and the icons stay empty.
    char defColumns[] = "5", defFilter[] = "1", empty[] = "";
    char *columns = defColumns, *filter = defFilter, *open = empty, *password = empty;
    WP_GetActionParameters(text, 4, &columns, &filter, &open, &password);
    vars.SetValue("ListConf", ListConf(columns, filter, open, password, provider, request, response));
    return 0;
}

int EnrollMediaSession(char*, GCC_Provider_SAP*, IRequest*, IResponse*, WP_Vars& vars)
{
    vars.SetValue("EnrollMediaSession", 1u);
    return 0;
}

int SetSessionAction(char* text, GCC_Provider_SAP*, IRequest* request, IResponse* response, WP_Vars& vars)
{
    char* name = nullptr;
    char* expression = nullptr;
    if (WP_GetActionParameters(text, 2, &name, &expression) != 2 || !*name)
        return 0;
    char buffer[32];
    const char* value = ParseExpression(expression, buffer, request, vars, nullptr);
    if (value)
        response->SetSession(name, value);
    return 0;
}

// The scrambled form is of the scrambler's alphabet; what comes from a
// value is escaped, since a request may have supplied it.
int URL64Encode(char* text, GCC_Provider_SAP*, IRequest* request, IResponse* response, WP_Vars& vars)
{
    char* first = nullptr;
    char* second = nullptr;
    if (WP_GetActionParameters(text, 2, &first, &second) < 1)
        return 0;
    char b1[32], b2[32];
    const char* v1 = ParseExpression(first, b1, request, vars, nullptr);
    if (!v1)
        return 0;
    TURLCrypto scrambled(v1, 1);
    if (scrambled.Ok() && response->Output(scrambled, int(scrambled.Length())) <= 0)
        return -1;
    const char* v2 = second ? ParseExpression(second, b2, request, vars, nullptr) : nullptr;
    // An empty value is not sent, since a result of 0 would count as a failed write and end the
    // page.
    if (v2 && *v2 && response->OutputString(v2, 1) <= 0)
        return -1;
    return 0;
}

int URL64Decode(char* text, GCC_Provider_SAP*, IRequest* request, IResponse* response, WP_Vars& vars)
{
    char* expression = nullptr;
    if (WP_GetActionParameters(text, 1, &expression) < 1)
        return 0;
    char buffer[32];
    const char* v = ParseExpression(expression, buffer, request, vars, nullptr);
    if (!v)
        return 0;
    // Text that cannot be unscrambled writes nothing and the page goes on; what can be is escaped,
    // as a request may have supplied it.
    TURLCrypto plain(v, 0);
    if (plain.Ok() && *static_cast<const char*>(plain) && response->OutputString(plain, 1) <= 0)
        return -1;
    return 0;
}

// The first parameter yields a scrambled conference name, the second is the decimal registry key.
// A third that begins with "1" writes the number into the page at once; otherwise it becomes a
// page variable.
int GetConfParam(char* text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars)
{
    char def[] = "0";
    char* conf = nullptr;
    char* key = nullptr;
    char* output = def;
    if (WP_GetActionParameters(text, 3, &conf, &key, &output) < 2)
        return 0;
    char buffer[32];
    const char* scrambled = ParseExpression(conf, buffer, request, vars, nullptr);
    GCC_Registry entry{GCC_REGISTRY_PARAMETER, uint32_t(std::strtoul(key, nullptr, 10)), 0};
    TURLCrypto name(scrambled ? scrambled : "", 0);
    // Any failing step gives 0, so the page cannot tell an unknown conference from a stored 0.
    if (!provider || !scrambled || !name.Ok() || provider->conference_get_registry(name, &entry) != 0)
        entry.value = 0;
    if (output[0] == '1') {
        response->OutputNumber(entry.value);
        return 0;
    }
    vars.SetValue("GetConfParam", unsigned(entry.value));
    return 0;
}

// Tried in order; the first name that is a prefix of the block wins.
const Action kActions[] = {
    {"CheckLogin ", CheckLogin},
    {"AddHeader ", AddHeader},
    {"GetUser", GetUserAction},
    {"GetCameraParam", GetCamera},
    {"ListConf ", ListConfAction},
    {"GetConfParam ", GetConfParam},
    {"SetSession ", SetSessionAction},
    {"EnrollMediaSession", EnrollMediaSession},
    {"URL64Encode ", URL64Encode},
    {"URL64Decode ", URL64Decode},
};

} // namespace

// Names that end in a blank match only when a blank follows the word, while "GetUser" matches
// whatever comes after it.
int WP_PageAction(TString& text, GCC_Provider_SAP* provider, IRequest* request, IResponse* response, WP_Vars& vars)
{
    for (const Action& a : kActions) {
        if (!text.StartsWith(a.name))
            continue;
        // Splitting writes zeros into its text, so the action gets a copy and the caller's string
        // stays whole. Parameter pointers end with this copy and must not be kept.
        std::string copy(text.Data() ? text.Data() : "");
        return a.run(&copy[0], provider, request, response, vars);
    }
    return 1;
}
