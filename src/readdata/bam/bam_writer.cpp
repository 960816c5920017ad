#include "readdata/bam/bam_writer.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>
#include <stdexcept>
#include <strings.h>
#include <thread>

#include "base/err_fmt.h"
#include "readdata/bam/bam_handle.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"

namespace {

// Entries are handed to the builder in batches of this many.
constexpr size_t kEntryBatch = 1024;

}  // namespace

void IndexedOutput::writeIndex(BamIndex& index, const std::string& path) {
    indexPath = path;  // a copy: path may be the index's own member
    hasIndex = true;
    if (index.state != 0) {
        fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", indexPath.c_str());
        return;
    }
    indexTmp = uniqueFileBeside(indexPath, ".tmp_");
    index.path = indexTmp;
    index.writeAtFinish = 1;
    index.finish();
    index.path = indexPath;
}

void IndexedOutput::publish(const std::string& tmp, const std::string& path) {
    if (!tmp.empty()) commitFile(tmp, path);
    if (!hasIndex) return;
    if (indexTmp.empty()) {
        // An index left from an earlier file of that name would describe other data.
        removeOnPublish(indexPath);
        return;
    }
    commitFile(indexTmp, indexPath);
    indexTmp.clear();
}

// ----- index data

void BamIndexHelper::mergeIndexData(const BamIndexData* d, uint64_t shift) {
    if (!d) return;
    if (d->helper) {
        merge_one(d->helper.get(), d->helper->firstTid, shift, 1);
        return;
    }
    for (const BamIndexEntry& e : d->entries) {
        if (bi_add(e.contig, e.start, e.end, e.flag, (uint64_t)e.offset + shift, nullptr) == -2)
            throw std::runtime_error(err_str("Failed to add read to bam index\n"));
    }
}

// ----- part and stand-alone writer

Copylane::~Copylane() = default;

BamOutput openBamOutput(const std::string& file, bam1_header_t* header, int writeHeader, int level,
                        const std::string& indexName, int indexFlag) {
    BamOutput o;
    if (file == "-") o.handle = std::make_unique<BAMImpl>(new POSIXIOHandle(1, true), "-");
    else o.handle = std::make_unique<BAMImpl>(file.c_str());
    char mode[32];
    if (level >= 0) snprintf(mode, sizeof mode, "wx%d", level);
    else snprintf(mode, sizeof mode, "wx");
    o.handle->open(mode);
    if (!writeHeader || !header) return o;
    {
        // The handle would free a header it still holds; this one belongs to the caller.
        struct Unset {
            BAMHandle* h;
            ~Unset() { h->setHeader(nullptr); }
        } unset{o.handle.get()};
        o.handle->setHeader(header);
        o.handle->writeHeader();
    }
    if (!indexFlag) return o;
    if (!bam_check_index_lengths(header))
        throw std::runtime_error(err_str("Failed to create bam index, contig length out of range\n"));
    o.index = std::make_unique<BamIndex>(indexName.c_str(), header->n_targets, true);
    o.helper = std::make_unique<BamIndexHelper>(o.index.get(), (uint64_t)o.handle->tell());
    return o;
}

BamWriter::~BamWriter() {
    // An unfinished file is abandoned: a stand-alone output never appears under its name. Its
    // index is not wanted either: the blocks still reported while the file closes must not reach
    // the index, which may throw (reads out of order) and would end the process from a destructor.
    indexFlag = 0;
    indexHelper.reset();
    index.reset();
    if (out) {
        out.reset();
        if (!tmpFile.empty()) TempFiles::remove(tmpFile);
    }
}

void BamWriter::discard() {
    pending.entries.clear();
    pending.helper.reset();
    asyncBIData.clear();
}

void BamWriter::initBam(const char* f, bam1_header_t* h, int standAlone_, int indexFlag_) {
    ignoreFileSizeSignal();
    indexFlag = indexFlag_;
    header = h;
    standAlone = standAlone_;
    file = f ? f : name;
    std::string indexName = file + ".bai";
    if (standAlone && indexFlag) {
        auto it = options.find("output_index_file");
        if (it != options.end()) indexName = it->second;
    }
    indexHelper.reset();
    index.reset();
    out.reset();
    coop = nullptr;
    tmpFile.clear();
    std::string path = file;
    if (standAlone && file != "-") path = tmpFile = uniqueFileBeside(file, ".tmp_");
    BamOutput o = openBamOutput(path, header, standAlone, level, indexName, indexFlag);
    out = std::move(o.handle);
    index = std::move(o.index);
    indexHelper = std::move(o.helper);
    if (index) index->path = indexName;
    discard();
}

