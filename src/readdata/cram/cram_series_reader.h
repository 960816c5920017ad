// A data-series decoder bound to the blocks of one slice.
//
// cram_codec::decode finds its EXTERNAL block by content id and dispatches on the codec and the
// kind of value for every value it reads, and a slice reads some twenty values per record. Bound
// once per slice, a reader keeps its block and reads the shapes that writers use for nearly every
// series in line: bytes or ITF8 integers of an EXTERNAL block, a HUFFMAN code of one symbol (which
// takes no bits), byte arrays ended by a stop byte, and byte arrays whose length comes from such an
// integer source and whose bytes come from an EXTERNAL block. Any other encoding is read through
// cram_codec::decode. Either way a read gives the same values, and fails at the same value, as
// cram_codec::decode would; a failed read leaves the slice to be abandoned.
//
// The codec and the slice must outlive the reader's use; the slice's blocks must not move.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_structs.h"

class cram_series_reader {
public:
    // Binds codec c (null: every read fails) to the blocks of slice s.
    void bind(cram_codec* c, cram_slice* s);

    // One integer of an integer series.
    bool getInt(int32_t* v) {
        switch (int_.form) {
            case kConst: *v = int_.value; return true;
            case kExtItf8: return itf8(int_.block, v);
            case kGeneric: return generic(v, 1);
            default: return false;
        }
    }
    // n bytes of a byte series.
    bool getBytes(uint8_t* out, int n) {
        if (bytes_ == kExtBytes) {
            cram_block* b = block_;
            if (n < 0 || b->data.size() - b->byte < (size_t)n) return false;
            memcpy(out, b->data.data() + b->byte, (size_t)n);
            b->byte += (size_t)n;
            return true;
        }
        if (bytes_ == kConst) {
            if (n > 0) memset(out, byte_, (size_t)n);
            return true;
        }
        return bytes_ == kGeneric && generic(out, n);
    }
    // One byte array appended to dst, its length in *n; a plain EXTERNAL codec appends *n bytes.
    bool getArray(std::string& dst, int* n);
    // The same, appended to a record buffer (tags decoded where they are kept).
    bool getArray(UnfilledBytes& dst, int* n);

private:
    enum Form : uint8_t { kFail, kConst, kExtItf8, kExtBytes, kStop, kLenExt, kGeneric };
    // An integer source: a constant, the ITF8 values of a block, or (kGeneric) the codec itself.
    struct IntSource {
        Form form = kFail;
        int32_t value = 0;
        cram_block* block = nullptr;
    };

    static bool itf8(cram_block* b, int32_t* v) {
        const uint8_t* p = b->data.data() + b->byte;
        const uint8_t* end = b->data.data() + b->data.size();
        if (p < end && *p < 0x80) {
            *v = *p;
            b->byte++;
            return true;
        }
        int k = safe_itf8_get(p, end, v);
        if (!k) return false;
        b->byte += (size_t)k;
        return true;
    }
    bool generic(void* out, int n) { return codec_->decode(slice_, out, &n) == 0; }
    template <class Dst>
    bool arrayInto(Dst& dst, int* n);
    static IntSource intSource(cram_codec* c, cram_slice* s);

    cram_codec* codec_ = nullptr;
    cram_slice* slice_ = nullptr;
    IntSource int_;             // integer reads
    Form bytes_ = kFail;        // byte reads
    Form array_ = kFail;        // byte-array reads
    IntSource len_;             // kLenExt: the lengths
    cram_block* block_ = nullptr;  // the bytes of byte and byte-array reads
    uint8_t byte_ = 0;          // the constant of byte reads
    uint8_t stop_ = 0;
};
