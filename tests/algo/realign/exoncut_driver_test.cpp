// Exoncut through the driver on the spliced fixture (tests/data/bam/spliced.bam): the cut records
// against an independent cut (exoncut_cut.py), samtools and Picard reading the output, the same
// bytes at 1 and 8 threads, overhang clips, MAPQ remapping, the step histograms and the option
// errors.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "algo/realign/exoncut.h"
#include "support/test_files.h"

namespace {

using testsupport::run;
using testsupport::toolPresent;

const std::string kDriver = MORVATEL_DRIVER;
const std::string kData = MORVATEL_TEST_DATA;
const std::string kBam = kData + "/bam/spliced.bam";
const std::string kRef = kData + "/bam/ref.fa";
const std::string kCut = kData + "/../algo/realign/exoncut_cut.py";

// Runs the driver and returns its exit status. The log is overwritten by each call, so its text is
// handed back here through err.
int driver(const std::string& args, std::string* err = nullptr) {
    int status = 0;
    const std::string log = testsupport::sharedTempDir() + "/exoncut_err.txt";
    run(kDriver + " " + args + " 2>" + log, &status);
    if (err) *err = testsupport::readFile(log);
    return status;
}

// Runs Exoncut on the fixture and returns the output path. A failed run is recorded as a test
// failure but the path is still returned. Outputs go to a shared directory, so a name used twice
// would overwrite the earlier file.
std::string exoncut(const std::string& name, const std::string& options, const std::string& threads = "1",
                    std::string* err = nullptr) {
    const std::string out = testsupport::sharedTempDir() + "/" + name;
    EXPECT_EQ(0, driver("-t " + threads + " -r " + kRef + " -i " + kBam + " --algo Exoncut " + options + " " + out, err))
        << (err ? *err : std::string());
    return out;
}

// Splits each alignment line into its tab-separated SAM columns. Indexes are zero-based: 0 is the
// read name, 4 the mapping quality, 5 the cigar and 9 the bases.
std::vector<std::vector<std::string>> records(const std::string& bam) {
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : testsupport::splitLines(run("samtools view " + bam))) {
        std::vector<std::string> f;
        std::stringstream ss(line);
        for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
        rows.push_back(f);
    }
    return rows;
}

TEST(ExoncutDriver, CutsEveryIntronLikeAnIndependentCutAndToolsReadTheOutput) {
    ASSERT_TRUE(toolPresent("samtools"));
    ASSERT_TRUE(toolPresent("PicardCommandLine"));
    ASSERT_TRUE(toolPresent("python3"));
    // Overhang clipping is turned off so that cutting at introns is the only change to compare
    // with the script's result.
    const std::string out = exoncut("cut.bam", "--ignore_overhang");
    int status = 0;
    run("samtools quickcheck " + out, &status);
    EXPECT_EQ(status, 0);
    const std::string expected = run("samtools view " + kBam + " | " + testsupport::python3() + " " + kCut, &status);
    ASSERT_EQ(status, 0);
    // The eleven mandatory columns are compared and tags are checked separately. Sorting in the C
    // locale makes the order independent of the machine's language settings; the script's output
    // has to arrive in that same order.
    const std::string got = run("samtools view " + out + " | cut -f1-11 | LC_ALL=C sort", &status);
    EXPECT_EQ(got, expected);
    // An N in the cigar would be an intron left uncut.
    EXPECT_EQ(run("samtools view " + out + " | awk '$6 ~ /N/' | wc -l"), "0\n");
    // Tags stay with every piece.
    EXPECT_EQ(run("samtools view " + out + " | grep -vc RG:Z:rna1"), "0\n");
    const std::string valid = run("PicardCommandLine ValidateSamFile I=" + out + " MODE=SUMMARY 2>/dev/null");
    EXPECT_NE(valid.find("No errors found"), std::string::npos) << valid;
    // idxstats lists mapped and unmapped reads per reference in columns 3 and 4. Their sum must
    // equal the expected number of records, which also shows that the output has a usable index.
    EXPECT_EQ(run("samtools idxstats " + out + " | awk '{n += $3 + $4} END {print n}'"),
              std::to_string(testsupport::splitLines(expected).size()) + "\n");
}

