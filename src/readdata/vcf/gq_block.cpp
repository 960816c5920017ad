/*
 * Turns a GQBlock into its "#FGQB" text line and back, and into a finished VCF record. A number in
 * the line ends only at the byte after it, so the readers pass that byte along as a lookahead, and
 * each caller checks that it is the separator it expects. The line reader validates the block's
 * span first, because the span fixes how many bases, depths and qualities may follow.
 */
#include "readdata/vcf/gq_block.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_record.h"

namespace {

// The byte is read as unsigned, so 0xFF returns 255 and cannot be mistaken for the -1 of a failed
// read.
int getByte(IOHandle* in) {
    unsigned char c;
    return in->read(&c, 1) == 1 ? c : -1;
}

// Lies outside the byte values and differs from end of input (-1) and kReadIntOverflow (-3), so
// the states of a lookahead never mix.
constexpr int kNone = -2;

}  // namespace

void GQBlock::emptyAt(uint32_t x) {
    start = end = x;
    minGQ = maxGQ = -1;
    minPL.clear();
    GQs.clear();
    DPs.clear();
    bases.clear();
}

void GQBlock::swap(GQBlock& o) {
    std::swap(minGQ, o.minGQ);
    std::swap(maxGQ, o.maxGQ);
    std::swap(start, o.start);
    std::swap(end, o.end);
    minPL.swap(o.minPL);
    GQs.swap(o.GQs);
    DPs.swap(o.DPs);
    bases.swap(o.bases);
}

// The values 7, 7, 7, 30 are written as "7x3+30" and a TAB; an empty list is the TAB alone.
void writeRunList(IOHandle* out, const std::vector<int32_t>& values) {
    size_t i = 0;
    while (i < values.size()) {
        size_t j = i + 1;
        while (j < values.size() && values[j] == values[i]) ++j;
        if (i) out->write("+", 1);
        if (j - i == 1)
            out->printf("%d", values[i]);
        else
            out->printf("%dx%d", values[i], (int)(j - i));
        i = j;
    }
    out->write("\t", 1);
}

bool writeFGQB(const GQBlock& b, IOHandle* out, const char* contig) {
    const std::vector<char>& bases = b.bases;
    // The position is written 1-based. The unsigned difference is cast to signed, so an inverted
    // block from 100 to 95 gets length -5.
    out->printf("#FGQB\t%d\t%d\t%d\t%s\t%u\t", (int32_t)(b.end - b.start), b.minGQ, b.maxGQ, contig,
                (unsigned)(b.start + 1));
    size_t i = 0;
    while (i < bases.size()) {
        size_t j = i + 1;
        while (j < bases.size() && bases[j] == bases[i]) ++j;
        out->write(&bases[i], 1);
        // The number counts the repeats after the first base, unlike the full count of a run list:
        // AAAC becomes "A2C".
        if (j - i > 1) out->printf("%d", (int)(j - i - 1));
        i = j;
    }
    out->write("\t", 1);
    writeRunList(out, b.DPs);
    writeRunList(out, b.GQs);
    for (size_t k = 0; k < b.minPL.size(); ++k) out->printf(k + 1 < b.minPL.size() ? "%d," : "%d", b.minPL[k]);
    out->write("\n", 1);
    return out->error() == 0;
}

int32_t readSignedInt(IOHandle* in, int& lookahead) {
    int c = lookahead == kNone ? getByte(in) : lookahead;
    bool neg = false;
    if (c == '-' || c == '+') {
        neg = c == '-';
        c = getByte(in);
    }
    // Accumulated wide and checked: a value outside int32 is no value of a block line.
    int64_t v = 0;
    bool overflow = false;
    while (c >= '0' && c <= '9') {
        v = v * 10 + (c - '0');
        // One more than INT32_MAX is let through here because -2147483648 needs it; without a
        // minus sign it is refused after the loop. Setting v back to 0 keeps a long row of digits
        // from overflowing the 64-bit sum while the rest is consumed.
        if (v > (int64_t)INT32_MAX + 1) {
            overflow = true;
            v = 0;
        }
        c = getByte(in);
    }
    if (overflow || (!neg && v > INT32_MAX)) {
        lookahead = kReadIntOverflow;
        return 0;
    }
    lookahead = c;
    return (int32_t)(neg ? -v : v);
}

