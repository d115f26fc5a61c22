// Stand-in request and response for page engine tests: a document root on
// disk, fixed variables and a body that can refuse writes.
#pragma once

#include <strings.h>

#include <map>
#include <string>

#include "IRequest.h"
#include "IResponse.h"

namespace t120test {

struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};
using NoCaseMap = std::map<std::string, std::string, NoCase>;

class FakeRequest : public IRequest {
public:
    std::string url = "/index.vrl";
    std::string root; // document root; empty: nothing maps
    NoCaseMap params, headers, cookies;
    std::map<std::string, std::string> session;
    int sessions = 3;

    const char* GetRequestFile() override { return url.c_str(); }
    const char* GetRequest(const char* name) override { return Find(params, name); }
    const char* GetHeader(const char* name) override { return Find(headers, name); }
    const char* GetSession(const char* name) override
    {
        auto it = session.find(name);
        return it == session.end() ? nullptr : it->second.c_str();
    }
    const char* GetCookie(const char* name) override { return Find(cookies, name); }
    int GetSessionUserCount() override { return sessions; }
    int GetRequestRanges(RequestRange*, unsigned) const override { return 0; }
    int GetRequestMethod() override { return 1; }
    int MapToLocalPath(const char* u, char* out, unsigned size) override
    {
        if (root.empty() || !u || std::string(u).find("..") != std::string::npos)
            return 1;
        const std::string p = root + u;
        if (p.size() >= size)
            return 1;
        std::memcpy(out, p.c_str(), p.size() + 1);
        return 0;
    }
    int DBConnect(const char*, IDBConnection**) override { return 1; }
    IWebTransport* GetTransport() override { return nullptr; }

private:
    template <class M>
    static const char* Find(const M& m, const char* name)
    {
        auto it = m.find(name);
        return it == m.end() ? nullptr : it->second.c_str();
    }
};

class FakeResponse : public IResponse {
public:
    std::string body, contentType;
    std::map<std::string, std::string> session;
    long writesLeft = -1; // -1: no limit; else writes accepted before failing

    int SetResponseBufferSize(unsigned) override { return 1; }
    int Output(const void* data, int length) override
    {
        if (writesLeft == 0)
            return -1;
        if (writesLeft > 0)
            --writesLeft;
        body.append(static_cast<const char*>(data), size_t(length));
        return length;
    }
    int OutputNumber(unsigned v) override { return Output(std::to_string(v).c_str(), int(std::to_string(v).size())); }
    int OutputString(const char* t, int) override { return Output(t, int(std::strlen(t))); }
    int OutputRefBuffer(TBuffer*) override { return 0; }
    int OutputFile(const char*, int, int) override { return -2; }
    int Flush() override { return 1; }
    int SetResponseCode(int, const char*) override { return 1; }
    int SetContentType(const char* type) override
    {
        if (contentType.empty())
            contentType = type;
        return 1;
    }
    int Redirect(const char*) override { return 1; }
    int AppendHeader(const char*, const char*) override { return 1; }
    int SetSession(const char* name, const char* value) override
    {
        session[name] = value ? value : "";
        return 1;
    }
    int SetCookiePairs(const char*, const char*, const char*, const char*) override { return 1; }
    int SetCookie(const char*, const char*, const char*, const char*, const char*) override { return 1; }
};

} // namespace t120test
