/*
 * Turns series values into bits and bytes of output blocks, and writes out the description a
 * reader needs to decode them. An encoder is made by cram_encoder_init, from value statistics or
 * from given parameters; encode_int and encode_bytes then append to the block its out field points
 * at, and store serialises the encoding's parameters. Creation leaves out unset, so it has to be
 * set before encoding, also in the two nested encoders of a length-plus-values encoding. Bit-level
 * encodings share the block's bit cursor, so successive values pack together without padding.
 */
#include "readdata/cram/cram_encoders.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "readdata/cram/cram_buffers.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_stats.h"

// Grows through the buffer pool rather than by vector reallocation: an empty block gets at least
// 131072 bytes, a filled one at least twice its capacity. p must not point into b's own data,
// because the old buffer is handed back before the bytes are copied from p.
void cramblk_append(cram_block* b, const void* p, size_t n) {
    if (!n) return;
    auto& d = b->data;
    if (d.capacity() <= d.size() + n) {
        std::vector<uint8_t> room =
            cram_buffer_take(std::max<size_t>(d.size() + n + 1, d.empty() ? 131072 : 2 * d.capacity()));
        room.insert(room.end(), d.begin(), d.end());
        cram_buffer_give(d);
        d.swap(room);
    }
    const auto* c = (const uint8_t*)p;
    d.insert(d.end(), c, c + n);
}

int cramblk_append_itf8(cram_block* b, int32_t v) {
    uint8_t buf[5];
    int n = itf8_put(buf, v);
    cramblk_append(b, buf, (size_t)n);
    return n;
}

// Writes the low nbits of v, highest bit first. With bit at 7, v = 5 and nbits = 3 open a new
// byte, store 101 at its top (0xA0) and leave bit at 4; five more bits fill the byte and set bit
// back to 7.
void cramblk_put_bits(cram_block* b, uint32_t v, int nbits) {
    // b->bit is the next free bit of the last byte; 7 means the last byte is full (or absent).
    // Bits go in as many at a time as the last byte has room for.
    while (nbits > 0) {
        if (b->bit == 7) b->data.push_back(0);
        int room = b->bit + 1;
        int take = nbits < room ? nbits : room;
        nbits -= take;
        // nbits is already reduced here, so the shift brings down the highest bits still
        // unwritten, and the mask drops those written earlier.
        uint32_t chunk = (v >> nbits) & ((1u << take) - 1);
        b->data.back() |= (uint8_t)(chunk << (room - take));
        b->bit = room - take - 1;
        if (b->bit < 0) b->bit = 7;
    }
}

