/*
 * Lets the program read and write CRAM through the cramio_ calls, with the same handle interface
 * it uses for BAM. A handle is opened first, then given its reference, options, and header or
 * index, since those steps act on the codec handle that open creates. For region reads, a fetch
 * state asks the handle to seek; the index turns the range into a container and slice, and records
 * are then read and compared with the range until one lies past it. The outcome of the last seek
 * is kept in the handle, and a negative one makes later reads report the end of data. Failures
 * mostly surface as exceptions carrying the codec's or the system's error text.
 */
#include "readdata/cram/cram_impl.h"

#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/err_fmt.h"
#include "base/timer.h"
#include "readdata/cram/cram_access.h"
#include "readdata/cram/cram_index_helper.h"
#include "readdata/cram/cram_ref.h"
#include "readdata/io/iohandle.h"

namespace {

// A name that access cannot see still counts as existing if IOHandle can open it for reading, so
// names that are not plain local paths work too.
bool fileExists(const std::string& name) {
    if (access(name.c_str(), F_OK) == 0) return true;
    std::unique_ptr<IOHandle> h(IOHandle::create(name.c_str(), "r"));
    if (!h) return false;
    h->close();
    return true;
}

// The environment is read once, on the first call, so later changes have no effect. Text that is
// not a number gives 0, which puts .bai first.
int craiFirst() {
    static const int v = [] {
        const char* e = getenv("cram_index_crai_first");
        return e ? atoi(e) : 1;
    }();
    return v;
}

}  // namespace

// ----- CramIndex

CramIndex::CramIndex(const char* cramPath, FAHandle*, const char* modeText) : path(cramPath) {
    mode = modeText ? atoi(modeText) : 0;
    std::string crai = path + ".crai", baiName = path + ".bai";
    auto loadCrai = [&] {
        // The loader gets the CRAM path rather than the index path built above.
        if (cramio_index_load(&index, &nRef, path.c_str()) < 0)
            throw std::invalid_argument(err_fmt("Failed to load index file %s.crai\n", path.c_str()));
    };
    // A .crai that exists but fails to load throws here; there is no fallback to the .bai. With
    // the switch at 0 the .bai is tried first and the .crai is the last resort.
    if (craiFirst() && fileExists(crai)) {
        loadCrai();
        return;
    }
    if (fileExists(baiName)) {
        bai = std::make_unique<BamIndex>();
        if (bai->load(path.c_str()) < 0)
            throw std::invalid_argument(err_fmt("Failed to load index file %s\n", baiName.c_str()));
        bai->dump(stderr);
        return;
    }
    if (!fileExists(crai))
        throw std::invalid_argument(
            err_fmt("Failed to find index file for %s, either .crai or .bai\n", path.c_str()));
    loadCrai();
}

CramIndex::~CramIndex() { cramio_index_free(index, nRef); }

void CramIndex::finish() {
    if (bai) bai->finish();
}

// The result must be a CramIndex::IndexQueryResult, because the cast is unchecked. A .crai fills
// node, ignores end and returns 1 when nothing is found. A .bai fills chunks and returns 0 even
// when there are none, so callers must look at the result itself, as CRAMImpl::seek does.
int CramIndex::query(int tid, Locus start, Locus end, BamIndexBase::IndexQueryResult* out) {
    auto* r = static_cast<IndexQueryResult*>(out);
    if (!bai) {
        r->node = cramio_index_query(index, nRef, tid, (int64_t)start);
        return r->node ? 0 : 1;
    }
    if (tid >= 0) {
        bai->query(tid, start, end, r->chunks);
    } else {
        // Reads without coordinate have no range to look up, so the last offset of the index
        // serves as their starting point. Begin and end are equal because only the begin of the
        // first chunk is used for seeking.
        uint64_t o = bai->lastOffset(0).first;
        if (o != BamIndex::kUnset) r->chunks.push_back({o, o});
    }
    return 0;
}

// ----- CRAMImpl

