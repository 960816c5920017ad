// concurrency tests: Timers.*:ScopedTimer.*
#include "base/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::string timersText() {
    std::ostringstream out;
    printTimers(out);
    return out.str();
}

std::string lineOf(const std::string& text, const std::string& name) {
    size_t pos = text.find("\n" + name + ": ");
    if (pos == std::string::npos) {
        if (text.compare(0, name.size() + 2, name + ": ") != 0) return "";
        pos = 0;
    } else {
        ++pos;
    }
    return text.substr(pos, text.find('\n', pos) - pos + 1);
}

uint64_t threadCpu() {
    TimeSample s;
    sampleTimes(&s);
    return s.user + s.sys;
}

void burnCpu(uint64_t micros) {
    uint64_t start = threadCpu();
    volatile uint64_t x = 0;
    while (threadCpu() - start < micros) {
        for (int i = 0; i < 10000; ++i) x = x + i;
    }
}

// The registry lives as long as the process: a test that counts on a fresh record takes a name no
// earlier run of it (--gtest_repeat) has used.
std::string freshName(const std::string& base) {
    static int n = 0;
    return base + " " + std::to_string(++n);
}

}  // namespace

TEST(Timers, LookedUpButNeverStoppedPrintsZeros) {
    const std::string name = freshName("core test untouched");
    getTimer(name.c_str());
    EXPECT_EQ(lineOf(timersText(), name), name + ": 0 calls 0.000 user 0.000 sys 0.000 real\n");
}

TEST(Timers, MicrosecondsPrintAsSecondsAndMilliseconds) {
    struct Case {
        const char* name;
        uint64_t user, sys, real, calls;
        const char* line;
    } cases[] = {
        {"core fmt a", 1234567, 999, 1000, 3, "core fmt a: 3 calls 1.234 user 0.000 sys 0.001 real\n"},
        {"core fmt b", 1000000, 999999, 61000000, 1, "core fmt b: 1 calls 1.000 user 0.999 sys 61.000 real\n"},
        {"core fmt c", 18446744073709551615ull, 0, 5000, 18446744073709551615ull,
         "core fmt c: 18446744073709551615 calls 18446744073709.551 user 0.000 sys 0.005 real\n"},
    };
    for (const Case& c : cases) {
        TimerStat* t = getTimer(c.name);
        t->user = c.user;
        t->sys = c.sys;
        t->real = c.real;
        t->calls = c.calls;
    }
    std::string text = timersText();
    for (const Case& c : cases) EXPECT_EQ(lineOf(text, c.name), c.line);
}

TEST(Timers, RecordsPrintInByteOrderThenOverall) {
    getTimer("core order b");
    getTimer("core order B");
    getTimer("core order a");
    std::string text = timersText();
    size_t upper = text.find("core order B:"), lower = text.find("core order a:"), b = text.find("core order b:");
    ASSERT_NE(upper, std::string::npos);
    EXPECT_LT(upper, lower);
    EXPECT_LT(lower, b);
    size_t overall = text.rfind("overall: ");
    ASSERT_NE(overall, std::string::npos);
    EXPECT_EQ(text.find('\n', overall), text.size() - 1);
    std::regex line(R"((.+): \d+ calls \d+\.\d{3} user \d+\.\d{3} sys \d+\.\d{3} real)");
    std::istringstream in(text.substr(0, overall));
    std::string l;
    while (std::getline(in, l)) EXPECT_TRUE(std::regex_match(l, line)) << l;
}

TEST(Timers, SameNameSameRecordFromManyThreads) {
    std::vector<TimerStat*> seen(8);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([&seen, i] { seen[i] = getTimer("core shared lookup"); });
    for (auto& t : threads) t.join();
    for (TimerStat* t : seen) EXPECT_EQ(t, seen[0]);
    EXPECT_NE(getTimer("core shared lookup other"), seen[0]);
}

TEST(ScopedTimer, StopAddsOnceAndScopeEndStops) {
    TimerStat* t = getTimer(freshName("core scoped").c_str());
    {
        ScopedTimer st(t);
        EXPECT_TRUE(st.running());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        st.stop();
        EXPECT_FALSE(st.running());
        st.stop();  // no second call counted
    }
    EXPECT_EQ(t->calls.load(), 1u);
    EXPECT_GE(t->real.load(), 20000u);
    {
        ScopedTimer st(t);
    }
    EXPECT_EQ(t->calls.load(), 2u);
    {
        ScopedTimer st(t);
        st.stop();
        st.start();
    }
    EXPECT_EQ(t->calls.load(), 4u);
    ScopedTimer off(nullptr);
    EXPECT_FALSE(off.running());
    off.start();
    off.stop();
}

