/*
 * Gives random access to the bases of a FASTA file through its .fai index. Construction checks the
 * start of the FASTA, finds the index beside it and parses it into a table that is not changed
 * afterwards, so copies of a handle can share it while each has its own stream. A fetch looks the
 * contig up, turns base positions into byte offsets from the line geometry, reads that span in
 * chunks and drops the line ends. The contig list is made from the same table.
 */
#include "readdata/reference/fa_handle.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "readdata/io/iohandle.h"

namespace {

// Reads an unsigned decimal field of a .fai line; false when it is missing, signed or too large.
bool readNumber(const char*& p, uint64_t max, uint64_t& value) {
    while (std::isspace(static_cast<unsigned char>(*p))) ++p;
    // strtoull would take a minus sign and wrap the value around, so the first character must be a
    // digit. p moves on only after success.
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    errno = 0;
    char* end;
    unsigned long long v = std::strtoull(p, &end, 10);
    if (errno == ERANGE || v > max) return false;
    value = v;
    p = end;
    return true;
}

constexpr int kHeaderPiece = 1023;
// A ';' line may fill its first piece and ten more, 11 * 1023 = 11253 bytes with its '\n', before
// it is refused as too long.
constexpr int kCommentPieces = 10;

}  // namespace

FAHandle::FAHandle(const char* p) : path(p) {
    file.reset(IOHandle::create(p, "r"));
    if (!file) throw std::invalid_argument(err_fmt("Failed to open FASTA file %s: %s\n", p, IOHandle::openErrorText(errno)));

    // Only blank lines and ';' comments may come before the first sequence.
    char piece[kHeaderPiece + 1];
    for (int line = 1;; ++line) {
        ssize_t n = file->read_until(piece, kHeaderPiece, '\n');
        if (n <= 0) break;
        char c = piece[0];
        if (c == '>') break;
        if (c == '\n' || (c == '\r' && n > 1 && piece[1] == '\n')) continue;
        if (c == ';') {
            if (piece[n - 1] == '\n') continue;
            bool ended = false;
            for (int i = 0; i < kCommentPieces && !ended; ++i) {
                ssize_t m = file->read_until(piece, kHeaderPiece, '\n');
                if (m <= 0) break;
                ended = piece[m - 1] == '\n';
            }
            if (ended) continue;
            std::fprintf(stderr, err_str("FASTA: Comment too long at line %d in %s\n"), line, p);
        } else {
            std::fprintf(stderr, err_str("FASTA: Invalid header at line %d in %s\n"), line, p);
        }
        throw std::invalid_argument(err_str("Invalid input file"));
    }

    // The index must exist beside the FASTA; it is never built here.
    char name[1024];
    std::snprintf(name, sizeof name, "%s.fai", p);
    if (::access(name, F_OK) != 0) {
        const char* dot = std::strrchr(p, '.');
        if (!dot) throw std::invalid_argument(err_fmt("Failed to find FASTA index file for %s\n", p));
        if (std::strcmp(dot, ".fai") == 0)
            throw std::invalid_argument(err_fmt("FASTA input %s is an index file\n", p));
        size_t stem = dot - p;
        if (stem >= sizeof name) throw std::invalid_argument(err_fmt("Failed to find FASTA index file for %s\n", p));
        std::memcpy(name, p, stem);
        std::snprintf(name + stem, sizeof name - stem, ".fai");
        if (::access(name, F_OK) != 0)
            throw std::invalid_argument(err_fmt("Failed to find FASTA index file for %s\n", p));
    }
    auto idx = std::make_shared<FaiIndex>();
    if (loadFai(*idx, name) != 0) throw std::invalid_argument(err_fmt("Invalid input file %s", name));
    index = std::move(idx);
}

FAHandle::FAHandle(const FAHandle& other) : path(other.path), index(other.index), isCopy(true) {
    file.reset(other.file->dup());
    if (!file)
        throw std::runtime_error(err_fmt("Failed to open FASTA file %s: %s\n", path.c_str(), IOHandle::openErrorText(errno)));
}

FAHandle::~FAHandle() = default;

