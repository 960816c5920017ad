/*
 * Sorts reads by position, updates the mate fields of pairs and hands the finished records to a
 * sink. The map owned holds the entries, while buffer and forMateMatching hold plain pointers into
 * it, so an entry lives until it is written and no awaited mate needs it. addRead matches a read
 * with an earlier one of its name, buffers it, and on every thousandth buffered read writes the
 * front of the buffer as far as the distances allow. init comes first, reset starts a shard, and
 * flushAtShardEnd must run before the next reset, which drops unwritten entries.
 */
#include "algo/realign/realign_mate_fixer.h"

#include <cstring>
#include <new>
#include <vector>

#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

namespace {

// The 64-bit parameters hold both signed fields and values cast to uint32_t without a change of
// sign.
int cmp(int64_t a, int64_t b) { return a < b ? -1 : a > b ? 1 : 0; }

std::string cigarText(const bam1_t* b) {
    std::string s;
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const uint32_t c = bam_cigar_get(bam_get_cigar(b), i);
        s += std::to_string(bam_cigar_oplen(c));
        s += BAM_CIGAR_STR[bam_cigar_op(c)];
    }
    return s;
}

// Sums the operations that consume reference bases: 10S40M2D50M gives 92. A read without such
// operations counts as 1, so the range its bin is computed from is not empty.
int alignedLength(const bam1_t* b) {
    int n = 0;
    for (int i = 0; i < b->core.n_cigar; ++i) {
        const uint32_t c = bam_cigar_get(bam_get_cigar(b), i);
        if (bam_cigar_type(bam_cigar_op(c)) & 2) n += (int)bam_cigar_oplen(c);
    }
    return n > 0 ? n : 1;
}

// The 0-based aligned base where sequencing began: pos on the forward strand, the last aligned
// base on the reverse strand. Clipped bases are not added.
int fivePrime(const bam1_t* b) {
    return (b->core.flag & BAM_FREVERSE) ? bam_end_pos(&b->core, bam_get_cigar(b)) - 1 : b->core.pos;
}

void printEntry(FILE* f, const char* what, const MateFixEntry& e) {
    std::fprintf(f, "%s%s\t%d\t%d\t%d\t%s\t%d\t%d\n", what, e.name(), e.record->core.flag, e.position + 1,
                 e.record->core.qual, cigarText(e.record).c_str(), e.matePosition + 1, e.templateLength);
}

}  // namespace

// Copies the fields that pairing may change, so that a borrowed record can stay untouched.
MateFixEntry::MateFixEntry(bam1_t* rec, bool owns)
    : record(rec), position(rec->core.pos), matePosition(rec->core.mpos), templateLength(rec->core.isize),
      bin(rec->core.bin), ownsRecord(owns) {}

MateFixEntry::~MateFixEntry() {
    if (ownsRecord) bam_destroy1(record);
}

// After the copy, a pointer obtained earlier from name() still refers to the old record, not to
// this entry's.
void MateFixEntry::ownCopy() {
    if (ownsRecord) return;
    bam1_t* copy = bam_dup_record(record);
    if (!copy) throw std::bad_alloc();
    record = copy;
    ownsRecord = true;
}

// Reads positions, cigars and qualities from the two records but leaves the results in the
// entries; writeOut stores them later. With one read unmapped, the mapped one ends up without MC
// and MQ, since its mate has no alignment to describe.
void MateFixEntry::pairWith(MateFixEntry& b) {
    MateFixEntry& a = *this;
    a.mateFixed = b.mateFixed = true;
    const bool au = a.record->core.flag & BAM_FUNMAP, bu = b.record->core.flag & BAM_FUNMAP;
    if (au && bu) {
        a.noMateQual = b.noMateQual = true;
    } else if (au || bu) {
        // The unmapped read is placed at its mapped mate.
        MateFixEntry& u = au ? a : b;
        MateFixEntry& m = au ? b : a;
        const int p = m.record->core.pos;
        u.position = u.matePosition = p;
        m.matePosition = p;
        u.bin = (uint16_t)reg2bin((uint32_t)p, (uint32_t)(p + alignedLength(u.record)));
        u.mateCigar = cigarText(m.record);
        u.mateMapQ = m.record->core.qual;
        m.noMateQual = true;
        m.mateCigar.clear();
    } else {
        a.matePosition = b.record->core.pos;
        b.matePosition = a.record->core.pos;
        a.mateCigar = cigarText(b.record);
        b.mateCigar = cigarText(a.record);
        a.mateMapQ = b.record->core.qual;
        b.mateMapQ = a.record->core.qual;
    }
    // The length runs between the two 5' ends, both included, and is positive for the leftmost.
    // Ends at 100 and 299 give 299 - 100 + 1 = 200 for the first and -200 for the other; equal
    // ends give 1 and -1.
    if (!au && !bu && a.record->core.tid == b.record->core.tid) {
        const int a5 = fivePrime(a.record), b5 = fivePrime(b.record);
        a.templateLength = b5 >= a5 ? b5 - a5 + 1 : b5 - a5 - 1;
        b.templateLength = -a.templateLength;
    } else {
        a.templateLength = b.templateLength = 0;
    }
}

