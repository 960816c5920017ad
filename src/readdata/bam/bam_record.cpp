/*
 * Reads, compares and edits one alignment record: a fixed core plus one heap buffer holding name,
 * cigar, packed bases, qualities and aux fields. The core's lengths give the offset of each
 * section, so they must be set before a section is addressed. Aux searches measure a field against
 * data + data_len before stepping over it, and edits keep data_len and l_aux in step. Growing the
 * buffer can move it, so pointers into a record do not outlive an append. Buffers come from malloc
 * or realloc and are released with free.
 */
#include "readdata/bam/bam_record.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include <emmintrin.h>

#include "readdata/bam/bam_seq_pack.h"

namespace {

// Integer widths share class 1, so a comparison by class treats NM:C:5 and NM:i:5 as the same
// value.
constexpr int8_t makeClass(char c) {
    switch (c) {
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I': return 1;
    case 'f': return 2;
    case 'd': return 3;
    case 'A': return 4;
    case 'Z': case 'H': return 5;
    default: return 0;
    }
}

struct ClassTable {
    int8_t v[128];
    constexpr ClassTable() : v() {
        for (int i = 0; i < 128; i++) v[i] = makeClass((char)i);
    }
};
constexpr ClassTable kClassTable;

// Codes of the complements, for text packed from its end (the plain codes are bam_seq_pack's).
struct CodeTables {
    // Indexed by a letter, gives the code whose complement is that letter: comp['T'] is the code
    // of A. Letters absent from the complement string give 0.
    int8_t comp[256];
    CodeTables() {
        memset(comp, 0, sizeof(comp));
        for (int i = 0; i < 16; i++) comp[(unsigned char)BAM_NT16_COMP_STR[i]] = (int8_t)i;
    }
};
const CodeTables kCodes;

// Smallest power of two not below n, and 1 for 0: 100 gives 128. Callers pass sizes that fit an
// int, so p cannot wrap round to 0.
size_t nextPow2(size_t n) {
    size_t p = 1;
    while (p < n) p <<= 1;
    return p;
}

// Values in the buffer have no alignment, so they are copied out rather than read through a cast
// pointer. The bytes are taken in host order, which is little-endian on the x86 targets this file
// needs for SSE2.
template <class T>
T loadLE(const uint8_t* p) {
    T v;
    memcpy(&v, p, sizeof(T));
    return v;
}

// Bytes per array element by subtype letter. 0 marks an unknown subtype, which strict validation
// refuses and the lenient walk counts as an array of 8 header bytes alone.
int elementSize(char sub) {
    switch (sub) {
    case 'A': case 'C': case 'c': return 1;
    case 's': case 'S': return 2;
    case 'i': case 'I': case 'f': case 'F': return 4;
    default: return 0;
    }
}

uint8_t* auxEnd(const bam1_t* b) { return b->data + b->data_len; }

// Whole field size by type letter for the fixed-size types; 0 for the string types, -1 for arrays,
// 3 (key and type only) for anything else.
struct FieldSizeTable {
    // Sizes include the 3 bytes of key and type, so an 'i' field is 3 + 4 = 7. Signed, because -1
    // marks arrays.
    int8_t v[256];
    constexpr FieldSizeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = 3;
        for (char t : {'A', 'a', 'C', 'c'}) v[(uint8_t)t] = 4;
        for (char t : {'S', 's'}) v[(uint8_t)t] = 5;
        for (char t : {'I', 'i', 'F', 'f'}) v[(uint8_t)t] = 7;
        for (char t : {'D', 'd'}) v[(uint8_t)t] = 11;
        for (char t : {'Z', 'z', 'H', 'h'}) v[(uint8_t)t] = 0;
        for (char t : {'B', 'b'}) v[(uint8_t)t] = -1;
    }
};
constexpr FieldSizeTable kFieldSize;

