// Page templates come from files an administrator or an upload may change:
// interpret any bytes as a template against a fixed request and check the
// interpreter's result is one of its two codes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "../t120_mcu/page_util.h"
#include "WP_Main.h"

namespace {

int FuzzActions(TString& text, GCC_Provider_SAP*, IRequest*, IResponse*, WP_Vars& vars)
{
    if (text.StartsWith("Set ")) {
        vars.SetValue("v", text.Data() + 4);
        return 0;
    }
    return text == "Fail" ? -1 : 1;
}

void FuzzOptions(const char* key, char* buffer, int size)
{
    std::snprintf(buffer, size_t(size), "%s", key);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > (1u << 20))
        return 0;
    WP_SetActionHandler(FuzzActions);
    WP_SetOptionReader(FuzzOptions);
    t120test::FakeRequest req;
    t120test::FakeResponse resp;
    req.params = {{"a", "1"}, {"name", "<b>x</b>"}};
    req.session = {{"flag", "4"}, {"user", "bob"}};
    req.headers = {{"User-Agent", "Android"}};
    TString text(reinterpret_cast<const char*>(data), 0, int(size));
    WP_Vars vars;
    const int r = WP_ParseText(text, nullptr, &req, &resp, vars, "<?", "?>");
    if (r != 0 && r != -1)
        std::abort();
    if (vars.depth != 0)
        std::abort();
    return 0;
}
