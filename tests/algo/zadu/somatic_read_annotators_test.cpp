// The tumour/normal caller's read-count annotators (DP, AD, F1R2, F2R1) and the strand-artifact
// scores: which reads count for which allele, the worked examples of the strand model, and the
// quadrature rules against numpy's leggauss.
// concurrency tests: StrandArtifactTable.ConcurrentFirstUseGivesOneTable
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "algo/zadu/somatic_read_annotators.h"
#include "algo/zadu/strand_artifact_annotator.h"
#include "algo/realign/realign_test_util.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"
#include "support/test_files.h"

using realigntest::Fields;

namespace {

// Reads of two samples (tumour index 0, normal 1), each with one likelihood row.
struct Site {
    ReadGroupInfo tumor, normal;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    // Likelihoods of the reads laid end to end, REF first and then one value per entry of alts,
    // removed ALTs included. context() passes only the bare pointer, so a row of another length
    // would shift the rows of the reads after it.
    std::vector<double> rows;
    std::vector<Allele> alts;
    // names[i] has the sample index index[i]. The order is the reverse of the sample indexes, so
    // code that took a position in names for a sample index would swap the two columns.
    std::vector<std::string> names{"NORMAL", "TUMOR"};
    std::vector<int> index{1, 0};
    Site() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
    }
    void add(bool isTumor, int flag, int mapq, std::vector<double> row) {
        Fields f;
        f.name = "r" + std::to_string(owned.size());
        f.flag = flag;
        f.mapq = mapq;
        f.seq = "ACGTACGTAC";
        f.cigar = "10M";
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), isTumor ? &tumor : &normal, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        c.eoff = 10;
        c.eloc = 10;
        clips.push_back(c);
        rows.insert(rows.end(), row.begin(), row.end());
    }
    // The context holds pointers into this Site. Take it after the last add(), since growing rows
    // can move the buffer that readLikelihoods points to, and keep the Site alive while the
    // context is used.
    AnnotationContextDuoweft2 context() const {
        AnnotationContextDuoweft2 ctx;
        ctx.alts = &alts;
        ctx.reads = &clips;
        ctx.readLikelihoods = rows.data();
        ctx.sampleNames = &names;
        ctx.sampleIndex = &index;
        ctx.tumorSampleIndex = 0;
        ctx.normalSampleIndex = 1;
        return ctx;
    }
};

// Makes an annotator with all the fields of its table requested. The table ends at an entry whose
// ID is null; kind 1 goes into the info set, any other kind into the format set.
template <class T>
std::unique_ptr<T> enabled(const AnnotationHeaderRecord* table) {
    auto a = std::make_unique<T>(table, false);
    for (const AnnotationHeaderRecord* r = table; r->ID; ++r) (r->kind == 1 ? a->info : a->format).insert(r->ID);
    return a;
}

std::string joined(const std::vector<std::string>& v) {
    std::string s;
    for (size_t i = 0; i < v.size(); ++i) s += (i ? "," : "") + v[i];
    return s;
}

const double kNaN = std::nan("");

}  // namespace

TEST(SomaticReadAnnotators, SupportingAlleleByMarginAndTies) {
    // A removed ALT is an Allele of length 0. It keeps its column in the rows: with {dropped, g}
    // the row {-1.0, 0.0, -0.5} has its 0.0 skipped, g beats REF by 0.5, and the answer is 2, not
    // 1.
    const Allele c{"C", 1, 0}, g{"G", 1, 0}, dropped{"T", 0, 0};
    struct Case {
        std::vector<Allele> alts;
        std::vector<double> row;
        // Index of the supported allele as the row counts it: 0 for REF, i + 1 for alts[i], and -1
        // when no allele wins by more than 0.2.
        int want;
        const char* why;
    } cases[] = {
        {{c}, {-1.0, 0.0}, 1, "ALT clearly better"},
        {{c}, {0.0, -1.0}, 0, "REF clearly better"},
        {{c}, {0.0, -0.2}, -1, "a margin of exactly 0.2 does not count"},
        {{c}, {-0.2001, 0.0}, 1, "just above 0.2"},
        {{c, g}, {-1.0, 0.0, -0.00005}, -1, "two ALTs within 1e-4: the earlier stays best, not by 0.2"},
        {{c, g}, {-1.0, -0.5, 0.0}, 2, "the later ALT wins"},
        {{dropped, g}, {-1.0, 0.0, -0.5}, 2, "a removed ALT takes no part"},
    };
    for (const Case& k : cases) EXPECT_EQ(somaticSupportedAllele(k.row.data(), k.alts), k.want) << k.why;
}

