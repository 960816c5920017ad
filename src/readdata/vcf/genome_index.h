// The genome index of a position-sorted text file (VCF, plain or BGZF): per contig, the file
// ranges that hold the records overlapping a region. Writers build it while they write; readers
// load it and query it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

#include "readdata/reference/locus.h"

// Where each source offset of a copied range landed in the destination (filled by IOHandle::copy).
typedef std::map<off_t, off_t> BlockMap;

class GenomeIndex {
public:
    struct Param {
        std::string format;     // text format of the data file ("vcf")
        bool partial = false;   // one slice of a sharded run: keep empty contigs, keep full detail
        bool gvcf = false;      // gVCF data: coarser bins
        bool lazyLoad = false;  // load a contig's data only while it is used
    };

    class ContigIndex {
    public:
        virtual ~ContigIndex() = default;
        // Appends the offset ranges that can hold records overlapping [start, end); true when any.
        virtual bool query(uint32_t start, uint32_t end, std::vector<std::pair<off_t, off_t>>& chunks) = 0;
        virtual void setStart(off_t offset) { startOffset = endOffset = offset; }
        virtual void finish() {}
        // One record [start, end) whose text runs from endOffset to offset. start never decreases.
        virtual void add(uint32_t start, uint32_t end, off_t offset) = 0;
        // The records of other, whose bytes were just appended at endOffset; offsets translated by map.
        virtual void add(const ContigIndex& other, const BlockMap& map) = 0;
        virtual void trimFront(int n, off_t offset) = 0;
        // Throws std::runtime_error naming the contig and the position when this kind of index
        // cannot hold a record [start, end) (0-based).
        virtual void checkRecord(uint32_t start, uint32_t end) const {
            (void)start;
            (void)end;
        }

        std::string name;
        off_t startOffset = 0;
        off_t endOffset = 0;
        uint32_t pos = 0;
        int count = 0;
        // The records of the contig as a loaded index counts them; -1 when it does not say.
        int64_t records = -1;
    };

    explicit GenomeIndex(const Param& param) : param(param) {}
    virtual ~GenomeIndex();
    GenomeIndex(const GenomeIndex&) = delete;
    GenomeIndex& operator=(const GenomeIndex&) = delete;

    virtual GenomeIndex* clone() const = 0;
    // A new empty contig index; safe to call from several threads at once (it only allocates).
    virtual ContigIndex* newContigIndex(const char* name) const = 0;
    virtual bool load(const char* datafile) = 0;
    // Writes the index of datafile into indexFile: a local file made for it (createUniqueFile),
    // opened without creating it or following a link, or a remote name. False (reason on stderr)
    // on failure.
    virtual bool save(const char* datafile, const char* indexFile) = 0;
    // The name the index of datafile is published under ("<datafile>.tbi").
    virtual std::string indexName(const char* datafile) const = 0;
    virtual ContigIndex* getContigIndex(const char* name);
    virtual void releaseContigIndex(ContigIndex* ci) { (void)ci; }

    // The index kind for reading datafile: an existing "<datafile>.idx" (linear), else an
    // existing "<datafile>.tbi" (tabix), else by the name. Never null.
    static GenomeIndex* create(const char* datafile, const Param& param);
    // The index kind for a new output: from the name alone (".gz" -> tabix, else linear), never
    // from an index file that happens to lie beside it. Never null.
    static GenomeIndex* createForOutput(const char* datafile, const Param& param);
    // True when a data file of that name gets a tabix index (its last extension is exactly "gz").
    static bool isCompressedName(const char* datafile);

    size_t setContigs(const std::vector<Contig>& list);
    // The name must not hold a contig index yet.
    void addContigIndex(std::unique_ptr<ContigIndex> ci);
    // Sorts and joins overlapping or touching chunks (compared after shifting right by shift).
    static void mergeChunks(std::vector<std::pair<off_t, off_t>>& chunks, int shift);

    Param param;
    std::vector<Contig> contigs;
    std::map<std::string, std::unique_ptr<ContigIndex>> indexMap;
    int total = 0;
};
