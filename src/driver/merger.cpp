#include "driver/merger.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "base/coop/thread_coop.h"
#include "base/temp_files.h"
#include "driver/alloc_failure.h"
#include "driver/sharder.h"

Merger::Merger(Sharder& sharder_, std::vector<Algo*> algos_) : sharder(sharder_), algos(std::move(algos_)) {}

void Merger::operator()() {
    runOrExitAfterFailure([this] { run(); }, "the merge thread");
}

void Merger::run() {
    // Writers called from accumulate spread their compression over the pool; at this depth their
    // blocks go before ordinary engine work and this thread helps with nothing else (see
    // thread_coop.h).
    thread_coop::nesting_scope writerDepth(thread_coop::writer_depth);
    for (std::vector<Sharder::Finished> batch = sharder.takeBatch(); !batch.empty(); batch = sharder.takeBatch()) {
        for (Sharder::Finished& f : batch) {
            int64_t bytes = 0;
            for (const auto& r : f.results)
                if (r) bytes += r->size();
            for (size_t j = 0; j < algos.size() && j < f.results.size(); ++j)
                if (f.results[j])
                    onBehalfOf(algos[j]->name, "merging a shard's result",
                               [&] { algos[j]->accumulate(&f.shard, std::move(f.results[j])); });
            sharder.merged(bytes);
        }
    }
}
