/*
 * Builds transports for plain TCP connections, fills in how PDUs are framed for output, and reacts
 * to each PDU received. The base class drives both directions: its send path calls FramePdu to
 * load the idle writer, and its read round passes each complete PDU to HandlePdu. The framing
 * version links the two: a calling transport takes it from the settings, an answering one from the
 * peer's connect request. HandlePdu changes state, so it relies on the lock that the read round
 * holds.
 */
#include "TS_TcpTransport.h"

#include <new>

#include "TDebug.h"

uint32_t TS_Transport::MaxDataSizeFor(int)
{
    // Both versions: the 16-bit length must also hold version 3's X.224 part.
    return TS_TCP_MAX_BODY - sizeof TS_X224_DATA - 1;  // 65531
}

uint32_t TS_Transport::MaxConnectPayloadFor(int version)
{
    if (version == TS_TPKT_VERSION_3)
        return TS_TCP_MAX_BODY - sizeof TS_X224_CONNECT_REQUEST;  // 65528
    return TS_TCP_MAX_BODY;
}

int TS_Transport::CreateCalling(TS_TransportHost* host, TS_Transport_Sink* sink, TBuffer* user_data,
                                TS_Transport** out)
{
    *out = nullptr;
    // Settings other than 3 count as 10. The constructor applies the same rule, so the size check
    // below uses the version that will be framed.
    const int ver = host->GetSettings().tpkt_version == TS_TPKT_VERSION_3 ? TS_TPKT_VERSION_3
                                                                        : TS_TPKT_VERSION_10;
    // A payload of 65529 bytes is refused under version 3 (limit 65528) but fits version 10 (limit
    // 65535).
    if (user_data && user_data->Size() > MaxConnectPayloadFor(ver))
        return T120_RESULT_OUT_OF_RANGE;
    TS_Transport* t = new (std::nothrow) TS_Transport(host, nullptr, user_data);
    if (!t)
        return T120_RESULT_FAILURE;
    t->SetSink(sink);
    *out = t;
    return 0;
}

TS_Transport* TS_Transport::CreateAnswering(TS_TransportHost* host, NS_Channel_SAP* channel)
{
    return new (std::nothrow) TS_Transport(host, channel, nullptr);
}

TS_Transport::TS_Transport(TS_TransportHost* h, NS_Channel_SAP* ch, TBuffer* data)
    : TS_TransportBase(h, TS_TPKT_VERSION_3)
{
    reader = &pdu_reader;
    writer = &pdu_writer;
    const TS_Settings& s = h->GetSettings();
    if (ch) {
        // Accepted: the version comes with the peer's connect request.
        channel = ch;
        state = TS_STATE_INCOMING;
        // Bit 2 marks the answering side, which must not answer keep-alives; the calling side
        // stays at 0 from the base constructor. An arrival turns 4 into 5, and the next keep-alive
        // check sets it back to 4 without probing.
        keep_alive_status = 4;
        if (channel->SetTimer(TS_TIMER_SETUP, s.connect_timeout, 0) != 0)
            T_LOGE("TS_Transport: can't set connect timer.");
    } else {
        version = s.tpkt_version == TS_TPKT_VERSION_3 ? TS_TPKT_VERSION_3 : TS_TPKT_VERSION_10;
        state = TS_STATE_CONNECTING;
        SetUserData(data);
    }
}

TS_Transport::~TS_Transport()
{
    T_LOGI("TS_Transport::~TS_Transport()");
}

// Returns 1 only when the writer took the PDU; busy (-1) and too large (0) both become 0. Callers
// frame only while the writer is idle, so they report 0 as a size error.
int TS_Transport::FramePdu(int kind, TBuffer* data)
{
    const bool v3 = version == TS_TPKT_VERSION_3;
    switch (kind) {
    case TS_PDU_DATA:
        return pdu_writer.SetBuffer(TS_TPDU_DATA, data, v3 ? TS_X224_DATA : nullptr) == 1;
    case TS_PDU_KEEPALIVE:
        return pdu_writer.SetBuffer(TS_TPDU_DATA, nullptr, v3 ? TS_X224_DATA : nullptr) == 1;
    case TS_PDU_CONNECT_REQUEST:
        return pdu_writer.SetBuffer(TS_TPDU_CONNECT_REQUEST, data,
                                    v3 ? TS_X224_CONNECT_REQUEST : nullptr) == 1;
    case TS_PDU_CONNECT_CONFIRM:
        return pdu_writer.SetBuffer(TS_TPDU_CONNECT_CONFIRM, data,
                                    v3 ? TS_X224_CONNECT_CONFIRM : nullptr) == 1;
    case TS_PDU_DISCONNECT:
        return pdu_writer.SetBuffer(TS_TPDU_DISCONNECT_REQUEST, nullptr,
                                    v3 ? TS_X224_DISCONNECT_REQUEST : nullptr) == 1;
    default:
        return 0;
    }
}

// Returns 1 to let the read round go on, 0 to stop it.
int TS_Transport::HandlePdu(TS_Buffer* raw, int type)
{
    // Holds the reference that the reader handed over: early returns release it, Detach passes it
    // on.
    rp<TS_Buffer> pdu(raw);
    switch (type) {
    case TS_TPDU_DATA:
        if (state != TS_STATE_CONNECTED)
            return ProtocolError("data before the connection is up");
        keep_alive_status |= 1;
        if (pdu && pdu->Size() > 0) {
            DeliverInput(pdu.Detach());
            return 1;
        }
        T_LOGV("TS_Transport::recieve a keep-alive data. keep-alive status=0x%x", keep_alive_status);
        // The calling side answers; the answering side (bit 2) only notes
        // it. An answer that cannot be queued now is skipped: one is already
        // waiting, and reading goes on either way.
        if (!(keep_alive_status & 4) && !ControlPending(TS_PDU_KEEPALIVE) &&
            SendControlOrClose(TS_PDU_KEEPALIVE, nullptr) == T120_RESULT_IO_ERROR)
            return 0;
        return 1;

    case TS_TPDU_CONNECT_REQUEST: {
        T_LOGV("TS_Transport::HandlePdu, received Code_CR");
        const int ver = pdu_reader.GetHeader()[0];
        // The state stays incoming until connect_response, so a second request gets past the state
        // test and is refused by AcceptConnectRequest, which also releases its payload.
        if (state != TS_STATE_INCOMING || !AcceptConnectRequest(pdu.Detach()))
            return ProtocolError("unexpected connect request");
        // The indication is already posted, but the lock is still held, so connect_response cannot
        // frame its confirm with the initial version 3.
        version = uint8_t(ver);
        T_LOGI("TS_Transport::accepted a connect request, pkt ver=%d", ver);
        if (version == TS_TPKT_VERSION_10)
            StartKeepAlive();
        return 1;
    }

    case TS_TPDU_CONNECT_CONFIRM:
        T_LOGV("TS_Transport::HandlePdu, received Code_CC");
        if (state != TS_STATE_CONNECTING)
            return ProtocolError("unexpected connect confirm");
        return AcceptConnectConfirm(pdu.Detach());  // 0: the connect has ended

    case TS_TPDU_DISCONNECT_REQUEST:
        T_LOGV("TS_Transport::HandlePdu, received Code_DR");
        // While connecting this is the refused connect.
        CloseInternal(T120_REASON_DISCONNECTED);
        return 0;

    default:
        T_LOGE("TS_Transport::HandlePdu, unknown TPKT code = %d", type);
        return ProtocolError("unknown PDU type");
    }
}
