// Mixgate on small hand-made call sets over tests/data/ref.fa: the model specifications and their
// errors, the FILTER bands and cut-off, FILTER and INFO editing of a record, the header merge, and
// one fixture for each fault the join by position once had (split multiallelic records, records
// without ALT, INFO ".", a sensitivity no tranche reaches, a failing output).
#include "algo/recal/mixgate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace {

using testsupport::readFile;
using testsupport::run;
using testsupport::TempDir;
using testsupport::writeFile;

// Passed as -r on the driver command line in mixgate(). The macro is a string literal set by the
// build, so it is wrapped in std::string before the file name is appended.
const std::string kRef = std::string(MORVATEL_TEST_DATA) + "/ref.fa";
// VQSLOD and PASS are declared here with texts that differ from what the output must carry, so the
// header test can tell whose line won. The END line has to stay somewhere after the VQSLOD line:
// SpecificationErrors erases the text from the one up to the other to get calls without a VQSLOD
// declaration.
const char* kCallsHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chrA,length=250>\n"
    "##contig=<ID=chrB,length=1000>\n"
    "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n"
    "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele frequency\">\n"
    "##INFO=<ID=DB,Number=0,Type=Flag,Description=\"dbSNP\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"an older definition\">\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "##FILTER=<ID=LowQual,Description=\"Low quality\">\n"
    "##FILTER=<ID=Other,Description=\"Other\">\n"
    "##FILTER=<ID=PASS,Description=\"All filters passed, the caller's words\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
// The VQSLOD text "Log odds ratio" is the one expected in the output in place of the caller's. The
// Mixtrain command line is here so that tests can see it carried over and placed between the
// input's command lines and Mixgate's own.
const char* kRecalHeader =
    "##fileformat=VCFv4.2\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"Stop position of the interval\">\n"
    "##INFO=<ID=NEGATIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"negative\">\n"
    "##INFO=<ID=POSITIVE_TRAIN_SITE,Number=0,Type=Flag,Description=\"positive\">\n"
    "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio\">\n"
    "##INFO=<ID=culprit,Number=1,Type=String,Description=\"The worst annotation\">\n"
    "##MorvatelCommandLine.Mixtrain=<ID=Mixtrain,Version=\"1\",Date=\"d\",CommandLine=\"driver --algo Mixtrain\">\n"
    "##contig=<ID=chrA,length=250>\n"
    "##contig=<ID=chrB,length=1000>\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
const char* kTranches =
    "# Variant quality score tranches file\n"
    "# Version number 5\n"
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,accessibleTruthSites,"
    "callsAtTruthSites,truthSensitivity\n"
    "90.00,0,10,0.0,0.0,4.0000,VQSRTrancheSNP0.00to90.00,SNP,10,9,0.9\n"
    "99.00,0,10,0.0,0.0,2.0000,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.99\n"
    "99.90,0,10,0.0,0.0,0.0000,VQSRTrancheSNP99.00to99.90,SNP,10,9,0.999\n"
    "100.00,0,10,0.0,0.0,-2.0000,VQSRTrancheSNP99.90to100.00,SNP,10,10,1.0\n";

// A bgzipped, tabix-indexed VCF of header + body.
std::string indexedVcf(const TempDir& dir, const std::string& name, const std::string& header, const std::string& body) {
    // bgzip -f replaces the plain file by path.gz and tabix -f overwrites an old index, so a test
    // may reuse a name and call apply() several times in one directory. The body must be sorted by
    // position, or tabix refuses to index it.
    const std::string path = dir / name;
    writeFile(path, header + body);
    int st = 0;
    run("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz 2>&1", &st);
    // EXPECT and not ASSERT, because the ASSERT macros return without a value and do not compile
    // in a function that returns a string. After a failure here the test goes on with a path that
    // may not exist.
    EXPECT_EQ(st, 0) << name;
    return path + ".gz";
}

// What one driver run left behind. Status and err are filled for any run; body and header stay
// empty when the run wrote no output file or the output is a device, so comparing body with an
// expected text also fails on a missing file.
struct Outcome {
    int status = 0;
    std::string err;
    std::string body;    // data lines of the output
    std::string header;  // header lines of the output
};

// Runs the real driver through the shell with two threads. The args are pasted in unquoted, so the
// shell splits them at blanks and no path or value in them may hold a space or a shell character.
Outcome mixgate(const TempDir& dir, const std::string& args, const std::string& out) {
    Outcome o;
    // The / of dir / "err" binds tighter than the +, so the path is formed first and then
    // appended. Standard output is thrown away and standard error goes to a file, which keeps the
    // messages apart from the records.
    run(std::string(MORVATEL_DRIVER) + " -t 2 -r " + kRef + " --algo Mixgate " + args + " " + out + " >/dev/null 2>" +
            dir / "err",
        &o.status);
    o.err = readFile(dir / "err");
    // The prefix check keeps /dev/full from being read back: a read from that device yields zero
    // bytes without end, and the gzip call below is meant for regular files. A failed run that
    // left no file is skipped too.
    if (out.rfind("/dev/", 0) != 0 && std::filesystem::exists(out)) {
        // BGZF is a series of gzip members, so plain gzip can unpack it and the check does not
        // depend on the code under test.
        const std::string text = run("gzip -dc " + out);
        // The newline is put back after each split line, so body can be compared with an expected
        // block in one go and a header line can be searched for together with its end.
        for (const std::string& l : testsupport::splitLines(text)) (l[0] == '#' ? o.header : o.body) += l + "\n";
    }
    return o;
}

// GoogleTest builds a new fixture object for each TEST_F, so each test works in its own TempDir
// and starts with an undamaged tranches file. apply() covers runs with one recal file; tests
// needing two models, special headers or an odd output call mixgate() directly.
class MixgateFixture : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp makes GoogleTest skip the test body, so a machine without the tools
    // reports the missing program and not a string of failures that follow from it.
    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("bgzip"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        tranches = dir / "t.txt";
        writeFile(tranches, kTranches);
    }
    // Calls and recal rows on chrA; the model options with the output.
    Outcome apply(const std::string& calls, const std::string& recalRows, const std::string& modelArgs) {
        const std::string in = indexedVcf(dir, "calls.vcf", kCallsHeader, calls);
        const std::string recal = indexedVcf(dir, "recal.vcf", kRecalHeader, recalRows);
        // Without this, a run that fails before it opens its output would be judged on the records
        // of the previous apply() in the same test.
        std::filesystem::remove(dir / "out.vcf.gz");
        return mixgate(dir, "--vcf " + in + " --recal " + recal + " --tranches_file " + tranches + " " + modelArgs,
                       dir / "out.vcf.gz");
    }
    TempDir dir{"mixgate"};
    std::string tranches;
};

