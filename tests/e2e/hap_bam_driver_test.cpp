// dataset tests: HapBamDriver.*
// The haplotype BAM and genotype phasing end to end through the hidden _SiteCall algo:
//   driver -t N -r ref.fa -i sample1.bam --algo _SiteCall --vcf SITES [--phase]
//          [--bam_output hap.bam] out.vcf.gz
// SITES are the data set's (MORVATEL_DATASET) heterozygous truth variants with a made-up phase
// (0|1 or 1|0 by position). The haplotype BAM is read back with samtools and Picard; the phase
// groups are compared with the input phase.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

using testsupport::run;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::toolPresent;

namespace {

struct Fixture {
    std::string ref, bam, sites;
};

const Fixture& fixture(const std::string& work) {
    static Fixture f;
    if (!f.sites.empty()) return f;
    const char* d = std::getenv("MORVATEL_DATASET");
    const std::string ds = d ? d : "";
    f.ref = ds + "/ref.fa";
    const std::string bam = run("ls " + ds + "/*.bam | head -1");
    f.bam = bam.substr(0, bam.find('\n'));
    const std::string sites = work + "/phased.vcf.gz";
    int st = 0;
    // Heterozygous sites only, phased 0|1 at odd positions and 1|0 at even ones.
    run("bcftools view -g het " + ds + "/truth.vcf.gz 2>/dev/null | awk 'BEGIN{OFS=\"\\t\"} /^#/ {print; next} "
        "{ $10 = ($2 % 2) ? \"0|1\" : \"1|0\"; print }' | bgzip -c > " + sites + " && tabix -f " + sites,
        &st);
    if (st == 0) f.sites = sites;
    return f;
}

class HapBamDriver : public ::testing::Test {
protected:
    void SetUp() override {
        const char* d = std::getenv("MORVATEL_DATASET");
        ASSERT_TRUE(d && *d)
            << "MORVATEL_DATASET is not set: make a data set with /work/shared/bench/make-dataset.sh and export it";
        for (const char* tool : {"bcftools", "samtools", "tabix", "bgzip", "PicardCommandLine"})
            ASSERT_TRUE(toolPresent(tool));
        static TempDir shared("hap_bam_fixture");
        fx = &fixture(shared.path());
        ASSERT_FALSE(fx->sites.empty()) << "could not make the phased sites with bcftools";
    }

    DriverResult call(const std::string& out, int threads, const std::vector<std::string>& driverExtra,
                      const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-t", std::to_string(threads), "-r", fx->ref, "-i", fx->bam};
        args.insert(args.end(), driverExtra.begin(), driverExtra.end());
        args.insert(args.end(), {"--algo", "_SiteCall", "--vcf", fx->sites});
        args.insert(args.end(), extra.begin(), extra.end());
        args.push_back(out);
        return runDriver(args);
    }

