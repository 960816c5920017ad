#include "base/stop_signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <mutex>
#include <thread>

#include "base/child_processes.h"
#include "base/temp_files.h"

namespace {

// The stop signals the process does not ignore. One ignored at the start (SIGHUP under nohup,
// SIGINT for a background job of a shell) stays ignored: blocked, it would be kept pending and
// taken by sigwait instead of being dropped.
sigset_t stopSignals() {
    sigset_t set;
    sigemptyset(&set);
    for (const int sig : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction current;
        if (::sigaction(sig, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        sigaddset(&set, sig);
    }
    return set;
}

[[noreturn]] void waitForStopSignal(sigset_t set) {
    int sig = 0;
    while (sigwait(&set, &sig) != 0) {
    }
    // A failed task may be ending the run already; the files go either way, and the signal
    // decides the status.
    beginEnding();
    // The children first: an aligner still running would write into the files removed next.
    endChildren();
    TempFiles::removeAll();
    ::signal(sig, SIG_DFL);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, sig);
    ::pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    ::raise(sig);
    // Not reached: the default action of the three signals ends the process.
    ::_exit(128 + sig);
}

}  // namespace

void handleStopSignals() {
    static std::once_flag once;
    std::call_once(once, [] {
        const sigset_t set = stopSignals();
        ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
        std::thread(waitForStopSignal, set).detach();
    });
}
