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

// The natural-log likelihood of the site's counted bases at every grid point (added to `ll`,
// sized n), and the population fit figure (a trace figure only). errorTable[q] is the error
// probability of quality q (entry 0 is 1).
void siteLogLikelihoods(const std::vector<CountedBase>& bases, const PopulationAlleles& pop, int n,
                        const double* errorTable, std::vector<double>& ll, double& populationFit);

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
