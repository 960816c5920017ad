// dataset tests: VcfSortDriver.*
// VCF sorting and merging through the real driver: `driver -t N -r ref.fa --algo _VcfSort
// [--lines N | --merge | --runs BYTES] --in F ... out.vcf.gz`, checked against bcftools sort and
// tabix. The fixture is the data set's truth set (MORVATEL_DATASET) under a header with the
// reference's contigs, plus what a sort must get right: records sharing CHROM and POS, duplicate
// lines, deletions with REF up to 1 kb, <DEL> records with END, a 3 MB line, lines of unknown
// contigs and stray '#' lines, shuffled and split into four files.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/tabix_answers.h"
#include "support/test_files.h"

namespace fs = std::filesystem;
using testsupport::haveTool;
using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::TempDir;
using testsupport::writeFile;

namespace {

// The first two columns of a line in the reference's .fai.
struct ContigInfo {
    std::string name;
    long length;
};

// Filled once by fixture() and read by the tests through a const pointer, so a test that needs
// different input writes its own copy.
struct Fixture {
    std::string dir;                       // data set folder
    std::vector<ContigInfo> contigs;       // reference order
    std::string header;                    // header text
    std::vector<std::string> known;        // data lines of reference contigs (with newline)
    std::vector<std::string> files;        // the shuffled inputs
    // For example, a deletion at 100 with a REF of 5 bases is stored as 100 and 105.
    std::vector<std::pair<std::string, std::pair<long, long>>> longRecords;  // contig, [start, end) 1-based
};

// An unset variable and an empty one look the same to the caller; SetUp turns both into a failure.
std::string requireDataset() {
    const char* d = std::getenv("MORVATEL_DATASET");
    if (!d || !*d) return "";
    return d;
}

// Takes n draws from the shared generator, so changing a length or adding a call changes the
// records made after it.
std::string randomBases(std::mt19937& rng, size_t n) {
    static const char b[] = "ACGT";
    std::string s(n, 'A');
    for (char& c : s) c = b[rng() % 4];
    return s;
}

// Built once per process in `work`.
const Fixture& fixture(const std::string& work) {
    // A non-empty file list marks the fixture as built, and the list is filled last. The work
    // folder matters on the first call only; the stored paths point into it, so it must live as
    // long as the fixture does.
    static Fixture f;
    if (!f.files.empty()) return f;
    f.dir = requireDataset();
    for (const std::string& l : splitLines(readFile(f.dir + "/ref.fa.fai"))) {
        std::istringstream in(l);
        ContigInfo c;
        in >> c.name >> c.length;
        f.contigs.push_back(c);
    }
    // The contig lines are added in reference order. bcftools sort orders records by the header's
    // contigs, so its result can be compared group by group with a sort that follows the
    // reference.
    std::string h =
        "##fileformat=VCFv4.2\n"
        "##INFO=<ID=AF,Number=A,Type=Float,Description=\"Allele Frequency\">\n"
        "##INFO=<ID=pl,Number=1,Type=Integer,Description=\"Phasing\">\n"
        "##INFO=<ID=mt,Number=1,Type=String,Description=\"Variant Type\">\n"
        "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End position\">\n"
        "##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">\n"
        "##INFO=<ID=LONG,Number=1,Type=String,Description=\"A long value\">\n"
        "##ALT=<ID=DEL,Description=\"Deletion\">\n"
        "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"Genotype\">\n";
    for (const ContigInfo& c : f.contigs) h += "##contig=<ID=" + c.name + ",length=" + std::to_string(c.length) + ">\n";
    h += "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tsample1\n";
    f.header = h;

    std::vector<std::string> truth;
    for (const std::string& l : splitLines(run("bgzip -dc " + f.dir + "/truth.vcf.gz")))
        if (!l.empty() && l[0] != '#') truth.push_back(l + "\n");
    std::mt19937 rng(2026);
    std::vector<std::string> lines = truth;
    // Needs at least one truth record, because the draw is taken modulo their number.
    auto pick = [&] { return truth[rng() % truth.size()]; };
    // Records sharing CHROM and POS with a truth record, and duplicate lines.
    for (int i = 0; i < 300; ++i) {
        std::string l = pick();
        auto t1 = l.find('\t'), t2 = l.find('\t', t1 + 1);
        // Keeps CHROM and POS, replaces the ID and copies the rest from the tab before REF. With i
        // = 7, a line starting chr1, 100, rs5, A becomes chr1, 100, same7, A.
        lines.push_back(l.substr(0, t2) + "\tsame" + std::to_string(i) + l.substr(l.find('\t', t2 + 1)));
    }
    // The picked line is already in the list, so the sort has to keep identical lines rather than
    // merge them.
    for (int i = 0; i < 100; ++i) lines.push_back(pick());
    // Deletions with long REF, and symbolic deletions reaching to END.
    for (int i = 0; i < 200; ++i) {
        const ContigInfo& c = f.contigs[rng() % f.contigs.size()];
        const long len = 2 + (long)(rng() % 999);
        // With at least len + 10 bases in the contig, the modulus below is 9 or more, and the
        // deletion ends before the contig does.
        if (c.length < len + 10) continue;
        const long pos = 1 + (long)(rng() % (unsigned long)(c.length - len - 1));
        std::string ref = randomBases(rng, (size_t)len);
        lines.push_back(c.name + "\t" + std::to_string(pos) + "\tdel" + std::to_string(i) + "\t" + ref + "\t" +
                        ref.substr(0, 1) + "\t50\tPASS\tmt=DELETE\tGT\t0/1\n");
        // REF covers len bases from pos, so pos + len is the first base after the deletion.
        f.longRecords.push_back({c.name, {pos, pos + len}});
    }
    for (int i = 0; i < 100; ++i) {
        const ContigInfo& c = f.contigs[rng() % f.contigs.size()];
        if (c.length < 1000) continue;
        // Starting in the first half of a contig of at least 1000 bases leaves room for 100 bases
        // or more before the end is capped at the contig length.
        const long pos = 1 + (long)(rng() % (unsigned long)(c.length / 2));
        const long end = std::min(c.length, pos + 100 + (long)(rng() % 50000));
        // REF is the single base N, so END alone tells how far the record reaches. An index that
        // went by the length of REF would miss regions inside it.
        lines.push_back(c.name + "\t" + std::to_string(pos) + "\tsv" + std::to_string(i) + "\tN\t<DEL>\t.\tPASS\tSVTYPE=DEL;END=" +
                        std::to_string(end) + "\tGT\t0/1\n");
        // END is the last base covered, hence the + 1 for the half-open span.
        f.longRecords.push_back({c.name, {pos, end + 1}});
    }
    // 3 << 20 is 3145728 bases on one line. A BGZF block holds at most 64 KiB of text, so this
    // record has to run across many blocks.
    lines.push_back(f.contigs[0].name + "\t777\tlong\tA\tC\t9\tPASS\tLONG=" + randomBases(rng, 3 << 20) + "\tGT\t0/1\n");
    // Copied before the unknown contigs and the stray lines are added: this is exactly what a
    // sorted output must contain, and those later lines must be absent from it.
    f.known = lines;
    for (int i = 0; i < 50; ++i) lines.push_back("chrNotInReference\t" + std::to_string(1 + i) + "\t.\tA\tC\t1\tPASS\t.\tGT\t0/1\n");
    for (int i = 0; i < 20; ++i) lines.push_back(i % 2 ? "##stray meta line\n" : "#stray\tcolumn\tline\n");
    std::shuffle(lines.begin(), lines.end(), rng);
    // Lines are dealt out in turn, so in1.vcf gets entries 1, 5, 9 and so on. Only the first file
    // has the header; the others start directly with data or stray lines, and the sort must take
    // its header from the first.
    for (int k = 0; k < 4; ++k) {
        std::string text = k == 0 ? h : "";
        for (size_t i = (size_t)k; i < lines.size(); i += 4) text += lines[i];
        const std::string path = work + "/in" + std::to_string(k) + ".vcf";
        writeFile(path, text);
        f.files.push_back(path);
    }
    return f;
}

// GoogleTest makes a new object for each test, so dir is fresh each time, while the costly inputs
// behind fx are shared.
class VcfSortDriver : public ::testing::Test {
protected:
    // A failed ASSERT in SetUp keeps the test body from running, so the bodies can use fx without
    // checking it.
    void SetUp() override {
        ASSERT_FALSE(requireDataset().empty())
            << "MORVATEL_DATASET is not set: make a data set with /work/shared/bench/make-dataset.sh and export it";
        for (const char* tool : {"bcftools", "tabix", "bgzip"}) ASSERT_TRUE(haveTool(tool)) << "missing tool: " << tool;
        // Static, so the folder holding the shared inputs outlives the single test that first
        // builds them.
        static TempDir shared("vcf_sort_fixture");
        fx = &fixture(shared.path());
    }

