// gVCF output: the joining step of two reference blocks, the joining of shard parts (blocks cut at
// shard edges, deletions reaching into the next shard, leading records inside the open span), and
// partial outputs whose "#FGQB" lines join when the slices are merged. Outputs are read back with
// bcftools.
#include "readdata/vcf/gvcf_writer.h"

#include <gtest/gtest.h>

#include <fstream>
#include <unistd.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"
#include "vcf_test_util.h"

using namespace vcftest;

namespace {

// A block [s, e) of band [gq, gq + 1) with per-position GQs, DPs and bases, and its minimum PLs.
GQBlock blk(uint32_t s, uint32_t e, int gq, std::vector<int32_t> pl = {0, 10, 100}) {
    GQBlock b;
    b.start = s;
    b.end = e;
    b.minGQ = gq;
    b.maxGQ = gq + 1;
    for (uint32_t i = s; i < e; ++i) {
        b.GQs.push_back(gq);
        b.DPs.push_back((int)i);
        b.bases.push_back("ACGT"[i % 4]);
    }
    b.minPL = pl;
    return b;
}

// The span of a variant [vs, ve) as the engine leaves it: inverted, with the base at its end.
GQBlock inv(uint32_t ve, uint32_t vs, char base = 'G') {
    GQBlock b;
    b.start = ve;
    b.end = vs;
    b.bases = {base};
    return b;
}

std::string show(const GQBlock& b) {
    return std::to_string(b.start) + "-" + std::to_string(b.end) + "/" + std::to_string(b.minGQ) + "/" +
           std::to_string(b.GQs.size()) + (b.bases.empty() ? "" : std::string(1, b.bases[0]));
}

TEST(GVCFWriter, MergeGQBlockEveryBranch) {
    struct Row {
        const char* what;
        GQBlock b1, b2;
        const char* want1;
        const char* want2;
    } rows[] = {
        {"block after a variant's end: nothing", inv(10, 5), blk(12, 20, 5), "10-5/-1/0G", "12-20/5/8A"},
        {"block inside a variant's span: cut to its end", inv(14, 5), blk(12, 20, 5), "14-5/-1/0G", "14-20/5/6G"},
        {"block before a variant's end: reset-swap", inv(25, 5), blk(12, 20, 5), "20-20/-1/0", "25-5/-1/0G"},
        {"block wholly before: reset-swap", blk(30, 40, 5), blk(10, 20, 5), "20-20/-1/0", "30-40/5/10G"},
        {"gap between them: nothing", blk(10, 20, 5), blk(25, 30, 5), "10-20/5/10G", "25-30/5/5C"},
        {"adjacent, other band: b2 begins at b1's end", blk(10, 20, 5), blk(18, 30, 6), "10-20/5/10G", "20-30/6/10A"},
        {"adjacent, same band: joined into b2", blk(10, 20, 5), blk(20, 30, 5), "30-30/-1/0", "10-30/5/20G"},
        {"b2 ends inside b1: b1 cut there", blk(10, 30, 5), blk(12, 20, 5), "20-20/-1/0", "10-20/5/10G"},
        {"two variants, later one first: nothing", inv(15, 10), inv(20, 12), "15-10/-1/0G", "20-12/-1/0G"},
        {"two variants, earlier span reaches further", inv(25, 10), inv(20, 12), "12-12/-1/0", "25-10/-1/0G"},
        {"two variants, b2 starts before b1", inv(25, 15), inv(20, 12), "12-12/-1/0", "25-15/-1/0G"},
        {"block then a variant after it: nothing", blk(10, 20, 5), inv(30, 25), "10-20/5/10G", "30-25/-1/0G"},
        {"block reaching into a variant: cut at its start", blk(10, 30, 5), inv(30, 25), "10-25/5/15G", "30-25/-1/0G"},
        {"variant before the block: reset-swap", blk(30, 40, 5), inv(28, 25), "25-25/-1/0", "30-40/5/10G"},
    };
    for (Row& r : rows) {
        ASSERT_TRUE(GVCFWriter::mergeGQBlock(r.b1, r.b2)) << r.what;
        EXPECT_EQ(show(r.b1), r.want1) << r.what;
        EXPECT_EQ(show(r.b2), r.want2) << r.what;
    }
    // A join takes the smaller PL of each genotype and the per-position lists of both.
    GQBlock a = blk(10, 12, 5, {0, 7, 50}), b = blk(12, 14, 5, {0, 9, 40});
    ASSERT_TRUE(GVCFWriter::mergeGQBlock(a, b));
    EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 7, 40}));
    EXPECT_EQ(b.DPs, (std::vector<int32_t>{10, 11, 12, 13}));
    // Blocks of different genotype counts cannot be joined.
    GQBlock c = blk(10, 12, 5, {0, 7}), d = blk(12, 14, 5, {0, 9, 40});
    EXPECT_FALSE(GVCFWriter::mergeGQBlock(c, d));
}

