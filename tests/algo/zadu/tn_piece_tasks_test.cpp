// The pieces in flight of the tumour/normal region pipeline: works run side by side on the pool,
// finishes one after the other on the owner's thread in the order the pieces came; the number in
// flight stays bounded and the lowest held position is known; a failing work or finish ends with
// no task of the owner still running.
// concurrency tests: TnPieceTasks.*
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "algo/zadu/tn_piece_tasks.h"
#include "base/coop/thread_coop.h"

namespace {

struct Pool {
    explicit Pool(int workers) {
        pool = std::make_unique<thread_coop>();
        pool->start_workers(workers);
    }
    ~Pool() { pool->shutdown(); }
    std::unique_ptr<thread_coop> pool;
};

// A work that takes a little while, longer for the earlier pieces, so that later ones end first.
void busy(int i) { std::this_thread::sleep_for(std::chrono::microseconds(200 * (i % 7 == 0 ? 20 : 1))); }

}  // namespace

TEST(TnPieceTasks, FinishesInOrderOnTheOwnerWithAtMostTheLimitInFlight) {
    Pool p(3);
    for (const size_t limit : {1u, 2u, 6u}) {
        SCOPED_TRACE(limit);
        TnPieceTasks tasks(p.pool.get(), limit);
        const std::thread::id owner = std::this_thread::get_id();
        constexpr int kPieces = 60;
        std::vector<int> worked(kPieces, 0), finished;
        std::atomic<int> running{0}, most{0};
        for (int i = 0; i < kPieces; ++i) {
            tasks.add(
                [&, i] {
                    const int now = ++running;
                    for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                    }
                    busy(kPieces - i);
                    worked[(size_t)i] = 1;
                    --running;
                },
                [&, i] {
                    EXPECT_EQ(std::this_thread::get_id(), owner);
                    EXPECT_EQ(worked[(size_t)i], 1) << "a finish runs after its work";
                    finished.push_back(i);
                },
                (Locus)(1000 + 10 * i));
            // Every fifth piece ends a flush, as the engine does after each window.
            if (i % 5 != 4) continue;
            tasks.finishDone();
            EXPECT_LE(tasks.inFlight(), limit);
            if (!tasks.empty()) {
                EXPECT_EQ(tasks.heldFrom(LOCUS_END), (Locus)(1000 + 10 * finished.size())) << "the oldest in flight";
            }
            EXPECT_EQ(tasks.heldFrom(5), 5u) << "never above the caller's own";
        }
        tasks.finishAll();
        EXPECT_TRUE(tasks.empty());
        EXPECT_EQ(tasks.heldFrom(77), 77u);
        ASSERT_EQ(finished.size(), (size_t)kPieces);
        for (int i = 0; i < kPieces; ++i) EXPECT_EQ(finished[(size_t)i], i);
        if (limit > 1) {
            EXPECT_GT(most.load(), 1) << "works overlap";
        }
    }
}

TEST(TnPieceTasks, AFailureEndsEveryTaskBeforeItLeaves) {
    Pool p(3);
    struct Case {
        const char* what;
        int failingWork, failingFinish;
        int finishedBefore;  // finishes that ran: those of the pieces before the failing one
    } cases[] = {
        {"a work throws", 4, -1, 4},
        {"a finish throws", -1, 6, 6},
        {"the first work throws", 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TnPieceTasks tasks(p.pool.get(), 100);
        std::atomic<int> started{0}, ended{0};
        int finished = 0;
        for (int i = 0; i < 12; ++i)
            tasks.add(
                [&, i] {
                    ++started;
                    busy(i + 1);
                    ++ended;
                    if (i == c.failingWork) throw std::runtime_error("work failed");
                },
                [&, i] {
                    if (i == c.failingFinish) throw std::runtime_error("finish failed");
                    ++finished;
                },
                0);
        EXPECT_THROW(tasks.finishAll(), std::runtime_error);
        EXPECT_EQ(started.load(), ended.load()) << "no work still running";
        EXPECT_EQ(ended.load(), 12) << "every queued work ran";
        EXPECT_EQ(finished, c.finishedBefore);
        EXPECT_TRUE(tasks.empty()) << "the rest are dropped unfinished";
    }
}

TEST(TnPieceTasks, DroppedUnfinishedTheTasksStillEndFirst) {
    Pool p(2);
    std::atomic<int> ended{0};
    int finished = 0;
    {
        TnPieceTasks tasks(p.pool.get(), 100);
        for (int i = 0; i < 8; ++i)
            tasks.add(
                [&, i] {
                    busy(i + 1);
                    ++ended;
                },
                [&] { ++finished; }, 0);
    }
    EXPECT_EQ(ended.load(), 8);
    EXPECT_EQ(finished, 0);
}
