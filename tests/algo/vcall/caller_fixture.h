// Small fixtures for the haplotype callers run through the driver: a random reference without
// repeated neighbours, reads written as SAM and made into an indexed BAM by samtools, and the
// calls read back with bcftools.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "support/test_files.h"

namespace callerfixture {

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

constexpr char kContig[] = "chr1";

struct Sam {
    std::string name;
    int flag = 0;
    long pos = 0;
    int mapq = 60;
    std::string cigar, seq, qual;
    std::string rg = "rgA";
    std::string mate = "*\t0\t0";  // RNEXT, PNEXT and TLEN
};

// A random reference of length bases with no two equal neighbours: an indel then has one
// placement, which keeps the expected alleles simple.
inline std::string randomReference(size_t length, unsigned seed) {
    std::mt19937 rng(seed);
    std::string ref(length, 'N');
    for (size_t i = 0; i < length; ++i) {
        char c;
        do c = "ACGT"[rng() % 4];
        while (i > 0 && c == ref[i - 1]);
        ref[i] = c;
    }
    return ref;
}

// A caller test through the driver: the oracle tools it reads the output with must be present
// (the test fails naming the missing one), a scratch folder named after the caller, and the
// fixture F.
template <class F>
class DriverTestBase : public ::testing::Test {
protected:
    explicit DriverTestBase(const std::string& folder) : dir(folder) {}
    void SetUp() override {
        ASSERT_TRUE(testsupport::toolPresent("samtools"));
        ASSERT_TRUE(testsupport::toolPresent("bcftools"));
        ASSERT_TRUE(testsupport::toolPresent("tabix"));
    }
    testsupport::TempDir dir;
    F fx;
};

class Fixture {
public:
    explicit Fixture(size_t length = 3000, unsigned seed = 11) : ref(randomReference(length, seed)) {}

    // A read of haplotype hap (reference with the substitutions subs and the deletion of delLen
    // bases at delPos) starting at reference position pos, 100 bases long.
    Sam read(const std::string& name, long pos, std::map<long, char> subs = {}, long delPos = -1, int delLen = 0) const {
        Sam r;
        r.name = name;
        r.pos = pos;
        long p = pos;
        int m = 0;
        std::string cigar;
        while ((int)r.seq.size() < 100 && p < (long)ref.size()) {
            if (p == delPos && m > 0) {
                cigar += std::to_string(m) + "M" + std::to_string(delLen) + "D";
                m = 0;
                p += delLen;
                continue;
            }
            auto s = subs.find(p);
            r.seq += s != subs.end() ? s->second : ref[(size_t)p];
            ++p;
            ++m;
        }
        cigar += std::to_string(m) + "M";
        r.cigar = cigar;
        r.qual.assign(r.seq.size(), (char)(33 + 30));
        return r;
    }

    void write(const std::string& dir, const std::vector<Sam>& reads, bool twoSamples = false) const {
        std::string fa = ">" + std::string(kContig) + "\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        writeFile(dir + "/ref.fa", fa);
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:" << kContig << "\tLN:" << ref.size() << "\n"
            << "@RG\tID:rgA\tSM:sampleA\tPL:ILLUMINA\n";
        if (twoSamples) sam << "@RG\tID:rgB\tSM:sampleB\n";
        for (const Sam& r : reads)
            sam << r.name << '\t' << r.flag << '\t' << kContig << '\t' << r.pos + 1 << '\t' << r.mapq << '\t' << r.cigar
                << '\t' << r.mate << '\t' << r.seq << '\t' << r.qual << "\tRG:Z:" << r.rg << '\n';
        writeFile(dir + "/in.sam", sam.str());
        int st = 0;
        const std::string out = run("cd " + dir + " && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>&1 && "
                                    "samtools index in.bam 2>&1",
                                    &st);
        ASSERT_EQ(st, 0) << out;
    }

