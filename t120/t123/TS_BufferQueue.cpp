/*
 * Keeps a bounded ring of buffers and the running sum of their sizes; the ring holds one reference
 * on each buffer, and Pop passes it to the caller.
 */
#include "TS_BufferQueue.h"

int T120_BufferQueue::Init(int count, unsigned int limit)
{
    if (count + 1 != QueueSize())
        MakeNull();
    if (!Ring::Init(count))
        return 0;
    byte_limit = limit;
    return 1;
}

int T120_BufferQueue::EnqueueNoRef(TBuffer* buffer)
{
    if (!buffer || IsFull())
        return 0;
    if (!Ring::Enqueue(buffer))
        return 0;
    total += buffer->Size();
    return 1;
}

int T120_BufferQueue::Enqueue(TBuffer* buffer)
{
    if (!EnqueueNoRef(buffer))
        return 0;
    buffer->AddRef();
    return 1;
}

int T120_BufferQueue::Pop(TBuffer*& buffer)
{
    if (!Ring::Pop(buffer))
        return 0;
    const uint32_t n = buffer->Size();
    // Size is read again here, so a buffer that grew while queued must not wrap the unsigned sum.
    total = n > total ? 0 : total - n;
    return 1;
}

void T120_BufferQueue::MakeNull()
{
    TBuffer* b;
    while (Ring::Pop(b))
        b->ReleaseRef();
    total = 0;
}
