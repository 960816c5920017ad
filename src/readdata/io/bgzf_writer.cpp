// BGZFHandle, writing: the plain writer, and the parallel one that hands whole blocks to the pool.
//
// Parallel writing. The owner (the thread calling write) fills one block at a time and hands it
// to the pool; the blocks are compressed in any order by whoever gets to them and written to the
// sink in order by whichever thread finished the one whose turn it is. The owner keeps several
// blocks per worker in flight, so that no worker waits for the owner to fill the next one, and
// waits only when it needs a block back while all are still in flight: then it compresses the
// oldest itself if nobody has started it yet (every worker is busy), or else a later one that
// nobody has started, and sleeps only when there is none. A block is taken by exactly one thread
// (an atomic claim), so tasks submitted for blocks that the owner compressed itself find nothing
// to do; they hold their block by shared ownership and touch nothing else then, so they may run
// late, even after the handle is gone. An owner told not to compress (setOwnerCompresses) only
// sleeps until the oldest block is written.
#include "readdata/io/bgzf_handle.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <new>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/io/io_support.h"

ssize_t BGZFHandle::write(const void* src, size_t n) {
    bits &= ~kUsage;
    if (bits) return -1;
    if (!rw_mode) {
        bits |= kUsage;
        return -1;
    }
    const uint8_t* in = (const uint8_t*)src;
    size_t done = 0;
    while (done < n) {
        size_t k = std::min((size_t)(kMaxBlockData - block_offset), n - done);
        memcpy(block.get() + block_offset, in + done, k);
        block_offset += (int)k;
        done += k;
        if (block_offset == kMaxBlockData && flush() < 0) return -1;
    }
    return (ssize_t)n;
}

int BGZFHandle::reserve(size_t n) {
    if ((size_t)block_offset + n > (size_t)kMaxBlockData) return flush();
    return 0;
}

int BGZFHandle::flush() {
    bits &= ~kUsage;
    if (bits) return -1;
    if (!rw_mode) {
        bits |= kUsage;
        return -1;
    }
    if (block_offset == 0) return 0;
    if (async) return asyncFlush();
    uint8_t* s = bgzfScratch();
    int size = bgzfCompressBlock(deflater.get(), s, block.get(), block_offset);
    if (size < 0) {
        bits |= kZlibError;
        return -1;
    }
    if (!inner || inner->write(s, (size_t)size) != size) {
        bits |= kTruncated;
        errnum = inner ? inner->error() : EBADF;
        return -1;
    }
    block_address += size;
    block_async++;
    block_index++;
    block_offset = 0;
    return 0;
}

// ----- parallel compression

namespace {

// Blocks in flight per worker: one being compressed, the next ones queued behind it, so that a
// worker finds work while the owner fills (and while blocks finished early wait for their turn
// to be written). Each block costs 128 KiB; the cap bounds a writer's memory in large pools.
constexpr int kBlocksPerWorker = 4;
constexpr int kMaxBlocksInFlight = 128;

// One block in flight. `state` says who holds it; the other fields belong to the holder.
struct WriteBlock {
    enum : int {
        kFree,        // with the owner
        kPending,     // filled, waiting for a compressor
        kClaimed,     // being compressed
        kCompressed,  // waiting for its turn to be written
        kWritten,     // in the sink
        kFailed,      // deflate failed or the sink refused it (see `size`)
    };
    std::atomic<int> state{kFree};
    BgzfBlockBuffer data = bgzfNewBlockBuffer();  // traded for the handle's block when flushed
    std::unique_ptr<uint8_t[]> comp{new uint8_t[bgzf::kMaxBlockSize]};
    int length = 0;
    int size = 0;  // compressed size; when kFailed, -1 for deflate, -2 for the sink
    long bidx = 0;

    WriteBlock() {
        bgzfPrefault(data.get(), bgzf::kMaxBlockSize);
        bgzfPrefault(comp.get(), bgzf::kMaxBlockSize);
    }
    bool claim() {
        int expected = kPending;
        return state.compare_exchange_strong(expected, kClaimed, std::memory_order_acquire);
    }
    void settle(int to) {
        state.store(to, std::memory_order_release);
        state.notify_all();
    }
};

}  // namespace

