/*
 * Calls somatic small variants in one region from realigned reads and their allele likelihoods.
 * callRegion walks the region's positions; callPosition prepares the alleles, marks in the shared
 * read status which reads count, computes the tumour and normal statistics and drops weak ALTs;
 * makeRecord then builds one record per remaining ALT with its CallInfo, annotations, filters and
 * QUAL. Phasing and the region-wide finishing follow once the positions are done, and only then
 * are records emitted. The site data is a member reused from position to position, so one caller
 * must not work on two regions at once.
 */
#include "algo/zadu/RUzozo/vantor_calling.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/annotator/annotator.h"
#include "algo/zadu/duoweft_annotators.h"
#include "algo/zadu/RUzozo/vantor_annotators.h"
#include "algo/vcalgo.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_scan.h"
#include "algo/zadu/tn_debug_bits.h"
#include "base/math_tables.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Subtracting this from a log10 likelihood halves it, which gives each allele of a pair its share
// of one half.
constexpr double kLog10Of2 = 0.3010299956639812;
// A read favours one allele over another when their log10 likelihoods differ by this much.
constexpr double kSignificantMargin = 0.1;

char sampleLetter(const Read* r, int tumorIndex) { return isTumorRead(r, tumorIndex) ? 'T' : 'N'; }

void printCallClip(const char* prefix, const ReadClip& c, int tumorIndex) {
    // The start is printed 1-based, hence the + 1; the next column is the length of the clip's
    // span in the read, not of the whole read.
    std::fprintf(stderr, "%s%s\t%u\t%d\t%s\t%c\n", prefix, c.read->name, c.sloc + 1, c.eoff - c.soff,
                 c.read->getCigarString().c_str(), sampleLetter(c.read, tumorIndex));
}

void printAlleleRow(const double* row, size_t n) {
    for (size_t a = 0; a < n; ++a) std::fprintf(stderr, "\t%f", row[a]);
    std::fputs("\n", stderr);
}

void printTnValues(const char* label, const std::vector<double>& v) {
    std::fputs(label, stderr);
    for (double x : v) std::fprintf(stderr, "\t%.6f", x);
    std::fputs("\n", stderr);
}

// The mixture of ALT at fraction f with the background.
double mixtureWithBackground(double f, double alt, double background) {
    // Computes log10(f * 10^alt + (1 - f) * 10^background) without leaving log space. With f 0.25,
    // alt 0 and background -3 the result is about -0.601. At f 0 the first logarithm is minus
    // infinity, so calcTNInfo passes the fraction through a floor first.
    return log10Add(std::log10(f) + alt, background + std::log10(1 - f));
}

}  // namespace

// ---- site statistics ------------------------------------------------------------------------

TNInfo::TNInfo(int nAlt)
    : af((size_t)nAlt, 0.0),
      refCount((size_t)nAlt, 0),
      altCount((size_t)nAlt, 0),
      tgl((size_t)nAlt + 1, 0.0),
      ngl((size_t)nAlt + 1, 0.0),
      nglf((size_t)nAlt + 1, 0.0) {}

