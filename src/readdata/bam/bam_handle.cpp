#include "readdata/bam/bam_handle.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <emmintrin.h>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/err_fmt.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/io_support.h"

namespace {

constexpr const char kCorrupt[] = "corrupted or truncated";
// Records and header texts larger than this are read in steps, so that a damaged length field
// fails at the end of the data instead of allocating gigabytes first.
constexpr int64_t kReadStep = 16 << 20;

long dumpStatLevel() {
    static const long level = [] {
        const char* v = getenv("BAMCACHE_DUMPSTAT");
        return v ? strtol(v, nullptr, 10) : 0L;
    }();
    return level;
}

void packCore(uint8_t* out, const bam1_core_t& c) {
    put32(out, (uint32_t)c.tid);
    put32(out + 4, (uint32_t)c.pos);
    put32(out + 8, (uint32_t)c.bin << 16 | (uint32_t)c.qual << 8 | c.l_qname);
    put32(out + 12, (uint32_t)c.flag << 16 | c.n_cigar);
    put32(out + 16, (uint32_t)c.l_qseq);
    put32(out + 20, (uint32_t)c.mtid);
    put32(out + 24, (uint32_t)c.mpos);
    put32(out + 28, (uint32_t)c.isize);
}

}  // namespace

bool cramio_is_cram(const char* url) {
    std::unique_ptr<IOHandle> h(IOHandle::create(url, "r"));
    if (!h) return false;
    char buf[26];
    size_t got = 0;
    while (got < sizeof(buf)) {
        ssize_t k = h->read(buf + got, sizeof(buf) - got);
        if (k <= 0) break;
        got += (size_t)k;
    }
    return got >= 4 && memcmp(buf, "CRAM", 4) == 0;
}

// ----- BAMHandle

BAMHandle::BAMHandle(const char* path_, const char* kind_, IOHandle* givenStream_)
    : path(path_ ? path_ : ""), kind(kind_), givenStream(givenStream_) {
    dumpStatLevel();
}

BAMHandle::~BAMHandle() {
    if (dumpStatLevel() != 0) {
        if (statsTarget) {
            std::lock_guard<std::mutex> lock(ioStatsMutex());
            for (int i = 0; i < kStatCount; i++) statsTarget[i] += stats[i];
        } else if (stats[kFills] >= 1) {
            fprintf(stderr, "stat: total %ld/%ld/%ld fills/seeks/fseeks %ld/%ld/%ld/%ld records/skipped/dropped/fetched %s\n",
                    (long)stats[kFills], (long)stats[kSeeks], (long)stats[kFseeks], (long)stats[kRecords],
                    (long)stats[kSkipped], (long)stats[kDropped], (long)stats[kFetched], path.c_str());
        }
    }
}

bool BAMHandle::setOptions(const std::map<std::string, std::string>&) { return true; }

void BAMHandle::setIndex(std::unique_ptr<BamIndexBase> idx) {
    ownedIndex = std::move(idx);
    index = ownedIndex.get();
}

// ----- BAMHandle::FetchState

BAMHandle::FetchState::FetchState(BAMHandle* owner_) : owner(owner_) {}

BAMHandle::FetchState::~FetchState() {
    bam_destroy1(spare);
    bam_destroy1(current);
}

void BAMHandle::FetchState::seek(int, Locus, Locus, Locus) {}
bool BAMHandle::FetchState::next() { return false; }

bool BAMHandle::FetchState::readOne() {
    if (owner->readRecord(current, currentReadGroup) > 0) {
        owner->stats[kRecords]++;
        return true;
    }
    return false;
}

int BAMHandle::FetchState::compare(const bam1_t* rec) {
    int rt = rec->core.tid;
    if (rt >= 0 && tid >= 0) {
        if (rt != tid) return rt - tid;
        int64_t pos = rec->core.pos;
        // Bounds are unsigned loci; compared as wide signed numbers so that an end meaning "to the
        // end of the contig" stays larger than every position.
        if (pos >= (int64_t)end) return 1;
        // A record ends at or after its position, so only one starting before the window needs
        // its end worked out from the cigar.
        if (pos < (int64_t)start) {
            int64_t recEnd = rec->core.n_cigar ? bam_end_pos(&rec->core, bam_get_cigar(rec)) : pos + 1;
            if ((int64_t)start > recEnd) return -1;
        }
        if (pos < (int64_t)minStart) return -1;
        return 0;
    }
    if (rt < 0) return tid < 0 ? 0 : 1;
    return -1;
}

