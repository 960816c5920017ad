// The feature-graph assembler: read features, soft-clip extension, scaffolds and colors, the
// haplotypes built from them and their order.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/assembler/feature_graph_assembler.h"
#include "algo/assembler/read_features.h"
#include "algo/smithwaterman/sw_pairwise_alignment_with_alter_path.h"

namespace {

// A read with a cigar given as text ("3S10M"), uniform quality unless changed.
struct CigarRead {
    // These members own the storage that *read points into, so they must outlive the read. Editing
    // a quality in place shows through read->quals; growing or reassigning a string or vector
    // after construction may leave the read with a stale pointer and does not change its stored
    // length.
    std::string bases;
    std::vector<uint8_t> quals;
    std::vector<uint32_t> cigar;
    std::string name;
    std::unique_ptr<Read> read = std::make_unique<Read>();

    // The quals initializer takes its size from bases, not from the parameter b, which has already
    // been moved from by then. That works because members are initialized in declaration order, so
    // bases must stay declared before quals.
    CigarRead(std::string b, const std::string& cig, Locus start, uint8_t q = 30, std::string n = "r")
        : bases(std::move(b)), quals(bases.size(), q), name(std::move(n)) {
        cigar = parseCigar(cig);
        Read& r = *read;
        r.name = name.c_str();
        r.bases = bases.c_str();
        r.quals = quals.data();
        r.length = static_cast<int32_t>(bases.size());
        // High enough to pass the mapping-quality minimum of 20 that the tests hand to the
        // collector; a test of the filter lowers it afterwards.
        r.mapq = 60;
        r.start = start;
        // The end is exclusive and counts only operations that consume the reference: 8M2D8M from
        // 120 ends at 138, and 3S15M from 110 ends at 125.
        r.end = start + static_cast<Locus>(getReferenceLength(cigar));
        r.cigar = cigar.data();
        r.nCigar = static_cast<int32_t>(cigar.size());
    }
    // The clip of the aligned part.
    ReadClip clip() const {
        int lead = 0, trail = 0;
        if (!cigar.empty() && cigarOp(cigar.front()) == OP_S) lead = cigarLen(cigar.front());
        // The size check keeps a cigar made of one soft clip from being counted at both ends,
        // which would push the first read offset past the last.
        if (cigar.size() > 1 && cigarOp(cigar.back()) == OP_S) trail = cigarLen(cigar.back());
        // Read offsets and reference positions are both half-open. For 12M4S from 105 this gives
        // read bases [0, 12) over [105, 117), with the four clipped bases left out.
        return ReadClip{read.get(), lead, read->length - trail, read->start, read->end};
    }
    // The clip with its soft clips placed on the reference beside the aligned part.
    ReadClip clipWithSoftClips() const {
        int lead = 0, trail = 0;
        if (!cigar.empty() && cigarOp(cigar.front()) == OP_S) lead = cigarLen(cigar.front());
        if (cigar.size() > 1 && cigarOp(cigar.back()) == OP_S) trail = cigarLen(cigar.back());
        // Here the read offsets span the whole read and the positions widen to match: 3S15M from
        // 110 becomes read bases [0, 18) over [107, 125). The read's own start and end stay at the
        // aligned part.
        return ReadClip{read.get(), 0, read->length, read->start - (Locus)lead, read->end + (Locus)trail};
    }
};

// Prints the alleles in stored order as "allele:count ", with "-" for the empty allele of a
// deletion and a space after every entry, so the expected texts depend on allele order and end in
// a space.
std::string alleles(const FeatureSite& s) {
    std::string out;
    for (const AlleleCount& a : s.alleles) out += (a.allele.empty() ? "-" : a.allele) + ":" + std::to_string(a.count) + " ";
    return out;
}

// Each pair goes in through one addAllele call, so the depth of the site is the number of pairs
// and not the sum of the weights: {{"A", 11}, {"C", 8}} has depth 2. Tests in which the depth
// matters build their site with addRead instead.
FeatureSite site(int pos, char ref, std::vector<std::pair<std::string, int>> counts) {
    FeatureSite s;
    s.pos = pos;
    s.refBase = ref;
    for (auto& [a, n] : counts) s.addAllele(a, n);
    return s;
}

// Reference text for the whole file. Base i stands at the region's start plus i, so in a region
// from 100 position 105 is kRef[5]; the assembly fixture uses the first 60 bases from 1000.
const std::string kRef = "ACGTTGCAAGCTTACGATCGGATCCAGTACGTAGCTAGGCTTACCGATGCATGCAATGCCGTAAGCTTGACCTGA";

}  // namespace

// ---- feature selection ----

TEST(FeatureSelection, SupportAndRatioDecideWhichAllelesStay) {
    struct Case {
        const char* what;
        std::vector<std::pair<std::string, int>> counts;  // one addition per read
        int minDepth;
        int features, singles;
        const char* kept;
    };
    // A site becomes a feature when at least two alleles stay, and a single feature when the one
    // allele left is not the reference, as with twelve T over A. Support is judged per allele: of
    // "" with 2 reads and "GA" with 1, only the deletion is kept. Ten reads against a minDepth of
    // 11 lose the site before its alleles count.
    const std::vector<Case> cases = {
        {"2 of 20 passes support 2 and ratio 0.2", {{"A", 18}, {"C", 2}}, 0, 1, 0, "A:18 C:2 "},
        {"1 of 20 fails support", {{"A", 19}, {"C", 1}}, 0, 0, 0, ""},
        {"all reference is dropped", {{"A", 20}}, 0, 0, 0, ""},
        {"all T over A is a single feature", {{"T", 12}}, 0, 0, 1, "T:12 "},
        {"an indel allele needs indel support", {{"A", 10}, {"", 2}, {"GA", 1}}, 0, 1, 0, "A:10 -:2 "},
        {"depth below minDepth drops the site", {{"A", 5}, {"C", 5}}, 11, 0, 0, ""},
    };
    for (const Case& c : cases) {
        FeatureSite s;
        s.pos = 7;
        s.refBase = 'A';
        // One addRead per read makes the depth equal the sum of the counts, which both the ratio
        // and minDepth are measured against.
        for (auto& [a, n] : c.counts)
            for (int i = 0; i < n; ++i) s.addRead(a);
        FeatureGraphParam p;
        p.minDepth = c.minDepth;
        std::vector<FeatureSite> features, singles;
        selectFeatures({s}, features, singles, p);
        EXPECT_EQ((int)features.size(), c.features) << c.what;
        EXPECT_EQ((int)singles.size(), c.singles) << c.what;
        // For the cases that expect no site, kept is empty and never compared; the size checks
        // above are what catch a site that should have been dropped.
        if (!features.empty()) {
            EXPECT_EQ(alleles(features[0]), c.kept) << c.what;
        }
        if (!singles.empty()) {
            EXPECT_EQ(alleles(singles[0]), c.kept) << c.what;
        }
    }
}