    const Fixture* fx = nullptr;
    TempDir dir{"hap_bam_driver"};
};

TEST_F(HapBamDriver, EachTileOnceSortedIndexedAndAlikeAcrossShards) {
    const std::string whole = dir / "whole.bam", t8 = dir / "t8.bam", t1 = dir / "t1.bam";
    // Whole contigs, and 7,300-base shards whose edges cut through the 500-base tiles.
    DriverResult r = call(dir / "whole.vcf.gz", 2, {"--traverse_param", "100000000/1000"}, {"--bam_output", whole});
    ASSERT_EQ(r.status, 0) << r.err;
    r = call(dir / "t8.vcf.gz", 8, {"--traverse_param", "7300/1000"}, {"--bam_output", t8});
    ASSERT_EQ(r.status, 0) << r.err;
    r = call(dir / "t1.vcf.gz", 1, {"--traverse_param", "7300/1000"}, {"--bam_output", t1});
    ASSERT_EQ(r.status, 0) << r.err;

    int st = 1;
    run("samtools quickcheck " + whole + " " + t8 + " " + t1, &st);
    EXPECT_EQ(0, st);
    const std::string body = run("samtools view " + whole);
    ASSERT_GT(body.size(), 1000u);
    EXPECT_TRUE(body == run("samtools view " + t8)) << "7,300-base shards at 8 threads change the records";
    EXPECT_TRUE(body == run("samtools view " + t1)) << "1 and 8 threads differ";

    // Each tile once: one REF haplotype per tile, every tile of 500 bases.
    std::map<std::string, int> refHaps;
    for (const std::string& l : splitLines(run("samtools view " + t8 +
                                               " | awk '$1 == \"HAPLOTYPE\" { for (i = 12; i <= NF; i++) "
                                               "if ($i ~ /^ZH:Z:.*_H0$/) print $3, $i }'")))
        ++refHaps[l];
    ASSERT_FALSE(refHaps.empty());
    for (const auto& [tag, n] : refHaps) EXPECT_EQ(1, n) << tag;
    // The haplotypes carry the tile and the reads their index in it.
    EXPECT_NE(body.find("HAPLOTYPE\t64\t"), std::string::npos);
    EXPECT_NE(body.find("ZR:Z:A"), std::string::npos);

    // Sorted (samtools index refuses an unsorted file), and our .bai answers as samtools' does.
    const std::string copy = dir / "copy.bam";
    std::filesystem::copy_file(t8, copy);
    run("samtools index " + copy + " 2>&1", &st);
    ASSERT_EQ(0, st);
    EXPECT_EQ(run("samtools idxstats " + copy), run("samtools idxstats " + t8));
    const std::vector<std::string> contigs = splitLines(run("cut -f1,2 " + fx->ref + ".fai | head -5"));
    for (const std::string& c : contigs) {
        const std::string name = c.substr(0, c.find('\t'));
        const long len = std::stol(c.substr(c.find('\t') + 1));
        for (long from = 1; from < len; from += len / 4 + 1) {
            const std::string region = name + ":" + std::to_string(from) + "-" + std::to_string(from + 777);
            EXPECT_EQ(run("samtools view -c " + copy + " " + region), run("samtools view -c " + t8 + " " + region))
                << region;
        }
    }

    // Picard reads it. What it is left to say is what a haplotype BAM is by design: reads are cut
    // to tiles (a read crossing a tile edge appears in both, mates no longer agree), haplotypes
    // are flag-64 pseudo reads with the model read's mate contig, and no record carries NM.
    std::string cmd = "PicardCommandLine ValidateSamFile -I " + t8 + " -R " + fx->ref + " -MODE SUMMARY";
    for (const char* kind : {"INVALID_FLAG_FIRST_OF_PAIR", "INVALID_MATE_REF_INDEX", "INVALID_UNPAIRED_MATE_REFERENCE",
                             "MATES_ARE_SAME_END", "MATE_NOT_FOUND", "MISMATCH_FLAG_MATE_NEG_STRAND",
                             "MISMATCH_MATE_ALIGNMENT_START", "MISMATCH_MATE_CIGAR_STRING", "MISMATCH_FLAG_MATE_UNMAPPED",
                             "MISMATCH_MATE_REF_INDEX", "INVALID_INSERT_SIZE", "MISSING_TAG_NM",
                             "RECORD_MISSING_READ_GROUP"})
        cmd.append(" -IGNORE ").append(kind);
    const std::string report = run(cmd + " 2>&1", &st);
    EXPECT_EQ(0, st) << report;
    EXPECT_NE(report.find("No errors found"), std::string::npos) << report;
}

TEST_F(HapBamDriver, PhaseGroupsAgreeWithTheInputPhaseUpToOneFlip) {
    const std::string out = dir / "phased.vcf.gz";
    DriverResult r = call(out, 8, {"--traverse_param", "20000/1000"}, {"--phase"});
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 1;
    run("bcftools view " + out + " >/dev/null 2>&1", &st);
    EXPECT_EQ(0, st);
    std::map<std::string, std::string> inputPhase;
    for (const std::string& l : splitLines(run("bcftools query -f '%CHROM:%POS [%GT]\\n' " + fx->sites))) {
        std::istringstream in(l);
        std::string key, gt;
        in >> key >> gt;
        inputPhase[key] = gt;
    }
    // Per group: the set of "PGT equals the input phase" answers must hold one value.
    std::map<std::string, std::set<bool>> agree;
    std::map<std::string, int> size;
    int phased = 0;
    for (const std::string& l :
         splitLines(run("bcftools query -i 'FMT/PID!=\".\"' -f '%CHROM:%POS [%PGT %PID]\\n' " + out))) {
        std::istringstream in(l);
        std::string key, pgt, pid;
        in >> key >> pgt >> pid;
        ASSERT_TRUE(pgt == "0|1" || pgt == "1|0") << l;
        ASSERT_TRUE(inputPhase.count(key)) << l;
        const std::string group = key.substr(0, key.find(':')) + "/" + pid;
        agree[group].insert(pgt == inputPhase[key]);
        ++size[group];
        ++phased;
    }
    ASSERT_GT(phased, 100);
    int multi = 0;
    for (const auto& [group, answers] : agree) {
        EXPECT_EQ(1u, answers.size()) << "group " << group << " mixes flipped and unflipped sites";
        if (size[group] > 1) ++multi;
    }
    EXPECT_GT(multi, 10) << "windows with several sites form groups";
}

}  // namespace
