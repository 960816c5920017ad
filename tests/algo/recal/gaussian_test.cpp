// The mixture components: density terms, inversion and its failure, regularisation, the
// maximisation step's chunking and prior terms, random starts and the text dump.
// concurrency tests: GaussianMaximize.SameBitsOnAnyPool:GaussianMaximize.BlockSumsIgnoreThePartSize
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "algo/recal/gaussian.h"
#include "base/coop/thread_coop.h"
#include "base/java_random.h"
#include "support/test_files.h"

namespace {

UMatrix identity(size_t n) { return boost::numeric::ublas::identity_matrix<double>(n); }

// Fills in the coordinates alone; the remaining members of Datum keep their defaults.
Datum row(std::vector<double> x) {
    Datum d;
    d.x = std::move(x);
    return d;
}

// dump writes to a FILE*, so a memory stream catches its text. buf and len are settled only once
// the stream is closed, which is why fclose comes before the copy. The buffer belongs to the
// caller and is freed here.
std::string dumpOf(const MultivariateGaussian& g, const char* prefix) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* f = open_memstream(&buf, &len);
    g.dump(f, prefix);
    std::fclose(f);
    std::string s(buf, len);
    std::free(buf);
    return s;
}

TEST(GaussianDensity, IdentityInTwoDimensions) {
    MultivariateGaussian g(2);
    g.sigma = identity(2);
    g.mu[0] = 1.5;
    g.mu[1] = -2;
    // Has to follow any change to sigma: it computes the inverse and the normalising term that
    // evaluateDatumLog10 reads.
    g.prepareEvaluation();
    // With determinant 1 and two dimensions the term is -log10(2 pi).
    EXPECT_DOUBLE_EQ(g.cachedDenomLog10, -0.798179868358115);
    // A row at the mean scores exactly the normalising term; one at distance 1 loses log10(e)/2.
    EXPECT_EQ(g.evaluateDatumLog10(row({1.5, -2})), g.cachedDenomLog10);
    // The exponent is -1/2 at distance 1, and log10(exp(-1/2)) is -0.2171.
    EXPECT_DOUBLE_EQ(g.evaluateDatumLog10(row({1.5, -1})), -0.798179868358115 - 0.21714724095162588);
    EXPECT_DOUBLE_EQ(g.evaluateDatumLog10(row({0.5, -2})), -0.798179868358115 - 0.21714724095162588);
    // The same density from first principles for a correlated covariance.
    g.sigma(0, 0) = 2;
    g.sigma(1, 1) = 3;
    g.sigma(0, 1) = g.sigma(1, 0) = 1;
    // Repeated because sigma changed; without it the row below would be scored with the identity's
    // inverse and determinant.
    g.prepareEvaluation();
    const double det = 5, dx = 0.5, dy = 1;  // inverse = [[3,-1],[-1,2]] / 5
    // With dx = 0.5 and dy = 1 this is (0.75 - 1 + 2) / 5 = 0.35.
    const double q = (3 * dx * dx - 2 * dx * dy + 2 * dy * dy) / det;
    EXPECT_NEAR(g.evaluateDatumLog10(row({2, -1})), std::log10(std::exp(-q / 2) / (2 * M_PI * std::sqrt(det))), 1e-14);
}

TEST(GaussianDensity, ZeroDimensions) {
    MultivariateGaussian g(0);
    g.prepareEvaluation();
    // An empty covariance has determinant 1 and there is no factor of 2 pi, so the log density is
    // exactly 0 for the empty row.
    EXPECT_EQ(g.cachedDenomLog10, 0.0);
    EXPECT_EQ(g.evaluateDatumLog10(row({})), 0.0);
}

