/*
 * Checks the boosted model's feature code on the whole way from the text of one VCF line to the
 * vector of numbers. The helper features() runs a line through Line, which parses and copies it,
 * and through extractFeatures, which fills a FeatureRecord. Values that depend on neighbours are
 * added afterwards to a list of records ordered by position, and encode() then turns texts into
 * codes and builds the vector. The encoder sets are made once and shared read-only by the tests.
 * Expected numbers are mostly written as the formula with its inputs, with -999 standing for a
 * missing value.
 */
#include "algo/models/boosted/boost_features.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "algo/models/boosted/boost_encoders.h"
#include "algo/models/vcf_record_copy.h"

namespace {

struct Encoders {
    SnpEncoderSet snp;
    IndelEncoderSet indel;
    Encoders() {
        makeSnpEncoders(snp);
        makeIndelEncoders(indel);
    }
};

// Built on the first call and const from then on, so no test can change the lists another one
// uses.
const Encoders& encoders() {
    static const Encoders e;
    return e;
}

// A record of one line ("chr1\t<pos>\t..."), read as the feature code reads it.
struct Line {
    // A copy of its own, because parse takes a writable char pointer; being a member, the buffer
    // lives as long as ev does.
    std::string text;
    VCFCache::Event ev;
    VCFRecord rec;
    VCFHeader header;
    explicit Line(const std::string& line) : text(line) {
        header.addSample("S1");
        // parse reports failure by a non-zero return. Throwing here keeps a mistyped test line
        // from turning into puzzling feature values.
        if (ev.parse(text.data()) != 0) throw std::logic_error("bad test line " + line);
        copyVcfRecordForModel(ev, header, rec);
    }
};

// The Line ends with this call, so the returned record can be used only for what it holds itself.
FeatureRecord features(const std::string& line) {
    Line l(line);
    FeatureRecord r;
    BoostmodelData::extractFeatures(l.rec, l.header, r);
    return r;
}

// pos is 1-based, as in VCF. The FORMAT column is fixed, so a custom sample has to give its fields
// in the order GT, AD, DP, GQ, PL.
std::string site(int pos, const std::string& ref, const std::string& alt, const std::string& qual,
                 const std::string& info, const std::string& sample = "0/1:5,6:11:40:50,0,60,70,80,90") {
    return "chr1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t" + qual + "\tPASS\t" + info +
           "\tGT:AD:DP:GQ:PL\t" + sample;
}

// Looks the name up in the index of the record's own kind. It works only once the vector is built:
// with empty values, at() throws.
double value(const FeatureRecord& r, const std::string& name) {
    const auto it = r.featureIndex().find(name);
    if (it == r.featureIndex().end()) throw std::logic_error("no feature " + name);
    return r.values.at((size_t)it->second);
}

// NaN never equals itself, so two missing or undefined values need their own test.
bool same(double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; }

}  // namespace

TEST(BoostEncoders, ListsHaveTheirSizesAndOrder) {
    const Encoders& e = encoders();
    struct Case {
        const char* what;
        size_t size, expected;
    } cases[] = {
        {"SNP AC", e.snp.ac.list().size(), 3},        {"SNP REF", e.snp.ref.list().size(), 4},
        {"SNP ALT", e.snp.alt.list().size(), 16},     {"SNP REF_ALT", e.snp.refAlt.list().size(), 36},
        {"SNP AC_MLEAF", e.snp.acMleaf.list().size(), 4}, {"INDEL REF", e.indel.ref.list().size(), 65},
        {"INDEL ALT", e.indel.alt.list().size(), 65}, {"INDEL RU", e.indel.ru.list().size(), 89},
        {"flags", e.snp.db.list().size(), 2},
    };
    for (const Case& c : cases) EXPECT_EQ(c.size, c.expected) << c.what;
    // A value's code is its place in the list, so the order is part of what a trained model relies
    // on; a reordered list would shift codes without any error.
    for (const auto* list : {&e.snp.alt.list(), &e.snp.refAlt.list(), &e.indel.ref.list(), &e.indel.ru.list()})
        EXPECT_TRUE(std::is_sorted(list->begin(), list->end()));
    // 36 is 4 reference bases times 9 alternatives: 3 single other bases and 6 ordered pairs of
    // them. Sorted as text, "A_C" comes first and "A_C,G" right after it.
    EXPECT_EQ(e.snp.refAlt.list().front(), "A_C");
    EXPECT_EQ(e.snp.refAlt.list()[1], "A_C,G");
    EXPECT_EQ(e.snp.refAlt.list().back(), "T_G,C");
    EXPECT_EQ(e.indel.ref.list()[5], "ACC");
}

