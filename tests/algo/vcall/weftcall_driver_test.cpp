// Weftcall through the driver on small fixtures: a random reference, reads written as SAM and
// turned into an indexed BAM by samtools; the calls are read back with bcftools. Each test shows
// one rule of the caller (options, calls, gVCF coverage, given alleles, contained failures,
// determinism) or one fault it must not have.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "algo/vcall/caller_fixture.h"
#include "support/test_files.h"

using testsupport::readFile;
using testsupport::run;
using testsupport::splitLines;
using testsupport::toolPresent;
using testsupport::writeFile;

namespace {

using namespace callerfixture;

// Runs the shared callCaller with the algorithm name filled in. The doubled backslashes pass \t
// and \n to bcftools query as escapes, and the bracketed part is repeated per sample, so the
// default format gives lines such as 701, REF, ALT and 0/1 split by tabs. The default output name
// is reused by later calls in a test, so a test that wants to keep the first file must pass
// another name.
Result callWeft(const std::string& dir, const std::string& opts, const std::string& fmt = "%POS\\t%REF\\t%ALT[\\t%GT]\\n",
                const std::string& driverOpts = "", const std::string& env = "", const std::string& out = "out.vcf.gz") {
    return callCaller("Weftcall", dir, opts, fmt, driverOpts, env, out);
}

// gtest builds a new fixture object for each test, so reads and outputs of one test do not reach
// the next. The usual order is to build reads from fx.ref, write them with fx.write into dir, and
// then run callWeft on that directory. Calling fx.write again would change the input of the calls
// after it.
class WeftcallDriverTest : public DriverTestBase<Fixture> {
protected:
    WeftcallDriverTest() : DriverTestBase("weftcall") {}
};

// Goes from the option table to three things the table does not hold: a command line with no
// output file, the help text, and the annotations declared in the VCF header.
TEST_F(WeftcallDriverTest, OptionChecksAndMessages) {
    const std::string g = writeOptionData(fx, dir);
    // A row holds the options, the expected exit status and the expected message, which is empty
    // where the options are accepted. Pairs of rows fix the edges of a range: min_base_qual takes
    // 255 but not -1 or 256, and kmer_missing_rate refuses both 0 and 1. Numbers must be used up
    // whole, so 30x fails while the hexadecimal 0x1e passes. Two --phmm_param options are joined
    // with a comma before parsing, as the message a=,b=1 shows. The input has two samples, hence
    // --sample in the gVCF rows that should pass.
    expectOptionCases("Weftcall", dir.path(), {
        {"--emit_mode GVCF --sample sampleA", 0, ""},
        {"--emit_mode gvcf --given " + g + " --sample sampleA", 1, "Weftcall: cannot specify a given vcf in gvcf emit mode"},
        {"--emit_mode gvcf", 1, "Weftcall: gvcf emit mode calls one sample, but 2 are called: choose one with --sample"},
        {"--emit_mode gvcf --ploidy 3 --phasing 1 --sample sampleA", 1, "Weftcall: phasing is only support for diploid samples"},
        {"--emit_mode gvcf --ploidy 3 --sample sampleA", 0, ""},
        {"--phasing 1", 0, ""},
        {"--emit_mode bogus", 1, "Weftcall: unknown emit mode bogus"},
        {"--genotype_model bayes", 1, "Weftcall: unknown genotype model bayes"},
        {"--kmer_sizes 30x", 1, "Weftcall: kmer size list 30x"},
        {"--kmer_sizes +31x", 1, "Weftcall: kmer size list 31x"},
        {"--kmer_sizes 0", 1, "Weftcall: kmer size list 0"},
        {"--kmer_sizes 0x1e", 0, ""},
        {"--min_base_qual -1", 1, "Weftcall: invalid min_base_qual -1"},
        {"--min_base_qual 256", 1, "Weftcall: invalid min_base_qual 256"},
        {"--min_base_qual 255", 0, ""},
        {"--min_map_qual 256", 1, "Weftcall: invalid min_map_qual 256"},
        {"--fg_min_base_qual 300", 1, "Weftcall: invalid fg_min_base_qual 300"},
        {"--max_alt_alleles -1", 1, "Weftcall: invalid max_alt_alleles -1"},
        {"--ploidy 0", 1, "Weftcall: invalid ploidy 0"},
        {"--pcr_indel_model some", 1, "Weftcall: invalid PCR indel model some"},
        {"--pcr_indel_model Hostile", 0, ""},
        {"--phmm_param a= --phmm_param b=1", 1, "Weftcall: invalid phmm_param format a=,b=1"},
        {"--phmm_param a=1x", 1, "Weftcall: invalid phmm_param format a=1x"},
        {"--phmm_param insQualCap=300", 1, "Weftcall: invalid phmm_param settings insQualCap=300"},
        {"--phmm_param baseQualThresh=6,baseQualThres=6", 1, "Weftcall: unknown phmm_param key baseQualThres"},
        {"--phmm_param baseQualThresh=6,filterPoorlyModeledRead=0", 0, ""},
        {"--phmm_param baseQualThresh=nan", 1, "Weftcall: invalid phmm_param format baseQualThresh=nan"},
        {"--phasing 1x", 1, "Weftcall: --phasing: \"1x\" is not an integer"},
        {"--kmer_missing_rate 0.05x", 1, "Weftcall: --kmer_missing_rate: \"0.05x\" is not a number"},
        {"--gq_bands abc", 1, "Weftcall: invalid GQ bands abc"},
        {"--assemble_mode 2", 0, ""},
        {"--assemble_mode 4 --fg_extend_softclip 2 --fg_max_haplotype -1 --fg_min_snp_ratio 0.5", 0, ""},
        {"--assemble_mode 11", 0, ""},
        {"--assemble_mode 13", 1, "Weftcall: invalid assemble_mode 13"},
        {"--assemble_mode 5", 1, "Weftcall: invalid assemble_mode 5"},
        {"--assemble_mode 0", 0, ""},
        {"--assemble_mode 8", 0, ""},
        {"--assemble_mode 9", 0, ""},
        {"--resample_read_len 0", 1, "Weftcall: invalid resample_read_len 0"},
        {"--max_region_size 0", 1, "Weftcall: invalid max_region_size 0"},
        {"--max_region_size 2000000000", 1, "Weftcall: invalid max_region_size 2000000000"},
        {"--kmer_missing_rate 1", 1, "Weftcall: invalid kmer_missing_rate 1"},
        {"--kmer_missing_rate 0", 1, "Weftcall: invalid kmer_missing_rate 0"},
        {"--kmer_sizes 90", 1, "Weftcall: "},  // no multi-k-mer derivation for sizes past the read length
        {"--bogus 1", 1, "Weftcall: unknown option"},
        {dir / "second.vcf.gz", 1, "Weftcall: extra argument after output"},
        {"--merge " + dir / "part.vcf.gz", 1, "Weftcall: --merge must not have input reference or bam files"},
        {"--sample sampleA,sampleA", 1, "Weftcall: sample name sampleA is already specified"},
        {"--sample sampleC", 1, "Weftcall: sample name sampleC is not in input"},
        {"--annotation NoSuchThing", 1, "Weftcall: unknown annotations"},
        {"--model x.model", 1, "Weftcall: Failed to load from model file x.model"},
    });
    int st = 0;
    // This command is spelled out because it must end right after the algorithm name, with no
    // output argument. The 2>&1 puts the error text into the returned string.
    const std::string err = run(std::string(MORVATEL_DRIVER) + " -r " + dir / "ref.fa" + " -i " + dir / "in.bam" +
                                    " --algo Weftcall 2>&1",
                                &st);
    EXPECT_EQ(st, 1);
    EXPECT_NE(err.find("Weftcall: missing output file"), std::string::npos) << err;
    // Help: the usage with the listed options only; nothing is parsed.
    const std::string help = run(std::string(MORVATEL_DRIVER) + " --help algo Weftcall 2>&1", &st);
    EXPECT_EQ(st, 0);
    // The heading is compared as one block, so a change in its spacing, blank lines or order fails
    // here, not just a missing word.
    EXPECT_NE(help.find("Usage for Weftcall:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                        "         --algo Weftcall [algo_options] output.vcf[.gz]\n\nOptions for Weftcall:\n"),
              std::string::npos)
        << help;
    for (const char* o : {"--emit_mode", "--pcr_indel_model", "--phasing", "--trim_soft_clip", "--prune_factor"})
        EXPECT_NE(help.find(o), std::string::npos) << o;
    // These options are parsed, as the table above shows for --kmer_sizes and --assemble_mode, but
    // must stay out of the usage text. Listing one of them in the help breaks this check.
    for (const char* o : {"--merge", "--kmer_sizes", "--bam_output", "--assemble_mode"})
        EXPECT_EQ(help.find(o), std::string::npos) << o;
    // Annotation lists: MQ0 only when asked for; AC never in gVCF mode.
    Result a = callWeft(dir.path(), "--annotation MQ0", "%POS\\n");
    ASSERT_EQ(a.status, 0) << a.err;
    // The comma after the name makes the match cover the whole ID, so a longer ID that merely
    // starts with MQ0 would not satisfy it.
    EXPECT_NE(run("bcftools view -h " + dir / "out.vcf.gz").find("ID=MQ0,"), std::string::npos);
    // AC is requested here on purpose: its absence from the header below then shows that gVCF mode
    // drops it even when asked. The sample has to be named because the data still holds two.
    a = callWeft(dir.path(), "--emit_mode gvcf --sample sampleA --annotation AC", "%POS\\n");
    ASSERT_EQ(a.status, 0) << a.err;
    const std::string h = run("bcftools view -h " + dir / "out.vcf.gz");
    EXPECT_EQ(h.find("ID=AC,"), std::string::npos);
    // PGT is declared although no option of this run names it.
    EXPECT_NE(h.find("ID=PGT,"), std::string::npos);
}

TEST_F(WeftcallDriverTest, CallsAHetSnpAndAHomDeletion) {
    // Both positions are 0-based indexes into fx.ref, while VCF counts from 1. The SNP at 700 is
    // therefore expected at POS 701.
    const long snp = 700, del = 1800;
    // Picks a base that differs from the reference whatever the random sequence holds there: T
    // becomes G, and A, C or G becomes T.
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    const Result r = callWeft(dir.path(), "");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string snpLine = std::to_string(snp + 1) + "\t" + fx.ref[snp] + "\t" + alt + "\t0/1";
    // A deletion is written with the base before it. With del = 1800 that base has index 1799,
    // which is POS 1800. REF is this base plus the two deleted ones, and ALT is the base alone.
    const std::string delLine = std::to_string(del) + "\t" + fx.ref.substr(del - 1, 3) + "\t" + fx.ref[del - 1] + "\t1/1";
    // The whole list is compared, so an extra call elsewhere on the reference fails the test just
    // as a missing one does.
    EXPECT_EQ(r.lines, (std::vector<std::string>{snpLine, delLine})) << r.err;
    int st = 0;
    // With -c e bcftools stops with an error when a REF allele disagrees with the reference. Its
    // summary starts with Lines and is filtered out, so empty text means no complaint. This has to
    // come before the loop below, which writes over out.vcf.gz.
    EXPECT_EQ(run("bcftools norm -c e -f " + dir / "ref.fa" + " " + dir / "out.vcf.gz" + " -o /dev/null 2>&1 | grep -v '^Lines'", &st), "");
    // The same calls whether regions are assembled on the pool or inline, in any job size.
    for (const std::string opts : {"--assemble_qlen 0", "--phmm_chunk_size 100", "--phmm_chunk_size 1000000"}) {
        const Result o = callWeft(dir.path(), opts, "%POS\\t%REF\\t%ALT[\\t%GT]\\n", "-t 4");
        EXPECT_EQ(o.lines, r.lines) << opts;
    }
}

// QUAL comes from the caller's genotype model and its thresholds: a weakly supported SNP gets a QUAL no
// higher than its hom-ref PL, and a record under --call_conf is marked LowQual.
TEST_F(WeftcallDriverTest, QualFollowsTheGenotypeModelAndThresholds) {
    const long snp = 1200;
    const char alt = fx.ref[snp] == 'A' ? 'C' : 'A';
    std::vector<Sam> reads;
    // The six reads start at 1120, 1133 and so on up to 1185 and are 100 bases long, so all of
    // them cover index 1200. The odd ones, three in number, carry the alternate base.
    for (int k = 0; k < 6; ++k) {
        std::map<long, char> subs;
        if (k % 2) subs[snp] = alt;
        reads.push_back(fx.read(nm("w", k), snp - 80 + k * 13, subs));
    }
    // Reference reads every 50 bases give a thin, even background. Those starting at 1150 and 1200
    // also cover the SNP, which makes three alternate reads out of eight.
    for (long p = 0; p + 100 <= (long)fx.ref.size(); p += 50) reads.push_back(fx.read(nm("c", (int)p), p));
    fx.write(dir.path(), reads);
    // Lower emission thresholds may let weaker records through, and the checks below apply to
    // those as well.
    for (const std::string opts : {"", "--emit_conf 10", "--emit_conf 0"}) {
        const Result r = callWeft(dir.path(), opts, "%POS\\t%QUAL\\t%FILTER[\\t%PL]\\n");
        ASSERT_EQ(r.status, 0) << r.err;
        bool sawSnp = false;
        for (const std::string& l : r.lines) {
            std::stringstream ss(l);
            long pos = 0;
            double qual = 0;
            std::string filter, pl;
            ss >> pos >> qual >> filter >> pl;
            // PL is a comma-separated list whose first value belongs to the hom-ref genotype, so
            // the text up to the first comma is enough.
            const double pl0 = std::stod(pl.substr(0, pl.find(',')));
            EXPECT_LE(qual, pl0) << opts << ": " << l;
            // This is checked in both directions: a record below 30 must carry LowQual, and one at
            // exactly 30 or above must not.
            EXPECT_EQ(filter == "LowQual", qual < 30) << opts << ": " << l;
            sawSnp |= pos == snp + 1;
        }
        // Without this the loop would also pass on an empty output, since it would have no record
        // to check.
        EXPECT_TRUE(sawSnp) << opts << ": " << r.err;
    }
}

TEST_F(WeftcallDriverTest, FeatureGraphModesCallTheSameVariants) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    const Result base = callWeft(dir.path(), "");
    ASSERT_EQ(base.status, 0) << base.err;
    // Makes sure the baseline really holds the two variants. Otherwise the comparisons below could
    // succeed with empty lists on both sides.
    ASSERT_EQ(base.lines.size(), 2u) << base.err;
    // Feature graph alone, after the local assembler, instead of it by depth, and mode 4 both
    // ways; the depth switch at 1 always takes the feature graph.
    for (const std::string opts : {"--assemble_mode 2", "--assemble_mode 3", "--assemble_mode 1 --resample_depth 1",
                                   "--assemble_mode 4 --resample_depth 1", "--assemble_mode 4"}) {
        const Result r = callWeft(dir.path(), opts);
        ASSERT_EQ(r.status, 0) << opts << "\n" << r.err;
        EXPECT_EQ(r.lines, base.lines) << opts;
        // Repeats the mode on four threads and compares with the run just made, so a difference
        // here points to threading and not to the mode.
        const Result t = callWeft(dir.path(), opts, "%POS\t%REF\t%ALT[\t%GT]\n", "-t 4");
        EXPECT_EQ(t.lines, r.lines) << opts;
    }
}

TEST_F(WeftcallDriverTest, GvcfCoversEveryBaseOnce) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    const Result r = callWeft(dir.path(), "--emit_mode gvcf", "%POS\\t%REF\\t%ALT[\\t%GT]\\n");
    ASSERT_EQ(r.status, 0) << r.err;
    expectCoversOnce(dir / "out.vcf.gz", fx.ref.size());
    // Reference blocks have <NON_REF> as their sole ALT and are filtered out. Variant records keep
    // it as a last extra allele, which is why the expected text ends in a comma and <NON_REF>.
    const std::string vars = run("bcftools view -H -i 'ALT!=\"<NON_REF>\"' " + dir / "out.vcf.gz" + " | cut -f2,4,5");
    EXPECT_NE(vars.find(std::to_string(snp + 1) + "\t" + fx.ref[snp] + "\t" + alt + ",<NON_REF>"), std::string::npos)
        << vars;
    EXPECT_NE(vars.find(std::to_string(del) + "\t" + fx.ref.substr(del - 1, 3) + "\t" + fx.ref[del - 1] + ",<NON_REF>"),
              std::string::npos)
        << vars;
    int st = 0;
    EXPECT_EQ(run("bcftools norm -c e -f " + dir / "ref.fa" + " " + dir / "out.vcf.gz" + " -o /dev/null 2>&1 | grep -v '^Lines'", &st), "");
    // The conversion expands the reference blocks into single positions with bases from ref.fa.
    // Its exit status is what counts; the converted file is not looked at.
    run("bcftools convert --gvcf2vcf -f " + dir / "ref.fa" + " " + dir / "out.vcf.gz" + " -Ov -o " + dir / "conv.vcf 2>&1", &st);
    EXPECT_EQ(st, 0);
    // Smaller shards and both thread counts write the same records.
    const std::string body = run("zcat " + dir / "out.vcf.gz" + " | grep -v '^#'");
    for (const std::string d : {"-t 1", "-t 8", "-t 8 --traverse_param 500/100"}) {
        const Result o = callWeft(dir.path(), "--emit_mode gvcf", "%POS\\n", d, "", "o2.vcf.gz");
        ASSERT_EQ(o.status, 0) << o.err;
        EXPECT_EQ(run("zcat " + dir / "o2.vcf.gz" + " | grep -v '^#'"), body) << d;
    }
}

