/*
 * Checks the property records and the sorted map that owns them. A record is one block with its
 * name and value behind the object, and the map finds, replaces and orders records by name without
 * regard to case. CountedProp counts destructor calls, so the tests can tell when the map frees a
 * record: on replacement, removal, Clean and its own destruction.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TPropertyMap.h"

namespace {

// A record that counts its destructions, to see which records the map frees.
class CountedProp : public TProperty<CountedProp> {
public:
    // The counter is shared by all records of the program, so a test that reads it sets it to 0
    // first.
    static inline int destroyed = 0;
    ~CountedProp() { ++destroyed; }
    static CountedProp* Make(const char* name, int v) { return New(name, &v, sizeof(v)); }
    int Int() const
    {
        int v;
        // The value starts right after the name's NUL, at an offset that need not suit an int, so
        // it is copied out instead of read through a cast pointer.
        std::memcpy(&v, GetValue(), sizeof(v));
        return v;
    }
};

std::vector<std::string> Names(const TPropertyMap<CountedProp>& m)
{
    std::vector<std::string> v;
    for (uint32_t i = 0; i < m.GetCount(); ++i)
        v.push_back(m[i]->GetName());
    return v;
}

TEST(TPropertyTest, OneBlockHoldsNameAndValue)
{
    TPropertyString* p = TPropertyString::New("Content-Type", "text/html");
    ASSERT_NE(p, nullptr);
    EXPECT_STREQ(p->GetName(), "Content-Type");
    EXPECT_STREQ(p->GetString(), "text/html");
    const char* base = reinterpret_cast<const char*>(p);
    EXPECT_EQ(p->GetName(), base + sizeof(TPropertyString));
    // "Content-Type" has 12 characters, so the value begins 13 bytes after the name.
    EXPECT_EQ(static_cast<const char*>(p->GetValue()), p->GetName() + std::strlen("Content-Type") + 1);
    EXPECT_EQ(TPropertyString::Compare("CONTENT-type", p), 0);
    // The key is the left operand: a negative result means that it sorts before the record's name.
    EXPECT_LT(TPropertyString::Compare("Accept", p), 0);
    delete p;

    // Binary values of any size, including none.
    const unsigned char bytes[] = {0, 1, 2, 0xFF};
    CountedProp* b = CountedProp::New("bin", bytes, sizeof(bytes));
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(std::memcmp(b->GetValue(), bytes, sizeof(bytes)), 0);
    delete b;
    CountedProp* e = CountedProp::New("empty", nullptr, 0);
    ASSERT_NE(e, nullptr);
    EXPECT_STREQ(e->GetName(), "empty");
    delete e;
}

TEST(TPropertyMapTest, SetReplacesAndRemovesCaseInsensitively)
{
    CountedProp::destroyed = 0;
    TPropertyMap<CountedProp> m;
    CountedProp* r1 = CountedProp::Make("Name", 1);
    CountedProp* r2 = CountedProp::Make("NAME", 2);
    // Set hands the record over to the map, so the test deletes neither r1 nor r2 itself.
    ASSERT_EQ(m.Set("Name", r1), 1);
    ASSERT_EQ(m.Set("NAME", r2), 1);
    EXPECT_EQ(m.GetCount(), 1u);
    EXPECT_EQ(CountedProp::destroyed, 1); // r1 went
    ASSERT_NE(m.Get("name"), nullptr);
    EXPECT_EQ(m.Get("name")->Int(), 2);

    // Setting the record a name already holds keeps it alive.
    EXPECT_EQ(m.Set("name", r2), 1);
    EXPECT_EQ(CountedProp::destroyed, 1);
    EXPECT_EQ(m.Get("nAmE"), r2);

    // A null record removes the name. Removing a name that is not there also returns 1, so the
    // result does not tell whether anything was removed.
    EXPECT_EQ(m.Set("name", nullptr), 1);
    EXPECT_EQ(m.GetCount(), 0u);
    EXPECT_EQ(CountedProp::destroyed, 2); // r2 went
    EXPECT_EQ(m.Set("absent", nullptr), 1);
    EXPECT_EQ(m.Get("name"), nullptr);
}

TEST(TPropertyMapTest, KeepsCaseInsensitiveOrderAndFreesOnClean)
{
    CountedProp::destroyed = 0;
    {
        TPropertyMap<CountedProp> m;
        const char* names[] = {"delta", "Alpha", "charlie", "BRAVO", "echo", "Foxtrot", "golf", "Hotel",
                               "india", "juliet", "Kilo", "lima"}; // more than one growth step
        int v = 0;
        for (const char* n : names)
            ASSERT_EQ(m.Set(n, CountedProp::Make(n, v++)), 1);
        // A plain byte comparison would put "Foxtrot" and "Hotel" before "charlie", because
        // capitals have lower codes; this order shows that case is ignored while the names keep
        // their spelling.
        EXPECT_EQ(Names(m), (std::vector<std::string>{"Alpha", "BRAVO", "charlie", "delta", "echo", "Foxtrot",
                                                      "golf", "Hotel", "india", "juliet", "Kilo", "lima"}));
        ASSERT_NE(m.Get("KILO"), nullptr);
        // "Kilo" is the eleventh name inserted and the values count from 0.
        EXPECT_EQ(m.Get("KILO")->Int(), 10);
        CountedProp** slot = m.GetItem<const char*>("bravo");
        ASSERT_NE(slot, nullptr);
        EXPECT_STREQ((*slot)->GetName(), "BRAVO");

        m.Clean();
        EXPECT_EQ(CountedProp::destroyed, 12);
        EXPECT_EQ(m.GetCount(), 0u);
        // The map stays usable after Clean. This record is left in it on purpose, so the end of
        // the scope raises the count from 12 to 13.
        ASSERT_EQ(m.Set("x", CountedProp::Make("x", 0)), 1);
    }
    EXPECT_EQ(CountedProp::destroyed, 13); // the destructor cleans
}

} // namespace
