// An output that cannot be written ends the run before any work, through the real driver: for every
// algo and each of its output options, the output in a folder that does not exist, and the output
// named after a folder. The run ends with status 1, names the output as the user gave it (never a
// unique name made beside it), prints no progress and leaves the run's folder as it was.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "algo/models/boosted/boost_encoders.h"
#include "algo/models/boosted/boost_features.h"
#include "algo/models/boosted/boostfilter_rows.h"
#include "algo/models/model_file.h"
#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;
using testsupport::run;
using testsupport::writeFile;

const std::string kData = MORVATEL_TEST_DATA;

// Every file under `dir` with its size and time of change ("<dir>" for a folder).
std::map<std::string, std::string> snapshot(const std::string& dir) {
    std::map<std::string, std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        files[e.path().lexically_relative(dir).string()] =
            e.is_regular_file() ? std::to_string(e.file_size()) + " bytes, changed " +
                                      std::to_string(e.last_write_time().time_since_epoch().count())
                                : std::string("<dir>");
    return files;
}

void sh(const std::string& dir, const std::string& cmd) {
    int st = 0;
    const std::string out = run("cd '" + dir + "' && (" + cmd + ") 2>&1", &st);
    ASSERT_EQ(st, 0) << cmd << "\n" << out;
}

// Made-up calls whose truth follows QUAL, for a small forest.
void writeForestCalls(const std::string& dir) {
    const std::string head = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n"
                             "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                             "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1\n";
    std::string calls = head, truth = head;
    for (int i = 0; i < 200; ++i) {
        const bool good = i % 2 == 0, indel = i % 5 == 0;
        const std::string rec = "chrA\t" + std::to_string(100 + i * 100) + "\t.\t" + (indel ? "AC\tA" : "A\tG") + "\t" +
                                std::to_string(good ? 40 + i % 50 : 5 + i % 30) + "\t.\tDP=" +
                                std::to_string(good ? 20 + i % 10 : 3 + i % 10) + "\tGT\t0/1\n";
        calls += rec;
        if (good) truth += rec;
    }
    writeFile(dir + "/fc.vcf", calls);
    writeFile(dir + "/ft.vcf", truth);
}

// The header members of an xgboost model that the filter reads before it loads the trees: enough
// for the algo to be built, which is all a refused run gets to.
std::string boostModelHeader(size_t columns) {
    return "{\"learner\":{\"learner_model_param\":{\"num_class\":\"4\",\"num_feature\":\"" + std::to_string(columns) +
           "\"},\"objective\":{\"name\":\"multi:softprob\"}}}";
}

std::string quoted(const std::string& s) {
    std::string q = "\"";
    for (char c : s) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
    }
    return q + "\"";
}

