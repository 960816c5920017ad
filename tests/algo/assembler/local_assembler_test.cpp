/*
 * Tests the k-mer assembler along its whole path: reads are cut into usable segments, the segments
 * and a reference haplotype are gathered into a sequence list, haplotypes are assembled from that
 * list, and haplotypes are trimmed around their variants. The segment tests fill a list directly
 * and compare it with worked offsets or a plain scan. The assembly tests go through Region, which
 * tiles synthetic reads over a random reference and then calls addReads before runLocalAssembly.
 * Spans are half open and Region places its reference at 1000, so offset 150 in the text is
 * position 1150.
 */
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>

#include "algo/assembler/graph_test_util.h"
#include "algo/assembler/trimmer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "support/test_files.h"

namespace {

// Owns the bytes that its Read only points at. The pointers are taken from the members in the
// constructor, so moving a TestRead could leave read aimed at an old short-string buffer; Region
// holds its reads through unique_ptr, which keeps their addresses fixed.
struct TestRead {
    std::string bases;
    std::vector<uint8_t> quals;
    std::string name;
    std::unique_ptr<Read> read = std::make_unique<Read>();

    TestRead(std::string b, uint8_t q, std::string n, int start) : bases(std::move(b)), name(std::move(n)) {
        quals.assign(bases.size(), q);
        read->bases = bases.c_str();
        read->quals = quals.data();
        read->length = static_cast<int>(bases.size());
        read->name = name.c_str();
        read->start = start;
        read->end = start + read->length;
    }
    // Spans the whole read, bases 0 to length, with nothing clipped off. A test that needs an
    // overlapping mate fills in the mate fields on its own copy.
    ReadClip clip() const { return ReadClip{read.get(), 0, read->length, read->start, read->end}; }
};

TEST(AssemblerFront, SegmentsSplitAtNAndShortOnesAreDropped) {
    // Minimum segment length 5, minimum quality 10. The 19 bases fall into 0-8, 9-16 and a tail of
    // two, 17-19. The tail is below 5, so it is missing from the list and from the totals: 8 + 7 =
    // 15.
    GRAPH::ReadSequenceList list(5, 10);
    TestRead r("ACGTACGTNACGTTTTNAC", 30, "r1", 0);
    list.addSegments(r.read.get(), 0, r.read->length, r.read->getQuals());
    ASSERT_EQ(list.sequences.size(), 2u);
    EXPECT_EQ(list.sequences[0].start, 0);
    EXPECT_EQ(list.sequences[0].stop, 8);
    EXPECT_EQ(list.sequences[1].start, 9);
    EXPECT_EQ(list.sequences[1].stop, 16);
    EXPECT_EQ(list.segmentCount, 2);
    EXPECT_EQ(list.totalSegmentLength, 15);
    EXPECT_EQ(list.maxSegmentLength, 8);
    // A missing quality (255, negative as a signed byte) ends a segment too.
    TestRead q("ACGTACGTAC", 30, "r2", 0);
    q.quals[3] = 255;
    // The ten bases split into 0-3 and 4-10. The first piece is exactly as long as the minimum of
    // 3, so it is kept.
    GRAPH::ReadSequenceList l2(3, 10);
    l2.addSegments(q.read.get(), 0, 10, q.quals.data());
    ASSERT_EQ(l2.sequences.size(), 2u);
}

// Segments are found sixteen offsets at a time: a stop (N, a quality below the minimum as a signed
// byte) at any offset, inside or after a full block and in the tail, must end the segment where the
// offset-by-offset rule ends it, also for clips that begin inside the read.
TEST(AssemblerFront, SegmentEndsAtEveryOffsetMatchTheDirectRule) {
    std::mt19937 rng(3);
    // Lengths below, at and just above multiples of sixteen give a tail alone, one full block
    // alone, and blocks followed by a tail.
    for (int len : {1, 15, 16, 17, 31, 33, 50, 70})
        for (int stopAt = 0; stopAt < len; ++stopAt)
            for (int kind = 0; kind < 4; ++kind) {
                std::string bases;
                for (int i = 0; i < len; ++i) bases += "ACGT"[rng() % 4];
                TestRead r(bases, 30, "r", 0);
                // 0: N; 1: one below the minimum; 2: 255 (negative); 3: exactly the minimum (no stop).
                if (kind == 0) r.bases[static_cast<size_t>(stopAt)] = 'N';
                if (kind == 1) r.quals[static_cast<size_t>(stopAt)] = 9;
                if (kind == 2) r.quals[static_cast<size_t>(stopAt)] = 255;
                if (kind == 3) r.quals[static_cast<size_t>(stopAt)] = 10;
                // Written last, so where both offsets coincide it replaces the quality that kind
                // has set. The expected segments are computed from the final arrays and stay right
                // either way.
                r.quals[static_cast<size_t>((stopAt * 7 + 3) % len)] = rng() % 2 ? 5 : 30;  // a second, random stop
                // For len 70 the second clip begins at read offset 23, so its blocks fall on
                // different bases from those of the full read.
                for (int soff : {0, len / 3}) {
                    GRAPH::ReadSequenceList list(1, 10);
                    list.addSegments(r.read.get(), soff, len, r.quals.data());
                    std::vector<std::pair<int, int>> expect, got;
                    // Works out the answer one base at a time: j runs to the next stop, an empty
                    // run is not recorded, and i then steps over the stop. Results are relative to
                    // soff, as the list stores them, while the qualities are indexed from the
                    // start of the read.
                    for (int i = soff; i < len;) {
                        int j = i;
                        while (j < len && r.bases[static_cast<size_t>(j)] != 'N' &&
                               static_cast<int8_t>(r.quals[static_cast<size_t>(j)]) >= 10)
                            ++j;
                        if (j > i) expect.emplace_back(i - soff, j - soff);
                        i = j + 1;
                    }
                    for (const auto& q : list.sequences) got.emplace_back(q.start, q.stop);
                    EXPECT_EQ(got, expect) << "len " << len << " stop " << stopAt << " kind " << kind << " soff " << soff;
                }
            }
}

// A read longer than 1,024 bases whose mate overlaps it: the qualities of the overlap are capped
// at 20, a disagreeing base gets 0 and splits the segment.
TEST(AssemblerFront, LongReadWithOverlappingMate) {
    std::mt19937 rng(1);
    std::string a;
    for (int i = 0; i < 2000; ++i) a += "ACGT"[rng() % 4];
    // b opens with the last 500 bases of a, so a[1500 + i] pairs with b[i] for i below 500,
    // matching the starts 100 and 1600.
    std::string b = a.substr(1500) + a.substr(0, 1500);
    b[200] = b[200] == 'A' ? 'C' : 'A';  // disagrees with a[1700]
    TestRead ra(a, 30, "frag", 100), rb(b, 30, "frag", 1600);
    std::vector<ReadClip> clips{ra.clip(), rb.clip()};
    // Clip 0 overlaps from its own offset 1500 and clip 1 from its own offset 0, both for 500
    // bases. The mate pointers go into clips, so the vector must not grow after this.
    clips[0].mate = &clips[1];
    clips[0].mateOffset = 1500;
    clips[0].overlapLength = 500;
    clips[1].mate = &clips[0];
    clips[1].mateOffset = 0;
    clips[1].overlapLength = 500;
    const std::vector<int> sizes{25};
    HCLocalAssembler as(&sizes);
    Haplotype ref(a.data(), 2000);
    ref.isRef = true;
    auto list = as.addReads(clips, ref, {}, nullptr, 25);
    // The one mismatch cuts a into 0-1700 and 1701-2000, and b into 0-200 and 201-2000. The rest
    // of the overlap, capped at 20, is still good enough not to split.
    ASSERT_EQ(list->sequences.size(), 5u);  // ref, two segments of each read
    EXPECT_EQ(list->sequences[0].count, 1);
    EXPECT_TRUE(list->sequences[0].isRef);
    EXPECT_STREQ(list->sequences[0].sample, GRAPH::kUnnamedSample);
    EXPECT_EQ(list->sequences[1].stop, 1700);
    EXPECT_EQ(list->sequences[2].start, 1701);
    EXPECT_EQ(list->sequences[3].stop, 200);
    // The read's own qualities are left alone.
    EXPECT_EQ(ra.quals[1700], 30);
}

TEST(AssemblerFront, ComputeParameters) {
    MultiKmerAssembler::Param p;
    MultiKmerAssembler::Param::compute(10, 2, p, 0.25, 1e-9, 80);
    EXPECT_EQ(p.minDepth, 100);
    // 0.2 has no exact binary form, so the expected value is built by the same kind of repeated
    // addition, 3.0 plus fifteen steps. The check against 6.0 needs a tolerance.
    EXPECT_DOUBLE_EQ(p.zThreshold, [] {
        double z = 3.0;
        for (int i = 0; i < 15; ++i) z += 0.2;
        return z;
    }());
    EXPECT_NEAR(p.zThreshold, 6.0, 1e-9);
    EXPECT_DOUBLE_EQ(p.log10PValue, -9.0);
    MultiKmerAssembler::Param::compute(10, 2, p, 0.5, 1e-9, 80);
    EXPECT_EQ(p.minDepth, 45);
    // Arguments the searches could never end on fail at once.
    EXPECT_THROW(MultiKmerAssembler::Param::compute(80, 2, p, 0.25, 1e-9, 80), std::invalid_argument);
    EXPECT_THROW(MultiKmerAssembler::Param::compute(10, 2, p, 0.25, 1e-20, 80), std::invalid_argument);
    EXPECT_THROW(MultiKmerAssembler::Param::compute(10, 2, p, 0, 1e-9, 80), std::invalid_argument);
}

// A small active region: the reference, the reads tiled on it, and their clips. Call tile before
// assemble, because assemble uses whatever clips holds; without tile the assembly sees no reads at
// all.
struct Region {
    std::string ref;
    std::vector<std::unique_ptr<TestRead>> reads;
    std::vector<ReadClip> clips;
    Haplotype refHap;

