/*
 * Builds, merges, loads, checks and writes a genome index that maps reference positions to byte
 * ranges of a sorted data file. Records enter one by one through Index::add, or a finished part is
 * appended through its BlockMap; save then folds small bins together and writes the result as one
 * stream. load reads such a stream back, compares it with the data file and, in lazy mode, keeps
 * just the place of each contig's data. getContigIndex and releaseContigIndex then bring that data
 * in and drop it by reference count under one mutex, while query turns an interval into file
 * ranges to read.
 */
#include "readdata/vcf/tabix.h"

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <strings.h>

#include "base/err_fmt.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/index_ranges.h"
#include "readdata/io/iohandle.h"

namespace {

constexpr int32_t kMagic = 0x01494254;
// htslib stores statistics in a pseudo-bin after the real ones; it holds no chunks of records.
constexpr uint32_t kPseudoBin = 37450;
// Window size of each bin level as a power of two, coarsest first: a single bin of 2^29 positions
// at the top, bins of 16,384 positions at the bottom.
constexpr int kShifts[6] = {29, 26, 23, 20, 17, 14};

// Number of the first bin of a level, which equals the count of bins on all coarser levels, as
// each level has eight times the bins of the one above. For s = 17 it gives 4095 / 7 = 585, for s
// = 14 it gives 32767 / 7 = 4681.
constexpr uint32_t firstBin(int s) { return ((1u << (29 - s)) - 1) / 7; }

// One row per known format; save copies the numbers into the header when the name matches. Columns
// count from 1, and meta is the character that starts a header line.
struct FormatRow {
    const char* name;
    int32_t format, col_seq, col_beg, col_end, meta;
};
const FormatRow kFormats[] = {
    {"sam", 1, 3, 4, 4, '@'},
    {"vcf", 2, 1, 2, 2, '#'},
    {"bed", 0x10000, 1, 2, 3, '#'},
    {"gff", 0, 1, 4, 5, '#'},
};

// An explicit format wins; otherwise the file's extension decides, looking under a final "gz":
// "a/x.bed.gz" gives "bed", while "x.gz" and "x" fall back to "vcf". An unknown extension is
// returned as it is, and save then finds no row for it and leaves the format fields zero.
std::string formatName(const std::string& format, const char* datafile) {
    if (!format.empty()) return format;
    std::string base = datafile;
    size_t slash = base.rfind('/');
    if (slash != std::string::npos) base = base.substr(slash + 1);
    size_t dot = base.rfind('.');
    if (dot == std::string::npos) return "vcf";
    std::string ext = base.substr(dot + 1);
    if (ext == "gz") {
        base = base.substr(0, dot);
        dot = base.rfind('.');
        if (dot == std::string::npos) return "vcf";
        ext = base.substr(dot + 1);
    }
    return ext;
}

// Copies the bytes straight into v, so the type of v fixes how many bytes are consumed. A short
// read counts as failure just like an error; reason() tells the two apart.
template <class T>
bool readRaw(IOHandle* in, T& v) {
    return in->read(&v, sizeof v) == (ssize_t)sizeof v;
}

// The type of v fixes how many bytes go out, which is why callers cast counts to int32_t and
// offsets to uint64_t before passing them.
template <class T>
bool writeRaw(IOHandle* out, const T& v) {
    return out->write(&v, sizeof v) == (ssize_t)sizeof v;
}

// A handle without an error of its own means the data simply ended too early. The text may belong
// to h, so h has to be alive while it is used.
const char* reason(IOHandle* h) { return h && h->error() ? h->strerror() : "file truncated"; }

// Translates offsets of a copied part through its BlockMap, remembering the last segment.
class Translator {
public:
    // The map is held by reference and has to outlive the translator. plainShift is used when the
    // map is empty, otherEnd bounds the map's last segment.
    Translator(const BlockMap& map, off_t plainShift, off_t otherEnd) : map(map), shift(plainShift), otherEnd(otherEnd) {}
    off_t operator()(off_t v) {
        // Without a map the part was copied byte for byte, so one shift fits every offset.
        if (map.empty()) return v + shift;
        if (!valid || v < lo || v >= hi) {
            // The segment that holds v is the last one starting at or before it. With a map of 100
            // to 1000 and 200 to 1150, v = 150 uses the segment [100, 200) and its difference 900,
            // giving 1050; v = 200 belongs to the next segment and gives 1150.
            auto it = map.upper_bound(v);
            if (it == map.begin()) {
                // Before the first copied byte: only the part's own start can be here.
                return map.begin()->second + (v - map.begin()->first);
            }
            auto next = it;
            --it;
            lo = it->first;
            // The last segment has no successor to bound it; it reaches one past otherEnd so that
            // the part's end offset itself still falls inside the remembered segment.
            hi = next == map.end() ? std::max(otherEnd + 1, lo + 1) : next->first;
            diff = it->second - it->first;
            valid = true;
        }
        return v + diff;
    }

private:
    const BlockMap& map;
    off_t shift, otherEnd;
    bool valid = false;
    off_t lo = 0, hi = 0, diff = 0;
};

}  // namespace

