// The tabix (".tbi") genome index: per contig, a binning index of file chunks and a linear index
// of 16,384-base windows, stored as one BGZF stream beside the data file.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "readdata/vcf/genome_index.h"

class IOHandle;

class Tabix : public GenomeIndex {
public:
    struct Header {
        int32_t magic, n_ref, format, col_seq, col_beg, col_end, meta, skip, l_nm;
    };

    class Index : public GenomeIndex::ContigIndex {
    public:
        ~Index() override;
        bool query(uint32_t start, uint32_t end, std::vector<std::pair<off_t, off_t>>& chunks) override;
        void add(uint32_t start, uint32_t end, off_t offset) override;
        void add(const GenomeIndex::ContigIndex& other, const BlockMap& map) override;
        void trimFront(int n, off_t offset) override;
        void checkRecord(uint32_t start, uint32_t end) const override;
        // Moves the chunks of bins spanning less than minSpan into their parents (finest first).
        void compactBins(int64_t minSpan, bool compressed);

        using Chunks = std::vector<std::pair<off_t, off_t>>;
        int refcnt = 0;
        int firstWindow = 0;
        off_t dataOffset = -1;
        std::vector<off_t> linear;
        std::map<uint32_t, Chunks> bins;
        std::map<uint32_t, Chunks>::iterator lastBin;
        bool hasLastBin = false;
    };

    explicit Tabix(const GenomeIndex::Param& param);
    ~Tabix() override;

    GenomeIndex* clone() const override;
    ContigIndex* newContigIndex(const char* name) const override;
    bool load(const char* datafile) override;
    bool save(const char* datafile, const char* indexFile) override;
    std::string indexName(const char* datafile) const override { return std::string(datafile) + ".tbi"; }
    ContigIndex* getContigIndex(const char* name) override;
    void releaseContigIndex(ContigIndex* ci) override;

    // Why the loaded contig index ci cannot be that of a data file of dataSize bytes (-1: unknown)
    // whose earlier contigs end at prevEnd; empty when nothing is seen.
    static std::string mismatch(const Index& ci, off_t dataSize, off_t prevEnd);
    // A contig's records in the data file: from the offset of its first record to the end of its
    // last one, as the index gives them.
    struct Extent {
        std::string name;
        off_t first, end;
    };
    // Empty when the record at each contig's first offset names that contig, and no record lies
    // after a contig's end but before the next contig's first one (or the end of the data); else
    // what was found. A damaged name would otherwise send that contig's records nowhere, and a
    // damaged end would leave the records past it out of every query.
    static std::string misplaced(const char* datafile, std::vector<Extent> extents);
    // One past the last 0-based position the bins of a .tbi can number (2^29): the bin of a
    // record beyond it would be one that no reader, ours or htslib's, accepts.
    static constexpr uint32_t kMaxEnd = 1u << 29;
    // The bin of a record [start, end); end at most kMaxEnd.
    static uint32_t binOf(uint32_t start, uint32_t end);

    Header header{};
    uint64_t noCoor = 0;
    int64_t minSpan;
    std::mutex mutex;
    std::string indexPath;
    std::unique_ptr<IOHandle> reader;

private:
    // Reads one contig's bins and linear index at the reader's position; false on a short read or
    // a malformed count.
    bool readContig(IOHandle* in, Index* ci);
};
