#include "readdata/reads/read_recycle_bin.h"

#include <algorithm>
#include <cstdlib>
#include <new>
#include <vector>

#include "base/sanitizers.h"

#ifdef MORVATEL_ASAN
#include <sanitizer/asan_interface.h>

#define POISON(p, n) ASAN_POISON_MEMORY_REGION((p), (n))
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION((p), (n))
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace {

constexpr int kMinShift = 8;                     // buffers of 256 bytes ...
constexpr int kMaxShift = 16;                    // ... to 64 KiB
constexpr size_t kObjectStep = 16;               // objects in 16-byte classes ...
constexpr size_t kMaxObject = 256;               // ... up to 256 bytes
constexpr size_t kKeep = 4096;                   // blocks kept per class at most ...
constexpr size_t kKeepBytes = 8u << 20;          // ... and bytes kept per class

size_t objectClassSize(size_t n) { return (n + kObjectStep - 1) / kObjectStep * kObjectStep; }

class Bin {
public:
    ~Bin() {
        for (int c = 0; c <= kMaxShift - kMinShift; ++c)
            for (void* p : buffers[c]) {
                UNPOISON(p, (size_t)1 << (c + kMinShift));
                std::free(p);
            }
        for (size_t c = 0; c < kMaxObject / kObjectStep; ++c)
            for (void* p : objects[c]) {
                UNPOISON(p, (c + 1) * kObjectStep);
                ::operator delete(p);
            }
    }

    uint8_t* takeBuffer(int need, int* capacity) {
        int s = kMinShift;
        while (s <= kMaxShift && (1 << s) < need) ++s;
        if (s > kMaxShift) return allocate(need, capacity);
        auto& v = buffers[s - kMinShift];
        if (v.empty()) return allocate(1 << s, capacity);
        void* p = v.back();
        v.pop_back();
        *capacity = 1 << s;
        UNPOISON(p, (size_t)*capacity);
        return static_cast<uint8_t*>(p);
    }

    void giveBuffer(uint8_t* p, int capacity) {
        if (capacity >= (1 << kMinShift) && capacity <= (1 << kMaxShift) && (capacity & (capacity - 1)) == 0) {
            auto& v = buffers[__builtin_ctz((unsigned)capacity) - kMinShift];
            if (v.size() < std::min(kKeep, kKeepBytes / (size_t)capacity)) {
                v.push_back(p);
                POISON(p, (size_t)capacity);
                return;
            }
        }
        std::free(p);
    }

    void* takeObject(size_t n) {
        auto& v = objects[objectClassSize(n) / kObjectStep - 1];
        if (v.empty()) return ::operator new(objectClassSize(n));
        void* p = v.back();
        v.pop_back();
        // Only the object's own bytes: the rest of its class size stays poisoned.
        UNPOISON(p, n);
        return p;
    }

    void giveObject(void* p, size_t n) {
        auto& v = objects[objectClassSize(n) / kObjectStep - 1];
        if (v.size() < kKeep) {
            v.push_back(p);
            POISON(p, objectClassSize(n));
            return;
        }
        ::operator delete(p);
    }

private:
    static uint8_t* allocate(int n, int* capacity) {
        auto* p = static_cast<uint8_t*>(std::malloc((size_t)n));
        if (!p) throw std::bad_alloc();
        *capacity = n;
        return p;
    }

    std::vector<void*> buffers[kMaxShift - kMinShift + 1];
    std::vector<void*> objects[kMaxObject / kObjectStep];
};

// The thread's bin, or null once it is gone (blocks given back while the thread exits). Every read
// takes and gives back through it several times, so the bin is found through a plain thread-local
// pointer; only the first call of a thread builds it.
thread_local Bin* tBin = nullptr;
thread_local bool tBinGone = false;

Bin* threadBin() {
    if (Bin* bin = tBin) return bin;
    if (tBinGone) return nullptr;
    struct Holder {
        Bin bin;
        Holder() { tBin = &bin; }
        ~Holder() {
            tBin = nullptr;
            tBinGone = true;
        }
    };
    thread_local Holder holder;
    return &holder.bin;
}

}  // namespace

uint8_t* ReadRecycleBin::takeBuffer(int need, int* capacity) {
    if (Bin* bin = threadBin()) return bin->takeBuffer(need, capacity);
    auto* p = static_cast<uint8_t*>(std::malloc((size_t)need));
    if (!p) throw std::bad_alloc();
    *capacity = need;
    return p;
}

void ReadRecycleBin::giveBuffer(uint8_t* p, int capacity) {
    if (!p) return;
    if (Bin* bin = threadBin()) bin->giveBuffer(p, capacity);
    else std::free(p);
}

void* ReadRecycleBin::takeObject(size_t n) {
    if (n <= kMaxObject && n > 0)
        if (Bin* bin = threadBin()) return bin->takeObject(n);
    // Sized like a class block, so that it may go into a bin later whichever thread gives it back.
    return ::operator new(n <= kMaxObject ? objectClassSize(n) : n);
}

void ReadRecycleBin::giveObject(void* p, size_t n) {
    if (!p) return;
    if (n <= kMaxObject && n > 0)
        if (Bin* bin = threadBin()) return bin->giveObject(p, n);
    ::operator delete(p);
}
