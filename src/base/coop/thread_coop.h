#pragma once
// The one thread pool of the system.
//
// Cooperative in two ways: a thread that waits for its own sub-tasks runs queued tasks instead of
// blocking, and it only takes tasks that are at least as deeply nested as the task it is running.
// The nesting depth is thread-local (shared by every pool) and there is one FIFO queue per depth:
// a thread at depth d submits into queue d, and a thread at depth d only dequeues from queues d..7,
// deepest first. So a `Walker` (depth 1) that helps while it waits never picks up another walker or
// an open/close task of queue 0, and a worker idle at depth 0 takes the deepest work first.
//
// How output writers get their parallelism. Writers (BGZF block compression, CRAM containers,
// part appends) submit their blocks to this pool and wait for the futures with the helping pattern
// of `wait_all`. Where they run decides who helps:
//   - In an engine (per-shard parts) the walker is at depth 1: its blocks land in queue 1, the
//     walker compresses them itself while it waits and idle workers take them too.
//   - In `open`/`close` (init and done phases) the task runs at depth 1 likewise.
//   - In `accumulate` the caller is the merge thread, which is not a pool thread. At depth 0 its
//     blocks would land in queue 0, which busy walkers never take, and while waiting the merge
//     thread itself would drain every walker's sub-tasks first (deeper first), so the output of
//     the whole run would be compressed one block at a time behind unrelated engine work.
//     Therefore the merge thread runs at `writer_depth` (see `nesting_scope`): its blocks land in a
//     queue deeper than ordinary engine work, every helping walker and every idle worker takes them
//     before their own depth's tasks, and the merge thread, when it helps, only runs writer work.
// Writers need not know any of this: they submit with `submit` and wait with `wait_all`.
#include <atomic>
#include <cassert>
#include <condition_variable>
#include <functional>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

struct TimerStat;

class thread_coop {
public:
    using task_type = std::packaged_task<void()>;
    static constexpr int queue_count = 8;
    // Depth at which the merge thread submits output work; leaves room for three levels of
    // sub-tasks below it and sits below no ordinary engine nesting (walker 1, its tasks 2, 3).
    static constexpr int writer_depth = 4;

    // `idle` accumulates the time threads spend waiting in this pool (null: not timed).
    explicit thread_coop(TimerStat* idle = nullptr);
    thread_coop(const thread_coop&) = delete;
    thread_coop& operator=(const thread_coop&) = delete;
    // Queued tasks that never ran complete their futures with broken_promise. The owner must have
    // released and joined the workers: a joinable worker left here ends the process.
    ~thread_coop();

    void enqueue(task_type task);
    std::future<void> submit(std::function<void()> fn);
    // Fills `slot` with the next task this thread may run. timeout_ms < 0: no deadline; 0: only
    // what is queued now. False when nothing arrived in time or the pool is released and drained.
    bool dequeue(task_type& slot, int timeout_ms);
    // Runs tasks until dequeue(timeout_ms) gives nothing. A task's outcome goes to its future.
    void run(int timeout_ms);
    // Body of every worker thread: the optional start-up job, then serving until released.
    void worker(std::function<void()> startup);
    // Drops the owner's hold: idle workers leave once the queues they may take are empty.
    void release();

    // Waits for a batch of futures of this pool, helping meanwhile; rethrows the first stored
    // exception in order.
    template <class It>
    void wait_all(It first, It last) {
        for (It it = first; it != last; ++it) {
            run(0);
            it->wait();
        }
        for (It it = first; it != last; ++it) it->get();
    }

    // Owner helpers: start n workers (each holds the pool alive until its start-up job returns),
    // and release + join them (the pool stays usable without workers afterwards).
    void start_workers(int n, const std::function<void()>& startup = {});
    void shutdown();
    size_t worker_count() const { return workers.size(); }
    // Threads waiting for work right now (in practice the idle workers). Read without the lock, so
    // only a hint: by the time the caller acts on it a sleeper may have woken. Lets optional work
    // (read-ahead) be offered only when someone is there to take it.
    int sleeping_count() const { return sleepers.load(std::memory_order_relaxed); }

    // Nesting depth of the calling thread (0 outside any task).
    static int depth();

    // Runs the calling thread at depth `d` for the scope's lifetime (the merge thread uses
    // `writer_depth`). Only for threads that are not inside a task of some pool.
    class nesting_scope {
    public:
        explicit nesting_scope(int d);
        ~nesting_scope();
        nesting_scope(const nesting_scope&) = delete;
        nesting_scope& operator=(const nesting_scope&) = delete;
    private:
        int saved_;
    };

private:
    std::vector<std::thread> workers;
    int keepalive = 1;
    // Threads waiting on `cond`, per nesting depth, and in total. A task queued at depth d can be
    // taken by a waiter of depth d or less; the counts tell `enqueue` whom a wake-up could reach.
    // Both change only under `mutex`; the total is atomic so that `sleeping_count` may read it
    // without taking the lock.
    int sleeping[queue_count] = {};
    std::atomic<int> sleepers{0};
    std::vector<std::list<task_type>> taskq;
    std::mutex mutex;
    std::condition_variable cond;
    TimerStat* idle;
};

// The two questions callers ask of a pool they may not have, and their one answer each.
//
// hasWorkers: some thread runs what is submitted even while nobody waits for it. Without a worker a
// submitted task runs only when its owner helps, so a caller sizes its work for one thread or does
// it inline.
inline bool hasWorkers(const thread_coop* pool) { return pool && pool->worker_count() > 0; }
// runsParallel: the run has two workers or more (-t 2 and up), so work handed to the pool overlaps
// the submitter's own. With a single worker that worker is the submitter itself, and handing work
// off only adds queueing.
inline bool runsParallel(const thread_coop* pool) { return pool && pool->worker_count() >= 2; }
