#include "readdata/vcf/index_vcf_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/gzip_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

bool hasGzExtension(const char* path) {
    const char* base = std::strrchr(path, '/');
    base = base ? base + 1 : path;
    const char* dot = std::strrchr(base, '.');
    return dot && std::strcmp(dot + 1, "gz") == 0;
}

bool sameFile(const char* a, const char* b) {
    if (std::strcmp(a, b) == 0) return true;
    struct stat sa, sb;
    return ::stat(a, &sa) == 0 && ::stat(b, &sb) == 0 && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

// Files of this run that are not published yet; removed unless the run completes.
struct Unpublished {
    std::string data, index;
    ~Unpublished() {
        if (!data.empty()) TempFiles::remove(data);
        if (!index.empty()) TempFiles::remove(index);
    }
};

// The end of a record: INFO's END value when it has one (the key at INFO's start or after a ';'),
// else start + the length of REF. Read the way the VCF reader reads it, so that both agree.
uint32_t recordEnd(uint32_t start, size_t refLength, const char* info, const char* infoEnd) {
    for (const char* s = info; s + 4 <= infoEnd; ++s) {
        s = static_cast<const char*>(memmem(s, (size_t)(infoEnd - s), "END=", 4));
        if (!s) break;
        if (s == info || s[-1] == ';') {
            long v = std::strtol(s + 4, nullptr, 10);
            return v < 0 ? 0 : v > (long)UINT32_MAX ? UINT32_MAX : (uint32_t)v;
        }
    }
    const uint64_t e = (uint64_t)start + refLength;
    return e > UINT32_MAX ? UINT32_MAX : (uint32_t)e;
}

// A pool of one worker for the output's compression, taken down when the copy is over.
struct OwnCompressor {
    std::unique_ptr<thread_coop> pool;
    // Null when the system refuses the thread: then the caller's thread compresses too.
    thread_coop* start() {
        pool = std::make_unique<thread_coop>();
        try {
            pool->start_workers(1);
        } catch (const std::system_error&) {
            pool.reset();
        }
        return pool.get();
    }
    ~OwnCompressor() {
        if (pool) pool->shutdown();
    }
};

}  // namespace

