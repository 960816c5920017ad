// Orbisect through the driver on small fixtures (caller_fixture.h): its own options and messages,
// the calls it shares with the haplotype-caller machinery, phasing outside gVCF mode, each
// position written once across shards and slices, and the sealed model file's allow-list.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "algo/models/model_file.h"
#include "algo/vcall/caller_fixture.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::toolPresent;
using testsupport::writeFile;

namespace {

using namespace callerfixture;

Result callOrb(const std::string& dir, const std::string& opts, const std::string& fmt = "%POS\t%REF\t%ALT[\t%GT]\n",
               const std::string& driverOpts = "", const std::string& env = "", const std::string& out = "out.vcf.gz") {
    return callCaller("Orbisect", dir, opts, fmt, driverOpts, env, out);
}

class OrbisectDriverTest : public DriverTestBase<Fixture> {
protected:
    OrbisectDriverTest() : DriverTestBase("orbisect") {}
};

}  // namespace

TEST_F(OrbisectDriverTest, OptionChecksAndMessages) {
    const std::string g = writeOptionData(fx, dir);
    expectOptionCases("Orbisect", dir.path(), {
        {"--var_type snp,bnd", 0, ""},
        {"--var_type SNP,Indel", 0, ""},
        {"--var_type all", 0, ""},
        {"--var_type all,snp", 1, "Orbisect: unknown variant type all"},
        {"--var_type snp,mnp", 1, "Orbisect: unknown variant type mnp"},
        {"--var_type snp,,indel", 1, "Orbisect: unknown variant type \n"},
        {"--emit_mode gvcf --given " + g + " --sample sampleA", 1, "Orbisect: cannot specify a given vcf in gvcf emit mode"},
        {"--ploidy 1", 0, ""},
        {"--ploidy 1 --phasing 1", 1, "Orbisect: phasing is only support for diploid samples"},
        {"--ploidy 0", 1, "Orbisect: invalid ploidy 0"},
        {"--kmer_sizes ''", 1, "Orbisect: kmer size list \n"},
        {"--kmer_sizes +", 1, "Orbisect: kmer size list \n"},
        {"--kmer_sizes 10,,25", 1, "Orbisect: kmer size list 10,,25"},
        {"--kmer_sizes +15", 0, ""},
        {"--min_base_qual 256", 1, "Orbisect: invalid min_base_qual 256"},
        {"--min_base_qual_asm -1", 1, "Orbisect: invalid min_base_qual_asm -1"},
        {"--min_base_qual_asm 255", 0, ""},
        {"--fg_min_base_qual 256", 1, "Orbisect: invalid fg_min_base_qual 256"},
        {"--max_alt_alleles -2", 1, "Orbisect: invalid max_alt_alleles -2"},
        {"--pcr_indel_model aggressive", 0, ""},
        {"--pcr_indel_model x", 1, "Orbisect: invalid PCR indel model x"},
        {"--phmm_param a=1 --phmm_param b", 1, "Orbisect: invalid phmm_param format a=1,b"},
        {"--trim_adaptor --trim_soft_clip --trim_str_errors 2", 0, ""},
        {"--filter_chimeric_reads 0", 0, ""},
        {"--assemble_mode 0", 0, ""},
        {"--assemble_mode 3", 0, ""},
        {"--assemble_mode 8", 0, ""},
        {"--assemble_mode 6", 1, "Orbisect: invalid assemble_mode 6"},
        {"--bogus 1", 1, "Orbisect: unknown option"},
        {dir / "second.vcf.gz", 1, "Orbisect: extra argument after output"},
        {"--merge " + dir / "part.vcf.gz", 1, "Orbisect: --merge must not have input reference or bam files"},
        {"--sample sampleC", 1, "Orbisect: sample name sampleC is not in input"},
        {"--sample sampleA,sampleA", 1, "Orbisect: invalid sample list"},
    });
    int st = 0;
    std::string err = run(std::string(MORVATEL_DRIVER) + " -r " + dir / "ref.fa" + " -i " + dir / "in.bam" +
                              " --algo Orbisect 2>&1",
                          &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("Orbisect: missing output file"), std::string::npos) << err;
    err = run(std::string(MORVATEL_DRIVER) + " --algo Orbisect --merge " + dir / "m.vcf.gz" + " 2>&1", &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("Orbisect: no partial files for merge"), std::string::npos) << err;
    err = run(std::string(MORVATEL_DRIVER) + " -i " + dir / "in.bam" + " --algo Orbisect " + dir / "o.vcf.gz 2>&1", &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("Orbisect: Missing reference"), std::string::npos) << err;
    // Help: Orbisect's own listed options; hidden ones stay out.
    const std::string help = run(std::string(MORVATEL_DRIVER) + " --help algo Orbisect 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(help.find("Usage for Orbisect:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo Orbisect [algo_options] output.vcf[.gz]\n\nOptions for Orbisect:\n"),
              std::string::npos)
        << help;
    for (const char* o : {"--var_type", "--filter_chimeric_reads", "--trim_adaptor", "--trim_soft_clip", "--phasing",
                          "(applicable only to diploid samples)"})
        EXPECT_NE(help.find(o), std::string::npos) << o;
    for (const char* o : {"--merge", "--kmer_sizes", "--bam_output", "--assemble_mode", "--min_base_qual_asm",
                          "--trim_str_errors", "--model"})
        EXPECT_EQ(help.find(o), std::string::npos) << o;
    // Phasing is on for diploid samples in every emit mode; ploidy 1 leaves it out.
    Result a = callOrb(dir.path(), "--sample sampleA", "%POS\n");
    ASSERT_EQ(a.status, 0) << a.err;
    std::string h = run("bcftools view -h " + dir / "out.vcf.gz");
    EXPECT_NE(h.find("ID=PGT,"), std::string::npos);
    EXPECT_NE(h.find("ID=PID,"), std::string::npos);
    EXPECT_EQ(h.find("ID=MQ0,"), std::string::npos);
    a = callOrb(dir.path(), "--sample sampleA --ploidy 1", "%POS\n");
    ASSERT_EQ(a.status, 0) << a.err;
    h = run("bcftools view -h " + dir / "out.vcf.gz");
    EXPECT_EQ(h.find("ID=PGT,"), std::string::npos);
    a = callOrb(dir.path(), "--sample sampleA --phasing 0", "%POS\n");
    ASSERT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(run("bcftools view -h " + dir / "out.vcf.gz").find("ID=PID,"), std::string::npos);
}

