#include "readdata/cram/cram_decode.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/base_code.h"
#include "base/coop/thread_coop.h"
#include "readdata/cram/cram_codecs.h"
#include "readdata/cram/cram_io.h"
#include "readdata/cram/cram_md5.h"
#include "readdata/cram/cram_read_ahead.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/cram/cram_series_reader.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/cram/cramhdr.h"

namespace {

const char* const kSeriesNames[DS_END] = {"BF", "CF", "RI", "RL", "AP", "RG", "RN", "MF", "NS", "NP", "TS",
                                          "NF", "TL", "FN", "FC", "FP", "BS", "IN", "RS", "PD", "HC", "SC",
                                          "DL", "BA", "BB", "QS", "QQ", "MQ", "TC", "TN", "TM", "TV"};

cram_codec::Kind seriesKind(int ds) {
    switch (ds) {
        case DS_FC: case DS_BS: case DS_BA: case DS_QS: return cram_codec::kByte;
        case DS_RN: case DS_IN: case DS_SC: case DS_BB: case DS_QQ: return cram_codec::kByteArray;
        default: return cram_codec::kInt;
    }
}

bool itf8(const uint8_t*& cp, const uint8_t* end, int32_t* v) {
    int n = safe_itf8_get(cp, end, v);
    cp += n;
    return n > 0;
}

inline char upper(char c) { return c >= 'a' && c <= 'z' ? (char)(c - 32) : c; }

// Appends a Z tag (name, type, text and its terminator) to a record's tags in one step: the
// element-wise inserts it replaces were calls of their own for every record.
void appendTextTag(UnfilledBytes& aux, char name0, char name1, const char* text, size_t n) {
    const size_t at = aux.size();
    aux.resize(at + 3 + n + 1);
    uint8_t* out = aux.data() + at;
    out[0] = (uint8_t)name0;
    out[1] = (uint8_t)name1;
    out[2] = 'Z';
    memcpy(out + 3, text, n);
    out[3 + n] = 0;
}

// Appends v in decimal.
// MD text as it is built: numbers and bases written straight into a buffer that keeps its
// capacity from record to record (most records add a few characters, a string's appends cost
// more than the writing).
class MdText {
public:
    void clear() { used = 0; }
    void number(int v) {
        char* p = room(11);
        used = (size_t)(std::to_chars(p, p + 11, v).ptr - buf.data());
    }
    void put(char c) {
        *room(1) = c;
        used++;
    }
    const char* begin() const { return buf.data(); }
    const char* end() const { return buf.data() + used; }

private:
    char* room(size_t k) {
        if (buf.size() - used < k) buf.resize(std::max(2 * buf.size(), used + k + 64));
        return buf.data() + used;
    }
    UnfilledChars buf;
    size_t used = 0;
};

// Eight bases of a read that equal the reference's byte for byte all count as matches for MD and
// NM, except N (any case), which never matches. Most of a read's aligned bases were copied from
// the reference, so most windows pass this test, and only the others are compared base by base.
// A byte is N or n exactly when it reads 'n' with bit 5 set; a zero byte of v finds it.
inline uint64_t nBytes(uint64_t x) {
    const uint64_t v = (x | 0x2020202020202020ull) ^ 0x6e6e6e6e6e6e6e6eull;
    return (v - 0x0101010101010101ull) & ~v & 0x8080808080808080ull;
}
inline bool sameWithoutN(const char* read, const char* ref) {
    uint64_t x, y;
    memcpy(&x, read, 8);
    memcpy(&y, ref, 8);
    return x == y && !nBytes(x);
}
// The same test over sixteen bases, with one branch.
inline bool sameWithoutN16(const char* read, const char* ref) {
    uint64_t x0, x1, y0, y1;
    memcpy(&x0, read, 8);
    memcpy(&x1, read + 8, 8);
    memcpy(&y0, ref, 8);
    memcpy(&y1, ref + 8, 8);
    return ((x0 ^ y0) | (x1 ^ y1) | nBytes(x0) | nBytes(x1)) == 0;
}

#if defined(__SSE2__)
// Of sixteen bases, a bit per base (lowest first) set where read and reference hold the same byte
// and it is not an N: the bases the test above lets through, found in one pass, so that a window
// with a mismatch is walked over its other bases only.
inline unsigned sameWithoutNMask16(const char* read, const char* ref) {
    const __m128i x = _mm_loadu_si128((const __m128i*)read);
    const __m128i y = _mm_loadu_si128((const __m128i*)ref);
    const __m128i isN = _mm_cmpeq_epi8(_mm_or_si128(x, _mm_set1_epi8(0x20)), _mm_set1_epi8('n'));
    return (unsigned)_mm_movemask_epi8(_mm_andnot_si128(isN, _mm_cmpeq_epi8(x, y)));
}
#endif

}  // namespace

std::unique_ptr<cram_block_compression_hdr> cram_decode_compression_header(cram_fd* fd, cram_block* b) {
    auto h = std::make_unique<cram_block_compression_hdr>();
    const uint8_t* cp = b->data.data();
    const uint8_t* end = cp + b->data.size();
    int32_t size, n, v;
    // Default substitution matrix: the alternatives of each base in ACGTN order.
    const char* order = "ACGTN";
    auto setMatrix = [&](const uint8_t* m) {
        for (int r = 0; r < 5; r++) {
            int k = 0;
            for (int a = 0; a < 5; a++) {
                if (a == r) continue;
                int code = (m[r] >> (6 - 2 * k)) & 3;
                h->substitution_matrix[r][code] = order[a];
                k++;
            }
        }
    };
    const uint8_t dflt[5] = {0x1b, 0x1b, 0x1b, 0x1b, 0x1b};
    setMatrix(dflt);
    // Preservation map.
    if (!itf8(cp, end, &size) || size < 0 || size > end - cp) return nullptr;
    const uint8_t* mend = cp + size;
    if (!itf8(cp, mend, &n) || n < 0) return nullptr;
    for (int i = 0; i < n; i++) {
        if (mend - cp < 2) return nullptr;
        char key[3] = {(char)cp[0], (char)cp[1], 0};
        cp += 2;
        if (!strcmp(key, "RN") || !strcmp(key, "AP") || !strcmp(key, "RR") || !strcmp(key, "MI") ||
            !strcmp(key, "UI") || !strcmp(key, "PI")) {
            if (cp >= mend) return nullptr;
            bool val = *cp++ != 0;
            if (!strcmp(key, "RN")) h->read_names_included = val;
            if (!strcmp(key, "AP")) h->AP_delta = val;
            if (!strcmp(key, "RR")) h->RR = val;
        } else if (!strcmp(key, "SM")) {
            if (mend - cp < 5) return nullptr;
            setMatrix(cp);
            cp += 5;
        } else if (!strcmp(key, "TD")) {
            if (!itf8(cp, mend, &v) || v < 0 || v > mend - cp) return nullptr;
            const uint8_t* tend = cp + v;
            std::string line;
            while (cp < tend) {
                if (*cp == 0) {
                    if (line.size() % 3) return nullptr;
                    h->TD.push_back(line);
                    line.clear();
                    cp++;
                } else {
                    line.push_back((char)*cp++);
                }
            }
            if (!line.empty()) {
                if (line.size() % 3) return nullptr;
                h->TD.push_back(line);
            }
        } else {
            fprintf(stderr, "Unrecognised preservation map key %c%c\n", key[0], key[1]);
            return nullptr;
        }
    }
    if (h->TD.empty()) h->TD.push_back("");
    cp = mend;
    // Data series encodings.
    if (!itf8(cp, end, &size) || size < 0 || size > end - cp) return nullptr;
    mend = cp + size;
    if (!itf8(cp, mend, &n) || n < 0) return nullptr;
    for (int i = 0; i < n; i++) {
        if (mend - cp < 2) return nullptr;
        char key[3] = {(char)cp[0], (char)cp[1], 0};
        cp += 2;
        int ds = -1;
        for (int k = 0; k < DS_END; k++)
            if (!strcmp(key, kSeriesNames[k])) ds = k;
        if (ds < 0) {
            // Unknown series: skip its encoding.
            int32_t id, psize;
            if (!itf8(cp, mend, &id) || !itf8(cp, mend, &psize) || psize < 0 || psize > mend - cp) return nullptr;
            cp += psize;
            continue;
        }
        auto c = cram_decoder_init(&cp, mend, seriesKind(ds), fd->major);
        if (!c) return nullptr;
        if (c->codec == E_EXTERNAL) h->external_ids.push_back(c->content_id);
        h->codecs[ds] = std::move(c);
    }
    cp = mend;
    // Tag encodings.
    if (!itf8(cp, end, &size) || size < 0 || size > end - cp) return nullptr;
    mend = cp + size;
    if (!itf8(cp, mend, &n) || n < 0) return nullptr;
    for (int i = 0; i < n; i++) {
        int32_t key;
        if (!itf8(cp, mend, &key)) return nullptr;
        auto c = cram_decoder_init(&cp, mend, cram_codec::kByteArray, fd->major);
        if (!c) return nullptr;
        // A plain EXTERNAL tag codec gives whole values of fixed size through the array path.
        h->tag_codecs[key] = std::move(c);
    }
    return h;
}