    std::string ref;
};

struct Result {
    int status = -1;
    std::string err;
    std::vector<std::string> lines;
};

// Runs the caller algo on dir/ref.fa and dir/in.bam into dir/out; on success the records as the
// bcftools query format fmt prints them.
inline Result callCaller(const std::string& algo, const std::string& dir, const std::string& opts,
                         const std::string& fmt = "%POS\\t%REF\\t%ALT[\\t%GT]\\n", const std::string& driverOpts = "",
                         const std::string& env = "", const std::string& out = "out.vcf.gz") {
    Result r;
    const std::string o = dir + "/" + out;
    run("rm -f " + o + " " + o + ".tbi");
    run(env + " " + std::string(MORVATEL_DRIVER) + " " + driverOpts + " -r " + dir + "/ref.fa -i " + dir +
            "/in.bam --algo " + algo + " " + opts + " " + o + " 2>" + dir + "/err.txt",
        &r.status);
    r.err = readFile(dir + "/err.txt");
    if (r.status == 0) r.lines = splitLines(run("bcftools query -f '" + fmt + "' " + o));
    return r;
}

// One option check: the caller's options, the exit status and, unless empty, a message stderr holds.
struct OptionCase {
    std::string opts;
    int status;
    std::string message;
};

// The option checks' data in dir: four reads of sampleA and one of sampleB, and an empty indexed
// given-alleles file, whose path is returned.
inline std::string writeOptionData(const Fixture& fx, const testsupport::TempDir& dir);

// An option check's run of the caller algo on dir/ref.fa and dir/in.bam into dir/out.vcf.gz: its
// status and standard error only. One process a case and nothing read back: the sanitizer build
// pays for every process a case starts.
inline Result callForOptions(const std::string& algo, const std::string& dir, const std::string& opts) {
    Result r;
    const std::string o = dir + "/out.vcf.gz";
    std::error_code ec;
    std::filesystem::remove(o, ec);
    std::filesystem::remove(o + ".tbi", ec);
    run("exec " + std::string(MORVATEL_DRIVER) + " -r " + dir + "/ref.fa -i " + dir + "/in.bam --algo " + algo + " " +
            opts + " " + o + " 2>" + dir + "/err.txt",
        &r.status);
    r.err = readFile(dir + "/err.txt");
    return r;
}

// Runs the caller algo once per case on the data in dir.
inline void expectOptionCases(const std::string& algo, const std::string& dir, const std::vector<OptionCase>& cases) {
    for (const OptionCase& c : cases) {
        const Result r = callForOptions(algo, dir, c.opts);
        EXPECT_EQ(r.status, c.status) << c.opts << "\n" << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.opts << "\n" << r.err;
        }
    }
}

inline std::string nm(const std::string& prefix, int k) {
    std::string s = prefix;
    s += std::to_string(k);
    return s;
}

inline std::string writeOptionData(const Fixture& fx, const testsupport::TempDir& dir) {
    std::vector<Sam> reads;
    for (int k = 0; k < 4; ++k) reads.push_back(fx.read(nm("r", k), 400 + k));
    reads.push_back(fx.read("b0", 500));
    reads.back().rg = "rgB";
    fx.write(dir.path(), reads, true);
    writeFile(dir / "given.vcf", "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=3000>\n"
                                 "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n");
    run("bgzip -f " + dir / "given.vcf" + " && tabix -p vcf " + dir / "given.vcf.gz");
    return dir / "given.vcf.gz";
}

// A het SNP at snpPos (half the reads) and a homozygous 2-base deletion at delPos, 40 reads each.
inline std::vector<Sam> variantReads(const Fixture& fx, long snpPos, char alt, long delPos) {
    std::vector<Sam> reads;
    for (int k = 0; k < 40; ++k) {
        std::map<long, char> subs;
        if (k % 2) subs[snpPos] = alt;
        reads.push_back(fx.read(nm("s", k), snpPos - 90 + (k * 2) % 85, subs));
        reads.push_back(fx.read(nm("d", k), delPos - 90 + (k * 2) % 85, {}, delPos, 2));
    }
    // Plain coverage elsewhere.
    for (long p = 0; p + 100 <= (long)fx.ref.size(); p += 25) {
        if (p + 100 > delPos - 5 && p < delPos + 5) continue;  // the deletion stays homozygous
        for (int k = 0; k < 2; ++k) reads.push_back(fx.read(nm("c", (int)p * 2 + k), p));
    }
    return reads;
}

// Every base of the contig in exactly one record: records sorted, no overlap, no gap.
inline void expectCoversOnce(const std::string& vcf, size_t length) {
    const std::vector<std::string> lines = splitLines(run("bcftools query -f '%POS\\t%END\\n' " + vcf));
    ASSERT_FALSE(lines.empty());
    long next = 1;
    for (const std::string& l : lines) {
        std::stringstream ss(l);
        long pos = 0, end = 0;
        ss >> pos >> end;
        ASSERT_EQ(pos, next) << l;
        next = end + 1;
    }
    EXPECT_EQ(next, (long)length + 1);
}

}  // namespace callerfixture
