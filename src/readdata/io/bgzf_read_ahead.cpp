#include "readdata/io/bgzf_read_ahead.h"

#include <algorithm>
#include <atomic>
#include <new>

#include "base/coop/thread_coop.h"
#include "readdata/io/io_support.h"
#include "readdata/io/iohandle.h"

namespace bgzf {

namespace {
// Blocks read ahead of the reader at most: bounds the memory (two 64 KiB buffers per block) and
// the work lost when the reader seeks elsewhere. A reader's depth is its share of the idle workers
// (aheadDepth); its read-ahead is topped up once it has fallen to half of that, so that blocks go
// to the pool in batches.
constexpr size_t kAheadBlocks = 16;
constexpr size_t kRefillAt = kAheadBlocks / 2;
// Blocks per pool task at least: waking a sleeping worker costs a system call, worth it only for
// a few blocks' work.
constexpr size_t kBlocksPerTask = 3;

// Readers with a read-ahead in the process. The idle workers are shared among them: a reader
// queues only what its share of them can inflate, so that a run whose every worker walks (and
// finds a worker idle now and then) does not hold the full depth for each walker.
std::atomic<int> gReaders{0};
}  // namespace

size_t aheadDepth(int idleWorkers, int readers) {
    if (idleWorkers <= 0) return 0;
    const size_t share = (size_t)((idleWorkers + std::max(readers, 1) - 1) / std::max(readers, 1));
    // The reader inflates the first block itself while the pool takes the others.
    return std::min(kAheadBlocks, share * kBlocksPerTask + 1);
}

// One block read ahead. Whoever moves `state` out of kPending inflates it: a pool task or the
// reader, never both. Every field but `state` belongs to the holder of the claim, or to the
// reader while the slot is not pending.
struct ReadAhead::Slot {
    // kUnread: its bytes are still to be read by the batch's fetch (below); nobody may claim it.
    enum : int { kPending, kClaimed, kDone, kDropped, kUnread };
    // What reading the block's bytes gave. Anything but kData ends the queue and is turned into
    // the plain reader's error (or end) only when the reader gets there.
    enum Kind { kData, kEnd, kBadHeader, kShortBody };

    std::atomic<int> state{kDone};
    Kind kind = kData;
    BgzfCodec codec = BgzfCodec::Fast;
    off_t address = 0;
    int size = 0;     // whole compressed block
    int errnum = 0;   // kShortBody: the inner handle's error, 0 when it simply ended
    int length = -1;  // inflated length, -1 for a damaged block; set by the claimant
    BgzfBlockBuffer comp = bgzfNewBlockBuffer();
    BgzfBlockBuffer data = bgzfNewBlockBuffer();  // traded for the reader's block when taken

