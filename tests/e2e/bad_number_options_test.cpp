// Careless numbers on the command line through the real driver: every number an algo or a read
// filter takes is read whole and range-checked, so "1x", "abc", a value past 32 bits or a size
// that could never be allocated ends the run at set-up with status 1 and a message naming the
// option and the text, before any output is made.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "base/sanitizers.h"
#include "driver/driver_in_process.h"
#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;

const std::string kData = MORVATEL_TEST_DATA;

struct BadNumberCase {
    std::vector<std::string> args;  // after -r ref.fa -i in.bam
    const char* message;            // fragment of standard error
};

std::vector<std::string> algo(const char* name, std::vector<std::string> options, const char* output = "out") {
    options.insert(options.begin(), {"--algo", name});
    options.push_back(output);
    return options;
}

const BadNumberCase kCases[] = {
    // Reported: wrapped, cut short or read as 0.
    {algo("Weftcall", {"--ploidy", "4294967297"}, "out.vcf.gz"),
     "Weftcall: --ploidy: \"4294967297\" is out of range (-2147483648 to 2147483647)"},
    {algo("Weftcall", {"--ploidy", "1x"}, "out.vcf.gz"), "Weftcall: --ploidy: \"1x\" is not an integer"},
    {algo("Weftcall", {"--min_base_qual", "4294967296"}, "out.vcf.gz"),
     "Weftcall: --min_base_qual: \"4294967296\" is out of range"},
    {algo("Weftcall", {"--prune_factor", "abc"}, "out.vcf.gz"), "Weftcall: --prune_factor: \"abc\" is not an integer"},
    // Callers.
    {algo("Weftcall", {"--kmer_missing_rate", "0.1x"}, "out.vcf.gz"),
     "Weftcall: --kmer_missing_rate: \"0.1x\" is not a number"},
    {algo("Weftcall", {"--fg_min_depth", ""}, "out.vcf.gz"), "Weftcall: --fg_min_depth: \"\" is not an integer"},
    {algo("Weftcall", {"--fg_min_indel_ratio", "0.2x"}, "out.vcf.gz"),
     "Weftcall: --fg_min_indel_ratio: \"0.2x\" is not a number"},
    {algo("Orbisect", {"--trim_str_errors", "2x"}, "out.vcf.gz"),
     "Orbisect: --trim_str_errors: \"2x\" is not an integer"},
    {algo("Orbisect", {"--min_base_qual_asm", "4294967296"}, "out.vcf.gz"),
     "Orbisect: --min_base_qual_asm: \"4294967296\" is out of range"},
    {algo("Cohortjoin", {"--max_alt_alleles", "5x"}, "out.vcf.gz"),
     "Cohortjoin: --max_alt_alleles: \"5x\" is not an integer"},
    // Tumour/normal callers: Vantor read "40x" as 40 and "1e999" as 1; Duoweft and Duoweft2
    // took a contamination fraction outside [0, 1].
    {algo("Vantor", {"--min_base_qual", "40x"}, "out.vcf.gz"), "Vantor: Invalid min_base_qual value 40x"},
    {algo("Vantor", {"--min_base_qual", "1e999"}, "out.vcf.gz"), "Vantor: Invalid min_base_qual value 1e999"},
    {algo("Vantor", {"--prune_factor", "12abc"}, "out.vcf.gz"), "Vantor: Invalid prune_factor value 12abc"},
    {algo("Vantor", {"--min_normal_lod", "3x"}, "out.vcf.gz"), "Vantor: Invalid min_normal_lod value 3x"},
    {algo("Duoweft", {"--tumor_contamination_frac", "2"}, "out.vcf.gz"),
     "Duoweft: --tumor_contamination_frac: \"2\" is out of range (0 to 1)"},
    {algo("Duoweft", {"--normal_contamination_frac", "-0.5"}, "out.vcf.gz"),
     "Duoweft: --normal_contamination_frac: \"-0.5\" is out of range (0 to 1)"},
    {algo("Duoweft2", {"--tumor_contamination_frac", "2"}, "out.vcf.gz"),
     "Duoweft2: --tumor_contamination_frac: \"2\" is out of range (0 to 1)"},
    {algo("Duoweft2", {"--normal_contamination_frac", "-0.5"}, "out.vcf.gz"),
     "Duoweft2: --normal_contamination_frac: \"-0.5\" is out of range (0 to 1)"},
    // Duplicate marking and realignment.
    {algo("Twinmark", {"--optical_dup_pix_dist", "100x"}, "out.bam"),
     "Twinmark: --optical_dup_pix_dist: \"100x\" is not an integer"},
    {algo("Markscan", {"--fun", "score_info", "--readahead", "4294967297"}, "score.txt"),
     "Markscan: --readahead: \"4294967297\" is out of range"},
    {algo("Shiftfix", {"--chunk_size", "1e6"}, "out.bam"), "Shiftfix: --chunk_size: \"1e6\" is not an integer"},
    {algo("Exoncut", {"--reassign_mapq", "255:60x"}, "out.bam"), "Exoncut: invalid reassign_mapq value 255:60x"},
    // Metrics.
    {algo("Depthsurvey", {"--histogram_scale", "linear", "--histogram_low", "1", "--histogram_high", "2147483647",
                          "--histogram_bin_count", "2147483646"}),
     "Depthsurvey: histogram_bin_count must be at most 1000000"},
    {algo("Genomedepth", {"--coverage_cap", "10x"}), "Genomedepth: --coverage_cap: \"10x\" is not an integer"},
    {algo("Damagescan", {"--context_size", "abc"}), "Damagescan: --context_size: \"abc\" is not an integer"},
    {algo("Baitcapture", {"--targets_list", "t.interval_list", "--min_map_qual", "abc"}),
     "Baitcapture: --min_map_qual: \"abc\" is not an integer"},
    // Recalibration: a cycle range whose table could never be allocated.
    {algo("Basetune", {"--cycle_val_max", "1000000"}, "t.table"),
     "Basetune: --cycle_val_max 1000000 needs a recalibration table of"},
    {algo("Basetune", {"--chunk_size", "5x"}, "t.table"), "Basetune: --chunk_size: \"5x\" is not an integer"},
    // Read filters.
    {{"--read_filter", "MapQualFilter,min_map_qual=20x", "--algo", "Copylane", "out.bam"},
     "MapQualFilter: Invalid min_map_qual val 20x"},
    {{"--read_filter", "OverclippingFilter,min_align_len=4294967326", "--algo", "Copylane", "out.bam"},
     "OverclippingFilter: Invalid min_align_len val 4294967326"},
};

