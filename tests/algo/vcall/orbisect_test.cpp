// Orbisect's own settings: the variant-type list, the model allow-list, the allele limit and the
// base-quality likelihood table its activity and reference-confidence models read.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "algo/vcall/orbisect.h"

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
