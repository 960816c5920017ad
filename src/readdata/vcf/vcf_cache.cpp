/*
 * Keeps the records of a moving window on one contig in memory, read through the genome index and
 * parsed in place. setContig picks the contig, setRange moves the window and has fill read what is
 * lacking, and getEvents hands out the overlapping records. The text lives in a chain of blocks
 * and each event points into its block, so blocks and events are dropped together. A copy shares
 * its parent's index but has its own file handle and window, and the parent must outlive it.
 * Around this stand checks of the header, the contigs and each record.
 */
#include "readdata/vcf/vcf_cache.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/numbers.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Limits shared by every cache of the process. blockSize counts the block's header as well as its
// text, and minSkip is the gap, in positions, below which reading on replaces a new index lookup.
struct Settings {
    uint32_t maxRecordSize = 16777216;
    uint32_t blockSize = 16384;
    uint32_t minSkip = 2000;
    bool dumpStat = false;
};

// The environment is read once, on the first call; later changes to it have no effect.
const Settings& settings() {
    static Settings s;
    static std::once_flag once;
    std::call_once(once, [] {
        // Sizes with an optional K, M or G suffix, at least 1 and within the 32-bit settings.
        s.maxRecordSize = (uint32_t)envSize("MAX_VCF_RECORD_SIZE", s.maxRecordSize, 1, UINT32_MAX);
        s.blockSize = (uint32_t)envSize("VCFCACHE_BLOCKSIZE", s.blockSize, 1, UINT32_MAX);
        s.minSkip = (uint32_t)envSize("VCFCACHE_MINSKIP", s.minSkip, 1, UINT32_MAX);
        s.dumpStat = std::getenv("VCFCACHE_DUMPSTAT") != nullptr;
        // A block must hold its header and at least a few bytes of text.
        if (s.blockSize < sizeof(VCFCache::Block) + 64) s.blockSize = sizeof(VCFCache::Block) + 64;
        // Block growth in fill starts from blockSize and stops at maxRecordSize, so the limit must
        // not be below the start.
        if (s.maxRecordSize < s.blockSize) s.maxRecordSize = s.blockSize;
    });
    return s;
}

// Counts the normal-sized blocks taken from the heap rather than from a pool, for the statistics
// line.
std::atomic<uint64_t> heapBlocks{0};
// Guards the totals of a parent while several copies are destroyed on different threads.
std::mutex statMutex;

// The thread's free list of normal blocks; freed when the thread ends.
struct BlockPool {
    VCFCache::Block* head = nullptr;
    VCFCache::Block* tail = nullptr;
    long count = 0;
    ~BlockPool() {
        while (head) {
            VCFCache::Block* n = head->next;
            std::free(head);
            head = n;
        }
    }
};
thread_local BlockPool pool;

// size includes the Block header, and capacity is what remains for text. The memory comes from
// malloc, so the fields not set here hold garbage until the caller fills them in.
VCFCache::Block* newBlock(uint32_t size) {
    auto* b = static_cast<VCFCache::Block*>(std::malloc(size));
    if (!b) throw std::bad_alloc();
    b->next = nullptr;
    b->capacity = (int32_t)(size - sizeof(VCFCache::Block));
    return b;
}

// Whether the #CHROM line that starts with [p, p + n) names the fixed columns, followed by FORMAT
// when samples follow. A damaged name would give every column another meaning.
bool columnLineNamesColumns(const char* p, ssize_t n) {
    // The line may be cut at the caller's buffer size, which is far longer than the fixed columns,
    // so comparing the first piece is enough.
    static const char kFixed[] = "#CHROM\tPOS\tID\tREF\tALT\tQUAL\tFILTER\tINFO";
    const ssize_t len = (ssize_t)sizeof kFixed - 1;
    if (n < len || std::memcmp(p, kFixed, len) != 0) return false;
    if (n == len || p[len] == '\n' || p[len] == '\r') return true;
    if (p[len] != '\t') return false;
    static const char kFormat[] = "\tFORMAT";
    const ssize_t flen = (ssize_t)sizeof kFormat - 1;
    return n >= len + flen && std::memcmp(p + len, kFormat, flen) == 0 &&
           (n == len + flen || p[len + flen] == '\t' || p[len + flen] == '\n' || p[len + flen] == '\r');
}

// The samples the #CHROM line names; -1 when the header has no #CHROM line, -2 when that line
// does not name the columns.
int countHeaderSamples(IOHandle* f) {
    if (f->seek(0, SEEK_SET) < 0) return 0;
    char buf[4096];
    bool lineStart = true, chromLine = false, found = false, named = true;
    int tabs = 0;
    for (;;) {
        ssize_t n = f->read_until(buf, sizeof buf, '\n');
        if (n <= 0) break;
        if (lineStart) {
            if (buf[0] != '#') break;
            chromLine = n >= 6 && std::memcmp(buf, "#CHROM", 6) == 0;
            if (chromLine) named = columnLineNamesColumns(buf, n);
            found = found || chromLine;
        }
        if (chromLine) tabs += (int)std::count(buf, buf + n, '\t');
        lineStart = buf[n - 1] == '\n';
        if (chromLine && lineStart) break;
    }
    f->seek(0, SEEK_SET);
    if (!found) return -1;
    if (!named) return -2;
    // Eight tabs lead up to FORMAT and each sample adds one more: a line with two samples has 10
    // tabs and gives 2. Without FORMAT there are 7 tabs, and the result is 0.
    return tabs > 8 ? tabs - 8 : 0;
}

