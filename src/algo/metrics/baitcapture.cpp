// The bait set design and the per-read accounting of the hybrid-selection metrics.
#include "algo/metrics/baitcapture.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/metrics_common.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fa_handle.h"

// Letters other than C and G, N included, still count in the denominator: "GCNN" gives 2/4 = 0.5.
double gcFraction(const char* seq, size_t n) {
    if (n == 0) return 0.5;
    size_t gc = 0;
    // The mask clears bit 0x20 (letter case) and bit 0x04 (the one bit in which C, 0x43, and G,
    // 0x47, differ), so C, G, c and g all become 0x43 and a single compare finds them.
    for (size_t i = 0; i < n; ++i)
        if (((unsigned char)seq[i] & ~0x24u) == 0x43u) ++gc;
    return (double)gc / (double)n;
}

// The two cuts run in this order: "/x/probes.v2.list" becomes "/x/probes.v2" and then "probes.v2",
// so only the last extension is lost.
std::string baitSetName(const std::string& path) {
    std::string s = path;
    const size_t dot = s.rfind('.');
    if (dot != std::string::npos) s.resize(dot);
    const size_t slash = s.rfind('/');
    if (slash != std::string::npos) s = s.substr(slash + 1);
    return s;
}

// Territories come from the per-contig maps of the two lists, genome size from the contigs in the
// bait list's header, and only the GC fractions need the reference sequence.
std::unique_ptr<BaitSetDesign> buildBaitSetDesign(const std::string& baitPath, IntervalList& targets,
                                                  IntervalList& baits, FAHandle& reference) {
    auto d = std::make_unique<BaitSetDesign>();
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    reference.getContigs(contigs, positions);
    d->name = baitSetName(baitPath);
    for (const Contig& c : baits.headerContigs) d->genomeSize += c.length;
    const TargetMap& tmap = targets.buildTargetMap();
    for (const auto& [contig, list] : tmap)
        for (const NamedInterval& t : list) d->targetTerritory += (int64_t)t.end - (int64_t)t.start;
    for (const auto& [contig, list] : baits.buildTargetMap())
        for (const NamedInterval& b : list) d->baitTerritory += (int64_t)b.end - (int64_t)b.start;
    std::string buf;
    for (const auto& [contig, list] : tmap) {
        if (list.empty()) continue;
        std::vector<double>& gc = d->gcByContig[contig];
        // Each target gets an entry up front, so index i of gc matches index i of list even where
        // a later step is skipped. A target on a contig the reference lacks, or wholly outside the
        // contig's range, keeps 0.5.
        gc.assign(list.size(), 0.5);
        const auto pos = positions.find(contig);
        if (pos == positions.end()) continue;
        const Contig& c = contigs[(size_t)pos->second];
        for (size_t i = 0; i < list.size(); ++i) {
            // Clipping to the contig keeps the fetch within the reference; the GC fraction is then
            // that of the clipped part alone.
            const Locus lo = std::max(c.start, list[i].start);
            const Locus hi = std::min(c.length, list[i].end);
            if (lo >= hi) continue;
            buf.assign(hi - lo, '\0');
            const int n = reference.fetch(contig.c_str(), lo, hi, buf.data());
            if (n < 0) throw std::runtime_error("cannot fetch ref in contig " + contig);
            gc[i] = gcFraction(buf.data(), buf.size());
        }
    }
    return d;
}

// ----- accumulator

TargetMetric::TargetMetric(const HsMetricSettings* s, const BaitSetDesign* d, const TargetMap* tm, int64_t loaded,
                           const TargetMap* bm)
    : settings(s), design(d), targetMap(tm), loadedTargetCount(loaded), baitMap(bm), baseQualityHistogram(256, 0) {}

void TargetMetric::handleRead(const BAMRead* read, const std::string&, Locus) { addRead(read); }

// The mate record is not needed: the overlap is worked out from the mate position and flags stored
// in the read itself.
void TargetMetric::handleReadWithMate(const BAMRead* read, const BAMRead*, const std::string&, Locus) {
    addRead(read);
}

