// The framing of transport PDUs on a plain TCP connection, and the
// incremental reader and writer of that framing (also the bases of the
// WebSocket reader and writer).
//
// Every PDU starts with a 4-byte header:
//   byte 0   version: 3 or 10
//   byte 1   version 3: 0; version 10: the PDU type (0xF0 data, 0xE0 connect
//            request, 0xD0 connect confirm, 0x80 disconnect request)
//   byte 2-3 little-endian length of what follows the header (version 3: the
//            X.224 part and the data; version 10: the data)
// A version-3 body starts with an X.224 TPDU header whose first byte counts
// the bytes after it and whose second byte is the PDU type. A version-10 PDU
// of length 0 has no body (type 0xF0: a keep-alive).
#pragma once

#include <cstdint>

#include "NS_Interface.h"
#include "TBuffer.h"

enum {
    TS_TPKT_VERSION_3 = 3,
    TS_TPKT_VERSION_10 = 10,
    TS_TPKT_VERSION_WEBSOCKET = 11,
};

enum {
    TS_TPDU_DATA = 0xF0,
    TS_TPDU_CONNECT_REQUEST = 0xE0,
    TS_TPDU_CONNECT_CONFIRM = 0xD0,
    TS_TPDU_DISCONNECT_REQUEST = 0x80,
};

constexpr uint32_t TS_TCP_HEADER_SIZE = 4;
// The 16-bit length field bounds what follows the header.
constexpr uint32_t TS_TCP_MAX_BODY = 0xFFFF;

// The X.224 parts of version 3 (count byte first).
extern const uint8_t TS_X224_CONNECT_REQUEST[7];
extern const uint8_t TS_X224_CONNECT_CONFIRM[7];
extern const uint8_t TS_X224_DISCONNECT_REQUEST[7];
extern const uint8_t TS_X224_DATA[3];

// A received PDU body, with 4 bytes of headroom so that it can be passed on
// with a new header in front.
class TS_Buffer : public TBufferImpl<T120_BufferAlloc, T_HEADROOM_PDU> {
    typedef TBufferImpl<T120_BufferAlloc, T_HEADROOM_PDU> Base;

public:
    TS_Buffer() : x224(nullptr) {}

    // A buffer of `size` bytes, or NULL.
    static TS_Buffer* New(uint32_t size) { return NewWithPayload<TS_Buffer>(size); }
    // A copy of `size` bytes from p, or NULL.
    static TS_Buffer* New(const void* p, uint32_t size);

    // The TPDU code of the X.224 header at the front of the data, which is
    // then cut off so that the data is what follows it; -1 when the data does
    // not start with a complete header. A second call returns the same code.
    int X224Decode();
    const uint8_t* GetX224() const { return x224; }

private:
    const uint8_t* x224;
};

// One data unit in two parts: a small header of the layer above in front of
// data that others also hold (a PDU fanned out to several links, or a
// sender's buffer). The unit is a window onto the data that keeps the header
// (counted) beside it; the writer sends the header, then the data, so the
// bytes on the wire are those of one buffer holding both and neither part is
// written into. Made by the transport's send path only.
class TS_Gather_Buffer : public TRefBuffer<T120_BufferAlloc> {
public:
    // The largest header taken in front of the data.
    enum { MAX_HEAD = 16 };

    // NULL when memory is short; `head` holds 1..MAX_HEAD bytes.
    static TS_Gather_Buffer* New(TBuffer* head, TBuffer* data) { return Make<TS_Gather_Buffer>(head, data); }
    ~TS_Gather_Buffer() override { m_head->ReleaseRef(); }

    const TBuffer* GetHead() const { return m_head; }
    // The gathered parts of `unit`: its header bytes (0 when it is a plain
    // buffer) and the data that follows them.
    static uint32_t HeadOf(const TBuffer* unit, const uint8_t** head);

    TS_Gather_Buffer(TBuffer* head, TBuffer* data) : TRefBuffer(data), m_head(head) { m_head->AddRef(); }

private:
    TBuffer* m_head;
};

// Reads one PDU at a time from a channel, asking for exactly the bytes still
// missing, so that it never consumes bytes of the next PDU.
class TS_Pdu_Reader {
public:
    enum {
        READ_DONE = 1,
        READ_MORE = 0,
        READ_CLOSED = -1,
        READ_PROTOCOL_ERROR = -2,
        READ_NO_MEMORY = -3,
    };

