/*
 * Takes one queued request from its head to its finished answer. Run builds the request, looks up
 * a session by cookie, builds the response, logs the access and then lets the provider's runner
 * or, without one, HandleRequest produce the answer. HandleRequest maps the URL to a path and
 * chooses between refusal, CGI program, redirect, web module and static file.
 */
#include "WS_Context.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <climits>
#include <cstdlib>
#include <cstring>

#include "TDebug.h"
#include "WS_Log.h"
#include "WS_Provider.h"
#include "WS_Transport.h"

WS_Context::WS_Context(WS_Provider* provider, WS_Transport* t) : T_WeakRef<WS_Provider>(provider), transport(t)
{
    // Held until the destructor's ReleaseRef, so the connection object outlasts everything Run
    // does with it.
    transport->AddRef();
}

WS_Context::~WS_Context()
{
    T_LOGV("A web task deleted...");
    transport->ReleaseRef();
}

void WS_Context::LogAccess()
{
    WS_Log& log = WS_GetLog();
    if (!log.IsLogEnabled())
        return;
    char address[128];
    int length = int(sizeof address);
    // A result of 0 counts as no address; length becomes 0 so that the log is not given the size
    // of an unfilled buffer.
    if (transport->GetPeerName(address, &length) == 0)
        length = 0;
    log.Log(address, length, request.GetRequestFile(), request.GetHeader("User-Agent"), request.GetHeader("Referer"));
}

void WS_Context::Run()
{
    request.Build(this);
    WS_Provider* p = GetRef();
    // The lookup passes false for create, so an unknown or expired id leaves session null instead
    // of opening one under an id the client chose.
    const char* id = request.GetCookie("TSESSID");
    if (p && id)
        session = p->RefSession(id, false);
    response.Build(this);
    LogAccess();
    WS_RequestRunner* runner = p ? p->GetRequestRunner() : nullptr;
    if (runner)
        runner->RunRequest(this);
    else
        HandleRequest();
    // End comes last because the request's header items point into the connection's buffer.
    response.Close();
    request.Close();
    session = nullptr;
    transport->End();
}

void WS_Context::Response(int code)
{
    static const struct {
        int code;
        const char* text;
        const char* body;
    } kAnswers[] = {
        {403, "Forbidden", "<html><font size=5><b>URL was Forbidden.</b></font></html>"},
        {404, "Not Found!", "<html><font size=5><b>File not found!.</b></font></html>"},
        {416, "Not Satisfiable!", "<html><font size=5><b>Requested Range Not Satisfiable!.</b></font></html>"},
    };
    // A code outside the table sends nothing.
    for (const auto& a : kAnswers) {
        if (a.code != code)
            continue;
        response.SetResponseCode(a.code, a.text);
        response.OutputString(a.body, 0);
        return;
    }
}

void WS_Context::HandleRequest()
{
    WS_Provider* p = GetRef();
    if (!p)
        return;
    const char* url = request.GetRequestFile();
    const std::string path = p->MapDocPath(url);
    if (path.empty())
        return Response(403);
    // The CGI directory itself and what lies inside it.
    const char* cgi = p->GetCgiPath();
    const size_t cgi_length = std::strlen(cgi);
    // The character after the prefix must end the path or be a slash: with "/srv/cgi",
    // "/srv/cgi/a" matches but "/srv/cgi2/a" does not.
    if (path.compare(0, cgi_length, cgi) == 0 && (path.size() == cgi_length || path[cgi_length] == '/')) {
        if (path == cgi || path.back() == '/')
            return Response(403);
        return HandleCgi(path);
    }
    if (path.back() == '/') {
        // Built from the cleaned path: "//host/" cannot become another site.
        const std::string target = WS_Parameter::Map(url, "") + p->GetDefaultPage();
        response.Redirect(target.c_str());
        return;
    }
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    // The dot must follow the last slash, so "/www/v1.2/readme" has no extension. A module result
    // of 1 falls through to the static file; any other ends here.
    if (dot != std::string::npos && (slash == std::string::npos || dot > slash) &&
        p->GetWebModules().Handle(path.c_str() + dot + 1, &request, &response) != 1)
        return;
    RequestRange ranges[IRequest::MAX_RANGES];
    const int count = request.GetRequestRanges(ranges, IRequest::MAX_RANGES);
    // A negative range count takes the same 416 path as SendFile's own -3.
    const int r = count < 0 ? -3 : response.SendFile(path.c_str(), 0, ranges, count);
    if (r == -3) {
        const char* range = request.GetHeader("Range");
        T_LOGE("Requested range not satisfiable,first range=%s", TDebugSafeText(range ? range : "").c_str());
        Response(416);
    } else if (r == -2) {
        Response(404);
    }
}

void WS_Context::HandleCgi(const std::string& path)
{
    // Only regular files whose real place is inside the CGI directory.
    WS_Provider* p = GetRef();
    char real_dir[PATH_MAX];
    char real_file[PATH_MAX];
    struct stat st;
    // realpath resolves symbolic links first, so a link inside the directory that leads outside
    // fails the prefix test.
    if (!realpath(p->GetCgiPath(), real_dir) || !realpath(path.c_str(), real_file) ||
        std::strncmp(real_file, real_dir, std::strlen(real_dir)) != 0 || real_file[std::strlen(real_dir)] != '/' ||
        stat(real_file, &st) != 0 || !S_ISREG(st.st_mode))
        return Response(404);
    void* h = dlopen(real_file, RTLD_LAZY);
    if (!h)
        return Response(404);
    auto main_fn = reinterpret_cast<WS_CGI_Main_Func>(dlsym(h, WS_CGI_MAIN_SYMBOL));
    if (main_fn)
        main_fn(&request, &response);
    else
        response.OutputString("<html><font size=5><b>The target is not available CGI program.</b></font></html>", 0);
    // Closed only after the program returns, since its code may be unmapped here.
    dlclose(h);
}
