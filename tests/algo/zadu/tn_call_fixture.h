// A made region for the site callers of the tumour/normal pipeline (VantorCaller, DuoweftCaller):
// reads of a tumour (sample index 0) and a normal (index 1), haplotypes with their candidate map and
// per-read haplotype likelihoods, and the TnRegionCall the region calculation would hand over; and
// small tabix-indexed VCFs for the known-site readers (dbSNP, COSMIC, panel of normals).
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "algo/assembler/haplotype.h"
#include "algo/realign/realign_test_util.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/tn_region_data.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"
#include "support/test_files.h"

namespace tncallfixture {

constexpr int T = 0, N = 1;  // sample indexes of the fixtures
constexpr int kOk = CLIP_PASS_BASE_FILTER | CLIP_PASS_ERROR_FILTER;

// Reads of two samples (tumour index 0, normal index 1; any other sample has no read group), each
// clipped whole.
struct Reads {
    ReadGroupInfo tumor, normal;
    std::vector<std::unique_ptr<BAMRead>> owned;
    std::vector<ReadClip> clips;
    std::list<Read*> list;
    Reads() {
        tumor.sampleIndex = T;
        normal.sampleIndex = N;
    }
    // flag: BAM flag bits (0x10 reverse); every base of quality qual.
    void add(int sample, Locus pos, int mapq = 60, int len = 20, int flag = 0, int qual = 30) {
        realigntest::Fields f;
        f.name = "r" + std::to_string(clips.size());
        f.pos = (int)pos;
        f.mapq = mapq;
        f.flag = flag;
        f.seq = std::string((size_t)len, 'A');
        f.qual = std::string((size_t)len, (char)qual);
        f.cigar = std::to_string(len) + "M";
        realigntest::RecordPtr b = realigntest::record(f);
        const ReadGroupInfo* rg = sample == T ? &tumor : sample == N ? &normal : nullptr;
        owned.emplace_back(new BAMRead(b.get(), rg, false, 0));
        ReadClip c;
        c.read = owned.back().get();
        c.soff = 0;
        c.eoff = len;
        c.sloc = pos;
        c.eloc = pos + (Locus)len;
        clips.push_back(c);
        list.push_back(owned.back().get());
    }
};

// One region on chr1 at 1000..1059 (the reference refSeq) with its haplotypes, candidate map and
// reads. Likelihood rows are given per read: a value per haplotype.
struct RegionFixture {
    std::string refSeq = "ACGTACGTACGTACGTACGTCTTGACGTACGTACGTACGTACGTACGTACGTACGTACGT";
    Haplotype ref{refSeq.data(), (int)refSeq.size()};
    std::vector<std::string> hapSeqs;
    std::vector<Allele> alleles;
    VarMap varMap;
    Reads reads;
    std::vector<double> hapLik;
    std::vector<int> status, mates;
    std::deque<std::string> texts;
    int phaseSpan = 0;

    RegionFixture() {
        ref.loc.start = 1000;
        ref.loc.end = 1060;
        addHap(refSeq);
    }
    const char* at(Locus pos) const { return refSeq.data() + (pos - 1000); }
    // A haplotype; its bases matter only to the phaser's and the annotators' view.
    int addHap(const std::string& seq) {
        hapSeqs.push_back(seq);
        return (int)hapSeqs.size() - 1;
    }
    // A candidate of haplotype h (-1: given) at pos with REF length refLen and ALT text.
    void event(int h, Locus pos, int refLen, const std::string& alt, int flag = 0) {
        const std::string& t = texts.emplace_back(alt);
        varMap[(uint32_t)pos].push_back(VarMapEntry{h, Allele{at(pos), refLen, 0}, Allele{t.data(), (int)t.size(), flag}});
    }
    // One read of sample covering pos..pos+len-1 with its row of haplotype likelihoods.
    void addRead(int sample, const std::vector<double>& row, int mapq = 60, int flag = 0, Locus pos = 1010,
                 int len = 20) {
        reads.add(sample, pos, mapq, len, flag);
        hapLik.insert(hapLik.end(), row.begin(), row.end());
        status.push_back(kOk);
        mates.push_back(-1);
    }
    // count reads of sample covering 1010..1029 whose best haplotype is best (log10 -1, the others
    // `other`).
    void addReads(int sample, int count, int best, int mapq = 60, double other = -8.0, int flag = 0) {
        for (int i = 0; i < count; ++i) {
            std::vector<double> row(hapSeqs.size(), other);
            row[(size_t)best] = -1.0;
            addRead(sample, row, mapq, flag);
        }
    }
    TnRegionCall call(Locus start = 1000, Locus end = 1060) {
        alleles.clear();
        for (const std::string& s : hapSeqs) alleles.push_back(Allele{s.data(), (int)s.size(), 0});
        alleles[0].isRef = 1;
        TnRegionCall c;
        c.activeRegion = Interval{"chr1", 1000, 1060};
        c.trimmedRegion = Interval{"chr1", start, end};
        c.ref = &ref;
        c.reads = &reads.list;
        c.realignedClips = &reads.clips;
        c.alleles = &alleles;
        c.mates = &mates;
        c.hapLikelihoods = &hapLik;
        c.varMap = &varMap;
        c.clipstatus = &status;
        c.phaseSpan = &phaseSpan;
        return c;
    }
};

// A bgzipped, tabix-indexed VCF on chr1 with the given record lines, open as a reader on chr1.
struct Vcf {
    std::unique_ptr<VCFCache> cache;
    Vcf(const std::string& name, const std::string& body) {
        const std::string text =
            "##fileformat=VCFv4.2\n##contig=<ID=chr1,length=100000>\n"
            "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO\n" +
            body;
        const std::string path = testsupport::writeTemp(name, text);
        EXPECT_EQ(std::system(("bgzip -f " + path + " && tabix -f -p vcf " + path + ".gz").c_str()), 0);
        cache = std::make_unique<VCFCache>((path + ".gz").c_str());
        cache->setContig("chr1");
    }
};

}  // namespace tncallfixture
