// Vantor's file work outside the traversal: the final merge of SV and small-variant calls (masks,
// FILTER, order, refusals), the merge runs over sharded runs' parts, and the temporary files.
// Outputs are read back with bcftools, queried with tabix and checked with bedtools.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/zadu/RUzozo/vantor_merge.h"
#include "base/coop/thread_coop.h"
#include "base/temp_files.h"
#include "readdata/reference/locus.h"
#include "support/test_files.h"

namespace {

using testsupport::TempDir;
using testsupport::run;
using testsupport::readFile;
using testsupport::writeFile;

// The order here is the genome order the merge must produce, and the lengths bound the tabix grid
// below. Names and lengths agree with the ##contig lines of both headers.
const std::vector<Contig> kContigs = {{"chr1", 0, 200000}, {"chr2", 0, 100000}, {"chr3", 0, 50000}};

// Its sample columns must match the two genotypes that snv() and del() write. It lacks SVTYPE and
// q30, so finding those in a merged header proves that they came from the SV file.
const char* const kSmallHeader =
    "##fileformat=VCFv4.2\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed\">\n"
    "##FILTER=<ID=lowq,Description=\"Low quality\">\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
    "##contig=<ID=chr1,length=200000>\n"
    "##contig=<ID=chr2,length=100000>\n"
    "##contig=<ID=chr3,length=50000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// Declares each INFO key and filter that the sv() records use, since viewQuiet() fails on any
// warning from bcftools. PAD is there to stretch a line to a chosen length.
const char* const kSvHeader =
    "##fileformat=VCFv4.1\n"
    "##INFO=<ID=CIPOS,Number=2,Type=Integer,Description=\"Confidence interval around POS\">\n"
    "##INFO=<ID=CIEND,Number=2,Type=Integer,Description=\"Confidence interval around END\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
    "##INFO=<ID=IMPRECISE,Number=0,Type=Flag,Description=\"Imprecise structural variation\">\n"
    "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
    "##INFO=<ID=PAD,Number=1,Type=String,Description=\"Padding\">\n"
    "##ALT=<ID=DEL,Description=\"Deletion\">\n"
    "##FILTER=<ID=q30,Description=\"Score below 30\">\n"
    "##contig=<ID=chr1,length=200000>\n"
    "##contig=<ID=chr2,length=100000>\n"
    "##contig=<ID=chr3,length=50000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tTUMOR\tNORMAL\n";

// A small variant: a SNV at pos, or a deletion of `len` bases after it.
std::string snv(const std::string& contig, long pos, const char* filter = "PASS") {
    // pos is 1-based as in the file, so the record covers the single base [pos - 1, pos) in the
    // 0-based, half-open terms of the masks.
    return contig + "\t" + std::to_string(pos) + "\t.\tA\tC\t50\t" + filter + "\tDP=30\tGT\t0/1\t0/0\n";
}
// REF holds the anchor base and the deleted ones, so the record covers [pos - 1, pos + len):
// del("chr1", 3990, 20) spans [3989, 4010).
std::string del(const std::string& contig, long pos, int len) {
    return contig + "\t" + std::to_string(pos) + "\t.\t" + std::string((size_t)len + 1, 'A') +
           "\tA\t50\tPASS\tDP=30\tGT\t0/1\t0/0\n";
}
// A deletion SV [pos, end] with extra INFO items.
std::string sv(const std::string& contig, long pos, long end, const char* filter = "PASS", const std::string& info = "") {
    // Extra items go straight after END, so info must begin with ';'. END stays ahead of any
    // CIEND, which expectIndexEqualsScan() relies on when it searches for "END=".
    return contig + "\t" + std::to_string(pos) + "\t.\tN\t<DEL>\t60\t" + filter + "\tSVTYPE=DEL;END=" +
           std::to_string(end) + info + "\tGT\t./.\t./.\n";
}

// The columns 1, 2 and 7 of every data line of a text (bcftools view -H output).
std::vector<std::string> keys(const std::string& text) {
    // Each key is contig:pos, with ":SV" added when INFO mentions SVTYPE. That tells an SV from a
    // small variant at the same position; the other columns are read just to step over them.
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream f(line);
        std::string c, p, id, ref, alt, q, filter, info;
        std::getline(f, c, '\t');
        std::getline(f, p, '\t');
        std::getline(f, id, '\t');
        std::getline(f, ref, '\t');
        std::getline(f, alt, '\t');
        std::getline(f, q, '\t');
        std::getline(f, filter, '\t');
        std::getline(f, info, '\t');
        out.push_back(c + ":" + p + (info.find("SVTYPE") != std::string::npos ? ":SV" : ""));
    }
    return out;
}