int cram_decode_slice_header(cram_fd* fd, cram_block* b, cram_slice_hdr* hdr) {
    const uint8_t* cp = b->data.data();
    const uint8_t* end = cp + b->data.size();
    hdr->content_type = b->content_type;
    if (!itf8(cp, end, &hdr->ref_seq_id) || !itf8(cp, end, &hdr->ref_seq_start) ||
        !itf8(cp, end, &hdr->ref_seq_span) || !itf8(cp, end, &hdr->num_records))
        return -1;
    if (fd->major > 1) {
        if (fd->major >= 3) {
            int n = safe_ltf8_get(cp, end, &hdr->record_counter);
            if (!n) return -1;
            cp += n;
        } else {
            int32_t v;
            if (!itf8(cp, end, &v)) return -1;
            hdr->record_counter = v;
        }
    }
    int32_t nids;
    if (!itf8(cp, end, &hdr->num_blocks) || !itf8(cp, end, &nids)) return -1;
    if (hdr->num_blocks < 0 || hdr->num_blocks > kCramMaxBlocks || nids < 0 || nids > end - cp ||
        hdr->num_records < 0 || hdr->num_records > kCramMaxSliceRecords)
        return -1;
    hdr->block_content_ids.resize((size_t)nids);
    for (int i = 0; i < nids; i++)
        if (!itf8(cp, end, &hdr->block_content_ids[(size_t)i])) return -1;
    if (b->content_type == MAPPED_SLICE)
        if (!itf8(cp, end, &hdr->ref_base_id)) return -1;
    if (fd->major != 1) {
        if (end - cp < 16) return -1;
        memcpy(hdr->md5, cp, 16);
        cp += 16;
    }
    if (fd->major >= 3) hdr->tags.assign(cp, end);
    return 0;
}

namespace {

// The slice's block buffers into the file's spare ones, a few more than a slice uses: a block's
// compressed and uncompressed data.
void keepBlockBuffers(cram_fd* fd, cram_slice& s) {
    for (cram_block& b : s.blocks)
        if (fd->spare.blocks.size() < 2 * s.blocks.size() + 4) fd->spare.blocks.push_back(std::move(b.data));
}

// The emptied buffers of a finished slice, given to the file for its next slice. The slice
// itself goes (and gives back its reference bases) as before.
void keepSliceBuffers(cram_fd* fd, std::unique_ptr<cram_slice> s) {
    cram_slice_buffers& k = fd->spare;
    auto keep = [](auto& into, auto& from) {
        from.clear();
        if (from.capacity() > into.capacity()) std::swap(into, from);
    };
    keep(k.crecs, s->crecs);
    keep(k.names, s->names);
    keep(k.seqs, s->seqs);
    keep(k.quals, s->quals);
    keep(k.cigar, s->cigar);
    keep(k.aux, s->aux);
    keepBlockBuffers(fd, *s);
}

// The file's spare buffers, if any, into a new slice.
void reuseSliceBuffers(cram_fd* fd, cram_slice* s) {
    cram_slice_buffers& k = fd->spare;
    std::swap(s->crecs, k.crecs);
    std::swap(s->names, k.names);
    std::swap(s->seqs, k.seqs);
    std::swap(s->quals, k.quals);
    std::swap(s->cigar, k.cigar);
    std::swap(s->aux, k.aux);
}

}  // namespace

namespace {

// Reads the header block and the data blocks of the slice at the stream's position; the data
// blocks are uncompressed as they come when `uncompress`, else left as stored.
std::unique_ptr<cram_slice> readSliceBlocks(cram_fd* fd, bool uncompress) {
    auto s = std::make_unique<cram_slice>();
    std::vector<std::vector<uint8_t>>* spare = &fd->spare.blocks;
    auto hb = cram_read_block(fd, spare);
    if (!hb) return nullptr;
    // Read ahead, the slice header is taken only as written: uncompressing it could fail with a
    // message before its time (writers store it raw).
    if (!uncompress && hb->method != RAW) return nullptr;
    if ((hb->content_type != MAPPED_SLICE && hb->content_type != UNMAPPED_SLICE) ||
        cram_uncompress_block(hb.get(), spare) < 0 || cram_decode_slice_header(fd, hb.get(), &s->hdr) < 0) {
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return nullptr;
    }
    // An unmapped slice places its reads nowhere, whatever its header says.
    if (hb->content_type == UNMAPPED_SLICE) s->hdr.ref_seq_id = -1;
    spare->push_back(std::move(hb->data));
    s->blocks.reserve((size_t)s->hdr.num_blocks);
    for (int i = 0; i < s->hdr.num_blocks; i++) {
        auto b = cram_read_block(fd, spare);
        if (!b) return nullptr;
        if (uncompress && cram_uncompress_block(b.get(), spare) < 0) {
            fprintf(stderr, "Failed to uncompress block of content id %d\n", b->content_id);
            cramfd_fail(fd, CRAM_ERR_LIB);
            return nullptr;
        }
        s->blocks.push_back(std::move(*b));
    }
    return s;
}

// Uncompresses the blocks still stored (in order, as they would have been read) and readies the
// slice for decoding: false when a block does not uncompress.
bool readySlice(cram_fd* fd, cram_slice* s) {
    std::vector<std::vector<uint8_t>>* spare = &fd->spare.blocks;
    for (cram_block& b : s->blocks) {
        if (cram_uncompress_block(&b, spare) < 0) {
            fprintf(stderr, "Failed to uncompress block of content id %d\n", b.content_id);
            cramfd_fail(fd, CRAM_ERR_LIB);
            return false;
        }
    }
    reuseSliceBuffers(fd, s);
    for (auto& b : s->blocks) {
        if (b.content_type == CORE) s->core = &b;
        else if (b.content_type == EXTERNAL) s->external[b.content_id] = &b;
    }
    static cram_block emptyCore;
    if (!s->core) s->core = &emptyCore;
    fd->n_slices++;
    return true;
}

}  // namespace

std::unique_ptr<cram_slice> cram_read_slice(cram_fd* fd) {
    auto s = readSliceBlocks(fd, true);
    if (!s || !readySlice(fd, s.get())) return nullptr;
    return s;
}

