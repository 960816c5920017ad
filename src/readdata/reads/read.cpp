/*
 * Gives a field-by-field view of an aligned read, walks its cigar to answer window queries, and
 * converts it to and from BAM records. takeFields points name, cigar and qualities into a record's
 * data block, so that block must outlive the view and any move of it calls for new pointers.
 * BAMRead owns its record and decodes the bases on demand into spare room behind the tags.
 * RealignedRead borrows name, bases and qualities from its source read and owns only its cigar, so
 * the source must stay alive and unmoved while it is in use.
 */
#include "readdata/reads/read.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <stdexcept>
#include <vector>

#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reads/read_recycle_bin.h"

namespace {

constexpr int kDefaultIndelBlock = 4096;

// The shared block of default indel qualities ('N' = phred 45). Reads longer than the standard
// block get a longer shared block, grown on demand and kept for the process, so no caller reads
// past the end of the block it was given.
const char* defaultIndelQuals(int length) {
    static const std::string block(kDefaultIndelBlock, 'N');
    if (length <= kDefaultIndelBlock) return block.data();
    static std::mutex lock;
    // Blocks are neither resized nor freed once made, because earlier callers may still hold
    // pointers into them; growing the vector moves only the owning pointers.
    static std::vector<std::unique_ptr<std::string>> longer;
    std::lock_guard<std::mutex> guard(lock);
    // The last block is the longest. A length of 5000 makes one of 8192, which then serves lengths
    // up to 8192; a length of 10000 adds one of exactly 10000.
    if (longer.empty() || (int)longer.back()->size() < length)
        longer.push_back(std::make_unique<std::string>((size_t)std::max(length, 2 * (int)block.size()), 'N'));
    return longer.back()->data();
}

bool printFlaggedReads() {
    static const bool on = std::getenv("print_flagged_reads") != nullptr;
    return on;
}

// Indexed by bit number: the first 12 letters stand for the SAM flag bits, bits 12 to 15 have no
// letter, and the extended flags start at bit 16.
constexpr char kFlagLetters[] = "pPuUrR12sqdS----MFN0C";

int blockTypeOf(int op) {
    switch (op) {
        case BAM_CMATCH:
        case BAM_CEQUAL:
        case BAM_CDIFF: return Read::SNP;
        case BAM_CINS: return Read::INS;
        case BAM_CDEL: return Read::DEL;
        case BAM_CSOFT_CLIP: return Read::SOFTCLIP;
        default: return Read::OTHER;
    }
}

// Appends a Z tag of `len` default indel qualities ('N') to the record, whose buffer has room for
// it; returns the offset of the tag's value in the record data.
int appendDefaultIndelTag(bam1_t& rec, const char* tag, int len) {
    // One tag takes len + 4 bytes: two name letters, the type, the value and its NUL. Callers
    // reserve room by the same sum.
    uint8_t* p = rec.data + rec.data_len;
    p[0] = (uint8_t)tag[0];
    p[1] = (uint8_t)tag[1];
    p[2] = 'Z';
    std::memset(p + 3, 'N', len);
    p[3 + len] = 0;
    rec.data_len += len + 4;
    rec.l_aux += len + 4;
    return (int)(p + 3 - rec.data);
}

}  // namespace

// Writes the highest bit first, then a NUL, so out needs n + 1 bytes. With n = 12 the value 99
// (bits 0, 1, 5 and 6) gives "-----1R---Pp".
static void formatFlagBits(unsigned value, int n, char* out) {
    for (int i = 0; i < n; ++i) {
        const int bit = n - 1 - i;
        out[i] = (value >> bit & 1) ? kFlagLetters[bit] : '-';
    }
    out[n] = '\0';
}

// A value with extended flags needs 22 bytes in out, a plain SAM flag 13.
void formatReadFlags(unsigned value, char* out) { formatFlagBits(value, value < 0x10000 ? 12 : 21, out); }

