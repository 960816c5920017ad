/*
 * Reads reference and alternate counts of heterozygous sites, estimates a minor-allele fraction
 * per site, cuts the sites into segments and fits a model with a gamma-distributed reference bias,
 * an outlier class and one minor fraction per segment. groupByContig orders the loaded sites and
 * prepare builds the tables and probes from them; both must run, in that order, before
 * segmentIteratively. That loop alternates segmentOnce with fit, and the fitted mean bias shapes
 * the next round's site estimates. The model's likelihoods all go through sumSegments, which works
 * per distinct count pair and reuses what a segment kept from earlier calls. These const methods
 * write shared caches and scratch, so one object must not be evaluated from two threads at once.
 */
#include "algo/cnv/allelic_fraction.h"

#include <algorithm>
#include <boost/math/special_functions/beta.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <unordered_map>
#include <stdexcept>

#include "algo/cnv/cnv_parallel.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/temp_files.h"

namespace {

// lgamma_r leaves the process-wide signgam alone.
double logGamma(double x) {
    int sign;
    return ::lgamma_r(x, &sign);
}

// Taking the larger term out keeps the exponent at or below zero, so nothing overflows and very
// small likelihoods survive: for x = y = -1000 the result is -1000 + log 2, although exp(-1000)
// itself is zero in a double.
double logSumExp2(double x, double y) {
    const double hi = std::max(x, y), lo = std::min(x, y);
    return hi + std::log(1 + std::exp(lo - hi));
}

[[noreturn]] void refuseLine(const char* path, size_t line, const std::string& what) {
    throw std::invalid_argument(std::string("Ill-formed tumor pileup file. ") + path + " line " +
                                std::to_string(line) + ": " + what);
}

// Steady clock, so only differences between two calls mean anything; setting the system time does
// not disturb them.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// logIntegralOverBias with the logs of f and 1 - f and the terms that depend on alpha and beta
// alone given: the same expression, term for term, so the same bits.
inline double logIntegralOverBiasWith(int a, int r, double alpha, double beta, double f, double logF, double log1mF,
                                      double alphaLogBeta, double logGammaAlpha) {
    // Laplace-style approximation of the integral over the bias. The integrand is replaced by a
    // gamma density with the same mode and the same curvature there, whose integral is known. f
    // must lie strictly between 0 and 1, as both logs and the division by 1 - f need it.
    const double n = a + r;
    const double w = (a - alpha + 1) * (1 - f) + beta * f;
    // The positive root of beta(1-f)x^2 + wx - f(alpha+r-1) = 0, which is where the derivative of
    // the log integrand vanishes, so lambda0 is the integrand's mode.
    const double lambda0 = (std::sqrt(w * w + 4 * beta * f * (1 - f) * (alpha + r - 1)) - w) / (2 * beta * (1 - f));
    const double y = (1 - f) / ((1 - f) * lambda0 + f);
    // Second derivative of the log integrand at the mode. The matching gamma has shape rho and
    // rate -kappa * lambda0, which puts its own mode, (rho - 1) / rate, back at lambda0.
    const double kappa = n * y * y - (alpha + r - 1) / (lambda0 * lambda0);
    const double rho = 1 - kappa * lambda0 * lambda0;
    return (-kappa * lambda0 - beta) * lambda0 + alphaLogBeta - logGammaAlpha + a * logF + r * log1mF +
           (alpha + r - rho) * std::log(lambda0) - n * std::log((1 - f) * lambda0 + f) + logGamma(rho) -
           rho * std::log(-kappa * lambda0);
}

// Work below this many likelihood terms (or site lookups) stays on the calling thread: a pool
// task costs more than it saves.
constexpr size_t kParallelTerms = 512;
// Summing a site is one table lookup and one addition, far cheaper than a likelihood term, so many
// more of them are needed before a pool task pays.
constexpr size_t kParallelSites = 20000;

}  // namespace

