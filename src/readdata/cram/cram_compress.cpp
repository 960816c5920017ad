/*
 * Compresses blocks either with the method their trial state has learnt or by trying several and
 * keeping the smallest result. cramblk_plan lists the runs, cramblk_run does them,
 * cramblk_whole_run adds one when the trial saw only a sample, and cramblk_finish stores the
 * result and adds the sizes to the trial state, from which chooseMethod picks the next method when
 * a round ends. Plan and finish both change that state, so blocks sharing one have to go from plan
 * to finish one after another.
 */
#include "readdata/cram/cram_compress.h"

#include <bzlib.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "readdata/cram/cram_buffers.h"
#include "readdata/cram/cram_deflate.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/rANS_static.h"

namespace {

bool gzipCompress(const uint8_t* in, size_t n, int level, int strategy, std::vector<uint8_t>& out) {
    return cram_deflate(in, n, level, strategy, out);
}

bool bzip2Compress(const uint8_t* in, size_t n, int level, std::vector<uint8_t>& out) {
    // bzip2 output fits for certain in 1% more than the input plus 600 bytes; cap goes in as that
    // room and comes back as the size written.
    unsigned int cap = (unsigned int)(n * 1.01 + 600);
    out.resize(cap);
    int r = BZ2_bzBuffToBuffCompress((char*)out.data(), &cap, (char*)const_cast<uint8_t*>(in), (unsigned)n,
                                     level < 1 ? 1 : level > 9 ? 9 : level, 0, 30);
    if (r != BZ_OK) return false;
    out.resize(cap);
    return true;
}

bool lzmaCompress(const uint8_t* in, size_t n, int level, std::vector<uint8_t>& out) {
    size_t cap = lzma_stream_buffer_bound(n), pos = 0;
    out.resize(cap);
    if (lzma_easy_buffer_encode((uint32_t)level, LZMA_CHECK_CRC32, nullptr, in, n, out.data(), &pos, cap) != LZMA_OK)
        return false;
    out.resize(pos);
    return true;
}

bool ransCompress(const uint8_t* in, size_t n, int order, std::vector<uint8_t>& out) {
    return rans_compress_to(in, n, order, out);
}

// Method i of the trial order.
constexpr int32_t kOrder[6] = {GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA};

// The place in kOrder also indexes sz, fails and extra of the trial state, while its methods field
// holds bits by method code.
int orderIndex(int32_t method) {
    for (int i = 0; i < 6; i++)
        if (kOrder[i] == method) return i;
    return 0;
}

bool compressWith(int32_t method, int level, int strategy, const uint8_t* in, size_t n, std::vector<uint8_t>& out) {
    switch (method) {
        // GZIP_RLE runs at level 1 whatever level the caller asked for.
        case GZIP_RLE: return gzipCompress(in, n, 1, Z_RLE, out);
        case GZIP: return gzipCompress(in, n, level, strategy, out);
        case RANS0: return ransCompress(in, n, 0, out);
        case RANS1: return ransCompress(in, n, 1, out);
        case BZIP2: return bzip2Compress(in, n, level, out);
        case LZMA: return lzmaCompress(in, n, level, out);
        default: return false;
    }
}

void chooseMethod(cram_fd* fd, cram_method_trial* t) {
    int level = fd->compression_level;
    // Slightly slower methods must win by a margin at lower levels.
    static const double kLow[6] = {1, 1.04, 1, 1.02, 1.08, 1.10};
    static const double kMid[6] = {1, 1.02, 1, 1.01, 1.03, 1.05};
    // The weights are multiplied into the state itself, so they carry over into later rounds. At
    // level 5, GZIP with 1000 bytes counts as 1020 and loses to RANS0 with 1010; above level 6 the
    // bare sizes decide.
    if (level <= 6) {
        const double* f = level <= 3 ? kLow : kMid;
        for (int i = 0; i < 6; i++) t->sz[i] = (int32_t)(t->sz[i] * f[i]);
    }
    int best = -1;
    int64_t bestSz = INT_MAX;
    for (int i = 0; i < 6; i++)
        if ((t->methods & (1 << kOrder[i])) && t->sz[i] < bestSz) {
            bestSz = t->sz[i];
            best = i;
        }
    if (best < 0) {
        t->method = RAW;
        t->strat = Z_FILTERED;
        return;
    }
    // GZIP_RLE is only a trial entry, not a method stored in a block. The winner is remembered as
    // GZIP with the Z_RLE strategy, and later blocks use it at the level of their own call.
    t->method = kOrder[best] == GZIP_RLE ? GZIP : kOrder[best];
    t->strat = kOrder[best] == GZIP_RLE ? Z_RLE : Z_FILTERED;
    // fails counts the rounds lost since a method last won, and from the fourth on its excess over
    // the winner adds up in extra. At 115 against 100 each time, the fourth loss brings 0.15 and
    // the fifth 0.30, which passes 0.2 and clears its bit. The winner keeps its bit, so the set
    // does not run empty here.
    for (int i = 0; i < 6; i++) {
        if (i == best) {
            t->fails[i] = 0;
            t->extra[i] = 0;
        } else if (t->sz[i] > bestSz) {
            if (++t->fails[i] >= 4) {
                t->extra[i] += bestSz > 0 ? (double)t->sz[i] / (double)bestSz - 1 : 1;
                if (t->extra[i] >= 0.2) t->methods &= ~(1 << kOrder[i]);
            }
        }
    }
}

// The block's raw data is kept for other blocks to fill.
void setData(cram_block* b, int32_t method, std::vector<uint8_t>&& out) {
    // The raw bytes go here, so the block's runs have to be over; cramblk_plan has already noted
    // uncomp_size.
    cram_buffer_give(b->data);
    b->data = std::move(out);
    b->method = method;
    b->comp_size = (int32_t)b->data.size();
}

void addRun(cram_block_work& w, int32_t method, int level, int strategy, size_t len) {
    // runs has 7 places: up to six methods of a trial and one whole-block run.
    cram_block_work::Run& r = w.runs[w.nruns++];
    r.method = method;
    r.level = level;
    r.strategy = strategy;
    r.len = len;
}

// The trial run with the smallest result (a later method only when strictly smaller), or -1.
int bestTrialRun(const cram_block_work& w) {
    int best = -1;
    for (int r = 0; r < w.ntrial; r++)
        if (w.runs[r].ok && (best < 0 || w.runs[r].out.size() < w.runs[best].out.size())) best = r;
    return best;
}

// A trial run's size as the state counts it: a sampled one scaled to the whole block.
int32_t trialSize(const cram_block_work& w, const cram_block_work::Run& run, size_t n) {
    // A failed run counts as about twice the block, so the method loses ground without being ruled
    // out.
    if (!run.ok) return (int32_t)std::min<int64_t>(INT_MAX, 2 * (int64_t)n + 1000);
    // With 60000 bytes for the first 256 kB of a 1 MB block, the size counted is 240000.
    int64_t size = (int64_t)run.out.size();
    if (w.sampled && run.len > 0) size = size * (int64_t)n / (int64_t)run.len;
    return (int32_t)std::min<int64_t>(size, INT_MAX);
}

}  // namespace

