// The alignment-input handle: one interface over BAM (here) and CRAM files, chosen by content.
// A handle reads or writes the binary header and records, holds the file's index, and makes region
// cursors through which the read source walks the records of one window.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"

class FAHandle;
class BGZFHandle;
class thread_coop;

// True when the file or URL starts with a CRAM file definition; false when it cannot be read.
bool cramio_is_cram(const char* url);

class BAMHandle {
public:
    // Where a record's "RG" tag lies, as the reader of the record saw it. A reader that is asked
    // looks while the record still lies in the stream's block: a search of the copy just written
    // would make its loads wait for the copy's stores.
    struct ReadGroupTag {
        enum State : uint8_t {
            kUnknown,  // not looked for (the record did not lie in one block, or the format does not look)
            kNone,     // the record has no "RG" tag
            kAt,       // the tag's type byte is at offset in the record's data
        };
        State state = kUnknown;
        int offset = 0;
    };

    // A cursor over the records of contig tid overlapping [start, end), without those that start
    // before minStart; tid < 0 stands for the reads without coordinate.
    class FetchState {
    public:
        explicit FetchState(BAMHandle* owner);
        virtual void seek(int tid, Locus start, Locus end, Locus minStart);
        virtual bool next();
        virtual bool readOne();
        virtual int compare(const bam1_t* rec);
        virtual void advance();
        virtual void release();
        virtual ~FetchState();
        FetchState(const FetchState&) = delete;
        FetchState& operator=(const FetchState&) = delete;

        BAMHandle* owner;
        bam1_t* current = nullptr;
        // Where current's read group tag lies, as its reader saw it.
        ReadGroupTag currentReadGroup;
        bam1_t* spare = nullptr;
        int tid = 0;
        Locus start = (Locus)-1;
        Locus end = (Locus)-1;
        Locus minStart = (Locus)-1;
    };

    BAMHandle(const char* path, const char* kind, IOHandle* givenStream = nullptr);
    virtual ~BAMHandle();
    BAMHandle(const BAMHandle&) = delete;
    BAMHandle& operator=(const BAMHandle&) = delete;

    virtual int open(const char* mode) = 0;
    virtual int close() = 0;
    virtual void setReference(FAHandle* ref) { reference = ref; }
    virtual bool setOptions(const std::map<std::string, std::string>& options);
    virtual std::unique_ptr<BAMHandle> clone() = 0;
    virtual void set_async(thread_coop* coop, BGZFBlockCallback callback, void* user) = 0;
    // Reading: lets idle workers of coop decompress ahead of the reader (null: off). Formats
    // without it ignore the call.
    virtual void setReadAhead(thread_coop* coop) { (void)coop; }
    virtual std::unique_ptr<FetchState> newFetchState() = 0;
    virtual int readHeader() = 0;
    virtual int writeHeader() = 0;
    virtual int rewind() = 0;
    virtual int seekUnmapped() = 0;
    virtual int bam_read1(bam1_t*& rec) = 0;
    // bam_read1, telling also where the record's read group tag lies; formats that do not look
    // answer kUnknown.
    virtual int readRecord(bam1_t*& rec, ReadGroupTag& readGroup) {
        readGroup = ReadGroupTag{};
        return bam_read1(rec);
    }
    virtual int bam_write1(const bam1_t* rec) = 0;
    virtual int64_t tell() = 0;
    virtual int flush() = 0;
    virtual void setIndex(std::unique_ptr<BamIndexBase> idx);
    virtual void setHeader(bam1_header_t* h) { header = h; }
    virtual int eofMarkerSize() = 0;
    virtual std::string indexSuffix() = 0;
    virtual int64_t readCount() { return 0; }
    virtual bool hasReadCount() { return false; }

    const std::string& getPath() const { return path; }
    const std::string& getKind() const { return kind; }
    bam1_header_t* getHeader() const { return header; }
    BamIndexBase* getIndex() const { return index; }

    // Fetch statistics, in this order: fills, seeks, fseeks, records, skipped, dropped, fetched.
    enum Stat { kFills, kSeeks, kFseeks, kRecords, kSkipped, kDropped, kFetched, kStatCount };
    int64_t stats[kStatCount] = {};
    int64_t* statsTarget = nullptr;

protected:
    std::string path;
    std::string kind;
    bam1_header_t* header = nullptr;
    // The index in use: ownedIndex, or for a copy made by clone() the index of the handle it came
    // from, which outlives it.
    BamIndexBase* index = nullptr;
    std::unique_ptr<BamIndexBase> ownedIndex;
    FAHandle* reference = nullptr;
    IOHandle* givenStream = nullptr;
};

