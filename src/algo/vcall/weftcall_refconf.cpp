// Weftcall reference confidence: the per-ploidy likelihood table, the indel-informativeness test,
// the per-base pass over the read clips of a stretch, and the reference blocks of an inactive one.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "algo/vcall/weftcall.h"
#include "base/math_tables.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"

// Measures how strongly the reads support the reference at each position and turns that into
// reference blocks for inactive stretches. The table holds log10 likelihoods by base quality,
// where entry j assumes j non-reference copies; its row pointers point into t.buffer, which must
// not be reallocated afterwards. calcInactive fetches and clips the reads, then calls
// prepareBuffers before refconfPass, because the pass adds into the engine's shared likelihoods,
// depth and counts. indelInformative feeds counts, which finally cap the confidence, and
// addOwnedRefBlocks takes the result.
void buildRefconfTable(RefconfTable& t, int P) {
    t.ploidy = P;
    const int w = P + 1;
    // One row of P + 1 values per quality 0 to 255, plus the indel row. Below ploidy 2, another
    // 256 rows of 3 values follow, hence 768.
    t.buffer.assign((size_t)w * 257 + (P <= 1 ? 768 : 0), 0.0);
    double* b = t.buffer.data();
    const double lp = std::log10((double)P);
    for (int q = 0; q < 256; ++q) {
        double* r = b + (size_t)q * w;
        t.rows[q] = r;
        const double e = std::pow(10.0, -q / 10.0);
        const double good = std::log10(1.0 - e), bad = std::log10(e / 3.0);
        r[0] = good;
        r[P] = bad;
        // A base comes from any of the P copies with equal chance, giving (j * e/3 + (P - j) * (1
        // - e)) / P. For P = 2 and q = 30 the row is about -0.0004, -0.3013, -3.477.
        for (int j = 1; j < P; ++j)
            r[j] = log10Add(std::log10((double)j) + bad, std::log10((double)(P - j)) + good) - lp;
    }
    {
        // The same mixture with a fixed error of 10^-4.5, not divided by 3. For P = 2, r[0] - r[1]
        // is about 0.301, the confidence refconfPass grants per informative read.
        double* r = b + (size_t)256 * w;
        t.rows[RefconfTable::kIndelRow] = r;
        const double good = std::log10(1.0 - std::pow(10.0, -4.5));
        r[0] = good;
        r[P] = -4.5;
        for (int j = 1; j < P; ++j)
            r[j] = log10Add(std::log10((double)(P - j)) + good, std::log10((double)j) - 4.5) - lp;
    }
    if (P >= 2) {
        for (int q = 0; q < 256; ++q) t.rows[RefconfTable::kActivityRow + q] = t.rows[q];
    } else {
        // Activity rows have at least three entries, so the two-value rows of ploidy 1 cannot be
        // shared and diploid rows are built instead.
        double* base = b + (size_t)257 * w;
        for (int q = 0; q < 256; ++q) {
            double* r = base + (size_t)q * 3;
            t.rows[RefconfTable::kActivityRow + q] = r;
            const double e = std::pow(10.0, -q / 10.0);
            r[0] = std::log10(1.0 - e);
            r[1] = log10Add(std::log10(e / 3.0), std::log10(1.0 - e)) - std::log10(2.0);
            r[2] = std::log10(e / 3.0);
        }
    }
}

namespace {

// S[i] for i < min(m, n): the summed qualities of the mismatching read bases at offsets r + i ..
// r + m - 1 against the reference from f + i on; entries from m on are 0.
void mismatchSums(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int f, int refLen,
                  int n, std::vector<long>& S) {
    S.assign((size_t)std::max(n, 0), 0);
    const int m = std::min(readEnd - r, refLen - f);
    long acc = 0;
    // Walking backwards yields all suffix sums in one pass. With m = 8 and mismatches of quality
    // 30 at i = 2 and 20 at i = 5, S[0..2] is 50, S[3..5] is 20 and the rest 0.
    for (int i = m - 1; i >= 0; --i) {
        if (read[r + i] != ref[f + i]) acc += quals[r + i];
        if (i < n) S[i] = acc;
    }
}

}  // namespace

