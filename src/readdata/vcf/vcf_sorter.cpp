/*
 * Sorts VCF text that may be too large for memory. Incoming lines are spread over groups of
 * neighbouring contigs and written to temporary chunk files of limited length. The final merge
 * sorts each chunk in memory, merges the chunks of a group into one file, and appends the group
 * files to the output in contig order, on a thread pool if one is set. The list of groups doubles
 * as the state: once it is empty the merge has run, and file input is refused. Input that failed
 * part way marks the sorter, so that its destructor does not merge.
 */
#include "readdata/vcf/vcf_sorter.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <future>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_temp_name.h"
#include "readdata/vcf/vcf_writer.h"

namespace {

// One line of a stdio stream, whole, into buf (NUL-terminated); its length, or -1 at the end.
long readLine(FILE* f, std::vector<char>& buf) {
    // Each fgets continues at the NUL left by the one before. A 4096-byte buffer takes 4095 bytes
    // of a longer line, doubles to 8192, and reading goes on at offset 4095.
    if (buf.empty()) buf.resize(4096);
    size_t have = 0;
    for (;;) {
        if (!std::fgets(buf.data() + have, (int)std::min<size_t>(buf.size() - have, 1 << 30), f)) break;
        have += std::strlen(buf.data() + have);
        if (have > 0 && buf[have - 1] == '\n') break;
        // A last line without a newline also gets here: the next fgets finds the end of the file,
        // leaves the buffer alone, and the line is returned as it is.
        if (have + 1 < buf.size()) continue;  // a NUL byte inside the line; read on
        buf.resize(buf.size() * 2);
    }
    // A read error can end the loop like the end of the file, so callers have to ask ferror
    // afterwards.
    return have == 0 ? -1 : (long)have;
}

}  // namespace

VcfSorter::VcfSorter(const std::string& n, const std::vector<Contig>* c, const std::string& out, int lines, int g)
    : name(n), contigs(c), output(out), contigIndex(makeVcfContigMap(*c)), maxLines(lines < 1 ? 1 : lines) {
    if (g < 1) g = 1;
    const size_t count = contigs->size();
    // Contigs are dealt out in runs, the first r groups taking one more. With 10 contigs and 4
    // groups, q is 2 and r is 2, so the groups hold 3, 3, 2 and 2. As each run is contiguous,
    // appending the groups in order gives the contig order of the whole output. With fewer contigs
    // than groups, the last groups stay empty.
    const size_t q = count / (size_t)g, r = count % (size_t)g;
    contigGroup.reserve(count);
    for (size_t grp = 0; grp < (size_t)g; ++grp)
        for (size_t k = 0; k < q + (grp < r ? 1 : 0); ++k) contigGroup.push_back((int)grp);
    groups.resize((size_t)g);
}

VcfSorter::~VcfSorter() {
    // Lines were lost, or the sorter goes while an exception unwinds: merging now would publish
    // an output that looks whole but is not.
    if (!lostLines && std::uncaught_exceptions() == 0) {
        // A destructor must not throw, so a failure here is swallowed. Callers who need to know
        // whether the output was written call finish themselves.
        try {
            finish();
        } catch (const std::exception&) {
        }
    }
    removeTemporaries();
}

void VcfSorter::removeTemporaries() {
    for (auto& list : groups)
        for (Chunk& c : list) {
            if (c.file) std::fclose(c.file);
            c.file = nullptr;
            // sortGroup empties the path of a chunk it has removed, so only the files still left
            // are handled here.
            if (!c.path.empty()) TempFiles::remove(c.path);
        }
}

void VcfSorter::setHeader(const VCFHeader& h) { header = std::make_unique<VCFHeader>(h); }

