#include "algo/zadu/RUzozo/vantor_merge.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>

#include "algo/algo.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/io/bgzf_handle.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/locus.h"
#include "readdata/vcf/gvcf_writer.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_line_record.h"
#include "readdata/vcf/vcf_merge.h"
#include "readdata/vcf/vcf_part_span.h"
#include "readdata/vcf/vcf_writer.h"

void mergeSmallVariantParts(const std::string& name, const std::string& output, const std::vector<std::string>& parts) {
    // Appending copies whole contig ranges of each part: parts out of order would give an unsorted
    // file whose index answers wrongly, and overlapping parts would repeat records.
    checkVcfPartOrder(name, parts);
    GVCFWriter writer(name);
    writer.open(output.c_str());
    try {
        for (const std::string& p : parts) writer.merge(p.c_str());
        writer.close();
    } catch (...) {
        writer.abandon();
        throw;
    }
}

void mergeFirstPassParts(const std::string& name, const std::string& output, const std::vector<std::string>& parts) {
    if (parts.empty()) throw std::invalid_argument(name + ": no partial files for merge");
    VCFHeader header;
    readVcfHeader(parts[0].c_str(), &header);
    const std::map<std::string, std::vector<Contig>> groups = header.getContigs();
    std::fprintf(stderr, "hdr contig set size %d\n", (int)groups.size());
    if (groups.empty() || groups.begin()->second.empty())
        throw std::invalid_argument(name + ": partial file " + parts[0] +
                                    " has no contig lines in its header: the genome order of the merge comes from them");
    mergeVcfFiles("Vantor", &groups.begin()->second, parts, output.c_str(), nullptr, 1, nullptr);
}

namespace {

// The first INFO item `key` (as "KEY=" or a flag "KEY"), or null: a key must start an item, so
// that "CIEND=" is never found inside another key's name or value.
const char* infoItem(const char* info, const char* key) {
    const size_t n = std::strlen(key);
    for (const char* p = info; *p;) {
        if (std::strncmp(p, key, n) == 0 && (p[n] == 0 || p[n] == ';' || key[n - 1] == '=')) return p;
        const char* semi = std::strchr(p, ';');
        if (!semi) break;
        p = semi + 1;
    }
    return nullptr;
}

}  // namespace

SvMask svMaskOf(int64_t start, int64_t end, const char* info, int maskExt) {
    int64_t s = start, e = end;
    if (infoItem(info, "IMPRECISE")) {
        if (const char* p = infoItem(info, "CIPOS=")) s = std::max<int64_t>(0, s + std::strtol(p + 6, nullptr, 10));
        if (const char* p = infoItem(info, "CIEND=")) {
            const char* comma = std::strchr(p, ',');
            const char* semi = std::strchr(p, ';');
            if (comma && (!semi || comma < semi)) e = std::max<int64_t>(0, e + std::strtol(comma + 1, nullptr, 10));
        }
    }
    return SvMask{s > maskExt ? s - maskExt : 0, e + maskExt};
}

namespace {

// One data line: the columns a merge needs, parsed from a scratch copy (the parse writes NULs).
struct ParsedLine {
    int contig = -1;
    int64_t start = 0, end = 0;
    bool passing = false;
    SvMask mask;
};

class LineParser {
public:
    LineParser(const std::string& name, const std::string& file, const VcfContigMap& contigs)
        : name(name), file(file), contigs(contigs) {}

