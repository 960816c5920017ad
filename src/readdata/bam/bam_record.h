// The in-memory alignment record and binary header, in the BAM file's own layout, and the plain
// helpers every reader, writer and algo uses on them. Records live in C heap memory: the record and
// its data buffer are separate blocks (free data first), and buffers grow to powers of two.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_seq_pack.h"  // BAM_NT16_STR

struct bam1_core_t {
    int32_t tid;
    int32_t pos;
    uint16_t bin;
    uint8_t qual;
    uint8_t l_qname;
    uint16_t flag;
    uint16_t n_cigar;
    int32_t l_qseq;
    int32_t mtid;
    int32_t mpos;
    int32_t isize;
};

struct bam1_t {
    bam1_core_t core;
    int l_aux;
    int data_len;
    int m_data;
    uint8_t* data;
};

struct bam1_header_t {
    int32_t n_targets;
    char** target_name;
    uint32_t* target_len;
    uint32_t l_text;
    char* text;
};

enum : int {
    BAM_CMATCH = 0,
    BAM_CINS = 1,
    BAM_CDEL = 2,
    BAM_CREF_SKIP = 3,
    BAM_CSOFT_CLIP = 4,
    BAM_CHARD_CLIP = 5,
    BAM_CPAD = 6,
    BAM_CEQUAL = 7,
    BAM_CDIFF = 8,
    BAM_CBACK = 9,
};

inline constexpr char BAM_CIGAR_STR[] = "MIDNSHP=XB";
// Two bits per op: 1 consumes the query, 2 consumes the reference.
inline constexpr uint32_t BAM_CIGAR_TYPE = 0x3C1A7;
inline constexpr char BAM_NT16_COMP_STR[] = "=TGKCYWBASRDMHVN";

inline int bam_cigar_op(uint32_t c) { return (int)(c & 0xf); }
inline uint32_t bam_cigar_oplen(uint32_t c) { return c >> 4; }
inline int bam_cigar_type(int op) { return (int)(BAM_CIGAR_TYPE >> (op << 1) & 3); }

inline char* bam_get_qname(const bam1_t* b) { return (char*)b->data; }
// The cigar follows the read name without padding, so it is not 4-byte aligned: read and write its
// elements with bam_cigar_get / bam_cigar_set rather than through the pointer.
inline uint32_t* bam_get_cigar(const bam1_t* b) { return (uint32_t*)(b->data + b->core.l_qname); }
inline uint8_t* bam_get_seq(const bam1_t* b) { return b->data + b->core.l_qname + 4 * b->core.n_cigar; }
inline uint8_t* bam_get_qual(const bam1_t* b) { return bam_get_seq(b) + (b->core.l_qseq + 1) / 2; }
inline uint8_t* bam_get_aux(const bam1_t* b) { return bam_get_qual(b) + b->core.l_qseq; }
inline uint32_t bam_cigar_get(const uint32_t* cigar, int i) {
    uint32_t v;
    memcpy(&v, (const uint8_t*)cigar + 4 * (size_t)i, 4);
    return v;
}
inline void bam_cigar_set(uint32_t* cigar, int i, uint32_t v) { memcpy((uint8_t*)cigar + 4 * (size_t)i, &v, 4); }
inline int bam_seqi(const uint8_t* s, int i) { return s[i >> 1] >> ((~i & 1) << 2) & 0xf; }

// Aux type classes, by type letter: 1 integer, 2 float, 3 double, 4 character, 5 string, 0 other.
extern const int8_t bam_aux_type_class[128];

// The index bin of [beg, end) of the binning scheme shared by records and .bai files.
int reg2bin(uint32_t beg, uint32_t end);

// Bytes of the aux field that starts at p (tag, type, value); limit bounds a 'Z'/'H' value.
int bam_aux_field_size(const uint8_t* p, const uint8_t* limit);
// True when [p, end) is a whole series of aux fields of the known types (what samtools reads).
bool bam_aux_valid(const uint8_t* p, const uint8_t* end);
// bam_aux_valid that also finds the first field of key tag on the way (null tag: none): *found is
// its value (type byte on), or null. floor as for bam_find_aux. For readers that check every
// record and look up one of its tags: one walk over the fields instead of two.
bool bam_aux_valid_find(const uint8_t* p, const uint8_t* end, const uint8_t* floor, const char tag[2],
                        const uint8_t** found);

int bam_compare_core(const bam1_t* a, const bam1_t* b, int sameContig, int ignoreFlags);
int bam_compare_records(const bam1_t* a, const bam1_t* b, int level, int sameContig, int ignoreFlags);
int32_t bam_end_pos(const bam1_core_t* core, const uint32_t* cigar);

uint8_t* bam_find_tag(const bam1_t* rec, const char tag[2]);
// The same search over the aux fields in [aux, end), wherever they lie; floor is the start of
// readable memory at or before aux (allows wider loads near end).
const uint8_t* bam_find_aux(const uint8_t* aux, const uint8_t* end, const uint8_t* floor, const char tag[2]);
void bam_append_tag(bam1_t* rec, const char tag[2], char type, int len, const uint8_t* bytes);
void bam_remove_tag(bam1_t* rec, uint8_t* valuePointer);
void bam_remove_pg_tag(bam1_t* rec);
void bam_list_tags(const bam1_t* rec, std::vector<uint8_t*>& out);
int bam_tag_int(const uint8_t* valuePointer);
char bam_tag_char(const uint8_t* valuePointer);
const char* bam_tag_string(const uint8_t* valuePointer);
void bam_format_tag(char* buf, int size, const uint8_t* fieldPointer);
bool bam_tag_less(const uint8_t* fieldA, const uint8_t* fieldB);

void bam_decode_seq(const bam1_t* rec, char* out, bool revcomp);
void bam_encode_seq(bam1_t* rec, const char* text, bool revcomp);

int bam_set_record(bam1_t* rec, const char* name, int nameLen, int flag, int tid, int pos, int end, int qual,
                   int nCigar, const uint32_t* cigar, int mtid, int mpos, int isize, int lSeq, const char* seq,
                   const char* quals, int lAux, const uint8_t* aux);
bam1_t* bam_dup_record(const bam1_t* rec);
bam1_t* bam_copy_record(bam1_t* dst, const bam1_t* src);
void bam_sync_mate_flags(uint16_t& flag, uint16_t& mateFlag);
int bam_calc_tlen(int tid1, int flag1, int pos1, int end1, int tid2, int flag2, int pos2, int end2);

// A new empty record (data null, m_data 0), and its release (data, then the record).
bam1_t* bam_init1();
void bam_destroy1(bam1_t* rec);
// Grows rec's buffer to the smallest power of two >= need; false when memory is exhausted.
bool bam_reserve_data(bam1_t* rec, int need);

void bam_free_header(bam1_header_t* h);
// Owns a header allocated with calloc (as the readers and SamHeader::makeBamHeader make them).
struct HeaderDeleter {
    void operator()(bam1_header_t* h) const {
        bam_free_header(h);
        std::free(h);
    }
};
using HeaderPtr = std::unique_ptr<bam1_header_t, HeaderDeleter>;
