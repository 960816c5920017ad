#include "base/table_memory.h"

#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

struct Region {
    uint8_t* next = nullptr;
    size_t left = 0;
};
Region gRegion;

// A huge-page-aligned anonymous mapping of one huge page, advised for transparent huge pages;
// the system falls back to small pages where it has none.
bool newRegion() {
    void* raw = mmap(nullptr, 2 * kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) return false;
    const uintptr_t start = (reinterpret_cast<uintptr_t>(raw) + kHugePage - 1) & ~(kHugePage - 1);
    // Give back the unaligned head and the tail beyond the one aligned huge page.
    const uintptr_t base = reinterpret_cast<uintptr_t>(raw);
    if (start > base) munmap(raw, start - base);
    const uintptr_t end = start + kHugePage;
    if (base + 2 * kHugePage > end) munmap(reinterpret_cast<void*>(end), base + 2 * kHugePage - end);
    madvise(reinterpret_cast<void*>(start), kHugePage, MADV_HUGEPAGE);
    gRegion.next = reinterpret_cast<uint8_t*>(start);
    gRegion.left = kHugePage;
    return true;
}

}  // namespace

void* tableMemory(size_t bytes, size_t align) {
    if (bytes > kHugePage / 2) {
        // Too large to share a region: a mapping of its own (zeroed, page aligned).
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return p;
    }
    // The aligned place for the request in the current region, or 0 when it does not fit there.
    auto place = [&]() -> uintptr_t {
        if (!gRegion.next) return 0;
        const uintptr_t next = reinterpret_cast<uintptr_t>(gRegion.next);
        const uintptr_t at = (next + align - 1) & ~(uintptr_t)(align - 1);
        return at - next + bytes <= gRegion.left ? at : 0;
    };
    uintptr_t at = place();
    if (!at) {
        if (!newRegion()) throw std::bad_alloc();
        at = place();
    }
    const size_t used = at - reinterpret_cast<uintptr_t>(gRegion.next) + bytes;
    gRegion.next += used;
    gRegion.left -= used;
    return reinterpret_cast<void*>(at);
}
