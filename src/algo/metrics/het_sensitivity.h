#pragma once
// The theoretical heterozygous SNP sensitivity of a run: the expected share of heterozygous sites
// whose alternate-allele bases sum to a quality above a log-odds threshold, given the run's
// distributions of depth and of base quality. Sums of qualities are sampled with a fixed-seed
// JavaUtil::Random, so the result is the same on every run with the same inputs.
#include <cstdint>
#include <vector>

#include "base/java_random.h"

// Draws quality indexes in proportion to their weights by rejection sampling. Each attempt takes
// a uniform u1 for the index and a uniform u2 for the acceptance test (four generator steps, also
// when the index has no weight and u2 is not looked at), so attempt k starts at a state known in
// advance. Attempts are therefore evaluated in batches, several at a time, and the generator is
// left exactly where drawing one attempt after the other would leave it.
//
// A batch is evaluated in AVX-512 registers where the processor has them (same bits as the
// scalar evaluation, which allowVector false forces).
class QualitySampler {
public:
    QualitySampler(const std::vector<double>& weights, JavaUtil::Random& random, bool allowVector = true);
    // Whether this processor can evaluate batches in vector registers.
    static bool vectorAvailable();
    // A quality index; 0 after 600 rejected attempts.
    int32_t draw();

private:
    void fillBatch(uint64_t startState);

    std::vector<double> accept;
    JavaUtil::Random& random;
    bool useVector;  // batches in AVX-512 registers
    // The accepted attempts of the batch of attempts from batchStart on, in order, with a sentinel
    // (the entries after it are scratch). Written as one 64-bit word each: the attempt in the low
    // half, the index in the high (the layout of this struct on a little-endian processor).
    struct Accepted {
        uint32_t attempt;
        int32_t index;
    };
    std::vector<Accepted> accepted;
    uint64_t batchStart = 0;
    size_t next = 0;          // the batch's first attempt not yet used
    size_t nextAccepted = 0;  // the first entry of `accepted` at or after it
    // Where the batch left the generator; another user moving it makes the batch stale.
    uint64_t expectedState = 0;
    bool haveBatch = false;
};

// qualityShares: index = phred quality; depthShares: index = depth (only the first 1001 are
// used). A sample size of 0 or less gives 0.
double theoreticalHetSensitivity(const std::vector<double>& qualityShares, const std::vector<double>& depthShares,
                                 int32_t sampleSize, double logOddsThreshold);