// The types a record may hold (what samtools reads): whole field size of the fixed-size ones, 0 for
// the string types, -1 for arrays, -2 for a letter that is no type.
struct ValidFieldSizeTable {
    int8_t v[256];
    constexpr ValidFieldSizeTable() : v() {
        for (int i = 0; i < 256; ++i) v[i] = -2;
        for (char t : {'A', 'C', 'c'}) v[(uint8_t)t] = 4;
        for (char t : {'S', 's'}) v[(uint8_t)t] = 5;
        for (char t : {'I', 'i', 'f'}) v[(uint8_t)t] = 7;
        v[(uint8_t)'d'] = 11;
        for (char t : {'Z', 'H'}) v[(uint8_t)t] = 0;
        v[(uint8_t)'B'] = -1;
    }
};
constexpr ValidFieldSizeTable kValidFieldSize;

// The first zero byte in [p, limit), or null. Tag strings are mostly short, where a library call
// costs more than the search; 16 bytes at a time, never reading past limit. The last string of a
// record ends near limit: when [floor, limit) holds 16 bytes (floor: a start of readable memory,
// null when unknown) its rest is looked at with one load of the 16 bytes that end at limit.
inline const uint8_t* findZero(const uint8_t* p, const uint8_t* limit, const uint8_t* floor = nullptr) {
    const __m128i zero = _mm_setzero_si128();
    while (limit - p >= 16) {
        // Bit i of the mask is set when byte i is zero, so the lowest set bit is the first zero.
        const unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)p), zero));
        if (m) return p + __builtin_ctz(m);
        p += 16;
    }
    if (p >= limit) return nullptr;
    if (floor && limit - floor >= 16) {
        // Fewer than 16 bytes remain, so q lies before p and the load also covers bytes already
        // passed. The shift drops their bits: with 5 bytes left p - q is 11, and the 5 bits that
        // remain count from p.
        const uint8_t* q = limit - 16;
        const unsigned m = (unsigned)_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128((const __m128i*)q), zero)) >>
                           (unsigned)(p - q);
        return m ? p + __builtin_ctz(m) : nullptr;
    }
    // Without a known floor a 16-byte load might touch memory outside the buffer, so the rest goes
    // byte by byte.
    for (; p < limit; ++p)
        if (!*p) return p;
    return nullptr;
}

// Size of the aux field at p, which must not reach past limit; -1 when it does. Called for every
// field of every record that is searched, so the fixed-size types take one table look-up. floor
// as for findZero.
inline int auxFieldSize(const uint8_t* p, const uint8_t* limit, const uint8_t* floor = nullptr) {
    // Key and type must be present before p[2] is read.
    if (limit - p < 3) return -1;
    const int fixed = kFieldSize.v[p[2]];
    if (fixed > 0) return fixed <= limit - p ? fixed : -1;
    if (fixed == 0) {
        // The size counts the ending zero: a Z field holding "ab" has its zero at offset 5 and
        // measures 6. A string with no zero before limit is incomplete.
        const uint8_t* z = findZero(p + 3, limit, floor);
        return z ? (int)(z - p) + 1 : -1;
    }
    // An array starts with 8 bytes: key, type, subtype and a 4-byte element count.
    if (limit - p < 8) return -1;
    int32_t n = loadLE<int32_t>(p + 4);
    // Multiplied in 64 bits, so a huge count cannot wrap into a small size that passes the check.
    // Three 's' elements give 8 + 6 = 14.
    int64_t bytes = (int64_t)(uint32_t)n * elementSize((char)p[3]);
    if (n < 0 || bytes > limit - p - 8) return -1;
    return (int)(8 + bytes);
}

// Calls f(fieldPointer) for every complete aux field of b; a field that would reach past the end of
// the data ends the walk, so a damaged record is never read out of bounds.
template <class F>
void walkAux(const bam1_t* b, F f) {
    // A record fresh from bam_init1 has no buffer yet. The callback returns false to end the walk
    // early.
    if (!b->data) return;
    uint8_t* p = bam_get_aux(b);
    uint8_t* end = auxEnd(b);
    while (p < end) {
        int n = auxFieldSize(p, end);
        if (n <= 0) return;
        if (!f(p)) return;
        p += n;
    }
}

