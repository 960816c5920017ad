/*
 * Estimates, in log10, how likely it is that the ALT alleles of a site are absent from a set of
 * samples, and how many copies of each fit best, from the samples' genotype likelihoods. Every
 * compute checks the list lengths, clears the two per-ALT vectors and fills the caller's
 * AlleleCountResult. One ALT goes straight to a dynamic programme over samples and allele count,
 * diploid or any ploidy; several ALTs are first folded into bi-allelic problems for those same
 * kernels. The multinomial model instead alternates between genotype posteriors and allele
 * frequencies. The kernels append to the per-ALT vectors, so whoever calls them must clear these
 * first.
 */
#include "algo/allele_count.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <numeric>
#include <stdexcept>
#include <string>

#include "base/math_tables.h"

namespace {

constexpr double kLog10Two = 0.30102999566398119521;
// A finite log10 value far below real ones: unlike -INFINITY it can still be added to a prior and
// normalised without turning into NaN.
constexpr double kNoData = -1000000.0;
// The dynamic programmes stop once the likelihood has fallen this far below its maximum.
constexpr double kMaxDrop = 6.0;

// Programming errors of the callers (not input data): report, never continue.
void require(bool ok, const char* what) {
    if (!ok) throw std::logic_error(std::string("allele-count model: ") + what);
}

// Looks at the sum, so it suits lists whose largest entry is 0. In steps of 0.1, {0, 0, -0.1} is
// flat and {0, -0.1, -0.1} is not. An empty list would count as flat too, which is why callers
// test for empty first.
bool isFlat(const std::vector<double>& gl) {
    double s = 0;
    for (double x : gl) s += x;
    return s >= -0.1;
}

void normalizePair(double& a, double& b) {
    double v[2] = {a, b};
    normalizeLog10(v, v + 2, true, false);
    a = v[0];
    b = v[1];
}

// Fills the six doubles and the per-ALT entry of a bi-allelic run from its likelihood curve.
void finishBiallelic(const std::vector<double>& L, int used, int mle, int map, const std::vector<double>& priors,
                     AlleleCountResult& r) {
    // L[ac] is the log10 likelihood of ac ALT copies in all used samples. It may end before the
    // highest count when the kernel stopped early; the counts left out are then missing from the
    // sum over AC above 0.
    r.log10LikelihoodOfAC0 = L[0];
    // Without a used sample L holds only the entry for AC 0 and there is nothing to sum.
    r.log10LikelihoodOfACAbove0 = used == 0 ? kNoData : log10Sum(L.begin() + 1, L.end());
    r.log10PriorOfAC0 = priors[0];
    r.log10PriorOfACAbove0 = log10Sum(priors.begin() + 1, priors.end());
    // The posteriors are built from the raw likelihoods, so this has to come before the likelihood
    // pair is normalised in place.
    r.log10PosteriorOfAC0 = r.log10LikelihoodOfAC0 + r.log10PriorOfAC0;
    r.log10PosteriorOfACAbove0 = r.log10LikelihoodOfACAbove0 + r.log10PriorOfACAbove0;
    normalizePair(r.log10LikelihoodOfAC0, r.log10LikelihoodOfACAbove0);
    normalizePair(r.log10PosteriorOfAC0, r.log10PosteriorOfACAbove0);
    // A yes or no rather than a graded posterior: log10(1) = 0 when the most probable count is 0,
    // kNoData otherwise. multiAllelic replaces it with a graded value.
    r.log10PosteriorOfAC0PerAllele.push_back(map <= 0 ? 0.0 : kNoData);
    r.mleAlleleCounts.push_back(mle);
}

// Keeps the running maxima of the likelihood curve; true when the curve has dropped far enough
// below its maximum to stop.
struct CurveTracker {
    double maxL = -INFINITY, bestPost = -INFINITY;
    int mle = -1, map = -1;
    bool add(int ac, double l, const std::vector<double>& priors) {
        // The mle < 0 test takes the first count even when its likelihood is -INFINITY, so mle
        // never stays -1. On ties the smaller count stays, because only a strictly larger value
        // replaces it.
        if (mle < 0 || l > maxL) {
            maxL = l;
            mle = ac;
        }
        double post = priors[ac] + l;
        if (map < 0 || post > bestPost) {
            bestPost = post;
            map = ac;
        }
        // With a maximum of -2 the curve ends at the first value below -8. While the maximum is
        // still -INFINITY this is false, so a curve that starts with impossible counts goes on.
        return l < maxL - kMaxDrop;
    }
};

// Allele counts of every genotype of (ploidy, alts) in VCF order, alts + 1 ints per genotype.
void genotypeCounts(int ploidy, int alts, std::vector<int>& out) {
    out.clear();
    for (GenotypeIndex gi(alts, ploidy); gi.valid(); ++gi) out.insert(out.end(), gi.counts.begin(), gi.counts.end());
}

// One sample's reduced (bi-allelic) list: entry c combines the genotypes whose weight function
// gives c. exact: log10Sum per entry, else accumulated with log10Add.
template <class Weight>
void reduceSample(const std::vector<double>& gl, int ploidy, int alts, const std::vector<int>& counts, bool exact,
                  Weight weight, std::vector<double>& out, std::vector<std::vector<double>>& buckets) {
    // -INFINITY is log10 of 0, the neutral start for adding up probabilities.
    out.assign(ploidy + 1, -INFINITY);
    if (exact) {
        buckets.resize(ploidy + 1);
        for (auto& b : buckets) b.clear();
    }
    const int width = alts + 1;
    for (size_t g = 0; g < gl.size(); ++g) {
        // With two ALTs and ploidy 2 the order is 0/0, 0/1, 1/1, 0/2, 1/2, 2/2. Counting copies of
        // ALT 1 gives 0, 1, 2, 0, 1, 0, so entry 1 combines 0/1 and 1/2.
        int c = weight(&counts[g * width]);
        if (exact)
            buckets[c].push_back(gl[g]);
        else
            out[c] = log10Add(out[c], gl[g]);
    }
    if (exact)
        for (int c = 0; c <= ploidy; ++c) out[c] = log10Sum(buckets[c].begin(), buckets[c].end());
    quantizeLikelihoods(out);
}

// Besides giving the user a readable message, this bounds later indexing: the per-ploidy tables
// have kMaxModelPloidy + 1 slots and are read with one row per likelihood. The sample number in
// the message counts from 1.
void checkLengths(const std::vector<GenotypeLikelihoods>& gls, int alts) {
    int bad = findBadLikelihoods(gls, alts);
    if (bad >= 0) {
        const GenotypeLikelihoods& g = gls[bad];
        throw std::length_error("sample " + std::to_string(bad + 1) + " has " + std::to_string(g.gl.size()) +
                                " genotype likelihoods for ploidy " + std::to_string(g.ploidy) + " and " +
                                std::to_string(alts) + " ALT alleles, expected " +
                                std::to_string(GenotypeIndex::count(g.ploidy, alts)));
    }
}

// Runs one bi-allelic problem per ALT (this allele against all others), ranks the ALTs by those
// results to give each its own prior, then runs REF against all ALTs together. The per-ALT vectors
// come from the first passes, the six site-wide doubles from the last.
void multiAllelic(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors,
                  AlleleCountResult& result, bool diploid) {
    checkLengths(gls, alts);
    result.mleAlleleCounts.clear();
    result.log10PosteriorOfAC0PerAllele.clear();
    std::vector<GenotypeLikelihoods> reduced(gls.size());
    std::vector<std::vector<int>> countsByPloidy(kMaxModelPloidy + 1);
    std::vector<std::vector<double>> buckets;
    std::vector<double> L0(alts), L1(alts);
    AlleleCountResult scratch;
    auto countsOf = [&](int ploidy) -> const std::vector<int>& {
        std::vector<int>& c = countsByPloidy[ploidy];
        // Built on first use; an empty table means not built yet. The outer vector is never
        // resized, so the returned reference stays good while other ploidies are filled in.
        if (c.empty()) genotypeCounts(ploidy, alts, c);
        return c;
    };
    auto reduceAll = [&](auto weight, bool zeroFlatKept) {
        for (size_t s = 0; s < gls.size(); ++s) {
            const GenotypeLikelihoods& g = gls[s];
            reduced[s].ploidy = g.ploidy;
            reduced[s].gl.clear();
            // A sample without likelihoods stays an empty list, which both kernels skip. Its
            // ploidy has not been checked, so it must not reach countsOf.
            if (g.gl.empty()) continue;
            if (isFlat(g.gl)) {
                // The diploid per-ALT passes drop flat samples; elsewhere they become all-zero
                // lists (which the any-ploidy kernel skips and the diploid kernel keeps).
                if (zeroFlatKept) reduced[s].gl.assign(g.ploidy + 1, 0.0);
                continue;
            }
            const int ploidy = g.ploidy;
            reduceSample(g.gl, ploidy, alts, countsOf(ploidy), diploid,
                         [&](const int* c) { return weight(c, ploidy); }, reduced[s].gl, buckets);
        }
    };
    for (int a = 1; a <= alts; ++a) {
        reduceAll([a](const int* c, int) { return c[a]; }, !diploid);
        // The kernels append, so without clearing, element 0 read below would still belong to the
        // first ALT.
        scratch.mleAlleleCounts.clear();
        scratch.log10PosteriorOfAC0PerAllele.clear();
        if (diploid)
            biallelic_diploid_compute(reduced, priors, scratch, false);
        else
            biallelic_omniploid_compute(reduced, priors, scratch, true);
        result.mleAlleleCounts.push_back(scratch.mleAlleleCounts[0]);
        // Only a sort key for now: the nearer the posterior of AC above 0 is to log10(1) = 0, the
        // smaller the key, so confident ALTs sort first. The loop over ranks overwrites it with
        // the real value.
        result.log10PosteriorOfAC0PerAllele.push_back(-scratch.log10PosteriorOfACAbove0);
        L0[a - 1] = scratch.log10LikelihoodOfAC0;
        L1[a - 1] = scratch.log10LikelihoodOfACAbove0;
    }
    // The more confident an ALT, the larger its share of the prior of any ALT: rank t gets 10^(tN).
    const double N = log10Sum(priors.begin() + 1, priors.end());
    std::vector<int> order(alts);
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int x, int y) {
        return result.log10PosteriorOfAC0PerAllele[x] < result.log10PosteriorOfAC0PerAllele[y];
    });
    // With N = -3 the best ALT gets a prior of 10^-3 of being present and the second 10^-6, each
    // paired with its complement p0. The order is already fixed, so the sort keys can be
    // overwritten here, and indexing by a keeps the results in ALT order.
    for (int t = 1; t <= alts; ++t) {
        int a = order[t - 1];
        double p1 = t * N;
        double p0 = log10OneMinusPow10(p1);
        normalizePair(p0, p1);
        double q0 = L0[a] + p0, q1 = L1[a] + p1;
        normalizePair(q0, q1);
        result.log10PosteriorOfAC0PerAllele[a] = q0;
    }
    // REF against all ALTs together gives the site's QUAL; here flat samples stay in the
    // diploid problem as uninformative chromosomes.
    reduceAll([](const int* c, int ploidy) { return ploidy - c[0]; }, true);
    scratch.mleAlleleCounts.clear();
    scratch.log10PosteriorOfAC0PerAllele.clear();
    if (diploid)
        biallelic_diploid_compute(reduced, priors, scratch, false);
    else
        biallelic_omniploid_compute(reduced, priors, scratch, true);
    result.log10LikelihoodOfAC0 = scratch.log10LikelihoodOfAC0;
    result.log10LikelihoodOfACAbove0 = scratch.log10LikelihoodOfACAbove0;
    result.log10PriorOfAC0 = scratch.log10PriorOfAC0;
    result.log10PriorOfACAbove0 = scratch.log10PriorOfACAbove0;
    result.log10PosteriorOfAC0 = scratch.log10PosteriorOfAC0;
    result.log10PosteriorOfACAbove0 = scratch.log10PosteriorOfACAbove0;
}

}  // namespace