std::string cigarToString(int n, const uint32_t* cigar) {
    std::string s;
    // An operation length has 28 bits, so at most 9 digits, a letter and the NUL are written.
    char buf[16];
    for (int i = 0; i < n; ++i) {
        const uint32_t c = bam_cigar_get(cigar, i);
        std::snprintf(buf, sizeof buf, "%u%c", bam_cigar_oplen(c), BAM_CIGAR_STR[bam_cigar_op(c)]);
        s += buf;
    }
    return s;
}

const char* Read::getInsQuals() { return defaultIndelQuals(length); }
const char* Read::getDelQuals() { return defaultIndelQuals(length); }

unsigned readExtFlagsOf(const bam1_core_t& c) {
    unsigned ext = 0;
    // One masked comparison tests both that the read is paired and that its mate is mapped; only
    // then does a different mate contig count.
    if ((c.flag & (BAM_FPAIRED | BAM_FMUNMAP)) == BAM_FPAIRED && c.mtid != c.tid) ext |= READ_EXT_BAD_MATE;
    if (c.qual == 255)
        ext |= READ_EXT_MAPQ255;
    else if (c.qual == 0)
        ext |= READ_EXT_MAPQ0;
    return ext;
}

void Read::takeFields(const bam1_t* rec) {
    const bam1_core_t& c = rec->core;
    tid = c.tid;
    start = (Locus)c.pos;
    cigar = (const uint32_t*)(rec->data + c.l_qname);
    nCigar = c.n_cigar;
    // The end is exclusive. A record without a cigar is taken to cover one base, so position 100
    // gives end 101 and the read can still overlap a window.
    end = nCigar > 0 ? (Locus)bam_end_pos(&c, cigar) : (Locus)c.pos + 1;
    mapq = c.qual;
    mtid = c.mtid;
    mpos = (Locus)c.mpos;
    isize = c.isize;
    flag = c.flag;
    length = c.l_qseq;
    extFlags = (uint8_t)readExtFlagsOf(c);
    name = (const char*)rec->data;
    // The qualities follow the name, the cigar at 4 bytes an operation and the bases packed two to
    // a byte; 101 bases take 51 bytes.
    quals = rec->data + c.l_qname + 4 * nCigar + (length + 1) / 2;
    // Drops any decoded bases, which may lie in a buffer that has since moved or been written
    // over; getBases decodes them again.
    bases = nullptr;
    if (extFlags && !(flag & BAM_FUNMAP) && printFlaggedReads()) {
        char text[22];
        formatFlagBits(readFlags(), 21, text);
        std::fprintf(stderr, "%s\t%d\t%d\t%s\n", name, c.tid, c.pos, text);
    }
}

void Read::fromBam(const bam1_t* rec) { takeFields(rec); }

void Read::toBam(bam1_t* out) {
    const size_t nameLen = std::strlen(name) + 1;
    bam1_core_t& c = out->core;
    c.tid = tid;
    c.pos = (int32_t)start;
    c.mtid = mtid;
    c.mpos = (int32_t)mpos;
    c.qual = mapq;
    c.flag = flag;
    c.isize = isize;
    c.bin = (uint16_t)reg2bin(start, end);
    c.l_qname = (uint8_t)nameLen;
    c.n_cigar = (uint16_t)nCigar;
    c.l_qseq = length;
    // This form writes no tags. A subclass that wants some appends them after this call.
    out->l_aux = 0;
    const int dataLen = (int)(uint8_t)nameLen + 4 * nCigar + (length + 1) / 2 + length;
    // The old contents are about to be replaced, so the buffer is freed and allocated anew instead
    // of being copied by realloc. It must therefore come from malloc or be null.
    if (out->m_data < dataLen) {
        std::free(out->data);
        out->data = (uint8_t*)std::malloc(dataLen);
        if (!out->data) throw std::bad_alloc();
        out->m_data = dataLen;
    }
    out->data_len = dataLen;
    std::memcpy(out->data, name, (uint8_t)nameLen);
    out->data[(uint8_t)nameLen - 1] = '\0';
    std::memcpy(out->data + (uint8_t)nameLen, cigar, 4 * (size_t)nCigar);
    std::string text(getBases() ? getBases() : "", getBases() ? (size_t)length : 0);
    // Bases that are not available are written as N, and missing qualities further down as 0xff,
    // the BAM mark for absent qualities.
    text.resize(length, 'N');
    bam_encode_seq(out, text.c_str(), false);
    const uint8_t* q = getQuals();
    if (q) std::memcpy(bam_get_qual(out), q, length);
    else std::memset(bam_get_qual(out), 0xff, length);
}

