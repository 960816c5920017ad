// The k-mer store of one graph build: every distinct k-mer of the threaded sequences gets one
// record and one dense index, in order of first sight.
//
// Records never copy bases: a Kmer points into the sequence it was cut from, so the sequences must
// outlive the store. Texts made during the build (the extended heads of dangling-end recovery) are
// handed to the store, which keeps them until it is destroyed. Records come from slabs of 256 in
// index order, so a record's address follows from its index; a probe that finds an existing k-mer
// allocates nothing. The index from text to record is an open-addressing table of record
// numbers (linear probing, at most half full): one probe sequence per look-up and no allocation
// per k-mer.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

struct Kmer {
    uint64_t length = 0;
    const char* bases = nullptr;  // not terminated after length bytes
    uint64_t hash = 0;
};

// Polynomial hash over the bytes as signed chars: h = h * 33 + c.
uint64_t kmerHash(const char* bases, int k);
// 33^(k-1), for rolling the hash one base on.
uint64_t kmerHashTopFactor(int k);
// The hash of the k-mer one base further: h' = (h - c0 * 33^(k-1)) * 33 + next.
inline uint64_t rollKmerHash(uint64_t h, char first, char next, uint64_t topFactor) {
    return (h - static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(first))) * topFactor) * 33 +
           static_cast<uint64_t>(static_cast<int64_t>(static_cast<signed char>(next)));
}

// What the index walk along a sequence touches per base: the successor per appended upper-case
// base A, C, G, T (-1 until seen). Nothing else shares the entry, so four fit one cache line; the
// hash, needed only when a step is not cached, is kept apart (KMerFactory::kmerHashes).
struct alignas(16) KmerInfo {
    int next[4] = {-1, -1, -1, -1};
};
static_assert(sizeof(KmerInfo) == 16);

class KMerFactory {
public:
    static constexpr int kSlabSize = 256;

    KMerFactory();
    KMerFactory(const KMerFactory&) = delete;
    KMerFactory& operator=(const KMerFactory&) = delete;

    // Interns the k-mer (bases, k, hash); returns its index. The table needs only equal hashes for
    // equal texts, but a store that a graph builder indexes into takes kmerHash(bases, k): the
    // builder rolls a stored hash on to the next k-mer.
    uint64_t findOrAdd(const char* bases, int k, uint64_t hash);
    uint64_t kmerCount() const { return kmerHashes.size(); }
    const Kmer* kmer(uint64_t index) const { return &slabs[index / kSlabSize][index % kSlabSize]; }
    // Keeps a text alive for the life of the store and returns its bases.
    const char* adoptText(std::string text);
    size_t slabCount() const { return slabs.size(); }

    std::vector<KmerInfo> kmerInfos;
    std::vector<uint64_t> kmerHashes;  // the hash each k-mer was interned with, by index

private:
    void allocateBuff();
    std::vector<std::unique_ptr<Kmer[]>> slabs;
    uint64_t slabFill = 0;
    Kmer* slab = nullptr;
    void growIndex();

    std::vector<uint32_t> index;  // record number + 1 per slot, 0 for an empty slot
    uint64_t indexMask = 0;
    Kmer* spare = nullptr;  // where the next new k-mer's record goes
    std::vector<std::unique_ptr<std::string>> texts;
};