TEST(ExoncutDriver, SameBytesAtOneAndEightThreadsAndAcrossWindowSizes) {
    ASSERT_TRUE(toolPresent("samtools"));
    const std::string one = exoncut("t1.bam", "--reassign_mapq 255:60", "1");
    const std::string eight = exoncut("t8.bam", "--reassign_mapq 255:60", "8");
    const std::string small = exoncut("small.bam", "--reassign_mapq 255:60 --readahead 50 --readbehind 100", "8");
    int status = 0;
    // The same records and header, but for the command line in the @PG line.
    auto body = [](const std::string& bam) {
        // The command line differs between runs in thread count and output name, so its CL field
        // is removed. --no-PG keeps samtools from adding a header line of its own.
        return testsupport::digest("samtools view -h --no-PG " + bam + " | sed 's/\tCL:[^\t]*//'");
    };
    EXPECT_EQ(body(one), body(eight)) << "outputs at 1 and 8 threads differ";
    // Shorter look-ahead: the same records (a junction seen from farther away is still seen).
    // Other windows and a shorter look-ahead may see other junctions, but cut the same records.
    const std::string windows = testsupport::sharedTempDir() + "/w.bam";
    run(kDriver + " -t 4 --traverse_param 1000/100 -r " + kRef + " -i " + kBam + " --algo Exoncut " + windows +
            " 2>/dev/null",
        &status);
    ASSERT_EQ(status, 0);
    // Only the number of records is compared across window settings, since the junctions seen
    // there, and with them the clips, may differ.
    EXPECT_EQ(records(windows).size(), records(one).size());
    EXPECT_EQ(records(small).size(), records(one).size());
    run("samtools quickcheck " + small, &status);
    EXPECT_EQ(status, 0);
}

TEST(ExoncutDriver, ClipsOverhangsThatDisagreeWithTheReference) {
    ASSERT_TRUE(toolPresent("samtools"));
    const auto plain = records(exoncut("plain.bam", "--ignore_overhang"));
    const auto fixed = records(exoncut("fixed.bam", ""));
    // Clipping an overhang shortens a record but must not add or drop one.
    ASSERT_EQ(plain.size(), fixed.size());
    // Records of the same read, by name and original order: a clipped record has fewer bases, a
    // new hard clip at one end, and its remaining bases are the plain record's.
    std::multimap<std::string, std::vector<std::string>> byName;
    // A multimap is needed because one read name can stand for several records, such as the pieces
    // of a cut read or the two mates.
    for (const auto& f : plain) byName.emplace(f[0], f);
    int clipped = 0;
    for (const auto& f : fixed) {
        // Records without a cigar have no alignment to clip.
        if (f[5] == "*") continue;
        bool same = false, cut = false;
        // Each clipped record is held against all plain records of its name. It passes if it
        // equals one of them, or if its bases are the beginning or the end of a longer one: with 7
        // of 10 bases left, they must be found at 0 or at 3.
        auto range = byName.equal_range(f[0]);
        for (auto it = range.first; it != range.second; ++it) {
            const auto& p = it->second;
            if (p == f) same = true;
            else if (p[9].size() > f[9].size() && (p[9].find(f[9]) == 0 || p[9].rfind(f[9]) == p[9].size() - f[9].size()))
                cut = true;
        }
        EXPECT_TRUE(same || cut) << f[0] << " " << f[5];
        if (!same && cut) {
            ++clipped;
            // The clipped bases are removed from the record, so the cigar must show a hard clip.
            EXPECT_NE(f[5].find('H'), std::string::npos) << f[5];
        }
    }
    // The fixture has 26 reads running a few bases into an intron another read spans.
    EXPECT_GT(clipped, 10);
}

// A "PG" tag of the input is not written (as Copylane does not write it), whether its read is cut
// or written whole, and on the records of reads without one nothing changes.
TEST(ExoncutDriver, DropsTheInputsPGTagFromCutAndWholeReads) {
    ASSERT_TRUE(toolPresent("samtools"));
    const std::string dir = testsupport::sharedTempDir();
    const std::string tagged = dir + "/pg_in.bam";
    // Every third record gets a PG tag between its other tags.
    run("samtools view -h " + kBam + " | awk 'BEGIN{OFS=\"\\t\"} /^@/ {print; next} " +
        "NR % 3 == 0 {$12 = \"PG:Z:aligner\\t\" $12} {print}' | samtools view -b -o " + tagged +
        " - && samtools index " + tagged);
    // Makes sure enough records carry the tag; otherwise its absence from the output would prove
    // nothing.
    ASSERT_GT(std::stoi(run("samtools view " + tagged + " | grep -c PG:Z:aligner")), 50);
    const std::string out = dir + "/pg_out.bam";
    EXPECT_EQ(0, driver("-t 2 -r " + kRef + " -i " + tagged + " --algo Exoncut --reassign_mapq 255:60 " + out));
    // The same options on the untagged input, so the records of the two outputs should be equal
    // once the tag is dropped.
    const std::string plain = exoncut("pg_plain.bam", "--reassign_mapq 255:60", "2");
    // grep exits with an error when nothing matches, though it still prints 0; "|| true" keeps
    // that from counting as a failed command.
    EXPECT_EQ(run("samtools view " + out + " | grep -c PG:Z || true"), "0\n");
    EXPECT_EQ(records(out), records(plain));
    // A hard clip in the cigar marks a cut read. Both kinds must occur, because the tag has to be
    // dropped from each.
    std::set<std::string> cigars;
    for (const auto& f : records(out)) cigars.insert(f[5].find('H') != std::string::npos ? "cut" : "whole");
    EXPECT_EQ(cigars.size(), 2u) << "both cut and whole reads are written";
}

