/*
 * Turns a region's first-pass records into final ones, editing the records and their CallInfo
 * entries in place; the two vectors run in parallel and must stay index-aligned. Selection comes
 * first and may shrink both. Event counts and distances are then taken over the survivors, and
 * only after that can the level 4 thresholds, which read those distances and the p-values stored
 * during selection, add a reason. FILTER is set last from whatever reasons remain.
 */
#include "algo/zadu/RUzozo/vantor_finish.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/annotator/read_annotators.h"

namespace {

// Tables beyond 2 x 2000 reads are scaled down before the exact test.
const int kPvFisherLimit = 2000;

// The fixed rules of the selection at levels 2 to 4.
constexpr double kWeakLod = 4;
constexpr double kWeakAf = 0.04;
constexpr double kNormalMinNlodf = 0.5;
constexpr int kNormalMaxAltHc = 2;
constexpr double kNormalMaxAf = 0.05;
constexpr double kMaxPv = 0.2;

double fisher2000(int a, int b, int c, int d) {
    int t[4] = {a, b, c, d};
    return fisherExactTest(&kPvFisherLimit, t, true);
}

// Half away from zero, then truncated.
int roundCountHalfAway(double v) { return (int)std::round(v); }

void computeAllPvs(CallInfo& c) {
    c.pv = vantorPv(c.tumorDepth, c.normalDepth, c.tumorAf, c.normalAf);
    c.pv2 = vantorPv2(c.tumorDepth, c.normalDepth, c.tumorAltHc, c.normalAltHc);
    c.pvLowmq = vantorPv(c.tumorDepthLowmq, c.normalDepthLowmq, c.tumorAfLowmq, c.normalAfLowmq);
    c.pvLowmq2 = vantorPv2(c.tumorDepthLowmq, c.normalDepthLowmq, c.tumorAltHcLowmq, c.normalAltHcLowmq);
}

// PV_TEST is an intermediate answer: vantorSelectRecords resolves it to KEEP or DROP once the
// p-values are computed.
enum KeepDecision { DROP, KEEP, PV_TEST };

// A record is weak when both its TLODs are below 4 or both its tumour fractions are below 0.04, so
// one good value of each pair is enough: TLOD 3 with low-MAPQ TLOD 5 passes the first half. Given
// mode overrides every drop here, but with a normal above level 2 it still asks for the p-values
// so that they get written.
KeepDecision selectionDecision(const VantorFinishSettings& s, const CallInfo& c) {
    const bool weak = (c.tlod < kWeakLod && c.tlodLowmq < kWeakLod) || (c.tumorAf < kWeakAf && c.tumorAfLowmq < kWeakAf);
    if (!s.haveNormal) return !weak || s.givenMode ? KEEP : DROP;
    if (s.givenMode) return s.level == 2 ? KEEP : PV_TEST;
    const bool normalEvidence = c.nlodf < kNormalMinNlodf || c.nlodfLowmq < kNormalMinNlodf ||
                                c.normalAltHc > kNormalMaxAltHc || c.normalAf > kNormalMaxAf;
    if (normalEvidence || weak) return DROP;
    return s.level == 2 ? KEEP : PV_TEST;
}

// A null contig counts as not X. The match is exact, so a spelling such as "CHRX" is not
// recognised.
bool isChrXContig(const char* contig) {
    return contig && (!std::strcmp(contig, "X") || !std::strcmp(contig, "x") || !std::strcmp(contig, "chrX") ||
                      !std::strcmp(contig, "chrx"));
}

}  // namespace

// The ALT counts are rebuilt from depth and fraction, so they may differ from the high-confidence
// counts used by vantorPv2: depth 50 at fraction 0.25 gives 12.5, which rounds to 13.
double vantorPv(int tumorDepth, int normalDepth, double tumorAf, double normalAf) {
    return fisher2000(tumorDepth, normalDepth, roundCountHalfAway(tumorDepth * tumorAf), roundCountHalfAway(normalDepth * normalAf));
}

double vantorPv2(int tumorDepth, int normalDepth, int tumorAltHc, int normalAltHc) {
    return fisher2000(tumorDepth, normalDepth, tumorAltHc, normalAltHc);
}

void vantorSelectRecords(const VantorFinishSettings& s, std::vector<VCFRecord>& records,
                         std::vector<CallInfo>& infos) {
    // Below level 2 no record is removed and the first-pass reasons stay in place; a normal only
    // adds the two p-values.
    if (s.level < 2) {
        if (!s.haveNormal) return;
        for (size_t i = 0; i < records.size(); ++i) {
            CallInfo& c = infos[i];
            c.pv = vantorPv(c.tumorDepth, c.normalDepth, c.tumorAf, c.normalAf);
            c.pv2 = vantorPv2(c.tumorDepth, c.normalDepth, c.tumorAltHc, c.normalAltHc);
            records[i].addInfo("PV", "%.4f", c.pv);
            records[i].addInfo("PV2", "%.4f", c.pv2);
        }
        return;
    }
    // Survivors are compacted towards the front in their original order, with kept as the next
    // free slot in both vectors.
    size_t kept = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        CallInfo& c = infos[i];
        KeepDecision d = selectionDecision(s, c);
        if (d == PV_TEST) {
            computeAllPvs(c);
            // Both p-values must be at most 0.2: 0.15 with 0.25 drops the record unless given mode
            // is on. The low-MAPQ p-values are written but take no part in this choice.
            d = (c.pv <= kMaxPv && c.pv2 <= kMaxPv) || s.givenMode ? KEEP : DROP;
            if (d == KEEP) {
                records[i].addInfo("PV", "%.2f", c.pv);
                records[i].addInfo("PV2", "%.2f", c.pv2);
                records[i].addInfo("PVLOWMQ", "%.2f", c.pvLowmq);
                records[i].addInfo("PVLOWMQ2", "%.2f", c.pvLowmq2);
            }
        }
        if (d == DROP) continue;
        // From level 2 on, the first-pass reasons no longer count, so survivors of levels 2 and 3
        // end as PASS. The separate germlineRisk flag is untouched and still selects a threshold
        // at level 4.
        c.filters.clear();
        if (kept != i) {
            records[kept] = std::move(records[i]);
            infos[kept] = std::move(infos[i]);
        }
        ++kept;
    }
    records.resize(kept);
    infos.resize(kept);
}

