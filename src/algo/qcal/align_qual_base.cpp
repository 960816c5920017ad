// Covariate keys, read preparation, counting, merging and empirical qualities of the
// recalibration counting table.

#include "algo/qcal/align_qual_base.h"

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "base/base_code.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace qcal {

const char* const kEventNames[3] = {"Base Substitution", "Base Insertion", "Base Deletion"};
const char kEventLetters[3] = {'M', 'I', 'D'};
const char kBaseLetters[4] = {'A', 'C', 'G', 'T'};

namespace {

// The three logarithm tables are in log10, so calcEmpiricalQuality can add their entries instead
// of multiplying probabilities that would underflow.
struct StaticTables {
    std::vector<double> prior, err, correct;
    uint8_t baseIndex[256];
    uint8_t complement[256];
    StaticTables() {
        for (int i = 0; i <= 40; ++i) {
            double v = std::log10(0.9 * std::exp(-2.0 * i * i));
            // From i = 20 on, exp(-2 * i * i) underflows to 0 and its logarithm is minus infinity;
            // -DBL_MAX stands in so that the entry stays a finite number.
            prior.push_back(std::isfinite(v) ? v : -DBL_MAX);
        }
        for (int i = 0; i <= 60; ++i) {
            err.push_back(-i / 10.0);
            // Entry 0 is log10(0), minus infinity, and is stored as it is; calcEmpiricalQuality
            // replaces the non-finite likelihood that it leads to.
            correct.push_back(std::log10(1.0 - std::pow(10.0, -i / 10.0)));
        }
        for (int i = 0; i < 256; ++i) {
            baseIndex[i] = kAnyCaseBaseCode[(size_t)i];
            complement[i] = (uint8_t)i;
        }
        const char* up = "ACGT";
        const char* low = "acgt";
        // up[3 - i] pairs A with T and C with G. Lower-case letters map to the upper-case
        // complement, and bytes outside ACGT keep the identity set above, so N stays N.
        for (int i = 0; i < 4; ++i) {
            complement[(uint8_t)up[i]] = (uint8_t)up[3 - i];
            complement[(uint8_t)low[i]] = (uint8_t)up[3 - i];
        }
        // '*' shares code 0 with A, so a test for code > 3 does not catch it; contextIndexOfText
        // and makeCycleKeys compare with '*' separately for that reason.
        baseIndex[(uint8_t)'*'] = 0;
    }
};

const StaticTables& tables() {
    // A function-local static is built once, even when several threads arrive together, and the
    // references and pointers handed out stay valid for the rest of the run.
    static const StaticTables t;
    return t;
}

}  // namespace

const std::vector<double>& qualShiftLogPrior() { return tables().prior; }
const std::vector<double>& phredLog10Error() { return tables().err; }
const std::vector<double>& phredLog10Correct() { return tables().correct; }
const uint8_t* baseIndexTable() { return tables().baseIndex; }
const uint8_t* complementTable() { return tables().complement; }
void initStaticTables() { (void)tables(); }

int platformIndex(const char* platform) {
    if (!platform) return -1;
    // Sorted by key, as the search order requires.
    static const std::pair<const char*, int> keys[] = {
        {"454", 5},      {"CAPILLARY", 8},  {"COMPLETE", 3}, {"COMPLETE_GENOMICS", 3},
        {"HELICOS", 9},  {"ILLUMINA", 0},   {"IONTORRENT", 6}, {"LS454", 5},
        {"PACBIO", 2},   {"SLX", 0},        {"SOLEXA", 0},   {"SOLID", 1},
    };
    std::string up(platform);
    for (char& c : up) c = (char)std::toupper((unsigned char)c);
    // A key may match anywhere in the text and the first match in table order wins: "ls454"
    // becomes "LS454" and already matches "454", giving 5. A new key that is contained in another
    // one must therefore agree with it or stand after it.
    for (const auto& [key, index] : keys)
        if (up.find(key) != std::string::npos) return index;
    return -1;
}

