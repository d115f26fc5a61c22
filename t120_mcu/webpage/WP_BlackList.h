// Client addresses with too many recent failures (failed logins, repeated
// self-registrations), and the names guests get.
#pragma once

#include <atomic>
#include <cstdint>

#include "TPlatform.h"
#include "TString.h"
#include "TThread.h"

class IRequest;

// The IPv4 address (network byte order) of the client of a request; 0 for a
// request without a connection or a client that is not IPv4.
uint32_t WP_ClientAddress(IRequest* request);

// A table of at most CAPACITY IPv4 addresses (network byte order) with their
// failure counts. A count lapses once WINDOW ms pass without a failure. A
// full table makes room by dropping the entry whose last failure is oldest,
// so filling it from many addresses unlocks nobody.
template <uint32_t WINDOW, uint32_t CAPACITY>
class WP_BlackList {
public:
    static_assert(CAPACITY > 0, "a black list holds at least one address");

    int GetAttemptCount(uint32_t address) { return GetAttemptCountAt(address, CurrentTick()); }
    void Put(uint32_t address) { PutAt(address, CurrentTick()); }
    // The same for the client of a request.
    int GetAttemptCount(IRequest* request) { return GetAttemptCount(WP_ClientAddress(request)); }
    void Put(IRequest* request) { Put(WP_ClientAddress(request)); }
    void Reset(IRequest* request) { Reset(WP_ClientAddress(request)); }
    // Forgets the address's failures (a successful login).
    void Reset(uint32_t address)
    {
        TAutoLock l(lock);
        if (BlackItem* e = Find(address))
            e->count = 0;
    }

    // The same at a given tick (the clock is read by the callers above).
    int GetAttemptCountAt(uint32_t address, uint32_t now)
    {
        TAutoLock l(lock);
        BlackItem* e = Find(address);
        if (!e)
            return 0;
        if (Elapsed(now, e->tick) > WINDOW)
            e->count = 0;
        return static_cast<int>(e->count);
    }

    void PutAt(uint32_t address, uint32_t now)
    {
        TAutoLock l(lock);
        BlackItem* own = nullptr;
        BlackItem* lapsed = nullptr; // the first entry whose count has lapsed
        BlackItem* oldest = nullptr; // the least recent failure
        for (uint32_t i = 0; i < used && !own; ++i) {
            BlackItem& e = items[i];
            if (e.address == address)
                own = &e;
            else if (!lapsed && Elapsed(now, e.tick) > WINDOW)
                lapsed = &e;
            if (!oldest || Elapsed(now, e.tick) > Elapsed(now, oldest->tick))
                oldest = &e;
        }
        BlackItem* target = own ? own : lapsed ? lapsed : used < CAPACITY ? &items[used++] : oldest;
        if (target != own || Elapsed(now, target->tick) > WINDOW)
            target->count = 0;
        target->address = address;
        target->count++;
        target->tick = now;
    }

    uint32_t GetCount()
    {
        TAutoLock l(lock);
        return used;
    }

    // Milliseconds from last to now across the 32-bit wrap; one less when
    // the wrap lies between them.
    static uint32_t Elapsed(uint32_t now, uint32_t last) { return last > now ? now - last - 1 : now - last; }

private:
    struct BlackItem {
        uint32_t address;
        uint32_t tick;  // of the last failure
        uint32_t count; // failures
    };

    BlackItem* Find(uint32_t address)
    {
        for (uint32_t i = 0; i < used; ++i)
            if (items[i].address == address)
                return &items[i];
        return nullptr;
    }

    BlackItem items[CAPACITY] = {};
    uint32_t used = 0;
    TThreadMutexRecursive lock;
};

// Failed logins: 15 minutes, 10 addresses; an address with this many
// failures is not let in.
using WP_LoginBlackList = WP_BlackList<900000, 10>;
enum { WP_LOGIN_LOCKOUT = 6 };
// Self-registrations: 1 minute, 20 addresses.
using WP_RegBlackList = WP_BlackList<60000, 20>;

extern WP_LoginBlackList _login_bl;
extern WP_RegBlackList _reg_bl;

// The next guest's name: "Guest%u", or "%s(Guest%u)" with a preferred
// name. A preferred name that fails the input check (quotes, angle
// brackets, too long) is not used.
TString WP_GuestName(const char* preferName);