    // Builds the command in the order the driver takes it: its own options first, then the
    // algorithm with its mode options, one --in for each input, and the output last. That is why a
    // driver option such as --temp_dir goes in driverExtra and not in mode.
    DriverResult sortRun(const std::vector<std::string>& mode, const std::vector<std::string>& inputs,
                         const std::string& out, int threads, const std::vector<std::string>& env = {},
                         const std::vector<std::string>& driverExtra = {},
                         const std::function<void()>& beforeExec = {}) {
        std::vector<std::string> args = {"-t", std::to_string(threads), "-r", fx->dir + "/ref.fa"};
        args.insert(args.end(), driverExtra.begin(), driverExtra.end());
        args.push_back("--algo");
        args.push_back("_VcfSort");
        args.insert(args.end(), mode.begin(), mode.end());
        for (const std::string& in : inputs) {
            args.push_back("--in");
            args.push_back(in);
        }
        args.push_back(out);
        return runDriver(args, "", beforeExec, env);
    }

    // The body of a VCF as bcftools prints it.
    static std::string body(const std::string& vcf) { return run("bcftools view -H " + vcf + " 2>&1"); }
    // The decompressed bytes as they were written, for checks that must not depend on how bcftools
    // prints a record.
    static std::string text(const std::string& vcfgz) { return run("bgzip -dc " + vcfgz); }

