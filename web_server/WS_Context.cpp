#include "WS_Context.h"

#include <cstdio>
#include <cstring>
#include <strings.h>

#include "TDebug.h"
#include "WS_Log.h"
#include "WS_Provider.h"
#include "WS_Transport.h"

WS_Context::WS_Context(WS_Provider* provider, WS_Transport* t) : T_WeakRef<WS_Provider>(provider), transport(t)
{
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
    if (transport->GetPeerName(address, &length) == 0)
        length = 0;
    const WS_RequestBuffer* r = transport->GetHeaderBuffer();
    const WS_Header& h = r->GetHeaderList();
    log.Log(address, length, r->GetRequestUrl(), h.Find("User-Agent"), h.Find("Referer"));
}

void WS_Context::Run()
{
    request.Build(this);
    WS_Provider* p = GetRef();
    const char* id = request.GetCookie("TSESSID");
    if (p && id)
        session = p->RefSession(id, false);
    LogAccess();
    WS_RequestRunner* runner = p ? p->GetRequestRunner() : nullptr;
    if (runner)
        runner->RunRequest(this);
    else
        Response(404);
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
    const char* text = "Error";
    const char* body = "";
    for (const auto& a : kAnswers)
        if (a.code == code) {
            text = a.text;
            body = a.body;
        }
    WS_RequestBuffer* r = transport->GetHeaderBuffer();
    const char* version = r->GetVersion();
    // An HTTP/1.0 client keeps the connection only when it asked to.
    const char* connection = r->GetHeaderList().Find("Connection");
    if (version && std::strcmp(version, "HTTP/1.0") == 0 && !(connection && strcasecmp(connection, "keep-alive") == 0))
        transport->SetRemainingKeepAlive(0);
    if (connection && strcasecmp(connection, "close") == 0)
        transport->SetRemainingKeepAlive(0);
    const bool keep = transport->CanKeepAlive();
    char head[256];
    const size_t body_length = std::strlen(body);
    int n = std::snprintf(head, sizeof head,
                          "HTTP/1.1 %d %s\r\nContent-Type: text/html\r\nContent-Length: %u\r\nConnection: %s\r\n\r\n",
                          code, text, unsigned(body_length), keep ? "keep-alive" : "close");
    if (transport->Write(head, n) != n)
        return;
    if (r->GetRequestMethod() != WS_RequestBuffer::METHOD_HEAD)
        transport->Write(body, int(body_length));
}
