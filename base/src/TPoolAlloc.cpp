/*
 * Serves memory from two sources: pools of equal blocks for small sizes, and chains cut into
 * blocks of varying size for the rest. TAllocator::Alloc chooses the source by size, and the
 * 16-bit tag in front of the payload tells TAllocator::Free which one gets it back. Chains return
 * to malloc's heap in Reclaim, which keeps one empty chain per source, or in the destructors. The
 * variable part and the pools have separate mutexes; TMemSlot takes no lock itself and relies on
 * TAllocator holding slotMutex.
 */
#include "TPoolAlloc.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "TDebug.h"

TAllocator* t120_allocator = nullptr;

void InitMemory(uint32_t, uint32_t, uint8_t*) {}
void InitMemory() { InitMemory(0x100000, 0xFF, nullptr); }

namespace {

// Payloads are aligned for any pointer-sized field.
constexpr uint32_t kAlign = alignof(void*) > 8 ? alignof(void*) : 8;
constexpr uint16_t kVariableTag = 0x2013;
constexpr uint16_t kChainTag = 0x2014;
// Must differ from kVariableTag, since TAllocator::Free decides by this value alone.
constexpr uint16_t kSlotBlockTag = 0x2015;
// Real indexes run from 0 to 254, which is why a chain holds at most 255 blocks.
constexpr uint8_t kNoIndex = 255;
// A block is split only when more than this many bytes would be left.
constexpr uint32_t kMinSplitRest = 18;

// Works in 64 bits so that rounding a size near UINT32_MAX does not wrap. RoundUp(13, 8) gives 20
// / 8 * 8 = 16.
constexpr uint64_t RoundUp(uint64_t n, uint64_t a) { return (n + a - 1) / a * a; }

uint16_t TagBefore(const void* p)
{
    uint16_t tag;
    std::memcpy(&tag, static_cast<const uint8_t*>(p) - sizeof(tag), sizeof(tag));
    return tag;
}

} // namespace

// ---------------------------------------------------------------------------
// Variable part

struct TAllocatorVariable::Block {
    uint32_t size; // payload bytes
    uint8_t used;
    // Set on exactly one block of a chain; every walk through the blocks ends on it.
    uint8_t last;
    uint16_t tag; // the 16 bits just before the payload
};

struct alignas(kAlign) TAllocatorVariable::Chain {
    // Largest free payload in the chain, 0 when it is full. Alloc skips chains by this value, so
    // it must be refreshed after every change to the blocks.
    uint32_t maxFree;
    uint32_t total; // payload + chain header + first block header
    Chain* next;
};

static_assert(sizeof(TAllocatorVariable::Block) % kAlign == 0, "block header keeps payload alignment");
static_assert(sizeof(TAllocatorVariable::Chain) % kAlign == 0, "chain header keeps block alignment");

namespace {

using VBlock = TAllocatorVariable::Block;
using VChain = TAllocatorVariable::Chain;

VBlock* FirstBlock(VChain* c) { return reinterpret_cast<VBlock*>(c + 1); }
VBlock* NextBlock(VBlock* b)
{
    return reinterpret_cast<VBlock*>(reinterpret_cast<uint8_t*>(b + 1) + b->size);
}
uint8_t* Payload(VBlock* b) { return reinterpret_cast<uint8_t*>(b + 1); }
uint8_t* ChainEnd(VChain* c) { return reinterpret_cast<uint8_t*>(c) + c->total; }

void UpdateMaxFree(VChain* c)
{
    uint32_t m = 0;
    for (VBlock* b = FirstBlock(c);; b = NextBlock(b)) {
        if (!b->used && b->size > m)
            m = b->size;
        if (b->last)
            break;
    }
    c->maxFree = m;
}

// Each free block absorbs the free blocks that follow it.
void Trim(VChain* c)
{
    for (VBlock* b = FirstBlock(c);; b = NextBlock(b)) {
        while (!b->used && !b->last) {
            // Merging also regains the swallowed header: with 8-byte headers, free blocks of 16
            // and 24 become one of 16 + 8 + 24 = 48. The last flag moves over with the swallowed
            // block.
            VBlock* n = NextBlock(b);
            if (n->used)
                break;
            b->size += static_cast<uint32_t>(sizeof(VBlock)) + n->size;
            b->last = n->last;
        }
        if (b->last)
            break;
    }
    UpdateMaxFree(c);
}

bool ChainIsEmpty(VChain* c)
{
    // Looking at one block is enough because Trim runs after each release, so a chain with nothing
    // in use has shrunk to a single free block.
    VBlock* b = FirstBlock(c);
    return !b->used && b->last;
}

} // namespace

