#include <gtest/gtest.h>
#include <cstdlib>

TEST(Skeleton, DriverRuns) {
    EXPECT_EQ(std::system(MORVATEL_DRIVER " > /dev/null"), 0);
}
