/*
 * Puts annotation values on a common scale and picks the row subsets that the mixtures train on,
 * score and plot. normalizeData comes first, because it sets the outlier marks that the training
 * sets filter on. negativeTrainingSet needs lod already written by the positive model, and
 * plotSample reads the bad marks it sets. The sets hold pointers into the caller's data vector,
 * which must not be resized or reordered while they are in use.
 */
#include "algo/recal/mixtrain_sets.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <stdexcept>
#include <utility>

#include "base/java_random.h"

namespace {

// The message as the 1024-byte buffer of the format leaves it.
[[noreturn]] void fail(const char* fmt, const std::string& name, const std::string& varType) {
    char buf[1024];
    std::snprintf(buf, sizeof(buf), fmt, name.c_str(), varType.c_str(), name.c_str());
    throw std::runtime_error(buf);
}

// Walks up the vector and swaps each element with a random one at or before it: at i = 3 a draw of
// 0.6 gives 2.4, so j = 2. The modulo keeps j within 0..i even if the product reaches i + 1.
void shuffle(std::vector<Datum*>& v, JavaUtil::Random* random) {
    for (size_t i = 1; i < v.size(); ++i) {
        const size_t j = (size_t)(long long)(random->nextUniform() * (double)(i + 1)) % (i + 1);
        if (i != j) std::swap(v[i], v[j]);
    }
}

// Slot i receives the old element p[i], so p = {2, 0, 1} turns a b c into c a b. The copy is
// needed because a write may replace a value that is still to be read.
template <class T>
void permute(std::vector<T>& v, const std::vector<size_t>& p) {
    std::vector<T> old(v);
    for (size_t i = 0; i < p.size(); ++i) v[i] = old[p[i]];
}

void permuteBits(std::vector<bool>& v, const std::vector<size_t>& p) {
    std::vector<bool> old(v);
    for (size_t i = 0; i < p.size(); ++i) v[i] = old[p[i]];
}

}  // namespace

void normalizeData(std::vector<VariantDatum>& data, std::vector<std::string>& annotations, std::vector<double>& means,
                   std::vector<double>& sigmas, const NormalizeSettings& settings, JavaUtil::Random* random) {
    const size_t n = annotations.size();
    means.assign(n, 0.0);
    sigmas.assign(n, 0.0);
    for (size_t j = 0; j < n; ++j) {
        double sum = 0;
        long count = 0;
        for (const VariantDatum& d : data)
            if (d.training && !d.isMissing(j)) {
                sum += d.x[j];
                ++count;
            }
        means[j] = count ? sum / (double)count : NAN;
        double sq = 0;
        for (const VariantDatum& d : data)
            if (d.training && !d.isMissing(j)) sq += (d.x[j] - means[j]) * (d.x[j] - means[j]);
        sigmas[j] = count ? std::sqrt(sq / (double)count) : NAN;
    }
    // Runs before the checks below, so after a throw the rows are already rewritten. The missing
    // bits stay set, which keeps the filled-in noise out of the means taken for the reorder.
    for (size_t j = 0; j < n; ++j)
        for (VariantDatum& d : data)
            d.x[j] = d.isMissing(j) ? 0.1 * random->nextNormal() : (d.x[j] - means[j]) / sigmas[j];
    for (size_t j = 0; j < n; ++j) {
        if (settings.debug)
            std::fprintf(stderr, "an[%d] %s: mean = %f sigma = %f\n", (int)j, annotations[j].c_str(), means[j],
                         sigmas[j]);
        if (std::isnan(means[j]))
            fail("There is no training data for annotation %s for var_type %s. Please remove %s from annotations\n",
                 annotations[j], settings.varType);
        if (sigmas[j] < 1e-5)
            fail("Training data is constant for annotation %s for var_tpe %s. Please remove %s from annotations\n",
                 annotations[j], settings.varType);
    }
    for (VariantDatum& d : data)
        for (double v : d.x)
            if (std::fabs(v) > settings.stdThresh) d.outlier = true;

    // Reorder: the annotations that separate training from other rows most come first.
    std::vector<std::pair<double, size_t>> keys;
    for (size_t j = 0; j < n; ++j) {
        double sum = 0;
        long count = 0;
        for (const VariantDatum& d : data)
            if (!d.training && !d.isMissing(j)) {
                sum += d.x[j];
                ++count;
            }
        const double other = count ? sum / (double)count : NAN;
        // Negated so that the ascending sort puts the largest gap first; without other rows the
        // key is NaN.
        keys.emplace_back(-std::fabs(means[j] - other), j);
    }
    // An undefined key compares with nothing: those annotations go last, by index.
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) {
        const bool an = std::isnan(a.first), bn = std::isnan(b.first);
        // Two undefined keys count as equal, and the stable sort then leaves them in index order.
        if (an || bn) return !an && bn;
        return a < b;
    });
    std::vector<size_t> p;
    for (const auto& k : keys) p.push_back(k.second);
    permute(annotations, p);
    permute(means, p);
    permute(sigmas, p);
    for (VariantDatum& d : data) {
        permute(d.x, p);
        permuteBits(d.missing, p);
    }
    if (settings.debug) {
        std::fprintf(stderr, "reorder annotations by order of ");
        for (size_t i = 0; i < n; ++i) std::fprintf(stderr, "%s(%f) ", annotations[i].c_str(), sigmas[i]);
        std::fprintf(stderr, "\n");
    }
}

std::vector<Datum*> positiveTrainingSet(std::vector<VariantDatum>& data) {
    std::vector<Datum*> out;
    for (VariantDatum& d : data)
        if (d.training && !d.outlier) out.push_back(&d);
    return out;
}

// A NaN or infinite lod fails the DBL_MAX test. Training rows are not excluded, so a row can be in
// both training sets.
std::vector<Datum*> negativeTrainingSet(std::vector<VariantDatum>& data, double badLodThresh) {
    std::vector<Datum*> out;
    for (VariantDatum& d : data)
        if (!d.outlier && std::fabs(d.lod) <= DBL_MAX && d.lod < badLodThresh) {
            d.bad = true;
            out.push_back(&d);
        }
    return out;
}

std::vector<Datum*> scoredSet(std::vector<VariantDatum>& data) {
    std::vector<Datum*> out;
    for (VariantDatum& d : data)
        if (!d.aggre) out.push_back(&d);
    return out;
}

// Call after negativeTrainingSet, whose bad marks keep its rows out of the unlabelled group.
// Copies are shuffled, so the caller's sets keep their order. With size 1000 and groups of 5000,
// 800 and 40 rows, 1840 pointers are gathered before repeats are dropped.
std::vector<Datum*> plotSample(std::vector<VariantDatum>& data, const std::vector<Datum*>& positive,
                               const std::vector<Datum*>& negative, int size, JavaUtil::Random* random) {
    std::vector<Datum*> unlabelled;
    for (VariantDatum& d : data)
        if (!d.training && !d.bad && !d.outlier) unlabelled.push_back(&d);
    std::vector<Datum*> pos(positive), neg(negative);
    shuffle(unlabelled, random);
    shuffle(pos, random);
    shuffle(neg, random);
    std::vector<Datum*> out;
    for (const std::vector<Datum*>* set : {&unlabelled, &pos, &neg})
        out.insert(out.end(), set->begin(), set->begin() + std::min<size_t>(set->size(), (size_t)std::max(size, 0)));
    // By position in the collection; a row of both training sets once.
    std::sort(out.begin(), out.end());
    // unique removes neighbouring repeats only, hence the sort before it.
    out.erase(std::unique(out.begin(), out.end()), out.end());
    shuffle(out, random);
    return out;
}