TEST_F(OrbisectDriverTest, CallsAHetSnpAndAHomDeletionInEveryEmitMode) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    const Result r = callOrb(dir.path(), "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string snpLine = std::to_string(snp + 1) + "\t" + fx.ref[snp] + "\t" + alt + "\t0/1";
    const std::string delLine = std::to_string(del) + "\t" + fx.ref.substr(del - 1, 3) + "\t" + fx.ref[del - 1] + "\t1/1";
    EXPECT_EQ(r.lines, (std::vector<std::string>{snpLine, delLine})) << r.err;
    const std::string norm = " -o /dev/null 2>&1 | grep -v '^Lines'";
    EXPECT_EQ(run("bcftools norm -c e -f " + dir / "ref.fa" + " " + dir / "out.vcf.gz" + norm), "");
    // Only the variant types asked for.
    Result o = callOrb(dir.path(), "--var_type snp");
    EXPECT_EQ(o.lines, (std::vector<std::string>{snpLine})) << o.err;
    o = callOrb(dir.path(), "--var_type indel");
    EXPECT_EQ(o.lines, (std::vector<std::string>{delLine})) << o.err;
    // Emit mode all: every record's REF and ALTs agree with the reference and each other.
    o = callOrb(dir.path(), "--emit_mode all", "%POS\n");
    ASSERT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(run("bcftools norm -c e -f " + dir / "ref.fa" + " " + dir / "out.vcf.gz" + norm), "");
    EXPECT_EQ(run("bcftools query -f '%POS\\n' " + dir / "out.vcf.gz" + " | uniq -d"), "");
    // The same calls whether regions are assembled on the pool or inline, in any job size.
    for (const std::string opts : {"--assemble_qlen 0", "--phmm_chunk_size 100", "--trim_str_errors 2"}) {
        o = callOrb(dir.path(), opts, "%POS\t%REF\t%ALT[\t%GT]\n", "-t 4");
        EXPECT_EQ(o.lines, r.lines) << opts;
    }
}

