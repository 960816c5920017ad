/*
 * Turns the reads of one window into breakpoint records. detectSoftClips drives the rest: it
 * splits the reads into evidence, which goes into a map ordered by position, and kept reads, which
 * later test the candidates built from that map. Evidence and candidates hold bare pointers into
 * the reads' decoded bases, so the reads must outlive them with their text unchanged;
 * finishCandidate copies the text out. The support check may run on the pool, where each task
 * writes to its own candidate and only reads the kept reads.
 */
#include "algo/riftcall/soft_clip_detector.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <map>

#include "base/coop/thread_coop.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace {

// Above this many candidates in one window the support checks go to the pool.
constexpr size_t kParallelCandidates = 100;
// Anchor bases the consensus compares outside syn_mode.
constexpr uint32_t kAnchorCompareLimit = 25;

// A read without a read group counts as normal: it can reject a candidate but gives no evidence.
bool isTumour(const Read& r, int tumourIndex) { return r.readGroup && r.readGroup->sampleIndex == tumourIndex; }

// Whether the cigar holds a soft clip or an insertion anywhere: without one, a read has no end
// clip to give as evidence (nor a misplaced soft clip to warn about).
bool hasClipOrInsertion(const Read& r) {
    for (int i = 0; i < r.nCigar; ++i) {
        const int op = bam_cigar_op(r.cigarAt(i));
        if (op == BAM_CSOFT_CLIP || op == BAM_CINS) return true;
    }
    return false;
}

// The evidence of one window by breakpoint position, one vector per side.
using PositionMap = std::map<Locus, std::array<std::vector<SoftClipStruct>, 2>>;

// B1 for one read: its end clips as evidence; the number of end blocks (visited or not, kept or not).
int collectEvidence(const Read& r, const char* bases, Locus scanBegin, Locus scanEnd, std::vector<SoftClipStruct>& out) {
    const int n = r.nCigar;
    // Hard-clipped bases are absent from the read's text, so the end blocks are sought inside
    // them: for 5H10S85M first becomes 1.
    int first = 0, last = n - 1;
    while (first < n && bam_cigar_op(r.cigarAt(first)) == BAM_CHARD_CLIP) ++first;
    while (last >= first && bam_cigar_op(r.cigarAt(last)) == BAM_CHARD_CLIP) --last;
    Locus ws = r.start, we = r.end;
    limitToFragment(r, ws, we);
    auto lengthIf = [&](int i, int op) -> uint32_t {
        if (i < 0 || i >= n) return 0;
        const uint32_t c = r.cigarAt(i);
        return bam_cigar_op(c) == op ? bam_cigar_oplen(c) : 0;
    };
    auto keep = [&](Locus pos, const char* clip, uint32_t clipLen, const char* anchor, uint32_t anchorLen, int side) {
        // The clip must be shorter than one and a half times its anchor: beside 40 anchor bases,
        // 59 clipped bases are kept and 60 are dropped.
        if (clipLen == 0 || anchorLen == 0 || !((float)clipLen < 1.5f * (float)anchorLen)) return;
        SoftClipStruct s;
        s.pos = pos;
        s.clip = clip;
        s.clipLen = clipLen;
        s.anchor = anchor;
        s.anchorLen = anchorLen;
        s.side = side;
        s.mapqSum = r.mapq;
        out.push_back(s);
    };
    const uint32_t length = r.length > 0 ? (uint32_t)r.length : 0;
    int endBlocks = 0;
    Locus ref = r.start;
    for (int i = 0; i < n; ++i) {
        const uint32_t c = r.cigarAt(i);
        const int op = bam_cigar_op(c);
        const uint32_t len = bam_cigar_oplen(c);
        // The upper bound is inclusive because a trailing clip sits at the read's end. A clip
        // beyond the fragment is not even counted: for a forward read on [1000, 1080) with a
        // 60-base fragment, we is 1060 and the trailing clip at 1080 is passed over.
        if ((op == BAM_CSOFT_CLIP || op == BAM_CINS) && ref >= ws && ref <= we) {
            if (i == first) {
                ++endBlocks;
                // An insertion next to the soft clip is taken with it: 10S3I87M has 13 clipped
                // bases.
                const uint32_t total = len + lengthIf(i + 1, BAM_CINS);
                // Together with the caller's overlap test, this puts leading breakpoints in
                // [scanBegin, scanEnd), and the trailing test below puts those in (scanBegin,
                // scanEnd], so neighbouring windows do not take the same clip twice. The length
                // test guards reads with fewer bases than their cigar says.
                if (scanBegin <= r.start && total <= length) {
                    // The clip after its last 'N'; the anchor (the rest of the read) up to its first 'N'.
                    uint32_t from = total;
                    while (from > 0 && bases[from - 1] != 'N') --from;
                    uint32_t to = total;
                    while (to < length && bases[to] != 'N') ++to;
                    // With total 10 and an 'N' at base 4, the clip is bases 5 to 9. Clip and
                    // anchor touch in the text, and alignToCommon relies on that.
                    keep(r.start, bases + from, total - from, bases + total, to - total, CLIP_LEADING);
                }
            } else if (i == last) {
                ++endBlocks;
                const uint32_t total = len + lengthIf(i - 1, BAM_CINS);
                if (r.end <= scanEnd && total <= length) {
                    const uint32_t at = length - total;
                    uint32_t from = at;
                    while (from > 0 && bases[from - 1] != 'N') --from;
                    uint32_t to = at;
                    while (to < length && bases[to] != 'N') ++to;
                    keep(r.end, bases + at, to - at, bases + from, at - from, CLIP_TRAILING);
                }
            } else if (op == BAM_CSOFT_CLIP) {
                std::fprintf(stderr, "Read %s has soft clips in the middle!\n", r.name);
            }
        }
        if (bam_cigar_type(op) & 2) ref += len;
    }
    return endBlocks;
}

