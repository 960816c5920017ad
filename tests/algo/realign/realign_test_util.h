/*
 * Builds in-memory alignment records from a few plain fields, so a test needs no BAM file. The
 * cigar text is packed first, then the record is filled from it with an end computed from the same
 * operations, and a read object can be made on top of that record. Tag bytes are built separately
 * and joined with + before they go into the fields.
 */
#pragma once
// Reads and records for the realignment tests, made from SAM-like fields.

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

// The tests name only the fields that matter to them; the others keep their defaults.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace realigntest {

struct RecordDeleter {
    void operator()(bam1_t* b) const { bam_destroy1(b); }
};
using RecordPtr = std::unique_ptr<bam1_t, RecordDeleter>;

inline std::vector<uint32_t> cigar(const std::string& text) {
    std::vector<uint32_t> out;
    uint32_t n = 0;
    for (char c : text) {
        if (c >= '0' && c <= '9') {
            n = n * 10 + (uint32_t)(c - '0');
            continue;
        }
        // Length goes above the low 4 bits and the operation's index in BAM_CIGAR_STR into them:
        // "10M" gives 10 << 4 | 0 = 160. Letters must come from that string.
        out.push_back(n << 4 | (uint32_t)(std::strchr(BAM_CIGAR_STR, c) - BAM_CIGAR_STR));
        n = 0;
    }
    return out;
}

struct Fields {
    std::string name = "r";
    int flag = 0;
    int tid = 0;
    int pos = 0;
    int mapq = 60;
    std::string cigar = "";
    int mtid = -1;
    int mpos = -1;
    int isize = 0;
    std::string seq;
    std::string qual;  // raw values; empty: 30 for every base
    std::vector<uint8_t> aux;
};

inline RecordPtr record(const Fields& f) {
    RecordPtr b(bam_init1());
    const std::vector<uint32_t> c = cigar(f.cigar);
    // Only the length of seq is passed on, so a given qual must have as many bytes.
    std::string q = f.qual.empty() ? std::string(f.seq.size(), (char)30) : f.qual;
    // The end is exclusive and at least pos + 1: pos 100 with 5M2D3M gives 110, with 4S alone 101.
    const int32_t end = c.empty() ? f.pos + 1 : [&] {
        int32_t e = f.pos;
        for (uint32_t x : c)
            if (bam_cigar_type(bam_cigar_op(x)) & 2) e += (int32_t)bam_cigar_oplen(x);
        return e > f.pos ? e : f.pos + 1;
    }();
    bam_set_record(b.get(), f.name.c_str(), (int)f.name.size(), f.flag, f.tid, f.pos, end, f.mapq, (int)c.size(),
                   c.data(), f.mtid, f.mpos, f.isize, (int)f.seq.size(), f.seq.c_str(), q.c_str(), (int)f.aux.size(),
                   f.aux.data());
    return b;
}

inline std::unique_ptr<BAMRead> read(const Fields& f) {
    RecordPtr b = record(f);
    return std::unique_ptr<BAMRead>(new BAMRead(b.get(), nullptr, false, 0));
}

// Aux bytes of one integer tag of type 'C' or 'i', or a 'Z' text.
inline std::vector<uint8_t> intTag(const char* tag, char type, int v) {
    const int32_t x = v;
    std::vector<uint8_t> out(type == 'C' ? 4 : 7);
    out[0] = (uint8_t)tag[0];
    out[1] = (uint8_t)tag[1];
    out[2] = (uint8_t)type;
    if (type == 'C') out[3] = (uint8_t)v;
    else std::memcpy(out.data() + 3, &x, 4);
    return out;
}
inline std::vector<uint8_t> textTag(const char* tag, const std::string& v) {
    // Two tag bytes, the type and a closing NUL, which the zero fill supplies.
    std::vector<uint8_t> out(v.size() + 4, 0);
    out[0] = (uint8_t)tag[0];
    out[1] = (uint8_t)tag[1];
    out[2] = 'Z';
    std::memcpy(out.data() + 3, v.data(), v.size());
    return out;
}
// Argument-dependent lookup misses this for std vectors, so callers outside the namespace need a
// using.
inline std::vector<uint8_t> operator+(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    std::vector<uint8_t> out(a.size() + b.size());
    if (!a.empty()) std::memcpy(out.data(), a.data(), a.size());
    if (!b.empty()) std::memcpy(out.data() + a.size(), b.data(), b.size());
    return out;
}

inline std::string cigarText(const bam1_t* b) { return cigarToString(b->core.n_cigar, bam_get_cigar(b)); }

}  // namespace realigntest
