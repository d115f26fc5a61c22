// Counted buffers, headroom and windows.
#include "TBuffer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

namespace {

// A malloc policy that counts live blocks, to see single allocations and
// exactly-once frees.
struct CountingAlloc {
    static std::atomic<int> live;
    static std::atomic<int> allocs;
    static void* Alloc(uint32_t n)
    {
        ++live;
        ++allocs;
        return std::malloc(n ? n : 1);
    }
    static void Free(void* p)
    {
        --live;
        std::free(p);
    }
};
std::atomic<int> CountingAlloc::live{0};
std::atomic<int> CountingAlloc::allocs{0};

using Pdu = TBufferImpl<CountingAlloc, 4>;

class BufferTest : public ::testing::Test {
protected:
    void SetUp() override { CountingAlloc::allocs = 0; }
    void TearDown() override { EXPECT_EQ(CountingAlloc::live, 0) << "a buffer leaked or was freed twice"; }
};

template <class B>
void ExpectFreshBuffer(uint32_t head)
{
    B* b = B::New(10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->Size(), 10u);
    EXPECT_EQ(b->GetExtended(), 0u);
    EXPECT_EQ(b->GetRefCount(), 1);
    EXPECT_EQ(b->GetExtendableSize(), head);
    EXPECT_TRUE(b->HeldAlone());
    std::memset(b->Data(), 0xAB, 10); // payload is writable (ASan checks the bounds)
    // Headroom is writable too, right in front of the payload.
    if (head) {
        ASSERT_EQ(b->Extend(head), 1);
        std::memset(b->Data(), 0xCD, head);
    }
    b->ReleaseRef();
}

TEST_F(BufferTest, EveryInstanceHasItsHeadroom)
{
    ExpectFreshBuffer<TPlainBuffer>(0);
    ExpectFreshBuffer<TPduBuffer>(T_HEADROOM_PDU);
    ExpectFreshBuffer<TAppBuffer>(T_HEADROOM_DATA);
    ExpectFreshBuffer<TBufferImpl<TBufferAlloc, 0>>(0);
    EXPECT_EQ(T_HEADROOM_PDU, 4u);
    EXPECT_EQ(T_HEADROOM_DATA, 15u);
}

TEST_F(BufferTest, OneBlockPerBufferFreedOnLastRelease)
{
    Pdu* b = Pdu::New("hello", 5);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(CountingAlloc::allocs, 1);
    EXPECT_EQ(std::memcmp(b->Data(), "hello", 5), 0);
    b->AddRef();
    b->ReleaseRef();
    EXPECT_EQ(CountingAlloc::live, 1);
    b->ReleaseRef();
    EXPECT_EQ(CountingAlloc::live, 0);

    Pdu* nocopy = Pdu::New(nullptr, 3); // no source: just the size
    ASSERT_NE(nocopy, nullptr);
    EXPECT_EQ(nocopy->Size(), 3u);
    nocopy->ReleaseRef();

    // A size that cannot be allocated in one 32-bit block fails cleanly.
    EXPECT_EQ(Pdu::New(UINT32_MAX), nullptr);
    EXPECT_EQ(CountingAlloc::allocs, 2);
}

TEST_F(BufferTest, ExtendIsBoundedByTheHeadroom)
{
    Pdu* b = Pdu::New(10);
    uint8_t* payload = b->Data();
    struct Step {
        uint32_t n;
        int result;
        uint32_t size, extendable;
    } steps[] = {
        {0, 1, 10, 4}, {5, 0, 10, 4}, {3, 1, 13, 1}, {2, 0, 13, 1}, {1, 1, 14, 0}, {1, 0, 14, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.n);
        EXPECT_EQ(b->Extend(s.n), s.result);
        EXPECT_EQ(b->Size(), s.size);
        EXPECT_EQ(b->GetExtendableSize(), s.extendable);
        EXPECT_EQ(b->Data(), payload - (s.size - 10));
        EXPECT_EQ(b->GetExtended(), s.size - 10);
    }
    b->ReleaseRef();
}

TEST_F(BufferTest, ModifySizeShrinksAPartlyFilledPayload)
{
    TAppBuffer* b = TAppBuffer::New(100);
    b->ModifySize(7);
    EXPECT_EQ(b->Size(), 7u);
    EXPECT_EQ(b->Extend(15), 1);
    EXPECT_EQ(b->Size(), 22u);
    b->ReleaseRef();
}

TEST_F(BufferTest, AWindowKeepsItsTargetAlive)
{
    Pdu* b = Pdu::New("0123456789", 10);
    TRefBuffer<>* w = TRefBuffer<>::New(b, 2, 5);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(b->GetRefCount(), 2);
    EXPECT_EQ(w->GetRef(), b);
    b->ReleaseRef();
    EXPECT_EQ(CountingAlloc::live, 1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(w->Data()), w->Size()), "23456");

