// The byte- and count-bounded buffer queue: bounds, order, references.
#include "TS_BufferQueue.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TPduBuffer* Buf(uint32_t size)
{
    return TPduBuffer::New(size);
}

struct BoundCase {
    const char* name;
    int count;                   // ring capacity; -1: never initialised
    uint32_t byte_limit;
    std::vector<uint32_t> sizes; // offered in order
    std::vector<int> accepted;   // Enqueue result per offer
};

const BoundCase kBounds[] = {
    // The byte bound is tested before adding: one big buffer passes, then
    // nothing more.
    {"byte bound checked before adding", 10, 100, {1000, 1}, {1, 0}},
    {"below the byte limit keeps accepting", 10, 100, {40, 40, 40, 1}, {1, 1, 1, 0}},
    {"ring bound", 3, 1u << 20, {1, 1, 1, 1}, {1, 1, 1, 0}},
    {"empty buffers count against the ring only", 2, 1, {0, 0, 0}, {1, 1, 0}},
    {"never initialised refuses everything", -1, 0, {1, 0}, {0, 0}},
    {"zero capacity refuses everything", 0, 100, {1}, {0}},
};

TEST(BufferQueue, CountAndByteBounds)
{
    for (const BoundCase& c : kBounds) {
        SCOPED_TRACE(c.name);
        T120_BufferQueue q;
        if (c.count >= 0) {
            ASSERT_EQ(q.Init(c.count, c.byte_limit), 1);
        }
        uint64_t expected_total = 0;
        for (size_t i = 0; i < c.sizes.size(); i++) {
            TPduBuffer* b = Buf(c.sizes[i]);
            const int r = q.Enqueue(b);
            EXPECT_EQ(r, c.accepted[i]) << "offer " << i;
            EXPECT_EQ(b->GetRefCount(), r ? 2 : 1);
            if (r)
                expected_total += c.sizes[i];
            b->ReleaseRef();
        }
        EXPECT_EQ(q.GetTotalSize(), expected_total);
        EXPECT_TRUE(q.IsFull());  // every case ends on a refusal
    }
}

TEST(BufferQueue, FifoOrderTotalsAndReferences)
{
    T120_BufferQueue q;
    ASSERT_EQ(q.Init(5, 1000), 1);
    EXPECT_EQ(q.GetMaxSize(), 1000u);

    std::vector<TPduBuffer*> bufs;
    for (uint32_t i = 0; i < 4; i++) {
        bufs.push_back(Buf(10 + i));
        ASSERT_EQ(q.Enqueue(bufs.back()), 1);
    }
    EXPECT_EQ(q.GetTotalSize(), 10u + 11 + 12 + 13);

    for (size_t i = 0; i < bufs.size(); i++) {
        TBuffer* out = nullptr;
        ASSERT_EQ(q.Pop(out), 1);
        EXPECT_EQ(out, bufs[i]);
        out->ReleaseRef();  // the queue's reference passed to us
        EXPECT_EQ(bufs[i]->GetRefCount(), 1);
    }
    TBuffer* none = nullptr;
    EXPECT_EQ(q.Pop(none), 0);
    EXPECT_EQ(q.GetTotalSize(), 0u);
    for (TPduBuffer* b : bufs)
        b->ReleaseRef();
}

TEST(BufferQueue, EnqueueNoRefTakesOverOnlyWhenAccepted)
{
    T120_BufferQueue q;
    ASSERT_EQ(q.Init(1, 1000), 1);
    TPduBuffer* a = Buf(5);
    TPduBuffer* b = Buf(5);
    b->AddRef();  // a second holder, to watch the count
    ASSERT_EQ(q.EnqueueNoRef(a), 1);
    EXPECT_EQ(a->GetRefCount(), 1);  // the caller's reference went in
    EXPECT_EQ(q.EnqueueNoRef(b), 0);
    EXPECT_EQ(b->GetRefCount(), 2);  // refused: unchanged
    b->ReleaseRef();
    b->ReleaseRef();
    // a is released by the queue's destructor (LeakSanitizer checks it).
}

TEST(BufferQueue, MakeNullResizeAndDestructionReleaseEveryReference)
{
    TPduBuffer* held[3] = {Buf(1), Buf(2), Buf(3)};
    {
        T120_BufferQueue q;
        ASSERT_EQ(q.Init(4, 100), 1);
        for (TPduBuffer* b : held)
            ASSERT_EQ(q.Enqueue(b), 1);
        q.MakeNull();
        EXPECT_EQ(q.GetTotalSize(), 0u);
        for (TPduBuffer* b : held)
            EXPECT_EQ(b->GetRefCount(), 1);

        for (TPduBuffer* b : held)
            ASSERT_EQ(q.Enqueue(b), 1);
        // Same size: the queued buffers stay.
        ASSERT_EQ(q.Init(4, 200), 1);
        EXPECT_EQ(q.GetTotalSize(), 6u);
        EXPECT_EQ(q.GetMaxSize(), 200u);
        // A new size: released, not leaked.
        ASSERT_EQ(q.Init(8, 200), 1);
        EXPECT_EQ(q.GetTotalSize(), 0u);
        for (TPduBuffer* b : held)
            EXPECT_EQ(b->GetRefCount(), 1);

        for (TPduBuffer* b : held)
            ASSERT_EQ(q.Enqueue(b), 1);
    }
    for (TPduBuffer* b : held) {
        EXPECT_EQ(b->GetRefCount(), 1);
        b->ReleaseRef();
    }
}

}  // namespace
