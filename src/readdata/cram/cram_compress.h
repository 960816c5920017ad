// Block compression for writing: each block is compressed by trial with every method of an
// allowed set and the smallest result is kept; the choice is learned per block slot
// (cram_method_trial), so later blocks of the slot reuse the winner and only now and then are the
// methods compared again, while methods that keep losing by a clear margin drop out.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/cram/cram_structs.h"

// Method set bits: 1 << method code.
enum : int32_t {
    CRAM_SET_GZIP = 1 << GZIP,
    CRAM_SET_BZIP2 = 1 << BZIP2,
    CRAM_SET_LZMA = 1 << LZMA,
    CRAM_SET_RANS0 = 1 << RANS0,
    CRAM_SET_RANS1 = 1 << RANS1,
    CRAM_SET_GZIP_RLE = 1 << GZIP_RLE,
};

constexpr int kCramTrialSlots = 47;

// Compresses a RAW block in place: 0 / -1 (error bit 1 set on the file).
int cramblk_compress(cram_fd* fd, cram_block* b, cram_method_trial* trial, int32_t methods, int level);

// cramblk_compress in three steps, so that the method runs of many blocks can share threads:
// `cramblk_plan` makes the trial state's changes that come before compressing and lists the runs
// (one method each; all methods of the set for a trial); `cramblk_run` does one run and touches
// nothing but that run, so runs of any blocks may go at once; `cramblk_finish` picks the result,
// updates the trial state and stores the data, as cramblk_compress would.
struct cram_block_work {
    cram_block_work(cram_block* b, cram_method_trial* t, int32_t set, int lvl)
        : block(b), trial(t), methods(set), level(lvl) {}

    cram_block* block;
    cram_method_trial* trial;
    int32_t methods;
    int level;
    enum Kind { kPlain, kLearnt, kTrial } kind = kPlain;
    struct Run {
        int32_t method = 0;
        int level = 0;
        int strategy = 0;
        std::vector<uint8_t> out;
        bool ok = false;
    } runs[6];
    int nruns = 0;
    bool planned = false;  // cramblk_plan returned 1: cramblk_finish is due
};
// 1: do the runs (there may be none) and finish; 0: done, the block stays as it is.
int cramblk_plan(cram_block_work& w);
void cramblk_run(cram_block_work& w, int run);
int cramblk_finish(cram_fd* fd, cram_block_work& w);
const char* cram_method_name(int32_t method);
