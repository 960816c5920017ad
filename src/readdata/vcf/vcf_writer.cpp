#include "readdata/vcf/vcf_writer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"

void VCFWriter::AsyncIndexCache::add(uint32_t start, uint32_t end) {
    if (!*ci) return;
    // Refused here, on the writing thread, rather than later in the block callback.
    (*ci)->checkRecord(start, end);
    if (coop)
        q.push_back(Entry{start, end, (off_t)(*out)->tell_async()});
    else
        (*ci)->add(start, end, (*out)->seek(0, SEEK_CUR));
}

void VCFWriter::AsyncIndexCache::blockCallback(void* user, long provisional, long real) {
    auto* c = static_cast<AsyncIndexCache*>(user);
    while (!c->q.empty() && (long)c->q.front().offset <= provisional) {
        const Entry& e = c->q.front();
        if (*c->ci) (*c->ci)->add(e.start, e.end, e.offset + (real - provisional));
        c->q.pop_front();
    }
}

void VCFWriter::AsyncIndexCache::flush() {
    if (q.empty() || !*out) return;
    (*out)->seek(0, SEEK_CUR);
}

bool VCFWriter::AsyncIndexCache::setThreadCoop(thread_coop* pool) {
    if (!*out || !pool) return false;
    if ((*out)->set_async(pool, &AsyncIndexCache::blockCallback, this) > 0) {
        coop = pool;
        return true;
    }
    return false;
}

VCFWriter::VCFWriter(const std::string& n) : name(n) {
    param.format = "vcf";
    cache.out = &out;
    cache.ci = &current;
}

VCFWriter::~VCFWriter() = default;

off_t VCFWriter::outputOffset() { return out->seek(0, SEEK_CUR); }

namespace {

// Whether an output name is a local file that can be written under another name first.
bool renamable(const char* p) {
    const std::string s = p;
    if (s.empty() || s == "-" || s.rfind("/dev/", 0) == 0 || s.find("://") != std::string::npos) return false;
    struct stat st;
    return ::stat(p, &st) != 0 || S_ISREG(st.st_mode);
}

}  // namespace

void VCFWriter::open(const char* p) {
    if (!opener) {
        // The index kind follows the output's name alone: an index file left beside the output
        // by an earlier run must not decide it.
        ownIndex.reset(GenomeIndex::createForOutput(p, param));
        index = ownIndex.get();
        if (!index)
            throw std::runtime_error(err_fmt("%s: Output file %s must be bgzip-compressed (name it *.vcf.gz): "
                                             "plain-text VCF outputs and their .idx index are not supported\n",
                                             name.c_str(), p));
    }
    writingPath.clear();
    if (!opener && renamable(p)) {
        // Same folder (the rename stays atomic) and the same last extension (".gz" chooses BGZF).
        // A new unique file: a predictable name in a shared folder could be a planted link.
        const std::string final = p;
        const bool gz = final.size() > 3 && final.compare(final.size() - 3, 3, ".gz") == 0;
        try {
            writingPath = createUniqueFile(final + ".writing", gz ? ".gz" : "");
        } catch (const std::runtime_error&) {
            const int err = errno;
            ownIndex.reset();
            index = nullptr;
            throw std::runtime_error(
                err_fmt("%s: Failed to open output file %s: %s\n", name.c_str(), p, std::strerror(err)));
        }
    }
    const char* target = writingPath.empty() ? p : writingPath.c_str();
    // A shard writer's part and the unfinished output are files made for them: opened, never made
    // again (so that a part removed by the clean-up of a failing run cannot come back).
    const char* mode = opener || !writingPath.empty() ? "wx" : "w";
    out = opener ? opener->open(target, mode) : IOHandle::create_gz(target, mode);
    if (!out) {
        const int err = errno;
        ownIndex.reset();
        index = nullptr;
        if (!writingPath.empty()) TempFiles::remove(writingPath);
        writingPath.clear();
        throw std::runtime_error(err_fmt("%s: Failed to open output file %s: %s\n", name.c_str(), p, std::strerror(err)));
    }
    path = p;
}

void VCFWriter::writeHeader(VCFHeader* header) {
    if (!header->write(out) || out->error())
        throw std::runtime_error(err_fmt("%s: Failed to write vcf header to file %s, %s\n", name.c_str(), path.c_str(),
                                         out->strerror()));
}

void VCFWriter::setThreadCoop(thread_coop* coop) { cache.setThreadCoop(coop); }

std::unique_ptr<VCFWriter> VCFWriter::createShardWriter() {
    auto w = std::make_unique<VCFWriter>(name);
    w->param = param;
    w->opener = out;
    w->index = index;
    w->shardWriter = true;
    return w;
}

void VCFWriter::beginContig(const char* contig) {
    current.reset(index->newContigIndex(contig));
    current->setStart(outputOffset());
}

void VCFWriter::endContig(Result* r) {
    cache.flush();
    current->finish();
    r->ci = std::move(current);
}