// The haplotype BAM: a valid indexed file with the haplotypes and the realigned reads of the
// active regions, the same records whatever the threads and shard sizes.
TEST_F(WeftcallDriverTest, HaplotypeBamHoldsHaplotypesAndRealignedReads) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    const std::string bam = dir / "hap.bam";
    std::string body;
    for (const std::string d : {"-t 1", "-t 8", "-t 8 --traverse_param 500/100"}) {
        // Removes the BAM and its index from the previous round, so a run that wrote neither
        // cannot pass on old files.
        run("rm -f " + bam + " " + bam + ".bai");
        const Result r = callWeft(dir.path(), "--bam_output " + bam, "%POS\\n", d);
        ASSERT_EQ(r.status, 0) << r.err;
        int st = 0;
        const std::string qc = run("samtools quickcheck -v " + bam + " 2>&1", &st);
        ASSERT_EQ(st, 0) << qc;
        const std::string idx = run("samtools idxstats " + bam + " 2>&1 | head -1", &st);
        ASSERT_EQ(st, 0) << idx;
        // rfind with start 0 tests for a prefix: the first line of idxstats must begin with the
        // contig name followed by a tab.
        EXPECT_EQ(idx.rfind(std::string(kContig) + "\t", 0), 0u) << idx;
        EXPECT_NE(run("samtools view -H " + bam + " | grep '^@PG'").find("ID:morvatel-Weftcall"), std::string::npos);
        const std::string recs = run("samtools view " + bam);
        // The first round examines the content in detail and stores it. Later rounds need just the
        // comparison with that text, since equal records have the same properties.
        if (body.empty()) {
            body = recs;
            const std::vector<std::string> lines = splitLines(recs);
            int haps = 0, reads = 0;
            bool altHap = false;
            for (const std::string& l : lines) {
                if (l.rfind("HAPLOTYPE\t", 0) == 0) {
                    ++haps;
                    // An assembled haplotype carries the SNP or the deletion.
                    std::stringstream ss(l);
                    std::string f[6];
                    // Reads the first six SAM columns. The last of them, f[5], is the CIGAR, where
                    // a D marks a haplotype with the deletion. A SNP leaves no such trace in the
                    // CIGAR.
                    for (std::string& x : f) ss >> x;
                    if (f[5].find('D') != std::string::npos) altHap = true;
                } else if (l.find("ZR:Z:") != std::string::npos) {
                    ++reads;
                    // A realigned read carries a ZH tag next to its ZR tag, and the value must
                    // begin with A.
                    EXPECT_NE(l.find("ZH:Z:A"), std::string::npos) << l;
                }
            }
            EXPECT_GE(haps, 2) << recs.substr(0, 2000);
            EXPECT_TRUE(altHap) << recs.substr(0, 2000);
            EXPECT_GE(reads, 40);
            // Sorted by position, as the index requires.
            EXPECT_EQ(run("samtools view " + bam + " | cut -f3,4 | sort -s -k1,1 -k2,2n"),
                      run("samtools view " + bam + " | cut -f3,4"));
        } else {
            EXPECT_EQ(recs, body) << d;
        }
    }
}

