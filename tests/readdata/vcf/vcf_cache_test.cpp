/*
 * Tests the indexed VCF reader from the single line up to whole files: splitting a record in
 * place, walking its INFO and sample fields, answering window queries, and refusing damaged or
 * mismatched input. The file tests build bgzipped, tabix-indexed VCFs in a temporary directory,
 * then select a contig with setContig, place a window with setRange and ask getEvents for a region
 * inside that window, in this order. The tools bgzip, tabix and bcftools make the inputs or give
 * the reference answers, so they have to be installed. Read failures are expected as
 * std::runtime_error and matched by a fragment of the message.
 */
#include "readdata/vcf/vcf_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_test_util.h"
#include "support/tabix_answers.h"

using vcftest::haveTool;
using vcftest::readFile;
using vcftest::run;
using vcftest::TempDir;
using vcftest::writeFile;

namespace {

// Rebuilds the text of a parsed event. Parsing puts NUL bytes where tabs were, so a plain strlen
// from the start would stop after the first column. The end is therefore found from the sample
// offset, and the zeros before it become tabs again.
std::string eventLine(const VCFCache::Event* e) {
    const char* stop = e->line + e->sample + std::strlen(e->line + e->sample);
    std::string s(e->line, (size_t)(stop - e->line));
    for (char& c : s)
        if (c == 0) c = '\t';
    // The newline makes the result comparable with whole lines of a file or of tabix output.
    return s + "\n";
}

// One sample, S, and two contigs. The contig lengths have to stay above the positions made below:
// with 4000 records at steps of at most 699, the last position is at most 2796001, inside even the
// shorter chr2.
const char* kHeader =
    "##fileformat=VCFv4.2\n"
    "##contig=<ID=chr1,length=5000000>\n"
    "##contig=<ID=chr2,length=3000000>\n"
    "##INFO=<ID=END,Number=1,Type=Integer,Description=\"End\">\n"
    "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\tFORMAT\tS\n";

// A bgzipped, tabix-indexed VCF with SNVs, deletions and END= blocks over two contigs.
std::string makeIndexedVcf(const TempDir& dir, const std::string& name, int n, unsigned seed,
                           const std::string& extra = "") {
    // A fixed seed and plain remainders, rather than a library distribution, give the same file on
    // each run and platform.
    std::mt19937 rng(seed);
    std::string text = kHeader;
    for (const char* c : {"chr1", "chr2"}) {
        uint32_t pos = 1;
        for (int i = 0; i < n; ++i) {
            // The step can be 0, so two records may share a position, but positions never fall
            // within a contig, which tabix needs to index the file.
            pos += rng() % 700;
            int k = rng() % 8;
            // One record in eight, on average, is a deletion with a REF of 2 to 31 bases, and
            // another one in eight reaches up to 8999 past its position through END. Both can
            // overlap a window that starts after their own position.
            std::string ref = k == 0 ? std::string(2 + rng() % 30, 'A') : "C";
            std::string info = k == 1 ? "END=" + std::to_string(pos + rng() % 9000) : "DP=3";
            text += std::string(c) + "\t" + std::to_string(pos) + "\t.\t" + ref + "\tT\t10\t.\t" + info + "\tGT\t0/1\n";
        }
    }
    // The extra text follows the last chr2 record, so it has to sort after it or the indexing
    // fails.
    text += extra;
    std::string path = dir / name;
    writeFile(path, text);
    // bgzip replaces the plain file by path.gz, and tabix puts the .tbi next to it. EXPECT is used
    // because the ASSERT macros return without a value and cannot stand in a function that returns
    // a string.
    EXPECT_EQ(std::system(("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz").c_str()), 0);
    return path + ".gz";
}

// Runs fn and returns the message it threw. If nothing is thrown, the returned text contains none
// of the fragments looked for, so the caller's check fails. Exceptions of other types are not
// caught here and fail the test in gtest.
std::string expectRuntimeError(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const std::runtime_error& e) {
        return e.what();
    }
    return "(no error)";
}

}  // namespace