const char* cram_method_name(int32_t m) {
    switch (m) {
        case RAW: return "RAW";
        case GZIP: return "GZIP";
        case BZIP2: return "BZIP2";
        case LZMA: return "LZMA";
        case RANS0: return "RANS0";
        case RANS1: return "RANS1";
        case GZIP_RLE: return "GZIP_RLE";
        default: return "?";
    }
}

int cramblk_plan(cram_block_work& w) {
    cram_block* b = w.block;
    cram_method_trial* t = w.trial;
    w.nruns = 0;
    if (b->method != RAW) return 0;
    b->uncomp_size = (int32_t)b->data.size();
    b->comp_size = b->uncomp_size;
    // These blocks stay RAW and leave the trial state alone, so empty ones do not use up the
    // countdown.
    if (!w.methods || w.level == 0 || b->data.empty()) return 0;
    const int level = w.level;
    if (!t) {
        w.kind = cram_block_work::kPlain;
        addRun(w, GZIP, level, Z_FILTERED, b->data.size());
        return 1;
    }
    // While a round is open the countdown stands still; otherwise it drops by one for each block.
    // From 50, it lets 49 blocks use the learnt method, and the next one opens a round of two
    // trial blocks.
    if (!(t->trials > 0 || --t->countdown <= 0)) {
        w.kind = cram_block_work::kLearnt;
        if (t->method == RAW) return 0;
        addRun(w, t->method, level, t->strat, b->data.size());
        return 1;
    }
    w.kind = cram_block_work::kTrial;
    if (!t->methods) t->methods = w.methods;
    if (t->countdown <= 0) {
        t->countdown = 50;
        t->trials = 2;
        // Halving instead of clearing lets earlier rounds still weigh in, but less each time.
        for (auto& sz : t->sz) sz /= 2;
    }
    w.sampled = b->data.size() > kCramTrialSample;
    const size_t len = w.sampled ? kCramTrialSample : b->data.size();
    for (int i = 0; i < 6; i++)
        if (t->methods & (1 << kOrder[i])) addRun(w, kOrder[i], level, Z_FILTERED, len);
    w.ntrial = w.nruns;
    // A trial with no method left still finishes: it fails there.
    return 1;
}

