/*
 * Gathers the read-pair evidence of one window of a contig. RPProcess loads the window's reads and
 * mate records, works out which candidate intervals and record groups a read could touch, and
 * returns early when there is nothing to do. Each remaining read passes classifyPairRead, which
 * fixes its class, strand and sample; countRangeSupport then raises the counters of known
 * candidates, and processRead either searches for new junctions or counts anchored support. New
 * junctions, failed pairs and anchors stay in the task's RPTaskState, where plain increments
 * suffice, while the candidates of the earlier stages are shared between tasks and go through
 * addShared.
 */
#include "algo/sv/sv_rp_process.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"

RPTaskState::RPTaskState() {
    rcKmers.max_load_factor(1.0f);
    failed.max_load_factor(1.0f);
}

namespace {

// A support counter of a junction or insertion that intervals of two chunks may both reach.
void addShared(uint32_t& counter) { std::atomic_ref<uint32_t>(counter).fetch_add(1, std::memory_order_relaxed); }

struct RangeCursor {
    bool nonEmpty = false;
    // Meaningful only while nonEmpty is true: setCursors can leave low unset, or high without a
    // matching low.
    RPRangeMap::mapped_type::const_iterator low, high;
};
using CursorTable = RangeCursor[3][2];

// A decimal integer at the start of text[0, n); false when there is none.
bool leadingInt(const char* text, int n, long& out) {
    // The value is a slice of a longer text, so it is copied to give strtol a terminator at n.
    const std::string s(text, (size_t)std::max(n, 0));
    char* stop = nullptr;
    out = std::strtol(s.c_str(), &stop, 10);
    // strtol leaves stop at the start when it finds no digits. Text after the number is ignored,
    // so "12,5" reads as 12.
    return stop != s.c_str();
}

// The mate record's view of the pair, from its INFO items.
struct MateInfo {
    long ar = -1, tn = -1, aprpos = -1, aprmapq = -1;
    bool hasAr = false, hasTn = false, hasPos = false, hasMapq = false, hasEnd = false;
    std::string contig;
};

// Collects the items classifyPairRead checks. A key without a value is read as empty text, which
// leaves its has-flag false, and a repeated key overwrites the earlier one.
MateInfo readMateInfo(const VCFCache::Event& e) {
    MateInfo m;
    for (VCFCache::FieldIterator it(&e, -1); it.index >= 0; it.next()) {
        const std::string key(it.key, (size_t)it.keyLength);
        const char* v = it.value ? it.value : "";
        const int n = it.value ? it.valueLength : 0;
        long x = 0;
        if (key == "AR") {
            m.hasAr = leadingInt(v, n, m.ar);
        } else if (key == "TN") {
            m.hasTn = leadingInt(v, n, m.tn);
        } else if (key == "aprrname") {
            m.contig.assign(v, (size_t)n);
        } else if (key == "aprpos") {
            m.hasPos = leadingInt(v, n, m.aprpos);
        } else if (key == "aprmapq") {
            m.hasMapq = leadingInt(v, n, m.aprmapq);
        } else if (key == "aprend") {
            // Only the presence of a number matters here; the value itself is dropped.
            m.hasEnd = leadingInt(v, n, x);
        }
    }
    return m;
}

// For each orientation class and strand, selects the intervals whose lower bound lies in [Q, B).
// The maps are ordered by lower bound, so two lookups are enough and the reads of the window need
// not search again.
void setCursors(CursorTable& cursors, const RPRangeTable& ranges, unsigned contigIdx, Locus Q, Locus B) {
    for (int c = 0; c < 3; ++c) {
        for (int s = 0; s < 2; ++s) {
            RangeCursor& cur = cursors[c][s];
            cur.nonEmpty = false;
            const RPRangeMap& table = ranges[(size_t)c][(size_t)s];
            auto found = table.find(contigIdx);
            if (found == table.end() || Q >= B) continue;
            const auto& byLower = found->second;
            cur.high = byLower.lower_bound(B);
            if (cur.high == byLower.begin()) continue;
            cur.low = byLower.lower_bound(Q);
            cur.nonEmpty = cur.low != cur.high;
        }
    }
}

void countRangeSupport(const CursorTable& cursors, unsigned mateContigIdx, const PairRead& r) {
    const RangeCursor& cur = cursors[r.orientationClass][r.forward];
    if (!cur.nonEmpty) return;
    // Intervals are sorted by lower bound, so the walk can stop at the first one that begins after
    // the read. The upper bound still has to be tested per interval, because lengths differ.
    for (auto node = cur.low; node != cur.high && node->first <= r.start; ++node) {
        for (const RPRangeStruct& e : node->second) {
            if (r.start >= e.upper1) continue;
            BNDIndex& j = *e.junction;
            // A pair with a mapped mate must hit both intervals of the candidate, and counts in
            // count3 (tumour) or count4 (normal). With an unmapped mate there is no second
            // interval to test; there count1 and count2 hold forward and reverse tumour reads,
            // count3 and count4 the normal ones.
            if (r.orientationClass < 2) {
                if (j.contig2 != mateContigIdx || r.mateStart < e.lower2 || r.mateStart >= e.upper2) continue;
                addShared(r.isTumour ? j.count3 : j.count4);
            } else if (r.isTumour) {
                addShared(r.forward ? j.count1 : j.count2);
            } else {
                addShared(r.forward ? j.count3 : j.count4);
            }
        }
    }
}

// Calls fn(record index) for the members of side `side`'s groups in [low, high).
template <typename F>
void forEachMember(const PointRefs& points, char side, PointGroupMap::const_iterator low,
                   PointGroupMap::const_iterator high, F fn) {
    // A group stores only its first index and the number of its members, and records of the other
    // side may lie in between. They are skipped without lowering left: a group {4, 2} of side 'L'
    // with an 'R' record at index 5 visits 4 and 6.
    for (auto g = low; g != high; ++g) {
        unsigned index = g->second.first;
        for (unsigned left = g->second.second; left > 0 && index < points.size(); ++index) {
            if (points[index]->side != side) continue;
            --left;
            fn(index);
        }
    }
}

// Tells whether some group has its Upbound in [lower, upper). One lookup per class and strand lets
// RPProcess rule out work for the whole window.
bool groupReachable(const PointGroupMap& groups, Locus lower, uint64_t upper) {
    if (lower >= upper) return false;
    auto it = groups.lower_bound(lower);
    return it != groups.end() && it->first < upper;
}

struct WindowView {
    Locus chunkStart, endClamp;
    unsigned contigIdx;
    const RPShared& sh;
    RPTaskState& st;
};

// Pairs read-side record a with the mate-side records in [mLow, mHigh). A pair of records is
// aligned once per task: the outcome goes into found or failed, and later read pairs only raise a
// counter or are skipped.
void searchJunctions(const WindowView& v, unsigned a, const PairRead& r, unsigned mateContigIdx, int t,
                     PointGroupMap::const_iterator mLow, PointGroupMap::const_iterator mHigh) {
    const PointRefs& points = *v.sh.points;
    const PointMtStruct& A = *points[a];
    v.st.failed[a];
    auto& found = v.st.found[a];
    RcKmerEntry& rc = v.st.rcKmers[a];
    // The reverse complement and k-mers are built when a is first needed and reused for the rest
    // of the task; a non-null rcWords marks them as ready.
    if (!rc.rcWords) prepareReadSide(A, v.sh.seedLen, rc);
    if ((unsigned)A.refLen + A.clipLen < v.sh.minMatch) return;
    std::unordered_set<unsigned>& failed = v.st.failed[a];
    forEachMember(points, t == 1 ? 'R' : 'L', mLow, mHigh, [&](unsigned b) {
        // Only records with a higher index are tried, so a record is not matched with itself and a
        // pair has one place in found and failed.
        if (b <= a || failed.count(b)) return;
        auto known = found.find(b);
        if (known != found.end()) {
            ++(r.isTumour ? known->second->count3 : known->second->count4);
            return;
        }
        std::unique_ptr<BNDIndex> j = tryJunction(A, *points[b], rc, v.contigIdx, mateContigIdx, v.sh);
        if (!j) {
            failed.insert(b);
            return;
        }
        // The read pair that led to the junction is its first support; later ones are added
        // through the found branch above.
        ++(r.isTumour ? j->count3 : j->count4);
        found.emplace(b, std::move(j));
    });
}

// Chooses the record groups a read can support. A forward read looks at 'R' records and a reverse
// read at 'L' records; the class decides whether the mate's groups are searched too.
void processRead(const WindowView& v, const PairRead& r, unsigned mateContigIdx, const bool (&reach)[3][2]) {
    if (!reach[r.orientationClass][r.forward]) return;
    const RPShared& sh = v.sh;
    const char D = r.forward ? 'R' : 'L';
    const PointGroupMap& G = (*sh.groupIndex)[(size_t)r.forward][v.contigIdx];
    PointGroupMap::const_iterator low, high;
    if (r.orientationClass < 2) {
        if (!sh.junctionsOn || !findPointGroups(G, high, low, r.start, v.chunkStart, v.endClamp,
                                                sh.sideReach[r.forward]))
            return;
        // Side of the mate's records, taken from its strand: the same as the read's in class 1,
        // the other one in class 0. A forward read of class 0 gives t = 0, hence 'L'.
        const int t = r.orientationClass == 1 ? r.forward : 1 - r.forward;
        if (mateContigIdx >= (*sh.groupIndex)[(size_t)t].size()) return;
        const PointGroupMap& M = (*sh.groupIndex)[(size_t)t][mateContigIdx];
        PointGroupMap::const_iterator mLow, mHigh;
        // The chunk limits apply to the read's records only. The mate may lie anywhere on its
        // contig, so its search is bounded by the reach alone.
        if (!findPointGroups(M, mHigh, mLow, r.mateStart, 0, 2147483647u, sh.sideReach[t])) return;
        forEachMember(*sh.points, D, low, high,
                      [&](unsigned a) { searchJunctions(v, a, r, mateContigIdx, t, mLow, mHigh); });
        return;
    }
    // Anchors are collected up to lookAhead past endClamp, unlike junctions, so that the later
    // pairing of insertions also finds a partner just beyond the chunk's end.
    if (!sh.insertionsOn ||
        !findPointGroups(G, high, low, r.start, v.chunkStart, (uint64_t)v.endClamp + sh.lookAhead,
                         sh.sideReach[r.forward]))
        return;
    forEachMember(*sh.points, D, low, high, [&](unsigned a) {
        auto [entry, fresh] = v.st.anchors[(size_t)r.forward].try_emplace(a);
        if (fresh) entry->second.first = (*sh.points)[a];
        ++(r.isTumour ? entry->second.count1 : entry->second.count3);
    });
}

}  // namespace

