// Reference counting shared by every long-lived object, and the three holders
// through which references are kept.
//
// Contract: a counted object starts with one reference owned by its creator;
// the last ReleaseRef deletes it on the thread that makes that call.
#pragma once

#include <atomic>
#include <cstdint>

// The counting interface. No virtual destructor: objects are never deleted
// through it, only through their own ReleaseRef.
class IRefable {
public:
    virtual void AddRef() = 0;
    virtual void ReleaseRef() = 0;

protected:
    ~IRefable() = default;
};

// Atomic count, 1 at construction; deletes itself when the count reaches 0.
class TSafeRefBase : public virtual IRefable {
public:
    TSafeRefBase() : refs(1) {}
    virtual ~TSafeRefBase() {}

    void AddRef() override { refs.fetch_add(1, std::memory_order_relaxed); }
    void ReleaseRef() override
    {
        // acq_rel: every write made under another reference happens before
        // the destructor runs.
        if (refs.fetch_sub(1, std::memory_order_acq_rel) == 1)
            DeleteOnLastRelease();
    }
    // A plain read, for diagnostics and tests.
    int32_t GetRefCount() const { return refs.load(std::memory_order_relaxed); }

    TSafeRefBase(const TSafeRefBase&) = delete;
    TSafeRefBase& operator=(const TSafeRefBase&) = delete;

private:
    // Kept out of line: where ReleaseRef is inlined on an object the
    // compiler can see is not on the heap (a member, or a stack object in a
    // test whose count never reaches 0), an inlined delete would be reported
    // as freeing a non-heap object.
    __attribute__((noinline)) void DeleteOnLastRelease() { delete this; }

    std::atomic<int32_t> refs;
};

// The network channels' count base: the same contract as TSafeRefBase (the
// channels are touched from listener, I/O and upper-layer threads).
class TRefBase : public TSafeRefBase {};

// Adopting holder: takes over a reference the caller already owns (results of
// factories and of Ref... lookups). Each assignment brings its own reference,
// so assigning the held pointer again releases once and keeps it.
template <class T>
class rp {
public:
    rp() : p(nullptr) {}
    rp(T* q) : p(q) {}
    rp(rp&& o) noexcept : p(o.p) { o.p = nullptr; }
    ~rp()
    {
        if (p)
            p->ReleaseRef();
    }

    rp& operator=(T* q)
    {
        T* old = p;
        p = q;
        if (old)
            old->ReleaseRef();
        return *this;
    }
    rp& operator=(rp&& o) noexcept
    {
        if (this != &o) {
            T* q = o.p;
            o.p = nullptr;
            *this = q;
        }
        return *this;
    }

    rp(const rp&) = delete;
    rp& operator=(const rp&) = delete;

    T* operator->() const { return p; }
    T& operator*() const { return *p; }
    operator T*() const { return p; }
    T* Get() const { return p; }
    // Gives the reference up to the caller without releasing it.
    T* Detach()
    {
        T* q = p;
        p = nullptr;
        return q;
    }

private:
    T* p;
};

// Counted holder: adds its own reference to what it holds. Works with any
// type that declares AddRef/ReleaseRef (IRefable or an interface's own pair).
template <class T>
class T_Ref {
public:
    T_Ref() : p(nullptr) {}
    explicit T_Ref(T* q) : p(nullptr) { Ref(q); }
    T_Ref(const T_Ref& o) : p(nullptr) { Ref(o.p); }
    T_Ref& operator=(const T_Ref& o)
    {
        Ref(o.p);
        return *this;
    }
    ~T_Ref()
    {
        if (p)
            p->ReleaseRef();
    }

    // Nothing happens when q is already held. The new reference is taken and
    // stored before the old one is dropped, so releasing the old object (which
    // may own q, or reach back into this holder) never sees a stale pointer.
    void Ref(T* q)
    {
        if (q == p)
            return;
        T* old = p;
        if (q)
            q->AddRef();
        p = q;
        if (old)
            old->ReleaseRef();
    }

    T* GetRef() const { return p; }
    T* operator->() const { return p; }
    operator T*() const { return p; }

private:
    T* p;
};

// Plain back pointer to a target that outlives the holder.
template <class T>
class T_WeakRef {
public:
    T_WeakRef() : p(nullptr) {}
    explicit T_WeakRef(T* q) : p(q) {}

    void Ref(T* q) { p = q; }
    T* GetRef() const { return p; }
    T* operator->() const { return p; }
    operator T*() const { return p; }

private:
    T* p;
};
