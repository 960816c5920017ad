/*
 * Splits the clipped range of a read into usable runs and appends the long enough ones as
 * non-reference entries of count 1. addSegments walks the clip, asking segmentEnd where each run
 * stops, and updates the list's segment totals as it adds. Sample naming is shared with the debug
 * listing of a clip.
 */
#include "algo/assembler/read_sequence_list.h"

#include <algorithm>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace GRAPH {

const char* readSampleName(const Read* read) {
    if (read->readGroup != nullptr && read->readGroup->sample != nullptr) return read->readGroup->sample;
    return "";
}

void printClipDebug(FILE* out, size_t index, const Read* read, unsigned sloc, int soff, int eoff,
                    const uint8_t* quals) {
    fprintf(out, "%s %d:%u:%s\n", readSampleName(read), static_cast<int>(index), sloc + 1,
            read->name ? read->name : "");
    const char* bases = const_cast<Read*>(read)->getBases();
    // An inverted range prints no bases; without the clamp, a negative length would become a huge
    // size_t.
    fwrite(bases + soff, 1, static_cast<size_t>(std::max(0, eoff - soff)), out);
    fputs(" Q:", out);
    for (int i = soff; i < eoff; ++i) fputc(quals[i] + 33, out);
    fputc('\n', out);
}

namespace {

// The first offset in [from, to) whose base is 'N' or whose quality (signed) is below minQual, or
// to when there is none.
int segmentEnd(const char* bases, const uint8_t* quals, int from, int to, int8_t minQual) {
    int j = from;
#if defined(__SSE2__)
    // Sixteen offsets per step; the compare of signed bytes is the one the scalar test makes.
    const __m128i n = _mm_set1_epi8('N');
    const __m128i q = _mm_set1_epi8(minQual);
    for (; j + 16 <= to; j += 16) {
        const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bases + j));
        const __m128i u = _mm_loadu_si128(reinterpret_cast<const __m128i*>(quals + j));
        const int stop = _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(b, n), _mm_cmplt_epi8(u, q)));
        // Bit n of the mask stands for offset j + n, so the lowest set bit is the first stop: mask
        // 0b1000 gives j + 3.
        if (stop != 0) return j + __builtin_ctz(static_cast<unsigned>(stop));
    }
#endif
    while (j < to && bases[j] != 'N' && static_cast<int8_t>(quals[j]) >= minQual) ++j;
    return j;
}

}  // namespace

void ReadSequenceList::addSegments(const Read* read, int soff, int eoff, const uint8_t* quals) {
    const char* bases = const_cast<Read*>(read)->getBases();
    const char* sample = readSampleName(read);
    int i = soff;
    while (i < eoff) {
        const int j = segmentEnd(bases, quals, i, eoff, minBaseQuality);
        const int n = j - i;
        if (n >= minSegmentLength && n > 0) {
            // Positions are relative to the clip: with soff 5, a run at read offsets 12 to 39 is
            // stored as start 7, stop 35 on bases + 5.
            add(sample, read->name, bases + soff, i - soff, j - soff, 1, false);
            ++segmentCount;
            totalSegmentLength += n;
            if (n > maxSegmentLength) maxSegmentLength = n;
        }
        // Steps over the stopping base, so the loop advances even when the run is empty.
        i = j + 1;
    }
}

}  // namespace GRAPH