class BAMImpl : public BAMHandle {
public:
    class FetchState : public BAMHandle::FetchState {
    public:
        explicit FetchState(BAMImpl* owner);
        void seek(int tid, Locus start, Locus end, Locus minStart) override;
        bool next() override;
        bool readOne() override;
        ~FetchState() override;
        virtual bool nextChunk();

        int chunkIdx = -1;
        int64_t lastOffset = 0;
        std::vector<BamChunk> chunks;

    private:
        BAMImpl* impl() const { return static_cast<BAMImpl*>(owner); }
        // Records come in coordinate order, the reads without coordinate last: a record before the
        // one read just before it ends the run, since the windows would skip it and what follows.
        void checkOrder(const bam1_t* rec);
        // The window ends at current: the record after it, looked at without being read, must not
        // lie before it either, or the rest of the window would be lost unseen.
        void checkFollowing();
        // Reads the refID and position of the record at the stream's place without reading the
        // record; false at the end of the file or where no record starts.
        bool peekNext(int* nextTid, int64_t* nextPos);
        // Before the first window of a contig: the record where the index ends the reads up to
        // this contig must lie on a later contig, else the index was made for a shorter file and
        // its ranges would leave the reads after that place out without a word.
        void checkReadsEnd(int contig);
        [[noreturn]] void unsorted(const std::string& what, int tid, int64_t pos);

        int prevTid = -2;  // -2: nothing read since the last seek
        int64_t prevPos = 0;
        int checkedTid = -1;  // the last contig checkReadsEnd passed
    };

    explicit BAMImpl(const char* path);
    BAMImpl(IOHandle* stream, const char* path);
    ~BAMImpl() override;

    int open(const char* mode) override;
    int close() override;
    std::unique_ptr<BAMHandle> clone() override;
    void set_async(thread_coop* coop, BGZFBlockCallback callback, void* user) override;
    void setReadAhead(thread_coop* coop) override;
    std::unique_ptr<BAMHandle::FetchState> newFetchState() override;
    int readHeader() override;
    int writeHeader() override;
    int rewind() override;
    int seekUnmapped() override;
    // Reads one record into rec (allocated when null): block_size + 4, or 0 at the end of the file.
    int bam_read1(bam1_t*& rec) override;
    int readRecord(bam1_t*& rec, ReadGroupTag& readGroup) override;
    int bam_write1(const bam1_t* rec) override;
    int64_t tell() override;
    int flush() override;
    void setIndex(std::unique_ptr<BamIndexBase> idx) override;
    int eofMarkerSize() override { return 28; }
    std::string indexSuffix() override { return ".bai"; }
    int64_t readCount() override;
    bool hasReadCount() override { return true; }
    // Writes a record whose data lies elsewhere: dataLen + 36, or -1.
    virtual int bam_write_raw(const bam1_t* core, int dataLen, const uint8_t* data);
    // Starts a new BGZF block when n more bytes would not fit, so that the offset taken next is
    // where the record will start.
    void makeBlockRoom(int n);

    BGZFHandle* getStream() const { return stream.get(); }
    // The header records are checked against (the parent's for a copy made by clone()).
    const bam1_header_t* recordHeader() const { return header ? header : parentHeader; }

private:
    // A copy made by clone() reads without a header of its own: it checks records against the
    // header of the handle it came from, which outlives it.
    const bam1_header_t* parentHeader = nullptr;
    // bam_read1, with the read group tag's place in *readGroup when readGroup is not null.
    int readRecordInto(bam1_t*& rec, ReadGroupTag* readGroup);
    [[noreturn]] void writeFailed();
    std::unique_ptr<BGZFHandle> stream;
};

// Opens one alignment input (BAM or CRAM by content), with its index when withIndex is set.
BAMHandle* openBamInput(const char* path, FAHandle* reference, bool withIndex);

// The CRAM input lives in a module above this one; it installs its opener here at start-up so that
// openBamInput can hand CRAM content to it without this module knowing the CRAM handle.
using CramInputOpener = BAMHandle* (*)(const char* path, FAHandle* reference, bool withIndex);
void setCramInputOpener(CramInputOpener opener);