TEST(VCFEvent, ParseColumnsAndEnd) {
    // Positions are zero-based and the end is exclusive: POS 100 with REF ACGT gives 99 and 99 + 4
    // = 103. END=500 is one-based and inclusive, which is the same number as an exclusive
    // zero-based end, so it is taken as 500. XEND must not be mistaken for END, and POS 0 or a POS
    // with trailing letters is refused.
    struct {
        const char* line;
        int rc;
        uint32_t pos, end;
        const char* format;
        const char* sample;
    } cases[] = {
        {"chr1\t100\trs1\tA\tG\t50\tPASS\tDP=10", 0, 99, 100, "", ""},
        {"chr1\t100\t.\tACGT\tA\t.\t.\t.", 0, 99, 103, "", ""},
        {"chr1\t100\t.\tACGT\t<DEL>\t.\t.\tSVTYPE=DEL;END=500", 0, 99, 500, "", ""},
        {"chr1\t100\t.\tA\t<X>\t.\t.\tXEND=7", 0, 99, 100, "", ""},
        {"chr1\t100\t.\tA\tG\t.\t.\t.\tGT:DP", 0, 99, 100, "GT:DP", ""},
        {"chr1\t100\t.\tA\tG\t.\t.\t.\tGT\t0/1\t1/1", 0, 99, 100, "GT", "0/1\t1/1"},
        {"chr1\t100", -1, 0, 0, "", ""},
        {"chr1", -1, 0, 0, "", ""},
        {"chr1\t0\t.\tA\tG\t.\t.\t.", -1, 0, 0, "", ""},
        {"chr1\tabc\t.\tA\tG\t.\t.\t.", -1, 0, 0, "", ""},
        {"chr1\t12x\t.\tA\tG\t.\t.\t.", -1, 0, 0, "", ""},
    };
    for (auto& c : cases) {
        // parse writes into the buffer it is given, and the event points into it afterwards, so
        // each case needs a writable copy that outlives the event.
        std::string text = c.line;
        VCFCache::Event e;
        ASSERT_EQ(e.parse(text.data()), c.rc) << c.line;
        if (c.rc) continue;
        EXPECT_EQ(e.pos, c.pos) << c.line;
        EXPECT_EQ(e.end, c.end) << c.line;
        // Only the contig name is left to read here, because the tab after it has become a NUL.
        EXPECT_STREQ(e.line, "chr1");
        EXPECT_STREQ(e.FORMAT(), c.format) << c.line;
        EXPECT_STREQ(e.samples(), c.sample) << c.line;
    }
}

