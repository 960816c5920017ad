/*
 * Turns the encodings declared in a compression header into decoder objects, then draws a slice's
 * values through them. cram_decoder_init checks the parameters and, for an encoding made of a
 * length and a value codec, builds both inner ones; cram_codec::decode then serves integers, runs
 * of bytes or strings according to the codec's kind. The read position lives in the blocks, not in
 * the codec: codecs sharing a block draw from one sequence, so values have to be decoded in the
 * order they were written. A failed read may already have moved a cursor.
 */
#include "readdata/cram/cram_codecs.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "readdata/cram/cram_io.h"

namespace {

cram_block* externalBlock(cram_slice* s, int32_t id) {
    auto it = s->external.find(id);
    return it == s->external.end() ? nullptr : it->second;
}

// One bit of the CORE block, MSB first; -1 past its end.
int getBit(cram_block* b) {
    // The byte index moves on as soon as bit 0 has been taken, so comparing it with the size is
    // the only end test needed.
    if (b->byte >= b->data.size()) return -1;
    int v = (b->data[b->byte] >> b->bit) & 1;
    if (--b->bit < 0) {
        b->bit = 7;
        b->byte++;
    }
    return v;
}

// n bits (n <= 32) as an unsigned value; false past the end.
bool getBits(cram_block* b, int n, uint32_t* out) {
    uint32_t v = 0;
    for (int i = 0; i < n; i++) {
        int bit = getBit(b);
        if (bit < 0) return false;
        v = v << 1 | (uint32_t)bit;
    }
    *out = v;
    return true;
}

bool externalInt(cram_block* b, int32_t* v) {
    int n = safe_itf8_get(b->data.data() + b->byte, b->data.data() + b->data.size(), v);
    if (!n) return false;
    b->byte += (size_t)n;
    return true;
}

bool readParamItf8(const uint8_t*& cp, const uint8_t* end, int32_t* v) {
    int n = safe_itf8_get(cp, end, v);
    if (!n) return false;
    cp += n;
    return true;
}

int decodeInt(cram_codec* c, cram_slice* s, int32_t* out) {
    switch (c->codec) {
        case E_EXTERNAL: {
            cram_block* b = externalBlock(s, c->content_id);
            if (!b) return -1;
            if (c->kind == cram_codec::kByte) {
                if (b->byte >= b->data.size()) return -1;
                *out = b->data[b->byte++];
                return 0;
            }
            return externalInt(b, out) ? 0 : -1;
        }
        case E_HUFFMAN: {
            if (c->huff.empty()) return -1;
            // A lone symbol has a code of 0 bits, so a constant series is decoded without touching
            // the CORE block.
            if (c->huff[0].len == 0) {
                *out = c->huff[0].symbol;
                return 0;
            }
            uint32_t code = 0;
            int len = 0;
            // huff is sorted by length, so bits are only added and the comparison is between codes
            // of equal length. With codes 0, 10 and 11, the input 10 fails against the first entry
            // as 1, takes one more bit and matches the second as 2.
            for (const auto& h : c->huff) {
                while (len < h.len) {
                    int bit = getBit(s->core);
                    if (bit < 0) return -1;
                    code = code << 1 | (uint32_t)bit;
                    len++;
                }
                if (h.code == code) {
                    *out = h.symbol;
                    return 0;
                }
            }
            return -1;
        }
        case E_BETA: {
            // The offset is taken off in unsigned arithmetic, which wraps where signed would
            // overflow. Raw 3 with offset 1 gives 2, and raw 0 gives -1.
            uint32_t v;
            if (!getBits(s->core, c->nbits, &v)) return -1;
            *out = (int32_t)(v - (uint32_t)c->offset);
            return 0;
        }
        case E_SUBEXP: {
            // The run of 1 bits picks a range and the bits after its closing 0 the place in it.
            // With nbits = 2, a lone 0 leads to 2 bits for 0 to 3, 10 to 2 bits for 4 to 7, and
            // 110 to 3 bits for 8 to 15: 110 101 is 5 plus 8, so 13 before the offset.
            int i = 0;
            for (;;) {
                int bit = getBit(s->core);
                if (bit < 0) return -1;
                if (!bit) break;
                if (++i > 32) return -1;
            }
            uint32_t v;
            if (i == 0) {
                if (!getBits(s->core, c->nbits, &v)) return -1;
            } else {
                int b = i + c->nbits - 1;
                // b is both the number of bits to read and the position of the bit set above them,
                // so 31 is the largest that fits.
                if (b > 31) return -1;
                if (!getBits(s->core, b, &v)) return -1;
                v |= 1u << b;
            }
            *out = (int32_t)(v - (uint32_t)c->offset);
            return 0;
        }
        case E_GAMMA: {
            // The number of leading 0 bits tells how many bits follow the first 1. For 00101, nz
            // is 2, the bits 01 give 1, and setting bit 2 makes 5; with an offset of 1 the value
            // is 4.
            int nz = 0;
            for (;;) {
                int bit = getBit(s->core);
                if (bit < 0) return -1;
                if (bit) break;
                if (++nz > 31) return -1;
            }
            uint32_t v;
            if (!getBits(s->core, nz, &v)) return -1;
            v |= 1u << nz;
            *out = (int32_t)(v - (uint32_t)c->offset);
            return 0;
        }
        default:
            return -1;
    }
}

}  // namespace