// Whether [p, stop) is a GT value: alleles ('.' or a number) joined by '/' or '|'.
bool isGenotype(const char* p, const char* stop) {
    for (;;) {
        if (p < stop && *p == '.') {
            ++p;
        } else {
            if (p < stop && *p == '+') ++p;
            const char* digits = p;
            while (p < stop && *p >= '0' && *p <= '9') ++p;
            if (p == digits) return false;
        }
        if (p == stop) return true;
        if (*p != '/' && *p != '|') return false;
        ++p;
    }
}

// Whether [p, stop) cannot be the ID of a header line: a ',', '<' or '>' in it, or white space at
// either end, breaks the line a reader makes for an undeclared FILTER or INFO key.
bool undeclarable(const char* p, const char* stop) {
    if (p == stop) return false;
    if (std::isspace((unsigned char)*p) || std::isspace((unsigned char)stop[-1])) return true;
    for (; p < stop; ++p)
        if (*p == ',' || *p == '<' || *p == '>') return true;
    return false;
}

// Null when every FILTER name, INFO key and FORMAT key could be declared by a header; else what
// is wrong. Such a record is one no VCF reader takes, and would be copied as it is.
const char* keyFault(const VCFCache::Event& ev) {
    for (const char* p = ev.FILTER();;) {
        const char* semi = std::strchr(p, ';');
        const char* stop = semi ? semi : p + std::strlen(p);
        if (undeclarable(p, stop)) return "a FILTER name no header can declare";
        if (!semi) break;
        p = semi + 1;
    }
    for (const char* p = ev.INFO();;) {
        const char* semi = std::strchr(p, ';');
        const char* stop = semi ? semi : p + std::strlen(p);
        // An INFO entry without '=' is a flag, and its whole text is the key.
        const char* eq = (const char*)std::memchr(p, '=', (size_t)(stop - p));
        if (undeclarable(p, eq ? eq : stop)) return "an INFO key no header can declare";
        if (!semi) break;
        p = semi + 1;
    }
    // FORMAT is NUL-terminated (the tab before the samples was cut); a record without samples has
    // it empty.
    for (const char* p = ev.line + ev.format; *p;) {
        const char* colon = std::strchr(p, ':');
        const char* stop = colon ? colon : p + std::strlen(p);
        if (p == stop || undeclarable(p, stop)) return "a FORMAT key no header can declare";
        if (!colon) break;
        p = colon + 1;
    }
    return nullptr;
}

}  // namespace

// Returns a description of the first fault, or null. The samples still carry their tabs, so this
// walks them as one string.
const char* VCFCache::Event::sampleFault(int sampleCount) const {
    // Without a FORMAT column the parse leaves FORMAT and the samples both at the line's end.
    if (sampleCount <= 0 || format >= sample) return nullptr;
    const char* keys = line + format;
    // parse replaced the tab before the samples with a NUL. If there is none, the line ended
    // inside FORMAT, and sample points at its end.
    const bool hasSamples = line[sample - 1] == 0;
    const char* p = line + sample;
    if (!hasSamples || *p == 0) return "FORMAT column without sample columns";
    // A repeated GT key is read by bcftools without a genotype check: only a single one is checked.
    int nKeys = 1, gtKey = -1, gtKeys = 0;
    // nKeys grows by one per colon, so it is the number of keys when the loop ends; gtKey is the
    // place of GT counted from 0.
    for (const char* k = keys; ; ++nKeys) {
        const char* colon = std::strchr(k, ':');
        size_t len = colon ? (size_t)(colon - k) : std::strlen(k);
        if (len == 2 && k[0] == 'G' && k[1] == 'T' && ++gtKeys == 1) gtKey = nKeys - 1;
        if (!colon) break;
        k = colon + 1;
    }
    if (gtKeys > 1) gtKey = -1;
    int columns = 0;
    for (; columns < sampleCount && *p; ++columns) {
        const char* tab = std::strchr(p, '\t');
        const char* stop = tab ? tab : p + std::strlen(p);
        int value = 0;
        for (const char* v = p;; ++value) {
            const char* colon = (const char*)std::memchr(v, ':', (size_t)(stop - v));
            const char* vend = colon ? colon : stop;
            if (value == gtKey && !isGenotype(v, vend)) return "a GT value that is not alleles joined by '/' or '|'";
            if (!colon) break;
            v = colon + 1;
        }
        // A sample may leave out values at its end but not add any: with GT:DP, "0/1" is accepted,
        // while "0/1:12:7" has three values for two keys.
        if (value + 1 > nKeys) return "a sample with more values than FORMAT has keys";
        if (!tab) {
            // The break skips the loop's own increment, so the last column is counted by hand.
            ++columns;
            break;
        }
        p = tab + 1;
    }
    if (columns < sampleCount) return "fewer sample columns than the header names samples";
    return nullptr;
}

uint32_t VCFCache::maxRecordSize() { return settings().maxRecordSize; }
uint32_t VCFCache::normalBlockSize() { return settings().blockSize; }
uint32_t VCFCache::minSkip() { return settings().minSkip; }

// ----- Event and FieldIterator