// B2: a piece joins the first existing position within max_locus_gap of its own, else its own.
void addToMap(PositionMap& map, const SoftClipStruct& s, int maxLocusGap) {
    // Nearness is measured to the key, not to the pieces already under it: with a gap of 5, a
    // piece at 104 joins key 100, but one at 108 opens its own. The lowest key in reach wins, not
    // the nearest. Positions below the gap skip the search, as the subtraction would wrap.
    Locus key = s.pos;
    if (maxLocusGap > 0 && s.pos >= (Locus)maxLocusGap) {
        auto it = map.lower_bound(s.pos - (Locus)maxLocusGap);
        if (it != map.end() && it->first <= s.pos + (Locus)maxLocusGap) key = it->first;
    }
    map[key][(size_t)s.side].push_back(s);
}

struct PositionGroups {
    uint32_t span[4] = {INT32_MAX, INT32_MAX, 0, 0};  // spanLow side 0, 1; spanHigh side 0, 1
    std::vector<SoftClipStruct> candidates;
};

// B3 step 2: every record moved to the common breakpoint, or rejected when its anchor is too short.
void alignToCommon(std::vector<SoftClipStruct>& records, int side, Locus common) {
    for (SoftClipStruct& r : records) {
        r.state = CLIP_OPEN;
        const uint32_t d = side == CLIP_LEADING ? common - r.pos : r.pos - common;
        if (d == 0) continue;
        if (r.anchorLen < d) {
            r.state = CLIP_REJECTED;
            continue;
        }
        // Clip and anchor lie side by side in the read, so the border moves without copying. A
        // leading piece at 100 with clip 10 and anchor 50, aligned to 103, ends with clip 13 and
        // anchor 47.
        if (side == CLIP_LEADING) r.anchor += d;
        else r.clip -= d;
        r.clipLen += d;
        r.anchorLen -= d;
    }
}

