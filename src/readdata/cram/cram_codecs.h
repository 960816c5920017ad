// Data-series decoders of CRAM: EXTERNAL, HUFFMAN, BYTE_ARRAY_LEN, BYTE_ARRAY_STOP, BETA, SUBEXP,
// GAMMA. A decoder reads its parameters once from the compression header and then values from the
// slice's CORE block (bit codes) or its EXTERNAL blocks, never past a block's end.
#pragma once

#include <cstdint>
#include <memory>

#include "readdata/cram/cram_structs.h"

// Parses one encoding (codec id, parameter size, parameters) at *cp, bounded by end, for values
// of the given kind; advances *cp. Null (with a message) for an unknown or malformed encoding.
std::unique_ptr<cram_codec> cram_decoder_init(const uint8_t** cp, const uint8_t* end, cram_codec::Kind kind,
                                              int major);