// bcftools reads the file without a word on standard error, and its records.
std::string viewQuiet(const std::string& vcf) {
    // Two runs keep the streams apart: the first captures standard error and discards the records,
    // the second does the reverse. The checks do not stop the caller, which still gets the records
    // to compare.
    int status = 0;
    const std::string err = run("bcftools view -H '" + vcf + "' 2>&1 >/dev/null", &status);
    EXPECT_EQ(status, 0) << err;
    EXPECT_EQ(err, "") << vcf;
    return run("bcftools view -H '" + vcf + "' 2>/dev/null");
}

// Every tabix query over a grid of regions equals a scan of the records whose extent
// ([POS - 1, END) or over REF) meets the region.
void expectIndexEqualsScan(const std::string& vcf) {
    // Records stay in file order, because the expected text of each query is joined in that order
    // and compared whole with what tabix prints.
    const std::string all = run("bgzip -dc '" + vcf + "' | grep -v '^#'");
    struct Rec {
        std::string contig, line;
        long start, end;
    };
    std::vector<Rec> recs;
    std::istringstream in(all);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream f(line);
        std::string c, p, id, ref, alt, q, filter, info;
        for (std::string* s : {&c, &p, &id, &ref, &alt, &q, &filter, &info}) std::getline(f, *s, '\t');
        // POS is 1-based, the extents here are 0-based and half-open. Without END the record
        // covers its REF: POS 100 with a REF of 6 bases gives [99, 105).
        const long start = std::stol(p) - 1;
        long end = start + (long)ref.size();
        // "END=" also occurs inside "CIEND=", hence the test that the match opens INFO or follows
        // a ';'. One match is examined, and sv() writes END first, so that match is the item
        // itself.
        const size_t e = info.find("END=");
        if (e != std::string::npos && (e == 0 || info[e - 1] == ';')) end = std::stol(info.substr(e + 4));
        // An extent is at least one base long, so a record whose END is not past its start can
        // still meet a region.
        recs.push_back({c, line, start, std::max(end, start + 1)});
    }
    // With no records each query would be expected empty, and the comparison would prove nothing.
    ASSERT_FALSE(recs.empty());
    int queries = 0;
    for (const Contig& c : kContigs)
        for (long from = 0; from < (long)c.length; from += 9973) {
            // The window [from, to) is 0-based and half-open; tabix takes 1-based closed regions,
            // so from = 9973 is queried as 9974-16973.
            const long to = from + 7000;
            std::string want;
            for (const Rec& r : recs)
                if (r.contig == c.name && r.start < to && from < r.end) want += r.line + "\n";
            // Standard error is joined in, so a complaint from tabix about the index makes the
            // comparison fail instead of passing unseen.
            const std::string got = run("tabix '" + vcf + "' " + c.name + ":" + std::to_string(from + 1) + "-" +
                                        std::to_string(to) + " 2>&1");
            ASSERT_EQ(got, want) << c.name << ":" << from + 1 << "-" << to;
            ++queries;
        }
    // With the contig lengths above the grid makes 21 + 11 + 6 = 38 queries. The check fails if
    // the contigs shrink so far that little is tested.
    EXPECT_GT(queries, 20);
}

