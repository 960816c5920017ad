#include "algo/vcall/pairhmm_engine.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <cmath>
#include <regex>
#include <sstream>

#include "algo/vcall/pairhmm_simd.h"
#include "algo/vcall/pairhmm_test_util.h"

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

// Every cell the last call left valid: forward rows 1..R of columns 1..c with the final insertion
// row, backward rows 0..R-1 of columns 0..b.
template <class A, class B>
void expectSameCells(const A& a, const B& b, int R, int c, int bw) {
    for (int i = 1; i <= R; ++i)
        for (int j = 1; j <= c; ++j) {
            ASSERT_EQ(a.fm(i, j), b.fm(i, j)) << "fm " << i << "," << j;
            ASSERT_EQ(a.fy(i, j), b.fy(i, j)) << "fy " << i << "," << j;
        }
    for (int j = 0; j < c; ++j) ASSERT_EQ(a.fxR(j), b.fxR(j)) << "fx " << j;
    for (int i = 0; i < R; ++i)
        for (int l = 0; l <= bw; ++l) {
            ASSERT_EQ(a.bm(i, l), b.bm(i, l)) << "bm " << i << "," << l;
            ASSERT_EQ(a.by(i, l), b.by(i, l)) << "by " << i << "," << l;
        }
}

template <class T>
pairhmm::RHCells<T> cellsOf(const EngineRH<T>& e, int R) { return {e, R, e.stride()}; }
template <class T>
pairhmm::HRCells<T> cellsOf(const EngineHR<T>& e, int) { return {e, e.stride()}; }

// A vector engine against the scalar engine of its layout and precision, haplotype after
// haplotype with reuse: the same value, the same reuse state and the same cells, bit for bit.
template <class Scalar>
void compareVectorEngine(const std::string& name, const std::string& scalarName) {
    using T = typename Scalar::Elem;
    auto vec = PairHMM::createEngine(name.c_str());
    auto sca = PairHMM::createEngine(scalarName.c_str());
    auto* v = as<Scalar>(vec.get());
    auto* s = as<Scalar>(sca.get());
    auto* wave = dynamic_cast<pairhmm::WaveEngine<T>*>(vec.get());
    ASSERT_TRUE(v && s && wave);
    for (unsigned seed : {99u, 100u}) {
        for (const auto& c : randomCases(seed)) {
            const int R = static_cast<int>(c.read.size());
            v->resize(R, maxHap(c), R);
            s->resize(R, maxHap(c), R);
            setRead(*v, c);
            setRead(*s, c);
            for (size_t h = 0; h < c.haps.size(); ++h) {
                const auto& hap = c.haps[h];
                const int H = static_cast<int>(hap.size());
                double a = v->compute(R, c.read.data(), H, hap.data(), false);
                double b = s->compute(R, c.read.data(), H, hap.data(), false);
                SCOPED_TRACE(name + " R=" + std::to_string(R) + " H=" + std::to_string(H) + " hap " +
                             std::to_string(h));
                EXPECT_EQ(a, b);
                EXPECT_EQ(v->prevForwardCols, s->prevForwardCols);
                EXPECT_EQ(v->prevBackwardCols, s->prevBackwardCols);
                EXPECT_EQ(v->prevHapLen, s->prevHapLen);
                expectSameCells(wave->wave, cellsOf(*s, R), R, (H + 1) / 2, H / 2);
            }
        }
    }
}

// One test per vector engine, so that a CPU without AVX skips only the AVX engines.
class VectorEngineBitExact : public ::testing::TestWithParam<std::string> {};

TEST_P(VectorEngineBitExact, EveryCellEqualsTheScalarEngine) {
    const std::string name = GetParam();
    if (!engineSupported(name)) GTEST_SKIP() << name << ": the CPU lacks its instruction set";
    const std::string scalar = name.substr(0, 3);
    if (scalar == "drh") compareVectorEngine<EngineRH<double>>(name, scalar);
    else if (scalar == "frh") compareVectorEngine<EngineRH<float>>(name, scalar);
    else if (scalar == "dhr") compareVectorEngine<EngineHR<double>>(name, scalar);
    else compareVectorEngine<EngineHR<float>>(name, scalar);
}