bool clipsAgree(const SoftClipStruct& s, const SoftClipStruct& r) {
    if (r.clipLen > s.clipLen) return false;
    // Clips are compared from the breakpoint outwards: a leading GTT agrees with ACGTT, a trailing
    // one with GTTCA. The length test above keeps the subtraction from wrapping.
    const char* from = r.side == CLIP_LEADING ? s.clip + (s.clipLen - r.clipLen) : s.clip;
    return std::memcmp(from, r.clip, r.clipLen) == 0;
}

bool anchorsAgree(const SoftClipStruct& s, const SoftClipStruct& r, uint32_t limit) {
    const uint32_t a = std::min({r.anchorLen, s.anchorLen, limit});
    if (r.side == CLIP_LEADING) return std::memcmp(s.anchor, r.anchor, a) == 0;
    return std::memcmp(s.anchor + (s.anchorLen - a), r.anchor + (r.anchorLen - a), a) == 0;
}

// B3 step 3: the best consensus of one side's records, appended to out when there is one.
void chooseConsensus(std::vector<SoftClipStruct>& records, const ZaduSVAlgoParam& p, std::vector<SoftClipStruct>& out) {
    // Support must exceed the setting: with 2, three agreeing reads are needed. The clamp keeps a
    // negative setting from becoming a huge unsigned number.
    const uint32_t minSupport = (uint32_t)std::max(p.init_min_read_support, 0);
    if (records.size() <= minSupport) return;
    // Stable, so that equal lengths keep the reads' order and the result does not depend on the library.
    std::stable_sort(records.begin(), records.end(),
                     [](const SoftClipStruct& a, const SoftClipStruct& b) { return a.clipLen > b.clipLen; });
    const uint32_t minMutLen = (uint32_t)std::max(p.min_mut_len, 0);
    if (records.front().clipLen < minMutLen) return;
    const uint32_t limit = p.syn_mode ? (uint32_t)INT32_MAX : kAnchorCompareLimit;
    bool found = false;
    SoftClipStruct best;
    // Lengths fall along the list, so the loop stops at the first clip too short to be a seed;
    // shorter ones can still support a seed below.
    for (size_t i = 0; i < records.size() && records[i].clipLen >= minMutLen; ++i) {
        const SoftClipStruct& seed = records[i];
        if (seed.state != CLIP_OPEN) continue;
        SoftClipStruct cand = seed;
        cand.count = 1;
        cand.mapqSum = seed.mapqSum;
        cand.shiftLimit = 0;
        for (size_t j = i + 1; j < records.size(); ++j) {
            SoftClipStruct& r = records[j];
            // A record taken by one seed cannot become a seed itself but can still support
            // another: a leading TT fits both ACGTT and GGCTT and may count for each.
            if (r.state == CLIP_REJECTED) continue;
            if (!clipsAgree(seed, r) || !anchorsAgree(seed, r, limit)) continue;
            cand.count += 1;
            cand.mapqSum += r.mapqSum;
            r.state = CLIP_CHECKED;
            if (r.anchorLen > seed.anchorLen) {
                cand.anchor = r.anchor;
                cand.anchorLen = r.anchorLen;
            }
            // The clip length that just enough records reach: with init_min_read_support 2 and
            // agreeing clips of 30, 22, 15 and 9 bases, the third sets 15. normalRejects measures
            // a normal read's shift against it.
            if (cand.count == minSupport + 1) cand.shiftLimit = r.clipLen;
        }
        // On equal counts the earlier seed stays: the longer clip or, at equal length, the earlier
        // read.
        if (cand.count > minSupport && (!found || cand.count > best.count)) {
            best = cand;
            found = true;
        }
    }
    if (!found) return;
    best.maxShift = 0;
    best.state = CLIP_OPEN;
    out.push_back(best);
}