CRAMImpl::CRAMImpl(const char* p) : BAMHandle(p, "CRAM") {}
CRAMImpl::CRAMImpl(IOHandle* stream, const char* p) : BAMHandle(p, "CRAM", stream) {}

// The result of closing is dropped here, so a writer must call close() to learn that its last data
// could not be written.
CRAMImpl::~CRAMImpl() {
    cramRef = nullptr;
    if (fd) cramio_close(fd);
    fd = nullptr;
    if (flags & kOwnHeader) {
        bam_free_header(header);
        free(header);
        header = nullptr;
    }
}

int CRAMImpl::open(const char* mode) {
    // Cleared so that the message below cannot report an error left over from an earlier call.
    errno = 0;
    std::string why;
    fd = givenStream ? cramio_dopen(givenStream, path.c_str(), mode, &why) : cramio_open(path.c_str(), mode, &why);
    // Any mode not starting with 'r' counts as writing. setOptions, setHeader and setReadAhead
    // choose their behaviour by this flag.
    if (mode[0] != 'r') flags |= kWrite;
    if (!fd)
        throw std::runtime_error(err_fmt("Failed to open cram file %s: %s\n", path.c_str(),
                                         !why.empty() ? why.c_str()
                                         : errno      ? strerror(errno)
                                                      : "corrupted or truncated file"));
    // This applies to readers and writers alike; a writer's slices_per_container option can
    // replace it later through setOptions.
    if (cramio_set_option(fd, "slices_per_container", 1) < 0)
        throw std::runtime_error(err_fmt("Failed to set cram option %s = %d\n", "slices_per_container", 1));
    return 0;
}

int CRAMImpl::close() {
    cramRef = nullptr;
    if (fd) {
        if (cramio_close(fd) < 0) {
            // The handle is forgotten before throwing, or the destructor would close it a second
            // time. An owned header is still flagged then, so the destructor frees it.
            fd = nullptr;
            throw std::runtime_error(err_fmt("Failed to write to cram file %s: %s\n", path.c_str(),
                                             errno ? strerror(errno) : "cram write error"));
        }
        fd = nullptr;
    }
    if (flags & kOwnHeader) {
        bam_free_header(header);
        free(header);
        header = nullptr;
        flags &= (uint8_t)~kOwnHeader;
    }
    return 0;
}

// The codec learns of the reference only if it is already open, so open() has to come first. A
// null reference is recorded but leaves an earlier provider in place.
void CRAMImpl::setReference(FAHandle* ref) {
    reference = ref;
    if (ref) {
        cramRef = CramRef::acquire(ref);
        if (fd) cramio_set_ref_provider(fd, cramRef);
    }
}

void printCramOptionsHelp(bool write) {
    fprintf(stderr, "supported cram %s options as key/value pairs, separated by \",\":\n", write ? "write" : "read");
    if (write) {
        fprintf(stderr, "  compressor: gzip, bzip2, lzma, rans (default: gzip)\n");
        fprintf(stderr, "  version:     2.0, 2.1, 3.0 (default: 3.0)\n");
    } else {
        fprintf(stderr, "  decode_md:   1/0 (default: 1)\n");
    }
}