    const Fixture* fx = nullptr;
    TempDir dir{"vcf_sort_driver"};
};

using Groups = std::vector<std::pair<std::string, std::multiset<std::string>>>;

// Consecutive lines with one CHROM and POS form a group.
Groups groupsOf(const std::string& bodyText) {
    // A multiset ignores the order inside a group, which differs between tools, but still counts
    // duplicates. A position that comes up again later opens a second group, so an unsorted output
    // does not match.
    Groups g;
    for (const std::string& l : splitLines(bodyText)) {
        // The key runs up to the second tab, CHROM and POS together, as in chr1, tab, 777.
        const auto t2 = l.find('\t', l.find('\t') + 1);
        const std::string key = l.substr(0, t2);
        if (g.empty() || g.back().first != key) g.push_back({key, {}});
        g.back().second.insert(l);
    }
    return g;
}

TEST_F(VcfSortDriver, SortEqualsBcftoolsSortAndIndexAnswersLikeTabix) {
    const std::string out = dir / "out.vcf.gz";
    DriverResult r = sortRun({}, fx->files, out, 8);
    ASSERT_EQ(r.status, 0) << r.err;

    // The oracle: bcftools sort of the lines of known contigs, in one file with the header.
    std::string all = fx->header;
    for (const std::string& l : fx->known) all += l;
    writeFile(dir / "all.vcf", all);
    int st = 0;
    // The slash binds tighter than the plus, so each file name is joined to the folder first. The
    // trailing space and the redirection inside those names are therefore plain shell text after
    // the path.
    run("bcftools sort -T " + dir.path() + " -Oz -o " + dir / "oracle.vcf.gz " + dir / "all.vcf 2>&1", &st);
    ASSERT_EQ(st, 0);
    const std::string ours = body(out);
    const Groups expected = groupsOf(body(dir / "oracle.vcf.gz")), got = groupsOf(ours);
    // Equal group counts come first, since the loop indexes both lists with the same i.
    ASSERT_EQ(got.size(), expected.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].first, expected[i].first) << "group " << i;
        ASSERT_EQ(got[i].second, expected[i].second) << got[i].first;
    }
    // Ours in byte order inside a group, and the text as it came in.
    std::vector<std::string> lines = splitLines(text(out));
    std::vector<std::string> data;
    for (const std::string& l : lines)
        if (l[0] != '#') data.push_back(l);
    // The groups above were compared as multisets, which say nothing about order within them, so
    // neighbours sharing CHROM and POS are compared here. The order between groups is already
    // settled by the oracle.
    for (size_t i = 1; i < data.size(); ++i) {
        const auto key = [](const std::string& l) { return l.substr(0, l.find('\t', l.find('\t') + 1)); };
        if (key(data[i]) == key(data[i - 1])) {
            EXPECT_LE(data[i - 1], data[i]);
        }
    }
    std::multiset<std::string> in, outSet(data.begin(), data.end());
    // The known lines carry their newline and the split ones do not, so the last character is
    // dropped. Counting with multisets catches a lost duplicate as well as a lost record.
    for (const std::string& l : fx->known) in.insert(l.substr(0, l.size() - 1));
    EXPECT_TRUE(in == outSet);
    EXPECT_NE(text(out).find("##contig=<ID=" + fx->contigs[0].name), std::string::npos);

    // 300 regions, most of them inside long deletions, through our .tbi and through tabix's own.
    const std::string copy = dir / "copy.vcf.gz";
    // The copy is made without our index, so tabix builds its own from the same bytes.
    fs::copy_file(out, copy);
    run("tabix -p vcf " + copy, &st);
    ASSERT_EQ(st, 0);
    std::mt19937 rng(7);
    std::vector<std::string> regions;
    for (int i = 0; i < 300; ++i) {
        std::string region;
        // Two regions in three are aimed at long records, 200 of the 300; the rest fall anywhere
        // in the reference.
        if (i % 3 != 0) {
            const auto& [c, span] = fx->longRecords[rng() % fx->longRecords.size()];
            // The start lies past the record's POS. For the span 100 to 105 it is 101 to 104, so
            // the record is found only if the index knows how far it reaches.
            const long a = span.first + 1 + (long)(rng() % (unsigned long)std::max(1L, span.second - span.first - 1));
            region = c + ":" + std::to_string(a) + "-" + std::to_string(a + (long)(rng() % 20));
        } else {
            const ContigInfo& c = fx->contigs[rng() % fx->contigs.size()];
            const long a = 1 + (long)(rng() % (unsigned long)c.length);
            region = c.name + ":" + std::to_string(a) + "-" + std::to_string(a + (long)(rng() % 5000));
        }
        regions.push_back(region);
    }
    const testsupport::TabixAnswers fromOurs = testsupport::tabixAnswers(out, regions),
                                    fromTabix = testsupport::tabixAnswers(copy, regions);
    ASSERT_TRUE(fromOurs.ok) << fromOurs.error;
    ASSERT_TRUE(fromTabix.ok) << fromTabix.error;
    EXPECT_EQ(fromOurs.warnings, fromTabix.warnings);
    size_t answered = 0;
    for (size_t i = 0; i < regions.size(); ++i) {
        ASSERT_EQ(fromOurs.records[i], fromTabix.records[i]) << regions[i];
        answered += !fromOurs.records[i].empty();
    }
    // Two indexes that both returned nothing would agree too, so at least one region must have
    // records.
    EXPECT_GT(answered, 0u);
}

