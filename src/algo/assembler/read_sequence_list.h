// The weighted sequences an assembler threads through its graphs: the reference haplotype, the
// given alleles and the usable segments of the region's reads. Entries point into storage owned
// elsewhere (the reads and haplotypes), which must outlive the list.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

class Read;

namespace GRAPH {

// Sample name of the reference and given-allele entries.
inline constexpr const char* kUnnamedSample = "XXX_UNNAMED_XXX";

struct ReadSequence {
    const char* sample = nullptr;
    const char* name = nullptr;
    const char* bases = nullptr;
    int start = 0;  // the entry's bases are bases[start .. stop - 1]
    int stop = 0;
    int count = 1;
    bool isRef = false;
};

class ReadSequenceList {
public:
    ReadSequenceList(int minSegment, int8_t minQual)
        : minSegmentLength(minSegment), minBaseQuality(minQual) {}

    void add(const char* sample, const char* name, const char* bases, int start, int stop, int count,
             bool isRef) {
        sequences.push_back({sample, name, bases, start, stop, count, isRef});
    }
    // Adds the runs of read offsets in [soff, eoff) whose bases are not 'N' and whose qualities
    // (signed) reach minBaseQuality, when at least minSegmentLength long. quals is indexed by read
    // offset.
    void addSegments(const Read* read, int soff, int eoff, const uint8_t* quals);

    int minSegmentLength;
    int8_t minBaseQuality;
    int maxSegmentLength = 0;
    int64_t totalSegmentLength = 0;
    int segmentCount = 0;
    std::vector<ReadSequence> sequences;
};

// The sample name of a read ("" without a read group).
const char* readSampleName(const Read* read);

// The assemblers' debug listing of one read clip: "<sample> <index>:<1-based start>:<name>", then
// the clip's bases, " Q:" and the qualities the assembler uses (read offsets, written +33).
void printClipDebug(FILE* out, size_t index, const Read* read, unsigned sloc, int soff, int eoff,
                    const uint8_t* quals);

}  // namespace GRAPH