double calcEmpiricalQuality(uint64_t observations, int maxQual, double priorQual, double errors) {
    // Counts beyond what a table can hold are clamped first: a corrupt cell must give a number,
    // not an overflow.
    double n = (double)observations + 2.0;
    // The negated test also catches NaN, for which every comparison is false; the next line bounds
    // infinity.
    if (!(errors >= 0)) errors = 0;
    if (errors > 4e18) errors = 4e18;
    double k = std::floor(errors + 0.5) + 1.0;
    // N and K must fit an int. Both are scaled by the same factor, which keeps the error rate, and
    // even K = n + 1 is then at most 2147483647.
    if (n > 2147483646.0) {
        k = std::floor(k * (2147483646.0 / n) + 0.5);
        n = 2147483646.0;
    }
    if (k > n + 1) k = n + 1;  // only a corrupt cell has more errors than observations
    const int N = (int)n, K = (int)k;
    // The binomial coefficient does not depend on q, so it is computed once outside the loop.
    const double B = log10Binomial(N, K);
    const auto& prior = qualShiftLogPrior();
    const auto& le = phredLog10Error();
    const auto& lc = phredLog10Correct();
    int best = 0;
    double bestPost = 0;
    for (int q = 0; q <= 60; ++q) {
        double dd = std::fabs(q - priorQual);
        // The distance is truncated, not rounded, and 40 is the last index of the prior table. For
        // priorQual 29.7 both Q29 and Q30 have distance 0, while Q28 and Q31 have distance 1.
        int d = std::isfinite(dd) ? (int)std::min(dd, 40.0) : 40;
        double like = K * le[q] + B + (N - K) * lc[q];
        // At q = 0 the correct-call logarithm is minus infinity, and multiplied by N - K it gives
        // an infinity or NaN. Without this replacement a NaN stored as the first bestPost would
        // make every later comparison fail.
        if (!std::isfinite(like)) like = -DBL_MAX;
        const double post = like + prior[d];
        // The strict comparison keeps the lower quality on a tie.
        if (q == 0 || post > bestPost) {
            best = q;
            bestPost = post;
        }
    }
    return (double)std::min(maxQual, best);
}

// A key packs k bases at two bits each, the most recently sequenced base on top, in the same
// numbering as contextIndexOfText. With k = 2 the forward bases "AC" give the second offset 0 + (1
// << 2) = 4.
void makeContextKeys(const char* bases, int len, int k, int noContext, int first, int count, bool reverse,
                     int* keys) {
    for (int i = 0; i < len; ++i) keys[i] = noContext;
    // All offsets already hold noContext here, so a region shorter than k, or one outside the
    // read, simply has no contexts.
    if (k <= 0 || count < k || first < 0 || first + count > len) return;
    const uint8_t* code = baseIndexTable();
    const uint8_t* comp = complementTable();
    const int mask = (int)((1u << (2 * k)) - 1);
    const int end = first + count;
    if (!reverse) {
        int key = 0, valid = 0;  // valid: ACGT bases in a row ending at i
        for (int i = first; i < end; ++i) {
            const int c = code[(uint8_t)bases[i]];
            if (c > 3) {
                valid = 0;
                key = 0;
                continue;
            }
            // The right shift drops the oldest base of the k-mer, and the new one enters in the
            // top two bits.
            key = ((key >> 2) | (c << (2 * (k - 1)))) & mask;
            if (++valid >= k) keys[i] = key;
        }
    } else {
        // A reverse read is walked from its last offset down with complemented bases, which is the
        // order in which it was sequenced. Stored bases "GT" with k = 2 give key 4 at offset 0,
        // the same as "AC" on a forward read.
        int key = 0, valid = 0;
        for (int i = end - 1; i >= first; --i) {
            const int c = code[comp[(uint8_t)bases[i]]];
            if (code[(uint8_t)bases[i]] > 3) {
                valid = 0;
                key = 0;
                continue;
            }
            // The current base i is the most significant; moving down adds a newer base on top.
            key = ((key >> 2) | (c << (2 * (k - 1)))) & mask;
            if (++valid >= k) keys[i] = key;
        }
    }
}

int contextIndexOfText(const char* text, int len) {
    const uint8_t* code = baseIndexTable();
    int c = 0;
    for (int m = 0; m < len; ++m) {
        const uint8_t ch = (uint8_t)text[m];
        const int v = code[ch];
        // '*' has code 0 and would otherwise pass for an A.
        if (v > 3 || ch == '*') return -1;
        c |= v << (2 * m);
    }
    return c;
}

