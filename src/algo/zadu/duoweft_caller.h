// Duoweft's site calling of one trimmed region: for every candidate position the site's alleles
// and per-allele read likelihoods (tn_site_alleles.h), the read evidence (contamination
// downsampling, overlapping mates), the tumour allele fractions and the tumour mixture and diploid
// normal likelihoods, and at most one record: the passing alternative with the highest TLOD, with
// its strand values, FORMAT values, annotations, FILTER reasons and dbSNP identity; the germline
// phaser over the region's records; then the region's event distances and reasons, and every
// record written in order through the output hook. The rules themselves are duoweft_calling.h's.
//
// Who calls what: Duoweft's engine builds one DuoweftCaller (settings copied, the readers and
// hooks its own) and calls callRegion from the region pipeline's callRegion, once per trimmed
// region, on the engine's walker thread, with the region's reference window set for the records'
// output. Nothing here is shared between engines; the detection-power table is the algo's, read
// only.
//
// Keys a record can get:
//   INFO  HCNT, TLOD, ECNT, MIN_ED, MAX_ED; NLOD with a normal; DB with a dbSNP match; with
//         filter_strand_bias, on sites with one passing alternative: TLOD_FWD, TLOD_REV,
//         TUMOR_SB_POWER_FWD, TUMOR_SB_POWER_REV.
//   FORMAT tumour GT "0/1" and AF; the normal GT "0/0" and AF when some normal read prefers the
//         reference or the called allele.
//   Plus whatever the annotators and the phaser (PID, PGT) add. QUAL is always missing.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "algo/zadu/duoweft.h"
#include "algo/zadu/duoweft_calling.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/tn_site_alleles.h"
#include "algo/zadu/tn_site_calling.h"
#include "readdata/vcf/vcf_record.h"

class PowerCalculator;

class DuoweftCaller {
public:
    using Samples = TnCallSamples;
    using Resources = TnCallResources;
    struct Hooks {
        // Writes one finished record (the framework's emitRecord); required. The record's alleles
        // point into the region's data: it must be written, not kept.
        std::function<void(VCFRecord&)> emit;
        // Whether this shard writes a position; all when unset.
        std::function<bool(Locus)> ownsPosition;
    };

    // power: the algo's detection-power table (strand values), read only; it must outlive the
    // caller.
    DuoweftCaller(const Duoweft::Param& param, const PowerCalculator& power, Samples samples, Resources resources,
                  Hooks hooks);
    ~DuoweftCaller();
    DuoweftCaller(const DuoweftCaller&) = delete;
    DuoweftCaller& operator=(const DuoweftCaller&) = delete;

    // Calls every candidate position of the region (inside both its active and trimmed intervals)
    // on contig and writes the finished records through hooks.emit. With phasing and some record,
    // the phaser's span is added to *call.phaseSpan. The annotators run inside the "annotate" timer.
    void callRegion(const TnRegionCall& call, const char* contig);

    // Records written so far.
    uint64_t recordsWritten = 0;

private:
    struct Region;
    bool callSite(Region& rg, Locus pos, std::vector<VarMapEntry>& entries, VCFRecord& rec,
                  DuoweftSiteSummary& summary);
    void addStrandValues(const Region& rg, int x, double calledFraction, VCFRecord& rec, DuoweftSiteSummary& summary);
    void printAnnotationReads(const Region& rg) const;
    void addNormalValues(const Region& rg, int x, VCFRecord& rec, DuoweftSiteSummary& summary);
    void annotateSite(const Region& rg, Locus pos, int x, VCFRecord& rec, DuoweftSiteSummary& summary);

    const Duoweft::Param p;
    const PowerCalculator& power;
    Samples samples;
    Resources res;
    Hooks hooks;
    TnReadEvidence evidence;
    TnSiteData site;
    std::vector<VCFRecord> records;
    std::vector<DuoweftSiteSummary> summaries;
};