namespace {

struct Feature {
    char code;
    int32_t pos;  // 1-based position in the read
    int32_t len;  // D, N, P, H lengths; I, S, b, q data lengths
    uint32_t data;  // offset of the bytes in the slice's scratch
    char base;
    uint8_t qual;
};

// The small per-record integer series (flags, lengths, positions, read groups, reference ids)
// decoded 256 records at a time when their decoder is EXTERNAL. Only a series that has its
// block to itself can be read ahead: where blocks are shared (Java-written files share them)
// the values of the series interleave in the block and are read record by record.
class SeriesBatch {
public:
    static constexpr int kSize = 256;
    SeriesBatch(cram_block_compression_hdr* h, bool withRI) : h_(h) {
        std::map<int32_t, int> uses;
        std::vector<int32_t> ids;
        for (const auto& c : h->codecs) cram_codec_block_ids(c.get(), ids);
        for (const auto& [key, c] : h->tag_codecs) cram_codec_block_ids(c.get(), ids);
        for (int32_t id : ids) uses[id]++;
        for (int k = 0; k < kSeries; k++) {
            cram_codec* c = h->codecs[kIds[k]].get();
            on_[k] = c && c->codec == E_EXTERNAL && c->kind == cram_codec::kInt && uses[c->content_id] == 1 &&
                     (kIds[k] != DS_RI || withRI);
        }
    }
    bool fill(cram_slice* s, int n) {
        for (int k = 0; k < kSeries; k++)
            if (on_[k] && cram_codec_decode_ints(h_->codecs[kIds[k]].get(), s, vals_[k], n) < 0) return false;
        return true;
    }
    // Value of series ds for record i of the batch (from the batch, else from its reader).
    bool get(cram_series_reader* series, int ds, int i, int32_t* v) {
        int k = slot(ds);
        if (on_[k]) {
            *v = vals_[k][i];
            return true;
        }
        return series[ds].getInt(v);
    }

private:
    static constexpr int kSeries = 6;
    static constexpr int kIds[kSeries] = {DS_BF, DS_CF, DS_RL, DS_AP, DS_RG, DS_RI};
    static constexpr int slot(int ds) {
        return ds == DS_BF ? 0 : ds == DS_CF ? 1 : ds == DS_RL ? 2 : ds == DS_AP ? 3 : ds == DS_RG ? 4 : 5;
    }
    cram_block_compression_hdr* h_;
    bool on_[kSeries] = {};
    int32_t vals_[kSeries][kSize] = {};
};

// Reference bases for [from, to] (1-based, inclusive) of ref id, from the slice's reference when
// it covers them, else fetched for the record. Positions past the bases available read as 'N'.
struct RefView {
    const char* bases = nullptr;
    int64_t start = 0, len = 0;  // 1-based start
    char at(int64_t pos) const {
        int64_t i = pos - start;
        return (bases && i >= 0 && i < len) ? bases[i] : 'N';
    }
    bool has(int64_t pos) const { return bases && pos - start >= 0 && pos - start < len; }
};

}  // namespace

bool cram_slice_ref_md5_ok(int refId, int64_t start, int64_t span, const char* ref, int64_t refStart,
                           int64_t refEnd, const uint8_t md5[16]) {
    static const uint8_t zero[16] = {};
    if (!memcmp(md5, zero, 16)) return true;
    int64_t offset = start - refStart;
    if (offset < 0) {
        fprintf(stderr, "Slice starts before base 1.\n");
        offset = 0;
    }
    int64_t len = span;
    // A slice whose reads run past the end of the contig covers bases the reference lacks; its
    // digest is taken over the bases that exist, as writers take it.
    if (len > refEnd - refStart + 1) {
        fprintf(stderr, "Slice ends beyond reference end.\n");
        len = refEnd - refStart + 1;
    }
    len = std::min(len, refEnd - refStart + 1 - offset);
    uint8_t got[16];
    const bool some = ref && len > 0;
    CramMd5::digest(some ? ref + offset : "", some ? (size_t)len : 0, got);
    if (ref && !memcmp(got, md5, 16)) return true;
    fprintf(stderr, "ERROR: md5sum reference mismatch for ref %d pos %lld..%lld\n", refId, (long long)refStart,
            (long long)refEnd);
    fprintf(stderr, "CRAM: %s\n", CramMd5::hex(md5).c_str());
    fprintf(stderr, "Ref : %s\n", CramMd5::hex(got).c_str());
    return false;
}

namespace {

// The decoding of one slice's records, in the order the steps run (see cram_decode_slice). Each
// step returns false where the data is malformed or a reference cannot be had.
class SliceDecoder {
public:
    SliceDecoder(cram_fd* fd, cram_container* c, cram_slice* s)
        : fd(fd), s(s), h(c->comp_hdr.get()), sh(s->hdr), hdr(fd->header), nrec(sh.num_records),
          lastApos(sh.ref_seq_start), batch(h, fd->major != 1 && sh.ref_seq_id == -2) {
        for (int ds = 0; ds < DS_END; ds++) series[ds].bind(h->codecs[ds].get(), s);
        tagPlans.resize(h->TD.size());
        planned.assign(h->TD.size(), false);
    }
    // Gives back the windows of the reference held for a multi-reference slice.
    ~SliceDecoder();
    SliceDecoder(const SliceDecoder&) = delete;
    SliceDecoder& operator=(const SliceDecoder&) = delete;

    // The slice's own reference: embedded in the slice, or fetched (and checked against the
    // slice's digest) when the records are stored against it.
    bool loadReference();
    bool decodeRecord(int i);
    // Mates within the slice: each segment's mate is the next one of its template, the last
    // pointing back to the first.
    bool linkMates();
    // The mate bits of records that store their mate's information.
    void applyDetachedMateFlags();

private:
    // Flags, contig, length, position, read group, name and mate information.
    bool decodeHead(int i, cram_record& r);
    // The stored tags, then RG from the read group.
    bool decodeTags(cram_record& r);
    bool decodeMapped(int i, cram_record& r, char* seq, uint8_t* qual);
    bool decodeUnmapped(cram_record& r, char* seq, uint8_t* qual);
    // The read features of a mapped record into feats (their bytes into scratch).
    bool readFeatures(int32_t bound);
    // The reference length the features and the bases between them cover.
    int64_t featureRefLength(const cram_record& r) const;
    // The reference bases for r: the slice's, or for a multi-reference slice a window held per
    // contig, replaced when a record leaves it.
    bool recordReference(const cram_record& r, int64_t refLen, RefView& ref, bool& haveRef);
    // Bases, qualities and CIGAR from the features and the reference; false when a feature lies
    // outside the read.
    bool applyFeatures(cram_record& r, char* seq, uint8_t* qual, const RefView& ref, bool haveRef, int32_t bound);
    // MD and NM against the reference, as samtools calmd counts them, where the record stores
    // them not.
    void addMdNm(cram_record& r, const char* seq, const RefView& ref);
    void addCigar(const cram_record& r, int op, uint32_t len) {
        if (!len) return;
        if (s->cigar.size() > r.cigar_off && (s->cigar.back() & 0xf) == (uint32_t)op)
            s->cigar.back() += len << 4;
        else
            s->cigar.push_back(len << 4 | (uint32_t)op);
    }