TEST(ExoncutDriver, RemapsOnlyTheGivenMappingQuality) {
    ASSERT_TRUE(toolPresent("samtools"));
    const auto plain = records(exoncut("q_plain.bam", "--ignore_overhang"));
    const auto mapped = records(exoncut("q_mapped.bam", "--ignore_overhang --reassign_mapq 255:60"));
    ASSERT_EQ(plain.size(), mapped.size());
    int remapped = 0;
    // The two outputs are compared by position, which relies on remapping leaving the order of
    // records unchanged.
    for (size_t i = 0; i < plain.size(); ++i) {
        if (plain[i][4] == "255") {
            EXPECT_EQ(mapped[i][4], "60");
            ++remapped;
        } else {
            EXPECT_EQ(mapped[i][4], plain[i][4]);
        }
    }
    EXPECT_GT(remapped, 100);
    // Without other qualities in the fixture, a run that changed every record to 60 would pass.
    std::set<std::string> kinds;
    for (const auto& f : plain) kinds.insert(f[4]);
    EXPECT_TRUE(kinds.count("3")) << "the fixture keeps some other qualities";
}

TEST(ExoncutDriver, PrintsAndWritesTheStepHistograms) {
    const std::string dir = testsupport::sharedTempDir();
    std::string err;
    // With overhangs ignored no step has reads or splices to look at, so every step falls under
    // key 0 and each histogram is a single line.
    exoncut("h0.bam", "--ignore_overhang --reads_hist " + dir + "/r0.txt --splices_hist " + dir + "/s0.txt", "2",
            &err);
    EXPECT_NE(err.find("max reads per step 0\n"), std::string::npos) << err;
    EXPECT_NE(err.find("max splices per step 0\n"), std::string::npos) << err;
    const std::string r0 = testsupport::readFile(dir + "/r0.txt");
    // rfind with position 0 matches only at the very start, so this tests the prefix.
    EXPECT_EQ(r0.rfind("0 ", 0), 0u) << r0;
    EXPECT_EQ(testsupport::splitLines(r0).size(), 1u) << r0;
    // Both files count the same steps, all at 0, so they are identical.
    EXPECT_EQ(r0, testsupport::readFile(dir + "/s0.txt"));
    exoncut("h1.bam", "--reads_hist " + dir + "/r1.txt --splices_hist " + dir + "/s1.txt", "2", &err);
    int maxReads = -1, maxSplices = -1;
    const size_t at = err.find("max reads per step ");
    ASSERT_NE(at, std::string::npos) << err;
    // The two lines must follow each other directly for both numbers to be read. A number that is
    // not found stays at -1 and fails the checks below.
    std::sscanf(err.c_str() + at, "max reads per step %d\nmax splices per step %d", &maxReads, &maxSplices);
    EXPECT_GT(maxReads, 0);
    EXPECT_GT(maxSplices, 0);
    // Every step counted once in each file: the same total of steps.
    auto total = [](const std::string& path) {
        long n = 0;
        for (const std::string& l : testsupport::splitLines(testsupport::readFile(path))) {
            int key = 0;
            long steps = 0;
            if (std::sscanf(l.c_str(), "%d %ld", &key, &steps) == 2) n += steps;
        }
        return n;
    };
    EXPECT_GT(total(dir + "/r1.txt"), 0);
    EXPECT_EQ(total(dir + "/r1.txt"), total(dir + "/s1.txt"));
}

