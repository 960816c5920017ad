/*
 * Does the cigar arithmetic, haplotype storage and variant extraction of local assembly, and
 * aligns a haplotype to the reference of its region. An alignment pads both texts, runs a
 * Smith-Waterman aligner, and then goes through one shared finishing step that yields a cigar over
 * the whole reference. getEvents walks such a cigar, together with loc, to list the differences.
 * AssemblyResultSet owns clones in insertion order, while its set holds plain pointers to those
 * clones for lookup by sequence. The buffered alignment carries matrix rows from one haplotype to
 * the next, so the order of its calls matters.
 */
#include "algo/assembler/haplotype.h"

#include <algorithm>
#include <bit>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/smithwaterman/sw_pairwise_alignment_prefix.h"

namespace {

// The position of a letter is its operation code: cigarText indexes by code and parseCigar turns a
// position back into one, so the order must match CigarOp.
constexpr char kOpLetters[] = "MIDNSHP=XB";
// Must equal the length of SMITHWATERMAN::swPad, since finishAlignment and planAnchorRows count
// the padding with it.
constexpr int kPad = 10;

}  // namespace

std::string GenomeLoc::toString() const {
    if (contig == nullptr || contig[0] == '\0') return "unmapped";
    char buf[1024];
    snprintf(buf, sizeof buf, "%s:%d-%d", contig, start, end);
    return buf;
}

bool consumesReference(uint32_t op) {
    return op == OP_M || op == OP_D || op == OP_N || op == OP_EQ || op == OP_X;
}
bool consumesQuery(uint32_t op) {
    return op == OP_M || op == OP_I || op == OP_S || op == OP_EQ || op == OP_X;
}

int getReadLength(const Cigar& c) {
    int n = 0;
    for (uint32_t e : c)
        if (consumesQuery(cigarOp(e))) n += cigarLen(e);
    return n;
}

int getReferenceLength(const Cigar& c) {
    int n = 0;
    for (uint32_t e : c)
        if (consumesReference(cigarOp(e))) n += cigarLen(e);
    return n;
}

bool cigarHasSkip(const Cigar& c) {
    return std::any_of(c.begin(), c.end(), [](uint32_t e) { return cigarOp(e) == OP_N; });
}

std::string cigarText(const Cigar& c) {
    std::string s;
    for (uint32_t e : c) {
        s += std::to_string(e >> 4);
        s += cigarOp(e) < 10 ? kOpLetters[cigarOp(e)] : '?';
    }
    return s;
}

void appendCigar(Cigar& c, uint32_t op, int len) {
    if (len <= 0) return;
    if (!c.empty() && cigarOp(c.back()) == op)
        c.back() += static_cast<uint32_t>(len) << 4;
    else
        c.push_back(cigarElem(len, op));
}

// ---- Haplotype ----

std::string Event::allele() const {
    // A deletion ahead of the first haplotype base gets offset -1 from getEvents, having no anchor
    // base here, and so has an empty allele.
    if (hap == nullptr || offset < 0 || length <= 0) return {};
    return std::string(hap->bases + offset, static_cast<size_t>(length));
}

// The copy is filled before storage_ is replaced, so b may point into the buffer this haplotype
// already owns.
void Haplotype::takeCopy(const char* b, int n) {
    auto copy = std::make_unique<char[]>(static_cast<size_t>(std::max(n, 0)) + (n == 0 ? 2 : 1));
    if (n > 0) memcpy(copy.get(), b, static_cast<size_t>(n));
    copy[static_cast<size_t>(std::max(n, 0))] = '\0';
    storage_ = std::move(copy);
    bases = storage_.get();
    len = n;
}

std::unique_ptr<Haplotype> Haplotype::clone() const {
    auto h = std::make_unique<Haplotype>();
    h->takeCopy(bases, len);
    // The contig is copied as a pointer, so its name must outlive the clone too.
    h->loc = loc;
    h->isRef = isRef;
    h->score = score;
    h->cigar = cigar;
    return h;
}

