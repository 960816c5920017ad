/*
 * Collects VCF lines in memory and spills them to temporary part files as sorted runs. Each added
 * line is copied into a block; once the buffered bytes reach the limit, the records are sorted,
 * written out and recorded as one range of the part, and the memory is freed. Closing spills what
 * is left, so it must follow the last add. A part holds several runs or just one, depending on an
 * environment setting.
 */
#include "readdata/vcf/vcf_line_record_helper.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_temp_name.h"

namespace {

bool oneFilePerWorker() {
    static const bool one = [] {
        // Unset means true. A set value counts as a number, so "0" and text without a leading
        // number both give false.
        const char* v = std::getenv("vcf_merge_one_file_per_worker");
        return !v || std::strtol(v, nullptr, 10) != 0;
    }();
    return one;
}

}  // namespace

VcfLineRecordHelper::VcfLineRecordHelper(const std::string& n, const std::string& f, const std::string& dir, long limit)
    : name(n), file(f), tempDir(dir), limitBytes(limit) {}

VcfLineRecordHelper::~VcfLineRecordHelper() {
    releaseBlocks();
    // After close the handle is null, so finished parts stay on disk.
    if (part) {
        part.reset();
        // A helper destroyed without close (a failed run) leaves no part behind.
        TempFiles::remove(partPath);
    }
}

// Records point into the blocks, so both go together. The block pointer must be cleared too, or
// the next add would write into freed memory.
void VcfLineRecordHelper::releaseBlocks() {
    for (char* b : blocks) std::free(b);
    blocks.clear();
    records.clear();
    bufferedBytes = 0;
    block = nullptr;
    blockUsed = blockBytes = 0;
}

void VcfLineRecordHelper::add(int contig, int pos, const char* line, int len) {
    // A line longer than 1 MiB gets a block of its own size. Full blocks are never moved, so
    // earlier text pointers stay valid.
    if (!block || blockUsed + len + 1 > blockBytes) {
        const long size = std::max<long>(len + 1L, 1048576);
        block = (char*)std::malloc((size_t)size);
        if (!block) throw std::bad_alloc();
        blocks.push_back(block);
        blockUsed = 0;
        blockBytes = size;
    }
    char* copy = block + blockUsed;
    // The byte after the line is copied as well, so line[len] must be the NUL that the strcmp in
    // the record order relies on.
    std::memcpy(copy, line, (size_t)len + 1);
    records.push_back(VcfLineRecord{contig, pos, len, 1, copy});
    blockUsed += len + 1;
    bufferedBytes += len + 1;
    if (bufferedBytes >= limitBytes) sort();
}

void VcfLineRecordHelper::sort() {
    // Without records no part is created and no empty range is recorded.
    if (records.empty()) return;
    if (!part) {
        std::string dir = tempDir;
        if (dir.empty()) {
            const size_t slash = file.find_last_of("/\\");
            dir = slash == std::string::npos ? "." : file.substr(0, slash);
        }
        // The part keeps the output's last four characters, so a ".gz" output gets BGZF parts.
        const size_t keep = file.size() > 4 ? 4 : 0;
        const size_t slash = file.find_last_of("/\\");
        const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
        const std::string stem = base.size() > keep ? base.substr(0, base.size() - keep) : base;
        // For "out/a.vcf.gz" without a tempDir, the directory is "out", the stem "a.vc" and the
        // ending "f.gz".
        partPath = uniqueVcfTempFile(dir, stem, "_", file.substr(file.size() - keep));
        part.reset(IOHandle::create_gz(partPath.c_str(), "wx"));
        if (!part) {
            // errno is saved first because removing the file may change it.
            const int err = errno;
            TempFiles::remove(partPath);
            throw std::runtime_error(
                err_fmt("%s: Cannot not open file %s, %s", name.c_str(), partPath.c_str(), std::strerror(err)));
        }
        rangeStart = 0;
    }
    {
        static TimerStat* timer = getTimer("VcfLineRecordHelper::sort");
        ScopedTimer scoped(timer);
        std::sort(records.begin(), records.end());
    }
    for (const VcfLineRecord& r : records) part->write(r.text, (size_t)r.len);
    part->flush();
    const long end = (long)part->seek(0, SEEK_CUR);
    if (part->error() || end < 0)
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), partPath.c_str(), part->strerror()));
    // Order holds only within one range; the next range of the same part starts a new sorted run.
    parts[partPath].emplace_back(rangeStart, end);
    rangeStart = end;
    if (!oneFilePerWorker()) closePart();
    releaseBlocks();
}

void VcfLineRecordHelper::closePart() {
    if (!part) return;
    const int r = part->close();
    // The message is copied before reset destroys the handle that supplies it.
    const std::string err = part->strerror();
    part.reset();
    rangeStart = 0;
    if (r != 0)
        throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), partPath.c_str(),
                                         err.c_str()));
}

void VcfLineRecordHelper::close() {
    sort();
    closePart();
}