void makeCycleKeys(const char* bases, int len, int platform, bool second, bool reverse, int maxCycle, int lo,
                   int hi, int noCycle, const int* cycleArrays, const int** subKeys, int* indelKeys) {
    if (platform >= 0 && platform <= 3) {
        // Each run of cycleArrays holds exactly maxCycle keys, so a longer read would index
        // outside its run.
        if (len > maxCycle) {
            char msg[400];
            std::snprintf(msg, sizeof msg,
                          "Error: cycle %d exceeding the maximum allowed: %d, please use the --cycle_val_max "
                          "argument to increase the maximum allowed value, which will increase the memory "
                          "consumption",
                          len, maxCycle);
            throw std::invalid_argument(msg);
        }
        // A key is the cycle plus maxCycle, with negative cycles for the second of a pair, so a
        // base's two possible signs never share a cell. The run number is 1 for reverse plus 2 for
        // second.
        const int* arr = cycleArrays + (size_t)((reverse ? 1 : 0) + 2 * (second ? 1 : 0)) * maxCycle;
        // The reverse runs count down to cycle 1 at their end, so a read uses the last len keys.
        // With maxCycle 500 and len 100 the first offset gets key 600 (cycle 100) and the last
        // gets 501 (cycle 1).
        if (reverse) arr += maxCycle - len;
        *subKeys = arr;
        // Only the indel keys lose the ends; a read of 8 bases or fewer has no indel cycle at all.
        for (int i = 0; i < len; ++i) indelKeys[i] = (i < 4 || i >= len - 4) ? noCycle : arr[i];
        return;
    }
    // Here a cycle is one pass over the letters T, A, C, G, and a base stays in the pass while its
    // letter is at or after the current position. "TTAGT" gets cycles 1, 1, 1, 1, 2: the repeated
    // T stays in place, and the last T cannot follow G.
    if (platform >= 5 && platform <= 9) {
        static const char kFlow[4] = {'T', 'A', 'C', 'G'};
        const int step = second ? -1 : 1;
        int cycle = step;
        int flowPos = 0;  // position of the current base's letter in the pass
        const uint8_t* code = baseIndexTable();
        // With lo = -maxCycle, as countOne passes it, the keys are numbered as on the discrete
        // platforms. A cycle out of range becomes noCycle here instead of throwing.
        auto keyOf = [&](int v) { return (v >= lo && v <= hi) ? v - lo : noCycle; };
        for (int n = 0; n < len; ++n) {
            const int i = reverse ? len - 1 - n : n;
            const char b = bases[i];
            int p = -1;
            for (int j = flowPos; j < 4; ++j)
                if (b == kFlow[j]) {
                    p = j;
                    break;
                }
            if (p < 0) {
                // The base cannot continue the pass: the next pass starts.
                cycle += step;
                // A base that is not ACGT takes up a whole pass of its own, so each one in a row
                // moves the cycle on by one step.
                if (code[(uint8_t)b] > 3 || b == '*') {
                    indelKeys[i] = keyOf(cycle);
                    flowPos = 0;
                    continue;
                }
                flowPos = 0;
                for (int j = 0; j < 4; ++j)
                    if (b == kFlow[j]) p = j;
                if (p < 0) p = 0;  // lower-case letters: compared as stored, start the pass
            }
            flowPos = p;
            indelKeys[i] = keyOf(cycle);
        }
        *subKeys = indelKeys;
        return;
    }
    char msg[128];
    std::snprintf(msg, sizeof msg, "Error: the specified platform index %d is not supported", platform);
    throw std::invalid_argument(msg);
}

}  // namespace qcal

using namespace qcal;

AlignQualBase::AlignQualBase() {
    initStaticTables();
    for (int q = 0; q < kNumQual; ++q) {
        // Qualities below minBaq are raised to it. At q = 0 the error would otherwise be 1 and the
        // match probability 0.
        const double e = std::pow(10.0, -std::max(q, minBaq) / 10.0);
        emission[q][0] = 0.33333333333 * e;
        emission[q][1] = 1.0 - e;
    }
    setMaxCycle(500);
}

AlignQualBase::AlignQualBase(const AlignQualBase& src) : AlignQualBase() {
    args = src.args;
    readGroups = src.readGroups;
    keyIds = src.keyIds;
    aliases = src.aliases;
    platformTexts = src.platformTexts;
    // Leaves one null block per read group, since the indexes of cells and readGroups must agree;
    // countOne allocates a block when it first needs it.
    cells.resize(readGroups.size());
    setMaxCycle(src.maxCycle);
    // setMaxCycle returns early when src has the default 500 cycles, and the copied context sizes
    // would then not reach the layout.
    updateLayout();
}

AlignQualBase::~AlignQualBase() = default;

int AlignQualBase::findKey(const std::string& key) const {
    auto it = keyIds.find(key);
    return it == keyIds.end() ? -1 : it->second;
}

