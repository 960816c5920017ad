// The ".idx" genome index of plain-text data files, in the Tribble layout (version 3, magic
// "TIDX") that Java tools read: a header naming the data file with its size, time stamp and text
// properties (the contig dictionary among them as "DICT:" entries), then one record per contig.
//
// A contig record is one of two kinds, chosen for new indexes by VCF_INDEX_TYPE (2: interval
// tree, anything else: linear) and for a loaded index by its file:
// - LinearChrIndex cuts the contig into bins of a fixed width and keeps, per bin, the offset from
//   which the records starting in that bin or later follow. A query reads from the bin of
//   (start - longest record) to the end of the contig; save widens the bins when they hold few
//   records (optimize).
// - IntervalTreeChrIndex groups 600 consecutive records into a block with its first start, the
//   largest end of its records and its byte range; a query collects the blocks that overlap.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/genome_index.h"

class IOHandle;

class LinearIndex : public GenomeIndex {
public:
    static constexpr int32_t kMagic = 0x58444954;  // "TIDX" in file order
    static constexpr int64_t kUnknown = 4294967295LL;  // size or time stamp not available

    struct Header {
        int32_t magic = kMagic;
        int32_t type = 1;  // 1 linear, 2 interval tree
        int32_t version = 3;
        std::string path;
        int64_t fileSize = 0;
        int64_t timestamp = 0;
        std::string md5;
        int32_t flags = 0;
        std::vector<std::pair<std::string, std::string>> properties;
    };

    // A contig record of either kind.
    class ChrIndex : public GenomeIndex::ContigIndex {
    public:
        virtual void optimize(double threshold) = 0;
        virtual bool read(IOHandle* in) = 0;
        virtual bool write(IOHandle* out) = 0;
        // Why the record read cannot be that of a data file of dataSize bytes (-1: unknown);
        // empty when nothing is wrong.
        virtual std::string check(off_t dataSize) const = 0;
    };

    explicit LinearIndex(const GenomeIndex::Param& param);

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* datafile) override;
    bool save(const char* datafile, const char* indexFile) override;
    std::string indexName(const char* datafile) const override { return std::string(datafile) + ".idx"; }

    // The kind VCF_INDEX_TYPE asks for (1 or 2), read at the first call of the process.
    static int32_t envIndexType();

    Header header;
    int32_t binWidth;
    double threshold;
};

class LinearChrIndex : public LinearIndex::ChrIndex {
public:
    explicit LinearChrIndex(int binWidth) : binWidth(binWidth) {}

    bool query(uint32_t start, uint32_t end, std::vector<std::pair<off_t, off_t>>& chunks) override;
    void finish() override;
    void add(uint32_t start, uint32_t end, off_t offset) override;
    // Throws std::runtime_error when the bin widths differ (a slice made with other settings).
    void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
    void trimFront(int n, off_t offset) override;
    void optimize(double threshold) override;
    bool read(IOHandle* in) override;
    bool write(IOHandle* out) override;
    std::string check(off_t dataSize) const override;

    int firstBin = 0;
    int binWidth;
    int longest = 0;
    std::vector<off_t> binOffsets;
};

class IntervalTreeChrIndex : public LinearIndex::ChrIndex {
public:
    static constexpr int kBlockRecords = 600;

    struct Interval {
        uint32_t start = 0;   // of the block's first record
        uint32_t end = 0;     // the largest end of the block's records
        uint32_t maxEnd = 0;  // the largest end in the node's subtree
        int records = 0;
        off_t beginOffset = 0, endOffset = 0;
        bool operator<(const Interval& o) const {
            if (start != o.start) return start < o.start;
            if (end != o.end) return end < o.end;
            if (beginOffset != o.beginOffset) return beginOffset < o.beginOffset;
            return endOffset < o.endOffset;
        }
    };

    bool query(uint32_t start, uint32_t end, std::vector<std::pair<off_t, off_t>>& chunks) override;
    void setStart(off_t offset) override;
    void finish() override;
    void add(uint32_t start, uint32_t end, off_t offset) override;
    void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
    void trimFront(int n, off_t offset) override;
    void optimize(double) override {}
    bool read(IOHandle* in) override;
    bool write(IOHandle* out) override;
    std::string check(off_t dataSize) const override;

    // The blocks in tree order. The tree is the balanced search tree whose root is the middle
    // element of the sorted vector (and so on down), each node's maxEnd covering its subtree.
    const std::vector<Interval>& intervals() const { return tree; }
    Interval openBlock;
    // Loaded from a file: count is the number of blocks, not of records.
    bool loaded = false;

private:
    void insert(const Interval& iv);
    // Recomputes every maxEnd; called after the tree changed.
    void rebuild();
    uint32_t rebuild(size_t lo, size_t hi);
    bool walk(size_t lo, size_t hi, uint32_t start, uint32_t end, std::vector<std::pair<off_t, off_t>>& chunks) const;

    std::vector<Interval> tree;
    bool dirty = false;
};
