// Per-sample medians of fragment length, base quality, end distance and mapping quality of the
// reads that favour each allele.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include "algo/annotator/read_annotators.h"
#include "readdata/bam/bam_test_util.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

struct ReadSpec {
    const char* cigar;
    int pos;
    int isize;
    int mapq;
    int siteQual;  // quality of every base (the site's included)
    int allele;    // the allele its likelihood row favours (-1: a NaN row)
    int sample;    // read group
    double margin = 5;
};

std::unique_ptr<BAMRead> makeRead(const ReadSpec& s, const ReadGroupInfo* rg) {
    auto c = bamtest::parseCigar(s.cigar);
    int len = 0;
    for (uint32_t e : c)
        if (bam_cigar_type(bam_cigar_op(e)) & 1) len += (int)bam_cigar_oplen(e);
    std::string seq(len, 'A'), q(len, (char)s.siteQual);
    bam1_t* b = bam_init1();
    EXPECT_EQ(0, bam_set_record(b, "r", 1, 0, 0, s.pos, s.pos + 1, s.mapq, (int)c.size(), c.data(), 0, s.pos + 200,
                                s.isize, len, seq.c_str(), q.c_str(), 0, nullptr));
    auto r = std::make_unique<BAMRead>(b, rg, false, 0);
    bam_destroy1(b);
    return r;
}

// Runs the annotator at pos 1030 with REF A and ALTs alts over the reads; returns the sample
// column of the record ("KEY=v1,v2;..." in key order) of each sample.
std::vector<std::string> annotate(const std::vector<ReadSpec>& specs, std::vector<Allele> alts, int samples = 1) {
    static const AnnotationHeaderRecord empty[] = {{0, nullptr, nullptr, nullptr, nullptr}};
    MedianMetricsAnnotator a(empty, false);
    a.format = {"MFRL", "MBQ", "MPOS", "MMQ"};
    std::vector<ReadGroupInfo> rgs(2);
    rgs[0].sampleIndex = 0;
    rgs[1].sampleIndex = 1;
    std::vector<std::unique_ptr<BAMRead>> reads;
    std::vector<ReadClip> clips;
    std::vector<double> lik;
    const size_t width = alts.size() + 1;
    for (const ReadSpec& s : specs) {
        reads.push_back(makeRead(s, &rgs[s.sample]));
        ReadClip c;
        c.read = reads.back().get();
        c.soff = 0;
        c.eoff = c.read->length;
        c.sloc = c.read->start;
        c.eloc = c.read->end;
        clips.push_back(c);
        std::vector<double> row(width, -s.margin);
        if (s.allele < 0)
            row[0] = std::nan("");
        else
            row[s.allele] = 0;
        lik.insert(lik.end(), row.begin(), row.end());
    }
    const Allele ref{"A", 1, 0};
    std::vector<std::string> names = {"s0", "s1"};
    names.resize(samples);
    std::vector<int> index = {0, 1};
    index.resize(samples);
    AnnotationContext ctx;
    ctx.pos = 1030;
    ctx.ref = &ref;
    ctx.alts = &alts;
    ctx.reads = &clips;
    ctx.readLikelihoods = lik.data();
    ctx.sampleNames = &names;
    ctx.sampleIndex = &index;
    VCFRecord rec;
    a.annotate(rec, ctx);
    std::vector<std::string> out;
    for (const std::string& n : names) {
        std::string text;
        for (const auto& [key, values] : rec.samples[n]) {
            if (!text.empty()) text += ';';
            text += key + '=';
            for (size_t i = 0; i < values.size(); ++i) text += (i ? "," : "") + values[i];
        }
        out.push_back(text);
    }
    return out;
}

TEST(MedianMetrics, Median) {
    struct Row {
        std::vector<int> v;
        int want;
    } rows[] = {{{}, 0}, {{5}, 5}, {{301, 300}, 301}, {{1, 2}, 2}, {{4, 1, 3, 2}, 3}, {{7, 1, 4}, 4}, {{2, 2}, 2}};
    for (Row& r : rows) EXPECT_EQ(r.want, MedianMetricsAnnotator::median(r.v));
}

