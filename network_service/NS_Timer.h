// The timer heap of one I/O thread: the timers of all its channels.
#pragma once

#include <cstdint>

#include "TMinHeap.h"
#include "TThread.h"

// What a timer calls when it fires (the channel).
class NS_TimerClient {
public:
    virtual void OnTimer(uint32_t id, uint32_t count) = 0;

protected:
    ~NS_TimerClient() = default;
};

// Timers are identified by (id, client). Due times are kept on a 64-bit
// millisecond line extended from the 32-bit monotonic tick, so the 32-bit
// wrap never reorders them and a timer that is overdue by any amount is due.
// The tick must not stand still for more than about 24 days between calls
// (the owning I/O thread calls at least once a second).
class NS_Timer {
public:
    NS_Timer();
    NS_Timer(const NS_Timer&) = delete;
    NS_Timer& operator=(const NS_Timer&) = delete;

    // 5 interval over one day, 2 (id, client) already set, -1 no memory,
    // else 0. "now" is the current tick (CurrentTick()).
    int SetTimer(NS_TimerClient* client, uint32_t id, uint32_t interval_ms, uint32_t count, uint32_t now);
    int SetTimer(NS_TimerClient* client, uint32_t id, uint32_t interval_ms, uint32_t count);
    // 0, or 1 when there is no such timer (logged unless quiet).
    int KillTimer(NS_TimerClient* client, uint32_t id, bool quiet = false);
    // Removes every timer of the client; 0.
    int KillTimer(NS_TimerClient* client);
    bool HasTimer(NS_TimerClient* client, uint32_t id);
    int GetCount();

    // Runs every due timer, each with the lock released (a callback may set
    // and kill timers), and returns the milliseconds until the next one, or
    // -1 when none is left. A timer re-armed during this call runs at the
    // earliest in the next call, so an interval of 0 fires once per call.
    int CheckTimeout(uint32_t now);
    // Milliseconds until the next timer without running anything; -1 none.
    int TimeToNext(uint32_t now);

    // Held around a check-and-set that must not interleave with a firing.
    TThreadMutexRecursive& GetLock() { return lock; }

private:
    struct Item {
        uint64_t due;
        uint64_t seq;  // arming order: ties fire in the order they were set
        uint32_t id;
        uint32_t interval;
        uint32_t count;  // firings still due after the next one
        NS_TimerClient* client;

        bool operator>(const Item& o) const { return due != o.due ? due > o.due : seq > o.seq; }
        bool operator==(const uint32_t& timerId) const { return id == timerId; }
        bool operator==(NS_TimerClient* const& c) const { return client == c; }
    };

    uint64_t Advance(uint32_t now);

    TMinHeap<Item, uint32_t, 32, 32, NS_TimerClient*> heap;
    TThreadMutexRecursive lock;
    uint64_t clock = 0;  // the 64-bit line
    uint32_t lastTick = 0;
    bool started = false;
    uint64_t nextSeq = 0;
};