// An id is the position in both readGroups and cells, so the two must grow together. A key that is
// already known keeps its first platform, and the argument is ignored.
int AlignQualBase::registerKey(const std::string& key, int platform) {
    int id = findKey(key);
    if (id >= 0) return id;
    id = (int)readGroups.size();
    readGroups.push_back({platform, key});
    keyIds[key] = id;
    cells.emplace_back();
    return id;
}

// Read groups with the same platform unit share one id and one block: "a" and "b" on unit "X" both
// register "PUX", and aliases keeps both names. Index 2 is keyed by the bare read-group name and
// gets no alias entry. A null platform is registered with index -1 without a warning, and countOne
// skips its reads.
int AlignQualBase::getRGId(const char* rgName, const char* platformUnit, const char* platform) {
    int index = platformIndex(platform);
    if (platform && (index < 0 || index == 1)) {
        std::fprintf(stderr,
                     "Warning: Unsupported platform: %s, no recalibration will be performed. \n", platform);
        index = -1;
    }
    // The lookup overload does not classify the text again; it reads this map to know whether the
    // key is the bare name or has a prefix.
    if (platform) platformTexts[platform] = index;
    if (index == 2) return registerKey(rgName, index);
    const std::string key = platformUnit ? std::string("PU") + platformUnit : std::string("RG") + rgName;
    std::vector<std::string>& ids = aliases[key];
    if (std::find(ids.begin(), ids.end(), rgName) == ids.end()) ids.push_back(rgName);
    return registerKey(key, index);
}

// A platform text that was never registered falls through to the PU or RG key.
int AlignQualBase::getRGId(const char* rgName, const char* platformUnit, const char* platform) const {
    if (platform) {
        auto it = platformTexts.find(platform);
        if (it != platformTexts.end() && it->second == 2) return findKey(rgName);
    }
    return findKey(platformUnit ? std::string("PU") + platformUnit : std::string("RG") + rgName);
}

void AlignQualBase::setMaxCycle(int m) {
    // Returning here skips updateLayout, so code that changes only the context sizes must call
    // updateLayout itself.
    if (m == maxCycle && !cycleArrays.empty()) return;
    maxCycle = m;
    args.maximumCycleValue = m;
    cycleArrays.assign((size_t)4 * m, 0);
    for (int i = 0; i < m; ++i) {
        // With m = 500 the four runs hold 501..1000, 1000..501, 499..0 and 0..499. Key 500, cycle
        // 0, appears in none of them.
        cycleArrays[i] = (i + 1) + m;                  // first of pair, forward
        cycleArrays[(size_t)m + i] = (m - i) + m;      // first of pair, reverse
        cycleArrays[(size_t)2 * m + i] = -(i + 1) + m; // second of pair, forward
        cycleArrays[(size_t)3 * m + i] = -(m - i) + m; // second of pair, reverse
    }
    updateLayout();
}

// The defaults (context sizes 2 and 3, 500 cycles) give 17 and 65 context keys, 1002 cycle keys
// and 296667 cells per read group, about 9.5 MB. Blocks already allocated are not resized, so the
// layout has to be final before counting starts.
void AlignQualBase::updateLayout() {
    ctxKeysM = (1 << (2 * args.mismatchesContextSize)) + 1;
    ctxKeysI = (1 << (2 * args.indelsContextSize)) + 1;
    cycleKeys = 2 * maxCycle + 2;
    sectionSizeM = 1 + kNumQual + (size_t)kNumQual * ctxKeysM + (size_t)kNumQual * cycleKeys;
    sectionSizeI = 1 + kNumQual + (size_t)kNumQual * ctxKeysI + (size_t)kNumQual * cycleKeys;
    cellsPerReadGroup = sectionSizeM + 2 * sectionSizeI;
}

// The caller owns the array, whose size follows the layout at the time of the call.
QCalDataUnit* AlignQualBase::newCells() const { return new QCalDataUnit[cellsPerReadGroup](); }

