// Windowed reading of a position-sorted, indexed VCF file. A caller selects a contig, moves a
// window forward along it and asks for the records overlapping a sub-range. Lines are kept in
// recycled blocks and parsed in place; small forward steps read on, large jumps seek through the
// index. Each worker thread reads through its own copy, which shares the parent's index.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/vcf/genome_index.h"
#include "readdata/reference/locus.h"

class FAHandle;
class IOHandle;
class VCFHeader;

class VCFCache {
public:
    // One data line parsed in place: tabs up to FORMAT become NULs; offsets are from line.
    struct Event {
        char* line = nullptr;  // the CHROM column
        Locus pos = 0;         // POS - 1
        Locus end = 0;         // INFO END= when present, else pos + length of REF
        uint32_t id = 0, ref = 0, alt = 0, qual = 0, filter = 0, info = 0, format = 0, sample = 0;
        bool endGiven = false;  // INFO has END=

        // 0, or -1 when CHROM or POS is not followed by a tab or POS is not a number from 1 up.
        int parse(char* text);
        const char* ID() const { return line + id; }
        const char* REF() const { return line + ref; }
        const char* ALT() const { return line + alt; }
        const char* QUAL() const { return line + qual; }
        const char* FILTER() const { return line + filter; }
        const char* INFO() const { return line + info; }
        const char* FORMAT() const { return line + format; }
        const char* samples() const { return line + sample; }
        // Null when the sample columns hold what a VCF reader accepts for a header of
        // sampleCount samples; else what is wrong. Checked: a FORMAT column needs at least as
        // many sample columns as the header names, a sample no more values than FORMAT has
        // keys, and a GT value alleles ('.' or a number) joined by '/' or '|'. Nothing is
        // checked when the header names no samples or the line has no FORMAT column.
        const char* sampleFault(int sampleCount) const;
        // Null, or what is wrong with an INFO END: one before POS (or not a number) would give
        // the record no extent, and the windows would pass it by without a word.
        const char* endFault() const { return endGiven && end <= pos ? "an INFO END before POS" : nullptr; }
    };

    // Walks the INFO items (sample < 0) or the FORMAT keys with one sample's values.
    struct FieldIterator {
        const Event* event;
        int sample;
        int index = 0;  // items produced; -1 when the walk is over
        const char* sampleEnd = nullptr;
        const char* key = nullptr;
        int keyLength = 0;
        const char* value = nullptr;  // null for an INFO flag
        int valueLength = 0;

        FieldIterator(const Event* event, int sample);
        void next();
    };

    struct Block {
        Block* next;
        int32_t used;
        int32_t capacity;
        uint32_t minPos;
        uint32_t maxEnd;
        char* text() { return reinterpret_cast<char*>(this + 1); }
    };

    struct Stats {
        uint64_t fills = 0, seeks = 0, records = 0, skipped = 0, dropped = 0, fetched = 0, maxBlocks = 0,
                 maxBlockBytes = 0;
    };

    VCFCache(const char* path, const GenomeIndex::Param& param);
    explicit VCFCache(const char* path);
    // A reader for another thread, sharing the parent's index; the parent must outlive it.
    VCFCache(const VCFCache& parent);
    ~VCFCache();
    VCFCache& operator=(const VCFCache&) = delete;

    void setContig(const char* name);
    // Moves the window to [start, end); starts must not decrease except to restart a contig.
    void setRange(Locus start, Locus end);
    // Appends the held records overlapping [start, end), in file order.
    void getEvents(Locus start, Locus end, std::vector<const Event*>& out);
    void fill(Locus start, Locus end, Locus prevEnd);
    void readHeader(VCFHeader* header);
    // The first data line of the file, parsed into buf; null when the file has none.
    Event* readFirstEvent(VCFHeader* header, std::vector<char>& buf);

    bool checkContigs(const VCFHeader& header, const std::vector<Contig>& ref, const std::map<std::string, int>& refIndex,
                      bool warnMissing);
    bool checkHeader(const std::vector<Contig>& ref, const std::map<std::string, int>& refIndex, bool warnMissing);
    const std::vector<Contig>& getContigs();
    // The records of contig name that start at or after from, read through the index.
    int64_t countRecordsFrom(const char* name, Locus from);
    static const std::vector<Contig>* chooseContigGroup(const std::vector<Contig>& indexContigs,
                                                        const std::map<std::string, std::vector<Contig>>& groups);

    // Process-wide tuning, read from the environment once.
    static uint32_t maxRecordSize();
    static uint32_t normalBlockSize();
    static uint32_t minSkip();

    const std::string& getPath() const { return path; }
    // The samples the header's #CHROM line names.
    int getSampleCount() const { return sampleCount; }
    GenomeIndex* getIndex() const { return index; }
    const Stats& getStats() const { return stats; }

private:
    Block* acquireBlock();
    void releaseBlock(Block* b);
    void clear();
    void closeBlock(Block* b, bool queued);
    void seekTo(off_t offset);

    std::string path;
    // The index in use: ownedIndex, or for a copy the parent's.
    std::unique_ptr<GenomeIndex> ownedIndex;
    GenomeIndex* index = nullptr;
    std::unique_ptr<IOHandle> file;
    int sampleCount = 0;
    GenomeIndex::ContigIndex* contig = nullptr;
    Locus windowStart = 0, windowEnd = 0;
    std::deque<Event> events;
    bool positioned = false;
    int64_t lastPos = -1;  // of the record read last since the file was positioned; -1: none
    // Of the last record whose successor was read and found in order (or of the last record when
    // the contig's data ended there); -1: none. Only this far is the window known to be whole.
    int64_t checkedPos = -1;
    Stats stats;
    Stats* statParent = nullptr;
    Block* head = nullptr;
    Block* tail = nullptr;
    int32_t blockCount = 0;
    uint32_t blockSize = 0;
};

// Whether the VCF at path may be used with the reference (true without a reference).
bool checkVcfContigs(const FAHandle* ref, const char* path, bool warnMissing);