// Lines with '#', without a tab or of an unknown contig are dropped silently. The groups must
// still exist, which is why the file readers check for that before they start.
void VcfSorter::addLine(const char* text, long n) {
    if (text[0] == '#') return;
    const char* tab = (const char*)std::memchr(text, '\t', (size_t)n);
    if (!tab) return;
    const int index = lookupVcfContig(contigIndex, text, tab);
    if (index < 0 || index >= (int)contigGroup.size()) return;
    const int g = contigGroup[(size_t)index];
    std::vector<Chunk>& list = groups[(size_t)g];
    if (list.empty()) list.emplace_back();
    // Closing the full chunk before starting another keeps at most one file open per group.
    if (list.back().lines >= maxLines) {
        Chunk& full = list.back();
        const int r = std::fclose(full.file);
        full.file = nullptr;
        // fclose flushes the last buffered lines, so its failure means lines were lost even though
        // each fwrite succeeded.
        if (r != 0) throw closeFailure(name, full.path, errno);
        list.emplace_back();
    }
    // Looked up again, because emplace_back may have moved the chunks.
    Chunk& chunk = list.back();
    // Files are created on the first line, so a group that gets none leaves no file behind. Group
    // 3's first chunk has "_tmp_3_0_" in its name.
    if (!chunk.file) {
        chunk.path = uniqueVcfTempFile(tempDir, output,
                                       "_tmp_" + std::to_string(g) + "_" + std::to_string(list.size() - 1) + "_", "");
        chunk.file = fopenCreatedFile(chunk.path);
        if (!chunk.file)
            throw std::runtime_error(err_fmt("%s: Cannot not open file %s, %s", name.c_str(), chunk.path.c_str(),
                                             std::strerror(errno)));
    }
    if (std::fwrite(text, 1, (size_t)n, chunk.file) != (size_t)n)
        throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), chunk.path.c_str(),
                                         std::strerror(errno)));
    ++chunk.lines;
}

// A file cut short ends inside a line: its last header line or record would be taken half, or
// dropped. The samples are the header's: a file naming others would put its sample columns under
// the first file's names.
void VcfSorter::checkLine(const char* source, long lineNumber, const char* text, long n) {
    if (text[n - 1] != '\n')
        throw std::runtime_error(err_fmt("%s: File %s is cut short: its line %ld ends without a newline\n",
                                         name.c_str(), source, lineNumber));
    // Runs before the line is handed to addLine, while the input's own name and line number are
    // still known.
    if (text[0] != '#') checkPosition(source, lineNumber, text, n);
    if (n < 6 || std::strncmp(text, "#CHROM", 6) != 0) return;
    const std::string columns(text, (size_t)n);
    // The first column line seen becomes the reference, and later ones must match it byte for
    // byte. A file with no such line passes here.
    if (columnLine.empty()) {
        columnLine = columns;
        columnSource = source;
    } else if (columns != columnLine) {
        throw std::runtime_error(err_fmt("%s: The #CHROM line of file %s (line %ld) names other columns or samples "
                                         "than that of file %s\n",
                                         name.c_str(), source, lineNumber, columnSource.c_str()));
    }
}

// A position past what a record holds would be refused only when the sorted runs are read back,
// under the name of a temporary file.
void VcfSorter::checkPosition(const char* source, long lineNumber, const char* text, long n) {
    const char* tab = (const char*)std::memchr(text, '\t', (size_t)n);
    // Lines of contigs outside the run are dropped whatever they hold.
    if (!tab || lookupVcfContig(contigIndex, text, tab) < 0) return;
    const char* p = tab + 1;
    const char* end = text + n;
    uint64_t pos = 0;
    // Stopping at the first digit that passes the limit keeps the sum from overflowing, however
    // long the number is. Text that does not start with a digit leaves pos at 0 and is let
    // through.
    for (; p < end && *p >= '0' && *p <= '9'; ++p) {
        pos = pos * 10 + (uint64_t)(*p - '0');
        if (pos > kMaxVcfPosition) break;
    }
    if (pos <= kMaxVcfPosition) return;
    // The loop may have stopped inside the number; the message shows all its digits.
    const char* digitsEnd = p;
    while (digitsEnd < end && *digitsEnd >= '0' && *digitsEnd <= '9') ++digitsEnd;
    throw std::runtime_error(err_fmt("%s: File %s, line %ld: position %.*s of contig %.*s is past %ld, the largest "
                                     "position supported\n",
                                     name.c_str(), source, lineNumber, (int)(digitsEnd - tab - 1), tab + 1,
                                     (int)(tab - text), text, (long)kMaxVcfPosition));
}

