#include "readdata/cram/cram_buffers.h"

#include <mutex>
#include <utility>

namespace {

// Below this, malloc serves from memory it keeps anyway.
constexpr size_t kSmallest = 64u << 10;
// Enough for the blocks of several containers in flight at once.
constexpr size_t kMaxKept = 64;
constexpr size_t kMaxKeptBytes = 48u << 20;

struct Kept {
    std::mutex m;
    std::vector<std::vector<uint8_t>> buffers;
    size_t bytes = 0;
};

Kept& kept() {
    static Kept* k = new Kept;  // never destroyed: threads may give buffers back during exit
    return *k;
}

}  // namespace

std::vector<uint8_t> cram_buffer_take(size_t room) {
    std::vector<uint8_t> out;
    if (room >= kSmallest) {
        Kept& k = kept();
        std::lock_guard<std::mutex> lock(k.m);
        size_t best = k.buffers.size();
        for (size_t i = 0; i < k.buffers.size(); i++) {
            size_t cap = k.buffers[i].capacity();
            if (cap >= room && (best == k.buffers.size() || cap < k.buffers[best].capacity())) best = i;
        }
        if (best < k.buffers.size()) {
            out.swap(k.buffers[best]);
            k.buffers[best].swap(k.buffers.back());
            k.buffers.pop_back();
            k.bytes -= out.capacity();
            return out;
        }
    }
    out.reserve(room);
    return out;
}

void cram_buffer_give(std::vector<uint8_t>& b) {
    std::vector<uint8_t> mine;
    mine.swap(b);
    size_t cap = mine.capacity();
    if (cap < kSmallest) return;
    mine.clear();
    Kept& k = kept();
    std::lock_guard<std::mutex> lock(k.m);
    if (k.buffers.size() >= kMaxKept || k.bytes + cap > kMaxKeptBytes) return;  // freed once unlocked
    k.bytes += cap;
    k.buffers.push_back(std::move(mine));
}
