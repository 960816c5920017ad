#include "algo/realign/record_order.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

struct Key {
    uint64_t place;  // contig as unsigned, then position: the order bam_compare_core starts with
    uint64_t name;   // strand, then name bytes (set only inside a run of one place)
    size_t index;    // first-come order, which keeps the sort stable
    bool operator<(const Key& o) const {
        if (place != o.place) return place < o.place;
        if (name != o.name) return name < o.name;
        return index < o.index;
    }
};

// Up to 7 name bytes from byte from on, big-endian after the strand bit: two names whose bytes
// from from on differ within these compare as strcmp compares them (a name's end reads as 0
// bytes, and strcmp compares unsigned bytes).
uint64_t nameKey(const bam1_t* rec, size_t from) {
    const char* name = bam_get_qname(rec);
    const size_t len = std::strlen(name);
    uint64_t key = (rec->core.flag & BAM_FREVERSE) ? 1 : 0;
    for (size_t i = 0; i < 7; ++i) key = key << 8 | (from + i < len ? (uint8_t)name[from + i] : 0);
    return key;
}

// Length of the prefix names a and b share.
size_t sharedPrefix(const char* a, const char* b, size_t limit) {
    size_t i = 0;
    while (i < limit && a[i] && a[i] == b[i]) ++i;
    return i;
}

}  // namespace

void sortInRecordOrder(bam1_t** records, size_t n) {
    if (n < 2) return;
    thread_local std::vector<Key> keys;
    thread_local std::vector<bam1_t*> sorted;
    keys.clear();
    for (size_t i = 0; i < n; ++i) {
        const bam1_core_t& c = records[i]->core;
        // Positions compare as signed numbers: the sign bit flipped orders them as unsigned.
        keys.push_back(Key{(uint64_t)(uint32_t)c.tid << 32 | ((uint32_t)c.pos ^ 0x80000000u), 0, i});
    }
    std::sort(keys.begin(), keys.end());
    // Inside a run of one place the strand and then the name decide almost always. Names of one
    // run often share a long prefix (a run or instrument name), so the key takes the bytes after
    // the prefix all of them share.
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keys[j].place == keys[i].place) ++j;
        if (j - i > 1) {
            const char* first = bam_get_qname(records[keys[i].index]);
            size_t shared = std::strlen(first);
            for (size_t k = i + 1; k < j && shared > 0; ++k)
                shared = sharedPrefix(first, bam_get_qname(records[keys[k].index]), shared);
            for (size_t k = i; k < j; ++k) keys[k].name = nameKey(records[keys[k].index], shared);
            std::sort(keys.begin() + (long)i, keys.begin() + (long)j);
        }
        i = j;
    }
    sorted.resize(n);
    for (size_t i = 0; i < n; ++i) sorted[i] = records[keys[i].index];
    // Records equal in all of that (same strand, names alike in those bytes) go through the whole
    // comparison, which keeps their first-come order when it finds no difference.
    for (size_t i = 0; i < n;) {
        size_t j = i + 1;
        while (j < n && keys[j].place == keys[i].place && keys[j].name == keys[i].name) ++j;
        if (j - i > 1)
            std::stable_sort(sorted.begin() + (long)i, sorted.begin() + (long)j, [](const bam1_t* x, const bam1_t* y) {
                return bam_compare_records(x, y, 4, 0, 0) < 0;
            });
        i = j;
    }
    std::copy(sorted.begin(), sorted.end(), records);
}
