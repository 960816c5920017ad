/*
 * Keeps the pids of running children in a fixed table of atomics and ends them on request.
 * registerChild and releaseChild claim and free slots by compare-and-swap, so threads need no
 * lock, and endChildren works on a local copy of the table.
 */
#include "base/child_processes.h"

#include <signal.h>
#include <sys/wait.h>
#include <time.h>

#include <atomic>
#include <cerrno>

namespace {

constexpr int kSlots = 64;
// Zero marks a free slot; static storage starts them all free.
std::atomic<pid_t> gChildren[kSlots];
static_assert(std::atomic<pid_t>::is_always_lock_free, "the registry is read in signal handlers");

// Whether the child has ended: reaped here, or already reaped by the thread that started it.
bool ended(pid_t pid) {
    int status = 0;
    // WNOHANG gives 0 while the child still runs, so only its own pid or ECHILD counts as ended.
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    return r == pid || (r < 0 && errno == ECHILD);
}

}  // namespace

bool registerChild(pid_t pid) {
    for (std::atomic<pid_t>& slot : gChildren) {
        pid_t empty = 0;
        if (slot.compare_exchange_strong(empty, pid)) return true;
    }
    return false;
}

void releaseChild(pid_t pid) {
    for (std::atomic<pid_t>& slot : gChildren) {
        pid_t expected = pid;
        if (slot.compare_exchange_strong(expected, 0)) return;
    }
}

void endChildren() {
    const int savedErrno = errno;
    pid_t pids[kSlots];
    int n = 0;
    for (std::atomic<pid_t>& slot : gChildren) {
        const pid_t pid = slot.load();
        // Skipping zero matters: kill with pid 0 would signal the caller's own process group.
        if (pid > 0) pids[n++] = pid;
    }
    for (int i = 0; i < n; ++i) ::kill(-pids[i], SIGTERM);
    // Up to two seconds for SIGTERM to take effect, then SIGKILL for the rest.
    const struct timespec step = {0, 10 * 1000 * 1000};
    // Rounds 0 to 199 each sleep 10 ms, 2 s in total. Round 200 reaps or kills whatever is left,
    // so `all` stays true and the loop ends there.
    for (int round = 0; round <= 200; ++round) {
        bool all = true;
        for (int i = 0; i < n; ++i) {
            if (pids[i] == 0) continue;
            if (ended(pids[i])) {
                pids[i] = 0;
            } else if (round == 200) {
                ::kill(-pids[i], SIGKILL);
                int status = 0;
                while (::waitpid(pids[i], &status, 0) < 0 && errno == EINTR) {
                }
            } else {
                all = false;
            }
        }
        if (all) break;
        ::nanosleep(&step, nullptr);
    }
    // The interrupted code may be about to read errno, so a handler must leave it unchanged.
    errno = savedErrno;
}