// --- specifications ---------------------------------------------------------------------------

TEST_F(MixgateFixture, SpecificationErrors) {
    // The calls and the recal row are well formed and match at position 10, so the failures
    // expected below come from the arguments or from the file a case swaps in.
    const std::string in = indexedVcf(dir, "calls.vcf", kCallsHeader, "chrA\t10\t.\tA\tC\t50\t.\tDP=5\n");
    const std::string recal = indexedVcf(dir, "recal.vcf", kRecalHeader, "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=1\n");
    const std::string empty = dir / "empty.txt";
    writeFile(empty, "# Variant quality score tranches file\n# Version number 5\n");
    // Without the 99.9 and 100 tranches.
    const std::string low = dir / "low.txt";
    // The cut falls at the start of the 99.90 row, the first place where that number is followed
    // by a comma. Targets 90 and 99 remain, so a request for 99.5 finds nothing at or above it.
    writeFile(low, std::string(kTranches).substr(0, std::string(kTranches).find("99.90,")));
    // A complete SNP specification. Cases append one bad key or value to it, or pair it with a
    // second model, so that a single thing is wrong at a time.
    const std::string snp = "var_type=SNP,recal=" + recal + ",tranches_file=" + tranches;
    const std::string base = "--vcf " + in + " ";
    // Damaged tranches files: a NaN threshold, an infinite target, a line cut short, words after
    // a line, the file cut inside a tranche line and inside its column line.
    const std::string t = kTranches;
    // Replaces the first occurrence of a piece of the tranches text and writes the result under a
    // new name, leaving the shared file alone. If the piece is not there, find gives npos and
    // replace throws std::out_of_range, so a change to kTranches cannot silently turn a damaged
    // file into a good one.
    const auto damage = [&](const std::string& name, const std::string& from, const std::string& to) {
        std::string text = t;
        text.replace(text.find(from), from.size(), to);
        writeFile(dir / name, text);
        return dir / name;
    };
    const std::string nanLod = damage("nan.txt", "0.0,0.0000,VQSR", "0.0,nan,VQSR");
    const std::string hugeTarget = damage("huge.txt", "90.00,0,10", "1e999,0,10");
    // Cuts the 99.00 row down to 4 of its 11 fields but keeps its newline. That makes it a
    // malformed line, reported differently from the row in cut.txt, which ends with the file.
    const std::string damaged = damage("damaged.txt", "99.00,0,10,0.0,0.0,2.0000,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.99",
                                       "99.00,0,10,0.0");
    const std::string trailing = damage("trailing.txt", "SNP,10,10,1.0\n", "SNP,10,10,1.0 x\n");
    // 1e308 is finite as a double, so it gets past the check that catches nan and 1e999. It does
    // not fit the 32-bit Float of VCF, whose limit is about 3.4e38, and that is the separate
    // message expected.
    const std::string hugeLod = damage("hugelod.txt", "0.0,4.0000,VQSR", "0.0,1e308,VQSR");
    const std::string repeated = dir / "repeated.txt";
    writeFile(repeated, t + "99.00,0,10,0.0,0.0,3.0000,VQSRTrancheSNP90.00to99.00,SNP,10,9,0.99\n");
    const std::string cut = dir / "cut.txt";
    // Twenty characters into the 99.00 row is "99.00,0,10,0.0,0.0,2": the file stops in the middle
    // of the threshold with no newline. The missing line end is what marks it as truncated.
    writeFile(cut, t.substr(0, t.find("99.00,0,10") + 20));
    std::string noVqslod = kCallsHeader;
    // Removes the VQSLOD line alone, as the END line follows it directly. An ordinary call file
    // used as the recal file by mistake is meant to be caught by that missing declaration.
    noVqslod.erase(noVqslod.find("##INFO=<ID=VQSLOD"), noVqslod.find("##INFO=<ID=END") - noVqslod.find("##INFO=<ID=VQSLOD"));
    const std::string plainCalls = indexedVcf(dir, "plain.vcf", noVqslod, "chrA\t10\t.\tA\tC\t50\t.\tDP=5\n");
    const std::string cutHeader = dir / "cuthead.txt";
    // The newline is added after the cut, so the column line is short but complete. The expected
    // complaint is then the lack of tranche lines and not a truncated line.
    writeFile(cutHeader, t.substr(0, t.find("minVQSLod")) + "\n");
    // Each string in said must occur somewhere in standard error. They are searched for
    // separately, so their order and the text between them are not tested.
    struct Case {
        const char* what;
        std::string args;
        std::vector<std::string> said;
    };
    // The cases run from errors in a specification, through clashes between options, to faults
    // inside the files. Note that var_type=snp collides with var_type=SNP, since case is ignored,
    // and that BOTH collides with SNP because it covers the same records. The last case leaves out
    // base to drop the input.
    const std::vector<Case> cases = {
        {"unknown key", base + "--vqsr_model " + snp + ",colour=red",
         {"Error: recal_mode: Unknown param colour\n", "Mixgate: Failed to parse recal model \"" + snp + ",colour=red\""}},
        {"missing key", base + "--vqsr_model var_type=SNP,recal=" + recal,
         {"Error: recal_mode: Missing param tranches_file\n"}},
        {"MNP", base + "--vqsr_model var_type=MNP,recal=" + recal + ",tranches_file=" + tranches,
         {"Error: recal_mode: Invalid var_type value MNP\n"}},
        {"sensitivity range", base + "--vqsr_model " + snp + ",sensitivity=100.5",
         {"Error: recal_mode: sensitivity val 100.5 is out of range [0.000000, 100.000000]\n"}},
        {"sensitivity text", base + "--vqsr_model " + snp + ",sensitivity=99x",
         {"Error: recal_mode: Invalid sensitivity value 99x\n"}},
        {"two SNP models", base + "--vqsr_model " + snp + " --vqsr_model var_type=snp,recal=" + recal +
                               ",tranches_file=" + tranches,
         {"Error: Mixgate: Duplicated vqsr model for var_type SNP\n"}},
        {"SNP with BOTH", base + "--vqsr_model " + snp + " --vqsr_model var_type=BOTH,recal=" + recal +
                              ",tranches_file=" + tranches,
         {"Error: Mixgate: vqsr model for var_type BOTH is conflicting with some other vqsr model var_type SNP\n"}},
        {"model with single option", base + "--vqsr_model " + snp + " --sensitivity 99",
         {"are exclusive"}},
        {"single options incomplete", base + "--recal " + recal, {"Error: Mixgate: Missing param tranches_file\n",
                                                                  "Error: Mixgate: Failed to parse recal model\n"}},
        {"sensitivity with cutoff", base + "--recal " + recal + " --tranches_file " + tranches +
                                        " --sensitivity 99 --vqslod_cutoff 0",
         {"Error: Mixgate: Cannot set both --sensitivity and --vqslod_cutoff\n",
          "Error: Mixgate: Failed to load vqsr model\n"}},
        {"sensitivity above every target", base + "--recal " + recal + " --tranches_file " + low +
                                               " --sensitivity 99.5",
         {"Mixgate: no tranche in the tranches file " + low + " reaches the truth sensitivity 99.5"}},
        {"tranche mode on an empty tranches file", base + "--recal " + recal + " --tranches_file " + empty +
                                                       " --sensitivity 90",
         {"Mixgate: the tranches file " + empty + " holds no tranche line"}},
        {"a nan threshold", base + "--recal " + recal + " --tranches_file " + nanLod + " --sensitivity 90",
         {"Unsupported tranche file " + nanLod + " line 6: a value that is not a finite number"}},
        {"a target of 1e999", base + "--recal " + recal + " --tranches_file " + hugeTarget + " --sensitivity 90",
         {"Unsupported tranche file " + hugeTarget + " line 4: a value that is not a finite number"}},
        {"a damaged tranche line", base + "--recal " + recal + " --tranches_file " + damaged + " --sensitivity 90",
         {"Unsupported tranche file " + damaged + " line 5: not 11 comma-separated tranche fields"}},
        {"words after a tranche", base + "--recal " + recal + " --tranches_file " + trailing + " --sensitivity 90",
         {"Unsupported tranche file " + trailing + " line 7: text after the 11 tranche fields"}},
        {"a minVQSLod of 1e308", base + "--recal " + recal + " --tranches_file " + hugeLod + " --sensitivity 90",
         {"Unsupported tranche file " + hugeLod + " line 4: a minVQSLod beyond the range of VCF Float values"}},
        {"a target on two rows", base + "--recal " + recal + " --tranches_file " + repeated + " --sensitivity 99",
         {"Unsupported tranche file " + repeated + " line 8: target 99.00 repeats line 5 with other values"}},
        {"a cut-off tranches file", base + "--recal " + recal + " --tranches_file " + cut + " --sensitivity 90",
         {"Unsupported tranche file " + cut + " line 5: the file ends inside this line (truncated)"}},
        {"a cut-off column line", base + "--recal " + recal + " --tranches_file " + cutHeader + " --sensitivity 90",
         {"Mixgate: the tranches file " + cutHeader + " holds no tranche line"}},
        {"the calls as the recal file", base + "--recal " + plainCalls + " --tranches_file " + tranches + " --sensitivity 90",
         {"Mixgate: the recal file " + plainCalls + " declares no VQSLOD INFO field"}},
        {"no input", "--recal " + recal + " --tranches_file " + tranches, {"Mixgate: missing input vcf file"}},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir / "out.vcf.gz");
        const Outcome o = mixgate(dir, c.args, dir / "out.vcf.gz");
        EXPECT_NE(o.status, 0) << c.what;
        for (const std::string& s : c.said) EXPECT_NE(o.err.find(s), std::string::npos) << c.what << ": " << o.err;
        // A refused run must leave no output behind, not even a file with a header alone, because
        // a later step could take it for a finished result.
        EXPECT_FALSE(std::filesystem::exists(dir / "out.vcf.gz")) << c.what;
    }
}

