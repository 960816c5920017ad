/*
 * Cuts a read at its N elements into one record per section and hard-clips short ends that run
 * into an intron another read shows. The cutting walks the cigar, builds a record for each section
 * worth writing and hands pieces and junctions to the manager when there is one. Either may arrive
 * first: a new piece is checked against the known junctions, a new junction against the pieces
 * already held. A failed check narrows the piece's clip bounds and rebuilds its record at once, so
 * later checks see the shortened piece. The manager must be reset for each window, and NM is
 * recounted only when the records are final.
 */
#include "algo/realign/exoncut_pieces.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "algo/realign/piece_record.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"

namespace {

constexpr uint32_t kH = BAM_CHARD_CLIP;

int opOf(uint32_t e) { return bam_cigar_op(e); }
int lenOf(uint32_t e) { return (int)bam_cigar_oplen(e); }
// BAM packs an element as the length above a four-bit operation code.
uint32_t element(int len, int op) { return (uint32_t)len << 4 | (uint32_t)op; }
// In the type bits, 2 marks operations that advance on the reference (M, D, N, =, X) and 1 those
// that take read bases (M, I, S, =, X).
bool consumesRef(int op) { return bam_cigar_type(op) & 2; }
bool consumesRead(int op) { return bam_cigar_type(op) & 1; }

struct SoftClips {
    int lead = 0;
    int trail = 0;
};

// Leading soft clip: the S elements after the leading H elements. Trailing likewise, counted only
// when its S elements are not the leading ones (a cigar of only S is clipped at the front).
SoftClips softClips(const Read* r) {
    SoftClips sc;
    const int n = r->nCigar;
    int i = 0;
    while (i < n && opOf(r->cigarAt(i)) == BAM_CHARD_CLIP) ++i;
    int lastLead = -1;
    for (; i < n && opOf(r->cigarAt(i)) == BAM_CSOFT_CLIP; ++i) {
        sc.lead += lenOf(r->cigarAt(i));
        lastLead = i;
    }
    int j = n - 1;
    while (j >= 0 && opOf(r->cigarAt(j)) == BAM_CHARD_CLIP) --j;
    for (; j > lastLead && opOf(r->cigarAt(j)) == BAM_CSOFT_CLIP; --j) sc.trail += lenOf(r->cigarAt(j));
    return sc;
}

// Length of the leading run of H and S elements.
int leadingClipLength(const uint32_t* cigar, int n) {
    int len = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t e = bam_cigar_get(cigar, i);
        if (opOf(e) != BAM_CHARD_CLIP && opOf(e) != BAM_CSOFT_CLIP) break;
        len += lenOf(e);
    }
    return len;
}

// One record per thread for reading a source read's fields, bases and tags.
struct Scratch {
    bam1_t* rec = bam_init1();
    std::string seq;
    ~Scratch() { bam_destroy1(rec); }
};

}  // namespace

// ----- pieces

void SplicePiece::init(Read* r, int low, int high, std::unique_ptr<PieceRead> own) {
    read = r;
    owned = std::move(own);
    const SoftClips sc = softClips(r);
    // The ends are extended by soft clips only, hard-clipped bases being absent from the record. A
    // read at 3 with 5S in front gets -2 here, and with low at 0 its clipStart becomes 0;
    // applyClip knows this case and cuts nothing for it.
    unclippedStart = (int)r->start - sc.lead;
    unclippedEnd = (int)r->end + sc.trail;
    clipStart = std::max(unclippedStart, low);
    clipEnd = std::min(high, unclippedEnd);
    length = r->length;
}

