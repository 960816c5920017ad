// Block compression by trial: which calls of a block slot are trials, which method each block
// gets, how the accumulated sizes are scaled by the file's level, when a losing method drops out,
// and the cases that leave a block as it is. The expected choices are worked out here from the
// sizes each library gives on its own (gzip through cram_deflate, which the writer also uses,
// whatever library is behind it), never by asking the code under test twice.
#include <gtest/gtest.h>

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "readdata/cram/cram_compress.h"
#include "readdata/cram/cram_deflate.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The trial order, which is also the order of the state's per-method arrays.
constexpr int32_t kOrder[6] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};
constexpr int32_t kDefaultSet = CRAM_SET_GZIP_RLE | CRAM_SET_GZIP | CRAM_SET_RANS0 | CRAM_SET_RANS1;
constexpr int32_t kAllSet = kDefaultSet | CRAM_SET_BZIP2 | CRAM_SET_LZMA;

int slotOf(int32_t method) {
    for (int i = 0; i < 6; i++)
        if (kOrder[i] == method) return i;
    ADD_FAILURE() << "no slot for method " << method;
    return 0;
}

// One method through its library; nothing when the library refuses.
std::optional<Bytes> compressBy(int32_t method, const Bytes& in, int level, int strategy) {
    Bytes out;
    switch (method) {
        case GZIP_RLE:
            if (!cram_deflate(in.data(), in.size(), 1, Z_RLE, out)) return std::nullopt;
            return out;
        case GZIP:
            if (!cram_deflate(in.data(), in.size(), level, strategy, out)) return std::nullopt;
            return out;
        case RANS0:
        case RANS1:
            if (!rans_compress_to(in.data(), in.size(), method == RANS1 ? 1 : 0, out)) return std::nullopt;
            return out;
        case BZIP2: {
            unsigned int cap = (unsigned int)(in.size() * 1.01 + 600);
            out.resize(cap);
            if (BZ2_bzBuffToBuffCompress((char*)out.data(), &cap, (char*)const_cast<uint8_t*>(in.data()),
                                         (unsigned)in.size(), level, 0, 30) != BZ_OK)
                return std::nullopt;
            out.resize(cap);
            return out;
        }
        case LZMA: {
            size_t pos = 0;
            out.resize(lzma_stream_buffer_bound(in.size()));
            if (lzma_easy_buffer_encode((uint32_t)level, LZMA_CHECK_CRC32, nullptr, in.data(), in.size(), out.data(),
                                        &pos, out.size()) != LZMA_OK)
                return std::nullopt;
            out.resize(pos);
            return out;
        }
        default: return std::nullopt;
    }
}

// The documented choice after the last trial of a round.
void modelChoose(cram_method_trial& t, int fdLevel) {
    static const double kLow[6] = {1, 1.04, 1, 1.02, 1.08, 1.10};
    static const double kMid[6] = {1, 1.02, 1, 1.01, 1.03, 1.05};
    if (fdLevel <= 6)
        for (int i = 0; i < 6; i++) t.sz[i] = (int32_t)(t.sz[i] * (fdLevel <= 3 ? kLow : kMid)[i]);
    int best = -1;
    int32_t bestSz = INT_MAX;
    for (int i = 0; i < 6; i++)
        if ((t.methods & (1 << kOrder[i])) && t.sz[i] < bestSz) best = i, bestSz = t.sz[i];
    if (best < 0) {
        t.method = RAW;
        t.strat = Z_FILTERED;
        return;
    }
    t.method = kOrder[best] == GZIP_RLE ? GZIP : kOrder[best];
    t.strat = kOrder[best] == GZIP_RLE ? Z_RLE : Z_FILTERED;
    for (int i = 0; i < 6; i++) {
        if (i == best) {
            t.fails[i] = 0;
            t.extra[i] = 0;
        } else if (t.sz[i] > bestSz && ++t.fails[i] >= 4) {
            t.extra[i] += (double)t.sz[i] / bestSz - 1;
            if (t.extra[i] >= 0.2) t.methods &= ~(1 << kOrder[i]);
        }
    }
}

struct Expected {
    int rc = 0;
    int32_t method = RAW;  // as stored
    Bytes data;
    bool trial = false;
};

