// A run that fails after some of its outputs are finished publishes none of them: every file the
// user had under an output's name keeps its bytes, no new output appears and no temporary file is
// left. Each case first runs alone to show which files it writes, then again with those files in
// place and a failure after its close: its own (its metrics written into /dev/full) or that of an algo
// closed after it (a table written into /dev/full).
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;
using testsupport::TempDir;

const std::string kData = MORVATEL_TEST_DATA;

std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[e.path().lexically_relative(dir).string()] =
            e.is_regular_file() ? testsupport::readFile(e.path().string()) : std::string("<dir>");
    return files;
}

// in.bam with its index, the reference, known sites, the score information of in.bam and the
// recalibration table of in.bam. in.bam is a tenth of the fixture's read pairs, on every contig
// and without coordinates: what a failed run publishes does not depend on how many reads it
// went through, and each case runs every algo twice (the callers among them).
void prepare(const std::string& dir) {
    int status = 0;
    const std::string slice = run("samtools view -b -s 7.1 -o '" + dir + "/in.bam' '" + kData +
                                      "/bam/sample.bam' 2>&1 && samtools index '" + dir + "/in.bam' 2>&1",
                                  &status);
    ASSERT_EQ(status, 0) << slice;
    ASSERT_EQ(run("samtools idxstats '" + dir + "/in.bam' | awk '$3 + $4 > 0' | wc -l"), "4\n")
        << "the slice lacks a contig or the reads without coordinates";
    fs::copy_file(kData + "/bam/ref.fa", dir + "/ref.fa");
    fs::copy_file(kData + "/bam/ref.fa.fai", dir + "/ref.fa.fai");
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n##contig=<ID=chrB,length=40000>\n"
                      "##contig=<ID=chrC,length=5000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int pos = 100; pos < 60000; pos += 700) vcf += "chrA\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\n";
    testsupport::writeFile(dir + "/in.vcf", vcf);
    const std::string driver = MORVATEL_DRIVER;
    const std::string out = run("cd '" + dir + "' && (bgzip in.vcf && tabix -p vcf in.vcf.gz && " + driver +
                                    " -r ref.fa -i in.bam --algo Markscan score.vcf.gz && " + driver +
                                    " -r ref.fa -i in.bam --algo Basetune --known_sites in.vcf.gz t.table &&"
                                    " mkdir gvcf && " + driver +
                                    " -r ref.fa -i in.bam --algo Weftcall --emit_mode gvcf gvcf/in.g.vcf.gz) 2>&1",
                                &status);
    ASSERT_EQ(status, 0) << out;
}

std::vector<std::string> cat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

const std::vector<std::string> kRun = {"-t", "1", "-r", "ref.fa", "-i", "in.bam"};
// Closed after the algos before it (one worker closes them in order), and fails in its close.
const std::vector<std::string> kFailingClose = {"--algo", "_ReadStat", "/dev/full"};

struct Case {
    const char* name;
    std::vector<std::string> args;       // succeeds as it is
    std::vector<std::string> failing;    // the same outputs, and a failure after they are closed
    std::vector<std::string> outputs;    // among the files the run writes
};