// The inputs every algo needs to be built, in `dir`: the bundled reads as a tumour and, under other
// read-group and sample names, a normal; known sites; Markscan's scores; a partial and a whole
// recalibration table; a gVCF; target lists; copy-number tables; and sealed models.
void prepare(const std::string& dir) {
    for (const char* f : {"ref.fa", "ref.fa.fai", "sample.bam", "sample.bam.bai"}) fs::copy_file(kData + "/bam/" + f, dir + "/" + f);
    sh(dir, "samtools view -h sample.bam | sed 's/rg1/rg2/; s/SM:sample1/SM:sample2/' | samtools view -b -o normal.bam - &&"
            " samtools index normal.bam");
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chrA,length=60000>\n##contig=<ID=chrB,length=40000>\n"
                      "##contig=<ID=chrC,length=5000>\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (int pos = 100; pos < 60000; pos += 700) vcf += "chrA\t" + std::to_string(pos) + "\t.\tA\tG\t50\tPASS\t.\n";
    writeFile(dir + "/known.vcf", vcf);
    writeFile(dir + "/t.list", "@HD\tVN:1.6\n@SQ\tSN:chrA\tLN:60000\n@SQ\tSN:chrB\tLN:40000\n@SQ\tSN:chrC\tLN:5000\n"
                               "chrA\t1001\t1300\t+\tt1\nchrB\t2001\t2300\t+\tt2\n");
    writeFile(dir + "/t.bed", "chrA\t1000\t1300\tt1\nchrA\t3000\t3300\tt2\nchrB\t2000\t2300\tt3\n");
    writeFile(dir + "/tn.tsv", "contig\tstart\tstop\tname\ttumour\nchrA\t1001\t1300\tt1\t0.1\nchrA\t3001\t3300\tt2\t0\n"
                               "chrB\t2001\t2300\tt3\t-0.1\n");
    writeFile(dir + "/cnv.seg", "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n"
                                "tumour\tchrA\t1001\t3300\t2\t0.05\t0\ntumour\tchrB\t2001\t2300\t1\t-0.1\t0\n");
    writeFile(dir + "/hp.json", R"({"SNP":{},"INDEL":{}})");
    writeForestCalls(dir);
    const std::string driver = MORVATEL_DRIVER;
    const std::string reads = driver + " -r ref.fa -i sample.bam ";
    sh(dir, "bgzip known.vcf && tabix -p vcf known.vcf.gz && bgzip fc.vcf && tabix -p vcf fc.vcf.gz && bgzip ft.vcf &&"
            " tabix -p vcf ft.vcf.gz && " +
                reads + "--algo Markscan score.vcf.gz && " + reads + "--algo Basetune -k known.vcf.gz whole.table && " +
                reads + "--shard chrA:1-30000 --algo Basetune -k known.vcf.gz part.bin && " + reads +
                "--algo Weftcall --emit_mode gvcf in.g.vcf.gz");
    // Models are sealed with a key and read with its certificate.
    sh(dir, "openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -subj /CN=model -days 2");
    setenv("MORVATEL_MODEL_KEY", (dir + "/key.pem").c_str(), 1);
    setenv("MORVATEL_MODEL_CERT", (dir + "/cert.pem").c_str(), 1);
    ASSERT_TRUE(writeModelFile(dir + "/stencil.model", "#model\n",
                               R"({"model_ID":"fixture-1","algo_name":"Orbisect","algo_param":""})"));
    const size_t snp = boostColumns(BoostmodelData::defaultSnpFeatures(), BoostmodelData::snpVectorNames()).size();
    const size_t indel = boostColumns(BoostmodelData::defaultIndelFeatures(), BoostmodelData::indelVectorNames()).size();
    ASSERT_TRUE(writeModelFile(dir + "/boost.model", "#model\n",
                               R"({"model_ID":"","algo_name":"Orbisect","algo_param":"","SNP_model":)" +
                                   quoted(boostModelHeader(snp)) + ",\"INDEL_model\":" + quoted(boostModelHeader(indel)) +
                                   "}"));
    writeFile(dir + "/fit.json", R"({"TruthVCF":"ft.vcf.gz","InputVCF":"fc.vcf.gz","Model_Params_File":"rf.model",)"
                                 R"("Features":"QUAL,DP","Preset_Params":{"max_num_of_tree_in_the_forest":5}})");
    sh(dir, driver + " -t 1 -r ref.fa --algo Treefit -p fit.json");
    fs::create_directory(dir + "/adir");
    writeFile(dir + "/afile", "a file where a folder is expected\n");
}

struct Row {
    std::string algo;
    std::vector<std::string> args;  // the whole command line, with `out` among them
    std::string out;                // the output as the user gave it, in the folder "nodir"
    std::string named;              // the file the refusal names: `out`, or one named after it
    std::string said;               // what an algo's own refusal says after the name; "" for the common check's
    bool prefix = false;            // `out` is the start of the names of the algo's files
};

std::vector<std::string> words(const std::string& s) {
    std::vector<std::string> w;
    for (const std::string& x : testsupport::split(s, ' '))
        if (!x.empty()) w.push_back(x);
    return w;
}

std::vector<std::string> withOutput(const std::string& command, const std::string& out) {
    std::vector<std::string> args = words(command);
    for (std::string& a : args)
        if (a == "OUT") a = out;
    return args;
}

// `command` with OUT standing for the output under test.
Row row(const std::string& algo, const std::string& command, const std::string& out, const std::string& said = "") {
    return {algo, withOutput(command, out), out, out, said};
}

// A row whose output is the start of its files' names; the refusal names `named`.
Row prefixRow(const std::string& algo, const std::string& command, const std::string& out, const std::string& named,
              const std::string& said = "") {
    return {algo, withOutput(command, out), out, named, said, true};
}