// The documented outcome of one call with a trial state (updated in place).
Expected modelCall(cram_method_trial& t, const Bytes& in, int32_t set, int level, int fdLevel) {
    Expected e;
    e.data = in;
    if (!set || level == 0 || in.empty()) return e;
    if (t.trials <= 0 && --t.countdown > 0) {
        EXPECT_NE(RAW, t.method) << "the model has no learnt RAW";
        auto r = compressBy(t.method, in, level, t.strat);
        if (!r) return e.rc = -1, e;
        e.method = t.method == RANS1 ? RANS0 : t.method;
        e.data = *r;
        return e;
    }
    e.trial = true;
    if (!t.methods) t.methods = set;
    if (t.countdown == 0) {
        t.countdown = 50;
        t.trials = 2;
        for (auto& s : t.sz) s /= 2;
    }
    // The methods are compared on the leading kCramTrialSample bytes, their sizes scaled to the
    // whole block; the winner compresses the whole block.
    const size_t len = std::min(in.size(), kCramTrialSample);
    const Bytes head(in.begin(), in.begin() + (long)len);
    int32_t sizes[6] = {};
    std::optional<Bytes> best;
    int bestMethod = RAW;
    for (int i = 0; i < 6; i++) {
        if (!(t.methods & (1 << kOrder[i]))) continue;
        auto r = compressBy(kOrder[i], head, level, Z_FILTERED);
        sizes[i] = r ? (int32_t)((int64_t)r->size() * (int64_t)in.size() / (int64_t)len)
                     : (int32_t)(2 * in.size() + 1000);
        if (r && (!best || r->size() < best->size())) best = r, bestMethod = kOrder[i];
    }
    if (!best) return e.rc = -1, e;
    e.method = bestMethod == GZIP_RLE ? GZIP : bestMethod == RANS1 ? RANS0 : bestMethod;
    if (len < in.size()) best = compressBy(bestMethod, in, level, Z_FILTERED);
    if (!best) return e.rc = -1, e;
    e.data = *best;
    for (int i = 0; i < 6; i++) t.sz[i] += sizes[i];
    if (--t.trials <= 0) {
        t.trials = 0;
        modelChoose(t, fdLevel);
    }
    return e;
}

::testing::AssertionResult sameState(const cram_method_trial& a, const cram_method_trial& b) {
    auto fail = [](const char* what, int i, double x, double y) {
        auto r = ::testing::AssertionFailure() << what;
        if (i >= 0) r << "[" << i << "]";
        return r << ": " << x << " vs " << y;
    };
    if (a.trials != b.trials) return fail("trials", -1, a.trials, b.trials);
    if (a.countdown != b.countdown) return fail("countdown", -1, a.countdown, b.countdown);
    if (a.method != b.method) return fail("method", -1, a.method, b.method);
    if (a.strat != b.strat) return fail("strat", -1, a.strat, b.strat);
    if (a.methods != b.methods) return fail("methods", -1, a.methods, b.methods);
    for (int i = 0; i < 6; i++) {
        if (a.sz[i] != b.sz[i]) return fail("sz", i, a.sz[i], b.sz[i]);
        if (a.fails[i] != b.fails[i]) return fail("fails", i, a.fails[i], b.fails[i]);
        if (a.extra[i] != b.extra[i]) return fail("extra", i, a.extra[i], b.extra[i]);
    }
    return ::testing::AssertionSuccess();
}

cram_block rawBlock(const Bytes& data, int id = 12) {
    cram_block b;
    b.content_id = id;
    b.method = RAW;
    b.data = data;
    b.uncomp_size = b.comp_size = (int32_t)data.size();
    return b;
}

// The block uncompresses back to `in`.
void expectDecodes(const cram_block& b, const Bytes& in) {
    cram_block copy = b;
    ASSERT_EQ(0, cram_uncompress_block(&copy)) << "method " << b.method;
    EXPECT_EQ(RAW, copy.method);
    EXPECT_TRUE(copy.data == in) << "method " << b.method << " does not decode back";
}

// Block contents of kinds where different methods win.
enum class Kind { Quals, Runs, Names, Noise };

