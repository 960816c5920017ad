// concurrency tests: ThreadCoopDepth.*:ThreadCoopFutures.*:ThreadCoopLifecycle.*:ThreadCoopStress.*
#include "base/coop/thread_coop.h"

#include "base/timer.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

// Waits until `n` threads wait for work in the pool. A waiter is counted under the pool's lock just
// before its wait releases that lock, so a task submitted after this returns finds it waiting.
// The bound only keeps a broken pool from hanging the test.
bool waitUntilSleeping(const thread_coop& pool, int n) {
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (pool.sleeping_count() != n) {
        if (std::chrono::steady_clock::now() > giveUp) return false;
        std::this_thread::yield();
    }
    return true;
}

// Records the order in which tasks ran (tasks here run on one thread unless stated otherwise).
struct Log {
    std::mutex m;
    std::vector<std::string> order;
    void add(const std::string& s) {
        std::lock_guard<std::mutex> l(m);
        order.push_back(s);
    }
};

TEST(ThreadCoopDepth, TaskRunsOneDeeperThanItsSubmitter) {
    thread_coop pool;
    int seen = -1, seen_sub = -1;
    auto f = pool.submit([&] {
        seen = thread_coop::depth();
        auto g = pool.submit([&] { seen_sub = thread_coop::depth(); });
        std::vector<std::future<void>> v;
        v.push_back(std::move(g));
        pool.wait_all(v.begin(), v.end());
    });
    pool.run(0);
    f.get();
    EXPECT_EQ(seen, 1);
    EXPECT_EQ(seen_sub, 2);
    EXPECT_EQ(thread_coop::depth(), 0);
}

TEST(ThreadCoopDepth, DeeperQueuesFirstAndFifoWithinAQueue) {
    thread_coop pool;
    Log log;
    auto put = [&](int depth, const std::string& name) {
        thread_coop::nesting_scope s(depth);
        pool.submit([&log, name] { log.add(name); });
    };
    put(0, "a0");
    put(1, "a1");
    put(3, "a3");
    put(0, "b0");
    put(1, "b1");
    put(3, "b3");
    pool.run(0);
    EXPECT_EQ(log.order, (std::vector<std::string>{"a3", "b3", "a1", "b1", "a0", "b0"}));
}

// A helper at depth 1 must leave queue 0 alone even when it is the only queued work: that is
// what keeps a waiting walker from starting another walker or an open/close task.
TEST(ThreadCoopDepth, HelperAtDepthOneNeverRunsOuterTask) {
    thread_coop pool;
    std::atomic<bool> outer_ran{false};
    pool.submit([&] { outer_ran = true; });
    {
        thread_coop::nesting_scope s(1);
        pool.run(0);
        EXPECT_FALSE(outer_ran);
        thread_coop::task_type slot;
        EXPECT_FALSE(pool.dequeue(slot, 0));
    }
    pool.run(0);
    EXPECT_TRUE(outer_ran);
}

// The walker pattern: a depth-1 task submits sub-tasks and waits for them, helping. It must run
// its own sub-tasks (queue 1) and never the unrelated outer task queued before them.
TEST(ThreadCoopDepth, WaitingTaskHelpsWithOwnSubTasksOnly) {
    thread_coop pool;
    Log log;
    auto walker = pool.submit([&] {
        log.add("walker");
        pool.submit([&] { log.add("unrelated-outer-from-inside"); });  // lands in queue 1
        std::vector<std::future<void>> subs;
        for (int i = 0; i < 3; ++i) subs.push_back(pool.submit([&log, i] { log.add("sub" + std::to_string(i)); }));
        pool.wait_all(subs.begin(), subs.end());
        log.add("walker-done");
    });
    pool.submit([&] { log.add("outer"); });
    pool.run(0);
    walker.get();
    EXPECT_EQ(log.order, (std::vector<std::string>{"walker", "unrelated-outer-from-inside", "sub0", "sub1", "sub2",
                                                   "walker-done", "outer"}));
}

// With real workers: tasks at depth 1 wait on sub-tasks while outer tasks sit in queue 0; no
// outer task may start on a thread whose current depth is 1 or more.
TEST(ThreadCoopDepth, WorkersHelpingNeverTakeShallowerWork) {
    thread_coop pool;
    std::atomic<int> violations{0}, outer_runs{0};
    pool.start_workers(4);
    std::vector<std::future<void>> outers;
    for (int i = 0; i < 40; ++i) {
        outers.push_back(pool.submit([&] {
            thread_local int running_outer = 0;
            if (running_outer) ++violations;  // an outer task started inside another one
            ++running_outer;
            ++outer_runs;
            std::vector<std::future<void>> subs;
            for (int j = 0; j < 20; ++j)
                subs.push_back(pool.submit([] {
                    std::atomic<int> x{0};
                    for (int k = 0; k < 1000; ++k) x.fetch_add(k, std::memory_order_relaxed);
                }));
            pool.wait_all(subs.begin(), subs.end());
            --running_outer;
        }));
    }
    pool.wait_all(outers.begin(), outers.end());
    pool.shutdown();
    EXPECT_EQ(outer_runs, 40);
    EXPECT_EQ(violations, 0);
}

