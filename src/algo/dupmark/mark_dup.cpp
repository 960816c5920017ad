/*
 * Decides which reads of one genome window are duplicates and counts the window's reads by kind.
 * Candidate reads are matched into pairs, and each pair, or single read whose mate lies elsewhere,
 * becomes a record with two ends; the rest become fragments. Sorting brings records with equal
 * library, ends, orientation and mate contig together with the best one last, and the others are
 * marked. The steps share the state of one WindowMarker and must run in the order markDup gives:
 * fragments are judged against the ends of the kept pairs, which exist only after the pair groups
 * are settled.
 */
#include "algo/dupmark/mark_dup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <unordered_map>

#include "algo/algo.h"
#include "algo/dupmark/score_info.h"
#include "algo/dupmark/twinmark_param.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"

namespace {

// One read's coordinates within a tile; only points of the same read group and tile are compared.
struct Point {
    int32_t x, y;
};

// Tile and coordinates from the last three ':'-separated fields of a name with more than three
// ':' after its first character.
bool parseTileXY(const char* name, int& tile, int& x, int& y) {
    const size_t len = std::strlen(name);
    int colons = 0;
    const char* third = nullptr;
    // Walks back from the end, so third ends up just behind the third colon from the right:
    // "A:B:C:1101:20:30" gives tile 1101, x 20 and y 30. "A:1101:20:30" has only three colons and
    // is refused.
    for (size_t i = len; i-- > 1;) {
        if (name[i] != ':') continue;
        if (++colons == 3) third = name + i + 1;
    }
    if (colons <= 3) return false;
    return std::sscanf(third, "%d:%d:%d", &tile, &x, &y) == 3;
}

int findRoot(std::vector<int>& parent, int i) {
    while (parent[(size_t)i] != i) {
        // Halves the path while climbing by pointing each visited node at its grandparent, which
        // keeps later lookups short. A root is its own parent.
        parent[(size_t)i] = parent[(size_t)parent[(size_t)i]];
        i = parent[(size_t)i];
    }
    return i;
}

}  // namespace

