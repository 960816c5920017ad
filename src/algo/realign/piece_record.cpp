#include "algo/realign/piece_record.h"

#include <cstring>
#include <new>

#include "readdata/bam/bam_record.h"

int refLength(const uint32_t* cigar, int n) {
    int len = 0;
    for (int i = 0; i < n; ++i)
        if (bam_cigar_type(bam_cigar_op(cigar[i])) & 2) len += (int)bam_cigar_oplen(cigar[i]);
    return len;
}

namespace {

// The record a piece is assembled in; its buffer goes to the piece, a fresh one comes back.
struct Scratch {
    bam1_t* rec = bam_init1();
    ~Scratch() { bam_destroy1(rec); }
};

}  // namespace

std::unique_ptr<Read> pieceFromRecord(Read* source, Locus position, const uint32_t* cigar, int count, int offset,
                                      int length) {
    auto* bamRead = dynamic_cast<BAMRead*>(source);
    if (!bamRead) return nullptr;
    const bam1_t& src = bamRead->record();
    const char* bases = source->getBases();
    if (!bases) return nullptr;
    thread_local Scratch scratch;
    bam1_t* rec = scratch.rec;
    if (!rec) throw std::bad_alloc();
    const char* name = bam_get_qname(&src);
    const int nameLen = (int)std::strlen(name);
    // Room for the record and, after it, the piece's decoded bases: the piece then takes the
    // buffer as it is.
    const int64_t need = (int64_t)nameLen + 1 + 4LL * count + (length + 1) / 2 + length + src.l_aux + length;
    if (need > INT32_MAX || !bam_reserve_data(rec, (int)need)) throw std::bad_alloc();
    const int end = (int)position + refLength(cigar, count);
    if (bam_set_record(rec, name, nameLen, source->flag, source->tid, (int)position, end, src.core.qual, count, cigar,
                       source->mtid, src.core.mpos, src.core.isize, length, bases + offset,
                       (const char*)bam_get_qual(&src) + offset, src.l_aux, bam_get_aux(&src)) < 0)
        throw std::bad_alloc();
    bam_remove_pg_tag(rec);
    return std::make_unique<BAMRead>(rec, source->readGroup, false, 0, BAMRead::TakeData{});
}