void prepareReadSide(const PointMtStruct& a, unsigned seedLen, RcKmerEntry& rc) {
    const unsigned n = (unsigned)a.refLen + a.clipLen;
    const size_t W = packedWordCount(n);
    // At least one word is allocated even for an empty record, because callers take a null rcWords
    // to mean "not prepared".
    rc.rcWords = std::make_unique<BASE_BIN_TYPE[]>(std::max<size_t>(W, 1));
    if (W) reverseComplementWords(a.seq, W, rc.rcWords.get());
    // The complement is made over whole words, so the unused bases of the last word end up in
    // front. Every position in rcWords is therefore offset by pad; with 32 bases per word, 100
    // bases would take 4 words and give a pad of 28.
    const uint64_t pad = BASE_PER_DATA * W - n;
    rc.kmers.clear();
    rc.kmers.max_load_factor(1.0f);
    if (seedLen == 0 || n < seedLen) return;
    for (unsigned p = 0; p + seedLen <= n; ++p) rc.kmers.insert(packedBases(rc.rcWords.get(), pad + p, seedLen));
}

// Filters on the read alone come first, then the lookup of its mate record, which must agree with
// the read in class, sample and mate position. Any disagreement drops the read by returning null,
// and out may then be partly filled.
const char* classifyPairRead(const Read& read, Locus winStart, Locus winEnd, const char* contig,
                             const FilteredReadNames& filtered, const MateRecordsByName& mates, int tumourIndex,
                             uint8_t minMapq, PairRead& out) {
    // Mapping quality 255 means "not available" in BAM, so it must not pass as a high value.
    if (read.mapq == 255 || read.mapq < minMapq) return nullptr;
    if ((read.flag & (BAM_FPAIRED | BAM_FUNMAP)) != BAM_FPAIRED) return nullptr;
    // The start alone decides the window, so a read that reaches into the next window is not taken
    // there again.
    if (read.start < winStart || read.start >= winEnd) return nullptr;
    if (read.flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) return nullptr;
    if (!read.name || filtered.count(read.name)) return nullptr;
    out.forward = (read.flag & BAM_FREVERSE) == 0;
    out.isTumour = read.readGroup && read.readGroup->sampleIndex == tumourIndex;
    out.start = read.start;
    out.end = read.end;
    // A pair with an unmapped mate needs no mate record. mateStart is not set on this path and may
    // hold the previous read's value, so class 2 code must not use it.
    if (read.flag & BAM_FMUNMAP) {
        out.orientationClass = 2;
        out.mateContig.clear();
        return read.name;
    }
    out.mateStart = read.mpos;
    auto named = mates.find(read.name);
    if (named == mates.end()) return nullptr;
    const VCFCache::Event* mate = nullptr;
    for (const VCFCache::Event* e : named->second) {
        if (std::strcmp(e->line, contig) != 0 || e->pos != read.start) continue;
        if (mate) return nullptr;  // two records for one read: which pair is meant is unknown
        mate = e;
    }
    if (!mate) return nullptr;
    // The QUAL column of a mate record carries the mate's alignment flags as a decimal number, not
    // a quality.
    const long mateFlag = std::strtol(mate->QUAL(), nullptr, 10);
    out.orientationClass = ((mateFlag & BAM_FREVERSE) != 0) == ((read.flag & BAM_FREVERSE) != 0) ? 1 : 0;
    const MateInfo m = readMateInfo(*mate);
    if (!m.hasAr || m.ar != out.orientationClass || !m.hasTn || m.tn != out.isTumour) return nullptr;
    if (!m.hasMapq || m.aprmapq < 0 || !m.hasPos || m.aprpos != (long)out.mateStart || !m.hasEnd) return nullptr;
    out.mateContig = m.contig;
    // Each pair once: from the read on the contig whose name sorts first, or the leftmost read.
    const int order = std::strcmp(m.contig.c_str(), contig);
    // Two reads on one contig with equal starts fail this test from either side, so such a pair is
    // not used.
    if (!(order > 0 || (order == 0 && out.start < out.mateStart))) return nullptr;
    return read.name;
}