TAllocatorVariable::TAllocatorVariable(uint32_t size) : chainSize(size) {}

TAllocatorVariable::~TAllocatorVariable()
{
    // Chains are freed even if blocks in them are still in use, so pointers handed out before are
    // dead afterwards.
    while (first) {
        Chain* n = first->next;
        std::free(first);
        first = n;
    }
}

void* TAllocatorVariable::Alloc(uint32_t n)
{
    uint64_t want = RoundUp(n ? n : 1, kAlign);
    uint64_t overhead = sizeof(Chain) + sizeof(Block);
    if (want + overhead > UINT32_MAX)
        return nullptr;
    uint32_t size = static_cast<uint32_t>(want);
    TAutoLock lock(mutex);
    Chain* c = first;
    // Tracks the link that ended the search, so a new chain is hooked on at the end of the list.
    Chain** tail = &first;
    for (; c; tail = &c->next, c = c->next)
        if (c->maxFree >= size)
            break;
    if (!c) {
        // A request larger than chainSize gets a chain of its own size.
        uint64_t payload = RoundUp(chainSize > size ? chainSize : size, kAlign);
        if (payload + overhead > UINT32_MAX)
            return nullptr;
        c = static_cast<Chain*>(std::malloc(static_cast<size_t>(payload + overhead)));
        if (!c)
            return nullptr;
        c->total = static_cast<uint32_t>(payload + overhead);
        c->next = nullptr;
        Block* b = FirstBlock(c);
        *b = Block{static_cast<uint32_t>(payload), 0, 1, kVariableTag};
        c->maxFree = b->size;
        *tail = c;
    }
    for (Block* b = FirstBlock(c);; b = NextBlock(b)) {
        if (!b->used && b->size >= size) {
            uint32_t remaining = b->size - size;
            // A rest too small to be worth a block stays with this one.
            if (remaining > kMinSplitRest) {
                // Sizes are multiples of kAlign, so with 8-byte alignment the rest is at least 24
                // bytes. Alloc(20) on a free block of 1000 takes 24 and leaves 976, of which 8
                // become a header and 968 stay free.
                Block* rest = reinterpret_cast<Block*>(Payload(b) + size);
                *rest = Block{remaining - static_cast<uint32_t>(sizeof(Block)), 0, b->last, kVariableTag};
                b->size = size;
                b->last = 0;
            }
            b->used = 1;
            UpdateMaxFree(c);
            return Payload(b);
        }
        if (b->last)
            break;
    }
    return nullptr; // maxFree promised a block; not reached
}

void TAllocatorVariable::Free(void* p)
{
    if (!p)
        return;
    uint8_t* q = static_cast<uint8_t*>(p);
    TAutoLock lock(mutex);
    // The owning chain is found by address, and a pointer that lies in none of them is ignored.
    for (Chain* c = first; c; c = c->next) {
        if (q < Payload(FirstBlock(c)) || q >= ChainEnd(c))
            continue;
        // Only a block start of this chain is released.
        for (Block* b = FirstBlock(c);; b = NextBlock(b)) {
            if (Payload(b) == q) {
                if (b->tag == kVariableTag && b->used) {
                    b->used = 0;
                    Trim(c);
                }
                return;
            }
            // Payload addresses rise along the walk, so once past q there is no block starting
            // there. That also covers a second release of a block Trim has already merged away.
            if (b->last || Payload(b) > q)
                return;
        }
    }
}

void TAllocatorVariable::Reclaim()
{
    TAutoLock lock(mutex);
    bool keptOne = false;
    // pc points at the link leading to c. After an unlink it stays put, because that link already
    // names the next chain.
    for (Chain** pc = &first; *pc;) {
        Chain* c = *pc;
        if (ChainIsEmpty(c)) {
            if (!keptOne) {
                keptOne = true;
            } else {
                *pc = c->next;
                std::free(c);
                T_LOGI("A variable chain was reclaimed.");
                continue;
            }
        }
        pc = &c->next;
    }
}