// For callers with no error return: turns a failed reservation into an exception, with the old
// buffer still intact.
void growData(bam1_t* rec, int need) {
    if (!bam_reserve_data(rec, need)) throw std::bad_alloc();
}

}  // namespace

// The table is exported as a plain array, so its elements are spelled out from the compile-time
// one. It has 128 entries: mask a type byte with 0x7f before indexing.
const int8_t bam_aux_type_class[128] = {
#define C8(i) kClassTable.v[i], kClassTable.v[i + 1], kClassTable.v[i + 2], kClassTable.v[i + 3], \
              kClassTable.v[i + 4], kClassTable.v[i + 5], kClassTable.v[i + 6], kClassTable.v[i + 7]
    C8(0),  C8(8),  C8(16), C8(24), C8(32), C8(40), C8(48), C8(56),
    C8(64), C8(72), C8(80), C8(88), C8(96), C8(104), C8(112), C8(120)
#undef C8
};

// The smallest bin that holds all of [beg, end), tried from 16 kb windows upwards. 20000 to 20100
// lies in window 1 and gives 4682; 16000 to 17000 crosses a 16 kb border and falls to 585. The
// last base, end - 1, is what counts, so an interval ending exactly on a border stays in the
// smaller bin.
int reg2bin(uint32_t beg, uint32_t end) {
    uint32_t e = end - 1;
    if (beg >> 14 == e >> 14) return (int)(4681 + (beg >> 14));
    if (beg >> 17 == e >> 17) return (int)(585 + (beg >> 17));
    if (beg >> 20 == e >> 20) return (int)(73 + (beg >> 20));
    if (beg >> 23 == e >> 23) return (int)(9 + (beg >> 23));
    if (beg >> 26 == e >> 26) return (int)(1 + (beg >> 26));
    return 0;
}

int bam_aux_field_size(const uint8_t* p, const uint8_t* limit) { return auxFieldSize(p, limit); }

bool bam_aux_valid(const uint8_t* p, const uint8_t* end) {
    const uint8_t* found;
    return bam_aux_valid_find(p, end, nullptr, nullptr, &found);
}

// Checks the whole region in one pass and notes the first field with the given tag on the way; an
// empty region is valid. found points at the type byte, not the key. It may already be set when a
// later field makes the result false, so use it only after true.
bool bam_aux_valid_find(const uint8_t* p, const uint8_t* end, const uint8_t* floor, const char tag[2],
                        const uint8_t** found) {
    *found = nullptr;
    while (p < end) {
        if (end - p < 3) return false;
        const int fixed = kValidFieldSize.v[p[2]];
        int n;
        if (fixed > 0) {
            if (fixed > end - p) return false;
            n = fixed;
        } else if (fixed == 0) {
            const uint8_t* z = findZero(p + 3, end, floor);
            if (!z) return false;
            n = (int)(z - p) + 1;
        } else if (fixed == -1) {
            // elementSize accepts 'A' as a subtype, but it is no valid array element, so it is
            // refused here.
            if (end - p < 4 || elementSize((char)p[3]) == 0 || p[3] == 'A') return false;
            n = auxFieldSize(p, end);
            if (n <= 0) return false;
        } else {
            return false;
        }
        if (tag && !*found && p[0] == (uint8_t)tag[0] && p[1] == (uint8_t)tag[1]) *found = p + 2;
        p += n;
    }
    return true;
}