// `n` is the number of slots filled so far. For a list of four, "12x3+9" and a TAB fills 12, 12,
// 12, 9.
bool readRunList(IOHandle* in, std::vector<int32_t>& values) {
    size_t n = 0;
    int la = kNone;
    for (;;) {
        la = kNone;
        int c = getByte(in);
        if (c == '\t' && n == 0 && values.empty()) return true;
        // A number without digits would read as 0, so its first byte is checked before it is
        // handed on as the lookahead.
        if (c != '-' && c != '+' && (c < '0' || c > '9')) return false;
        la = c;
        int32_t v = readSignedInt(in, la);
        int64_t count = 1;
        if (la == 'x') {
            la = kNone;
            int32_t k = readSignedInt(in, la);
            if (k <= 0) return false;
            count = k;
        }
        // Tested in 64 bits before the fill, so a large count can neither wrap nor write past the
        // list.
        if ((int64_t)n + count > (int64_t)values.size()) return false;
        std::fill(values.begin() + n, values.begin() + n + count, v);
        n += count;
        if (la == '+') continue;
        if (la == '\t') return n == values.size();
        return false;
    }
}

// Fields are read strictly in line order. After a bad field the handle stays where reading stopped
// and `b` may be partly filled; only a missing tag puts the handle back.
const char* readFGQBChecked(GQBlock& b, IOHandle* in, char* contig, int contigSize,
                            const std::function<uint32_t(const char*)>& contigLength) {
    off_t mark = in->seek(0, SEEK_CUR);
    char tag[6];
    ssize_t n = in->read_until(tag, 6, '\t');
    if (n != 6 || std::memcmp(tag, "#FGQB\t", 6) != 0) {
        in->seek(mark, SEEK_SET);
        b.reset();
        if (contigSize > 0) contig[0] = 0;
        return nullptr;
    }
    int la = kNone;
    const int32_t length = readSignedInt(in, la);
    if (la != '\t') return "length";
    la = kNone;
    b.minGQ = readSignedInt(in, la);
    if (la != '\t') return "band";
    la = kNone;
    b.maxGQ = readSignedInt(in, la);
    if (la != '\t') return "band";
    // No band (both -1), or a band of GQ values.
    if (!(b.minGQ == -1 && b.maxGQ == -1) && !(0 <= b.minGQ && b.minGQ <= b.maxGQ)) return "band";
    int k = 0;
    for (;;) {
        int c = getByte(in);
        if (c < 0) return "contig";
        if (c == '\t') break;
        // Keeps room in the caller's buffer for the terminating zero.
        if (k >= contigSize - 2) return "contig";
        contig[k++] = (char)c;
    }
    contig[k] = 0;
    const int64_t contigLen = contigLength(contig);
    if (contigLen <= 0) return "contig";
    la = kNone;
    const int64_t p = readSignedInt(in, la);
    if (la != '\t') return "position";
    // An empty block may stand just after the contig's last base (where a slice ends).
    if (p < 1 || p > contigLen + 1) return "position";
    // Checked before any list is sized: the block lies inside its contig (an inverted block is a
    // variant's span, from its end back to its start).
    if (p - 1 + length < 0 || p - 1 + length > contigLen) return "length";
    // Position 101 with length 10 gives [100, 110); with length -5 it gives start 100 and end 95.
    b.start = (uint32_t)(p - 1);
    b.end = (uint32_t)(p - 1 + length);
    // An inverted block carries at most its one base and no per-position lists.
    const int32_t positions = length > 0 ? length : 0;
    const int64_t maxBases = length >= 0 ? length : 1;
    b.bases.clear();
    b.DPs.assign(positions, 0);
    b.GQs.assign(positions, 0);
    int c = getByte(in);
    while (c != '\t') {
        if (c < 0) return "bases";
        char base = (char)c;
        la = kNone;
        // The byte after a base is either a repeat count or already the next base. In "A2C" the 2
        // makes three A's, and the C left in the lookahead becomes the next `c`.
        int next = getByte(in);
        int64_t count = 1;
        if (next >= '0' && next <= '9') {
            la = next;
            count += readSignedInt(in, la);
            next = la;
        }
        // The room left is checked before the insert, so a huge count cannot grow the list beyond
        // the block's length.
        if (next == kReadIntOverflow || count > maxBases - (int64_t)b.bases.size()) return "bases";
        b.bases.insert(b.bases.end(), (size_t)count, base);
        c = next;
    }
    if (length >= 0 && (int32_t)b.bases.size() != length) return "bases";
    auto negative = [](const std::vector<int32_t>& v) {
        return std::any_of(v.begin(), v.end(), [](int32_t x) { return x < 0; });
    };
    if (!readRunList(in, b.DPs) || negative(b.DPs)) return "depths";
    if (!readRunList(in, b.GQs) || negative(b.GQs)) return "qualities";
    b.minPL.clear();
    c = getByte(in);
    // A newline straight after the qualities means the block has no likelihoods.
    if (c == '\n') return nullptr;
    la = c;
    for (;;) {
        if (la != '-' && la != '+' && (la < '0' || la > '9')) return "likelihoods";
        b.minPL.push_back(readSignedInt(in, la));
        if (b.minPL.back() < 0) return "likelihoods";
        if (la == ',') {
            la = getByte(in);
            continue;
        }
        return la == '\n' ? nullptr : "likelihoods";
    }
}

