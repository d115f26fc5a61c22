// How a page, web module or CGI program answers a request. Operations that
// change the head are refused (result 0) once the head has been sent. Texts
// that go into the head (status text, header values, cookies, the content
// type, a redirect target) must not hold CR or LF; such calls are refused.
#pragma once

#include "TBuffer.h"

class IResponse {
public:
    // 0: no buffering. Frees what is buffered. 1, or 0 (memory, head sent).
    virtual int SetResponseBufferSize(unsigned size) = 0;
    // Appends body bytes: length when all were taken, negative on failure.
    virtual int Output(const void* data, int length) = 0;
    virtual int OutputNumber(unsigned value) = 0;
    // escape non-zero writes " & ' < > as HTML entities.
    virtual int OutputString(const char* text, int escape) = 0;
    // The buffer's bytes are the body, sent without copying (a reference
    // is held until then). Refused once output has started or is chunked.
    virtual int OutputRefBuffer(TBuffer* buffer) = 0;
    // Sends a file: local 0 maps path as a URL; raw appends the bytes to the
    // page output; otherwise the request's ranges apply. 0 sent, -1 send
    // failure, -2 no such file, -3 ranges not satisfiable.
    virtual int OutputFile(const char* path, int raw, int local) = 0;
    // Sends the head (if not yet out) and what is buffered; true when all
    // was written.
    virtual int Flush() = 0;
    virtual int SetResponseCode(int code, const char* text) = 0;
    // The first type set wins.
    virtual int SetContentType(const char* type) = 0;
    // 302 "Found" with the Location.
    virtual int Redirect(const char* url) = 0;
    // Adds the header, or replaces the first of that name.
    virtual int AppendHeader(const char* name, const char* value) = 0;
    // Sets (null or empty value: removes) a value of the request's web
    // session, creating the session when there is none.
    virtual int SetSession(const char* name, const char* value) = 0;
    virtual int SetCookiePairs(const char* pairs, const char* expires, const char* path, const char* domain) = 0;
    virtual int SetCookie(const char* name, const char* value, const char* expires, const char* path,
                          const char* domain) = 0;
    // Gives the request's web session a new id before the head goes out,
    // keeping its values; the old id finds nothing any more. Called when a
    // session gains rights (a login), so an id known before is worthless.
    // 1 done, 0 no session, head already out or no random bytes.
    virtual int RenewSession() = 0;

protected:
    ~IResponse() = default;
};
