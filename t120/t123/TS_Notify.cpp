/*
 * Feeds the dispatch threads from a bounded ring, with a linked overflow list behind it for
 * transports that found the ring full. PostTransport fills the list, and both takers call
 * MoveOverflow under overflow_lock to refill the ring from it. Run then executes the item a taker
 * returned.
 */
#include "TS_Notify.h"

#include "TS_Transport.h"

TS_Queue_Notify::~TS_Queue_Notify()
{
    TS_NotifyItem item;
    while (PeekNotify(item)) {
        if (item.event == TS_EVENT_TRANSPORT && item.data)
            static_cast<TS_TransportBase*>(item.data)->ReleaseRef();
    }
}

int TS_Queue_Notify::Init(int count)
{
    return queue.Init(count);
}

void TS_Queue_Notify::Close()
{
    queue.Close();
}

int TS_Queue_Notify::PostEvent(int event, void* data)
{
    TS_NotifyItem item{data, event};
    return queue.PostNotify(item);
}

void TS_Queue_Notify::PostTransport(TS_TransportBase* transport)
{
    TAutoLock guard(overflow_lock);
    // A non-empty list bars the direct post even if a slot has freed, or the newcomer would
    // overtake the transports already waiting.
    if (!overflow_head) {
        TS_NotifyItem item{transport, TS_EVENT_TRANSPORT};
        if (queue.PostNotify(item))
            return;
    }
    // Keep the order of the waiting transports; the newcomer goes last.
    transport->notify_next = nullptr;
    if (overflow_tail)
        overflow_tail->notify_next = transport;
    else
        overflow_head = transport;
    overflow_tail = transport;
    overflow_count++;
    MoveOverflow();
}

void TS_Queue_Notify::MoveOverflow()
{
    while (overflow_head) {
        TS_NotifyItem item{overflow_head, TS_EVENT_TRANSPORT};
        if (!queue.PostNotify(item))
            return;
        // The item is already in the ring, but a taker needs overflow_lock before it can return
        // it, so the transport cannot be run and released while its link is read here.
        TS_TransportBase* next = overflow_head->notify_next;
        overflow_head->notify_next = nullptr;
        overflow_head = next;
        if (!next)
            overflow_tail = nullptr;
        overflow_count--;
    }
}

int TS_Queue_Notify::GetNotify(TS_NotifyItem& out)
{
    if (!queue.GetNotify(out))
        return 0;
    // A slot has just freed: let a waiting transport in.
    TAutoLock guard(overflow_lock);
    MoveOverflow();
    return 1;
}

int TS_Queue_Notify::PeekNotify(TS_NotifyItem& out)
{
    TAutoLock guard(overflow_lock);
    MoveOverflow();
    if (!queue.PeekNotify(out))
        return 0;
    // The move above lets a waiting transport be found at once; this one fills the slot just
    // freed.
    MoveOverflow();
    return 1;
}

void TS_Queue_Notify::Run(const TS_NotifyItem& item, TS_Provider_Sink* sink)
{
    if (item.event == TS_EVENT_TRANSPORT) {
        TS_TransportBase* transport = static_cast<TS_TransportBase*>(item.data);
        if (transport) {
            transport->Notify();
            transport->ReleaseRef();
        }
        return;
    }
    if (sink)
        sink->on_event(item.event, item.data);
}

int TS_Queue_Notify::GetCount()
{
    TAutoLock guard(overflow_lock);
    return queue.GetCount() + overflow_count;
}