int VCFCache::Event::parse(char* text) {
    char* t = std::strchr(text, '\t');
    if (!t) return -1;
    *t = 0;
    line = text;
    char* p = t + 1;
    t = std::strchr(p, '\t');
    if (!t) return -1;
    *t = 0;
    // A POS that is not a number from 1 up would put the record at an impossible position.
    char* e;
    errno = 0;
    long v = std::strtol(p, &e, 10);
    if (e == p || *e || errno || v < 1 || v > (long)INT32_MAX) return -1;
    // POS counts from 1 and the cache from 0, with ends exclusive: POS 100 and REF "ACG" give the
    // range [99, 102).
    pos = (Locus)(v - 1);
    char* q = t + 1;
    uint32_t* offs[] = {&id, &ref, &alt, &qual, &filter, &info, &format, &sample};
    *offs[0] = (uint32_t)(q - line);
    for (int k = 1; k < 8; ++k) {
        char* tab = std::strchr(q, '\t');
        if (!tab) {
            // Columns the line lacks all point at its closing NUL and so read as empty strings.
            uint32_t stop = (uint32_t)(q - line + std::strlen(q));
            for (int j = k; j < 8; ++j) *offs[j] = stop;
            break;
        }
        *tab = 0;
        q = tab + 1;
        *offs[k] = (uint32_t)(q - line);
    }
    // The tab before the samples stays a NUL: FORMAT is NUL-terminated, samples keep their tabs.
    const char* inf = line + info;
    end = pos + (Locus)std::strlen(line + ref);
    // An END key replaces the end taken from REF. It is 1-based and inclusive, which is the same
    // number as a 0-based exclusive end, so END=150 is stored as 150. It must start the INFO or
    // follow a ';', so that CIEND= is passed over.
    for (const char* s = std::strstr(inf, "END="); s; s = std::strstr(s + 1, "END=")) {
        if (s == inf || s[-1] == ';') {
            const long v = std::strtol(s + 4, nullptr, 10);
            // Values outside the range of a position are clamped instead of wrapping round.
            end = v < 0 ? 0 : v > (long)INT32_MAX ? (Locus)INT32_MAX : (Locus)v;
            endGiven = true;
            break;
        }
    }
    return 0;
}

// A negative s walks the INFO entries; otherwise the FORMAT keys are walked together with the
// values of sample s, counted from 0. The constructor already moves to the first field, and a
// negative index means there is none.
VCFCache::FieldIterator::FieldIterator(const Event* ev, int s) : event(ev), sample(s) {
    if (s < 0) {
        key = value = ev->line + ev->info;
    } else {
        key = ev->line + ev->format;
        value = ev->line + ev->sample;
        const char* t = std::strchr(value, '\t');
        sampleEnd = t ? t : value + std::strlen(value);
        // Skips one column per turn; running out of tabs means the line has no such sample.
        for (int i = 0; i < s; ++i) {
            if (!t) {
                index = -1;
                return;
            }
            value = t + 1;
            t = std::strchr(value, '\t');
            sampleEnd = t ? t : value + std::strlen(value);
        }
    }
    next();
}

// Goes on from the end of the current field. Once index is negative, further calls do nothing.
void VCFCache::FieldIterator::next() {
    if (index < 0) return;
    if (sample < 0) {
        // A flag has no value, so the next entry is sought from the end of its key.
        const char* p = value ? value + valueLength : key + keyLength;
        if (*p == 0 || *p == '\t') {
            index = -1;
            return;
        }
        if (*p == ';') ++p;
        const char* stop = p;
        while (*stop && *stop != ';' && *stop != '\t') ++stop;
        key = p;
        const char* eq = static_cast<const char*>(std::memchr(p, '=', stop - p));
        if (eq) {
            keyLength = (int)(eq - p);
            value = eq + 1;
            valueLength = (int)(stop - value);
        } else {
            keyLength = (int)(stop - p);
            value = nullptr;
            valueLength = 0;
        }
        ++index;
        return;
    }
    const char* p = key + keyLength;
    if (*p == 0 || *p == '\t') {
        index = -1;
        return;
    }
    if (*p == ':') ++p;
    const char* k = p;
    while (*k && *k != ':' && *k != '\t') ++k;
    key = p;
    keyLength = (int)(k - p);
    const char* q = value + valueLength;
    // When the values run out before the keys, q stays at sampleEnd and the value is empty: GT:DP
    // with "0/1" still yields DP, with length 0.
    if (q < sampleEnd && *q == ':') ++q;
    const char* v = q;
    while (v < sampleEnd && *v != ':') ++v;
    value = q;
    valueLength = (int)(v - q);
    ++index;
}

// ----- construction

VCFCache::VCFCache(const char* p) : VCFCache(p, GenomeIndex::Param()) {}