// The haplotype BAM of paired reads whose mates are outside the regions or realigned elsewhere
// still validates: every record stands alone, carries its read group and a correct NM, and a
// read the model cannot explain is written unrealigned with mapping quality 0.
TEST_F(WeftcallDriverTest, HaplotypeBamOfPairedReadsValidates) {
    ASSERT_TRUE(toolPresent("PicardCommandLine"));
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    std::vector<Sam> reads;
    // Turns one read into a proper pair by adding a mate at matePos with the same name. The first
    // read is taken by value, so the caller's copy keeps its flag and mate fields.
    auto pair = [&](Sam a, long matePos) {
        Sam b = fx.read(a.name, matePos);
        // The template runs from the start of the first read to the end of its 100-base mate: with
        // a mate 300 bases downstream it is 400. The mate gets the same length with a minus sign,
        // as SAM asks.
        const long tlen = b.pos + 100 - a.pos;
        // 99 is 1+2+32+64: paired, proper pair, mate reversed, first in pair. 147 is 1+2+16+128:
        // paired, proper pair, itself reversed, second in pair. The two must agree, or the input
        // itself would be inconsistent.
        a.flag = 99;
        b.flag = 147;
        a.mate = "=\t" + std::to_string(b.pos + 1) + "\t" + std::to_string(tlen);
        b.mate = "=\t" + std::to_string(a.pos + 1) + "\t" + std::to_string(-tlen);
        b.mapq = a.mapq;
        reads.push_back(a);
        reads.push_back(b);
    };
    // The mate starts 300 bases on and is 100 long, so it needs 400 bases from the start of the
    // read. Reads too close to the end of the reference are left out together with their mates.
    for (const Sam& r : variantReads(fx, snp, alt, del))
        if (r.pos + 400 <= (long)fx.ref.size()) pair(r, r.pos + 300);
    std::map<long, char> errors;
    // Puts a wrong base at every fourth position from 652 to 748, which is 25 mismatches in a read
    // that spans 650 to 749. Position 700 is among them, and there the base is neither the
    // reference nor the SNP's alternate.
    for (long p = snp - 48; p < snp + 50; p += 4) errors[p] = fx.ref[(size_t)p] == 'A' ? 'C' : 'A';
    pair(fx.read("noisy", snp - 50, errors), snp + 250);
    fx.write(dir.path(), reads);
    const std::string bam = dir / "hap.bam";
    const Result r = callWeft(dir.path(), "--bam_output " + bam, "%POS\\n");
    ASSERT_EQ(r.status, 0) << r.err;
    // The noisy read must not add a call or hide one, so exactly POS 701 and 1800 are expected.
    EXPECT_EQ(r.lines, (std::vector<std::string>{std::to_string(snp + 1), std::to_string(del)}));
    const std::string valid =
        run("PicardCommandLine ValidateSamFile I=" + bam + " R=" + dir / "ref.fa" + " MODE=SUMMARY 2>/dev/null");
    EXPECT_NE(valid.find("No errors found"), std::string::npos) << valid;
    const std::string recs = run("samtools view " + bam);
    // Flag bit 1 means paired. The input reads have it set, so a count of 0 shows that it was
    // cleared on output.
    EXPECT_EQ(run("samtools view -c -f 1 " + bam), "0\n") << "no record claims a mate";
    bool noisySeen = false;
    for (const std::string& l : splitLines(recs)) {
        if (l.rfind("noisy\t", 0) != 0) continue;
        std::stringstream ss(l);
        std::string f[5];
        for (std::string& x : f) ss >> x;
        // f[4] is the mapping quality. One record named noisy has to meet all three conditions at
        // once; its mate shares the name, so other records with it are allowed to differ.
        if (f[4] == "0" && l.find("ZH:Z:A") != std::string::npos && l.find("_H-1_R") != std::string::npos)
            noisySeen = true;
    }
    EXPECT_TRUE(noisySeen) << recs.substr(0, 3000);
}

