#include "base/table_memory.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

// Table memory is handed out zeroed, aligned and without overlap, also when a request does not
// fit what is left of the current region or needs a mapping of its own.
TEST(TableMemory, ZeroedAlignedAndDisjoint) {
    struct Block {
        uint8_t* p;
        size_t n;
    };
    std::vector<Block> blocks;
    for (size_t n : {size_t{1}, size_t{100}, size_t{640} << 10, size_t{320} << 10, size_t{900} << 10,
                     size_t{3} << 20, size_t{64}}) {
        auto* p = static_cast<uint8_t*>(tableMemory(n, 64));
        ASSERT_NE(nullptr, p);
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(p) % 64) << n;
        for (size_t i = 0; i < n; i += 4093) EXPECT_EQ(0, p[i]) << n;
        EXPECT_EQ(0, p[n - 1]) << n;
        std::memset(p, 0xab, n);
        blocks.push_back({p, n});
    }
    for (size_t i = 0; i < blocks.size(); ++i)
        for (size_t j = i + 1; j < blocks.size(); ++j) {
            const bool apart = blocks[i].p + blocks[i].n <= blocks[j].p || blocks[j].p + blocks[j].n <= blocks[i].p;
            EXPECT_TRUE(apart) << i << " " << j;
        }
    double* d = tableArray<double>(1000);
    EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(d) % alignof(double));
    EXPECT_EQ(0.0, d[999]);
}
