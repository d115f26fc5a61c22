// A first-in first-out queue of counted buffers, bounded twice: by a number
// of buffers (the ring's capacity) and by a total of bytes. The transports
// use it for their input and output queues and the WebSocket fragment cache;
// MCS uses it for the local delivery queue of a local user. Not locked: its
// owner guards it.
#pragma once

#include <cstdint>

#include "TAlloc.h"
#include "TBuffer.h"
#include "TQueue.h"

class T120_BufferQueue : public TQueue<TBuffer*, T120_BufferAlloc> {
    typedef TQueue<TBuffer*, T120_BufferAlloc> Ring;

public:
    T120_BufferQueue() : total(0), byte_limit(1024) {}
    ~T120_BufferQueue() { MakeNull(); }

    // Sizes the ring for `count` buffers and sets the byte limit: 1, or 0
    // when the storage cannot be allocated (the byte limit is then kept).
    // Changing the size releases whatever was queued.
    int Init(int count, unsigned int limit);

    // Appends the buffer with a reference of its own: 1, or 0 (refused) when
    // the total has reached the byte limit or the ring is full. The byte
    // bound is tested before adding, so the total may end above the limit by
    // at most the last buffer accepted.
    int Enqueue(TBuffer* buffer);
    // The same, but the queue takes over the caller's reference; on refusal
    // the caller keeps it.
    int EnqueueNoRef(TBuffer* buffer);
    // Removes the oldest buffer; its reference passes to the caller. 0 when
    // empty.
    int Pop(TBuffer*& buffer);
    // Releases every queued buffer.
    void MakeNull();

    int IsFull() const { return total >= byte_limit || Ring::IsFull(); }
    uint32_t GetTotalSize() const { return total > UINT32_MAX ? UINT32_MAX : uint32_t(total); }
    uint32_t GetMaxSize() const { return byte_limit; }

private:
    // Enqueue and Init above hide the ring's own, which know nothing of
    // references or bytes. Kept wide: the sum of sizes may pass 4 GiB.
    uint64_t total;
    uint32_t byte_limit;
};
