/*
 * Gathers the alignment summary counts of a set of reads and turns them into one line of a metrics
 * table. The work is split in two: measure examines one read against the reference and fills a
 * Tally without changing the metric, and add puts that Tally into the running counters. Partial
 * metrics are joined by merge, which sums raw counters only, so finalize has to run after the last
 * add or merge and before getLines prints the ratios. The builder prepares the adapter 16-mers
 * that measure looks up through the shared settings.
 */
#include "algo/metrics/alignment_summary.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <set>
#include <stdexcept>
#include <typeinfo>

#include "algo/metrics/metrics_common.h"
#include "algo/metrics/metrics_file.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

namespace {

inline bool isNoCall(char b) { return b == 'N' || b == 'n' || b == '.'; }

// Compares without regard to case by folding letters above 'Z' down by 32, so 'a' (97) equals 'A'
// (65). Two N's count as the same base, which is why the caller tests for no-calls separately.
inline bool sameBase(char b, char r) {
    if (b == r) return true;
    const unsigned char ub = (unsigned char)b, ur = (unsigned char)r;
    return (ub > 'Z' ? ub - 32 : ub) == (ur > 'Z' ? ur - 32 : ur);
}

}  // namespace

// Fills t for one read; ref must hold the reference bases from position refStart on. For a
// secondary or supplementary read only cycles and counted are set and the other fields keep their
// old values, so a reader of t has to test counted first, as add does.
void AlignmentSummaryMetric::measure(const BAMRead* read, const std::string& ref, Locus refStart, Tally& t) const {
    const unsigned f = read->flag;
    const int L = read->length;
    t.cycles.clear();
    t.counted = !(f & (BAM_FSECONDARY | BAM_FSUPPLEMENTARY));
    if (!t.counted) return;
    t.bases = L;
    t.pf = !(f & BAM_FQCFAIL);
    t.aligned = t.hq = false;
    t.adapter = t.noise = t.forward = t.inPairs = t.chimeraCandidate = t.chimera = 0;
    t.compared = t.q20 = t.mismatches = t.indels = 0;
    const bool reverse = (f & BAM_FREVERSE) != 0;
    const char* bases = L > 0 ? const_cast<BAMRead*>(read)->getBases() : nullptr;
    // Cycles are numbered from 1 in sequencing order, while a reverse read is stored flipped. With
    // L = 100, the base at offset 0 is cycle 1 on a forward read and cycle 100 on a reverse one.
    auto cycleOf = [&](int i) { return reverse ? L - i : i + 1; };
    auto countNoCalls = [&] {
        for (int i = 0; i < L; ++i)
            if (isNoCall(bases[i])) t.cycles.push_back(cycleOf(i));
    };
    // A read that fails the quality check still adds its no-calls to the cycle counts, but nothing
    // is compared with the reference.
    if (!t.pf) {
        countNoCalls();
        return;
    }
    const bam1_t& rec = read->record();
    if (const uint8_t* xn = bam_find_tag(&rec, "XN"); xn && bam_tag_int(xn) == 1) t.noise = 1;
    if (f & BAM_FUNMAP) {
        if (L >= 16) {
            // Only an unmapped read is tested for adapter: its first 16 bases must match one of
            // the k-mers with at most one difference. The inner loop gives up at the second
            // difference.
            for (const std::string& k : *settings->adapterKmers) {
                int diff = 0;
                for (int i = 0; i < 16 && diff <= 1; ++i) diff += bases[i] != k[(size_t)i];
                if (diff <= 1) {
                    t.adapter = 1;
                    break;
                }
            }
        }
        countNoCalls();
        return;
    }
    t.aligned = true;
    t.forward = !reverse;
    const int q = read->mapq;
    t.hq = q >= kSummaryHighMapq;
    if ((f & BAM_FPAIRED) && !(f & BAM_FMUNMAP)) {
        t.inPairs = 1;
        const uint8_t* mq = bam_find_tag(&rec, "MQ");
        // Without an MQ tag the pair is a candidate whatever this read's own mapping quality; with
        // the tag, both ends must reach the threshold.
        if (!mq || (t.hq && bam_tag_int(mq) >= kSummaryHighMapq)) {
            t.chimeraCandidate = 1;
            const int64_t absIsize = std::llabs((long long)read->isize);
            const char* c1 = read->getContigName();
            const char* c2 = read->getMateContigName();
            const bool sameContig = c1 && c2 && std::strcmp(c1, c2) == 0;
            const bool opposite = ((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0);
            // A reverse read needs its mate to start before its own end. A forward read needs a
            // positive insert size, for example 1000 + 300 > 1000, so an insert size of 0 does not
            // pass.
            const bool inward =
                reverse ? (read->mpos < read->end) : ((uint32_t)(read->start + (uint32_t)read->isize) > read->start);
            const bool ok = absIsize <= settings->maxInsertSize && sameContig && opposite && inward &&
                            !bam_find_tag(&rec, "SA");
            t.chimera = !ok;
        }
    } else if (t.hq) {
        // With no mapped mate there is no pair geometry to judge, so a split alignment, shown by
        // the SA tag, is the only sign of a chimera here.
        t.chimeraCandidate = 1;
        t.chimera = bam_find_tag(&rec, "SA") != nullptr;
    }
    // Counted in locals and stored once: stores into t would be redone after every cycle pushed,
    // which may alias them.
    int64_t compared = 0, q20 = 0, m = 0;
    const uint8_t* quals = hasQuals(read) ? read->quals : nullptr;
    // Bases past the fetched reference (the contig's end) or past the read's bases are not compared.
    const Locus limit = refStart + (Locus)ref.size();
    Locus pos = read->start;
    int off = 0;
    if (L > 0) {
        for (int k = 0; k < read->nCigar && pos < limit; ++k) {
            const uint32_t c = read->cigarAt(k);
            const int op = bam_cigar_op(c);
            const int len = (int)bam_cigar_oplen(c);
            if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
                // The block's bases [j0, n) lie inside the reference and the read.
                const int n = std::max(0, std::min({len, (int)std::min<Locus>(limit - pos, (Locus)len), L - off}));
                // Skips the part of the block before the fetched reference. With pos = 100,
                // refStart = 103 and a block of 10, j0 is 3 and seven bases are compared, starting
                // at ref[0].
                const int j0 = pos < refStart ? (int)std::min<Locus>(refStart - pos, (Locus)n) : 0;
                const int count = n - j0;
                if (count > 0) {
                    const int first = off + j0;  // read offset of the first compared base
                    const char* bs = bases + first;
                    const char* rs = ref.data() + (pos + (Locus)j0 - refStart);
                    compared += count;
                    if (quals) {
                        const uint8_t* qs = quals + first;
                        for (int j = 0; j < count; ++j) q20 += qs[j] >= 20;
                    }
                    for (int j = 0; j < count; ++j) {
                        const char b = bs[j];
                        // Equal letters other than N: the common case, nothing to count.
                        if (b == rs[j] && b != 'N') continue;
                        // Reached when the letters differ or the read has N. A case difference
                        // alone counts nothing, N against N counts as a no-call but no mismatch,
                        // and N against a real base is a mismatch. Each base adds its cycle at
                        // most once.
                        if (sameBase(b, rs[j])) {
                            if (isNoCall(b)) t.cycles.push_back(cycleOf(first + j));
                        } else {
                            ++m;
                            t.cycles.push_back(cycleOf(first + j));
                        }
                    }
                }
                pos += (Locus)n;
                off += n;
                if (pos >= limit) break;
                continue;
            }
            // Bit 1 of the type means the operation consumes read bases, bit 2 that it consumes
            // reference. A soft clip therefore moves only off, and a deletion only pos.
            const int ty = bam_cigar_type(op);
            if (ty & 1) off += len;
            if (ty & 2) pos += (Locus)len;
        }
    }
    t.compared = compared;
    t.q20 = q20;
    t.mismatches = m;
    int64_t indels = 0;
    // A separate pass, because the loop above stops at the end of the reference. It counts CIGAR
    // elements, not bases: 5I adds one.
    for (int k = 0; k < read->nCigar; ++k) {
        const int op = bam_cigar_op(read->cigarAt(k));
        indels += op == BAM_CINS || op == BAM_CDEL;
    }
    t.indels = indels;
}

