// The recalibration table file: text and partial forms written and read back, quantization, one
// malformed file per reader message, and a loaded table rewriting a read's three quality arrays.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include "algo/qcal/read_basetune.h"
#include "algo/qcal/recal_table.h"
#include "readdata/bam/bam_record.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "support/test_files.h"

using namespace qcal;

namespace {

// Adds counts to one cell of a group's cells; errors as a decimal number.
void addCounts(QCalDataUnit* cells, size_t i, uint64_t obs, double err) {
    // Observations are plain counts and both fields are added to, so several calls on one cell
    // accumulate.
    cells[i].observations += obs;
    // Errors are kept as integers in units of 1/kErrorScale. llrint rounds to the nearest unit,
    // and the read-back test rebuilds its expected value with the same expression, so both must
    // round alike.
    cells[i].errors += (uint64_t)std::llrint(err * kErrorScale);
}

// A table with read groups "PUu1" (IDs a and b) and "RGc", counts in a few cells.
void fillTable(AlignQualBase& t) {
    // IDs a and b name the same unit u1 and therefore share one group, index 0. ID c has no unit
    // and gets a group of its own, index 1.
    t.getRGId("a", "u1", "ILLUMINA");
    t.getRGId("b", "u1", "ILLUMINA");
    t.getRGId("c", nullptr, "ILLUMINA");
    // Both groups get identical counts, so a test may look a value up under any of the three IDs.
    for (int g = 0; g < 2; ++g) {
        t.cells[g].reset(t.newCells());
        QCalDataUnit* b = t.cells[g].get();
        auto add = [&](size_t i, uint64_t obs, double err) { addCounts(b, i, obs, err); };
        // The first cell of a section is the event's total. The cell for quality q follows at 1 +
        // q, so quality 30 sits at sectionStart + 31.
        add(t.sectionStart(0), 3000, 30.5);
        add(t.sectionStart(0) + 1 + 30, 2000, 20.25);
        add(t.sectionStart(0) + 1 + 20, 1000, 10.25);
        add(t.contextStart(0) + 30 * t.ctxKeysM + 9, 700, 7);  // "CG": C + 4 x G
        // Cycles can be negative, so a cycle is stored at maxCycle + cycle within its quality's
        // block. Cycle 5 lands at maxCycle + 5 and cycle -12, on the next line, at maxCycle - 12.
        add(t.cycleStart(0) + 30 * t.cycleKeys + (t.maxCycle + 5), 500, 5);
        add(t.cycleStart(0) + 30 * t.cycleKeys + (t.maxCycle - 12), 400, 1);
        add(t.sectionStart(1), 3000, 1);
        // Insertion qualities are indexed with the text offset of 33 still on them: index 78 is
        // quality 45, which is what the written row shows.
        add(t.sectionStart(1) + 1 + 78, 3000, 1);
        // A context key is read in base 4 with the first base lowest and T as 3, so "TTT" is 3 + 4
        // x 3 + 16 x 3 = 63.
        add(t.contextStart(1) + 78 * t.ctxKeysI + 63, 3000, 1);  // "TTT"
        // Deletions: a total without quality cells (every quality above the range).
        add(t.sectionStart(2), 10, 0);
    }
}

std::string tableText(const std::string& path) { return testsupport::readFile(path); }

}  // namespace

