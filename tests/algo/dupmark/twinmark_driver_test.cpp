// dataset tests: TwinmarkDriverTest.MarksLikePicardOnTheDataSet:TwinmarkDriverTest.NameListsAndMarkingByName:TwinmarkDriverTest.FixesScrambledMates:TwinmarkDriverTest.ShardsJoinedByMergeGiveTheSingleRunsMetrics:TwinmarkDriverTest.OpticalDuplicatesOfIlluminaNamesAsPicard
// The two passes end to end on the realistic data set: Markscan's score file, then Twinmark's
// marked BAM and metrics, checked against Picard MarkDuplicates and samtools.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/data_set_slice.h"
#include "support/peer_cache.h"
#include "support/run_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/dupmark";

struct DataSet {
    std::string dir, bam;
    testsupport::TempDir tmp{"twinmark"};
    ::testing::AssertionResult ready() {
        auto ok = testsupport::dataSetPresent(&dir);
        if (ok) bam = dir + "/sample1.bam";
        return ok;
    }
};

int driver(const std::string& args, std::string* err = nullptr, const std::string& errFile = "") {
    int status = 0;
    const std::string log = errFile.empty() ? "/dev/null" : errFile;
    run(kDriver + " " + args + " 2>" + log, &status);
    if (err && !errFile.empty()) *err = testsupport::readFile(errFile);
    return status;
}

// A driver run that several tests repeat on the data set (the score files, the marked copy with its
// metrics): run once per build flavour and test command, see support/run_cache.h. `outputs` are
// the files the callers read; the index the driver writes beside a score file or a BAM comes
// with it (the next pass opens the score file through it).
int sharedDriver(const std::string& args, const std::vector<std::string>& outputs) {
    std::vector<std::string> files;
    auto endsWith = [](const std::string& s, const std::string& tail) {
        return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
    };
    for (const std::string& o : outputs) {
        files.push_back(o);
        if (endsWith(o, ".txt.gz")) files.push_back(o + ".tbi");
        if (endsWith(o, ".bam")) files.push_back(o + ".bai");
    }
    int status = 0;
    testsupport::runShared({kDriver + " " + args + " 2>/dev/null", files, {}, {}}, &status);
    return status;
}

// dup_compare.py against Picard's marked copy: the reads of the input and of Picard's copy (the
// slow half, independent of ours) are a peer run, cached; the comparison with ours runs every time.
std::string compareWithPicard(const std::string& input, const std::string& ours, const std::string& picard,
                              const std::string& state, int* status) {
    const std::string script = kHere + "/dup_compare.py";
    const std::string out = testsupport::runPeer({testsupport::python3() + " " + script + " --save " + state + " " +
                                                      input + " " + picard + " 2>&1",
                                                  {state}, {}, testsupport::pythonModuleFiles("pysam")},
                                                 status);
    if (*status != 0) return "dup_compare.py --save failed: " + out;
    return run(testsupport::python3() + " " + script + " --load " + state + " " + ours + " 2>&1", status);
}

// Metrics rows by library: column name -> value text.
std::map<std::string, std::map<std::string, std::string>> metricsRows(const std::string& path) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::vector<std::string> header;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(path))) {
        if (line.empty()) {
            if (!header.empty()) break;
            continue;
        }
        if (line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        if (header.empty()) {
            if (f[0] == "LIBRARY") header = f;
            continue;
        }
        for (size_t i = 0; i < f.size() && i < header.size(); ++i) rows[f[0]][header[i]] = f[i];
    }
    return rows;
}

