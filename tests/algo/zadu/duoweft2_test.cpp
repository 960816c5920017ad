// Duoweft2: its options and their messages through the real driver, the sample check, and the
// site-calling rules (selection, trimming, germline posterior, population frequencies, panels).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "algo/vcall/active_region_tracker.h"
#include "algo/zadu/duoweft2.h"
#include "algo/zadu/duoweft2_calling.h"
#include "base/math_tables.h"
#include "driver/driver_process.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

namespace {

// Checks Duoweft2 at three depths. The k-mer list parser and the site-calling functions are called
// directly with hand-made values. The option and sample messages are read from the stderr of a
// complete driver run on relabelled copies of one BAM. Between these, the engine is built in
// process through the algorithm's builder and started on chosen shards to see which reads it asks
// for. The tests share no state but the data directory and the small helpers below, and those that
// write files do so in a temporary directory of their own.
const std::string kData = MORVATEL_TEST_DATA;

// Returns what the command writes to stdout; its stderr and exit status are not captured, and a
// failed popen gives an empty string. A step whose success matters needs its own check, as the
// bgzip and tabix call further down has with std::system.
std::string sh(const std::string& cmd) {
    std::string out;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
    return out;
}

// sample.bam with its read group renamed to sample sm, indexed, in dir.
std::string relabelled(const std::string& dir, const std::string& sm) {
    const std::string out = dir + "/" + sm + ".bam";
    // The two -r options together form one read-group line, ID and SM both set to sm. The && means
    // an index is built only for a BAM that was written.
    sh("samtools addreplacerg -r 'ID:" + sm + "' -r 'SM:" + sm + "' -o " + out + " " + kData + "/bam/sample.bam && samtools index " +
       out);
    return out;
}

// Drops each line that starts with the nine characters "cmdline: ", since that line would vary
// with the temporary paths. A last line without a newline is kept as it is, so the callers still
// compare the remaining text exactly.
std::string withoutCommandLine(const std::string& err) {
    std::string out;
    size_t at = 0;
    while (at < err.size()) {
        const size_t nl = err.find('\n', at);
        const size_t end = nl == std::string::npos ? err.size() : nl + 1;
        if (err.compare(at, 9, "cmdline: ") != 0) out.append(err, at, end - at);
        at = end;
    }
    return out;
}

// The sign of a tiny negative value survives the rounding: -0.00001 prints as "-0.000", which the
// germline test relies on.
std::string fmt3(double v) {
    char b[32];
    std::snprintf(b, sizeof b, "%.3f", v);
    return b;
}

}  // namespace

// Numbers follow C prefixes: 0x20 is 32 and 010 is 8. One trailing comma is accepted, but an empty
// item at the front or in the middle is refused, as are zero and negative sizes. Duplicates and
// their order are kept.
TEST(Duoweft2Options, KmerSizeLists) {
    struct Case {
        const char* text;
        std::vector<int> want;  // empty: refused
    } cases[] = {
        {"+15", {10, 25, 15}}, {"15,0x20", {15, 32}}, {"15,", {15}}, {"+", {10, 25}}, {"010,7,7", {8, 7, 7}},
        {" 12", {12}},         {"15x", {}},           {"", {}},     {"15,,20", {}}, {"0", {}},
        {"-5", {}},            {",15", {}},
    };
    for (const Case& c : cases) {
        // The parser edits this list in place, so each case starts again from 10 and 25. A leading
        // plus appends to them, giving 10, 25, 15 for "+15"; without it they are replaced.
        std::vector<int> sizes{10, 25};
        if (c.want.empty()) {
            try {
                parseTnKmerSizes(c.text, sizes);
                ADD_FAILURE() << "accepted \"" << c.text << "\"";
            } catch (const std::invalid_argument& e) {
                // The message quotes the list without its leading plus. For the empty text the
                // first character is the terminator, so the whole text is used.
                const std::string whole = c.text[0] == '+' ? c.text + 1 : c.text;
                EXPECT_EQ(std::string(e.what()), "kmer size list " + whole);
            }
        } else {
            parseTnKmerSizes(c.text, sizes);
            EXPECT_EQ(sizes, c.want) << c.text;
        }
    }
}

