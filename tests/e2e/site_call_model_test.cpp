// _SiteCall --model through the driver: a sealed model tunes the call as if its words were typed,
// the model ID lands in a header bcftools accepts, and a refused or unreadable model leaves no
// output behind.
//   driver -r ref.fa --algo _SiteCall --model M --vcf SITES out.vcf.gz
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "algo/models/model_file.h"
#include "driver/driver_process.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// Each test builds its own ModelRun, whose constructor writes a fresh RSA key and a small indexed
// sites file into its own directory. model() then seals JSON with that key, and call() hands the
// same key to the driver process, so a model made by one instance belongs with that instance's
// key.
struct ModelRun {
    TempDir dir;
    std::string key, sites, ref = std::string(MORVATEL_TEST_DATA) + "/ref.fa";
    // Setup failures are reported with EXPECT because gtest's ASSERT macros cannot be used in a
    // constructor; a missing tool therefore does not stop the test body from running.
    ModelRun() {
        const std::string d = dir.path();
        int st = 0;
        key = d + "/key.pem";
        run("openssl genrsa -out " + key + " 2048 2>&1", &st);
        EXPECT_EQ(st, 0) << "openssl is needed";
        sites = d + "/sites.vcf.gz";
        // Both sites favour 0/1, but with different strength: the homozygous genotypes have PL 200
        // at position 100 and only 20 at position 200, where each is still just 100 times less
        // likely than the call.
        writeFile(d + "/sites.vcf",
                  "##fileformat=VCFv4.2\n##contig=<ID=chrB,length=1000>\n"
                  "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                  "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"Likelihoods\">\n"
                  "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\n"
                  "chrB\t100\t.\tA\tC\t.\t.\t.\tGT:PL\t0/1:200,0,200\n"
                  "chrB\t200\t.\tA\tG\t.\t.\t.\tGT:PL\t0/1:20,0,20\n");
        // Going through bcftools view -Oz gives the block-gzipped file that tabix needs for its
        // index.
        run("bcftools view -Oz -o " + sites + " " + d + "/sites.vcf 2>&1 && tabix -f " + sites + " 2>&1", &st);
        EXPECT_EQ(st, 0) << "bcftools and tabix are needed";
    }
    std::string model(const std::string& name, const std::string& json) {
        const std::string path = dir.path() + "/" + name;
        // This changes the environment of the test process itself and stays in force after the
        // return, so a later run without a key has to override it.
        setenv("MORVATEL_MODEL_KEY", key.c_str(), 1);
        EXPECT_TRUE(writeModelFile(path, "#test model\n", json));
        return path;
    }
    DriverResult call(const std::string& modelPath, const std::string& out) {
        return runDriver({"-r", ref, "--algo", "_SiteCall", "--model", modelPath, "--vcf", sites, out}, "", {},
                         {"MORVATEL_MODEL_KEY=" + key});
    }
};

}  // namespace

TEST(SiteCallModel, ModelTunesTheCallAndNamesItselfInTheHeader) {
    ModelRun s;
    const std::string d = s.dir.path();
    const std::string m = s.model("m.model", R"({"algo_name":"_SiteCall","model_ID":"tuned-1","algo_param":"--emit_mode all"})");
    DriverResult r = s.call(m, d + "/out.vcf.gz");
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    const std::string header = run("bcftools view -h " + d + "/out.vcf.gz 2>&1", &st);
    EXPECT_EQ(st, 0) << header;
    // The newline in the search text makes the ID match to its end, so a longer one such as
    // tuned-10 would fail.
    EXPECT_NE(header.find("##MorvatelModelID=tuned-1\n"), std::string::npos) << header;
    // The command line header keeps the words as typed.
    EXPECT_NE(header.find("--model " + m), std::string::npos) << header;
    // Same output as the model's words typed in place of --model.
    r = runDriver({"-r", s.ref, "--algo", "_SiteCall", "--emit_mode", "all", "--vcf", s.sites, d + "/typed.vcf.gz"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Only records are compared (-H), since the two headers differ in their command lines and in
    // the model ID.
    EXPECT_TRUE(testsupport::sameOutput("bcftools view -H " + d + "/out.vcf.gz", "bcftools view -H " + d + "/typed.vcf.gz"));
}

TEST(SiteCallModel, RefusedOrBrokenModelsLeaveNoOutput) {
    ModelRun s;
    const std::string d = s.dir.path();
    const std::string path = s.model("path.model", R"({"algo_param":"--dbsnp /etc/passwd"})");
    // good.model stays whole on disk for the keyless run below; only the copy of its bytes is cut
    // to half and written as broken.model.
    std::string broken = readFile(s.model("good.model", R"({"algo_param":"--call_conf 10"})"));
    broken.resize(broken.size() / 2);
    writeFile(d + "/broken.model", broken);
    struct Row {
        std::string model, message;
    } rows[] = {
        {path, "_SiteCall: Invalid model file " + path + ": option --dbsnp may not be set by a model"},
        {d + "/broken.model", "_SiteCall: Failed to load from model file " + d + "/broken.model"},
    };
    // Both rows and the keyless run share one output path, so a file left by any of them would
    // also fail the later checks.
    for (const Row& r : rows) {
        DriverResult res = s.call(r.model, d + "/out.vcf.gz");
        EXPECT_NE(res.status, 0);
        EXPECT_NE(res.err.find(r.message), std::string::npos) << res.err;
        EXPECT_FALSE(std::filesystem::exists(d + "/out.vcf.gz")) << r.model;
    }
    // No key: the run fails with the reason, and writes nothing.
    const std::vector<std::string> args = {"-r", s.ref, "--algo", "_SiteCall", "--model", d + "/good.model",
                                           "--vcf", s.sites, d + "/out.vcf.gz"};
    // The empty value replaces the key that model() put in this process's environment, and the
    // driver is expected to report it as not set.
    DriverResult res = runDriver(args,
                                 "", {}, {"MORVATEL_MODEL_KEY="});
    EXPECT_NE(res.status, 0);
    EXPECT_NE(res.err.find("MORVATEL_MODEL_KEY is not set"), std::string::npos) << res.err;
    EXPECT_NE(res.err.find("Failed to load from model file"), std::string::npos) << res.err;
    EXPECT_FALSE(std::filesystem::exists(d + "/out.vcf.gz"));
}
