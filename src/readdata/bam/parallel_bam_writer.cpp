/*
 * Builds the final BAM by copying byte ranges of finished files, so positions are tracked by
 * arithmetic on file sizes. The calls must run in the order initBam, mergeBam for each part in
 * genome order, doneBam. The first sets up the end-of-file block, the output offset, the index
 * objects and the appender that the others rely on. The calling thread reads parts into buffers
 * while the appender's thread writes them, so the offset runs ahead of the bytes on disk. Every
 * direct write to the output happens before that thread starts or after it has been joined.
 */
#include "readdata/bam/parallel_bam_writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "readdata/bam/bam_handle.h"

// ----- the appender

void AsyncWriteHelper::BufferQueue::push(Buffer* b) {
    std::unique_lock<std::mutex> lock(mutex);
    if (closed) return;
    if (!b) {
        closed = true;
        notEmpty.notify_all();
        return;
    }
    // Both queues of AsyncWriteHelper keep the default capacity, far above the 16 buffers in
    // circulation, so this wait does not block there.
    notFull.wait(lock, [&] { return items.size() < capacity; });
    items.push_back(b);
    notEmpty.notify_one();
}

AsyncWriteHelper::Buffer* AsyncWriteHelper::BufferQueue::pop() {
    std::unique_lock<std::mutex> lock(mutex);
    notEmpty.wait(lock, [&] { return !items.empty() || closed; });
    // Closing does not discard what is queued: remaining buffers are still handed out, and null
    // comes only once the queue is empty. This lets the writer thread drain its queue during stop.
    if (items.empty()) return nullptr;
    Buffer* b = items.front();
    items.pop_front();
    notFull.notify_one();
    return b;
}

bool AsyncWriteHelper::BufferQueue::isClosed() {
    std::lock_guard<std::mutex> lock(mutex);
    return closed;
}

// The vector owns the buffers, 16 of 262144 bytes or 4 MiB together, and the queues pass bare
// pointers. The thread starts last, when everything run uses exists.
AsyncWriteHelper::AsyncWriteHelper(FILE* output_, const std::string& name_) : output(output_), name(name_) {
    for (int i = 0; i < kBufferCount; ++i) {
        auto b = std::make_unique<Buffer>();
        b->data.reset(new uint8_t[kBufferSize]);
        freeQueue.push(b.get());
        buffers.push_back(std::move(b));
    }
    pool.start_workers(1, [this] { run(); });
}

AsyncWriteHelper::~AsyncWriteHelper() { stop(); }

void AsyncWriteHelper::stop() {
    // finish calls this and the destructor calls it again, so the second call must return at once.
    if (stopped) return;
    stopped = true;
    writeQueue.push(nullptr);
    // The thread drains the write queue before it returns, so every buffer is back (in the free
    // queue, still open) once it has been joined.
    pool.shutdown();
    freeQueue.push(nullptr);
}

// A buffer belongs to this thread only between the pop and the push. After a failed write the loop
// carries on, so buffers keep returning and takeBuffer cannot wait for ever.
void AsyncWriteHelper::run() {
    for (;;) {
        Buffer* b = writeQueue.pop();
        if (!b) return;
        // Cleared so that an old errno is not reported as the cause; EIO stands in when fwrite
        // fails without setting one.
        errno = 0;
        size_t n = fwrite(b->data.get(), 1, (size_t)b->filled, output);
        // A difference between written and filled is the failure mark that takeBuffer and finish
        // test. Bytes counted here may still sit in the stdio buffer until doneBam flushes it.
        b->written = (int)n;
        b->error = n != (size_t)b->filled ? (errno ? errno : EIO) : 0;
        freeQueue.push(b);
    }
}

void AsyncWriteHelper::writeError(const Buffer* b) const {
    throw std::runtime_error(err_fmt("Failed to write to file %s, %s\n", name.c_str(), strerror(b->error)));
}

AsyncWriteHelper::Buffer* AsyncWriteHelper::takeBuffer() {
    Buffer* b = freeQueue.pop();
    if (!b) throw std::logic_error("AsyncWriteHelper used after finish");
    if (b->filled != b->written) {
        // Put it back as it is, so that finish reports the failure again rather than losing it.
        const Buffer copy{nullptr, b->capacity, b->filled, b->written, b->error};
        // Once pushed, the buffer is no longer this caller's to read, hence the copy. Its data
        // pointer is null because writeError uses only the error code.
        freeQueue.push(b);
        writeError(&copy);
    }
    return b;
}

void AsyncWriteHelper::queue(Buffer* b) {
    // With both fields zeroed, a buffer returned unused does not look like a short write to its
    // next taker.
    if (b->filled == 0) {
        b->written = 0;
        b->error = 0;
        freeQueue.push(b);
        return;
    }
    writeQueue.push(b);
}