// Every getContigIndex of a lazily loaded index needs its releaseContigIndex before the index is
// destroyed.
Tabix::Index::~Index() { assert(refcnt == 0 && "refcnt == 0"); }

// Picks the smallest bin that holds the whole record, trying the finest level first. [20000,
// 20100) has both ends in window 1 and gives 4681 + 1 = 4682; [16000, 17000) crosses from window 0
// to 1, so it moves up a level and gives 585. The end must be greater than the start, since end -
// 1 is the last base looked at.
uint32_t Tabix::binOf(uint32_t start, uint32_t end) {
    uint32_t e = end - 1;
    for (int s = 14; s <= 26; s += 3)
        if ((start >> s) == (e >> s)) return firstBin(s) + (start >> s);
    return (start >> 29) == (e >> 29) ? (start >> 29) : 0;
}

// Throws when a record cannot be numbered by the bins, with separate texts for one that crosses
// the limit and one that starts beyond it. An empty record counts as one base, as in add and
// query. The messages show the start as a 1-based position.
void Tabix::Index::checkRecord(uint32_t start, uint32_t end) const {
    if (end <= start) end = start + 1;
    if (end <= kMaxEnd) return;
    if (start < kMaxEnd)
        throw std::runtime_error(err_fmt("The record at position %u of contig %s reaches position %u, past %u, the "
                                         "last position a .tbi index can hold",
                                         start + 1, name.c_str(), end, kMaxEnd));
    throw std::runtime_error(err_fmt("Position %u of contig %s is past %u, the last position a .tbi index can hold",
                                     start + 1, name.c_str(), kMaxEnd));
}

// Records must come sorted by start. offset is the file position just after the record, and
// endOffset still holds the position after the previous one, which is where this record begins.
// endOffset therefore has to be right before the first call and is advanced only after the windows
// and bins have used it.
void Tabix::Index::add(uint32_t start, uint32_t end, off_t offset) {
    assert(start >= pos && "s >= pos");
    checkRecord(start, end);
    if (end <= start) end = start + 1;
    int w = (int)((end - 1) >> 14);
    if (linear.empty()) firstWindow = (int)(start >> 14);
    // Windows reached for the first time get this record's beginning, as no earlier record extends
    // into them. Windows that already exist keep their smaller offset. If windows 3 to 4 exist and
    // a record ends in window 6, entries for 5 and 6 are added.
    if (w - firstWindow >= (int)linear.size()) linear.resize(w - firstWindow + 1, endOffset);
    uint32_t b = binOf(start, end);
    // Consecutive records of one bin share a chunk, so its end is just moved forward. A change of
    // bin opens a new chunk that starts where this record starts.
    if (hasLastBin && lastBin->first == b) {
        lastBin->second.back().second = offset;
    } else {
        lastBin = bins.try_emplace(b).first;
        lastBin->second.emplace_back(endOffset, offset);
        hasLastBin = true;
    }
    endOffset = offset;
    pos = start;
    ++count;
}