TEST(TwinmarkDriverTest, MarksLikePicardOnTheDataSet) {
    DataSet d;
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    ASSERT_TRUE(testsupport::toolPresent("gawk"));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const std::string score = d.tmp / "score.txt.gz", out8 = d.tmp / "out8.bam", out1 = d.tmp / "out1.bam";
    const std::string m8 = d.tmp / "dup8.txt", m1 = d.tmp / "dup1.txt";
    ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Markscan " + score, {score}));
    ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Twinmark --score_info " + score + " --metrics " + m8 + " " + out8,
                              {m8, out8}));
    ASSERT_EQ(0, driver("-t 1 -i " + d.bam + " --algo Twinmark --score_info " + score + " --metrics " + m1 + " " + out1));
    int st = 0;
    run("samtools quickcheck " + out8, &st);
    EXPECT_EQ(0, st);

    // Picard without optical detection: the data set's names carry no tile coordinates (Picard
    // would read digits out of them).
    const std::string picard = d.tmp / "picard.bam", pm = d.tmp / "picard.txt";
    testsupport::runPeer({"PicardCommandLine MarkDuplicates I=" + d.bam + " O=" + picard + " M=" + pm +
                              " READ_NAME_REGEX=null VALIDATION_STRINGENCY=SILENT >/dev/null 2>&1",
                          {picard, pm}, {}, testsupport::picardFiles()},
                         &st);
    ASSERT_EQ(0, st) << "Picard MarkDuplicates failed";
    const std::string state = d.tmp / "picard.state";
    const std::string cmp = compareWithPicard(d.bam, out8, picard, state, &st);
    EXPECT_EQ(0, st) << cmp;

    auto ours = metricsRows(m8), theirs = metricsRows(pm);
    ASSERT_EQ(1u, theirs.size());
    ASSERT_EQ(1u, ours.size());
    const auto& o = ours.begin()->second;
    const auto& t = theirs.begin()->second;
    for (const char* col : {"UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "SECONDARY_OR_SUPPLEMENTARY_RDS",
                            "UNMAPPED_READS", "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES",
                            "READ_PAIR_OPTICAL_DUPLICATES"})
        EXPECT_EQ(t.at(col), o.at(col)) << col;
    const double size = std::stod(o.at("ESTIMATED_LIBRARY_SIZE")), want = std::stod(t.at("ESTIMATED_LIBRARY_SIZE"));
    EXPECT_NEAR(want, size, want * 0.005);

    // Records are the input's apart from 0x400 and PG; the same at 1 and 8 threads.
    const std::string strip = " | gawk 'BEGIN{OFS=\"\\t\"}{$2=and($2,compl(1024)); s=$1; for(i=2;i<=NF;i++) if ($i !~ /^PG:Z:/) s=s\"\\t\"$i; print s}'";
    EXPECT_EQ(testsupport::digest("samtools view " + d.bam + strip), testsupport::digest("samtools view " + out8 + strip));
    EXPECT_EQ(testsupport::digest("samtools view " + out1), testsupport::digest("samtools view " + out8));
    auto body = [](const std::string& p) {
        std::string s = testsupport::readFile(p);
        return s.substr(s.find('\n'));
    };
    EXPECT_EQ(body(m1), body(m8));

    // Re-marking the marked file gives the same flags: stale marks are this run's to decide.
    const std::string again = d.tmp / "again.bam";
    ASSERT_EQ(0, run("samtools index " + out8 + " && echo ok") == "ok\n" ? 0 : 1);
    ASSERT_EQ(0, driver("-t 8 -i " + out8 + " --algo Twinmark --score_info " + score + " " + again));
    EXPECT_EQ(testsupport::digest("samtools view " + out8 + " | cut -f1-2"),
              testsupport::digest("samtools view " + again + " | cut -f1-2"));

    // Remote mates: with a small pair distance most pairs are told through score lines, and the
    // decisions stay Picard's.
    const std::string s200 = d.tmp / "s200.txt.gz", o200 = d.tmp / "o200.bam";
    ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Markscan --pair_start_dist_thr 200 " + s200, {s200}));
    ASSERT_EQ(0, driver("-t 8 --traverse_param 10000/1000 -i " + d.bam + " --algo Twinmark --pair_start_dist_thr 200 "
                        "--score_info " + s200 + " " + o200));
    EXPECT_NE("0\n", run("zcat " + s200 + " | grep -vc '^#'"));
    const std::string cmp200 = compareWithPicard(d.bam, o200, picard, state, &st);
    EXPECT_EQ(0, st) << cmp200;

    // Picard's validator finds nothing new. It reads our own output, different in every run (the @PG
    // line names the run's paths), so nothing caches it: one garbage-collector thread and the quick
    // compiler only halve the JVM's CPU time on a file of this size.
    run("samtools index " + out8);
    const std::string valid = run("PicardCommandLine -XX:+UseSerialGC -XX:TieredStopAtLevel=1 ValidateSamFile I=" + out8 +
                                  " MODE=SUMMARY 2>/dev/null");
    EXPECT_NE(std::string::npos, valid.find("No errors found")) << valid;

    // --rmdup drops exactly the flagged records.
    const std::string rm = d.tmp / "rm.bam";
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --score_info " + score + " --rmdup " + rm));
    EXPECT_EQ(testsupport::digest("samtools view -F 0x400 " + out8), testsupport::digest("samtools view " + rm));
}

}  // namespace