// The written text is checked first as raw rows, then through the reader, so an error that writer
// and reader share would still show in the raw text.
TEST(QcalTableFile, TextFormReadsBackRowForRow) {
    AlignQualBase t;
    fillTable(t);
    const std::string path = testsupport::sharedTempDir() + "/roundtrip.table";
    writeRecalTable(t, path, false);
    const std::string text = tableText(path);
    // The match must be at offset 0: the version line and the first table's header open the file.
    EXPECT_EQ(0u, text.find("#:MORVATEL_QCAL_TABLE.V1:5\n#:MORVATEL_QCAL_TABLE:2:17;\n"));
    EXPECT_NE(std::string::npos, text.find("binary_tag_name\tnull\n"));
    EXPECT_NE(std::string::npos, text.find("#:MORVATEL_QCAL_TABLE:RecalTable0:\n"));
    // Group PUu1 is written under a and b, group RGc under c.
    EXPECT_NE(std::string::npos, text.find("#:MORVATEL_QCAL_TABLE:6:9\n"));  // 3 events x 3 names
    // Context and cycle rows are written once per read-group ID and not per group, which is why
    // the same cells appear under both a and b.
    EXPECT_NE(std::string::npos, text.find("a\t30\tCG\tContext\tM\t"));
    EXPECT_NE(std::string::npos, text.find("b\t30\t-12\tCycle\tM\t"));
    EXPECT_NE(std::string::npos, text.find("a\t45\tTTT\tContext\tI\t"));
    // No quality cell for deletions: the estimate is the top quality, never NaN.
    const size_t del = text.find("a\tD\t");
    // The search has to succeed before the substr below, since substr throws when its start lies
    // past the end of the text.
    ASSERT_NE(std::string::npos, del);
    const std::string delLine = text.substr(del, text.find('\n', del) - del);
    // Only the end of the row is compared: estimate, observations and errors, here 10 observations
    // without an error.
    const std::string want = "\t93.0000\t10\t0.00";
    EXPECT_EQ(want, delLine.substr(delLine.size() - want.size())) << delLine;
    EXPECT_EQ(std::string::npos, text.find("nan"));

    RecalTableRows rows;
    ASSERT_TRUE(readRecalTable(rows, path, ":"));
    EXPECT_EQ(93, rows.args.maxQual);
    // An empty tag name is written as the word null and must come back as an empty string.
    EXPECT_EQ("", rows.args.binaryTagName);
    EXPECT_EQ(4u, rows.args.covariates.size());
    // Two groups were written but three come back, because the rows are keyed by read-group ID.
    ASSERT_EQ(3u, rows.groups.size());
    const QCalDataUnit& m = rows.groups.at("a").at(0);
    EXPECT_EQ(3000u, m.observations);
    EXPECT_EQ((uint64_t)std::llrint(30.5 * kErrorScale), m.errors);
    // The file has an estimate column, but the reader leaves empirical at -1 and takes only the
    // counts from the row.
    EXPECT_EQ(-1.0, m.empirical);
    EXPECT_EQ(2000u, rows.qualities.at("b").at(0).at(30).observations);
    EXPECT_EQ(3000u, rows.qualities.at("a").at(1).at(78).observations);  // stored as quality + 33
    EXPECT_EQ(700u, rows.contexts.at("a").at(0).at(30).at("CG").observations);
    EXPECT_EQ(400u, rows.cycles.at("a").at(0).at(30).at("-12").observations);
    // The cycle limits are gathered from the cycle rows, and the filled cells hold only cycles -12
    // and 5.
    EXPECT_EQ(-12, rows.minCycle);
    EXPECT_EQ(5, rows.maxCycle);
    // The range spans the lowest and highest quality with a cell for event 0, here the 20 and 30
    // that fillTable sets.
    EXPECT_EQ(20, rows.ranges.at("a")[0].min);
    EXPECT_EQ(30, rows.ranges.at("a")[0].max);
    // One entry for each quality from 0 to 93.
    EXPECT_EQ(94u, rows.quantized.size());
}