// Opens the file, checks its format line, loads the index and counts the samples; it throws at the
// first step that fails, so a constructed cache has all of them. The object owns the index it
// creates here.
VCFCache::VCFCache(const char* p, const GenomeIndex::Param& param) : path(p) {
    settings();
    file.reset(IOHandle::create_gz(p, "r"));
    if (!file) throw std::runtime_error(err_fmt("Failed to open vcf file %s: %s\n", p, IOHandle::openErrorText(errno)));
    // A compressed file cut at a block's end reads as a whole one with fewer records.
    if (dynamic_cast<BGZFHandle*>(file.get())) {
        // The check is left out when the size is unknown, reported as a negative number.
        const off_t size = file->size();
        if (size >= 0 && !BGZFHandle::endsWithEofBlock(p, size)) {
            throw std::runtime_error(
                err_fmt("Failed to read vcf file %s: truncated file (it does not end with the end-of-file block)\n", p));
        }
    }
    char buf[1024];
    // One byte stays free for the NUL that sscanf needs.
    ssize_t n = file->read(buf, 1023);
    if (n < 0) {
        std::string err = file->strerror();
        throw std::runtime_error(err_fmt("Failed to read vcf file %s: %s\n", p, err.c_str()));
    }
    if (n == 0) {
        throw std::runtime_error(err_fmt("Empty vcf file %s\n", p));
    }
    buf[n] = 0;
    int major = 0, minor = 0;
    if (std::sscanf(buf, "##fileformat=VCFv%d.%d", &major, &minor) < 2) {
        throw std::runtime_error(err_fmt("Unrecognized format for vcf file %s\n", p));
    }
    if (major != 4) {
        throw std::runtime_error(err_fmt("Unsupported format v%d.%d for vcf file %s\n", major, minor, p));
    }
    ownedIndex.reset(GenomeIndex::create(p, param));
    index = ownedIndex.get();
    if (!index) {
        throw std::runtime_error(err_fmt("Vcf file %s has no tabix index: compress it with bgzip and index it "
                                         "with tabix -p vcf (.idx indexes are not supported)\n", p));
    }
    if (!index->load(p)) {
        throw std::runtime_error(err_fmt("Failed to load index for %s\n", p));
    }
    sampleCount = countHeaderSamples(file.get());
    // Without it the columns have no names (a line break lost in the header, say).
    if (sampleCount < 0) {
        if (sampleCount == -1)
            throw std::runtime_error(err_fmt("Corrupted vcf file %s: the header has no #CHROM line\n", p));
        throw std::runtime_error(err_fmt("Corrupted vcf file %s: the #CHROM line does not name the columns\n", p));
    }
}

// Takes over the parent's grown block size but not its contig, window or events. ownedIndex stays
// empty, so the index is freed with the parent, and the counters are added to the parent's when
// the copy ends.
VCFCache::VCFCache(const VCFCache& parent)
    : path(parent.path), index(parent.index), sampleCount(parent.sampleCount),
      blockSize(parent.blockSize) {
    file.reset(parent.file->dup());
    if (!file) throw std::runtime_error(err_fmt("Failed to open vcf file %s: %s\n", path.c_str(), std::strerror(errno)));
    statParent = const_cast<Stats*>(&parent.stats);
}

// clear comes before the window is reset, because it uses windowEnd to count the dropped records.
// A copy adds its counters to its parent; a cache without a parent prints them.
VCFCache::~VCFCache() {
    if (contig) {
        clear();
        windowStart = windowEnd = 0;
        positioned = false;
        index->releaseContigIndex(contig);
        contig = nullptr;
    }
    if (settings().dumpStat) {
        std::lock_guard<std::mutex> lock(statMutex);
        if (statParent) {
            statParent->fills += stats.fills;
            statParent->seeks += stats.seeks;
            statParent->records += stats.records;
            statParent->skipped += stats.skipped;
            statParent->dropped += stats.dropped;
            statParent->fetched += stats.fetched;
            statParent->maxBlocks = std::max(statParent->maxBlocks, stats.maxBlocks);
            statParent->maxBlockBytes = std::max(statParent->maxBlockBytes, stats.maxBlockBytes);
        } else {
            std::fprintf(stderr,
                         "stat: %lu/%lu fills/seeks %lu/%lu/%lu/%lu records/skipped/dropped/fetched %lu/%lu/%lu "
                         "cbs/cbn/cbz %s\n",
                         (unsigned long)stats.fills, (unsigned long)stats.seeks, (unsigned long)stats.records,
                         (unsigned long)stats.skipped, (unsigned long)stats.dropped, (unsigned long)stats.fetched,
                         (unsigned long)std::max<uint64_t>(normalBlockSize(), stats.maxBlockBytes),
                         (unsigned long)stats.maxBlocks, (unsigned long)heapBlocks.load(), path.c_str());
        }
    }
}

// ----- blocks

VCFCache::Block* VCFCache::acquireBlock() {
    Block* b;
    if (blockSize) {
        b = newBlock(blockSize);
        stats.maxBlockBytes = std::max<uint64_t>(stats.maxBlockBytes, blockSize);
    } else if (pool.head) {
        b = pool.head;
        pool.head = b->next;
        if (!pool.head) pool.tail = nullptr;
        --pool.count;
    } else {
        b = newBlock(normalBlockSize());
        heapBlocks.fetch_add(1);
    }
    b->next = nullptr;
    b->used = 0;
    b->minPos = UINT32_MAX;
    b->maxEnd = 0;
    return b;
}

// Larger blocks go back to the heap; normal ones join the pool of the thread that releases them,
// which need not be the one that got them.
void VCFCache::releaseBlock(Block* b) {
    if ((uint32_t)b->capacity + sizeof(Block) > normalBlockSize()) {
        std::free(b);
        return;
    }
    b->next = pool.head;
    pool.head = b;
    if (!pool.tail) pool.tail = b;
    ++pool.count;
}