// Works in two passes: all keys are checked first, so unknown ones are reported together before
// any option takes effect. An invalid value found in the second pass throws with the earlier
// options already applied.
bool CRAMImpl::setOptions(const std::map<std::string, std::string>& options) {
    static const std::vector<const char*> readKeys = {"verbose", "decode_md", "ignore_md5", "ignore_crc32"};
    static const std::vector<const char*> writeKeys = {
        "verbose", "prefix",  "reads_per_slice",     "slices_per_container", "bases_per_container", "embed_ref",
        "no_ref",  "compressor", "version", "multi_ref_per_slice", "compression_level"};
    const bool write = flags & kWrite;
    const std::vector<const char*>& keys = write ? writeKeys : readKeys;
    const char* prefix = write ? "cram_write_options" : "cram_read_options";
    std::string unknown;
    for (const auto& [k, v] : options) {
        // Accepted in both directions but never passed on, since it is in neither key list.
        bool ok = k == "bam_compression";
        for (const char* r : keys) ok = ok || k == r;
        if (!ok) unknown += (unknown.empty() ? "" : ", ") + k;
    }
    if (!unknown.empty()) {
        printCramOptionsHelp(write);
        throw std::invalid_argument(err_fmt("%s: Unknown option keys: %s\n", prefix, unknown.c_str()));
    }
    auto invalid = [&](const char* key, const std::string& value) {
        return std::invalid_argument(err_fmt("%s: Invalid %s value %s\n", prefix, key, value.c_str()));
    };
    // Walking the key list instead of the map fixes the order in which the codec sees options:
    // compressor comes before compression_level, which the sorted map would put first.
    for (const char* key : keys) {
        auto it = options.find(key);
        if (it == options.end()) continue;
        const std::string& value = it->second;
        // Several compressors may be joined with '+'. For "bzip2+rans" the first '+' is at 5,
        // giving "bzip2"; the search resumes at 6 and gives "rans". "gzip" needs no codec call,
        // and an empty piece, as in "bzip2+", is invalid.
        if (strcmp(key, "compressor") == 0) {
            size_t from = 0;
            for (;;) {
                size_t plus = value.find('+', from);
                std::string one = value.substr(from, plus == std::string::npos ? std::string::npos : plus - from);
                const char* opt = one == "bzip2" ? "use_bzip2" : one == "lzma" ? "use_lzma" : one == "rans" ? "use_rans" : nullptr;
                if (one != "gzip" && (!opt || !fd || cramio_set_option(fd, opt, 1) < 0)) throw invalid(key, one);
                if (plus == std::string::npos) break;
                from = plus + 1;
            }
            continue;
        }
        // These go to the codec as text; atoi would cut version "2.1" down to 2.
        if (strcmp(key, "version") == 0 || strcmp(key, "prefix") == 0) {
            if (!fd || cramio_set_option_text(fd, key, value.c_str()) < 0) throw invalid(key, value);
            continue;
        }
        // A key without a value means 1, so naming a switch is enough to turn it on.
        std::string text = value.empty() ? "1" : value;
        int v = atoi(text.c_str());
        if (!fd || cramio_set_option(fd, key, v) < 0) throw invalid(key, text);
    }
    return true;
}

// The clone has its own codec handle but shares this handle's index object, which must therefore
// outlive its use by either. kOwnHeader is not carried over, so the clone never frees the
// original's header.
std::unique_ptr<BAMHandle> CRAMImpl::clone() {
    cram_fd* d = fd ? cramio_dup(fd, path.c_str()) : nullptr;
    if (!d)
        throw std::runtime_error(err_fmt("Failed to clone cram file %s: %s\n", path.c_str(), cramio_strerror(fd)));
    auto c = std::make_unique<CRAMImpl>(path.c_str());
    c->fd = d;
    c->flags = (uint8_t)((flags & kWrite) | kClone);
    c->statsTarget = stats;
    c->index = index;
    return c;
}

void CRAMImpl::setReadAhead(thread_coop* coop) {
    if (fd && !(flags & kWrite)) cramio_set_read_pool(fd, coop);
}

std::unique_ptr<BAMHandle::FetchState> CRAMImpl::newFetchState() { return std::make_unique<FetchState>(this); }

// Uses the header the codec already holds, if there is one, and reads it from the file otherwise.
// The converted copy belongs to this handle; a previous owned copy is freed only once a new one is
// certain, so a failed call leaves it intact.
int CRAMImpl::readHeader() {
    cramhdr* h = cramio_get_header(fd);
    if (!h) h = cramio_read_header(fd);
    if (!h)
        throw std::runtime_error(
            err_fmt("Failed to read header from cram %s: %s\n", path.c_str(), cramio_strerror(fd)));
    if (flags & kOwnHeader) {
        bam_free_header(header);
        free(header);
    }
    header = cramio_header_to_bam(h);
    flags |= kOwnHeader;
    return 0;
}

