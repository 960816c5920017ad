// The reference provider of the CRAM codec. The codec never reads the FASTA itself: it asks a
// CramRef for the bases of a range and gives the pointer back when done. One CramRef serves one
// FAHandle (a process-wide map, so every CRAM handle over that FAHandle shares it); it fetches at
// least cram_ref_cache_len_min bases at a time and keeps the slices in a reference-counted cache.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>

class FAHandle;

class CramRef {
public:
    static CramRef* acquire(FAHandle* reference);
    // Destroys the provider of that handle (with its cached slices); nothing when there is none.
    static void remove(FAHandle* reference);

    explicit CramRef(FAHandle* reference) : reference(reference) {}
    ~CramRef();
    CramRef(const CramRef&) = delete;
    CramRef& operator=(const CramRef&) = delete;

    // Bases [start, end) (0-based) of the contig, valid until released; null when the contig has
    // no bases there. Throws std::runtime_error for an unknown contig or no reference.
    char* get(const char* name, int64_t start, int64_t end);
    // Bases actually available from the pointer get returned (fewer past the contig's end).
    int64_t available(const char* ptr);
    void release(const char* ptr);
    FAHandle* handle() const { return reference; }

    struct Slice {
        int wholeContig = 0;
        int contig = 0;
        int refCount = 0;
        int64_t start = 0, end = 0;
        char* bases = nullptr;
    };

private:
    void purge();
    void freeSlice(std::map<std::tuple<int, int64_t, int64_t>, Slice*>::iterator it);

    int64_t gets = 0, basesAsked = 0, reads = 0, basesRead = 0, purges = 0;
    std::map<std::tuple<int, int64_t, int64_t>, Slice*> slices;
    std::multimap<const char*, Slice*> handedOut;
    FAHandle* reference = nullptr;
    int64_t total = 0;
    std::mutex mutex;
};

// The codec's entry points: 1-based start.
char* cramref_get(CramRef* provider, const char* name, int64_t start, int64_t end);
void cramref_release(CramRef* provider, const char* ptr);
