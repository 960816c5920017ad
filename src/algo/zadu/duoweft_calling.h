// The scores and FILTER rules of one Duoweft site and region, apart from the engine so each rule
// can be tested on its own. alleleLikelihoods is nRead x nAllele, read-major, column 0 the
// reference; status holds the clip status bits of tn_region_data.h (READ_COUNTED marks the
// evidence of the site).
#pragma once

#include <set>
#include <string>
#include <vector>

#include "algo/zadu/duoweft.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/vcf/vcf_record.h"

// Tumour allele fraction of each alternative: among the counted tumour reads with MAPQ > 0 that
// prefer one allele by more than 0.2, alt / (ref + alt); 0 without such reads.
std::vector<double> duoweftTumorFractions(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                                          const std::vector<double>& alleleLikelihoods, size_t nAllele, int tumorIndex);

// Genotype likelihoods of the site: the tumour as a mixture at the fractions f (T, 1 + alts
// values), the normal as diploid (N). A normal read with MAPQ 0 counts when its mate, later in the
// clip list and scored, has a mapping quality. TLOD = T[i+1] - T[0], NLOD = N[0] - N[i+1].
struct DuoweftSiteScores {
    std::vector<double> tumorGl, normalGl, tlod, nlod;
};
void duoweftScoreSite(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                      const std::vector<int>& mates, const std::vector<double>& alleleLikelihoods, size_t nAllele,
                      int tumorIndex, const std::vector<double>& f, DuoweftSiteScores& out);

// The called alternative: among those with TLOD >= minInitTumorLod (and, with a normal, NLOD >=
// minInitNormalLod), the one with the highest TLOD, the lower index on ties; -1 when none.
// numPass counts the candidates.
int duoweftCalledAllele(const DuoweftSiteScores& s, bool haveNormal, double minInitTumorLod, double minInitNormalLod,
                        int& numPass);

// Strand values of the called alternative x (column x + 1).
struct DuoweftStrandValues {
    int depth[2] = {0, 0};  // forward, reverse
    int ref[2] = {0, 0};
    int alt[2] = {0, 0};
    double af[2] = {0, 0};
    double tlod[2] = {0, 0};
    double power[2] = {0, 0};
};
void duoweftStrandValues(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                         const std::vector<double>& alleleLikelihoods, size_t nAllele, int tumorIndex, int x,
                         double calledFraction, const PowerCalculator& power, DuoweftStrandValues& out);
bool duoweftStrandArtifact(const DuoweftStrandValues& v, float minStrandBiasPower, float minStrandBiasLod);

// What a written site keeps until its region ends.
struct DuoweftSiteSummary {
    int pos = 0;
    double tumorAf = 0;
    int normalAltCount = 0;
    double normalAf = 0;
    int normalAltQualSum = 0;
    std::string repeatUnit;
    int refRepeatCount = 0;
    int altRepeatCount = 0;
    double medianLeft = -1, madLeft = -1, medianRight = -1, madRight = -1;
    std::set<std::string> filters;
};

// The reasons of a site from its own evidence, after its annotators ran: panel of normals,
// alternative in the normal, repeat contraction and clustered read positions (none with
// detect_pon), t_lod_fstar and low_t_alt_frac.
void duoweftSiteFilters(const Duoweft::Param& p, double tlod, bool inPanel, DuoweftSiteSummary& s);

// ECNT, MIN_ED and MAX_ED of a region's records and the region-wide reasons (several events,
// alternative in the normal, clustered events); FILTER from each site's reasons, PASS for none.
void duoweftRegionFilters(bool detectPon, std::vector<DuoweftSiteSummary>& sites, std::vector<VCFRecord>& records);
