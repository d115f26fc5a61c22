// The user and camera page reads over a scratch user database: whose row a
// session may read, and the defaults of a user without camera settings.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "WP_Action.h"
#include "WP_Main.h"
#include "WP_UserDb.h"
#include "t120_mcu/page_util.h"
#include "t120_mcu/userdb_util.h"

using t120test::FakeRequest;
using t120test::FakeResponse;

namespace {

class PageUser : public t120test::UserDbTest {
protected:
    void SetUp() override
    {
        // The base set-up comes first, since the users are created in its database; TearDown goes
        // the opposite way.
        UserDbTest::SetUp();
        WP_SetActionHandler(WP_PageAction);
        const std::string d = t120test::Digest("pw");
        ASSERT_EQ(WP_CreateUser("root", d.c_str(), WP_MASK_ADMIN, 0, "Root", "", "", 100, nullptr), 0);
        // The percent signs and backslashes in the login and full name must come back unchanged,
        // which they would not if either were used as a format or pattern on the way.
        ASSERT_EQ(WP_CreateUser(kOdd, d.c_str(), 5, 7, "50% \\ off", "a@b", "12", 100, nullptr), 0);
    }
    void TearDown() override
    {
        WP_SetActionHandler(nullptr);
        UserDbTest::TearDown();
    }
    // Runs an action as user with rights flag; the page variable asked for.
    std::string Run(const char* block, const char* user, unsigned flag, const char* var)
    {
        FakeRequest req;
        FakeResponse resp;
        req.session = {{"user", user}, {"flag", std::to_string(flag)}};
        // Without a value for asked the request has no "user" parameter, and the action falls back
        // to the session's user.
        if (asked)
            req.params["user"] = asked;
        // Held by the fixture so that a test can read further variables after Run has returned.
        // Each run replaces the set, and pointers from an earlier one are then dead.
        vars = std::make_unique<WP_Vars>();
        TString text(block);
        // The action returns 0 even when it refuses a read; the outcome is in the page variable
        // that carries the action's name.
        EXPECT_EQ(DoAction(text, nullptr, &req, &resp, *vars), 0);
        const char* v = vars->GetValue(var);
        return v ? v : "<none>";
    }
    static constexpr const char* kOdd = "pc%\\x";
    const char* asked = nullptr;
    std::unique_ptr<WP_Vars> vars;
};

TEST_F(PageUser, GetUserReadsOwnRowUnlessAdministrator)
{
    struct Case {
        const char* session;
        unsigned flag;
        const char* asked;
        const char* user; // whose row comes back
    } cases[] = {
        {kOdd, 5, nullptr, kOdd},
        {kOdd, 5, "root", kOdd}, // not an administrator: own row only
        {"root", WP_MASK_ADMIN, kOdd, kOdd},
        {"root", WP_MASK_ADMIN, nullptr, "root"},
    };
    for (const Case& c : cases) {
        asked = c.asked;
        EXPECT_EQ(Run("GetUser", c.session, c.flag, "GetUser"), "0") << c.session;
        EXPECT_STREQ(vars->GetValue("user"), c.user) << c.session;
        // The password digest was stored with the user but must not reach the page variables.
        EXPECT_EQ(vars->GetValue("pwd"), nullptr);
    }
    asked = nullptr;
    Run("GetUser", kOdd, 5, "GetUser");
    EXPECT_STREQ(vars->GetValue("full_name"), "50% \\ off");
    EXPECT_STREQ(vars->GetValue("group_id"), "7");
    EXPECT_STREQ(vars->GetValue("flag"), "5");
    // A session user without a row still gives "0", so a page has to look at the "user" variable
    // to see whether a row was found.
    EXPECT_EQ(Run("GetUser", "nobody", 5, "GetUser"), "0");
    EXPECT_EQ(vars->GetValue("user"), nullptr);
}

TEST_F(PageUser, CameraSettingsDefaultsAndRights)
{
    EXPECT_EQ(Run("GetCameraParam", kOdd, 5, "GetCameraParam"), "0");
    // No camera settings are stored yet, so these are the defaults. The second read below must
    // show the stored values instead.
    EXPECT_STREQ(vars->GetValue("video_size"), "20971760");
    EXPECT_STREQ(vars->GetValue("video_bit_rate"), "300000");
    EXPECT_STREQ(vars->GetValue("video_frame_rate"), "15");
    ASSERT_EQ(WP_SetCameraParameters(kOdd, 0x2800168, 500000, 25, 0, 0, 0, 0), 0);
    EXPECT_EQ(Run("GetCameraParam", kOdd, 5, "GetCameraParam"), "0");
    EXPECT_STREQ(vars->GetValue("video_size"), std::to_string(0x2800168).c_str());
    EXPECT_STREQ(vars->GetValue("video_frame_rate"), "25");
    asked = "root";
    // The text is -1 printed as an unsigned 32-bit number. User pc%\x may not read root's
    // settings, while the same request in an administrator's session succeeds.
    EXPECT_EQ(Run("GetCameraParam", kOdd, 5, "GetCameraParam"), "4294967295");
    EXPECT_EQ(Run("GetCameraParam", "root", WP_MASK_ADMIN, "GetCameraParam"), "0");
}

} // namespace
