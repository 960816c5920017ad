// The one read source of a run: merges the records of all alignment inputs in coordinate order,
// turns them into reads through the header modifiers and read filters, and serves the reads of a
// reference window. The driver builds one over all inputs; every walker works on its own clone,
// which shares the merged header and the filters but reads through its own input handles.
#pragma once

#include <cstdint>
#include <list>
#include <memory>
#include <vector>

#include "readdata/bam/bam_handle.h"
#include "readdata/reference/locus.h"

class FAHandle;
class MergedBAMHeader;
class Read;
class ReadFilter;
class thread_coop;
class ReadGroupModifier;
class ReadHeaderModifier;
class ReadSieve;
struct Contig;
struct ReadGroupInfo;

class ReadCache {
public:
    // Builds the merged header (which may throw after printing the inputs' problems).
    ReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadHeaderModifier*>* modifiers);
    virtual ~ReadCache();
    ReadCache(const ReadCache&) = delete;
    ReadCache& operator=(const ReadCache&) = delete;

    // A cache for one walker: same header and filters, its own input handles.
    virtual std::unique_ptr<ReadCache> clone(FAHandle* reference);

    // Lets idle workers of pool inflate the blocks of this cache's inputs ahead of its reader
    // (null: off again). A pool of one worker has no one to hand that work to: it stays off.
    void setReadAhead(thread_coop* pool);

    // Read-group modifiers go to the record stage, every other filter to the read stage.
    void setFilters(const std::vector<ReadFilter*>& list);
    // Records the sieve turns down are not made into reads (read_sieve.h); null: every record is.
    // Ignored while the cache has filters or modifiers. The sieve must outlive its use here.
    void setSieve(ReadSieve* s) { sieve = s; }
    // Selects a contig by name: its merged record, or null (and no contig) for an unknown name.
    const Contig* setContig(const char* name);
    // Makes [start, end) loaded; forward only (a start before the loaded one resets the cache).
    void load(Locus start, Locus end);
    // Appends the cached reads overlapping [start, end) whose read flags miss flagMask; the reads
    // stay owned by the cache. Returns out's size.
    int getReads(Locus start, Locus end, int flagMask, std::list<Read*>& out);
    // Takes back the nodes of a list that getReads filled (the reads stay the cache's), so that an
    // engine calling getReads window after window does not allocate a node per read each time;
    // getReads uses them before allocating. The list is left empty.
    void recycle(std::list<Read*>& list) { spareNodes.splice(spareNodes.begin(), list); }
    // Replaces the cache with the next batch of at most maxReads unmapped records; the number of
    // records taken (filtered ones included), 0 when none is left.
    int loadUnmapped(int maxReads);
    int getUnmapped(int flagMask, std::list<Read*>& out);
    int64_t readCount() const;

    MergedBAMHeader* getHeader() const { return header.get(); }

    int32_t contig = -1;
    Locus loadedStart = 0;
    Locus loadedEnd = 0;
    // The cached reads in load order (coordinate order within a contig).
    std::vector<std::unique_ptr<Read>> reads;
    std::vector<std::shared_ptr<BAMHandle::FetchState>> fetchStates;
    // A clone's own input handles, in input order; empty in the main cache.
    std::vector<std::unique_ptr<BAMHandle>> handles;
    // Made by the main cache, shared by its clones.
    std::shared_ptr<MergedBAMHeader> header;
    bool isClone = false;
    std::vector<ReadFilter*> filters;
    std::vector<ReadGroupModifier*> modifiers;
    uint64_t recordCount = 0;

    // Tuning from the environment (MIN_FILL_SIZE, default 0; MIN_SKIP_DIST, default 8192).
    static uint32_t minFillSize();
    static uint32_t minSkipDist();

private:
    ReadCache() = default;
    // The handles the cursors read through: the clone's own, or the header's inputs.
    std::vector<BAMHandle*> inUse;
    // The read group of the last record of each input (with its id's length): runs of records
    // share their read group, and the records of several inputs come interleaved.
    struct LastReadGroup {
        const ReadGroupInfo* info = nullptr;
        size_t length = 0;
    };
    std::vector<LastReadGroup> lastReadGroups;
    // List nodes given back by engines (recycle), reused by getReads and getUnmapped; used as a
    // stack, so the node taken next is the one given back last and still in the cache.
    std::list<Read*> spareNodes;
    ReadSieve* sieve = nullptr;
    // Whether rec, to be loaded, is turned down by the sieve (counted as read).
    bool sievedOut(const bam1_t* rec);
    void fill(Locus from, Locus to, Locus minStart);
    // Appends r to list on a spare node when there is one.
    void appendRead(std::list<Read*>& list, Read* r);
    // readGroup: where rec's read group tag lies, as its reader saw it.
    void addRecord(bam1_t* rec, int input, BAMHandle::ReadGroupTag readGroup);
    void resetFetchStates();
    void resetCache();
    void clearReads();
    BAMHandle* handleOf(int input) const;
};