// Returns the index of the first sample whose list does not fit its ploidy and the number of ALTs,
// or -1. Samples with an empty list pass whatever their ploidy. The ploidy range is tested before
// it is handed to GenotypeIndex::count, and a negative count is a misfit as well.
int findBadLikelihoods(const std::vector<GenotypeLikelihoods>& gls, int alts) {
    for (size_t s = 0; s < gls.size(); ++s) {
        const GenotypeLikelihoods& g = gls[s];
        if (g.gl.empty()) continue;
        if (g.ploidy < 1 || g.ploidy > kMaxModelPloidy) return (int)s;
        long n = GenotypeIndex::count(g.ploidy, alts);
        if (n < 0 || (size_t)n != g.gl.size()) return (int)s;
    }
    return -1;
}

double log10OneMinusPow10(double x) {
    if (std::isnan(x)) return x;
    // Rounding can leave a summed log10 probability at or just above 0, where the logarithm below
    // would get 0 or a negative number. For an ordinary x = -1 the result is log10(0.9), about
    // -0.046.
    if (x >= 0) return -INFINITY;
    // expm1 keeps 1 - 10^x exact when x is close to 0, where 1 - pow would round to 0 or below.
    return std::log10(-std::expm1(x * 2.302585092994045684));
}

void quantizeLikelihoods(std::vector<double>& gl) {
    if (gl.empty()) return;
    double mx = *std::max_element(gl.begin(), gl.end());
    // Written as a negated comparison so that a NaN maximum also ends here. A list in which
    // nothing is possible becomes all zero, that is, uninformative.
    if (!(mx > -INFINITY)) {
        std::fill(gl.begin(), gl.end(), 0.0);
        return;
    }
    // Shifts the maximum to 0 and rounds to steps of 0.1, the resolution of whole Phred values:
    // 0.26 below the maximum becomes -0.3. Entries of -INFINITY stay so.
    for (double& x : gl) x = -0.1 * std::round(-10.0 * (x - mx));
}

