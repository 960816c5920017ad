#pragma once
// The simulated copy-number set of tests/data/cnv/make-cnv-set.sh on its three longest contigs
// (a one-copy deletion, a tandem duplication, a whole-contig gain and a copy-neutral LOH), made
// once per test run beside the shared data set, under a lock, for every test that needs it; and
// the CNV run on it every test of the set starts from (the panel of the six normals and the
// tumour's calls against it), run once per build flavour and test command (support/run_cache.h).

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/run_cache.h"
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

// Our panel of the six normals (dir/pon.h5) and the tumour's calls against it at 8 threads
// (dir/cnv.seg and its tangent-normalised ratios dir/cnv.seg.tn.tsv). Every test of the set starts
// from this same pair of runs: the first test of the test command runs them, the others (and the
// tests that wait on its lock) take its files. False, with the driver's messages in *log, when a
// run failed.
inline bool panelAndTumourCalls(const std::string& set, const std::string& dir, std::string* log) {
    const std::string driver = MORVATEL_DRIVER;
    std::string inputs;
    for (int i = 1; i <= 6; ++i) inputs += " -i " + set + "/n" + std::to_string(i) + ".bam";
    int st = 0;
    *log = testsupport::runShared({driver + " -t 8 -r " + set + "/ref.fa" + inputs + " --algo CNV --target " + set +
                                       "/t.bed --create_pon " + dir + "/pon.h5 2>&1",
                                   {dir + "/pon.h5"},
                                   {},
                                   {}},
                                  &st);
    if (st != 0) return false;
    *log = testsupport::runShared({driver + " -t 8 -r " + set + "/ref.fa -i " + set + "/tumour.bam --algo CNV --pon " +
                                       dir + "/pon.h5 " + dir + "/cnv.seg 2>&1",
                                   {dir + "/cnv.seg", dir + "/cnv.seg.tn.tsv"},
                                   {},
                                   {}},
                                  &st);
    return st == 0;
}

}  // namespace cnvtest
