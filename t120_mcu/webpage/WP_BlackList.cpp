#include "WP_BlackList.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include "IRequest.h"
#include "WP_UserDb.h"

WP_LoginBlackList _login_bl;
WP_RegBlackList _reg_bl;

uint32_t WP_ClientAddress(IRequest* request)
{
    IWebTransport* t = request ? request->GetTransport() : nullptr;
    if (!t)
        return 0;
    sockaddr_storage a{};
    int length = static_cast<int>(sizeof a);
    if (t->GetPeerName(&a, &length) < static_cast<int>(sizeof(sockaddr_in)) || a.ss_family != AF_INET)
        return 0;
    return reinterpret_cast<const sockaddr_in*>(&a)->sin_addr.s_addr;
}

namespace {
std::atomic<uint32_t> guest_count{0};
}

TString WP_GuestName(const char* preferName)
{
    uint32_t n = guest_count.fetch_add(1);
    TString s;
    // The name is shown on pages as it is, so it must pass the same check as
    // any stored text.
    if (preferName && *preferName && !WP_VerifyInput(preferName, WP_MAX_INPUT))
        s.Format("%s(Guest%u)", preferName, n);
    else
        s.Format("Guest%u", n);
    return s;
}