// Sets out[i] to 0 where the read rules out an indel of 1 to 10 bases at that position, and to -1
// elsewhere. The unshifted alignment must cost strictly less than every shifted one, so a tie, as
// inside a repeat, is not informative.
void indelInformative(const char* read, const uint8_t* quals, int r, int readEnd, const char* ref, int f, int refLen,
                      int n, std::vector<int>& out) {
    out.assign((size_t)std::max(n, 0), -1);
    const int e = std::min(readEnd - r, refLen - f);
    if (e < 11) return;
    // At least 11 bases must remain so that a shift of 10 still compares something: with e = 30
    // and n = 30, only positions 0 to 19 are tested.
    const int lim = std::min(n, e - 10);
    if (lim <= 0) return;
    std::vector<long> s0, sr, sf;
    mismatchSums(read, quals, r, readEnd, ref, f, refLen, lim, s0);
    for (int i = 0; i < lim; ++i) out[i] = 0;
    for (int k = 1; k <= 10; ++k) {
        // Skipping k read bases imitates an insertion; skipping k reference bases, in the next
        // call, imitates a deletion.
        mismatchSums(read, quals, r + k, readEnd, ref, f, refLen, lim, sr);
        mismatchSums(read, quals, r, readEnd, ref, f + k, refLen, lim, sf);
        for (int i = 0; i < lim; ++i)
            if (s0[i] >= sr[i] || s0[i] >= sf[i]) out[i] = -1;
    }
}

void Weftcall::Engine::refconfPass(Locus from, Locus to, Locus base, Locus windowEnd,
                                   const std::vector<ReadClip>& clips) {
    const int P = ploidy, w = P + 1;
    const double* const* rows = refconfTable->rows;
    const char* ref = refBuf.data() + (base - (Locus)refStart());
    const int refLen = (int)(windowEnd - base);
    // Adds row q (reversed: the base supports the non-reference allele) to position p.
    auto addRow = [&](size_t s, Locus p, int q, bool reversed) {
        double* L = row(s, p - base, w);
        const double* R = rows[q];
        // Entry k counts non-reference copies, so reading the row backwards swaps the alleles: at
        // P = 2 and q = 30, a mismatch adds about -3.477, -0.301, -0.0004.
        if (reversed)
            for (int k = 0; k <= P; ++k) L[k] += R[P - k];
        else
            for (int k = 0; k <= P; ++k) L[k] += R[k];
    };
    for (const ReadClip& c : clips) {
        Read* r = c.read;
        const int s = sampleOf(r);
        if (s < 0 || c.eoff - c.soff <= 9 || r->mapq < minMapQual || (r->readFlags() & (unsigned)refconfFlagMask))
            continue;
        if (c.eloc <= from || c.sloc >= to) continue;
        if (qualBuffer.size() < (size_t)r->length) qualBuffer.resize((size_t)r->length);
        // Qualities indexed by read offset.
        const uint8_t* q0 = mergeMateQuals(qualBuffer.data(), c) - c.soff;
        const char* bases = r->getBases();
        const Locus ws = std::max(c.sloc, from), we = std::min(c.eloc, to);
        if (ws >= we) continue;
        // One span of positions p0.. with read offsets off0..: the indel test, then the bases.
        auto span = [&](Locus p0, int n, int off0, bool indelBefore, bool indelAfter) {
            if (n <= 0) return;
            if (p0 < base || p0 + (Locus)n > windowEnd) return;
            indelInformative(bases, q0, off0, c.eoff, ref, (int)(p0 - base), refLen, n, informative);
            for (int i = 0; i < n; ++i) {
                const Locus p = p0 + (Locus)i;
                const int off = off0 + i;
                if (off < c.soff || off >= c.eoff) continue;
                // Counted before the quality filter below, so a low-quality base can still be
                // informative. The last base before the read's own indel is left out, as the read
                // shows an indel there.
                if (informative[i] == 0 && !(i == n - 1 && indelAfter)) ++counts[p - base];
                const int q = q0[off];
                if (q <= 6) continue;
                // Bases touching an indel count as non-reference even when they match, so the
                // indel lowers the reference likelihood at its edges.
                const bool mism = bases[off] != ref[p - base] || (i == 0 && indelBefore) || (i == n - 1 && indelAfter);
                addRow((size_t)s, p, q, mism);
                ++depth[p - base];
            }
        };
        // The window lies wholly in the clip's part before the aligned start, so offsets run base
        // for base from the clip's left edge: soff 5, sloc 1000 and ws 1010 give offset 15.
        if (r->start >= we) {
            span(ws, (int)(we - ws), c.soff + (int)(ws - c.sloc), false, false);
            continue;
        }
        // Mirror case past the aligned end, measured from the right edge because indels inside the
        // read would shift an offset counted from the left.
        if (r->end <= ws) {
            span(ws, (int)(we - ws), c.eoff - (int)(c.eloc - ws), false, false);
            continue;
        }
        Read::AlignIter it;
        r->initAlignIter(it, ws, we, Read::SNP | Read::DEL | Read::SOFTCLIP);
        while (r->nextAlignBlock(it)) {
            if (it.type == Read::DEL) {
                for (Locus p = std::max(it.refBlockStart, ws); p < std::min(it.refPos, we); ++p) {
                    // A deleted base has no quality of its own, so a fixed 30 is used.
                    addRow((size_t)s, p, 30, true);
                    ++depth[p - base];
                }
            } else if (it.type == Read::SOFTCLIP) {
                if (it.readBlockStart == 0 || it.refBlockStart <= r->start) {
                    if (ws < r->start) span(ws, (int)(r->start - ws), c.soff + (int)(ws - c.sloc), false, false);
                } else if (we > r->end) {
                    span(r->end, (int)(we - r->end), c.eoff - (int)(c.eloc - r->end), false, false);
                }
            } else if (it.type == Read::SNP) {
                const Locus p0 = it.refBlockStart;
                const int n = (int)(it.refPos - it.refBlockStart);
                if (n <= 0) continue;
                // At the clip's own edge a neighbouring indel lies outside the clip, so it must
                // not turn the edge base into a mismatch.
                const bool firstOfClip = p0 == c.sloc && it.readBlockStart == c.soff;
                const bool lastOfClip = p0 + (Locus)n == c.eloc && it.readPos == c.eoff;
                const bool before = (it.prevType == Read::INS || it.prevType == Read::DEL) && !firstOfClip;
                const bool after = (it.nextType == Read::INS || it.nextType == Read::DEL) && !lastOfClip;
                span(p0, n, it.readBlockStart, before, after);
            }
        }
    }
    // Confidence in the reference is capped by what the indel-informative reads can give.
    const double* I = rows[RefconfTable::kIndelRow];
    for (Locus p = from; p < to; ++p) {
        double* L = row(0, p - base, w);
        if (L[0] == 0) continue;
        double wmin = INFINITY;
        // Clamping to L[0] keeps the gap from going negative; wmin is then the distance from
        // homozygous reference to its closest rival.
        for (int k = 1; k <= P; ++k) {
            L[k] = std::min(L[k], L[0]);
            wmin = std::min(wmin, L[0] - L[k]);
        }
        // With P = 2, thirty matching q30 bases give a gap near 9.03, but ten informative reads
        // allow only about 3.01, so the row becomes ten indel rows. With no informative read, any
        // positive gap collapses to zeros.
        const int c = std::min(counts[p - base], 40);
        if (wmin > (I[0] - I[1]) * c)
            for (int k = 0; k <= P; ++k) L[k] = I[k] * c;
    }
}

