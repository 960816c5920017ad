// The annotators that compare the reads supporting the ALT alleles with those supporting REF:
// strand bias (FS, SOR, their allele-specific forms and the gVCF raw counts SB, SAC,
// AS_SB_TABLE) and rank sums of base quality, clipping, mapping quality and read position. They
// read the pileup (pileup callers), the read records with per-read allele likelihoods (haplotype
// callers), or, with neither, the raw values already in the record (records combined from gVCF
// inputs).
#pragma once

#include <vector>

#include "algo/annotator/annotator.h"

// p-value of Fisher's exact test on the 2x2 table (first two cells one row, last two the other).
// With limit, a table of more than 2 x limit reads is scaled down first. The table is modified.
double fisherExactTest(const int* limit, int table[4], bool oneSided);
// Hypergeometric probability of one table with its margins.
double fisherTableProbability(const int table[4]);
// ln((R + 1/R) x refRatio / altRatio) after adding 1 to each cell of the table it is given.
double symmetricOddsRatio(int table[4]);
// Mann-Whitney z-score of alt against ref values (exact for groups of at most 9 values).
double rankSum(const int* direction, const std::vector<int>& alt, const std::vector<int>& ref);

class StrandBiasAnnotator : public Annotator {
public:
    StrandBiasAnnotator(const AnnotationHeaderRecord* table, bool gvcfMode) : Annotator(table, gvcfMode) {}
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader* header) override;
    int fisherLimit = 200;
};

class RankSumAnnotator : public Annotator {
public:
    RankSumAnnotator(const AnnotationHeaderRecord* table, bool gvcfMode) : Annotator(table, gvcfMode) {}
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;
    void addHeaderLines(VCFHeader* header) override;
    int direction = -1;  // sign of the continuity correction
};