int FAHandle::loadFai(FaiIndex& index, const char* path) {
    std::unique_ptr<IOHandle> in(IOHandle::create(path, "r"));
    if (!in) {
        std::fprintf(stderr, err_str("Failed to open FASTA index file %s: %s\n"), path, IOHandle::openErrorText(errno));
        return -1;
    }
    int result = 0;
    char buf[4096];
    for (int line = 1;; ++line) {
        ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n <= 0) break;
        buf[n] = '\0';
        char* tab = std::strchr(buf, '\t');
        FaiEntry e{};
        uint64_t length, offset, lineBases, lineBytes;
        const char* q = tab ? tab + 1 : nullptr;
        // The length is read with the full 64-bit range so that a contig too long gets its own
        // message below. The offset is held to INT64_MAX because a seek position is signed.
        if (!q || !readNumber(q, UINT64_MAX, length) || !readNumber(q, INT64_MAX, offset) ||
            !readNumber(q, UINT32_MAX, lineBases) || !readNumber(q, UINT32_MAX, lineBytes)) {
            std::fprintf(stderr, err_str("FASTA: Malformed index entry at line %d\n"), line);
            result = -1;
            break;
        }
        // The name stops at the first blank or control character: "chr1 primary" before the tab is
        // stored as chr1.
        char* nameEnd = buf;
        while (nameEnd < tab && std::isgraph(static_cast<unsigned char>(*nameEnd))) ++nameEnd;
        std::string name(buf, nameEnd);
        // Positions on a contig are 32-bit: a longer contig is well formed, but not one this
        // system can hold.
        if (length > UINT32_MAX) {
            std::fprintf(stderr,
                         err_str("FASTA index %s, line %d: contig %s has %llu bases, more than %u, the longest contig "
                                 "supported\n"),
                         path, line, name.c_str(), (unsigned long long)length, UINT32_MAX);
            result = -1;
            break;
        }
        // A repeated name would stand twice in names but once in entries, so it ends the load.
        if (index.entries.count(name)) {
            std::fprintf(stderr, err_str("FASTA: Duplicate index entry at line %d\n"), line);
            result = -1;
            break;
        }
        e.index = index.names.size();
        e.length = length;
        e.offset = offset;
        e.lineBases = lineBases;
        e.lineBytes = lineBytes;
        // The map copies the name before the vector takes the string itself; in the other order
        // the key could be left empty.
        index.entries.emplace(name, e);
        index.names.push_back(std::move(name));
    }
    if (in->close() != 0) {
        std::fputs(closeFailureText("", path, in->strerror()).c_str(), stderr);
        return -1;
    }
    return result;
}

int FAHandle::fetch(const char* contig, Locus start, Locus end, char* out) {
    auto it = index->entries.find(contig);
    if (it == index->entries.end()) return -1;
    const FaiEntry& e = it->second;
    // Checked before the line geometry, so an empty range gives 0 even for an entry with unusable
    // line sizes.
    if (start >= end || start >= e.length) return 0;
    Locus stop = std::min(end, e.length);
    // A line geometry that cannot hold the bases would make the position arithmetic meaningless.
    if (e.lineBases == 0 || e.lineBytes < e.lineBases) {
        std::fprintf(stderr, err_str("Invalid index entry for contig %s in FASTA file %s\n"), contig, path.c_str());
        return -1;
    }
    // Whole lines before p count with their line ends. With offset 6, 60 bases and 61 bytes per
    // line, base 125 lies at 6 + 2 * 61 + 5 = 133. p is 64 bits wide, so the product does not
    // wrap.
    auto position = [&e](uint64_t p) { return e.offset + p / e.lineBases * e.lineBytes + p % e.lineBases; };
    const uint64_t first = position(start), last = position(stop);
    // A range that begins where the last fetch stopped reading is read on without a seek.
    off_t here = file->seek(0, SEEK_CUR);
    if (here != (off_t)first && file->seek(first, SEEK_SET) != (off_t)first) {
        std::fprintf(stderr, err_str("Failed to seek to contig %s:%u in FASTA file %s: %s\n"), contig, start, path.c_str(),
                   file->strerror());
        return -1;
    }
    const uint64_t want = stop - start;
    uint64_t got = 0, pos = first;
    // The byte position within a line, line end included: for byte 133 of the example above it is
    // 127 % 61 = 5. It is carried from chunk to chunk, so a line or a "\r\n" cut by a chunk border
    // is still followed correctly.
    uint64_t column = (first - e.offset) % e.lineBytes;
    char chunk[4096];
    while (got < want && pos < last) {
        ssize_t n = file->read(chunk, std::min<uint64_t>(last - pos, sizeof chunk));
        if (n < 0) {
            std::fprintf(stderr, err_str("Failed to read FASTA file %s: %s\n"), path.c_str(), file->strerror());
            return -1;
        }
        if (n == 0) break;
        // Copy the bases of each line in runs and step over the line ends.
        for (uint64_t i = 0; i < (uint64_t)n && got < want;) {
            if (column < e.lineBases) {
                // The run stops at the end of the line's bases, of the chunk or of the request,
                // whichever comes first.
                uint64_t run = std::min({e.lineBases - column, (uint64_t)n - i, want - got});
                for (uint64_t k = 0; k < run; ++k) {
                    char c = chunk[i + k];
                    // Only letters change case: gaps, '*' and other marks pass through unchanged.
                    out[got + k] = (c >= 'a' && c <= 'z') ? char(c - 'a' + 'A') : c;
                }
                got += run;
                i += run;
                column += run;
            } else {
                uint64_t skip = std::min<uint64_t>(e.lineBytes - column, (uint64_t)n - i);
                i += skip;
                column += skip;
            }
            // With lineBytes equal to lineBases there is no line end to skip, and the run alone
            // brings column here.
            if (column == e.lineBytes) column = 0;
        }
        pos += n;
    }
    if (got < want) {
        std::fprintf(stderr, err_str("Truncated contig %s in FASTA file %s\n"), contig, path.c_str());
        return -1;
    }
    return (int)want;
}

// out may already hold contigs: positions decides which names are new, and a new one is given its
// place in out before it is pushed. The name pointers stay good while some handle still holds the
// index.
long FAHandle::getContigs(std::vector<Contig>& out, std::map<std::string, int>& positions) const {
    for (const std::string& name : index->names) {
        if (positions.count(name)) continue;
        positions[name] = (int)out.size();
        out.push_back({name.c_str(), 0, index->entries.at(name).length});
    }
    return (long)index->names.size();
}
