// dataset tests: VantorSvDataset.*:VantorSvSet.*:VantorSvRuns.*
// Vantor with its structural-variant detector: the run-shape refusals of whole driver runs, and
// the calls on the tumour/normal SV data set (bench/make-sv-dataset.sh at coverage 15 on the data
// set's first contigs up to 1.5 Mb, the set the SV stage tests share, made once beside the data
// set under a lock; the aligner of the realignment is tests/data/sv/bwa_stdin.sh over a
// bwa-indexed copy of its reference, made once beside it too).
//
// The normal run writes to a name holding a space and ';' beside files named like its temporary
// files: its output is read silently by bcftools, sorted, answered by its index like a scan by
// tabix, carries only passing SVs, and with --sv_mask_ext 1000 no small variant inside a mask
// (bedtools); nothing else is left and the look-alike files survive. Sharded runs, the three merge
// runs and a solver run then give the same SVs and the same small variants. An aligner that fails
// fails the run and leaves nothing behind.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_in_process.h"
#include "support/run_cache.h"
#include "support/tabix_answers.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kSource = std::string(MORVATEL_TEST_DATA) + "/../..";
const std::string kAligner = kSource + "/tests/data/sv/bwa_stdin.sh";
const std::string kOut = "o u;t.vcf.gz";

std::string shq(const std::string& s) { return "'" + s + "'"; }

// The SV set and the bwa-indexed copy of its reference; false with the reason in *why.
bool makeSvSet(const std::string& ds, const std::string& set, const std::string& bwaRef, std::string* why) {
    int st = 0;
    if (!std::filesystem::exists(set + "/CONTROL.bam.bai")) {
        std::string contigs;
        long total = 0;
        for (const std::string& line : testsupport::splitLines(testsupport::readFile(ds + "/ref.fa.fai"))) {
            if (total >= 1500000) break;
            const size_t tab = line.find('\t');
            if (tab == std::string::npos) return *why = "bad .fai line " + line, false;
            contigs += " " + line.substr(0, tab);
            total += std::stol(line.substr(tab + 1));
        }
        const std::string ref = set + ".ref.fa";
        *why = run("flock " + set + ".lock sh -c '[ -f " + set + "/CONTROL.bam.bai ] && exit 0; samtools faidx " + ds +
                       "/ref.fa" + contigs + " > " + ref + ".part && mv " + ref + ".part " + ref + " && exec " +
                       kSource + "/bench/make-sv-dataset.sh " + set + " --ref " + ref +
                       " --coverage 15 --seed 3 --threads 4' 2>&1",
                   &st);
        if (st != 0) return false;
    }
    // The index is complete when its marker is there.
    if (std::filesystem::exists(bwaRef + ".done")) return true;
    const std::string dir = std::filesystem::path(bwaRef).parent_path();
    *why = run("flock " + set + ".lock sh -c '[ -f " + bwaRef + ".done ] && exit 0; mkdir -p " + dir + " && cp " + set +
                   "/ref.fa " + set + "/ref.fa.fai " + dir + "/ && bwa index " + bwaRef + " >/dev/null 2>&1 && touch " +
                   bwaRef + ".done' 2>&1",
               &st);
    return st == 0;
}

// The SV set's folder and aligner reference, made once per process; the reason when that failed.
struct SvSet {
    std::string set, bwaRef, failure;
};
const SvSet& svSet() {
    static const SvSet s = [] {
        SvSet r;
        std::string ds;
        if (!testsupport::dataSetPresent(&ds)) return r.failure = "no data set", r;
        r.set = ds + ".sv15-1500000-seed3";
        r.bwaRef = r.set + ".bwa/ref.fa";
        std::string why;
        if (!makeSvSet(ds, r.set, r.bwaRef, &why)) r.failure = "the SV set or its aligner index could not be made: " + why;
        return r;
    }();
    return s;
}

std::set<std::string> namesIn(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.insert(e.path().filename());
    return names;
}

// The data lines of a VCF, split into SV lines (INFO with SVTYPE) and the keys CHROM:POS:REF:ALT
// of the small variants.
struct Calls {
    std::vector<std::string> svs;
    std::set<std::string> small;
};
Calls callsOf(const std::string& vcf) {
    Calls c;
    std::istringstream in(run("bcftools view -H " + shq(vcf)));
    for (std::string line; std::getline(in, line);) {
        std::vector<std::string> f;
        std::istringstream fs(line);
        for (std::string x; std::getline(fs, x, '\t');) f.push_back(x);
        if (f.size() < 8) continue;
        if (f[7].find("SVTYPE=") != std::string::npos) c.svs.push_back(line);
        else c.small.insert(f[0] + ":" + f[1] + ":" + f[3] + ":" + f[4]);
    }
    return c;
}