Bytes makeData(Kind kind, size_t n, std::mt19937& rng) {
    Bytes d;
    d.reserve(n);
    switch (kind) {
        case Kind::Quals: {  // a random walk: each value says much about the next
            int q = 30;
            while (d.size() < n) {
                q += (int)(rng() % 3) - 1;
                q = q < 2 ? 2 : q > 41 ? 41 : q;
                d.push_back((uint8_t)(q + 33));
            }
            break;
        }
        case Kind::Runs:
            while (d.size() < n) d.insert(d.end(), 20 + rng() % 180, (uint8_t)("ACGT"[rng() % 4]));
            break;
        case Kind::Names:
            for (int i = 0; d.size() < n; i++) {
                const std::string s = "HWI-ST" + std::to_string(rng() % 3) + ":8:" + std::to_string(1100 + rng() % 8) +
                                      ":" + std::to_string(rng() % 20000) + ":" + std::to_string(rng() % 200000);
                d.insert(d.end(), s.begin(), s.end());
                d.push_back(0);
            }
            break;
        case Kind::Noise:
            while (d.size() < n) d.push_back((uint8_t)rng());
            break;
    }
    d.resize(n);
    return d;
}

// --- The learning rhythm ------------------------------------------------------------------------

struct RhythmCase {
    const char* name;
    Kind first, later;  // block contents before and from block 61 on
    int32_t set;
    int level;
    int32_t firstChoice;   // the method chosen after block 1
    int32_t droppedByEnd;  // methods gone from the slot's set after the fifth choice (block 205)
};

TEST(CramCompress, TrialRhythmAndChoicesFollowTheSizes) {
    const RhythmCase cases[] = {
        {"qualities, level 5", Kind::Quals, Kind::Quals, kDefaultSet, 5, RANS1,
         CRAM_SET_GZIP_RLE | CRAM_SET_GZIP | CRAM_SET_RANS0},
        {"runs, level 1", Kind::Runs, Kind::Runs, kDefaultSet, 1, GZIP, CRAM_SET_GZIP | CRAM_SET_RANS0 | CRAM_SET_RANS1},
        {"names, with bzip2, level 9", Kind::Names, Kind::Names, kDefaultSet | CRAM_SET_BZIP2, 9, -1, -1},
        {"noise, then qualities, level 6", Kind::Noise, Kind::Quals, kDefaultSet, 6, -1, -1},
        {"runs, then names, bzip2 and lzma, level 3", Kind::Runs, Kind::Names, kAllSet, 3, -1, -1},
    };
    const std::set<int> trials = {1, 51, 52, 102, 103, 153, 154, 204, 205};
    for (const RhythmCase& c : cases) {
        SCOPED_TRACE(c.name);
        cram_fd fd;
        fd.compression_level = c.level;
        cram_method_trial state, model;
        std::mt19937 rng(7);
        std::set<int> seenTrials;
        std::set<int32_t> stored;
        for (int k = 1; k <= 210; k++) {
            SCOPED_TRACE("block " + std::to_string(k));
            const Bytes in = makeData(k <= 60 ? c.first : c.later, 2000 + rng() % 3000, rng);
            const Expected e = modelCall(model, in, c.set, c.level, c.level);
            cram_block b = rawBlock(in);
            const cram_method_trial before = state;
            ASSERT_EQ(e.rc, cramblk_compress(&fd, &b, &state, c.set, c.level));
            bool grew = false;
            for (int i = 0; i < 6; i++) grew = grew || state.sz[i] != before.sz[i];
            if (grew) seenTrials.insert(k);
            ASSERT_TRUE(sameState(model, state));
            ASSERT_EQ(e.method, b.method);
            ASSERT_EQ((int32_t)in.size(), b.uncomp_size);
            ASSERT_EQ((int32_t)b.data.size(), b.comp_size);
            ASSERT_TRUE(e.data == b.data) << "not the bytes of method " << e.method;
            expectDecodes(b, in);
            stored.insert(b.method);
            if (k == 1 && c.firstChoice >= 0) {
                EXPECT_EQ(c.firstChoice, state.method) << "fixture no longer shows it";
            }
        }
        EXPECT_EQ(trials, seenTrials);
        for (int32_t m : stored) EXPECT_TRUE(m >= RAW && m <= RANS0) << "stored method " << m;
        if (c.droppedByEnd >= 0) {
            EXPECT_EQ(c.set & ~c.droppedByEnd, state.methods);
        }
    }
}

