// The genotype-likelihood types that the variant callers, their allele-count models and the
// annotators share: one sample's likelihood list, the allele-count result of a site, and the walk
// over the genotypes of a ploidy in VCF order.
#pragma once

#include <cstddef>
#include <vector>

// One sample's genotype likelihoods in the VCF genotype order of its ploidy over REF and the
// site's ALT alleles; an empty list means the sample has no data at the site.
struct GenotypeLikelihoods {
    int flags = 0;  // caller's own; the models do not read it
    int ploidy = 2;
    std::vector<double> gl;
};

struct AlleleCountResult {
    double log10LikelihoodOfAC0 = 0;
    double log10LikelihoodOfACAbove0 = 0;
    double log10PriorOfAC0 = 0;
    double log10PriorOfACAbove0 = 0;
    double log10PosteriorOfAC0 = 0;
    double log10PosteriorOfACAbove0 = 0;
    std::vector<int> mleAlleleCounts;               // one per ALT
    std::vector<double> log10PosteriorOfAC0PerAllele;  // one per ALT
};

// The genotypes of one ploidy over maxAllele + 1 alleles as allele-count vectors, visited in the
// VCF order (ploidy 2: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2, ...).
class GenotypeIndex {
public:
    GenotypeIndex(int maxAllele, int ploidy);
    // Next genotype; index becomes -1 after the last one.
    GenotypeIndex& operator++();
    bool valid() const { return index >= 0; }
    // counts[allele] = count; the index is stale (-1) until recalc.
    void set(size_t allele, int count);
    // Ploidy from the counts, index from their position in the VCF order.
    void recalc();
    // C(ploidy + alts, alts): genotypes of that ploidy over alts + 1 alleles; -1 when it does not
    // fit in a long.
    static long count(int ploidy, int alts);

    int index = 0;
    int ploidy = 0;
    std::vector<int> counts;
};
