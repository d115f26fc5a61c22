/*
 * Stores per-browser text values in sessions that a manager finds by id, creates, expires and
 * renews. RefSession walks the list under the manager's lock, drops expired sessions on the way
 * and returns the match with a reference for the caller, while the list keeps one of its own. The
 * manager's lock is taken before a session's lock and no session method takes the manager's, an
 * order that must stay to avoid deadlock. A closed session does not become live again: a request
 * still holding it finds no values and can store none.
 */
#include "WS_Session.h"

#include <strings.h>
#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <new>

#include "TPlatform.h"

bool WS_Session::NoCase::operator()(const std::string& a, const std::string& b) const
{
    return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool WS_Session::GetSession(const char* name, std::string* value)
{
    if (!name)
        return false;
    TAutoLock guard(lock);
    auto it = values.find(name);
    if (it == values.end())
        return false;
    if (value)
        *value = it->second;
    return true;
}

int WS_Session::SetSession(const char* name, const char* value)
{
    if (!name)
        return 0;
    TAutoLock guard(lock);
    if (state == SESSION_CLOSED)
        return 0;
    // Erasing first is needed because emplace leaves an existing key as it is; it also does the
    // whole job when the new value is null or empty.
    values.erase(name);
    if (value && *value)
        values.emplace(name, value);
    return 1;
}

void WS_Session::Update(uint32_t now)
{
    TAutoLock guard(lock);
    lastAccess = now;
}

int WS_Session::CheckTimeout(uint32_t timeout_ms, uint32_t now)
{
    TAutoLock guard(lock);
    // With lastAccess 0xFFFFFF00 and now 0x100 the difference is 0x200, so 512 ms have passed. A
    // session closed earlier gives 0 whatever the time.
    if (state == SESSION_LIVE && now - lastAccess <= timeout_ms)
        return 1;
    state = SESSION_CLOSED;
    values.clear();
    return 0;
}

bool WS_Session::IsClosed()
{
    TAutoLock guard(lock);
    return state == SESSION_CLOSED;
}

void WS_Session::MoveValuesTo(WS_Session* to)
{
    // The values pass through a local map so that the two sessions' locks are never held together.
    std::map<std::string, std::string, NoCase> moved;
    {
        TAutoLock guard(lock);
        moved.swap(values);
        state = SESSION_CLOSED;
    }
    TAutoLock guard(to->lock);
    to->values.swap(moved);
}

WS_Session_Manager::~WS_Session_Manager()
{
    for (uint32_t i = 0; i < sessions.GetCount(); ++i)
        sessions[i]->ReleaseRef();
}

void WS_Session_Manager::SetSessionTimeout(uint32_t ms)
{
    TAutoLock guard(lock);
    sessionTimeout = ms;
}

uint32_t WS_Session_Manager::GetSessionTimeout()
{
    TAutoLock guard(lock);
    return sessionTimeout;
}

bool WS_Session_Manager::DropExpired(uint32_t i, uint32_t now)
{
    WS_Session* s = sessions[i];
    if (s->CheckTimeout(sessionTimeout, now))
        return false;
    sessions.RemoveAt(i);
    s->ReleaseRef();
    return true;
}

WS_Session* WS_Session_Manager::RefSession(const char* id, bool create)
{
    return RefSession(id, create, CurrentTick());
}

WS_Session* WS_Session_Manager::RefSession(const char* id, bool create, uint32_t now)
{
    if (!id)
        return nullptr;
    TAutoLock guard(lock);
    for (uint32_t i = 0; i < sessions.GetCount();) {
        // The index stays where it is after a removal, since another session may now stand there.
        if (DropExpired(i, now))
            continue;
        WS_Session* s = sessions[i];
        if (std::strcmp(s->GetSessionId(), id) == 0) {
            s->Update(now);
            s->AddRef();
            return s;
        }
        ++i;
    }
    if (!create)
        return nullptr;
    WS_Session* s = new (std::nothrow) WS_Session(id, now);
    if (!s)
        return nullptr;
    if (!sessions.Add(s)) {
        s->ReleaseRef();
        return nullptr;
    }
    // The reference from construction belongs to the list; this one is the caller's.
    s->AddRef();
    return s;
}

int WS_Session_Manager::RefreshSessionCount()
{
    return RefreshSessionCount(CurrentTick());
}

int WS_Session_Manager::RefreshSessionCount(uint32_t now)
{
    TAutoLock guard(lock);
    for (uint32_t i = 0; i < sessions.GetCount();)
        if (!DropExpired(i, now))
            ++i;
    return int(sessions.GetCount());
}

WS_Session* WS_Session_Manager::RenewSession(WS_Session* old)
{
    std::string id;
    if (!old || !NewSessionId(&id))
        return nullptr;
    WS_Session* s = new (std::nothrow) WS_Session(id.c_str(), CurrentTick());
    if (!s)
        return nullptr;
    TAutoLock guard(lock);
    if (!sessions.Add(s)) {
        s->ReleaseRef();
        return nullptr;
    }
    // The list's reference to old is given back here, before its values are moved, so the caller
    // must hold its own reference to old.
    for (uint32_t i = 0; i < sessions.GetCount(); ++i) {
        if (sessions[i] == old) {
            sessions.RemoveAt(i);
            old->ReleaseRef();
            break;
        }
    }
    old->MoveValuesTo(s);
    s->AddRef();
    return s;
}

bool WS_Session_Manager::NewSessionId(std::string* id)
{
    unsigned char bytes[WS_Session::ID_BYTES];
    size_t have = 0;
    while (have < sizeof bytes) {
        const ssize_t n = getrandom(bytes + have, sizeof bytes - have, 0);
        // A signal may interrupt getrandom before it delivers anything; shorter results are added
        // up until all bytes are there.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        have += size_t(n);
    }
    static const char hex[] = "0123456789abcdef";
    id->clear();
    for (unsigned char b : bytes) {
        // High half first: the byte 0xA7 becomes "a7".
        id->push_back(hex[b >> 4]);
        id->push_back(hex[b & 15]);
    }
    return true;
}
