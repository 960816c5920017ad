// Block compression for writing: each block is compressed by trial with every method of an
// allowed set and the smallest result is kept; the choice is learned per block slot
// (cram_method_trial), so later blocks of the slot reuse the winner and only now and then are the
// methods compared again, while methods that keep losing by a clear margin drop out.
//
// A block larger than kCramTrialSample bytes is compared on its first kCramTrialSample bytes
// only, and the winner then compresses the whole block. Every part of a sharded output starts
// with fresh trial states, and on a genome of many short contigs nearly half of all containers
// are a part's first; comparing whole quality blocks by up to six methods there cost as much as
// all the other encoding. The sizes a sampled trial adds to the state are scaled to the whole
// block, so the rounds that follow weigh it like any other.
#pragma once

#include <cstddef>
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
// Bytes of a block that a trial compares the methods on (the first ones).
constexpr size_t kCramTrialSample = 256 * 1024;

// Compresses a RAW block in place: 0 / -1 (error bit 1 set on the file).
int cramblk_compress(cram_fd* fd, cram_block* b, cram_method_trial* trial, int32_t methods, int level);

// cramblk_compress in steps, so that the method runs of many blocks can share threads:
// `cramblk_plan` makes the trial state's changes that come before compressing and lists the runs
// (one method each; all methods of the set for a trial); `cramblk_run` does one run and touches
// nothing but that run, so runs of any blocks may go at once; after a sampled trial's runs,
// `cramblk_whole_run` adds the run of the winning method over the whole block (done by
// `cramblk_run` like the others); `cramblk_finish` picks the result, updates the trial state and
// stores the data, as cramblk_compress would.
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
        size_t len = 0;  // leading bytes of the block compressed
        std::vector<uint8_t> out;
        bool ok = false;
    } runs[7];
    int nruns = 0;
    int ntrial = 0;        // runs of a trial (the methods compared); a whole-block run follows them
    bool sampled = false;  // a trial on the leading kCramTrialSample bytes
    bool planned = false;  // cramblk_plan returned 1: cramblk_finish is due
};
// 1: do the runs (there may be none) and finish; 0: done, the block stays as it is.
int cramblk_plan(cram_block_work& w);
void cramblk_run(cram_block_work& w, int run);
// After the runs of a sampled trial: adds the winner's run over the whole block and returns its
// index; -1 when no such run is due (not sampled, already added, or no method gave a result).
int cramblk_whole_run(cram_block_work& w);
int cramblk_finish(cram_fd* fd, cram_block_work& w);
const char* cram_method_name(int32_t method);
