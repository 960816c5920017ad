// The blocks of a slice compressed with their method runs spread over a thread pool must come out
// byte for byte as the same calls made one after another, with the same trial states, in every
// phase of the learning (trials, learnt rounds, re-trials) and whether the caller is a plain
// thread or a pool task itself, alone or beside others doing the same.
// concurrency tests: CramBlockJobs.*
#include <gtest/gtest.h>

#include <zlib.h>

#include <future>
#include <random>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/cram/cram_block_jobs.h"
#include "readdata/cram/cram_compress.h"
#include "readdata/cram/cram_io.h"

namespace {

using Bytes = std::vector<uint8_t>;

Bytes quals(size_t n, std::mt19937& rng) {
    Bytes d;
    int q = 30;
    while (d.size() < n) {
        q += (int)(rng() % 3) - 1;
        q = q < 2 ? 2 : q > 41 ? 41 : q;
        d.push_back((uint8_t)(q + 33));
    }
    return d;
}

Bytes names(size_t n, std::mt19937& rng) {
    Bytes d;
    while (d.size() < n) {
        const std::string s = "SRR0" + std::to_string(rng() % 4) + "." + std::to_string(rng() % 900000);
        d.insert(d.end(), s.begin(), s.end());
        d.push_back(0);
    }
    d.resize(n);
    return d;
}

Bytes bases(size_t n, std::mt19937& rng) {
    Bytes d(n);
    for (auto& b : d) b = (uint8_t)"ACGT"[rng() % 4];
    return d;
}

Bytes runs(size_t n, std::mt19937& rng) {
    Bytes d;
    while (d.size() < n) d.insert(d.end(), 1 + rng() % 60, (uint8_t)(rng() % 5));
    d.resize(n);
    return d;
}

Bytes noise(size_t n, std::mt19937& rng) {
    Bytes d(n);
    for (auto& b : d) b = (uint8_t)rng();
    return d;
}

size_t between(std::mt19937& rng, size_t lo, size_t hi) { return lo + rng() % (hi - lo + 1); }

// A slice's blocks and a container's trial states, with calls as an encoder makes them: a core
// block without trial state, blocks above and below the size worth a pool task, an empty one, and
// every block named again by a final call with the reduced set (which only acts on a block still
// RAW). Block 6's state has learnt RAW, so its second call acts on it too; block 7's second call
// comes with another, fresh state.
struct Slice {
    enum { kCore, kIn, kQual, kName, kBase, kAux, kLearntRaw, kRawThenFresh, kTiny, kEmpty, kBlocks };
    std::vector<cram_block> blocks = std::vector<cram_block>(kBlocks);
    std::vector<cram_method_trial> states = std::vector<cram_method_trial>(kBlocks + 1);
    std::mt19937 rng;

    Slice(unsigned seed, int32_t set) : rng(seed) {
        // States copied from learnt choices, some just before a re-trial.
        for (int i : {kQual, kBase, kName, kAux}) {
            cram_method_trial& t = states[i];
            t.trials = 0;
            t.countdown = i == kQual || i == kBase ? 2 : 5;
            t.method = GZIP;
            t.strat = Z_FILTERED;
            t.methods = set;
            for (int m = 0; m < 6; m++) t.sz[m] = 30000 + 1000 * m;
            t.fails[2] = 2;
        }
        for (int i : {kLearntRaw, kRawThenFresh}) {
            states[i].trials = 0;
            states[i].countdown = 1000000;
            states[i].method = RAW;
            states[i].methods = set;
        }
    }

    void fill() {
        Bytes data[kBlocks];
        data[kCore] = noise(between(rng, 600, 9000), rng);
        data[kIn] = rng() % 3 ? names(between(rng, 1, 3000), rng) : Bytes();
        data[kQual] = quals(between(rng, 66000, 82000), rng);
        data[kName] = names(between(rng, 8000, 30000), rng);
        data[kBase] = bases(between(rng, 65537, 70000), rng);
        data[kAux] = runs(between(rng, 1000, 8000), rng);
        data[kLearntRaw] = quals(4000, rng);
        data[kRawThenFresh] = quals(between(rng, 3000, 70000), rng);
        data[kTiny] = noise(10, rng);
        for (int i = 0; i < kBlocks; i++) {
            cram_block& b = blocks[i];
            b = cram_block();
            b.content_id = i;
            b.data = std::move(data[i]);
            b.uncomp_size = b.comp_size = (int32_t)b.data.size();
        }
    }

