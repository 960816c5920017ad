#include "base/timer.h"

#include <cstdint>
#include <cstdio>
#include <map>
#include <mutex>
#include <ostream>
#include <string>
#include <sys/resource.h>
#include <sys/time.h>

namespace {

uint64_t micros(const struct timeval& tv) {
    return static_cast<uint64_t>(tv.tv_sec) * 1000000u + static_cast<uint64_t>(tv.tv_usec);
}

uint64_t wallMicros() {
    struct timeval tv;
    if (gettimeofday(&tv, nullptr) != 0) return 0;
    return micros(tv);
}

struct Registry {
    std::mutex mutex;
    std::map<std::string, TimerStat> timers;
};

// Function-local so that timers can be looked up from any static initialiser, and never destroyed
// so that they can still be used by destructors of other static objects at exit.
Registry& registry() {
    static Registry* r = new Registry;
    return *r;
}

uint64_t processStart() {
    static const uint64_t start = wallMicros();
    return start;
}

// A thread's reading of its own user and system time, kept for reuse by the next step timers.
// Reading them is a system call (about 1.3 us on our virtual machines, more than most timed
// window steps take), while the kernel moves them on only at the thread's scheduler tick (every
// 4 ms of running at HZ=250) or when the thread is switched out. So a step timer reads them anew
// only when CpuReadingTimes says so.
constexpr uint64_t kCpuReadingMicros = 500;
constexpr uint64_t kSureReadingMicros = 50000;

struct CpuReading {
    uint64_t user = 0;
    uint64_t sys = 0;
    bool valid = false;
    CpuReadingTimes times;
};

thread_local CpuReading tCpuReading;

// The step timers' sample: a new CPU reading when CpuReadingTimes calls for one, else the thread's
// last.
void sampleStepTimes(TimeSample* sample) {
    const uint64_t now = wallMicros();
    CpuReading& r = tCpuReading;
    if (r.times.due(now) || !r.valid) {
        struct rusage ru;
        r.valid = getrusage(RUSAGE_THREAD, &ru) == 0;
        r.user = r.valid ? micros(ru.ru_utime) : 0;
        r.sys = r.valid ? micros(ru.ru_stime) : 0;
    }
    sample->user = r.user;
    sample->sys = r.sys;
    sample->real = now;
}

[[maybe_unused]] const uint64_t gStartAtStartup = processStart();
[[maybe_unused]] Registry& gRegistryAtStartup = registry();

using ull = unsigned long long;

}  // namespace

uint64_t CpuReadingTimes::random() {
    if (rng_ == 0) {
        // Any nonzero seed that differs between threads will do: the draws only have to be
        // unrelated to the steps being timed.
        rng_ = (reinterpret_cast<uintptr_t>(this) ^ wallMicros()) * 0x9e3779b97f4a7c15ull | 1;
    }
    rng_ ^= rng_ << 13;
    rng_ ^= rng_ >> 7;
    rng_ ^= rng_ << 17;
    return rng_;
}

bool CpuReadingTimes::due(uint64_t now) {
    // The first sample, a clock set back and a failed wall read (0) read anew.
    if (!started_ || now == 0 || now < last_) {
        started_ = now != 0;
        last_ = now;
        return true;
    }
    const uint64_t d = now - last_;
    last_ = now;
    // A long step or gap reads for sure: its odds would be above 99% anyway, and a thread's last
    // step that missed its reading would lose all of its CPU time (nothing after it picks it up).
    if (d >= kSureReadingMicros) return true;
    return random() % (d + kCpuReadingMicros) < d;
}

void sampleTimes(TimeSample* sample) {
    struct rusage ru;
    if (getrusage(RUSAGE_THREAD, &ru) == 0) {
        sample->user = micros(ru.ru_utime);
        sample->sys = micros(ru.ru_stime);
    } else {
        sample->user = sample->sys = 0;
    }
    sample->real = wallMicros();
}

TimerStat* getTimer(const char* name) {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return &r.timers.try_emplace(name).first->second;
}

ScopedTimer::ScopedTimer(TimerStat* stat) : stat_(stat), start_{0, 0, 0}, running_(false), end_{0, 0, 0} {
    start();
}

ScopedTimer::~ScopedTimer() { stop(); }

void ScopedTimer::start() {
    if (!stat_ || running_) return;
    sampleStepTimes(&start_);
    running_ = true;
}

void ScopedTimer::stop() {
    if (!stat_ || !running_) return;
    sampleStepTimes(&end_);
    // A failed sample gives 0; never let it wrap the sums around.
    auto diff = [](uint64_t end, uint64_t start) { return end > start ? end - start : 0; };
    stat_->user.fetch_add(diff(end_.user, start_.user), std::memory_order_relaxed);
    stat_->sys.fetch_add(diff(end_.sys, start_.sys), std::memory_order_relaxed);
    stat_->real.fetch_add(diff(end_.real, start_.real), std::memory_order_relaxed);
    stat_->calls.fetch_add(1, std::memory_order_relaxed);
    running_ = false;
}

void printTimers(std::ostream& out) {
    Registry& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.mutex);
        for (const auto& [name, t] : r.timers) {
            char line[1024];
            ull user = t.user.load(std::memory_order_relaxed);
            ull sys = t.sys.load(std::memory_order_relaxed);
            ull real = t.real.load(std::memory_order_relaxed);
            snprintf(line, sizeof line, "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n",
                     name.c_str(), static_cast<ull>(t.calls.load(std::memory_order_relaxed)), user / 1000000,
                     user % 1000000 / 1000, sys / 1000000, sys % 1000000 / 1000, real / 1000000,
                     real % 1000000 / 1000);
            out << line;
        }
    }
    printOverall(out);
}

void printOverall(std::ostream& out) {
    ull mem = 0, user = 0, sys = 0, real = 0;
    struct rusage ru;
    if (getrusage(RUSAGE_SELF, &ru) == 0) {
        mem = static_cast<ull>(ru.ru_maxrss) * 1024;
        user = micros(ru.ru_utime);
        sys = micros(ru.ru_stime);
    }
    uint64_t now = wallMicros();
    if (now) real = now > processStart() ? now - processStart() : 0;
    char line[1024];
    snprintf(line, sizeof line, "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n", mem,
             user / 1000000, user % 1000000 / 1000, sys / 1000000, sys % 1000000 / 1000, real / 1000000,
             real % 1000000 / 1000);
    out << line;
}