TEST(GaussianInverse, SingularMatrixIsAnErrorNamingTheComponent) {
    MultivariateGaussian g(2);
    g.index = 3;
    g.sigma(0, 0) = g.sigma(0, 1) = g.sigma(1, 0) = g.sigma(1, 1) = 1;  // rank 1
    // A recognisable inverse planted beforehand. The checks at the end of the test find it
    // unchanged, which shows that a failed inversion writes nothing into it.
    g.sigmaInverse = identity(2);
    EXPECT_EQ(testsupport::errorOf([&] { g.invertSigma(); }), "Singular matrix (Gaussian component 3)");
    // A std::runtime_error, so the driver's handlers catch it; the old inverse stays.
    EXPECT_THROW(g.prepareEvaluation(), std::runtime_error);
    EXPECT_EQ(g.sigmaInverse(0, 0), 1);
    EXPECT_EQ(g.sigmaInverse(0, 1), 0);
}

TEST(GaussianRegularize, Cases) {
    // probSum 0: floored, sigma becomes ridge x identity, and it factorises at once.
    MultivariateGaussian empty(3);
    empty.probSum = 0;
    // Off-diagonal values that must vanish: an emptied component gets a fresh matrix, not a ridge
    // added to the old one.
    empty.sigma(0, 1) = empty.sigma(1, 0) = 5;
    EXPECT_TRUE(empty.regularize(1e-4));
    EXPECT_EQ(empty.probSum, 1e-10);
    for (size_t i = 0; i < 3; ++i)
        for (size_t j = 0; j < 3; ++j) EXPECT_EQ(empty.sigma(i, j), i == j ? 1e-4 : 0.0);
    // The inverse of a 1e-4 ridge is 1e4 on the diagonal, so regularize leaves sigmaInverse filled
    // in as well.
    EXPECT_NEAR(empty.sigmaInverse(2, 2), 1e4, 1e-8);

    // A diagonal entry of -1.5 ridges needs two additions: the third attempt succeeds with n = 3;
    // with n = 2 the attempts run out, the corrected matrix is still inverted, and false says so.
    struct Case {
        int n;
        bool result;
    } cases[] = {{3, true}, {2, false}};
    for (const Case& c : cases) {
        // The dimension is also the number of attempts, so n = 3 and n = 2 differ only in whether
        // a third attempt is left.
        MultivariateGaussian g(c.n);
        // A positive weight keeps the component off the floored path tested above.
        g.probSum = 1;
        g.sigma = identity((size_t)c.n);
        g.sigma((size_t)c.n - 1, (size_t)c.n - 1) = -1.5;
        EXPECT_EQ(g.regularize(1.0), c.result) << "n = " << c.n;
        // The last diagonal entry goes -1.5, -0.5, 0.5 as the ridge of 1 is added twice. Both
        // values of n end at the same matrix and differ only in the returned flag.
        EXPECT_EQ(g.sigma((size_t)c.n - 1, (size_t)c.n - 1), 0.5) << "n = " << c.n;
        // The ridge goes onto the whole diagonal, so the healthy entry moves from 1 to 3 as well.
        EXPECT_EQ(g.sigma(0, 0), 3.0) << "n = " << c.n;
        EXPECT_DOUBLE_EQ(g.sigmaInverse((size_t)c.n - 1, (size_t)c.n - 1), 2.0) << "n = " << c.n;
    }
}

TEST(GaussianRandom, StartsFromTheSharedGenerator) {
    // Two generators with one seed: r feeds the component while check is advanced by hand in the
    // expected order. An extra, missing or reordered draw would shift the values that follow it.
    JavaUtil::Random r(42), check(42);
    MultivariateGaussian g(3);
    g.initRandomMu(&r);
    // A draw of 0.25 becomes -2 and a draw of 0.5 becomes 0. The comparison is exact, so the
    // arithmetic has to match as well as the draw.
    for (size_t i = 0; i < 3; ++i) EXPECT_EQ(g.mu[i], 8 * check.nextUniform() - 4);
    g.initRandomSigma(&r);
    // L is lower triangular, drawn column by column, uniform first and sign second.
    double l[3][3] = {};
    for (int i = 0; i < 3; ++i)
        for (int j = i; j < 3; ++j) {
            // Kept in its own statement so that the uniform is drawn before the sign; inside one
            // product the order of the two calls would be unspecified. A draw of 0.2 gives a
            // magnitude of 0.8.
            const double u = 0.55 + 1.25 * check.nextUniform();
            l[j][i] = u * (check.nextBool() ? -1 : 1);
        }
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) {
            double s = 0;
            // Sigma is L times its transpose. The sum runs over all k in rising order, zeros
            // included, because the result is compared bit for bit.
            for (int k = 0; k < 3; ++k) s += l[i][k] * l[j][k];
            EXPECT_EQ(g.sigma((size_t)i, (size_t)j), s);
        }
    // Both generators must now stand at the same state, which proves that initRandomSigma took no
    // draws beyond the six pairs.
    EXPECT_EQ(r.nextBits(32), check.nextBits(32));
}