// What out points to depends on kind: an int32_t for kInt, *n bytes for kByte, a std::string
// otherwise. n is ignored for integers. For strings it returns the length, except with EXTERNAL,
// where the caller sets how many bytes to take. Strings are appended to, so whatever dst held
// before stays in front.
int cram_codec::decode(cram_slice* s, void* out, int* n) {
    if (kind == kInt) {
        int32_t v;
        if (decodeInt(this, s, &v) < 0) return -1;
        *(int32_t*)out = v;
        return 0;
    }
    if (kind == kByte) {
        // n single bytes
        uint8_t* o = (uint8_t*)out;
        if (codec == E_EXTERNAL) {
            cram_block* b = externalBlock(s, content_id);
            // The negative test has to come before the cast to size_t, and comparing with the
            // bytes left avoids a sum that could wrap.
            if (!b || *n < 0 || b->data.size() - b->byte < (size_t)*n) return -1;
            memcpy(o, b->data.data() + b->byte, (size_t)*n);
            b->byte += (size_t)*n;
            return 0;
        }
        for (int i = 0; i < *n; i++) {
            int32_t v;
            if (decodeInt(this, s, &v) < 0) return -1;
            o[i] = (uint8_t)v;
        }
        return 0;
    }
    // Byte arrays go into a std::string.
    std::string& dst = *(std::string*)out;
    switch (codec) {
        case E_BYTE_ARRAY_LEN: {
            int32_t len;
            int one = 1;
            if (len_codec->decode(s, &len, &one) < 0) return -1;
            if (len < 0) return -1;
            // A length is checked against what its source can hold before anything is allocated.
            if (val_codec->codec == E_EXTERNAL) {
                cram_block* b = externalBlock(s, val_codec->content_id);
                if (!b || b->data.size() - b->byte < (size_t)len) return -1;
            } else if (len > kCramMaxValueBytes) {
                return -1;
            }
            size_t at = dst.size();
            dst.resize(at + (size_t)len);
            if (val_codec->decode(s, dst.data() + at, &len) < 0) return -1;
            *n = len;
            return 0;
        }
        case E_BYTE_ARRAY_STOP: {
            cram_block* b = externalBlock(s, content_id);
            if (!b) return -1;
            const uint8_t* start = b->data.data() + b->byte;
            const uint8_t* end = b->data.data() + b->data.size();
            // The stop byte is used up but is not part of the value: abc and its stop append 3
            // bytes and move the cursor by 4. If the rest of the block has no stop byte, the value
            // is refused, not cut short.
            const uint8_t* stop = (const uint8_t*)memchr(start, this->stop, (size_t)(end - start));
            if (!stop) return -1;
            dst.append((const char*)start, (size_t)(stop - start));
            *n = (int)(stop - start);
            b->byte += (size_t)(stop - start) + 1;
            return 0;
        }
        case E_EXTERNAL: {
            cram_block* b = externalBlock(s, content_id);
            if (!b || *n < 0 || b->data.size() - b->byte < (size_t)*n) return -1;
            dst.append((const char*)b->data.data() + b->byte, (size_t)*n);
            b->byte += (size_t)*n;
            return 0;
        }
        default:
            return -1;
    }
}