// Appends the file ranges that may hold records overlapping [start, end) and returns false when
// there are none. The ranges are a superset: the caller still has to check each record it reads
// there.
bool Tabix::Index::query(uint32_t start, uint32_t end, Chunks& chunks) {
    if (end <= start) end = start + 1;
    off_t minOff = 0;
    if (!linear.empty()) {
        // A start before the first window uses the first entry and one past the last window uses
        // the last entry, so the lookup stays inside the vector.
        long i = (long)(start >> 14) - firstWindow;
        if (i < 0) i = 0;
        if (i >= (long)linear.size()) i = (long)linear.size() - 1;
        minOff = linear[i];
    }
    // A record sits in exactly one bin of any level, so each level is searched. For [20000, 40000)
    // the finest level contributes bins 4682 to 4683, as 39999 >> 14 is 2.
    for (int s : kShifts) {
        uint32_t f = firstBin(s);
        auto it = bins.lower_bound(f + (start >> s));
        auto stop = bins.upper_bound(f + ((end - 1) >> s));
        // A chunk that ends at or before the window's linear offset holds no record reaching the
        // window and is left out.
        for (; it != stop; ++it)
            for (const auto& c : it->second)
                if (c.second > minOff) chunks.push_back(c);
    }
    if (chunks.empty()) return false;
    // Chunks were gathered level by level and so are not in file order; readers walk the result
    // from front to back.
    GenomeIndex::mergeChunks(chunks, 0);
    return true;
}

// Forgets the first n records, those before offset. Chunk lists can end up empty while their bins
// stay in the map, which is why add, compactBins and mismatch test for empty lists.
void Tabix::Index::trimFront(int n, off_t offset) {
    count -= n;
    // The offsets ascend, so the loop can stop at the first one that is already at or past the new
    // start.
    for (off_t& l : linear) {
        if (l >= offset) break;
        l = offset;
    }
    for (auto& [bin, list] : bins) {
        if (list.empty()) continue;
        // Chunks that end by the new start are dropped and one that straddles it is clipped: with
        // (10, 20) and (30, 50) and offset 35, just (35, 50) remains.
        if (offset >= list.front().second) {
            size_t k = 0;
            while (k < list.size() && list[k].second <= offset) ++k;
            list.erase(list.begin(), list.begin() + k);
            if (!list.empty() && list.front().first < offset) list.front().first = offset;
        } else if (offset >= list.front().first) {
            list.front().first = offset;
        }
    }
    startOffset = offset;
}

// Appends the index of a part whose data was copied behind this one's, so the part's records must
// follow those already here. A part without records changes nothing. The cast to a reference
// throws if the other index is of another kind.
void Tabix::Index::add(const GenomeIndex::ContigIndex& o, const BlockMap& map) {
    const Index& other = dynamic_cast<const Index&>(o);
    if (other.count <= 0) return;
    count += other.count;
    // Has to be built before endOffset moves: the shift is the distance from the part's old start
    // to this index's present end.
    Translator tr(map, endOffset - other.startOffset, other.endOffset);
    if (!other.linear.empty()) {
        if (linear.empty()) firstWindow = other.firstWindow;
        long last = (long)other.firstWindow + (long)other.linear.size() - 1;
        // Windows both sides cover keep this side's earlier offset. Having 3 to 5 and appending 5
        // to 7 adds 6 and 7; appending 8 to 9 also fills the gap windows 6 and 7 with the part's
        // first entry.
        for (long w = (long)firstWindow + (long)linear.size(); w <= last; ++w)
            linear.push_back(tr(other.linear[std::max(w - other.firstWindow, 0L)]));
    }
    endOffset = tr(other.endOffset);
    for (const auto& [bin, list] : other.bins) {
        if (list.empty()) continue;
        Chunks& mine = bins[bin];
        for (const auto& c : list) mine.emplace_back(tr(c.first), tr(c.second));
    }
    if (!bins.empty()) {
        lastBin = std::prev(bins.end());
        hasLastBin = true;
    }
    pos = std::max(pos, other.pos);
}

// Offsets of compressed data carry the block's file position above the low 16 bits, so the shift
// makes the span a count of compressed bytes. Plain offsets are compared as they are.
void Tabix::Index::compactBins(int64_t span, bool compressed) {
    int shift = compressed ? 16 : 0;
    bool removed = false;
    for (int s = 14; s <= 26; s += 3) {
        uint32_t f = firstBin(s);
        auto it = bins.lower_bound(f);
        // A level's bins run from f to 8 * f, for the finest one 4681 to 37448.
        while (it != bins.end() && it->first <= 8 * f) {
            Chunks& list = it->second;
            if (!list.empty() && (list.back().second >> shift) - (list.front().first >> shift) >= span) {
                ++it;
                continue;
            }
            if (!list.empty()) {
                // The parent's number is smaller than the child's, as in 4682 going to 4681 >> 3 =
                // 585. It therefore lies behind the iterator, inserting it leaves this walk
                // intact, and the next pass of the outer loop judges it in turn.
                Chunks& parent = bins[(it->first - 1) >> 3];
                parent.insert(parent.end(), list.begin(), list.end());
                GenomeIndex::mergeChunks(parent, shift);
            }
            it = bins.erase(it);
            removed = true;
        }
    }
    if (removed)
        for (auto& kv : bins) kv.second.shrink_to_fit();
    // lastBin may point to an erased entry, so the next add has to look its bin up afresh.
    hasLastBin = false;
}