TEST(FeatureSelection, RatioComparesAgainstDepthAsDecimal) {
    // 3 of 100 with ratio 0.03 passes (3 >= 3.0); with 0.031 it fails.
    FeatureSite s;
    s.refBase = 'A';
    for (int i = 0; i < 97; ++i) s.addRead("A");
    for (int i = 0; i < 3; ++i) s.addRead("C");
    FeatureGraphParam p;
    p.minSnpRatio = 0.03;
    std::vector<FeatureSite> f, g;
    selectFeatures({s}, f, g, p);
    EXPECT_EQ(f.size(), 1u);
    // At 0.031 a depth of 100 asks for 3.1 reads, so the three C reads fall short, only the
    // reference is left and the site goes.
    p.minSnpRatio = 0.031;
    // f still holds the site from the first call; emptying it means that anything found below came
    // from the second one.
    f.clear();
    selectFeatures({s}, f, g, p);
    EXPECT_TRUE(f.empty());
    // addAllele counts one addition per call whatever the weight.
    FeatureSite w;
    w.addAllele("C", 5);
    w.addAllele("C", 2);
    EXPECT_EQ(w.depth, 2);
    EXPECT_EQ(w.alleles[0].count, 7);
}

// ---- feature collection ----

TEST(FeatureCollection, AllelesOfBasesInsertionsAndDeletions) {
    // Region [100, 140) over kRef[0, 40).
    const Locus start = 100, end = 140;
    std::string snp = kRef.substr(0, 20);
    snp[5] = 'T';                                                        // mismatch at 105
    std::string ins = kRef.substr(10, 10) + "G" + kRef.substr(20, 10);  // G before 120
    std::string del = kRef.substr(20, 8) + kRef.substr(30, 8);           // 128 and 129 deleted
    // The reads cover 100 to 119, 110 to 129 and 120 to 137, so every position checked below
    // except 105 is seen by two reads.
    CigarRead a(snp, "20M", 100), b(ins, "10M1I10M", 110), c(del, "8M2D8M", 120);
    std::vector<FeatureSite> sites;
    std::vector<ClipSequenceSite> clips;
    collectFeatures(start, end, {a.clip(), b.clip(), c.clip()}, kRef.data(), sites, clips, 15, true, 10, 20);
    // The table has one entry per position of the region, so an index is a position minus 100.
    ASSERT_EQ(sites.size(), 40u);
    EXPECT_EQ(sites[5].pos, 105);
    EXPECT_EQ(alleles(sites[5]), "T:1 ");
    // An insertion is recorded at the base that follows it, as inserted text plus that base: read
    // b gives "GG" at 120 where read c gives a plain "G".
    EXPECT_EQ(alleles(sites[20]), std::string("G") + kRef[20] + ":1 " + kRef[20] + ":1 ");
    EXPECT_EQ(alleles(sites[19]), std::string(1, kRef[19]) + ":2 ");  // the base before the insertion
    // Read b shows the reference there, read c the deletion.
    EXPECT_EQ(alleles(sites[28]), std::string(1, kRef[28]) + ":1 -:1 ");
    EXPECT_EQ(alleles(sites[29]), std::string(1, kRef[29]) + ":1 -:1 ");
}

TEST(FeatureCollection, QualityThresholdIsStrict) {
    CigarRead a(kRef.substr(0, 20), "20M", 100);
    // With a minimum of 15, a base of quality 15 is not counted and one of 16 is. The edits reach
    // the read because its quals pointer refers to this vector.
    a.quals[3] = 15;
    a.quals[4] = 16;
    std::vector<FeatureSite> sites;
    std::vector<ClipSequenceSite> clips;
    collectFeatures(100, 120, {a.clip()}, kRef.data(), sites, clips, 15, true, 10, 20);
    EXPECT_EQ(sites[3].depth, 0);
    EXPECT_EQ(sites[4].depth, 1);
}

TEST(FeatureCollection, ClipFilterDropsShortLowMapqAndBadMateReads) {
    // Each of the first three reads breaks one limit: 9 bases against a minimum of 10, mapping
    // quality 19 against 20, and the bad-mate flag. The read ok has exactly 10 bases, which shows
    // that the length limit is inclusive.
    CigarRead shortRead(kRef.substr(0, 9), "9M", 100), lowMapq(kRef.substr(0, 20), "20M", 100),
        badMate(kRef.substr(0, 20), "20M", 100), ok(kRef.substr(0, 10), "10M", 100);
    lowMapq.read->mapq = 19;
    badMate.read->extFlags = READ_EXT_BAD_MATE;
    std::vector<FeatureSite> sites;
    std::vector<ClipSequenceSite> clips;
    collectFeatures(100, 120, {shortRead.clip(), lowMapq.clip(), badMate.clip()}, kRef.data(), sites, clips, 15,
                    true, 10, 20);
    for (const FeatureSite& s : sites) EXPECT_EQ(s.depth, 0);
    collectFeatures(100, 120, {ok.clip()}, kRef.data(), sites, clips, 15, true, 10, 20);
    EXPECT_EQ(sites[0].depth, 1);
}