long shared(const std::set<std::string>& a, const std::set<std::string>& b) {
    long n = 0;
    for (const std::string& k : a) n += b.count(k);
    return n;
}

// Tests on the SV set; the tools they and the set's making need.
class VantorSvSet : public ::testing::Test {
protected:
    void SetUp() override {
        std::string ds;
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* t : {"python3", "dwgsim", "bwa", "samtools", "tabix", "bgzip", "bcftools", "bedtools", "flock"})
            ASSERT_TRUE(testsupport::toolPresent(t));
        ASSERT_TRUE(svSet().failure.empty()) << svSet().failure;
        set = svSet().set;
        bwaRef = svSet().bwaRef;
    }

    // A driver run over the pair in dir; fails the test on a non-zero exit.
    void driver(const std::string& dir, const std::string& driverArgs, const std::string& algoArgs) {
        int st = 0;
        const std::string out = run("cd " + shq(dir) + " && " + MORVATEL_DRIVER + " " + driverArgs + " -r " + bwaRef +
                                        " -i " + set + "/TUMOR.bam -i " + set + "/NORMAL.bam --algo Vantor " +
                                        "--tumor_sample TUMOR --normal_sample NORMAL " + algoArgs + " 2>&1",
                                    &st);
        ASSERT_EQ(st, 0) << out;
    }

    std::string set, bwaRef;
};

// ... and the normal run they compare with, made once per process (or taken from an identical run
// of this test command).
class VantorSvDataset : public VantorSvSet {
protected:
    static void SetUpTestSuite() {
        if (!svSet().failure.empty()) return;
        const std::string set = svSet().set, bwaRef = svSet().bwaRef;
        // The normal run, shared by the test processes of one test command: its output, its index
        // and the listing of its folder afterwards.
        normalDir = testsupport::sharedTempDir() + "/vantor_sv_normal_" + std::to_string(::getpid());
        std::filesystem::create_directories(normalDir);
        const std::string out = normalDir + "/" + kOut;
        int st = 0;
        normalLog = testsupport::runShared(
            {"cd " + shq(normalDir) + " && : > " + shq(kOut + "_pre.vcf.gz") + " && : > " +
                 shq(kOut + "_sv.vcf.gz") + " && " + MORVATEL_DRIVER + " -t 8 -r " + bwaRef + " -i " + set +
                 "/TUMOR.bam -i " + set + "/NORMAL.bam --algo Vantor --tumor_sample TUMOR --normal_sample NORMAL " +
                 "--disable_detector sv --enable_detector SV --sv_mask_ext 1000 --pre_output pre.vcf.gz --sv_map_cmd " +
                 kAligner + " " + shq(kOut) + " 2>&1 && ls -A > listing",
             {out, out + ".tbi", normalDir + "/listing", normalDir + "/pre.vcf.gz"},
             {set + "/TUMOR.bam.bai", set + "/NORMAL.bam.bai", bwaRef + ".fai", bwaRef + ".bwt", bwaRef + ".sa"},
             {kAligner}},
            &st);
        if (st != 0) failure = "the normal run failed:\n" + normalLog;
    }
    static void TearDownTestSuite() {
        if (!normalDir.empty()) std::filesystem::remove_all(normalDir);
    }
    void SetUp() override {
        VantorSvSet::SetUp();
        if (HasFatalFailure()) return;
        ASSERT_TRUE(failure.empty()) << failure;
    }

    static inline std::string normalDir, normalLog, failure;
};

