// Web sessions: lookup, expiry on the tick's unsigned scale, values, ids,
// and sharing between concurrent requests.
#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "WS_Provider.h"
#include "TPlatform.h"
#include "WS_Session.h"

namespace {

TEST(Sessions, ExpireAfterTheTimeoutAcrossTheTickWrap)
{
    WS_Session_Manager m;
    ASSERT_EQ(m.GetSessionTimeout(), 600000u);
    const uint32_t t0 = 0xFFFFFFFFu - 1000;  // the tick wraps in between
    rp<WS_Session> s(m.RefSession("abc", true, t0));
    ASSERT_TRUE(s);
    EXPECT_EQ(s->SetSession("user", "bob"), 1);
    // Found 599 s later (which renews it), and 599 s after that.
    rp<WS_Session> again(m.RefSession("abc", false, t0 + 599000));
    EXPECT_EQ(again.Get(), s.Get());
    rp<WS_Session> later(m.RefSession("abc", false, t0 + 2 * 599000));
    EXPECT_EQ(later.Get(), s.Get());
    EXPECT_EQ(m.RefreshSessionCount(t0 + 2 * 599000), 1);
    // 601 s after the last lookup it is gone, and a request holding it
    // sees it emptied.
    EXPECT_EQ(m.RefSession("abc", false, t0 + 2 * 599000 + 601000), nullptr);
    EXPECT_EQ(m.RefreshSessionCount(t0 + 2 * 599000 + 601000), 0);
    std::string v;
    EXPECT_FALSE(s->GetSession("user", &v));
    EXPECT_EQ(s->SetSession("user", "eve"), 0);
}

TEST(Sessions, ValuesAndIds)
{
    WS_Session_Manager m;
    rp<WS_Session> s(m.RefSession("Id1", true, 5));
    std::string v;
    EXPECT_EQ(s->SetSession("user", "bob"), 1);
    ASSERT_TRUE(s->GetSession("USER", &v));
    EXPECT_EQ(v, "bob");
    EXPECT_EQ(s->SetSession("User", "ann"), 1);
    ASSERT_TRUE(s->GetSession("user", &v));
    EXPECT_EQ(v, "ann");
    EXPECT_EQ(s->SetSession("user", ""), 1);
    EXPECT_FALSE(s->GetSession("user", &v));
    // Ids are compared with case; the lookup without create makes nothing.
    EXPECT_EQ(m.RefSession("id1", false, 6), nullptr);
    EXPECT_EQ(m.RefreshSessionCount(6), 1);

    std::set<std::string> ids;
    for (int i = 0; i < 100; ++i) {
        std::string id;
        ASSERT_TRUE(WS_Session_Manager::NewSessionId(&id));
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
        ids.insert(id);
    }
    EXPECT_EQ(ids.size(), 100u);
}

TEST(Sessions, TimeoutOptionIsInSeconds)
{
    WS_Prvoider_SAP* sap = nullptr;
    ASSERT_EQ(WS_CreateProvider(&sap, nullptr), 0);
    const int seconds = 600;
    ASSERT_EQ(sap->SetOption(WS_OPT_SESSION_TIMEOUT, &seconds, int(sizeof seconds)), 0);
    EXPECT_EQ(static_cast<WS_Provider*>(sap)->GetSessionTimeout(), 600000u);
    sap->Destroy();
}

// Requests of one browser share its session on several threads while
// others expire sessions: every value read is a whole one (run under ASan).
TEST(Sessions, ConcurrentRequestsShareOneSession)
{
    WS_Session_Manager m;
    m.SetSessionTimeout(1000);
    std::atomic<bool> stop{false};
    std::atomic<int> bad{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string mine(200, char('a' + t));
            for (int i = 0; i < 2000; ++i) {
                rp<WS_Session> s(m.RefSession("shared", true));
                if (!s)
                    continue;
                s->SetSession("v", (i % 7) ? mine.c_str() : "");
                std::string v;
                if (s->GetSession("v", &v) && (v.size() != 200 || v.find_first_not_of(v[0]) != std::string::npos))
                    ++bad;
            }
        });
    }
    threads.emplace_back([&] {
        // Expires everything now and then: a tick far ahead.
        for (int i = 0; !stop; ++i)
            m.RefreshSessionCount(CurrentTick() + (i % 2 ? 5000 : 0));
    });
    for (size_t i = 0; i + 1 < threads.size(); ++i)
        threads[i].join();
    stop = true;
    threads.back().join();
    EXPECT_EQ(bad.load(), 0);
}

} // namespace