TEST(FeatureCollection, OverlappingMatesCountWhereTheyAgreeUpToQuality20) {
    std::string x = kRef.substr(0, 20), y = kRef.substr(0, 20);
    // kRef[10] is C, so the two mates disagree at position 110 only.
    y[10] = 'N';
    // The shared name makes the two reads mates of one fragment.
    CigarRead a(x, "20M", 100, 30, "frag"), b(y, "20M", 100, 30, "frag");
    std::vector<ReadClip> clips{a.clip(), b.clip()};
    // Checks the premise first: unless the two clips count as an overlapping pair, the depths
    // below say nothing about how mates are treated.
    ASSERT_TRUE(ReadClip::pairOverlap(clips[0], clips[1]));
    std::vector<FeatureSite> sites;
    std::vector<ClipSequenceSite> seqs;
    collectFeatures(100, 120, clips, kRef.data(), sites, seqs, 15, true, 10, 20);
    EXPECT_EQ(sites[10].depth, 0);  // the mates disagree
    EXPECT_EQ(sites[9].depth, 2);
    // The same table is passed again. A depth of 0 where the last call left 2 also shows that
    // collectFeatures starts its tables afresh instead of adding to them.
    collectFeatures(100, 120, clips, kRef.data(), sites, seqs, 20, true, 10, 20);
    EXPECT_EQ(sites[9].depth, 0);  // capped at 20, not above 20
}

TEST(FeatureCollection, SoftClipRunsAreStoredByAnchor) {
    // Leading clip TTG before the alignment start 110 (region [100, 140)), stored outward: GTT.
    CigarRead lead("TTG" + kRef.substr(10, 15), "3S15M", 110), trail(kRef.substr(5, 12) + "CCGT", "12M4S", 105);
    std::vector<FeatureSite> sites;
    std::vector<ClipSequenceSite> seqs;
    collectFeatures(100, 140, {lead.clipWithSoftClips(), trail.clipWithSoftClips()}, kRef.data(), sites, seqs, 15,
                    true, 10, 20);
    // This has to be an ASSERT: if the key were missing, operator[] on the next line would insert
    // an empty read list and front() on it would be undefined.
    ASSERT_EQ(seqs[10].leading.count("GTT"), 1u);
    EXPECT_EQ(seqs[10].leading["GTT"].front(), lead.read.get());
    ASSERT_EQ(seqs[17].trailing.count("CCGT"), 1u);
    // A low-quality base inside the clip cuts the run there.
    lead.quals[0] = 5;
    collectFeatures(100, 140, {lead.clipWithSoftClips()}, kRef.data(), sites, seqs, 15, true, 10, 20);
    EXPECT_EQ(seqs[10].leading.count("GT"), 1u);
    // Without the extension nothing is stored.
    collectFeatures(100, 140, {lead.clipWithSoftClips()}, kRef.data(), sites, seqs, 15, false, 10, 20);
    for (const ClipSequenceSite& s : seqs) EXPECT_TRUE(s.leading.empty() && s.trailing.empty());
    // A clip that does not include the soft clips has no runs.
    collectFeatures(100, 140, {lead.clip()}, kRef.data(), sites, seqs, 15, true, 10, 20);
    for (const ClipSequenceSite& s : seqs) EXPECT_TRUE(s.leading.empty());
}

TEST(FeatureCollection, LeadingClipOfAReadStartingAtTheRegionEndIsSkipped) {
    // Region [100, 120); the read aligns from 120 (and from 125) with a soft clip reaching back
    // into the region. Its anchor would be one past the tables: the run is skipped, everywhere.
    CigarRead atEnd(std::string(12, 'G') + kRef.substr(20, 15), "12S15M", 120),
        beyond(std::string(12, 'G') + kRef.substr(25, 15), "12S15M", 125);
    // With their soft clips the two reads reach over [108, 135) and [113, 140), so both overlap
    // the region although no aligned base lies in it.
    const std::vector<ReadClip> clips{atEnd.clipWithSoftClips(), beyond.clipWithSoftClips()};
    std::vector<FeatureSite> sites;
    std::vector<ClipSequenceSite> seqs;
    collectFeatures(100, 120, clips, kRef.data(), sites, seqs, 15, true, 10, 20);
    for (const ClipSequenceSite& s : seqs) EXPECT_TRUE(s.leading.empty());
    std::vector<SoftClipExtensionSite> ext;
    // The extension still makes one entry for each of the 20 positions, even with no clip to
    // extend.
    extendSoftClips(100, 120, kRef.data(), seqs, sites, ext, -10);
    EXPECT_EQ(ext.size(), 20u);
    // The clip of atEnd lies over 110 and is all G, an allele of the feature there. If clipped
    // bases were read directly, the read would produce a scaffold; they count only through an
    // extension, and there is none.
    std::vector<FeatureSite> features{site(105, kRef[5], {{std::string(1, kRef[5]), 3}, {"G", 3}}),
                                      site(110, kRef[10], {{std::string(1, kRef[10]), 3}, {"G", 3}})};
    ScaffoldTable table;
    buildScaffolds(100, 120, clips, 15, features, ext, table, 0, true, 10, 20);
    EXPECT_TRUE(table.empty());
}

// ---- soft-clip extension ----

