// The region steps' guards against values that have no meaning: the haplotype BAM's mapping
// quality from a read's likelihood gap (clamped to 0-254; a single haplotype gives an infinite gap
// and a skipped read a NaN row, neither of which may reach an integer conversion), and a piece
// whose reference fetch gives no bases (skipped, never assembled or calculated over the window of
// the piece before it).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <list>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/realign/realign_test_util.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/zadu/tn_region.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

namespace tnregioncalc {

// An engine that keeps what the region calculation hands to the site calling.
class KeepingEngine : public TnRegionEngine {
public:
    KeepingEngine(AlgoContext* ctx, const TnRegionSettings& s, const PairHMM* hmm, HapBamWriter* hap)
        : TnRegionEngine(ctx, s, hmm, 0, 1, hap) {}
    void callRegion(const TnRegionCall& call) override {
        ++calls;
        rows = *call.hapLikelihoods;
        names.clear();
        mapqs.clear();
        for (const ReadClip& c : *call.realignedClips) {
            names.emplace_back(c.read->name);
            mapqs.push_back(c.read->mapq);
        }
        refBases.assign(call.ref->bases, (size_t)call.ref->len);
        refStart = call.ref->loc.start;
    }
    int calls = 0;
    std::vector<double> rows;
    std::vector<std::string> names;
    std::vector<int> mapqs;
    std::string refBases;
    int refStart = -1;
};

// 300 reference bases of no repeat worth the name (a fixed linear congruential walk).
std::string referenceText() {
    std::string s;
    uint32_t x = 12345;
    for (int i = 0; i < 300; ++i) {
        x = x * 1103515245u + 12345u;
        s.push_back("ACGT"[(x >> 16) & 3]);
    }
    return s;
}

struct MapqRegion {
    const std::string refText = referenceText();
    std::string altText;
    Haplotype ref, alt;
    ReadGroupInfo tumor;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::list<Read*> reads;

    MapqRegion() {
        // Ten substitutions at 1120, 1125, ..., 1165 on the alternative haplotype.
        altText = refText;
        for (int o = 120; o <= 165; o += 5) altText[(size_t)o] = altText[(size_t)o] == 'A' ? 'C' : 'A';
        for (Haplotype* h : {&ref, &alt}) {
            const std::string& t = h == &ref ? refText : altText;
            h->bases = t.data();
            h->len = (int)t.size();
            h->loc = {1000, 1300, "chr1"};
            h->cigar = {cigarElem(300, OP_M)};
        }
        ref.isRef = true;
        tumor.sampleIndex = 0;
        add("many", altText, 100, 60);    // all ten substitutions: a gap far beyond 25.4
        add("one", altText, 165, 60);     // the last substitution only
        add("none", refText, 180, 60);    // past them: both haplotypes alike, a tie
        add("lowmq", altText, 100, 10);   // not scored (MAPQ below the tumour's floor): a NaN row
    }
    void add(const std::string& name, const std::string& text, int offset, int mapq) {
        realigntest::Fields f;
        f.name = name;
        f.pos = 1000 + offset;
        f.mapq = mapq;
        f.seq = text.substr((size_t)offset, 100);
        f.cigar = "100M";
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), &tumor, false, 0));
        reads.push_back(owned.back().get());
    }
};

struct HapBamRecord {
    int mapq;
    int row;  // the R index of its ZR tag
};

// The read records of a haplotype BAM as samtools reads them, by name.
std::map<std::string, HapBamRecord> readRecords(const std::string& bam) {
    std::map<std::string, HapBamRecord> out;
    const std::regex zr("\tZR:Z:A[0-9]+_[0-9]+_H-?[0-9]+_R([0-9]+)");
    for (const std::string& line : testsupport::splitLines(testsupport::run("samtools view " + bam))) {
        const std::vector<std::string> f = testsupport::split(line, '\t');
        std::smatch m;
        if (f.size() < 11 || !std::regex_search(line, m, zr)) continue;
        out[f[0]] = HapBamRecord{std::stoi(f[4]), std::stoi(m[1])};
    }
    return out;
}