TEST(GaussianDump, LinesAndDeterminant) {
    MultivariateGaussian g(1);
    g.mu[0] = 0.5;
    g.sigma(0, 0) = 2;
    g.hp_a = 1;
    g.hp_b = 2;
    g.hp_lambda = 3;
    g.probSum = 4;
    // Printed as stored: dump does not recompute it from sigma, whereas det is worked out from the
    // matrix.
    g.cachedDenomLog10 = -1.25;
    EXPECT_EQ(dumpOf(g, "    "),
              "    hp_a = 1.000000, hp_b = 2.000000, hp_lambda = 3.000000, probSum = 4.000000, cachedDenomLog10 = "
              "-1.250000, det = 2.000000\n    mu = [ 0.500000 ]\n    sigma = 2.000000\n");
    MultivariateGaussian two(2);
    two.sigma(0, 1) = two.sigma(1, 0) = 2;  // det -4 through a pivot swap
    // The matrix is [[0, 2], [2, 1]], so the determinant is 0 * 1 - 2 * 2 = -4. The zero in the
    // first pivot forces the row swap, and the sign has to be flipped for it.
    two.sigma(1, 1) = 1;
    const std::string d = dumpOf(two, "");
    EXPECT_NE(d.find("det = -4.000000\n"), std::string::npos) << d;
    // Rows after the first are indented by eight blanks, the width of "sigma = ", so the columns
    // line up.
    EXPECT_NE(d.find("\nsigma = 0.000000\t2.000000\n        2.000000\t1.000000\n"), std::string::npos) << d;
    MultivariateGaussian none(0);
    // With no dimensions the determinant is the empty product, 1, and the mean prints as an empty
    // list.
    EXPECT_NE(dumpOf(none, "").find("det = 1.000000\nmu = [ ]\n"), std::string::npos);
    // Very large numbers make long lines: nothing is cut.
    MultivariateGaussian wide(40);
    // Printed with six decimals, 1e300 takes 301 digits, a point and six more digits: 308
    // characters. Forty of them make over 12000, well past the 8192 tested below.
    for (size_t i = 0; i < 40; ++i) wide.mu[i] = 1e300;
    const std::string w = dumpOf(wide, "");
    // The + 3 takes in the closing " ]\n" itself, so the end of the line can be checked too.
    const std::string muLine = w.substr(w.find("mu = ["), w.find(" ]\n") + 3 - w.find("mu = ["));
    EXPECT_GT(muLine.size(), 4096u * 2);
    EXPECT_EQ(std::count(muLine.begin(), muLine.end(), '\t'), 39);
    EXPECT_EQ(muLine.substr(muLine.size() - 10), ".000000 ]\n");
}

// One maximisation step over m rows and two components with fixed responsibilities.
struct Step {
    // Owns the rows. data holds pointers into this vector, so it must not grow or be reallocated
    // after the constructor.
    std::vector<Datum> rows;
    std::vector<Datum*> data;
    // Owns the components; comps lists the same objects as raw pointers, in the same order.
    std::vector<std::unique_ptr<BayesianMultivariateGaussian>> owned;
    BayesianMultivariateGaussian::Components comps;
    // Indexed by component first, then by row.
    BayesianMultivariateGaussian::Responsibilities resp;

