// gVCF reference blocks: a run of reference positions whose genotype quality stays in one band,
// and the "#FGQB" line that carries an unfinished block inside a part or slice file.
//
// A block is empty when start == end (a position marker at start), non-empty when start < end and
// inverted when end < start. Every comparison of positions is unsigned. An inverted block marks the
// span of a variant record: start at the variant's end, end at its start, and `bases` holding the
// one reference base at the variant's end, so that the next block can be trimmed against it.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

class IOHandle;

struct GQBlock {
    int32_t minGQ = -1;  // band [minGQ, maxGQ); both -1 for a block without band
    int32_t maxGQ = -1;
    uint32_t start = 0;  // 0-based
    uint32_t end = 0;    // one past the last position
    std::vector<int32_t> minPL;  // per genotype, the smallest PL over the block's positions
    std::vector<int32_t> GQs;    // one per position
    std::vector<int32_t> DPs;    // one per position
    std::vector<char> bases;     // one reference base per position ('.' where unknown)

    bool empty() const { return start == end; }
    bool pending() const { return start < end; }
    bool inverted() const { return end < start; }
    // Empties the block at x: no band, start = end = x, the four lists cleared.
    void emptyAt(uint32_t x);
    // Empties the block at its end.
    void reset() { emptyAt(end); }
    void swap(GQBlock& o);
};

// "#FGQB\tlen\tminGQ\tmaxGQ\tcontig\tpos\tbases\tdepths\tquals\tPLs\n" at the handle's position
// (len = end - start, negative for an inverted block); false on a handle error.
bool writeFGQB(const GQBlock& b, IOHandle* out, const char* contig);
// Reads one "#FGQB" line at the handle's position. When the next bytes are not such a line the
// handle is put back, the block is emptied at its end, contig is set to "" and null is returned.
// For a line that cannot be so, the name of the first field found wrong ("length", "band",
// "contig", "position", "bases", "depths", "qualities", "likelihoods"): every number fits 32 bits,
// depths, qualities and likelihoods are not negative, the band is none (-1, -1) or GQ values, and
// the contig is one contigLength knows (its length; 0 for an unknown one) and the block lies
// inside it. The lengths are checked before any list is sized.
const char* readFGQBChecked(GQBlock& b, IOHandle* in, char* contig, int contigSize,
                            const std::function<uint32_t(const char*)>& contigLength);
// readFGQBChecked for any contig, up to the longest a locus can address; false for a bad line.
bool readFGQB(GQBlock& b, IOHandle* in, char* contig, int contigSize);

// Value runs "v", "vxn" joined by '+', then a TAB.
void writeRunList(IOHandle* out, const std::vector<int32_t>& values);
// Reads value runs into a list already sized to the expected count; false unless the runs cover
// it exactly and end with a TAB.
bool readRunList(IOHandle* in, std::vector<int32_t>& values);
// One optionally signed decimal, starting at the pending lookahead byte (-2: none pending); the
// first byte that is not a digit is left in lookahead (-1 at end of input). A value outside int32
// reads as 0 with kReadIntOverflow in lookahead, which no caller takes for a separator.
int32_t readSignedInt(IOHandle* in, int& lookahead);
constexpr int kReadIntOverflow = -3;