TEST(BoostEncoders, CodesOfValuesInAndOutOfTheLists) {
    const Encoders& e = encoders();
    // A value outside the list gets the list's size as its code: "1,1,1" gives 3 for the three AC
    // values, "AAA" gives 89 for the 89 units. The unit lengths sort as text, so "14" at 5 comes
    // before "4" at 6. The AC list is not in text order: "1,1" stands before "1".
    struct Case {
        const BoostmodelData::Encoder<std::string>* enc;
        const char* value;
        int code;
    } cases[] = {
        {&e.snp.ac, "1,1", 0},    {&e.snp.ac, "1", 1},          {&e.snp.ac, "2", 2},
        {&e.snp.ac, "1,1,1", 3},  {&e.indel.ac, "", 3},         {&e.snp.ref, "N", 4},
        {&e.snp.ref, "G", 2},     {&e.snp.alt, "A,C,G", 16},    {&e.snp.alt, "C,T", 7},
        {&e.snp.refAlt, "A_C", 0}, {&e.snp.refAlt, "A_A", 36},  {&e.snp.acMleaf, "2_[1.0]", 3},
        {&e.snp.acMleaf, "1_[1.0]", 4}, {&e.indel.ref, "multi", 64}, {&e.indel.ref, "AA", 65},
        {&e.indel.alt, "ACA", 65}, {&e.indel.ref, "A", 0},      {&e.indel.ru, "", 0},
        {&e.indel.ru, "14", 5},   {&e.indel.ru, "4", 6},        {&e.indel.ru, "A", 12},
        {&e.indel.ru, "multi", 88}, {&e.indel.ru, "AAA", 89},   {&e.indel.ru, "15", 89},
    };
    for (const Case& c : cases) EXPECT_EQ(c.enc->encode(c.value), c.code) << "\"" << c.value << "\"";
    EXPECT_EQ(e.snp.db.encode(false), 0);
    EXPECT_EQ(e.snp.db.encode(true), 1);
    // A repeated category keeps its first index, and the size counts distinct ones.
    const BoostmodelData::Encoder<std::string> rep({"x", "y", "x"});
    EXPECT_EQ(rep.encode("x"), 0);
    // Two distinct categories remain of the three given, so an unknown value is coded 2.
    EXPECT_EQ(rep.encode("z"), 2);
}

TEST(BoostEncoders, FeatureNameTables) {
    // 69 shared names, then 2 more for SNPs and 5 more for indels. The vector names add another
    // two to each, giving 73 and 76.
    EXPECT_EQ(BoostmodelData::baseFeatureNames.size(), 69u);
    const std::vector<std::string> snp = BoostmodelData::defaultSnpFeatures();
    const std::vector<std::string> indel = BoostmodelData::defaultIndelFeatures();
    ASSERT_EQ(snp.size(), 71u);
    ASSERT_EQ(indel.size(), 74u);
    EXPECT_EQ(snp[69], "REF_ALT_inter");
    EXPECT_EQ(snp[70], "AC_MLEAF_inter");
    EXPECT_EQ(std::vector<std::string>(indel.end() - 5, indel.end()),
              (std::vector<std::string>{"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"}));
    EXPECT_EQ(BoostmodelData::categoricalFeatureNames.size(), 8u);
    EXPECT_EQ(BoostmodelData::snpVectorNames().size(), 73u);
    EXPECT_EQ(BoostmodelData::indelVectorNames().size(), 76u);
    // In the vector, GC and DB_present follow directly after the shared names, while index 69 of
    // the default SNP features is REF_ALT_inter. An index into one list is therefore not valid in
    // the other.
    EXPECT_EQ(BoostmodelData::snpVectorNames()[69], "GC");
    EXPECT_EQ(BoostmodelData::snpVectorNames()[70], "DB_present");
}

