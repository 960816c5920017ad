/*
 * Decides which reads count as evidence at one site by setting bits in a status word per read.
 * selectReadsForCalling goes first and marks the reads kept, sample by sample, passing through
 * contaminationDownsample where a contamination fraction is set. call_region_removeOverlap then
 * starts from the kept reads, marks them counted and takes the mark away again where two mates
 * cover the site. The likelihood matrix, the reads and the status words share one row index.
 */
#include "algo/zadu/tn_read_evidence.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <stdexcept>

#include "algo/annotator/annotator.h"
#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_scan.h"
#include "algo/zadu/tn_debug_bits.h"
#include "readdata/reads/read.h"

// For the counts {10, 6, 2} with total 18 this is min(18 - 10, 18 - 12) = 6. A low score means
// that one allele, or two alleles in equal parts, accounts for nearly all reads. At least two
// counts are needed.
int downsampleScore(std::vector<int> counts, int total) {
    std::sort(counts.begin(), counts.end());
    const int m1 = counts[counts.size() - 1], m2 = counts[counts.size() - 2];
    return std::min(total - m1, total - 2 * m2);
}

TnReadEvidence::TnReadEvidence(const TnRegionSettings& settings, int tumorIndex, int normalIndex)
    : s(settings), tumorSampleIndex(tumorIndex), normalSampleIndex(normalIndex) {}

bool TnReadEvidence::isTumor(const ReadClip& c) const { return isTumorRead(c.read, tumorSampleIndex); }

namespace {
void printClipLine(int i, const ReadClip& c, int normalSampleIndex) {
    std::fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c\n", i, c.read->name, c.sloc + 1, c.eoff - c.soff,
                 c.read->getCigarString().c_str(), sampleMark(c.read, normalSampleIndex));
}

// 32-bit signed arithmetic that wraps, as the seed sequence of the pseudo-random choice is defined.
int32_t wrapMulAdd(int32_t a, int32_t m, int32_t b) { return (int32_t)((uint32_t)a * (uint32_t)m + (uint32_t)b); }
}  // namespace

void TnReadEvidence::selectReadsForCalling(const std::vector<ReadClip>& reads, const std::vector<double>& L,
                                           int nAllele, const std::vector<std::pair<std::string, int>>& names,
                                           int debug, std::vector<int>& status) const {
    for (int pass = 0; pass < 2; ++pass) {
        const bool tumor = pass == 1;
        // Each sample has its own fraction; with 0 or less all its eligible reads are kept without
        // looking at likelihoods.
        const double f = tumor ? s.tumorContaminationFrac : s.normalContaminationFrac;
        if (f > 0) {
            contaminationDownsample(reads, L, nAllele, status, kClipEligible, tumor, f, debug & TN_DEBUG_SITES, names);
            continue;
        }
        for (size_t r = 0; r < reads.size(); ++r)
            if ((status[r] & kClipEligible) == kClipEligible && isTumor(reads[r]) == tumor) status[r] |= READ_KEPT;
    }
    if (debug & TN_DEBUG_SITES) {
        std::fputs("read filtered by contamination downsample\n", stderr);
        for (size_t r = 0; r < reads.size(); ++r)
            if ((status[r] & kClipEligible) == kClipEligible && !(status[r] & READ_KEPT))
                printClipLine((int)r, reads[r], normalSampleIndex);
    }
}

