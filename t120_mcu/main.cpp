// The conference server program: t120_mcu [root [debug level]].
// SIGTERM, SIGINT and SIGHUP stop it as the "stop" command does; the exit
// status is non-zero when start-up failed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>

#include "MCU_Controller.h"

namespace {

MCU_Controller* node = nullptr;
sigset_t stopSignals;

void* SignalWaiter(void*)
{
    int sig = 0;
    while (sigwait(&stopSignals, &sig) == 0) {
        std::printf("Signal %d: stopping.\n", sig);
        std::fflush(stdout);
        node->Execute("stop", "", "");
    }
    return nullptr;
}

} // namespace

int main(int argc, char** argv)
{
    signal(SIGPIPE, SIG_IGN);
    if (chdir("/") != 0)
        std::perror("chdir /");
    setvbuf(stdout, nullptr, _IOLBF, 0);

    // Blocked before any thread exists, so only the waiter takes them.
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    static MCU_Controller controller;
    node = &controller;
    pthread_t waiter;
    if (pthread_create(&waiter, nullptr, SignalWaiter, nullptr) == 0)
        pthread_detach(waiter);

    int ret = controller.Start(argc, argv, 1, nullptr);
    sleep(1);
    return ret == 0 ? 0 : 1;
}