namespace {

TEST(TwinmarkDriverTest, NameListsAndMarkingByName) {
    DataSet d;
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("mdb_dump"));
    // A slice of the data set: five runs of ours compare name lists with the flags they came from.
    const std::string slice = d.tmp / "slice.bam";
    ASSERT_TRUE(testsupport::dataSetSlice(d.bam, d.dir + "/ref.fa", 1000000, slice)) << "samtools could not cut the slice";
    d.bam = slice;
    const std::string score = d.tmp / "s200.txt.gz", out = d.tmp / "out.bam";
    ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Markscan --pair_start_dist_thr 200 " + score, {score}));
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --pair_start_dist_thr 200 --score_info " + score + " " + out));
    const std::string flagged = run("samtools view -f 0x400 " + out + " | cut -f1 | sort -u");
    ASSERT_NE("", flagged);
    EXPECT_GT(testsupport::splitLines(flagged).size(), 300u) << "too few flagged names in the slice to show anything";

    const std::string txt = d.tmp / "names.txt", db = d.tmp / "names.db";
    // An earlier list under the name is replaced, never added to.
    testsupport::writeFile(txt, "stale\n");
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --pair_start_dist_thr 200 --score_info " + score +
                        " --output_dup_read_name " + txt));
    EXPECT_TRUE(flagged == run("sort -u " + txt)) << "the name list differs from the flagged names";
    EXPECT_EQ(run("wc -l < " + txt), run("sort -u " + txt + " | wc -l"));
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --pair_start_dist_thr 200 --score_info " + score +
                        " --output_dup_read_name " + db));
    const std::string keys =
        run("mdb_dump -n -p " + db + " | sed -n '/^HEADER=END/,/^DATA=END/p' | grep -v '=END' | grep -v '^ *$' | sed 's/^ //' | sort -u");
    EXPECT_TRUE(flagged == keys) << "the .db keys differ from the flagged names";
    std::filesystem::remove(db + "-lock");

    // Marking by the list gives the reads the flags of the marked file.
    const std::string byName = d.tmp / "byname.bam", rm = d.tmp / "byname_rm.bam";
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --dup_read_name " + db + " " + byName));
    EXPECT_EQ(testsupport::digest("samtools view " + out + " | cut -f1,2"), testsupport::digest("samtools view " + byName + " | cut -f1,2"));
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --dup_read_name " + txt + " --rmdup " + rm));
    EXPECT_EQ(testsupport::digest("samtools view -F 0x400 " + out + " | cut -f1,2"), testsupport::digest("samtools view " + rm + " | cut -f1,2"));
}

TEST(TwinmarkDriverTest, FixesScrambledMates) {
    DataSet d;
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const std::string py = testsupport::python3() + " " + kHere + "/scramble_mates.py ";
    // Placed records: name, flag, TLEN.
    const std::string fields = " | awk '$4>0{print $1,$2,$9}' | sort";
    struct Case {
        const char* option;
        bool againstSamtools;
    } cases[] = {{"", false}, {"--keep-0x8", true}};
    for (const Case& c : cases) {
        const std::string scr = d.tmp / "scr.bam", score = d.tmp / "fm.txt.gz", fixed = d.tmp / "fixed.bam";
        // The scrambled copy is the same bytes in every run and flavour: made once, cached. (The
        // last case's copy goes first, so that its bytes do not count as an input of this one.)
        std::filesystem::remove(scr);
        int made = 0;
        testsupport::runPeer(
            {py + d.bam + " " + scr + " " + c.option, {scr, scr + ".bai"}, {}, testsupport::pythonModuleFiles("pysam")},
            &made);
        ASSERT_EQ(0, made) << "scramble_mates.py " << c.option;
        ASSERT_EQ(0, driver("-t 8 -i " + scr + " --algo Markscan --fixmate " + score));
        std::string err;
        ASSERT_EQ(0, driver("-t 8 -i " + scr + " --algo Twinmark --fun fixmate --fixisize --score_info " + score + " " +
                                fixed,
                            &err, d.tmp / "fix.err"));
        EXPECT_NE(std::string::npos, err.find("isize_errors")) << err;
        EXPECT_NE(testsupport::digest("samtools view " + scr + fields), testsupport::digest("samtools view " + fixed + fields));
        if (c.againstSamtools) {
            // samtools takes 0x8 as given, so it is an oracle where only 0x20 and TLEN are wrong.
            const std::string sfix = d.tmp / "sfix.bam";
            int fixedBySamtools = 0;
            testsupport::runPeer({"samtools collate -O " + scr + " " + d.tmp / "coll" +
                                      " | samtools fixmate - - | samtools sort -o " + sfix + " - 2>/dev/null",
                                  {sfix}, {}, {}},
                                 &fixedBySamtools);
            ASSERT_EQ(0, fixedBySamtools);
            EXPECT_EQ(testsupport::digest("samtools view " + sfix + fields), testsupport::digest("samtools view " + fixed + fields)) << c.option;
        } else {
            // Every placed record is the original again.
            EXPECT_EQ(testsupport::digest("samtools view " + d.bam + fields), testsupport::digest("samtools view " + fixed + fields));
            // Marking with mate fixing: the flags and TLEN of the original's marked copy.
            const std::string plainScore = d.tmp / "score.txt.gz", marked = d.tmp / "out8.bam",
                              metrics = d.tmp / "dup8.txt", both = d.tmp / "both.bam";
            ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Markscan " + plainScore, {plainScore}));
            ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Twinmark --score_info " + plainScore + " --metrics " +
                                          metrics + " " + marked,
                                      {metrics, marked}));
            ASSERT_EQ(0, driver("-t 8 -i " + scr + " --algo Twinmark --fixmate --fixisize --score_info " + score + " " + both));
            EXPECT_EQ(testsupport::digest("samtools view " + marked + fields), testsupport::digest("samtools view " + both + fields));
        }
    }
}

