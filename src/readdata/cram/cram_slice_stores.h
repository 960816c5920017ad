// The encoder's per-slice working stores (record summaries, read features, bases) are large and
// needed only while one container is encoded. Filling fresh ones for every slice costs a page
// fault for every 4 kB touched and copies as they grow; each thread therefore keeps the stores of
// the slices it has finished and lends them, emptied but with their room, to its next slices.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct cram_feature {
    int32_t pos;  // 1-based read position
    char code;
    int32_t a, b;
};

struct cram_enc_record {
    int32_t flags = 0, cram_flags = 0, ref_id = -1, len = 0, rg = -1, mqual = 0;
    int32_t mate_flags = 0, mate_ref_id = -1, mate_line = -1, tag_line = 0;
    int64_t apos = 0, aend = 0, mate_pos = 0, tlen = 0;
    uint32_t seq_off = 0, feat_start = 0, nfeat = 0;
    bool no_seq = false;
};

// Swaps stores kept by this thread, if any, into the given (empty) ones.
void cram_slice_stores_lend(std::vector<cram_enc_record>& recs, std::vector<cram_feature>& feats, std::string& seqs);
// Empties the stores and keeps them for this thread's next slices (the largest are let go).
void cram_slice_stores_return(std::vector<cram_enc_record>& recs, std::vector<cram_feature>& feats, std::string& seqs);