// A span of 0 makes save write the bins without folding them, which is what partial indexes get.
Tabix::Tabix(const GenomeIndex::Param& p) : GenomeIndex(p), minSpan(p.partial ? 0 : 65536) {}

Tabix::~Tabix() {
    if (reader) reader->close();
}

// Copies the contig list, header and span but none of the bins or windows. The span is copied by
// hand because the default Param would set it anew. The caller owns the result.
GenomeIndex* Tabix::clone() const {
    Tabix* t = new Tabix(GenomeIndex::Param());
    t->setContigs(contigs);
    t->header = header;
    t->minSpan = minSpan;
    return t;
}

GenomeIndex::ContigIndex* Tabix::newContigIndex(const char* name) const {
    Index* ci = new Index();
    ci->name = name;
    return ci;
}

// In lazy mode each call takes a reference that releaseContigIndex must give back. The first
// reference reloads the contig's data; later ones share it. The mutex covers the count as well as
// the single reader, whose position every reload moves.
GenomeIndex::ContigIndex* Tabix::getContigIndex(const char* name) {
    GenomeIndex::ContigIndex* found = GenomeIndex::getContigIndex(name);
    if (!found || !param.lazyLoad) return found;
    Index* ci = static_cast<Index*>(found);
    std::lock_guard<std::mutex> lock(mutex);
    if (ci->refcnt++ > 0) return ci;
    // A negative firstWindow marks dropped data. The count restarts at zero because readContig
    // adds to it, and window 0 is where a stored linear index begins.
    if (ci->firstWindow < 0) {
        if (!reader || reader->seek(ci->dataOffset, SEEK_SET) < 0)
            throw std::runtime_error(err_fmt("Failed to reload index for %s from file %s, %s\n", name,
                                             indexPath.c_str(), reason(reader.get())));
        ci->count = 0;
        ci->firstWindow = 0;
        if (!readContig(reader.get(), ci))
            throw std::runtime_error(err_fmt("Failed to reload index for %s from file %s, %s\n", name,
                                             indexPath.c_str(), reason(reader.get())));
    }
    if (param.gvcf && ci->bins.size() > 1) ci->compactBins(0x40000, true);
    return ci;
}

// The last reference frees the bins and windows and sets the mark that makes the next
// getContigIndex read them again. The record count and the start and end offsets stay usable.
void Tabix::releaseContigIndex(ContigIndex* c) {
    if (!param.lazyLoad || !c) return;
    Index* ci = static_cast<Index*>(c);
    std::lock_guard<std::mutex> lock(mutex);
    if (--ci->refcnt <= 0) {
        ci->refcnt = 0;
        ci->bins.clear();
        ci->hasLastBin = false;
        ci->linear.clear();
        ci->firstWindow = -1;
    }
}

// Bins and chunk ranges are added to what ci already holds, so callers pass one whose bins are
// empty. On false, ci may be partly filled.
bool Tabix::readContig(IOHandle* in, Index* ci) {
    bool pseudo = false;
    std::pair<off_t, off_t> range;
    int records = 0;
    int32_t nBin;
    if (!readRaw(in, nBin) || nBin < 0) return false;
    for (int32_t i = 0; i < nBin; ++i) {
        uint32_t bin;
        int32_t nChunk;
        if (!readRaw(in, bin) || !readRaw(in, nChunk) || nChunk < 0) return false;
        if (bin == kPseudoBin) {
            // Its two pairs: the contig's byte range and its record count (mapped, unmapped).
            uint64_t v[4] = {0, 0, 0, 0};
            // Pairs after the second are read and dropped to keep the stream in step for the next
            // bin.
            for (int32_t k = 0; k < nChunk; ++k) {
                uint64_t a, b;
                if (!readRaw(in, a) || !readRaw(in, b)) return false;
                if (k < 2) {
                    v[2 * k] = a;
                    v[2 * k + 1] = b;
                }
            }
            // Any other shape is ignored, and the range and count then come from the chunks alone.
            if (nChunk == 2 && v[2] <= (uint64_t)INT32_MAX) {
                pseudo = true;
                range = {(off_t)v[0], (off_t)v[1]};
                records = (int)v[2];
            }
            continue;
        }
        Index::Chunks& list = ci->bins[bin];
        // Grown one by one: a damaged count fails at the end of the data, not in an allocation.
        for (int32_t k = 0; k < nChunk; ++k) {
            uint64_t a, b;
            if (!readRaw(in, a) || !readRaw(in, b)) return false;
            list.emplace_back((off_t)a, (off_t)b);
            ci->startOffset = std::min(ci->startOffset, (off_t)a);
            ci->endOffset = std::max(ci->endOffset, (off_t)b);
        }
        ci->count += nChunk;
    }
    // The pseudo-bin knows the contig's exact range (also when it has no record) and its number
    // of records (chunks may hold several).
    if (pseudo) {
        ci->startOffset = range.first;
        ci->endOffset = range.second;
        ci->count = records;
        ci->records = records;
    }
    int32_t nIntv;
    if (!readRaw(in, nIntv) || nIntv < 0) return false;
    ci->linear.clear();
    for (int32_t i = 0; i < nIntv; ++i) {
        uint64_t v;
        if (!readRaw(in, v)) return false;
        ci->linear.push_back((off_t)v);
    }
    return true;
}

