// The WebSocket transport: the transport PDUs carried as WebSocket frames.
// Binary frames carry the connect request, the connect confirm and data; a
// close frame is the disconnect; ping and pong are the keep-alive.
//
// The answering side is made for a connection the web server hands over
// (TS_Provider::handle_web_connection); the calling side for a connection
// that TS_WebSocket_Connector opened and upgraded. The calling side masks
// every frame it sends; the answering side sends unmasked frames and takes
// masked and unmasked ones.
//
// Keep-alive: the answering side pings every interval seconds when nothing
// arrived since the last check and ends the connection when nothing answers
// within the time-out. Its first ping announces interval | timeout << 16
// (32 bits, little-endian); a calling side without keep-alive settings of
// its own takes that announcement for itself (and only for itself) and pings
// interval - timeout seconds apart, before the other side's check runs.
#pragma once

#include <cstdint>

#include "TS_BufferQueue.h"
#include "TS_TcpFraming.h"
#include "TS_Transport.h"
#include "TS_WebSocketFrame.h"

// Reads one frame at a time through a 16-byte header area: the bytes read
// with a header (payload or the next frame's bytes) are carried over, so a
// run of small frames costs one read each at most.
class TS_WebSocket_Reader : public TS_Pdu_Reader {
public:
    enum { AREA_SIZE = 16 };

    // Frames with a payload above `max_payload` are refused as bad data
    // before anything is allocated for them.
    explicit TS_WebSocket_Reader(uint32_t max_payload = 0);

    // The results of TS_Pdu_Reader::Read: READ_DONE with a frame (`pdu`
    // NULL for an empty payload, `opcode` byte 0 without FIN), READ_MORE,
    // READ_CLOSED, READ_PROTOCOL_ERROR, READ_NO_MEMORY. Frames already held
    // are handed out even after the peer closed.
    //
    // Protocol errors, found from the header before anything is allocated:
    // a length beyond the bound; a close, ping or pong that is fragmented or
    // longer than MAX_CONTROL_PAYLOAD; a continuation with no message begun;
    // a new text or binary message before the fragmented one has ended.
    int Read(NS_Channel_SAP* channel, TS_Buffer*& pdu, int& opcode) override;

    enum { MAX_CONTROL_PAYLOAD = 125 };

    // The FIN bit of the last frame read; valid until the next frame.
    bool IsFin() const { return fin; }
    // The opcode (text or binary) that began the message the last frame
    // belongs to; valid until the next frame. A continuation carries the
    // opcode of its first fragment here.
    int MessageOpcode() const { return frame_message; }
    void SetMaxPayload(uint32_t max) { max_payload = max; }
    uint32_t GetMaxPayload() const { return max_payload; }
    // Bytes held in the area (carried over from the last read).
    uint32_t GetHeld() const { return held; }

private:
    // Reads the rest of the payload being filled.
    int FinishFrame(NS_Channel_SAP* channel, TS_Buffer*& pdu, int& opcode);
    void Consume(uint32_t n);
    // Checks a parsed header against the frames before it and notes which
    // message it belongs to: 1, or 0 for a protocol error.
    int CheckSequence(const TS_WsFrame::Header& h);

    uint8_t area[AREA_SIZE];
    uint32_t held;              // bytes in the area
    uint32_t max_payload;
    TS_WsFrame::Header current;
    bool in_payload;            // body (the base's) is being filled; read counts it
    bool fin;
    int message;                // opcode of the fragmented message under way, -1 none
    int frame_message;          // MessageOpcode() of the last frame
};

// Frames one PDU at a time. Unmasked frames put their header into the data's
// headroom when the buffer is held alone, else into the separate area. A
// masked frame is built in a new buffer (the caller's bytes are never
// touched), header and masked payload together.
class TS_WebSocket_Writer : public TS_Pdu_Writer {
public:
    explicit TS_WebSocket_Writer(bool masked = false) : masked(masked) {}

    // -1 while busy; 0 when the frame cannot be built (no memory, no random
    // key); else 1 and the frame is current. The third argument is unused.
    int SetBuffer(int opcode, TBuffer* data, const unsigned char* unused) override;

    bool IsMasked() const { return masked; }

private:
    bool masked;
};

// The fragments of a message being received.
class TS_Cache : public T120_BufferQueue {
public:
    // One buffer holding every queued fragment in order (the single fragment
    // itself when there is one), and the cache is emptied; NULL when it is
    // empty or no memory is left (it is emptied then too).
    TS_Buffer* PopAll();
};

// PDU kinds of this framing beyond the base's.
enum {
    TS_WS_PDU_PING = TS_PDU_FRAMING_FIRST,  // ping with the given payload
    TS_WS_PDU_PONG,                         // pong with the given payload
};

class TS_WebSocket : public TS_TransportBase {
public:
    // The answering side (calling false): waits for the hand-over, then for
    // the connect request. The calling side: `user_data` goes with the
    // connect request once the connector hands the channel over.
    TS_WebSocket(TS_TransportHost* host, bool calling, TBuffer* user_data);

    void OnChannelConnectConfirm(NS_Channel_SAP* channel, int error) override;
    void OnChannelSinkChanged(NS_Channel_SAP* channel, int action) override;

    bool IsCalling() const { return calling; }
    // This transport's keep-alive pair in seconds.
    void GetKeepAlive(uint32_t& interval, uint32_t& timeout);

    // The largest data unit: the largest input bound any receiver accepts.
    static constexpr uint32_t MAX_MESSAGE = 104857600;

protected:
    ~TS_WebSocket() override;

    int FramePdu(int kind, TBuffer* data) override;
    uint32_t MaxDataSize() const override { return MAX_MESSAGE; }
    uint32_t MaxConnectPayload() const override { return MAX_MESSAGE; }
    int HandlePdu(TS_Buffer* frame, int opcode) override;
    // Pings go out from the hand-over on, before the connect completes.
    bool MayProbe() const override { return state > TS_STATE_DESTROY_PENDING; }

private:
    // Adds a fragment; 0 when the cache refuses it or the message would
    // pass the input bound.
    int CacheFragment(TS_Buffer* fragment);
    // Whether a text or binary message may arrive in this state.
    bool MessageExpected() const;
    // Acts on a whole binary message (NULL when empty), taking over the
    // reference: data, the connect request or the connect confirm.
    int HandleMessage(TS_Buffer* message);
    // A ping of at least 4 bytes on the calling side.
    void OnKeepAliveAnnouncement(const uint8_t* p);
    void SendFirstPing();
    // The peer's close: answered, then the connection ends.
    void OnClose();

    TS_Cache cache;
    TS_WebSocket_Reader ws_reader;
    TS_WebSocket_Writer ws_writer;
    bool calling;
    bool close_sent;     // our close frame went into the writer
};