// Works in a fixed order, each step feeding the next: the normal's best genotype, the background
// of each read, the ALT and REF counts, the allele fractions, and last the likelihood sums that
// use those fractions. Results are added to out, so it must be freshly constructed for the number
// of ALTs in A.
void calcTNInfo(const std::vector<ReadClip>& clips, const std::vector<int>& status, int mask,
                const std::vector<double>& A, int tumorIndex, TNInfo& out, int debug) {
    const size_t nAlt = out.af.size(), nCol = nAlt + 1;
    // A read takes part only if it has all bits of mask, not just one of them.
    auto takesPart = [&](size_t r) { return (status[r] & mask) == mask; };
    // The normal's diploid genotypes, each allele pair an even mixture.
    std::vector<double> G(nCol * nCol, 0.0);
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takesPart(r) || isTumorRead(clips[r].read, tumorIndex)) continue;
        const double* row = A.data() + r * nCol;
        // Only pairs with a <= b are filled. A read with row {0, -4} adds 0 to REF/REF, about
        // -0.301 to REF/ALT and -4 to ALT/ALT.
        for (size_t a = 0; a < nCol; ++a)
            for (size_t b = a; b < nCol; ++b) G[a * nCol + b] += log10Add(row[a] - kLog10Of2, row[b] - kLog10Of2);
    }
    // The strict comparison leaves ties with the earlier pair. Without normal reads G stays 0
    // throughout, so the genotype is REF/REF and the background below is plain REF.
    size_t bi = 0, bj = 0;
    for (size_t i = 0; i < nCol; ++i)
        for (size_t j = i; j < nCol; ++j)
            if (G[i * nCol + j] > G[bi * nCol + bj]) {
                bi = i;
                bj = j;
            }
    out.bestI = (int)bi;
    out.bestJ = (int)bj;
    if (debug & TN_DEBUG_SITES) std::fprintf(stderr, "besti=%d bestj=%d bestL=%f\n", out.bestI, out.bestJ, G[bi * nCol + bj]);

    // Background of a tumour read: the normal's genotype, so that a germline het does not count
    // as tumour evidence.
    std::vector<double> bg(clips.size(), 0.0);
    for (size_t r = 0; r < clips.size(); ++r) {
        const double* row = A.data() + r * nCol;
        bg[r] = row[0];
        // For a heterozygous normal the background is the even mixture of its two alleles. A
        // tumour read with row {-4, 0} then has a background of about -0.301 instead of -4, so
        // that ALT can lead it by no more than about 0.301.
        if ((bi != 0 || bj != 0) && takesPart(r) && isTumorRead(clips[r].read, tumorIndex))
            bg[r] = bi == bj ? row[bi] : log10Add(row[bi] - kLog10Of2, row[bj] - kLog10Of2);
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takesPart(r) || !isTumorRead(clips[r].read, tumorIndex)) continue;
        const double* row = A.data() + r * nCol;
        for (size_t a = 0; a < nAlt; ++a) {
            // Reads that cannot tell the ALT from the background count on neither side; the
            // negated test also drops a NaN difference.
            if (!(std::fabs(bg[r] - row[a + 1]) >= kSignificantMargin)) continue;
            if (bg[r] > row[a + 1]) ++out.refCount[a];
            else ++out.altCount[a];
        }
    }
    for (size_t a = 0; a < nAlt; ++a) {
        const int sum = out.altCount[a] + out.refCount[a];
        // With 3 ALT and 9 REF reads the fraction is 0.25. If no read was informative it stays 0,
        // and the floors below take over.
        if (sum > 0) out.af[a] = (double)out.altCount[a] / sum;
    }
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!takesPart(r)) continue;
        const double* row = A.data() + r * nCol;
        if (isTumorRead(clips[r].read, tumorIndex)) {
            // Entry 0 sums the model without the ALT, entry a + 1 the model with the ALT at its
            // tumour fraction.
            out.tgl[0] += bg[r];
            for (size_t a = 0; a < nAlt; ++a)
                out.tgl[a + 1] += mixtureWithBackground(std::max(out.af[a], kTumorAfFloor), row[a + 1], bg[r]);
            continue;
        }
        // A read placed anywhere (MAPQ 0) says nothing about the normal's genotype here, but it
        // still weighs against a fraction seen in the tumour.
        const bool placed = clips[r].read->mapq != 0;
        // A normal read's bg is still its REF likelihood, since only tumour reads had it replaced.
        // ngl therefore sets REF against an even REF/ALT mixture, and nglf sets it against the ALT
        // at the tumour's fraction.
        out.nglf[0] += bg[r];
        if (placed) out.ngl[0] += bg[r];
        for (size_t a = 0; a < nAlt; ++a) {
            if (placed) out.ngl[a + 1] += log10Add(row[a + 1], bg[r]) - kLog10Of2;
            out.nglf[a + 1] += mixtureWithBackground(std::max(out.af[a], kNormalAfFloor), row[a + 1], bg[r]);
        }
    }
    if (debug & TN_DEBUG_SITES) {
        printTnValues("Calculated allelic fraction :", out.af);
        printTnValues("Calculated tumorGLs :", out.tgl);
        printTnValues("Calculated normalGLs :", out.ngl);
        printTnValues("Calculated normalGLFs :", out.nglf);
    }
}