// Blocks above the sample size are compared on their leading bytes: the winner there compresses
// the whole block, the sizes counted are scaled up, and the slot then goes on learning as usual. At
// exactly the sample size the whole block is compared. The runs block starts with a sample of
// noise, a head unlike the rest of the block.
TEST(CramCompress, LargeBlocksAreComparedOnTheirLeadingBytes) {
    struct Case {
        const char* name;
        Kind kind;
        size_t size;
        int32_t set;
    };
    const Case cases[] = {
        {"qualities at the sample size", Kind::Quals, kCramTrialSample, kDefaultSet},
        {"qualities one byte over", Kind::Quals, kCramTrialSample + 1, kDefaultSet},
        {"qualities, three samples", Kind::Quals, 3 * kCramTrialSample, kDefaultSet},
        {"names", Kind::Names, 2 * kCramTrialSample + 777, kDefaultSet & ~(CRAM_SET_RANS0 | CRAM_SET_GZIP_RLE)},
        {"noise, then runs", Kind::Runs, 2 * kCramTrialSample, kDefaultSet},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cram_fd fd;
        fd.compression_level = 5;
        cram_method_trial state, model;
        std::mt19937 rng(11);
        for (int k = 1; k <= 3; k++) {
            SCOPED_TRACE("block " + std::to_string(k));
            Bytes in = makeData(c.kind, c.size, rng);
            if (c.kind == Kind::Runs) {
                const Bytes head = makeData(Kind::Noise, kCramTrialSample, rng);
                std::copy(head.begin(), head.end(), in.begin());
            }
            const Expected e = modelCall(model, in, c.set, 5, 5);
            cram_block b = rawBlock(in);
            ASSERT_EQ(e.rc, cramblk_compress(&fd, &b, &state, c.set, 5));
            ASSERT_TRUE(sameState(model, state));
            ASSERT_EQ(e.method, b.method);
            ASSERT_TRUE(e.data == b.data) << "not the bytes of method " << e.method;
            expectDecodes(b, in);
        }
        EXPECT_EQ(0, fd.err);
    }
}

// A state copied from learnt choices goes on from its counters: here the next call is a re-trial
// (sizes halved), the one after it the second trial, then the new choice is used.
TEST(CramCompress, CopiedStateGoesOnFromItsCounters) {
    cram_fd fd;
    fd.compression_level = 5;
    cram_method_trial state;
    state.trials = 0;
    state.countdown = 1;
    state.method = GZIP;
    state.strat = Z_FILTERED;
    state.methods = CRAM_SET_GZIP | CRAM_SET_RANS1;
    state.sz[1] = 1001;
    state.sz[3] = 3001;
    cram_method_trial model = state;
    std::mt19937 rng(3);
    for (int k = 1; k <= 4; k++) {
        const Bytes in = makeData(Kind::Quals, 20000, rng);
        const Expected e = modelCall(model, in, kAllSet, 5, 5);
        cram_block b = rawBlock(in);
        ASSERT_EQ(0, cramblk_compress(&fd, &b, &state, kAllSet, 5));
        ASSERT_TRUE(sameState(model, state)) << "call " << k;
        ASSERT_TRUE(e.data == b.data) << "call " << k;
        if (k == 1) {
            EXPECT_EQ(500, state.sz[1] - (int32_t)compressBy(GZIP, in, 5, Z_FILTERED)->size()) << "halved first";
            EXPECT_EQ(1, state.trials);
        }
    }
    // The state's own set, not the caller's: no bzip2 or lzma was tried.
    EXPECT_EQ(0, state.sz[4] + state.sz[5]);
    EXPECT_EQ(RANS1, state.method);
    EXPECT_EQ(48, state.countdown);
}

// --- Choosing -----------------------------------------------------------------------------------

