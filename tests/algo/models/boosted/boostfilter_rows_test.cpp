// The record-level pieces of Boostfilter: class split, genotype rewrite, the output line and the
// model rows.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "algo/models/boosted/boost_encoders.h"
#include "algo/models/boosted/boostfilter_rows.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

namespace {

// A parsed event over its own copy of the line.
struct BoostedLine {
    // The event is parsed from this buffer, so the text has to stay alive and unchanged for as
    // long as e is used.
    std::string text;
    VCFCache::Event e;
    // A non-fatal check, because ASSERT macros cannot be used in a constructor. parse() gets the
    // struct's own writable copy, never the caller's string.
    explicit BoostedLine(std::string t) : text(std::move(t)) { EXPECT_EQ(e.parse(text.data()), 0) << text; }
};

// An empty gt keeps the genotype as read, and reject is the number written as ML_PROB whatever the
// flag says. The returned line includes its newline.
std::string boostedText(const std::string& line, bool rejected, double reject, const std::string& gt) {
    BoostedLine l(line);
    std::string out;
    formatBoostedLine(l.e, rejected, reject, gt, out);
    return out;
}

}  // namespace

// Four values make one record: its class is the index of the largest, and its reject probability
// is the value of class 0. The eight values of the fourth case give classes 3 and 0 with rejects
// 0.1 and 0.7.
TEST(BoostfilterRows, SplitPredictionsTakesTheLowestClassOnTies) {
    struct Case {
        std::vector<float> out;
        std::vector<int> classes;
        // Written with float literals on purpose: 0.1f widened to double is not equal to 0.1, and
        // the vectors are compared exactly.
        std::vector<double> rejects;
    } cases[] = {
        {{0.4f, 0.4f, 0.1f, 0.1f}, {0}, {0.4f}},
        {{0.1f, 0.3f, 0.3f, 0.3f}, {1}, {0.1f}},
        {{0.25f, 0.25f, 0.25f, 0.25f}, {0}, {0.25f}},
        {{0.1f, 0.2f, 0.3f, 0.4f, 0.7f, 0.1f, 0.1f, 0.1f}, {3, 0}, {0.1f, 0.7f}},
        {{0.1f, 0.1f, 0.6f, 0.2f, 0.9f}, {2}, {0.1f}},  // a partial row says nothing
        {{}, {}, {}},
    };
    for (const Case& c : cases) {
        std::vector<int> classes;
        std::vector<double> rejects;
        splitPredictions(c.out, classes, rejects);
        EXPECT_EQ(classes, c.classes) << c.out.size();
        EXPECT_EQ(rejects, c.rejects) << c.out.size();
    }
}

