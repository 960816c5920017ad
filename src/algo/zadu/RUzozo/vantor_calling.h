// Site calling of Vantor's small-variant detector: for every candidate position of a trimmed
// region, the site's alleles and per-allele read likelihoods (tn_site_alleles.h), the read
// evidence (contamination downsampling, overlapping mates or the low-MAPQ split), the tumour/normal
// statistics, one biallelic record per passing ALT with its LODs, fractions, counts, first-pass
// reasons, annotations, dbSNP identity and QUAL, and the phaser; then the region is finished at
// its syn_mode level (vantor_finish.h) and its records written in order through the engine's
// output hook (which sets the reference window of the region for the block after each record).
//
// Who calls what: the detector's engine builds one VantorCaller per engine (settings copied, the
// readers and hooks its own) and calls callRegion from the region pipeline's callRegion, once per
// trimmed region, on the engine's walker thread. Nothing here is shared between engines; the
// threshold tables are the algo's, read only.
//
// Keys a record can get, so that the header declares each one at the level that writes it:
//   INFO  always: HCNT, NLOD, NLODF, TLOD, ECNT, MIN_ED, MAX_ED; DB with a dbSNP match;
//         with a normal at levels 0 and 1: PV, PV2 ("%.4f");
//         levels 3 and 4 only: TLODLOWMQ, NLODLOWMQ, NLODFLOWMQ, and PV, PV2, PVLOWMQ, PVLOWMQ2
//         ("%.2f") on the records kept by the p-value test.
//         At levels 1 and 2 the low-MAPQ LODs are computed (they decide the selection at level 2)
//         but not written: the header declares them only from level 3 on.
//   FORMAT tumour: GT, AF, AFDP, ALTHC, DPHC; levels 1 to 4: AFLOWMQ, AFDPLOWMQ, ALTHCLOWMQ,
//         DPHCLOWMQ; with ann_entropy: HENTROPY. The normal the same with GT "0/0".
//   Plus whatever the annotators and the phaser (PID, PGT) add.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/zadu/RUzozo/duoweft_novo.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_site_alleles.h"
#include "algo/zadu/tn_site_calling.h"
#include "algo/zadu/RUzozo/vantor_finish.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_record.h"

class Annotator;
class AnnotationContextRUzozo;
class VCFCache;

// The clips whose reads count in the low-MAPQ statistics of a site (syn_mode levels 1 to 4): every
// read kept by the downsampling, whatever its mapping quality.
constexpr int READ_COUNTED_LOWMQ = 0x10;

// Tumour/normal statistics of one site over one read set (the clips carrying every bit of a mask).
// Index 0 of the likelihood vectors is the background (tumour) or all-REF (normal) hypothesis,
// index a + 1 ALT a.
struct TNInfo {
    explicit TNInfo(int nAlt);
    int bestI = -1, bestJ = -1;  // the normal's most likely genotype, bestI <= bestJ
    std::vector<double> af;      // tumour allele fraction per ALT
    std::vector<int> refCount, altCount;  // tumour reads per ALT
    std::vector<double> tgl, ngl, nglf;

    double tlod(int a) const { return tgl[(size_t)a + 1] - tgl[0]; }
    double nlod(int a) const { return ngl[0] - ngl[(size_t)a + 1]; }
    double nlodf(int a) const { return nglf[0] - nglf[(size_t)a + 1]; }
    int depth(int a) const { return refCount[(size_t)a] + altCount[(size_t)a]; }
};

// High-confidence read counts of one ALT (calcAltRefCnt).
struct AltRefCnt {
    int tumorAltHc = 0, tumorRefHc = 0;
    int normalAlt = 0, normalRef = 0;
    int normalAltHc = 0, normalRefHc = 0;
};

// ---- site statistics ----

// Fixed fractions of the statistics: the floors of the tumour and normal allele fractions in the
// mixture likelihoods and the share of the mean ALT margin that makes a read high-confidence.
constexpr double kTumorAfFloor = 0.0;
constexpr double kNormalAfFloor = 0.2;
constexpr double kHighConfidenceShare = 0.5;

// A is clips x (nAlt + 1), row per clip, column 0 the REF (TnSiteData::alleleLikelihoods). A read
// takes part when its status holds every bit of mask; reads of any sample but the tumour count as
// normal reads.
void calcTNInfo(const std::vector<ReadClip>& clips, const std::vector<int>& status, int mask,
                const std::vector<double>& A, int tumorIndex, TNInfo& out, int debug);
