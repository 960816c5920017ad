#include "readdata/vcf/vcf_merge.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <queue>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/async_vcf_record_stream.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record_stream.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// Timing the reading side alone: the merge orders every record but writes none.
bool skipWrite() {
    static const bool skip = std::getenv("VcfMergeSkipWrite") != nullptr;
    return skip;
}

}  // namespace

void abandonVcfWriter(VCFWriter& w) { w.abandon(); }

namespace {

void endSection(VCFWriter& w) {
    VCFWriter::Result r;
    w.endContig(&r);
    if (r.ci->count > 0) {
        w.index->addContigIndex(std::move(r.ci));
    }
}

void mergeInto(VCFWriter& writer, const std::string& name, const std::vector<Contig>* contigs, const VcfRanges& ranges,
               const char* output, VCFHeader* header, int threads, thread_coop* coop) {
    // Readers: the file handles only serve as the source of one clone per range. Declared before
    // the streams, so that the streams (and their threads) go first.
    std::vector<std::unique_ptr<VcfHandle>> files, readers;
    for (const auto& [path, list] : ranges) {
        files.push_back(std::make_unique<VcfHandle>(name, contigs, path.c_str()));
        for (const auto& [begin, end] : list) {
            readers.emplace_back(files.back()->clone());
            readers.back()->setRange(begin, end);
        }
    }

    writer.open(output);
    if (coop) writer.setThreadCoop(coop);
    writer.index->setContigs(*contigs);
    if (header) {
        writer.writeHeader(header);
    } else if (!ranges.empty()) {
        VCFHeader first;
        readVcfHeader(ranges.begin()->first.c_str(), &first);
        writer.writeHeader(&first);
    }

    const int g = threads / 2 > 1 ? threads / 2 : 1;
    const size_t n = readers.size();
    const size_t size = n == 0 ? 1 : (n - 1) / (size_t)g + 1;
    std::vector<std::unique_ptr<AsyncAggregateVcfRecordStream>> streams;
    std::vector<std::unique_ptr<VcfRecordStream::FetchState>> states;
    struct RecordsFree {
        std::vector<std::unique_ptr<VcfRecordStream::FetchState>>& states;
        ~RecordsFree() {
            for (auto& s : states) freeVcfLineRecord(s->record);
        }
    };
    for (size_t i = 0; i * size < n; ++i) {
        std::vector<VcfHandle*> slice;
        for (size_t k = i * size; k < n && k < (i + 1) * size; ++k) slice.push_back(readers[k].get());
        streams.push_back(std::make_unique<AsyncAggregateVcfRecordStream>(new AggregateVcfRecordStream(slice)));
    }
    // Declared after the streams: the records go before the streams that made them.
    RecordsFree recordsFree{states};
    using Heap = std::priority_queue<VcfRecordStream::iterator, std::deque<VcfRecordStream::iterator>,
                                     decltype(&vcf_record_stream_iterator_cmp)>;
    Heap heap(&vcf_record_stream_iterator_cmp);
    for (auto& s : streams) {
        states.push_back(std::make_unique<VcfRecordStream::FetchState>(s.get()));
        VcfRecordStream::FetchState* st = states.back().get();
        // The record is allocated by the first fetch; keep it even when the stream is empty.
        const bool has = st->fetch();
        if (has) heap.push(st);
    }

    const bool skip = skipWrite();
    if (skip)
        std::fprintf(stderr, "Warning: %s: VcfMergeSkipWrite is set: %s is written without records\n", name.c_str(),
                     output);
    int currentContig = -1;
    while (!heap.empty()) {
        VcfRecordStream::FetchState* st = heap.top();
        const VcfLineRecord& r = *st->record;
        if (r.contig != currentContig) {
            if (currentContig >= 0) endSection(writer);
            writer.beginContig((*contigs)[(size_t)r.contig].name);
            currentContig = r.contig;
        }
        if (!skip) {
            if (writer.out->write(r.text, (size_t)r.len) != (ssize_t)r.len)
                throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), output,
                                                 writer.out->strerror()));
            const uint32_t start = (uint32_t)(r.pos - 1);
            const uint64_t end = (uint64_t)start + (uint64_t)r.span;
            writer.cache.add(start, end > LOCUS_END ? LOCUS_END : (uint32_t)end);
        }
        heap.pop();
        VcfLineRecord* held = st->record;
        st->advance();
        if (st->stream) heap.push(st);
        else freeVcfLineRecord(held);  // reset dropped the stream's record
    }
    streams.clear();
    if (currentContig >= 0) endSection(writer);
    writer.close();
}

}  // namespace

void mergeVcfRanges(const std::string& name, const std::vector<Contig>* contigs, const VcfRanges& ranges,
                    const char* output, VCFHeader* header, int threads, thread_coop* coop) {
    // A write past the file-size limit must fail with a message, not kill the process.
    ignoreFileSizeSignal();
    VCFWriter writer(name);
    try {
        mergeInto(writer, name, contigs, ranges, output, header, threads, coop);
    } catch (...) {
        abandonVcfWriter(writer);
        throw;
    }
}

void mergeVcfFiles(const std::string& name, const std::vector<Contig>* contigs, const std::vector<std::string>& files,
                   const char* output, VCFHeader* header, int threads, thread_coop* coop) {
    // A map cannot list a path twice: a file listed twice gets its second range under the
    // same key, which reads it twice as well.
    VcfRanges ranges;
    for (const std::string& f : files) ranges[f].emplace_back(0, -1);
    mergeVcfRanges(name, contigs, ranges, output, header, threads, coop);
}

void readVcfHeader(const char* path, VCFHeader* header) {
    std::unique_ptr<IOHandle> in(IOHandle::create_gz(path, "r"));
    if (!in) throw std::runtime_error(err_fmt("Failed to open file %s: %s", path, IOHandle::openErrorText(errno)));
    header->read(in.get());
    if (in->error()) throw std::runtime_error(err_fmt("Failed to read file %s: %s", path, in->strerror()));
}