void TnReadEvidence::contaminationDownsample(const std::vector<ReadClip>& reads, const std::vector<double>& L,
                                             int nAllele, std::vector<int>& status, int mask, bool tumor,
                                             double fraction, bool debug,
                                             const std::vector<std::pair<std::string, int>>& names) const {
    const int nRead = (int)status.size();
    if ((int)L.size() != nRead * nAllele) throw std::logic_error("(int)readLikelihoods.size() == nRead * nAllele");
    auto considered = [&](int r) { return (status[r] & mask) == mask && isTumor(reads[r]) == tumor; };
    std::vector<int> best(nRead, -1), counts(nAllele, 0);
    int total = 0;
    for (int r = 0; r < nRead; ++r) {
        if (!considered(r)) continue;
        const double* row = L.data() + (size_t)r * nAllele;
        int b, sec;
        bestTwoAlleles(row, nAllele, s.downsampleTolerance, b, sec);
        // A read without a clear lead for one allele keeps best -1. It does not enter the total
        // and is never withheld.
        if (b < 0 || sec < 0 || !(row[b] - row[sec] > 0.2)) continue;
        best[r] = b;
        ++counts[b];
        ++total;
    }
    // The conversion truncates, so a small total may remove nothing: 9 reads at 0.1 give 0.
    const int nRemove = (int)(total * fraction);
    if (debug) {
        std::fprintf(stderr, "contaminationDownsampling for sample %s with frac %f nAllele=%d\n",
                     (tumor ? tumorName : normalName).c_str(), fraction, nAllele);
        for (const auto& [text, col] : names) {
            std::fprintf(stderr, "reads for allele %s%s", text.c_str(), col == 0 ? "*\n" : "\n");
            for (int r = 0; r < nRead; ++r)
                if (best[r] == col)
                    std::fprintf(stderr, "R%d %s\t%u\t%d\t%s\n", r, reads[r].read->name, reads[r].sloc + 1,
                                 reads[r].eoff - reads[r].soff, reads[r].read->getCigarString().c_str());
        }
        std::fprintf(stderr, "totalValidRead %d numReadsToRemove %d\n", total, nRemove);
    }
    std::vector<int> target = counts;
    if (nRemove > 0 && nAllele >= 2) {
        int bestScore = downsampleScore(counts, total);
        // Tries taking all removals from one allele or half from each of two. For counts {40, 10}
        // and 5 removals, the start scores 10; {35, 10} scores 10, {38, 8} scores 8 and {40, 5}
        // scores 5, so the target is {40, 5}. Only a strictly better score replaces the target, so
        // without an improvement nothing is removed.
        for (int a = 0; a < nAllele; ++a)
            for (int b = 0; b < nAllele; ++b) {
                std::vector<int> cand = counts;
                int T;
                if (a == b) {
                    cand[a] = std::max(0, cand[a] - nRemove);
                    T = total - counts[a] + cand[a];
                } else {
                    // An odd number loses one here: 5 removals become 2 from each allele.
                    const int h = nRemove / 2;
                    cand[a] = std::max(0, cand[a] - h);
                    cand[b] = std::max(0, cand[b] - h);
                    T = total + cand[a] + cand[b] - counts[a] - counts[b];
                }
                const int score = downsampleScore(cand, T);
                if (score < bestScore) {
                    bestScore = score;
                    target = cand;
                }
            }
        if (debug) {
            std::fputs("Allele:", stderr);
            for (const auto& [text, col] : names) std::fprintf(stderr, "\t%s%s", text.c_str(), col == 0 ? "*" : "");
            std::fputs("\ncounts:", stderr);
            for (int c : counts) std::fprintf(stderr, "\t%d", c);
            std::fputs("\ntarget:", stderr);
            for (int c : target) std::fprintf(stderr, "\t%d", c);
            std::fputs("\n", stderr);
        }
    }
    std::vector<int> toRemove(nAllele);
    for (int a = 0; a < nAllele; ++a) toRemove[a] = counts[a] - target[a];
    if (s.contaminationDownsampleMode != 0) {
        std::vector<int32_t> remaining(counts.begin(), counts.end()), seed(nAllele);
        // The seed depends only on the counts, so the same site gives the same choice on every
        // run.
        for (int a = 0; a < nAllele; ++a) seed[a] = wrapMulAdd(counts[a], 32719, toRemove[a]);
        for (int r = 0; r < nRead; ++r) {
            if (!considered(r)) continue;
            const int a = best[r];
            if (a < 0 || toRemove[a] < 1) {
                if (a >= 0) --remaining[a];
                status[r] |= READ_KEPT;
                continue;
            }
            // remaining still includes this read, so it is at least 1. The read is withheld when x
            // falls below toRemove; once remaining equals toRemove, each further read is withheld,
            // so exactly the planned number goes.
            const int32_t x = (wrapMulAdd(seed[a], 32719, 32722) % 32749) % remaining[a];
            seed[a] = x;
            --remaining[a];
            if (x < toRemove[a]) {
                --toRemove[a];
            } else {
                status[r] |= READ_KEPT;
            }
        }
    } else {
        // In mode 0 the first reads of each allele in row order are withheld until the planned
        // number is reached.
        std::vector<int> removed(nAllele, 0);
        for (int r = 0; r < nRead; ++r) {
            if (!considered(r)) continue;
            const int a = best[r];
            if (a < 0 || removed[a] >= toRemove[a]) {
                status[r] |= READ_KEPT;
            } else {
                ++removed[a];
            }
        }
    }
}