// The stream stays the caller's to close.
void VcfSorter::addFile(FILE* f) { addStream(f, "(stream)"); }

void VcfSorter::addStream(FILE* f, const char* source) {
    if (groups.empty()) throw std::logic_error(name + ": lines added after the merge");
    try {
        long n, lineNumber = 0;
        while ((n = readLine(f, line)) >= 0) {
            checkLine(source, ++lineNumber, line.data(), n);
            addLine(line.data(), n);
        }
        if (std::ferror(f))
            throw std::runtime_error(err_fmt("%s: Failed to read: %s\n", name.c_str(), std::strerror(errno)));
    } catch (...) {
        // From here the chunks hold only part of the input, so the destructor must not merge them.
        lostLines = true;
        throw;
    }
}

void VcfSorter::addFile(const char* path) {
    if (GenomeIndex::isCompressedName(path)) {
        // Compressed inputs are read through the BGZF reader.
        if (groups.empty()) throw std::logic_error(name + ": lines added after the merge");
        std::unique_ptr<IOHandle> in(IOHandle::create_gz(path, "r"));
        if (!in)
            throw std::runtime_error(err_fmt("%s: Cannot not open file %s, %s", name.c_str(), path, std::strerror(errno)));
        try {
            long n, lineNumber = 0;
            while ((n = readWholeLine(in.get(), line)) > 0) {
                checkLine(path, ++lineNumber, line.data(), n);
                addLine(line.data(), n);
            }
            // The loop ends the same way on a failure as at the end of the file; this tells the
            // two apart.
            if (n < 0 || in->error())
                throw std::runtime_error(err_fmt("%s: Failed to read file %s: %s\n", name.c_str(), path, in->strerror()));
        } catch (...) {
            lostLines = true;
            throw;
        }
        return;
    }
    FILE* f = std::fopen(path, "r");
    if (!f) throw std::runtime_error(err_fmt("%s: Cannot not open file %s, %s", name.c_str(), path, std::strerror(errno)));
    try {
        addStream(f, path);
    } catch (...) {
        std::fclose(f);
        throw;
    }
    std::fclose(f);
}

void VcfSorter::finish() {
    // merge clears the groups whether it succeeds or throws, so a second call, or the destructor
    // after an explicit one, does not merge again.
    if (!groups.empty()) merge();
    header.reset();
}

void VcfSorter::merge() {
    static TimerStat* timer = getTimer("vcfmerge");
    ScopedTimer scoped(timer);
    VCFWriter writer(name);
    try {
        writer.open(output.c_str());
        writer.index->setContigs(*contigs);
        if (header) {
            writer.writeHeader(header.get());
        } else {
            VCFHeader fresh;
            for (const Contig& c : *contigs)
                fresh.addDef("contig", c.name, "length", std::to_string(c.length).c_str(), "assembly", "unknown",
                             nullptr);
            writer.writeHeader(&fresh);
        }
        for (auto& list : groups)
            for (Chunk& c : list) {
                if (!c.file) continue;
                // sortChunk reopens the chunks by path, so what stdio still buffers must reach the
                // files first.
                const int r = std::fclose(c.file);
                c.file = nullptr;
                if (r != 0) throw closeFailure("", c.path, errno);
            }
        {
            std::lock_guard<std::mutex> lock(mutex);
            // Set before a group starts, since sortGroup waits on turn and reads failed.
            turn = 0;
            failed = false;
        }
        if (coop) {
            std::vector<std::future<void>> futures;
            // Tasks are queued in group order, as sortGroup blocks its thread until the earlier
            // groups have had their turn. Each task takes ownership of its Data.
            for (size_t j = 0; j < groups.size(); ++j) {
                auto* d = new Data;
                d->group = (int)j;
                d->writer = &writer;
                thread_coop::task_type task([this, d] { sortGroup(d); });
                futures.push_back(task.get_future());
                coop->enqueue(std::move(task));
            }
            coop->wait_all(futures.begin(), futures.end());
        } else {
            // One after another, each group finds its turn already reached and does not wait. An
            // exception ends the loop at once, and the handler below removes the chunks of the
            // remaining groups.
            for (size_t j = 0; j < groups.size(); ++j) {
                auto* d = new Data;
                d->group = (int)j;
                d->writer = &writer;
                sortGroup(d);
            }
        }
        // Inside the try, so that a failure while closing also abandons the output.
        writer.close();
    } catch (...) {
        abandonVcfWriter(writer);
        removeTemporaries();
        groups.clear();
        throw;
    }
    removeTemporaries();
    groups.clear();
}