void VCFWriter::close() {
    if (out) {
        if (!shardWriter) merge((Result*)nullptr, (IOHandle*)nullptr);
        cache.flush();
        if (out->close() < 0) {
            std::string err = out->strerror();
            delete out;
            out = nullptr;
            if (!writingPath.empty()) TempFiles::remove(writingPath);
            writingPath.clear();
            throw std::runtime_error(closeFailureText(name, path, err.c_str(), CloseText::Output));
        }
        delete out;
        out = nullptr;
    }
    if (shardWriter) {
        current.reset();
        return;
    }
    // The output is published first, then its index is written to a new file of its own and
    // published beside it: the index records the size and time of the data it describes (an
    // index saved earlier would record those of an older file under the same name, which the
    // reader then refuses), and a link planted under the index name is replaced, not followed.
    // An output whose index cannot be written is taken back.
    std::string indexFile, indexTmp;
    struct RemoveUnpublished {
        std::string& data;
        std::string& index;
        ~RemoveUnpublished() {
            if (!data.empty()) TempFiles::remove(data);
            if (!index.empty()) TempFiles::remove(index);
        }
    } removeUnpublished{writingPath, indexTmp};
    const bool published = !writingPath.empty();
    if (published) {
        try {
            commitFile(writingPath, path);
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(closeFailureText(name, path, e.what(), CloseText::Output));
        }
        writingPath.clear();
    }
    if (index) {
        indexFile = index->indexName(path.c_str());
        const bool local = renamable(indexFile.c_str());
        bool ok = false;
        try {
            if (local) indexTmp = uniqueFileBeside(indexFile, ".tmp_");
            ok = index->save(path.c_str(), (local ? indexTmp : indexFile).c_str());
        } catch (const std::runtime_error&) {
            ownIndex.reset();
            index = nullptr;
            if (published) withdrawFile(path);
            throw;
        }
        ownIndex.reset();
        index = nullptr;
        if (!ok) {
            if (published) withdrawFile(path);
            throw std::runtime_error(err_fmt("%s: failed to save index for file %s\n", name.c_str(), path.c_str()));
        }
    }
    if (!indexTmp.empty()) {
        commitFile(indexTmp, indexFile);
        indexTmp.clear();
    }
}

void VCFWriter::abandon() {
    current.reset();
    if (out) {
        cache.q.clear();
        delete out;
        out = nullptr;
        if (!writingPath.empty()) TempFiles::remove(writingPath);
        writingPath.clear();
    }
    ownIndex.reset();
    index = nullptr;
}

void VCFWriter::mergePart(Result* r, const char* partFile) {
    std::unique_ptr<IOHandle> part(out->open(partFile, "r"));
    if (!part)
        throw std::runtime_error(
            err_fmt("%s: Failed to open temp file %s, %s\n", name.c_str(), partFile, std::strerror(errno)));
    merge(r, part.get());
}

void VCFWriter::merge(Result* r, IOHandle* part) {
    GenomeIndex::ContigIndex* ci = r ? r->ci.get() : nullptr;
    if (!(ci && current && ci->name == current->name)) {
        if (current) {
            if (current->count > 0 || param.partial) {
                current->finish();
                index->addContigIndex(std::move(current));
            } else {
                current.reset();
            }
        }
        if (!ci) return;
        current.reset(index->newContigIndex(ci->name.c_str()));
        current->setStart(outputOffset());
    }
    if (ci->count > 0) copy(part, ci);
}

void VCFWriter::copy(IOHandle* part, GenomeIndex::ContigIndex* ci) {
    BlockMap map;
    int r = out->copy(part, ci->startOffset, ci->endOffset, &map);
    if (r == -1) throw std::runtime_error(err_fmt("%s: Incompatible temp file format\n", name.c_str()));
    if (r == -2) throw std::runtime_error(err_fmt("%s: Failed to read from temp file, %s\n", name.c_str(), part->strerror()));
    if (r < 0)
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
    current->add(*ci, map);
}

// Copies the lines starting with '#' at the head of in and leaves in at the first record.
void VCFWriter::copyHeaderLines(IOHandle* in) {
    char buf[1024];
    bool lineStart = true;
    for (;;) {
        off_t mark = in->seek(0, SEEK_CUR);
        ssize_t n = in->read_until(buf, 1023, '\n');
        if (n <= 0) break;
        if (lineStart && buf[0] != '#') {
            in->seek(mark, SEEK_SET);
            break;
        }
        if (out->write(buf, n) != n)
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(),
                                             out->strerror()));
        lineStart = buf[n - 1] == '\n';
    }
}

void VCFWriter::merge(const char* file) {
    bool empty = outputOffset() == 0;
    std::unique_ptr<GenomeIndex> fileIndex(index->clone());
    if (!fileIndex->load(file))
        throw std::runtime_error(err_fmt("%s: Failed to load index for file %s\n", name.c_str(), file));
    // A file without records adds none, but while nothing has been written its header is taken:
    // a merge of parts that all hold no records still gives a VCF with a header.
    if (fileIndex->total == 0 && !empty) return;
    if (fileIndex->total == 0) {
        std::unique_ptr<IOHandle> in(out->open(file, "r"));
        if (!in) throw std::runtime_error(err_fmt("%s: Failed to open file %s\n", name.c_str(), file));
        copyHeaderLines(in.get());
        return;
    }
    if (index->total == 0) {
        ownIndex.reset(fileIndex->clone());
        index = ownIndex.get();
    }
    std::unique_ptr<IOHandle> in(out->open(file, "r"));
    if (!in) throw std::runtime_error(err_fmt("%s: Failed to open file %s\n", name.c_str(), file));
    if (empty) copyHeaderLines(in.get());
    for (const Contig& c : std::vector<Contig>(fileIndex->contigs)) {
        GenomeIndex::ContigIndex* ci = fileIndex->getContigIndex(c.name);
        if (!ci) continue;
        if (ci->count != 0) {
            // The result only lends the file index's contig index to merge.
            Result tmp;
            tmp.ci.reset(ci);
            try {
                merge(&tmp, in.get());
            } catch (...) {
                (void)tmp.ci.release();
                fileIndex->releaseContigIndex(ci);
                throw;
            }
            (void)tmp.ci.release();
        }
        fileIndex->releaseContigIndex(ci);
    }
}
