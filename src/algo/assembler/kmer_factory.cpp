#include "algo/assembler/kmer_factory.h"

#include <cstring>
#include <stdexcept>

#include "base/timer.h"

uint64_t kmerHash(const char* bases, int k) {
    auto c = [&](int i) { return static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(bases[i]))); };
    // Four bases per step: their sum does not wait on h, so the chain of dependent steps is a
    // quarter as long. The arithmetic is modulo 2^64 either way, so the value is the same.
    uint64_t h = 0;
    int i = 0;
    for (; i + 4 <= k; i += 4) h = h * (33 * 33 * 33 * 33) + (c(i) * (33 * 33 * 33) + c(i + 1) * (33 * 33) + c(i + 2) * 33 + c(i + 3));
    for (; i < k; ++i) h = h * 33 + c(i);
    return h;
}

uint64_t kmerHashTopFactor(int k) {
    uint64_t f = 1;
    for (int i = 1; i < k; ++i) f *= 33;
    return f;
}

KMerFactory::KMerFactory() {
    allocateBuff();
    spare = &slab[0];
    slabFill = 1;
    kmerInfos.reserve(1024);
    kmerHashes.reserve(1024);
}

void KMerFactory::allocateBuff() {
    static TimerStat* t = getTimer("\"KMerFactory::allocateBuff\"");
    ScopedTimer st(t);
    slabs.push_back(std::make_unique<Kmer[]>(kSlabSize));
    slab = slabs.back().get();
    slabFill = 0;
}

namespace {

// Slot of a hash: the polynomial hash's low bits follow the last base closely, so the bits are
// mixed first.
inline uint64_t slotOf(uint64_t hash, uint64_t mask) { return ((hash * 0x9E3779B97F4A7C15ull) >> 20) & mask; }

}  // namespace

void KMerFactory::growIndex() {
    const uint64_t slots = index.empty() ? 2048 : index.size() * 2;
    std::vector<uint32_t> bigger(slots, 0);
    const uint64_t mask = slots - 1;
    for (uint64_t id = 0; id < kmerHashes.size(); ++id) {
        uint64_t i = slotOf(kmerHashes[id], mask);
        while (bigger[i] != 0) i = (i + 1) & mask;
        bigger[i] = static_cast<uint32_t>(id + 1);
    }
    index.swap(bigger);
    indexMask = mask;
}

uint64_t KMerFactory::findOrAdd(const char* bases, int k, uint64_t hash) {
    if (2 * (kmerHashes.size() + 1) > index.size()) growIndex();
    const uint64_t len = static_cast<uint64_t>(k);
    uint64_t i = slotOf(hash, indexMask);
    for (; index[i] != 0; i = (i + 1) & indexMask) {
        const uint64_t id = index[i] - 1;
        if (kmerHashes[id] != hash) continue;
        const Kmer* x = kmer(id);
        if (x->length == len && memcmp(x->bases, bases, len) == 0) return id;
    }
    const uint64_t id = kmerHashes.size();
    if (id >= UINT32_MAX) throw std::length_error("KMerFactory: too many k-mers");
    index[i] = static_cast<uint32_t>(id + 1);
    // The spare is always the next slot in index order (a new slab is taken when the spare is
    // the last slot of its slab), so record id is slot id % kSlabSize of slab id / kSlabSize.
    spare->length = len;
    spare->bases = bases;
    spare->hash = hash;
    kmerInfos.emplace_back();
    kmerHashes.push_back(hash);
    spare = &slab[slabFill++];
    if (slabFill == kSlabSize) allocateBuff();
    return id;
}

const char* KMerFactory::adoptText(std::string text) {
    texts.push_back(std::make_unique<std::string>(std::move(text)));
    return texts.back()->c_str();
}