// The position compared is the entry's, not the record's, so an entry must leave the buffer before
// its position changes.
int compareMateFixEntries(const MateFixEntry& x, const MateFixEntry& y) {
    const bam1_core_t &a = x.record->core, &b = y.record->core;
    // Unsigned comparison turns a contig of -1 into 4294967295, which sorts it last.
    if (int c = cmp((uint32_t)a.tid, (uint32_t)b.tid)) return c;
    if (int c = cmp(x.position, y.position)) return c;
    if (int c = cmp(a.flag & BAM_FREVERSE, b.flag & BAM_FREVERSE)) return c;
    if (int c = std::strcmp(x.name(), y.name())) return c < 0 ? -1 : 1;
    if (int c = cmp(a.flag, b.flag)) return c;
    if (int c = cmp(a.qual, b.qual)) return c;
    if (int c = cmp((uint32_t)a.mtid, (uint32_t)b.mtid)) return c;
    if (int c = cmp(x.matePosition, y.matePosition)) return c;
    if (int c = cmp(x.templateLength, y.templateLength)) return c;
    if (int c = cmp(x.bin, y.bin)) return c;
    // Bytes of cigar, packed sequence and qualities, which lie one after another in the record:
    // one operation and 5 bases take 4 + 3 + 5 = 12. Unequal sizes are settled first, so memcmp
    // stays inside both records.
    const int la = 4 * a.n_cigar + (a.l_qseq + 1) / 2 + a.l_qseq, lb = 4 * b.n_cigar + (b.l_qseq + 1) / 2 + b.l_qseq;
    if (int c = cmp(la, lb)) return c;
    const int m = std::memcmp(bam_get_cigar(x.record), bam_get_cigar(y.record), (size_t)la);
    return m < 0 ? -1 : m > 0 ? 1 : 0;
}

// A limit of 0 or less turns pairing off; reads are then only sorted and written.
void RealignMateFixer::init(Sink s, int insertSizeLimit, int distance, size_t limitEntries) {
    sink = std::move(s);
    limit = insertSizeLimit;
    emitDistance = distance;
    bufferLimit = limitEntries;
}

void RealignMateFixer::reset(Locus p, Locus start, Locus end) {
    buffer.clear();
    forMateMatching.clear();
    owned.clear();
    lastMateFixLoc = p;
    added = 0;
    lastForcedFlush = -1;
    shardStart = start;
    shardEnd = end;
}

