#pragma once
// The simulated copy-number set of tests/data/cnv/make-cnv-set.sh on its three longest contigs
// (a one-copy deletion, a tandem duplication, a whole-contig gain and a copy-neutral LOH), made
// once per test run beside the shared data set, under a lock, for every test that needs it.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace cnvtest {

inline std::string copyNumberSet(const std::string& ds) {
    const std::string out = testsupport::derivedDataDir(ds, "dosecall-set");
    if (!std::filesystem::exists(out + "/truth.bed")) {
        int st = 0;
        // Braces: a set made meanwhile by another test must skip the move as well as the making.
        const std::string log = testsupport::run("flock " + out + ".lock sh -c '[ -f " + out + "/truth.bed ] || { " +
                                                     std::string(MORVATEL_TEST_DATA) + "/cnv/make-cnv-set.sh " + out +
                                                     ".tmp --contigs 3 --threads 4 && mv " + out + ".tmp " + out +
                                                     "; }' 2>&1",
                                                 &st);
        EXPECT_EQ(st, 0) << log;
    }
    return out;
}

}  // namespace cnvtest