// Calls the parser directly for what the driver runs cannot show: the stored values. SNP and INDEL
// behave as bits here, so indel gives 2 and BOTH gives 3, which is 1 + 2.
TEST(MixgateSpec, AcceptedSpecifications) {
    VqsrModel m;
    ASSERT_TRUE(parseModelSpec(m, {{"var_type", "indel"}, {"recal", "r"}, {"tranches_file", "t"}, {"sensitivity", "99.5"}}));
    EXPECT_EQ(m.var_type, 2);
    EXPECT_EQ(m.recal, "r");
    EXPECT_EQ(m.tranches_file, "t");
    EXPECT_EQ(m.sensitivity, 99.5);
    // The lowest finite double is what the cut-off holds when the specification does not set one.
    // Code that tells the two modes apart must treat this value as unset.
    EXPECT_EQ(m.vqslod_cutoff, -1.7976931348623157e308);
    VqsrModel c;
    ASSERT_TRUE(parseModelSpec(c, {{"var_type", "BOTH"}, {"recal", "r"}, {"tranches_file", "t"}, {"vqslod_cutoff", "-1.5"}}));
    EXPECT_EQ(c.var_type, 3);
    EXPECT_EQ(c.vqslod_cutoff, -1.5);
    // Giving vqslod_cutoff without a sensitivity selects cut-off mode, in which FILTER comes from
    // that one number and not from the tranche bands.
    EXPECT_FALSE(c.trancheMode());
}

// The header merge needs the ID key of a structured line and not text that looks like one. "ID=X"
// within a quoted Description does not count, and an escaped quote does not end the quoted part,
// so the third line gives Z and not Q. A line without an ID gives an empty string, and the final
// newline is optional.
TEST(MixgateSpec, HeaderLineId) {
    const std::vector<std::pair<const char*, const char*>> cases = {
        {"##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth\">\n", "DP"},
        {"##FILTER=<Description=\"a, ID=X, quoted\",ID=Y>\n", "Y"},
        {"##FILTER=<Description=\"say \\\"ID=Q,\\\" here\",ID=Z>", "Z"},
        {"##INFO=<Number=1>\n", ""},
        {"##source=tool\n", ""},
        {"##INFO=<ID=last>\n", "last"},
    };
    for (const auto& [line, id] : cases) EXPECT_EQ(headerLineId(line), id) << line;
}