TEST(BoostFeatures, RecordClassAndTexts) {
    // <NON_REF> is classed with the indels, but an ALT of "." is not. MLEAF becomes a bracketed
    // text with ", " between values, and a missing or "." entry gives the same text as the pair
    // 0.5,0.5.
    struct Case {
        const char* ref;
        const char* alt;
        const char* info;
        int indel;
        const char* mleaf;
    } cases[] = {
        {"A", "C,G", "AC=1,1;MLEAF=0.5,0.5", 0, "[0.5, 0.5]"},
        {"A", "AT", "MLEAF=1.0", 1, "[1.0]"},
        {"A", "<NON_REF>", "MLEAF=0.5", 1, "[0.5]"},
        {"A", "C", "DP=3", 0, "[0.5, 0.5]"},
        {"A", "C", "MLEAF=.", 0, "[0.5, 0.5]"},
        {"A", ".", "DP=3", 0, "[0.5, 0.5]"},
    };
    for (const Case& c : cases) {
        const FeatureRecord r = features(site(10, c.ref, c.alt, "50", c.info));
        EXPECT_EQ(r.isIndel, c.indel) << c.alt;
        EXPECT_EQ(r.MLEAF, c.mleaf) << c.info;
        EXPECT_EQ(r.contig, "chr1");
        // The VCF position 10 is kept 0-based as 9.
        EXPECT_EQ(r.pos, 9u);
    }
    // DB has no value in INFO; its presence alone sets db. A "." for RU reads as an empty text.
    const FeatureRecord r = features(site(10, "A", "C,G", "50", "AC=1,1;RU=.;DB"));
    EXPECT_EQ(r.AC, "1,1");
    EXPECT_EQ(r.ALT, "C,G");
    EXPECT_EQ(r.RU, "");
    EXPECT_TRUE(r.db);
}

TEST(BoostFeatures, MissingValuesTakeTheirFallbacks) {
    // No AD: AD_0 = AD_2 = 0, the ratios 1, AD_diff_DP = 0 / DP. "." reads as missing wherever it is.
    const FeatureRecord r = features(site(10, "A", "C", ".", "DP=.;MQ=;FS=.", "0/1:.:.:.:."));
    EXPECT_TRUE(std::isnan(r.QUAL));
    EXPECT_EQ(r.DP, -999);
    EXPECT_EQ(r.MQ, -999);
    EXPECT_EQ(r.FS, -999);
    EXPECT_EQ(r.AD[0], 0);
    EXPECT_EQ(r.AD[2], 0);
    // Both counts fall back to 0, and the ratio adds one to each side: (0 + 1) / (0 + 1).
    EXPECT_EQ(r.AD_1_r, 1);
    EXPECT_EQ(r.AD_2_r, 1);
    EXPECT_EQ(r.AD_diff_DP, 0.0 / -999);
    EXPECT_EQ(r.GQ, -999);
    EXPECT_EQ(r.PL[0], -999);
    EXPECT_EQ(r.sampleDP, -999);
    // The fallbacks enter the formulas as they are: DP + 1 = -998.
    EXPECT_EQ(r.GQ_by_DP, -998.0 / -998.0);
    EXPECT_EQ(r.DPdiffratio, 0.0);
    // One missing PL value in a list keeps the others.
    const FeatureRecord p = features(site(10, "A", "C", "5", "DP=4", "0/1:1,2:4:9:10,.,30"));
    // The list has three entries, so index 3 reads as missing just like the "." at index 1.
    EXPECT_EQ(p.PL[0], 10);
    EXPECT_EQ(p.PL[1], -999);
    EXPECT_EQ(p.PL[2], 30);
    EXPECT_EQ(p.PL[3], -999);
}

