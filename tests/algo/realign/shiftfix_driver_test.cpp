// dataset tests: ShiftfixDriver.DataSetIsRealignedTowardsTheTruth
// Shiftfix end to end through the driver: argument checks, a fixture with reads aligned without
// a deletion they carry, and the realistic data set, all checked with samtools, Picard and pysam.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>

#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/realign";
const std::string kRef = std::string(MORVATEL_TEST_DATA) + "/bam/ref.fa";
const std::string kBam = std::string(MORVATEL_TEST_DATA) + "/bam/sample.bam";

struct Outcome {
    int status;
    std::string err;
};

Outcome driver(const std::string& args, const std::string& env = "") {
    const std::string errFile = testsupport::sharedTempDir() + "/shiftfix_err.txt";
    int status = 0;
    run(env + " " + kDriver + " " + args + " >/dev/null 2>" + errFile, &status);
    return {status, testsupport::readFile(errFile)};
}

// The records without the header, as samtools prints them.
std::string records(const std::string& bam) { return run("samtools view " + bam); }

std::string py(const std::string& script, const std::string& args) {
    return run(testsupport::python3() + " " + kHere + "/" + script + " " + args);
}

// The same for a run on files that are not ours (the data set's input): a peer run, cached.
std::string pyOnInput(const std::string& script, const std::string& args) {
    int st = 0;
    const std::string out = testsupport::runPeer(
        {testsupport::python3() + " " + kHere + "/" + script + " " + args, {}, {}, testsupport::pythonModuleFiles("pysam")},
        &st);
    EXPECT_EQ(0, st) << script << " " << args << "\n" << out;
    return out;
}

// key=value figures of one output line of the helper scripts.
std::map<std::string, long> figures(const std::string& line) {
    std::map<std::string, long> out;
    std::stringstream ss(line);
    for (std::string w; ss >> w;) {
        const size_t eq = w.find('=');
        if (eq != std::string::npos) out[w.substr(0, eq)] = std::stol(w.substr(eq + 1));
    }
    return out;
}

TEST(ShiftfixDriver, ArgumentErrors) {
    testsupport::TempDir tmp("shiftfix_args");
    const std::string vcf = tmp / "other.vcf";
    // A known-sites file whose contig has another length than the reference's.
    testsupport::writeFile(vcf, "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=99>\n"
                                "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\nchrA\t5\t.\tA\tAT\t.\t.\t.\n");
    int st = 0;
    run("bgzip -f " + vcf + " && tabix -f -p vcf " + vcf + ".gz", &st);
    ASSERT_EQ(0, st) << "bgzip/tabix";
    const std::string out = tmp / "out.bam";
    struct Case {
        std::string args;
        std::string env;
        std::string message;  // "" for success
    } cases[] = {
        {"-r " + kRef + " -i " + kBam + " --algo Shiftfix", "", "Shiftfix: missing output file"},
        {"-r " + kRef + " -i " + kBam + " --algo Shiftfix " + out + " " + out, "", "Shiftfix: extra argument after output"},
        {"-i " + kBam + " --algo Shiftfix " + out, "", "Error: Shiftfix: Missing reference"},
        {"-r " + kRef + " -i " + kBam + " --algo Shiftfix --bogus 1 " + out, "", "Shiftfix: unknown option"},
        {"-r " + kRef + " -i " + kBam + " --algo Shiftfix -k " + vcf + ".gz " + out, "",
         "Shiftfix: Contigs in vcf " + vcf + ".gz are not compatible with reference"},
        {"-r " + kRef + " -i " + kBam + " --algo Shiftfix --interval_list " + tmp / "none.bed " + out, "",
         "Shiftfix: Failed to load interval list"},
        {"-r " + kRef + " -i " + kBam + " --algo Shiftfix --max_isize_for_matefix -1 " + out, "",
         "Shiftfix: Invalid --max_isize_for_matefix -1"},
        {"-r " + kRef + " -i " + kBam + " --interval chrA:1-1000 --algo Shiftfix " + out, "env -u dbglevel",
         "Shiftfix: interval is not supported"},
        {"-r " + kRef + " -i " + kBam + " --interval chrA:1-1000 --algo Shiftfix " + out, "dbglevel=0", ""},
        {"-r " + kRef + " -i " + kBam + " --algo Shiftfix " + tmp / "out.cram", "", "CRAM output is not supported"},
    };
    for (const Case& c : cases) {
        const Outcome o = driver(c.args, c.env);
        if (c.message.empty()) {
            EXPECT_EQ(0, o.status) << c.args << "\n" << o.err;
            continue;
        }
        EXPECT_EQ(1, o.status) << c.args;
        EXPECT_NE(std::string::npos, o.err.find(c.message)) << c.args << "\n" << o.err;
    }
}