// Class 1 asks for 0/1 and class 2 for 1/1. A rewrite needs two alleles, at least one of them
// called and none above 1, so "./1" is rewritten while "0/2" is not. A genotype that already fits
// comes back as text and not as "", so "" does not mean that the class agrees.
TEST(BoostfilterRows, GenotypeOfEachClass) {
    struct Case {
        int cls;
        const char* gt;
        const char* want;  // "" keeps the genotype
    } cases[] = {
        {1, "0/1", "0/1"}, {1, "0|1", "0/1"}, {1, "1|0", "0/1"}, {1, "1/1", "0/1"}, {1, "./1", "0/1"},
        {2, "0/1", "1/1"}, {2, "0|1", "1/1"}, {2, "1/1", "1/1"}, {2, "0|.", "1/1"},
        // No called allele: the class was found on fallbacks, the genotype stays missing.
        {1, "./.", ""}, {2, "./.", ""}, {1, ".|.", ""}, {2, ".|.", ""},
        // A second ALT: "0/1" or "1/1" would put REF or the first ALT in its place.
        {1, "1/2", ""}, {2, "1/2", ""}, {1, "1|2", ""}, {2, "1|2", ""}, {1, "0/2", ""}, {2, "2/2", ""},
        // Another ploidy keeps its alleles.
        {1, "1", ""}, {2, "0/1/1", ""}, {1, "", ""},
        {0, "0/1", ""}, {3, "0/1", ""}, {0, "1/2", ""}, {3, "1/1", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(boostGenotype(c.cls, c.gt), c.want) << c.cls << " " << c.gt;
}

TEST(BoostfilterRows, FilterOfTheDecision) {
    struct Case {
        const char* filter;
        bool rejected;
        const char* want;
    } cases[] = {
        {"PASS", false, "PASS"},
        {".", false, "."},
        {"LowQual", false, "LowQual"},
        {"PASS", true, "MLrejected"},  // a rejected record does not pass
        {".", true, "MLrejected"},
        {"LowQual", true, "LowQual;MLrejected"},
        {"LowQual;q10", true, "LowQual;q10;MLrejected"},
        // Filtered again: an earlier rejection stays whatever the new decision, without PASS.
        {"MLrejected", false, "MLrejected"},
        {"LowQual;MLrejected", false, "LowQual;MLrejected"},
        {"PASS;MLrejected", false, "MLrejected"},
        {"MLrejected", true, "MLrejected"},
        {"MLrejected;LowQual", true, "LowQual;MLrejected"},
        {"MLrejectedX", false, "MLrejectedX"},
    };
    for (const Case& c : cases) {
        // ID and QUAL are filled in so that they show up if reformatted: 12.345 has to come out
        // with its digits unchanged. Only FILTER and the added ML_PROB may differ between line and
        // want.
        const std::string line = std::string("c1\t5\trs1\tA\tG\t12.345\t") + c.filter + "\tDP=3\tGT\t0/1";
        const std::string want = std::string("c1\t5\trs1\tA\tG\t12.345\t") + c.want + "\tDP=3;ML_PROB=0.50\tGT\t0/1\n";
        // Filters are compared as whole entries, so MLrejectedX is left alone. On a new rejection
        // the mark goes to the end, which turns "MLrejected;LowQual" into "LowQual;MLrejected".
        EXPECT_EQ(boostedText(line, c.rejected, 0.5, ""), want) << c.filter << " " << c.rejected;
    }
}

// Earlier entries are removed by key, with or without a value and however many there are, and the
// new one goes last. In "X=ML_PROB=1" the key is X, so it stays. An INFO of "." is replaced and
// not extended, and 0.999 rounds to 1.00.
TEST(BoostfilterRows, MlProbReplacedWithTwoDecimals) {
    struct Case {
        const char* info;
        double p;
        const char* want;
    } cases[] = {
        {"DP=3", 0.0712, "DP=3;ML_PROB=0.07"},
        {".", 0.999, "ML_PROB=1.00"},
        {"ML_PROB=0.50;DP=3", 0.4, "DP=3;ML_PROB=0.40"},
        {"DP=3;ML_PROB=0.50;ML_PROB=0.10;AC=1", 0.0, "DP=3;AC=1;ML_PROB=0.00"},
        {"DB;ML_PROB;X=ML_PROB=1", 0.25, "DB;X=ML_PROB=1;ML_PROB=0.25"},
    };
    for (const Case& c : cases) {
        const std::string line = std::string("c1\t5\t.\tA\tG\t.\tPASS\t") + c.info + "\tGT\t0/1";
        EXPECT_EQ(boostedText(line, false, c.p, ""), std::string("c1\t5\t.\tA\tG\t.\tPASS\t") + c.want + "\tGT\t0/1\n")
            << c.info;
    }
}

// GT is found by its place in FORMAT, not assumed to be first. In a column that ends early the gap
// is filled: "3,4" under AD:DP:GT becomes "3,4:.:0/1". Where FORMAT has no GT the key is put
// first, and the other samples get "./." so that the columns still match FORMAT.
TEST(BoostfilterRows, GenotypeWrittenIntoTheFirstSampleOnly) {
    struct Case {
        const char* in;  // FORMAT and samples
        const char* gt;
        const char* want;
    } cases[] = {
        {"GT:AD:DP\t1|1:3,4:7\t0/1:5,5:10", "0/1", "GT:AD:DP\t0/1:3,4:7\t0/1:5,5:10"},
        {"AD:GT:DP\t3,4:0/1:7\t5,5:1/1:10", "1/1", "AD:GT:DP\t3,4:1/1:7\t5,5:1/1:10"},
        {"GT:AD\t0/1:3,4", "", "GT:AD\t0/1:3,4"},
        // A column cut short before its GT, and a line without GT.
        {"AD:DP:GT\t3,4", "0/1", "AD:DP:GT\t3,4:.:0/1"},
        {"AD:DP\t3,4:7\t5,5:10", "1/1", "GT:AD:DP\t1/1:3,4:7\t./.:5,5:10"},
        {".\t.", "0/1", "GT\t0/1"},
    };
    for (const Case& c : cases) {
        const std::string site = "c1\t5\t.\tA\tG\t30\tPASS\t";
        EXPECT_EQ(boostedText(site + "DP=3\t" + c.in, false, 0.1, c.gt), site + "DP=3;ML_PROB=0.10\t" + c.want + "\n")
            << c.in;
    }
    // The line end of the input is not carried into a column.
    EXPECT_EQ(boostedText("c1\t5\t.\tA\tG\t30\tPASS\tDP=3\tGT\t1/1\r\n", false, 0.1, "0/1"),
              "c1\t5\t.\tA\tG\t30\tPASS\tDP=3;ML_PROB=0.10\tGT\t0/1\n");
    // With only eight columns there is no sample to hold the genotype, so gt is ignored, while
    // FILTER and ML_PROB are still written.
    EXPECT_EQ(boostedText("c1\t5\t.\tA\tG\t30\tPASS\tDP=3\n", true, 0.9, "0/1"),
              "c1\t5\t.\tA\tG\t30\tMLrejected\tDP=3;ML_PROB=0.90\n");
}

// A missing GT key and a column that ends before it both give "./.", which boostGenotype leaves
// alone. A "." that is really in the line is returned as it stands.
TEST(BoostfilterRows, FirstSampleGenotypeOfTheLine) {
    struct Case {
        const char* samples;
        const char* want;
    } cases[] = {
        {"GT:AD\t1|2:3,4\t0/0:1,1", "1|2"}, {"AD:GT\t3,4:0/1", "0/1"}, {"AD\t3,4", "./."},
        {"AD:GT\t3,4", "./."},             {"GT\t.", "."},
    };
    for (const Case& c : cases) {
        BoostedLine l(std::string("c1\t5\t.\tA\tG\t30\tPASS\t.\t") + c.samples);
        EXPECT_EQ(firstSampleGenotype(l.e), c.want) << c.samples;
    }
}

TEST(BoostfilterRows, SampleFormatValue) {
    VCFRecord rec;
    rec.samples["S1"]["AD"] = {"3", "4"};
    rec.samples["S1"]["GT"] = {"0/1"};
    // A key with no values counts as absent and gives the fallback, as do an unknown key and an
    // unknown sample below.
    rec.samples["S1"]["PL"] = {};
    EXPECT_EQ(getSampleFormatValue(rec, "S1", "AD", "x"), "3,4");
    EXPECT_EQ(getSampleFormatValue(rec, "S1", "GT", "./."), "0/1");
    EXPECT_EQ(getSampleFormatValue(rec, "S1", "PL", "x"), "x");
    EXPECT_EQ(getSampleFormatValue(rec, "S1", "DP", "x"), "x");
    EXPECT_EQ(getSampleFormatValue(rec, "S2", "GT", "./."), "./.");
}

TEST(BoostfilterRows, ColumnsByNameAndRows) {
    const std::vector<std::string>& snpNames = BoostmodelData::snpVectorNames();
    // An empty list selects every column.
    EXPECT_EQ(boostColumns({}, snpNames).size(), snpNames.size());
    const std::vector<int> cols = boostColumns(BoostmodelData::defaultSnpFeatures(), snpNames);
    ASSERT_EQ(cols.size(), 71u);
    EXPECT_EQ(snpNames[(size_t)cols.back()], "AC_MLEAF_inter");
    // The indices follow the order of the request, not that of the table, because a model reads
    // its columns in the order it was trained on.
    EXPECT_EQ(boostColumns({"GC", "QUAL", "DB_present"}, snpNames),
              (std::vector<int>{69, 0, 70}));
    // Caught by hand, because EXPECT_THROW would check the type but not the message.
    try {
        boostColumns({"QUAL", "RU"}, snpNames);
        FAIL() << "RU is no SNP feature";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), kBoostVersionMismatch);
    }
    FeatureRecord r;
    r.values = {1.5, NAN, -999, INFINITY};
    std::vector<double> m = {7};
    // Column 1 holds the NaN and is not selected: NaN is unequal to itself, so the comparison
    // below could never pass with it. Columns 3, 0 and 2 are added after the 7 already in the
    // matrix, so rows build up in one flat vector.
    appendFeatureRow(r, {3, 0, 2}, m);
    EXPECT_EQ(m, (std::vector<double>{7, INFINITY, 1.5, -999}));
    // Index 4 is one past the four values; it has to throw and not read beyond them.
    EXPECT_THROW(appendFeatureRow(r, {4}, m), std::invalid_argument);
}

