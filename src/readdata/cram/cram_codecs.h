// Data-series decoders of CRAM: EXTERNAL, HUFFMAN, BYTE_ARRAY_LEN, BYTE_ARRAY_STOP, BETA, SUBEXP,
// GAMMA. A decoder reads its parameters once from the compression header and then values from the
// slice's CORE block (bit codes) or its EXTERNAL blocks, never past a block's end.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/cram/cram_structs.h"

// Parses one encoding (codec id, parameter size, parameters) at *cp, bounded by end, for values
// of the given kind; advances *cp. Null (with a message) for an unknown or malformed encoding.
std::unique_ptr<cram_codec> cram_decoder_init(const uint8_t** cp, const uint8_t* end, cram_codec::Kind kind,
                                              int major);

// n integers of an EXTERNAL integer codec in one call (the slice decoder's batches): 0 / -1.
int cram_codec_decode_ints(cram_codec* c, cram_slice* s, int32_t* out, int n);
// Appends the content ids of the EXTERNAL blocks the codec reads (its inner codecs included).
void cram_codec_block_ids(const cram_codec* c, std::vector<int32_t>& ids);