// Calculates the region over `haps` with the haplotype BAM on and returns its read records; the
// engine keeps the likelihood rows.
std::map<std::string, HapBamRecord> calculate(MapqRegion& r, const std::vector<const Haplotype*>& haps,
                                              const PairHMM& hmm, std::unique_ptr<KeepingEngine>& engine,
                                              const std::string& bam) {
    static SamHeader model = [] {
        SamHeader h;
        h.contigs = {{"chr1", 0, 10000}};
        h.pgLines = {"@PG\tID:morvatel-test\tPN:test"};
        return h;
    }();
    // An engine's copy of the writer, as in a run: its part is a whole BAM file.
    static HapBamWriter main(nullptr, model, std::map<std::string, std::string>{});
    HapBamWriter writer(main);
    writer.open(bam.c_str());
    static AlgoContext ctx;
    TnRegionSettings s = duoweft2RegionSettings();
    s.pairHmmTumorChecks = true;  // so that a low-MAPQ tumour read is left unscored
    engine = std::make_unique<KeepingEngine>(&ctx, s, &hmm, &writer);
    VarMap varMap;
    engine->calcRegion({"chr1", 1100, 1200}, {"chr1", 1100, 1200}, {"chr1", 1000, 1300}, r.ref, haps, r.reads, varMap);
    writer.close();
    return readRecords(bam);
}

// One shard over the whole of chrC as the run's header claims it (9,000 bases), reading `fasta`.
struct ChrCShard {
    explicit ChrCShard(FAHandle* fasta) {
        ctx.reference = fasta;
        ctx.contig = &contig;
        ctx.shard.contig = "chrC";
        ctx.shard.start = 0;
        ctx.shard.end = 9000;
        ctx.shard.region = &work;
    }
    const Contig contig{"chrC", 0, 9000};
    Interval work{"chrC", 0, 9000};
    AlgoContext ctx;
};

}  // namespace tnregioncalc

using namespace tnregioncalc;

TEST(TnRegionCalc, HaplotypeBamMappingQualityFromTheLikelihoodGap) {
    ASSERT_TRUE(testsupport::toolPresent("samtools"));
    testsupport::TempDir dir("tn_region_mapq");
    const PairHMM plain(3);
    // Without the mismapping floor (which keeps every value within 4.5 of the row's best) a read
    // can be much likelier on one haplotype than on the other.
    PairHMM unfloored(3);
    ASSERT_TRUE(unfloored.setParams({{"log10MismapRate", -1000.0}}));
    constexpr int kRule = -1;  // round(10 x the gap between the best two), checked inside 1..253
    struct Case {
        const char* what;
        const PairHMM* hmm;
        bool twoHaplotypes;
        int many, one, none, lowmq;
    } cases[] = {
        {"two haplotypes, floored gaps", &plain, true, 45, kRule, 0, 10},
        // A gap above 25.5 would not fit the 8-bit field: clamped, never wrapped.
        {"two haplotypes, no floor", &unfloored, true, 254, kRule, 0, 10},
        // No second haplotype: the gap is infinite. "many" fits the reference too poorly to be
        // scored, so like the low-MAPQ read it keeps the MAPQ it came with.
        {"one haplotype", &plain, false, 60, 254, 254, 10},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MapqRegion r;
        std::unique_ptr<KeepingEngine> e;
        std::vector<const Haplotype*> haps = {&r.ref};
        if (c.twoHaplotypes) haps.push_back(&r.alt);
        const std::map<std::string, HapBamRecord> recs =
            calculate(r, haps, *c.hmm, e, dir / ("h" + std::to_string(n++) + ".bam"));
        ASSERT_EQ(e->calls, 1);
        const size_t nHap = haps.size();
        ASSERT_EQ(e->rows.size(), nHap * e->names.size());
        ASSERT_EQ(recs.size(), 4u);
        const std::pair<const char*, int> want[] = {
            {"many", c.many}, {"one", c.one}, {"none", c.none}, {"lowmq", c.lowmq}};
        for (const auto& [name, mapq] : want) {
            SCOPED_TRACE(name);
            const HapBamRecord& rec = recs.at(name);
            ASSERT_LT((size_t)rec.row, e->names.size());
            EXPECT_EQ(e->names[(size_t)rec.row], name) << "ZR names the read's row";
            const double* row = &e->rows[nHap * (size_t)rec.row];
            EXPECT_EQ(std::isnan(row[0]), mapq == e->mapqs[(size_t)rec.row]) << "only an unscored read keeps its MAPQ";
            if (mapq != kRule) {
                EXPECT_EQ(rec.mapq, mapq);
                continue;
            }
            ASSERT_EQ(nHap, 2u);
            EXPECT_EQ(rec.mapq, (int)std::round(10 * std::fabs(row[0] - row[1])));
            EXPECT_GT(rec.mapq, 0);
            EXPECT_LT(rec.mapq, 254);
        }
        if (c.hmm == &unfloored) {
            const double* row = &e->rows[0];
            for (size_t i = 0; i < e->names.size(); ++i)
                if (e->names[i] == "many") row = &e->rows[nHap * i];
            EXPECT_GT(std::round(10 * std::fabs(row[0] - row[1])), 255.0) << "the case must overflow the 8-bit field";
        }
    }
}