    cram_fd* fd;
    cram_slice* s;
    cram_block_compression_hdr* h;
    cram_slice_hdr& sh;
    const cramhdr* hdr;
    const int nrec;
    RefView sref;
    bool needRef = false;
    std::vector<Feature> feats;
    std::string scratch;
    MdText mdText;  // addMdNm's MD value, kept for its capacity
    std::map<int, RefView> multiRef;
    int64_t lastApos;
    SeriesBatch batch;
    cram_series_reader series[DS_END];
    // One tag of a tag line: its name and type, and its reader (bound on first use of the line).
    struct TagStep {
        char name0, name1, type;
        bool known;  // the compression header has an encoding for it
        bool external;  // that encoding is a plain EXTERNAL one: values of a fixed size
        int fixed;  // bytes of a value of a fixed-size type, else 0
        cram_series_reader reader;
    };
    // The steps of tag line `line`, made the first time the slice meets it.
    std::vector<TagStep>& tagPlan(int line);
    std::vector<std::vector<TagStep>> tagPlans;
    std::vector<bool> planned;
};

SliceDecoder::~SliceDecoder() {
    for (auto& [id, v] : multiRef) {
        if (!v.bases) continue;
        try {
            cramref_release(fd->ref_provider, v.bases);
        } catch (...) {
        }
    }
}

bool SliceDecoder::loadReference() {
    needRef = h->RR && sh.ref_seq_id >= 0 && sh.ref_base_id < 0;
    if (sh.ref_base_id >= 0) {
        auto it = s->external.find(sh.ref_base_id);
        if (it == s->external.end()) return false;
        s->embedded_ref.assign((const char*)it->second->data.data(), it->second->data.size());
        sref.bases = s->embedded_ref.data();
        sref.start = sh.ref_seq_start;
        sref.len = (int64_t)s->embedded_ref.size();
        return true;
    }
    if (!needRef) return true;
    const int r = sh.ref_seq_id;
    if (r >= (int)hdr->sq.size()) return false;
    int64_t from = std::max<int64_t>(1, sh.ref_seq_start);
    int64_t to = from + std::max<int32_t>(sh.ref_seq_span, 1) - 1;
    char* p = nullptr;
    if (fd->ref_provider) {
        try {
            p = cramref_get(fd->ref_provider, hdr->sq[(size_t)r].name.c_str(), from, to);
        } catch (const std::exception& e) {
            fprintf(stderr, "%s\n", e.what());
        }
    }
    if (!p) {
        fprintf(stderr, "Unable to fetch reference #%d %d..%d\n", r, sh.ref_seq_start,
                sh.ref_seq_start + sh.ref_seq_span - 1);
        return false;
    }
    s->ref = p;
    s->ref_provider = fd->ref_provider;
    s->ref_start = from;
    s->ref_len = std::min<int64_t>(fd->ref_provider->available(p), to - from + 1);
    sref.bases = p;
    sref.start = from;
    sref.len = fd->ref_provider->available(p);
    return fd->ignore_md5 || sh.ref_seq_span <= 0 ||
           cram_slice_ref_md5_ok(r, sh.ref_seq_start, sh.ref_seq_span, p, from, from + s->ref_len - 1, sh.md5);
}

bool SliceDecoder::decodeRecord(int i) {
    // Made here, in the cache lines the decoding writes next, instead of in a pass over the
    // whole slice before it; copied from a blank one, which takes a few vector moves where
    // constructing it in place took a string store of its size.
    static const cram_record kBlank{};
    cram_record& r = s->crecs.emplace_back(kBlank);
    if (!decodeHead(i, r) || !decodeTags(r)) return false;

    r.seq_off = (uint32_t)s->seqs.size();
    if (i == 0) {
        // Reads of a slice are mostly of one length: room for all of them at once saves the
        // copies of growing.
        size_t guess = std::min<size_t>((size_t)nrec * ((size_t)r.len + 8), (size_t)1 << 26);
        s->seqs.reserve(guess);
        s->quals.reserve(guess);
    }
    // The bases are left unwritten here: a record with bases gets every one of them from its
    // features and the reference, or from its stored bases, or its slice fails; a record without
    // them is built without looking at them. Qualities are stored whole or start as missing.
    s->seqs.resize((size_t)r.seq_off + (size_t)r.len);
    s->quals.resize((size_t)r.seq_off + (size_t)r.len);
    char* seq = s->seqs.data() + r.seq_off;
    uint8_t* qual = (uint8_t*)s->quals.data() + r.seq_off;
    if (!(r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES)) memset(qual, 0xff, (size_t)r.len);
    r.no_seq = (r.cram_flags & CRAM_FLAG_NO_SEQ) != 0;
    r.cigar_off = (uint32_t)s->cigar.size();
    const bool ok = (r.flags & BAM_FUNMAP) ? decodeUnmapped(r, seq, qual) : decodeMapped(i, r, seq, qual);
    if (!ok) return false;
    r.ncigar = (uint32_t)(s->cigar.size() - r.cigar_off);
    r.no_qual = !(r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES);
    if (r.no_qual) {
        // Qualities from features only; a read without any shows "*".
        bool any = false;
        for (int32_t k = 0; k < r.len && !any; k++) any = qual[k] != 0xff;
        r.no_qual = !any;
    }
    return true;
}

bool SliceDecoder::decodeHead(int i, cram_record& r) {
    int32_t bf, cf, v;
    if (i % SeriesBatch::kSize == 0 && !batch.fill(s, std::min(SeriesBatch::kSize, nrec - i))) return false;
    const int bi = i % SeriesBatch::kSize;
    if (!batch.get(series, DS_BF, bi, &bf) || !batch.get(series, DS_CF, bi, &cf)) return false;
    r.flags = bf & 0xffff;
    r.cram_flags = cf;
    if (fd->major != 1 && sh.ref_seq_id == -2) {
        if (!batch.get(series, DS_RI, bi, &r.ref_id)) return false;
    } else {
        r.ref_id = sh.ref_seq_id;
    }
    if (r.ref_id < -1 || r.ref_id >= (int)hdr->sq.size()) return false;
    if (!batch.get(series, DS_RL, bi, &r.len) || r.len < 0 || r.len > kCramMaxReadLength) return false;
    if (!batch.get(series, DS_AP, bi, &v)) return false;
    r.apos = h->AP_delta ? lastApos + v : v;
    lastApos = r.apos;
    if (!batch.get(series, DS_RG, bi, &r.rg)) return false;
    if (r.rg < -1 || r.rg >= (int)hdr->rg.size()) r.rg = -1;
    r.name_off = (uint32_t)s->names.size();
    if (h->read_names_included) {
        int n = 0;
        if (!series[DS_RN].getArray(s->names, &n)) return false;
    }
    r.mate_line = -1;
    if (cf & CRAM_FLAG_DETACHED) {
        if (!series[DS_MF].getInt(&r.mate_flags)) return false;
        if (!h->read_names_included) {
            int n = 0;
            if (!series[DS_RN].getArray(s->names, &n)) return false;
        }
        int32_t ns, np, ts;
        if (!series[DS_NS].getInt(&ns) || !series[DS_NP].getInt(&np) || !series[DS_TS].getInt(&ts)) return false;
        r.mate_ref_id = ns;
        r.mate_pos = np;
        r.tlen = ts;
        r.tlen_set = true;
    } else if (cf & CRAM_FLAG_MATE_DOWNSTREAM) {
        int32_t nf;
        if (!series[DS_NF].getInt(&nf)) return false;
        int64_t m = (int64_t)i + nf + 1;
        if (nf < 0 || m >= nrec) {
            fprintf(stderr, "Mate line out of range: %lld\n", (long long)m);
            return false;
        }
        r.mate_line = (int32_t)m;
    }
    r.name_len = (uint32_t)(s->names.size() - r.name_off);
    if (r.name_len > 254) {
        fprintf(stderr, "Read name longer than 254 bytes\n");
        return false;
    }
    return true;
}

std::vector<SliceDecoder::TagStep>& SliceDecoder::tagPlan(int line) {
    std::vector<TagStep>& plan = tagPlans[(size_t)line];
    if (planned[(size_t)line]) return plan;
    planned[(size_t)line] = true;
    const std::string& tl = h->TD[(size_t)line];
    plan.resize(tl.size() / 3);
    for (size_t t = 0; t < plan.size(); t++) {
        TagStep& step = plan[t];
        step.name0 = tl[3 * t];
        step.name1 = tl[3 * t + 1];
        step.type = tl[3 * t + 2];
        switch (step.type) {
            case 'A': case 'c': case 'C': step.fixed = 1; break;
            case 's': case 'S': step.fixed = 2; break;
            case 'i': case 'I': case 'f': step.fixed = 4; break;
            default: step.fixed = 0; break;
        }
        int32_t key = (uint8_t)step.name0 << 16 | (uint8_t)step.name1 << 8 | (uint8_t)step.type;
        auto it = h->tag_codecs.find(key);
        step.known = it != h->tag_codecs.end();
        step.external = step.known && it->second->codec == E_EXTERNAL;
        step.reader.bind(step.known ? it->second.get() : nullptr, s);
    }
    return plan;
}

bool SliceDecoder::decodeTags(cram_record& r) {
    if (!series[DS_TL].getInt(&r.tag_line) || r.tag_line < 0 || r.tag_line >= (int)h->TD.size()) return false;
    r.aux_off = (uint32_t)s->aux.size();
    bool storedRg = false;
    UnfilledBytes& aux = s->aux;
    for (TagStep& step : tagPlan(r.tag_line)) {
        const char name0 = step.name0, name1 = step.name1, type = step.type;
        if (type == '*') {
            if (name0 == 'M' && name1 == 'D') r.want_md = true;
            if (name0 == 'N' && name1 == 'M') r.want_nm = true;
            continue;
        }
        if (!step.known) return false;
        // The value is decoded in place behind its name and type (a failure abandons the slice,
        // and the tags with it).
        const size_t at = aux.size();
        aux.resize(at + 3);
        aux[at] = (uint8_t)name0;
        aux[at + 1] = (uint8_t)name1;
        aux[at + 2] = (uint8_t)type;
        int n = step.external ? step.fixed : 0;
        if (!step.reader.getArray(aux, &n)) return false;
        size_t size = aux.size() - (at + 3);
        const size_t fixed = (size_t)step.fixed;
        if (fixed && size != fixed) return false;
        if (type == 'Z' || type == 'H') {
            if (!size || aux.back() != 0) aux.push_back(0), size++;
            if (memchr(aux.data() + at + 3, 0, size - 1)) return false;
        } else if (type == 'B') {
            const uint8_t* val = aux.data() + at + 3;
            if (size < 5) return false;
            int es = 0;
            switch (val[0]) {
                case 'c': case 'C': es = 1; break;
                case 's': case 'S': es = 2; break;
                case 'i': case 'I': case 'f': es = 4; break;
                default: return false;
            }
            uint32_t cnt;
            memcpy(&cnt, val + 1, 4);
            if ((uint64_t)cnt * (uint64_t)es + 5 != size) return false;
        } else if (!fixed) {
            return false;
        }
        if (name0 == 'M' && name1 == 'D') r.has_md = true;
        if (name0 == 'N' && name1 == 'M') r.has_nm = true;
        if (name0 == 'R' && name1 == 'G') storedRg = true;
    }
    r.rg_at = storedRg ? kCramTagUnknown : kCramTagNone;
    if (r.rg >= 0) {
        const std::string& id = hdr->rg[(size_t)r.rg];
        if (!storedRg) r.rg_at = (int32_t)(s->aux.size() - r.aux_off + 2);
        appendTextTag(s->aux, 'R', 'G', id.data(), id.size());
    }
    r.aux_len = (uint32_t)(s->aux.size() - r.aux_off);
    return true;
}

bool SliceDecoder::decodeMapped(int i, cram_record& r, char* seq, uint8_t* qual) {
    // A record without stored bases may place features past its length (some writers store no
    // length for it): its CIGAR still comes from them, its bases are not kept.
    const int32_t bound = r.no_seq ? kCramMaxReadLength : r.len;
    if (!readFeatures(bound)) return false;
    if (!series[DS_MQ].getInt(&r.mqual)) return false;
    if (r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) {
        if (!series[DS_QS].getBytes(qual, r.len)) return false;
    }
    const int64_t refLen = featureRefLength(r);
    r.aend = r.apos + std::max<int64_t>(refLen, 1) - 1;
    RefView ref = sref;
    bool haveRef = false;
    if (!recordReference(r, refLen, ref, haveRef)) return false;
    const bool bad = !applyFeatures(r, seq, qual, ref, haveRef, bound);
    if (!bad && fd->decode_md && haveRef && !r.no_seq && r.len > 0 && (!r.has_md || !r.has_nm)) addMdNm(r, seq, ref);
    if (bad) {
        fprintf(stderr, "Read feature outside the read at record %d\n", i);
        return false;
    }
    return true;
}

bool SliceDecoder::decodeUnmapped(cram_record& r, char* seq, uint8_t* qual) {
    r.aend = r.apos;
    if (!(r.cram_flags & CRAM_FLAG_NO_SEQ)) {
        if (!series[DS_BA].getBytes((uint8_t*)seq, r.len)) return false;
    }
    if (r.cram_flags & CRAM_FLAG_PRESERVE_QUAL_SCORES) {
        if (!series[DS_QS].getBytes(qual, r.len)) return false;
    }
    return true;
}

bool SliceDecoder::readFeatures(int32_t bound) {
    int32_t fn;
    if (!series[DS_FN].getInt(&fn) || fn < 0 || fn > kCramMaxReadLength) return false;
    feats.clear();
    scratch.clear();
    int32_t prev = 0;
    for (int f = 0; f < fn; f++) {
        Feature ft{};
        uint8_t code;
        int32_t fp;
        if (!series[DS_FC].getBytes(&code, 1) || !series[DS_FP].getInt(&fp)) return false;
        ft.code = (char)code;
        int64_t pos = (int64_t)prev + fp;
        if (fp < 0 || pos < 1 || pos > (int64_t)bound + 1) return false;
        ft.pos = (int32_t)pos;
        prev = ft.pos;
        int n = 0;
        switch (ft.code) {
            case 'B':
                if (!series[DS_BA].getBytes((uint8_t*)&ft.base, 1) || !series[DS_QS].getBytes(&ft.qual, 1)) return false;
                break;
            case 'X': {
                uint8_t bs;
                if (!series[DS_BS].getBytes(&bs, 1) || bs > 3) return false;
                ft.len = bs;
                break;
            }
            case 'D':
                if (!series[DS_DL].getInt(&ft.len) || ft.len < 0) return false;
                break;
            case 'N':
                if (!series[DS_RS].getInt(&ft.len) || ft.len < 0) return false;
                break;
            case 'P':
                if (!series[DS_PD].getInt(&ft.len) || ft.len < 0) return false;
                break;
            case 'H':
                if (!series[DS_HC].getInt(&ft.len) || ft.len < 0) return false;
                break;
            case 'I':
            case 'S':
            case 'b':
            case 'q':
                ft.data = (uint32_t)scratch.size();
                if (!series[ft.code == 'I' ? DS_IN : ft.code == 'S' ? DS_SC : ft.code == 'b' ? DS_BB : DS_QQ].getArray(
                        scratch, &n))
                    return false;
                ft.len = (int32_t)(scratch.size() - ft.data);
                break;
            case 'i':
                if (!series[DS_BA].getBytes((uint8_t*)&ft.base, 1)) return false;
                ft.len = 1;
                break;
            case 'Q':
                if (!series[DS_QS].getBytes(&ft.qual, 1)) return false;
                break;
            default:
                fprintf(stderr, "Unknown read feature code %c\n", ft.code);
                return false;
        }
        feats.push_back(ft);
    }
    return true;
}

int64_t SliceDecoder::featureRefLength(const cram_record& r) const {
    int64_t refLen = 0;
    int32_t seqPos = 1;
    for (const Feature& ft : feats) {
        if (ft.pos > seqPos) refLen += ft.pos - seqPos, seqPos = ft.pos;
        switch (ft.code) {
            case 'X': case 'B': refLen++; seqPos++; break;
            case 'b': refLen += ft.len; seqPos += ft.len; break;
            case 'I': case 'S': case 'i': seqPos += ft.len; break;
            case 'D': case 'N': refLen += ft.len; break;
            default: break;
        }
    }
    if (seqPos <= r.len) refLen += r.len - seqPos + 1;
    return refLen;
}

bool SliceDecoder::recordReference(const cram_record& r, int64_t refLen, RefView& ref, bool& haveRef) {
    haveRef = !needRef && sh.ref_base_id < 0 ? false : true;
    if (!(h->RR && sh.ref_base_id < 0 && r.ref_id >= 0 && sh.ref_seq_id == -2 && refLen > 0 && !r.no_seq))
        return true;
    RefView& held = multiRef[r.ref_id];
    if (!held.has(r.apos) || !held.has(r.aend)) {
        if (!fd->ref_provider) return false;
        if (held.bases) cramref_release(fd->ref_provider, held.bases);
        held = RefView();
        char* p = cramref_get(fd->ref_provider, hdr->sq[(size_t)r.ref_id].name.c_str(), r.apos, r.aend);
        if (!p) return false;
        held.bases = p;
        held.start = r.apos;
        held.len = fd->ref_provider->available(p);
    }
    ref = held;
    haveRef = true;
    return true;
}

bool SliceDecoder::applyFeatures(cram_record& r, char* seq, uint8_t* qual, const RefView& ref, bool haveRef,
                                 int32_t bound) {
    int32_t seqPos = 1;
    int64_t refPos = r.apos;
    bool bad = false;
    auto match = [&](int32_t len) {
        if (len <= 0) return;
        if (seqPos + len - 1 > bound) {
            bad = true;
            return;
        }
        if (!r.no_seq) {
            char* out = seq + seqPos - 1;
            if (haveRef && ref.has(refPos) && ref.has(refPos + len - 1))
                memcpy(out, ref.bases + (refPos - ref.start), (size_t)len);
            else
                for (int32_t k = 0; k < len; k++) out[k] = haveRef ? ref.at(refPos + k) : 'N';
        }
        addCigar(r, BAM_CMATCH, (uint32_t)len);
        seqPos += len;
        refPos += len;
    };
    for (const Feature& ft : feats) {
        if (ft.pos > seqPos) match(ft.pos - seqPos);
        if (bad) break;
        switch (ft.code) {
            case 'X': {
                if (ft.pos > bound) { bad = true; break; }
                char rb = haveRef ? ref.at(refPos) : 'N';
                if (!r.no_seq) seq[ft.pos - 1] = h->substitution_matrix[anyCaseBaseCode(rb)][ft.len];
                addCigar(r, BAM_CMATCH, 1);
                seqPos = ft.pos + 1;
                refPos++;
                break;
            }
            case 'B':
                if (ft.pos > bound) { bad = true; break; }
                if (!r.no_seq) {
                    seq[ft.pos - 1] = ft.base;
                    qual[ft.pos - 1] = ft.qual;
                }
                addCigar(r, BAM_CMATCH, 1);
                seqPos = ft.pos + 1;
                refPos++;
                break;
            case 'b':
                if (ft.pos - 1 + ft.len > bound) { bad = true; break; }
                if (!r.no_seq) memcpy(seq + ft.pos - 1, scratch.data() + ft.data, (size_t)ft.len);
                addCigar(r, BAM_CMATCH, (uint32_t)ft.len);
                seqPos = ft.pos + ft.len;
                refPos += ft.len;
                break;
            case 'q':
                if (ft.pos - 1 + ft.len > bound) { bad = true; break; }
                if (!r.no_seq) memcpy(qual + ft.pos - 1, scratch.data() + ft.data, (size_t)ft.len);
                break;
            case 'Q':
                if (ft.pos > bound) { bad = true; break; }
                if (!r.no_seq) qual[ft.pos - 1] = ft.qual;
                break;
            case 'I':
            case 'S':
                if (ft.pos - 1 + ft.len > bound) { bad = true; break; }
                if (!r.no_seq) memcpy(seq + ft.pos - 1, scratch.data() + ft.data, (size_t)ft.len);
                addCigar(r, ft.code == 'I' ? BAM_CINS : BAM_CSOFT_CLIP, (uint32_t)ft.len);
                seqPos = ft.pos + ft.len;
                break;
            case 'i':
                if (ft.pos > bound) { bad = true; break; }
                if (!r.no_seq) seq[ft.pos - 1] = ft.base;
                addCigar(r, BAM_CINS, 1);
                seqPos = ft.pos + 1;
                break;
            case 'D':
                addCigar(r, BAM_CDEL, (uint32_t)ft.len);
                refPos += ft.len;
                break;
            case 'N':
                addCigar(r, BAM_CREF_SKIP, (uint32_t)ft.len);
                refPos += ft.len;
                break;
            case 'P':
                addCigar(r, BAM_CPAD, (uint32_t)ft.len);
                break;
            case 'H':
                addCigar(r, BAM_CHARD_CLIP, (uint32_t)ft.len);
                break;
            default:
                break;
        }
        if (bad) break;
    }
    if (!bad && seqPos <= r.len) match(r.len - seqPos + 1);
    return !bad;
}

void SliceDecoder::addMdNm(cram_record& r, const char* seq, const RefView& ref) {
    // A record that stores its MD needs only the count of NM: its MD text is not built.
    const bool text = !r.has_md;
    MdText& md = mdText;
    md.clear();
    int nm = 0, u = 0;
    int64_t rp = r.apos;
    int32_t sp = 0;
    // A reference that lacks any base of an aligned or deleted stretch leaves the record without
    // either tag. The reference view's bases are contiguous: its ends decide.
    auto covered = [&](int64_t from, int32_t len) { return ref.has(from) && ref.has(from + len - 1); };
    auto mismatch = [&](char refBase) {
        if (text) {
            md.number(u);
            md.put(refBase);
        }
        u = 0;
        nm++;
    };
    for (uint32_t k = r.cigar_off; k < s->cigar.size(); k++) {
        const int op = (int)(s->cigar[k] & 0xf);
        const int32_t len = (int32_t)(s->cigar[k] >> 4);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            if (len > 0 && !covered(rp, len)) return;
            const char* a = seq + sp;
            const char* b = ref.bases + (rp - ref.start);
            auto compare = [&](int32_t j) {
                const char rb = upper(b[j]), qb = upper(a[j]);
                if ((rb == qb && rb != 'N') || qb == '=') u++;
                else mismatch(rb);
            };
            for (int32_t j = 0; j < len;) {
#if defined(__SSE2__)
                if (len - j >= 16) {
                    unsigned other = ~sameWithoutNMask16(a + j, b + j) & 0xffffu;
                    // The bases between the others are matches, counted at once.
                    int32_t next = 0;
                    while (other) {
                        const int32_t at = __builtin_ctz(other);
                        other &= other - 1;
                        u += at - next;
                        compare(j + at);
                        next = at + 1;
                    }
                    u += 16 - next;
                    j += 16;
                    continue;
                }
#endif
                if (len - j >= 16 && sameWithoutN16(a + j, b + j)) {
                    u += 16, j += 16;
                    continue;
                }
                if (len - j >= 8 && sameWithoutN(a + j, b + j)) {
                    u += 8, j += 8;
                    continue;
                }
                // Base by base up to the end of the window that failed.
                for (const int32_t e = std::min(len, j + 8); j < e; j++) compare(j);
            }
            rp += len;
            sp += len;
        } else if (op == BAM_CDEL) {
            if (len > 0 && !covered(rp, len)) return;
            if (text) {
                md.number(u);
                md.put('^');
                for (int32_t j = 0; j < len; j++) md.put(upper(ref.bases[rp + j - ref.start]));
            }
            u = 0;
            nm += len;
            rp += len;
        } else if (op == BAM_CINS) {
            sp += len;
            nm += len;
        } else if (op == BAM_CSOFT_CLIP) {
            sp += len;
        } else if (op == BAM_CREF_SKIP) {
            rp += len;
        }
    }
    if (text) {
        md.number(u);
        appendTextTag(s->aux, 'M', 'D', md.begin(), (size_t)(md.end() - md.begin()));
    }
    if (!r.has_nm) {
        const size_t at = s->aux.size();
        s->aux.resize(at + 7);
        uint8_t* t = s->aux.data() + at;
        t[0] = 'N', t[1] = 'M', t[2] = 'i';
        const int32_t nmv = nm;
        memcpy(t + 3, &nmv, 4);
    }
    r.aux_len = (uint32_t)(s->aux.size() - r.aux_off);
}

