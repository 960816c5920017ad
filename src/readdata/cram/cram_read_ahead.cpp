#include "readdata/cram/cram_read_ahead.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <utility>

#include "base/coop/thread_coop.h"
#include "readdata/cram/cram_io.h"

// The uncompression of one slice: whoever claims it first (a pool task or the reader) runs it.
struct CramSliceAhead::Job {
    enum : int { kQueued, kRunning, kDone };
    std::atomic<int> state{kQueued};
    std::mutex m;
    std::condition_variable cv;
    std::unique_ptr<cram_slice> slice;
    // One output buffer per block of the slice (empty: nothing to do for it); after the run, the
    // compressed data's buffer of each block that was uncompressed.
    std::vector<std::vector<uint8_t>> outs;

    bool claim() {
        int expected = kQueued;
        return state.compare_exchange_strong(expected, kRunning, std::memory_order_acquire);
    }

    void run() {
        for (size_t i = 0; i < outs.size(); i++)
            if (outs[i].capacity()) (void)cram_uncompress_block_quietly(&slice->blocks[i], outs[i]);
        {
            std::lock_guard<std::mutex> lock(m);
            state.store(kDone, std::memory_order_release);
        }
        cv.notify_all();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return state.load(std::memory_order_acquire) == kDone; });
    }
};

CramSliceAhead::~CramSliceAhead() {
    if (job) (void)job->claim();  // a job not started yet never runs
}

void CramSliceAhead::launch(std::unique_ptr<cram_slice> slice, thread_coop* pool,
                            std::vector<std::vector<uint8_t>>& spare) {
    job = std::make_shared<Job>();
    job->outs.resize(slice->blocks.size());
    bool any = false;
    for (size_t i = 0; i < slice->blocks.size(); i++) {
        const cram_block& b = slice->blocks[i];
        if ((b.method != RANS && b.method != GZIP) || b.uncomp_size <= 0) continue;
        // rANS writes every byte of its output: its buffer comes sized, as the reader's would.
        job->outs[i] = cram_take_buffer(&spare, (size_t)b.uncomp_size, b.method == RANS);
        if (!job->outs[i].capacity()) job->outs[i].reserve((size_t)b.uncomp_size);
        any = true;
    }
    job->slice = std::move(slice);
    if (!any) {
        job->state.store(Job::kDone, std::memory_order_relaxed);
        return;
    }
    std::shared_ptr<Job> j = job;
    pool->enqueue(thread_coop::task_type([j] {
        if (j->claim()) j->run();
    }));
}

std::unique_ptr<cram_slice> CramSliceAhead::settle(std::vector<std::vector<uint8_t>>& spare) {
    if (!job) return nullptr;
    if (job->claim()) job->run();
    else job->wait();
    for (std::vector<uint8_t>& b : job->outs)
        if (b.capacity()) spare.push_back(std::move(b));
    std::unique_ptr<cram_slice> s = std::move(job->slice);
    job.reset();
    return s;
}
