/*
 * Tests the VCF header held in memory: reading it from a stream, editing its definitions, meta
 * lines and samples, merging two headers and writing the result. Reading fills samples, meta and
 * defs and leaves the stream at the first record. Writing puts the definition sections first in
 * order of name, then the meta lines, then the column line. Written headers are compared as exact
 * text, so a change in order or quoting fails here. The last tests cover the command-line entry,
 * whose quoted value has to stay within one header line.
 */
#include "readdata/vcf/vcf_header.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_test_util.h"

using vcftest::readFile;
using vcftest::TempDir;
using vcftest::writeFile;

namespace {

// Writes the header to path and returns the file's content. The handle is closed before the file
// is read back, so that no output is still held in a buffer. The header is not const, because
// writing may reorder its definitions.
std::string written(VCFHeader& h, const std::string& path) {
    IOHandle* o = IOHandle::create(path.c_str(), "w");
    EXPECT_TRUE(h.write(o));
    o->close();
    delete o;
    return readFile(path);
}

}  // namespace

TEST(VCFHeader, ReadStopsAtFirstDataLine) {
    TempDir dir;
    std::string text =
        "##fileformat=VCFv4.1\n"
        "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
        "##INFO=<Number=0,Type=Flag>\n"
        "##source=tool\n"
        "##justtext\n"
        "##contig=<ID=chr1,length=1000>\n"
        "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n"
        "chr1\t5\t.\tA\t.\t.\t.\t.\n";
    writeFile(dir / "h.vcf", text);
    IOHandle* in = IOHandle::create((dir / "h.vcf").c_str(), "r");
    VCFHeader h;
    ASSERT_TRUE(h.read(in));
    EXPECT_EQ(h.samples, (std::vector<std::string>{"S1", "S2"}));
    // The fileformat line is not kept among the meta lines, while a line without "=" is kept as it
    // stands.
    EXPECT_EQ(h.meta, (std::vector<std::string>{"source=tool", "justtext"}));
    ASSERT_EQ(h.defs["INFO"].size(), 2u);
    // Attributes are split at each comma, even inside quotes, so the description becomes two
    // entries. Writing joins them with commas again, which restores the original text below.
    EXPECT_EQ(h.defs["INFO"][0].attrs,
              (std::vector<std::string>{"Number=1", "Type=Integer", "Description=\"Depth", " total\""}));
    // A definition without an ID is kept under an empty one. It is written as "ID=" and sorts
    // before DP.
    EXPECT_EQ(h.defs["INFO"][1].ID, "");
    const char *number, *type, *desc;
    ASSERT_TRUE(h.getInfoDef("DP", number, type, desc));
    EXPECT_STREQ(number, "1");
    EXPECT_STREQ(type, "Integer");
    // The description comes from a single attribute, so it ends at the comma where the split was
    // made.
    EXPECT_STREQ(desc, "\"Depth");
    EXPECT_FALSE(h.getFormatDef("DP", number, type, desc));
    // The first record has to be still unread: the header reader may look at it to see where the
    // header ends, but must not consume it.
    char line[64];
    ssize_t n = in->read_until(line, sizeof line, '\n');
    EXPECT_EQ(std::string(line, n), "chr1\t5\t.\tA\t.\t.\t.\t.\n");
    delete in;

    // The file said 4.1, but the version written is 4.2 whatever was read.
    EXPECT_EQ(written(h, dir / "o.vcf"),
              "##fileformat=VCFv4.2\n"
              "##INFO=<ID=,Number=0,Type=Flag>\n"
              "##INFO=<ID=DP,Number=1,Type=Integer,Description=\"Depth, total\">\n"
              "##contig=<ID=chr1,length=1000>\n"
              "##source=tool\n"
              "##justtext\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS1\tS2\n");
}

