// Allele-count models and the genotype enumerator, checked against a brute-force Python oracle
// (allele_count_oracle.py) and against the worked cases of their definition.
#include "algo/allele_count.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <string>
#include <sys/wait.h>

#include "base/math_tables.h"
#include "support/test_files.h"

namespace {

// Runs the oracle script; a missing python3 or a failing script fails the test.
nlohmann::json runOracle(const std::string& args) {
    // The script is found relative to the test data folder, so the test does not depend on the
    // folder it is started from.
    const std::string cmd = testsupport::python3() + " " + std::string(MORVATEL_TEST_DATA) +
                            "/../algo/allele_count_oracle.py " + args;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "cannot run python3 for the allele-count oracle";
        // An empty return makes a null JSON value, whose size is 0, so the callers' checks on the
        // number of cases stop them too.
        return {};
    }
    std::string text;
    char buf[65536];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    // pclose waits for the script and returns its wait status, which is nonzero for a failing exit
    // code as well as for a signal. It is tested before parsing, because half-written output would
    // make the parser throw.
    int status = pclose(p);
    if (status != 0 || text.empty()) {
        ADD_FAILURE() << "the allele-count oracle failed (python3 needed): " << cmd << " status " << status;
        return {};
    }
    return nlohmann::json::parse(text);
}

// JSON has no infinities, so the oracle sends them as strings: "-inf" becomes minus infinity and
// any other string plus infinity.
double num(const nlohmann::json& v) {
    if (v.is_string()) return v.get<std::string>() == "-inf" ? -INFINITY : INFINITY;
    return v.get<double>();
}

// Log10 priors by allele count: het / i for i ALT copies and the rest of the probability for none.
// With het 0.001 and 2 chromosomes the sum is 0.001 + 0.0005, so p[0] is log10(0.9985). With 0
// chromosomes the list is just {0}. The sum has to stay below 1.
std::vector<double> coalescentPriors(double het, int numChr) {
    std::vector<double> p(numChr + 1);
    double s = 0;
    for (int i = 1; i <= numChr; ++i) {
        p[i] = std::log10(het / i);
        s += het / i;
    }
    p[0] = std::log10(1 - s);
    return p;
}

GenotypeLikelihoods gl(int ploidy, std::vector<double> v) {
    GenotypeLikelihoods g;
    g.ploidy = ploidy;
    g.gl = std::move(v);
    return g;
}

TEST(GenotypeIndexTest, EnumeratesTheVcfOrderOfSortedAlleleTuples) {
    nlohmann::json cases = runOracle("genotypes");
    ASSERT_FALSE(cases.empty());
    for (const auto& c : cases) {
        int ploidy = c["ploidy"], alts = c["alts"];
        SCOPED_TRACE("ploidy " + std::to_string(ploidy) + " alts " + std::to_string(alts));
        const auto& order = c["order"];
        // The closed formula and the enumeration are checked against the same list, since callers
        // size their arrays by one and walk them by the other.
        EXPECT_EQ(GenotypeIndex::count(ploidy, alts), (long)order.size());
        size_t k = 0;
        for (GenotypeIndex gi(alts, ploidy); gi.valid(); ++gi, ++k) {
            // Stops an enumerator that runs too long before it indexes past the oracle's list; the
            // check after the loop catches one that ends early.
            ASSERT_LT(k, order.size());
            EXPECT_EQ(gi.index, (int)k);
            EXPECT_EQ(gi.counts, order[k].get<std::vector<int>>());
            // recalc finds the same position from the counts alone.
            GenotypeIndex look(alts, 1);
            for (int a = 0; a <= alts; ++a) look.set(a, order[k][a].get<int>());
            // Setting a count makes the index stale, shown as -1, until recalc is called. The
            // object was built with ploidy 1, so the right ploidy afterwards proves that it is
            // summed from the counts.
            EXPECT_EQ(look.index, -1);
            look.recalc();
            EXPECT_EQ(look.index, (int)k);
            EXPECT_EQ(look.ploidy, ploidy);
        }
        EXPECT_EQ(k, order.size());
    }
}

TEST(GenotypeIndexTest, WorkedCasesAndEdges) {
    // The counts 1, 0, 1 mean genotype 0/2. In the order 0/0, 0/1, 1/1, 0/2 that is index 3, and
    // the counts add up to ploidy 2.
    GenotypeIndex gi(2, 1);
    gi.set(0, 1);
    gi.set(1, 0);
    gi.set(2, 1);
    gi.recalc();
    EXPECT_EQ(gi.index, 3);
    EXPECT_EQ(gi.ploidy, 2);
    EXPECT_FALSE(GenotypeIndex(3, 0).valid());
    EXPECT_THROW(gi.set(1, -1), std::logic_error);
    // 15 ALTs and the REF are 16 alleles, which form 16 * 17 / 2 = 136 unordered pairs.
    EXPECT_EQ(GenotypeIndex::count(2, 15), 136);
    EXPECT_EQ(GenotypeIndex::count(1000, 1000), -1);  // does not fit: refused, not wrapped
}