TEST_F(VcfSortDriver, EveryModeGivesTheSortAndTheSameBytesAtOneAndEightThreads) {
    // What every mode must give: the plain sort at one thread (the first mode below).
    std::string expected;

    // Sorted, indexed pieces; the first lacks the first contig, whose lines go to the second.
    std::vector<std::string> piecesIn(4);
    // Each piece is sorted in a run of its own, so each needs the header.
    for (int k = 0; k < 4; ++k) piecesIn[(size_t)k] = fx->header;
    for (size_t i = 0; i < fx->known.size(); ++i) {
        const std::string& l = fx->known[i];
        size_t k = i % 4;
        // The comparison includes the tab after the name, so a contig chr1 does not also match
        // lines of chr10. Moving these lines leaves piece 0 without the first contig, which makes
        // the merge cope with inputs that start at different contigs.
        if (k == 0 && l.compare(0, fx->contigs[0].name.size() + 1, fx->contigs[0].name + "\t") == 0) k = 1;
        piecesIn[k] += l;
    }
    std::vector<std::string> pieces;
    for (int k = 0; k < 4; ++k) {
        const std::string in = dir / ("piece" + std::to_string(k) + ".vcf");
        writeFile(in, piecesIn[(size_t)k]);
        pieces.push_back(dir / ("piece" + std::to_string(k) + ".vcf.gz"));
        // The pieces are made by the sort under test; --merge needs inputs that are already in
        // order.
        DriverResult r = sortRun({}, {in}, pieces.back(), 2);
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_TRUE(fs::exists(pieces.back() + ".tbi"));
    }

    // One way of running the sort: its options, its inputs and the environment settings it needs.
    struct Mode {
        const char* label;
        std::vector<std::string> args;
        std::vector<std::string> inputs;
        std::vector<std::string> env;
    };
    // The plain sort must stay first, because its text becomes the expected one. The merge reads
    // the pieces, which hold the known lines only, and still has to match: the other modes drop
    // the unknown contigs and stray lines.
    const std::vector<Mode> modes = {
        {"sort", {}, fx->files, {}},
        {"lines 1000", {"--lines", "1000"}, fx->files, {}},
        {"merge", {"--merge"}, pieces, {}},
        {"runs 65536", {"--runs", "65536"}, fx->files, {}},
        {"runs, one file per run", {"--runs", "65536"}, fx->files, {"vcf_merge_one_file_per_worker=0"}},
    };
    for (const Mode& m : modes) {
        SCOPED_TRACE(m.label);
        // The modes reuse these two names, so each run also has to replace an existing output and
        // its index.
        const std::string one = dir / "one.vcf.gz", eight = dir / "eight.vcf.gz";
        DriverResult r1 = sortRun(m.args, m.inputs, one, 1, m.env);
        ASSERT_EQ(r1.status, 0) << r1.err;
        DriverResult r8 = sortRun(m.args, m.inputs, eight, 8, m.env);
        ASSERT_EQ(r8.status, 0) << r8.err;
        if (expected.empty()) expected = text(one);
        EXPECT_EQ(text(one), expected);
        // Bytes are compared between thread counts within one mode. Between modes the decompressed
        // text is what must agree, since the same text can be cut into blocks differently.
        EXPECT_TRUE(readFile(one) == readFile(eight));
        EXPECT_TRUE(readFile(one + ".tbi") == readFile(eight + ".tbi"));
    }

    // A temporary directory changes no record, and is left empty.
    const std::string tmp = dir / "tmp";
    fs::create_directory(tmp);
    const std::string viaTmp = dir / "tmp-out.vcf.gz";
    DriverResult r = sortRun({"--lines", "1000"}, fx->files, viaTmp, 4, {}, {"--temp_dir", tmp});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(text(viaTmp), expected);
}

