#pragma once
// The tumour/normal structural-variant data set of the SV stage tests: bench/make-sv-dataset.sh
// at coverage 15 on the realistic data set's first contigs up to 1.5 Mb (which hold the planted
// set as the whole reference does, at a third of the reads to align), made once beside the data
// set under a lock and reused by every test and flavour of the test command.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_files.h"

namespace svtest {

inline const std::string& sourceDir() {
    static const std::string dir = std::string(MORVATEL_TEST_DATA) + "/../..";
    return dir;
}

// Puts the set's folder (ref.fa, TUMOR.bam, NORMAL.bam, CONTROL.bam, sv_truth.vcf) in *set,
// making it first when it is missing.
inline ::testing::AssertionResult svDataSet(std::string* set) {
    std::string ds;
    if (auto present = testsupport::dataSetPresent(&ds); !present) return present;
    for (const char* t : {"python3", "dwgsim", "bwa", "samtools", "tabix", "bgzip", "bcftools", "flock"})
        if (auto tool = testsupport::toolPresent(t); !tool) return tool;
    *set = ds + ".sv15-1500000-seed3";
    if (std::filesystem::exists(*set + "/CONTROL.bam.bai")) return ::testing::AssertionSuccess();
    std::string contigs;
    long total = 0;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(ds + "/ref.fa.fai"))) {
        if (total >= 1500000) break;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) return ::testing::AssertionFailure() << "bad .fai line: " << line;
        contigs += " " + line.substr(0, tab);
        total += std::stol(line.substr(tab + 1));
    }
    int st = 0;
    const std::string ref = *set + ".ref.fa";
    const std::string out = testsupport::run(
        "flock " + *set + ".lock sh -c '[ -f " + *set + "/CONTROL.bam.bai ] && exit 0; samtools faidx " + ds +
            "/ref.fa" + contigs + " > " + ref + ".part && mv " + ref + ".part " + ref + " && exec " + sourceDir() +
            "/bench/make-sv-dataset.sh " + *set + " --ref " + ref + " --coverage 15 --seed 3 --threads 4' 2>&1",
        &st);
    if (st != 0) return ::testing::AssertionFailure() << "make-sv-dataset.sh failed: " << out;
    return ::testing::AssertionSuccess();
}

// Puts in *bwaRef a copy of the set's reference with its bwa index (SET.bwa/ref.fa), made once
// beside the set under its lock for every test that runs an aligner on it.
inline ::testing::AssertionResult svAlignerIndex(const std::string& set, std::string* bwaRef) {
    const std::string ref = set + ".bwa/ref.fa";
    // The index is complete when its marker is there.
    if (!std::filesystem::exists(ref + ".done")) {
        if (auto bwa = testsupport::toolPresent("bwa"); !bwa) return bwa;
        int st = 0;
        const std::string out = testsupport::run(
            "flock " + set + ".lock sh -c '[ -f " + ref + ".done ] && exit 0; mkdir -p " + set + ".bwa && cp " + set +
                "/ref.fa " + set + "/ref.fa.fai " + set + ".bwa/ && bwa index " + ref + " >/dev/null 2>&1 && touch " + ref +
                ".done' 2>&1",
            &st);
        if (st != 0) return ::testing::AssertionFailure() << "bwa index of " << set << "/ref.fa failed: " << out;
    }
    *bwaRef = ref;
    return ::testing::AssertionSuccess();
}

}  // namespace svtest