// Infinite values are compared for equality, because the difference of two infinities is NaN and
// no tolerance would accept it. For finite ones the tolerance grows with the value: want = -50 and
// tol = 0.001 allow 0.001 + 0.005 = 0.006.
void expectNear(double want, double got, double tol, const char* what) {
    if (std::isinf(want)) {
        EXPECT_EQ(want, got) << what;
        return;
    }
    EXPECT_NEAR(want, got, tol + 1e-4 * std::fabs(want)) << what;
}

TEST(AlleleCountModelTest, MatchesBruteForceEnumeration) {
    nlohmann::json cases = runOracle("models 20261214 600");
    ASSERT_EQ(cases.size(), 600u);
    // Slot 0 counts compared MLE allele counts, slot 1 per-ALT posteriors and slot 2 whole cases.
    // Comparisons can be skipped below, so the counts guard against a test that passes by
    // comparing almost nothing.
    int compared[3] = {0, 0, 0};
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE("case " + std::to_string(i) + ": " + c.dump());
        const std::string kind = c["kind"];
        const int alts = c["alts"];
        std::vector<GenotypeLikelihoods> gls;
        for (size_t s = 0; s < c["ploidy"].size(); ++s) {
            std::vector<double> v;
            for (const auto& x : c["gl"][s]) v.push_back(num(x));
            gls.push_back(gl(c["ploidy"][s], v));
        }
        std::vector<double> priors;
        for (const auto& x : c["priors"]) priors.push_back(num(x));
        AlleleCountResult r;
        r.mleAlleleCounts = {99};  // every model starts from empty lists
        // The multinomial EM stops once the expected counts move by 0.1 or less; the table-driven
        // log10 sums and the oracle's plain sums can stop a round apart, so it agrees less closely.
        double tol = 0.001;
        // All three models fill the same result type, so the checks below are shared. Only the
        // multinomial one takes pseudocounts in place of a prior per allele count.
        if (kind == "diploid") {
            MultiAllelicDiploidACModel::compute(alts, gls, priors, r);
        } else if (kind == "general") {
            MultiAllelicACModel::compute(alts, gls, priors, r);
        } else {
            std::vector<double> alpha;
            for (const auto& x : c["alpha"]) alpha.push_back(num(x));
            MultinomialACModel::compute(alts, gls, alpha, r);
            tol = 0.05;
        }
        const auto& e = c["expect"];
        // QUAL within 0.01: log10 values within 0.001.
        expectNear(num(e["L0"]), r.log10LikelihoodOfAC0, tol, "log10LikelihoodOfAC0");
        expectNear(num(e["LA"]), r.log10LikelihoodOfACAbove0, tol, "log10LikelihoodOfACAbove0");
        // The priors involve no likelihoods, so they get a far tighter absolute tolerance than the
        // other values.
        expectNear(num(e["P0"]), r.log10PriorOfAC0, 1e-9, "log10PriorOfAC0");
        expectNear(num(e["PA"]), r.log10PriorOfACAbove0, 1e-9, "log10PriorOfACAbove0");
        expectNear(num(e["Q0"]), r.log10PosteriorOfAC0, tol, "log10PosteriorOfAC0");
        expectNear(num(e["QA"]), r.log10PosteriorOfACAbove0, tol, "log10PosteriorOfACAbove0");
        // Also catches a model that appends to the list it was given: the 99 put in above would
        // make it one too long. It is fatal because the loop indexes both lists.
        ASSERT_EQ(r.mleAlleleCounts.size(), (size_t)alts);
        ASSERT_EQ(r.log10PosteriorOfAC0PerAllele.size(), (size_t)alts);
        for (int a = 0; a < alts; ++a) {
            // The oracle marks where its answer is unambiguous. Between two equally likely allele
            // counts either one is right, so such an ALT is passed over.
            if (e["mle_clear"][a].get<bool>()) {
                EXPECT_EQ(e["mle"][a].get<int>(), r.mleAlleleCounts[a]) << "MLE AC of ALT " << a + 1;
                ++compared[0];
            }
            if (e["per_clear"][a].get<bool>()) {
                expectNear(num(e["per"][a]), r.log10PosteriorOfAC0PerAllele[a], tol, "per-ALT posterior");
                ++compared[1];
            }
        }
        ++compared[2];
    }
    // Ambiguous ties are left out, but most cases must be compared in full.
    EXPECT_GT(compared[0], 600);
    EXPECT_GT(compared[1], 600);
}