void BAMHandle::FetchState::advance() {
    if (!owner) return;
    bool ok = tid >= 0 ? next() : readOne();
    if (!ok) release();
}

void BAMHandle::FetchState::release() {
    bam_destroy1(spare);
    spare = nullptr;
    if (tid >= 0) {
        spare = current;
    } else {
        bam_destroy1(current);
    }
    current = nullptr;
    currentReadGroup = ReadGroupTag{};
}

// ----- BAMImpl::FetchState

BAMImpl::FetchState::FetchState(BAMImpl* owner_) : BAMHandle::FetchState(owner_) {}
BAMImpl::FetchState::~FetchState() = default;

void BAMImpl::FetchState::seek(int newTid, Locus newStart, Locus newEnd, Locus newMinStart) {
    BAMImpl* o = impl();
    auto* idx = dynamic_cast<BamIndex*>(o->getIndex());
    if (!idx) throw std::runtime_error(err_fmt("Index not loaded for BAM file %s\n", o->getPath().c_str()));
    o->stats[kFills]++;
    if (newTid < 0) {
        if (tid >= 0) {
            if (o->seekUnmapped() < 0) {
                // Mostly a file cut short after its index was made.
                if (o->stream && (o->stream->error() & BGZFHandle::kTruncated))
                    throw std::runtime_error(err_fmt("Failed to read %s: truncated file\n", o->getPath().c_str()));
                throw std::runtime_error(err_fmt("Cannot skip to unmapped reads for BAM file %s\n", o->getPath().c_str()));
            }
            // The record of the mapped region is no longer of use.
            bam_destroy1(spare);
            spare = nullptr;
            tid = newTid;
            if (!readOne()) release();
            // The reads without coordinate start where the index ends the last contig's reads.
            if (current && current->core.tid >= 0) {
                const bam1_header_t* h = o->recordHeader();
                throw std::runtime_error(err_fmt(
                    "The index of bam file %s does not belong to it: read %s of contig %s lies where the index "
                    "places the reads without coordinate\n",
                    o->getPath().c_str(), bam_get_qname(current),
                    h && current->core.tid < h->n_targets ? h->target_name[current->core.tid] : "?"));
            }
        }
        tid = newTid;
        start = end = minStart = 0;
        chunkIdx = -1;
        return;
    }
    if (newTid == tid && newStart == newMinStart && newMinStart == end && lastOffset > 0) {
        chunks.assign(1, BamChunk{(uint64_t)lastOffset, ~0ULL});
        tid = newTid;
        start = newStart;
        end = newEnd;
        minStart = newMinStart;
        chunkIdx = -1;
        if (spare && compare(spare) == 0) {
            bam_destroy1(current);
            current = spare;
            currentReadGroup = ReadGroupTag{};
            spare = nullptr;
            chunkIdx = 0;
            o->stats[kDropped]--;
            return;
        }
    } else {
        checkReadsEnd(newTid);
        chunks.clear();
        idx->query(newTid, newStart, newEnd, chunks);
        lastOffset = 0;
        tid = newTid;
        start = newStart;
        end = newEnd;
        minStart = newMinStart;
        chunkIdx = -1;
    }
    if (!nextChunk()) release();
}

bool BAMImpl::FetchState::nextChunk() {
    if (chunkIdx + 1 >= (int)chunks.size()) {
        chunkIdx = (int)chunks.size();
        return false;
    }
    chunkIdx++;
    BAMImpl* o = impl();
    o->stats[kSeeks]++;
    int64_t before = o->tell();
    uint64_t begin = chunks[chunkIdx].begin;
    // A window that carries on from the last one reads again from just after its last read; the
    // order is checked anew from where the reading starts.
    prevTid = -2;
    if (o->stream->seek((off_t)begin, SEEK_SET) < 0)
        throw std::runtime_error(err_fmt("Failed to set file offset %ld for %s\n", (long)(begin >> 16), o->getPath().c_str()));
    if ((o->tell() >> 16) != (before >> 16)) o->stats[kFseeks]++;
    return next();
}

