// The pieces of a shard's regions in flight: each piece's heavy middle (assembly, scoring,
// realignment) runs as a pool task, while the parts that depend on the pieces before it run on the
// owner's (walker's) thread, in the order the pieces were added.
//
// The owner adds a piece with the work of its middle and its finish, and calls finishDone after
// each batch: the leading pieces whose work is over are finished, then the oldest is waited for
// (the owner runs queued tasks meanwhile) until at most `limit` pieces remain, which bounds the
// memory of pieces in flight. finishAll finishes every piece. A piece reads inputs that the owner
// keeps alive while it is in flight: heldFrom is the lowest position the pieces still read from.
//
// Failures: the work's exception is rethrown by the finish of its piece. Before any exception
// leaves finishDone or finishAll, every other piece's task has ended and the pieces are dropped
// unfinished, so nothing runs on behalf of an owner that is unwinding. The destructor waits too.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <future>

#include "readdata/reference/locus.h"

class thread_coop;

class TnPieceTasks {
public:
    TnPieceTasks(thread_coop* pool, size_t limit);
    ~TnPieceTasks();
    TnPieceTasks(const TnPieceTasks&) = delete;
    TnPieceTasks& operator=(const TnPieceTasks&) = delete;

    // work runs on the pool; finish on the owner's thread after the finishes of the pieces added
    // before it. heldFrom: the lowest position whose reads the piece uses until its finish.
    void add(std::function<void()> work, std::function<void()> finish, Locus heldFrom);
    void finishDone();
    void finishAll();
    size_t inFlight() const { return pieces.size(); }
    bool empty() const { return pieces.empty(); }
    // The lowest heldFrom of the pieces in flight; `none` when there are none.
    Locus heldFrom(Locus none) const;

private:
    struct Entry {
        std::future<void> done;
        std::function<void()> finish;
        Locus heldFrom = 0;
    };
    // Waits for the oldest piece's work, then finishes it; on any exception waits for the rest,
    // drops every piece and rethrows.
    void finishFront();
    void waitAll() noexcept;

    thread_coop* pool;
    size_t limit;
    std::deque<Entry> pieces;
};
