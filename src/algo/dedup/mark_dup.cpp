/*
 * Finds duplicate reads around a window of one contig, adds them to dups and counts reads per
 * library. Reads whose mate is at hand, or known through the mate lookup, become pair records;
 * sorting brings records with equal ends together with the preferred one last, and the others are
 * marked. The ends of kept records then help to judge the remaining fragments, so pairs must be
 * settled first. Marked groups are also searched for reads lying close together on one tile; these
 * optical duplicates change counters and histograms, not the marking.
 */
#include "algo/dedup/mark_dup.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <numeric>
#include <unordered_map>

#include "algo/algo.h"
#include "algo/dedup/score_info.h"
#include "algo/dedup/twinmark_param.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"

namespace {

struct Point {
    int32_t x, y;
};

// Tile and coordinates from the last three ':'-separated fields of a name with more than three
// ':' after its first character.
bool parseTileXY(const char* name, int& tile, int& x, int& y) {
    const size_t len = std::strlen(name);
    int colons = 0;
    const char* third = nullptr;
    // Scanning backwards leaves third just after the third colon from the end:
    // A:1:F:2:1101:500:700 gives tile 1101, x 500, y 700. A name like a:1:2:3 has only three
    // colons and is refused.
    for (size_t i = len; i-- > 1;) {
        if (name[i] != ':') continue;
        if (++colons == 3) third = name + i + 1;
    }
    if (colons <= 3) return false;
    return std::sscanf(third, "%d:%d:%d", &tile, &x, &y) == 3;
}

// Points each visited entry at its grandparent, which shortens the path for later calls. A root is
// its own parent.
int findRoot(std::vector<int>& parent, int i) {
    while (parent[(size_t)i] != i) {
        parent[(size_t)i] = parent[(size_t)parent[(size_t)i]];
        i = parent[(size_t)i];
    }
    return i;
}

}  // namespace

// Returns how many reads of a group exceed one per cluster, summed over the tiles. Only read1 of
// the first record decides whether the group counts here: if it is null or outside the window, the
// result is 0.
int countOpticalDuplicates(const PairEndRecord* group, int count, int countFrom, int windowStart, int windowEnd,
                           int distance) {
    const Read* first = group[0].read1;
    if (!first || (int)first->start < countFrom || (int)first->start >= windowEnd || (int)first->end <= windowStart)
        return 0;
    // Points are compared only within one read group and tile. The tile is kept in 16 bits, and
    // keys negative after the cast are skipped below.
    std::map<std::pair<const ReadGroupInfo*, int16_t>, std::vector<Point>> tiles;
    for (int i = 0; i < count; ++i) {
        const Read* r = group[i].read1;
        if (!r && i > 0) r = group[i].read2;
        if (!r || !r->name) continue;
        int tile, x, y;
        if (parseTileXY(r->name, tile, x, y)) tiles[{r->readGroup, (int16_t)tile}].push_back(Point{x, y});
    }
    int total = 0;
    for (auto& [key, points] : tiles) {
        if (key.second < 0) continue;
        std::sort(points.begin(), points.end(),
                  [](const Point& a, const Point& b) { return a.x < b.x || (a.x == b.x && a.y < b.y); });
        const int n = (int)points.size();
        std::vector<int> id((size_t)n, -1);
        std::vector<int> parent((size_t)n);
        std::iota(parent.begin(), parent.end(), 0);
        for (int i = 0; i < n; ++i) {
            if (id[(size_t)i] < 0) id[(size_t)i] = i;
            // Sorting by x lets the scan stop at the first point too far right. Closeness is a
            // square, not a circle, and it chains: with distance 100, points at x 0, 80 and 160 on
            // one y form a single cluster, which adds 3 - 1 = 2.
            for (int j = i + 1; j < n && (long)points[(size_t)j].x <= (long)points[(size_t)i].x + distance; ++j) {
                if (std::labs((long)points[(size_t)j].y - (long)points[(size_t)i].y) > distance) continue;
                if (id[(size_t)j] < 0) {
                    id[(size_t)j] = id[(size_t)i];
                } else if (id[(size_t)j] != id[(size_t)i]) {
                    // Two clusters meet. With distance 100 and points (0,0), (10,150), (20,75),
                    // the third takes label 0 from the first; the second, labelled 1, then reaches
                    // it too, so parent[1] becomes 0 and one cluster remains.
                    const int a = findRoot(parent, id[(size_t)i]), b = findRoot(parent, id[(size_t)j]);
                    if (a != b) parent[(size_t)std::max(a, b)] = std::min(a, b);
                }
            }
        }
        int clusters = 0;
        for (int i = 0; i < n; ++i)
            if (findRoot(parent, id[(size_t)i]) == id[(size_t)i] && id[(size_t)i] == i) ++clusters;
        total += n - clusters;
    }
    return total;
}