// Names in `d` that are not in `keep`.
std::vector<std::string> strayFiles(const std::string& d, const std::set<std::string>& keep) {
    // Looks at the folder itself and not below it. Directory order is unspecified, which does no
    // harm because the callers expect an empty list.
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(d))
        if (!keep.count(e.path().filename().string())) out.push_back(e.path().filename().string());
    return out;
}

// Any output name not ending in .gz gives plain text with its .idx: the same records as bcftools
// sort, in every mode.
TEST_F(VcfSortDriver, PlainOutputIsTextWithItsIdxAndTheSort) {
    std::string all = fx->header;
    for (const std::string& l : fx->known) all += l;
    writeFile(dir / "all.vcf", all);
    int st = 0;
    run("bcftools sort -T " + dir.path() + " -Ov -o " + dir / "oracle.vcf " + dir / "all.vcf 2>&1", &st);
    ASSERT_EQ(st, 0);
    const Groups expected = groupsOf(body(dir / "oracle.vcf"));
    // Runs the sort both in its default mode and with a small line limit, against the same oracle.
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--lines", "500"}}) {
        const std::string out = dir / "plain.vcf";
        DriverResult r = sortRun(mode, fx->files, out, 4);
        ASSERT_EQ(r.status, 0) << r.err;
        // These 16 characters show that the file is readable text; a gzip file would start with
        // its two magic bytes.
        EXPECT_EQ(readFile(out).substr(0, 16), "##fileformat=VCF");
        EXPECT_TRUE(fs::exists(out + ".idx"));
        EXPECT_FALSE(fs::exists(out + ".tbi"));
        const Groups got = groupsOf(body(out));
        ASSERT_EQ(got.size(), expected.size());
        for (size_t i = 0; i < got.size(); ++i) {
            ASSERT_EQ(got[i].first, expected[i].first) << "group " << i;
            ASSERT_EQ(got[i].second, expected[i].second) << got[i].first;
        }
        // Removing the output and its index lets the next mode start without them, and leaves just
        // the two named files for the check at the end.
        fs::remove(out);
        fs::remove(out + ".idx");
    }
    EXPECT_EQ(strayFiles(dir.path(), {"all.vcf", "oracle.vcf"}), std::vector<std::string>{});
}

