// The small-variant detector's header lines: the IDs of each section in the order they are added,
// at every syn_mode level and with each switch that adds lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/zadu/RUzozo/vantor_header.h"
#include "readdata/vcf/vcf_header.h"

namespace {


// Keeps the order in which the definitions are stored, so comparing the result with an expected
// list checks the order as well as the content.
std::vector<std::string> ids(VCFHeader& h, const char* section) {
    std::vector<std::string> out;
    for (const VCFHeader::Definition& d : h.defs[section]) out.push_back(d.ID);
    return out;
}

// Adds the base lines before the detector lines. The expected lists below depend on that order of
// the two calls.
VCFHeader header(const SmallVariantHeaderChoices& c, int synLevel = 0) {
    VCFHeader h;
    addSmallVariantBaseLines(h, c);
    addSmallVariantDetectorLines(h, synLevel);
    return h;
}

// The filters present with no switch on. Switched filters are expected after low_t_alt_frac, at
// the end of this list.
const std::vector<std::string> kFilters = {"PASS",
                                           "alt_allele_in_normal",
                                           "clustered_events",
                                           "germline_risk",
                                           "homologous_mapping_event",
                                           "multi_event_alt_allele_in_normal",
                                           "panel_of_normals",
                                           "str_contraction",
                                           "t_lod_fstar",
                                           "triallelic_site",
                                           "low_t_alt_frac"};
// PL is at index 3 and AFDP at index 4; the HENTROPY check below inserts by that position, so a
// new entry ahead of AFDP must move it too.
const std::vector<std::string> kFormats = {"AF",   "GQ",    "GT",      "PL",        "AFDP",      "DPHC",
                                           "ALTHC", "AFLOWMQ", "AFDPLOWMQ", "DPHCLOWMQ", "ALTHCLOWMQ"};
// Eleven entries. The strand lines are expected between TLOD and NLODF, the low-MAPQ ones after
// PV2.
const std::vector<std::string> kInfos = {"DB",  "ECNT", "HCNT",  "MAX_ED", "MIN_ED", "NLOD",
                                         "PON", "TLOD", "NLODF", "PV",     "PV2"};
const std::vector<std::string> kLowMqInfos = {"NLODLOWMQ", "NLODFLOWMQ", "TLODLOWMQ", "PVLOWMQ", "PVLOWMQ2"};

}  // namespace

TEST(VantorHeader, DefaultLinesInOrder) {
    VCFHeader h = header(SmallVariantHeaderChoices());
    EXPECT_EQ(ids(h, "FILTER"), kFilters);
    EXPECT_EQ(ids(h, "FORMAT"), kFormats);
    EXPECT_EQ(ids(h, "INFO"), kInfos);
    // Set back to 0 before each lookup, so that each one starts from the same value whatever
    // findDef leaves in it.
    size_t at = 0;
    EXPECT_EQ(definitionLine("INFO", *h.findDef("INFO", "PV2", at)),
              "##INFO=<ID=PV2,Number=1,Type=Float,Description=\"Fisher's exact test p-value for high-confidence "
              "reads\">\n");
    at = 0;
    EXPECT_EQ(definitionLine("FILTER", *h.findDef("FILTER", "PASS", at)),
              "##FILTER=<ID=PASS,Description=\"Accept as a confident somatic mutation\">\n");
    at = 0;
    EXPECT_EQ(definitionLine("FORMAT", *h.findDef("FORMAT", "PL", at)),
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods rounded to "
              "the closest integer\">\n");
}

TEST(VantorHeader, LowMappingQualityInfoFromLevelThree) {
    // The site calling writes the low-MAPQ INFO values at levels 3 and 4 only; the FORMAT values
    // are declared at every level.
    for (int level = 0; level <= 4; ++level) {
        VCFHeader h = header(SmallVariantHeaderChoices(), level);
        std::vector<std::string> info = kInfos;
        // Levels 0 to 2 expect the 11 plain entries, levels 3 and 4 expect 16, with the low-MAPQ
        // ones as one block at the end.
        if (level > 2) info.insert(info.end(), kLowMqInfos.begin(), kLowMqInfos.end());
        EXPECT_EQ(ids(h, "INFO"), info) << level;
        EXPECT_EQ(ids(h, "FORMAT"), kFormats) << level;
    }
}

TEST(VantorHeader, SwitchesAddTheirLines) {
    SmallVariantHeaderChoices c;
    // All three switches go on together, so the test fixes the combined order but does not tell
    // which switch adds which line.
    c.clusteredReadPosition = c.strandBias = c.annEntropy = true;
    VCFHeader h = header(c);
    std::vector<std::string> filters = kFilters;
    filters.push_back("clustered_read_position");
    filters.push_back("strand_artifact");
    EXPECT_EQ(ids(h, "FILTER"), filters);
    // Written out in full because the four strand entries, TLOD_FWD to TUMOR_SB_POWER_REV, land in
    // the middle of the default list.
    std::vector<std::string> info = {"DB",   "ECNT", "HCNT",     "MAX_ED",   "MIN_ED",             "NLOD",
                                     "PON",  "TLOD", "TLOD_FWD", "TLOD_REV", "TUMOR_SB_POWER_FWD", "TUMOR_SB_POWER_REV",
                                     "NLODF", "PV",  "PV2"};
    EXPECT_EQ(ids(h, "INFO"), info);
    // HENTROPY between PL and AFDP.
    std::vector<std::string> formats = kFormats;
    // Index 4 is AFDP in the default list, so the insert puts HENTROPY right before it.
    formats.insert(formats.begin() + 4, "HENTROPY");
    EXPECT_EQ(ids(h, "FORMAT"), formats);
}
