#include "TS_WebSocket.h"

#include <cstring>

#include "TDebug.h"
#include "TPlatform.h"

using namespace TS_WsFrame;

namespace {

// Texts shorter than this are written to the log (as data).
constexpr uint32_t kTextLogLimit = 512;

} // namespace

// ---------------------------------------------------------------------------
// Reader

TS_WebSocket_Reader::TS_WebSocket_Reader(uint32_t max)
    : held(0), max_payload(max), in_payload(false), fin(false), message(-1), frame_message(-1)
{
}

int TS_WebSocket_Reader::CheckSequence(const Header& h)
{
    const int op = h.Opcode();
    switch (op) {
    case OP_CLOSE:
    case OP_PING:
    case OP_PONG:
        // Control frames may come between fragments, but never fragmented
        // themselves nor long.
        if (!h.Fin() || h.length > MAX_CONTROL_PAYLOAD) {
            T_LOGE("WS::control frame %d fragmented or too long, length=%u", op, h.length);
            return 0;
        }
        frame_message = -1;
        return 1;
    case OP_TEXT:
    case OP_BINARY:
        if (message >= 0) {
            T_LOGE("WS::new message inside a fragmented one, opcode=%d", op);
            return 0;
        }
        frame_message = op;
        message = h.Fin() ? -1 : op;
        return 1;
    case OP_CONTINUATION:
        if (message < 0) {
            T_LOGE("WS::continuation without a message begun");
            return 0;
        }
        frame_message = message;
        if (h.Fin())
            message = -1;
        return 1;
    default:
        frame_message = -1;  // unknown: skipped by the transport
        return 1;
    }
}

void TS_WebSocket_Reader::Consume(uint32_t n)
{
    std::memmove(area, area + n, held - n);
    held -= n;
}

int TS_WebSocket_Reader::Read(NS_Channel_SAP* channel, TS_Buffer*& pdu, int& opcode)
{
    pdu = nullptr;
    if (in_payload)
        return FinishFrame(channel, pdu, opcode);

    // Fill the area; a closed peer may still have left whole frames in it.
    bool closed = false;
    if (held < AREA_SIZE) {
        const int n = channel->ReadData(reinterpret_cast<char*>(area) + held, int(AREA_SIZE - held));
        if (n < 0) {
            closed = true;
        } else {
            Took(n);
            held += uint32_t(n);
        }
    }
    Header h;
    const int r = ParseHeader(area, held, max_payload, h);
    if (r == PARSE_TOO_LONG) {
        channel->PutinBlackList();
        T_LOGE("WS::frame length beyond the input bound, max=%u", max_payload);
        return READ_PROTOCOL_ERROR;
    }
    if (r == PARSE_NEED_MORE)
        return closed ? READ_CLOSED : READ_MORE;
    if (!CheckSequence(h))
        return READ_PROTOCOL_ERROR;

    current = h;
    fin = h.Fin();
    const uint32_t after = held - uint32_t(h.size);
    if (after >= h.length) {
        // The whole frame is in the area.
        TS_Buffer* b = nullptr;
        if (h.length) {
            b = TS_Buffer::New(area + h.size, h.length);
            if (!b)
                return READ_NO_MEMORY;
            if (h.masked)
                Mask(b->Data(), h.length, h.key);
        }
        Consume(uint32_t(h.size) + h.length);
        pdu = b;
        opcode = h.Opcode();
        return READ_DONE;
    }
    body = TS_Buffer::New(h.length);
    if (!body)
        return READ_NO_MEMORY;
    std::memcpy(body->Data(), area + h.size, after);
    read = after;
    held = 0;
    in_payload = true;
    if (closed)
        return READ_CLOSED;
    return FinishFrame(channel, pdu, opcode);
}

int TS_WebSocket_Reader::FinishFrame(NS_Channel_SAP* channel, TS_Buffer*& pdu, int& opcode)
{
    const int r = ReadPart(channel, body->Data(), current.length);
    if (r != READ_DONE)
        return r;
    if (current.masked)
        Mask(body->Data(), current.length, current.key);
    pdu = body;
    body = nullptr;
    read = 0;
    in_payload = false;
    opcode = current.Opcode();
    return READ_DONE;
}

