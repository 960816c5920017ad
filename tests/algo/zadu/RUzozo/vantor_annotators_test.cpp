// The annotators of Vantor's small-variant detector: the builders serve the detector only and in
// their fixed order; the per-sample rank sums with the mean end distance and neighbouring quality
// (informative reads, the MAPQ rule outside the normal, deletions, short fragments, clipping); the
// negative repeat count, which writes no repeat (a fixture of that fault); the debug switches that
// stay on, set and read from several threads.
// concurrency tests: VantorAnnotators.DebugSwitchesAcrossThreads
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include "algo/algo.h"
#include "algo/annotator/read_annotators.h"
#include "algo/annotator/standard_annotators.h"
#include "algo/zadu/RUzozo/vantor_annotators.h"
#include "algo/realign/realign_test_util.h"
#include "algo/zadu/RUzozo/duoweft_novo.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/fa_handle.h"

using realigntest::Fields;

namespace {

// The cast only satisfies the char* element type of an argument array. The text is still a string
// literal, so writing through the returned pointer is undefined behaviour.
char* algoName(const char* n) { return const_cast<char*>(n); }

// The base reads its arguments before a member array would be set: they live outside the object.
char* plainArgv[] = {algoName("Plain"), nullptr};

// An Algo that is not the detector, used to see that the builders score 0 for it. accumulate drops
// its input and createEngine returns null, so it can be asked about but not run.
class PlainAlgo : public Algo {
public:
    // The count 1 covers the name alone; the null after it in plainArgv is the usual argument
    // terminator and is not counted.
    PlainAlgo() : Algo(nullptr, 1, plainArgv) {}
    void accumulate(const Shard*, std::unique_ptr<Result>) override {}
    std::unique_ptr<Engine> createEngine(AlgoContext*) override { return nullptr; }
};

// The integrated caller's small-variant detector itself, tumour-only over the small test BAM.
struct Detector {
    // Declaration order matters from here on: ctx and algo hold or receive raw pointers to ref,
    // input and reads. C++ destroys members in reverse order, so what is pointed to must be
    // declared before what points to it.
    std::unique_ptr<FAHandle> ref = std::make_unique<FAHandle>(MORVATEL_TEST_DATA "/bam/ref.fa");
    std::unique_ptr<BAMHandle> input{openBamInput(MORVATEL_TEST_DATA "/bam/sample.bam", nullptr, true)};
    std::unique_ptr<ReadCache> reads;
    AlgoContext ctx;
    std::unique_ptr<DuoweftNovo> algo;
    Detector() {
        // The cache gets input as a bare pointer and does not share its unique_ptr, so input has
        // to outlive reads.
        reads = std::make_unique<ReadCache>(std::vector<BAMHandle*>{input.get()}, nullptr);
        ctx.reference = ref.get();
        ctx.reads = reads.get();
        DuoweftNovoBase::Names names;
        names.tumorSample = "sample1";
        names.output = "unused.vcf.gz";
        // ctx must have its reference and reads set before this line, because the detector
        // receives its address during construction.
        algo = std::make_unique<DuoweftNovo>(&ctx, "Vantor", DuoweftNovoBase::Param(),
                                             DuoweftNovoBase::SynThresholds(), names);
    }
    // Takes the detector down first and the read cache second, while input, ref and ctx are still
    // alive; those go afterwards with the remaining members.
    ~Detector() {
        algo.reset();
        reads.reset();
    }
};

// One site at 0-based 104; columns TUMOR (sample 0) and NORMAL (sample 1); one ALT.
struct Site {
    // The reads added later are built with the address of one of these two groups, so a Site must
    // stay where it is once it has reads: a copy's reads would still point at the groups of the
    // source.
    ReadGroupInfo tumor, normal;
    // Owns the reads that clips refers to by plain pointer. Each read is a separate heap object,
    // so growing this vector does not move it.
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    // The likelihoods of all reads in one flat array, read after read, each row holding REF first
    // and then one value per entry of alts. With one ALT that is two values per read.
    std::vector<double> rows;
    std::vector<int> flags;
    std::vector<std::string> names{"TUMOR", "NORMAL"};
    std::vector<int> index{0, 1};
    std::string refText = "A", altText = "G", window;
    std::vector<Allele> alts;
    VCFRecord rec;
    AnnotationContextRUzozo ctx;