// A row per algo and output option; the outputs the algo opens while it is built keep the message
// they had, the others get the common check's.
std::vector<Row> rows() {
    const std::string reads = "-t 2 -r ref.fa -i sample.bam ", pair = "-t 2 -r ref.fa -i sample.bam -i normal.bam ",
                      ref = "-t 2 -r ref.fa ", tn = "--tumor_sample sample1 --normal_sample sample2 ";
    const std::string noFile = ", No such file or directory";
    return {
        row("Baitcapture", reads + "--algo Baitcapture --targets_list t.list --baits_list t.list OUT", "nodir/hs.txt",
            noFile),
        row("Basetune", reads + "--algo Basetune -k known.vcf.gz OUT", "nodir/recal.table"),
        row("Basetune", reads + "--shard chrA:1-30000 --algo Basetune -k known.vcf.gz OUT", "nodir/part.bin"),
        row("Basetune", "-t 1 --algo Basetune --merge OUT part.bin", "nodir/merged.table"),
        row("Basetune", "-t 1 --algo Basetune --plot --before whole.table OUT", "nodir/plot.csv"),
        row("Boostfilter", ref + "--algo Boostfilter -v " + kData + "/boost/calls.vcf.gz -m boost.model OUT",
            "nodir/o.vcf.gz"),
        row("Boostfit", ref + "--algo Boostfit -t " + kData + "/boost/bdgt.vcf.gz -v " + kData +
                            "/boost/calls.vcf.gz -m stencil.model -h hp.json OUT",
            "nodir/model", ": No such file or directory"),
        prefixRow("CNV", reads + "--algo CNV --target t.bed --create_pon OUT", "nodir/pon.h5",
                  "nodir/pon.h5.targetWeights"),
        row("CNV", reads + "--algo CNV --target t.bed --create_coverage OUT", "nodir/cov.tsv"),
        prefixRow("CNV", reads + "--algo CNV --pon pon.h5 OUT", "nodir/calls", "nodir/calls.targetWeights"),
        row("Callaudit", ref + "--algo Callaudit --eval known.vcf.gz OUT", "nodir/report.txt",
            ": No such file or directory"),
        prefixRow("Callsurvey", ref + "--algo Callsurvey -v known.vcf.gz -d known.vcf.gz OUT", "nodir/survey",
                  "nodir/survey.variant_calling_summary_metrics", noFile),
        row("Cohortjoin", ref + "--algo Cohortjoin -v in.g.vcf.gz OUT", "nodir/joint.vcf.gz"),
        row("Copylane", reads + "--algo Copylane OUT", "nodir/o.bam"),
        row("Copylane", reads + "--algo Copylane OUT", "nodir/o.cram"),
        prefixRow("Damagescan", reads + "--algo Damagescan OUT", "nodir/art", "nodir/art", noFile),
        row("Depthsurvey", reads + "--algo Depthsurvey OUT", "nodir/depth", noFile),
        prefixRow("Dosecall", pair + "--interval t.bed --algo Dosecall " + tn + "--tan_normal tn.tsv --cnv cnv.seg OUT",
                  "nodir/d", "nodir/d_normal.het"),
        row("Duopile", pair + "--algo Duopile " + tn + "OUT", "nodir/o.vcf.gz"),
        row("Duopile", pair + "--algo Duopile " + tn + "--call_stats_out OUT o.vcf.gz", "nodir/cs.txt"),
        row("Duopile", pair + "--algo Duopile " + tn + "--stdcov_out OUT o.vcf.gz", "nodir/std.wig"),
        row("Duopile", pair + "--algo Duopile " + tn + "--q20cov_out OUT o.vcf.gz", "nodir/q20.wig"),
        row("Duopile", pair + "--algo Duopile " + tn + "--power_out OUT o.vcf.gz", "nodir/power.wig"),
        row("Duopile", pair + "--algo Duopile " + tn + "--tumor_depth_out OUT o.vcf.gz", "nodir/td.wig"),
        row("Duopile", pair + "--algo Duopile " + tn + "--normal_depth_out OUT o.vcf.gz", "nodir/nd.wig"),
        row("Duopile", "-t 1 --algo Duopile --merge OUT in.g.vcf.gz", "nodir/merged.vcf.gz"),
        row("Duoweft", pair + "--algo Duoweft " + tn + "OUT", "nodir/o.vcf.gz"),
        row("Duoweft", pair + "--algo Duoweft " + tn + "--area_info OUT o.vcf.gz", "nodir/area.tsv",
            ": No such file or directory"),
        row("Duoweft", pair + "--algo Duoweft " + tn + "--bam_output OUT o.vcf.gz", "nodir/hap.bam"),
        row("Duoweft2", pair + "--algo Duoweft2 " + tn + "OUT", "nodir/o.vcf.gz"),
        row("Duoweft2", pair + "--algo Duoweft2 " + tn + "--bam_output OUT o.vcf.gz", "nodir/hap.bam"),
        row("Exoncut", reads + "--algo Exoncut OUT", "nodir/o.bam"),
        row("Exoncut", reads + "--algo Exoncut --reads_hist OUT o.bam", "nodir/reads.txt"),
        row("Exoncut", reads + "--algo Exoncut --splices_hist OUT o.bam", "nodir/splices.txt"),
        row("Genomedepth", reads + "--algo Genomedepth OUT", "nodir/wgs.txt", ": No such file or directory"),
        row("Harvestcount", reads + "--algo Harvestcount OUT", "nodir/qy.txt", noFile),
        row("Mapsummary", reads + "--algo Mapsummary OUT", "nodir/aln.txt", noFile),
        row("Markscan", reads + "--algo Markscan OUT", "nodir/score.vcf.gz"),
        row("Mixgate", ref + "--algo Mixgate -v fc.vcf.gz --recal r.vcf --tranches_file t.tranches OUT",
            "nodir/o.vcf.gz"),
        row("Mixtrain", ref + "--algo Mixtrain -v fc.vcf.gz --resource ft.vcf.gz --resource_param "
                              "truth=true,training=true,known=false,prior=12 --annotation QUAL --tranches_file t.tr OUT",
            "nodir/recal.vcf"),
        row("Mixtrain", ref + "--algo Mixtrain -v fc.vcf.gz --resource ft.vcf.gz --resource_param "
                              "truth=true,training=true,known=false,prior=12 --annotation QUAL --tranches_file OUT r.vcf",
            "nodir/t.tranches"),
        row("Mixtrain", ref + "--algo Mixtrain -v fc.vcf.gz --resource ft.vcf.gz --resource_param "
                              "truth=true,training=true,known=false,prior=12 --annotation QUAL --tranches_file t.tr "
                              "--plot_file OUT r.vcf",
            "nodir/plot.txt"),
        row("Mixtrain", ref + "--algo Mixtrain -v fc.vcf.gz --resource ft.vcf.gz --resource_param "
                              "truth=true,training=true,known=false,prior=12 --annotation QUAL --tranches_file t.tr "
                              "--matrix_dump OUT r.vcf",
            "nodir/matrix.txt"),
        row("Orbisect", reads + "--algo Orbisect OUT", "nodir/o.vcf.gz"),
        row("Pilecall", reads + "--algo Pilecall OUT", "nodir/o.vcf"),
        row("Purityprobe", reads + "--algo Purityprobe --pop_vcf known.vcf.gz --genotype_vcf known.vcf.gz OUT",
            "nodir/o.txt"),
        row("Purityprobe",
            reads + "--algo Purityprobe --pop_vcf known.vcf.gz --genotype_vcf known.vcf.gz --base_report OUT o.txt",
            "nodir/base.txt"),
        row("Riftcall", pair + "--algo Riftcall " + tn + "OUT", "nodir/o.vcf.gz"),
        row("Riftcall", pair + "--algo Riftcall " + tn + "--data_tmp_output OUT o.vcf.gz", "nodir/data.vcf.gz"),
        row("Riftcall", pair + "--algo Riftcall " + tn + "--mate_tmp_output OUT o.vcf.gz", "nodir/mate.vcf.gz"),
        row("Riftjoin", ref + "--algo Riftjoin -v known.vcf.gz OUT", "nodir/o.vcf.gz"),
        row("Scorehist", reads + "--algo Scorehist OUT", "nodir/qd.txt", noFile),
        row("Shiftfix", reads + "--algo Shiftfix OUT", "nodir/o.bam"),
        row("Spanhist", reads + "--algo Spanhist OUT", "nodir/is.txt", noFile),
        row("Stepmean", reads + "--algo Stepmean OUT", "nodir/mq.txt", noFile),
        row("Stepmix", reads + "--algo Stepmix OUT", "nodir/bd.txt", noFile),
        row("Tiltcurve", reads + "--algo Tiltcurve --summary s.txt OUT", "nodir/gc.txt", noFile),
        row("Tiltcurve", reads + "--algo Tiltcurve --summary OUT gc.txt", "nodir/summary.txt", noFile),
        row("Treefilter", ref + "--algo Treefilter -v fc.vcf.gz -m rf.model OUT", "nodir/o.vcf.gz"),
        // The model's name is in the parameter file.
        prefixRow("Treefit", ref + "--algo Treefit -p nodir.json", "nodir/forest.model", "nodir/forest.model"),
        row("Twinmark", reads + "--algo Twinmark --score_info score.vcf.gz OUT", "nodir/o.bam"),
        row("Twinmark", reads + "--algo Twinmark --score_info score.vcf.gz --metrics OUT o.bam", "nodir/m.txt"),
        row("Twinmark", reads + "--algo Twinmark --score_info score.vcf.gz --output_dup_read_name OUT",
            "nodir/names.txt", noFile),
        row("Twinmark", reads + "--algo Twinmark --score_info score.vcf.gz --output_dup_read_name OUT",
            "nodir/names.db", noFile),
        row("Vantor", pair + "--algo Vantor " + tn + "OUT", "nodir/o.vcf.gz"),
        row("Vantor", pair + "--algo Vantor " + tn + "--area_info OUT o.vcf.gz", "nodir/area.tsv",
            ": No such file or directory"),
        row("Vantor", pair + "--algo Vantor " + tn + "--bam_output OUT o.vcf.gz", "nodir/hap.bam"),
        row("Vantor", "-t 1 --algo Vantor --merge OUT in.g.vcf.gz", "nodir/merged.vcf.gz",
            ": No such file or directory"),
        row("Weftcall", reads + "--algo Weftcall OUT", "nodir/o.vcf.gz"),
        row("Weftcall", reads + "--algo Weftcall --emit_mode gvcf OUT", "nodir/o.g.vcf.gz"),
        row("Weftcall", reads + "--algo Weftcall --bam_output OUT o.vcf.gz", "nodir/hap.bam"),
        row("Weftcall", "-t 1 --algo Weftcall --merge OUT in.g.vcf.gz", "nodir/merged.vcf.gz"),
        row("Copylane", "--passthru " + reads + "--algo Copylane OUT", "nodir/o.bam"),
    };
}