// Events point into the blocks, so both go at once. The window itself is left to the caller.
void VCFCache::clear() {
    stats.maxBlocks = std::max<uint64_t>(stats.maxBlocks, (uint64_t)blockCount);
    while (head) {
        Block* n = head->next;
        releaseBlock(head);
        head = n;
    }
    tail = nullptr;
    blockCount = 0;
    for (const Event& e : events)
        if (e.pos >= windowEnd) ++stats.dropped;
    events.clear();
}

// queued tells that the block is already in the chain and must not be linked twice. A block
// without records goes back at once, the others are linked at the end.
void VCFCache::closeBlock(Block* b, bool queued) {
    if (!b || queued) return;
    if (b->used > 0) {
        b->next = nullptr;
        if (tail)
            tail->next = b;
        else
            head = b;
        tail = b;
        ++blockCount;
    } else {
        releaseBlock(b);
    }
}

void VCFCache::seekTo(off_t offset) {
    if (file->seek(offset, SEEK_SET) < 0)
        throw std::runtime_error(err_fmt("Failed to read vcf file %s, %s\n", path.c_str(), file->strerror()));
}

// ----- contig, window, events

void VCFCache::setContig(const char* name) {
    GenomeIndex::ContigIndex* ci = name ? index->getContigIndex(name) : nullptr;
    if (ci != contig) {
        clear();
        windowStart = windowEnd = 0;
        positioned = false;
        GenomeIndex::ContigIndex* prev = contig;
        contig = ci;
        if (prev) index->releaseContigIndex(prev);
    } else if (ci) {
        index->releaseContigIndex(ci);
    }
}

// Moves the window to [start, end). Going forward keeps what still overlaps and reads the rest;
// going back drops everything and reads again. Pointers from getEvents may dangle after this call.
void VCFCache::setRange(Locus start, Locus end) {
    if (start < windowStart) {
        clear();
        windowStart = start;
        windowEnd = 0;
        positioned = false;
        if (end == 0) return;
        fill(start, end, 0);
    } else {
        if (start > windowStart) {
            stats.maxBlocks = std::max<uint64_t>(stats.maxBlocks, (uint64_t)blockCount);
            // Blocks leave from the front and just when all their records end by the new start, so
            // one long record keeps its block and those behind it.
            while (head && start >= head->maxEnd) {
                Block* b = head;
                head = b->next;
                if (!head) tail = nullptr;
                --blockCount;
                const char* lo = b->text();
                const char* hi = lo + b->capacity;
                while (!events.empty() && events.front().line >= lo && events.front().line < hi) events.pop_front();
                releaseBlock(b);
            }
            if (!head) events.clear();
            windowStart = start;
        }
        Locus prev = windowEnd;
        if (prev >= end) return;
        // Over a small gap it is cheaper to read on than to seek. With a minSkip of 2000 and data
        // up to 10000, a start of 11500 reads on from 10000, while 12500 goes through the index.
        if (prev != 0 && start < prev + minSkip()) start = prev;
        fill(start, end, prev);
    }
    // A record read past the window stays in the cache, so the next window goes on from it; but the
    // last one read is trusted only once its successor was seen in order: one moved far ahead of its
    // place would otherwise end the next window too, and the records behind it would never be read.
    Locus last = events.empty() ? 0 : (Locus)std::min<int64_t>(events.back().pos, std::max<int64_t>(checkedPos, 0));
    // With records at 900, 1500 and 1600 and an end of 1000, the reading stops after 1600,
    // checkedPos is 1500 and so windowEnd becomes 1500. A next window up to 1400 then needs no
    // reading.
    windowEnd = std::max(end, last);
}

// Events are sorted by position, so the first one at or past end finishes the search. Ends are not
// sorted, so each event before that is tested. Results are added to what out already holds, and
// the cache keeps ownership.
void VCFCache::getEvents(Locus start, Locus end, std::vector<const Event*>& out) {
    for (const Event& e : events) {
        if (e.pos >= end) break;
        if (e.end > start) {
            out.push_back(&e);
            ++stats.fetched;
        }
    }
}

