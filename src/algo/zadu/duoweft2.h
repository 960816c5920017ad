// Duoweft2: the haplotype-based tumour/normal caller of somatic SNVs and indels.
//
// The algo is the shared tumour/normal region pipeline (tn_region.h) with the weighted active-locus
// scan, run with Duoweft2's settings, and its own site calling (callRegion): every candidate
// position of an assembled region is scored in the tumour with the Dirichlet allele-fraction model
// (TLOD), checked against the normal (NLOD, N_ART_LOD), given a germline posterior from a
// population resource (POP_AF, P_GERMLINE) and marked when a panel of normals holds it (IN_PON).
// Without --normal_sample it calls the tumour alone: one sample column and no normal scores.
//
// Lifecycle, on top of TnCallerAlgo's (tn_caller_algo.h):
//   constructor  options (applied in name order, so that of two bad options the one whose name
//                sorts first is reported), the output or --merge parts, the sample check against
//                the read groups, the shared pair-HMM and tables;
//   open         the germline and panel-of-normals readers, the header (columns ordered by name),
//                annotators, the output and the haplotype BAM;
//   Engine       one per walker: start/step/stop drive the region pipeline over the shard and its
//                margins; records reach the shard's part through emitRecord;
//   accumulate   appends each shard's VCF part and haplotype-BAM part in genome order;
//   close        finishes the VCF and then the haplotype BAM, so a failed last write is reported.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/zadu/tn_caller_algo.h"
#include "algo/zadu/tn_region_settings.h"

class VCFCache;

class Duoweft2 : public TnCallerAlgo {
public:
    class Engine;

    // The settings every engine copies: the region pipeline's and the site calling's.
    struct Param {
        TnRegionSettings region = duoweft2RegionSettings();
        double minNormalLod = (double)2.2f;  // an NLOD below it drops the allele
        double emitTumorLod = 3.0;           // a TLOD below it drops the allele
        double defaultAf = 0.001;            // population frequency of an allele the resource lacks
        double log10SomaticPrior = -6.0;
        double filterTAltFrac = 0.0;         // accepted for the command lines that give it; unused
        bool phasing = true;
        bool detectPon = false;
        int pcrIndelModel = 3;
        std::string readFlagMask;
    };

    Duoweft2(AlgoContext* ctx, int argc, char** argv);
    ~Duoweft2() override;

    void open() override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void addHeaderLines() override;

    // The option rows, bound to the algo (read in name order by the constructor).
    static const OptionCollection<Duoweft2>& options();
    const Param& param() const { return param_; }
    const std::string& tumorName() const { return tumorName_; }
    const std::string& normalName() const { return normalName_; }

private:
    friend class Engine;

    Param param_;
    std::string tumorName_, normalName_, germlinePath_, bamOutput_;
    std::vector<std::string> ponPaths_;
    std::unique_ptr<VCFCache> germline_;
};
