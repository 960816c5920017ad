#pragma once
// The counting table of base quality recalibration and the covariate rules it shares with the
// code that applies a table to reads.
//
// One AlignQualBase holds the recalibration arguments, the registry of read groups with their
// sequencing platforms and, per read group, one block of cells: three event sections
// (substitution, insertion, deletion), each with a read-group total, one cell per reported
// quality 0..93, one run of context cells and one run of cycle cells per quality. Basetune owns
// one as its main table and one copy per counting thread (the copies share the registry and the
// layout, never the cells); at close the copies are merged into the main table and written.
// The key functions (makeContextKeys, makeCycleKeys) are free functions because the side that
// applies a table computes the very same keys from its own tables.
//
// Errors are fixed-point integers (24 fractional bits) so that sums over threads, chunks and
// shards are exact and do not depend on the order in which they are added.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/locus.h"

class Read;

// One cell. Also the raw 32-byte record of the partial table file.
struct QCalDataUnit {
    double reported = 0.0;
    double empirical = -1.0;  // -1: not computed
    uint64_t observations = 0;
    uint64_t errors = 0;  // error sum x 2^24, rounded
};
static_assert(sizeof(QCalDataUnit) == 32, "the partial table file stores cells as 32 raw bytes");

constexpr double kErrorScale = 16777216.0;  // 2^24

struct RecalArguments {
    int32_t maxQual = 93;
    std::string binaryTagName;
    std::vector<std::string> covariates;
    std::string defaultPlatform;
    int8_t deletionsDefaultQuality = 45;
    std::string forcePlatform;
    int32_t indelsContextSize = 3;
    int8_t insertionsDefaultQuality = 45;
    int8_t lowQualityTail = 2;
    int32_t maximumCycleValue = 500;
    int32_t mismatchesContextSize = 2;
    int8_t mismatchesDefaultQuality = -1;
    bool noStandardCovs = false;
    int32_t quantizingLevels = 16;
    double prior = -1.0;
    bool runWithoutDbsnp = false;
    int32_t minQual = 6;
    int32_t useFileQuantization = 0;
    int8_t tailQualThreshold = 2;
};

// Limits on the values a table file may carry: beyond them a table would need more memory than
// any real run (4^k context cells, 2 x cycle cells per quality) and is refused on reading.
constexpr int kMaxContextSize = 8;
constexpr int kMaxCycleValue = 1000000;

namespace qcal {

enum Event : int { MUTATION_M = 0, MUTATION_I = 1, MUTATION_D = 2 };
extern const char* const kEventNames[3];    // "Base Substitution", "Base Insertion", "Base Deletion"
extern const char kEventLetters[3];         // 'M', 'I', 'D'
constexpr int kNumQual = 94;                // reported qualities 0..93
constexpr int kMinBaseQual = 6;             // smallest base quality that is counted
constexpr int kQuantizationFloor = 6;

// Op types of a prepared read (Read::BlockType values) and the gap of a skipped reference stretch.
enum OpType : int { OP_M = 1, OP_I = 2, OP_D = 4, OP_S = 16, OP_GAP = -1 };
struct Op {
    int type;
    int len;
};

// The static tables, built on first use (before any counting thread starts, through
// initStaticTables) and never changed.
const std::vector<double>& qualShiftLogPrior();    // 41 entries
const std::vector<double>& phredLog10Error();      // 61 entries
const std::vector<double>& phredLog10Correct();    // 61 entries
const uint8_t* baseIndexTable();                   // 256 entries: ACGT 0..3 (any case), '*' 0, else 4
const uint8_t* complementTable();                  // 256 entries
extern const char kBaseLetters[4];
void initStaticTables();

// Platform index of a PL text (-1 for none or no known key): the upper-cased text is searched for
// the known keys in their sorted order.
int platformIndex(const char* platform);

// The empirical quality of a cell: the Q in 0..60 with the largest posterior under a binomial
// error model and a Gaussian-like prior around priorQual, capped at maxQual.
double calcEmpiricalQuality(uint64_t observations, int maxQual, double priorQual, double errors);

// One context key per offset of the aligned bases (length len): bases [first, first+count) are the
// region between the low-quality tails; every other offset, and every k-mer holding a base other
// than ACGT, gets noContext.
void makeContextKeys(const char* bases, int len, int k, int noContext, int first, int count, bool reverse,
                     int* keys);
// The context index of a table text (k letters, first letter least significant); -1 when a
// letter is not ACGT.
int contextIndexOfText(const char* text, int len);

// Cycle keys of one read. cycleArrays holds four runs of maxCycle keys (first of pair forward,
// first reverse, second forward, second reverse). Discrete platforms (0..3) point *subKeys into
// cycleArrays and fill indelKeys (no cycle for the first and last 4 offsets); flow platforms
// (5..9) fill indelKeys with cycle - lo for cycles in [lo, hi], else noCycle, and point *subKeys
// at them. Throws std::invalid_argument for a read longer than maxCycle on a discrete platform
// and for any other platform index.
void makeCycleKeys(const char* bases, int len, int platform, bool second, bool reverse, int maxCycle, int lo,
                   int hi, int noCycle, const int* cycleArrays, const int** subKeys, int* indelKeys);

}  // namespace qcal

