// Area information of tumour/normal regions: the worked cases of the counts and the entropy, the
// read selection per sample (a third sample or a read without read group counts with the normal),
// random regions against a Python recomputation, the line format, and the file with its shard parts
// (header, genome order, published only when closed, failures named).
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/realign/realign_test_util.h"
#include "algo/zadu/tn_area_file.h"
#include "algo/zadu/tn_region_data.h"
#include "base/temp_files.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "support/test_files.h"

using realigntest::Fields;

namespace {

// Reads of sample 0 (the tumour), 1 (the normal), 2 (a third sample) or none (-1), with their
// likelihood rows and status words.
struct Region {
    ReadGroupInfo groups[3];
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    std::vector<double> L;
    std::vector<int> status;
    Region() {
        for (int i = 0; i < 3; ++i) groups[i].sampleIndex = i;
    }
    // Adds one read, its clip, its likelihood row and its status word in step, so the same
    // position in each list means the same read. A negative sample gives a null read group; the
    // default status has both filters passed.
    void add(int sample, std::vector<double> row, int st = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER) {
        Fields f;
        f.name = "r" + std::to_string(clips.size());
        f.pos = 100;
        f.seq = std::string(10, 'A');
        f.cigar = "10M";
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), sample >= 0 ? &groups[sample] : nullptr, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        c.eoff = 10;
        c.sloc = 100;
        c.eloc = 110;
        clips.push_back(c);
        L.insert(L.end(), row.begin(), row.end());
        status.push_back(st);
    }
    // The same read n times. The count comes before the sample here, so add(3, 0, row) means three
    // tumour reads, while add(0, row) picks the overload above and adds one.
    void add(int n, int sample, std::vector<double> row, int st = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER) {
        for (int i = 0; i < n; ++i) add(sample, row, st);
    }
};

// The base filter is passed but not the error filter: such a read counts in the total and is
// reported as poorly modelled.
constexpr int kPoor = CLIP_PASS_BASE_FILTER;

}  // namespace

// A well modelled read joins the class of its best haplotype. A class with the fraction p of the
// reads adds -p * ln(p) to the entropy, and a poor read is a class of one. Eight poor reads
// therefore give 8 * (1/8) * ln(8) = ln(8).
TEST(TnAreaInfo, WorkedCases) {
    // A NaN, which marks a row that was not computed; setting it in the first column of the row is
    // enough.
    const double nan = skippedRowMark();
    struct Case {
        const char* what;
        std::vector<int> columns;
        std::function<void(Region&)> reads;
        bool valid;
        int total, poor, diploid;
        double entropy;
    } cases[] = {
        {"every row not computed: no line", {0, 1}, [&](Region& r) { r.add(3, 0, {nan, 0}, 0); }, false, 0, 0, 0, 0},
        {"no read well modelled: entropy ln(total), diploid 0", {0, 1, 2},
         [](Region& r) { r.add(8, 0, {-1, -2, -3}, kPoor); }, true, 8, 8, 0, std::log(8.0)},
        {"two haplotypes of 10 reads each", {0, 1},
         [](Region& r) {
             r.add(10, 0, {-1, -5});
             r.add(10, 1, {-5, -1});
         },
         true, 20, 0, 20, std::log(2.0)},
        {"three haplotypes of 10, 5 and 1 reads: the two largest", {0, 1, 2},
         [](Region& r) {
             r.add(10, 0, {-1, -5, -5});
             r.add(5, 1, {-5, -1, -5});
             r.add(1, 0, {-5, -5, -1});
         },
         true, 16, 0, 15,
         -(10 / 16.0 * std::log(10 / 16.0) + 5 / 16.0 * std::log(5 / 16.0) + 1 / 16.0 * std::log(1 / 16.0))},
        {"poor reads each a class of their own", {0, 1, 2},
         [](Region& r) {
             // The two haplotypes hold 20/40 = 0.5 and 18/40 = 0.45 of the reads. The two poor
             // reads add 1/40 * ln(40) each, together 0.05 * ln(40), and are left out of the
             // diploid count 20 + 18 = 38.
             r.add(20, 0, {-1, -5, -3});
             r.add(18, 0, {-4, -5, -1});
             r.add(2, 0, {-20, -20, -20}, kPoor);
         },
         true, 40, 2, 38, -(0.5 * std::log(0.5)) - 0.45 * std::log(0.45) + 0.05 * std::log(40.0)},
        {"a tie within 1e-6 goes to the column listed first", {1, 0},
         [](Region& r) {
             r.add(3, 0, {-1.0, -1.0 + 5e-7});
             r.add(1, 0, {-1.0, -3.0});
         },
         true, 4, 0, 4, -(0.75 * std::log(0.75) + 0.25 * std::log(0.25))},
    };
    for (const Case& c : cases) {
        Region r;
        c.reads(r);
        TnAreaInfo info;
        ASSERT_EQ(calcAreaInfo(c.columns, r.L, r.clips, r.status, 0, true, true, info), c.valid) << c.what;
        if (!c.valid) {
            EXPECT_EQ(info.totReadCnt, 0) << c.what;
            continue;
        }
        EXPECT_EQ(info.totReadCnt, c.total) << c.what;
        EXPECT_EQ(info.poorReadCnt, c.poor) << c.what;
        EXPECT_EQ(info.diploidReadCnt, c.diploid) << c.what;
        // The haplotype count is the number of columns asked for, whether or not a read chose
        // them: the case with eight poor reads still has 3.
        EXPECT_EQ(info.hapCnt, (int)c.columns.size()) << c.what;
        EXPECT_NEAR(info.entropy, c.entropy, 1e-12) << c.what;
    }
}

