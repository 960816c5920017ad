// The annotators of Duoweft: tandem repeats of the record's own REF and ALT, FOXOG, the normal's
// poorly mapped reads in QSS and OxoG, AD, read positions, and the results left in the context.
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include "algo/zadu/duoweft_annotators.h"
#include "algo/realign/realign_test_util.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

using realigntest::Fields;

namespace {

// One site at position 104 of the window "GGGG" + "A" + after; columns TUMOR (0) and NORMAL (1).
struct Site {
    ReadGroupInfo tumor, normal;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    std::vector<double> rows;
    std::vector<int> flags;
    std::vector<std::string> names{"TUMOR", "NORMAL"};
    std::vector<int> index{0, 1};
    std::string window;
    std::vector<Allele> alts;
    VCFRecord rec;
    AnnotationContextRUzozo ctx;

    Site(const std::string& ref, const std::string& alt, const std::string& after) {
        tumor.sampleIndex = 0;
        normal.sampleIndex = 1;
        window = "GGGG" + ref.substr(0, 1) + after;
        rec.pos = 104;
        rec.REF = Allele{ref.data(), (int)ref.size(), 0};
        alts = {Allele{alt.data(), (int)alt.size(), 0}};
        refText = ref;
        altText = alt;
        rec.REF.bases = refText.data();
        alts[0].bases = altText.data();
        rec.ALT = alts;
        rec.end = 104 + (int)ref.size();
    }
    // A 20-base read from 100 (the site at offset 4) with a row (ref, alt).
    void add(bool isTumor, double ref, double alt, int mapq = 60, int flag = BAM_FPAIRED | BAM_FREAD1,
             int pos = 100) {
        Fields f;
        f.name = "r" + std::to_string(clips.size());
        f.pos = pos;
        f.mapq = mapq;
        f.flag = flag;
        f.seq = std::string(20, 'A');
        f.qual = std::string(20, (char)(20 + clips.size()));
        f.cigar = "20M";
        realigntest::RecordPtr b = realigntest::record(f);
        owned.emplace_back(new BAMRead(b.get(), isTumor ? &tumor : &normal, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        c.soff = 0;
        c.eoff = 20;
        c.sloc = (Locus)pos;
        c.eloc = (Locus)pos + 20;
        clips.push_back(c);
        rows.push_back(ref);
        rows.push_back(alt);
        flags.push_back(0x80);
    }
    const AnnotationContextRUzozo& context() {
        ctx.pos = 104;
        ctx.ref = &rec.REF;
        ctx.alts = &alts;
        ctx.reads = &clips;
        ctx.readLikelihoods = rows.data();
        ctx.refStart = 100;
        ctx.refEnd = 100 + (int)window.size();
        ctx.refWindow = window.data();
        ctx.refWindowEnd = window.data() + window.size();
        ctx.sampleNames = &names;
        ctx.sampleIndex = &index;
        ctx.eventIndex = 0;
        ctx.readFlags = &flags;
        ctx.flagMask = 0x80;
        ctx.tumorSampleIndex = 0;
        ctx.normalSampleIndex = 1;
        return ctx;
    }
    std::string format(const char* sample, const char* key) const {
        std::string s;
        for (const std::string& v : rec.getFormat(sample, key)) s += (s.empty() ? "" : ",") + v;
        return s;
    }
    std::string info(const char* key) const {
        auto it = rec.INFO.find(key);
        if (it == rec.INFO.end()) return "-";
        std::string s;
        for (const std::string& v : it->second) s += (s.empty() ? "" : ",") + v;
        return s;
    }
    std::string refText, altText;
};

template <class T>
void annotate(const AnnotationHeaderRecord* table, Site& s) {
    T a(table, false);
    for (const AnnotationHeaderRecord* r = table; r->ID; ++r) (r->kind == 1 ? a.info : a.format).insert(r->ID);
    a.annotate(s.rec, s.context());
}

}  // namespace

TEST(DuoweftAnnotators, TandemRepeats) {
    struct Case {
        const char* ref;
        const char* alt;
        const char* after;  // reference after the site's first base
        const char* ru;
        const char* rpa;
    } cases[] = {
        {"ACA", "A", "CACAG", "CA", "2,1"},   // deletion of one CA unit
        {"A", "ACA", "CACAG", "CA", "2,3"},   // insertion of one
        {"A", "C", "CACAG", "-", "-"},        // a substitution has no repeat
        {"A", "AG", "TTTTT", "-", "-"},       // no repeat of the unit after the site
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.ref) + ">" + c.alt);
        Site s(c.ref, c.alt, std::string(c.after).substr(std::string(c.ref).size() - 1));
        // The window holds the site's first base and then `after` from the next position.
        s.window = "GGGG" + std::string(c.ref, 1) + c.after;
        annotate<duoweft::TandemRepeatAnnotator>(duoweft::kTandemRepeatTable, s);
        EXPECT_EQ(s.info("RU"), c.ru);
        EXPECT_EQ(s.info("RPA"), c.rpa);
        EXPECT_EQ(s.info("STR") != "-", std::string(c.ru) != "-");
        EXPECT_EQ(s.ctx.repeatUnit, std::string(c.ru) == "-" ? "" : c.ru);
    }
}

