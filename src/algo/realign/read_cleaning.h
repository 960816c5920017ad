// Cleaning the reads of one realignment target: candidate consensuses from known indels and from
// reads that carry a single indel, the choice of the best (consensus.h), and the move of the
// reads it explains onto it, converted back to reference coordinates.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "algo/realign/consensus.h"

class AlignedRead;
class Read;
class thread_coop;
struct RealignTarget;

// Appends an element, joining an M with a preceding M.
void appendCigarElement(std::vector<uint32_t>& cigar, uint32_t length, int op);
// The window with REF (refLen bases at pos) replaced by ALT; std::runtime_error when the lengths
// are equal.
void createConsensus(std::string_view text, int64_t windowStart, int64_t pos, int refLen, std::string_view alt,
                     Consensus& out);
// The consensus that the read's new cigar (one indel) describes; false when it cannot be built.
bool consensusFromRead(std::string_view text, int64_t windowStart, AlignedRead& read, Consensus& out);
// Moves the single indel of cigar as far left as the bases allow; other cigars are copied.
void leftAlignIndel(const std::vector<uint32_t>& cigar, std::string_view text, std::string_view seq, int64_t refIndex,
                    int64_t seqIndex, std::vector<uint32_t>& out);
// Puts the read at position b of the consensus: sets its new start and cigar (or empties the
// cigar when the read keeps its alignment); false for a consensus cigar of another shape.
bool applyConsensus(const Consensus& c, int64_t windowStart, AlignedRead& read, int64_t b);
// Whether the new alignments remove more high-mismatch columns than they create.
bool reducesMismatchColumns(const std::vector<AlignedRead*>& reads, std::string_view text, int64_t windowStart,
                            FILE* trace);

// One known-sites event handed to the cleaning.
struct KnownEvent {
    int64_t pos;
    int64_t end;
    std::string ref;
    std::string alt;
};

struct CleaningSetup {
    thread_coop* pool = nullptr;
    int chunkSize = 10000;
    FILE* trace = nullptr;
};

// Steps of the cleaning after the reads are chosen: window, consensuses, best consensus, moves.
// fetch(windowStart, windowEnd) gives the reference text; known(left, right) the known events.
// Realigned reads land in realigned (owned by the caller through the map).
class ReadCleaner {
public:
    template <class Fetch, class Known>
    static void clean(const RealignTarget& t, const std::vector<Read*>& reads, Fetch&& fetch, Known&& known,
                      const CleaningSetup& setup, std::unordered_map<Read*, AlignedRead*>& realigned) {
        int64_t left, right;
        range(t, reads, &left, &right);
        const int64_t W = left < 30 ? 0 : left - 30;
        const std::string text = fetch(W, right + 30);
        if (text.empty()) return;
        std::vector<KnownEvent> events = known(left, right);
        cleanWindow(t, reads, text, W, left, right, events, setup, realigned);
    }

    static void range(const RealignTarget& t, const std::vector<Read*>& reads, int64_t* left, int64_t* right);
    static void cleanWindow(const RealignTarget& t, const std::vector<Read*>& reads, const std::string& text,
                            int64_t W, int64_t left, int64_t right, const std::vector<KnownEvent>& events,
                            const CleaningSetup& setup, std::unordered_map<Read*, AlignedRead*>& realigned);
};