// B3 for one position: spans kept, each side aligned and its consensus chosen.
void groupPosition(std::array<std::vector<SoftClipStruct>, 2>& sides, const ZaduSVAlgoParam& p, PositionGroups& g) {
    for (int side = 0; side < 2; ++side) {
        std::vector<SoftClipStruct>& records = sides[(size_t)side];
        if (records.empty()) continue;
        uint64_t lo = UINT64_MAX, hi = 0;
        Locus common = side == CLIP_LEADING ? 0 : LOCUS_END;
        for (const SoftClipStruct& r : records) {
            // The span covers the clip and anchor of the side's pieces: a leading piece at 100
            // with clip 10 and anchor 50 spans 90 to 150. The common breakpoint is the rightmost
            // for leading and the leftmost for trailing pieces, so alignment only ever turns
            // anchor bases into clip bases.
            if (side == CLIP_LEADING) {
                lo = std::min<uint64_t>(lo, r.pos - std::min(r.pos, r.clipLen));
                hi = std::max<uint64_t>(hi, (uint64_t)r.pos + r.anchorLen);
                common = std::max(common, r.pos);
            } else {
                lo = std::min<uint64_t>(lo, r.pos - std::min(r.pos, r.anchorLen));
                hi = std::max<uint64_t>(hi, (uint64_t)r.pos + r.clipLen);
                common = std::min(common, r.pos);
            }
        }
        g.span[side] = (uint32_t)std::min<uint64_t>(lo, UINT32_MAX);
        g.span[2 + side] = (uint32_t)std::min<uint64_t>(hi, UINT32_MAX);
        // Leading clips that all sit at position 0 have nothing before them to align to.
        if (side == CLIP_LEADING ? !(lo < common) : !(common < hi)) continue;
        alignToCommon(records, side, common);
        chooseConsensus(records, p, g.candidates);
    }
}

// B5 for one candidate: the record, or false when it is dropped.
bool finishCandidate(const SoftClipStruct& c, uint32_t minMutLen, Locus fetchBegin, const std::vector<uint32_t>& depth,
                     ClipCandidate& out) {
    const uint32_t m = c.maxShift;
    uint32_t len = c.clipLen;
    // The clip left after the shift must still hold minMutLen bases, and m <= c.pos keeps the
    // leading subtraction from wrapping.
    if (!(minMutLen + m <= len && m <= c.pos)) return false;
    Locus pos = c.pos;
    const char* clip = c.clip;
    out.ref.assign(c.anchor, c.anchorLen);
    // The m bases nearest the breakpoint pass from alt to ref. With m 4, a 30-base leading clip at
    // 1000 gives pos 996, its first 26 bases as alt and its last 4 at the front of ref; a trailing
    // one gives pos 1004 and its first 4 at the end of ref.
    if (m > 0) {
        if (c.side == CLIP_LEADING) {
            pos -= m;
            out.ref.insert(0, c.clip + (c.clipLen - m), m);
        } else {
            pos += m;
            out.ref.append(c.clip, m);
            clip += m;
        }
        len -= m;
    }
    out.pos = pos;
    out.end = pos + 1;
    out.type = c.side == CLIP_LEADING ? 'L' : 'R';
    out.alt.assign(clip, len);
    out.rct = c.count;
    out.tmapq = c.mapqSum;
    size_t at = 0;
    // The index is held inside depth: with fetchBegin 700 and 1300 entries, position 2100 reads
    // entry 1299.
    if (!depth.empty()) at = pos < fetchBegin ? 0 : std::min<size_t>(pos - fetchBegin, depth.size() - 1);
    out.rd = depth.empty() ? 0 : depth[at];
    return true;
}