INSTANTIATE_TEST_SUITE_P(PairHMMVectorEngines, VectorEngineBitExact,
                         ::testing::Values("drhsse", "frhsse", "dhrsse", "fhrsse", "drhavx", "frhavx", "dhravx", "fhravx"),
                         [](const auto& info) { return info.param; });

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

TEST(PairHMMEngine, ReuseGivesExactlyTheValuesOfFreshComputation) {
    // Sorted haplotypes share prefixes and suffixes; reusing their columns must not change a bit.
    std::mt19937 rng(77);
    std::vector<Case> cases = randomCases(31);
    for (int k = 0; k < 6; ++k) {
        Case c = randomCase(rng, 20 + 23 * k, 40 + 50 * k, 10);
        std::sort(c.haps.begin(), c.haps.end());
        c.haps.push_back(c.haps[0]);  // back to the first after the others
        cases.push_back(c);
    }
    for (const auto& name : allEngineNames()) {
        if (!engineSupported(name)) continue;
        auto e = PairHMM::createEngine(name.c_str());
        for (size_t k = 0; k < cases.size(); ++k) {
            auto a = runCase(*e, cases[k], true), b = runCase(*e, cases[k], false);
            for (size_t h = 0; h < a.size(); ++h) EXPECT_EQ(a[h], b[h]) << name << " case " << k << " hap " << h;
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
    // Differs in the last base: the forward half is reused whole, the backward half recomputed.
    rh->compute(8, c.read.data(), 12, c.haps[2].data(), false);
    EXPECT_EQ(rh->prevForwardCols, 6);
    EXPECT_EQ(rh->prevBackwardCols, 6);
    // A shorter haplotype with the same first 8 bases: the passes meet at column 4, and the shared
    // prefix keeps columns 5..6 valid for the next call.
    const std::string shorter = c.haps[2].substr(0, 8);
    double vs = rh->compute(8, c.read.data(), 8, shorter.data(), false);
    EXPECT_EQ(rh->prevForwardCols, 6);
    EXPECT_EQ(rh->prevBackwardCols, 4);
    setRead(*rh, c);
    EXPECT_EQ(rh->compute(8, c.read.data(), 8, shorter.data(), false), vs);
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

// The work block's size is worked out in 64 bits: it grows with every dimension, does not wrap
// around past 2^32 bytes, and sizes that do not fit are refused rather than cut short.
TEST(PairHMMEngine, BlockSizeIsCheckedIn64Bits) {
    EXPECT_GT(pairhmm::blockBytes(11, 20, 4), pairhmm::blockBytes(10, 20, 4));
    EXPECT_GT(pairhmm::blockBytes(10, 21, 4), pairhmm::blockBytes(10, 20, 4));
    EXPECT_GT(pairhmm::blockBytes(10, 20, 8), pairhmm::blockBytes(10, 20, 4));
    EXPECT_GT(pairhmm::blockBytes(0, 0, 8), 0u);
    // 50,000 x 50,000 doubles: at least one matrix of cells, well past 32 bits.
    const uint64_t big = pairhmm::blockBytes(50000, 50000, 8);
    EXPECT_GE(big, 50000ull * 50000 * 8);
    EXPECT_GT(pairhmm::blockBytes(50001, 50000, 8), big);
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
    // Every engine of a precision writes the same lines with the same values, here and on a read
    // long enough to fill several strips of lanes in both passes.
    std::mt19937 rng(3);
    const Case big = randomCase(rng, 21, 37, 1);
    for (const char p : {'f', 'd'}) {
        double w0;
        auto ref = PairHMM::createEngine(p == 'f' ? "frh" : "drh");
        const std::string bigOut = debugRun(*ref, big, &w0);
        for (const auto& name : allEngineNames()) {
            if (name[0] != p || !engineSupported(name)) continue;
            double w;
            auto other = PairHMM::createEngine(name.c_str());
            if (p == 'f') {
                EXPECT_EQ(debugRun(*other, c, &w), out) << name;
            }
            EXPECT_EQ(debugRun(*other, big, &w), bigOut) << name;
            EXPECT_EQ(w, w0) << name;
        }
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