// The sample columns of a line refused exactly where bcftools refuses them, for headers of one and
// two samples and of none.
TEST(VCFEvent, SampleColumnsAreRefusedWhereBcftoolsRefusesThem) {
    ASSERT_TRUE(haveTool("bcftools")) << "bcftools is the oracle of these lines";
    struct Case {
        int samples;
        const char* tail;   // after the INFO column
        const char* fault;  // fragment of the fault, null when the line is accepted
    };
    // Extra sample columns are accepted, and trailing values may be left out, as in DP:GT with
    // only 3. With no samples in the header the columns are not examined, so even 0/) passes. GT
    // is checked wherever it stands among the keys: 3:0/) under DP:GT is refused.
    const Case cases[] = {
        {1, "\tGT\t0/1", nullptr},
        {1, "\tGT\t.", nullptr},
        {1, "\tGT\t./.", nullptr},
        {1, "\tGT\t0|1", nullptr},
        {1, "\tGT\t1", nullptr},
        {1, "\tGT\t0/1/2", nullptr},
        {1, "\tGT\t0/+1", nullptr},
        {1, "\tGT:DP\t0/1:3", nullptr},
        {1, "\tDP:GT\t3", nullptr},
        {1, "\tGT\t0/1\t0/1", nullptr},
        {1, "\tGT\t0/1\t", nullptr},
        {0, "\tGT", nullptr},
        {0, "\tGT\t0/)", nullptr},
        {1, "\tGT", "FORMAT column without sample columns"},
        {1, "\tGT\t", "FORMAT column without sample columns"},
        {2, "\tGT\t0/1", "fewer sample columns"},
        {1, "\tGT\t0/)", "GT value"},
        {1, "\tGT\t0/", "GT value"},
        {1, "\tGT\t/1", "GT value"},
        {1, "\tGT\t-1", "GT value"},
        {1, "\tGT\t0//1", "GT value"},
        {1, "\tGT\t0/1x", "GT value"},
        {1, "\tGT\ta", "GT value"},
        {1, "\tGT:DP\t:3", "GT value"},
        {1, "\tDP:GT\t3:0/)", "GT value"},
        {1, "\tGT\t0/1:", "more values than FORMAT has keys"},
    };
    TempDir dir;
    for (const Case& c : cases) {
        const std::string line = std::string("chr1\t10\t.\tA\tG\t5\tPASS\t.") + c.tail;
        SCOPED_TRACE(line);
        std::string text = line;
        VCFCache::Event e;
        ASSERT_EQ(e.parse(text.data()), 0);
        const char* fault = e.sampleFault(c.samples);
        if (c.fault) {
            ASSERT_NE(fault, nullptr);
            EXPECT_NE(std::string(fault).find(c.fault), std::string::npos) << fault;
        } else {
            EXPECT_EQ(fault, nullptr) << fault;
        }
        // The contig and both FORMAT keys are declared, so that the verdict of bcftools turns on
        // the sample columns and not on an undefined name.
        std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=1000>\n"
                          "##FORMAT=<ID=GT,Number=1,Type=String,Description=\"g\">\n"
                          "##FORMAT=<ID=DP,Number=1,Type=Integer,Description=\"d\">\n"
                          "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
        // A header without samples ends at INFO, as the first number of the case asks.
        if (c.samples) vcf += "\tFORMAT";
        for (int i = 0; i < c.samples; ++i) vcf += "\ts" + std::to_string(i + 1);
        writeFile(dir.path() + "/t.vcf", vcf + "\n" + line + "\n");
        int status = 0;
        run("bcftools view -H " + dir.path() + "/t.vcf >/dev/null 2>&1", &status);
        // Ties the table to the tool: a non-zero exit is expected exactly for the lines with a
        // fault, so a wrong row fails even if sampleFault agrees with it.
        EXPECT_EQ(status != 0, c.fault != nullptr) << "bcftools status " << status;
    }
}

TEST(VCFEvent, FieldIterator) {
    // Joins the fields as key=value, each closed by a bar. Sample -1 walks INFO, and 0 or more
    // pairs the FORMAT keys with that sample's values. Keys and values are taken by length, since
    // they are pieces of a longer text.
    auto items = [](const char* line, int sample) {
        std::string text = line;
        VCFCache::Event e;
        EXPECT_EQ(e.parse(text.data()), 0);
        std::string out;
        for (VCFCache::FieldIterator it(&e, sample); it.index >= 0; it.next()) {
            out += std::string(it.key, it.keyLength);
            // A null value marks a key without "=", such as the flag DB. A value that the sample
            // leaves out is not null but empty, which gives "DP=" for the first sample below.
            out += it.value ? "=" + std::string(it.value, it.valueLength) : "";
            out += "|";
        }
        return out;
    };
    EXPECT_EQ(items("c\t1\t.\tA\tG\t.\t.\t.", -1), ".|");
    EXPECT_EQ(items("c\t1\t.\tA\tG\t.\t.\tDB;DP=3", -1), "DB|DP=3|");
    EXPECT_EQ(items("c\t1\t.\tA\tG\t.\t.\tDB;DP=3\tGT:AD:DP\t0/1:3,4\t1/1:1,2:9", 0), "GT=0/1|AD=3,4|DP=|");
    EXPECT_EQ(items("c\t1\t.\tA\tG\t.\t.\tDB;DP=3\tGT:AD:DP\t0/1:3,4\t1/1:1,2:9", 1), "GT=1/1|AD=1,2|DP=9|");
    // A sample index past the last column yields no fields at all, not keys with empty values.
    EXPECT_EQ(items("c\t1\t.\tA\tG\t.\t.\t.\tGT\t0/1", 2), "");
}

