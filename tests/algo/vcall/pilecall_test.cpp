// Pilecall through the driver on small fixtures: a random reference, reads written as SAM and
// turned into an indexed BAM by samtools, given alleles as a bgzipped VCF; the calls are read
// back with bcftools. Each test shows one rule of the caller (options, pileup, candidate indels,
// given alleles) or one fault it must not have.
#include <gtest/gtest.h>

#include <cctype>
#include <cmath>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/allele_count.h"
#include "algo/vcall/caller_fixture.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::writeFile;

namespace {

constexpr char kContig[] = "chr1";

// One read as a SAM line. pos is 0-based.
struct Sam {
    std::string name;
    int flag = 0;
    long pos = 0;
    int mapq = 60;
    std::string cigar, seq, qual;
    long pnext = -1;  // 0-based mate position, -1 none
    int tlen = 0;
    std::string rg = "rgA";
};

class Fixture {
public:
    explicit Fixture(size_t length = 2400, unsigned seed = 7) : ref(callerfixture::randomReference(length, seed)) {}

    // A read at pos (0-based) with cigar ops over the reference: M copies the reference (with the
    // substitutions subs by reference position), I inserts insBases, D skips, S adds 'A's.
    Sam read(const std::string& name, long pos, const std::string& cigar, std::map<long, char> subs = {},
             const std::string& insBases = "") const {
        Sam r;
        r.name = name;
        r.pos = pos;
        r.cigar = cigar;
        long p = pos;
        for (size_t i = 0; i < cigar.size();) {
            size_t j = i;
            while (std::isdigit((unsigned char)cigar[j])) ++j;
            const long n = std::stol(cigar.substr(i, j - i));
            const char op = cigar[j];
            for (long k = 0; k < n; ++k) {
                if (op == 'M') {
                    auto s = subs.find(p);
                    r.seq += s != subs.end() ? s->second : ref[p];
                    ++p;
                } else if (op == 'D') {
                    ++p;
                } else if (op == 'I') {
                    r.seq += insBases.empty() ? 'A' : insBases[k % insBases.size()];
                } else if (op == 'S') {
                    r.seq += 'A';
                }
            }
            i = j + 1;
        }
        r.qual.assign(r.seq.size(), (char)(33 + 30));
        return r;
    }

    // Writes ref.fa and in.bam (samples A and B) into dir; the reads in any order.
    void write(const std::string& dir, const std::vector<Sam>& reads) const {
        std::string fa = ">" + std::string(kContig) + "\n";
        for (size_t i = 0; i < ref.size(); i += 60) fa += ref.substr(i, 60) + "\n";
        writeFile(dir + "/ref.fa", fa);
        std::ostringstream sam;
        sam << "@HD\tVN:1.6\tSO:unsorted\n@SQ\tSN:" << kContig << "\tLN:" << ref.size() << "\n"
            << "@RG\tID:rgA\tSM:sampleA\n@RG\tID:rgB\tSM:sampleB\n";
        for (const Sam& r : reads)
            sam << r.name << '\t' << r.flag << '\t' << kContig << '\t' << r.pos + 1 << '\t' << r.mapq << '\t'
                << r.cigar << '\t' << (r.pnext >= 0 ? "=" : "*") << '\t' << (r.pnext >= 0 ? r.pnext + 1 : 0) << '\t'
                << r.tlen << '\t' << r.seq << '\t' << r.qual << "\tRG:Z:" << r.rg << '\n';
        writeFile(dir + "/in.sam", sam.str());
        int st = 0;
        const std::string out = run("cd " + dir + " && samtools faidx ref.fa && samtools sort -o in.bam in.sam 2>&1 && "
                                    "samtools index in.bam 2>&1", &st);
        ASSERT_EQ(st, 0) << out;
    }