    explicit Step(int m) {
        JavaUtil::Random r(7);
        // The elements of a braced list are evaluated from left to right, so the draws fall in a
        // fixed order and two Steps with the same m hold identical data.
        for (int i = 0; i < m; ++i) rows.push_back(row({r.nextNormal(), 2 * r.nextNormal() + 1, r.nextUniform()}));
        // A separate loop on purpose: while rows is still growing, push_back may move its elements
        // and leave earlier pointers dangling.
        for (Datum& d : rows) data.push_back(&d);
        for (int k = 0; k < 2; ++k) {
            owned.push_back(std::make_unique<BayesianMultivariateGaussian>(3, 1.0, 0.001, 20.0));
            comps.push_back(owned.back().get());
        }
        resp.assign(2, std::vector<double>((size_t)m));
        for (int i = 0; i < m; ++i) {
            resp[0][(size_t)i] = r.nextUniform();
            // The two responsibilities of a row sum to 1, as they would after an expectation step.
            resp[1][(size_t)i] = 1 - resp[0][(size_t)i];
        }
    }
    // partsize is the number of rows per chunk and coop the pool that runs the chunks, null for
    // none. With blockRows left at 0 the sums are grouped by partsize; a positive value fixes the
    // grouping to blocks of that many rows. In ml mode the prior mean, the prior covariance and
    // the three prior weights are passed as 0.
    void run(int partsize, bool ml, thread_coop* coop = nullptr, int blockRows = 0) {
        UVector priorMu = boost::numeric::ublas::zero_vector<double>(3);
        priorMu[1] = 0.25;
        // One two-hundredth of the identity: the 0.005 that the formula test adds to the diagonal.
        UMatrix priorSigma = identity(3) / 200.0;
        if (ml) {
            priorMu = boost::numeric::ublas::zero_vector<double>(3);
            priorSigma = boost::numeric::ublas::zero_matrix<double>(3, 3);
        }
        BayesianMultivariateGaussian::maximizeAll(data, resp, comps, priorMu, priorSigma, coop, ml ? 0 : 1.0,
                                                  ml ? 0 : 0.001, ml ? 0 : 20.0, partsize, ml, blockRows);
    }
    // Every bit of every component's mean, covariance and weight sum.
    std::vector<double> bits() const {
        std::vector<double> v;
        for (const BayesianMultivariateGaussian* g : comps) {
            v.push_back(g->probSum);
            v.insert(v.end(), g->mu.begin(), g->mu.end());
            v.insert(v.end(), g->sigma.data().begin(), g->sigma.data().end());
        }
        return v;
    }
};

TEST(GaussianMaximize, NoRowsLeavesThePrior) {
    const double s = 2.5;
    BayesianMultivariateGaussian g(2, s, 0.001, 20.0);
    BayesianMultivariateGaussian::Components comps{&g};
    BayesianMultivariateGaussian::Responsibilities resp(1);
    std::vector<Datum*> none;
    UVector priorMu(2);
    priorMu[0] = 1;
    priorMu[1] = -3;
    const UMatrix priorSigma = identity(2) / 200.0;
    BayesianMultivariateGaussian::maximizeAll(none, resp, comps, priorMu, priorSigma, nullptr, s, 0.001, 20.0, 100,
                                              false);
    // Zero rows still make a chunk, so the sums start from a defined value rather than from an
    // empty list.
    EXPECT_EQ(g.partialSums.size(), 1u);  // one empty chunk
    // The weight sum starts at 1e-10 in this mode, so dividing by it stays defined when no row
    // contributes.
    EXPECT_EQ(g.probSum, 1e-10);
    // With s = 2.5 the weight is 1 - 1e-10 / 2.5000000001, about 1 - 4e-11, so the mean is the
    // prior mean but for that factor.
    const double priorWeight = 1 - 1e-10 / (s + 1e-10);
    EXPECT_DOUBLE_EQ(g.mu[0], priorWeight * 1);
    EXPECT_DOUBLE_EQ(g.mu[1], priorWeight * -3);
    // The three hyperparameters are their prior values plus the weight sum; here hp_a is 20 plus
    // the floor.
    EXPECT_EQ(g.hp_a, 1e-10 + 20.0);
    EXPECT_EQ(g.hp_b, 1e-10 + s);
    EXPECT_EQ(g.hp_lambda, 1e-10 + 0.001);
}

