#pragma once
// The built-in module "morvatel" that a Python algo's script imports: morvatel.Context (the run
// seen from the script: mode, shard, contig, read groups, reference bases, reads, coverage,
// temporary files) and morvatel.Read (one aligned read, valid until its batch is released).
//
// Every function here runs with the interpreter lock held, in the (sub-)interpreter whose module
// the objects belong to. Each sub-interpreter gets its own module instance and types
// (multi-phase initialisation), so two Python algos share no Python object.

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <vector>

struct AlgoContext;
class Read;

namespace morvatel_python {

// A set of reads fetched by one call; Read objects see it through a weak reference, so releasing
// it purges them all at once.
using ReadBatch = std::vector<Read*>;

struct ContextObject {
    PyObject_HEAD
    AlgoContext* runContext;  // not owned: the algo's (no shard) or a worker's (current shard)
    uint32_t extensionBefore;
    uint32_t extensionAfter;
    uint32_t advancePosition;
    PyObject* readGroups;  // tuple of read-only dicts, or null
    std::deque<std::shared_ptr<ReadBatch>> batches;
    // The algo's own Context reads the run's main read source and reference, which several
    // Python algos may reach at once (their open, close and accumulate run on different threads
    // with the interpreter lock released during the work): those uses take one process-wide lock.
    // A worker's copy reads the worker's own inputs.
    bool sharedInputs;

    // A new Context on runContext; with a prototype (the algo's Context) the copy takes its
    // extension and read groups. Null with a Python error set on failure.
    static ContextObject* create(ContextObject* prototype, AlgoContext* runContext);
    // Purges every Read object fetched through this Context.
    void releaseBatches() { batches.clear(); }
};

struct ReadObject {
    PyObject_HEAD
    ContextObject* owner;  // owned reference: the Context that fetched the read
    std::weak_ptr<ReadBatch> batch;
    long index;
    PyObject* basesCache;
    PyObject* qualsCache;
    PyObject* cigarBlocksCache;
};

// Registers the module with the interpreter's built-in table; before the interpreter starts.
void registerBuiltinModule();
// Imports the module into the current (sub-)interpreter. False with a Python error set.
bool initBuiltinModule();

}  // namespace morvatel_python