    std::string ref;
};

struct Result {
    int status = -1;
    std::string err;
    std::vector<std::string> lines;  // bcftools query lines
};

// Runs the driver on dir's fixture; the records come back as "POS REF ALT GT PL" (tab-separated,
// POS 1-based) unless another bcftools query format is given.
Result callPile(const std::string& dir, const std::string& opts,
                const std::string& fmt = "%POS\\t%REF\\t%ALT[\\t%GT\\t%PL]\\n", const std::string& driverOpts = "") {
    Result r;
    const std::string out = dir + "/out.vcf.gz";
    run("rm -f " + out + " " + out + ".tbi");
    run(std::string(MORVATEL_DRIVER) + " " + driverOpts + " -r " + dir + "/ref.fa -i " + dir +
            "/in.bam --algo Pilecall " + opts + " " + out + " 2>" + dir + "/err.txt",
        &r.status);
    r.err = readFile(dir + "/err.txt");
    if (r.status == 0) r.lines = splitLines(run("bcftools query -f '" + fmt + "' " + out));
    return r;
}

// The line of 1-based position pos, or "".
std::string at(const Result& r, long pos) {
    for (const std::string& l : r.lines)
        if (std::stol(l) == pos) return l;
    return "";
}

std::vector<std::string> fields(const std::string& line) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    for (std::string x; std::getline(ss, x, '\t');) f.push_back(x);
    return f;
}

// A read name: prefix and number. (Built by appending: GCC 12 warns about "x" + std::string.)
std::string nm(const std::string& prefix, int k) {
    std::string s = prefix;
    s += std::to_string(k);
    return s;
}

// n reads of 60 bases covering pos (0-based), starting at staggered offsets before it.
void cover(const Fixture& fx, std::vector<Sam>& reads, const std::string& prefix, long pos, int n,
           const std::map<long, char>& subs = {}, int mapq = 60) {
    for (int k = 0; k < n; ++k) {
        Sam r = fx.read(nm(prefix, k), pos - 10 - (k % 40), "60M", subs);
        r.mapq = mapq;
        reads.push_back(r);
    }
}

class PilecallTest : public callerfixture::DriverTestBase<Fixture> {
protected:
    PilecallTest() : DriverTestBase("pilecall") {}
};

// ---- options ---------------------------------------------------------------------------------

TEST_F(PilecallTest, OptionChecksAndMessages) {
    std::vector<Sam> reads;
    cover(fx, reads, "r", 500, 4);
    fx.write(dir.path(), reads);
    struct Case {
        std::string opts;
        int status;
        std::string message;  // expected on standard error ("" for none)
    };
    const Case cases[] = {
        {"--var_type snp,indel", 1, "Pilecall: unknown variant type snp,indel"},
        {"--var_type INDEL", 0, ""},
        {"--var_type all", 0, ""},
        {"--emit_mode gvcf", 1, "Pilecall: unknown emit mode gvcf"},
        {"--emit_mode Confident", 0, ""},
        {"--genotype_model bayes", 1, "Pilecall: unknown genotype model bayes"},
        {"--min_base_qual -1", 1, "Pilecall: invalid min_base_qual -1"},
        {"--min_base_qual 256", 1, "Pilecall: invalid min_base_qual 256"},
        {"--min_base_qual 0", 0, ""},
        {"--min_base_qual 255", 0, ""},
        {"--ploidy 0", 1, "Pilecall: invalid ploidy 0"},
        {"--ploidy 120", 1, "Pilecall: invalid ploidy 120"},
        {"--ploidy 3", 0, ""},
        {"--bogus 1", 1, "Pilecall: unknown option"},
        {"", 1, "Pilecall: missing output file"},
        {dir / "second.vcf.gz", 1, "Pilecall: extra argument after output"},
        {"--merge " + dir / "part.vcf.gz", 1, "Pilecall: --merge must not have input reference or bam files"},
        {"--sample sampleA,sampleA", 1, "Pilecall: sample name sampleA is already specified"},
        {"--sample sampleC", 1, "Pilecall: sample name sampleC is not in input"},
        {"--sample sampleB --sample sampleA", 0, ""},
        {"--annotation NoSuchThing", 1, "Pilecall: unknown annotations"},
    };
    for (const Case& c : cases) {
        // The empty case has no output name at all.
        Result r;
        if (c.opts.empty()) {
            run(std::string(MORVATEL_DRIVER) + " -r " + dir / "ref.fa" + " -i " + dir / "in.bam" +
                    " --algo Pilecall 2>" + dir / "err.txt",
                &r.status);
            r.err = readFile(dir / "err.txt");
        } else {
            const callerfixture::Result o = callerfixture::callForOptions("Pilecall", dir.path(), c.opts);
            r.status = o.status;
            r.err = o.err;
        }
        EXPECT_EQ(r.status, c.status) << c.opts << "\n" << r.err;
        if (!c.message.empty()) {
            EXPECT_NE(r.err.find(c.message), std::string::npos) << c.opts << "\n" << r.err;
        }
        if (c.opts.rfind("--sample sampleA,", 0) == 0) {
            EXPECT_NE(r.err.find("Pilecall: invalid sample list"), std::string::npos) << r.err;
        }
    }
    // The sample list chooses the output columns and their order.
    Result r = callPile(dir.path(), "--sample sampleB,sampleA --emit_mode all");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run("bcftools query -l " + dir / "out.vcf.gz"), "sampleB\nsampleA\n");
}