// Strict reader: a file that cannot be opened or a malformed line throws std::invalid_argument, a
// read failure std::runtime_error. Positions are 1-based in the file and 0-based in the result. A
// null referenceContigs skips the contig check.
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
        // Prefix test for the column header, plus comment lines. An empty line is not skipped: it
        // yields no fields and is refused below.
        if (line.rfind("CONTIG", 0) == 0 || (!line.empty() && (line[0] == '#' || line[0] == '\0'))) continue;
        std::vector<std::string> fields;
        size_t p = 0;
        // Runs of tabs count as one separator, so an empty column does not hold its place and the
        // next value moves up. Columns after the fourth are ignored.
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
        // strtoull sets errno on overflow but does not clear it on success, so a stale value would
        // look like ERANGE below.
        errno = 0;
        const unsigned long long pos = std::strtoull(text, &end, 0);
        // strtoull accepts a sign and wraps negatives, turning "-1" into the largest unsigned
        // value, hence the explicit test of the first character.
        if (end == text || *end != '\0' || text[0] == '-' || text[0] == '+')
            refuseLine(path, lineNo, "position \"" + fields[1] + "\" is not a number");
        // The upper limit is 2^32 because one is subtracted before the value is stored in 32 bits;
        // zero would wrap round to the largest position.
        if (errno == ERANGE || pos > 0x100000000ULL || pos == 0)
            refuseLine(path, lineNo, "position " + fields[1] + " is outside 1 to 4294967296");
        long long ref = 0, alt = 0;
        if (!readWholeInt(fields[2].c_str(), 0, INT_MAX, &ref))
            refuseLine(path, lineNo, "reference count \"" + fields[2] + "\" is not a count");
        if (!readWholeInt(fields[3].c_str(), 0, INT_MAX, &alt))
            refuseLine(path, lineNo, "alternate count \"" + fields[3] + "\" is not a count");
        // Later code divides by the sum of both counts, so a site must have at least one read. The
        // sum is taken in long long and cannot overflow here.
        if (ref + alt == 0) refuseLine(path, lineNo, "a site without reads");
        if (referenceContigs && !referenceContigs->count(contig))
            refuseLine(path, lineNo, "contig " + contig + " is not in the reference");
        const uint32_t position = static_cast<uint32_t>(pos - 1);
        // Within a contig positions must rise strictly, which also refuses duplicates. When the
        // contig changes, the previous name is closed, and meeting a closed name again means its
        // sites are split.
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
    // getline ends the loop alike at end of file and on an input error; only the bad bit tells a
    // truncated read from a complete one.
    if (in.bad()) throw std::runtime_error(err_fmt("Failed to read tumor pileup file %s: %s", path, std::strerror(errno)));
    return out;
}

// Adds the two cases of which allele is the minor one; y is x with f and 1 - f exchanged, so the
// result is symmetric about 0.5 and a search over 0 to 0.5 is enough. For a = 3, r = 1, lambda =
// 1, f = 0.25 it is log(0.1055 + 0.0117) = -2.144.
double siteLogLikelihoodFixedBias(int a, int r, double lambda, double f) {
    const double n = a + r;
    const double x = r * (std::log(f) + std::log(lambda)) + a * std::log(1 - f) - n * std::log(1 - f + f * lambda);
    const double y = r * (std::log(1 - f) + std::log(lambda)) + a * std::log(f) - n * std::log((1 - f) * lambda + f);
    return logSumExp2(x, y);
}

double logIntegralOverBias(int a, int r, double alpha, double beta, double f) {
    return logIntegralOverBiasWith(a, r, alpha, beta, f, std::log(f), std::log(1 - f), alpha * std::log(beta),
                                   logGamma(alpha));
}

AllelicFraction::AllelicFraction() { tieBreak.setRawState(0); }

AllelicFraction::~AllelicFraction() = default;

// Rebuilds sites from loaded, contig by contig in byte order of the names, and keeps the file's
// own order in contigNames. Run prepare again afterwards, since the probes and the cached
// estimates are parallel to sites.
void AllelicFraction::groupByContig() {
    contigNames.clear();
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < loaded.size(); ++i) {
        if (i == 0 || loaded[i].contig != loaded[i - 1].contig) {
            contigNames.push_back(loaded[i].contig);
            // emplace leaves an existing entry alone, so the index stays that of the contig's
            // first run.
            first.emplace(loaded[i].contig, i);
        }
    }
    sortedContigNames = contigNames;
    // Byte order, not numeric: "chr10" comes before "chr2".
    std::sort(sortedContigNames.begin(), sortedContigNames.end(),
              [](const std::string& x, const std::string& y) { return std::strcmp(x.c_str(), y.c_str()) < 0; });
    // A contig met in several runs is listed once (its first run): the sites are read and counted
    // in genome order, so this only drops what a malformed list would repeat.
    sortedContigNames.erase(std::unique(sortedContigNames.begin(), sortedContigNames.end()), sortedContigNames.end());
    sites.clear();
    // Emptying this list makes its length differ from that of sites, which is the sign for later
    // calls to rebuild the count pairs.
    pairOfSite.clear();
    for (const std::string& c : sortedContigNames)
        for (size_t i = first[c]; i < loaded.size() && loaded[i].contig == c; ++i) sites.push_back(loaded[i]);
}

