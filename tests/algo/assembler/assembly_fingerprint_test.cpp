// Fingerprints of whole assemblies: a table of regions (repeats and cycles, non-unique k-mers,
// dangling ends, several k-mer sizes, two samples, given alleles, many tied paths, deep noisy
// reads) goes through the read-threading and the multi-k-mer assemblers with the graph dumps on.
// The dumps list every graph stage in vertex and edge order, with ids and counts, and the
// haplotypes follow in the order the assembler returns them; the hash of that text must stay the
// value recorded below. Any change to the graph structures must give these same bytes: a
// different order among tied vertices, edges or paths changes a dump or a haplotype and fails here.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <memory>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// Bits of a mt19937 draw taken directly: the standard fixes the engine's output, not the
// distributions', so the regions are the same with every standard library.
struct Draw {
    std::mt19937 g;
    explicit Draw(unsigned seed) : g(seed) {}
    int below(int n) { return static_cast<int>(g() % static_cast<unsigned>(n)); }
    std::string bases(int n) {
        std::string s;
        for (int i = 0; i < n; ++i) s += "ACGT"[below(4)];
        return s;
    }
    char otherThan(char c) {
        char x;
        do x = "ACGT"[below(4)];
        while (x == c);
        return x;
    }
};

struct RegionReads {
    std::string ref;
    Haplotype refHap;
    std::deque<std::string> texts;
    std::deque<std::vector<uint8_t>> quals;
    std::deque<std::string> names;
    std::vector<std::unique_ptr<Read>> reads;
    std::deque<ReadGroupInfo> groups;
    std::vector<std::unique_ptr<Haplotype>> given;
    std::deque<std::string> givenTexts;

    explicit RegionReads(std::string r) : ref(std::move(r)), refHap(ref.data(), static_cast<int>(ref.size())) {
        refHap.isRef = true;
        refHap.loc = {5000, 5000 + static_cast<int>(ref.size()), "chr7"};
        refHap.cigar = {cigarElem(refHap.len, OP_M)};
    }
    const ReadGroupInfo* group(const char* sample) {
        for (auto& g : groups)
            if (std::string(g.sample) == sample) return &g;
        groups.emplace_back();
        groups.back().id = sample;
        groups.back().sample = sample;
        groups.back().sampleIndex = static_cast<int>(groups.size()) - 1;
        return &groups.back();
    }
    // count reads of readLen bases from hap at random starts. A base is miscalled with probability
    // errPerMille / 1000 and then gets a quality of 2-21 (so some split their read's segment); the
    // others get 22-41; about one base in 2,000 is an N.
    void sample(Draw& d, const std::string& hap, int count, int readLen, int errPerMille,
                const char* sampleName = "S1") {
        const ReadGroupInfo* rg = group(sampleName);
        for (int i = 0; i < count; ++i) {
            const int start = d.below(static_cast<int>(hap.size()) - readLen + 1);
            std::string b = hap.substr(static_cast<size_t>(start), static_cast<size_t>(readLen));
            std::vector<uint8_t> q(b.size());
            for (size_t j = 0; j < b.size(); ++j) {
                if (d.below(1000) < errPerMille) {
                    b[j] = d.otherThan(b[j]);
                    q[j] = static_cast<uint8_t>(2 + d.below(20));
                } else {
                    q[j] = static_cast<uint8_t>(22 + d.below(20));
                }
                if (d.below(2000) == 0) b[j] = 'N';
            }
            add(std::move(b), std::move(q), rg, 5000 + start);
        }
    }
    void add(std::string b, std::vector<uint8_t> q, const ReadGroupInfo* rg, int start) {
        texts.push_back(std::move(b));
        quals.push_back(std::move(q));
        names.push_back("r" + std::to_string(reads.size()));
        auto r = std::make_unique<Read>();
        r->bases = texts.back().c_str();
        r->quals = quals.back().data();
        r->length = static_cast<int>(texts.back().size());
        r->name = names.back().c_str();
        r->start = start;
        r->end = start + r->length;
        r->readGroup = rg;
        reads.push_back(std::move(r));
    }
    void giveAllele(const std::string& hap) {
        givenTexts.push_back(hap);
        given.push_back(std::make_unique<Haplotype>(givenTexts.back().c_str(), static_cast<int>(hap.size())));
    }
    std::vector<ReadClip> clips() const {
        std::vector<ReadClip> c;
        for (const auto& r : reads) c.push_back(ReadClip{r.get(), 0, r->length, r->start, r->end});
        return c;
    }
    std::vector<Haplotype*> givenHaps() const {
        std::vector<Haplotype*> v;
        for (const auto& h : given) v.push_back(h.get());
        return v;
    }
};

