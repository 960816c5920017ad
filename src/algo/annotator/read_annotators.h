// The annotators that compare the reads supporting the ALT alleles with those supporting REF:
// per-sample medians of fragment length, base quality, read position and mapping quality, strand bias (FS, SOR, their allele-specific forms and the gVCF raw counts SB, SAC,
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

// FORMAT MFRL (median fragment length of each allele's reads, REF included), MBQ (base quality at
// the site), MPOS (distance from the read's end) and MMQ (mapping quality) for each ALT, from the
// read records of the sample that favour one allele clearly.
class MedianMetricsAnnotator : public Annotator {
public:
    using Annotator::Annotator;
    void annotate(VCFRecord& rec, const AnnotationContext& ctx) const override;

    // The middle value of the sorted list; for an even count the mean of the two middle ones,
    // rounded up; 0 for none. Sorts the list.
    static int median(std::vector<int>& values);
    // The read offset of the base at pos, -1 when pos lies in a deletion or outside the read.
    static int siteOffset(const Read& r, Locus pos);
    // Positions before the offset (reference bases of the aligned part: matches and deletions)
    // against the read's matched and soft-clipped length: the smaller distance to an end.
    static int endDistance(const Read& r, int offset);
};