// When the alleles change, AC, AN and AF are counted again over all samples. With "./." made 0/1
// beside 0/0/1 there are five called alleles, two of them ALT: AC=2, AN=5, AF=0.4. MLEAC and MLEAF
// stay as read.
TEST(BoostfilterRows, AlleleCountsFollowTheRewrittenGenotype) {
    struct Case {
        const char* info;
        const char* samples;  // FORMAT and samples
        const char* gt;
        const char* want;  // INFO written
    } cases[] = {
        {"AC=2;AF=1;AN=2;MLEAC=2;MLEAF=1", "GT:DP\t1/1:7", "0/1", "AC=1;AF=0.5;AN=2;MLEAC=2;MLEAF=1;ML_PROB=0.10"},
        {"AC=1;AF=0.5;AN=2", "GT\t0/1", "1/1", "AC=2;AF=1;AN=2;ML_PROB=0.10"},
        // The other samples' genotypes count as written.
        {"AC=3;AF=0.75;AN=4", "GT\t1/1\t0|1", "0/1", "AC=2;AF=0.5;AN=4;ML_PROB=0.10"},
        {"AN=3;AC=2;AF=0.666667", "GT\t0/1\t./1", "1/1", "AN=3;AC=3;AF=1;ML_PROB=0.10"},
        {"AC=1;AF=0.333333;AN=3", "GT\t./.\t0/0/1", "0/1", "AC=2;AF=0.4;AN=5;ML_PROB=0.10"},
        // A missing genotype called now adds its alleles; a record without GT gets it.
        {"AC=0;AN=0;AF=.", "GT\t./.", "1/1", "AC=2;AN=2;AF=1;ML_PROB=0.10"},
        {"AC=0;AN=0", "DP\t7\t8", "0/1", "AC=1;AN=2;ML_PROB=0.10"},
        // Only the keys the record carries.
        {"AC=2;DP=9", "GT\t1/1", "0/1", "AC=1;DP=9;ML_PROB=0.10"},
        {"DP=9", "GT\t1/1", "0/1", "DP=9;ML_PROB=0.10"},
        // The same alleles: the record's own values stay, right or not.
        {"AC=2;AF=1;AN=2", "GT\t1|0", "0/1", "AC=2;AF=1;AN=2;ML_PROB=0.10"},
        {"AC=2;AF=1;AN=2", "GT\t1/1", "", "AC=2;AF=1;AN=2;ML_PROB=0.10"},
    };
    for (const Case& c : cases) {
        const std::string site = "c1\t5\t.\tA\tG\t30\tPASS\t";
        const std::string out = boostedText(site + c.info + "\t" + c.samples, false, 0.1, c.gt);
        // site covers the seven columns before INFO, and PASS is written back unchanged, so INFO
        // starts at the same offset in the output and runs to the next tab.
        EXPECT_EQ(out.substr(site.size(), out.find('\t', site.size()) - site.size()), c.want) << c.info << " " << c.gt;
    }
    // Two ALT alleles: a value per allele.
    EXPECT_EQ(boostedText("c1\t5\t.\tA\tG,T\t30\t.\tAC=1,1;AF=0.25,0.25;AN=4\tGT\t0/0\t1/2", false, 0.1, "1/1"),
              "c1\t5\t.\tA\tG,T\t30\t.\tAC=3,1;AF=0.75,0.25;AN=4;ML_PROB=0.10\tGT\t1/1\t1/2\n");
}

