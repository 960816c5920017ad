// Riftcall through the driver on small tumour/normal BAMs written by samtools from SAM text: the mate
// records of each kind of pair, the option and sample errors, the outputs as bcftools and tabix
// read them, and the same bytes at any thread count and shard size.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::run;

// Each test gets a fresh fixture that writes SAM text for one tumour and one normal sample, has
// samtools sort and index it, then runs the driver as a child process with its standard error sent
// to a log. The tests judge the run from outside, by exit status, log text and the files written.
// The tumour reads sit on both sides of each limit, so the expected mate lines show which pairs
// are reported and which are left out. Changing a read in the fixture therefore means changing the
// expected list and the tumour-only count too.
const std::string kRef = MORVATEL_TEST_DATA "/bam/ref.fa";  // chrA 60000, chrB 40000, chrC 5000

// The reads' contigs and positions must fit these lengths, and the contig order here is also the
// order of the expected records.
const char kHeader[] =
    "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chrA\tLN:60000\n@SQ\tSN:chrB\tLN:40000\n@SQ\tSN:chrC\tLN:5000\n";

std::string bases(size_t n) {
    std::string s;
    // Since 7 and 12 share no factor, the index visits all twelve letters before repeating: 0, 7,
    // 2, 9, 4 and so on, giving AAGGT at the start.
    for (size_t i = 0; i < n; ++i) s += "ACGTTGCAAGCT"[i * 7 % 12];
    return s;
}

// One SAM line of a 100-base read.
std::string sam(const std::string& name, int flag, const std::string& contig, int pos, int mapq,
                const std::string& mateContig, int matePos, int tlen, const std::string& rg) {
    // Positions are 1-based as SAM has them, and the 100M cigar must match the length of
    // bases(100). The "*" after the bases means no qualities are stored.
    return name + "\t" + std::to_string(flag) + "\t" + contig + "\t" + std::to_string(pos) + "\t" +
           std::to_string(mapq) + "\t100M\t" + mateContig + "\t" + std::to_string(matePos) + "\t" +
           std::to_string(tlen) + "\t" + bases(100) + "\t*\tRG:Z:" + rg + "\n";
}