    // A clone is a second window onto the same bytes and a second holder.
    TRefBuffer<>* c = w->Clone();
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->Data(), w->Data());
    EXPECT_EQ(c->Size(), w->Size());
    EXPECT_EQ(b->GetRefCount(), 2);
    w->ReleaseRef();
    EXPECT_EQ(CountingAlloc::live, 1);
    c->ReleaseRef();
    EXPECT_EQ(CountingAlloc::live, 0);
}

TEST_F(BufferTest, RePointingAndDetachingReleaseTheOldTarget)
{
    Pdu* a = Pdu::New(4);
    Pdu* b = Pdu::New(6);
    {
        TRefBuffer<T120_BufferAlloc> w(a);
        EXPECT_EQ(w.Size(), 4u);
        w.Ref(a, 1); // same target: no new count
        EXPECT_EQ(a->GetRefCount(), 2);
        EXPECT_EQ(w.Size(), 3u);
        w.Ref(b);
        EXPECT_EQ(a->GetRefCount(), 1);
        EXPECT_EQ(b->GetRefCount(), 2);
        w.Detach();
        EXPECT_EQ(b->GetRefCount(), 1);
        EXPECT_EQ(w.GetRef(), nullptr);
        EXPECT_EQ(w.Data(), nullptr);
        EXPECT_EQ(w.Size(), 0u);
        w.Detach(); // harmless on an empty window

        TRefBuffer<> empty(nullptr);
        w.Ref(b);
        w.Ref(empty); // an empty source window changes nothing
        EXPECT_EQ(w.GetRef(), b);
        EXPECT_EQ(w.Size(), 6u);
    }
    EXPECT_EQ(b->GetRefCount(), 1);
    a->ReleaseRef();
    b->ReleaseRef();
}

TEST_F(BufferTest, OnlyAWindowAtTheFrontReachesIntoHeadroom)
{
    Pdu* b = Pdu::New(10);
    struct Case {
        uint32_t off;
        uint32_t extendable;
    } cases[] = {{0, 4}, {1, 0}, {2, 0}, {10, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.off);
        TRefBuffer<> w(b, c.off, 10 - c.off);
        EXPECT_EQ(w.GetExtendableSize(), c.extendable);
        EXPECT_EQ(w.Extend(1), c.extendable ? 1 : 0);
        if (!c.extendable) {
            EXPECT_EQ(w.Data(), b->Data() + c.off); // unchanged after the failure
        }
    }
    TRefBuffer<> front(b);
    EXPECT_EQ(front.Extend(4), 1);
    EXPECT_EQ(front.Data(), b->Data() - 4);
    EXPECT_EQ(front.Size(), 14u);
    EXPECT_EQ(front.Extend(1), 0);
    EXPECT_EQ(b->Size(), 10u); // the target itself is untouched
    front.Detach();
    b->ReleaseRef();
}

TEST_F(BufferTest, CopyingAnExtendedWindowReproducesIt)
{
    Pdu* b = Pdu::New(10);
    TRefBuffer<> w(b);
    ASSERT_EQ(w.Extend(3), 1);
    {
        TRefBuffer<> copy;
        copy.Ref(w);
        EXPECT_EQ(copy.Data(), w.Data());
        EXPECT_EQ(copy.Size(), w.Size());
        EXPECT_EQ(copy.GetExtended(), 3u);
        EXPECT_EQ(copy.GetExtendableSize(), 1u);
    }
    TRefBuffer<>* n = TRefBuffer<>::New(w);
    EXPECT_EQ(n->Data(), w.Data());
    EXPECT_EQ(n->GetExtended(), 3u);
    n->ReleaseRef();

    // A window further in is copied with its offset and no headroom.
    TRefBuffer<> inner(b, 4, 3);
    TRefBuffer<> copy2;
    copy2.Ref(inner);
    EXPECT_EQ(copy2.Data(), b->Data() + 4);
    EXPECT_EQ(copy2.Size(), 3u);
    EXPECT_EQ(copy2.GetExtended(), 0u);
    copy2.Ref(copy2); // copying itself changes nothing
    EXPECT_EQ(copy2.Data(), b->Data() + 4);
    w.Detach();
    inner.Detach();
    copy2.Detach();
    b->ReleaseRef();
}