// Reads records until one starts at or past end and its successor has been seen. If the file
// stands where the last fill stopped and start equals prevEnd, it reads on; otherwise it drops
// everything and lets the index find the place. From then on start is the position of the last
// record read, not the window's start, which is windowStart.
void VCFCache::fill(Locus start, Locus end, Locus prevEnd) {
    if (!contig) return;
    ++stats.fills;
    off_t cur = file->seek(0, SEEK_CUR);
    std::vector<std::pair<off_t, off_t>> plan;
    if (positioned && start == prevEnd) {
        plan.emplace_back(cur, contig->endOffset);
    } else {
        positioned = false;
        clear();
        if (!contig->query(start, end, plan)) return;
        seekTo(plan[0].first);
        // After a jump there is no previous record to compare with, so the order check starts
        // anew.
        lastPos = checkedPos = -1;
        cur = plan[0].first;
        ++stats.seeks;
    }
    // New text goes on in the last block while it has room.
    Block* blk = tail;
    bool queued = blk != nullptr;
    if (start >= end) return;
    size_t chunk = 0;
    int pending = 0;
    off_t lineBegin = cur;
    uint32_t maxRecord = maxRecordSize();
    // The record after the first one past the window is read too, for its order: one far ahead of
    // its place would otherwise end the window, and the records behind it would never be read.
    bool oneMore = false;
    try {
        while (start < end || oneMore) {
            // pending counts the bytes of an unfinished line, which lie just after the used part
            // of the block.
            if (!blk || blk->capacity - blk->used - pending - 1 <= 0) {
                closeBlock(blk, queued);
                blk = acquireBlock();
                queued = false;
            }
            // Chunks are changed between lines only. Those already passed are skipped, and a gap
            // before the next one is jumped.
            if (plan[chunk].second <= cur && pending == 0) {
                while (chunk < plan.size() && plan[chunk].second <= cur) ++chunk;
                if (chunk == plan.size()) {
                    if (positioned) checkedPos = lastPos;  // the contig's data ended: all was read
                    break;
                }
                if (plan[chunk].first > cur) {
                    seekTo(plan[chunk].first);
                    lastPos = checkedPos = -1;
                    cur = lineBegin = plan[chunk].first;
                    ++stats.seeks;
                }
            }
            char* dst = blk->text() + blk->used + pending;
            int room = blk->capacity - blk->used - pending - 1;
            ssize_t n = file->read_until(dst, (size_t)room, '\n');
            if (n < 0) throw std::runtime_error(err_fmt("Failed to read vcf file %s, %s\n", path.c_str(), file->strerror()));
            // A damaged block ends the bytes early too: its error is told, not a truncation.
            if (file->error() && (n == 0 || dst[n - 1] != '\n'))
                throw std::runtime_error(err_fmt("Failed to read vcf file %s, %s\n", path.c_str(), file->strerror()));
            if (n == 0) {
                if (pending) throw std::runtime_error(err_fmt("Truncated vcf file %s\n", path.c_str()));
                if (positioned) checkedPos = lastPos;
                break;
            }
            if (dst[n - 1] == '\n') {
                dst[n - 1] = 0;
                char* text = dst - pending;
                int len = pending + (int)n;
                pending = 0;
                off_t begin = lineBegin;
                cur = lineBegin = file->seek(0, SEEK_CUR);
                // The used count is not raised here, so the next line overwrites this one.
                if (text[0] == '#') continue;
                ++stats.records;
                // The line is parsed in place as C strings: a NUL in it would end the record early.
                const bool nul = std::memchr(text, 0, (size_t)len - 1) != nullptr;
                Event ev;
                if (ev.parse(text) < 0) throw std::runtime_error(err_fmt("Corrupted vcf file %s\n", path.c_str()));
                // The index led to a line of another contig, so its ranges do not match this file.
                if (std::strcmp(ev.line, contig->name.c_str()) != 0)
                    throw std::runtime_error(err_fmt("Corrupted index for %s\n", path.c_str()));
                const char* fault = nul ? "a NUL byte" : ev.endFault();
                if (fault || (fault = ev.sampleFault(sampleCount)) || (fault = keyFault(ev)))
                    throw std::runtime_error(err_fmt("Corrupted vcf file %s: %s in the record at %s:%lld\n",
                                                     path.c_str(), fault, ev.line, (long long)ev.pos + 1));
                if (lastPos >= 0 && (int64_t)ev.pos < lastPos)
                    throw std::runtime_error(err_fmt("Unsorted vcf file %s: a record at %s:%lld comes after one at %s:%lld\n",
                                                     path.c_str(), ev.line, (long long)ev.pos + 1, ev.line,
                                                     (long long)lastPos + 1));
                // The record before this one now has a successor in order and counts as checked;
                // this one does not yet.
                checkedPos = lastPos;
                lastPos = ev.pos;
                // The record before this one already lay past the window and nothing inside was
                // found; this one was read to confirm the order.
                if (oneMore && !positioned) break;
                if (positioned) {
                    // When reading on, the first new record must reach past the point already
                    // covered, or it should have come earlier in the file.
                    if (ev.end <= start && begin == plan[0].first)
                        throw std::runtime_error(err_fmt("Unsorted vcf file %s\n", path.c_str()));
                    start = ev.pos;
                } else {
                    if (ev.pos >= end) {
                        ++stats.dropped;
                        oneMore = true;
                        continue;
                    }
                    // The first record before end fixes the place. The index's chunks are no
                    // longer needed, and reading goes straight on to the end of the contig.
                    plan.assign(1, {begin, contig->endOffset});
                    chunk = 0;
                    positioned = true;
                    start = ev.pos;
                }
                // Records that end before the window are read for their order but not stored, and
                // their bytes are reused.
                if (ev.end > windowStart) {
                    blk->minPos = std::min(blk->minPos, ev.pos);
                    blk->maxEnd = std::max(blk->maxEnd, ev.end);
                    events.push_back(ev);
                    blk->used += len;
                } else {
                    ++stats.skipped;
                }
                if (start >= end) {
                    if (oneMore) break;
                    oneMore = true;
                }
            } else {
                // Fewer bytes than asked for without a line break means the file ended inside a
                // line.
                if (n < room) throw std::runtime_error(err_fmt("Truncated vcf file %s\n", path.c_str()));
                int have = pending + (int)n;
                Block* nb;
                if (blk->used > 0) {
                    nb = acquireBlock();
                } else {
                    uint32_t size = blockSize ? blockSize : normalBlockSize();
                    if (size >= maxRecord)
                        throw std::runtime_error(
                            err_fmt("Cannot handle vcf lines longer than %d in file %s\n", have, path.c_str()));
                    // The line fills a whole block by itself, so the size doubles, as from 16384
                    // to 32768, up to the largest record allowed. The larger size stays for later
                    // blocks of this cache.
                    blockSize = std::min<uint64_t>(2ull * size, maxRecord);
                    nb = newBlock(blockSize);
                    nb->used = 0;
                    nb->minPos = UINT32_MAX;
                    nb->maxEnd = 0;
                    stats.maxBlockBytes = std::max<uint64_t>(stats.maxBlockBytes, blockSize);
                }
                // Only the unfinished line moves; events already stored keep pointing into the old
                // block. The copy must come before closeBlock, which may release that block.
                std::memcpy(nb->text(), blk->text() + blk->used, (size_t)have);
                closeBlock(blk, queued);
                blk = nb;
                queued = false;
                pending = have;
            }
        }
    } catch (...) {
        // Links or releases the block in hand, so that events already pointing into it stay valid
        // and no block is leaked.
        closeBlock(blk, queued);
        throw;
    }
    closeBlock(blk, queued);
}