// The aligned blocks of a read inside its fragment window, as the support check reads them.
void alignedBlocks(const Read& r, std::vector<AlignedBlock>& out) {
    out.clear();
    Locus ws = r.start, we = r.end;
    limitToFragment(r, ws, we);
    Read::AlignIter it;
    r.initAlignIter(it, ws, we, Read::SNP | Read::INS | Read::DEL | Read::SOFTCLIP);
    while (r.nextAlignBlock(it)) {
        // refPos is taken as the block's end. Indels and soft clips add no block, so
        // refToReadOffset gives -1 inside a deletion.
        if (it.type == Read::SNP) out.push_back({it.refBlockStart, it.refPos, it.readBlockStart});
        else if (it.type != Read::INS && it.type != Read::DEL && it.type != Read::SOFTCLIP)
            std::fprintf(stderr, "Unrecognized cigar operator: %d\n", it.type);
    }
}

// Step 5 of the support check: whether a normal read agreeing with shift t rejects the candidate.
bool normalRejects(const SoftClipStruct& c, uint32_t t, const Read& r, const std::vector<AlignedBlock>& blocks,
                   uint32_t minMutLen) {
    // The smaller limit decides: with minMutLen 10, a shift of 10 rejects when shiftLimit is 15,
    // and a shift of 6 already does when it is 6.
    if (t >= minMutLen || t >= c.shiftLimit) return true;
    // The normal read is itself clipped at the breakpoint by more than minMutLen bases.
    if (c.side == CLIP_LEADING) {
        const AlignedBlock& b = blocks.front();
        return b.readStart > (int32_t)minMutLen && b.refStart == c.pos;
    }
    const AlignedBlock& b = blocks.back();
    // Read bases after the last block: a 100-base read whose block covers 500 to 585 from read
    // offset 0 has 15.
    const int64_t after = (int64_t)r.length - (b.readStart + (int64_t)(b.refEnd - b.refStart));
    return after > (int64_t)minMutLen && b.refEnd == c.pos;
}

}  // namespace

