// Reading sorted VCF-like text back as records: `VcfHandle` reads one file or one byte range of
// it, `VcfRecordStream` is any ordered source of records, and `AggregateVcfRecordStream` merges
// many handles into one stream in `VcfLineRecord` order.
//
// A handle's FetchState parses lines in place: each fill reads up to VCF_MAX_LEN bytes of lines
// into one text store and keeps a batch of records pointing into it. A line that does not fit
// the store's rest waits for the next fill; a line longer than the whole store grows the store,
// so lines of any length come through whole.
#pragma once

#include <deque>
#include <memory>
#include <queue>
#include <string>
#include <vector>

#include "readdata/vcf/vcf_line_record.h"

class IOHandle;
struct Contig;

class VcfHandle {
public:
    class FetchState;
    using iterator = std::shared_ptr<FetchState>;
    // Heap order: a comes after b; a std::priority_queue with it has the smallest record on top.
    struct IteratorAfter {
        bool operator()(const iterator& a, const iterator& b) const;
    };

    // Opens path (BGZF when its extension is "gz"); throws when it cannot be opened.
    VcfHandle(const std::string& name, const std::vector<Contig>* contigs, const char* path);
    virtual ~VcfHandle();
    VcfHandle(const VcfHandle&) = delete;
    VcfHandle& operator=(const VcfHandle&) = delete;

    // A reader of the same file at its own position; range [0, -1).
    VcfHandle* clone();
    // Reads [begin, end) (handle positions: BGZF virtual offsets for BGZF files); end <= 0 means
    // to the end of the file.
    void setRange(long begin, long end);
    bool atEnd();

    std::string name;
    const std::vector<Contig>* contigs;
    std::shared_ptr<const VcfContigMap> contigMap;
    std::unique_ptr<IOHandle> in;
    std::string path;
    long begin = 0, end = -1;

private:
    VcfHandle(const VcfHandle& from, IOHandle* dup);
};

class VcfHandle::FetchState {
public:
    explicit FetchState(VcfHandle* h) : handle(h) {}
    ~FetchState() { close(); }
    FetchState(const FetchState&) = delete;
    FetchState& operator=(const FetchState&) = delete;

    // Stores line (len bytes with its NUL) and fills out; false for a line of an unknown contig.
    // Throws "<name>: <path> is corrupted" for a line without CHROM, POS and ID columns or with a
    // POS that is not a number from 1 up.
    bool parse(const char* line, int len, VcfLineRecord& out);
    // Reads the next batch; false when the range holds no more records.
    bool fill();
    // Moves to the next record; false at the end.
    bool advance();
    void close();

    VcfHandle* handle;
    VcfLineRecord* current = nullptr;
    bool carried = false;          // the read buffer holds a line not yet stored
    long carriedLen = 0;           // its length with the NUL
    std::vector<char> readBuffer;
    std::vector<char> store;       // text store of the current batch
    std::deque<VcfLineRecord> batch;
    int next = 0;
    long used = 0;
};

// An ordered source of records.
class VcfRecordStream {
public:
    class FetchState;
    using iterator = FetchState*;

    virtual ~VcfRecordStream() = default;
    // The next record into *rec (allocated when null); false at the end of the stream. The record
    // owns its text (malloc'd); a text it held before is released or reused by the stream.
    virtual bool next(VcfLineRecord*& rec) = 0;
};

// A cursor over a stream, for merge heaps.
class VcfRecordStream::FetchState {
public:
    explicit FetchState(VcfRecordStream* s) : stream(s) {}
    virtual ~FetchState() {}
    virtual void reset() {
        stream = nullptr;
        record = nullptr;
    }
    virtual bool fetch() { return stream ? stream->next(record) : false; }
    virtual void advance() {
        if (stream && !fetch()) reset();
    }

    VcfRecordStream* stream;
    VcfLineRecord* record = nullptr;  // the stream's record, reused by every fetch
};

// Heap order of stream cursors: true when b has a record and a has none, or a's comes after b's.
bool vcf_record_stream_iterator_cmp(VcfRecordStream::iterator a, VcfRecordStream::iterator b);

// Frees a record handed out by a stream, with its text.
void freeVcfLineRecord(VcfLineRecord* rec);

// Merges any number of handles (not owned; they must outlive the stream).
class AggregateVcfRecordStream : public VcfRecordStream {
public:
    explicit AggregateVcfRecordStream(const std::vector<VcfHandle*>& handles);
    bool next(VcfLineRecord*& rec) override;

private:
    std::shared_ptr<std::priority_queue<VcfHandle::iterator, std::vector<VcfHandle::iterator>, VcfHandle::IteratorAfter>>
        heap;
};
