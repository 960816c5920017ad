// The output file assembled from per-shard parts in genome order. A BAM part is a headerless run of
// complete BGZF blocks ending in the end-of-file block, with a one-contig index builder whose
// offsets count from the part's first byte; so the final file is the header's blocks, every part's
// bytes without its end-of-file block, and one end-of-file block, joined without decompressing
// anything, and each part's index is merged into the final one at the part's byte position.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/coop/thread_coop.h"
#include "readdata/bam/bam_index.h"
#include "readdata/bam/bam_writer.h"

struct bam1_header_t;

class ParallelCopylane {
public:
    // One finished part: its file and its index data.
    class Result {
    public:
        virtual ~Result() = default;
        std::string file;
        std::unique_ptr<WriterDataImpl> data;
    };

    virtual ~ParallelCopylane() = default;
    ParallelCopylane(const ParallelCopylane&) = delete;
    ParallelCopylane& operator=(const ParallelCopylane&) = delete;

    // Creates the output and writes the header.
    virtual void initBam(bam1_header_t* header) = 0;
    // Appends one part after all earlier ones, merges its index data and deletes the part file;
    // null appends nothing.
    virtual void mergeBam(std::unique_ptr<Result> part) = 0;
    // Finishes the file and writes the index; the output appears under its name only here.
    // A second call does nothing.
    virtual void doneBam() = 0;

    std::string name;
    int level = -1;
    std::map<std::string, std::string> options;

protected:
    ParallelCopylane() = default;
};

// Writes bytes to the final output on a thread of its own, so that the merge thread, which reads
// the parts, waits for the disk only when every buffer is in flight. Buffers circulate between a
// free queue and a write queue; a short write is carried back in the buffer and raised by whoever
// takes that buffer next, or by finish.
class AsyncWriteHelper {
public:
    static constexpr int kBufferCount = 16;
    static constexpr int kBufferSize = 262144;

    struct Buffer {
        std::unique_ptr<uint8_t[]> data;
        int capacity = kBufferSize;
        int filled = 0;
        int written = 0;
        int error = 0;
    };

    class BufferQueue {
    public:
        explicit BufferQueue(uint32_t capacity = 2147483647u) : capacity(capacity) {}
        // Null closes the queue; pushes to a closed queue are dropped.
        void push(Buffer* b);
        // The front buffer, waiting while the queue is open and empty; null once closed and empty.
        Buffer* pop();
        bool isClosed();

    private:
        std::deque<Buffer*> items;
        std::mutex mutex;
        std::condition_variable notFull, notEmpty;
        uint32_t capacity;
        bool closed = false;
    };

    // Starts the writer thread on `output`; `name` names the output in messages.
    AsyncWriteHelper(FILE* output, const std::string& name);
    // Waits for the writer thread (without checking results; call finish for that).
    ~AsyncWriteHelper();
    AsyncWriteHelper(const AsyncWriteHelper&) = delete;
    AsyncWriteHelper& operator=(const AsyncWriteHelper&) = delete;

    // A free buffer (waits for one); throws when its previous write was short.
    Buffer* takeBuffer();
    // Queues a filled buffer for writing; an empty one goes straight back to the free queue.
    void queue(Buffer* b);
    // Writes out everything queued, ends the thread, and throws when any write was short.
    void finish();
    // The writer thread's loop.
    void run();

private:
    [[noreturn]] void writeError(const Buffer* b) const;
    void stop();

    FILE* output;
    std::string name;
    BufferQueue freeQueue, writeQueue;
    std::vector<std::unique_ptr<Buffer>> buffers;
    thread_coop pool;
    bool stopped = false;
};

class ParallelBamWriter : public ParallelCopylane {
public:
    ParallelBamWriter() = default;
    // An output that was not finished by doneBam is abandoned: its temporary file is removed and
    // nothing appears under the output's name.
    ~ParallelBamWriter() override;

    void initBam(bam1_header_t* header) override;
    void mergeBam(std::unique_ptr<Result> part) override;
    void doneBam() override;

    int64_t outputOffset() const { return outOffset; }

private:
    void abandon();

    // Closes the output file; standard output stays open.
    struct OutputCloser {
        void operator()(FILE* f) const {
            if (f != stdout) fclose(f);
        }
    };

    std::unique_ptr<AsyncWriteHelper> appender;
    std::unique_ptr<FILE, OutputCloser> out;
    int64_t outOffset = 0;
    uint8_t eofBlock[28] = {};
    std::unique_ptr<BamIndex> index;
    std::unique_ptr<BamIndexHelper> indexHelper;
    std::string indexName;
    std::string tmpOut;  // where the output is written until it is complete ("" for stdout)
};

// Copies exactly n bytes from descriptor `in` (named `inName`) to `out` in pieces of at most 16 KiB;
// a source that ends early throws "Failed to read file ..., corrupted/truncated file at offset ...",
// a short write "Failed to write to file <outName>, ...".
void copyFileBytes(int in, const std::string& inName, FILE* out, const std::string& outName, int64_t n);

// The final writer for `format` ("bam" in any case; anything else is CRAM, written with `reference`).
std::unique_ptr<ParallelCopylane> createParallelCopylane(const std::string& name, FAHandle*& reference,
                                                         const std::map<std::string, std::string>& options,
                                                         const std::string& format);

// Installed by the CRAM writers, as setCramCopylaneFactory.
using CramParallelCopylaneFactory = std::unique_ptr<ParallelCopylane> (*)(
    const std::string& name, FAHandle* reference, const std::map<std::string, std::string>& options);
void setCramParallelCopylaneFactory(CramParallelCopylaneFactory factory);
