// dataset tests: CramInput.RealisticDataSet
// CRAM inputs read through the driver's input set-up: every file samtools can write (versions,
// codecs, embedded or no reference, many slices per container), htslib's own test CRAMs and the
// realistic data set must give, record by record, what `samtools view` prints for the same file
// (tags as sets; MD and NM as `samtools calmd` computes them). Damaged files must fail loudly.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <regex>
#include <string>

#include "driver/driver_in_process.h"
#include "readdata/cram/sam_text.h"
#include "support/peer_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

const std::string kBamDir = MORVATEL_TEST_DATA "/bam";
const std::string kRef = kBamDir + "/ref.fa";
const std::string kBam = kBamDir + "/sample.bam";

std::string q(const std::string& s) { return "'" + s + "'"; }

// samtools view text, normalised.
std::string viewText(const std::string& file, const std::string& ref, bool dropMdNm, const std::string& region = "") {
    return cramtest::normaliseSam(run("samtools view -T " + q(ref) + " " + q(file) + " " + region), dropMdNm);
}

int driver(const std::string& args, std::string* err = nullptr) {
    int st = 0;
    std::string out = run(std::string(MORVATEL_DRIVER) + " " + args + " 2>&1", &st);
    if (err) *err = out;
    return st;
}

void makeCram(const std::string& bam, const std::string& ref, const std::string& cram, const std::string& opts) {
    std::string o;
    size_t p = 0;
    while (!opts.empty() && p != std::string::npos) {
        size_t e = opts.find(',', p);
        o += " --output-fmt-option " + opts.substr(p, e == std::string::npos ? e : e - p);
        p = e == std::string::npos ? e : e + 1;
    }
    int st = 0;
    // A peer run: the whole data set takes samtools a while, and every flavour converts the same file.
    std::string msg = testsupport::runPeer({"samtools view -C -T " + q(ref) + o + " -o " + q(cram) + " " + q(bam) +
                                                " 2>&1 && samtools index " + q(cram) + " 2>&1",
                                            {cram, cram + ".crai"}, {}, {}},
                                           &st);
    ASSERT_EQ(0, st) << msg;
}

// Copies the CRAM into BAM through the driver and checks it against samtools' reading of the CRAM.
void expectSameAsSamtools(const std::string& cram, const std::string& ref, const std::string& dir,
                          const std::string& extra = "") {
    std::string out = dir + "/copy.bam";
    std::string err;
    ASSERT_EQ(0, driver("-t 4 -r " + q(ref) + " -i " + q(cram) + " " + extra + " --algo Copylane " + q(out), &err)) << err;
    EXPECT_EQ(viewText(cram, ref, true), viewText(out, ref, true)) << cram;
    // MD and NM as samtools calmd sets them on the same records.
    std::string calmd = cramtest::normaliseSam(run("samtools calmd " + q(out) + " " + q(ref) + " 2>/dev/null"), false);
    EXPECT_EQ(calmd, viewText(out, ref, false)) << cram;
}

TEST(CramInput, SamtoolsVariantsReadLikeSamtools) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramin");
    for (std::string opts : {"", "version=2.0", "version=2.1", "use_rans=1", "use_bzip2=1,use_lzma=1", "embed_ref=1",
                             "no_ref=1", "seqs_per_slice=300,slices_per_container=4",
                             "version=2.1,seqs_per_slice=300,slices_per_container=4"}) {
        SCOPED_TRACE(opts);
        std::string cram = dir / "v.cram";
        std::filesystem::remove(cram + ".crai");
        makeCram(kBam, kRef, cram, opts);
        expectSameAsSamtools(cram, kRef, dir.path());
    }
}

