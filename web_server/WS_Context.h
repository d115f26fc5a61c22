// One queued request: made on the I/O thread when its head (and form body)
// is complete, run and deleted by a handler thread.
#pragma once

#include "TRef.h"
#include "WS_Request.h"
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

    // Logs the request, has it answered, and ends it on its connection.
    void Run();
    WS_Transport* GetTransport() const { return transport; }
    WS_Request* GetRequest() { return &request; }
    // The request's web session (found by its cookie), or null.
    WS_Session* GetSession() const { return session; }

    // A minimal error answer (status line, length, the one-line body; no
    // body for HEAD), used until a dispatcher answers requests.
    void Response(int code);

private:
    void LogAccess();

    WS_Request request;
    WS_Transport* transport;
    rp<WS_Session> session;
};
