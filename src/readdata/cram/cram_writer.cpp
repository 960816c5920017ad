/*
 * Gathers alignment records into CRAM containers, written to a stand-alone file or to a part, and
 * joins such parts into one output. In the first writer records collect in the codec's current
 * container; flush takes it out and encodes it at once or on the pool, and writeContainer puts it
 * down, oldest first. initBam comes before setCoop, as the pool needs the open output, and doneBam
 * flushes, drains and closes in that order. The second writer takes initBam, a mergeBam per part,
 * then doneBam.
 */
#include "readdata/cram/cram_writer.h"

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_record.h"
#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_stream.h"
#include "readdata/io/iohandle.h"

namespace {

[[noreturn]] void encodeFailed() { throw std::runtime_error(err_str("CramWriter: Failed to encode container")); }
[[noreturn]] void flushFailed() { throw std::runtime_error(err_str("CramWriter: Failed to flush container")); }

// The index name CramIndexHelper gets: the option's value, none for standard output, else null
// (the default names beside the file).
const char* indexNameFor(const std::string& option, const std::string& name) {
    if (!option.empty()) return option.c_str();
    if (name == "-") return "";
    return nullptr;
}

bool noRefWanted(const std::map<std::string, std::string>& options) {
    auto it = options.find("no_ref");
    // A no_ref key with an empty value counts as set, as does "1"; "0" counts as unset, and so
    // does a word such as "yes", which atoi reads as 0.
    return it != options.end() && (it->second.empty() || atoi(it->second.c_str()) != 0);
}

void requireReference(FAHandle* reference, const std::map<std::string, std::string>& options) {
    // no_ref output needs no reference bases at all.
    if (!reference && !noRefWanted(options))
        throw std::invalid_argument(err_str("CramWriter: cram output requires reference"));
}

// An output given up: closed without caring whether that works, its unfinished file removed.
void dropOutput(std::unique_ptr<CRAMImpl>& out, std::string& tmp) {
    if (out) {
        try {
            out->close();
        } catch (const std::exception&) {
        }
        out.reset();
    }
    if (!tmp.empty()) {
        TempFiles::remove(tmp);
        tmp.clear();
    }
}

}  // namespace

void CramContainerFree::operator()(cram_container* c) const { cramio_container_free(c); }

CramWriterOptions splitCramWriterOptions(const std::map<std::string, std::string>& options) {
    CramWriterOptions o;
    o.codec = options;
    auto it = o.codec.find("output_index_file");
    if (it != o.codec.end()) {
        o.indexFile = it->second;
        o.codec.erase(it);
    }
    it = o.codec.find("bases_per_container");
    if (it != o.codec.end()) {
        char* end = nullptr;
        // strtoll reports overflow only through errno and does not reset it on success, so an old
        // value must be cleared first. The whole value has to be a positive decimal number:
        // "5000000" passes, while "10M" stops at the M and is refused.
        errno = 0;
        long long v = strtoll(it->second.c_str(), &end, 10);
        if (it->second.empty() || *end || errno || v <= 0)
            throw std::invalid_argument(err_fmt("%s: Invalid %s value %s\n", "cram_write_options", "bases_per_container",
                                                it->second.c_str()));
        o.baseLimit = v;
        o.codec.erase(it);
    }
    return o;
}

// ----- part and stand-alone writer

CramWriter::~CramWriter() { abandon(); }

int CramWriter::slots() const { return pool ? (int)pool->blocks.size() : 0; }

void CramWriter::abandon() {
    if (pool) {
        // Tasks in flight use the file and their containers: wait for them before either goes.
        for (Block& b : pool->blocks) {
            if (!b.future.valid()) continue;
            pool->coop->run(0);
            // Waits without calling get, so an exception kept in the future is not rethrown out of
            // the destructor.
            b.future.wait();
        }
        pool.reset();
    }
    pending.clear();
    indexHelper.reset();
    dropOutput(out, tmpFile);
}

void CramWriter::initBam(const char* f, bam1_header_t* h, int standAlone_, int indexFlag_) {
    ignoreFileSizeSignal();
    abandon();
    standAlone = standAlone_;
    indexFlag = indexFlag_;
    header = h;
    file = f ? f : name;
    requireReference(reference, options);
    if (standAlone && indexFlag)
        indexHelper = std::make_unique<CramIndexHelper>(file, h ? h->n_targets : 0, indexNameFor(indexFile, name));
    std::string path = file;
    // Only a stand-alone file goes to a temporary path. A part is written straight to file and
    // leaves tmpFile empty, so dropOutput removes nothing for it.
    if (standAlone && file != "-") path = tmpFile = uniqueFileBeside(file, ".tmp_");
    out = openCramOutput(path, reference, options, header, standAlone);
    // Unplaced reads have reference id -1, so -2 differs from the first record's id whatever that
    // is.
    lastRef = -2;
    learned = 0;
    baseCount = 0;
}