int CRAMImpl::writeHeader() {
    if (!fd || !header) return -1;
    cramhdr* h = cramio_header_from_bam(header);
    if (!h) return -1;
    return cramio_write_header(fd, h);  // the codec keeps h
}

void CRAMImpl::setHeader(bam1_header_t* h) {
    BAMHandle::setHeader(h);
    // A part never writes its header, yet the codec encodes against it (its reference table).
    if (h && fd && (flags & kWrite)) {
        cramhdr* c = cramio_header_from_bam(h);
        if (!c || cramio_set_header(fd, c) < 0)
            throw std::runtime_error(err_fmt("Failed to write to cram file %s: %s\n", path.c_str(), cramio_strerror(fd)));
    }
}

int CRAMImpl::rewind() { return 0; }

int CRAMImpl::seekUnmapped() { return seek(-1, (Locus)-1, (Locus)-1); }

int CRAMImpl::bam_read1(bam1_t*& rec) {
    ReadGroupTag unused;
    return readRecord(rec, unused);
}

// Returns a positive constant for a record, whatever its length, and 0 at the end of data or after
// a seek that found nothing. A null rec is allocated here.
int CRAMImpl::readRecord(bam1_t*& rec, ReadGroupTag& readGroup) {
    readGroup = ReadGroupTag{};
    if (seekStatus < 0) return 0;
    if (!rec) rec = bam_init1();
    int readGroupAt = kCramTagUnknown;
    int r = cramio_read_record(fd, &rec, &readGroupAt);
    if (r < 0) {
        // A result of -1 can mean the end of data or a failure, and only the codec's flags tell
        // them apart.
        if (r == -1 && cramio_get_flags(fd))
            throw std::runtime_error(err_fmt("Failed to read cram file %s: %s\n", path.c_str(), cramio_strerror(fd)));
        return 0;
    }
    // The tags take what remains after 4 bytes per CIGAR operation, the name, one quality byte per
    // base and two bases per sequence byte. With 40 data bytes, one operation, a name of 8 and 5
    // bases: 40 - 4 - 8 - 5 - 3 = 20.
    rec->l_aux = rec->data_len - 4 * rec->core.n_cigar - rec->core.l_qname - rec->core.l_qseq -
                 (rec->core.l_qseq + 1) / 2;
    if (readGroupAt >= 0) readGroup = ReadGroupTag{ReadGroupTag::kAt, readGroupAt};
    else if (readGroupAt == kCramTagNone) readGroup = ReadGroupTag{ReadGroupTag::kNone, 0};
    return 56;
}

int CRAMImpl::bam_write1(const bam1_t* rec) { return cramio_put_record(fd, rec); }

// Must run before the container is written if the entries are to carry its offset, as that is
// taken from the current position. All slices of a container share it and differ in their slice
// offset and size.
void CRAMImpl::indexContainer(cram_container* c, std::deque<cram_index>& entries) {
    const int64_t at = cramio_tell(fd);
    for (int i = 0; i < cramio_container_nslices(c); i++) {
        int refid = 0;
        int64_t start = 0, span = 0, sliceOffset = 0, sliceSize = 0;
        if (cramio_slice_info(fd, c, i, &refid, &start, &span, &sliceOffset, &sliceSize) < 0) break;
        cram_index e;
        e.refid = refid;
        e.start = (int)start;
        e.span = (int)span;
        e.offset = at;
        e.slice = (int)sliceOffset;
        e.len = (int)sliceSize;
        entries.push_back(e);
    }
}

int CRAMImpl::appendFile(cram_container* c, int64_t srcOffset, IOHandle* src, CramIndexHelper* helper) {
    // Taken before writing, because the write moves the position past the container.
    const int64_t at = cramio_tell(fd);
    if (cramio_write_container_at(fd, c, srcOffset, src) < 0) return -1;
    if (!helper) return 0;
    std::deque<cram_index> entries;
    indexContainer(c, entries);
    for (cram_index& e : entries) {
        // indexContainer ran after the write and stored the position behind the container, so its
        // true start is put back.
        e.offset = at;
        helper->add(e);
    }
    return 0;
}