// Each early return narrows the population: totals and cycle counts take every counted read, the
// next group only those that pass the quality check, and the rest only aligned ones. The
// denominators in finalize rely on this nesting.
void AlignmentSummaryMetric::add(const Tally& t) {
    if (!t.counted) return;
    ++totalReads;
    totalBases += t.bases;
    for (const int c : t.cycles) {
        // Cycles start at 1, so slot 0 stays empty; the vector grows to the longest cycle seen.
        if ((size_t)c >= perCycle.size()) perCycle.resize((size_t)c + 1, 0);
        ++perCycle[(size_t)c];
    }
    if (!t.pf) return;
    ++pfReads;
    pfNoiseReads += t.noise;
    adapterReads += t.adapter;
    if (!t.aligned) return;
    ++pfReadsAligned;
    forwardAligned += t.forward;
    readsAlignedInPairs += t.inPairs;
    chimeraCandidates += t.chimeraCandidate;
    chimeras += t.chimera;
    pfAlignedBases += t.compared;
    mismatchRateBases += t.compared;
    mismatches += t.mismatches;
    // The histogram counts mismatches of high-quality reads only: the others go under 0.
    size_t hist = 0;
    if (t.hq) {
        ++pfHqAlignedReads;
        pfHqAlignedBases += t.compared;
        errorRateBases += t.compared;
        pfHqAlignedQ20Bases += t.q20;
        hist = (size_t)t.mismatches;
    }
    if (hist >= hqMismatches.size()) hqMismatches.resize(hist + 1, 0);
    ++hqMismatches[hist];
    indelElements += t.indels;
}