int CramWriter::writeBam(const bam1_t* rec) {
    if (rec->core.tid != lastRef) {
        // A container never holds two reference ids.
        flush();
        lastRef = rec->core.tid;
    }
    int r = out->bam_write1(rec);
    baseCount += rec->core.l_qseq;
    if (r < 0) return r;
    cram_container* c = cramio_get_container(out->codec());
    // The limit is tested after adding the record: with the default of 10485760 and reads of 150
    // bases, the 69906th read brings the sum to 10485900 and cuts the container, unless the codec
    // calls it full sooner.
    if (baseCount >= baseLimit || (c && cramio_container_full(c))) return flush();
    return r;
}

int CramWriter::flush() {
    cram_fd* fd = out->codec();
    cram_container* current = cramio_get_container(fd);
    if (!current) return 0;
    if (cramio_finish_slice(fd, current) < 0) encodeFailed();
    cramio_clear_container(fd);
    CramContainerPtr c(current);
    // While nothing is learnt no block can be in flight, and setCoop drains before it drops a
    // pool, so a container encoded here cannot overtake an older one.
    if (!pool || learned == 0) {
        int r;
        {
            static TimerStat* timer = getTimer("cram::encode_container");
            ScopedTimer t(timer);
            r = cramio_encode_container(fd, c.get());
        }
        // A container that cannot be encoded would be missing from the file.
        if (r < 0) encodeFailed();
        if (cramio_choices_from_container(fd, c.get()) == 0) learned++;
        writeContainer(std::move(c), false);
        baseCount = 0;
        return 0;
    }
    Block* b = nullptr;
    // Just the oldest block is polled, since containers must reach the file in flush order. With 4
    // slots and container 1 slow to encode, flushes 2 to 4 take free blocks; flush 5 finds none,
    // waits for container 1, writes it and reuses its block, even when container 2 is already
    // done.
    if (!pool->inFlight.empty() &&
        pool->inFlight.front()->future.wait_for(std::chrono::seconds(0)) == std::future_status::ready) {
        b = pool->inFlight.front();
        pool->inFlight.pop_front();
        collect(b, false);
    } else if (!pool->free.empty()) {
        b = pool->free.front();
        pool->free.pop_front();
    } else {
        b = pool->inFlight.front();
        pool->inFlight.pop_front();
        collect(b, false);
    }
    b->result = 0;
    b->fd = fd;
    b->container = std::move(c);
    // Every pooled container starts from the same learned choices; the file's are not touched.
    cramio_choices_to_container(fd, b->container.get());
    // The task holds a bare pointer to its block, so the block must neither move nor be reused
    // before collect has waited for it.
    thread_coop::task_type task([b] {
        static TimerStat* timer = getTimer("cram::encode_container");
        ScopedTimer t(timer);
        b->result = cramio_encode_container(b->fd, b->container.get());
    });
    b->future = task.get_future();
    pool->inFlight.push_back(b);
    pool->coop->enqueue(std::move(task));
    baseCount = 0;
    return 0;
}

void CramWriter::collect(Block* b, bool draining) {
    pool->coop->run(0);
    b->future.wait();
    // Leaves b->future invalid, the mark by which abandon skips a block that has no task to wait
    // for.
    std::future<void> f = std::move(b->future);
    f.get();  // rethrows what the task threw
    if (b->result < 0) encodeFailed();
    writeContainer(std::move(b->container), draining);
}

void CramWriter::writeContainer(CramContainerPtr c, bool draining) {
    // Entries and containers of a part are added in the same order, which lets mergeBam match them
    // by slice count. Without indexFlag the entries stay empty.
    if (indexFlag) out->indexContainer(c.get(), pending.entries);
    if (cramio_write_container(out->codec(), c.get(), standAlone) < 0) {
        if (draining) encodeFailed();
        flushFailed();
    }
    if (!standAlone) {
        pending.containers.push_back(std::move(c));
        return;
    }
    if (indexHelper)
        for (const cram_index& e : pending.entries) indexHelper->add(e);
    // The helper, if there is one, has these by now; left in place they would be added again with
    // the next container.
    pending.entries.clear();
}

void CramWriter::drain() {
    if (!pool) return;
    while (!pool->inFlight.empty()) {
        Block* b = pool->inFlight.front();
        pool->inFlight.pop_front();
        // A failed write here would otherwise lose the container without a word.
        collect(b, true);
        pool->free.push_back(b);
    }
    pool->fd->block_pool = nullptr;
    pool.reset();
}