TEST(QcalTableFile, PartialFormRoundTripAndRefusals) {
    AlignQualBase t;
    fillTable(t);
    const std::string path = testsupport::sharedTempDir() + "/part1.bin";
    writeRecalTable(t, path, true);
    AlignQualBase back;
    // The table is emptied first, so the group count checked after the load comes from the file
    // alone.
    back.readGroups.clear();
    back.cells.clear();
    ASSERT_TRUE(readPartialTable(back, path));
    ASSERT_EQ(2u, back.readGroups.size());  // only groups with cells travel
    for (int g = 0; g < 2; ++g) {
        // Groups are matched by key, since their index after a load need not be the one they had
        // when written.
        const int id = back.findKey(t.readGroups[g].key);
        ASSERT_GE(id, 0);
        // Every cell is compared, empty ones included, and errors must match exactly as integers.
        // ASSERT stops at the first difference instead of reporting one failure per cell.
        for (size_t i = 0; i < t.cellsPerReadGroup; ++i) {
            ASSERT_EQ(t.cells[g][i].observations, back.cells[id][i].observations);
            ASSERT_EQ(t.cells[g][i].errors, back.cells[id][i].errors);
        }
    }
    // The IDs behind a shared group travel with it; without them the text form could not write a
    // row for each ID.
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), back.aliases["PUu1"]);

    // Another cycle range is another layout: refused.
    AlignQualBase other;
    // This has to come before fillTable, because the offsets of the cycle cells are computed from
    // maxCycle.
    other.setMaxCycle(300);
    fillTable(other);
    const std::string otherPath = testsupport::sharedTempDir() + "/part2.bin";
    writeRecalTable(other, otherPath, true);
    AlignQualBase loaded;
    // Loading a file with another cycle range into a default table succeeds. The refusal comes
    // only when two tables with different layouts are merged.
    ASSERT_TRUE(readPartialTable(loaded, otherPath));
    testing::internal::CaptureStderr();
    EXPECT_FALSE(mergePartialTable(back, loaded, otherPath));
    EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("other arguments"));

    // Every truncation of the file ends with a message, never a crash or a half table.
    const std::string whole = testsupport::readFile(path);
    // The cuts run from a few bytes at the start to a file that lacks only its last byte. The
    // casts give the braced list a single element type.
    for (size_t cut : {(size_t)3, (size_t)40, (size_t)150, whole.size() / 2, whole.size() - 1}) {
        const std::string p = testsupport::writeTemp("cut.bin", whole.substr(0, cut));
        AlignQualBase x;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readPartialTable(x, p)) << cut;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find("terminated unexpectedly")) << cut << ": " << err;
    }
}

// The partial form carries the stretches its run counted and a checksum: a merge must not add a
// damaged count, a cut-short file or a finished table as if it were a part.
TEST(QcalTableFile, PartialFormKeepsItsCoverageAndRefusesDamage) {
    // The coverage is passed to the writer and reader through an optional last argument; the round
    // trip above leaves it out.
    AlignQualBase t;
    fillTable(t);
    PartCoverage covered;
    // The two stretches touch at 1000 and have to act as one: the overlap below is reported as a
    // single range across that point.
    covered.add("chrA", 0, 1000);
    covered.add("chrA", 1000, 5000);
    covered.add(NO_COOR, 0, 0);
    const std::string path = testsupport::sharedTempDir() + "/covered.bin";
    writeRecalTable(t, path, true, &covered);
    AlignQualBase back;
    PartCoverage read;
    ASSERT_TRUE(readPartialTable(back, path, &read));
    EXPECT_TRUE(read == covered);
    // Stretches are added as zero-based half-open ranges and printed one-based and inclusive, so
    // 500 to 1500 reads as 501-1500.
    EXPECT_EQ("chrA:501-1500", read.overlap(PartCoverage([] {
                  PartCoverage c;
                  c.add("chrA", 500, 1500);
                  return c;
              }())));

    const std::string whole = testsupport::readFile(path);
    std::string flipped = whole;
    // Flipping one bit leaves the file's length and structure as they were, so only the checksum
    // can tell.
    flipped[whole.size() / 4] ^= 0x10;  // inside the cells of the first read group
    // This keeps everything before the trailer's marker. Were the marker absent, find would return
    // npos, the content would be the whole valid file, and its case would fail.
    std::string aliasEnd = whole.substr(0, whole.find("MVQPART1"));
    AlignQualBase text;
    fillTable(text);
    const std::string finished = testsupport::sharedTempDir() + "/finished.table";
    writeRecalTable(text, finished, false);
    // The message depends on where the damage lies: a file that stops exactly before the trailer
    // is told apart from one that stops inside it, and the text form is recognised as a finished
    // table.
    const struct {
        const char* name;
        std::string content;
        const char* message;
    } cases[] = {
        {"a flipped bit", flipped, "do not match their checksum"},
        {"cut where the trailer begins", aliasEnd, "ends before its check trailer"},
        {"cut inside the checksum", whole.substr(0, whole.size() - 2), "terminated unexpectedly"},
        {"bytes after the trailer", whole + "x", "bytes after its check trailer"},
        {"the text form", testsupport::readFile(finished), "is a finished recalibration table, not a partial table"},
    };
    for (const auto& c : cases) {
        const std::string p = testsupport::writeTemp("damaged.bin", c.content);
        AlignQualBase x;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readPartialTable(x, p)) << c.name;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(c.message)) << c.name << ": " << err;
        // The message must also name the file, since a merge reads several parts and the user has
        // to know which one was refused.
        EXPECT_NE(std::string::npos, err.find(p)) << c.name << ": " << err;
    }
}

