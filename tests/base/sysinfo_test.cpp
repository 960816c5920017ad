#include "base/sysinfo.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cmath>
#include <cpuid.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/utsname.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "base/sanitizers.h"

namespace {

std::vector<std::string> lines(const char* text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string l;
    while (std::getline(in, l)) out.push_back(l);
    return out;
}

// A field of the first processor in /proc/cpuinfo, or "" when there is none.
std::string cpuinfoField(const std::string& key) {
    std::ifstream in("/proc/cpuinfo");
    std::string l;
    while (std::getline(in, l)) {
        if (l.compare(0, key.size(), key) == 0 && l.find(':') != std::string::npos) {
            std::string v = l.substr(l.find(':') + 1);
            v.erase(0, v.find_first_not_of(" \t"));
            return v;
        }
    }
    return "";
}

std::string trim(const std::string& s) {
    size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos) return "";
    return s.substr(first, s.find_last_not_of(' ') - first + 1);
}

}  // namespace

TEST(SystemInfo, LinesInOrderWithTheirLayout) {
    const char* info = getSystemInfo();
    EXPECT_EQ(info, getSystemInfo());  // built once
    ASSERT_GT(strlen(info), 0u);
    EXPECT_EQ(info[strlen(info) - 1], '\n');
    const std::vector<std::pair<std::string, std::regex>> layout = {
        {"os version: ", std::regex(R"(os version: \S+ \S+)")},
        {"cpu vendor: ", std::regex(R"(cpu vendor: .{12})")},
        {" signature: ", std::regex(R"( signature: [0-9a-f]{8})")},
        {"  features: ", std::regex(R"(  features: [0-9a-f]{8} [0-9a-f]{8})")},
        {"  extended: ", std::regex(R"(  extended: [0-9a-f]{8} [0-9a-f]{8})")},
        {"  amd bits: ", std::regex(R"(  amd bits: [0-9a-f]{8} [0-9a-f]{8})")},
        {"     brand: ", std::regex(R"(     brand: .*)")},
    };
    size_t next = 0;
    for (const std::string& l : lines(info)) {
        while (next < layout.size() && l.compare(0, layout[next].first.size(), layout[next].first) != 0) ++next;
        ASSERT_LT(next, layout.size()) << "unexpected or misplaced line: " << l;
        EXPECT_TRUE(std::regex_match(l, layout[next].second)) << l;
        ++next;
    }
}

TEST(SystemInfo, AgreesWithUnameAndProcCpuinfo) {
    std::vector<std::string> ls = lines(getSystemInfo());
    auto find = [&ls](const std::string& prefix) -> std::string {
        for (const auto& l : ls)
            if (l.compare(0, prefix.size(), prefix) == 0) return l.substr(prefix.size());
        return "";
    };
    struct utsname uts;
    ASSERT_EQ(uname(&uts), 0);
    EXPECT_EQ(find("os version: "), std::string(uts.sysname) + " " + uts.release);

    std::string vendor = cpuinfoField("vendor_id");
    if (!vendor.empty()) {
        EXPECT_EQ(find("cpu vendor: "), vendor);
    }

    unsigned maxExtended = __get_cpuid_max(0x80000000u, nullptr);
    std::string brand = find("     brand: ");
    if (maxExtended >= 0x80000004u) {
        // (Not compared with /proc/cpuinfo: under some hypervisors its model name is made up.)
        EXPECT_FALSE(trim(brand).empty());
        EXPECT_LE(brand.size(), 48u);
    }

    // SSE4.2 is bit 20 of the feature word ECX; the kernel lists it as sse4_2.
    std::string features = find("  features: ");
    std::string flags(" ");
    flags += cpuinfoField("flags");
    flags += ' ';
    if (!features.empty() && flags.size() > 2) {
        unsigned ecx = std::stoul(features.substr(9), nullptr, 16);
        EXPECT_EQ((ecx >> 20) & 1u, flags.find(" sse4_2 ") != std::string::npos ? 1u : 0u);
    }
}

TEST(ProcessFigures, WallTimeAndMemory) {
    double wall = getWallTime();
    EXPECT_LT(std::fabs(wall - static_cast<double>(time(nullptr))), 2.0);

    long before = getMemoryUsage();
    ASSERT_GT(before, 0);
    const size_t size = 48 << 20;
    std::vector<char> block(size, 1);
    long during = getMemoryUsage();
    EXPECT_GE(during - before, static_cast<long>(size) * 9 / 10);
    // The kernel updates the peak lazily, so it may trail the current figure by a little.
    EXPECT_GE(getPeakRSS(), static_cast<long>(size));
    EXPECT_EQ(getPeakRSS() % 1024, 0);
}

// Priming sets up and tears down a compressor ahead of the threads: zlib must work as before
// afterwards (and nothing leaks, which the sanitizer runs check).
TEST(ProcessFigures, PrimedZlibStillCompresses) {
    primeZlib();
    primeZlib();
    const std::string text(100000, 'x');
    std::vector<Bytef> packed(compressBound(text.size()));
    uLongf packedLen = packed.size();
    ASSERT_EQ(compress(packed.data(), &packedLen, reinterpret_cast<const Bytef*>(text.data()), text.size()), Z_OK);
    EXPECT_LT(packedLen, text.size() / 10);
    std::string back(text.size(), '\0');
    uLongf backLen = back.size();
    ASSERT_EQ(uncompress(reinterpret_cast<Bytef*>(back.data()), &backLen, packed.data(), packedLen), Z_OK);
    EXPECT_EQ(backLen, text.size());
    EXPECT_TRUE(back == text);
}

namespace {

// The VmFlags of the mapping that holds address p, from /proc/self/smaps ("" when not found).
std::string vmFlagsOf(const void* p) {
    std::ifstream in("/proc/self/smaps");
    std::string line;
    bool inside = false;
    const auto a = reinterpret_cast<uintptr_t>(p);
    while (std::getline(in, line)) {
        unsigned long lo = 0, hi = 0;
        if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2 && line.find(':') > line.find('-')) {
            inside = lo <= a && a < hi;
            continue;
        }
        if (inside && line.rfind("VmFlags:", 0) == 0) return line;
    }
    return "";
}

}  // namespace

// A worker's own heap is advised for huge pages; the main thread's heap is left as it is.
TEST(ThreadHeap, WorkerHeapAdvisedForHugePages) {
#if defined(MORVATEL_ASAN) || defined(MORVATEL_TSAN)
    GTEST_SKIP() << "the sanitizer's allocator has no thread heaps";
#endif
    if (access("/sys/kernel/mm/transparent_hugepage/enabled", F_OK) != 0)
        GTEST_SKIP() << "no transparent huge pages on this system";
    std::string workerFlags;
    std::thread t([&] {
        adviseThreadHeap();
        void* p = std::malloc(1000);
        workerFlags = vmFlagsOf(p);
        std::free(p);
    });
    t.join();
    EXPECT_NE(std::string::npos, workerFlags.find(" hg")) << workerFlags;

    adviseThreadHeap();
    void* m = std::malloc(1000);
    const std::string mainFlags = vmFlagsOf(m);
    std::free(m);
    EXPECT_EQ(std::string::npos, mainFlags.find(" hg")) << mainFlags;
}
