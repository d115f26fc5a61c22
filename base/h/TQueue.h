// A fixed-capacity ring queue (no locking) and its blocking thread-safe
// variant that carries the stack's events and the web requests.
#pragma once

#include <atomic>
#include <climits>
#include <cstdint>
#include <new>
#include <sched.h>
#include <utility>

#include "TAlloc.h"
#include "TThread.h"

// One slot always stays free: empty when rear == front, full when
// (rear + 1) % slots == front. A queue that was never sized refuses every item.
template <class T, class ALLOC = TQueueAllocator>
class TQueue {
public:
    TQueue() = default;
    TQueue(const TQueue&) = delete;
    TQueue& operator=(const TQueue&) = delete;
    ~TQueue() { Release(); }

    // Sizes the queue for n items. Resizing drops the queued items; asking
    // for the present size keeps them. On failure nothing changes.
    int Init(int n)
    {
        if (n < 0 || n >= INT_MAX)
            return 0;
        if (n + 1 == slots)
            return 1;
        uint64_t bytes = static_cast<uint64_t>(n + 1) * sizeof(T);
        if (bytes > UINT32_MAX)
            return 0;
        T* p = static_cast<T*>(ALLOC::Alloc(static_cast<uint32_t>(bytes)));
        if (!p)
            return 0;
        Release();
        items = p;
        slots = n + 1;
        rear = front = 0;
        return 1;
    }

    int Enqueue(const T& x)
    {
        if (IsFull())
            return 0;
        new (&items[rear]) T(x);
        rear = Next(rear);
        return 1;
    }

    int Pop(T& out)
    {
        if (IsEmpty())
            return 0;
        out = std::move(items[front]);
        items[front].~T();
        front = Next(front);
        return 1;
    }

    bool IsEmpty() const { return rear == front; }
    bool IsFull() const { return slots == 0 || Next(rear) == front; }
    int GetCount() const { return slots == 0 ? 0 : (rear - front + slots) % slots; }

    // Diagnostics.
    int QueueSize() const { return slots; }
    int QueueRear() const { return rear; }
    int QueueFront() const { return front; }

private:
    int Next(int i) const { return i + 1 == slots ? 0 : i + 1; }

    void Release()
    {
        if (!items)
            return;
        for (int i = front; i != rear; i = Next(i))
            items[i].~T();
        ALLOC::Free(items);
        items = nullptr;
        slots = rear = front = 0;
    }

    T* items = nullptr;
    int slots = 0;
    int rear = 0;
    int front = 0;
};

// Thread-safe queue: takers wait while it is empty and open; posting to a
// full queue fails at once; Close wakes every waiter, items queued before
// the close are still handed out, and a taker on a closed, empty queue
// returns at once. Every operation holds the mutex while it looks at or
// changes the queue.
template <class T>
class TQueueNotify {
public:
    TQueueNotify() = default;
    ~TQueueNotify()
    {
        while (signalling.load(std::memory_order_acquire) != 0)
            sched_yield();
    }
    TQueueNotify(const TQueueNotify&) = delete;
    TQueueNotify& operator=(const TQueueNotify&) = delete;

    // Opens the queue, sized for n items.
    int Init(int n)
    {
        TAutoLock lock(mutex);
        closed = 0;
        return queue.Init(n);
    }

    // 1 posted (one waiter is woken), 0 when full. Posting after Close is
    // still accepted.
    int PostNotify(const T& x)
    {
        mutex.Lock();
        if (!queue.Enqueue(x)) {
            mutex.Unlock();
            return 0;
        }
        // Wake a taker only when more wait than are already being woken: a
        // burst of posts does not rouse the whole crowd.
        bool wake = waiters > wakeups;
        if (wake) {
            ++wakeups;
            signalling.fetch_add(1, std::memory_order_relaxed);
        }
        mutex.Unlock();
        // Signalled after the unlock, the taker finds the mutex free instead
        // of blocking on it at once. The count keeps the destructor from
        // tearing the condition down under this call.
        if (wake) {
            cond.Signal(0);
            signalling.fetch_sub(1, std::memory_order_release);
        }
        return 1;
    }

    // 1 with an item, 0 once the queue is closed and empty.
    int GetNotify(T& out)
    {
        TAutoLock lock(mutex);
        for (;;) {
            if (queue.Pop(out))
                return 1;
            if (closed)
                return 0;
            ++waiters;
            cond.Wait(mutex);
            --waiters;
            if (wakeups > 0)
                --wakeups;
        }
    }

    // Takes the front item without waiting; 0 when empty.
    int PeekNotify(T& out)
    {
        TAutoLock lock(mutex);
        return queue.Pop(out);
    }

    void Close()
    {
        TAutoLock lock(mutex);
        closed = 1;
        cond.Signal(1);
    }

    bool IsClosed()
    {
        TAutoLock lock(mutex);
        return closed != 0;
    }

    int GetCount()
    {
        TAutoLock lock(mutex);
        return queue.GetCount();
    }

    // Takers blocked in GetNotify right now (diagnostics and tests).
    int WaitingTakers()
    {
        TAutoLock lock(mutex);
        return waiters;
    }

private:
    TThreadMutexRecursive mutex;
    TConditionVariable cond;
    int closed = 0;
    int waiters = 0; // takers inside cond.Wait
    int wakeups = 0; // signals sent to them and not yet taken up
    std::atomic<int> signalling{0};
    TQueue<T, TQueueAllocator> queue;
};