// Cell k of row ac is the log10 likelihood that the first k samples hold ac ALT copies together.
// It follows from the first k - 1 samples holding ac, ac - 1 or ac - 2 copies, so three rows are
// enough. Every list must have 3 entries; other ploidies throw.
void biallelic_diploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors,
                               AlleleCountResult& result, bool skipFlat) {
    // The buffers are kept per thread to save allocations. The pointers in used refer to the
    // caller's lists and hold only for this call.
    thread_local std::vector<const double*> used;
    thread_local std::vector<double> rows, L;
    used.clear();
    for (const GenotypeLikelihoods& g : gls) {
        if (g.gl.empty()) continue;
        if (g.gl.size() != 3)
            throw std::length_error("a diploid bi-allelic sample needs 3 genotype likelihoods, not " +
                                    std::to_string(g.gl.size()));
        if (skipFlat && isFlat(g.gl)) continue;
        used.push_back(g.gl.data());
    }
    const int n = (int)used.size();
    const int numChr = 2 * n;
    // priors is indexed by allele count from 0 to numChr, so it needs an entry for each.
    require((int)priors.size() >= numChr + 1, "(int)log10Priors.size() >= numChr+1");
    rows.assign(3 * (size_t)(n + 1), -INFINITY);
    double* p2 = rows.data();           // AC - 2
    double* p1 = p2 + (n + 1);          // AC - 1
    double* cur = p1 + (n + 1);         // AC
    cur[0] = 0;
    for (int k = 1; k <= n; ++k) cur[k] = cur[k - 1] + used[k - 1][0];
    L.clear();
    L.push_back(cur[n]);
    CurveTracker t;
    t.add(0, cur[n], priors);
    for (int ac = 1; ac <= numChr; ++ac) {
        // Rotates the three rows without copying; the oldest becomes the new current row and every
        // cell of it is rewritten below.
        double* spare = p2;
        p2 = p1;
        p1 = cur;
        cur = spare;
        // No samples cannot hold a positive number of ALT copies.
        cur[0] = -INFINITY;
        for (int k = 1; k <= n; ++k) {
            const double* g = used[k - 1];
            const int two = 2 * k;
            // The three terms are sample k being hom-ref, het and hom-alt, weighted by the ways to
            // place ac ALT copies on 2k chromosomes. The guards skip terms whose weight would be 0
            // or negative. For k = 1 and ac = 1 only h is left, with weight 2*1*1 / (1*2) = 1, so
            // the cell is g[1].
            double r = ac < two - 1 ? log10Int(two - ac - 1) + log10Int(two - ac) + cur[k - 1] + g[0] : -INFINITY;
            double h = ac < two ? kLog10Two + log10Int(ac) + log10Int(two - ac) + p1[k - 1] + g[1] : -INFINITY;
            double v = ac >= 2 ? log10Int(ac) + log10Int(ac - 1) + p2[k - 1] + g[2] : -INFINITY;
            cur[k] = log10Add(r, log10Add(h, v)) - (log10Int(two - 1) + log10Int(two));
        }
        L.push_back(cur[n]);
        if (t.add(ac, cur[n], priors)) break;
    }
    finishBiallelic(L, n, t.mle, t.map, priors, result);
}

