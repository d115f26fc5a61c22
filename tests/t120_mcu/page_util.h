// Stand-in request and response for page engine tests: a document root on
// disk, fixed variables and a body that can refuse writes.
#pragma once

#include <strings.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <map>
#include <string>

#include "GCC_Interface.h"
#include "IRequest.h"
#include "IResponse.h"

namespace t120test {

// Names that differ only in case are neither less nor greater, so the map treats them as one key:
// "User-Agent" and "user-agent" reach the same entry.
struct NoCase {
    bool operator()(const std::string& a, const std::string& b) const
    {
        return strcasecmp(a.c_str(), b.c_str()) < 0;
    }
};
using NoCaseMap = std::map<std::string, std::string, NoCase>;

// Tests fill the public fields directly. The getters return pointers into those strings, so a
// result is valid only until the field is changed or its entry removed.
class FakeRequest : public IRequest {
public:
    std::string url = "/index.vrl";
    std::string root; // document root; empty: nothing maps
    NoCaseMap params, headers, cookies;
    // A plain map, so session names are matched with their case, unlike parameters, headers and
    // cookies.
    std::map<std::string, std::string> session;
    int sessions = 3;
    IWebTransport* transport = nullptr;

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
        // Returns 1 for refusal and 0 for success. Two dots anywhere in the path are refused, even
        // inside a file name. No slash is added between root and path, so the path has to bring
        // its own.
        if (root.empty() || !u || std::string(u).find("..") != std::string::npos)
            return 1;
        const std::string p = root + u;
        // The buffer must also hold the terminator: a path of 10 characters needs a size of at
        // least 11. On refusal the buffer is left untouched.
        if (p.size() >= size)
            return 1;
        std::memcpy(out, p.c_str(), p.size() + 1);
        return 0;
    }
    int DBConnect(const char*, IDBConnection**) override { return 1; }
    IWebTransport* GetTransport() override { return transport; }

private:
    template <class M>
    static const char* Find(const M& m, const char* name)
    {
        // An absent name gives null and a present but empty one gives "", so callers can tell the
        // two apart.
        auto it = m.find(name);
        return it == m.end() ? nullptr : it->second.c_str();
    }
};

// A connection whose body arrives in reads of at most `chunk` bytes.
class FakeTransport : public IWebTransport {
public:
    std::string body;
    // The default is larger than test bodies need, so a read is then bounded by the caller's
    // length and the rest of the body. Lower it to make a body arrive in pieces.
    size_t chunk = 1u << 30;
    size_t offset = 0;
    int handedOverFlag = -1;

    void AddRef() override {}
    void ReleaseRef() override {}
    int TakeOverChannel(NS_Channel_Sink*) override { return 0; }
    // Reports the whole length as written and drops the data.
    int Write(const void*, int length) override { return length; }
    int Read(void* buffer, int length, int) override
    {
        // The smallest of three limits wins. A body of 10 bytes with a chunk of 4 arrives as 4, 4,
        // 2 and then 0, which marks the end. As n never exceeds what is left, reading cannot push
        // offset past the body.
        const size_t n = std::min({size_t(length), chunk, body.size() - offset});
        std::memcpy(buffer, body.data() + offset, n);
        offset += n;
        return int(n);
    }
    int GetPeerName(void*, int*) override { return 0; }
    int SetListener(ITransportListener*) override { return 0; }
    int SetTimer(unsigned, unsigned, unsigned) override { return -1; }
    int KillTimer(unsigned) override { return -1; }
};

class FakeResponse : public IResponse {
public:
    std::string body, contentType, redirect;
    int code = 200;
    std::map<std::string, std::string> session, headers;
    std::string sentFile;
    long writesLeft = -1; // -1: no limit; else writes accepted before failing

