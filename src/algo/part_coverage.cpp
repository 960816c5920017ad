/*
 * Keeps the stretches of each contig as a sorted list of disjoint half-open ranges and compares
 * such lists between the part files of a merge. Since add restores that form after every
 * insertion, two coverages built from differently cut shards compare equal when they cover the
 * same positions.
 */
#include "algo/part_coverage.h"

#include <algorithm>
#include <stdexcept>

void PartCoverage::add(const Shard& shard) {
    // A shard with a null contig stands for the unmapped reads.
    add(shard.contig ? shard.contig : NO_COOR, shard.start, shard.end);
}

void PartCoverage::add(const std::string& contig, int64_t start, int64_t end) {
    // The unmapped reads have no positions: the whole of them is one stretch.
    if (contig == NO_COOR) start = 0, end = 1;
    // Leaves before byContig is touched: an entry with no stretches would make empty() false.
    if (end <= start) return;
    auto& list = byContig[contig];
    list.emplace_back(start, end);
    std::sort(list.begin(), list.end());
    std::vector<std::pair<int64_t, int64_t>> joined;
    for (const auto& s : list) {
        // Joins on touching ends too: [0,100) and [100,200) become [0,200). The max matters for a
        // nested stretch, as [50,80) must not shorten [0,100).
        if (!joined.empty() && s.first <= joined.back().second)
            joined.back().second = std::max(joined.back().second, s.second);
        else
            joined.push_back(s);
    }
    list.swap(joined);
}

std::vector<PartCoverage::Span> PartCoverage::spans() const {
    std::vector<Span> out;
    for (const auto& [contig, list] : byContig)
        for (const auto& s : list) out.push_back({contig, s.first, s.second});
    return out;
}

std::string PartCoverage::overlap(const PartCoverage& other) const {
    for (const auto& [contig, mine] : byContig) {
        auto it = other.byContig.find(contig);
        if (it == other.byContig.end()) continue;
        for (const auto& a : mine)
            for (const auto& b : it->second) {
                // Half-open ranges that only touch share nothing. [1000,2000) and [1500,3000) give
                // from 1500 and to 2000, printed as 1501-2000.
                const int64_t from = std::max(a.first, b.first), to = std::min(a.second, b.second);
                if (from >= to) continue;
                if (contig == NO_COOR) return contig;
                return contig + ":" + std::to_string(from + 1) + "-" + std::to_string(to);
            }
    }
    return {};
}

void PartCoverageCheck::check(const std::string& path, const PartCoverage& coverage) {
    for (const auto& [earlier, covered] : seen) {
        // Tested before the overlap so that a repeated part gets its own message; two empty
        // coverages are equal but count nothing twice.
        if (!coverage.empty() && coverage == covered)
            throw std::invalid_argument(algo + ": part file " + path + " repeats part file " + earlier +
                                        ": both cover the same stretches of the genome, so its counts would be "
                                        "added twice");
        const std::string both = coverage.overlap(covered);
        if (!both.empty())
            throw std::invalid_argument(algo + ": part file " + path + " overlaps part file " + earlier + " at " +
                                        both + ": the reads there would be counted twice");
    }
    // Reached only by a part that clashed with no earlier one.
    seen.emplace_back(path, coverage);
}