std::string withSnp(std::string s, int pos, Draw& d) {
    s[static_cast<size_t>(pos)] = d.otherThan(s[static_cast<size_t>(pos)]);
    return s;
}

// ---- the regions ----

// A SNP with a deletion on one haplotype, an insertion with a SNP on another.
std::unique_ptr<RegionReads> snpsAndIndels(unsigned seed) {
    Draw d(seed);
    auto rp = std::make_unique<RegionReads>(d.bases(320));
    RegionReads& r = *rp;
    std::string a1 = withSnp(r.ref, 100, d);
    a1.erase(200, 3);
    std::string a2 = r.ref;
    a2.insert(150, "GAT");
    a2 = withSnp(a2, 253, d);
    r.sample(d, r.ref, 30, 100, 5);
    r.sample(d, a1, 15, 100, 5);
    r.sample(d, a2, 10, 100, 5);
    return rp;
}

// A dinucleotide run and two copies of a 30-base unit: the reference repeats k-mers below 31, so
// 10 and 25 fail and the larger retries assemble; one haplotype lengthens the run, one changes a copy.
std::unique_ptr<RegionReads> referenceRepeats(unsigned seed) {
    Draw d(seed);
    const std::string unit = d.bases(30);
    std::string run;
    for (int i = 0; i < 12; ++i) run += "CA";
    // One draw per statement: the order of the operands of one expression is unspecified.
    std::string ref = d.bases(80) + run;
    ref += d.bases(60) + unit;
    ref += d.bases(40) + unit;
    ref += d.bases(80);
    auto rp = std::make_unique<RegionReads>(ref);
    RegionReads& r = *rp;
    std::string a1 = r.ref;
    a1.insert(80, "CACA");
    const std::string a2 = withSnp(r.ref, 80 + 24 + 60 + 40 + 30 + 12, d);
    r.sample(d, r.ref, 40, 110, 5);
    r.sample(d, a1, 15, 110, 5);
    r.sample(d, a2, 15, 110, 5);
    return rp;
}

// A tandem duplication of 15 bases in the reads: a cycle at k = 10, none at k = 25.
std::unique_ptr<RegionReads> cycleInReads(unsigned seed) {
    Draw d(seed);
    auto rp = std::make_unique<RegionReads>(d.bases(260));
    RegionReads& r = *rp;
    std::string a = r.ref;
    a.insert(130, r.ref.substr(115, 15));
    r.sample(d, r.ref, 30, 100, 5);
    r.sample(d, a, 20, 100, 5);
    return rp;
}

// Dangling ends: reads carrying a SNP end (tail) or start (head) 3 to 8 bases past it, so their
// branch never meets the reference again by itself; SNPs 12 and 15 bases from the region's ends,
// seen only by reads that start or end at the region's ends; and reads whose ends disagree with
// everything.
std::unique_ptr<RegionReads> danglingEnds(unsigned seed) {
    Draw d(seed);
    auto rp = std::make_unique<RegionReads>(d.bases(300));
    RegionReads& r = *rp;
    const std::string tail = withSnp(r.ref, 150, d);
    const std::string head = withSnp(r.ref, 220, d);
    const std::string ends = withSnp(withSnp(r.ref, 12, d), 285, d);
    r.sample(d, r.ref, 40, 90, 3);
    const ReadGroupInfo* rg = r.group("S1");
    auto take = [&](const std::string& hap, int start) {
        std::string b = hap.substr(static_cast<size_t>(start), 90);
        r.add(b, std::vector<uint8_t>(b.size(), 30), rg, 5000 + start);
    };
    for (int e = 3; e <= 8; ++e) {
        take(tail, 151 + e - 90);
        take(tail, 151 + e - 90);
        take(head, 220 - e);
        take(head, 220 - e);
        take(ends, e - 3);
        take(ends, 210 - (e - 3));
    }
    for (int i = 0; i < 24; ++i) {
        const int start = 10 + d.below(200);
        std::string b = r.ref.substr(static_cast<size_t>(start), 90);
        const bool atTail = i % 2 == 0;
        const int n = 3 + d.below(10);
        for (int j = 0; j < n; ++j) {
            const size_t p = atTail ? b.size() - 1 - static_cast<size_t>(j) : static_cast<size_t>(j);
            if (d.below(3) != 0) b[p] = d.otherThan(b[p]);
        }
        r.add(b, std::vector<uint8_t>(b.size(), 30), rg, 5000 + start);
    }
    return rp;
}