// --- FILTER choice and editing ----------------------------------------------------------------

std::unique_ptr<Tranche> tranche(const char* name, double target, double minLod) {
    return std::make_unique<Tranche>(name, target, minLod, 0, 0, 0, 0, 1, 0, 0);
}

// The lower edge of a band belongs to it. With sensitivity 99, 2 passes and 1.999 falls into
// T99.9, which covers 0 <= x < 2; -0.001 falls into T100, which covers -2 <= x < 0; and -2.01 is
// below the last threshold, so it gets that tranche's name with a plus sign.
TEST(MixgateFilter, ChooseFilterAtBandEdges) {
    VqsrModel m;
    // The model holds its tranches in the reverse order of the file: highest target first. A
    // tranche list built by hand has to keep that order to match what these expectations rest on.
    m.sensitivity = 99;
    // Descending target, ascending minVQSLod.
    m.tranches.push_back(tranche("T100", 100, -2));
    m.tranches.push_back(tranche("T99.9", 99.9, 0));
    m.tranches.push_back(tranche("T99", 99, 2));
    const std::vector<std::pair<double, const char*>> cases = {
        {5, "PASS"},     {2, "PASS"},     {1.999, "T99.9"}, {0, "T99.9"},  {-0.001, "T100"},
        {-2, "T100"},    {-2.01, "T100+"}, {-1e300, "T100+"}, {NAN, "T100+"}, {INFINITY, "PASS"},
    };
    for (const auto& [x, want] : cases) EXPECT_EQ(chooseFilter(m, x), want) << x;

    // When the requested sensitivity is the only tranche there is no band between passing and
    // failing, so a score goes straight from PASS at -2 to T100+ below it.
    VqsrModel one;
    one.sensitivity = 100;
    one.tranches.push_back(tranche("T100", 100, -2));
    EXPECT_EQ(chooseFilter(one, -2), "PASS");
    EXPECT_EQ(chooseFilter(one, -2.5), "T100+");

    VqsrModel cut;
    cut.vqslod_cutoff = 0.5;
    cut.tranches.push_back(tranche("T100", 100, -2));  // ignored in cut-off mode
    // NaN passes here but gets T100+ in tranche mode above. A comparison with NaN is false, so the
    // result depends on whether the code asks "below the cut-off" or "at or above the threshold";
    // turning either test round changes what happens to NaN.
    const std::vector<std::pair<double, const char*>> cutCases = {
        {0.5, "PASS"}, {0.49, "LOW_VQSLOD"}, {-3, "LOW_VQSLOD"}, {NAN, "PASS"}};
    for (const auto& [x, want] : cutCases) EXPECT_EQ(chooseFilter(cut, x), want) << x;
}

// No filters, ".", an empty name and PASS in any case all mean "nothing failed yet" and give way
// to the new name. A real filter stays in front, even when PASS is added after it, and a name
// already present is not added twice.
TEST(MixgateFilter, AddFilter) {
    struct Case {
        std::vector<std::string> before;
        const char* name;
        std::vector<std::string> after;
    };
    const std::vector<Case> cases = {
        {{}, "PASS", {"PASS"}},
        {{"."}, "T1", {"T1"}},
        {{"pass"}, "T1", {"T1"}},
        {{""}, "LOW_VQSLOD", {"LOW_VQSLOD"}},
        {{"LowQual"}, "PASS", {"LowQual", "PASS"}},
        {{"LowQual", "T1"}, "T1", {"LowQual", "T1"}},
        {{"LowQual", "Other"}, "T1", {"LowQual", "Other", "T1"}},
    };
    for (const Case& c : cases) {
        ParsedRecord r;
        r.filters = c.before;
        r.addFilter(c.name);
        EXPECT_EQ(r.filters, c.after) << c.name;
    }
}

// A parse and format round trip. INFO keys come out in byte order, of a repeated key the last
// value stays (B=1;A=2;B=3 gives A=2;B=3), and a carriage return at the line end is dropped. An
// empty FILTER is written as PASS while "." stays "."; the sample columns pass through as they
// are.
TEST(MixgateFilter, RecordLineKeepsColumnsAndSortsInfo) {
    struct Case {
        std::string line, want;
    };
    const std::vector<Case> cases = {
        {"c1\t5\trs1\tA\tC\t30\t.\tDP=5;AF=0.5;DB", "c1\t5\trs1\tA\tC\t30\t.\tAF=0.5;DB;DP=5\n"},
        {"c1\t5\t.\tA\tC\t.\tLowQual\t.", "c1\t5\t.\tA\tC\t.\tLowQual\t.\n"},
        {"c1\t5\t.\tA\tC\t.\t\tX=1\tGT:DP\t0/1:3\t1/1:4\n", "c1\t5\t.\tA\tC\t.\tPASS\tX=1\tGT:DP\t0/1:3\t1/1:4\n"},
        {"c1\t5\t.\tA\tC\t.\t.\tB=1;A=2;B=3\r\n", "c1\t5\t.\tA\tC\t.\t.\tA=2;B=3\n"},
    };
    for (const Case& c : cases) {
        // A private copy is handed to parse, so the table's line stays intact for the failure
        // message. It is declared before the event and the record and so outlives both, whatever
        // they keep pointing to.
        std::string text = c.line;
        VCFCache::Event e;
        ASSERT_EQ(e.parse(text.data()), 0) << c.line;
        ParsedRecord r;
        r.parse(&e);
        std::string out;
        r.format(out);
        EXPECT_EQ(out, c.want) << c.line;
    }
}

// --- the run: FILTER, INFO and the header -------------------------------------------------------