// Merging is driven by the histogram of counts per quality: sparse qualities give way to
// well-filled ones until the requested number of levels is reached.
TEST(QcalTableFile, QuantizationMergesToTheLevels) {
    std::vector<uint64_t> h(94, 0);
    h[10] = 1000;
    h[20] = 5000;
    h[30] = 100000;
    h[40] = 20;
    // 100 levels are more than the 94 qualities, so nothing has to merge and the map is the
    // identity.
    const std::vector<int> identity = quantizeQualities(h, 93, 100);
    for (int q = 0; q < 94; ++q) EXPECT_EQ(q, identity[q]);
    const std::vector<int> four = quantizeQualities(h, 93, 4);
    std::vector<int> distinct(four.begin(), four.end());
    // unique removes only adjacent repeats, so the values are sorted before they are counted.
    std::sort(distinct.begin(), distinct.end());
    distinct.erase(std::unique(distinct.begin(), distinct.end()), distinct.end());
    EXPECT_LE(distinct.size(), 4u);
    // The well-populated qualities keep their own value.
    EXPECT_EQ(30, four[30]);
}

// Each case damages one place in an otherwise valid file, so the message can be traced to that
// change alone.
TEST(QcalTableFile, MalformedFilesOnePerMessage) {
    AlignQualBase t;
    fillTable(t);
    const std::string good = testsupport::sharedTempDir() + "/good.table";
    writeRecalTable(t, good, false);
    const std::string text = tableText(good);
    // Changes only the first match, on a copy of the text. A pattern that is not found fails the
    // test here, since an undamaged file would otherwise be fed to the case.
    auto replace = [&](const std::string& from, const std::string& to) {
        std::string s = text;
        const size_t at = s.find(from);
        EXPECT_NE(std::string::npos, at) << from;
        if (at != std::string::npos) s.replace(at, from.size(), to);
        return s;
    };
    // Replaces a whole line found by its start. The search includes the preceding newline, so the
    // prefix cannot match in mid-line, and the file's first line cannot be reached. With newlines
    // at 100 and 120, the 19 characters from 101 to 119 are replaced and both newlines stay.
    auto replaceLine = [&](const std::string& prefix, const std::string& line) {
        std::string s = text;
        const size_t at = s.find("\n" + prefix);
        EXPECT_NE(std::string::npos, at) << prefix;
        if (at != std::string::npos) s.replace(at + 1, s.find('\n', at + 1) - at - 1, line);
        return s;
    };
    // Start of the eight-column table. One case cuts the text right after that table's column
    // header, leaving the announced rows missing.
    const size_t r2 = text.find("#:MORVATEL_QCAL_TABLE:8:");
    const std::string longLine(5000, 'x');
    struct Case {
        // Announcing six tables instead of five sends the reader looking for one more: at the end
        // of the file that is a read failure, with an unknown table appended it is an unsupported
        // table. Likewise an extra nan field is caught by the token count, so the number checks
        // replace the whole line to keep its count at six.
        std::string content;
        std::string message;
    } cases[] = {
        {"", "Error: failed to read table file"},
        {"#:X\n", "Error: wrong format for quality table"},
        {replace(":2:17;", ":2"), "Error: wrong format for quality table"},
        {replace("Quantized:Quality", "Quantised:Quality"), "Error: expecting 1-th table Quantized but got Quantised"},
        {replace(":3:94\n", ":4:94\n"), "Error: there should be 3 columns but got 4 in this table: Quantized"},
        {replace("V1:5", "V1:6") , "Error: failed to read table file"},
        {replace("V1:5", "V1:6") + "#:MORVATEL_QCAL_TABLE:2:1\n#:MORVATEL_QCAL_TABLE:Extra:\nh\n",
         "Error: unsupported table Extra"},
        {replace("covariate\tReadGroupCovariate", "covariate\tReadGroupCovariate\textra"),
         "Error: there should be 2 tokens in this line: covariate"},
        {replace("a\tM\t", "a\tX\t"), "Error: invalid operation X"},
        {replace("a\t30\tCG\tContext", "a\t30\tCGA\tContext"), "Error: length of context CGA does not meet"},
        {replace("a\t30\tCG\tContext", "a\t30\tCN\tContext"), "other than A, C, G, T"},
        {replace("a\t30\tCG\tContext", "a\t30\tCG\tGC"), "Error: unknown covariate GC"},
        {replace("a\tM\t", "a\tM\tnan\t"), "Error: there should be 6 tokens"},
        {replaceLine("a\t30\tM\t", "a\t30\tM\t30.00\t2000\tnan"), "Error: invalid number in this line"},
        {replaceLine("a\tM\t", "a\tM\t30.00\tinf\t3000\t30.50"), "Error: invalid number in this line"},
        {text.substr(0, text.find('\n', text.find("ReadGroup\tQualityScore\tCovariateValue", r2)) + 1),
         "Error: table file terminates prematurely"},
        {text.substr(0, text.size() - 1), "Error: failed to read table file"},
        {replace("no_standard_covs\tfalse", "no_standard_covs\tmaybe"), "Error: invalid number in this line"},
        {replace("indels_context_size\t3", "indels_context_size\t40"), "Error: invalid number in this line"},
    };
    int i = 0;
    for (const Case& c : cases) {
        // The running number gives each case its own file, so a failed one can be inspected
        // afterwards.
        const std::string p = testsupport::writeTemp("bad" + std::to_string(i++) + ".table", c.content);
        RecalTableRows rows;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readRecalTable(rows, p, ":")) << c.message;
        const std::string err = testing::internal::GetCapturedStderr();
        // Only part of the message is matched, as the reader may go on to quote the offending
        // line.
        EXPECT_NE(std::string::npos, err.find(c.message)) << "want: " << c.message << "\ngot: " << err;
    }
    // Rows skipped with a warning: the load goes on.
    struct Skip {
        // For insertions the limit applies after adding 33: 61 + 33 = 94 is above the highest
        // index 93, and -40 + 33 = -7 is below zero. Plain qualities are compared as they stand,
        // so 94 is just out of range.
        std::string content;
        std::string message;
    } skips[] = {
        {replace("a\t30\tM\t", "a\t94\tM\t"), "Warning: skip this large score 94"},
        {replace("a\t45\tI\t", "a\t61\tI\t"), "Warning: skip this large score 61"},
        {replace("a\t45\tI\t", "a\t-40\tI\t"), "Warning: skip this large score -40"},
        {replace("a\t30\t-12\tCycle", "a\t30\t-501\tCycle"), "Warning: skip this large cycle -501"},
        {replaceLine("0\t", "94\t0\t0"), "Error: the quantization level 94 exceeds the maximum 94"},
    };
    for (const Skip& s : skips) {
        const std::string p = testsupport::writeTemp("skip.table", s.content);
        RecalTableRows rows;
        testing::internal::CaptureStderr();
        // The load must still succeed, even for the quantization row whose message begins with
        // "Error".
        EXPECT_TRUE(readRecalTable(rows, p, ":")) << s.message;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(std::string::npos, err.find(s.message)) << "want: " << s.message << "\ngot: " << err;
    }
    {
        const std::string p = testsupport::writeTemp("long.table", replace("binary_tag_name\tnull", "binary_tag_name\t" + longLine));
        RecalTableRows rows;
        // Here the message comes from errorOf and must match in full, newline included; the
        // reader's return value plays no part.
        EXPECT_EQ("Recal table line is too long\n", testsupport::errorOf([&] { readRecalTable(rows, p, ":"); }));
    }
    {
        RecalTableRows rows;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(readRecalTable(rows, "/nonexistent/x.table", ":"));
        EXPECT_NE(std::string::npos, testing::internal::GetCapturedStderr().find("Failed to open file /nonexistent/x.table"));
    }
    {
        // A version line that announces zero tables is already a complete file, unlike an empty
        // file, which fails.
        const std::string p = testsupport::writeTemp("zero.table", "#:MORVATEL_QCAL_TABLE.V1:0\n");
        RecalTableRows rows;
        EXPECT_TRUE(readRecalTable(rows, p, ":"));
    }
}