// Orders by contig, position, strand and name first, then by the remaining core fields to separate
// records that tie. Pass sameContig when the contigs are known to be equal.
int bam_compare_core(const bam1_t* a, const bam1_t* b, int sameContig, int ignoreFlags) {
    const bam1_core_t& x = a->core;
    const bam1_core_t& y = b->core;
    // Compared unsigned, so contig -1 sorts after the real contigs, as in a coordinate-sorted
    // file.
    if (!sameContig && x.tid != y.tid) return (uint32_t)x.tid < (uint32_t)y.tid ? -1 : 1;
    if (x.pos != y.pos) return x.pos - y.pos;
    bool ra = x.flag & BAM_FREVERSE, rb = y.flag & BAM_FREVERSE;
    if (ra != rb) return ra ? 1 : -1;
    int c = strcmp(bam_get_qname(a), bam_get_qname(b));
    if (c) return c;
    int fa = x.flag & ~ignoreFlags, fb = y.flag & ~ignoreFlags;
    if (fa != fb) return fa - fb;
    if (x.qual != y.qual) return x.qual - y.qual;
    if (x.mtid != y.mtid) return (uint32_t)x.mtid < (uint32_t)y.mtid ? -1 : 1;
    if (x.mpos != y.mpos) return x.mpos - y.mpos;
    // Flags have 16 bits, so this high bit of ignoreFlags masks none of them and serves as a
    // switch that leaves the template length out.
    if (!(ignoreFlags & 0x10000000) && x.isize != y.isize) return x.isize - y.isize;
    return x.bin - y.bin;
}

// Below level 1 the core alone decides; level 1 adds cigar, bases and qualities. Level 4 also
// compares tags whatever their order or integer width, while other higher levels compare the aux
// bytes as they are stored.
int bam_compare_records(const bam1_t* a, const bam1_t* b, int level, int sameContig, int ignoreFlags) {
    int r = bam_compare_core(a, b, sameContig, ignoreFlags);
    if (r || level < 1) return r;
    // Bytes from the cigar to the end of the qualities: one operation and 5 bases give 4 + 5 + 3 =
    // 12. Sizes are compared first, so memcmp stays inside both records.
    auto body = [](const bam1_t* x) { return 4 * x->core.n_cigar + x->core.l_qseq + (x->core.l_qseq + 1) / 2; };
    int sa = body(a), sb = body(b);
    if (sa != sb) return sa - sb;
    int m = memcmp(a->data + a->core.l_qname, b->data + b->core.l_qname, (size_t)sa);
    if (m || level == 1) return m;
    if (level == 4) {
        std::vector<uint8_t*> la, lb;
        bam_list_tags(a, la);
        bam_list_tags(b, lb);
        if (la.size() != lb.size()) return (int)la.size() - (int)lb.size();
        // Sorting by key lines up equal tags that the two records store in different order. Only
        // the pointer lists move, not the records.
        std::sort(la.begin(), la.end(), bam_tag_less);
        std::sort(lb.begin(), lb.end(), bam_tag_less);
        for (size_t i = 0; i < la.size(); i++) {
            const uint8_t* fa = la[i];
            const uint8_t* fb = lb[i];
            if (int t = memcmp(fa, fb, 2)) return t;
            int ca = bam_aux_type_class[fa[2] & 0x7f], cb = bam_aux_type_class[fb[2] & 0x7f];
            if (ca != cb) return ca - cb;
            int d = 0;
            if (ca == 1) d = bam_tag_int(fa + 2) - bam_tag_int(fb + 2);
            else if (ca == 4) d = (int)(char)fa[3] - (int)(char)fb[3];
            else if (ca == 5) d = strcmp((const char*)fa + 3, (const char*)fb + 3);
            if (d) return d;
        }
        return 0;
    }
    if (a->l_aux != b->l_aux) return a->l_aux - b->l_aux;
    return memcmp(bam_get_aux(a), bam_get_aux(b), (size_t)a->l_aux);
}

