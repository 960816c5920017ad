/*
 * Writes segments as a tab-separated table and reads such a table back onto a list of targets.
 * Writing goes contig by contig in the order the caller gives, one sample after another under a
 * single header. Reading hands each row the next Num_Probes targets and checks its contig and
 * bounds against them. A table can therefore be read back only for one sample and only if its rows
 * follow the order of the targets without gaps.
 */
#include "algo/cnv/segment_table.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <stdexcept>

#include "algo/cnv/cnv_text.h"
#include "base/err_fmt.h"

namespace {
void writeRows(FILE* f, const Segments& segs, const char* sampleName, const std::vector<std::string>& contigs) {
    // The first run of each contig in the list; a later run of the same contig is not written.
    std::map<std::string, size_t> firstOf;
    // Compared by text, since equal contig names may sit at different addresses.
    const char* previous = nullptr;
    for (size_t i = 0; i < segs.segments.size(); ++i) {
        const Subsegment& s = *segs.segments[i];
        if (s.count <= 0) continue;
        const char* c = segs.targets[s.start]->contig;
        // emplace does not replace an existing entry, which is what keeps the first run.
        if (!previous || std::strcmp(previous, c) != 0) firstOf.emplace(c, i);
        previous = c;
    }
    for (const std::string& contig : contigs) {
        auto it = firstOf.find(contig);
        if (it == firstOf.end()) continue;
        for (size_t i = it->second; i < segs.segments.size(); ++i) {
            const Subsegment& s = *segs.segments[i];
            if (s.count <= 0 || contig != segs.targets[s.start]->contig) break;
            const NamedInterval* a = segs.targets[s.start];
            const NamedInterval* b = segs.targets[s.end - 1];
            // Targets are 0-based and half-open, the table 1-based and inclusive: 99 to 200 is
            // written as 100 and 200. %f keeps six decimals, so a mean read back is rounded.
            std::fprintf(f, "%s\t%s\t%d\t%d\t%d\t%f\t%s\n", sampleName, a->contig, (int)a->start + 1, (int)b->end,
                         s.count, s.mean, s.call > 0 ? "+" : s.call < 0 ? "-" : "0");
        }
    }
}

const char* const kHeader = "Sample\tChromosome\tStart\tEnd\tNum_Probes\tSegment_Mean\tSegment_Call\n";
}  // namespace

void writeSegmentTable(const Segments& segs, const char* path, const char* sampleName,
                       const std::vector<std::string>& contigs) {
    writeSegmentTable(std::vector<SampleSegments>{{&segs, sampleName}}, path, contigs);
}

void writeSegmentTable(const std::vector<SampleSegments>& samples, const char* path,
                       const std::vector<std::string>& contigs) {
    CnvTextFile out(path);
    std::fputs(kHeader, out.get());
    for (const SampleSegments& s : samples) writeRows(out.get(), *s.segs, s.sampleName, contigs);
    out.close();
}

namespace {
// Also takes off the carriage return of a CRLF line. Tabs at the ends go too, so a row whose last
// field is empty comes out short and fails the field count.
std::string strip(const std::string& s) {
    const char* ws = " \t\r\n\v\f";
    const size_t a = s.find_first_not_of(ws);
    if (a == std::string::npos) return "";
    return s.substr(a, s.find_last_not_of(ws) - a + 1);
}

// Keeps empty fields and returns at least one: an empty line gives one empty field, which the
// reader rejects because it wants seven.
std::vector<std::string> splitTabs(const std::string& s) {
    std::vector<std::string> out;
    size_t from = 0;
    while (true) {
        const size_t tab = s.find('\t', from);
        out.push_back(s.substr(from, tab == std::string::npos ? std::string::npos : tab - from));
        if (tab == std::string::npos) return out;
        from = tab + 1;
    }
}
}  // namespace

std::unique_ptr<Segments> readSegmentTable(const std::string& sampleName, const char* path,
                                           const std::vector<NamedInterval*>& targets, const double* signal) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        // Saved at once, before another call can change errno; a failed open that leaves it at 0
        // is reported as a missing file.
        const int err = errno;
        throw std::invalid_argument(err_fmt("Failed to open file segment file. %s: %s\n", path,
                                            std::strerror(err ? err : ENOENT)));
    }
    auto segs = std::make_unique<Segments>(targets, signal);
    const long n = static_cast<long>(targets.size());
    // Number of targets already taken by earlier rows, and so the index of the first target of the
    // next row.
    long k = 0;
    std::string line;
    long lineNo = 0;
    while (std::getline(in, line)) {
        ++lineNo;
        if (line.rfind("#", 0) == 0 || line.rfind("Sample", 0) == 0) continue;
        const std::vector<std::string> f = splitTabs(strip(line));
        if (f.size() != 7)
            throw std::runtime_error(err_fmt("CNV result file %s is ill-formed: line %ld has %zu fields, not 7.\n", path,
                                             lineNo, f.size()));
        if (f[0] != sampleName)
            throw std::runtime_error(err_fmt("Sample name of the CNV result file does not match. %s line %ld names %s, "
                                             "not %s.\n",
                                             path, lineNo, f[0].c_str(), sampleName.c_str()));
        // Back to the 0-based start of the targets: 100 in the table is compared as 99. The end is
        // the same number in both forms.
        const unsigned long start = std::strtoul(f[2].c_str(), nullptr, 0) - 1;
        const unsigned long end = std::strtoul(f[3].c_str(), nullptr, 0);
        // strtol leaves errno alone on success, so an ERANGE left by an earlier call would
        // otherwise reject a good count.
        errno = 0;
        const long probes = std::strtol(f[4].c_str(), nullptr, 10);
        // A count that points at targets that do not exist cannot be matched against the list.
        if (probes <= 0 || errno == ERANGE || probes > n - k)
            throw std::runtime_error(err_fmt("CNV: %s line %ld: Num_Probes %s does not fit the %ld targets left.\n", path,
                                             lineNo, f[4].c_str(), n - k));
        // The check above leaves probes between 1 and n - k, so both indexes are in range: with 10
        // targets and k = 7, at most 3 probes fit and the last is targets[9].
        const NamedInterval* first = targets[k];
        const NamedInterval* last = targets[k + probes - 1];
        if (f[1] != first->contig || start != first->start || end != last->end)
            throw std::runtime_error(err_fmt("Interval list contig/start/end locus does not match those in the CNV result "
                                             "file. %s line %ld.\n",
                                             path, lineNo));
        // The segment is given the address of the Segments object, which stays the same when the
        // unique_ptr is returned.
        auto s = std::make_unique<Subsegment>(f[1], static_cast<int>(k), static_cast<int>(k + probes), segs.get());
        s->call = f[6] == "+" ? 1 : f[6] == "-" ? -1 : 0;
        // Call and mean are taken from the row, not computed again from signal.
        s->mean = static_cast<float>(std::strtod(f[5].c_str(), nullptr));
        segs->segments.push_back(std::move(s));
        k += probes;
    }
    // getline stops in the same way at the end of the file and on a read error; only bad() tells a
    // truncated read from a complete one.
    if (in.bad()) throw std::runtime_error(err_fmt("CNV: Failed to read file %s: %s\n", path, std::strerror(errno)));
    return segs;
}
