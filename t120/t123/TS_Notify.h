// The notify queue: the single bounded queue through which every event of
// the stack reaches the dispatch threads. Items are {data, event}:
//  - event 0 (TS_EVENT_TRANSPORT): data is a TS_TransportBase with notify
//    bits pending; the entry holds one reference on it. Run() calls its
//    Notify() and then drops that reference.
//  - events of 100 and above: an upper-layer event (post_event), handed to
//    the provider sink's on_event(event, data).
//
// A transport is never refused: when the ring is full it waits in an
// overflow list (linked through the transport itself, so it needs no memory
// and holds each transport at most once) and takers move it into the ring as
// soon as a slot frees. Upper-layer events keep the ring's bound: posting one
// to a full queue fails at once.
#pragma once

#include <cstdint>

#include "TQueue.h"
#include "TThread.h"
#include "TS_Interface.h"

class TS_TransportBase;

struct TS_NotifyItem {
    void* data;
    int32_t event;
};

enum { TS_EVENT_TRANSPORT = 0 };

class TS_Queue_Notify {
public:
    TS_Queue_Notify() = default;
    // Drops what is left (a transport entry's reference is released).
    ~TS_Queue_Notify();
    TS_Queue_Notify(const TS_Queue_Notify&) = delete;
    TS_Queue_Notify& operator=(const TS_Queue_Notify&) = delete;

    // Opens the queue with room for `count` items: non-zero on success.
    int Init(int count);
    // Wakes every taker; what is queued is still handed out.
    void Close();

    // An upper-layer event: 1 queued, 0 when the ring is full.
    int PostEvent(int event, void* data);
    // A transport with pending notify bits, together with one reference the
    // caller has added for the entry. Never refused (see above).
    void PostTransport(TS_TransportBase* transport);

    // Takes the next item, waiting while the queue is empty and open: 1, or
    // 0 once the queue is closed and empty.
    int GetNotify(TS_NotifyItem& out);
    // Takes the next item without waiting: 1, or 0 when nothing is queued.
    int PeekNotify(TS_NotifyItem& out);

    // Runs one taken item on the calling (dispatch) thread.
    static void Run(const TS_NotifyItem& item, TS_Provider_Sink* sink);

    // Items in the ring plus transports waiting for room (diagnostics).
    int GetCount();

private:
    // Moves waiting transports into the ring while it has room. Called with
    // overflow_lock held.
    void MoveOverflow();

    TQueueNotify<TS_NotifyItem> queue;
    // Guards the overflow list; taken before the ring's own lock.
    TThreadMutexRecursive overflow_lock;
    TS_TransportBase* overflow_head = nullptr;
    TS_TransportBase* overflow_tail = nullptr;
    int overflow_count = 0;
};
