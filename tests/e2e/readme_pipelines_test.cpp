// The pipelines of README.md, run as a user runs them: the README's set-up block makes the small
// data set with examples/make-pipeline-data.sh (here from the data set's reference) and puts the
// driver on PATH, then every block fenced as "```sh pipeline" runs, unchanged and in order, in
// that folder under `bash -euo pipefail`. Each must exit 0, and what each writes is read by the
// independent tools: BAM files by samtools (quickcheck, index), VCF files and their indexes by
// bcftools and tabix, the tables by their headers. The sharded block is checked against the runs
// it stands for: the merged gVCF holds the records of one whole run, the merged duplicate metrics
// and recalibration table are those of the germline block, and the joined BAM file holds the
// records of the germline block's deduplicated BAM.
// dataset tests: ReadmePipelines.*
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/peer_cache.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;

namespace {

const std::string kDriver = MORVATEL_DRIVER;
const std::string kSource = std::string(MORVATEL_TEST_DATA) + "/../..";

struct Block {
    std::string info;  // the fence's info string: "sh", "sh pipeline"...
    std::string text;
};

// The fenced code blocks of a Markdown text.
std::vector<Block> fencedBlocks(const std::string& markdown) {
    std::vector<Block> blocks;
    bool inside = false;
    for (const std::string& line : testsupport::splitLines(markdown)) {
        if (line.rfind("```", 0) == 0) {
            if (inside) {
                inside = false;
            } else {
                inside = true;
                blocks.push_back({line.substr(3), ""});
            }
        } else if (inside) {
            blocks.back().text += line + "\n";
        }
    }
    return blocks;
}

std::string shellWord(const std::string& s) { return "'" + s + "'"; }

class ReadmePipelines : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(testsupport::dataSetPresent(&ds));
        for (const char* t : {"samtools", "bcftools", "tabix", "bgzip", "bwa", "dwgsim", "python3"})
            ASSERT_TRUE(testsupport::toolPresent(t));
        data = dir.path() + "/data";
        path = "PATH=" + shellWord(std::filesystem::path(kDriver).parent_path().string()) + ":\"$PATH\" ";
    }

    // Runs a shell command in the data folder with the driver on PATH; its output goes to `log`.
    int inData(const std::string& cmd, const std::string& log) {
        int st = 0;
        run("cd " + shellWord(data) + " && " + path + cmd + " > " + shellWord(dir.path() + "/" + log) + " 2>&1", &st);
        return st;
    }

    // What a command prints (standard output only), run in the data folder.
    std::string query(const std::string& cmd) {
        return run("cd " + shellWord(data) + " && " + path + cmd + " 2>/dev/null");
    }

    std::string tail(const std::string& log) {
        return run("tail -n 30 " + shellWord(dir.path() + "/" + log));
    }

    ::testing::AssertionResult bamReadable(const std::string& f) {
        if (query("samtools quickcheck " + f + " && samtools idxstats " + f + " >/dev/null && echo ok") != "ok\n")
            return ::testing::AssertionFailure() << f << " is not a complete, indexed BAM file for samtools";
        return ::testing::AssertionSuccess();
    }

    // A bgzipped VCF with its index, read by bcftools and tabix, with at least `min` records.
    ::testing::AssertionResult vcfReadable(const std::string& f, long min = 1) {
        const std::string n = query("bcftools view -H " + f + " | wc -l");
        if (n.empty()) return ::testing::AssertionFailure() << "bcftools cannot read " << f;
        if (std::stol(n) < min)
            return ::testing::AssertionFailure() << f << " holds " << std::stol(n) << " records, " << min
                                                 << " expected at least";
        if (query("tabix -l " + f + " >/dev/null && bcftools view -H -r c1 " + f + " >/dev/null && echo ok") != "ok\n")
            return ::testing::AssertionFailure() << "the index of " << f << " is not read by tabix/bcftools";
        return ::testing::AssertionSuccess();
    }

    ::testing::AssertionResult textHas(const std::string& f, const std::string& what) {
        const std::string text = readFile(data + "/" + f);
        if (text.find(what) == std::string::npos)
            return ::testing::AssertionFailure() << f << " lacks \"" << what << "\" (" << text.size() << " bytes)";
        return ::testing::AssertionSuccess();
    }

    std::string ds, data, path;
    TempDir dir{"readme"};
};

