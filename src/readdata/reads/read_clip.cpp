#include "readdata/reads/read_clip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace {

// A position in the walk over a read's cigar: the element index and the reference position and
// read offset at the start of that element. Hard clips, padding and back elements change nothing.
struct Walk {
    int i = 0;
    Locus p = 0;
    int32_t q = 0;
};

Walk walkStart(const Read& r) {
    Walk w;
    w.p = r.start;
    return w;
}

bool isMatch(int op) { return op == BAM_CMATCH || op == BAM_CEQUAL || op == BAM_CDIFF; }
bool isGap(int op) { return op == BAM_CDEL || op == BAM_CREF_SKIP; }

// The read offset where a clip starting at reference position x begins; the walk stays on the
// element where it stopped (an insertion exactly at x belongs to the clip).
int32_t startOffset(const Read& r, Walk& w, Locus x) {
    for (; w.i < r.nCigar; ++w.i) {
        const uint32_t c = r.cigarAt(w.i);
        const int op = bam_cigar_op(c);
        const uint32_t len = bam_cigar_oplen(c);
        if (isMatch(op)) {
            if (x < w.p + len) return w.q + (int32_t)(x - w.p);
            w.p += len;
            w.q += (int32_t)len;
        } else if (op == BAM_CINS) {
            if (x == w.p) return w.q;
            w.q += (int32_t)len;
        } else if (op == BAM_CSOFT_CLIP) {
            w.q += (int32_t)len;
        } else if (isGap(op)) {
            if (x < w.p + len) return w.q;
            w.p += len;
        }
    }
    return w.q + (int32_t)(x - w.p);
}

// When the start walk stopped on a deletion, the clip starts after it.
Locus startAfterDeletion(const Read& r, const Walk& w, Locus x) {
    if (w.i < r.nCigar && bam_cigar_op(r.cigarAt(w.i)) == BAM_CDEL) return w.p + bam_cigar_oplen(r.cigarAt(w.i));
    return x;
}

// The read offset after the last base of a clip ending at y, continuing the walk w; *eloc gets the
// clip's reference end, which never ends inside or right behind a deletion.
int32_t endOffset(const Read& r, Walk& w, Locus y, Locus* eloc) {
    int32_t off = -1;
    for (; w.i < r.nCigar; ++w.i) {
        const uint32_t c = r.cigarAt(w.i);
        const int op = bam_cigar_op(c);
        const uint32_t len = bam_cigar_oplen(c);
        if (isMatch(op)) {
            if (y < w.p + len) {
                off = w.q + (int32_t)(y - w.p);
                break;
            }
            w.p += len;
            w.q += (int32_t)len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            w.q += (int32_t)len;
        } else if (isGap(op)) {
            if (y < w.p + len) {
                off = w.q;
                break;
            }
            w.p += len;
        }
    }
    if (off < 0) off = w.q + (int32_t)(y - w.p);
    if (w.i < r.nCigar && bam_cigar_op(r.cigarAt(w.i)) == BAM_CDEL && w.p < y) {
        *eloc = w.p;
    } else if (y == w.p && w.i > 0 && bam_cigar_op(r.cigarAt(w.i - 1)) == BAM_CDEL) {
        *eloc = w.p - bam_cigar_oplen(r.cigarAt(w.i - 1));
    } else {
        *eloc = y;
    }
    return off;
}

// Reference position of read offset k as the start (end = false) or the end (end = true) of a clip;
// they differ only right behind a deletion: a clip ending there ends before it.
Locus refOfOffset(const Read& r, Walk& w, int32_t k, bool end) {
    for (; w.i < r.nCigar; ++w.i) {
        const uint32_t c = r.cigarAt(w.i);
        const int op = bam_cigar_op(c);
        const int32_t len = (int32_t)bam_cigar_oplen(c);
        if (isMatch(op)) {
            if (k - w.q < len) return w.p + (Locus)(k - w.q);
            w.p += (Locus)len;
            w.q += len;
        } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
            if (k - w.q < len) return w.p;
            w.q += len;
        } else if (op == BAM_CDEL) {
            if (end && k == w.q) return w.p;
            w.p += (Locus)len;
        } else if (op == BAM_CREF_SKIP) {
            w.p += (Locus)len;
        }
    }
    return w.p + (Locus)(k - w.q);
}

