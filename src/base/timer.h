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
// reading: the step timers below reuse their thread's last one for up to 500 us (see timer.cpp).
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
// read at most every 500 us of wall time, so a step shorter than a tick gets a tick or nothing,
// in proportion to its length over many calls.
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

// One line per record in name order, then the overall line:
//   "%s: %llu calls %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n"
void printTimers(std::ostream& out);
// "overall: %llu mem %llu.%03llu user %llu.%03llu sys %llu.%03llu real\n": peak resident bytes,
// process CPU times and wall time since the process started.
void printOverall(std::ostream& out);