// Inputs the sort would take wrongly: a header or a record cut mid-line, a header without its
// column line, and a second file naming another sample. Each is refused with the file and line.
TEST_F(VcfSortDriver, CutInputsAndOtherSamplesAreRefused) {
    const std::string h = fx->header;
    const std::string rec = fx->contigs[0].name + "\t100\t.\tA\tC\t9\tPASS\t.\tGT\t0/1\n";
    // The column line is the header's last, so this count is also its line number. In the
    // cut-record case the whole record is then on line count + 1 and the cut one on count + 2.
    const size_t lines = (size_t)std::count(h.begin(), h.end(), '\n');
    std::string other = h;
    // Searching from the back finds the sample name in the column line. Both names have 7 letters,
    // so nothing else moves.
    other.replace(other.rfind("sample1"), 7, "sample2");
    // An empty second text means a run with a single input. The case with two inputs puts the
    // fault in the second file.
    const struct {
        const char* name;
        std::string first, second;
        std::string message;  // after "_VcfSort: "; "@" stands for the file
    } cases[] = {
        {"a header cut mid-line", h.substr(0, h.find("Allele Frequency")), "",
         "File @ is cut short: its line 2 ends without a newline"},
        {"a header cut before its column line", h.substr(0, h.find("#CHROM")), "", "File @ has no #CHROM line"},
        {"a record cut mid-line", h + rec + rec.substr(0, 12), "",
         "File @ is cut short: its line " + std::to_string(lines + 2) + " ends without a newline"},
        {"another sample in the second file", h + rec, other + rec,
         "The #CHROM line of file @ (line " + std::to_string(lines) + ") names other columns or samples than that of file"},
    };
    for (const auto& c : cases) {
        const std::string first = dir / "first.vcf", second = dir / "second.vcf", out = dir / "cut-out.vcf.gz";
        writeFile(first, c.first);
        std::vector<std::string> inputs = {first};
        if (!c.second.empty()) {
            writeFile(second, c.second);
            inputs.push_back(second);
        }
        // The message must name the file at fault, which is the last one given.
        const std::string named = c.second.empty() ? first : second;
        std::string message = "_VcfSort: " + c.message;
        // Replaces the first marker only; the message about samples stops before the name of the
        // other file, so it needs no second one.
        message.replace(message.find('@'), 1, named);
        for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--lines", "1"}}) {
            DriverResult r = sortRun(mode, inputs, out, 2);
            EXPECT_NE(r.status, 0) << c.name;
            EXPECT_NE(r.err.find(message), std::string::npos) << c.name << ": " << r.err;
            EXPECT_FALSE(fs::exists(out)) << c.name;
        }
        fs::remove(first);
        fs::remove(second);
    }
    // Both inputs are deleted after each case, so whatever is found here was left by a refused
    // run.
    EXPECT_EQ(strayFiles(dir.path(), {}), std::vector<std::string>{});
}

