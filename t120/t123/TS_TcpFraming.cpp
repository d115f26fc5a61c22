/*
 * Turns a byte stream into PDUs and back. The reader and the writer each keep their progress
 * between calls, so a PDU cut anywhere by the socket goes on at the next readable or writable
 * event. Both handle two framings behind the same header: version 3, whose body starts with an
 * X.224 part that gives the type, and version 10, with the type in the header itself.
 */
#include "TS_TcpFraming.h"

#include <cstring>

#include "TDebug.h"

// The first byte counts the bytes after it, 6 here and 2 in TS_X224_DATA; SetBuffer takes the copy
// length from it.
const uint8_t TS_X224_CONNECT_REQUEST[7] = {0x06, 0xE0, 0x00, 0x7B, 0x02, 0x00, 0x00};
const uint8_t TS_X224_CONNECT_CONFIRM[7] = {0x06, 0xD0, 0x00, 0x7B, 0x02, 0x00, 0x00};
const uint8_t TS_X224_DISCONNECT_REQUEST[7] = {0x06, 0x80, 0x00, 0x7B, 0x02, 0x00, 0x00};
const uint8_t TS_X224_DATA[3] = {0x02, 0xF0, 0x80};

namespace {

// SendData and ReadData take an int; larger spans go in slices.
constexpr uint32_t kMaxSlice = 0x40000000u;

} // namespace

// ---------------------------------------------------------------------------
// TS_Buffer

TS_Buffer* TS_Buffer::New(const void* p, uint32_t size)
{
    TS_Buffer* b = New(size);
    if (b && p && size)
        std::memcpy(b->data, p, size);
    return b;
}

int TS_Buffer::X224Decode()
{
    // Already stripped: a second call must not cut into the payload.
    if (x224)
        return x224[1];
    if (size < 1 || data[0] == 0)
        return -1;
    // For 02 F0 80 followed by 10 bytes, size is 13 and len 3; data moves on by 3, size becomes 10
    // and 0xF0 is returned.
    const uint32_t len = uint32_t(data[0]) + 1;  // the count byte and what it counts
    if (size < len)
        return -1;
    x224 = data;
    data += len;
    size -= len;
    return x224[1];
}

// ---------------------------------------------------------------------------
// TS_Gather_Buffer

uint32_t TS_Gather_Buffer::HeadOf(const TBuffer* unit, const uint8_t** head)
{
    const TS_Gather_Buffer* g = dynamic_cast<const TS_Gather_Buffer*>(unit);
    if (!g) {
        *head = nullptr;
        return 0;
    }
    *head = g->m_head->Data();
    return g->m_head->Size();
}

// ---------------------------------------------------------------------------
// TS_Pdu_Reader

void TS_Pdu_Reader::Reset()
{
    read = 0;
    if (body) {
        body->ReleaseRef();
        body = nullptr;
    }
}

int TS_Pdu_Reader::ReadPart(NS_Channel_SAP* channel, uint8_t* p, uint32_t len)
{
    // The count in read survives the call, so a part cut short by READ_MORE goes on where it
    // stopped.
    while (read < len) {
        const uint32_t want = len - read;
        const int ask = int(want > kMaxSlice ? kMaxSlice : want);
        const int n = channel->ReadData(reinterpret_cast<char*>(p) + read, ask);
        if (n < 0)
            return READ_CLOSED;
        Took(n);
        read += uint32_t(n);
        if (n < ask)
            return READ_MORE;  // a readable event follows when more comes
    }
    return READ_DONE;
}

int TS_Pdu_Reader::Read(NS_Channel_SAP* channel, TS_Buffer*& pdu, int& type)
{
    pdu = nullptr;
    // A body in place means an earlier call has already taken the header.
    if (!body) {
        const int h = ReadPart(channel, header, sizeof header);
        if (h != READ_DONE)
            return h;
        // The header is complete; whatever follows starts a new part.
        read = 0;
        const uint8_t ver = header[0];
        if (ver != TS_TPKT_VERSION_3 && ver != TS_TPKT_VERSION_10) {
            channel->PutinBlackList();
            T_LOGE("protocl error! version is incorrect.");
            return READ_PROTOCOL_ERROR;
        }
        // Low byte first, not counting the header: 2C 01 means 300. Two bytes cap the allocation
        // below at 65535.
        const uint32_t len = uint32_t(header[2]) | (uint32_t(header[3]) << 8);
        if (len == 0) {
            if (ver == TS_TPKT_VERSION_3) {
                channel->PutinBlackList();
                T_LOGE("protocl error! 2.");
                return READ_PROTOCOL_ERROR;
            }
            // Version 10 allows a PDU without a body: the result is READ_DONE with a null pdu,
            // which the caller must expect.
            type = header[1];
            return READ_DONE;
        }
        body = TS_Buffer::New(len);
        if (!body)
            return READ_NO_MEMORY;
    }

    const int b = ReadPart(channel, body->Data(), body->Size());
    if (b != READ_DONE)
        return b;

    if (header[0] == TS_TPKT_VERSION_3) {
        const int code = body->X224Decode();
        if (code < 0) {
            channel->PutinBlackList();
            T_LOGE("protocl error! 3.");
            Reset();
            return READ_PROTOCOL_ERROR;
        }
        type = code;
    } else {
        type = header[1];
    }
    // The caller now owns the body's reference; with body null and read 0 the next call starts on
    // a new header.
    pdu = body;
    body = nullptr;
    read = 0;
    return READ_DONE;
}

