// The web server as the program runs it, for load tests: loads
// libwebsrv.so beside this program, serves a document root on a loopback
// port, and runs until SIGINT or SIGTERM. With "vrl" the page module
// answers ".vrl" URLs, for template pages against static files.
//
// Usage: web_bench_host PORT DOCUMENT_ROOT [vrl]
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "TModule.h"
#include "WS_Interface.h"
#include "WebModule.h"

int main(int argc, char** argv)
{
    const bool pages_wanted = argc == 4 && std::strcmp(argv[3], "vrl") == 0;
    if (argc != 3 && !pages_wanted) {
        std::fprintf(stderr, "usage: %s PORT DOCUMENT_ROOT [vrl]\n", argv[0]);
        return 2;
    }
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);
    signal(SIGPIPE, SIG_IGN);

    TModule library;
    auto create = reinterpret_cast<WS_CreateProvider_Func>(
        library.LoadAndGetProcAddress(WS_LIBRARY_NAME, WS_CREATE_PROVIDER_SYMBOL));
    WS_Prvoider_SAP* web = nullptr;
    if (!create || create(&web, nullptr) != 0) {
        std::fprintf(stderr, "cannot start the web server library\n");
        return 1;
    }
    web->SetOption(WS_OPT_DOCUMENT_ROOT, argv[2], 0);
    const int keep_alive = 1000;  // nginx's keepalive_requests
    web->SetOption(WS_OPT_MAX_KEEP_ALIVE, &keep_alive, int(sizeof keep_alive));
    WebModule_vrl pages;
    if (pages_wanted)
        web->AddModule("vrl", &pages);
    const int r = web->Listen("127.0.0.1", unsigned(std::atoi(argv[1])), 0, 0);
    if (r != 0) {
        std::fprintf(stderr, "listen failed: %d\n", r);
        web->Destroy();
        return 1;
    }
    int sig = 0;
    sigwait(&stop, &sig);
    web->Destroy();
    return 0;
}