bool findPointGroups(const PointGroupMap& groups, PointGroupMap::const_iterator& high,
                     PointGroupMap::const_iterator& low, Locus pos, Locus lowBound, uint64_t highBound,
                     unsigned reach) {
    // The sums are made in 64 bits so that they cannot wrap near the top of the 32-bit range. For
    // a read at 1000, reach 520 selects Upbounds 1001 to 1520, which are 'L' records at 502 to
    // 1021; reach 620 selects 'R' records at 982 to 1601.
    const uint64_t lo = std::max<uint64_t>((uint64_t)pos + 1, lowBound);
    const uint64_t hi = std::min<uint64_t>(highBound, (uint64_t)pos + reach + 1);
    if (lo >= hi) return false;
    high = hi > UINT32_MAX ? groups.end() : groups.lower_bound((unsigned)hi);
    if (high == groups.begin()) return false;
    low = lo > UINT32_MAX ? groups.end() : groups.lower_bound((unsigned)lo);
    return low != high;
}

namespace {

// Cheap test before the alignments: some seed of b must occur in the reverse complement of a. The
// three stored seeds are tried first, then two seeds cut at places that depend on both records'
// lengths.
bool seedPrefilter(const PointMtStruct& a, const PointMtStruct& b, const RcKmerEntry& rc, unsigned seedLen) {
    const auto& k = rc.kmers;
    if (k.count(b.kmer) || k.count(b.tailKmer) || k.count(b.headKmer)) return true;
    const long blen = (long)b.refLen + b.clipLen;
    const long x = (long)a.refLen - (long)b.clipLen;
    // A negative x means that b begins before the reverse complement of a, so the seed is taken
    // where the two start to face each other. With a.refLen 30, b.clipLen 50 and seedLen 20, x is
    // -20 and bases 20 to 39 of b are tested, which needs blen of at least 40.
    if (x < 0 && blen >= (long)seedLen - x && k.count(packedBases(b.seq, (uint64_t)-x, seedLen))) return true;
    const long y = (long)a.clipLen + b.clipLen + 1;
    if ((long)seedLen <= y && y < blen && k.count(packedBases(b.seq, (uint64_t)(y - seedLen), seedLen))) return true;
    return false;
}

// Tests one relative shift i of the two records and builds the junction when the overlap is
// accepted; a true result of checkPartialMatch2 means rejection.
std::unique_ptr<BNDIndex> matchAtShift(int i, const PointMtStruct& a, const PointMtStruct& b, const RcKmerEntry& rc,
                                       unsigned contigIdx, unsigned mateContigIdx, const RPShared& sh) {
    const unsigned n = (unsigned)a.refLen + a.clipLen;
    const uint64_t pad = BASE_PER_DATA * packedWordCount(n) - n;
    unsigned start1 = 0, start2 = 0, fwd = 0, bwd = 0;
    int overlap = 0;
    // The overlap must be at least as long as the longer clip: clips of 35 and 55 with minMatch 40
    // require 55.
    const unsigned minOverlap = std::max<unsigned>({sh.minMatch, a.clipLen, b.clipLen});
    if (checkPartialMatch2(rc.rcWords.get(), n, pad, b.seq, (size_t)b.refLen + b.clipLen,
                           (int)a.refLen - (int)b.clipLen + i, start1, start2, overlap, minOverlap, a.refLen,
                           b.clipLen, sh.minFlank, fwd, bwd))
        return nullptr;
    long pos1 = (long)a.pos - (a.side == 'R' ? 1 : 0);
    // Only a negative shift moves the first breakpoint, by |i| to the left for 'R' and to the
    // right for 'L'. With pos 1000 and i = -3 that gives 996 for 'R' (from 999) and 1003 for 'L'.
    // A result of 0 or less is refused before the cast to unsigned. pos2 stays put; the shift is
    // kept in the junction.
    if (i < 0) {
        pos1 += a.side == 'R' ? i : -i;
        if (pos1 <= 0) return nullptr;
    }
    auto j = std::make_unique<BNDIndex>();
    extractJunctionSeq(i, rc.rcWords.get(), (int)start1, (int)a.refLen, overlap, a.side == 'L', b.side == 'R', j->seq1,
                       j->seq2, pad);
    // The junction refers to the shared records without owning them, so they must outlive it. The
    // const_cast only fits the field's type; nothing is changed through it here.
    j->first = const_cast<PointMtStruct*>(&a);
    j->second = const_cast<PointMtStruct*>(&b);
    j->contig1 = contigIdx;
    j->contig2 = mateContigIdx;
    j->pos1 = (uint32_t)pos1;
    j->pos2 = b.pos - (b.side == 'R' ? 1 : 0);
    j->shift = i;
    j->count1 = fwd;
    j->count2 = bwd;
    return j;
}

}  // namespace