    ParsedLine parse(const char* text, size_t len, long lineNumber, bool sv, int maskExt) {
        size_t n = len;
        while (n > 0 && (text[n - 1] == '\n' || text[n - 1] == '\r')) --n;
        scratch.assign(text, n);
        VCFCache::Event e;
        if (e.parse(scratch.data()) != 0)
            throw std::runtime_error(err_fmt("%s: Invalid record at line %ld of file %s\n", name.c_str(), lineNumber,
                                             file.c_str()));
        ParsedLine r;
        auto it = contigs.find(std::string_view(e.line));
        if (it == contigs.end())
            throw std::runtime_error(err_fmt("%s: The record at line %ld of file %s is on contig %s, which the "
                                             "reference lacks\n",
                                             name.c_str(), lineNumber, file.c_str(), e.line));
        r.contig = it->second;
        r.start = (int64_t)e.pos;
        // An index entry covers at least the record's own position.
        r.end = std::max<int64_t>((int64_t)e.end, r.start + 1);
        if (sv) {
            const char* f = e.FILTER();
            r.passing = std::strcmp(f, ".") == 0 || std::strcmp(f, "PASS") == 0;
            r.mask = svMaskOf(r.start, r.end, e.INFO(), maskExt);
        }
        return r;
    }

private:
    const std::string& name;
    const std::string& file;
    const VcfContigMap& contigs;
    std::string scratch;
};

struct SvRecord {
    std::string text;
    ParsedLine at;
};

IOHandle* openInput(const std::string& path) {
    IOHandle* in = IOHandle::create_gz(path.c_str(), "r");
    if (!in) throw std::runtime_error("Failed to open file " + path + ", " + IOHandle::openErrorText(errno));
    return in;
}

void readHeader(const std::string& name, const std::string& path, IOHandle* in, VCFHeader& header) {
    if (!header.read(in) || in->error())
        throw std::runtime_error(err_fmt("%s: Failed to read the VCF header of file %s%s%s\n", name.c_str(),
                                         path.c_str(), in->error() ? ", " : "", in->error() ? in->strerror() : ""));
}

[[noreturn]] void readFailure(const std::string& name, const std::string& path, IOHandle* in) {
    throw std::runtime_error(err_fmt("%s: Failed to read file %s, %s\n", name.c_str(), path.c_str(), in->strerror()));
}

// Every data line of the SV VCF, each whole line read through one bounded buffer; the kept
// records sorted by contig and start (stable, so equal starts keep their file order).
std::vector<SvRecord> readSvRecords(const VantorCallMerge& m, IOHandle* in, const VcfContigMap& contigs,
                                    VantorCallMergeCounts& counts) {
    std::vector<SvRecord> records;
    LineParser parser(m.name, m.svVcf, contigs);
    std::vector<char> buf((size_t)kMaxSvLine + 1);
    long lineNumber = 0;
    for (;;) {
        const ssize_t n = in->read_until(buf.data(), (size_t)kMaxSvLine, '\n');
        if (n < 0) readFailure(m.name, m.svVcf, in);
        if (n == 0) break;
        ++lineNumber;
        if (n == kMaxSvLine && buf[(size_t)n - 1] != '\n') {
            // Never cut: a cut line would leave half a record in the output.
            throw std::runtime_error(err_fmt("%s: A line of file %s is longer than %ld bytes (after %ld lines)\n",
                                             m.name.c_str(), m.svVcf.c_str(), kMaxSvLine, lineNumber - 1));
        }
        if (buf[0] == '#') continue;  // header lines are read already; a stray one is not a record
        if (n == 1) continue;         // an empty line
        ParsedLine at = parser.parse(buf.data(), (size_t)n, lineNumber, true, m.maskExt);
        if (!at.passing) {
            ++counts.svsDropped;
            continue;
        }
        SvRecord r{std::string(buf.data(), (size_t)n), at};
        if (r.text.back() != '\n') r.text += '\n';  // a last line without its newline
        records.push_back(std::move(r));
    }
    std::stable_sort(records.begin(), records.end(), [](const SvRecord& a, const SvRecord& b) {
        return a.at.contig != b.at.contig ? a.at.contig < b.at.contig : a.at.start < b.at.start;
    });
    return records;
}

// The union of the kept SV masks, as disjoint intervals in genome order: a small variant is
// masked when it overlaps any SV's mask, however the SVs nest.
struct MaskSet {
    struct Span {
        int contig;
        int64_t start, end;
    };
    std::vector<Span> spans;
    size_t next = 0;  // the first span that can still meet a record (records come in order)

