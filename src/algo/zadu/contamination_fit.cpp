/*
 * Estimates the contaminated share of a sample by scoring base counts at sites on a grid of
 * fractions. siteTerms folds a site's bases into counts per allele and quality, and
 * addSiteLogLikelihoods adds their log terms, optionally through SiteTermCache, to one value per
 * grid point. Once the caller has summed the kept sites, estimateContamination turns the sum into
 * a posterior, a peak and a 95% interval. trimProbability and trimmedSiteCount serve the choice of
 * sites to leave out before that sum.
 */
#include "algo/zadu/contamination_fit.h"

#include <boost/math/special_functions/beta.hpp>

#include <cmath>
#include <cstring>

// Precision 3 gives ceil(33.3) + 1 = 35 points, a step of 2.86%, so the grid is finer than asked
// for.
int contaminationGridSize(double precision) { return static_cast<int>(std::ceil(100 / precision)) + 1; }

namespace {

// The site model's two kinds of term at c = 1 - j / n: a base showing the minor allele (the sample's
// own, or a contaminant's at frequency maf) and one showing the major allele.
double minorShare(double e, double maf, double c) {
    // The contaminant's chance of showing the minor allele: it carries the major one and is
    // misread as this one of three wrong bases, or carries the minor one and is read correctly.
    // With e = 0.003 and maf = 0.2 that is 0.0008 + 0.1994 = 0.2002.
    const double own = e / 3 * (1 - maf) + maf * (1 - e);
    return own * c + (1 - e) * (1 - c);
}
double majorShare(double e, double maf, double c) {
    const double other = (1 - e) * (1 - maf) + maf * e / 3;
    return other * c + e / 3 * (1 - c);
}

void fillTerms(SiteTermCache::Side side, double e, double maf, int n, double* out) {
    for (int j = 0; j < n; ++j) {
        // c stays at or above 1 / n, so for maf below 1 the major term has a positive argument
        // even when e is 0.
        const double c = 1.0 - static_cast<double>(j) / n;
        out[j] = std::log(side == SiteTermCache::MINOR ? minorShare(e, maf, c) : majorShare(e, maf, c));
    }
}

uint64_t bitsOf(double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
}

size_t slotHash(uint64_t mafBits, uint64_t errorBits, uint8_t side) {
    // The side goes in before the multiplication so that the two sides of one (maf, e) pair land
    // apart. The shifts bring high bits down, since the caller's mask keeps only the low ones.
    uint64_t h = mafBits ^ (errorBits + side) * 0x9E3779B97F4A7C15ull;
    h ^= h >> 29;
    h *= 0xBF58476D1CE4E5B9ull;
    return static_cast<size_t>(h ^ (h >> 32));
}

}  // namespace

const double* SiteTermCache::terms(Side side, double e, double maf, int n) {
    const uint64_t mafBits = bitsOf(maf), errorBits = bitsOf(e);
    // Runs before the lookup, so a full cache is emptied even if the wanted terms are in it. With
    // the default capacity of 262144 and n = 1001, the call after the 261st vector clears it. The
    // first call also enters here, as gridSize starts at 0, and gives slots its first 64 places.
    if (n != gridSize || held + static_cast<size_t>(n) > capacity) {
        entries.clear();
        slots.assign(64, 0);
        held = 0;
        gridSize = n;
    }
    size_t mask = slots.size() - 1;
    size_t i = slotHash(mafBits, errorBits, side) & mask;
    // Linear probing; it ends because the table is kept at least half empty.
    for (; slots[i] != 0; i = (i + 1) & mask) {
        const Entry& en = entries[slots[i] - 1];
        if (en.mafBits == mafBits && en.errorBits == errorBits && en.side == side) return en.values.data();
    }
    // When entries grows, its elements are moved and their value buffers stay where they are, so
    // pointers returned earlier remain valid until the next clear.
    entries.push_back({mafBits, errorBits, side, std::vector<double>(static_cast<size_t>(n))});
    fillTerms(side, e, maf, n, entries.back().values.data());
    held += static_cast<size_t>(n);
    slots[i] = static_cast<uint32_t>(entries.size());
    if (entries.size() * 2 > slots.size()) {  // keep the table at most half full
        slots.assign(slots.size() * 2, 0);
        mask = slots.size() - 1;
        // The 33rd entry doubles 64 slots to 128. Entries are distinct, so reinserting them needs
        // no key comparison.
        for (size_t k = 0; k < entries.size(); ++k) {
            size_t j = slotHash(entries[k].mafBits, entries[k].errorBits, entries[k].side) & mask;
            while (slots[j] != 0) j = (j + 1) & mask;
            slots[j] = static_cast<uint32_t>(k + 1);
        }
    }
    return entries.back().values.data();
}

std::vector<SiteTerm> siteTerms(const std::vector<CountedBase>& bases, const PopulationAlleles& pop) {
    static const char kLetters[] = "ACGT";
    // Bases of one allele and one quality add the same terms: count them, then add each term once,
    // times its count.
    uint64_t minorAt[256] = {0}, majorAt[256] = {0};
    for (const CountedBase& b : bases) {
        // Must come before the lookup in kLetters, which has letters for codes 0 to 3 only.
        if (b.code > 3) continue;
        const char letter = kLetters[b.code];
        if (letter == pop.minor)
            ++minorAt[b.quality];
        else if (letter == pop.major)
            ++majorAt[b.quality];
    }
    std::vector<SiteTerm> terms;
    for (int q = 0; q < 256; ++q) {
        if (minorAt[q]) terms.push_back({minorAt[q], static_cast<uint8_t>(q), SiteTermCache::MINOR});
        if (majorAt[q]) terms.push_back({majorAt[q], static_cast<uint8_t>(q), SiteTermCache::MAJOR});
    }
    return terms;
}