// Windows stepping forward by less and by more than the skip distance, and stepping back, give
// exactly the records tabix gives for the same regions (END-aware overlap).
TEST(VCFCache, WindowsMatchTabix) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    ASSERT_TRUE(testsupport::pythonModulePresent("pysam"));
    TempDir dir;
    std::string vcf = makeIndexedVcf(dir, "w.vcf", 4000, 5);
    VCFCache parent(vcf.c_str());
    VCFCache cache(parent);  // a thread copy reads the same
    std::mt19937 rng(9);
    // Our answers first; htslib's tabix reader then answers all the regions in one process.
    struct Query {
        std::string region, mine, where;
    };
    std::vector<Query> queries;
    // Both caches draw from the same generator, so the copy is asked for other windows than its
    // parent.
    for (VCFCache* c : {&parent, &cache}) {
        for (const char* contig : {"chr1", "chr2"}) {
            c->setContig(contig);
            uint32_t start = 0;
            for (int i = 0; i < 60; ++i) {
                int mode = rng() % 5;
                // The guard keeps the unsigned start from wrapping below zero, as at most 19999 is
                // taken off. When start is too small, mode 0 falls through to the last branch and
                // steps forward instead.
                if (mode == 0 && start > 20000) start -= rng() % 20000;        // back
                else if (mode == 1) start += 1000;                            // small step
                else if (mode == 2) start += VCFCache::minSkip() + rng() % 50000;  // jump
                else start += rng() % 3000;
                uint32_t end = start + 1000;
                c->setRange(start, end);
                std::vector<const VCFCache::Event*> evs;
                // The query stays inside the window: qs is at most start + 499 and qe at most qs +
                // 500, so qe never passes start + 999. It is never empty, since qe is at least qs
                // + 1.
                uint32_t qs = start + rng() % 500, qe = qs + 1 + rng() % 500;
                c->getEvents(qs, qe, evs);
                std::string mine;
                // The events are turned into text at once, so nothing compared later points into
                // the cache after its window has moved.
                for (auto* e : evs) mine += eventLine(e);
                // A tabix region is one-based and inclusive, so the half-open range 100 to 200
                // becomes 101-200: only the start is shifted.
                queries.push_back({std::string(contig) + ":" + std::to_string(qs + 1) + "-" + std::to_string(qe), mine,
                                   std::string(contig) + ":" + std::to_string(qs) + "-" + std::to_string(qe) +
                                       " step " + std::to_string(i)});
            }
        }
        c->setContig(nullptr);
    }
    std::vector<std::string> regions;
    // The regions keep the order of the queries, so that answer i belongs to query i in the loop
    // below.
    for (const Query& q : queries) regions.push_back(q.region);
    const testsupport::TabixAnswers theirs = testsupport::tabixAnswers(vcf, regions);
    ASSERT_TRUE(theirs.ok) << theirs.error;
    EXPECT_EQ("", theirs.warnings);
    size_t found = 0;
    for (size_t i = 0; i < queries.size(); ++i) {
        ASSERT_EQ(queries[i].mine, theirs.records[i]) << queries[i].where;
        found += !theirs.records[i].empty();
    }
    // Most windows hold records: the comparison is not one of empty answers.
    EXPECT_GT(found, queries.size() / 2) << found << " of " << queries.size();
}

TEST(VCFCache, LongLinesGrowTheBlocks) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir;
    // The position lies far behind the 200 random chr2 records, which end before 140000, so the
    // file stays sorted with this line at its end.
    std::string longLine = "chr2\t2999000\t.\tA\tG\t.\t.\tX=" + std::string(40000, 'y') + "\tGT\t0/1\n";
    std::string vcf = makeIndexedVcf(dir, "l.vcf", 200, 1, longLine);
    VCFCache c(vcf.c_str());
    c.setContig("chr2");
    c.setRange(2998000, 3000000);
    std::vector<const VCFCache::Event*> evs;
    // The half-open range of one base that holds the zero-based position of POS 2999000.
    c.getEvents(2998999, 2999000, evs);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(eventLine(evs[0]), longLine);
    std::vector<char> buf;
    VCFHeader h;
    // The window is now at the end of chr2, yet the first record of the whole file has to come
    // back, along with the header.
    VCFCache::Event* first = c.readFirstEvent(&h, buf);
    ASSERT_NE(first, nullptr);
    EXPECT_STREQ(first->line, "chr1");
    EXPECT_EQ(h.samples, std::vector<std::string>{"S"});
}

