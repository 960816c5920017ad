#pragma once
// The tumour/normal pairs the somatic callers' data-set tests share: tests/algo/zadu/
// make_duopile_pairs.sh on the realistic data set's reference at coverage 60, with tumours at
// purity 20% and 50% (a normal, tumour20.bam, tumour50.bam, somatic.tsv, the dbSNP/COSMIC/PON
// files and ref2.fa, the two-contig reference they are aligned to). Made once per data set,
// beside it, under a lock: a test that asks while another makes it waits, and every test and
// build flavour of the test command reads the same folder.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace testsupport {

// Puts the folder of the pairs in *dir, making them first when they are missing.
inline ::testing::AssertionResult tumourNormalSet(std::string* dir) {
    std::string ds;
    if (auto present = dataSetPresent(&ds); !present) return present;
    for (const char* tool : {"samtools", "bcftools", "bgzip", "tabix", "flock"})
        if (auto there = toolPresent(tool); !there) return there;
    const std::string d = derivedDataDir(ds, "duopile");
    if (!std::filesystem::exists(d + "/done")) {
        const std::string script = std::string(MORVATEL_TEST_DATA) + "/../algo/zadu/make_duopile_pairs.sh";
        // Checked again under the lock, so that a test that waited does not make it a second time.
        int st = 0;
        const std::string out = run("flock " + d + ".lock sh -c '[ -f " + d + "/done ] || { " + script + " " + d + " " +
                                        ds + "/ref.fa 60 20 50 && touch " + d + "/done; }' 2>&1",
                                    &st);
        if (st != 0) return ::testing::AssertionFailure() << "make_duopile_pairs.sh failed: " << out;
    }
    *dir = d;
    return ::testing::AssertionSuccess();
}

}  // namespace testsupport