// Outputs of AlignQualBase::prepareRead.
struct PreparedRead {
    bool leadClip = false;
    bool trailClip = false;
    Locus refWindowStart = 0;  // reference window for base alignment quality
    Locus refWindowEnd = 0;
    Locus alignStart = 0;  // first aligned reference position (after a skipped first op)
    Locus alignEnd = 0;    // aligned reference end
    int cutStart = 0;      // bases cut from the start (adapter clipping)
    int length = 0;        // bases left after the cuts
    bool skipFirst = false;
    bool gapped = false;
};

class AlignQualBase {
public:
    struct ReadGroupEntry {
        int platform = -1;  // -1: unsupported, never counted
        std::string key;
    };

    AlignQualBase();
    // A per-thread copy: arguments, registry and cycle range of src, no cells.
    AlignQualBase(const AlignQualBase& src);
    AlignQualBase& operator=(const AlignQualBase&) = delete;
    ~AlignQualBase();

    // Registers a read group (see the platform rules in the .cpp); returns its id.
    int getRGId(const char* rgName, const char* platformUnit, const char* platform);
    // Lookup only; -1 when not registered.
    int getRGId(const char* rgName, const char* platformUnit, const char* platform) const;
    // Id of a registry key, -1 when absent; registerKey adds it with the given platform index.
    int findKey(const std::string& key) const;
    int registerKey(const std::string& key, int platform);

    void setMaxCycle(int maxCycle);
    // Recomputes the layout from the arguments (context sizes, cycle range).
    void updateLayout();

    int prepareRead(const Read* read, uint32_t contigLength, PreparedRead& out, std::vector<qcal::Op>* ops) const;

    // Counts reads[begin, end) into this table; see the .cpp for the rules.
    int countReads(Locus windowStart, Locus refEnd, int refOffset, const char* ref, const int* intervals,
                   int intervalCount, Read* const* reads, size_t count, int maxBlocks, uint32_t contigLength,
                   const std::vector<int>& rgMap);

    // Adds every cell of src into this table, read groups matched by key (a key unknown here is
    // registered); src loses its cells.
    void merge(AlignQualBase& src);

    // Base alignment quality: refused (true) or the three fractional error arrays in bafs.
    bool computeBAQ(int len, const uint8_t* quals, const char* bases, const char* refWin, int refLen,
                    const std::vector<qcal::Op>& ops, size_t firstOp, size_t endOp, int readOffsetInWindow,
                    bool refuse, const int* const indicators[3], double* const errorsOut[3]);
    // The banded glocal pair HMM: per query base a state (4 x reference offset + 0 match / 1 insertion)
    // and a quality.
    void hmmGlocal(const char* ref, int refLen, const char* query, int queryLen, const uint8_t* quals, int* state,
                   uint8_t* q);

    // Layout.
    int numContexts(int event) const { return event == 0 ? ctxKeysM : ctxKeysI; }
    size_t sectionStart(int event) const {
        return event == 0 ? 0 : sectionSizeM + (size_t)(event - 1) * sectionSizeI;
    }
    size_t contextStart(int event) const { return sectionStart(event) + 1 + qcal::kNumQual; }
    size_t cycleStart(int event) const {
        return contextStart(event) + (size_t)qcal::kNumQual * (size_t)numContexts(event);
    }
    QCalDataUnit* newCells() const;

    RecalArguments args;
    int maxCycle = 0;
    int ctxKeysM = 0, ctxKeysI = 0;  // 4^k + 1
    int cycleKeys = 0;               // 2 x maxCycle + 2
    size_t sectionSizeM = 0, sectionSizeI = 0, cellsPerReadGroup = 0;
    std::vector<int> cycleArrays;  // 4 x maxCycle keys

    std::vector<ReadGroupEntry> readGroups;
    std::map<std::string, int> keyIds;
    // Key -> the read-group IDs registered under it; the table rows of the key are written once
    // per ID.
    std::map<std::string, std::vector<std::string>> aliases;
    std::map<std::string, int> platformTexts;
    std::vector<std::unique_ptr<QCalDataUnit[]>> cells;

    // Base alignment quality parameters.
    double gapOpen = 1e-4, gapExt = 0.1;
    int bandWidth = 7, minBaq = 4;
    double emission[qcal::kNumQual][2];  // [q][0] mismatch, [q][1] match

private:
    void countOne(Read* read, Locus windowStart, int refOffset, const char* ref, const int* intervals,
                  int intervalCount, uint32_t contigLength, const std::vector<int>& rgMap);

    // Grow-only scratch, reused from read to read.
    std::vector<qcal::Op> ops_;
    std::vector<uint8_t> skip_, use_;
    std::vector<int> ind_[3];
    std::vector<double> frac_[3];
    std::vector<int> ctx_, indelCycle_, subCycleBuf_;
    std::vector<double> fwd_, bwd_;
    std::vector<int> state_;
    std::vector<uint8_t> baqQ_;
};
