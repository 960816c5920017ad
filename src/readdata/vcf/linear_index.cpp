/*
 * Builds, queries, joins, saves and loads a genome index of byte offsets into a plain-text data
 * file. Records are added in position order, finish closes a contig record, and queries then turn
 * a position range into byte ranges to read. A join appends another part's contig record, moving
 * its offsets through a Translator. Saving takes size and time from the data file, optimizes each
 * contig record and writes header and records; loading reads the same layout back and holds it
 * against the data file's size.
 */
#include "readdata/vcf/linear_index.h"

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"

namespace {

// Bounds on counts read from a file: a damaged count must fail on its own, not by exhausting memory.
constexpr int32_t kMaxEntries = 1 << 28;
constexpr size_t kMaxText = 1 << 20;

// Reads the bytes of v as they lie in memory, so T must be a plain fixed-size type and the file
// has the byte order of the machine. A short read counts as failure, and v is then not to be used.
template <class T>
bool readRaw(IOHandle* in, T& v) {
    return in->read(&v, sizeof v) == (ssize_t)sizeof v;
}

template <class T>
bool writeRaw(IOHandle* out, const T& v) {
    return out->write(&v, sizeof v) == (ssize_t)sizeof v;
}

// Reads up to the terminating zero byte, one byte at a time, because the length is not stored. The
// zero is tested before the limit, so a text of exactly kMaxText characters still passes and one
// more character fails.
bool readText(IOHandle* in, std::string& s) {
    s.clear();
    for (;;) {
        char c;
        if (in->read(&c, 1) != 1) return false;
        if (!c) return true;
        if (s.size() >= kMaxText) return false;
        s += c;
    }
}

// The terminating zero goes out with the text, as readText needs it to find the end. A text with a
// zero byte inside would be cut there when read back.
bool writeText(IOHandle* out, const std::string& s) {
    return out->write(s.c_str(), s.size() + 1) == (ssize_t)s.size() + 1;
}

// Without a stream error the failure is put down to missing bytes, as a short read sets no error
// of its own.
const char* reason(IOHandle* h) { return h && h->error() ? h->strerror() : "file truncated"; }

// Translates offsets of a copied part: through the BlockMap of a compressed copy, else by the shift
// of a plain byte copy. Keeps the segment of the last lookup.
class Translator {
public:
    // The map is kept by reference and must outlive the translator.
    Translator(const BlockMap& map, off_t plainShift) : map(map), shift(plainShift) {}
    off_t operator()(off_t v) {
        // An empty map means the bytes were copied unchanged, so one shift fits every offset.
        if (map.empty()) return v + shift;
        if (!valid || v < lo || v >= hi) {
            auto it = map.upper_bound(v);
            // An offset before the first key is moved by the first key's difference. With 100 ->
            // 1000 and 200 -> 1150 in the map, 90 becomes 990. The cached segment is left alone.
            if (it == map.begin()) return map.begin()->second + (v - map.begin()->first);
            auto next = it;
            --it;
            // The segment runs from the key at or below v up to the next key, or without limit
            // after the last one. With 100 -> 1000 and 200 -> 1150, offset 150 becomes 1050 and
            // 230 becomes 1180. Offsets mostly come in rising order, so keeping the segment saves
            // most lookups.
            lo = it->first;
            hi = next == map.end() ? INT64_MAX : next->first;
            diff = it->second - it->first;
            valid = true;
        }
        return v + diff;
    }

private:
    const BlockMap& map;
    off_t shift;
    bool valid = false;
    off_t lo = 0, hi = 0, diff = 0;
};

}  // namespace

// ----- LinearIndex

int32_t LinearIndex::envIndexType() {
    // The static is set once, so later changes of the environment have no effect. Text after the
    // number, as in "2x", or an overflow gives the linear kind.
    static const int32_t type = [] {
        const char* v = std::getenv("VCF_INDEX_TYPE");
        if (!v) return 1;
        char* e;
        errno = 0;
        long n = std::strtol(v, &e, 10);
        return (e != v && !*e && !errno && n == 2) ? 2 : 1;
    }();
    return type;
}

