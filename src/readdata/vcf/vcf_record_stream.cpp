/*
 * Turns record lines of one or many files into contig-and-position records and merges them in
 * order. A fetch state copies a batch of lines from its handle into its store and hands the
 * records out one at a time, refilling when the batch runs out. The merge keeps one state per
 * unfinished handle in a heap and compares only their current records, so each input must already
 * be sorted. Records in a batch point into the store, so they last only until the next fill or
 * close.
 */
#include "readdata/vcf/vcf_record_stream.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"

// The contig list is kept by pointer and must outlive this handle and its clones; the lookup map
// built from it is shared with the clones.
VcfHandle::VcfHandle(const std::string& n, const std::vector<Contig>* c, const char* p)
    : name(n), contigs(c), contigMap(std::make_shared<const VcfContigMap>(makeVcfContigMap(*c))), path(p) {
    in.reset(IOHandle::create_gz(p, "r"));
    if (!in)
        throw std::runtime_error(err_fmt("%s: Cannot not open file %s, %s", name.c_str(), p, IOHandle::openErrorText(errno)));
}

VcfHandle::VcfHandle(const VcfHandle& from, IOHandle* dup)
    : name(from.name), contigs(from.contigs), contigMap(from.contigMap), in(dup), path(from.path) {}

VcfHandle::~VcfHandle() = default;

// The caller owns the returned handle.
VcfHandle* VcfHandle::clone() {
    IOHandle* d = in->dup();
    if (!d)
        throw std::runtime_error(err_fmt("%s: Cannot not open file %s, %s", name.c_str(), path.c_str(),
                                         std::strerror(in->error() ? in->error() : errno)));
    return new VcfHandle(*this, d);
}

// Nothing here skips a partial line, so begin must be the start of a line.
void VcfHandle::setRange(long b, long e) {
    begin = b;
    end = e;
    if (in->seek(b, SEEK_SET) < 0)
        throw std::runtime_error(err_fmt("%s: %s", name.c_str(), in->strerror()));
}

// Only the start of a line is tested against the end. With end 100, a line from 90 to 120 is still
// read whole, and the next range has to start at 120.
bool VcfHandle::atEnd() { return end > 0 && in->seek(0, SEEK_CUR) >= end; }

bool VcfHandle::IteratorAfter::operator()(const iterator& a, const iterator& b) const {
    return *b->current < *a->current;
}

// The caller must have made room for len bytes at used: the store is not grown here, since that
// would move the text of earlier records.
bool VcfHandle::FetchState::parse(const char* line, int len, VcfLineRecord& out) {
    char* text = store.data() + used;
    std::memcpy(text, line, (size_t)len);
    const char* tab = (const char*)std::memchr(text, '\t', (size_t)len - 1);
    if (!tab) throw std::runtime_error(err_fmt("%s: %s is corrupted", handle->name.c_str(), handle->path.c_str()));
    const int contig = lookupVcfContig(*handle->contigMap, text, tab);
    // used has not moved yet, so the next line overwrites this one.
    if (contig < 0 || contig >= (int)handle->contigs->size()) return false;
    char* e;
    // strtol sets errno only on failure, so an old value would make a good position look bad.
    errno = 0;
    const long pos = std::strtol(tab + 1, &e, 10);
    const long span = vcfLineSpan(text, (size_t)len - 1);
    // A well-formed but too large number gets its own message, ahead of the general check that
    // would call the file corrupted.
    if (*e == '\t' && (pos > kMaxVcfPosition || (errno == ERANGE && pos == LONG_MAX)))
        throw std::runtime_error(err_fmt("%s: %s: position %.*s of contig %.*s is past %ld, the largest position "
                                         "supported",
                                         handle->name.c_str(), handle->path.c_str(), (int)(e - tab - 1), tab + 1,
                                         (int)(tab - text), text, kMaxVcfPosition));
    if (span < 0 || *e != '\t' || errno || pos < 1 || pos > kMaxVcfPosition)
        throw std::runtime_error(err_fmt("%s: %s is corrupted", handle->name.c_str(), handle->path.c_str()));
    out.contig = contig;
    out.pos = (int)pos;
    out.len = len - 1;
    out.span = span > INT32_MAX ? INT32_MAX : (int)span;
    out.text = text;
    used += len;
    return true;
}

