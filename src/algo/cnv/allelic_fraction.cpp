#include "algo/cnv/allelic_fraction.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/temp_files.h"

namespace {

// lgamma_r leaves the process-wide signgam alone.
double logGamma(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

double logSumExp2(double x, double y) {
    const double hi = std::max(x, y), lo = std::min(x, y);
    return hi + std::log(1 + std::exp(lo - hi));
}

[[noreturn]] void refuseLine(const char* path, size_t line, const std::string& what) {
    throw std::invalid_argument(std::string("Ill-formed tumor pileup file. ") + path + " line " +
                                std::to_string(line) + ": " + what);
}

double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::vector<HetCount> readTumorPileup(const char* path, const std::map<std::string, int>* referenceContigs) {
    std::ifstream in(path);
    if (!in) throw std::invalid_argument(err_fmt("Failed to open tumor pileup file %s: %s", path, std::strerror(errno)));
    std::vector<HetCount> out;
    std::set<std::string> finished;  // contigs whose run of sites has ended
    std::string line;
    size_t lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.rfind("CONTIG", 0) == 0 || (!line.empty() && (line[0] == '#' || line[0] == '\0'))) continue;
        std::vector<std::string> fields;
        size_t p = 0;
        while (p < line.size() && fields.size() < 4) {
            while (p < line.size() && line[p] == '\t') ++p;
            if (p >= line.size()) break;
            size_t q = line.find('\t', p);
            if (q == std::string::npos) q = line.size();
            fields.push_back(line.substr(p, q - p));
            p = q;
        }
        if (fields.size() < 4) refuseLine(path, lineNo, "fewer than four tab-separated fields");
        const std::string& contig = fields[0];
        // C base prefixes as the file has always been read ("0x10" is 16), but the whole field.
        const char* text = fields[1].c_str();
        char* end = nullptr;
        errno = 0;
        const unsigned long long pos = std::strtoull(text, &end, 0);
        if (end == text || *end != '\0' || text[0] == '-' || text[0] == '+')
            refuseLine(path, lineNo, "position \"" + fields[1] + "\" is not a number");
        if (errno == ERANGE || pos > 0x100000000ULL || pos == 0)
            refuseLine(path, lineNo, "position " + fields[1] + " is outside 1 to 4294967296");
        long long ref = 0, alt = 0;
        if (!readWholeInt(fields[2].c_str(), 0, INT_MAX, &ref))
            refuseLine(path, lineNo, "reference count \"" + fields[2] + "\" is not a count");
        if (!readWholeInt(fields[3].c_str(), 0, INT_MAX, &alt))
            refuseLine(path, lineNo, "alternate count \"" + fields[3] + "\" is not a count");
        if (ref + alt == 0) refuseLine(path, lineNo, "a site without reads");
        if (referenceContigs && !referenceContigs->count(contig))
            refuseLine(path, lineNo, "contig " + contig + " is not in the reference");
        const uint32_t position = static_cast<uint32_t>(pos - 1);
        if (!out.empty() && out.back().contig == contig) {
            if (position <= out.back().position)
                refuseLine(path, lineNo, "the sites of contig " + contig + " are not in ascending position order");
        } else {
            if (!out.empty()) finished.insert(out.back().contig);
            if (finished.count(contig))
                refuseLine(path, lineNo, "the sites of contig " + contig + " are split into several runs");
        }
        out.push_back({contig, position, static_cast<int>(ref), static_cast<int>(alt)});
    }
    if (in.bad()) throw std::runtime_error(err_fmt("Failed to read tumor pileup file %s: %s", path, std::strerror(errno)));
    return out;
}

double siteLogLikelihoodFixedBias(int a, int r, double lambda, double f) {
    const double n = a + r;
    const double x = r * (std::log(f) + std::log(lambda)) + a * std::log(1 - f) - n * std::log(1 - f + f * lambda);
    const double y = r * (std::log(1 - f) + std::log(lambda)) + a * std::log(f) - n * std::log((1 - f) * lambda + f);
    return logSumExp2(x, y);
}

double logIntegralOverBias(int a, int r, double alpha, double beta, double f) {
    const double n = a + r;
    const double w = (a - alpha + 1) * (1 - f) + beta * f;
    const double lambda0 = (std::sqrt(w * w + 4 * beta * f * (1 - f) * (alpha + r - 1)) - w) / (2 * beta * (1 - f));
    const double y = (1 - f) / ((1 - f) * lambda0 + f);
    const double kappa = n * y * y - (alpha + r - 1) / (lambda0 * lambda0);
    const double rho = 1 - kappa * lambda0 * lambda0;
    return (-kappa * lambda0 - beta) * lambda0 + alpha * std::log(beta) - logGamma(alpha) + a * std::log(f) +
           r * std::log(1 - f) + (alpha + r - rho) * std::log(lambda0) - n * std::log((1 - f) * lambda0 + f) +
           logGamma(rho) - rho * std::log(-kappa * lambda0);
}

