// The candidate variants of assembled haplotypes: entries by event start, two events of one
// haplotype at one start joined, clipped ends kept apart or not, and the caller's filter.
#include "algo/assembler/haplotype_variants.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace {

struct Entry {
    int32_t hapIndex = -1;
    Allele ref;
    Allele alt;
};
using Map = std::map<uint32_t, std::vector<Entry>>;

struct Expected {
    uint32_t pos;
    int32_t hapIndex;
    int refLen;
    std::string alt;
    int32_t mark;
};

std::vector<Expected> flatten(const Map& m) {
    std::vector<Expected> out;
    for (const auto& [pos, list] : m)
        for (const Entry& e : list)
            out.push_back({pos, e.hapIndex, e.ref.len, std::string(e.alt.bases, (size_t)e.alt.len), e.alt.isRef});
    return out;
}

bool operator==(const Expected& a, const Expected& b) {
    return a.pos == b.pos && a.hapIndex == b.hapIndex && a.refLen == b.refLen && a.alt == b.alt && a.mark == b.mark;
}

// Places a haplotype over the reference span [start, end) of contig "c".
void place(Haplotype& h, int start, int end, Cigar cigar, bool isRef = false) {
    h.loc = {start, end, "c"};
    h.cigar = std::move(cigar);
    h.isRef = isRef;
}

const std::string kRefText = "ACGTACGTAC";  // at 10

std::ostream& operator<<(std::ostream& os, const Expected& e) {
    return os << "{" << e.pos << " hap " << e.hapIndex << " ref " << e.refLen << " alt " << e.alt << " mark "
              << e.mark << "}";
}

TEST(HaplotypeVariants, EntriesByStartJoinedAndFiltered) {
    // Reference ACGTACGTAC at 10. Haplotype 1: C>T at 15 and an insertion of GG after it (two
    // events at 15). Haplotype 2: T>A at 17 and its last four bases clipped (a clipped end
    // anchored at 17).
    Haplotype ref(kRefText.data(), (int)kRefText.size());
    place(ref, 10, 20, {cigarElem(10, OP_M)}, true);
    const std::string h1t = "ACGTAT" "GG" "GTAC";
    Haplotype h1(h1t.data(), (int)h1t.size());
    place(h1, 10, 20, {cigarElem(6, OP_M), cigarElem(2, OP_I), cigarElem(4, OP_M)});
    const std::string h2t = "ACGTACGA" "GGGG";
    Haplotype h2(h2t.data(), (int)h2t.size());
    place(h2, 10, 18, {cigarElem(8, OP_M), cigarElem(4, OP_S)});
    const std::vector<const Haplotype*> haps = {&ref, &h1, &h2};

    struct Case {
        const char* what;
        BreakendEntries breakends;
        bool snps;
        std::vector<Expected> want;
    };
    const Case cases[] = {
        {"clipped end apart",
         BreakendEntries::APART,
         true,
         {{15, 1, 1, "TGG", 0}, {17, 2, 1, "A", 0}, {17, 2, 1, "AGGGG", kBreakendAfterMark}}},
        {"clipped end as an indel, joined with the SNP at its anchor",
         BreakendEntries::AS_INDELS,
         true,
         {{15, 1, 1, "TGG", 0}, {17, 2, 1, "AGGGG", 0}}},
        {"SNPs filtered out: the insertion alone keeps its anchor mark",
         BreakendEntries::APART,
         false,
         {{15, 1, 1, "TGG", kAnchoredAltMark}, {17, 2, 1, "AGGGG", kBreakendAfterMark}}},
    };
    for (const Case& c : cases) {
        Map m;
        addHaplotypeVariants(ref, haps, m, c.breakends, [&](const Event& e) { return c.snps || e.type != Event::SNP; });
        EXPECT_EQ(flatten(m), c.want) << c.what;
    }
}

TEST(HaplotypeVariants, EventsOutsideUpperCaseAcgtAreSkipped) {
    // Haplotype 1 carries a soft-masked base at 12 and a substitution at 14; only the latter is
    // a candidate.
    Haplotype ref(kRefText.data(), (int)kRefText.size());
    place(ref, 10, 20, {cigarElem(10, OP_M)}, true);
    const std::string h1t = "ACtTCCGTAC";
    Haplotype h1(h1t.data(), (int)h1t.size());
    place(h1, 10, 20, {cigarElem(10, OP_M)});
    Map m;
    addHaplotypeVariants(ref, {&ref, &h1}, m, BreakendEntries::APART, [](const Event&) { return true; });
    EXPECT_EQ(flatten(m), (std::vector<Expected>{{14, 1, 1, "C", 0}}));
}

}  // namespace
