// Orbisect's own settings: the variant-type list, the model allow-list, the allele limit and the
// base-quality likelihood table its activity and reference-confidence models read.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "algo/vcall/orbisect.h"
#include "algo/vcall/orbisect_str.h"
#include "readdata/reads/read.h"

TEST(OrbisectOptions, VariantTypeLists) {
    struct Case {
        const char* text;
        int mask;
        const char* bad;
    } cases[] = {
        {"snp", 1, ""},          {"indel", 2, ""},          {"bnd", 8, ""},     {"snp,indel", 3, ""},
        {"snp,bnd", 9, ""},      {"SNP,InDel,BND", 11, ""}, {"all", 11, ""},    {"ALL", 11, ""},
        {"all,snp", -1, "all"},  {"snp,all", -1, "all"},    {"snp,,indel", -1, ""}, {"", -1, ""},
        {"snp,mnp", -1, "mnp"},  {"snp ", -1, "snp "},
    };
    for (const Case& c : cases) {
        std::string bad = "unset";
        EXPECT_EQ(Orbisect::parseVarType(c.text, &bad), c.mask) << c.text;
        if (c.mask < 0) {
            EXPECT_EQ(bad, c.bad) << c.text;
        }
    }
}

TEST(OrbisectOptions, ModelMaySetTuningValuesOnly) {
    const auto& allow = Orbisect::modelAllowList();
    for (const char* o : {"min_base_qual", "pcr_indel_model", "var_type", "kmer_sizes", "phmm_param", "emit_mode",
                          "min_base_qual_asm", "trim_str_errors"})
        EXPECT_EQ(allow.count(o), 1u) << o;
    // Paths, merge mode, the model itself, the sample choice and value-less flags stay out.
    for (const char* o : {"dbsnp", "d", "given", "bam_output", "merge", "model", "sample", "trim_soft_clip",
                          "trim_adaptor", "output_assemble_metric"})
        EXPECT_EQ(allow.count(o), 0u) << o;
}

TEST(OrbisectOptions, DefaultAlleleLimitFollowsThePloidy) {
    EXPECT_EQ(Weftcall::deriveMaxAltAlleles(2), 1412);
    EXPECT_EQ(Weftcall::deriveMaxAltAlleles(3), 179);
    EXPECT_EQ(Weftcall::deriveMaxAltAlleles(1), 999999);
}

// Every row against its formula: reference rows for ploidies 1 to 4, the indel row, and the
// activity rows (diploid rows of their own below ploidy 2).
TEST(OrbisectModels, QualLikelihoodTableRows) {
    for (int P = 1; P <= 4; ++P) {
        QualLikelihoodTable t;
        buildRefconfTable(t, P);
        EXPECT_EQ(t.buffer.size(), (size_t)(P * 257 + (P < 2 ? 1025 : 257))) << P;
        for (int q : {1, 6, 10, 30, 45, 60, 93}) {
            const double e = std::pow(10.0, -q / 10.0);
            for (int j = 0; j <= P; ++j) {
                const double want = std::log10(((P - j) * (1 - e) + j * e / 3) / P);
                EXPECT_NEAR(t.rows[q][j], want, 2e-4) << "P " << P << " q " << q << " j " << j;
            }
            const double* act = t.rows[257 + q];
            if (P >= 2) {
                EXPECT_EQ(act, t.rows[q]);
            } else {
                EXPECT_NEAR(act[0], std::log10(1 - e), 1e-9);
                EXPECT_NEAR(act[1], std::log10((1 - e + e / 3) / 2), 2e-4);
                EXPECT_NEAR(act[2], std::log10(e / 3), 1e-9);
            }
        }
        const double E = std::pow(10.0, -4.5);
        EXPECT_DOUBLE_EQ(t.rows[256][0], -1.3733814532412263e-05);
        EXPECT_DOUBLE_EQ(t.rows[256][P], -4.5);
        for (int j = 1; j < P; ++j) EXPECT_NEAR(t.rows[256][j], std::log10(((P - j) * (1 - E) + j * E) / P), 2e-4);
    }
}

// ---- error tails behind homopolymers ---------------------------------------------------------

