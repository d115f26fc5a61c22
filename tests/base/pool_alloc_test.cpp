#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "TPoolAlloc.h"

namespace {

int CountOf(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1))
        ++n;
    return n;
}

std::string DumpOf(TAllocator& a)
{
    testing::internal::CaptureStdout();
    a.Dump();
    return testing::internal::GetCapturedStdout();
}

TEST(PoolAllocTest, InitMemoryCreatesNothing)
{
    InitMemory();
    InitMemory(0x100000, 0xFF, nullptr);
    EXPECT_EQ(t120_allocator, nullptr);
}

// Every block is aligned for pointers and its bytes are its own: filling all
// of them with distinct patterns and reading them back finds no overlap.
TEST(PoolAllocTest, BlocksAreAlignedAndDisjoint)
{
    TAllocator a(1024, 16, nullptr);
    struct Case {
        uint32_t size;
    };
    const Case cases[] = {{0}, {1}, {3}, {4}, {8}, {12}, {16}, {60}, {64}, {65}, {68}, {100}, {1000}, {1024}, {5000}};
    std::vector<std::pair<uint8_t*, uint32_t>> blocks;
    uint8_t pattern = 1;
    for (int round = 0; round < 40; ++round) {
        for (const Case& c : cases) {
            uint8_t* p = static_cast<uint8_t*>(a.Alloc(c.size));
            ASSERT_NE(p, nullptr) << c.size;
            EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(void*), 0u) << c.size;
            uint32_t n = c.size ? c.size : 1;
            std::memset(p, pattern, n);
            blocks.emplace_back(p, n);
            ++pattern;
            if (pattern == 0)
                pattern = 1;
        }
    }
    pattern = 1;
    for (auto& b : blocks) {
        for (uint32_t i = 0; i < b.second; ++i)
            ASSERT_EQ(b.first[i], pattern) << "overlapping blocks";
        ++pattern;
        if (pattern == 0)
            pattern = 1;
    }
    for (size_t i = 0; i < blocks.size(); i += 2)
        a.Free(blocks[i].first);
    for (size_t i = 1; i < blocks.size(); i += 2)
        a.Free(blocks[i].first);
    a.Free(nullptr);
}

TEST(PoolAllocTest, PoolBlocksAreReusedAndSizesRouted)
{
    const uint8_t bpc[4] = {3, 0, 3, 3}; // 4, 8 (no pool), 12, 16 bytes
    TAllocator a(4096, 4, bpc);
    void* p4 = a.Alloc(4);
    void* p12 = a.Alloc(12);
    void* p8 = a.Alloc(8); // slot without a pool: the chains
    void* p5 = a.Alloc(5); // not a multiple of 4: the chains
    std::string d = DumpOf(a);
    EXPECT_NE(d.find("-------Memory Slot (block size=1,bpc=3)\n"), std::string::npos) << d;
    EXPECT_NE(d.find("-------Memory Slot (block size=3,bpc=3)\n"), std::string::npos) << d;
    EXPECT_EQ(d.find("block size=2,"), std::string::npos) << d;
    EXPECT_EQ(CountOf(d, "\tBLOCK: size="), 3) << d; // p8, p5 and the free rest

    // A freed pool block is the next one handed out; a second release of the
    // same block is ignored.
    a.Free(p4);
    a.Free(p4);
    void* again = a.Alloc(4);
    EXPECT_EQ(again, p4);
    void* other = a.Alloc(4);
    EXPECT_NE(other, p4);

    // Three blocks per chain: the fourth allocation opens a second chain.
    void* x3 = a.Alloc(4);
    void* x4 = a.Alloc(4);
    d = DumpOf(a);
    EXPECT_NE(d.find("    CHAIN: first free=255,used=3]\n"), std::string::npos) << d;
    EXPECT_NE(d.find("    CHAIN: first free=1,used=1]\n"), std::string::npos) << d;
    for (void* p : {again, other, x3, x4, p12, p8, p5})
        a.Free(p);
}