// htsjdk's writer (Picard SamFormatConverter, see tests/data/README.md) lays out its series and
// blocks unlike samtools: read whole, and over intervals through samtools' index of it.
TEST(CramInput, PicardWrittenFileReadsLikeSamtools) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("crampicard");
    std::string cram = dir / "picard.cram";
    std::filesystem::copy_file(MORVATEL_TEST_DATA "/cram/sample_picard.cram", cram);
    int st = 0;
    std::string msg = run("samtools index " + q(cram) + " 2>&1", &st);
    ASSERT_EQ(0, st) << msg;
    expectSameAsSamtools(cram, kRef, dir.path());
    std::string out = dir / "part.bam";
    std::string err;
    ASSERT_EQ(0, driver("-t 3 -r " + q(kRef) + " -i " + q(cram) + " --interval chrA:20001-30000 --interval chrB:1-5000 "
                            "--algo Copylane " + q(out),
                        &err))
        << err;
    std::string theirs = viewText(cram, kRef, true, "chrA:20001-30000 chrB:1-5000");
    EXPECT_FALSE(theirs.empty());
    EXPECT_EQ(theirs, viewText(out, kRef, true));
}

TEST(CramInput, ShardsThreadsAndIntervals) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramsh");
    std::string cram = dir / "s.cram";
    makeCram(kBam, kRef, cram, "seqs_per_slice=100,slices_per_container=3");
    expectSameAsSamtools(cram, kRef, dir.path(), "--traverse_param 10000/1000");
    // Same records, byte for byte, at 1 and 8 threads (the headers differ only by the command line).
    ASSERT_EQ(0, driver("-t 1 -r " + q(kRef) + " -i " + q(cram) + " --algo Copylane " + q(dir / "t1.bam")));
    ASSERT_EQ(0, driver("-t 8 -r " + q(kRef) + " -i " + q(cram) + " --algo Copylane " + q(dir / "t8.bam")));
    std::string t1 = testsupport::digest("samtools view -u --no-PG " + q(dir / "t1.bam") + " | samtools view");
    std::string t8 = testsupport::digest("samtools view -u --no-PG " + q(dir / "t8.bam") + " | samtools view");
    EXPECT_EQ(t1, t8);
    // Random intervals: each read of the regions once, as from the BAM.
    std::mt19937 rng(5);
    std::string args;
    const char* contigs[] = {"chrA", "chrB", "chrC"};
    const int lens[] = {60000, 40000, 5000};
    for (int i = 0; i < 20; i++) {
        int c = (int)(rng() % 3);
        int a = (int)(rng() % (unsigned)lens[c]) + 1;
        args += std::string(" --interval ") + contigs[c] + ":" + std::to_string(a) + "-" +
                std::to_string(std::min(lens[c], a + 2000));
    }
    std::string err;
    ASSERT_EQ(0, driver("-t 4 -r " + q(kRef) + " -i " + q(cram) + args + " --algo Copylane " + q(dir / "iv_cram.bam"), &err))
        << err;
    ASSERT_EQ(0, driver("-t 4 -r " + q(kRef) + " -i " + q(kBam) + args + " --algo Copylane " + q(dir / "iv_bam.bam"), &err))
        << err;
    EXPECT_EQ(viewText(dir / "iv_bam.bam", kRef, true), viewText(dir / "iv_cram.bam", kRef, true));
}

