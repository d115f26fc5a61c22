#include "TS_WebSocketConnector.h"

#include <cstdio>
#include <cstring>
#include <new>

#include "TDebug.h"
#include "TS_WebSocket.h"
#include "TS_WebSocketFrame.h"

namespace {

// The answer is read up to here at once, then byte by byte, so that nothing
// after the head (the first frame may follow at once) is taken.
constexpr uint32_t kFirstRead = 20;

bool EqualNoCase(const char* a, size_t alen, const char* b)
{
    const size_t blen = std::strlen(b);
    if (alen != blen)
        return false;
    for (size_t i = 0; i < alen; i++) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = char(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

void Trim(const char*& p, size_t& n)
{
    while (n && (*p == ' ' || *p == '\t')) {
        p++;
        n--;
    }
    while (n && (p[n - 1] == ' ' || p[n - 1] == '\t'))
        n--;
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
      creator_released(false)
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
        if (count >= 4 && count >= kFirstRead && std::memcmp(reply + count - 4, "\r\n\r\n", 4) == 0)
            break;
        if (count >= REPLY_SIZE) {
            T_LOGE("WSC::answer head too long");
            OnError(NS_CONNECT_ERROR_FAILED);
            return;
        }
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
    const int check = CheckAnswer(reply, count - 4, accept);
    if (check != ANSWER_OK) {
        T_LOGE("WSC::upgrade refused, check=%d", check);
        T_LOG_TEXT(T_DEBUG_ERROR, "WSC::answer: ", reply, long(count - 4));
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
    const char* p = head;
    const char* end = head + length;
    const char* eol = static_cast<const char*>(std::memchr(p, '\n', length));
    const char* line_end = eol ? eol : end;
    size_t n = size_t(line_end - p);
    if (n && p[n - 1] == '\r')
        n--;
    // "HTTP/1.1 101" followed by the end or a reason phrase.
    static const char kStatus[] = "HTTP/1.1 101";
    const size_t sl = sizeof kStatus - 1;
    if (n < sl || std::memcmp(p, kStatus, sl) != 0 || (n > sl && p[sl] != ' '))
        return ANSWER_BAD_STATUS;

    bool accept_ok = false;
    bool protocol_ok = false;
    p = eol ? eol + 1 : end;
    while (p < end) {
        eol = static_cast<const char*>(std::memchr(p, '\n', size_t(end - p)));
        line_end = eol ? eol : end;
        n = size_t(line_end - p);
        if (n && p[n - 1] == '\r')
            n--;
        const char* colon = static_cast<const char*>(std::memchr(p, ':', n));
        if (colon) {
            const char* name = p;
            size_t name_len = size_t(colon - p);
            Trim(name, name_len);
            const char* value = colon + 1;
            size_t value_len = size_t(p + n - value);
            Trim(value, value_len);
            if (EqualNoCase(name, name_len, "Sec-WebSocket-Accept"))
                accept_ok = expected && value_len == std::strlen(expected) &&
                            std::memcmp(value, expected, value_len) == 0;
            else if (EqualNoCase(name, name_len, "Sec-WebSocket-Protocol"))
                protocol_ok = EqualNoCase(value, value_len, "vrl");
        }
        p = eol ? eol + 1 : end;
    }
    if (!accept_ok)
        return ANSWER_BAD_ACCEPT;
    if (!protocol_ok)
        return ANSWER_NO_PROTOCOL;
    return ANSWER_OK;
}