namespace {

struct Context {
    const TwinmarkParam& param;
    const std::vector<int>& libraryOfReadGroup;
    std::unordered_map<const Read*, int32_t> ordinals;

    int library(const Read* r) const {
        // Reads without a read group, or with an index past the table, fall into library 0.
        if (!r->readGroup) return 0;
        const size_t i = (size_t)r->readGroup->index;
        return i < libraryOfReadGroup.size() ? libraryOfReadGroup[i] : 0;
    }
    uint32_t fivePrime(const Read* r) const { return (uint32_t)fivePrimePosition(r, param.clip != 0); }
    int32_t ordinal(const Read* r) const {
        auto it = ordinals.find(r);
        return it == ordinals.end() ? 0 : it->second;
    }
};

// The start must lie in [countFrom, windowEnd), and an end equal to windowStart is already
// outside.
bool inWindow(const Read* r, int countFrom, int windowStart, int windowEnd) {
    return countFrom <= (int)r->start && (int)r->start < windowEnd && windowStart < (int)r->end;
}

const Read* firstPresent(const PairEndRecord& p) { return p.read1 ? p.read1 : p.read2; }

}  // namespace

// reads must be in start order, and counters needs an entry for each library number, 0 included,
// as it is indexed unchecked. mates may be null, and a null fixes turns the mate fixing off.
void markDup(const TwinmarkParam& param, AlgoContext* ctx, const MateInfoBase* mates, int countFrom, int windowStart,
             int windowEnd, const std::list<Read*>& reads, int candidateMask, DuplicateReadSet& dups,
             const std::vector<int>& libraryOfReadGroup, std::vector<LibraryCounters>& counters, int opticalDistance,
             std::vector<Histogram>& opticalHistograms, MateFixMap* fixes) {
    if (reads.empty()) return;
    static TimerStat* timer = getTimer("markDup");
    ScopedTimer scoped(timer);
    const MergedBAMHeader* header = ctx && ctx->reads ? ctx->reads->getHeader() : nullptr;
    Context c{param, libraryOfReadGroup, {}};
    const int32_t windowContig = reads.front()->tid < 0 ? -1 : reads.front()->tid;

    // 1. Counting, ordinals and candidates.
    {
        // Ordinals count from the first read at or after windowStart, whatever the number of
        // earlier reads in the list: starts 90, 95, 100, 120 with windowStart 100 give k = 2 and
        // ordinals -2, -1, 0, 1. The early break relies on start order.
        int32_t k = 0;
        for (const Read* r : reads) {
            if ((int)r->start >= windowStart) break;
            ++k;
        }
        int32_t i = 0;
        c.ordinals.reserve(reads.size());
        for (const Read* r : reads) c.ordinals.emplace(r, i++ - k);
    }
    std::list<Read*> candidates;
    for (Read* r : reads) {
        if (inWindow(r, countFrom, windowStart, windowEnd)) {
            LibraryCounters& lc = counters[(size_t)c.library(r)];
            ++lc["reads"];
            if (r->tid >= 0 && r->mtid >= 0 && r->tid != r->mtid) ++lc["chimeric_paired"];
            // A read falls into exactly one of these four classes, tested in this order; a paired
            // read with an unmapped mate counts as unpaired.
            if (r->flag & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) ++lc["secondary_supplementary"];
            else if (r->flag & BAM_FUNMAP) ++lc["unmapped"];
            else if ((r->flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED) ++lc["paired"];
            else ++lc["unpaired"];
        }
        // Reads outside the window stay candidates, since they can still pair or compete with
        // reads inside it.
        if ((r->readFlags() & (unsigned)candidateMask) == 0) candidates.push_back(r);
    }

    // 2. Pairs with both reads at hand.
    std::list<Read*> pairs;
    {
        static TimerStat* pairTimer = getTimer("find_pairEnds");
        ScopedTimer ps(pairTimer);
        extractMatePairs(candidates, pairs, fixes ? 0 : BAM_FMUNMAP);
    }
    std::list<Read*>& singles = candidates;
    std::vector<PairEndRecord> records;
    records.reserve(pairs.size() / 2 + singles.size());

    // 3. Pairs in the window.
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* a = *it++;
        Read* b = *it++;
        if (fixes) fixMatePair(header, *fixes, a, b, countFrom, windowStart, windowEnd);
        // A mapped read with an unmapped mate goes on as a single; a pair with both ends unmapped
        // drops out.
        if ((a->flag & BAM_FUNMAP) || (b->flag & BAM_FUNMAP)) {
            if (!(a->flag & BAM_FUNMAP)) singles.push_back(a);
            if (!(b->flag & BAM_FUNMAP)) singles.push_back(b);
            continue;
        }
        const uint32_t fa = c.fivePrime(a), fb = c.fivePrime(b);
        // The end with the lower five-prime position comes first, so the order of a and b does not
        // change the key. Orientation bit 0 is the first end's strand, bit 1 the second's: forward
        // at 100 and reverse at 300 give 2.
        const Read* e1 = fb < fa ? b : a;
        const Read* e2 = e1 == a ? b : a;
        PairEndRecord p;
        p.library = c.library(a);
        p.score = readScore(a) + readScore(b);
        p.fivePrime1 = e1 == a ? fa : fb;
        p.fivePrime2 = e1 == a ? fb : fa;
        p.ordinal = c.ordinal(e1);
        p.mateContig = e1->mtid < 0 ? -1 : e1->mtid;
        p.read1 = e1;
        p.read2 = e2;
        p.orientation = (uint8_t)(((e1->flag & BAM_FREVERSE) ? 1 : 0) | ((e2->flag & BAM_FREVERSE) ? 2 : 0));
        records.push_back(p);
    }

    // 4-6. Single reads: fragments, remote-mate and missing-mate records.
    std::vector<const Read*> fragments;
    for (const Read* s : singles) {
        if (!(s->flag & BAM_FPAIRED) || (!fixes && (s->flag & BAM_FMUNMAP))) {
            fragments.push_back(s);
            continue;
        }
        const bool sameContig = s->tid == s->mtid || s->tid < 0 || s->mtid < 0;
        // The mate starts close by, yet no pair was formed, so the read is judged alone. An
        // unknown contig on either side counts as the same contig.
        if (sameContig && std::labs((long)s->start - (long)s->mpos) < param.pair_start_dist_thr) {
            fragments.push_back(s);
            continue;
        }
        const MateInfo* info = mates ? mates->lookup(s) : nullptr;
        if (fixes) {
            if (info) fixMateFromInfo(header, *fixes, s, &info->end, &info->flags, countFrom, windowStart, windowEnd);
            if (s->flag & BAM_FUNMAP) continue;
            if (!info || (info->flags & BAM_FUNMAP)) {
                fragments.push_back(s);
                continue;
            }
        }
        PairEndRecord p;
        p.library = c.library(s);
        p.fivePrime1 = c.fivePrime(s);
        p.ordinal = c.ordinal(s);
        p.mateContig = s->mtid < 0 ? -1 : s->mtid;
        p.read1 = s;
        const uint8_t own = (s->flag & BAM_FREVERSE) ? 1 : 0, mate = (s->flag & BAM_FMREVERSE) ? 1 : 0;
        p.orientation = (uint8_t)(own | mate << 1);
        if (info) {
            // Without clip the mate's five-prime position is end - 1 for a reverse mate (end 250
            // gives 249) and its start for a forward one.
            p.fivePrime2 = param.clip ? (uint32_t)info->fivePrime
                                      : ((s->flag & BAM_FMREVERSE) ? (uint32_t)(info->end - 1) : (uint32_t)s->mpos);
            p.score = readScore(s) + info->score;
            // When the mate lies first, the ends trade places. Own end 500 reverse and mate 200
            // forward on the window's contig: the positions become 200 and 500, orientation goes
            // from 1 to 2, and the read moves to read2.
            if (p.mateContig < windowContig || (p.mateContig == windowContig && p.fivePrime2 < p.fivePrime1)) {
                std::swap(p.fivePrime1, p.fivePrime2);
                p.orientation = (uint8_t)(mate | own << 1);
                p.ordinal = info->ordinal;
                p.read1 = nullptr;
                p.read2 = s;
            }
        } else {
            p.fivePrime2 = 0;
            // Step 8 neither marks such a record nor lets it mark its neighbour, as the second
            // position is unknown. Its own end still enters the kept ends in step 9.
            p.mateMissing = 1;
            p.score = readScore(s);
            if (p.mateContig < windowContig) {
                p.fivePrime2 = p.fivePrime1;
                p.fivePrime1 = 0;
                p.orientation = (uint8_t)(mate | own << 1);
                p.ordinal = 0;
                p.read1 = nullptr;
                p.read2 = s;
            }
        }
        records.push_back(p);
    }

    // 7. Sort: groups of equal ends, the one to keep last.
    const bool byName = param.output_dup_read_name != 0;
    std::sort(records.begin(), records.end(), [byName](const PairEndRecord& a, const PairEndRecord& b) {
        if (a.library != b.library) return a.library < b.library;
        if (a.fivePrime1 != b.fivePrime1) return a.fivePrime1 < b.fivePrime1;
        if (a.orientation != b.orientation) return a.orientation < b.orientation;
        if (a.mateContig != b.mateContig) return a.mateContig < b.mateContig;
        if (a.fivePrime2 != b.fivePrime2) return a.fivePrime2 < b.fivePrime2;
        // From here on the order serves to put the preferred record last: highest score, then the
        // smaller name if byName is set, then the lower start of the first end, then the lower
        // ordinal.
        if (a.score != b.score) return a.score < b.score;
        const Read* ra = firstPresent(a);
        const Read* rb = firstPresent(b);
        if (byName) {
            const int d = std::strcmp(ra->name, rb->name);
            if (d != 0) return d > 0;
        }
        const uint32_t sa = a.read1 ? a.read1->start : a.read2->mpos;
        const uint32_t sb = b.read1 ? b.read1->start : b.read2->mpos;
        if (sa != sb) return sa > sb;
        if (a.ordinal != b.ordinal) return a.ordinal > b.ordinal;
        return std::strcmp(ra->name, rb->name) > 0;
    });

    // 8. Every record of a group but the last is a duplicate.
    for (size_t i = 1; i < records.size(); ++i) {
        const PairEndRecord& a = records[i - 1];
        const PairEndRecord& b = records[i];
        // Comparing neighbours is enough after the sort: equal keys with scores 60, 70 and 90 mark
        // the first two and keep the third.
        if (a.library == b.library && a.mateContig == b.mateContig && a.orientation == b.orientation &&
            a.fivePrime1 == b.fivePrime1 && a.fivePrime2 == b.fivePrime2 && !a.mateMissing && !b.mateMissing)
            records[i - 1].duplicate = 1;
    }

    // 9. Groups: optical duplicates, duplicate reads and the kept ends.
    const size_t libraries = counters.size();
    std::vector<int64_t> optical(libraries, 0);
    std::vector<KeptEndSet> kept(libraries);
    size_t groupStart = 0;
    for (size_t i = 0; i < records.size(); ++i) {
        const PairEndRecord& p = records[i];
        if (!p.duplicate) {
            // An unmarked record closes its group, which runs from groupStart to i; marks 1, 1, 0
            // give size 3.
            const int size = (int)(i - groupStart + 1);
            if (opticalDistance > 0 && size > 1) {
                const int n = countOpticalDuplicates(&records[groupStart], size, countFrom, windowStart, windowEnd,
                                                     opticalDistance);
                const size_t lib = (size_t)records[groupStart].library;
                optical[lib] += n;
                if (n > 0 && lib < opticalHistograms.size()) opticalHistograms[lib].add((double)n);
            }
            groupStart = i + 1;
        }
        const Read* ends[2] = {p.read1, p.read2};
        const uint32_t fps[2] = {p.fivePrime1, p.fivePrime2};
        for (int e = 0; e < 2; ++e) {
            // An absent end has no read to mark or remember. Bit e of orientation is the strand of
            // ends[e].
            if (!ends[e]) continue;
            if (p.duplicate) dups.insert(ends[e]);
            else kept[(size_t)p.library].emplace(fps[e], (int32_t)((p.orientation >> e) & 1));
        }
    }

    // 10.
    for (size_t lib = 0; lib < libraries; ++lib) counters[lib]["optical_dup"] += optical[lib];

    // 11-13. Fragments.
    std::vector<FragmentEndRecord> frags;
    frags.reserve(fragments.size());
    for (const Read* f : fragments) {
        FragmentEndRecord r;
        r.library = c.library(f);
        r.fivePrime = c.fivePrime(f);
        r.reverse = (f->flag & BAM_FREVERSE) ? 1 : 0;
        // A fragment without a mapped mate loses to a kept pair end at the same position and
        // strand, whatever its score, and takes no part in the comparison of fragments below.
        if ((f->mtid < 0 || (f->flag & BAM_FMUNMAP)) &&
            kept[(size_t)r.library].count({r.fivePrime, (int32_t)r.reverse})) {
            dups.insert(f);
            continue;
        }
        r.score = readScore(f);
        r.ordinal = c.ordinal(f);
        // Fragments with a mapped mate sort last in their group and are never marked below. Flags
        // 0, 0, 1 with scores 80, 90, 50 mark the first two and keep the third despite its lower
        // score.
        r.hasMappedMate = (f->mtid >= 0 && !(f->flag & BAM_FMUNMAP)) ? 1 : 0;
        r.read = f;
        frags.push_back(r);
    }
    std::sort(frags.begin(), frags.end(), [byName](const FragmentEndRecord& a, const FragmentEndRecord& b) {
        if (a.library != b.library) return a.library < b.library;
        if (a.fivePrime != b.fivePrime) return a.fivePrime < b.fivePrime;
        if (a.reverse != b.reverse) return a.reverse < b.reverse;
        if (a.hasMappedMate != b.hasMappedMate) return a.hasMappedMate < b.hasMappedMate;
        if (a.score != b.score) return a.score < b.score;
        if (byName) return std::strcmp(a.read->name, b.read->name) > 0;
        return a.ordinal > b.ordinal;
    });
    for (size_t i = 1; i < frags.size(); ++i) {
        const FragmentEndRecord& a = frags[i - 1];
        const FragmentEndRecord& b = frags[i];
        if (a.library == b.library && a.fivePrime == b.fivePrime && a.reverse == b.reverse && !a.hasMappedMate)
            frags[i - 1].duplicate = 1;
    }
    for (const FragmentEndRecord& f : frags)
        if (f.duplicate) dups.insert(f.read);
}
