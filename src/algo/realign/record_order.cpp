#include "algo/realign/record_order.h"

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

void sortInRecordOrder(bam1_t** records, size_t n) {
    if (n < 2) return;
    // (contig as unsigned, position; first index): the order bam_compare_core starts with, kept
    // stable by the index.
    thread_local std::vector<std::pair<uint64_t, size_t>> keys;
    thread_local std::vector<bam1_t*> sorted;
    keys.clear();
    for (size_t i = 0; i < n; ++i) {
        const bam1_core_t& c = records[i]->core;
        keys.emplace_back((uint64_t)(uint32_t)c.tid << 32 | (uint32_t)c.pos, i);
    }
    std::sort(keys.begin(), keys.end());
    sorted.resize(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = records[keys[i].second];
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keys[j].first == keys[i].first) ++j;
        if (j - i > 1)
            std::stable_sort(sorted.begin() + (long)i, sorted.begin() + (long)j, [](const bam1_t* x, const bam1_t* y) {
                return bam_compare_records(x, y, 4, 0, 0) < 0;
            });
        i = j;
    }
    std::copy(sorted.begin(), sorted.end(), records);
}