TEST(TnAreaInfo, ReadSelectionPerSample) {
    // Tumour (0) on haplotype 0; the normal (1), a third sample (2) and a read without read group
    // on haplotype 1. The tumour's call sees its 4 reads; the others' call the other 6.
    Region r;
    r.add(4, 0, {-1, -5});
    r.add(2, 1, {-5, -1});
    r.add(3, 2, {-5, -1});
    r.add(1, -1, {-5, -1});
    struct Case {
        bool tumor, other;
        int total;
    } cases[] = {{true, false, 4}, {false, true, 6}, {true, true, 10}};
    for (const Case& c : cases) {
        TnAreaInfo info;
        ASSERT_TRUE(calcAreaInfo({0, 1}, r.L, r.clips, r.status, 0, c.tumor, c.other, info));
        EXPECT_EQ(info.totReadCnt, c.total);
        // With 4 or 6 reads there is one class with p = 1, and ln(1) is exactly 0, so comparing
        // with == is sound. All 10 reads split 4 to 6, which gives a positive entropy.
        EXPECT_EQ(info.entropy == 0.0, c.total != 10);
    }
    TnAreaInfo none;
    // With neither group selected no read is left, which is reported as not valid, like a region
    // without computed rows.
    EXPECT_FALSE(calcAreaInfo({0, 1}, r.L, r.clips, r.status, 0, false, false, none));
}

TEST(TnAreaInfo, MatchesAPythonRecomputation) {
    // The seed is fixed, but the standard library is free in how it draws from distributions and
    // shuffles. The table therefore carries the inputs themselves, and the Python side need not
    // repeat the random numbers.
    std::mt19937 rng(68108);
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    std::string table;
    char buf[64];
    int cases = 0;
    for (int nRead : {0, 1, 5, 40, 300})
        for (int nCol : {1, 2, 3, 6})
            for (int rep = 0; rep < 4; ++rep) {
                Region r;
                for (int i = 0; i < nRead; ++i) {
                    const double u = coin(rng);
                    const int sample = u < 0.5 ? 0 : u < 0.8 ? 1 : u < 0.9 ? 2 : -1;
                    std::vector<double> row((size_t)nCol);
                    // The product can round up to nCol when the draw is just below 1; the
                    // remainder keeps the favoured column in range.
                    const int fav = (int)(coin(rng) * nCol) % nCol;
                    for (int h = 0; h < nCol; ++h) {
                        const double v = coin(rng);
                        // Ties within and just beyond the tolerance, and clear winners.
                        row[(size_t)h] = h == fav ? -1.0 : v < 0.2 ? -1.0 - 5e-7 : v < 0.3 ? -1.0 - 2e-6 : -1.0 - 3 * v;
                    }
                    if (coin(rng) < 0.1) row[0] = skippedRowMark();
                    const double s = coin(rng);
                    r.add(sample, row, s < 0.75 ? 3 : s < 0.95 ? 1 : 7);
                }
                std::vector<int> columns((size_t)nCol);
                for (int h = 0; h < nCol; ++h) columns[(size_t)h] = h;
                // A shuffled order makes the tie rule visible, since the column listed first is
                // then often not the one with the lowest number.
                std::shuffle(columns.begin(), columns.end(), rng);
                // Repetition 1 counts only the non-tumour reads, repetition 2 only the tumour's,
                // and 0 and 3 count both.
                const bool countTumor = rep != 1, countOther = rep != 2;
                TnAreaInfo info;
                const bool valid = calcAreaInfo(columns, r.L, r.clips, r.status, 0, countTumor, countOther, info);
                table += "case " + std::to_string(nRead) + " 0 " + (countTumor ? "1" : "0") + (countOther ? " 1" : " 0");
                table += "\nC";
                for (int c : columns) table += " " + std::to_string(c);
                table += "\nS";
                for (const ReadClip& c : r.clips)
                    table += " " + std::to_string(c.read->readGroup ? c.read->readGroup->sampleIndex : -1);
                table += "\nF";
                for (int s : r.status) table += " " + std::to_string(s);
                table += "\nL";
                for (double v : r.L) {
                    std::snprintf(buf, sizeof buf, " %.17g", v);
                    // NaN is spelled out by hand because printf may write it with a sign, as
                    // "-nan", on some platforms.
                    table += std::isnan(v) ? std::string(" nan") : std::string(buf);
                }
                std::snprintf(buf, sizeof buf, " %.17g", info.entropy);
                table += "\nR " + std::string(valid ? "1 " : "0 ") + std::to_string(info.totReadCnt) + " " +
                         std::to_string(info.poorReadCnt) + " " + std::to_string(info.diploidReadCnt) + " " +
                         std::to_string(info.hapCnt) + buf + "\n";
                ++cases;
            }
    const std::string path = testsupport::writeTemp("area_info_table.txt", table);
    int rc = -1;
    const std::string out = testsupport::run(
        testsupport::python3() + " " + MORVATEL_TEST_DATA + "/../algo/zadu/area_info_oracle.py " + path + " 2>&1", &rc);
    EXPECT_EQ(rc, 0) << out;
    // The number of cases, 5 * 4 * 4 = 80, is part of the expected answer, so a script that
    // stopped early or read an empty table would not pass.
    EXPECT_EQ(out, "ok " + std::to_string(cases) + "\n");
}

