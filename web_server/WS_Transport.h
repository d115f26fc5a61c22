// One accepted HTTP connection: reads each request head (and a form body)
// on the channel's I/O thread, queues the request for a handler thread, and
// after the request ends waits for the next one, hands the channel to
// another sink, or closes. Requests of one connection are answered one at a
// time and in order; bytes that arrive after a request wait in the ring or
// the socket until it has ended.
#pragma once

#include <cstdint>

#include "IWebTransport.h"
#include "NS_Interface.h"
#include "TRef.h"
#include "TThread.h"
#include "WS_RequestBuffer.h"

class WS_Provider;

class WS_Transport : public NS_Channel_Sink,
                     public TSafeRefBase,
                     public T_WeakRef<WS_Provider>,
                     public IWebTransport {
public:
    enum State {
        STATE_READING_HEAD = 0,
        STATE_READING_BODY = 1,
        STATE_HANDLING = 2,
        STATE_DESTROYED = 3,
    };
    enum LastEvent { EVENT_NONE = 0, EVENT_READABLE = 1, EVENT_WRITABLE = 2 };
    enum { MAX_FORM_BODY = 65536 };

    // Arms the connection's timer; one reference (its own, given back when
    // it is destroyed).
    WS_Transport(WS_Provider* provider, NS_Channel_SAP* channel);

    // --- NS_Channel_Sink ---
    void OnChannelConnectConfirm(NS_Channel_SAP*, int) override {}
    void OnChannelSinkChanged(NS_Channel_SAP* channel, int action) override;
    void OnChannelReadable() override;
    void OnChannelWritable() override;
    void OnChannelTimer(uint32_t id, uint32_t count) override;
    void OnChannelClosed(int reason) override;
    void AddRef() override { TSafeRefBase::AddRef(); }
    void ReleaseRef() override { TSafeRefBase::ReleaseRef(); }

    // --- IWebTransport ---
    int TakeOverChannel(NS_Channel_Sink* sink) override;
    int Write(const void* data, int length) override;
    int Read(void* buffer, int length, int mode) override;
    int GetPeerName(void* address, int* length) override;
    int SetListener(ITransportListener* listener) override;
    int SetTimer(unsigned id, unsigned interval_ms, unsigned count) override;
    int KillTimer(unsigned id) override;

    // A sink is waiting to take the channel at the end of this request.
    bool HasTakeOver();
    // Drops the waiting sink (it hears that the channel went) and ends
    // keep-alive: the connection closes after this request.
    void CancelTakeOver();

    // Ends the request being handled (handler thread): hand-over,
    // keep-alive with the next request read at once, or close.
    void End();
    // Ends the connection once: destroys the channel, wakes the waits,
    // tells the listener.
    void DestroyInternal();

    // The request being handled. Valid on the handler thread while the
    // request runs.
    WS_RequestBuffer* GetHeaderBuffer() { return &request; }
    int GetState();
    // The response may end keep-alive (for example after an error).
    void SetRemainingKeepAlive(int n);
    int GetRemainingKeepAlive();
    // true when the connection can carry another request after this one:
    // keep-alive is left and the body can be told from what follows it.
    bool CanKeepAlive();

protected:
    ~WS_Transport() override;

private:
    void ProcessInput(bool read_first);
    // 1 the head is complete, 0 more is needed, -1 failed (destroyed).
    int ParseHead();
    int VerifyHttpHeader();
    bool ParseUrl(const THttpSpan& line);
    bool ParseHeader(const THttpSpan& line);
    // After a complete head: frames the body, reads a form body. 1 ready
    // to queue, 0 waiting for the body, -1 failed.
    int StartBody();
    int FillPostBuffer();
    void QueueRequest();
    void AnswerPolicy();
    void ArmTimer(uint32_t ms, uint32_t count);
    // -1 (no channel, bad argument), 0 (length 0) or 1 to go on.
    int CheckTransfer(const void* data, int length) const;
    // Waits on `wait` (lock released) for what is left of limit ms since
    // `since`; true once the limit is reached.
    bool WaitLeft(TConditionVariable& wait, uint32_t since, uint32_t limit);
    // Skips the unread body when it is all in the ring; false when it is not.
    bool SkipUnreadBody();

    int state;
    int lastEvent;
    NS_Channel_SAP* channel;
    NS_Channel_Sink* takeOverSink;
    TThreadMutexRecursive lock;
    ITransportListener* listener;
    WS_RequestBuffer request;
    TConditionVariable readWait;
    TConditionVariable writeWait;
};