namespace {

constexpr Locus kRefStart = 1000;

// 40 mixed bases, a run of runLen A, then mixed bases up to 100 in all.
std::vector<char> strRef(int runLen) {
    const std::string mixed = "CGTCAGTCGATCGTGCATGCTCAGCTGACTGCATCGTCAGCTGCATGCAGTCGTACGTCAGTCGATGCTGCA";
    std::string s = mixed.substr(0, 40) + std::string((size_t)runLen, 'A');
    s += mixed.substr(0, (size_t)(100 - (int)s.size()));
    return std::vector<char>(s.begin(), s.end());
}

// A read of len matching bases at pos, with the reference's bases except at errs (changed to a
// different base with quality errQual).
std::unique_ptr<BAMRead> strRead(const std::vector<char>& ref, Locus pos, int len, bool reverse,
                                 const std::vector<Locus>& errs, int errQual = 30) {
    std::string seq(ref.begin() + (pos - kRefStart), ref.begin() + (pos - kRefStart) + len);
    std::string q((size_t)len, (char)30);
    for (Locus e : errs) {
        char& b = seq[e - pos];
        b = b == 'T' ? 'G' : 'T';
        q[e - pos] = (char)errQual;
    }
    const uint32_t cig = (uint32_t)len << 4;  // len M
    bam1_t* b = bam_init1();
    EXPECT_EQ(0, bam_set_record(b, "r", 1, reverse ? 0x10 : 0, 0, (int)pos, (int)pos + 1, 60, 1, &cig, -1, -1, 0, len,
                                seq.c_str(), q.c_str(), 0, nullptr));
    auto r = std::make_unique<BAMRead>(b, nullptr, false, 0);
    bam_destroy1(b);
    return r;
}

ReadClip clipOf(BAMRead* r) {
    ReadClip c;
    c.read = r;
    c.soff = 0;
    c.eoff = r->length;
    c.sloc = r->start;
    c.eloc = r->end;
    return c;
}

}  // namespace

TEST(OrbisectStrErrors, ForwardTailsAfterTheRun) {
    const std::vector<char> ref = strRef(10);
    // Four confident errors after the run [1040, 1050).
    auto r = strRead(ref, 1000, 90, false, {1055, 1060, 1065, 1070});
    struct Case {
        int minErrors, minQual;
        bool withSite;
        Locus eloc;
        int eoff;
    } cases[] = {
        {5, 20, false, 1090, 90},  // too few errors
        {4, 20, false, 1055, 55},  // cut at the first error, which goes with the tail
        {3, 20, false, 1055, 55},
        {4, 30, false, 1090, 90},  // quality equal to minQual does not count
        {4, 20, true, 1090, 90},   // a site one base before the cut protects the clip
    };
    for (const Case& k : cases) {
        std::vector<ReadClip> clips{clipOf(r.get())};
        Weftcall::VarMap sites;
        sites[1054];
        clipStrErrors(clips, k.minErrors, k.minQual, ref, kRefStart, k.withSite ? &sites : nullptr);
        EXPECT_EQ(clips[0].eloc, k.eloc) << k.minErrors << " " << k.minQual;
        EXPECT_EQ(clips[0].eoff, k.eoff) << k.minErrors << " " << k.minQual;
        EXPECT_EQ(clips[0].sloc, 1000u);
        EXPECT_EQ(clips[0].soff, 0);
    }
    // A run of 9 is no run; errors before the run do not count for a forward read.
    for (const auto& [refRun, errs] :
         std::vector<std::pair<int, std::vector<Locus>>>{{9, {1055, 1060, 1065, 1070}}, {10, {1010, 1020, 1030}}}) {
        const std::vector<char> ref2 = strRef(refRun);
        auto r2 = strRead(ref2, 1000, 90, false, errs);
        std::vector<ReadClip> clips{clipOf(r2.get())};
        clipStrErrors(clips, 1, 20, ref2, kRefStart, nullptr);
        EXPECT_EQ(clips[0].eloc, 1090u) << refRun;
    }
}

TEST(OrbisectStrErrors, ReverseTailsBeforeTheRunMoveTheStart) {
    const std::vector<char> ref = strRef(10);
    auto early = strRead(ref, 1010, 60, false, {});
    auto rev = strRead(ref, 1000, 90, true, {1005, 1015, 1030});
    std::vector<ReadClip> clips{clipOf(rev.get()), clipOf(early.get())};
    clipStrErrors(clips, 3, 20, ref, kRefStart, nullptr);
    // Cut at the last error before the run, which stays as the first base; the order follows.
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].read, early.get());
    EXPECT_EQ(clips[1].read, rev.get());
    EXPECT_EQ(clips[1].sloc, 1030u);
    EXPECT_EQ(clips[1].soff, 30);
    EXPECT_EQ(clips[1].eloc, 1090u);
    // A site between the clip's start (less one) and the cut protects it.
    std::vector<ReadClip> kept{clipOf(rev.get())};
    Weftcall::VarMap sites;
    sites[999];
    clipStrErrors(kept, 3, 20, ref, kRefStart, &sites);
    EXPECT_EQ(kept[0].sloc, 1000u);
}