int64_t CRAMImpl::tell() { return fd ? cramio_tell(fd) : -1; }

int CRAMImpl::flush() { return 0; }

void CRAMImpl::setIndex(std::unique_ptr<BamIndexBase> idx) {
    BAMHandle::setIndex(std::move(idx));
    if (auto* ci = dynamic_cast<CramIndex*>(index); ci && fd) cramio_set_index(fd, ci->nodes(), ci->nodeCount());
}

// Sets the range in the codec, then uses the index to place it on a slice. The status is kept in
// seekStatus, which readRecord checks.
int CRAMImpl::seek(int tid, Locus start, Locus end) {
    static TimerStat* timer = getTimer("CRAMImpl::seek");
    ScopedTimer t(timer);
    // The codec's range is left open at the end; FetchState::next stops at the real end by
    // comparing records.
    cramio_set_range(fd, tid, tid < 0 ? -1 : (int64_t)start, INT32_MAX);
    if (cramio_get_flags(fd))
        throw std::runtime_error(err_fmt("Failed to read cram file %s: %s\n", path.c_str(), cramio_strerror(fd)));
    auto* ci = dynamic_cast<CramIndex*>(index);
    if (!ci) {
        seekStatus = -1;
        return -1;
    }
    CramIndex::IndexQueryResult q;
    ci->query(tid, start, end, &q);
    bool found = false;
    if (q.node) {
        found = true;
        seekStatus = cramio_seek_to_entry(fd, q.node, 1);
    } else if (!q.chunks.empty()) {
        found = true;
        // Splits the virtual offset: 0x12340002 gives container offset 0x1234 and slice 2.
        seekStatus = cramio_seek_to_slice(fd, (int64_t)(q.chunks[0].begin >> 16), (int)(q.chunks[0].begin & 0xffff), 0);
    } else {
        seekStatus = -1;
    }
    // An index without a match is a normal empty result, but failing to reach a place the index
    // named is an error.
    if (found && seekStatus < 0)
        throw std::runtime_error(err_fmt("Failed to rewind cram file %s: %s\n", path.c_str(), cramio_strerror(fd)));
    return seekStatus;
}

// ----- CRAMImpl::FetchState

CRAMImpl::FetchState::FetchState(CRAMImpl* o) : BAMHandle::FetchState(o) {
    tid = 0;
    start = end = minStart = (Locus)-1;
}

CRAMImpl::FetchState::~FetchState() = default;