class RiftcallAlgo : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so a missing tool shows up as
        // itself and not as a wrong result.
        for (const char* t : {"samtools", "bcftools", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(t));
        // Tumour reads in two read groups of one sample.
        std::string t = std::string(kHeader) + "@RG\tID:t1\tSM:TUMOR\n@RG\tID:t2\tSM:TUMOR\n";
        // Flag 0x21 is a paired forward read with a reverse mate. The mate starts 300 bases on,
        // which counts as a normal pair and gives no record.
        t += sam("face300", 0x21, "chrA", 1001, 60, "=", 1301, 400, "t1");
        t += sam("face1000", 0x21, "chrA", 2001, 60, "=", 3001, 1100, "t1");
        // The mate starts at 3501 - 4001 = -500, just far enough back to be reported; the next
        // read, at 4502 - 5001 = -499, is not.
        t += sam("faceMinus500", 0x21, "chrA", 4001, 60, "=", 3501, -400, "t2");
        t += sam("faceMinus499", 0x21, "chrA", 5001, 60, "=", 4502, -399, "t2");
        // Flag 0x11 makes this read the reverse one, so the distance is taken from the mate to the
        // read: 6001 - 5001 = 1000.
        t += sam("reverse1000", 0x11, "chrA", 6001, 60, "=", 5001, -1100, "t1");
        t += sam("sameStrand", 0x1, "chrA", 7001, 60, "=", 7101, 200, "t1");
        t += sam("mateUnmapped", 0x9, "chrA", 8001, 60, "=", 8001, 0, "t1");
        // With "*" and 0 the mate has no place to report, so unlike the read before it this one
        // gives no record.
        t += sam("mateUnknown", 0x9, "chrA", 8101, 60, "*", 0, 0, "t1");
        // SAM keeps 255 for an unavailable mapping quality, and such a read is expected to give no
        // record although the number is high.
        t += sam("mapq255", 0x9, "chrA", 8201, 255, "=", 8201, 0, "t1");
        // This read and the next fix the mapping quality limit: 5 is left out and 6 is reported.
        t += sam("mapq5", 0x9, "chrA", 8301, 5, "=", 8301, 0, "t1");
        t += sam("mapq6", 0x9, "chrA", 8401, 6, "=", 8401, 0, "t1");
        // 0x409 is 0x9 with the duplicate bit 0x400, so this read appears only when the flag mask
        // lets duplicates pass.
        t += sam("duplicate", 0x409, "chrA", 8501, 60, "=", 8501, 0, "t1");
        // A mate on another contig, 100 bases on: not a normal pair.
        t += sam("otherContig", 0x21, "chrA", 9001, 60, "chrB", 9101, 0, "t1");
        t += sam("secondContig", 0x9, "chrC", 4001, 60, "=", 4001, 0, "t2");
        std::string n = std::string(kHeader) + "@RG\tID:n1\tSM:NORMAL\n";
        // It shares its mate position with the tumour read mateUnmapped, which tests the order of
        // equal positions and the telling apart of samples.
        n += sam("normalUnmappedMate", 0x9, "chrA", 8001, 60, "=", 8001, 0, "n1");
        n += sam("normalFace300", 0x21, "chrA", 1001, 60, "=", 1301, 400, "n1");
        tumour = makeBam("tumour", t);
        normal = makeBam("normal", n);
    }

    std::string makeBam(const std::string& stem, const std::string& text) {
        const std::string samPath = dir / (stem + ".sam"), bam = dir / (stem + ".bam");
        testsupport::writeFile(samPath, text);
        int st = 0;
        const std::string out = run("samtools sort -o " + bam + " " + samPath + " 2>&1 && samtools index " + bam, &st);
        // An ASSERT cannot be used here because it returns without a value, and this method
        // returns the path.
        EXPECT_EQ(st, 0) << out;
        return bam;
    }

    // Runs the driver; the status, and its standard error in `err`.
    int driver(const std::string& driverArgs, const std::string& algoArgs, std::string* err = nullptr) {
        int st = 0;
        const std::string log = dir / "log";
        // Each call overwrites the same log, so its text belongs to the latest run only.
        run(std::string(MORVATEL_DRIVER) + " " + driverArgs + " --algo Riftcall " + algoArgs + " 2>" + log, &st);
        if (err) *err = testsupport::readFile(log);
        return st;
    }

    // Data lines of a bgzipped output as bcftools reads them.
    std::vector<std::string> body(const std::string& path) {
        return testsupport::splitLines(run("bcftools view -H " + path + " 2>/dev/null"));
    }

    std::string both() const { return "-r " + kRef + " -i " + tumour + " -i " + normal; }
    // The tag goes in front of the file names, so two runs in one test can keep separate outputs;
    // with the same tag the second run replaces the first. The last path is the positional output
    // argument.
    std::string outputs(const std::string& tag) const {
        return "--data_tmp_output " + (dir / (tag + "data.vcf.gz")) + " --mate_tmp_output " +
               (dir / (tag + "mate.vcf.gz")) + " " + (dir / "sv");
    }

    testsupport::TempDir dir{"riftcall_algo"};
    std::string tumour, normal;
};

// The expected mate line of a 100-base read.
std::string mateLine(const std::string& mateContig, int matePos, const std::string& name, int flag, int ar, int tn,
                     const std::string& contig, int pos, int mapq = 60) {
    // The flag stands in the QUAL column. For a read at 2001, aprpos is the 0-based start 2000 and
    // aprend is 2100. AR is 0 for opposite strands, 1 for the same strand and 2 for an unmapped
    // mate; TN is 1 for the tumour.
    return mateContig + "\t" + std::to_string(matePos) + "\t" + name + "\t*\t*\t" + std::to_string(flag) +
           "\t*\tAR=" + std::to_string(ar) + ";TN=" + std::to_string(tn) + ";OR=" + ((flag & 0x10) ? "0" : "1") +
           ";aprrname=" + contig + ";aprpos=" + std::to_string(pos - 1) + ";aprmapq=" + std::to_string(mapq) +
           ";aprend=" + std::to_string(pos + 99);
}