// Maps the reference window [wstart, wend) to read offsets [qstart, qend); false means no overlap
// and leaves both untouched. For a read at 100 with cigar 5S10M2D10M, the window 105 to 115 gives
// qstart 10 and qend 18: ten reference positions, two of them deleted.
bool Read::getAlignment(Locus wstart, Locus wend, int& qstart, int& qend) const {
    if (start >= wend || wstart >= end) return false;
    int i = 0;
    Locus p = start;
    int q = 0;
    // The reference distance still to walk from p to the window's start; operations that consume
    // reference reduce it.
    uint32_t d = std::max(wstart, start) - start;
    bool found = false;
    for (; i < nCigar; ++i) {
        const uint32_t c = cigarAt(i);
        const uint32_t len = bam_cigar_oplen(c);
        switch (bam_cigar_op(c)) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                if (d < len) {
                    qstart = q + (int)d;
                    found = true;
                } else {
                    d -= len;
                    p += len;
                    q += len;
                }
                break;
            case BAM_CINS:
            case BAM_CSOFT_CLIP: q += len; break;
            case BAM_CDEL:
            case BAM_CREF_SKIP:
                if (d < len) {
                    // A window that starts inside a deletion or skip has no read base there, so
                    // the next read base is taken.
                    qstart = q;
                    found = true;
                } else {
                    d -= len;
                    p += len;
                }
                break;
            default: break;
        }
        // Leaves i, p and q at the operation that holds the window's start, because the second
        // loop must walk that same operation again when the window ends inside it.
        if (found) break;
    }
    // Reached by a read without a cigar, whose span is one base: a window over it gives qstart 0
    // and, after the second loop, qend 1.
    if (!found) qstart = q + (int)d;
    uint32_t e = std::min(wend, end) - p;
    for (; i < nCigar; ++i) {
        const uint32_t c = cigarAt(i);
        const uint32_t len = bam_cigar_oplen(c);
        switch (bam_cigar_op(c)) {
            case BAM_CMATCH:
            case BAM_CEQUAL:
            case BAM_CDIFF:
                if (e < len) {
                    qend = q + (int)e;
                    return true;
                }
                e -= len;
                q += len;
                break;
            case BAM_CINS:
            case BAM_CSOFT_CLIP: q += len; break;
            case BAM_CDEL:
            case BAM_CREF_SKIP:
                if (e < len) {
                    qend = q;
                    return true;
                }
                e -= len;
                break;
            default: break;
        }
    }
    qend = q + (int)e;
    return true;
}

void Read::initAlignIter(AlignIter& it, Locus wstart, Locus wend, int mask) const {
    it = AlignIter();
    // Clamping the window to the read's own span means a wider window cuts no block.
    it.windowStart = std::max(wstart, start);
    it.windowEnd = std::min(wend, end);
    it.refPos = start;
    it.mask = mask;
}