TEST(GVCFWriter, ParseGQBlock) {
    GQBlock b;
    b.start = 100;
    b.end = 103;
    ASSERT_TRUE(GVCFWriter::parseGQBlock(b, "GT:DP:GQ:MIN_DP:PL", "0/0:12:30:9:0,30,300"));
    // The record's middle depth and its minimum both survive: the block written again gives them.
    EXPECT_EQ(b.DPs, (std::vector<int32_t>{9, 12, 12}));
    EXPECT_EQ(b.GQs, (std::vector<int32_t>{30, 30, 30}));
    EXPECT_EQ(b.minPL, (std::vector<int32_t>{0, 30, 300}));
    EXPECT_EQ(b.bases, (std::vector<char>{'.', '.', '.'}));
    EXPECT_EQ(b.minGQ, 30);
    const char* bad[][2] = {{"GT:DP:PL", "0/0:12:0,30,300"},      // no GQ
                            {"GT:GQ:PL", "0/0:12:0,30,300"},      // no DP
                            {"GT:DP:GQ", "0/0:12"},               // lists of unequal length
                            {"GT:DP:GQ:PL", "0/0:1:2:0,x"},       // a PL that is no number
                            {"GT:DP:GQ", "0/0:.:3"}};             // a missing DP
    for (auto& kv : bad) {
        GQBlock x;
        x.start = 1;
        x.end = 2;
        EXPECT_FALSE(GVCFWriter::parseGQBlock(x, kv[0], kv[1])) << kv[0] << " " << kv[1];
    }
    // The depths of blocks of one and two positions, and of records without a usable MIN_DP.
    const struct {
        uint32_t n;
        const char* keys;
        const char* values;
        std::vector<int32_t> dps;
    } depths[] = {
        {1, "GT:DP:GQ:MIN_DP", "0/0:12:30:9", {12}},  {2, "GT:DP:GQ:MIN_DP", "0/0:12:30:9", {9, 12}},
        {2, "GT:MIN_DP:GQ:DP", "0/0:9:30:12", {9, 12}}, {3, "GT:DP:GQ", "0/0:12:30", {12, 12, 12}},
        {3, "GT:DP:GQ:MIN_DP", "0/0:12:30:.", {12, 12, 12}}, {3, "GT:DP:GQ:MIN_DP", "0/0:12:30:15", {12, 12, 12}},
    };
    for (const auto& d : depths) {
        GQBlock x;
        x.start = 10;
        x.end = 10 + d.n;
        ASSERT_TRUE(GVCFWriter::parseGQBlock(x, d.keys, d.values)) << d.keys << " " << d.values;
        EXPECT_EQ(x.DPs, d.dps) << d.n << " " << d.keys << " " << d.values;
    }
    GQBlock none;
    none.start = none.end = 5;
    EXPECT_FALSE(GVCFWriter::parseGQBlock(none, "DP:GQ", "1:2")) << "a block without positions";
}

// One shard as the engine hands it over: its records, its head and tail blocks.
struct Part {
    std::string contig;
    std::vector<std::string> lines;  // "POS1 REF ALT INFO FORMAT SAMPLE" pieces, tab-joined below
    GQBlock head, tail;
};

std::string blockLine(uint32_t start, uint32_t end, int gq, int dp, const char* pl) {
    return std::to_string(start + 1) + "\t.\tA\t<NON_REF>\t.\t.\tEND=" + std::to_string(end) +
           "\tGT:DP:GQ:MIN_DP:PL\t0/0:" + std::to_string(dp) + ":" + std::to_string(gq) + ":" + std::to_string(dp) +
           ":" + pl;
}

std::string variantLine(uint32_t pos, const std::string& ref) {
    const std::string alt = ref.size() == 1 ? "C" : ref.substr(0, 1);
    return std::to_string(pos + 1) + "\t.\t" + ref + "\t" + alt + "\t50\t.\t.\tGT\t0/1";
}

