/*
 * Packs a breakpoint record's clipped and anchored bases at two bits each and turns them back into
 * text in read orientation, beside small helpers that build the empty shared tables and count
 * records. 'R' records are stored reverse-complemented part by part, which puts the clipped bases
 * first for both sides; the three text functions undo this through one shared decoder.
 */
#include "algo/sv/sv_stage_data.h"

#include <cstdio>

RPRangeTable makeRPRangeTable() { return RPRangeTable(3, std::vector<RPRangeMap>(2)); }

BreakendCounts makeBreakendCounts() { return BreakendCounts(2); }

namespace {

// The codes are laid out so that 3 - code is the complement: A 0 with T 3, C 1 with G 2. Lower
// case letters and N give -1.
int forwardCode(char c) {
    switch (c) {
        case 'A': return 0;
        case 'C': return 1;
        case 'G': return 2;
        case 'T': return 3;
        default: return -1;
    }
}

}  // namespace

// The first base takes the lowest bits. For 'L', the parts AC and G become codes 0, 1, 2 and the
// word 36; for 'R' they are stored as GT and C, codes 2, 3, 1 and the word 30. Bits are ORed in,
// so the words taken from the pool have to be zero beforehand.
void packSequence(PointMtStruct& record, const std::string& first, const std::string& second, SeqWordPool& pool) {
    record.clipLen = (uint16_t)first.size();
    record.refLen = (uint16_t)second.size();
    const uint64_t n = (uint64_t)record.clipLen + record.refLen;
    record.seq = pool.take(packedWordCount(n));
    uint64_t index = 0;
    auto put = [&](char c, bool complement) {
        const int code = forwardCode(c);
        const uint64_t w = index / BASE_PER_DATA;
        const unsigned shift = 2 * (unsigned)(index % BASE_PER_DATA);
        if (code < 0) {
            std::fprintf(stderr, "Invalid base %c\n", c);
            // Marks the slot so that the bad base never matches silently as an A.
            if (!complement) {
                record.seq[w] |= ~uint64_t(0) << shift;
            } else if (shift + 2 < 64) {
                record.seq[w] |= uint64_t(1) << (shift + 2);
            }
        } else {
            record.seq[w] |= (uint64_t)(complement ? 3 - code : code) << shift;
        }
        ++index;
    };
    if (record.side == 'L') {
        for (char c : first.substr(0, record.clipLen)) put(c, false);
        for (char c : second.substr(0, record.refLen)) put(c, false);
    } else {
        for (size_t i = record.clipLen; i-- > 0;) put(first[i], true);
        for (size_t i = record.refLen; i-- > 0;) put(second[i], true);
    }
}

namespace {

// Reverse-complementing a range that spans both parts also swaps them: the stored GT and C come
// back as GAC, the anchored G before the clipped AC, as the read has them.
std::string decodeRange(const PointMtStruct& r, uint64_t from, uint64_t n) {
    std::string s = decodeBases(r.seq, from / BASE_PER_DATA, (unsigned)(from % BASE_PER_DATA), n);
    return r.side == 'R' ? reverseComplement(s) : s;
}

}  // namespace

std::string clipSeq(const PointMtStruct& r) { return decodeRange(r, 0, r.clipLen); }
std::string anchorSeq(const PointMtStruct& r) { return decodeRange(r, r.clipLen, r.refLen); }
std::string readSeq(const PointMtStruct& r) { return decodeRange(r, 0, (uint64_t)r.clipLen + r.refLen); }

unsigned countRecords(const PointMtMap& records) {
    unsigned n = 0;
    for (const auto& [name, list] : records) n += (unsigned)list.size();
    return n;
}