std::unique_ptr<BNDIndex> tryJunction(const PointMtStruct& a, const PointMtStruct& b, const RcKmerEntry& rc,
                                      unsigned contigIdx, unsigned mateContigIdx, const RPShared& sh) {
    // The cheap tests stand first, since the shifts below may cost up to 2 * maxShift + 1
    // alignments.
    if (!isLive(a, *sh.groups) || !isLive(b, *sh.groups)) return nullptr;
    if (contigIdx == mateContigIdx) {
        const long d = std::labs((long)a.pos - (long)b.pos);
        // On one contig the distance must exceed minSize and may equal maxSize: with minSize 150,
        // 150 is refused and 151 accepted. Junctions between contigs have no distance limit.
        if (d <= (long)sh.minSize || d > (long)sh.maxSize) return nullptr;
    }
    if ((unsigned)b.refLen + b.clipLen < sh.minMatch) return nullptr;
    if (!rc.rcWords || !seedPrefilter(a, b, rc, sh.seedLen)) return nullptr;
    // The first shift that passes wins, not the best one. The order is 0, -1 down to -maxShift,
    // then 1 up to maxShift, so changing it changes the reported positions.
    for (int i = 0; i >= -sh.maxShift; --i)
        if (auto j = matchAtShift(i, a, b, rc, contigIdx, mateContigIdx, sh)) return j;
    for (int i = 1; i <= sh.maxShift; ++i)
        if (auto j = matchAtShift(i, a, b, rc, contigIdx, mateContigIdx, sh)) return j;
    return nullptr;
}