// Tumour and normal samples (a SNP and a deletion in the tumour only) and a given insertion.
std::unique_ptr<RegionReads> twoSamplesAndGiven(unsigned seed) {
    Draw d(seed);
    auto rp = std::make_unique<RegionReads>(d.bases(300));
    RegionReads& r = *rp;
    std::string a = withSnp(r.ref, 90, d);
    a.erase(180, 2);
    r.sample(d, r.ref, 30, 100, 6, "TUMOR");
    r.sample(d, a, 10, 100, 6, "TUMOR");
    r.sample(d, r.ref, 25, 100, 6, "NORMAL");
    std::string g = r.ref;
    g.insert(140, "TT");
    r.giveAllele(g);
    return rp;
}

// Deep reads with 1.5% errors over three haplotypes sharing some of five SNPs.
std::unique_ptr<RegionReads> deepNoisy(unsigned seed) {
    Draw d(seed);
    auto rp = std::make_unique<RegionReads>(d.bases(400));
    RegionReads& r = *rp;
    const int at[5] = {60, 131, 190, 262, 333};
    std::vector<std::string> alts{r.ref, r.ref, r.ref};
    for (int i = 0; i < 5; ++i) {
        const char b = d.otherThan(r.ref[static_cast<size_t>(at[i])]);
        for (int h = 0; h < 3; ++h)
            if ((i + h) % 3 != 0) alts[static_cast<size_t>(h)][static_cast<size_t>(at[i])] = b;
    }
    r.sample(d, r.ref, 120, 120, 15);
    for (const std::string& a : alts) r.sample(d, a, 45, 120, 15);
    return rp;
}

// Seven SNPs, each on a coin flip per read, in short reads: many paths of equal weight, more
// than a graph may list, so the ties decide which paths are kept and in which order.
std::unique_ptr<RegionReads> manyTiedPaths(unsigned seed) {
    Draw d(seed);
    auto rp = std::make_unique<RegionReads>(d.bases(300));
    RegionReads& r = *rp;
    const int at[7] = {40, 75, 110, 145, 180, 215, 250};
    char alt[7];
    for (int i = 0; i < 7; ++i) alt[i] = d.otherThan(r.ref[static_cast<size_t>(at[i])]);
    const ReadGroupInfo* rg = r.group("S1");
    for (int n = 0; n < 200; ++n) {
        std::string h = r.ref;
        for (int i = 0; i < 7; ++i)
            if (d.below(2)) h[static_cast<size_t>(at[i])] = alt[i];
        const int start = d.below(300 - 60 + 1);
        std::string b = h.substr(static_cast<size_t>(start), 60);
        r.add(b, std::vector<uint8_t>(b.size(), 30), rg, 5000 + start);
    }
    return rp;
}

// Four SNPs 50 bases apart and, from every second start, one read with every SNP it covers and
// one with none: every branch weighs exactly what its sibling weighs, so all sixteen paths score
// the same and only the order in which ties are taken decides the order of the haplotypes.
std::unique_ptr<RegionReads> equalWeightPaths(unsigned seed) {
    Draw d(seed);
    auto rp = std::make_unique<RegionReads>(d.bases(280));
    RegionReads& r = *rp;
    std::string alt = r.ref;
    for (int at : {60, 110, 160, 210}) alt[static_cast<size_t>(at)] = d.otherThan(r.ref[static_cast<size_t>(at)]);
    const ReadGroupInfo* rg = r.group("S1");
    for (int start = 0; start + 70 <= 280; start += 2)
        for (const std::string* h : {&alt, &r.ref}) {
            std::string b = h->substr(static_cast<size_t>(start), 70);
            r.add(b, std::vector<uint8_t>(b.size(), 30), rg, 5000 + start);
        }
    return rp;
}