// The same recursion for mixed ploidies: sample k may carry 0 to P ALT copies, so the inner loop
// sums over that number. Flat samples are dropped and their chromosomes do not count towards
// numChr.
void biallelic_omniploid_compute(const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors,
                                 AlleleCountResult& result, bool) {
    thread_local std::vector<const GenotypeLikelihoods*> used;
    thread_local std::vector<double> rows, L;
    used.clear();
    int numChr = 0, maxP = 0;
    for (const GenotypeLikelihoods& g : gls) {
        if (g.gl.empty()) continue;
        if (g.ploidy < 1 || g.ploidy > kMaxModelPloidy || (int)g.gl.size() != g.ploidy + 1)
            throw std::length_error("a bi-allelic sample of ploidy " + std::to_string(g.ploidy) + " needs " +
                                    std::to_string(g.ploidy + 1) + " genotype likelihoods, not " +
                                    std::to_string(g.gl.size()));
        if (isFlat(g.gl)) continue;
        used.push_back(&g);
        numChr += g.ploidy;
        maxP = std::max(maxP, g.ploidy);
    }
    const int n = (int)used.size();
    require((int)priors.size() >= numChr + 1, "(int)log10Priors.size() >= numChr+1");
    // Ring of the last maxP + 1 rows: row(AC) needs rows AC - maxP .. AC - 1.
    const int ring = maxP + 1;
    rows.assign((size_t)ring * (n + 1), -INFINITY);
    auto row = [&](int ac) { return rows.data() + (size_t)(ac % ring) * (n + 1); };
    double* y = row(0);
    y[0] = 0;
    for (int k = 1; k <= n; ++k) y[k] = y[k - 1] + used[k - 1]->gl[0];
    L.clear();
    L.push_back(y[n]);
    CurveTracker t;
    t.add(0, y[n], priors);
    for (int ac = 1; ac <= numChr; ++ac) {
        y = row(ac);
        y[0] = -INFINITY;
        int N = 0;
        for (int k = 1; k <= n; ++k) {
            const GenotypeLikelihoods& g = *used[k - 1];
            const int P = g.ploidy;
            N += P;
            const int D = N - P;
            double acc = -INFINITY;
            // The bounds keep c within the sample and the remaining ac - c copies within the D
            // chromosomes before it. With P = 2, N = 4 and ac = 3, c is 1 or 2, each weighing 3/6.
            // For ac above N the range is empty and the cell stays -INFINITY. For c = 0, row(ac)
            // is the row being filled, whose cell k - 1 is already done.
            for (int c = std::max(0, ac - D), hi = std::min(P, ac); c <= hi; ++c)
                acc = log10Add(acc, row(ac - c)[k - 1] + g.gl[c] + log10Binomial(ac, c) + log10Binomial(N - ac, P - c));
            y[k] = acc - log10Binomial(N, P);
        }
        L.push_back(y[n]);
        if (t.add(ac, y[n], priors)) break;
    }
    finishBiallelic(L, n, t.mle, t.map, priors, result);
}

void BiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                      const std::vector<double>& priors, AlleleCountResult& result) {
    require(alts == 1, "alts == 1");
    checkLengths(gls, alts);
    result.mleAlleleCounts.clear();
    result.log10PosteriorOfAC0PerAllele.clear();
    biallelic_diploid_compute(gls, priors, result, true);
}

void BiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls, const std::vector<double>& priors,
                               AlleleCountResult& result) {
    require(alts == 1, "alts == 1");
    checkLengths(gls, alts);
    result.mleAlleleCounts.clear();
    result.log10PosteriorOfAC0PerAllele.clear();
    biallelic_omniploid_compute(gls, priors, result, true);
}

void MultiAllelicDiploidACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                         const std::vector<double>& priors, AlleleCountResult& result) {
    require(alts >= 1, "alts >= 1");
    // A single ALT needs neither folding nor ranked priors, so its likelihoods reach the kernel
    // unrounded.
    if (alts == 1) return BiAllelicDiploidACModel::compute(alts, gls, priors, result);
    multiAllelic(alts, gls, priors, result, true);
}

void MultiAllelicACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                  const std::vector<double>& priors, AlleleCountResult& result) {
    require(alts >= 1, "alts >= 1");
    if (alts == 1) return BiAllelicACModel::compute(alts, gls, priors, result);
    multiAllelic(alts, gls, priors, result, false);
}

