// The comparisons the end-to-end tests make between our output and a peer's: two empty sides (a
// missing tool, a failed pipeline, an empty file) must fail, not agree.
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/test_files.h"

TEST(CompareOutputs, EmptyOutputNeverComparesEqual) {
    EXPECT_NONFATAL_FAILURE(testsupport::digest("true"), "printed nothing");
    EXPECT_NONFATAL_FAILURE(testsupport::digest("exit 3"), "printed nothing");  // a failed pipeline
    EXPECT_FALSE(testsupport::sameOutput("true", "true"));
    EXPECT_FALSE(testsupport::sameOutput("echo a", "true"));
    EXPECT_FALSE(testsupport::sameOutput("true", "echo a"));
}

TEST(CompareOutputs, DigestsAndComparisonsTellOutputsApart) {
    EXPECT_EQ(testsupport::digest("printf 'a\\nb\\n'"), testsupport::digest("printf 'a\\n'; printf 'b\\n'"));
    EXPECT_NE(testsupport::digest("printf 'a\\nb\\n'"), testsupport::digest("printf 'b\\na\\n'"));
    EXPECT_EQ(testsupport::digest("seq 3").substr(0, 7), "3 lines");
    EXPECT_TRUE(testsupport::sameOutput("seq 5", "printf '1\\n2\\n3\\n4\\n5\\n'"));
    const ::testing::AssertionResult differ = testsupport::sameOutput("seq 5", "seq 4; echo 6");
    EXPECT_FALSE(differ);
    EXPECT_NE(std::string(differ.message()).find("from byte 8"), std::string::npos) << differ.message();
}