// Rebuilds the op list from the alignment blocks inside the window that is left after adapter
// clipping, and returns the number of ops, 0 when no block lies in it. Bases removed as adapter
// shrink out.length, while soft-clipped bases stay in it and get an OP_S.
int AlignQualBase::prepareRead(const Read* read, uint32_t contigLength, PreparedRead& out,
                               std::vector<Op>* opsOut) const {
    out = PreparedRead();
    std::vector<Op> local;
    std::vector<Op>& ops = opsOut ? *opsOut : local;
    ops.clear();
    Locus winStart = read->start, winEnd = read->end;
    const unsigned f = read->flag;
    if ((f & BAM_FPAIRED) && !(f & BAM_FUNMAP) && !(f & BAM_FMUNMAP) &&
        ((f & BAM_FREVERSE) != 0) != ((f & BAM_FMREVERSE) != 0) && read->isize != 0) {
        // Adapter read-through: the bases beyond the fragment's ends are no genome.
        const int64_t absIsize = read->isize < 0 ? -(int64_t)read->isize : read->isize;
        // A forward read at 1000..1100 with isize 60 and its mate at 960 ends at 1060. For a
        // reverse read the limit is the mate's start: with mpos 1000, a read at 960..1060 begins
        // at 1000.
        if (!(f & BAM_FREVERSE)) {
            if ((int64_t)read->start <= (int64_t)read->mpos + read->isize)
                winEnd = (Locus)std::min<int64_t>(winEnd, (int64_t)read->start + absIsize);
        } else if ((int64_t)read->end > (int64_t)read->mpos + 1) {
            winStart = std::max(winStart, read->mpos);
        }
    }
    Read::AlignIter it;
    read->initAlignIter(it, winStart, winEnd, 7);
    bool first = true;
    Locus prevEnd = 0, firstRef = 0;
    int firstOffset = 0, lastReadEnd = 0;
    while (read->nextAlignBlock(it)) {
        if (first) {
            firstOffset = it.readBlockStart;
            firstRef = it.refBlockStart;
            first = false;
        } else if (it.refBlockStart > prevEnd) {
            // A jump in the reference between two blocks becomes an op of its own, and the gapped
            // flag makes countOne leave the read out.
            ops.push_back({OP_GAP, (int)(it.refBlockStart - prevEnd)});
            out.gapped = true;
        }
        // An insertion covers no reference, so its length is taken from the read; the other blocks
        // are measured on the reference.
        const int len = it.type == Read::INS ? it.readPos - it.readBlockStart : (int)(it.refPos - it.refBlockStart);
        ops.push_back({it.type, len});
        prevEnd = it.refPos;
        lastReadEnd = it.readPos;
    }
    out.length = read->length;
    if (first) {
        out.alignStart = out.alignEnd = winStart;
        out.refWindowStart = winStart >= 3 ? winStart - 3 : 0;
        out.refWindowEnd = std::min<Locus>(contigLength, winStart + 3);
        return 0;
    }
    if (firstOffset > 0) {
        out.leadClip = true;
        // When the window was cut, everything before the first block goes, including a soft clip
        // there; otherwise those bases can only be clipped ones and become an op.
        if (winStart > read->start) {
            out.cutStart = firstOffset;
            out.length -= firstOffset;
        } else {
            ops.insert(ops.begin(), Op{OP_S, firstOffset});
        }
    }
    if (lastReadEnd < read->length) {
        out.trailClip = true;
        if (winEnd < read->end) {
            out.length -= read->length - lastReadEnd;
            // After the cut no base follows a final deletion or gap, so it is dropped and the
            // reference end moves back by its length.
            if (!ops.empty() && (ops.back().type == OP_D || ops.back().type == OP_GAP)) {
                prevEnd -= ops.back().len;
                ops.pop_back();
            }
        } else {
            ops.push_back({OP_S, read->length - lastReadEnd});
        }
    }
    out.alignStart = firstRef;
    // The op stays in the list although alignStart has moved past it; users must start at index 1
    // when skipFirst is set, or its length would count twice.
    if (!ops.empty() && (ops[0].type == OP_D || ops[0].type == OP_GAP)) {
        out.alignStart += ops[0].len;
        out.skipFirst = true;
    }
    out.alignEnd = std::max(prevEnd, out.alignStart);
    const int l1 = (ops[0].type == OP_I && !out.leadClip) ? ops[0].len : 0;
    const int l2 = (ops.back().type == OP_I && !out.trailClip) ? ops.back().len : 0;
    // The window has 3 reference bases on each side plus the length of an unclipped insertion at
    // that end: alignStart 1000 with a leading insertion of 2 starts at 995. Near the contig's
    // start the signed sum falls below 0 and is set to 0.
    const int64_t ws = (int64_t)out.alignStart - 3 - l1;
    out.refWindowStart = ws > 0 ? (Locus)ws : 0;
    out.refWindowEnd = (Locus)std::min<int64_t>(contigLength, (int64_t)out.alignEnd + 3 + l2);
    return (int)ops.size();
}

