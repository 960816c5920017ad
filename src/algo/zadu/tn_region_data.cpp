#include "algo/zadu/tn_region_data.h"

#include <cstring>

#include "readdata/reads/read.h"

double skippedRowMark() {
    const uint64_t bits = 0xfff8000000000000ull;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

ReadNameIndex::ReadNameIndex() : map(1) { map.max_load_factor(1.0f); }

uint64_t ReadNameIndex::hash(const char* name) {
    uint64_t h = 0;
    for (const char* p = name; *p; ++p) h = h * 131 + (uint64_t)(int64_t)(signed char)*p;
    return h;
}

bool ReadNameIndex::Equal::operator()(const char* a, const char* b) const { return std::strcmp(a, b) == 0; }

std::pair<int, bool> ReadNameIndex::insert(const char* name, int index) {
    auto [it, added] = map.emplace(name, index);
    return {it->second, added};
}

void linkMatesByName(const std::vector<ReadClip>& clips, std::vector<int>& mates) {
    mates.assign(clips.size(), -1);
    ReadNameIndex index;
    for (size_t i = 0; i < clips.size(); ++i) {
        auto [k, added] = index.insert(clips[i].read->name, (int)i);
        if (added) continue;
        mates[i] = k;
        mates[(size_t)k] = (int)i;
    }
}
