// The user database over the SQLite module, checked from outside with the
// sqlite3 tool: bound values, validity dates, login bookkeeping, the stored
// password form, camera rows, and concurrent logins.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "userdb_util.h"

using t120test::Digest;
using t120test::OpensslDigest;
using t120test::UserDbTest;

namespace {

// Drives the user database functions on a scratch SQLite file and reads the rows back through a
// separate sqlite3 process, so most results are judged by what reached the file. The fixture only
// chooses a fresh path for each test; the file and its tables appear with the first call that
// connects. Create turns a plain password into the digest form that the library takes and puts the
// user in group 7, which a later check expects. Tests that look at rows begin with
// REQUIRE_SQLITE_CLI and are skipped without the tool. The last two tests add threads and a second
// connection to check locking.
int Create(const char* user, const char* password, uint32_t flag = 1, int count = 0, const char* unit = nullptr,
           const char* fullName = "", const char* email = "", const char* phone = "")
{
    // The temporary string from Digest lives until this whole expression ends, so its pointer
    // stays valid during the call.
    return WP_CreateUser(user, Digest(password).c_str(), flag, 7, fullName, email, phone, count, unit);
}

TEST(UserDbHelpers, DigestsChecksAndAddresses)
{
    EXPECT_EQ("1B2M2Y8AsgTpgAmY7PhCfg==", Digest(""));
    EXPECT_EQ(Digest(""), Digest(nullptr));
    if (access("/usr/bin/openssl", X_OK) == 0) {
        for (const char* pw : {"admin", "pass word", "p@ss-123"})
            EXPECT_EQ(OpensslDigest(pw), Digest(pw)) << pw;
    }
    unsigned char md[16];
    // A null buffer with a nonzero length is refused through the return value, so callers have to
    // test it before they use md.
    EXPECT_EQ(nullptr, WP_MD5(nullptr, 3, md));

    // The limit is inclusive, so "abc" passes with 3 and "abcd" does not, and 0 switches the
    // length check off. Null is refused even then. Quotes and angle brackets are refused, while
    // percent, underscore, backslash, semicolon and dashes pass.
    struct {
        const char* text;
        unsigned max;
        int refused;
    } inputs[] = {
        {"abc", 3, 0}, {"abcd", 3, 1}, {"abcd", 0, 0}, {nullptr, 0, 1}, {"a'b", 0, 1},
        {"a\"b", 0, 1}, {"<b>", 0, 1}, {"a%b_c\\d;--", 0, 0},
    };
    for (const auto& c : inputs)
        EXPECT_EQ(c.refused, WP_VerifyInput(c.text, c.max)) << (c.text ? c.text : "(null)") << " max " << c.max;

    // Each failure has its own code: 1 for null, 2 for a character outside the Base64 alphabet, 3
    // for a wrong length. Sixteen MD5 bytes make 24 Base64 characters, so the text with a single
    // "=" has 23 and gives 3.
    struct {
        const char* text;
        int result;
    } digests[] = {
        {nullptr, 1}, {"1B2M2Y8AsgTpgAmY7PhCf%==", 2}, {"1B2M2Y8Asg'pgAmY7PhCfg==", 2}, {"1B2M2Y8AsgTpgAmY7PhCfg=", 3},
        {"1B2M2Y8AsgTpgAmY7PhCfg==", 0},
    };
    for (const auto& c : digests)
        EXPECT_EQ(c.result, WP_VerifyPasswordMD5Base64(c.text)) << (c.text ? c.text : "(null)");

    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(0xC0A80114); // 192.168.1.20
    char out[32];
    // Eight bytes hold seven characters and the terminator, so the address is cut right after
    // "192.168" and the result is still a terminated string.
    WP_Address(&a, sizeof a, out, 8);
    EXPECT_STREQ("192.168", out);
    WP_Address(&a, sizeof a, out, sizeof out);
    EXPECT_STREQ("192.168.1.20", out);
}

TEST_F(UserDbTest, ModuleCreatesTheFileWithItsSchema)
{
    REQUIRE_SQLITE_CLI();
    // Nothing may exist yet, or the checks below would not show that Create made the file and its
    // tables.
    EXPECT_NE(0, access(db.c_str(), F_OK));
    ASSERT_EQ(WP_DB_OK, Create("alice", "pw"));
    EXPECT_EQ("t120_camera\nt120_user", Cli("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"));
    // WAL mode is recorded in the database file itself, which is why another process can report
    // it. A setting of one connection alone would not show here.
    EXPECT_EQ("wal", Cli("PRAGMA journal_mode"));
    // creation_date comes from the database's default.
    EXPECT_EQ("1", Row("abs(strftime('%s', creation_date) - strftime('%s', 'now')) < 60", "alice"));
    // The camera table allows one row per user.
    EXPECT_EQ(WP_DB_OK, WP_SetCameraParameters("alice", 1, 0, 0, 0, 0, 0, 0));
    // This insert has to fail on the uniqueness rule. The tool's error goes to stderr, which is
    // not captured, so the row count is what shows the refusal.
    Cli("INSERT INTO t120_camera (\"user\") VALUES ('alice')");
    EXPECT_EQ("1", Cli("SELECT count(*) FROM t120_camera"));
}

// Names and texts full of SQL syntax are stored and matched as the very
// characters given; quotes never reach the database.
TEST_F(UserDbTest, ValuesAreBoundNotPasted)
{
    REQUIRE_SQLITE_CLI();
    const char* names[] = {"a%", "a_c", "back\\slash", "semi;colon", "dash--dash", "x'); DROP TABLE t120_user; --"};
    ASSERT_EQ(WP_DB_OK, Create("abc", "pw"));
    for (const char* n : names) {
        // The last name holds a single quote and takes this branch. The other five pass the input
        // check although they contain SQL syntax.
        if (WP_VerifyInput(n, WP_MAX_INPUT)) {
            EXPECT_EQ(WP_DB_BAD_INPUT, Create(n, "pw")) << n;
            continue;
        }
        ASSERT_EQ(WP_DB_OK, Create(n, "pw", 1, 0, nullptr, n, n, n)) << n;
        EXPECT_EQ(std::string(n) + "|" + n + "|" + n, Row("full_name, email, phone", n)) << n;
        EXPECT_EQ(WP_DB_OK, WP_Logon(n, Digest("pw").c_str(), nullptr, nullptr, "1.2.3.4")) << n;
    }
    // The six rows are "abc" and the five accepted names. That the query works at all shows the
    // table survived.
    EXPECT_EQ("6", Cli("SELECT count(*) FROM t120_user"));
    // "%" and "_" are no wildcards: only the exact name matches.
    EXPECT_EQ(WP_DB_NO_USER, WP_Logon("a%c", Digest("pw").c_str(), nullptr, nullptr, ""));
    // As a LIKE pattern "a_c" would also match "abc", so "abc" must still be there after this
    // removal.
    EXPECT_EQ(WP_DB_OK, WP_RemoveUser("a_c"));
    EXPECT_EQ("1", Row("count(*)", "abc"));
    EXPECT_EQ("0", Row("count(*)", "a_c"));

    // The module binds a quote like any other character.
    WP_Database conn;
    // A quote cannot get past the input check of the WP functions, so this part goes below them
    // and talks to the connection directly.
    ASSERT_EQ(0, conn.Connect());
    WDB_Value v[2] = {{WDB_Value::TEXT, 0, "o'brien\"; --"}, {WDB_Value::TEXT, 0, "x"}};
    WDB_Params p{2, v};
    // ExecuteSql gives 0 for a statement that yields no row, 1 when a row is ready to read and -1
    // on failure. The tests below rely on all three.
    ASSERT_EQ(0, conn->ExecuteSql("INSERT INTO t120_user (\"user\", pwd) VALUES (?, ?)", &p));
    // Inside an SQL literal two single quotes stand for one, so this looks for the name exactly as
    // it was bound.
    EXPECT_EQ("1", Cli("SELECT count(*) FROM t120_user WHERE \"user\" = 'o''brien\"; --'"));
}

TEST_F(UserDbTest, ModuleRefusesWhatItCannotRunSafely)
{
    WP_Database conn;
    ASSERT_EQ(0, conn.Connect());
    WDB_Value one{WDB_Value::TEXT, 0, "a"};
    WDB_Params p{1, &one};
    // More than one statement, a placeholder without a value, a value
    // without a placeholder.
    EXPECT_EQ(-1, conn->ExecuteSql("SELECT 1; SELECT 2", nullptr));
    EXPECT_EQ(-1, conn->ExecuteSql("SELECT ?", nullptr));
    EXPECT_EQ(-1, conn->ExecuteSql("SELECT 1", &p));
    EXPECT_EQ(-1, conn->ExecuteSql("SELECT * FROM no_such_table", nullptr));
    // The failed statement just before leaves no current row, so a column read gives null and not
    // text from an earlier result.
    EXPECT_EQ(nullptr, conn->GetColumnText(0));
    // Rows one after another.
    ASSERT_EQ(1, conn->ExecuteSql("SELECT ? UNION ALL SELECT 2", &p));
    EXPECT_STREQ("a", conn->GetColumnText(0));
    EXPECT_EQ(1, conn->NextRow());
    EXPECT_EQ(2, conn->GetColumnInt(0));
    // The row has one column. An index past the end reads as 0, which a caller cannot tell from a
    // stored zero.
    EXPECT_EQ(0, conn->GetColumnInt(5));
    // Asked twice on purpose: sqlite3_step starts a finished statement over when it is called
    // again, so the end has to be remembered for the second call to give 0 as well.
    EXPECT_EQ(0, conn->NextRow());
    EXPECT_EQ(0, conn->NextRow());
}

TEST_F(UserDbTest, ValidityModifiers)
{
    REQUIRE_SQLITE_CLI();
    // A count of 0 without a unit means 100 years from now. A negative count puts the end in the
    // past, which gives an expired account without waiting. The singular "month" is accepted
    // beside the plural units.
    struct Case {
        const char* user;
        int count;
        const char* unit;
        const char* modifier; // what valid_date_to must be, from now
        int expired;
    } cases[] = {
        {"none", 0, nullptr, "+100 years", 0}, {"days", 5, "days", "+5 days", 0},
        {"hours", 2, "hours", "+2 hours", 0},  {"month", 1, "month", "+1 month", 0},
        {"past", -1, "days", "-1 days", 1},    {"secs", 90, "seconds", "+90 seconds", 0},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(WP_DB_OK, Create(c.user, "pw", 1, c.count, c.unit)) << c.user;
        // The tool works out the expected date in a later process, so up to 60 seconds of
        // difference are allowed. The 90 second case is still a real check, because an ignored
        // offset would be off by more than that.
        EXPECT_EQ("1", Row(std::string("abs(strftime('%s', valid_date_to) - strftime('%s', datetime('now', '") +
                               c.modifier + "'))) < 60",
                           c.user))
            << c.user;
        // The argument works in both directions. With 0 on entry the login only reports, so "past"
        // gets in and reads 1 back; a nonzero entry asks for refusal.
        int expired = 0;
        EXPECT_EQ(WP_DB_OK, WP_Logon(c.user, Digest("pw").c_str(), nullptr, &expired, "")) << c.user;
        EXPECT_EQ(c.expired, expired) << c.user;
        // Asking for the refusal turns an expired login away.
        expired = 1;
        EXPECT_EQ(c.expired ? WP_DB_EXPIRED : WP_DB_OK, WP_Logon(c.user, Digest("pw").c_str(), nullptr, &expired, ""))
            << c.user;
    }
    // An unknown unit is refused when creating, and a known one with a quote added is refused when
    // updating.
    EXPECT_EQ(WP_DB_BAD_INPUT, Create("bad", "pw", 1, 3, "fortnights"));
    EXPECT_EQ(WP_DB_BAD_INPUT, WP_UpdateUser("days", nullptr, nullptr, 3, "days'"));
    // Extending an expired account.
    ASSERT_EQ(WP_DB_OK, WP_UpdateUser("past", nullptr, nullptr, 10, "days"));
    // Starting at 1 asks for refusal, so success together with a 0 read back shows that the
    // account is valid again and that the output was written.
    int expired = 1;
    EXPECT_EQ(WP_DB_OK, WP_Logon("past", Digest("pw").c_str(), nullptr, &expired, ""));
    EXPECT_EQ(0, expired);
}

TEST_F(UserDbTest, LogonResultsAndWantedColumns)
{
    REQUIRE_SQLITE_CLI();
    ASSERT_EQ(WP_DB_OK, Create("bob", "secret", 0x2ffffff, 0, nullptr, "Bob B", "b@x", "123"));
    std::string good = Digest("secret");
    // Made of plain letters, this name can fail the input check by its length alone.
    const std::string tooLong(129, 'b');
    // A malformed digest counts as a wrong one, whether cut to 23 characters or kept at 24 with
    // "%%" inside, while a malformed or empty name is bad input. An unknown user has a result of
    // its own, distinct from a wrong password.
    struct Case {
        const char* user;
        std::string digest;
        int result;
    } cases[] = {
        {"bob", good, WP_DB_OK},
        {"nobody", good, WP_DB_NO_USER},
        {"bob", Digest("Secret"), WP_DB_WRONG_DIGEST},
        {"bob", good.substr(0, 23), WP_DB_WRONG_DIGEST},
        {"bob", good.substr(0, 20) + "%%==", WP_DB_WRONG_DIGEST},
        {"bob'", good, WP_DB_BAD_INPUT},
        {"", good, WP_DB_BAD_INPUT},
        {tooLong.c_str(), good, WP_DB_BAD_INPUT},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.result, WP_Logon(c.user, c.digest.c_str(), nullptr, nullptr, "")) << c.user << " " << c.digest;

    // The mask given here selects which columns a login fetches.
    WP_UserInfo info(WP_INFO_FLAG | WP_INFO_GROUP | WP_INFO_FULL_NAME | WP_INFO_PHONE | WP_INFO_VALID_TO);
    ASSERT_EQ(WP_DB_OK, WP_Logon("bob", good.c_str(), &info, nullptr, ""));
    EXPECT_EQ(0x2ffffffu, info.flag);
    EXPECT_EQ(7u, info.group_id);
    EXPECT_STREQ("Bob B", info.full_name);
    EXPECT_STREQ("123", info.phone);
    // The row does hold "b@x", but the mask leaves e-mail out, so the field stays null. Check the
    // mask before reading a field.
    EXPECT_EQ(nullptr, info.email);
    EXPECT_EQ(Row("valid_date_to", "bob"), info.valid_date_to);
    EXPECT_EQ(0x2ffffffu, WP_GetUserFlag("bob"));
    // Zero stands for an unknown user too, so a caller cannot tell it from a user whose flag is
    // zero.
    EXPECT_EQ(0u, WP_GetUserFlag("nobody"));
}

TEST_F(UserDbTest, SuccessfulLoginsAreCounted)
{
    REQUIRE_SQLITE_CLI();
    ASSERT_EQ(WP_DB_OK, Create("carol", "pw"));
    EXPECT_EQ("0||", Row("login_count, login_ip, last_login", "carol"));
    const char* from[] = {"10.0.0.1", "10.0.0.2", "192.168.7.9"};
    for (const char* ip : from)
        ASSERT_EQ(WP_DB_OK, WP_Logon("carol", Digest("pw").c_str(), nullptr, nullptr, ip));
    EXPECT_EQ(WP_DB_WRONG_DIGEST, WP_Logon("carol", Digest("no").c_str(), nullptr, nullptr, "6.6.6.6"));
    EXPECT_EQ("3|192.168.7.9|1", Row("login_count, login_ip, abs(strftime('%s', last_login) - strftime('%s', 'now')) < 60",
                                     "carol"));
}

TEST_F(UserDbTest, PasswordsAreStoredSaltedAndSlow)
{
    REQUIRE_SQLITE_CLI();
    std::string d = Digest("same");
    ASSERT_EQ(WP_DB_OK, Create("u1", "same"));
    ASSERT_EQ(WP_DB_OK, Create("u2", "same"));
    std::string p1 = Row("pwd", "u1"), p2 = Row("pwd", "u2");
    EXPECT_EQ(0u, p1.find(WP_PWD_PREFIX));
    // The cost is written in the row behind the prefix. The fixture sets it to 50, so the value
    // starts with the prefix and "50$".
    EXPECT_EQ(0u, p1.find(std::string(WP_PWD_PREFIX) + "50$"));
    EXPECT_EQ(std::string::npos, p1.find(d));
    EXPECT_NE(p1, p2); // per-user salt

    // A row keeps its own cost: raising it does not lock out older rows.
    WP_SetPasswordCost(80);
    EXPECT_EQ(WP_DB_OK, WP_Logon("u1", d.c_str(), nullptr, nullptr, ""));
    // A new password is hashed at the cost now in force, so the number in the row goes from 50 to
    // 80.
    ASSERT_EQ(WP_DB_OK, WP_UpdateUser("u1", Digest("new").c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(0u, Row("pwd", "u1").find(std::string(WP_PWD_PREFIX) + "80$"));
    EXPECT_EQ(WP_DB_WRONG_DIGEST, WP_Logon("u1", d.c_str(), nullptr, nullptr, ""));
    EXPECT_EQ(WP_DB_OK, WP_Logon("u1", Digest("new").c_str(), nullptr, nullptr, ""));

    // A damaged stored value never matches.
    for (const char* bad : {"pbkdf2-sha256$0$AAAA$AAAA", "pbkdf2-sha256$50$$", "pbkdf2-sha256$99999999999$a$b",
                            "pbkdf2-sha256$50"}) {
        // The damaged values go in through the tool, since the library writes its own form. They
        // are a zero cost, empty salt and hash, a cost too large for 32 bits, and a text that ends
        // after the cost.
        Cli("UPDATE t120_user SET pwd = " + Quote(bad) + " WHERE \"user\" = 'u2'");
        EXPECT_EQ(WP_DB_WRONG_DIGEST, WP_Logon("u2", d.c_str(), nullptr, nullptr, "")) << bad;
    }
}

TEST_F(UserDbTest, LegacyDigestRowIsRehashedAtLogin)
{
    REQUIRE_SQLITE_CLI();
    ASSERT_EQ(WP_DB_OK, Create("old", "x"));
    std::string d = Digest("legacy");
    // Replaces the salted value with the bare 24-character digest, the older form of a row.
    Cli("UPDATE t120_user SET pwd = " + Quote(d) + " WHERE \"user\" = 'old'");
    EXPECT_EQ(WP_DB_WRONG_DIGEST, WP_Logon("old", Digest("other").c_str(), nullptr, nullptr, ""));
    EXPECT_EQ(d, Row("pwd", "old")); // a failed login changes nothing
    // A 23-character row is no digest at all.
    EXPECT_EQ(WP_DB_WRONG_DIGEST, WP_Logon("old", d.substr(0, 23).c_str(), nullptr, nullptr, ""));

    // The first login that matches the old form also replaces it. The stored value is derived from
    // the digest and not from the password, so clients go on sending the same digest afterwards.
    ASSERT_EQ(WP_DB_OK, WP_Logon("old", d.c_str(), nullptr, nullptr, "1.1.1.1"));
    std::string now = Row("pwd", "old");
    EXPECT_EQ(0u, now.find(WP_PWD_PREFIX));
    EXPECT_EQ(std::string::npos, now.find(d));
    EXPECT_EQ(WP_DB_OK, WP_Logon("old", d.c_str(), nullptr, nullptr, ""));
    EXPECT_EQ(now, Row("pwd", "old")); // upgraded once
    // Four logins were tried and two matched, so the rehash did not count as a login of its own.
    EXPECT_EQ("2", Row("login_count", "old"));
}

TEST_F(UserDbTest, UpdateAndRemove)
{
    REQUIRE_SQLITE_CLI();
    ASSERT_EQ(WP_DB_OK, Create("dave", "pw"));
    EXPECT_EQ(WP_DB_ERROR, Create("dave", "pw")); // exists already
    // Calls the library directly, because Create would turn "short" into a valid digest. Here a
    // malformed digest is bad input, unlike at login.
    EXPECT_EQ(WP_DB_BAD_INPUT, WP_CreateUser("eve", "short", 1, 0, "", "", "", 0, nullptr));
    EXPECT_EQ(WP_DB_BAD_INPUT, Create("eve", "pw", 1, 0, nullptr, "<script>"));
    // The null is the e-mail: empty texts are accepted for the optional fields, a null pointer is
    // not.
    EXPECT_EQ(WP_DB_BAD_INPUT, Create("eve", "pw", 1, 0, nullptr, "", nullptr));

    // For an update the mask names the columns to write. Phone is left out and so keeps its empty
    // value, and 0x1000001 reads back as decimal 16777217.
    WP_UserInfo info(WP_INFO_FLAG | WP_INFO_GROUP | WP_INFO_FULL_NAME | WP_INFO_EMAIL);
    info.flag = 0x1000001;
    info.group_id = 3;
    info.full_name = "Dave D";
    info.email = "d@x; --";
    ASSERT_EQ(WP_DB_OK, WP_UpdateUser("dave", nullptr, &info, 0, nullptr));
    EXPECT_EQ("16777217|3|Dave D|d@x; --|", Row("flag, group_id, full_name, email, phone", "dave"));

    EXPECT_EQ(WP_DB_NO_USER, WP_UpdateUser("ghost", nullptr, &info, 0, nullptr));
    EXPECT_EQ(WP_DB_ERROR, WP_UpdateUser("dave", nullptr, nullptr, 0, nullptr)); // nothing to set
    EXPECT_EQ(WP_DB_BAD_INPUT, WP_UpdateUser("dave", "bad", nullptr, 0, nullptr));
    info.phone = "1\"2";
    // With its bit set the phone becomes part of the update, and the quote in it makes the whole
    // call fail.
    info.mask |= WP_INFO_PHONE;
    EXPECT_EQ(WP_DB_BAD_INPUT, WP_UpdateUser("dave", nullptr, &info, 0, nullptr));

    ASSERT_EQ(WP_DB_OK, WP_SetCameraParameters("dave", 1, 2, 3, 4, 5, 6, 7));
    EXPECT_EQ(WP_DB_NO_USER, WP_RemoveUser("ghost"));
    EXPECT_EQ(WP_DB_OK, WP_RemoveUser("dave"));
    // Removing the user takes the camera row along, so both tables are empty.
    EXPECT_EQ("0|0", Cli("SELECT (SELECT count(*) FROM t120_user), (SELECT count(*) FROM t120_camera)"));
    ASSERT_EQ(WP_DB_OK, Create("frank", "pw")); // no camera row
    EXPECT_EQ(WP_DB_OK, WP_RemoveUser("frank"));
}

TEST_F(UserDbTest, CameraParameters)
{
    REQUIRE_SQLITE_CLI();
    // The calls below never store -1, so it marks an output that was not written.
    int v[7] = {-1, -1, -1, -1, -1, -1, -1};
    auto Get = [&](const char* user) {
        return WP_GetCameraParameters(user, &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &v[6]);
    };
    EXPECT_EQ(WP_DB_OK, Get("cam"));
    EXPECT_EQ(-1, v[0]); // no row: outputs untouched

    // All zero on a new user: a row with the name only.
    ASSERT_EQ(WP_DB_OK, WP_SetCameraParameters("cam", 0, 0, 0, 0, 0, 0, 0));
    EXPECT_EQ("cam|0|0|0|0|0|0|0", Cli("SELECT * FROM t120_camera"));
    // A zero argument means "leave this column alone". The two calls fill alternate columns and
    // must merge into 320, 256, 15, 1, 44100, 16, 64. It follows that this function cannot set a
    // stored value back to zero.
    ASSERT_EQ(WP_DB_OK, WP_SetCameraParameters("cam", 320, 0, 15, 0, 44100, 16, 0));
    ASSERT_EQ(WP_DB_OK, WP_SetCameraParameters("cam", 0, 256, 0, 1, 0, 0, 64));
    EXPECT_EQ(WP_DB_ERROR, WP_SetCameraParameters("cam", 0, 0, 0, 0, 0, 0, 0)); // nothing to update
    ASSERT_EQ(WP_DB_OK, Get("cam"));
    EXPECT_EQ((std::vector<int>{320, 256, 15, 1, 44100, 16, 64}), std::vector<int>(v, v + 7));
    // Null outputs are skipped, so a caller may ask for a single value.
    EXPECT_EQ(WP_DB_OK, WP_GetCameraParameters("cam", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &v[0]));
    EXPECT_EQ("1", Cli("SELECT count(*) FROM t120_camera"));
    EXPECT_EQ(WP_DB_BAD_INPUT, WP_SetCameraParameters("c>m", 1, 1, 1, 1, 1, 1, 1));

    // A query that fails is a failure, not "no row".
    Cli("DROP TABLE t120_camera");
    EXPECT_EQ(WP_DB_ERROR, Get("cam"));
    EXPECT_EQ(WP_DB_ERROR, WP_SetCameraParameters("cam", 1, 1, 1, 1, 1, 1, 1));
}

TEST_F(UserDbTest, WithoutModuleEverythingFails)
{
    // The library reaches the module through this pointer, and null means that none is loaded.
    _dbconnect = nullptr;
    WP_Database conn;
    EXPECT_EQ(WP_DB_NO_MODULE, conn.Connect());
    std::string d = Digest("pw");
    EXPECT_EQ(WP_DB_ERROR, WP_Logon("a", d.c_str(), nullptr, nullptr, ""));
    // The name is checked before the connection is tried, so bad input is reported even without a
    // module.
    EXPECT_EQ(WP_DB_BAD_INPUT, WP_Logon("a'", d.c_str(), nullptr, nullptr, ""));
    EXPECT_EQ(WP_DB_ERROR, WP_CreateUser("a", d.c_str(), 1, 0, "", "", "", 0, nullptr));
    EXPECT_EQ(WP_DB_ERROR, WP_RemoveUser("a"));
    EXPECT_EQ(WP_DB_ERROR, WP_UpdateUser("a", d.c_str(), nullptr, 0, nullptr));
    EXPECT_EQ(WP_DB_ERROR, WP_SetCameraParameters("a", 1, 1, 1, 1, 1, 1, 1));
    EXPECT_EQ(WP_DB_ERROR, WP_GetCameraParameters("a", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));

    // A database the module cannot open.
    _dbconnect = connect;
    // This path does not leak into later tests, since SetUp sets the database again.
    WP_Database::SetDatabase(root.File("missing/dir/db/t120.db").c_str());
    EXPECT_EQ(WP_DB_ERROR, WP_Logon("a", d.c_str(), nullptr, nullptr, ""));
}

// Logins from many threads at once: every one succeeds (no "database is
// busy") and every one is counted (no lost update).
TEST_F(UserDbTest, ConcurrentLoginsAreAllCounted)
{
    REQUIRE_SQLITE_CLI();
    const int kThreads = 8, kEach = 25;
    for (int t = 0; t < kThreads; ++t)
        ASSERT_EQ(WP_DB_OK, Create(("user" + std::to_string(t)).c_str(), "pw"));
    ASSERT_EQ(WP_DB_OK, Create("shared", "pw"));
    std::string d = Digest("pw");
    // The threads count failures instead of asserting, since a fatal assertion would only leave
    // the lambda and not the test.
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::string own = "user" + std::to_string(t);
            // Each pass logs in to a row that all threads update and then to one of the thread's
            // own, so they compete for the same counter as well as for the file.
            for (int i = 0; i < kEach; ++i) {
                if (WP_Logon("shared", d.c_str(), nullptr, nullptr, "10.0.0.1") != WP_DB_OK)
                    ++failures;
                if (WP_Logon(own.c_str(), d.c_str(), nullptr, nullptr, "10.0.0.2") != WP_DB_OK)
                    ++failures;
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(0, failures.load());
    EXPECT_EQ(std::to_string(kThreads * kEach), Row("login_count", "shared"));
    // The shared row has 8 * 25 = 200 logins and the eight own rows 25 each, another 200, which
    // makes 400.
    EXPECT_EQ(std::to_string(kThreads * kEach * 2), Cli("SELECT sum(login_count) FROM t120_user"));
}

// A writer on another connection holding the file makes logins wait for it
// (busy timeout), not fail, and never deadlocks with them.
TEST_F(UserDbTest, LoginsWaitForAnotherWriter)
{
    REQUIRE_SQLITE_CLI();
    ASSERT_EQ(WP_DB_OK, Create("gina", "pw"));
    std::string d = Digest("pw");
    IWebDatabase* holder = nullptr;
    ASSERT_EQ(0, connect(nullptr, 0, db.c_str(), nullptr, nullptr, &holder));
    // BEGIN IMMEDIATE takes the write lock at once, before anything is changed, so the login
    // started below finds it held.
    ASSERT_EQ(0, holder->ExecuteSql("BEGIN IMMEDIATE", nullptr));
    ASSERT_EQ(0, holder->ExecuteSql("UPDATE t120_user SET phone = 'held'", nullptr));
    std::atomic<int> result{-1};
    std::thread login([&] { result = WP_Logon("gina", d.c_str(), nullptr, nullptr, "10.1.1.1"); });
    // Gives the login time to reach the lock. If the thread is slower the test still passes, but
    // it shows less.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // The holder still writes while the login waits behind it.
    EXPECT_EQ(0, holder->ExecuteSql("UPDATE t120_user SET email = 'held'", nullptr));
    // The commit has to come before the join, or this thread would wait for a login that is itself
    // waiting for the lock.
    EXPECT_EQ(0, holder->ExecuteSql("COMMIT", nullptr));
    login.join();
    holder->CloseConnection();
    EXPECT_EQ(WP_DB_OK, result.load());
    // The login's bookkeeping lands on top of the holder's changes: one login is counted and both
    // "held" texts survive.
    EXPECT_EQ("1|held|held|10.1.1.1", Row("login_count, phone, email, login_ip", "gina"));
}

} // namespace
