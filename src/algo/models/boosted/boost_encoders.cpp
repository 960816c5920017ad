/*
 * Lists the feature names for SNPs and indels and builds the category lists their encoders are
 * constructed from. The default lists put the shared names first and append the names of the
 * variant type. makeSnpEncoders and makeIndelEncoders generate allele texts from the four bases
 * and assign one encoder per category field. No input data is involved, so repeated calls produce
 * the same lists.
 */
#include "algo/models/boosted/boost_encoders.h"

#include <algorithm>

namespace BoostmodelData {

const std::vector<std::string> baseFeatureNames = {
    "QUAL", "MQRankSum", "FS", "MQ", "SOR", "DP", "QD", "NBQ", "GQ", "Entropy", "ReadPosEndDist", "AC", "DB", "REF",
    "ALT", "AD_0", "AD_2", "PL_1", "PL_2", "PL_3", "PL_1_r", "PL_5_r", "PLdiffOverDP", "DPdiffratio", "AD_1_r",
    "AD_2_r", "AD_diff_DP", "PL_12_diff_r", "AD_12_diff", "PL_12_diff_DP", "MQ_by_NBQ", "MQRS_by_DP", "UDP_r",
    "GQ_by_DP", "PL_34_diff_r", "PL_35_diff_r", "PL_01_diff", "PL_02_diff", "PL_23_diff_DP", "PL_13_diff_DP",
    "mq_prev_diff_r", "mq_after_diff_r", "pos_dist_mean", "mq_diff_mean", "qual_prev_diff_r", "qual_after_diff_r",
    "UDP_diff", "NB_20", "NB_100", "NB_200", "NB_1000", "NB_QUAL_MEAN_100", "NB_QUAL_MEAN_200", "NB_QUAL_MEAN_1000",
    "NB_MQ_MEAN_100", "NB_MQ_MEAN_200", "NB_MQ_MEAN_1000", "NB_NBQ_MEAN_100", "NB_NBQ_MEAN_200", "NB_NBQ_MEAN_1000",
    "NB_GQ_MEAN_100", "NB_GQ_MEAN_200", "NB_GQ_MEAN_1000", "NB_ReadPosEndDist_MEAN_100", "NB_ReadPosEndDist_MEAN_200",
    "NB_ReadPosEndDist_MEAN_1000", "NB_AD_diff_DP_MEAN_100", "NB_AD_diff_DP_MEAN_200", "NB_AD_diff_DP_MEAN_1000",
};
const std::vector<std::string> snpExtraFeatureNames = {"REF_ALT_inter", "AC_MLEAF_inter"};
const std::vector<std::string> indelExtraFeatureNames = {"RU_A_r", "RU_C_r", "RU_G_r", "RU_T_r", "RU"};
// Not a subset of the default lists: "DB_present" is in neither of them.
const std::vector<std::string> categoricalFeatureNames = {"AC",  "DB",   "REF", "ALT", "REF_ALT_inter", "AC_MLEAF_inter",
                                                          "RU", "DB_present"};

// The name lists are filled during static initialization, so this must not be called from another
// file's static initializer, which may run earlier.
std::vector<std::string> defaultSnpFeatures() {
    std::vector<std::string> v = baseFeatureNames;
    v.insert(v.end(), snpExtraFeatureNames.begin(), snpExtraFeatureNames.end());
    return v;
}

std::vector<std::string> defaultIndelFeatures() {
    std::vector<std::string> v = baseFeatureNames;
    v.insert(v.end(), indelExtraFeatureNames.begin(), indelExtraFeatureNames.end());
    return v;
}

}  // namespace BoostmodelData

namespace {

const char kBases[] = "ACGT";

std::vector<std::string> acList() { return {"1,1", "1", "2"}; }
std::vector<bool> flagList() { return {false, true}; }

// Single bases, two different bases, and three-base texts accepted by `keepThree`, then "multi",
// in byte order (with `lengths`, the decimal lengths 4 to 14 and the empty text come first).
template <typename Keep>
std::vector<std::string> shortTexts(Keep keepThree, bool lengths) {
    std::vector<std::string> v;
    // The std::string copy matters: looping over kBases itself would also visit its terminating
    // zero.
    for (char a : std::string(kBases)) {
        v.emplace_back(1, a);
        for (char b : std::string(kBases)) {
            if (a != b) v.push_back(std::string{a, b});
            for (char c : std::string(kBases))
                if (keepThree(a, b, c)) v.push_back(std::string{a, b, c});
        }
    }
    if (lengths) {
        v.emplace_back("");
        for (int n = 4; n <= 14; ++n) v.push_back(std::to_string(n));
    }
    v.emplace_back("multi");
    // Byte order is not numeric order: the empty text comes first, then "10" to "14", then "4" to
    // "9". Capitals sort before lowercase, so "multi" ends up last.
    std::sort(v.begin(), v.end());
    return v;
}

}  // namespace

void makeSnpEncoders(SnpEncoderSet& set) {
    std::vector<std::string> ref, alt, refAlt;
    for (char r : std::string(kBases)) ref.emplace_back(1, r);
    for (char a : std::string(kBases)) {
        alt.emplace_back(1, a);
        for (char b : std::string(kBases))
            if (a != b) alt.push_back(std::string{a, ',', b});
    }
    // Keeps alternatives that do not contain the reference base. For A these are C, G, T and the
    // six ordered pairs such as "C,G" and "G,C", so 9 for each base and 36 in all.
    for (const std::string& r : ref)
        for (const std::string& a : alt)
            if (a.find(r[0]) == std::string::npos) refAlt.push_back(r + "_" + a);
    std::sort(alt.begin(), alt.end());
    std::sort(refAlt.begin(), refAlt.end());
    set.ac = BoostmodelData::Encoder<std::string>(acList());
    set.db = BoostmodelData::Encoder<bool>(flagList());
    set.ref = BoostmodelData::Encoder<std::string>(ref);
    set.alt = BoostmodelData::Encoder<std::string>(alt);
    set.refAlt = BoostmodelData::Encoder<std::string>(refAlt);
    set.acMleaf = BoostmodelData::Encoder<std::string>({"1,1_[0.5, 0.5]", "1_[0.5]", "2_[0.5]", "2_[1.0]"});
}

void makeIndelEncoders(IndelEncoderSet& set) {
    set.ac = BoostmodelData::Encoder<std::string>(acList());
    set.db = BoostmodelData::Encoder<bool>(flagList());
    // Three-base alleles need different first and last bases: "AAC" is kept, "ACA" is not. That
    // gives 48 of them, and 65 texts with 4 single bases, 12 pairs and "multi".
    const std::vector<std::string> alleles = shortTexts([](char a, char, char c) { return a != c; }, false);
    set.ref = BoostmodelData::Encoder<std::string>(alleles);
    set.alt = BoostmodelData::Encoder<std::string>(alleles);
    // Only repeats of a single base such as "AAA" are left out, as they are the unit "A" again;
    // "ACA" is kept here.
    set.ru = BoostmodelData::Encoder<std::string>(
        shortTexts([](char a, char b, char c) { return !(a == b && b == c); }, true));
}
