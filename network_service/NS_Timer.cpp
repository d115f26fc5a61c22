/*
 * Runs timers from a heap ordered by due time, on a 64-bit clock that Advance extends from the
 * 32-bit tick. Setting a timer adds an item due at the clock plus its interval; CheckTimeout takes
 * out the due ones, puts back those with firings left and calls their clients. One recursive lock
 * guards the heap, the clock and the sequence numbers.
 */
#include "NS_Timer.h"

#include "NS_Interface.h"
#include "TDebug.h"
#include "TPlatform.h"

NS_Timer::NS_Timer() = default;

// Moves the 64-bit line forward by the tick's progress. A tick read on
// another thread just before a newer one was applied looks like a small step
// back; the line never moves backwards.
uint64_t NS_Timer::Advance(uint32_t now)
{
    if (!started) {
        started = true;
        lastTick = now;
        return clock;
    }
    // The wrapped difference read as signed gives the right step across a wrap: from 0xFFFFFFFB to
    // 5 is 10.
    int32_t step = static_cast<int32_t>(now - lastTick);
    if (step > 0) {
        clock += static_cast<uint32_t>(step);
        lastTick = now;
    }
    return clock;
}

int NS_Timer::SetTimer(NS_TimerClient* client, uint32_t id, uint32_t interval_ms, uint32_t count)
{
    // Taken here so that the tick is read under the lock; the overload takes it again, which the
    // recursive mutex allows.
    TAutoLock guard(lock);
    return SetTimer(client, id, interval_ms, count, CurrentTick());
}

int NS_Timer::SetTimer(NS_TimerClient* client, uint32_t id, uint32_t interval_ms, uint32_t count, uint32_t now)
{
    if (interval_ms > NS_TIMER_MAX_INTERVAL)
        return NS_RESULT_OUT_OF_RANGE;
    TAutoLock guard(lock);
    if (heap.GetIndexPF(id, client) >= 0)
        return NS_RESULT_EXISTS;
    Item item{};
    item.due = Advance(now) + interval_ms;
    item.seq = nextSeq++;
    item.id = id;
    item.interval = interval_ms;
    item.count = count;
    item.client = client;
    return heap.Push(item) ? NS_RESULT_SUCCESS : NS_RESULT_FAILURE;
}

int NS_Timer::KillTimer(NS_TimerClient* client, uint32_t id, bool quiet)
{
    TAutoLock guard(lock);
    if (heap.ErasePF(id, client))
        return NS_RESULT_SUCCESS;
    if (!quiet)
        T_LOGI("NS_Timer::KillTimer, not found.");
    return NS_RESULT_NOT_FOUND;
}

int NS_Timer::KillTimer(NS_TimerClient* client)
{
    TAutoLock guard(lock);
    while (heap.EraseF(client)) {
    }
    return NS_RESULT_SUCCESS;
}

bool NS_Timer::HasTimer(NS_TimerClient* client, uint32_t id)
{
    TAutoLock guard(lock);
    return heap.GetIndexPF(id, client) >= 0;
}

int NS_Timer::GetCount()
{
    TAutoLock guard(lock);
    return heap.GetCount();
}

static int WaitFor(uint64_t due, uint64_t now)
{
    if (due <= now)
        return 0;
    uint64_t left = due - now;
    return left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
}

int NS_Timer::CheckTimeout(uint32_t tick)
{
    uint64_t firstSeqOfCall;
    {
        TAutoLock guard(lock);
        Advance(tick);
        firstSeqOfCall = nextSeq;
    }
    for (;;) {
        Item item;
        {
            TAutoLock guard(lock);
            const Item* top = heap.Top();
            if (!top)
                return -1;
            // A timer armed during this call waits for the next one.
            if (top->due > clock || top->seq >= firstSeqOfCall)
                return WaitFor(top->due, clock);
            heap.Pop(item);
            // Put back before the callback, so the client can kill the timer from inside it. A
            // count of 2 gives three firings, reported as 2, 1 and 0.
            if (item.count != 0) {
                Item again = item;
                // Counted from the present clock, not the old due time: with interval 100, a timer
                // due at 1000 but checked at 1350 runs next at 1450, without a burst for the
                // missed firings.
                again.due = clock + item.interval;
                again.seq = nextSeq++;
                if (again.count != NS_TIMER_ENDLESS)
                    --again.count;
                if (!heap.Push(again))
                    T_LOGE("NS_Timer::CheckTimeout, no memory to re-arm timer %u", item.id);
            }
        }
        item.client->OnTimer(item.id, item.count);
    }
}

int NS_Timer::TimeToNext(uint32_t tick)
{
    TAutoLock guard(lock);
    uint64_t now = Advance(tick);
    const Item* top = heap.Top();
    return top ? WaitFor(top->due, now) : -1;
}
