// Circular binary segmentation: _Segment against DNAcopy on the same signals, the segment calls
// against a numpy recomputation, the segment table's round trip and refusals, neutral merging,
// joint segments, and the independence of two segmentations.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "algo/cnv/joint_segment.h"
#include "algo/cnv/segment_table.h"
#include "algo/cnv/segments.h"
#include "support/test_files.h"

namespace {

// Feeds planted signals to the segmentation and holds the results against R, numpy or numbers
// worked out by hand. Some tests go through the driver program: they write an input file, start
// the driver and check its exit status with its output files or messages. The others work in this
// process: Probes lays out targets, setSegments places segments at known bounds, and the step
// under test runs on them directly. Segments takes bare pointers to targets and signal, so the
// Probes and vectors of a test have to outlive it. Random signals come from fixed seeds, and a
// missing Rscript or numpy fails its test instead of skipping it.
const std::string kDriver = MORVATEL_DRIVER;
const std::string kHere = std::string(MORVATEL_TEST_DATA) + "/../algo/cnv";

// Runs a program without a shell, its standard output into outPath; returns the exit status.
int runProgram(const std::vector<std::string>& args, const std::string& outPath) {
    // The argument list goes straight to execvp, so paths and values need no quoting. The child
    // leaves through _exit on failure, which keeps it from running the test binary's exit handlers
    // or flushing a second copy of its buffered output. Status 127 means that the output file
    // could not be opened or the program could not be started.
    const pid_t pid = fork();
    if (pid == 0) {
        const int fd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) _exit(127);
        dup2(fd, 1);
        // Standard error is dropped so that warnings cannot mix with the table that readSegs
        // parses from standard output. If /dev/null cannot be opened, the program still runs with
        // the inherited stream.
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, 2);
        // Byte-order collation makes a sort in R place chr10 before chr2, as the std::string
        // comparison in makeSignal does. Under a language locale R may order the names
        // differently.
        setenv("LC_COLLATE", "C", 1);
        std::vector<char*> argv;
        // The pointers borrow from args, which stays alive in the child until execvp replaces the
        // process image. The const_cast is there because execvp takes char* const[]; it does not
        // write to the strings.
        for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    // A program killed by a signal has no exit status and gives -1, so a crash cannot pass for the
    // 0 the callers expect.
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// One contig of a generated signal: its number of probes, how many level changes to plant, and the
// background. CONSTANT starts from a flat 0.25 instead of noise; planted changes would still be
// added to it.
struct ContigSpec {
    std::string name;
    int probes;
    int changes;
    enum { NOISE, SPIKES, CONSTANT } kind;
};

// Noise of SD 0.3 with planted level changes (and optional +-4 spikes); contigs in byte order, as
// DNAcopy sorts them, so that both sides see the same probe order.
std::string makeSignal(unsigned seed, std::vector<ContigSpec> contigs) {
    std::sort(contigs.begin(), contigs.end(), [](const ContigSpec& a, const ContigSpec& b) { return a.name < b.name; });
    std::mt19937 gen(seed);
    std::uniform_real_distribution<double> u(0, 1);
    // Box-Muller: two uniform draws give one standard normal value. The generator can return
    // exactly 0, and the 1e-300 keeps the logarithm finite in that case.
    auto normal = [&] { return std::sqrt(-2 * std::log(u(gen) + 1e-300)) * std::cos(2 * M_PI * u(gen)); };
    std::ostringstream out;
    for (const ContigSpec& c : contigs) {
        std::vector<double> x(c.probes, 0.25);
        if (c.kind != ContigSpec::CONSTANT)
            for (double& v : x) v = 0.3 * normal();
        const double shifts[] = {-1, -0.6, 0.6, 1};
        // Changes may overlap, and their shifts then add up. The length runs from 3 to 2 + max(1,
        // probes / 5): with 100 probes that is 3 to 22. A change that would pass the contig's end
        // is cut there by the min below.
        for (int k = 0; k < c.changes; ++k) {
            const int a = static_cast<int>(u(gen) * c.probes);
            const int len = 3 + static_cast<int>(u(gen) * std::max(1, c.probes / 5));
            const double d = shifts[static_cast<int>(u(gen) * 4)];
            for (int i = a; i < std::min(c.probes, a + len); ++i) x[i] += d;
        }
        if (c.kind == ContigSpec::SPIKES)
            for (int k = 0; k < std::max(1, c.probes / 50); ++k) x[static_cast<int>(u(gen) * c.probes)] += u(gen) < 0.5 ? -4 : 4;
        char line[128];
        for (int i = 0; i < c.probes; ++i) {
            // Both programs read this same text, so rounding to ten decimals cannot make their
            // inputs differ.
            std::snprintf(line, sizeof line, "%s\t%d\t%.10f\n", c.name.c_str(), 1000 + 100 * i, x[i]);
            out << line;
        }
    }
    return out.str();
}

struct Seg {
    std::string contig;
    long start, end, probes;
    double mean;
};

// Reads either program's table. Lines that do not parse as a name, three integers and a number are
// skipped, as a header would be. Sorting by contig and start lets the caller compare row by row
// whatever order the two programs print in.
std::vector<Seg> readSegs(const std::string& path) {
    std::vector<Seg> out;
    for (const std::string& line : testsupport::splitLines(testsupport::readFile(path))) {
        Seg s;
        char contig[64];
        // The width 63 leaves room for the terminating null in contig[64].
        if (std::sscanf(line.c_str(), "%63s %ld %ld %ld %lf", contig, &s.start, &s.end, &s.probes, &s.mean) != 5) continue;
        s.contig = contig;
        out.push_back(s);
    }
    std::sort(out.begin(), out.end(), [](const Seg& a, const Seg& b) {
        return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
    });
    return out;
}

TEST(CnvSegmentation, SameSegmentsAsDnacopy) {
    ASSERT_TRUE(testsupport::toolPresent("Rscript"));
    using C = ContigSpec;
    struct Case {
        const char* label;
        unsigned seed;
        std::vector<ContigSpec> contigs;
        std::string undo;
        // alpha nperm min.width kmax nmin eta trim undo.prune undo.SD
        std::vector<std::string> settings;
    } cases[] = {
        {"no change", 1, {{"chr10", 100, 0, C::NOISE}, {"chr2", 3000, 0, C::NOISE}}, "none", {}},
        {"few changes, small contigs",
         2,
         {{"chr10", 100, 3, C::NOISE}, {"chr2", 3000, 3, C::SPIKES}, {"chrC", 60, 0, C::CONSTANT}, {"chr3", 3, 0, C::NOISE},
          {"chr1", 1, 0, C::NOISE}},
         "none",
         {}},
        {"many changes, spikes", 3, {{"chr10", 100, 30, C::NOISE}, {"chr2", 3000, 30, C::SPIKES}}, "none", {}},
        {"sdundo", 4, {{"chr10", 100, 3, C::SPIKES}, {"chr2", 3000, 30, C::NOISE}}, "sdundo", {}},
        {"other settings",
         12,
         {{"chr2", 3000, 3, C::SPIKES}, {"chr10", 100, 30, C::NOISE}, {"chr3", 3, 0, C::NOISE}, {"chr1", 1, 0, C::NOISE}},
         "sdundo",
         {"0.02", "1000", "3", "10", "100", "0.05", "0.05", "0.05", "2"}},
    };
    // Used by the cases with empty settings, in the order listed at the settings field. They are
    // passed explicitly to both programs, so the comparison does not rest on the two having equal
    // built-in defaults.
    const std::vector<std::string> defaults = {"0.01", "10000", "2", "25", "200", "0.05", "0.025", "0.05", "3"};
    testsupport::TempDir w("cnv_seg");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<std::string>& s = c.settings.empty() ? defaults : c.settings;
        const std::string sig = w / "sig.tsv";
        testsupport::writeFile(sig, makeSignal(c.seed, c.contigs));
        std::vector<std::string> ours = {kDriver, "--algo", "_Segment", "--signal", sig, "--alpha", s[0], "--nperm", s[1],
                                         "--min_target_per_segment", s[2], "--kmax", s[3], "--nmin", s[4], "--eta", s[5],
                                         "--trim", s[6], "--undo_prune", s[7], "--undo_SD", s[8]};
        // The driver gets no undo option at all for "none", while the R script takes the word
        // itself as an argument.
        if (c.undo != "none") ours.insert(ours.end(), {"--undo_splits", c.undo});
        ours.push_back(w / "out.seg");
        ASSERT_EQ(runProgram(ours, w / "driver.log"), 0);
        // The R script's arguments are positional: the undo method stands between trim (s[6]) and
        // undo.prune (s[7]), so the settings cannot be passed as one run.
        ASSERT_EQ(runProgram({"Rscript", kHere + "/dnacopy_segment.R", sig, s[0], s[1], s[2], s[3], s[4], s[5], s[6], c.undo,
                              s[7], s[8]},
                             w / "r.txt"),
                  0);
        // The driver is given out.seg, but the segments compared here are read from the file with
        // .log2 appended, whose means are on the same scale as DNAcopy's.
        const std::vector<Seg> got = readSegs(w / "out.seg.log2"), want = readSegs(w / "r.txt");
        ASSERT_EQ(got.size(), want.size());
        // Two empty tables would have equal sizes, and the loop below would then check nothing.
        // This catches output that readSegs could not parse.
        ASSERT_GT(got.size(), 0u);
        for (size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].contig, want[i].contig) << i;
            EXPECT_EQ(got[i].start, want[i].start) << i;
            EXPECT_EQ(got[i].end, want[i].end) << i;
            EXPECT_EQ(got[i].probes, want[i].probes) << i;
            // seg.mean has four decimals.
            EXPECT_NEAR(got[i].mean, want[i].mean, 0.5e-4 + 1e-9) << got[i].contig << ":" << got[i].start;
        }
    }
}