void calcAltRefCnt(const std::vector<ReadClip>& clips, const std::vector<int>& status, int mask,
                   const std::vector<double>& A, int k, int tumorIndex, bool haveNormal, AltRefCnt& out, int debug) {
    // Clears counts left from an earlier call; the normal's counts stay at these defaults when the
    // function returns early without a normal.
    out = AltRefCnt();
    // The row width comes from the matrix size. The special case for no reads avoids dividing by
    // zero, and the loops below then do nothing.
    const size_t nCol = clips.empty() ? 1 : A.size() / clips.size();
    const size_t alt = (size_t)k + 1;
    // The margin that makes a read high-confidence: half the mean margin of the tumour reads that
    // favour the ALT, at least kSignificantMargin.
    double sum = 0;
    int n = 0;
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!isTumorRead(clips[r].read, tumorIndex)) continue;
        const double d = A[r * nCol + alt] - A[r * nCol];
        if (d >= kSignificantMargin) {
            sum += d;
            ++n;
        }
    }
    // Tumour ALT margins of 2.0 and 4.0 have a mean of 3.0, so t becomes 1.5. Without any such
    // read the mean counts as 0 and t falls back to 0.1.
    const double t = std::max((n ? sum / n : 0.0) * kHighConfidenceShare, kSignificantMargin);
    for (size_t r = 0; r < clips.size(); ++r) {
        if (!isTumorRead(clips[r].read, tumorIndex)) continue;
        const double l = A[r * nCol], o = A[r * nCol + alt];
        if (!(std::fabs(o - l) >= t)) continue;
        if (o > l) ++out.tumorAltHc;
        else ++out.tumorRefHc;
    }
    if (debug & TN_DEBUG_SITES) {
        std::fprintf(stderr, "call_alt_idx = %d sig_thresh = %f\n", k, t);
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!isTumorRead(clips[r].read, tumorIndex)) continue;
            const double l = A[r * nCol], o = A[r * nCol + alt];
            if (std::fabs(l - o) >= kSignificantMargin && l <= o) {
                printCallClip("tumorAlt ", clips[r], tumorIndex);
                printAlleleRow(A.data() + r * nCol, nCol);
            }
        }
        std::fprintf(stderr, "high confidence tumor alt cnt = %d, depth = %d\n", out.tumorAltHc,
                     out.tumorAltHc + out.tumorRefHc);
    }
    if (!haveNormal) return;
    for (size_t r = 0; r < clips.size(); ++r) {
        if ((status[r] & mask) != mask || isTumorRead(clips[r].read, tumorIndex)) continue;
        const double l = A[r * nCol], o = A[r * nCol + alt];
        // The two pairs of counts use different margins. With t at 1.5, a normal read favouring
        // the ALT by 0.6 counts in normalAlt but not in normalAltHc. As t is at least 0.1, a
        // high-confidence read is also in the plain counts.
        if (std::fabs(l - o) >= kSignificantMargin) {
            if (l > o) {
                ++out.normalRef;
            } else {
                ++out.normalAlt;
                if (debug & TN_DEBUG_SITES) {
                    printCallClip("normalAlt ", clips[r], tumorIndex);
                    printAlleleRow(A.data() + r * nCol, nCol);
                }
            }
        }
        if (std::fabs(o - l) >= t) {
            if (o > l) ++out.normalAltHc;
            else ++out.normalRefHc;
        }
    }
    if (debug & TN_DEBUG_SITES)
        std::fprintf(stderr, "high confidence normal alt cnt = %d, depth = %d\n", out.normalAltHc,
                     out.normalAltHc + out.normalRefHc);
}

// numPass counts the ALTs of the position that passed the initial thresholds, so two passing ALTs
// put triallelic_site on both records. makeRecord later looks up germline_risk by this exact text
// to inform the phaser.
void vantorSiteReasons(bool haveNormal, double nlod, double normalThreshold, int numPass, CallInfo& info) {
    if (haveNormal && nlod < normalThreshold) info.filters.insert("germline_risk");
    if (numPass != 1) info.filters.insert("triallelic_site");
}