// Shards call the regions crossing their edges: whatever the shard size, every position is
// written once, the gVCF covers each base once, and slices joined by --merge equal one run.
TEST_F(OrbisectDriverTest, EachPositionOnceAcrossShardsAndSlices) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    const Result whole = callOrb(dir.path(), "--emit_mode gvcf", "%POS\n", "-t 1");
    ASSERT_EQ(whole.status, 0) << whole.err;
    expectCoversOnce(dir / "out.vcf.gz", fx.ref.size());
    const std::string body = run("zcat " + dir / "out.vcf.gz" + " | grep -v '^#'");
    // Shard edges inside the active regions of both variants.
    for (const std::string d : {"-t 8", "-t 8 --traverse_param 500/100", "-t 3 --traverse_param 1790/100",
                                "-t 3 --traverse_param 701/50"}) {
        const Result o = callOrb(dir.path(), "--emit_mode gvcf", "%POS\n", d, "", "o2.vcf.gz");
        ASSERT_EQ(o.status, 0) << o.err;
        expectCoversOnce(dir / "o2.vcf.gz", fx.ref.size());
        EXPECT_EQ(run("zcat " + dir / "o2.vcf.gz" + " | grep -v '^#'"), body) << d;
        const Result v = callOrb(dir.path(), "", "%POS\n", d, "", "o3.vcf.gz");
        EXPECT_EQ(v.lines, (std::vector<std::string>{std::to_string(snp + 1), std::to_string(del)})) << d;
    }
    // Slices cut inside the deletion's region and at the SNP, joined by the merge mode.
    for (const std::string emit : {"", "--emit_mode gvcf"}) {
        const Result w = callOrb(dir.path(), emit, "%POS\n");
        ASSERT_EQ(w.status, 0) << w.err;
        const std::string records = run("bcftools view -H " + dir / "out.vcf.gz");
        std::string parts;
        const char* slices[] = {"chr1:1-700", "chr1:701-1790", "chr1:1791-3000"};
        for (int i = 0; i < 3; ++i) {
            const std::string p = dir / ("p" + std::to_string(i) + ".vcf.gz");
            const Result s = callOrb(dir.path(), emit, "%POS\n", std::string("--shard ") + slices[i], "",
                                     "p" + std::to_string(i) + ".vcf.gz");
            ASSERT_EQ(s.status, 0) << s.err;
            parts += " " + p;
        }
        int st = 0;
        const std::string err =
            run(std::string(MORVATEL_DRIVER) + " --algo Orbisect --merge " + dir / "m.vcf.gz" + parts + " 2>&1", &st);
        ASSERT_EQ(st, 0) << err;
        EXPECT_EQ(run("bcftools view -H " + dir / "m.vcf.gz"), records) << emit;
        if (!emit.empty()) expectCoversOnce(dir / "m.vcf.gz", fx.ref.size());
    }
}

TEST_F(OrbisectDriverTest, HaplotypeBamIsReadableWithBoundedMapq) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    const std::string bam = dir / "hap.bam";
    const Result r = callOrb(dir.path(), "--bam_output " + bam, "%POS\n", "-t 4");
    ASSERT_EQ(r.status, 0) << r.err;
    int st = 0;
    run("samtools quickcheck " + bam + " 2>&1", &st);
    EXPECT_EQ(st, 0);
    run("samtools index " + bam + " " + dir / "re.bai" + " 2>&1", &st);
    EXPECT_EQ(st, 0);
    EXPECT_NE(run("samtools view -H " + bam).find("ID:morvatel-Orbisect"), std::string::npos);
    const std::string mapqs = run("samtools view " + bam + " | awk '$5 < 0 || $5 > 254' | wc -l");
    EXPECT_EQ(mapqs, "0\n");
    EXPECT_NE(run("samtools view " + bam + " | grep -c 'ZR:Z:A'"), "0\n");
    EXPECT_NE(run("samtools view " + bam + " | awk '$1 == \"HAPLOTYPE\"' | grep -c 'ZH:Z:A'"), "0\n");
}