// Turns the clip bounds into a new record, or null when there is nothing to cut. A piece covering
// 100 to 150 as 50M with clipEnd 145 has cut1 5 and keepEnd 45, and becomes 45M5H.
std::unique_ptr<PieceRead> SplicePiece::applyClip() const {
    const int us = unclippedStart, cs = clipStart, ce = clipEnd, ue = unclippedEnd, L = length;
    if ((cs == us || (cs == 0 && us < 0)) && ce == ue) return nullptr;
    if (cs >= ce) return nullptr;
    const int cut0 = (cs == 0 && us < 0) ? 0 : cs - us;
    const int cut1 = ue - ce;
    // The cuts are measured on the reference axis; a read whose bases they would all take keeps
    // its shape rather than become a record without bases.
    if (cut0 < 0 || cut1 < 0 || cut0 + cut1 >= L) return nullptr;
    const int keepEnd = L - cut1;
    const Read* r = read;
    const int n = r->nCigar;
    const int leadH = n > 0 && opOf(r->cigarAt(0)) == BAM_CHARD_CLIP ? lenOf(r->cigarAt(0)) : 0;
    // The trailing element counts only from two elements on, so a lone H is not taken for both
    // ends.
    const int trailH = n >= 2 && opOf(r->cigarAt(n - 1)) == BAM_CHARD_CLIP ? lenOf(r->cigarAt(n - 1)) : 0;
    int leadAdjust = 0, trailAdjust = 0;
    // Reused by every clip of the thread (nothing here clips again meanwhile).
    thread_local std::vector<uint32_t> body, cigar, old;
    body.clear();
    cigar.clear();
    // h is the index of the next read base; elements are kept, trimmed or dropped by comparing it
    // with cut0 and keepEnd.
    int h = 0;
    for (int i = 0; i < n; ++i) {
        const uint32_t e = r->cigarAt(i);
        const int op = opOf(e), len = lenOf(e);
        if (op == BAM_CHARD_CLIP) continue;
        if (op == BAM_CDEL || op == BAM_CPAD) {
            // A deletion takes no read base, so it stays or goes whole by where it sits. One that
            // is cut away lengthens the hard clip by its reference span: 10M2D40M with 15 bases
            // cut in front becomes 17H35M, and the start moves by 17.
            if (h >= cut0 && h < keepEnd) body.push_back(e);
            else if (op == BAM_CDEL && h < cut0) leadAdjust += len;
            else if (op == BAM_CDEL) trailAdjust += len;
            continue;
        }
        if (op == BAM_CBACK) continue;
        const int from = std::max(h, cut0), to = std::min(h + len, keepEnd);
        if (to > from) body.push_back(element(to - from, op));
        if (op == BAM_CINS) {
            // Inserted bases cut away span no reference and must not lengthen the clip: 2M3I45M
            // with 5 bases cut in front becomes 2H45M, and the start moves by 2.
            if (h < cut0) leadAdjust -= std::min(h + len, cut0) - h;
            if (h + len > keepEnd) trailAdjust -= h + len - std::max(h, keepEnd);
        }
        h += len;
    }
    // An insertion cut away takes read bases, not reference: a hard clip it would empty is left out.
    if (leadH + cut0 != 0 && leadH + cut0 + leadAdjust > 0) cigar.push_back(element(leadH + cut0 + leadAdjust, kH));
    cigar.insert(cigar.end(), body.begin(), body.end());
    const int tail = trailH + cut1 + trailAdjust;
    if (tail > 0) cigar.push_back(element(tail, kH));
    normalizeClipCigar(cigar);
    Locus pos = r->start;
    if (cut0 > 0) {
        old.resize((size_t)n);
        for (int i = 0; i < n; ++i) old[(size_t)i] = r->cigarAt(i);
        // The start moves by the growth of the leading clip, which is why the cigar must be
        // normalized first. H and S count together because cutting soft-clipped bases does not
        // move the alignment: 5S45M cut by 3 becomes 3H2S45M at the same start, cut by 8 it
        // becomes 8H42M three bases later.
        pos = (Locus)((int)r->start + leadingClipLength(cigar.data(), (int)cigar.size()) -
                      leadingClipLength(old.data(), n));
    }
    return buildPieceRead(read, pos, cigar.data(), (int)cigar.size(), cut0, L - cut0 - cut1);
}

void SplicePiece::finish() {
    std::unique_ptr<PieceRead> cut = applyClip();
    if (!cut) return;
    // The raw pointer is taken before the move, since the arguments are evaluated in no fixed
    // order. The new record's hard clips are not counted by init, so the cut position becomes the
    // piece's unclipped end and the bounds open again.
    Read* r = cut.get();
    init(r, 0, INT_MAX, std::move(cut));
}

// ----- cutting