// Accumulated sizes where `better` is smaller than `base` by `lead`: the file's level (not the
// call's, kept at 1 here) scales them before the choice, so a slower method needs a larger lead
// at lower levels.
TEST(CramCompress, LevelScalingDecidesCloseChoices) {
    struct Row {
        int32_t better, base;
        double lead;
        int32_t low, mid, high;  // winner at file levels 1-3, 4-6, 7-9
    };
    const Row rows[] = {
        {GZIP, GZIP_RLE, 0.03, GZIP_RLE, GZIP, GZIP},   {GZIP, GZIP_RLE, 0.01, GZIP_RLE, GZIP_RLE, GZIP},
        {RANS1, RANS0, 0.015, RANS0, RANS1, RANS1},     {RANS1, RANS0, 0.005, RANS0, RANS0, RANS1},
        {BZIP2, RANS0, 0.05, RANS0, BZIP2, BZIP2},      {BZIP2, RANS0, 0.02, RANS0, RANS0, BZIP2},
        {LZMA, RANS0, 0.07, RANS0, LZMA, LZMA},         {LZMA, RANS0, 0.03, RANS0, RANS0, LZMA},
        {LZMA, GZIP, 0.05, GZIP, LZMA, LZMA},
    };
    std::mt19937 rng(11);
    const Bytes in = makeData(Kind::Quals, 300, rng);
    for (const Row& r : rows) {
        for (int level : {1, 3, 4, 6, 7, 9}) {
            SCOPED_TRACE(std::string(cram_method_name(r.better)) + " vs " + cram_method_name(r.base) + ", lead " +
                         std::to_string(r.lead) + ", level " + std::to_string(level));
            cram_fd fd;
            fd.compression_level = level;
            cram_method_trial state;
            state.methods = (1 << r.better) | (1 << r.base);
            state.sz[slotOf(r.base)] = 1000000;
            state.sz[slotOf(r.better)] = (int32_t)(1000000 * (1 - r.lead));
            cram_method_trial model = state;
            modelCall(model, in, kAllSet, 1, level);
            cram_block b = rawBlock(in);
            ASSERT_EQ(0, cramblk_compress(&fd, &b, &state, kAllSet, 1));
            const int32_t want = level <= 3 ? r.low : level <= 6 ? r.mid : r.high;
            EXPECT_EQ(want == GZIP_RLE ? GZIP : want, state.method);
            EXPECT_EQ(want == GZIP_RLE ? Z_RLE : Z_FILTERED, state.strat);
            EXPECT_TRUE(sameState(model, state));  // the scaled sizes are kept
        }
    }
}

// Equal accumulated sizes go to the earlier method; GZIP_RLE's win is stored as GZIP with
// run-length strategy, and the learnt blocks then use the call's level, not level 1.
TEST(CramCompress, TiesGoToTheEarlierMethod) {
    struct Row {
        int32_t first, second;
        int32_t chosen, strat;
    };
    const Row rows[] = {{GZIP_RLE, GZIP, GZIP, Z_RLE}, {RANS0, RANS1, RANS0, Z_FILTERED}, {GZIP, LZMA, GZIP, Z_FILTERED}};
    std::mt19937 rng(5);
    const Bytes in = makeData(Kind::Runs, 5000, rng);
    const Bytes next = makeData(Kind::Runs, 5000, rng);
    for (const Row& r : rows) {
        SCOPED_TRACE(std::string(cram_method_name(r.first)) + " vs " + cram_method_name(r.second));
        cram_fd fd;
        fd.compression_level = 9;
        const size_t a = compressBy(r.first, in, 7, Z_FILTERED)->size();
        const size_t b2 = compressBy(r.second, in, 7, Z_FILTERED)->size();
        cram_method_trial state;
        state.methods = (1 << r.first) | (1 << r.second);
        state.sz[slotOf(r.first)] = (int32_t)(5000 + b2);
        state.sz[slotOf(r.second)] = (int32_t)(5000 + a);
        cram_block b = rawBlock(in);
        ASSERT_EQ(0, cramblk_compress(&fd, &b, &state, kAllSet, 7));
        EXPECT_EQ(state.sz[slotOf(r.first)], state.sz[slotOf(r.second)]);
        EXPECT_EQ(r.chosen, state.method);
        EXPECT_EQ(r.strat, state.strat);
        EXPECT_EQ(0, state.fails[slotOf(r.second)]) << "a tie is no loss";
        // The block itself took the smaller of its own results, the earlier on a tie.
        const int32_t own = b2 < a ? r.second : r.first;
        EXPECT_EQ(own == GZIP_RLE ? GZIP : own == RANS1 ? RANS0 : own, b.method);
        cram_block learnt = rawBlock(next);
        ASSERT_EQ(0, cramblk_compress(&fd, &learnt, &state, kAllSet, 7));
        EXPECT_TRUE(learnt.data == *compressBy(r.chosen, next, 7, r.strat)) << "not level 7 with the learnt strategy";
        expectDecodes(learnt, next);
    }
}