// The list must be sorted, and calls that share a cursor must come with qstart never decreasing,
// because the cursor only moves forward. With pad -250 a bait [1000, 1100) is tested as [750,
// 1350), so a read [1300, 1400) hits it although it lies 200 bases past the bait's end.
void TargetMetric::findOverlaps(int32_t qstart, int32_t qend, const std::vector<NamedInterval>& list, int32_t& cursor,
                                int32_t pad, std::vector<const NamedInterval*>& out) {
    out.clear();
    const int32_t n = (int32_t)list.size();
    int32_t i = cursor;
    if (i >= n) return;
    // Only intervals that end before qstart, after widening, are dropped for good, since no later
    // query can reach them.
    while ((int32_t)list[(size_t)i].end - pad < qstart) {
        cursor = ++i;
        if (i >= n) return;
    }
    // This scan works on i and leaves the cursor alone, because the next read may overlap the same
    // intervals again.
    for (; i < n; ++i) {
        const int32_t s = (int32_t)list[(size_t)i].start + pad, e = (int32_t)list[(size_t)i].end - pad;
        if (std::max(s, qstart) < std::min(e, qend)) out.push_back(&list[(size_t)i]);
        else if (s > qend) break;
    }
}

// Only the mate's start is consulted, not its end, so the count runs to the read's own end. A read
// aligned as one block over [100, 200) with its mate at 150 gives 200 - 150 = 50.
int32_t countMateOverlap(const Read* read) {
    if ((read->flag & (BAM_FPAIRED | BAM_FMUNMAP)) != BAM_FPAIRED) return 0;
    // A mate on another contig overlaps nothing of this read.
    if (read->mtid != read->tid) return 0;
    const int64_t mateStart = (int32_t)read->mpos;
    if ((int64_t)read->start > mateStart) return 0;
    // On equal starts the first of the pair returns 0 and the other one reports the overlap, so it
    // is charged to one read only.
    if ((int64_t)read->start == mateStart && (read->flag & BAM_FREAD1)) return 0;
    Read::AlignIter it;
    read->initAlignIter(it, read->start, read->end, Read::SNP | Read::INS | Read::DEL);
    int32_t v = 0;
    while (read->nextAlignBlock(it)) {
        if ((int64_t)it.refPos < mateStart) continue;
        // A SNP block that straddles the mate's start is cut there; a block of another type that
        // gets this far adds its whole reference span.
        if (it.type == Read::SNP) v += (int32_t)((int64_t)it.refPos - std::max((int64_t)it.refBlockStart, mateStart));
        else v += (int32_t)(it.refPos - it.refBlockStart);
    }
    return v;
}