TEST(TnRegionCalc, PieceWithoutReferenceBasesIsSkipped) {
    // The FASTA's chrC has 5,000 bases; the run's contig claims 9,000 (a header the reference does
    // not match), and chrZ is not in the FASTA at all.
    FAHandle fasta(MORVATEL_TEST_DATA "/bam/ref.fa");
    ChrCShard shard(&fasta);
    AlgoContext& ctx = shard.ctx;
    const PairHMM hmm(3);
    KeepingEngine e(&ctx, duoweft2RegionSettings(), &hmm, nullptr);
    e.startShard(0);
    struct Case {
        Interval piece;
        bool processed;
    } cases[] = {
        {{"chrC", 1000, 1300}, true},
        {{"chrC", 6000, 6300}, false},  // padded [5900, 6400): nothing of it in the FASTA
        {{"chrZ", 1400, 1700}, false},  // a contig the FASTA lacks
        {{"chrC", 4800, 5100}, true},   // padded to [4700, 5200): the fetch gives 300 bases
        {{"chrC", 7000, 7300}, false},
    };
    uint64_t processed = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.piece.contig) + ":" + std::to_string(c.piece.start));
        e.processRegion(c.piece);
        processed += c.processed;
        EXPECT_EQ(e.piecesProcessed, processed);
        EXPECT_EQ(e.calls, 0) << "a piece without reads has nothing to calculate";
    }
}

TEST(TnRegionCalc, GivenSiteWithoutReferenceBasesIsNotCalculated) {
    // Given alleles are assembled with or without reads, so a piece holding one reaches the region
    // calculation: over the FASTA's own bases where it has them, never over the window of the
    // piece before.
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    FAHandle fasta(MORVATEL_TEST_DATA "/bam/ref.fa");
    char base[2] = {0, 0};
    ASSERT_EQ(fasta.fetch("chrC", 1100, 1101, base), 1);
    testsupport::TempDir dir("tn_region_given");
    const std::string vcf = dir / "given.vcf";
    {
        std::ofstream o(vcf);
        o << "##fileformat=VCFv4.2\n##contig=<ID=chrC,length=9000>\n"
             "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
          << "chrC\t1101\t.\t" << base << "\t" << (base[0] == 'A' ? "G" : "A") << "\t.\tPASS\t.\n"
          << "chrC\t6101\t.\tA\tG\t.\tPASS\t.\n";
    }
    ASSERT_EQ(std::system(("bgzip -f " + vcf + " && tabix -p vcf " + vcf + ".gz").c_str()), 0);
    VCFCache given((vcf + ".gz").c_str());
    given.setContig("chrC");
    given.setRange(0, 9000);
    ChrCShard shard(&fasta);
    AlgoContext& ctx = shard.ctx;
    const PairHMM hmm(3);
    KeepingEngine e(&ctx, duoweft2RegionSettings(), &hmm, nullptr);
    e.setGivenSites(&given);
    e.startShard(0);
    e.processRegion({"chrC", 1000, 1300});
    ASSERT_EQ(e.calls, 1) << "the given site in the FASTA's bases is calculated";
    std::string want(e.refBases.size(), 'N');
    ASSERT_EQ(fasta.fetch("chrC", (Locus)e.refStart, (Locus)e.refStart + (Locus)want.size(), want.data()),
              (int)want.size());
    EXPECT_EQ(e.refBases, want);
    e.processRegion({"chrC", 6000, 6300});
    EXPECT_EQ(e.calls, 1) << "no calculation past the FASTA's end";
    EXPECT_EQ(e.piecesProcessed, 1u);
}