int normalizeClipCigar(std::vector<uint32_t>& cigar) {
    // Reference skipped right after a leading hard clip is folded into it, and its length returned
    // so that the caller can move the start: 100H2D30M becomes 102H30M and returns 2. The trailing
    // fold leaves the start alone and is not reported.
    int folded = 0;
    if (!cigar.empty() && opOf(cigar[0]) == BAM_CHARD_CLIP) {
        size_t k = 1;
        while (k < cigar.size() && (opOf(cigar[k]) == BAM_CDEL || opOf(cigar[k]) == BAM_CREF_SKIP)) {
            folded += lenOf(cigar[k]);
            ++k;
        }
        cigar.erase(cigar.begin() + 1, cigar.begin() + (long)k);
        cigar[0] = element(lenOf(cigar[0]) + folded, kH);
    }
    if (cigar.size() >= 2 && opOf(cigar.back()) == BAM_CHARD_CLIP) {
        size_t k = cigar.size() - 1;
        int add = 0;
        while (k > 0 && (opOf(cigar[k - 1]) == BAM_CDEL || opOf(cigar[k - 1]) == BAM_CREF_SKIP)) {
            add += lenOf(cigar[k - 1]);
            --k;
        }
        const uint32_t last = element(lenOf(cigar.back()) + add, kH);
        cigar.erase(cigar.begin() + (long)k, cigar.end());
        cigar.push_back(last);
    }
    return folded;
}

std::unique_ptr<PieceRead> buildPieceRead(Read* read, Locus position, const uint32_t* cigar, int count, int offset,
                                          int length) {
    // The short way comes first; only when it gives no piece is the read written out as a whole
    // record and its bases decoded.
    if (std::unique_ptr<PieceRead> piece = pieceFromRecord(read, position, cigar, count, offset, length)) return piece;
    thread_local Scratch scratch;
    bam1_t* src = scratch.rec;
    read->toBam(src);
    scratch.seq.resize((size_t)src->core.l_qseq);
    bam_decode_seq(src, scratch.seq.data(), false);
    const int end = (int)position + refLength(cigar, count);
    bam1_t* rec = bam_init1();
    if (!rec) throw std::bad_alloc();
    // Frees rec on every way out, the throw below included.
    struct Release {
        bam1_t* r;
        ~Release() { bam_destroy1(r); }
    } release{rec};
    const char* name = bam_get_qname(src);
    // Bases and qualities are taken from offset on, length of them, while name, flag, mate fields
    // and tags are those of the whole read. NM and MD are therefore stale until retagPiece runs.
    if (bam_set_record(rec, name, (int)std::strlen(name), src->core.flag, src->core.tid, (int)position, end,
                       src->core.qual, count, cigar, src->core.mtid, src->core.mpos, src->core.isize, length,
                       scratch.seq.data() + offset, (const char*)bam_get_qual(src) + offset, src->l_aux,
                       bam_get_aux(src)) < 0)
        throw std::bad_alloc();
    // A piece read keeps no "PG" (written reads never carry it).
    bam_remove_pg_tag(rec);
    return std::make_unique<PieceRead>(rec, read->readGroup);
}

// Makes the record of cigar elements first to last - 1. The rest of the read's reference span
// becomes hard clips: 30M500N20M at 1000 gives 30M520H at 1000 and 530H20M at 1530, the second
// taking its bases from index 30.
std::unique_ptr<PieceRead> sectionRead(Read* read, int first, int last) {
    const int n = read->nCigar;
    int b = (int)read->start, q0 = 0;
    for (int i = 0; i < first; ++i) {
        const uint32_t e = read->cigarAt(i);
        if (consumesRef(opOf(e))) b += lenOf(e);
        if (consumesRead(opOf(e))) q0 += lenOf(e);
    }
    int q1 = q0, refToLast = b;
    thread_local std::vector<uint32_t> cigar;
    cigar.clear();
    for (int i = first; i < last; ++i) {
        const uint32_t e = read->cigarAt(i);
        if (consumesRef(opOf(e))) refToLast += lenOf(e);
        if (consumesRead(opOf(e))) q1 += lenOf(e);
        cigar.push_back(e);
    }
    const SoftClips sc = softClips(read);
    if (first > 0) {
        const int h = sc.lead + (b - (int)read->start);
        if (h > 0) cigar.insert(cigar.begin(), element(h, kH));
    }
    // Before the final section last is the index of an N. When that N is the cigar's last element
    // no section follows, and no trailing clip is added.
    if (last < n - 1) {
        const int h = sc.trail + ((int)read->end - refToLast);
        if (h > 0) cigar.push_back(element(h, kH));
    }
    const int folded = normalizeClipCigar(cigar);
    // A section opening with a deletion has it folded into the leading clip, so its start moves
    // past it.
    return buildPieceRead(read, (Locus)(b + folded), cigar.data(), (int)cigar.size(), q0, q1 - q0);
}

