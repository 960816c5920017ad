// Mapsummary's per-read tally. Its compared, Q20 and mismatched bases and its no-call and mismatch
// cycles against a plain walk over every base of the aligned elements (how they were counted
// before the walk went block by block), over reads at the edges of the fetched reference, with
// clips, indels, no-calls and cigars longer than the bases; and the categories filled from one
// tally per read against the same reads counted into a scratch accumulator merged per read.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "algo/metrics/alignment_summary.h"
#include "algo/metrics/multi_category.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

namespace {

struct ReadSpec {
    const char* label;
    int flag;
    int pos;  // 0-based
    int mapq;
    std::vector<uint32_t> cigar;
    std::string seq;
    std::vector<uint8_t> quals;  // empty: stored without qualities
    int isize = 0;
};

uint32_t op(int len, int kind) { return (uint32_t)len << 4 | (uint32_t)kind; }

std::unique_ptr<BAMRead> makeRead(const ReadSpec& s) {
    bam1_t* b = bam_init1();
    const bool paired = (s.flag & BAM_FPAIRED) != 0;
    const int rc = bam_set_record(b, s.label, (int)std::string(s.label).size(), s.flag, 0, s.pos, s.pos + 1, s.mapq,
                                  (int)s.cigar.size(), s.cigar.data(), paired ? 0 : -1, paired ? s.pos + 50 : -1,
                                  s.isize, (int)s.seq.size(), s.seq.c_str(),
                                  s.quals.empty() ? nullptr : (const char*)s.quals.data(), 0, nullptr);
    EXPECT_EQ(0, rc) << s.label;
    auto r = std::make_unique<BAMRead>(b, nullptr, false, 0);
    bam_destroy1(b);
    return r;
}

struct Walk {
    int64_t compared = 0, q20 = 0, mismatches = 0;
    std::vector<int> cycles;
};

bool noCall(char b) { return b == 'N' || b == 'n' || b == '.'; }
char upper(char c) { return (unsigned char)c > 'Z' ? (char)(c - 32) : c; }

// Base by base: the aligned elements' bases while they lie inside the fetched reference and the read.
Walk plainWalk(BAMRead& r, const std::string& ref, Locus refStart) {
    Walk w;
    const int L = r.length;
    if (L == 0) return w;
    const char* bases = r.getBases();
    const bool reverse = (r.flag & BAM_FREVERSE) != 0;
    const bool quals = r.quals && r.quals[0] != 255;
    const Locus limit = refStart + (Locus)ref.size();
    Locus pos = r.start;
    int off = 0;
    for (int k = 0; k < r.nCigar && pos < limit; ++k) {
        const int o = bam_cigar_op(r.cigarAt(k));
        const int len = (int)bam_cigar_oplen(r.cigarAt(k));
        if (o == BAM_CMATCH || o == BAM_CEQUAL || o == BAM_CDIFF) {
            for (int j = 0; j < len && pos < limit && off < L; ++j, ++pos, ++off) {
                if (pos < refStart) continue;
                const char b = bases[off], c = ref[pos - refStart];
                ++w.compared;
                w.q20 += quals && r.quals[off] >= 20;
                const int cycle = reverse ? L - off : off + 1;
                if (upper(b) != upper(c)) {
                    ++w.mismatches;
                    w.cycles.push_back(cycle);
                } else if (noCall(b)) {
                    w.cycles.push_back(cycle);
                }
            }
            if (pos >= limit) break;
            continue;
        }
        if (bam_cigar_type(o) & 1) off += len;
        if (bam_cigar_type(o) & 2) pos += (Locus)len;
    }
    return w;
}

std::vector<uint8_t> quals(size_t n, uint8_t lo, uint8_t hi) {
    std::vector<uint8_t> q(n);
    for (size_t i = 0; i < n; ++i) q[i] = (uint8_t)(i % 3 == 0 ? lo : hi);
    return q;
}

// The reference window is "ACGTACGTAC..." from refStart 100, 40 bases: reads reach past both ends.
const Locus kRefStart = 100;
const std::string kRef = [] {
    std::string s;
    for (int i = 0; i < 40; ++i) s += "ACGT"[i % 4];
    s[7] = 'N';
    return s;
}();

// Bases equal to the reference from pos on, with the given changes (offset, letter).
std::string seqAt(int pos, int n, std::vector<std::pair<int, char>> changes = {}) {
    std::string s;
    for (int i = 0; i < n; ++i) s += "ACGT"[(pos + i) % 4];
    for (auto [o, c] : changes) s[(size_t)o] = c;
    return s;
}

std::vector<ReadSpec> edgeReads() {
    const int M = BAM_CMATCH, I = BAM_CINS, D = BAM_CDEL, S = BAM_CSOFT_CLIP, H = BAM_CHARD_CLIP;
    const int P = BAM_FPAIRED, R1 = BAM_FREAD1, R2 = BAM_FREAD2, REV = BAM_FREVERSE;
    return {
        {"match", 0, 110, 60, {op(10, M)}, seqAt(110, 10), quals(10, 10, 30)},
        {"mismatches", REV, 104, 60, {op(12, M)}, seqAt(104, 12, {{0, 'T'}, {5, 'A'}, {11, 'N'}}), quals(12, 19, 20)},
        {"lower case", 0, 112, 60, {op(4, M)}, "acgn", quals(4, 40, 2)},
        {"soft clips and indels", P | R1, 102, 60, {op(3, S), op(4, M), op(2, I), op(3, M), op(2, D), op(5, M), op(1, S)},
         "TTT" + seqAt(102, 4) + "GG" + seqAt(106, 3) + seqAt(111, 5) + "A", quals(18, 25, 35)},
        {"all soft-clipped", P | R2 | REV, 120, 60, {op(8, S)}, "ACGTACGT", quals(8, 30, 30)},
        {"hard clips", 0, 121, 0, {op(5, H), op(6, M), op(5, H)}, seqAt(121, 6, {{2, 'A'}}), quals(6, 20, 20)},
        {"starts before the window", 0, 95, 60, {op(12, M)}, seqAt(95, 12, {{1, 'T'}, {9, 'C'}}), quals(12, 5, 25)},
        {"ends past the reference", P | R1, 134, 60, {op(12, M)}, seqAt(134, 12, {{2, 'C'}, {8, 'A'}}), quals(12, 20, 40)},
        {"starts past the reference", 0, 145, 60, {op(5, M)}, "AAAAA", quals(5, 30, 30)},
        {"cigar longer than the bases", 0, 111, 60, {op(3, S), op(10, M)}, seqAt(111, 8), quals(8, 30, 30)},
        {"no qualities", P | R2, 116, 60, {op(9, M)}, seqAt(116, 9, {{4, 'N'}}), {}},
        {"zero length", 0, 118, 60, {}, "", {}},
        {"unmapped", P | R1 | BAM_FUNMAP, 118, 0, {}, "AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC", quals(34, 30, 30)},
        {"mapq 0", P | R2 | REV, 111, 0, {op(6, M)}, seqAt(111, 6, {{3, 'A'}}), quals(6, 20, 20)},
        {"qc failed", BAM_FQCFAIL, 110, 60, {op(5, M)}, "ANNAA", quals(5, 30, 30)},
        {"secondary", BAM_FSECONDARY, 110, 60, {op(5, M)}, "AAAAA", quals(5, 30, 30)},
        {"supplementary", BAM_FSUPPLEMENTARY | P | R1, 110, 60, {op(5, M)}, "AAAAA", quals(5, 30, 30)},
        {"equal and diff elements", P | R1 | REV, 108, 60, {op(4, BAM_CEQUAL), op(3, BAM_CDIFF), op(2, BAM_CREF_SKIP), op(4, M)},
         seqAt(108, 4) + "TTT" + seqAt(117, 4), quals(11, 15, 20), 60},
    };
}

TEST(AlignmentSummaryTally, ComparedQ20MismatchesAndCyclesAsThePlainWalk) {
    const AlignmentSummaryMetricBuilder builder({"AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"});
    std::unique_ptr<AlignmentSummaryMetric> metric(builder.createMetric());
    AlignmentReadTally tally;
    int aligned = 0;
    for (const ReadSpec& s : edgeReads()) {
        SCOPED_TRACE(s.label);
        auto r = makeRead(s);
        metric->measure(r.get(), kRef, kRefStart, tally);
        if (!tally.aligned) continue;
        ++aligned;
        const Walk w = plainWalk(*r, kRef, kRefStart);
        EXPECT_EQ(w.compared, tally.compared);
        EXPECT_EQ(w.q20, tally.q20);
        EXPECT_EQ(w.mismatches, tally.mismatches);
        EXPECT_EQ(w.cycles, tally.cycles);
    }
    EXPECT_EQ(14, aligned);
    // A few values fixed by hand, so that the walk itself is held to something.
    auto tallyOf = [&](const char* label) {
        for (const ReadSpec& s : edgeReads())
            if (std::string(s.label) == label) metric->measure(makeRead(s).get(), kRef, kRefStart, tally);
        return tally;
    };
    const AlignmentReadTally mm = tallyOf("mismatches");
    EXPECT_EQ(12, mm.compared);
    EXPECT_EQ(8, mm.q20);  // offsets 0, 3, 6 and 9 have quality 19
    // T for A at 104, A for C at 109 and N for T at 115 differ, and so does the read's T against
    // the reference's N at 107. Reverse read: cycle 12 - offset.
    EXPECT_EQ(4, mm.mismatches);
    EXPECT_EQ((std::vector<int>{12, 9, 7, 1}), mm.cycles);
    const AlignmentReadTally past = tallyOf("ends past the reference");
    EXPECT_EQ(6, past.compared);  // 134-139 of a reference that ends at 140
    EXPECT_EQ(1, past.mismatches);
    EXPECT_EQ(0, tallyOf("starts past the reference").compared);
    EXPECT_EQ(0, tallyOf("all soft-clipped").compared);
    EXPECT_EQ(5, tallyOf("cigar longer than the bases").compared);
    EXPECT_EQ(2, tallyOf("soft clips and indels").indels);
}

// Every read of the table under every pairing flag, through both ways of reaching the categories.
TEST(AlignmentSummaryTally, CategoriesFromOneTallyEqualTheScratchMerge) {
    const AlignmentSummaryMetricBuilder builder({"AGATCGGAAGAGCACACGTCTGAACTCCAGTCAC"});
    MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder, true> byTally(builder);
    MultiCategroyReadMetric<AlignmentSummaryMetric, AlignmentSummaryMetricBuilder, false> byScratch(builder);
    for (const int pairing : {0, BAM_FPAIRED | BAM_FREAD1, BAM_FPAIRED | BAM_FREAD2, BAM_FPAIRED | BAM_FMUNMAP}) {
        for (ReadSpec s : edgeReads()) {
            s.flag = (s.flag & ~(BAM_FPAIRED | BAM_FREAD1 | BAM_FREAD2)) | pairing;
            auto r = makeRead(s);
            byTally.handleRead(r.get(), kRef, kRefStart);
            byScratch.handleRead(r.get(), kRef, kRefStart);
        }
    }
    byTally.finalize();
    byScratch.finalize();
    std::vector<std::vector<std::string>> a, b;
    byTally.getLines(a);
    byScratch.getLines(b);
    ASSERT_EQ(1u, a.size());
    EXPECT_EQ(4u, a[0].size()) << "three pair categories and the unpaired one";
    EXPECT_EQ(b, a);
}

}  // namespace