TEST_F(ReadmePipelines, RunAsWrittenAndTheirOutputsRead) {
    const std::vector<Block> blocks = fencedBlocks(readFile(kSource + "/README.md"));
    std::vector<std::string> pipelines;
    bool setUpFound = false;
    for (const Block& b : blocks) {
        if (b.info == "sh pipeline") pipelines.push_back(b.text);
        // The set-up block: the data script into ./data, the driver on PATH, into ./data.
        if (b.info == "sh" && b.text.find("examples/make-pipeline-data.sh data") != std::string::npos) {
            setUpFound = true;
            EXPECT_NE(b.text.find("export PATH=$PWD/build/release/bin:$PATH"), std::string::npos) << b.text;
            EXPECT_NE(b.text.find("cd data"), std::string::npos) << b.text;
        }
    }
    ASSERT_TRUE(setUpFound) << "README.md has no block running examples/make-pipeline-data.sh data";
    ASSERT_EQ(pipelines.size(), 3u) << "README.md's pipeline blocks: germline, tumour/normal, sharded runs";

    // The set-up block as written, with the data set's reference and three threads. The data are
    // drawn from fixed seeds: the sanitizer run takes the release run's files from the peer cache.
    testsupport::PeerCommand make{kSource + "/examples/make-pipeline-data.sh " + data + "/ --ref " + ds +
                                      "/ref.fa --threads 3 2>&1",
                                  {},
                                  {kSource + "/../shared/bench/make-dataset.sh", kSource + "/bench/make-tn-dataset.sh",
                                   kSource + "/bench/make-sv-dataset.sh", kSource + "/bench/plant_svs.py"},
                                  {}};
    // Each data file before its index, so that no index is older than its file.
    for (const char* f : {"ref.fa", "ref.fa.fai", "ref.dict", "sample1.bam", "sample1.bam.bai", "sample2.bam",
                          "sample2.bam.bai", "truth1.vcf.gz", "truth1.vcf.gz.tbi", "truth2.vcf.gz", "truth2.vcf.gz.tbi",
                          "N.bam", "N.bam.bai", "T20.bam", "T20.bam.bai", "truth-T20.vcf.gz", "truth-T20.vcf.gz.tbi",
                          "svT.bam", "svT.bam.bai", "svN.bam", "svN.bam.bai", "sv_truth.vcf", "targets.bed"})
        make.outputs.push_back(data + "/" + f);
    std::filesystem::create_directories(data);
    int st = 0;
    const std::string made = testsupport::runPeer(make, &st);
    ASSERT_EQ(st, 0) << made;

    for (size_t i = 0; i < pipelines.size(); ++i) {
        const std::string script = dir.path() + "/block" + std::to_string(i) + ".sh";
        testsupport::writeFile(script, pipelines[i]);
        const std::string log = "block" + std::to_string(i) + ".log";
        ASSERT_EQ(inData("bash -euo pipefail " + shellWord(script), log), 0)
            << "README pipeline block " << i << " failed:\n" << pipelines[i] << "\n--- its output:\n" << tail(log);
    }

    // Germline.
    for (const std::string s : {"sample1", "sample2"}) {
        SCOPED_TRACE(s);
        EXPECT_TRUE(bamReadable(s + ".dedup.bam"));
        EXPECT_EQ(query("samtools view -c " + s + ".dedup.bam"), query("samtools view -c " + s + ".bam"));
        EXPECT_NE(query("samtools view -c -f 1024 " + s + ".dedup.bam"), "0\n") << "no read marked as duplicate";
        EXPECT_TRUE(textHas(s + ".dup_metrics.txt", "READ_PAIR_DUPLICATES"));
        EXPECT_TRUE(vcfReadable(s + ".score.txt.gz", 0));
        EXPECT_TRUE(textHas(s + ".recal.table", "#:MORVATEL_QCAL_TABLE:RecalTable0"));
        EXPECT_TRUE(vcfReadable(s + ".g.vcf.gz", 100));
        EXPECT_NE(query("bcftools view -H " + s + ".g.vcf.gz | grep -c NON_REF"), "0\n") << "not a gVCF";
    }
    EXPECT_TRUE(vcfReadable("cohort.vcf.gz", 100));
    EXPECT_EQ(query("bcftools query -l cohort.vcf.gz"), "sample1\nsample2\n");
    EXPECT_TRUE(vcfReadable("cohort.recal.vcf.gz", 100));
    EXPECT_TRUE(textHas("cohort.tranches", "truthSensitivity"));
    EXPECT_TRUE(vcfReadable("cohort.filtered.vcf.gz", 100));
    EXPECT_EQ(query("bcftools view -H cohort.filtered.vcf.gz | wc -l"), query("bcftools view -H cohort.vcf.gz | wc -l"))
        << "the filter must keep every record, flagging some";
    EXPECT_NE(query("bcftools view -H -f PASS cohort.filtered.vcf.gz | wc -l"), "0\n");
    EXPECT_TRUE(textHas("cohort.audit.txt", "CompOverlap"));

    // Tumour/normal.
    EXPECT_TRUE(vcfReadable("somatic.vcf.gz"));
    EXPECT_EQ(query("bcftools query -l somatic.vcf.gz | sort"), "NORMAL\nTUMOR\n");
    EXPECT_TRUE(vcfReadable("sv.vcf.gz"));
    EXPECT_NE(query("bcftools view -H -i 'INFO/SVTYPE!=\"\"' sv.vcf.gz | wc -l"), "0\n")
        << "no structural variant called on the pair with planted ones";
    EXPECT_TRUE(std::filesystem::file_size(data + "/normals.pon.h5") > 0);
    EXPECT_TRUE(textHas("tumour.cnv", "Segment_Mean"));
    EXPECT_TRUE(textHas("tumour.cnv.tn.tsv", "TUMOR"));
    for (const char* f : {"tumour.acnv.seg", "tumour.acnv.cr.param", "tumour.acnv.af.param", "tumour.acnv_tumor.het",
                          "tumour.acnv_normal.het"})
        EXPECT_TRUE(std::filesystem::exists(data + "/" + f) && std::filesystem::file_size(data + "/" + f) > 0) << f;

    // Sharded runs: the merge of the parts is the whole run.
    EXPECT_TRUE(vcfReadable("sample2.sharded.g.vcf.gz", 100));
    ASSERT_EQ(inData(kDriver + " -t 3 -r ref.fa -i sample2.bam --algo Weftcall --emit_mode gvcf whole.g.vcf.gz",
                     "whole.log"),
              0)
        << tail("whole.log");
    EXPECT_TRUE(testsupport::sameOutput("cd " + shellWord(data) + " && bcftools view -H sample2.sharded.g.vcf.gz",
                                        "cd " + shellWord(data) + " && bcftools view -H whole.g.vcf.gz"));
    EXPECT_TRUE(testsupport::sameOutput("cd " + shellWord(data) + " && grep -v '^#' sample2.sharded.dup_metrics.txt",
                                        "cd " + shellWord(data) + " && grep -v '^#' sample2.dup_metrics.txt"));
    EXPECT_TRUE(testsupport::sameOutput("cd " + shellWord(data) + " && grep -v '^#' sample2.sharded.recal.table",
                                        "cd " + shellWord(data) + " && grep -v '^#' sample2.recal.table"));
    EXPECT_TRUE(bamReadable("sample2.sharded.dedup.bam"));
    EXPECT_TRUE(testsupport::sameOutput("cd " + shellWord(data) + " && samtools view sample2.sharded.dedup.bam",
                                        "cd " + shellWord(data) + " && samtools view sample2.dedup.bam"));

    // What the README says bcftools does with the parts' "#FGQB" lines: a region query passes over
    // them; reading a whole part warns and passes them on as records, but stops at an empty block's.
    const std::string readme = readFile(kSource + "/README.md");
    const std::string warning = "Contig '#FGQB' is not defined in the header", stop = "Error: VCF parse error";
    EXPECT_NE(readme.find(warning), std::string::npos);
    EXPECT_NE(readme.find(stop), std::string::npos);
    for (const std::string part : {"part1.g.vcf.gz", "part2.g.vcf.gz", "part3.g.vcf.gz"}) {
        SCOPED_TRACE(part);
        const std::string lines = query("zcat " + part + " | grep -c '^#FGQB'");
        const bool empty = query("zcat " + part + " | grep -c '^#FGQB\t0\t-1\t-1\t'") != "0\n";
        int st = 0;
        run("cd " + shellWord(data) + " && bcftools view -H " + part + " > whole.txt 2> whole.err", &st);
        const std::string err = readFile(data + "/whole.err");
        EXPECT_NE(err.find(warning), std::string::npos) << err;
        if (empty) {
            EXPECT_NE(st, 0);
            EXPECT_NE(err.find(stop), std::string::npos) << err;
        } else {
            EXPECT_EQ(st, 0) << err;
            EXPECT_EQ(query("grep -c '^#FGQB' whole.txt"), lines);
        }
        EXPECT_EQ(query("bcftools view -H -r c1,c2,c3 " + part + " | grep -c '^#FGQB'"), "0\n");
    }
}