VCFHeader gvcfHeader(const char* sample = "S") {
    VCFHeader h;
    h.addDef("contig", "chr1", "length", "100000", (const char*)nullptr);
    h.addDef("contig", "chr2", "length", "100000", (const char*)nullptr);
    h.addDef("ALT", "NON_REF", "Description", "\"Any other allele\"", (const char*)nullptr);
    h.addInfoDef("END", "1", "Integer", "\"End\"");
    h.addStandardFormatDef("GT");
    h.addStandardFormatDef("DP");
    h.addStandardFormatDef("GQ");
    h.addStandardFormatDef("PL");
    h.addFormatDef("MIN_DP", "1", "Integer", "\"Minimum DP\"");
    h.addSample(sample);
    return h;
}

// Writes the parts through one top writer (partial or not) into out.
void writeParts(const std::string& out, std::vector<Part> parts, const std::string& dir, bool partial,
                const char* sample = "S") {
    GVCFWriter top("Test");
    try {
    top.param.partial = partial;
    top.param.gvcf = true;
    top.open(out.c_str());
    VCFHeader h = gvcfHeader(sample);
    top.writeHeader(&h);
    int k = 0;
    for (Part& p : parts) {
        std::unique_ptr<VCFWriter> w = top.createShardWriter();
        const std::string path = dir + "/part" + std::to_string(k++) + ".vcf.gz";
        std::ofstream(path).flush();  // made beforehand, as Algo::tempfile makes a part
        w->open(path.c_str());
        w->beginContig(p.contig.c_str());
        for (const std::string& l : p.lines) {
            const std::string text = p.contig + "\t" + l + "\n";
            w->out->write(text.data(), text.size());
            std::vector<std::string> f;
            for (size_t a = 0, t;; a = t + 1) {
                t = l.find('\t', a);
                f.push_back(l.substr(a, t == std::string::npos ? t : t - a));
                if (t == std::string::npos) break;
            }
            const uint32_t pos = (uint32_t)std::stoul(f[0]) - 1;
            const size_t endKey = f[6].find("END=");
            w->cache.add(pos, endKey != std::string::npos ? (uint32_t)std::stoul(f[6].substr(endKey + 4))
                                                          : pos + (uint32_t)f[2].size());
        }
        GVCFWriter::Result r;
        w->endContig(&r);
        w->close();
        r.head = p.head;
        r.tail = p.tail;
        top.mergePart(&r, path.c_str());
        unlink(path.c_str());
    }
    top.close();
    } catch (...) {
        top.abandon();
        throw;
    }
}

std::string body(const std::string& file) {
    int st = 0;
    std::string err = file + ".err";
    std::string text = run("bcftools query -f '%CHROM:%POS %REF %ALT %INFO/END [%GQ %DP %PL]\\n' " + file + " 2>" + err, &st);
    EXPECT_EQ(st, 0);
    EXPECT_EQ(readFile(err), "") << file;
    return text;
}

// The shard layouts of the joining cases, each with the output it must give.
struct Layout {
    const char* what;
    std::vector<Part> parts;
    std::string want;
};