bool SliceDecoder::linkMates() {
    std::vector<int> chain;  // one template's segments, its capacity kept for the next
    // A mate lies some records on, often outside the cache by now: the mate of the record a few
    // steps ahead is fetched early, so that its load does not stall the walk.
    constexpr int kAhead = 8;
    for (int i = 0; i < nrec; i++) {
        if (i + kAhead < nrec) {
            const int m = s->crecs[(size_t)(i + kAhead)].mate_line;
            if (m >= 0) {
                const char* p = (const char*)&s->crecs[(size_t)m];
                __builtin_prefetch(p);
                __builtin_prefetch(p + sizeof(cram_record) - 1);
            }
        }
        cram_record& r = s->crecs[(size_t)i];
        if (r.mate_line < 0 || r.tlen_set) continue;
        // Walk the chain from i, collecting its segments.
        chain.assign(1, i);
        int j = r.mate_line;
        while (j >= 0) {
            if ((int)chain.size() > nrec || j <= chain.back()) return false;
            chain.push_back(j);
            if (s->crecs[(size_t)j].tlen_set) return false;
            j = s->crecs[(size_t)j].mate_line;
        }
        int64_t left = INT64_MAX, right = INT64_MIN;
        int leftCount = 0;
        int ref = s->crecs[(size_t)chain[0]].ref_id;
        for (int k : chain) {
            cram_record& m = s->crecs[(size_t)k];
            if (m.apos < left) left = m.apos, leftCount = 1;
            else if (m.apos == left) leftCount++;
            right = std::max(right, m.aend);
            if (m.ref_id != ref) ref = -1;
        }
        for (size_t k = 0; k < chain.size(); k++) {
            cram_record& m = s->crecs[(size_t)chain[k]];
            cram_record& next = s->crecs[(size_t)chain[(k + 1) % chain.size()]];
            m.mate_ref_id = next.ref_id;
            m.mate_pos = next.apos;
            if (next.flags & BAM_FREVERSE) m.flags |= BAM_FMREVERSE;
            if (next.flags & BAM_FUNMAP) m.flags |= BAM_FMUNMAP;
            if (ref == -1) {
                m.tlen = 0;
            } else {
                int64_t t = right - left + 1;
                if (m.apos == left && (leftCount == 1 || (m.flags & BAM_FREAD1))) m.tlen = t;
                else m.tlen = -t;
            }
            m.tlen_set = true;
            if (k + 1 < chain.size()) m.mate_line = chain[k + 1];
            // Unnamed segments share the name of the first.
            if (!h->read_names_included && k > 0) {
                m.name_off = s->crecs[(size_t)chain[0]].name_off;
                m.name_len = s->crecs[(size_t)chain[0]].name_len;
            }
        }
    }
    return true;
}