// Steps to the next operation whose type is in the mask and cuts it to the window. On true, the
// block covers refBlockStart to refPos on the reference and readBlockStart to readPos in the read,
// both ends exclusive. The iterator must first be set by initAlignIter.
bool Read::nextAlignBlock(AlignIter& it) const {
    for (;;) {
        // Equality with the window's end goes on, so that an insertion placed exactly there is
        // still returned. An aligned block starting there is cut to nothing and dropped by the
        // last test.
        if (it.index >= nCigar || it.refPos > it.windowEnd) return false;
        it.prevType = it.type;
        it.nextType = 0;
        it.refBlockStart = it.refPos;
        it.readBlockStart = it.readPos;
        const uint32_t c = cigarAt(it.index++);
        const int op = bam_cigar_op(c);
        const uint32_t len = bam_cigar_oplen(c);
        it.op = BAM_CIGAR_STR[op];
        if (op == BAM_CHARD_CLIP) {
            it.type = 0;
            continue;
        }
        const int ct = bam_cigar_type(op);
        if (ct & 1) it.readPos += (int32_t)len;
        if (ct & 2) it.refPos += len;
        it.type = blockTypeOf(op);
        if (!(it.type & it.mask)) continue;
        if (it.refPos < it.windowStart) continue;
        // A block that ends at the window's start lies outside it, but an insertion at that point
        // has refBlockStart equal to refPos and is kept.
        if (it.refPos == it.windowStart && it.refBlockStart < it.windowStart) continue;
        if (it.refBlockStart < it.windowStart && it.refPos > it.windowStart) {
            // For 10M at 100 and the window 104 to 107, this cut of 4 moves the block's start to
            // 104 and read offset 4; the cut of 3 below ends it at 107 and read offset 7.
            const uint32_t cut = it.windowStart - it.refBlockStart;
            it.refBlockStart = it.windowStart;
            if (ct & 1) it.readBlockStart += (int32_t)cut;
            // A block cut at the window's edge has itself as neighbour there, since the same
            // operation continues outside.
            it.prevType = it.type;
        }
        if (it.refPos > it.windowEnd) {
            const uint32_t cut = it.refPos - it.windowEnd;
            it.refPos = it.windowEnd;
            if (ct & 1) it.readPos -= (int32_t)cut;
            it.nextType = it.type;
            // Ends the walk at the next call, as nothing after a block cut at the window's end can
            // lie inside it.
            it.index = nCigar;
        } else if (it.index < nCigar) {
            it.nextType = blockTypeOf(bam_cigar_op(cigarAt(it.index)));
        }
        if (it.refBlockStart < it.refPos || it.readBlockStart < it.readPos) return true;
    }
}

// Counts the soft-clipped bases at each end whose quality is at least minQual. Hard clips are
// stepped over because the record holds no bases for them: 5H3S90M looks at three bases at the
// head.
void Read::countClippedBases(int& head, int& tail, uint8_t minQual) const {
    head = tail = 0;
    if (nCigar == 0) return;
    int lead = 0, trail = 0;
    for (int i = 0; i < nCigar; ++i) {
        const int op = bam_cigar_op(cigarAt(i));
        if (op == BAM_CSOFT_CLIP) lead += (int)bam_cigar_oplen(cigarAt(i));
        else if (op != BAM_CHARD_CLIP) break;
    }
    for (int i = nCigar - 1; i >= 0; --i) {
        const int op = bam_cigar_op(cigarAt(i));
        if (op == BAM_CSOFT_CLIP) trail += (int)bam_cigar_oplen(cigarAt(i));
        else if (op != BAM_CHARD_CLIP) break;
    }
    // A record may carry a cigar but no sequence; its length is then 0 and no quality may be read.
    lead = std::min(lead, length);
    trail = std::min(trail, length);
    for (int i = 0; i < lead; ++i)
        if (quals[i] >= minQual) ++head;
    for (int i = length - trail; i < length; ++i)
        if (quals[i] >= minQual) ++tail;
}

static const char* contigNameOf(const ReadGroupInfo* rg, int32_t t) {
    // A negative index marks an unplaced read or mate and gives null, as does a read without a
    // read group or header.
    if (!rg || !rg->header || t < 0 || (size_t)t >= rg->header->contigs.size()) return nullptr;
    return rg->header->contigs[t].name;
}

const char* Read::getContigName() const { return contigNameOf(readGroup, tid); }
const char* Read::getMateContigName() const { return contigNameOf(readGroup, mtid); }

// ---- BAMRead ----

BAMRead::BAMRead(const bam1_t* src, const ReadGroupInfo* rg, bool addIndel, int input_) {
    init(src, rg, addIndel, input_, nullptr);
}

