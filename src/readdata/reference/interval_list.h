// Target regions of a run or an algo, contig by contig, read from locus text, BED files,
// Picard-style interval lists and files of loci; and the shard list of the --shard option.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/locus.h"

struct NamedInterval {
    const char* contig;  // points to the contig's key in the owning list's contigIndex
    Locus start;
    Locus end;
    uint8_t strand;  // 0 '+', 1 '-'; only Picard-style lists give '-'
    std::string name;
};

class IntervalList {
public:
    enum Kind { LOCI = 0, PICARD = 1, BED = 2 };

    IntervalList() = default;
    // Intervals point into contigIndex's keys, so a list is neither copied nor moved.
    IntervalList(const IntervalList&) = delete;
    IntervalList& operator=(const IntervalList&) = delete;

    // Adds a comma-separated list of loci; false (after a message) at the first bad item.
    bool addString(const char* text);
    // Adds the intervals of a BED, Picard-style or loci file; false after a message.
    bool load(const char* path);

    bool detectIntervalFileKind(FILE* f);
    bool loadLoci(FILE* f);
    bool loadBed(FILE* f);
    bool loadPicard(FILE* f);

    // Widens (n > 0) or narrows (n < 0) every non-empty interval by n on both sides.
    void pad(int n);
    // Sorts each contig's intervals and merges those that overlap or touch, dropping empty ones.
    void sortAndMerge();
    // Cuts overlapping list neighbours at the middle of their overlap.
    void splitOverlaps();
    // Cuts intervals of at least 2 * binSize bases into pieces of binSize to 2 * binSize bases.
    void splitLong(unsigned long binSize);
    // Checks the list against the reference's contigs (fromInputs false) or the inputs' (true).
    bool checkContigs(const std::vector<Contig>& contigs, bool fromInputs) const;
    // Appends every interval to out under its contig's name; contig pointers point to out's keys.
    void indexContigs(std::map<std::string, std::vector<Interval>>& out) const;
    // Each contig's intervals, sorted; built once after every change. Throws std::runtime_error for
    // a list of loci, which carries no target information. Safe to call from several threads at
    // once (algos opening in parallel); changing the list is not.
    const std::map<std::string, std::vector<NamedInterval>>& buildTargetMap();

    int kind = LOCI;
    std::string path;
    std::vector<Contig> headerContigs;
    std::map<std::string, int> contigIndex;
    std::vector<std::vector<NamedInterval>> intervals;
    std::map<std::string, std::vector<NamedInterval>> targets;
    uint64_t size = 0;

private:
    // Position of a contig, adding it when first seen; name points to the map key.
    int contigPosition(const char* name, const char** key);
    void append(const char* contig, Locus start, Locus end, uint8_t strand, std::string name);
};

// The ranges of the --shard options, by contig; contig pointers point to the keys.
struct ShardList : std::map<std::string, std::vector<Interval>> {
    // Sorts and merges each contig's ranges, removes contigs without ranges; returns the ranges left.
    long normalize();
};

// Adds the comma-separated loci of one --shard value (changed in place); false after a message.
bool parseShardString(char* text, ShardList& shards);