// The filters run from loose to strict and each return fixes which totals a read can still reach:
// read counts first, then aligned and bait bases (duplicates included), then the per-base classes
// for reads that are not duplicates and map well enough. Moving a return changes the meaning of
// the columns around it.
void TargetMetric::addRead(const Read* read) {
    const unsigned f = read->flag;
    if (f & BAM_FSECONDARY) return;
    // A supplementary alignment is not counted as a read again, but its aligned bases still go
    // through the bait and target accounting below.
    if (!(f & BAM_FSUPPLEMENTARY)) {
        ++totalReads;
        if (!(f & BAM_FQCFAIL)) {
            ++pfReads;
            pfBases += read->length;
            if (!(f & BAM_FDUP)) ++pfUniqueReads;
        }
    }
    if (f & (BAM_FUNMAP | BAM_FQCFAIL)) return;

    const char* contig = read->getContigName();
    // Pointers are compared, not text, which avoids a map lookup per read; a different pointer to
    // the same name only costs a repeated lookup. A contig without an entry leaves its list null,
    // and its reads then have no hits.
    if (contig != lastContig) {
        lastContig = contig;
        contigTargets = contigBaits = nullptr;
        if (contig) {
            const std::string name(contig);
            auto t = targetMap->find(name);
            if (t != targetMap->end()) contigTargets = &t->second;
            auto b = baitMap->find(name);
            if (b != baitMap->end()) contigBaits = &b->second;
        }
    }
    const int32_t rs = (int32_t)read->start, re = (int32_t)read->end;
    targetHits.clear();
    baitHits.clear();
    if (contigTargets) findOverlaps(rs, re, *contigTargets, targetCursor, 0, targetHits);
    // The negated distance widens the baits, so baitHits also holds baits that are merely near the
    // read. Targets use pad 0 and must really overlap.
    if (contigBaits) findOverlaps(rs, re, *contigBaits, baitCursor, -settings->nearDistance, baitHits);

    const bool dup = (f & BAM_FDUP) != 0;
    // Testing for the first of the pair counts a pair once, and the mate must be mapped too. Only
    // this read's position is compared with the baits.
    if (!(f & BAM_FSUPPLEMENTARY) &&
        (f & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP | BAM_FREAD1)) == (BAM_FPAIRED | BAM_FREAD1) &&
        !baitHits.empty()) {
        ++pairsNearBait;
        if (!dup) ++uniquePairsNearBait;
    }

    Read::AlignIter it;
    int64_t aligned = 0;
    read->initAlignIter(it, read->start, read->end, Read::SNP);
    while (read->nextAlignBlock(it)) aligned += it.refPos - it.refBlockStart;
    pfBasesAligned += aligned;
    if (dup) excDupe += (double)aligned;
    else pfUqBasesAligned += aligned;

    // The aligned bases are split so that on, near and off bait add up to them. With a hit,
    // whatever is not on a bait counts as near: a read [1000, 1100) and a bait [1050, 1200) give
    // 50 on and 50 near.
    if (baitHits.empty()) {
        offBaitBases += aligned;
    } else {
        int64_t onBait = 0;
        for (const NamedInterval* b : baitHits) {
            // Here the true bait bounds apply, since a hit may come from the widened range alone;
            // as baits are sorted, the first one starting at or past the read's end stops the
            // loop.
            if (b->end <= read->start) continue;
            if (b->start >= read->end) break;
            read->initAlignIter(it, read->start, read->end, Read::SNP);
            while (read->nextAlignBlock(it)) {
                const Locus lo = std::max(it.refBlockStart, b->start), hi = std::min(it.refPos, b->end);
                if (lo < hi) onBait += hi - lo;
            }
        }
        onBaitBases += onBait;
        nearBaitBases += aligned - onBait;
    }
    if (dup) return;
    if (!(f & BAM_FSUPPLEMENTARY)) ++pfUqReadsAligned;
    // The whole read is charged to mapping quality, so its bases must not reach the overlap or
    // base-quality classes as well.
    if (read->mapq < settings->minMapQual) {
        excMapq += (double)aligned;
        return;
    }
    Locus countedEnd = read->end;
    if (settings->clipOverlappingReads) {
        const int32_t v = countMateOverlap(read);
        // For a read [100, 200) with its mate at 150, v is 50 and counting stops at 150. If both
        // start at 100, the second of the pair has v = 100 and countedEnd falls back to 100, which
        // the check below turns into a return.
        excOverlap += v;
        // The overlap is left to the mate: counted bases end where the mate starts. When both start
        // together the second of the pair gives up all its bases, so no base counts twice.
        if (v > 0) countedEnd = (int64_t)read->end - v > (int64_t)read->start ? read->end - (Locus)v : read->start;
    }
    if (countedEnd <= read->start) return;

    // A read stored without qualities fails every base-quality test.
    const uint8_t* quals = hasQuals(read) ? read->quals : nullptr;
    const bool pairedBases = (f & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED;
    read->initAlignIter(it, read->start, countedEnd, Read::SNP);
    size_t hint = 0;
    while (read->nextAlignBlock(it)) {
        for (Locus p = it.refBlockStart; p < it.refPos && p < countedEnd; ++p) {
            const int32_t off = it.readBlockStart + (int32_t)(p - it.refBlockStart);
            const int q = quals && off < read->length ? quals[off] : 0;
            // Qualities up to 2 are excluded before the histogram is touched. With the default
            // minimum of 20, a base of quality 10 inside a target enters the histogram and is
            // still excluded, while one of quality 25 outside any target is counted as off target.
            if (q <= 2) {
                excBaseq += 1;
                continue;
            }
            // Targets are merged, so at most one holds p; hits are sorted and p only grows.
            while (hint < targetHits.size() && targetHits[hint]->end <= p) ++hint;
            const NamedInterval* t = hint < targetHits.size() && targetHits[hint]->start <= p ? targetHits[hint] : nullptr;
            if (t) ++baseQualityHistogram[(size_t)q];
            // Low quality excludes a base wherever it lies; only good bases are on or off target.
            if (q < settings->minBaseQual) {
                excBaseq += 1;
                continue;
            }
            if (!t) {
                excOffTarget += 1;
                continue;
            }
            ++onTargetBases;
            if (pairedBases) ++onTargetPairedBases;
            // The depth vector is made on the first counted base, so a target without an entry
            // here has no counted coverage. Index 0 is the target's start.
            auto& depth = targetDepth[t];
            if (depth.empty()) depth.assign(t->end - t->start, 0);
            int32_t& d = depth[p - t->start];
            // Depth stops at INT32_MAX instead of overflowing.
            if (d < INT32_MAX) ++d;
        }
    }
}