TEST(GaussianMaximize, ChunksAtThePartSizeEdge) {
    const int p = 16;
    // 16 rows fill one chunk exactly, and 17 spill a single row into a second.
    for (int m : {p, p + 1}) {
        Step a(m), b(m);
        a.run(p, false);
        // A part size far above the row count gives one chunk, the reference for the chunked
        // result. Different groupings round differently, hence the tolerances below.
        b.run(1 << 20, false);
        ASSERT_EQ(a.comps[0]->partialSums.size(), m == p ? 1u : 2u);
        if (m == p + 1) {
            EXPECT_EQ(a.comps[0]->partialSums[1], a.resp[0][(size_t)p]);  // the last row alone
        }
        for (size_t k = 0; k < 2; ++k) {
            EXPECT_NEAR(a.comps[k]->probSum, b.comps[k]->probSum, 1e-12);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_NEAR(a.comps[k]->mu[i], b.comps[k]->mu[i], 1e-12);
                for (size_t j = 0; j < 3; ++j) EXPECT_NEAR(a.comps[k]->sigma(i, j), b.comps[k]->sigma(i, j), 1e-10);
            }
        }
    }
}

TEST(GaussianMaximize, WeightedEstimatesAndPriorTerms) {
    // Checked against the plain formulas: in ml mode the weighted mean and covariance; in the
    // variational mode the shrunk mean, the prior scatter and the Wishart term.
    for (bool ml : {true, false}) {
        Step st(50);
        // 50 rows in parts of 7 make seven full chunks and a last one holding a single row.
        st.run(7, ml);
        for (size_t k = 0; k < 2; ++k) {
            // The variational weight starts at the 1e-10 floor and the ml weight at 0, as in the
            // step under test.
            double w = ml ? 0 : 1e-10, mean[3] = {};
            for (size_t i = 0; i < 50; ++i) {
                w += st.resp[k][i];
                for (size_t a = 0; a < 3; ++a) mean[a] += st.resp[k][i] * st.rows[i].x[a];
            }
            for (double& v : mean) v /= w;
            // With w = 25 the data mean gets 25/26 of the weight and the prior mean 1/26. In ml
            // mode shrink is 0 and the data mean counts in full.
            const double shrink = ml ? 0 : 1.0, muWeight = w / (shrink + w);
            const double prior[3] = {0, ml ? 0 : 0.25, 0};
            const BayesianMultivariateGaussian& g = *st.comps[k];
            EXPECT_NEAR(g.probSum, w, 1e-12);
            for (size_t a = 0; a < 3; ++a) {
                EXPECT_NEAR(g.mu[a], muWeight * mean[a] + (1 - muWeight) * prior[a], 1e-12);
                for (size_t b = 0; b < 3; ++b) {
                    double s = 0;
                    // The scatter is taken around the data's weighted mean, not around the shrunk
                    // mean stored in g.mu.
                    for (size_t i = 0; i < 50; ++i)
                        s += st.resp[k][i] * (st.rows[i].x[a] - mean[a]) * (st.rows[i].x[b] - mean[b]);
                    if (ml) {
                        s /= w;
                    } else {
                        // Unlike the ml covariance this is not divided by w: sigma stays a scatter
                        // matrix, and the scaling by hp_a comes in with the inverse in
                        // prepareVariationalEvaluation.
                        s += (a == b ? 0.005 : 0) + muWeight * shrink * (mean[a] - prior[a]) * (mean[b] - prior[b]);
                    }
                    EXPECT_NEAR(g.sigma(a, b), s, 1e-10) << "ml " << ml << " k " << k << " (" << a << "," << b << ")";
                }
            }
            if (!ml) {
                EXPECT_NEAR(g.hp_a, w + 20.0, 1e-12);
                EXPECT_NEAR(g.hp_lambda, w + 0.001, 1e-12);
            }
        }
    }
}