bool BAMImpl::FetchState::next() {
    BAMImpl* o = impl();
    if (chunkIdx < 0 || chunkIdx >= (int)chunks.size()) return false;
    for (;;) {
        uint64_t off = o->stream ? (uint64_t)o->stream->readOffset() : 0;
        if (off >= chunks[chunkIdx].end) {
            if (current && (int64_t)current->core.pos >= (int64_t)end) {
                o->stats[kDropped]++;
                return false;
            }
            return nextChunk();
        }
        if (o->readRecord(current, currentReadGroup) == 0) {
            bam_destroy1(current);
            current = nullptr;
            return false;
        }
        o->stats[kRecords]++;
        checkOrder(current);
        // A range the index gives to this contig holds no record of another: an index that says
        // otherwise was made for another file, and its ranges would miss records of this one.
        if (chunks[chunkIdx].end != ~0ULL && current->core.tid != tid) {
            const bam1_header_t* h = o->recordHeader();
            throw std::runtime_error(err_fmt(
                "The index of bam file %s does not belong to it: read %s of contig %s lies where the index "
                "places contig %s\n",
                o->getPath().c_str(), bam_get_qname(current),
                h && current->core.tid >= 0 ? h->target_name[current->core.tid] : "*",
                h ? h->target_name[tid] : "?"));
        }
        int c = compare(current);
        if (c < 0) {
            o->stats[kSkipped]++;
            continue;
        }
        if (c > 0) {
            checkFollowing();
            o->stats[kDropped]++;
            return false;
        }
        // Records are sorted: once one starts inside the window, the rest of the window follows
        // in this chunk, and jumping to a later chunk would only re-read them.
        if ((int64_t)current->core.pos >= (int64_t)start) chunks.resize(chunkIdx + 1);
        lastOffset = o->stream ? o->stream->readOffset() : 0;
        return true;
    }
}

bool BAMImpl::FetchState::readOne() {
    if (!BAMHandle::FetchState::readOne()) return false;
    checkOrder(current);
    return true;
}

void BAMImpl::FetchState::unsorted(const std::string& what, int recTid, int64_t pos) {
    const bam1_header_t* h = impl()->recordHeader();
    auto contig = [&](int t) { return h && t >= 0 && t < h->n_targets ? h->target_name[t] : "*"; };
    throw std::runtime_error(err_fmt("Unsorted bam file %s: %s at %s:%lld comes after a read at %s:%lld\n",
                                     owner->getPath().c_str(), what.c_str(), contig(recTid), (long long)pos + 1,
                                     contig(prevTid), (long long)prevPos + 1));
}

void BAMImpl::FetchState::checkOrder(const bam1_t* rec) {
    const int t = rec->core.tid;
    const int64_t pos = rec->core.pos;
    if (prevTid != -2) {
        // The reads without coordinate (tid -1) sort after every contig.
        const uint32_t key = (uint32_t)t, prevKey = (uint32_t)prevTid;
        if (key < prevKey || (key == prevKey && t >= 0 && pos < prevPos))
            unsorted(std::string("read ") + bam_get_qname(rec), t, pos);
    }
    prevTid = t;
    prevPos = pos;
}

bool BAMImpl::FetchState::peekNext(int* nextTid, int64_t* nextPos) {
    BGZFHandle* s = impl()->getStream();
    if (!s) return false;
    uint8_t buf[12];
    const uint8_t* p = s->peek(sizeof buf);
    if (!p) {
        // The next record starts in the next block, or across: read its first bytes and go back.
        const off_t at = s->readOffset();
        const ssize_t k = s->read(buf, sizeof buf);
        if (k != (ssize_t)sizeof buf || s->error()) {
            // The end of the file, or damage that the next read here reports.
            s->seek(at, SEEK_SET);
            return false;
        }
        if (s->seek(at, SEEK_SET) < 0)
            throw std::runtime_error(err_fmt("Failed to set file offset %ld for %s\n", (long)(at >> 16),
                                             owner->getPath().c_str()));
        p = buf;
    }
    if ((int32_t)le32(p) <= 32) return false;  // not a record: its own read reports it
    *nextTid = (int32_t)le32(p + 4);
    *nextPos = (int32_t)le32(p + 8);
    return true;
}

void BAMImpl::FetchState::checkFollowing() {
    int nextTid;
    int64_t nextPos;
    if (!peekNext(&nextTid, &nextPos)) return;
    const int t = current->core.tid;
    const int64_t pos = current->core.pos;
    if ((uint32_t)nextTid < (uint32_t)t || (nextTid == t && t >= 0 && nextPos < pos)) {
        prevTid = t;
        prevPos = pos;
        unsorted(std::string("the read following ") + bam_get_qname(current), nextTid, nextPos);
    }
}