TEST(Duoweft2Options, MessagesThroughTheDriver) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("duoweft2_options");
    // Three copies of the same reads that differ in their read group, so a case can offer a sample
    // that no option names.
    const std::string tumor = relabelled(dir.path(), "TUMOR"), normal = relabelled(dir.path(), "NORMAL"),
                      third = relabelled(dir.path(), "THIRD");
    const std::vector<std::string> tn = {"-r", kData + "/bam/ref.fa", "-i", tumor, "-i", normal};
    const std::string samples = "--tumor_sample TUMOR --normal_sample NORMAL";
    struct Case {
        std::vector<std::string> inputs;
        std::string args;
        // The complete stderr expected after the command line is removed, so an additional warning
        // fails the case too.
        const char* err;
    } cases[] = {
        {tn, samples + " --kmer_sizes 15x out.vcf.gz", "Duoweft2: kmer size list 15x\n"},
        {tn, samples + " --kmer_sizes 0 out.vcf.gz", "Duoweft2: kmer size list 0\n"},
        {tn, samples + " --min_base_qual -1 out.vcf.gz", "Duoweft2: invalid min_base_qual -1\n"},
        {tn, samples + " --min_base_qual 256 out.vcf.gz", "Duoweft2: invalid min_base_qual 256\n"},
        {tn, samples + " --fg_min_base_qual 300 out.vcf.gz", "Duoweft2: invalid fg_min_base_qual 300\n"},
        {tn, samples + " --resample_read_len 0 out.vcf.gz", "Duoweft2: invalid resample_read_len 0\n"},
        {tn, samples + " --pcr_indel_model bogus out.vcf.gz", "Duoweft2: invalid PCR indel model bogus\n"},
        // Applied by name: min_base_qual sorts before pcr_indel_model, whatever the order typed.
        {tn, samples + " --pcr_indel_model bogus --min_base_qual 300 out.vcf.gz",
         "Duoweft2: invalid min_base_qual 300\n"},
        // Accepted values reach the sample check.
        {tn, "--min_base_qual 255 --pcr_indel_model hostile --kmer_sizes +15 --tumor_sample NOPE out.vcf.gz",
         "Duoweft2: tumor sample SM tag \"NOPE\" is not present in the bam file\n"},
        {tn, "--tumor_sample TUMOR --normal_sample NOPE out.vcf.gz",
         "Duoweft2: normal sample SM tag \"NOPE\" is not present in the bam file\n"},
        {tn, "out.vcf.gz", "Duoweft2: tumor sample SM tag \"\" is not present in the bam file\n"},
        {{"-r", kData + "/bam/ref.fa", "-i", tumor, "-i", normal, "-i", third}, samples + " out.vcf.gz",
         "Duoweft2: the input bam file has SM tags that are not being used\n"},
        {tn, samples, "Duoweft2: missing output file\n"},
        {tn, samples + " a.vcf.gz b.vcf.gz", "Duoweft2: extra argument after output\n"},
        {tn, samples + " --merge a.vcf.gz b.vcf.gz", "Duoweft2: --merge must not have input reference or bam files\n"},
        {{}, "--merge a.vcf.gz", "Duoweft2: no partial files for merge\n"},
        {{"-r", kData + "/bam/ref.fa"}, samples + " out.vcf.gz", "Error: Duoweft2: Missing bam input\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = c.inputs;
        args.push_back("--algo");
        args.push_back("Duoweft2");
        // Splits at single spaces. At the last word q stands on the terminator, p is set to it and
        // the loop ends; "--merge a.vcf.gz" thus yields two arguments. Two spaces in a row would
        // yield an empty argument.
        for (const char *p = c.args.c_str(), *q; *p; p = *q ? q + 1 : q) {
            q = std::strchr(p, ' ');
            if (!q) q = p + std::strlen(p);
            args.emplace_back(p, q);
        }
        SCOPED_TRACE(c.args);
        const DriverResult r = runDriver(args, dir.path());
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(withoutCommandLine(r.err), c.err);
    }
}

// ---- engine frame ----