// The exclusive end on the reference; without reference-consuming operations it is the start
// position itself.
int32_t bam_end_pos(const bam1_core_t* core, const uint32_t* cigar) {
    int32_t end = core->pos;
    int n = core->n_cigar;
    for (int k = 0; k < n; k++) {
        uint32_t ck = bam_cigar_get(cigar, k);
        int op = bam_cigar_op(ck);
        int64_t len = bam_cigar_oplen(ck);
        if (op != BAM_CBACK) {
            if (bam_cigar_type(op) & 2) end += (int32_t)len;
            continue;
        }
        // A back operation at the very end has nothing after it to place, so it does not move the
        // end.
        if (k == n - 1) break;
        // A back operation steps over read bases, so earlier operations are walked backwards: u
        // counts read bases undone, v the reference bases they covered. For 5M2D4M6B5M at 100 the
        // end reaches 111. Undoing 6 read bases takes 4M, the 2D and 2 of the 5M, so v is 8, the
        // end returns to 103, and the last 5M makes it 108.
        int64_t u = 0, v = 0;
        bool stopped = false;
        for (int j = k - 1; j >= 0; j--) {
            uint32_t cj = bam_cigar_get(cigar, j);
            int oj = bam_cigar_op(cj);
            int64_t lj = bam_cigar_oplen(cj);
            int type = bam_cigar_type(oj);
            if (type & 1) {
                if (u + lj >= len) {
                    if (type & 2) v += len - u;
                    stopped = true;
                    break;
                }
                u += lj;
            }
            if (type & 2) v += lj;
        }
        // When the back length exceeds the read bases before it, the walk runs out and the end
        // restarts at the record's position.
        end = stopped ? end - (int32_t)v : core->pos;
    }
    return end;
}

// Every record the read source takes is searched for its read group, so this walk is kept lean:
// the key is compared before the field is measured, fixed-size fields are stepped over by the
// table alone, and only the field found is checked to lie whole inside the data.
const uint8_t* bam_find_aux(const uint8_t* aux, const uint8_t* end, const uint8_t* floor, const char tag[2]) {
    const uint8_t* p = aux;
    while (end - p >= 3) {
        if (p[0] == (uint8_t)tag[0] && p[1] == (uint8_t)tag[1])
            return auxFieldSize(p, end, floor) > 0 ? p + 2 : nullptr;
        const int fixed = kFieldSize.v[p[2]];
        if (fixed > 0) {
            // Past a field that overruns the data no further field start is known, so the search
            // ends as not found.
            if (fixed > end - p) return nullptr;
            p += fixed;
        } else if (fixed == 0) {
            const uint8_t* z = findZero(p + 3, end, floor);
            if (!z) return nullptr;
            p += z - p + 1;
        } else {
            const int n = auxFieldSize(p, end);
            if (n <= 0) return nullptr;
            p += n;
        }
    }
    return nullptr;
}

// Returns a pointer to the type byte, or null. The buffer's start serves as floor: name and cigar
// before the tags are readable, which lets the last string use the single 16-byte load.
uint8_t* bam_find_tag(const bam1_t* rec, const char tag[2]) {
    if (!rec->data) return nullptr;
    return const_cast<uint8_t*>(bam_find_aux(bam_get_aux(rec), auxEnd(rec), rec->data, tag));
}

// len covers the value bytes alone, and for a string must include its ending zero: "a" as type Z
// has len 2 and adds 5 bytes. An existing field with the same tag stays in place. bytes must not
// point into rec, whose buffer may move before the copy.
void bam_append_tag(bam1_t* rec, const char tag[2], char type, int len, const uint8_t* bytes) {
    int old = rec->data_len;
    int need = old + len + 3;
    if (rec->m_data < need) growData(rec, need);
    uint8_t* p = rec->data + old;
    p[0] = (uint8_t)tag[0];
    p[1] = (uint8_t)tag[1];
    p[2] = (uint8_t)type;
    if (len > 0) memcpy(p + 3, bytes, (size_t)len);
    rec->l_aux += len + 3;
    rec->data_len = need;
}

// Takes the type-byte pointer bam_find_tag returns; null does nothing. Later fields slide down
// over the gap, so pointers to them are stale afterwards, while the capacity stays.
void bam_remove_tag(bam1_t* rec, uint8_t* valuePointer) {
    if (!valuePointer) return;
    uint8_t* field = valuePointer - 2;
    uint8_t* end = auxEnd(rec);
    int n = bam_aux_field_size(field, end);
    if (n <= 0) n = (int)(end - field);  // a damaged last field goes whole
    memmove(field, field + n, (size_t)(end - field - n));
    rec->l_aux -= n;
    rec->data_len -= n;
}