void BAMImpl::FetchState::checkReadsEnd(int contig) {
    if (contig == checkedTid) return;
    BAMImpl* o = impl();
    auto* idx = dynamic_cast<BamIndex*>(o->getIndex());
    if (!idx || !o->stream) return;
    const auto [last, end] = idx->readsEndUpTo(contig);
    checkedTid = contig;
    if (last < 0) return;
    if (o->stream->seek((off_t)end, SEEK_SET) < 0)
        throw std::runtime_error(err_fmt("Failed to set file offset %ld for %s\n", (long)(end >> 16), o->getPath().c_str()));
    int nextTid;
    int64_t nextPos;
    if (!peekNext(&nextTid, &nextPos) || nextTid < 0 || nextTid > contig) return;
    const bam1_header_t* h = o->recordHeader();
    auto name = [&](int t) { return h && t < h->n_targets ? h->target_name[t] : "?"; };
    throw std::runtime_error(err_fmt("The index of bam file %s does not belong to it: a read of contig %s lies after "
                                     "the place where the index ends the reads of contig %s\n",
                                     o->getPath().c_str(), name(nextTid), name(last)));
}

// ----- BAMImpl

BAMImpl::BAMImpl(const char* path_) : BAMHandle(path_, "BAM") {}
BAMImpl::BAMImpl(IOHandle* s, const char* path_) : BAMHandle(path_, "BAM", s) {}

BAMImpl::~BAMImpl() {
    if (header) {
        bam_free_header(header);
        free(header);
        header = nullptr;
    }
    if (stream) {
        // A destructor cannot throw: a failed close of an output is reported here, and the caller
        // that cares about the file calls close() itself. A reader's failure was already reported
        // by the read that met it.
        if (stream->close() < 0 && stream->rw_mode)
            fprintf(stderr, "%s", err_fmt("Failed to write to %s: %s\n", path.c_str(), stream->strerror()));
        stream.reset();
    }
}

int BAMImpl::open(const char* mode) {
    IOHandle* h = givenStream;
    givenStream = nullptr;  // the BGZF layer owns it from here on
    if (!h) h = IOHandle::create(path.c_str(), mode);
    if (!h) throw std::runtime_error(err_fmt("Failed to open %s: %s\n", path.c_str(), IOHandle::openErrorText(errno)));
    stream = std::make_unique<BGZFHandle>(h, bgzfModeLevel(mode));
    return 0;
}

[[noreturn]] void BAMImpl::writeFailed() {
    throw std::runtime_error(err_fmt("Failed to write to %s: %s\n", path.c_str(), stream ? stream->strerror() : "not open"));
}

int BAMImpl::close() {
    if (stream) {
        int r = stream->close();
        if (r < 0) {
            std::string msg = err_fmt("Failed to write to %s: %s\n", path.c_str(), stream->strerror());
            stream.reset();
            throw std::runtime_error(msg);
        }
        stream.reset();
    }
    return 0;
}

int BAMImpl::flush() {
    if (!stream || stream->flush() < 0) writeFailed();
    return 0;
}

int64_t BAMImpl::tell() { return stream ? (int64_t)stream->seek(0, SEEK_CUR) : 0; }

void BAMImpl::set_async(thread_coop* coop, BGZFBlockCallback callback, void* user) {
    if (stream) stream->set_async(coop, callback, user);
}

void BAMImpl::setReadAhead(thread_coop* coop) {
    if (stream) stream->setReadAhead(coop);
}

std::unique_ptr<BAMHandle::FetchState> BAMImpl::newFetchState() { return std::make_unique<FetchState>(this); }

int BAMImpl::readHeader() {
    if (!stream) throw std::runtime_error(err_fmt("Failed to read %s: %s\n", path.c_str(), "not open"));
    if (stream->seek(0, SEEK_SET) < 0)
        throw std::runtime_error(err_fmt("Failed to rewind %s: %s\n", path.c_str(), stream->strerror()));
    auto failRead = [&]() -> void {
        throw std::runtime_error(
            err_fmt("Failed to read %s: %s\n", path.c_str(), stream->error() ? stream->strerror() : kCorrupt));
    };
    auto readExact = [&](void* dst, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t k = stream->read((char*)dst + got, n - got);
            if (k <= 0) failRead();
            got += (size_t)k;
        }
    };
    uint8_t magic[4];
    ssize_t k = stream->read(magic, 4);
    if (k < 0) throw std::runtime_error(err_fmt("Failed to read %s: %s\n", path.c_str(), stream->strerror()));
    if (k < 4 || memcmp(magic, "BAM\1", 4) != 0) {
        // A short first block may deliver the magic in pieces.
        if (k > 0 && k < 4 && memcmp(magic, "BAM\1", (size_t)k) == 0) {
            ssize_t more = stream->read(magic + k, 4 - (size_t)k);
            if (more == 4 - k && memcmp(magic, "BAM\1", 4) == 0) goto magicOk;
        }
        throw std::runtime_error(err_fmt("Invalid BAM header from file %s\n", path.c_str()));
    }