// The steps share one folder and build on each other: the output of the first good run is the
// input of the later merges, so it has to stay in place until the end.
TEST_F(VcfSortDriver, FailuresEndWithAMessageAndLeaveNoFileBehind) {
    // A user's file named like the temporary files of old survives a run beside it.
    const std::string out = dir / "out.vcf.gz";
    writeFile(dir / "out.vcf.gz_tmp_0_0", "mine\n");
    writeFile(dir / "out.vcf.gz_tmp_0", "mine too\n");
    DriverResult ok = sortRun({"--lines", "500"}, fx->files, out, 4);
    ASSERT_EQ(ok.status, 0) << ok.err;
    EXPECT_EQ(readFile(dir / "out.vcf.gz_tmp_0_0"), "mine\n");
    EXPECT_EQ(readFile(dir / "out.vcf.gz_tmp_0"), "mine too\n");
    // The two user files must be listed along with the output and its index, or the check would
    // report them as leftovers.
    const std::set<std::string> keep = {"out.vcf.gz", "out.vcf.gz.tbi", "out.vcf.gz_tmp_0_0", "out.vcf.gz_tmp_0"};
    EXPECT_EQ(strayFiles(dir.path(), keep), std::vector<std::string>{});

    // A line without tabs deep inside a merged piece (past the first VCF_MAX_LEN bytes).
    std::string sorted = text(out);
    // Finds the end of the line that reaches past byte 200000 and inserts after it, so the bad
    // line stands between two whole records. The 3 MB record alone makes the text long enough for
    // this.
    const size_t at = sorted.find('\n', 200000) + 1;
    sorted.insert(at, "this line has no tabs\n");
    writeFile(dir / "bad.vcf", sorted);
    int st = 0;
    // bgzip replaces bad.vcf, so only bad.vcf.gz remains, as the final list of files expects.
    run("bgzip -f " + dir / "bad.vcf", &st);
    ASSERT_EQ(st, 0);
    const std::string badOut = dir / "bad-out.vcf.gz";
    for (int threads : {1, 8}) {
        DriverResult bad = sortRun({"--merge"}, {dir / "bad.vcf.gz", out}, badOut, threads, {"VCF_MAX_LEN=65536"});
        EXPECT_NE(bad.status, 0);
        // A nonzero status is not enough: -1 is taken as a crash, and a corrupted input must end
        // in an orderly refusal at one thread as well as at eight.
        EXPECT_NE(bad.status, -1) << "crashed";
        EXPECT_NE(bad.err.find("is corrupted"), std::string::npos) << bad.err;
        // The other input is good, so the message has to say which file is corrupted.
        EXPECT_NE(bad.err.find(dir / "bad.vcf.gz"), std::string::npos) << bad.err;
    }
    EXPECT_FALSE(fs::exists(badOut));

    // A short write: the file-size limit is hit.
    const std::string small = dir / "small.vcf.gz";
    for (const auto& mode : std::vector<std::vector<std::string>>{{}, {"--merge"}}) {
        // The plain mode sorts the shuffled inputs and the merge mode reads the good output from
        // above, so the write fails in both. The 3145728 random bases carry two bits each, about
        // 786 kB however well they are compressed, so the output has to exceed the limit.
        DriverResult r = sortRun(mode, mode.empty() ? fx->files : std::vector<std::string>{out}, small, 4, {}, {}, [] {
            // Writing past this limit raises SIGXFSZ, which ends a process by default; if the
            // signal is ignored, the write fails with an error instead. The checks below ask for
            // the second outcome, a reported error.
            struct rlimit lim = {300000, 300000};
            setrlimit(RLIMIT_FSIZE, &lim);
        });
        EXPECT_NE(r.status, 0);
        EXPECT_NE(r.status, -1) << "killed";
        EXPECT_NE(r.err.find("Error"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(small));
    }

    // Timing the reading side alone must not look like an empty success: the merge says so.
    const std::string skipped = dir / "skipped.vcf.gz";
    DriverResult skip = sortRun({"--merge"}, {out}, skipped, 2, {"VcfMergeSkipWrite=1"});
    ASSERT_EQ(skip.status, 0) << skip.err;
    EXPECT_NE(skip.err.find("VcfMergeSkipWrite is set"), std::string::npos) << skip.err;
    // body() includes what bcftools prints to stderr, so an empty result means that there are no
    // records and also that the file was read without a complaint.
    EXPECT_EQ(body(skipped), "");
    // Unlike the failed runs, this one succeeds and leaves an output and an index, which have to
    // go before the last check.
    fs::remove(skipped);
    fs::remove(skipped + ".tbi");

    // The bad input is listed because the test made it. The outputs of the failed runs are not, so
    // a leftover part or index of theirs is reported.
    const std::set<std::string> keep2 = {"out.vcf.gz",      "out.vcf.gz.tbi", "out.vcf.gz_tmp_0_0",
                                         "out.vcf.gz_tmp_0", "bad.vcf.gz"};
    EXPECT_EQ(strayFiles(dir.path(), keep2), std::vector<std::string>{});
}

}  // namespace