// ---------------------------------------------------------------------------
// TS_Pdu_Writer

void TS_Pdu_Writer::Reset()
{
    Detach();
    busy = 0;
    written = 0;
    header_len = 0;
}

uint64_t TS_Pdu_Writer::UnitSize(const TBuffer* buf)
{
    if (!buf)
        return 0;
    const uint8_t* head;
    // Added in 64 bits, so that two large 32-bit sizes cannot wrap and slip under the body limit.
    return uint64_t(TS_Gather_Buffer::HeadOf(buf, &head)) + buf->Size();
}

void TS_Pdu_Writer::SetFramed(TBuffer* buf, const uint8_t* hdr, uint32_t hlen)
{
    const uint8_t* head = nullptr;
    const uint32_t head_len = buf ? TS_Gather_Buffer::HeadOf(buf, &head) : 0;
    // Asked before the window adds its own reference: is the reference being
    // handed in the only one on the storage? A gathered unit's header must
    // sit between, so it never goes into headroom.
    const bool alone = buf && !head_len && buf->HeldAlone();
    if (buf)
        Ref(buf);
    else
        Detach();
    // With headroom the header goes straight in front of the body, and header_len 0 makes Write
    // send one run: a 4-byte header and 100 bytes become size 104. Shared storage is excluded
    // because another holder could be using the bytes in front.
    if (alone && hlen && GetExtendableSize() >= hlen && Extend(hlen)) {
        std::memcpy(data, hdr, hlen);
        header_len = 0;
    } else {
        std::memcpy(header_area, hdr, hlen);
        if (head_len)
            std::memcpy(header_area + hlen, head, head_len);
        header_len = hlen + head_len;
    }
    written = 0;
    busy = 1;
}

int TS_Pdu_Writer::SetBuffer(int type, TBuffer* buf, const unsigned char* x224)
{
    // The unit in progress must be written out first; -1 tells this apart from 0, a unit too large
    // to frame.
    if (busy)
        return -1;
    const uint64_t size = UnitSize(buf);
    uint8_t hdr[TS_TCP_HEADER_SIZE + 8];
    if (x224) {
        const uint32_t xlen = uint32_t(x224[0]) + 1;
        if (TS_TCP_HEADER_SIZE + xlen > sizeof hdr || size > TS_TCP_MAX_BODY - xlen)
            return 0;
        // The length covers the X.224 part and the unit: 3 and 300 bytes give 303, sent as 2F 01.
        const uint32_t len = xlen + uint32_t(size);
        hdr[0] = TS_TPKT_VERSION_3;
        hdr[1] = 0;
        hdr[2] = uint8_t(len);
        hdr[3] = uint8_t(len >> 8);
        std::memcpy(hdr + TS_TCP_HEADER_SIZE, x224, xlen);
        // Version 3 keeps header and X.224 part together in the separate
        // area (followed by a gathered unit's header).
        const uint8_t* head = nullptr;
        const uint32_t head_len = buf ? TS_Gather_Buffer::HeadOf(buf, &head) : 0;
        if (buf)
            Ref(buf);
        else
            Detach();
        std::memcpy(header_area, hdr, TS_TCP_HEADER_SIZE + xlen);
        if (head_len)
            std::memcpy(header_area + TS_TCP_HEADER_SIZE + xlen, head, head_len);
        header_len = TS_TCP_HEADER_SIZE + xlen + head_len;
        written = 0;
        busy = 1;
        return 1;
    }
    if (size > TS_TCP_MAX_BODY)
        return 0;
    hdr[0] = TS_TPKT_VERSION_10;
    hdr[1] = uint8_t(type);
    hdr[2] = uint8_t(size);
    hdr[3] = uint8_t(size >> 8);
    SetFramed(buf, hdr, TS_TCP_HEADER_SIZE);
    return 1;
}

int TS_Pdu_Writer::Write(NS_Channel_SAP* channel)
{
    if (!busy)
        return 1;
    const uint64_t total = uint64_t(header_len) + size;
    while (written < total) {
        const char* p;
        uint32_t want;
        if (written < header_len) {
            p = reinterpret_cast<const char*>(header_area) + written;
            want = header_len - written;
        } else {
            // The count in written runs across both spans: with header_len 7 and written 10,
            // sending goes on at byte 3 of the body.
            const uint32_t off = written - header_len;
            p = reinterpret_cast<const char*>(data) + off;
            want = size - off;
        }
        const int ask = int(want > kMaxSlice ? kMaxSlice : want);
        const int n = channel->SendData(p, ask);
        if (n < 0)
            return n;
        if (n == 0)
            return 0;
        written += uint32_t(n);
        if (n < ask)
            return 0;  // a writable event follows when the socket drains
    }
    // Drops the unit and frees the writer for SetBuffer; the early returns above keep both unit
    // and position for the next call.
    Reset();
    return 1;
}