// Targets of one or more contigs, one base each, 100 bases apart.
struct Probes {
    // Owns the targets, while list holds the plain pointers handed to Segments. Those pointers
    // stay good as the vector grows, because moving a unique_ptr does not move the object it owns.
    std::vector<std::unique_ptr<NamedInterval>> owned;
    std::vector<NamedInterval*> list;
    std::vector<std::string> contigs;
    Probes(const std::vector<std::pair<const char*, int>>& layout) {
        for (const auto& [contig, n] : layout) {
            contigs.push_back(contig);
            for (int i = 0; i < n; ++i) {
                auto t = std::make_unique<NamedInterval>();
                t->contig = contig;
                // Target i covers [1000 + 100 i, 1050 + 100 i), counted from 0 with the end
                // excluded. Numbering starts again on the next contig, so the same positions occur
                // on several contigs.
                t->start = 1000 + 100 * i;
                t->end = t->start + 50;
                t->strand = 0;
                t->name = std::string(contig) + "_" + std::to_string(i);
                list.push_back(t.get());
                owned.push_back(std::move(t));
            }
        }
    }
};

// Segments set by hand over probes [bounds[k], bounds[k + 1]).
void setSegments(Segments& s, const std::vector<int>& bounds) {
    // Replaces whatever segments s had. Bounds must rise strictly and stay within the signal: two
    // equal neighbours would give an empty segment and a division by zero in its mean. No bound
    // may be left out at a contig change, since the segment takes its contig from its first
    // target.
    s.segments.clear();
    for (size_t k = 0; k + 1 < bounds.size(); ++k) {
        auto seg = std::make_unique<Subsegment>(s.targets[bounds[k]]->contig, bounds[k], bounds[k + 1], &s);
        double t = 0;
        for (int i = bounds[k]; i < bounds[k + 1]; ++i) t += s.signal[i];
        // The signal is in log2 units but a segment's mean is stored as a ratio: an average of -1
        // is stored as 0.5.
        seg->mean = std::pow(2.0, t / seg->count);
        s.segments.push_back(std::move(seg));
    }
}