void AllelicFraction::prepare() {
    buildCountPairs();
    probes.clear();
    probes.reserve(sites.size());
    // One probe per site in the same order, covering a single base: position 99 on chr1 becomes
    // [99, 100) named "chr1_99".
    for (const HetCount& s : sites)
        probes.push_back(std::make_unique<NamedInterval>(
            NamedInterval{s.contig.c_str(), s.position, s.position + 1, 0, s.contig + "_" + std::to_string(s.position)}));
    optimizer.set(1000, 0.001, 0.001);
    // The cache has to be empty here, or the next call would hand back the old estimates instead
    // of searching anew over the current sites.
    estimateCache.clear();
    estimateCache = estimateSiteFractions(cachedBias);
    tieBreak.reseed(42);
}

// Returns one minor-allele fraction per site, in site order, for a fixed bias. Only the estimates
// made in prepare are cached; those for another bias are computed at every call.
std::vector<double> AllelicFraction::estimateSiteFractions(double bias) {
    if (!estimateCache.empty() && std::fabs(bias - cachedBias) < 1e-8) return estimateCache;
    if (pairOfSite.size() != sites.size()) buildCountPairs();
    // A site's estimate depends on its counts alone: one search per distinct pair.
    std::vector<double> perPair(countPairs.size());
    // The chunk count is rounded up, so 130 pairs give three chunks, the last with two pairs. Each
    // chunk writes its own slots of perPair, which needs no lock.
    constexpr size_t kPairsPerChunk = 64;
    forEachChunk(pool, (perPair.size() + kPairsPerChunk - 1) / kPairsPerChunk, [&](size_t k) {
        const size_t end = std::min(perPair.size(), (k + 1) * kPairsPerChunk);
        for (size_t q = k * kPairsPerChunk; q < end; ++q) {
            const int a = countPairs[q].alt, r = countPairs[q].ref;
            double f0 = static_cast<double>(a) / (a + r);
            // Folds the observed alternate fraction into the search range: 30 alternate and 10
            // reference reads give 0.75, so the search starts from 0.25.
            if (f0 >= 0.5) f0 = 1 - f0;
            perPair[q] =
                optimizer.optimize([&](double f) { return siteLogLikelihoodFixedBias(a, r, bias, f); }, false, 0, 0.5, f0)
                    .first;
        }
    });
    std::vector<double> out(sites.size());
    for (size_t i = 0; i < sites.size(); ++i) out[i] = perPair[pairOfSite[i]];
    return out;
}

// Numbers the distinct (alt, ref) pairs in order of first appearance and maps each site to its
// pair. The per-segment tables hold these numbers, so they are dropped along with the old
// numbering.
void AllelicFraction::buildCountPairs() const {
    countPairs.clear();
    pairOfSite.assign(sites.size(), 0);
    segmentPairs.clear();
    std::unordered_map<uint64_t, int> index;
    for (size_t i = 0; i < sites.size(); ++i) {
        const int a = sites[i].altCount, r = sites[i].refCount;
        // Alternate count in the high half, reference count in the low half: 3 and 5 give
        // 0x0000000300000005, so two different pairs cannot share a key.
        const uint64_t key = (static_cast<uint64_t>(static_cast<uint32_t>(a)) << 32) | static_cast<uint32_t>(r);
        const auto [it, added] = index.emplace(key, static_cast<int>(countPairs.size()));
        // The three log-gammas give log B(a+1, r+1), the outlier class's likelihood with the
        // fraction integrated evenly over 0 to 1. For a = r = 1 that is log(1/6). They depend on
        // the counts alone, so they are computed once.
        if (added) countPairs.push_back({a, r, logGamma(a + 1.0), logGamma(r + 1.0), logGamma(a + r + 2.0)});
        pairOfSite[i] = it->second;
    }
}