// Validates our own output, new in every run, so never cached: one garbage-collector thread and the
// quick compiler halve the JVM's CPU time on the data set's file.
bool picardClean(const std::string& bam, const std::string& ref) {
    const std::string out = run("PicardCommandLine -XX:+UseSerialGC -XX:TieredStopAtLevel=1 ValidateSamFile I=" + bam +
                                " R=" + ref + " MODE=SUMMARY 2>/dev/null");
    return out.find("No errors found") != std::string::npos;
}

struct Fixture {
    testsupport::TempDir tmp{"shiftfix_fx"};
    std::string bam;
    ::testing::AssertionResult make() {
        for (const char* t : {"samtools", "PicardCommandLine"})
            if (auto ok = testsupport::toolPresent(t); !ok) return ok;
        if (auto ok = testsupport::pythonModulePresent("pysam"); !ok) return ok;
        bam = tmp / "fx.bam";
        int st = 0;
        run(testsupport::python3() + " " + kHere + "/make_realign_fixture.py " + kRef + " chrA 20000 " + tmp / "fx.sam" +
                " && samtools sort -o " + bam + " " + tmp / "fx.sam" + " 2>/dev/null && samtools index " + bam,
            &st);
        if (st != 0) return ::testing::AssertionFailure() << "fixture not made";
        return ::testing::AssertionSuccess();
    }
};