TEST(BoostFeatures, DerivedFormulasAndDivisionsByZero) {
    const FeatureRecord r =
        features(site(10, "A", "C", "50", "DP=10;UDP=12;MQ=59.5;NBQ=30;MQRankSum=-1.5", "0/1:4,5,2:8:40:0,20,60,70,80,90"));
    EXPECT_EQ(r.PLmiddle, 20);
    EXPECT_TRUE(std::isinf(r.PLratio[1]));  // PL0 = 0
    EXPECT_TRUE(std::isinf(r.PL_12_diff_r) || std::isnan(r.PL_12_diff_r));
    // Some formulas divide by DP + 1 = 11 and others, such as AD_diff_DP, by DP = 10 itself. The
    // two must not be mixed up, because only the second kind meets a division by zero when DP is
    // 0.
    EXPECT_DOUBLE_EQ(r.PLdiffOverDP, 20.0 / 11);
    EXPECT_DOUBLE_EQ(r.DPdiffratio, (10 - 8) * 100.0 / 11);
    // One is added on both sides: AD 4,5,2 gives (5 + 1) / (4 + 1), and the next ratio (2 + 1) /
    // (4 + 1).
    EXPECT_DOUBLE_EQ(r.AD_1_r, 6.0 / 5);
    EXPECT_DOUBLE_EQ(r.AD_2_r, 3.0 / 5);
    EXPECT_DOUBLE_EQ(r.AD_diff_DP, 1.0 / 10);
    EXPECT_EQ(r.AD_12_diff, 3);
    // PL 0,20,60,70 gives 20 - 60 = -40 here and 60 - 70 = -10 for the next pair, each over DP.
    EXPECT_DOUBLE_EQ(r.PL_12_diff_DP, -40.0 / 10);
    EXPECT_DOUBLE_EQ(r.PL_23_diff_DP, -10.0 / 10);
    EXPECT_DOUBLE_EQ(r.MQ_by_NBQ, 60.5 / 31);
    // The one is added to the negative rank sum too: -1.5 + 1 = -0.5.
    EXPECT_DOUBLE_EQ(r.MQRS_by_DP, -0.5 / 11);
    EXPECT_DOUBLE_EQ(r.UDP_r, 10.0 / 12);
    EXPECT_EQ(r.UDP_diff, 2);
    EXPECT_EQ(r.PL_01_diff, 20);
    EXPECT_DOUBLE_EQ(r.GQ_by_DP, 41.0 / 11);
    // DP = 0 is not replaced. 1 / 0 and -60 / 0 become infinite and 0 / 0 becomes NaN, and these
    // values stay in the record.
    const FeatureRecord z = features(site(10, "A", "C", "50", "DP=0;UDP=0", "0/1:4,5:0:40:3,0,60"));
    EXPECT_TRUE(std::isinf(z.AD_diff_DP));
    EXPECT_TRUE(std::isinf(z.PL_12_diff_DP));
    EXPECT_TRUE(std::isnan(z.UDP_r));
}

