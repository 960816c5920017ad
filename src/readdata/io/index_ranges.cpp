/*
 * Compares BGZF virtual offsets, which hold a block's file position in the upper 48 bits and the
 * place inside the block in the lower 16, to check that an index's chunks and windows fit
 * together.
 */
#include "readdata/io/index_ranges.h"

#include <algorithm>

bool sameBgzfPlace(uint64_t a, uint64_t b) {
    if (a == b) return true;
    if (a > b) std::swap(a, b);
    // With a block at 100, offset 100<<16|500 matches 300<<16: the later one starts a block at
    // most 64 KiB further on.
    return (b & 0xffff) == 0 && (a & 0xffff) != 0 && (b >> 16) > (a >> 16) && (b >> 16) - (a >> 16) <= 0x10000;
}

int64_t binFirstPosition(uint32_t bin) {
    // Levels from the finest: 16 kb bins from 4681, then 128 kb, 1 Mb, 8 Mb, 64 Mb, and bin 0.
    static const struct {
        uint32_t first;
        int shift;
    } kLevels[] = {{4681, 14}, {585, 17}, {73, 20}, {9, 23}, {1, 26}, {0, 29}};
    for (const auto& l : kLevels)
        if (bin >= l.first) {
            // Bin 4683 is k = 2, so 2 << 14 = 32768; bin 37449 would start at 2^29, past the
            // scheme's end, and gives -1.
            const uint64_t k = bin - l.first;
            return (k << l.shift) < (1ull << 29) ? (int64_t)(k << l.shift) : -1;
        }
    return -1;
}

bool chunksCoverOneRange(std::vector<std::pair<uint64_t, uint64_t>> chunks, uint64_t* lo, uint64_t* hi) {
    *lo = *hi = 0;
    // Empty chunks hold nothing (writers may leave one in a bin without records).
    chunks.erase(std::remove_if(chunks.begin(), chunks.end(), [](const auto& c) { return c.first == c.second; }),
                 chunks.end());
    if (chunks.empty()) return true;
    std::sort(chunks.begin(), chunks.end());
    uint64_t reach = chunks[0].second;
    bool whole = true;
    for (size_t i = 1; i < chunks.size(); ++i) {
        if (chunks[i].first > reach && !sameBgzfPlace(reach, chunks[i].first)) whole = false;
        // A chunk may lie inside an earlier one: after [10,50) and [20,30) the reach must stay 50.
        reach = std::max(reach, chunks[i].second);
    }
    *lo = chunks[0].first;
    *hi = reach;
    return whole;
}

bool windowInRange(uint64_t offset, uint64_t lo, uint64_t hi) {
    if (offset == 0 || lo == hi) return true;
    return (offset >= lo || sameBgzfPlace(offset, lo)) && (offset <= hi || sameBgzfPlace(offset, hi));
}
