// The page template language: delimiters by depth, value kinds and their
// escaping, conditions and their operators, embedded text, error texts, and
// template files (plain, enciphered, included).
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "TCodec.h"
#include "TInI.h"
#include "WP_Main.h"
#include "base/test_util.h"
#include "t120_mcu/page_util.h"

using t120test::FakeRequest;
using t120test::FakeResponse;
using t120test::TempDir;

namespace {

// Test actions: "Set name value" stores a page variable; "Fail" ends the
// page.
int TestActions(TString& text, GCC_Provider_SAP*, IRequest*, IResponse*, WP_Vars& vars)
{
    // The return code steers the page: 0 means the action was handled, -1 ends the page, and 1
    // means the name is unknown. The table's Frobnicate row shows that an unknown action writes
    // nothing and the page goes on.
    if (text.StartsWith("Set ")) {
        std::string s(text.Data() + 4);
        const size_t blank = s.find(' ');
        // The first blank ends the name and the rest is the value, so "Set v 7" stores "7" under
        // "v". Without a blank nothing is stored, but the action still counts as handled.
        if (blank != std::string::npos)
            vars.SetValue(s.substr(0, blank).c_str(), s.substr(blank + 1).c_str());
        return 0;
    }
    if (text == "Fail")
        return -1;
    return 1;
}

// An unknown key gives an empty string. The 40-character "long" value is cut by snprintf to size -
// 1 characters, which for a size of 32 gives the 31 characters the table expects.
void TestOptions(const char* key, char* buffer, int size)
{
    const char* v = !std::strcmp(key, "title") ? "Conf <1>" : !std::strcmp(key, "long") ?
                    "0123456789012345678901234567890123456789" : "";
    std::snprintf(buffer, size_t(size), "%s", v);
}

class PageEngine : public testing::Test {
protected:
    void SetUp() override
    {
        // Both hooks are set through free functions and outlive the fixture object, so TearDown
        // has to clear them or a later test would run with these handlers.
        WP_SetActionHandler(TestActions);
        WP_SetOptionReader(TestOptions);
        // The values are picked for the table: markup in "name" for HTML escaping, a quote and a
        // closing script tag in "q" for script strings, and a "flag" of 4 with a single bit for
        // the bit operators.
        req.params = {{"a", "1"}, {"name", "<b>x</b>"}, {"q", "a\"b</script>"}};
        req.session = {{"flag", "4"}, {"user", "bob"}};
        req.headers = {{"User-Agent", "Mozilla/5.0 (Linux; Android 14)"}};
    }
    void TearDown() override
    {
        WP_SetActionHandler(nullptr);
        WP_SetOptionReader(nullptr);
    }
    int Run(const std::string& tmpl)
    {
        TString text(tmpl.c_str(), 0, int(tmpl.size()));
        // Each run gets fresh page variables and an empty body, so a "Set" in one template cannot
        // leak into the next row of the table.
        WP_Vars vars;
        resp.body.clear();
        return WP_ParseText(text, nullptr, &req, &resp, vars, "<?", "?>");
    }
    FakeRequest req;
    FakeResponse resp;
};

struct Case {
    const char* tmpl;
    // Compared even when rc is -1, because what was written before a fault stays in the body.
    const char* out;
    int rc;
};

const Case kCases[] = {
    // Plain text and blocks.
    {"plain", "plain", 0},
    {"a<?" "?>b<?  \t ?>c", "abc", 0},
    {"<?@unset?>x", "x", 0},
    {"<?Set v 7?><?@v?><?@V?>", "77", 0},
    {"<?Frobnicate?>after", "after", 0},
    // Value kinds, escaped unless "!" asks for raw, "%" for a script string.
    {"<?&a?>|<?=user?>|<?&none?>|<?=none?>", "1|bob||", 0},
    {"<?&name?>", "&lt;b&gt;x&lt;/b&gt;", 0},
    {"<?!&name?>", "<b>x</b>", 0},
    {"<?%&q?>", "a\\x22b\\x3C\\x2Fscript\\x3E", 0},
    {"<?$title?>|<?$missing?>|<?!$title?>", "Conf &lt;1&gt;||Conf <1>", 0},
    {"<?$long?>", "0123456789012345678901234567890", 0},
    {"<?#ServerVersion?> <?#ServerOS?> <?#ServerType?> <?#OnlineCount?> <?#Mobile?>",
     "2.10.05.300 Linux 32-bit 0 3 1", 0},
    {"<?#serverversion?><?#Nope?>.", ".", 0},
    // Equality and the left-"0" rule for an absent left value.
    {"<?(=none=0) yes?>", " yes", 0},
    {"<?(=none=1)yes?>", "", 0},
    {"<?(=none!0)yes?>", "", 0},
    {"<?(=none=)yes?>", "yes", 0},
    {"<?(&a==1)y?><?(&a!=1)n?><?(&a!2)y?><?(=user=bob)y?><?(=user=Bob)n?>", "yyy", 0},
    {"<?(&a=&a)y?><?(=user===user)y?><?(=user==user)n?>", "yy", 0},
    // Numbers: decimal left, decimal or 0x right.
    {"<?(5<10)a?><?(5<0x10)b?><?(20<0x10)c?><?(5<=5)d?><?(5>=6)e?><?(6>5)f?><?(5>5)g?>", "abdf", 0},
    // "&" tests for a missing bit, "&=" for all bits.
    {"<?(1&=3)a?><?(1&3)b?><?(3&=3)c?><?(3&3)d?>", "bc", 0},
    {"<?(=flag&=4)a?><?(=flag&4)b?><?(=flag&=0x5)c?>", "a", 0},
    // Arrows: a value, a chained condition, an action.
    {"<?(&a=1)->$title?>", "Conf &lt;1&gt;", 0},
    {"<?(&a=1) => !&name?>", "<b>x</b>", 0},
    {"<?(&a=1)->(=user=bob)->&a?>", "1", 0},
    {"<?(&a=1)->(=user=eve)->&a?>", "", 0},
    {"<?(&a=1)->Set v 9?><?@v?>", "9", 0},
    {"<?(&a=1)->Fail?>cut", "", -1},
    {"<?(&a=1)?>", "", 0},
    // Embedded text and its blocks.
    {"<?(&a=1)x<-&a->z?>", "x1z", 0},
    {"<?(&a=1)<-(=user=bob)<1&a1>->?>", "1", 0},
    {"<?(&a=1)<-&a?>", "<br><font color=red> No script end flag  found!</font>", -1},
    // Condition faults.
    {"<?(&a=1 y?>after", "after", 0},
    {"<?(=a)y?>tail", "error synax: (=a)y", -1},
    {"<?(a)y?>", "error synax: (a)y", -1},
    {"<?( =1)y?>", "error synax: ( =1)y", -1},
    // A missing close delimiter; text before it stays written.
    {"a<?&a", "a<br><font color=red> No script end flag  found!</font>", -1},
    {"<?Fail?>cut", "", -1},
};

TEST_F(PageEngine, TemplateTable)
{
    for (const Case& c : kCases) {
        // All rows share one test body, so the trace is what names the failing template.
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(Run(c.tmpl), c.rc);
        EXPECT_EQ(resp.body, c.out);
    }
}

// Conditions nested n deep, each embedding the next with its depth's
// delimiters; core is the text embedded at depth n.
std::string Nest(int n, const std::string& core)
{
    // Built from the inside out, since each pass wraps the text so far. Nest(2, "X") first gives
    // <1(&a=1)X1>, then <-(&a=1)<1(&a=1)X1>->, and last the outer block around it. Depth 0 has the
    // arrow delimiters; deeper ones carry their digit.
    std::string inner = core;
    for (int d = n - 1; d >= 0; --d) {
        const std::string open = d == 0 ? "<-" : "<" + std::to_string(d);
        const std::string close = d == 0 ? "->" : std::to_string(d) + ">";
        inner = open + "(&a=1)" + inner + close;
    }
    return "<?(&a=1)" + inner + "?>";
}

TEST_F(PageEngine, EmbeddedDepths)
{
    // Depth 9 still has delimiters; from depth 10 the text is literal.
    EXPECT_EQ(Run(Nest(9, "<9&a9>")), 0);
    EXPECT_EQ(resp.body, "1");
    // Here the core already sits inside a <9 9> pair, so its own <9 and 9> are plain text. The
    // inner 9> must not close the outer block, or part of the core would be lost.
    EXPECT_EQ(Run(Nest(10, "<9&a9>")), 0);
    EXPECT_EQ(resp.body, "<9&a9>");
    EXPECT_EQ(Run(Nest(10, "plain")), 0);
    EXPECT_EQ(resp.body, "plain");
}

TEST_F(PageEngine, MobileNeedsTheHeader)
{
    const std::vector<std::pair<const char*, const char*>> agents = {
        {nullptr, "0"}, {"Mozilla (Windows NT)", "0"}, {"x (iPad; CPU OS)", "1"}, {"IPHONE", "1"}, {"iOS", "1"}};
    for (const auto& a : agents) {
        // SetUp has put a mobile User-Agent in place, so it must go before each case. A null agent
        // leaves the header absent, which differs from an empty one.
        req.headers.clear();
        if (a.first)
            req.headers["User-Agent"] = a.first;
        Run("<?#Mobile?>");
        EXPECT_EQ(resp.body, a.second) << (a.first ? a.first : "(none)");
    }
}

// A chain of 100000 true conditions has to be refused with an error, not followed link by link to
// the end. Just the 13-character start of the message is compared, so its tail may vary.
TEST_F(PageEngine, ArrowChainsAreBounded)
{
    std::string chain = "<?";
    for (int i = 0; i < 100000; ++i)
        chain += "(&a=1)->";
    chain += "&a?>";
    EXPECT_EQ(Run(chain), -1);
    EXPECT_EQ(resp.body.compare(0, 13, "error synax: "), 0);
}

TEST_F(PageEngine, AFailedWriteEndsThePage)
{
    // The template has five pieces to write: ab, 1, cd, x and ef. A budget of 0, 1 or 2 writes
    // therefore runs out before the end, and the failure must come back as -1 from plain text as
    // well as from a value.
    for (long n : {0L, 1L, 2L}) {
        resp.writesLeft = n;
        EXPECT_EQ(Run("ab<?&a?>cd<?(&a=1)x?>ef"), -1) << n;
    }
    resp.writesLeft = -1;
}

TEST_F(PageEngine, ExpressionKinds)
{
    WP_Vars vars;
    char buf[32];
    int kind = -1;
    EXPECT_STREQ(ParseExpression("&a", buf, &req, vars, &kind), "1");
    EXPECT_EQ(kind, WP_EXPR_VALUE);
    // Conditions and actions come back as their own text with just the kind set; the caller has to
    // carry them out. Values alone are resolved here.
    EXPECT_STREQ(ParseExpression("(a=b)x", buf, &req, vars, &kind), "(a=b)x");
    EXPECT_EQ(kind, WP_EXPR_CONDITION);
    EXPECT_STREQ(ParseExpression("include /x", buf, &req, vars, &kind), "include /x");
    EXPECT_EQ(kind, WP_EXPR_ACTION);
    // An absent variable gives null, not an empty string, and the kind pointer may be null when
    // the caller has no use for it.
    EXPECT_EQ(ParseExpression("@none", buf, &req, vars, nullptr), nullptr);
}

TEST(PageVars, SetGetRemove)
{
    WP_Vars vars;
    // Names ignore case, so "Count" and "count" are one variable and the second SetValue replaces
    // the number 42 with "x". A null value removes the entry, and reading it then gives null.
    EXPECT_TRUE(vars.SetValue("Count", 42u));
    EXPECT_STREQ(vars.GetValue("count"), "42");
    EXPECT_TRUE(vars.SetValue("count", "x"));
    EXPECT_STREQ(vars.GetValue("COUNT"), "x");
    EXPECT_TRUE(vars.SetValue("count", static_cast<const char*>(nullptr)));
    EXPECT_EQ(vars.GetValue("count"), nullptr);
}

// ---- template files ----

class PageFiles : public PageEngine {
protected:
    void SetUp() override
    {
        // The base set-up installs the hooks and the request data, and this override would hide it
        // if it were not called. The root is set after the directory check, because with an empty
        // root the fake request maps no path.
        PageEngine::SetUp();
        ASSERT_FALSE(dir.path().empty());
        req.root = dir.path();
    }
    int Send(const char* url)
    {
        resp.body.clear();
        return WP_SendFile(url, nullptr, &req, &resp);
    }
    TempDir dir;
};

TEST_F(PageFiles, MissingEmptyOrUnmapped)
{
    dir.Write("empty.vrl", "");
    // Three causes share one answer: a file that was never written, a file of zero length, and a
    // path that the fake request refuses for its "..".
    for (const char* url : {"/none.vrl", "/empty.vrl", "/../x.vrl"}) {
        EXPECT_EQ(Send(url), -1) << url;
        EXPECT_EQ(resp.body, "<br>File not found.") << url;
    }
}

TEST_F(PageFiles, MainSetsTheTypeAndServesThePath)
{
    dir.Write("index.vrl", "<p><?=user?></p>");
    req.url = "/index.vrl";
    EXPECT_EQ(WP_Main(nullptr, &req, &resp), 0);
    EXPECT_EQ(resp.contentType, "text/html; charset=UTF-8");
    EXPECT_EQ(resp.body, "<p>bob</p>");
}

TEST_F(PageFiles, IncludeHasItsOwnVariables)
{
    dir.Write("inc.vrl", "[<?@v?><?Set v inner?><?@v?>]");
    // The included file reads v before setting it and prints nothing, so the outer value is not
    // visible there. Its own Set does not reach back either, hence "outer" at the end. The two
    // blanks after "include" are skipped.
    dir.Write("page.vrl", "<?Set v outer?><?include  /inc.vrl?><?@v?>");
    EXPECT_EQ(Send("/page.vrl"), 0);
    EXPECT_EQ(resp.body, "[inner]outer");
}

TEST_F(PageFiles, IncludeFailuresEndThePage)
{
    dir.Write("page.vrl", "a<?include /none.vrl?>b");
    EXPECT_EQ(Send("/page.vrl"), -1);
    EXPECT_EQ(resp.body, "a<br>File not found.");
    // A template that includes itself stops at the include limit.
    dir.Write("self.vrl", "x<?include /self.vrl?>y");
    EXPECT_EQ(Send("/self.vrl"), -1);
    // Each permitted level writes one x before it includes the next. The include past the limit
    // fails, and that failure passes up through all levels, so no y is written.
    EXPECT_EQ(resp.body, std::string(WP_MAX_INCLUDE_DEPTH, 'x') + "<br>File not found.");
    // The limit counts nesting, not includes: siblings are fine.
    dir.Write("leaf.vrl", "l");
    std::string many;
    // Three times the limit in a row would fail if the depth count were not lowered again when an
    // include returns.
    for (int i = 0; i < 3 * WP_MAX_INCLUDE_DEPTH; ++i)
        many += "<?include /leaf.vrl?>";
    dir.Write("many.vrl", many);
    EXPECT_EQ(Send("/many.vrl"), 0);
    EXPECT_EQ(resp.body, std::string(3 * WP_MAX_INCLUDE_DEPTH, 'l'));
}

TEST_F(PageFiles, EncipheredTemplate)
{
    std::string body = "<b><?&a?></b>";
    std::vector<uint8_t> bytes(TEncryptedFileHeader::kSize + body.size());
    std::memcpy(bytes.data() + TEncryptedFileHeader::kSize, body.data(), body.size());
    TEncryptedFileHeader h;
    h.flag = 1;
    // The body is enciphered in place behind the space kept for the header. This must come before
    // Encode, because the call returns the checksum that the header stores.
    h.checksum = uint32_t(TEncryptBuffer(bytes.data() + TEncryptedFileHeader::kSize, uint32_t(body.size()), 0,
                                         uint32_t(body.size())));
    h.Encode(bytes.data());
    dir.Write("enc.vrl", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(Send("/enc.vrl"), 0);
    EXPECT_EQ(resp.body, "<b>1</b>");
    // A damaged container is not served.
    bytes.back() ^= 1;
    // One bit of the last body byte has changed while the header is as before, so the stored
    // checksum no longer fits the body.
    dir.Write("bad.vrl", std::string(bytes.begin(), bytes.end()));
    EXPECT_EQ(Send("/bad.vrl"), -1);
    EXPECT_EQ(resp.body, "<br>File not found.");
}

} // namespace