void SliceDecoder::applyDetachedMateFlags() {
    for (int i = 0; i < nrec; i++) {
        cram_record& r = s->crecs[(size_t)i];
        if (r.cram_flags & CRAM_FLAG_DETACHED) {
            if (r.mate_flags & CRAM_M_REVERSE) r.flags |= BAM_FMREVERSE;
            if (r.mate_flags & CRAM_M_UNMAP) r.flags |= BAM_FMUNMAP;
        }
    }
}

}  // namespace

int cram_decode_slice(cram_fd* fd, cram_container* c, cram_slice* s) {
    const int nrec = s->hdr.num_records;
    if (nrec > c->num_records && c->num_records >= 0 && fd->major > 1) return -1;
    // Records are appended as they are decoded: the room for all of them is made first, so that
    // none moves.
    s->crecs.clear();
    s->crecs.reserve((size_t)nrec);
    SliceDecoder d(fd, c, s);
    if (!d.loadReference()) return -1;
    for (int i = 0; i < nrec; i++)
        if (!d.decodeRecord(i)) return -1;
    if (!d.linkMates()) return -1;
    d.applyDetachedMateFlags();
    s->decoded = true;
    fd->n_records += nrec;
    return 0;
}

cram_slice::~cram_slice() {
    if (ref_provider && ref) {
        try {
            cramref_release(ref_provider, ref);
        } catch (...) {
        }
    }
}