void splitAtJunctions(Read* read, std::vector<SplicePiece>& out, int s0, int s1, OverhangManager* manager,
                      PieceRange* range) {
    // Cutting and clipping only move a piece's start up and its end down: a piece starting at or
    // after the range's end, or ending before its start, is never written and need not be made.
    auto wanted = [&](int from, int to) {
        if (!range || (from < range->end && to >= range->start)) return true;
        // The skipped pieces still enter the step's piece count, where splitRead adds them.
        ++range->skipped;
        return false;
    };
    auto handOn = [&](SplicePiece& piece) {
        if (manager) manager->addPiece(piece);
        else out.push_back(std::move(piece));
    };
    auto cut = [&](int first, int last, int from, int to) {
        // A section without an aligned base (an N at either end of the cigar, or only clips and
        // insertions between two N) would become a record with no alignment, often with no bases
        // at all: it makes no piece.
        bool aligned = false;
        for (int i = first; i < last && !aligned; ++i) {
            const int op = opOf(read->cigarAt(i));
            aligned = op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF;
        }
        if (!aligned || !wanted(from, to)) return;
        std::unique_ptr<PieceRead> r = sectionRead(read, first, last);
        SplicePiece piece;
        Read* raw = r.get();
        piece.init(raw, 0, INT_MAX, std::move(r));
        handOn(piece);
    };
    const int n = read->nCigar;
    // d is the reference position reached, a the start of the current section and lastN the index
    // of the N before it, -1 while there is none.
    int d = (int)read->start, a = d, lastN = -1;
    for (int i = 0; i < n; ++i) {
        const uint32_t e = read->cigarAt(i);
        const int c = consumesRef(opOf(e)) ? d + lenOf(e) : d;
        if (opOf(e) == BAM_CREF_SKIP) {
            if (a < s1 && s0 < d) cut(lastN + 1, i, a, d);
            // The junction is recorded even when the sections beside it are not made, since pieces
            // of other reads may overhang it. The read's own sections end or begin exactly at it
            // and so never count as overhanging it.
            if (manager && s0 < c && d < s1) manager->addSplice(Splice{d, c});
            a = c;
            lastN = i;
        }
        d = c;
    }
    if (lastN >= 0) {
        if (!(s0 >= (int)read->end || a >= s1)) cut(lastN + 1, n, a, d);
    } else if (wanted((int)read->start, (int)read->end)) {
        // A read without N is passed on as itself, with no record of its own unless a clip makes
        // one.
        SplicePiece piece;
        piece.init(read, 0, INT_MAX, nullptr);
        handOn(piece);
    }
}

// ----- overhangs

void OverhangManager::reset(int maxBases, int maxMismatches, const char* ref, int refStart, int refEnd) {
    // The reference is held as a bare pointer, so its buffer must stay in place and unchanged
    // until the next reset.
    maxBases_ = maxBases;
    maxMismatches_ = maxMismatches;
    ref_ = ref;
    refStart_ = refStart;
    refEnd_ = refEnd;
    byStart_.clear();
    byEnd_.clear();
    pieces_.clear();
    spliceCount_ = 0;
}

// Clips the piece when one end runs into the intron and disagrees with the reference there. With
// the intron 1030 to 1530, a piece covering 1000 to 1035 has its last 5 bases compared with the
// reference from 1030. A piece that spans the intron, lies inside it or misses it is left as it
// is.
void OverhangManager::checkOverhang(const Splice& j, SplicePiece& p) const {
    const int us = p.unclippedStart, ue = p.unclippedEnd, L = p.length;
    bool atEnd;
    int len, refFrom;
    if (us < j.start && j.start < ue && ue < j.end) {
        atEnd = true;
        len = ue - j.start;
        refFrom = j.start;
    } else if (j.start < us && us < j.end && j.end < ue) {
        atEnd = false;
        len = j.end - us;
        refFrom = us;
    } else {
        return;
    }
    if (!ref_ || refFrom < refStart_ || refFrom + len > refEnd_) return;
    // At most half of the bases may be judged as overhang, which also keeps the base range inside
    // the read.
    if (len > maxBases_ || len > L / 2) return;
    thread_local std::vector<char> buf;
    buf.resize((size_t)len);
    const char* bases = basesOf(p.read, atEnd ? L - len : 0, len, buf.data());
    const char* ref = ref_ + (refFrom - refStart_);
    int mismatches = 0;
    for (int i = 0; i < len && mismatches <= maxMismatches_; ++i)
        if (bases[i] != ref[i]) ++mismatches;
    // The second test matters for very short overhangs: with one mismatch allowed, a single
    // mismatch still clips an overhang of 1 or 2 bases, whose limit is 1, but not one of 3, whose
    // limit is 2.
    if (mismatches <= maxMismatches_ && mismatches < (len + 1) / 2) return;
    if (atEnd) {
        p.clipStart = std::max(p.clipStart, 0);
        p.clipEnd = std::min(p.clipEnd, j.start);
    } else {
        p.clipStart = std::max(p.clipStart, j.end);
    }
    p.finish();
}