// Puts the file position back afterwards, since fill takes the current position as the place to
// read on from.
void VCFCache::readHeader(VCFHeader* header) {
    off_t mark = file->seek(0, SEEK_CUR);
    file->seek(0, SEEK_SET);
    header->read(file.get());
    file->seek(mark, SEEK_SET);
}

// Returns the file's first record, or null when it has none. The event is built at the front of
// buf with its text behind it, so it lives just as long as buf is neither resized nor freed. The
// file position is restored on each way out that follows the reading of a line.
VCFCache::Event* VCFCache::readFirstEvent(VCFHeader* header, std::vector<char>& buf) {
    off_t mark = file->seek(0, SEEK_CUR);
    file->seek(0, SEEK_SET);
    header->read(file.get());
    off_t lineStart = file->seek(0, SEEK_CUR);
    Event* result = nullptr;
    size_t size = normalBlockSize();
    const size_t head = sizeof(Event);
    while (size <= maxRecordSize()) {
        buf.resize(size);
        char* text = buf.data() + head;
        size_t want = size - head - 1;
        ssize_t n = file->read_until(text, want, '\n');
        if (n < 0) {
            file->seek(mark, SEEK_SET);
            throw std::runtime_error(err_fmt("Failed to read vcf file %s, %s\n", path.c_str(), file->strerror()));
        }
        if (file->error() && (n == 0 || text[n - 1] != '\n')) {
            file->seek(mark, SEEK_SET);
            throw std::runtime_error(err_fmt("Failed to read vcf file %s, %s\n", path.c_str(), file->strerror()));
        }
        if (n == 0) break;
        if (text[n - 1] == '\n') {
            if (text[0] == '#') {
                lineStart = file->seek(0, SEEK_CUR);
                continue;
            }
            text[n - 1] = 0;
            Event* ev = new (buf.data()) Event();
            if (ev->parse(text) < 0) {
                file->seek(mark, SEEK_SET);
                throw std::runtime_error(err_fmt("Corrupted vcf file %s\n", path.c_str()));
            }
            result = ev;
            break;
        }
        if ((size_t)n < want) {
            file->seek(mark, SEEK_SET);
            throw std::runtime_error(err_fmt("Truncated vcf file %s\n", path.c_str()));
        }
        if (size >= maxRecordSize()) {
            file->seek(mark, SEEK_SET);
            throw std::runtime_error(
                err_fmt("Cannot handle vcf lines longer than %ld in file %s\n", (long)(size - head), path.c_str()));
        }
        size = std::min<size_t>(2 * size, maxRecordSize());
        // The line did not fit, so it is read again from its start into the doubled buffer.
        file->seek(lineStart, SEEK_SET);
    }
    file->seek(mark, SEEK_SET);
    return result;
}

// ----- contig checks

const std::vector<Contig>* VCFCache::chooseContigGroup(const std::vector<Contig>& indexContigs,
                                                       const std::map<std::string, std::vector<Contig>>& groups) {
    if (groups.empty()) return nullptr;
    const std::vector<Contig>* best = &groups.begin()->second;
    if (groups.size() > 1) {
        std::set<std::string> names;
        for (const Contig& c : indexContigs) names.insert(c.name);
        size_t bestCount = 0;
        for (const auto& kv : groups) {
            size_t n = 0;
            for (const Contig& c : kv.second) n += names.count(c.name);
            if (n > bestCount) {
                bestCount = n;
                best = &kv.second;
            }
        }
    }
    return best;
}