// Both sides must still hold raw counts: finalize turns the exclusion counts into fractions, which
// cannot be added, and the derived columns are not merged. Another metric type makes the cast
// throw std::bad_cast.
void TargetMetric::merge(const ReadMetrics& other_) {
    const auto& o = dynamic_cast<const TargetMetric&>(other_);
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfBases += o.pfBases;
    pfUniqueReads += o.pfUniqueReads;
    pairsNearBait += o.pairsNearBait;
    uniquePairsNearBait += o.uniquePairsNearBait;
    pfUqReadsAligned += o.pfUqReadsAligned;
    pfUqBasesAligned += o.pfUqBasesAligned;
    onBaitBases += o.onBaitBases;
    nearBaitBases += o.nearBaitBases;
    offBaitBases += o.offBaitBases;
    onTargetBases += o.onTargetBases;
    onTargetPairedBases += o.onTargetPairedBases;
    // Targets are matched by the address of their entry, so both metrics must have been built on
    // the same target map.
    for (const auto& [t, v] : o.targetDepth) {
        auto& mine = targetDepth[t];
        if (mine.empty()) mine.assign(v.size(), 0);
        if (mine.size() != v.size()) throw std::runtime_error("depth_ref.size() != size");
        // The sum is taken in 64 bits and capped, keeping the same ceiling as in addRead.
        for (size_t i = 0; i < v.size(); ++i) mine[i] = (int32_t)std::min<int64_t>((int64_t)mine[i] + v[i], INT32_MAX);
    }
    if (baseQualityHistogram.size() < o.baseQualityHistogram.size())
        baseQualityHistogram.resize(o.baseQualityHistogram.size(), 0);
    for (size_t i = 0; i < o.baseQualityHistogram.size(); ++i) baseQualityHistogram[i] += o.baseQualityHistogram[i];
    pfBasesAligned += o.pfBasesAligned;
    excDupe += o.excDupe;
    excMapq += o.excMapq;
    excBaseq += o.excBaseq;
    excOverlap += o.excOverlap;
    excOffTarget += o.excOffTarget;
}

void TargetMetric::reset() {
    totalReads = pfReads = pfBases = pfUniqueReads = pairsNearBait = uniquePairsNearBait = 0;
    pfUqReadsAligned = pfUqBasesAligned = onBaitBases = nearBaitBases = offBaitBases = 0;
    onTargetBases = onTargetPairedBases = pfBasesAligned = 0;
    targetDepth.clear();
    // The histogram is zeroed but keeps its size, because addRead indexes it by quality without a
    // bounds check.
    std::fill(baseQualityHistogram.begin(), baseQualityHistogram.end(), 0);
    depthHistogram.clear();
    excDupe = excMapq = excBaseq = excOverlap = excOffTarget = 0;
    pctPfReads = pctPfUqReads = pctPfUqReadsAligned = pctSelectedBases = pctOffBait = 0;
    onBaitVsSelected = meanBaitCoverage = foldEnrichment = meanTargetCoverage = 0;
    zeroCvgTargetsPct = fold80BasePenalty = atDropout = gcDropout = 0;
    std::fill(std::begin(pctTargetBases), std::end(pctTargetBases), 0.0);
    // Cursors and cached lists go together: the next reads may start at any position, and clearing
    // lastContig forces a new lookup.
    targetCursor = baitCursor = 0;
    lastContig = nullptr;
    contigTargets = contigBaits = nullptr;
}

// ----- builder

HsMetricBuilder::HsMetricBuilder(std::unique_ptr<HsMetricSettings> s, std::unique_ptr<IntervalList> t,
                                 std::unique_ptr<IntervalList> b, std::unique_ptr<BaitSetDesign> d)
    : settings(std::move(s)), targets(std::move(t)), baits(std::move(b)), design(std::move(d)) {
    // The maps are taken from the members, as the constructor's parameters have already been moved
    // from. They belong to the lists, which must not be rebuilt while metrics point into them.
    targetMap = &targets->buildTargetMap();
    baitMap = &baits->buildTargetMap();
}

// The metric receives plain pointers into this builder, so the builder must outlive it. Sharing
// one target map among the metrics is also what lets merge match targets by address.
std::unique_ptr<ReadMetrics> HsMetricBuilder::create() const {
    return std::make_unique<HsMetric>(settings.get(), design.get(), targetMap, (int64_t)targets->size, baitMap);
}