void bam_remove_pg_tag(bam1_t* rec) {
    // Most records have no PG tag: when the two letters occur nowhere among the tags, no field
    // walk is needed to know it.
    const uint8_t* aux = bam_get_aux(rec);
    const uint8_t* end = auxEnd(rec);
    // A hit may be two letters inside another field's value, so the field walk still has to
    // confirm it.
    if (end <= aux || !memmem(aux, (size_t)(end - aux), "PG", 2)) return;
    if (uint8_t* p = bam_find_tag(rec, "PG")) bam_remove_tag(rec, p);
}

// The pointers are to each field's key, two bytes before what bam_find_tag returns. They refer
// into rec and last only as long as its buffer is unchanged.
void bam_list_tags(const bam1_t* rec, std::vector<uint8_t*>& out) {
    out.clear();
    walkAux(rec, [&](uint8_t* p) {
        out.push_back(p);
        return true;
    });
}

bool bam_tag_less(const uint8_t* fieldA, const uint8_t* fieldB) { return memcmp(fieldA, fieldB, 2) < 0; }

// v points at the type byte. A null pointer or a non-integer type gives 0, so a caller that must
// tell a missing tag from a zero has to test the pointer itself.
int bam_tag_int(const uint8_t* v) {
    if (!v) return 0;
    switch (v[0]) {
    case 'C': return v[1];
    case 'c': return (int8_t)v[1];
    case 'S': return loadLE<uint16_t>(v + 1);
    case 's': return loadLE<int16_t>(v + 1);
    case 'I': case 'i': return loadLE<int32_t>(v + 1);
    default: return 0;
    }
}

char bam_tag_char(const uint8_t* v) { return v && v[0] == 'A' ? (char)v[1] : 0; }

const char* bam_tag_string(const uint8_t* v) {
    return v && (v[0] == 'Z' || v[0] == 'H') ? (const char*)v + 1 : nullptr;
}

// Takes a pointer to the key, not the type byte. Integer widths all print as type i, as SAM text
// has them, and arrays print only a dash. Output is cut to size; an unknown type leaves buf
// untouched.
void bam_format_tag(char* buf, int size, const uint8_t* f) {
    char t1 = (char)f[0], t2 = (char)f[1], T = (char)f[2];
    const uint8_t* v = f + 2;
    switch (T) {
    case 'A': snprintf(buf, (size_t)size, "%c%c:%c:%c", t1, t2, T, (char)f[3]); break;
    case 'c': case 'C': case 's': case 'S': case 'i': case 'I':
        snprintf(buf, (size_t)size, "%c%c:i:%d", t1, t2, bam_tag_int(v));
        break;
    case 'f': snprintf(buf, (size_t)size, "%c%c:%c:%f", t1, t2, T, (double)loadLE<float>(f + 3)); break;
    case 'd': snprintf(buf, (size_t)size, "%c%c:%c:%lf", t1, t2, T, loadLE<double>(f + 3)); break;
    case 'Z': case 'H': snprintf(buf, (size_t)size, "%c%c:%c:%s", t1, t2, T, (const char*)f + 3); break;
    case 'B': snprintf(buf, (size_t)size, "%c%c:%c:-", t1, t2, T); break;
    default: break;
    }
}

// revcomp takes effect only on records flagged reverse, whose bases are stored in reference
// direction; the result is then the read as sequenced. Stored ACG comes out as CGT. That branch
// writes exactly n letters and no ending zero.
void bam_decode_seq(const bam1_t* rec, char* out, bool revcomp) {
    const uint8_t* s = bam_get_seq(rec);
    int n = rec->core.l_qseq;
    if (revcomp && (rec->core.flag & BAM_FREVERSE)) {
        for (int i = 0; i < n; i++) out[n - 1 - i] = BAM_NT16_COMP_STR[bam_seqi(s, i)];
    } else {
        unpackBases(out, s, n);
    }
}