// ---------------------------------------------------------------------------
// Writer

int TS_WebSocket_Writer::SetBuffer(int opcode, TBuffer* data, const unsigned char*)
{
    if (busy)
        return -1;
    const uint64_t whole = UnitSize(data);
    if (whole > UINT32_MAX)
        return 0;
    const uint32_t size = uint32_t(whole);
    uint8_t hdr[MAX_HEADER];
    if (!masked) {
        const int hlen = EncodeHeader(hdr, opcode, size, nullptr);
        SetFramed(data, hdr, uint32_t(hlen));
        return 1;
    }
    uint8_t key[4];
    if (!RandomBytes(key, 4))
        return 0;
    const uint32_t hlen = uint32_t(EncodeHeader(hdr, opcode, size, key));
    if (size > UINT32_MAX - hlen)
        return 0;
    rp<TS_Buffer> frame(TS_Buffer::New(hlen + size));
    if (!frame)
        return 0;
    uint8_t* p = frame->Data();
    std::memcpy(p, hdr, hlen);
    if (size) {
        // Masking needs bytes of its own: a gathered unit's header and data
        // are put together here.
        const uint8_t* head = nullptr;
        const uint32_t head_len = TS_Gather_Buffer::HeadOf(data, &head);
        if (head_len)
            std::memcpy(p + hlen, head, head_len);
        std::memcpy(p + hlen + head_len, data->Data(), data->Size());
        Mask(p + hlen, size, key);
    }
    SetFramed(frame, hdr, 0);
    return 1;
}

// ---------------------------------------------------------------------------
// Fragment cache

TS_Buffer* TS_Cache::PopAll()
{
    TBuffer* first;
    if (!Pop(first))
        return nullptr;
    // Only TS_Buffers are cached.
    if (IsEmpty())
        return static_cast<TS_Buffer*>(first);
    const uint64_t total = uint64_t(first->Size()) + GetTotalSize();
    TS_Buffer* joined = total <= UINT32_MAX ? TS_Buffer::New(uint32_t(total)) : nullptr;
    uint32_t at = 0;
    TBuffer* b = first;
    do {
        if (joined) {
            std::memcpy(joined->Data() + at, b->Data(), b->Size());
            at += b->Size();
        }
        b->ReleaseRef();
    } while (Pop(b));
    return joined;
}

// ---------------------------------------------------------------------------
// Transport

TS_WebSocket::TS_WebSocket(TS_TransportHost* h, bool calling_side, TBuffer* data)
    : TS_TransportBase(h, TS_TPKT_VERSION_WEBSOCKET),
      ws_reader(h ? h->GetSettings().max_buffer_in : 0),
      ws_writer(calling_side),
      calling(calling_side),
      close_sent(false)
{
    reader = &ws_reader;
    writer = &ws_writer;
    // Sized from the start: a connect request or confirm may come in fragments.
    if (h)
        cache.Init(int(h->GetSettings().queue_size_in), h->GetSettings().max_buffer_in);
    if (calling) {
        state = TS_STATE_CONNECTING;
        SetUserData(data);
    } else {
        state = TS_STATE_INCOMING;
        keep_alive_status = 4;
    }
}

TS_WebSocket::~TS_WebSocket()
{
    T_LOGV("TS_WebSocket::~TS_WebSocket()");
}

void TS_WebSocket::GetKeepAlive(uint32_t& interval, uint32_t& timeout)
{
    TRecursiveAutoLock guard(lock);
    interval = keep_alive_interval;
    timeout = keep_alive_timeout;
}

int TS_WebSocket::FramePdu(int kind, TBuffer* data)
{
    int opcode;
    switch (kind) {
    case TS_PDU_DATA:
    case TS_PDU_CONNECT_REQUEST:
    case TS_PDU_CONNECT_CONFIRM:
        opcode = OP_BINARY;
        break;
    case TS_PDU_DISCONNECT:
        opcode = OP_CLOSE;
        data = nullptr;
        close_sent = true;
        break;
    case TS_PDU_KEEPALIVE:
        opcode = OP_PING;
        data = nullptr;
        break;
    case TS_WS_PDU_PING:
        opcode = OP_PING;
        break;
    case TS_WS_PDU_PONG:
        opcode = OP_PONG;
        break;
    default:
        return 0;
    }
    return ws_writer.SetBuffer(opcode, data, nullptr) == 1 ? 1 : 0;
}

