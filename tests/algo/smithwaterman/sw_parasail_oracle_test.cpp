// Scores of the aligners against parasail, an independent implementation of the same affine
// recurrences, on random related pairs.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>

#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_test_util.h"

#ifdef MORVATEL_HAVE_PARASAIL
#include <parasail.h>
#endif

using namespace SMITHWATERMAN;

namespace {

#ifdef MORVATEL_HAVE_PARASAIL

using ParasailFn = parasail_result_t* (*)(const char*, int, const char*, int, int, int,
                                          const parasail_matrix_t*);

int parasailScore(ParasailFn fn, const std::string& ref, const std::string& read,
                  const SWParameters& p, const parasail_matrix_t* matrix) {
    // parasail's first sequence is the query (our read), the second the database (our reference);
    // its penalties are positive and a gap of length L costs open + (L-1) * extend.
    parasail_result_t* r = fn(read.data(), static_cast<int>(read.size()), ref.data(),
                              static_cast<int>(ref.size()), -p.gapOpen, -p.gapExtend, matrix);
    const int score = parasail_result_get_score(r);
    parasail_result_free(r);
    return score;
}

int ourScore(bool clamp, int strategy, const std::string& ref, const std::string& read,
             const SWParameters& p) {
    SWPairwiseAlignment sw(clamp, strategy);
    Cigar cigar;
    SWResult r;
    r.cigar = &cigar;
    sw.align(&r, ref.data(), static_cast<int>(ref.size()), read.data(),
             static_cast<int>(read.size()), &p, nullptr, 0);
    return r.score;
}

TEST(ParasailOracle, ScoresMatchOnRandomPairs) {
    const SWParameters sets[] = {defaultSWParameters, {1, -4, -6, -1}, {25, -50, -110, -6}};
    parasail_matrix_t* matrices[3];
    for (int k = 0; k < 3; ++k)
        matrices[k] = parasail_matrix_create("ACGTN", sets[k].match, sets[k].mismatch);
    std::mt19937 rng(2024);
    std::uniform_int_distribution<int> len(1, 80);
    std::uniform_real_distribution<double> rate(0, 0.5);
    for (int n = 0; n < swtest::kRandomPairs; ++n) {
        const std::string ref = swtest::randomSeq(rng, len(rng), n % 4 ? "ACGT" : "ACGTN");
        std::string read = n % 7 == 0 ? swtest::randomSeq(rng, len(rng))
                                      : swtest::mutate(rng, ref, rate(rng));
        if (n % 5 == 0) read = read.substr(read.size() / 3);
        const int k = n % 3;
        const SWParameters& p = sets[k];
        const parasail_matrix_t* m = matrices[k];
        SCOPED_TRACE(ref + " " + read + " set " + std::to_string(k));
        // GLOBAL: both sequences end to end.
        ASSERT_EQ(ourScore(false, GLOBAL, ref, read, p), parasailScore(parasail_nw, ref, read, p, m));
        // SOFTCLIP and ABSORB: all four ends free. Our end-cell scans also take the border
        // cells, where the whole read is left out at score 0; parasail's do not.
        const int sg = std::max(0, parasailScore(parasail_sg, ref, read, p, m));
        ASSERT_EQ(ourScore(false, SOFTCLIP, ref, read, p), sg);
        ASSERT_EQ(ourScore(false, ABSORB, ref, read, p), sg);
        // SEMIGLOBAL: only the reference's end is free (and the read may be one insertion
        // before the reference, the border cell parasail's scan leaves out).
        const int wholeReadGap = p.gapOpen + (static_cast<int>(read.size()) - 1) * p.gapExtend;
        ASSERT_EQ(ourScore(false, SEMIGLOBAL, ref, read, p),
                  std::max(wholeReadGap, parasailScore(parasail_sg_de, ref, read, p, m)));
        // LOCAL on the floored fill.
        ASSERT_EQ(ourScore(true, LOCAL, ref, read, p), parasailScore(parasail_sw, ref, read, p, m));
    }
    for (auto* m : matrices) parasail_matrix_free(m);
}

#else

TEST(ParasailOracle, ScoresMatchOnRandomPairs) {
    FAIL() << "the oracle library parasail was not found when the build was configured "
              "(scripts/install-deps.sh installs libparasail-dev; then configure again)";
}

#endif

}  // namespace