TEST_F(RiftcallAlgo, MateRecordsOfEachKindOfPair) {
    std::string err;
    ASSERT_EQ(driver("-t 2 " + both(), "--tumor_sample TUMOR --normal_sample NORMAL " + outputs("")), 0) << err;
    // Records are sorted by the mate's position, not the read's, and at chrA:8001 the tumour read
    // comes before the normal one.
    const std::vector<std::string> expected = {
        // Facing at 1000 and at -500 (bounds excluded), and a reverse read 1000 after its mate.
        mateLine("chrA", 3001, "face1000", 0x21, 0, 1, "chrA", 2001),
        mateLine("chrA", 3501, "faceMinus500", 0x21, 0, 1, "chrA", 4001),
        mateLine("chrA", 5001, "reverse1000", 0x11, 0, 1, "chrA", 6001),
        mateLine("chrA", 7101, "sameStrand", 0x1, 1, 1, "chrA", 7001),
        mateLine("chrA", 8001, "mateUnmapped", 0x9, 2, 1, "chrA", 8001),
        mateLine("chrA", 8001, "normalUnmappedMate", 0x9, 2, 0, "chrA", 8001),
        mateLine("chrA", 8401, "mapq6", 0x9, 2, 1, "chrA", 8401, 6),
        mateLine("chrB", 9101, "otherContig", 0x21, 0, 1, "chrA", 9001),
        mateLine("chrC", 4001, "secondContig", 0x9, 2, 1, "chrC", 4001),
    };
    EXPECT_EQ(body(dir / "mate.vcf.gz"), expected);
    // The data output holds no record here, but is a whole, indexed VCF.
    EXPECT_TRUE(body(dir / "data.vcf.gz").empty());
    for (const char* f : {"mate.vcf.gz", "data.vcf.gz"}) {
        int st = 0;
        // Listing contigs needs an index, and the test builds none, so success shows that the
        // driver wrote it.
        run("tabix -l " + (dir / f), &st);
        EXPECT_EQ(st, 0) << f;
    }
    EXPECT_EQ(run("tabix " + (dir / "mate.vcf.gz") + " chrA:8001-8001 | cut -f3"), "mateUnmapped\nnormalUnmappedMate\n");
}

TEST_F(RiftcallAlgo, ReadFlagMaskPassesDuplicatesButNotUnmappedReads) {
    std::string err;
    ASSERT_EQ(driver("-t 2 " + both(), "--tumor_sample TUMOR --normal_sample NORMAL --read_flag_mask pass=0x400 " +
                                           outputs("")),
              0)
        << err;
    EXPECT_EQ(run("bcftools view -H " + (dir / "mate.vcf.gz") + " | cut -f3 | grep -c duplicate"), "1\n");
    // Every read in both BAMs has the paired bit 0x1, so dropping it leaves nothing to report.
    ASSERT_EQ(driver("-t 2 " + both(), "--tumor_sample TUMOR --normal_sample NORMAL --read_flag_mask drop=0x1 " +
                                           outputs("")),
              0)
        << err;
    EXPECT_TRUE(body(dir / "mate.vcf.gz").empty()) << "paired reads dropped";
}

