// Web sessions: named text values kept for one browser between requests,
// found again through the cookie "TSESSID". Sessions expire when they have
// not been found for longer than the timeout; every walk of the list
// removes the expired ones it meets.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "TArray.h"
#include "TRef.h"
#include "TThread.h"

class WS_Session : public TSafeRefBase {
public:
    enum { ID_BYTES = 16 };  // random bytes of an id, shown as hex

    WS_Session(const char* id, uint32_t now) : lastAccess(now), sessionId(id ? id : "") {}

    const char* GetSessionId() const { return sessionId.c_str(); }
    // A copy of the value stored under name (without case): values may be
    // replaced by another request at any time. false when absent.
    bool GetSession(const char* name, std::string* value);
    // Stores a copy; a null or empty value removes the name. 1, or 0 once
    // the session is closed.
    int SetSession(const char* name, const char* value);
    void Update(uint32_t now);
    // 1 while no more than timeout_ms passed since the last access (an
    // unsigned tick difference, so the tick's wrap does not matter);
    // otherwise the session is closed (its values dropped) and 0.
    int CheckTimeout(uint32_t timeout_ms, uint32_t now);
    bool IsClosed();
    // Closes this session and hands its values to to (a new session).
    void MoveValuesTo(WS_Session* to);

private:
    struct NoCase {
        bool operator()(const std::string& a, const std::string& b) const;
    };
    enum State { SESSION_LIVE = 0, SESSION_CLOSED = 1 };

    TThreadMutexRecursive lock;  // guards the values and the state
    uint32_t lastAccess;
    int state = SESSION_LIVE;
    const std::string sessionId;
    std::map<std::string, std::string, NoCase> values;
};

class WS_Session_Manager {
public:
    enum : uint32_t { DEFAULT_TIMEOUT_MS = 600000 };

    WS_Session_Manager() = default;
    ~WS_Session_Manager();
    WS_Session_Manager(const WS_Session_Manager&) = delete;
    WS_Session_Manager& operator=(const WS_Session_Manager&) = delete;

    // The live session with that id (compared with case), with a reference
    // for the caller; with create, a new one when there is none. Expired
    // sessions met on the way are removed. Null when none (or no memory).
    WS_Session* RefSession(const char* id, bool create);
    WS_Session* RefSession(const char* id, bool create, uint32_t now);
    // Removes the expired sessions; the number of live ones.
    int RefreshSessionCount();
    int RefreshSessionCount(uint32_t now);
    void SetSessionTimeout(uint32_t ms);
    uint32_t GetSessionTimeout();

    // A new session id: 128 random bits as 32 lower-case hex digits.
    // false when the system gives no random bytes.
    static bool NewSessionId(std::string* id);
    // A session under a new id holding old's values, with a reference for
    // the caller; old is closed and leaves the list. Null on failure (old is
    // then unchanged).
    WS_Session* RenewSession(WS_Session* old);

private:
    // Drops sessions[i] if it has expired; true when it did.
    bool DropExpired(uint32_t i, uint32_t now);

    TArray<WS_Session*, 16> sessions;
    TThreadMutexRecursive lock;
    uint32_t sessionTimeout = DEFAULT_TIMEOUT_MS;
};