TEST(ScopedTimer, ThreadsAddTheirOwnCpuTime) {
    // One thread sleeps inside the timed step while another burns CPU outside it: the record must
    // hold the sleeper's own CPU time (about none), not the process's.
    TimerStat* sleeper = getTimer(freshName("core cpu sleeper").c_str());
    TimerStat* burner = getTimer(freshName("core cpu burner").c_str());
    std::thread burn([burner] {
        ScopedTimer st(burner);
        burnCpu(200000);
    });
    std::thread sleep([sleeper] {
        ScopedTimer st(sleeper);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    });
    burn.join();
    sleep.join();
    std::thread burn2([burner] {
        ScopedTimer st(burner);
        burnCpu(100000);
    });
    burn2.join();
    EXPECT_EQ(sleeper->calls.load(), 1u);
    EXPECT_GE(sleeper->real.load(), 150000u);
    EXPECT_LT(sleeper->user.load() + sleeper->sys.load(), 100000u);
    EXPECT_EQ(burner->calls.load(), 2u);
    EXPECT_GE(burner->user.load() + burner->sys.load(), 300000u);
}

// Busy for the given wall time, as a step of known length.
void spinFor(std::chrono::microseconds d) {
    const auto until = std::chrono::steady_clock::now() + d;
    while (std::chrono::steady_clock::now() < until) {
    }
}

// Short timed steps back to back with untimed work, as the window steps of a walker are.
struct ShortStepSchedule {
    const char* name;
    std::function<void()> step;
    std::function<void()> untimed;
    double lowShare, highShare;
};

TEST(ScopedTimer, ShortStepsKeepTheirShareOfCpuTime) {
    // The thread's CPU readings are reused between steps, yet the steps must still get their
    // share of the CPU time, not all or none of it, and every call. The CPU time moves on only at
    // scheduler ticks (every 4 ms), so the share is a count of ticks that fell to the steps: two
    // seconds give some 500 of them, enough that the share stays well inside the bounds on a
    // loaded machine (at 0.4 s, 100 ticks, a share below 0.10 came up now and then).
    // The schedules of fixed wall time repeat every 250 us, which divides the mean time between
    // readings: were readings reckoned from the last one, they would land at the same place in
    // every round and give the steps none or all of the time.
    volatile uint64_t x = 0;
    auto work = [&x](int n) {
        for (int i = 0; i < n; ++i) x = x + i;
    };
    using std::chrono::microseconds;
    const ShortStepSchedule schedules[] = {
        {"a quarter of the loop's work", [&] { work(2000); }, [&] { work(6000); }, 0.10, 0.45},
        {"100 of every 250 us", [] { spinFor(microseconds(100)); }, [] { spinFor(microseconds(150)); }, 0.25, 0.55},
        {"50 of every 250 us", [] { spinFor(microseconds(50)); }, [] { spinFor(microseconds(200)); }, 0.08, 0.35},
    };
    for (const ShortStepSchedule& schedule : schedules) {
        SCOPED_TRACE(schedule.name);
        TimerStat* step = getTimer(freshName("core short steps").c_str());
        uint64_t calls = 0;
        const uint64_t cpuStart = threadCpu();
        uint64_t cpu = 0;
        while (cpu < 2000000) {
            for (int k = 0; k < 100; ++k, ++calls) {
                {
                    ScopedTimer st(step);
                    schedule.step();
                }
                schedule.untimed();
            }
            cpu = threadCpu() - cpuStart;
        }
        EXPECT_EQ(step->calls.load(), calls);
        const double share = double(step->user.load() + step->sys.load()) / double(cpu);
        EXPECT_GT(share, schedule.lowShare) << cpu;
        EXPECT_LT(share, schedule.highShare) << cpu;
        EXPECT_GT(step->real.load(), 0u);
    }
}

TEST(Timers, OverallReportsPeakMemoryInBytes) {
    const size_t size = 64 << 20;
    char* block = new char[size];
    memset(block, 1, size);
    std::ostringstream out;
    printOverall(out);
    delete[] block;
    std::smatch m;
    std::string text = out.str();
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(overall: (\d+) mem \d+\.\d{3} user \d+\.\d{3} sys (\d+)\.\d{3} real\n)")))
        << text;
    EXPECT_GE(std::stoull(m[1]), size);
}
