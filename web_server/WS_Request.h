// The request interface over the head the connection parsed: query and
// form variables, cookies, headers, byte ranges, the session's values.
#pragma once

#include <deque>
#include <map>
#include <string>

#include "IRequest.h"

class WS_Context;
class WS_RequestBuffer;

class WS_Request : public IRequest {
public:
    WS_Request() = default;
    ~WS_Request() { Close(); }
    WS_Request(const WS_Request&) = delete;
    WS_Request& operator=(const WS_Request&) = delete;

    // Takes the connection's request buffer: cuts the URL at its "?" and
    // reads the query, the first Cookie header and the form body.
    void Build(WS_Context* context);
    void Close();

    // --- IRequest ---
    const char* GetRequestFile() override;
    const char* GetRequest(const char* name) override;
    const char* GetHeader(const char* name) override;
    const char* GetSession(const char* name) override;
    const char* GetCookie(const char* name) override;
    int GetSessionUserCount() override;
    int GetRequestRanges(RequestRange* out, unsigned max) const override;
    int GetRequestMethod() override;
    int MapToLocalPath(const char* url, char* out, unsigned size) override;
    int DBConnect(const char* name, IDBConnection** connection) override;
    IWebTransport* GetTransport() override;

    // Splits text (len bytes or up to its NUL) at sep into variables of
    // map, decoded in place; a later name replaces an earlier one.
    struct NoCase {
        bool operator()(const char* a, const char* b) const;
    };
    using VariableMap = std::map<const char*, const char*, NoCase>;
    static void ParseVariables(char* text, size_t len, VariableMap* map, char sep);
    // The ranges of one Range value appended to out from *count on; false
    // when more than max or a spec cannot be read.
    static bool ParseRanges(const char* value, RequestRange* out, unsigned max, unsigned* count);

private:
    WS_Context* context = nullptr;
    WS_RequestBuffer* buffer = nullptr;
    VariableMap cookies;
    VariableMap variables;
    char* cookieCopy = nullptr;
    std::deque<std::string> kept;  // session values handed out
};
