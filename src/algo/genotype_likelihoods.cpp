#include "algo/genotype_likelihoods.h"

#include <algorithm>
#include <climits>
#include <stdexcept>
#include <string>

namespace {

// Programming errors of the callers (not input data): report, never continue.
void require(bool ok, const char* what) {
    if (!ok) throw std::logic_error(std::string("allele-count model: ") + what);
}

}  // namespace

GenotypeIndex::GenotypeIndex(int maxAllele, int ploidy) : index(ploidy == 0 ? -1 : 0), ploidy(ploidy) {
    counts.assign(maxAllele + 1, 0);
    counts[0] = ploidy;
}

GenotypeIndex& GenotypeIndex::operator++() {
    if (index < 0) return *this;
    const size_t last = counts.size() - 1;
    if (last == 0) {
        // A single allele has a single genotype.
        index = -1;
        counts[0] = 0;
        return *this;
    }
    if (counts[0] > 0) {
        --counts[0];
        ++counts[1];
    } else {
        size_t k = 1;
        while (k <= last && counts[k] == 0) ++k;
        if (k >= last) {
            index = -1;
            counts[last] = 0;
            return *this;
        }
        counts[0] = counts[k] - 1;
        counts[k] = 0;
        ++counts[k + 1];
    }
    ++index;
    return *this;
}

void GenotypeIndex::set(size_t allele, int count) {
    require(count >= 0, "c >= 0");
    counts[allele] = count;
    index = -1;
}

void GenotypeIndex::recalc() {
    // Position of the sorted allele tuple a1 <= ... <= aP in the VCF order: sum of C(a_i + i - 1, i).
    long idx = 0;
    int i = 0;
    for (size_t a = 0; a < counts.size(); ++a) {
        for (int c = 0; c < counts[a]; ++c) {
            ++i;
            // C(a + i - 1, i) in long arithmetic; the genotype counts the callers use are small.
            long b = 1;
            for (int j = 1; j <= i && a > 0; ++j) b = b * (long)(a + j - 1) / j;
            if (a == 0) b = 0;
            idx += b;
            if (idx > INT_MAX) idx = -1;
            if (idx < 0) break;
        }
        if (idx < 0) break;
    }
    ploidy = i;
    index = (int)idx;
    require(index >= 0, "index >= 0");
}

long GenotypeIndex::count(int ploidy, int alts) {
    if (ploidy < 0 || alts < 0) return -1;
    // C(ploidy + alts, k) built up k = 1..min; every step stays an exact integer.
    int k = std::min(ploidy, alts);
    long n = (long)ploidy + alts;
    long r = 1;
    for (int j = 1; j <= k; ++j) {
        long num = n - k + j;
        if (r > LONG_MAX / num) return -1;
        r = r * num / j;
    }
    return r;
}
