// Scoring of candidate consensus sequences. A consensus is the reference window of a target with
// one insertion or deletion applied; a read is laid on it without gaps at its best offset and
// scored by the qualities of its mismatching bases. The consensus that explains the mismatching
// reads best (lowest summed score) wins, with the reads it explains better than their own
// alignment assigned to it. The search runs serially or split over the thread pool; both give
// the same consensus and the same assignments.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

class AlignedRead;
class Read;
class thread_coop;

struct Consensus {
    int startOffset = 0;  // window index of the first base the cigar describes
    int score = 0;
    std::vector<uint32_t> cigar;  // relative to the reference window
    std::string sequence;         // the whole consensus text, from the window start
};

// Sum of the qualities of the mismatching comparable bases of the read's aligned part (soft clips
// removed) laid ungapped on text from index read start + offset - windowStart, plus 99 per base
// that falls outside the text. Above limit the scan may stop early: the result then only exceeds
// limit.
int scoreReadOnSequence(Read& read, std::string_view text, int64_t windowStart, int headClip, int tailClip,
                        int64_t offset, int64_t limit);
// Sum of the qualities of the bases that differ from the window in the read's own alignment.
int scoreReadAlignment(Read& read, std::string_view window, int64_t windowStart);

// The best consensus (null when there is none) with the indices of the assigned alt reads and
// their positions in its text.
const Consensus* findBestConsensus(std::string_view window, int64_t windowStart, const std::vector<AlignedRead*>& reads,
                                   std::vector<Consensus>& consensuses, std::vector<int>& readIdx,
                                   std::vector<int>& positions);
// The same on the pool, chunkSize read placements per task.
const Consensus* findBestConsensusCoop(thread_coop* pool, std::string_view window, int64_t windowStart,
                                       const std::vector<AlignedRead*>& reads, std::vector<Consensus>& consensuses,
                                       std::vector<int>& readIdx, std::vector<int>& positions, int chunkSize);