TEST_F(WeftcallDriverTest, FailedAssemblyIsContainedToItsRegion) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    // The option makes assembly fail at the SNP's position, written 1-based as chr1:701. The
    // deletion lies far enough away to be called from another region.
    const Result r = callWeft(dir.path(), "--emit_mode gvcf --_fail_assembly_at chr1:" + std::to_string(snp + 1),
                              "%POS\\t%ALT\\n");
    // A failed region must not fail the run: the exit status stays 0 and the failure shows up as a
    // warning in the log.
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("WARN :assembly of chr1:"), std::string::npos) << r.err;
    // The failed region still needs its gVCF records, or a gap would appear here.
    expectCoversOnce(dir / "out.vcf.gz", fx.ref.size());
    const std::string vars = run("bcftools view -H -i 'ALT!=\"<NON_REF>\"' " + dir / "out.vcf.gz" + " | cut -f2");
    EXPECT_EQ(vars, std::to_string(del) + "\n") << "the failed region has no call, the other one does";
}

TEST_F(WeftcallDriverTest, GivenAllelesAreGenotypedWhateverTheirCase) {
    const long snp = 700, del = 1800;
    const char alt = fx.ref[snp] == 'T' ? 'G' : 'T';
    fx.write(dir.path(), variantReads(fx, snp, alt, del));
    // Lower-case alleles; the deletion written with a shared two-base prefix that moves it; a
    // LowQual record that is ignored.
    auto lower = [](std::string s) {
        // The cast matters because tolower is undefined for negative values other than EOF, which
        // a plain char may hold.
        for (char& c : s) c = (char)std::tolower((unsigned char)c);
        return s;
    };
    // The deletion is written one base early: POS 1799 with four REF and two ALT bases. Dropping
    // the shared first base gives POS 1800 with three and one, the form expected below. The third
    // record, at 2500, is the one marked LowQual.
    std::ostringstream v;
    v << "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=" << fx.ref.size() << ">\n"
      << "##FILTER=<ID=LowQual,Description=\"x\">\n#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n"
      << "chr1\t" << snp + 1 << "\t.\t" << lower(std::string(1, fx.ref[snp])) << "\t" << (char)std::tolower(alt)
      << "\t.\tPASS\t.\n"
      << "chr1\t" << del - 1 << "\t.\t" << lower(fx.ref.substr(del - 2, 4)) << "\t" << lower(fx.ref.substr(del - 2, 2))
      << "\t.\t.\t.\n"
      << "chr1\t" << 2500 << "\t.\t" << fx.ref[2499] << "\t" << (fx.ref[2499] == 'A' ? 'C' : 'A') << "\t.\tLowQual\t.\n";
    writeFile(dir / "given.vcf", v.str());
    // tabix can index just block-compressed files, so bgzip has to run first.
    run("bgzip -f " + dir / "given.vcf" + " && tabix -p vcf " + dir / "given.vcf.gz");
    const Result r = callWeft(dir.path(), "--given " + dir / "given.vcf.gz", "%POS\\t%REF\\t%ALT\\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string snpLine = std::to_string(snp + 1) + "\t" + fx.ref[snp] + "\t" + alt;
    const std::string delLine = std::to_string(del) + "\t" + fx.ref.substr(del - 1, 3) + "\t" + fx.ref[del - 1];
    // The calls come back in upper case and with the deletion in its shortest form, although the
    // input had neither. No line for 2500 may appear.
    EXPECT_EQ(r.lines, (std::vector<std::string>{snpLine, delLine})) << r.err;
    // With given alleles only the local assembler runs, whatever the mode asks for.
    const Result g = callWeft(dir.path(), "--assemble_mode 2 --given " + dir / "given.vcf.gz", "%POS\\t%REF\\t%ALT\\n",
                              "", "dbgloc='*#4'");
    ASSERT_EQ(g.status, 0) << g.err;
    EXPECT_EQ(g.lines, r.lines);
    // The debug log, turned on through the dbgloc variable, shows which assemblers were chosen.
    // Equal calls alone would not prove it, because both assemblers can find these variants.
    EXPECT_NE(g.err.find("doFeatureAssemble=f doHCAssemble=t"), std::string::npos) << g.err.substr(0, 2000);
    EXPECT_EQ(g.err.find("doFeatureAssemble=t"), std::string::npos);
    // The counterpart without --given: the same mode now selects the feature graph. This shows
    // that the given alleles caused the switch above and that the log does report the other
    // choice.
    const Result f = callWeft(dir.path(), "--assemble_mode 2", "%POS\\t%REF\\t%ALT\\n", "", "dbgloc='*#4'");
    ASSERT_EQ(f.status, 0) << f.err;
    EXPECT_NE(f.err.find("doFeatureAssemble=t doHCAssemble=f"), std::string::npos) << f.err.substr(0, 2000);
    EXPECT_NE(f.err.find("after fg assembler, got "), std::string::npos);
}

}  // namespace
