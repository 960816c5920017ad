// The scores and fields of one Duoweft2 site, apart from the engine so each rule can be tested on
// its own. alleleLikelihoods is nRead x nAllele, read-major, column 0 the reference; status holds
// the clip status bits of tn_region_data.h (READ_COUNTED marks the evidence of the site).
#pragma once

#include <vector>

#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_record.h"

class VCFCache;

// Per alternative allele: the tumour's log10 odds of the allele (TLOD), the normal's odds of no
// variant against a heterozygous one (NLOD; 0 without a normal) and the normal's odds of the allele
// at any fraction (N_ART_LOD, the artifact check).
struct SiteScores {
    std::vector<double> tlod, nlod, nart;
};
void scoreSite(const std::vector<ReadClip>& clips, const std::vector<int>& status,
               const std::vector<double>& alleleLikelihoods, size_t nAllele, int tumorSampleIndex, bool haveNormal,
               SiteScores& out);
// NLOD of one alternative (column alt) from the normal's counted rows.
double normalLod(const std::vector<const double*>& normalRows, size_t alt);
void printSiteScores(const SiteScores& s);
// The alternatives (indices into the site's list, ascending) with TLOD >= minTumorLod and, with a
// normal, NLOD >= minNormalLod.
std::vector<int> selectAlleles(const SiteScores& s, double minTumorLod, bool haveNormal, double minNormalLod);
// Cuts the reference bases that every kept alternative (non-empty, not <NON_REF>) carries at its
// end only to match REF's length (their count is in the allele's isRef word), keeping one REF base;
// the kept alternatives lose as many and their counts become 0. Returns REF's new length.
int rightTrim(int refLen, std::vector<Allele>& siteAlleles);
// Per sample (tumour, normal), for each kept alternative: its share of the counted reads' allele
// probabilities. Empty when the sample has no counted read.
void alleleFractions(const std::vector<ReadClip>& clips, const std::vector<int>& status,
                     const std::vector<double>& alleleLikelihoods, size_t nAllele, const std::vector<int>& kept,
                     int tumorSampleIndex, std::vector<double>& tumorAf, std::vector<double>& normalAf);
// The two lookups move the reader's window to pos (cheap while positions increase).
// Whether a panel-of-normals record starts at pos (its alleles are not compared).
bool inPanel(VCFCache* pon, Locus pos);
// Population frequencies of the kept alternatives from the germline records at pos whose REF is
// ref: the record's INFO AF values, matched to its ALTs in order. Alternatives not listed keep
// their value in pop.
void populationFrequencies(VCFCache* germline, Locus pos, const Allele& ref, const std::vector<Allele>& alts,
                           std::vector<double>& pop);
// log10 posterior that an allele with population frequency af, tumour LOD t and normal LOD n is a
// germline variant, under the log10 prior of a somatic variant.
double germlinePosterior(double af, double t, double n, double log10SomaticPrior);
// READ_CALLED on the counted reads that cover the site; every other read's row is marked as not
// taking part (column 0 NaN), so the annotators see the site's evidence only.
void markCalledReads(std::vector<int>& status, std::vector<double>& alleleLikelihoods, size_t nAllele);