TEST_F(VantorSvDataset, NormalRunReadsBackSortedIndexedAndMasked) {
    const std::string out = normalDir + "/" + kOut;
    // bcftools reads it without a word.
    int st = 0;
    EXPECT_EQ(run("bcftools view " + shq(out) + " 2>&1 >/dev/null", &st), "");
    EXPECT_EQ(st, 0);
    // Sorted by the header's contig order, then position.
    std::map<std::string, int> order;
    for (const std::string& l : testsupport::splitLines(run("bcftools view -h " + shq(out) + " | grep '^##contig'"))) {
        const size_t at = l.find("ID=") + 3;
        order.emplace(l.substr(at, l.find_first_of(",>", at) - at), (int)order.size());
    }
    std::pair<int, long> last{-1, 0};
    std::vector<std::string> regions;
    for (const std::string& l : testsupport::splitLines(run("bcftools query -f '%CHROM\\t%POS\\n' " + shq(out)))) {
        const size_t tab = l.find('\t');
        ASSERT_TRUE(order.count(l.substr(0, tab))) << l;
        const std::pair<int, long> at{order[l.substr(0, tab)], std::stol(l.substr(tab + 1))};
        ASSERT_LE(last, at) << l;
        last = at;
        // Regions around the records and between them, of several widths.
        const long w = 50L << (regions.size() % 8);
        regions.push_back(l.substr(0, tab) + ":" + std::to_string(std::max(1L, at.second - w)) + "-" +
                          std::to_string(at.second + w / 3));
    }
    ASSERT_GE(regions.size(), 100u);
    // Our index answers 200 regions as tabix's own index of the same bytes does.
    regions.resize(std::min<size_t>(regions.size(), 200));
    testsupport::TempDir tmp("vantor_sv_tabix");
    const std::string copy = tmp / "copy.vcf.gz";
    run("cp " + shq(out) + " " + copy + " && tabix -p vcf " + copy);
    const testsupport::TabixAnswers ours = testsupport::tabixAnswers(out, regions),
                                    theirs = testsupport::tabixAnswers(copy, regions);
    ASSERT_TRUE(ours.ok) << ours.error;
    ASSERT_TRUE(theirs.ok) << theirs.error;
    EXPECT_EQ(ours.warnings, "");
    for (size_t i = 0; i < regions.size(); ++i) ASSERT_EQ(ours.records[i], theirs.records[i]) << regions[i];
    // SVs: found, and only passing ones.
    EXPECT_GE(std::stol(run("bcftools view -H -i 'INFO/SVTYPE!=\".\"' " + shq(out) + " | wc -l")), 20);
    EXPECT_EQ(run("bcftools view -H -i 'INFO/SVTYPE!=\".\"' " + shq(out) + " | cut -f7 | grep -vx -e PASS -e . | wc -l"),
              "0\n");
    // No small variant inside the mask of any SV: [start - 1000, end + 1000), IMPRECISE intervals
    // first widening the start by CIPOS's first number and the end by CIEND's second.
    const std::string masks = tmp / "masks.bed", small = tmp / "small.bed";
    run("bcftools query -i 'INFO/SVTYPE!=\".\"' -f '%CHROM\\t%POS0\\t%END\\t%INFO/IMPRECISE\\t%INFO/CIPOS\\t%INFO/CIEND\\n' " +
        shq(out) +
        " | awk -F'\\t' -v OFS='\\t' '{s=$2; e=$3; if ($4==1) { if ($5!=\".\") { split($5,a,\",\"); s+=a[1] } "
        "if ($6!=\".\") { split($6,b,\",\"); e+=b[2] } } if (s<0) s=0; if (e<0) e=0; "
        "s=(s>1000)?s-1000:0; print $1, s, e+1000}' > " +
        masks);
    run("bcftools query -i 'INFO/SVTYPE=\".\"' -f '%CHROM\\t%POS0\\t%END\\n' " + shq(out) + " > " + small);
    EXPECT_GT(std::stol(run("wc -l < " + masks)), 0);
    EXPECT_GT(std::stol(run("wc -l < " + small)), 0);
    EXPECT_EQ(run("bedtools intersect -u -a " + small + " -b " + masks + " 2>&1"), "");
    // The run masked some small variants, so the check above has something to see.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(normalLog, m, std::regex(R"(Vantor: \d+ small variants \((\d+) masked\))")))
        << normalLog;
    EXPECT_GT(std::stol(m[1]), 0);
    // Nothing but the output, its index, the small-variant VCF it was asked to keep and the files
    // that were there before.
    std::set<std::string> listed;
    for (const std::string& l : testsupport::splitLines(testsupport::readFile(normalDir + "/listing"))) listed.insert(l);
    EXPECT_EQ(listed, (std::set<std::string>{kOut, kOut + ".tbi", kOut + "_pre.vcf.gz", kOut + "_sv.vcf.gz", "listing",
                                              "pre.vcf.gz", "pre.vcf.gz.tbi"}));
    // The kept small-variant VCF holds what the output holds besides the SVs, and the masked ones.
    const Calls pre = callsOf(normalDir + "/pre.vcf.gz"), merged = callsOf(out);
    EXPECT_TRUE(pre.svs.empty());
    EXPECT_EQ(shared(merged.small, pre.small), (long)merged.small.size());
    EXPECT_GT(pre.small.size(), merged.small.size());
    // The SV detector beside it changes no small-variant call: the kept VCF's records are those of
    // a run with the SV detector off (the walker serves the union of both detectors' reads).
    const std::string alone = normalDir + "/alone.vcf.gz";
    int st2 = 0;
    const std::string log = testsupport::runShared(
        {std::string(MORVATEL_DRIVER) + " -t 8 -r " + bwaRef + " -i " + set + "/TUMOR.bam -i " + set +
             "/NORMAL.bam --algo Vantor --tumor_sample TUMOR --normal_sample NORMAL --disable_detector sv " + alone +
             " 2>&1",
         {alone, alone + ".tbi"},
         {set + "/TUMOR.bam.bai", set + "/NORMAL.bam.bai", bwaRef + ".fai"},
         {}},
        &st2);
    ASSERT_EQ(st2, 0) << log;
    EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + alone, "bcftools view -H " + normalDir + "/pre.vcf.gz"));
}