namespace {

void putItf8(std::vector<uint8_t>& out, int32_t v) {
    uint8_t buf[5];
    int n = itf8_put(buf, v);
    out.insert(out.end(), buf, buf + n);
}

// Canonical codes from code lengths, the codes sorted by (length, symbol).
void assignCanonical(std::vector<cram_enc_codec::Code>& codes) {
    std::sort(codes.begin(), codes.end(), [](const auto& a, const auto& b) {
        return a.len != b.len ? a.len < b.len : a.symbol < b.symbol;
    });
    uint32_t code = 0;
    for (size_t i = 0; i < codes.size(); i++) {
        // Lengths 1, 2, 2 give the codes 0, 10, 11: add one, then widen by the growth in length.
        // This needs the sort above, or the shift could be negative.
        if (i) code = (code + 1) << (codes[i].len - codes[i - 1].len);
        codes[i].code = code;
    }
}

// Builds code lengths from the counts by Huffman's method and returns false when no value was
// counted. Counts 5, 2, 1 first join 2 and 1 into 3, then 3 and 5, giving lengths 1, 2, 2.
bool huffmanFromStats(cram_enc_codec* c, cram_stats* st) {
    std::vector<int32_t> vals, freqs;
    for (int i = 0; i < 1024; i++)
        if (st->freqs[i] > 0) {
            vals.push_back(i);
            freqs.push_back(st->freqs[i]);
        }
    for (const auto& [v, n] : st->overflow)
        if (n > 0) {
            vals.push_back(v);
            freqs.push_back(n);
        }
    size_t nv = vals.size();
    if (!nv) return false;
    // Join the two smallest live weights until one node is left; parents record the tree.
    std::vector<int64_t> w(freqs.begin(), freqs.end());
    std::vector<int> parent(nv, -1);
    std::vector<bool> live(nv, true);
    size_t nlive = nv;
    while (nlive > 1) {
        int lo1 = -1, lo2 = -1;
        // A linear scan finds the two smallest; on equal weights the earlier node wins, so the
        // result is the same for the same statistics.
        for (size_t i = 0; i < w.size(); i++) {
            if (!live[i]) continue;
            if (lo1 < 0 || w[i] < w[(size_t)lo1]) {
                lo2 = lo1;
                lo1 = (int)i;
            } else if (lo2 < 0 || w[i] < w[(size_t)lo2]) {
                lo2 = (int)i;
            }
        }
        int n = (int)w.size();
        w.push_back(w[(size_t)lo1] + w[(size_t)lo2]);
        parent.push_back(-1);
        live.push_back(true);
        parent[(size_t)lo1] = parent[(size_t)lo2] = n;
        live[(size_t)lo1] = live[(size_t)lo2] = false;
        nlive--;
    }
    c->codes.clear();
    for (size_t i = 0; i < nv; i++) {
        int len = 0;
        // The depth of a leaf is its number of ancestors. A lone value has none and gets length 0,
        // so it costs no bits.
        for (int p = parent[i]; p >= 0; p = parent[(size_t)p]) len++;
        c->codes.push_back({vals[i], len, 0});
    }
    assignCanonical(c->codes);
    // direct holds positions in codes, shifted by one so that symbol -1 lands at index 0. It can
    // be filled only after assignCanonical has sorted codes.
    for (auto& d : c->direct) d = -1;
    for (size_t i = 0; i < c->codes.size(); i++)
        if (c->codes[i].symbol >= -1 && c->codes[i].symbol < 128) c->direct[c->codes[i].symbol + 1] = (int)i;
    return true;
}

int bitLength(uint32_t v) {
    int n = 0;
    while (v) {
        n++;
        v >>= 1;
    }
    return n;
}

}  // namespace

int cram_enc_codec::encode_int(int32_t v) {
    switch (codec) {
        case E_EXTERNAL:
            if (kind == cram_codec::kInt) {
                cramblk_append_itf8(out, v);
            } else {
                // Kinds other than kInt store just the low byte of v.
                uint8_t b = (uint8_t)v;
                cramblk_append(out, &b, 1);
            }
            return 0;
        case E_HUFFMAN: {
            const Code* e = nullptr;
            if (v >= -1 && v < 128) {
                int i = direct[v + 1];
                if (i >= 0) e = &codes[(size_t)i];
            } else {
                for (const auto& c : codes)
                    if (c.symbol == v) {
                        e = &c;
                        break;
                    }
            }
            // A value that was absent from the statistics has no code, and nothing is written for
            // it.
            if (!e) return -1;
            if (e->len) cramblk_put_bits(out, e->code, e->len);
            return 0;
        }
        case E_BETA: {
            uint32_t x = (uint32_t)(v + offset);
            // A value below the minimum wraps to a large unsigned number, so this one test catches
            // both ends. For offset -10 and 3 bits, 17 becomes 7 and passes, while 18 becomes 8
            // and 9 becomes 0xFFFFFFFF, and both fail.
            if (nbits < 32 && (x >> nbits)) return -1;
            if (nbits) cramblk_put_bits(out, x, nbits);
            return 0;
        }
        default:
            return -1;
    }
}

int cram_enc_codec::encode_bytes(const uint8_t* p, int n) {
    switch (codec) {
        case E_EXTERNAL:
            // No length is recorded, so the reader must learn n from elsewhere.
            cramblk_append(out, p, (size_t)n);
            return 0;
        case E_BYTE_ARRAY_STOP:
            // The bytes must not contain stop, since the reader ends the array at its first
            // occurrence; this is not checked here.
            cramblk_append(out, p, (size_t)n);
            cramblk_append(out, &stop, 1);
            return 0;
        case E_BYTE_ARRAY_LEN:
            if (len_codec->encode_int(n) < 0) return -1;
            return val_codec->encode_bytes(p, n);
        case E_HUFFMAN:
        case E_BETA:
            // Stops at the first byte without a code; the bytes before it stay in the block.
            for (int i = 0; i < n; i++)
                if (encode_int(p[i]) < 0) return -1;
            return 0;
        default:
            return -1;
    }
}