BAMRead::BAMRead(bam1_t* src, const ReadGroupInfo* rg, bool addIndel, int input_, TakeData) {
    init(src, rg, addIndel, input_, src);
}

void BAMRead::init(const bam1_t* src, const ReadGroupInfo* rg, bool addIndel, int input_, bam1_t* giver) {
    readGroup = rg;
    input = input_;
    rec.core = src->core;
    const int len = src->core.l_qseq;
    // Offsets into the data, not pointers, so they hold when the buffer moves. 0 can mean "no tag"
    // because the name occupies the start of the data.
    int bi = 0, bd = 0;
    if (addIndel) {
        if (const uint8_t* v = bam_find_tag(src, "BI")) bi = (int)(v + 1 - src->data);
        if (const uint8_t* v = bam_find_tag(src, "BD")) bd = (int)(v + 1 - src->data);
    }
    const int missing = addIndel ? (bi ? 0 : 1) + (bd ? 0 : 1) : 0;
    const int dataLen = src->data_len + missing * (len + 4);
    // Room for the record, the tags to be appended and one byte per decoded base. With 300 data
    // bytes, 100 bases and both tags missing, that is 300 + 208 + 100 = 608. At least one byte is
    // requested.
    const int need = dataLen + len > 0 ? dataLen + len : 1;
    // A smaller buffer is not taken: appending the tags or decoding the bases would run past its
    // end.
    const bool take = giver && giver->data && giver->m_data >= need;
    if (take) {
        // The giver's buffer already has room for the decoded bases (and any indel tags): take
        // it, and leave the giver an empty record with a fresh buffer of the same size.
        int capacity = giver->m_data;
        uint8_t* fresh = ReadRecycleBin::takeBuffer(capacity, &capacity);
        rec.data = giver->data;
        rec.m_data = giver->m_data;
        rec.data_len = giver->data_len;
        rec.l_aux = giver->l_aux;
        giver->data = fresh;
        giver->m_data = capacity;
        giver->data_len = 0;
        giver->l_aux = 0;
        giver->core.n_cigar = 0;
        giver->core.l_qname = 0;
        giver->core.l_qseq = 0;
    } else {
        rec.data = ReadRecycleBin::takeBuffer(need, &rec.m_data);
        std::memcpy(rec.data, src->data, src->data_len);
        rec.data_len = src->data_len;
        rec.l_aux = src->l_aux;
    }
    if (addIndel) {
        if (!bi) bi = appendDefaultIndelTag(rec, "BI", len);
        if (!bd) bd = appendDefaultIndelTag(rec, "BD", len);
    }
    biOffset = bi;
    bdOffset = bd;
    // Comes last because the fields point into the buffer chosen above.
    takeFields(&rec);
}

// The buffer goes back with its capacity, so whatever replaces rec.data must keep rec.m_data in
// step.
BAMRead::~BAMRead() { ReadRecycleBin::giveBuffer(rec.data, rec.m_data); }

void* BAMRead::operator new(size_t n) { return ReadRecycleBin::takeObject(n); }

void BAMRead::operator delete(void* p, size_t n) { ReadRecycleBin::giveObject(p, n); }

// Decodes once, into the bytes behind the tags that init and addIndelQuals reserve. The result is
// part of the record's buffer and lasts only until that is moved or extended.
const char* BAMRead::getBases() {
    if (!bases) {
        char* out = (char*)rec.data + rec.data_len;
        bam_decode_seq(&rec, out, false);
        bases = out;
    }
    return bases;
}

// Uses the known offset first, then a tag found in the record, and the shared default block only
// when there is neither.
const char* BAMRead::getInsQuals() {
    if (biOffset) return (const char*)rec.data + biOffset;
    const uint8_t* v = bam_find_tag(&rec, "BI");
    return v ? (const char*)v + 1 : Read::getInsQuals();
}

const char* BAMRead::getDelQuals() {
    if (bdOffset) return (const char*)rec.data + bdOffset;
    const uint8_t* v = bam_find_tag(&rec, "BD");
    return v ? (const char*)v + 1 : Read::getDelQuals();
}