    // ref is declared before refHap and so is ready when refHap is built from its buffer. The
    // parameter r has been moved from by then and must not be used.
    explicit Region(std::string r) : ref(std::move(r)), refHap(ref.data(), static_cast<int>(ref.size())) {
        refHap.isRef = true;
        refHap.loc = {1000, 1000 + static_cast<int>(ref.size()), "chr1"};
        refHap.cigar = {cigarElem(refHap.len, OP_M)};
    }
    // Reads of 80 bases every 5 positions, with the alternative sequence alt on every other one.
    void tile(const std::string& alt, int step = 5) {
        int i = 0;
        // Even reads come from ref and odd ones from alt, so at step 5 each sequence has a read
        // every 10 bases, about 8 deep in the middle. Starts are counted along the source text, so
        // alt reads after an indel keep their unshifted position.
        for (int s = 0; s + 80 <= static_cast<int>(ref.size()); s += step, ++i) {
            const std::string& src = (i % 2 == 0 || alt.empty()) ? ref : alt;
            // A deletion makes alt shorter than ref, so its last reads may not fit. The loop still
            // advances i, which keeps the even and odd turns in step.
            if (s + 80 > static_cast<int>(src.size())) continue;
            char name[32];
            snprintf(name, sizeof name, "r%d", i);
            reads.push_back(std::make_unique<TestRead>(src.substr(static_cast<size_t>(s), 80), 30, name, 1000 + s));
        }
        // Rebuilt from all reads, so a second call to tile adds reads without listing the earlier
        // ones twice.
        clips.clear();
        for (auto& r : reads) clips.push_back(r->clip());
    }
    AssemblyResultSet assemble(const std::vector<int>& sizes, int debugFlags = 0, const std::string& debugDir = "") {
        HCLocalAssembler as(&sizes);
        as.debugFlags = debugFlags;
        as.debug = !debugDir.empty();
        as.debugDir = debugDir;
        // addReads gets the smallest of the sizes, because one list serves them all.
        auto list = as.addReads(clips, refHap, {}, nullptr, *std::min_element(sizes.begin(), sizes.end()));
        AssemblyResultSet out;
        as.runLocalAssembly(list.get(), refHap, out);
        // refHaplotype points at an object owned by a unique_ptr in haplotypes, so it stays valid
        // when the result is moved out.
        return out;
    }
};

// Collects the events of all haplotypes as "location/allele" texts. Several haplotypes can carry
// the same event, so the list is sorted first, which lets unique drop every repeat.
std::vector<std::string> eventTexts(const AssemblyResultSet& out) {
    std::vector<std::string> ev;
    for (auto& h : out.haplotypes) {
        std::vector<Event> e;
        h->getEvents(*out.refHaplotype, e);
        for (auto& x : e) ev.push_back(x.loc.toString() + "/" + x.allele());
    }
    std::sort(ev.begin(), ev.end());
    ev.erase(std::unique(ev.begin(), ev.end()), ev.end());
    return ev;
}

TEST(ReadThreadingAssembly, FindsSnpAndDeletion) {
    const std::string ref = asmtest::randomBases(21, 300);
    std::string alt = ref;
    alt[150] = alt[150] == 'G' ? 'T' : 'G';
    // The erase comes after offset 150, so alt[150] still names the substituted base below.
    alt.erase(200, 3);
    Region r(ref);
    r.tile(alt);
    AssemblyResultSet out = r.assemble({10, 25});
    ASSERT_GE(out.haplotypes.size(), 2u);
    EXPECT_EQ(out.haplotypes[0].get(), out.refHaplotype);
    EXPECT_EQ(std::string(out.refHaplotype->bases), ref);
    const auto ev = eventTexts(out);
    const std::string snp = "chr1:1150-1151/" + std::string(1, alt[150]);
    EXPECT_NE(std::find(ev.begin(), ev.end(), snp), ev.end()) << ::testing::PrintToString(ev);
    bool del = false;
    // The deleted bases are 1200-1202. With the base before them the event starts at 1199 and ends
    // at 1203, hence a start of the form 11xx and an end of the form 12xx.
    for (auto& e : ev) del = del || (e.rfind("chr1:11", 0) == 0 && e.find("-12") != std::string::npos);
    EXPECT_TRUE(del) << ::testing::PrintToString(ev);
    // Each haplotype must span the full window whatever its own length: a 3-base deletion leaves
    // 297 bases but still consumes 300 on the reference.
    for (auto& h : out.haplotypes) EXPECT_EQ(getReferenceLength(h->cigar), 300);
}

TEST(ReadThreadingAssembly, ReadsOnTheReferenceGiveOnlyTheReference) {
    Region r(asmtest::randomBases(22, 200));
    r.tile("");
    AssemblyResultSet out = r.assemble({10, 25});
    ASSERT_EQ(out.haplotypes.size(), 1u);
    EXPECT_TRUE(out.haplotypes[0]->isRef);
}

TEST(ReadThreadingAssembly, ShortReferenceGivesOnlyTheReference) {
    Region r(asmtest::randomBases(23, 20));
    // The reference has 20 bases, fewer than either k-mer size, and no reads were tiled. The
    // reference haplotype must still come back.
    AssemblyResultSet out = r.assemble({25, 30});
    ASSERT_EQ(out.haplotypes.size(), 1u);
}

// A k-mer size that throws (0: refused by the builder) leaves the other sizes' haplotypes.
TEST(ReadThreadingAssembly, ThrowingKmerSizeLeavesTheOthers) {
    const std::string ref = asmtest::randomBases(24, 250);
    std::string alt = ref;
    alt[120] = alt[120] == 'A' ? 'C' : 'A';
    Region r(ref);
    r.tile(alt);
    const AssemblyResultSet good = r.assemble({25});
    const AssemblyResultSet mixed = r.assemble({0, 25});
    ASSERT_GE(good.haplotypes.size(), 2u);
    ASSERT_EQ(mixed.haplotypes.size(), good.haplotypes.size());
    for (size_t i = 0; i < good.haplotypes.size(); ++i)
        EXPECT_STREQ(mixed.haplotypes[i]->bases, good.haplotypes[i]->bases);
}

TEST(ReadThreadingAssembly, RepeatedReferenceKmersRetryWithLargerSizes) {
    const std::string unit = asmtest::randomBases(25, 30);
    // The 30-base unit starts at offsets 100 and 170. A 10-mer fits inside it at 21 places and a
    // 20-mer at 11, while any 40-mer that covers it also takes in flanking bases.
    const std::string ref = asmtest::randomBases(26, 100) + unit + asmtest::randomBases(27, 40) + unit +
                            asmtest::randomBases(28, 100);
    std::string alt = ref;
    alt[80] = alt[80] == 'A' ? 'C' : 'A';
    Region r(ref);
    r.tile(alt);
    // k = 10 and 20 see the repeated unit; the retries (30, 40, ...) get past it.
    const AssemblyResultSet out = r.assemble({10, 20});
    const auto ev = eventTexts(out);
    EXPECT_NE(std::find(ev.begin(), ev.end(), "chr1:1080-1081/" + std::string(1, alt[80])), ev.end())
        << ::testing::PrintToString(ev);
}

TEST(ReadThreadingAssembly, DebugDumpsDoNotChangeTheHaplotypes) {
    const std::string ref = asmtest::randomBases(29, 260);
    std::string alt = ref;
    alt[100] = alt[100] == 'A' ? 'C' : 'A';
    alt = alt.substr(0, 170) + "TTT" + alt.substr(170);
    Region r(ref);
    r.tile(alt);
    const AssemblyResultSet plain = r.assemble({10, 25});
    testing::internal::CaptureStderr();
    // Flag 4 prints the graphs to stderr. No directory is given, so debug stays off and the flag
    // is tested alone.
    const AssemblyResultSet debug = r.assemble({10, 25}, 4);
    const std::string dumped = testing::internal::GetCapturedStderr();
    EXPECT_NE(dumped.find("digraph assemblyGraphs {"), std::string::npos);
    ASSERT_EQ(plain.haplotypes.size(), debug.haplotypes.size());
    for (size_t i = 0; i < plain.haplotypes.size(); ++i) {
        EXPECT_STREQ(plain.haplotypes[i]->bases, debug.haplotypes[i]->bases);
        EXPECT_EQ(cigarText(plain.haplotypes[i]->cigar), cigarText(debug.haplotypes[i]->cigar));
    }
}

// Debug DOT files go into the given directory only, and never over an existing file.
TEST(ReadThreadingAssembly, DebugFilesStayInTheirDirectory) {
    const std::string ref = asmtest::randomBases(31, 200);
    std::string alt = ref;
    alt[100] = alt[100] == 'A' ? 'C' : 'A';
    Region r(ref);
    r.tile(alt);
    const testsupport::TempDir tmp("asm-dot");
    const std::string dir = tmp.path();
    // Must be exactly the name the assembler would give this dump, built from the location, the
    // k-mer size and the stage. If the naming changes, change both paths here, or the check for
    // "keep" no longer tests anything.
    const std::string kept = dir + "/chr1:1000-1200-sequenceGraph.25.0.0.raw_readthreading_graph.dot";
    FILE* f = fopen(kept.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("keep", f);
    fclose(f);
    testing::internal::CaptureStderr();
    const AssemblyResultSet withFiles = r.assemble({25}, 0, dir);
    testing::internal::GetCapturedStderr();
    const AssemblyResultSet plain = r.assemble({25});
    ASSERT_EQ(withFiles.haplotypes.size(), plain.haplotypes.size());
    std::ifstream in(kept);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "keep");
    const std::string other = dir + "/chr1:1000-1200-sequenceGraph.25.0.1.initial_seqgraph.dot";
    std::ifstream in2(other);
    std::string dot((std::istreambuf_iterator<char>(in2)), std::istreambuf_iterator<char>());
    // rfind with position 0 matches only at the start, so this asks whether the file begins with
    // the graph header.
    EXPECT_EQ(dot.rfind("digraph assemblyGraphs {", 0), 0u) << other;
}

// ---- trimming ----

struct TrimCase {
    const char* name;
    std::string cigar;  // of the candidate against the 400-base reference at 1000
    bool gvcf;
    GenomeLoc region, padded;
};

TEST(Trimmer, PaddingsForSubstitutionsIndelsAndGvcf) {
    const std::string ref = asmtest::randomBases(30, 400);
    Haplotype refHap(ref.data(), 400);
    refHap.isRef = true;
    refHap.loc = {1000, 1400, "chr1"};
    refHap.cigar = {cigarElem(400, OP_M)};
    const GenomeLoc region{1100, 1300, "chr1"};
    // The substitution at offset 200 lies at 1200-1201, and 20 bases either side give 1180-1221.
    // The insertion keeps the whole region 1100-1300 and adds 25 each side. With gvcf set, the
    // region shrinks to the variant alone while the padded span stays.
    const std::vector<TrimCase> cases = {
        {"snp", "400M", false, {1180, 1221, "chr1"}, {1180, 1221, "chr1"}},
        {"insertion", "200M2I200M", false, {1100, 1300, "chr1"}, {1075, 1325, "chr1"}},
        {"snp gvcf", "400M", true, {1200, 1201, "chr1"}, {1180, 1221, "chr1"}},
    };
    for (const auto& c : cases) {
        std::string alt = ref;
        if (c.cigar == "400M") alt[200] = alt[200] == 'A' ? 'C' : 'A';
        else alt = alt.substr(0, 200) + "GA" + alt.substr(200);
        Haplotype h(alt.data(), static_cast<int>(alt.size()));
        // The insertion adds no reference bases, so the 402-base haplotype has the same location
        // as the reference.
        h.loc = refHap.loc;
        h.cigar = parseCigar(c.cigar);
        std::vector<Haplotype*> haps{&refHap, &h};
        GenomeLoc tr, tp;
        std::vector<std::unique_ptr<Haplotype>> out;
        TrimmerSettings s;
        trimActiveRegion(s, region, 100, refHap, haps, {}, tr, tp, out, c.gvcf, nullptr);
        EXPECT_EQ(tr.toString(), c.region.toString()) << c.name;
        EXPECT_EQ(tp.toString(), c.padded.toString()) << c.name;
        ASSERT_EQ(out.size(), 2u) << c.name;
        for (auto& x : out) {
            EXPECT_EQ(x->loc.start, tp.start);
            // 41 reference bases for the substitution and 250 for the insertion, whose CIGAR must
            // still balance after the cut.
            EXPECT_EQ(getReferenceLength(x->cigar), tp.end - tp.start) << c.name << " " << cigarText(x->cigar);
        }
    }
    // No events: nothing written.
    std::vector<Haplotype*> onlyRef{&refHap};
    // Marker values that must come back untouched.
    GenomeLoc tr{1, 2, "x"}, tp{3, 4, "x"};
    std::vector<std::unique_ptr<Haplotype>> out;
    trimActiveRegionNoEvents(TrimmerSettings(), region, 100, refHap, onlyRef, tr, tp, out, false, nullptr);
    EXPECT_EQ(tr.start, 1);
    EXPECT_TRUE(out.empty());
}

TEST(Trimmer, CutsAndDuplicates) {
    const std::string ref = "ACGTACGTTTACGGAC";
    Haplotype h(ref.data(), 16);
    h.loc = {100, 116, "c"};
    h.cigar = parseCigar("16M");
    // Positions 104-110 are offsets 4-10 of a haplotype that starts at 100.
    auto cut = cutHaplotype(h, 104, 110, "c");
    EXPECT_EQ(std::string(cut->bases), "ACGTTT");
    EXPECT_EQ(cigarText(cut->cigar), "6M");
    // A cut that starts right at an insertion point begins with I.
    const std::string ins = "ACGTGGACGTTTACGGAC";
    Haplotype hi(ins.data(), 18);
    hi.loc = {100, 116, "c"};
    hi.cigar = parseCigar("4M2I12M");
    auto c2 = cutHaplotype(hi, 104, 110, "c");
    EXPECT_EQ(cigarText(c2->cigar), "2I6M");
    // 90-95 lies wholly before the haplotype's start at 100.
    EXPECT_THROW(cutHaplotype(hi, 90, 95, "c"), std::runtime_error);
}

}  // namespace
