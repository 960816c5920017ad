// Writers of alignment files. `Copylane` is the writer of one file: either a part (the records of
// one shard, headerless, later appended to the run's output by a ParallelCopylane) or an ordinary
// stand-alone file with its header and index. `BamWriter` writes BAM and builds the .bai data while
// it writes, also when the BGZF stream compresses its blocks on the pool and the final offsets of
// records are only known later.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/temp_files.h"
#include "readdata/bam/bam_index.h"

class BAMHandle;
class FAHandle;
class thread_coop;
struct bam1_t;
struct bam1_header_t;

// The index data of one finished part, carried from the part writer to the final writer.
class WriterDataImpl {
public:
    virtual ~WriterDataImpl() = default;
};

// One record waiting for the index.
struct BamIndexEntry {
    int32_t contig;   // negative: a record without coordinate
    int32_t start;    // 0-based
    int32_t end;      // exclusive
    int32_t flag;
    int64_t offset;   // virtual offset of the record's first byte
};

// The index data of a BAM part: entries not yet given to a builder, and the part's one-contig
// builder (null until the first flush of a part with records).
class BamIndexData : public WriterDataImpl {
public:
    BamIndexData() = default;
    BamIndexData(const BamIndexData&) = delete;
    BamIndexData& operator=(const BamIndexData&) = delete;

    std::deque<BamIndexEntry> entries;
    std::unique_ptr<BamIndexHelper> helper;
};

class Copylane {
public:
    virtual ~Copylane();
    Copylane(const Copylane&) = delete;
    Copylane& operator=(const Copylane&) = delete;

    // Opens `file` (null: the writer's name). A part (standAlone 0) has no header and keeps its
    // index data in memory; its file was made by createUniqueFile (Algo::tempfile) and is only
    // opened, never created. A stand-alone file gets the header and, with `indexFlag`, a .bai; it is
    // written to a new unique file beside it and renamed when complete.
    // May be called again after doneBam for the next file.
    virtual void initBam(const char* file, bam1_header_t* header, int standAlone, int indexFlag) {
        (void)file;
        (void)header;
        (void)standAlone;
        this->indexFlag = indexFlag;
    }
    virtual void doneBam() = 0;
    virtual int writeBam(const bam1_t* rec) = 0;
    // From now on compress on the pool (null: in the calling thread).
    virtual void setCoop(thread_coop* pool) = 0;

    // The finished part's index data; null once taken.
    std::unique_ptr<WriterDataImpl> takeData() { return std::move(data); }

    std::string name;           // the output name given to the factory
    std::string file;           // the path opened by the last initBam
    int standAlone = 0;
    int indexFlag = 1;
    int level = -1;             // -1: the stream's default
    std::unique_ptr<WriterDataImpl> data;
    std::map<std::string, std::string> options;

protected:
    Copylane() = default;
};

class BamWriter : public Copylane {
public:
    BamWriter() = default;
    ~BamWriter() override;

    void initBam(const char* file, bam1_header_t* header, int standAlone, int indexFlag) override;
    void doneBam() override;
    int writeBam(const bam1_t* rec) override;
    void setCoop(thread_coop* pool) override;

    // Index entries whose offsets are still provisional (asynchronous mode only).
    const std::deque<BamIndexEntry>& pendingAsync() const { return asyncBIData; }
    // Entries with real offsets not yet given to a builder, and the part's builder so far.
    const BamIndexData& indexData() const { return pending; }

private:
    static void blockWritten(void* user, long provisional, long real);
    void addEntry(const bam1_t* rec);
    void flushEntries(int64_t endOffset);
    void discard();

    std::unique_ptr<BAMHandle> out;
    bam1_header_t* header = nullptr;  // not owned
    std::unique_ptr<BamIndex> index;  // stand-alone file only
    std::unique_ptr<BamIndexHelper> indexHelper;
    BamIndexData pending;             // entries with real offsets and the part builder
    thread_coop* coop = nullptr;
    std::deque<BamIndexEntry> asyncBIData;
    std::string tmpFile;              // stand-alone: where the file is written until it is complete
};

// What openBamOutput opened: the handle, and for a file with header and index the new .bai and
// its builder, whose first offset is the one just after the header.
struct BamOutput {
    std::unique_ptr<BAMHandle> handle;
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> helper;
};

// Opens `file` ("-": standard output; any other name must be a file made by createUniqueFile,
// which is opened without creating it or following a link) for writing BAM at `level` (< 0:
// default). With
// writeHeader and a header, writes the header; with indexFlag as well, creates the index named
// indexName. Throws std::runtime_error on failure.
BamOutput openBamOutput(const std::string& file, bam1_header_t* header, int writeHeader, int level,
                        const std::string& indexName, int indexFlag);

// The part writer for `format` ("bam" in any case; anything else is CRAM, written with `reference`).
std::unique_ptr<Copylane> createCopylane(const std::string& name, FAHandle*& reference,
                         const std::map<std::string, std::string>& options, const std::string& format);

// The CRAM writers live above this module (they build on the CRAM codec); they install their part
// writer factory here before main runs, so createCopylane can hand "cram" to them.
using CramCopylaneFactory = std::unique_ptr<Copylane> (*)(const std::string& name, FAHandle* reference,
                                                          const std::map<std::string, std::string>& options);
void setCramCopylaneFactory(CramCopylaneFactory factory);

// Publishing a file and its index. The index is written to a temporary file first, then the data
// file and the index are renamed: a failure while writing either leaves nothing under the names,
// and the index is never older than its data file.
class IndexedOutput {
public:
    // Writes `index` (when it is in range) to a temporary file beside `indexPath`. Out of range:
    // the index's message, and no index.
    void writeIndex(BamIndex& index, const std::string& indexPath);
    // Renames the data file (`tmp` to `path`, unless tmp is empty) and then the index; without an
    // index, one left from an earlier file under the index's name is removed.
    void publish(const std::string& tmp, const std::string& path);

private:
    std::string indexPath, indexTmp;
    bool hasIndex = false;
};
