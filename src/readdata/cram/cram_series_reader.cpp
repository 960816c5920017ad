/*
 * Chooses once per slice how a series will be read, then reads byte arrays along the chosen path.
 * bind() turns the codec into separate forms for integers, bytes and arrays and looks up the
 * blocks they need; arrayInto() acts on the array form. The read position is the block's own byte
 * field, so readers bound to the same block advance one shared cursor and must be called in the
 * order the values were stored.
 */
#include "readdata/cram/cram_series_reader.h"

namespace {

// Null when the slice has no block of that id; callers turn this into kFail, so the failure shows
// at the first read and not at binding.
cram_block* sliceBlock(cram_slice* s, int32_t id) {
    auto it = s->external.find(id);
    return it == s->external.end() ? nullptr : it->second;
}

// HUFFMAN decodes its first code when that code is 0 bits long, without reading a bit.
bool constantHuffman(const cram_codec* c) { return c->codec == E_HUFFMAN && !c->huff.empty() && c->huff[0].len == 0; }

void appendBytes(std::string& dst, const uint8_t* p, size_t n) { dst.append((const char*)p, n); }

void appendBytes(UnfilledBytes& dst, const uint8_t* p, size_t n) {
    // Kept as an offset because the resize may move the data.
    const size_t at = dst.size();
    dst.resize(at + n);
    memcpy(dst.data() + at, p, n);
}

// The codec's own decoding, which appends to a string.
bool genericArray(cram_codec* c, cram_slice* s, std::string& dst, int* n) { return c->decode(s, &dst, n) == 0; }

// The codec appends to a string, so the bytes pass through a temporary; on failure dst is
// untouched.
bool genericArray(cram_codec* c, cram_slice* s, UnfilledBytes& dst, int* n) {
    std::string v;
    if (c->decode(s, &v, n) != 0) return false;
    appendBytes(dst, (const uint8_t*)v.data(), v.size());
    return true;
}

}  // namespace

// Also used for the lengths of byte arrays. A codec of another kind is left to its own decode,
// which gives the verdict.
cram_series_reader::IntSource cram_series_reader::intSource(cram_codec* c, cram_slice* s) {
    IntSource src;
    if (!c) return src;
    if (c->kind != cram_codec::kInt) {
        src.form = kGeneric;
    } else if (c->codec == E_EXTERNAL) {
        src.block = sliceBlock(s, c->content_id);
        src.form = src.block ? kExtItf8 : kFail;
    } else if (constantHuffman(c)) {
        src.form = kConst;
        src.value = c->huff[0].symbol;
    } else {
        src.form = kGeneric;
    }
    return src;
}

void cram_series_reader::bind(cram_codec* c, cram_slice* s) {
    *this = cram_series_reader();
    // Every form was just reset to kFail, so a null codec needs no more than the early return, and
    // nothing of an earlier slice survives a rebind.
    codec_ = c;
    slice_ = s;
    if (!c) return;
    int_ = intSource(c, s);
    if (c->kind == cram_codec::kByte) {
        if (c->codec == E_EXTERNAL) {
            block_ = sliceBlock(s, c->content_id);
            bytes_ = block_ ? kExtBytes : kFail;
        } else if (constantHuffman(c)) {
            bytes_ = kConst;
            byte_ = (uint8_t)c->huff[0].symbol;
        } else {
            bytes_ = kGeneric;
        }
    } else {
        bytes_ = kGeneric;
    }
    // Byte arrays come from byte-array codecs only (a series or tag of any other kind never
    // reaches here from a sound header).
    if (c->kind != cram_codec::kByteArray) return;
    switch (c->codec) {
        case E_BYTE_ARRAY_STOP:
            block_ = sliceBlock(s, c->content_id);
            stop_ = c->stop;
            array_ = block_ ? kStop : kFail;
            break;
        case E_EXTERNAL:
            block_ = sliceBlock(s, c->content_id);
            array_ = block_ ? kExtBytes : kFail;
            break;
        case E_BYTE_ARRAY_LEN: {
            const cram_codec* val = c->val_codec.get();
            len_ = intSource(c->len_codec.get(), s);
            // Read in line only if both halves are simple. A length source that is kFail or
            // kGeneric sends the whole array through the codec, which then reads or fails by
            // itself.
            if (val && val->codec == E_EXTERNAL && val->kind == cram_codec::kByte &&
                (len_.form == kConst || len_.form == kExtItf8)) {
                block_ = sliceBlock(s, val->content_id);
                array_ = block_ ? kLenExt : kFail;
            } else {
                array_ = kGeneric;
            }
            break;
        }
        default:
            array_ = kFail;
            break;
    }
}

bool cram_series_reader::getArray(std::string& dst, int* n) { return arrayInto(dst, n); }

bool cram_series_reader::getArray(UnfilledBytes& dst, int* n) { return arrayInto(dst, n); }

// On entry *n matters to kExtBytes, which has no length of its own, and is passed on to the codec
// by kGeneric; kStop and kLenExt only set it.
template <class Dst>
bool cram_series_reader::arrayInto(Dst& dst, int* n) {
    cram_block* b = block_;
    switch (array_) {
        case kStop: {
            const uint8_t* start = b->data.data() + b->byte;
            const uint8_t* end = b->data.data() + b->data.size();
            // The search ends with the block, and a missing stop byte fails with the cursor
            // unmoved.
            const uint8_t* stop = (const uint8_t*)memchr(start, stop_, (size_t)(end - start));
            if (!stop) return false;
            appendBytes(dst, start, (size_t)(stop - start));
            *n = (int)(stop - start);
            // The stop byte is consumed but not appended: from "AB", stop, "C" at position 0, two
            // bytes are appended, *n is 2 and the cursor moves to 3. An empty array still uses one
            // byte.
            b->byte += (size_t)(stop - start) + 1;
            return true;
        }
        case kExtBytes:
            // Comparing with the bytes left relies on the cursor never passing the block's size,
            // as the unsigned subtraction would wrap.
            if (*n < 0 || b->data.size() - b->byte < (size_t)*n) return false;
            appendBytes(dst, b->data.data() + b->byte, (size_t)*n);
            b->byte += (size_t)*n;
            return true;
        case kLenExt: {
            int32_t len = len_.value;
            // The length is consumed before the bytes are located, which matters when both share a
            // block: 03 41 43 47 gives length 3, then three bytes, and the cursor has moved by 4.
            if (len_.form == kExtItf8 && !itf8(len_.block, &len)) return false;
            if (len < 0 || b->data.size() - b->byte < (size_t)len) return false;
            appendBytes(dst, b->data.data() + b->byte, (size_t)len);
            b->byte += (size_t)len;
            *n = len;
            return true;
        }
        case kGeneric:
            return genericArray(codec_, slice_, dst, n);
        default:
            return false;
    }
}