void BAMRead::addIndelQuals() {
    if (biOffset && bdOffset) return;
    // A tag already in the record counts as known.
    if (!biOffset)
        if (const uint8_t* v = bam_find_tag(&rec, "BI")) biOffset = (int)(v + 1 - rec.data);
    if (!bdOffset)
        if (const uint8_t* v = bam_find_tag(&rec, "BD")) bdOffset = (int)(v + 1 - rec.data);
    const int len = rec.core.l_qseq;
    const int missing = (biOffset ? 0 : 1) + (bdOffset ? 0 : 1);
    if (missing) {
        // Room for the decoded bases is counted again, since the new tags take the place where
        // they were.
        const int need = rec.data_len + missing * (len + 4) + len;
        if (rec.m_data < need) {
            uint8_t* d = (uint8_t*)std::realloc(rec.data, need);
            if (!d) throw std::bad_alloc();
            rec.data = d;
            rec.m_data = need;
        }
        if (!biOffset) biOffset = appendDefaultIndelTag(rec, "BI", len);
        if (!bdOffset) bdOffset = appendDefaultIndelTag(rec, "BD", len);
    }
    // Keep the numbering and flag changes the read source made.
    const int32_t t = tid, mt = mtid;
    const uint16_t f = flag;
    // The realloc may have moved the data, so the pointers are derived again and the decoded bases
    // dropped. Pointers handed out earlier, including those held by a RealignedRead on this read,
    // are then no longer valid.
    fromBam(&rec);
    tid = t;
    mtid = mt;
    flag = f;
}

// Copies the whole record with its tags, so of the view's fields only tid, mtid and flag reach the
// output. The PG tag is removed from the copy, and this read's own record stays as it is.
void BAMRead::toBam(bam1_t* out) {
    out->core = rec.core;
    out->core.tid = tid;
    out->core.mtid = mtid;
    out->core.flag = flag;
    if (out->m_data < rec.data_len) {
        std::free(out->data);
        out->data = (uint8_t*)std::malloc(rec.data_len > 0 ? rec.data_len : 1);
        if (!out->data) throw std::bad_alloc();
        out->m_data = rec.data_len;
    }
    std::memcpy(out->data, rec.data, rec.data_len);
    out->data_len = rec.data_len;
    out->l_aux = rec.l_aux;
    bam_remove_pg_tag(out);
}

// Forward reads come before reverse ones, then name, flag, mapping quality and mate decide. The
// read's own contig and start take no part, so 0 does not mean the same position.
int Read::compare(const Read* o) const {
    const bool r1 = flag & BAM_FREVERSE, r2 = o->flag & BAM_FREVERSE;
    if (r1 != r2) return r1 ? 1 : -1;
    if (int c = std::strcmp(name, o->name)) return c;
    if (flag != o->flag) return (int)flag - (int)o->flag;
    if (mapq != o->mapq) return (int)mapq - (int)o->mapq;
    if (mtid != o->mtid) return mtid - o->mtid;
    if (mpos != o->mpos) return (int32_t)(mpos - o->mpos);
    // Compared rather than subtracted, because the difference of two large insert sizes of
    // opposite sign could overflow.
    return isize < o->isize ? -1 : isize > o->isize ? 1 : 0;
}

// ---- RealignedRead ----

namespace {

[[noreturn]] void realignError(const char* what) { throw std::logic_error(std::string("RealignedRead: ") + what); }

}  // namespace

// Copies pointers, not the bytes behind them. The cigar is left out because each constructor sets
// its own.
void RealignedRead::copyFields(const Read& src) {
    name = src.name;
    bases = src.bases;
    quals = src.quals;
    length = src.length;
    mapq = src.mapq;
    extFlags = src.extFlags;
    flag = src.flag;
    tid = src.tid;
    start = src.start;
    end = src.end;
    mtid = src.mtid;
    mpos = src.mpos;
    isize = src.isize;
    input = src.input;
    readGroup = src.readGroup;
}