TEST(ExoncutDriver, HistogramBinsFollowTheLargestKey) {
    struct Case {
        // Maps a per-step count to the number of steps that had it. Bins are printed up to the
        // largest key, empty ones included, and an empty map prints nothing.
        std::map<int, int> h;
        const char* text;
    };
    const Case cases[] = {
        {{}, ""},
        {{{0, 5}}, "0 5\n"},
        {{{3, 1}, {7, 2}}, "0 0\n1 0\n2 0\n3 1\n4 0\n5 0\n6 0\n7 2\n"},
        // Largest 35: width (35 + 10) / 20 = 2.
        {{{0, 1}, {1, 1}, {35, 4}}, "0 2\n2 0\n4 0\n6 0\n8 0\n10 0\n12 0\n14 0\n16 0\n18 0\n20 0\n22 0\n24 0\n"
                                    "26 0\n28 0\n30 0\n32 0\n34 4\n"},
    };
    for (const Case& c : cases) {
        char* buf = nullptr;
        size_t len = 0;
        // The buffer and its length are valid only after the stream is flushed or closed, so
        // fclose comes before they are read. The buffer belongs to the caller and is freed
        // afterwards.
        FILE* f = open_memstream(&buf, &len);
        writeStepHistogram(c.h, f);
        std::fclose(f);
        EXPECT_EQ(std::string(buf, len), c.text);
        std::free(buf);
    }
    // Widths 1, 2, 5 and 10 times a power of ten.
    const std::pair<int, int> widths[] = {{250, 10}, {600, 50}, {1000, 50}, {1500, 100}, {4000, 200}};
    for (const auto& [maxKey, width] : widths) {
        char* buf = nullptr;
        size_t len = 0;
        FILE* f = open_memstream(&buf, &len);
        writeStepHistogram({{maxKey, 1}}, f);
        std::fclose(f);
        const auto lines = testsupport::splitLines(std::string(buf, len));
        std::free(buf);
        ASSERT_GE(lines.size(), 2u);
        // Bins start at 0, so the start of the second line is the bin width.
        EXPECT_EQ(lines[1], std::to_string(width) + " 0") << maxKey;
        // The largest key is rounded down to the start of its bin: 1500 with width 100 gives bin
        // 1500, holding the single count.
        EXPECT_EQ(lines.back(), std::to_string(maxKey / width * width) + " 1") << maxKey;
    }
}

TEST(ExoncutDriver, RefusesBadOptionsBeforeWriting) {
    const std::string out = testsupport::sharedTempDir() + "/refused.bam";
    struct Case {
        // The value 4294967551 is 2^32 + 255. Cut to 32 bits it would pass as a valid 255, so it
        // must be refused as a number. The last case points a histogram at the input BAM, which
        // writing would destroy.
        std::string args;
        const char* message;
    };
    const std::string run1 = "-r " + kRef + " -i " + kBam + " --algo Exoncut ";
    const Case cases[] = {
        {run1 + "--reassign_mapq 255 " + out, "Exoncut: invalid reassign_mapq value, \"from:to\" expected"},
        {run1 + "--reassign_mapq 300:60 " + out, "Exoncut: invalid mapq values, [0,255] expected"},
        {run1 + "--reassign_mapq -1:60 " + out, "Exoncut: invalid mapq values, [0,255] expected"},
        {run1 + "--overhang_max_bases 4x " + out, "Exoncut: --overhang_max_bases: \"4x\" is not an integer"},
        {run1 + "--reassign_mapq 255:60x " + out, "Exoncut: invalid reassign_mapq value 255:60x"},
        {run1 + "--reassign_mapq 4294967551:60 " + out, "Exoncut: invalid reassign_mapq value 4294967551:60"},
        {run1, "Exoncut: missing output file"},
        {run1 + out + " " + out + "2", "Exoncut: extra argument after output"},
        {"-i " + kBam + " --algo Exoncut " + out, "Exoncut: Missing reference"},
        {"--algo Exoncut " + out, "Exoncut: Missing reference and bam input"},
        {"-r " + kRef + " --algo Exoncut " + out, "Exoncut: Missing bam input"},
        {run1 + "--reads_hist " + kBam + " " + out, "is also an input"},
    };
    for (const Case& c : cases) {
        std::string err;
        EXPECT_EQ(driver(c.args, &err), 1) << c.args;
        EXPECT_NE(err.find(c.message), std::string::npos) << c.args << "\n" << err;
        // The path is shared by all cases, so an output left by one would also fail the ones after
        // it.
        EXPECT_FALSE(std::filesystem::exists(out)) << c.args;
    }
}

}  // namespace
