// concurrency tests: PairHMMFront.HaplotypesPreparedOnceForThreadsKeepEveryBit
#include "algo/vcall/pairhmm.h"

#include <gtest/gtest.h>
#include <xmmintrin.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <thread>
#include <utility>
#include <typeinfo>

#include "algo/vcall/pairhmm_engine.h"
#include "algo/vcall/pairhmm_simd.h"
#include "base/coop/thread_coop.h"
#include "algo/vcall/pairhmm_test_util.h"

using namespace phmmtest;

namespace {

// The dynamic type of an engine (taken through a plain pointer: no call inside typeid).
const std::type_info& dynamicType(const PairHMM::Engine* engine) { return typeid(*engine); }

TEST(PairHMMFront, CreateEngineByName) {
    struct C { const char* name; const std::type_info& type; };
    const C cases[] = {
        {"drh", typeid(EngineRH<double>)},        {"frh", typeid(EngineRH<float>)},
        {"dhr", typeid(EngineHR<double>)},        {"fhr", typeid(EngineHR<float>)},
        {"drhsse", typeid(EngineRHSSE<double>)},  {"frhsse", typeid(EngineRHSSE<float>)},
        {"dhrsse", typeid(EngineHRSSE<double>)},  {"fhrsse", typeid(EngineHRSSE<float>)},
        {"drhavx", typeid(EngineRHAVX<double>)},  {"frhavx", typeid(EngineRHAVX<float>)},
        {"dhravx", typeid(EngineHRAVX<double>)},  {"fhravx", typeid(EngineHRAVX<float>)},
    };
    for (const auto& c : cases) {
        if (!engineSupported(c.name)) {
            EXPECT_THROW(PairHMM::createEngine(c.name), std::runtime_error) << c.name;
            continue;
        }
        auto e = PairHMM::createEngine(c.name);
        ASSERT_TRUE(e) << c.name;
        EXPECT_EQ(dynamicType(e.get()), c.type) << c.name;
    }
    for (const char* bad : {"", "DRH", "frhavx2", "hr", "fhrneon"}) EXPECT_FALSE(PairHMM::createEngine(bad)) << bad;
    EXPECT_FALSE(PairHMM::createEngine(nullptr));
}

TEST(PairHMMFront, DefaultEngineFromProcessorFeatures) {
    const unsigned sse41 = 1u << 19, osxsave = 1u << 27, avx = 1u << 28;
    struct C { PairHMMCpu cpu; const char* want; };
    const C cases[] = {
        {{13, sse41 | osxsave | avx, 7}, "fhravx"},
        {{13, osxsave | avx, 6}, "fhravx"},
        {{13, sse41 | osxsave | avx, 3}, "frhsse"},  // the OS does not save the AVX state
        {{13, sse41 | avx, 0}, "frhsse"},            // no OSXSAVE: XGETBV cannot be trusted
        {{13, sse41 | osxsave, 7}, "frhsse"},
        {{13, 0, 0}, "frh"},
        {{0, sse41 | osxsave | avx, 7}, "frh"},      // leaf 1 does not exist
    };
    for (const auto& c : cases)
        EXPECT_STREQ(c.cpu.defaultEngine(), c.want) << c.cpu.leaf1Ecx << " " << c.cpu.xcr0;
}

// Runs fn on a new thread (engines are per thread) with "phmm" set to value, or unset.
void onThreadWithPhmm(const char* value, const std::function<void()>& fn) {
    if (value)
        setenv("phmm", value, 1);
    else
        unsetenv("phmm");
    std::thread t(fn);
    t.join();
    unsetenv("phmm");
}

TEST(PairHMMFront, EngineChoicePerThread) {
    onThreadWithPhmm("dhr", [] {
        PairHMM::initEngines();
        EXPECT_EQ(dynamicType(PairHMM::threadEngine()), typeid(EngineHR<double>));
        EXPECT_EQ(PairHMM::threadTwin(), nullptr);
    });
    onThreadWithPhmm("fhr", [] {
        PairHMM::initEngines();
        EXPECT_EQ(dynamicType(PairHMM::threadEngine()), typeid(EngineHR<float>));
        ASSERT_NE(PairHMM::threadTwin(), nullptr);
        EXPECT_EQ(dynamicType(PairHMM::threadTwin()), typeid(EngineHR<double>));
    });
    onThreadWithPhmm("fhr2", [] {
        try {
            PairHMM::initEngines();
            ADD_FAILURE() << "no error for an unknown engine";
        } catch (const std::runtime_error& e) {
            EXPECT_NE(std::string(e.what()).find("unknown engine \"fhr2\""), std::string::npos) << e.what();
        }
        EXPECT_EQ(PairHMM::threadEngine(), nullptr);
    });
    onThreadWithPhmm(nullptr, [] {
        PairHMM::initEngines();
        auto want = PairHMM::createEngine(PairHMMCpu::detect().defaultEngine());
        EXPECT_EQ(dynamicType(PairHMM::threadEngine()), dynamicType(want.get()));
        ASSERT_NE(PairHMM::threadTwin(), nullptr);
        // Set once: a later "phmm" does not change this thread's engines.
        PairHMM::Engine* first = PairHMM::threadEngine();
        setenv("phmm", "drh", 1);
        PairHMM::initEngines();
        EXPECT_EQ(PairHMM::threadEngine(), first);
    });
}

struct Batch {
    std::vector<std::string> readBases, hapBases;
    std::vector<std::vector<uint8_t>> quals;
    std::vector<PairHMMRead> reads;
    std::vector<Allele> haps;