TEST(SoftClipExtension, AcceptanceThresholdIsPerClipBase) {
    struct Case {
        bool cigar;
        int score;
        size_t len;
        int thresh;
        bool accepted;
    };
    // A clip is accepted when it has a cigar and its score is at least length times threshold. Ten
    // bases at -10 allow -100 but not -101, twenty allow -200, and at threshold 0 a score of -1
    // already fails. Without a cigar even 250 is refused.
    const Case cases[] = {{true, -100, 10, -10, true}, {true, -101, 10, -10, false}, {true, 0, 10, -10, true},
                          {true, 250, 10, -10, true},  {false, 250, 10, -10, false}, {true, -200, 20, -10, true},
                          {true, -1, 10, 0, false}};
    for (const Case& c : cases)
        EXPECT_EQ(clipAlignmentAccepted(c.cigar, c.score, c.len, c.thresh), c.accepted) << c.score << "/" << c.len;
}

TEST(SoftClipExtension, TrailingClipMatchingTheReferenceAddsItsBases) {
    // Region [100, 140); a trailing clip at anchor 117 equal to the reference there.
    const std::string clip = kRef.substr(17, 4);
    // The sites get a position and a reference base but no alleles, so every count seen afterwards
    // comes from the extension.
    std::vector<FeatureSite> sites(40);
    for (int i = 0; i < 40; ++i) sites[(size_t)i].pos = 100 + i, sites[(size_t)i].refBase = kRef[(size_t)i];
    std::vector<ClipSequenceSite> seqs(40);
    // These reads serve only as identities: the clip text is put into the table by hand, and the
    // extension is expected to keep their pointers.
    CigarRead r1("A", "1M", 0), r2("A", "1M", 0);
    // The two reads are handed over in a fixed order, while the result must be sorted by address,
    // whichever of them was allocated lower.
    seqs[17].trailing[clip] = {r2.read.get(), r1.read.get()};
    std::vector<SoftClipExtensionSite> ext;
    extendSoftClips(100, 140, kRef.data(), seqs, sites, ext, -10);
    ASSERT_EQ(ext[17].trailing.size(), 1u);
    const SoftClipExtension& e = ext[17].trailing[0];
    EXPECT_TRUE(std::is_sorted(e.reads.begin(), e.reads.end(), std::less<Read*>()));
    EXPECT_TRUE(e.carries(r1.read.get()) && e.carries(r2.read.get()));
    ASSERT_EQ(e.implied.size(), 4u);
    for (int k = 0; k < 4; ++k) {
        EXPECT_EQ(e.implied[(size_t)k].pos, 117 + k);
        EXPECT_EQ(e.implied[(size_t)k].allele, std::string(1, kRef[(size_t)(17 + k)]));
        EXPECT_EQ(alleles(sites[(size_t)(17 + k)]), std::string(1, kRef[(size_t)(17 + k)]) + ":2 ");
        // The clip text is added once with the number of its reads as weight, so two reads give a
        // count of 2 but a depth of 1.
        EXPECT_EQ(sites[(size_t)(17 + k)].depth, 1);
    }
}

TEST(SoftClipExtension, LeadingClipWithOneMismatchAddsThatBase) {
    std::string inRefOrder = kRef.substr(12, 8);  // positions 112..119, anchor 120
    // Index 3 is position 115, where the reference has G, so the clip carries an A there.
    inRefOrder[3] = inRefOrder[3] == 'A' ? 'C' : 'A';
    // Leading clips are stored outward from the anchor, which is the reverse of reference order;
    // position 119 comes first.
    const std::string stored(inRefOrder.rbegin(), inRefOrder.rend());
    std::vector<FeatureSite> sites(40);
    for (int i = 0; i < 40; ++i) sites[(size_t)i].pos = 100 + i, sites[(size_t)i].refBase = kRef[(size_t)i];
    std::vector<ClipSequenceSite> seqs(40);
    CigarRead r("A", "1M", 0);
    seqs[20].leading[stored] = {r.read.get()};
    std::vector<SoftClipExtensionSite> ext;
    extendSoftClips(100, 140, kRef.data(), seqs, sites, ext, -10);
    ASSERT_EQ(ext[20].leading.size(), 1u);
    ASSERT_EQ(ext[20].leading[0].implied.size(), 8u);
    // The implied alleles come back in ascending reference order although the clip was stored
    // reversed: index 3 is 112 + 3.
    EXPECT_EQ(ext[20].leading[0].implied[3].pos, 115);
    EXPECT_EQ(ext[20].leading[0].implied[3].allele, std::string(1, inRefOrder[3]));
    EXPECT_EQ(alleles(sites[15]), std::string(1, inRefOrder[3]) + ":1 ");
}

TEST(SoftClipExtension, ScoreThresholdAgainstTheRealAligner) {
    // A 10-base trailing clip whose alignment score the aligner itself reports; the extension is
    // kept at a threshold of exactly score / 10 and dropped one point per base above it.
    std::string clip = kRef.substr(20, 10);
    clip[2] = clip[2] == 'A' ? 'C' : 'A';
    clip[6] = clip[6] == 'A' ? 'C' : 'A';
    std::vector<uint32_t> cigar;
    SMITHWATERMAN::SWResult res;
    // The aligner writes its cigar through this pointer, so the vector has to live as long as res
    // is in use.
    res.cigar = &cigar;
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath sw(false, SMITHWATERMAN::SEMIGLOBAL);
    const SMITHWATERMAN::SWParameters scores{25, -50, -110, -6};
    // The reference window runs from the anchor at 120 to the region's end at 140, which is the 20
    // bases passed here.
    sw.align(&res, kRef.data() + 20, 20, clip.data(), 10, &scores, nullptr, 0);
    // Eight matches and two mismatches give 200 - 100 = 100, or 10 per clip base. The two
    // thresholds below rest on this number: 10 asks for 100 and passes, 11 asks for 110 and fails.
    ASSERT_EQ(res.score, 8 * 25 - 2 * 50);
    for (int thresh : {10, 11}) {
        std::vector<FeatureSite> sites(40);
        std::vector<ClipSequenceSite> seqs(40);
        CigarRead r("A", "1M", 0);
        seqs[20].trailing[clip] = {r.read.get()};
        std::vector<SoftClipExtensionSite> ext;
        extendSoftClips(100, 140, kRef.data(), seqs, sites, ext, thresh);
        // A rejected clip keeps its entry in the table and only its implied list is empty, so
        // indexing [0] is valid for both thresholds.
        EXPECT_EQ(ext[20].trailing[0].implied.size(), thresh == 10 ? 10u : 0u) << thresh;
        EXPECT_EQ(sites[20].depth, thresh == 10 ? 1 : 0) << thresh;
    }
}

