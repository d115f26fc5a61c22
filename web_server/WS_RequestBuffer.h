// What one connection has received of the request it is reading: the
// 4096-byte ring, the parsed head (pointing into the ring), the form body
// and the keep-alive count.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "THttpHead.h"
#include "WS_Header.h"

// A byte ring. Readable and writable sizes are the contiguous parts only.
template <unsigned N>
class WS_Buffer {
public:
    enum { SIZE = N };

    unsigned GetReadableSize() const { return write >= read ? write - read : N - read; }
    unsigned GetWritableSize() const { return write >= read ? N - write : read - write - 1; }
    char* GetReadPtr() { return data + read; }
    char* GetWritePtr() { return data + write; }
    char* GetData() { return data; }
    unsigned GetReadPos() const { return read; }
    unsigned GetWritePos() const { return write; }
    bool IsEmpty() const { return read == write; }
    bool IsFull() const { return GetWritableSize() == 0; }

    void AdvanceRead(unsigned n)
    {
        read += n;
        if (read == write)
            read = write = 0;
        else if (read >= N)
            read = 0;
    }
    void AdvanceWrite(unsigned n)
    {
        write += n;
        if (write >= N && read != 0)
            write = 0;
    }
    // Moves the unread bytes (contiguous, since heads are read from the
    // start) to the front, so that the next head starts at position 0.
    void Compact()
    {
        if (read == 0 || write < read)
            return;
        const unsigned n = write - read;
        std::memmove(data, data + read, n);
        read = 0;
        write = n;
    }
    void Close() { read = write = 0; }

private:
    char data[N];
    unsigned write = 0;
    unsigned read = 0;
};

class WS_RequestBuffer {
public:
    enum Method { METHOD_NONE = 0, METHOD_GET = 1, METHOD_POST = 2, METHOD_HEAD = 3 };
    enum { RING_SIZE = 4096 };
    // Unknown body length (a transfer coding): the connection cannot find
    // the next request after it.
    static constexpr int64_t BODY_UNFRAMED = -1;

    WS_RequestBuffer() : reader(RING_SIZE, WS_Header::MAX_ITEMS + 1, THttpHeadReader::CRLF_ONLY) {}
    ~WS_RequestBuffer() { Close(); }
    WS_RequestBuffer(const WS_RequestBuffer&) = delete;
    WS_RequestBuffer& operator=(const WS_RequestBuffer&) = delete;

    int GetRequestMethod() const { return method; }
    const WS_Header& GetHeaderList() const { return headers; }
    const char* GetRequestUrl() const { return url; }
    const char* GetVersion() const { return version; }
    unsigned GetPostSize() const { return postData ? bodySize : 0; }
    const char* GetPostData() const { return postData; }
    int GetRemainingKeepAlive() const { return keepAlive; }
    void SetRemainingKeepAlive(int n) { keepAlive = n; }
    // Body bytes of the current request not yet read (BODY_UNFRAMED when
    // unknown).
    int64_t GetBodyLeft() const { return bodyLeft; }

    // Empties the request: the ring too, unless keep_ring (the bytes after
    // the request stay for the next one).
    void Close(bool keep_ring = false)
    {
        if (!keep_ring)
            ring.Close();
        url = version = nullptr;
        verified = false;
        method = METHOD_NONE;
        parsePos = 0;
        bodySize = 0;
        bodyLeft = 0;
        headers.Clear();
        std::free(postData);
        postData = nullptr;
        reader.Reset();
    }

private:
    friend class WS_Transport;
    friend class WS_Request;

    WS_Buffer<RING_SIZE> ring;
    THttpHeadReader reader;
    char* url = nullptr;
    char* version = nullptr;
    char* postData = nullptr;
    WS_Header headers;
    bool verified = false;
    int method = METHOD_NONE;
    unsigned parsePos = 0;  // form body: bytes stored
    unsigned bodySize = 0;  // form body length; policy answer: bytes sent
    int64_t bodyLeft = 0;
    int keepAlive = 0;
};
