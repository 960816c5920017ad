// Named run statistics: user and system CPU time of the calling thread, wall time and calls,
// accumulated per name in a process-wide registry and printed at the end of the run.
//
//   static TimerStat* t = getTimer("pairhmm");   // once per use site
//   { ScopedTimer st(t); ...step... }
#pragma once

#include <atomic>
#include <cstdint>
#include <iosfwd>

struct TimeSample {
    uint64_t user;  // microseconds of user CPU time of the calling thread
    uint64_t sys;   // microseconds of system CPU time of the calling thread
    uint64_t real;  // microseconds of wall-clock time since the epoch
};

// Samples the calling thread's times; a failed system call leaves its fields 0. Always a fresh
// reading: the step timers below often reuse their thread's last one (see CpuReadingTimes).
void sampleTimes(TimeSample* sample);

// One named record. Every field is added to atomically, so threads may add to one record at once
// (a concurrent print may see a half-updated record).
struct TimerStat {
    std::atomic<uint64_t> user{0};
    std::atomic<uint64_t> sys{0};
    std::atomic<uint64_t> real{0};
    std::atomic<uint64_t> calls{0};
};

// The record of a name, created zeroed on first use. Records are never removed, so the pointer
// stays valid for the whole run.
TimerStat* getTimer(const char* name);

// Times a step into a record; a null record turns timing off. Stops on leaving the scope. Real time
// and calls are exact; user and system time are the thread's as its scheduler ticks count them,
// read anew when CpuReadingTimes says so, so a step shorter than a tick gets a tick or nothing, in
// proportion to its length over many calls.
class ScopedTimer {
public:
    explicit ScopedTimer(TimerStat* stat);
    ~ScopedTimer();
    ScopedTimer(const ScopedTimer&) = delete;
    ScopedTimer& operator=(const ScopedTimer&) = delete;

    // Starts (again) when not running.
    void start();
    // Adds the time since the start and one call to the record; nothing when not running.
    void stop();
    bool running() const { return running_; }

private:
    TimerStat* stat_;
    TimeSample start_;
    bool running_;
    TimeSample end_;
};

// When a thread's step timers read its CPU time anew rather than reuse the last reading: a
// start or stop reads anew with probability d / (d + 500 us), d being the wall time since the
// thread's previous start or stop. A tick is charged to the step or gap that ends at the first
// reading after it; with these odds each step and each gap gets its share of the ticks in
// proportion to its length, whatever its length and however regular the steps (readings a fixed
// time after the last one land at the same places in every round of regular steps, and a step
// can get all or none of the ticks). Short steps read about once per 500 us of wall time; a step
// or gap of 50 ms or more always reads, so a long step gets its CPU time even as a thread's last.
class CpuReadingTimes {
public:
    // seed 0 picks one from the object's address and the clock.
    explicit CpuReadingTimes(uint64_t seed = 0) : rng_(seed) {}
    // Whether a timer sampling at wall time now (microseconds; 0 for a failed clock read) reads
    // anew.
    bool due(uint64_t now);

private:
    uint64_t random();
    uint64_t last_ = 0;  // wall time of the previous start or stop
    uint64_t rng_;       // xorshift state, 0 until first seeded
    bool started_ = false;
};

// One line per record in name order, then the overall line:
//   "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n"
void printTimers(std::ostream& out);
// "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n": peak resident bytes,
// process CPU times and wall time since the process started.
void printOverall(std::ostream& out);