magicOk:
    HeaderPtr h((bam1_header_t*)calloc(1, sizeof(bam1_header_t)));
    if (!h) throw std::bad_alloc();
    int32_t lText;
    readExact(&lText, 4);
    if (lText < 0) failRead();
    {
        std::string text;
        for (int64_t done = 0; done < lText;) {
            int64_t step = std::min<int64_t>(lText - done, kReadStep);
            text.resize((size_t)(done + step));
            readExact(&text[(size_t)done], (size_t)step);
            done += step;
        }
        h->text = (char*)calloc((size_t)lText + 1, 1);
        if (!h->text) throw std::bad_alloc();
        memcpy(h->text, text.data(), (size_t)lText);
        h->l_text = (uint32_t)lText;
    }
    int32_t nRef;
    readExact(&nRef, 4);
    if (nRef < 0) failRead();
    std::vector<char*> names;
    std::vector<uint32_t> lens;
    try {
        for (int32_t i = 0; i < nRef; i++) {
            int32_t lName;
            readExact(&lName, 4);
            // A contig name is a SAM header value: anything past a few megabytes is damage.
            if (lName <= 0 || lName > (1 << 22)) failRead();
            char* name = (char*)calloc((size_t)lName + 1, 1);
            if (!name) throw std::bad_alloc();
            names.push_back(name);
            readExact(name, (size_t)lName);
            uint32_t lRef;
            readExact(&lRef, 4);
            lens.push_back(lRef);
        }
    } catch (...) {
        for (char* n : names) free(n);
        throw;
    }
    h->n_targets = nRef;
    h->target_name = (char**)calloc((size_t)nRef + 1, sizeof(char*));
    h->target_len = (uint32_t*)calloc((size_t)nRef + 1, sizeof(uint32_t));
    if (!h->target_name || !h->target_len) {
        for (char* n : names) free(n);
        throw std::bad_alloc();
    }
    for (int32_t i = 0; i < nRef; i++) {
        h->target_name[i] = names[i];
        h->target_len[i] = lens[i];
    }
    if (stream->error()) failRead();
    if (header) {
        bam_free_header(header);
        free(header);
    }
    header = h.release();
    return 0;
}

int BAMImpl::writeHeader() {
    if (!stream || !header) writeFailed();
    auto w = [&](const void* p, size_t n) {
        if (stream->write(p, n) != (ssize_t)n) writeFailed();
    };
    w("BAM\1", 4);
    int32_t lText = (int32_t)header->l_text;
    w(&lText, 4);
    if (lText > 0) w(header->text, (size_t)lText);
    w(&header->n_targets, 4);
    for (int i = 0; i < header->n_targets; i++) {
        int32_t l = (int32_t)strlen(header->target_name[i]) + 1;
        w(&l, 4);
        w(header->target_name[i], (size_t)l);
        w(&header->target_len[i], 4);
    }
    if (stream->flush() < 0) writeFailed();
    return 0;
}

int BAMImpl::rewind() {
    bam1_header_t* kept = header;
    header = nullptr;
    int r;
    try {
        r = readHeader();
    } catch (...) {
        header = kept;
        throw;
    }
    if (header) {
        bam_free_header(header);
        free(header);
    }
    header = kept;
    return r;
}

// A record's data is read field by field right after it is copied. Copied in 16-byte stores, each
// later load of a few bytes is served from one pending store; the library copy's wider stores can
// make those loads wait for the stores to complete.
static inline void copyRecordData(uint8_t* dst, const uint8_t* src, size_t n) {
    size_t i = 0;
    for (; i + 16 <= n; i += 16)
        _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + i), _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i)));
    if (i < n) std::memcpy(dst + i, src + i, n - i);
}