namespace {

// Read offset (among the bases after the leading soft clip) of reference position pos; ops
// walked from *opIndex with the read and reference offsets carried across calls.
struct SiteWalk {
    size_t op;
    int readOff;
    int64_t ref;
};

// For 5M 2D 5M at reference 100, position 103 gives 3, 107 gives 5, and 105, inside the deletion,
// gives 4, the base before it. The walk never goes back, so calls that share a SiteWalk need
// positions in ascending order.
int offsetOf(const std::vector<Op>& ops, size_t endOp, SiteWalk& w, int64_t pos) {
    for (; w.op < endOp; ++w.op) {
        const Op& o = ops[w.op];
        switch (o.type) {
            case OP_M:
            case OP_S:
                if (pos < w.ref + o.len) return w.readOff + (int)(pos - w.ref);
                w.ref += o.len;
                w.readOff += o.len;
                break;
            case OP_I: w.readOff += o.len; break;
            case OP_D:
            case OP_GAP:
                if (pos < w.ref + o.len) return w.readOff - 1;
                w.ref += o.len;
                break;
            default: std::fprintf(stderr, "Error: unrecognized CIGAR operator3 %d\n", o.type); break;
        }
    }
    return w.readOff;
}

}  // namespace

int AlignQualBase::countReads(Locus windowStart, Locus refEnd, int refOffset, const char* ref, const int* intervals,
                              int intervalCount, Read* const* reads, size_t count, int maxBlocks,
                              uint32_t contigLength, const std::vector<int>& rgMap) {
    (void)refEnd;
    // This only saves regrowth; a read with more ops still makes the vector grow.
    if (ops_.capacity() < (size_t)2 * maxBlocks + 4) ops_.reserve((size_t)2 * maxBlocks + 4);
    for (size_t i = 0; i < count; ++i)
        countOne(reads[i], windowStart, refOffset, ref, intervals, intervalCount, contigLength, rgMap);
    return 1;
}