TEST(CnvSegmentation, CallsAgainstNumpy) {
    ASSERT_TRUE(testsupport::pythonModulePresent("numpy"));
    Probes p({{"chr1", 120}});
    std::mt19937 gen(17);
    std::normal_distribution<double> noise(0, 0.2);
    std::vector<double> x(120);
    // Planted levels: a loss of 1.0 on probes 30 to 49 and a gain of 0.8 on 80 to 89, with the
    // bounds below cutting exactly there.
    for (int i = 0; i < 120; ++i) x[i] = noise(gen) + (i >= 30 && i < 50 ? -1.0 : i >= 80 && i < 90 ? 0.8 : 0.0);
    x[10] = 1.5;  // an outlier inside a neutral segment
    const std::vector<int> bounds = {0, 30, 50, 80, 90, 120};
    Segments s(p.list, x.data());
    setSegments(s, bounds);
    s.callSegments(0.1, 2.0);
    std::string calls;
    for (const auto& seg : s.segments) calls += std::to_string(seg->call) + " ";
    // numpy: neutral values from segments whose log2 mean is below the cutoff, outliers beyond 2 SD
    // dropped, thr the SD of the rest (ddof 1).
    std::ostringstream values;
    // The stream prints six significant digits, so numpy works on slightly rounded values. That is
    // enough because the two sides compare calls, not thresholds.
    for (double v : x) values << v << " ";
    // The cutoff is signed: the loss segment, with a mean near -1, is also below 0.1, so its
    // values join the pool with those of the three unshifted segments. The gain alone stays out.
    // The trailing space in the printed line matches the one that the C++ loop puts after each
    // call.
    const std::string script = testsupport::writeTemp(
        "calls.py",
        "import numpy as np, sys\n"
        "x = np.array([float(v) for v in sys.argv[1].split()])\n"
        "b = [0, 30, 50, 80, 90, 120]\n"
        "m = [x[b[k]:b[k+1]].mean() for k in range(5)]\n"
        "neu = np.concatenate([x[b[k]:b[k+1]] for k in range(5) if m[k] < 0.1])\n"
        "kept = neu[np.abs(neu - neu.mean()) < 2 * neu.std(ddof=1)]\n"
        "thr = kept.std(ddof=1)\n"
        "print(' '.join(str(-1 if v < -thr else 1 if v > thr else 0) for v in m) + ' ')\n");
    EXPECT_EQ(testsupport::run(testsupport::python3() + " " + script + " '" + values.str() + "'"), calls + "\n");
    // Pins the expected calls themselves, so the test also fails if both computations go wrong in
    // the same way.
    EXPECT_EQ(calls, "0 -1 0 1 0 ");

    struct Case {
        const char* label;
        std::vector<double> signal;
        std::vector<int> bounds;
        double neutralThreshold;
        std::string calls;
    } cases[] = {
        // No segment below the cutoff: thr is 0 and calls go by sign.
        {"none neutral", {0.5, 0.6, 0.3, 0.3}, {0, 2, 4}, 2.0, "1 1 "},
        // No neutral value survives (a single one has no spread): thr 0.
        {"lone neutral value", {-0.05, 0.5, 0.6, 0.7}, {0, 1, 4}, 2.0, "-1 1 "},
        // Exactly one survives (0 of -1, 0, 1 within 0.5 SD): thr 0, not NaN, which would call all 0.
        {"one survivor", {-1.0, 0.0, 1.0, 0.7}, {0, 3, 4}, 0.5, "0 1 "},
    };
    for (const Case& c : cases) {
        // Segments gets the signal as a bare pointer without a length, so the target list is cut
        // to the signal's size. With all 120 targets it would read past the end of a four-value
        // vector.
        Segments t(std::vector<NamedInterval*>(p.list.begin(), p.list.begin() + c.signal.size()), c.signal.data());
        setSegments(t, c.bounds);
        t.callSegments(0.1, c.neutralThreshold);
        std::string got;
        for (const auto& seg : t.segments) got += std::to_string(seg->call) + " ";
        EXPECT_EQ(got, c.calls) << c.label;
    }
}

