#include "algo/metrics/depthsurvey_mate_table.h"

#include <cstring>

#include "readdata/reads/read.h"

namespace depthsurvey {

namespace {

// Hash of a name of n bytes, eight bytes a step.
uint64_t mateNameHash(const char* s, size_t n) {
    constexpr uint64_t kMul = 0x9E3779B97F4A7C15ull;
    uint64_t h = n * kMul;
    for (; n >= 8; s += 8, n -= 8) {
        uint64_t w;
        std::memcpy(&w, s, 8);
        h = (h ^ w) * kMul;
        h ^= h >> 29;
    }
    uint64_t w = 0;
    std::memcpy(&w, s, n);
    h = (h ^ w) * kMul;
    return h ^ (h >> 32);
}

}  // namespace

void MateTable::prepare(size_t reads) {
    used = 64;
    while (used < 2 * reads) used *= 2;
    if (used > slots.size()) {
        slots.assign(used, Slot{});
        generation = 0;
    }
    if (++generation == 0) {
        // Wrapped round: slots of an old window could pass for this one.
        for (Slot& s : slots) s.generation = 0;
        generation = 1;
    }
}

void MateTable::extract(std::list<Read*>& reads, std::list<Read*>& out) {
    prepare(reads.size());
    const size_t mask = used - 1;
    for (auto it = reads.begin(); it != reads.end();) {
        Read* r = *it;
        const auto cur = it++;
        if (r->mpos == 0xFFFFFFFFu || r->mpos >= r->end) continue;
        const uint64_t h = mateNameHash(r->name, std::strlen(r->name));
        for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
            Slot& s = slots[i];
            if (s.generation != generation) {
                s = Slot{h, generation, true, cur};
                break;
            }
            if (s.hash != h || std::strcmp((*s.read)->name, r->name) != 0) continue;
            if (s.waiting) {
                // Splicing keeps the list nodes, so the iterators other slots hold stay valid.
                out.splice(out.end(), reads, s.read);
                out.splice(out.end(), reads, cur);
                s.waiting = false;
            } else {
                s.read = cur;
                s.waiting = true;
            }
            break;
        }
    }
}

}  // namespace depthsurvey