// Other must be an AlignmentSummaryMetric too, or the cast throws std::bad_cast. Ratios are not
// merged, since they cannot be added; a new raw counter in add needs its line here as well.
void AlignmentSummaryMetric::merge(const ReadMetrics& other_) {
    const auto& o = dynamic_cast<const AlignmentSummaryMetric&>(other_);
    adapterReads += o.adapterReads;
    forwardAligned += o.forwardAligned;
    chimeraCandidates += o.chimeraCandidates;
    chimeras += o.chimeras;
    totalBases += o.totalBases;
    indelElements += o.indelElements;
    mismatches += o.mismatches;
    mismatchRateBases += o.mismatchRateBases;
    errorRateBases += o.errorRateBases;
    if (perCycle.size() < o.perCycle.size()) perCycle.resize(o.perCycle.size(), 0);
    for (size_t i = 0; i < o.perCycle.size(); ++i) perCycle[i] += o.perCycle[i];
    if (hqMismatches.size() < o.hqMismatches.size()) hqMismatches.resize(o.hqMismatches.size(), 0);
    for (size_t i = 0; i < o.hqMismatches.size(); ++i) hqMismatches[i] += o.hqMismatches[i];
    totalReads += o.totalReads;
    pfReads += o.pfReads;
    pfNoiseReads += o.pfNoiseReads;
    pfReadsAligned += o.pfReadsAligned;
    pfAlignedBases += o.pfAlignedBases;
    pfHqAlignedReads += o.pfHqAlignedReads;
    pfHqAlignedBases += o.pfHqAlignedBases;
    pfHqAlignedQ20Bases += o.pfHqAlignedQ20Bases;
    readsAlignedInPairs += o.readsAlignedInPairs;
}

// Builds a fresh metric but keeps the settings pointer, which measure needs.
void AlignmentSummaryMetric::reset() { *this = AlignmentSummaryMetric(settings); }

// Derives the ratios from the raw counters, which it leaves unchanged. A ratio whose denominator
// is zero is not assigned and keeps the value it had.
void AlignmentSummaryMetric::finalize() {
    if (totalReads <= 0) return;
    const double total = (double)totalReads;
    badCycles = 0;
    // A cycle is bad when at least 80% of all counted reads have a no-call or mismatch there: 8 of
    // 10 reads is enough.
    for (size_t i = 1; i < perCycle.size(); ++i)
        if (perCycle[i] > 0 && (double)perCycle[i] / total >= 0.8) ++badCycles;
    pctPfReads = (double)pfReads / total;
    meanReadLength = (double)totalBases / total;
    if (pfReads > 0) {
        pctAdapter = (double)adapterReads / (double)pfReads;
        pctPfReadsAligned = (double)pfReadsAligned / (double)pfReads;
    }
    if (pfReadsAligned > 0) {
        pctReadsAlignedInPairs = (double)readsAlignedInPairs / (double)pfReadsAligned;
        strandBalance = (double)forwardAligned / (double)pfReadsAligned;
    }
    if (chimeraCandidates > 0) pctChimeras = (double)chimeras / (double)chimeraCandidates;
    if (mismatchRateBases > 0) pfMismatchRate = (double)mismatches / (double)mismatchRateBases;
    int64_t n = 0, weighted = 0;
    size_t first = 0;  // the smallest count any read had
    // Walking down from the top makes first end at the lowest filled bin. Bin 0 adds to n but
    // nothing to weighted, the sum of mismatches used for the error rate.
    for (size_t k = hqMismatches.size(); k-- > 0;) {
        const int64_t v = hqMismatches[k];
        if (v == 0) continue;
        n += v;
        weighted += (int64_t)k * v;
        first = k;
    }
    double median = 0;
    if (n == 1) {
        median = (double)first;
    } else if (n > 1) {
        // Ranks of the two middle reads, counted from 1; for odd n they coincide. With two reads
        // at 0 mismatches and two at 3, n is 4, the ranks are 2 and 3, so a = 0, b = 3 and the
        // median is 1.5.
        const int64_t lower = (n % 2) ? n / 2 + 1 : n / 2;
        const int64_t upper = n / 2 + 1;
        int64_t run = 0;
        bool haveA = false;
        double a = 0, b = 0;
        for (size_t k = 0; k < hqMismatches.size(); ++k) {
            const int64_t v = hqMismatches[k];
            if (v == 0) continue;
            run += v;
            if (!haveA && run >= lower) {
                a = (double)k;
                haveA = true;
            }
            if (run >= upper) {
                b = (double)k;
                break;
            }
        }
        median = (a + b) * 0.5;
    }
    pfHqMedianMismatches = median;
    if (errorRateBases > 0) pfHqErrorRate = (double)weighted / (double)errorRateBases;
    if (pfAlignedBases > 0) pfIndelRate = (double)indelElements / (double)pfAlignedBases;
}