    int SetResponseBufferSize(unsigned) override { return 1; }
    int Output(const void* data, int length) override
    {
        // Once the budget reaches 0 it stays there, so each later write fails too. With -1 neither
        // branch is taken and writes are unlimited.
        if (writesLeft == 0)
            return -1;
        if (writesLeft > 0)
            --writesLeft;
        // Appends by length, so zero bytes in the data are kept. Output collects over calls until
        // a test clears the body.
        body.append(static_cast<const char*>(data), size_t(length));
        return length;
    }
    // Goes through Output, so a number uses up one write like other text.
    int OutputNumber(unsigned v) override { return Output(std::to_string(v).c_str(), int(std::to_string(v).size())); }
    int OutputString(const char* t, int escape) override
    {
        std::string s;
        for (const char* p = t; *p; ++p) {
            // With escape off the switch sees 0, matches no case and copies the character as it
            // is. With it on, <b> becomes &lt;b&gt;.
            switch (escape ? *p : 0) {
            case '"': s += "&quot;"; break;
            case '&': s += "&amp;"; break;
            case '\'': s += "&apos;"; break;
            case '<': s += "&lt;"; break;
            case '>': s += "&gt;"; break;
            default: s += *p; break;
            }
        }
        // The whole string goes out in one call, so it costs a single write however many
        // characters were escaped.
        return Output(s.data(), int(s.size()));
    }
    int OutputRefBuffer(TBuffer*) override { return 0; }
    int OutputFile(const char* path, int, int) override
    {
        // Records the path alone; the file is not read and the body stays as it was.
        sentFile = path;
        return 0;
    }
    int Flush() override { return 1; }
    int SetResponseCode(int c, const char* text) override
    {
        code = c;
        // Replaces what was written so far and bypasses the write limit. The text must not be
        // null, as it is assigned to a string.
        body = text;
        return 1;
    }
    int SetContentType(const char* type) override
    {
        // The first type set is kept and later calls change nothing, so a test sees the earliest
        // choice.
        if (contentType.empty())
            contentType = type;
        return 1;
    }
    int Redirect(const char* url) override
    {
        redirect = url;
        return 1;
    }
    int AppendHeader(const char* name, const char* value) override
    {
        headers[name] = value;
        return 1;
    }
    int SetSession(const char* name, const char* value) override
    {
        // Null is stored as an empty string, so a test cannot tell a removed value from an empty
        // one.
        session[name] = value ? value : "";
        return 1;
    }
    int SetCookiePairs(const char*, const char*, const char*, const char*) override { return 1; }
    int SetCookie(const char*, const char*, const char*, const char*, const char*) override { return 1; }
    int RenewSession() override { return 1; }
};

// A conference control provider that prints a fixed status and records
// hand-overs.
class FakeGcc : public GCC_Provider_SAP {
public:
    // Stays -1 until a connection is handed over, so a test can see that no hand-over took place.
    int flag = -1;
    void* transport = nullptr;
    // The request methods are stubs that report 0 and leave their output parameters unwritten, so
    // callers must not rely on those.
    int destroy() override { return 0; }
    int conference_create_request(const Conference_Create_Data*) override { return 0; }
    int conference_join_request(const Conference_Join_Data*) override { return 0; }
    int conference_disconnect_request(const char*) override { return 0; }
    int conference_announce_presence_request(const char*, int, TBuffer*) override { return 0; }
    int conference_get_registry(const char*, GCC_Registry*) override { return 0; }
    int conference_get_data(const char*, GCC_Session_Key*, TBuffer**) override { return 0; }
    int conference_set_lock_request(const char*, int) override { return 0; }
    int conference_set_parameter_request(const char*, const GCC_Session_Key*, TBuffer*, int,
                                         const GCC_Registry*) override { return 0; }
    int send_data_request(const char*, unsigned, TBuffer*, int, int) override { return 0; }
    int send_data_request(const char*, unsigned, const unsigned char*, unsigned, int, int) override { return 0; }
    int expel_user_request(const char*, unsigned) override { return 0; }
    int conductor_assign_request(const char*) override { return 0; }
    int conductor_please_request(const char*) override { return 0; }
    int conductor_release_request(const char*) override { return 0; }
    int conductor_give_request(const char*, unsigned) override { return 0; }
    int conductor_inquire_request(const char*, unsigned*, int*) override { return 0; }
    int conductor_permission_ask_request(const char*, int) override { return 0; }
    int conductor_permission_grant_request(const char*, const unsigned*, unsigned, const unsigned*,
                                           unsigned) override { return 0; }
    int dispatch_events(Dispatch_Method, unsigned long) override { return 0; }
    int listen_request(T_INET_ADDR*, bool) override { return 0; }
    int dump(void (*print)(const char*, void*), void* context) override
    {
        print("conference count(1)", context);
        // The markup and the hex numbers are fixed, so a test can compare exactly how the caller
        // prints such a line.
        print("<script>x</script> at 0x7f3a5c001230 id 0x10", context);
        return 0;
    }
    int conference_report(const char*, IConferenceReporter*, int) override { return 0; }
    int conference_roster_report(const char*, IConferenceReporter*) override { return 0; }
    // Optional. Runs inside handle_web_connection after transport and flag are recorded, so it can
    // already read both.
    std::function<void(IWebTransport*)> onHandOver;
    int handle_web_connection(void* t, int f) override
    {
        transport = t;
        flag = f;
        // Calling an empty std::function throws, hence the test. The cast back is valid only if
        // the caller passed an IWebTransport pointer as the void pointer, not one to another base
        // or derived type.
        if (onHandOver)
            onHandOver(static_cast<IWebTransport*>(t));
        return 0;
    }
    int conference_set_attachment(const char*, const void*) override { return 0; }
    int conference_get_attachment(const char*, void**) override { return 0; }
};

} // namespace t120test