    void addRead(const std::string& b, uint8_t q) {
        readBases.push_back(b);
        quals.emplace_back(b.size(), q);
    }
    void finish(int refMask = 1) {
        reads.clear();
        haps.clear();
        for (size_t r = 0; r < readBases.size(); ++r) {
            PairHMMRead v;
            v.name = "r";
            v.bases = readBases[r].c_str();
            v.quals = quals[r].data();
            v.mapq = 60;
            v.eoff = static_cast<int>(readBases[r].size());
            reads.push_back(v);
        }
        for (size_t h = 0; h < hapBases.size(); ++h)
            haps.push_back({hapBases[h].c_str(), static_cast<int>(hapBases[h].size()), h < 32 && (refMask >> h) & 1});
    }
};

// Reference value of one read against one haplotype from a fresh engine, without reuse.
double direct(const char* engine, const PairHMM& hmm, const PairHMMRead& r, const Allele& h) {
    auto e = PairHMM::createEngine(engine);
    e->resize(r.length(), h.len, r.length());
    hmm.getModel().setRead(r, e.get(), false);
    return e->compute(r.length(), r.bases + r.soff, h.len, h.bases, false);
}

Batch sampleBatch() {
    std::mt19937 rng(77);
    Batch b;
    std::string ref = randomBases(rng, 220);
    b.hapBases = {ref, ref.substr(0, 100) + "T" + ref.substr(100), ref, ref.substr(0, 60) + ref.substr(63),
                  ref.substr(0, 219) + (ref[219] == 'A' ? "C" : "A")};
    for (int k = 0; k < 12; ++k) b.addRead(readFrom(rng, ref, 5 + 15 * k, 30 + 9 * k, k % 3), 30);
    b.addRead(randomBases(rng, 150), 40);  // unrelated: far below the single-precision floor
    b.finish();
    return b;
}

TEST(PairHMMFront, LikelihoodMatrixMatchesDirectComputation) {
    for (const char* name : {"frh", "fhr", "frhavx", "fhrsse", "drh"}) {
        if (!engineSupported(name)) continue;
        onThreadWithPhmm(name, [name] {
            Batch b = sampleBatch();
            PairHMM hmm(45, 10);
            const size_t H = b.haps.size(), N = b.reads.size();
            std::vector<double> out(N * H, 0.0);
            const unsigned csr = _mm_getcsr();
            PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, out.data(), 0, static_cast<unsigned>(N), 0);
            EXPECT_EQ(_mm_getcsr(), csr) << "floating-point mode restored";
            const std::string dbl = std::string("d") + (name + 1);
            int redone = 0;
            for (size_t r = 0; r < N; ++r) {
                for (size_t h = 0; h < H; ++h) {
                    const double v = out[r * H + h];
                    SCOPED_TRACE(std::string(name) + " read " + std::to_string(r) + " hap " + std::to_string(h));
                    if (v < PairHMM::kFloatFloor) {
                        // Recomputed by the double twin, from scratch: exactly its value.
                        ++redone;
                        EXPECT_EQ(v, direct(dbl.c_str(), hmm, b.reads[r], b.haps[h]));
                        EXPECT_TRUE(std::isfinite(v));
                    } else {
                        EXPECT_NEAR(v, direct("drh", hmm, b.reads[r], b.haps[h]), name[0] == 'd' ? 1e-11 : 1e-4);
                    }
                }
                EXPECT_EQ(out[r * H + 0], out[r * H + 2]) << "identical haplotypes";
            }
            EXPECT_GE(redone, static_cast<int>(H)) << "the unrelated read is below the floor";
        });
    }
}