std::vector<Layout> layouts() {
    std::vector<Layout> v;
    {
        // Two shards whose edge falls inside a run of one band: one block over the edge.
        Part a{"chr1", {}, {}, blk(0, 100, 99)}, b{"chr1", {}, blk(100, 200, 99), {}};
        a.head.emptyAt(0);
        b.tail.emptyAt(200);
        v.push_back({"one band over the edge", {a, b}, "chr1:1 A <NON_REF> 200 10 100 0,10,100\n"});
    }
    {
        Part a{"chr1", {}, {}, blk(0, 100, 99)}, b{"chr1", {}, blk(100, 200, 20, {0, 20, 90}), {}};
        a.head.emptyAt(0);
        b.tail.emptyAt(200);
        v.push_back({"two bands at the edge", {a, b},
                     "chr1:1 A <NON_REF> 100 10 50 0,10,100\nchr1:101 A <NON_REF> 200 20 150 0,20,90\n"});
    }
    {
        // A deletion [95, 105) reaching into the next shard: the next shard's first block loses the
        // positions under it and starts with the base at the deletion's end.
        Part a{"chr1", {variantLine(95, "ACGTACGTAC")}, blk(0, 95, 99), inv(105, 95, 'C')};
        Part b{"chr1", {blockLine(150, 200, 99, 7, "0,10,100")}, blk(100, 150, 30, {0, 30, 300}), {}};
        b.tail.emptyAt(200);
        v.push_back({"deletion into the next shard", {a, b},
                     "chr1:1 A <NON_REF> 95 10 47 0,10,100\nchr1:96 ACGTACGTAC A . . . .\n"
                     "chr1:106 C <NON_REF> 150 30 127 0,30,300\nchr1:151 A <NON_REF> 200 99 7 0,10,100\n"});
    }
    {
        // The deletion [95, 120) covers the next shard's head and first block record: they are
        // dropped, and the block record reaching beyond it is cut to begin at 120.
        Part a{"chr1", {variantLine(95, std::string(25, 'T'))}, blk(0, 95, 99), inv(120, 95, 'G')};
        Part b{"chr1", {blockLine(103, 110, 30, 5, "0,30,300"), blockLine(110, 200, 45, 9, "0,45,450")},
               blk(100, 103, 20, {0, 20, 90}), {}};
        b.tail.emptyAt(200);
        std::string want = "chr1:1 A <NON_REF> 95 10 47 0,10,100\nchr1:96 ";
        want.append(25, 'T');
        want += " T . . . .\nchr1:121 G <NON_REF> 200 45 9 0,45,450\n";
        v.push_back({"deletion over the next shard's first records", {a, b}, want});
    }
    {
        // A shard that starts with a variant at its first position: the open block is written
        // unchanged before it.
        Part a{"chr1", {}, {}, blk(0, 100, 99)}, b{"chr1", {variantLine(100, "A")}, {}, inv(101, 100, 'T')};
        a.head.emptyAt(0);
        b.head.emptyAt(100);
        v.push_back({"variant at the shard start", {a, b},
                     "chr1:1 A <NON_REF> 100 10 50 0,10,100\nchr1:101 A C . . . .\n"});
    }
    {
        // A variant that starts inside the deletion of the previous shard is a call of its own
        // and stays.
        Part a{"chr1", {variantLine(95, "ACGTACGTAC")}, blk(0, 95, 99), inv(105, 95, 'C')};
        Part b{"chr1", {variantLine(101, "A"), blockLine(102, 200, 99, 4, "0,10,100")}, {}, {}};
        b.head.emptyAt(101);
        b.tail.emptyAt(200);
        v.push_back({"variant inside the previous deletion", {a, b},
                     "chr1:1 A <NON_REF> 95 10 47 0,10,100\nchr1:96 ACGTACGTAC A . . . .\n"
                     "chr1:102 A C . . . .\nchr1:103 A <NON_REF> 200 99 4 0,10,100\n"});
    }
    {
        // Contig change: the open block of chr1 is written, chr2 starts afresh.
        Part a{"chr1", {}, {}, blk(0, 100, 99)}, b{"chr2", {}, blk(0, 50, 99), {}};
        a.head.emptyAt(0);
        b.tail.emptyAt(50);
        v.push_back({"contig change", {a, b}, "chr1:1 A <NON_REF> 100 10 50 0,10,100\nchr2:1 A <NON_REF> 50 10 25 0,10,100\n"});
    }
    return v;
}

TEST(GVCFWriter, PartsJoinAcrossShardEdges) {
    ASSERT_TRUE(haveTool("bcftools")) << "missing tool: bcftools";
    TempDir dir;
    for (const Layout& l : layouts()) {
        const std::string out = dir / "out.g.vcf.gz";
        writeParts(out, l.parts, dir.path(), false);
        EXPECT_EQ(body(out), l.want) << l.what;
    }
}

// Each shard written as a slice of a sharded run, then the slices merged: the same output as one
// run, and no "#FGQB" line left in it.
TEST(GVCFWriter, SlicesMergeLikeOneRun) {
    ASSERT_TRUE(haveTool("bcftools")) << "missing tool: bcftools";
    TempDir dir;
    for (const Layout& l : layouts()) {
        std::vector<std::string> slices;
        for (size_t i = 0; i < l.parts.size(); ++i) {
            slices.push_back(dir / ("slice" + std::to_string(i) + ".g.vcf.gz"));
            writeParts(slices.back(), {l.parts[i]}, dir.path(), true);
        }
        EXPECT_NE(run("bgzip -dc " + slices[0] + " | grep -c '^#FGQB'"), "0\n") << l.what;
        const std::string out = dir / "merged.g.vcf.gz";
        GVCFWriter m("Test");
        m.param.gvcf = true;
        m.open(out.c_str());
        for (const std::string& s : slices) m.merge(s.c_str());
        m.close();
        EXPECT_EQ(body(out), l.want) << l.what;
        EXPECT_EQ(run("bgzip -dc " + out + " | grep -c '^#FGQB'"), "0\n") << l.what;
        EXPECT_EQ(run("bgzip -dc " + out + " | grep -c '^#CHROM'"), "1\n") << l.what;
    }
}