TEST(CnvSegmentTable, WriteReadMergeRoundTrip) {
    Probes p({{"chr1", 10}, {"chr2", 6}});
    std::vector<double> x(16);
    // The first ten values belong to chr1 and the last six to chr2. Probes 4 to 6 are lowered by 1
    // to form the loss, which is segment 1 in the bounds below.
    for (int i = 0; i < 16; ++i) x[i] = 0.01 * i - (i >= 4 && i < 7 ? 1 : 0);
    Segments s(p.list, x.data());
    setSegments(s, {0, 4, 7, 10, 12, 14, 16});
    for (int k : {0, 1, 2, 3, 4, 5}) s.segments[k]->call = k == 1 ? -1 : 0;
    testsupport::TempDir w("cnv_table");
    const std::string path = w / "t.seg";
    // chr2 first: the contig list orders the rows.
    writeSegmentTable(s, path.c_str(), "S1", {"chr2", "chr1", "chrM"});
    const std::vector<std::string> lines = testsupport::splitLines(testsupport::readFile(path));
    // A header and six rows: chrM is in the contig list but has no segments, so it adds no row.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call");
    // Table positions count from 1 with the end included. The first chr2 segment covers the
    // targets [1000, 1050) and [1100, 1150), which gives 1001 to 1150.
    EXPECT_EQ(lines[1].rfind("S1\tchr2\t1001\t1150\t2\t", 0), 0u) << lines[1];
    EXPECT_EQ(lines[4].rfind("S1\tchr1\t1001\t1350\t4\t", 0), 0u) << lines[4];
    char mean[32];
    std::snprintf(mean, sizeof mean, "%f", s.segments[1]->mean);
    EXPECT_EQ(lines[5], std::string("S1\tchr1\t1401\t1650\t3\t") + mean + "\t-");

    // Read back over the targets in table order (chr2 first).
    std::vector<NamedInterval*> order(p.list.begin() + 10, p.list.end());
    order.insert(order.end(), p.list.begin(), p.list.begin() + 10);
    std::vector<double> y(x.begin() + 10, x.end());
    y.insert(y.end(), x.begin(), x.begin() + 10);
    auto r = readSegmentTable("S1", path.c_str(), order, y.data());
    ASSERT_EQ(r->segments.size(), 6u);
    // Start and end are indexes into the target list given to the reader, not positions in bases.
    // In this order chr2 takes 0 to 5 and chr1 takes 6 to 15, so the loss at chr1 probes 4 to 6 is
    // found at 10 to 12.
    EXPECT_EQ(r->segments[1]->start, 2);
    EXPECT_EQ(r->segments[1]->end, 4);
    EXPECT_EQ(r->segments[4]->call, -1);
    // The mean passes through six printed decimals and then through a float. The expected value
    // takes the same path, which is why exact equality holds here and would not against the mean
    // that was written.
    EXPECT_EQ(r->segments[4]->mean, static_cast<double>(static_cast<float>(std::strtod(mean, nullptr))));
    EXPECT_EQ(r->segments[4]->values, std::vector<double>(y.begin() + 10, y.begin() + 13));
    // The three neutral chr2 segments become one; chr1's neutral pair too, but not across the loss.
    const double firstMean = r->segments[0]->mean;
    r->mergeNeutralSegments();
    // Six segments become four: chr2's three join into one, and chr1 keeps neutral, loss, neutral.
    // The last chr2 segment and the first chr1 segment are neutral neighbours too, but the contig
    // change keeps them apart.
    ASSERT_EQ(r->segments.size(), 4u);
    EXPECT_EQ(r->segments[0]->end, 6);
    EXPECT_EQ(r->segments[0]->count, 6);
    EXPECT_EQ(r->segments[0]->values, std::vector<double>(y.begin(), y.begin() + 6));
    // The merged segment keeps the mean of its first part and does not recompute it from the
    // joined values.
    EXPECT_EQ(r->segments[0]->mean, firstMean);
}

