// A VCF output written from per-shard parts: each worker writes its shard's records into a part
// of its own through a shard writer; the parts are appended in genome order by copying their
// bytes (whole BGZF blocks untouched) and their index entries are moved into the output's index.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <sys/types.h>

#include "readdata/vcf/genome_index.h"

class IOHandle;
class VCFHeader;
class thread_coop;

class VCFWriter {
public:
    // The path from written records to the index. With block compression on the pool a record's
    // final offset is known only once its block is written, so entries wait here until then.
    struct AsyncIndexCache {
        struct Entry {
            uint32_t start, end;
            off_t offset;
        };
        IOHandle** out;
        std::unique_ptr<GenomeIndex::ContigIndex>* ci;
        std::deque<Entry> q;
        thread_coop* coop = nullptr;

        // The index entry of the record just written to *out: [start, end), 0-based.
        void add(uint32_t start, uint32_t end);
        // Resolves every queued entry (waits for the output's pending blocks).
        void flush();
        // Parallel block compression of *out on coop; false when the output cannot do it.
        bool setThreadCoop(thread_coop* coop);
        static void blockCallback(void* user, long provisional, long real);
    };

    // The per-shard result that carries a part: the part's contig index.
    class Result {
    public:
        virtual ~Result() = default;
        std::unique_ptr<GenomeIndex::ContigIndex> ci;
    };

    explicit VCFWriter(const std::string& name);
    virtual ~VCFWriter();
    VCFWriter(const VCFWriter&) = delete;
    VCFWriter& operator=(const VCFWriter&) = delete;

    // Appends ci's byte range of part to the output and its entries to the current contig index.
    virtual void copy(IOHandle* part, GenomeIndex::ContigIndex* ci);
    // Appends one part (parts arrive in genome order); r null ends the current contig.
    virtual void merge(Result* r, IOHandle* part);
    // A writer for one shard's part, with the output's compression.
    virtual std::unique_ptr<VCFWriter> createShardWriter();
    virtual void open(const char* path);
    // Ends the output (and writes its index, for a top writer).
    virtual void close();
    // Drops an output whose work failed: the unfinished file is closed and removed, the index freed.
    void abandon();
    virtual void beginContig(const char* contig);
    // Hands the finished contig index of the records written since beginContig to r.
    virtual void endContig(Result* r);
    // Appends a finished, indexed VCF file.
    virtual void merge(const char* path);
    virtual void writeHeader(VCFHeader* header);
    virtual void setThreadCoop(thread_coop* coop);
    // Opens partFile with the output's kind and appends it; the caller deletes the file afterwards.
    void mergePart(Result* r, const char* partFile);

    std::string name;
    std::string path;
    // A top writer writes a local file under this name beside `path` and renames it at `close`,
    // so that a run that fails half-way never leaves an output that looks complete. Empty for
    // shard writers and for outputs that cannot be renamed (standard output, devices, URLs).
    std::string writingPath;
    IOHandle* out = nullptr;     // closed and deleted by close
    IOHandle* opener = nullptr;  // a shard writer's top writer's output, which opens its part
    GenomeIndex* index = nullptr;  // the top writer's own (ownIndex), lent to its shard writers
    std::unique_ptr<GenomeIndex::ContigIndex> current;
    GenomeIndex::Param param;
    AsyncIndexCache cache;
    bool shardWriter = false;

protected:
    off_t outputOffset();
    void copyHeaderLines(IOHandle* in);

    std::unique_ptr<GenomeIndex> ownIndex;
};