// Reads the normal's ALT quality sum and the repeat fields from info, so annotateRecord has to run
// before it.
void vantorFirstPassReasons(const DuoweftNovoBase::Param& p, bool haveNormal, bool inPanel, int normalAltCount,
                            double normalAf, CallInfo& info) {
    info.tlodMinusMin = info.tlod - (double)p.minTumorLod;
    if (info.tlod < (double)p.minTumorLod) info.filters.insert("t_lod_fstar");
    if (p.filterTAltFrac > info.tumorAf) info.filters.insert("low_t_alt_frac");
    // When a panel is being detected, only the two tumour filters above apply.
    if (p.detectPon) return;
    if (inPanel) info.filters.insert("panel_of_normals");
    // Either a high ALT count or a high ALT fraction in the normal is enough, but the quality sum
    // must also exceed its limit.
    if (haveNormal && (normalAltCount >= p.maxNormalAltCnt || normalAf >= p.maxNormalAltFrac) &&
        info.normalAltQualSum > p.maxNormalAltQsum)
        info.filters.insert("alt_allele_in_normal");
    // Catches the loss of exactly one copy of a unit longer than one base, such as 8 copies in REF
    // and 7 in the ALT.
    if ((p.filterFlags & DuoweftNovoBase::FILTER_STR_CONTRACTION) && info.repeatUnit.size() > 1 &&
        info.refRepeatCount - info.altRepeatCount == 1)
        info.filters.insert("str_contraction");
}

// Turns the distance above the thresholds into an error share q and reports it on the Phred scale.
// With no normal, a tlod 2 above its minimum gives a = 0.01, q = 0.0099 and QUAL of about 20.04.
// With a normal also 2 above its threshold, q = 0.02 / 1.02 and QUAL drops to about 17.08.
double vantorQual(double tlod, double minTumorLod, bool haveNormal, double nlod, double normalThreshold) {
    const double a = std::pow(10.0, -(tlod - minTumorLod));
    double q;
    if (!haveNormal) {
        q = a / (1 + a);
    } else {
        const double b = std::pow(10.0, -(nlod - normalThreshold));
        q = (a + b) / (b + (a + 1));
    }
    // Both odds beyond the double range: the ratio tends to 1 (no confidence), where the division
    // gives NaN.
    if (std::isnan(q)) q = 1.0;
    // The powers underflow to 0 for very large distances, where the logarithm would be infinite.
    // The linear form takes over: 400 above the minimum gives 4000.
    if (q == 0) return 10 * (tlod - minTumorLod);
    return -10 * std::log10(q);
}

// ---- the caller -----------------------------------------------------------------------------

struct VantorCaller::Region {
    // The working state of one callRegion run. It holds a reference to the call and plain
    // pointers, so it must not outlive that run.
    const TnRegionCall& call;
    const char* contig;
    const AreaEntropy* entropy;
    // records and infos run in parallel: the same index means the same call, and the two must grow
    // together.
    std::vector<VCFRecord> records;
    std::vector<CallInfo> infos;
    std::unique_ptr<VantorRegionPhaser> phaser;
    // A deque does not move its strings when one is added at the end, so views into earlier ones
    // stay valid; a vector would move them.
    std::deque<std::string> store;  // extended ALT texts: the map entries and records view them
    bool haveNormal;
};

VantorCaller::VantorCaller(const DuoweftNovoBase::Param& param, const DuoweftNovoBase::SynThresholds& t,
                           const TnRegionSettings& region, Samples s, Resources r, Hooks h)
    : p(param), thresholds(t), regionSettings(region), samples(std::move(s)), res(std::move(r)), hooks(std::move(h)) {
    // Only emit is required. The other hooks, makePhaser, ownsPosition and downsample, are tested
    // before use and may be empty.
    if (!hooks.emit) throw std::logic_error("VantorCaller: no record output");
}

VantorCaller::~VantorCaller() = default;

