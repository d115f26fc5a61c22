// The request a page, web module or CGI program answers. Every text it
// returns belongs to the request and stays valid until the request ends.
#pragma once

#include <cstdint>

#include "IWebTransport.h"

class IDBConnection;

// One byte range of a Range header: inclusive positions, -1 for a side that
// was not given (a suffix range has from -1 and to its length).
struct RequestRange {
    int64_t from;
    int64_t to;
};

class IRequest {
public:
    enum { MAX_RANGES = 16 };

    // The URL of the request line up to any "?", not percent-decoded.
    virtual const char* GetRequestFile() = 0;
    // A query or form variable (name without case); null when absent or
    // when it had no "=". Form variables override query variables.
    virtual const char* GetRequest(const char* name) = 0;
    // The first request header of that name (without case); null when absent.
    virtual const char* GetHeader(const char* name) = 0;
    // A value of the request's web session; null without session or value.
    virtual const char* GetSession(const char* name) = 0;
    // A request cookie (name without case); null when absent.
    virtual const char* GetCookie(const char* name) = 0;
    // The number of live web sessions.
    virtual int GetSessionUserCount() = 0;
    // The ranges of the Range headers stored in out: their number, or -1
    // when there are more than max or one cannot be read.
    virtual int GetRequestRanges(RequestRange* out, unsigned max) const = 0;
    // 1 GET, 2 POST, 3 HEAD.
    virtual int GetRequestMethod() = 0;
    // The local path of url under the document root: 0 when it fits in
    // size bytes with its NUL (copied), 1 when it does not.
    virtual int MapToLocalPath(const char* url, char* out, unsigned size) = 0;
    // Always 1: no connection is made here.
    virtual int DBConnect(const char* name, IDBConnection** connection) = 0;
    // The connection; null without one.
    virtual IWebTransport* GetTransport() = 0;

protected:
    ~IRequest() = default;
};