TEST(SomaticReadAnnotators, DepthAlleleDepthsAndOrientationPerColumn) {
    Site s;
    const Allele c{"C", 1, 0}, dropped{"T", 0, 0};
    // The removed ALT comes first, so C is in column 2 of the rows but is the second value of AD.
    // Using the row column as the output position would fail here.
    s.alts = {dropped, c};
    // Forward first mates and reverse second mates are F1R2 (the strand bit differs from the
    // first-mate bit); reverse first mates and forward second mates F2R1.
    s.add(true, BAM_FPAIRED | BAM_FREAD1, 60, {-3, -9, 0});                 // C, F1R2
    s.add(true, BAM_FPAIRED | BAM_FREAD2 | BAM_FREVERSE, 60, {-3, -9, 0});  // C, F1R2
    s.add(true, BAM_FPAIRED | BAM_FREAD1 | BAM_FREVERSE, 60, {0, -9, -3});  // REF, F2R1
    s.add(true, BAM_FPAIRED | BAM_FREAD1, 0, {-3, -9, 0});                  // MQ 0: DP only
    s.add(true, BAM_FPAIRED | BAM_FREAD1, 255, {-3, -9, 0});                // MQ 255: DP only
    s.add(true, BAM_FPAIRED | BAM_FREAD1, 60, {kNaN, -9, 0});               // not at the site
    // Normal: two reference reads.
    s.add(false, BAM_FPAIRED | BAM_FREAD1, 60, {0, -9, -3});
    s.add(false, BAM_FPAIRED | BAM_FREAD2, 60, {0, -9, -0.1});  // not by 0.2: uncounted
    const AnnotationContextDuoweft2 ctx = s.context();
    VCFRecord rec;
    enabled<duoweft2::CoverageAnnotator>(duoweft2::kCoverageTable)->annotate(rec, ctx);
    enabled<duoweft2::AlleleDepthAnnotator>(duoweft2::kAlleleDepthTable)->annotate(rec, ctx);
    enabled<duoweft2::OxoGReadCountsAnnotator>(duoweft2::kOxoGTable)->annotate(rec, ctx);
    // Eight reads were added and the one whose row starts with NaN is left out. DP spans both
    // samples and looks at neither mapping quality nor margin.
    EXPECT_EQ(joined(rec.INFO["DP"]), "7");
    EXPECT_EQ(joined(rec.getFormat("TUMOR", "AD")), "1,2") << "one value per kept ALT";
    EXPECT_EQ(joined(rec.getFormat("NORMAL", "AD")), "1,0");
    // The two orientations add up to AD allele by allele: 0,2 here plus 1,0 below gives the
    // tumour's 1,2.
    EXPECT_EQ(joined(rec.getFormat("TUMOR", "F1R2")), "0,2");
    EXPECT_EQ(joined(rec.getFormat("TUMOR", "F2R1")), "1,0");
    EXPECT_EQ(joined(rec.getFormat("NORMAL", "F1R2")), "1,0");
    EXPECT_EQ(joined(rec.getFormat("NORMAL", "F2R1")), "0,0");
}