// Needs records in ascending position, since differences are taken without an absolute value.
// MAX_ED is one value for the whole region, while MIN_ED is the distance to the nearer neighbour:
// positions 100, 110 and 150 give MIN_ED 10, 10 and 40, and MAX_ED 50 for all three.
void vantorEventDistances(std::vector<VCFRecord>& records, std::vector<CallInfo>& infos) {
    const size_t n = records.size();
    if (n == 0) return;
    int maxEd = 0;
    for (size_t k = 1; k < n; ++k) maxEd = std::max(maxEd, records[k].pos - records[0].pos);
    for (size_t i = 0; i < n; ++i) {
        CallInfo& c = infos[i];
        c.ecnt = (int)n;
        records[i].addInfo("ECNT", "%d", c.ecnt);
        if (n == 1) {
            // A lone record has no distance: the output shows "." while the stored 0 keeps it out
            // of the clustered_events test.
            c.minEd = c.maxEd = 0;
            records[i].addInfo("MIN_ED", "%s", ".");
            records[i].addInfo("MAX_ED", "%s", ".");
            continue;
        }
        int minEd = i > 0 ? records[i].pos - records[i - 1].pos : records[i + 1].pos - records[i].pos;
        if (i > 0 && i + 1 < n) minEd = std::min(minEd, records[i + 1].pos - records[i].pos);
        c.minEd = minEd;
        c.maxEd = maxEd;
        records[i].addInfo("MIN_ED", "%d", minEd);
        records[i].addInfo("MAX_ED", "%d", maxEd);
    }
}

// Only the first ALT is compared, by length, so a multi-base substitution of equal length is not
// an indel; an empty ALT list counts as one.
DuoweftNovoBase::SynClass vantorSynClass(const VCFRecord& rec, const char* contig) {
    const bool indel = rec.ALT.empty() || rec.REF.len != rec.ALT[0].len;
    return DuoweftNovoBase::SynThresholds::classOf(indel, isChrXContig(contig));
}

// Returns the first failing test, so a record gets at most one reason and the order of the tests
// decides which. With a normal, pv and pv2 must already be filled in.
const char* vantorThresholdReason(const DuoweftNovoBase::SynThresholds& t, DuoweftNovoBase::SynClass cls,
                                  const CallInfo& c, bool haveNormal) {
    using B = DuoweftNovoBase;
    auto T = [&](B::SynEntry e) { return t.get(cls, e); };
    if (c.tlodLowmq < T(B::SYN_MIN_TLOD_LOWMQ) || c.tumorAfLowmq < T(B::SYN_MIN_TAF_LOWMQ)) return "t_lod_fstar";
    if (haveNormal) {
        const double nlodfMin = c.germlineRisk ? T(B::SYN_MIN_NLOD_LOWMQ_DB) : T(B::SYN_MIN_NLODF_LOWMQ);
        if (c.nlodfLowmq < nlodfMin) return "germline_risk";
        if (c.pv > T(B::SYN_MAX_PV) || c.pv2 > T(B::SYN_MAX_PV2)) return "germline_risk";
        const double althc = c.normalAltHcLowmq;
        // The floor of 1 on the depth keeps the fraction limit from collapsing to 0 when the
        // normal has no reads.
        if (c.normalAltQualSum > T(B::SYN_ALT_IN_NORMAL_QSS) &&
            (althc > std::max(c.normalDepthLowmq, 1) * T(B::SYN_ALT_IN_NORMAL_NAFHC_LOWMQ) ||
             althc > T(B::SYN_ALT_IN_NORMAL_NHC_LOWMQ)))
            return "alt_allele_in_normal";
    }
    const double e = c.ecnt;
    // A minimum distance of 0 means a lone record or a neighbour at the same position; neither
    // counts as clustered.
    if (e > T(B::SYN_CLUSTER_ECNT) && c.minEd != 0 && c.minEd < T(B::SYN_CLUSTER_MIN_ED)) return "clustered_events";
    if (e >= T(B::SYN_HOMOLOGUOUS_ECNT)) return "homologous_mapping_event";
    if (haveNormal && e > T(B::SYN_MULTIEVENTS_ALT_IN_NORMAL_ECNT) &&
        c.normalAltHcLowmq > T(B::SYN_MULTIEVENTS_ALT_IN_NORMAL_NHC_LOWMQ))
        return "multi_event_alt_allele_in_normal";
    return nullptr;
}

void vantorFinishRegion(const VantorFinishSettings& s, const char* contig, std::vector<VCFRecord>& records,
                        std::vector<CallInfo>& infos) {
    vantorSelectRecords(s, records, infos);
    vantorEventDistances(records, infos);
    for (size_t i = 0; i < records.size(); ++i) {
        CallInfo& c = infos[i];
        if (s.level == 4 && s.thresholds) {
            const char* reason = vantorThresholdReason(*s.thresholds, vantorSynClass(records[i], contig), c, s.haveNormal);
            if (reason) c.filters.insert(reason);
        }
        records[i].FILTER = c.filters.empty() ? std::set<std::string>{"PASS"} : c.filters;
    }
}
