// TS_Transport: the transport over a plain TCP connection with the 4-byte
// header framing (TS_TcpFraming.h), version 3 or 10. Made for outgoing
// connections when the framing setting says 3 or 10, and for every
// connection a listener of the transport provider accepts.
//
// Keep-alive (version 10, answering side only; the calling side only
// answers): every interval seconds, when nothing arrived since the last
// check, the answering side sends an empty data PDU and expects something
// back within the keep-alive time-out.
#pragma once

#include "TS_TcpFraming.h"
#include "TS_Transport.h"

class TS_Transport : public TS_TransportBase {
public:
    // The calling side of an outgoing connection, in state connecting, with
    // `sink` as its sink and `user_data` to send with the connect request
    // once the network connect completes (OnChannelConnectConfirm). 0;
    // T120_RESULT_OUT_OF_RANGE when the payload does not fit the framing's
    // 16-bit length; -1 without memory.
    static int CreateCalling(TS_TransportHost* host, TS_Transport_Sink* sink, TBuffer* user_data,
                             TS_Transport** out);
    // The answering side of an accepted channel, waiting for the connect
    // request (setup timer armed). NULL without memory. The caller gives the
    // channel's creator's reference to the transport.
    static TS_Transport* CreateAnswering(TS_TransportHost* host, NS_Channel_SAP* channel);

    TS_Transport(TS_TransportHost* host, NS_Channel_SAP* channel, TBuffer* user_data);

    // The largest data unit and connect payload of a framing version.
    static uint32_t MaxDataSizeFor(int version);
    static uint32_t MaxConnectPayloadFor(int version);

protected:
    ~TS_Transport() override;

    int FramePdu(int kind, TBuffer* data) override;
    uint32_t MaxDataSize() const override { return MaxDataSizeFor(version); }
    uint32_t MaxConnectPayload() const override { return MaxConnectPayloadFor(version); }
    int HandlePdu(TS_Buffer* pdu, int type) override;

    TS_Pdu_Reader pdu_reader;
    TS_Pdu_Writer pdu_writer;
};
