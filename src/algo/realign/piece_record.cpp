/*
 * Turns a stretch of a read's packed BAM record into a new record and hands that record's buffer
 * to a PieceRead, so the bases are never decoded on the way. pieceFromRecord assembles the record
 * in a scratch kept per thread, sized so that the decoded letters also fit behind the data. The
 * PieceRead constructor takes that buffer and leaves the scratch an empty record for the next
 * piece, and getBases fills the spare room on first use.
 */
#include "algo/realign/piece_record.h"

#include <cstring>
#include <new>
#include <typeinfo>

#include "readdata/bam/bam_record.h"
#include "readdata/reads/read_recycle_bin.h"

// Bit 2 of the cigar type marks elements that use up reference, so 10S40M100N50M5S gives 190:
// clips and insertions add nothing.
int refLength(const uint32_t* cigar, int n) {
    int len = 0;
    for (int i = 0; i < n; ++i)
        if (bam_cigar_type(bam_cigar_op(cigar[i])) & 2) len += (int)bam_cigar_oplen(cigar[i]);
    return len;
}

// An odd offset starts in the low half of a byte. With offset 3 and length 3, s is byte 1, to[0]
// joins codes 3 and 4, and the odd tail to[1] takes code 5 from the low half of byte 2.
void copyPackedBases(const uint8_t* from, int offset, int length, uint8_t* to) {
    if (length <= 0) return;
    const uint8_t* s = from + offset / 2;
    const int pairs = length / 2;
    if (offset % 2 == 0) {
        std::memcpy(to, s, (size_t)pairs);
        if (length % 2) to[pairs] = (uint8_t)(s[pairs] & 0xf0);
        return;
    }
    // Every code sits in the other half of its byte: each byte is made of two neighbours' halves.
    for (int i = 0; i < pairs; ++i) to[i] = (uint8_t)(s[i] << 4 | s[i + 1] >> 4);
    if (length % 2) to[pairs] = (uint8_t)(s[pairs] << 4);
}

// ----- the piece read

PieceRead::PieceRead(bam1_t* src, const ReadGroupInfo* rg) {
    readGroup = rg;
    rec.core = src->core;
    const int need = src->data_len + src->core.l_qseq > 0 ? src->data_len + src->core.l_qseq : 1;
    if (src->data && src->m_data >= need) {
        int capacity = src->m_data;
        uint8_t* fresh = ReadRecycleBin::takeBuffer(capacity, &capacity);
        rec.data = src->data;
        rec.m_data = src->m_data;
        src->data = fresh;
        src->m_data = capacity;
    } else {
        rec.data = ReadRecycleBin::takeBuffer(need, &rec.m_data);
        if (src->data_len > 0) std::memcpy(rec.data, src->data, (size_t)src->data_len);
    }
    rec.data_len = src->data_len;
    rec.l_aux = src->l_aux;
    // The lengths go to zero so that src reads as an empty record, whichever buffer it now holds;
    // rec.core was copied earlier and keeps the real counts.
    src->data_len = 0;
    src->l_aux = 0;
    src->core.n_cigar = 0;
    src->core.l_qname = 0;
    src->core.l_qseq = 0;
    takeFields(&rec);
}

PieceRead::~PieceRead() { ReadRecycleBin::giveBuffer(rec.data, rec.m_data); }

void* PieceRead::operator new(size_t n) { return ReadRecycleBin::takeObject(n); }

void PieceRead::operator delete(void* p, size_t n) { ReadRecycleBin::giveObject(p, n); }

const char* PieceRead::getBases() {
    if (!bases) {
        // The room behind the data, which every piece's buffer keeps for this.
        char* out = (char*)rec.data + rec.data_len;
        // The letters lie in rec.data itself, so bases holds only while that buffer stays in place
        // and nothing is written behind data_len.
        bam_decode_seq(&rec, out, false);
        bases = out;
    }
    return bases;
}

void PieceRead::toBam(bam1_t* out) {
    out->core = rec.core;
    out->core.tid = tid;
    out->core.mtid = mtid;
    out->core.flag = flag;
    if (out->m_data < rec.data_len && !bam_reserve_data(out, rec.data_len)) throw std::bad_alloc();
    if (rec.data_len > 0) std::memcpy(out->data, rec.data, (size_t)rec.data_len);
    out->data_len = rec.data_len;
    out->l_aux = rec.l_aux;
}

