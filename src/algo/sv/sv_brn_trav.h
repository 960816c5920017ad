// Breakend k-mer traversal (BRNTrav): finds pairs of soft-clip breakpoint records that are the two
// sides of one novel junction, the clipped bases of one continuing into the anchored bases of the
// other. One task per record P of KmerMap compares P with every later record Q (same contig at a
// higher index, every record of later contigs), stops at the first pair that passes and stores
// that junction in BNDMap under P's contig and index.
//
// A task reverse-complements P's packed bases into a per-thread scratch array (A, whose first
// refLen bases are P's anchored bases, so P's breakpoint lies at refLen), indexes every k-mer of A
// by position, and for each Q looks up Q's breakpoint k-mer, then extends the seed both ways word
// by word. Tasks share their inputs read-only; the BNDMap insertion and the pair counter with its
// progress line are each under a mutex of the shared block.
#pragma once

#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "algo/sv/sv_stage_data.h"

// What every task of one traversal shares.
struct BRNTravShared {
    const std::vector<PMUGroup>* groups = nullptr;
    int minReads = 0;           // P is skipped unless its reads exceed this
    unsigned minMatchLen = 0;   // shortest sequence and match
    unsigned K = 20;            // k-mer size
    const KmerMap* kmers = nullptr;
    unsigned minDistance = 0;   // on one contig, exclusive
    unsigned maxDistance = 2147483647;  // on one contig, inclusive
    unsigned minFlank = 10;
    BNDMap* out = nullptr;
    const ContigIndex* contigIndex = nullptr;
    unsigned long totalPairs = 0;  // for the progress line
    unsigned long pairsDone = 0;   // under progressMutex
    double startTime = 0;          // wall seconds at the stage start
    unsigned long scratchWords = 0;  // the largest word count of any KmerMap record
    bool progress = true;          // print the progress lines
    std::mutex bndMutex, progressMutex;
};

// The records that carry a breakpoint k-mer: for each record with enough bases its kmerOffset is
// set (clipLen - K/2, -1 otherwise), and those with more reads than minReadSupport get their
// kmer and a place in kmers. Returns their number; maxWords the largest word count among them.
unsigned long prepareKmers(PointMtMap& records, unsigned minMatchLen, unsigned K, int minReadSupport, KmerMap& kmers,
                           unsigned long& maxWords);

// The task body for record `index` of `contig`'s list.
void BRNTravTask(KmerMap::const_iterator contig, unsigned index, BRNTravShared& shared);

// Seed positions of A: k-mer value (2K bits, first base lowest) -> positions, descending.
using KmerPositions = std::unordered_map<uint64_t, std::vector<unsigned>>;

// Outcome of seed lookup and extension.
struct SeedMatch {
    unsigned startA = 0, startB = 0, total = 0, bwd = 0, fwd = 0;
    int shift = 0;
    long pos1 = 0;  // in: P's breakpoint; out: moved by an overlap
};
// Seed lookup and extension of Q against A (n bases from base pad of aWords). False means a match
// (filled into m), true none.
bool seedExtendMatch(const BASE_BIN_TYPE* aWords, uint64_t pad, unsigned n, const PointMtStruct& Q,
                     const KmerPositions& positions, unsigned K, unsigned minTotal, unsigned boundary, unsigned minFlank,
                     char sideP, SeedMatch& m);
// The k-mer positions of A (n bases from base pad of aWords).
void buildKmerPositions(const BASE_BIN_TYPE* aWords, uint64_t pad, unsigned n, unsigned K, KmerPositions& out);