std::string Haplotype::toString(bool withScore) const {
    char buf[1024];
    const std::string b(bases ? bases : "", bases ? static_cast<size_t>(len) : 0);
    const long sc = withScore ? std::lround(score * 1000.0) : 0;
    snprintf(buf, sizeof buf, "bases=%s,len=%d,GenomeLoc=%s,isRef=%c,score=%ld*.001,cigar=%s",
             b.c_str(), len, loc.toString().c_str(), isRef ? 't' : 'f', sc,
             cigarText(cigar).c_str());
    return buf;
}

void Haplotype::print(FILE* out, const Haplotype& ref, bool withScore) const {
    std::vector<Event> events;
    getEvents(ref, events);
    fputs(toString(withScore).c_str(), out);
    fputs(",events=EventMap{", out);
    for (const Event& e : events) {
        fputs(e.loc.toString().c_str(), out);
        fputc('/', out);
        fputs(e.allele().c_str(), out);
        fputc(',', out);
    }
    fputc('}', out);
}

void Haplotype::getEvents(const Haplotype& ref, std::vector<Event>& out) const {
    // refPos indexes ref.bases and hapPos this haplotype's bases. loc and cigar must already fit
    // both sequences, as the walk reads at these positions without consulting len.
    int refPos = loc.start - ref.loc.start;
    int hapPos = 0;
    const char* rb = ref.bases;
    const int rs = ref.loc.start;
    const int nElems = numCigarElements(cigar);
    auto allCalled = [](const char* p, int n) {
        for (int i = 0; i < n; ++i)
            if (!isCalledBase(p[i])) return false;
        return true;
    };
    for (int iC = 0; iC < nElems; ++iC) {
        const uint32_t op = cigarOp(cigar[iC]);
        const int n = cigarLen(cigar[iC]);
        switch (op) {
            case OP_M:
            case OP_EQ:
            case OP_X:
                for (int j = 0; j < n;) {
                    // Equal letters make no event: eight equal ones are passed in one compare.
                    if (j + 8 <= n) {
                        // Copying into integers lets the words start at any address. Words that
                        // differ move the walk on by one letter only, and the compare is tried
                        // again from there.
                        uint64_t r8, h8;
                        std::memcpy(&r8, rb + refPos + j, 8);
                        std::memcpy(&h8, bases + hapPos + j, 8);
                        if (r8 == h8) {
                            j += 8;
                            continue;
                        }
                    }
                    const char r = rb[refPos + j], h = bases[hapPos + j];
                    if (r != h && isCalledBase(r) && isCalledBase(h))
                        out.push_back({Event::SNP, {rs + refPos + j, rs + refPos + j + 1, ref.loc.contig},
                                       this, hapPos + j, 1});
                    ++j;
                }
                refPos += n;
                hapPos += n;
                break;
            case OP_I:
                // The base before the insertion is its anchor, so an insertion at either end of
                // the cigar is passed over. With ref ACGT at 100, haplotype ACTTGT and 2M2I2M give
                // 101-102 and allele CTT.
                if (iC != 0 && iC != nElems - 1 && refPos > 0 && isCalledBase(rb[refPos - 1]) &&
                    allCalled(bases + hapPos, n))
                    out.push_back({Event::INS, {rs + refPos - 1, rs + refPos, ref.loc.contig}, this,
                                   hapPos - 1, n + 1});
                hapPos += n;
                break;
            case OP_D:
                // The span covers the anchor and the deleted bases, the allele only the anchor:
                // ref ACGT at 100 and haplotype AGT with 1M1D2M give 100-102 and allele A.
                if (refPos > 0 && isCalledBase(rb[refPos - 1]) && allCalled(rb + refPos, n))
                    out.push_back({Event::DEL, {rs + refPos - 1, rs + refPos + n, ref.loc.contig}, this,
                                   hapPos - 1, 1});
                refPos += n;
                break;
            case OP_S: {
                if (!(iC == 0 || iC == nElems - 1)) {
                    fprintf(stderr, "assertion failed: iC == 0 || iC == cigar.numCigarElements() - 1\n");
                    abort();
                }
                // A leading clip is anchored on the first aligned base after it, a trailing clip
                // on the last one before it. For 2S5M at refPos 3 with ref at 100, the event is
                // 103-104 with haplotype bases 0 to 2.
                const int delta = iC == 0 ? 0 : -1;
                if (!(refPos + delta >= 0)) {
                    fprintf(stderr, "assertion failed: refPos + delta >= 0\n");
                    abort();
                }
                if (isCalledBase(rb[refPos + delta]) && allCalled(bases + hapPos, n))
                    out.push_back({Event::SOFTCLIP,
                                   {rs + refPos + delta, rs + refPos + delta + 1, ref.loc.contig}, this,
                                   hapPos + delta, n + 1});
                hapPos += n;
                break;
            }
            default:
                // N moves along the reference only; H, P and B leave both positions as they are.
                if (consumesReference(op)) refPos += n;
                if (consumesQuery(op)) hapPos += n;
                break;
        }
    }
}

