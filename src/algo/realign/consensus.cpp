/*
 * Picks, from a list of candidate consensuses, the one with the lowest total score over the reads.
 * A read is slid along the consensus text without gaps and either takes its best placement or
 * keeps its input alignment at its mismatch score. The serial and the pooled search share this
 * scoring, give up on a candidate once its total exceeds the best so far, and let the earliest of
 * equals win. The reads' mismatchScore and alignedScore must be set beforehand, since the search
 * only reads them.
 */
#include "algo/realign/consensus.h"

#include <atomic>
#include <climits>
#include <future>
#include <memory>

#include "algo/realign/aligned_read.h"
#include "base/base_code.h"
#include "base/coop/thread_coop.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

namespace {

struct Placement {
    // Sum of base qualities at mismatches plus the charge for bases off the text; lower is better.
    int score;
    // Offset in the consensus text of the first unclipped base, not a genome coordinate.
    int position;
};

// Best ungapped placement of one read on one consensus text.
Placement placeRead(AlignedRead& r, std::string_view text, int64_t windowStart) {
    Read& read = *r.read;
    const int64_t L = (int64_t)read.length - r.headClip - r.tailClip;
    // The input position is tried first and replaced only by a strictly lower score, so it wins
    // ties.
    int best = scoreReadOnSequence(read, text, windowStart, r.headClip, r.tailClip, 0, INT_MAX);
    int64_t bestOffset = 0;
    if (best > 0) {
        // These offsets keep the read wholly inside the text. With a window start of 1000, a read
        // start of 1010, 200 text bases and 50 unclipped ones, they run from -10 to 140, which are
        // text positions 0 to 150. For a read longer than the text the range is empty and offset 0
        // stands.
        const int64_t first = windowStart - (int64_t)read.start;
        const int64_t last = first + (int64_t)text.size() - L;
        for (int64_t i = first; i <= last; ++i) {
            if (i == 0) continue;
            const int s = scoreReadOnSequence(read, text, windowStart, r.headClip, r.tailClip, i, best);
            if (s < best) {
                best = s;
                bestOffset = i;
                if (s == 0) break;
            }
        }
    }
    return {best, (int)(bestOffset + (int64_t)read.start - windowStart)};
}

// What one read adds to a consensus's score; sets *position when the read is assigned to it.
int contribution(AlignedRead& r, const Consensus& c, int64_t windowStart, int* position) {
    const Placement p = placeRead(r, c.sequence, windowStart);
    const bool dup = (r.read->flag & BAM_FDUP) != 0;
    // A placement must be strictly better than mismatchScore and no worse than alignedScore, or
    // the read stays unassigned, marked by INT_MIN. Duplicates add nothing to the total but can
    // still be assigned.
    if (r.alignedScore < p.score || p.score >= r.mismatchScore) {
        *position = INT_MIN;
        return dup ? 0 : r.mismatchScore;
    }
    *position = p.position;
    return dup ? 0 : p.score;
}

void findBestConChunk(int64_t windowStart, const std::vector<AlignedRead*>& reads, std::vector<Consensus>& cons,
                      std::vector<int>& table, size_t first, size_t end, std::atomic<int>& sharedBest) {
    static TimerStat* timer = getTimer("cleanReads_findBestConChunk");
    ScopedTimer t(timer);
    const size_t n = reads.size();
    for (size_t c = first; c < end; ++c) {
        Consensus& con = cons[c];
        con.score = 0;
        bool abandoned = false;
        for (size_t i = 0; i < n; ++i) {
            // A task writes only the scores and table rows of its own consensuses, so these need
            // no lock.
            con.score += contribution(*reads[i], con, windowStart, &table[c * n + i]);
            // Relies on contributions not being negative: a partial total above the best can then
            // only grow. A stale relaxed read is merely too high and delays the stop.
            if (sharedBest.load(std::memory_order_relaxed) < con.score) {
                abandoned = true;
                break;
            }
        }
        if (abandoned) continue;
        int cur = sharedBest.load();
        // A failed exchange reloads cur, so the loop ends once another task has stored an equal or
        // lower score.
        while (con.score < cur && !sharedBest.compare_exchange_weak(cur, con.score)) {
        }
    }
}

}  // namespace

int scoreReadOnSequence(Read& read, std::string_view text, int64_t windowStart, int headClip, int tailClip,
                        int64_t offset, int64_t limit) {
    const int64_t L = (int64_t)read.length - headClip - tailClip;
    const char* bases = read.getBases() + headClip;
    const uint8_t* quals = read.getQuals() + headClip;
    const int64_t g = (int64_t)read.start + offset - windowStart;
    const int64_t n = (int64_t)text.size();
    int64_t sum = 0;
    for (int64_t i = 0; i < L; ++i) {
        const int64_t t = g + i;
        if (t < 0 || t >= n) {
            sum += 99;
        } else {
            const uint8_t a = kUpperBaseCode[(uint8_t)bases[i]], b = kUpperBaseCode[(uint8_t)text[(size_t)t]];
            // A pair in which either code is above 3 costs nothing.
            if (a <= 3 && b <= 3 && a != b) sum += quals[i];
        }
        // Past the limit the sum is only partial, which is enough for a caller that just asks
        // whether it beats the limit.
        if (sum > limit) break;
    }
    return (int)std::min<int64_t>(sum, INT_MAX / 4);
}