// Returns at the first contradiction, going from single chunks to the contig as a whole and then
// to the linear index. An unknown data size turns off the end-of-file comparison.
std::string Tabix::mismatch(const Index& ci, off_t dataSize, off_t prevEnd) {
    auto text = [](const char* what, const std::string& contig) { return std::string(what) + contig; };
    auto past = [&](off_t v) { return dataSize >= 0 && (v >> 16) > dataSize; };
    for (const auto& [bin, list] : ci.bins)
        for (const auto& c : list) {
            if (c.first < 0 || c.second < c.first) return text("a range that ends before it starts on contig ", ci.name);
            if (past(c.first) || past(c.second)) return text("offsets past the end of the file on contig ", ci.name);
            // Compares block positions only, since a contig may begin in the very block where the
            // previous one ends.
            if ((c.first >> 16) < (prevEnd >> 16)) return text("ranges out of the file's order at contig ", ci.name);
        }
    // Every record lies in the bin of its place, inside the windows the linear index covers (they
    // reach past every record's end); and in a chunk of some bin, so the chunks leave no gap.
    std::vector<std::pair<uint64_t, uint64_t>> ranges;
    for (const auto& [bin, list] : ci.bins) {
        const int64_t at = binFirstPosition(bin);
        if (at < 0) return text("a bin number no index uses on contig ", ci.name);
        // Three windows cover positions up to 49152, so a bin that starts at 49152 is already
        // outside them.
        if (!ci.linear.empty() && at >= (int64_t)ci.linear.size() << 14)
            return text("a bin past the last window on contig ", ci.name);
        for (const auto& c : list) ranges.emplace_back((uint64_t)c.first, (uint64_t)c.second);
    }
    uint64_t from = 0, to = 0;
    if (!chunksCoverOneRange(ranges, &from, &to)) return text("ranges leaving gaps on contig ", ci.name);
    // The pseudo-bin's range of the whole contig, where it has one.
    if (ci.records >= 0 && !ranges.empty() &&
        (!sameBgzfPlace((uint64_t)ci.startOffset, from) || !sameBgzfPlace((uint64_t)ci.endOffset, to)))
        return text("ranges other than the contig's own range on contig ", ci.name);
    for (off_t v : ci.linear)
        if (v > 0 && !windowInRange((uint64_t)v, from, to))
            return text("windows pointing outside the contig's records on contig ", ci.name);
    off_t last = 0;
    for (off_t v : ci.linear) {
        if (past(v) || v < 0) return text("offsets past the end of the file on contig ", ci.name);
        // Zero entries are windows without an offset and are passed over; the others may repeat
        // but not fall.
        if (v != 0 && v < last) return text("windows going backwards on contig ", ci.name);
        if (v != 0) last = v;
    }
    // A window's records start at or after its linear offset: a bin of one window whose records
    // start before it says the offset would skip records.
    for (size_t w = 0; w < ci.linear.size(); ++w) {
        auto it = ci.bins.find(firstBin(14) + (uint32_t)w);
        if (it == ci.bins.end() || it->second.empty() || ci.linear[w] == 0) continue;
        off_t lo = it->second.front().first;
        for (const auto& c : it->second) lo = std::min(lo, c.first);
        if (lo < ci.linear[w]) return text("a window that skips records on contig ", ci.name);
    }
    return std::string();
}