TEST(SoftClipExtension, InsertionAndDeletionWalks) {
    const Locus start = 100, end = 140;
    std::vector<FeatureAllele> implied;
    // Trailing, anchored at 110, an inserted base first: the base at 109 followed by it.
    ASSERT_TRUE(impliedClipAlleles(parseCigar("1I3M"), "T" + kRef.substr(10, 3), false, 110, start, end,
                                   kRef.data(), implied));
    // One inserted base and three matches give four alleles: the insertion at 109, then 110, 111
    // and 112.
    ASSERT_EQ(implied.size(), 4u);
    // An insertion that opens the clip has no clip base before it, so the allele takes the
    // reference base to the left of the anchor: kRef[9] is G and the allele is "GT".
    EXPECT_EQ(implied[0].pos, 109);
    EXPECT_EQ(implied[0].allele, std::string(1, kRef[9]) + "T");
    EXPECT_EQ(implied[1].pos, 110);
    // At the region start the insertion has no base before it.
    ASSERT_TRUE(impliedClipAlleles(parseCigar("1I2M"), "T" + kRef.substr(0, 2), false, 100, start, end, kRef.data(),
                                   implied));
    // Position 99 lies outside the region, so the inserted base stands alone and is placed at the
    // region's first position.
    EXPECT_EQ(implied[0].pos, 100);
    EXPECT_EQ(implied[0].allele, "T");
    // A deletion gives the empty allele at each deleted position.
    ASSERT_TRUE(impliedClipAlleles(parseCigar("2M2D2M"), kRef.substr(10, 2) + kRef.substr(14, 2), false, 110, start,
                                   end, kRef.data(), implied));
    // Two matches, two deleted positions and two matches cover 110 to 115; the deletion uses no
    // clip base, yet it adds one entry per position.
    ASSERT_EQ(implied.size(), 6u);
    EXPECT_EQ(implied[2].pos, 112);
    EXPECT_EQ(implied[2].allele, "");
    EXPECT_EQ(implied[3].allele, "");
    // Leading: the cigar on reversed texts, walked from its last element, must end at the anchor.
    const std::string rev(kRef.rbegin() + (long)(kRef.size() - 20), kRef.rbegin() + (long)(kRef.size() - 16));
    // rev holds the bases of 119, 118, 117 and 116 in that order. The result is in reference order
    // again and stops at 119, just before the anchor.
    ASSERT_TRUE(impliedClipAlleles(parseCigar("4M"), rev, true, 120, start, end, kRef.data(), implied));
    EXPECT_EQ(implied.front().pos, 116);
    EXPECT_EQ(implied.back().pos, 119);
}

TEST(SoftClipExtension, UnplaceableClipIsARejectedAlignmentNotAFailedRegion) {
    // Each call below must return false and not throw, so that one bad alignment costs a clip and
    // not the region. In the last one, four matches from 138 would reach 141 while the region
    // stops at 139.
    std::vector<FeatureAllele> implied;
    // An operation other than a match or an indel.
    EXPECT_FALSE(impliedClipAlleles(parseCigar("2S2M"), "ACGT", false, 110, 100, 140, kRef.data(), implied));
    // A walk that leaves clip bases unused.
    EXPECT_FALSE(impliedClipAlleles(parseCigar("2M"), "ACGT", true, 120, 100, 140, kRef.data(), implied));
    // A walk leaving the region.
    EXPECT_FALSE(impliedClipAlleles(parseCigar("4M"), "ACGT", false, 138, 100, 140, kRef.data(), implied));
}

TEST(SoftClipExtension, EmptyRegionLeavesTheTableEmpty) {
    std::vector<FeatureSite> sites;
    // The table starts with three stale entries, so the check shows that an empty region clears it
    // and does not merely leave it alone.
    std::vector<SoftClipExtensionSite> ext(3);
    extendSoftClips(100, 100, kRef.data(), {}, sites, ext, -10);
    EXPECT_TRUE(ext.empty());
}

// ---- scaffolds and colors ----

namespace {

// Features {A, C} at 10 and {G, T} at 20.
std::vector<FeatureSite> twoFeatures() {
    // A coloring holds one allele index per feature, in the order the pairs are listed here: {1,
    // 0} means C at the first feature and G at the second.
    return {site(10, 'A', {{"A", 11}, {"C", 8}}), site(20, 'G', {{"G", 10}, {"T", 9}})};
}

std::string colorsText(const std::vector<Color>& colors, const std::vector<FeatureSite>& f) {
    std::string out;
    for (const Color& c : colors) {
        // The index is used without a check, so a coloring that still holds -1 would read out of
        // range. colorScaffolds has to return every gap filled.
        for (size_t k = 0; k < c.coloring.size(); ++k) out += f[k].alleles[(size_t)c.coloring[k]].allele;
        out += '/';
        out += std::to_string((int)c.weight);
        out += ' ';
    }
    return out;
}

}  // namespace

TEST(FeatureColoring, ColoringOrderPutsMinusOneLast) {
    // Elements are compared from the left, with -1 ranking above every allele index. The built-in
    // comparison of vectors would put -1 first.
    ColoringLess less;
    EXPECT_TRUE(less({0, 1}, {1, 0}));
    EXPECT_TRUE(less({0, 0}, {-1, 0}));
    EXPECT_FALSE(less({-1, 0}, {5, 0}));
    EXPECT_TRUE(less({2, 3}, {2, -1}));
    // Equal colorings must not compare less in either direction, as any strict ordering requires.
    EXPECT_FALSE(less({2, 3}, {2, 3}));
}