TEST(VCFCache, OpenAndReadFailures) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir;
    std::string good = makeIndexedVcf(dir, "g.vcf", 50, 2);
    // Missing index.
    std::filesystem::copy_file(good, dir / "noidx.vcf.gz");
    EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "noidx.vcf.gz").c_str()); }).find("Failed to load index for"),
              std::string::npos);
    // CSI only.
    std::filesystem::copy_file(good, dir / "csi.vcf.gz");
    // The -C option writes a .csi index, which does not take the place of the .tbi.
    ASSERT_EQ(std::system(("tabix -C -p vcf " + dir.path() + "/csi.vcf.gz").c_str()), 0);
    EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "csi.vcf.gz").c_str()); }).find("Failed to load index for"),
              std::string::npos);
    // Plain text without its .idx.
    writeFile(dir / "p.vcf", kHeader);
    EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "p.vcf").c_str()); }).find("Failed to load index for"),
              std::string::npos);
    // Versions and formats.
    writeFile(dir / "v3.vcf", "##fileformat=VCFv3.3\n");
    // None of these plain files has an .idx either, so the format has to be checked before the
    // index is loaded. In the other order each would report the missing index.
    EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "v3.vcf").c_str()); }).find("Unsupported format v3.3 for vcf file"),
              std::string::npos);
    writeFile(dir / "x.vcf", "hello\n");
    EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "x.vcf").c_str()); }).find("Unrecognized format for vcf file"),
              std::string::npos);
    writeFile(dir / "empty.vcf", "");
    EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "empty.vcf").c_str()); }).find("Empty vcf file"),
              std::string::npos);
    EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "none.vcf.gz").c_str()); }).find("Failed to open vcf file"),
              std::string::npos);
    // A header without its #CHROM line (a line break lost).
    {
        std::string text = kHeader;
        // Joins the column line to the meta line before it. The result still begins with "#", so
        // tabix skips it as header text and the indexing succeeds.
        text.replace(text.find("\n#CHROM"), 1, "\t");
        writeFile(dir / "nochrom.vcf", text + "chr1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\n");
        ASSERT_EQ(std::system(("bgzip -f " + dir.path() + "/nochrom.vcf && tabix -p vcf " + dir.path() +
                               "/nochrom.vcf.gz").c_str()), 0);
        EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "nochrom.vcf.gz").c_str()); })
                      .find("the header has no #CHROM line"),
                  std::string::npos);
    }
    // Cut at a block's end: without the end-of-file block (a whole, indexed file otherwise).
    {
        const std::string data = readFile(good);
        // The BGZF end-of-file marker is an empty block of 28 bytes, so removing that many leaves
        // all data blocks whole.
        ASSERT_GT(data.size(), 28u);
        std::filesystem::copy_file(good + ".tbi", dir / "cut.vcf.gz.tbi");
        writeFile(dir / "cut.vcf.gz", data.substr(0, data.size() - 28));
        EXPECT_NE(expectRuntimeError([&] { VCFCache c((dir / "cut.vcf.gz").c_str()); })
                      .find("Failed to read vcf file " + dir.path() + "/cut.vcf.gz: truncated file (it does not end "
                            "with the end-of-file block)"),
                  std::string::npos);
    }
    // Truncated: the last line has no newline.
    writeFile(dir / "t.vcf", std::string(kHeader) + "chr1\t5\t.\tA\tG\t.\t.\t.\tGT\t0/1\nchr1\t9\t.\tA\tG\t.\t.\t.");
    ASSERT_EQ(std::system(("bgzip -f " + dir.path() + "/t.vcf && tabix -p vcf " + dir.path() + "/t.vcf.gz").c_str()), 0);
    {
        // Opening succeeds here. The missing newline is found only when setRange reads the
        // records.
        VCFCache c((dir / "t.vcf.gz").c_str());
        c.setContig("chr1");
        EXPECT_NE(expectRuntimeError([&] { c.setRange(0, 100); }).find("Truncated vcf file"), std::string::npos);
    }
}