TEST(Duoweft2Engine, WantedReadRangeOfAShard) {
    // A tumour-only Duoweft2 over the small test BAM (sample1), its engine started on shards of
    // chrA (60,000 bases). The engine wants the reads of its scan margins: the tracker's look-ahead
    // (at least 100) before the shard, that and 600 more after it, never past the contig.
    FAHandle ref((kData + "/bam/ref.fa").c_str());
    // The read cache is given a raw pointer, so the input is declared first and therefore
    // destroyed after it.
    std::unique_ptr<BAMHandle> input(openBamInput((kData + "/bam/sample.bam").c_str(), nullptr, true));
    ReadCache reads({input.get()}, nullptr);
    AlgoContext ctx;
    ctx.reference = &ref;
    ctx.reads = &reads;
    // The argument vector points into these strings, so they must stay alive and unresized while
    // it is used. The first word takes the place of the program name, and the closing null is not
    // counted in the size passed to create.
    std::vector<std::string> words = {"Duoweft2", "--tumor_sample", "sample1", "out.vcf.gz"};
    std::vector<char*> argv;
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // optind is global to the process; without the reset, an earlier getopt parse could make this
    // one start past its options.
    optind = 1;
    AlgoBuilder* builder = findAlgoBuilder("Duoweft2");
    ASSERT_NE(builder, nullptr);
    std::unique_ptr<Algo> algo = builder->create(&ctx, (int)words.size(), argv.data());
    // The engine's tracker looks ahead less than 100 bases, so the floor is the margin.
    ActiveRegionTracker tracker;
    tracker.init(50, 17.0, 1e-5);
    // The table below is worked out with a margin of 100; a longer look-ahead would make its
    // numbers wrong, so the test stops here.
    ASSERT_LE(tracker.lookahead(), 100u);
    const Locus m = 100;
    const Contig chrA{"chrA", 0, 60000};
    Interval whole{"chrA", 0, 60000};
    // Expected start is the shard start less 100, at least 0; expected end is the shard end plus
    // 700, at most 60000. Start 101 gives 1, end 59300 gives exactly 60000, and end 59500 would
    // give 60200 and is cut.
    struct Case {
        Locus start, end, wantedStart, wantedEnd;
    } cases[] = {
        {0, 1000, 0, 1000 + m + 600},
        {50, 1000, 0, 1000 + m + 600},  // no wrap below the contig start
        {m, 2000, 0, 2000 + m + 600},
        {m + 1, 2000, 1, 2000 + m + 600},
        {10000, 20000, 10000 - m, 20000 + m + 600},
        {50000, 60000 - m - 600, 50000 - m, 60000},  // the margin just reaches the end
        {50000, 59500, 50000 - m, 60000},            // near the end: cut at the contig length
        {59000, 60000, 59000 - m, 60000},            // the last shard
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.start) + "-" + std::to_string(c.end));
        // A fresh copy per case keeps one shard's bounds out of the next, while the algorithm
        // itself is created once. The contig and region are held by address and outlive every
        // engine.
        AlgoContext shardCtx = ctx;
        shardCtx.contig = &chrA;
        shardCtx.shard.contig = "chrA";
        shardCtx.shard.start = c.start;
        shardCtx.shard.end = c.end;
        shardCtx.shard.region = &whole;
        Algo::EnginePtr engine = algo->makeEngine(&shardCtx);
        engine->start();
        // The wanted range is read after start().
        EXPECT_EQ(engine->wantedStart, c.wantedStart);
        EXPECT_EQ(engine->wantedEnd, c.wantedEnd);
    }
}

// ---- site calling ----

TEST(Duoweft2Calling, SelectionAtTheThresholds) {
    SiteScores s;
    s.tlod = {3.0, 2.99, 10, 10};
    // The last value is 2.2 widened from float, slightly above the double 2.2, so it passes a
    // double threshold of 2.2. Allele 0 equals that threshold and passes as well, which shows the
    // comparison is inclusive.
    s.nlod = {2.2, 5, 2.199, (double)2.2f};
    EXPECT_EQ(selectAlleles(s, 3.0, false, (double)2.2f), (std::vector<int>{0, 2, 3})) << "tumour-only: TLOD alone";
    // Allele 1 fails on 2.99 against 3.0 and allele 2 on 2.199 against 2.2. The tumour-only call
    // above keeps allele 2 because the normal's scores are ignored there.
    EXPECT_EQ(selectAlleles(s, 3.0, true, 2.2), (std::vector<int>{0, 3}));
}

TEST(Duoweft2Calling, GermlinePosteriorExamples) {
    EXPECT_EQ(fmt3(germlinePosterior(0.001, 10, 5, -6.0)), "-1.707");
    const double p = germlinePosterior(0.3, 10, 0, -6.0);
    // The result behaves as the logarithm of a probability: just under 0 here, exactly 0 at
    // frequency 1 and infinite at frequency 0. Three decimals alone could not tell the first two
    // apart but for the sign.
    EXPECT_LT(p, 0.0);
    EXPECT_EQ(fmt3(p), "-0.000");
    EXPECT_EQ(germlinePosterior(1.0, 10, 5, -6.0), 0.0);
    EXPECT_TRUE(std::isinf(germlinePosterior(0.0, 10, 5, -6.0)));
}

