// Tagged log lines on standard error.
//
// Every component that logs owns a static Logger built with its tag; all loggers write through one
// process-wide FileLoggerEngine on stderr. The engine is created on first use, so a Logger built by
// any static initialiser, in any translation unit, finds it ready.
#pragma once

#include <cstdio>

// Log levels. A logger writes a message when the message's level is at most the logger's level.
enum LogLevel : int { kLogError = 0, kLogWarn = 1, kLogInfo = 2, kLogDebug = 3, kLogTrace = 4 };

class LoggerEngine {
public:
    virtual ~LoggerEngine();
    virtual void log(int level, const char* message, const char* tag) = 0;
};

// Writes one line per message: "<local %F/%T>.<micro> <tag> <LEVEL>:<message>\n".
class FileLoggerEngine : public LoggerEngine {
public:
    // With closeOnDestroy the engine owns the file and closes it at destruction; otherwise it only
    // flushes it.
    explicit FileLoggerEngine(FILE* file, bool closeOnDestroy = true);
    ~FileLoggerEngine() override;
    FileLoggerEngine(const FileLoggerEngine&) = delete;
    FileLoggerEngine& operator=(const FileLoggerEngine&) = delete;

    void log(int level, const char* message, const char* tag) override;
    // The same line for a given wall-clock time (seconds and microseconds since the epoch).
    void logAt(long seconds, long micros, int level, const char* message, const char* tag);

private:
    FILE* file_;
    bool close_;
};

// The level every Logger copies at construction (INFO; it never changes).
int globalLogLevel();
// The process-wide engine on stderr.
LoggerEngine* globalLoggerEngine();

class Logger {
public:
    // The tag is kept by pointer and must outlive the logger (a literal, in practice). A null tag
    // is a programming error caught at start-up: the process logs it and exits with status 255.
    explicit Logger(const char* tag);

    int level() const { return level_; }
    LoggerEngine* engine() const { return engine_; }
    const char* tag() const { return tag_; }
    bool enabled(int level) const { return level <= level_; }

    // printf-style message of at most 1023 characters (longer ones are cut), written when the
    // level is enabled.
    void log(int level, const char* format, ...) const __attribute__((format(printf, 3, 4)));

private:
    int level_;
    LoggerEngine* engine_;
    const char* tag_;
};
