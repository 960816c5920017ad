#include "readdata/reads/read_cache.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <queue>
#include <stdexcept>

#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reads/read_sieve.h"

namespace {

// Read once, before main runs: reference distances (K, M or G suffixes allowed) within 32 bits.
const uint32_t kMinFillSize = (uint32_t)envSize("MIN_FILL_SIZE", 0, 0, UINT32_MAX);
const uint32_t kMinSkipDist = (uint32_t)envSize("MIN_SKIP_DIST", 8192, 0, UINT32_MAX);

struct QueueEntry {
    BAMHandle::FetchState* state;
    int input;
};

// Priority-queue order: the top is the record first by bam_compare_core, ties to the lower input.
struct compareFetchStates {
    bool operator()(const QueueEntry& a, const QueueEntry& b) const {
        const int c = bam_compare_core(a.state->current, b.state->current, 1, 0);
        if (c != 0) return c > 0;
        return a.input > b.input;
    }
};
using MergeQueue = std::priority_queue<QueueEntry, std::vector<QueueEntry>, compareFetchStates>;

// memcmp(a, b, n) == 0 for the short ids of read groups without a library call: ids of up to 16
// bytes take at most two 8-byte comparisons, each load kept inside the n bytes.
inline bool sameBytes(const void* a, const void* b, size_t n) {
    const auto* x = static_cast<const uint8_t*>(a);
    const auto* y = static_cast<const uint8_t*>(b);
    if (n > 16) return std::memcmp(x, y, n) == 0;
    uint64_t u, v, s, t;
    if (n >= 8) {
        std::memcpy(&u, x, 8);
        std::memcpy(&v, y, 8);
        std::memcpy(&s, x + n - 8, 8);
        std::memcpy(&t, y + n - 8, 8);
        return ((u ^ v) | (s ^ t)) == 0;
    }
    for (size_t i = 0; i < n; ++i)
        if (x[i] != y[i]) return false;
    return true;
}

Locus recordEnd(const bam1_t* rec) {
    return rec->core.n_cigar ? (Locus)bam_end_pos(&rec->core, bam_get_cigar(rec)) : (Locus)rec->core.pos + 1;
}

}  // namespace

uint32_t ReadCache::minFillSize() { return kMinFillSize; }
uint32_t ReadCache::minSkipDist() { return kMinSkipDist; }

ReadCache::ReadCache(const std::vector<BAMHandle*>& inputs, const std::vector<ReadHeaderModifier*>* mods)
    : header(std::make_shared<MergedBAMHeader>(inputs, mods)), inUse(header->inputs) {
    resetFetchStates();
}

ReadCache::~ReadCache() {
    // The reads count their drop in their input's handle, and the cursors read through the
    // handles: both go before the handles.
    resetCache();
    fetchStates.clear();
}

std::unique_ptr<ReadCache> ReadCache::clone(FAHandle* reference) {
    std::unique_ptr<ReadCache> c(new ReadCache());
    c->isClone = true;
    c->header = header;
    c->filters = filters;
    c->modifiers = modifiers;
    for (BAMHandle* h : header->inputs) {
        std::unique_ptr<BAMHandle> k = h->clone();
        if (reference && k->getKind() == "CRAM") k->setReference(reference);
        c->inUse.push_back(k.get());
        c->handles.push_back(std::move(k));
    }
    c->resetFetchStates();
    return c;
}

void ReadCache::setReadAhead(thread_coop* pool) {
    if (!runsParallel(pool)) pool = nullptr;
    for (BAMHandle* h : inUse) h->setReadAhead(pool);
}

BAMHandle* ReadCache::handleOf(int input) const {
    return input >= 0 && (size_t)input < inUse.size() ? inUse[input] : nullptr;
}

void ReadCache::resetFetchStates() {
    contig = -1;
    recordCount = 0;
    fetchStates.clear();
    for (BAMHandle* h : inUse) fetchStates.emplace_back(h->newFetchState());
}

void ReadCache::setFilters(const std::vector<ReadFilter*>& list) {
    for (ReadFilter* f : list) {
        if (!f) continue;
        if (auto* m = dynamic_cast<ReadGroupModifier*>(f)) modifiers.push_back(m);
        else filters.push_back(f);
    }
}

void ReadCache::resetCache() {
    for (const auto& r : reads)
        if (r->start >= loadedEnd)
            if (BAMHandle* h = handleOf(r->input)) h->stats[BAMHandle::kDropped]++;
    reads.clear();
    loadedStart = loadedEnd = 0;
}

void ReadCache::clearReads() { reads.clear(); }

const Contig* ReadCache::setContig(const char* name) {
    if (name) {
        auto it = header->contigIndex.find(name);
        if (it != header->contigIndex.end() && it->second >= 0 && (size_t)it->second < header->contigs.size()) {
            if (it->second != contig) {
                resetCache();
                contig = it->second;
            }
            return &header->contigs[it->second];
        }
    }
    contig = -1;
    resetCache();
    return nullptr;
}