struct BGZFHandle::AsyncState {
    thread_coop* coop = nullptr;
    IOHandle* sink = nullptr;
    int level = -1;
    BgzfCodec codec = BgzfCodec::Fast;
    bool submit = true;  // false for a pool without workers: the owner compresses every block
    bool helps = true;   // the owner compresses blocks while it waits (see setOwnerCompresses)
    std::deque<std::shared_ptr<WriteBlock>> active;  // in flight, in block order
    std::vector<std::shared_ptr<WriteBlock>> free;
    // Where block i sits while in flight: ring[i % size]. At most ring.size() consecutive blocks
    // are in flight, so no two of them share a place.
    std::vector<WriteBlock*> ring;
    std::mutex write_mutex;  // guards ring, next_write and the sink while tasks run
    long next_write = 0;     // the next block to go to the sink

    // Every block is back with the owner, but the thread that wrote the last ones may still be
    // looking at the ring under the lock: it goes first.
    ~AsyncState() { std::lock_guard<std::mutex> lock(write_mutex); }

    // Compresses a block this thread has claimed, then writes every block whose turn has come.
    void compress(WriteBlock& b) {
        int size = -1;
        try {
            if (BgzfDeflater* d = bgzfThreadDeflater(level, codec))
                size = bgzfCompressBlock(d, b.comp.get(), b.data.get(), b.length);
        } catch (...) {
            // No compressor could be made: reported as a deflate failure, the owner must never
            // be left waiting.
        }
        b.size = size;
        if (size < 0) {
            b.settle(WriteBlock::kFailed);
            return;
        }
        {
            std::lock_guard<std::mutex> lock(write_mutex);
            b.state.store(WriteBlock::kCompressed, std::memory_order_release);
            writeReady();
        }
        // An owner that gave up on writing waits only for the compression to end.
        b.state.notify_all();
    }

    // Under write_mutex: writes the blocks that are compressed, in order, from next_write on.
    // Stops at a block not compressed yet, or after one the sink refused (nothing after it can
    // be written any more).
    void writeReady() {
        for (;;) {
            WriteBlock* b = ring[(size_t)(next_write % (long)ring.size())];
            if (!b || b->bidx != next_write || b->state.load(std::memory_order_acquire) != WriteBlock::kCompressed)
                return;
            if (sink->write(b->comp.get(), (size_t)b->size) != b->size) {
                b->size = -2;
                b->settle(WriteBlock::kFailed);
                return;
            }
            next_write++;
            b->settle(WriteBlock::kWritten);
        }
    }

    // Runs on the owner's thread: returns when b (the oldest block, just taken out of `active`)
    // is written or failed. Meanwhile it compresses b, or later blocks nobody has started, itself.
    void await(WriteBlock& b) {
        size_t i = helps ? 0 : active.size();
        for (;;) {
            const int s = b.state.load(std::memory_order_acquire);
            if (s == WriteBlock::kWritten || s == WriteBlock::kFailed) return;
            if (helps && s == WriteBlock::kPending && b.claim()) {
                compress(b);
                continue;
            }
            WriteBlock* later = nullptr;
            for (; i < active.size() && !later; ++i)
                if (active[i]->claim()) later = active[i].get();
            if (later) {
                compress(*later);
                continue;
            }
            b.state.wait(s, std::memory_order_acquire);
        }
    }

    // Blocks from `index` on go straight to the sink (whole blocks copied by the owner).
    void skipTo(long index) {
        std::lock_guard<std::mutex> lock(write_mutex);
        next_write = index;
    }

    // After a failure: waits only until nobody compresses b any more; it will not be written.
    void abandon(WriteBlock& b) {
        for (;;) {
            int s = b.state.load(std::memory_order_acquire);
            if (s == WriteBlock::kPending && b.state.compare_exchange_strong(s, WriteBlock::kFree)) return;
            if (s != WriteBlock::kClaimed) return;
            b.state.wait(s, std::memory_order_acquire);
        }
    }
};

void BGZFHandle::AsyncStateFree::operator()(AsyncState* st) const { delete st; }