// The scratch vectors are members, so one table must not count from two threads at once. A read is
// either left out before any cell changes or counted for all three events.
void AlignQualBase::countOne(Read* read, Locus c, int refOffset, const char* ref, const int* intervals,
                             int intervalCount, uint32_t contigLength, const std::vector<int>& rgMap) {
    if (!read->readGroup) return;
    const int rgIndex = read->readGroup->index;
    if (rgIndex < 0 || (size_t)rgIndex >= rgMap.size()) return;
    const int id = rgMap[rgIndex];
    if (id < 0 || (size_t)id >= readGroups.size() || readGroups[id].platform < 0) return;

    PreparedRead pr;
    const int nops = prepareRead(read, contigLength, pr, &ops_);
    if (nops <= 0 || pr.gapped || pr.length <= 0) return;
    const int rem = pr.length;

    // Known-site mask over the bases left after the cuts.
    const size_t firstOp = pr.skipFirst ? 1 : 0;
    // After the two loops the ops in [leadOps, endOp) are the aligned ones, and the soft clips on
    // both sides are known in bases.
    int leadSoft = 0;
    size_t leadOps = firstOp;
    while (leadOps < ops_.size() && ops_[leadOps].type == OP_S) leadSoft += ops_[leadOps++].len;
    size_t endOp = ops_.size();
    int trailSoft = 0;
    while (endOp > leadOps && ops_[endOp - 1].type == OP_S) trailSoft += ops_[--endOp].len;
    skip_.assign((size_t)rem, 0);
    for (int iv = 0; iv < intervalCount; ++iv) {
        // Intervals are start and end pairs relative to the window start, with the end exclusive.
        const int64_t s = (int64_t)c + intervals[2 * iv], e = (int64_t)c + intervals[2 * iv + 1];
        if (s >= (int64_t)read->end || e <= (int64_t)read->start || e <= (int64_t)pr.alignStart ||
            s >= (int64_t)pr.alignEnd)
            continue;
        // Each interval starts a new walk, so the intervals may overlap and come in any order.
        SiteWalk w{leadOps, leadSoft, pr.alignStart};
        // With 5M 2D 5M at 100, the interval 105..107 covers only the deletion: from is 4 and to
        // is 4 + 1, so the base before the deletion is masked, which is where a forward read
        // records it.
        const int from = s < (int64_t)pr.alignStart ? 0 : offsetOf(ops_, ops_.size(), w, s);
        const int to = e > (int64_t)pr.alignEnd ? rem : offsetOf(ops_, ops_.size(), w, e - 1) + 1;
        for (int j = std::max(from, 0); j < std::min(to, rem); ++j) skip_[j] = 1;
    }

    // From here on offset 0 is the first base after the cut and the soft clip; the mask still
    // includes the soft clip and is shifted separately below.
    const char* bases = read->getBases() + pr.cutStart + leadSoft;
    const uint8_t* quals = read->getQuals() + pr.cutStart + leadSoft;
    const char* insQ = read->getInsQuals() + pr.cutStart + leadSoft;
    const char* delQ = read->getDelQuals() + pr.cutStart + leadSoft;
    const bool reverse = read->flag & BAM_FREVERSE;
    const bool second = (read->flag & BAM_FPAIRED) && (read->flag & BAM_FREAD2);
    const int L = rem - leadSoft - trailSoft;
    if (L <= 0) return;
    const uint8_t* mask = skip_.data() + leadSoft;

    for (int e = 0; e < 3; ++e) ind_[e].assign((size_t)L, 0);
    int nerr[3] = {0, 0, 0};
    const uint8_t* code = baseIndexTable();
    // ref + refOffset is the base at window position c, so refAt[0] is the base at alignStart.
    const char* refAt = ref + refOffset + ((int64_t)pr.alignStart - (int64_t)c);
    {
        int E = 0;
        int64_t r = 0;
        for (size_t o = leadOps; o < endOp; ++o) {
            const Op& op = ops_[o];
            switch (op.type) {
                case OP_M:
                    for (int j = 0; j < op.len && E + j < L; ++j)
                        if (code[(uint8_t)bases[E + j]] != code[(uint8_t)refAt[r + j]]) {
                            ind_[0][E + j] = 1;
                            ++nerr[0];
                        }
                    E += op.len;
                    r += op.len;
                    break;
                case OP_I: {
                    // An indel is charged to the base sequenced just before it. For 5M 2I 5M that
                    // is offset 4 on a forward read and offset 7 on a reverse one; with no such
                    // base in the read it is not recorded.
                    const int at = reverse ? E + op.len : E - 1;
                    if (at >= 0 && at < L) {
                        ind_[1][at] = 1;
                        ++nerr[1];
                    }
                    E += op.len;
                    break;
                }
                case OP_D: {
                    const int at = reverse ? E : E - 1;
                    // On a reverse read a deletion in first place would land on offset 0 with no
                    // aligned base in front of it, hence the test on leadOps.
                    if (at >= 0 && at < L && o != leadOps) {
                        ind_[2][at] = 1;
                        ++nerr[2];
                    }
                    r += op.len;
                    break;
                }
                case OP_S: E += op.len; break;
                default: std::fprintf(stderr, "Error: unrecognized CIGAR operator1 %d\n", op.type); break;
            }
        }
    }
    // Without an error the fractions are all 0, so the alignment model is not run and the read
    // adds observations only.
    const bool anyError = nerr[0] + nerr[1] + nerr[2] > 0;
    if (anyError) {
        for (int e = 0; e < 3; ++e) frac_[e].resize((size_t)L);
        const int* inds[3] = {ind_[0].data(), ind_[1].data(), ind_[2].data()};
        double* outs[3] = {frac_[0].data(), frac_[1].data(), frac_[2].data()};
        // True when the window would pass the contig's end: with contigLength 1000 and alignEnd
        // 998, 1001 > 1000.
        const bool refuse = (int64_t)pr.alignEnd + 3 +
                                ((ops_[endOp - 1].type == OP_I && !pr.trailClip) ? ops_[endOp - 1].len : 0) >
                            (int64_t)contigLength;
        const char* win = ref + refOffset + ((int64_t)pr.refWindowStart - (int64_t)c);
        if (computeBAQ(L, quals, bases, win, (int)(pr.refWindowEnd - pr.refWindowStart), ops_, leadOps, endOp,
                       (int)(pr.alignStart - pr.refWindowStart), refuse, inds, outs))
            return;
    }

    // Allocated only once a read is really counted; merge recognizes unused read groups by the
    // null block.
    if (!cells[id]) cells[id].reset(newCells());
    QCalDataUnit* block = cells[id].get();

    indelCycle_.resize((size_t)L);
    const int* subCycle = nullptr;
    // May throw for a read longer than maxCycle; no cell has been changed by this read at that
    // point.
    makeCycleKeys(bases, L, readGroups[id].platform, second, reverse, maxCycle, -maxCycle, maxCycle,
                  2 * maxCycle + 1, cycleArrays.data(), &subCycle, indelCycle_.data());

    int first = 0, last = L - 1;
    const int tail = args.tailQualThreshold;
    while (first < L && quals[first] <= tail) ++first;
    while (last >= first && quals[last] <= tail) --last;
    // When all qualities are at or below the threshold, first reaches L and the count is 0, which
    // leaves every offset without a context.
    const int regionCount = first < L ? last - first + 1 : 0;

    use_.resize((size_t)L);
    uint8_t* use = use_.data();
    // The base quality decides for all three events, even though insertions and deletions are
    // filed under their own qualities.
    for (int i = 0; i < L; ++i) use[i] = !mask[i] && quals[i] >= kMinBaseQual && code[(uint8_t)bases[i]] < 4;

    ctx_.resize((size_t)L);
    int lastK = -1;
    for (int e = 0; e < 3; ++e) {
        const int k = e == 0 ? args.mismatchesContextSize : args.indelsContextSize;
        const int nctx = numContexts(e);
        // Insertions and deletions have the same context size, so their keys are computed once;
        // with sizes 2 and 3 there are two passes for the three events.
        if (k != lastK) {
            makeContextKeys(bases, L, k, nctx - 1, first, regionCount, reverse, ctx_.data());
            lastK = k;
        }
        const int* cyc = e == 0 ? subCycle : indelCycle_.data();
        const double* fr = (anyError && nerr[e] > 0) ? frac_[e].data() : nullptr;
        QCalDataUnit* sec = block + sectionStart(e);
        QCalDataUnit* ctxCells = block + contextStart(e);
        QCalDataUnit* cycCells = block + cycleStart(e);
        uint64_t total = 0;
        double errSum = 0;
        for (int i = 0; i < L; ++i) {
            if (!use[i]) continue;
            const int q = e == 0 ? quals[i] : (uint8_t)(e == 1 ? insQ[i] : delQ[i]);
            const double f = fr ? fr[i] : 0.0;
            ++total;
            errSum += f;
            // A quality above 93 has no cell, but the base is already in the totals, so a section
            // total can exceed the sum of its quality cells.
            if (q > 93) continue;
            // An error share of 0.5 is stored as 8388608. Rounding happens once per base and read,
            // and after that all sums are integer sums.
            const uint64_t fe = (uint64_t)std::llrint(f * kErrorScale);
            QCalDataUnit* cells3[3] = {sec + 1 + q, ctxCells + (size_t)q * nctx + ctx_[i],
                                       cycCells + (size_t)q * cycleKeys + cyc[i]};
            for (QCalDataUnit* u : cells3) {
                u->observations += 1;
                u->errors += fe;
            }
        }
        sec->observations += total;
        // The total is rounded from the read's whole error sum, so it can differ slightly from the
        // sum of the separately rounded cells.
        sec->errors += (uint64_t)std::llrint(errSum * kErrorScale);
    }
}