void RPProcess(VCFCache* mates, ReadCache* reads, Locus winStart, Locus winEnd, Locus chunkStart, Locus endClamp,
               unsigned contigIdx, const RPShared& sh, RPTaskState& st) {
    static TimerStat* advanceTimer = getTimer("advance2nd");
    static TimerStat* fetchTimer = getTimer("fetch2nd");
    static TimerStat* processTimer = getTimer("RPProcess");
    // The list still holds the previous window's reads; they go back to the cache before it is
    // filled again.
    reads->recycle(st.reads);
    {
        ScopedTimer t(advanceTimer);
        reads->load(winStart, winEnd);
    }
    {
        ScopedTimer t(fetchTimer);
        reads->getReads(winStart, winEnd, sh.dropFlagMask, st.reads);
    }
    mates->setRange(winStart, winEnd);
    st.events.clear();
    mates->getEvents(winStart, winEnd, st.events);
    if (st.events.empty()) return;
    ScopedTimer t(processTimer);

    MateRecordsByName byName;
    // Records that begin before the window are left out, as they cannot match a read that starts
    // inside it.
    for (const VCFCache::Event* e : st.events)
        if (e->pos >= winStart) byName[e->ID()].push_back(e);

    CursorTable cursors;
    // Intervals that begin up to maxSpan before the window can still cover its reads. The test
    // avoids unsigned wrap-around near the contig start: winStart 5000 and maxSpan 800 give 4200,
    // unless chunkStart is higher.
    const Locus Q = std::max<Locus>(chunkStart, winStart > sh.maxSpan ? winStart - sh.maxSpan : 0);
    const Locus B = std::min(winEnd, endClamp);
    setCursors(cursors, *sh.ranges, contigIdx, Q, B);

    bool reach[3][2] = {};
    bool any = false;
    for (int c = 0; c < 3; ++c) {
        const uint64_t bound = c < 2 ? (uint64_t)endClamp : (uint64_t)endClamp + sh.lookAhead;
        for (int s = 0; s < 2; ++s) {
            const Locus lower = std::max<Locus>(chunkStart, winStart + 1);
            // The widest range findPointGroups can ask for in this window: its first read gives
            // winStart + 1 as the lower end, its last one, at winEnd - 1, gives winEnd + reach as
            // the upper end. A false entry thus rules out every read of that class and strand.
            const uint64_t upper = std::min<uint64_t>((uint64_t)winEnd + sh.sideReach[s], bound);
            reach[c][s] = groupReachable((*sh.groupIndex)[(size_t)s][contigIdx], lower, upper);
            any = any || reach[c][s] || cursors[c][s].nonEmpty;
        }
    }
    if (!any) return;

    const char* contig = (*sh.contigs)[contigIdx]->name;
    const WindowView view{chunkStart, endClamp, contigIdx, sh, st};
    PairRead r;
    for (const Read* read : st.reads) {
        if (!classifyPairRead(*read, winStart, winEnd, contig, *sh.filtered, byName, sh.tumourIndex, sh.minMapq, r))
            continue;
        unsigned mateContigIdx = 0;
        if (r.orientationClass < 2) {
            auto found = sh.contigIndex->find(r.mateContig);
            // A mate on a contig outside the index has no records or intervals to support, so the
            // pair is dropped.
            if (found == sh.contigIndex->end()) continue;
            mateContigIdx = (unsigned)found->second;
        }
        countRangeSupport(cursors, mateContigIdx, r);
        processRead(view, r, mateContigIdx, reach);
    }
}
