// The language table: codes, matching of cookie and Accept-Language lists,
// fallback to the default file, the selector and the page actions "L" and
// "SelectLanguage".
#include <gtest/gtest.h>

#include <string>

#include "WP_Language.h"
#include "WP_Main.h"
#include "base/test_util.h"
#include "t120_mcu/page_util.h"

using t120test::FakeRequest;
using t120test::FakeResponse;
using t120test::TempDir;

namespace {

// The code is four bytes with no terminator when full, so the string is built with an explicit
// length. The zeroed entry makes unused bytes compare as zeros.
std::string Code(const char* text)
{
    WP_Language::LANG_ENTRY e{};
    WP_Language::Char2Entry(text, e);
    return std::string(reinterpret_cast<const char*>(e.code), 4);
}

TEST(LanguageCode, FromText)
{
    // Without the length the string would stop at the first zero and hold two characters, which
    // never equals the four bytes from Code.
    const std::string en("en\0\0", 4);
    // Letters are lowered, the hyphen is dropped and text from ";" on is ignored, so "zh-CN"
    // becomes zhcn and "en;q=0.8" becomes en.
    const struct {
        const char* text;
        std::string code;
    } cases[] = {
        {"en", en},
        {"EN", en},
        {"en;q=0.8", en},
        {"zh-CN", std::string("zhcn", 4)},
        {"zh-cn", std::string("zhcn", 4)},
        {"", std::string(4, '\0')},
        {"e", std::string("e\0\0\0", 4)},
        // A region cut short leaves the letters as written.
        {"ZH-C", std::string("ZHC\0", 4)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(Code(c.text), c.code) << c.text;
}

class Languages : public testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        dir.Write("en.ini", "[Strings]\nlanguage_name = English\nhello = Hello\nonly_en = E\n");
        dir.Write("zh.ini", "[Strings]\nlanguage_name = Chinese\nhello = Ni hao\n");
        // The default is an index counted from 0, so 1 selects zh-CN. fr names a file that is not
        // written here, and ru a name that starts with a dot.
        dir.Write("t120.ini", "[Language]\nen = en.ini\nzh-CN = zh.ini\nfr = fr.lang\nru = .hidden\ndefault = 1\n");
        ASSERT_EQ(ini.Open(dir.File("t120.ini").c_str()), 1);
        // _locale is shared by all tests of the program, so each set-up loads it anew from the
        // file opened just before.
        ASSERT_EQ(_locale.Load(ini, dir.path().c_str()), 0);
    }
    TInI* File(const char* code) { return _locale.Get(code); }
    TempDir dir;
    TInI ini{0};
};

TEST_F(Languages, TableAndMatching)
{
    EXPECT_EQ(_locale.GetCount(), 4u); // "default" is no language
    TInI* en = File("en");
    TInI* zh = File("zh-CN");
    ASSERT_NE(en, nullptr);
    ASSERT_NE(zh, nullptr);
    EXPECT_NE(en, zh);
    // A region missing from the table falls back to the bare language, and "zh" alone finds zh-CN.
    // But zh-TW does not match zh-CN, since both have regions and they differ.
    EXPECT_EQ(File("en-us"), en);
    EXPECT_EQ(File("zh"), zh);
    EXPECT_EQ(File("zh-TW"), nullptr);
    EXPECT_EQ(File("it"), nullptr);
    const struct {
        const char* list;
        TInI* file;
    } lists[] = {
        {"de-DE,zh;q=0.8", zh}, {"it,en", en}, {"it, en", zh}, {nullptr, zh}, {"", zh}, {"EN-GB,zh", en},
    };
    // Unlike Get, which returns null when nothing matches, GetLanguage ends at the default file.
    // Otherwise list order decides: "EN-GB,zh" gives en although zh is the default.
    for (const auto& l : lists)
        EXPECT_EQ(_locale.GetLanguage(l.list), l.file) << (l.list ? l.list : "(null)");
}

TEST_F(Languages, StringsFallBackToTheDefault)
{
    TInI* en = File("en");
    TInI* zh = File("zh-CN");
    EXPECT_STREQ(_locale.GetString(en, "hello"), "Hello");
    EXPECT_STREQ(_locale.GetString(zh, "hello"), "Ni hao");
    // zh is itself the default, so a string it lacks is empty; other languages are not searched.
    EXPECT_STREQ(_locale.GetString(zh, "only_en"), "");
    EXPECT_STREQ(_locale.GetString(File("fr"), "hello"), "Ni hao"); // missing file
    EXPECT_STREQ(_locale.GetString(en, "nothing"), "");
    EXPECT_STREQ(_locale.GetString(nullptr, "hello"), "Ni hao");
}

TEST_F(Languages, Selector)
{
    TString html;
    _locale.ToHTML(html, File("en"), "lang", "c", nullptr, "go()");
    // The null argument adds no attribute. The label is the file's language_name where there is
    // one; ru has none and shows its file entry. The value is the lowered code with its hyphen put
    // back.
    EXPECT_STREQ(html.Data(), "<select name=lang class=c onchange=go()>"
                              "<option value=en selected>English</option>"
                              "<option value=zh-cn >Chinese</option>"
                              "<option value=fr >fr</option>"
                              "<option value=ru >.hidden</option></select>");
}

TEST_F(Languages, PageActions)
{
    FakeRequest req;
    FakeResponse resp;
    req.headers["Accept-Language"] = "en-US,en;q=0.9";
    const std::string tmpl = "<?L hello?>|<?SelectLanguage l?>";
    // The fixture installs no action handler, so both actions have to work without one. Text and
    // variables are new for each run, which leaves the cookie as the sole difference between the
    // two.
    auto run = [&]() {
        TString text(tmpl.c_str());
        WP_Vars vars;
        resp.body.clear();
        return WP_ParseText(text, nullptr, &req, &resp, vars, "<?", "?>");
    };
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(resp.body.substr(0, 6), "Hello|");
    EXPECT_NE(resp.body.find("value=en selected"), std::string::npos);
    // The cookie wins over the header.
    req.cookies["lang"] = "zh-CN";
    EXPECT_EQ(run(), 0);
    EXPECT_EQ(resp.body.substr(0, 7), "Ni hao|");
    EXPECT_NE(resp.body.find("value=zh-cn selected"), std::string::npos);
}

TEST(LanguageLoad, EmptyOrMissingSection)
{
    TempDir dir;
    // Neither key makes an entry: "default" is a setting and "longer" does not fit a language
    // code. Load then reports -1, yet the table must still answer with empty strings, null files
    // and a selector without options.
    dir.Write("t120.ini", "[Language]\ndefault = 0\nlonger = x.ini\n");
    TInI ini(0);
    ASSERT_EQ(ini.Open(dir.File("t120.ini").c_str()), 1);
    WP_Language table;
    EXPECT_EQ(table.Load(ini, dir.path().c_str()), -1);
    EXPECT_STREQ(table.GetString(nullptr, "x"), "");
    EXPECT_EQ(table.GetLanguage("en"), nullptr);
    TString html;
    table.ToHTML(html, nullptr, "l", nullptr, nullptr, nullptr);
    EXPECT_STREQ(html.Data(), "<select name=l></select>");
    // This one is never opened, so it has no section at all.
    TInI none(0);
    EXPECT_EQ(table.Load(none, dir.path().c_str()), -1);
}

} // namespace
