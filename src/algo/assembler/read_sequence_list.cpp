#include "algo/assembler/read_sequence_list.h"

#include <algorithm>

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
    fwrite(bases + soff, 1, static_cast<size_t>(std::max(0, eoff - soff)), out);
    fputs(" Q:", out);
    for (int i = soff; i < eoff; ++i) fputc(quals[i] + 33, out);
    fputc('\n', out);
}

void ReadSequenceList::addSegments(const Read* read, int soff, int eoff, const uint8_t* quals) {
    const char* bases = const_cast<Read*>(read)->getBases();
    const char* sample = readSampleName(read);
    int i = soff;
    while (i < eoff) {
        int j = i;
        while (j < eoff && bases[j] != 'N' && static_cast<int8_t>(quals[j]) >= minBaseQuality) ++j;
        const int n = j - i;
        if (n >= minSegmentLength && n > 0) {
            add(sample, read->name, bases + soff, i - soff, j - soff, 1, false);
            ++segmentCount;
            totalSegmentLength += n;
            if (n > maxSegmentLength) maxSegmentLength = n;
        }
        i = j + 1;
    }
}

}  // namespace GRAPH