void indexVcfFile(const VcfIndexOptions& opts, const char* input, const char* output) {
    const char* name = opts.name.c_str();
    const bool fromStdin = std::strcmp(input, "-") == 0;
    if (fromStdin && !output) throw std::invalid_argument(err_fmt("%s: Indexing of stdin not supported\n", name));
    if (output && std::strcmp(output, "-") == 0)
        throw std::invalid_argument(err_fmt("%s: Output to stdout not supported\n", name));
    if (output && !fromStdin && sameFile(input, output))
        throw std::invalid_argument(err_fmt("%s: Output file %s is the input file\n", name, output));

    Unpublished unpublished;
    // A BGZF copy without pool workers (one thread) still compresses on a thread of its own: the
    // caller's thread reads, scans and indexes the lines while one worker compresses and writes
    // the blocks. Declared before the output, so that the output's blocks in flight are all
    // written before the worker goes.
    OwnCompressor compressor;
    std::unique_ptr<IOHandle> out;
    std::string target;  // where the output is written until it is complete
    if (output) {
        const std::string final = output;
        const bool remote = final.find("://") != std::string::npos;
        if (!remote && !isDeviceOrPipe(final)) {
            try {
                unpublished.data = createUniqueFile(final + ".writing", hasGzExtension(output) ? ".gz" : "");
            } catch (const std::runtime_error&) {
                throw std::runtime_error(
                    err_fmt("%s: Failed to create file %s, %s\n", name, output, std::strerror(errno)));
            }
            target = unpublished.data;
        } else {
            target = final;
        }
        out.reset(IOHandle::create_gz(target.c_str(), unpublished.data.empty() ? "w" : "wx"));
        if (!out) throw std::runtime_error(err_fmt("%s: Failed to create file %s, %s\n", name, output, std::strerror(errno)));
    }

    std::unique_ptr<IOHandle> in;
    if (fromStdin) {
        int fd = ::dup(0);
        if (fd >= 0) in = std::make_unique<POSIXIOHandle>(fd, false);
        if (!in || in->error())
            throw std::runtime_error(err_fmt("%s: Failed to open file %s, %s\n", name, input, std::strerror(errno)));
    } else {
        IOHandle* raw = IOHandle::create(input, "r");
        if (!raw)
            throw std::runtime_error(
                err_fmt("%s: Failed to open file %s, %s\n", name, input, IOHandle::openErrorText(errno)));
        in.reset(raw);
    }
    if (hasGzExtension(input)) {
        // Copying only decompresses; indexing in place needs the BGZF virtual offsets.
        if (output)
            in.reset(new GzipHandle(in.release(), -1));
        else
            in.reset(new BGZFHandle(in.release(), 0));
    }

    GenomeIndex::Param param;
    param.format = "vcf";
    std::unique_ptr<GenomeIndex> index(output ? GenomeIndex::createForOutput(output, param)
                                              : GenomeIndex::create(input, param));
    std::unique_ptr<GenomeIndex::ContigIndex> current;
    IOHandle* outRaw = out.get();
    VCFWriter::AsyncIndexCache cache;
    cache.out = &outRaw;
    cache.ci = &current;
    // On a failure the output goes first: finishing it reports its blocks in flight to the cache,
    // which must still be there.
    struct CloseFirst {
        std::unique_ptr<IOHandle>& out;
        ~CloseFirst() { out.reset(); }
    } closeFirst{out};
    if (output) {
        thread_coop* coop = opts.coop;
        auto* bgzf = dynamic_cast<BGZFHandle*>(out.get());
        if (bgzf && !hasWorkers(coop)) {
            if (thread_coop* own = compressor.start()) {
                coop = own;
                bgzf->setOwnerCompresses(false);
            }
        }
        if (coop) cache.setThreadCoop(coop);
    }

    VCFHeader header;
    if (!output) {
        header.read(in.get());
        if (in->seek(0, SEEK_SET) < 0)
            throw std::runtime_error(err_fmt("%s: Failed to read from file %s, %s\n", name, input, in->strerror()));
    }

    auto readFail = [&]() {
        return std::runtime_error(err_fmt("%s: Failed to read from file %s, %s\n", name, input, in->strerror()));
    };
    auto writeFail = [&]() {
        return std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", name, output, out->strerror()));
    };
    std::vector<char> piece(65536);
    std::string line;
    int lineNo = 0;
    bool first = true;
    int64_t lastStart = -1;
    off_t lineStart = output ? 0 : in->seek(0, SEEK_CUR);
    for (;;) {
        // One whole line, however long.
        line.clear();
        for (;;) {
            ssize_t n = in->read_until(piece.data(), piece.size(), '\n');
            if (n < 0) throw readFail();
            if (n == 0) break;
            line.append(piece.data(), (size_t)n);
            if (piece[(size_t)n - 1] == '\n') break;
        }
        if (line.empty()) break;
        ++lineNo;
        const off_t lineEnd = output ? 0 : in->seek(0, SEEK_CUR);
        if (line[0] == '#') {
            if (out && out->write(line.data(), line.size()) != (ssize_t)line.size()) throw writeFail();
            lineStart = lineEnd;
            continue;
        }
        size_t textEnd = line.size();
        while (textEnd > 0 && (line[textEnd - 1] == '\n' || line[textEnd - 1] == '\r')) --textEnd;
        // Fields CHROM .. INFO; INFO runs to the next tab or the end of the text.
        size_t bounds[9];
        int fields = 0;
        size_t p = 0;
        bounds[0] = 0;
        while (fields < 8) {
            size_t tab = line.find('\t', p);
            if (tab == std::string::npos || tab > textEnd) tab = textEnd;
            bounds[++fields] = tab;
            if (tab == textEnd) break;
            p = tab + 1;
        }
        if (fields < 4) throw std::runtime_error(err_fmt("%s: Too few fields at line %d\n", name, lineNo));
        const std::string chrom = line.substr(0, bounds[1]);
        const std::string posText = line.substr(bounds[1] + 1, bounds[2] - bounds[1] - 1);
        char* e;
        errno = 0;
        long posValue = std::strtol(posText.c_str(), &e, 10);
        if (posText.empty() || *e || errno || posValue < 1 || posValue > (long)INT32_MAX)
            throw std::runtime_error(
                err_fmt("%s: Invalid position '%s' at line %d\n", name, posText.c_str(), lineNo));
        const uint32_t start = (uint32_t)(posValue - 1);
        const size_t refLength = bounds[4] - bounds[3] - 1;
        const char* infoBegin = fields >= 8 ? line.data() + bounds[7] + 1 : line.data() + textEnd;
        const char* infoEnd = fields >= 8 ? line.data() + bounds[8] : line.data() + textEnd;
        const uint32_t end = recordEnd(start, refLength, infoBegin, infoEnd);

        if (first || chrom != current->name) {
            if (first) {
                first = false;
                if (output) {
                    // The contig list comes from the header just copied to the output.
                    if (out->flush() < 0) throw writeFail();
                    std::unique_ptr<IOHandle> back(IOHandle::create_gz(target.c_str(), "r"));
                    if (back) header.read(back.get());
                }
                const auto groups = header.getContigs();
                for (const auto& [assembly, list] : groups) {
                    bool has = false;
                    for (const Contig& c : list) has = has || chrom == c.name;
                    if (has) {
                        index->setContigs(list);
                        break;
                    }
                }
            } else {
                cache.flush();
                current->finish();
                index->addContigIndex(std::move(current));
            }
            if (index->getContigIndex(chrom.c_str()))
                throw std::runtime_error(err_fmt("%s: Input file %s is not sorted at line %d (%s:%s)\n", name, input,
                                                 lineNo, chrom.c_str(), posText.c_str()));
            current.reset(index->newContigIndex(chrom.c_str()));
            current->setStart(output ? out->seek(0, SEEK_CUR) : lineStart);
            lastStart = -1;
        }
        if (out && out->write(line.data(), line.size()) != (ssize_t)line.size()) throw writeFail();
        if (start < end) {
            if ((int64_t)start < lastStart)
                throw std::runtime_error(err_fmt("%s: Input file %s is not sorted at line %d (%s:%d)\n", name, input,
                                                 lineNo, current->name.c_str(), (int)start + 1));
            lastStart = start;
            if (output)
                cache.add(start, end);
            else
                current->add(start, end, lineEnd);
        }
        lineStart = lineEnd;
    }
    if (in->error()) throw readFail();
    if (current) {
        cache.flush();
        current->finish();
        index->addContigIndex(std::move(current));
    }
    if (out) {
        if (out->close() < 0) throw writeFail();
        out.reset();
        outRaw = nullptr;
    }
    const char* datafile = output ? output : input;
    const std::string indexFile = index->indexName(datafile);
    const bool localIndex = indexFile.find("://") == std::string::npos && !isDeviceOrPipe(indexFile);
    if (localIndex) unpublished.index = uniqueFileBeside(indexFile, ".tmp_");
    // The data is published first: the index records its size and time. An output whose index
    // cannot be written is taken back.
    bool published = false;
    if (!unpublished.data.empty()) {
        commitFile(unpublished.data, output);
        unpublished.data.clear();
        published = true;
    }
    if (!index->save(datafile, localIndex ? unpublished.index.c_str() : indexFile.c_str())) {
        if (published) withdrawFile(output);
        throw std::runtime_error(err_fmt("%s: Failed to save index", name));
    }
    if (localIndex) {
        commitFile(unpublished.index, indexFile);
        unpublished.index.clear();
    }
}