TEST(DuoweftAnnotators, NormalReadsOfMapqZeroCountInTheNormalColumnOnly) {
    Site s("A", "C", "TTTTT");
    s.add(true, -5, 0, 0);                   // tumour alt, MAPQ 0: not counted by QSS/OxoG
    s.add(false, -5, 0, 0);                  // normal alt, MAPQ 0: counted
    s.add(false, 0, -5, 60, BAM_FPAIRED | BAM_FREAD1 | BAM_FREVERSE);  // normal ref
    annotate<duoweft::BaseQualSumPerAlleleAnnotator>(duoweft::kQssTable, s);
    annotate<duoweft::OxoGReadCountsAnnotator>(duoweft::kOxoGTable, s);
    annotate<duoweft::DepthPerAlleleAnnotator>(duoweft::kDepthTable, s);
    EXPECT_EQ(s.format("TUMOR", "QSS"), "0,0");
    EXPECT_EQ(s.format("NORMAL", "QSS"), "22,21");
    EXPECT_EQ(s.ctx.normalAltQualSum, 21);
    EXPECT_EQ(s.format("TUMOR", "ALT_F1R2"), "0");
    EXPECT_EQ(s.format("NORMAL", "ALT_F1R2"), "1");  // first of pair, forward
    EXPECT_EQ(s.format("NORMAL", "REF_F2R1"), "1");  // first of pair, reverse
    EXPECT_EQ(s.format("NORMAL", "FOXOG"), "0.000");  // REF A: the F2R1 share of the alternative reads
    EXPECT_EQ(s.format("TUMOR", "FOXOG"), ".");      // no alternative read
    // AD counts every mapping quality.
    EXPECT_EQ(s.format("TUMOR", "AD"), "0,1");
    EXPECT_EQ(s.format("NORMAL", "AD"), "1,1");
    EXPECT_EQ(s.ctx.normalAltCount, 1);
}

TEST(DuoweftAnnotators, FoxogOfAnInsertionIsMissing) {
    Site s("A", "AC", "TTTTT");
    s.add(true, -5, 0);
    s.add(true, -5, 0, 60, BAM_FPAIRED | BAM_FREAD2);
    annotate<duoweft::OxoGReadCountsAnnotator>(duoweft::kOxoGTable, s);
    EXPECT_EQ(s.format("TUMOR", "ALT_F2R1"), "1");
    EXPECT_EQ(s.format("TUMOR", "ALT_F1R2"), "1");
    EXPECT_EQ(s.format("TUMOR", "FOXOG"), ".");
}

TEST(DuoweftAnnotators, ReadPositionsOfTumourAlternativeReads) {
    Site s("A", "C", "TTTTT");
    s.add(true, -5, 0, 60, BAM_FPAIRED, 100);  // site at offset 4
    s.add(true, -5, 0, 60, BAM_FPAIRED, 98);   // offset 6
    s.add(true, -5, 0, 60, BAM_FPAIRED, 94);   // offset 10
    s.add(false, -5, 0, 60, BAM_FPAIRED, 90);  // normal: not measured
    s.add(true, 0, -5, 60, BAM_FPAIRED, 90);   // reference read: not measured
    annotate<duoweft::PositionInReadAnnotator>(duoweft::kPositionInReadTable, s);
    EXPECT_EQ(s.info("MEDIAN_LEFT_OFFSET"), "6.00");
    EXPECT_EQ(s.info("MAD_LEFT_OFFSET"), "2.00");
    EXPECT_EQ(s.info("MEDIAN_RIGHT_OFFSET"), "13.00");
    EXPECT_DOUBLE_EQ(s.ctx.medianLeftOffset, 6.0);

    // No tumour read prefers the alternative: nothing written, the context keeps -1.
    Site none("A", "C", "TTTTT");
    none.add(true, 0, -5);
    none.add(true, -1, -1.1);
    annotate<duoweft::PositionInReadAnnotator>(duoweft::kPositionInReadTable, none);
    EXPECT_EQ(none.info("MEDIAN_LEFT_OFFSET"), "-");
    EXPECT_EQ(none.ctx.medianLeftOffset, -1.0);
    EXPECT_EQ(none.ctx.madRightOffset, -1.0);
}

TEST(DuoweftAnnotators, ReadsWithoutTheCallersMarkOrRowTakeNoPart) {
    Site s("A", "C", "TTTTT");
    s.add(true, -5, 0);
    s.add(true, -5, 0);
    s.add(true, -5, 0);
    s.flags[1] = 0x40;                   // not marked READ_CALLED
    s.rows[4] = NAN;  // excluded row
    annotate<duoweft::DepthPerAlleleAnnotator>(duoweft::kDepthTable, s);
    EXPECT_EQ(s.format("TUMOR", "AD"), "0,1");
}

TEST(DuoweftAnnotators, AnotherContextIsAProgrammingError) {
    Site s("A", "C", "TTTTT");
    duoweft::DepthPerAlleleAnnotator a(duoweft::kDepthTable, false);
    AnnotationContext plain;
    EXPECT_THROW(a.annotate(s.rec, plain), std::bad_cast);
}

TEST(DuoweftAnnotators, SupportNeedsAMarginAfterTheTies) {
    struct Case {
        std::vector<double> row;
        int want;
    } cases[] = {
        {{0, -0.3}, 0}, {{0, -0.2}, -1}, {{-0.3, 0}, 1}, {{0, 0.0000005, -1}, -1}, {{-1, 0, -0.1}, -1},
        {{-1, 0, -0.5}, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(duoweftSupportedAllele(c.row.data(), (int)c.row.size()), c.want);
}
