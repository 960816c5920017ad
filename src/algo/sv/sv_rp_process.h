// Read-pair evidence of one window (RPProcess), the work unit of a read-pair clustering chunk
// task (sv_rp_cluster.h). For every read of the window that anchors a discordant pair (as the
// first pass recorded it in the mate file) or a pair with an unmapped mate, it
//   1. adds the read to the support counters of the junctions and insertions whose read-pair
//      search intervals cover it (these counters are shared between chunk tasks: atomic adds);
//   2. looks for new junctions between the breakpoint records the read could have crossed and
//      those its mate could have crossed (reverse complement of one against the other); each
//      pair of records is aligned at most once per task, later pairs joining it only count;
//   3. for a read whose mate is unmapped, counts one-end-anchored support of the nearby records,
//      from which the chunk task later pairs insertions.
// Everything in RPShared is read-only while the tasks run; RPTaskState belongs to one task.
#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "algo/sv/sv_stage_data.h"
#include "algo/sv/zadu_sv_algo_param.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/vcf_cache.h"

class Read;
class ReadCache;

// Reads named here are ignored by the clustering; nothing fills it today.
struct FILTEDREADFLAG {
    bool first = false, second = false;
};
using FilteredReadNames = std::map<std::string, FILTEDREADFLAG>;

// The seeded records in record-index order.
using PointRefs = std::vector<PointMtStruct*>;
// Upbound -> {first record index, member count}: consecutive records of one side with one reach.
using PointGroupMap = std::map<unsigned, std::pair<unsigned, unsigned short>>;
// [side 0 'L', 1 'R'][contig index].
using PointGroupIndex = std::vector<std::vector<PointGroupMap>>;

// The reach of a record past its breakpoint: pos + 499 for 'L', pos + 19 for 'R'.
inline unsigned recordUpbound(const PointMtStruct& r) { return r.pos + (r.side == 'L' ? 499u : 19u); }

struct RcKmerEntry {
    std::unique_ptr<BASE_BIN_TYPE[]> rcWords;
    std::unordered_set<uint64_t> kmers;
};
using RcKmerCache = std::unordered_map<unsigned, RcKmerEntry>;
using FailedPairSet = std::unordered_map<unsigned, std::unordered_set<unsigned>>;
using FoundJunctionMap = std::map<unsigned, std::map<unsigned, std::unique_ptr<BNDIndex>>>;
// [0 'L', 1 'R'] record index -> anchored support (count1 tumour reads, count3 normal reads).
using AnchorSupportMaps = std::array<std::map<unsigned, BNDIndex>, 2>;

// What one chunk task keeps across its windows.
struct RPTaskState {
    RPTaskState();
    RcKmerCache rcKmers;
    FailedPairSet failed;
    FoundJunctionMap found;
    AnchorSupportMaps anchors;
    std::list<Read*> reads;  // the window's reads; its nodes are recycled window after window
    std::vector<const VCFCache::Event*> events;
};

// The inputs every task shares, read-only during the tasks.
struct RPShared {
    const std::vector<const Contig*>* contigs = nullptr;
    const FilteredReadNames* filtered = nullptr;
    const RPRangeTable* ranges = nullptr;
    unsigned maxSpan = 0;
    const PointGroupIndex* groupIndex = nullptr;
    unsigned sideReach[2] = {520, 620};
    const ContigIndex* contigIndex = nullptr;
    const std::vector<PMUGroup>* groups = nullptr;
    unsigned minSize = 150;
    unsigned maxSize = 2147483647;
    unsigned minMatch = 40;
    unsigned minFlank = 10;
    int maxShift = 60;
    bool junctionsOn = true;
    bool insertionsOn = true;
    unsigned lookAhead = 490;
    int tumourIndex = 0;
    uint8_t minMapq = 6;
    int dropFlagMask = 0;
    const PointRefs* points = nullptr;
    unsigned seedLen = 20;
};

// One window [winStart, winEnd) of a chunk that starts at chunkStart and hands records over at
// endClamp. mates and reads are set to the task's contig.
void RPProcess(VCFCache* mates, ReadCache* reads, Locus winStart, Locus winEnd, Locus chunkStart, Locus endClamp,
               unsigned contigIdx, const RPShared& shared, RPTaskState& state);

// How a read of a window takes part, decided from the read and its mate record.
struct PairRead {
    int orientationClass = 0;  // 0 opposite strands, 1 same strand, 2 mate unmapped
    int isTumour = 0;
    int forward = 0;
    Locus start = 0, end = 0, mateStart = 0, mateEnd = 0;
    std::string mateContig;
};
using MateRecordsByName = std::map<std::string, std::vector<const VCFCache::Event*>>;
// The read's name when the read is used, else null.
const char* classifyPairRead(const Read& read, Locus winStart, Locus winEnd, const char* contig,
                             const FilteredReadNames& filtered, const MateRecordsByName& mates, int tumourIndex,
                             uint8_t minMapq, PairRead& out);

// The groups whose Upbound lies in [max(pos + 1, lowBound), min(highBound, pos + reach + 1)):
// [low, high), false when there are none.
bool findPointGroups(const PointGroupMap& groups, PointGroupMap::const_iterator& high,
                     PointGroupMap::const_iterator& low, Locus pos, Locus lowBound, uint64_t highBound,
                     unsigned reach);

// The junction test of read-side record a (whose reverse complement and k-mers are in rc) with
// mate-side record b: a new junction, or null.
std::unique_ptr<BNDIndex> tryJunction(const PointMtStruct& a, const PointMtStruct& b, const RcKmerEntry& rc,
                                      unsigned contigIdx, unsigned mateContigIdx, const RPShared& shared);
// Fills rc with a's reverse complement and its seedLen-mers.
void prepareReadSide(const PointMtStruct& a, unsigned seedLen, RcKmerEntry& rc);