// A method losing by `ratio` (accumulated sizes set before each choice) gains a fail at every
// choice it loses, excess from the fourth on, and leaves the slot's set once the excess is 0.2:
// for good, however many methods later callers allow.
TEST(CramCompress, ClearLosersAreDroppedForGood) {
    struct Row {
        const char* name;
        std::vector<double> ratios;  // the loser's size over the winner's before each choice
        int droppedAt;               // choice (1-based) after which it is gone; 0: never
    };
    const Row rows[] = {
        {"25% at four choices", {1.25, 1.25, 1.25, 1.25}, 4},
        {"12% each time", {1.12, 1.12, 1.12, 1.12, 1.12}, 5},
        {"19% is not enough at the fourth", {1.19, 1.19, 1.19, 1.19, 1.19}, 5},
        {"a win in between starts again", {1.25, 1.25, 1.25, 0.9, 1.25, 1.25, 1.25, 1.25}, 8},
        {"a tie is no loss", {1.0, 1.0, 1.0, 1.0, 1.0, 1.0}, 0},
    };
    const int loser = slotOf(LZMA), winner = slotOf(RANS0);
    std::mt19937 rng(9);
    const Bytes in = makeData(Kind::Quals, 300, rng);
    const int32_t lzmaSize = (int32_t)compressBy(LZMA, in, 1, 0)->size();
    const int32_t ransSize = (int32_t)compressBy(RANS0, in, 1, 0)->size();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        cram_fd fd;
        fd.compression_level = 9;  // unscaled
        cram_method_trial state, model;
        for (size_t round = 1; round <= r.ratios.size(); round++) {
            SCOPED_TRACE("choice " + std::to_string(round));
            // Presets that make the totals (with this block's own sizes) stand at the ratio.
            const int32_t own = (state.methods & CRAM_SET_LZMA) || !state.methods ? lzmaSize : 0;
            for (cram_method_trial* t : {&state, &model}) {
                t->trials = 1;
                t->sz[winner] = 1000000;
                t->sz[loser] = (int32_t)(r.ratios[round - 1] * (1000000 + ransSize)) - own;
            }
            modelCall(model, in, CRAM_SET_RANS0 | CRAM_SET_LZMA, 1, 9);
            cram_block b = rawBlock(in);
            ASSERT_EQ(0, cramblk_compress(&fd, &b, &state, CRAM_SET_RANS0 | CRAM_SET_LZMA, 1));
            ASSERT_TRUE(sameState(model, state));
            const bool gone = r.droppedAt && (int)round >= r.droppedAt;
            EXPECT_EQ(!gone, (state.methods & CRAM_SET_LZMA) != 0);
        }
        if (!r.droppedAt) continue;
        // Never tried again: the next trials add nothing to its size, even with every method allowed.
        state.trials = 2;
        const int32_t left = state.sz[loser], other = state.sz[winner];
        for (int k = 0; k < 2; k++) {
            cram_block b = rawBlock(in);
            ASSERT_EQ(0, cramblk_compress(&fd, &b, &state, kAllSet, 1));
            EXPECT_NE(LZMA, b.method);
        }
        EXPECT_EQ(left, state.sz[loser]);
        EXPECT_GT(state.sz[winner], other);
        EXPECT_EQ(0, state.methods & CRAM_SET_LZMA);
    }
}

// --- Blocks left as they are, the plain path, failures ------------------------------------------

TEST(CramCompress, BlocksLeftAsTheyAre) {
    std::mt19937 rng(1);
    const Bytes data = makeData(Kind::Quals, 4000, rng);
    struct Row {
        const char* name;
        Bytes data;
        int32_t method;  // the block's method before the call
        int32_t set;
        int level;
    };
    const Row rows[] = {
        {"empty block", {}, RAW, kAllSet, 5},       {"level 0", data, RAW, kAllSet, 0},
        {"empty set", data, RAW, 0, 5},             {"already GZIP", data, GZIP, kAllSet, 5},
        {"already rANS", data, RANS0, kAllSet, 9},
    };
    for (const Row& r : rows) {
        for (bool withState : {true, false}) {
            SCOPED_TRACE(std::string(r.name) + (withState ? ", trial state" : ", no trial state"));
            cram_fd fd;
            cram_block b = rawBlock(r.data);
            b.method = r.method;
            if (r.method != RAW) b.uncomp_size = 99999;  // as read: left alone
            const cram_block before = b;
            cram_method_trial state;
            ASSERT_EQ(0, cramblk_compress(&fd, &b, withState ? &state : nullptr, r.set, r.level));
            EXPECT_EQ(r.method, b.method);
            EXPECT_TRUE(b.data == r.data);
            EXPECT_EQ(before.uncomp_size, b.uncomp_size);
            EXPECT_EQ((int32_t)r.data.size(), b.comp_size);
            EXPECT_TRUE(sameState(cram_method_trial{}, state)) << "the state was touched";
            EXPECT_EQ(0, fd.err);
        }
    }
}

