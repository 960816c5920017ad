// The merge of gVCF parts (`--merge`) on the small BAM fixture (tests/data/bam, sites called by
// bcftools): slices made with --shard at the middle of a contig merge into the records of the
// whole run; parts made with --interval that split a contig are refused naming the part and
// --shard, with no output left (their merge used to drop the second part's reference blocks and
// exit 0); --interval parts of whole contigs still merge into the whole run's records. Parts
// re-indexed or recompressed by tabix and bgzip merge into the whole run too; damaged edge lines,
// parts of another caller or mode and missing stretches are refused (all were merged with status 0
// and records lost or wrong).
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "driver/driver_process.h"
#include "support/test_files.h"

namespace {

namespace fs = std::filesystem;

const std::string kRef = std::string(MORVATEL_TEST_DATA) + "/bam/ref.fa";
const std::string kBam = std::string(MORVATEL_TEST_DATA) + "/bam/sample.bam";

class GvcfMergeParts : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* t : {"bcftools", "tabix"}) ASSERT_TRUE(testsupport::toolPresent(t));
        int st = 0;
        const std::string log = testsupport::run("bcftools mpileup -a AD,DP -f " + kRef + " " + kBam +
                                                     " 2>/dev/null | bcftools call -mv -Oz -o " + dir / "sites.vcf.gz" +
                                                     " 2>&1 && tabix -f " + dir / "sites.vcf.gz",
                                                 &st);
        ASSERT_EQ(st, 0) << log;
    }
    // A gVCF run over the given --shard or --interval words into dir/name.
    std::string call(const std::string& name, const std::vector<std::string>& range) {
        std::vector<std::string> args = {"-r", kRef, "-i", kBam};
        args.insert(args.end(), range.begin(), range.end());
        args.insert(args.end(), {"--algo", "_SiteCall", "--emit_mode", "gvcf", "--vcf", dir / "sites.vcf.gz",
                                 dir / name});
        const DriverResult r = runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir / name;
    }
    DriverResult merge(const std::string& out, const std::vector<std::string>& parts) {
        std::vector<std::string> args = {"--algo", "_SiteCall", "--merge", out};
        args.insert(args.end(), parts.begin(), parts.end());
        return runDriver(args);
    }
    std::string records(const std::string& vcf) {
        int st = 0;
        const std::string text = testsupport::run("bcftools view -H " + vcf + " 2>&1", &st);
        EXPECT_EQ(st, 0) << text;
        return text;
    }
    testsupport::TempDir dir{"gvcf_merge_parts"};
};