TEST_F(VantorSvDataset, ShardedMergeAndSolverRunsGiveTheNormalRunsCalls) {
    testsupport::TempDir dir("vantor_sv_shapes");
    // Two sharded runs: the reference's contigs cut in two lists.
    std::vector<std::string> contigs;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(bwaRef + ".fai")))
        contigs.push_back(line.substr(0, line.find('\t')));
    ASSERT_GE(contigs.size(), 4u);
    std::string shards[2];
    for (size_t i = 0; i < contigs.size(); ++i) {
        std::string& s = shards[i < contigs.size() / 2 ? 0 : 1];
        s += (s.empty() ? "" : ",") + contigs[i];
    }
    for (int i = 0; i < 2; ++i) {
        const std::string n = std::to_string(i);
        driver(dir.path(), "-t 8 --shard " + shards[i],
               "--sv_data_tmp_output d" + n + ".vcf.gz --sv_mate_tmp_output m" + n + ".vcf.gz p" + n + ".vcf.gz");
    }
    for (const auto& [mode, stem] : {std::pair<std::string, std::string>{"--merge", "p"}, {"--merge_sv_data", "d"},
                                     {"--merge_sv_mate", "m"}}) {
        int st = 0;
        const std::string log = run("cd " + dir.path() + " && " + MORVATEL_DRIVER + " --algo Vantor " + mode + " " + stem +
                                        ".vcf.gz " + stem + "0.vcf.gz " + stem + "1.vcf.gz 2>&1",
                                    &st);
        ASSERT_EQ(st, 0) << log;
        EXPECT_EQ(run("tabix -l " + dir / (stem + ".vcf.gz") + " >/dev/null 2>&1; echo $?"), "0\n") << mode;
    }
    driver(dir.path(), "-t 8",
           "--sv_solver --pre_output p.vcf.gz --sv_data_tmp_output d.vcf.gz --sv_mate_tmp_output m.vcf.gz "
           "--sv_mask_ext 1000 --sv_map_cmd " +
               kAligner + " solved.vcf.gz");
    // Only the named files are there: no temporary file of any run is left.
    std::set<std::string> expected = {"solved.vcf.gz", "solved.vcf.gz.tbi"};
    for (const char* stem : {"p", "d", "m"})
        for (const char* n : {"", "0", "1"})
            for (const char* ext : {".vcf.gz", ".vcf.gz.tbi"}) expected.insert(std::string(stem) + n + ext);
    EXPECT_EQ(namesIn(dir.path()), expected);

    const Calls normal = callsOf(normalDir + "/" + kOut), solved = callsOf(dir / "solved.vcf.gz");
    EXPECT_EQ(solved.svs, normal.svs);
    ASSERT_FALSE(normal.small.empty());
    EXPECT_GE(shared(normal.small, solved.small), normal.small.size() * 999 / 1000) << solved.small.size();
    EXPECT_GE(shared(normal.small, solved.small), solved.small.size() * 999 / 1000) << normal.small.size();
}

