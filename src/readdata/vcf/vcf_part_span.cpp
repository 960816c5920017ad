#include "readdata/vcf/vcf_part_span.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/err_fmt.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_line_record.h"

namespace {

// The POS of a data line: its second column.
int64_t linePos(const std::string& name, const char* file, const char* text) {
    const char* tab = std::strchr(text, '\t');
    char* end = nullptr;
    const long long v = tab ? std::strtoll(tab + 1, &end, 10) : 0;
    if (!tab || end == tab + 1 || *end != '\t' || v < 1)
        throw std::runtime_error(err_fmt("%s: Corrupted vcf file %s: a record without a position\n", name.c_str(),
                                         file));
    return v;
}

// The POS of the last data line in [from, stop).
int64_t lastPosFrom(const std::string& name, const char* file, IOHandle* in, off_t from, off_t stop) {
    if (in->seek(from, SEEK_SET) < 0)
        throw std::runtime_error(err_fmt("%s: Failed to read file %s, %s\n", name.c_str(), file, in->strerror()));
    std::vector<char> buf;
    int64_t last = -1;
    while (in->seek(0, SEEK_CUR) < stop) {
        const long n = readWholeLine(in, buf);
        if (n < 0)
            throw std::runtime_error(err_fmt("%s: Failed to read file %s, %s\n", name.c_str(), file, in->strerror()));
        if (n == 0) break;
        if (buf[0] != '#') last = linePos(name, file, buf.data());
    }
    return last;
}

}  // namespace

VcfPartSpan readVcfPartSpan(const std::string& name, const char* file) {
    GenomeIndex::Param param;
    param.format = "vcf";
    std::unique_ptr<GenomeIndex> index(GenomeIndex::create(file, param));
    if (!index->load(file))
        throw std::runtime_error(err_fmt("%s: Failed to load index for file %s\n", name.c_str(), file));
    std::unique_ptr<IOHandle> in(IOHandle::create_gz(file, "r"));
    if (!in) throw std::runtime_error(err_fmt("%s: Failed to open file %s, %s\n", name.c_str(), file, std::strerror(errno)));
    VcfPartSpan span;
    std::vector<char> buf;
    // The header's contig lines give the genome order; an index lists only the contigs its file
    // touched, in the file's order.
    long n;
    while ((n = readWholeLine(in.get(), buf)) > 0 && buf[0] == '#') {
        static const char kContig[] = "##contig=<ID=";
        if (std::strncmp(buf.data(), "##GVCFBlock", 11) == 0) span.referenceBlocks = true;
        // A slice's first contig opens with its head block line, right after the header.
        if (std::strncmp(buf.data(), "#FGQB\t", 6) == 0) span.slice = true;
        if (std::strncmp(buf.data(), kContig, sizeof kContig - 1) != 0) continue;
        const char* id = buf.data() + sizeof kContig - 1;
        span.contigs.emplace_back(id, std::strcspn(id, ",>\n"));
    }
    if (n < 0) throw std::runtime_error(err_fmt("%s: Failed to read file %s, %s\n", name.c_str(), file, in->strerror()));
    if (span.contigs.empty())
        for (const Contig& c : index->contigs) span.contigs.push_back(c.name);
    for (const Contig& c : std::vector<Contig>(index->contigs)) {
        GenomeIndex::ContigIndex* ci = index->getContigIndex(c.name);
        if (!ci) continue;
        if (ci->count > 0) {
            if (span.empty) {
                if (in->seek(ci->startOffset, SEEK_SET) < 0)
                    throw std::runtime_error(
                        err_fmt("%s: Failed to read file %s, %s\n", name.c_str(), file, in->strerror()));
                while ((n = readWholeLine(in.get(), buf)) > 0 && buf[0] == '#') {
                }
                if (n <= 0)
                    throw std::runtime_error(err_fmt("%s: Corrupted vcf file %s: its index names records of contig "
                                                     "%s that it does not hold\n",
                                                     name.c_str(), file, c.name));
                span.empty = false;
                span.firstContig = c.name;
                span.firstPos = linePos(name, file, buf.data());
            }
            // The chunks that can hold records reaching past s shrink as s grows: the largest s
            // that still has some gives the place from which the contig's last record is read.
            std::vector<std::pair<off_t, off_t>> chunks;
            uint32_t lo = 0, hi = 0x7fffffffu;
            while (lo < hi) {
                const uint32_t mid = lo + (hi - lo + 1) / 2;
                chunks.clear();
                if (ci->query(mid, 0x7fffffffu, chunks)) lo = mid;
                else hi = mid - 1;
            }
            chunks.clear();
            off_t from = ci->endOffset;
            if (ci->query(lo, 0x7fffffffu, chunks))
                for (const auto& ch : chunks) from = std::min(from, std::max(ch.first, ci->startOffset));
            if (from >= ci->endOffset) from = ci->startOffset;
            const int64_t last = lastPosFrom(name, file, in.get(), from, ci->endOffset);
            if (last < 0)
                throw std::runtime_error(err_fmt("%s: Corrupted vcf file %s: its index names records of contig %s "
                                                 "that it does not hold\n",
                                                 name.c_str(), file, c.name));
            span.lastContig = c.name;
            span.lastPos = last;
        }
        index->releaseContigIndex(ci);
    }
    return span;
}

