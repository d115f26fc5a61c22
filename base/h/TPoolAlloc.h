// A pool allocator: fixed-size block pools for small sizes that are
// multiples of 4, and a first-fit allocator over large chains for the rest.
// Nothing in the system creates one (InitMemory does nothing), so every
// container runs on the process heap; the classes stay available.
#pragma once

#include <cstddef>
#include <cstdint>

#include "TThread.h"

// First-fit allocator over chains of blocks. Each chain is one malloc'ed
// block holding a header and a sequence of blocks, each with its own header.
class TAllocatorVariable {
public:
    explicit TAllocatorVariable(uint32_t chainSize = 0x100000);
    ~TAllocatorVariable();
    TAllocatorVariable(const TAllocatorVariable&) = delete;
    TAllocatorVariable& operator=(const TAllocatorVariable&) = delete;

    void* Alloc(uint32_t n);
    void Free(void* p);
    // Frees every empty chain except the first empty one met.
    void Reclaim();
    void Dump();

    struct Chain;
    struct Block;

protected:
    Chain* first = nullptr;
    TThreadMutexRecursive mutex;
    uint32_t chainSize;
};

// A pool of fixed-size blocks (size in 4-byte words), at most 255 per chain.
class TMemSlot {
public:
    TMemSlot(uint16_t words, uint16_t blocksPerChain);
    ~TMemSlot();
    TMemSlot(const TMemSlot&) = delete;
    TMemSlot& operator=(const TMemSlot&) = delete;

    void* Alloc();
    void Free(void* p);
    void Reclaim();
    void Dump();

    struct Chain;
    struct BlockHeader;

private:
    size_t BlockStride() const;
    uint8_t* BlockAt(Chain* c, unsigned index) const;

    uint16_t words;
    uint16_t blocksPerChain;
    Chain* chains = nullptr;
};

class TAllocator : public TAllocatorVariable {
public:
    // Slot i serves blocks of (i + 1) * 4 bytes with blocksPerChain[i]
    // blocks per chain (0 = no pool for that size; 255 each without a table).
    TAllocator(uint32_t chainSize, uint8_t slotCount, const uint8_t* blocksPerChain);
    ~TAllocator();

    void* Alloc(uint32_t n);
    void Free(void* p);
    void Reclaim();
    void Dump();

private:
    struct SlotEntry {
        uint8_t blocksPerChain; // 0: sizes of this slot go to the chains
        TMemSlot* pool;         // made on first use
    };
    SlotEntry* slots = nullptr;
    uint8_t slotCount;
    TThreadMutexRecursive slotMutex;
};

// The process allocator; never created in this system.
extern TAllocator* t120_allocator;

// The process memory initialisers; they have no effect.
void InitMemory(uint32_t chainSize, uint32_t slotCount, uint8_t* blocksPerChain);
void InitMemory();
