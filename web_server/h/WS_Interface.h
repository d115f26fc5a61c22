// Public interface of the web server library (libwebsrv.so): the provider
// that WS_CreateProvider returns, its options and result codes, and the
// module interface. The program and the library share this one declaration.
#pragma once

#include <cstdint>

#include "IWebTransport.h"
#include "TDebug.h" // TDebugSettings
#include "TDefs.h"  // T_EXPORT_C

class IRequest;
class IResponse;

// Result codes of the provider's operations (0 success, -1 a failure of the
// system: memory, thread start, a module object that refuses registration).
enum WS_Result : int32_t {
    WS_RESULT_SUCCESS = 0,
    WS_RESULT_FAILURE = -1,
    WS_RESULT_NO_PROVIDER = 1,     // no network provider to listen with
    WS_RESULT_LOAD_FAILED = 2,     // a library, symbol or network provider
                                   // failed to load, or a module refused
    WS_RESULT_BAD_OPTION = 3,      // unrecognised option code
    WS_RESULT_NO_ROOM = 4,         // missing output pointer, or a path too
                                   // long for the caller's buffer
    WS_RESULT_NO_CONNECTION = 6,   // no connection to hand over
};

// SetOption codes. The value points to an int32_t unless stated.
enum WS_Option : int32_t {
    WS_OPT_TIMEOUT = 1,                  // seconds
    WS_OPT_MAX_THREADS = 2,              // to the network provider
    WS_OPT_MAX_CHANNELS_PER_THREAD = 3,  // to the network provider
    WS_OPT_MAX_HANDLER = 4,              // most handler threads at once
    WS_OPT_STACK_SIZE_THREAD = 5,        // to the network provider
    WS_OPT_STACK_SIZE_HANDLER = 6,       // bytes
    WS_OPT_SESSION_TIMEOUT = 7,          // seconds
    WS_OPT_MAX_KEEP_ALIVE = 8,           // further requests per connection
    WS_OPT_DOCUMENT_ROOT = 9,            // a NUL-terminated path
    WS_OPT_IGNORED_12 = 12,              // accepted, does nothing
    WS_OPT_DEBUG_SETTINGS = 13,          // a TDebugSettings record
    WS_OPT_ACCESS_LOG = 14,              // non-zero on, 0 off
};

// A web module: the program's own objects, and the entry points of module
// libraries and CGI programs (CGI_Main, CGI_Config).
class IWebModule {
public:
    // Answers the request; 1 means not handled (the server goes on with
    // static-file serving), anything else handled.
    virtual int CGI_Main(IRequest* request, IResponse* response) = 0;
    // Command 1 at registration (non-zero refuses the module); command 3
    // with data pointing to the 4-byte option word, which the module fills;
    // command 2 before the module is closed.
    virtual int CGI_Config(int command, void* data, int length) = 0;

protected:
    ~IWebModule() = default;
};

enum WS_Module_Command : int32_t {
    WS_MODULE_REGISTER = 1,
    WS_MODULE_CLOSE = 2,
    WS_MODULE_OPTIONS = 3,
};

// The program's callback interface; stored weakly, never called.
class WS_Prvoider_Sink {
protected:
    ~WS_Prvoider_Sink() = default;
};

// The provider. Options, modules and Listen are meant to be set up from one
// thread before the web ports are opened; Destroy returns once every thread
// of the library has ended.
class WS_Prvoider_SAP {
public:
    // Stops the network provider, lets the handler threads finish what was
    // queued, switches the access log off and drops the creator's reference.
    virtual int Destroy() = 0;
    // Opens (stop 0) or closes (stop non-zero) a listener on address:port
    // (null address: every local address). 1 without network provider, else
    // the network provider's result. The third argument is not used.
    virtual int Listen(const char* address, unsigned port, int unused, int stop) = 0;
    // 0, or 3 for an unrecognised code; length is passed on only with the
    // network options.
    virtual int SetOption(int code, const void* value, int length) = 0;
    // A web-module library for a URL extension: 0, or 2.
    virtual int AddModule(const char* extension, const char* library_path) = 0;
    // A web-module object for a URL extension: 0, or -1 when it refuses.
    virtual int AddModule(const char* extension, IWebModule* module) = 0;
    // A database module: 0, or 2; *connect receives its WDB_Connect.
    virtual int AddDbModule(const char* name, const char* library_path, void** connect) = 0;
    // The local path of a URL under the document root: 0 when it fits in
    // size bytes with its NUL, else 4 and nothing copied.
    virtual int MapToLocalPath(const char* url, char* out, unsigned size) = 0;

protected:
    ~WS_Prvoider_SAP() = default;
};

// The library's one export. Null out: 4. Otherwise a new provider in *out
// and 0, or null and -1 (memory) or 2 (the network library).
T_EXPORT_C int WS_CreateProvider(WS_Prvoider_SAP** out, WS_Prvoider_Sink* sink);

typedef int (*WS_CreateProvider_Func)(WS_Prvoider_SAP** out, WS_Prvoider_Sink* sink);
#define WS_LIBRARY_NAME "libwebsrv.so"
#define WS_CREATE_PROVIDER_SYMBOL "WS_CreateProvider"

// The entry points of module libraries and CGI programs.
typedef int (*WS_CGI_Main_Func)(IRequest* request, IResponse* response);
typedef int (*WS_CGI_Config_Func)(int command, void* data, int length);
#define WS_CGI_MAIN_SYMBOL "CGI_Main"
#define WS_CGI_CONFIG_SYMBOL "CGI_Config"