TEST(CnvSegmentTable, DamagedTablesAreRefused) {
    Probes p({{"chr1", 5}});
    std::vector<double> x(5, 0.0);
    const std::string header = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
    // A row that fits the first two targets. Put before a bad row, it uses up two of the five
    // targets, so the bad row is judged against the three that remain.
    const std::string row = "S\tchr1\t1001\t1150\t2\t1.0\t0\n";
    struct Case {
        const char* label;
        std::string body;
        std::string message;  // empty: read without error
    } cases[] = {
        {"six fields", "S\tchr1\t1001\t1150\t2\t1.0\n", "t.seg is ill-formed: line 2 has 6 fields, not 7."},
        {"other sample", "T\tchr1\t1001\t1150\t2\t1.0\t0\n", "Sample name of the CNV result file does not match."},
        {"locus mismatch", "S\tchr1\t1002\t1150\t2\t1.0\t0\n",
         "Interval list contig/start/end locus does not match those in the CNV result file."},
        {"out of order", "S\tchr1\t1201\t1250\t1\t1.0\t0\n" + row,
         "Interval list contig/start/end locus does not match those in the CNV result file."},
        {"zero probes", row + "S\tchr1\t1201\t1250\t0\t1.0\t0\n", "Num_Probes 0 does not fit"},
        {"negative probes", "S\tchr1\t1001\t1150\t-3\t1.0\t0\n", "Num_Probes -3 does not fit"},
        {"past the last target", row + "S\tchr1\t1201\t1450\t4\t1.0\t0\n", "Num_Probes 4 does not fit the 3 targets left"},
        {"huge count", "S\tchr1\t1001\t1150\t99999999999999999999\t1.0\t0\n", "does not fit"},
        {"hex and octal starts", "S\tchr1\t0x3e9\t1150\t2\t1.0\t+\nS\tchr1\t02261\t1250\t1\t1\tx\n", ""},
        {"a comment and a long line", "#" + std::string(5000, 'x') + "\n" + row, ""},
    };
    testsupport::TempDir w("cnv_bad_table");
    for (const Case& c : cases) {
        const std::string path = w / "t.seg";
        testsupport::writeFile(path, header + c.body);
        const std::string err =
            testsupport::errorOf([&] { readSegmentTable("S", path.c_str(), p.list, x.data()); });
        if (c.message.empty()) EXPECT_EQ(err, "<no error>") << c.label;
        else EXPECT_NE(err.find(c.message), std::string::npos) << c.label << ": " << err;
    }
    EXPECT_NE(testsupport::errorOf([&] { readSegmentTable("S", (w / "missing.seg").c_str(), p.list, x.data()); })
                  .find("Failed to open file segment file. " + w / "missing.seg" + ": No such file"),
              std::string::npos);
}