// Haplotypes made of every combination of a few events, as assembly gives them: neighbours in
// sequence order share prefixes, while haplotypes that share a suffix lie far apart.
Batch eventCombinationBatch() {
    std::mt19937 rng(2607);
    Batch b;
    const std::string ref = randomBases(rng, 240);
    auto other = [](char c) { return c == 'A' ? 'C' : 'A'; };
    for (int mask = 0; mask < 32; ++mask) {
        std::string h = ref;
        for (int e = 0; e < 4; ++e)
            if (mask >> e & 1) h[(size_t)(15 + 60 * e)] = other(h[(size_t)(15 + 60 * e)]);
        if (mask & 16) h.erase(200, 2);  // a deletion: other lengths in the set
        b.hapBases.push_back(h);
    }
    // Shared prefix or suffix with different lengths, and a haplotype shorter than the reads.
    b.hapBases.push_back(ref.substr(0, 180));
    b.hapBases.push_back(ref.substr(37));
    b.hapBases.push_back(ref.substr(100, 3));
    b.hapBases.push_back(ref.substr(120, 1));  // no backward columns at all
    for (int k = 0; k < 10; ++k) b.addRead(readFrom(rng, ref, 3 + 21 * k, 20 + 11 * k, k % 3), 25 + k);
    b.addRead(ref.substr(50, 1), 30);  // one base: no crossing rows
    b.addRead(randomBases(rng, 140), 40);  // unrelated: the double-precision twin redoes it
    b.finish();
    return b;
}

// One read against every haplotype, each value as a fresh engine sized for the whole batch gives it
// (the longest haplotype sets the scale, so it changes the last bits): one new engine per read, the
// read set again before each haplotype, which drops every column kept from the one before.
std::vector<double> freshRow(const std::string& engine, const PairHMM& hmm, const Batch& b, size_t r) {
    int Lm = 0, Hm = 1;
    for (const PairHMMRead& x : b.reads) Lm = std::max(Lm, x.length());
    for (const Allele& a : b.haps) Hm = std::max(Hm, a.len);
    auto e = PairHMM::createEngine(engine.c_str());
    e->resize(Lm, Hm, hmm.getModel().priorLength(Lm));
    const PairHMMRead& read = b.reads[r];
    std::vector<double> row;
    for (const Allele& hap : b.haps) {
        hmm.getModel().setRead(read, e.get(), false);
        ScopedFlushToZero ftz;
        row.push_back(e->compute(read.length(), read.bases + read.soff, hap.len, hap.bases, false));
    }
    return row;
}

// The fresh values of one batch, each row computed once: the tests check the same values in
// several orders and passes, and each new engine costs a large allocation (under the sanitizers,
// page faults that outweigh the test).
class FreshValues {
public:
    FreshValues(const PairHMM& hmm, const Batch& b) : hmm_(hmm), b_(b) {}
    double operator()(const std::string& engine, size_t r, size_t h) {
        auto [it, added] = rows_.try_emplace(std::make_pair(engine, r));
        if (added) it->second = freshRow(engine, hmm_, b_, r);
        return it->second.at(h);
    }

private:
    const PairHMM& hmm_;
    const Batch& b_;
    std::map<std::pair<std::string, size_t>, std::vector<double>> rows_;
};