TEST_F(GvcfMergeParts, ShardSlicesMergeIntoTheWholeRun) {
    const std::string whole = call("whole.g.vcf.gz", {"--interval", "chrA", "--interval", "chrB"});
    const std::string a = call("a.g.vcf.gz", {"--shard", "chrA:1-30000"});
    const std::string b = call("b.g.vcf.gz", {"--shard", "chrA:30001-60000", "--shard", "chrB"});
    const DriverResult r = merge(dir / "merged.g.vcf.gz", {a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(dir / "merged.g.vcf.gz"), records(whole));
}

TEST_F(GvcfMergeParts, IntervalPartsThatSplitAContigAreRefused) {
    const std::string a = call("a.g.vcf.gz", {"--interval", "chrA:1-30000"});
    const std::string b = call("b.g.vcf.gz", {"--interval", "chrA:30001-60000"});
    const std::string sa = call("sa.g.vcf.gz", {"--shard", "chrA:1-30000"});
    const struct {
        std::vector<std::string> parts;
        std::string notSlice;
    } cases[] = {{{a, b}, a}, {{sa, b}, b}};
    for (const auto& c : cases) {
        const std::string out = dir / "merged.g.vcf.gz";
        const DriverResult r = merge(out, c.parts);
        EXPECT_EQ(r.status, 255) << r.err;  // as the merge's other refusals of its parts
        EXPECT_NE(r.err.find("_SiteCall: part file " + c.parts[1] + " and part file " + c.parts[0] +
                             " share contig chrA, but " + c.notSlice + " is no slice of a sharded run"),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("make the parts with --shard, not --interval"), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(out));
        EXPECT_FALSE(fs::exists(out + ".tbi"));
    }
}

TEST_F(GvcfMergeParts, IntervalPartsOfWholeContigsMergeIntoTheWholeRun) {
    const std::string whole = call("whole.g.vcf.gz", {"--interval", "chrA", "--interval", "chrB"});
    const std::string a = call("a.g.vcf.gz", {"--interval", "chrA"});
    const std::string b = call("b.g.vcf.gz", {"--interval", "chrB"});
    const DriverResult r = merge(dir / "merged.g.vcf.gz", {a, b});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(records(dir / "merged.g.vcf.gz"), records(whole));
}

// The three parts of a sharded gVCF run (chrA cut at 30000; chrB; chrC), made once, and the whole
// run they must merge into.
class GvcfMergeDamage : public GvcfMergeParts {
protected:
    void SetUp() override {
        GvcfMergeParts::SetUp();
        whole = call("whole.g.vcf.gz", {"--interval", "chrA", "--interval", "chrB", "--interval", "chrC"});
        a = call("a.g.vcf.gz", {"--shard", "chrA:1-30000"});
        b = call("b.g.vcf.gz", {"--shard", "chrA:30001-60000,chrB"});
        c = call("c.g.vcf.gz", {"--shard", "chrC"});
    }
    // A copy of part `from` with its text changed by edit, compressed and indexed by bgzip and
    // tabix, or by the driver (_VcfIndex), whose index the merge always read right.
    std::string edited(const std::string& from, const std::string& name,
                       const std::function<void(std::vector<std::string>&)>& edit, bool byTabix = false) {
        std::istringstream text(testsupport::run("bgzip -dc " + from));
        std::vector<std::string> lines;
        for (std::string l; std::getline(text, l);) lines.push_back(l);
        edit(lines);
        std::string out;
        for (const std::string& l : lines) out += l + "\n";
        const std::string plain = dir / (name + ".vcf");
        testsupport::writeFile(plain, out);
        if (!byTabix) {
            const DriverResult r = runDriver({"--algo", "_VcfIndex", plain, plain + ".gz"});
            EXPECT_EQ(r.status, 0) << r.err;
            return plain + ".gz";
        }
        int st = 0;
        const std::string log = testsupport::run("bgzip -f " + plain + " 2>&1 && tabix -f -p vcf " + plain + ".gz 2>&1", &st);
        EXPECT_EQ(st, 0) << log;
        return plain + ".gz";
    }
    std::string whole, a, b, c;
};

// The index of line `which` among the "#FGQB" lines (-1: the last).
size_t fgqbLine(const std::vector<std::string>& lines, int which) {
    std::vector<size_t> at;
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].compare(0, 6, "#FGQB\t") == 0) at.push_back(i);
    EXPECT_FALSE(at.empty());
    return which < 0 ? at[at.size() + which] : at[which];
}

// Sets field k (1 = the tag) of an edge line.
void setField(std::string& line, int k, const std::string& value) {
    size_t p = 0;
    for (int i = 1; i < k; ++i) p = line.find('\t', p) + 1;
    const size_t e = line.find('\t', p);
    line.replace(p, e == std::string::npos ? std::string::npos : e - p, value);
}

std::function<void(std::vector<std::string>&)> editEdge(int which, int field, const std::string& value) {
    return [=](std::vector<std::string>& lines) { setField(lines[fgqbLine(lines, which)], field, value); };
}