TEST(CnvSegmentation, SmallContigsAndRefusedSignals) {
    // A 1-probe and a 3-probe contig stay one segment each; the single probe is pulled 2 s down.
    Probes p({{"chrA", 1}, {"chrB", 3}, {"chrC", 60}});
    std::vector<double> x(64);
    // 37 mod 7 is 2, so the first term steps through seven values from 0 to 0.30 without a random
    // generator. chrC begins at index 4, and the raised stretch from 24 to 43 lies inside it.
    for (int i = 0; i < 64; ++i) x[i] = 0.05 * ((i * 37) % 7) + (i >= 24 && i < 44 ? 1.2 : 0);
    // Taken from a separate Segments that has not been prepared, because prepare changes the
    // signal: that shift is what the check on signal[0] measures.
    const double sd = Segments(p.list, x.data()).trimmedStandardDeviation(0.025);
    Segments s(p.list, x.data());
    s.prepare(true, false);
    EXPECT_NEAR(s.signal[0], x[0] - 2 * sd, 1e-12);
    s.segment();
    // One segment each for chrA and chrB, and three for chrC: 4 to 23, 24 to 43 and 44 to 63.
    ASSERT_EQ(s.segments.size(), 5u);
    EXPECT_EQ(s.segments[0]->count, 1);
    EXPECT_EQ(s.segments[1]->count, 3);
    EXPECT_EQ(s.segments[3]->start, 24);
    EXPECT_EQ(s.segments[3]->end, 44);
    // Targets of one contig must be consecutive.
    Probes q({{"chrA", 2}, {"chrB", 2}, {"chrA", 2}});
    Segments t(q.list, x.data());
    EXPECT_NE(testsupport::errorOf([&] { t.prepare(true, false); }).find("targets of contig chrA are not consecutive"),
              std::string::npos);
    std::vector<double> bad(x.begin(), x.begin() + 4);
    bad[2] = NAN;
    Segments u(std::vector<NamedInterval*>(p.list.begin(), p.list.begin() + 4), bad.data());
    EXPECT_NE(testsupport::errorOf([&] { u.prepare(true, false); }).find("not a finite number"), std::string::npos);
}

