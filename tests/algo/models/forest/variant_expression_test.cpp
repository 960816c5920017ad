// dataset tests: VariantExpressionEvaluate.EqualsBcftoolsQueryOnDataSetCalls
#include "algo/models/forest/variant_expression.h"

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <string>
#include <vector>

#include "algo/models/vcf_record_copy.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;

namespace {

// Holds one definition for each case the field checks tell apart: scalar, fixed count, per allele,
// flag, text and no type at all. DP exists as both INFO and FORMAT, and QUAL also as FORMAT, so a
// mix-up of the two name spaces changes a result.
VCFHeader makeHeader() {
    VCFHeader h;
    h.addInfoDef("DP", "1", "Integer", "depth");
    h.addInfoDef("MQ", "1", "Float", "mapping quality");
    h.addInfoDef("IDV", "1", "Integer", "indel reads");
    h.addInfoDef("AF", "A", "Float", "allele frequency");
    h.addInfoDef("PAIR", "2", "Integer", "two values");
    h.addInfoDef("FLAGX", "0", "Flag", "a flag");
    h.addInfoDef("STR", "1", "String", "a text");
    h.addInfoDef("NOTYPE", "1", nullptr, "no type");
    h.addFormatDef("GT", "1", "String", "genotype");
    h.addFormatDef("AD", "R", "Integer", "allele depths");
    h.addFormatDef("DP", "1", "Integer", "depth");
    h.addFormatDef("QUAL", "1", "Float", "a FORMAT field named QUAL");
    h.addSample("S1");
    h.addSample("S2");
    return h;
}

// The message of what constructing the list throws; "" when it builds.
std::string buildError(const std::vector<std::string>& texts, bool* expectation = nullptr) {
    const VCFHeader header = makeHeader();
    if (expectation) *expectation = false;
    try {
        VariantExpression e(&header, texts);
    } catch (const ExpectationFailure& ex) {
        // Handlers are tried in order, so this one stands before the general one; otherwise a kind
        // of runtime_error could be caught below without setting the flag.
        if (expectation) *expectation = true;
        return ex.what();
    } catch (const std::runtime_error& ex) {
        return ex.what();
    }
    return "";
}

}  // namespace

TEST(VariantExpressionBuild, ParseCompileAndFieldChecks) {
    struct Case {
        std::vector<std::string> texts;
        std::string error;  // "" builds; "expectation" an ExpectationFailure
    } cases[] = {
        {{}, ""},
        {{"  DP  "}, ""},
        {{"-(-DP)"}, ""},
        {{"AD<0>", "AD < 1 > [ 2 ]", "PAIR[1]", "AF[7]", "QUAL[3]", "QUAL<0>", "DP<1>"}, ""},
        {{""}, "Failed to parse expression "},
        {{"DP MQ"}, "Failed to parse expression DP MQ"},
        {{"AD[1]<0>"}, "Failed to parse expression AD[1]<0>"},
        {{"info"}, "Failed to parse expression info"},  // "inf" then a stray "o"
        {{"NaNo + 1"}, "Failed to parse expression NaNo + 1"},
        {{"DP\xc3\xa9"}, "Failed to parse expression DP\xc3\xa9"},
        {{"DP +"}, "expectation"},
        {{"AD<"}, "expectation"},
        {{"AD<x>"}, "expectation"},
        {{"AD<99999999999>"}, "expectation"},
        {{"(DP"}, "expectation"},
        {{"--DP"}, "expectation"},
        {{"DP * "}, "expectation"},
        {{"XX<0>"}, "Unknown genotype field XX"},
        {{"AD<2>"}, "Invalid sample index 2"},
        {{"XX"}, "Unknown info field XX"},
        {{"FLAGX"}, "Non-numeric field FLAGX"},
        {{"STR"}, "Non-numeric field STR"},
        {{"NOTYPE"}, "Non-numeric field NOTYPE"},
        {{"GT<0>"}, "Non-numeric field GT"},
        {{"DP[0]"}, "Subscript for scalar field DP"},
        {{"PAIR[2]"}, "Subscript out of bound for array field PAIR"},
        // The first expression that fails to parse is reported before any field is checked;
        // the field checks go in variable order, references without a sample index first.
        {{"XX", "DP MQ", "DP +"}, "Failed to parse expression DP MQ"},
        {{"YY<0>", "XX"}, "Unknown info field XX"},
        {{"DP[0] + AD<5>"}, "Subscript for scalar field DP"},
    };
    for (const Case& c : cases) {
        bool expectation = false;
        const std::string err = buildError(c.texts, &expectation);
        std::string label;
        for (const std::string& t : c.texts) label += "[" + t + "]";
        // Only the exception type counts for these rows; the message text is not compared. For the
        // others the whole message must match, and an empty one means that the list was built.
        if (c.error == "expectation") {
            EXPECT_TRUE(expectation) << label << ": " << err;
        } else {
            EXPECT_FALSE(expectation) << label << ": " << err;
            EXPECT_EQ(err, c.error) << label;
        }
    }
}