int cramblk_whole_run(cram_block_work& w) {
    if (w.kind != cram_block_work::kTrial || !w.sampled || w.nruns > w.ntrial) return -1;
    const int best = bestTrialRun(w);
    if (best < 0) return -1;
    const cram_block_work::Run& won = w.runs[best];
    addRun(w, won.method, won.level, won.strategy, w.block->data.size());
    return w.nruns - 1;
}

void cramblk_run(cram_block_work& w, int i) {
    cram_block_work::Run& r = w.runs[i];
    // All runs of a block read the same data, so it must not be replaced before the last of them
    // has ended.
    const std::vector<uint8_t>& in = w.block->data;
    const size_t len = std::min(r.len, in.size());
    r.out = cram_buffer_take(len);
    r.ok = compressWith(r.method, r.level, r.strategy, in.data(), len, r.out);
    if (!r.ok) cram_buffer_give(r.out);
}

int cramblk_finish(cram_fd* fd, cram_block_work& w) {
    cram_block* b = w.block;
    cram_method_trial* t = w.trial;
    int32_t shown = GZIP;
    const size_t n = b->data.size();
    if (w.kind == cram_block_work::kPlain) {
        if (!w.runs[0].ok) {
            fprintf(stderr, "Compression failed!\n");
            cramfd_fail(fd, CRAM_ERR_LIB);
            return -1;
        }
        setData(b, GZIP, std::move(w.runs[0].out));
    } else if (w.kind == cram_block_work::kLearnt) {
        shown = t->method;
        if (!w.runs[0].ok) {
            cramfd_fail(fd, CRAM_ERR_LIB);
            return -1;
        }
        setData(b, t->method, std::move(w.runs[0].out));
    } else {
        // The runs are in trial order; a later method wins only when strictly smaller.
        const int best = bestTrialRun(w);
        // A sampled trial stores its winner's whole-block run (cramblk_whole_run, done by the caller).
        const int stored = !w.sampled ? best : w.nruns > w.ntrial ? w.ntrial : -1;
        // Without its whole-block run a sampled trial has output only for the start of the block,
        // so it fails as if no method had worked. The block keeps its raw data.
        if (best < 0 || stored < 0 || !w.runs[stored].ok) {
            for (int r = 0; r < w.nruns; r++) cram_buffer_give(w.runs[r].out);
            fprintf(stderr, "Compression failed!\n");
            cramfd_fail(fd, CRAM_ERR_LIB);
            return -1;
        }
        int32_t sizes[6] = {};
        // The sizes have to be read before the buffers are given back, which empties out.
        for (int r = 0; r < w.ntrial; r++) sizes[orderIndex(w.runs[r].method)] = trialSize(w, w.runs[r], n);
        for (int r = 0; r < w.nruns; r++)
            if (r != stored) cram_buffer_give(w.runs[r].out);
        const int32_t m = w.runs[best].method;
        shown = m;
        setData(b, m == GZIP_RLE ? GZIP : m, std::move(w.runs[stored].out));
        for (int i = 0; i < 6; i++) t->sz[i] += sizes[i];
        // Until the round's last trial block is in, t->method keeps the earlier choice.
        if (--t->trials <= 0) {
            t->trials = 0;
            chooseMethod(fd, t);
        }
    }
    if (fd->verbose)
        fprintf(stderr, "Compressed block ID %d from %d to %d by method %s\n", b->content_id, b->uncomp_size,
                b->comp_size, cram_method_name(shown));
    // Only the block's mark changes: t->method stays RANS1, so later blocks of the slot still use
    // order 1.
    if (b->method == RANS1) b->method = RANS0;  // both orders are stored as method 4
    return 0;
}

int cramblk_compress(cram_fd* fd, cram_block* b, cram_method_trial* t, int32_t methods, int level) {
    cram_block_work w(b, t, methods, level);
    if (cramblk_plan(w) <= 0) return 0;
    for (int i = 0; i < w.nruns; i++) cramblk_run(w, i);
    // The winner is known only after the trial runs, so its whole-block run has to wait for them.
    const int whole = cramblk_whole_run(w);
    if (whole >= 0) cramblk_run(w, whole);
    return cramblk_finish(fd, w);
}