bool HaplotypeSequenceLess::operator()(const Haplotype* a, const Haplotype* b) const {
    if (a == b) return false;
    // Comparing lengths first makes the memcmp length valid for both sides. The order is thus not
    // alphabetical: TT comes before AAA.
    if (a->len != b->len) return a->len < b->len;
    return memcmp(a->bases, b->bases, static_cast<size_t>(a->len)) < 0;
}

bool AssemblyResultSet::add(const Haplotype* h) {
    if (h == nullptr) throw std::runtime_error("input haplotype == NULL");
    // One search: where an equal sequence would be is where the copy goes.
    const auto at = set_.lower_bound(h);
    // lower_bound gives the first entry not less than h, so the two are equal exactly when h is
    // not less than that entry either. The first copy wins, even if a later one differs in score,
    // cigar or isRef.
    if (at != set_.end() && !set_.key_comp()(h, *at)) return false;
    auto copy = h->clone();
    Haplotype* p = copy.get();
    // The set keeps the address of the clone, not h, so h may be a temporary. The bases of a
    // stored haplotype must not change afterwards, or the set loses its order.
    set_.insert(at, p);
    haplotypes.push_back(std::move(copy));
    if (p->isRef && refHaplotype == nullptr) refHaplotype = p;
    return true;
}

// ---- cigar operations ----

Cigar parseCigar(const std::string& text) {
    Cigar c;
    if (text.empty()) return c;
    const char* p = text.c_str();
    while (true) {
        char* endp = nullptr;
        errno = 0;
        const long n = strtol(p, &endp, 10);
        // No digits leave endp at p. The upper limit keeps a length within the 28 bits above the
        // operation code. One bad element discards those already read.
        if (endp == p || n <= 0 || errno == ERANGE || n > (1L << 27)) return {};
        const char letter = *endp;
        // strchr would also find the terminating NUL of kOpLetters, so a number with no letter
        // after it, as in "10", is caught before the search.
        const char* where = letter ? strchr(kOpLetters, letter) : nullptr;
        if (where == nullptr) return {};
        appendCigar(c, static_cast<uint32_t>(where - kOpLetters), static_cast<int>(n));
        p = endp + 1;
        if (*p == '\0') break;
    }
    return c;
}

