// The CRAM writer's kept byte buffers: a take gives an empty buffer with at least the room asked
// for, and a buffer given back is handed to one taker only, even when threads take and give at
// once (an encode task fills buffers while the writing thread gives others back).
// concurrency tests: CramBuffers.ThreadsNeverShareABuffer
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "readdata/cram/cram_buffers.h"

namespace {

TEST(CramBuffers, TakeGivesEmptyRoomAndGiveEmpties) {
    for (size_t room : {size_t(0), size_t(100), size_t(64) << 10, size_t(3) << 20}) {
        std::vector<uint8_t> b = cram_buffer_take(room);
        EXPECT_TRUE(b.empty());
        EXPECT_GE(b.capacity(), room);
        b.assign(room, 7);
        cram_buffer_give(b);
        EXPECT_TRUE(b.empty());
        EXPECT_EQ(0u, b.capacity());
        std::vector<uint8_t> again = cram_buffer_take(room);  // a kept one comes back emptied
        EXPECT_TRUE(again.empty());
        EXPECT_GE(again.capacity(), room);
        cram_buffer_give(again);
    }
}

TEST(CramBuffers, ThreadsNeverShareABuffer) {
    constexpr int kThreads = 6, kRounds = 300;
    std::vector<int> bad(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++)
        threads.emplace_back([t, &bad] {
            for (int r = 0; r < kRounds; r++) {
                size_t room = (size_t(64) << 10) * (size_t)(1 + (t + r) % 5);
                std::vector<uint8_t> a = cram_buffer_take(room), b = cram_buffer_take(room / 2 + 1);
                a.assign(room, (uint8_t)(2 * t));
                b.assign(room / 2 + 1, (uint8_t)(2 * t + 1));
                std::this_thread::yield();
                for (uint8_t x : a) bad[(size_t)t] += x != 2 * t;
                for (uint8_t x : b) bad[(size_t)t] += x != 2 * t + 1;
                cram_buffer_give(r % 2 ? a : b);
                cram_buffer_give(r % 2 ? b : a);
            }
        });
    for (auto& th : threads) th.join();
    for (int t = 0; t < kThreads; t++) EXPECT_EQ(0, bad[(size_t)t]) << "thread " << t;
}

}  // namespace
