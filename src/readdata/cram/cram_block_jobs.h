// Compressing the blocks of a slice on the thread pool. A slice's blocks are independent of one
// another (each block slot has its own trial state), and a trial compresses one block with up to
// six methods, one of them (gzip at the file's level on the qualities) several times slower than
// the rest. Spread over the pool as one task per method run, the first container of each part,
// which every part encodes by trial in its own thread before anything can go to the pool, takes
// about as long as its slowest run instead of the sum of all of them. The bytes are those of
// compressing the blocks one after another.
#pragma once

#include <cstdint>
#include <vector>

#include "readdata/cram/cram_structs.h"

class thread_coop;

// One cramblk_compress call of a slice's compression step.
struct CramBlockCall {
    cram_block* block;
    cram_method_trial* trial;  // null: plain gzip, no learning
    int32_t methods;
    int level;
};

// Does the calls as cramblk_compress would one after another (a call for a block that already
// has a method leaves it alone): 0, or -1 when any fails. With a pool the method runs go to it
// while the calling thread helps; without one, or with the file's verbose messages on (they keep
// their order), the calls run in turn.
int cram_compress_blocks(cram_fd* fd, const std::vector<CramBlockCall>& calls, thread_coop* pool);