// Fills the table of segment i on first use and whenever its site range has changed. segmentation
// must be set and i must be one of its segments.
AllelicFraction::SegmentPairs& AllelicFraction::pairsOfSegment(size_t i) const {
    if (pairOfSite.size() != sites.size()) buildCountPairs();
    if (segmentPairs.size() <= i) segmentPairs.resize(i + 1);
    SegmentPairs& sp = segmentPairs[i];
    const Subsegment& s = *segmentation->segments[i];
    // The range alone identifies the entry, so a segment that keeps its bounds in a new
    // segmentation also keeps its cached sums. That holds because a change of sites goes through
    // buildCountPairs, which clears the entries.
    if (sp.start == s.start && sp.end == s.end) return sp;
    sp.start = s.start;
    sp.end = s.end;
    sp.hasLast = false;
    sp.hasIntegrals = false;
    sp.pairs.clear();
    sp.slot.clear();
    // An empty segment keeps empty tables and contributes a sum of zero.
    if (s.end <= s.start) return sp;
    if (s.start < 0 || static_cast<size_t>(s.end) > sites.size())
        throw std::logic_error("allele-fraction segment outside the site list");
    // Translates global pair numbers to positions in this segment's own list: sites with pairs 7,
    // 2, 7 give pairs {7, 2} and slot {0, 1, 0}.
    std::vector<int> slotOfPair(countPairs.size(), -1);
    sp.slot.reserve(static_cast<size_t>(s.end - s.start));
    for (int j = s.start; j < s.end; ++j) {
        int& slot = slotOfPair[static_cast<size_t>(pairOfSite[j])];
        if (slot < 0) {
            slot = static_cast<int>(sp.pairs.size());
            sp.pairs.push_back(pairOfSite[j]);
        }
        sp.slot.push_back(slot);
    }
    return sp;
}

// Turns mean and variance of the bias into gamma shape and rate: mu = 1 and sigma2 = 0.1 give
// alpha = beta = 10. Members are initialised in declaration order, so alpha and beta must be
// declared ahead of the terms built from them. The inlier weight is halved between the two
// orientations: pi = 0.01 leaves 0.495 each.
AllelicFraction::Parameters::Parameters(double mu, double sigma2, double pi)
    : mu(mu),
      sigma2(sigma2),
      pi(pi),
      alpha(mu * mu / sigma2),
      beta(mu / sigma2),
      alphaLogBeta(alpha * std::log(beta)),
      logGammaAlpha(logGamma(alpha)),
      logHalfInlier(std::log((1 - pi) / 2)),
      logPi(std::log(pi)) {}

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
    // The third column is the 0-based position of the last site inside the segment, since end is
    // one past it; this needs segments with at least one site.
    for (const auto& s : segmentation->segments)
        std::fprintf(out.get(), "%s\t%u\t%u\t%d\n", s->contig.c_str(), sites[s->start].position,
                     sites[s->end - 1].position, s->count);
    out.commit();
}

// One segmentation pass over estimates made with the current mean bias. The counter rises first,
// so both debug files of a pass carry the same number.
void AllelicFraction::segmentOnce() {
    ++segmentationCount;
    std::vector<double> signal = estimateSiteFractions(meanBias);
    if (debugLevel != 0) writeDebugSignal(signal);
    // The old result is released before the new one is built, and the new one is stored only after
    // segment() returns; if anything in between throws, segmentation stays empty.
    segmentation.reset();
    std::vector<NamedInterval*> list;
    list.reserve(probes.size());
    for (auto& p : probes) list.push_back(p.get());
    auto segs = std::make_unique<Segments>(list, signal.data());
    segs->name = algoName;
    if (segmentationRandom) segs->useRandom(segmentationRandom);
    segs->usePool(pool);
    segs->prepare(true, true);
    // The log2 step drops probes that are not positive; site i must stay probe i.
    if (segs->count != static_cast<int>(sites.size()))
        throw std::runtime_error(algoName + ": " + std::to_string(sites.size() - segs->count) +
                                 " heterozygous sites have no usable allele-fraction estimate.");
    segs->segment();
    segmentation = std::move(segs);
    if (debugLevel != 0) writeDebugSegments();
}

