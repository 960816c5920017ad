// Fixed-shape parallel loops of the copy-number modelling, which runs in an algo's done phase on
// the driver's pool: the work is cut into chunks whose results the caller combines in a fixed
// order, so results do not depend on the number of threads.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <vector>

#include "base/coop/thread_coop.h"

// Runs body(k) for every k in [0, chunks): on the pool when it has two or more workers and there
// is more than one chunk, else in order on this thread. The first exception of a chunk is
// rethrown after all have ended.
inline void forEachChunk(thread_coop* pool, size_t chunks, const std::function<void(size_t)>& body) {
    if (chunks <= 1 || !runsParallel(pool)) {
        for (size_t k = 0; k < chunks; ++k) body(k);
        return;
    }
    std::vector<std::future<void>> futures;
    futures.reserve(chunks);
    for (size_t k = 0; k < chunks; ++k) futures.push_back(pool->submit([&body, k] { body(k); }));
    pool->wait_all(futures.begin(), futures.end());
}