// Starts a new batch, which invalidates the records of the last one, and ends with its first
// record as current. Header lines and lines of unknown contigs are passed over.
bool VcfHandle::FetchState::fill() {
    if (!handle) return false;
    const long size = vcfMaxLen();
    if (store.size() < (size_t)size) store.resize((size_t)size);
    next = 0;
    used = 0;
    batch.clear();
    current = nullptr;
    // This line was read while still inside the range, and the handle is already past it, so it is
    // stored before atEnd is asked again.
    if (carried) {
        carried = false;
        if ((size_t)carriedLen > store.size()) store.resize((size_t)carriedLen);
        VcfLineRecord r;
        if (parse(readBuffer.data(), (int)carriedLen, r)) batch.push_back(r);
    }
    IOHandle* in = handle->in.get();
    for (;;) {
        if (handle->atEnd()) break;
        const long n = readWholeLine(in, readBuffer);
        if (n <= 0) break;
        if (readBuffer[0] == '#') continue;
        const long len = n + 1;
        if (len > INT32_MAX)
            throw std::runtime_error(err_fmt("%s: %s is corrupted", handle->name.c_str(), handle->path.c_str()));
        // With a store of 100 bytes and 70 used, a line of 40 is carried over. With nothing used,
        // no record points into the store, so it can grow.
        if (used + len > (long)store.size()) {
            if (used > 0) {
                // Records of this batch point into the store: the line waits for the next fill.
                carried = true;
                carriedLen = len;
                break;
            }
            store.resize((size_t)len);
        }
        VcfLineRecord r;
        if (parse(readBuffer.data(), (int)len, r)) batch.push_back(r);
    }
    if (in->error()) throw std::runtime_error(err_fmt("%s: %s", handle->name.c_str(), in->strerror()));
    if (batch.empty()) {
        if (carried) return fill();
        return false;
    }
    return advance();
}

bool VcfHandle::FetchState::advance() {
    if (!handle) return false;
    if (next >= (int)batch.size()) return fill();
    current = &batch[(size_t)next++];
    return true;
}

// Swapping with empty vectors really frees the memory, which clear would keep. The null handle
// makes later fill and advance calls return false.
void VcfHandle::FetchState::close() {
    std::vector<char>().swap(readBuffer);
    std::vector<char>().swap(store);
    batch.clear();
    handle = nullptr;
    current = nullptr;
    carried = false;
    next = 0;
    used = 0;
}

bool vcf_record_stream_iterator_cmp(VcfRecordStream::iterator a, VcfRecordStream::iterator b) {
    // Cursors without a record sink in a heap; two of them compare false, as a strict ordering
    // requires.
    if (!a->record || !a->stream) return b->record && b->stream;
    if (!b->record || !b->stream) return false;
    return *b->record < *a->record;
}

void freeVcfLineRecord(VcfLineRecord* rec) {
    if (!rec) return;
    std::free(rec->text);
    delete rec;
}

AggregateVcfRecordStream::AggregateVcfRecordStream(const std::vector<VcfHandle*>& handles)
    : heap(std::make_shared<std::priority_queue<VcfHandle::iterator, std::vector<VcfHandle::iterator>,
                                                VcfHandle::IteratorAfter>>()) {
    for (VcfHandle* h : handles) {
        auto state = std::make_shared<VcfHandle::FetchState>(h);
        // Only states with a current record enter the heap, as its comparison dereferences
        // current.
        if (state->fill()) heap->push(std::move(state));
        else state->close();
    }
}

bool AggregateVcfRecordStream::next(VcfLineRecord*& rec) {
    if (heap->empty()) return false;
    VcfHandle::iterator top = heap->top();
    const VcfLineRecord& cur = *top->current;
    char* copy = (char*)std::malloc((size_t)cur.len + 1);
    if (!copy) throw std::bad_alloc();
    std::memcpy(copy, cur.text, (size_t)cur.len + 1);
    if (!rec) rec = new VcfLineRecord;
    else std::free(rec->text);
    *rec = cur;
    rec->text = copy;
    // The copy comes first: advancing may refill the store the current record points into.
    heap->pop();
    // The state leaves the heap before it advances, because changing the record of an element
    // inside would break the heap's order. The local pointer keeps it alive meanwhile.
    if (top->advance()) heap->push(std::move(top));
    else top->close();
    return true;
}