Locus refStartOf(const Read& r, int32_t k) {
    Walk w = walkStart(r);
    return refOfOffset(r, w, k, false);
}

Locus refEndOf(const Read& r, int32_t k) {
    Walk w = walkStart(r);
    return refOfOffset(r, w, k, true);
}

// The reference span of the whole read with its soft clips placed on the reference: *first is the
// clipped start (never below 0), *lost the number of leading bases that would lie before position
// 0, *last the clipped end.
void softClipFrame(const Read& r, Locus* first, int32_t* lost, Locus* last) {
    Locus m = r.start;
    int lead = 0;
    for (; lead < r.nCigar; ++lead) {
        const uint32_t c = r.cigarAt(lead);
        const int op = bam_cigar_op(c);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        const uint32_t len = bam_cigar_oplen(c);
        if (m < len) {
            *lost = std::max(*lost, (int32_t)(len - m));
            m = 0;
        } else {
            m -= len;
        }
    }
    Locus l = r.end;
    for (int i = r.nCigar - 1; i >= lead; --i) {
        const uint32_t c = r.cigarAt(i);
        const int op = bam_cigar_op(c);
        if (op == BAM_CHARD_CLIP) continue;
        if (op != BAM_CSOFT_CLIP) break;
        l += bam_cigar_oplen(c);
    }
    *first = m;
    *last = l;
}

// A pair whose mates face each other: template length known, both mapped, one forward and one
// reverse.
bool properlyOriented(const Read& r) {
    return r.isize != 0 && (r.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED && ((r.flag & BAM_FREVERSE) != 0) != ((r.flag & BAM_FMREVERSE) != 0);
}

Locus absIsize(const Read& r) { return (Locus)(r.isize < 0 ? -(int64_t)r.isize : (int64_t)r.isize); }

// Records whose cigar disagrees with their length may give offsets past the bases; keep every
// clip inside the read.
void fillClip(ReadClip* out, Read* read, int32_t soff, int32_t eoff, Locus sloc, Locus eloc) {
    eoff = std::clamp(eoff, 0, read->length);
    soff = std::clamp(soff, 0, eoff);
    out->read = read;
    out->soff = soff;
    out->eoff = eoff;
    out->sloc = sloc;
    out->eloc = eloc;
    out->mate = nullptr;
    out->mateOffset = 0;
    out->overlapLength = 0;
}

// Hash of a read name as the pairing maps use it (h * 131 + c over signed characters).
struct NameHash {
    size_t operator()(const char* s) const {
        size_t h = 0;
        for (; *s; ++s) h = h * 131 + (size_t)(long)(signed char)*s;
        return h;
    }
};
struct NameEq {
    bool operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }
};
template <class V>
using NameMap = std::unordered_map<const char*, V, NameHash, NameEq>;

}  // namespace

bool Read::clip(Locus wstart, Locus wend, ReadClip* out) {
    Locus sloc = std::max(wstart, start);
    const Locus y = std::min(wend, end);
    if (sloc >= y) return false;
    Walk w = walkStart(*this);
    // A window that starts at the read's start keeps its leading soft clip.
    const int32_t soff = sloc == start ? 0 : startOffset(*this, w, sloc);
    sloc = startAfterDeletion(*this, w, sloc);
    if (sloc >= y) return false;
    Locus eloc = 0;
    const int32_t eoff = endOffset(*this, w, y, &eloc);
    fillClip(out, this, soff, eoff, sloc, eloc);
    out->origSloc = sloc;
    out->origEloc = eloc;
    return true;
}

