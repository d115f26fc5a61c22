// One queued request: made on the I/O thread when its head (and form body)
// is complete, run and deleted by a handler thread.
#pragma once

#include <string>

#include "TRef.h"
#include "WS_Request.h"
#include "WS_Response.h"
#include "WS_Session.h"

class WS_Provider;
class WS_Transport;

class WS_Context : public T_WeakRef<WS_Provider> {
public:
    // Takes a reference on the connection.
    WS_Context(WS_Provider* provider, WS_Transport* transport);
    ~WS_Context();
    WS_Context(const WS_Context&) = delete;
    WS_Context& operator=(const WS_Context&) = delete;

    // Builds the request and response, has the request answered, finishes
    // the response and ends the request on its connection.
    void Run();
    WS_Transport* GetTransport() const { return transport; }
    WS_Request* GetRequest() { return &request; }
    WS_Response* GetResponse() { return &response; }
    // The request's web session (found by its cookie, or made by the
    // response), or null.
    WS_Session* GetSession() const { return session; }
    // Takes over the caller's reference.
    void SetSession(WS_Session* s) { session = s; }

    // The URL mapping, CGI programs, web modules by extension, static files
    // (after the access log's record).
    void HandleRequest();
    // An error answer: its status and one line of HTML.
    void Response(int code);

private:
    void LogAccess();
    void HandleCgi(const std::string& path);

    WS_Request request;
    WS_Response response;
    WS_Transport* transport;
    rp<WS_Session> session;
};