class OutputCheck : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        for (const char* tool : {"samtools", "bgzip", "tabix", "openssl"}) ASSERT_TRUE(testsupport::toolPresent(tool));
        dir = new testsupport::TempDir("output_check");
        prepare(dir->path());
        writeFile(dir->path() + "/nodir.json",
                  R"({"TruthVCF":"ft.vcf.gz","InputVCF":"fc.vcf.gz","Model_Params_File":"nodir/forest.model",)"
                  R"("Features":"QUAL,DP"})");
    }
    static void TearDownTestSuite() {
        delete dir;
        dir = nullptr;
    }
    static testsupport::TempDir* dir;

    // Runs `args` and checks that the run was refused before any work with `message`, the output
    // named as the user gave it, and the run's folder left as it was.
    static void expectRefused(const std::vector<std::string>& args, const std::string& named,
                              const std::string& message) {
        const auto before = snapshot(dir->path());
        const DriverResult res = runDriver(args, dir->path());
        EXPECT_EQ(res.status, 1) << res.err;
        EXPECT_NE(res.err.find(message), std::string::npos) << "expected \"" << message << "\" in\n" << res.err;
        // Never a unique name made beside the output.
        for (const char* tag : {"_-", ".tmp_", ".writing"}) EXPECT_EQ(res.err.find(named + tag), std::string::npos) << res.err;
        EXPECT_EQ(res.err.find("progress "), std::string::npos) << res.err;
        EXPECT_EQ(snapshot(dir->path()), before);
    }
};

