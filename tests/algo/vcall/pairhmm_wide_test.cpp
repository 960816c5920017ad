// The AVX engines' two kernels (256-bit halves and one 512-bit register), each forced in turn and
// checked bit for bit against the scalar engines, where a wider front differs: reads shorter than
// a strip or one base around a strip's edge, haplotypes shorter than the ramp of a strip, a batch
// whose longest haplotype is one base.
#include "algo/vcall/pairhmm.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_simd.h"
#include "algo/vcall/pairhmm_test_util.h"

using namespace phmmtest;
using pairhmm::AvxWidth;

namespace {

TEST(PairHMMAvxKernel, WideKernelFromProcessorFeatures) {
    const unsigned sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
    const unsigned f = 1u << 16, bw = 1u << 30;
    const unsigned leaf1 = sse41 | osxsave | avx;
    struct C { PairHMMCpu cpu; bool want; };
    const C cases[] = {
        {{13, leaf1, 0xe7, f | bw}, true},
        {{7, leaf1, 0xe6, f | bw | 1u}, true},
        {{13, leaf1, 0xe7, f}, false},                // no BW
        {{13, leaf1, 0xe7, bw}, false},               // no F
        {{13, leaf1, 0x67, f | bw}, false},           // the OS saves no upper 16 registers
        {{13, leaf1, 0xa7, f | bw}, false},           // nor the upper halves of the first 16
        {{13, leaf1, 0xc7, f | bw}, false},           // nor the mask registers
        {{13, leaf1, 0xe3, f | bw}, false},           // nor the AVX state
        {{13, sse41 | avx, 0xe7, f | bw}, false},     // no OSXSAVE: XGETBV cannot be trusted
        {{13, sse41 | osxsave, 0xe7, f | bw}, false}, // no AVX
        {{6, leaf1, 0xe7, f | bw}, false},            // leaf 7 does not exist
    };
    for (const auto& c : cases)
        EXPECT_EQ(c.cpu.hasAVX512(), c.want) << c.cpu.maxLeaf << " " << c.cpu.xcr0 << " " << c.cpu.leaf7Ebx;
}

// The AVX engines of one name with a fixed kernel.
std::unique_ptr<PairHMM::Engine> avxEngine(const std::string& name, AvxWidth w) {
    if (name == "drhavx") return std::make_unique<EngineRHAVX<double>>(w);
    if (name == "frhavx") return std::make_unique<EngineRHAVX<float>>(w);
    if (name == "dhravx") return std::make_unique<EngineHRAVX<double>>(w);
    return std::make_unique<EngineHRAVX<float>>(w);
}

bool wideOf(const PairHMM::Engine& e) {
    if (auto* x = dynamic_cast<const EngineRHAVX<float>*>(&e)) return x->wideKernel();
    if (auto* x = dynamic_cast<const EngineRHAVX<double>*>(&e)) return x->wideKernel();
    if (auto* x = dynamic_cast<const EngineHRAVX<float>*>(&e)) return x->wideKernel();
    return dynamic_cast<const EngineHRAVX<double>&>(e).wideKernel();
}

const char* const kAvxNames[] = {"drhavx", "frhavx", "dhravx", "fhravx"};

TEST(PairHMMAvxKernel, NamedEnginesTakeTheirDefaultWidth) {
    const PairHMMCpu cpu = PairHMMCpu::detect();
    if (!cpu.hasAVX()) GTEST_SKIP() << "the CPU lacks AVX";
    for (const char* name : kAvxNames) {
        // Single-precision engines score reads in groups; their one-read kernel stays the 256-bit one.
        EXPECT_EQ(wideOf(*PairHMM::createEngine(name)), name[0] == 'd' && cpu.hasAVX512()) << name;
        EXPECT_FALSE(wideOf(*avxEngine(name, AvxWidth::Bits256))) << name;
        if (cpu.hasAVX512()) {
            EXPECT_TRUE(wideOf(*avxEngine(name, AvxWidth::Bits512))) << name;
            EXPECT_EQ(avxEngine(name, AvxWidth::Bits512)->groupLanes(), 0) << name;
        } else {
            EXPECT_THROW(avxEngine(name, AvxWidth::Bits512), std::runtime_error) << name;
        }
    }
}

// Every kernel this processor runs, by engine name and width.
struct Kernel {
    std::string name;
    AvxWidth width;
    std::string label() const { return name + (width == AvxWidth::Bits512 ? "/512" : "/256"); }
};

std::vector<Kernel> kernels() {
    const PairHMMCpu cpu = PairHMMCpu::detect();
    std::vector<Kernel> v;
    for (const char* name : kAvxNames) {
        if (cpu.hasAVX()) v.push_back({name, AvxWidth::Bits256});
        if (cpu.hasAVX512()) v.push_back({name, AvxWidth::Bits512});
    }
    return v;
}

// Reads around the strip heights of both kernels (8 and 16 float lanes, 4 and 8 double lanes)
// against haplotypes shorter than a strip's ramp, one strip long and longer, in sorted order (so
// later haplotypes reuse columns), and single haplotypes of 1, 2 and 16 bases.
std::vector<Case> edgeCases() {
    std::mt19937 rng(1601);
    const std::string ref = randomBases(rng, 80);
    std::vector<Case> v;
    for (int R : {1, 2, 3, 5, 7, 8, 9, 12, 15, 16, 17, 24, 31, 32, 33, 47, 48, 49}) {
        const std::string read = readFrom(rng, ref, 3, R, R / 12);
        std::vector<std::string> haps = {ref.substr(3, 1), ref.substr(3, 2), ref.substr(2, 16), ref.substr(0, 17),
                                         ref.substr(0, 33), ref.substr(0, 31) + "T" + ref.substr(31, 30), ref};
        std::sort(haps.begin(), haps.end());
        v.push_back(withRandomQuals(rng, read, haps));
        for (int H : {1, 2, 16}) v.push_back(withRandomQuals(rng, read, {ref.substr(5, H)}));
    }
    // 'N' in the read and the haplotype.
    v.push_back(withRandomQuals(rng, "ACGTNACGTACGTACGTA", {"ACGTAACGTNCGTACGTAC", "NACGT"}));
    return v;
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

// One kernel against the scalar engine, haplotype after haplotype with reuse: the same value, the
// same reuse state and the same cells.
template <class Scalar>
void compareCells(const Kernel& k) {
    using T = typename Scalar::Elem;
    auto vec = avxEngine(k.name, k.width);
    auto sca = PairHMM::createEngine(k.name.substr(0, 3).c_str());
    auto* v = dynamic_cast<Scalar*>(vec.get());
    auto* s = dynamic_cast<Scalar*>(sca.get());
    auto* wave = dynamic_cast<pairhmm::WaveEngine<T>*>(vec.get());
    ASSERT_TRUE(v && s && wave);
    for (const auto& c : edgeCases()) {
        const int R = static_cast<int>(c.read.size());
        v->resize(R, maxHap(c), R);
        s->resize(R, maxHap(c), R);
        setRead(*v, c);
        setRead(*s, c);
        for (const auto& hap : c.haps) {
            const int H = static_cast<int>(hap.size());
            SCOPED_TRACE(k.label() + " R=" + std::to_string(R) + " H=" + std::to_string(H));
            EXPECT_EQ(v->compute(R, c.read.data(), H, hap.data(), false),
                      s->compute(R, c.read.data(), H, hap.data(), false));
            EXPECT_EQ(v->prevForwardCols, s->prevForwardCols);
            EXPECT_EQ(v->prevBackwardCols, s->prevBackwardCols);
            expectSameCells(wave->wave, cellsOf(*s, R), R, (H + 1) / 2, H / 2);
        }
    }
}

TEST(PairHMMAvxKernel, EveryCellEqualsTheScalarEngine) {
    for (const Kernel& k : kernels()) {
        const std::string scalar = k.name.substr(0, 3);
        if (scalar == "drh") compareCells<EngineRH<double>>(k);
        else if (scalar == "frh") compareCells<EngineRH<float>>(k);
        else if (scalar == "dhr") compareCells<EngineHR<double>>(k);
        else compareCells<EngineHR<float>>(k);
    }
}

// A batch of reads against one set of haplotypes.
SplitBatch splitBatch(std::mt19937& rng, const std::vector<std::string>& haps, const std::string& ref) {
    SplitBatch b;
    b.haps = haps;
    for (int R : {1, 4, 7, 8, 9, 15, 16, 17, 31, 32, 33, 50}) {
        const std::string read =
            static_cast<int>(ref.size()) >= R ? readFrom(rng, ref, 0, R, R / 16) : randomBases(rng, R);
        b.reads.push_back(withRandomQuals(rng, read, haps));
    }
    return b;
}

// Haplotypes that share prefixes and suffixes, among them ones of 1, 2 and 16 bases; and a batch
// whose longest haplotype is one base.
std::vector<SplitBatch> splitBatches() {
    std::mt19937 rng(3303);
    const std::string ref = randomBases(rng, 70);
    std::string sub = ref;
    sub[40] = sub[40] == 'A' ? 'C' : 'A';
    std::vector<SplitBatch> v;
    v.push_back(splitBatch(rng, {ref, sub, ref.substr(0, 16), ref.substr(54), ref.substr(20, 1), ref.substr(30, 2),
                                 ref.substr(0, 40) + ref.substr(43), ref.substr(0, 17), ref.substr(53)},
                           ref));
    v.push_back(splitBatch(rng, {"A", "C", "N", "G"}, ref));
    return v;
}

// Identity and reversed orders, then shuffled ones, all batches on one engine: nothing prepared
// for one batch may leak into the next.
TEST(PairHMMAvxKernel, SplitPassesEqualTheScalarEngine) {
    std::mt19937 rng(12);
    const auto batches = splitBatches();
    for (const Kernel& k : kernels()) {
        auto e = avxEngine(k.name, k.width);
        for (int round = 0; round < 3; ++round)
            for (const SplitBatch& b : batches) {
                std::vector<int> fwd(b.haps.size()), bwd(b.haps.size());
                for (size_t h = 0; h < fwd.size(); ++h) fwd[h] = bwd[h] = static_cast<int>(h);
                if (round == 0) std::reverse(bwd.begin(), bwd.end());
                if (round == 2) {
                    std::shuffle(fwd.begin(), fwd.end(), rng);
                    std::shuffle(bwd.begin(), bwd.end(), rng);
                }
                expectSplitEqualsScalar(*e, k.name.substr(0, 3), k.label(), b, fwd, bwd);
            }
    }
}

}  // namespace