// pos counts the query bases passed, which deletions leave unchanged. Keeping 10 to 19 of 12M2D18M
// takes positions 10 and 11 from the first element, the deletion, and 12 to 19 from the last:
// 2M2D8M.
void trimCigar(Cigar& cigar, int start, int end) {
    Cigar out;
    int pos = 0;
    for (uint32_t e : cigar) {
        const uint32_t op = cigarOp(e);
        const int n = cigarLen(e);
        if (op == OP_N || op == OP_H || op == OP_P || op == OP_B)
            throw std::runtime_error("Unsupported cigar operator in trimCigar");
        if (pos > end) {
            // Past the range, deletions are kept until an element of another kind ends the walk,
            // so one that follows the last kept base is not lost from the reference span.
            if (op == OP_D && pos >= start && n > 0) {
                appendCigar(out, op, n);
                continue;
            }
            break;
        }
        if (op == OP_D) {
            if (pos >= start && n > 0) appendCigar(out, op, n);
            continue;
        }
        const int overlap = std::min(end, pos + n - 1) - std::max(start, pos) + 1;
        if (overlap > 0) appendCigar(out, op, overlap);
        pos += n;
    }
    // Assigned only here, so a throw leaves the caller's cigar as it was.
    cigar = std::move(out);
}

// Walks both cigars in step along the haplotype bases and lets each pair of operations decide what
// the read does on the reference. out must come in empty and be neither input. For example, 8M
// over 3M2I5M from 0 gives 3M2I3M and returns 0.
int composeCigar(const Cigar& readToHap, const Cigar& hapToRef, Cigar& out, int readStartOnHap) {
    int offset = 0;
    auto put = [&](uint32_t op, int n) {
        if (n <= 0) return;
        // A deletion ahead of the first placed read base moves the start instead of becoming an
        // element.
        if (out.empty() && op == OP_D) {
            offset += n;
            return;
        }
        appendCigar(out, op, n);
    };
    // Locate the haplotype element holding readStartOnHap.
    int refSum = 0, qSum = 0;
    size_t hi = 0;
    for (; hi < hapToRef.size(); ++hi) {
        const uint32_t op = cigarOp(hapToRef[hi]);
        const int n = cigarLen(hapToRef[hi]);
        // With 5M2D5M and start 6, the 5M and 2D are passed, leaving qSum 5 and refSum 7. The
        // start lies one base into the second 5M, so offset becomes 8 and hapRem 4.
        if (consumesQuery(op) && qSum + n > readStartOnHap) break;
        if (consumesQuery(op)) qSum += n;
        if (consumesReference(op)) refSum += n;
    }
    if (hi == hapToRef.size()) {
        out = readToHap;
        return readStartOnHap - qSum + refSum;
    }
    const uint32_t firstOp = cigarOp(hapToRef[hi]);
    // A start inside an insertion or clip has no reference position of its own, so only refSum
    // counts.
    offset = refSum + (consumesReference(firstOp) ? readStartOnHap - qSum : 0);
    int hapRem = cigarLen(hapToRef[hi]) - (readStartOnHap - qSum);

    size_t ri = 0;
    int readRem = readToHap.empty() ? 0 : cigarLen(readToHap[0]);
    auto isMatch = [](uint32_t op) { return op == OP_M || op == OP_EQ || op == OP_X; };
    auto nextRead = [&] {
        ++ri;
        if (ri < readToHap.size()) readRem = cigarLen(readToHap[ri]);
    };
    auto nextHap = [&] {
        ++hi;
        if (hi < hapToRef.size()) hapRem = cigarLen(hapToRef[hi]);
    };
    while (ri < readToHap.size()) {
        const uint32_t rop = cigarOp(readToHap[ri]);
        if (readRem <= 0) {
            nextRead();
            continue;
        }
        if (rop == OP_N || rop == OP_H || rop == OP_P || rop == OP_B) {
            nextRead();
            continue;
        }
        if (rop == OP_I || rop == OP_S) {
            put(rop, readRem);
            nextRead();
            continue;
        }
        if (hi >= hapToRef.size()) {
            put(rop, readRem);
            for (nextRead(); ri < readToHap.size(); nextRead()) put(cigarOp(readToHap[ri]), readRem);
            break;
        }
        const uint32_t hop = cigarOp(hapToRef[hi]);
        if (hapRem <= 0) {
            nextHap();
            continue;
        }
        if (hop == OP_N || hop == OP_H || hop == OP_P || hop == OP_B) {
            nextHap();
            continue;
        }
        const int k = std::min(readRem, hapRem);
        // The haplotype lacks these reference bases, so a read that runs on past them lacks them
        // too. A read ending just before the deletion does not get it, because the loop stops with
        // the last read element.
        if (hop == OP_D) {
            put(OP_D, hapRem);
            nextHap();
            continue;
        }
        if (isMatch(rop)) {
            // The = and X codes become M, since the read was compared with the haplotype and not
            // with the reference. Read bases on a haplotype insertion or clip are inserted against
            // the reference.
            put(isMatch(hop) ? OP_M : OP_I, k);
        } else {  // read D
            // Deleting a base that the haplotype itself inserted leaves no trace against the
            // reference.
            if (isMatch(hop)) put(OP_D, k);
        }
        readRem -= k;
        hapRem -= k;
        if (hapRem == 0) nextHap();
        if (readRem == 0) nextRead();
    }
    return offset;
}