    std::vector<CramBlockCall> calls(int L, int32_t S) {
        const int32_t S2 = L > 5 ? S : S & ~(CRAM_SET_GZIP | CRAM_SET_BZIP2 | CRAM_SET_LZMA);
        std::vector<CramBlockCall> c;
        auto comp = [&](int i, int32_t set, int level) { c.push_back({&blocks[i], &states[i], set, level}); };
        c.push_back({&blocks[kCore], nullptr, S, 1});
        comp(kIn, S, L);
        if (L == 1) {
            comp(kQual, S2, 1);
            comp(kAux, S, 1);
        } else if (L == 2) {
            comp(kQual, S, 1);
            comp(kBase, S, 1);
            comp(kAux, S, 2);
        } else {
            comp(kQual, S, L);
            comp(kBase, S, L);
            comp(kAux, S, L);
        }
        comp(kName, S & ~(CRAM_SET_RANS0 | CRAM_SET_GZIP_RLE), L);
        comp(kLearntRaw, S, L);
        comp(kRawThenFresh, S, L);
        for (int i = 1; i < kBlocks; i++) {
            if (i == kRawThenFresh)
                c.push_back({&blocks[i], &states[kBlocks], S2, L});
            else
                comp(i, S2, L);
        }
        return c;
    }
};

struct Snapshot {
    int rc;
    std::vector<cram_block> blocks;
    std::vector<cram_method_trial> states;
};

struct Config {
    int level;
    bool bzip2, lzma;
    int rounds;
};

int32_t setOf(const Config& c) {
    int32_t s = CRAM_SET_GZIP | CRAM_SET_GZIP_RLE | CRAM_SET_RANS0 | CRAM_SET_RANS1;
    if (c.bzip2) s |= CRAM_SET_BZIP2;
    if (c.lzma) s |= CRAM_SET_LZMA;
    return s;
}

// The rounds of one slot's slices: with a pool through cram_compress_blocks, without one through
// cramblk_compress call after call.
std::vector<Snapshot> runRounds(cram_fd* fd, const Config& c, unsigned seed, thread_coop* pool) {
    Slice s(seed, setOf(c));
    std::vector<Snapshot> out;
    for (int r = 0; r < c.rounds; r++) {
        s.fill();
        const std::vector<CramBlockCall> calls = s.calls(c.level, setOf(c));
        int rc = 0;
        if (pool) {
            rc = cram_compress_blocks(fd, calls, pool);
        } else {
            for (const CramBlockCall& call : calls)
                if ((rc = cramblk_compress(fd, call.block, call.trial, call.methods, call.level)) < 0) break;
        }
        out.push_back({rc, s.blocks, s.states});
    }
    return out;
}

::testing::AssertionResult sameRounds(const std::vector<Snapshot>& want, const std::vector<Snapshot>& got) {
    if (want.size() != got.size()) return ::testing::AssertionFailure() << "rounds " << got.size();
    for (size_t r = 0; r < want.size(); r++) {
        auto at = [&](const char* what, size_t i) {
            return ::testing::AssertionFailure() << "round " << r + 1 << ", " << what << " " << i << " differs";
        };
        if (want[r].rc != got[r].rc) return at("result", 0);
        for (size_t i = 0; i < want[r].blocks.size(); i++) {
            const cram_block &a = want[r].blocks[i], &b = got[r].blocks[i];
            if (a.method != b.method || a.content_id != b.content_id || a.comp_size != b.comp_size ||
                a.uncomp_size != b.uncomp_size || a.data != b.data)
                return at("block", i) << " (method " << a.method << " vs " << b.method << ", size " << a.comp_size
                                      << " vs " << b.comp_size << ")";
        }
        for (size_t i = 0; i < want[r].states.size(); i++) {
            const cram_method_trial &a = want[r].states[i], &b = got[r].states[i];
            bool same = a.trials == b.trials && a.countdown == b.countdown && a.method == b.method &&
                        a.strat == b.strat && a.methods == b.methods;
            for (int m = 0; m < 6; m++)
                same = same && a.sz[m] == b.sz[m] && a.fails[m] == b.fails[m] && a.extra[m] == b.extra[m];
            if (!same) return at("trial state", i);
        }
    }
    return ::testing::AssertionSuccess();
}

// What the rounds went through, so that a fixture change cannot quietly lose a phase.
void expectEveryPhase(const std::vector<Snapshot>& rounds) {
    bool learnt = false, retrial = false, gzip = false, rans = false, core = false, rawSecond = false;
    for (size_t r = 1; r < rounds.size(); r++) {
        const auto &prev = rounds[r - 1].states, &now = rounds[r].states;
        for (size_t i = 0; i < now.size(); i++) {
            learnt = learnt || (now[i].trials == 0 && now[i].countdown == prev[i].countdown - 1 && now[i].method != RAW);
            retrial = retrial || (now[i].trials == 1 && prev[i].trials == 0);
        }
        for (const cram_block& b : rounds[r].blocks) {
            gzip = gzip || (b.method == GZIP && b.data.size() > 1000);
            rans = rans || (b.method == RANS0 && b.data.size() > 1000);
        }
        core = core || rounds[r].blocks[Slice::kCore].method == GZIP;
        rawSecond = rawSecond || rounds[r].blocks[Slice::kRawThenFresh].method != RAW;
    }
    EXPECT_TRUE(learnt && retrial) << "learnt " << learnt << ", re-trial " << retrial;
    EXPECT_TRUE(gzip && rans && core && rawSecond);
    EXPECT_EQ(RAW, rounds.back().blocks[Slice::kLearntRaw].method);
    EXPECT_EQ(RAW, rounds.back().blocks[Slice::kEmpty].method);
}

TEST(CramBlockJobs, PoolGivesTheBytesOfOneAfterAnother) {
    const Config configs[] = {
        {5, false, false, 105},  // first trial, 49 learnt rounds, then the re-trials of fresh states
        {1, false, false, 8}, {2, false, false, 8}, {9, false, false, 8},
        {1, true, true, 8},   {5, true, true, 8},   {9, true, false, 6},  // lzma at 7 to 9 is too slow here
    };
    thread_coop pool;
    pool.start_workers(4);
    for (const Config& c : configs) {
        SCOPED_TRACE("level " + std::to_string(c.level) + (c.bzip2 ? ", bzip2 and lzma" : ""));
        cram_fd fd;
        fd.compression_level = c.level;
        const auto inTurn = runRounds(&fd, c, 17, nullptr);
        const auto pooled = runRounds(&fd, c, 17, &pool);
        EXPECT_TRUE(sameRounds(inTurn, pooled));
        expectEveryPhase(inTurn);
        for (const Snapshot& s : inTurn) EXPECT_EQ(0, s.rc);
        EXPECT_EQ(0, fd.err);
    }
    pool.shutdown();
}

// Blocks above the trial sample size: the pool runs the sampled trials, then the winners over the
// whole blocks, and the bytes and states are those of the calls one after another.
TEST(CramBlockJobs, SampledTrialsOnThePool) {
    std::mt19937 rng(5);
    const Bytes data[] = {quals(3 * kCramTrialSample + 5, rng), names(kCramTrialSample + 1, rng),
                          runs(2 * kCramTrialSample, rng), quals(kCramTrialSample, rng)};
    const int32_t set = CRAM_SET_GZIP_RLE | CRAM_SET_GZIP | CRAM_SET_RANS0 | CRAM_SET_RANS1;
    thread_coop pool;
    pool.start_workers(4);
    cram_fd fd;
    fd.compression_level = 5;
    std::vector<cram_block> inTurn(std::size(data)), pooled(std::size(data));
    std::vector<cram_method_trial> inTurnStates(std::size(data)), pooledStates(std::size(data));
    std::vector<CramBlockCall> calls;
    for (size_t i = 0; i < std::size(data); i++) {
        for (cram_block* b : {&inTurn[i], &pooled[i]}) {
            b->content_id = (int32_t)i;
            b->data = data[i];
            b->uncomp_size = b->comp_size = (int32_t)data[i].size();
        }
        ASSERT_EQ(0, cramblk_compress(&fd, &inTurn[i], &inTurnStates[i], set, 5));
        calls.push_back({&pooled[i], &pooledStates[i], set, 5});
    }
    ASSERT_EQ(0, cram_compress_blocks(&fd, calls, &pool));
    pool.shutdown();
    for (size_t i = 0; i < std::size(data); i++) {
        SCOPED_TRACE("block " + std::to_string(i));
        EXPECT_EQ(inTurn[i].method, pooled[i].method);
        EXPECT_TRUE(inTurn[i].data == pooled[i].data);
        const cram_method_trial &a = inTurnStates[i], &b = pooledStates[i];
        EXPECT_EQ(a.trials, b.trials);
        EXPECT_EQ(a.method, b.method);
        EXPECT_EQ(a.methods, b.methods);
        for (int m = 0; m < 6; m++) EXPECT_EQ(a.sz[m], b.sz[m]) << "method slot " << m;
        cram_block back = pooled[i];
        ASSERT_EQ(0, cram_uncompress_block(&back));
        EXPECT_TRUE(back.data == data[i]);
    }
    EXPECT_EQ(0, fd.err);
}

// The writer calls it from pool tasks too: one slice alone (idle workers help), as many slices as
// workers (nobody idle, each caller does its own runs), and more slices than workers.
TEST(CramBlockJobs, FromPoolTasksBesideOneAnother) {
    const Config c{6, true, false, 7};
    cram_fd fd;
    fd.compression_level = c.level;
    for (int tasks : {1, 4, 6}) {
        SCOPED_TRACE(std::to_string(tasks) + " slices at once");
        std::vector<std::vector<Snapshot>> want, got(tasks);
        for (int t = 0; t < tasks; t++) want.push_back(runRounds(&fd, c, 100 + t, nullptr));
        thread_coop pool;
        pool.start_workers(4);
        std::vector<std::future<void>> futures;
        for (int t = 0; t < tasks; t++)
            futures.push_back(pool.submit([&, t] { got[t] = runRounds(&fd, c, 100 + t, &pool); }));
        pool.wait_all(futures.begin(), futures.end());
        pool.shutdown();
        for (int t = 0; t < tasks; t++) EXPECT_TRUE(sameRounds(want[t], got[t])) << "slice " << t;
    }
}

// With the file's verbose messages on, the blocks' lines come in the order of the calls, as one
// after another, even with a pool and blocks worth a task.
TEST(CramBlockJobs, VerboseLinesKeepTheCallOrder) {
    const Config c{5, false, false, 1};
    thread_coop pool;
    pool.start_workers(4);
    std::string lines[2];
    for (int pooled = 0; pooled < 2; pooled++) {
        cram_fd fd;
        fd.compression_level = c.level;
        fd.verbose = 1;
        Slice s(23, setOf(c));
        s.fill();
        ::testing::internal::CaptureStderr();
        const int rc = pooled ? cram_compress_blocks(&fd, s.calls(c.level, setOf(c)), &pool)
                              : runRounds(&fd, c, 23, nullptr).back().rc;
        lines[pooled] = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(0, rc);
    }
    pool.shutdown();
    EXPECT_EQ(lines[0], lines[1]);
    // Block 2 (qualities) is named before block 4 (bases) by the calls.
    const size_t qual = lines[1].find("block ID 2 "), base = lines[1].find("block ID 4 ");
    EXPECT_TRUE(qual != std::string::npos && base != std::string::npos && qual < base) << lines[1];
}

// A run that fails fails the whole call, with the file's error bit, pool or not.
TEST(CramBlockJobs, AFailingRunFailsTheCall) {
    thread_coop pool;
    pool.start_workers(4);
    for (thread_coop* p : {&pool, (thread_coop*)nullptr}) {
        SCOPED_TRACE(p ? "pool" : "no pool");
        std::mt19937 rng(8);
        std::vector<cram_block> blocks(3);
        for (auto& b : blocks) {
            b.data = quals(70000, rng);
            b.uncomp_size = b.comp_size = (int32_t)b.data.size();
        }
        cram_method_trial fresh, learntLzma;
        learntLzma.trials = 0;
        learntLzma.countdown = 10;
        learntLzma.method = LZMA;
        learntLzma.methods = CRAM_SET_LZMA;
        cram_fd fd;
        // LZMA has no preset 10.
        const std::vector<CramBlockCall> calls = {{&blocks[0], &fresh, CRAM_SET_RANS0 | CRAM_SET_RANS1, 5},
                                                  {&blocks[1], &learntLzma, CRAM_SET_LZMA, 10},
                                                  {&blocks[2], nullptr, CRAM_SET_GZIP, 5}};
        EXPECT_EQ(-1, cram_compress_blocks(&fd, calls, p));
        EXPECT_EQ(CRAM_ERR_LIB, fd.err & CRAM_ERR_LIB);
        EXPECT_EQ(RAW, blocks[1].method);
    }
    pool.shutdown();
}

}  // namespace
