/*
 * Reads, checks, queries, builds and writes .bai indexes, which lead from a region of a contig to
 * ranges of virtual offsets in a BGZF-compressed BAM file. A BamIndex keeps a map of bins and a
 * linear table of one offset per 16 kb window for each contig; load fills them, checkFile holds
 * them against a BAM file, and query turns a region into joined chunks. BamIndexHelper fills the
 * same tables record by record, either straight in a BamIndex or in storage of its own that is
 * merged later with its offsets shifted. Building goes in a fixed order: records in file order
 * through bi_add, or parts through the merges, then closeChunks. The count of reads without a
 * coordinate reaches the index when the helper is destroyed, so that has to come before finish
 * saves the file.
 */
#include "readdata/bam/bam_index.h"

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/bam/bam_record.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/index_ranges.h"
#include "readdata/io/iohandle.h"

namespace {

// Read once before main: a process-wide switch that leaves the pseudo-bins out of written indexes.
const bool kDisableMaxBin = getenv("disable_bam_max_bin") != nullptr;

// The environment is looked up at the first call and the answer kept, because bi_add asks again
// for every record.
bool indexDumpEnabled() {
    static const bool on = getenv("bam_index_dump") != nullptr;
    return on;
}

// Bounds-checked little-endian reader over an index file held in memory.
struct IndexReader {
    // Both are references, so the buffer and the name must outlive the reader.
    const std::vector<uint8_t>& buf;
    const std::string& name;
    // Must stay at or below buf.size(): left() subtracts unsigned numbers and would wrap to a huge
    // value otherwise.
    size_t pos = 0;