TEST(TwinmarkDriverTest, ShardsJoinedByMergeGiveTheSingleRunsMetrics) {
    DataSet d;
    ASSERT_TRUE(d.ready());
    const std::string score = d.tmp / "score.txt.gz", whole = d.tmp / "dup8.txt";
    ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Markscan " + score, {score}));
    ASSERT_EQ(0, sharedDriver("-t 8 -i " + d.bam + " --algo Twinmark --score_info " + score + " --metrics " + whole + " " +
                                  d.tmp / "out8.bam",
                              {whole, d.tmp / "out8.bam"}));
    std::vector<std::string> contigs = testsupport::splitLines(run("cut -f1 " + d.dir + "/ref.fa.fai"));
    std::string s1, s2;
    for (size_t i = 0; i < contigs.size(); ++i) (i < contigs.size() / 2 ? s1 : s2) += " --shard " + contigs[i];
    const std::string p1 = d.tmp / "p1.txt", p2 = d.tmp / "p2.txt", merged = d.tmp / "merged.txt";
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + s1 + " --algo Twinmark --score_info " + score + " --metrics " + p1 + " " +
                        d.tmp / "s1.bam"));
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + s2 + " --shard NO_COOR --algo Twinmark --score_info " + score +
                        " --metrics " + p2 + " " + d.tmp / "s2.bam"));
    ASSERT_EQ(0, driver("--algo Twinmark --merge " + merged + " " + p1 + " " + p2));
    auto body = [](const std::string& p) {
        std::string s = testsupport::readFile(p);
        return s.substr(s.find('\n'));
    };
    EXPECT_EQ(body(whole), body(merged));
    std::string err;
    EXPECT_EQ(1, driver("--algo Twinmark --merge " + d.tmp / "m2.txt" + " " + p1 + " " + p1, &err, d.tmp / "m2.err"));
    EXPECT_NE(std::string::npos, err.find("is given twice")) << err;

    // Parts that would count reads twice, parts cut short or changed, and a finished metrics file
    // are refused, naming the part.
    const std::string over = d.tmp / "over.txt", copy = d.tmp / "copy.txt", cut = d.tmp / "cut.txt",
                      changed = d.tmp / "changed.txt";
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --shard " + contigs[0] + " --algo Twinmark --score_info " + score +
                        " --metrics " + over + " " + d.tmp / "over.bam"));
    const std::string part = testsupport::readFile(p1);
    testsupport::writeFile(copy, part);
    testsupport::writeFile(cut, part.substr(0, part.size() - 30));
    std::string digit = part;
    digit[digit.find_last_of("0123456789", digit.rfind("#END") - 2)] ^= 1;
    testsupport::writeFile(changed, digit);
    const struct {
        const char* name;
        std::string parts, message;
    } cases[] = {
        {"a copy under another name", p1 + " " + p2 + " " + copy, "part file " + copy + " repeats part file " + p1},
        {"overlapping parts", p1 + " " + over, "part file " + over + " overlaps part file " + p1 + " at " + contigs[0]},
        {"a part cut short", p2 + " " + cut, "partial metrics file " + cut + " ends before its end line"},
        {"a changed count", changed + " " + p2, "partial metrics file " + changed + " is damaged"},
        {"the finished metrics", p2 + " " + merged, merged + " is a finished metrics file, not a partial one"},
    };
    for (const auto& c : cases) {
        const std::string out = d.tmp / "m3.txt";
        EXPECT_EQ(1, driver("--algo Twinmark --merge " + out + " " + c.parts, &err, d.tmp / "m3.err")) << c.name;
        EXPECT_NE(std::string::npos, err.find("Twinmark: " + c.message)) << c.name << ": " << err;
        EXPECT_FALSE(std::ifstream(out).good()) << c.name;
    }
}