namespace {

// The codec id and parameter length that open an encoding; false when either runs past end or
// the parameters would.
bool readEncodingFrame(const uint8_t*& cp, const uint8_t* end, int32_t* id, int32_t* size) {
    return readParamItf8(cp, end, id) && readParamItf8(cp, end, size) && *size >= 0 && end - cp >= *size;
}

bool readHuffman(cram_codec* c, const uint8_t*& cp, const uint8_t* end) {
    int32_t ncodes, nlens;
    // Each symbol takes at least one byte, so a count beyond the bytes left cannot be true;
    // refusing it here keeps a bad header from asking for a huge vector.
    if (!readParamItf8(cp, end, &ncodes) || ncodes < 0 || ncodes > end - cp) return false;
    std::vector<int32_t> syms((size_t)ncodes), lens;
    for (int32_t& v : syms)
        if (!readParamItf8(cp, end, &v)) return false;
    if (!readParamItf8(cp, end, &nlens) || nlens != ncodes) return false;
    lens.resize((size_t)nlens);
    // A complete prefix code of n symbols has no code longer than n - 1 bits (a single symbol
    // takes 0 bits); a longer one means the lengths do not belong to these symbols.
    for (int32_t& v : lens)
        if (!readParamItf8(cp, end, &v) || v < 0 || v >= ncodes || v > 32) return false;
    // Writers declare series they never use with an empty code set: decoding one fails.
    if (ncodes == 0) return true;
    // Canonical codes in order of (length, symbol).
    std::vector<int> order(syms.size());
    for (size_t i = 0; i < order.size(); i++) order[i] = (int)i;
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return lens[(size_t)a] != lens[(size_t)b] ? lens[(size_t)a] < lens[(size_t)b]
                                                  : syms[(size_t)a] < syms[(size_t)b];
    });
    // Each code is the one before plus 1, shifted left when the length grows. Lengths 1, 2, 2 give
    // 0, 10 and 11; one more symbol of length 2 would get 100, which no longer fits and is
    // refused. 64 bits keep that carry visible at length 32.
    uint64_t code = 0;
    int lastLen = lens[(size_t)order[0]];
    for (int i : order) {
        int len = lens[(size_t)i];
        code <<= (len - lastLen);
        lastLen = len;
        if (len > 0 && code >> len) return false;  // more codes than the lengths allow
        c->huff.push_back({syms[(size_t)i], len, (uint32_t)code});
        code++;
    }
    return true;
}

// The inner length and value encodings of BYTE_ARRAY_LEN: 1 read, 0 malformed framing, -1 an
// inner decoder refused (it said why).
int readByteArrayLen(cram_codec* c, const uint8_t*& cp, const uint8_t* end, int major) {
    // The length encoding comes first, then the one for the values. The frame is checked on a copy
    // of the pointer so that a broken one is reported with the outer codec's message;
    // cram_decoder_init then reads the same frame again from cp and moves cp past it.
    for (auto [dst, kind] : {std::pair{&c->len_codec, cram_codec::kInt}, std::pair{&c->val_codec, cram_codec::kByte}}) {
        const uint8_t* frame = cp;
        int32_t id, size;
        if (!readEncodingFrame(frame, end, &id, &size)) return 0;
        *dst = cram_decoder_init(&cp, end, kind, major);
        if (!*dst) return -1;
    }
    return 1;
}

}  // namespace