void dumpClips(FILE* out, const std::vector<ReadClip>& clips) {
    std::vector<uint8_t> qb;
    for (size_t i = 0; i < clips.size(); ++i) {
        const ReadClip& c = clips[i];
        std::fprintf(out, "R%d\t%s\t%u\t", (int)i, c.read->name, c.sloc + 1);
        const int n = std::max(0, c.eoff - c.soff);
        std::fwrite(c.read->getBases() + c.soff, 1, (size_t)n, out);
        std::fputc('\t', out);
        qb.resize((size_t)std::max(c.read->length, 1));
        // These are the mate-merged qualities that refconfPass also uses, starting at the clip's
        // first base.
        const uint8_t* q = mergeMateQuals(qb.data(), c);
        for (int k = 0; k < n; ++k) std::fputc(q[k] + 33, out);
        std::fputc('\n', out);
    }
}

void Weftcall::Engine::calcInactive(Locus from, Locus to) {
    static TimerStat* tClip = getTimer("clip_region");
    static TimerStat* tInactive = getTimer("calc_inactive");
    if (to <= from) return;
    // The comparison keeps the subtraction from going below position 0. The padding brings in
    // reads and reference around the stretch.
    const Interval padded{context->shard.contig, from > 100 ? from - 100 : 0, std::min(to + 100, contigLength())};
    std::list<Read*> reads;
    if (!fetchRegion(padded, reads)) return;
    std::vector<ReadClip> clips;
    {
        ScopedTimer st(tClip);
        makeReadClips(padded.start, padded.end, (uint8_t)minBaseQual, reads, clips, (unsigned)clipFlags);
        pairReadClips(clips);
    }
    // Declared outside the if so that a taken lock lasts until the method returns and the debug
    // output of several threads does not mix.
    std::unique_lock<std::mutex> debugLock;
    if (const int d = debugLevelFor(padded)) {
        debugLock = std::unique_lock<std::mutex>(weftcallDebugMutex());
        std::fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", padded.contig, from + 1, to, padded.contig, padded.start + 1,
                     padded.end);
        if (d & WEFTCALL_DEBUG_CLIPS) dumpClips(stderr, clips);
    }
    const Locus end = std::min(to, (Locus)refEnd());
    if (end <= from) return;
    {
        ScopedTimer st(tInactive);
        prepareBuffers((int)(end - from));
        // The window reaches to refEnd() rather than end, because indelInformative needs reference
        // beyond a position; otherwise the last ten positions could never be informative.
        refconfPass(from, end, from, (Locus)refEnd(), clips);
    }
    addOwnedRefBlocks(from, end, refBuf.data() + (from - (Locus)refStart()), depth.data(), likelihoods.data());
    // Must come last, since the clips hold pointers to these reads.
    if (context->reads) context->reads->recycle(reads);
}