// Counts for ALT k: the tumour counts look at every tumour clip (no mask), the normal counts only
// with a normal sample and over the clips holding every bit of mask.
void calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& status, int mask,
                   const std::vector<double>& A, int k, int tumorIndex, bool haveNormal, AltRefCnt& out, int debug);
// The reasons a record gets from its site: germline_risk (with a normal, NLOD below the site's
// threshold) and triallelic_site (numPass other than 1).
void vantorSiteReasons(bool haveNormal, double nlod, double normalThreshold, int numPass, CallInfo& info);
// The first-pass reasons from the record's own values (info: TLOD, tumour AF, normal ALT
// base-quality sum, repeat unit and counts): t_lod_fstar, low_t_alt_frac and, unless detect_pon,
// panel_of_normals, alt_allele_in_normal (from the normal's plain ALT count and fraction) and
// str_contraction.
void vantorFirstPassReasons(const DuoweftNovoBase::Param& p, bool haveNormal, bool inPanel, int normalAltCount,
                            double normalAf, CallInfo& info);
// QUAL of a record: -10 log10 of the odds mix of its TLOD and (with a normal) NLOD margins, with
// the exact form 10 x (TLOD - minTumorLod) where the mix underflows to 0.
double vantorQual(double tlod, double minTumorLod, bool haveNormal, double nlod, double normalThreshold);

// ---- the caller ----

// The region's phaser, as the site calling drives it (the phasing of a region's calls lives with
// the annotators). Made per region by VantorCaller::Hooks::makePhaser.
class VantorRegionPhaser {
public:
    virtual ~VantorRegionPhaser() = default;
    // Right after a record was appended: the site's ALT list with only the record's ALT non-empty,
    // the haplotype lists (REF first) and whether the record carries germline_risk.
    virtual void add(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& alleleHaps,
                     bool germline) = 0;
    // Writes PID and PGT of one sample's column.
    virtual void flush(const char* sample) = 0;
    virtual int phaseSpan() const = 0;
};

class VantorCaller {
public:
    using Samples = TnCallSamples;
    struct Resources : TnCallResources {
        bool givenMode = false;  // every given allele is called, whatever its evidence
    };
    struct Hooks {
        // Writes one finished record (the framework's emitRecord, with the engine's reference window
        // set to the region's); required. The record's alleles point into the region's data: it
        // must be written, not kept.
        std::function<void(VCFRecord&)> emit;
        // Whether this shard writes a position; all when unset.
        std::function<bool(Locus)> ownsPosition;
        // Sets READ_KEPT on the clips the contamination downsampling keeps at a site; when unset,
        // TnReadEvidence::selectReadsForCalling of the region settings.
        std::function<void(const std::vector<ReadClip>&, const TnSiteData&, int debug, std::vector<int>& status)>
            downsample;
        // The phaser of one region (only with phasing); no phasing when unset.
        std::function<std::unique_ptr<VantorRegionPhaser>(const TnRegionCall&, std::vector<VCFRecord>* records)>
            makePhaser;
    };
    // Entropy of the region's reads per sample, for FORMAT HENTROPY (ann_entropy).
    struct AreaEntropy {
        double tumor = 0, normal = 0;
    };

    VantorCaller(const DuoweftNovoBase::Param& param, const DuoweftNovoBase::SynThresholds& thresholds,
                 const TnRegionSettings& region, Samples samples, Resources resources, Hooks hooks);
    ~VantorCaller();

    // Calls every candidate position of call.trimmedRegion on contig and writes the finished records
    // through hooks.emit. *call.phaseSpan receives the phaser's span when a phaser ran. The engine
    // times the call ("call_region"); the annotators run inside "annotate".
    void callRegion(const TnRegionCall& call, const char* contig, const AreaEntropy* entropy = nullptr);

    // Records written so far (for the report).
    uint64_t recordsWritten = 0;

private:
    struct Region;
    void callPosition(Region& rg, Locus pos, std::vector<VarMapEntry>& entries);
    void makeRecord(Region& rg, Locus pos, int k, int numPass, const TNInfo& high, const TNInfo& low,
                    double threshold, bool germline);
    void annotateRecord(Region& rg, Locus pos, int k, VCFRecord& rec, CallInfo& info);

    DuoweftNovoBase::Param p;
    const DuoweftNovoBase::SynThresholds& thresholds;
    TnRegionSettings regionSettings;
    Samples samples;
    Resources res;
    Hooks hooks;
    TnSiteData site;
};