TEST(TwinmarkDriverTest, OpticalDuplicatesOfIlluminaNamesAsPicard) {
    DataSet d;
    ASSERT_TRUE(d.ready());
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const std::string ill = d.tmp / "ill.bam", score = d.tmp / "ill.txt.gz", m = d.tmp / "m.txt", pm = d.tmp / "pm.txt";
    int st = 0;
    // The copy with Illumina names is the same bytes in every run and flavour: made once, cached.
    testsupport::runPeer({testsupport::python3() + " " + kHere + "/scramble_mates.py " + d.bam + " " + ill +
                              " --illumina --no-scramble",
                          {ill, ill + ".bai"}, {}, testsupport::pythonModuleFiles("pysam")},
                         &st);
    ASSERT_EQ(0, st) << "scramble_mates.py --illumina";
    ASSERT_EQ(0, driver("-t 8 -i " + ill + " --algo Markscan " + score));
    ASSERT_EQ(0, driver("-t 8 -i " + ill + " --algo Twinmark --score_info " + score + " --metrics " + m + " " +
                        d.tmp / "ill_out.bam"));
    testsupport::runPeer({"PicardCommandLine MarkDuplicates I=" + ill + " O=" + d.tmp / "ill_p.bam" + " M=" + pm +
                              " VALIDATION_STRINGENCY=SILENT >/dev/null 2>&1",
                          {pm}, {}, testsupport::picardFiles()},
                         &st);
    ASSERT_EQ(0, st);
    auto ours = metricsRows(m), theirs = metricsRows(pm);
    ASSERT_EQ(1u, ours.size());
    ASSERT_EQ(1u, theirs.size());
    const auto& o = ours.begin()->second;
    const auto& t = theirs.begin()->second;
    EXPECT_NE("0", t.at("READ_PAIR_OPTICAL_DUPLICATES"));
    for (const char* col : {"READ_PAIR_DUPLICATES", "READ_PAIR_OPTICAL_DUPLICATES"}) EXPECT_EQ(t.at(col), o.at(col)) << col;
    const double size = std::stod(o.at("ESTIMATED_LIBRARY_SIZE")), want = std::stod(t.at("ESTIMATED_LIBRARY_SIZE"));
    EXPECT_NEAR(want, size, want * 0.005);
}

TEST(TwinmarkDriverTest, RefusesBadArguments) {
    testsupport::TempDir tmp("twinmark");
    const std::string sample = std::string(MORVATEL_TEST_DATA) + "/bam/sample.bam";
    const std::string score = tmp / "s.txt.gz";
    ASSERT_EQ(0, driver("-i " + sample + " --algo Markscan " + score));
    struct Case {
        std::string args;
        std::string message;
    } cases[] = {
        {"", "Twinmark: missing output file"},
        {"--score_info " + score + " a.bam b.bam", "Twinmark: extra argument after output"},
        {tmp / "o.bam", "Twinmark: missing score_info file"},
        {"--fun other --score_info " + score + " " + tmp / "o.bam", "Twinmark: unknown function other"},
        {"--dup_read_name " + tmp / "n.txt --score_info " + score + " " + tmp / "o.bam", "are exclusive"},
        {"--dup_read_name " + tmp / "missing.txt " + tmp / "o.bam", "Twinmark: Cannot open files"},
        {"--dup_read_name " + score + " --output_dup_read_name " + tmp / "n2.txt",
         "--dup_read_name and --output_dup_read_name are exclusive"},
        {"--score_info " + score + " " + tmp / "o.cram", "CRAM output is not supported"},
        {"--merge --score_info " + score + " " + tmp / "m.txt " + tmp / "p.txt", "--merge must not have input"},
    };
    testsupport::writeFile(tmp / "n.txt", "a\n");
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(1, driver("-i " + sample + " --algo Twinmark " + c.args, &err, tmp / "err.txt")) << c.args;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.args << "\n" << err;
    }
    std::string err;
    EXPECT_EQ(1, driver("--algo Twinmark --merge " + tmp / "m.txt", &err, tmp / "err.txt"));
    EXPECT_NE(std::string::npos, err.find("Twinmark: no partial files for merge")) << err;
    EXPECT_FALSE(std::filesystem::exists(tmp / "o.bam"));
}

}  // namespace
