#include "algo/sv/sv_realign_coverage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"

namespace {

// A contig name that would name a file outside the pileup's directory, or a hidden one.
bool unsafeContigName(const std::string& contig) {
    return contig.empty() || contig[0] == '.' || contig.find('/') != std::string::npos ||
           contig.find('\0') != std::string::npos;
}

[[noreturn]] void failProcessing(const std::string& path, int e) {
    throw std::runtime_error(err_fmt("Failed to process coverage file %s: %s\n", path.c_str(), std::strerror(e)));
}

}  // namespace

CoverageFile& openCoverage(CoverageFiles& files, const std::string& name, const std::string& contig) {
    auto it = files.find(contig);
    if (it != files.end()) return it->second;
    CoverageFile entry;
    if (unsafeContigName(contig)) {
        std::fprintf(stderr, "Warning: no coverage file for contig '%s' of %s: the name cannot be a file name\n",
                     contig.c_str(), name.c_str());
        return files.emplace(contig, std::move(entry)).first->second;
    }
    entry.path = name + "_" + contig + ".bpu";
    // O_NOFOLLOW is not used: a pileup directory may well hold links to the real files.
    const int fd = ::open(entry.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        if (errno != ENOENT) failProcessing(entry.path, errno);
        return files.emplace(contig, std::move(entry)).first->second;
    }
    struct stat st;
    int statError = ::fstat(fd, &st) != 0 ? errno : 0;
    if (!statError && !S_ISREG(st.st_mode)) statError = EINVAL;  // a directory or device holds no depths
    if (statError) {
        ::close(fd);
        failProcessing(entry.path, statError);
    }
    entry.file = ::fdopen(fd, "rb");
    if (!entry.file) {
        const int e = errno;
        ::close(fd);
        failProcessing(entry.path, e);
    }
    if (std::fseek(entry.file, 0, SEEK_END) != 0) {
        const int e = errno;
        std::fclose(entry.file);
        failProcessing(entry.path, e);
    }
    const long end = std::ftell(entry.file);
    if (end < 0) {
        const int e = errno;
        std::fclose(entry.file);
        failProcessing(entry.path, e);
    }
    entry.size = (uint64_t)end;
    return files.emplace(contig, std::move(entry)).first->second;
}

float meanCoverage(CoverageFiles& files, const std::string& name, uint32_t from, uint32_t to,
                   const std::string& contig) {
    // Position 0 does not exist (the file starts at position 1): a window at the contig's start
    // begins there.
    from = std::max<uint32_t>(from, 1);
    CoverageFile& e = openCoverage(files, name, contig);
    const uint64_t N = e.size / 4;
    if (!e.file || from >= N || from >= to) return 0.0f;
    const uint64_t n = std::min<uint64_t>(N, to) - from;
    // Read straight from the descriptor: a stdio buffer could still hold bytes of a file that has
    // since been cut short, and a truncated file must be reported, not read as it was.
    std::vector<unsigned char> bytes(4 * n);
    const off_t start = (off_t)(4 * (uint64_t)(from - 1));
    size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t r = ::pread(::fileno(e.file), bytes.data() + got, bytes.size() - got, start + (off_t)got);
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) failProcessing(e.path, errno);
        if (r == 0) break;
        got += (size_t)r;
    }
    if (got < bytes.size())
        throw std::runtime_error(err_fmt("Failed to read coverage file %s, corrupted/truncated file at offset %ld\n",
                                         e.path.c_str(), (long)(start + (off_t)got)));
    uint32_t sum = 0;  // wraps, as the depths are summed as 32-bit values
    for (uint64_t i = 0; i < n; ++i) {
        const unsigned char* b = &bytes[4 * i];
        sum += (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
    }
    return (float)sum / (float)(to - from);
}

CoveragePileups::CoveragePileups(std::vector<std::string> names) : names_(std::move(names)), files_(names_.size()) {}

CoveragePileups::~CoveragePileups() { close(); }

std::vector<float> CoveragePileups::coverage(uint32_t a, uint32_t b, const std::string& contig,
                                             const std::string& otherContig) {
    std::vector<float> out(names_.size(), -1.0f);
    if (otherContig != contig && otherContig != "=") return out;
    for (size_t k = 0; k < names_.size(); ++k)
        out[k] = meanCoverage(files_[k], names_[k], std::min(a, b), std::max(a, b), contig);
    return out;
}

void CoveragePileups::close() {
    for (CoverageFiles& files : files_) {
        for (auto& [contig, f] : files) {
            if (f.file) std::fclose(f.file);
            f.file = nullptr;
        }
        files.clear();
    }
}

float coverageRatio(const std::vector<float>& coverage) {
    return coverage.size() == 2 ? coverage[1] / coverage[0] : -1.0f;
}
