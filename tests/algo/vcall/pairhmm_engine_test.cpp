#include "algo/vcall/pairhmm_engine.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "algo/vcall/pairhmm_simd.h"
#include "pairhmm_test_util.h"

using namespace phmmtest;

namespace {

Case fixed(const std::string& read, std::vector<std::string> haps, int bq = 30, int iq = 40, int dq = 40) {
    Case c;
    c.read = read;
    c.bq.assign(read.size(), bq);
    c.iq.assign(read.size(), iq);
    c.dq.assign(read.size(), dq);
    c.haps = std::move(haps);
    return c;
}

// The oracle table: N bases, short and long reads, reads longer than the haplotype, equal haplotypes.
std::vector<Case> oracleCases() {
    std::mt19937 rng(2024);
    std::vector<Case> v;
    v.push_back(fixed("ACGTA", {"TTACGTAGG", "TTACGTAGG", "ACGTA"}));
    v.push_back(fixed("ANGTA", {"TTACGTAGG", "TTACNTAGG"}));
    v.push_back(fixed("AnGTA", {"TTACGTAGG", "TTAnGTAGG"}));
    v.push_back(fixed("A", {"A", "C", "GATTACA"}));
    v.push_back(fixed("GATTACAGATTACA", {"GATTACA"}, 20, 30, 35));
    v.push_back(fixed("CCCCCCCCCC", {"CCCCCCCCCCCC", "CCCCCCCC", "CCCCC"}, 25, 15, 45));
    v.push_back(randomCase(rng, 20, 20, 4));
    v.push_back(randomCase(rng, 37, 70, 5, 0.05));
    v.push_back(randomCase(rng, 150, 300, 4));
    v.push_back(randomCase(rng, 101, 450, 3));
    v.push_back(randomCase(rng, 150, 600, 2, 0.01));
    return v;
}

TEST(PairHMMEngine, AgreesWithNaiveForwardAlgorithm) {
    const auto cases = oracleCases();
    const auto want = oracle(cases);
    ASSERT_EQ(want.size(), cases.size()) << "python3 oracle did not run";
    for (const auto& name : allEngineNames()) {
        if (!engineSupported(name)) continue;
        const bool dbl = name[0] == 'd';
        auto e = PairHMM::createEngine(name.c_str());
        ASSERT_TRUE(e) << name;
        for (size_t k = 0; k < cases.size(); ++k) {
            for (bool reuse : {true, false}) {
                auto got = runCase(*e, cases[k], reuse);
                for (size_t h = 0; h < got.size(); ++h) {
                    SCOPED_TRACE(name + " case " + std::to_string(k) + " hap " + std::to_string(h) +
                                 (reuse ? " reuse" : ""));
                    if (dbl) {
                        EXPECT_NEAR(got[h], want[k][h], 1e-9);
                    } else if (want[k][h] > -60) {  // the front recomputes smaller results in double
                        EXPECT_NEAR(got[h], want[k][h], 1e-4);
                    }
                }
            }
        }
    }
}

template <class E>
E* as(PairHMM::Engine* e) {
    return dynamic_cast<E*>(e);
}

std::vector<Case> randomCases(unsigned seed) {
    std::mt19937 rng(seed);
    std::vector<Case> v;
    for (int k = 0; k < 24; ++k) {
        std::uniform_int_distribution<int> R(1, 70), H(1, 90), n(1, 6);
        v.push_back(randomCase(rng, R(rng), H(rng), n(rng), k % 3 == 0 ? 0.05 : 0.0));
    }
    // Haplotypes sharing prefixes and suffixes in sorted order, as the front visits them.
    Case c = randomCase(rng, 60, 120, 8);
    std::sort(c.haps.begin(), c.haps.end());
    v.push_back(c);
    return v;
}

TEST(PairHMMEngine, RowAndColumnLayoutsAreBitIdentical) {
    for (const char* p : {"d", "f"}) {
        auto rh = PairHMM::createEngine((std::string(p) + "rh").c_str());
        auto hr = PairHMM::createEngine((std::string(p) + "hr").c_str());
        for (const auto& c : randomCases(7)) {
            auto a = runCase(*rh, c), b = runCase(*hr, c);
            for (size_t h = 0; h < a.size(); ++h) EXPECT_EQ(a[h], b[h]) << p << " hap " << h;
        }
    }
}

// Forward cells of the valid region (rows 1..R, columns 1..c) and the stored final insertion row.
template <class T>
void expectSameForward(const EngineRH<T>& a, const EngineRH<T>& b, int R) {
    const ptrdiff_t W = a.maxHapLen + 1;
    const int c = a.prevForwardCols;
    for (int i = 1; i <= R; ++i)
        for (int j = 1; j <= c; ++j) {
            ASSERT_EQ(a.fM[i * W + j], b.fM[i * W + j]) << i << "," << j;
            ASSERT_EQ(a.fY[i * W + j], b.fY[i * W + j]) << i << "," << j;
        }
    for (int j = 0; j < c; ++j) ASSERT_EQ(a.fX[j], b.fX[j]) << j;
}

template <class T>
void expectSameForward(const EngineHR<T>& a, const EngineHR<T>& b, int R) {
    const ptrdiff_t V = a.maxReadLen + 1;
    const int c = a.prevForwardCols;
    for (int j = 1; j <= c; ++j)
        for (int i = 1; i <= R; ++i) {
            ASSERT_EQ(a.fM[j * V + i], b.fM[j * V + i]) << i << "," << j;
            ASSERT_EQ(a.fY[j * V + i], b.fY[j * V + i]) << i << "," << j;
        }
    for (int j = 0; j < c; ++j) ASSERT_EQ(a.fX[j], b.fX[j]) << j;
}

template <class Scalar>
void compareVectorEngine(const std::string& name, const std::string& scalarName, double tol) {
    if (!engineSupported(name)) GTEST_SKIP() << name << " not supported here";
    auto vec = PairHMM::createEngine(name.c_str());
    auto sca = PairHMM::createEngine(scalarName.c_str());
    auto* v = as<Scalar>(vec.get());
    auto* s = as<Scalar>(sca.get());
    ASSERT_TRUE(v && s);
    for (const auto& c : randomCases(99)) {
        const int R = static_cast<int>(c.read.size());
        v->resize(R, maxHap(c), R);
        s->resize(R, maxHap(c), R);
        setRead(*v, c);
        setRead(*s, c);
        for (size_t h = 0; h < c.haps.size(); ++h) {
            const auto& hap = c.haps[h];
            double a = v->compute(R, c.read.data(), static_cast<int>(hap.size()), hap.data(), false);
            double b = s->compute(R, c.read.data(), static_cast<int>(hap.size()), hap.data(), false);
            SCOPED_TRACE(name + " R=" + std::to_string(R) + " H=" + std::to_string(hap.size()));
            EXPECT_NEAR(a, b, tol);
            EXPECT_EQ(v->prevForwardCols, s->prevForwardCols);
            EXPECT_EQ(v->prevBackwardCols, s->prevBackwardCols);
            EXPECT_EQ(v->prevHapLen, s->prevHapLen);
            expectSameForward(*v, *s, R);
        }
    }
}

TEST(PairHMMVectorEngines, ForwardBitExactAndResultsCloseToScalar) {
    compareVectorEngine<EngineRH<double>>("drhsse", "drh", 1e-11);
    compareVectorEngine<EngineRH<float>>("frhsse", "frh", 2e-5);
    compareVectorEngine<EngineHR<double>>("dhrsse", "dhr", 1e-11);
    compareVectorEngine<EngineHR<float>>("fhrsse", "fhr", 2e-5);
    compareVectorEngine<EngineRH<double>>("drhavx", "drh", 1e-11);
    compareVectorEngine<EngineRH<float>>("frhavx", "frh", 2e-5);
    compareVectorEngine<EngineHR<double>>("dhravx", "dhr", 1e-11);
    compareVectorEngine<EngineHR<float>>("fhravx", "fhr", 2e-5);
}

TEST(PairHMMVectorEngines, ExactlyScalarWhenNoBackwardBlockForms) {
    // HR: reads no longer than the lane count never form a backward block. RH: backward widths
    // below the lane count (H < 2 lanes on a first haplotype) likewise.
    struct Pair { const char* vec; const char* sca; int lanes; bool hr; };
    const Pair pairs[] = {{"drhsse", "drh", 2, false}, {"frhsse", "frh", 4, false}, {"dhrsse", "dhr", 2, true},
                          {"fhrsse", "fhr", 4, true},  {"drhavx", "drh", 4, false}, {"frhavx", "frh", 8, false},
                          {"dhravx", "dhr", 4, true},  {"fhravx", "fhr", 8, true}};
    std::mt19937 rng(5);
    for (const auto& p : pairs) {
        if (!engineSupported(p.vec)) continue;
        auto v = PairHMM::createEngine(p.vec);
        auto s = PairHMM::createEngine(p.sca);
        for (int k = 0; k < 20; ++k) {
            const int R = p.hr ? 1 + k % p.lanes : 1 + k * 3;
            const int H = p.hr ? 5 + k * 4 : 1 + k % (2 * p.lanes - 1);
            Case c = randomCase(rng, R, H, 1);
            EXPECT_EQ(runCase(*v, c)[0], runCase(*s, c)[0]) << p.vec << " R=" << R << " H=" << H;
        }
    }
}

TEST(PairHMMVectorEngines, LowerCaseNIsNoWildcardInsideBlocks) {
    // 16 columns fill whole blocks in every engine; each variant must agree with the scalar engine.
    for (const auto& name : allEngineNames()) {
        if (!engineSupported(name)) continue;
        std::string scalar = name.substr(0, 3);
        auto v = PairHMM::createEngine(name.c_str());
        auto s = PairHMM::createEngine(scalar.c_str());
        for (const std::string hap : {"ACGTACGTACGTACGTACGTACGTACGTACGT", "ACGTACGTANGTACGTACGTACGTnCGTACGT",
                                      "ACGTACGTAnGTACGTACGTACGTNCGTACGT"}) {
            Case c = fixed("ACGTACNTACGTACGTAnGT", {hap});
            double a = runCase(*v, c)[0], b = runCase(*s, c)[0];
            EXPECT_NEAR(a, b, name[0] == 'd' ? 1e-12 : 1e-5) << name << " " << hap;
        }
    }
}

TEST(PairHMMEngine, ReuseGivesTheSameValuesAsFreshComputation) {
    for (const char* name : {"drh", "dhr", "frh", "fhr"}) {
        auto e = PairHMM::createEngine(name);
        for (const auto& c : randomCases(31)) {
            auto a = runCase(*e, c, true), b = runCase(*e, c, false);
            for (size_t h = 0; h < a.size(); ++h) EXPECT_NEAR(a[h], b[h], name[0] == 'd' ? 1e-12 : 1e-5) << name;
        }
    }
}

TEST(PairHMMEngine, ColumnSplitAndReuseState) {
    auto e = PairHMM::createEngine("drh");
    auto* rh = as<EngineRH<double>>(e.get());
    Case c = fixed("ACGTTGCA", {"TTACGTTGCATT", "TTACGTTGCATT", "TTACGTTGCATG", "C"});
    rh->resize(8, 12, 8);
    setRead(*rh, c);
    // First haplotype: forward takes ceil(H/2), backward floor(H/2).
    double v0 = rh->compute(8, c.read.data(), 12, c.haps[0].data(), false);
    EXPECT_EQ(rh->prevForwardCols, 6);
    EXPECT_EQ(rh->prevBackwardCols, 6);
    // The same bases again (a different copy): nothing new to compute, the same value exactly.
    double v1 = rh->compute(8, c.read.data(), 12, c.haps[1].data(), false);
    EXPECT_EQ(v1, v0);
    EXPECT_EQ(rh->prevForwardCols, 6);
    EXPECT_EQ(rh->prevBackwardCols, 6);
    EXPECT_EQ(rh->prevHap, c.haps[1].data());
    // Differs in the last base: prefix 6 reused, the 6 columns left split 3/3.
    rh->compute(8, c.read.data(), 12, c.haps[2].data(), false);
    EXPECT_EQ(rh->prevForwardCols, 9);
    EXPECT_EQ(rh->prevBackwardCols, 3);
    // H = 1 sharing neither end: one forward column, only the backward end column.
    rh->compute(8, c.read.data(), 1, c.haps[3].data(), false);
    EXPECT_EQ(rh->prevForwardCols, 1);
    EXPECT_EQ(rh->prevBackwardCols, 0);
    // setPrior at position 0 forgets the previous haplotype.
    setRead(*rh, c);
    EXPECT_EQ(rh->prevHap, nullptr);
}

TEST(PairHMMEngine, EmptyReadGivesMinusInfinityAndNoReuse) {
    for (const char* name : {"drh", "fhr"}) {
        auto e = PairHMM::createEngine(name);
        Case c = fixed("ACGT", {"ACGTAC"});
        runCase(*e, c);
        EXPECT_EQ(e->compute(0, "", 6, c.haps[0].data(), false), -INFINITY);
        EXPECT_EQ(dynamic_cast<pairhmm::ReuseState*>(e.get())->prevHap, nullptr);
    }
}

TEST(PairHMMEngine, ZeroIndelQualityGivesNoMatchToMatch) {
    auto e = PairHMM::createEngine("drh");
    auto* rh = as<EngineRH<double>>(e.get());
    rh->resize(2, 2, 2);
    rh->setPrior(2, 0, 30, 0, 40, 10);
    rh->setPrior(2, 1, 30, 45, 45, 10);
    EXPECT_EQ(rh->trans[0], 0.0);
    EXPECT_NEAR(rh->trans[6], 1 - 2 * std::pow(10.0, -4.5), 1e-15);
    EXPECT_NEAR(rh->matchPrior[0], 0.999, 1e-15);
    EXPECT_NEAR(rh->mismatchPrior[0], 0.001 / 3, 1e-18);
}

TEST(PairHMMEngine, BlockSizeIsCheckedIn64Bits) {
    EXPECT_EQ(pairhmm::blockBytes(10, 20, 4), (6u * 11 * 21 + 8 * 10) * 4 + 15);
    EXPECT_EQ(pairhmm::blockBytes(0, 0, 8), 6u * 8 + 15);
    // 50,000 x 50,000 doubles exceed 32 bits but are representable: no wrap-around.
    EXPECT_EQ(pairhmm::blockBytes(50000, 50000, 8), (6ull * 50001 * 50001 + 8 * 50000) * 8 + 15);
    EXPECT_THROW(pairhmm::blockBytes(INT32_MAX, INT32_MAX, 8), std::runtime_error);
    EXPECT_THROW(pairhmm::blockBytes(-1, 5, 8), std::invalid_argument);
    auto e = PairHMM::createEngine("frh");
    EXPECT_THROW(e->resize(INT32_MAX, INT32_MAX, 0), std::runtime_error);
}

std::string debugRun(PairHMM::Engine& e, const Case& c, double* value) {
    const int R = static_cast<int>(c.read.size());
    e.resize(R, maxHap(c), R);
    setRead(e, c);
    testing::internal::CaptureStderr();
    *value = e.compute(R, c.read.data(), static_cast<int>(c.haps[0].size()), c.haps[0].data(), true);
    return testing::internal::GetCapturedStderr();
}

TEST(PairHMMEngine, DebugLinesFollowTheSumOrder) {
    Case c = fixed("ACG", {"TACG"});
    double v;
    auto e = PairHMM::createEngine("frh");
    const std::string out = debugRun(*e, c, &v);
    // R = 3, H = 4: c = 2, b = 2.
    const std::regex layout(
        "fx\\[3,0\\] = -?[0-9.]+\nfm\\[3,1\\] = -?[0-9.]+\nfx\\[3,1\\] = -?[0-9.]+\nfm\\[3,2\\] = -?[0-9.]+\n"
        "fm\\[2,2\\] = [0-9.]+\tbm\\[1,2\\] = [0-9.]+\nfy\\[2,2\\] = [0-9.]+\tby\\[1,2\\] = [0-9.]+\n"
        "fm\\[1,2\\] = [0-9.]+\tbm\\[2,2\\] = [0-9.]+\nfy\\[1,2\\] = [0-9.]+\tby\\[2,2\\] = [0-9.]+\n"
        "by\\[3,1\\] = [0-9.]+\nby\\[3,2\\] = [0-9.]+\nsum = [0-9.]+\n");
    EXPECT_TRUE(std::regex_match(out, layout)) << out;
    EXPECT_EQ(v, runCase(*e, c)[0]);
    // Every engine writes the same lines; with no backward block they carry the same values.
    for (const auto& name : allEngineNames()) {
        if (name[0] != 'f' || !engineSupported(name)) continue;
        double w;
        auto other = PairHMM::createEngine(name.c_str());
        EXPECT_EQ(debugRun(*other, c, &w), out) << name;
    }
}

TEST(PairHMMVectorEngines, ConstructionLeavesTheFloatingPointModeAlone) {
    const unsigned before = _mm_getcsr();
    for (const auto& name : allEngineNames())
        if (engineSupported(name)) PairHMM::createEngine(name.c_str());
    EXPECT_EQ(_mm_getcsr(), before);
    {
        ScopedFlushToZero ftz;
        EXPECT_EQ(_mm_getcsr() & 0x8000u, 0x8000u);
    }
    EXPECT_EQ(_mm_getcsr(), before);
}

}  // namespace