TEST(BoostFeatures, NonNumbersNameThePositionAndKey) {
    // Messages give the position 1-based, unlike r.pos, and quote only the bad element of a list,
    // "z" from "1,z". 1e999 is well formed but too large for a double, hence its different
    // wording.
    struct Case {
        const char* info;
        const char* sample;
        const char* message;
    } cases[] = {
        {"MQ=abc", "0/1:1,2:3:4:5,6,7", "chr1:10: MQ value \"abc\" is not a number"},
        {"DP=x1", "0/1:1,2:3:4:5,6,7", "chr1:10: DP value \"x1\" is not an integer"},
        {"DP=3", "0/1:1,z:3:4:5,6,7", "chr1:10: AD value \"z\" is not an integer"},
        {"MLEAF=0.5,q", "0/1:1,2:3:4:5,6,7", "chr1:10: MLEAF value \"q\" is not a number"},
        {"FS=1e999", "0/1:1,2:3:4:5,6,7", "chr1:10: FS value \"1e999\" is out of range"},
    };
    for (const Case& c : cases) {
        try {
            features(site(10, "A", "C", "50", c.info, c.sample));
            ADD_FAILURE() << c.info << " was read";
        } catch (const FeatureValueError& e) {
            EXPECT_EQ(std::string(e.what()), c.message);
        }
    }
}

TEST(BoostFeatures, FixedPointTerms) {
    using BoostmodelData::fixedPointMicros;
    EXPECT_EQ(fixedPointMicros(1.5), 1500000);
    // Scaling by a million gives -1.5, and the cut goes toward zero, to -1, not down to -2.
    EXPECT_EQ(fixedPointMicros(-0.0000015), -1);
    EXPECT_EQ(fixedPointMicros(3000.25), 3000250000);  // beyond 32 bits, kept
    // What has no 64-bit result, be it NaN, infinity or 1e306 after scaling, becomes the missing
    // value -999 in millionths.
    EXPECT_EQ(fixedPointMicros(NAN), -999000000);
    EXPECT_EQ(fixedPointMicros(INFINITY), -999000000);
    EXPECT_EQ(fixedPointMicros(1e300), -999000000);
}

TEST(BoostFeatures, NeighbourhoodOfALoneRecord) {
    std::vector<FeatureRecord> list{features(site(50, "A", "C", "3000.5", "MQ=60;NBQ=31.25;ReadPosEndDist=7"))};
    BoostmodelData::addNeighbourhoodFeatures(list);
    const FeatureRecord& r = list[0];
    // Each missing side counts as -999, and the mean of two such sides is -999 again.
    EXPECT_EQ(r.pos_dist_mean, -999);
    EXPECT_EQ(r.mq_diff_mean, -999);
    // The missing difference is still divided by the record's own MQ.
    EXPECT_EQ(r.mq_prev_diff_r, -999.0 / 60);
    EXPECT_EQ(r.qual_after_diff_r, -999.0 / 3000.5);
    // The counts leave out the record itself, while the means below include it and so equal its
    // own values.
    for (int w = 0; w < 4; ++w) EXPECT_EQ(r.NB[w], 0);
    for (int s = 0; s < 3; ++s) {
        // A QUAL above 2147.48 keeps its value in the window sums.
        EXPECT_EQ(r.meanQUAL[s], 3000.5);
        EXPECT_EQ(r.meanNBQ[s], 31.25);
        EXPECT_EQ(r.meanGQ[s], 40);
        EXPECT_EQ(r.meanReadPosEndDist[s], 7);
    }
}

