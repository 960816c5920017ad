/*
 * Appending a part here is a line-by-line rewrite instead of a copy of blocks: the inherited merge
 * calls copy, which parses the part's records and deals their columns out to the main output and
 * the group writers. open builds smgrps, the table from sample position to group that writeHeader
 * and copy read, so it has to run first. The group writers are kept on the main writer's contig
 * and index each record under the same interval. close finishes the outputs and empties the
 * tables.
 */
#include "readdata/vcf/vcf_split_writer.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_header.h"

VCFSplitWriter::VCFSplitWriter(const std::string& n) : GVCFWriter(n) {}

void VCFSplitWriter::open(const char* p, const std::map<std::string, std::vector<int>>& groups) {
    VCFWriter::open(p);
    int g = 0;
    for (const auto& [groupPath, positions] : groups) {
        auto w = std::make_unique<VCFWriter>(name);
        w->open(groupPath.c_str());
        writers.push_back(std::move(w));
        int last = -1;
        for (int k : positions) {
            if (k < 0) continue;
            // Positions that no group names stay -1. One named by two groups ends up with the
            // later group in map order.
            if ((int)smgrps.size() < k + 1) smgrps.resize(k + 1, -1);
            smgrps[k] = g;
            last = std::max(last, k);
        }
        // The mark shares the int with the group number, so readers mask it off: group 1's last
        // sample holds 0x40000001.
        if (last >= 0) smgrps[last] |= kLastOfGroup;
        paths.push_back(groupPath);
        ++g;
    }
    recid = 0;
}

void VCFSplitWriter::writeHeader(VCFHeader* header) {
    VCFHeader main = *header;
    main.samples.clear();
    VCFWriter::writeHeader(&main);
    for (size_t i = 0; i < writers.size(); ++i) {
        VCFHeader h = *header;
        h.samples.clear();
        // Names are taken in header order, the order in which copy appends the sample columns, so
        // names and columns line up.
        for (size_t k = 0; k < header->samples.size() && k < smgrps.size(); ++k)
            if ((smgrps[k] & ~kLastOfGroup) == (int)i && smgrps[k] >= 0) h.samples.push_back(header->samples[k]);
        writers[i]->writeHeader(&h);
    }
}

void VCFSplitWriter::setThreadCoop(thread_coop* coop) {
    // Group writers exist only after open; an earlier call would reach none of them.
    for (auto& w : writers) w->setThreadCoop(coop);
    VCFWriter::setThreadCoop(coop);
}

void VCFSplitWriter::close() {
    VCFWriter::close();
    // Each group writer ends its contig (kept only with records) and writes its own index.
    for (auto& w : writers) w->close();
    // open appends to these lists, so leftovers would shift the group numbers of a second open,
    // which start at 0 again.
    writers.clear();
    paths.clear();
    smgrps.clear();
}

namespace {

// One whole line of the part into line (LF kept): 1, 0 at the end of the range, -1 on an error.
int readLine(IOHandle* in, std::string& line) {
    line.clear();
    char buf[65536];
    for (;;) {
        ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0) return -1;
        // Text cut off before its newline still returns 1; the caller detects it by the missing
        // LF.
        if (n == 0) return in->error() ? -1 : line.empty() ? 0 : 1;
        line.append(buf, (size_t)n);
        if (buf[n - 1] == '\n') return 1;
    }
}

// The value of an "END=" key of INFO; -1 when absent or invalid.
long infoEnd(const std::string& info) {
    // Matches only at the start of an entry: "CIEND=5;END=120" gives 120, not 5.
    for (size_t p = 0; p < info.size();) {
        if (info.compare(p, 4, "END=") == 0) {
            char* e;
            long v = std::strtol(info.c_str() + p + 4, &e, 10);
            return e != info.c_str() + p + 4 && (*e == 0 || *e == ';') ? v : -1;
        }
        size_t q = info.find(';', p);
        if (q == std::string::npos) break;
        p = q + 1;
    }
    return -1;
}

}  // namespace

