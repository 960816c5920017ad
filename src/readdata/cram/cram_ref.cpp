/*
 * Serves reference bases from buffers fetched through a FASTA handle, with one provider per handle
 * in a process-wide map. A get looks for a cached slice covering the range or fetches a new one,
 * counts the use and records the pointer; release looks that pointer up to drop the count. Slices
 * in use survive every purge, so each successful get needs its release. A provider's own mutex
 * guards its slices and recorded pointers, while the registry has separate locks for the map and
 * the statistics.
 */
#include "readdata/cram/cram_ref.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/timer.h"
#include "readdata/reference/fa_handle.h"

namespace {

// Filled once, on the first call of settings(), and fixed for the rest of the process.
struct Settings {
    int64_t cacheSize = 16;
    int64_t lenMin = 16384;
    int64_t totalMax = 0;
    int dumpstat = 0;
    Settings() {
        cacheSize = (int64_t)envSize("cram_ref_cache_size", (uint64_t)cacheSize, 0, INT64_MAX);
        lenMin = (int64_t)envSize("cram_ref_cache_len_min", (uint64_t)lenMin, 0, INT64_MAX);
        totalMax = (int64_t)envSize("cram_ref_cache_total_len_max", (uint64_t)totalMax, 0, INT64_MAX);
        if (const char* v = getenv("cram_dumpstat")) dumpstat = atoi(v);
    }
};
const Settings& settings() {
    static Settings s;
    return s;
}

// Sums in the order the CramRef destructor adds them: gets, bases asked, reads, bases read,
// purges.
struct Stats {
    int64_t v[5] = {};
};
struct Registry {
    std::mutex mapMutex, statMutex;
    std::map<FAHandle*, CramRef*> providers;
    std::map<std::string, Stats> stats;
    ~Registry() {
        if (!settings().dumpstat) return;
        for (auto& [path, s] : stats)
            fprintf(stderr, "CramRef stat: total %ld/%ld gets/len %ld/%ld reads/len %ld purges, %s\n", (long)s.v[0],
                    (long)s.v[1], (long)s.v[2], (long)s.v[3], (long)s.v[4], path.c_str());
    }
};
Registry& registry() {
    static Registry r;
    return r;
}

}  // namespace

CramRef* CramRef::acquire(FAHandle* reference) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mapMutex);
    // For a new handle operator[] inserts a null pointer, which the next line fills under the same
    // lock, so two threads cannot create two providers.
    CramRef*& p = r.providers[reference];
    if (!p) p = new CramRef(reference);
    return p;
}

// Pointers handed out by this provider die with it, so its users must be finished first.
void CramRef::remove(FAHandle* reference) {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mapMutex);
    auto it = r.providers.find(reference);
    if (it == r.providers.end()) return;
    delete it->second;
    r.providers.erase(it);
}

CramRef::~CramRef() {
    {
        Registry& r = registry();
        // Needs a lock other than mapMutex: remove() destroys the provider while holding that one,
        // and locking it twice on a thread would deadlock.
        std::lock_guard<std::mutex> g(r.statMutex);
        Stats& s = r.stats[reference ? reference->getPath() : std::string()];
        s.v[0] += gets;
        s.v[1] += basesAsked;
        s.v[2] += reads;
        s.v[3] += basesRead;
        s.v[4] += purges;
    }
    for (auto& [key, sl] : slices) {
        // A count left here means a get without its release; the slice is reported and freed all
        // the same.
        if (sl->refCount > 0)
            fprintf(stderr, "ref %d:%d-%d refcnt %d\n", sl->contig, (int)sl->start, (int)sl->end, sl->refCount);
        free(sl->bases);
        delete sl;
    }
}

// The caller holds the mutex. The iterator is dead afterwards, so purge() fetches its successor
// first.
void CramRef::freeSlice(std::map<std::tuple<int, int64_t, int64_t>, Slice*>::iterator it) {
    total -= it->second->end - it->second->start;
    free(it->second->bases);
    delete it->second;
    slices.erase(it);
}

// Drops unused slices in key order (contig, then start), not by age, and stops once total is
// within totalMax. The test follows a removal, so at least one unused slice goes if there is one;
// with totalMax at 0, all of them go.
void CramRef::purge() {
    const Settings& st = settings();
    for (auto it = slices.begin(); it != slices.end();) {
        if (it->second->refCount > 0) {
            ++it;
            continue;
        }
        auto next = std::next(it);
        freeSlice(it);
        purges++;
        it = next;
        if (total <= st.totalMax) break;
    }
}

