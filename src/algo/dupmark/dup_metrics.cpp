/*
 * Turns per-library duplicate counters into a report, a finished metrics table or a partial file,
 * and reads partial files back to add them up. The writer builds the partial text in memory and
 * closes it with a checksum of the bytes before, which the reader verifies before it parses any
 * line. Counter rows name their library by number, so the order of the #LIBRARY lines gives those
 * numbers their meaning and has to agree between parts. The duplication ratio and the library size
 * cannot be summed, so they are derived from the raw counters only when the finished table is
 * written.
 */
#include "algo/dupmark/dup_metrics.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/crc32.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"

namespace {
// Lines of the partial form that readers skipping '#' lines pass over: one per stretch of the
// genome the run counted, and the end line with the CRC-32 of every byte before it.
constexpr const char* kShardLine = "#SHARD";
constexpr const char* kEndLine = "#END";
}  // namespace

void Histogram::add(double value) {
    // Takes the value before it is capped at max, so largest can exceed what the bins show.
    largest = std::max(largest, value);
    // Rounding up makes a bin's label its upper edge: with min 1 and binsize 1, the value 1 goes
    // to bin 0, 2 to bin 1 and 2.5 to bin 2, which prints as 3. Values below min would give a
    // negative index and are put in bin 0.
    double b = std::ceil((std::min(max, value) - min) / binsize);
    if (b < 0) b = 0;
    const size_t bin = (size_t)b;
    if (bins.size() <= bin) bins.resize(bin + 1, 0);
    ++bins[bin];
}

void Histogram::reset() {
    bins.clear();
    largest = min;
}

Histogram& Histogram::operator+=(const Histogram& a) {
    // Bin i covers the same range in both histograms only if min and binsize agree; otherwise the
    // element-wise sum would mix different values.
    if (!(a.min == min && a.binsize == binsize))
        throw std::logic_error("a.min == min && a.binsize == binsize");
    if (bins.size() < a.bins.size()) bins.resize(a.bins.size(), 0);
    for (size_t i = 0; i < a.bins.size(); ++i) bins[i] += a.bins[i];
    largest = std::max(largest, a.largest);
    return *this;
}

long long Histogram::total() const {
    long long t = 0;
    // Sums how many values were added, not the values themselves; the wider type keeps the sum of
    // int bins from overflowing.
    for (int b : bins) t += b;
    return t;
}

int64_t estimateLibrarySize(int64_t pairs, int64_t optical, int64_t dupPairs) {
    const int64_t n = pairs - optical;
    const int64_t u = pairs - dupPairs;
    // Without more non-optical pairs than unique ones there is no duplication to estimate from:
    // 100 pairs with 5 optical and 5 duplicate pairs give n = 95 and u = 95, hence 0.
    if (!(std::max<int64_t>(u, 0) < n)) return 0;
    // No unique pair at all: the equation's root lies at infinity, so nothing can be estimated.
    if (u <= 0) return 0;
    // With x as library size divided by n, the equation u/L = 1 - exp(-n/L) becomes f(x) = 0. For
    // 100 pairs, 20 duplicate and none optical, c is 0.8, the bracket runs from 0.8 to about 4.48,
    // the root is near 2.154 and the result is 215.
    const double c = (double)u / (double)n;
    auto f = [c](double x) { return c / x - 1.0 + std::exp(-1.0 / x); };
    double lo = c, hi = -1.0 / std::log(c);
    double flo = f(lo);
    const double fhi = f(hi);
    // For c between 0 and 1, f is mathematically positive at lo and negative at hi. When c is very
    // close to 1, f(hi) is so near zero that rounding can lose its sign, and the search has
    // nothing to start from.
    if (flo <= 0 || fhi >= 0) {
        std::fprintf(stderr, "range (%f, %f) doesn't bracket a root for c = %f\n", lo, hi, c);
        return -1;
    }
    // Bisection until the bracket is 1e-10 wide, or no longer shrinks (large libraries put the
    // root where 1e-10 is below the spacing of doubles).
    while (!(std::fabs(hi - lo) <= 1e-10)) {
        const double mid = (lo + hi) / 2;
        if (mid == lo || mid == hi) break;
        const double fm = f(mid);
        if (fm == 0) {
            lo = hi = mid;
            break;
        }
        // Keeps the root enclosed: f stays positive at lo and negative at hi, so mid replaces the
        // end whose sign it shares.
        if ((fm < 0) != (flo < 0)) {
            hi = mid;
        } else {
            lo = mid;
            flo = fm;
        }
    }
    const double x = (lo + hi) / 2;
    return (int64_t)std::rint(x * (double)n);
}

double percentDuplication(const LibraryCounters& c) {
    // Counts reads, not pairs, and leaves out unmapped, secondary and supplementary ones. The
    // result is a fraction: 30 duplicates among 180 paired and 20 unpaired reads give 0.15.
    const int64_t examined = counterOf(c, "paired") + counterOf(c, "unpaired");
    if (counterOf(c, "reads") == 0 || examined == 0) return 0.0;
    return (double)counterOf(c, "duped") / (double)examined;
}