// The event-combination batch with its fresh values, shared by the tests that check split passes
// against them: each test that needs a value first computes it once for all.
struct EventCombinations {
    Batch batch = eventCombinationBatch();
    PairHMM hmm{45, 10};
    FreshValues fresh{hmm, batch};

    EventCombinations() { batch.finish(); }  // the views into its strings, wherever it was built
    EventCombinations(const EventCombinations&) = delete;
    EventCombinations& operator=(const EventCombinations&) = delete;
};

EventCombinations& eventCombinations() {
    static EventCombinations shared;
    return shared;
}

TEST(PairHMMFront, SplitPassesGiveTheValuesOfFreshEngines) {
    for (const std::string& name : allEngineNames()) {
        if (!engineSupported(name)) continue;
        const bool vector = name.size() > 3;
        EXPECT_EQ(PairHMM::createEngine(name.c_str())->splitPasses(), vector) << name;
        onThreadWithPhmm(name.c_str(), [&name] {
            EventCombinations& shared = eventCombinations();
            Batch b = eventCombinationBatch();
            PairHMM hmm(45, 10);
            const size_t H = b.haps.size(), N = b.reads.size();
            std::vector<double> out(N * H, 0.0);
            PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, out.data(), 0, static_cast<unsigned>(N), 0);
            const std::string twin = std::string("d") + name.substr(1);
            int redone = 0;
            for (size_t r = 0; r < N; ++r)
                for (size_t h = 0; h < H; ++h) {
                    SCOPED_TRACE(name + " read " + std::to_string(r) + " hap " + std::to_string(h));
                    const double fresh = shared.fresh(name, r, h);
                    if (fresh < PairHMM::kFloatFloor && name[0] == 'f') {
                        ++redone;
                        EXPECT_EQ(out[r * H + h], shared.fresh(twin, r, h));
                    } else {
                        EXPECT_EQ(out[r * H + h], fresh);
                    }
                }
            if (name[0] == 'f') {
                EXPECT_GE(redone, static_cast<int>(H)) << "the unrelated read is below the floor";
            }
        });
    }
}

int batchMaxRead(const Batch& b) {
    int m = 0;
    for (const PairHMMRead& x : b.reads) m = std::max(m, x.length());
    return m;
}

int batchMaxHap(const Batch& b) {
    int m = 1;
    for (const Allele& a : b.haps) m = std::max(m, a.len);
    return m;
}

// Every read of the batch but the last (the unrelated one) through the split passes of e, sized for
// the batch, in the given orders; each value is checked against a fresh engine.
void expectSplitBatchFresh(PairHMM::Engine& e, const std::string& name, const PairHMM& hmm, const Batch& b,
                           FreshValues& fresh, const std::vector<int>& fwd, const std::vector<int>& bwd) {
    const int H = static_cast<int>(b.haps.size());
    e.resize(batchMaxRead(b), batchMaxHap(b), hmm.getModel().priorLength(batchMaxRead(b)));
    e.beginBatch(b.haps.data(), H, fwd.data(), bwd.data());
    for (size_t r = 0; r + 1 < b.reads.size(); ++r) {
        const PairHMMRead& read = b.reads[r];
        hmm.getModel().setRead(read, &e, false);
        std::vector<double> got(H);
        {
            ScopedFlushToZero ftz;
            e.splitRead(read.length(), read.bases + read.soff, got.data());
        }
        for (int h = 0; h < H; ++h)
            ASSERT_EQ(got[h], fresh(name, r, h)) << name << " read " << r << " hap " << h;
    }
}