    Site() {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        // Ten reference bases standing for 100 to 109, as context() puts the window's start at
        // 100. The site is therefore window index 4.
        window = std::string(10, 'C');
        // A 20M read starting at 100 has this site at read offset 4, the index whose quality add()
        // sets from siteQual.
        rec.pos = 104;
        rec.end = 105;
        // Alleles are built from the address and length of the text members, so a test that
        // changes refText or altText has to build REF, alts and rec.ALT anew, as the repeat test
        // does.
        rec.REF = Allele{refText.data(), 1, 0};
        alts = {Allele{altText.data(), 1, 0}};
        rec.ALT = alts;
    }
    // Describes one read for add(). The tests fill it with designated initialisers, which C++
    // accepts only in declaration order, so reordering these fields breaks them.
    struct ReadSpec {
        bool tumor = true;
        bool alt = false;     // the row favours the ALT (else the REF) by 3
        int siteQual = 30;    // the base quality at the site's offset (4 for a read at 100)
        int otherQual = 20;   // every other base
        int mapq = 60;
        int pos = 100;
        std::string cigar = "20M";
        int flag = 0;
        // A negative value means no mate: add() then also sets the mate's contig to -1 instead of
        // 0.
        int mpos = -1;
        int isize = 0;
        // The part of the read left after clipping, as a half-open range of read offsets. With 2
        // and 20 the first two bases are clipped; with 0 and 17 the last three are.
        int soff = 0, eoff = 20;
        // How far the favoured allele's likelihood lies above the other's. The tests use 0.2 and
        // 0.21 to sit on and just over the limit for an informative read.
        double margin = 3.0;
        std::vector<double> row;  // the whole likelihood row, when given
    };
    // Appends one read to owned, clips, rows and flags together; the four must stay in step
    // because the annotators get clips, rows and flags as parallel arrays. Call it before
    // context(), as growth can move the arrays that context() points into.
    void add(const ReadSpec& s) {
        Fields f;
        // Names run r0, r1 and so on in order of adding. The debug switch test expects r0 in the
        // printed line.
        f.name = "r" + std::to_string(clips.size());
        f.pos = s.pos;
        f.mapq = s.mapq;
        f.flag = s.flag;
        f.cigar = s.cigar;
        f.mtid = s.mpos >= 0 ? 0 : -1;
        f.mpos = s.mpos;
        f.isize = s.isize;
        f.seq = std::string(20, 'A');
        // Qualities are stored as plain numbers cast to char, without the offset of 33 used in
        // text formats.
        f.qual = std::string(20, (char)s.otherQual);
        // The index is fixed whatever the start. A read at 96 has the site at offset 8, so its
        // base there has otherQual, and siteQual lands on a neighbouring position.
        f.qual[4] = (char)s.siteQual;
        realigntest::RecordPtr b = realigntest::record(f);
        // The group passed here ties the read to its sample: tumor carries sample index 0 and
        // normal 1, matching the order of names.
        owned.emplace_back(new BAMRead(b.get(), s.tumor ? &tumor : &normal, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        c.soff = s.soff;
        c.eoff = s.eoff;
        c.sloc = (Locus)s.pos;
        c.eloc = (Locus)s.pos + 20;
        clips.push_back(c);
        if (!s.row.empty()) {
            // A given row goes in unchanged, so it must have one value for REF and one for each
            // entry of alts; a shorter one would shift the rows of all later reads.
            rows.insert(rows.end(), s.row.begin(), s.row.end());
        } else {
            // REF comes first. With a margin of 3 an ALT read gets -3, 0 and a REF read 0, -3; the
            // better allele is at 0 in both.
            rows.push_back(s.alt ? -s.margin : 0.0);
            rows.push_back(s.alt ? 0.0 : -s.margin);
        }
        // The same bit as flagMask in context(), so every added read carries the masked flag.
        // Change both together.
        flags.push_back(0x80);
    }
    // Points the context at this site's current data and sets the position back to 104. Call it
    // after the last add(), and make any change to ctx.pos or ctx.switches that must last after
    // it. It does not clear the results annotators leave in ctx, so these can be read after
    // several annotators have run.
    const AnnotationContextRUzozo& context() {
        ctx.pos = 104;
        ctx.ref = &rec.REF;
        ctx.alts = &alts;
        ctx.reads = &clips;
        ctx.readLikelihoods = rows.data();
        ctx.refStart = 100;
        // Exclusive end, taken from the window's size so that a test may replace the window with a
        // longer one; the start stays 100.
        ctx.refEnd = 100 + (int)window.size();
        ctx.refWindow = window.data();
        ctx.refWindowEnd = window.data() + window.size();
        ctx.sampleNames = &names;
        ctx.sampleIndex = &index;
        ctx.eventIndex = 0;
        ctx.readFlags = &flags;
        ctx.flagMask = 0x80;
        ctx.tumorSampleIndex = 0;
        ctx.normalSampleIndex = 1;
        return ctx;
    }
    // Joins the values of one sample and key with commas. An absent or empty entry gives "-",
    // which is how the tests express that nothing was written.
    std::string format(const char* sample, const char* key) const {
        std::string s;
        for (const std::string& v : rec.getFormat(sample, key)) s += (s.empty() ? "" : ",") + v;
        return s.empty() ? "-" : s;
    }
    // Like format() for INFO, except that a key present without values gives "set", so a bare flag
    // such as STR can be told from a missing one.
    std::string info(const char* key) const {
        auto it = rec.INFO.find(key);
        if (it == rec.INFO.end()) return "-";
        std::string s;
        for (const std::string& v : it->second) s += (s.empty() ? "" : ",") + v;
        return s.empty() ? "set" : s;
    }
};

// Runs one annotator with every key of its table requested. It calls context() itself, so
// overrides made on ctx beforehand are lost for the fields that context() sets.
template <class T>
void annotate(const AnnotationHeaderRecord* table, Site& s) {
    T a(table, false);
    // The table ends at the entry whose ID is null. Kind 1 goes to the INFO keys, any other kind
    // to the FORMAT keys.
    for (const AnnotationHeaderRecord* r = table; r->ID; ++r) (r->kind == 1 ? a.info : a.format).insert(r->ID);
    a.annotate(s.rec, s.context());
}

// Gives the expected text of a rank sum from hand-derived integer lists, in the annotator's three
// decimals. NaN, the result for an empty list, becomes "-" to match what format() returns for an
// unwritten value.
std::string z3(std::vector<int> alt, std::vector<int> ref) {
    const int direction = -1;
    const double z = rankSum(&direction, alt, ref);
    if (std::isnan(z)) return "-";
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", z);
    return b;
}

}  // namespace

TEST(VantorAnnotators, BuildersServeTheDetectorOnlyInTheirOrder) {
    PlainAlgo plain;
    Detector made;
    Algo& detector = *made.algo;
    // One expected registration: kind 1 is looked up among the INFO builders and 2 among the
    // FORMAT builders. The type is kept by reference, which is fine because type_info objects live
    // until the program ends.
    struct Row {
        int kind;
        const char* id;
        int rank;
        const std::type_info& type;
    } rows[] = {
        {1, "RPA", vantor::RANK_TANDEM_REPEAT, typeid(duoweft::TandemRepeatAnnotator)},
        {1, "RU", vantor::RANK_TANDEM_REPEAT, typeid(duoweft::TandemRepeatAnnotator)},
        {1, "STR", vantor::RANK_TANDEM_REPEAT, typeid(duoweft::TandemRepeatAnnotator)},
        {2, "AD", vantor::RANK_DEPTH_PER_ALLELE, typeid(duoweft::DepthPerAlleleAnnotator)},
        {2, "QSS", vantor::RANK_QUAL_SUM_PER_ALLELE, typeid(duoweft::BaseQualSumPerAlleleAnnotator)},
        {2, "BaseQRankSumPS", vantor::RANK_RANK_SUM_PER_SAMPLE, typeid(vantor::RankSumPerSampleAnnotator)},
        {2, "ClippingRankSumPS", vantor::RANK_RANK_SUM_PER_SAMPLE, typeid(vantor::RankSumPerSampleAnnotator)},
        {2, "MQRankSumPS", vantor::RANK_RANK_SUM_PER_SAMPLE, typeid(vantor::RankSumPerSampleAnnotator)},
        {2, "ReadPosRankSumPS", vantor::RANK_RANK_SUM_PER_SAMPLE, typeid(vantor::RankSumPerSampleAnnotator)},
        {2, "ReadPosEndDistPS", vantor::RANK_RANK_SUM_PER_SAMPLE, typeid(vantor::RankSumPerSampleAnnotator)},
        {2, "NBQPS", vantor::RANK_RANK_SUM_PER_SAMPLE, typeid(vantor::RankSumPerSampleAnnotator)},
        {2, "ALT_F1R2", vantor::RANK_OXOG_READ_COUNTS, typeid(duoweft::OxoGReadCountsAnnotator)},
        {2, "ALT_F2R1", vantor::RANK_OXOG_READ_COUNTS, typeid(duoweft::OxoGReadCountsAnnotator)},
        {2, "FOXOG", vantor::RANK_OXOG_READ_COUNTS, typeid(duoweft::OxoGReadCountsAnnotator)},
        {2, "REF_F1R2", vantor::RANK_OXOG_READ_COUNTS, typeid(duoweft::OxoGReadCountsAnnotator)},
        {2, "REF_F2R1", vantor::RANK_OXOG_READ_COUNTS, typeid(duoweft::OxoGReadCountsAnnotator)},
        {1, "MEDIAN_LEFT_OFFSET", vantor::RANK_POSITION_IN_READ, typeid(duoweft::PositionInReadAnnotator)},
        {1, "MEDIAN_RIGHT_OFFSET", vantor::RANK_POSITION_IN_READ, typeid(duoweft::PositionInReadAnnotator)},
        {1, "MAD_LEFT_OFFSET", vantor::RANK_POSITION_IN_READ, typeid(duoweft::PositionInReadAnnotator)},
        {1, "MAD_RIGHT_OFFSET", vantor::RANK_POSITION_IN_READ, typeid(duoweft::PositionInReadAnnotator)},
    };
    for (const Row& r : rows) {
        const auto& registry = r.kind == 1 ? infoBuilders() : formatBuilders();
        AnnotatorBuilder* b = chooseBuilder(registry, r.id, &detector);
        ASSERT_NE(b, nullptr) << r.id;
        EXPECT_EQ(b->rank, r.rank) << r.id;
        // The two scores are what separates the callers: 10 offers the builder to the detector, 0
        // withholds it from the plain algo.
        EXPECT_EQ(b->score(&detector), 10) << r.id;
        EXPECT_EQ(b->score(&plain), 0) << r.id;
        std::unique_ptr<Annotator> a(b->create(false));
        ASSERT_NE(a, nullptr) << r.id;
        // typeid on a reference to a polymorphic object yields the type it was created as, not
        // Annotator. This name hides the outer Detector of the same name within the loop.
        const Annotator& made = *a;
        EXPECT_EQ(typeid(made), r.type) << r.id;
        std::unique_ptr<Annotator::RawData> raw(b->createRawData(r.id));
        EXPECT_NE(raw, nullptr) << r.id;
        // Another algo may well find a different builder for the same key, so null is not
        // required; what counts is that the rank lies outside the detector's range.
        AnnotatorBuilder* other = chooseBuilder(registry, r.id, &plain);
        EXPECT_TRUE(other == nullptr || other->rank < vantor::RANK_TANDEM_REPEAT || other->rank > vantor::RANK_POSITION_IN_READ)
            << r.id << ": another algo got the detector's builder";
    }
    // The strict chain proves the fixed order, and also that the first and last ranks really bound
    // the range used in the loop above.
    EXPECT_LT(vantor::RANK_TANDEM_REPEAT, vantor::RANK_DEPTH_PER_ALLELE);
    EXPECT_LT(vantor::RANK_DEPTH_PER_ALLELE, vantor::RANK_QUAL_SUM_PER_ALLELE);
    EXPECT_LT(vantor::RANK_QUAL_SUM_PER_ALLELE, vantor::RANK_RANK_SUM_PER_SAMPLE);
    EXPECT_LT(vantor::RANK_RANK_SUM_PER_SAMPLE, vantor::RANK_OXOG_READ_COUNTS);
    EXPECT_LT(vantor::RANK_OXOG_READ_COUNTS, vantor::RANK_POSITION_IN_READ);
}

TEST(VantorAnnotators, CalcRankSumIsTheRankSumOfBothLists) {
    // Grown before any rank sum is taken. The largest pair of lists in this test holds 60 values,
    // within the 100 asked for.
    growLog10Tables(100);
    const int direction = -1;
    EXPECT_TRUE(std::isnan(calcRankSum(&direction, {}, {1.0, 2.0})));
    EXPECT_TRUE(std::isnan(calcRankSum(&direction, {1.0}, {})));
    // When all 27 values tie, neither list ranks higher and the result is exactly 0, not NaN.
    EXPECT_EQ(calcRankSum(&direction, std::vector<double>(12, 7.0), std::vector<double>(15, 7.0)), 0.0);
    char z[32];
    // Complete separation of three against three is one of 20 possible splits. Half of that 1/20
    // is 0.025, the upper tail beyond 1.960. The sign is positive because the first list is the
    // higher one.
    std::snprintf(z, sizeof z, "%.3f", calcRankSum(&direction, {30, 30, 30}, {20, 20, 20}));
    EXPECT_STREQ(z, "1.960");
    // Values that differ only after the decimal point are distinct groups.
    const double fine = calcRankSum(&direction, {1.5, 1.5, 2.5, 3.5}, {1.25, 1.5, 2.0});
    // Only order and ties count, so these integers stand for the doubles above: 1.25 becomes 2,
    // the three 1.5 become 3, then 4, 5 and 7. Truncating the doubles instead would tie 1.25 with
    // 1.5.
    const double coarse = rankSum(&direction, {3, 3, 5, 7}, {2, 3, 4});
    EXPECT_DOUBLE_EQ(fine, coarse);
    // Large lists take the normal approximation, as the integer form does.
    std::vector<double> a, b;
    std::vector<int> ai, bi;
    // Gives values 0 to 10 in one list and 2 to 8 in the other, so there are ties both within and
    // between the lists.
    for (int i = 0; i < 30; ++i) {
        a.push_back(i % 11);
        ai.push_back(i % 11);
        b.push_back(i % 7 + 2);
        bi.push_back(i % 7 + 2);
    }
    EXPECT_DOUBLE_EQ(calcRankSum(&direction, a, b), rankSum(&direction, ai, bi));
}

TEST(VantorAnnotators, RankSumsPerSample) {
    growLog10Tables(100);
    using S = Site::ReadSpec;
    // Each case lists the tumour's reads and the text expected per key. Rank sums are given as the
    // ALT and REF lists they should be built from, so a wrong offset or a wrongly counted read
    // shows up as a different list.
    struct Case {
        const char* what;
        std::vector<S> reads;
        // Tumour values: BaseQ, MQ, ReadPos and Clipping rank sums, end distance, neighbour quality.
        std::string bq, mq, pos, clip, endDist, nbq;
        // Only the last case, whose two reads are both in the normal, expects a value here; the
        // default says the other cases leave the normal's column empty.
        std::string normalBq = "-";
    } cases[] = {
        {"ALT reads of higher quality",
         {{.alt = true, .siteQual = 30}, {.alt = true, .siteQual = 30}, {.alt = true, .siteQual = 30},
          {.siteQual = 20}, {.siteQual = 20}, {.siteQual = 20}},
         z3({30, 30, 30}, {20, 20, 20}), z3({60, 60, 60}, {60, 60, 60}), z3({4, 4, 4}, {4, 4, 4}),
         z3({0, 0, 0}, {0, 0, 0}), "4.000", "21.000"},
        {"mapping qualities; MAPQ 0 and 255 tumour reads left out",
         {{.alt = true, .mapq = 30}, {.alt = true, .mapq = 40}, {.mapq = 60}, {.mapq = 50}, {.alt = true, .mapq = 0},
          {.mapq = 255}},
         z3({30, 30}, {30, 30}), z3({30, 40}, {60, 50}), z3({4, 4}, {4, 4}), z3({0, 0}, {0, 0}), "4.000", "21.000"},
        {"a difference of exactly 0.2 is not informative; no ALT read: no rank sum, no NBQPS",
         {{.alt = true, .margin = 0.2}, {.siteQual = 25}, {.siteQual = 27}}, "-", "-", "-", "-", "4.000", "-"},
        {"read position from the nearer end; clipping outside the clip",
         {{.alt = true, .pos = 90, .soff = 2, .eoff = 20}, {.alt = true, .pos = 100, .soff = 0, .eoff = 17},
          {.pos = 96}, {.pos = 88}},
         z3({20, 30}, {20, 20}), z3({60, 60}, {60, 60}), z3({5, 4}, {8, 3}), z3({2, 3}, {0, 0}), "5.000",
         "20.476"},
        {"a short fragment ends before the site: no position values, clipping still counts",
         {{.alt = true, .flag = BAM_FPAIRED | BAM_FMREVERSE, .mpos = 100, .isize = 3}, {}}, "-", "-", "-",
         z3({0}, {0}), "4.000", "-"},
        {"the normal's poorly mapped reads count in its column",
         {{.tumor = false, .alt = true, .siteQual = 33, .mapq = 0}, {.tumor = false, .siteQual = 21, .mapq = 255}},
         "-", "-", "-", "-", "-", "-", z3({33}, {21})},
    };
    for (const Case& c : cases) {
        Site s;
        for (const S& r : c.reads) s.add(r);
        annotate<vantor::RankSumPerSampleAnnotator>(vantor::kRankSumPerSampleTable, s);
        // In the read position case the ALT list is 20, 30: the read at 90 has the site at offset
        // 14 with the ordinary quality 20, and the one at 100 has it at offset 4 with 30.
        EXPECT_EQ(s.format("TUMOR", "BaseQRankSumPS"), c.bq) << c.what;
        EXPECT_EQ(s.format("TUMOR", "MQRankSumPS"), c.mq) << c.what;
        // The distance is to the nearer end of the unclipped part. The read at 90 with range 2 to
        // 20 has the site at offset 14: 12 from the start and 19 - 14 = 5 from the end, so 5. The
        // read at 88 has offset 16 and gives 3.
        EXPECT_EQ(s.format("TUMOR", "ReadPosRankSumPS"), c.pos) << c.what;
        // Counts the bases outside the range: 2 + (20 - 20) = 2 for the first clipped read and 0 +
        // (20 - 17) = 3 for the second.
        EXPECT_EQ(s.format("TUMOR", "ClippingRankSumPS"), c.clip) << c.what;
        // The mean over informative ALT and REF reads together: (5 + 4 + 8 + 3) / 4 = 5. Hence a
        // value remains when no ALT read counts, as with the margin of 0.2.
        EXPECT_EQ(s.format("TUMOR", "ReadPosEndDistPS"), c.endDist) << c.what;
        // The mean quality over up to five bases on each side of the site and the site itself,
        // from ALT reads only. At offset 4 that is ten bases, (9 * 20 + 30) / 10 = 21. Bases are
        // pooled over reads: adding eleven bases of 20 gives 430 / 21 = 20.476, not the 20.5 of
        // averaging per read.
        EXPECT_EQ(s.format("TUMOR", "NBQPS"), c.nbq) << c.what;
        EXPECT_EQ(s.format("NORMAL", "BaseQRankSumPS"), c.normalBq) << c.what;
    }
}

TEST(VantorAnnotators, InformativeReadsAndTheMappingQualityRule) {
    // One read per case at the site (base quality 30); AD counts every mapping quality, QSS and the
    // orientation counts take MAPQ 1 to 254 in the tumour's column and any in the normal's.
    using S = Site::ReadSpec;
    // A forward first read of a pair counts as F1R2, so an ALT read with these flags belongs in
    // ALT_F1R2.
    const int paired = BAM_FPAIRED | BAM_FREAD1;
    struct Case {
        const char* what;
        S read;
        const char* ad;   // in the read's column
        const char* qss;
        const char* altF1R2;
    } cases[] = {
        {"tumour MAPQ 0", {.alt = true, .mapq = 0, .flag = paired}, "0,1", "0,0", "0"},
        {"tumour MAPQ 1", {.alt = true, .mapq = 1, .flag = paired}, "0,1", "0,30", "1"},
        {"tumour MAPQ 254", {.alt = true, .mapq = 254, .flag = paired}, "0,1", "0,30", "1"},
        {"tumour MAPQ 255", {.alt = true, .mapq = 255, .flag = paired}, "0,1", "0,0", "0"},
        {"normal MAPQ 0", {.tumor = false, .alt = true, .mapq = 0, .flag = paired}, "0,1", "0,30", "1"},
        {"normal MAPQ 255", {.tumor = false, .alt = true, .mapq = 255, .flag = paired}, "0,1", "0,30", "1"},
        {"a margin of exactly 0.2 is no evidence", {.alt = true, .flag = paired, .margin = 0.2}, "0,0", "0,0", "0"},
        {"0.21 is", {.alt = true, .flag = paired, .margin = 0.21}, "0,1", "0,30", "1"},
        {"REF reads", {.flag = paired}, "1,0", "30,0", "0"},
        {"an unpaired read has no orientation", {.alt = true}, "0,1", "0,30", "0"},
    };
    for (const Case& c : cases) {
        Site s;
        s.add(c.read);
        // The three annotators write different keys into the same record, so their results can be
        // checked together afterwards.
        annotate<duoweft::DepthPerAlleleAnnotator>(duoweft::kDepthTable, s);
        annotate<duoweft::BaseQualSumPerAlleleAnnotator>(duoweft::kQssTable, s);
        annotate<duoweft::OxoGReadCountsAnnotator>(duoweft::kOxoGTable, s);
        const char* col = c.read.tumor ? "TUMOR" : "NORMAL";
        EXPECT_EQ(s.format(col, "AD"), c.ad) << c.what;
        EXPECT_EQ(s.format(col, "QSS"), c.qss) << c.what;
        EXPECT_EQ(s.format(col, "ALT_F1R2"), c.altF1R2) << c.what;
        if (!c.read.tumor) {
            // These two results come back through the context. MAPQ 0 and 255 both give 1 and 30,
            // so the normal's totals follow its own rule and not the tumour's.
            EXPECT_EQ(s.ctx.normalAltCount, 1) << c.what;
            EXPECT_EQ(s.ctx.normalAltQualSum, 30) << c.what;
        }
    }
}

TEST(VantorAnnotators, ReadOfAnotherAltCountsOnlyForThePositionInRead) {
    // Two ALTs; the record annotates the first (G). A read whose best allele is the second (T)
    // counts on neither side of AD, QSS, the orientation counts and the rank sums, but it is an ALT
    // read for the position-in-read lists.
    growLog10Tables(100);
    Site s;
    std::string second = "T";
    // Only alts grows, and the context points at that list; rec.ALT is not reassigned. Rows now
    // need three values, so the reads below give theirs in full instead of using a margin.
    s.alts.push_back(Allele{second.data(), 1, 0});
    s.add({.flag = BAM_FPAIRED, .row = {-3.0, -3.0, 0.0}});
    // Paired but not marked as first read, and forward, so it counts as F2R1. Starting at 96 it
    // has the site at offset 8 with quality 20, which explains the QSS of 20 and the end distance
    // of 8.
    s.add({.pos = 96, .flag = BAM_FPAIRED, .row = {0.0, -3.0, -3.0}});
    annotate<duoweft::DepthPerAlleleAnnotator>(duoweft::kDepthTable, s);
    annotate<duoweft::BaseQualSumPerAlleleAnnotator>(duoweft::kQssTable, s);
    annotate<duoweft::OxoGReadCountsAnnotator>(duoweft::kOxoGTable, s);
    annotate<vantor::RankSumPerSampleAnnotator>(vantor::kRankSumPerSampleTable, s);
    annotate<duoweft::PositionInReadAnnotator>(duoweft::kPositionInReadTable, s);
    EXPECT_EQ(s.format("TUMOR", "AD"), "1,0");
    EXPECT_EQ(s.format("TUMOR", "QSS"), "20,0");
    EXPECT_EQ(s.format("TUMOR", "ALT_F2R1"), "0");
    EXPECT_EQ(s.format("TUMOR", "REF_F2R1"), "1");
    EXPECT_EQ(s.format("TUMOR", "BaseQRankSumPS"), "-");
    EXPECT_EQ(s.format("TUMOR", "ReadPosEndDistPS"), "8.000");  // the REF read only
    EXPECT_EQ(s.info("MEDIAN_LEFT_OFFSET"), "4.00");              // the T read at 100
    EXPECT_EQ(s.ctx.medianLeftOffset, 4.0);
}

TEST(VantorAnnotators, DeletionSiteTakesTheBaseBeforeIt) {
    // Read at 100 with 5M3D15M: the site 106 lies in the deletion (105-107): offset 4, the last base
    // before it, whose quality is 35 (ALT) against 12 (REF read with the same cigar).
    growLog10Tables(100);
    Site s;
    s.rec.pos = 106;
    Site::ReadSpec alt{.alt = true, .siteQual = 35, .cigar = "5M3D15M"};
    Site::ReadSpec ref{.siteQual = 12, .cigar = "5M3D15M"};
    s.add(alt);
    s.add(ref);
    s.context();
    // Has to follow context(), which sets 104. For the same reason the annotator is run by hand
    // below: annotate() would call context() again and undo this.
    s.ctx.pos = 106;
    vantor::RankSumPerSampleAnnotator a(vantor::kRankSumPerSampleTable, false);
    for (const AnnotationHeaderRecord* r = vantor::kRankSumPerSampleTable; r->ID; ++r) a.format.insert(r->ID);
    a.annotate(s.rec, s.ctx);
    EXPECT_EQ(s.format("TUMOR", "BaseQRankSumPS"), z3({35}, {12}));
    // Offset 4 is four bases from the start and 15 from the end. The three deleted reference bases
    // do not count, since the distance is measured in read offsets.
    EXPECT_EQ(s.format("TUMOR", "ReadPosEndDistPS"), "4.000");
}

TEST(VantorAnnotators, NegativeRepeatCountWritesNoRepeat) {
    // REF ACAG, ALT AC before CAGT...: unit CAG, the REF count 1 and the ALT count -1 (the short
    // allele breaks the pattern). A count below 0 is no repeat: no RU, RPA or STR, and nothing for
    // the contraction filter.
    Site s;
    s.refText = "ACAG";
    s.altText = "AC";
    s.rec.REF = Allele{s.refText.data(), 4, 0};
    s.alts = {Allele{s.altText.data(), 2, 0}};
    s.rec.ALT = s.alts;
    s.rec.end = 108;
    s.window = "GGGGACAGTTT";
    TandemRepeat t;
    // The window begins at 100, so index 5 is base 105, the first after the anchor A at 104; 6 of
    // the 11 bases remain from there.
    ASSERT_TRUE(tandemRepeat(s.rec.REF, s.rec.ALT[0], s.window.data() + 5, 6, t));
    EXPECT_EQ(t.unit, "CAG");
    EXPECT_EQ(t.refCount, 1);
    EXPECT_EQ(t.altCount, -1);
    annotate<duoweft::TandemRepeatAnnotator>(duoweft::kTandemRepeatTable, s);
    EXPECT_EQ(s.info("RU"), "-");
    EXPECT_EQ(s.info("RPA"), "-");
    EXPECT_EQ(s.info("STR"), "-");
    EXPECT_EQ(s.ctx.repeatUnitLength, 0);
    EXPECT_EQ(s.ctx.refRepeatCount, 0);
    EXPECT_EQ(s.ctx.altRepeatCount, 0);

    // The worked case beside it: REF ACA, ALT A in A CA CA CA G.
    Site d;
    d.refText = "ACA";
    d.altText = "A";
    d.rec.REF = Allele{d.refText.data(), 3, 0};
    d.alts = {Allele{d.altText.data(), 1, 0}};
    d.rec.ALT = d.alts;
    // After the anchor at index 4 come CA CA CA G: three units in the reference, and two once the
    // ALT has dropped the CA of the REF allele.
    d.window = "GGGGACACACAG";
    annotate<duoweft::TandemRepeatAnnotator>(duoweft::kTandemRepeatTable, d);
    EXPECT_EQ(d.info("RU"), "CA");
    EXPECT_EQ(d.info("RPA"), "3,2");
    EXPECT_EQ(d.info("STR"), "set");
    EXPECT_EQ(d.ctx.refRepeatCount - d.ctx.altRepeatCount, 1);
}

TEST(VantorAnnotators, DebugSwitchesStayOnOnceSet) {
    AnnotatorDebugSwitches switches;
    // Annotates one ALT read with a fresh Site and returns what was printed to standard error. The
    // shared switches object is attached only when on is true; otherwise the context has a null
    // pointer.
    auto lines = [&](bool on) {
        Site s;
        s.add({.alt = true});
        s.context();
        s.ctx.switches = on ? &switches : nullptr;
        duoweft::DepthPerAlleleAnnotator a(duoweft::kDepthTable, false);
        a.format.insert("AD");
        testing::internal::CaptureStderr();
        a.annotate(s.rec, s.ctx);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(lines(true), "");
    switches.enableAll();
    EXPECT_EQ(lines(true), "AD alt for TUMOR : R0 r0 \n");
    // The switches are still on here, so the silence comes from the null pointer alone.
    EXPECT_EQ(lines(false), "");
    // Reading a lock-free atomic takes no mutex, which matters for a flag consulted at every
    // record.
    EXPECT_TRUE(vantorAnnotatorDebug().depth.is_lock_free());
}

TEST(VantorAnnotators, DebugSwitchesAcrossThreads) {
    // Engines read the switches at every record while one of them turns them on.
    AnnotatorDebugSwitches switches;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&switches, t] {
            // Each thread builds its own site and annotators, so the switches are the only object
            // of the test that they share.
            Site s;
            for (int i = 0; i < 4; ++i) s.add({});  // REF reads only: nothing to print
            s.context();
            s.ctx.switches = &switches;
            duoweft::DepthPerAlleleAnnotator ad(duoweft::kDepthTable, false);
            duoweft::BaseQualSumPerAlleleAnnotator qss(duoweft::kQssTable, false);
            for (int i = 0; i < 200; ++i) {
                // One thread turns the switches on halfway through its own loop, so the others may
                // read them before, during or after the change.
                if (t == 0 && i == 100) switches.enableAll();
                // A fresh copy per round keeps each annotation from writing into a record that
                // already holds the previous round's values.
                VCFRecord rec = s.rec;
                ad.annotate(rec, s.ctx);
                qss.annotate(rec, s.ctx);
            }
        });
    // All threads must have ended before the final checks, and before switches, which they hold by
    // reference, goes out of scope.
    for (std::thread& th : threads) th.join();
    EXPECT_TRUE(switches.depth.load());
    EXPECT_TRUE(switches.qualSum.load());
}
