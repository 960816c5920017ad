#pragma once
// What every metrics algo's constructor shares: the command-line line, the checks of the words
// after the options and of the run's inputs, and the table file itself.
#include <cstdio>
#include <string>

struct AlgoContext;

// "#MorvatelCommandLine: " + the run's command line + " --algo" + " word" for each word of the
// segment from the algo name on. quoteEmpty writes an empty word as ''.
std::string metricsCommandLine(const AlgoContext* ctx, int argc, char** argv, bool quoteEmpty = false);

// The one output path after the options (argv[optionEnd]), after the common checks: exactly one
// word left, a reference and an alignment input. Throws std::invalid_argument.
std::string metricsOutputPath(const AlgoContext* ctx, const std::string& name, int argc, char** argv,
                              int optionEnd);

// Opens (truncates) the table file and writes the command-line line. Throws std::invalid_argument
// "cannot open file <path>, <reason>".
FILE* openMetricsFile(const std::string& path, const std::string& cmdline);

// Flushes and closes the table file. A failed write (full disk) or close throws std::runtime_error
// naming the algo and the file; the file is closed in every case.
void closeMetricsFile(FILE*& file, const std::string& name, const std::string& path);

// printf into a std::string.
std::string strFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
