// The reference-counted byte buffer that carries every PDU and media frame
// between the layers (also across into the web server library), and the
// counted window that looks at part of another buffer without copying.
//
// Writing a header into headroom: a layer that holds a payload calls
// Extend(h) on the buffer (or on a window that starts at its front) and writes
// h bytes at the new data. Before doing so it MUST check HeldAlone(): a buffer
// that someone else also holds (fanned out to several links, still queued
// elsewhere, or seen through another window) is read-only, and its header is
// sent separately (a small header buffer or a gathered write) instead. When
// Extend fails the layer builds a new buffer of header + payload.
//
// Counts change atomically; everything else of a buffer belongs to one thread
// at a time, and a buffer is filled before it is shared.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "TAlloc.h"

// Headroom agreed by the layers.
constexpr uint32_t T_HEADROOM_PDU = 4;   // encoded PDUs: the transport header
constexpr uint32_t T_HEADROOM_DATA = 15; // application data: type byte + MCS send-data header

class TData {
public:
    TData() : data(nullptr), size(0) {}

    uint8_t* Data() { return data; }
    const uint8_t* Data() const { return data; }
    uint32_t Size() const { return size; }

    uint8_t* data;
    uint32_t size;
};

class TBuffer : public TData {
public:
    virtual void AddRef() = 0;
    virtual void ReleaseRef() = 0;
    // Bytes that may still be prepended in front of data.
    virtual uint32_t GetExtendableSize() const = 0;
    // Prepends n bytes (data moves back by n, size grows by n): 1, or 0 with
    // nothing changed when fewer than n bytes are extendable.
    virtual int Extend(uint32_t n) = 0;
    // True when the caller's reference is the only one on the storage behind
    // this buffer (no other holder and no other window onto it), so its
    // headroom may be written.
    virtual bool HeldAlone() const = 0;

protected:
    ~TBuffer() = default;
};

// One allocation: the object, HEAD bytes of headroom, then the payload.
template <class ALLOC, uint32_t HEAD>
class TBufferImpl : public TBuffer {
public:
    // A buffer of n payload bytes (contents undefined), or NULL.
    static TBufferImpl* New(uint32_t n) { return NewWithPayload<TBufferImpl>(n); }
    // The same, then a copy of n bytes from p when p is not NULL.
    static TBufferImpl* New(const void* p, uint32_t n)
    {
        TBufferImpl* b = New(n);
        if (b && p && n)
            std::memcpy(b->data, p, n);
        return b;
    }

    void AddRef() override { refs.fetch_add(1, std::memory_order_relaxed); }
    void ReleaseRef() override
    {
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            Destroy();
    }
    uint32_t GetExtendableSize() const override { return HEAD - extended; }
    int Extend(uint32_t n) override
    {
        if (GetExtendableSize() < n)
            return 0;
        data -= n;
        size += n;
        extended += n;
        return 1;
    }
    bool HeldAlone() const override { return refs.load(std::memory_order_acquire) == 1; }

    uint32_t GetExtended() const { return extended; }
    int32_t GetRefCount() const { return refs.load(std::memory_order_relaxed); }

    // Application-data buffers only: sets size without any check, for a
    // payload that was filled only partly (callers only shrink).
    void ModifySize(uint32_t n)
    {
        static_assert(HEAD == T_HEADROOM_DATA, "ModifySize is for application-data buffers");
        size = n;
    }

    virtual ~TBufferImpl() {}

    // A buffer lives in the one block that New made (the last ReleaseRef
    // frees it through the policy), or as a plain object on the stack or as a
    // member. One made with new would be freed with the wrong call.
    static void* operator new(std::size_t) = delete;
    static void* operator new(std::size_t, void* p) noexcept { return p; }

    TBufferImpl(const TBufferImpl&) = delete;
    TBufferImpl& operator=(const TBufferImpl&) = delete;

protected:
    TBufferImpl() : extended(0), refs(1) {}

    // Allocates a D (derived from this class) followed by the headroom and n
    // payload bytes in one block and constructs it with args; D is released
    // through ReleaseRef like any buffer. NULL when the size does not fit or
    // the allocation fails (nothing is constructed then).
    template <class D, class... A>
    static D* NewWithPayload(uint32_t n, A&&... args)
    {
        const uint64_t total = uint64_t(sizeof(D)) + HEAD + n;
        if (total > UINT32_MAX)
            return nullptr;
        void* mem = ALLOC::Alloc(uint32_t(total));
        if (!mem)
            return nullptr;
        D* b = new (mem) D(std::forward<A>(args)...);
        b->data = static_cast<uint8_t*>(mem) + sizeof(D) + HEAD;
        b->size = n;
        return b;
    }

