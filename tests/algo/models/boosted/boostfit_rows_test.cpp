/*
 * Checks how training rows are made and gathered: a label is worked out from a pair of truth and
 * call fields, a record becomes one comma-separated line with its label first, and a part file of
 * such text is moved onto the end of a final file. The tests share no state, so they run in any
 * order. Failures are expected as exceptions whose type tells bad input (std::invalid_argument)
 * from a failed write (std::runtime_error).
 */
#include "algo/models/boosted/boostfit_algo.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "support/test_files.h"

using testsupport::readFile;
using testsupport::TempDir;
using testsupport::writeFile;

TEST(BoostfitLabels, FromTheTruthRecordsBdAndGt) {
    // Label -1 stands for pairs that get no class, such as FN 1/3 against FP 0/1, or a lowercase
    // tp. For FN with FP the first genotype decides: 0/1 against 1/1 gives 1, while 1/1 against
    // 0/1 gives 2. Neither the separator nor the allele order matters, so 1|0 counts as 0/1.
    struct Case {
        const char *bd1, *gt1, *bd2, *gt2;
        int label;
    } cases[] = {
        {"N", "0/1", "FP", "0/1", 0},     {"", "", "FP", "1/1", 0},         {"FN", "1/1", "FP", "0/1", 2},
        {"FN", "0/1", "FP", "1/1", 1},    {"FN", "2|0", "FP", "1/1", 1},    {"FN", "3/3", "FP", "0/1", 2},
        {"FN", "1/3", "FP", "1/2", 3},    {"FN", "1/3", "FP", "0/1", -1},   {"TP", "0/1", "TP", "0/1", 1},
        {"TP", "1/1", "TP", "1/1", 2},    {"TP", "0/1", "TP", "1/2", 3},    {"TP", "0/1", "TP", "0|1", 1},
        {"TP", "0/1", "TP", "1|0", 1},    {"TP", "1/1", "TP", "1|1", 2},    {"TP", "0/1", "TP", "0/2", 3},
        {"FN", "0/1", "N", "0/1", -1},    {"FN", "0/1", "", "0/1", -1},     {"TP", "0/1", "tp", "0/1", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(truthLabel(c.bd1, c.gt1, c.bd2, c.gt2), c.label)
            << c.bd1 << " " << c.gt1 << " / " << c.bd2 << " " << c.gt2;
}

TEST(BoostfitRows, ShortestRoundTripNumbers) {
    FeatureRecord r;
    r.label = 2;
    r.values = {1.0, 0.1, 1.0 / 3, 123456789.125, -0.0000123, std::numeric_limits<double>::infinity(), NAN, 1e300, -999};
    std::vector<int> cols;
    for (int i = 0; i < (int)r.values.size(); ++i) cols.push_back(i);
    std::string row;
    appendRow(r, cols, row);
    ASSERT_EQ(row.back(), '\n');
    std::vector<std::string> fields;
    size_t p = 0;
    // The closing newline ends a field just as a comma does, so the label and nine values give ten
    // fields.
    for (size_t q; (q = row.find_first_of(",\n", p)) != std::string::npos; p = q + 1) fields.push_back(row.substr(p, q - p));
    ASSERT_EQ(fields.size(), r.values.size() + 1);
    EXPECT_EQ(fields[0], "2");
    EXPECT_EQ(fields[1], "1");
    EXPECT_EQ(fields[2], "0.1");
    for (size_t i = 0; i < r.values.size(); ++i) {
        const double back = std::strtod(fields[i + 1].c_str(), nullptr);
        // NaN is unequal to itself, so it needs its own check.
        if (std::isnan(r.values[i]))
            EXPECT_TRUE(std::isnan(back)) << fields[i + 1];
        else
            EXPECT_EQ(back, r.values[i]) << fields[i + 1] << " does not read back";
    }
    // Six significant digits would have lost these.
    EXPECT_EQ(fields[3], "0.3333333333333333");
    EXPECT_EQ(fields[4], "123456789.125");
}

TEST(BoostfitRows, ColumnsByNameAndUnknownNames) {
    FeatureRecord r;
    r.label = 0;
    r.isIndel = 0;
    r.values.assign(BoostmodelData::snpVectorNames().size(), 0.0);
    r.values[3] = 60;    // MQ
    r.values[70] = 1;    // DB_present
    EXPECT_EQ(formatRow(r, {"MQ", "DB_present"}), "0,60,1\n");
    const std::string whole = formatRow(r, {});
    // An empty column list means the whole vector: 73 values after the label give 73 commas.
    EXPECT_EQ(std::count(whole.begin(), whole.end(), ','), 73);
    try {
        formatRow(r, {"MQ", "RU"});  // an INDEL feature on a SNP
        ADD_FAILURE() << "RU written for a SNP";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Boostmodel: model file does not match the software version."),
                  std::string::npos);
    }
}

TEST(BoostfitRows, AppendPartFileCopiesAndRemovesThePart) {
    TempDir d;
    std::string big(200000, 'x');
    for (size_t i = 0; i < big.size(); i += 97) big[i] = '\n';
    writeFile(d / "part", big);
    FILE* out = std::fopen((d / "final").c_str(), "w");
    ASSERT_NE(out, nullptr);
    // This text may still sit in the stream's buffer when the part is appended, yet it must come
    // out first.
    std::fputs("head\n", out);
    appendPartFile("Boostfit", d / "part", out, d / "final");
    // The caller still owns the stream after the append, and closing it flushes the bytes before
    // they are read back.
    std::fclose(out);
    EXPECT_EQ(readFile(d / "final"), "head\n" + big);
    EXPECT_FALSE(std::filesystem::exists(d / "part"));
    FILE* again = std::fopen((d / "final").c_str(), "a");
    try {
        appendPartFile("Boostfit", d / "part", again, d / "final");
        ADD_FAILURE() << "a missing part was appended";
    } catch (const std::invalid_argument& e) {
        EXPECT_NE(std::string(e.what()).find("Boostfit: failed to open tmp file " + (d / "part")), std::string::npos);
    }
    // Outside the try block, so the stream is closed whether or not the append threw.
    std::fclose(again);
    // A final file that cannot take the bytes (a full device) fails, naming it.
    writeFile(d / "part2", big);
    FILE* full = std::fopen("/dev/full", "w");
    ASSERT_NE(full, nullptr);
    // Without a buffer the write fails inside the call; otherwise the error could stay hidden
    // until fclose. It must be set before any output on the stream.
    std::setvbuf(full, nullptr, _IONBF, 0);
    EXPECT_THROW(appendPartFile("Boostfit", d / "part2", full, "/dev/full"), std::runtime_error);
    std::fclose(full);
}
