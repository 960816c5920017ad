// concurrency tests: Timers.*:ScopedTimer.*
#include "base/timer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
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

TEST(ScopedTimer, ShortStepsKeepTheirShareOfCpuTime) {
    // Steps far shorter than a scheduler tick, timed back to back with untimed work three times as
    // long, as the window steps of a walker are: the thread's CPU readings are reused between
    // steps, yet the steps must still get about a quarter of the CPU time, not all or none of it,
    // and every call and all of the real time. The CPU time moves on only at scheduler ticks (every
    // 4 ms), so the share is a count of ticks that fell to the steps: two seconds give some 500 of
    // them, enough that a quarter share stays well inside the bounds on a loaded machine (at
    // 0.4 s, 100 ticks, a share below 0.10 came up now and then).
    TimerStat* step = getTimer(freshName("core short steps").c_str());
    volatile uint64_t x = 0;
    auto work = [&x](int n) {
        for (int i = 0; i < n; ++i) x = x + i;
    };
    uint64_t calls = 0;
    const uint64_t cpuStart = threadCpu();
    uint64_t cpu = 0;
    while (cpu < 2000000) {
        for (int k = 0; k < 100; ++k, ++calls) {
            {
                ScopedTimer st(step);
                work(2000);
            }
            work(6000);
        }
        cpu = threadCpu() - cpuStart;
    }
    EXPECT_EQ(step->calls.load(), calls);
    const double share = double(step->user.load() + step->sys.load()) / double(cpu);
    EXPECT_GT(share, 0.10) << cpu;
    EXPECT_LT(share, 0.45) << cpu;
    EXPECT_GT(step->real.load(), 0u);
}

TEST(CpuReadingTimes, TicksFallToStepsInProportionToTheirLength) {
    // A scheduler tick moves the thread's CPU time on, and the first reading after it charges it
    // to the step when that reading is a stop, to the time between steps when it is a start.
    // Rounds of steps and gaps of fixed lengths, as a walker's window steps are, with ticks 4 ms
    // apart on average at times unrelated to the rounds: whatever the lengths, the steps must get
    // their share of the ticks. Rounds that divide 500 us are where readings a fixed time after
    // the last one land at the same place in every round and give the steps all or none of the
    // ticks; steps and gaps near 500 us are where readings at a steady rate favour the longer.
    struct Part {
        uint64_t micros;
        bool step;
    };
    const std::vector<std::vector<Part>> rounds = {
        {{100, true}, {150, false}},  {{50, true}, {200, false}},   {{25, true}, {100, false}},
        {{100, true}, {400, false}},  {{400, true}, {600, false}},  {{10, true}, {40, false}},
        {{300, true}, {500, false}},  {{1, true}, {3, false}},      {{3000, true}, {5000, false}},
        {{3000, true}, {27000, false}}, {{100, true}, {50, false}, {900, false}},
        {{50, true}, {1000, false}, {50, true}, {2000, false}}, {{60000, true}, {40000, false}}};
    for (const std::vector<Part>& round : rounds) {
        uint64_t roundMicros = 0, stepMicros = 0;
        std::ostringstream name;
        for (const Part& part : round) {
            roundMicros += part.micros;
            stepMicros += part.step ? part.micros : 0;
            name << part.micros << (part.step ? " step " : " gap ");
        }
        SCOPED_TRACE(name.str());
        CpuReadingTimes times(0x5eed);
        std::mt19937_64 tickGaps(7);
        const uint64_t origin = 1700000000000000ull;  // wall microseconds of the first round
        const uint64_t span = 100000000;              // 100 s: some 25,000 ticks
        uint64_t now = origin, nextTick = origin + 1, pending = 0, toSteps = 0, toRest = 0;
        EXPECT_TRUE(times.due(now));  // the first step's start
        while (now < origin + span) {
            for (const Part& part : round) {
                now += part.micros;  // the end of a step is a stop, that of a gap a start
                for (; nextTick < now; nextTick += 1 + tickGaps() % 8000) ++pending;
                if (!times.due(now)) continue;
                (part.step ? toSteps : toRest) += pending;
                pending = 0;
            }
        }
        const double share = double(toSteps) / double(toSteps + toRest);
        EXPECT_NEAR(share, double(stepMicros) / double(roundMicros), 0.015);
    }
}

TEST(CpuReadingTimes, ReadsAfterAClockSetBackOrAFailedClockReadAndRarelyWithinAStep) {
    CpuReadingTimes times(0x5eed);
    const uint64_t t = 1700000000000000ull;
    EXPECT_TRUE(times.due(t));   // the first sample always reads
    EXPECT_FALSE(times.due(t));  // no time has passed
    EXPECT_TRUE(times.due(t - 5));  // the clock went back
    EXPECT_FALSE(times.due(t - 5));
    EXPECT_TRUE(times.due(0));  // a failed clock read
    EXPECT_TRUE(times.due(t));  // the first time after it
    EXPECT_FALSE(times.due(t));
    // A step of 50 ms or more always reads: a thread's last step would otherwise now and then lose
    // all of its CPU time.
    for (uint64_t k = 1; k <= 1000; ++k) EXPECT_TRUE(times.due(t + k * 50000)) << k;
    // Steps of 1 us read about once in 500.
    int reads = 0;
    for (uint64_t k = 1; k <= 100000; ++k) reads += times.due(t + 50000000 + k);
    EXPECT_GT(reads, 150);
    EXPECT_LT(reads, 250);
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