    uint32_t extended; // headroom already taken by Extend
    std::atomic<int32_t> refs;

private:
    // Kept out of line: the release path stays small at every call site.
    __attribute__((noinline)) void Destroy()
    {
        void* block = dynamic_cast<void*>(this);
        this->~TBufferImpl();
        ALLOC::Free(block);
    }
};

typedef TBufferImpl<T120_BufferAlloc, 0> TPlainBuffer;             // general data and copies
typedef TBufferImpl<T120_BufferAlloc, T_HEADROOM_PDU> TPduBuffer;  // encoded PDUs
typedef TBufferImpl<T120_BufferAlloc, T_HEADROOM_DATA> TAppBuffer; // application data

// A counted window onto another buffer's bytes. Its own payload is empty; it
// keeps its target alive until it is released, re-pointed or detached. The
// window object is always allocated through TBufferAlloc; ALLOC only tells
// instances apart. A window made with a constructor (on the stack or as a
// member) is destroyed by its owner, never by releasing its creator's count.
template <class ALLOC = TBufferAlloc>
class TRefBuffer : public TBufferImpl<TBufferAlloc, 0> {
    typedef TBufferImpl<TBufferAlloc, 0> Base;
    template <class>
    friend class TRefBuffer;

public:
    TRefBuffer() : ref(nullptr) {}
    // The whole of b, or an empty window when b is NULL.
    explicit TRefBuffer(TBuffer* b) : ref(b)
    {
        if (b) {
            b->AddRef();
            data = b->Data();
            size = b->Size();
        }
    }
    // b is not NULL; off + len lie within it.
    TRefBuffer(TBuffer* b, uint32_t off, uint32_t len) : ref(b)
    {
        b->AddRef();
        data = b->Data() + off;
        size = len;
    }
    ~TRefBuffer() override
    {
        if (ref)
            ref->ReleaseRef();
    }

    static TRefBuffer* New() { return Make<TRefBuffer>(); }
    static TRefBuffer* New(TBuffer* b) { return Make<TRefBuffer>(b); }
    static TRefBuffer* New(TBuffer* b, uint32_t off, uint32_t len) { return Make<TRefBuffer>(b, off, len); }
    template <class A2>
    static TRefBuffer* New(const TRefBuffer<A2>& w)
    {
        TRefBuffer* n = New();
        if (n)
            n->Ref(w);
        return n;
    }

    // Points the window at len bytes of b from off. The caller passes a b
    // that is not NULL and keeps off + len within b's size.
    void Ref(TBuffer* b, uint32_t off, uint32_t len)
    {
        extended = 0;
        if (b != ref) {
            b->AddRef();
            TBuffer* old = ref;
            ref = b;
            if (old)
                old->ReleaseRef();
        }
        data = b->Data() + off;
        size = len;
    }
    void Ref(TBuffer* b) { Ref(b, 0, b->Size()); }
    void Ref(TBuffer* b, uint32_t off) { Ref(b, off, b->Size() - off); }

    // Reproduces another window exactly, headroom bookkeeping included. An
    // empty w changes nothing.
    template <class A2>
    void Ref(const TRefBuffer<A2>& w)
    {
        TBuffer* r = w.ref;
        if (!r)
            return;
        const uint8_t* wd = w.data;
        const uint32_t ws = w.size;
        if (wd < r->Data()) {
            // w reaches back into r's headroom: take r's front, then extend.
            const uint32_t back = uint32_t(r->Data() - wd);
            Ref(r, 0, ws - back);
            Extend(back);
        } else {
            Ref(r, uint32_t(wd - r->Data()), ws);
        }
    }

    // A new window onto the same bytes, or NULL.
    TRefBuffer* Clone() const
    {
        TRefBuffer* n = New();
        if (n)
            n->Ref(*this);
        return n;
    }

    void Detach()
    {
        TBuffer* old = ref;
        ref = nullptr;
        data = nullptr;
        size = 0;
        extended = 0;
        if (old)
            old->ReleaseRef();
    }

    TBuffer* GetRef() const { return ref; }

    // Only a window that starts at (or, once extended, before) the front of
    // its target can reach into the target's headroom.
    uint32_t GetExtendableSize() const override
    {
        if (!ref || data > ref->Data())
            return 0;
        const uint32_t room = ref->GetExtendableSize();
        const uint32_t back = uint32_t(ref->Data() - data);
        return back <= room ? room - back : 0;
    }

    // Alone only when this window is held once and is the target's only holder.
    bool HeldAlone() const override { return ref && Base::HeldAlone() && ref->HeldAlone(); }

protected:
    // Allocates and constructs a window type D (this class or one derived from
    // it) through TBufferAlloc.
    template <class D, class... A>
    static D* Make(A&&... args)
    {
        void* mem = TBufferAlloc::Alloc(uint32_t(sizeof(D)));
        if (!mem)
            return nullptr;
        return new (mem) D(std::forward<A>(args)...);
    }

    TBuffer* ref;
};