int cram_record_to_bam(cram_fd* fd, cram_slice* s, int i, bam1_t* b) {
    const cram_record& r = s->crecs[(size_t)i];
    // Stored names are used where they lie; a record without one is named from its number.
    std::string made;
    const char* name = s->names.data() + r.name_off;
    size_t nameLen = r.name_len;
    if (!nameLen) {
        made = fd->prefix + ":" + std::to_string((long long)(s->hdr.record_counter + i + 1));
        name = made.data();
        nameLen = made.size();
    }
    if (nameLen > 254) return -1;
    int lSeq = r.no_seq ? 0 : r.len;
    const char* quals = lSeq && !r.no_qual ? s->quals.data() + r.seq_off : nullptr;
    const char* seq = lSeq ? s->seqs.data() + r.seq_off : nullptr;
    const uint32_t* cigar = r.ncigar ? s->cigar.data() + r.cigar_off : nullptr;
    int tid = r.ref_id;
    int pos = (int)(r.apos - 1);
    int mtid = r.mate_ref_id;
    int mpos = (int)(r.mate_pos - 1);
    int flag = r.flags;
    int end = (flag & BAM_FUNMAP) || !r.ncigar ? pos + 1 : (int)r.aend;
    int n = bam_set_record(b, name, (int)nameLen, flag, tid, pos, end, r.mqual, (int)r.ncigar, cigar, mtid, mpos,
                           (int)r.tlen, lSeq, seq, quals, (int)r.aux_len, s->aux.data() + r.aux_off);
    if (n < 0) return -1;
    return b->data_len;
}

namespace {

// Forgets the read-ahead, its buffers kept for the reader. While it was pending the stream goes
// back to where the reader stands.
void dropReadAhead(cram_fd* fd) {
    if (!fd->ahead) return;
    std::shared_ptr<CramSliceAhead> a = std::move(fd->ahead);
    const bool pending = fd->ahead_pending;
    fd->ahead_pending = false;
    if (a->container) fd->n_containers--;  // counted when it was read, never taken
    if (a->compHdr) fd->spare.blocks.push_back(std::move(a->compHdr->data));
    if (std::unique_ptr<cram_slice> s = a->settle(fd->spare.blocks)) keepBlockBuffers(fd, *s);
    if (pending && cramio_stream_seek(fd->fp, fd->ahead_plain_pos, SEEK_SET) < 0) cramfd_fail(fd, CRAM_ERR_IO);
}

// The slice at offset `at` when it was read ahead (its blocks uncompressed as far as a worker
// got); else null, the read-ahead dropped.
std::unique_ptr<cram_slice> takeReadAheadSlice(cram_fd* fd, int64_t at) {
    if (!fd->ahead) return nullptr;
    if (!fd->ahead_pending || fd->ahead->container || fd->ahead->sliceAt != at) {
        dropReadAhead(fd);
        return nullptr;
    }
    std::unique_ptr<cram_slice> s = fd->ahead->settle(fd->spare.blocks);
    // The stream stands after the slice, where reading it would have left it.
    fd->ahead.reset();
    fd->ahead_pending = false;
    return s;
}

// While a pool worker idles, reads the slice after the current one as stored (with its container
// and the container's compression header when the current slice is its container's last) and
// hands its uncompression to the pool. Nothing is read ahead where the stream does not stand at
// the next slice, at the end of the file, nor into a container of another reference than the
// range's. A failure there leaves the file as it was: the reader meets it again when it gets there.
void offerReadAhead(cram_fd* fd) {
    cram_container* c = fd->ctr.get();
    if (!fd->read_pool || fd->ahead || fd->err || !c || fd->read_pool->sleeping_count() <= 0) return;
    const int64_t here = cramio_stream_tell(fd->fp);
    auto a = std::make_shared<CramSliceAhead>();
    const size_t next = (size_t)c->curr_slice + 1;
    const int savedErr = fd->err, savedErrno = fd->stored_errno;
    const int64_t savedContainers = fd->n_containers;
    fd->quiet = true;
    bool ok = false;
    std::unique_ptr<cram_slice> s;
    if (next < c->landmarks.size()) {
        a->sliceAt = c->data_offset + c->landmarks[next];
        ok = here == a->sliceAt;
    } else if (here == c->data_offset + c->length) {
        a->containerAt = here;
        a->container = cram_read_container(fd);
        const cram_container* n = a->container.get();
        ok = n && !n->is_eof && !n->landmarks.empty() &&
             (fd->range.refid < 0 || n->ref_seq_id == fd->range.refid || n->ref_seq_id == -2);
        if (ok) {
            a->compHdr = cram_read_block(fd);
            a->sliceAt = n->data_offset + n->landmarks[0];
            ok = a->compHdr && cramio_stream_tell(fd->fp) == a->sliceAt;
        }
    }
    if (ok) {
        s = readSliceBlocks(fd, false);
        ok = s != nullptr;
    }
    fd->quiet = false;
    if (!ok) {
        fd->err = savedErr;
        fd->stored_errno = savedErrno;
        fd->n_containers = savedContainers;
        if (a->compHdr) fd->spare.blocks.push_back(std::move(a->compHdr->data));
        if (cramio_stream_tell(fd->fp) != here && cramio_stream_seek(fd->fp, here, SEEK_SET) < 0)
            cramfd_fail(fd, CRAM_ERR_IO);
        return;
    }
    a->endPos = cramio_stream_tell(fd->fp);
    a->launch(std::move(s), fd->read_pool, fd->spare.blocks);
    fd->ahead = std::move(a);
    fd->ahead_pending = true;
    fd->ahead_plain_pos = here;
}

// The container at the reader's position, with its compression header.
bool startContainer(cram_fd* fd) {
    std::unique_ptr<cram_container> c;
    std::unique_ptr<cram_block> b;
    if (fd->ahead && fd->ahead_pending && fd->ahead->container && fd->ahead->containerAt == fd->ahead_plain_pos) {
        c = std::move(fd->ahead->container);
        b = std::move(fd->ahead->compHdr);
        // The reader now stands after the compression header: at the slice read ahead.
        fd->ahead_plain_pos = fd->ahead->sliceAt;
    } else {
        dropReadAhead(fd);
        c = cram_read_container(fd);
        if (!c) return false;
        if (c->is_eof) {
            fd->eof = true;
            fd->ctr.reset();
            return true;
        }
        b = cram_read_block(fd);
    }
    if (!b || b->content_type != COMPRESSION_HEADER || cram_uncompress_block(b.get()) < 0) {
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return false;
    }
    c->comp_hdr = cram_decode_compression_header(fd, b.get());
    if (!c->comp_hdr) {
        fprintf(stderr, "Failed to decode the compression header\n");
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return false;
    }
    fd->ctr = std::move(c);
    return true;
}

// Reads and decodes the container's current slice, and offers the next one to the read-ahead. A
// seek names its failures apart from those met while reading on.
bool startSlice(cram_fd* fd, bool seeking = false) {
    cram_container* c = fd->ctr.get();
    int64_t at = c->data_offset + c->landmarks[(size_t)c->curr_slice];
    std::unique_ptr<cram_slice> s = takeReadAheadSlice(fd, at);
    if (s) {
        if (!readySlice(fd, s.get())) s.reset();
    } else {
        if (cramio_stream_tell(fd->fp) != at && cramfd_seek(fd, at, SEEK_SET) < 0) {
            cramfd_fail(fd, CRAM_ERR_IO);
            return false;
        }
        s = cram_read_slice(fd);
    }
    if (!s) {
        if (seeking) fprintf(stderr, "failed to read slice\n");
        return false;
    }
    offerReadAhead(fd);
    if (cram_decode_slice(fd, c, s.get()) < 0) {
        fprintf(stderr, seeking ? "failed to decode slice\n" : "Failure to decode slice\n");
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return false;
    }
    s->offset = c->landmarks[(size_t)c->curr_slice];
    c->slice = std::move(s);
    return true;
}

// Whether every record of a single-reference (or unmapped) container lies after the range, as
// the container header's reference and alignment start tell: what the first record would show.
bool containerPastRange(const cram_fd_range& rg, const cram_container& c) {
    if (rg.refid < 0) return false;
    if (c.ref_seq_id == -1) return true;
    return c.ref_seq_id >= 0 && (c.ref_seq_id > rg.refid || (c.ref_seq_id == rg.refid && c.ref_seq_start > rg.end));
}

}  // namespace