int BAMImpl::bam_read1(bam1_t*& rec) { return readRecordInto(rec, nullptr); }

int BAMImpl::readRecord(bam1_t*& rec, ReadGroupTag& readGroup) { return readRecordInto(rec, &readGroup); }

int BAMImpl::readRecordInto(bam1_t*& rec, ReadGroupTag* readGroup) {
    if (!rec) {
        rec = bam_init1();
        if (!rec) throw std::bad_alloc();
    }
    if (readGroup) *readGroup = ReadGroupTag{};
    auto fail = [&]() -> void {
        throw std::runtime_error(err_fmt("Failed to read %s: %s\n", path.c_str(), kCorrupt));
    };
    if (!stream) fail();
    auto readExact = [&](uint8_t* dst, size_t n) {
        size_t got = 0;
        while (got < n) {
            ssize_t r = stream->read(dst + got, n - got);
            if (r <= 0) fail();
            got += (size_t)r;
        }
    };
    // The length field and the fixed fields in one read: a record always has all 36 bytes, and
    // only a clean end of file gives none.
    uint8_t whole[36];
    if (const uint8_t* p = stream->peek(sizeof whole)) {
        // Mostly the whole record lies in the loaded block: no read calls for it.
        std::memcpy(whole, p, sizeof whole);
        stream->consume(sizeof whole);
    } else {
        ssize_t k = stream->read(whole, sizeof whole);
        if (k == 0) return 0;
        if (k < 0) fail();
        if (k < (ssize_t)sizeof whole) readExact(whole + k, sizeof whole - (size_t)k);
    }
    int32_t blockSize = (int32_t)le32(whole);
    if (blockSize <= 32) fail();
    const uint8_t* buf = whole + 4;
    bam1_core_t& c = rec->core;
    c.tid = (int32_t)le32(buf);
    c.pos = (int32_t)le32(buf + 4);
    uint32_t binMqNl = le32(buf + 8);
    uint32_t flagNc = le32(buf + 12);
    c.bin = (uint16_t)(binMqNl >> 16);
    c.qual = (uint8_t)(binMqNl >> 8 & 0xff);
    c.l_qname = (uint8_t)(binMqNl & 0xff);
    c.flag = (uint16_t)(flagNc >> 16);
    c.n_cigar = (uint16_t)(flagNc & 0xffff);
    c.l_qseq = (int32_t)le32(buf + 16);
    c.mtid = (int32_t)le32(buf + 20);
    c.mpos = (int32_t)le32(buf + 24);
    c.isize = (int32_t)le32(buf + 28);
    int dataLen = blockSize - 32;
    // Every part of the data must fit the block, or the helpers would read past the buffer.
    int64_t fixed = (int64_t)c.l_qname + 4LL * c.n_cigar + ((int64_t)c.l_qseq + 1) / 2 + c.l_qseq;
    if (c.l_qname == 0 || c.l_qseq < 0 || fixed > dataLen) {
        rec->data_len = 0;
        rec->l_aux = 0;
        fail();
    }
    rec->data_len = 0;
    bool nameChecked = false;
    // Whether the tags are whole, once looked at in the source (0 no, 1 yes, -1 not yet).
    int tagsValid = -1;
    if (const uint8_t* p = stream->peek((size_t)dataLen)) {
        // The name's terminator and the tags are checked in the source: a load from the bytes
        // just copied would wait for the copy's stores.
        if (p[c.l_qname - 1] != 0) fail();
        nameChecked = true;
        // With room for the decoded bases, as below.
        if (!bam_reserve_data(rec, dataLen + c.l_qseq)) throw std::bad_alloc();
        // One walk over the tags checks them all and finds the read group's.
        const uint8_t* v = nullptr;
        tagsValid = bam_aux_valid_find(p + fixed, p + dataLen, p, readGroup ? "RG" : nullptr, &v) ? 1 : 0;
        if (readGroup)
            *readGroup = v ? ReadGroupTag{ReadGroupTag::kAt, (int)(v - p)} : ReadGroupTag{ReadGroupTag::kNone, 0};
        copyRecordData(rec->data, p, (size_t)dataLen);
        stream->consume((size_t)dataLen);
    } else
    for (int64_t done = 0; done < dataLen;) {
        int64_t step = std::min<int64_t>(dataLen - done, kReadStep);
        // With the last piece, room for the decoded bases too: the read source's reads take the
        // buffer over and decode the bases behind the data.
        const int64_t room = done + step + (done + step == dataLen ? c.l_qseq : 0);
        if (!bam_reserve_data(rec, (int)std::min<int64_t>(room, INT32_MAX))) throw std::bad_alloc();
        readExact(rec->data + done, (size_t)step);
        done += step;
    }
    rec->data_len = dataLen;
    rec->l_aux = (int)(dataLen - fixed);
    if (!nameChecked && rec->data[c.l_qname - 1] != 0) fail();
    // A copy for another thread checks against its parent's header.
    const bam1_header_t* header = this->header ? this->header : parentHeader;
    if (header && (c.tid >= header->n_targets || c.tid < -1))
        throw std::runtime_error(err_fmt("Corrupt bam: read %s has out of bound tid %d in bam file %s\n",
                                         bam_get_qname(rec), c.tid, path.c_str()));
    // The mate's contig too, as samtools refuses it, of placed and unplaced reads alike.
    if (c.mtid < -1 || (header && c.mtid >= header->n_targets)) {
        if (header && c.tid >= 0)
            throw std::runtime_error(err_fmt("Corrupt bam: read %s at %s:%lld has out of bound mate tid %d in bam file %s\n",
                                             bam_get_qname(rec), header->target_name[c.tid], (long long)c.pos + 1, c.mtid,
                                             path.c_str()));
        throw std::runtime_error(err_fmt("Corrupt bam: read %s has out of bound mate tid %d in bam file %s\n",
                                         bam_get_qname(rec), c.mtid, path.c_str()));
    }
    // What samtools refuses is refused here too: a copy would hold a record no one else reads.
    if (c.l_qseq > 0 && c.n_cigar > 0 && !(c.flag & BAM_FUNMAP)) {
        const uint32_t* cigar = bam_get_cigar(rec);
        int64_t bases = 0;
        for (int i = 0; i < c.n_cigar; i++) {
            const uint32_t op = bam_cigar_get(cigar, i);
            if (bam_cigar_type(bam_cigar_op(op)) & 1) bases += bam_cigar_oplen(op);
        }
        if (bases != c.l_qseq)
            throw std::runtime_error(err_fmt("Corrupt bam: read %s has a CIGAR of %lld bases for %d bases of sequence "
                                             "in bam file %s\n",
                                             bam_get_qname(rec), (long long)bases, (int)c.l_qseq, path.c_str()));
    }
    if (tagsValid < 0) tagsValid = bam_aux_valid(rec->data + fixed, rec->data + dataLen) ? 1 : 0;
    if (!tagsValid)
        throw std::runtime_error(
            err_fmt("Corrupt bam: read %s has damaged tags in bam file %s\n", bam_get_qname(rec), path.c_str()));
    // A position the windows of its contig never reach would drop the record without a word.
    if (c.pos < -1)
        throw std::runtime_error(err_fmt("Corrupt bam: read %s has position %d, below -1, in bam file %s\n",
                                         bam_get_qname(rec), (int)c.pos, path.c_str()));
    if (header && c.tid >= 0 && (int64_t)c.pos >= (int64_t)header->target_len[c.tid])
        throw std::runtime_error(
            err_fmt("Corrupt bam: read %s at position %lld lies past the end of contig %s (%u bases) in bam file %s\n",
                    bam_get_qname(rec), (long long)c.pos + 1, header->target_name[c.tid], header->target_len[c.tid],
                    path.c_str()));
    return blockSize + 4;
}