void printDuplicateReport(FILE* out, const std::vector<LibraryCounters>& counters,
                          const std::vector<std::string>& libraries, const std::vector<Histogram>* histograms,
                          bool printHistogram) {
    for (size_t i = 0; i < counters.size(); ++i) {
        std::fprintf(out, "library %s:\n", i < libraries.size() ? libraries[i].c_str() : "");
        for (const auto& [name, count] : counters[i]) std::fprintf(out, "%s %ld\n", name.c_str(), (long)count);
        if (histograms && i < histograms->size()) {
            const Histogram& h = (*histograms)[i];
            // The bin count stands for the largest cluster value only with the default min and
            // binsize of 1: a largest value of 5 lands in bin 4, which makes 5 bins.
            std::fprintf(out, "optical dup clusters %lld, maxdup %ld, total optical dup pairs %ld\n", h.total(),
                         (long)h.bins.size(), (long)counterOf(counters[i], "optical_dup"));
            if (printHistogram) {
                std::fprintf(out, "optical duplicates histogram:\n");
                for (size_t j = 0; j < h.bins.size(); ++j)
                    std::fprintf(out, "%f %d\n", (double)j * h.binsize + h.min, h.bins[j]);
            }
        }
    }
}

void writeDuplicateMetrics(const std::string& path, const std::string& cmdline, bool partial,
                           const std::vector<LibraryCounters>& counters, const std::vector<std::string>& libraries,
                           const PartCoverage* coverage) {
    // Written to a new unique file beside the final name and renamed when complete.
    StagedFile out;
    try {
        out.open(path);
    } catch (const std::runtime_error&) {
        char msg[256];
        std::snprintf(msg, sizeof msg, "Failed to open file %s for write, %s\n", path.c_str(), std::strerror(errno));
        throw std::runtime_error(msg);
    }
    FILE* f = out.get();
    if (partial) {
        std::string text = "#MorvatelCommandLine: " + cmdline + "\n";
        for (const std::string& lib : libraries) text += "#LIBRARY " + lib + "\n";
        if (coverage)
            for (const PartCoverage::Span& s : coverage->spans())
                text += std::string(kShardLine) + "\t" + s.contig + "\t" + std::to_string(s.start) + "\t" +
                        std::to_string(s.end) + "\n";
        // The row starts with the index into libraries, as in "0 paired 180". The reader rejects
        // an index that has no #LIBRARY line, so libraries must have a name for each library with
        // counters.
        for (size_t j = 0; j < counters.size(); ++j)
            for (const auto& [name, count] : counters[j])
                text += std::to_string(j) + " " + name + " " + std::to_string(count) + "\n";
        char end[32];
        std::snprintf(end, sizeof end, "%s\t%08x\n", kEndLine, crc32Update(0, text.data(), text.size()));
        text += end;
        std::fwrite(text.data(), 1, text.size(), f);
    } else {
        std::fprintf(f, "#MorvatelCommandLine: %s\n", cmdline.c_str());
        std::fprintf(f,
                     "LIBRARY\tUNPAIRED_READS_EXAMINED\tREAD_PAIRS_EXAMINED\tSECONDARY_OR_SUPPLEMENTARY_RDS\t"
                     "UNMAPPED_READS\tUNPAIRED_READ_DUPLICATES\tREAD_PAIR_DUPLICATES\tREAD_PAIR_OPTICAL_DUPLICATES\t"
                     "PERCENT_DUPLICATION\tESTIMATED_LIBRARY_SIZE\n");
        for (size_t i = 0; i < counters.size(); ++i) {
            const LibraryCounters& c = counters[i];
            // The conditional yields a temporary string, which the const reference keeps alive
            // until the end of the iteration.
            const std::string& lib = i < libraries.size() ? libraries[i] : std::string();
            // Both counters hold reads, two to a pair, so they are halved; an odd count rounds
            // down, 181 reads giving 90 pairs.
            const int64_t pairs = (int64_t)((uint64_t)counterOf(c, "paired") >> 1);
            const int64_t dupPairs = (int64_t)((uint64_t)counterOf(c, "duped_paired") >> 1);
            const int64_t size = estimateLibrarySize(pairs, counterOf(c, "optical_dup"), dupPairs);
            std::fprintf(f, "%s\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%ld\t%f\t%lld\n", lib.empty() ? "Unknown Library" : lib.c_str(),
                         (long)counterOf(c, "unpaired"), (long)pairs, (long)counterOf(c, "secondary_supplementary"),
                         (long)counterOf(c, "unmapped"), (long)counterOf(c, "duped_unpaired"), (long)dupPairs,
                         (long)counterOf(c, "optical_dup"), percentDuplication(c), (long long)size);
            // A positive size implies at least one unique pair, so the division by u below is
            // defined.
            if (counters.size() == 1 && size > 0) {
                const double s = (double)size, p = (double)pairs, u = (double)(pairs - dupPairs);
                std::fprintf(f, "\n#HISTOGRAM\nBIN\tVALUE\n");
                // Each value is the expected number of unique pairs at k times the present
                // sequencing, relative to the unique pairs found now. With size 215, 100 pairs and
                // 80 unique, k = 1 gives about 1.0 and k = 2 about 1.63.
                for (int k = 1; k <= 100; ++k)
                    std::fprintf(f, "%.1f\t%f\n", (double)k, s * (1 - std::exp(-p * k / s)) / u);
            }
        }
    }
    checkedCommit(out, "Twinmark", path);
}