// Every base of a read takes the entry of its own event's table at its quality, context and cycle:
// substitution, insertion and deletion qualities each from their own table, the insertion and
// deletion cycles cut at the read ends, qualities below min_qual kept, qualities outside the
// table's range given the read-group default. Forward, reverse and second-of-pair reads.
TEST(QcalApply, EveryBaseTakesItsEventsEntry) {
    AlignQualBase t;
    t.getRGId("a", nullptr, "ILLUMINA");
    t.cells[0].reset(t.newCells());
    QCalDataUnit* b = t.cells[0].get();
    auto add = [&](size_t i, uint64_t obs, double err) { addCounts(b, i, obs, err); };
    // Counts large enough that every cell's estimate moves away from its prior.
    add(t.sectionStart(0), 40000, 4000);
    // Raw rates chosen to lie far from the reported quality: 200 errors in 20000 is 1%, about
    // quality 20 instead of 30, and the next line's 2000 in 20000 is 10%, about quality 10 instead
    // of 20.
    add(t.sectionStart(0) + 1 + 30, 20000, 200);
    add(t.sectionStart(0) + 1 + 20, 20000, 2000);
    add(t.contextStart(0) + 30 * t.ctxKeysM + 9, 20000, 600);  // "CG"
    // Cycles at the read ends, where the insertion and deletion cycles are cut.
    add(t.cycleStart(0) + 30 * t.cycleKeys + (t.maxCycle + 2), 20000, 2000);
    add(t.cycleStart(0) + 30 * t.cycleKeys + (t.maxCycle - 2), 20000, 20);
    add(t.cycleStart(0) + 30 * t.cycleKeys + (t.maxCycle - 12), 20000, 6000);
    add(t.sectionStart(1), 30000, 30);
    add(t.sectionStart(1) + 1 + 78, 30000, 30);
    add(t.contextStart(1) + 78 * t.ctxKeysI + 63, 3000, 300);  // "TTT"
    // Cycles 3 and -3 fall within the first or last four bases of the read, where insertion cycles
    // are cut. These high error counts must therefore not reach any base, and would show if the
    // cut were missing.
    add(t.cycleStart(1) + 78 * t.cycleKeys + (t.maxCycle + 3), 5000, 500);
    add(t.cycleStart(1) + 78 * t.cycleKeys + (t.maxCycle - 3), 5000, 500);
    add(t.sectionStart(2), 30000, 300);
    add(t.sectionStart(2) + 1 + 78, 30000, 300);
    add(t.contextStart(2) + 78 * t.ctxKeysI + 0, 3000, 3);  // "AAA"
    const std::string path = testsupport::sharedTempDir() + "/apply.table";
    writeRecalTable(t, path, false);

    ReadBasetune table(path, 0);
    table.init(0);
    // The group must map to index 0, since the slot and every lookup below use group 0.
    ASSERT_EQ(0, table.mapReadGroup("a", "ILLUMINA"));
    const ReadGroupSlot slot{0, 0};
    // Cells exist for cycles -12 to 3, which makes 16 slots. One more, at index C - 1 = 16, stands
    // for a cycle outside that range, so C is 17.
    const int minCycle = -12, maxCycle = 3, C = maxCycle - minCycle + 2;
    ReadGroupInfo rg;
    rg.id = "a";
    rg.platform = "ILLUMINA";

    // The bases contain CG, TTT and AAA, so the context cells filled above are reached on the
    // forward strand and, through the complement, on the reverse strand too.
    const std::string seq = "ACGTTTACGAAATTTGCGTA";
    const int len = (int)seq.size();
    std::vector<uint8_t> quals(len, 30);
    quals[3] = 20;
    quals[6] = 5;    // below min_qual: kept
    quals[10] = 40;  // above the table's range: the default
    // A cigar element holds the length above the low four bits and the operation in them.
    const std::vector<uint32_t> cigar = {(uint32_t)len << 4 | BAM_CMATCH};
    // Forward, reverse, second of pair, and second of pair on the reverse strand: each combination
    // of the two things that change a base's cycle.
    for (int flag : {0, 0x10, 0x1 | 0x80, 0x1 | 0x80 | 0x10}) {
        SCOPED_TRACE(flag);
        bam1_t* rec = bam_init1();
        ASSERT_EQ(0, bam_set_record(rec, "r", 1, flag, 0, 100, 100 + len, 60, 1, cigar.data(), -1, -1, 0,
                                    len, seq.c_str(), (const char*)quals.data(), 0, nullptr));
        BAMRead read(rec, &rg, true, 0);
        bam_destroy1(rec);
        // recalibrate writes into the arrays passed to it, here the read's own. The expected
        // values are therefore taken from the local quals, which still hold the input.
        uint8_t* q = const_cast<uint8_t*>(read.getQuals());
        char* ins = const_cast<char*>(read.getInsQuals());
        char* del = const_cast<char*>(read.getDelQuals());
        ASSERT_TRUE(table.recalibrate(&read, q, ins, del, &slot));

        const bool reverse = flag & 0x10, second = flag & 0x80;
        std::vector<int> ctxM(len), ctxI(len);
        // Substitutions use two-base contexts, 4 x 4 = 16 keys, and both indel events use
        // three-base contexts, 64 keys. The reverse flag makes the keys follow the order of
        // sequencing.
        makeContextKeys(seq.c_str(), len, 2, 16, 0, len, reverse, ctxM.data());
        makeContextKeys(seq.c_str(), len, 3, 64, 0, len, reverse, ctxI.data());
        std::set<int> distinctIns;
        for (int j = 0; j < len; ++j) {
            SCOPED_TRACE(j);
            // Cycles count from 1 in sequencing order: on a reverse read of 20 bases the last
            // stored base is cycle 1 and the first is cycle 20. The second read of a pair counts
            // negatively, so j = 17 on a reverse second read is cycle -3.
            const int cycle = (reverse ? len - j : j + 1) * (second ? -1 : 1);
            // Shifts the cycle to start at 0: -12 becomes 0, 3 becomes 15, and anything outside
            // takes slot 16.
            const int y = cycle >= minCycle && cycle <= maxCycle ? cycle - minCycle : C - 1;
            // With 20 bases, positions 0 to 3 and 16 to 19 lose their cycle for indels; the others
            // use the same slot as the substitution.
            const int yIndel = j < 4 || j >= len - 4 ? C - 1 : y;
            // Quality 5 is kept as it is. Quality 40 goes through the lookup like the rest and
            // gets the group's default there.
            const int m = quals[(size_t)j] < 6 ? quals[(size_t)j] : table.lookup(0, 0, quals[(size_t)j], ctxM[j], y);
            EXPECT_EQ(m, q[j]);
            // 'N' is 78, the insertion and deletion quality 45 with its offset of 33. The casts
            // keep the comparison independent of whether char is signed.
            EXPECT_EQ(table.lookup(0, 1, 'N', ctxI[j], yIndel), (uint8_t)ins[j]);
            EXPECT_EQ(table.lookup(0, 2, 'N', ctxI[j], yIndel), (uint8_t)del[j]);
            distinctIns.insert((uint8_t)ins[j]);
        }
        // The table's cells make the entries differ, so a wrong key or table shows.
        EXPECT_GE(distinctIns.size(), 2u);
        EXPECT_NE(std::string(ins, (size_t)len), std::string(del, (size_t)len));
        // Same quality and no cycle, only the context differs, which proves that the context alone
        // moves an entry.
        EXPECT_NE(table.lookup(0, 0, 30, 9, C - 1), table.lookup(0, 0, 30, 0, C - 1));
    }
}