TEST(PoolAllocTest, VariableBlocksSplitAndMerge)
{
    TAllocator a(4096, 0, nullptr); // no pools: everything in the chains
    uint8_t* x = static_cast<uint8_t*>(a.Alloc(96));
    uint8_t* y = static_cast<uint8_t*>(a.Alloc(96));
    uint8_t* z = static_cast<uint8_t*>(a.Alloc(96));
    ASSERT_TRUE(x && y && z);
    EXPECT_LT(x, y);
    EXPECT_LT(y, z);
    // Freeing two neighbours makes one block that fits more than either.
    a.Free(y);
    a.Free(x);
    uint8_t* big = static_cast<uint8_t*>(a.Alloc(150));
    EXPECT_EQ(big, x);
    // A pointer into the middle of a block is not a block: nothing happens.
    a.Free(big + 8);
    uint8_t* w = static_cast<uint8_t*>(a.Alloc(16));
    EXPECT_GT(w, big); // first fit: the rest of the split block
    EXPECT_LT(w, z);
    a.Free(big);
    a.Free(z);
    a.Free(w);
    std::string d = DumpOf(a);
    EXPECT_EQ(CountOf(d, "\tBLOCK: size="), 1) << "free blocks were not merged: " << d;
    EXPECT_NE(d.find("-------------Variable Memory Context---------"), std::string::npos);
    // Larger than a chain: a chain of its own.
    void* huge = a.Alloc(10000);
    ASSERT_NE(huge, nullptr);
    std::memset(huge, 0xAB, 10000);
    d = DumpOf(a);
    EXPECT_EQ(CountOf(d, "block chain. "), 2) << d;
    a.Free(huge);
}

// A block is split only when more than 18 bytes would be left over;
// a smaller rest stays with the block.
TEST(PoolAllocTest, SplitOnlyWhenTheRestIsWorthABlock)
{
    struct Case {
        uint32_t request;
        std::string blocks; // the chain's block lines in the dump
        uint32_t maxFree;
    };
    const Case cases[] = {
        {4080, "\tBLOCK: size=4096,use=1,end=1\n", 0},
        {4072, "\tBLOCK: size=4072,use=1,end=0\n\tBLOCK: size=16,use=0,end=1\n", 16},
        {4064, "\tBLOCK: size=4064,use=1,end=0\n\tBLOCK: size=24,use=0,end=1\n", 24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        TAllocator a(4096, 0, nullptr);
        void* p = a.Alloc(c.request);
        ASSERT_NE(p, nullptr);
        std::string d = DumpOf(a);
        EXPECT_NE(d.find(",max block = " + std::to_string(c.maxFree) + "\n" + c.blocks), std::string::npos) << d;
        EXPECT_EQ(CountOf(d, "\tBLOCK: "), c.maxFree ? 2 : 1) << d;
        a.Free(p);
        d = DumpOf(a);
        EXPECT_NE(d.find(",max block = 4096\n\tBLOCK: size=4096,use=0,end=1\n"), std::string::npos) << d;
    }
}

TEST(PoolAllocTest, ReclaimKeepsOneEmptyChain)
{
    const uint8_t bpc[2] = {2, 2};
    TAllocator a(256, 2, bpc);
    std::vector<void*> big, small;
    for (int i = 0; i < 4; ++i)
        big.push_back(a.Alloc(200)); // one chain each
    for (int i = 0; i < 6; ++i)
        small.push_back(a.Alloc(8)); // three chains of two
    std::string d = DumpOf(a);
    EXPECT_EQ(CountOf(d, "block chain. "), 4) << d;
    EXPECT_EQ(CountOf(d, "    CHAIN: "), 3) << d;

    a.Free(big[1]);
    a.Free(big[3]);
    a.Free(small[0]);
    a.Free(small[1]); // first pool chain empty
    a.Free(small[4]);
    a.Free(small[5]); // third pool chain empty
    a.Reclaim();
    d = DumpOf(a);
    EXPECT_EQ(CountOf(d, "block chain. "), 3) << d; // two empty, one kept
    EXPECT_EQ(CountOf(d, "    CHAIN: "), 2) << d;

    // What is left still works.
    void* again = a.Alloc(200);
    EXPECT_NE(again, nullptr);
    void* s = a.Alloc(8);
    EXPECT_NE(s, nullptr);
    for (void* p : {big[0], big[2], small[2], small[3], again, s})
        a.Free(p);
    a.Reclaim();
}

TEST(PoolAllocTest, ConcurrentAllocAndFree)
{
    TAllocator a(8192, 32, nullptr);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&a, t] {
            std::vector<std::pair<uint32_t*, uint32_t>> live;
            uint32_t seed = 12345u + t;
            for (int i = 0; i < 4000; ++i) {
                seed = seed * 1103515245u + 12345u;
                uint32_t words = 1 + (seed >> 16) % 48;
                uint32_t* p = static_cast<uint32_t*>(a.Alloc(words * 4));
                ASSERT_NE(p, nullptr);
                for (uint32_t k = 0; k < words; ++k)
                    p[k] = seed ^ k;
                live.emplace_back(p, seed);
                if (live.size() > 20) {
                    auto [q, s] = live.front();
                    live.erase(live.begin());
                    ASSERT_EQ(q[0], s) << "a block was overwritten";
                    a.Free(q);
                }
            }
            for (auto& l : live)
                a.Free(l.first);
        });
    for (auto& t : threads)
        t.join();
}

} // namespace