TEST(SomaticReadAnnotators, TumourOnlyHasOneColumnAndNoReadsNoFormat) {
    Site s;
    const Allele c{"C", 1, 0};
    s.alts = {c};
    s.names = {"TUMOR"};
    s.index = {0};
    s.add(true, 0, 60, {-3, 0});
    s.add(false, 0, 60, {-3, 0});
    AnnotationContextDuoweft2 ctx = s.context();
    VCFRecord rec;
    enabled<duoweft2::AlleleDepthAnnotator>(duoweft2::kAlleleDepthTable)->annotate(rec, ctx);
    EXPECT_EQ(joined(rec.getFormat("TUMOR", "AD")), "0,1");
    EXPECT_EQ(rec.samples.size(), 1u);
    VCFRecord none;
    // With a null read list the annotators must leave the record untouched instead of writing
    // zeros: no DP in INFO and no sample column.
    ctx.reads = nullptr;
    enabled<duoweft2::CoverageAnnotator>(duoweft2::kCoverageTable)->annotate(none, ctx);
    enabled<duoweft2::AlleleDepthAnnotator>(duoweft2::kAlleleDepthTable)->annotate(none, ctx);
    EXPECT_TRUE(none.INFO.empty());
    EXPECT_TRUE(none.samples.empty());
}

// ---- strand artifact ----

namespace {

std::string fmt3(const double* v, bool written = true) {
    if (!written) return "-";
    return StrandArtifactAnnotator::formatValue(v[0]) + "," + StrandArtifactAnnotator::formatValue(v[1]) + "," +
           StrandArtifactAnnotator::formatValue(v[2]);
}

}  // namespace

TEST(StrandArtifactAnnotator, WorkedExamplesAndUnderflow) {
    growLog10Tables(1000);
    struct Case {
        // The third fraction is plain arithmetic on the four counts: {20, 8, 20, 0} gives (8 + 0)
        // / (20 + 20) = 0.200, and the deep case gives 500500000 / 2000000000 = 0.25025, printed
        // as 0.250.
        StrandArtifactAnnotator::Counts c;
        const char* post;
        const char* mapAf;
    } cases[] = {
        // No informative read: the priors, grid ties give 0, and no fraction of 0 reads.
        {{0, 0, 0, 0}, "0.025,0.025,0.950", "0.000,0.000,."},
        {{20, 8, 20, 0}, "0.538,0.003,0.460", "0.000,0.200,0.200"},
        {{20, 4, 20, 4}, "0.017,0.017,0.967", "0.176,0.176,0.200"},
        // So deep that every product underflows: no posterior, and the first grid point.
        {{1000000000, 0, 1000000000, 500500000}, "-", "0.000,0.000,0.250"},
    };
    for (const Case& k : cases) {
        const StrandArtifactAnnotator::Scores s = StrandArtifactAnnotator::score(k.c);
        EXPECT_EQ(fmt3(s.post, s.written), k.post) << k.c.nF << " " << k.c.aF << " " << k.c.nR << " " << k.c.aR;
        EXPECT_EQ(fmt3(s.mapAf), k.mapAf) << k.c.nF << " " << k.c.aF << " " << k.c.nR << " " << k.c.aR;
    }
}