// A partial index gets threshold 0, which makes optimize leave the bins alone. Its contigs thus
// keep the common starting width, and LinearChrIndex::add can join them without meeting differing
// widths.
LinearIndex::LinearIndex(const GenomeIndex::Param& p) : GenomeIndex(p) {
    header.type = envIndexType();
    binWidth = p.gvcf ? 128000 : 8000;
    threshold = p.partial ? 0 : 100;
}

// Copies the contig list, header and settings but none of the contig records.
GenomeIndex* LinearIndex::clone() const {
    auto* c = new LinearIndex(param);
    c->setContigs(contigs);
    c->header = header;
    c->binWidth = binWidth;
    c->threshold = threshold;
    // A clone of a loaded index builds bins of the loaded width.
    if (header.type == 1)
        for (const auto& kv : indexMap)
            if (auto* l = dynamic_cast<const LinearChrIndex*>(kv.second.get())) {
                // The first linear record found decides the width; the dynamic_cast also passes
                // over contigs whose entry is still null.
                c->binWidth = l->binWidth;
                break;
            }
    return c;
}

// The kind follows header.type, which load replaces with that of the file, so a loaded index makes
// records of its own kind whatever the environment says. The record is allocated here with plain
// new.
GenomeIndex::ContigIndex* LinearIndex::newContigIndex(const char* name) const {
    ChrIndex* ci;
    if (header.type == 1)
        ci = new LinearChrIndex(binWidth);
    else
        ci = new IntervalTreeChrIndex();
    ci->name = name;
    return ci;
}