TEST_F(PilecallTest, MergeModeAndUsage) {
    std::vector<Sam> reads;
    cover(fx, reads, "r", 500, 20, {{500, 'A' == fx.ref[500] ? 'C' : 'A'}});
    fx.write(dir.path(), reads);
    // Two slices of one run (--shard), joined by the merge mode (no reference, no input).
    Result whole = callPile(dir.path(), "", "%POS\\n");
    ASSERT_EQ(whole.status, 0) << whole.err;
    const std::string wholeRecords = run("bcftools view -H " + dir / "out.vcf.gz");
    Result a = callPile(dir.path(), "", "%POS\\n", "--shard chr1:1-1000");
    ASSERT_EQ(a.status, 0) << a.err;
    // A part goes with its index: the merge reads the part's contigs from it.
    run("mv " + dir / "out.vcf.gz " + dir / "p1.vcf.gz && mv " + dir / "out.vcf.gz.tbi " + dir / "p1.vcf.gz.tbi");
    Result b = callPile(dir.path(), "", "%POS\\n", "--shard chr1:1001-2400");
    ASSERT_EQ(b.status, 0) << b.err;
    run("mv " + dir / "out.vcf.gz " + dir / "p2.vcf.gz && mv " + dir / "out.vcf.gz.tbi " + dir / "p2.vcf.gz.tbi");
    int st = 0;
    std::string err = run(std::string(MORVATEL_DRIVER) + " --algo Pilecall --merge " + dir / "m.vcf.gz" + " 2>&1", &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("Pilecall: no partial files for merge"), std::string::npos) << err;
    err = run(std::string(MORVATEL_DRIVER) + " --algo Pilecall --merge " + dir / "m.vcf.gz " + dir / "p1.vcf.gz " +
                  dir / "p2.vcf.gz 2>&1",
              &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("bcftools query -f '%POS\\n' " + dir / "m.vcf.gz"), "501\n");
    EXPECT_EQ(run("bcftools view -H " + dir / "m.vcf.gz"), wholeRecords);
    EXPECT_TRUE(std::ifstream(dir / "m.vcf.gz.tbi").good());
    // Help: the usage and the listed options, nothing parsed.
    err = run(std::string(MORVATEL_DRIVER) + " --help algo Pilecall 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(err.find("Usage for Pilecall:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                       "         --algo Pilecall [algo_options] output.vcf[.gz]\n\nOptions for Pilecall:\n"),
              std::string::npos)
        << err;
    for (const char* o : {"--var_type", "--min_base_qual", "--ploidy", "--given", "--dbsnp"})
        EXPECT_NE(err.find(o), std::string::npos) << o;
    EXPECT_EQ(err.find("--merge"), std::string::npos);
    EXPECT_EQ(err.find("--read_flag_mask"), std::string::npos);
}

// ---- SNP pileup ------------------------------------------------------------------------------

TEST_F(PilecallTest, MappingQualityBelowTheMinimumAddsNothing) {
    const long p = 600;
    const char alt = fx.ref[p] == 'T' ? 'G' : 'T';
    std::vector<Sam> reads;
    cover(fx, reads, "lo", p, 10, {{p, alt}}, 10);
    cover(fx, reads, "ref", p, 10, {}, 10);
    fx.write(dir.path(), reads);
    // Base quality 30 but mapping quality 10: below 17 nothing counts; at 10 the SNP is called.
    EXPECT_EQ(at(callPile(dir.path(), ""), p + 1), "");
    const Result r = callPile(dir.path(), "--min_base_qual 10");
    EXPECT_EQ(fields(at(r, p + 1)).at(2), std::string(1, alt)) << r.err;
    // In emit mode all the position is written, without genotype likelihoods.
    const auto f = fields(at(callPile(dir.path(), "--emit_mode all"), p + 1));
    ASSERT_GE(f.size(), 4u);
    EXPECT_EQ(f[3], "./.");
}

