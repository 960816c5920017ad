#include "base/coop/thread_coop.h"

#include "base/sysinfo.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/timer.h"

namespace {

thread_local int nested = 0;

using Clock = std::chrono::steady_clock;

[[noreturn]] void depthOverflow() {
    std::fprintf(stderr, "%s:%d: assertion failed: nested < (int)taskq.size()\n", __FILE__, __LINE__);
    std::abort();
}

}  // namespace

thread_coop::thread_coop(TimerStat* idle_) : taskq(queue_count), idle(idle_) {}

thread_coop::~thread_coop() = default;

int thread_coop::depth() { return nested; }

thread_coop::nesting_scope::nesting_scope(int d) : saved_(nested) {
    if (d < 0 || d >= queue_count) depthOverflow();
    nested = d;
}

thread_coop::nesting_scope::~nesting_scope() { nested = saved_; }

void thread_coop::enqueue(task_type task) {
    // Checked in every build: a task queued past the last queue would be lost for good.
    if (nested >= (int)taskq.size()) depthOverflow();
    // Wake one waiter per task: it takes this task, or finds it gone to a running thread (which
    // then serves the queues anyway) and sleeps again. One condition variable serves waiters of
    // every depth, so a single wake-up may only go out when every waiter could take the task;
    // otherwise it could reach a deeper waiter that must leave the task alone while an eligible
    // one sleeps on, and all are woken instead. In practice the waiters are the idle workers,
    // all at depth 0, and a burst of n tasks wakes n of them.
    enum { kNone, kOne, kAll } wake = kNone;
    {
        std::lock_guard<std::mutex> lock(mutex);
        int eligible = 0;
        for (int d = 0; d <= nested; ++d) eligible += sleeping[d];
        if (eligible > 0) wake = eligible == sleepers.load(std::memory_order_relaxed) ? kOne : kAll;
        taskq[nested].push_back(std::move(task));
    }
    // Woken after the lock is let go, so the waiter does not wake only to block on it at once.
    // The waiter counted above is still waiting: it can only leave the wait through the lock,
    // which it then takes after the task is queued, or through a wake-up that has the same effect.
    if (wake == kOne) cond.notify_one();
    else if (wake == kAll) cond.notify_all();
}

std::future<void> thread_coop::submit(std::function<void()> fn) {
    task_type task(std::move(fn));
    std::future<void> fut = task.get_future();
    enqueue(std::move(task));
    return fut;
}

bool thread_coop::dequeue(task_type& slot, int timeout_ms) {
    std::unique_lock<std::mutex> lock(mutex);
    const Clock::time_point now = Clock::now();
    const bool has_deadline = timeout_ms >= 0;
    const Clock::time_point deadline = now + std::chrono::milliseconds(has_deadline ? timeout_ms : 0);
    const int depth = nested;
    for (;;) {
        for (int q = (int)taskq.size() - 1; q >= depth; --q) {
            if (!taskq[q].empty()) {
                slot = std::move(taskq[q].front());
                taskq[q].pop_front();
                return true;
            }
        }
        if (has_deadline && Clock::now() >= deadline) return false;
        if (keepalive < 1) return false;
        // A wake-up sent after the lock was let go (see enqueue) may have reached this thread
        // while the task it announced sits in a queue too shallow for it: pass it on to the
        // waiters that may take it.
        for (int q = 0; q < depth; ++q) {
            if (taskq[q].empty()) continue;
            int eligible = 0;
            for (int d = 0; d <= q; ++d) eligible += sleeping[d];
            if (eligible > 0) {
                cond.notify_all();
                break;
            }
        }
        // Only real waits are timed (a null record times nothing), never the fast path.
        ScopedTimer idleTime(idle);
        ++sleeping[depth];
        ++sleepers;
        if (has_deadline) {
            cond.wait_until(lock, deadline);
        } else {
            cond.wait_until(lock, Clock::now() + std::chrono::hours(1));
        }
        --sleeping[depth];
        --sleepers;
        idleTime.stop();
    }
}

void thread_coop::run(int timeout_ms) {
    task_type task;
    while (dequeue(task, timeout_ms)) {
        ++nested;
        struct Restore {
            ~Restore() { --nested; }
        } restore;
        task();
    }
}

void thread_coop::worker(std::function<void()> startup) {
    adviseThreadHeap();
    if (startup) startup();
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (--keepalive <= 0) cond.notify_all();
    }
    run(-1);
}

void thread_coop::release() {
    std::lock_guard<std::mutex> lock(mutex);
    if (--keepalive <= 0) cond.notify_all();
}

void thread_coop::start_workers(int n, const std::function<void()>& startup) {
    for (int i = 0; i < n; ++i) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++keepalive;
        }
        workers.emplace_back([this, startup] { worker(startup); });
    }
}

void thread_coop::shutdown() {
    release();
    for (std::thread& t : workers) t.join();
    workers.clear();
    std::lock_guard<std::mutex> lock(mutex);
    ++keepalive;
}
