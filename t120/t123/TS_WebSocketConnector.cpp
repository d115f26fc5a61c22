#include "TS_WebSocketConnector.h"

#include <cstdio>
#include <new>

#include "TDebug.h"
#include "TS_WebSocket.h"
#include "TS_WebSocketFrame.h"

namespace {

// The answer is read up to here at once, then byte by byte, so that nothing
// after the head (the first frame may follow at once) is taken.
constexpr uint32_t kFirstRead = 20;

// Lenient peers end lines with a bare LF. The head is bounded by the reply
// buffer; its line count needs no bound of its own.
THttpHeadReader NewAnswerReader()
{
    return THttpHeadReader(TS_WebSocket_Connector::REPLY_SIZE, TS_WebSocket_Connector::REPLY_SIZE,
                           THttpHeadReader::LF_OR_CRLF);
}

} // namespace

TS_WebSocket_Connector* TS_WebSocket_Connector::Create(TS_TransportHost* host, const char* host_name,
                                                       uint32_t port, TBuffer* user_data,
                                                       TS_Transport_Sink* sink)
{
    if (!host || !host_name)
        return nullptr;
    TS_WebSocket* transport = new (std::nothrow) TS_WebSocket(host, true, user_data);
    if (!transport)
        return nullptr;
    transport->SetSink(sink);
    TS_WebSocket_Connector* c =
        new (std::nothrow) TS_WebSocket_Connector(transport, host->GetSettings().connect_timeout);
    if (!c) {
        transport->ReleaseRef();
        return nullptr;
    }
    char key[25];
    if (!TS_WsFrame::NewKey(key) || !TS_WsFrame::AcceptKey(key, c->accept)) {
        c->ReleaseRef();
        return nullptr;
    }
    char hostline[300];
    std::snprintf(hostline, sizeof hostline, "Host: %.255s:%u\r\n", host_name, unsigned(port & 0xFFFF));
    c->request = "GET /1.ws HTTP/1.1\r\n";
    c->request += hostline;
    c->request += "User-Agent: vrl linux v1.0\r\n"
                  "Upgrade: websocket\r\n"
                  "Connection: Upgrade\r\n"
                  "Sec-WebSocket-Key: ";
    c->request += key;
    c->request += "\r\n"
                  "Sec-WebSocket-Protocol: vrl\r\n"
                  "Sec-WebSocket-Version: 13\r\n"
                  "\r\n";
    return c;
}

TS_WebSocket_Connector::TS_WebSocket_Connector(TS_WebSocket* t, uint32_t timeout_ms)
    : channel(nullptr),
      transport(t),
      count(0),
      phase(PHASE_SENDING),
      answer_timeout_ms(timeout_ms),
      creator_released(false),
      answer(NewAnswerReader())
{
    accept[0] = 0;
}

TS_WebSocket_Connector::~TS_WebSocket_Connector()
{
    T_LOGV("~TS_WebSocket_Connector...");
    if (transport)
        transport->ReleaseRef();
    if (channel)
        channel->Destroy();
}

void TS_WebSocket_Connector::ReleaseCreator()
{
    if (creator_released)
        return;
    creator_released = true;
    ReleaseRef();
}

void TS_WebSocket_Connector::OnError(int error)
{
    // The channel or the transport may hold the last other reference.
    AddRef();
    rp<TS_WebSocket_Connector> self(this);
    T_LOGV("WSC::OnError. err=%d,ref=%d", error, int(GetRefCount()));
    phase = PHASE_DONE;
    if (TS_WebSocket* t = transport) {
        transport = nullptr;
        // The transport ends itself after reporting the failed connect.
        t->OnChannelConnectConfirm(nullptr, error ? error : NS_CONNECT_ERROR_FAILED);
    }
    if (NS_Channel_SAP* c = channel) {
        channel = nullptr;
        c->Destroy();
    }
    ReleaseCreator();
}

void TS_WebSocket_Connector::OnChannelConnectConfirm(NS_Channel_SAP* ch, int error)
{
    T_LOGV("WSC::OnChannelConnectConfirm,result=%d", error);
    if (error != 0 || !ch) {
        OnError(error);
        return;
    }
    if (channel || phase != PHASE_SENDING) {
        ch->Destroy();
        return;
    }
    channel = ch;
    if (channel->SetTimer(TIMER_ANSWER, answer_timeout_ms, 0) != 0) {
        T_LOGE("WSC::can't set the answer timer.");
        OnError(NS_CONNECT_ERROR_FAILED);
        return;
    }
    OnChannelWritable();
}

void TS_WebSocket_Connector::OnChannelWritable()
{
    T_LOGV("WSC::OnChannelWritable,req=%d", int(request.size()));
    if (phase != PHASE_SENDING || !channel)
        return;
    while (count < request.size()) {
        const int n = channel->SendData(request.data() + count, int(request.size() - count));
        if (n < 0) {
            OnError(NS_CONNECT_ERROR_FAILED);
            return;
        }
        if (n == 0)
            return;  // the rest on the next writable event
        count += uint32_t(n);
    }
    phase = PHASE_READING;
    count = 0;
}