// Outside input must not crash the parser or overflow the machine's stack.
TEST(VariantExpressionBuild, DeepNestingIsRefused) {
    // A parser that recursed once per parenthesis without a limit would go 100000 calls deep here.
    // The refusal has to arrive as the ordinary parse error, with the whole text in it.
    const std::string deep = std::string(100000, '(') + "DP" + std::string(100000, ')');
    EXPECT_EQ(buildError({deep}), "Failed to parse expression " + deep);
    std::string wide = "DP";
    // Each turn wraps the text in one more pair of parentheses, giving 900 levels. That must still
    // build, so a nesting limit may not be set below it.
    for (int i = 0; i < 900; ++i) wide = "DP + (" + wide + ")";
    EXPECT_EQ(buildError({wide}), "");
}

// Both forms of a record, the same line: values, the rules for missing fields, sums and
// subscripts, division by zero and the grammar's precedence.
TEST(VariantExpressionEvaluate, BothPathsFollowTheRules) {
    const VCFHeader header = makeHeader();
    struct Case {
        std::string text;
        double line, record;  // NaN compares as "is NaN"
    };
    const double nan = NAN, inf = INFINITY;
    // The values follow from the line below. Without a subscript a field with several values is
    // summed: AF is 0.5 + 0.25 = 0.75, PAIR is 3 + 4 = 7 and AD<0> is 3 + 4 = 7. A subscript
    // counts from 0, so AD<1>[1] is the 9 of the second sample. DP<0> + DP adds the sample's 7 to
    // the INFO value 10. Subtraction groups from the left: 10 - 2 - 3 is 5, not 11.
    const std::vector<Case> cases = {
        {"QUAL", 30, 30},
        {"DP", 10, 10},
        {"DP / 0", 0.5, 0.5},
        {"IDV / 0", 0.5, 0.5},        // NaN / 0 is still 0.5
        {"DP / IDV", nan, nan},       // a missing divisor
        {"IDV", nan, nan},
        {"MQ", 0, 0},                 // "." reads as 0
        {"AF", 0.75, 0.75},
        {"AF[1]", 0.25, 0.25},
        {"AF[5]", nan, nan},
        {"PAIR", 7, 7},
        {"AD<0>", 7, 7},
        {"AD<1>[1]", 9, 9},
        {"DP<0> + DP", 17, 17},       // FORMAT and INFO DP are two slots
        {"QUAL<1>", 2.5, 2.5},        // QUAL with a sample index is the FORMAT field
        {"-DP * 2", -20, -20},
        {"DP - 2 - 3", 5, 5},
        {"DP -2", 8, 8},
        {"2 + 3 * 4", 14, 14},
        {"DP % 4", 2, 2},
        {"DP % 0", 0.5, 0.5},
        {"(DP + 2) / 4", 3, 3},
        {"-2", -2, -2},
        {"1e1 + .5 + 1.", 11.5, 11.5},
        {"nan", nan, nan},
        {"-inf", -inf, -inf},
        {"+DP", 10, 10},
    };
    std::vector<std::string> texts;
    for (const Case& c : cases) texts.push_back(c.text);
    // All texts go into one object, and result i belongs to text i, so the loops below can index
    // both lists alike.
    VariantExpression expr(&header, texts);

    std::string line = "chr1\t100\t.\tA\tC,G\t30\tPASS\tDP=10;MQ=.;AF=0.5,0.25;PAIR=3,4;FLAGX;STR=x\t"
                       "GT:AD:DP:QUAL\t0/1:3,4:7:1.5\t1/1:0,9:9:2.5";
    VCFCache::Event ev;
    ASSERT_EQ(ev.parse(line.data()), 0);
    // fromRecord starts with three stale values. The size check below fails if evaluate appends to
    // its output instead of replacing it.
    std::vector<double> fromLine, fromRecord = {1, 2, 3};
    ASSERT_TRUE(expr.evaluate(ev, fromLine));
    VCFRecord rec;
    copyVcfRecordForModel(ev, header, rec);
    ASSERT_TRUE(expr.evaluate(rec, fromRecord));
    ASSERT_EQ(fromLine.size(), cases.size());
    ASSERT_EQ(fromRecord.size(), cases.size());
    // NaN is unequal to itself, so == alone would fail each row that expects it. Other values,
    // infinities included, must match exactly.
    auto same = [](double got, double want) { return std::isnan(want) ? std::isnan(got) : got == want; };
    for (size_t i = 0; i < cases.size(); ++i) {
        EXPECT_TRUE(same(fromLine[i], cases[i].line)) << cases[i].text << " line: " << fromLine[i];
        EXPECT_TRUE(same(fromRecord[i], cases[i].record)) << cases[i].text << " record: " << fromRecord[i];
    }

    // Without FORMAT: every FORMAT reference is NaN; a QUAL of "." is 0 on the line, NaN in the
    // record.
    VariantExpression few(&header, {"AD<0>", "QUAL", "DP"});
    // Eight columns only: the header still names two samples, but this line carries neither FORMAT
    // nor sample data. The event, the record and both output vectors are reused, so values left
    // from the first line would show.
    std::string bare = "chr1\t100\t.\tA\tC\t.\tPASS\tDP=3";
    ASSERT_EQ(ev.parse(bare.data()), 0);
    few.evaluate(ev, fromLine);
    copyVcfRecordForModel(ev, header, rec);
    few.evaluate(rec, fromRecord);
    EXPECT_TRUE(std::isnan(fromLine[0]) && fromLine[1] == 0 && fromLine[2] == 3);
    EXPECT_TRUE(std::isnan(fromRecord[0]) && std::isnan(fromRecord[1]) && fromRecord[2] == 3);

    // An empty list empties the output.
    VariantExpression none(&header, {});
    // fromLine still holds three values from the evaluation above, so an empty result proves that
    // it was cleared.
    none.evaluate(ev, fromLine);
    EXPECT_TRUE(fromLine.empty());
}