// Directory iteration has no defined order, so the names are sorted to compare with a fixed list.
std::vector<std::string> listDir(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// dir must stay the first member: members are initialised in the order they are declared, and the
// three paths are built from it.
struct MergeRun {
    TempDir dir{"vantor_merge"};
    std::string small = dir / "small.vcf", svs = dir / "svs.vcf", out = dir / "out.vcf.gz";

    // Writes both inputs as plain text and merges them without a pool. Errors pass through to the
    // caller, which the refusal tests catch with errorOf(). The paths stay readable afterwards for
    // checks on the output.
    VantorCallMergeCounts merge(const std::string& smallBody, const std::string& svBody, int ext,
                                const std::string& svHeader = kSvHeader) {
        writeFile(small, kSmallHeader + smallBody);
        writeFile(svs, svHeader + svBody);
        VantorCallMerge m;
        m.smallVariantVcf = small;
        m.svVcf = svs;
        m.output = out;
        m.maskExt = ext;
        m.contigs = &kContigs;
        return mergeVantorCalls(m);
    }
};

// Reports a missing tool by itself, since elsewhere its absence would show up as wrong or empty
// output.
TEST(VantorMergePrereq, OracleToolsPresent) {
    for (const char* t : {"bcftools", "tabix", "bgzip", "bedtools"}) EXPECT_TRUE(testsupport::toolPresent(t));
}

// ---- The mask of one SV ----

TEST(VantorSvMask, ImpreciseIntervalsWidenTheMaskThenTheExtension) {
    // start and end are 0-based. An imprecise SV is widened by its intervals, then by ext: 5000 -
    // 50 - 1000 = 3950 and 8000 + 40 + 1000 = 9040. A start that would go negative becomes 0, as
    // for 300 - 1000. Keys must match whole items, so XIMPRECISE does not make an SV imprecise,
    // and an interval lacking its second number leaves that side unwidened.
    struct Case {
        const char* what;
        int64_t start, end;
        const char* info;
        int ext;
        int64_t maskStart, maskEnd;
    } cases[] = {
        {"precise, no extension", 5000, 8000, "SVTYPE=DEL;END=8000", 0, 5000, 8000},
        {"precise, 1000", 5000, 8000, "SVTYPE=DEL;END=8000", 1000, 4000, 9000},
        {"start inside the extension", 300, 8000, "SVTYPE=DEL", 1000, 0, 9000},
        {"imprecise", 5000, 8000, "CIPOS=-50,50;IMPRECISE;SVTYPE=DEL;CIEND=-40,40;END=8000", 1000, 3950, 9040},
        {"imprecise, no extension", 5000, 8000, "IMPRECISE;CIPOS=-50,50;CIEND=-40,40", 0, 4950, 8040},
        {"intervals without IMPRECISE", 5000, 8000, "CIPOS=-50,50;CIEND=-40,40;END=8000", 1000, 4000, 9000},
        {"start below 0", 20, 8000, "IMPRECISE;CIPOS=-50,50", 0, 0, 8000},
        {"keys inside other keys", 5000, 8000, "XIMPRECISE;XCIPOS=-50,50;CIEND=-40,40", 0, 5000, 8000},
        {"CIEND without a second number", 5000, 8000, "IMPRECISE;CIEND=-40;SVTYPE=DEL,X", 0, 5000, 8000},
    };
    for (const Case& c : cases) {
        const SvMask m = svMaskOf(c.start, c.end, c.info, c.ext);
        EXPECT_EQ(m.start, c.maskStart) << c.what;
        EXPECT_EQ(m.end, c.maskEnd) << c.what;
    }
}

// ---- The final merge ----

TEST(VantorFinalMerge, MasksFilterAndOrderByCase) {
    // Boundaries by example: SV 5001 to 6000 with ext 1000 masks [4000, 7000), so the SNVs at 3999
    // and 7001 stay, while 4001 and 7000 go. The deletion at 3990 starts outside but reaches in,
    // so it goes too. With the imprecise intervals the mask is [3950, 7040), which keeps 3950 and
    // 7041.
    struct Case {
        const char* what;
        // 0 turns masking off altogether, not just the widening: in the first case the SNV at 5500
        // stays although it lies inside a passing SV.
        int ext;
        // In the nested case the SV 10001 to 60000 masks [9000, 61000). The SNV at 45000 is far
        // past the shorter SVs that start later, so it is dropped only if the merge still holds
        // the long mask after they have ended.
        std::string small, svs;
        // Keys in output order, so the comparison checks sorting as well as selection. An empty
        // list means a readable file with a header and no records.
        std::vector<std::string> want;
    } cases[] = {
        {"no extension: nothing dropped, non-PASS SVs dropped", 0,
         snv("chr1", 1000) + snv("chr1", 5500) + snv("chr2", 10),
         sv("chr1", 5000, 6000) + sv("chr1", 7000, 8000, "q30") + sv("chr2", 5, 50, "."),
         {"chr1:1000", "chr1:5000:SV", "chr1:5500", "chr2:5:SV", "chr2:10"}},
        {"1000: the extended span masks, its edges do not", 1000,
         del("chr1", 3990, 20) + snv("chr1", 3999) + snv("chr1", 4001) + snv("chr1", 7000) + snv("chr1", 7001),
         sv("chr1", 5001, 6000),
         {"chr1:3999", "chr1:5001:SV", "chr1:7001"}},
        {"a non-PASS SV masks nothing", 1000, snv("chr1", 5500), sv("chr1", 5001, 6000, "q30"), {"chr1:5500"}},
        {"imprecise intervals", 1000, snv("chr1", 3950) + snv("chr1", 3951) + snv("chr1", 7040) + snv("chr1", 7041),
         sv("chr1", 5001, 6000, "PASS", ";IMPRECISE;CIPOS=-50,50;CIEND=-40,40"),
         {"chr1:3950", "chr1:5001:SV", "chr1:7041"}},
        {"nested SVs: the long one masks its whole span", 1000,
         snv("chr1", 30000) + snv("chr1", 45000) + snv("chr1", 62000),
         sv("chr1", 10001, 60000) + sv("chr1", 20001, 21000) + sv("chr1", 25001, 26000) + sv("chr2", 100, 200),
         {"chr1:10001:SV", "chr1:20001:SV", "chr1:25001:SV", "chr1:62000", "chr2:100:SV"}},
        {"equal starts: the SV first", 0, snv("chr1", 5001) + snv("chr3", 40),
         sv("chr1", 5001, 6000) + sv("chr3", 40, 400),
         {"chr1:5001:SV", "chr1:5001", "chr3:40:SV", "chr3:40"}},
        {"header-only small VCF", 1000, "", sv("chr2", 900, 2000) + sv("chr1", 50, 60, "q30") + sv("chr1", 70, 90),
         {"chr1:70:SV", "chr2:900:SV"}},
        {"no SVs", 1000, snv("chr1", 10) + snv("chr2", 10), "", {"chr1:10", "chr2:10"}},
        {"no records at all", 1000, "", sv("chr1", 50, 60, "q30"), {}},
        {"SVs out of order in their file", 0, snv("chr1", 100),
         sv("chr3", 10, 20) + sv("chr1", 500, 900) + sv("chr1", 50, 60),
         {"chr1:50:SV", "chr1:100", "chr1:500:SV", "chr3:10:SV"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MergeRun r;
        r.merge(c.small, c.svs, c.ext);
        EXPECT_EQ(keys(viewQuiet(r.out)), c.want);
        // The samples are the small variants' only; the SV header's definitions came along.
        const std::string header = run("bcftools view -h '" + r.out + "'");
        // The newline in the pattern matters: it shows that no sample column follows NORMAL.
        EXPECT_NE(header.find("\tFORMAT\tTUMOR\tNORMAL\n"), std::string::npos) << header;
        // Holds in the cases without a kept SV too: the definitions are carried over whether or
        // not a record uses them.
        EXPECT_NE(header.find("##INFO=<ID=SVTYPE"), std::string::npos);
        EXPECT_NE(header.find("##FILTER=<ID=q30"), std::string::npos);
    }
}

// A larger set: 4000 small variants on three contigs and 40 SVs (nested, imprecise, equal starts,
// filtered). The masks are computed here on their own; bedtools finds no kept small variant
// inside one, and the tabix index answers like a scan.
TEST(VantorFinalMerge, KeptSmallVariantsMissEveryMaskAndTheIndexAnswersLikeAScan) {
    ASSERT_TRUE(testsupport::toolPresent("bedtools"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    std::string small, svs, bed;
    long expectedSmall = 0;
    struct Sv {
        std::string contig;
        long pos, end;
        bool imprecise, pass;
    };
    std::vector<Sv> list;
    // The remainders mix the properties independently. i = 7, for example, is a passing, precise
    // SV on chr2 at 9022 with length 9000, so its mask is [8021, 19022).
    for (int i = 0; i < 40; ++i) {
        const std::string contig = kContigs[(size_t)i % 3].name;
        const long pos = 1000 + (long)(i / 3) * 3700 + (i % 5) * 311;
        const long len = i % 7 == 0 ? 9000 : 200 + i * 13;  // every seventh covers several others
        list.push_back({contig, pos, pos + len, i % 4 == 1, i % 6 != 5});
    }
    for (const Sv& s : list) {
        svs += sv(s.contig, s.pos, s.end, s.pass ? "PASS" : "q30",
                  s.imprecise ? ";IMPRECISE;CIPOS=-120,120;CIEND=-80,80" : "");
        // A filtered SV masks nothing, so it goes into the SV input but not into the mask file
        // given to bedtools.
        if (!s.pass) continue;
        // Worked out here without svMaskOf(), so that an error there cannot hide in the expected
        // values. The first SV, at 1000, gives 999 - 1000 = -1, which becomes 0.
        const long ms = std::max(0L, (s.pos - 1 + (s.imprecise ? -120 : 0)) - 1000);
        const long me = s.end + (s.imprecise ? 80 : 0) + 1000;
        bed += s.contig + "\t" + std::to_string(ms) + "\t" + std::to_string(me) + "\n";
    }
    for (const Contig& c : kContigs)
        for (long pos = 37; pos < 48000; pos += 29) {
            // Some SNVs carry lowq, yet the expected count below ignores FILTER: only the masks
            // drop small variants, whereas SVs must be PASS.
            small += pos % 3 == 0 ? del(c.name, pos, 5) : snv(c.name, pos, pos % 7 == 0 ? "lowq" : "PASS");
            // A deletion of 5 bases has a REF of 6, so position 66 covers [65, 71); an SNV covers
            // one base.
            const long s0 = pos - 1, e0 = pos - 1 + (pos % 3 == 0 ? 6 : 1);
            bool masked = false;
            for (const Sv& s : list) {
                if (!s.pass || s.contig != c.name) continue;
                const long ms = std::max(0L, (s.pos - 1 + (s.imprecise ? -120 : 0)) - 1000);
                const long me = s.end + (s.imprecise ? 80 : 0) + 1000;
                // Half-open overlap: a variant that ends where the mask starts, or starts where it
                // ends, is kept. One hit among the passing SVs of the contig is enough.
                masked = masked || (ms < e0 && s0 < me);
            }
            expectedSmall += !masked;
        }
    MergeRun r;
    const VantorCallMergeCounts n = r.merge(small, svs, 1000);
    EXPECT_EQ(n.smallVariants, expectedSmall);
    // Makes sure the masks really drop a good number of variants; otherwise the checks that follow
    // could pass on a merge that masks nothing.
    EXPECT_GT(n.masked, 500);
    // The SVs with i = 5, 11, 17, 23, 29 and 35 are filtered.
    EXPECT_EQ(n.svsDropped, 6);
    const std::string records = viewQuiet(r.out);
    // 34 is the 40 SVs less the 6 filtered ones. SVs inside another SV's mask are kept, as masks
    // apply to small variants only.
    EXPECT_EQ((long)keys(records).size(), expectedSmall + 34);
    writeFile(r.dir / "masks.bed", bed);
    const std::string smallBed = r.dir / "small.bed";
    // Excludes the SVs, then prints the 0-based start and the end, which are BED's half-open
    // coordinates and so compare directly with the mask file.
    run("bcftools query -e 'INFO/SVTYPE!=\".\"' -f '%CHROM\\t%POS0\\t%END\\n' '" + r.out + "' > '" + smallBed + "'");
    const std::string smallText = readFile(smallBed);
    // Guards the next check: an empty or cut small.bed would also give no overlap.
    EXPECT_EQ((long)std::count(smallText.begin(), smallText.end(), '\n'), expectedSmall);
    int status = 0;
    // Standard error is joined to the output, so the empty result expected here also means that
    // bedtools had nothing to complain about.
    const std::string hits =
        run("bedtools intersect -u -a '" + smallBed + "' -b '" + (r.dir / "masks.bed") + "' 2>&1", &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(hits, "");
    // The same masks catch small variants when they are not dropped (the check can see them).
    MergeRun unmasked;
    // Same input with ext 0, tested against the mask file of the first run, which was computed
    // with the 1000-base extension.
    unmasked.merge(small, svs, 0);
    run("bcftools query -e 'INFO/SVTYPE!=\".\"' -f '%CHROM\\t%POS0\\t%END\\n' '" + unmasked.out + "' > '" +
        (unmasked.dir / "small.bed") + "'");
    EXPECT_NE(run("bedtools intersect -u -a '" + (unmasked.dir / "small.bed") + "' -b '" + (r.dir / "masks.bed") + "'"),
              "");
    expectIndexEqualsScan(r.out);
}

TEST(VantorFinalMerge, AnSvLineUpTo64KiBIsKeptWholeAndALongerOneRefused) {
    const std::string base = sv("chr1", 5000, 6000, "PASS", ";PAD=");
    // Base ends in "\tGT\t./.\t./.\n": pad inside INFO to reach the wanted line length.
    auto line = [&](size_t length) {
        // The base line already ends in a newline, so the requested length counts that newline
        // too. It must not be less than the base, as the difference is an unsigned size.
        std::string l = base;
        const size_t at = l.find(";PAD=") + 5;
        l.insert(at, std::string(length - base.size(), 'x'));
        return l;
    };
    {
        MergeRun r;
        r.merge(snv("chr1", 100), line((size_t)kMaxSvLine), 0);
        const std::string out = viewQuiet(r.out);
        EXPECT_NE(out.find(line((size_t)kMaxSvLine).substr(0, 200)), std::string::npos);
        EXPECT_EQ(keys(out), (std::vector<std::string>{"chr1:100", "chr1:5000:SV"}));
        // The padding is looked for at its full length and right up to the FORMAT column, so a
        // line cut or split anywhere inside INFO would fail.
        EXPECT_NE(out.find(std::string((size_t)kMaxSvLine - base.size(), 'x') + "\tGT"), std::string::npos);
    }
    MergeRun r;
    // One byte more than the accepted line above, which places the limit exactly between the two.
    const std::string err = testsupport::errorOf([&] { r.merge(snv("chr1", 100), line((size_t)kMaxSvLine + 1), 0); });
    EXPECT_NE(err.find("longer than 65535 bytes"), std::string::npos) << err;
    EXPECT_NE(err.find(r.svs), std::string::npos) << err;
    // Only the two inputs remain: neither an output nor a temporary file is left after the
    // refusal.
    EXPECT_EQ(listDir(r.dir.path()), (std::vector<std::string>{"small.vcf", "svs.vcf"}));
}

TEST(VantorFinalMerge, RefusalsNameTheFileAndLeaveNoOutput) {
    // The records of each case go through mask extension 1000. A filtered SV on an unknown contig
    // is refused too, so the contig is checked even for records that would be dropped.
    struct Case {
        const char* what;
        std::string small, svs;
        const char* message;
    } cases[] = {
        {"an SV on a contig the reference lacks", snv("chr1", 10), sv("chr1", 50, 90) + sv("chrUn", 5, 90),
         "is on contig chrUn, which the reference lacks"},
        {"a filtered SV on such a contig", snv("chr1", 10), sv("chrUn", 5, 90, "q30"), "chrUn"},
        {"a small variant on such a contig", snv("chr1", 10) + snv("chrUn", 10), sv("chr1", 50, 90),
         "is on contig chrUn"},
        {"small variants out of order", snv("chr2", 10) + snv("chr1", 10), sv("chr1", 50, 90), "is not sorted"},
        {"positions out of order", snv("chr1", 100) + snv("chr1", 10), "", "is not sorted"},
        {"a record without a position", snv("chr1", 10) + "chr1\tx\t.\tA\tC\n", "", "Invalid record at line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        MergeRun r;
        // An older output under the final name stays as it was.
        writeFile(r.out, "old");
        const std::string err = testsupport::errorOf([&] { r.merge(c.small, c.svs, 1000); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        // The fault may lie in either input, so one of the two paths has to appear in the message.
        const bool namesSmall = err.find(r.small) != std::string::npos, namesSv = err.find(r.svs) != std::string::npos;
        EXPECT_TRUE(namesSmall || namesSv) << err;
        EXPECT_EQ(readFile(r.out), "old");
        // The directory holds what it held before the merge, so a failed run leaves no temporary
        // beside the old output.
        EXPECT_EQ(listDir(r.dir.path()), (std::vector<std::string>{"out.vcf.gz", "small.vcf", "svs.vcf"}));
    }
    // A missing SV file is an error, not an empty set of SVs. Here no older output exists, and
    // none may be created.
    MergeRun r;
    writeFile(r.small, kSmallHeader);
    VantorCallMerge m;
    m.smallVariantVcf = r.small;
    m.svVcf = r.dir / "missing.vcf";
    m.output = r.out;
    m.contigs = &kContigs;
    const std::string err = testsupport::errorOf([&] { mergeVantorCalls(m); });
    EXPECT_EQ(err.rfind("Failed to open file " + m.svVcf + ", ", 0), 0u) << err;
    EXPECT_FALSE(std::filesystem::exists(r.out));
}

// Compressed inputs, as the detectors write them, give the same output as plain ones.
TEST(VantorFinalMerge, ReadsBgzfInputs) {
    MergeRun plain;
    plain.merge(snv("chr1", 10) + snv("chr2", 7000), sv("chr2", 6500, 7500) + sv("chr1", 9, 20), 1000);
    MergeRun gz;
    writeFile(gz.small, kSmallHeader + snv("chr1", 10) + snv("chr2", 7000));
    writeFile(gz.svs, std::string(kSvHeader) + sv("chr2", 6500, 7500) + sv("chr1", 9, 20));
    // bgzip replaces each plain file with one that has .gz added, so the merge below can only be
    // reading the compressed inputs.
    run("bgzip '" + gz.small + "' && bgzip '" + gz.svs + "'");
    VantorCallMerge m;
    m.smallVariantVcf = gz.small + ".gz";
    m.svVcf = gz.svs + ".gz";
    m.output = gz.out;
    m.maskExt = 1000;
    m.contigs = &kContigs;
    const VantorCallMergeCounts n = mergeVantorCalls(m);
    // Both SNVs lie inside an SV, chr1:10 in 9 to 20 and chr2:7000 in 6500 to 7500, so only the
    // SVs are left, and chr1 comes first although its SV is second in the file.
    EXPECT_EQ(n.masked, 2);
    EXPECT_EQ(viewQuiet(gz.out), viewQuiet(plain.out));
    EXPECT_EQ(keys(viewQuiet(gz.out)), (std::vector<std::string>{"chr1:9:SV", "chr2:6500:SV"}));
}

// With a pool (blocks inflated ahead and compressed on it) the output holds the same records and
// its index answers alike.
TEST(VantorFinalMerge, SameOutputWithAPool) {
    // Close to 50000 small variants, so the compressed input spans many BGZF blocks and the pool
    // has real work. The SVs alternate between chr2 and chr1, so they also need sorting.
    std::string small, svs;
    for (const Contig& c : kContigs)
        for (long pos = 11; pos < (long)c.length - 100; pos += 7) small += pos % 5 ? snv(c.name, pos) : del(c.name, pos, 3);
    for (long pos = 2000; pos < 45000; pos += 4100) svs += sv("chr2", pos, pos + 700) + sv("chr1", pos + 50, pos + 90);
    MergeRun plain;
    plain.merge(small, svs, 1000);
    MergeRun pooled;
    writeFile(pooled.small, kSmallHeader + small);
    writeFile(pooled.svs, kSvHeader + svs);
    run("bgzip '" + pooled.small + "'");
    thread_coop pool;
    // The workers run before the merge is given the pool, and are shut down only after it has
    // returned, since the merge holds just a pointer to it.
    pool.start_workers(4);
    VantorCallMerge m;
    m.smallVariantVcf = pooled.small + ".gz";
    m.svVcf = pooled.svs;
    m.output = pooled.out;
    m.maskExt = 1000;
    m.contigs = &kContigs;
    m.coop = &pool;
    const VantorCallMergeCounts n = mergeVantorCalls(m);
    pool.shutdown();
    EXPECT_GT(n.smallVariants, 40000);
    EXPECT_GT(n.masked, 500);
    // Compares the decompressed text, header included, because the contents must agree and not how
    // they are cut into blocks.
    EXPECT_EQ(run("bgzip -dc '" + pooled.out + "'"), run("bgzip -dc '" + plain.out + "'"));
    expectIndexEqualsScan(pooled.out);
}

// ---- Merge runs ----

// A bgzipped, tabix-indexed part holding `body`.
std::string part(const TempDir& dir, const std::string& name, const std::string& body,
                 const std::string& header = kSmallHeader) {
    // The body must already be in order, as tabix refuses to index an unsorted file. The returned
    // path is the .gz file, with its .tbi beside it; the && lets one status cover both tools.
    const std::string p = dir / name;
    writeFile(p, header + body);
    int status = 0;
    run("bgzip -f '" + p + "' && tabix -f -p vcf '" + p + ".gz'", &status);
    EXPECT_EQ(status, 0);
    return p + ".gz";
}

TEST(VantorMergeRun, SmallVariantPartsJoinInGenomeOrderWithTheirIndex) {
    TempDir dir("vantor_parts");
    std::vector<std::string> parts, want;
    std::string bodies[3];
    for (long pos = 100; pos < 150000; pos += 97) {
        // Parts 0 and 1 hold chr1 below 60000 and from there to 120000; part 2 holds the rest of
        // chr1 and all of chr2, so one part crosses a contig boundary.
        const int k = pos < 60000 ? 0 : pos < 120000 ? 1 : 2;
        bodies[k] += snv("chr1", pos);
        want.push_back("chr1:" + std::to_string(pos));
    }
    for (long pos = 50; pos < 90000; pos += 211) {
        bodies[2] += snv("chr2", pos);
        want.push_back("chr2:" + std::to_string(pos));
    }
    for (int k = 0; k < 3; ++k) parts.push_back(part(dir, "p" + std::to_string(k) + ".vcf", bodies[k]));
    const std::string empty = part(dir, "empty.vcf", "");
    const std::string out = dir / "merged.vcf.gz";
    // The parts are passed in genome order, which this merge requires. The one with only a header
    // sits between two others and must neither add a record nor upset the order check.
    mergeSmallVariantParts("Vantor", out, {parts[0], empty, parts[1], parts[2]});
    EXPECT_EQ(keys(viewQuiet(out)), want);
    expectIndexEqualsScan(out);
}

TEST(VantorMergeRun, SmallVariantPartsOutOfOrderOrOverlappingAreRefusedByName) {
    TempDir dir("vantor_parts");
    const std::string a = part(dir, "a.vcf", snv("chr1", 100) + snv("chr1", 900));
    const std::string b = part(dir, "b.vcf", snv("chr1", 1000) + snv("chr2", 50));
    const std::string overlap = part(dir, "overlap.vcf", snv("chr1", 500) + snv("chr1", 1500));
    const std::string same = part(dir, "same.vcf", snv("chr1", 900) + snv("chr1", 950));
    // first is the file the message opens with, second the one it is compared to. For {b, a} the
    // message opens with a, because a is the one found to come too early. Sharing just position
    // 900 already counts as overlapping.
    struct Case {
        const char* what;
        std::vector<std::string> parts;
        const char* message;
        std::string first, second;
    } cases[] = {
        {"out of order", {b, a}, "comes before part file", a, b},
        {"overlapping", {a, overlap}, "overlaps part file", overlap, a},
        {"sharing a position", {a, same}, "overlaps part file", same, a},
        {"repeated", {a, b, b}, "repeats part file", b, b},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string out = dir / "merged.vcf.gz";
        const std::string err = testsupport::errorOf([&] { mergeSmallVariantParts("Vantor", out, c.parts); });
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
        EXPECT_EQ(err.find("Vantor: part file " + c.first), 0u) << err;
        // The search starts at 20 because the first path begins at offset 18, after "Vantor: part
        // file ". In the repeated case both paths are the same, and this makes sure the name
        // occurs a second time.
        EXPECT_NE(err.find(c.second, 20), std::string::npos) << err;
        EXPECT_FALSE(std::filesystem::exists(out));
        EXPECT_FALSE(std::filesystem::exists(out + ".tbi"));
    }
}

TEST(VantorMergeRun, FirstPassPartsMergeByTheFirstPartsContigs) {
    TempDir dir("vantor_parts");
    // First-pass records come in any split: the merge orders them across the parts.
    const std::string a = part(dir, "a.vcf", snv("chr1", 100) + snv("chr1", 5000) + snv("chr3", 7));
    // Interleaves with a on purpose: chr1:300 falls between two records of a, and chr3:5 comes
    // before a's chr3:7, so joining the parts end to end would give the wrong order.
    const std::string b = part(dir, "b.vcf", snv("chr1", 300) + snv("chr2", 40) + snv("chr3", 5));
    const std::string out = dir / "data.vcf.gz";
    mergeFirstPassParts("Vantor", out, {a, b});
    EXPECT_EQ(keys(viewQuiet(out)), (std::vector<std::string>{"chr1:100", "chr1:300", "chr1:5000", "chr2:40",
                                                              "chr3:5", "chr3:7"}));
    expectIndexEqualsScan(out);

    std::string bare = kSmallHeader;
    // Removes each ##contig line with its newline, searching again until none is left.
    for (size_t at; (at = bare.find("##contig")) != std::string::npos;) bare.erase(at, bare.find('\n', at) + 1 - at);
    const std::string noContigs = part(dir, "bare.vcf", snv("chr1", 100), bare);
    const std::string out2 = dir / "data2.vcf.gz";
    // The part without contig lines goes first, and the merge is refused although the second part
    // has them: the order comes from the first part alone.
    const std::string err = testsupport::errorOf([&] { mergeFirstPassParts("Vantor", out2, {noContigs, a}); });
    EXPECT_NE(err.find("Vantor: partial file " + noContigs + " has no contig lines"), std::string::npos) << err;
    EXPECT_FALSE(std::filesystem::exists(out2));
}

// ---- Temporary files ----

TEST(VantorTempFilesTest, NewUniqueNamesRemovedWithTheirIndexesOrKept) {
    TempDir dir("vantor_tmp");
    const std::string output = dir / "calls.vcf.gz";
    // A user's file named like a temporary beside the output is never used nor removed.
    writeFile(output + "_sv.vcf.gz", "mine");
    std::string sv, map, adopted;
    {
        VantorTempFiles t("Vantor", "", false);
        // The 7 is the length of ".vcf.gz": that ending is kept and the unique part goes before
        // it, giving a name of the form calls.vcf.gz_sv_....vcf.gz. With 0, as in the next call,
        // the unique part goes at the very end.
        sv = t.makeTemp(output + "_sv.vcf.gz", 7);
        map = t.makeTemp(sv + "_map_tmp", 0);
        adopted = createUniqueFile(dir / "calls.vcf.gz_sv.data_", ".data.vcf.gz");
        // Hands over a file created elsewhere, so that it is listed and removed like those from
        // makeTemp().
        t.adopt(adopted);
        EXPECT_NE(sv, output + "_sv.vcf.gz");
        EXPECT_EQ(sv.rfind(output + "_sv_", 0), 0u) << sv;
        EXPECT_EQ(sv.substr(sv.size() - 7), ".vcf.gz");
        EXPECT_EQ(map.rfind(sv + "_map_tmp_", 0), 0u) << map;
        writeFile(sv + ".tbi", "index");
        writeFile(adopted + ".tbi", "index");
        // Listed in the order they were made or adopted. The .tbi files are not listed, yet
        // finish() must remove them too.
        EXPECT_EQ(t.files(), (std::vector<std::string>{sv, map, adopted}));
        t.finish();
        for (const std::string& f : {sv, map, adopted, sv + ".tbi", adopted + ".tbi"})
            EXPECT_FALSE(std::filesystem::exists(f)) << f;
    }
    EXPECT_EQ(readFile(output + "_sv.vcf.gz"), "mine");

    // A run that fails before finish: the destructor removes them all the same.
    {
        // With a directory given, the temporary goes there under the output's file name, still
        // with the unique part before the ending.
        VantorTempFiles t("Vantor", dir / "", false);
        sv = t.makeTemp(output + "_pre.vcf.gz", 7);
        EXPECT_EQ(sv.rfind(dir / "calls.vcf.gz_pre_", 0), 0u) << sv;
    }
    EXPECT_FALSE(std::filesystem::exists(sv));

    // keep_tmp_output: listed and left, also after the run's clean-up of registered files.
    testing::internal::CaptureStderr();
    {
        VantorTempFiles t("Vantor", "", true);
        sv = t.makeTemp(output + "_sv.vcf.gz", 7);
        writeFile(sv + ".tbi", "index");
    }
    // Read after the block has closed, so the capture includes what the destructor prints.
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(sv), std::string::npos) << said;
    // The run's clean-up closes the registry for good, so it runs in a child process: the tests
    // that share this process go on making unique files.
    EXPECT_EXIT(
        {
            TempFiles::removeAll();
            std::_Exit(std::filesystem::exists(sv) && std::filesystem::exists(sv + ".tbi") ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// The last case shows that a name without a known ending has no companions, so nothing beside such
// a file is touched when it is removed.
TEST(VantorTempFilesTest, CompanionsByNameEnding) {
    using V = std::vector<std::string>;
    EXPECT_EQ(VantorTempFiles::companionsOf("a.bam"), V{"a.bam.bai"});
    EXPECT_EQ(VantorTempFiles::companionsOf("a.cram"), (V{"a.cram.crai", "a.cram.bai"}));
    EXPECT_EQ(VantorTempFiles::companionsOf("a.vcf"), V{"a.vcf.idx"});
    EXPECT_EQ(VantorTempFiles::companionsOf("a.gvcf"), V{"a.gvcf.idx"});
    EXPECT_EQ(VantorTempFiles::companionsOf("a.vcf.gz"), V{"a.vcf.gz.tbi"});
    EXPECT_EQ(VantorTempFiles::companionsOf("a_map_tmp_X1"), V{});
}

}  // namespace