std::unique_ptr<cram_codec> cram_decoder_init(const uint8_t** cpp, const uint8_t* end, cram_codec::Kind kind,
                                              int major) {
    // Parsing works on a copy, so after a null result the caller's pointer still stands at the
    // encoding that failed.
    const uint8_t* cp = *cpp;
    int32_t id, size;
    if (!readEncodingFrame(cp, end, &id, &size)) {
        fprintf(stderr, "Malformed encoding in compression header\n");
        return nullptr;
    }
    // Parameters are bounded by their declared size, not by the end of the header, so one encoding
    // cannot read into the next.
    const uint8_t* pend = cp + size;
    auto c = std::make_unique<cram_codec>();
    c->codec = id;
    c->kind = kind;
    c->major = major;
    // Every member's parameters must be used up exactly: a block with bytes left over, or too
    // few, was not written for this codec and its values would be guesses.
    bool ok = true;
    const char* malformed = nullptr;
    switch (id) {
        case E_EXTERNAL:
            malformed = "Malformed external header stream\n";
            ok = readParamItf8(cp, pend, &c->content_id);
            break;
        case E_HUFFMAN:
            malformed = "Malformed huffman header stream\n";
            ok = readHuffman(c.get(), cp, pend);
            break;
        case E_BETA:
            malformed = "Malformed beta header stream\n";
            ok = readParamItf8(cp, pend, &c->offset) && readParamItf8(cp, pend, &c->nbits) && c->nbits >= 0 &&
                 c->nbits <= 32;
            break;
        case E_SUBEXP:
            malformed = "Malformed subexp header stream\n";
            ok = readParamItf8(cp, pend, &c->offset) && readParamItf8(cp, pend, &c->nbits) && c->nbits >= 0 &&
                 c->nbits <= 32;
            break;
        case E_GAMMA:
            malformed = "Malformed gamma header stream\n";
            ok = readParamItf8(cp, pend, &c->offset);
            break;
        case E_BYTE_ARRAY_LEN: {
            malformed = "Malformed byte_array_len header stream\n";
            c->kind = cram_codec::kByteArray;
            int r = readByteArrayLen(c.get(), cp, pend, major);
            if (r < 0) return nullptr;
            ok = r > 0;
            break;
        }
        case E_BYTE_ARRAY_STOP:
            malformed = "Malformed byte_array_stop header stream\n";
            c->kind = cram_codec::kByteArray;
            ok = cp < pend;
            if (ok) c->stop = *cp++;
            ok = ok && readParamItf8(cp, pend, &c->content_id);
            break;
        case E_NULL:
            // Declares a series that holds no values; decoding one fails.
            cp = pend;
            break;
        default:
            fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding_name(id));
            return nullptr;
    }
    if (!ok || cp != pend) {
        // E_NULL leaves malformed null, but it also leaves ok true and cp at pend, so it does not
        // get here.
        fprintf(stderr, "%s", malformed);
        return nullptr;
    }
    *cpp = pend;
    return c;
}

// Gives the values n single decode calls would, but looks the block up once and keeps the cursor
// in a local pointer. Other codecs and kinds are refused before anything is read, so they need the
// single-value path.
int cram_codec_decode_ints(cram_codec* c, cram_slice* s, int32_t* out, int n) {
    if (c->codec != E_EXTERNAL || c->kind != cram_codec::kInt) return -1;
    cram_block* b = externalBlock(s, c->content_id);
    if (!b) return -1;
    const uint8_t* p = b->data.data() + b->byte;
    const uint8_t* end = b->data.data() + b->data.size();
    for (int i = 0; i < n; i++) {
        // Values below 128 (most flags, lengths and deltas) take the one-byte path.
        if (p < end && *p < 0x80) {
            out[i] = *p++;
            continue;
        }
        int k = safe_itf8_get(p, end, &out[i]);
        if (!k) {
            // The cursor is left at the value that could not be read; the i values before it are
            // used up and stand in out.
            b->byte = (size_t)(p - b->data.data());
            return -1;
        }
        p += k;
    }
    b->byte = (size_t)(p - b->data.data());
    return 0;
}

// Codecs that read only CORE add nothing. An id is appended again when two codecs share a block,
// so ids may hold duplicates.
void cram_codec_block_ids(const cram_codec* c, std::vector<int32_t>& ids) {
    if (!c) return;
    if (c->codec == E_EXTERNAL || c->codec == E_BYTE_ARRAY_STOP) ids.push_back(c->content_id);
    cram_codec_block_ids(c->len_codec.get(), ids);
    cram_codec_block_ids(c->val_codec.get(), ids);
}
