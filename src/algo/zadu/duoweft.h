// Duoweft: the haplotype-based tumour/normal caller that marks records with FILTER reasons.
//
// It runs the shared tumour/normal region pipeline (tn_region.h) with the three-pass active-locus
// scan and its own site calling (duoweft_caller.h over the rules of duoweft_calling.h): each
// candidate position is scored with a tumour mixture likelihood at the observed allele fraction
// (TLOD) and a diploid normal likelihood (NLOD); the alternative with the highest TLOD among those
// passing the candidate thresholds is written, and every reason to doubt it (germline risk at
// dbSNP sites, evidence in the normal, panel of normals, repeat contraction, strand bias, clustered
// read positions, several events in one region, ...) becomes a FILTER value instead of dropping
// the record.
//
// Lifecycle, on top of TnCallerAlgo's (tn_caller_algo.h):
//   constructor  options (applied in name order, as Duoweft2's), the sample check, the detection
//                power table, the tumour/normal pair-HMM and, with --area_info, the area-info
//                file: created beside its final name at once (so a bad path fails before any
//                shard runs) with its header line;
//   open         the dbSNP, COSMIC and panel-of-normals readers, the header (tumour column
//                first), annotators, the output and the haplotype BAM;
//   Engine       one per walker: the region pipeline over the shard and its margins; records
//                reach the shard's VCF part through emitRecord, area-info lines its own part;
//   accumulate   appends each shard's VCF, haplotype-BAM and area-info parts in genome order;
//   close        finishes the VCF, the haplotype BAM and the area-info file, each checked, and
//                publishes them.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/zadu/power_calculator.h"
#include "algo/zadu/tn_area_file.h"
#include "algo/zadu/tn_call_thresholds.h"
#include "algo/zadu/tn_caller_algo.h"
#include "algo/zadu/tn_region_settings.h"

class Duoweft : public TnCallerAlgo {
public:
    class Engine;

    // Bits of Param::filterFlags.
    using FilterFlag = TnCallThresholds::FilterFlag;
    using enum TnCallThresholds::FilterFlag;

    // The settings every engine copies: the region pipeline's and the site calling's.
    struct Param : TnCallThresholds {
        TnRegionSettings region = duoweftRegionSettings();
        bool detectPon = false;
        double filterTAltFrac = 0.0;
        uint8_t filterFlags = FILTER_STR_CONTRACTION;
        bool phasing = true;
        int pcrIndelModel = 1;  // hostile
        std::string readFlagMask;
    };

    // One region's area information: how well two haplotypes explain its reads.
    using AreaInfo = TnAreaInfo;
    static constexpr const char* kAreaInfoHeader = kTnAreaInfoHeader;

    Duoweft(AlgoContext* ctx, int argc, char** argv);
    ~Duoweft() override;

    void open() override;
    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;
    void addHeaderLines() override;

    static const OptionCollection<Duoweft>& options();
    // What the pair-HMM's model is configured with for these filter flags (the tumour's MAPQ cap
    // with no_mapq_cap; nothing otherwise).
    static std::map<std::string, double> pairHmmSettings(uint8_t filterFlags);

    const Param& param() const { return param_; }
    const std::string& tumorName() const { return tumorName_; }
    const std::string& normalName() const { return normalName_; }
    const std::string& dbsnpPath() const { return dbsnpPath_; }
    const std::vector<std::string>& cosmicPaths() const { return cosmicPaths_; }
    const PowerCalculator& powerCalculator() const { return power_; }

private:
    friend class Engine;

    Param param_;
    std::string tumorName_, normalName_, dbsnpPath_, areaInfoPath_, bamOutput_;
    std::vector<std::string> cosmicPaths_, ponPaths_;
    PowerCalculator power_;
};
