// The conference server's web modules, registered by URL extension: pages
// ("vrl"), access-log files ("log"), the WebSocket hand-over ("ws"), client
// program files ("swf"), and the multipart upload reader with its
// file-writing form.
#pragma once

#include <cstdint>
#include <cstdio>

#include "IRequest.h"
#include "IResponse.h"
#include "TString.h"
#include "WS_Interface.h"

class GCC_Provider_SAP;

// Login state as the modules need it; the login code installs its own.
// Without it: rights are the session's "flag" (flag & mask == mask), a
// guest is a session without "user" or with "flag" 0, and logout clears
// "user" and "flag".
struct WP_LoginCalls {
    bool (*hasFlag)(IRequest* request, uint32_t mask);
    bool (*isGuest)(IRequest* request);
    void (*logout)(IRequest* request, IResponse* response);
};
void WP_SetLoginCalls(const WP_LoginCalls* calls);
bool WP_ModuleHasFlag(IRequest* request, uint32_t mask);
bool WP_ModuleIsGuest(IRequest* request);
void WP_ModuleLogout(IRequest* request, IResponse* response);

// Rights masks.
constexpr uint32_t WP_ADMIN_MASK = 0x2ffffff;
constexpr uint32_t WP_LOG_MASK = 0xFFFFFF;

class WebModule : public IWebModule {
public:
    WebModule() = default;
    virtual ~WebModule() = default;
    WebModule(const WebModule&) = delete;
    WebModule& operator=(const WebModule&) = delete;

    int CGI_Config(int command, void* data, int length) override;
    void SetGCC(GCC_Provider_SAP* p) { provider = p; }

protected:
    GCC_Provider_SAP* provider = nullptr;
};

class WebModule_vrl : public WebModule {
public:
    int CGI_Main(IRequest* request, IResponse* response) override;
};

class WebModule_log : public WebModule {
public:
    int CGI_Main(IRequest* request, IResponse* response) override;
    // The directory the files are served from; default <program dir>/log.
    void SetLogDir(const char* dir) { logDir = dir; }

private:
    TString logDir;
};

class WebModule_ws : public WebModule {
public:
    int CGI_Main(IRequest* request, IResponse* response) override;
};

class WebModule_swf : public WebModule {
public:
    int CGI_Main(IRequest* request, IResponse* response) override;
    // Sends the file (deciphered when it is an enciphered container) with
    // its Content-Length. 0 sent, -1 on a read or write failure.
    static int OutputDecrypt(IRequest* request, IResponse* response, FILE* file);
};

// Reads a multipart/form-data body through a 4096-byte window and hands
// each part's data on in pieces.
class WebModule_ufx : public WebModule {
public:
    enum { WINDOW = 4096, MAX_BOUNDARY = 200 };
    // Bodies above this are refused unless a caller sets another limit.
    static constexpr uint32_t DEFAULT_LIMIT = 8u * 1024u * 1024u;

    // 1 not a multipart request with a length and boundary; -1 too large,
    // cut short, a bad part header, or OnBlockData refused; 0 read whole.
    int CGI_Main(IRequest* request, IResponse* response) override;
    // 0 goes on. first: the part's first piece; last: its final piece.
    virtual int OnBlockData(const TString& name, const TString& filename, void* data, int size, int first,
                            int last);
    void SetLimit(uint32_t bytes) { limit = bytes; }

protected:
    uint32_t limit = DEFAULT_LIMIT; // 0: no limit
};

// Writes the file parts of an upload into a directory. A part is stored
// under its field name only when that name is on the caller's allow-list,
// or when it names a PNG, JPEG or GIF image and its bytes are one; it is
// written to a temporary name and renamed once complete.
class UFX : public WebModule_ufx {
public:
    UFX() = default;
    ~UFX() override;

    // Guests and requests without a login cannot upload: -1.
    int CGI_Main(IRequest* request, IResponse* response) override;
    // dir gets a "/" appended when missing.
    void SetTargetDir(const char* dir);
    // Names (plain file names) accepted whatever their content; null ends.
    void SetAllowedNames(const char* const* names) { allowed = names; }
    // Parts stored so far.
    unsigned GetStoredCount() const { return stored; }

    int OnBlockData(const TString& name, const TString& filename, void* data, int size, int first,
                    int last) override;

private:
    void Discard();
    bool Accepts(const char* name) const;

    TString target;
    const char* const* allowed = nullptr;
    FILE* file = nullptr;
    TString tempPath, finalPath;
    bool byName = false;       // on the allow-list
    unsigned char head[8] = {}; // the part's first bytes
    unsigned headLen = 0;
    unsigned stored = 0;
};