int BAMImpl::bam_write_raw(const bam1_t* core, int dataLen, const uint8_t* data) {
    if (!stream || stream->reserve((size_t)dataLen + 36) < 0) return -1;
    uint8_t buf[36];
    put32(buf, (uint32_t)(dataLen + 32));
    packCore(buf + 4, core->core);
    if (stream->write(buf, 36) != 36) return -1;
    if (dataLen > 0 && stream->write(data, (size_t)dataLen) != dataLen) return -1;
    if (stream->error()) return -1;
    return dataLen + 36;
}

int BAMImpl::bam_write1(const bam1_t* rec) {
    int r = bam_write_raw(rec, rec->data_len, rec->data);
    if (r < 0) writeFailed();
    return r;
}

void BAMImpl::makeBlockRoom(int n) {
    if (!stream || stream->reserve((size_t)n) < 0) writeFailed();
}

void BAMImpl::setIndex(std::unique_ptr<BamIndexBase> idx) {
    BAMHandle::setIndex(std::move(idx));
    if (!bam_check_index_lengths(header))
        throw std::runtime_error(
            err_fmt("Failed to create bam index for BAM file %s, contig length out of range\n", path.c_str()));
}

int64_t BAMImpl::readCount() {
    auto* idx = dynamic_cast<BamIndex*>(index);
    return idx ? (int64_t)idx->readCount() : 0;
}

