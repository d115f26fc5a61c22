// The conference server program: t120_mcu [root [debug level]].
// SIGTERM, SIGINT and SIGHUP stop it as the "stop" command does; the exit
// status is non-zero when start-up failed.
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>

#include "MCU_Controller.h"

namespace {

MCU_Controller* node = nullptr;
sigset_t stopSignals;
std::atomic<bool> done{false};

void* SignalWaiter(void*)
{
    int sig = 0;
    while (sigwait(&stopSignals, &sig) == 0) {
        if (done.load())
            break;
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
    const bool waiting = pthread_create(&waiter, nullptr, SignalWaiter, nullptr) == 0;

    int ret = controller.Start(argc, argv, 1, nullptr);
    // The waiter ends before the process does: it ran library code whose
    // thread-local storage went with the unloaded libraries.
    if (waiting) {
        done.store(true);
        pthread_kill(waiter, SIGHUP);
        pthread_join(waiter, nullptr);
    }
    sleep(1);
    return ret == 0 ? 0 : 1;
}