TEST(StrandArtifactAnnotator, AnnotatesTheTumourForTheLargestTlod) {
    growLog10Tables(1000);
    Site s;
    const Allele c{"C", 1, 0}, g{"G", 1, 0};
    s.alts = {c, g};
    // 20 forward tumour reads, 8 for G (the ALT with the larger TLOD), 2 for C; 20 reverse for REF.
    for (int i = 0; i < 20; ++i)
        s.add(true, 0, 60, i < 8 ? std::vector<double>{-3, -3, 0} : i < 10 ? std::vector<double>{-3, 0, -3}
                                                                           : std::vector<double>{0, -3, -3});
    for (int i = 0; i < 20; ++i) s.add(true, BAM_FREVERSE, 60, {0, -3, -3});
    // These three reads all support G on the reverse strand, so counting just one of them would
    // show: the third fraction would become 9/41 = 0.220 instead of 8/40 = 0.200.
    s.add(true, BAM_FREVERSE, 255, {-3, -3, 0});   // ignored: MQ 255
    s.add(true, BAM_FREVERSE, 60, {kNaN, -3, 0});  // ignored: not counted at the site
    s.add(false, BAM_FREVERSE, 60, {-3, -3, 0});   // ignored: the normal's
    VCFRecord rec;
    // The annotator chooses its ALT by these values, one per ALT in the order of alts, so they
    // must be in the record before annotate() runs. 12.50 is the second and selects G.
    rec.addInfo("TLOD", "%s", "4.00");
    rec.addInfo("TLOD", "%s", "12.50");
    auto a = enabled<StrandArtifactAnnotator>(StrandArtifactAnnotator::kTable);
    a->annotate(rec, s.context());
    // Same result as the worked example {20, 8, 20, 0}. The two reads for C support neither REF
    // nor G but still count in the total; without them the third fraction would be 8/38 = 0.211.
    EXPECT_EQ(joined(rec.getFormat("TUMOR", "SA_POST_PROB")), "0.538,0.003,0.460");
    EXPECT_EQ(joined(rec.getFormat("TUMOR", "SA_MAP_AF")), "0.000,0.200,0.200");
    EXPECT_TRUE(rec.getFormat("NORMAL", "SA_POST_PROB").empty());
    // Without informative reads the third fraction is written ".", never "nan".
    Site empty;
    empty.alts = {c};
    empty.add(true, 0, 0, {-3, 0});
    VCFRecord r2;
    a->annotate(r2, empty.context());
    EXPECT_EQ(joined(r2.getFormat("TUMOR", "SA_MAP_AF")), "0.000,0.000,.");
}

TEST(StrandArtifactTable, NodesAndWeightsMatchNumpyLeggauss) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    // Prints one line per n, the n nodes and then the n weights, 10100 numbers in all. repr writes
    // enough digits to read back the same double.
    const std::string cmd = testsupport::python3() +
                            " -c 'import numpy\nfor n in range(1, 101):\n x, w = numpy.polynomial.legendre.leggauss(n)\n"
                            " print(\" \".join(repr(float(v)) for v in list(x) + list(w)))'";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[65536];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, got);
    ASSERT_EQ(pclose(p), 0);
    const char* q = out.c_str();
    for (size_t n = 1; n <= 100; ++n) {
        const auto& x = StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(n);
        const auto& w = StrandArtifactAnnotator::Gauss_Legendre::get_weight(n);
        ASSERT_EQ(x.size(), n);
        ASSERT_EQ(w.size(), n);
        // strtod skips blanks and newlines, so the cursor q walks through the whole output. Values
        // are compared position by position, so the tables must list their nodes in numpy's
        // ascending order.
        for (size_t i = 0; i < 2 * n; ++i) {
            char* end = nullptr;
            const double want = std::strtod(q, &end);
            ASSERT_NE(end, q) << "numpy printed too few values at n = " << n;
            q = end;
            const double mine = i < n ? x[i] : w[i - n];
            EXPECT_NEAR(mine, want, 1e-13) << "n = " << n << (i < n ? " node " : " weight ") << i % n;
        }
    }
    EXPECT_THROW(StrandArtifactAnnotator::Gauss_Legendre::get_weight(101), std::logic_error);
}

TEST(StrandArtifactTable, ConcurrentFirstUseGivesOneTable) {
    // Sized before the threads start and never resized; each thread writes only its own element,
    // so no lock is needed.
    std::vector<const double*> seen(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t, &seen] {
            double sum = 0;
            for (size_t n = 100; n >= 1; --n) sum += StrandArtifactAnnotator::Gauss_Legendre::get_weight(n)[0];
            (void)sum;
            seen[t] = StrandArtifactAnnotator::Gauss_Legendre::get_abscissa(57).data();
        });
    for (auto& th : threads) th.join();
    // Compares addresses, not values: threads that had each built a table of their own would hold
    // equal numbers at different places. The joins above make the elements ready to read.
    for (const double* s : seen) EXPECT_EQ(s, seen[0]);
}