// Null means no error, hence the negation. The result is also true when no "#FGQB" line was there;
// the empty contig name tells that case apart.
bool readFGQB(GQBlock& b, IOHandle* in, char* contig, int contigSize) {
    return !readFGQBChecked(b, in, contig, contigSize, [](const char*) { return (uint32_t)LOCUS_END - 1; });
}

VCFRecord::VCFRecord(const GQBlock& block, const std::string& contig, const std::string& sample) {
    CHROM = contig;
    pos = block.start;
    end = block.end;
    // A block always holds its first base; "N" keeps a malformed one from reading outside it.
    REF = block.bases.empty() ? Allele{"N", 1, 0} : Allele{block.bases.data(), 1, 0};
    ALT.push_back(NON_REF_ALLELE);
    // The 0-based exclusive end equals the 1-based inclusive one, so [100, 110) gives END=110
    // without adjustment.
    addInfo("END", "%u", block.end);
    // Sorting works on a copy, because the block's depths are in position order.
    std::vector<int32_t> dp(block.DPs);
    std::sort(dp.begin(), dp.end());
    int32_t minDP = dp.empty() ? 0 : dp.front();
    // For an even count this takes the upper of the two middle values: 10, 12, 20, 30 gives 20.
    int32_t medDP = dp.empty() ? 0 : dp[dp.size() / 2];
    int32_t gq = 0;
    if (block.minPL.size() == 1) {
        // A single likelihood has no runner-up to be compared with, so the cap value is used.
        gq = 99;
    } else if (block.minPL.size() >= 2) {
        std::vector<int32_t> pl(block.minPL);
        // Only the two smallest values are needed: their difference is the GQ, capped at 99. PLs
        // 0, 30, 400 give 30, and 0, 120, 900 give 99.
        std::partial_sort(pl.begin(), pl.begin() + 2, pl.end());
        // Wide: PLs read back from a part's records are not trusted to be small.
        gq = (int32_t)std::min<int64_t>((int64_t)pl[1] - pl[0], 99);
    }
    std::string gt;
    // With two alleles (REF and NON_REF) there is one genotype more than the ploidy, so three PLs
    // give "0/0" and two give "0".
    for (size_t i = 1; i < block.minPL.size(); ++i) gt += i == 1 ? "0" : "/0";
    auto& s = samples[sample];
    s["GT"].push_back(gt);
    s["DP"].push_back(std::to_string(medDP));
    s["GQ"].push_back(std::to_string(gq));
    s["MIN_DP"].push_back(std::to_string(minDP));
    for (int32_t v : block.minPL) s["PL"].push_back(std::to_string(v));
}