// Adds to ll without clearing it: the caller zeroes it before the first site.
void addSiteLogLikelihoods(const std::vector<SiteTerm>& terms, double maf, int n, const double* errorTable,
                           double* ll, SiteTermCache* cache) {
    std::vector<double> scratch;
    for (const SiteTerm& t : terms) {
        const double e = errorTable[t.quality];
        const double* values;
        if (cache) {
            values = cache->terms(t.side, e, maf, n);
        } else {
            scratch.resize(static_cast<size_t>(n));
            fillTerms(t.side, e, maf, n, scratch.data());
            values = scratch.data();
        }
        const double k = static_cast<double>(t.count);
        for (int j = 0; j < n; ++j) ll[j] += k * values[j];
    }
}

double sitePopulationFit(const std::vector<SiteTerm>& terms, double maf, int n, const double* errorTable) {
    double fit = 0;
    for (const SiteTerm& t : terms) {
        const double e = errorTable[t.quality];
        fit += static_cast<double>(t.count) * n * std::log(t.side == SiteTermCache::MINOR ? e : maf + e);
    }
    return fit;
}

void siteLogLikelihoods(const std::vector<CountedBase>& bases, const PopulationAlleles& pop, int n,
                        const double* errorTable, std::vector<double>& ll, double& populationFit,
                        SiteTermCache* cache) {
    const std::vector<SiteTerm> terms = siteTerms(bases, pop);
    addSiteLogLikelihoods(terms, pop.maf, n, errorTable, ll.data(), cache);
    populationFit = sitePopulationFit(terms, pop.maf, n, errorTable);
}

// Three major and one minor base give 1 - I_0.5(4, 2) = 1 - 6/32 = 0.8125.
double trimProbability(uint64_t majorCount, uint64_t minorCount) {
    const long double a = static_cast<long double>(majorCount) + 1;
    const long double b = static_cast<long double>(minorCount) + 1;
    return static_cast<double>(1 - boost::math::ibeta(a, b, 0.5L));
}

int trimmedSiteCount(const std::vector<double>& sortedP, double trimFrac, double trimThresh) {
    const int most = static_cast<int>(std::floor(static_cast<double>(sortedP.size()) * trimFrac));
    int trimmed = 0;
    while (trimmed < most && sortedP[trimmed] >= trimThresh) ++trimmed;
    return trimmed;
}

GridInterval confidenceInterval(const std::vector<double>& posterior, size_t maxIndex) {
    // The posterior must not be empty, or this subtraction wraps around.
    const size_t last = posterior.size() - 1;
    size_t low = maxIndex, high = maxIndex;
    double mass = posterior[maxIndex];
    if (mass >= 0.95) {
        // One grid step, towards the lower contamination unless there is none.
        if (maxIndex == 0) return {0, 1};
        return {maxIndex - 1, maxIndex};
    }
    // Both edges start on the same bin, so the first step goes to low if it can. For {0.1, 0.5,
    // 0.3, 0.1} around index 1 the mass runs 0.5, 0.6, 0.9, 1.0 and the interval is 0 to 3.
    while (mass < 0.95) {
        if (low == 0) {
            if (high == last) throw std::runtime_error("error in compute contanmination error bar");
            mass += posterior[++high];
        } else if (high == last) {
            mass += posterior[--low];
        } else if (posterior[low] >= posterior[high]) {
            // The current edge bins decide, not the candidates; equal edges grow towards the
            // higher contamination.
            mass += posterior[--low];
        } else {
            mass += posterior[++high];
        }
    }
    return {low, high};
}

ContaminationEstimate estimateContamination(const std::vector<double>& summed) {
    ContaminationEstimate est;
    const size_t n = summed.size();
    for (size_t j = 1; j < n; ++j)
        if (summed[j] > summed[est.maxIndex]) est.maxIndex = j;
    est.posterior.resize(n);
    for (size_t j = 0; j < n; ++j) {
        // Taking off the largest sum first makes the peak exp(0) = 1. Sums in the thousands below
        // zero would otherwise all underflow to 0 and leave nothing to divide by.
        est.posterior[j] = std::exp(summed[j] - summed[est.maxIndex]);
        est.total += est.posterior[j];
    }
    for (double& p : est.posterior) p /= est.total;
    const GridInterval iv = confidenceInterval(est.posterior, est.maxIndex);
    const double step = 100.0 / static_cast<double>(n);
    est.contamination = static_cast<double>(n - est.maxIndex) * step;
    // The fraction falls as the index rises, so the high index gives the low bound. With n = 101,
    // index 99 stands for 2 * 100 / 101 = 1.98%.
    est.low = static_cast<double>(n - iv.high) * step;
    est.high = static_cast<double>(n - iv.low) * step;
    return est;
}