void ReadCache::load(Locus start, Locus end) {
    if (start < loadedStart) {
        resetCache();
        loadedStart = start;
        if (end == 0) return;
        const Locus newEnd = std::max(end, kMinFillSize);
        fill(start, newEnd, 0);
        loadedEnd = newEnd;
        return;
    }
    loadedStart = start;
    if (loadedEnd >= end) return;
    const Locus newEnd = std::max<Locus>(end, loadedEnd + kMinFillSize);
    const Locus from = (loadedEnd != 0 && start < (Locus)(loadedEnd + kMinSkipDist)) ? loadedEnd : start;
    fill(from, newEnd, loadedEnd);
    loadedEnd = newEnd;
}

bool ReadCache::sievedOut(const bam1_t* rec) {
    if (!sieve || !filters.empty() || !modifiers.empty() || rec->core.tid < 0) return false;
    if (sieve->wanted(rec, recordEnd(rec))) return false;
    ++recordCount;
    return true;
}

void ReadCache::fill(Locus from, Locus to, Locus minStart) {
    if (contig < 0 || header->inputs.empty()) return;
    const auto& inputs = inUse;
    if (inputs.size() == 1) {
        const int tid = header->inputTid[0][contig];
        if (tid < 0) return;
        BAMHandle::FetchState* st = fetchStates[0].get();
        st->seek(tid, from, to, minStart);
        while (st->current) {
            if (from < loadedStart && recordEnd(st->current) <= loadedStart) {
                inputs[0]->stats[BAMHandle::kSkipped]++;
            } else {
                from = std::max(from, (Locus)st->current->core.pos);
                if (!sievedOut(st->current)) addRecord(st->current, 0, st->currentReadGroup);
            }
            st->advance();
        }
        return;
    }
    MergeQueue queue;
    for (size_t i = 0; i < inputs.size(); ++i) {
        const int tid = header->inputTid[i][contig];
        if (tid < 0) continue;
        BAMHandle::FetchState* st = fetchStates[i].get();
        st->seek(tid, from, to, minStart);
        if (st->current) queue.push({st, (int)i});
    }
    while (!queue.empty()) {
        QueueEntry top = queue.top();
        queue.pop();
        const bam1_t* rec = top.state->current;
        if (from < loadedStart && recordEnd(rec) <= loadedStart) {
            inputs[top.input]->stats[BAMHandle::kSkipped]++;
        } else {
            from = std::max(from, (Locus)rec->core.pos);
            if (!sievedOut(rec)) addRecord(top.state->current, top.input, top.state->currentReadGroup);
        }
        top.state->advance();
        if (top.state->current) queue.push(top);
    }
}

void ReadCache::addRecord(bam1_t* rec, int input, BAMHandle::ReadGroupTag readGroup) {
    // A record a modifier may have rewritten is searched anew.
    if (!modifiers.empty()) readGroup = BAMHandle::ReadGroupTag{};
    for (ReadGroupModifier* m : modifiers) {
        rec = m->modifyRecord(rec, input);
        if (!rec) return;
    }
    if (!rec) return;
    // Runs of records share their read group: compare with the last one before the lookup,
    // where the reader saw the tag when it looked.
    const ReadGroupInfo* rg = nullptr;
    const uint8_t* tag = nullptr;
    const size_t slot = input >= 0 ? (size_t)input : 0;
    if (slot >= lastReadGroups.size()) lastReadGroups.resize(slot + 1);
    LastReadGroup& last = lastReadGroups[slot];
    if (last.info) {
        switch (readGroup.state) {
            case BAMHandle::ReadGroupTag::kAt: tag = rec->data + readGroup.offset; break;
            case BAMHandle::ReadGroupTag::kNone: break;
            case BAMHandle::ReadGroupTag::kUnknown: tag = bam_find_tag(rec, "RG"); break;
        }
    }
    // The id's terminator is looked at first, inside the data, so the comparison stays in bounds.
    const size_t len = last.length;
    if (tag && tag[0] == 'Z' && (size_t)(rec->data + rec->data_len - (tag + 1)) > len && tag[1 + len] == 0 &&
        sameBytes(tag + 1, last.info->id, len)) {
        rg = last.info;
    } else {
        rg = last.info = header->findReadGroup(rec, input);
        last.length = std::strlen(rg->id);
    }
    bool indel = false;
    for (ReadFilter* f : filters)
        if (f->needsIndelQuals(rg)) {
            indel = true;
            break;
        }
    // The record is not looked at again once its read is made (its reader fills it anew), so the
    // read takes its buffer.
    std::unique_ptr<Read> read(new BAMRead(rec, rg, indel, input, BAMRead::TakeData{}));
    if (contig >= 0) {
        const int32_t recTid = rec->core.tid, recMtid = rec->core.mtid;
        read->tid = contig;
        if (recMtid == recTid) {
            read->mtid = contig;
            if (recTid < 0) read->flag &= (uint16_t)~BAM_FMUNMAP;
        } else if (recMtid >= 0) {
            int merged = -1;
            if (input >= 0 && (size_t)input < header->inputContigNames.size() &&
                (size_t)recMtid < header->inputContigNames[input].size()) {
                const char* mname = header->inputContigNames[input][recMtid];
                if (mname) {
                    auto it = header->contigIndex.find(mname);
                    if (it != header->contigIndex.end() && it->second >= 0 &&
                        (size_t)it->second < header->contigs.size())
                        merged = it->second;
                }
            }
            if (merged < 0) {
                BAMHandle* h = handleOf(input);
                throw std::runtime_error(
                    err_fmt("Corrupt bam: read %s at %s:%d has out of bound mate tid %d in bam file %s\n",
                            read->name, header->contigs[contig].name, rec->core.pos + 1, recMtid,
                            h ? h->getPath().c_str() : ""));
            }
            read->mtid = merged;
        } else if (recMtid != -1) {
            read->mtid = -1;
            read->flag |= BAM_FMUNMAP;
        }
    }
    for (ReadFilter* f : filters) {
        // A filter hands back the read, another read that replaces it, or null to drop it.
        Read* out = f->filter(read.get());
        if (out != read.get()) read.reset(out);
        if (!read) {
            ++recordCount;
            return;
        }
    }
    reads.push_back(std::move(read));
    ++recordCount;
}