// Makes edge line `which` a block of `length` positions (its length kept when 0) with one depth and
// one quality over it: a line whose lists fit its length, so that only the changed values are wrong.
std::function<void(std::vector<std::string>&)> editBlock(int which, long long length, const std::string& depth,
                                                         const std::string& quality = "30") {
    return [=](std::vector<std::string>& lines) {
        std::string& x = lines[fgqbLine(lines, which)];
        long long n = length;
        if (n == 0) n = std::stoll(x.substr(6, x.find('\t', 6) - 6));
        const std::string runs = n > 1 ? "x" + std::to_string(n) : "";
        setField(x, 2, std::to_string(n));
        setField(x, 7, n > 1 ? "A" + std::to_string(n - 1) : "A");
        setField(x, 8, depth + runs);
        setField(x, 9, quality + runs);
    };
}

TEST_F(GvcfMergeDamage, PartsIndexedOrCompressedByOtherProgramsMergeIntoTheWholeRun) {
    // tabix's index of a part places the last contig's range up to the end of the file, over the
    // tail line, and a later contig's range from the end of the contig before, over its head line:
    // the merge used to copy the tail line as a record and lose the records it joins, or refuse.
    auto reindexed = [&](const std::string& part, const std::string& name) {
        const std::string copy = dir / name;
        fs::copy_file(part, copy);
        int st = 0;
        const std::string log = testsupport::run("tabix -f -p vcf " + copy + " 2>&1", &st);
        EXPECT_EQ(st, 0) << log;
        return copy;
    };
    const std::string ra = reindexed(a, "ra.g.vcf.gz"), rb = reindexed(b, "rb.g.vcf.gz"),
                      rc = reindexed(c, "rc.g.vcf.gz");
    const std::string recompressed = edited(b, "zb", [](std::vector<std::string>&) {}, true);
    const std::vector<std::vector<std::string>> sets = {{ra, b, c}, {ra, rb, rc}, {a, recompressed, c}};
    for (const auto& parts : sets) {
        const std::string out = dir / "merged.g.vcf.gz";
        const DriverResult r = merge(out, parts);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(records(out), records(whole)) << parts[0] << " " << parts[1] << " " << parts[2];
        fs::remove(out);
        fs::remove(out + ".tbi");
    }
}

