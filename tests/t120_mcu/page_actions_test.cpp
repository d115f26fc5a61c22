// The page action table and the conference list: parameter splitting,
// prefix matching, the login check, and the list in its table and script
// forms with hostile conference descriptions.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "GCC_Record.h"
#include "TBuffer.h"
#include "TCodec.h"
#include "WP_Action.h"
#include "WP_ConfList.h"
#include "WP_Main.h"
#include "base/test_util.h"
#include "t120_mcu/page_util.h"

using t120test::FakeRequest;
using t120test::FakeResponse;
using t120test::TempDir;

namespace {

struct Conf {
    std::string name, password, user, data; // data: conference data bytes, empty: none
    // Only conference_get_registry serves the kind. The report does not carry it, so a list that
    // filters by kind has to look it up for each conference by name.
    uint32_t kind;
};

// Reports a fixed set of conferences; the kind registry entry is looked up
// by name like the real provider does.
class ListGcc : public t120test::FakeGcc {
public:
    std::vector<Conf> confs;
    // Answers for the kind entry alone: name, type and key must all match. In any other case it
    // returns 1 and leaves the entry's value as the caller set it, which is how the "no such
    // entry" case of GetConfParam comes about.
    int conference_get_registry(const char* name, GCC_Registry* entry) override
    {
        for (const Conf& c : confs)
            if (c.name == name && entry->type == CONF_PARAM_KIND_TYPE && entry->key == CONF_PARAM_KIND_KEY) {
                entry->value = c.kind;
                return 0;
            }
        return 1;
    }
    // Walks confs in order with an index from 0, ignores the name it is given and returns 0 even
    // when the reporter stops the walk early with a non-zero answer. A conference without data
    // bytes is reported with a null buffer, not an empty one.
    int conference_report(const char*, IConferenceReporter* reporter, int) override
    {
        int i = 0;
        for (const Conf& c : confs) {
            TBuffer* data = nullptr;
            if (!c.data.empty()) {
                data = TPlainBuffer::New(c.data.data(), uint32_t(c.data.size()));
            }
            const int r = reporter->on_conference_report(i++, c.name.c_str(), c.password.c_str(), c.user.c_str(), data);
            // The reference from New belongs to this loop and ends here, before the stop check, so
            // breaking out does not leak the buffer.
            if (data)
                data->ReleaseRef();
            if (r)
                break;
        }
        return 0;
    }
};

// Gives the form in which conference names appear in pages and request parameters. A failed
// encoding gives an empty string, which find() locates at position 0, so the checks that a name is
// absent from the body would then fail instead of passing unnoticed.
std::string Scrambled(const std::string& name)
{
    TURLCrypto s(name.c_str(), 1);
    return s.Ok() ? std::string(s) : std::string();
}

// Moves on by one character after each hit, so overlapping matches count too: "aa" occurs twice in
// "aaa". The markup searched for here cannot overlap itself.
size_t Count(const std::string& s, const std::string& what)
{
    size_t n = 0;
    for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
        ++n;
    return n;
}

// Runs action blocks against fakes. The handler is installed for each test and taken out again
// afterwards, so no other test in the program finds it set. The request, response and variables
// are new for each test but shared by the calls within one, so a test that loops over cases must
// clear what it checks or use its own WP_Vars.
class PageActions : public testing::Test {
protected:
    void SetUp() override { WP_SetActionHandler(WP_PageAction); }
    void TearDown() override { WP_SetActionHandler(nullptr); }
    int Do(const char* block)
    {
        // The block is copied into a TString because the parameters are split in place, which a
        // string literal would not allow.
        TString text(block);
        return DoAction(text, &gcc, &req, &resp, vars);
    }
    ListGcc gcc;
    FakeRequest req;
    FakeResponse resp;
    WP_Vars vars;
};

// The first word is the action's name and is not counted. A run of blanks separates like a single
// one, a trailing blank yields one more, empty parameter, and words beyond the requested count are
// cut off: "A b c d e" with count 1 gives just "b", not "b c d e".
TEST(ActionParameters, SplitInPlace)
{
    struct Case {
        const char* text;
        int count;
        int found;
        std::vector<std::string> params; // "-" keeps the default
    } cases[] = {
        {"ListConf 3 0 a b", 4, 4, {"3", "0", "a", "b"}},
        {"ListConf", 4, 0, {"-", "-", "-", "-"}},
        {"ListConf 3", 4, 1, {"3", "-", "-", "-"}},
        {"AddHeader X-A", 2, 1, {"X-A", "-"}},
        {"A   b   c d", 2, 2, {"b", "c"}},
        {"A b ", 2, 2, {"b", ""}},
        {"A b c d e", 1, 1, {"b"}},
    };
    for (const Case& c : cases) {
        // The splitter writes into the text, so each case works on its own copy, and c.text stays
        // whole for the failure messages.
        std::string text = c.text;
        char def[] = "-";
        // All four pointers start at the same "-", so a parameter that was not found can be told
        // from one that was found empty.
        char* p[4] = {def, def, def, def};
        const int n = WP_GetActionParameters(&text[0], c.count, &p[0], &p[1], &p[2], &p[3]);
        EXPECT_EQ(n, c.found) << c.text;
        for (size_t i = 0; i < c.params.size(); ++i)
            EXPECT_EQ(p[i], c.params[i]) << c.text << " #" << i;
    }
}

TEST_F(PageActions, TableMatchesPrefixesAndParameters)
{
    struct Case {
        const char* block;
        int result;
        const char* var;   // page variable to check, or null
        const char* value; // its value, null: absent
        const char* header;
    } cases[] = {
        {"ListConf", 0, "ListConf", nullptr, nullptr},      // the name needs its blank
        {"ListConf 5", 0, "ListConf", "0", nullptr},        // no conference
        {"AddHeader X-A", 0, nullptr, nullptr, nullptr},    // one parameter: nothing
        {"AddHeader X-B v1", 0, nullptr, nullptr, "X-B"},
        {"EnrollMediaSessionX", 0, "EnrollMediaSession", "1", nullptr},
        {"NoSuchAction 1", 0, nullptr, nullptr, nullptr},
        {"CheckLogin 0", 0, nullptr, nullptr, nullptr},     // guest session
    };
    for (const Case& c : cases) {
        // New variables for each case, so that a value set by an earlier block cannot pass for the
        // result of this one.
        WP_Vars fresh;
        TString text(c.block);
        resp.headers.clear();
        EXPECT_EQ(DoAction(text, &gcc, &req, &resp, fresh), c.result) << c.block;
        if (c.var) {
            const char* v = fresh.GetValue(c.var);
            if (c.value)
                EXPECT_STREQ(v, c.value) << c.block;
            else
                EXPECT_EQ(v, nullptr) << c.block;
        }
        if (c.header)
            EXPECT_EQ(resp.headers[c.header], "v1") << c.block;
        else
            EXPECT_TRUE(resp.headers.empty()) << c.block;
    }
    // The guest name comes from the "CheckLogin 0" case: mask 0 asks for no rights and turns an
    // empty session into a guest's. rfind with position 0 matches only at the start of the name.
    EXPECT_EQ(resp.session["user"].rfind("Guest", 0), 0u);
}

TEST_F(PageActions, CheckLoginWithoutRightsEndsThePageWithTheRedirect)
{
    // -1 is what stops the page, while the other actions tested here return 0 even when they have
    // nothing to do. The session has no user yet, hence reason 1.
    EXPECT_EQ(Do("CheckLogin 4"), -1);
    EXPECT_EQ(resp.redirect, "/login.vrl?reason=1");
}

TEST_F(PageActions, CameraSettingsNeedTheCameraRight)
{
    // Without a login the action does not end the page as CheckLogin does. It returns 0 and leaves
    // its answer in the variable.
    EXPECT_EQ(Do("GetCameraParam"), 0);
    EXPECT_STREQ(vars.GetValue("GetCameraParam"), "3");
}

TEST_F(PageActions, TableRowsAreClosedAndFiltered)
{
    // Seven video conferences in five columns make two rows, 5 + 2, and the second is filled up
    // with 10 - 7 = 3 empty cells. Each cell is 100 / 5 = 20% wide. The other two conferences are
    // dropped because without a filter parameter only the video kind is listed, and a registry
    // kind of 17 does not pass as video.
    for (int i = 0; i < 7; ++i)
        gcc.confs.push_back({"c" + std::to_string(i), "", "u", "", CONF_KIND_VIDEO});
    gcc.confs.push_back({"chat", "", "u", "", CONF_KIND_CHAT});
    gcc.confs.push_back({"video17", "", "u", "", 17});
    EXPECT_EQ(Do("ListConf 5"), 0);
    EXPECT_STREQ(vars.GetValue("ListConf"), "7");
    EXPECT_EQ(Count(resp.body, "<tr class=item align=center>"), 2u);
    EXPECT_EQ(Count(resp.body, "</tr>"), 2u);
    EXPECT_EQ(Count(resp.body, "<td></td>"), 3u);
    EXPECT_EQ(Count(resp.body, "<td width=20%>"), 7u);
    EXPECT_EQ(resp.body.find(Scrambled("chat")), std::string::npos);
    EXPECT_EQ(resp.body.find(Scrambled("video17")), std::string::npos);

    // Filter 0 takes every kind.
    resp.body.clear();
    WP_Vars all;
    // Nine conferences in three columns fill three rows exactly, so no empty cells are added.
    TString text("ListConf 3 0");
    DoAction(text, &gcc, &req, &resp, all);
    EXPECT_STREQ(all.GetValue("ListConf"), "9");
    EXPECT_EQ(Count(resp.body, "<td></td>"), 0u);
}

TEST_F(PageActions, FailedWriteEndsTheReport)
{
    for (int i = 0; i < 4; ++i)
        gcc.confs.push_back({"c" + std::to_string(i), "", "u", "", CONF_KIND_VIDEO});
    // The fake response runs out of writes early in the list. The action still returns 0, so the
    // page goes on, and the variable reads 0 although four conferences exist.
    resp.writesLeft = 3;
    EXPECT_EQ(Do("ListConf 2"), 0);
    EXPECT_STREQ(vars.GetValue("ListConf"), "0");
}

// Each piece breaks a different context if it is left unescaped: the backslash, quotes and newline
// a script string, the tags the markup around it. The ready-made "&amp;" shows whether ampersands
// are escaped as well, since otherwise it would come back as a bare "&".
const char* kHostile = "a\\b \"q\" 'x' </script><b>&amp;\nline2";

// Returns what the command writes to standard output, and an empty string if it cannot be started.
// The exit status is dropped, so callers judge by the text and add 2>&1 where error messages
// matter.
std::string RunTool(const std::string& command)
{
    std::string out;
    FILE* p = popen(command.c_str(), "r");
    if (!p)
        return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        out.append(buf, n);
    pclose(p);
    return out;
}

TEST_F(PageActions, HtmlCellsEscapeDescriptionsAndParse)
{
    if (system("command -v xmllint >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "xmllint (libxml2-utils) is not installed";
    // The appended NUL is part of the data and makes the text count as a description. The second
    // conference has no data, so its creator is shown instead and needs the same escaping.
    gcc.confs.push_back({"one", "", "<i>creator</i>", std::string(kHostile) + '\0', CONF_KIND_VIDEO});
    gcc.confs.push_back({"two", "pw", "<i>creator</i>", "", CONF_KIND_VIDEO});
    EXPECT_EQ(Do("ListConf 3 1 open.png lock.png"), 0);
    EXPECT_EQ(resp.body.find("<i>"), std::string::npos);
    EXPECT_EQ(resp.body.find("</script>"), std::string::npos);
    EXPECT_NE(resp.body.find("src=lock.png"), std::string::npos);
    // The password adds 16 to the video kind, 1 + 16 = 17, and selects the second picture,
    // lock.png.
    EXPECT_NE(resp.body.find("'" + Scrambled("two") + "',17)"), std::string::npos);
    TempDir dir;
    const std::string file =
        dir.Write("t.html", "<html><body><table>" + resp.body + "</table></body></html>");
    EXPECT_EQ(RunTool("xmllint --html --noout " + file + " 2>&1"), "");
    // Text of every cell: the escaped description comes back as written.
    const std::string text = RunTool("xmllint --html --xpath 'count(//tr/td)' " + file + " 2>/dev/null");
    EXPECT_EQ(text, "3\n"); // two conferences and the empty cell closing the row
    const std::string desc = RunTool("xmllint --html --xpath 'string(//tr/td[1])' " + file + " 2>/dev/null");
    // The last newline is added by xmllint. The one inside kHostile belongs to the description.
    EXPECT_EQ(desc, std::string(kHostile) + "\n");
}

TEST_F(PageActions, ScriptListValuesRoundTripInNode)
{
    if (system("command -v node >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "node (nodejs) is not installed";
    gcc.confs.push_back({"one", "", "u", std::string(kHostile) + '\0', CONF_KIND_VIDEO});
    gcc.confs.push_back({"two", "pw", "<u>'\\", "", CONF_KIND_VIDEO});
    // Text without a NUL inside the data is not a description.
    gcc.confs.push_back({"three", "", "maker", "unterminated", CONF_KIND_VIDEO});
    // A column count of 0 selects the script form, a series of object literals instead of table
    // rows.
    EXPECT_EQ(Do("ListConf 0"), 0);
    EXPECT_STREQ(vars.GetValue("ListConf"), "3");
    EXPECT_EQ(resp.body.find("</script>"), std::string::npos);
    TempDir dir;
    // Node evaluates the list as a real script would and prints one JSON line per object, so a
    // value that broke out of its string would show up as a syntax error or as different text.
    const std::string file = dir.Write("l.js", "const l=[" + resp.body +
                                                   "];for(const o of l)process.stdout.write(JSON.stringify(o)+'\\n');");
    const std::string out = RunTool("node " + file + " 2>&1");
    // Escapes as JSON.stringify does, but only the characters that occur in these descriptions:
    // quote, backslash and newline.
    auto json = [](const std::string& s) {
        std::string j;
        for (char c : s) {
            if (c == '"' || c == '\\')
                j += '\\', j += c;
            else if (c == '\n')
                j += "\\n";
            else
                j += c;
        }
        return j;
    };
    // "two" has no data and "three" has data without a NUL, so both fall back to the creator's
    // name.
    const std::string want = "{\"n\":\"" + Scrambled("one") + "\",\"d\":\"" + json(kHostile) + "\",\"g\":\"\",\"t\":1}\n" +
                             "{\"n\":\"" + Scrambled("two") + "\",\"d\":\"" + json("<u>'\\") + "\",\"g\":\"\",\"t\":17}\n" +
                             "{\"n\":\"" + Scrambled("three") + "\",\"d\":\"maker\",\"g\":\"\",\"t\":1}\n";
    EXPECT_EQ(out, want);
}

TEST_F(PageActions, ScriptListNamesTheLivePicture)
{
    TempDir root;
    req.root = root.path();
    const std::string s = Scrambled("cam");
    ASSERT_EQ(system(("mkdir -p " + root.path() + "/user_img/" + s).c_str()), 0);
    root.Write("user_img/" + s + "/lv", "x");
    gcc.confs.push_back({"cam", "", "u", "", CONF_KIND_VIDEO});
    EXPECT_EQ(Do("ListConf 0"), 0);
    EXPECT_NE(resp.body.find("g:\"lv\""), std::string::npos);
    // Both pictures exist now, and "lvc" is preferred to "lv".
    root.Write("user_img/" + s + "/lvc", "x");
    resp.body.clear();
    EXPECT_EQ(Do("ListConf 0"), 0);
    EXPECT_NE(resp.body.find("g:\"lvc\""), std::string::npos);
}

TEST_F(PageActions, SessionAndScramblerActions)
{
    // "&name" in a block stands for the request parameter of that name. The markup in "s" and
    // inside the encoded "e" must come out escaped. If the first parameter is absent, nothing is
    // written, not even the second one.
    req.params = {{"c", "v1"}, {"n", "abc"}, {"s", "<b>"}, {"e", Scrambled("<x>&")}};
    struct Case {
        const char* block;
        std::string body;
        const char* session; // the session variable "c" afterwards, null: unset
    } cases[] = {
        {"SetSession c &c", "", "v1"},
        {"SetSession c &absent", "", nullptr},
        {"SetSession c", "", nullptr},
        {"URL64Encode &n", Scrambled("abc"), nullptr},
        {"URL64Encode &n &s", Scrambled("abc") + "&lt;b&gt;", nullptr},
        {"URL64Encode &absent &s", "", nullptr},
        {"URL64Decode &e", "&lt;x&gt;&amp;", nullptr},
        {"URL64Decode &absent", "", nullptr},
    };
    for (const Case& c : cases) {
        resp.body.clear();
        // Without this the "c" set by the first case would still be there when later cases expect
        // it unset.
        resp.session.clear();
        EXPECT_EQ(Do(c.block), 0) << c.block;
        EXPECT_EQ(resp.body, c.body) << c.block;
        if (c.session)
            EXPECT_EQ(resp.session["c"], c.session) << c.block;
        else
            EXPECT_EQ(resp.session.count("c"), 0u) << c.block;
    }
}

TEST_F(PageActions, GetConfParamReadsTheRegistryOfTheScrambledName)
{
    // Key 1 is the kind entry, the only one ListGcc answers, so the kind 3 is the value read back.
    // A further parameter of 1 sends the value to the page body instead of the variable. A failed
    // lookup or a bad name gives "0", while a missing key sets nothing.
    gcc.confs.push_back({"room", "", "u", "", 3});
    req.params = {{"c", Scrambled("room")}, {"bad", "!!"}};
    struct Case {
        const char* block;
        const char* var; // "GetConfParam" afterwards, null: unset
        const char* body;
    } cases[] = {
        {"GetConfParam &c 1", "3", ""},
        {"GetConfParam &c 1 1", nullptr, "3"},
        {"GetConfParam &c 2", "0", ""},   // no such entry
        {"GetConfParam &bad 1", "0", ""}, // not a scrambled name
        {"GetConfParam &c", nullptr, ""}, // registry key required
    };
    for (const Case& c : cases) {
        WP_Vars fresh;
        TString text(c.block);
        resp.body.clear();
        EXPECT_EQ(DoAction(text, &gcc, &req, &resp, fresh), 0) << c.block;
        const char* v = fresh.GetValue("GetConfParam");
        if (c.var)
            EXPECT_STREQ(v, c.var) << c.block;
        else
            EXPECT_EQ(v, nullptr) << c.block;
        EXPECT_EQ(resp.body, c.body) << c.block;
    }
}

} // namespace
