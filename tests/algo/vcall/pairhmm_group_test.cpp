// Read groups of the float vector engines: eight reads swept side by side against each haplotype
// must give, read for read and haplotype for haplotype, the scalar engine's value computed afresh.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_simd.h"
#include "algo/vcall/pairhmm_test_util.h"

using namespace phmmtest;

namespace {

// The engines that take reads in groups on this processor.
std::vector<std::string> groupEngines() {
    std::vector<std::string> v;
    for (const std::string& n : allEngineNames())
        if (engineSupported(n) && PairHMM::createEngine(n.c_str())->groupLanes() > 1) v.push_back(n);
    return v;
}

// The reads of b through e's groups in the given orders, `sizes` reads a group in turn (reads in
// their order in the batch: lengths mix within a group), each value checked against the scalar
// float engine computing it afresh at the batch's size.
void expectGroupsEqualScalar(PairHMM::Engine& e, const std::string& label, const SplitBatch& b,
                             const std::vector<int>& fwd, const std::vector<int>& bwd, const std::vector<int>& sizes) {
    const int H = static_cast<int>(b.haps.size());
    int Hm = 1;
    const std::vector<Allele> alleles = b.beginOn(e, fwd, bwd, Hm);
    auto sca = PairHMM::createEngine("fhr");
    sca->resize(b.maxRead(), Hm, b.maxRead());
    ScopedFlushToZero ftz;
    const int N = static_cast<int>(b.reads.size());
    std::vector<std::vector<double>> got(static_cast<size_t>(N), std::vector<double>(static_cast<size_t>(H), 0.0));
    size_t turn = 0;
    for (int r0 = 0; r0 < N; ++turn) {
        const int n = std::min(sizes[turn % sizes.size()], N - r0);
        std::vector<double*> rows;
        for (int k = 0; k < n; ++k) {
            const Case& c = b.reads[r0 + k];
            setRead(e, c);
            e.stageRead(k, static_cast<int>(c.read.size()), c.read.data());
            rows.push_back(got[r0 + k].data());
        }
        e.splitGroup(n, rows.data());
        r0 += n;
    }
    for (int r = 0; r < N; ++r) {
        const Case& c = b.reads[r];
        const int R = static_cast<int>(c.read.size());
        for (int h = 0; h < H; ++h) {
            setRead(*sca, c);  // forgets the previous haplotype: no reuse
            ASSERT_EQ(got[r][h], sca->compute(R, c.read.data(), alleles[h].len, alleles[h].bases, false))
                << label << " read " << r << " (R=" << R << ") hap " << h << " (H=" << alleles[h].len << ")";
        }
    }
}

std::vector<int> identity(int n) {
    std::vector<int> v(static_cast<size_t>(n));
    std::iota(v.begin(), v.end(), 0);
    return v;
}

// Haplotypes around one sequence (variants, shared prefixes and suffixes, very short ones), and
// reads of the given lengths drawn from it or unrelated to it.
SplitBatch makeBatch(std::mt19937& rng, const std::vector<int>& readLens, const std::vector<int>& hapLens,
                     double nRate = 0.0) {
    SplitBatch b;
    int longest = 1;
    for (int L : hapLens) longest = std::max(longest, L);
    const std::string base = randomBases(rng, longest + 10, nRate);
    std::uniform_int_distribution<int> pick(0, 9);
    for (size_t k = 0; k < hapLens.size(); ++k) {
        std::string h = (k % 2 ? base.substr(base.size() - hapLens[k]) : base.substr(0, hapLens[k]));
        if (h.size() > 4 && k % 3 == 1) h[h.size() / 2] = h[h.size() / 2] == 'G' ? 'T' : 'G';
        b.haps.push_back(h);
    }
    for (size_t r = 0; r < readLens.size(); ++r) {
        const int R = readLens[r];
        std::string s = R <= static_cast<int>(base.size()) && r % 5 != 4
                            ? readFrom(rng, base, std::uniform_int_distribution<int>(0, static_cast<int>(base.size()) - R)(rng), R,
                                       R / 40)
                            : randomBases(rng, R, nRate);
        b.reads.push_back(withRandomQuals(rng, s));
    }
    return b;
}

// Sixteen lanes a group where the processor has AVX-512, else eight.
TEST(PairHMMGroups, FloatAvxEnginesTakeGroupsOnEveryAvxProcessor) {
    for (const std::string& n : allEngineNames()) {
        if (!engineSupported(n)) continue;
        auto e = PairHMM::createEngine(n.c_str());
        const int wide = pairhmm::ReadGroup::runs(pairhmm::ReadGroup::kAvx512) ? 16 : 8;
        const int want = n[0] == 'f' && n.find("avx") != std::string::npos ? wide : 0;
        EXPECT_EQ(e->groupLanes(), want) << n;
    }
}

// Lengths that cross the lane count, a read of one base (no crossing rows), reads as long as 300
// bases, mixed in every group; haplotypes of one base (no backward columns) to 301 bases.
TEST(PairHMMGroups, MixedReadLengthsInOneGroup) {
    std::mt19937 rng(77);
    const std::vector<int> readLens = {1, 150, 7, 8, 9, 300, 2, 16, 151, 17, 31, 64, 3, 255, 100, 149, 33, 299, 5};
    const std::vector<int> hapLens = {1, 2, 3, 40, 150, 151, 301, 120};
    for (const std::string& name : groupEngines()) {
        auto e = PairHMM::createEngine(name.c_str());
        SplitBatch b = makeBatch(rng, readLens, hapLens);
        const int H = static_cast<int>(b.haps.size());
        const int lanes = e->groupLanes();
        expectGroupsEqualScalar(*e, name, b, identity(H), identity(H), {lanes});
        // Every group size from one to the lane count.
        std::vector<int> sizes(static_cast<size_t>(lanes));
        std::iota(sizes.begin(), sizes.end(), 1);
        expectGroupsEqualScalar(*e, name + " sizes", b, identity(H), identity(H), sizes);
    }
}

// Both builds of the kernel (eight lanes under AVX, sixteen under AVX-512 where the processor has
// it) give the scalar engine's bits, whichever the engine picked.
TEST(PairHMMGroups, EveryKernelBuildTheProcessorRuns) {
    std::mt19937 rng(311);
    const std::vector<int> readLens = {150, 1, 9, 151, 33, 8, 300, 64, 2, 17, 149};
    const std::vector<int> hapLens = {1, 151, 40, 301, 150, 2};
    int builds = 0;
    for (const std::string& name : groupEngines()) {
        for (pairhmm::ReadGroup::Isa isa : {pairhmm::ReadGroup::kAvx, pairhmm::ReadGroup::kAvx512}) {
            if (!pairhmm::ReadGroup::runs(isa)) continue;
            ++builds;
            auto e = PairHMM::createEngine(name.c_str());
            auto* w = dynamic_cast<pairhmm::WaveEngine<float>*>(e.get());
            ASSERT_NE(w, nullptr) << name;
            w->group.isa = isa;
            SplitBatch b = makeBatch(rng, readLens, hapLens, 0.02);
            const int H = static_cast<int>(b.haps.size());
            const std::string label = name + (isa == pairhmm::ReadGroup::kAvx512 ? "/avx512" : "/avx");
            const int lanes = e->groupLanes();
            expectGroupsEqualScalar(*e, label, b, identity(H), identity(H), {lanes, 3, 1, lanes - 1});
        }
    }
    if (builds == 0) GTEST_SKIP() << "the CPU lacks AVX";
}

// 'N' in reads and haplotypes matches everything; other characters match only themselves (a
// haplotype base outside ACGTN takes the engines' generic comparison).
TEST(PairHMMGroups, NBasesAndOtherCharacters) {
    std::mt19937 rng(5);
    for (const std::string& name : groupEngines()) {
        auto e = PairHMM::createEngine(name.c_str());
        SplitBatch b = makeBatch(rng, {40, 41, 12, 60, 60, 3, 25, 33, 50}, {30, 64, 65, 9}, 0.08);
        b.haps[1][10] = 'a';  // lower case: no read base but its own matches it
        b.haps[2][3] = 'R';
        b.haps.push_back(std::string(20, 'N'));
        b.reads[0].read[5] = 'a';
        b.reads[3].read[0] = 'N';
        const int H = static_cast<int>(b.haps.size());
        expectGroupsEqualScalar(*e, name, b, identity(H), identity(H), {8, 1});
    }
}

// Reuse of prefix and suffix columns in any order of each pass, on haplotypes that share both,
// and a batch prepared again over the columns another batch left behind.
TEST(PairHMMGroups, ReuseInAnyOrder) {
    std::mt19937 rng(1234);
    for (const std::string& name : groupEngines()) {
        auto e = PairHMM::createEngine(name.c_str());
        SplitBatch b;
        const std::string ref = randomBases(rng, 180);
        for (int mask = 0; mask < 16; ++mask) {
            std::string h = ref;
            for (int ev = 0; ev < 3; ++ev)
                if (mask >> ev & 1) h[20 + 60 * ev] = h[20 + 60 * ev] == 'A' ? 'C' : 'A';
            if (mask & 8) h.erase(100, 3);
            b.haps.push_back(h);
        }
        b.haps.push_back(ref.substr(0, 90));
        b.haps.push_back(ref.substr(70));
        for (int k = 0; k < 11; ++k)
            b.reads.push_back(withRandomQuals(rng, readFrom(rng, ref, 4 * k, 50 + (k % 3) * 13, k % 2)));
        const int H = static_cast<int>(b.haps.size());
        std::vector<int> fwd = identity(H), bwd = identity(H);
        std::reverse(bwd.begin(), bwd.end());
        expectGroupsEqualScalar(*e, name + " forward/reversed", b, fwd, bwd, {e->groupLanes()});
        for (int round = 0; round < 3; ++round) {
            std::shuffle(fwd.begin(), fwd.end(), rng);
            std::shuffle(bwd.begin(), bwd.end(), rng);
            expectGroupsEqualScalar(*e, name + " shuffled", b, fwd, bwd, {3, 8});
        }
        // A smaller batch on the same engine, then the first again.
        SplitBatch small = makeBatch(rng, {20, 21, 22}, {15, 16, 30});
        expectGroupsEqualScalar(*e, name + " small", small, identity(3), identity(3), {3});
        expectGroupsEqualScalar(*e, name + " again", b, fwd, bwd, {e->groupLanes()});
    }
}

TEST(PairHMMGroups, RefuseWhatTheyCannotHold) {
    std::mt19937 rng(9);
    for (const std::string& name : groupEngines()) {
        auto e = PairHMM::createEngine(name.c_str());
        SplitBatch b = makeBatch(rng, {10, 20}, {30, 31});
        std::vector<Allele> alleles;
        for (const auto& h : b.haps) alleles.push_back({h.c_str(), static_cast<int>(h.size()), false});
        const std::vector<int> order = identity(2);
        e->resize(20, 31, 20);
        e->beginBatch(alleles.data(), 2, order.data(), order.data());
        setRead(*e, b.reads[0]);
        const int lanes = e->groupLanes();
        EXPECT_THROW(e->stageRead(lanes, 10, b.reads[0].read.data()), std::invalid_argument) << name;
        EXPECT_THROW(e->stageRead(-1, 10, b.reads[0].read.data()), std::invalid_argument) << name;
        EXPECT_THROW(e->stageRead(0, 21, b.reads[0].read.data()), std::invalid_argument) << name;
        EXPECT_THROW(e->stageRead(0, 0, b.reads[0].read.data()), std::invalid_argument) << name;
        e->stageRead(0, 10, b.reads[0].read.data());
        std::vector<double> row(2);
        std::vector<double*> rows(static_cast<size_t>(lanes) + 1, row.data());
        EXPECT_THROW(e->splitGroup(0, rows.data()), std::invalid_argument) << name;
        EXPECT_THROW(e->splitGroup(lanes + 1, rows.data()), std::invalid_argument) << name;
    }
}

// Through the front: reads of many lengths in any order, rows marked NaN skipped, counts that
// leave a remainder of groups (taken as a group, or by the one-read path when it is small), and
// reads below the single-precision floor redone in double precision.
TEST(PairHMMGroups, FrontMatchesTheOneReadPath) {
    for (const std::string& name : groupEngines()) {
        for (int N : {2, 9, 11, 19}) {
            std::mt19937 rng(300 + N);
            std::vector<std::string> readBases, hapBases;
            const std::string ref = randomBases(rng, 260);
            for (int k = 0; k < 6; ++k) {
                std::string h = ref;
                h[30 + 40 * k] = h[30 + 40 * k] == 'A' ? 'C' : 'A';
                if (k == 4) h.erase(120, 4);
                hapBases.push_back(h);
            }
            for (int r = 0; r < N; ++r)
                readBases.push_back(r == 3 ? randomBases(rng, 120)
                                           : readFrom(rng, ref, 7 * r, r % 4 == 0 ? 100 : 60 + 3 * (r % 5), r % 3));
            std::vector<std::vector<uint8_t>> quals;
            std::vector<PairHMMRead> reads;
            for (const auto& s : readBases) quals.emplace_back(s.size(), 30);
            for (size_t r = 0; r < readBases.size(); ++r) {
                PairHMMRead v;
                v.bases = readBases[r].c_str();
                v.quals = quals[r].data();
                v.mapq = 60;
                v.eoff = static_cast<int>(readBases[r].size());
                reads.push_back(v);
            }
            std::vector<Allele> haps;
            for (size_t h = 0; h < hapBases.size(); ++h)
                haps.push_back({hapBases[h].c_str(), static_cast<int>(hapBases[h].size()), h == 0});
            const size_t H = haps.size();
            PairHMM hmm(45, 10);
            auto likelihoodsWith = [&](const char* engine) {
                std::vector<double> out(N * H, 0.0);
                if (N > 5) out[5 * H] = NAN;
                std::thread t([&] {
                    setenv("phmm", engine, 1);
                    PairHMM::computeLikelihoods(&hmm, reads, haps, out.data(), 0, static_cast<unsigned>(N), 0);
                });
                t.join();
                unsetenv("phmm");
                return out;
            };
            const std::vector<double> got = likelihoodsWith(name.c_str());
            const std::vector<double> want = likelihoodsWith("fhr");
            for (size_t x = 0; x < got.size(); ++x) {
                if (std::isnan(want[x])) {
                    EXPECT_TRUE(std::isnan(got[x])) << name << " N=" << N << " cell " << x;
                    continue;
                }
                EXPECT_EQ(got[x], want[x]) << name << " N=" << N << " read " << x / H << " hap " << x % H;
            }
        }
    }
}

}  // namespace