TEST_F(PilecallTest, DeletionShareDecidesWhetherAPositionIsGenotyped) {
    const long p = 700;
    const char alt = fx.ref[p] == 'T' ? 'G' : 'T';
    for (int dels : {6, 5}) {
        std::vector<Sam> reads;
        for (int k = 0; k < 100 - dels; ++k) {
            std::map<long, char> subs;
            if (k % 2) subs[p] = alt;
            reads.push_back(fx.read(nm("m", k), p - 10 - k % 40, "60M", subs));
        }
        for (int k = 0; k < dels; ++k) reads.push_back(fx.read(nm("d", k), p - 30, "30M1D30M"));
        fx.write(dir.path(), reads);
        const Result r = callPile(dir.path(), "--var_type snp");
        ASSERT_EQ(r.status, 0) << r.err;
        // 6 > 0.05 x 100 deleting reads: no SNP; 5: genotyped.
        if (dels == 6)
            EXPECT_EQ(at(r, p + 1), "") << dels;
        else
            EXPECT_NE(at(r, p + 1), "") << dels;
        // Emit mode all genotypes every position.
        EXPECT_NE(at(callPile(dir.path(), "--var_type snp --emit_mode all"), p + 1), "");
    }
}

// PL of the genotypes over {ref, alt} from one diploid row (log10 values), as the caller rounds.
std::string plOf(const std::vector<double>& row) {
    const double m = std::max({row[0], row[1], row[2]});
    std::string s;
    for (double v : row) {
        if (!s.empty()) s += ",";
        s += std::to_string((long)std::llround(-10 * -0.1 * std::round((v - m) * -10.0)));
    }
    return s;
}

// log10 P(observations | genotype {ref, alt} copies) written out directly (two-layer model).
std::vector<double> directRow(int P, int refBase, int altBase, const std::vector<int>& obs, bool sameCopy) {
    auto seq = [](int i, int k) { return i == k ? 1 - std::pow(10.0, -3.0) : std::pow(10.0, -3.0) / 3; };
    auto mut = [&](int j, int k) { return P == 2 ? (j == k ? 0.9999 : 0.0001 / 3) : (j == k ? 1.0 : 0.0); };
    auto L = [&](int j, const std::vector<int>& o) {
        double s = 0;
        for (int k = 0; k < 4; ++k) {
            double e = mut(j, k);
            for (int b : o) e *= seq(b, k);
            s += e;
        }
        return s;
    };
    std::vector<double> row;
    for (int alts = 0; alts <= P; ++alts) {
        auto g = [&](const std::vector<int>& o) {
            return std::log10(((P - alts) * L(refBase, o) + alts * L(altBase, o)) / P);
        };
        double v = 0;
        if (sameCopy) {
            v = g(obs);
        } else {
            for (int b : obs) v += g({b});
        }
        row.push_back(v);
    }
    return row;
}

