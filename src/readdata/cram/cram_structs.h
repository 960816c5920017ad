// Plain records of the CRAM codec: one file (cram_fd), container, slice, block, data-series codec
// and decoded record. The codec is a set of plain functions over these records: they return 0 / -1
// (or a pointer / null), record failures as error bits of the cram_fd and print short diagnostics;
// they throw nothing of their own. Positions inside the codec are 1-based.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "readdata/cram/cram_record_arrays.h"

class IOHandle;
class thread_coop;
class CramRef;
struct cramhdr;
struct cram_index_node;
class CramSliceAhead;

// Block methods as stored in files.
enum cram_block_method : int32_t { RAW = 0, GZIP = 1, BZIP2 = 2, LZMA = 3, RANS = 4, RANS0 = 4, RANS1 = 10, GZIP_RLE = 11 };

enum cram_content_type : int32_t {
    FILE_HEADER = 0,
    COMPRESSION_HEADER = 1,
    MAPPED_SLICE = 2,
    UNMAPPED_SLICE = 3,  // CRAM 1.x only
    EXTERNAL = 4,
    CORE = 5,
};

// Error bits of a cram_fd.
enum : int {
    CRAM_ERR_LIB = 1,
    CRAM_ERR_HEADER = 2,
    CRAM_ERR_IO = 4,
    CRAM_ERR_USAGE = 8,
    CRAM_ERR_MEMORY = 0x10,
    CRAM_ERR_FORMAT = 0x20,
};

// Caps on sizes read from a file, checked before anything is allocated for them.
constexpr int64_t kCramMaxBlockSize = 1ll << 30;
constexpr int kCramMaxSliceRecords = 1 << 24;
constexpr int kCramMaxReadLength = 1 << 28;
constexpr int kCramMaxBlocks = 1 << 16;
constexpr int kCramMaxValueBytes = 1 << 24;  // one byte-array value not backed by a block's bytes
constexpr int kCramMaxEofContainer = 4096;

struct cram_block {
    int32_t method = RAW;
    int32_t orig_method = RAW;  // the method as read
    int32_t content_type = 0;
    int32_t content_id = 0;
    int32_t comp_size = 0;
    int32_t uncomp_size = 0;
    uint32_t crc32 = 0;
    std::vector<uint8_t> data;  // comp_size bytes until uncompressed, then uncomp_size
    // Read cursor (bytes, and bits for the CORE block: MSB first).
    size_t byte = 0;
    int bit = 7;
};

// CRAM data series ids: each also names the external block that usually holds the series.
enum cram_DS_ID : int {
    DS_BF, DS_CF, DS_RI, DS_RL, DS_AP, DS_RG, DS_RN, DS_MF, DS_NS, DS_NP, DS_TS, DS_NF, DS_TL, DS_FN, DS_FC,
    DS_FP, DS_BS, DS_IN, DS_RS, DS_PD, DS_HC, DS_SC, DS_DL, DS_BA, DS_BB, DS_QS, DS_QQ, DS_MQ, DS_TC, DS_TN,
    DS_TM, DS_TV, DS_END
};

enum cram_encoding : int32_t {
    E_NULL = 0, E_EXTERNAL = 1, E_GOLOMB = 2, E_HUFFMAN = 3, E_BYTE_ARRAY_LEN = 4, E_BYTE_ARRAY_STOP = 5,
    E_BETA = 6, E_SUBEXP = 7, E_GOLOMB_RICE = 8, E_GAMMA = 9,
};

// The encoding's name as messages print it.
inline const char* cram_encoding_name(int32_t id) {
    static const char* const names[] = {"NULL",     "EXTERNAL", "GOLOMB", "HUFFMAN",     "BYTE_ARRAY_LEN",
                                        "BYTE_ARRAY_STOP", "BETA", "SUBEXP", "GOLOMB_RICE", "GAMMA"};
    return id >= 0 && id <= E_GAMMA ? names[id] : "(unknown)";
}

struct cram_slice;

// One data-series decoder. `decode` reads *n values (ints: n is 1; bytes: n bytes into out) from
// the slice's blocks; it returns 0 or -1 and never reads past a block's end.
struct cram_codec {
    int32_t codec = E_NULL;
    enum Kind { kInt, kByte, kByteArray } kind = kInt;
    // EXTERNAL / BYTE_ARRAY_STOP
    int32_t content_id = 0;
    uint8_t stop = 0;
    // BETA / SUBEXP / GAMMA
    int32_t offset = 0;
    int32_t nbits = 0;  // BETA width, SUBEXP k
    // HUFFMAN: canonical codes, sorted by (length, code)
    struct HuffCode {
        int32_t symbol;
        int32_t len;
        uint32_t code;
    };
    std::vector<HuffCode> huff;
    // BYTE_ARRAY_LEN
    std::unique_ptr<cram_codec> len_codec, val_codec;
    int major = 3;

    int decode(cram_slice* s, void* out, int* n);
};

struct cram_tag_map_entry {
    int32_t key;  // name[0] << 16 | name[1] << 8 | type
    std::unique_ptr<cram_codec> codec;
};

