// The calling side's WebSocket connector: opens the TCP connection, sends
// the upgrade request for "/1.ws" with sub-protocol "vrl", checks the answer
// and hands the channel to a calling-side TS_WebSocket, which then sends the
// connect request.
//
// Every failure before the hand-over (the network connect, a send or read
// error, a closed channel, an answer that is not a valid upgrade to "vrl",
// no answer within the connect time-out) reaches the transport's sink as a
// failed connect (on_ts_connect_confirm(null, null, 30002)).
//
// All callbacks run on the channel's I/O thread; the answer is awaited on a
// channel timer, never by blocking that thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "NS_Interface.h"
#include "TBuffer.h"
#include "THttpHead.h"
#include "TRef.h"
#include "TS_Interface.h"
#include "TS_Transport.h"

class TS_WebSocket;

class TS_WebSocket_Connector : public NS_Channel_Sink, public TSafeRefBase {
public:
    enum { REPLY_SIZE = 4096 };
    // The answer's time limit is the channel timer with this id.
    enum { TIMER_ANSWER = TS_TIMER_SETUP };

    // Outcome of CheckAnswer.
    enum {
        ANSWER_OK = 0,
        ANSWER_BAD_STATUS = 1,    // not "HTTP/1.1 101"
        ANSWER_BAD_ACCEPT = 2,    // Sec-WebSocket-Accept missing or wrong
        ANSWER_NO_PROTOCOL = 3,   // Sec-WebSocket-Protocol is not "vrl"
        ANSWER_BAD_HEAD = 4,      // no whole head within REPLY_SIZE bytes
    };

    // The connector with its calling-side transport (whose sink becomes
    // `sink` and which sends `user_data` with its connect request) and its
    // request for `host`:`port`; NULL without memory or random key. The
    // creator's reference goes to the network connect: once ConnectRequest
    // has taken the connector as its sink, the connector releases that
    // reference itself at the hand-over or on failure. When ConnectRequest
    // refuses, the caller releases it (the sink hears nothing).
    static TS_WebSocket_Connector* Create(TS_TransportHost* host, const char* host_name, uint32_t port,
                                          TBuffer* user_data, TS_Transport_Sink* sink);

    // --- NS_Channel_Sink ---
    void OnChannelConnectConfirm(NS_Channel_SAP* channel, int error) override;
    void OnChannelSinkChanged(NS_Channel_SAP* channel, int action) override;
    void OnChannelReadable() override;
    void OnChannelWritable() override;
    void OnChannelTimer(uint32_t id, uint32_t count) override;
    void OnChannelClosed(int reason) override;
    void AddRef() override { TSafeRefBase::AddRef(); }
    void ReleaseRef() override { TSafeRefBase::ReleaseRef(); }

    const std::string& GetRequest() const { return request; }
    const char* GetExpectedAccept() const { return accept; }
    TS_WebSocket* GetTransport() const { return transport; }

    // Checks the upgrade answer's head at the start of head[0, length) (its
    // blank line included; what follows it is not looked at): status line
    // "HTTP/1.1 101", the accept value for our key, sub-protocol "vrl".
    static int CheckAnswer(const char* head, size_t length, const char* expected_accept);

private:
    TS_WebSocket_Connector(TS_WebSocket* transport, uint32_t answer_timeout_ms);
    ~TS_WebSocket_Connector() override;

    void OnError(int error);
    // Drops the reference that the network connect was given, once.
    void ReleaseCreator();
    void ReadAnswer();

    enum { PHASE_SENDING = 0, PHASE_READING = 1, PHASE_DONE = 2 };

    NS_Channel_SAP* channel;  // NULL until connected and after the hand-over
    TS_WebSocket* transport;  // holds its creator's reference until handed on
    char reply[REPLY_SIZE];
    std::string request;
    uint32_t count;           // bytes sent (sending) or received (reading)
    int phase;
    uint32_t answer_timeout_ms;
    bool creator_released;
    char accept[29];
    THttpHeadReader answer;   // finds the end of the answer's head in reply
};