TEST(ThreadCoopFutures, ExceptionIsStoredAndPoolKeepsWorking) {
    thread_coop pool;
    pool.start_workers(2);
    auto bad = pool.submit([] { throw std::runtime_error("boom"); });
    EXPECT_THROW(
        {
            try {
                bad.get();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "boom");
                throw;
            }
        },
        std::runtime_error);
    std::atomic<int> n{0};
    std::vector<std::future<void>> v;
    for (int i = 0; i < 10; ++i) v.push_back(pool.submit([&] { ++n; }));
    pool.wait_all(v.begin(), v.end());
    EXPECT_EQ(n, 10);
    pool.shutdown();
}

TEST(ThreadCoopFutures, WaitAllRethrowsFirstFailureInSubmissionOrder) {
    thread_coop pool;
    std::vector<std::future<void>> v;
    std::atomic<int> ran{0};
    v.push_back(pool.submit([&] { ++ran; }));
    v.push_back(pool.submit([&] { ++ran; throw std::logic_error("first"); }));
    v.push_back(pool.submit([&] { ++ran; }));
    v.push_back(pool.submit([&] { ++ran; throw std::runtime_error("second"); }));
    try {
        pool.wait_all(v.begin(), v.end());
        FAIL() << "no exception";
    } catch (const std::logic_error& e) {
        EXPECT_STREQ(e.what(), "first");
    }
    EXPECT_EQ(ran, 4);  // every task ran before anything was rethrown
}

TEST(ThreadCoopFutures, DestroyedPoolBreaksPromisesOfQueuedTasks) {
    std::future<void> f;
    {
        thread_coop pool;
        f = pool.submit([] {});
    }
    try {
        f.get();
        FAIL() << "no exception";
    } catch (const std::future_error& e) {
        EXPECT_EQ(e.code(), std::future_errc::broken_promise);
    }
}

TEST(ThreadCoopLifecycle, RunZeroOnEmptyPoolReturnsAtOnce) {
    thread_coop pool;  // keepalive held by the owner
    pool.run(0);
    thread_coop::task_type slot;
    EXPECT_FALSE(pool.dequeue(slot, 0));
}

TEST(ThreadCoopLifecycle, DequeueWithTimeoutGivesUpWhileHeld) {
    thread_coop pool;
    thread_coop::task_type slot;
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(pool.dequeue(slot, 30));
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(30));
}

TEST(ThreadCoopLifecycle, ReleaseDrainsQueuedWorkBeforeWorkersLeave) {
    thread_coop pool;
    std::atomic<int> n{0};
    for (int i = 0; i < 200; ++i) pool.submit([&] { ++n; });
    std::atomic<bool> go{false};
    // Workers are held in their start-up job until the owner has released the pool, so every
    // task is still queued when the pool is released.
    pool.start_workers(3, [&] {
        while (!go) std::this_thread::yield();
    });
    std::thread releaser([&] { pool.shutdown(); });
    go = true;
    releaser.join();
    EXPECT_EQ(n, 200);
    EXPECT_EQ(pool.worker_count(), 0u);
    // The pool lives on without workers: the owner can still run work itself.
    auto f = pool.submit([&] { ++n; });
    pool.run(0);
    f.get();
    EXPECT_EQ(n, 201);
}

TEST(ThreadCoopLifecycle, IdleWorkerWakesForNewWorkAndTimesItsWait) {
    TimerStat* idle = getTimer("thread_coop_test idle");  // process-wide: compare differences
    const uint64_t calls = idle->calls.load(), real = idle->real.load();
    thread_coop pool(idle);
    pool.start_workers(1);
    ASSERT_TRUE(waitUntilSleeping(pool, 1));
    // The worker is asleep: keep it so for a measurable time (what is measured, not a wait for it).
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::atomic<bool> ran{false};
    auto f = pool.submit([&] { ran = true; });
    f.wait();  // no helping: only the worker can run it
    EXPECT_TRUE(ran);
    pool.shutdown();
    EXPECT_GE(idle->calls.load() - calls, 1u);
    EXPECT_GE(idle->real.load() - real, 20000u);  // microseconds: at least most of the 30 ms asleep
}

