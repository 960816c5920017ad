// Per-base genotype likelihoods of the pileup caller, worked out once per run.
//
// A row holds, for every genotype over the four bases A, C, G, T (allele-count vectors in the
// GenotypeIndex order, so for two copies AA, AC, CC, AG, CG, GG, AT, CT, GT, TT), the log10
// probability of one observed base of a given quality, or of two overlapping mates' bases at one
// position. Summing the rows of a sample's bases gives its genotype log10 likelihoods over the
// four bases, so the pileup takes no logarithm per read. The table is built by the algo's
// constructor and read by every engine without locks.
//
// Diploid samples also get pair rows: both mates of a fragment read the same chromosome copy, so
// their bases share the true (possibly mutated) base and only their sequencing errors are
// independent. Those rows, for every pair of qualities and bases, take 10 x 2^20 doubles (84 MB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

// The four bases in code order; one-base alleles made by the caller point into it.
extern const char kPileBaseText[5];

class BaseLikelihoodTable {
public:
    static constexpr int kQuals = 256;
    static constexpr size_t kSingleRows = 4 * kQuals;                     // 1,024
    static constexpr size_t kPairRows = (size_t)kQuals * kQuals * 16;     // 1,048,576
    static constexpr size_t kRowCount = kSingleRows + kPairRows;          // 1,049,600

    // Genotypes of four alleles at ploidy p: (p+3)(p+2)(p+1)/6, in 64 bits.
    static uint64_t genotypeCount(int ploidy);
    // Doubles per row: the genotype count rounded up to even.
    static uint64_t strideFor(int ploidy);
    // Bytes the table takes at that ploidy (rows and row pointers).
    static uint64_t tableBytes(int ploidy);
    // Index of the diploid genotype {x, y} over the four bases.
    static int diploidIndex(int x, int y) { return x <= y ? y * (y + 1) / 2 + x : x * (x + 1) / 2 + y; }

    // Builds the rows (timer "init_lookup"). Throws std::bad_alloc when the rows do not fit.
    void init(int ploidy, int minBaseQual);

    // Row of one base of quality q (0-255) and code b (0-3).
    const double* single(int q, int b) const { return rows[(size_t)q * 4 + b]; }
    // Row of two overlapping bases (diploid tables only; null otherwise).
    const double* pair(int q1, int b1, int q2, int b2) const {
        return rows[kSingleRows + (size_t)q1 * 4096 + (size_t)q2 * 16 + (size_t)b1 * 4 + b2];
    }

    int ploidy = 0;
    int stride = 0;
    int minBaseQual = 0;

private:
    struct FreeDeleter {
        void operator()(double* p) const { std::free(p); }
    };

public:
    std::unique_ptr<double[], FreeDeleter> buffer;
    std::vector<const double*> rows;
};