    TS_Pdu_Reader() : read(0), body(nullptr) {}
    virtual ~TS_Pdu_Reader() { Reset(); }
    TS_Pdu_Reader(const TS_Pdu_Reader&) = delete;
    TS_Pdu_Reader& operator=(const TS_Pdu_Reader&) = delete;

    // READ_DONE with a complete PDU: `pdu` holds its body (the caller owns
    // that reference) or NULL for an empty version-10 PDU, `type` its type
    // (version 10) or TPDU code (version 3). READ_MORE when the channel has
    // nothing more for now (what was read is kept). READ_CLOSED when the
    // channel reports the connection closed or failed. READ_PROTOCOL_ERROR on
    // a bad header (the channel's PutinBlackList is called). READ_NO_MEMORY.
    virtual int Read(NS_Channel_SAP* channel, TS_Buffer*& pdu, int& type);

    // The 4 header bytes of the last PDU read.
    const uint8_t* GetHeader() const { return header; }
    // Bytes taken from channels so far (wrapping): a sign of life even while
    // a PDU is still incomplete.
    uint32_t BytesIn() const { return bytes_in; }
    // Drops a partly read PDU.
    void Reset();

protected:
    // Reads into p until `read` reaches `len`: READ_DONE, READ_MORE (the
    // channel has nothing more for now) or READ_CLOSED.
    int ReadPart(NS_Channel_SAP* channel, uint8_t* p, uint32_t len);

    // Counts n > 0 bytes just read into BytesIn.
    void Took(int n)
    {
        if (n > 0)
            bytes_in += uint32_t(n);
    }

    uint32_t read;      // bytes of the current part (header or body) read so far
    uint32_t bytes_in = 0;
    uint8_t header[4];  // of the current PDU
    TS_Buffer* body;    // being filled, counted; NULL when none
};

// Writes one PDU at a time: a counted window onto the data being sent, and
// a separate header area used when the header cannot go into the data's
// headroom. The header goes into the headroom only when the buffer is held
// alone by the reference handed in (nobody else can see or write those
// bytes); a shared buffer keeps its bytes and its header is sent separately.
//
// A gathered unit (TS_Gather_Buffer) has its header bytes copied behind the
// framing header in the separate area and is never written into.
class TS_Pdu_Writer : public TRefBuffer<T120_BufferAlloc> {
public:
    enum { MAX_FRAMING_HEADER = 16, MAX_SEPARATE_HEADER = MAX_FRAMING_HEADER + TS_Gather_Buffer::MAX_HEAD };

    TS_Pdu_Writer() : busy(0), written(0), header_len(0) {}
    ~TS_Pdu_Writer() override {}

    // Makes a PDU current: -1 while busy; 0 when it does not fit the framing
    // (nothing changes); else 1. With `x224` (version 3) the header
    // {3, 0, length} and the X.224 bytes go into the separate area. Without
    // (version 10) the header is {10, type, size}. `data` may be NULL (an
    // empty PDU); the writer keeps its own reference until it is written.
    virtual int SetBuffer(int type, TBuffer* data, const unsigned char* x224);

    // 1 when nothing is current or the current PDU is now written completely
    // (the writer is idle again); 0 when the socket took only part (the rest
    // goes on the next call); negative when SendData failed.
    int Write(NS_Channel_SAP* channel);

    bool IsBusy() const { return busy != 0; }
    // Drops the current PDU, written or not.
    void Reset();

    // Bytes of the current PDU written so far (header and data).
    uint32_t GetWritten() const { return written; }

    // The size a framing announces for `data`: a gathered unit's header and
    // data together.
    static uint64_t UnitSize(const TBuffer* data);

protected:
    // For framings: makes `data` (may be NULL) current behind `hlen` header
    // bytes. The header is written into the data's headroom when the caller's
    // reference is the only one on the buffer and the room is there, else it
    // is kept in the separate area, followed by a gathered unit's own header.
    // hlen <= MAX_FRAMING_HEADER. Call only while idle.
    void SetFramed(TBuffer* data, const uint8_t* hdr, uint32_t hlen);

    int busy;
    uint32_t written;     // of the current PDU, separate header included
    uint32_t header_len;  // of the separate header; 0 when it sits in headroom
    uint8_t header_area[MAX_SEPARATE_HEADER];
};