struct cram_block_compression_hdr {
    bool read_names_included = true;
    bool AP_delta = true;
    bool RR = true;  // false: the slices need no reference
    char substitution_matrix[5][4] = {};  // [ref base ACGTN][code] -> base
    // Tag lines: each a list of 3-byte tag ids (name and type).
    std::vector<std::string> TD;
    std::unique_ptr<cram_codec> codecs[DS_END];
    std::map<int32_t, std::unique_ptr<cram_codec>> tag_codecs;
    // Every series that holds its EXTERNAL block to itself may be read in one batch.
    std::vector<int32_t> external_ids;
};

struct cram_slice_hdr {
    int32_t content_type = MAPPED_SLICE;
    int32_t ref_seq_id = 0;
    int32_t ref_seq_start = 0;
    int32_t ref_seq_span = 0;
    int32_t num_records = 0;
    int64_t record_counter = 0;
    int32_t num_blocks = 0;
    std::vector<int32_t> block_content_ids;
    int32_t ref_base_id = -1;  // embedded reference block, -1 when none
    uint8_t md5[16] = {};
    std::vector<uint8_t> tags;
};

// The CRAM flags of a record (CF) and the mate flags of a detached record (MF).
enum : int32_t {
    CRAM_FLAG_PRESERVE_QUAL_SCORES = 1,  // qualities stored as a whole
    CRAM_FLAG_DETACHED = 2,              // mate information stored with the record
    CRAM_FLAG_MATE_DOWNSTREAM = 4,       // the mate is a later record of the slice (NF)
    CRAM_FLAG_NO_SEQ = 8,                // no bases stored
};
enum : int32_t {
    CRAM_M_REVERSE = 1,
    CRAM_M_UNMAP = 2,
};

// One decoded record (before it becomes a bam1_t).
struct cram_record {
    int32_t flags = 0;       // BAM flags
    int32_t cram_flags = 0;  // CF
    int32_t ref_id = -1;
    int32_t len = 0;         // read length
    int64_t apos = 0;        // 1-based start
    int64_t aend = 0;        // 1-based inclusive end
    int32_t rg = -1;
    int32_t mqual = 0;
    int32_t mate_flags = 0;
    int32_t mate_ref_id = -1;
    int64_t mate_pos = 0;
    int64_t tlen = 0;
    bool tlen_set = false;
    int32_t mate_line = -1;  // index of the next segment in the slice, or -1
    int32_t tag_line = 0;
    // Offsets into the slice's per-record arrays.
    uint32_t name_off = 0, name_len = 0;
    uint32_t seq_off = 0;   // into slice seqs and quals (len bytes each)
    uint32_t cigar_off = 0, ncigar = 0;
    uint32_t aux_off = 0, aux_len = 0;
    // Where the read group's RG tag lies: its type byte's offset in the record's tags, or
    // kCramTagNone (no read group), or kCramTagUnknown (a stored tag is named RG, which a search
    // of the tags finds first).
    int32_t rg_at = -1;
    bool no_seq = false;
    bool no_qual = false;
    bool want_md = false, want_nm = false;  // MD/NM to be regenerated
    bool has_md = false, has_nm = false;    // stored explicitly
};

// Growth without filling: a vector of this allocator leaves new elements unwritten on resize.
// For buffers whose every element the decoder writes anyway, where the fill would be a second
// pass over every base of the slice.
template <class T>
struct UnfilledAllocator : std::allocator<T> {
    template <class U>
    struct rebind {
        using other = UnfilledAllocator<U>;
    };
    UnfilledAllocator() = default;
    template <class U>
    UnfilledAllocator(const UnfilledAllocator<U>&) noexcept {}
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... Args>
    void construct(U* p, Args&&... args) {
        ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
    }
};
using UnfilledChars = std::vector<char, UnfilledAllocator<char>>;
using UnfilledBytes = std::vector<uint8_t, UnfilledAllocator<uint8_t>>;

enum : int32_t { kCramTagNone = -1, kCramTagUnknown = -2 };

// The buffers of a finished slice, emptied and kept by its file for the next slice: records,
// bases and blocks then reuse memory the process already holds instead of taking fresh pages
// from the system (and having them zeroed) for every slice.
struct cram_slice_buffers {
    std::vector<cram_record> crecs;
    std::string names;
    UnfilledChars seqs, quals;
    std::vector<uint32_t> cigar;
    UnfilledBytes aux;
    std::vector<std::vector<uint8_t>> blocks;  // the data buffers of blocks
};

struct cram_slice {
    cram_slice_hdr hdr;
    int64_t offset = 0;  // landmark
    std::vector<cram_block> blocks;  // header block excluded
    cram_block* core = nullptr;
    std::map<int32_t, cram_block*> external;  // by content id
    std::vector<cram_record> crecs;
    std::string names;
    UnfilledChars seqs;   // bases as characters
    UnfilledChars quals;  // phred values, 0xff when missing
    std::vector<uint32_t> cigar;
    UnfilledBytes aux;  // the records' tags, each written whole as it is added
    // Reference bases of the slice: from ref_start (1-based) for ref_len bases.
    const char* ref = nullptr;
    int64_t ref_start = 0, ref_len = 0;
    CramRef* ref_provider = nullptr;  // set when ref came from it and must be released
    std::string embedded_ref;
    int curr_rec = 0;
    int64_t last_apos = 0;
    bool decoded = false;