void OverhangManager::addPiece(SplicePiece& piece) {
    const int us = piece.unclippedStart, ue = piece.unclippedEnd;
    // The junctions near the piece, in junction order, each once.
    thread_local std::vector<Splice> near;
    near.clear();
    // An overhang has the junction's start or its end inside the piece, so both maps are searched;
    // a junction with both inside turns up twice and is reduced to one below.
    for (const auto* map : {&byStart_, &byEnd_})
        for (auto it = map->lower_bound(us - 1); it != map->end() && it->first <= ue + 1; ++it)
            for (const Splice& s : it->second)
                if (us < s.end && s.start < ue) near.push_back(s);
    std::sort(near.begin(), near.end());
    near.erase(std::unique(near.begin(), near.end()), near.end());
    // Each check may shorten the piece, so the order of the junctions can affect the result. The
    // list, gathered from the original ends, still covers the shortened piece.
    for (const Splice& s : near) checkOverhang(s, piece);
    pieces_.push_back(std::move(piece));
}

void OverhangManager::addSplice(const Splice& splice) {
    auto known = byStart_.find(splice.start);
    // A repeated junction has already been checked against the pieces held then, and addPiece
    // checks those that came later.
    if (known != byStart_.end() && known->second.count(splice)) return;
    for (SplicePiece& p : pieces_) checkOverhang(splice, p);
    byStart_[splice.start].insert(splice);
    byEnd_[splice.end].insert(splice);
    ++spliceCount_;
}

bool retagPiece(bam1_t* rec, const char* ref, int64_t refStart, int64_t refLength, bool partial) {
    static constexpr char kNt16[] = "=ACMGRSVTWYHKDBN";
    const uint32_t* cigar = bam_get_cigar(rec);
    const int64_t pos = rec->core.pos;
    const int64_t end = bam_end_pos(&rec->core, cigar);
    const bool hasNM = bam_find_tag(rec, "NM") != nullptr;
    // Refuses before changing anything, so the caller can fetch the piece's own stretch of
    // reference and call again with partial set.
    if (hasNM && !partial && (pos < refStart || end > refStart + refLength)) return false;
    // MD describes the whole read's alignment and is dropped, not rebuilt. Without NM no reference
    // is needed at all.
    if (uint8_t* md = bam_find_tag(rec, "MD")) bam_remove_tag(rec, md);
    if (!hasNM) return true;
    const uint8_t* seq = bam_get_seq(rec);
    int64_t r = pos - refStart, q = 0, nm = 0;
    for (int i = 0; i < rec->core.n_cigar; ++i) {
        const uint32_t e = bam_cigar_get(cigar, i);
        const int op = bam_cigar_op(e);
        const int64_t len = bam_cigar_oplen(e);
        if (op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF) {
            for (int64_t k = 0; k < len && q + k < rec->core.l_qseq; ++k) {
                // Bases outside the given reference count neither as matches nor as mismatches;
                // this is reached only with partial set.
                if (r + k < 0 || r + k >= refLength) continue;
                const char b = kNt16[bam_seqi(seq, (int)(q + k))];
                if (std::toupper((unsigned char)ref[r + k]) != b) ++nm;
            }
        } else if (op == BAM_CINS || op == BAM_CDEL) {
            // Each inserted or deleted base adds one: 20M2D10M with one mismatching base gives 3.
            nm += len;
        }
        if (bam_cigar_type(op) & 1) q += len;
        if (bam_cigar_type(op) & 2) r += len;
    }
    // The tag is looked up again because removing MD may have moved it.
    bam_remove_tag(rec, bam_find_tag(rec, "NM"));
    // One unsigned byte holds counts up to 255; from 256 on a four-byte integer is written.
    if (nm <= 255) {
        const uint8_t v = (uint8_t)nm;
        bam_append_tag(rec, "NM", 'C', 1, &v);
    } else {
        const int32_t v = (int32_t)nm;
        bam_append_tag(rec, "NM", 'i', 4, (const uint8_t*)&v);
    }
    return true;
}