    // The message gives pos as the place of the damage, so callers move pos first when another
    // offset tells more.
    [[noreturn]] void truncated() const {
        throw std::runtime_error(
            err_fmt("Failed to read index file %s, corrupted/truncated file at offset %ld\n", name.c_str(), (long)pos));
    }
    size_t left() const { return buf.size() - pos; }
    void need(uint64_t n) const {
        // Compared with what is left, not as pos + n, so a huge n cannot overflow the sum.
        if (n > left()) truncated();
    }
    template <class T>
    T get() {
        need(sizeof(T));
        T v;
        // Values in the file need not be aligned for T, so the bytes are copied instead of read
        // through a cast pointer. They are taken in the byte order of the machine.
        memcpy(&v, buf.data() + pos, sizeof(T));
        pos += sizeof(T);
        return v;
    }
    // A count that promises `each` bytes per item: negative or more than the file holds is corrupt.
    int32_t count(uint64_t each) {
        int32_t n = get<int32_t>();
        if (n < 0 || (uint64_t)n * each > left()) {
            // Steps back over the count just read, so the error names the offset of the count
            // itself.
            pos -= 4;
            truncated();
        }
        return n;
    }
};

// A part of a message (err_fmt makes whole messages).
std::string textf(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The result is cut at 511 characters, so a very long path or contig name shortens the message but
// cannot overrun the buffer.
std::string textf(const char* format, ...) {
    char buf[512];
    va_list args;
    va_start(args, format);
    vsnprintf(buf, sizeof buf, format, args);
    va_end(args);
    return buf;
}

// The longest contig taken with a .bai: the bins of a .bai end at position 2^29-1.
constexpr uint32_t kBaiMaxContigLength = 0x1FFFFFFF;

// A .csi index beside the BAM file ("<bam>.csi", or the name with ".csi" for ".bam"), or "".
std::string csiBeside(const char* bamPath) {
    // The appended name comes first and wins if both files exist. The ending is compared without
    // regard to case, and a path that is nothing but ".bam" gets no second name.
    std::vector<std::string> names{std::string(bamPath) + ".csi"};
    const size_t len = strlen(bamPath);
    if (len > 4 && strcasecmp(bamPath + len - 4, ".bam") == 0) names.push_back(std::string(bamPath, len - 4) + ".csi");
    for (const std::string& n : names)
        if (std::unique_ptr<IOHandle>(IOHandle::create(n.c_str(), "r"))) return n;
    return "";
}

// Whether the index file read into buf is a .csi: BGZF-compressed (a .bai never is) and
// starting with the .csi magic.
bool isCsi(const std::string& name, const std::vector<uint8_t>& buf) {
    // These two bytes open every gzip stream, and BGZF is a form of gzip. An uncompressed index
    // leaves here without a second open.
    if (buf.size() < 2 || buf[0] != 0x1f || buf[1] != 0x8b) return false;
    // The magic lies inside the compressed data while buf holds the raw bytes, so the file is
    // opened again to decompress its start. If that open fails the answer is false, and load then
    // rejects the file at its plain magic test.
    IOHandle* raw = IOHandle::create(name.c_str(), "r");
    if (!raw) return false;
    BGZFHandle in(raw, -1);
    char magic[4];
    return in.read(magic, 4) == 4 && memcmp(magic, "CSI\1", 4) == 0;
}

// Appends to out until the end of the file. On a read error the bytes already received stay in
// out, and load reports their number as the offset of the failure.
bool readWhole(IOHandle* h, std::vector<uint8_t>& out) {
    uint8_t tmp[65536];
    for (;;) {
        ssize_t k = h->read(tmp, sizeof(tmp));
        if (k < 0) return false;
        if (k == 0) return true;
        out.insert(out.end(), tmp, tmp + k);
    }
}

}  // namespace

// A null path becomes an empty one, which load later replaces with the path of the BAM file. The
// tables start with one empty entry per contig.
BamIndex::BamIndex(const char* path_, int nRef_, bool writeAtFinish_)
    : path(path_ ? path_ : ""), writeAtFinish(writeAtFinish_ ? 1 : 0), nRef(nRef_), bins(nRef_), linear(nRef_) {}

// Tries "<bam>.bai" first, then the name with ".bai" in place of ".bam". The contents are parsed
// into local tables and moved into the members at the end, so an exception halfway leaves the old
// bins, windows and counts as they were. Failures are thrown; the return value is 0 otherwise.
int BamIndex::load(const char* bamPath) {
    std::string name = std::string(bamPath) + ".bai";
    std::unique_ptr<IOHandle> h(IOHandle::create(name.c_str(), "r"));
    size_t len = strlen(bamPath);
    if (!h) {
        // The message names every place looked at, with why each failed.
        const std::string first = name;
        // Kept now because the second open can overwrite errno, and the message gives the reason
        // for both names.
        const int firstErr = errno;
        std::string also;
        if (len > 4 && strcasecmp(bamPath + len - 4, ".bam") == 0) {
            name = std::string(bamPath, len - 4) + ".bai";
            h.reset(IOHandle::create(name.c_str(), "r"));
            if (!h) also = textf(" (also tried %s: %s)", name.c_str(), IOHandle::openErrorText(errno));
        }
        if (!h) {
            // A .csi does not rescue the load; finding one just lets the message say why the index
            // the user sees is of no use here.
            const std::string csi = csiBeside(bamPath);
            if (!csi.empty())
                also += textf("; %s is a .csi index, which is not read: index the file as .bai (samtools index)",
                              csi.c_str());
            throw std::invalid_argument(err_fmt("Failed to load index file %s, %s%s", first.c_str(),
                                                IOHandle::openErrorText(firstErr), also.c_str()));
        }
    }
    // The name that was really opened, which checkFile puts in its messages.
    indexFile = name;

    std::vector<uint8_t> buf;
    bool ok = readWhole(h.get(), buf);
    IndexReader r{buf, name};
    if (!ok) {
        // Moves to the end of what was received, so the message tells how far the reading came.
        r.pos = buf.size();
        r.truncated();
    }
    if (buf.size() < 4) r.truncated();
    // Tested before the .bai magic, since a .csi would fail that test too and get the less helpful
    // message.
    if (isCsi(name, buf))
        throw std::invalid_argument(err_fmt("Incorrect bam index file format for file %s: it is a .csi index, "
                                            "which is not read; index the file as .bai (samtools index)\n",
                                            name.c_str()));
    if (memcmp(buf.data(), "BAI\1", 4) != 0)
        throw std::invalid_argument(err_fmt("Incorrect bam index file format for file %s\n", name.c_str()));
    r.pos = 4;
    // Each contig holds at least n_bin and n_intv.
    int32_t n = r.count(8);
    std::vector<BinMap> newBins(n);
    std::vector<std::vector<uint64_t>> newLinear(n);
    for (int i = 0; i < n; i++) {
        // A bin takes at least 8 bytes, its number and its chunk count; a chunk takes 16 and a
        // window 8. Checking each count against the bytes left before a vector is sized from it
        // keeps a corrupt count from asking for a huge allocation.
        int32_t nBin = r.count(8);
        for (int b = 0; b < nBin; b++) {
            uint32_t bin = r.get<uint32_t>();
            int32_t nChunk = r.count(16);
            std::vector<BamChunk> chunks(nChunk);
            for (auto& c : chunks) {
                c.begin = r.get<uint64_t>();
                c.end = r.get<uint64_t>();
            }
            // A bin listed twice would hide the chunks of one of them: the reads there are lost.
            if (!newBins[i].emplace((int)bin, std::move(chunks)).second)
                throw std::invalid_argument(err_fmt("Bam index file %s is corrupt: contig %d lists bin %u twice\n",
                                                    name.c_str(), i, bin));
        }
        int32_t nIntv = r.count(8);
        newLinear[i].resize(nIntv);
        for (auto& v : newLinear[i]) v = r.get<uint64_t>();
    }
    // The count of reads without a coordinate may be absent at the end of a .bai; a file that
    // stops after its last contig gives 0.
    uint64_t noCoor = r.left() >= 8 ? r.get<uint64_t>() : 0;
    // Nothing below here reads the file any more, so the members change together.
    nRef = n;
    bins = std::move(newBins);
    linear = std::move(newLinear);
    nNoCoor = noCoor;
    if (path.empty()) path = bamPath;
    return 0;
}

// Throws at the first sign that the index was made for another file. A null header skips the
// comparisons with contig names and lengths, and a negative fileSize those with the size.
// firstOffset and firstTid describe the first record of the file, with a negative firstTid when it
// has no coordinate. Contigs are walked in order because each one's range is compared with the end
// of the one before.
void BamIndex::checkFile(const char* bamPath, const bam1_header_t* header, int64_t fileSize, uint64_t firstOffset,
                         int firstTid) const {
    // Does not return, so the code after a failed test may rely on the condition that was tested.
    auto foreign = [&](const std::string& why) {
        throw std::runtime_error(err_fmt("Index %s does not belong to bam file %s: %s\n", indexFile.c_str(), bamPath,
                                         why.c_str()));
    };
    auto contigName = [&](int i) -> std::string {
        return header && i >= 0 && i < header->n_targets ? header->target_name[i] : std::to_string(i);
    };
    if (header && nRef != header->n_targets)
        foreign(textf("the index lists %d contigs, the file %d", nRef, header->n_targets));
    // The upper 48 bits of a virtual offset give where a compressed block starts in the file, the
    // lower 16 a position in its uncompressed data. 0x12340010 is thus byte 16 of the block at
    // file offset 0x1234, and the block offset is what must fit the file. An offset equal to the
    // file size passes.
    auto inFile = [&](uint64_t v) {
        if (fileSize >= 0 && (int64_t)(v >> 16) > fileSize)
            foreign(textf("the index points past the end of the file (offset %lld of %lld bytes)",
                            (long long)(v >> 16), (long long)fileSize));
    };
    // In BGZF the end of one block and the start of the next are the same place under two
    // different offsets, so unequal numbers alone do not prove a mismatch.
    const auto samePlace = sameBgzfPlace;
    uint64_t prevEnd = 0;
    int prevContig = -1;
    // The first contig that lists any chunk, or -1; compared with firstTid after the loop.
    int withData = -1;
    for (int i = 0; i < nRef; i++) {
        // lo and hi span the chunks together with the range from the pseudo-bin, while first
        // leaves the pseudo-bin out, so it is the start of the earliest chunk in a real bin.
        uint64_t lo = kUnset, hi = 0, first = kUnset;
        std::vector<std::pair<uint64_t, uint64_t>> ranges;
        for (const auto& [bin, chunks] : bins[i]) {
            // Bin 4680 is where records at position -1 go, and the last 128 kb below 2^29: on a
            // shorter contig no query of a region takes it, so reads there (or a bin renumbered
            // to it) would be skipped without a word.
            if (bin == 4680 && header && i < header->n_targets &&
                (int64_t)header->target_len[i] <= binFirstPosition(4680u))
                for (const BamChunk& c : chunks)
                    if (c.begin != c.end)
                        foreign(textf("contig %s has reads in bin 4680, which no query of a region reaches",
                                        contigName(i).c_str()));
            if (bin != kPseudoBin) {
                // A record lies in the bin of its place, which is inside its contig; readers put
                // the records at position -1 in bin 4680.
                const int64_t at = binFirstPosition((uint32_t)bin);
                if (at < 0)
                    foreign(textf("contig %s has bin %d, which no index uses", contigName(i).c_str(), bin));
                // Bin 4682, for example, starts at position 16384: a contig of 16384 bases ends
                // just before it and cannot use it, one of 16385 bases can.
                if (header && i < header->n_targets && bin != 4680 && at >= (int64_t)header->target_len[i])
                    foreign(textf("bin %d of contig %s lies past the contig's end (%u bases)", bin,
                                    contigName(i).c_str(), header->target_len[i]));
                for (const BamChunk& c : chunks) ranges.emplace_back(c.begin, c.end);
            }
            // The pseudo-bin's second pair holds read counts, not offsets.
            const size_t n = bin == kPseudoBin ? std::min<size_t>(chunks.size(), 1) : chunks.size();
            for (size_t k = 0; k < n; k++) {
                const BamChunk& c = chunks[k];
                if (c.begin > c.end) foreign(textf("a range of contig %s ends before it starts", contigName(i).c_str()));
                inFile(c.begin);
                inFile(c.end);
                if (c.begin < firstOffset && !samePlace(c.begin, firstOffset))
                    foreign(textf("the index places contig %s inside the file's header", contigName(i).c_str()));
                lo = std::min(lo, c.begin);
                hi = std::max(hi, c.end);
                if (bin != kPseudoBin) first = std::min(first, c.begin);
            }
        }
        uint64_t prevLinear = 0;
        for (uint64_t v : linear[i]) {
            inFile(v);
            // Zero stands for a window without an offset, so it neither breaks the order nor
            // resets it: 0, 500, 0, 600 passes, while 0, 500, 0, 400 is refused.
            if (v != 0 && v < prevLinear)
                foreign(textf("the index's windows of contig %s go backwards", contigName(i).c_str()));
            if (v != 0) prevLinear = v;
        }
        // Every record of the contig lies in a chunk of one of its bins: a gap between the
        // chunks, or a range other than the one the pseudo-bin gives, leaves records out.
        uint64_t from = 0, to = 0;
        if (!chunksCoverOneRange(ranges, &from, &to))
            foreign(textf("the index's ranges of contig %s leave gaps", contigName(i).c_str()));
        // A window's offset is that of the first read overlapping it: a read of the contig, at
        // or before the reads that start in the window.
        for (size_t w = 0; w < linear[i].size(); w++) {
            const uint64_t v = linear[i][w];
            // Past the reads only as another name of their end, which the blocks themselves tell:
            // a window there would make the reads before it look already read.
            if (!windowInRange(v, from, to) || (v > to && !BGZFHandle::blockEndsAt(bamPath, to, v)))
                foreign(textf("the index's windows of contig %s point outside its reads", contigName(i).c_str()));
            // Bins from 4681 up cover 16 kb each, the same stretch as one window, so bin 4681 + w
            // holds reads that lie wholly in window w. The window's offset may not come after any
            // of them, or query would drop their chunk.
            auto it = bins[i].find(4681 + (int)w);
            if (v == 0 || it == bins[i].end()) continue;
            for (const BamChunk& c : it->second)
                if (c.begin != c.end && c.begin < v && !samePlace(c.begin, v))
                    foreign(textf("a window of contig %s starts after reads it holds", contigName(i).c_str()));
        }
        auto pseudo = bins[i].find(kPseudoBin);
        // The pseudo-bin gives the contig's reads a range, but no bin holds them: no query finds them.
        if (ranges.empty() && pseudo != bins[i].end() && !pseudo->second.empty() &&
            pseudo->second[0].begin != pseudo->second[0].end)
            foreign(textf("the index gives contig %s reads, but none of its bins holds them", contigName(i).c_str()));
        if (!ranges.empty() && pseudo != bins[i].end() && !pseudo->second.empty() &&
            (!samePlace(pseudo->second[0].begin, from) || !samePlace(pseudo->second[0].end, to)))
            foreign(textf("the index's ranges of contig %s differ from the range it gives for the whole contig",
                            contigName(i).c_str()));
        // A contig without chunks has no range, and must not disturb the comparison between its
        // neighbours.
        if (lo == kUnset) continue;
        if (withData < 0) withData = i;
        // A sorted file holds its contigs one after the other, so a range has to start at or after
        // the end of the last one seen.
        if (prevContig >= 0 && lo < prevEnd && !samePlace(lo, prevEnd))
            foreign(textf("the index's ranges of contigs %s and %s overlap", contigName(prevContig).c_str(),
                            contigName(i).c_str()));
        prevContig = i;
        prevEnd = hi;
        // The first read of the file opens its contig's first range.
        if (i == firstTid && !samePlace(first, firstOffset))
            foreign(textf("the file's first read does not start where the index starts contig %s",
                            contigName(i).c_str()));
    }
    // Contigs before the one of the first read must be empty and that one must not be, so the
    // first contig with data has to be firstTid itself.
    if (firstTid >= 0 && firstTid < nRef && withData != firstTid)
        foreign(textf("the file's first read lies on contig %s, the index's first on %s", contigName(firstTid).c_str(),
                        withData < 0 ? "none" : contigName(withData).c_str()));
    if (firstTid < 0 && withData >= 0)
        foreign(textf("the index lists reads on contig %s, the file has none with a coordinate",
                        contigName(withData).c_str()));
}

// Writes the layout that load reads: magic, number of contigs, then bins and windows for each
// contig, and last the count of reads without a coordinate. Numbers go out in the byte order of
// the machine.
int BamIndex::save(const char* file) const {
    FILE* f = fopenCreatedFile(file);
    if (!f) throw std::invalid_argument(err_fmt("Failed to create index file %s, %s", file, strerror(errno)));
    auto put32 = [&](int32_t v) { fwrite(&v, 4, 1, f); };
    auto put64 = [&](uint64_t v) { fwrite(&v, 8, 1, f); };
    fwrite("BAI\1", 1, 4, f);
    put32(nRef);
    for (int i = 0; i < nRef; i++) {
        put32((int32_t)bins[i].size());
        for (const auto& [bin, chunks] : bins[i]) {
            put32(bin);
            put32((int32_t)chunks.size());
            for (const auto& c : chunks) {
                put64(c.begin);
                put64(c.end);
            }
        }
        put32((int32_t)linear[i].size());
        for (uint64_t v : linear[i]) put64(v);
    }
    put64(nNoCoor);
    // The single writes are not checked because the stream remembers an error. It is asked before
    // fclose, which ends the stream, and fclose counts as well since it writes out what is still
    // buffered.
    bool bad = ferror(f) != 0;
    if (fclose(f) != 0 || bad)
        throw std::runtime_error(err_fmt("Failed to write to index file %s, %s", file, strerror(errno ? errno : EIO)));
    return 0;
}

// Appends to out the chunks that may hold reads overlapping the zero-based region from start up to
// but not including end; entries already in out stay untouched. Returns 1 for a negative tid or a
// reversed region. A tid past the last contig or an empty region gives 0 and adds nothing.
int BamIndex::query(int tid, Locus start, Locus end, std::vector<BamChunk>& out) const {
    if (tid < 0 || end < start) return 1;
    if (tid >= nRef) return 0;
    size_t first = out.size();
    const BinMap& map = bins[tid];
    const auto& lin = linear[tid];
    uint64_t minOff = 0;
    size_t n = lin.size();
    if (n > 0) {
        size_t w = start >> 14;
        // No read overlapping the region starts before this offset. A region past the last window
        // takes the last entry, which is still a lower bound.
        minOff = w < n ? lin[w] : lin[n - 1];
        if (minOff == 0) {
            // A zero window knows nothing, so the nearest earlier one with an offset is used. With
            // windows 0, 700, 0 and a region starting in window 2, minOff becomes 700. An earlier
            // window can let in more chunks than needed but loses none.
            for (size_t i = std::min(w, n); i-- > 0;) {
                if (lin[i] != 0) {
                    minOff = lin[i];
                    break;
                }
            }
        }
    }
    auto take = [&](int bin) {
        auto it = map.find(bin);
        if (it == map.end()) return;
        for (const auto& c : it->second)
            if (c.end >= minOff) out.push_back(c);
    };
    if (start < end) {
        // The last position inside the region, cut at 2^29-1 where the bins end. Since the region
        // is not empty here, subtracting 1 does not wrap.
        uint32_t e = std::min<uint32_t>(end, 1u << 29) - 1;
        take(0);
        // First bin number of each level below bin 0, with the shift that gives its bin size, from
        // 64 Mb down to 16 kb. A region from 100000 to 150000 has e = 149999 and takes bins 0, 1,
        // 9, 73, 585 to 586 and 4687 to 4690.
        static const int offsets[5] = {1, 9, 73, 585, 4681};
        static const int shifts[5] = {26, 23, 20, 17, 14};
        for (int l = 0; l < 5; l++)
            for (uint32_t b = start >> shifts[l]; b <= (e >> shifts[l]); b++) take(offsets[l] + (int)b);
    }
    // The start was kept as an index because push_back may have moved the storage.
    auto beginIt = out.begin() + (long)first;
    std::sort(beginIt, out.end(), [](const BamChunk& a, const BamChunk& b) {
        return a.begin < b.begin || (a.begin == b.begin && a.end < b.end);
    });
    // Drop chunks inside the one before them, then join touching or overlapping neighbours.
    size_t k = first;
    // After this pass the ends strictly increase, which lets the next pass take the end of the
    // later chunk without comparing. For example (10,20), (12,15), (20,30), (40,50) first loses
    // (12,15) and is then joined to (10,30), (40,50).
    for (size_t i = first; i < out.size(); i++) {
        if (k > first && out[i].end <= out[k - 1].end) continue;
        out[k++] = out[i];
    }
    out.resize(k);
    k = first;
    for (size_t i = first; i < out.size(); i++) {
        if (k > first && out[k - 1].end >= out[i].begin) {
            out[k - 1].end = out[i].end;
            continue;
        }
        out[k++] = out[i];
    }
    out.resize(k);
    return 0;
}

// Works on the result type of this class; a null pointer or a result of another index type fails
// the cast and returns 1.
int BamIndex::query(int tid, Locus start, Locus end, BamIndexBase::IndexQueryResult* out) {
    auto* r = dynamic_cast<IndexQueryResult*>(out);
    if (!r) return 1;
    return query(tid, start, end, r->chunks);
}

// Looks at the last contig that has bins. Mode 0 gives where its data ends, from the pseudo-bin if
// there is one and else from the latest chunk end; mode 1 gives the latest start among the last
// chunks of the real bins. The flag is true when the pseudo-bin supplied the offset, and also
// beside kUnset when no contig has bins.
std::pair<uint64_t, bool> BamIndex::lastOffset(int mode) const {
    for (int i = nRef - 1; i >= 0; i--) {
        const BinMap& map = bins[i];
        if (map.empty()) continue;
        auto pseudo = map.find(kPseudoBin);
        if (mode == 0 && pseudo != map.end() && !pseudo->second.empty()) return {pseudo->second[0].end, true};
        uint64_t best = 0;
        for (const auto& [bin, chunks] : map) {
            if (chunks.empty() || (mode == 1 && bin == kPseudoBin)) continue;
            // Looking at the last chunk of a bin is enough, as the chunks of a bin stand in file
            // order.
            best = std::max(best, mode == 0 ? chunks.back().end : chunks.back().begin);
        }
        return {best, false};
    }
    return {kUnset, true};
}

// Finds the nearest contig at or before tid whose real bins hold data, and returns it with its
// greatest chunk end, or {-1, kUnset} if there is none. A tid past the last contig starts at the
// last one.
std::pair<int, uint64_t> BamIndex::readsEndUpTo(int tid) const {
    for (int i = std::min(tid, nRef - 1); i >= 0; i--) {
        uint64_t end = 0;
        bool any = false;
        for (const auto& [bin, chunks] : bins[i]) {
            if (bin == kPseudoBin) continue;
            for (const BamChunk& c : chunks) {
                // Holds no reads: closeChunks writes {0, 0} for a bin without chunks.
                if (c.begin == c.end) continue;
                end = std::max(end, c.end);
                any = true;
            }
        }
        if (any) return {i, end};
    }
    return {-1, kUnset};
}

// Adds the mapped and unmapped counts of each pseudo-bin to the reads without a coordinate: 90 and
// 10 on one contig plus 5 without a place give 105. A contig without a pseudo-bin adds nothing, so
// the sum is too low for an index written without them.
uint64_t BamIndex::readCount() const {
    uint64_t n = nNoCoor;
    for (int i = 0; i < nRef; i++) {
        auto it = bins[i].find(kPseudoBin);
        if (it != bins[i].end() && it->second.size() >= 2) n += it->second[1].begin + it->second[1].end;
    }
    return n;
}

// A state other than 0 leaves no index file behind from this call, even when writing was asked
// for.
void BamIndex::finish() {
    if (state == -2) fprintf(stderr, "Read alignments are out of range for bam index. Skip generating %s\n", path.c_str());
    if (writeAtFinish && state == 0) save(path.c_str());
}

// Prints nothing unless bam_index_print is set, which is looked up at each call; the choice of
// format is kept from the first call that prints. With cram_index_print an offset is split into
// block and position, so 65541 appears as 1/5.
void BamIndex::dump(FILE* out) const {
    if (!getenv("bam_index_print")) return;
    static const bool cram = getenv("cram_index_print") != nullptr;
    fprintf(out, "n = %d\n", nRef);
    for (int i = 0; i < nRef; i++) {
        fprintf(out, "i = %d\n", i);
        fprintf(out, "%simap[%d].size = %d\n", "    ", i, (int)bins[i].size());
        for (const auto& [bin, chunks] : bins[i]) {
            fprintf(out, "%skey = %d value = \n", "        ", bin);
            for (const auto& c : chunks) {
                if (cram)
                    fprintf(out, "%s%lld/%d %lld/%d\n", "        ", (long long)(c.begin >> 16), (int)(c.begin & 0xffff),
                            (long long)(c.end >> 16), (int)(c.end & 0xffff));
                else
                    fprintf(out, "%s%lld %lld\n", "        ", (long long)c.begin, (long long)c.end);
            }
        }
        fprintf(out, "%slmap[%d].size() = %d\n", "    ", i, (int)linear[i].size());
        for (uint64_t v : linear[i]) {
            if (cram) fprintf(out, "%s%lld/%d\n", "    ", (long long)(v >> 16), (int)(v & 0xffff));
            else fprintf(out, "%s%lld\n", "    ", (long long)v);
        }
    }
}

// Goes through the whole header so that every contig that is too long gets its own line. A length
// of 536870911 passes, 536870912 does not, and a null header counts as fitting.
bool bam_check_index_lengths(const bam1_header_t* header) {
    if (!header) return true;
    bool ok = true;
    for (int i = 0; i < header->n_targets; i++) {
        if (header->target_len[i] > kBaiMaxContigLength) {
            fprintf(stderr, "Contig %s length %u is out of range for bam index\n", header->target_name[i],
                    header->target_len[i]);
            ok = false;
        }
    }
    return ok;
}

// Stops with an exception at the first contig that is too long. The search for a .csi runs just in
// that case and merely adds its name to the message.
void refuseContigsPastBaiRange(const char* bamPath, const bam1_header_t* header) {
    if (!header) return;
    for (int i = 0; i < header->n_targets; i++) {
        // The same bound as bam_check_index_lengths, which would refuse the index once loaded.
        if (header->target_len[i] <= kBaiMaxContigLength) continue;
        const std::string csi = csiBeside(bamPath);
        throw std::runtime_error(err_fmt(
            "Cannot use BAM file %s: contig %s is %u bases long; a .bai index cannot index positions beyond 2^29-1, "
            "so contigs longer than %u bases need a .csi index, and .csi indexes%s%s%s are not read\n",
            bamPath, header->target_name[i], header->target_len[i], kBaiMaxContigLength, csi.empty() ? "" : " (",
            csi.c_str(), csi.empty() ? "" : ")"));
    }
}

// ----- BamIndexHelper

BamIndexHelper::BamIndexHelper(BamIndex* index, uint64_t offset)
    : nRef(index->nRef),
      saveOff(offset),
      offBeg(offset),
      offEnd(offset),
      noCoorTarget(&index->nNoCoor),
      bins(&index->bins),
      linear(&index->linear) {}

// Makes a helper for part of one contig with storage of its own. posShift is firstPos rounded down
// to a window start, so the linear table need not cover the windows before it: firstPos 40000
// gives 32768, and window 2 of the contig is window 0 here. merge_one adds the difference back.
BamIndexHelper::BamIndexHelper(int tid, int firstPos, uint64_t offset)
    : firstTid(tid),
      nRef(1),
      saveOff(offset),
      offBeg(offset),
      offEnd(offset),
      posShift(firstPos > 0 ? firstPos & ~16383 : 0),
      ownBins(std::make_unique<std::vector<BamIndex::BinMap>>(1)),
      ownLinear(std::make_unique<std::vector<std::vector<uint64_t>>>(1)) {
    // The other methods reach the tables through these two pointers, whether the storage belongs
    // to the helper or to an index.
    bins = ownBins.get();
    linear = ownLinear.get();
}

// The index must still exist at this point. The count is assigned, not added, so it replaces
// whatever the index held before.
BamIndexHelper::~BamIndexHelper() {
    if (noCoorTarget) *noCoorTarget = nNoCoor;
}

// Appends two pairs: the range of the contig's reads, then the mapped and unmapped counts.
// merge_one and readCount rely on this order.
void BamIndexHelper::closePseudoBin(int tid, uint64_t end) {
    if (kDisableMaxBin) return;
    auto& p = binOf(tid, BamIndex::kPseudoBin);
    p.push_back({offBeg, end});
    p.push_back({nMapped, nUnmapped});
}

// Adds one record, with offset being where it starts in the file. Returns 0 when the read was
// counted, -2 when it is out of range, and -1 at an unplaced read that opens a new run; unsorted
// input throws. A chunk is a run of consecutive records in the same bin, so it is written when the
// next run starts and the last one stays open until closeChunks.
int BamIndexHelper::bi_add(int tid, int pos, int end, int flag, uint64_t offset, const char* name) {
    if (!name) name = "";
    if (indexDumpEnabled()) fprintf(stderr, "bi_add: %d %d %d %d %lld\n", tid, pos, end, flag, (long long)offset);
    if (tid < 0) {
        nNoCoor++;
        // Placed reads end here, and closeChunks uses this offset to close the last contig.
        if (firstNoCoorOff == BamIndex::kUnset) firstNoCoorOff = offset;
    }
    // Position -1 with end 0 wraps to a large unsigned number; under the standard binning the low
    // 16 bits of the result are 4680, the bin for such records.
    int bin = reg2bin((uint32_t)pos, (uint32_t)end) & 0xffff;
    // Covers contigs this helper has no table for and positions before its first window, which
    // would give a negative index into the linear table.
    bool outside = tid >= 0 && (tid - firstTid < 0 || tid - firstTid >= nRef || (int64_t)pos - posShift < 0 ||
                                (int64_t)end - posShift - 1 < 0);
    if (bin > BamIndex::kMaxBin || outside) {
        fprintf(stderr, "Read %s with refID %d alignments (%u, %u) are out of range for bam index\n", name, tid,
                (unsigned)pos + 1, (unsigned)end);
        return -2;
    }
    // Entered at a new contig and at the step from placed reads to those without a coordinate.
    // Setting lastBin to -1 makes the code below close the old contig even if the bin number
    // happens to be the same.
    if (lastTid < tid || (lastTid >= 0 && tid < 0)) {
        lastTid = tid;
        lastBin = -1;
        firstBin = bin;
    } else {
        if (tid < lastTid)
            throw std::runtime_error(err_fmt("Read %s is not sorted: refID %d > refID %d\n", name, lastTid, tid));
        if (tid >= 0) {
            if (pos < lastPos)
                throw std::runtime_error(
                    err_fmt("Read %s is not sorted: %u > %u on refID %d\n", name, (unsigned)lastPos, (unsigned)pos, tid));
        }
        if (firstBin == -1) firstBin = bin;
    }
    if (tid >= 0) {
        // A read is entered in each window it overlaps: position 16000 with end 17000 covers
        // windows 0 and 1. The first offset stays, and as records come in file order it is the
        // lowest.
        int64_t first = ((int64_t)pos - posShift) >> 14;
        int64_t last = ((int64_t)end - posShift - 1) >> 14;
        auto& lin = (*linear)[tid - firstTid];
        if ((int64_t)lin.size() < last + 1) lin.resize((size_t)last + 1, BamIndex::kUnset);
        for (int64_t w = first; w <= last; w++)
            if (lin[w] == BamIndex::kUnset) lin[w] = offset;
    }
    if (bin != lastBin) {
        // The open chunk ends where this record starts. It belongs to saveTid and saveBin, so it
        // has to be stored before those change below.
        if (saveBin != -1 && saveTid >= 0) binOf(saveTid, saveBin).push_back({saveOff, offset});
        // The contig changed as well, so its pseudo-bin gets the range and counts gathered so far,
        // and both start anew for the next contig.
        if (lastBin == -1 && saveTid >= 0) {
            offEnd = offset;
            closePseudoBin(saveTid, offset);
            nMapped = nUnmapped = 0;
            offBeg = offEnd;
        }
        saveOff = offset;
        lastBin = saveBin = bin;
        saveTid = tid;
        if (tid < 0) return -1;
    }
    if (flag & BAM_FUNMAP) nUnmapped++;
    else nMapped++;
    lastPos = pos;
    return 0;
}

// Ends what is still open at endOffset, or at the first read without a coordinate if there was
// one. With keep set it stops there and leaves the tables raw, with kUnset in untouched windows,
// for a later merge. With keep 0 it also joins chunks and fills the windows; kUnset together with
// keep 0 does just that second half.
void BamIndexHelper::closeChunks(uint64_t endOffset, int keep) {
    if (!(endOffset == BamIndex::kUnset && keep == 0)) {
        uint64_t b = firstNoCoorOff != BamIndex::kUnset ? firstNoCoorOff : endOffset;
        if (saveTid >= 0) {
            binOf(saveTid, saveBin).push_back({saveOff, b});
            closePseudoBin(saveTid, b);
        } else if (lastTid >= 0 && !kDisableMaxBin && lastTid - firstTid < nRef) {
            // With no run open from bi_add, the last chunk came from a merge and is already
            // stored. It and the contig's range are moved to the final end instead of adding a new
            // chunk.
            auto& map = (*bins)[lastTid - firstTid];
            auto it = map.find(lastBin);
            if (it != map.end() && !it->second.empty()) it->second.back().end = b;
            auto p = map.find(BamIndex::kPseudoBin);
            if (p != map.end() && !p->second.empty()) p->second.front().end = b;
        }
    }
    if (keep) return;
    for (auto& map : *bins) {
        for (auto& [bin, chunks] : map) {
            // Its second pair holds read counts, and joining would treat them as offsets.
            if (bin == BamIndex::kPseudoBin) continue;
            if (chunks.empty()) {
                chunks.push_back({0, 0});
                continue;
            }
            size_t k = 0;
            for (size_t i = 1; i < chunks.size(); i++) {
                // Chunks that meet in the same compressed block are joined, since that block must
                // be decompressed for both anyway. A chunk ending at position 100 of a block and
                // one starting at position 900 of it become one.
                if (chunks[k].end >> 16 == chunks[i].begin >> 16) chunks[k].end = chunks[i].end;
                else chunks[++k] = chunks[i];
            }
            chunks.resize(k + 1);
        }
    }
    for (auto& lin : *linear) {
        // A window no read touched takes the offset of the one before, and leading ones become 0.
        // Going from left to right carries it across longer gaps: unset, 500, unset, unset, 800
        // becomes 0, 500, 500, 500, 800.
        for (size_t i = 0; i < lin.size(); i++)
            if (lin[i] == BamIndex::kUnset) lin[i] = i == 0 ? 0 : lin[i - 1];
    }
}

// Joins a part that holds one contig, adding shift to its offsets; parts must come in file order.
// A negative tid takes over just the count and first offset of reads without a coordinate.
// partUnsetMinus1 tells how the part marks an empty window: nonzero for kUnset, as closeChunks
// leaves it with keep, and 0 for zero.
void BamIndexHelper::merge_one(const BamIndexBaseHelper* basePart, int tid, uint64_t shift, int partUnsetMinus1) {
    const auto* part = dynamic_cast<const BamIndexHelper*>(basePart);
    if (!part) throw std::invalid_argument("merge_one: not a BAM index helper");
    nNoCoor += part->nNoCoor;
    if (tid < 0) {
        if (firstNoCoorOff == BamIndex::kUnset && part->firstNoCoorOff != BamIndex::kUnset)
            firstNoCoorOff = shift + part->firstNoCoorOff;
        return;
    }
    if (tid - firstTid < 0 || tid - firstTid >= nRef)
        throw std::runtime_error(err_fmt("Reads are not sorted: refID %d > refID %d\n", lastTid, tid));
    if (lastTid < tid) {
        lastTid = tid;
        // Keeps the first chunk of the new contig from being joined to a bin of the old one.
        lastBin = -1;
    } else if (tid < lastTid) {
        throw std::runtime_error(err_fmt("Reads are not sorted: refID %d > refID %d\n", lastTid, tid));
    } else if (part->lastPos < lastPos) {
        throw std::runtime_error(
            err_fmt("Reads are not sorted: %u > %u on refID %d\n", (unsigned)lastPos, (unsigned)part->lastPos, tid));
    }
    const auto& plin = (*part->linear)[0];
    auto& lin = (*linear)[tid - firstTid];
    // The part counts its windows from posShift, so a posShift of 32768 puts its window 0 at
    // window 2 here.
    size_t base = (size_t)(part->posShift >> 14);
    if (lin.size() < base + plin.size()) lin.resize(base + plin.size(), BamIndex::kUnset);
    uint64_t partUnset = partUnsetMinus1 ? BamIndex::kUnset : 0;
    for (size_t i = 0; i < plin.size(); i++) {
        if (plin[i] == partUnset) continue;
        // An offset already present comes from an earlier part and so from an earlier read, and
        // must stay.
        if (lin[base + i] == BamIndex::kUnset) lin[base + i] = shift + plin[i];
    }
    auto& map = (*bins)[tid - firstTid];
    for (const auto& [bin, src] : (*part->bins)[0]) {
        // Copied because the offsets are shifted below while the part has to stay unchanged.
        std::vector<BamChunk> chunks = src;
        if (bin == BamIndex::kPseudoBin) {
            if (!chunks.empty()) {
                chunks[0].begin += shift;
                chunks[0].end += shift;
            }
            // The contig was begun by an earlier part: its range keeps its start and takes the new
            // end, and the counts add up, so 90 and 10 with 40 and 5 become 130 and 15. Appending
            // would leave four pairs where readers expect two.
            auto have = map.find(bin);
            if (have != map.end() && have->second.size() >= 2 && chunks.size() >= 2) {
                have->second[0].end = chunks[0].end;
                have->second[1].begin += chunks[1].begin;
                have->second[1].end += chunks[1].end;
                continue;
            }
            auto& dst = map[bin];
            dst.insert(dst.end(), chunks.begin(), chunks.end());
            continue;
        }
        for (auto& c : chunks) {
            c.begin += shift;
            c.end += shift;
        }
        auto& dst = map[bin];
        size_t from = 0;
        // The earlier part stopped in the bin where this one starts, so the run of records goes on
        // across the seam and stays one chunk: (100,500) followed by (0,300) with shift 500
        // becomes (100,800).
        if (bin == lastBin && bin == part->firstBin && !dst.empty() && !chunks.empty()) {
            dst.back().end = chunks[0].end;
            from = 1;
        }
        dst.insert(dst.end(), chunks.begin() + (long)from, chunks.end());
    }
    // Set after the loop, which still needs the old lastBin; the next part is compared with these,
    // and closeChunks finds the last chunk through lastBin.
    lastBin = part->lastBin;
    lastPos = part->lastPos;
}

// Takes over a helper with several contigs by wrapping each one that has bins in a temporary
// one-contig helper for merge_one. Windows equal to 0 are taken as empty, so the other helper must
// have been through closeChunks with keep 0; a kUnset left in it would be shifted as if it were an
// offset.
void BamIndexHelper::merge(const BamIndexBaseHelper* baseOther, uint64_t shift) {
    const auto* other = dynamic_cast<const BamIndexHelper*>(baseOther);
    if (!other) throw std::invalid_argument("merge: not a BAM index helper");
    for (int i = 0; i < other->nRef; i++) {
        const auto& map = (*other->bins)[i];
        if (map.empty()) continue;
        BamIndexHelper tmp;
        tmp.firstTid = i + other->firstTid;
        tmp.nRef = 1;
        tmp.lastPos = other->lastPos;
        tmp.ownBins = std::make_unique<std::vector<BamIndex::BinMap>>(1, map);
        tmp.ownLinear = std::make_unique<std::vector<std::vector<uint64_t>>>(1, (*other->linear)[i]);
        tmp.bins = tmp.ownBins.get();
        tmp.linear = tmp.ownLinear.get();
        merge_one(&tmp, i + other->firstTid, shift, 0);
    }
    // The temporary helpers were not given this count, so adding it here once, after the placed
    // reads, keeps it from being counted per contig.
    if (other->nNoCoor != 0) merge_one(other, -1, shift, 0);
}