TEST(FeatureColoring, GreedyMergeWithMaxHaplotype) {
    const auto f = twoFeatures();
    ScaffoldTable t;
    t[{0, 0}] = 10;  // A..G
    t[{1, 1}] = 8;   // C..T
    t[{0, 1}] = 1;   // A..T conflicts with both
    const auto records = scaffoldRecords(t);
    struct Case {
        int maxHaplotype;
        const char* colors;
    };
    // The scaffolds are taken by weight. A..T disagrees with each of the two colors before it, so
    // it can only open a third one: 128 has room for it, 2 does not, 0 allows no color at all and
    // -1 sets no limit.
    for (const Case& c : {Case{128, "AG/10 CT/8 AT/1 "}, Case{2, "AG/10 CT/8 "}, Case{0, ""}, Case{-1, "AG/10 CT/8 AT/1 "}})
        EXPECT_EQ(colorsText(colorScaffolds(records, f, c.maxHaplotype), f), c.colors) << c.maxHaplotype;
}

TEST(FeatureColoring, PartialScaffoldsMergeIntoTheHeaviestCompatibleColor) {
    const auto f = twoFeatures();
    ScaffoldTable t;
    // Heaviest first, C..T opens the first color and A..G the second. The partial scaffolds then
    // add their weights: 7 + 3 = 10 and 5 + 2 = 7.
    t[{0, 0}] = 5;
    t[{1, 1}] = 7;
    t[{-1, 1}] = 3;  // only feature 1: joins C..T (heavier), not A..G
    t[{0, -1}] = 2;  // only feature 0: joins A..G
    const auto records = scaffoldRecords(t);
    ASSERT_EQ(records.size(), 4u);
    // The records keep the table's order, where -1 sorts last, so {-1, 1} is at the back although
    // {0, -1} weighs less. first and end bound the features a scaffold sets, half-open: here
    // feature 1 alone.
    EXPECT_EQ(records.back().first, 1);
    EXPECT_EQ(records.back().end, 2);
    EXPECT_EQ(colorsText(colorScaffolds(records, f, 128), f), "CT/10 AG/7 ");
}

TEST(FeatureColoring, EqualWeightsGreaterColoringFirstAndDefaultsFillGaps) {
    // Three features; {C, -, T} and {A, -, G}-like colors of equal weight.
    std::vector<FeatureSite> f{site(10, 'A', {{"A", 4}, {"C", 4}}), site(15, 'C', {{"C", 3}, {"", 0}, {"T", 2}}),
                               site(20, 'G', {{"G", 4}, {"T", 4}})};
    ScaffoldTable t;
    t[{0, -1, 0}] = 4;
    t[{1, -1, 1}] = 4;
    // The two scaffolds disagree at features 0 and 2, so they cannot merge, and neither says
    // anything about feature 1.
    const auto colors = colorScaffolds(scaffoldRecords(t), f, 128);
    ASSERT_EQ(colors.size(), 2u);
    // {1,.,1} is greater in coloring order, so it comes first; feature 1's default is the highest
    // allele index with a count (2: T), not the deletion with count 0.
    EXPECT_EQ(colors[0].coloring, (Coloring{1, 2, 1}));
    EXPECT_EQ(colors[1].coloring, (Coloring{0, 2, 0}));
}

TEST(FeatureColoring, ScaffoldsFromReads) {
    // Region [100, 140); features at 105 (ref/T) and 125 (ref/G).
    std::vector<FeatureSite> f{site(105, kRef[5], {{std::string(1, kRef[5]), 3}, {"T", 3}}),
                               site(125, kRef[25], {{std::string(1, kRef[25]), 3}, {"G", 3}})};
    std::string alt = kRef.substr(0, 40);
    alt[5] = 'T';
    alt[25] = 'G';
    // Read p skips 115 to 119 through its deletion and carries T and G at the two features; read q
    // covers both with reference bases.
    CigarRead p(alt.substr(0, 15) + alt.substr(20, 15), "15M5D15M", 100, 30, "p"),
        b(kRef.substr(0, 30), "30M", 100, 30, "q"), c(kRef.substr(28, 12), "12M", 128, 30, "s");
    // Two clips of read p in a row make one scaffold; read s covers no feature and makes none.
    const std::vector<ReadClip> clips{ReadClip{p.read.get(), 0, 15, 100, 115},
                                      ReadClip{p.read.get(), 15, 30, 120, 135}, b.clip(), c.clip()};
    ScaffoldTable t;
    buildScaffolds(100, 140, clips, 15, f, {}, t, 0, false, 10, 20);
    ASSERT_EQ(t.size(), 2u);
    // The table iterates in coloring order, so the reference scaffold of q comes before that of p.
    EXPECT_EQ(t.begin()->first, (Coloring{0, 0}));
    EXPECT_EQ(std::next(t.begin())->first, (Coloring{1, 1}));
    EXPECT_EQ(scaffoldToString({1, 1}, f), "0:105_T+1:125_G+");
    ScaffoldTable strict;
    // Each scaffold rests on one read, so a minimum of 2 removes both, while the 0 used above
    // keeps them.
    buildScaffolds(100, 140, clips, 15, f, {}, strict, 2, false, 10, 20);
    EXPECT_TRUE(strict.empty());
}

// ---- haplotypes ----

