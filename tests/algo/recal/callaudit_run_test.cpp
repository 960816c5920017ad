// Callaudit run by the driver on small VCFs: argument errors and track names, pairing of eval and
// comp records, the evaluators' edge cases, the report layout, and the runs without a comp track,
// with a known track given by name, and onto a full device.
// concurrency tests: CallauditRun.SameBytesAtAnyThreadCountAndWindow
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "callaudit_report.h"
#include "support/test_files.h"

namespace {

using callaudit_test::parseReport;
using callaudit_test::Table;
using testsupport::readFile;
using testsupport::run;

const std::string kDriver = MORVATEL_DRIVER;

std::string driver(const std::string& args, int* status) { return run(kDriver + " " + args + " 2>&1 >/dev/null", status); }

const std::string& reference() {
    static std::string ref = [] {
        if (!testsupport::haveTool("samtools")) throw std::runtime_error("missing tool: samtools");
        const std::string r = testsupport::sharedTempDir() + "/ca_ref.fa";
        testsupport::writeFile(r, ">c1\n" + std::string(3000, 'A') + "\n>c2\n" + std::string(500, 'C') + "\n");
        int st = 0;
        run("samtools faidx " + r, &st);
        if (st != 0) throw std::runtime_error("samtools faidx failed");
        return r;
    }();
    return ref;
}

// Writes, compresses and indexes a VCF; returns the .vcf.gz path. An empty sample list writes a
// sites-only VCF.
std::string makeVcf(const std::string& name, const std::vector<std::string>& records, const std::string& samples = "s1",
                    int c1Length = 3000) {
    std::string text = "##fileformat=VCFv4.2\n##contig=<ID=c1,length=" + std::to_string(c1Length) +
                       ">\n##contig=<ID=c2,length=500>\n##FILTER=<ID=LowQual,Description=\"low\">\n"
                       "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
                       "##ALT=<ID=DEL,Description=\"Deletion\">\n"
                       "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n"
                       "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
                       "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO" +
                       (samples.empty() ? "" : "\tFORMAT\t" + samples) + "\n";
    for (const std::string& r : records) text += r + "\n";
    const std::string path = testsupport::sharedTempDir() + "/" + name + ".vcf";
    testsupport::writeFile(path, text);
    int st = 0;
    const std::string out = run("bgzip -f " + path + " 2>&1 && tabix -f -p vcf " + path + ".gz 2>&1", &st);
    if (st != 0) throw std::runtime_error("bgzip/tabix: " + out);
    return path + ".gz";
}

// A record of c1 at 1-based pos with one sample's GT (none for a sites-only record).
std::string rec(int pos, const std::string& ref, const std::string& alt, const std::string& gt = "0/1",
                const std::string& filter = "PASS") {
    std::string r = "c1\t" + std::to_string(pos) + "\t.\t" + ref + "\t" + alt + "\t50\t" + filter + "\t.";
    if (!gt.empty()) r += "\tGT\t" + gt;
    return r;
}

struct AuditRun {
    int status = -1;
    std::string err;
    std::map<std::string, Table> tables;
};

// Runs Callaudit with the given options and parses the report.
AuditRun audit(const std::string& options, const std::string& out, const std::string& threads = "-t 2") {
    AuditRun r;
    r.err = driver(threads + " -r " + reference() + " --algo Callaudit " + options + " " + out, &r.status);
    if (r.status == 0) r.tables = parseReport(readFile(out));
    return r;
}

std::string outPath(const std::string& name) { return testsupport::sharedTempDir() + "/" + name + ".txt"; }

TEST(CallauditRun, ArgumentErrors) {
    const std::string e = makeVcf("ca_args_e", {rec(10, "A", "G")});
    const std::string bad = makeVcf("ca_args_bad", {rec(10, "A", "G")}, "s1", 2999);
    const std::string out = outPath("ca_never");
    struct Case {
        std::string options, message;
    } cases[] = {
        {"--eval " + e + " --bogus x", "Callaudit: unknown option"},
        {"--comp " + e, "Callaudit: no evaluation track"},
        {"--eval " + e + " --comp " + bad, "Callaudit: Contigs in vcf " + bad + " are not compatible with reference"},
        {"--eval " + e + " --comp " + e + " --comp " + e, "comp track comp given twice"},
        {"--eval " + e + " --eval " + e, "eval track eval given twice"},
        {"--name x --eval " + e + " --eval " + e, "eval track x given twice"},
        {"--eval " + e + " -d " + e + " --dbsnp " + e, "comp track dbsnp given twice"},
        {"--eval " + e + " --comp " + e + " --known " + e, "--known " + e + " names no comp or dbsnp track"},
        {"--eval " + e + " --known dbsnp", "--known dbsnp names no comp or dbsnp track"},
        {"--name 'a\tb' --eval " + e, "track name \"a\tb\" holds a tab or line end"},
    };
    for (const Case& c : cases) {
        int st = 0;
        const std::string err = driver("-r " + reference() + " --algo Callaudit " + c.options + " " + out, &st);
        EXPECT_EQ(1, st) << c.options;
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.options << "\n" << err;
    }
    int st = 0;
    std::string err = driver("-r " + reference() + " --algo Callaudit --eval " + e, &st);
    EXPECT_NE(std::string::npos, err.find("Callaudit: missing output file")) << err;
    err = driver("-r " + reference() + " --algo Callaudit --eval " + e + " a.txt b.txt", &st);
    EXPECT_NE(std::string::npos, err.find("Callaudit: extra argument after output")) << err;
    err = driver("--algo Callaudit --eval " + e + " " + out, &st);
    EXPECT_NE(std::string::npos, err.find("Callaudit: Missing reference")) << err;
    EXPECT_FALSE(std::filesystem::exists(out));
    // Hidden from the list of algos, but it prints its usage when asked.
    const std::string list = run(kDriver + " --help algo 2>&1");
    EXPECT_EQ(std::string::npos, list.find("Callaudit")) << list;
    const std::string usage = run(kDriver + " --help --algo Callaudit 2>&1");
    EXPECT_NE(std::string::npos, usage.find("--algo Callaudit [algo_options] --eval eval.vcf report.txt")) << usage;
    EXPECT_NE(std::string::npos, usage.find("Track name for the next comp or eval file")) << usage;
}

// Pairing at one position: which comp record an eval record takes, and whether a comp record no
// eval record took is evaluated on its own.
TEST(CallauditRun, PairingLevels) {
    struct Case {
        const char* name;
        std::vector<std::string> eval, comp;
        const char *atComp, *concordant, *nComp;
    } cases[] = {
        {"same SNP", {rec(100, "A", "G")}, {rec(100, "A", "G")}, "1", "1", "1"},
        {"comp multi-allelic", {rec(100, "A", "G")}, {rec(100, "A", "G,T")}, "1", "1", "1"},
        {"eval ALT .", {rec(100, "A", ".")}, {rec(100, "A", "G")}, "1", "0", "1"},
        {"SNP vs indel", {rec(100, "A", "G")}, {rec(100, "A", "AT")}, "0", "0", "1"},
        {"swapped alleles", {rec(100, "A", "G")}, {rec(100, "G", "A")}, "1", "1", "1"},
        {"eval has an allele more", {rec(100, "A", "G,T")}, {rec(100, "A", "G")}, "1", "0", "1"},
        // A partial match first, then the exact one: the exact one is taken, and both comp
        // records count as seen (neither is evaluated on its own).
        {"exact after partial", {rec(100, "A", "G")}, {rec(100, "A", "T"), rec(100, "A", "G")}, "1", "1", "1"},
        {"filtered comp", {rec(100, "A", "G")}, {rec(100, "A", "G", "0/1", "LowQual")}, "0", "0", "1"},
        {"other position", {rec(100, "A", "G")}, {rec(101, "A", "G")}, "0", "0", "1"},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = "ca_pair" + std::to_string(n++);
        const std::string e = makeVcf(tag + "_e", c.eval), k = makeVcf(tag + "_c", c.comp);
        const AuditRun r = audit("--eval " + e + " --comp " + k, outPath(tag));
        ASSERT_EQ(0, r.status) << r.err;
        const auto overlap = r.tables.at("CompOverlap").row("comp", "eval", "all");
        EXPECT_EQ("1", overlap.at("nEvalVariants"));
        EXPECT_EQ(c.atComp, overlap.at("nVariantsAtComp"));
        EXPECT_EQ(c.concordant, overlap.at("nConcordant"));
        EXPECT_EQ(c.nComp, r.tables.at("ValidationReport").row("comp", "eval", "all").at("nComp"));
    }
}

// Two eval tracks, two comp tracks (named): every comp record no eval record took is evaluated
// once per eval track; strata rows come in name order; "known" only for the named known track.
TEST(CallauditRun, NamedTracks) {
    const std::string a = makeVcf("ca_tr_a", {rec(100, "A", "G"), rec(300, "A", "C")});
    const std::string b = makeVcf("ca_tr_b", {rec(300, "A", "C"), rec(400, "A", "T")});
    const std::string truth = makeVcf("ca_tr_t", {rec(100, "A", "G"), rec(200, "A", "G"), rec(300, "A", "C")});
    const std::string db = makeVcf("ca_tr_d", {rec(300, "A", "C")}, "");
    const AuditRun r = audit("--name zeta --eval " + a + " --name alpha --eval " + b + " --name truth --comp " + truth +
                            " --dbsnp " + db + " --known dbsnp",
                        outPath("ca_tracks"));
    ASSERT_EQ(0, r.status) << r.err;
    const Table& v = r.tables.at("ValidationReport");
    // Comp record 200 is seen by neither eval track: one no-call per track.
    EXPECT_EQ("1", v.row("truth", "zeta", "all").at("CompPolyEvalNoCall"));
    EXPECT_EQ("2", v.row("truth", "alpha", "all").at("CompPolyEvalNoCall"));
    EXPECT_EQ("2", v.row("truth", "zeta", "all").at("TP"));
    const Table& o = r.tables.at("CompOverlap");
    // dbsnp before truth, alpha before zeta.
    ASSERT_FALSE(o.rows.empty());
    EXPECT_EQ("dbsnp", o.rows.front()[1]);
    EXPECT_EQ("alpha", o.rows.front()[2]);
    EXPECT_EQ("truth", o.rows.back()[1]);
    EXPECT_EQ("zeta", o.rows.back()[2]);
    EXPECT_EQ("1", o.row("dbsnp", "zeta", "known").at("nEvalVariants"));
    EXPECT_EQ("1", o.row("dbsnp", "zeta", "novel").at("nEvalVariants"));
    EXPECT_TRUE(o.row("truth", "zeta", "known").empty()) << "truth is not a known track";
    EXPECT_EQ("2", o.row("truth", "zeta", "novel").at("nVariantsAtComp"));
    // The name stays in force: --name x --comp --eval names both tracks x.
    const AuditRun same = audit("--name x --comp " + truth + " --eval " + a, outPath("ca_tracks_x"));
    ASSERT_EQ(0, same.status) << same.err;
    EXPECT_EQ("2", same.tables.at("CompOverlap").row("x", "x", "all").at("nVariantsAtComp"));
}

// CountVariants classes, IndelSummary, IndelLengthHistogram, MultiallelicSummary and
// VariantSummary on one eval track whose records each fall in one class.
TEST(CallauditRun, EvaluatorEdgeCases) {
    const std::string del12 = "A" + std::string(12, 'C'), del60 = "A" + std::string(60, 'C');
    const std::string e = makeVcf(
        "ca_cls_e",
        {
            rec(100, "AT", "A", "0/1"),       // deletion
            rec(110, "A", "AT", "1/1"),       // insertion
            rec(120, "AT", "GTT", "0/1"),     // complex
            rec(130, "A", "AT,ATT", "1/2"),   // complex: two alternate alleles
            rec(140, "AC", "GT", "0/1"),      // MNP
            rec(150, "A", "*", "0/1"),        // SNP
            rec(160, "A", "A,<DEL>", "0/1"),  // symbolic only
            rec(170, "A", "G,<DEL>", "0/1"),  // mixed
            rec(180, "A", "G,T", "1/2"),      // multi-allelic SNP, comp G: partial
            rec(190, "A", "G,T", "1/2"),      // comp T,G: complete
            rec(200, del12, "A", "0/1"),      // large deletion
            rec(210, del60, "A", "0/1"),      // an SV for VariantSummary
            rec(220, "A", ".", "0/0"),        // reference locus
            rec(230, "C", "T", "./."),        // no call
        });
    const std::string k = makeVcf("ca_cls_c", {rec(180, "A", "G"), rec(190, "A", "T,G")});
    const AuditRun r = audit("--eval " + e + " --comp " + k, outPath("ca_classes"));
    ASSERT_EQ(0, r.status) << r.err;
    const auto cv = r.tables.at("CountVariants").row("comp", "eval", "all");
    const std::map<std::string, std::string> counts = {
        {"nCalledLoci", "14"}, {"nRefLoci", "1"},  {"nVariantLoci", "12"}, {"nSNPs", "4"},    {"nMNPs", "1"},
        {"nInsertions", "1"},  {"nDeletions", "3"}, {"nComplex", "2"},      {"nSymbolic", "1"}, {"nMixed", "1"},
        {"nNoCalls", "1"},     {"nHets", "11"},     {"nHomRef", "1"},       {"nHomVar", "1"},   {"nSingletons", "4"},
        {"nHomDerived", "0"},  {"nProcessedLoci", "3500"}};
    for (const auto& [column, value] : counts) EXPECT_EQ(value, cv.at(column)) << column;
    EXPECT_EQ("0.33", cv.at("insertionDeletionRatio"));

    const auto is = r.tables.at("IndelSummary").row("comp", "eval", "all");
    EXPECT_EQ("7", is.at("n_indels"));  // six indel sites, one with two alleles
    EXPECT_EQ("1", is.at("n_multiallelic_indel_sites"));
    EXPECT_EQ("4", is.at("n_insertions"));  // A>AT, AT>GTT, and AT and ATT of the multi-allelic site
    EXPECT_EQ("3", is.at("n_deletions"));
    EXPECT_EQ("2", is.at("n_large_deletions"));
    EXPECT_EQ("0", is.at("n_large_insertions"));
    EXPECT_EQ("7", is.at("n_novel_indels"));
    EXPECT_EQ("4.00", is.at("ratio_of_1_and_2_to_3_bp_insertions"));  // lengths 1, 1, 1, 2; none of 3

    const auto hist = r.tables.at("IndelLengthHistogram").find("comp", "eval", "all");
    ASSERT_EQ(20u, hist.size());
    double sum = 0;
    for (const auto& row : hist) sum += std::stod(row.at("Freq"));
    EXPECT_NEAR(1.0, sum, 0.02);
    EXPECT_EQ("-1", hist[9].at("Length"));
    EXPECT_EQ("0.50", hist[9].at("Freq"));  // AT>A of the two counted (A>AT the other)
    EXPECT_EQ("1", hist[10].at("Length"));
    EXPECT_EQ("0.50", hist[10].at("Freq"));

    const auto ms = r.tables.at("MultiallelicSummary").row("comp", "eval", "all");
    EXPECT_EQ("4", ms.at("nSNPs"));
    EXPECT_EQ("2", ms.at("nMultiSNPs"));
    EXPECT_EQ("1", ms.at("knownSNPsPartial"));
    EXPECT_EQ("1", ms.at("knownSNPsComplete"));
    EXPECT_EQ("2", ms.at("nTi"));  // A>G twice
    EXPECT_EQ("2", ms.at("nTv"));

    const auto vs = r.tables.at("VariantSummary").row("comp", "eval", "all");
    EXPECT_EQ("1", vs.at("nSamples"));
    EXPECT_EQ("2", vs.at("nSVs"));  // the 60-base deletion and the symbolic-only record
    EXPECT_EQ("2", vs.at("nSVsPerSample"));
}

// A sites-only call set: one pseudo-sample carries every variant; no genotype counts; a comp
// record whose ALT is "." is a no-call row of the validation table; zero denominators.
TEST(CallauditRun, SitesOnlyAndZeroDenominators) {
    const std::string e = makeVcf("ca_so_e", {rec(100, "A", "G", ""), rec(200, "A", "C", "")}, "");
    const std::string k = makeVcf("ca_so_c", {rec(100, "A", "."), rec(300, "A", "G")});
    const AuditRun r = audit("--eval " + e + " --comp " + k, outPath("ca_sites"));
    ASSERT_EQ(0, r.status) << r.err;
    const auto cv = r.tables.at("CountVariants").row("comp", "eval", "all");
    for (const char* c : {"nHets", "nHomVar", "nHomRef", "nNoCalls", "nSingletons"}) EXPECT_EQ("0", cv.at(c)) << c;
    EXPECT_EQ("0.00", cv.at("hetHomRatio"));
    const auto vs = r.tables.at("VariantSummary").row("comp", "eval", "all");
    EXPECT_EQ("1", vs.at("nSamples"));
    EXPECT_EQ("2", vs.at("nSNPsPerSample"));
    EXPECT_EQ("50.00", vs.at("SNPNoveltyRate"));
    const auto v = r.tables.at("ValidationReport").row("comp", "eval", "all");
    EXPECT_EQ("2", v.at("nComp"));  // the ALT "." record counts in nComp only
    EXPECT_EQ("0", v.at("TP"));
    EXPECT_EQ("1", v.at("FN"));
    EXPECT_EQ("0.00", v.at("sensitivity"));
    EXPECT_EQ("100.00", v.at("specificity"));
    EXPECT_EQ("100.00", v.at("PPV"));
    EXPECT_EQ("0.00", v.at("FDR"));
}

// The report's data line for 10 eval variants, 6 at comp, 5 concordant.
TEST(CallauditRun, ReportLayout) {
    std::vector<std::string> eval, comp;
    for (int i = 0; i < 10; ++i) eval.push_back(rec(100 + 10 * i, "A", "G"));
    for (int i = 0; i < 5; ++i) comp.push_back(rec(100 + 10 * i, "A", "G"));
    comp.push_back(rec(150, "A", "C"));
    const std::string e = makeVcf("ca_lay_e", eval), d = makeVcf("ca_lay_d", comp);
    const std::string out = outPath("ca_layout");
    const AuditRun r = audit("--eval " + e + " --dbsnp " + d, out);
    ASSERT_EQ(0, r.status) << r.err;
    const std::string text = readFile(out);
    EXPECT_NE(std::string::npos, text.find("\nCompOverlap\tdbsnp\teval\tnone\tall\t10\t4\t6\t60.00\t5\t83.33\n")) << text;
    EXPECT_EQ(0u, text.find("#:GATKReport.v1.1:8\n#:GATKTable:11:2:%s:%s:%s:%s:%s:%d:%d:%d:%.2f:%d:%.2f:;\n"
                            "#:GATKTable:CompOverlap:The overlap between eval and comp sites\n"
                            "CompOverlap\tCompRod\tEvalRod\tJexlExpression\tNovelty\tnEvalVariants\tnovelSites\t"
                            "nVariantsAtComp\tcompRate\tnConcordant\tconcordantRate\n"))
        << text;
    // "all" before "novel"; no "known" without a known track.
    const Table& o = r.tables.at("CompOverlap");
    ASSERT_EQ(2u, o.rows.size());
    EXPECT_EQ("all", o.rows[0][4]);
    EXPECT_EQ("novel", o.rows[1][4]);
    EXPECT_EQ(0u, r.tables.at("IndelLengthHistogram").rows.size());
    EXPECT_EQ(8u, r.tables.size());
}

// Without --comp or --dbsnp every eval record is still evaluated once, under the comp stratum
// "none", and the eval-only tables count every record.
TEST(CallauditRun, EvalOnly) {
    const std::string e =
        makeVcf("ca_only_e", {rec(100, "A", "G"), rec(200, "A", "AT", "1/1"), "c2\t5\t.\tC\tT\t9\tPASS\t.\tGT\t0/1"});
    const AuditRun r = audit("--eval " + e, outPath("ca_only"));
    ASSERT_EQ(0, r.status) << r.err;
    const auto o = r.tables.at("CompOverlap").row("none", "eval", "all");
    EXPECT_EQ("3", o.at("nEvalVariants"));
    EXPECT_EQ("0", o.at("nVariantsAtComp"));
    EXPECT_EQ("3", r.tables.at("CompOverlap").row("none", "eval", "novel").at("nEvalVariants"));
    const auto cv = r.tables.at("CountVariants").row("none", "eval", "all");
    EXPECT_EQ("2", cv.at("nSNPs"));
    EXPECT_EQ("1", cv.at("nInsertions"));
    EXPECT_EQ(0u, r.tables.at("ValidationReport").rows.size()) << "no comp record, nothing to validate";
}

// A record that starts before a window and reaches into it is counted once, in the window of its
// start, whatever the windows, shards and threads; the same bytes come out every time.
TEST(CallauditRun, SameBytesAtAnyThreadCountAndWindow) {
    std::vector<std::string> eval, comp;
    for (int p = 2; p < 2990; p += 37) {
        if (p > 995 && p - 37 < 995) eval.push_back(rec(995, "ACCCCCCCCCCCCCC", "A"));  // over a window edge
        eval.push_back(rec(p, p % 3 ? "A" : "ACCCCCCCCCCCCCC", p % 3 ? "G" : "A", p % 2 ? "0/1" : "1/1"));
        if (p % 5) comp.push_back(rec(p, p % 3 ? "A" : "ACCCCCCCCCCCCCC", p % 3 ? "G" : "A"));
    }
    const std::string e = makeVcf("ca_det_e", eval), k = makeVcf("ca_det_c", comp);
    std::string first;
    for (const char* t : {"-t 1", "-t 8", "-t 8 --traverse_param 1000/100", "-t 3 --traverse_param 50/7"}) {
        const std::string out = outPath("ca_det");
        const AuditRun r = audit("--eval " + e + " --comp " + k, out, t);
        ASSERT_EQ(0, r.status) << t << r.err;
        EXPECT_EQ(std::to_string(eval.size()), r.tables.at("CompOverlap").row("comp", "eval", "all").at("nEvalVariants"))
            << t;
        const std::string text = readFile(out);
        if (first.empty()) first = text;
        else EXPECT_EQ(first, text) << t;
    }
}

// A report that cannot be written in full fails the run and leaves nothing; one that cannot be
// created fails before any work.
TEST(CallauditRun, ReportWriteFailures) {
    const std::string e = makeVcf("ca_full_e", {rec(100, "A", "G")});
    int st = 0;
    std::string err = driver("-r " + reference() + " --algo Callaudit --eval " + e + " /dev/full", &st);
    EXPECT_NE(0, st);
    EXPECT_NE(std::string::npos, err.find("Callaudit: Failed to close file /dev/full")) << err;
    const std::string noDir = testsupport::sharedTempDir() + "/no/such/dir/r.txt";
    err = driver("-r " + reference() + " --algo Callaudit --eval " + e + " " + noDir, &st);
    EXPECT_EQ(1, st);
    EXPECT_NE(std::string::npos, err.find(noDir + ": No such file or directory")) << err;
    EXPECT_NE(std::string::npos, err.find("Callaudit: failed to open output file")) << err;
}

}  // namespace