// Reads one CHROM column at the start of each contig's records, then one at each end that no other
// contig's start meets. Damage in the data file itself gives an empty answer, as its own reader
// reports that. The extents are taken by value because they are sorted here.
std::string Tabix::misplaced(const char* datafile, std::vector<Extent> extents) {
    std::unique_ptr<IOHandle> data(IOHandle::create_gz(datafile, "r"));
    if (!data) return std::string();  // the data file's own reader tells why it cannot be opened
    std::string column;
    // The CHROM column at offset at with its tab, at most max bytes; false when the data file is
    // damaged there (its reader tells).
    auto chromAt = [&](off_t at, size_t max) {
        column.resize(max);
        if (data->seek(at, SEEK_SET) < 0) return false;
        ssize_t n = data->read_until(column.data(), column.size(), '\t');
        if (n < 0) return false;
        column.resize((size_t)n);
        return true;
    };
    // Whether a line starts at offset at: inside a block the byte before it ends a line (a block's
    // first byte is taken as a line's); -1 when the data file is damaged there.
    auto lineStart = [&](off_t at) {
        if ((at & 0xffff) == 0) return 1;
        char before = 0;
        if (data->seek(at - 1, SEEK_SET) < 0 || data->read(&before, 1) != 1) return -1;
        return before == '\n' ? 1 : 0;
    };
    auto printable = [](std::string c) {
        for (char& ch : c)
            if ((unsigned char)ch < 32 || (unsigned char)ch > 126) ch = '?';
        return c;
    };
    for (const Extent& e : extents) {
        if (data->seek(e.first, SEEK_SET) < 0) return "the records of contig " + e.name + " cannot be reached";
        const int starts = lineStart(e.first);
        if (starts < 0) return std::string();
        if (starts == 0) return "the records it gives for contig " + e.name + " start inside a line";
        // A longer column cannot be this contig's.
        if (!chromAt(e.first, e.name.size() + 2)) return std::string();
        if (column.size() != e.name.size() + 1 || column.back() != '\t' || column.compare(0, e.name.size(), e.name) != 0) {
            const bool whole = !column.empty() && column.back() == '\t';
            if (whole) column.pop_back();
            return "the records it gives for contig " + e.name + (whole ? " are on contig " : " start with ") +
                   printable(column);
        }
    }
    // In the file's order, each contig's records end where the next contig's begin, and the last
    // contig's at the end of the data; a record in between is in no contig's range.
    std::sort(extents.begin(), extents.end(), [](const Extent& a, const Extent& b) { return a.first < b.first; });
    for (size_t i = 0; i < extents.size(); ++i) {
        const off_t end = extents[i].end;
        // Two contigs that meet at the same place leave nothing between them, so no read is
        // needed.
        if (i + 1 < extents.size() && sameBgzfPlace((uint64_t)end, (uint64_t)extents[i + 1].first)) continue;
        const int starts = lineStart(end);
        if (starts < 0) return std::string();
        if (starts == 0) return "it ends the records of contig " + extents[i].name + " inside a line";
        if (!chromAt(end, 256)) return std::string();
        // Nothing more to read, or a header line, means no record was left out here.
        if (column.empty() || column[0] == '#') continue;
        if (column.back() == '\t') column.pop_back();
        return column == extents[i].name
                   ? "the records of contig " + column + " go on past the place where it ends them"
                   : "a line starting with " + printable(column.substr(0, 40)) +
                         " lies after the place where it ends the records of contig " + extents[i].name +
                         ", outside every contig's range";
    }
    return std::string();
}