// Narrows the read to the clip's half-open range of read offsets: soff 5 and eoff 95 give 90 bases
// starting at the source's sixth. It must follow copyFields, which sets the full length.
void RealignedRead::takeBases(Read& src, const ReadClip& clip) {
    const char* b = src.bases ? src.bases : src.getBases();
    const uint8_t* q = src.quals ? src.quals : src.getQuals();
    bases = b ? b + clip.soff : nullptr;
    quals = q ? q + clip.soff : nullptr;
    length = clip.eoff - clip.soff;
}

void RealignedRead::edgeInsertionsToSoftClips() {
    if (ownCigar.empty()) return;
    auto soften = [](uint32_t& c) {
        if (bam_cigar_op(c) == BAM_CINS) c = bam_cigar_oplen(c) << 4 | BAM_CSOFT_CLIP;
    };
    // In a cigar of one operation, front and back are the same; the second call then finds a soft
    // clip and changes nothing.
    soften(ownCigar.back());
    soften(ownCigar.front());
}

void RealignedRead::appendOp(int op, int64_t len) {
    // Equal neighbours are merged by adding to the length above the four operation bits: 5M
    // followed by 10M becomes 15M. This joins a clip turned into a match with the aligned part
    // beside it.
    if (!ownCigar.empty() && bam_cigar_op(ownCigar.back()) == op)
        ownCigar.back() += (uint32_t)len << 4;
    else
        ownCigar.push_back((uint32_t)len << 4 | (uint32_t)op);
}

void RealignedRead::appendSoftClip(int64_t q0, int64_t q1, int64_t soff, int64_t eoff) {
    // Only the part inside the clip is kept: a soft clip over read offsets 0 to 10 with soff 4
    // leaves 6S.
    const int64_t n = std::min(q1, eoff) - std::max(q0, soff);
    if (n > 0) appendOp(BAM_CSOFT_CLIP, n);
}

// Cuts the source's cigar to the clip, with r walking the reference and q the read. A soft clip
// becomes a match where the clip reaches past the aligned part. For 10S90M at 100, a clip from 90
// to 190 over all 100 bases gives 100M at 90, while one from 100 to 190 keeps 10S90M.
RealignedRead::RealignedRead(ReadClip clip, bool edgeInsToSoftClip) {
    Read& src = *clip.read;
    copyFields(src);
    hapIndex = -1;
    ownCigar.reserve((size_t)std::max(src.nCigar, 0));
    int64_t sloc = clip.sloc, eloc = clip.eloc;
    const int64_t soff = clip.soff, eoff = clip.eoff;
    int64_t r = src.start, q = 0;
    bool consumed = false;  // an operation before this one consumed read or reference
    for (int i = 0; i < src.nCigar; ++i) {
        const uint32_t c = src.cigarAt(i);
        int op = bam_cigar_op(c);
        const int64_t len = bam_cigar_oplen(c);
        int64_t r0 = r;
        const int64_t q0 = q;
        int64_t rl = 0, ql = 0;
        if (op == BAM_CSOFT_CLIP && !consumed) {
            if ((int64_t)src.start <= sloc) {
                // Not placed on the reference; its bases that lie inside the clip stay clipped,
                // so that the cigar still covers every base of the new read.
                q += len;
                consumed = true;
                appendSoftClip(q0, q, soff, eoff);
                continue;
            }
            // The clip reaches before the aligned part: the clipped bases are placed on the
            // reference just before it.
            r0 = (int64_t)src.start - len;
            // The reference position on which the clip's first base lands when the clipped bases
            // are laid out before the alignment: start 100, 10S and soff 4 give 94. The clip may
            // not start before its own bases.
            const int64_t v = (soff - q0) + r0;
            if (v > sloc) realignError("clip.sloc == sloc + clip.soff - soff");
            sloc = std::min(sloc, v);
            op = BAM_CMATCH;
            rl = ql = len;
        } else if (op == BAM_CSOFT_CLIP) {
            if (eloc <= r0) {
                q += len;
                appendSoftClip(q0, q, soff, eoff);
                continue;
            }
            // The same at the right end: for 90M10S at 100 with eoff 100, r0 is 190 and q0 is 90,
            // so the last base ends at 200.
            const int64_t v = eoff + r0 - q0;
            if (v > eloc) realignError("clip.eloc == sloc + clip.eoff - soff");
            eloc = std::min(eloc, v);
            op = BAM_CMATCH;
            rl = ql = len;
        } else {
            const int type = bam_cigar_type(op);
            rl = type & 2 ? len : 0;
            ql = type & 1 ? len : 0;
        }
        // Both tests are needed: an insertion at the clip's right edge starts at eloc on the
        // reference but can still hold bases before eoff.
        if (r0 >= eloc && q0 >= eoff) break;
        r = r0 + rl;
        q = q0 + ql;
        if (rl || ql) consumed = true;
        if (!(r > sloc || q > soff)) continue;
        int64_t opl = std::min(r, eloc) - std::max(r0, sloc);
        // An insertion has no extent on the reference, so its overlap is measured in the read: 5I
        // over offsets 20 to 25 with soff 22 leaves 3I.
        if (opl <= 0) opl = std::min(q, eoff) - std::max(q0, soff);
        if (opl <= 0) realignError("opl > 0");
        appendOp(op, opl);
    }
    if (edgeInsToSoftClip) edgeInsertionsToSoftClips();
    start = (Locus)sloc;
    end = (Locus)eloc;
    clip.sloc = start;
    clip.eloc = end;
    takeBases(src, clip);
    // The pointer leads into ownCigar, so a later change to that vector must set cigar and nCigar
    // again.
    cigar = ownCigar.data();
    nCigar = (int32_t)ownCigar.size();
}