// The same result object is passed to several calls in a row, which works because each call
// replaces the previous lists.
TEST(AlleleCountModelTest, WorkedCases) {
    growLog10Tables(64);
    const std::vector<double> pri = coalescentPriors(0.001, 2);
    AlleleCountResult r;
    // The likelihoods are in the order 0/0, 0/1, 1/1. Here 0/0 is best, so the ALT count is 0;
    // with the list reversed further down 1/1 is best and the count is 2.
    BiAllelicDiploidACModel::compute(1, {gl(2, {0, -5, -10})}, pri, r);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{0});
    EXPECT_EQ(r.log10PosteriorOfAC0PerAllele, std::vector<double>{0.0});
    BiAllelicDiploidACModel::compute(1, {gl(2, {-10, -5, 0})}, pri, r);
    EXPECT_EQ(r.mleAlleleCounts, std::vector<int>{2});
    // An exact comparison: for the ALT found here the bi-allelic model reports this fixed value
    // and not a computed posterior.
    EXPECT_EQ(r.log10PosteriorOfAC0PerAllele, std::vector<double>{-1000000.0});

    // No usable sample: certainly AC = 0.
    BiAllelicDiploidACModel::compute(1, {gl(2, {})}, coalescentPriors(0.001, 0), r);
    // An empty likelihood list leaves no chromosomes, and the prior list for 0 chromosomes holds
    // only AC = 0 with probability 1, whose log10 is 0.
    EXPECT_NEAR(r.log10PosteriorOfAC0, 0.0, 1e-12);

    // A flat sample changes nothing in the bi-allelic model.
    const std::vector<double> pri4 = coalescentPriors(0.001, 4);
    AlleleCountResult a, b;
    // Both calls get the priors for four chromosomes, so the flat sample is the only difference
    // between them.
    BiAllelicDiploidACModel::compute(1, {gl(2, {-3, 0, -4})}, pri4, a);
    BiAllelicDiploidACModel::compute(1, {gl(2, {-3, 0, -4}), gl(2, {0, 0, 0})}, pri4, b);
    EXPECT_DOUBLE_EQ(a.log10PosteriorOfAC0, b.log10PosteriorOfAC0);

    // ... but adds two uninformative chromosomes to the any-ALT pass of the multi-allelic model.
    std::vector<GenotypeLikelihoods> two = {gl(2, {-3, 0, -4, -3, -5, -6})};
    MultiAllelicDiploidACModel::compute(2, two, pri4, a);
    two.push_back(gl(2, {0, 0, 0, 0, 0, 0}));
    MultiAllelicDiploidACModel::compute(2, two, pri4, b);
    EXPECT_NE(a.log10PosteriorOfAC0, b.log10PosteriorOfAC0);
}

TEST(AlleleCountModelTest, RankedPriorsOfTwoAlts) {
    // A 0/2 sample with some weight on 0/1: ALT 2 is the confident one and gets the prior 10^N,
    // ALT 1 gets 10^(2N). Each per-ALT value is recomputed here from the reduced lists by hand.
    const std::vector<double> pri = coalescentPriors(0.001, 2);
    // The log10 of the total prior of all nonzero counts: 0.001 + 0.0005 = 0.0015, so N is about
    // -2.82 and 2N about -5.65.
    const double N = log10Sum(pri.begin() + 1, pri.end());
    AlleleCountResult r;
    // VCF order 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
    std::vector<GenotypeLikelihoods> g = {gl(2, {-20, -2, -20, 0, -20, -20})};
    MultiAllelicDiploidACModel::compute(2, g, pri, r);
    // Recomputes one ALT's posterior of being absent. The reduced list is quantised, run through
    // the bi-allelic likelihoods, and combined with the prior 10^(rank * N) for presence and its
    // complement for absence. The last line normalises the two posteriors so that they sum to 1.
    auto perAlt = [&](std::vector<double> red, int rank) {
        quantizeLikelihoods(red);
        AlleleCountResult s;
        biallelic_diploid_compute({gl(2, red)}, pri, s, false);
        double p1 = rank * N, p0 = log10OneMinusPow10(p1);
        double t = log10Sum(std::vector<double>{p0, p1});
        double q0 = s.log10LikelihoodOfAC0 + p0 - t, q1 = s.log10LikelihoodOfACAbove0 + p1 - t;
        return q0 - log10Sum(std::vector<double>{q0, q1});
    };
    auto sum = [](std::vector<double> v) { return log10Sum(v); };
    // The six genotypes are grouped by their copies of ALT 1: none in 0/0, 0/2 and 2/2, one in 0/1
    // and 1/2, two in 1/1. The next line does the same for ALT 2, where 0/1 moves to the group
    // without a copy.
    double alt1 = perAlt({sum({-20, 0, -20}), sum({-2, -20}), -20}, 2);
    double alt2 = perAlt({sum({-20, -2, -20}), sum({0, -20}), -20}, 1);
    EXPECT_NEAR(r.log10PosteriorOfAC0PerAllele[0], alt1, 1e-12);
    EXPECT_NEAR(r.log10PosteriorOfAC0PerAllele[1], alt2, 1e-12);
    // These are log10 probabilities of absence, so the lower value belongs to the ALT that is more
    // surely present.
    EXPECT_LT(r.log10PosteriorOfAC0PerAllele[1], r.log10PosteriorOfAC0PerAllele[0]);
    EXPECT_EQ(r.mleAlleleCounts, (std::vector<int>{0, 1}));
}