// The inverse of bam_decode_seq. Name length, cigar count, sequence length and flag must already
// be set in the core, since they give the target's place, size and direction.
void bam_encode_seq(bam1_t* rec, const char* text, bool revcomp) {
    uint8_t* s = bam_get_seq(rec);
    const int n = rec->core.l_qseq;
    const bool rc = revcomp && (rec->core.flag & BAM_FREVERSE);
    if (!rc) {
        packBases(s, text, n);
        return;
    }
    const int8_t* table = kCodes.comp;
    // Two bases make one byte, the first in the high half; an odd last base leaves the low half 0.
    // Reversed text is read from its end.
    auto code = [&](int i) { return (uint8_t)table[(unsigned char)text[n - 1 - i]]; };
    int i = 0;
    // For the text CGT, T and G pack as the codes of A and C into 0x12, and the odd C as the code
    // of G into 0x40.
    for (; i + 1 < n; i += 2) s[i >> 1] = (uint8_t)(code(i) << 4 | code(i + 1));
    if (i < n) s[i >> 1] = (uint8_t)(code(i) << 4);
}

// Fills a record from separate parts, reusing its buffer when large enough. Returns -1, with the
// record unchanged, when a part does not fit its field or memory runs out. Bases are taken in
// stored direction, never reversed.
int bam_set_record(bam1_t* rec, const char* name, int nameLen, int flag, int tid, int pos, int end, int qual,
                   int nCigar, const uint32_t* cigar, int mtid, int mpos, int isize, int lSeq, const char* seq,
                   const char* quals, int lAux, const uint8_t* aux) {
    // Summed in 64 bits so the limit check sees the true size. Name "r1", one operation, 5 bases
    // and no tags need 2 + 1 + 4 + 3 + 5 = 15.
    int64_t need = (int64_t)nameLen + 1 + 4LL * nCigar + (lSeq + 1) / 2 + lSeq + lAux;
    // The name length with its zero is kept in 8 bits, the cigar count in 16.
    if (need > INT32_MAX || nameLen > 254 || nCigar > 0xffff) return -1;
    if (rec->m_data < need && !bam_reserve_data(rec, (int)need)) return -1;
    bam1_core_t& c = rec->core;
    c.tid = tid;
    c.pos = pos;
    c.flag = (uint16_t)flag;
    c.qual = (uint8_t)qual;
    c.n_cigar = (uint16_t)nCigar;
    c.l_qseq = lSeq;
    c.mtid = mtid;
    c.mpos = mpos;
    c.isize = isize;
    c.l_qname = (uint8_t)(nameLen + 1);
    // A read without coordinate, pos -1 and end 0, gives 266824, which the 16-bit field cuts to
    // 4680, the usual BAM bin for such reads.
    c.bin = (uint16_t)reg2bin((uint32_t)pos, (uint32_t)end);
    rec->l_aux = lAux;
    rec->data_len = (int)need;
    // From here the section addresses depend on the core fields set above.
    uint8_t* p = rec->data;
    memcpy(p, name, (size_t)nameLen);
    p[nameLen] = 0;
    if (nCigar > 0) memcpy(bam_get_cigar(rec), cigar, 4 * (size_t)nCigar);
    if (lSeq > 0) bam_encode_seq(rec, seq, false);
    // Without qualities the bytes become 0xff, BAM's mark for absent ones.
    if (quals) memcpy(bam_get_qual(rec), quals, (size_t)lSeq);
    else memset(bam_get_qual(rec), 0xff, (size_t)lSeq);
    if (lAux > 0) memcpy(bam_get_aux(rec), aux, (size_t)lAux);
    return 0;
}

bam1_t* bam_init1() { return (bam1_t*)calloc(1, sizeof(bam1_t)); }

void bam_destroy1(bam1_t* rec) {
    if (!rec) return;
    free(rec->data);
    free(rec);
}

// Ensures room for need bytes in total, not in addition. Growing by powers of two keeps repeated
// appends from reallocating each time; on failure the old buffer stays valid and owned by rec.
bool bam_reserve_data(bam1_t* rec, int need) {
    if (rec->m_data >= need) return true;
    size_t cap = nextPow2((size_t)need);
    uint8_t* d = (uint8_t*)realloc(rec->data, cap);
    if (!d) return false;
    rec->data = d;
    // A need above 2^30 rounds up to 2^31, which an int cannot hold, so the recorded capacity is
    // clamped below the real one.
    rec->m_data = cap > (size_t)INT32_MAX ? INT32_MAX : (int)cap;
    return true;
}