TEST(FeatureHaplotype, BuiltFromFeaturesAndSingleFeatures) {
    const std::string ref = kRef.substr(0, 20);
    struct Case {
        const char* what;
        std::vector<FeatureSite> features;
        Coloring coloring;
        std::vector<FeatureSite> singles;
        std::string bases;
        const char* builtCigar;
        bool isRef;
    };
    std::string snp = ref;
    snp[4] = 'A';
    // Features act through the coloring, where -1 leaves the reference base in place, while single
    // features are applied in every case. Deleting 105 gives 5M1D14M and 19 bases; the allele "GA"
    // at 108 puts the G before that base, hence 8M1I12M and 21 bases.
    const std::vector<Case> cases = {
        {"deletion single feature", {}, {}, {site(105, ref[5], {{"", 4}})}, ref.substr(0, 5) + ref.substr(6),
         "5M1D14M", false},
        {"insertion allele GA", {site(108, ref[8], {{std::string(1, ref[8]), 2}, {std::string("G") + ref[8], 2}})},
         {1}, {}, ref.substr(0, 8) + "G" + ref.substr(8), "8M1I12M", false},
        {"reference allele chosen", {site(108, ref[8], {{std::string(1, ref[8]), 2}, {"A", 2}})}, {0}, {}, ref,
         "20M", true},
        {"no allele chosen with a single feature", {site(108, ref[8], {{std::string(1, ref[8]), 2}, {"A", 2}})},
         {-1}, {site(104, ref[4], {{"A", 3}})}, snp, "20M", false},
    };
    for (const Case& c : cases) {
        auto h = buildHaplotype(c.features, c.coloring, c.singles, "chr", 100, 120, ref.data(), false);
        EXPECT_EQ(std::string(h->bases, (size_t)h->len), c.bases) << c.what;
        EXPECT_EQ(cigarText(h->cigar), c.builtCigar) << c.what;
        EXPECT_EQ(h->isRef, c.isRef) << c.what;
        EXPECT_TRUE(h->ownsBases());
        // With realignment on, the aligner may place an indel elsewhere, so the exact cigar is not
        // compared. It must still span all 20 reference bases and use every base of the haplotype.
        auto realigned = buildHaplotype(c.features, c.coloring, c.singles, "chr", 100, 120, ref.data(), true);
        EXPECT_EQ(getReferenceLength(realigned->cigar), 20) << c.what;
        EXPECT_EQ(getReadLength(realigned->cigar), realigned->len) << c.what;
    }
    // A chosen allele and a single feature both claim position 108; this is refused with an
    // exception, not settled by letting one of them win.
    EXPECT_THROW(buildHaplotype({site(108, 'A', {{"A", 2}, {"C", 2}})}, {1}, {site(108, 'A', {{"T", 2}})}, "chr",
                                100, 120, ref.data(), false),
                 std::runtime_error);
}

TEST(FeatureHaplotype, OrderTiesScoresAtAMillionth) {
    auto make = [](const std::string& b, double score) {
        auto h = std::make_unique<Haplotype>();
        h->takeCopy(b.data(), (int)b.size());
        h->score = score;
        return h;
    };
    auto ref = make("ACGTACGT", 0);
    auto longer = make("ACGTTACGT", 12.0000004);
    auto b2 = make("ACGTCCGT", 12.0000001);
    auto b1 = make("ACGTACGA", 12.0000004);
    auto top = make("TTTTTTTTTTTT", 13);
    std::vector<const Haplotype*> order{longer.get(), b2.get(), top.get(), b1.get(), ref.get()};
    // The reference goes first despite its score of 0, and top follows with 13. The tie shows in
    // b2 ahead of longer: exact scores would reverse them, but within a millionth the 8-base
    // haplotype beats the 9-base one.
    orderFeatureHaplotypes(order, ref.get());
    // The three 12.0000001..4 scores tie; then shorter first, then bases.
    const std::vector<const Haplotype*> want{ref.get(), top.get(), b1.get(), b2.get(), longer.get()};
    EXPECT_EQ(order, want);
}

namespace {

struct AssembleFixture {
    std::vector<std::unique_ptr<CigarRead>> reads;
    std::vector<ReadClip> clips;
    // ref points into this string and is initialized from it, so refText must stay declared first
    // and must not change afterwards. Copying or moving the fixture could leave ref pointing at
    // the old text.
    std::string refText = kRef.substr(0, 60);
    Haplotype ref{refText.data(), (int)refText.size()};

    AssembleFixture() {
        ref.loc = {1000, 1060, "chr1"};
        ref.isRef = true;
        ref.cigar = {cigarElem(60, OP_M)};
    }
    // hap must have the reference's length and differ only by substitutions, because every read
    // gets the cigar 40M. It must also reach 59 bases past offset, or substr would return a read
    // shorter than its cigar.
    void add(const std::string& hap, int n, int offset = 0) {
        for (int i = 0; i < n; ++i) {
            // Spreads the starts over 20 positions without randomness: 0, 7, 14, 1, 8, 15, 2 and
            // so on. In a 60-base haplotype each 40-base read therefore covers bases 19 to 39,
            // while bases nearer the ends are seen by some reads only.
            const int s = offset + (i * 7) % 20;
            // Numbering by the total count keeps the names unique over several add calls. Two
            // reads with one name would look like mates, and the clip sort would have no
            // tie-breaker for them.
            std::string name = std::to_string(reads.size());
            name.insert(0, 1, 'r');
            reads.push_back(
                std::make_unique<CigarRead>(hap.substr((size_t)s, 40), "40M", 1000 + (Locus)s, 30, std::move(name)));
        }
    }
    void finishClips() {
        clips.clear();
        for (auto& r : reads) clips.push_back(r->clip());
        // Unique names make this a total order, so the clip list does not depend on how the reads
        // are stored.
        std::sort(clips.begin(), clips.end(), [](const ReadClip& a, const ReadClip& b) {
            if (a.sloc != b.sloc) return a.sloc < b.sloc;
            return std::string(a.read->name) < std::string(b.read->name);
        });
    }
    std::vector<std::string> assemble(const FeatureGraphParam& p) {
        finishClips();
        AssemblyResultSet out;
        FeatureGraphAssembler fg(&p, 0);
        fg.assemble(ref, clips, out);
        std::vector<std::string> got;
        // The bases are copied out because the haplotypes belong to out, which ends with this
        // function.
        for (auto& h : out.haplotypes) got.emplace_back(h->bases, (size_t)h->len);
        return got;
    }
};

}  // namespace