// Adds to each genotype likelihood the log10 multinomial probability of its allele counts, then
// normalises over the genotypes. For 0/1 at frequencies 0.5 and 0.5 that is 2!/(1!*1!) * 0.25 =
// 0.5. out needs room for gl.size() values.
void multinomial_genotype_posteriors(double* out, const double* log10Freqs, const std::vector<double>& gl, int ploidy,
                                     GenotypeIndex& gi) {
    // gi comes in only to tell the number of alleles; it is then restarted for this sample's
    // ploidy, so one object serves samples of different ploidies.
    const int alleles = (int)gi.counts.size();
    gi = GenotypeIndex(alleles - 1, ploidy);
    size_t g = 0;
    for (; gi.valid() && g < gl.size(); ++gi, ++g) {
        double v = gl[g] + log10Factorial(ploidy);
        for (int j = 0; j < alleles; ++j)
            if (gi.counts[j] > 0) v += gi.counts[j] * log10Freqs[j] - log10Factorial(gi.counts[j]);
        out[g] = v;
    }
    normalizeLog10(out, out + g, true, false);
}

// Expectation maximisation: each round turns the current frequencies into genotype posteriors,
// sums these into expected allele counts and derives new frequencies. Here alpha holds one
// pseudo-count per allele, REF first, not a prior per allele count as in the other models.
void MultinomialACModel::compute(int alts, const std::vector<GenotypeLikelihoods>& gls,
                                 const std::vector<double>& alpha, AlleleCountResult& result) {
    require(alts >= 1, "alts >= 1");
    require((int)alpha.size() == alts + 1, "alpha.size() == alts+1");
    checkLengths(gls, alts);
    result.mleAlleleCounts.clear();
    result.log10PosteriorOfAC0PerAllele.clear();
    const int A = alts + 1;
    std::vector<double> freqs(A, -std::log10((double)A)), E(A, 0.0), logE(A);
    std::vector<double> post;
    GenotypeIndex gi(alts, 1);
    // Genotype allele counts per ploidy, reused over the rounds.
    std::vector<std::vector<int>> countsByPloidy(kMaxModelPloidy + 1);
    auto countsOf = [&](int ploidy) -> const std::vector<int>& {
        std::vector<int>& c = countsByPloidy[ploidy];
        if (c.empty()) genotypeCounts(ploidy, alts, c);
        return c;
    };
    for (int iter = 0; iter < kMaxIterations; ++iter) {
        std::fill(logE.begin(), logE.end(), -INFINITY);
        for (const GenotypeLikelihoods& g : gls) {
            if (g.gl.empty()) continue;
            post.resize(g.gl.size());
            multinomial_genotype_posteriors(post.data(), freqs.data(), g.gl, g.ploidy, gi);
            const std::vector<int>& counts = countsOf(g.ploidy);
            for (size_t k = 0; k < post.size(); ++k)
                for (int j = 0; j < A; ++j) {
                    int c = counts[k * A + j];
                    if (c > 0) logE[j] = log10Add(logE[j], post[k] + log10Int(c));
                }
        }
        double change = 0, total = 0;
        bool bad = false;
        for (int j = 0; j < A; ++j) {
            double e = std::pow(10.0, logE[j]);
            // Needs its own flag because std::max(change, NaN) returns change, which would hide
            // the NaN.
            if (std::isnan(e)) bad = true;
            change = std::max(change, std::fabs(E[j] - e));
            E[j] = e;
            total += e + alpha[j];
        }
        // NaN likelihoods would keep the EM going for ever; the last good frequencies stand.
        if (bad || std::isnan(change)) break;
        // Expected counts 3 and 1 with pseudo-counts 1 and 1 give a total of 6 and frequencies 4/6
        // and 2/6. Updating before the convergence test lets the final pass use frequencies that
        // match the last counts.
        for (int j = 0; j < A; ++j) freqs[j] = std::log10((E[j] + alpha[j]) / total);
        // Settled once no expected count moved by more than a tenth of a copy.
        if (change <= 0.1) break;
    }
    for (int j = 1; j < A; ++j) result.mleAlleleCounts.push_back(std::isnan(E[j]) ? 0 : (int)std::lround(E[j]));
    double P0 = 0;
    std::vector<double> value(A, 0.0);
    for (const GenotypeLikelihoods& g : gls) {
        if (g.gl.empty()) continue;
        post.resize(g.gl.size());
        multinomial_genotype_posteriors(post.data(), freqs.data(), g.gl, g.ploidy, gi);
        const std::vector<int>& counts = countsOf(g.ploidy);
        for (int j = 1; j < A; ++j) {
            double pj = -INFINITY;
            for (size_t k = 0; k < post.size(); ++k)
                if (counts[k * A + j] > 0) pj = log10Add(pj, post[k]);
            // Each sample adds the log10 probability that it lacks allele j, so the sum is that of
            // no sample carrying it. Carrier probabilities 0.9 and 0.5 give log10(0.1) +
            // log10(0.5), about -1.3.
            value[j] += log10OneMinusPow10(pj);
        }
        // Genotype 0 is hom-ref, so P0 becomes the log10 probability that all samples are hom-ref.
        // Without usable samples it stays 0, which is certainty.
        P0 += post[0];
    }
    result.log10LikelihoodOfAC0 = P0;
    result.log10LikelihoodOfACAbove0 = log10OneMinusPow10(P0);
    // Both outcomes get the same value, so it favours neither; the pseudo-counts have already
    // brought the prior in through the frequencies.
    result.log10PriorOfAC0 = result.log10PriorOfACAbove0 = -1e-10;
    result.log10PosteriorOfAC0 = P0 - 1e-10;
    result.log10PosteriorOfACAbove0 = result.log10LikelihoodOfACAbove0 - 1e-10;
    normalizePair(result.log10LikelihoodOfAC0, result.log10LikelihoodOfACAbove0);
    normalizePair(result.log10PosteriorOfAC0, result.log10PosteriorOfACAbove0);
    for (int j = 1; j < A; ++j) result.log10PosteriorOfAC0PerAllele.push_back(value[j]);
}
