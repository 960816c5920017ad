// The split passes of every vector kernel against the scalar engine, bit for bit, where the
// crossing sums of several haplotypes run side by side in vector lanes and where a pass that
// computes nothing takes its crossing column from elsewhere: batches of 1 to 17 haplotypes (full
// groups of lanes and every partial one), lengths from 1 to 150 bases in one batch (one lane's
// terms far outnumber another's), and haplotypes sharing a whole half with the one before them.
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

struct Kernel {
    std::string name;  // a vector engine name; its first three letters name the scalar twin
    AvxWidth width;
    std::unique_ptr<PairHMM::Engine> make() const {
        if (name.size() == 6 && name.substr(3) == "avx") {
            if (name == "drhavx") return std::make_unique<EngineRHAVX<double>>(width);
            if (name == "frhavx") return std::make_unique<EngineRHAVX<float>>(width);
            if (name == "dhravx") return std::make_unique<EngineHRAVX<double>>(width);
            return std::make_unique<EngineHRAVX<float>>(width);
        }
        return PairHMM::createEngine(name.c_str());
    }
    std::string label() const { return name + (width == AvxWidth::Bits512 ? "/512" : ""); }
    // Engines of one kernel and precision share batches; RH and HR layouts run the same kernel.
    std::string batchKind() const { return name.substr(0, 1) + name.substr(3) + (width == AvxWidth::Bits512 ? "/512" : ""); }
};

// Every vector kernel this processor runs: SSE, AVX in 256-bit halves, AVX-512.
std::vector<Kernel> kernels() {
    const PairHMMCpu cpu = PairHMMCpu::detect();
    std::vector<Kernel> v;
    for (const char* name : {"drhsse", "frhsse", "dhrsse", "fhrsse"})
        if (cpu.hasSSE41()) v.push_back({name, AvxWidth::Auto});
    for (const char* name : {"drhavx", "frhavx", "dhravx", "fhravx"}) {
        if (cpu.hasAVX()) v.push_back({name, AvxWidth::Bits256});
        if (cpu.hasAVX512()) v.push_back({name, AvxWidth::Bits512});
    }
    return v;
}

// n haplotypes cut from one reference (so that they share prefixes and suffixes), one base to the
// whole 150, some with a substitution; reads of 1 to 60 bases from the reference.
SplitBatch lanesCase(std::mt19937& rng, int n) {
    const std::string ref = randomBases(rng, 150);
    SplitBatch s;
    std::uniform_int_distribution<int> start(0, 149);
    for (int h = 0; h < n; ++h) {
        std::string x;
        switch (h % 4) {
            case 0: x = ref; break;
            case 1: x = ref.substr(0, 1 + start(rng) % 20); break;              // short: few terms
            case 2: x = ref.substr(static_cast<size_t>(start(rng))); break;     // a suffix
            default: x = ref.substr(0, static_cast<size_t>(1 + start(rng)));  // a prefix
        }
        if (h % 3 == 2 && x.size() > 4) x[x.size() / 3] = x[x.size() / 3] == 'A' ? 'C' : 'A';
        s.haps.push_back(x);
    }
    for (int R : {1, 9, 17, 33, 60}) s.reads.push_back(withRandomQuals(rng, readFrom(rng, ref, 40, R, R / 20)));
    return s;
}

// Each read through the split passes of e (a kernel k engine) in the given orders, against the
// scalar engine computing every value afresh.
void expectSplitEqualsScalar(PairHMM::Engine& e, const Kernel& k, const SplitBatch& s, const std::vector<int>& fwd,
                             const std::vector<int>& bwd,
                             const std::shared_ptr<const PairHMM::Engine::Batch>& shared = nullptr) {
    phmmtest::expectSplitEqualsScalar(e, k.name.substr(0, 3), k.label(), s, fwd, bwd, shared);
}

std::vector<int> identity(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    for (int h = 0; h < n; ++h) v[h] = h;
    return v;
}

TEST(PairHMMSplit, EveryGroupOfLanesFullOrPartial) {
    std::mt19937 rng(808);
    for (int n = 1; n <= 17; ++n) {
        const SplitBatch s = lanesCase(rng, n);
        std::vector<int> fwd = identity(n), bwd = identity(n);
        std::shuffle(fwd.begin(), fwd.end(), rng);
        std::shuffle(bwd.begin(), bwd.end(), rng);
        for (const Kernel& k : kernels()) expectSplitEqualsScalar(*k.make(), k, s, fwd, bwd);
    }
}

