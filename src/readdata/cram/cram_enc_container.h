// The write-side state of a container, shared by the encoder that fills it (cram_encode) and the
// writer that puts its blocks into the file (cram_write): the slices with their records, read
// features and blocks, the container's statistics, codecs and compression header block.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_encoders.h"
#include "readdata/cram/cram_slice_stores.h"
#include "readdata/cram/cram_stats.h"
#include "readdata/cram/cram_structs.h"

// Content ids of the blocks of a slice, which are also the data-series ids.
enum cram_block_id : int {
    ID_CORE = 0, ID_AUX = 1, ID_AUX_OQ = 2, ID_AUX_BQ = 3, ID_AUX_BD = 4, ID_AUX_BI = 5, ID_AUX_FZ = 6,
    ID_AUX_OQUAL = 7, ID_AUX_OSEQ = 8, ID_AUX_OSTR = 9, ID_REF = 10, ID_RN = 11, ID_QS = 12, ID_IN = 13,
    ID_SC = 14, ID_BF = 15, ID_CF = 16, ID_AP = 17, ID_RG = 18, ID_MQ = 19, ID_NS = 20, ID_MF = 21, ID_TS = 22,
    ID_NP = 23, ID_NF = 24, ID_RL = 25, ID_FN = 26, ID_FC = 27, ID_FP = 28, ID_DL = 29, ID_BA = 30, ID_BS = 31,
    ID_TL = 32, ID_RI = 33, ID_RS = 34, ID_PD = 35, ID_HC = 36, ID_BB = 37, ID_QQ = 38, ID_TN = 39,
    ID_RN_LEN = 40, ID_SC_LEN = 41, ID_BB_LEN = 42, ID_QQ_LEN = 43, ID_TC = 44, ID_TM = 45, ID_TV = 46,
    ID_COUNT = 47
};

// Lets a string-keyed map be searched with a string_view, without building a string.
struct cram_string_hash {
    using is_transparent = void;
    size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

struct cram_enc_slice {
    cram_slice_hdr hdr;
    std::vector<cram_enc_record> recs;
    std::vector<cram_feature> feats;
    std::string seqs;  // every record's bases
    cram_block names, quals, ins, soft;
    cram_block aux[10];  // 1..9
    std::unordered_map<std::string_view, int> mates[2];  // names of the container's records
    int64_t last_apos = 0;
    // Encoded form.
    cram_block hdr_block;
    std::vector<cram_block> blocks;  // core first, then external blocks in id order
    int64_t hdr_size = 0;   // bytes of the header block as written
    int64_t data_size = 0;  // bytes of the other blocks as written
};

struct cram_enc_container {
    int rps = 10000, spc = 1, rec_limit = 10000;
    std::vector<bam1_t*> recs;  // private copies
    std::vector<bam1_t*> spare; // copies of an earlier container, to be reused
    int slice_recs = 0;         // records in the open slice
    int ref_run_start = 0;
    int nslices = 0;            // closed slices
    bool slice_open = false;
    std::vector<int> slice_sizes;  // records of each slice (open one last)
    int curr_ref = -2;
    bool multi_ref = false;
    bool pos_delta = true;
    int64_t first_base = 0, last_base = 0, max_apos = 0, num_bases = 0;
    // Held reference bases: [ref_start, ref_end] 1-based.
    int ref_id = -3;
    int64_t ref_start = 0, ref_end = 0;
    char* ref = nullptr;
    CramRef* ref_provider = nullptr;
    cram_stats stats[ID_COUNT];
    cram_method_trial trials[ID_COUNT];
    std::set<int32_t> tag_keys;
    std::string td;  // tag dictionary: NUL-terminated lines
    std::unordered_map<std::string, int, cram_string_hash, std::equal_to<>> td_lines;
    std::vector<std::unique_ptr<cram_enc_slice>> slices;
    std::unique_ptr<cram_enc_codec> codecs[ID_COUNT];
    cram_block comp_block;
    bool encoded = false;
    bool slices_only = false;  // written as slices; their data lives in another stream

    cram_enc_container() = default;
    ~cram_enc_container();
    cram_enc_container(const cram_enc_container&) = delete;
    cram_enc_container& operator=(const cram_enc_container&) = delete;
};