int scoreReadAlignment(Read& read, std::string_view window, int64_t windowStart) {
    const char* bases = read.getBases();
    const uint8_t* quals = read.getQuals();
    int64_t ref = (int64_t)read.start - windowStart, pos = 0;
    int sum = 0;
    for (int i = 0; i < read.nCigar; ++i) {
        const uint32_t c = read.cigarAt(i);
        const int op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (int64_t k = 0; k < len; ++k) {
                const int64_t r = ref + k, q = pos + k;
                // Characters are compared as they stand, and bases outside the window add nothing,
                // whereas scoreReadOnSequence charges 99 for them.
                if (r >= 0 && r < (int64_t)window.size() && q < read.length && bases[q] != window[(size_t)r])
                    sum += quals[q];
            }
        }
        const int type = bam_cigar_type(op);
        // Bit 1 means the operation uses read bases, bit 2 reference bases. A 5S moves pos by 5
        // and leaves ref, so clip counts need no separate handling.
        if (type & 1) pos += len;
        if (type & 2) ref += len;
    }
    return sum;
}

const Consensus* findBestConsensus(std::string_view window, int64_t windowStart, const std::vector<AlignedRead*>& reads,
                                   std::vector<Consensus>& consensuses, std::vector<int>& readIdx,
                                   std::vector<int>& positions) {
    (void)window;
    readIdx.clear();
    positions.clear();
    const Consensus* best = nullptr;
    std::vector<int> pos(reads.size());
    for (Consensus& c : consensuses) {
        c.score = 0;
        bool abandoned = false;
        for (size_t i = 0; i < reads.size(); ++i) {
            c.score += contribution(*reads[i], c, windowStart, &pos[i]);
            if (best && c.score > best->score) {
                abandoned = true;
                break;
            }
        }
        // pos is complete only for a consensus that gets past this test; after an abandoned one it
        // still holds older entries.
        if (abandoned || (best && c.score >= best->score)) continue;
        best = &c;
        readIdx.clear();
        positions.clear();
        for (size_t i = 0; i < reads.size(); ++i)
            if (pos[i] != INT_MIN) {
                readIdx.push_back((int)i);
                positions.push_back(pos[i]);
            }
    }
    return best;
}

const Consensus* findBestConsensusCoop(thread_coop* pool, std::string_view window, int64_t windowStart,
                                       const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                       std::vector<int>& readIdx, std::vector<int>& positions, int chunkSize) {
    readIdx.clear();
    positions.clear();
    if (consensuses.empty()) return nullptr;
    // Without reads the division by n below would fail; the serial search then returns the first
    // consensus with empty lists.
    if (reads.empty() || !pool) return findBestConsensus(window, windowStart, reads, consensuses, readIdx, positions);
    const size_t n = reads.size(), count = consensuses.size();
    std::vector<int> table(count * n, INT_MIN);
    std::atomic<int> sharedBest(INT_MAX);
    // chunkSize counts read and consensus pairs per task, rounded up to whole consensuses: 100
    // with 30 reads gives 4, so 10 consensuses make tasks of 4, 4 and 2.
    const size_t k = std::max<size_t>(1, ((size_t)chunkSize + n - 1) / n);
    std::vector<std::future<void>> futures;
    for (size_t j = 0; j < count; j += k) {
        const size_t end = std::min(j + k, count);
        // j and end are copied because the loop moves on; the rest is held by reference, so the
        // tasks must finish before this function reads the table or returns.
        futures.push_back(pool->submit([&, j, end] {
            findBestConChunk(windowStart, reads, consensuses, table, j, end, sharedBest);
        }));
    }
    pool->wait_all(futures.begin(), futures.end());
    size_t bestIndex = 0;
    // An abandoned consensus holds a partial score above some completed total, so it cannot win
    // here, and the winner's table row is fully filled.
    for (size_t c = 1; c < count; ++c)
        if (consensuses[c].score < consensuses[bestIndex].score) bestIndex = c;
    for (size_t i = 0; i < n; ++i)
        if (table[bestIndex * n + i] != INT_MIN) {
            readIdx.push_back((int)i);
            positions.push_back(table[bestIndex * n + i]);
        }
    // Points into the caller's vector, so it is valid only while that vector is not resized.
    return &consensuses[bestIndex];
}