// The forms of the column line, and headers without "##fileformat" or without a column line.
// Sites-only files (dbSNP, known sites) end the column line after INFO, or after a FORMAT column
// that no sample follows.
TEST(VCFHeader, ReadColumnLineForms) {
    const std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    const std::string meta = "##fileformat=VCFv4.2\n##INFO=<ID=A,Number=1>\n";
    const std::string data = "chr1\t5\t.\tA\tG\t.\t.\t.\n";
    // The flag is the expected result of read, and the samples are expected even when it is false:
    // without fileformat, S is still stored. A tab after FORMAT with nothing behind it counts as
    // one sample with an empty name, whereas FORMAT alone gives none. A missing final newline does
    // no harm.
    struct {
        std::string text;
        bool ok;
        std::vector<std::string> samples;
    } cases[] = {
        {meta + cols + "\tFORMAT\tS1\tS2\n" + data, true, {"S1", "S2"}},
        {meta + cols + "\tFORMAT\tS\n", true, {"S"}},
        {meta + cols + "\tFORMAT\t\n" + data, true, {""}},
        {meta + cols + "\n" + data, true, {}},
        {meta + cols + "\n", true, {}},
        {meta + cols, true, {}},
        {meta + cols + "\tFORMAT\n" + data, true, {}},
        {meta + cols + "\tFORMAT", true, {}},
        {"##INFO=<ID=A,Number=1>\n" + cols + "\tFORMAT\tS\n", false, {"S"}},
        {"##INFO=<ID=A,Number=1>\n" + cols + "\n", false, {}},
        {meta, false, {}},
        {meta + data, false, {}},
        {meta + cols + "\tFORMATS\n" + data, false, {}},
        {meta + cols + "\tFOO\n" + data, false, {}},
        {meta + cols + "X\n" + data, false, {}},
    };
    TempDir dir;
    for (auto& c : cases) {
        SCOPED_TRACE(c.text);
        writeFile(dir / "h.vcf", c.text);
        IOHandle* in = IOHandle::create((dir / "h.vcf").c_str(), "r");
        VCFHeader h;
        EXPECT_EQ(h.read(in), c.ok);
        EXPECT_EQ(h.samples, c.samples);
        // The definition is kept in each case, so a refused header still holds what was read
        // before the refusal.
        EXPECT_EQ(h.defs["INFO"].size(), 1u);
        // The reader is left at the first record, if any.
        char line[64];
        ssize_t n = in->read_until(line, sizeof line, '\n');
        // At the end of the stream the count is 0, which gives the empty string expected when
        // there is no record.
        ASSERT_GE(n, 0);
        // True when the text ends with the record. This holds for refused column lines as well:
        // they are consumed, and the record after them is next.
        bool hasData = c.text.size() >= data.size() && c.text.compare(c.text.size() - data.size(), data.size(), data) == 0;
        EXPECT_EQ(std::string(line, n), hasData ? data : "");
        delete in;
        if (!c.ok) continue;
        // Written back, a header without samples has no FORMAT column.
        std::string want = cols;
        if (!c.samples.empty()) want += "\tFORMAT";
        for (const std::string& name : c.samples) want += "\t" + name;
        std::string out = written(h, dir / "o.vcf");
        // No column or sample name contains "#", so the last one in the output marks the start of
        // the column line.
        EXPECT_EQ(out.substr(out.rfind('#')), want + "\n");
    }
}

// Long lines are kept whole (a long command-line meta line, a long sample list).
TEST(VCFHeader, LongLinesKeptWhole) {
    TempDir dir;
    std::string longMeta = "cmd=" + std::string(9000, 'x');
    std::string longDesc = "\"" + std::string(5000, 'd') + "\"";
    std::string cols = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT";
    std::vector<std::string> names;
    // With 1500 names the column line grows to about 16900 characters.
    for (int i = 0; i < 1500; ++i) {
        names.push_back("sample_" + std::to_string(i));
        cols += "\t" + names.back();
    }
    std::string text = "##fileformat=VCFv4.2\n##" + longMeta + "\n##INFO=<ID=L,Number=1,Type=String,Description=" +
                       longDesc + ">\n" + cols + "\n";
    writeFile(dir / "h.vcf", text);
    IOHandle* in = IOHandle::create((dir / "h.vcf").c_str(), "r");
    VCFHeader h;
    ASSERT_TRUE(h.read(in));
    delete in;
    EXPECT_EQ(h.meta, std::vector<std::string>{longMeta});
    EXPECT_EQ(h.samples, names);
    // The long description has no comma, so it stays in one piece as the last attribute.
    EXPECT_EQ(h.defs["INFO"][0].attrs.back(), "Description=" + longDesc);
    h.addMeta("long", std::string(400, 'y').c_str());
    // The key, the equals sign and the value: 4 + 1 + 400 = 405 characters.
    EXPECT_EQ(h.meta.back().size(), 405u);
}

