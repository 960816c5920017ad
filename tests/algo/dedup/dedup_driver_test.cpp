// The two passes end to end on the realistic data set: Markscan's score file, then Twinmark's
// marked BAM and metrics, checked against Picard MarkDuplicates and samtools.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::run;

// Runs the built driver as a separate process through the shell and judges it by the files it
// leaves. Markscan goes first, since each Twinmark run reads its score file. Twinmark then marks
// the same input with 8 threads and with 1, and the 8-thread result is compared with Picard's
// flags and metrics. That marked BAM is also the reference for the later steps, re-marking and
// duplicate removal, so a fault in it shows up in several checks.
const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/dedup";

// bam stays empty until ready() has succeeded, so a test asserts ready() before it builds any
// command. The temporary directory exists from construction.
struct DataSet {
    std::string dir, bam;
    testsupport::TempDir tmp{"dedup"};
    ::testing::AssertionResult ready() {
        auto ok = testsupport::dataSetPresent(&dir);
        if (ok) bam = dir + "/sample1.bam";
        return ok;
    }
};

// Returns the status that run() reports. The driver's stderr is thrown away unless errFile is
// given, and err is filled only when both err and errFile are passed.
int driver(const std::string& args, std::string* err = nullptr, const std::string& errFile = "") {
    int status = 0;
    const std::string log = errFile.empty() ? "/dev/null" : errFile;
    run(kDriver + " " + args + " 2>" + log, &status);
    if (err && !errFile.empty()) *err = testsupport::readFile(errFile);
    return status;
}

// Metrics rows by library: column name -> value text.
std::map<std::string, std::map<std::string, std::string>> metricsRows(const std::string& path) {
    std::map<std::string, std::map<std::string, std::string>> rows;
    std::vector<std::string> header;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(path))) {
        if (line.empty()) {
            // Blank lines before the column heads are skipped; the first one after them ends the
            // table, which keeps histogram lines out of the rows.
            if (!header.empty()) break;
            continue;
        }
        if (line[0] == '#') continue;
        std::vector<std::string> f;
        std::stringstream ss(line);
        // getline yields no field after a trailing tab, so a row can be shorter than the header.
        // The missing column is then absent from the map, and at() in the test throws for it.
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        if (header.empty()) {
            if (f[0] == "LIBRARY") header = f;
            continue;
        }
        for (size_t i = 0; i < f.size() && i < header.size(); ++i) rows[f[0]][header[i]] = f[i];
    }
    return rows;
}