TEST(TnAreaInfo, LineFormat) {
    TnAreaInfo info;
    info.totReadCnt = 20;
    info.diploidReadCnt = 20;
    info.poorReadCnt = 0;
    info.entropy = std::log(2.0);
    info.hapCnt = 2;
    info.phaseSpan = 37;
    // The start is given 0-based and printed 1-based, 999 as 1000, while the end stays 1300: a
    // half-open range becomes a closed one. The fractions 1.000000 and 0.000000 agree with 20/20
    // and 0/20, and ln(2) prints as 0.693147.
    EXPECT_EQ(areaInfoLine("chr2", 999, 1300, info), "chr2\t1000\t1300\t20\t20\t0\t1.000000\t0.000000\t0.693147\t2\t37\n");
}

TEST(AreaInfoFile, PartsJoinedInOrderAndPublishedWhenClosed) {
    testsupport::TempDir dir("area_info");
    const std::string path = dir / "a.tsv";
    AreaInfoFile file;
    file.open("Vantor", path);
    TnAreaInfo info;
    info.totReadCnt = 4;
    info.diploidReadCnt = 3;
    info.poorReadCnt = 1;
    info.hapCnt = 3;
    std::vector<std::string> parts;
    // Shard number k writes k lines, so the first part is empty and must add nothing to the joined
    // file, not even a header.
    for (int shard = 0; shard < 3; ++shard) {
        AreaInfoPart part;
        part.open("Vantor", createUniqueFile(dir / ("part" + std::to_string(shard))));
        for (int k = 0; k < shard; ++k) part.write("chr1", (Locus)(1000 * shard + 10 * k), (Locus)(1000 * shard + 10 * k + 5), info);
        parts.push_back(part.finish());
        // finish() hands over the path once; a second call returns an empty string, so the same
        // part is not passed on twice.
        EXPECT_EQ(part.finish(), "");
    }
    // The parts are joined in the order of these calls, so the caller must append the shards in
    // genome order.
    for (const std::string& p : parts) file.appendPart(p);
    EXPECT_FALSE(std::filesystem::exists(path)) << "visible before it is complete";
    file.close();
    const std::string text = testsupport::readFile(path);
    EXPECT_EQ(text, std::string(kTnAreaInfoHeader) + areaInfoLine("chr1", 1000, 1005, info) +
                        areaInfoLine("chr1", 2000, 2005, info) + areaInfoLine("chr1", 2010, 2015, info));
}

TEST(AreaInfoFile, FailuresAreNamed) {
    testsupport::TempDir dir("area_info");
    AreaInfoFile file;
    try {
        // The error must come from open(), before any region has been computed, and not from the
        // later close().
        file.open("Vantor", dir / "no/such/dir/a.tsv");
        FAIL() << "a missing folder must fail at once";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Vantor: failed to create area info file."), std::string::npos) << e.what();
    }
    AreaInfoFile ok;
    ok.open("Vantor", dir / "b.tsv");
    try {
        ok.appendPart(dir / "missing_part");
        FAIL() << "a missing part must fail";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("missing_part"), std::string::npos) << e.what();
    }
    // A full device: the lines are lost at the close, which must say so instead of passing.
    AreaInfoFile full;
    // On Linux this device opens normally and fails writes with "no space left". With buffering
    // the error can surface while the part is copied or only at the close, so both calls stand
    // inside the EXPECT_THROW below. The part itself lies in the temporary folder and is written
    // normally.
    full.open("Vantor", "/dev/full");
    AreaInfoPart part;
    part.open("Vantor", createUniqueFile(dir / "p"));
    TnAreaInfo info;
    info.totReadCnt = 1;
    for (int i = 0; i < 2000; ++i) part.write("chr1", (Locus)i, (Locus)i + 1, info);
    EXPECT_THROW(
        {
            full.appendPart(part.finish());
            full.close();
        },
        std::runtime_error);
    AreaInfoPart bad;
    EXPECT_THROW(bad.open("Vantor", dir / "no/such/dir/p"), std::runtime_error);
}