TEST_F(MixgateFixture, TranchesAndInputFilters) {
    const std::string calls =
        "chrA\t10\t.\tA\tC\t50\t.\tDP=5;AF=0.5;DB\n"             // band 99.9
        "chrA\t20\t.\tA\tC\t50\tPASS\tDP=5\n"                     // passes
        "chrA\t30\t.\tA\tC\t50\tLowQual\tDP=5\n"                  // not ignored: FILTER kept
        "chrA\t40\t.\tA\tC\t50\tLowQual;Other\tDP=5\n"            // one filter not ignored
        "chrA\t50\t.\tAC\tGT\t50\t.\tDP=5\n"                      // MNP: the SNP model
        "chrA\t60\t.\tA\tAT\t50\t.\tDP=5\n"                       // indel: no INDEL model
        "chrA\t70\t.\tA\tC\t50\t.\tDP=5;VQSLOD=-9\n"              // its own VQSLOD wins
        "chrA\t80\t.\tA\tC\t50\t.\tDP=5\n"                        // no recal row: unchanged
        "chrA\t90\t.\tA\tC\t50\t.\tDP=5;END=95\n";                // END differs: no recal values
    // Rows match a call by position and END, where a call without its own END takes it from the
    // length of REF: AC at 50 ends at 51. The call at 90 states END=95, so the row with END=90 is
    // not its own.
    const std::string recal =
        "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=1.0000;culprit=DP\n"
        "chrA\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;POSITIVE_TRAIN_SITE;VQSLOD=3.0000;culprit=DP\n"
        "chrA\t30\t.\tN\t<VQSR>\t.\t.\tEND=30;VQSLOD=3.0000;culprit=DP\n"
        "chrA\t40\t.\tN\t<VQSR>\t.\t.\tEND=40;VQSLOD=-5.0000;culprit=DP\n"
        "chrA\t50\t.\tN\t<VQSR>\t.\t.\tEND=51;VQSLOD=-1.0000;culprit=QD\n"
        "chrA\t60\t.\tN\t<VQSR>\t.\t.\tEND=60;VQSLOD=-5.0000;culprit=DP\n"
        "chrA\t70\t.\tN\t<VQSR>\t.\t.\tEND=70;VQSLOD=5.0000;culprit=FS\n"
        "chrA\t90\t.\tN\t<VQSR>\t.\t.\tEND=90;VQSLOD=5.0000;culprit=FS\n";
    // LowQual is on the ignore list, so the record at 30 is still judged and PASS is appended to
    // its LowQual. Other is not on the list, so the record at 40 is left alone, INFO included,
    // although its recal row scores -5.
    const Outcome o = apply(calls, recal, "--sensitivity 99 --ignore_input_filters LowQual,.");
    ASSERT_EQ(o.status, 0) << o.err;
    // At sensitivity 99 a score of 2 or more passes: 1 falls in the 99.00 to 99.90 band and -1 in
    // the one below. The record at 70 is judged on its own -9 and not on the row's 5, yet still
    // takes culprit from that row. The key culprit sorts last because lower case follows upper
    // case in byte order.
    EXPECT_EQ(o.body,
              "chrA\t10\t.\tA\tC\t50\tVQSRTrancheSNP99.00to99.90\tAF=0.5;DB;DP=5;VQSLOD=1.0000;culprit=DP\n"
              "chrA\t20\t.\tA\tC\t50\tPASS\tDP=5;POSITIVE_TRAIN_SITE;VQSLOD=3.0000;culprit=DP\n"
              "chrA\t30\t.\tA\tC\t50\tLowQual;PASS\tDP=5;VQSLOD=3.0000;culprit=DP\n"
              "chrA\t40\t.\tA\tC\t50\tLowQual;Other\tDP=5\n"
              "chrA\t50\t.\tAC\tGT\t50\tVQSRTrancheSNP99.90to100.00\tDP=5;VQSLOD=-1.0000;culprit=QD\n"
              "chrA\t60\t.\tA\tAT\t50\t.\tDP=5\n"
              "chrA\t70\t.\tA\tC\t50\tVQSRTrancheSNP99.90to100.00+\tDP=5;VQSLOD=-9;culprit=FS\n"
              "chrA\t80\t.\tA\tC\t50\t.\tDP=5\n"
              "chrA\t90\t.\tA\tC\t50\t.\tDP=5;END=95\n");
    // The header: the bands of the kept tranches, the built-in PASS, the recal file's VQSLOD.
    for (const char* line :
         {"##FILTER=<ID=PASS,Description=\"Passed all filters\">\n",
          "##FILTER=<ID=VQSRTrancheSNP99.00to99.90,Description=\"Truth sensitivity tranche level for SNP model at VQS Lod: "
          "0.000000 <= x < 2.000000\">\n",
          "##FILTER=<ID=VQSRTrancheSNP99.90to100.00,Description=\"Truth sensitivity tranche level for SNP model at VQS "
          "Lod: -2.000000 <= x < 0.000000\">\n",
          "##FILTER=<ID=VQSRTrancheSNP99.90to100.00+,Description=\"Truth sensitivity tranche level for SNP model at VQS "
          "Lod < -2.000000\">\n",
          "##FILTER=<ID=LowQual,Description=\"Low quality\">\n",
          "##INFO=<ID=VQSLOD,Number=1,Type=Float,Description=\"Log odds ratio\">\n",
          "##MorvatelCommandLine.Mixtrain=<ID=Mixtrain,Version=\"1\",Date=\"d\",CommandLine=\"driver --algo Mixtrain\">\n"})
        EXPECT_NE(o.header.find(line), std::string::npos) << line << o.header;
    EXPECT_EQ(o.header.find("the caller's words"), std::string::npos);
    // This tranche is the one whose threshold makes records pass, so its name can appear in no
    // FILTER column and must not be declared.
    EXPECT_EQ(o.header.find("VQSRTrancheSNP90.00to99.00"), std::string::npos);
    // Without command lines in the input, ours follow the FILTER and INFO lines, just before #CHROM.
    const size_t mixgateLine = o.header.find("##MorvatelCommandLine.Mixgate=<ID=Mixgate,Version=");
    // An ASSERT, because the position is used as the start of the next search and would mean
    // nothing if the line were absent.
    ASSERT_NE(mixgateLine, std::string::npos);
    EXPECT_GT(mixgateLine, o.header.find("##INFO=<ID=culprit"));
    // The character after the line's newline must be the start of #CHROM, which shows that nothing
    // comes between the two.
    EXPECT_EQ(o.header.find("\n", mixgateLine) + 1, o.header.find("#CHROM"));
    int st = 0;
    // The order of the redirections matters: standard error is first tied to the captured pipe and
    // then standard output alone is sent to /dev/null. Reversed, both would be lost. bcftools
    // warns about undeclared tags, so empty text also shows that the header covers the names in
    // the records.
    const std::string err = run("bcftools view " + dir / "out.vcf.gz" + " 2>&1 >/dev/null", &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(err, "");
}

// A sensitivity the file has no row for filters at the next tranche up, and says which.
TEST_F(MixgateFixture, SensitivityWithoutItsRowUsesTheNextTrancheUp) {
    const std::string calls = "chrA\t10\t.\tA\tC\t50\t.\tDP=5\nchrA\t20\t.\tA\tC\t50\t.\tDP=5\n"
                              "chrA\t30\t.\tA\tC\t50\t.\tDP=5\n";
    // The scores 1, 3 and 5 lie between the thresholds 0, 2 and 4. One record passes at target 90,
    // two at 99 and three at 99.9, so using the wrong tranche changes the body.
    const std::string recal = "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=1.0000;culprit=DP\n"
                              "chrA\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=3.0000;culprit=DP\n"
                              "chrA\t30\t.\tN\t<VQSR>\t.\t.\tEND=30;VQSLOD=5.0000;culprit=DP\n";
    // The part of the message shared by all fallbacks. Searching for it alone is how the case with
    // an exact row proves that nothing was said.
    const std::string cut = "; using the tranche at ";
    struct Case {
        const char* sensitivity;
        const char* same;  // the sensitivity whose row gives the same records
        std::string said;  // "" says nothing
    } cases[] = {
        {"99", "99", ""},
        {"95", "99", cut + "99.00 (VQSRTrancheSNP90.00to99.00): records pass at VQSLOD >= 2.0000"},
        {"99.5", "99.9", cut + "99.90 (VQSRTrancheSNP99.00to99.90): records pass at VQSLOD >= 0.0000"},
        {"0", "90", cut + "90.00 (VQSRTrancheSNP0.00to90.00): records pass at VQSLOD >= 4.0000"},
    };
    for (const Case& c : cases) {
        const Outcome o = apply(calls, recal, std::string("--sensitivity ") + c.sensitivity);
        ASSERT_EQ(o.status, 0) << c.sensitivity << "\n" << o.err;
        // Overwrites the files of the run before it. That is harmless, since Outcome holds the
        // text itself and not paths.
        const Outcome same = apply(calls, recal, std::string("--sensitivity ") + c.same);
        EXPECT_EQ(o.body, same.body) << c.sensitivity;
        // The requested number is expected as it was typed ("99.5"), whereas the tranche's target
        // is printed with two decimals ("99.90").
        const size_t at = o.err.find("Mixgate: the tranches file " + tranches + " holds no tranche at truth sensitivity " +
                                     c.sensitivity + cut);
        if (c.said.empty()) {
            EXPECT_EQ(o.err.find(cut), std::string::npos) << c.sensitivity << "\n" << o.err;
        } else {
            EXPECT_NE(at, std::string::npos) << c.sensitivity << "\n" << o.err;
            EXPECT_NE(o.err.find(c.said), std::string::npos) << c.sensitivity << "\n" << o.err;
        }
    }
}

TEST_F(MixgateFixture, CutoffModeAndTwoModels) {
    const std::string calls =
        "chrA\t10\t.\tA\tC\t50\t.\tDP=5\n"
        "chrA\t20\t.\tA\tAT\t50\t.\tDP=5\n"
        "chrA\t30\t.\tA\tC,AT\t50\t.\tDP=5\n";  // SNP and indel alleles: the INDEL model
    // The record at 30 has a row in both recal files, 9 for SNP and -9 for INDEL, so LOW_VQSLOD
    // there can only come from the INDEL model. At 10 and 20 the score is 0.5 in both files: below
    // the SNP cut-off of 1 but above the INDEL cut-off of 0, which shows that each model uses its
    // own.
    const std::string snpRecal = "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=0.5000;culprit=DP\n"
                                 "chrA\t30\t.\tN\t<VQSR>\t.\t.\tEND=30;VQSLOD=9.0000;culprit=DP\n";
    const std::string in = indexedVcf(dir, "calls.vcf", kCallsHeader, calls);
    const std::string snp = indexedVcf(dir, "snp.vcf", kRecalHeader, snpRecal);
    const std::string indel = indexedVcf(dir, "indel.vcf", kRecalHeader,
                                         "chrA\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=0.5000;culprit=FS\n"
                                         "chrA\t30\t.\tN\t<VQSR>\t.\t.\tEND=30;VQSLOD=-9.0000;culprit=FS\n");
    const Outcome o = mixgate(dir,
                              "--vcf " + in + " --vqsr_model var_type=SNP,recal=" + snp + ",tranches_file=" + tranches +
                                  ",vqslod_cutoff=1 --vqsr_model var_type=INDEL,recal=" + indel +
                                  ",tranches_file=" + tranches + ",vqslod_cutoff=0",
                              dir / "out.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.body,
              "chrA\t10\t.\tA\tC\t50\tLOW_VQSLOD\tDP=5;VQSLOD=0.5000;culprit=DP\n"
              "chrA\t20\t.\tA\tAT\t50\tPASS\tDP=5;VQSLOD=0.5000;culprit=FS\n"
              "chrA\t30\t.\tA\tC,AT\t50\tLOW_VQSLOD\tDP=5;VQSLOD=-9.0000;culprit=FS\n");
    // One LOW_VQSLOD line: the first model's.
    EXPECT_NE(o.header.find("##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < 1.000000\">\n"), std::string::npos);
    // Both models write the same name, LOW_VQSLOD, and a FILTER ID may be declared just once in a
    // VCF header. The second model's cut-off therefore does not appear in the header, though it is
    // applied to the records.
    EXPECT_EQ(o.header.find("VQSLOD < 0.000000"), std::string::npos);
}

// Lines longer than a read buffer stay whole: a long command line in the input's block, a long
// INFO definition in the recal file, a long meta line.
TEST_F(MixgateFixture, HeaderLinesOver4095Bytes) {
    const std::string longText(6000, 'x');
    // The extra lines go in before #CHROM, which must remain the last header line. insert works on
    // a temporary string, and the result is copied into header before that temporary is gone.
    const std::string header = std::string(kCallsHeader).insert(
        std::string(kCallsHeader).find("#CHROM"),
        "##source=" + longText + "\n##MorvatelCommandLine.Weftcall=<ID=Weftcall,CommandLine=\"" + longText +
            "\">\n##INFO=<ID=LONG,Number=1,Type=String,Description=\"" + longText + "\">\n");
    const std::string recalHeader = std::string(kRecalHeader).insert(
        std::string(kRecalHeader).find("#CHROM"),
        "##INFO=<ID=RLONG,Number=1,Type=String,Description=\"" + longText + "\">\n");
    const std::string in = indexedVcf(dir, "calls.vcf", header, "chrA\t10\t.\tA\tC\t50\t.\tDP=5\n");
    const std::string recal =
        indexedVcf(dir, "recal.vcf", recalHeader, "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=1;culprit=DP\n");
    const Outcome o = mixgate(dir, "--vcf " + in + " --recal " + recal + " --tranches_file " + tranches,
                              dir / "out.vcf.gz");
    ASSERT_EQ(o.status, 0) << o.err;
    const std::vector<std::string> lines = testsupport::splitLines(o.header);
    // Compares whole lines: a line broken at a buffer edge counts 0 and one written twice counts
    // 2, so 1 means both intact and unique.
    auto count = [&](const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(count("##source=" + longText), 1);
    EXPECT_EQ(count("##MorvatelCommandLine.Weftcall=<ID=Weftcall,CommandLine=\"" + longText + "\">"), 1);
    EXPECT_EQ(count("##INFO=<ID=LONG,Number=1,Type=String,Description=\"" + longText + "\">"), 1);
    EXPECT_EQ(count("##INFO=<ID=RLONG,Number=1,Type=String,Description=\"" + longText + "\">"), 1);
    // Our command lines right after the input's block, not inside a long line.
    size_t weft = 0;
    while (weft < lines.size() && lines[weft].rfind("##MorvatelCommandLine.Weftcall", 0) != 0) ++weft;
    // Guards the two lookups below. If the Weftcall line is missing, the loop stops at the end of
    // the vector and this fails before anything is read past it.
    ASSERT_LT(weft + 2, lines.size());
    EXPECT_EQ(lines[weft + 1].rfind("##MorvatelCommandLine.Mixtrain", 0), 0u);
    EXPECT_EQ(lines[weft + 2].rfind("##MorvatelCommandLine.Mixgate", 0), 0u);
    int st = 0;
    EXPECT_EQ(run("bcftools view " + dir / "out.vcf.gz" + " 2>&1 >/dev/null", &st), "");
}

// --- one fixture per mended fault -------------------------------------------------------------

// Records split from one multiallelic site share POS and END: each takes its own recal row, in
// order; where the numbers differ none takes another's value and the run says how many.
TEST_F(MixgateFixture, SplitRecordsTakeTheirOwnVqslod) {
    const std::string calls =
        "chrA\t10\t.\tA\tC\t50\t.\tDP=5\n"
        "chrA\t10\t.\tA\tAT\t50\t.\tDP=5\n"   // other class: the INDEL model would take it
        "chrA\t10\t.\tA\tG\t50\t.\tDP=6\n"
        "chrA\t20\t.\tA\tC\t50\t.\tDP=5\n"
        "chrA\t20\t.\tA\tG\t50\t.\tDP=6\n";
    // At 10 there are two rows and two records of the SNP class, so they pair in file order: C
    // takes 5 and G takes -5. The insertion between them is not counted, or the numbers would not
    // agree. At 20 one row faces two records, so neither takes it and both enter the warning's
    // count of 2.
    const std::string recal =
        "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=5.0000;culprit=DP\n"
        "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=-5.0000;culprit=FS\n"
        "chrA\t20\t.\tN\t<VQSR>\t.\t.\tEND=20;VQSLOD=5.0000;culprit=DP\n";
    const Outcome o = apply(calls, recal, "--vqslod_cutoff 0");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.body,
              "chrA\t10\t.\tA\tC\t50\tPASS\tDP=5;VQSLOD=5.0000;culprit=DP\n"
              "chrA\t10\t.\tA\tAT\t50\t.\tDP=5\n"
              "chrA\t10\t.\tA\tG\t50\tLOW_VQSLOD\tDP=6;VQSLOD=-5.0000;culprit=FS\n"
              "chrA\t20\t.\tA\tC\t50\t.\tDP=5\n"
              "chrA\t20\t.\tA\tG\t50\t.\tDP=6\n");
    EXPECT_NE(o.err.find("Warning: Mixgate: 2 records of "), std::string::npos) << o.err;
}

TEST_F(MixgateFixture, RecordsWithoutAltKeptUnchanged) {
    const std::string calls =
        "chrA\t10\t.\tA\t.\t50\t.\tDP=5;AF=0.5\n"
        "chrA\t11\t.\tA\tA\t50\tLowQual\tZ=1;B=2\n"
        "chrA\t12\t.\tA\tC\t50\t.\tDP=5\n";
    // Rows with -5 exist at 10 and 11, so a join would show up as LOW_VQSLOD. LowQual is ignored,
    // so it is not what protects the record at 11: its ALT equals its REF. Its INFO stays Z=1;B=2,
    // unsorted, which shows that the line is passed through and not rebuilt.
    const std::string recal = "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=-5.0000;culprit=DP\n"
                              "chrA\t11\t.\tN\t<VQSR>\t.\t.\tEND=11;VQSLOD=-5.0000;culprit=DP\n"
                              "chrA\t12\t.\tN\t<VQSR>\t.\t.\tEND=12;VQSLOD=5.0000;culprit=DP\n";
    const Outcome o = apply(calls, recal, "--vqslod_cutoff 0 --ignore_input_filters LowQual");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.body, "chrA\t10\t.\tA\t.\t50\t.\tDP=5;AF=0.5\n"
                      "chrA\t11\t.\tA\tA\t50\tLowQual\tZ=1;B=2\n"
                      "chrA\t12\t.\tA\tC\t50\tPASS\tDP=5;VQSLOD=5.0000;culprit=DP\n");
    // An empty ALT column: bcftools refuses to write one, so the line is made by hand, uncompressed.
    const std::string plain = dir / "plain.vcf";
    writeFile(plain, std::string(kCallsHeader) + "chrA\t10\t.\tA\t\t50\t.\tDP=5\nchrA\t12\t.\tA\tC\t50\t.\tDP=5\n");
    int st = 0;
    run("bgzip -f " + plain + " && tabix -f -p vcf " + plain + ".gz", &st);
    ASSERT_EQ(st, 0);
    const std::string recalFile = indexedVcf(dir, "recal2.vcf", kRecalHeader, recal);
    // The apply() above left its output under this name.
    std::filesystem::remove(dir / "out.vcf.gz");
    const Outcome e = mixgate(dir, "--vcf " + plain + ".gz --recal " + recalFile + " --tranches_file " + tranches,
                              dir / "out.vcf.gz");
    ASSERT_EQ(e.status, 0) << e.err;
    EXPECT_EQ(e.body, "chrA\t10\t.\tA\t\t50\t.\tDP=5\n"
                      "chrA\t12\t.\tA\tC\t50\tPASS\tDP=5;VQSLOD=5.0000;culprit=DP\n");
}