void AsyncWriteHelper::finish() {
    stop();
    // The thread has been joined, so the buffers are read without a lock. With several failures,
    // the first in allocation order is raised, not the first in time.
    for (const auto& b : buffers)
        if (b->filled != b->written) writeError(b.get());
}

// ----- the final writer

void copyFileBytes(int in, const std::string& inName, FILE* out, const std::string& outName, int64_t n) {
    char buf[16384];
    int64_t done = 0;
    while (done < n) {
        // For n = 40000 the requests are 16384, 16384 and 7232 bytes. A read may return less, so
        // the loop advances by k and not by the size requested.
        const size_t want = (size_t)std::min<int64_t>(n - done, (int64_t)sizeof buf);
        ssize_t k = ::read(in, buf, want);
        if (k < 0 && errno == EINTR) continue;
        // A file that ends before its size said (or fails) must not be retried for ever.
        if (k <= 0)
            throw std::runtime_error(err_fmt("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                             inName.c_str(), (long)done));
        errno = 0;
        if (fwrite(buf, 1, (size_t)k, out) != (size_t)k)
            throw std::invalid_argument(
                err_fmt("Failed to write to file %s, %s\n", outName.c_str(), strerror(errno ? errno : EIO)));
        done += k;
    }
}

namespace {

// Owns a descriptor for the length of a scope.
struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// Reads exactly n bytes at the current position: true, or false at a premature end or error.
bool readExact(int fd, uint8_t* dst, size_t n) {
    // One read may deliver only part of the range, so the loop continues from done. On false, dst
    // may already be partly overwritten.
    size_t done = 0;
    while (done < n) {
        ssize_t k = ::read(fd, dst + done, n - done);
        if (k < 0 && errno == EINTR) continue;
        if (k <= 0) return false;
        done += (size_t)k;
    }
    return true;
}

}  // namespace

ParallelBamWriter::~ParallelBamWriter() { abandon(); }

void ParallelBamWriter::abandon() {
    // The order matters: the thread writes through out's FILE, so it must end before out is
    // closed, and the index helper stores a count in the index when destroyed, so it goes before
    // the index.
    appender.reset();  // joins the writer thread
    indexHelper.reset();
    index.reset();
    out.reset();
    if (!tmpOut.empty()) {
        TempFiles::remove(tmpOut);
        tmpOut.clear();
    }
}

void ParallelBamWriter::initBam(bam1_header_t* header) {
    // The header is written through the ordinary BAM writer into a part of its own, a new unique
    // file beside the output; its blocks are then copied without their end-of-file block.
    const std::string headerPart = uniqueFileBeside(name, "_-1_");
    // Removes the header part on every way out, exceptions included. It is declared before the
    // descriptor below, so the descriptor is closed first.
    struct RemovePart {
        const std::string& path;
        ~RemovePart() { TempFiles::remove(path); }
    } removePart{headerPart};

    indexName = name + ".bai";
    auto it = options.find("output_index_file");
    if (it != options.end()) indexName = it->second;
    {
        BamOutput o = openBamOutput(headerPart, header, 1, level, indexName, 1);
        // The part must be complete on disk before its size and last block are read. The index and
        // its helper outlive it, to collect the data of the later parts.
        o.handle->close();
        index = std::move(o.index);
        indexHelper = std::move(o.helper);
    }

    Fd in;
    in.fd = ::open(headerPart.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        throw std::invalid_argument(err_fmt("Failed to open file %s, %s\n", headerPart.c_str(), strerror(errno)));
    struct stat st;
    if (fstat(in.fd, &st) != 0)
        throw std::runtime_error(err_fmt("Failed to seek in file %s: %s\n", headerPart.c_str(), strerror(errno)));
    const int64_t size = st.st_size;
    if (size < (int64_t)sizeof eofBlock || ::lseek(in.fd, size - (off_t)sizeof eofBlock, SEEK_SET) < 0 ||
        !readExact(in.fd, eofBlock, sizeof eofBlock))
        throw std::runtime_error(err_fmt("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                         headerPart.c_str(), (long)size));
    // A header part of 1000 bytes gives offset 972, where the first part will start; its last 28
    // bytes stay in eofBlock for doneBam to write.
    outOffset = size - (int64_t)sizeof eofBlock;
    if (::lseek(in.fd, 0, SEEK_SET) != 0)
        throw std::runtime_error(err_fmt("Failed to seek in file %s: %s\n", headerPart.c_str(), strerror(errno)));

    if (name == "-") {
        out.reset(stdout);
    } else {
        // Written under a temporary name and renamed when complete.
        tmpOut = uniqueFileBeside(name, ".tmp_");
        out.reset(fopenCreatedFile(tmpOut));
        if (!out) throw std::invalid_argument(err_fmt("Failed to open file %s, %s\n", name.c_str(), strerror(errno)));
    }
    copyFileBytes(in.fd, headerPart, out.get(), name, outOffset);
    appender = std::make_unique<AsyncWriteHelper>(out.get(), name);
}

void ParallelBamWriter::mergeBam(std::unique_ptr<Result> part) {
    if (!part) return;
    auto* data = dynamic_cast<BamIndexData*>(part->data.get());
    // A BGZF virtual offset holds the block's file position above the low 16 bits, so offset 972
    // is passed as 972 * 65536 = 63700992. This must come before outOffset moves past the part.
    if (indexHelper) indexHelper->mergeIndexData(data, (uint64_t)outOffset << 16);

    Fd in;
    in.fd = ::open(part->file.c_str(), O_RDONLY | O_CLOEXEC);
    if (in.fd < 0)
        throw std::runtime_error(err_fmt("Failed to open file %s: %s\n", part->file.c_str(), strerror(errno)));
    struct stat st;
    if (fstat(in.fd, &st) != 0)
        throw std::runtime_error(err_fmt("Failed to get stat for file %s: %s\n", part->file.c_str(), strerror(errno)));
    // Keeps the length below from going negative. A part of exactly 28 bytes is valid and adds
    // nothing.
    if (st.st_size < (off_t)sizeof eofBlock) throw std::runtime_error(err_fmt("Corrupted file %s\n", part->file.c_str()));
    int64_t left = st.st_size - (int64_t)sizeof eofBlock;
    outOffset += left;
    int64_t done = 0;
    while (left > 0) {
        AsyncWriteHelper::Buffer* b = appender->takeBuffer();
        // With 600000 bytes left, the pieces are 262144, 262144 and 75712 bytes.
        const int n = (int)std::min<int64_t>(left, b->capacity);
        b->filled = b->written = b->error = 0;
        if (!readExact(in.fd, b->data.get(), (size_t)n)) {
            appender->queue(b);  // empty: straight back to the free queue
            throw std::runtime_error(err_fmt("Failed to read file %s, corrupted/truncated file at offset %ld\n",
                                             part->file.c_str(), (long)done));
        }
        b->filled = n;
        appender->queue(b);
        left -= n;
        done += n;
    }
    ::close(in.fd);
    // Stops the Fd destructor from closing the same number again, which could by then belong to
    // another file.
    in.fd = -1;
    // All bytes are in buffers by now, so the part can be deleted before they are written.
    TempFiles::remove(part->file);
}

void ParallelBamWriter::doneBam() {
    if (appender) {
        // Held in a local so that the appender is gone after this block even if finish throws,
        // before the end-of-file block is written directly.
        std::unique_ptr<AsyncWriteHelper> a = std::move(appender);
        a->finish();
    }
    if (out) {
        // The offset is now the end of the last part, where the end-of-file block begins.
        if (indexHelper) indexHelper->closeChunks((uint64_t)outOffset << 16, 0);
        errno = 0;
        if (fwrite(eofBlock, 1, sizeof eofBlock, out.get()) != sizeof eofBlock || fflush(out.get()) != 0)
            throw std::invalid_argument(
                err_fmt("Failed to write to file %s, %s\n", name.c_str(), strerror(errno ? errno : EIO)));
        // release gives up ownership first, so a failed fclose is not followed by a second close.
        if (out.get() != stdout && fclose(out.release()) != 0) throw closeFailure("", name, errno);
        out.reset();
    }
    if (indexHelper) {
        indexHelper->finish();
        indexHelper.reset();  // stores its count of reads without coordinate in the index
    }
    IndexedOutput publisher;
    if (index) {
        publisher.writeIndex(*index, indexName);
        index.reset();
    }
    const std::string tmp = tmpOut;
    // From here on the destructor no longer removes the temporary file.
    tmpOut.clear();
    publisher.publish(tmp, name);
}

namespace {
CramParallelCopylaneFactory gCramParallel = nullptr;
}  // namespace

void setCramParallelCopylaneFactory(CramParallelCopylaneFactory factory) { gCramParallel = factory; }

std::unique_ptr<ParallelCopylane> createParallelCopylane(const std::string& name, FAHandle*& reference,
                                                         const std::map<std::string, std::string>& options,
                                                         const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") != 0) {
        if (!gCramParallel)
            throw std::invalid_argument(err_fmt("CRAM output is not supported by this build: %s\n", name.c_str()));
        return gCramParallel(name, reference, options);
    }
    auto w = std::make_unique<ParallelBamWriter>();
    w->name = name;
    w->options = options;
    auto it = options.find("bam_compression");
    // Without this option the level stays at its default of -1.
    if (it != options.end()) w->level = (int)strtol(it->second.c_str(), nullptr, 10);
    return w;
}