std::vector<Case> cases() {
    auto c = [](const char* name, const std::vector<std::string>& algo, const std::vector<std::string>& outputs) {
        return Case{name, cat(kRun, algo), cat(cat(kRun, algo), kFailingClose), outputs};
    };
    std::vector<Case> all = {
        {"Twinmark whose metrics file cannot be written",
         cat(kRun, {"--algo", "Twinmark", "--score_info", "score.vcf.gz", "--metrics", "m.txt", "o.bam"}),
         cat(kRun, {"--algo", "Twinmark", "--score_info", "score.vcf.gz", "--metrics", "/dev/full", "o.bam"}),
         {"o.bam", "o.bam.bai"}},
        c("Copylane", {"--algo", "Copylane", "out.bam"}, {"out.bam", "out.bam.bai"}),
        c("Copylane to CRAM", {"--algo", "Copylane", "out.cram"}, {"out.cram", "out.cram.crai"}),
        c("Twinmark", {"--algo", "Twinmark", "--score_info", "score.vcf.gz", "--metrics", "m.txt", "o.bam"},
          {"o.bam", "o.bam.bai", "m.txt"}),
        c("Twinmark writing the duplicate names",
          {"--algo", "Twinmark", "--score_info", "score.vcf.gz", "--output_dup_read_name", "names.txt"},
          {"names.txt"}),
        c("Markscan", {"--algo", "Markscan", "s.vcf.gz"}, {"s.vcf.gz", "s.vcf.gz.tbi"}),
        c("Basetune", {"--algo", "Basetune", "--known_sites", "in.vcf.gz", "new.table"}, {"new.table"}),
        c("Shiftfix", {"--algo", "Shiftfix", "-k", "in.vcf.gz", "sf.bam"}, {"sf.bam", "sf.bam.bai"}),
        c("Exoncut with its histograms",
          {"--algo", "Exoncut", "--reads_hist", "rh.txt", "--splices_hist", "sh.txt", "ec.bam"},
          {"ec.bam", "ec.bam.bai", "rh.txt", "sh.txt"}),
        c("Genomedepth", {"--algo", "Genomedepth", "depth.txt"}, {"depth.txt"}),
        c("Tiltcurve with its summary", {"--algo", "Tiltcurve", "--summary", "gs.txt", "gm.txt"}, {"gs.txt", "gm.txt"}),
        c("Damagescan", {"--algo", "Damagescan", "art"}, {}),
        c("Callsurvey", {"--algo", "Callsurvey", "--vcf", "in.vcf.gz", "--dbsnp", "in.vcf.gz", "survey"},
          {"survey.variant_calling_summary_metrics", "survey.variant_calling_detail_metrics"}),
        c("Weftcall with its BAM output", {"--algo", "Weftcall", "--bam_output", "wb.bam", "w.vcf.gz"},
          {"w.vcf.gz", "w.vcf.gz.tbi", "wb.bam", "wb.bam.bai"}),
        c("Weftcall gVCF", {"--algo", "Weftcall", "--emit_mode", "gvcf", "w.g.vcf.gz"}, {"w.g.vcf.gz", "w.g.vcf.gz.tbi"}),
        c("Orbisect", {"--algo", "Orbisect", "ob.vcf.gz"}, {"ob.vcf.gz", "ob.vcf.gz.tbi"}),
        c("Pilecall to plain VCF", {"--algo", "Pilecall", "p.vcf"}, {"p.vcf", "p.vcf.idx"}),
        c("Cohortjoin", {"--algo", "Cohortjoin", "-v", "gvcf/in.g.vcf.gz", "cj.vcf.gz"},
          {"cj.vcf.gz", "cj.vcf.gz.tbi"}),
        c("two algos", {"--algo", "Copylane", "out.bam", "--algo", "Genomedepth", "depth.txt"},
          {"out.bam", "out.bam.bai", "depth.txt"}),
    };
    // Without reads: two plots, the second written into /dev/full.
    const std::vector<std::string> plot = {"-t", "1", "--algo", "Basetune", "--plot", "--before", "t.table", "plot.csv"};
    all.push_back({"Basetune plot", plot,
                   cat(plot, {"--algo", "Basetune", "--plot", "--before", "t.table", "/dev/full"}), {"plot.csv"}});
    return all;
}

TEST(FailedRun, PublishesNoOutputAndKeepsTheFilesItWouldHaveReplaced) {
    for (const char* tool : {"samtools", "bgzip", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(tool));
    TempDir dir("failed_outputs");
    prepare(dir.path());
    const auto inputs = snapshot(dir.path());
    for (const Case& c : cases()) {
        SCOPED_TRACE(c.name);
        // Which files the case writes.
        DriverResult r = runDriver(c.args, dir.path());
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> written;
        for (const auto& [name, bytes] : snapshot(dir.path()))
            if (!inputs.count(name)) written.push_back(name);
        for (const std::string& f : c.outputs)
            EXPECT_NE(std::find(written.begin(), written.end(), f), written.end()) << f << " was not written";
        EXPECT_FALSE(written.empty());
        // The same files as the user's own, and a run that fails.
        for (const std::string& f : written) testsupport::writeFile(dir / f, "old " + f + "\n");
        // One output missing beforehand: it must not appear either.
        fs::remove(dir / written.back());
        const auto before = snapshot(dir.path());
        r = runDriver(c.failing, dir.path());
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(snapshot(dir.path()), before);
        for (const std::string& f : written) fs::remove(dir / f);
        ASSERT_EQ(snapshot(dir.path()), inputs);
    }
}

}  // namespace