// Chooses the cheapest way to the new range: carry on reading for adjoining ranges, move within
// the current slice, or seek through the index. Members are updated before advance() so that
// records are compared with the new range.
void CRAMImpl::FetchState::seek(int newTid, Locus newStart, Locus newEnd, Locus newMinStart) {
    auto* o = dynamic_cast<CRAMImpl*>(owner);
    if (!o) return;
    o->stats[kFills]++;
    int64_t before = o->tell();
    bool readOn = false;
    if (newTid < 0) {
        o->stats[kSeeks]++;
        // A repeated request for the reads without coordinate continues from the current position
        // instead of starting over.
        if (!(started && tid < 0)) {
            bam_destroy1(spare);
            spare = nullptr;
            int st = o->seekUnmapped();
            tid = newTid;
            if (st < 0) release();
            else readOn = true;
        }
        tid = newTid;
        start = end = minStart = 0;
    } else if (started && newTid == tid && newStart == newMinStart && newMinStart == end) {
        // The new range begins exactly where the old one ended, as [200, 300) after [100, 200), so
        // the codec is already in place.
        tid = newTid;
        start = newStart;
        end = newEnd;
        minStart = newMinStart;
        // The held-over record may belong to this range. If it lies before the range, reading goes
        // on; if it lies past it, it is kept and nothing is read.
        if (spare) {
            int c = compare(spare);
            if (c == 0) {
                bam_destroy1(current);
                current = spare;
                // The tag position last stored belongs to another record, so it is reset for this
                // one.
                currentReadGroup = ReadGroupTag{};
                spare = nullptr;
                // The record was counted as dropped when it ended the previous range, and is now
                // used after all.
                o->stats[kDropped]--;
            } else if (c < 0) {
                readOn = true;
            }
        } else if (!current) {
            readOn = true;
        }
    } else {
        // Only a range starting at or after the old end qualifies; an overlapping one needs
        // records that have already been passed.
        bool rewound = started && newTid == tid && (int64_t)newStart >= (int64_t)end &&
                       cramio_seek_in_slice(o->codec(), newTid, (int64_t)newStart) == 1;
        int st = 0;
        if (!rewound) {
            auto* ci = dynamic_cast<CramIndex*>(o->getIndex());
            st = o->seek(newTid, newStart, ci && ci->fromBai() ? (Locus)INT32_MAX : newEnd);
        }
        o->stats[kSeeks]++;
        bam_destroy1(spare);
        spare = nullptr;
        tid = newTid;
        start = newStart;
        end = newEnd;
        minStart = newMinStart;
        if (st < 0) {
            bam_destroy1(current);
            current = nullptr;
        } else {
            readOn = true;
        }
    }
    started = true;
    // Checked before advance(), so that movement caused by reading records is not counted as a
    // seek.
    if (o->tell() != before) o->stats[kFseeks]++;
    if (readOn) advance();
}

// Skips records before the range. A false result leaves current null at the end of data, but still
// holding the record when one past the range was met.
bool CRAMImpl::FetchState::next() {
    for (;;) {
        if (owner->readRecord(current, currentReadGroup) <= 0) {
            bam_destroy1(current);
            current = nullptr;
            return false;
        }
        owner->stats[kRecords]++;
        int c = compare(current);
        if (c < 0) {
            owner->stats[kSkipped]++;
            continue;
        }
        if (c == 0) return true;
        owner->stats[kDropped]++;
        return false;
    }
}

std::unique_ptr<CRAMImpl> openCramOutput(const std::string& file, FAHandle* reference,
                                         const std::map<std::string, std::string>& options,
                                         bam1_header_t* header, int writeHeader) {
    // A created file is opened without creating it again or following a link (createUniqueFile).
    errno = 0;
    IOHandle* stream = file == "-" ? new POSIXIOHandle(1, true) : IOHandle::create(file.c_str(), "wx");
    if (!stream)
        throw std::runtime_error(
            err_fmt("Failed to open cram file %s: %s\n", file.c_str(), errno ? strerror(errno) : "cram write error"));
    auto h = std::make_unique<CRAMImpl>(stream, file.c_str());
    // The order matters: options need an open codec and the write flag, and the header follows
    // once they are set.
    h->open("wb");
    h->setReference(reference);
    h->setOptions(options);
    if (!header) return h;
    h->setHeader(header);
    if (writeHeader && h->writeHeader() < 0) {
        h->setHeader(nullptr);
        throw std::runtime_error(
            err_fmt("Failed to write header to cram file %s: %s\n", file.c_str(), cramio_strerror(h->codec())));
    }
    // The header stays the caller's, so the handle lets go of it; a null header does not touch the
    // one the codec was given.
    h->setHeader(nullptr);
    return h;
}

// The caller owns the returned handle. Without an index it can only be read from the start, as
// seek() then reports nothing to read.
BAMHandle* openCramInput(const char* path, FAHandle* reference, bool withIndex) {
    auto h = std::make_unique<CRAMImpl>(path);
    h->open("r");
    h->setReference(reference);
    if (withIndex) h->setIndex(std::make_unique<CramIndex>(path, nullptr, "0"));
    return h.release();
}

namespace {
// The CRAM branch of the input factory, installed before main runs.
const bool kInstalled = (setCramInputOpener(&openCramInput), true);
}  // namespace