// Segments and refits in turn until a segmentation recurs or maxIterations is reached. It always
// segments at least once. No refit follows the last segmentation, so segmentFractions may not
// match it; call fit before using them together.
void AllelicFraction::segmentIteratively(int maxIterations) {
    const double begin = nowSeconds();
    std::vector<std::vector<int>> history;
    for (int k = 1;; ++k) {
        segmentOnce();
        std::vector<int> signature;
        // The last segment's end is left out of the signature, and the form s + 1 < size keeps an
        // empty list from wrapping the unsigned size.
        for (size_t s = 0; s + 1 < segmentation->segments.size(); ++s) signature.push_back(segmentation->segments[s]->end);
        if (progress)
            std::fprintf(stderr, "%s: SNP segmentation round %d: %u segments (%.1f s)\n", algoName.c_str(), k,
                         static_cast<unsigned>(segmentation->segments.size()), nowSeconds() - begin);
        // Comparing with every earlier round, not just the previous one, also stops a cycle such
        // as A, B, A.
        if (std::find(history.begin(), history.end(), signature) != history.end()) {
            // meanBias has not changed since the pass above, so this extra pass works on the same
            // site estimates; it does take a new number in the debug file names.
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

// Starting fractions for fit, from the expected number of minor-allele reads per segment. Segments
// without sites keep 0.5, and no segmentation gives an empty list.
void AllelicFraction::initialSegmentFractions() {
    const size_t n = segmentation ? segmentation->segments.size() : 0;
    segmentFractions.assign(n, 0.5);
    for (size_t i = 0; i < n; ++i) {
        const Subsegment& s = *segmentation->segments[i];
        if (s.end <= s.start) continue;
        double m = 0, total = 0;
        for (int j = s.start; j < s.end; ++j) {
            const int a = sites[j].altCount, r = sites[j].refCount;
            // Posterior probability, under a flat prior, that the alternate fraction is below one
            // half, meaning the alternate allele is the minor one. It weights which count goes
            // into m.
            const double p = boost::math::ibeta(a + 1.0, r + 1.0, 0.5);
            m += (1 - p) * r + p * a;
            total += a + r;
        }
        // The added 1 and 2 pull small segments towards 0.5. A single site with 0 alternate and 2
        // reference reads has p = 0.875 and m = 0.25, so the start is 1.25 / 4 = 0.3125.
        segmentFractions[i] = (1 + m) / (total + 2);
    }
}

namespace {

// Cache keys are compared as bits, so a hit means exactly the same argument; a NaN also matches
// itself, which operator== would deny. memcpy is the defined way to read the representation.
uint64_t bitsOf(double x) {
    uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Two doubles side by side: the integrals at f (lane 0) and at 1 - f (lane 1) of one count pair
// take the same steps, so they go through the arithmetic together. Packed adds, multiplies,
// divisions and square roots round each lane exactly as the scalar operations do.
using Lanes = double __attribute__((vector_size(16)));

inline Lanes sqrtLanes(Lanes x) {
#if defined(__SSE2__)
    return reinterpret_cast<Lanes>(_mm_sqrt_pd(reinterpret_cast<__m128d>(x)));
#else
    return Lanes{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

// A segment's fraction under one parameter set: what logIntegralOverBiasWith derives from f, 1 - f
// and beta alone, per orientation (lane 0 the alternate allele minor at f, lane 1 at g = 1 - f).
// Each value is formed as that expression forms it, so the integrals keep their bits.
struct Orientations {
    Orientations(double f, double beta)
        : Orientations(Lanes{f, 1 - f}, beta) {}
    // Lane 1 of oneMinusF is 1 - (1 - f), which rounding can make differ from f, and that is what
    // the scalar expression gets when called with 1 - f. Replacing it by f would change the last
    // bits.
    Orientations(Lanes f, double beta)
        : f(f),
          oneMinusF(1 - f),
          betaF(beta * f),
          fourBetaF(4 * beta * f * oneMinusF),
          twoBeta(2 * beta * oneMinusF),
          logF(Lanes{std::log(f[0]), std::log(f[1])}),
          log1mF(Lanes{std::log(oneMinusF[0]), std::log(oneMinusF[1])}) {}
    Lanes f, oneMinusF, betaF, fourBetaF, twoBeta, logF, log1mF;
};

// logIntegralOverBiasWith at both orientations for `count` count pairs (at most kTermBlock): the
// arithmetic of all pairs first, then the library's logarithms and log-gamma, then the sums, each
// step in the expression's own order. Working on a block of pairs lets the long divisions and
// square roots of different pairs overlap.
constexpr size_t kTermBlock = 32;

template <class PairAt>
void integralsAtBothOrientations(const PairAt& pairAt, size_t count, double alpha, double beta, double alphaLogBeta,
                                 double logGammaAlpha, const Orientations& o, double* minor, double* major) {
    // Fixed stack arrays, so count must not exceed kTermBlock; the caller caps its blocks
    // accordingly.
    Lanes lambda0[kTermBlock], s[kTermBlock], rho[kTermBlock], negKL[kTermBlock], part[kTermBlock],
        coef[kTermBlock], n[kTermBlock];
    for (size_t q = 0; q < count; ++q) {
        const auto& c = pairAt(q);
        const double a = c.alt, r = c.ref;
        const double alphaR = alpha + r;
        const Lanes ar1 = Lanes{1, 1} * (alphaR - 1);
        const Lanes nq = Lanes{1, 1} * (a + r);
        const Lanes w = (a - alpha + 1) * o.oneMinusF + o.betaF;
        const Lanes l0 = (sqrtLanes(w * w + o.fourBetaF * ar1) - w) / o.twoBeta;
        const Lanes sq = o.oneMinusF * l0 + o.f;
        const Lanes y = o.oneMinusF / sq;
        const Lanes kappa = nq * y * y - ar1 / (l0 * l0);
        const Lanes rq = 1 - kappa * l0 * l0;
        const Lanes head = (-kappa * l0 - beta) * l0;
        lambda0[q] = l0;
        s[q] = sq;
        rho[q] = rq;
        negKL[q] = -kappa * l0;
        // The part of the sum that needs no logarithm of this pair's own values. Terms are added
        // left to right as in the scalar form, because regrouping a floating-point sum changes its
        // rounding.
        part[q] = head + alphaLogBeta - logGammaAlpha + a * o.logF + r * o.log1mF;
        coef[q] = alphaR - rq;
        n[q] = nq;
    }
    for (size_t q = 0; q < count; ++q) {
        for (int k = 0; k < 2; ++k) {
            const double l1 = std::log(lambda0[q][k]), l2 = std::log(s[q][k]), l3 = std::log(negKL[q][k]);
            const double v = part[q][k] + coef[q][k] * l1 - n[q][k] * l2 + logGamma(rho[q][k]) - rho[q][k] * l3;
            (k == 0 ? minor : major)[q] = v;
        }
    }
}

// exp(x - m) where m is the largest of the terms: exactly 1 for the term that is m.
inline double expBelow(double x, double m) {
    const double d = x - m;
    return d == 0 ? 1.0 : std::exp(d);
}

}  // namespace

// Sums the log likelihood of the given segments at the given fractions in three steps: classify
// each segment against its cache, compute terms for the needed count pairs, then add them up per
// site. A segment may appear in which only once, since its cached integrals are written in place,
// possibly by several threads. An empty selection gives 0.
double AllelicFraction::sumSegments(const Parameters& p, const int* which, const double* fractions, size_t count) const {
    // REPEAT reuses the whole sum, NEW_PI keeps the costly integrals because they do not depend on
    // pi, and NEW computes everything. A search over the outlier probability thus runs mostly on
    // NEW_PI.
    enum Kind { REPEAT, NEW_PI, NEW };
    termOffsets.assign(count + 1, 0);
    termKind.assign(count, NEW);
    segmentSums.resize(count);
    size_t siteCount = 0;
    // Done entirely on the calling thread, so the tables are filled and sized before any pool task
    // reads them.
    for (size_t k = 0; k < count; ++k) {
        SegmentPairs& sp = pairsOfSegment(static_cast<size_t>(which[k]));
        const uint64_t key[4] = {bitsOf(p.mu), bitsOf(p.sigma2), bitsOf(p.pi), bitsOf(fractions[k])};
        size_t terms = sp.pairs.size();
        if (sp.hasLast && std::equal(key, key + 4, sp.lastKey)) {
            termKind[k] = REPEAT;
            segmentSums[k] = sp.lastSum;
            terms = 0;
        } else if (sp.hasIntegrals && key[0] == sp.integralKey[0] && key[1] == sp.integralKey[1] &&
                   key[3] == sp.integralKey[2]) {
            termKind[k] = NEW_PI;
        } else {
            // Marked invalid before the arrays are overwritten and valid again only at the end, so
            // an exception in between cannot leave half-written integrals in use.
            sp.hasIntegrals = false;
            sp.minorIntegral.resize(terms);
            sp.majorIntegral.resize(terms);
        }
        // Running offsets into termScratch; a repeated segment takes no room. Term counts 3, 0, 2
        // give offsets 0, 3, 3, 5.
        termOffsets[k + 1] = termOffsets[k] + terms;
        if (terms > 0) siteCount += sp.slot.size();
    }
    std::vector<Orientations> orientations;
    orientations.reserve(count);
    for (size_t k = 0; k < count; ++k) orientations.emplace_back(fractions[k], p.beta);
    const size_t terms = termOffsets[count];
    termScratch.resize(terms);
    // The site term of segmentLogLikelihood: outlier, alternate allele minor, alternate allele major;
    // in blocks that stay inside one segment.
    auto fillTerms = [&](size_t from, size_t to) {
        // Finds the segment that holds term `from`, stepping over empty ranges: with offsets 0, 3,
        // 3, 5 and from = 3 it lands on segment 2, not 1.
        const auto after = std::upper_bound(termOffsets.begin(), termOffsets.end(), from);
        size_t k = static_cast<size_t>(after - termOffsets.begin()) - 1;
        for (size_t t = from; t < to;) {
            while (t >= termOffsets[k + 1]) ++k;
            SegmentPairs& sp = segmentPairs[static_cast<size_t>(which[k])];
            const size_t q0 = t - termOffsets[k];
            // A block ends at the array limit, the end of this chunk or the end of the segment,
            // whichever comes first. Two chunks may share a segment but write separate parts of
            // its integral arrays.
            const size_t block = std::min({kTermBlock, to - t, termOffsets[k + 1] - t});
            const int* pairs = sp.pairs.data() + q0;
            if (termKind[k] == NEW)
                integralsAtBothOrientations([&](size_t q) -> const CountPair& { return countPairs[pairs[q]]; }, block,
                                            p.alpha, p.beta, p.alphaLogBeta, p.logGammaAlpha, orientations[k],
                                            sp.minorIntegral.data() + q0, sp.majorIntegral.data() + q0);
            for (size_t q = 0; q < block; ++q) {
                const CountPair& c = countPairs[pairs[q]];
                const double outlier = p.logPi + c.logGammaAlt + c.logGammaRef - c.logGammaAll;
                const double minor = p.logHalfInlier + sp.minorIntegral[q0 + q];
                const double major = p.logHalfInlier + sp.majorIntegral[q0 + q];
                const double m = std::max({outlier, minor, major});
                // The largest of the three is taken out, so the argument of the logarithm stays
                // between 1 and 3 and at least one term does not underflow.
                termScratch[t + q] = m + std::log(expBelow(outlier, m) + expBelow(minor, m) + expBelow(major, m));
            }
            t += block;
        }
    };
    const bool parallel = runsParallel(pool);
    const size_t workers = parallel ? pool->worker_count() : 1;
    // Between one chunk and four per worker: 5000 terms and two workers would give 9 and are cut
    // to 8. The bounds k * terms / termChunks leave no gap or overlap; 10 terms in 3 chunks split
    // at 0, 3, 6, 10.
    const size_t termChunks = parallel ? std::clamp<size_t>(terms / kParallelTerms, 1, 4 * workers) : 1;
    forEachChunk(pool, termChunks, [&](size_t k) { fillTerms(k * terms / termChunks, (k + 1) * terms / termChunks); });

    // Each segment adds its sites in order; segments go to chunks of about equal site counts.
    auto sumSegment = [&](size_t k) {
        if (termKind[k] == REPEAT) return;
        const SegmentPairs& sp = segmentPairs[static_cast<size_t>(which[k])];
        const double* table = termScratch.data() + termOffsets[k];
        double sum = 0;
        // A pair shared by several sites is added once per site rather than multiplied by its
        // count, which would round differently.
        for (int slot : sp.slot) sum += table[slot];
        segmentSums[k] = sum;
    };
    if (!parallel || count < 2 || siteCount < kParallelSites) {
        for (size_t k = 0; k < count; ++k) sumSegment(k);
    } else {
        std::vector<size_t> bounds{0};
        // Aims at about two chunks per worker: 40000 sites and four workers give a share of 5001.
        // A chunk closes once it reaches the share, and the last segment always closes one.
        const size_t share = siteCount / (2 * workers) + 1;
        size_t held = 0;
        for (size_t k = 0; k < count; ++k) {
            if (termKind[k] != REPEAT) held += segmentPairs[static_cast<size_t>(which[k])].slot.size();
            if (held >= share || k + 1 == count) {
                bounds.push_back(k + 1);
                held = 0;
            }
        }
        forEachChunk(pool, bounds.size() - 1, [&](size_t c) {
            for (size_t k = bounds[c]; k < bounds[c + 1]; ++k) sumSegment(k);
        });
    }
    // Keys are stored only now, when the sums and integrals they vouch for are complete.
    for (size_t k = 0; k < count; ++k) {
        SegmentPairs& sp = segmentPairs[static_cast<size_t>(which[k])];
        if (termKind[k] == NEW) {
            sp.hasIntegrals = true;
            sp.integralKey[0] = bitsOf(p.mu);
            sp.integralKey[1] = bitsOf(p.sigma2);
            sp.integralKey[2] = bitsOf(fractions[k]);
        }
        sp.hasLast = true;
        sp.lastKey[0] = bitsOf(p.mu);
        sp.lastKey[1] = bitsOf(p.sigma2);
        sp.lastKey[2] = bitsOf(p.pi);
        sp.lastKey[3] = bitsOf(fractions[k]);
        sp.lastSum = segmentSums[k];
    }
    if (count == 1) return segmentSums[0];
    double total = 0;
    // Added in the order of the selection on one thread, so the total does not depend on how the
    // work was split.
    for (size_t k = 0; k < count; ++k) total += segmentSums[k];
    return total;
}

double AllelicFraction::segmentLogLikelihood(int i, double mu, double sigma2, double pi, double f) const {
    const Parameters p(mu, sigma2, pi);
    return sumSegments(p, &i, &f, 1);
}

// segmentFractions must have been set for the current segmentation, as index i is used for both.
double AllelicFraction::totalLogLikelihood(double mu, double sigma2, double pi) const {
    std::vector<int> which(segmentFractions.size());
    for (size_t i = 0; i < which.size(); ++i) which[i] = static_cast<int>(i);
    return sumSegments(Parameters(mu, sigma2, pi), which.data(), segmentFractions.data(), which.size());
}

// A NaN fraction leaves its segment out of the sum; the others keep their own segment index.
double AllelicFraction::sumOfSegmentLogLikelihoods(double mu, double sigma2, double pi,
                                                   const std::vector<double>& fractions) const {
    std::vector<int> which;
    std::vector<double> chosen;
    for (size_t i = 0; i < fractions.size(); ++i) {
        if (std::isnan(fractions[i])) continue;
        which.push_back(static_cast<int>(i));
        chosen.push_back(fractions[i]);
    }
    return sumSegments(Parameters(mu, sigma2, pi), which.data(), chosen.data(), which.size());
}

// One-dimensional search from 0 to 5, starting at the current value with all else held fixed. Like
// its siblings below it returns the optimum without storing it.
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

// Given the three shared parameters, a segment's likelihood depends only on its own fraction, so
// each can be searched alone on its own sites.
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

// Restarts from fixed values at every call, so earlier fits have no influence on the starting
// point. Returns the last change in total log likelihood, which is below 0.5 unless the 50-round
// limit ended the loop.
double AllelicFraction::fit() {
    meanBias = 1.0;
    biasVariance = 0.1;
    outlierProbability = 0.01;
    cachedBias = 1.0;
    initialSegmentFractions();
    double previous = totalLogLikelihood(meanBias, biasVariance, outlierProbability);
    for (int k = 1;; ++k) {
        // The three searches all see the previous round's parameters, because the results are
        // stored only after the last one; storing each at once would change the path of the fit.
        const double mu = maximiseMeanBias();
        const double sigma2 = maximiseBiasVariance();
        const double pi = maximiseOutlierProbability();
        meanBias = mu;
        biasVariance = sigma2;
        outlierProbability = pi;
        // Runs after the parameters are stored, so the fractions are fitted to this round's
        // values.
        segmentFractions = maximiseSegmentFractions();
        const double current = totalLogLikelihood(meanBias, biasVariance, outlierProbability);
        // At least two rounds are run, and the change compared is the one between two completed
        // rounds.
        if (k > 1 && (std::fabs(current - previous) < 0.5 || k == 50)) return std::fabs(current - previous);
        previous = current;
    }
}
