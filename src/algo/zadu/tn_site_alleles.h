// The alleles of one candidate site of a tumour/normal region and the per-read per-allele
// likelihoods: one reference allele (the longest reference text of the site's VarMap entries),
// the distinct alternatives padded to that length, which haplotypes carry which allele, and which
// clips reach the site.
#pragma once

#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "algo/zadu/tn_region_data.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/locus.h"

struct TnSiteData {
    // Set by the caller before each site. Given mode: only given alleles (entries with hapIndex -1)
    // become site alleles; an assembled event equal to one joins its haplotype list, any other is
    // left out (its haplotype then belongs to no list). givenRef: the reference bases at the site,
    // the REF of the given entries.
    bool givenMode = false;
    const char* givenRef = nullptr;

    std::vector<Allele> siteAlleles;        // distinct alternatives, in order of first appearance
    std::vector<const Allele*> siteRefs;    // the (unpadded) reference allele that introduced each
    std::vector<double> alleleLikelihoods;  // nClips x (siteAlleles + 1), column 0 the reference
    const Allele* refAllele = nullptr;      // the first entry of the longest reference text
    int maxRefLen = 0;
    std::vector<std::pair<std::string, int>> alleleNames;  // reference first, the rest by text
    std::vector<std::vector<int>> alleleHaps;              // haplotypes of REF, then of each alt
};

// Fills site for position pos from its entries (padded in place: padded texts are kept in
// paddedStore, which must live as long as the entries are used) and sets CLIP_COVERS_SITE on the
// clips that reach the site after keeping only the region bits of every status word. True when
// some clip covers the site. alleles is the region's haplotype list (one per haplotype).
bool prepareSiteAlleles(Locus pos, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                        std::vector<VarMapEntry>& entries, int debug, const char* likelihoodFormat,
                        std::deque<std::string>& paddedStore, const std::vector<double>& hapLikelihoods,
                        std::vector<int>& clipstatus, int tumorSampleIndex, int normalSampleIndex, TnSiteData& site);