TEST_F(PilecallTest, OverlappingMatesAreOnePairRow) {
    const long p = 800;
    const char refBase = fx.ref[p];
    const char alt = refBase == 'T' ? 'G' : 'T';
    const int rc = std::string("ACGT").find(refBase), ac = std::string("ACGT").find(alt);
    auto mates = [&](bool paired) {
        Sam a = fx.read("frag", p - 20, "60M", {{p, alt}});
        Sam b = fx.read("frag", p - 10, "60M", {{p, alt}});
        if (paired) {
            a.flag = 1 | 2 | 32 | 64;
            b.flag = 1 | 2 | 16 | 128;
            a.pnext = b.pos;
            b.pnext = a.pos;
            a.tlen = 70;
            b.tlen = -70;
        } else {
            b.name = "other";
        }
        return std::vector<Sam>{a, b};
    };
    fx.write(dir.path(), mates(true));
    Result r = callPile(dir.path(), "--emit_mode all");
    auto f = fields(at(r, p + 1));
    ASSERT_GE(f.size(), 5u) << r.err;
    EXPECT_EQ(f[2], std::string(1, alt));
    EXPECT_EQ(f[4], plOf(directRow(2, rc, ac, {ac, ac}, true)));
    const std::string pairPl = f[4];
    // The same two reads as different fragments: two independent rows.
    fx.write(dir.path(), mates(false));
    f = fields(at(callPile(dir.path(), "--emit_mode all"), p + 1));
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(f[4], plOf(directRow(2, rc, ac, {ac, ac}, false)));
    EXPECT_NE(f[4], pairPl);
    // Ploidy 1 adds overlapping mates as two single reads.
    fx.write(dir.path(), mates(true));
    f = fields(at(callPile(dir.path(), "--emit_mode all --ploidy 1"), p + 1));
    ASSERT_GE(f.size(), 5u);
    std::vector<double> one = directRow(1, rc, ac, {ac, ac}, false);
    const double m = std::max(one[0], one[1]);
    EXPECT_EQ(f[4], std::to_string(std::llround(std::round((one[0] - m) * -10.0))) + "," +
                        std::to_string(std::llround(std::round((one[1] - m) * -10.0))));
}

TEST_F(PilecallTest, AlternativeAllelesFromTheBestGenotype) {
    // Two positions with REF C: one shows C and T (best CT: ALT T), one shows G and T only
    // (best GT: ALT G then T).
    std::vector<long> cs;
    for (long p = 300; p < 2000 && cs.size() < 2; ++p)
        if (fx.ref[p] == 'C' && (cs.empty() || p > cs.back() + 200)) cs.push_back(p);
    ASSERT_EQ(cs.size(), 2u);
    std::vector<Sam> reads;
    for (int k = 0; k < 20; ++k) {
        reads.push_back(fx.read(nm("a", k), cs[0] - 10 - k, "60M", {{cs[0], k % 2 ? 'T' : 'C'}}));
        reads.push_back(fx.read(nm("b", k), cs[1] - 10 - k, "60M", {{cs[1], k % 2 ? 'T' : 'G'}}));
    }
    fx.write(dir.path(), reads);
    const Result r = callPile(dir.path(), "");
    EXPECT_EQ(fields(at(r, cs[0] + 1)).at(2), "T");
    EXPECT_EQ(fields(at(r, cs[1] + 1)).at(2), "G,T");
    EXPECT_EQ(fields(at(r, cs[1] + 1)).at(3), "1/2");
}

