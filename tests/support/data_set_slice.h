#pragma once
// A slice of the realistic data set (MORVATEL_DATASET): the reads of its sample on the reference's
// first contigs, in the order of the .fai, as an indexed BAM.
//
// Several checks repeat a run on the data set only to compare it with another run of theirs (one
// thread against eight, small shards against whole contigs, a name list against the flags it came
// from). A million bases hold some twenty thousand records, a thousand of them duplicates, and a
// hundred shard edges at 10,000-base shards: the faults those checks are for show there as on the
// whole genome, at a fifth of the cost of each run, and the sanitizer build pays that cost again.
// The cut is a samtools run, cached across tests and flavours like any peer run (peer_cache.h).

#include <string>

#include "support/peer_cache.h"
#include "support/test_files.h"

namespace testsupport {

// Writes `out` (and its .bai) with the reads of `bam` on the first contigs of `ref` that reach
// `bases` bases; false when samtools failed.
inline bool dataSetSlice(const std::string& bam, const std::string& ref, long bases, const std::string& out) {
    std::string contigs;
    long total = 0;
    for (const std::string& line : splitLines(readFile(ref + ".fai"))) {
        if (total >= bases) break;
        const size_t tab = line.find('\t');
        if (tab == std::string::npos) return false;
        contigs += " " + line.substr(0, tab);
        total += std::stol(line.substr(tab + 1));
    }
    if (contigs.empty()) return false;
    int st = 0;
    runPeer({"samtools view --no-PG -b -o " + out + " " + bam + contigs + " && samtools index " + out,
             {out, out + ".bai"}, {}, {}},
            &st);
    return st == 0;
}

}  // namespace testsupport