void limitToFragment(const Read& read, Locus& ws, Locus& we) {
    ws = std::max(ws, read.start);
    we = std::min(we, read.end);
    // The fragment's ends can be worked out only for a pair with both reads mapped and a non-zero
    // isize; otherwise the window is just the read.
    if (read.isize == 0 || (read.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return;
    const bool reverse = read.flag & BAM_FREVERSE, mateReverse = read.flag & BAM_FMREVERSE;
    if (reverse == mateReverse) return;
    if (reverse) {
        // A reverse read's fragment begins at its mate, so aligned bases left of mpos are cut off.
        if ((int64_t)read.mpos + 1 < (int64_t)read.end) ws = std::max(ws, read.mpos);
    } else if ((int64_t)read.start <= (int64_t)read.mpos + read.isize) {
        const int64_t fragmentEnd = (int64_t)read.start + std::llabs((long long)read.isize);
        we = (Locus)std::min<int64_t>(we, fragmentEnd);
    }
}

int refToReadOffset(Locus pos, const std::vector<AlignedBlock>& blocks) {
    for (const AlignedBlock& b : blocks)
        if (b.refStart <= pos && pos < b.refEnd) return (int)(pos + (Locus)b.readStart - b.refStart);
    return -1;
}

void countClipSupport(const std::vector<const Read*>& reads, SoftClipStruct& c, const uint32_t span[4],
                      uint32_t minMutLen, int tumourIndex) {
    // Set before any test, so a candidate that no read touches still passes as checked; only a
    // normal read turns it into rejected.
    c.state = CLIP_CHECKED;
    const uint32_t lo = span[c.side], hi = span[2 + c.side];
    if (!(lo < hi)) return;
    // The junction a normal read may hold anywhere: clip bases nearest the breakpoint and anchor
    // bases next to them.
    const uint32_t k = std::min(c.clipLen, minMutLen), a = std::min(k, c.anchorLen);
    // With minMutLen 10, a clip of 30 and an anchor of 50, the junction is 20 bases, 10 from each
    // side.
    std::string junction;
    if (c.side == CLIP_LEADING) {
        junction.assign(c.clip + (c.clipLen - k), k);
        junction.append(c.anchor, a);
    } else {
        junction.assign(c.anchor + (c.anchorLen - a), a);
        junction.append(c.clip, k);
    }
    const Locus p = c.pos;
    std::vector<AlignedBlock> blocks;
    for (const Read* rp : reads) {
        const Read& r = *rp;
        if (!(lo <= r.end && r.start <= hi)) continue;
        alignedBlocks(r, blocks);
        if (blocks.empty()) continue;
        const bool tumour = isTumour(r, tumourIndex);
        const char* bases = r.bases;
        const uint32_t length = r.length > 0 ? (uint32_t)r.length : 0;
        uint32_t shift = 0;
        // A text search finds the junction however the read was aligned. Consensus clips hold at
        // least minMutLen bases, so k equals minMutLen here and a hit makes normalRejects return
        // true.
        if (!tumour && !junction.empty() && memmem(bases, length, junction.data(), junction.size())) {
            shift = k;
        } else {
            uint32_t o = 0, m = 0;
            if (c.side == CLIP_LEADING) {
                if (!(r.start <= p && p < r.end)) continue;
                const int off = refToReadOffset(p, blocks);
                // A read whose bases are fewer than its cigar says (no SEQ) has nothing to compare.
                if (off <= 0 || (uint32_t)off > length) continue;
                o = (uint32_t)off;
                // A tumour read must first match the anchor on its own side of the breakpoint. A
                // normal read is not held to this, so agreement with the clip alone counts against
                // the candidate.
                if (tumour) {
                    const uint32_t n = std::min(length - o, c.anchorLen);
                    if (std::memcmp(bases + o, c.anchor, n) != 0) continue;
                }
                m = std::min(c.clipLen, o);
                uint32_t j = 0;
                while (j < m && c.clip[c.clipLen - 1 - j] == bases[o - 1 - j]) ++j;
                shift = j;
            } else {
                if (!(r.start < p && p <= r.end)) continue;
                // The base before the breakpoint is looked up and 1 added, because p may be the
                // read's end and lie in no block. A failed lookup gives 0, which the next test
                // refuses.
                const int off = refToReadOffset(p - 1, blocks) + 1;
                if (!(off > 0 && (uint32_t)off < length)) continue;
                o = (uint32_t)off;
                if (tumour) {
                    const uint32_t n = std::min(o, c.anchorLen);
                    if (std::memcmp(bases + (o - n), c.anchor + (c.anchorLen - n), n) != 0) continue;
                }
                m = std::min(length - o, c.clipLen);
                uint32_t j = 0;
                while (j < m && c.clip[j] == bases[o + j]) ++j;
                shift = j;
            }
            if (shift == 0) continue;
            if (tumour) {
                // m is the number of bases the read can show. If 12 lie beyond the breakpoint and
                // all 12 match, the read is support; if only the first 4 match, it follows the
                // clip for 4 bases and then leaves it, so the breakpoint may lie 4 bases further
                // on.
                if (shift == m) {
                    c.count += 1;
                    c.mapqSum += r.mapq;
                } else {
                    c.maxShift = std::max(c.maxShift, shift);
                }
                continue;
            }
        }
        if (normalRejects(c, shift, r, blocks, minMutLen)) {
            c.state = CLIP_REJECTED;
            c.count = 0;
            return;
        }
        c.maxShift = std::max(c.maxShift, shift);
    }
}

std::vector<ClipCandidate> detectSoftClips(const std::vector<Read*>& reads, Locus scanBegin, Locus scanEnd,
                                           const ZaduSVAlgoParam& p, int tumourIndex, Locus fetchBegin,
                                           const std::vector<uint32_t>& depth, thread_coop* coop) {
    std::vector<const Read*> kept;
    PositionMap map;
    {
        static TimerStat* timer = getTimer("TranCount1");
        ScopedTimer t(timer);
        std::vector<SoftClipStruct> evidence;
        for (Read* r : reads) {
            if (!isTumour(*r, tumourIndex)) {
                kept.push_back(r);
                continue;
            }
            // Tumour reads stopped here or by the next test go into neither list, so they cannot
            // add support later.
            if (r->end <= scanBegin || r->start >= scanEnd) continue;
            if (r->mapq == 255 && !p.syn_mode) continue;
            evidence.clear();
            // Most reads have neither clip nor insertion: they give no evidence, and their bases
            // are decoded only when the window has a candidate to check them against.
            const char* bases = hasClipOrInsertion(*r) ? r->getBases() : nullptr;
            const int endBlocks = bases ? collectEvidence(*r, bases, scanBegin, scanEnd, evidence) : 0;
            // A read that gave evidence is already counted in its group; keeping it too could
            // count it twice. Outside syn_mode, a read with an end clip but no usable evidence is
            // dropped altogether. syn_mode keeps it, and also keeps a read with two end blocks
            // instead of using its evidence.
            if (p.syn_mode && endBlocks > 1) {
                kept.push_back(r);
            } else if (!evidence.empty()) {
                for (const SoftClipStruct& s : evidence) addToMap(map, s, p.max_locus_gap);
            } else if (p.syn_mode || endBlocks == 0) {
                kept.push_back(r);
            }
        }
    }
    std::vector<PositionGroups> groups(map.size());
    {
        static TimerStat* timer = getTimer("TranCount");
        ScopedTimer t(timer);
        size_t g = 0;
        for (auto& [key, sides] : map) groupPosition(sides, p, groups[g++]);
    }
    const uint32_t minMutLen = (uint32_t)std::max(p.min_mut_len, 0);
    {
        static TimerStat* timer = getTimer("HAPCMP");
        ScopedTimer t(timer);
        size_t total = 0;
        for (const PositionGroups& g : groups) total += g.candidates.size();
        // Decoded here, on the window's thread: the support tasks only read the text.
        if (total > 0)
            for (Read* r : reads) r->getBases();
        if (total > kParallelCandidates && coop) {
            // The tasks hold references to kept, the groups and their candidates, so none of these
            // may change size or go away before wait_all returns.
            std::vector<std::future<void>> futures;
            futures.reserve(total);
            for (PositionGroups& g : groups)
                for (SoftClipStruct& c : g.candidates)
                    futures.push_back(coop->submit([&kept, &c, &g, minMutLen, tumourIndex] {
                        countClipSupport(kept, c, g.span, minMutLen, tumourIndex);
                    }));
            coop->wait_all(futures.begin(), futures.end());
        } else {
            for (PositionGroups& g : groups)
                for (SoftClipStruct& c : g.candidates) countClipSupport(kept, c, g.span, minMutLen, tumourIndex);
        }
    }
    std::vector<ClipCandidate> out;
    static TimerStat* timer = getTimer("VARFINALFILTERING");
    ScopedTimer t(timer);
    for (const PositionGroups& g : groups) {
        if (p.syn_mode) {
            // Both sides count together: 3 leading and 2 trailing reads pass a min_read_support of
            // 4. A rejected candidate has count 0 and adds nothing.
            int64_t sum = 0;
            for (const SoftClipStruct& c : g.candidates) sum += c.count;
            if (!(sum > p.min_read_support)) continue;
        }
        for (const SoftClipStruct& c : g.candidates) {
            if (c.state != CLIP_CHECKED || !(c.maxShift < minMutLen)) continue;
            ClipCandidate rec;
            if (finishCandidate(c, minMutLen, fetchBegin, depth, rec)) out.push_back(std::move(rec));
        }
    }
    // Stable: candidates at one position keep the order of their groups (leading clips first).
    std::stable_sort(out.begin(), out.end(), [](const ClipCandidate& a, const ClipCandidate& b) { return a.pos < b.pos; });
    return out;
}