TEST(ShiftfixDriver, MovesMisalignedReadsOntoTheDeletionAndFixesTheirMates) {
    Fixture f;
    ASSERT_TRUE(f.make());
    const std::string out = f.tmp / "out.bam";
    ASSERT_EQ(0, driver("-t 3 -r " + kRef + " -i " + f.bam + " --algo Shiftfix " + out).status);
    int st = 0;
    run("samtools quickcheck " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_TRUE(picardClean(out, kRef));
    EXPECT_TRUE(testsupport::sameOutput("samtools view " + f.bam + " | cut -f1,2 | sort", "samtools view " + out + " | cut -f1,2 | sort"));
    std::map<std::string, std::vector<std::string>> byName;
    for (const std::string& line : testsupport::splitLines(records(out))) {
        std::vector<std::string> col;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) col.push_back(x);
        if (col.size() > 5) byName[col[0] + ((std::stoi(col[1]) & 0x40) ? "/1" : "/2")] = col;
    }
    for (int i = 0; i < 5; ++i) {
        const auto& r = byName["bad" + std::to_string(i) + "/1"];
        const auto& m = byName["bad" + std::to_string(i) + "/2"];
        ASSERT_GT(r.size(), 11u);
        const std::string expect = std::to_string(94 + i) + "M3D" + std::to_string(6 - i) + "M";
        EXPECT_EQ(expect, r[5]) << i;
        EXPECT_EQ("70", r[4]);
        EXPECT_NE(std::string::npos, records(out).find("OC:Z:100M"));
        std::string tags;
        for (size_t k = 11; k < r.size(); ++k) tags += r[k] + " ";
        EXPECT_NE(std::string::npos, tags.find("OC:Z:100M")) << tags;
        EXPECT_NE(std::string::npos, tags.find("NM:i:3")) << tags;
        EXPECT_EQ(std::string::npos, tags.find("MD:Z")) << tags;
        std::string mtags;
        for (size_t k = 11; k < m.size(); ++k) mtags += m[k] + " ";
        EXPECT_NE(std::string::npos, mtags.find("MC:Z:" + expect)) << mtags;
        EXPECT_NE(std::string::npos, mtags.find("MQ:i:70")) << mtags;
    }
    // Mapping quality 0 and a mate on another contig keep their alignment; a duplicate is moved.
    EXPECT_EQ("100M", byName["badmq0/1"][5]);
    EXPECT_EQ("100M", byName["badother/1"][5]);
    EXPECT_EQ("95M3D5M", byName["baddup/1"][5]);
    EXPECT_EQ("pairs=18 bad_mpos=0 bad_tlen=0 bad_mc=0 bad_mq=0\n", py("mate_check.py", out));

    // Same records at one thread, with a shard edge at the deletion, and with pooled scoring.
    const std::string base = records(out);
    for (const std::string& extra : {std::string("-t 1"), std::string("-t 3 --traverse_param 1000/100"),
                                     std::string("-t 3 --traverse_param 20003/100")}) {
        const std::string o2 = f.tmp / "o2.bam";
        ASSERT_EQ(0, driver(extra + " -r " + kRef + " -i " + f.bam + " --algo Shiftfix --chunk_size 1 " + o2).status);
        EXPECT_EQ(base, records(o2)) << extra;
    }
    // Mate fixing off: the mates keep their fields, the output stays sorted and whole.
    const std::string off = f.tmp / "off.bam";
    ASSERT_EQ(0, driver("-t 3 -r " + kRef + " -i " + f.bam + " --algo Shiftfix --max_isize_for_matefix 0 " + off).status);
    EXPECT_TRUE(testsupport::sameOutput("samtools view " + f.bam + " | cut -f1,2 | sort", "samtools view " + off + " | cut -f1,2 | sort"));
    const auto mates = figures(py("mate_check.py", off));
    EXPECT_EQ(5 + 1, mates.at("bad_mc"));  // five bad pairs and the duplicate keep MC:Z:100M
    run("samtools quickcheck " + off, &st);
    EXPECT_EQ(0, st);
}

// Reads that start inside an insertion move to the base after it. When a shard edge lies between
// the old and the new position the read stays where it is: both shards then agree on who writes
// it, whatever each decided about the reads of its margin.
TEST(ShiftfixDriver, ReadsAreWrittenOnceAndNeverMovedAcrossAShardEdge) {
    for (const char* t : {"samtools", "PicardCommandLine"}) ASSERT_TRUE(testsupport::toolPresent(t));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    testsupport::TempDir tmp("shiftfix_edge");
    const std::string bam = tmp / "fi.bam";
    int st = 0;
    run(testsupport::python3() + " " + kHere + "/make_realign_fixture.py " + kRef + " chrA 20000 " + tmp / "fi.sam" +
            " insertion && samtools sort -o " + bam + " " + tmp / "fi.sam" + " 2>/dev/null && samtools index " + bam,
        &st);
    ASSERT_EQ(0, st);
    const std::string names = run("samtools view " + bam + " | cut -f1,2 | sort");
    struct Case {
        std::string layout;
        std::string insidePos, insideCigar;
    } cases[] = {
        {"-t 3", "20001", "2I98M"},
        {"-t 3 --traverse_param 30000/100", "20001", "2I98M"},
        {"-t 3 --traverse_param 20000/100", "19999", "100M"},
        {"-t 1 --traverse_param 19999/100", "19999", "100M"},
    };
    for (const Case& c : cases) {
        const std::string out = tmp / "out.bam";
        ASSERT_EQ(0, driver(c.layout + " -r " + kRef + " -i " + bam + " --algo Shiftfix " + out).status) << c.layout;
        EXPECT_EQ(names, run("samtools view " + out + " | cut -f1,2 | sort")) << c.layout;
        EXPECT_EQ("0\n", run("samtools view " + out + " | awk '$4 < p {n++} {p = $4} END {print n + 0}'")) << c.layout;
        EXPECT_TRUE(picardClean(out, kRef)) << c.layout;
        EXPECT_EQ("pairs=13 bad_mpos=0 bad_tlen=0 bad_mc=0 bad_mq=0\n", py("mate_check.py", out)) << c.layout;
        const std::string inside = run("samtools view -f 0x40 " + out + " | awk '$1 ~ /^inside/ {print $4, $6}' | sort -u");
        EXPECT_EQ(c.insidePos + " " + c.insideCigar + "\n", inside) << c.layout;
    }
}