namespace {

// Shifts the indel of a piece M(p) + I/D(L) left as far as the bases allow.
Cigar leftAlignSingleIndel(const Cigar& piece, const char* ref, const char* read, bool strict) {
    if (piece.size() != 2 || cigarOp(piece[0]) != OP_M) return piece;
    const uint32_t op = cigarOp(piece[1]);
    if (op != OP_I && op != OP_D) return piece;
    const int p = cigarLen(piece[0]), L = cigarLen(piece[1]);
    int d = 0;
    while (d < p) {
        const int j = d;
        bool ok;
        // A step left is allowed when the base entering the indel equals the one leaving it on the
        // right, so the aligned letters stay the same. For ref CAAAT and read CAAT, 3M1D moves two
        // steps to 1M1D2M and stops at C. Strict insertions also stop at an M base that differs
        // from the reference.
        if (op == OP_D)
            ok = ref[p - 1 - j] == ref[p + L - 1 - j];
        else
            ok = read[p - 1 - j] == read[p + L - 1 - j] && (!strict || read[p - 1 - j] == ref[p - 1 - j]);
        if (!ok) break;
        ++d;
    }
    if (d == 0) return piece;
    Cigar out;
    appendCigar(out, OP_M, p - d);
    out.push_back(piece[1]);
    appendCigar(out, OP_M, d);
    return out;
}

}  // namespace

void leftAlignCigarSequentially(const Cigar& in, const char* ref, int /*refLen*/, const char* read,
                                int /*readLen*/, int refIndex, int readIndex, Cigar& out,
                                bool strictInsertions) {
    if (in.empty()) {
        out.clear();
        return;
    }
    // Taken before anything is written, because out may be the same object as in.
    const int inRefLen = getReferenceLength(in);
    const std::string inText = cigarText(in);
    Cigar result, pending;
    for (uint32_t e : in) {
        const uint32_t op = cigarOp(e);
        appendCigar(pending, op, cigarLen(e));
        // Each piece ends with its indel and is shifted alone. The M freed on its right goes to
        // result, not to pending, so the next indel cannot move into it.
        if (op == OP_I || op == OP_D) {
            const Cigar moved = leftAlignSingleIndel(pending, ref + refIndex, read + readIndex,
                                                     strictInsertions);
            for (uint32_t m : moved) appendCigar(result, cigarOp(m), cigarLen(m));
            refIndex += getReferenceLength(moved);
            readIndex += getReadLength(moved);
            pending.clear();
        }
    }
    for (uint32_t m : pending) appendCigar(result, cigarOp(m), cigarLen(m));
    out = std::move(result);
    if (getReferenceLength(out) != inRefLen)
        throw std::runtime_error("leftAlignCigarSequentially failed for " + inText + " " +
                                 cigarText(out));
}

// ---- haplotype-to-reference alignment ----