// A hundred damaged copies: the first of each kind runs the real program, the others the driver's
// entry point in a forked test program (the same reading code, without a sanitizer build's
// start-up cost per case).
TEST(CramInput, DamagedFilesFail) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramdmg");
    std::string cram = dir / "good.cram";
    makeCram(kBam, kRef, cram, "seqs_per_slice=500");
    std::string bytes = testsupport::readFile(cram);
    std::string crai = testsupport::readFile(cram + ".crai");
    std::mt19937 rng(9);
    bool realCut = true, realFlip = true, realChecked = true;
    // Status and merged output of one run on `file`, through the program when `real` (then cleared).
    auto runOn = [&](const std::string& file, const std::vector<std::string>& opts, bool& real, std::string* err) {
        std::vector<std::string> args = {"-t", "2", "-r", kRef, "-i", file};
        args.insert(args.end(), opts.begin(), opts.end());
        for (const std::string& a : {std::string("--algo"), std::string("Copylane"), dir / "o.bam"}) args.push_back(a);
        if (real) {
            real = false;
            std::string line;
            for (const std::string& a : args) line += " " + q(a);
            return driver(line, err);
        }
        const DriverResult r = runDriverInProcess(args, "", {}, true);
        *err = r.out;
        return r.status;
    };
    auto expectFailure = [&](const std::string& data, const std::string& what, bool& real) {
        std::string bad = dir / "bad.cram";
        testsupport::writeFile(bad, data);
        testsupport::writeFile(bad + ".crai", crai);
        std::string err;
        int st = runOn(bad, {}, real, &err);
        EXPECT_GT(st, 0) << what << ": status " << st << " (-1: killed by a signal)\n" << err;
        EXPECT_NE(std::string::npos, err.find("Error: ")) << what << "\n" << err;
        // Under the sanitizers a memory fault ends the run with status 1: look for their report.
        EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << what << "\n" << err;
    };
    for (int i = 0; i < 50; i++) {
        size_t cut = 26 + rng() % (bytes.size() - 26);
        expectFailure(bytes.substr(0, cut), "cut at " + std::to_string(cut), realCut);
    }
    expectFailure(bytes.substr(0, bytes.size() - 38), "end-of-file container dropped", realCut);
    for (int i = 0; i < 25; i++) {
        std::string f = bytes;
        size_t at = 2000 + rng() % (f.size() - 2100);
        f[at] = (char)(f[at] ^ 0xff);
        // A flip may hit bytes that change nothing decodable (padding, unused table entries): then
        // the run may succeed, but it must never crash.
        std::string bad = dir / "flip.cram";
        testsupport::writeFile(bad, f);
        testsupport::writeFile(bad + ".crai", crai);
        std::string err;
        int st = runOn(bad, {"--cram_read_options", "ignore_crc32=1"}, realFlip, &err);
        EXPECT_GE(st, 0) << "flip at " << at << " ended by a signal";
        EXPECT_EQ(std::string::npos, err.find("Sanitizer")) << "flip at " << at << "\n" << err;
        // With checksums on, the same flip is always caught.
        expectFailure(f, "flip at " + std::to_string(at), realChecked);
    }
}

