#include "algo/assembler/kmer_factory.h"

#include "base/timer.h"

uint64_t kmerHash(const char* bases, int k) {
    uint64_t h = 0;
    for (int i = 0; i < k; ++i)
        h = h * 33 + static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(bases[i])));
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
}

void KMerFactory::allocateBuff() {
    static TimerStat* t = getTimer("\"KMerFactory::allocateBuff\"");
    ScopedTimer st(t);
    slabs.push_back(std::make_unique<Kmer[]>(kSlabSize));
    slab = slabs.back().get();
    slabFill = 0;
}

uint64_t KMerFactory::findOrAdd(const char* bases, int k, uint64_t hash) {
    spare->length = static_cast<uint64_t>(k);
    spare->bases = bases;
    spare->hash = hash;
    if (index.empty()) {
        index.max_load_factor(1.0f);
        index.reserve(1024);
    }
    auto found = index.find(spare);
    if (found != index.end()) return found->second;
    const uint64_t id = kmerInfos.size();
    index.emplace(spare, id);
    KmerInfo info;
    info.kmer = spare;
    kmerInfos.push_back(info);
    spare = &slab[slabFill++];
    if (slabFill == kSlabSize) allocateBuff();
    return id;
}

const char* KMerFactory::adoptText(std::string text) {
    texts.push_back(std::make_unique<std::string>(std::move(text)));
    return texts.back()->c_str();
}
