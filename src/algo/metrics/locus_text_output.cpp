/*
 * Puts the shards' lines into one descriptor in shard order. The mutex guards only holder and
 * lastMerged; bytes are written without it, since either the claim or the merge turn already gives
 * one thread sole use of the descriptor. A shard ends through mergePart or mergeWritten, and both
 * advance lastMerged, which lets the next shard claim.
 */
#include "algo/metrics/locus_text_output.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "base/err_fmt.h"

LocusTextOutput::LocusTextOutput(std::string name_, std::string path_, int fd_)
    : name(std::move(name_)), path(std::move(path_)), fd(fd_) {}

bool LocusTextOutput::claim(int shardNumber) {
    std::lock_guard<std::mutex> lock(mutex);
    // With lastMerged at 4 only shard 5 gets the output; at the start, with -1, only shard 0 does.
    if (holder >= 0 || shardNumber != lastMerged + 1) return false;
    holder = shardNumber;
    return true;
}

void LocusTextOutput::write(const char* data, size_t n) {
    while (n > 0) {
        const ssize_t w = ::write(fd, data, n);
        if (w < 0 && errno == EINTR) continue;
        // Zero bytes for a non-empty request sets no errno, so it is reported as EIO instead of
        // looping forever.
        if (w <= 0)
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(),
                                             std::strerror(w < 0 ? errno : EIO)));
        data += w;
        n -= (size_t)w;
    }
}

void LocusTextOutput::appendFile(const std::string& part) {
    const int in = ::open(part.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        throw std::runtime_error(err_fmt("%s: cannot open file %s, %s\n", name.c_str(), part.c_str(), std::strerror(errno)));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{in};
    auto readFailed = [&] {
        throw std::runtime_error(
            err_fmt("%s: Failed to read file %s: %s\n", name.c_str(), part.c_str(), std::strerror(errno)));
    };
    // In the kernel where the file systems allow it, else through a buffer.
    bool copied = false;
    for (;;) {
        // Null offsets make the call use and advance both descriptors' own positions, so each
        // round continues where the last one stopped.
        const ssize_t n = ::copy_file_range(in, nullptr, fd, nullptr, (size_t)1 << 30, 0);
        if (n > 0) {
            copied = true;
            continue;
        }
        if (n == 0) return;
        // The fallback is taken only before the first byte is copied, when both positions are
        // still untouched and the plain loop can start from the beginning.
        if (errno == EINTR) continue;
        // Not supported between these files (a device, another file system): the plain copy.
        if (!copied && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF))
            break;
        if (errno == EIO) readFailed();
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), path.c_str(), std::strerror(errno)));
    }
    std::vector<char> buffer((size_t)1 << 20);
    for (;;) {
        const ssize_t n = ::read(in, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        // A read error is not the part's end: the output would silently miss its lines.
        if (n < 0) readFailed();
        if (n == 0) return;
        write(buffer.data(), (size_t)n);
    }
}

void LocusTextOutput::mergePart(int shardNumber, const std::string& partPath) {
    {
        std::lock_guard<std::mutex> lock(mutex);
        // An open claim means its holder may already have written lines that belong after this
        // part.
        if (holder >= 0) outOfTurn(holder);
    }
    // Nobody can claim meanwhile: only this shard comes right after the last one merged.
    appendFile(partPath);
    std::lock_guard<std::mutex> lock(mutex);
    lastMerged = shardNumber;
}

void LocusTextOutput::mergeWritten(int shardNumber) {
    std::lock_guard<std::mutex> lock(mutex);
    // This also catches a shard that never claimed, as holder is then -1.
    if (holder != shardNumber) outOfTurn(shardNumber);
    holder = -1;
    lastMerged = shardNumber;
}

void LocusTextOutput::outOfTurn(int shardNumber) const {
    throw std::runtime_error(err_fmt("%s: the lines of shard %d were written to %s out of genome order\n", name.c_str(),
                                     shardNumber, path.c_str()));
}