bool Read::clipByQuality(Locus wstart, Locus wend, uint8_t minQual, ReadClip* out, unsigned flags) {
    if (length <= 0) return false;
    const uint8_t* qv = getQuals();
    int32_t ks = 0;
    while (ks < length && qv[ks] < minQual) ++ks;
    if (ks == length) return false;
    int32_t ke = length;
    while (ke > 0 && qv[ke - 1] < minQual) --ke;

    Locus m = 0, l = 0;
    softClipFrame(*this, &m, &ks, &l);
    Locus o = start, v = end;
    // Every kept base lies in the leading soft clip: move the frame so they land on the read start.
    if (m + (Locus)ke < start) {
        const Locus d = start - m - (Locus)ke;
        m += d;
        l += d;
        o += d;
        v += d;
    }

    Locus u = m, t = l;
    if (properlyOriented(*this)) {
        const bool rev = flag & BAM_FREVERSE;
        const bool ok = rev ? mpos + 1 < end : (int64_t)start <= (int64_t)mpos + isize;
        if ((flags & 1) || ((flags & 2) && !ok)) {
            u = o;
            t = v;
        }
        if ((flags & 2) && ok) {
            if (rev) u = std::max(u, mpos);
            else t = std::min(t, u + absIsize(*this));
        }
    } else if (flags & 3) {
        u = o;
        t = v;
    }

    Locus x = std::max(u, wstart);
    const Locus y = std::min(t, wend);
    if (x >= y) return false;

    Walk w = walkStart(*this);
    int32_t h;
    if (x <= o) {
        h = (int32_t)(x - m);
    } else if (x >= v) {
        h = length - (int32_t)(l - x);
    } else {
        h = startOffset(*this, w, x);
        x = startAfterDeletion(*this, w, x);
    }
    if (h < ks) {
        h = ks;
        if (m + (Locus)ks <= o) x = m + (Locus)ks;
        else if (l + (Locus)ks >= v + (Locus)length) x = l + (Locus)ks - (Locus)length;
        else x = refStartOf(*this, ks);
    }
    if (x >= y) return false;

    int32_t r;
    Locus eloc;
    if (y <= o) {
        r = (int32_t)(y - m);
        eloc = y;
    } else if (y >= v) {
        r = length - (int32_t)(l - y);
        eloc = y;
    } else {
        r = endOffset(*this, w, y, &eloc);
    }
    if (ke < r) {
        r = ke;
        if (m + (Locus)ke <= o) {
            eloc = m + (Locus)ke;
        } else if (l + (Locus)ke >= v + (Locus)length) {
            eloc = l + (Locus)ke - (Locus)length;
        } else {
            if (ke < w.q) w = walkStart(*this);
            eloc = refOfOffset(*this, w, ke, true);
        }
    }
    if (r <= h) return false;
    fillClip(out, this, h, r, x, eloc);
    out->origSloc = o;
    out->origEloc = v;
    return true;
}

bool Read::clipAdapter(Locus a, Locus b, Locus c, int d, uint8_t maxLowQual, ReadClip* out) {
    // Positions and read offsets are mixed in this arithmetic; it is all unsigned 32-bit, so
    // intermediate differences may wrap as long as the results come back into range.
    typedef uint32_t U;
    if (length <= 0) return false;
    U l = 0, m = 0;
    int32_t lost = 0;
    softClipFrame(*this, &l, &lost, &m);
    U g = (U)lost;
    U h = start, f = end, r = (U)length;

    if (properlyOriented(*this)) {
        if (!(flag & BAM_FREVERSE)) {
            if ((int64_t)start <= (int64_t)mpos + isize) {
                f = std::min(end, start + absIsize(*this));
                if (f < end) {
                    r -= m - f;
                    m = f;
                }
            }
        } else if (mpos + 1 < end) {
            h = std::max(mpos, start);
            if (h > start) {
                g += h - l;
                l = h;
            }
        }
    }

    // Window end.
    if (l + 1 < b && b < r - g + l) {
        const U E = g - l + b;
        if (h + g < E + a) {
            if (r + f < m + E) m -= r - E;
            else f = m = refEndOf(*this, (int32_t)E);
        } else {
            f = m = b;
        }
        r = E;
    }
    // Window start.
    if (a < m && l + 1 < a) {
        if (a < h) {
            g += a - l;
            l = a;
        } else {
            if (f <= a) return false;
            Walk w = walkStart(*this);
            Locus unused;
            g = (U)endOffset(*this, w, a, &unused);
            l = h = a;
        }
    }

    r = std::min(r, (U)length);
    if (g >= r) return false;
    const uint8_t* qv = getQuals();
    U E = g;
    while (qv[E] <= maxLowQual)
        if (++E == r) return false;
    U H = r;
    while (qv[H - 1] <= maxLowQual)
        if (--H == E) return false;

    U s1, s2;
    if (l + E < g + h) {
        s1 = E - g + l;
        s2 = h;
    } else if (m + E < r + f) {
        s1 = s2 = refStartOf(*this, (int32_t)E);
    } else {
        s1 = s2 = m - (r - E);
    }
    U e1, e2;
    if (E + s2 < s1 + H) {
        if (r + f < m + H) {
            e1 = m - (r - H);
            e2 = f;
        } else {
            e1 = e2 = refEndOf(*this, (int32_t)H);
        }
    } else {
        e1 = e2 = H - E + s1;
    }
    if (e2 <= s2) s2 = e2 = e1;

    // The soft-clipped bases stay only when an aligned edge lies within the margin of pos.
    U spanStart = s1, spanEnd = e1;
    const U dm = (U)d;
    const bool startFar = !(c - dm <= s2 && s2 <= c + 1);
    const bool endFar = !(c < e2 && e2 <= c + 1 + dm);
    if (startFar && endFar) {
        spanStart = s2;
        spanEnd = e2;
        E += s2 - s1;
        H += e2 - e1;
    }
    H = std::min(H, (U)length);
    if (E >= H) return false;

    const U ad = (U)std::abs(d);
    Locus sloc = spanStart < ad ? 0 : spanStart - ad;
    if (s1 == start && nCigar > 0 && bam_cigar_op(cigarAt(0)) == BAM_CINS) {
        const U len = bam_cigar_oplen(cigarAt(0));
        sloc = sloc < len ? 0 : sloc - len;
    }
    Locus eloc = spanEnd + ad;
    if (e1 == end && nCigar > 0 && bam_cigar_op(cigarAt(nCigar - 1)) == BAM_CINS) eloc += bam_cigar_oplen(cigarAt(nCigar - 1));
    const Locus origS = out->origSloc, origE = out->origEloc;
    fillClip(out, this, (int32_t)E, (int32_t)H, sloc, eloc);
    out->origSloc = origS;
    out->origEloc = origE;
    return true;
}