// dbglevel 0x10 traces the marks of target discovery, 0x08 each new target: each bit alone, and
// every line once whatever the shards, since each shard traces only its own positions.
TEST(ShiftfixDriver, DiscoveryTracesOncePerPosition) {
    Fixture f;
    ASSERT_TRUE(f.make());
    // The fixture's deletion is at 1-based 20001-20003; these reads carry it in their cigar.
    const std::string carriers =
        run("samtools view -F 0xd04 -q 1 " + f.bam + " chrA:20001-20001 | awk '$6 ~ /D/' | wc -l");
    ASSERT_NE("0\n", carriers);
    auto count = [](const std::string& text, const std::string& what) {
        size_t n = 0;
        for (size_t p = text.find(what); p != std::string::npos; p = text.find(what, p + 1)) ++n;
        return n;
    };
    const std::string out = f.tmp / "out.bam";
    for (const char* layout : {"-t 3", "-t 3 --traverse_param 20001/100", "-t 1 --traverse_param 20002/100"}) {
        const Outcome marks = driver(std::string(layout) + " -r " + kRef + " -i " + f.bam + " --algo Shiftfix " + out,
                                     "dbglevel=16");
        ASSERT_EQ(0, marks.status) << layout << "\n" << marks.err;
        EXPECT_EQ(std::stoul(carriers), count(marks.err, "\nlocus:20001 set del by read good")) << layout;
        EXPECT_EQ(std::stoul(carriers), count(marks.err, "\nlocus:20003 set del by read good")) << layout;
        EXPECT_EQ(0u, count(marks.err, "Event: ")) << layout;
        const Outcome targets = driver(std::string(layout) + " -r " + kRef + " -i " + f.bam + " --algo Shiftfix " + out,
                                       "dbglevel=8");
        ASSERT_EQ(0, targets.status) << layout << "\n" << targets.err;
        for (const char* line : {"\nlocus:chrA:20001-20001 indel:t point:f insertion:f farestPos:",
                                 "\nlocus:chrA:20003-20003 indel:t point:f insertion:f farestPos:",
                                 "\nEvent: start=20001 stop=20001 farestPos:"})
            EXPECT_EQ(1u, count(targets.err, line)) << layout << " " << line << "\n" << targets.err;
        EXPECT_EQ(0u, count(targets.err, " by read ")) << layout;
    }
}

TEST(ShiftfixDriver, PassesReadsThroughChangingOnlyMateTags) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    testsupport::TempDir tmp("shiftfix_pass");
    const std::string out = tmp / "out.bam";
    ASSERT_EQ(0, driver("-t 2 -r " + kRef + " -i " + kBam + " --algo Shiftfix --max_isize_for_matefix 100000 " + out).status);
    // The fixture's few indels give no realignment: the records are the input's, with "MC" and
    // "MQ" rewritten for the matched pairs (all fields, tags in order otherwise).
    const std::string strip = " | awk -F'\\t' -v OFS='\\t' '{s=$1; for (i=2;i<=NF;i++) if ($i !~ /^(MC|MQ):/) s=s OFS $i; print s}'";
    EXPECT_TRUE(testsupport::sameOutput("samtools view " + kBam + strip, "samtools view " + out + strip));
    EXPECT_EQ(0, figures(py("mate_check.py", out)).at("bad_mq"));
    EXPECT_EQ(0, figures(py("mate_check.py", out)).at("bad_mc"));
}