// Changes the index as it writes: the header is refreshed and optimize may widen the bins of the
// contig records. Every contig record must be finished before. Failures are reported on stderr and
// give false.
bool LinearIndex::save(const char* datafile, const char* indexFile) {
    {
        // A finished output may still wait under its temporary name for the end of the run; its
        // size and time are those of the file published later.
        std::unique_ptr<IOHandle> data(IOHandle::create(heldContentOf(datafile).c_str(), "q"));
        off_t size = data ? data->size() : -1;
        time_t time = data ? data->mtime() : (time_t)-1;
        header.path = datafile;
        // A size or time that cannot be had is stored as kUnknown, which load takes as a sign to
        // skip that comparison. Times are stored in milliseconds, hence the factor 1000.
        header.fileSize = size >= 0 ? (int64_t)size : kUnknown;
        header.timestamp = time != (time_t)-1 ? (int64_t)time * 1000 : kUnknown;
        header.flags = 0;
        if (data) data->close();
    }
    // Old dictionary entries are dropped and made anew from contigs, so the dictionary has the
    // current contigs in their order and no entry twice. Other properties keep their order and
    // come first.
    std::vector<std::pair<std::string, std::string>> props;
    for (auto& p : header.properties)
        if (p.first.compare(0, 5, "DICT:") != 0) props.push_back(std::move(p));
    for (const Contig& c : contigs) props.emplace_back(std::string("DICT:") + c.name, std::to_string(c.length));
    header.properties = std::move(props);
    for (auto& kv : indexMap)
        if (kv.second) static_cast<ChrIndex*>(kv.second.get())->optimize(threshold);

    const std::string path = indexFile;
    const bool remote = path.find("://") != std::string::npos;
    std::unique_ptr<IOHandle> out(IOHandle::create(path.c_str(), remote ? "w" : "wx"));
    if (!out) {
        std::fprintf(stderr, "Failed to create index file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    // The order of the fields is the file layout and must match the reads in load. The && chain
    // stops at the first failed write.
    bool ok = writeRaw(out.get(), header.magic) && writeRaw(out.get(), header.type) &&
              writeRaw(out.get(), header.version) && writeText(out.get(), header.path) &&
              writeRaw(out.get(), header.fileSize) && writeRaw(out.get(), header.timestamp) &&
              writeText(out.get(), header.md5) && writeRaw(out.get(), header.flags) &&
              writeRaw(out.get(), (int32_t)header.properties.size());
    for (const auto& p : header.properties) ok = ok && writeText(out.get(), p.first) && writeText(out.get(), p.second);
    if (!ok) {
        std::fprintf(stderr, "Failed to save header to index file %s: %s\n", path.c_str(), reason(out.get()));
        out->close();
        return false;
    }
    // Contigs without a record are left out here and appear only in the dictionary. The list is
    // made first because the number of records stands before them in the file.
    std::vector<ChrIndex*> order;
    for (const Contig& c : contigs) {
        auto it = indexMap.find(c.name);
        if (it != indexMap.end() && it->second) order.push_back(static_cast<ChrIndex*>(it->second.get()));
    }
    ok = writeRaw(out.get(), (int32_t)order.size());
    for (ChrIndex* ci : order) ok = ok && ci->write(out.get());
    if (!ok) {
        std::fprintf(stderr, "Failed to save indices to index file %s: %s\n", path.c_str(), reason(out.get()));
        out->close();
        return false;
    }
    // Buffered bytes may fail to reach the file only at closing, so the save counts as done only
    // after this.
    if (out->close() < 0) {
        std::fputs(closeFailureText("", path, out->strerror()).c_str(), stderr);
        return false;
    }
    return true;
}

// Fills header, contigs and contig records from the file next to the data file. After a false
// return the index may be partly filled and must not be used.
bool LinearIndex::load(const char* datafile) {
    const std::string path = std::string(datafile) + ".idx";
    std::unique_ptr<IOHandle> in(IOHandle::create(path.c_str(), "r"));
    if (!in) {
        std::fprintf(stderr, "Failed to open index file %s: %s\n", path.c_str(), IOHandle::openErrorText(errno));
        return false;
    }
    auto headerFail = [&]() {
        std::fprintf(stderr, "Failed to load header from index file %s: %s\n", path.c_str(), reason(in.get()));
        return false;
    };
    if (!readRaw(in.get(), header.magic) || !readRaw(in.get(), header.type) || !readRaw(in.get(), header.version))
        return headerFail();
    if (header.magic != kMagic || (header.type != 1 && header.type != 2) || header.version < 1 || header.version > 3) {
        std::fprintf(stderr, "File %s is not an index file\n", path.c_str());
        return false;
    }
    if (!readText(in.get(), header.path) || !readRaw(in.get(), header.fileSize) ||
        !readRaw(in.get(), header.timestamp) || !readText(in.get(), header.md5) || !readRaw(in.get(), header.flags))
        return headerFail();
    header.properties.clear();
    if (header.version >= 3) {
        int32_t n;
        if (!readRaw(in.get(), n) || n < 0 || n > kMaxEntries) return headerFail();
        for (int32_t i = 0; i < n; ++i) {
            std::string k, v;
            if (!readText(in.get(), k) || !readText(in.get(), v)) return headerFail();
            header.properties.emplace_back(std::move(k), std::move(v));
        }
    } else {
        // Before version 3 there are no general properties, only a dictionary announced by flag
        // 0x8000. Its entries are turned into the "DICT:" form, so that name chr1 with length 5000
        // becomes "DICT:chr1" = "5000", and the header then passes for version 3.
        if (header.flags & 0x8000) {
            int32_t n;
            if (!readRaw(in.get(), n) || n < 0 || n > kMaxEntries) return headerFail();
            for (int32_t i = 0; i < n; ++i) {
                std::string k;
                int32_t len;
                if (!readText(in.get(), k) || !readRaw(in.get(), len)) return headerFail();
                header.properties.emplace_back("DICT:" + k, std::to_string(len));
            }
        }
        header.flags &= ~0x8000;
        header.version = 3;
    }
    // Stays -1 when the data file cannot be opened or its size is unknown; check then tests only
    // what needs no size.
    off_t dataSize = -1;
    {
        std::unique_ptr<IOHandle> data(IOHandle::create(datafile, "q"));
        if (data) {
            dataSize = data->size();
            const time_t mtime = data->mtime();
            data->close();
            // A differing size means the offsets belong to other content, so loading fails. A
            // newer time stamp alone only gives a warning, since copying a file can change its
            // time as well.
            if (dataSize >= 0 && header.fileSize != kUnknown && dataSize != header.fileSize) {
                std::fprintf(stderr, "File size mismatch in index header %s\n", path.c_str());
                return false;
            }
            if (mtime != (time_t)-1 && header.timestamp != kUnknown && (int64_t)mtime * 1000 > header.timestamp)
                std::fprintf(stderr, "Warning: outdated index file %s\n", path.c_str());
        }
    }
    // Each dictionary contig gets an entry with a null record, so it is known even if no record
    // follows. Its place in contigs is that of the dictionary.
    for (const auto& p : header.properties) {
        if (p.first.compare(0, 5, "DICT:") != 0) continue;
        auto [it, added] = indexMap.try_emplace(p.first.substr(5), nullptr);
        if (added) contigs.push_back(Contig{it->first.c_str(), 0, 0});
    }
    auto indexFail = [&](const char* why) {
        std::fprintf(stderr, "Failed to load indices from index file %s: %s\n", path.c_str(),
                     why ? why : reason(in.get()));
        return false;
    };
    int32_t n;
    if (!readRaw(in.get(), n)) return indexFail(nullptr);
    if (n < 0 || n > kMaxEntries) return indexFail("bad contig count");
    total = 0;
    for (int32_t i = 0; i < n; ++i) {
        std::unique_ptr<ChrIndex> ci;
        if (header.type == 1)
            ci = std::make_unique<LinearChrIndex>(binWidth);
        else
            ci = std::make_unique<IntervalTreeChrIndex>();
        // A stream error explains itself through reason; otherwise the record was cut short or had
        // a value out of range.
        if (!ci->read(in.get())) return indexFail(in->error() ? nullptr : "malformed or truncated contig record");
        const std::string bad = ci->check(dataSize);
        if (!bad.empty()) return indexFail(bad.c_str());
        auto [it, added] = indexMap.try_emplace(ci->name, nullptr);
        // A null entry comes from the dictionary and is waiting for its record; one already filled
        // means the same name came twice.
        if (it->second) return indexFail("contig name repeated");
        if (added) contigs.push_back(Contig{it->first.c_str(), 0, 0});
        // The count has to be taken before the record is moved away. For interval trees it is a
        // number of blocks, so total is one as well.
        total += ci->count;
        it->second = std::move(ci);
    }
    return true;
}

// ----- LinearChrIndex

void LinearChrIndex::add(uint32_t start, uint32_t end, off_t offset) {
    // Records must come sorted by start; a bin's offset is set once, by the first record to reach
    // it.
    assert(start >= pos && "s >= pos");
    if (end > start) longest = std::max(longest, (int)std::min<uint32_t>(end - start, INT32_MAX));
    const int b = (int)(start / (uint32_t)binWidth);
    if (binOffsets.empty()) firstBin = b;
    // Every bin up to b that does not exist yet gets endOffset, where this record begins, so empty
    // bins point at the next record. With width 8000, a record at 16500 in bytes 100 to 150 gives
    // firstBin 2 and offsets [100]; the next, at 41000 in bytes 150 to 210, falls in bin 5 and
    // gives [100, 150, 150, 150].
    if (b - firstBin + 1 > (int)binOffsets.size()) binOffsets.resize(b - firstBin + 1, endOffset);
    endOffset = offset;
    pos = start;
    ++count;
}

// The closing entry marks the end of the last bin, so n bins have n + 1 offsets. Call it once,
// after the last add or join; query takes back() as the end of the contig's data.
void LinearChrIndex::finish() { binOffsets.push_back(endOffset); }

bool LinearChrIndex::query(uint32_t start, uint32_t, std::vector<std::pair<off_t, off_t>>& chunks) {
    // A record that overlaps start can begin up to longest positions earlier, so reading starts in
    // that bin. With width 8000 and longest 300, start 40100 gives 39800, which is bin 4. The end
    // of the range is not used, so the caller has to stop at the first record past it.
    const uint32_t from = start > (uint32_t)longest ? start - (uint32_t)longest : 0;
    const long i = (long)(from / (uint32_t)binWidth) - firstBin;
    if (i >= (long)binOffsets.size()) return false;
    // A bin before firstBin has no entry of its own and starts at the first offset.
    chunks.emplace_back(binOffsets[std::max(i, 0L)], binOffsets.back());
    return true;
}

// Takes n records off the front, the rest beginning at offset. Offsets rise from bin to bin, so
// the loop can stop at the first one not before the cut; [100, 150, 210] cut at 150 becomes [150,
// 150, 210].
void LinearChrIndex::trimFront(int n, off_t offset) {
    count -= n;
    for (off_t& o : binOffsets) {
        if (o >= offset) break;
        o = offset;
    }
    startOffset = offset;
}

// Appends the contig record of a part whose data follows this one's. The other must be finished,
// this one not yet: a closing entry here would be counted as a bin.
void LinearChrIndex::add(const GenomeIndex::ContigIndex& o, const BlockMap& map) {
    const auto& other = dynamic_cast<const LinearChrIndex&>(o);
    if (count == 0) binWidth = other.binWidth;
    if (binWidth != other.binWidth)
        throw std::runtime_error(err_fmt("Cannot join index records of contig %s: bin widths %d and %d differ "
                                         "(slices written with different settings)\n",
                                         name.c_str(), binWidth, other.binWidth));
    count += other.count;
    longest = std::max(longest, other.longest);
    // Without a block map the part's first byte lands on the current end, which is why endOffset
    // may change only after the translator is made.
    Translator tr(map, endOffset - other.startOffset);
    // The - 2 leaves out the closing entry and turns the count into the last bin's number. A bin
    // both sides have keeps this side's offset, as its records come first. If this side ends with
    // bin 5 and the other holds bins 5 to 7, only 6 and 7 are added. Bins in a gap before the
    // other's first bin get its first offset.
    const int last = other.firstBin + (int)other.binOffsets.size() - 2;
    for (int k = firstBin + (int)binOffsets.size(); k <= last; ++k)
        binOffsets.push_back(tr(other.binOffsets[std::max(k - other.firstBin, 0)]));
    endOffset = tr(other.endOffset);
}

// Widens the bins by a whole factor so that the fullest one holds about thr records of average
// size. With thr 100, 1000 records in 1000000 bytes and a largest bin of 20000 bytes, the factor
// is 5 and width 8000 becomes 40000. Bins of width 128000 are left as they are.
void LinearChrIndex::optimize(double thr) {
    if (binOffsets.size() < 2 || binWidth == 128000) return;
    const off_t span = binOffsets.back() - binOffsets.front();
    off_t largest = 0;
    for (size_t i = 1; i < binOffsets.size(); ++i) largest = std::max(largest, binOffsets[i] - binOffsets[i - 1]);
    const int64_t denom = (int64_t)largest * (int64_t)count;
    if (denom <= 0) return;
    const double d = std::floor(thr * (double)span / (double)denom);
    if (!(d >= 2)) return;
    // A factor that would overflow the bin width gains nothing over the widest bins possible.
    const int di = (int)std::min(d, (double)(INT32_MAX / binWidth));
    if (di < 2) return;
    const long n = (long)binOffsets.size();
    // Bins are now counted from the start of the contig, rounding up so that the last old bin is
    // covered. With firstBin 2, five offsets and factor 2, m is 3, and the new bins start with old
    // bins 0, 2 and 4; old bin 0 lies before firstBin and takes the first offset.
    const long m = (n - 2 + firstBin + di) / di;
    std::vector<off_t> bins;
    bins.reserve(m + 1);
    for (long i = 0; i < m; ++i) bins.push_back(binOffsets[std::max(i * di - firstBin, 0L)]);
    bins.push_back(binOffsets.back());
    binOffsets = std::move(bins);
    firstBin = 0;
    binWidth *= di;
}

bool LinearChrIndex::read(IOHandle* in) {
    int32_t width, n, lng, ignored, cnt;
    if (!readText(in, name) || !readRaw(in, width) || !readRaw(in, n) || !readRaw(in, lng) ||
        !readRaw(in, ignored) || !readRaw(in, cnt))
        return false;
    // n stays below kMaxEntries, so n + 1 cannot overflow.
    if (width <= 0 || n < 0 || n >= kMaxEntries || lng < 0 || cnt < 0) return false;
    binWidth = width;
    longest = lng;
    count = cnt;
    firstBin = 0;
    binOffsets.clear();
    // The space reserved up front is capped, so a damaged count fails when the bytes run out and
    // not by one huge allocation.
    binOffsets.reserve(std::min(n + 1, 1 << 16));
    for (int32_t i = 0; i <= n; ++i) {
        int64_t v;
        if (!readRaw(in, v)) return false;
        binOffsets.push_back((off_t)v);
    }
    startOffset = binOffsets.front();
    endOffset = binOffsets.back();
    return true;
}

bool LinearChrIndex::write(IOHandle* out) {
    // The layout has no field for firstBin, so the bins before it are written too, with the first
    // offset. With firstBin 2 and five offsets n is 6, and seven offsets go out, the first three
    // alike.
    const int32_t n = binOffsets.empty() ? 0 : (int32_t)binOffsets.size() - 1 + firstBin;
    bool ok = writeText(out, name) && writeRaw(out, (int32_t)binWidth) && writeRaw(out, n) &&
              writeRaw(out, (int32_t)longest) && writeRaw(out, (int32_t)0) && writeRaw(out, (int32_t)count);
    if (binOffsets.empty()) {
        // A contig without bins still needs its one end offset.
        return ok && writeRaw(out, (int64_t)endOffset);
    }
    for (int32_t i = 0; ok && i <= n; ++i) ok = writeRaw(out, (int64_t)binOffsets[std::max(i - firstBin, 0)]);
    return ok;
}

std::string LinearChrIndex::check(off_t dataSize) const {
    for (off_t o : binOffsets) {
        if (o < 0) return "negative offset in contig " + name;
        if (dataSize >= 0 && o > dataSize) return "offset past the end of the data file in contig " + name;
    }
    return {};
}

// ----- IntervalTreeChrIndex

void IntervalTreeChrIndex::insert(const Interval& iv) {
    tree.insert(std::upper_bound(tree.begin(), tree.end(), iv), iv);
    dirty = true;
}

// Returns the largest end in [lo, hi), 0 for an empty range. The middle must be chosen just as in
// walk, as that choice alone defines the tree. For ends 500, 900 and 700 the root is the second
// block with maxEnd 900.
uint32_t IntervalTreeChrIndex::rebuild(size_t lo, size_t hi) {
    if (lo >= hi) return 0;
    const size_t mid = lo + (hi - lo) / 2;
    uint32_t m = tree[mid].end;
    m = std::max(m, rebuild(lo, mid));
    m = std::max(m, rebuild(mid + 1, hi));
    tree[mid].maxEnd = m;
    return m;
}

void IntervalTreeChrIndex::rebuild() {
    rebuild(0, tree.size());
    dirty = false;
}

// Sets where the first record begins; add is told only where each record ends.
void IntervalTreeChrIndex::setStart(off_t offset) {
    startOffset = endOffset = offset;
    openBlock.beginOffset = openBlock.endOffset = offset;
    openBlock.records = 0;
}

void IntervalTreeChrIndex::add(uint32_t start, uint32_t end, off_t offset) {
    assert(start >= pos && "s >= pos");
    ++count;
    // The first record sets start and also replaces the end left from the previous block, which
    // would otherwise live on in the maximum below.
    if (openBlock.records == 0) {
        openBlock.start = start;
        openBlock.end = end;
    }
    // The largest end, not the last one: a long record early in the block must still be found.
    openBlock.end = std::max(openBlock.end, end);
    openBlock.endOffset = offset;
    endOffset = offset;
    pos = start;
    // A full block goes into the tree and the next begins where it ended. Of 1500 records, two
    // blocks of 600 are stored here and the last 300 wait for finish.
    if (++openBlock.records == kBlockRecords) {
        insert(openBlock);
        openBlock.records = 0;
        openBlock.beginOffset = openBlock.endOffset;
    }
}

// Stores the last, partly filled block. A second call adds nothing, as the block is then empty.
void IntervalTreeChrIndex::finish() {
    if (openBlock.records > 0) insert(openBlock);
    openBlock.records = 0;
    openBlock.beginOffset = openBlock.endOffset;
    if (dirty) rebuild();
}

// Visits the blocks in order of start and returns false once no later block can overlap; each
// caller passes that on, which ends the whole search. Ranges are half-open, so a block ending
// exactly at start does not match.
bool IntervalTreeChrIndex::walk(size_t lo, size_t hi, uint32_t start, uint32_t end,
                                std::vector<std::pair<off_t, off_t>>& chunks) const {
    if (lo >= hi) return true;
    const size_t mid = lo + (hi - lo) / 2;
    const Interval& iv = tree[mid];
    // Nothing in this subtree ends after start, but blocks to its right still may, so the search
    // goes on.
    if (!(start < iv.maxEnd)) return true;
    if (!walk(lo, mid, start, end, chunks)) return false;
    if (iv.start >= end) return false;  // every later block starts there or after
    if (start < iv.end) chunks.emplace_back(iv.beginOffset, iv.endOffset);
    return walk(mid + 1, hi, start, end, chunks);
}

bool IntervalTreeChrIndex::query(uint32_t start, uint32_t end, std::vector<std::pair<off_t, off_t>>& chunks) {
    if (dirty) rebuild();
    // Collected apart from chunks, so that merging leaves the caller's earlier entries alone and
    // the result tells about this contig only.
    std::vector<std::pair<off_t, off_t>> found;
    walk(0, tree.size(), start, end, found);
    GenomeIndex::mergeChunks(found, 0);
    chunks.insert(chunks.end(), found.begin(), found.end());
    return !found.empty();
}

// Drops the blocks before offset and shortens the one it falls into. Cutting bytes 0-100, 100-200
// and 200-300 at 150 leaves 150-200 and 200-300. The shortened block keeps its old start and end,
// so a query may read it needlessly but does not miss a record.
void IntervalTreeChrIndex::trimFront(int n, off_t offset) {
    size_t keep = 0;
    for (size_t i = 0; i < tree.size(); ++i) {
        Interval& iv = tree[i];
        if (iv.beginOffset >= offset) {
            for (size_t j = i; j < tree.size(); ++j) tree[keep++] = tree[j];
            break;
        }
        if (iv.endOffset <= offset) continue;  // wholly taken out
        iv.beginOffset = offset;
        tree[keep++] = iv;
    }
    tree.resize(keep);
    dirty = true;
    // A loaded contig counts its blocks: it keeps one per block left, so that a join does not
    // take the remaining blocks for an empty contig.
    count = loaded ? (int)tree.size() : count - n;
    startOffset = offset;
    rebuild();
}

// Appends the blocks of a part that follows this data. Only the other's tree is taken, so its open
// block must have been stored by finish.
void IntervalTreeChrIndex::add(const GenomeIndex::ContigIndex& o, const BlockMap& map) {
    const auto& other = dynamic_cast<const IntervalTreeChrIndex&>(o);
    if (other.count <= 0 && other.tree.empty()) return;
    // Records added since the last block (a joined block written just before the part) become a
    // block of their own: the part's blocks follow them, and dropping them would hide them from
    // every query.
    if (openBlock.records > 0) insert(openBlock);
    count += other.count;
    Translator tr(map, endOffset - other.startOffset);
    for (const Interval& iv : other.tree) {
        Interval c = iv;
        c.beginOffset = tr(iv.beginOffset);
        c.endOffset = tr(iv.endOffset);
        insert(c);
    }
    endOffset = tr(other.endOffset);
    // Records added after the join start a fresh block right behind the joined data.
    openBlock.records = 0;
    openBlock.beginOffset = openBlock.endOffset = endOffset;
    rebuild();
}

bool IntervalTreeChrIndex::read(IOHandle* in) {
    int32_t c;
    if (!readText(in, name) || !readRaw(in, c)) return false;
    if (c < 0 || c >= kMaxEntries) return false;
    tree.clear();
    tree.reserve(std::min(c, 1 << 16));
    // Start values for the minimum and maximum below; a contig without blocks has its start set
    // back to 0.
    startOffset = INT64_MAX;
    endOffset = 0;
    for (int32_t i = 0; i < c; ++i) {
        int32_t s, e, size;
        int64_t position;
        if (!readRaw(in, s) || !readRaw(in, e) || !readRaw(in, position) || !readRaw(in, size)) return false;
        Interval iv;
        // The file counts positions from 1 with the end included, memory from 0 with the end
        // excluded. Only the start changes: 101 to 200 in the file is [100, 200) here.
        iv.start = (uint32_t)s - 1;
        iv.end = (uint32_t)e;
        iv.beginOffset = (off_t)position;
        // The size is taken as unsigned, so blocks of 2 GiB up to just under 4 GiB are read
        // correctly.
        iv.endOffset = (off_t)position + (uint32_t)size;
        if (s < 1 || e < 0 || position < 0) return false;
        startOffset = std::min(startOffset, iv.beginOffset);
        endOffset = std::max(endOffset, iv.endOffset);
        tree.push_back(iv);
    }
    if (tree.empty()) startOffset = 0;
    // The tree needs its own order, which the file need not have; the maxEnd values are not stored
    // and are computed afterwards.
    std::stable_sort(tree.begin(), tree.end());
    rebuild();
    count = c;
    loaded = true;
    return true;
}

// Writes the stored blocks only, so finish must have run. The start goes back to counting from 1,
// and the end offset is stored as a size.
bool IntervalTreeChrIndex::write(IOHandle* out) {
    bool ok = writeText(out, name) && writeRaw(out, (int32_t)tree.size());
    for (const Interval& iv : tree)
        ok = ok && writeRaw(out, (int32_t)(iv.start + 1)) && writeRaw(out, (int32_t)iv.end) &&
             writeRaw(out, (int64_t)iv.beginOffset) && writeRaw(out, (int32_t)(uint32_t)(iv.endOffset - iv.beginOffset));
    return ok;
}

// Only the end needs a test: read has refused negative positions, and a block's end is not before
// its begin.
std::string IntervalTreeChrIndex::check(off_t dataSize) const {
    if (dataSize >= 0)
        for (const Interval& iv : tree)
            if (iv.endOffset > dataSize) return "offset past the end of the data file in contig " + name;
    return {};
}