// The writer's side of headroom: prepend a header in place when the storage
// is held alone, else leave the shared bytes alone and build a new buffer.
TBuffer* PrependHeader(TBuffer* b, const char* hdr, uint32_t n)
{
    if (b->HeldAlone() && b->Extend(n)) {
        std::memcpy(b->Data(), hdr, n);
        return b;
    }
    Pdu* copy = Pdu::New(b->Size() + n);
    std::memcpy(copy->Data(), hdr, n);
    std::memcpy(copy->Data() + n, b->Data(), b->Size());
    b->ReleaseRef();
    return copy;
}

TEST_F(BufferTest, HeaderGoesIntoHeadroomWithoutCopyWhenHeldAlone)
{
    Pdu* b = Pdu::New("body", 4);
    uint8_t* payload = b->Data();
    TBuffer* out = PrependHeader(b, "HD", 2);
    EXPECT_EQ(out, b);
    EXPECT_EQ(out->Data(), payload - 2);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out->Data()), out->Size()), "HDbody");
    EXPECT_EQ(CountingAlloc::allocs, 1);
    out->ReleaseRef();

    // The same through the only window onto a received buffer.
    Pdu* rx = Pdu::New("body", 4);
    TRefBuffer<>* w = TRefBuffer<>::New(rx);
    rx->ReleaseRef();
    out = PrependHeader(w, "HD", 2);
    EXPECT_EQ(out, w);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out->Data()), out->Size()), "HDbody");
    out->ReleaseRef();
}

TEST_F(BufferTest, SharedStorageReportsSharedAndKeepsItsBytes)
{
    // One PDU fanned out to two links: each link holds a window.
    Pdu* pdu = Pdu::New("body", 4);
    TRefBuffer<>* link1 = TRefBuffer<>::New(pdu);
    TRefBuffer<>* link2 = TRefBuffer<>::New(pdu);
    pdu->ReleaseRef();
    EXPECT_FALSE(link1->HeldAlone());
    EXPECT_FALSE(link2->HeldAlone());
    EXPECT_EQ(link1->GetExtendableSize(), 4u); // room exists, but is not ours to write

    TBuffer* out1 = PrependHeader(link1, "L1", 2);
    EXPECT_NE(out1, link1);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out1->Data()), out1->Size()), "L1body");
    // link1 is gone; link2 is now the only holder.
    EXPECT_TRUE(link2->HeldAlone());
    EXPECT_EQ(std::string(reinterpret_cast<char*>(link2->Data()), link2->Size()), "body");
    out1->ReleaseRef();
    link2->ReleaseRef();
}

TEST_F(BufferTest, HeldAloneCountsEveryHolder)
{
    Pdu* b = Pdu::New(8);
    TRefBuffer<> empty;
    EXPECT_FALSE(empty.HeldAlone()); // no storage to write
    EXPECT_TRUE(b->HeldAlone());
    b->AddRef(); // queued elsewhere too
    EXPECT_FALSE(b->HeldAlone());
    b->ReleaseRef();
    {
        TRefBuffer<>* w = TRefBuffer<>::New(b);
        EXPECT_FALSE(w->HeldAlone()); // the creator still holds the target
        EXPECT_FALSE(b->HeldAlone());
        b->ReleaseRef(); // handed over: the window is the only holder now
        EXPECT_TRUE(w->HeldAlone());
        w->AddRef(); // the window itself is held twice
        EXPECT_FALSE(w->HeldAlone());
        w->ReleaseRef();
        TRefBuffer<>* ww = TRefBuffer<>::New(w); // a window onto the window
        EXPECT_FALSE(w->HeldAlone());
        EXPECT_FALSE(ww->HeldAlone());
        w->ReleaseRef();
        EXPECT_TRUE(ww->HeldAlone());
        ww->ReleaseRef();
    }
}

TEST_F(BufferTest, ConcurrentHoldersFreeOnce)
{
    Pdu* b = Pdu::New(64);
    constexpr int kThreads = 8, kRounds = 5000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        b->AddRef(); // one reference handed to each thread
        threads.emplace_back([b] {
            for (int i = 0; i < kRounds; i++) {
                TRefBuffer<> w(b, 0, 64);
                b->AddRef();
                b->ReleaseRef();
            }
            b->ReleaseRef();
        });
    }
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(b->GetRefCount(), 1);
    EXPECT_EQ(CountingAlloc::live, 1);
    b->ReleaseRef();
}

} // namespace
