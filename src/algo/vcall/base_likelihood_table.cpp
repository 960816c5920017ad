/*
 * Works out log10 likelihoods ahead of time, so that a later lookup is only a pointer fetch. init
 * turns qualities into error probabilities, combines them with a small mutation model for each
 * possible true base, and writes one row per observation with an entry for each genotype.
 * forEachGenotype fixes the order of those entries, and the rows vector maps quality and base
 * codes to places in the one buffer that owns the memory.
 */
#include "algo/vcall/base_likelihood_table.h"

#include <cmath>
#include <cstring>
#include <new>

#include "base/timer.h"

const char kPileBaseText[5] = "ACGT";

uint64_t BaseLikelihoodTable::genotypeCount(int ploidy) {
    const uint64_t p = ploidy < 0 ? 0 : (uint64_t)ploidy;
    return (p + 3) * (p + 2) * (p + 1) / 6;
}

// An even stride keeps each row on a 16-byte boundary within the aligned buffer: ploidy 4 has 35
// genotypes and a stride of 36.
uint64_t BaseLikelihoodTable::strideFor(int ploidy) { return (genotypeCount(ploidy) + 1) & ~(uint64_t)1; }

uint64_t BaseLikelihoodTable::tableBytes(int ploidy) {
    uint64_t doubles = strideFor(ploidy) * kSingleRows;
    if (ploidy == 2) doubles += 10 * kPairRows;
    return doubles * sizeof(double) + kRowCount * sizeof(double*);
}

namespace {

// The genotypes of four alleles at ploidy p as allele counts, in GenotypeIndex order.
void forEachGenotype(int p, const auto& visit) {
    int c[4] = {p, 0, 0, 0};
    for (uint64_t g = 0;; ++g) {
        visit(g, c);
        if (c[0] > 0) {
            --c[0];
            ++c[1];
        } else {
            // With allele 0 used up, one copy of the lowest allele present moves up by one and its
            // other copies return to allele 0: CC (0,2,0,0) becomes AG (1,0,1,0). The walk ends
            // when no copy is left below allele 3.
            int k = 1;
            while (k < 4 && c[k] == 0) ++k;
            if (k >= 3) return;
            c[0] = c[k] - 1;
            c[k] = 0;
            ++c[k + 1];
        }
    }
}

}  // namespace

void BaseLikelihoodTable::init(int P, int minQual) {
    static TimerStat* timer = getTimer("init_lookup");
    ScopedTimer st(timer);
    ploidy = P;
    minBaseQual = minQual;
    const uint64_t S = strideFor(P);
    stride = (int)S;
    const uint64_t singles = S * kSingleRows;
    const uint64_t total = singles + (P == 2 ? 10 * kPairRows : 0);
    void* mem = nullptr;
    if (posix_memalign(&mem, 16, total * sizeof(double)) != 0) throw std::bad_alloc();
    buffer.reset(static_cast<double*>(mem));
    std::memset(mem, 0, total * sizeof(double));
    // Pair entries stay null unless the ploidy is 2; pair() hands that null on to its caller.
    rows.assign(kRowCount, nullptr);

    // Mutation layer as probabilities: a chromosome's base j shows as base k.
    double mut[4][4];
    for (int j = 0; j < 4; ++j)
        for (int k = 0; k < 4; ++k) mut[j][k] = P == 2 ? (j == k ? 0.9999 : 0.0001 / 3) : (j == k ? 1.0 : 0.0);
    // Sequencing layer: observed base i of quality q given true base k.
    std::vector<double> hit(kQuals), miss(kQuals);
    for (int q = 0; q < kQuals; ++q) {
        const double e = std::pow(10.0, -q / 10.0);
        hit[q] = 1.0 - e;
        miss[q] = e / 3.0;
    }
    const double log10P = std::log10((double)P);
    // Fills one row from L(j), the probability of the observation given true base j.
    auto fill = [&](double* row, const double L[4]) {
        forEachGenotype(P, [&](uint64_t g, const int* c) {
            const double sum = c[0] * L[0] + c[1] * L[1] + c[2] * L[2] + c[3] * L[3];
            // Each of the P copies is equally likely to be the one read, so the sum is divided by
            // P, here by subtracting logs.
            row[g] = std::log10(sum) - log10P;
        });
    };
    double L[4];
    for (int q = 0; q < kQuals; ++q)
        for (int i = 0; i < 4; ++i) {
            double* row = buffer.get() + ((uint64_t)q * 4 + i) * S;
            for (int j = 0; j < 4; ++j) {
                L[j] = 0;
                for (int k = 0; k < 4; ++k) L[j] += mut[j][k] * (i == k ? hit[q] : miss[q]);
            }
            fill(row, L);
            rows[(size_t)q * 4 + i] = row;
        }
    if (P != 2) return;
    // A quality of 0 carries no information: its term is dropped (factor 1).
    double* next = buffer.get() + singles;
    for (int q1 = 0; q1 < kQuals; ++q1)
        for (int q2 = 0; q2 < kQuals; ++q2)
            for (int b1 = 0; b1 < 4; ++b1)
                for (int b2 = 0; b2 < 4; ++b2) {
                    for (int j = 0; j < 4; ++j) {
                        L[j] = 0;
                        for (int k = 0; k < 4; ++k) {
                            const double s1 = q1 == 0 ? 1.0 : (b1 == k ? hit[q1] : miss[q1]);
                            const double s2 = q2 == 0 ? 1.0 : (b2 == k ? hit[q2] : miss[q2]);
                            // Both mates share k, so their terms are multiplied inside the sum
                            // over k. With both qualities 0, L is 1 for each j and the row's
                            // entries come out as about 0.
                            L[j] += mut[j][k] * s1 * s2;
                        }
                    }
                    fill(next, L);
                    // This index must stay the same as the one in pair().
                    rows[kSingleRows + (size_t)q1 * 4096 + (size_t)q2 * 16 + (size_t)b1 * 4 + b2] = next;
                    next += 10;
                }
}
