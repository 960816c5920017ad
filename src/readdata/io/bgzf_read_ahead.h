// Read-ahead for a BGZF reader: while the pool has idle workers, the compressed bytes of the next
// few blocks are read ahead and their inflation handed to the pool. The reader (BGZFHandle) is
// its only user and switches it on and off with BGZFHandle::setReadAhead; nobody else needs to
// know it exists. What the reader hands out (bytes, offsets, errors, and where an error shows)
// stays exactly that of a plain reader: a block that failed ahead fails only when the reader gets
// there, and dropping the read-ahead puts the inner handle back where a plain reader has it.
//
// Threads: every method runs on the reader's thread. Pool tasks share only the slots and batches
// they were offered (kept alive by shared ownership), so a task that runs late, after the reader
// took, dropped or recycled its blocks or after the handle is gone, only touches live memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <sys/types.h>
#include <vector>

#include "readdata/io/bgzf_codec.h"

class IOHandle;
class thread_coop;

namespace bgzf {

class ReadAhead {
public:
    // inner: the reader's source, read from here (and, for a local file, by pool tasks) only
    // while blocks are queued; codec: the reader's.
    ReadAhead(thread_coop* coop, IOHandle* inner, BgzfCodec codec);
    // Waits for a pool task still reading from the inner handle, if any.
    ~ReadAhead();
    ReadAhead(const ReadAhead&) = delete;
    ReadAhead& operator=(const ReadAhead&) = delete;

    void setPool(thread_coop* coop) { coop_ = coop; }

    // What the block at the reader's next address gave.
    struct Block {
        enum Kind {
            kData,       // inflated: `length` bytes now in the reader's buffer
            kDamaged,    // read whole (`size` bytes) but did not inflate
            kEnd,        // the file ended before it
            kBadHeader,  // its header is not a BGZF header
            kShortBody,  // cut inside; errnum: the inner handle's error, 0 when it simply ended
        };
        Kind kind = kEnd;
        int size = 0;
        int length = 0;
        int errnum = 0;
    };

    // The block at `address` (the reader's next address) when the read-ahead has it or now reads
    // it ahead; false: read it plainly from the inner handle (which then stands at `address`).
    // A data block is traded for `buffer`, inflated with `inflater` when no task has done so yet.
    bool take(off_t address, BgzfInflater* inflater, BgzfBlockBuffer& buffer, Block& out);
    // The reader seeks to the block at `address`: true when it is queued (it and the blocks after
    // it stay, those before it go); false leaves the queue alone.
    bool keep(off_t address);
    // Forgets every queued block. True when the inner handle stands somewhere else than a plain
    // reader would have it: the caller seeks it back to its next address (or elsewhere).
    bool drop();
    // Blocks the reader took from the read-ahead so far.
    long taken() const { return taken_; }
    // Ends the pool's use of the inner handle (before the handle is duplicated or closed); the
    // blocks already read stay queued.
    void stopFetch() { settleFetch(true); }

    struct Slot;
    struct Batch;

private:
    void fill(off_t address);
    void settleFetch(bool cancel);
    void dropSlot(std::shared_ptr<Slot> slot);
    void inflateHere(Slot& slot, BgzfInflater* inflater, Block& out);

    thread_coop* coop_;
    IOHandle* inner_;
    BgzfCodec codec_;
    // Remote handles keep their reading on the reader's thread; a local file's reads are plain
    // system calls that any thread may make in turn, so refills leave the reading to the pool too.
    bool fetchable_;
    // Consecutive blocks; while not empty the first is the one at the reader's next address and
    // the inner handle stands at `end_`, right after the last one.
    std::deque<std::shared_ptr<Slot>> queue_;
    std::vector<std::shared_ptr<Slot>> spare_;
    off_t end_ = 0;
    long taken_ = 0;
    // The last batch whose fetch went to the pool, until the reader has settled it; its slots are
    // the last ones of the queue.
    std::shared_ptr<Batch> fetching_;
};

// Blocks a reader queues ahead when `idleWorkers` pool workers are idle and `readers` readers
// with a read-ahead share them: 0 without an idle worker, at most 16.
size_t aheadDepth(int idleWorkers, int readers);

}  // namespace bgzf