// A sealed model sets Orbisect's tuning options as if typed; paths, merge mode, bare words and
// another algo's model are refused; another key cannot open it.
TEST_F(OrbisectDriverTest, ModelFileActsThroughItsAllowList) {
    ASSERT_TRUE(toolPresent("openssl"));
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    int st = 0;
    const std::string key = dir / "key.pem", other = dir / "other.pem";
    run("openssl genrsa -out " + key + " 2048 2>&1 && openssl genrsa -out " + other + " 2048 2>&1", &st);
    ASSERT_EQ(st, 0) << "openssl is needed";
    auto seal = [&](const std::string& name, const std::string& json) {
        const std::string path = dir / name;
        setenv("MORVATEL_MODEL_KEY", key.c_str(), 1);
        EXPECT_TRUE(writeModelFile(path, "#test model\n", json));
        unsetenv("MORVATEL_MODEL_KEY");
        return path;
    };
    const std::string env = "MORVATEL_MODEL_KEY=" + key;
    const std::string good = seal("good.model", R"({"algo_name":"Orbisect","model_ID":"test-1",)"
                                                R"("algo_param":"--min_base_qual 12 --pcr_indel_model none"})");
    Result m = callOrb(dir.path(), "--model " + good, "%POS\t%REF\t%ALT\t%QUAL[\t%GT:%PL]\n", "", env);
    ASSERT_EQ(m.status, 0) << m.err;
    EXPECT_NE(run("bcftools view -h " + dir / "out.vcf.gz").find("##MorvatelModelID=test-1\n"), std::string::npos);
    const Result typed =
        callOrb(dir.path(), "--min_base_qual 12 --pcr_indel_model none", "%POS\t%REF\t%ALT\t%QUAL[\t%GT:%PL]\n");
    ASSERT_EQ(typed.status, 0) << typed.err;
    EXPECT_EQ(m.lines, typed.lines);
    EXPECT_FALSE(m.lines.empty());
    struct Row {
        std::string model, env, message;
    } rows[] = {
        {good, "MORVATEL_MODEL_KEY=" + other, "Orbisect: Failed to load from model file"},
        {seal("weft.model", R"({"algo_name":"Weftcall","algo_param":"--min_base_qual 12"})"), env,
         "Orbisect: Incompatible model file"},
        {seal("path.model", R"({"algo_param":"--dbsnp /etc/passwd"})"), env, "option --dbsnp may not be set by a model"},
        {seal("given.model", R"({"algo_param":"--given=/etc/passwd"})"), env, "option --given=/etc/passwd may not be set"},
        {seal("bam.model", R"({"algo_param":"--bam_output x.bam"})"), env, "option --bam_output may not be set"},
        {seal("merge.model", R"({"algo_param":"--merge"})"), env, "option --merge may not be set"},
        {seal("model.model", R"({"algo_param":"--model m"})"), env, "option --model may not be set"},
        {seal("bare.model", R"({"algo_param":"out2.vcf.gz"})"), env, "option out2.vcf.gz may not be set"},
        {seal("id.model", R"({"model_ID":"a\nb","algo_param":"--min_base_qual 12"})"), env,
         "model_ID holds a control character"},
    };
    for (const Row& r : rows) {
        const Result res = callOrb(dir.path(), "--model " + r.model, "%POS\n", "", r.env);
        EXPECT_NE(res.status, 0) << r.model;
        EXPECT_NE(res.err.find(r.message), std::string::npos) << r.model << "\n" << res.err;
        EXPECT_FALSE(std::filesystem::exists(dir / "out.vcf.gz")) << r.model;
    }
}