char* CramRef::get(const char* name, int64_t start, int64_t end) {
    if (!reference) throw std::runtime_error(err_str("CramRef: Missing reference\n"));
    const FaiIndex& idx = reference->getIndex();
    auto e = idx.entries.find(name);
    if (e == idx.entries.end()) throw std::runtime_error(err_fmt("CramRef: Unknow reference %s\n", name));
    int contig = (int)e->second.index;
    int64_t clen = e->second.length;
    gets++;
    basesAsked += end - start;
    static TimerStat* timerStat = getTimer("CramRef::get");
    ScopedTimer timer(timerStat);
    std::lock_guard<std::mutex> g(mutex);
    char* result = nullptr;
    Slice* hit = nullptr;
    // Slices of a contig may overlap, and the first one reaching the end wins. With [0, 16384) and
    // [10000, 26384) cached, a request for [12000, 20000) passes over the first and takes the
    // second.
    for (auto it = slices.lower_bound({contig, INT64_MIN, INT64_MIN});
         it != slices.end() && std::get<0>(it->first) == contig && std::get<1>(it->first) <= start; ++it) {
        if (it->second->end >= end) {
            hit = it->second;
            break;
        }
    }
    if (hit) {
        hit->refCount++;
        result = hit->bases + (start - hit->start);
    } else {
        const Settings& st = settings();
        // Makes room before the fetch. Slices in use stay, so the limits can still be exceeded.
        if ((int64_t)slices.size() > st.cacheSize || total > st.totalMax) purge();
        // Short requests are widened to lenMin, then cut at the contig's end: [1000, 1100) on a
        // contig of 5000 bases gives max(16384, 100), cut to 4000, so the slice is [1000, 5000).
        int64_t len = std::max(st.lenMin, end - start);
        len = std::min(len, std::max<int64_t>(0, clen - start));
        if (len <= 0 || start < 0) return nullptr;
        char* buf = (char*)malloc((size_t)len);
        if (!buf) return nullptr;
        int got = reference->fetch(name, (Locus)start, (Locus)(start + len), buf);
        if (got <= 0) {
            free(buf);
            return nullptr;
        }
        // The slice covers only what the fetch delivered, which keeps end and available() true to
        // the buffer.
        len = got;
        reads++;
        basesRead += len;
        auto* sl = new Slice;
        sl->wholeContig = len == clen;
        sl->contig = contig;
        sl->refCount = 1;
        sl->start = start;
        sl->end = start + len;
        sl->bases = buf;
        slices[{contig, start, start + len}] = sl;
        total += len;
        hit = sl;
        result = buf;
    }
    // A multimap, because two gets with the same start in one slice return the same pointer and
    // each needs an entry to release.
    handedOut.emplace(result, hit);
    return result;
}

int64_t CramRef::available(const char* ptr) {
    std::lock_guard<std::mutex> g(mutex);
    auto it = handedOut.find(ptr);
    if (it == handedOut.end()) return 0;
    // Counts to the slice's end, not to the end asked for: a pointer to base 1200 in slice [1000,
    // 5000) gives 4000 - 200 = 3800. An unknown pointer gives 0.
    return it->second->end - it->second->start - (ptr - it->second->bases);
}

void CramRef::release(const char* ptr) {
    if (!ptr) return;
    std::lock_guard<std::mutex> g(mutex);
    // Equal pointers lie in the same buffer, so whichever entry is found leads to the right slice.
    auto it = handedOut.find(ptr);
    if (it == handedOut.end() || !it->second)
        throw std::runtime_error(err_fmt("CramRef: Try to release unknown ref ptr %p\n", (const void*)ptr));
    Slice* sl = it->second;
    handedOut.erase(it);
    sl->refCount--;
    // A slice holding a whole contig is not kept for reuse; it goes with its last user.
    if (sl->wholeContig && sl->refCount == 0) {
        auto s = slices.find({sl->contig, sl->start, sl->end});
        if (s != slices.end()) freeSlice(s);
    }
    if ((int64_t)slices.size() > settings().cacheSize) purge();
}

char* cramref_get(CramRef* provider, const char* name, int64_t start, int64_t end) {
    if (!provider) throw std::runtime_error(err_str("CramRef: missing reference"));
    // A 1-based inclusive range becomes 0-based half-open by moving the start alone: 101 to 200 is
    // [100, 200).
    return provider->get(name, start - 1, end);
}

void cramref_release(CramRef* provider, const char* ptr) {
    if (!provider) throw std::runtime_error(err_str("CramRef: missing reference"));
    provider->release(ptr);
}
