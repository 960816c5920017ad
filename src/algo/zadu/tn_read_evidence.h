// Read evidence clean-up at one site of a tumour/normal region: contamination downsampling (a
// stated fraction of a sample's informative reads is withheld, chosen so that the allele counts
// left look as little like a mixture as possible) and overlapping mates (a pair counts once, or
// not at all when its reads disagree). Both only set and clear bits of the clip status words
// (tn_region_data.h).
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "algo/zadu/tn_region_settings.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/locus.h"

// min(T - largest, T - 2 x second largest) of the counts (at least two).
int downsampleScore(std::vector<int> counts, int total);

// One site's evidence bits. alleleLikelihoods is nRead x nAllele (column 0 the reference).
class TnReadEvidence {
public:
    TnReadEvidence(const TnRegionSettings& settings, int tumorSampleIndex, int normalSampleIndex);
    // The sample names the downsampling's debug lines give ("tumor" and "normal" until set).
    void setSampleNames(std::string tumor, std::string normal) {
        tumorName = std::move(tumor);
        normalName = std::move(normal);
    }

    // Sets READ_KEPT on every eligible read that survives each sample's downsampling.
    void selectReadsForCalling(const std::vector<ReadClip>& reads, const std::vector<double>& alleleLikelihoods,
                               int nAllele, const std::vector<std::pair<std::string, int>>& alleleNames, int debug,
                               std::vector<int>& status) const;
    void contaminationDownsample(const std::vector<ReadClip>& reads, const std::vector<double>& alleleLikelihoods,
                                 int nAllele, std::vector<int>& status, int mask, bool tumor, double fraction,
                                 bool debug, const std::vector<std::pair<std::string, int>>& alleleNames) const;
    // Sets READ_COUNTED on the kept reads that count at locus; mates is scratch that comes back
    // with both reads of each pair pointing at each other.
    void call_region_removeOverlap(Locus locus, const std::vector<ReadClip>& reads,
                                   const std::vector<double>& alleleLikelihoods, int nAllele, int debug,
                                   std::vector<int>& mates, std::vector<int>& status) const;

private:
    bool isTumor(const ReadClip& c) const;
    const TnRegionSettings& s;
    int tumorSampleIndex;
    int normalSampleIndex;  // for the listings' sample marks only
    std::string tumorName = "tumor", normalName = "normal";
};
