#include <gtest/gtest.h>

#include <string>

#include "support/test_files.h"

// The driver binary this build made starts, and with no arguments prints its usage on standard
// error only.
TEST(Skeleton, DriverRuns) {
    int st = -1;
    const std::string out = testsupport::run(MORVATEL_DRIVER " 2>/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(out, "");
    const std::string err = testsupport::run(MORVATEL_DRIVER " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err.rfind("Usage: ", 0), 0u) << err;
    EXPECT_NE(err.find("driver --help algo\n"), std::string::npos) << err;
}