void CramWriter::setCoop(thread_coop* coop) {
    drain();
    // A pool without workers would leave no slot: keep encoding in the calling thread.
    if (!hasWorkers(coop) || !out) return;
    pool = std::make_unique<PoolState>();
    pool->fd = out->codec();
    pool->coop = coop;
    pool->fd->block_pool = coop;
    // One block per worker up to kMaxSlots: 4 workers give 4 blocks, 64 give 32. The vector gets
    // its full size before addresses are taken, because growing it later would leave the pointers
    // in free and inFlight dangling.
    const int n = (int)std::min<size_t>(coop->worker_count(), kMaxSlots);
    pool->blocks.resize((size_t)n);
    for (Block& b : pool->blocks) pool->free.push_back(&b);
}

void CramWriter::doneBam() {
    if (out) {
        flush();
        // The last flush may only queue its container, so the pool is drained before close ends
        // the file; otherwise that container would be missing.
        setCoop(nullptr);
        out->close();  // the end-of-file container; throws when the file cannot be written
        out.reset();
    }
    if (standAlone) {
        if (indexHelper) {
            indexHelper->publish(tmpFile, file);
            indexHelper.reset();
        } else if (!tmpFile.empty()) {
            commitFile(tmpFile, file);
        }
        // Cleared only after the file has its name: if publishing throws, abandon still finds the
        // path and removes the unfinished file.
        tmpFile.clear();
        return;
    }
    auto d = std::make_unique<CramData>();
    d->entries.swap(pending.entries);
    d->containers.swap(pending.containers);
    data = std::move(d);
}

// ----- final writer

ParallelCramWriter::~ParallelCramWriter() { abandon(); }

void ParallelCramWriter::abandon() {
    indexHelper.reset();  // removes its unfinished index files
    dropOutput(out, tmpOut);
}

void ParallelCramWriter::initBam(bam1_header_t* header) {
    ignoreFileSizeSignal();
    requireReference(reference, options);
    std::string path = name;
    if (name != "-") path = tmpOut = uniqueFileBeside(name, ".tmp_");
    out = openCramOutput(path, reference, options, header, 1);
    indexHelper = std::make_unique<CramIndexHelper>(name, header ? header->n_targets : 0, indexNameFor(indexFile, name));
}

void ParallelCramWriter::mergeBam(std::unique_ptr<Result> part) {
    if (!part) return;
    errno = 0;
    IOHandle* in = cramio_stream_open(part->file.c_str(), "r");
    if (!in) throw std::invalid_argument(err_fmt("Failed to open file %s, %s\n", part->file.c_str(), strerror(errno)));
    struct Close {
        IOHandle* s;
        ~Close() { cramio_stream_close(s); }
    } close{in};
    if (auto* d = dynamic_cast<CramData*>(part->data.get())) {
        size_t first = 0;
        for (CramContainerPtr& c : d->containers) {
            // first is the index of the container's first slice entry: containers of 2, 1 and 3
            // slices read entries 0, 2 and 3. A part made without index entries passes -1 as the
            // offset.
            const int64_t offset = first < d->entries.size() ? d->entries[first].offset : -1;
            errno = 0;
            if (out->appendFile(c.get(), offset, in, indexHelper.get()) < 0)
                throw std::invalid_argument(err_fmt("Failed to merge tmp file %s, %s\n", part->file.c_str(),
                                                    strerror(errno ? errno : EIO)));
            first += (size_t)cramio_container_nslices(c.get());
        }
    }
    TempFiles::remove(part->file);
}

void ParallelCramWriter::doneBam() {
    if (!out) return;
    out->close();  // the end-of-file container
    out.reset();
    const std::string tmp = tmpOut;
    tmpOut.clear();
    if (indexHelper) {
        indexHelper->publish(tmp, name);
        indexHelper.reset();
    } else if (!tmp.empty()) {
        commitFile(tmp, name);
    }
}

// ----- factories

namespace {

std::unique_ptr<Copylane> createCramCopylane(const std::string& name, FAHandle* reference,
                                             const std::map<std::string, std::string>& options) {
    CramWriterOptions o = splitCramWriterOptions(options);
    auto w = std::make_unique<CramWriter>();
    w->name = name;
    w->options = std::move(o.codec);
    w->indexFile = o.indexFile;
    w->baseLimit = o.baseLimit;
    w->reference = reference;
    return w;
}

std::unique_ptr<ParallelCopylane> createCramParallelCopylane(const std::string& name, FAHandle* reference,
                                                             const std::map<std::string, std::string>& options) {
    // baseLimit is not taken over, because the parts arrive with their containers already cut; a
    // malformed value is still refused here.
    CramWriterOptions o = splitCramWriterOptions(options);
    auto w = std::make_unique<ParallelCramWriter>();
    w->name = name;
    w->options = std::move(o.codec);
    w->indexFile = o.indexFile;
    w->reference = reference;
    return w;
}

// The comma expression runs both setters during static initialisation, so this object file has to
// be linked in for the factories to be registered; the constant's value itself carries no meaning.
const bool kInstalled = (setCramCopylaneFactory(&createCramCopylane),
                         setCramParallelCopylaneFactory(&createCramParallelCopylane), true);

}  // namespace