void BamWriter::addEntry(const bam1_t* rec) {
    const bam1_core_t& c = rec->core;
    int32_t end = c.pos + 1;
    // A record that covers no reference base (unmapped, or only clips and insertions) takes one
    // base, as in every .bai, so that its bin and linear window exist.
    if (c.n_cigar > 0 && !(c.flag & BAM_FUNMAP)) end = std::max(bam_end_pos(&c, bam_get_cigar(rec)), c.pos + 1);
    BamIndexEntry e{c.tid, c.pos, end, c.flag, 0};
    if (coop) {
        e.offset = static_cast<BAMImpl*>(out.get())->getStream()->tell_async();
        asyncBIData.push_back(e);
        return;
    }
    e.offset = out->tell();
    pending.entries.push_back(e);
    if (pending.entries.size() >= kEntryBatch) flushEntries(-1);
}

int BamWriter::writeBam(const bam1_t* rec) {
    // The record starts a new block unless it fits in the current one, so the offset taken now
    // is where its first byte goes.
    static_cast<BAMImpl*>(out.get())->makeBlockRoom(rec->data_len + 36);
    if (indexFlag) addEntry(rec);
    return out->bam_write1(rec);
}

void BamWriter::blockWritten(void* user, long provisional, long real) {
    auto* w = static_cast<BamWriter*>(user);
    if (!w->indexFlag) return;
    while (!w->asyncBIData.empty() && w->asyncBIData.front().offset <= provisional) {
        BamIndexEntry e = w->asyncBIData.front();
        w->asyncBIData.pop_front();
        e.offset = real + (e.offset - provisional);
        w->pending.entries.push_back(e);
    }
    if (w->pending.entries.size() >= kEntryBatch) w->flushEntries(-1);
}

void BamWriter::flushEntries(int64_t endOffset) {
    if (!indexFlag) return;
    BamIndexHelper* target = indexHelper.get();
    if (!target) target = pending.helper.get();
    if (!target) {
        if (pending.entries.empty()) return;
        const BamIndexEntry& first = pending.entries.front();
        pending.helper = std::make_unique<BamIndexHelper>(first.contig, first.start, (uint64_t)first.offset);
        target = pending.helper.get();
    }
    for (const BamIndexEntry& e : pending.entries) {
        if (target->bi_add(e.contig, e.start, e.end, e.flag, (uint64_t)e.offset, nullptr) == -2)
            throw std::runtime_error(err_str("Failed to add read to bam index\n"));
    }
    pending.entries.clear();
    if (endOffset > 0 && target == pending.helper.get()) target->closeChunks((uint64_t)endOffset, 1);
}

void BamWriter::setCoop(thread_coop* pool) {
    if (!out) return;
    out->set_async(pool, &BamWriter::blockWritten, this);
    coop = pool;
}

void BamWriter::doneBam() {
    if (!out) return;
    // tell() waits for every block in flight, which translates every provisional offset.
    out->flush();
    const int64_t end = out->tell();
    out->close();
    out.reset();
    coop = nullptr;
    flushEntries(end);
    if (!indexFlag) {
        if (!tmpFile.empty()) commitFile(tmpFile, file);
        tmpFile.clear();
        return;
    }
    if (indexHelper) {
        indexHelper->mergeIndexData(&pending, 0);
        discard();
        indexHelper->closeChunks(((uint64_t)end & ~(uint64_t)0xffff) + ((uint64_t)28 << 16), 0);
        indexHelper->finish();
        indexHelper.reset();  // stores its count of reads without coordinate in the index
        IndexedOutput publisher;
        publisher.writeIndex(*index, index->path);
        index.reset();
        publisher.publish(tmpFile, file);
        tmpFile.clear();
        return;
    }
    if (!tmpFile.empty()) commitFile(tmpFile, file);
    tmpFile.clear();
    if (standAlone) return;
    auto d = std::make_unique<BamIndexData>();
    d->entries.swap(pending.entries);
    d->helper = std::move(pending.helper);
    data = std::move(d);
}

namespace {
CramCopylaneFactory gCramCopylane = nullptr;
}  // namespace

void setCramCopylaneFactory(CramCopylaneFactory factory) { gCramCopylane = factory; }

std::unique_ptr<Copylane> createCopylane(const std::string& name, FAHandle*& reference,
                                         const std::map<std::string, std::string>& options,
                                         const std::string& format) {
    if (strcasecmp(format.c_str(), "bam") != 0) {
        if (!gCramCopylane)
            throw std::invalid_argument(err_fmt("CRAM output is not supported by this build: %s\n", name.c_str()));
        return gCramCopylane(name, reference, options);
    }
    auto w = std::make_unique<BamWriter>();
    w->name = name;
    w->options = options;
    auto it = options.find("bam_compression");
    if (it != options.end()) w->level = (int)strtol(it->second.c_str(), nullptr, 10);
    return w;
}