// The split passes in any two orders: each direction may reuse only the columns its own previous
// haplotype left valid (a shared suffix longer than those is not enough).
TEST(PairHMMFront, SplitPassesInAnyOrder) {
    EventCombinations& shared = eventCombinations();
    const Batch& b = shared.batch;
    const PairHMM& hmm = shared.hmm;
    const int H = static_cast<int>(b.haps.size());
    std::mt19937 rng(61);
    for (const std::string& name : allEngineNames()) {
        if (!engineSupported(name) || name.size() == 3) continue;
        auto e = PairHMM::createEngine(name.c_str());
        std::vector<int> fwd(H), bwd(H);
        for (int h = 0; h < H; ++h) fwd[h] = bwd[h] = h;
        for (int round = 0; round < 4; ++round) {
            std::shuffle(fwd.begin(), fwd.end(), rng);
            std::shuffle(bwd.begin(), bwd.end(), rng);
            expectSplitBatchFresh(*e, name, hmm, b, shared.fresh, fwd, bwd);
        }
    }
}

// Two batches whose haplotypes differ in one base each (same count, lengths and longest
// haplotype, so the engine keeps its matrices) but whose prefix and suffix sharing differs.
std::pair<Batch, Batch> lookalikeBatches() {
    std::mt19937 rng(4242);
    const std::string ref = randomBases(rng, 200);
    auto other = [](char c) { return c == 'G' ? 'T' : 'G'; };
    Batch a, b;
    for (int k = 0; k < 6; ++k) {
        std::string x = ref, y = ref;
        x[(size_t)(20 + 30 * k)] = other(x[(size_t)(20 + 30 * k)]);  // one event per haplotype, left to right
        y[(size_t)(170 - 30 * k)] = other(y[(size_t)(170 - 30 * k)]);  // the mirror image
        if (k == 5) x.erase(0, 50), y.erase(150);  // shorter ones: a suffix sharer and a prefix sharer
        a.hapBases.push_back(x);
        b.hapBases.push_back(y);
    }
    for (int k = 0; k < 6; ++k) {
        const std::string read = readFrom(rng, ref, 8 + 25 * k, 40 + 5 * k, k % 2);
        a.addRead(read, 30);
        b.addRead(read, 30);
    }
    a.addRead(randomBases(rng, 60), 30);  // the last read is left out by expectSplitBatchFresh
    b.addRead(randomBases(rng, 60), 30);
    return {a, b};  // finish() after the copy: the views point into each batch's own strings
}

// One engine through several batches: nothing prepared for a batch (codes, plans) may leak into
// the next, and a batch keeps what it needs from haplotypes that change after beginBatch.
TEST(PairHMMFront, SplitBatchesOnOneEngineKeepNoStaleState) {
    auto [a, b] = lookalikeBatches();
    a.finish();
    b.finish();
    EventCombinations& shared = eventCombinations();  // more and longer haplotypes: the engine grows
    const Batch& c = shared.batch;
    const PairHMM& hmm = shared.hmm;
    auto identity = [](const Batch& x) {
        std::vector<int> v(x.haps.size());
        for (size_t h = 0; h < v.size(); ++h) v[h] = static_cast<int>(h);
        return v;
    };
    auto reversed = [&](const Batch& x) {
        std::vector<int> v = identity(x);
        std::reverse(v.begin(), v.end());
        return v;
    };
    for (const std::string& name : allEngineNames()) {
        if (!engineSupported(name) || name.size() == 3) continue;
        auto e = PairHMM::createEngine(name.c_str());
        SCOPED_TRACE(name);
        FreshValues freshA(hmm, a), freshB(hmm, b);
        expectSplitBatchFresh(*e, name, hmm, a, freshA, identity(a), reversed(a));
        expectSplitBatchFresh(*e, name, hmm, b, freshB, identity(b), reversed(b));
        expectSplitBatchFresh(*e, name, hmm, c, shared.fresh, identity(c), reversed(c));
        expectSplitBatchFresh(*e, name, hmm, a, freshA, reversed(a), identity(a));

        // The haplotypes overwritten after beginBatch: the engine works from its own copies.
        Batch scratch = b;
        scratch.finish();
        const int H = static_cast<int>(scratch.haps.size());
        const std::vector<int> fwd = identity(scratch), bwd = reversed(scratch);
        e->resize(batchMaxRead(scratch), batchMaxHap(scratch), hmm.getModel().priorLength(batchMaxRead(scratch)));
        e->beginBatch(scratch.haps.data(), H, fwd.data(), bwd.data());
        for (std::string& h : scratch.hapBases) std::fill(h.begin(), h.end(), 'T');
        const PairHMMRead& read = b.reads[0];
        hmm.getModel().setRead(read, e.get(), false);
        std::vector<double> got(H);
        {
            ScopedFlushToZero ftz;
            e->splitRead(read.length(), read.bases + read.soff, got.data());
        }
        for (int h = 0; h < H; ++h) EXPECT_EQ(got[h], freshB(name, 0, h)) << "hap " << h;
    }
}