TEST_F(MixgateFixture, DotInfoIsEmpty) {
    const std::string calls = "chrA\t10\t.\tA\tC\t50\t.\t.\n"
                              "chrA\t20\t.\tA\tC\t50\t.\t.\n";
    const std::string recal = "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;NEGATIVE_TRAIN_SITE;VQSLOD=-1.0000;culprit=DP\n";
    // With no options the run uses the SNP type and cut-off mode, so -1 gives LOW_VQSLOD and not a
    // tranche name. The "." must vanish when keys are added, since ".;NEGATIVE_TRAIN_SITE" would
    // not be valid INFO, and must stay when there is nothing to add.
    const Outcome o = apply(calls, recal, "");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.body, "chrA\t10\t.\tA\tC\t50\tLOW_VQSLOD\tNEGATIVE_TRAIN_SITE;VQSLOD=-1.0000;culprit=DP\n"
                      "chrA\t20\t.\tA\tC\t50\t.\t.\n");
}

// Records of the model's type that the recal file lacks keep their FILTER, as before, but are
// counted and named once; records with their own VQSLOD and those of the other type are not.
TEST_F(MixgateFixture, RecordsTheRecalFileLacksAreCounted) {
    const std::string calls = "chrA\t10\t.\tA\tC\t50\t.\tDP=5\n"
                              "chrA\t20\t.\tA\tC\t50\t.\tDP=5\n"
                              "chrA\t30\t.\tA\tAT\t50\t.\tDP=5\n"
                              "chrA\t40\t.\tA\tG\t50\t.\tVQSLOD=-3\n"
                              "chrB\t50\t.\tA\tG\t50\t.\tDP=5\n";
    // The calls at chrA 20 and chrB 50 are the two counted. The insertion at 30 is not of the SNP
    // type, and the call at 40 brings its own -3, which is enough to filter it without a row.
    const std::string recal = "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=1.0000;culprit=DP\n";
    const Outcome o = apply(calls, recal, "--vqslod_cutoff 0");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.body, "chrA\t10\t.\tA\tC\t50\tPASS\tDP=5;VQSLOD=1.0000;culprit=DP\n"
                      "chrA\t20\t.\tA\tC\t50\t.\tDP=5\n"
                      "chrA\t30\t.\tA\tAT\t50\t.\tDP=5\n"
                      "chrA\t40\t.\tA\tG\t50\tLOW_VQSLOD\tVQSLOD=-3\n"
                      "chrB\t50\t.\tA\tG\t50\t.\tDP=5\n");
    const std::string warning = "Warning: Mixgate: 2 SNP records of " + dir / "calls.vcf.gz" +
                                " have no record in the recal file " + dir / "recal.vcf.gz";
    EXPECT_NE(o.err.find(warning), std::string::npos) << o.err;
    // The first and the last occurrence are the same, so the message is printed once for the whole
    // run and not once per record. If it were absent both searches would give npos and agree,
    // which the check above rules out.
    EXPECT_EQ(o.err.find("have no record in the recal file"), o.err.rfind("have no record in the recal file")) << o.err;
}