AllelicFraction::AllelicFraction() { tieBreak.setRawState(0); }

AllelicFraction::~AllelicFraction() = default;

void AllelicFraction::groupByContig() {
    contigNames.clear();
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < loaded.size(); ++i) {
        if (i == 0 || loaded[i].contig != loaded[i - 1].contig) {
            contigNames.push_back(loaded[i].contig);
            first.emplace(loaded[i].contig, i);
        }
    }
    sortedContigNames = contigNames;
    std::sort(sortedContigNames.begin(), sortedContigNames.end(),
              [](const std::string& x, const std::string& y) { return std::strcmp(x.c_str(), y.c_str()) < 0; });
    // A contig met in several runs is listed once (its first run): the sites are read and counted
    // in genome order, so this only drops what a malformed list would repeat.
    sortedContigNames.erase(std::unique(sortedContigNames.begin(), sortedContigNames.end()), sortedContigNames.end());
    sites.clear();
    for (const std::string& c : sortedContigNames)
        for (size_t i = first[c]; i < loaded.size() && loaded[i].contig == c; ++i) sites.push_back(loaded[i]);
}

void AllelicFraction::prepare() {
    probes.clear();
    probes.reserve(sites.size());
    for (const HetCount& s : sites)
        probes.push_back(std::make_unique<NamedInterval>(
            NamedInterval{s.contig.c_str(), s.position, s.position + 1, 0, s.contig + "_" + std::to_string(s.position)}));
    optimizer.set(1000, 0.001, 0.001);
    estimateCache.clear();
    estimateCache = estimateSiteFractions(cachedBias);
    tieBreak.reseed(42);
}

std::vector<double> AllelicFraction::estimateSiteFractions(double bias) {
    if (!estimateCache.empty() && std::fabs(bias - cachedBias) < 1e-8) return estimateCache;
    std::vector<double> out(sites.size());
    for (size_t i = 0; i < sites.size(); ++i) {
        const int a = sites[i].altCount, r = sites[i].refCount;
        double f0 = static_cast<double>(a) / (a + r);
        if (f0 >= 0.5) f0 = 1 - f0;
        out[i] = optimizer.optimize([&](double f) { return siteLogLikelihoodFixedBias(a, r, bias, f); }, false, 0, 0.5, f0)
                     .first;
    }
    return out;
}

void AllelicFraction::writeDebugSignal(const std::vector<double>& signal) const {
    StagedFile out;
    out.open(debugPrefix + ".snpseg" + std::to_string(segmentationCount) + ".signal");
    for (size_t i = 0; i < sites.size(); ++i)
        std::fprintf(out.get(), "%s\t%u\t%g\n", sites[i].contig.c_str(), sites[i].position, signal[i]);
    out.commit();
}

void AllelicFraction::writeDebugSegments() const {
    StagedFile out;
    out.open(debugPrefix + ".snpseg" + std::to_string(segmentationCount) + ".segments");
    for (const auto& s : segmentation->segments)
        std::fprintf(out.get(), "%s\t%u\t%u\t%d\n", s->contig.c_str(), sites[s->start].position,
                     sites[s->end - 1].position, s->count);
    out.commit();
}

void AllelicFraction::segmentOnce() {
    ++segmentationCount;
    std::vector<double> signal = estimateSiteFractions(meanBias);
    if (debugLevel != 0) writeDebugSignal(signal);
    segmentation.reset();
    std::vector<NamedInterval*> list;
    list.reserve(probes.size());
    for (auto& p : probes) list.push_back(p.get());
    auto segs = std::make_unique<Segments>(list, signal.data());
    segs->name = algoName;
    if (segmentationRandom) segs->useRandom(segmentationRandom);
    segs->prepare(true, true);
    // The log2 step drops probes that are not positive; site i must stay probe i.
    if (segs->count != static_cast<int>(sites.size()))
        throw std::runtime_error(algoName + ": " + std::to_string(sites.size() - segs->count) +
                                 " heterozygous sites have no usable allele-fraction estimate.");
    segs->segment();
    segmentation = std::move(segs);
    if (debugLevel != 0) writeDebugSegments();
}