TEST(AlleleCountModelTest, RefusesLikelihoodListsOfTheWrongLength) {
    const std::vector<double> pri = coalescentPriors(0.001, 6);
    AlleleCountResult r;
    // Each row is refused for one reason. The last has the right length for its ploidy, since one
    // ALT gives ploidy + 1 genotypes, so only the ploidy limit can reject it.
    struct Row {
        int alts, ploidy;
        std::vector<double> v;
    } rows[] = {
        {1, 2, {0, -1}},                  // short
        {1, 2, {0, -1, -2, -3}},          // long
        {2, 2, {0, -1, -2}},              // bi-allelic list at a tri-allelic site
        {2, 3, {0, -1, -2, -3, -4, -5}},  // diploid count for a triploid sample
        {1, 0, {0}},                      // no ploidy
        {1, kMaxModelPloidy + 1, std::vector<double>(kMaxModelPloidy + 2, -1.0)},
    };
    for (const Row& row : rows) {
        // The first sample is valid for the site, 3 genotypes with one ALT and 6 with two. The bad
        // one therefore has index 1, and a check that looks only at the first sample would miss
        // it.
        std::vector<GenotypeLikelihoods> g = {gl(2, std::vector<double>(row.alts == 1 ? 3 : 6, -1.0)),
                                              gl(row.ploidy, row.v)};
        EXPECT_EQ(findBadLikelihoods(g, row.alts), 1);
        EXPECT_THROW(MultiAllelicACModel::compute(row.alts, g, pri, r), std::length_error);
        EXPECT_THROW(MultinomialACModel::compute(row.alts, g, std::vector<double>(row.alts + 1, 0.01), r),
                     std::length_error);
        // The diploid model is given only the rows that claim ploidy 2, where the list length
        // alone is wrong.
        if (row.ploidy == 2) {
            EXPECT_THROW(MultiAllelicDiploidACModel::compute(row.alts, g, pri, r), std::length_error);
        }
    }
    // The likelihoods are fine here, but a diploid sample can have 0, 1 or 2 ALT copies and the
    // prior list covers only the first.
    EXPECT_THROW(MultiAllelicACModel::compute(1, {gl(2, {0, -1, -2})}, {0.0}, r), std::logic_error);
}

TEST(AlleleCountModelTest, MultinomialStopsOnNaNAndStaysFinite) {
    AlleleCountResult r;
    std::vector<GenotypeLikelihoods> g = {gl(2, {NAN, 0, -1}), gl(2, {0, -1, -2})};
    MultinomialACModel::compute(1, g, {10, 0.01}, r);  // returns: no endless EM
    // A posterior of exactly 1 for an ALT gives -infinity, not NaN.
    std::vector<GenotypeLikelihoods> sure = {gl(2, {-400, -400, 0})};
    // 10^-400 is below the smallest double and becomes 0, so the genotypes with a REF allele lose
    // all weight. The checks below accept minus infinity and refuse only NaN.
    MultinomialACModel::compute(1, sure, {10, 0.01}, r);
    EXPECT_FALSE(std::isnan(r.log10PosteriorOfAC0PerAllele[0]));
    EXPECT_FALSE(std::isnan(r.log10PosteriorOfAC0));
}

TEST(AlleleCountModelTest, Log10OneMinusPow10NeverNaN) {
    // Zero and anything above it leave no remainder and give minus infinity. For x = -1e-12 the
    // remainder is about 2.3e-12; taking it as a plain 1 - 10^x would round away so many digits
    // that the 1e-9 tolerance fails.
    struct Row {
        double x, want;
    } rows[] = {{0.0, -INFINITY}, {1e-300, -INFINITY}, {2.0, -INFINITY}, {-INFINITY, 0.0},
                {-1.0, std::log10(0.9)}, {-1e-12, std::log10(1e-12 * std::log(10.0))}};
    for (const Row& row : rows) {
        double v = log10OneMinusPow10(row.x);
        EXPECT_FALSE(std::isnan(v)) << row.x;
        if (std::isinf(row.want))
            EXPECT_EQ(v, row.want) << row.x;
        else
            EXPECT_NEAR(v, row.want, 1e-9) << row.x;
    }
}

}  // namespace