TEST(PairHMMFront, SplitBatchesRefuseWhatTheyCannotHold) {
    Batch b = eventCombinationBatch();
    PairHMM hmm(45, 10);
    const int H = static_cast<int>(b.haps.size());
    std::vector<int> order(H);
    for (int h = 0; h < H; ++h) order[h] = h;
    std::vector<int> repeated = order;
    repeated[1] = repeated[0];
    std::vector<int> outside = order;
    outside[2] = H;
    std::vector<Allele> withEmpty = b.haps;
    withEmpty[3].len = 0;
    for (const std::string& name : allEngineNames()) {
        if (!engineSupported(name) || name.size() == 3) continue;
        auto e = PairHMM::createEngine(name.c_str());
        SCOPED_TRACE(name);
        EXPECT_THROW(e->beginBatch(b.haps.data(), H, repeated.data(), order.data()), std::invalid_argument);
        EXPECT_THROW(e->beginBatch(b.haps.data(), H, order.data(), outside.data()), std::invalid_argument);
        EXPECT_THROW(e->beginBatch(withEmpty.data(), H, order.data(), order.data()), std::invalid_argument);
        // A batch longer than the engine's matrices, or a read longer than its rows.
        e->resize(batchMaxRead(b), batchMaxHap(b) - 1, batchMaxRead(b));
        e->beginBatch(b.haps.data(), H, order.data(), order.data());
        std::vector<double> row(H);
        EXPECT_THROW(e->splitRead(10, b.readBases[0].c_str(), row.data()), std::invalid_argument);
        e->resize(batchMaxRead(b), batchMaxHap(b), batchMaxRead(b));
        EXPECT_THROW(e->splitRead(batchMaxRead(b) + 1, b.readBases.back().c_str(), row.data()), std::invalid_argument);
        EXPECT_THROW(e->splitRead(0, b.readBases[0].c_str(), row.data()), std::invalid_argument);
    }
}

TEST(PairHMMFront, SkipsRowsMarkedNaNAndOnlyTouchesItsRange) {
    onThreadWithPhmm("frh", [] {
        Batch b = sampleBatch();
        PairHMM hmm(0);
        const size_t H = b.haps.size(), N = b.reads.size();
        std::vector<double> out(N * H, 123.0);
        out[3 * H] = -NAN;
        PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, out.data(), 2, 6, 0);
        for (size_t r = 0; r < N; ++r)
            for (size_t h = 0; h < H; ++h) {
                const double v = out[r * H + h];
                if (r == 3 && h == 0)
                    EXPECT_TRUE(std::isnan(v) && std::signbit(v));
                else if (r < 2 || r >= 6 || r == 3)
                    EXPECT_EQ(v, 123.0) << r << " " << h;
                else
                    EXPECT_NE(v, 123.0) << r << " " << h;
            }
    });
}

TEST(PairHMMFront, ReferenceIsTheLastMarkedHaplotype) {
    onThreadWithPhmm("drh", [] {
        Batch b;
        b.hapBases = {"TTTTTTTTTTTTTTTTTTTTTTTTT", "GGGGGGGGGGGGGGGGGGGGGGGGG", "ACGTACGTTGCAACGTACGTTGCAA"};
        b.addRead("ACGTACGTTGCAACGT", 35);
        b.finish(0b101);  // haplotypes 0 and 2 marked: 2 is the reference
        PairHMM hmm(0);
        std::vector<double> out(3, 0.0);
        PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, out.data(), 0, 1, 0);
        // Only haplotypes 0 and 1 set the floor: with 0 as the reference, 2 would lift 0 and 1
        // to about -4.5.
        EXPECT_LT(out[1], -20);
        EXPECT_GT(out[2], -3);
    });
}