void VantorCaller::callRegion(const TnRegionCall& call, const char* contig, const AreaEntropy* entropy) {
    Region rg{call, contig, entropy, {}, {}, nullptr, {}, samples.normalIndex >= 0};
    // The phaser is given the address of rg.records, so that vector must stay this same object
    // until the phaser is done.
    if (p.phasing && hooks.makePhaser) rg.phaser = hooks.makePhaser(call, &rg.records);
    const Locus lo = call.trimmedRegion.start, hi = call.trimmedRegion.end;
    for (auto& [pos, entries] : *call.varMap) {
        // The region is half-open: with start 1000 and end 1200, position 1199 is called and 1200
        // is not.
        if (pos < lo || pos >= hi) continue;
        if (hooks.ownsPosition && !hooks.ownsPosition(pos)) continue;
        callPosition(rg, pos, entries);
    }
    // The samples are flushed once the region's records exist and before they are finished and
    // emitted. With a phaser but no records the span is reported as 0; without a phaser phaseSpan
    // is left untouched.
    if (rg.phaser && !rg.records.empty()) {
        if (samples.tumorIndex >= 0) rg.phaser->flush(samples.tumorName.c_str());
        if (rg.haveNormal) rg.phaser->flush(samples.normalName.c_str());
        if (call.phaseSpan) *call.phaseSpan = rg.phaser->phaseSpan();
    } else if (rg.phaser && call.phaseSpan) {
        *call.phaseSpan = 0;
    }
    VantorFinishSettings fs;
    fs.level = p.synMode;
    fs.haveNormal = rg.haveNormal;
    fs.givenMode = res.givenMode;
    fs.thresholds = &thresholds;
    // Finishing gets the records of the whole region at once, which is why emission waits for a
    // loop of its own below.
    vantorFinishRegion(fs, contig, rg.records, rg.infos);
    for (VCFRecord& rec : rg.records) {
        hooks.emit(rec);
        ++recordsWritten;
    }
}