RealignedRead::RealignedRead(ReadClip& clip, Locus pos, const std::vector<uint32_t>& cigar_, int hapIndex_,
                             bool edgeInsToSoftClip) {
    Read& src = *clip.read;
    copyFields(src);
    hapIndex = hapIndex_;
    start = end = pos;
    ownCigar.reserve(cigar_.size());
    for (uint32_t c : cigar_) {
        const int op = bam_cigar_op(c);
        const uint32_t len = bam_cigar_oplen(c);
        // A leading deletion consumes no base, so it moves the start instead: 3D50M at 100 becomes
        // 50M from 103 to 153.
        if (ownCigar.empty() && op == BAM_CDEL) {
            start += len;
            end += len;
            continue;
        }
        ownCigar.push_back(c);
        if (bam_cigar_type(op) & 2) end += len;
    }
    if (edgeInsToSoftClip) edgeInsertionsToSoftClips();
    takeBases(src, clip);
    cigar = ownCigar.data();
    nCigar = (int32_t)ownCigar.size();
    // The caller's clip is rewritten to describe the new read, which must wait until takeBases has
    // used the old offsets. clip.read still points to the source.
    clip.sloc = start;
    clip.eloc = end;
    clip.soff = 0;
    clip.eoff = length;
}

RealignedRead::RealignedRead(const ReadClip& clip, Locus start_, std::vector<uint32_t> cigar_)
    : ownCigar(std::move(cigar_)) {
    Read& src = *clip.read;
    copyFields(src);
    start = end = start_;
    for (uint32_t c : ownCigar)
        if (bam_cigar_type(bam_cigar_op(c)) & 2) end += bam_cigar_oplen(c);
    // The same one-base span that takeFields gives a read without a cigar.
    if (ownCigar.empty()) end = start + 1;
    takeBases(src, clip);
    cigar = ownCigar.data();
    nCigar = (int32_t)ownCigar.size();
}

void RealignedRead::toBam(bam1_t* out) {
    // Must come first, as it rewrites the record and clears its tags; the read group is then
    // appended with its terminating NUL counted in the length.
    Read::toBam(out);
    if (readGroup && readGroup->id)
        bam_append_tag(out, "RG", 'Z', (int)std::strlen(readGroup->id) + 1, (const uint8_t*)readGroup->id);
}
