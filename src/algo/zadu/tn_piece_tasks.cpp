/*
 * Keeps a queue of pool tasks whose follow-up steps run on the owner's thread in the order they
 * were added.
 */
#include "algo/zadu/tn_piece_tasks.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

#include "base/coop/thread_coop.h"

TnPieceTasks::TnPieceTasks(thread_coop* p, size_t l) : pool(p), limit(l) {}

TnPieceTasks::~TnPieceTasks() { waitAll(); }

void TnPieceTasks::add(std::function<void()> work, std::function<void()> finish, Locus heldFrom) {
    Entry e;
    e.finish = std::move(finish);
    e.heldFrom = heldFrom;
    e.done = pool->submit(std::move(work));
    pieces.push_back(std::move(e));
}

// It skips entries whose future was already consumed by get, and leaves stored exceptions where
// they are.
void TnPieceTasks::waitAll() noexcept {
    for (Entry& e : pieces) {
        if (!e.done.valid()) continue;
        pool->run(0);
        e.done.wait();
    }
}

void TnPieceTasks::finishFront() {
    try {
        Entry& e = pieces.front();
        if (e.done.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            // Queued tasks first (this piece's own, if no worker took it yet), then the wait.
            pool->run(0);
            e.done.wait();
        }
        // get rethrows the work's exception, so finish runs only after work that succeeded.
        e.done.get();
        std::function<void()> finish = std::move(e.finish);
        // The piece leaves the queue before its finish runs, so finish sees only later pieces in
        // flight, and waitAll does not meet it if finish throws.
        pieces.pop_front();
        finish();
    } catch (...) {
        waitAll();
        pieces.clear();
        throw;
    }
}

// A finished piece behind an unfinished one waits its turn.
void TnPieceTasks::finishDone() {
    while (!pieces.empty() && pieces.front().done.wait_for(std::chrono::seconds(0)) == std::future_status::ready)
        finishFront();
    while (pieces.size() > limit) finishFront();
}

void TnPieceTasks::finishAll() {
    while (!pieces.empty()) finishFront();
}

Locus TnPieceTasks::heldFrom(Locus none) const {
    Locus low = none;
    for (const Entry& e : pieces) low = std::min(low, e.heldFrom);
    return low;
}