// What the README says about inputs, their indexes and the order of a command line, run on the
// small bundled BAM file: the indexes made with the commands its table gives are the ones read, and
// every message it quotes is what the driver prints, with the status it gives and no output left.
struct CommandLineCase {
    const char* what;
    // Shell commands in a folder holding ref.fa, x.bam and x.vcf, none of them indexed.
    const char* prepare;
    const char* args;  // the driver's arguments; the output is out.*
    int status;
    std::vector<std::string> quoted;  // in README.md and in what the driver prints
};

const char* const kMakeIndexes =
    "samtools faidx ref.fa && samtools index x.bam && bgzip x.vcf && tabix -p vcf x.vcf.gz";

const CommandLineCase kCommandLineCases[] = {
    {"the indexes the README's table makes", kMakeIndexes,
     "-r ref.fa -i x.bam --algo Pilecall --dbsnp x.vcf.gz out.vcf.gz", 0, {}},
    {"the other index names: ref.fai and x.bai",
     "samtools faidx ref.fa --fai-idx ref.fai && samtools index x.bam x.bai",
     "-r ref.fa -i x.bam --algo Copylane out.bam", 0, {}},
    {"a CRAM input with its .crai",
     "samtools faidx ref.fa && samtools view -C -T ref.fa -o x.cram x.bam && samtools index x.cram",
     "-r ref.fa -i x.cram --algo Copylane out.bam", 0, {}},
    {"a reference without its .fai", "samtools index x.bam", "-r ref.fa -i x.bam --algo Copylane out.bam", 1,
     {"Failed to find FASTA index file for ref.fa"}},
    {"a BAM file without its index", "samtools faidx ref.fa", "-r ref.fa -i x.bam --algo Copylane out.bam", 1,
     {"Failed to load index file x.bam.bai, No such file or directory (also tried x.bai: "}},
    {"a BAM file with a CSI index only", "samtools faidx ref.fa && samtools index -c x.bam",
     "-r ref.fa -i x.bam --algo Copylane out.bam", 1,
     {"Failed to load index file x.bam.bai, No such file or directory (also tried x.bai: "}},
    {"a bgzipped VCF without its index", "samtools faidx ref.fa && samtools index x.bam && bgzip x.vcf",
     "-r ref.fa -i x.bam --algo Basetune -k x.vcf.gz out.table", 1, {"Failed to load index for x.vcf.gz"}},
    // A caller opens its --dbsnp file as the run starts: a failure there is a run's failure.
    {"a bgzipped VCF with a CSI index only",
     "samtools faidx ref.fa && samtools index x.bam && bgzip x.vcf && bcftools index x.vcf.gz",
     "-r ref.fa -i x.bam --algo Pilecall --dbsnp x.vcf.gz out.vcf.gz", 255, {"Failed to load index for x.vcf.gz"}},
    {"a driver option after --algo", kMakeIndexes, "-i x.bam --algo Weftcall -r ref.fa out.vcf.gz", 1,
     {"Weftcall: invalid option -- 'r'", "Weftcall: unknown option"}},
};