TEST(BoostFeatures, NeighbourReachAndWindows) {
    // 1-based 50, 1050 (1000 apart), 2051 (1001 apart), 2060.
    std::vector<FeatureRecord> list;
    for (int p : {50, 1050, 2051, 2060}) list.push_back(features(site(p, "A", "C", "100", "MQ=50")));
    // Set after extraction, so that the differences to the neighbours are not all zero.
    list[1].MQ = 40;
    BoostmodelData::addNeighbourhoodFeatures(list);
    // Only the left side is missing, and its -999 enters the mean as it is: (-999 + 1000) / 2 =
    // 0.5.
    EXPECT_EQ(list[0].pos_dist_mean, (-999 + 1000) * 0.5);
    EXPECT_EQ(list[1].pos_dist_mean, (1000 - 999) * 0.5) << "1001 bases away is no neighbour";
    // The previous record's value is subtracted and the result divided by the own one: (40 - 50) /
    // 40 = -0.25.
    EXPECT_EQ(list[1].mq_prev_diff_r, (40.0 - 50) / 40);
    EXPECT_EQ(list[1].mq_after_diff_r, -999.0 / 40);
    EXPECT_EQ(list[2].pos_dist_mean, (-999 + 9) * 0.5);
    EXPECT_EQ(list[0].NB[3], 1);
    EXPECT_EQ(list[1].NB[3], 1);
    EXPECT_EQ(list[2].NB[0], 1);
    EXPECT_EQ(list[2].NB[3], 1);
    // The next record is 1000 bases away, inside the widest window but outside the 100-base one.
    EXPECT_EQ(list[0].NB[1], 0);
    // The mean of 50 and the 40 set above.
    EXPECT_DOUBLE_EQ(list[0].meanMQ[2], 45);  // the 1000-base window of 50 holds 1050
    // A record at position 50 has a 100-base window from position 0.
    std::vector<FeatureRecord> near;
    for (int p : {1, 51, 151, 152}) near.push_back(features(site(p, "A", "C", "10", "MQ=50")));
    BoostmodelData::addNeighbourhoodFeatures(near);
    // The records at 1 and at 151 count, the second at exactly 100 bases, but 152 does not. The
    // window's left edge would lie below 0, so the start has to be held at 0.
    EXPECT_EQ(near[1].NB[1], 2);
    EXPECT_EQ(near[2].NB[1], 2);
}

TEST(BoostFeatures, WindowSumsCancelExactly) {
    // Removing what was added leaves no residue, whatever the magnitudes in between.
    std::vector<FeatureRecord> list;
    // Added to 1e12 as a double, the small values would lose digits and leave a rest on removal.
    // In millionths 1e12 is 1e18, which a 64-bit integer still holds, so adding and removing
    // cancel exactly.
    const double quals[] = {1e12, 0.1, 5000.3, 0.7, 2.2};
    int pos = 1;
    for (double q : quals) {
        list.push_back(features(site(pos, "A", "C", "1", "MQ=1")));
        list.back().QUAL = q;
        // 150 bases apart, no two records share a 100-base window.
        pos += 150;
    }
    BoostmodelData::addNeighbourhoodFeatures(list);
    // The last record's 100-base window holds itself only.
    EXPECT_EQ(list.back().meanQUAL[0], (double)(int64_t)(2.2 * 1000 * 1000) / 1 / 1000 / 1000);
    // The expected value repeats the scaling and the cut to an integer step by step, so both sides
    // round alike and can be compared exactly.
    EXPECT_EQ(list[3].meanQUAL[0], (double)(int64_t)(0.7 * 1000 * 1000) / 1000 / 1000);
}

