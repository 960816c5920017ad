/*
 * Adapts BuggyTNPhaser to the VantorRegionPhaser interface. Construction picks the haplotypes
 * through selectHaplotypes and gives the phaser pointers to the record list and to that pick;
 * later add, flush and phaseSpan calls pass straight through. The hook binds pruneFactor and
 * builds one such object per call.
 */
#include "algo/zadu/RUzozo/vantor_phasing.h"

#include "algo/zadu/tn_phaser.h"

namespace {

class VantorTnPhaser : public VantorRegionPhaser {
public:
    VantorTnPhaser(const TnRegionCall& call, std::vector<VCFRecord>* records, int pruneFactor) {
        // Static, because haps is passed on to the phaser by reference: a local empty vector would
        // be gone once the constructor returns.
        static const std::vector<Allele> kNoHaplotypes;
        static const std::vector<double> kNone;
        const std::vector<Allele>& haps = call.alleles ? *call.alleles : kNoHaplotypes;
        // A call without a clip list counts as having none.
        const size_t clips = call.realignedClips ? call.realignedClips->size() : 0;
        selectHaplotypes((int)clips, (int)haps.size(), call.hapLikelihoods ? *call.hapLikelihoods : kNone, selected,
                         pruneFactor);
        phaser = std::make_unique<BuggyTNPhaser>(haps, records, &selected);
    }
    void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
             bool germline) override {
        phaser->add(alts, alleleHaps, germline);
    }
    void flush(const char* sample) override { phaser->flush(sample); }
    int phaseSpan() const override { return phaser->phaseSpan(); }

private:
    std::vector<int> selected;  // before the phaser, which points at it
    std::unique_ptr<BuggyTNPhaser> phaser;
};

}  // namespace

std::unique_ptr<VantorRegionPhaser> makeVantorRegionPhaser(const TnRegionCall& call, std::vector<VCFRecord>* records,
                                                           int pruneFactor) {
    return std::make_unique<VantorTnPhaser>(call, records, pruneFactor);
}

std::function<std::unique_ptr<VantorRegionPhaser>(const TnRegionCall&, std::vector<VCFRecord>*)> vantorPhaserHook(
    int pruneFactor) {
    // Captured by value, so the hook can be called after vantorPhaserHook has returned.
    return [pruneFactor](const TnRegionCall& call, std::vector<VCFRecord>* records) {
        return makeVantorRegionPhaser(call, records, pruneFactor);
    };
}
