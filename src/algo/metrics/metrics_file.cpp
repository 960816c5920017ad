/*
 * Carries a table file from the checks on its arguments to its publication: the path is checked,
 * the staged file is opened and headed with the command line, and a commit finishes it. Errors in
 * the set-up surface as std::invalid_argument, those at the end as std::runtime_error.
 */
#include "algo/metrics/metrics_file.h"

#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

#include "algo/algo.h"
#include "base/err_fmt.h"

std::string metricsCommandLine(const AlgoContext* ctx, int argc, char** argv, bool quoteEmpty) {
    std::string line = "#MorvatelCommandLine: ";
    if (ctx) line += ctx->cmdline;
    line += " --algo";
    for (int i = 0; i < argc; ++i) {
        line += ' ';
        // With quoteEmpty, the words X, --opt, an empty one and out.txt become "X --opt ''
        // out.txt". Other words are copied as they are, even with spaces inside.
        if (quoteEmpty && argv[i][0] == '\0') line += "''";
        else line += argv[i];
    }
    return line;
}

std::string metricsOutputPath(const AlgoContext* ctx, const std::string& name, int argc, char** argv,
                              int optionEnd) {
    // With argc 4, optionEnd must be 3. The word count is checked before the inputs, so a wrong
    // count is the error reported when both are wrong.
    if (argc - optionEnd < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - optionEnd > 1) throw std::invalid_argument(name + ": extra argument after output");
    const bool haveRef = ctx && ctx->reference;
    const bool haveReads = ctx && ctx->reads;
    if (!haveRef) {
        if (haveReads) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    }
    if (!haveReads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    return argv[optionEnd];
}

void openMetricsFile(StagedFile& file, const std::string& path, const std::string& cmdline) {
    try {
        file.open(path);
    } catch (const std::runtime_error&) {
        throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
    }
    std::fputs(cmdline.c_str(), file.get());
    std::fputc('\n', file.get());
}

void closeMetricsFile(StagedFile& file, const std::string& name) {
    try {
        file.commit();
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(name + ": " + e.what());
    }
}

std::string strFormat(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    // The returned length leaves out the terminating NUL, so 511 characters still fit the buffer
    // and 512 need the second pass.
    if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
    std::string s((size_t)n, '\0');
    // The first vsnprintf used up the argument list, so it has to be started again.
    va_start(ap, fmt);
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    va_end(ap);
    return s;
}