// Prints the cause and returns false on failure, when the object may be partly filled. Every
// contig is read and checked once even in lazy mode, where its data is dropped again straight
// after.
bool Tabix::load(const char* datafile) {
    std::string path = std::string(datafile) + ".tbi";
    IOHandle* raw = IOHandle::create(path.c_str(), "r");
    if (!raw) {
        std::fprintf(stderr, "Failed to open tabix file %s: %s\n", path.c_str(), IOHandle::openErrorText(errno));
        return false;
    }
    BGZFHandle in(raw, 0);
    // Reads the nine numbers through a pointer to the first, so the order and type of the Header
    // members are the file's layout.
    int32_t* fields = &header.magic;
    for (int i = 0; i < 9; ++i)
        if (!readRaw(&in, fields[i])) {
            std::fprintf(stderr, "Failed to load header from tabix file %s: %s\n", path.c_str(), reason(&in));
            return false;
        }
    if (header.magic != kMagic) {
        std::fprintf(stderr, "File %s is not a tabix file\n", path.c_str());
        return false;
    }
    if (header.n_ref < 0 || header.l_nm < 0 || (header.n_ref == 0) != (header.l_nm == 0)) {
        std::fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(), "bad name counts");
        return false;
    }
    std::vector<Index*> order;
    std::string name;
    int32_t used = 0;
    // Names are NUL-terminated and packed together. The block must yield exactly n_ref names in
    // exactly l_nm bytes, or the data after it would be read from the wrong place.
    while ((int32_t)order.size() < header.n_ref && used < header.l_nm) {
        char c;
        if (in.read(&c, 1) != 1) {
            std::fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(), reason(&in));
            return false;
        }
        ++used;
        if (c) {
            name += c;
            continue;
        }
        std::unique_ptr<Index> made(static_cast<Index*>(newContigIndex(name.c_str())));
        Index* ci = made.get();
        ci->startOffset = INT64_MAX;
        ci->endOffset = 0;
        auto [it, added] = indexMap.try_emplace(name, nullptr);
        // An entry that exists without an index is filled in; one that already has an index means
        // the name came twice.
        if (!added && it->second) {
            std::fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(),
                         "contig name repeated");
            return false;
        }
        it->second = std::move(made);
        // The contig's name points into the map's key, so the entry has to live as long as the
        // list. The index stores no lengths, hence the zeros.
        if (added) contigs.push_back(Contig{it->first.c_str(), 0, 0});
        order.push_back(ci);
        name.clear();
    }
    if ((int32_t)order.size() != header.n_ref || used != header.l_nm) {
        std::fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(), "name block mismatch");
        return false;
    }
    total = 0;
    const off_t dataSize = IOHandle::file_size(datafile);
    off_t prevEnd = 0;
    std::vector<Extent> extents;
    for (Index* ci : order) {
        ci->dataOffset = in.seek(0, SEEK_CUR);
        if (!readContig(&in, ci)) {
            std::fprintf(stderr, "Failed to load indices from tabix file %s: %s\n", path.c_str(), reason(&in));
            return false;
        }
        // What can be seen of an index made for another file, or damaged: without these checks
        // its ranges would skip records without a word.
        const std::string bad = mismatch(*ci, dataSize, prevEnd);
        if (!bad.empty()) {
            std::fprintf(stderr, "Tabix file %s does not fit %s: %s\n", path.c_str(), datafile, bad.c_str());
            return false;
        }
        if (ci->startOffset == INT64_MAX) ci->startOffset = 0;
        off_t first = INT64_MAX, end = 0;
        for (const auto& kv : ci->bins)
            for (const auto& c : kv.second) {
                prevEnd = std::max(prevEnd, c.second);
                first = std::min<off_t>(first, c.first);
                // prevEnd counts empty chunks too, while the extent's end does not.
                if (c.first != c.second) end = std::max<off_t>(end, c.second);  // an empty chunk holds no record
            }
        if (first != INT64_MAX) extents.push_back({ci->name, first, std::max(first, end)});
        if (param.lazyLoad) {
            ci->bins.clear();
            ci->linear.clear();
            ci->firstWindow = -1;
        }
        total += ci->count;
    }
    // Local files only: a remote one would take a request per contig.
    if (dataSize >= 0 && std::strstr(datafile, "://") == nullptr) {
        const std::string bad = misplaced(datafile, std::move(extents));
        if (!bad.empty()) {
            std::fprintf(stderr, "Tabix file %s does not fit %s: %s\n", path.c_str(), datafile, bad.c_str());
            return false;
        }
    }
    uint64_t trailer;
    ssize_t n = in.read(&trailer, sizeof trailer);
    if (n == (ssize_t)sizeof trailer) {
        // The trailing count is optional: when the data ends without it and without an error,
        // noCoor keeps its value.
        noCoor = trailer;
    } else if (n < 0 || in.error()) {
        std::fprintf(stderr, "Failed to load trailer from tabix file %s: %s\n", path.c_str(), reason(&in));
        return false;
    }
    if (param.lazyLoad) {
        // The handle used so far ends with this function, so later reloads need one of their own.
        reader.reset(in.open(path.c_str(), "r"));
        indexPath = path;
    }
    return true;
}