void TS_WebSocket_Connector::OnChannelReadable()
{
    T_LOGV("WSC::OnChannelReadable");
    if (phase == PHASE_DONE)
        return;  // the hand-over is under way; the transport reads
    if (phase != PHASE_READING) {
        OnError(NS_CONNECT_ERROR_FAILED);
        return;
    }
    ReadAnswer();
}

void TS_WebSocket_Connector::ReadAnswer()
{
    for (;;) {
        int r;
        while ((r = answer.Next(reply, count, nullptr)) == THttpHeadReader::HEAD_LINE) {
        }
        if (r == THttpHeadReader::HEAD_END)
            break;
        if (r != THttpHeadReader::HEAD_PARTIAL) {
            T_LOGE("WSC::answer head too long or bad, result=%d", r);
            OnError(NS_CONNECT_ERROR_FAILED);
            return;
        }
        // Below REPLY_SIZE here: a head still open at that size is too long.
        const uint32_t want = count < kFirstRead ? kFirstRead - count : 1;
        const int n = channel->ReadData(reply + count, int(want));
        if (n < 0) {
            OnError(NS_CONNECT_ERROR_FAILED);
            return;
        }
        if (n == 0)
            return;  // more on the next readable event
        count += uint32_t(n);
        if (uint32_t(n) < want)
            return;
    }

    phase = PHASE_DONE;
    // A head that ended inside the first read (bytes after it taken) is too
    // short to hold the accept value, so the check refuses it.
    const int check = CheckAnswer(reply, count, accept);
    if (check != ANSWER_OK) {
        T_LOGE("WSC::upgrade refused, check=%d", check);
        T_LOG_TEXT(T_DEBUG_ERROR, "WSC::answer: ", reply, long(answer.HeadLength()));
        OnError(NS_CONNECT_ERROR_FAILED);
        return;
    }
    channel->KillTimer(TIMER_ANSWER);
    const int r = channel->ChangeSinkRequest(transport);
    if (r != 0) {
        T_LOGE("WSC::hand-over refused, result=%d", r);
        OnError(NS_CONNECT_ERROR_FAILED);
        return;
    }
    // The channel's creator's reference goes with the hand-over; the
    // transport's goes to its user through the connect confirm.
    channel = nullptr;
    transport = nullptr;
}

void TS_WebSocket_Connector::OnChannelSinkChanged(NS_Channel_SAP*, int action)
{
    T_LOGV("WSC::OnChannelSinkChanged,action=%d", action);
    if (action == NS_SINK_CHANGED_HANDED_ON)
        ReleaseCreator();
}

void TS_WebSocket_Connector::OnChannelTimer(uint32_t id, uint32_t)
{
    if (id == TIMER_ANSWER && phase != PHASE_DONE) {
        T_LOGE("WSC::no upgrade answer in time");
        OnError(NS_CONNECT_ERROR_TIMEOUT);
    }
}

void TS_WebSocket_Connector::OnChannelClosed(int)
{
    OnError(NS_CONNECT_ERROR_FAILED);
}

int TS_WebSocket_Connector::CheckAnswer(const char* head, size_t length, const char* expected)
{
    THttpHeadReader reader = NewAnswerReader();
    THttpSpan line;
    int r = reader.Next(head, length, &line);
    if (r != THttpHeadReader::HEAD_LINE && r != THttpHeadReader::HEAD_END)
        return ANSWER_BAD_HEAD;
    // "HTTP/1.1 101", then the end or a reason phrase.
    if (r != THttpHeadReader::HEAD_LINE || line.length < 9 || !THttpSpan{line.text, 9}.Equals("HTTP/1.1 ") ||
        THttpStatusCode(line) != 101)
        return ANSWER_BAD_STATUS;

    bool accept_ok = false;
    bool protocol_ok = false;
    while ((r = reader.Next(head, length, &line)) == THttpHeadReader::HEAD_LINE) {
        THttpSpan name, value;
        if (!THttpSplitHeader(line, &name, &value))
            continue;
        if (name.EqualsNoCase("Sec-WebSocket-Accept"))
            accept_ok = expected && value.Equals(expected);
        else if (name.EqualsNoCase("Sec-WebSocket-Protocol"))
            protocol_ok = value.EqualsNoCase("vrl");
    }
    if (r != THttpHeadReader::HEAD_END)
        return ANSWER_BAD_HEAD;
    if (!accept_ok)
        return ANSWER_BAD_ACCEPT;
    if (!protocol_ok)
        return ANSWER_NO_PROTOCOL;
    return ANSWER_OK;
}