// The column order must match the values in getLines; both end each column with a tab, including
// the last.
void AlignmentSummaryMetric::getTitles(std::vector<std::string>& titles) {
    titles.assign(1,
                  "TOTAL_READS\tPF_READS\tPCT_PF_READS\tPF_NOISE_READS\tPF_READS_ALIGNED\tPCT_PF_READS_ALIGNED\t"
                  "PF_ALIGNED_BASES\tPF_HQ_ALIGNED_READS\tPF_HQ_ALIGNED_BASES\tPF_HQ_ALIGNED_Q20_BASES\t"
                  "PF_HQ_MEDIAN_MISMATCHES\tPF_MISMATCH_RATE\tPF_HQ_ERROR_RATE\tPF_INDEL_RATE\tMEAN_READ_LENGTH\t"
                  "READS_ALIGNED_IN_PAIRS\tPCT_READS_ALIGNED_IN_PAIRS\tBAD_CYCLES\tSTRAND_BALANCE\tPCT_CHIMERAS\t"
                  "PCT_ADAPTER\t");
}

// Prints the ratios as finalize left them, in the order of getTitles.
void AlignmentSummaryMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    std::string l = strFormat("%ld\t%ld\t%lf\t%ld\t%ld\t%lf\t%ld\t", (long)totalReads, (long)pfReads, pctPfReads,
                              (long)pfNoiseReads, (long)pfReadsAligned, pctPfReadsAligned, (long)pfAlignedBases);
    l += strFormat("%ld\t%ld\t%ld\t%lf\t%lf\t", (long)pfHqAlignedReads, (long)pfHqAlignedBases,
                   (long)pfHqAlignedQ20Bases, pfHqMedianMismatches, pfMismatchRate);
    l += strFormat("%lf\t%lf\t%lf\t%ld\t%lf\t", pfHqErrorRate, pfIndelRate, meanReadLength, (long)readsAlignedInPairs,
                   pctReadsAlignedInPairs);
    l += strFormat("%ld\t%lf\t%lf\t%lf\t", (long)badCycles, strandBalance, pctChimeras, pctAdapter);
    lines.assign(1, std::vector<std::string>{l});
}

// Cuts each adapter into all its 16-base windows and stores both strands, so a 20-base adapter
// gives up to five windows. The set removes duplicates and fixes a sorted order.
AlignmentSummaryMetricBuilder::AlignmentSummaryMetricBuilder(const std::vector<std::string>& adapters) {
    std::set<std::string> kmers;
    for (const std::string& a : adapters) {
        if (a.size() < 16) continue;
        for (size_t p = 0; p + 16 <= a.size(); ++p) {
            std::string k = a.substr(p, 16);
            int ns = 0;
            for (char c : k) ns += c == 'N';
            // One N is tolerated, but it uses up the single difference measure allows unless the
            // read also has N there.
            if (ns >= 2) continue;
            // Reversed here and complemented in the loop below; any letter other than A, C, G or T
            // becomes N.
            std::string rc(k.rbegin(), k.rend());
            for (char& c : rc) {
                switch (c) {
                    case 'A': c = 'T'; break;
                    case 'C': c = 'G'; break;
                    case 'G': c = 'C'; break;
                    case 'T': c = 'A'; break;
                    default: c = 'N';
                }
            }
            kmers.insert(k);
            kmers.insert(rc);
        }
    }
    adapterKmers.assign(kmers.begin(), kmers.end());
    // The settings point at this builder's own list, so the builder must stay alive and in place
    // while the k-mers are read through them.
    settings.adapterKmers = &adapterKmers;
}