    cram_slice() = default;
    ~cram_slice();
    cram_slice(const cram_slice&) = delete;
    cram_slice& operator=(const cram_slice&) = delete;
};

// The write-side state of a container (cram_enc_container.h); freed through its deleter.
struct cram_enc_container;
struct cram_enc_container_deleter {
    void operator()(cram_enc_container* e) const;
};

struct cram_container {
    int32_t length = 0;
    int32_t ref_seq_id = 0;
    int32_t ref_seq_start = 0;
    int32_t ref_seq_span = 0;
    int32_t num_records = 0;
    int64_t record_counter = 0;
    int64_t num_bases = 0;
    int32_t num_blocks = 0;
    std::vector<int32_t> landmarks;
    uint32_t crc32 = 0;
    int64_t offset = 0;       // file offset of the container header
    int64_t data_offset = 0;  // file offset of the first byte after the header
    std::unique_ptr<cram_block_compression_hdr> comp_hdr;
    std::unique_ptr<cram_slice> slice;  // the slice being decoded
    int curr_slice = 0;                 // index of the slice being decoded (or next)
    int64_t records_done = 0;
    bool is_eof = false;
    std::unique_ptr<cram_enc_container, cram_enc_container_deleter> enc;  // writing only
};

// Block compression trial state of one block slot (see cram_compress.h).
struct cram_method_trial {
    int32_t trials = 1;
    int32_t countdown = 50;
    int32_t sz[6] = {};  // GZIP_RLE, GZIP, RANS0, RANS1, BZIP2, LZMA
    int32_t method = 0;
    int32_t strat = 0;
    int32_t fails[6] = {};
    int32_t methods = 0;
    double extra[6] = {};
};

struct cram_fd_range {
    int refid = -3;  // -3: no range; -2: the reads without coordinate
    int64_t start = 0, end = 0;
};

struct cram_fd {
    IOHandle* fp = nullptr;
    bool owns_fp = true;
    std::string path;
    int mode = 'r';
    int major = 0, minor = 0;
    char file_id[20] = {};
    cramhdr* header = nullptr;  // owned
    std::unique_ptr<cram_container> ctr;
    cram_slice_buffers spare;  // of the last finished slice
    CramRef* ref_provider = nullptr;
    // Options.
    int decode_md = 1;
    int verbose = 0;
    int ignore_md5 = 0;
    int ignore_crc32 = 0;
    std::string prefix = "cram";
    cram_fd_range range;
    // Attached .crai (not owned).
    cram_index_node* index = nullptr;
    int index_sz = 0;
    // State.
    int err = 0;
    int stored_errno = 0;
    // Pool the blocks of a slice are compressed on (not owned; null: in the encoding thread).
    thread_coop* block_pool = nullptr;
    bool eof = false;        // the end-of-file container (or the end of a 2.0 file) was met
    bool range_done = false; // the range is exhausted
    int64_t first_container = 0;  // offset of the first data container
    std::mutex* lock = nullptr;
    // Reading: idle workers of read_pool uncompress the next slice ahead of the reader (null:
    // off; cram_read_ahead.h). While ahead_pending, `ahead` lies where the reader goes next and
    // the reader stands at ahead_plain_pos; a seek clears ahead_pending and the reader then drops
    // `ahead`. Shared ownership only so that this header needs no more than its name.
    thread_coop* read_pool = nullptr;
    std::shared_ptr<CramSliceAhead> ahead;
    bool ahead_pending = false;
    int64_t ahead_plain_pos = 0;
    bool quiet = false;  // reading ahead: a failure is met again, with its message, by the reader
    // Counters, added to the parent's when a duplicate closes.
    int64_t n_containers = 0, n_slices = 0, n_records = 0, n_dropped = 0;
    int64_t n_rewind_slices = 0, n_skipped = 0;
    cram_fd* parent = nullptr;
    // Writing.
    int seqs_per_slice = 10000;
    int slices_per_container = 1;
    int embed_ref = 0;
    int no_ref = 0;
    int use_bzip2 = 0, use_lzma = 0, use_rans = 1;
    int multi_seq_per_slice = -1;
    int compression_level = 5;
    int last_ref_run = 0;  // records of the last reference run (multi-reference decision)
    int64_t record_count = 0;
    bool header_written = false;
    std::atomic<bool> warned_noseq{false};
    std::vector<cram_method_trial> learned;  // one per block slot
    cram_record_arrays record_arrays;        // copies handed back by encoded containers
    std::map<std::string, int> rg_index;     // @RG ID -> read group number
    std::mutex msg_lock;
    std::string last_error;  // the last refusal of the encoder, for messages
};