TEST(ReadmeCommandLines, IndexesAndMessagesAreThoseTheReadmeGives) {
    for (const char* t : {"samtools", "bcftools", "tabix", "bgzip"}) ASSERT_TRUE(testsupport::toolPresent(t));
    const std::string readme = readFile(kSource + "/README.md");
    const std::string data = std::string(MORVATEL_TEST_DATA) + "/bam";
    for (const CommandLineCase& c : kCommandLineCases) {
        SCOPED_TRACE(c.what);
        TempDir dir{"readme_cmd"};
        std::filesystem::copy_file(data + "/ref.fa", dir / "ref.fa");
        std::filesystem::copy_file(data + "/sample.bam", dir / "x.bam");
        testsupport::writeFile(dir / "x.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n"
                                              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
                                              "chrA\t1000\trs1\tG\tA\t.\t.\t.\n");
        int st = 0;
        const std::string prepared = run("cd " + shellWord(dir.path()) + " && (" + c.prepare + ") 2>&1", &st);
        ASSERT_EQ(st, 0) << prepared;
        const std::string out =
            run("cd " + shellWord(dir.path()) + " && " + shellWord(kDriver) + " " + c.args + " 2>&1", &st);
        EXPECT_EQ(st, c.status) << out;
        for (const std::string& q : c.quoted) {
            EXPECT_NE(out.find(q), std::string::npos) << "the driver no longer prints \"" << q << "\":\n" << out;
            EXPECT_NE(readme.find(q), std::string::npos) << "README.md no longer quotes \"" << q << "\"";
        }
        bool written = false;
        for (const auto& e : std::filesystem::directory_iterator(dir.path()))
            written = written || e.path().filename().string().rfind("out.", 0) == 0;
        EXPECT_EQ(written, c.status == 0) << "outputs after a run with status " << st;
    }
}

}  // namespace