// A deep copy that the caller releases with bam_destroy1. Its buffer is exactly as large as the
// data, so the first append to it reallocates.
bam1_t* bam_dup_record(const bam1_t* rec) {
    bam1_t* d = bam_init1();
    if (!d) throw std::bad_alloc();
    d->core = rec->core;
    d->l_aux = rec->l_aux;
    d->data_len = rec->data_len;
    d->m_data = rec->data_len;
    if (rec->data_len > 0) {
        d->data = (uint8_t*)malloc((size_t)rec->data_len);
        if (!d->data) {
            free(d);
            throw std::bad_alloc();
        }
        memcpy(d->data, rec->data, (size_t)rec->data_len);
    }
    return d;
}

// Overwrites dst and keeps its buffer when that is large enough, which suits records reused in a
// loop.
bam1_t* bam_copy_record(bam1_t* dst, const bam1_t* src) {
    if (dst == src) return dst;
    if (dst->m_data < src->data_len) {
        // The old contents are overwritten: a fresh buffer saves realloc's copy of them.
        const size_t cap = nextPow2((size_t)src->data_len);
        auto* d = (uint8_t*)malloc(cap);
        // Allocated before the old buffer is freed, so a failure leaves dst as it was.
        if (!d) throw std::bad_alloc();
        free(dst->data);
        dst->data = d;
        dst->m_data = cap > (size_t)INT32_MAX ? INT32_MAX : (int)cap;
    }
    if (src->data_len > 0) memcpy(dst->data, src->data, (size_t)src->data_len);
    dst->core = src->core;
    dst->l_aux = src->l_aux;
    dst->data_len = src->data_len;
    return dst;
}

// Copies each read's own unmapped and reverse bits into the other's mate bits. Only mate bits are
// written and only own bits read, so the order of the four steps does not matter.
void bam_sync_mate_flags(uint16_t& flag, uint16_t& mateFlag) {
    auto setBit = [](uint16_t& w, uint16_t bit, bool on) { w = on ? (uint16_t)(w | bit) : (uint16_t)(w & ~bit); };
    setBit(mateFlag, BAM_FMUNMAP, flag & BAM_FUNMAP);
    setBit(flag, BAM_FMUNMAP, mateFlag & BAM_FUNMAP);
    setBit(mateFlag, BAM_FMREVERSE, flag & BAM_FREVERSE);
    setBit(flag, BAM_FMREVERSE, mateFlag & BAM_FREVERSE);
}

// The signed distance between the reads' 5' ends, both included; 0 when either is unmapped, the
// contigs differ or the ends coincide. Ends are exclusive, hence end - 1 for a reverse read. A
// forward read at 100 and a reverse mate ending at 350 give 349 - 100 + 1 = 250, and -250 with the
// reads swapped.
int bam_calc_tlen(int tid1, int flag1, int pos1, int end1, int tid2, int flag2, int pos2, int end2) {
    if ((flag1 & BAM_FUNMAP) || (flag2 & BAM_FUNMAP) || tid1 != tid2) return 0;
    int p1 = (flag1 & BAM_FREVERSE) ? end1 - 1 : pos1;
    int p2 = (flag2 & BAM_FREVERSE) ? end2 - 1 : pos2;
    int d = p2 - p1;
    return d > 0 ? d + 1 : d < 0 ? d - 1 : 0;
}

// Frees what the header owns but not h itself, which stays with the caller. The pointers are
// cleared, so a second call finds nothing left to free.
void bam_free_header(bam1_header_t* h) {
    if (!h) return;
    if (h->target_name) {
        for (int i = 0; i < h->n_targets; i++) free(h->target_name[i]);
        free(h->target_name);
        free(h->target_len);
    }
    free(h->text);
    h->target_name = nullptr;
    h->target_len = nullptr;
    h->text = nullptr;
}