TEST(VCFHeader, EditDefinitionsAndMeta) {
    TempDir dir;
    VCFHeader h;
    h.addInfoDef("DP", "1", "Integer", "\"Depth\"");
    h.addInfoDef("AF", "A", "Float", "\"Frequency\"");
    h.addInfoDef("AC", "A", "Integer", "\"Count\"");
    // Adding an ID that exists replaces its attributes in place: there are still three
    // definitions, and DP keeps the first position with its new type.
    h.addInfoDef("DP", "1", "Float", "\"Depth again\"");
    ASSERT_EQ(h.defs["INFO"].size(), 3u);
    EXPECT_EQ(h.defs["INFO"][0].attrs[1], "Type=Float");
    // Keys and values follow in pairs up to a null pointer. The cast matters in a variable
    // argument list, where a bare NULL may be passed as an integer of another size. A last key
    // without a value is dropped.
    h.addDef("FILTER", "LowQual", "Description", "\"Low\"", "Unpaired", (const char*)nullptr);
    EXPECT_EQ(h.defs["FILTER"][0].attrs, std::vector<std::string>{"Description=\"Low\""});
    h.addStandardFormatDef("PL");
    // An unknown standard name adds nothing: only AD and PL appear in the output.
    h.addStandardFormatDef("XX");
    h.addStandardFormatDef("AD");
    h.addMeta("source", "me");
    h.addMeta("sourceX", "other");
    h.addMeta("reference", "ref.fa");
    size_t cursor = 0;
    // The key is compared up to the "=", so source does not match sourceX, and the value after it
    // is returned. The cursor is left behind the match, so repeated calls go on to the next one
    // and end with null.
    EXPECT_STREQ(h.findMeta("source", cursor), "me");
    EXPECT_EQ(cursor, 1u);
    EXPECT_EQ(h.findMeta("source", cursor), nullptr);
    cursor = 0;
    // A null key matches any line and returns it whole, key included.
    EXPECT_STREQ(h.findMeta(nullptr, cursor), "source=me");
    h.removeMeta("source");
    EXPECT_EQ(h.meta, (std::vector<std::string>{"sourceX=other", "reference=ref.fa"}));
    h.addDef("contig", "chr1", "length", "1000", (const char*)nullptr);
    h.addDef("ALT", "NON_REF", "Description", "\"x\"", (const char*)nullptr);
    h.addDef("Other", "o", (const char*)nullptr);
    // Sections are ordered by byte value, which puts names with a capital first: Other comes
    // before contig and lower.
    h.addDef("lower", "l", (const char*)nullptr);
    h.addSample("S");
    EXPECT_EQ(written(h, dir / "o.vcf"),
              "##fileformat=VCFv4.2\n"
              "##ALT=<ID=NON_REF,Description=\"x\">\n"
              "##FILTER=<ID=LowQual,Description=\"Low\">\n"
              "##FORMAT=<ID=AD,Number=.,Type=Integer,Description=\"Allelic depths for the ref and alt alleles in "
              "the order listed\">\n"
              "##FORMAT=<ID=PL,Number=G,Type=Integer,Description=\"The phred-scaled genotype likelihoods rounded "
              "to the closest integer\">\n"
              "##INFO=<ID=AC,Number=A,Type=Integer,Description=\"Count\">\n"
              "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Frequency\">\n"
              "##INFO=<ID=DP,Number=1,Type=Float,Description=\"Depth again\">\n"
              "##Other=<ID=o>\n"
              "##contig=<ID=chr1,length=1000>\n"
              "##lower=<ID=l>\n"
              "##sourceX=other\n"
              "##reference=ref.fa\n"
              "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n");
    // DP was first before the header was written; now AC is.
    EXPECT_EQ(h.defs["INFO"][0].ID, "AC");  // stays sorted
    // Removing the last definition of a section removes the section itself from the map.
    h.removeDef("FILTER", "LowQual");
    EXPECT_EQ(h.defs.count("FILTER"), 0u);
    // A null ID removes all INFO definitions.
    h.removeInfo(nullptr);
    EXPECT_EQ(h.defs.count("INFO"), 0u);
    cursor = 0;
    // As with findMeta, the cursor moves past the match, so the second call finds no other PL.
    EXPECT_NE(h.findDef("FORMAT", "PL", cursor), nullptr);
    EXPECT_EQ(h.findDef("FORMAT", "PL", cursor), nullptr);
}