TEST(PairHMMFront, DebugIndexSelectsOneReadAndOneHaplotypeLine) {
    onThreadWithPhmm("frh", [] {
        Batch b;
        b.hapBases = {"ACGTTGCA", "ACGTAGCA", "CCGTTGCA"};
        b.addRead("CGTTG", 30);
        b.addRead("GTAGC", 30);
        b.finish();
        PairHMM hmm(45, 10);
        std::vector<double> out(6, 0.0);
        testing::internal::CaptureStderr();
        PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, out.data(), 0, 2, 1 * 3 + 2 + 1);
        const std::string err = testing::internal::GetCapturedStderr();
        auto count = [&](const std::string& s) {
            size_t n = 0;
            for (size_t p = err.find(s); p != std::string::npos; p = err.find(s, p + 1)) ++n;
            return n;
        };
        EXPECT_EQ(count("HAP\t"), 1u) << err;
        EXPECT_NE(err.find("HAP\tCCGTTGCA\n"), std::string::npos) << err;
        EXPECT_EQ(count("sum = "), 3u) << "kernel dumps of every haplotype of read 1";
        EXPECT_EQ(count("r\t1-0\tGTAGC\t"), 1u) << "one model line, read 1 only";
        testing::internal::CaptureStderr();
        PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, out.data(), 0, 2, -1);
        const std::string all = testing::internal::GetCapturedStderr();
        EXPECT_NE(all.find("REF\tACGTTGCA\n"), std::string::npos);
        size_t sums = 0;
        for (size_t p = all.find("sum = "); p != std::string::npos; p = all.find("sum = ", p + 1)) ++sums;
        EXPECT_EQ(sums, 6u);
    });
}

TEST(PairHMMFront, TasksOnThePoolFillTheirOwnRows) {
    // One model shared by every task; each worker thread creates its own engines on first use.
    Batch b = sampleBatch();
    PairHMM hmm(2);
    const size_t H = b.haps.size(), N = b.reads.size();
    std::vector<double> serial(N * H, 0.0), parallel(N * H, 0.0);
    onThreadWithPhmm(nullptr, [&] {
        PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, serial.data(), 0, static_cast<unsigned>(N), 0);
    });
    thread_coop pool;
    pool.start_workers(4);
    std::vector<std::future<void>> done;
    for (unsigned r = 0; r < N; r += 2)
        done.push_back(pool.submit([&, r] {
            PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, parallel.data(), r,
                                        std::min<unsigned>(r + 2, static_cast<unsigned>(N)), 0);
        }));
    pool.wait_all(done.begin(), done.end());
    pool.shutdown();
    for (size_t k = 0; k < N * H; ++k) {
        if (std::isnan(serial[k]))
            EXPECT_TRUE(std::isnan(parallel[k])) << k;
        else
            EXPECT_EQ(parallel[k], serial[k]) << k;
    }
}

}  // namespace

namespace {

bool sameBits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }  // NaN marks too