// A record's own END (a symbolic deletion) is its own: only the recal row's END is dropped.
TEST_F(MixgateFixture, OwnEndKept) {
    // REF is one base, so without its INFO value the record would end at 10. It is the END=12 on
    // both sides that makes the row match, and the output must show it a single time.
    const std::string calls = "chrA\t10\t.\tA\t<DEL>\t50\t.\tEND=12;SVTYPE=DEL\n";
    const std::string recal = "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=12;VQSLOD=2.0000;culprit=DP\n";
    const Outcome o = apply(calls, recal, "--var_type BOTH");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.body, "chrA\t10\t.\tA\t<DEL>\t50\tPASS\tEND=12;SVTYPE=DEL;VQSLOD=2.0000;culprit=DP\n");
}

// A failing output fails the run: nothing that looks whole is left, and the status says so.
TEST_F(MixgateFixture, FullDeviceFailsTheRun) {
    // /dev/full opens normally and then refuses writes with ENOSPC. The error therefore appears
    // only when data is flushed, perhaps as late as the close, and it has to reach the exit status
    // from there.
    const std::string in = indexedVcf(dir, "calls.vcf", kCallsHeader, "chrA\t10\t.\tA\tC\t50\t.\tDP=5\n");
    const std::string recal =
        indexedVcf(dir, "recal.vcf", kRecalHeader, "chrA\t10\t.\tN\t<VQSR>\t.\t.\tEND=10;VQSLOD=1;culprit=DP\n");
    const Outcome o =
        mixgate(dir, "--vcf " + in + " --recal " + recal + " --tranches_file " + tranches, "/dev/full");
    EXPECT_NE(o.status, 0);
    // The message has to name the output and give the system's reason, so a user can tell a full
    // disk from bad input.
    EXPECT_NE(o.err.find("/dev/full"), std::string::npos) << o.err;
    EXPECT_NE(o.err.find("No space left on device"), std::string::npos) << o.err;
}

}  // namespace
