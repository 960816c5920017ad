// The CRAM alignment writers. `CramWriter` writes one part of a sharded output (or a stand-alone
// CRAM file); `ParallelCramWriter` builds the final file from the parts in genome order.
//
// A part is not a CRAM file: the part writer encodes each container in full but writes only its
// slices to the part file; the container header and compression header stay in memory in the
// part's `CramData`, with one .crai entry per slice saying where the container's slices start in
// the part. The final writer writes the header once, then every kept container again (header and
// compression header from memory with the record counters renumbered, slice bytes copied from the
// part), so nothing is decoded or re-encoded while merging.
//
// Encoding: containers are encoded in the writer's thread until the codec has learnt its block
// compression choices from one container, then on the pool, at most min(workers, 32) at a time;
// they are always written in the order they were flushed, by the writer's thread only.
//
// Failures: an encode or a write that fails ends the run with an exception, wherever it happens
// (flush, drain, finish); a failed output leaves nothing under its name.
#pragma once

#include <cstdint>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "readdata/bam/bam_writer.h"
#include "readdata/bam/parallel_bam_writer.h"
#include "readdata/cram/cram_impl.h"
#include "readdata/cram/cram_index.h"
#include "readdata/cram/cram_index_helper.h"

struct cram_container;
struct cram_fd;
class FAHandle;
class thread_coop;

struct CramContainerFree {
    void operator()(cram_container* c) const;
};
using CramContainerPtr = std::unique_ptr<cram_container, CramContainerFree>;

// A finished CRAM part's index data: its .crai entries (one per slice, part offsets) and its kept
// containers, in output order. The entry of container k's first slice is at the index of the sum
// of the slice counts of containers 0..k-1.
class CramData : public WriterDataImpl {
public:
    std::deque<cram_index> entries;
    std::vector<CramContainerPtr> containers;
    void clear() {
        entries.clear();
        containers.clear();
    }
};

class CramWriter : public Copylane {
public:
    // Containers are cut after the record that brings their bases to this many.
    static constexpr int64_t kBaseLimit = 0xA00000;
    static constexpr int kMaxSlots = 32;

    CramWriter() = default;
    // An unfinished output is abandoned: tasks in flight are waited for, a stand-alone file never
    // appears under its name.
    ~CramWriter() override;

    void initBam(const char* file, bam1_header_t* header, int standAlone, int indexFlag) override;
    void doneBam() override;
    int writeBam(const bam1_t* rec) override;
    void setCoop(thread_coop* pool) override;

    // Hands the codec's current container to encoding and writing; 0.
    int flush();

    FAHandle* reference = nullptr;  // not owned
    int64_t baseLimit = kBaseLimit;
    std::string indexFile;  // "output_index_file"

    // For tests: containers encoded in the calling thread whose choices the file took over.
    int learnedChoices() const { return learned; }
    int slots() const;

private:
    struct Block {
        std::future<void> future;
        cram_fd* fd = nullptr;
        CramContainerPtr container;
        int result = 0;
    };
    struct PoolState {
        cram_fd* fd = nullptr;
        thread_coop* coop = nullptr;
        std::vector<Block> blocks;
        std::deque<Block*> inFlight, free;
    };

    // A failed write while draining reports as a failed encode (the container is lost either way).
    void writeContainer(CramContainerPtr c, bool draining);
    void collect(Block* b, bool draining);
    void drain();
    void abandon();

    std::unique_ptr<CRAMImpl> out;
    std::unique_ptr<CramIndexHelper> indexHelper;
    bam1_header_t* header = nullptr;  // not owned
    std::unique_ptr<PoolState> pool;
    CramData pending;
    int64_t baseCount = 0;
    int32_t lastRef = -2;
    int learned = 0;
    std::string tmpFile;  // stand-alone: where the file is written until it is complete
};

class ParallelCramWriter : public ParallelCopylane {
public:
    ParallelCramWriter() = default;
    // An output not finished by doneBam is abandoned: nothing appears under its name.
    ~ParallelCramWriter() override;

    void initBam(bam1_header_t* header) override;
    void mergeBam(std::unique_ptr<Result> part) override;
    void doneBam() override;

    FAHandle* reference = nullptr;  // not owned
    std::string indexFile;          // "output_index_file"

private:
    void abandon();

    std::unique_ptr<CRAMImpl> out;
    std::unique_ptr<CramIndexHelper> indexHelper;
    std::string tmpOut;  // "" for standard output
};

// The writer options as the CRAM writers take them: "output_index_file" and "bases_per_container"
// are the writers' own; the rest go to the codec (cram_write_options).
struct CramWriterOptions {
    std::map<std::string, std::string> codec;
    std::string indexFile;
    int64_t baseLimit = CramWriter::kBaseLimit;
};
CramWriterOptions splitCramWriterOptions(const std::map<std::string, std::string>& options);