int BGZFHandle::set_async(thread_coop* coop, BGZFBlockCallback cb, void* u) {
    if (!rw_mode) return 0;
    if (async) {
        int r = removeAsync();
        if (r < 0) return -1;
    }
    if (!coop) return 1;
    if (!deflater) return -1;  // the codec refused the handle at construction
    std::unique_ptr<AsyncState, AsyncStateFree> st(new AsyncState);
    st->coop = coop;
    st->sink = inner.get();
    // The same codec and level as the plain path, so that both give the same bytes.
    st->level = level;
    st->codec = bgzfDeflaterCodec(*deflater);
    // A pool without workers still works: the owner compresses every block itself.
    const int workers = (int)coop->worker_count();
    st->submit = hasWorkers(coop);
    st->helps = owner_compresses || !st->submit;
    const int n = std::min(std::max(1, workers) * kBlocksPerWorker, kMaxBlocksInFlight);
    for (int i = 0; i < n; ++i) st->free.push_back(std::make_shared<WriteBlock>());
    st->ring.assign((size_t)n, nullptr);
    st->next_write = block_index;
    async = std::move(st);
    callback = cb;
    user = u;
    return 1;
}

// Takes the oldest block in flight back: waits until it is written and reports it, or after a
// failure only until no task compresses it any more.
int BGZFHandle::retireAsync(bool failed) {
    AsyncState& st = *async;
    std::shared_ptr<WriteBlock> b = std::move(st.active.front());
    st.active.pop_front();
    int status = -3;  // abandoned: the error is already in the bits
    if (failed) {
        st.abandon(*b);
    } else {
        st.await(*b);
        status = b->size;  // written: its size; failed: -1 deflate, -2 sink
    }
    b->state.store(WriteBlock::kFree, std::memory_order_relaxed);
    const int length = b->length;
    st.free.push_back(std::move(b));
    const long provisional = block_async++;
    if (status >= 0) {
        if (callback) callback(user, provisional << 16 | length, block_address << 16 | length);
        block_address += status;
        return 0;
    }
    if (status == -1) {
        bits |= kZlibError;
    } else if (status == -2) {
        bits |= kTruncated;
        errnum = st.sink->error();
    }
    return -1;
}

int BGZFHandle::asyncFlush() {
    AsyncState& st = *async;
    if (st.free.empty() && retireAsync(false) < 0) return -1;
    std::shared_ptr<WriteBlock> b = std::move(st.free.back());
    st.free.pop_back();
    std::swap(block, b->data);
    b->length = block_offset;
    {
        // The writing thread may be looking at this block's old place in the ring (and its old
        // number) right now.
        std::lock_guard<std::mutex> lock(st.write_mutex);
        b->bidx = block_index;
        st.ring[(size_t)(block_index % (long)st.ring.size())] = b.get();
    }
    b->state.store(WriteBlock::kPending, std::memory_order_release);
    st.active.push_back(b);
    block_index++;
    block_offset = 0;
    if (st.submit) {
        AsyncState* state = &st;
        try {
            st.coop->submit([state, b = std::move(b)] {
                if (b->claim()) state->compress(*b);
            });
        } catch (const std::bad_alloc&) {
            // The block stays pending: the owner compresses it when it needs it back, or now
            // when it does not compress while it waits.
            WriteBlock& last = *st.active.back();
            if (!st.helps && last.claim()) st.compress(last);
        }
    }
    return 0;
}

int BGZFHandle::sync() {
    bool failedBefore = (bits & ~kUsage) != 0;
    bits &= ~kUsage;
    if (!async) return bits ? -1 : 0;
    bool failed = failedBefore;
    while (!async->active.empty())
        if (retireAsync(failed) < 0) failed = true;
    IO_ASSERT(block_async == block_index);
    if (failed) return -1;
    if (callback) callback(user, block_index << 16 | block_offset, block_address << 16 | block_offset);
    return 0;
}

int BGZFHandle::removeAsync() {
    if (!async) return 0;
    int r = sync();
    IO_ASSERT(async->active.empty());
    async.reset();
    callback = nullptr;
    user = nullptr;
    return r;
}

void BGZFHandle::asyncSkipTo(long index) { async->skipTo(index); }

long BGZFHandle::tell_async() { return block_index << 16 | block_offset; }
