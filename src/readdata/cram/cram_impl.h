// CRAMImpl: the alignment-input handle over the CRAM codec (reading), and CramIndex, the index it
// seeks with (".crai", else ".bai" whose virtual offsets are container offset << 16 | slice number).
// All codec calls go through the cramio_ access layer.
#pragma once

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_index.h"
#include "readdata/cram/cram_index.h"

struct cram_fd;
struct cram_container;
class CramRef;
class CramIndexHelper;
class IOHandle;

class CramIndex : public BamIndexBase {
public:
    struct IndexQueryResult : BamIndexBase::IndexQueryResult {
        cram_index_node* node = nullptr;
        std::vector<BamChunk> chunks;
    };

    // Loads "<cram>.crai", else "<cram>.bai" (the order switched by cram_index_crai_first).
    // Throws std::invalid_argument when neither can be loaded.
    CramIndex(const char* cramPath, FAHandle* reference, const char* mode);
    ~CramIndex() override;
    void finish() override;
    int query(int tid, Locus start, Locus end, BamIndexBase::IndexQueryResult* out) override;

    cram_index_node* nodes() const { return index; }
    int nodeCount() const { return nRef; }
    bool fromBai() const { return bai != nullptr; }

private:
    std::string path;
    int mode = 0;
    int nRef = 0;
    cram_index_node* index = nullptr;
    std::unique_ptr<BamIndex> bai;
};

class CRAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(CRAMImpl* owner);
        void seek(int tid, Locus start, Locus end, Locus minStart) override;
        bool next() override;
        bool readOne() override { return next(); }
        ~FetchState() override;

    private:
        bool started = false;
    };

    explicit CRAMImpl(const char* path);
    CRAMImpl(IOHandle* stream, const char* path);
    ~CRAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    void setReference(FAHandle* ref) override;
    bool setOptions(const std::map<std::string, std::string>& options) override;
    std::unique_ptr<BAMHandle> clone() override;
    void set_async(thread_coop*, BGZFBlockCallback, void*) override {}
    void setReadAhead(thread_coop* coop) override;
    std::unique_ptr<BAMHandle::FetchState> newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    void setHeader(bam1_header_t* h) override;
    int rewind() override;
    int seekUnmapped() override;
    int bam_read1(bam1_t*& rec) override;
    // bam_read1, telling where the record's read group tag lies, as its decoder placed it.
    int readRecord(bam1_t*& rec, ReadGroupTag& readGroup) override;
    int bam_write1(const bam1_t* rec) override;
    int64_t tell() override;
    int flush() override;
    void setIndex(std::unique_ptr<BamIndexBase> idx) override;
    int eofMarkerSize() override { return 38; }
    std::string indexSuffix() override { return ".crai"; }

    // Positions the codec on [start, end) of reference tid (-1: the reads without coordinate)
    // through the index; the seek status (negative: nothing to read).
    int seek(int tid, Locus start, Locus end);

    // Writing. The .crai entries of an encoded container about to be written at the current
    // position, one per slice, appended to `entries`.
    void indexContainer(cram_container* c, std::deque<cram_index>& entries);
    // Writes a container kept by a part writer: its header and compression header from memory
    // (record counters renumbered for this file), its slices copied from `src` at srcOffset (< 0:
    // from the current position). With a helper, its entries for the offsets in this file are
    // added. 0 or -1.
    int appendFile(cram_container* c, int64_t srcOffset, IOHandle* src, CramIndexHelper* helper);

    cram_fd* codec() const { return fd; }

private:
    enum : uint8_t { kWrite = 1, kClone = 4, kOwnHeader = 8 };
    cram_fd* fd = nullptr;
    int seekStatus = 0;
    uint8_t flags = 0;
    CramRef* cramRef = nullptr;
};

// A CRAM output: `file` ("-": standard output; else a file made by createUniqueFile) opened for
// writing with the reference and the cram write options; with a header, the codec gets it, and
// with writeHeader the file definition and header container are written. Throws on failure.
std::unique_ptr<CRAMImpl> openCramOutput(const std::string& file, FAHandle* reference,
                                         const std::map<std::string, std::string>& options,
                                         bam1_header_t* header, int writeHeader);

// Prints the CRAM option help of one direction to standard error.
void printCramOptionsHelp(bool write);

// Opens a CRAM input with its index (the input factory's CRAM branch).
BAMHandle* openCramInput(const char* path, FAHandle* reference, bool withIndex);