void TAllocatorVariable::Dump()
{
    TAutoLock lock(mutex);
    std::printf("-------------Variable Memory Context---------\n");
    for (Chain* c = first; c; c = c->next) {
        std::printf("block chain. %p, size=%u,max block = %u\n", static_cast<void*>(c), c->total, c->maxFree);
        for (Block* b = FirstBlock(c);; b = NextBlock(b)) {
            std::printf("\tBLOCK: size=%u,use=%u,end=%u\n", b->size, b->used, b->last);
            if (b->last)
                break;
        }
    }
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Fixed-size pools

struct alignas(kAlign) TMemSlot::Chain {
    uint16_t tag;
    uint8_t used;      // blocks in use
    uint8_t firstFree; // a free block's index, kNoIndex when none
    Chain* next;
};

// Padded to the payload alignment; the tag stays the 16 bits before the
// payload, as in the variable blocks.
struct TMemSlot::BlockHeader {
    // Payload size in 4-byte units. It stays valid while the block is free, and TAllocator::Free
    // reads it to find the pool.
    uint32_t words;
    uint8_t index; // kNoIndex while free
    uint8_t reserved;
    uint16_t tag;
};

static_assert(sizeof(TMemSlot::BlockHeader) % kAlign == 0, "slot header keeps payload alignment");
static_assert(sizeof(TMemSlot::Chain) % kAlign == 0, "slot chain keeps block alignment");

TMemSlot::TMemSlot(uint16_t w, uint16_t bpc)
    : words(w ? w : 1), blocksPerChain(bpc == 0 ? 1 : (bpc > 255 ? 255 : bpc))
{
}

TMemSlot::~TMemSlot()
{
    while (chains) {
        Chain* n = chains->next;
        std::free(chains);
        chains = n;
    }
}

size_t TMemSlot::BlockStride() const
{
    // With 8-byte alignment, 3 words make 12 bytes, rounded to 16, plus the 8-byte header: a
    // stride of 24.
    return sizeof(BlockHeader) + static_cast<size_t>(RoundUp(static_cast<uint64_t>(words) * 4, kAlign));
}

uint8_t* TMemSlot::BlockAt(Chain* c, unsigned index) const
{
    return reinterpret_cast<uint8_t*>(c + 1) + static_cast<size_t>(index) * BlockStride();
}

// The caller must hold the lock. firstFree is kept as the lowest free index, so blocks fill from
// the front of each chain.
void* TMemSlot::Alloc()
{
    Chain* c = chains;
    Chain** tail = &chains;
    for (; c; tail = &c->next, c = c->next)
        if (c->firstFree != kNoIndex)
            break;
    if (!c) {
        c = static_cast<Chain*>(std::malloc(sizeof(Chain) + blocksPerChain * BlockStride()));
        if (!c)
            return nullptr;
        *c = Chain{kChainTag, 0, 0, nullptr};
        for (unsigned i = 0; i < blocksPerChain; ++i) {
            BlockHeader h{words, kNoIndex, 0, kSlotBlockTag};
            std::memcpy(BlockAt(c, i), &h, sizeof(h));
        }
        *tail = c;
    }
    unsigned idx = c->firstFree;
    BlockHeader* h = reinterpret_cast<BlockHeader*>(BlockAt(c, idx));
    h->index = static_cast<uint8_t>(idx);
    c->used++;
    c->firstFree = kNoIndex;
    // Everything below idx is in use, so the search for the next free block can start just after
    // it.
    for (unsigned i = idx + 1; i < blocksPerChain; ++i) {
        if (reinterpret_cast<BlockHeader*>(BlockAt(c, i))->index == kNoIndex) {
            c->firstFree = static_cast<uint8_t>(i);
            break;
        }
    }
    return h + 1;
}

void TMemSlot::Free(void* p)
{
    if (!p)
        return;
    uint8_t* q = static_cast<uint8_t*>(p);
    size_t stride = BlockStride();
    for (Chain* c = chains; c; c = c->next) {
        uint8_t* base = BlockAt(c, 0) + sizeof(BlockHeader);
        if (q < base || q >= base + blocksPerChain * stride)
            continue;
        size_t off = static_cast<size_t>(q - base);
        // A pointer into the middle of a block is ignored. With a stride of 24, offset 48 is block
        // 2 while offset 50 is refused.
        if (off % stride != 0)
            return;
        unsigned idx = static_cast<unsigned>(off / stride);
        BlockHeader* h = reinterpret_cast<BlockHeader*>(q) - 1;
        if (h->tag != kSlotBlockTag || h->index != idx)
            return; // not in use (a second release)
        h->index = kNoIndex;
        c->used--;
        // Taking the smaller index keeps firstFree the lowest one, which the forward scan in Alloc
        // depends on.
        if (c->firstFree == kNoIndex || idx < c->firstFree)
            c->firstFree = static_cast<uint8_t>(idx);
        return;
    }
}

void TMemSlot::Reclaim()
{
    bool keptOne = false;
    for (Chain** pc = &chains; *pc;) {
        Chain* c = *pc;
        if (c->used == 0) {
            if (!keptOne) {
                keptOne = true;
            } else {
                *pc = c->next;
                std::free(c);
                T_LOGI("A fixed chain was reclaimed,blocks=%u,block size=%u.",
                           static_cast<unsigned>(blocksPerChain), static_cast<unsigned>(words));
                continue;
            }
        }
        pc = &c->next;
    }
}

void TMemSlot::Dump()
{
    std::printf("-------Memory Slot (block size=%u,bpc=%d)\n", static_cast<unsigned>(words),
                static_cast<int>(blocksPerChain));
    for (Chain* c = chains; c; c = c->next)
        std::printf("    CHAIN: first free=%u,used=%u]\n", static_cast<unsigned>(c->firstFree),
                    static_cast<unsigned>(c->used));
    std::fflush(stdout);
}

// ---------------------------------------------------------------------------
// Pools in front of the variable part

TAllocator::TAllocator(uint32_t size, uint8_t count, const uint8_t* bpc)
    : TAllocatorVariable(size), slotCount(count)
{
    if (slotCount == 0)
        return;
    slots = static_cast<SlotEntry*>(std::calloc(slotCount, sizeof(SlotEntry)));
    if (!slots) {
        slotCount = 0; // every size goes to the chains
        return;
    }
    // A given bpc must have count entries. An entry of 0 switches that slot off and sends its size
    // to the chains.
    for (unsigned i = 0; i < slotCount; ++i)
        slots[i].blocksPerChain = bpc ? bpc[i] : 255;
}

TAllocator::~TAllocator()
{
    for (unsigned i = 0; i < slotCount; ++i)
        delete slots[i].pool;
    std::free(slots);
}

void* TAllocator::Alloc(uint32_t n)
{
    if (n == 0)
        n = 1;
    if (n % 4 == 0) {
        // Slot s serves blocks of s + 1 words: 12 bytes go to slot 2, a pool of 3-word blocks. A
        // size such as 10 is no multiple of 4 and goes to the chains.
        uint32_t s = (n - 1) / 4;
        if (s < slotCount && slots[s].blocksPerChain != 0) {
            TAutoLock lock(slotMutex);
            SlotEntry& e = slots[s];
            if (!e.pool) {
                // Pools are created on first use, under the lock so that two threads cannot both
                // create one. When this or the pool's own allocation fails, the result is null
                // with no fallback to the chains.
                e.pool = new (std::nothrow) TMemSlot(static_cast<uint16_t>(s + 1), e.blocksPerChain);
                if (!e.pool)
                    return nullptr;
            }
            return e.pool->Alloc();
        }
    }
    return TAllocatorVariable::Alloc(n);
}

void TAllocator::Free(void* p)
{
    if (!p)
        return;
    // Reads the bytes before p, so p must come from this allocator.
    if (TagBefore(p) == kSlotBlockTag) {
        uint32_t words;
        std::memcpy(&words, static_cast<uint8_t*>(p) - sizeof(TMemSlot::BlockHeader), sizeof(words));
        TAutoLock lock(slotMutex);
        if (words >= 1 && words <= slotCount && slots[words - 1].pool)
            slots[words - 1].pool->Free(p);
        return;
    }
    TAllocatorVariable::Free(p);
}

void TAllocator::Reclaim()
{
    // The variable part drops its mutex before slotMutex is taken, so the two are not held
    // together.
    TAllocatorVariable::Reclaim();
    TAutoLock lock(slotMutex);
    for (unsigned i = 0; i < slotCount; ++i)
        if (slots[i].pool)
            slots[i].pool->Reclaim();
}

void TAllocator::Dump()
{
    TAllocatorVariable::Dump();
    TAutoLock lock(slotMutex);
    for (unsigned i = 0; i < slotCount; ++i)
        if (slots[i].pool)
            slots[i].pool->Dump();
}