// Appends the optional prefix, codec id, parameter size and parameters, and returns the number of
// bytes added, prefix included. On -1 the prefix may already be in out.
int cram_enc_codec::store(std::vector<uint8_t>& out, const char* prefix) const {
    size_t start = out.size();
    if (prefix) out.insert(out.end(), prefix, prefix + strlen(prefix));
    // Parameters are gathered apart because their size is written ahead of them.
    std::vector<uint8_t> par;
    switch (codec) {
        case E_EXTERNAL:
            putItf8(par, content_id);
            break;
        case E_HUFFMAN:
            putItf8(par, (int32_t)codes.size());
            // Only symbols and lengths are stored; the reader rebuilds the codes from them by the
            // same canonical rule.
            for (const auto& c : codes) putItf8(par, c.symbol);
            putItf8(par, (int32_t)codes.size());
            for (const auto& c : codes) putItf8(par, c.len);
            break;
        case E_BETA:
            putItf8(par, offset);
            putItf8(par, nbits);
            break;
        case E_BYTE_ARRAY_LEN:
            if (len_codec->store(par, nullptr) < 0 || val_codec->store(par, nullptr) < 0) return -1;
            break;
        case E_BYTE_ARRAY_STOP:
            par.push_back(stop);
            if (major == 1) {
                // Major version 1 takes the id as four little-endian bytes, so 258 becomes 02 01
                // 00 00; later ones use ITF8.
                for (int i = 0; i < 4; i++) par.push_back((uint8_t)((uint32_t)content_id >> (8 * i)));
            } else {
                putItf8(par, content_id);
            }
            break;
        default:
            return -1;
    }
    putItf8(out, codec);
    putItf8(out, (int32_t)par.size());
    out.insert(out.end(), par.begin(), par.end());
    return (int)(out.size() - start);
}

// Returns null when statistics are given but hold no values, or when the encoding cannot be built
// from its input. An unknown codec ends the process instead.
std::unique_ptr<cram_enc_codec> cram_encoder_init(int32_t codec, cram_stats* st, cram_codec::Kind kind,
                                                  const cram_enc_params& params, int major) {
    if (st) {
        int64_t n = 0;
        for (int i = 0; i < 1024 && !n; i++) n += st->freqs[i] > 0;
        for (const auto& kv : st->overflow) n += kv.second > 0;
        if (!n) return nullptr;
    }
    auto c = std::make_unique<cram_enc_codec>();
    c->codec = codec;
    c->kind = kind;
    c->major = major;
    for (auto& d : c->direct) d = -1;
    switch (codec) {
        case E_EXTERNAL:
            c->content_id = params.content_id;
            return c;
        case E_HUFFMAN:
            if (!st || !huffmanFromStats(c.get(), st)) return nullptr;
            return c;
        case E_BETA: {
            int32_t mn = params.min, mx = params.max;
            if (st) {
                bool any = false;
                auto see = [&](int32_t v) {
                    if (!any || v < mn) mn = v;
                    if (!any || v > mx) mx = v;
                    any = true;
                };
                for (int i = 0; i < 1024; i++)
                    if (st->freqs[i] > 0) see(i);
                for (const auto& kv : st->overflow)
                    if (kv.second > 0) see(kv.first);
            }
            if (mx < mn) return nullptr;
            c->offset = -mn;
            // Values 10 to 17 give offset -10 and 3 bits, enough for the span of 7; a single value
            // needs none. The subtraction is done in 64 bits because the span of two int32 values
            // can overflow 32.
            c->nbits = mx == mn ? 0 : bitLength((uint32_t)((int64_t)mx - mn));
            return c;
        }
        case E_BYTE_ARRAY_LEN: {
            cram_enc_params lp, vp;
            lp.content_id = params.len_id;
            vp.content_id = params.val_id;
            // The nested encoders get no statistics, just a content id, so choosing Huffman for
            // either makes the whole creation return null.
            c->len_codec = cram_encoder_init(params.len_codec, nullptr, cram_codec::kInt, lp, major);
            c->val_codec = cram_encoder_init(params.val_codec, nullptr, cram_codec::kByteArray, vp, major);
            if (!c->len_codec || !c->val_codec) return nullptr;
            return c;
        }
        case E_BYTE_ARRAY_STOP:
            c->stop = params.stop;
            c->content_id = params.content_id;
            return c;
        default:
            fprintf(stderr, "Unimplemented codec of type %s\n", cram_encoding_name(codec));
            abort();
    }
}