std::unique_ptr<BAMHandle> BAMImpl::clone() {
    if (!stream) return nullptr;
    std::unique_ptr<IOHandle> d(stream->dup());
    if (!d || d->error())
        throw std::runtime_error(
            err_fmt("Failed to re-open %s: %s\n", path.c_str(), d ? d->strerror() : stream->strerror()));
    auto c = std::make_unique<BAMImpl>(path.c_str());
    c->stream.reset(static_cast<BGZFHandle*>(d.release()));
    c->index = index;
    c->parentHeader = header ? header : parentHeader;
    c->statsTarget = stats;
    return c;
}

int BAMImpl::seekUnmapped() {
    auto* idx = dynamic_cast<BamIndex*>(index);
    if (!idx || !stream) return -1;
    auto [off, exact] = idx->lastOffset(0);
    if (exact) {
        if ((int64_t)off >= 0) return stream->seek((off_t)off, SEEK_SET) < 0 ? -1 : 0;
        return rewind() < 0 ? -1 : 0;
    }
    if (stream->seek((off_t)off, SEEK_SET) < 0) return -1;
    bam1_t* rec = nullptr;
    int64_t before = tell();
    int r;
    try {
        for (;;) {
            before = tell();
            if (bam_read1(rec) == 0) break;
            if (rec->core.tid < 0) break;
        }
    } catch (...) {
        bam_destroy1(rec);
        throw;
    }
    bam_destroy1(rec);
    r = stream->seek((off_t)before, SEEK_SET);
    return r < 0 ? -1 : 0;
}

namespace {
CramInputOpener& cramOpener() {
    static CramInputOpener opener = nullptr;
    return opener;
}
}  // namespace

void setCramInputOpener(CramInputOpener opener) { cramOpener() = opener; }

BAMHandle* openBamInput(const char* path, FAHandle* reference, bool withIndex) {
    if (cramio_is_cram(path)) {
        if (!reference && withIndex) throw std::invalid_argument(err_str("cram input needs reference"));
        if (cramOpener()) return cramOpener()(path, reference, withIndex);
        throw std::runtime_error(
            err_fmt("Failed to open cram file %s: %s\n", path, "this build cannot decode CRAM files yet"));
    }
    std::unique_ptr<BAMImpl> h(new BAMImpl(path));
    h->open("r");
    // The header is read here to check the file's end and its index against it; a header that
    // does not read is reported where the headers of all inputs are read.
    bool headerRead = false;
    try {
        h->readHeader();
        headerRead = true;
    } catch (const std::runtime_error&) {
    }
    const off_t size = h->getStream()->size();
    // Every writer ends the file with the empty end-of-file block: without it the file was cut.
    if (headerRead && size >= 0) {
        if (!BGZFHandle::endsWithEofBlock(path, size))
            throw std::runtime_error(err_fmt("Failed to read %s: truncated file (it does not end with the end-of-file "
                                             "block)\n", path));
    }
    if (withIndex) {
        if (headerRead) refuseContigsPastBaiRange(path, h->getHeader());
        auto owned = std::make_unique<BamIndex>();
        owned->load(path);
        owned->dump(stderr);
        BamIndex* idx = owned.get();
        h->setIndex(std::move(owned));
        if (headerRead) {
            BGZFHandle* s = h->getStream();
            const uint64_t first = (uint64_t)s->readOffset();
            bam1_t* rec = nullptr;
            int firstTid = -2;
            try {
                if (h->bam_read1(rec) > 0) firstTid = rec->core.tid;
            } catch (const std::runtime_error&) {
                firstTid = -3;  // a damaged first record: its own read reports it
            }
            bam_destroy1(rec);
            if (firstTid != -3) idx->checkFile(path, h->getHeader(), size, first, firstTid);
            if (s->seek((off_t)first, SEEK_SET) < 0)
                throw std::runtime_error(err_fmt("Failed to read %s: %s\n", path, s->strerror()));
        }
    }
    return h.release();
}