// Homopolymer and dinucleotide stretches with a deletion in the homopolymer: at k = 10 too few
// of the repeated k-mers get vertices of their own.
std::unique_ptr<RegionReads> lowComplexity(unsigned seed) {
    Draw d(seed);
    std::string ref = d.bases(60) + std::string(25, 'A');
    ref += d.bases(30);
    for (int i = 0; i < 20; ++i) ref += "AT";
    ref += d.bases(60);
    auto rp = std::make_unique<RegionReads>(ref);
    RegionReads& r = *rp;
    std::string a = r.ref;
    a.erase(70, 2);
    r.sample(d, r.ref, 30, 90, 4);
    r.sample(d, a, 20, 90, 4);
    return rp;
}

// ---- running and fingerprinting ----

// Log lines carry the wall-clock time: only their text counts.
std::string withoutLogTimes(const std::string& text) {
    static const std::regex stamp("(^|\n)[0-9]{4}-[0-9]{2}-[0-9]{2}/[0-9:.]+ ");
    return std::regex_replace(text, stamp, "$1");
}

void listHaplotypes(const AssemblyResultSet& out, std::string& text) {
    char buf[64];
    for (const auto& h : out.haplotypes) {
        snprintf(buf, sizeof buf, " %.17g ", h->score);
        text += std::string(h->bases, static_cast<size_t>(h->len)) + " " + cigarText(h->cigar) + buf +
                (h->isRef ? "ref" : "alt") + " " + h->loc.toString() + "\n";
    }
}

struct Settings {
    std::vector<int> kmerSizes{10, 25};
    bool multiKmer = false;
    bool recoverDanglingEnds = true;
    int minDanglingLength = 4;
    bool allowRefKmerRepeats = false;
    int pruneFactor = 2;
};

// The assembly of r; with dump, the graph dumps on standard error come first.
std::string assemble(const RegionReads& r, const Settings& s, bool dump) {
    const std::vector<ReadClip> clips = r.clips();
    const int kmin = *std::min_element(s.kmerSizes.begin(), s.kmerSizes.end());
    std::unique_ptr<AssemblerBase> as;
    std::unique_ptr<GRAPH::ReadSequenceList> list;
    if (s.multiKmer) {
        auto mk = std::make_unique<MultiKmerAssembler>(kmin);
        mk->setParam(MultiKmerAssembler::Param(), 10);
        const std::vector<double> noActivity(r.ref.size(), 0.0);
        list = mk->addReads(clips, r.refHap, r.givenHaps(), nullptr, kmin, noActivity);
        as = std::move(mk);
    } else {
        auto hc = std::make_unique<HCLocalAssembler>(&s.kmerSizes);
        hc->recoverDanglingEnds = s.recoverDanglingEnds;
        hc->minDanglingLength = s.minDanglingLength;
        hc->allowRefKmerRepeats = s.allowRefKmerRepeats;
        list = hc->addReads(clips, r.refHap, r.givenHaps(), nullptr, kmin);
        as = std::move(hc);
    }
    as->pruneFactor = s.pruneFactor;
    as->debugFlags = dump ? 4 : 0;
    AssemblyResultSet out;
    if (dump) testing::internal::CaptureStderr();
    as->runLocalAssembly(list.get(), r.refHap, out);
    std::string text = dump ? withoutLogTimes(testing::internal::GetCapturedStderr()) : std::string();
    text += "haplotypes:\n";
    listHaplotypes(out, text);
    return text;
}

uint64_t fnv1a(const std::string& s) {
    uint64_t h = 1469598103934665603ull;
    for (unsigned char c : s) {
        h ^= c;
        h *= 1099511628211ull;
    }
    return h;
}

struct FingerprintCase {
    const char* name;
    std::unique_ptr<RegionReads> (*make)(unsigned);
    unsigned seed;
    Settings settings;
    uint64_t expected;  // hash of the dumps and haplotypes
    int minHaplotypes;  // a floor that says the case assembles something
};