TEST(VCFCache, ContigChecks) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    TempDir dir;
    std::string vcf = makeIndexedVcf(dir, "c.vcf", 20, 3);
    VCFCache c(vcf.c_str());
    std::string r1 = "chr1", r2 = "chr2";
    std::vector<Contig> ref = {{r1.c_str(), 0, 5000000}, {r2.c_str(), 0, 3000000}};
    std::map<std::string, int> idx = {{"chr1", 0}, {"chr2", 1}};
    EXPECT_TRUE(c.checkHeader(ref, idx, true));
    // One base of difference in length is enough to refuse the header, even with the last argument
    // false.
    ref[1].length = 2999999;
    EXPECT_FALSE(c.checkHeader(ref, idx, false));
    std::vector<Contig> only1 = {{r1.c_str(), 0, 5000000}};
    std::map<std::string, int> idx1 = {{"chr1", 0}};
    // The file's chr2 is unknown to this reference. That passes with the last argument false and
    // fails with it true.
    EXPECT_TRUE(c.checkHeader(only1, idx1, false));
    EXPECT_FALSE(c.checkHeader(only1, idx1, true));
    const std::vector<Contig>& contigs = c.getContigs();
    ASSERT_EQ(contigs.size(), 2u);
    EXPECT_EQ(contigs[0].length, 5000000u);
    EXPECT_EQ(contigs[1].length, 3000000u);

    // Makes two groups: 1 and 2 under the empty name, as they have no assembly, and chr1 and chr2
    // under b.
    VCFHeader h;
    h.addDef("contig", "1", (const char*)nullptr);
    h.addDef("contig", "2", (const char*)nullptr);
    h.addDef("contig", "chr1", "assembly", "b", (const char*)nullptr);
    h.addDef("contig", "chr2", "assembly", "b", (const char*)nullptr);
    auto groups = h.getContigs();
    // The result points into the map that was passed in, so that map has to outlive it. Matching
    // names select b, a contig found in no group falls back to the unnamed group, and an empty map
    // gives null.
    EXPECT_EQ(VCFCache::chooseContigGroup(contigs, groups), &groups["b"]);
    std::string x = "X";
    EXPECT_EQ(VCFCache::chooseContigGroup({{x.c_str(), 0, 0}}, groups), &groups[""]);
    EXPECT_EQ(VCFCache::chooseContigGroup(contigs, {}), nullptr);
    // With a null first argument the check passes, although nothing exists at the path.
    EXPECT_TRUE(checkVcfContigs(nullptr, "/nonexistent", true));
}

// A record moved far ahead of its place (its position edited, the index kept) must not end the next
// window: the records behind it are read and their disorder found, whichever record of the window
// the far one is.
TEST(VCFCache, RecordFarAheadOfItsPlaceIsFound) {
    ASSERT_TRUE(testsupport::toolPresent("bgzip"));
    ASSERT_TRUE(testsupport::toolPresent("tabix"));
    // The first three values are the first records of the second window, at zero-based 10099,
    // 10199 and 10299. The last, 9900, is the last but one of the first window.
    for (int moved : {10100, 10200, 10300, 9900}) {
        TempDir dir;
        std::string text = kHeader, damaged = kHeader;
        for (int pos = 100; pos <= 30000; pos += 100) {
            const std::string rest = "\t.\tA\tG\t10\t.\tDP=3\tGT\t0/1\n";
            text += "chr1\t" + std::to_string(pos) + rest;
            // Same length, so the index made from the sorted text stays exact (stored blocks).
            damaged += "chr1\t" + std::to_string(pos == moved ? pos + 80000 : pos) + rest;
        }
        const std::string path = dir / "m.vcf";
        writeFile(path, text);
        ASSERT_EQ(std::system(("bgzip -l 0 -f " + path + " && tabix -p vcf " + path + ".gz").c_str()), 0);
        writeFile(path, damaged);
        // tabix is not run again, so the index of the sorted text stays beside the damaged file.
        ASSERT_EQ(std::system(("bgzip -l 0 -f " + path).c_str()), 0);
        VCFCache c((path + ".gz").c_str());
        c.setContig("chr1");
        const std::string error = expectRuntimeError([&] {
            // Adjoining windows are read forward without any query, so the disorder has to be
            // reported by setRange itself.
            for (Locus start = 0; start < 30000; start += 10000) c.setRange(start, start + 10000);
        });
        EXPECT_NE(error.find("Unsorted vcf file"), std::string::npos) << "moved " << moved << ": " << error;
        c.setContig(nullptr);
    }
}