TEST(BoostFeatures, EncodingAndVector) {
    const Encoders& e = encoders();
    FeatureRecord s = features(site(10, "A", "C", "50", "AC=1;MLEAF=0.5;DB;GC=0.25"));
    s.dbPresent = 1;
    s.encode(e.snp, e.indel);
    ASSERT_EQ(s.values.size(), 73u);
    EXPECT_EQ(value(s, "AC"), 1);
    EXPECT_EQ(value(s, "DB"), 1);
    // The text "A_C" stands first in its list, hence 0; "1_[0.5]" in the next check stands second.
    EXPECT_EQ(value(s, "REF_ALT_inter"), 0);
    EXPECT_EQ(value(s, "AC_MLEAF_inter"), 1);
    EXPECT_EQ(value(s, "GC"), 0.25);
    EXPECT_EQ(value(s, "DB_present"), 1);
    EXPECT_EQ(value(s, "QUAL"), 50);
    // The share of A is (count + 0.25) / (length + 1) over the unit as written: ACGTA gives 2.25 /
    // 6, an empty unit 0.25 / 1. The text used for the code is shortened: five letters become "5"
    // and fifteen "multi", while AC stays.
    struct Ru {
        const char* ru;
        const char* form;
        double a;
    } rus[] = {{"ACGTA", "5", 2.25 / 6}, {"ACGTACGTACGTACG", "multi", 4.25 / 16}, {"", "", 0.25}, {"AC", "AC", 1.25 / 3}};
    for (const Ru& c : rus) {
        FeatureRecord r = features(site(10, "ACGTT", "A", "50", std::string("RU=") + c.ru + ";AC=2"));
        r.encode(e.snp, e.indel);
        ASSERT_EQ(r.values.size(), 76u);
        EXPECT_EQ(r.RU, c.form);
        // encode() rewrites the record's own texts; the five-base REF is now "multi", coded 64.
        EXPECT_EQ(r.REF, "multi");
        EXPECT_EQ(value(r, "RU_A_r"), c.a) << c.ru;
        EXPECT_EQ(value(r, "RU"), e.indel.ru.encode(c.form));
        EXPECT_EQ(value(r, "REF"), 64);
        EXPECT_EQ(value(r, "ALT"), 0);
    }
    // Building again gives the same vector.
    const std::vector<double> v = s.values;
    // The vector is replaced, not appended to; NaN entries are why the comparison goes through
    // same().
    s.buildVector();
    ASSERT_EQ(s.values.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_TRUE(same(s.values[i], v[i])) << i;
}

TEST(BoostFeatures, HelpersOfTheReaders) {
    EXPECT_TRUE(BoostmodelData::hasKey("a", nlohmann::json::parse(R"({"a":1})")));
    // An array or a plain string that contains "a" has no such key, and non-objects give false
    // instead of throwing.
    for (const char* doc : {R"({"b":1})", R"(["a"])", R"("a")", "null", "3"})
        EXPECT_FALSE(BoostmodelData::hasKey("a", nlohmann::json::parse(doc))) << doc;
    Line l(site(10, "A", "C", "50", "DP=3", "0/1:1,2:3:4:5,.,7,8"));
    // The list is 5,.,7,8: index 3 exists, index 1 is "." and index 4 is past the end. The last
    // two give the caller's fallback, as do an unknown sample and an unknown key.
    EXPECT_EQ(BoostmodelData::getFormatInt(l.rec, "S1", "PL", 3, -1), 8);
    EXPECT_EQ(BoostmodelData::getFormatInt(l.rec, "S1", "PL", 1, -1), -1);
    EXPECT_EQ(BoostmodelData::getFormatInt(l.rec, "S1", "PL", 4, -1), -1);
    EXPECT_EQ(BoostmodelData::getFormatInt(l.rec, "S2", "PL", 0, -5), -5);
    EXPECT_EQ(BoostmodelData::getFormatInt(l.rec, "S1", "XX", 0, -5), -5);
    // The length of REF sets the end: a covers 5, b covers 5 to 6 and c covers 4 to 6. c sorts
    // before a although it ends later, so the start decides first.
    std::string a = "c\t5\t.\tA\tC\t.\t.\t.", b = "c\t5\t.\tAC\tC\t.\t.\t.", c = "c\t4\t.\tACG\tC\t.\t.\t.";
    VCFCache::Event ea, eb, ec;
    ea.parse(a.data());
    eb.parse(b.data());
    ec.parse(c.data());
    using P = std::pair<int, const VCFCache::Event*>;
    EXPECT_TRUE(BoostmodelData::eventLess(P{1, &ec}, P{0, &ea}));  // start first
    EXPECT_TRUE(BoostmodelData::eventLess(P{1, &ea}, P{0, &eb}));  // then end
    EXPECT_TRUE(BoostmodelData::eventLess(P{0, &ea}, P{1, &ea}));  // then source
    // An event is not less than itself, which std::sort and ordered containers require of a
    // comparison.
    EXPECT_FALSE(BoostmodelData::eventLess(P{1, &ea}, P{1, &ea}));
}