namespace {

bool hasSoftClip(const Cigar& c) {
    return std::any_of(c.begin(), c.end(), [](uint32_t e) { return cigarOp(e) == OP_S; });
}

// Steps 5 to 7 of both alignments: drop the padding, complete a short reference span with a
// deletion, left-align. An alignment that runs into the reference padding cannot be completed and
// is refused.
bool finishAlignment(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out) {
    trimCigar(out, kPad, kPad + hapLen - 1);
    const int span = getReferenceLength(out);
    if (span > refLen) return false;
    // For refLen 100 and a span of 97 this adds 3D; a full span adds nothing. It comes before the
    // left-alignment so that the added deletion is shifted as well.
    appendCigar(out, OP_D, refLen - span);
    leftAlignCigarSequentially(out, ref, refLen, hap, hapLen, 0, 0, out, false);
    return true;
}

std::string padded(const char* s, int n) {
    std::string t;
    t.reserve(static_cast<size_t>(n) + 2 * kPad);
    t.append(SMITHWATERMAN::swPad);
    t.append(s, static_cast<size_t>(n));
    t.append(SMITHWATERMAN::swPad);
    return t;
}

}  // namespace

bool alignHapToRef(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out) {
    out.clear();
    if (hapLen == 0) {
        appendCigar(out, OP_D, refLen);
        return true;
    }
    const std::string pr = padded(ref, refLen), ph = padded(hap, hapLen);
    const int prLen = static_cast<int>(pr.size()), phLen = static_cast<int>(ph.size());
    SMITHWATERMAN::SWResult r;
    r.cigar = &out;
    SMITHWATERMAN::SWPairwiseAlignmentPrefix prefix;
    prefix.align(&r, pr.data(), prLen, ph.data(), phLen, &SMITHWATERMAN::defaultSWParameters,
                 nullptr, 0);
    // A positive offset leaves the start of the reference uncovered, and a clip leaves haplotype
    // bases unplaced.
    if (r.offset > 0 || hasSoftClip(out)) return false;
    // One indel between two matches makes three elements, as in 20M2I30M. From four on, the prefix
    // aligner's result is dropped and the full aligner decides.
    if (out.size() >= 4) {
        out.clear();
        r.reset();
        r.cigar = &out;
        SMITHWATERMAN::SWPairwiseAlignment sw;
        sw.align(&r, pr.data(), prLen, ph.data(), phLen, &SMITHWATERMAN::defaultSWParameters,
                 nullptr, 0);
        if (r.offset > 0 || hasSoftClip(out)) return false;
    }
    return finishAlignment(ref, refLen, hap, hapLen, out);
}

void reserveAlignWorkspace(AlignWorkspace& work, int refLen, int hapLen) {
    const size_t R = static_cast<size_t>(refLen) + 21, H = static_cast<size_t>(hapLen) + 21;
    const size_t need = std::max(R, H) * 12 + static_cast<size_t>(refLen) +
                        static_cast<size_t>(hapLen) + 40 + R * H * 45;
    // Recording half as much again, 1500 for a need of 1000, lets somewhat larger regions pass
    // without reserving the strings anew.
    if (work.capacity < need) {
        work.capacity = need + need / 2;
        work.paddedRef.reserve(R);
        work.paddedHap.reserve(H);
    }
    work.anchors.reserve(refLen + 2 * kPad, hapLen + 2 * kPad);
}

namespace {

static_assert(std::endian::native == std::endian::little, "letters are compared eight to a word");

// Equal letters at the start of a and b (n letters at most).
int sharedPrefix(const char* a, const char* b, int n) {
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint64_t u, v;
        memcpy(&u, a + x, 8);
        memcpy(&v, b + x, 8);
        // The first letter is the lowest byte, so the trailing zero bits of the xor count equal
        // letters: a first difference in the fourth letter gives 24 to 31 bits, hence 3. The
        // builtin is undefined for 0, which u != v rules out.
        if (u != v) return x + (__builtin_ctzll(u ^ v) >> 3);
    }
    while (x < n && a[x] == b[x]) ++x;
    return x;
}