int cram_get_bam_record(cram_fd* fd, bam1_t** rec, int* readGroupAt) {
    if (fd->err) return -1;
    for (;;) {
        if (fd->range_done) return -1;
        if (!fd->ctr) {
            if (fd->eof) return -1;
            try {
                if (!startContainer(fd)) return -1;
            } catch (const std::exception& e) {
                fprintf(stderr, "%s\n", e.what());
                cramfd_fail(fd, CRAM_ERR_FORMAT);
                return -1;
            }
            if (fd->eof) return -1;
            // A sorted file: a container that starts past the range holds none of its records,
            // so the range ends here without its slices being decoded (the reader that takes
            // the next range often seeks elsewhere anyway).
            if (containerPastRange(fd->range, *fd->ctr)) {
                fd->range_done = true;
                return -1;
            }
        }
        cram_container* c = fd->ctr.get();
        if (!c->slice) {
            if (c->curr_slice >= (int)c->landmarks.size()) {
                int64_t end = c->data_offset + c->length;
                fd->ctr.reset();
                if (cramfd_tell(fd) != end && cramfd_seek(fd, end, SEEK_SET) < 0) {
                    cramfd_fail(fd, CRAM_ERR_IO);
                    return -1;
                }
                continue;
            }
            // Ranged reading skips containers wholly on other references.
            bool ok;
            try {
                ok = startSlice(fd);
            } catch (const std::exception& e) {
                fprintf(stderr, "%s\n", e.what());
                cramfd_fail(fd, CRAM_ERR_FORMAT);
                ok = false;
            }
            if (!ok) return -1;
        }
        cram_slice* s = c->slice.get();
        if (s->curr_rec >= (int)s->crecs.size()) {
            keepSliceBuffers(fd, std::move(c->slice));
            c->curr_slice++;
            continue;
        }
        int i = s->curr_rec++;
        const cram_record& r = s->crecs[(size_t)i];
        const cram_fd_range& rg = fd->range;
        if (rg.refid >= 0) {
            if (r.ref_id != rg.refid) {
                if (r.ref_id == -1 || r.ref_id > rg.refid) {
                    fd->range_done = true;
                    s->curr_rec--;
                    return -1;
                }
                fd->n_skipped++;
                continue;
            }
            if (r.apos > rg.end) {
                fd->range_done = true;
                s->curr_rec--;
                return -1;
            }
        } else if (rg.refid == -2) {
            if (r.ref_id != -1) {
                fd->n_skipped++;
                continue;
            }
        }
        if (!*rec) *rec = bam_init1();
        int n = cram_record_to_bam(fd, s, i, *rec);
        if (n < 0) {
            cramfd_fail(fd, CRAM_ERR_FORMAT);
            return -1;
        }
        if (readGroupAt)
            *readGroupAt = r.rg_at < 0 ? r.rg_at : (int)(bam_get_aux(*rec) - (*rec)->data) + r.rg_at;
        return n;
    }
}

namespace {

int sliceIndex(const cram_container* c, int slice, int byLandmark) {
    if (byLandmark) {
        for (size_t i = 0; i < c->landmarks.size(); i++)
            if (c->landmarks[i] == slice) return (int)i;
        return -1;
    }
    return slice >= 0 && slice < (int)c->landmarks.size() ? slice : -1;
}

}  // namespace

void cram_drop_current_slice(cram_fd* fd) {
    if (!fd->ctr || !fd->ctr->slice) return;
    const cram_slice* s = fd->ctr->slice.get();
    if (s->curr_rec < (int)s->crecs.size()) fd->n_dropped += (int64_t)s->crecs.size() - s->curr_rec;
}

namespace {

// Decodes the slice a seek landed on, so that a damaged slice fails the seek.
int decodeSeekedSlice(cram_fd* fd) {
    try {
        return startSlice(fd, true) ? 0 : -1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return -1;
    }
}

}  // namespace

int cram_seek_to_slice(cram_fd* fd, int64_t containerOffset, int slice, int byLandmark) {
    fd->eof = false;
    fd->range_done = false;
    // The container in hand: a slice already decoded restarts from its first record (small
    // contigs share slices, so neighbouring seeks often land in the same one).
    if (fd->ctr && fd->ctr->offset == containerOffset) {
        cram_container* c = fd->ctr.get();
        int idx = sliceIndex(c, slice, byLandmark);
        if (idx >= 0) {
            if (c->slice && c->curr_slice == idx) {
                c->slice->curr_rec = 0;
                fd->n_rewind_slices++;
                return 0;
            }
            cram_drop_current_slice(fd);
            c->slice.reset();
            c->curr_slice = idx;
            return decodeSeekedSlice(fd);
        }
    }
    cram_drop_current_slice(fd);
    fd->ctr.reset();
    if (cramfd_seek(fd, containerOffset, SEEK_SET) < 0) {
        cramfd_fail(fd, CRAM_ERR_IO);
        return -1;
    }
    try {
        if (!startContainer(fd)) return -1;
    } catch (const std::exception& e) {
        fprintf(stderr, "%s\n", e.what());
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return -1;
    }
    if (!fd->ctr) return -1;
    cram_container* c = fd->ctr.get();
    int idx = sliceIndex(c, slice, byLandmark);
    if (idx < 0) {
        if (byLandmark)
            fprintf(stderr,
                    "slice offset within container does not match to numbers in landmarks: container offset %lld, "
                    "slice offset %d\n",
                    (long long)containerOffset, slice);
        cramfd_fail(fd, CRAM_ERR_FORMAT);
        return -1;
    }
    c->curr_slice = idx;
    return decodeSeekedSlice(fd);
}

int cramfd_rewind_in_slice(cram_fd* fd, int refid, int64_t start) {
    if (!fd->ctr || !fd->ctr->slice) return 0;
    cram_slice* s = fd->ctr->slice.get();
    const cram_slice_hdr& h = s->hdr;
    if (h.ref_seq_id != refid || start < h.ref_seq_start || start >= (int64_t)h.ref_seq_start + h.ref_seq_span)
        return 0;
    s->curr_rec = 0;
    fd->n_rewind_slices++;
    fd->range.refid = refid;
    fd->range.start = start;
    fd->range.end = INT32_MAX;
    fd->range_done = false;
    return 1;
}