// An aligner that fails at close fails the run: status 255, its message, and nothing left beside
// the output's name, neither the output nor a temporary file. (The SV detector alone keeps it
// cheap.)
TEST_F(VantorSvSet, FailingAlignerFailsTheRunAndLeavesNothing) {
    testsupport::TempDir dir("vantor_sv_fail");
    int st = 0;
    const std::string log = run("cd " + dir.path() + " && " + MORVATEL_DRIVER + " -t 8 -r " + bwaRef + " -i " + set +
                                    "/TUMOR.bam -i " + set + "/NORMAL.bam --algo Vantor --tumor_sample TUMOR " +
                                    "--normal_sample NORMAL --disable_detector snv_indel --sv_map_cmd /bin/false " +
                                    "out.vcf.gz 2>&1",
                                &st);
    EXPECT_EQ(st, 255) << log;
    EXPECT_NE(log.find("The aligner /bin/false " + bwaRef + " failed with exit status 1"), std::string::npos) << log;
    EXPECT_EQ(namesIn(dir.path()), std::set<std::string>{});
}

// Run-shape refusals of whole driver runs: exit status 1, the message, and no output left.
TEST(VantorSvRuns, RunShapeRefusalsNameTheProblemAndLeaveNoOutput) {
    testsupport::TempDir dir("vantor_sv_refusals");
    // A reference and reads of one sample pair, enough to get past the driver's input set-up.
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    const std::string ref = ds + "/ref.fa", bam = ds + "/sample1.bam";
    const std::string fai = testsupport::readFile(ref + ".fai");
    const std::string contig = fai.substr(0, fai.find('\t'));
    const char* const kContigs = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n##contig=<ID=chr2,length=1000>\n";
    const char* const kColumns = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    testsupport::writeFile(dir / "a.vcf", std::string(kContigs) + kColumns + "chr1\t10\t.\tA\tC\t1\tPASS\t.\n");
    testsupport::writeFile(dir / "b.vcf", std::string(kContigs) + kColumns + "chr2\t10\t.\tA\tC\t1\tPASS\t.\n");
    run("cd " + dir.path() + " && for f in a b; do bgzip -c $f.vcf > $f.vcf.gz && tabix -p vcf $f.vcf.gz; done");
    testsupport::writeFile(dir / "bare.vcf", std::string("##fileformat=VCFv4.2\n") + kColumns + "chr1\t10\t.\tA\tC\t1\t.\t.\n");
    const std::vector<std::string> inputs = {"-r", ref, "-i", bam, "--algo", "Vantor", "--tumor_sample", "sample1"};
    auto with = [&](std::vector<std::string> head, const std::vector<std::string>& tail) {
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const struct Case {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--algo", "Vantor", "--merge", "out.vcf.gz"}, "Vantor: no partial files for merge"},
        {with(inputs, {"--merge", "out.vcf.gz", "a.vcf"}), "Vantor: --merge must not have input reference or bam files"},
        {{"--algo", "Vantor", "--merge", "out.vcf.gz", "b.vcf.gz", "a.vcf.gz"}, "Vantor: part file "},
        {{"--algo", "Vantor", "--merge", "a.vcf.gz", "a.vcf.gz", "b.vcf.gz"}, "is also a partial file of the merge"},
        {{"--algo", "Vantor", "--merge_sv_data", "out.vcf.gz", "bare.vcf", "a.vcf"},
         "has no contig lines in its header"},
        {with({"--shard", contig}, with(inputs, {"--sv_solver", "--pre_output", "a.vcf", "--sv_data_tmp_output",
                                                 "b.vcf", "--sv_mate_tmp_output", "b.vcf", "out.vcf.gz"})),
         "Vantor: --sv_solver and sharded mode are exclusive"},
        {with(inputs, {"--sv_solver", "--pre_output", "a.vcf", "out.vcf.gz"}), "Vantor: --sv_solver needs --pre_output"},
        {with(inputs, {"--disable_detector", "sv", "--sv_solver", "out.vcf.gz"}), "Vantor: --sv_solver needs the sv"},
        {with({"--shard", contig}, with(inputs, {"out.vcf.gz"})), "Vantor: sharded mode needs --sv_data_tmp_output"},
        {with({"--shard", contig}, with(inputs, {"--disable_detector", "sv", "--pre_output", "p.vcf.gz", "out.vcf.gz"})),
         "Vantor: sharded mode doesn't need --pre_output"},
        {with(inputs, {"--sv_map_cmd", "no-such-aligner", "out.vcf.gz"}),
         "Vantor: --sv_map_cmd: aligner program no-such-aligner is not found"},
    };
    const std::set<std::string> before = namesIn(dir.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const DriverResult r = runDriverInProcess(c.args, dir.path());
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_EQ(namesIn(dir.path()), before);
    }
}

}  // namespace