TEST_F(RiftcallAlgo, SameBytesAtAnyThreadCountAndShardSize) {
    std::string err;
    ASSERT_EQ(driver("-t 1 " + both(), "--tumor_sample TUMOR --normal_sample NORMAL " + outputs("a")), 0) << err;
    ASSERT_EQ(driver("-t 8 --traverse_param 2000/1000 " + both(),
                     "--tumor_sample TUMOR --normal_sample NORMAL " + outputs("b")),
              0)
        << err;
    // The compressed files are compared whole, so headers and block boundaries must agree as well
    // as records.
    for (const char* f : {"mate.vcf.gz", "data.vcf.gz"})
        EXPECT_EQ(testsupport::readFile(dir / (std::string("a") + f)), testsupport::readFile(dir / (std::string("b") + f)))
            << f;
}

TEST_F(RiftcallAlgo, OptionAndSampleErrors) {
    const std::string out = outputs("");
    // Each case breaks one thing and keeps the rest valid, so the message can be tied to its
    // cause. Only the first two leave out the output arguments, since those are what they test.
    struct Case {
        std::string driverArgs, algoArgs, message;
    } cases[] = {
        {both(), "--tumor_sample TUMOR --normal_sample NORMAL", "Riftcall: missing output file"},
        {both(), "--tumor_sample TUMOR --normal_sample NORMAL a b", "Riftcall: extra argument after output"},
        {both(), "--tumor_sample TUMOR --normal_sample NORMAL --no_such_option 1 " + out, "Riftcall: unknown option"},
        {both(), "--tumor_sample TUMOR --normal_sample NORMAL --min_mut_len 0 " + out, "min_mut_len"},
        {both(), "--tumor_sample TUMOR --normal_sample NORMAL --min_maq_sv 256 " + out, "min_maq_sv"},
        {both(), "--tumor_sample TUMOR --normal_sample NORMAL --init_min_read_support x " + out,
         "init_min_read_support"},
        {both(), "--tumor_sample TUMOR --normal_sample NORMAL --read_flag_mask drop=nonsense " + out,
         "read_flag_mask: Invalid value"},
        // No normal named, but a second sample in the input.
        {both(), "--tumor_sample TUMOR " + out, "Riftcall: unmatched sample name"},
        {both(), "--tumor_sample TUMOR --normal_sample OTHER " + out, "Riftcall: unmatched sample name"},
        {"-r " + kRef + " -i " + normal, "--tumor_sample TUMOR --normal_sample NORMAL " + out,
         "Riftcall: tumor sample id not initialized"},
        {"-r " + kRef + " -i " + tumour, "--tumor_sample TUMOR --normal_sample NORMAL " + out,
         "Riftcall: normal sample id not initialized"},
        {"-r " + kRef, "--tumor_sample TUMOR " + out, "Riftcall: Missing bam input"},
        {"-i " + tumour, "--tumor_sample TUMOR " + out, "Riftcall: Missing reference"},
    };
    for (const Case& k : cases) {
        std::string err;
        EXPECT_EQ(driver(k.driverArgs, k.algoArgs, &err), 1) << k.algoArgs;
        // The message needs only to occur somewhere in the log, so other lines around it do no
        // harm.
        EXPECT_NE(err.find(k.message), std::string::npos) << k.algoArgs << "\n" << err;
    }
}

TEST_F(RiftcallAlgo, HiddenFromTheAlgoListButRunsWhenNamed) {
    // When nothing matches, grep -c still prints 0, so the text is compared and the exit status is
    // not looked at.
    EXPECT_EQ(run(std::string(MORVATEL_DRIVER) + " --help algo 2>&1 | grep -c Riftcall"), "0\n");
    std::string err;
    // A tumour-only run (every read group the tumour's); bam_tmp_output is accepted and unused.
    EXPECT_EQ(driver("-r " + kRef + " -i " + tumour,
                     "--tumor_sample TUMOR --bam_tmp_output " + (dir / "unused.bam") + " " + outputs("")),
              0)
        << err;
    EXPECT_FALSE(std::filesystem::exists(dir / "unused.bam"));
    // These are the nine records of the paired run less the one from the normal read.
    EXPECT_EQ(body(dir / "mate.vcf.gz").size(), 8u);
}

}  // namespace
