#include "algo/vcall/region_walk.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

void cutToWorkIntervals(const Shard& shard, const Interval& region, Locus maxSize, std::vector<Interval>& out) {
    const Interval* cur = shard.region;
    if (!cur || !cur->contig || !region.contig || std::strcmp(cur->contig, region.contig) != 0) return;
    if (region.start >= cur->end) return;
    const Interval* first = cur;
    for (int k = 0; k < shard.regionIndex; ++k) {
        const Interval* prev = first - 1;
        if (!prev->contig || std::strcmp(prev->contig, cur->contig) != 0 || prev->end <= region.start) break;
        first = prev;
    }
    for (const Interval* iv = first; iv <= cur; ++iv) {
        const Locus a = std::max(iv->start, region.start), b = std::min(iv->end, region.end);
        for (Locus x = a; x < b;) {
            const Locus y = (Locus)std::min<uint64_t>((uint64_t)x + (uint64_t)maxSize, b);
            out.push_back({region.contig, x, y});
            x = y;
        }
    }
}