testsupport::TempDir* OutputCheck::dir = nullptr;

TEST_F(OutputCheck, AnOutputInAMissingFolderIsRefusedBeforeAnyWork) {
    for (const Row& r : rows()) {
        SCOPED_TRACE(r.algo + " " + r.out);
        expectRefused(r.args, r.named,
                      r.said.empty() ? r.algo + ": cannot write " + r.named + ": the folder nodir does not exist"
                                     : r.named + r.said);
    }
}

// The same outputs named after a folder, or inside a file as if it were a folder. An output that is
// the start of its files' names may well be a folder's name.
TEST_F(OutputCheck, AnOutputNamedAfterAFolderIsRefusedBeforeAnyWork) {
    for (const Row& r : rows()) {
        if (r.prefix) continue;
        SCOPED_TRACE(r.algo + " " + r.out);
        std::vector<std::string> args = r.args;
        for (std::string& a : args)
            if (a == r.out) a = "adir";
        // Merged in place while the algo is built: its own message.
        const bool merge = std::find(args.begin(), args.end(), "--merge") != args.end() && r.algo == "Vantor";
        expectRefused(args, "adir",
                      merge ? "Vantor: Failed to open output file adir: Is a directory"
                            : r.algo + ": cannot write adir: it is a folder");
        EXPECT_TRUE(fs::is_empty(dir->path() + "/adir"));
    }
    expectRefused(words("-t 2 -r ref.fa -i sample.bam --algo Copylane afile/o.bam"), "afile/o.bam",
                  "Copylane: cannot write afile/o.bam: afile is not a folder");
}

}  // namespace