TEST_F(PilecallTest, ConfidentModeWeighsReferenceAgainstAFillerBase) {
    std::vector<Sam> reads;
    cover(fx, reads, "r", 1000, 30);
    fx.write(dir.path(), reads);
    const Result r = callPile(dir.path(), "--emit_mode confident", "%POS\\t%REF\\t%ALT\\t%QUAL[\\t%GT]\\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // Homozygous reference positions with enough reads are written as reference calls.
    long written = 0;
    for (const std::string& l : r.lines) {
        const auto f = fields(l);
        EXPECT_EQ(f[2], ".") << l;
        EXPECT_EQ(f[4], "0/0") << l;
        EXPECT_GE(std::stod(f[3]), 30.0) << l;
        ++written;
    }
    EXPECT_GT(written, 20);
    EXPECT_TRUE(callPile(dir.path(), "").lines.empty());
}

// ---- candidate indels ------------------------------------------------------------------------

TEST_F(PilecallTest, CandidateIndelRules) {
    struct Case {
        const char* what;
        int spanning, events;
        const char* cigar;  // of the event reads, the event after 40 bases from p - 39
        long anchor;
        bool called;
    };
    const Case cases[] = {
        {"5 of 20 deletions", 20, 5, "40M2D40M", 1200, true},
        {"4 of 20 deletions", 20, 4, "40M2D40M", 1200, false},
        {"9 of 40 deletions", 40, 9, "40M2D40M", 1200, false},
        {"insertion before a deletion", 20, 10, "40M2I2D40M", 1200, false},
        {"10 of 20 insertions", 20, 10, "40M2I40M", 1200, true},
        {"anchor 79", 10, 10, "40M2D40M", 79, false},
        {"anchor 80", 10, 10, "40M2D40M", 80, true},
    };
    for (const Case& c : cases) {
        std::vector<Sam> reads;
        for (int k = 0; k < c.spanning - c.events; ++k)
            reads.push_back(fx.read(nm("s", k), c.anchor - 30 - k % 20, "80M"));
        for (int k = 0; k < c.events; ++k) reads.push_back(fx.read(nm("e", k), c.anchor - 39, c.cigar, {}, "TT"));
        fx.write(dir.path(), reads);
        const Result r = callPile(dir.path(), "--var_type indel", "%POS\\t%REF\\t%ALT\\n");
        ASSERT_EQ(r.status, 0) << c.what << r.err;
        EXPECT_EQ(!at(r, c.anchor + 1).empty(), c.called) << c.what;
    }
}

TEST_F(PilecallTest, AllelesAreCutToTheLongestDeletion) {
    const long p = 1500;
    std::vector<Sam> reads;
    // A diploid sample carrying both indels (1/2).
    for (int k = 0; k < 10; ++k) {
        reads.push_back(fx.read(nm("d", k), p - 39, "40M3D40M"));
        reads.push_back(fx.read(nm("i", k), p - 39, "40M2I40M", {}, "GA"));
    }
    fx.write(dir.path(), reads);
    const Result r = callPile(dir.path(), "--var_type indel", "%POS\\t%REF\\t%ALT\\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const auto f = fields(at(r, p + 1));
    ASSERT_EQ(f.size(), 3u) << r.err;
    // D = -3: REF is the anchor and the three deleted bases; the deletion ALT is the anchor, the
    // insertion ALT the anchor, GA and the three bases.
    const std::string ref4 = fx.ref.substr(p, 4);
    EXPECT_EQ(f[1], ref4);
    const std::string del = ref4.substr(0, 1), ins = ref4.substr(0, 1) + "GA" + ref4.substr(1);
    // Without given alleles the ALTs come in haplotype order.
    EXPECT_TRUE(f[2] == del + "," + ins || f[2] == ins + "," + del) << f[2];
    EXPECT_EQ(run("bcftools norm -c e -f " + dir / "ref.fa " + dir / "out.vcf.gz -Ou -o /dev/null 2>&1 | grep -c 'REF_MISMATCH\\|not match'"),
              "0\n");
}

// ---- given alleles ---------------------------------------------------------------------------

std::string writeGiven(const std::string& dir, const Fixture& fx, const std::vector<std::string>& records) {
    std::string vcf = "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" + std::to_string(fx.ref.size()) +
                      ">\n##FILTER=<ID=LowQual,Description=\"x\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n";
    for (const std::string& r : records) vcf += "chr1\t" + r + "\n";
    writeFile(dir + "/given.vcf", vcf);
    int st = 0;
    run("bgzip -f " + dir + "/given.vcf && tabix -f -p vcf " + dir + "/given.vcf.gz", &st);
    EXPECT_EQ(st, 0);
    return dir + "/given.vcf.gz";
}

// A given record line "POS . REF ALT . FILTER ." at 0-based p.
std::string given(long p, const std::string& ref, const std::string& alt, const std::string& filter = "PASS") {
    return std::to_string(p + 1) + "\t.\t" + ref + "\t" + alt + "\t.\t" + filter + "\t.";
}

TEST_F(PilecallTest, GivenAllelesAreTrimmedAndFiltered) {
    const long p = 900;
    const std::string four = fx.ref.substr(p, 4);
    const char alt3 = four[3] == 'A' ? 'C' : 'A';
    const long q = 1100, s = 1300, t = 1500;
    std::vector<Sam> reads;
    cover(fx, reads, "a", p + 3, 20, {{p + 3, alt3}});
    cover(fx, reads, "q", q, 20);
    cover(fx, reads, "s", s, 20);
    cover(fx, reads, "t", t, 20);
    fx.write(dir.path(), reads);
    const char sAlt1 = fx.ref[s] == 'A' ? 'C' : 'A', sAlt2 = fx.ref[s] == 'G' ? 'T' : 'G';
    const std::string g = writeGiven(
        dir.path(), fx,
        {given(p, four, four.substr(0, 3) + alt3),                 // moves to p + 3
         given(q, fx.ref.substr(q, 1), "G", "LowQual"),            // filtered out
         given(q + 50, fx.ref.substr(q + 50, 1), "<NON_REF>"),     // reference-only site
         given(s, fx.ref.substr(s, 1), std::string(1, sAlt1)),     // two records at s: the first wins
         given(s, fx.ref.substr(s, 1), std::string(1, sAlt2)),
         given(t, fx.ref.substr(t, 1), fx.ref[t] == 'A' ? "C" : "A"),  // SNP and indel at t
         given(t, fx.ref.substr(t, 2), fx.ref.substr(t, 1))});
    Result r = callPile(dir.path(), "--var_type both --given " + g + " --emit_mode all", "%POS\\t%REF\\t%ALT\\t%FILTER\\n");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(at(r, p + 4), std::to_string(p + 4) + "\t" + four.substr(3, 1) + "\t" + alt3 + "\t.");
    EXPECT_EQ(at(r, q + 1), "");
    EXPECT_EQ(at(r, q + 51), std::to_string(q + 51) + "\t" + fx.ref.substr(q + 50, 1) + "\t.\t.");
    EXPECT_EQ(fields(at(r, s + 1)).at(2), std::string(1, sAlt1));
    std::vector<std::string> atT;
    for (const std::string& l : r.lines)
        if (std::stol(l) == t + 1) atT.push_back(fields(l)[1] + ">" + fields(l)[2]);
    ASSERT_EQ(atT.size(), 2u);
    EXPECT_EQ(atT[0], fx.ref.substr(t, 1) + ">" + (fx.ref[t] == 'A' ? "C" : "A"));
    EXPECT_EQ(atT[1], fx.ref.substr(t, 2) + ">" + fx.ref.substr(t, 1));
    // Only the given positions are called; the reference-only site is written in mode all only.
    EXPECT_EQ(r.lines.size(), 5u);
    r = callPile(dir.path(), "--var_type both --given " + g, "%POS\\t%REF\\t%ALT\\t%FILTER\\n");
    EXPECT_EQ(at(r, q + 51), "");
    EXPECT_NE(at(r, p + 4), "");
}

// Given records whose REF is not the reference's are told on stderr: how many, and the first.
// Records the callers skip (filtered) and lower-case or N bases that agree are not counted.
TEST_F(PilecallTest, GivenRecordsWithAnotherReferenceAreWarnedAbout) {
    const long p = 600, q = 700, s = 800, t = 900;
    std::vector<Sam> reads;
    cover(fx, reads, "a", p, 20);
    fx.write(dir.path(), reads);
    auto other = [&](long at) { return std::string(1, fx.ref[at] == 'A' ? 'C' : 'A'); };
    std::string lower = fx.ref.substr(s, 2);
    for (char& c : lower) c = (char)std::tolower(c);
    const std::string g = writeGiven(dir.path(), fx,
                                     {given(p, fx.ref.substr(p, 1), "G"),             // agrees
                                      given(q, other(q) + fx.ref.substr(q + 1, 1), "T"),  // first base differs
                                      given(s, lower, "N"),                          // agrees in lower case
                                      given(s + 10, other(s + 10), "G", "LowQual"),  // filtered: not counted
                                      given(t, fx.ref.substr(t, 1) + other(t + 1), "G")});
    for (const char* algo : {"Pilecall", "Weftcall"}) {
        const auto r = callerfixture::callCaller(algo, dir.path(), "--given " + g, "%POS\n");
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string expected = std::string("Warning: ") + algo + ": 2 records of the given file " + g +
                                     " have a REF that differs from the reference; the first at chr1:" +
                                     std::to_string(q + 1) + " (REF " + other(q) + fx.ref.substr(q + 1, 1) +
                                     ", reference " + fx.ref.substr(q, 2) + ")";
        EXPECT_NE(r.err.find(expected), std::string::npos) << algo << ": " << r.err;
    }
    const std::string agreeing = writeGiven(dir.path(), fx, {given(p, fx.ref.substr(p, 1), "G")});
    const Result r = callPile(dir.path(), "--given " + agreeing, "%POS\n");
    EXPECT_EQ(r.err.find("differs from the reference"), std::string::npos) << r.err;
}

// ---- mended faults ---------------------------------------------------------------------------

TEST_F(PilecallTest, GivenSnpAllelesInLowerCaseOrNAreSafe) {
    const long p = 600, q = 650, s = 700;
    const char alt = fx.ref[p] == 'T' ? 'G' : 'T';
    std::vector<Sam> reads;
    cover(fx, reads, "a", p, 20, {{p, alt}});
    cover(fx, reads, "b", s, 20);
    fx.write(dir.path(), reads);
    std::string lower(1, (char)std::tolower(fx.ref[p])), lowerAlt(1, (char)std::tolower(alt));
    const std::string g = writeGiven(dir.path(), fx,
                                     {given(p, lower, lowerAlt), given(q, fx.ref.substr(q, 1), "N"),
                                      given(s, fx.ref.substr(s, 1), "n," + std::string(1, fx.ref[s] == 'A' ? 'C' : 'A'))});
    for (const char* ploidy : {"1", "2", "3"}) {
        const Result r = callPile(dir.path(), std::string("--ploidy ") + ploidy + " --given " + g + " --emit_mode all",
                                  "%POS\\t%REF\\t%ALT\\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(at(r, p + 1), std::to_string(p + 1) + "\t" + fx.ref[p] + "\t" + alt) << ploidy;
        // An 'N' ALT leaves a reference-only site; the good ALT of a mixed record stays.
        EXPECT_EQ(at(r, q + 1), std::to_string(q + 1) + "\t" + fx.ref[q] + "\t.") << ploidy;
        EXPECT_EQ(fields(at(r, s + 1)).at(2), std::string(1, fx.ref[s] == 'A' ? 'C' : 'A')) << ploidy;
    }
}

TEST_F(PilecallTest, GivenRecordMovedPastTheWindowEndStaysInOrder) {
    // Windows are 1,000 bases: REF ACGT-like at 998 trimmed to its last base lands at 1001,
    // after the record at 1000 of the next window.
    const long p = 998, q = 1000;
    const std::string four = fx.ref.substr(p, 4);
    const char alt = four[3] == 'A' ? 'C' : 'A';
    std::vector<Sam> reads;
    cover(fx, reads, "a", p + 3, 30, {{p + 3, alt}});
    fx.write(dir.path(), reads);
    const std::string g = writeGiven(dir.path(), fx,
                                     {given(p, four, four.substr(0, 3) + alt), given(q, fx.ref.substr(q, 1), "G")});
    const Result r = callPile(dir.path(), "--given " + g + " --emit_mode all", "%POS\\n");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 2u);
    EXPECT_EQ(r.lines[0], std::to_string(q + 1));
    EXPECT_EQ(r.lines[1], std::to_string(p + 4));
    // The index the driver wrote agrees with bcftools on the order.
    int st = 0;
    run("bcftools index -f -t " + dir / "out.vcf.gz" + " 2>&1", &st);
    EXPECT_EQ(st, 0);
}

TEST_F(PilecallTest, QualityZeroBasesLeaveLikelihoodsFinite) {
    const long p = 500;
    const char alt = fx.ref[p] == 'T' ? 'G' : 'T';
    std::vector<Sam> reads;
    cover(fx, reads, "z", p, 20, {{p, alt}}, 0);
    cover(fx, reads, "y", p, 20, {}, 0);
    cover(fx, reads, "a", p, 4, {{p, alt}}, 40);
    fx.write(dir.path(), reads);
    for (const char* ploidy : {"1", "3"}) {
        const Result r = callPile(dir.path(), std::string("--ploidy ") + ploidy + " --min_base_qual 0 --emit_mode all");
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_FALSE(r.lines.empty());
        for (const std::string& l : r.lines) {
            const auto f = fields(l);
            ASSERT_GE(f.size(), 5u) << l;
            if (f[4] == ".") continue;
            std::stringstream ss(f[4]);
            for (std::string v; std::getline(ss, v, ',');) {
                const long long pl = std::stoll(v);
                EXPECT_GE(pl, 0) << l;
                EXPECT_LT(pl, 100000) << l;
            }
        }
        EXPECT_NE(at(r, p + 1), "");
    }
}

}  // namespace