// Every row was merged with status 0 (records lost, blocks overlapping records, negative or
// overflowed values written); each is now refused naming the part (and for an edge line, its line
// and field), with no output left.
TEST_F(GvcfMergeDamage, DamagedPartsAreRefused) {
    using Edit = std::function<void(std::vector<std::string>&)>;
    const Edit dropTail = [](std::vector<std::string>& l) { l.erase(l.begin() + (long)fgqbLine(l, -1)); };
    const Edit noRecords = [](std::vector<std::string>& l) {
        std::vector<std::string> keep;
        for (const std::string& x : l)
            if (x.compare(0, 2, "##") == 0 || x.compare(0, 6, "#CHROM") == 0) keep.push_back(x);
        l = keep;
    };
    const Edit otherCaller = [](std::vector<std::string>& l) {
        for (std::string& x : l)
            if (x.compare(0, 32, "##MorvatelCommandLine._SiteCall=") == 0)
                x = "##MorvatelCommandLine.Weftcall=<ID=Weftcall" + x.substr(x.find(','));
    };
    const std::string plainB = [&] {
        std::vector<std::string> args = {"-r", kRef, "-i", kBam, "--shard", "chrA:30001-60000,chrB", "--algo",
                                         "_SiteCall", "--vcf", dir / "sites.vcf.gz", dir / "plain_b.vcf.gz"};
        const DriverResult r = runDriver(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return dir / "plain_b.vcf.gz";
    }();
    const struct Row {
        const char* what;
        std::function<std::vector<std::string>()> parts;
        std::string message;  // a piece of the refusal
    } rows[] = {
        {"tail line deleted", [&] { return std::vector<std::string>{edited(a, "r1", dropTail), b, c}; },
         "does not end with the #FGQB line of its last stretch"},
        {"tail position 0", [&] { return std::vector<std::string>{edited(a, "r2", editEdge(-1, 6, "0")), b, c}; },
         "field position"},
        {"tail position 4294967295",
         [&] { return std::vector<std::string>{edited(a, "r3", editEdge(-1, 6, "4294967295")), b, c}; },
         "field position"},
        {"tail position past the contig",
         [&] { return std::vector<std::string>{edited(a, "r4", editEdge(-1, 6, "70000")), b, c}; }, "field position"},
        {"head line naming the contig before it",
         [&] { return std::vector<std::string>{a, edited(b, "r5", editEdge(1, 5, "chrA")), c}; },
         "field contig: it names contig chrA, whose records come before it"},
        {"tail length 200 (its lists too)",
         [&] { return std::vector<std::string>{edited(a, "r6", editBlock(-1, 200, "10")), b, c}; },
         "field length: its block ends at chrA:"},
        {"tail length past the contig end",
         [&] { return std::vector<std::string>{edited(a, "r7", editBlock(-1, 100000, "10")), b, c}; },
         "field length"},
        {"negative length", [&] { return std::vector<std::string>{a, b, edited(c, "r8", editEdge(-1, 2, "-5"))}; },
         "field length"},
        {"negative depth", [&] { return std::vector<std::string>{a, edited(b, "r9", editBlock(0, 0, "-23")), c}; },
         "field depths"},
        {"length 2147483647",
         [&] { return std::vector<std::string>{edited(a, "r10", editEdge(-1, 2, "2147483647")), b, c}; },
         "field length"},
        {"likelihood -2147483648",
         [&] { return std::vector<std::string>{a, edited(b, "r11", editEdge(0, 10, "0,-2147483648,0")), c}; },
         "field likelihoods"},
        {"depth 2147483648 (past int32)",
         [&] { return std::vector<std::string>{a, edited(b, "r12", editBlock(0, 0, "2147483648")), c}; },
         "field depths"},
        {"part of another caller", [&] { return std::vector<std::string>{a, edited(b, "r13", otherCaller), c}; },
         "was written by Weftcall, not by _SiteCall"},
        {"plain VCF part in a gVCF merge", [&] { return std::vector<std::string>{a, plainB, c}; },
         "is a plain VCF, but part file"},
        {"part with a header and no records", [&] { return std::vector<std::string>{a, edited(b, "r15", noRecords), c}; },
         "holds no #FGQB line"},
        {"the middle part missing", [&] { return std::vector<std::string>{a, c}; }, "no part covers chrA:30001-60000"},
        {"one part ending inside a contig", [&] { return std::vector<std::string>{a}; },
         "no part covers chrA:30001-60000"},
        {"a part starting after a gap",
         [&] {
             return std::vector<std::string>{a, call("late.g.vcf.gz", {"--shard", "chrA:30101-60000,chrB"}), c};
         },
         "no part covers chrA:30001-30100"},
    };
    for (const Row& row : rows) {
        const std::vector<std::string> parts = row.parts();
        const std::string out = dir / "merged.g.vcf.gz";
        const DriverResult r = merge(out, parts);
        EXPECT_EQ(r.status, 255) << row.what << "\n" << r.err;
        EXPECT_NE(r.err.find(row.message), std::string::npos) << row.what << "\n" << r.err;
        EXPECT_FALSE(fs::exists(out)) << row.what;
        EXPECT_FALSE(fs::exists(out + ".tbi")) << row.what;
    }
}

// A user may shard only some contigs: a whole contig that no part covers is merged around, with
// one warning naming it.
TEST_F(GvcfMergeDamage, AContigNoPartCoversIsNamedInAWarning) {
    const std::string onlyA = call("b_a.g.vcf.gz", {"--shard", "chrA:30001-60000"});
    const std::string out = dir / "merged.g.vcf.gz";
    const DriverResult r = merge(out, {a, onlyA, c});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: _SiteCall: no part covers contig chrB,"), std::string::npos) << r.err;
    int st = 0;
    const std::string want = testsupport::run("bcftools view -H -t ^chrB " + whole + " 2>&1", &st);
    EXPECT_EQ(records(out), want);
}

}  // namespace