// Sorts one chunk in memory and writes it back under the same path. The whole chunk is held at
// once, so maxLines bounds the number of lines each running task keeps.
void VcfSorter::sortChunk(const Chunk& chunk) {
    FILE* f = std::fopen(chunk.path.c_str(), "r");
    if (!f)
        throw std::invalid_argument(
            err_fmt("%s: Cannot not open file %s, %s", name.c_str(), chunk.path.c_str(), std::strerror(errno)));
    // Lines are packed into blocks of VCF_MAX_LEN bytes; a longer line gets a block of its own.
    const long blockSize = vcfMaxLen();
    // The vector may move its pointers as it grows, but the blocks stay where they are, so the
    // records' text pointers remain valid.
    std::vector<std::unique_ptr<char[]>> blocks;
    long blockUsed = 0, blockBytes = 0;
    std::vector<VcfLineRecord> records;
    records.reserve((size_t)chunk.lines);
    std::vector<char> buf;
    long n;
    try {
        while ((n = readLine(f, buf)) >= 0) {
            if (buf[0] == '#') continue;
            // With blocks of 100 bytes, a line of 60 leaves 40, so one of 50 opens a new block. A
            // block made for an overlong line is full at once, and the next line starts another.
            if (blocks.empty() || blockUsed + n + 1 > blockBytes) {
                blockBytes = std::max(blockSize, n + 1);
                blocks.emplace_back(new char[(size_t)blockBytes]);
                blockUsed = 0;
            }
            char* copy = blocks.back().get() + blockUsed;
            std::memcpy(copy, buf.data(), (size_t)n + 1);
            blockUsed += n + 1;
            const char* tab = (const char*)std::memchr(copy, '\t', (size_t)n);
            if (!tab) throw std::runtime_error(err_fmt("%s: %s is corrupted", name.c_str(), chunk.path.c_str()));
            const int index = lookupVcfContig(contigIndex, copy, tab);
            if (index < 0) continue;
            const long pos = std::strtol(tab + 1, nullptr, 10);
            // The clamp keeps the narrowing to int from wrapping. The span is a fixed 1, as only
            // text and len are used once the records are sorted.
            records.push_back(VcfLineRecord{index, (int)std::clamp<long>(pos, INT32_MIN, INT32_MAX), (int)n, 1, copy});
        }
        // Asked before fclose, after which the stream may not be touched. Setting f to null keeps
        // the handler below from closing it twice.
        const bool readFailed = std::ferror(f);
        std::fclose(f);
        f = nullptr;
        if (readFailed)
            throw std::runtime_error(err_fmt("%s: Failed to read file %s: %s\n", name.c_str(), chunk.path.c_str(),
                                             std::strerror(errno)));
    } catch (...) {
        if (f) std::fclose(f);
        throw;
    }
    std::sort(records.begin(), records.end());
    f = fopenCreatedFile(chunk.path);
    if (!f)
        throw std::invalid_argument(
            err_fmt("%s: Cannot not open file %s, %s", name.c_str(), chunk.path.c_str(), std::strerror(errno)));
    bool ok = true;
    for (const VcfLineRecord& r : records)
        if (std::fwrite(r.text, 1, (size_t)r.len, f) != (size_t)r.len) {
            ok = false;
            break;
        }
    // Saved at once, as the fclose below may change errno before the message is built.
    const int err = errno;
    if (!ok) {
        std::fclose(f);
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), chunk.path.c_str(), std::strerror(err)));
    }
    if (std::fclose(f) != 0) throw closeFailure(name, chunk.path, errno);
}

