// The score-information file of two-pass duplicate marking and the mate lookup built from it.
//
// The first pass (Markscan) writes one VCF-shaped line for each read R whose mate lies out of
// reach of R's window (far away or on another contig). The line sits at R's mate's position, so
// that the second pass (Twinmark), walking the genome, finds it in the window of that mate:
//   CHROM POS * * * * * fivePrime;end;score;flags;ordinal;name
// CHROM/POS are the mate's contig and 1-based start, everything else is R's own. Twinmark loads
// the lines of each window into a MateInfoByVcf and looks a read's mate up by (start, name,
// first-of-pair state).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_cache.h"

class Read;
class MergedBAMHeader;
class thread_coop;

// Longest read name a line may carry (the BAM limit).
constexpr int kScoreInfoMaxName = 254;

// The 5' end of a read, 0-based: a forward read's start, a reverse read's end - 1; withClips
// extends it over the soft clips at that end. Negative when a clip reaches before the contig.
int32_t fivePrimePosition(const Read* r, bool withClips);
// The sum of the read's base qualities that are at least 15.
int32_t readScore(const Read* r);
// The name's index in the merged header; -1 for null or unknown names.
int32_t contigIndexOf(const MergedBAMHeader* header, const char* name);

// One score-information line of read R: the mate's place and R's own values.
struct ScoreInfoRecord {
    const char* mateContig = nullptr;
    uint32_t matePos = 0;  // 1-based
    int32_t fivePrime = 0;
    int32_t end = 0;
    int32_t score = 0;
    int32_t flags = 0;  // SAM flag | extended flags << 16
    int32_t ordinal = 0;
    const char* name = nullptr;

    // The line with its newline, whatever the lengths of its texts.
    std::string format() const;
};

// The five numbers of a line, in file order.
struct MateInfo {
    int32_t fivePrime = 0;
    int32_t end = 0;
    int32_t score = 0;
    int32_t flags = 0;
    int32_t ordinal = 0;
};

// (nameHash << 1) | bit with h = h * 131 + (signed char)c, 32-bit wrap-around; bit is 1 when
// the first-of-pair flag 0x40 is clear.
int32_t mateKeyCode(const char* name, bool firstOfPair);

struct MateKey {
    uint32_t position = 0;  // POS - 1: the start of the read that will ask
    int32_t code = 0;
    const char* name = nullptr;
    bool operator<(const MateKey& o) const;
};

class MateInfoBase {
public:
    virtual ~MateInfoBase() = default;
    // Null when nothing is known of r's mate.
    virtual const MateInfo* lookup(const Read* r) const = 0;
};

// Result of one parsing task: records in event order, names in the task's own blocks.
struct ScoreInfoTaskData {
    std::vector<std::pair<MateKey, MateInfo>> records;
    std::vector<std::unique_ptr<char[]>> blocks;
    size_t blockUsed = 0;
    bool error = false;
};

// Parses events [from, to) into data; a malformed line sets data->error and ends the chunk.
void parseScoreInfoChunk(ScoreInfoTaskData* data, const std::vector<const VCFCache::Event*>* events, size_t from,
                         size_t to);

// The mate information of one Twinmark engine's current window.
class MateInfoByVcf : public MateInfoBase {
public:
    static constexpr size_t kBlockSize = 1048576;
    static constexpr size_t kChunk = 20000;

    // Replaces the contents with the given lines, parsed in chunks on coop (may be null).
    // Throws std::runtime_error on a malformed line.
    void load(const std::vector<const VCFCache::Event*>& events, thread_coop* coop);
    const MateInfo* lookup(const Read* r) const override;
    size_t size() const { return map.size(); }

    bool error = false;

private:
    std::map<MateKey, MateInfo> map;
    std::vector<std::unique_ptr<char[]>> blocks;
};