Settings sizes(std::vector<int> k) {
    Settings s;
    s.kmerSizes = std::move(k);
    return s;
}
Settings multi() {
    Settings s;
    s.multiKmer = true;
    return s;
}
Settings noDangling() {
    Settings s;
    s.recoverDanglingEnds = false;
    s.allowRefKmerRepeats = true;
    return s;
}
Settings tnDangling() {
    Settings s;
    s.minDanglingLength = 0;
    return s;
}

const std::vector<FingerprintCase>& cases() {
    static const std::vector<FingerprintCase> c{
        {"snps_and_indels", snpsAndIndels, 1, Settings(), 0x960d381a3d24648full, 3},
        {"snps_and_indels_k10_k17_k25", snpsAndIndels, 2, sizes({10, 17, 25}), 0xbacb3db17bb4224full, 3},
        {"reference_repeats_retry", referenceRepeats, 3, Settings(), 0x2ceba75d63a8c54bull, 2},
        {"reference_repeats_allowed", referenceRepeats, 3, noDangling(), 0xba7825e0cc09800aull, 1},
        {"cycle_in_reads", cycleInReads, 4, Settings(), 0x4de713f8f882d944ull, 2},
        {"dangling_ends", danglingEnds, 5, Settings(), 0xee1b09c95f00f9c9ull, 3},
        {"dangling_ends_length_0", danglingEnds, 6, tnDangling(), 0xc253eedd5720ba21ull, 2},
        {"dangling_ends_off", danglingEnds, 5, noDangling(), 0x97b175daf33d65fdull, 2},
        {"two_samples_and_given", twoSamplesAndGiven, 7, Settings(), 0x58cfd98f115ad825ull, 3},
        {"deep_noisy", deepNoisy, 8, Settings(), 0x750147ce56d002eaull, 3},
        {"deep_noisy_prune_3", deepNoisy, 9, [] { Settings s; s.pruneFactor = 3; return s; }(), 0xda8c6d4802a6a5aeull, 3},
        {"many_tied_paths", manyTiedPaths, 10, Settings(), 0x4a215cfcdc716a0aull, 16},
        {"equal_weight_paths", equalWeightPaths, 12, sizes({25}), 0x520aa8df5767367eull, 8},
        {"low_complexity", lowComplexity, 11, Settings(), 0x21b347ca3c4644feull, 1},
        {"multi_kmer_snps_and_indels", snpsAndIndels, 1, multi(), 0xf5c04e45afbb8b1aull, 2},
        {"multi_kmer_repeats", referenceRepeats, 3, multi(), 0x27e90df404ee2ae4ull, 1},
        {"multi_kmer_deep_noisy", deepNoisy, 8, multi(), 0xc3b8a63b215d1996ull, 2},
        {"multi_kmer_tied_paths", manyTiedPaths, 10, multi(), 0xc6ffbce5470b51aull, 2},
    };
    return c;
}

void PrintTo(const FingerprintCase& c, std::ostream* os) { *os << c.name; }

class AssemblyFingerprint : public testing::TestWithParam<FingerprintCase> {};

TEST_P(AssemblyFingerprint, DumpsAndHaplotypesAreTheRecordedOnes) {
    const FingerprintCase& c = GetParam();
    const std::unique_ptr<RegionReads> region = c.make(c.seed);
    const RegionReads& r = *region;
    const std::string dumped = assemble(r, c.settings, true);
    const std::string plain = assemble(r, c.settings, false);
    // The dumps change nothing: the haplotypes of a run without them are the same.
    const size_t cut = dumped.rfind("haplotypes:\n");
    ASSERT_NE(cut, std::string::npos);
    EXPECT_EQ(dumped.substr(cut), plain);
    int haplotypes = 0;
    for (size_t i = cut; i < dumped.size(); ++i) haplotypes += dumped[i] == '\n';
    EXPECT_GE(haplotypes - 1, c.minHaplotypes) << plain;
    const uint64_t h = fnv1a(dumped);
    EXPECT_EQ(h, c.expected) << c.name << ": 0x" << std::hex << h << "ull over " << std::dec << dumped.size()
                             << " bytes\n"
                             << plain;
}

INSTANTIATE_TEST_SUITE_P(Regions, AssemblyFingerprint, testing::ValuesIn(cases()),
                         [](const testing::TestParamInfo<FingerprintCase>& i) { return std::string(i.param.name); });

}  // namespace