TEST(CramInput, ReferenceMismatchAndMissingIndex) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramref");
    std::string cram = dir / "r.cram";
    makeCram(kBam, kRef, cram, "");
    // One changed base in the reference: the slice's MD5 no longer matches.
    std::string fa = testsupport::readFile(kRef);
    size_t at = fa.find('\n', fa.find(">chrA")) + 30000;
    fa[at] = fa[at] == 'A' ? 'C' : 'A';
    std::string ref = dir / "changed.fa";
    testsupport::writeFile(ref, fa);
    run("samtools faidx " + q(ref));
    std::string err;
    EXPECT_NE(0, driver("-r " + q(ref) + " -i " + q(cram) + " --algo Copylane " + q(dir / "o.bam"), &err));
    const std::string report = "ERROR: md5sum reference mismatch for ref 0 pos ";
    EXPECT_NE(std::string::npos, err.find(report)) << err;
    EXPECT_TRUE(std::regex_search(err, std::regex("\nCRAM: [0-9a-f]{32}\nRef : [0-9a-f]{32}\n"))) << err;
    // The digest does not depend on OpenSSL: with a libcrypto that cannot be loaded the check still
    // runs and fails.
    std::filesystem::create_directories(dir / "nossl");
    testsupport::writeFile(dir / "nossl/libcrypto.so.3", "not a library\n");
    testsupport::writeFile(dir / "nossl/libssl.so.3", "not a library\n");
    int st = 0;
    err = run("LD_LIBRARY_PATH=" + q(dir / "nossl") + " " + std::string(MORVATEL_DRIVER) + " -r " + q(ref) + " -i " +
                  q(cram) + " --algo Copylane " + q(dir / "o.bam") + " 2>&1",
              &st);
    EXPECT_NE(0, st) << err;
    EXPECT_NE(std::string::npos, err.find(report)) << err;
    EXPECT_EQ(0, driver("-r " + q(ref) + " -i " + q(cram) + " --cram_read_options ignore_md5=1 --algo Copylane " +
                            q(dir / "o.bam"),
                        &err))
        << err;
    // decode_md=0: MD and NM only where the file stores them, as samtools reads it with that option.
    EXPECT_EQ(0, driver("-r " + q(kRef) + " -i " + q(cram) + " --cram_read_options decode_md=0 --algo Copylane " +
                            q(dir / "nomd.bam"),
                        &err))
        << err;
    EXPECT_EQ(cramtest::normaliseSam(
                  run("samtools view --input-fmt-option decode_md=0 -T " + q(kRef) + " " + q(cram)), false),
              cramtest::normaliseSam(run("samtools view " + q(dir / "nomd.bam")), false));
    // Unknown read options are refused with the option help.
    EXPECT_NE(0, driver("-r " + q(kRef) + " -i " + q(cram) + " --cram_read_options b=1,a=2 --algo Copylane " +
                            q(dir / "o.bam"),
                        &err));
    EXPECT_NE(std::string::npos, err.find("cram_read_options: Unknown option keys: a, b")) << err;
    EXPECT_NE(std::string::npos, err.find("  decode_md:   1/0 (default: 1)")) << err;
    // Without an index.
    std::filesystem::remove(cram + ".crai");
    EXPECT_NE(0, driver("-r " + q(kRef) + " -i " + q(cram) + " --algo Copylane " + q(dir / "o.bam"), &err));
    EXPECT_NE(std::string::npos, err.find("Failed to find index file for " + cram + ", either .crai or .bai")) << err;
}