void TS_WebSocket::OnChannelConnectConfirm(NS_Channel_SAP* ch, int error)
{
    // Success is the connector's hand-over (OnChannelSinkChanged).
    if (error != 0)
        TS_TransportBase::OnChannelConnectConfirm(ch, error);
}

void TS_WebSocket::SendFirstPing()
{
    const uint32_t v = (keep_alive_interval & 0xFFFF) | (keep_alive_timeout & 0xFFFF) << 16;
    const uint8_t le[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
    rp<TS_Buffer> ping(TS_Buffer::New(le, 4));
    if (ping)
        SendControlOrClose(TS_WS_PDU_PING, ping);
    else
        CloseInternal(T120_REASON_WRITE_FAILED);
}

void TS_WebSocket::OnChannelSinkChanged(NS_Channel_SAP* ch, int action)
{
    T_LOGV("TS_WebSocket::OnChannelSinkChanged(), action=%d", action);
    if (action != NS_SINK_CHANGED_NEW_OWNER || !ch)
        return;
    AfterCall after{this, false};
    TRecursiveAutoLock guard(lock);
    if (calling) {
        // Sends the connect request and arms the setup timer; a transport
        // that has ended meanwhile lets the channel go.
        ChannelConnected(ch, 0);
        if (state != TS_STATE_CONNECTING || !channel)
            return;
        StartKeepAlive();
    } else {
        if (state != TS_STATE_INCOMING || channel) {
            ch->Destroy();
            return;
        }
        channel = ch;
        // A peer that upgrades and never sends its connect request is ended
        // like a silent TCP peer.
        if (channel->SetTimer(TS_TIMER_SETUP, GetHost()->GetSettings().connect_timeout, 0) != 0)
            T_LOGE("TS_WebSocket: can't set connect timer.");
        if (keep_alive_interval > 0) {
            T_LOGI("send init ping. interval=%u", keep_alive_interval);
            StartKeepAlive();
            SendFirstPing();
            if (state == TS_STATE_CLOSED)
                return;
        }
    }
    ReadRound();
}

int TS_WebSocket::CacheFragment(TS_Buffer* fragment)
{
    // The whole message is bounded like one frame.
    const uint64_t total = uint64_t(cache.GetTotalSize()) + fragment->Size();
    if (total > ws_reader.GetMaxPayload()) {
        T_LOGE("WS::message beyond the input bound, size=%llu,max=%u", (unsigned long long)total,
               ws_reader.GetMaxPayload());
        return 0;
    }
    return cache.Enqueue(fragment);
}

void TS_WebSocket::OnKeepAliveAnnouncement(const uint8_t* p)
{
    // Settings of its own win; an announcement holds for this transport only.
    if (keep_alive_interval != 0)
        return;
    const uint32_t v = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
    uint32_t interval = v & 0xFFFF;
    uint32_t timeout = v >> 16;
    if (interval == 0)
        return;
    if (timeout >= interval) {
        // No time would be left to ping before the other side checks.
        T_LOGW("WS::keep alive parameter refused. interval=%u,timeout=%u", interval, timeout);
        return;
    }
    interval -= timeout;
    if (timeout == 0)
        timeout = 10;
    keep_alive_interval = interval;
    keep_alive_timeout = timeout;
    T_LOGV("WS::on keep alive parameter. interval=%d,timeout=%d", int(interval), int(timeout));
    StartKeepAlive();
}

void TS_WebSocket::OnClose()
{
    // Answered with a close of our own unless ours went first. The frame
    // being written is finished first, so the answer always goes out whole.
    if (!close_sent && !ControlPending(TS_PDU_DISCONNECT) && SendControl(TS_PDU_DISCONNECT, nullptr) != 0)
        CloseInternal(T120_REASON_DISCONNECTED);
    else
        CloseAfterWritten(TS_PDU_DISCONNECT, T120_REASON_DISCONNECTED);
}

bool TS_WebSocket::MessageExpected() const
{
    if (calling)
        return state == TS_STATE_CONNECTED || state == TS_STATE_CONNECTING;
    return state == TS_STATE_CONNECTED || (state == TS_STATE_INCOMING && !ConnectIndicated());
}

int TS_WebSocket::HandleMessage(TS_Buffer* raw)
{
    rp<TS_Buffer> message(raw);
    const uint32_t size = message ? message->Size() : 0;
    if (state == TS_STATE_CONNECTED) {
        if (message)
            DeliverInput(message.Detach());
        return 1;
    }
    if (state == TS_STATE_INCOMING && !calling) {
        T_LOGV("WS::HandlePdu, server received connection request data");
        if (!AcceptConnectRequest(message.Detach()))
            return ProtocolError("WS: connect request refused");
        return 1;
    }
    if (state == TS_STATE_CONNECTING && calling) {
        T_LOGV("WS::HandlePdu, client recieved connect response data, size=%u", size);
        return AcceptConnectConfirm(message.Detach());  // 0: the connect has ended
    }
    return ProtocolError("WS: binary frame in this state");
}

int TS_WebSocket::HandlePdu(TS_Buffer* raw, int op)
{
    rp<TS_Buffer> frame(raw);
    const uint32_t size = frame ? frame->Size() : 0;
    keep_alive_status = 1;

    switch (op) {
    case OP_BINARY:
        // The reader has checked the order of fragments; a message is taken
        // only where one may come (a fragmented connect request included).
        if (!MessageExpected())
            return ProtocolError("WS: binary frame in this state");
        if (!ws_reader.IsFin())
            return !frame || CacheFragment(frame) ? 1 : ProtocolError("WS: can't cache a fragment");
        return HandleMessage(frame.Detach());

    case OP_CONTINUATION: {
        if (ws_reader.MessageOpcode() != OP_BINARY)
            return 1;  // the rest of a text message: dropped like its start
        if (!MessageExpected())
            return ProtocolError("WS: continuation in this state");
        if (frame && !CacheFragment(frame))
            return ProtocolError("WS: can't cache a continuation");
        if (!ws_reader.IsFin())
            return 1;
        // An empty fragmented message is valid and delivers nothing.
        const bool empty = cache.IsEmpty();
        TS_Buffer* joined = cache.PopAll();
        if (!joined && !empty)
            return ProtocolError("WS: no memory to join the fragments");
        return HandleMessage(joined);
    }

    case OP_CLOSE:
        T_LOGV("WS::HandlePdu, received close request");
        OnClose();
        return 0;

    case OP_PING: {
        T_LOGV("WS::HandlePdu, received ping, status=%d", state);
        if (calling && size >= 4) {
            // The answering side's keep-alive announcement; not answered.
            OnKeepAliveAnnouncement(frame->Data());
            return 1;
        }
        // A newer ping replaces an older one still unanswered, so that a
        // peer that never reads holds at most one pong here.
        if (ReplaceControl(TS_WS_PDU_PONG, frame))
            return 1;
        const int sr = SendControlOrClose(TS_WS_PDU_PONG, frame);
        if (sr == T120_RESULT_IO_ERROR)
            return 0;
        if (sr != 0)
            T_LOGW("WS::pong not sent, result=%d", sr);
        return 1;
    }

    case OP_PONG:
        T_LOGV("WS::HandlePdu, received pong");
        channel->KillTimer(TS_TIMER_KEEPALIVE_TIMEOUT);
        keep_alive_status = 4;
        return 1;

    case OP_TEXT:
        // Text is not a transport PDU: noted in the log (as data), never
        // passed up or sent back.
        if (!frame)
            T_LOGW("Receive a empty string.");
        else if (size < kTextLogLimit)
            T_LOG_TEXT(T_DEBUG_WARNING, "What's this? ", reinterpret_cast<const char*>(frame->Data()), long(size));
        else
            T_LOGW("Receive a text message. size=%u ,what's that?", size);
        return 1;

    default:
        T_LOGW("WS::HandlePdu,Unknown  code = %d", op);
        return 1;
    }
}