// ----- made from the source's record

namespace {

// The record a piece is assembled in; its buffer goes to the piece, a fresh one comes back.
struct Scratch {
    bam1_t* rec = bam_init1();
    ~Scratch() { bam_destroy1(rec); }
};

}  // namespace

const bam1_t* recordOf(Read* read) {
    // The exact types only: a class derived from either may hold its bases elsewhere.
    const std::type_info& type = typeid(*read);
    if (type == typeid(PieceRead)) return &static_cast<PieceRead*>(read)->record();
    if (type == typeid(BAMRead)) return &static_cast<BAMRead*>(read)->record();
    return nullptr;
}

// The result starts at base from and may point into the read instead of buf, so use the returned
// pointer. Decoding from the record leaves read->bases unset.
const char* basesOf(Read* read, int from, int n, char* buf) {
    if (read->bases) return read->bases + from;
    const bam1_t* rec = recordOf(read);
    if (!rec) return read->getBases() + from;
    const uint8_t* seq = bam_get_seq(rec);
    for (int i = 0; i < n; ++i) buf[i] = BAM_NT16_STR[bam_seqi(seq, from + i)];
    return buf;
}

std::unique_ptr<PieceRead> pieceFromRecord(Read* source, Locus position, const uint32_t* cigar, int count,
                                           int offset, int length) {
    const bam1_t* found = recordOf(source);
    if (!found) return nullptr;
    const bam1_t& src = *found;
    if (offset < 0 || length < 0 || offset + length > src.core.l_qseq) return nullptr;
    thread_local Scratch scratch;
    bam1_t* rec = scratch.rec;
    if (!rec) throw std::bad_alloc();
    const char* name = bam_get_qname(&src);
    const int nameLen = (int)std::strlen(name);
    // l_qname is one byte and counts the closing NUL, so 254 letters are the longest name that
    // fits; n_cigar has 16 bits.
    if (nameLen > 254 || count > 0xffff) return nullptr;
    // Room for the record and, after it, the piece's decoded bases: the piece then takes the
    // buffer as it is.
    const int64_t dataLen = (int64_t)nameLen + 1 + 4LL * count + (length + 1) / 2 + length + src.l_aux;
    // A 9-letter name, 3 cigar elements, 50 bases and 20 tag bytes make 9 + 1 + 12 + 25 + 50 + 20
    // = 117, so 167 bytes are reserved.
    if (dataLen + length > INT32_MAX || !bam_reserve_data(rec, (int)(dataLen + length))) throw std::bad_alloc();
    // The counts in the core must be set before the copies below, because the bam_get_ accessors
    // find their places in the data from them.
    bam1_core_t& c = rec->core;
    c.tid = source->tid;
    c.pos = (int32_t)position;
    c.flag = source->flag;
    c.qual = src.core.qual;
    c.n_cigar = (uint16_t)count;
    c.l_qseq = length;
    c.mtid = source->mtid;
    c.mpos = src.core.mpos;
    c.isize = src.core.isize;
    c.l_qname = (uint8_t)(nameLen + 1);
    c.bin = (uint16_t)reg2bin((uint32_t)position, (uint32_t)((int)position + refLength(cigar, count)));
    rec->l_aux = src.l_aux;
    rec->data_len = (int)dataLen;
    std::memcpy(rec->data, name, (size_t)nameLen + 1);
    if (count > 0) std::memcpy(bam_get_cigar(rec), cigar, 4 * (size_t)count);
    copyPackedBases(bam_get_seq(&src), offset, length, bam_get_seq(rec));
    std::memcpy(bam_get_qual(rec), bam_get_qual(&src) + offset, (size_t)length);
    if (src.l_aux > 0) std::memcpy(bam_get_aux(rec), bam_get_aux(&src), (size_t)src.l_aux);
    // A piece has no "PG" to drop.
    if (typeid(*source) != typeid(PieceRead)) bam_remove_pg_tag(rec);
    return std::make_unique<PieceRead>(rec, source->readGroup);
}