bool ReadClip::less(const ReadClip& a, const ReadClip& b) {
    if (a.sloc != b.sloc) return a.sloc < b.sloc;
    return a.read->compare(b.read) < 0;
}

bool ReadClip::pairOverlap(ReadClip& a, ReadClip& b) {
    if (a.eloc <= b.sloc || b.eloc <= a.sloc) return false;
    ReadClip& A = b.sloc < a.sloc ? b : a;
    ReadClip& B = &A == &a ? b : a;
    int32_t k;
    if (A.sloc == B.sloc) {
        k = 0;
    } else if (B.sloc <= A.origSloc) {
        k = (int32_t)(B.sloc - A.sloc);
    } else if (B.sloc < A.origEloc) {
        // Read offset of B's start in A's read, then relative to A's clip.
        const Read& r = *A.read;
        uint32_t dist = B.sloc - A.origSloc;
        int32_t q = 0;
        bool found = false;
        for (int i = 0; i < r.nCigar && !found; ++i) {
            const uint32_t c = r.cigarAt(i);
            const int op = bam_cigar_op(c);
            const uint32_t len = bam_cigar_oplen(c);
            if (isMatch(op)) {
                if (dist < len) {
                    q += (int32_t)dist;
                    found = true;
                } else {
                    dist -= len;
                    q += (int32_t)len;
                }
            } else if (op == BAM_CINS || op == BAM_CSOFT_CLIP) {
                q += (int32_t)len;
            } else if (isGap(op)) {
                if (dist < len) found = true;
                else dist -= len;
            }
        }
        if (!found) q += (int32_t)dist;
        k = q - A.soff;
    } else {
        k = (int32_t)(B.sloc - A.eloc) + (A.eoff - A.soff);
    }
    const int32_t overlap = std::min(A.eoff - A.soff - k, B.eoff - B.soff);
    A.mate = &B;
    A.mateOffset = k;
    A.overlapLength = overlap;
    B.mate = &A;
    B.mateOffset = 0;
    B.overlapLength = overlap;
    return true;
}

const uint8_t* mergeMateQuals(uint8_t* buffer, const ReadClip& clip) {
    const uint8_t* src = clip.read->getQuals() + clip.soff;
    if (!clip.mate) return src;
    const int32_t n = clip.eoff - clip.soff;
    std::memcpy(buffer, src, (size_t)std::max(n, 0));
    const ReadClip& mate = *clip.mate;
    const char* own = clip.read->getBases();
    const char* other = mate.read->getBases();
    for (int32_t i = 0; i < clip.overlapLength; ++i) {
        const int32_t j = clip.mateOffset + i;  // index into buffer
        const int32_t k = mate.soff + mate.mateOffset + i;
        // An overlap computed on an odd record must not reach outside either clip.
        if (j < 0 || j >= n || k < mate.soff || k >= mate.eoff) continue;
        if (own[clip.soff + j] == other[k]) buffer[j] = std::min<uint8_t>(buffer[j], 20);
        else buffer[j] = 0;
    }
    return buffer;
}

