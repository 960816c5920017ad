// Data-series encoders of CRAM: EXTERNAL, HUFFMAN, BETA, BYTE_ARRAY_LEN and BYTE_ARRAY_STOP. An
// encoder is built from value statistics (HUFFMAN, BETA) or from given parameters, writes values
// into its output block (bit codes MSB first into the core block, bytes and ITF8 into an external
// block) and stores its id and parameters in a compression header.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/cram/cram_structs.h"

struct cram_stats;

// Appends to a block being written (its data grows as needed).
void cramblk_append(cram_block* b, const void* p, size_t n);
int cramblk_append_itf8(cram_block* b, int32_t v);
// Appends the low nbits of v, most significant bit first, at the block's bit position.
void cramblk_put_bits(cram_block* b, uint32_t v, int nbits);

struct cram_enc_params {
    int32_t content_id = 0;  // EXTERNAL, BYTE_ARRAY_STOP
    uint8_t stop = 0;        // BYTE_ARRAY_STOP
    int32_t min = 0, max = 0;  // BETA without statistics
    // BYTE_ARRAY_LEN: the length and value encoders (each EXTERNAL with its content id).
    int32_t len_codec = E_EXTERNAL, len_id = 0;
    int32_t val_codec = E_EXTERNAL, val_id = 0;
};

struct cram_enc_codec {
    int32_t codec = E_NULL;
    cram_codec::Kind kind = cram_codec::kInt;
    cram_block* out = nullptr;  // where values go; set by the caller
    int32_t content_id = 0;
    uint8_t stop = 0;
    int32_t offset = 0, nbits = 0;  // BETA
    struct Code {
        int32_t symbol;
        int32_t len;
        uint32_t code;
    };
    std::vector<Code> codes;  // HUFFMAN, sorted by (length, symbol)
    int32_t direct[129];      // HUFFMAN: entry of symbol -1..127, or -1
    std::unique_ptr<cram_enc_codec> len_codec, val_codec;
    int major = 3;

    int encode_int(int32_t v);
    int encode_bytes(const uint8_t* p, int n);
    // Appends [prefix] id, parameter length and parameters; returns the bytes written or -1.
    int store(std::vector<uint8_t>& out, const char* prefix) const;
};

// Null (no error) when statistics are given and hold no value.
std::unique_ptr<cram_enc_codec> cram_encoder_init(int32_t codec, cram_stats* st, cram_codec::Kind kind,
                                                  const cram_enc_params& params, int major);