// Both tables must have the same layout, since blocks are moved or added cell by cell without a
// check. Ids may differ between them, which is why each group is looked up by key.
void AlignQualBase::merge(AlignQualBase& src) {
    for (size_t sid = 0; sid < src.cells.size(); ++sid) {
        if (!src.cells[sid]) continue;
        int did = findKey(src.readGroups[sid].key);
        if (did < 0) did = registerKey(src.readGroups[sid].key, src.readGroups[sid].platform);
        if (!cells[did]) {
            // Taking over the block avoids both an allocation and the addition when this table has
            // no counts for the group yet.
            cells[did] = std::move(src.cells[sid]);
            continue;
        }
        QCalDataUnit* d = cells[did].get();
        const QCalDataUnit* s = src.cells[sid].get();
        for (size_t i = 0; i < cellsPerReadGroup; ++i) {
            // Only the counts are added; reported and empirical keep this table's values.
            d[i].observations += s[i].observations;
            d[i].errors += s[i].errors;
        }
        src.cells[sid].reset();
    }
    // Names already listed are skipped, since a copied table starts with the same aliases and
    // would otherwise double them.
    for (const auto& [key, names] : src.aliases) {
        std::vector<std::string>& mine = aliases[key];
        for (const std::string& n : names)
            if (std::find(mine.begin(), mine.end(), n) == mine.end()) mine.push_back(n);
    }
}