// A shard cut one base into a deletion [95, 101): the next shard, not calling it, has a one-base
// head block and a block record [97, 105) whose depths range from 35 to 36. Cut to begin at the
// deletion's end, the record must keep its smallest depth as well as its middle one, as one run
// that never split the block writes them; whether the shards are joined as parts or as slices.
TEST(GVCFWriter, BlockCutAtTheEndOfADeletionKeepsItsDepths) {
    ASSERT_TRUE(haveTool("bcftools")) << "missing tool: bcftools";
    TempDir dir;
    Part a{"chr1", {variantLine(95, "GCCCCC")}, blk(0, 95, 99), inv(101, 95, 'A')};
    Part b{"chr1",
           {"98\t.\tC\t<NON_REF>\t.\t.\tEND=105\tGT:DP:GQ:MIN_DP:PL\t0/0:36:99:35:0,105,993"},
           blk(96, 97, 48, {0, 48, 458}),
           {}};
    b.tail.emptyAt(105);
    const std::string query = "bcftools query -f '%POS %REF %INFO/END [%DP %MIN_DP %PL]\\n' ";
    const std::string want = "1 A 95 47 0 0,10,100\n96 GCCCCC . . . .\n102 A 105 36 35 0,105,993\n";
    const std::string joined = dir / "joined.g.vcf.gz";
    writeParts(joined, {a, b}, dir.path(), false);
    EXPECT_EQ(run(query + joined), want) << "parts";
    const std::string s0 = dir / "s0.g.vcf.gz", s1 = dir / "s1.g.vcf.gz", merged = dir / "merged.g.vcf.gz";
    writeParts(s0, {a}, dir.path(), true);
    writeParts(s1, {b}, dir.path(), true);
    GVCFWriter m("Test");
    m.param.gvcf = true;
    m.open(merged.c_str());
    m.merge(s0.c_str());
    m.merge(s1.c_str());
    m.close();
    EXPECT_EQ(run(query + merged), want) << "slices";
}

TEST(GVCFWriter, RefusesBrokenSlices) {
    TempDir dir;
    std::vector<Layout> ls = layouts();
    const std::string a = dir / "a.g.vcf.gz", b = dir / "b.g.vcf.gz";
    writeParts(a, {ls[0].parts[0]}, dir.path(), true);
    writeParts(b, {ls[0].parts[1]}, dir.path(), true, "OtherSample");
    {
        GVCFWriter m("Test");
        m.open((dir / "m.g.vcf.gz").c_str());
        m.merge(a.c_str());
        try {
            m.merge(b.c_str());
            FAIL() << "a slice of other samples was merged";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("differ from those of the first file"), std::string::npos) << e.what();
        }
        m.abandon();
    }
    // A slice cut short (its tail line gone) or with a tail block overlapping its records, even
    // without --shard stretches in its header: refused naming the file and the line, read in
    // order (no index beside it).
    const struct {
        const char* sed;
        const char* message;
    } damaged[] = {{"$d", "does not end with the #FGQB line of its last stretch"},
                   {"$s/^#FGQB\t0\t-1\t-1\tchr1\t201/#FGQB\t-1\t-1\t-1\tchr1\t201/", "field length: it stands for a variant"}};
    const std::string b2 = dir / "b2.g.vcf.gz";
    writeParts(b2, {ls[2].parts[1]}, dir.path(), true);  // a head line, a record, a tail line
    for (const auto& d : damaged) {
        const std::string cut = dir / "cut.g.vcf.gz";
        run("bgzip -dc " + b2 + " | sed '" + d.sed + "' | bgzip > " + cut);
        GVCFWriter m("Test");
        m.open((dir / "m2.g.vcf.gz").c_str());
        m.merge(a.c_str());
        try {
            m.merge(cut.c_str());
            FAIL() << "a damaged slice was merged: " << d.sed;
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find(d.message), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(cut), std::string::npos) << e.what();
        }
        m.abandon();
    }
    // A block record without GQ that the join must parse: an error naming the file, no crash.
    Part p0{"chr1", {variantLine(95, std::string(25, 'T'))}, blk(0, 95, 99), inv(120, 95, 'G')};
    Part p1{"chr1", {"111\t.\tA\t<NON_REF>\t.\t.\tEND=200\tGT:DP\t0/0:3"}, blk(100, 103, 20), {}};
    p1.tail.emptyAt(200);
    try {
        writeParts(dir / "bad.g.vcf.gz", {p0, p1}, dir.path(), false);
        FAIL() << "a block record without GQ was joined";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("Invalid reference block record in file"), std::string::npos) << e.what();
    }
}

}  // namespace