// cram_dumpstat: one line of reading counters for the file (workers add theirs to it) and one of
// reference fetches per reference path; nothing when it is 0.
TEST(CramInput, DumpstatPrintsTheCounters) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramstat");
    std::string cram = dir / "s.cram";
    makeCram(kBam, kRef, cram, "seqs_per_slice=500");
    long records = atol(run("samtools view -c " + q(cram)).c_str());
    ASSERT_GT(records, 0);
    std::string args = "-t 3 -r " + q(kRef) + " -i " + q(cram) + " --algo Copylane " + q(dir / "o.bam");
    // One worker walks the shards in order: a shard that starts inside the slice in hand rewinds
    // it instead of decoding it again, so each mapped slice (one per .crai line here) is decoded
    // once; the slice of unmapped reads is read once more for the unmapped-reads shard. Slices
    // that hold several contigs (the last one here: chrC and the unmapped reads) are where a
    // new range starts inside the slice in hand.
    std::string multi = dir / "m.cram";
    makeCram(kBam, kRef, multi, "seqs_per_slice=500,multi_seq_per_slice=1");
    long craiLines = atol(run("zcat " + q(cram + ".crai") + " | wc -l").c_str());
    long multiCraiLines = atol(run("zcat " + q(multi + ".crai") + " | wc -l").c_str());
    int st = 0;
    std::string one = run("cram_dumpstat=1 " + std::string(MORVATEL_DRIVER) + " -t 1 -r " + q(kRef) + " -i " + q(multi) +
                              " --traverse_param 3000/300 --algo Copylane " + q(dir / "o1.bam") + " 2>&1 >/dev/null",
                          &st);
    ASSERT_EQ(0, st) << one;
    size_t at1 = one.find("cram stat: total ");
    ASSERT_NE(std::string::npos, at1) << one;
    long c1 = 0, s1 = 0, rw1 = 0;
    ASSERT_EQ(3, sscanf(one.c_str() + at1, "cram stat: total %ld/%ld/%ld", &c1, &s1, &rw1)) << one.substr(at1);
    EXPECT_LE(s1, multiCraiLines + 1) << one.substr(at1);
    EXPECT_GT(rw1, 0) << one.substr(at1);

    std::string err = run("cram_dumpstat=1 " + std::string(MORVATEL_DRIVER) + " " + args + " 2>&1 >/dev/null", &st);
    ASSERT_EQ(0, st) << err;
    size_t at = err.find("cram stat: total ");
    ASSERT_NE(std::string::npos, at) << err;
    long containers = 0, slices = 0, rewinds = 0, reads = 0, skipped = 0, dropped = 0;
    ASSERT_EQ(6, sscanf(err.c_str() + at, "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld",
                        &containers, &slices, &rewinds, &reads, &skipped, &dropped))
        << err.substr(at);
    EXPECT_NE(std::string::npos, err.find(" " + cram + "\n", at)) << err.substr(at);
    // Every slice is decoded at least once, so at least every record is read.
    EXPECT_GE(slices, (records + 499) / 500);
    EXPECT_GE(reads, records);
    EXPECT_GE(containers, 1);
    EXPECT_NE(std::string::npos, err.find("CramRef stat: total ")) << err;

    // Shards of whole contigs over several walkers: a reader that ends its contig stops at the
    // next contig's container header instead of decoding that slice only to drop it, so no
    // mapped slice is decoded more than once and no record is decoded in vain.
    std::string whole = run("cram_dumpstat=1 " + std::string(MORVATEL_DRIVER) + " -t 3 -r " + q(kRef) + " -i " + q(cram) +
                                " --algo Copylane " + q(dir / "o3.bam") + " 2>&1 >/dev/null",
                            &st);
    ASSERT_EQ(0, st) << whole;
    at = whole.find("cram stat: total ");
    ASSERT_NE(std::string::npos, at) << whole;
    ASSERT_EQ(6, sscanf(whole.c_str() + at, "cram stat: total %ld/%ld/%ld containers/slices/rewind_slices %ld/%ld/%ld",
                        &containers, &slices, &rewinds, &reads, &skipped, &dropped))
        << whole.substr(at);
    EXPECT_LE(slices, craiLines + 1) << whole.substr(at);
    EXPECT_EQ(0, dropped) << whole.substr(at);

    err = run("cram_dumpstat=0 " + std::string(MORVATEL_DRIVER) + " " + args + " 2>&1 >/dev/null", &st);
    ASSERT_EQ(0, st) << err;
    EXPECT_EQ(std::string::npos, err.find("cram stat:")) << err;
    EXPECT_EQ(std::string::npos, err.find("CramRef stat:")) << err;
}

TEST(CramInput, Version31IsRefusedByCodecName) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cram31");
    std::string cram = dir / "v31.cram";
    makeCram(kBam, kRef, cram, "version=3.1");
    std::string err;
    EXPECT_NE(0, driver("-r " + q(kRef) + " -i " + q(cram) + " --algo Copylane " + q(dir / "o.bam"), &err));
    EXPECT_NE(std::string::npos, err.find("CRAM 3.1 codec ")) << err;
    EXPECT_NE(std::string::npos, err.find(" is not supported")) << err;
}