    Slot() {
        // An inflated block fills its buffer: one call maps its pages instead of a fault per page.
        // A compressed block fills about a third of its own, whose other pages stay unmapped.
        bgzfPrefault(data.get(), kMaxBlockSize);
    }
    Slot(const Slot&) = delete;
    Slot& operator=(const Slot&) = delete;
};

// Blocks offered to the pool together: each task inflates whichever of them nobody has claimed yet,
// in file order, so a few tasks spread over the batch.
//
// For a local file the reading of the batch's compressed bytes can go to the pool as well (the
// fetch): the slots then wait in the reader's queue as kUnread, and the first task reads them in
// order, from `start`, stopping after the first block that is not whole data. Whoever moves `fetch`
// from kFetchPending to kFetchClaimed does the reading (or, the reader only, cancels it); until
// the fetch is kFetchDone the reader does not touch the inner handle, and the read-ahead outlives
// every fetch it offered (it settles the fetch before it goes).
struct ReadAhead::Batch {
    enum : int { kNoFetch, kFetchPending, kFetchClaimed, kFetchDone };
    std::vector<std::shared_ptr<Slot>> slots;
    thread_coop* coop = nullptr;
    std::atomic<int> offers{0};  // further tasks that may still be started for this batch
    std::atomic<int> fetch{kNoFetch};
    IOHandle* source = nullptr;  // the inner handle; only the fetch's claimant uses it
    off_t start = 0;             // file offset of the first slot's block
    off_t end = 0;               // set by the fetch: right after the last block read
    size_t filled = 0;           // set by the fetch: slots read (the first ones)
};

namespace {

using Slot = ReadAhead::Slot;
using Batch = ReadAhead::Batch;

void inflateAhead(Slot& slot) {
    int expected = Slot::kPending;
    if (!slot.state.compare_exchange_strong(expected, Slot::kClaimed, std::memory_order_acquire))
        return;  // taken by the reader or another task, or dropped
    int n = -1;
    try {
        if (BgzfInflater* inf = bgzfThreadInflater(slot.codec))
            n = bgzfInflateBlock(inf, slot.comp.get(), slot.size, slot.data.get());
    } catch (...) {
        // No inflater state could be made: the block is reported damaged, as the reader would
        // find nothing better; the reader must never be left waiting.
    }
    slot.length = n;
    slot.state.store(Slot::kDone, std::memory_order_release);
    slot.state.notify_all();
}

// Reads the compressed bytes of the block at the inner handle's position into the slot and sets
// what came of it; returns the block's size for whole data, else 0.
int readSlot(IOHandle* in, Slot& slot) {
    uint8_t* c = slot.comp.get();
    ssize_t k = in->read(c, kHeaderSize);
    const int total = k == kHeaderSize ? bgzfCheckHeader(c) : -1;
    if (k == 0) {
        slot.kind = Slot::kEnd;
    } else if (total < 0) {
        slot.kind = Slot::kBadHeader;
    } else {
        k = in->read(c + kHeaderSize, (size_t)(total - kHeaderSize));
        if (k != total - kHeaderSize) {
            slot.kind = Slot::kShortBody;
            slot.errnum = k < 0 ? in->error() : 0;
        } else {
            slot.kind = Slot::kData;
            slot.size = total;
            return total;
        }
    }
    return 0;
}

// The fetch of a batch, by its claimant. Each slot becomes claimable (or final) as soon as it is
// read, so inflation can start behind the reading.
void fetchBatch(Batch& b) {
    off_t at = b.start;
    size_t i = 0;
    while (i < b.slots.size()) {
        Slot& slot = *b.slots[i++];
        slot.address = at;
        const int total = readSlot(b.source, slot);
        slot.state.store(total > 0 ? Slot::kPending : Slot::kDone, std::memory_order_release);
        if (total == 0) break;
        at += total;
    }
    b.filled = i;
    b.end = at;
}

void inflateBatch(const std::shared_ptr<Batch>& batch) {
    int fetch = Batch::kFetchPending;
    if (batch->fetch.compare_exchange_strong(fetch, Batch::kFetchClaimed, std::memory_order_acquire)) {
        fetchBatch(*batch);
        batch->fetch.store(Batch::kFetchDone, std::memory_order_release);
        batch->fetch.notify_all();
    }
    // The reader starts one task per batch and every task starts the next while workers sleep:
    // waking a thread is a system call, and the reader's time is what the read-ahead is for.
    if (batch->offers.fetch_sub(1, std::memory_order_relaxed) > 0 && batch->coop->sleeping_count() > 0) {
        try {
            batch->coop->submit([batch] { inflateBatch(batch); });
        } catch (...) {
            // Blocks nobody takes stay pending: the reader inflates them when it gets there.
        }
    }
    for (const std::shared_ptr<Slot>& slot : batch->slots) inflateAhead(*slot);
}

}  // namespace

ReadAhead::ReadAhead(thread_coop* coop, IOHandle* inner, BgzfCodec codec)
    : coop_(coop), inner_(inner), codec_(codec), fetchable_(dynamic_cast<POSIXIOHandle*>(inner) != nullptr) {
    gReaders.fetch_add(1, std::memory_order_relaxed);
}

ReadAhead::~ReadAhead() {
    // No task may still be reading from the inner handle when it goes; tasks still queued or
    // running keep their own slots alive.
    if (fetching_) settleFetch(true);
    gReaders.fetch_sub(1, std::memory_order_relaxed);
}

// Reads the compressed bytes of further blocks and offers their inflation to the pool, only when
// some worker is idle: with every thread busy the reader inflates its blocks itself, as without
// read-ahead. Reading stops at the first block that did not read whole.
void ReadAhead::fill(off_t address) {
    std::deque<std::shared_ptr<Slot>>& q = queue_;
    if (q.size() > kRefillAt) return;
    if (fetching_) {
        // One fetch at a time: the next starts where this one ends.
        if (fetching_->fetch.load(std::memory_order_acquire) != Batch::kFetchDone) return;
        settleFetch(false);
    }
    if (!q.empty() && q.back()->kind != Slot::kData) return;
    const int idle = coop_->sleeping_count();
    if (idle == 0) return;
    const size_t depth = aheadDepth(idle, gReaders.load(std::memory_order_relaxed));
    if (q.size() > depth / 2) return;
    if (q.empty()) end_ = address;
    std::shared_ptr<Batch> batch;
    try {
        batch = std::make_shared<Batch>();
        batch->slots.reserve(kAheadBlocks);
    } catch (const std::bad_alloc&) {
        return;
    }
    batch->coop = coop_;
    // With blocks still queued none of the new ones is wanted yet: their reading can go to the
    // pool as well. An empty queue means the reader waits for the first block in any case.
    const bool fetch = fetchable_ && !q.empty();
    while (q.size() < depth) {
        std::shared_ptr<Slot> slot;
        if (!spare_.empty()) {
            slot = std::move(spare_.back());
            spare_.pop_back();
        } else {
            // Read-ahead is optional: without memory for it the reader simply goes on alone.
            try {
                slot = std::make_shared<Slot>();
            } catch (const std::bad_alloc&) {
                break;
            }
        }
        slot->codec = codec_;
        if (fetch) {
            slot->state.store(Slot::kUnread, std::memory_order_relaxed);
            q.push_back(slot);
            batch->slots.push_back(std::move(slot));
            continue;
        }
        slot->address = end_;
        const int total = readSlot(inner_, *slot);
        const bool first = q.empty();
        slot->state.store(total > 0 ? Slot::kPending : Slot::kDone, std::memory_order_release);
        q.push_back(slot);
        if (total == 0) break;
        end_ += total;
        // The first block is wanted right now: the reader inflates it while the pool takes the rest.
        if (!first) batch->slots.push_back(std::move(slot));
    }
    if (batch->slots.empty()) return;
    const size_t tasks = std::min((size_t)idle, (batch->slots.size() + kBlocksPerTask - 1) / kBlocksPerTask);
    batch->offers.store((int)tasks - 1, std::memory_order_relaxed);
    if (fetch) {
        batch->source = inner_;
        batch->start = end_;
        batch->fetch.store(Batch::kFetchPending, std::memory_order_relaxed);
        fetching_ = batch;
    }
    try {
        coop_->submit([batch] { inflateBatch(batch); });
    } catch (const std::bad_alloc&) {
        // Blocks not offered stay pending (a fetch not offered is done by the reader when it gets
        // there): the reader inflates them itself.
    }
}

// Ends the pool's part in the outstanding fetch: still pending, the reader reads the blocks
// itself, or with cancel forgets them unread; taken by a task, it waits for the task to finish.
// Then the inner handle and `end_` are the reader's again, and the slots the fetch did not fill
// leave the queue.
void ReadAhead::settleFetch(bool cancel) {
    if (!fetching_) return;
    Batch& b = *fetching_;
    int state = Batch::kFetchPending;
    if (b.fetch.compare_exchange_strong(state, Batch::kFetchClaimed, std::memory_order_acquire)) {
        if (cancel) {
            b.filled = 0;
            b.end = b.start;
        } else {
            fetchBatch(b);
        }
        b.fetch.store(Batch::kFetchDone, std::memory_order_relaxed);
    } else {
        while (state != Batch::kFetchDone) {
            b.fetch.wait(state, std::memory_order_acquire);
            state = b.fetch.load(std::memory_order_acquire);
        }
    }
    end_ = b.end;
    for (size_t i = b.filled; i < b.slots.size(); ++i) {
        IO_ASSERT(!queue_.empty() && queue_.back()->state.load(std::memory_order_relaxed) == Slot::kUnread);
        spare_.push_back(std::move(queue_.back()));
        queue_.pop_back();
    }
    fetching_.reset();
}

// Inflates the slot on the reader's thread, or waits for the task that claimed it; rather than
// sleep meanwhile, the reader inflates later blocks that no task has started yet.
void ReadAhead::inflateHere(Slot& slot, BgzfInflater* inflater, Block& out) {
    int state = Slot::kPending;
    if (slot.state.compare_exchange_strong(state, Slot::kClaimed, std::memory_order_acquire)) {
        slot.length = bgzfInflateBlock(inflater, slot.comp.get(), slot.size, slot.data.get());
        slot.state.store(Slot::kDone, std::memory_order_relaxed);
    } else {
        size_t i = 0;
        while (slot.state.load(std::memory_order_acquire) == Slot::kClaimed) {
            Slot* later = nullptr;
            for (; i < queue_.size() && !later; ++i) {
                Slot* s = queue_[i].get();
                // Only data blocks are ever pending; a slot still being fetched is left alone.
                int pending = Slot::kPending;
                if (s->state.compare_exchange_strong(pending, Slot::kClaimed, std::memory_order_acquire)) later = s;
            }
            if (!later) {
                slot.state.wait(Slot::kClaimed, std::memory_order_acquire);
                continue;
            }
            later->length = bgzfInflateBlock(inflater, later->comp.get(), later->size, later->data.get());
            later->state.store(Slot::kDone, std::memory_order_relaxed);
        }
    }
    out.size = slot.size;
    out.length = slot.length;
    out.kind = slot.length < 0 ? Block::kDamaged : Block::kData;
}

bool ReadAhead::take(off_t address, BgzfInflater* inflater, BgzfBlockBuffer& buffer, Block& out) {
    // The reader got to blocks still being fetched. Once the fetch is settled the queue may be
    // empty: the fetch ended early (at the end of the file or a damaged block) and the reader has
    // taken everything before.
    if (fetching_ && !queue_.empty() && queue_.front()->state.load(std::memory_order_acquire) == Slot::kUnread)
        settleFetch(false);
    fill(address);
    if (queue_.empty()) return false;
    std::shared_ptr<Slot> slot = std::move(queue_.front());
    queue_.pop_front();
    IO_ASSERT(slot->address == address);
    out = Block{};
    switch (slot->kind) {
        case Slot::kEnd: out.kind = Block::kEnd; break;
        case Slot::kBadHeader: out.kind = Block::kBadHeader; break;
        case Slot::kShortBody:
            out.kind = Block::kShortBody;
            out.errnum = slot->errnum;
            break;
        case Slot::kData:
            inflateHere(*slot, inflater, out);
            if (out.kind == Block::kData) {
                std::swap(buffer, slot->data);
                taken_++;
            }
            break;
    }
    spare_.push_back(std::move(slot));
    return true;
}

// Takes a block out of the read-ahead unused. One that a task is inflating stays with the task;
// any other is kept for reuse, and a task that still comes for it finds it taken.
void ReadAhead::dropSlot(std::shared_ptr<Slot> slot) {
    int state = Slot::kPending;
    if (slot->state.compare_exchange_strong(state, Slot::kDropped, std::memory_order_acquire) ||
        state != Slot::kClaimed)
        spare_.push_back(std::move(slot));
}

// Index chunks of one region are often adjacent: a seek into the queue keeps what follows.
bool ReadAhead::keep(off_t address) {
    settleFetch(true);
    auto it = std::find_if(queue_.begin(), queue_.end(), [address](const auto& s) { return s->address == address; });
    if (it == queue_.end()) return false;
    size_t n = (size_t)(it - queue_.begin());
    for (size_t i = 0; i < n; ++i) {
        std::shared_ptr<Slot> slot = std::move(queue_.front());
        queue_.pop_front();
        dropSlot(std::move(slot));
    }
    return true;
}

bool ReadAhead::drop() {
    settleFetch(true);
    if (queue_.empty()) return false;
    while (!queue_.empty()) {
        std::shared_ptr<Slot> slot = std::move(queue_.front());
        queue_.pop_front();
        dropSlot(std::move(slot));
    }
    return true;
}

}  // namespace bgzf