TEST(FeatureGraphAssemble, NoDifferenceGivesOnlyTheReference) {
    AssembleFixture fx;
    fx.add(fx.refText, 10);
    const auto got = fx.assemble(FeatureGraphParam());
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], fx.refText);
}

TEST(FeatureGraphAssemble, OneFeatureGivesReferenceThenAlternative) {
    AssembleFixture fx;
    std::string alt = fx.refText;
    // Base 30 is covered by every read that add makes, so the six reference reads and the five
    // alternative ones all count at this site.
    alt[30] = alt[30] == 'T' ? 'G' : 'T';
    fx.add(fx.refText, 6);
    fx.add(alt, 5);
    const auto got = fx.assemble(FeatureGraphParam());
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], fx.refText);
    EXPECT_EQ(got[1], alt);
}

TEST(FeatureGraphAssemble, TwoPhasedHaplotypesHeaviestFirstWhateverTheReadOrder) {
    std::string h1 = kRef.substr(0, 60), h2 = h1;
    h1[25] = h1[25] == 'A' ? 'C' : 'A';
    h1[35] = h1[35] == 'A' ? 'C' : 'A';
    h2[30] = h2[30] == 'G' ? 'T' : 'G';
    h2[45] = h2[45] == 'G' ? 'T' : 'G';
    std::vector<std::string> first;
    for (int round = 0; round < 3; ++round) {
        AssembleFixture fx;
        // The counts set the order: every h1 read covers bases 25, 30 and 35, and so does every h2
        // read. Those that start too early to reach base 45 give partial scaffolds, which must
        // merge into their own haplotype for 9 to outrank 7.
        fx.add(h1, 9);
        fx.add(h2, 7);
        // Reads allocated in another order each round: nothing may depend on addresses.
        std::mt19937 rng(round);
        std::shuffle(fx.reads.begin(), fx.reads.end(), rng);
        const auto got = fx.assemble(FeatureGraphParam());
        // No read carries the plain reference, yet it is returned as well, and first.
        ASSERT_EQ(got.size(), 3u);
        EXPECT_EQ(got[0], fx.refText);
        EXPECT_EQ(got[1], h1);
        EXPECT_EQ(got[2], h2);
        if (round == 0)
            first = got;
        else
            EXPECT_EQ(got, first);
    }
}

TEST(FeatureGraphAssemble, TracesOnlyWithTheirDebugBits) {
    std::string h1 = kRef.substr(0, 60), h2 = h1;
    h1[25] = h1[25] == 'A' ? 'C' : 'A';
    h2[30] = h2[30] == 'G' ? 'T' : 'G';
    AssembleFixture fx;
    fx.add(h1, 6);
    fx.add(h2, 5);
    // This test calls the assembler directly and not through the fixture's assemble, so it has to
    // build the clips itself.
    fx.finishClips();
    const FeatureGraphParam p;
    auto run = [&](int flags) {
        AssemblyResultSet out;
        FeatureGraphAssembler fg(&p, flags);
        // Capturing starts right before the assembly and is closed by the matching Get call on
        // return, so each run sees only its own output.
        testing::internal::CaptureStderr();
        fg.assemble(fx.ref, fx.clips, out);
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(run(0), "");
    const std::string coverage = run(1);
    EXPECT_NE(coverage.find("Features covered by color:\nFeatures at chr1:1025("), std::string::npos) << coverage;
    EXPECT_EQ(coverage.find("select "), std::string::npos);
    // Three haplotypes are the reference, h1 and h2. Positions in the trace are absolute, so base
    // 25 is printed as 1025.
    const std::string trace = run(4);
    for (const char* want : {"Features at chr1:1025(", "Features at chr1:1030(", "0:1025_", "total haplotype: 3 \n",
                             "select 3 haplotypes\n", "haplotype 0 : bases="})
        EXPECT_NE(trace.find(want), std::string::npos) << want << "\n" << trace;
}

TEST(FeatureGraphAssemble, SoftClippedEvidenceNeedsTheExtension) {
    // Three reads carry a SNP at 1045 only inside their trailing soft clips (35M5S from 1010);
    // six reads show the reference there.
    AssembleFixture fx;
    std::string alt = fx.refText;
    alt[45] = alt[45] == 'A' ? 'C' : 'A';
    fx.add(fx.refText, 6);
    for (int i = 0; i < 3; ++i) {
        std::string name = "clipped";
        name += std::to_string(i);
        // The aligned part covers 1010 to 1044 and the clip 1045 to 1049, which makes the SNP the
        // first clipped base.
        fx.reads.push_back(std::make_unique<CigarRead>(alt.substr(10, 40), "35M5S", 1010, 30, name));
    }
    std::vector<ReadClip> clips;
    // finishClips is not used here because it takes only the aligned part; the assembler would
    // then never be given the clipped bases and both runs would look alike.
    for (auto& r : fx.reads) clips.push_back(r->clipWithSoftClips());
    auto run = [&](bool extend) {
        FeatureGraphParam p;
        p.extendSoftclip = extend;
        AssemblyResultSet out;
        FeatureGraphAssembler fg(&p, 0);
        fg.assemble(fx.ref, clips, out);
        std::vector<std::string> got;
        for (auto& h : out.haplotypes) got.emplace_back(h->bases, (size_t)h->len);
        return got;
    };
    // With the extension the three clipped reads are enough to bring in the alternative; without
    // it no aligned base differs from the reference and only that comes back.
    EXPECT_EQ(run(true), (std::vector<std::string>{fx.refText, alt}));
    EXPECT_EQ(run(false), (std::vector<std::string>{fx.refText}));
}