// Runs once per group, possibly on several threads. It uses only its own group's chunks without a
// lock; turn, failed and the output writer are touched under the mutex.
void VcfSorter::sortGroup(Data* item) {
    std::unique_ptr<Data> data(item);
    const int g = data->group;
    std::vector<Chunk>& chunks = groups[(size_t)g];
    const bool compressed = GenomeIndex::isCompressedName(output.c_str());
    const char* indexSuffix = compressed ? ".tbi" : ".idx";
    std::string groupFile;
    // Kept rather than thrown, because the group must still take its turn before it may leave.
    std::exception_ptr failure;
    long total = 0;
    try {
        std::vector<std::string> paths;
        for (const Chunk& c : chunks) {
            sortChunk(c);
            paths.push_back(c.path);
            total += c.lines;
        }
        // A group without lines makes no file, but still goes through the turn below.
        if (total > 0) {
            // In the output's own form, so that the append copies it as it is: BGZF with its .tbi
            // (whole blocks copied, nothing compressed twice), or plain text with its .idx.
            groupFile = uniqueVcfTempFile(tempDir, output, "_tmp_" + std::to_string(g) + "_", compressed ? ".gz" : "");
            TempFiles::add(groupFile + indexSuffix);
            mergeVcfFiles(name, contigs, paths, groupFile.c_str(), nullptr, 0, nullptr);
        }
    } catch (...) {
        failure = std::current_exception();
    }
    // The group file now holds these lines, so their disk space is given back before the wait for
    // the turn.
    for (Chunk& c : chunks) {
        TempFiles::remove(c.path);
        c.path.clear();
    }
    // Whether it succeeded or not, the group takes its turn and passes it on, so no later group
    // waits forever and the output writer is used by one group at a time, in group order.
    {
        std::unique_lock<std::mutex> lock(mutex);
        // If group 2 is ready first, it sleeps until groups 0 and 1 have raised turn to 2.
        cond.wait(lock, [&] { return turn >= g; });
        if (failure) failed = true;
        // After one failure the later groups append nothing, as the output would miss a stretch in
        // the middle.
        if (!failed && total > 0) {
            try {
                data->writer->merge(groupFile.c_str());
            } catch (...) {
                failed = true;
                failure = std::current_exception();
            }
        }
        ++turn;
        // All waiters are woken, as each waits for a different turn and a single wake-up might
        // reach the wrong one.
        cond.notify_all();
    }
    if (!groupFile.empty()) {
        TempFiles::remove(groupFile);
        TempFiles::remove(groupFile + indexSuffix);
    }
    // Thrown only after the turn was passed on and the temporary files were removed.
    if (failure) std::rethrow_exception(failure);
}

void sortVcfFiles(const std::string& name, const std::vector<Contig>* contigs, const std::vector<std::string>& files,
                  const char* output, const std::string& tempDir, VCFHeader* header, thread_coop* coop, int maxLines) {
    VcfSorter sorter(name, contigs, output, maxLines, 256);
    VCFHeader first;
    if (!header) {
        // Without a header from the caller, the first file supplies it, so at least one input is
        // needed.
        if (files.empty()) throw std::invalid_argument(name + ": no header and no input to read one from");
        readVcfHeader(files[0].c_str(), &first);
    }
    sorter.setHeader(header ? *header : first);
    // Set before the first addFile, because the chunk files are named from it as lines arrive.
    sorter.tempDir = tempDir;
    sorter.coop = coop;
    for (size_t i = 0; i < files.size(); ++i) {
        sorter.addFile(files[i].c_str());
        // The header written is the first file's: one cut before its column line is no header.
        if (i == 0 && !header && !sorter.sawColumnLine())
            throw std::runtime_error(err_fmt("%s: File %s has no #CHROM line: its header is cut short or missing\n",
                                             name.c_str(), files[0].c_str()));
    }
    // Called explicitly so that a merge error reaches the caller; the destructor would swallow it.
    sorter.finish();
}

void sortVcfFiles(const std::string& name, const std::vector<Contig>* contigs, const std::vector<std::string>& files,
                  const char* output, const std::string& tempDir, VCFHeader* header, thread_coop* coop) {
    // Up to a million lines go into each chunk, and sortChunk holds that many in memory at a time.
    sortVcfFiles(name, contigs, files, output, tempDir, header, coop, 1000000);
}