    explicit MaskSet(const std::vector<SvRecord>& svs) {
        for (const SvRecord& r : svs) spans.push_back({r.at.contig, r.at.mask.start, r.at.mask.end});
        std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
            return a.contig != b.contig ? a.contig < b.contig : a.start < b.start;
        });
        size_t k = 0;
        for (size_t i = 0; i < spans.size(); ++i) {
            if (k > 0 && spans[k - 1].contig == spans[i].contig && spans[i].start <= spans[k - 1].end)
                spans[k - 1].end = std::max(spans[k - 1].end, spans[i].end);
            else
                spans[k++] = spans[i];
        }
        spans.resize(k);
    }

    bool masks(const ParsedLine& v) {
        while (next < spans.size() &&
               (spans[next].contig < v.contig || (spans[next].contig == v.contig && spans[next].end <= v.start)))
            ++next;
        return next < spans.size() && spans[next].contig == v.contig && spans[next].start < v.end;
    }
};

// The output and its index, one contig section at a time.
class CallWriter {
public:
    CallWriter(const VantorCallMerge& m, VCFWriter& w) : m(m), w(w) {}

    void write(const char* text, size_t len, const ParsedLine& at) {
        if (at.contig != contig) {
            endSection();
            w.beginContig((*m.contigs)[(size_t)at.contig].name);
            contig = at.contig;
        }
        if (w.out->write(text, len) != (ssize_t)len)
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", m.name.c_str(), m.output.c_str(),
                                             w.out->strerror()));
        const int64_t end = std::min<int64_t>(at.end, (int64_t)LOCUS_END);
        w.cache.add((uint32_t)at.start, (uint32_t)end);
    }

    void endSection() {
        if (contig < 0) return;
        VCFWriter::Result r;
        w.endContig(&r);
        if (r.ci->count > 0) w.index->addContigIndex(std::move(r.ci));
        contig = -1;
    }

private:
    const VantorCallMerge& m;
    VCFWriter& w;
    int contig = -1;
};

VCFHeader mergedHeader(const VantorCallMerge& m, IOHandle* small, IOHandle* sv) {
    VCFHeader header, svHeader;
    readHeader(m.name, m.smallVariantVcf, small, header);
    readHeader(m.name, m.svVcf, sv, svHeader);
    // The SV records keep their own columns; the output's samples are the small variants'.
    svHeader.samples.clear();
    std::vector<int> unused;
    if (!header.merge(svHeader, unused))
        throw std::runtime_error(err_fmt("%s: File %s names a contig that the header of file %s lacks\n",
                                         m.name.c_str(), m.svVcf.c_str(), m.smallVariantVcf.c_str()));
    return header;
}

