// The .bai index of a coordinate-sorted BAM file: per contig a map from bin to chunk list, a linear
// index of 16 kb windows, and a pseudo-bin with the contig's offset range and read counts. Loaded
// beside every input, built while every output is written.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/locus.h"

struct bam1_header_t;
class BamIndexData;

// Two BGZF virtual offsets, end exclusive.
struct BamChunk {
    uint64_t begin;
    uint64_t end;
    bool operator==(const BamChunk& o) const { return begin == o.begin && end == o.end; }
};

class BamIndexBase {
public:
    struct IndexQueryResult {
        virtual ~IndexQueryResult() = default;
    };
    virtual void finish() = 0;
    virtual ~BamIndexBase() = default;
    virtual int query(int tid, Locus start, Locus end, IndexQueryResult* out) = 0;
};

class BamIndex : public BamIndexBase {
public:
    static constexpr int kPseudoBin = 37450;
    static constexpr int kMaxBin = 37449;
    static constexpr uint64_t kUnset = ~0ULL;

    using BinMap = std::map<int, std::vector<BamChunk>>;

    struct IndexQueryResult : BamIndexBase::IndexQueryResult {
        std::vector<BamChunk> chunks;
    };

    // An empty index, to be loaded.
    BamIndex() = default;
    // An index filled while writing: nRef empty contigs; finish() writes it to path.
    BamIndex(const char* path, int nRef, bool writeAtFinish);

    // Loads "<bam>.bai", or for a name ending in ".bam" the name with ".bai" in its place.
    int load(const char* bamPath);
    // Writes the index into `path`, an existing file (createUniqueFile), never through a link.
    int save(const char* path) const;
    // Throws unless the loaded index can be that of the BAM file: as many contigs as its header,
    // offsets inside the file and past its header, contigs' ranges in order and not overlapping,
    // and the file's first read (at firstOffset, on contig firstTid; -1 for a read without
    // coordinate, -2 for none) where the index starts. An index made for another file mostly
    // fails one of these; without them its ranges would skip reads without a word.
    void checkFile(const char* bamPath, const bam1_header_t* header, int64_t fileSize, uint64_t firstOffset,
                   int firstTid) const;
    // Appends the chunks to read for [start, end) of contig tid: 1 when nothing can match.
    int query(int tid, Locus start, Locus end, std::vector<BamChunk>& out) const;
    int query(int tid, Locus start, Locus end, BamIndexBase::IndexQueryResult* out) override;
    // The end of the mapped data (mode 0) or the start of the last chunk (mode 1), and whether it
    // is exact (from a pseudo-bin). {kUnset, true} when no contig has data.
    std::pair<uint64_t, bool> lastOffset(int mode) const;
    uint64_t readCount() const;
    // The last contig at or before tid that has reads, and the offset where its reads end: the
    // next record in the file lies on a later contig or has no coordinate. {-1, kUnset} when no
    // contig up to tid has reads.
    std::pair<int, uint64_t> readsEndUpTo(int tid) const;
    void finish() override;
    // Diagnostic listing, printed only when bam_index_print is set in the environment.
    void dump(FILE* out) const;

    std::string path;
    std::string indexFile;  // the file load() read
    int writeAtFinish = 0;
    int state = 0;
    int nRef = 0;
    uint64_t nNoCoor = 0;
    std::vector<BinMap> bins;
    std::vector<std::vector<uint64_t>> linear;
};

// False (after printing each offender) when a contig is too long for the .bai binning scheme.
bool bam_check_index_lengths(const bam1_header_t* header);

// Throws std::runtime_error naming the BAM file and its first contig longer than 2^29-1 bases,
// which only a .csi index can cover (and says so, naming a .csi found beside the file): such an
// input is refused when its index is looked for, before any index is read.
void refuseContigsPastBaiRange(const char* bamPath, const bam1_header_t* header);

class BamIndexBaseHelper {
public:
    virtual ~BamIndexBaseHelper() = default;
    virtual void merge_one(const BamIndexBaseHelper* part, int tid, uint64_t shift, int partUnsetMinus1) = 0;
    virtual void merge(const BamIndexBaseHelper* other, uint64_t shift) = 0;
    virtual void finish() = 0;
};

// Builds a BamIndex while records are written, or a one-contig part of one (a shard's) that is
// later merged into the final index at a byte shift.
class BamIndexHelper : public BamIndexBaseHelper {
public:
    // Fills index's arrays; offset is the writer's current virtual offset.
    BamIndexHelper(BamIndex* index, uint64_t offset);
    // A part helper for contig tid whose first record starts at firstPos, with arrays of its own.
    BamIndexHelper(int tid, int firstPos, uint64_t offset);
    ~BamIndexHelper() override;
    BamIndexHelper(const BamIndexHelper&) = delete;
    BamIndexHelper& operator=(const BamIndexHelper&) = delete;

    void merge_one(const BamIndexBaseHelper* part, int tid, uint64_t shift, int partUnsetMinus1) override;
    void merge(const BamIndexBaseHelper* other, uint64_t shift) override;
    void finish() override {}
    void closeChunks(uint64_t endOffset, int keep);
    // One record: 0, -1 for a read without coordinate that opened the unmapped tail, -2 when the
    // record is out of the index's range.
    int bi_add(int tid, int pos, int end, int flag, uint64_t offset, const char* name);
    // Merges one alignment part's index data with every offset moved by shift (defined with the
    // alignment writers).
    void mergeIndexData(const BamIndexData* data, uint64_t shift);

    int firstTid = 0;
    int nRef = 0;
    int lastBin = -1;
    int saveBin = -1;
    int firstBin = -1;
    int lastPos = -1;
    int lastTid = -1;
    int saveTid = -1;
    uint64_t saveOff = 0;
    uint64_t nMapped = 0, nUnmapped = 0;
    uint64_t offBeg = 0, offEnd = 0;
    uint64_t nNoCoor = 0;
    uint64_t firstNoCoorOff = BamIndex::kUnset;
    int posShift = 0;
    uint64_t* noCoorTarget = nullptr;
    // Where the entries go: a BamIndex's arrays, or for a helper of its own the two below.
    std::vector<BamIndex::BinMap>* bins = nullptr;
    std::vector<std::vector<uint64_t>>* linear = nullptr;
    std::unique_ptr<std::vector<BamIndex::BinMap>> ownBins;
    std::unique_ptr<std::vector<std::vector<uint64_t>>> ownLinear;

private:
    BamIndexHelper() = default;
    std::vector<BamChunk>& binOf(int tid, int bin) { return (*bins)[tid - firstTid][bin]; }
    void closePseudoBin(int tid, uint64_t end);
};