TEST(PairHMMFront, ListedReadsGiveTheRowsOfTheRangeAndTouchNoOther) {
    // Reads of a few lengths, enough of each to fill read groups: any order and any split of the
    // rows among calls gives every row's bits of one call over the range, and unlisted rows stay.
    std::mt19937 rng(91);
    Batch b;
    const std::string ref = randomBases(rng, 260);
    b.hapBases = {ref, ref.substr(0, 120) + "G" + ref.substr(120), ref.substr(0, 80) + ref.substr(84)};
    for (int k = 0; k < 29; ++k) b.addRead(readFrom(rng, ref, 3 + 6 * k, k % 3 == 0 ? 50 : 76, k % 4), 30);
    b.addRead(randomBases(rng, 76), 40);
    b.finish();
    const size_t H = b.haps.size(), N = b.reads.size();
    for (const char* name : {"frh", "frhavx", "fhravx", "drh"}) {
        if (!engineSupported(name)) continue;
        onThreadWithPhmm(name, [&] {
            PairHMM hmm(2);
            std::vector<double> whole(N * H, 0.0);
            PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, whole.data(), 0, static_cast<unsigned>(N), 0);
            std::vector<unsigned> odd, even;
            for (unsigned r = static_cast<unsigned>(N); r-- > 0;) (r % 2 ? odd : even).push_back(r);
            std::vector<double> listed(N * H, 123.0);
            PairHMM::computeLikelihoodsOf(&hmm, b.reads, b.haps, listed.data(), odd.data(), odd.size(), 0);
            for (size_t r = 0; r < N; ++r)
                for (size_t h = 0; h < H; ++h)
                    if (r % 2)
                        EXPECT_TRUE(sameBits(listed[r * H + h], whole[r * H + h])) << name << " " << r << " " << h;
                    else
                        EXPECT_EQ(listed[r * H + h], 123.0) << name << " " << r << " " << h;
            PairHMM::computeLikelihoodsOf(&hmm, b.reads, b.haps, listed.data(), even.data(), even.size(), 0);
            for (size_t k = 0; k < N * H; ++k) EXPECT_TRUE(sameBits(listed[k], whole[k])) << name << " " << k;
        });
    }
}

TEST(PairHMMFront, HaplotypesPreparedOnceForThreadsKeepEveryBit) {
    // The haplotypes prepared once on one thread and read at the same time by three threads that
    // score a part of the reads each: every row keeps the bits of one call over all reads, with
    // the preparing thread on the parts' kernel or on another one (whose batch they refuse).
    std::mt19937 rng(93);
    Batch b;
    const std::string ref = randomBases(rng, 240);
    b.hapBases = {ref, ref.substr(0, 100) + "T" + ref.substr(101), ref.substr(0, 60) + ref.substr(63),
                  ref.substr(0, 170) + "CA" + ref.substr(170)};
    for (int k = 0; k < 45; ++k) b.addRead(readFrom(rng, ref, 2 + 3 * k, k % 5 == 0 ? 61 : 90, k % 3), 30);
    b.finish();
    const size_t H = b.haps.size(), N = b.reads.size();
    const std::pair<const char*, const char*> cases[] = {
        {"fhravx", "fhravx"}, {"frhavx", "fhravx"}, {"dhravx", "fhravx"}, {"frhsse", "fhravx"},
        {"fhravx", "frhsse"}, {"frhsse", "fhrsse"}, {"fhravx", "frh"},
    };
    for (const auto& [prepName, partName] : cases) {
        if (!engineSupported(prepName) || !engineSupported(partName)) continue;
        PairHMM hmm(2);
        std::vector<double> whole(N * H, 0.0), parts(N * H, 0.0);
        onThreadWithPhmm(partName, [&] {
            PairHMM::computeLikelihoods(&hmm, b.reads, b.haps, whole.data(), 0, static_cast<unsigned>(N), 0);
        });
        std::shared_ptr<const PairHMM::Prepared> prepared;
        onThreadWithPhmm(prepName, [&] { prepared = PairHMM::prepare(b.haps); });
        setenv("phmm", partName, 1);
        std::vector<std::thread> threads;
        for (unsigned t = 0; t < 3; ++t)
            threads.emplace_back([&, t] {
                std::vector<unsigned> rows;
                for (unsigned r = t; r < N; r += 3) rows.push_back(r);
                PairHMM::computeLikelihoodsOf(&hmm, b.reads, b.haps, parts.data(), rows.data(), rows.size(), 0,
                                              prepared.get());
            });
        for (auto& t : threads) t.join();
        unsetenv("phmm");
        for (size_t k = 0; k < N * H; ++k)
            EXPECT_TRUE(sameBits(parts[k], whole[k])) << prepName << " for " << partName << " " << k;
    }
}

}  // namespace