TEST(GaussianMaximize, SameBitsOnAnyPool) {
    Step plain(1000);
    // 1000 rows in parts of 37 make 27 full chunks and one of a single row. The run without a pool
    // is the reference.
    plain.run(37, false);
    for (int threads : {1, 3, 8}) {
        thread_coop pool;
        pool.start_workers(threads);
        Step st(1000);
        st.run(37, false, &pool);
        pool.shutdown();
        for (size_t k = 0; k < 2; ++k) {
            // Exact equality, not a tolerance: chunk limits must not depend on the number of
            // threads, nor may the order in which partial sums are added.
            EXPECT_EQ(st.comps[k]->probSum, plain.comps[k]->probSum);
            for (size_t i = 0; i < 3; ++i) {
                EXPECT_EQ(st.comps[k]->mu[i], plain.comps[k]->mu[i]);
                for (size_t j = 0; j < 3; ++j) EXPECT_EQ(st.comps[k]->sigma(i, j), plain.comps[k]->sigma(i, j));
            }
        }
    }
}

TEST(GaussianMaximize, BlockSumsIgnoreThePartSize) {
    // 2600 rows: two whole blocks and a partial one. The block sums are the partsize-1024 chunk
    // sums, whatever partsize groups the blocks into tasks and whichever thread runs them.
    const int m = 2 * kSumBlockRows + 552;
    for (bool ml : {false, true}) {
        Step chunked(m);
        // blockRows stays 0 here, so the partsize itself sets the grouping that the blocks have to
        // reproduce.
        chunked.run(kSumBlockRows, ml);
        Step otherChunks(m);
        otherChunks.run(997, ml);
        // Guards the test itself. If 997 rows per chunk gave the same bits as the block size, the
        // loop below would pass even with blockRows ignored.
        ASSERT_NE(otherChunks.bits(), chunked.bits()) << "the data must show the grouping";
        // Covers parts smaller than a block, equal to it, not a multiple of it, and larger than
        // the whole data.
        for (int partsize : {1, 997, kSumBlockRows, 1500, 5000, 131072}) {
            for (int threads : {0, 3}) {
                thread_coop pool;
                if (threads) pool.start_workers(threads);
                Step st(m);
                st.run(partsize, ml, threads ? &pool : nullptr, kSumBlockRows);
                if (threads) pool.shutdown();
                // Two whole blocks and the partial one, whatever the partsize.
                EXPECT_EQ(st.comps[0]->partialSums.size(), 3u);
                EXPECT_EQ(st.bits(), chunked.bits()) << "ml " << ml << " partsize " << partsize << " threads " << threads;
            }
        }
    }
}

TEST(GaussianVariational, NormalisingTermFromItsParts) {
    BayesianMultivariateGaussian g(2, 3.0, 0.5, 7.0);
    g.sigma = identity(2) * 2.0;
    const double term = g.prepareVariationalEvaluation(1.5);
    // digamma(3.5) + digamma(3) - ln det(2 I) + 2 ln 2, halved; digamma(0.5) - digamma(1.5); -2/(2*3).
    const double dg35 = 1.1031566406452431, dg3 = 0.9227843350984671, dg05 = -1.9635100260214235,
                 dg15 = 0.03648997397857652;
    // With hp_a = 7 the first two digammas are taken at 7/2 and 6/2. The logarithm of the
    // determinant, ln 4, cancels 2 ln 2, which leaves (-0.3333 + 1.0130 - 2) / ln 10, about
    // -0.5734.
    const double expect = (-2.0 / 6 + (dg35 + dg3 - std::log(4.0) + 2 * std::log(2.0)) * 0.5 + (dg05 - dg15)) /
                          std::log(10.0);
    EXPECT_NEAR(term, expect, 1e-13);
    EXPECT_EQ(g.cachedDenomLog10, term);
    // The plain inverse of 2 is 0.5, and multiplied by hp_a = 7 it is 3.5.
    EXPECT_DOUBLE_EQ(g.sigmaInverse(0, 0), 7.0 / 2);  // the inverse carries hp_a
    // digamma's pole is Boost's domain error, not a silent infinity.
    g.hp_lambda = 0;
    EXPECT_THROW(g.prepareVariationalEvaluation(1.5), std::domain_error);
}

}  // namespace