// Equal letters before aEnd and bEnd, counted backwards (n letters at most).
int sharedSuffix(const char* aEnd, const char* bEnd, int n) {
    int x = 0;
    for (; x + 8 <= n; x += 8) {
        uint64_t u, v;
        memcpy(&u, aEnd - x - 8, 8);
        memcpy(&v, bEnd - x - 8, 8);
        // Counted from the end, the nearest letter is the highest byte, so leading zeros are used.
        if (u != v) return x + (__builtin_clzll(u ^ v) >> 3);
    }
    while (x < n && aEnd[-x - 1] == bEnd[-x - 1]) ++x;
    return x;
}

}  // namespace

AnchorRows planAnchorRows(const char* cur, int curLen, const char* next, int nextLen,
                          int reusedPrefix, int reusedSuffix, int& nextReuse, int& nextSuffix) {
    int suffixRows = 0;
    nextReuse = 0;
    if (next != nullptr) {
        const int shorter = std::min(curLen, nextLen);
        const int m = sharedPrefix(cur, next, shorter);
        // Rows are counted on the padded text, whose leading padding both haplotypes share.
        nextReuse = m + kPad;
        // The cap keeps the shared suffix clear of the prefix. For two haplotypes of 100 bases
        // that differ only at index 40, m is 40, nextReuse 50, o 49 and suffixRows 59, leaving 61
        // forward rows.
        const int o = std::max(0, std::min(nextLen - 1, curLen - 1) - m - kPad);
        suffixRows = sharedSuffix(cur + curLen, next + nextLen, o) + kPad;
    }
    nextSuffix = suffixRows;
    AnchorRows rows;
    rows.reusedPrefixRows = reusedPrefix;
    // With a next haplotype suffixRows is at least kPad, so it is zero only for the last one.
    // Forward and suffix rows add up to the padded length.
    rows.forwardRows = 2 * kPad + curLen - (suffixRows > 2 ? suffixRows : 0);
    rows.reusedSuffixRows = reusedSuffix;
    rows.suffixRows = suffixRows > 2 ? suffixRows : 0;
    return rows;
}

bool alignHapToRefBuffered(const char* ref, int refLen, const char* hap, int hapLen, Cigar& out,
                           AlignWorkspace& work, const AnchorRows& rows) {
    out.clear();
    if (hapLen == 0) {
        appendCigar(out, OP_D, refLen);
        return true;
    }
    work.paddedRef.assign(SMITHWATERMAN::swPad);
    work.paddedRef.append(ref, static_cast<size_t>(refLen));
    work.paddedRef.append(SMITHWATERMAN::swPad);
    work.paddedHap.assign(SMITHWATERMAN::swPad);
    work.paddedHap.append(hap, static_cast<size_t>(hapLen));
    work.paddedHap.append(SMITHWATERMAN::swPad);
    const int M = static_cast<int>(work.paddedRef.size()), N = static_cast<int>(work.paddedHap.size());
    SMITHWATERMAN::SWResult r;
    r.cigar = &out;
    SMITHWATERMAN::SWPairwiseAlignment sw;
    const int joinRow = std::clamp(rows.forwardRows, 0, N);
    // sw is new in each call, so the rows to reuse lie in work.anchors. The reused counts must
    // therefore describe the haplotype last aligned with this work and against the same reference.
    sw.alignWithAnchors(&r, work.paddedRef.data(), M, work.paddedHap.data(), N,
                        &SMITHWATERMAN::defaultSWParameters, work.anchors, rows.reusedPrefixRows,
                        joinRow, rows.reusedSuffixRows, rows.suffixRows);
    if (r.offset > 0 || hasSoftClip(out)) return false;
    return finishAlignment(ref, refLen, hap, hapLen, out);
}