// bcftools +fill-tags counts the written genotypes of three rewritten records again: a 1/1 made
// 0/1, a 0/1 made 1/1, and a 1/2 that no class rewrites.
TEST(BoostfilterRows, AlleleCountsAgreeWithBcftoolsRecount) {
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    struct Record {
        const char* line;
        int cls;
    } records[] = {
        {"c1\t5\t.\tA\tG\t188.22\t.\tAC=2;AF=1;AN=2;MLEAC=2;MLEAF=1\tGT:DP\t1/1:7\t0/1:4", 1},
        {"c1\t9\t.\tC\tT\t61.5\tPASS\tAC=1;AF=0.25;AN=4;MLEAC=1;MLEAF=0.5\tGT:DP\t0/1:9\t0/0:3", 2},
        {"c1\t12\t.\tG\tA,C\t99\tPASS\tAC=1,1;AF=0.25,0.25;AN=4;MLEAC=1,1;MLEAF=0.5,0.5\tGT:DP\t1/2:9\t0/0:6", 1},
    };
    // The header declares each tag and the contig used by the records, since bcftools takes types
    // and value counts from there.
    std::string vcf =
        "##fileformat=VCFv4.2\n##contig=<ID=c1,length=100>\n"
        "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Allele count\">\n"
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
        "##INFO=<ID=AN,Number=1,Type=Integer,Description=\"Called alleles\">\n"
        "##INFO=<ID=MLEAC,Number=A,Type=Integer,Description=\"MLE allele count\">\n"
        "##INFO=<ID=MLEAF,Number=A,Type=Float,Description=\"MLE allele frequency\">\n"
        "##INFO=<ID=ML_PROB,Number=1,Type=Float,Description=\"Reject probability\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
        "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n";
    for (const Record& r : records) {
        BoostedLine l(r.line);
        std::string out;
        // The genotype read from the line goes through the class and back into the same line. For
        // the 1/2 record boostGenotype returns "", so its counts are not touched.
        formatBoostedLine(l.e, false, 0.1, boostGenotype(r.cls, firstSampleGenotype(l.e)), out);
        vcf += out;
    }
    testsupport::TempDir t;
    testsupport::writeFile(t / "w.vcf", vcf);
    const std::string fields = "'%POS [%GT,] %INFO/AC %INFO/AN %INFO/AF %INFO/MLEAC %INFO/MLEAF\\n'";
    const std::string written = testsupport::run("bcftools query -f " + fields + " " + (t / "w.vcf"));
    // At position 5 the samples become 0/1 and 0/1, two ALT alleles of four, so AF is 0.5.
    // Position 9 gets the same counts from 1/1 and 0/0.
    EXPECT_EQ(written,
              "5 0/1,0/1, 2 4 0.5 2 1\n"
              "9 1/1,0/0, 2 4 0.5 1 0.5\n"
              "12 1/2,0/0, 1,1 4 0.25,0.25 1,1 0.5,0.5\n");
    // Only AC, AN and AF are counted again; the MLE values come from the file, so equal texts also
    // show that the rest of the query reads the same.
    const std::string recount = testsupport::run("bcftools +fill-tags " + (t / "w.vcf") +
                                                 " -- -t AC,AN,AF | bcftools query -f " + fields + " -");
    EXPECT_EQ(written, recount);
}