TEST(DedupDriverTest, MarksLikePicardOnTheDataSet) {
    DataSet d;
    ASSERT_TRUE(d.ready());
    // A missing tool stops the test here with its own message instead of surfacing later as a
    // difference in output.
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    ASSERT_TRUE(testsupport::toolPresent("PicardCommandLine"));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    const std::string score = d.tmp / "score.txt.gz", out8 = d.tmp / "out8.bam", out1 = d.tmp / "out1.bam";
    const std::string m8 = d.tmp / "dup8.txt", m1 = d.tmp / "dup1.txt";
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Markscan " + score));
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --score_info " + score + " --metrics " + m8 + " " + out8));
    ASSERT_EQ(0, driver("-t 1 -i " + d.bam + " --algo Twinmark --score_info " + score + " --metrics " + m1 + " " + out1));
    int st = 0;
    run("samtools quickcheck " + out8, &st);
    EXPECT_EQ(0, st);

    // Picard without optical detection: the data set's names carry no tile coordinates (Picard
    // would read digits out of them).
    const std::string picard = d.tmp / "picard.bam", pm = d.tmp / "picard.txt";
    run("PicardCommandLine MarkDuplicates I=" + d.bam + " O=" + picard + " M=" + pm +
            " READ_NAME_REGEX=null VALIDATION_STRINGENCY=SILENT >/dev/null 2>&1",
        &st);
    ASSERT_EQ(0, st) << "Picard MarkDuplicates failed";
    // The script gets the input, our marked file and Picard's, in that order; what it prints
    // becomes the failure message.
    const std::string cmp = run(testsupport::python3() + " " + kHere + "/dup_compare.py " + d.bam + " " + out8 + " " +
                                    picard,
                                &st);
    EXPECT_EQ(0, st) << cmp;

    auto ours = metricsRows(m8), theirs = metricsRows(pm);
    ASSERT_EQ(1u, theirs.size());
    ASSERT_EQ(1u, ours.size());
    // The single row is taken by position, so the two programs need not agree on the library's
    // name.
    const auto& o = ours.begin()->second;
    const auto& t = theirs.begin()->second;
    // These counts are compared as text, so they must agree to the digit. With Picard's name
    // parsing turned off, the optical column is 0 on its side and has to be 0 on ours.
    for (const char* col : {"UNPAIRED_READS_EXAMINED", "READ_PAIRS_EXAMINED", "SECONDARY_OR_SUPPLEMENTARY_RDS",
                            "UNMAPPED_READS", "UNPAIRED_READ_DUPLICATES", "READ_PAIR_DUPLICATES",
                            "READ_PAIR_OPTICAL_DUPLICATES"})
        EXPECT_EQ(t.at(col), o.at(col)) << col;
    const double size = std::stod(o.at("ESTIMATED_LIBRARY_SIZE")), want = std::stod(t.at("ESTIMATED_LIBRARY_SIZE"));
    // The estimate may differ by half a percent: for a Picard value of 936440 that is about 4682
    // either way.
    EXPECT_NEAR(want, size, want * 0.005);

    // Records are the input's apart from 0x400 and PG; the same at 1 and 8 threads.
    const std::string strip = " | awk 'BEGIN{OFS=\"\\t\"}{$2=and($2,compl(1024)); s=$1; for(i=2;i<=NF;i++) if ($i !~ /^PG:Z:/) s=s\"\\t\"$i; print s}' | md5sum";
    // The filter runs on both sides because the input may carry marks of its own. It clears 1024
    // from the flag, so 1171 becomes 147. Without -h, samtools view prints no header, so header
    // differences do not count.
    EXPECT_EQ(run("samtools view " + d.bam + strip), run("samtools view " + out8 + strip));
    // No filter here: record order, flags and tags must all be the same whatever the thread count.
    EXPECT_EQ(run("samtools view " + out1 + " | md5sum"), run("samtools view " + out8 + " | md5sum"));
    // Drops the first line, which records the command line and so differs in thread count and
    // paths. A file without a newline makes substr throw.
    auto body = [](const std::string& p) {
        std::string s = testsupport::readFile(p);
        return s.substr(s.find('\n'));
    };
    EXPECT_EQ(body(m1), body(m8));

    // Re-marking the marked file gives the same flags: stale marks are this run's to decide.
    const std::string again = d.tmp / "again.bam";
    // The word ok is printed only if indexing succeeds, so the text stands in for the exit status.
    ASSERT_EQ(0, run("samtools index " + out8 + " && echo ok") == "ok\n" ? 0 : 1);
    ASSERT_EQ(0, driver("-t 8 -i " + out8 + " --algo Twinmark --score_info " + score + " " + again));
    // Name and flag are enough here, and since the lines are hashed in order, the record order
    // must match too.
    EXPECT_EQ(run("samtools view " + out8 + " | cut -f1-2 | md5sum"),
              run("samtools view " + again + " | cut -f1-2 | md5sum"));

    // --rmdup drops exactly the flagged records.
    const std::string rm = d.tmp / "rm.bam";
    ASSERT_EQ(0, driver("-t 8 -i " + d.bam + " --algo Twinmark --score_info " + score + " --rmdup " + rm));
    // -F 0x400 leaves out the marked records, so what remains must equal the --rmdup output record
    // for record.
    EXPECT_EQ(run("samtools view -F 0x400 " + out8 + " | md5sum"), run("samtools view " + rm + " | md5sum"));
}

}  // namespace