// _Segment reads the segmentation options through CNV's rows: the same ranges and the same
// messages, with its own name in front.
TEST(CnvSegmentation, SegmentOptionsReadAsCnvReadsThem) {
    testsupport::TempDir w("cnv_seg_opts");
    const std::string sig = w / "sig.tsv";
    testsupport::writeFile(sig, "chr1\t1\t0.1\nchr1\t2\t0.2\nchr1\t3\t0.1\n");
    const std::string ref = std::string(MORVATEL_TEST_DATA) + "/ref.fa";
    ASSERT_TRUE(std::filesystem::exists(ref));
    const std::string bed = w / "t.bed";
    testsupport::writeFile(bed, "chr1\t100\t200\n");
    struct Case {
        std::vector<std::string> args;
        std::string message;  // after "<algo>: "
    } cases[] = {
        {{"--nperm", "50"}, "nperm value 50 is not an integer >= 100."},
        {{"--nperm", "many"}, "Invalid nperm value many."},
        {{"--min_target_per_segment", "1"}, "min_target_per_segment value 1 is out of range [2, 5]."},
        {{"--undo_SD", "0"}, "undo_SD value 0 is not an integer >= 1."},
        {{"--alpha", "1e999"}, "alpha value 1e999 is out of range."},
        {{"--undo_splits", "both"}, "undoSplits option can only be 'prune' or 'sdundo'."},
        {{"--kmax", "60"}, "nmin should be larger than 4 * kmax."},
        {{"--alpha", "1.5"}, "alpha must lie between 0 and 1."},
        {{"--trim", "0.5"}, "trim must lie in (0, 0.5)."},
        // A trim of 0 ended the run inside the segmentation with Boost's overflow message.
        {{"--trim", "0"}, "trim must lie in (0, 0.5)."},
    };
    // The options under test come first, then the input that the algorithm needs, then the output
    // path. Standard error is joined to the output because the message is searched for there, and
    // each refusal must end with status 1.
    auto messageOf = [&](const std::string& algo, const std::vector<std::string>& extra,
                         const std::vector<std::string>& args) {
        std::string cmd = kDriver + " -r " + ref + " --algo " + algo;
        for (const std::string& a : args) cmd += " " + a;
        for (const std::string& a : extra) cmd += " " + a;
        int st = 0;
        const std::string out = testsupport::run(cmd + " " + (w / "out.seg") + " 2>&1", &st);
        EXPECT_EQ(st, 1) << out;
        return out;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        EXPECT_NE(messageOf("_Segment", {"--signal", sig}, c.args).find("_Segment: " + c.message), std::string::npos);
        EXPECT_NE(messageOf("CNV", {"--target", bed}, c.args).find("CNV: " + c.message), std::string::npos);
    }
    // The values at the edges of the ranges are taken.
    int st = 0;
    // With nmin at 200, a kmax of 49 gives 4 * 49 = 196, which is still below it, while 50 would
    // give 200, which is not. Alpha may be exactly 1, although 1.5 is refused above.
    testsupport::run(kDriver + " --algo _Segment --signal " + sig +
                         " --nperm 100 --min_target_per_segment 5 --kmax 49 --trim 0.001 --alpha 1 " + (w / "ok.seg") +
                         " 2>&1",
                     &st);
    EXPECT_EQ(st, 0);
}

TEST(CnvSegmentation, OwnGeneratorsKeepRunsIndependent) {
    Probes p({{"chr1", 400}});
    std::mt19937 gen(3);
    std::normal_distribution<double> noise(0, 0.3);
    std::vector<double> x(400);
    for (int i = 0; i < 400; ++i) x[i] = noise(gen) + (i >= 150 && i < 158 ? 0.9 : 0) + (i >= 300 ? -0.5 : 0);
    auto run = [&](MTRandom& r, int nperm) {
        Segments s(p.list, x.data());
        s.useRandom(&r);
        // The arguments are positional and in a different order from the settings of the DNAcopy
        // test: alpha comes after the empty undo method. Only nperm varies between the runs.
        s.setParameters(2, nperm, 25, 200, "", 0.01, 0.05, 0.025, 0.05, 3);
        s.prepare(true, false);
        s.segment();
        std::string out;
        for (const auto& seg : s.segments) out += std::to_string(seg->start) + "-" + std::to_string(seg->end) + " ";
        return out;
    };
    MTRandom a(25), b(25);
    const std::string alone = run(a, 10000);
    // Another segmentation with other settings, on its own generator, between two runs of ours.
    MTRandom other(25), c(25);
    // A run advances the generator it uses. If the state were shared between segmentations, this
    // one would move it, and the runs on c and b could end with other segments than the first.
    run(other, 1000);
    EXPECT_EQ(run(c, 10000), alone);
    EXPECT_EQ(run(b, 10000), alone);
}

