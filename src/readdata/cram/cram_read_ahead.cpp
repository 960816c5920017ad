#include "readdata/cram/cram_read_ahead.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "base/coop/thread_coop.h"
#include "readdata/cram/cram_io.h"

namespace {

// Blocks smaller than this are not worth a second helper.
constexpr int32_t kHelperBytes = 64 * 1024;

}  // namespace

// The uncompression of one slice's blocks. Blocks are taken one at a time, largest first, by
// whoever comes: pool tasks and, when it gets there, the reader. A slice's qualities block takes
// longer than all its other blocks together, so a second task that takes the others has the
// slice ready when the first finishes it.
struct CramSliceAhead::Job {
    std::unique_ptr<cram_slice> slice;
    // One output buffer per block of the slice (no room: nothing to do for it); after the run, the
    // compressed data's buffer of each block that was uncompressed.
    std::vector<std::vector<uint8_t>> outs;
    std::vector<size_t> order;  // the blocks to uncompress, largest first
    std::atomic<size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    size_t done = 0;  // blocks finished (under m)

    // Uncompresses blocks until none is left to take.
    void work() {
        for (;;) {
            const size_t k = next.fetch_add(1);
            if (k >= order.size()) return;
            const size_t i = order[k];
            try {
                (void)cram_uncompress_block_quietly(&slice->blocks[i], outs[i]);
            } catch (const std::exception&) {
                // Out of memory: the block stays stored, and the reader's own try gives the verdict.
            }
            std::lock_guard<std::mutex> lock(m);
            if (++done == order.size()) cv.notify_all();
        }
    }

    // Takes the blocks nobody took, then waits for those in other hands.
    void finish() {
        work();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done == order.size(); });
    }

    // Leaves nothing for tasks that start from now on.
    void cancel() { next.store(order.size()); }
};

CramSliceAhead::~CramSliceAhead() {
    if (job) job->cancel();  // blocks not started yet are never uncompressed
}

void CramSliceAhead::launch(std::unique_ptr<cram_slice> slice, thread_coop* pool,
                            std::vector<std::vector<uint8_t>>& spare) {
    job = std::make_shared<Job>();
    job->outs.resize(slice->blocks.size());
    for (size_t i = 0; i < slice->blocks.size(); i++) {
        const cram_block& b = slice->blocks[i];
        if ((b.method != RANS && b.method != GZIP) || b.uncomp_size <= 0) continue;
        // rANS and the inflaters write every byte of their output: the buffer comes sized, as
        // the reader's would.
        job->outs[i] = cram_take_buffer(&spare, (size_t)b.uncomp_size);
        job->order.push_back(i);
    }
    const std::vector<cram_block>& blocks = slice->blocks;
    std::stable_sort(job->order.begin(), job->order.end(),
                     [&](size_t a, size_t b) { return blocks[a].uncomp_size > blocks[b].uncomp_size; });
    job->slice = std::move(slice);
    if (job->order.empty()) return;
    // A second helper only where a second block is worth waking a thread for.
    const bool two = job->order.size() > 1 && blocks[job->order[1]].uncomp_size >= kHelperBytes;
    const int helpers = std::min(two ? 2 : 1, std::max(1, pool->sleeping_count()));
    std::shared_ptr<Job> j = job;
    for (int h = 0; h < helpers; h++) pool->enqueue(thread_coop::task_type([j] { j->work(); }));
}

std::unique_ptr<cram_slice> CramSliceAhead::settle(std::vector<std::vector<uint8_t>>& spare) {
    if (!job) return nullptr;
    job->finish();
    for (std::vector<uint8_t>& b : job->outs)
        if (b.capacity()) spare.push_back(std::move(b));
    std::unique_ptr<cram_slice> s = std::move(job->slice);
    job.reset();
    return s;
}