int countOpticalDuplicates(const PairEndRecord* group, int count, int countFrom, int windowStart, int windowEnd,
                           int distance) {
    // The first record speaks for the whole group: its end 1 must pass the same range test as
    // ownRead. A null read1 means that this end lies outside the window's reads, and the group
    // then adds nothing here. The group must hold at least one record.
    const Read* first = group[0].read1;
    if (!first || (int)first->start < countFrom || (int)first->start >= windowEnd || (int)first->end <= windowStart)
        return 0;
    std::map<std::pair<const ReadGroupInfo*, int16_t>, std::vector<Point>> tiles;
    for (int i = 0; i < count; ++i) {
        const Read* r = group[i].read1;
        if (!r && i > 0) r = group[i].read2;
        if (!r || !r->name) continue;
        int tile, x, y;
        // The read group is part of the key, so equal tile numbers from different read groups do
        // not mix. Reads whose names do not parse take no part in the count.
        if (parseTileXY(r->name, tile, x, y)) tiles[{r->readGroup, (int16_t)tile}].push_back(Point{x, y});
    }
    int total = 0;
    for (auto& [key, points] : tiles) {
        if (key.second < 0) continue;
        // Ordering by x lets the inner loop below stop at the first point too far to the right.
        std::sort(points.begin(), points.end(),
                  [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
        const int n = (int)points.size();
        std::vector<int> id((size_t)n, -1);
        std::vector<int> parent((size_t)n);
        std::iota(parent.begin(), parent.end(), 0);
        for (int i = 0; i < n; ++i) {
            if (id[(size_t)i] < 0) id[(size_t)i] = i;
            // Two points are neighbours when x and y each differ by at most distance, a square and
            // not a circle. The sum is taken in long, as the coordinates are 32-bit.
            for (int j = i + 1; j < n && (long)points[(size_t)j].x <= (long)points[(size_t)i].x + distance; ++j) {
                if (std::labs((long)points[(size_t)j].y - (long)points[(size_t)i].y) > distance) continue;
                if (id[(size_t)j] < 0) {
                    id[(size_t)j] = id[(size_t)i];
                } else if (id[(size_t)j] != id[(size_t)i]) {
                    // Point j already belongs to another cluster, so the two are joined under the
                    // smaller index. With distance 100 and points (0,0), (50,150) and (60,80), the
                    // third first joins the first; the second then reaches the third, and its own
                    // label 1 is put under 0.
                    const int a = findRoot(parent, id[(size_t)i]), b = findRoot(parent, id[(size_t)j]);
                    if (a != b) parent[(size_t)std::max(a, b)] = std::min(a, b);
                }
            }
        }
        int clusters = 0;
        // A cluster is counted once, at the point that started it, and only if its label was not
        // merged into another.
        for (int i = 0; i < n; ++i)
            if (findRoot(parent, id[(size_t)i]) == id[(size_t)i] && id[(size_t)i] == i) ++clusters;
        // One read of each cluster is the original: the three joined points of the example above
        // count as 2 optical duplicates.
        total += n - clusters;
    }
    return total;
}

namespace {

// Relies on each record having at least one read: addPairs sets both, remoteMateRecord one.
const Read* firstPresent(const PairEndRecord& p) { return p.read1 ? p.read1 : p.read2; }

// One window's decision, in the order the steps run (see markDup).
class WindowMarker {
public:
    // Takes the contig from the first read, so reads must not be empty. Settings, window, reads
    // and outputs are held by reference and must outlive the object.
    WindowMarker(const MarkDupSettings& settings, const MarkDupWindow& window, const std::list<Read*>& reads,
                 const MateInfoBase* mates, MarkDupOutputs& out)
        : s(settings), param(settings.param), w(window), reads(reads), mates(mates), out(out),
          header(settings.ctx && settings.ctx->reads ? settings.ctx->reads->getHeader() : nullptr),
          windowContig(reads.front()->tid < 0 ? -1 : reads.front()->tid) {}

    // Gives every read its ordinal (0 for the first read at or after the window's start), counts
    // the window's own reads by kind and returns the candidates for grouping.
    std::list<Read*> countAndSelect();
    // Pairs whose two reads are both candidates become records; the other candidates stay in
    // singles, joined by the mapped reads of pairs with an unmapped read.
    void addPairs(std::list<Read*>& singles);
    // Single reads become fragments, or records of a pair whose mate lies elsewhere (known from
    // the score information) or is missing.
    void addSingles(const std::list<Read*>& singles);
    // Sorts the records into groups of equal ends, the one to keep last, and marks the others.
    void markPairGroups();
    // The duplicate reads of the marked records, the ends of the kept ones and the optical
    // duplicates of each group.
    void collectPairDuplicates();
    // A fragment on a kept pair's end is a duplicate; the others group like the pairs.
    void markFragments();

private:
    int library(const Read* r) const {
        // Reads without a read group, or with an index outside the table, count for library 0.
        if (!r->readGroup) return 0;
        const size_t i = (size_t)r->readGroup->index;
        return i < s.libraryOfReadGroup.size() ? s.libraryOfReadGroup[i] : 0;
    }
    // Pairs and fragments both go through here with the same clip setting; otherwise a fragment's
    // end could not be compared with a kept pair's end.
    uint32_t fivePrime(const Read* r) const { return (uint32_t)fivePrimePosition(r, param.clip != 0); }
    int32_t ordinal(const Read* r) const {
        auto it = ordinals.find(r);
        return it == ordinals.end() ? 0 : it->second;
    }
    bool ownRead(const Read* r) const {
        // The read must start in [countFrom, end) and reach past the window's start. With
        // countFrom 900 and start 1000, a read over 950 to 1050 belongs to the window, and one
        // that ends at 1000 does not.
        return w.countFrom <= (int)r->start && (int)r->start < w.end && w.start < (int)r->end;
    }
    void countRead(const Read* r);
    PairEndRecord remoteMateRecord(const Read* r, const MateInfo* info) const;

    const MarkDupSettings& s;
    const TwinmarkParam& param;
    const MarkDupWindow& w;
    const std::list<Read*>& reads;
    const MateInfoBase* mates;
    MarkDupOutputs& out;
    const MergedBAMHeader* header;
    const int32_t windowContig;
    // Filled by countAndSelect before any record is built, as records copy their ordinals from it.
    std::unordered_map<const Read*, int32_t> ordinals;
    // Unordered until markPairGroups sorts it; collectPairDuplicates depends on that order to find
    // the groups.
    std::vector<PairEndRecord> records;
    std::vector<const Read*> fragments;
    // Per library, position and strand of each present end of a kept pair; written by
    // collectPairDuplicates and looked up by markFragments.
    std::vector<KeptEndSet> kept;
};

std::list<Read*> WindowMarker::countAndSelect() {
    int32_t k = 0;
    for (const Read* r : reads) {
        // Stops at the first read at or after the start, so the list has to be sorted by position.
        // For starts 90, 95, 100 and 120 with the window at 100, k is 2 and the ordinals are -2,
        // -1, 0 and 1.
        if ((int)r->start >= w.start) break;
        ++k;
    }
    int32_t i = 0;
    ordinals.reserve(reads.size());
    for (const Read* r : reads) ordinals.emplace(r, i++ - k);
    std::list<Read*> candidates;
    for (Read* r : reads) {
        // Counting does not depend on the candidate mask, so reads excluded from grouping still
        // appear in the counters.
        if (ownRead(r)) countRead(r);
        if ((r->readFlags() & (unsigned)s.candidateMask) == 0) candidates.push_back(r);
    }
    return candidates;
}

void WindowMarker::countRead(const Read* r) {
    // The caller must have sized counters to cover each library number, since the index is not
    // checked.
    LibraryCounters& lc = out.counters[(size_t)library(r)];
    ++lc["reads"];
    if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) ++lc["chimeric_paired"];
    // The four kinds exclude each other and the first match wins: an unmapped secondary read
    // counts as secondary, and a mapped read with an unmapped mate as unpaired. The chimeric count
    // above comes on top of the kind.
    if (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) ++lc["secondary_supplementary"];
    else if (r->flag & BAM_FUNMAP) ++lc["unmapped"];
    else if ((r->flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED) ++lc["paired"];
    else ++lc["unpaired"];
}

void WindowMarker::addPairs(std::list<Read*>& singles) {
    std::list<Read*> pairs;
    {
        static TimerStat* pairTimer = getTimer("find_pairEnds");
        ScopedTimer ps(pairTimer);
        extractMatePairs(singles, pairs, out.fixes ? 0 : BAM_FMUNMAP);
    }
    // Enough for the singles too: each yields at most one record, and a pair with one unmapped
    // read sends its mapped read there in place of its own record.
    records.reserve(pairs.size() / 2 + singles.size());
    for (auto it = pairs.begin(); it != pairs.end();) {
        // Mates stand next to each other in the list, so each round takes two reads and the list
        // must have an even length.
        Read* a = *it++;
        Read* b = *it++;
        if (out.fixes) fixMatePair(header, *out.fixes, a, b, w.countFrom, w.start, w.end);
        if ((a->flag & BAM_FUNMAP) || (b->flag & BAM_FUNMAP)) {
            if (!(a->flag & BAM_FUNMAP)) singles.push_back(a);
            if (!(b->flag & BAM_FUNMAP)) singles.push_back(b);
            continue;
        }
        const uint32_t fa = fivePrime(a), fb = fivePrime(b);
        // End 1 is the one with the smaller five-prime position: fa = 500 and fb = 300 make b end
        // 1. On a tie a stays first.
        const Read* e1 = fb < fa ? b : a;
        const Read* e2 = e1 == a ? b : a;
        PairEndRecord p;
        p.library = library(a);
        p.score = readScore(a) + readScore(b);
        p.fivePrime1 = e1 == a ? fa : fb;
        p.fivePrime2 = e1 == a ? fb : fa;
        p.ordinal = ordinal(e1);
        p.mateContig = e1->mtid < 0 ? -1 : e1->mtid;
        p.read1 = e1;
        p.read2 = e2;
        // Bit 0 is set when end 1 is reverse, bit 1 when end 2 is; a forward end 1 with a reverse
        // end 2 gives 2. collectPairDuplicates takes the strands back out of these bits.
        p.orientation = (uint8_t)(((e1->flag & BAM_FREVERSE) ? 1 : 0) | ((e2->flag & BAM_FREVERSE) ? 2 : 0));
        records.push_back(p);
    }
}

void WindowMarker::addSingles(const std::list<Read*>& singles) {
    for (const Read* r : singles) {
        // When fixes are being made, the read's own mate-unmapped flag does not decide; the mate's
        // flags from info do, further down.
        if (!(r->flag & BAM_FPAIRED) || (!out.fixes && (r->flag & BAM_FMUNMAP))) {
            fragments.push_back(r);
            continue;
        }
        const bool sameContig = r->tid == r->mtid || r->tid < 0 || r->mtid < 0;
        // The mate starts nearby, yet the read was left without a partner, so it is treated as a
        // fragment without consulting the score information.
        if (sameContig && std::labs((long)r->start - (long)r->mpos) < param.pair_start_dist_thr) {
            fragments.push_back(r);
            continue;
        }
        const MateInfo* info = mates ? mates->lookup(r) : nullptr;
        if (out.fixes) {
            if (info) fixMateFromInfo(header, *out.fixes, r, &info->end, &info->flags, w.countFrom, w.start, w.end);
            // Comes after the mate fix, so an unmapped read still gets its mate fields corrected
            // before it drops out of the grouping.
            if (r->flag & BAM_FUNMAP) continue;
            if (!info || (info->flags & BAM_FUNMAP)) {
                fragments.push_back(r);
                continue;
            }
        }
        // Here info can be null only when no fixes are made; the record is then built with its
        // mate marked as missing.
        records.push_back(remoteMateRecord(r, info));
    }
}

// The record of r's pair, with the mate's end from info (null: the mate's data is missing). The
// end that comes first in the genome is end 1.
PairEndRecord WindowMarker::remoteMateRecord(const Read* r, const MateInfo* info) const {
    PairEndRecord p;
    p.library = library(r);
    p.fivePrime1 = fivePrime(r);
    p.ordinal = ordinal(r);
    p.mateContig = r->mtid < 0 ? -1 : r->mtid;
    p.read1 = r;
    const uint8_t own = (r->flag & BAM_FREVERSE) ? 1 : 0, mate = (r->flag & BAM_FMREVERSE) ? 1 : 0;
    // Assumes for now that r is end 1; the branches below swap the bits when the mate comes first.
    p.orientation = (uint8_t)(own | mate << 1);
    if (info) {
        // Without clipping, the position follows from the alignment: the last base for a reverse
        // mate, so an end of 1250 gives 1249, and the start for a forward one.
        p.fivePrime2 = param.clip ? (uint32_t)info->fivePrime
                                  : ((r->flag & BAM_FMREVERSE) ? (uint32_t)(info->end - 1) : (uint32_t)r->mpos);
        p.score = readScore(r) + info->score;
        // The mate comes first, so everything tied to an end changes sides. For a forward r at
        // 5000 and a reverse mate at 1200 on the same contig, the ends become 1200 and 5000 and
        // the orientation 1. The null read1 keeps the mate's place, as its read is not at hand.
        if (p.mateContig < windowContig || (p.mateContig == windowContig && p.fivePrime2 < p.fivePrime1)) {
            std::swap(p.fivePrime1, p.fivePrime2);
            p.orientation = (uint8_t)(mate | own << 1);
            p.ordinal = info->ordinal;
            p.read1 = nullptr;
            p.read2 = r;
        }
    } else {
        p.fivePrime2 = 0;
        // Keeps the record out of marking in both directions, because its second end is unknown;
        // its own end still enters the kept set.
        p.mateMissing = 1;
        p.score = readScore(r);
        if (p.mateContig < windowContig) {
            p.fivePrime2 = p.fivePrime1;
            p.fivePrime1 = 0;
            p.orientation = (uint8_t)(mate | own << 1);
            p.ordinal = 0;
            p.read1 = nullptr;
            p.read2 = r;
        }
    }
    return p;
}

void WindowMarker::markPairGroups() {
    const bool byName = param.output_dup_read_name != 0;
    std::sort(records.begin(), records.end(), [byName](const PairEndRecord& a, const PairEndRecord& b) {
        if (a.library != b.library) return a.library < b.library;
        if (a.fivePrime1 != b.fivePrime1) return a.fivePrime1 < b.fivePrime1;
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        if (a.fivePrime2 != b.fivePrime2) return a.fivePrime2 < b.fivePrime2;
        // The keys above define a group; from here on the order only picks the survivor, which is
        // the last. Scores ascend, while names, starts and ordinals descend, so among equal scores
        // the smallest of these is kept.
        if (a.score != b.score) return a.score < b.score;
        const Read* ra = firstPresent(a);
        const Read* rb = firstPresent(b);
        if (byName) {
            const int d = std::strcmp(ra->name, rb->name);
            if (d != 0) return d > 0;
        }
        // The start of end 1, taken from the mate position when that read is not at hand.
        const uint32_t sa = a.read1 ? a.read1->start : a.read2->mpos;
        const uint32_t sb = b.read1 ? b.read1->start : b.read2->mpos;
        if (sa != sb) return sa > sb;
        if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
        return std::strcmp(ra->name, rb->name) > 0;
    });
    for (size_t i = 1; i < records.size(); ++i) {
        const PairEndRecord& a = records[i - 1];
        const PairEndRecord& b = records[i];
        if (a.library == b.library && a.mateContig == b.mateContig && a.orientation == b.orientation &&
            a.fivePrime1 == b.fivePrime1 && a.fivePrime2 == b.fivePrime2 && !a.mateMissing && !b.mateMissing)
            records[i - 1].duplicate = 1;
    }
}

void WindowMarker::collectPairDuplicates() {
    const size_t libraries = out.counters.size();
    std::vector<int64_t> optical(libraries, 0);
    kept.assign(libraries, KeptEndSet());
    size_t groupStart = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const PairEndRecord& p = records[i];
        // An unmarked record closes its group: the flags 1, 1, 0, 0 make one group of three and
        // one of a single record.
        if (!p.duplicate) {
            const int size = (int)(i - groupStart + 1);
            if (s.opticalDistance > 0 && size > 1) {
                const int n = countOpticalDuplicates(&records[groupStart], size, w.countFrom, w.start, w.end,
                                                     s.opticalDistance);
                const size_t lib = (size_t)records[groupStart].library;
                optical[lib] += n;
                // The histogram receives one value per group with optical duplicates, so its total
                // is the number of such groups.
                if (n > 0 && lib < out.opticalHistograms.size()) out.opticalHistograms[lib].add((double)n);
            }
            groupStart = i + 1;
        }
        const Read* ends[2] = {p.read1, p.read2};
        const uint32_t fps[2] = {p.fivePrime1, p.fivePrime2};
        for (int e = 0; e < 2; ++e) {
            if (!ends[e]) continue;
            // The strand of end e is bit e of the orientation. An end without a read was skipped
            // above, so only reads present in this window are marked or kept.
            if (p.duplicate) out.dups.insert(ends[e]);
            else kept[(size_t)p.library].emplace(fps[e], (int32_t)((p.orientation >> e) & 1));
        }
    }
    // Adds even a zero, so the counter exists for each library.
    for (size_t lib = 0; lib < libraries; ++lib) out.counters[lib]["optical_dup"] += optical[lib];
}

void WindowMarker::markFragments() {
    std::vector<FragmentEndRecord> frags;
    frags.reserve(fragments.size());
    for (const Read* f : fragments) {
        FragmentEndRecord r;
        r.library = library(f);
        r.fivePrime = fivePrime(f);
        r.reverse = (f->flag & BAM_FREVERSE) ? 1 : 0;
        // Only a fragment without a mapped mate can lose to a kept pair. It leaves at once and so
        // cannot displace another fragment in the grouping below.
        if ((f->mtid < 0 || (f->flag & BAM_FMUNMAP)) &&
            kept[(size_t)r.library].count({r.fivePrime, (int32_t)r.reverse})) {
            out.dups.insert(f);
            continue;
        }
        r.score = readScore(f);
        r.ordinal = ordinal(f);
        r.hasMappedMate = (f->mtid >= 0 && !(f->flag & BAM_FMUNMAP)) ? 1 : 0;
        r.read = f;
        frags.push_back(r);
    }
    const bool byName = param.output_dup_read_name != 0;
    std::sort(frags.begin(), frags.end(), [byName](const FragmentEndRecord& a, const FragmentEndRecord& b) {
        if (a.library != b.library) return a.library < b.library;
        if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
        if (a.reverse != b.reverse) return a.reverse < b.reverse;
        // Fragments with a mapped mate sort behind those without, ahead of any score, so they
        // outrank them as the one to keep.
        if (a.hasMappedMate != b.hasMappedMate) return a.hasMappedMate < b.hasMappedMate;
        if (a.score != b.score) return a.score < b.score;
        if (byName) return std::strcmp(a.read->name, b.read->name) > 0;
        return a.ordinal > b.ordinal;
    });
    for (size_t i = 1; i < frags.size(); ++i) {
        const FragmentEndRecord& a = frags[i - 1];
        const FragmentEndRecord& b = frags[i];
        // A fragment with a mapped mate is never marked. If A scores 90 without a mapped mate and
        // B scores 50 with one, A is the duplicate.
        if (a.library == b.library && a.fivePrime == b.fivePrime && a.reverse == b.reverse && !a.hasMappedMate)
            frags[i - 1].duplicate = 1;
    }
    for (const FragmentEndRecord& f : frags)
        if (f.duplicate) out.dups.insert(f.read);
}

}  // namespace

void markDup(const MarkDupSettings& settings, const MarkDupWindow& window, const std::list<Read*>& reads,
             const MateInfoBase* mates, MarkDupOutputs& out) {
    // WindowMarker reads the first element in its constructor, so an empty window has to end here.
    if (reads.empty()) return;
    static TimerStat* timer = getTimer("markDup");
    ScopedTimer scoped(timer);
    WindowMarker m(settings, window, reads, mates, out);
    // The list is passed on and changed: addPairs takes the matched pairs out and may append reads
    // whose mate is unmapped, so addSingles must see it afterwards.
    std::list<Read*> singles = m.countAndSelect();
    m.addPairs(singles);
    m.addSingles(singles);
    m.markPairGroups();
    m.collectPairDuplicates();
    m.markFragments();
}