void VCFSplitWriter::copy(IOHandle* part, GenomeIndex::ContigIndex* ci) {
    // Every group writer follows the main writer's contig.
    for (auto& w : writers) {
        if (w->current && w->current->name == ci->name) continue;
        if (w->current) {
            // Index entries still queued must reach the contig index before it is finished or
            // dropped.
            w->cache.flush();
            if (w->current->count > 0) {
                w->current->finish();
                w->index->addContigIndex(std::move(w->current));
            } else {
                w->current.reset();
            }
        }
        w->beginContig(ci->name.c_str());
    }
    // Each problem is printed on its own line; one exception ends the copy afterwards.
    auto report = [](const std::string& message) { std::fputs(message.c_str(), stderr); };
    bool failed = false;
    if (part->seek(ci->startOffset, SEEK_SET) < 0) failed = true;
    std::string line, mainLine;
    std::vector<std::string> groupOut(writers.size());
    // The range holds exactly ci->count records (comment lines aside).
    for (int taken = 0; !failed && taken < ci->count;) {
        const int st = readLine(part, line);
        // The status is tested first because back() on an empty line is undefined.
        if (st <= 0 || line.back() != '\n') {
            report(err_fmt("%s: Failed to read from temp file, %s\n", name.c_str(),
                           st < 0 && part->error() ? part->strerror() : "truncated"));
            failed = true;
            break;
        }
        if (line[0] == '#') {
            // Comment lines go to the main file only and use up no RECID.
            out->write(line.data(), line.size());
            continue;
        }
        line.pop_back();
        ++taken;
        std::vector<std::string> f;
        for (size_t a = 0, t;; a = t + 1) {
            t = line.find('\t', a);
            f.push_back(line.substr(a, t == std::string::npos ? t : t - a));
            if (t == std::string::npos) break;
        }
        if (f.size() < 2) {
            report(err_fmt("%s: corrupted temp file, no POS column at record %" PRId64 "\n", name.c_str(), recid));
            failed = true;
            break;
        }
        char* e;
        const long pos = std::strtol(f[1].c_str(), &e, 10);
        // Requiring pos >= 1 keeps pos - 1 from wrapping when it is cast to unsigned below.
        if (e == f[1].c_str() || *e || f.size() < 3 || pos < 1) {
            report(err_fmt("%s: corrupted temp file, invalid POS column at record %" PRId64 "\n", name.c_str(), recid));
            failed = true;
            break;
        }
        while (f.size() < 8) f.push_back(".");
        char rid[64];
        std::snprintf(rid, sizeof rid, "RECID=%" PRId64, recid);
        mainLine = f[0] + "\t" + f[1];
        for (int c = 2; c < 7; ++c) mainLine += "\t" + f[c];
        mainLine += "\t";
        mainLine += rid;
        // A missing INFO is replaced, not extended: "." becomes "RECID=7", "DP=30" becomes
        // "RECID=7;DP=30".
        if (f[7] != ".") mainLine += ";" + f[7];
        mainLine += "\n";
        for (size_t g = 0; g < writers.size(); ++g) {
            groupOut[g] = f[0] + "\t" + f[1] + "\t.\t.\t.\t.\t.\t" + rid;
            if (f.size() > 8) groupOut[g] += "\t" + f[8];
        }
        // Samples start at column 9, so f[10] is sample 1. A sample without a group is written
        // nowhere.
        for (size_t k = 9; k < f.size(); ++k) {
            const size_t s = k - 9;
            if (s >= smgrps.size() || smgrps[s] < 0) continue;
            groupOut[smgrps[s] & ~kLastOfGroup] += "\t" + f[k];
        }
        long end = infoEnd(f[7]);
        // Without END the record spans its REF: POS 100 with "ACG" gives end 102, indexed as 99 to
        // 102.
        if (end < 0) end = pos + (long)f[3].size() - 1;
        out->write(mainLine.data(), mainLine.size());
        // add takes the output's current offset, so it must follow the write to record where this
        // record ends.
        cache.add((uint32_t)(pos - 1), (uint32_t)end);
        for (size_t g = 0; g < writers.size(); ++g) {
            groupOut[g] += "\n";
            writers[g]->out->write(groupOut[g].data(), groupOut[g].size());
            writers[g]->cache.add((uint32_t)(pos - 1), (uint32_t)end);
        }
        ++recid;
    }
    // The writes above go unchecked; the handles' error state is examined once per part.
    for (size_t g = 0; g < writers.size(); ++g)
        if (writers[g]->out->error()) {
            report(err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(), paths[g].c_str(), writers[g]->out->strerror()));
            failed = true;
        }
    if (out->error()) {
        report(err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
        failed = true;
    }
    if (failed) throw std::runtime_error(err_fmt("%s: Error splitting output", name.c_str()));
}
