/*
 * Reads process and machine figures from the kernel and the CPUID instruction, and prepares zlib
 * and thread heaps. The system description is written once into a static buffer through append,
 * which tracks the fill level, and later calls return the same pointer. The other functions keep
 * no state here and can be called in any order.
 */
#include "base/sysinfo.h"

#include <cpuid.h>
#include <cstdio>
#include <cstring>
#include <cstdint>
#include <cstdlib>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <zlib.h>

#include "base/sanitizers.h"

namespace {

constexpr size_t kInfoSize = 1024;
char gSystemInfo[kInfoSize];

// Appends like snprintf against the room left; never moves past the end of the buffer.
template <typename... Args>
void append(size_t& used, const char* format, Args... args) {
    if (used >= kInfoSize - 1) return;
    int n = snprintf(gSystemInfo + used, kInfoSize - used, format, args...);
    if (n < 0) return;
    // snprintf returns the length it wanted, not what it wrote. With used = 1000 and n = 40 the
    // room is 24, so used stops at 1023, the terminator's place, and later calls return at once.
    used += static_cast<size_t>(n) < kInfoSize - used ? static_cast<size_t>(n) : kInfoSize - 1 - used;
}

void buildSystemInfo() {
    size_t used = 0;
    gSystemInfo[0] = '\0';
    struct utsname uts;
    if (uname(&uts) == 0) append(used, "os version: %s %s\n", uts.sysname, uts.release);

    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
    __cpuid(0, eax, ebx, ecx, edx);
    unsigned maxLeaf = eax;
    char vendor[13];
    // CPUID leaf 0 spreads the vendor text over EBX, EDX and ECX in that order.
    memcpy(vendor, &ebx, 4);
    memcpy(vendor + 4, &edx, 4);
    memcpy(vendor + 8, &ecx, 4);
    vendor[12] = '\0';
    append(used, "cpu vendor: %s\n", vendor);
    if (maxLeaf != 0) {
        __cpuid(1, eax, ebx, ecx, edx);
        append(used, " signature: %08x\n", eax);
        append(used, "  features: %08x %08x\n", edx, ecx);
        // Leaf 7 has subleaves, hence the count form; it is queried only if the processor reports
        // it.
        if (maxLeaf > 6) {
            __cpuid_count(7, 0, eax, ebx, ecx, edx);
            append(used, "  extended: %08x %08x\n", ebx, ecx);
        }
    }

    __cpuid(0x80000000u, eax, ebx, ecx, edx);
    unsigned maxExtended = eax;
    if (maxExtended > 0x80000000u) {
        __cpuid(0x80000001u, eax, ebx, ecx, edx);
        append(used, "  amd bits: %08x %08x\n", edx, ecx);
    }
    // The brand needs all three leaves up to 0x80000004. Its line takes 12 label characters, up to
    // 48 of text and a line break, 61 in all, plus the terminator; it is left out rather than cut.
    if (maxExtended > 0x80000003u && kInfoSize - used > 61) {
        unsigned words[12];
        for (unsigned i = 0; i < 3; ++i) {
            __cpuid(0x80000002u + i, words[4 * i], words[4 * i + 1], words[4 * i + 2], words[4 * i + 3]);
        }
        char brand[49];
        memcpy(brand, words, 48);
        brand[48] = '\0';
        append(used, "     brand: %s\n", brand);
    }
}

}  // namespace

const char* getSystemInfo() {
    // Initialisation of a local static runs once, even if threads make the first call together.
    static const bool built = (buildSystemInfo(), true);
    (void)built;
    return gSystemInfo;
}

double getWallTime() {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    return static_cast<double>(tv.tv_sec) + static_cast<double>(tv.tv_usec) * 1e-6;
}

long getPeakRSS() {
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) != 0) return 0;
    // Linux reports ru_maxrss in units of 1024 bytes.
    return ru.ru_maxrss * 1024;
}

long getMemoryUsage() {
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f) return 0;
    long pages = 0;
    // Skips the total size and reads the resident pages; the suppressed field is not counted, so
    // success is 1.
    int got = fscanf(f, "%*s%ld", &pages);
    fclose(f);
    if (got != 1) return 0;
    return pages * sysconf(_SC_PAGESIZE);
}

void primeZlib() {
    z_stream stream;
    // Zeroed allocator members make zlib use its default allocator.
    memset(&stream, 0, sizeof stream);
    if (deflateInit(&stream, Z_DEFAULT_COMPRESSION) == Z_OK) deflateEnd(&stream);
}

extern "C" char end;  // the end of the program's data: the main heap lies above it

void adviseThreadHeap() {
#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && UINTPTR_MAX > 0xffffffffu && \
    !defined(MORVATEL_ASAN) && !defined(MORVATEL_TSAN)
    // glibc gives each thread heap a reservation of 64 MiB aligned to its size; the chunk of a
    // small allocation lies in the calling thread's heap.
    constexpr uintptr_t kHeapSpan = uintptr_t{64} << 20;
    // Only a probe: its address tells which heap serves this thread, so the call must come from
    // the thread concerned.
    void* p = std::malloc(64);
    if (!p) return;
    const auto* c = static_cast<const char*>(p);
    const bool mainHeap = c >= &end && c < static_cast<const char*>(sbrk(0));
    if (!mainHeap) {
        // Clearing the low 26 bits gives the start of the heap: 0x7f0005001230 becomes
        // 0x7f0004000000.
        const uintptr_t heap = reinterpret_cast<uintptr_t>(p) & ~(kHeapSpan - 1);
        madvise(reinterpret_cast<void*>(heap), kHeapSpan, MADV_HUGEPAGE);
    }
    std::free(p);
#endif
}