TEST(CnvJointSegment, RangesMergeAndBounds) {
    Probes cnvTargets({{"chr1", 10}});  // [1000 + 100 i, 1050 + 100 i)
    Probes sites({{"chr1", 20}});
    for (int i = 0; i < 20; ++i) {
        sites.list[i]->start = 1010 + 50 * i;
        sites.list[i]->end = sites.list[i]->start + 1;
    }
    std::vector<double> x(20, 0.5);
    Segments cnv(cnvTargets.list, x.data()), snp(sites.list, x.data());
    setSegments(cnv, {0, 10});
    setSegments(snp, {0, 20});
    JointSegment a("chr1", 1040, 1400, cnv.segments[0].get(), snp.segments[0].get());
    // Target 0 starts before 1040 but ends at 1050, so it overlaps and counts. Target 4 starts at
    // exactly 1400, the excluded end, and stays out.
    EXPECT_EQ(a.firstTarget, 0);
    EXPECT_EQ(a.endTarget, 4);  // targets starting before 1400 and ending after 1040
    EXPECT_EQ(a.firstSnp, 1);   // sites 1060 .. 1360
    EXPECT_EQ(a.endSnp, 8);
    EXPECT_EQ(a.nSnps, 7);
    JointSegment b("chr1", 1400, 2000, cnv.segments[0].get(), nullptr);
    // Without a SNP segment the count is 0 and the first index is -1, which must not be used as an
    // index. The merge below then takes its sites and their owner from a alone.
    EXPECT_EQ(b.nSnps, 0);
    EXPECT_EQ(b.firstSnp, -1);
    JointSegment m = JointSegment::merge(a, b);
    EXPECT_EQ(m.start, 1040u);
    EXPECT_EQ(m.end, 2000u);
    EXPECT_EQ(m.firstTarget, 0);
    EXPECT_EQ(m.endTarget, 10);
    EXPECT_EQ(m.nSnps, 7);
    EXPECT_EQ(m.snpOwner, &snp);
    m.refreshBounds();
    EXPECT_EQ(m.start, 1040u);  // narrowed to the targets' end, the sites inside
    // The last target ends at 1000 + 900 + 50 = 1950, so the end moves in from 2000. The start
    // stays at 1040 although target 0 begins at 1000: the bounds are narrowed here, not widened.
    EXPECT_EQ(m.end, 1950u);
    JointSegment sitesOnly("chr1", 1040, 1400, nullptr, snp.segments[0].get());
    sitesOnly.refreshBounds();
    // With sites alone the bounds close in on them: the first lies at 1060 and the last covers
    // [1360, 1361).
    EXPECT_EQ(sitesOnly.start, 1060u);
    EXPECT_EQ(sitesOnly.end, 1361u);
    JointSegment other("chr2", 0, 10, nullptr, nullptr);
    EXPECT_EQ(testsupport::errorOf([&] { JointSegment::merge(a, other); }), "Cannot merge two segements on two contigs.");
    // This comes last because it replaces snp's segments, which a and the others were built from.
    // The single segment over 20 sites becomes one per joint segment, and b, which has no sites,
    // still gets an empty one, so the two lists stay in step.
    resetFromJointSegments(snp, {a, b});
    ASSERT_EQ(snp.segments.size(), 2u);
    EXPECT_EQ(snp.segments[0]->start, 1);
    EXPECT_EQ(snp.segments[0]->count, 7);
    EXPECT_EQ(snp.segments[1]->count, 0);
    EXPECT_TRUE(snp.segments[1]->values.empty());
}

}  // namespace