// Writes the contigs in list order, first all names and then all data, so both loops walk the same
// vector. Bins may be folded on the way, which changes the index in memory too.
bool Tabix::save(const char* datafile, const char* indexFile) {
    const std::string path = indexFile;
    const bool remote = path.find("://") != std::string::npos;
    // As with fopen, "x" asks for a new file and refuses one that exists; remote paths are opened
    // without it.
    IOHandle* raw = IOHandle::create(path.c_str(), remote ? "w" : "wx");
    if (!raw) {
        std::fprintf(stderr, "Failed to create tabix file %s: %s\n", path.c_str(), std::strerror(errno));
        return false;
    }
    BGZFHandle out(raw, -1);
    std::string fname = formatName(param.format, datafile);
    header = Header{};
    header.magic = kMagic;
    for (const FormatRow& r : kFormats)
        if (strcasecmp(r.name, fname.c_str()) == 0) {
            header.format = r.format;
            header.col_seq = r.col_seq;
            header.col_beg = r.col_beg;
            header.col_end = r.col_end;
            header.meta = r.meta;
        }
    std::vector<Index*> order;
    for (const Contig& c : contigs) {
        auto it = indexMap.find(c.name);
        if (it == indexMap.end() || !it->second) continue;
        order.push_back(static_cast<Index*>(it->second.get()));
        header.n_ref++;
        header.l_nm += (int32_t)std::strlen(c.name) + 1;
    }
    bool compressed = isCompressedName(datafile);
    if (minSpan != 0)
        for (Index* ci : order)
            if (ci->bins.size() > 1) ci->compactBins(minSpan, compressed);
    const int32_t* fields = &header.magic;
    for (int i = 0; i < 9; ++i)
        if (!writeRaw(&out, fields[i])) {
            std::fprintf(stderr, "Failed to save header to tabix file %s: %s\n", path.c_str(), reason(&out));
            return false;
        }
    bool ok = true;
    // Once a write fails, the ok chain skips all later ones, and the error is reported after the
    // loops.
    for (Index* ci : order) ok = ok && out.write(ci->name.c_str(), ci->name.size() + 1) == (ssize_t)ci->name.size() + 1;
    for (Index* ci : order) {
        ok = ok && writeRaw(&out, (int32_t)ci->bins.size() + 1);
        for (const auto& [bin, list] : ci->bins) {
            ok = ok && writeRaw(&out, bin) && writeRaw(&out, (int32_t)list.size());
            for (const auto& c : list) ok = ok && writeRaw(&out, (uint64_t)c.first) && writeRaw(&out, (uint64_t)c.second);
        }
        // The pseudo-bin, as htslib writes it: the contig's byte range, then its record counts.
        ok = ok && writeRaw(&out, kPseudoBin) && writeRaw(&out, (int32_t)2) &&
             writeRaw(&out, (uint64_t)ci->startOffset) && writeRaw(&out, (uint64_t)ci->endOffset) &&
             writeRaw(&out, (uint64_t)std::max(ci->count, 0)) && writeRaw(&out, (uint64_t)0);
        // Stored windows count from 0, so those before firstWindow repeat the first entry. With
        // firstWindow 3 and two entries, five are written: the first one for windows 0 to 3 and
        // the second for window 4.
        int32_t nIntv = ci->linear.empty() ? 0 : ci->firstWindow + (int32_t)ci->linear.size();
        ok = ok && writeRaw(&out, nIntv);
        for (int32_t j = 0; j < nIntv; ++j)
            ok = ok && writeRaw(&out, (uint64_t)ci->linear[std::max(j - ci->firstWindow, 0)]);
        if (!ok) break;
    }
    if (!ok) {
        std::fprintf(stderr, "Failed to save indices to tabix file %s: %s\n", path.c_str(), reason(&out));
        return false;
    }
    if (!writeRaw(&out, noCoor)) {
        std::fprintf(stderr, "Failed to save trailer to tabix file %s: %s\n", path.c_str(), reason(&out));
        return false;
    }
    // Buffered data can still fail to reach the file here, so success is known only after the
    // close.
    if (out.close() < 0) {
        std::fprintf(stderr, "Failed to write to file %s: %s\n", path.c_str(), reason(&out));
        return false;
    }
    return true;
}