TEST(VCFHeader, MergeSamplesMetaAndContigs) {
    VCFHeader a, b;
    a.addSample("S2");
    a.addMeta("source", "x");
    a.addDef("contig", "chr1", (const char*)nullptr);
    b.addSample("S1");
    b.addSample("S2");
    b.addMeta("source", "x");
    b.addMeta("other", "y");
    b.addDef("contig", "chr1", (const char*)nullptr);
    b.addInfoDef("DP", "1", "Integer", "\"d\"");
    std::vector<int> idx;
    ASSERT_TRUE(a.merge(b, idx));
    EXPECT_EQ(a.samples, (std::vector<std::string>{"S2", "S1", "S2"}));
    // Gives, for each sample of b, its index in the merged list: S1 is at 1 and S2 at 2. The S2 of
    // b is added although a has one already, so that its column keeps a place of its own. Equal
    // meta lines are kept once.
    EXPECT_EQ(idx, (std::vector<int>{1, 2}));
    EXPECT_EQ(a.meta, (std::vector<std::string>{"source=x", "other=y"}));
    EXPECT_EQ(a.defs["INFO"].size(), 1u);
    VCFHeader c;
    c.addDef("contig", "chr3", (const char*)nullptr);
    // The contigs differ, chr3 against chr1, so the merge is refused.
    EXPECT_FALSE(a.merge(c, idx));
}

TEST(VCFHeader, UniquifySamplesNeverLeavesDuplicates) {
    // The first use of a name stays as it is, and repeats get the lowest free number. Names that
    // come later count as taken: in A, A, A:1 the second A cannot become A:1 and gets A:2. The
    // flag tells whether any name was repeated.
    struct {
        std::vector<std::string> in, out;
        bool repeated;
    } cases[] = {
        {{"A", "A", "B", "A"}, {"A", "A:1", "B", "A:2"}, true},
        {{"A", "A:1", "A"}, {"A", "A:1", "A:2"}, true},
        {{"A", "A", "A:1"}, {"A", "A:2", "A:1"}, true},
        {{"A", "B"}, {"A", "B"}, false},
        {{"A", "A", "A:1", "A:2"}, {"A", "A:3", "A:1", "A:2"}, true},
    };
    for (auto& c : cases) {
        VCFHeader h;
        h.samples = c.in;
        EXPECT_EQ(h.uniquifySamples(), c.repeated);
        EXPECT_EQ(h.samples, c.out);
    }
}

TEST(VCFHeader, ContigGroupsByAssembly) {
    VCFHeader h;
    h.addDef("contig", "1", "length", "1000", "assembly", "b37", (const char*)nullptr);
    h.addDef("contig", "2", (const char*)nullptr);
    auto g = h.getContigs();
    ASSERT_EQ(g.size(), 2u);
    ASSERT_EQ(g["b37"].size(), 1u);
    EXPECT_STREQ(g["b37"][0].name, "1");
    EXPECT_EQ(g["b37"][0].length, 1000u);
    EXPECT_STREQ(g[""][0].name, "2");
    // A contig without a length gets the largest 32-bit unsigned value, so no position lies beyond
    // it.
    EXPECT_EQ(g[""][0].length, 4294967295u);
    EXPECT_TRUE(VCFHeader().getContigs().empty());
}

