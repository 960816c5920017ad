#include "readdata/cram/cram_block_jobs.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/coop/thread_coop.h"
#include "readdata/cram/cram_compress.h"

namespace {

// Runs smaller than this are not worth waking a thread for.
constexpr size_t kTaskBytes = 64 * 1024;

int inTurn(cram_fd* fd, const std::vector<CramBlockCall>& calls) {
    for (const CramBlockCall& c : calls)
        if (cramblk_compress(fd, c.block, c.trial, c.methods, c.level) < 0) return -1;
    return 0;
}

struct RunRef {
    cram_block_work* w;
    int run;
    size_t bytes;
};

// The runs of one batch, taken in order by the calling thread and by whichever helpers the pool
// starts. The caller waits for the runs, not for the helpers: a helper that starts after the last
// run was taken finds nothing and only touches this (shared) state. Waiting for the helpers'
// futures instead would let the caller drain the pool's queue meanwhile, other parts' containers
// included, and hold up its own part.
struct RunQueue {
    std::vector<RunRef> runs;
    std::atomic<size_t> next{0};
    std::mutex m;
    std::condition_variable cv;
    size_t done = 0;

    void work() {
        for (;;) {
            const size_t i = next.fetch_add(1);
            if (i >= runs.size()) return;
            try {
                cramblk_run(*runs[i].w, runs[i].run);
            } catch (const std::exception&) {
                runs[i].w->runs[runs[i].run].ok = false;  // out of memory: the run failed
            }
            std::lock_guard<std::mutex> lock(m);
            if (++done == runs.size()) cv.notify_all();
        }
    }
};

// Runs a batch: largest first, so the long runs start at once and the small ones fill in behind
// them; helpers only where an idle thread can take them, the caller itself doing the first run.
void runShared(const std::shared_ptr<RunQueue>& q, thread_coop* pool) {
    std::stable_sort(q->runs.begin(), q->runs.end(),
                     [](const RunRef& a, const RunRef& b) { return a.bytes > b.bytes; });
    int big = 0;
    for (const RunRef& r : q->runs) big += r.bytes >= kTaskBytes;
    const int helpers = std::min(big - 1, pool->sleeping_count());
    for (int i = 0; i < helpers; i++) pool->enqueue(thread_coop::task_type([q] { q->work(); }));
    q->work();
    std::unique_lock<std::mutex> lock(q->m);
    q->cv.wait(lock, [&] { return q->done == q->runs.size(); });
}

}  // namespace

int cram_compress_blocks(cram_fd* fd, const std::vector<CramBlockCall>& calls, thread_coop* pool) {
    if (!pool || fd->verbose) return inTurn(fd, calls);
    // A block's first call is planned here; a later call for the same block depends on what the
    // first one left (it acts only on a block still RAW), so it waits for the others to finish.
    std::vector<cram_block_work> work;
    std::vector<CramBlockCall> later;
    work.reserve(calls.size());
    for (const CramBlockCall& c : calls) {
        bool seen = false;
        for (const cram_block_work& w : work) seen = seen || w.block == c.block;
        if (seen) {
            later.push_back(c);
            continue;
        }
        // A block with nothing to do keeps its place (not planned), so a later call counts it as seen.
        cram_block_work& w = work.emplace_back(c.block, c.trial, c.methods, c.level);
        w.planned = cramblk_plan(w) > 0;
        if (!w.planned) w.nruns = 0;
    }
    auto first = std::make_shared<RunQueue>();
    for (cram_block_work& w : work)
        for (int i = 0; i < w.nruns; i++) first->runs.push_back({&w, i, w.runs[i].len});
    runShared(first, pool);
    // Sampled trials: their winners compress the whole blocks, again side by side.
    auto whole = std::make_shared<RunQueue>();
    for (cram_block_work& w : work) {
        const int i = w.planned ? cramblk_whole_run(w) : -1;
        if (i >= 0) whole->runs.push_back({&w, i, w.runs[i].len});
    }
    if (!whole->runs.empty()) runShared(whole, pool);
    for (cram_block_work& w : work)
        if (w.planned && cramblk_finish(fd, w) < 0) return -1;
    return inTurn(fd, later);
}