// The parts of a sharded run hold disjoint stretches of the genome and must come in genome order:
// a part given twice, or two parts that overlap, would repeat records, and parts out of order
// would give an unsorted output that no index can serve.
void checkVcfPartOrder(const std::string& name, const std::vector<std::string>& parts) {
    std::vector<std::string> order;
    auto rank = [&](const std::string& contig) {
        for (size_t i = 0; i < order.size(); ++i)
            if (order[i] == contig) return (long)i;
        return (long)order.size();
    };
    auto locus = [](const std::string& contig, int64_t pos) { return contig + ":" + std::to_string(pos); };
    const std::string* prevPath = nullptr;
    VcfPartSpan prev;
    for (const std::string& p : parts) {
        VcfPartSpan span = readVcfPartSpan(name, p.c_str());
        if (span.empty) continue;
        for (const std::string& c : span.contigs)
            if (rank(c) == (long)order.size()) order.push_back(c);
        if (prevPath) {
            const std::pair<long, int64_t> first{rank(span.firstContig), span.firstPos},
                last{rank(span.lastContig), span.lastPos}, prevFirst{rank(prev.firstContig), prev.firstPos},
                prevLast{rank(prev.lastContig), prev.lastPos};
            const std::string where = " (its records run from " + locus(span.firstContig, span.firstPos) + " to " +
                                      locus(span.lastContig, span.lastPos) + ", those of " + *prevPath + " from " +
                                      locus(prev.firstContig, prev.firstPos) + " to " +
                                      locus(prev.lastContig, prev.lastPos) + ")";
            if (first == prevFirst && last == prevLast)
                throw std::invalid_argument(name + ": part file " + p + " repeats part file " + *prevPath + where);
            if (last < prevFirst)
                throw std::invalid_argument(name + ": part file " + p + " comes before part file " + *prevPath +
                                            " in genome order; give the parts in genome order" + where);
            if (first <= prevLast)
                throw std::invalid_argument(name + ": part file " + p + " overlaps part file " + *prevPath + where);
            if (span.firstContig == prev.lastContig && (span.referenceBlocks || prev.referenceBlocks) &&
                !(span.slice && prev.slice))
                throw std::invalid_argument(name + ": part file " + p + " and part file " + *prevPath +
                                            " share contig " + span.firstContig + ", but " +
                                            (prev.slice ? p : *prevPath) +
                                            " is no slice of a sharded run, so the merge cannot tell where its "
                                            "reference blocks begin or end; make the parts with --shard, not "
                                            "--interval" + where);
        }
        prevPath = &p;
        prev = std::move(span);
    }
}