// The command-line line every VCF writer of the system puts in its header: where `write` places it
// (among the sections, by name), and the same line through definitionLine.
TEST(VCFHeader, CommandLineDefinition) {
    TempDir dir;
    VCFHeader h;
    h.addInfoDef("DP", "1", "Integer", "\"Depth\"");
    h.addDef("contig", "c1", "length", "10", (const char*)nullptr);
    // The value is passed with its outer quotes and escapes already in place, and is written
    // unchanged.
    addCommandLineDef(h, "Algo", "\"driver -r x --algo Algo \\\"q\\\" out\"");
    const std::string text = written(h, dir / "h.vcf");
    const std::string prefix = "##MorvatelCommandLine.Algo=<ID=Algo,Version=\"";
    const size_t at = text.find(prefix);
    ASSERT_NE(at, std::string::npos) << text;
    EXPECT_LT(text.find("##INFO=<ID=DP"), at);
    EXPECT_GT(text.find("##contig=<ID=c1"), at);
    // The cut includes the newline, since definitionLine returns it too.
    const std::string line = text.substr(at, text.find('\n', at) + 1 - at);
    // Date: "YYYY-MM-DDTHH:MM:SSZ" in UTC.
    const size_t date = line.find(",Date=\"");
    ASSERT_NE(date, std::string::npos) << line;
    // The searched text is 7 characters long, so the 20 characters of the date start at offset 7.
    // The closing quote is at 27, and the remainder compared below begins at 28.
    const std::string stamp = line.substr(date + 7, 20);
    EXPECT_EQ(stamp.size(), 20u);
    EXPECT_EQ(stamp[4], '-');
    EXPECT_EQ(stamp[10], 'T');
    EXPECT_EQ(stamp[19], 'Z');
    EXPECT_EQ(line.substr(date + 28), ",CommandLine=\"driver -r x --algo Algo \\\"q\\\" out\">\n");
    size_t cursor = 0;
    const VCFHeader::Definition* d = h.findDef("MorvatelCommandLine.Algo", "Algo", cursor);
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(definitionLine("MorvatelCommandLine.Algo", *d), line);
}

// The command line becomes one quoted header value whatever the arguments hold: a quote, a
// backslash or a control byte (a newline would split the header line) never ends it early.
TEST(VCFHeader, QuotedCommandLineKeepsEveryArgumentInsideTheValue) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::string expected;
    };
    // The first argument follows --algo, and with no arguments the text ends there. Quotes and
    // backslashes get a backslash before them, in the program part as well. A control byte becomes
    // visible text with two capital hex digits: a newline is written as \x0A and the delete byte
    // as \x7F.
    const std::vector<Case> cases = {
        {"driver -t 8 -r ref.fa", {"Algo", "out.vcf.gz"}, "\"driver -t 8 -r ref.fa --algo Algo out.vcf.gz\""},
        {"", {}, "\" --algo\""},
        {"driver -r \"my ref.fa\"", {"Algo", "a\\b"}, "\"driver -r \\\"my ref.fa\\\" --algo Algo a\\\\b\""},
        {"driver", {"Algo", "x\ny", "t\tz", std::string("d\x7f")}, "\"driver --algo Algo x\\x0Ay t\\x09z d\\x7F\""},
        {"driver\r", {"Algo", std::string("e\x1b[0m")}, "\"driver\\x0D --algo Algo e\\x1B[0m\""},
    };
    for (const Case& c : cases) {
        std::vector<char*> argv;
        // Builds an array like the one main receives. The pointers lead into c.args, which
        // outlives the call, and the cast only serves the parameter type.
        for (const std::string& a : c.args) argv.push_back(const_cast<char*>(a.c_str()));
        const std::string quoted = quotedCommandLine(c.program, (int)argv.size(), argv.data());
        EXPECT_EQ(quoted, c.expected);
        TempDir dir;
        VCFHeader h;
        addCommandLineDef(h, "Algo", quoted);
        const std::string text = written(h, dir / "h.vcf");
        // The closing bracket and newline directly after the value show that it was written whole
        // and is the last attribute of its line.
        EXPECT_NE(text.find(",CommandLine=" + c.expected + ">\n"), std::string::npos) << text;
    }
}