// The realistic data set: reads kept, files valid, realignment agreeing better with the truth.
TEST(ShiftfixDriver, DataSetIsRealignedTowardsTheTruth) {
    std::string dir;
    ASSERT_TRUE(testsupport::dataSetPresent(&dir));
    for (const char* t : {"samtools", "PicardCommandLine"}) ASSERT_TRUE(testsupport::toolPresent(t));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    testsupport::TempDir tmp("shiftfix_ds");
    const std::string ref = dir + "/ref.fa", in = dir + "/sample1.bam", truth = dir + "/truth.vcf.gz";
    const std::string out = tmp / "k8.bam";
    ASSERT_EQ(0, driver("-t 8 -r " + ref + " -i " + in + " --algo Shiftfix -k " + truth + " " + out).status);
    int st = 0;
    run("samtools quickcheck " + out, &st);
    EXPECT_EQ(0, st);
    EXPECT_EQ(testsupport::digest("samtools view " + in + " | cut -f1,2 | sort"),
              testsupport::digest("samtools view " + out + " | cut -f1,2 | sort"));
    EXPECT_TRUE(picardClean(out, ref));
    const auto mates = figures(py("mate_check.py", out));
    const auto matesIn = figures(pyOnInput("mate_check.py", in));
    ASSERT_GT(matesIn.at("pairs"), 1000);
    for (const char* k : {"bad_mpos", "bad_tlen", "bad_mc", "bad_mq"}) EXPECT_LE(mates.at(k), matesIn.at(k)) << k;
    // Every changed read carries its input cigar.
    const std::string changed = run("samtools view " + in + " | cut -f1,2,4,6 | sort > " + tmp / "a.txt; samtools view " +
                                    out + " | cut -f1,2,4,6 | sort > " + tmp / "b.txt; comm -13 " + tmp / "a.txt " +
                                    tmp / "b.txt | wc -l");
    const std::string withOc = run("samtools view " + out + " | grep -c 'OC:Z:'");
    EXPECT_EQ(std::stol(changed), std::stol(withOc));
    EXPECT_GT(std::stol(withOc), 0);

    // The input's figures (independent of ours) from a cached run, ours from a run of their own.
    const auto inLines = testsupport::splitLines(pyOnInput("indel_evidence.py", ref + " " + truth + " " + in));
    const auto outLines = testsupport::splitLines(py("indel_evidence.py", ref + " " + truth + " " + out));
    ASSERT_EQ(1u, inLines.size());
    ASSERT_EQ(1u, outLines.size());
    const auto before = figures(inLines[0]), after = figures(outLines[0]);
    ASSERT_GT(before.at("spanning"), 0);
    EXPECT_LT(after.at("near_mm"), before.at("near_mm"));
    EXPECT_LE(after.at("far_mm"), before.at("far_mm"));
    EXPECT_GE(after.at("carry"), before.at("carry"));

    // The same records at one thread, with serial and pooled scoring and with small shards.
    const std::string base = records(out);
    for (const std::string& extra : {std::string("-t 1"), std::string("-t 8 --chunk_size 1"),
                                     std::string("-t 8 --chunk_size 0"), std::string("-t 8 --traverse_param 10000/1000")}) {
        const std::string o2 = tmp / "o2.bam";
        const bool chunk = extra.find("chunk") != std::string::npos;
        const std::string algoOpts = chunk ? extra.substr(extra.find("--chunk")) : "";
        const std::string driverOpts = chunk ? extra.substr(0, extra.find("--chunk")) : extra;
        ASSERT_EQ(0, driver(driverOpts + " -r " + ref + " -i " + in + " --algo Shiftfix " + algoOpts + " -k " + truth + " " + o2)
                         .status);
        EXPECT_EQ(base, records(o2)) << extra;
    }
}

}  // namespace
