// A web-module and database-module library for the module tests: records
// every call in a text the test reads back.
#include <cstdio>
#include <string>

#include "IResponse.h"
#include "IWebDatabase.h"
#include "WS_Interface.h"

namespace {
// One text for the whole loaded library, added to by each entry point below and emptied only by
// testmod_reset.
std::string calls;
int refuse = 0;
int option_word = 7;
} // namespace

T_EXPORT_C int CGI_Main(IRequest* request, IResponse* response)
{
    calls += "main;";
    if (response)
        response->OutputString("cgi ran", 0);
    // The module tests call with two nulls and expect 0; a dispatched request gives 5.
    return request == nullptr && response == nullptr ? 0 : 5;
}

T_EXPORT_C int CGI_Config(int command, void* data, int length)
{
    calls += "config" + std::to_string(command) + ";";
    if (command == WS_MODULE_OPTIONS && data && length == 4)
        *static_cast<int*>(data) = option_word;
    // Only registration can be refused; the other commands succeed whatever refuse holds.
    return command == WS_MODULE_REGISTER ? refuse : 0;
}

T_EXPORT_C int WDB_Connect(const char* text, unsigned number, const char* database, const char*, const char*,
                           IWebDatabase** connection)
{
    // A null text or database is recorded as empty, so (null, 0, "f") reads "connect::0:f;".
    calls += std::string("connect:") + (text ? text : "") + ":" + std::to_string(number) + ":" +
             (database ? database : "") + ";";
    if (connection)
        *connection = nullptr;
    return 9;
}

T_EXPORT_C const char* testmod_calls()
{
    // The pointer looks into calls, so the next recorded call or a reset can invalidate it.
    return calls.c_str();
}

T_EXPORT_C void testmod_reset(int refuse_register)
{
    calls.clear();
    refuse = refuse_register;
}