// CRAM 1.x is neither read nor written here (its records keep tags in other series): a 1.x file,
// even one holding only a header, is refused at open naming the file and its version, as is a
// version from the future.
TEST(CramInput, VersionsNotReadAreRefusedAtOpen) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramver");
    std::string v30 = dir / "v30.cram", v21 = dir / "v21.cram";
    makeCram(kBam, kRef, v30, "");
    makeCram(kBam, kRef, v21, "version=2.1");
    auto marked = [](const std::string& file, int major, int minor) {
        std::string b = testsupport::readFile(file);
        b[4] = (char)major;
        b[5] = (char)minor;
        return b;
    };
    // A 1.0 file as 1.x lays it out: the file definition, then the header text after its length.
    std::string text = run("samtools view -H " + q(kBam));
    std::string headerOnly = std::string("CRAM\x01", 5) + std::string(1, '\0') + std::string(20, '\0');
    for (int i = 0; i < 4; i++) headerOnly += (char)((text.size() >> (8 * i)) & 0xff);
    headerOnly += text;
    struct Case {
        const char* what;
        std::string bytes;
        const char* version;
    };
    const Case cases[] = {
        {"1.0 holding only a header", headerOnly, "1.0"},
        {"3.0 records marked 1.0", marked(v30, 1, 0), "1.0"},
        {"2.1 records marked 1.1", marked(v21, 1, 1), "1.1"},
        {"3.0 records marked 4.0", marked(v30, 4, 0), "4.0"},
        {"3.0 records marked 2.9", marked(v30, 2, 9), "2.9"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::string bad = dir / "bad.cram";
        testsupport::writeFile(bad, c.bytes);
        std::filesystem::copy_file(v30 + ".crai", bad + ".crai", std::filesystem::copy_options::overwrite_existing);
        std::string err;
        EXPECT_EQ(1, driver("-r " + q(kRef) + " -i " + q(bad) + " --algo Copylane " + q(dir / "o.bam"), &err)) << err;
        EXPECT_NE(std::string::npos, err.find("Failed to open cram file " + bad + ": CRAM version " + c.version +
                                              " is not supported"))
            << err;
        if (c.bytes[4] > 3) {
            EXPECT_NE(std::string::npos,
                      err.find(std::string("CRAM version number mismatch\nExpected 1.x, 2.x or 3.x, got ") +
                               c.version + "\n"))
                << err;
        }
        EXPECT_FALSE(std::filesystem::exists(dir / "o.bam"));
    }
}

TEST(CramInput, RealisticDataSet) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("cramds");
    std::string cram = dir / "sample1.cram";
    makeCram(ds + "/sample1.bam", ds + "/ref.fa", cram, "");
    std::string err;
    std::string out = dir / "copy.bam";
    ASSERT_EQ(0, driver("-t 8 -r " + q(ds + "/ref.fa") + " -i " + q(cram) + " --algo Copylane " + q(out), &err)) << err;
    EXPECT_EQ(viewText(ds + "/sample1.bam", ds + "/ref.fa", true), viewText(out, ds + "/ref.fa", true));

    // 200 random regions over the contigs, small shards: the same reads as from the BAM, each once.
    std::vector<std::pair<std::string, long>> contigs;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(ds + "/ref.fa.fai"))) {
        size_t t = line.find('\t');
        if (t != std::string::npos) contigs.push_back({line.substr(0, t), atol(line.c_str() + t + 1)});
    }
    ASSERT_FALSE(contigs.empty());
    std::mt19937 rng(17);
    std::string args = " --traverse_param 10000/1000";
    for (int i = 0; i < 200; i++) {
        const auto& [name, len] = contigs[rng() % contigs.size()];
        long a = (long)(rng() % (unsigned long)len) + 1;
        args += " --interval " + name + ":" + std::to_string(a) + "-" + std::to_string(std::min(len, a + 5000));
    }
    ASSERT_EQ(0, driver("-t 8 -r " + q(ds + "/ref.fa") + " -i " + q(cram) + args + " --algo Copylane " +
                            q(dir / "iv_cram.bam"),
                        &err))
        << err;
    ASSERT_EQ(0, driver("-t 8 -r " + q(ds + "/ref.fa") + " -i " + q(ds + "/sample1.bam") + args +
                            " --algo Copylane " + q(dir / "iv_bam.bam"),
                        &err))
        << err;
    EXPECT_EQ(viewText(dir / "iv_bam.bam", ds + "/ref.fa", true), viewText(dir / "iv_cram.bam", ds + "/ref.fa", true));
}

}  // namespace