void TnReadEvidence::call_region_removeOverlap(Locus locus, const std::vector<ReadClip>& reads, const std::vector<double>& L,
                                               int nAllele, int debug, std::vector<int>& mates,
                                               std::vector<int>& status) const {
    const int n = (int)reads.size();
    // Afterwards only the later read of a pair points to its mate. For a pair 2 and 7, mates[2]
    // becomes -1 and mates[7] stays 2, so the pair is judged once, at read 7.
    for (int i = 0; i < n; ++i)
        if (mates[i] >= 0 && i <= mates[i]) mates[i] = -1;
    auto row = [&](int r) { return L.data() + (size_t)r * nAllele; };
    auto inside = [&](int r) { return reads[r].sloc <= locus && locus < reads[r].eloc; };
    for (int e = 0; e < n; ++e) {
        if (!(status[e] & READ_KEPT)) continue;
        if (std::isnan(row(e)[0])) throw std::logic_error("!std::isnan(*t)");
        status[e] |= READ_COUNTED;
        const int m = mates[e];
        if (m < 0) {
            // Pointing to itself tells the later mate that this read was kept.
            mates[e] = e;
            continue;
        }
        // The earlier mate was not kept, so this read counts alone and takes its place in the
        // slot.
        if (mates[m] < 0) {
            mates[m] = e;
            continue;
        }
        const int c = mates[m];
        // Mates compete only where both cover the locus; elsewhere both stay counted.
        if (!(status[c] & READ_KEPT) || !inside(e) || !inside(c)) continue;
        if (nAllele == 1) {
            if (row(c)[0] > row(e)[0])
                status[e] &= ~READ_COUNTED;
            else
                status[c] &= ~READ_COUNTED;
            continue;
        }
        int be, bc, unused;
        bestTwoAlleles(row(e), nAllele, s.overlapTolerance, be, unused);
        bestTwoAlleles(row(c), nAllele, s.overlapTolerance, bc, unused);
        if (be == bc) {
            if (row(c)[be] > row(e)[be])
                status[e] &= ~READ_COUNTED;
            else
                status[c] &= ~READ_COUNTED;
        } else if (!s.overlapNormalKeepsAlt || isTumor(reads[e])) {
            // Mates that favour different alleles cancel out, except in a normal sample under
            // overlapNormalKeepsAlt.
            status[e] &= ~READ_COUNTED;
            status[c] &= ~READ_COUNTED;
        } else if (bc != 0) {
            // In that exception the earlier read stays if its best allele is not the reference;
            // otherwise the later one stays.
            status[e] &= ~READ_COUNTED;
        } else {
            status[c] &= ~READ_COUNTED;
        }
    }
    // Restores the links from earlier to later reads that the first loop cut. A kept read without
    // a mate keeps pointing to itself.
    for (int j = 0; j < n; ++j)
        if (mates[j] >= 0) mates[mates[j]] = j;
    if (debug & TN_DEBUG_SITES) {
        for (int pass = 0; pass < 2; ++pass) {
            const bool tumor = pass == 0;
            std::fputs(tumor ? "tumor read filtered by overlapping reads\n" : "normal read filtered by overlapping reads\n",
                       stderr);
            for (int r = 0; r < n; ++r)
                if (isTumor(reads[r]) == tumor && (status[r] & READ_KEPT) && !(status[r] & READ_COUNTED))
                    printClipLine(r, reads[r], normalSampleIndex);
        }
    }
}
