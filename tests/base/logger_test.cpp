// concurrency tests: Logger.LinesOfThreadsStayWhole
#include "base/logger.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <unistd.h>
#include <ctime>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

// Built by this unit's static initialiser, before main: must find the engine ready.
Logger gStaticLogger("StaticInit");

// The rewind does more than move to the start: it flushes what was written through f and makes the
// change from writing to reading legal. The caller still owns f and closes it.
std::string readAll(FILE* f) {
    std::string s;
    rewind(f);
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    return s;
}

// Sets the time zone to UTC for one scope, so that expected local times hold on every machine. TZ
// belongs to the whole process, so no other thread should be using the environment meanwhile.
class UtcZone {
public:
    UtcZone() {
        const char* tz = getenv("TZ");
        // The value is copied because setenv may invalidate the pointer from getenv. The flag
        // tells a TZ that was set but empty from one that was not set.
        if (tz) old_ = tz, hadOld_ = true;
        setenv("TZ", "UTC", 1);
        tzset();
    }
    ~UtcZone() {
        if (hadOld_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        // Without this call the C library could go on using UTC after the variable is restored.
        tzset();
    }

private:
    std::string old_;
    bool hadOld_ = false;
};

}  // namespace

TEST(Logger, StaticLoggerUsesGlobalEngineAndInfoLevel) {
    EXPECT_EQ(gStaticLogger.engine(), globalLoggerEngine());
    EXPECT_EQ(gStaticLogger.level(), kLogInfo);
    EXPECT_STREQ(gStaticLogger.tag(), "StaticInit");
}

TEST(FileLoggerEngine, LineLayout) {
    UtcZone utc;
    // 2024-01-02 12:00:00 UTC, 42 microseconds.
    const long when = 1704196800;
    // Level names are padded to five characters, so the colons line up. The message "a%sb" must
    // come out unchanged, as logAt takes finished text and not a format.
    struct Case {
        int level;
        const char* tag;
        const char* message;
        const char* line;
    } cases[] = {
        {kLogWarn, "Trimmer", "cut 3 bases", "2024-01-02/12:00:00.000042 Trimmer WARN :cut 3 bases\n"},
        {kLogInfo, "Weftcall", "", "2024-01-02/12:00:00.000042 Weftcall INFO :\n"},
        {kLogError, "HCAssembler", "a%sb", "2024-01-02/12:00:00.000042 HCAssembler ERROR:a%sb\n"},
        {kLogDebug, "T", "d", "2024-01-02/12:00:00.000042 T DEBUG:d\n"},
        {kLogTrace, "T", "t", "2024-01-02/12:00:00.000042 T TRACE:t\n"},
    };
    for (const Case& c : cases) {
        FILE* f = tmpfile();
        ASSERT_NE(f, nullptr);
        // With false the engine leaves the file open. This matters here, since f is read and
        // closed while the engine still exists.
        FileLoggerEngine engine(f, false);
        engine.logAt(when, 42, c.level, c.message, c.tag);
        EXPECT_EQ(readAll(f), c.line);
        fclose(f);
    }
}

TEST(FileLoggerEngine, LiveClockLineShape) {
    FILE* f = tmpfile();
    ASSERT_NE(f, nullptr);
    {
        FileLoggerEngine engine(f, false);
        engine.log(kLogInfo, "hello", "Orbisect");
    }
    std::string line = readAll(f);
    fclose(f);
    // The time is not known in advance, so only its shape is checked; regex_match covers the whole
    // text and so also proves that there is exactly one line.
    EXPECT_TRUE(std::regex_match(line, std::regex(R"(\d{4}-\d\d-\d\d/\d\d:\d\d:\d\d\.\d{6} Orbisect INFO :hello\n)")))
        << line;
}

TEST(FileLoggerEngine, DestructorClosesOwnedFile) {
    // A writable array, because mkstemp puts the real name in place of the X characters.
    char path[] = "/tmp/logger_test_XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    FILE* f = fdopen(fd, "w");
    {
        // Without the second argument the engine owns f, so the test must not call fclose on it.
        FileLoggerEngine engine(f);
        engine.log(kLogInfo, "kept", "Tag");
    }
    // The file was flushed and closed by the engine: its descriptor is free again.
    EXPECT_EQ(fcntl(fd, F_GETFD), -1);
    FILE* in = fopen(path, "r");
    ASSERT_NE(in, nullptr);
    EXPECT_NE(readAll(in).find("Tag INFO :kept\n"), std::string::npos);
    fclose(in);
    unlink(path);
}

TEST(Logger, WritesEnabledLevelsOnly) {
    Logger logger("Duoweft2");
    testing::internal::CaptureStderr();
    logger.log(kLogInfo, "%d reads in %s", 12, "chr1");
    logger.log(kLogWarn, "warned");
    // Both disabled messages contain "never", so the single search below covers the two of them.
    logger.log(kLogDebug, "never %d", 1);
    logger.log(kLogTrace, "never either");
    std::string out = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find(" Duoweft2 INFO :12 reads in chr1\n"), std::string::npos) << out;
    EXPECT_NE(out.find(" Duoweft2 WARN :warned\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("never"), std::string::npos) << out;
    EXPECT_FALSE(logger.enabled(kLogDebug));
    EXPECT_TRUE(logger.enabled(kLogError));
}

TEST(Logger, LongMessageIsCutNotOverrun) {
    Logger logger("Long");
    std::string big(5000, 'x');
    testing::internal::CaptureStderr();
    logger.log(kLogInfo, "%s", big.c_str());
    std::string out = testing::internal::GetCapturedStderr();
    size_t colon = out.find("INFO :");
    ASSERT_NE(colon, std::string::npos);
    // "INFO :" has six characters, so the message starts at colon + 6. Of the 5000 characters 1023
    // remain, and the line break must still follow them.
    EXPECT_EQ(out.size() - (colon + 6), 1023u + 1);  // 1023 characters and the line break
}

TEST(Logger, LinesOfThreadsStayWhole) {
    Logger logger("Threads");
    testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&logger, t] {
            for (int i = 0; i < 200; ++i) logger.log(kLogInfo, "thread %d line %d end", t, i);
        });
    }
    // All writers must be done before the captured text is taken, or late lines would be missing.
    for (auto& th : threads) th.join();
    std::istringstream in(testing::internal::GetCapturedStderr());
    std::string line;
    std::regex shape(R"(\S+ Threads INFO :thread \d line \d+ end)");
    std::set<std::string> seen;
    while (std::getline(in, line)) {
        ASSERT_TRUE(std::regex_match(line, shape)) << line;
        seen.insert(line.substr(line.find(':', 20)));
    }
    // 4 threads with 200 lines each; a lost line would leave fewer distinct keys.
    EXPECT_EQ(seen.size(), 800u);
}

TEST(LoggerDeathTest, NullTagStopsWithStatus255) {
    // The statement runs in a child process, whose standard error is searched for the pattern.
    // With no tag to print, the line carries INIT in its place. A constructor that returned would
    // fail the test.
    EXPECT_EXIT({ Logger bad(nullptr); }, testing::ExitedWithCode(255),
                R"(\.[0-9]{6} INIT ERROR:Initial logger with NULL tag\.)");
}