namespace {

// tests/data/bnd: chr1 reads of sample1 whose soft clips carry chr2 sequence, past chr1:1000
// and before chr1:2001, and past chr1:2500 beside a deletion of chr1:2501 (make_bnd.py).
const std::string kBndData = std::string(MORVATEL_TEST_DATA) + "/bnd";

std::string contigBases(const std::string& fa, const std::string& name) {
    std::string s;
    for (const std::string& l : splitLines(run("samtools faidx " + fa + " " + name)))
        if (!l.empty() && l[0] != '>') s += l;
    return s;
}

std::vector<std::string> splitOn(const std::string& s, char c) {
    std::vector<std::string> out(1);
    for (char x : s) {
        if (x == c)
            out.emplace_back();
        else
            out.back() += x;
    }
    return out;
}

// Links the fixture into dir as the ref.fa and in.bam the caller runs read.
void linkBndData(const std::string& dir) {
    int st = 0;
    const std::string out = run("cd " + dir + " && ln -sf " + kBndData + "/ref.fa ref.fa && ln -sf " + kBndData +
                                    "/ref.fa.fai ref.fa.fai && ln -sf " + kBndData + "/sample.bam in.bam && ln -sf " +
                                    kBndData + "/sample.bam.bai in.bam.bai 2>&1",
                                &st);
    ASSERT_EQ(st, 0) << out;
}

const char kBndFormat[] = "%POS\t%REF\t%ALT\t%INFO/SVTYPE\t%INFO/BNDHAP[\t%GT]\n";

}  // namespace