// Decides both whether a read waits for its mate and whether emission is held back for it. The
// template length tested is the record's own, bounds included: with a limit of 3000, -3000 passes
// and 3001 does not.
bool RealignMateFixer::wouldRegister(const MateFixEntry& e) const {
    if (limit <= 0) return false;
    const bam1_core_t& c = e.record->core;
    if ((c.flag & (BAM_FPAIRED | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) != BAM_FPAIRED) return false;
    if ((c.flag & (BAM_FUNMAP | BAM_FMUNMAP)) == (BAM_FUNMAP | BAM_FMUNMAP)) return false;
    if (!(c.flag & BAM_FMUNMAP) && c.mtid != c.tid) return false;
    return c.isize >= -limit && c.isize <= limit;
}

// Ends the wait under this name. An entry already written is held only by its registration, so it
// is freed here and pointers to it become invalid; one still in the buffer lives on.
void RealignMateFixer::eraseMate(const std::string& name) {
    auto it = forMateMatching.find(name);
    if (it == forMateMatching.end()) return;
    MateFixEntry* e = it->second;
    forMateMatching.erase(it);
    if (e->kept) release(e);
}

// The caller must not use e afterwards, as it may be freed here. An entry outside the shard skips
// the sink but can still be kept for its mate.
void RealignMateFixer::writeOut(MateFixEntry* e) {
    auto it = forMateMatching.find(e->name());
    const bool keep = it != forMateMatching.end() && it->second == e;
    e->ownCopy();
    if (trace) printEntry(trace, "writeOut read:", *e);
    if ((uint32_t)e->position >= shardStart && (uint32_t)e->position < shardEnd) {
        bam1_t* b = e->record;
        if (e->mateFixed) {
            b->core.pos = e->position;
            b->core.mpos = e->matePosition;
            b->core.isize = e->templateLength;
            b->core.bin = e->bin;
            // Old tags go first, so a value from before the realignment cannot remain beside or
            // instead of the new one.
            if (uint8_t* p = bam_find_tag(b, "MC")) bam_remove_tag(b, p);
            if (!e->mateCigar.empty())
                bam_append_tag(b, "MC", 'Z', (int)e->mateCigar.size() + 1, (const uint8_t*)e->mateCigar.c_str());
            if (uint8_t* p = bam_find_tag(b, "MQ")) bam_remove_tag(b, p);
            if (!e->noMateQual) bam_append_tag(b, "MQ", 'C', 1, &e->mateMapQ);
        }
        bam_remove_pg_tag(b);
        sink(b);
    }
    // A written read that is still registered stays alive, because its mate will take position,
    // cigar and quality from its record.
    if (keep) e->kept = true;
    else release(e);
}

void RealignMateFixer::addRead(std::unique_ptr<MateFixEntry> entry, bool canFlush) {
    // Output has already moved past this position, so the entry is dropped and freed.
    if ((uint32_t)entry->position < lastMateFixLoc) return;
    MateFixEntry* e = entry.get();
    owned.emplace(e, std::move(entry));
    if (trace) {
        printEntry(trace, "addRead for read:", *e);
        std::fprintf(trace, " isModified:%c canFlush:%c\n", e->isModified ? 't' : 'f', canFlush ? 't' : 'f');
    }
    // A full buffer is written out whole, whatever the distances. Unmodified reads then stop
    // waiting for their mates, while modified ones stay registered so that a later mate still
    // learns their new alignment.
    if (canFlush && buffer.size() >= bufferLimit) {
        int last = -1;
        for (MateFixEntry* b : buffer) {
            b->inBuffer = false;
            last = b->position;
            writeOut(b);
        }
        if (last != -1) lastForcedFlush = last;
        buffer.clear();
        for (auto it = forMateMatching.begin(); it != forMateMatching.end();) {
            MateFixEntry* m = it->second;
            if (m->isModified) {
                ++it;
                continue;
            }
            it = forMateMatching.erase(it);
            if (m->kept) release(m);
        }
    }
    // With mate fixing off the reads still pass the buffer: realigned reads arrive a little out of
    // order, and written at once they would leave the part unsorted or fall behind the
    // emission point and be lost.
    const bam1_core_t& c = e->record->core;
    if (limit > 0 && (c.flag & (BAM_FPAIRED | BAM_FSECONDARY | BAM_FSUPPLEMENTARY)) == BAM_FPAIRED) {
        auto it = forMateMatching.find(e->name());
        if (it != forMateMatching.end()) {
            MateFixEntry* m = it->second;
            const bool thisUnmapped = c.flag & BAM_FUNMAP, mateUnmapped = m->record->core.flag & BAM_FUNMAP;
            if (thisUnmapped && mateUnmapped) {
            } else if (thisUnmapped) {
                // If the mapped mate has already been written, the unmapped read keeps its own
                // position and mate fields.
                if (m->inBuffer) m->pairWith(*e);
            } else if (!mateUnmapped) {
                // The mate may be written already; its record is still held, and only the new
                // read's output gains from the pairing.
                m->pairWith(*e);
            } else if (m->inBuffer) {
                // The unmapped mate moves to this read's position: sort it again.
                for (auto b = buffer.lower_bound(m); b != buffer.end(); ++b)
                    if (*b == m) {
                        // Erasing by key would also remove other entries that compare equal.
                        buffer.erase(b);
                        break;
                    }
                m->ownCopy();
                m->pairWith(*e);
                buffer.insert(m);
            } else {
                m->pairWith(*e);
            }
            eraseMate(e->name());
        } else if (wouldRegister(*e)) {
            forMateMatching.emplace(e->name(), e);
        }
    }
    // Comes after the pairing, which can move an unmapped read, so that it is sorted by its final
    // position.
    buffer.insert(e);
    e->inBuffer = true;
    if (++added % 1000 != 0 || buffer.empty()) return;
    const int64_t cur = e->record->core.pos;
    while (!buffer.empty()) {
        MateFixEntry* l = *buffer.begin();
        // With a distance of 200 and a mate at 5000, the read waits until the input passes 5400.
        // Stopping at the first read that must wait, rather than skipping it, keeps the order.
        if (wouldRegister(*l) && cur <= (int64_t)l->matePosition + 2 * emitDistance) break;
        if (cur <= (int64_t)l->position + 2 * emitDistance) break;
        // Only the entry registered under the name gives up its wait: a supplementary or
        // secondary record written here must not cancel its primary's.
        auto it = forMateMatching.find(l->name());
        if (it != forMateMatching.end() && it->second == l) eraseMate(l->name());
        // Raises the bound tested at the top of addRead, so no read from before this position is
        // accepted any more.
        lastMateFixLoc = (uint32_t)l->position;
        buffer.erase(buffer.begin());
        l->inBuffer = false;
        writeOut(l);
    }
}

// Entries still waiting for a mate stay in owned after being written, until reset clears them.
void RealignMateFixer::flushAtShardEnd() {
    if (trace) std::fprintf(trace, "flush at shard end\n");
    std::vector<MateFixEntry*> all(buffer.begin(), buffer.end());
    buffer.clear();
    for (MateFixEntry* e : all) {
        e->inBuffer = false;
        writeOut(e);
    }
}
