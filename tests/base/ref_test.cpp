// Reference counting and the three holders.
#include "TRef.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// Counts destructions so a test can tell "destroyed exactly once".
template <class Base>
struct Counted : Base {
    explicit Counted(std::atomic<int>* d) : deaths(d) {}
    ~Counted() override { ++*deaths; }
    std::atomic<int>* deaths;
};

template <class Base>
class RefBaseTest : public ::testing::Test {};
using RefBases = ::testing::Types<TSafeRefBase, TRefBase>;
TYPED_TEST_SUITE(RefBaseTest, RefBases);

TYPED_TEST(RefBaseTest, LastReleaseDestroysExactlyOnce)
{
    std::atomic<int> deaths{0};
    auto* o = new Counted<TypeParam>(&deaths);
    EXPECT_EQ(o->GetRefCount(), 1);
    o->AddRef();
    o->AddRef();
    EXPECT_EQ(o->GetRefCount(), 3);
    o->ReleaseRef();
    o->ReleaseRef();
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(o->GetRefCount(), 1);
    o->ReleaseRef();
    EXPECT_EQ(deaths, 1);
}

TYPED_TEST(RefBaseTest, ConcurrentAddAndReleaseLoseNoCount)
{
    std::atomic<int> deaths{0};
    auto* o = new Counted<TypeParam>(&deaths);
    constexpr int kThreads = 8, kRounds = 20000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([o] {
            for (int i = 0; i < kRounds; i++)
                o->AddRef();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(o->GetRefCount(), 1 + kThreads * kRounds);
    threads.clear();
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([o] {
            for (int i = 0; i < kRounds; i++)
                o->ReleaseRef();
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(deaths, 0);
    EXPECT_EQ(o->GetRefCount(), 1);
    o->ReleaseRef();
    EXPECT_EQ(deaths, 1);
}

// An object that is a member or lives on the stack keeps its creator's
// reference for its whole life, so holders never take the count to 0 and
// its owner ends it. Compiled with optimisation, this use must not make the
// header's delete path look like freeing a non-heap object.
TYPED_TEST(RefBaseTest, ObjectOwnedByItsScopeOutlivesItsHolders)
{
    std::atomic<int> deaths{0};
    {
        Counted<TypeParam> o(&deaths);
        {
            T_Ref<Counted<TypeParam>> h(&o);
            T_Ref<Counted<TypeParam>> h2(h);
            EXPECT_EQ(o.GetRefCount(), 3);
        }
        o.AddRef();
        o.ReleaseRef();
        EXPECT_EQ(o.GetRefCount(), 1);
        EXPECT_EQ(deaths, 0);
    }
    EXPECT_EQ(deaths, 1);
}

// An interface with its own AddRef/ReleaseRef pair (not IRefable): records
// every call so the holders' exact counting can be checked.
struct Probe {
    int refs = 1;
    int adds = 0;
    int releases = 0;
    void AddRef()
    {
        adds++;
        refs++;
    }
    void ReleaseRef()
    {
        releases++;
        refs--;
    }
};

TEST(AdoptingHolder, TakesOverTheCallersReference)
{
    Probe a, b;
    {
        rp<Probe> h(&a);
        EXPECT_EQ(a.adds, 0);
        EXPECT_TRUE(h == &a);
        EXPECT_FALSE(h != &a);
        EXPECT_TRUE(h != nullptr);
        EXPECT_EQ(h->refs, 1);

        // Each assignment brings its own reference: the same pointer again
        // releases the previous one and keeps the pointer.
        a.refs++; // the caller's second reference
        h = &a;
        EXPECT_EQ(a.releases, 1);
        EXPECT_EQ(a.refs, 1);
        EXPECT_TRUE(h == &a);

        h = &b;
        EXPECT_EQ(a.releases, 2);
        EXPECT_EQ(b.adds, 0);
    }
    EXPECT_EQ(b.releases, 1);
    EXPECT_EQ(a.adds + b.adds, 0);
}

TEST(AdoptingHolder, EmptyMoveAndDetach)
{
    Probe a;
    {
        rp<Probe> empty;
        EXPECT_TRUE(!empty);
        EXPECT_TRUE(empty == nullptr);
        empty = nullptr; // releasing nothing is harmless
    }
    {
        rp<Probe> h(&a);
        rp<Probe> m(std::move(h));
        EXPECT_TRUE(h == nullptr);
        EXPECT_TRUE(m == &a);
        Probe* raw = m.Detach();
        EXPECT_EQ(raw, &a);
        EXPECT_TRUE(m == nullptr);
    }
    EXPECT_EQ(a.releases, 0); // detached: the reference went to the caller
    EXPECT_EQ(a.refs, 1);
}

TEST(CountedHolder, AddsAndReleasesExactlyWhenThePointerChanges)
{
    Probe a, b;
    {
        T_Ref<Probe> h;
        EXPECT_EQ(h.GetRef(), nullptr);
        h.Ref(&a);
        EXPECT_EQ(a.adds, 1);
        h.Ref(&a); // already held: neither adds nor releases
        EXPECT_EQ(a.adds, 1);
        EXPECT_EQ(a.releases, 0);

        T_Ref<Probe> copy(h);
        EXPECT_EQ(a.adds, 2);
        copy = h; // same pointer
        EXPECT_EQ(a.adds, 2);

        h.Ref(&b);
        EXPECT_EQ(a.releases, 1);
        EXPECT_EQ(b.adds, 1);
        EXPECT_EQ(static_cast<Probe*>(h), &b);

        copy.Ref(nullptr);
        EXPECT_EQ(a.releases, 2);
        EXPECT_EQ(copy.GetRef(), nullptr);
    }
    EXPECT_EQ(b.releases, 1);
    EXPECT_EQ(a.refs, 1);
    EXPECT_EQ(b.refs, 1);
}

// A node that owns the only reference to its child.
struct Node : TSafeRefBase {
    Node(std::atomic<int>* d, Node* c) : deaths(d) { child.Ref(c); }
    ~Node() override { ++*deaths; }
    std::atomic<int>* deaths;
    T_Ref<Node> child;
};

TEST(CountedHolder, ReplacingByAnObjectOnlyTheOldOneKeepsAlive)
{
    std::atomic<int> deaths{0};
    Node* child = new Node(&deaths, nullptr);
    Node* parent = new Node(&deaths, child);
    child->ReleaseRef(); // the parent now keeps the child alive alone

    T_Ref<Node> h(parent);
    parent->ReleaseRef();
    // Dropping the parent drops the child's last other reference; the
    // holder must have its own by then.
    h.Ref(child);
    EXPECT_EQ(deaths, 1);
    EXPECT_EQ(h.GetRef(), child);
    EXPECT_EQ(child->GetRefCount(), 1);
    h.Ref(nullptr);
    EXPECT_EQ(deaths, 2);
}

TEST(WeakHolder, NeverCounts)
{
    Probe a;
    {
        T_WeakRef<Probe> w;
        EXPECT_EQ(w.GetRef(), nullptr);
        w.Ref(&a);
        EXPECT_EQ(w.GetRef(), &a);
        EXPECT_EQ(w->refs, 1);
        w.Ref(nullptr);
    }
    EXPECT_EQ(a.adds, 0);
    EXPECT_EQ(a.releases, 0);
}

} // namespace
