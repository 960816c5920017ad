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
        if (quoteEmpty && argv[i][0] == '\0') line += "''";
        else line += argv[i];
    }
    return line;
}

std::string metricsOutputPath(const AlgoContext* ctx, const std::string& name, int argc, char** argv,
                              int optionEnd) {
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

FILE* openMetricsFile(const std::string& path, const std::string& cmdline) {
    FILE* f = std::fopen(path.c_str(), "w");
    if (!f) throw std::invalid_argument("cannot open file " + path + ", " + std::strerror(errno));
    std::fputs(cmdline.c_str(), f);
    std::fputc('\n', f);
    return f;
}

void closeMetricsFile(FILE*& file, const std::string& name, const std::string& path) {
    if (!file) return;
    FILE* f = file;
    file = nullptr;
    // A full disk shows only when the buffer is written out: check before closing, or the
    // error would be lost and a short table reported as success.
    errno = 0;
    const bool writeOk = std::fflush(f) == 0 && !std::ferror(f);
    const int writeErr = errno;
    const bool closeOk = std::fclose(f) == 0;
    if (!writeOk)
        throw std::runtime_error(err_fmt("%s: Failed to write file %s: %s\n", name.c_str(), path.c_str(),
                                         std::strerror(writeErr ? writeErr : EIO)));
    if (!closeOk)
        throw std::runtime_error(
            err_fmt("%s: Failed to close file %s: %s\n", name.c_str(), path.c_str(), std::strerror(errno)));
}

std::string strFormat(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    if ((size_t)n < sizeof buf) return std::string(buf, (size_t)n);
    std::string s((size_t)n, '\0');
    va_start(ap, fmt);
    std::vsnprintf(s.data(), s.size() + 1, fmt, ap);
    va_end(ap);
    return s;
}