void VantorCaller::callPosition(Region& rg, Locus pos, std::vector<VarMapEntry>& entries) {
    const TnRegionCall& call = rg.call;
    const std::vector<ReadClip>& clips = *call.realignedClips;
    std::vector<int>& status = *call.clipstatus;
    const int debug = call.debug;
    const int level = p.synMode;
    site.givenMode = res.givenMode;
    // Points at the reference base of pos: with a reference window starting at 1000, position 1010
    // is offset 10.
    site.givenRef = call.ref->bases + ((int)pos - call.ref->loc.start);
    const bool covered =
        prepareSiteAlleles(pos, clips, *call.alleles, entries, debug, regionSettings.likelihoodFormat, rg.store,
                           *call.hapLikelihoods, status, samples.tumorIndex, samples.normalIndex, site);
    // In given mode a position goes on even when it is not covered, but a site without alleles
    // yields nothing in either mode.
    if ((!covered && !res.givenMode) || site.siteAlleles.empty()) return;
    const int nAlt = (int)site.siteAlleles.size();
    const std::vector<double>& A = site.alleleLikelihoods;

    // The hook replaces the standard read selection. Both get status, which the counting flags
    // below build on.
    if (hooks.downsample) {
        hooks.downsample(clips, site, debug, status);
    } else {
        TnReadEvidence(regionSettings, samples.tumorIndex, samples.normalIndex)
            .selectReadsForCalling(clips, A, nAlt + 1, site.alleleNames, debug, status);
    }
    if (level == 0) {
        TnReadEvidence(regionSettings, samples.tumorIndex, samples.normalIndex)
            .call_region_removeOverlap(pos, clips, A, nAlt + 1, debug, *call.mates, status);
    } else {
        // No pair is counted once here: the low-MAPQ statistics take every kept read, the
        // high-MAPQ ones those mapped at least min_map_qual.
        for (size_t r = 0; r < clips.size(); ++r) {
            if (!(status[r] & READ_KEPT)) continue;
            status[r] |= READ_COUNTED_LOWMQ;
            if (clips[r].read->mapq >= p.minMapQual) status[r] |= READ_COUNTED;
        }
    }
    // Separate fresh objects are needed because calcTNInfo adds to what it is given. makeRecord
    // reads low only from level 1 on.
    TNInfo high(nAlt), low(nAlt);
    if (debug & TN_DEBUG_SITES) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
    calcTNInfo(clips, status, READ_COUNTED, A, samples.tumorIndex, high, debug);
    if (debug & TN_DEBUG_SITES) std::fputs("Calculat TNInfo for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
    calcTNInfo(clips, status, READ_COUNTED_LOWMQ, A, samples.tumorIndex, low, debug);

    // Without a normal the threshold stays at the lowest double, so no nlod can fall below it.
    double threshold = -DBL_MAX;
    bool germline = false;
    if (rg.haveNormal) {
        germline = germlineAtRisk(res.dbsnp, res.cosmics, pos, debug);
        threshold = germline ? (double)p.minDbsnpNormalLod : p.minNormalLod;
        if (debug & TN_DEBUG_SITES) std::fprintf(stderr, "NORMAL_LOD_THRESHOLD %.6f\n", threshold);
    }
    int numPass = 0, lastPass = -1;
    for (int k = 0; k < nAlt; ++k) {
        const bool pass = res.givenMode || (high.tlod(k) >= (double)p.minInitTumorLod &&
                                            (!rg.haveNormal || high.nlod(k) >= p.minInitNormalLod));
        if (!pass) {
            // A dropped ALT is marked by length 0 instead of being erased, so k still matches the
            // likelihood columns, counts and haplotype lists of the others.
            site.siteAlleles[(size_t)k].len = 0;
            continue;
        }
        ++numPass;
        lastPass = k;
    }
    if (debug & TN_DEBUG_SITES) std::fprintf(stderr, "numPass %d call_alt_idx %d\n", numPass, lastPass);
    if (numPass == 0) return;
    if (debug & TN_DEBUG_SITES) {
        std::fputs("recover filtered reads\n", stderr);
        for (size_t r = 0; r < clips.size(); ++r)
            if ((status[r] & CLIP_COVERS_SITE) && !(status[r] & CLIP_PASS_BASE_FILTER))
                std::fprintf(stderr, "%s\t%u\t%d\t%s\t%c\n", clips[r].read->name, clips[r].sloc + 1,
                             clips[r].eoff - clips[r].soff, clips[r].read->getCigarString().c_str(),
                             sampleLetter(clips[r].read, samples.tumorIndex));
        std::fputs("annotation read likelihoods per allele\n", stderr);
    }
    for (int k = 0; k < nAlt; ++k) {
        if (site.siteAlleles[(size_t)k].len == 0) continue;
        // Such an ALT gets no record but has already been counted in numPass, so it can still make
        // its neighbour triallelic_site.
        if (high.depth(k) == 0 && !res.givenMode) continue;
        makeRecord(rg, pos, k, numPass, high, low, threshold, germline);
    }
}

void VantorCaller::makeRecord(Region& rg, Locus pos, int k, int numPass, const TNInfo& high, const TNInfo& low,
                              double threshold, bool germline) {
    const TnRegionCall& call = rg.call;
    const std::vector<ReadClip>& clips = *call.realignedClips;
    std::vector<int>& status = *call.clipstatus;
    const int debug = call.debug;
    const int level = p.synMode;
    const bool lowmq = level >= 1;
    // The low-MAPQ INFO keys are declared from level 3 on; below they only steer the selection.
    const bool lowmqInfo = level >= 3;
    const std::vector<double>& A = site.alleleLikelihoods;

    AltRefCnt H, L;
    if (debug & TN_DEBUG_SITES) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP:\n", stderr);
    calcAltRefCnt(clips, status, READ_COUNTED, A, k, samples.tumorIndex, rg.haveNormal, H, debug);
    if (lowmq) {
        if (debug & TN_DEBUG_SITES) std::fputs("calcAltRefCnt for CLIP_ALLELE_PASS_OVERLAP_LOWMQ:\n", stderr);
        calcAltRefCnt(clips, status, READ_COUNTED_LOWMQ, A, k, samples.tumorIndex, rg.haveNormal, L, debug);
    }

    rg.records.emplace_back();
    rg.infos.emplace_back();
    // Both references are taken after both vectors have grown. Adding another element further down
    // could leave them dangling.
    VCFRecord& rec = rg.records.back();
    CallInfo& info = rg.infos.back();
    rec.CHROM = rg.contig;
    const size_t ks = (size_t)k;
    const Allele& alt = site.siteAlleles[ks];
    setSiteRecordAlleles(site, ks, *call.ref, pos, rec);
    if (p.annEntropy && rg.entropy) {
        rec.addFormat(samples.tumorName, "HENTROPY", "%0.3f", rg.entropy->tumor);
        if (rg.haveNormal) rec.addFormat(samples.normalName, "HENTROPY", "%0.3f", rg.entropy->normal);
    }
    const double tlod = high.tlod(k), nlod = high.nlod(k);
    info.tlod = tlod;
    info.nlod = nlod;
    // Without a normal this is a value near DBL_MAX rather than a real distance, so its readers
    // have to check for a normal first.
    info.nlodMinusThreshold = nlod - threshold;
    vantorSiteReasons(rg.haveNormal, nlod, threshold, numPass, info);
    rec.addFormat(samples.tumorName, "GT", "%s", "0/1");
    // List 0 of alleleHaps belongs to REF, hence the + 1.
    rec.addInfo("HCNT", "%d", (int)site.alleleHaps[ks + 1].size());
    info.nlodf = high.nlodf(k);
    rec.addInfo("NLOD", "%.2f", nlod);
    rec.addInfo("NLODF", "%.2f", info.nlodf);
    rec.addInfo("TLOD", "%.2f", tlod);
    if (lowmq) {
        info.tlodLowmq = low.tlod(k);
        info.nlodLowmq = low.nlod(k);
        info.nlodfLowmq = low.nlodf(k);
        if (lowmqInfo) {
            rec.addInfo("TLODLOWMQ", "%.2f", info.tlodLowmq);
            rec.addInfo("NLODLOWMQ", "%.2f", info.nlodLowmq);
            rec.addInfo("NLODFLOWMQ", "%.2f", info.nlodfLowmq);
        }
    }
    info.tumorDepth = high.depth(k);
    info.tumorAf = high.af[ks];
    info.tumorAltHc = H.tumorAltHc;
    rec.addFormat(samples.tumorName, "AF", "%0.3f", info.tumorAf);
    rec.addFormat(samples.tumorName, "AFDP", "%d", info.tumorDepth);
    rec.addFormat(samples.tumorName, "ALTHC", "%d", H.tumorAltHc);
    rec.addFormat(samples.tumorName, "DPHC", "%d", H.tumorAltHc + H.tumorRefHc);
    if (lowmq) {
        info.tumorAfLowmq = low.af[ks];
        info.tumorDepthLowmq = low.depth(k);
        info.tumorAltHcLowmq = L.tumorAltHc;
        rec.addFormat(samples.tumorName, "AFLOWMQ", "%0.3f", info.tumorAfLowmq);
        rec.addFormat(samples.tumorName, "AFDPLOWMQ", "%d", info.tumorDepthLowmq);
        rec.addFormat(samples.tumorName, "ALTHCLOWMQ", "%d", L.tumorAltHc);
        rec.addFormat(samples.tumorName, "DPHCLOWMQ", "%d", L.tumorAltHc + L.tumorRefHc);
    }
    // Has to come before annotateRecord, which picks the reads of this record by their READ_CALLED
    // flag.
    markAnnotationReads(clips, pos, (Locus)rec.end, status);
    const int An = H.normalAlt, Dn = H.normalAlt + H.normalRef;
    // 2 ALT and 38 REF reads give 0.05; with no informative normal read the fraction is 0.
    const double AFn = Dn ? (double)An / Dn : 0.0;
    if (rg.haveNormal) {
        info.germlineRisk = germline;
        info.normalDepth = Dn;
        info.normalAf = AFn;
        info.normalAltHc = H.normalAltHc;
        rec.addFormat(samples.normalName, "GT", "%s", "0/0");
        rec.addFormat(samples.normalName, "AF", "%0.3f", AFn);
        rec.addFormat(samples.normalName, "AFDP", "%d", Dn);
        rec.addFormat(samples.normalName, "ALTHC", "%d", H.normalAltHc);
        rec.addFormat(samples.normalName, "DPHC", "%d", H.normalAltHc + H.normalRefHc);
        if (lowmq) {
            const int dl = L.normalAlt + L.normalRef;
            info.normalAfLowmq = dl > 0 ? (double)L.normalAlt / dl : 0.0;
            info.normalDepthLowmq = dl;
            info.normalAltHcLowmq = L.normalAltHc;
            rec.addFormat(samples.normalName, "AFLOWMQ", "%0.3f", info.normalAfLowmq);
            rec.addFormat(samples.normalName, "AFDPLOWMQ", "%d", dl);
            rec.addFormat(samples.normalName, "ALTHCLOWMQ", "%d", L.normalAltHc);
            rec.addFormat(samples.normalName, "DPHCLOWMQ", "%d", L.normalAltHc + L.normalRefHc);
        }
        info.normalAltCnt = An;
    }
    // Runs ahead of the filter reasons because it fills the repeat and quality fields they test.
    annotateRecord(rg, pos, k, rec, info);

    vantorFirstPassReasons(p, rg.haveNormal, !p.detectPon && inPanelOfNormals(res.pons, pos), An, AFn, info);
    Allele longestRef = *site.refAllele;
    // Widens a copy of the REF allele to the longest REF at the site for the dbSNP lookup; the
    // site's own allele stays as it is.
    longestRef.len = site.maxRefLen;
    annotateDbsnp(res.dbsnp, pos, rec, longestRef, alt);
    rec.QUAL = vantorQual(tlod, (double)p.minTumorLod, rg.haveNormal, nlod, threshold);

    if (rg.phaser) {
        // The other ALTs stay default-constructed so that index k still lines up with alleleHaps.
        std::vector<Allele> only((size_t)site.siteAlleles.size());
        only[ks] = alt;
        rg.phaser->add(only, site.alleleHaps, info.filters.count("germline_risk") > 0);
    }
}

void VantorCaller::annotateRecord(Region& rg, Locus pos, int k, VCFRecord& rec, CallInfo& info) {
    // Without annotators the repeat and quality fields of info keep their initial values, and the
    // filters are decided on those.
    if (!res.annotators || res.annotators->empty()) return;
    static TimerStat* timer = getTimer("annotate");
    ScopedTimer st(timer);
    const TnRegionCall& call = rg.call;
    std::vector<int>& status = *call.clipstatus;
    std::vector<double>& A = site.alleleLikelihoods;
    const size_t nCol = site.siteAlleles.size() + 1;
    // The annotators see this record's reads and ALT only; both are put back for the next ALT.
    std::vector<std::pair<size_t, double>> hidden;
    for (size_t r = 0; r < status.size(); ++r)
        if (!(status[r] & READ_CALLED)) {
            // Overwriting column 0 is enough to hide a read, and the old value is kept with its
            // row index so it can be put back.
            hidden.emplace_back(r, A[r * nCol]);
            A[r * nCol] = skippedRowMark();
        }
    // The lengths are cleared in a copy, since the site's own list is still needed for the next
    // ALT.
    std::vector<Allele> alts = site.siteAlleles;
    for (size_t i = 0; i < alts.size(); ++i)
        if ((int)i != k) alts[i].len = 0;
    const Allele ref{call.ref->bases + ((int)pos - call.ref->loc.start), rec.REF.len, 0};
    AnnotationContextRUzozo ctx;
    setUpSiteAnnotation(ctx, call, samples, res.context, pos, &ref, &alts,
                        VariantCallAlgo::Engine::classifyAlleles(ref, alts), k, A.data(), status);
    ctx.debug = (call.debug & TN_DEBUG_SITES) != 0;
    // Once a debugged site was printed, the annotators keep printing their read lines.
    if (ctx.debug) vantorAnnotatorDebug().enableAll();
    ctx.switches = &vantorAnnotatorDebug();
    for (const auto& a : *res.annotators) a->annotate(rec, ctx);
    // The matrix must be whole again before the next ALT of this position, whose counts are taken
    // from the same rows.
    for (const auto& [r, v] : hidden) A[r * nCol] = v;
    // The context also carries results back: what the annotators found is copied to info before
    // ctx goes out of scope.
    info.repeatUnitLength = ctx.repeatUnitLength;
    info.repeatUnit = ctx.repeatUnit;
    info.refRepeatCount = ctx.refRepeatCount;
    info.altRepeatCount = ctx.altRepeatCount;
    info.normalAltQualSum = ctx.normalAltQualSum;
}
