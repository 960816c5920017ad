// gVCF reference blocks: a run of reference positions whose genotype quality stays in one band,
// and the "#FGQB" line that carries an unfinished block inside a part file.
#pragma once

#include <cstdint>
#include <vector>

class IOHandle;

struct GQBlock {
    int32_t gqLow = -1;   // band [gqLow, gqHigh); both -1 for an empty block
    int32_t gqHigh = -1;
    int32_t start = 0;    // 0-based; the block is empty when start == end
    int32_t end = 0;
    std::vector<int32_t> minPL;  // per genotype, the smallest PL over the block
    std::vector<int32_t> GQs;    // one per position
    std::vector<int32_t> DPs;    // one per position
    std::vector<char> refBases;  // one per position

    bool empty() const { return start == end; }
    // Empties the block for the next run: start moves to end, the band and vectors are cleared.
    void reset();
    // "#FGQB\tlen\tlow\thigh\tcontig\tpos\tbases\tdepths\tquals\tPLs\n"; false on a handle error.
    bool writeLine(IOHandle* out, const char* contig) const;
    // Reads one "#FGQB" line at the handle's position. When the next bytes are not such a line the
    // handle is left where it was, the block is emptied, contig is set to "" and true is returned.
    // False for a malformed line.
    bool readLine(IOHandle* in, char* contig, int contigSize);
};

// Value runs "v", "vxn" joined by '+', then a TAB.
void writeRunList(IOHandle* out, const std::vector<int32_t>& values);
// Reads value runs into a list already sized to the expected count; false unless the runs cover
// it exactly and end with a TAB.
bool readRunList(IOHandle* in, std::vector<int32_t>& values);
// One optionally signed decimal, starting at the pending lookahead byte (-2: none pending); the
// first byte that is not a digit is left in lookahead (-1 at end of input).
int32_t readSignedInt(IOHandle* in, int& lookahead);
