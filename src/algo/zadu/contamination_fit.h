// The statistics of the contamination estimate: the site model, the trim probability and the fit of
// one category's sites on the grid of contamination fractions.
//
// At a site where the sample is homozygous for the population's minor allele, a read of the sample
// shows that allele unless a sequencing error occurs; a read of a contaminating individual carries
// the minor allele with the population's minor allele frequency and the major allele otherwise.
// Grid point j of n stands for the fraction c_j = 1 - j / n (point 0 is 100%, point n - 1 is 100 / n
// percent; 0 is not on the grid).
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

// ceil(100 / precision) + 1 points; precision in (0, 100].
int contaminationGridSize(double precision);

// One counted base at a site: 0..3 for A, C, G, T, with its quality.
struct CountedBase {
    uint8_t code;
    uint8_t quality;
};

struct PopulationAlleles {
    char major = 0;
    char minor = 0;
    double maf = 0;
};

// The log terms of the site model for one allele side, error probability and minor allele
// frequency: n values, one per grid point, the same at every site that shares the three. A
// population's frequencies repeat from site to site, and a site's bases have a few dozen qualities,
// so a worker keeps the vectors it has made instead of taking n logarithms per quality at every
// site. It forgets them all once they hold `capacity` values, which bounds its memory when every
// site has a frequency of its own. Not guarded: one per thread.
class SiteTermCache {
public:
    enum Side : uint8_t { MINOR = 0, MAJOR = 1 };
    explicit SiteTermCache(size_t capacity = size_t(1) << 18) : capacity(capacity) {}
    // The n terms of (side, e, maf), made on first use; valid until the cache next forgets.
    const double* terms(Side side, double e, double maf, int n);
    size_t size() const { return entries.size(); }

private:
    struct Entry {
        uint64_t mafBits, errorBits;
        Side side;
        std::vector<double> values;
    };
    size_t capacity;
    size_t held = 0;  // values in entries
    int gridSize = 0;
    std::vector<Entry> entries;
    std::vector<uint32_t> slots;  // open addressing over entries: index + 1, 0 when empty
};

// A site's counted bases as its likelihood uses them: per allele side and quality, how many, in
// the order the terms are added (quality ascending, the minor allele before the major). Bases of
// neither allele add nothing.
struct SiteTerm {
    uint64_t count;
    uint8_t quality;
    SiteTermCache::Side side;
};
std::vector<SiteTerm> siteTerms(const std::vector<CountedBase>& bases, const PopulationAlleles& pop);

// Adds the natural-log likelihood of the site's terms at every grid point to ll[0..n). errorTable[q]
// is the error probability of quality q (entry 0 is 1). With a cache the log terms come from it;
// the sums are the same to the bit.
void addSiteLogLikelihoods(const std::vector<SiteTerm>& terms, double maf, int n, const double* errorTable,
                           double* ll, SiteTermCache* cache = nullptr);

// The population fit figure of a site (a trace figure only): n ln(e) per minor and n ln(maf + e)
// per major base.
double sitePopulationFit(const std::vector<SiteTerm>& terms, double maf, int n, const double* errorTable);

// Both of the above from the counted bases (ll sized n).
void siteLogLikelihoods(const std::vector<CountedBase>& bases, const PopulationAlleles& pop, int n,
                        const double* errorTable, std::vector<double>& ll, double& populationFit,
                        SiteTermCache* cache = nullptr);

// The probability, under a uniform prior on the share f of major-allele bases, that f >= 0.5:
// 1 - I_0.5(major + 1, minor + 1). A site without counted bases gives 0.5.
double trimProbability(uint64_t majorCount, uint64_t minorCount);

// Sites at the front of the list (sorted by p, descending) to trim: at most floor(N * trimFrac),
// and only while p >= trimThresh.
int trimmedSiteCount(const std::vector<double>& sortedP, double trimFrac, double trimThresh);

// Grid indexes of the 95% interval around maxIndex of the normalised posterior P.
struct GridInterval {
    size_t low;   // L <= maxIndex
    size_t high;  // R >= maxIndex
};
GridInterval confidenceInterval(const std::vector<double>& posterior, size_t maxIndex);

// The estimate from the summed log-likelihoods S of the kept sites: the first grid point of the
// largest sum, the normalised posterior, the interval, in percent.
struct ContaminationEstimate {
    size_t maxIndex = 0;
    double total = 0;  // sum of exp(S - S[max]) before normalising
    std::vector<double> posterior;
    double contamination = 0, low = 0, high = 0;
};
ContaminationEstimate estimateContamination(const std::vector<double>& summed);
