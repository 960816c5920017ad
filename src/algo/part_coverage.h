#pragma once
// The stretches of the genome one sharded run worked on, kept with the partial output it writes
// (partial recalibration tables, partial duplicate metrics). A later --merge run adds partial
// outputs up, which is right only when every read was counted by exactly one of them: the merge
// compares the stretches of its parts and refuses a part that covers a stretch another part
// covers too, which is also how a part given twice, or a copy of it under another name, shows.

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "algo/algo.h"

class PartCoverage {
public:
    // [start, end) of a contig; the unmapped reads are the contig NO_COOR.
    struct Span {
        std::string contig;
        int64_t start = 0;
        int64_t end = 0;
    };

    // Adds the shard's stretch; neighbouring and overlapping stretches become one.
    void add(const Shard& shard);
    void add(const std::string& contig, int64_t start, int64_t end);
    // The stretches, contig by contig (in name order), each contig's in position order.
    std::vector<Span> spans() const;
    bool empty() const { return byContig.empty(); }
    bool operator==(const PartCoverage& other) const { return byContig == other.byContig; }

    // The first stretch both cover, as users write loci ("chrA:1001-2000", 1-based inclusive;
    // "NO_COOR" for the unmapped reads); empty when they share none.
    std::string overlap(const PartCoverage& other) const;

private:
    std::map<std::string, std::vector<std::pair<int64_t, int64_t>>> byContig;
};

// The parts of one merge, checked one after the other: check throws std::invalid_argument
// "<algo>: part file <path> ..." when the part covers what an earlier one covered.
class PartCoverageCheck {
public:
    explicit PartCoverageCheck(std::string algo) : algo(std::move(algo)) {}
    void check(const std::string& path, const PartCoverage& coverage);

private:
    std::string algo;
    std::vector<std::pair<std::string, PartCoverage>> seen;
};
