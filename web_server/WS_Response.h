// The response of one request: status, headers and the body buffer; the
// head goes out once, with a length when the whole body is known, chunked
// otherwise (never to an HTTP/1.0 client), and never with a body for HEAD,
// 204 or 304. WebSocket upgrades whose channel was taken over are answered
// "HTTP/1.1 101 OK" with the accept key.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "IRequest.h"
#include "IResponse.h"

class WS_Context;
class WS_Session;

// The body buffer and the chunked encoder. The block has 16 spare bytes in
// front of the buffer (a chunk's size line) and 16 behind it (its end and
// the last chunk).
class WS_ChunkedTransfer {
public:
    enum : uint32_t { NOT_CHOSEN = 0xFFFFFFFFu, DEFAULT_SIZE = 4096, SPARE = 16 };

    virtual ~WS_ChunkedTransfer();
    virtual void OnFlush(int final) = 0;
    virtual void OnSendError() = 0;

protected:
    // Output rules: buffered, overflow flushes (the head first), chunked or
    // straight to the connection.
    int Send(const void* data, int length);
    bool FlushBody(int final);
    // Copies what fits of the bytes into the buffer's free room.
    void Append(const char** data, uint32_t* left);
    bool AllocBuffer(uint32_t size);
    void FreeBuffers();
    // The connection's Write, all or nothing; a short write is a send error.
    bool WriteAll(const void* data, size_t length);

    int used = 0;
    char* block = nullptr;
    char* buffer = nullptr;
    uint32_t bufferSize = NOT_CHOSEN;
    IWebTransport* transport = nullptr;
    bool chunked = false;
    bool bodyless = false;  // HEAD, 204, 304: body bytes are dropped
    TBuffer* refBuffer = nullptr;
    bool refPending = false;
};

class WS_Response : public IResponse, public WS_ChunkedTransfer {
public:
    enum { ERROR_SEND = 5 };
    static constexpr const char* kBoundary = "tttttttt";

    WS_Response() = default;
    ~WS_Response() override;
    WS_Response(const WS_Response&) = delete;
    WS_Response& operator=(const WS_Response&) = delete;

    // --- IResponse ---
    int SetResponseBufferSize(unsigned size) override;
    int Output(const void* data, int length) override;
    int OutputNumber(unsigned value) override;
    int OutputString(const char* text, int escape) override;
    int OutputRefBuffer(TBuffer* buffer) override;
    int OutputFile(const char* path, int raw, int local) override;
    int Flush() override;
    int SetResponseCode(int code, const char* text) override;
    int SetContentType(const char* type) override;
    int Redirect(const char* url) override;
    int AppendHeader(const char* name, const char* value) override;
    int SetSession(const char* name, const char* value) override;
    int SetCookiePairs(const char* pairs, const char* expires, const char* path, const char* domain) override;
    int RenewSession() override;
    int SetCookie(const char* name, const char* value, const char* expires, const char* path,
                  const char* domain) override;

    void OnFlush(int final) override;
    void OnSendError() override { error = ERROR_SEND; }

    // Start and end of the request.
    void Build(WS_Context* context);
    void Close();
    // Writes the head with the body length (-1 unknown), followed in the
    // same write by the first body bytes when given (not for a bodyless
    // answer); 1, or 0 when the write fell short.
    int SendResponse(int64_t length, const char* body = nullptr, size_t body_length = 0);
    int GetError() const { return error; }
    void SetError(int e) { error = e; }
    bool IsHeadSent() const { return headSent != 0; }
    int GetStatus() const { return status; }
    using HeaderList = std::vector<std::pair<std::string, std::string>>;
    const HeaderList& GetHeaders() const { return headers; }
    // The value of the first header of that name (without case), or null.
    const char* FindHeader(const char* name) const;

    // The MIME type of a path's extension; null when the table has none.
    static const char* FindMime(const char* path);
    // Sets the type from the extension, else from the first bytes of the
    // file (PNG, JPEG, GIF), else application/octet-stream with nosniff.
    void CheckContentType(const char* path);
    // 0 sent, -1 failed, -2 cannot open, -3 ranges not satisfiable.
    int SendFile(const char* path, int raw, const RequestRange* ranges, int count);
    // The bytes the ranges cover, or -1 when one cannot be satisfied.
    static int64_t CalcTotalSize(const RequestRange* ranges, int count, int64_t size);
    // The first byte and the length of a range; false when it cannot be
    // satisfied.
    static bool ResolveRange(const RequestRange& r, int64_t size, int64_t* first, int64_t* length);

    // The WebSocket accept value of a key (RFC 6455).
    static std::string AcceptKey(const char* key);

private:
    bool HeadOpen() const { return headSent == 0; }
    void InitHeader();
    int SendFilePart(int fd, bool direct, int64_t from, int64_t length);
    int WritePart(bool direct, const char* text, size_t length);
    bool UpgradeAllowed();

    WS_Context* context = nullptr;
    // Adds, or replaces the first of the same name when replace is set.
    void SetHeader(const char* name, const char* value, bool replace);

    HeaderList headers;
    std::string contentType;
    std::string statusText;
    int status = 200;
    int headSent = 0;
    int error = 0;
};
