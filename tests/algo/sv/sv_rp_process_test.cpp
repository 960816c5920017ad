// Read-pair support through the whole clustering pass: a small BAM (made with samtools from SAM
// text) and its mate file (bgzip, tabix) as the first pass writes them, one search interval per
// read direction, and the counts the chunk tasks add to the junctions: a pair counted once, from
// its leftmost read; normal and tumour pairs apart; reads with MAPQ 255, secondary reads and
// reads with two mate records left out; the same counts with and without a pool.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "algo/sv/sv_rp_cluster.h"
#include "algo/sv/sv_vcf_text.h"
#include "base/coop/thread_coop.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

namespace {

using testsupport::run;

struct SamRead {
    const char* name;
    int flag;
    unsigned pos;  // 1-based
    int mapq;
    unsigned mpos;
    const char* rg;
};

class SvReadPairSupport : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"samtools", "bgzip", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(t));
        dir = testsupport::sharedTempDir() + "/sv_rp_support_" + std::to_string(::getpid());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        const std::string seq(100, 'A');
        // Pairs on chr1 joining [1000, 1600) to [5000, 5600); every read written as the aligner
        // would, every discordant read as a mate record at its mate's position.
        const SamRead reads[] = {
            {"t1", 97, 1101, 60, 5101, "t"},  {"t1", 145, 5101, 60, 1101, "t"},   // tumour pair
            {"n1", 97, 1121, 60, 5121, "n"},  {"n1", 145, 5121, 60, 1121, "n"},   // normal pair
            {"t2", 97, 1141, 255, 5141, "t"}, {"t2", 145, 5141, 60, 1141, "t"},   // MAPQ 255 first read
            {"t3", 353, 1161, 60, 5161, "t"}, {"t3", 145, 5161, 60, 1161, "t"},   // secondary first read
            {"t4", 97, 1181, 60, 5181, "t"},  {"t4", 145, 5181, 60, 1181, "t"},   // two mate records
            {"t5", 97, 1201, 60, 5201, "t"},  {"t5", 145, 5201, 60, 1201, "t"},   // second tumour pair
        };
        std::string sam = "@HD\tVN:1.6\tSO:coordinate\n@SQ\tSN:chr1\tLN:20000\n@SQ\tSN:chr2\tLN:20000\n"
                          "@RG\tID:t\tSM:TUMOR\n@RG\tID:n\tSM:NORMAL\n";
        std::string mates = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=20000>\n##contig=<ID=chr2,length=20000>\n"
                            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
        std::vector<std::pair<unsigned, std::string>> mateLines;
        for (const SamRead& r : reads) {
            sam += std::string(r.name) + "\t" + std::to_string(r.flag) + "\tchr1\t" + std::to_string(r.pos) + "\t" +
                   std::to_string(r.mapq) + "\t100M\t=\t" + std::to_string(r.mpos) + "\t0\t" + seq + "\t*\tRG:Z:" +
                   r.rg + "\n";
            const int tumour = r.rg[0] == 't';
            const std::string line = "chr1\t" + std::to_string(r.mpos) + "\t" + r.name + "\t*\t*\t" +
                                     std::to_string(r.flag) + "\t*\tAR=0;TN=" + std::to_string(tumour) +
                                     ";OR=1;aprrname=chr1;aprpos=" + std::to_string(r.pos - 1) +
                                     ";aprmapq=60;aprend=" + std::to_string(r.pos + 99) + "\n";
            mateLines.push_back({r.mpos, line});
            if (std::string(r.name) == "t4" && r.flag == 145) mateLines.push_back({r.mpos, line});
        }
        std::stable_sort(mateLines.begin(), mateLines.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& [pos, line] : mateLines) mates += line;
        testsupport::writeFile(dir + "/reads.sam", sam);
        testsupport::writeFile(dir + "/mates.vcf", mates);
        int st = 0;
        const std::string out = run("cd " + dir + " && samtools sort -o reads.bam reads.sam && samtools index reads.bam"
                                    " && bgzip -f mates.vcf && tabix -p vcf mates.vcf.gz 2>&1", &st);
        ASSERT_EQ(st, 0) << out;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    // Runs the clustering over the fixture; the two junctions' counts in forward and reverse.
    void cluster(thread_coop* coop, BNDIndex& forward, BNDIndex& reverse) {
        std::unique_ptr<BAMHandle> bam(openBamInput((dir + "/reads.bam").c_str(), nullptr, true));
        ReadCache reads({bam.get()}, nullptr);
        VCFCache mates((dir + "/mates.vcf.gz").c_str());
        std::vector<Contig> contigList = {{"chr1", 0, 20000}, {"chr2", 0, 20000}};
        std::vector<const Contig*> contigs = {&contigList[0], &contigList[1]};
        const ContigIndex index = {{"chr1", 0}, {"chr2", 1}};
        PointMtMap records;
        std::vector<PMUGroup> groups;
        forward = BNDIndex{};
        reverse = BNDIndex{};
        RPRangeTable ranges = makeRPRangeTable();
        // Forward reads in [1000, 1600) with the mate in [5000, 5600), and the other way round.
        ranges[0][1][0][1000].push_back({1600, 5000, 5600, &forward});
        ranges[0][0][0][5000].push_back({5600, 1000, 1600, &reverse});
        const std::string out = dir + "/calls.vcf";
        FILE* f = std::fopen(out.c_str(), "w");
        SvVcfWriter writer(f, out, nullptr);
        QualScore score;
        BreakendCounts counts = makeBreakendCounts();
        ZaduSVAlgoParam firstPass;
        FilteredReadNames filtered;
        int written = 0;
        ClusterPairsArgs a;
        a.coop = coop;
        a.mates = &mates;
        a.reads = &reads;
        a.contigs = &contigs;
        a.filtered = &filtered;
        a.records = &records;
        a.groups = &groups;
        a.chunkLength = 3000;  // several chunks, the pairs in the first and the third
        a.score = &score;
        a.counts = &counts;
        a.writer = &writer;
        a.written = &written;
        a.contigIndex = &index;
        a.ranges = &ranges;
        a.maxSpan = 600;
        a.tumourIndex = 0;
        a.firstPass = &firstPass;
        a.progress = false;
        ClusterPairs(a);
        std::fclose(f);
    }

    std::string dir;
};

TEST_F(SvReadPairSupport, PairsCountedOnceBySample) {
    BNDIndex forward, reverse;
    cluster(nullptr, forward, reverse);
    // t1 and t5 from their first reads; n1 as normal; t2 (MAPQ 255), t3 (secondary) and t4 (two
    // mate records) not at all.
    EXPECT_EQ(forward.count3, 2u);
    EXPECT_EQ(forward.count4, 1u);
    // The second reads of the pairs never count: the pair belongs to the leftmost read.
    EXPECT_EQ(reverse.count3, 0u);
    EXPECT_EQ(reverse.count4, 0u);
}

TEST_F(SvReadPairSupport, SameCountsOnAPool) {
    thread_coop pool;
    pool.start_workers(3);
    BNDIndex forward, reverse;
    cluster(&pool, forward, reverse);
    pool.shutdown();
    EXPECT_EQ(forward.count3, 2u);
    EXPECT_EQ(forward.count4, 1u);
    EXPECT_EQ(reverse.count3 + reverse.count4, 0u);
}

}  // namespace