// Returns false when a listed contig differs in size, when one is missing and warnMissing is set,
// or when records lie past a contig's end. A header without contig lines passes without any of
// these checks.
bool VCFCache::checkContigs(const VCFHeader& header, const std::vector<Contig>& ref,
                            const std::map<std::string, int>& refIndex, bool warnMissing) {
    auto groups = header.getContigs();
    const std::vector<Contig>* group = chooseContigGroup(index->contigs, groups);
    if (!group || group->empty()) return true;
    bool failed = false;
    int matched = 0;
    for (const Contig& c : *group) {
        auto it = refIndex.find(c.name);
        if (it == refIndex.end()) {
            if (warnMissing) {
                std::fprintf(stderr, "Contig %s from the vcf file %s is not present in the reference\n", c.name,
                             path.c_str());
                failed = true;
            }
            continue;
        }
        const Contig& r = ref[it->second];
        // LOCUS_END stands for a contig line without a length, which is accepted on its name
        // alone.
        if (c.length == LOCUS_END || (c.start == r.start && c.length == r.length)) {
            ++matched;
        } else {
            std::fprintf(stderr, "Contig %s has a different size in the vcf file %s than in the reference\n", c.name,
                         path.c_str());
            failed = true;
        }
    }
    if (matched == 0)
        std::fprintf(stderr, "Warning: Contigs in the vcf file %s do not match any contigs in the reference\n",
                     path.c_str());
    // The walk covers the reference's contigs from 0 to their ends: records elsewhere are never
    // read. Contigs the reference lacks may be left out on purpose (decoys, other assemblies), so
    // that is told; records past a contig's end mean the file does not fit the reference.
    for (const Contig& c : index->contigs) {
        auto it = refIndex.find(c.name);
        if (it == refIndex.end()) {
            if (warnMissing) continue;  // already refused above when listed in the header
            GenomeIndex::ContigIndex* ci = index->getContigIndex(c.name);
            if (!ci) continue;
            // Both values are copied before the release. A negative number means the index does
            // not say how many records there are, so the warning then gives no number.
            const int64_t n = ci->records;
            const bool any = ci->count > 0;
            index->releaseContigIndex(ci);
            if (n > 0)
                std::fprintf(stderr, "Warning: %lld records on contig %s of the vcf file %s are skipped: the reference "
                             "has no such contig\n", (long long)n, c.name, path.c_str());
            else if (n < 0 && any)
                std::fprintf(stderr, "Warning: the records on contig %s of the vcf file %s are skipped: the reference "
                             "has no such contig\n", c.name, path.c_str());
            continue;
        }
        const Contig& r = ref[it->second];
        const int64_t past = countRecordsFrom(c.name, r.length);
        if (past > 0) {
            std::fprintf(stderr, "Vcf file %s has %lld records past the end of contig %s (%u bases)\n", path.c_str(),
                         (long long)past, c.name, r.length);
            failed = true;
        }
    }
    return !failed;
}

// Counts the contig's records that start at or after from. The index gives overlapping ranges too,
// so each line's own position decides: with from = 1000, POS 1001 counts and POS 1000 does not.
int64_t VCFCache::countRecordsFrom(const char* name, Locus from) {
    GenomeIndex::ContigIndex* ci = index->getContigIndex(name);
    if (!ci) return 0;
    std::vector<std::pair<off_t, off_t>> plan;
    const bool any = ci->query(from, 1u << 29, plan);
    // The plan holds its own copy of the ranges, so the index can be released before the reading.
    index->releaseContigIndex(ci);
    if (!any) return 0;
    const off_t mark = file->seek(0, SEEK_CUR);
    int64_t n = 0;
    std::string line;
    std::vector<char> buf(4096);
    for (const auto& [begin, end] : plan) {
        seekTo(begin);
        for (off_t at = begin; at < end;) {
            line.clear();
            ssize_t k;
            // Lines longer than the buffer are put together from pieces, up to the record limit.
            while ((k = file->read_until(buf.data(), buf.size(), '\n')) > 0) {
                line.append(buf.data(), (size_t)k);
                if (line.back() == '\n' || line.size() > maxRecordSize()) break;
            }
            if (k < 0 || file->error())
                throw std::runtime_error(err_fmt("Failed to read vcf file %s, %s\n", path.c_str(), file->strerror()));
            if (line.empty() || line.back() != '\n') break;  // the reading of the records tells
            at = file->seek(0, SEEK_CUR);
            if (line[0] == '#') continue;
            const size_t tab = line.find('\t');
            if (tab == std::string::npos || line.compare(0, tab, name) != 0 || std::strlen(name) != tab) continue;
            const long pos = std::strtol(line.c_str() + tab + 1, nullptr, 10);
            if (pos - 1 >= (long)from) ++n;
        }
    }
    // Returns to the place where fill would read on.
    seekTo(mark);
    return n;
}

bool VCFCache::checkHeader(const std::vector<Contig>& ref, const std::map<std::string, int>& refIndex,
                           bool warnMissing) {
    VCFHeader header;
    readHeader(&header);
    return checkContigs(header, ref, refIndex, warnMissing);
}

const std::vector<Contig>& VCFCache::getContigs() {
    std::vector<Contig>& list = index->contigs;
    // A length of 0 means the index brought names alone, so lengths are taken from the header.
    // Only the cache that owns the index does this; copies leave the shared list as it is. Contigs
    // the header does not list keep length 0.
    if (ownedIndex && !list.empty() && list[0].length == 0) {
        VCFHeader header;
        readHeader(&header);
        auto groups = header.getContigs();
        const std::vector<Contig>* group = chooseContigGroup(list, groups);
        if (group) {
            std::map<std::string, uint32_t> lengths;
            for (const Contig& c : *group) lengths[c.name] = c.length;
            std::vector<Contig> copy = list;
            for (Contig& c : copy) {
                auto it = lengths.find(c.name);
                if (it != lengths.end()) c.length = it->second;
            }
            index->setContigs(copy);
        }
    }
    return index->contigs;
}

// Without a reference there is nothing to compare and the answer is true. A file or index that
// cannot be opened makes the cache's constructor throw, so the caller gets an exception, not
// false.
bool checkVcfContigs(const FAHandle* ref, const char* path, bool warnMissing) {
    if (!ref) return true;
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ref->getContigs(contigs, positions);
    VCFCache cache(path);
    return cache.checkHeader(contigs, positions, warnMissing);
}