void pairReadClips(std::vector<ReadClip>& clips) {
    NameMap<size_t> seen;
    seen.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        const Read* r = clips[i].read;
        if (r->mpos == 0xFFFFFFFFu || r->mpos >= clips[i].eloc) continue;
        auto [it, inserted] = seen.emplace(r->name, i);
        if (inserted) continue;
        const size_t first = it->second;
        seen.erase(it);
        ReadClip::pairOverlap(clips[first], clips[i]);
    }
}

void makeReadClips(Locus start, Locus end, uint8_t minQual, const std::list<Read*>& reads,
                   std::vector<ReadClip>& clips, unsigned flags) {
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (Read* r : reads)
        if (r->clipByQuality(start, end, minQual, &c, flags)) clips.push_back(c);
    std::sort(clips.begin(), clips.end(), ReadClip::less);
}

void makeRegionReadClips(Locus start, Locus end, const std::list<Read*>& reads, std::vector<ReadClip>& clips,
                         std::vector<int>& mateIndex) {
    clips.clear();
    clips.reserve(reads.size());
    ReadClip c;
    for (Read* r : reads)
        if (r->clip(start, end, &c)) clips.push_back(c);
    std::sort(clips.begin(), clips.end(), ReadClip::less);
    mateIndex.assign(clips.size(), -1);
    NameMap<int> seen;
    seen.reserve(clips.size());
    for (size_t i = 0; i < clips.size(); ++i) {
        auto [it, inserted] = seen.emplace(clips[i].read->name, (int)i);
        if (inserted) continue;
        mateIndex[i] = it->second;
        mateIndex[it->second] = (int)i;
    }
}

namespace {

// Moves the two reads of a fragment to out, the first-seen one first. Splicing keeps the list
// nodes, so the remembered iterators of other names stay valid.
void movePair(std::list<Read*>& reads, std::list<Read*>& out, std::list<Read*>::iterator first,
              std::list<Read*>::iterator second) {
    out.splice(out.end(), reads, first);
    out.splice(out.end(), reads, second);
}

}  // namespace

void extractMatePairs(std::list<Read*>& reads, std::list<Read*>& out, int flagMask) {
    NameMap<std::list<Read*>::iterator> seen;
    for (auto it = reads.begin(); it != reads.end();) {
        Read* r = *it;
        auto cur = it++;
        if (!(r->flag & BAM_FPAIRED) || (r->readFlags() & (unsigned)flagMask)) continue;
        auto [m, inserted] = seen.emplace(r->name, cur);
        if (inserted) continue;
        const auto first = m->second;
        seen.erase(m);
        movePair(reads, out, first, cur);
    }
}

void extractMatePairsOrdered(std::list<Read*>& reads, std::list<Read*>& out) {
    NameMap<std::list<Read*>::iterator> seen;
    for (auto it = reads.begin(); it != reads.end();) {
        Read* r = *it;
        auto cur = it++;
        if (!(r->flag & BAM_FPAIRED)) continue;
        auto [m, inserted] = seen.emplace(r->name, cur);
        if (inserted) continue;
        if (r->start < (*m->second)->end) {
            const auto first = m->second;
            seen.erase(m);
            movePair(reads, out, first, cur);
        } else {
            // The map key points into the remembered read's name: re-key it with the later read.
            seen.erase(m);
            seen.emplace(r->name, cur);
        }
    }
}

void extractOverlappingMates(std::list<Read*>& reads, std::list<Read*>& out) {
    NameMap<std::list<Read*>::iterator> seen;
    for (auto it = reads.begin(); it != reads.end();) {
        Read* r = *it;
        auto cur = it++;
        if (r->mpos == 0xFFFFFFFFu || r->mpos >= r->end) continue;
        auto [m, inserted] = seen.emplace(r->name, cur);
        if (inserted) continue;
        const auto first = m->second;
        seen.erase(m);
        movePair(reads, out, first, cur);
    }
}