void readPartialMetricsFile(const std::string& path, std::vector<LibraryCounters>& counters,
                            std::vector<std::string>& libraries, PartCoverage* coverage) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::invalid_argument("Twinmark: cannot open file " + path + ", " + std::strerror(errno));
    std::string whole((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) throw std::invalid_argument("Twinmark: cannot read file " + path);
    // Tested before the end line, which a finished table lacks too, so that the user gets this
    // message and not the one about a file cut short.
    if (whole.find("\nLIBRARY\tUNPAIRED_READS_EXAMINED\t") != std::string::npos)
        throw std::invalid_argument("Twinmark: " + path +
                                    " is a finished metrics file, not a partial one: --merge takes the partial metrics "
                                    "files that runs with --shard write");
    // The last line holds the CRC of everything before it: a file cut short or changed is refused
    // rather than added up as if it held a whole shard's counts.
    const size_t endAt = whole.rfind(std::string(kEndLine) + "\t");
    if (endAt == std::string::npos || (endAt > 0 && whole[endAt - 1] != '\n'))
        throw std::invalid_argument("Twinmark: partial metrics file " + path +
                                    " ends before its end line: it was cut short (or written by an older version)");
    char* stop = nullptr;
    const std::string endLine = whole.substr(endAt + std::strlen(kEndLine) + 1);
    const unsigned long crc = std::strtoul(endLine.c_str(), &stop, 16);
    // After the tag and tab exactly eight hex digits and a newline may follow, so text appended
    // behind the end line is refused as well. The checksum covers the bytes up to endAt, the same
    // ones the writer hashed.
    if (endLine.size() != 9 || stop != endLine.c_str() + 8 || *stop != '\n' ||
        crc != crc32Update(0, whole.data(), endAt))
        throw std::invalid_argument("Twinmark: partial metrics file " + path +
                                    " is damaged: its content does not match the checksum of its end line");
    // Names, rows and coverage are gathered in locals first, so a file that fails a check below
    // leaves the caller's counters and libraries as they were.
    std::istringstream lines(whole.substr(0, endAt));
    std::vector<std::string> names;
    std::vector<std::pair<int, std::pair<std::string, int64_t>>> rows;
    PartCoverage covered;
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, 8, "#LIBRARY") == 0) {
            std::istringstream ws(line.substr(8));
            std::string word;
            ws >> word;
            names.push_back(word);
            continue;
        }
        // Has to precede the general '#' test below, which would silently drop these lines. The
        // contig is read up to the tab, the two numbers after it as integers.
        if (line.compare(0, std::strlen(kShardLine) + 1, std::string(kShardLine) + "\t") == 0) {
            std::istringstream ws(line.substr(std::strlen(kShardLine) + 1));
            std::string contig;
            long long start = 0, end = 0;
            if (!std::getline(ws, contig, '\t') || !(ws >> start >> end))
                throw std::invalid_argument("Twinmark: cannot read file " + path);
            covered.add(contig, start, end);
            continue;
        }
        // An empty line is not skipped: it fails to parse as a counter row and the file is
        // refused.
        if (!line.empty() && line[0] == '#') continue;
        std::istringstream ls(line);
        long long lib;
        std::string counter;
        long long count;
        if (!(ls >> lib >> counter >> count)) throw std::invalid_argument("Twinmark: cannot read file " + path);
        // Needs the #LIBRARY lines ahead of the counter rows, as the writer puts them.
        if (lib < 0 || lib >= (long long)names.size())
            throw std::invalid_argument("Twinmark: library " + std::to_string(lib) + " of file " + path +
                                        " has no #LIBRARY line");
        rows.push_back({(int)lib, {counter, (int64_t)count}});
    }
    // Counters are added by library number: parts that number their libraries otherwise would
    // add one library's counts to another's.
    if (!libraries.empty() && !names.empty() && names != libraries)
        throw std::invalid_argument("Twinmark: partial metrics file " + path +
                                    " names other libraries than the first part (a part of another run?)");
    for (const auto& [lib, entry] : rows) {
        if ((size_t)lib >= counters.size()) counters.resize((size_t)lib + 1);
        counters[(size_t)lib][entry.first] += entry.second;
    }
    if (libraries.empty()) libraries = names;
    // Replaces what coverage held instead of adding to it, so a caller reading several parts has
    // to combine the stretches itself.
    if (coverage) *coverage = std::move(covered);
}