void ReadCache::appendRead(std::list<Read*>& list, Read* r) {
    if (spareNodes.empty()) {
        list.push_back(r);
    } else {
        spareNodes.front() = r;
        list.splice(list.end(), spareNodes, spareNodes.begin());
    }
}

int ReadCache::getReads(Locus start, Locus end, int flagMask, std::list<Read*>& out) {
    if (loadedStart >= end || start >= loadedEnd) return 0;
    // Reads that ended before the loaded start are dropped on the way; the kept ones close up
    // behind, in order, also when out fails to grow, so no dropped read stays listed.
    const std::vector<BAMHandle*>& in = inUse;
    struct CloseUp {
        std::vector<std::unique_ptr<Read>>& reads;
        size_t kept = 0, next = 0;  // reads[0, kept) are kept; reads[next, end) not looked at yet
        ~CloseUp() {
            if (kept == next) return;
            std::move(reads.begin() + (ptrdiff_t)next, reads.end(), reads.begin() + (ptrdiff_t)kept);
            reads.resize(reads.size() - (next - kept));
        }
    } closeUp{reads};
    // The reads lie apart in memory and a window often walks hundreds of them: the one a few
    // steps ahead is fetched early, so that looking at its ends does not stall the walk.
    constexpr size_t kAhead = 4;
    for (const size_t n = reads.size(); closeUp.next < n;) {
        if (closeUp.next + kAhead < n) __builtin_prefetch(reads[closeUp.next + kAhead].get());
        Read* r = reads[closeUp.next].get();
        const Locus rend = r->end == r->start ? r->start + 1 : r->end;
        if (rend <= loadedStart) {
            reads[closeUp.next++].reset();
            continue;
        }
        if (r->start >= end) break;
        if (closeUp.kept != closeUp.next) reads[closeUp.kept] = std::move(reads[closeUp.next]);
        ++closeUp.kept;
        ++closeUp.next;
        if (rend > start && !(r->readFlags() & (unsigned)flagMask)) {
            appendRead(out, r);
            if ((size_t)r->input < in.size()) in[(size_t)r->input]->stats[BAMHandle::kFetched]++;
        }
    }
    return (int)out.size();
}

int ReadCache::loadUnmapped(int maxReads) {
    clearReads();
    if (maxReads <= 0) return 0;
    MergeQueue queue;
    for (size_t i = 0; i < fetchStates.size(); ++i) {
        BAMHandle::FetchState* st = fetchStates[i].get();
        st->seek(-1, 0, 0, 0);
        if (st->current) queue.push({st, (int)i});
    }
    int taken = 0;
    while (!queue.empty() && taken < maxReads) {
        QueueEntry top = queue.top();
        queue.pop();
        addRecord(top.state->current, top.input, top.state->currentReadGroup);
        ++taken;
        top.state->advance();
        if (top.state->current) queue.push(top);
    }
    return taken;
}

int ReadCache::getUnmapped(int flagMask, std::list<Read*>& out) {
    for (const auto& r : reads)
        if (!(r->readFlags() & (unsigned)flagMask)) {
            appendRead(out, r.get());
            if (BAMHandle* h = handleOf(r->input)) h->stats[BAMHandle::kFetched]++;
        }
    return (int)out.size();
}

int64_t ReadCache::readCount() const {
    int64_t n = 0;
    for (BAMHandle* h : header->inputs) n += h->readCount();
    return n;
}
