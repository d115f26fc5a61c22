// The plain allocator policies that buffers, arrays and queues are
// parameterised with. They all use malloc and free; they exist as distinct
// names so that instances can be told apart.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <new>

#define T_DECLARE_MALLOC_POLICY(Name)                                      \
    struct Name {                                                          \
        static void* Alloc(uint32_t size) { return std::malloc(size ? size : 1); } \
        static void Free(void* p) { std::free(p); }                        \
    }

T_DECLARE_MALLOC_POLICY(TBufferAlloc);
T_DECLARE_MALLOC_POLICY(T120_BufferAlloc);
T_DECLARE_MALLOC_POLICY(TArrayAllocator);
T_DECLARE_MALLOC_POLICY(TQueueAllocator);

#undef T_DECLARE_MALLOC_POLICY

// Base of records that carry variable data after the object: `new (extra) T`
// allocates sizeof(T) + extra bytes in one block.
class TClassAllocator {
public:
    static void* operator new(std::size_t size, std::size_t extra) noexcept
    {
        return std::malloc(size + extra);
    }
    static void* operator new(std::size_t size) noexcept { return std::malloc(size); }
    static void operator delete(void* p) noexcept { std::free(p); }
};