TEST(Duoweft2Calling, RightTrimKeepsTheBasesNotAllShare) {
    // REF ACGT (a 3-base deletion's reference); an insertion A->AT padded with CGT (3 appended)
    // and the deletion A (nothing appended): nothing is common to both, nothing is cut.
    std::vector<Allele> both = {{"ATCGT", 5, 3}, {"A", 1, 0}};
    // The third member of each allele holds its count of appended bases. The smallest count among
    // the alleles is what may be cut, here min(3, 0) = 0, and the return value is the new REF
    // length.
    EXPECT_EQ(rightTrim(4, both), 4);
    EXPECT_EQ(both[0].len, 5);
    // With the deletion removed the insertion loses its padding: REF A, ALT AT.
    std::vector<Allele> ins = {{"ATCGT", 5, 3}, {"A", 0, 0}};
    // Length 0 marks a removed allele, whose count of 0 no longer holds back the cut: 3 bases go,
    // REF 4 becomes 1 and the insertion 5 becomes 2.
    EXPECT_EQ(rightTrim(4, ins), 1);
    EXPECT_EQ(ins[0].len, 2);
    // The count of appended bases is used up by the cut, 3 - 3 = 0.
    EXPECT_EQ(ins[0].isRef, 0);
    // Two padded alleles share only the smaller count; REF never goes below one base.
    std::vector<Allele> two = {{"ATTCG", 5, 2}, {"ATCGT", 5, 3}};
    // min(2, 3) = 2 bases are cut: REF 3 becomes 1 and both alleles go from 5 to 3, the second
    // keeping one appended base.
    EXPECT_EQ(rightTrim(3, two), 1);
    EXPECT_EQ(two[0].len, 3);
    EXPECT_EQ(two[1].len, 3);
}

TEST(Duoweft2Calling, PopulationFrequencyAndPanelLookups) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    testsupport::TempDir dir("duoweft2_resources");
    const std::string vcf = dir.path() + "/g.vcf";
    {
        // The enclosing block closes the stream, so the text is on disk before bgzip reads it.
        std::ofstream o(vcf);
        o << "##fileformat=VCFv4.2\n##contig=<ID=c1,length=1000>\n"
             "##INFO=<ID=AF,Number=A,Type=Float,Description=\"af\">\n"
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
             "c1\t100\t.\tA\tC,T\t.\t.\tAF=0.1,0.2\n"
             "c1\t200\t.\tG\tA,C\t.\t.\tAF=0.3\n"
             "c1\t300\t.\tGA\tG\t.\t.\tAC=1\n";
    }
    ASSERT_EQ(std::system(("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz").c_str()), 0);
    VCFCache cache((vcf + ".gz").c_str());
    cache.setContig("c1");
    const Allele refA{"A", 1, 0}, refG{"G", 1, 0}, refGA{"GA", 2, 0};
    // The caller fills in the default; the lookup overwrites an entry only where it finds a
    // frequency for that allele.
    std::vector<double> pop = {0.001, 0.001};
    // Positions are 0-based, so 99 is POS 100. T is the second ALT of that record and takes the
    // second AF value, 0.2.
    populationFrequencies(&cache, 99, refA, {{"T", 1, 0}, {"G", 1, 0}}, pop);
    EXPECT_EQ(fmt3(pop[0]), "0.200");
    EXPECT_EQ(pop[1], 0.001) << "an allele the record does not list keeps the default";
    pop = {0.001, 0.001};
    populationFrequencies(&cache, 199, refG, {{"A", 1, 0}, {"C", 1, 0}}, pop);
    EXPECT_EQ(pop[0], 0.3);
    EXPECT_EQ(pop[1], 0.001) << "a shorter AF list leaves the later ALTs alone";
    pop = {0.001};
    populationFrequencies(&cache, 299, refGA, {{"G", 1, 0}}, pop);
    EXPECT_EQ(pop[0], 0.001) << "no AF key";
    pop = {0.001};
    // C is an ALT of the record at this position, but the record's REF is A, so its 0.1 must not
    // be used.
    populationFrequencies(&cache, 99, refG, {{"C", 1, 0}}, pop);
    EXPECT_EQ(pop[0], 0.001) << "another REF";
    // A panel record at the position marks it whatever its alleles; one overlapping it does not.
    EXPECT_TRUE(inPanel(&cache, 99));
    // The GA record at POS 300 covers 0-based 299 and 300; 300 is its second base, not its start.
    EXPECT_FALSE(inPanel(&cache, 300));
    EXPECT_FALSE(inPanel(&cache, 150));
}