TEST(MedianMetrics, SiteOffsetAndEndDistance) {
    ReadGroupInfo rg;
    struct Row {
        const char* cigar;
        int pos;
        int wantOffset;  // at 1030
        int wantDistance;
    } rows[] = {
        {"100M", 1000, 30, 30},
        {"20M", 1012, 18, 1},         // near the end: 18 before, 1 after
        {"5S95M", 1000, 35, 30},      // soft-clipped bases count in the length, not before the site
        {"10M2D20M", 1020, -1, 0},    // 1030 lies in the deletion
        {"10M2D20M", 1018, 10, 12},   // first base after a deletion: the deleted positions count before it
        {"5S20M", 1032, 3, 0},        // in the leading soft clip, before the aligned start
        {"2S20M", 1035, -1, 0},       // before the soft clip's bases
        {"10M5I10M", 1020, 15, 9},    // an insertion before the site does not count
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cigar + std::string(" at ") + std::to_string(r.pos));
        auto read = makeRead({r.cigar, r.pos, 0, 60, 30, 0, 0}, &rg);
        const int off = MedianMetricsAnnotator::siteOffset(*read, 1030);
        EXPECT_EQ(r.wantOffset, off);
        if (off >= 0) {
            EXPECT_EQ(r.wantDistance, MedianMetricsAnnotator::endDistance(*read, off));
        }
    }
}

TEST(MedianMetrics, ReadsPerAlleleAndSample) {
    const std::vector<Allele> alts = {{"T", 1, 0}, {"G", 1, 0}};
    // REF reads: insert sizes 300 and -301 (absolute) give 301. ALT T: three reads.
    std::vector<ReadSpec> reads = {
        {"100M", 1000, 300, 60, 30, 0, 0},
        {"100M", 1000, -301, 60, 30, 0, 0},
        {"100M", 1000, 250, 50, 20, 1, 0},
        {"100M", 1010, 260, 60, 30, 1, 0},
        {"100M", 1020, -270, 40, 40, 1, 0},
        // Not used: mapping quality 0 and 255, a NaN row, a weak margin.
        {"100M", 1000, 999, 0, 10, 1, 0},
        {"100M", 1000, 999, 255, 10, 1, 0},
        {"100M", 1000, 999, 60, 10, -1, 0},
        {"100M", 1000, 999, 60, 10, 1, 0, 0.1},
        // Other sample.
        {"100M", 1000, 500, 33, 33, 2, 1},
    };
    auto out = annotate(reads, alts, 2);
    // T: MBQ median of 20, 30, 40; MPOS of 30, 20, 10; MMQ of 50, 60, 40. G: no reads, all 0.
    EXPECT_EQ("MBQ=30,0;MFRL=301,260,0;MMQ=50,0;MPOS=20,0", out[0]);
    EXPECT_EQ("MBQ=0,33;MFRL=0,0,500;MMQ=0,33;MPOS=0,30", out[1]);
}

TEST(MedianMetrics, SiteInDeletionAndDroppedAllele) {
    // The site inside a read's deletion: its fragment length and mapping quality count, no MBQ
    // or MPOS value.
    const std::vector<Allele> alts = {{"T", 1, 0}, {"G", 0, 0}};
    auto out = annotate({{"10M2D20M", 1020, 400, 45, 30, 1, 0}}, alts);
    EXPECT_EQ("MBQ=0;MFRL=0,400;MMQ=45;MPOS=0", out[0]);
    // Without read records nothing is written.
    static const AnnotationHeaderRecord empty[] = {{0, nullptr, nullptr, nullptr, nullptr}};
    MedianMetricsAnnotator a(empty, false);
    a.format = {"MFRL", "MBQ", "MPOS", "MMQ"};
    AnnotationContext ctx;
    std::vector<Allele> one = {{"T", 1, 0}};
    ctx.alts = &one;
    VCFRecord rec;
    a.annotate(rec, ctx);
    EXPECT_TRUE(rec.samples.empty());
}

}  // namespace