void mergeInto(const VantorCallMerge& m, VCFWriter& w, VantorCallMergeCounts& counts) {
    std::unique_ptr<IOHandle> small(openInput(m.smallVariantVcf));
    std::unique_ptr<IOHandle> sv(openInput(m.svVcf));
    // The small variants are the bulk of the input: their blocks inflate on the pool meanwhile.
    if (auto* bgzf = dynamic_cast<BGZFHandle*>(small.get()); bgzf && m.coop) bgzf->setReadAhead(m.coop);
    VCFHeader header = mergedHeader(m, small.get(), sv.get());
    const VcfContigMap contigs = makeVcfContigMap(*m.contigs);
    std::vector<SvRecord> svs = readSvRecords(m, sv.get(), contigs, counts);
    MaskSet masks(svs);

    w.open(m.output.c_str());
    if (m.coop) w.setThreadCoop(m.coop);
    w.index->setContigs(*m.contigs);
    w.writeHeader(&header);
    CallWriter out(m, w);

    size_t nextSv = 0;
    auto writeSvsBefore = [&](const ParsedLine* v) {
        // At one contig and start the SV goes first.
        for (; nextSv < svs.size(); ++nextSv) {
            const ParsedLine& s = svs[nextSv].at;
            if (v && (v->contig < s.contig || (v->contig == s.contig && v->start < s.start))) break;
            out.write(svs[nextSv].text.data(), svs[nextSv].text.size(), s);
            ++counts.svs;
        }
    };
    LineParser parser(m.name, m.smallVariantVcf, contigs);
    std::vector<char> line;
    long lineNumber = 0;
    ParsedLine last;
    for (;;) {
        const long n = readWholeLine(small.get(), line);
        if (n < 0) readFailure(m.name, m.smallVariantVcf, small.get());
        if (n == 0) break;
        ++lineNumber;
        if (line[0] == '#' || n == 1) continue;
        ParsedLine v = parser.parse(line.data(), (size_t)n, lineNumber, false, 0);
        if (v.contig < last.contig || (v.contig == last.contig && v.start < last.start))
            throw std::runtime_error(err_fmt("%s: File %s is not sorted: line %ld comes before the line above it in "
                                             "genome order\n",
                                             m.name.c_str(), m.smallVariantVcf.c_str(), lineNumber));
        last = v;
        writeSvsBefore(&v);
        if (m.maskExt != 0 && masks.masks(v)) {
            ++counts.masked;
            continue;
        }
        if (line[(size_t)n - 1] != '\n') {
            line.resize((size_t)n + 2);
            line[(size_t)n] = '\n';
            line[(size_t)n + 1] = 0;
            out.write(line.data(), (size_t)n + 1, v);
        } else {
            out.write(line.data(), (size_t)n, v);
        }
        ++counts.smallVariants;
    }
    writeSvsBefore(nullptr);
    out.endSection();
    w.close();
}

}  // namespace

VantorCallMergeCounts mergeVantorCalls(const VantorCallMerge& m) {
    if (!m.contigs) throw std::invalid_argument(m.name + ": the final merge needs the reference contigs");
    // A write past the file-size limit must fail with a message, not kill the process.
    ignoreFileSizeSignal();
    VantorCallMergeCounts counts;
    VCFWriter writer(m.name);
    try {
        mergeInto(m, writer, counts);
    } catch (...) {
        abandonVcfWriter(writer);
        throw;
    }
    return counts;
}

VantorTempFiles::VantorTempFiles(std::string name, std::string tempdir, bool keep)
    : name_(std::move(name)), tempdir_(std::move(tempdir)), keep_(keep) {}

VantorTempFiles::~VantorTempFiles() { finish(); }

std::vector<std::string> VantorTempFiles::companionsOf(const std::string& path) {
    auto endsWith = [&](const char* s) {
        const size_t n = std::strlen(s);
        return path.size() >= n && path.compare(path.size() - n, n, s) == 0;
    };
    if (endsWith(".bam")) return {path + ".bai"};
    if (endsWith(".cram")) return {path + ".crai", path + ".bai"};
    if (endsWith(".vcf") || endsWith(".gvcf")) return {path + ".idx"};
    if (endsWith(".gz")) return {path + ".tbi"};
    return {};
}

std::string VantorTempFiles::makeTemp(const std::string& file, int suffixLength) {
    std::string path = Algo::tempfile(tempdir_, file, suffixLength);
    adopt(path);
    return path;
}

void VantorTempFiles::adopt(const std::string& path) {
    if (path.empty() || std::find(files_.begin(), files_.end(), path) != files_.end()) return;
    files_.push_back(path);
    // The index a writer publishes beside a registered temporary file is then one as well: it is
    // put in place at once, and removed with the file by a run that fails.
    for (const std::string& c : companionsOf(path)) TempFiles::add(c);
}

void VantorTempFiles::finish() {
    if (finished_) return;
    finished_ = true;
    for (const std::string& f : files_) {
        std::vector<std::string> names = {f};
        for (const std::string& c : companionsOf(f)) names.push_back(c);
        if (keep_) {
            std::fprintf(stderr, "%s: temporary file %s kept\n", name_.c_str(), f.c_str());
            for (const std::string& n : names) TempFiles::release(n);
        } else {
            for (const std::string& n : names) TempFiles::remove(n);
        }
    }
}
