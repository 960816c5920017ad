#include "base/logger.h"

#include <cstdarg>
#include <cstdlib>
#include <ctime>
#include <sys/time.h>

namespace {

const char* const kLevelNames[] = {"ERROR", "WARN ", "INFO ", "DEBUG", "TRACE"};

const char* levelName(int level) {
    if (level < 0 || level > kLogTrace) return "?????";
    return kLevelNames[level];
}

}  // namespace

LoggerEngine::~LoggerEngine() = default;

FileLoggerEngine::FileLoggerEngine(FILE* file, bool closeOnDestroy) : file_(file), close_(closeOnDestroy) {}

FileLoggerEngine::~FileLoggerEngine() {
    if (!file_) return;
    if (close_) {
        fclose(file_);
    } else {
        fflush(file_);
    }
}

void FileLoggerEngine::log(int level, const char* message, const char* tag) {
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    logAt(tv.tv_sec, tv.tv_usec, level, message, tag);
}

void FileLoggerEngine::logAt(long seconds, long micros, int level, const char* message, const char* tag) {
    char when[80];
    time_t t = seconds;
    struct tm local;
    when[0] = '\0';
    if (localtime_r(&t, &local)) strftime(when, sizeof when, "%F/%T", &local);
    // One fprintf per line: the stream's own lock keeps lines of different threads apart.
    fprintf(file_, "%s.%06d %s %s:%s\n", when, static_cast<int>(micros), tag, levelName(level), message);
}

int globalLogLevel() { return kLogInfo; }

LoggerEngine* globalLoggerEngine() {
    // Function-local so that loggers built by static initialisers of any unit, in any order, find
    // it. stderr is flushed but deliberately not closed at exit: later exit-time diagnostics (other
    // destructors, sanitizer reports) must still reach it.
    static FileLoggerEngine* engine = [] {
        setlinebuf(stderr);
        static FileLoggerEngine e(stderr, false);
        return &e;
    }();
    return engine;
}

namespace {
// Build the engine before the other initialisers of the program run, so that it is destroyed after
// all of them (objects are destroyed in reverse order of construction).
struct EarlyEngine {
    EarlyEngine() { globalLoggerEngine(); }
};
__attribute__((init_priority(101))) EarlyEngine gEarlyEngine;
}  // namespace

Logger::Logger(const char* tag) : level_(globalLogLevel()), engine_(globalLoggerEngine()), tag_(tag) {
    if (!tag) {
        FileLoggerEngine init(stderr, false);
        init.log(kLogError, "Initial logger with NULL tag.", "INIT");
        exit(-1);
    }
}

void Logger::log(int level, const char* format, ...) const {
    if (!enabled(level)) return;
    char message[1024];
    va_list ap;
    va_start(ap, format);
    vsnprintf(message, sizeof message, format, ap);
    va_end(ap);
    engine_->log(level, message, tag_);
}