// One task wakes one idle worker, not all of them: a burst of small tasks must not make every
// sleeping worker fight for the lock. Each wake-up counts one call in the idle timer; the woken
// worker runs the task and goes back to sleep, which counts nothing until it wakes again.
TEST(ThreadCoopLifecycle, OneTaskWakesOneIdleWorker) {
    TimerStat* idle = getTimer("thread_coop_test wake one");
    thread_coop pool(idle);
    pool.start_workers(8);
    ASSERT_TRUE(waitUntilSleeping(pool, 8));
    const uint64_t before = idle->calls.load();
    for (int i = 0; i < 3; ++i) {
        auto f = pool.submit([] {});
        f.wait();  // no helping: a worker has to wake for it
        ASSERT_TRUE(waitUntilSleeping(pool, 8));  // the woken worker went back to sleep
    }
    const uint64_t wakes = idle->calls.load() - before;
    pool.shutdown();
    EXPECT_GE(wakes, 1u);
    EXPECT_LE(wakes, 4u) << "every task woke several workers";
}

// A thread serving deeper queues with a timeout (a helper at depth 3) sleeps on the same
// condition variable as the depth-0 workers. A depth-0 task must still reach a worker at once:
// a single wake-up that went to the deeper thread would leave it queued until that thread's
// timeout, and the worker asleep for good.
TEST(ThreadCoopLifecycle, DeeperWaiterDoesNotSwallowTheWakeUp) {
    thread_coop pool;
    std::thread deep([&] {
        thread_coop::nesting_scope scope(3);
        pool.run(4000);
    });
    EXPECT_TRUE(waitUntilSleeping(pool, 1));  // the deep thread waits first
    pool.start_workers(1);
    EXPECT_TRUE(waitUntilSleeping(pool, 2));
    std::atomic<bool> ran{false};
    auto f = pool.submit([&] { ran = true; });
    EXPECT_EQ(f.wait_for(std::chrono::milliseconds(2500)), std::future_status::ready);
    // And a depth-3 task reaches the deep thread (or the worker) as well.
    std::future<void> g;
    {
        thread_coop::nesting_scope scope(3);
        g = pool.submit([] {});
    }
    EXPECT_EQ(g.wait_for(std::chrono::milliseconds(2500)), std::future_status::ready);
    pool.shutdown();
    deep.join();
    EXPECT_TRUE(ran);
}

TEST(ThreadCoopStress, ManyNestedTasksAllRunOnce) {
    thread_coop pool;
    pool.start_workers(8);
    std::atomic<long> sum{0};
    std::vector<std::future<void>> top;
    for (int i = 0; i < 200; ++i) {
        top.push_back(pool.submit([&pool, &sum, i] {
            std::vector<std::future<void>> mid;
            for (int j = 0; j < 10; ++j) {
                mid.push_back(pool.submit([&pool, &sum, i, j] {
                    std::vector<std::future<void>> leaf;
                    for (int k = 0; k < 5; ++k) leaf.push_back(pool.submit([&sum, i, j, k] { sum += i * 100 + j * 10 + k; }));
                    pool.wait_all(leaf.begin(), leaf.end());
                }));
            }
            pool.wait_all(mid.begin(), mid.end());
        }));
    }
    pool.wait_all(top.begin(), top.end());
    pool.shutdown();
    long expect = 0;
    for (int i = 0; i < 200; ++i)
        for (int j = 0; j < 10; ++j)
            for (int k = 0; k < 5; ++k) expect += i * 100 + j * 10 + k;
    EXPECT_EQ(sum, expect);
}

TEST(ThreadCoopDeathTest, SubmittingPastTheLastQueueStopsTheProcess) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            thread_coop pool;
            thread_coop::nesting_scope s(7);
            pool.submit([&] { pool.submit([] {}); });  // the task runs at depth 8
            pool.run(0);
        },
        "nested < \\(int\\)taskq.size\\(\\)");
}

}  // namespace

// hasWorkers asks whether submitted work runs without its owner; runsParallel whether it can
// overlap the owner's own. A single worker answers the two differently.
TEST(ThreadCoopLifecycle, HasWorkersAndRunsParallelByWorkerCount) {
    EXPECT_FALSE(hasWorkers(nullptr));
    EXPECT_FALSE(runsParallel(nullptr));
    struct Case {
        int workers;
        bool has, parallel;
    } cases[] = {{0, false, false}, {1, true, false}, {2, true, true}, {4, true, true}};
    for (const Case& c : cases) {
        thread_coop pool;
        if (c.workers > 0) pool.start_workers(c.workers);
        EXPECT_EQ(hasWorkers(&pool), c.has) << c.workers;
        EXPECT_EQ(runsParallel(&pool), c.parallel) << c.workers;
        pool.shutdown();
    }
}