// A haplotype that shares its whole forward half with the one before it (or its whole backward
// half) computes nothing in that pass; its crossing column is the one before's when both meet at
// the same column, and comes from the matrices when they do not.
TEST(PairHMMSplit, PassesThatComputeNothingFindTheirColumn) {
    std::mt19937 rng(909);
    const std::string ref = randomBases(rng, 90);
    auto mutate = [](std::string x, size_t at) {
        x[at] = x[at] == 'G' ? 'T' : 'G';
        return x;
    };
    SplitBatch s;
    s.haps = {
        ref,
        mutate(ref, 80),           // same length, same forward half
        mutate(ref, 85),           // again: the column comes from the haplotype before
        ref.substr(0, 88),         // shorter by two: shares the forward half, meets one column earlier
        mutate(ref, 5),            // same backward half as the whole reference
        mutate(ref, 2),            // again, through a haplotype that shares it
        ref.substr(2),             // shorter at the front: shares the backward half, other column
        mutate(ref.substr(2), 1),  // and again at that column
    };
    for (int R : {1, 2, 16, 17, 40}) s.reads.push_back(withRandomQuals(rng, readFrom(rng, ref, 30, R, R / 15)));
    const int n = static_cast<int>(s.haps.size());
    // Forward passes in the listed order (prefix sharers next to each other), backward passes in
    // an order that puts the suffix sharers next to each other; then both reversed.
    std::vector<int> fwd = identity(n);
    std::vector<int> bwd = {0, 4, 5, 6, 7, 1, 2, 3};
    for (int round = 0; round < 2; ++round) {
        for (const Kernel& k : kernels()) expectSplitEqualsScalar(*k.make(), k, s, fwd, bwd);
        std::reverse(fwd.begin(), fwd.end());
        std::reverse(bwd.begin(), bwd.end());
    }
}

// One engine through batches one after another: what it prepared for a batch is kept for the
// same haplotypes and never for a batch that differs from it in one base. (Orders change how
// much work is shared, never a value, so these checks cannot see whether they were compared.)
TEST(PairHMMSplit, ABatchThatComesAgainOnlyThen) {
    std::mt19937 rng(1010);
    SplitBatch s = lanesCase(rng, 9);
    SplitBatch other = s;
    other.haps[4][other.haps[4].size() / 2] = other.haps[4][other.haps[4].size() / 2] == 'A' ? 'C' : 'A';
    const int n = static_cast<int>(s.haps.size());
    std::vector<int> f1 = identity(n), b1 = identity(n), f2 = identity(n), b2 = identity(n);
    std::reverse(b1.begin(), b1.end());
    std::shuffle(f2.begin(), f2.end(), rng);
    std::shuffle(b2.begin(), b2.end(), rng);
    for (const Kernel& k : kernels()) {
        auto e = k.make();
        expectSplitEqualsScalar(*e, k, s, f1, b1);
        expectSplitEqualsScalar(*e, k, s, f1, b1);      // kept
        expectSplitEqualsScalar(*e, k, s, f2, b1);      // another forward order
        expectSplitEqualsScalar(*e, k, s, f2, b2);      // another backward order
        expectSplitEqualsScalar(*e, k, other, f2, b2);  // one base of one haplotype
        expectSplitEqualsScalar(*e, k, s, f2, b2);
    }
}

// A batch prepared apart from any engine serves every engine of the kernel and precision that
// prepared it, in place of the engine's own batch and between batches of the engine's own; any
// other engine refuses it, and a null batch, and keeps what it had.
TEST(PairHMMSplit, ASharedBatchServesEnginesOfItsKernelOnly) {
    std::mt19937 rng(1111);
    const SplitBatch s = lanesCase(rng, 9), own = lanesCase(rng, 5);
    const int n = static_cast<int>(s.haps.size());
    std::vector<int> fwd = identity(n), bwd = identity(n);
    std::shuffle(fwd.begin(), fwd.end(), rng);
    std::shuffle(bwd.begin(), bwd.end(), rng);
    const std::vector<int> ownOrder = identity(static_cast<int>(own.haps.size()));
    std::vector<Allele> alleles;
    for (const auto& h : s.haps) alleles.push_back({h.c_str(), static_cast<int>(h.size()), false});
    const std::vector<Kernel> all = kernels();
    for (const Kernel& k : all) {
        const auto shared = k.make()->prepareBatch(alleles.data(), n, fwd.data(), bwd.data());
        ASSERT_TRUE(shared) << k.label();
        for (const Kernel& j : all) {
            auto e = j.make();
            if (j.batchKind() != k.batchKind()) {
                expectSplitEqualsScalar(*e, j, own, ownOrder, ownOrder);
                EXPECT_FALSE(e->useBatch(shared)) << j.label() << " took a batch of " << k.label();
                EXPECT_FALSE(e->useBatch(nullptr)) << j.label();
                // Still its own batch: the rows of a read split again without beginBatch.
                for (const Case& c : own.reads) {
                    const int R = static_cast<int>(c.read.size());
                    std::vector<double> first(own.haps.size()), again(own.haps.size());
                    ScopedFlushToZero ftz;
                    setRead(*e, c);
                    e->splitRead(R, c.read.data(), again.data());
                    expectSplitEqualsScalar(*e, j, own, ownOrder, ownOrder);
                    setRead(*e, c);
                    e->splitRead(R, c.read.data(), first.data());
                    EXPECT_EQ(again, first) << j.label();
                }
                continue;
            }
            expectSplitEqualsScalar(*e, j, s, fwd, bwd, shared);
            expectSplitEqualsScalar(*e, j, own, ownOrder, ownOrder);  // its own again
            expectSplitEqualsScalar(*e, j, s, fwd, bwd, shared);
        }
    }
    // Engines without split passes have no batch to share.
    for (const char* name : {"frh", "dhr"}) {
        auto e = PairHMM::createEngine(name);
        EXPECT_FALSE(e->prepareBatch(alleles.data(), n, fwd.data(), bwd.data())) << name;
    }
}

}  // namespace