void AllelicFraction::segmentIteratively(int maxIterations) {
    const double begin = nowSeconds();
    std::vector<std::vector<int>> history;
    for (int k = 1;; ++k) {
        segmentOnce();
        std::vector<int> signature;
        for (size_t s = 0; s + 1 < segmentation->segments.size(); ++s) signature.push_back(segmentation->segments[s]->end);
        if (progress)
            std::fprintf(stderr, "%s: SNP segmentation round %d: %u segments (%.1f s)\n", algoName.c_str(), k,
                         static_cast<unsigned>(segmentation->segments.size()), nowSeconds() - begin);
        if (std::find(history.begin(), history.end(), signature) != history.end()) {
            segmentOnce();
            if (progress)
                std::fprintf(stderr, "%s: SNP segmentation converged: %u segments (%.1f s)\n", algoName.c_str(),
                             static_cast<unsigned>(segmentation->segments.size()), nowSeconds() - begin);
            break;
        }
        history.push_back(std::move(signature));
        if (k >= maxIterations) break;
        fit();
        if (progress)
            std::fprintf(stderr, "%s: allele-fraction model refitted: mean bias %g, bias variance %g, outlier probability "
                                 "%g (%.1f s)\n",
                         algoName.c_str(), meanBias, biasVariance, outlierProbability, nowSeconds() - begin);
    }
    if (debugLevel != 0) {
        std::fprintf(stderr, "SNP segmentation result:\n");
        for (size_t i = 0; i < segmentation->segments.size(); ++i) {
            const Subsegment& s = *segmentation->segments[i];
            std::fprintf(stderr, "%u: %s %u -> %u\n", static_cast<unsigned>(i), s.contig.c_str(), sites[s.start].position,
                         sites[s.end - 1].position + 1);
        }
    }
}

void AllelicFraction::initialSegmentFractions() {
    const size_t n = segmentation ? segmentation->segments.size() : 0;
    segmentFractions.assign(n, 0.5);
    for (size_t i = 0; i < n; ++i) {
        const Subsegment& s = *segmentation->segments[i];
        if (s.end <= s.start) continue;
        double m = 0, total = 0;
        for (int j = s.start; j < s.end; ++j) {
            const int a = sites[j].altCount, r = sites[j].refCount;
            const double p = boost::math::ibeta(a + 1.0, r + 1.0, 0.5);
            m += (1 - p) * r + p * a;
            total += a + r;
        }
        segmentFractions[i] = (1 + m) / (total + 2);
    }
}

double AllelicFraction::segmentLogLikelihood(int i, double mu, double sigma2, double pi, double f) const {
    const double alpha = mu * mu / sigma2, beta = mu / sigma2;
    const Subsegment& s = *segmentation->segments[i];
    const double logHalfInlier = std::log((1 - pi) / 2), logPi = std::log(pi);
    double sum = 0;
    for (int j = s.start; j < s.end; ++j) {
        const int a = sites[j].altCount, r = sites[j].refCount;
        const double c = logPi + logGamma(a + 1.0) + logGamma(r + 1.0) - logGamma(a + r + 2.0);
        const double x = logHalfInlier + logIntegralOverBias(a, r, alpha, beta, f);
        const double y = logHalfInlier + logIntegralOverBias(a, r, alpha, beta, 1 - f);
        const double m = std::max({c, x, y});
        sum += m + std::log(std::exp(c - m) + std::exp(x - m) + std::exp(y - m));
    }
    return sum;
}

double AllelicFraction::totalLogLikelihood(double mu, double sigma2, double pi) const {
    double sum = 0;
    for (size_t i = 0; i < segmentFractions.size(); ++i)
        sum += segmentLogLikelihood(static_cast<int>(i), mu, sigma2, pi, segmentFractions[i]);
    return sum;
}

double AllelicFraction::maximiseMeanBias() const {
    return optimizer
        .optimize([&](double x) { return totalLogLikelihood(x, biasVariance, outlierProbability); }, false, 0, 5, meanBias)
        .first;
}

double AllelicFraction::maximiseBiasVariance() const {
    return optimizer
        .optimize([&](double x) { return totalLogLikelihood(meanBias, x, outlierProbability); }, false, 0, 1, biasVariance)
        .first;
}

double AllelicFraction::maximiseOutlierProbability() const {
    return optimizer
        .optimize([&](double x) { return totalLogLikelihood(meanBias, biasVariance, x); }, false, 0, 0.1,
                  outlierProbability)
        .first;
}

std::vector<double> AllelicFraction::maximiseSegmentFractions() const {
    std::vector<double> out(segmentFractions.size());
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = optimizer
                     .optimize([&](double f) {
                         return segmentLogLikelihood(static_cast<int>(i), meanBias, biasVariance, outlierProbability, f);
                     },
                               false, 0, 0.5, segmentFractions[i])
                     .first;
    return out;
}

double AllelicFraction::fit() {
    meanBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    cachedBias = 1.0;
    initialSegmentFractions();
    double previous = totalLogLikelihood(meanBias, biasVariance, outlierProbability);
    for (int k = 1;; ++k) {
        const double mu = maximiseMeanBias();
        const double sigma2 = maximiseBiasVariance();
        const double pi = maximiseOutlierProbability();
        meanBias = mu;
        biasVariance = sigma2;
        outlierProbability = pi;
        segmentFractions = maximiseSegmentFractions();
        const double current = totalLogLikelihood(meanBias, biasVariance, outlierProbability);
        if (k > 1 && (std::fabs(current - previous) < 0.5 || k == 50)) return std::fabs(current - previous);
        previous = current;
    }
}
