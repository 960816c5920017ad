// Callaudit's record view and record helpers on single VCF lines: type bits, allele counts and the
// stored alleles; genotype codes; allele lists with symbolic codes; allele concordance.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "algo/recal/callaudit.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// One parsed data line; the text lives as long as the object.
struct Line {
    // Declared before event, so it is destroyed after it. parse gets a writable pointer into this
    // buffer.
    std::string text;
    VCFCache::Event event;
    // The view's record is the address of event in this same object. A copied or moved Line would
    // carry a view that still points at the source's event, so the tests keep each Line as a local
    // and read the view in place.
    TrackVariant view;
    explicit Line(const std::string& columns) : text(columns) {
        // Must come before text.data() is taken, since push_back may move the buffer. It also
        // makes the terminator part of the string's own contents.
        text.push_back('\0');
        if (event.parse(text.data()) != 0) throw std::runtime_error("bad line " + columns);
        view = TrackVariant::classify(&event, 0);
    }
};

// rest is glued straight onto the INFO column, so it has to bring its own leading tab, as in
// "\tGT\t0/1". Left empty, the line stops after the eight fixed columns.
std::string site(const std::string& ref, const std::string& alt, const std::string& rest = "") {
    return "c1\t10\t.\t" + ref + "\t" + alt + "\t50\tPASS\t." + rest;
}

TEST(CallauditRecord, TypeBitsAndAlleles) {
    const int S = TrackVariant::SNP, I = TrackVariant::INDEL, M = TrackVariant::MNP, Y = TrackVariant::SYMBOLIC;
    struct Case {
        const char *ref, *alt;
        // type is a union of bits over the ALT alleles: "G,AT" against "A" gives SNP | INDEL. Two
        // rows expect 0 and differ in altCount: a "." ALT counts no allele, while an ALT equal to
        // REF counts one.
        int type, altCount;
        const char* firstAlt;  // null: a one-byte symbolic code
    } cases[] = {
        {"A", "G", S, 1, "G"},
        {"A", "*", S, 1, "*"},
        {"AC", "GT", M, 1, "GT"},
        {"AC", "A", I, 1, "A"},
        {"A", "AT", I, 1, "AT"},
        {"A", "AT,ATT", I, 2, "AT"},
        {"ACGT", "<DEL>", Y, 1, nullptr},
        {"A", "A,<DEL>", Y, 2, "A"},
        {"A", "G,<DEL>", S | Y, 2, "G"},
        {"A", ".", 0, 0, "."},
        {"A", "A", 0, 1, "A"},
        {"A", "G,AT", S | I, 2, "G"},
        {"ACG", "<X>", Y, 1, nullptr},  // a symbolic allele not in the table: code 0
        {"ACG", "ATTT", I, 1, "ATTT"},
        {"A", "<D", I, 1, "<D"},  // two characters: never symbolic
    };
    for (const Case& c : cases) {
        const Line l(site(c.ref, c.alt));
        const TrackVariant& v = l.view;
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        EXPECT_EQ(c.type, v.type);
        EXPECT_EQ(c.altCount, v.altCount);
        // Alleles are exposed as pointer plus length, so the string is built from both.
        EXPECT_EQ(std::string(c.ref), std::string(v.ref, (size_t)v.refLen));
        if (c.firstAlt) {
            EXPECT_EQ(std::string(c.firstAlt), std::string(v.alt, (size_t)v.altLen));
        } else {
            // Only the length is checked in the loop. The code byte itself is compared for "<DEL>"
            // at the end of the test.
            EXPECT_EQ(1, v.altLen);
        }
        EXPECT_EQ(&l.event, v.record);
        EXPECT_EQ(0, v.track);
    }
    // A null record is accepted: the track number is still stored and the type stays 0.
    const TrackVariant none = TrackVariant::classify(nullptr, 3);
    EXPECT_EQ(nullptr, none.record);
    EXPECT_EQ(3, none.track);
    EXPECT_EQ(0, none.type);
    // The code of a known symbolic allele is stored, not its text.
    const Line del(site("ACGT", "<DEL>"));
    EXPECT_EQ(std::string(encodeSymbolicAllele("<DEL>", 5), 1), std::string(del.view.alt, 1));
}

TEST(CallauditRecord, GenotypeCodes) {
    using namespace callaudit;
    struct Case {
        const char* samples;
        // One code per sample column, in column order; a line without samples still yields a
        // single GT_NONE.
        std::vector<int> codes;
    } cases[] = {
        {"", {GT_NONE}},
        {"\tGT\t0/1", {GT_HET}},
        {"\tGT:DP\t0/0:3\t1|1:4\t./.:0\t1/2:5", {GT_HOM_REF, GT_HOM_VAR, GT_NO_CALL, GT_HET}},
        {"\tGT\t1\t.\t./1\t.|.", {GT_NONE, GT_NONE, GT_NONE, GT_NO_CALL}},
        {"\tDP:GT\t5:0/1", {GT_NONE}},  // GT is not first: not read as a genotype
        {"\tGT\t2/2\t0/2", {GT_HOM_VAR, GT_HET}},
    };
    for (const Case& c : cases) {
        const Line l(site("A", "G", c.samples));
        EXPECT_EQ(c.codes, parseGenotypes(l.view)) << c.samples;
    }
}

TEST(CallauditRecord, AlleleListsAndConcordance) {
    using namespace callaudit;
    const Line multi(site("A", "G,.,<DEL>"));
    // REF is entry 0, so three ALT alleles make a list of four, and the "." between commas keeps
    // its own place.
    const auto list = alleleList(multi.view);
    ASSERT_EQ(4u, list.size());
    EXPECT_EQ("A", std::string(list[0].text, (size_t)list[0].len));
    EXPECT_EQ("G", std::string(list[1].text, (size_t)list[1].len));
    EXPECT_EQ(".", std::string(list[2].text, (size_t)list[2].len));
    EXPECT_EQ(1, list[3].len);
    EXPECT_EQ(encodeSymbolicAllele("<DEL>", 5)[0], list[3].text[0]);

    struct Case {
        const char *evalRef, *evalAlt, *compRef, *compAlt;
        // The relation is not symmetric: eval "G" against comp "G,T" holds, the reverse does not.
        bool concordant;
    } cases[] = {
        {"A", "G", "A", "G", true},   {"A", "G", "G", "A", true},     // swapped alleles
        {"A", "G", "A", "T", false},  {"A", "G,T", "A", "G", false},  // T missing from the comp
        {"A", "G", "A", "G,T", true}, {"A", "G,T", "A", "T,G", true},
        {"A", ".", "A", "G", false},  {"AT", "A", "AT", "A", true},
    };
    for (const Case& c : cases) {
        const Line e(site(c.evalRef, c.evalAlt)), k(site(c.compRef, c.compAlt));
        EXPECT_EQ(c.concordant, allelesConcordant(e.view, k.view))
            << c.evalRef << ">" << c.evalAlt << " vs " << c.compRef << ">" << c.compAlt;
    }
    EXPECT_TRUE(isTransition('A', 'G'));
    EXPECT_TRUE(isTransition('T', 'C'));
    // Bases are compared as upper case only.
    EXPECT_FALSE(isTransition('a', 'g'));
    EXPECT_FALSE(isTransition('A', 'T'));
    EXPECT_FALSE(isTransition('N', 'A'));
}

}  // namespace
