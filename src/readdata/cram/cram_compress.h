// Block compression for writing: each block is compressed by trial with every method of an
// allowed set and the smallest result is kept; the choice is learned per block slot
// (cram_method_trial), so later blocks of the slot reuse the winner and only now and then are the
// methods compared again, while methods that keep losing by a clear margin drop out.
#pragma once

#include <cstdint>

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
const char* cram_method_name(int32_t method);