// The first case starts the real program; the others run the driver's entry point in a forked test
// program (runDriverInProcess), without a sanitizer build's start-up cost per case.
TEST(BadNumberOptions, EndTheRunAtSetUpNamingTheOption) {
    for (const BadNumberCase& c : kCases) {
        std::string line;
        for (const std::string& a : c.args) line += " " + a;
        SCOPED_TRACE(line);
        TempDir dir("bad_number");
        fs::copy_file(kData + "/bam/sample.bam", dir.path() + "/in.bam");
        fs::copy_file(kData + "/bam/sample.bam.bai", dir.path() + "/in.bam.bai");
        fs::copy_file(kData + "/bam/ref.fa", dir.path() + "/ref.fa");
        fs::copy_file(kData + "/bam/ref.fa.fai", dir.path() + "/ref.fa.fai");
        std::vector<std::string> args = {"-r", "ref.fa", "-i", "in.bam"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const DriverResult r = &c == &kCases[0] ? runDriver(args, dir.path()) : runDriverInProcess(args, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // Refused before anything was written.
        std::vector<std::string> files;
        for (const auto& e : fs::directory_iterator(dir.path())) files.push_back(e.path().filename().string());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(files, (std::vector<std::string>{"in.bam", "in.bam.bai", "ref.fa", "ref.fa.fai"}));
    }
}

// A table that passes the memory the process may have: the allocation fails inside a walker, and
// the message names the algo and its step instead of a bare "std::bad_alloc".
TEST(OutOfMemory, TheMessageNamesTheAlgoAndItsStep) {
#if defined(MORVATEL_ASAN) || defined(MORVATEL_TSAN)
    GTEST_SKIP() << "the sanitizer's shadow memory needs more address space than the limit leaves";
#endif
    TempDir dir("out_of_memory");
    fs::copy_file(kData + "/bam/sample.bam", dir.path() + "/in.bam");
    fs::copy_file(kData + "/bam/sample.bam.bai", dir.path() + "/in.bam.bai");
    fs::copy_file(kData + "/bam/ref.fa", dir.path() + "/ref.fa");
    fs::copy_file(kData + "/bam/ref.fa.fai", dir.path() + "/ref.fa.fai");
    // 50,000 cycles make a table of 0.84 GiB: allowed, but more than 400 MB of address space.
    int status = 0;
    const std::string err = testsupport::run("cd '" + dir.path() + "' && ulimit -v 400000 && " + MORVATEL_DRIVER +
                                                 " -t 1 -r ref.fa -i in.bam --algo Basetune --cycle_val_max 50000"
                                                 " t.table 2>&1 >/dev/null",
                                             &status);
    EXPECT_EQ(status, 255) << err;
    EXPECT_NE(err.find("Basetune: out of memory while walking a shard"), std::string::npos) << err;
    EXPECT_EQ(err.find("std::bad_alloc"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(dir.path() + "/t.table"));
}

}  // namespace