// On bcftools calls of the data set: both evaluation paths equal the expressions computed in
// python from `bcftools query` output.
TEST(VariantExpressionEvaluate, EqualsBcftoolsQueryOnDataSetCalls) {
    std::string ds;
    ASSERT_TRUE(testsupport::dataSetPresent(&ds));
    ASSERT_TRUE(testsupport::toolPresent("bcftools"));
    const std::string calls = ds + "/expression-calls.vcf";
    // Made once per data set (the contigs up to about a third of the genome: over 1000 calls).
    int status = 0;
    // The lock makes parallel test processes wait for each other, and those that come later find
    // the file and skip the work. The calls go to a .tmp name first and are renamed only after the
    // caller succeeds, so an interrupted run leaves no partial file under the final name.
    run("flock " + ds + ".expression.lock sh -c '[ -f " + calls + " ] || { "
        "bcftools mpileup -a AD,DP -f " + ds + "/ref.fa -r $(head -22 " + ds + "/ref.fa.fai | cut -f1 | paste -sd,) " +
        ds + "/sample1.bam 2>/dev/null | bcftools call -mv -Ov -o " + calls + ".tmp && mv " + calls + ".tmp " + calls + "; }'",
        &status);
    ASSERT_EQ(status, 0);
    // The order must stay the same as in the row list of the python script below, since results
    // are compared column by column.
    const std::vector<std::string> texts = {
        "QUAL / (DP + 1)", "MQ", "IDV", "AD<0>[1] / AD<0>", "DP - AD<0>", "QUAL % 7", "-MQ * 2 + DP", "IMF * 100 - 3",
    };
    // The header and the lines, read as the model filters read them.
    VCFHeader header;
    std::vector<std::string> lines;
    {
        std::ifstream in(calls);
        std::string l;
        while (std::getline(in, l)) {
            if (l.rfind("##", 0) == 0) {
                const size_t eq = l.find('=');
                // For "##INFO=<ID=DP,..." the = stands at 6, so four characters from position 2
                // give "INFO".
                const std::string section = l.substr(2, eq - 2);
                if (section != "INFO" && section != "FORMAT") continue;
                // Returns the text between the first "key=" and the next comma or closing bracket.
                // In "##INFO=<ID=DP,Number=1" the key ID is found at 8 and the comma at 13, so 13
                // - 8 - 2 - 1 = 2 characters from position 11 give "DP". The first match counts,
                // so the keys must come before any free text that repeats them.
                auto item = [&](const std::string& key) {
                    const size_t at = l.find(key + "=");
                    const size_t end = l.find_first_of(",>", at);
                    return l.substr(at + key.size() + 1, end - at - key.size() - 1);
                };
                const std::string id = item("ID"), number = item("Number"), type = item("Type");
                if (section == "INFO") header.addInfoDef(id.c_str(), number.c_str(), type.c_str(), "x");
                else header.addFormatDef(id.c_str(), number.c_str(), type.c_str(), "x");
            } else if (l.rfind("#CHROM", 0) == 0) {
                // Only the name after the last tab is added, so the file is read as having one
                // sample, which is index 0 in the expressions.
                header.addSample(l.substr(l.rfind('\t') + 1).c_str());
            } else {
                lines.push_back(l);
            }
        }
    }
    ASSERT_GE(lines.size(), 1000u);
    VariantExpression expr(&header, texts);
    std::string ours;
    for (std::string& l : lines) {
        VCFCache::Event ev;
        ASSERT_EQ(ev.parse(l.data()), 0);
        std::vector<double> a, b;
        expr.evaluate(ev, a);
        VCFRecord rec;
        copyVcfRecordForModel(ev, header, rec);
        expr.evaluate(rec, b);
        for (size_t i = 0; i < a.size(); ++i) {
            char buf[64];
            // 17 significant digits are enough to read back the same double, so printing adds no
            // error to the comparison with python.
            std::snprintf(buf, sizeof buf, "%s%.17g", i ? "\t" : "", a[i]);
            ours += buf;
            ASSERT_TRUE(std::isnan(a[i]) ? std::isnan(b[i]) : a[i] == b[i]) << texts[i] << ": " << a[i] << " vs " << b[i];
        }
        ours += "\n";
    }
    // Restates the rules without our code: "." becomes NaN, and a zero divisor gives 0.5 for both
    // / and %. NaN == 0 is false in python, so a missing divisor falls through to a / b and yields
    // NaN. fmod keeps the sign of the dividend, unlike python's own %. An AD with a single value
    // has no second entry, hence NaN.
    const std::string script = testsupport::writeTemp("expression_oracle.py",
        "import math, sys\n"
        "def num(t):\n"
        "    return float('nan') if t == '.' else float(t)\n"
        "def div(a, b):\n"
        "    return 0.5 if b == 0 else a / b\n"
        "def mod(a, b):\n"
        "    return 0.5 if b == 0 else math.fmod(a, b)\n"
        "for line in sys.stdin:\n"
        "    qual, dp, mq, idv, imf, ad = line.rstrip('\\n').split('\\t')\n"
        "    qual, dp, mq, idv, imf = map(num, (qual, dp, mq, idv, imf))\n"
        "    ads = [num(x) for x in ad.split(',')]\n"
        "    adsum, ad1 = sum(ads), ads[1] if len(ads) > 1 else float('nan')\n"
        "    row = [div(qual, dp + 1), mq, idv, div(ad1, adsum), dp - adsum, mod(qual, 7), -mq * 2 + dp, imf * 100 - 3]\n"
        "    print('\\t'.join('nan' if math.isnan(v) else repr(float(v)) for v in row))\n");
    // The bracketed part repeats per sample. With one sample each record gives exactly the six
    // columns that the script unpacks; a second sample would make it fail.
    const std::string python = run("bcftools query -f '%QUAL\\t%DP\\t%MQ\\t%IDV\\t%IMF[\\t%AD]\\n' " + calls + " | " +
                                   testsupport::python3() + " " + script, &status);
    ASSERT_EQ(status, 0);
    const std::vector<std::string> want = testsupport::splitLines(python), got = testsupport::splitLines(ours);
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        std::vector<std::string> g, w;
        // Splits both lines with the same code; comparing the pointer tells which vector receives
        // the cells. Empty cells are kept, so columns cannot shift.
        for (auto* p : {&got[i], &want[i]}) {
            auto& v = p == &got[i] ? g : w;
            size_t b = 0;
            for (;;) {
                const size_t t = p->find('\t', b);
                v.push_back(p->substr(b, t == std::string::npos ? t : t - b));
                if (t == std::string::npos) break;
                b = t + 1;
            }
        }
        ASSERT_EQ(g.size(), w.size()) << lines[i];
        for (size_t k = 0; k < g.size(); ++k) {
            const double x = std::strtod(g[k].c_str(), nullptr), y = std::strtod(w[k].c_str(), nullptr);
            // The tolerance is relative for values above 1 and absolute below: 250 may differ by
            // 2.5e-10, 0.01 by 1e-12. It leaves room for rounding where the two sides add or
            // multiply in another order.
            EXPECT_TRUE(std::isnan(y) ? std::isnan(x) : std::fabs(x - y) <= 1e-12 * std::max(1.0, std::fabs(y)))
                << texts[k] << " on line " << i << ": " << g[k] << " vs python " << w[k];
        }
    }
}