// Haplotypes assembled from reads clipped at a junction end in a clipped part: with bnd in
// var_type they become single-breakend ALTs, "<ref base><clipped bases>." after the junction and
// ".<clipped bases><ref base>" before it, with SVTYPE and the aligned part of the haplotype in
// BNDHAP (one value per ALT); the gVCF goes through the joint caller with its breakends.
TEST_F(OrbisectDriverTest, BreakendsFromClippedReads) {
    const std::string fa = kBndData + "/ref.fa";
    const std::string chr1 = contigBases(fa, "chr1"), chr2 = contigBases(fa, "chr2");
    ASSERT_EQ(chr1.size(), 3000u);
    ASSERT_EQ(chr2.size(), 2000u);
    linkBndData(dir.path());
    const Result r = callOrb(dir.path(), "--var_type all", kBndFormat, "-t 2");
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(r.lines.size(), 3u) << r.err;
    const std::vector<std::string> after = splitOn(r.lines[0], '\t'), before = splitOn(r.lines[1], '\t');
    ASSERT_EQ(after.size(), 6u);
    ASSERT_EQ(before.size(), 6u);
    // After chr1:1000: the clipped bases continue chr2 from 501.
    EXPECT_EQ(after[0], "1000");
    EXPECT_EQ(after[1], chr1.substr(999, 1));
    const std::string& a = after[2];
    ASSERT_GT(a.size(), 22u);
    EXPECT_EQ(a.substr(0, 1) + a.back(), chr1.substr(999, 1) + ".");
    EXPECT_EQ(a.substr(1, a.size() - 2), chr2.substr(500, a.size() - 2));
    EXPECT_EQ(after[3], "BND");
    // BNDHAP: the haplotype's aligned part (ending at the junction), then its cigar.
    const std::vector<std::string> ah = splitOn(after[4], '|');
    ASSERT_EQ(ah.size(), 2u) << after[4];
    ASSERT_FALSE(ah[0].empty());
    EXPECT_EQ(ah[0], chr1.substr(1000 - ah[0].size(), ah[0].size()));
    EXPECT_EQ(ah[1], std::to_string(ah[0].size()) + "M" + std::to_string(a.size() - 2) + "S");
    EXPECT_EQ(after[5], "0/1");
    // Before chr1:2001: the clipped bases are chr2 up to 1500.
    EXPECT_EQ(before[0], "2001");
    EXPECT_EQ(before[1], chr1.substr(2000, 1));
    const std::string& b = before[2];
    ASSERT_GT(b.size(), 22u);
    EXPECT_EQ(b.substr(0, 1) + b.back(), "." + chr1.substr(2000, 1));
    EXPECT_EQ(b.substr(1, b.size() - 2), chr2.substr(1500 - (b.size() - 2), b.size() - 2));
    EXPECT_EQ(before[3], "BND");
    const std::vector<std::string> bh = splitOn(before[4], '|');
    ASSERT_EQ(bh.size(), 2u) << before[4];
    EXPECT_EQ(bh[0], chr1.substr(2000, bh[0].size()));
    EXPECT_EQ(bh[1], std::to_string(b.size() - 2) + "S" + std::to_string(bh[0].size()) + "M");
    EXPECT_EQ(before[5], "0/1");
    // A deletion and a breakend at one base: REF spans the deletion, the breakend keeps its one
    // reference base, and BNDHAP is empty for the deletion.
    const std::vector<std::string> both = splitOn(r.lines[2], '\t');
    ASSERT_EQ(both.size(), 6u);
    EXPECT_EQ(both[0], "2500");
    EXPECT_EQ(both[1], chr1.substr(2499, 2));
    const std::vector<std::string> alts = splitOn(both[2], ','), vals = splitOn(both[4], ',');
    ASSERT_EQ(alts.size(), 2u) << both[2];
    ASSERT_EQ(vals.size(), 2u) << both[4];
    EXPECT_EQ(alts[0], chr1.substr(2499, 1));
    EXPECT_EQ(vals[0], "");
    const std::string& c = alts[1];
    ASSERT_GT(c.size(), 22u);
    EXPECT_EQ(c.substr(0, 1) + c.back(), chr1.substr(2499, 1) + ".");
    EXPECT_EQ(c.substr(1, c.size() - 2), chr2.substr(1000, c.size() - 2));
    const std::vector<std::string> ch = splitOn(vals[1], '|');
    ASSERT_EQ(ch.size(), 2u) << vals[1];
    EXPECT_EQ(ch[0], chr1.substr(2500 - ch[0].size(), ch[0].size()));
    EXPECT_EQ(both[3], "BND");
    EXPECT_EQ(both[5], "1/2");

    // bcftools reads the file quietly. Its norm knows no single breakends: it names them
    // NON_ACGTN_ALT and nothing else (no REF mismatch); the other records pass its strict check.
    const std::string out = dir / "out.vcf.gz";
    EXPECT_EQ(run("bcftools view " + out + " 2>&1 >/dev/null"), "");
    EXPECT_EQ(run("bcftools norm -c w -f " + fa + " " + out + " 2>&1 >/dev/null | grep -v '^Lines' | cut -f1-3"),
              "NON_ACGTN_ALT\tchr1\t1000\nNON_ACGTN_ALT\tchr1\t2001\nNON_ACGTN_ALT\tchr1\t2500\n");
    const std::string h = run("bcftools view -h " + out);
    EXPECT_NE(h.find("##INFO=<ID=SVTYPE,Number=1,Type=String,Description=\"Type of structural variant\">"),
              std::string::npos);
    EXPECT_NE(h.find("##INFO=<ID=BNDHAP,Number=A,Type=String,Description=\"Aligned part of the breakend haplotype\">"),
              std::string::npos);

    // gVCF: BNDHAP holds one value per ALT, the <NON_REF> one empty; the same bytes at -t 1 and
    // -t 8; every non-breakend record passes bcftools norm's strict check.
    const Result g1 = callOrb(dir.path(), "--var_type all --emit_mode gvcf", "%POS\t%ALT\t%BNDHAP\n", "-t 1", "", "g1.g.vcf.gz");
    ASSERT_EQ(g1.status, 0) << g1.err;
    const Result g8 = callOrb(dir.path(), "--var_type all --emit_mode gvcf", "%POS\t%ALT\t%BNDHAP\n", "-t 8", "", "g8.g.vcf.gz");
    ASSERT_EQ(g8.status, 0) << g8.err;
    const std::string body = run("bcftools view -H " + dir / "g1.g.vcf.gz");
    EXPECT_EQ(run("bcftools view -H " + dir / "g8.g.vcf.gz"), body);
    // Shard edges at and beside the breakend bases change nothing.
    for (const std::string d : {"-t 4 --traverse_param 1000/50", "-t 4 --traverse_param 2499/30"}) {
        const Result s = callOrb(dir.path(), "--var_type all --emit_mode gvcf", "%POS\n", d, "", "s.g.vcf.gz");
        ASSERT_EQ(s.status, 0) << s.err;
        EXPECT_EQ(run("bcftools view -H " + dir / "s.g.vcf.gz"), body) << d;
    }
    int withText = 0;
    for (const std::string& l : g1.lines) {
        const std::vector<std::string> f = splitOn(l, '\t');
        ASSERT_EQ(f.size(), 3u) << l;
        if (f[2] == ".") continue;
        ++withText;
        const std::vector<std::string> alts = splitOn(f[1], ','), vals = splitOn(f[2], ',');
        ASSERT_EQ(vals.size(), alts.size()) << l;
        for (size_t k = 0; k < alts.size(); ++k) {
            const bool bnd = alts[k].front() == '.' || alts[k].back() == '.';
            EXPECT_EQ(vals[k].empty(), !bnd) << l;
        }
        EXPECT_EQ(alts.back(), "<NON_REF>");
    }
    EXPECT_EQ(withText, 3);
    EXPECT_EQ(run("bcftools view -e 'INFO/SVTYPE=\"BND\"' " + dir / "g1.g.vcf.gz" + " | bcftools norm -c e -f " + fa +
                  " -o /dev/null - 2>&1 | grep -v '^Lines'"),
              "");

    // The joint caller takes the breakends of that gVCF back, with their haplotype texts (it puts
    // breakend ALTs first, so each site is compared as REF, SVTYPE, its ALT/BNDHAP pairs and the
    // genotype's alleles).
    int st = 0;
    const std::string joined = dir / "joint.vcf.gz";
    const std::string err = run(std::string(MORVATEL_DRIVER) + " -t 2 -r " + fa + " --algo Cohortjoin -v " +
                                    dir / "g1.g.vcf.gz " + joined + " 2>&1",
                                &st);
    ASSERT_EQ(st, 0) << err;
    EXPECT_EQ(run("bcftools view " + joined + " 2>&1 >/dev/null"), "");
    auto site = [](const std::string& line) {
        const std::vector<std::string> f = splitOn(line, '\t');
        if (f.size() != 6) return line;
        const std::vector<std::string> alts = splitOn(f[2], ','), vals = splitOn(f[4], ',');
        std::vector<std::string> pairs, called;
        for (size_t k = 0; k < alts.size(); ++k) pairs.push_back(alts[k] + "=" + (k < vals.size() ? vals[k] : "?"));
        for (const std::string& g : splitOn(f[5], '/'))
            called.push_back(g == "0" ? "REF" : alts.at(std::stoul(g) - 1));
        std::sort(pairs.begin(), pairs.end());
        std::sort(called.begin(), called.end());
        std::string key = f[0] + " " + f[1] + " " + f[3];
        for (const std::string& p : pairs) key += " " + p;
        for (const std::string& c : called) key += " GT:" + c;
        return key;
    };
    const std::vector<std::string> jointLines =
        splitLines(run(std::string("bcftools query -f '") + kBndFormat + "' " + joined));
    ASSERT_EQ(jointLines.size(), r.lines.size());
    for (size_t i = 0; i < r.lines.size(); ++i) EXPECT_EQ(site(jointLines[i]), site(r.lines[i]));

    // Without bnd in var_type no breakend allele is written, and the header keeps no breakend key.
    for (const std::string opts : {"", "--var_type snp,indel"}) {
        const Result n = callOrb(dir.path(), opts, "%ALT\n", "-t 2", "", "n.vcf.gz");
        ASSERT_EQ(n.status, 0) << n.err;
        for (const std::string& l : n.lines) EXPECT_EQ(l.find('.'), std::string::npos) << opts << ": " << l;
        const std::string nh = run("bcftools view -h " + dir / "n.vcf.gz");
        EXPECT_EQ(nh.find("ID=BNDHAP"), std::string::npos) << opts;
        EXPECT_EQ(nh.find("ID=SVTYPE"), std::string::npos) << opts;
    }
}