// Without a trial state a block is gzip-compressed at the call's level, filtered, whatever the set.
TEST(CramCompress, NoTrialStateMeansPlainGzip) {
    std::mt19937 rng(2);
    const Bytes in = makeData(Kind::Names, 6000, rng);
    for (int level : {1, 5, 9})
        for (int32_t set : {kAllSet, (int32_t)CRAM_SET_RANS1}) {
            cram_fd fd;
            fd.compression_level = 9 - level;
            cram_block b = rawBlock(in);
            ASSERT_EQ(0, cramblk_compress(&fd, &b, nullptr, set, level));
            EXPECT_EQ(GZIP, b.method);
            EXPECT_TRUE(b.data == *compressBy(GZIP, in, level, Z_FILTERED)) << "level " << level;
            expectDecodes(b, in);
        }
}

// LZMA has no preset 10: inside a trial it only loses (counting 2 x size + 1000); alone, or as the
// learnt method, the call fails with error bit 1 and the block stays RAW, as does a trial with no
// method at all.
TEST(CramCompress, FailingMethods) {
    std::mt19937 rng(4);
    const Bytes in = makeData(Kind::Quals, 3000, rng);
    {
        cram_fd fd;
        fd.compression_level = 9;
        cram_method_trial state;
        cram_block b = rawBlock(in);
        ASSERT_EQ(0, cramblk_compress(&fd, &b, &state, CRAM_SET_RANS0 | CRAM_SET_LZMA, 10));
        EXPECT_EQ(RANS0, b.method);
        EXPECT_EQ(6000 + 1000, state.sz[slotOf(LZMA)]);
        EXPECT_EQ((int32_t)compressBy(RANS0, in, 10, 0)->size(), state.sz[slotOf(RANS0)]);
        EXPECT_EQ(RANS0, state.method);
        EXPECT_EQ(0, fd.err);
    }
    cram_method_trial fresh;
    cram_method_trial learnt;
    learnt.trials = 0;
    learnt.countdown = 20;
    learnt.method = LZMA;
    learnt.methods = CRAM_SET_LZMA;
    // A trial whose state allows none of the six methods (only an unused code) has no result.
    cram_method_trial none;
    none.methods = 1 << 5;
    for (cram_method_trial* t : {&fresh, &learnt, &none}) {
        SCOPED_TRACE(t == &fresh ? "trial of LZMA alone" : t == &learnt ? "learnt LZMA" : "no method left");
        cram_fd fd;
        cram_block b = rawBlock(in);
        EXPECT_EQ(-1, cramblk_compress(&fd, &b, t, CRAM_SET_LZMA, 10));
        EXPECT_EQ(CRAM_ERR_LIB, fd.err & CRAM_ERR_LIB);
        EXPECT_EQ(RAW, b.method);
        EXPECT_TRUE(b.data == in);
    }
}

// Order-1 rANS is stored as method 4 (the data's first byte tells the order) but named RANS1 in
// the verbose line.
TEST(CramCompress, Rans1IsStoredAsFourAndNamedRans1) {
    std::mt19937 rng(6);
    const Bytes in = makeData(Kind::Quals, 8000, rng);
    cram_fd fd;
    fd.verbose = 1;
    cram_method_trial state;
    cram_block b = rawBlock(in, 7);
    ::testing::internal::CaptureStderr();
    const int rc = cramblk_compress(&fd, &b, &state, CRAM_SET_RANS1, 5);
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(0, rc);
    EXPECT_EQ(RANS0, b.method);
    EXPECT_EQ(1, b.data.at(0)) << "order byte";
    EXPECT_EQ(RANS1, state.method);
    EXPECT_EQ("Compressed block ID 7 from 8000 to " + std::to_string(b.comp_size) + " by method RANS1\n", err);
    expectDecodes(b, in);
}

}  // namespace
