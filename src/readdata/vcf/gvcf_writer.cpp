#include "readdata/vcf/gvcf_writer.h"

#include <algorithm>
#include <map>
#include <set>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "base/err_fmt.h"
#include "readdata/io/iohandle.h"
#include "readdata/vcf/vcf_record.h"

namespace {

const std::vector<std::string> kBlockSample = {"samples"};
constexpr uint32_t kNoPosition = 4294967295u;

// One whole line (without its LF or CR) into line: 1, 0 at end of input, -1 on a read error.
int readTextLine(IOHandle* in, std::string& line) {
    line.clear();
    char buf[1024];
    for (;;) {
        ssize_t n = in->read_until(buf, sizeof buf - 1, '\n');
        if (n < 0) return -1;
        if (n == 0) {
            if (in->error()) return -1;
            return line.empty() ? 0 : 1;
        }
        line.append(buf, (size_t)n);
        if (buf[n - 1] == '\n') break;
    }
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    return 1;
}

// The first ten tab-separated fields of a line.
std::vector<std::string> splitFields(const std::string& line) {
    std::vector<std::string> f;
    size_t p = 0;
    while (f.size() < 10) {
        size_t t = line.find('\t', p);
        f.push_back(line.substr(p, t == std::string::npos ? std::string::npos : t - p));
        if (t == std::string::npos) break;
        p = t + 1;
    }
    return f;
}

// The value of an "END=" key of INFO (at its start or after a ';'); -1 when absent.
long infoEnd(const std::string& info) {
    size_t p = 0;
    while (p < info.size()) {
        if (info.compare(p, 4, "END=") == 0) {
            const char* s = info.c_str() + p + 4;
            char* e;
            long v = std::strtol(s, &e, 10);
            if (e != s && (*e == 0 || *e == ';') && v > 0) return v;
            return -2;
        }
        size_t q = info.find(';', p);
        if (q == std::string::npos) break;
        p = q + 1;
    }
    return -1;
}

void splitColon(const char* s, std::vector<std::string>& out) {
    out.clear();
    for (;;) {
        const char* c = std::strchr(s, ':');
        out.emplace_back(s, c ? (size_t)(c - s) : std::strlen(s));
        if (!c) break;
        s = c + 1;
    }
}

bool parseInt(const std::string& s, int32_t& v) {
    if (s.empty()) return false;
    char* e;
    errno = 0;
    long x = std::strtol(s.c_str(), &e, 10);
    if (*e || errno || x < INT32_MIN || x > INT32_MAX) return false;
    v = (int32_t)x;
    return true;
}

// Drops the first k positions of b (not its minimum PLs).
void dropFront(GQBlock& b, uint32_t k) {
    auto cut = [k](auto& v) { v.erase(v.begin(), v.begin() + std::min<size_t>(k, v.size())); };
    cut(b.GQs);
    cut(b.DPs);
    cut(b.bases);
    b.start += k;
}

// Ends b at x (x within b), shortening its per-position lists.
void cutAt(GQBlock& b, uint32_t x) {
    const size_t n = x - b.start;
    if (b.GQs.size() > n) b.GQs.resize(n);
    if (b.DPs.size() > n) b.DPs.resize(n);
    if (b.bases.size() > n) b.bases.resize(n);
    b.end = x;
}

}  // namespace

GVCFWriter::GVCFWriter(const std::string& n) : VCFWriter(n) {}

std::unique_ptr<VCFWriter> GVCFWriter::createShardWriter() {
    auto w = std::make_unique<GVCFWriter>(name);
    w->param = param;
    w->opener = out;
    w->index = index;
    w->shardWriter = true;
    return w;
}

bool GVCFWriter::parseGQBlock(GQBlock& b, const char* keys, const char* values) {
    std::vector<std::string> k, v;
    splitColon(keys, k);
    splitColon(values, v);
    if (k.size() != v.size() || !(b.start < b.end)) return false;
    const size_t n = b.end - b.start;
    b.GQs.clear();
    b.DPs.clear();
    b.minPL.clear();
    bool haveMin = false;
    int32_t minDP = 0;
    for (size_t i = 0; i < k.size(); ++i) {
        int32_t x;
        if (k[i] == "MIN_DP") {
            // A missing value ('.') only loses the minimum.
            haveMin = parseInt(v[i], minDP);
        } else if (k[i] == "DP") {
            if (!parseInt(v[i], x)) return false;
            b.DPs.assign(n, x);
        } else if (k[i] == "GQ") {
            if (!parseInt(v[i], x)) return false;
            b.GQs.assign(n, x);
        } else if (k[i] == "PL") {
            const char* s = v[i].c_str();
            for (;;) {
                const char* c = std::strchr(s, ',');
                if (!parseInt(std::string(s, c ? (size_t)(c - s) : std::strlen(s)), x)) return false;
                b.minPL.push_back(x);
                if (!c) break;
                s = c + 1;
            }
        }
    }
    if (b.DPs.empty() || b.GQs.empty()) return false;
    // With one position the two are the same depth; a minimum above the middle is no minimum.
    if (haveMin && n > 1 && minDP < b.DPs[0]) b.DPs[0] = minDP;
    b.bases.assign(n, '.');
    b.minGQ = b.maxGQ = b.GQs[0];
    return true;
}

// The joining step. b1 is the open block, b2 the block that follows it. "Reset-swap at x": b2 is
// emptied at x and the two are swapped (b1 ends empty at x, b2 holds the old b1).
bool GVCFWriter::mergeGQBlock(GQBlock& b1, GQBlock& b2) {
    auto resetSwap = [&](uint32_t x) {
        b2.emptyAt(x);
        b1.swap(b2);
    };
    if (!b2.inverted()) {
        if (b1.inverted()) {
            if (b1.start < b2.end) {
                if (!(b1.start < b2.start)) dropFront(b2, b1.start - b2.start);
            } else {
                resetSwap(b2.end);
            }
        } else if (b2.end <= b1.start) {
            resetSwap(b2.end);
        } else if (b1.end < b2.end && b1.end < b2.start) {
            // A gap between them: b1 is written and b2 becomes the open block.
        } else if (b1.end < b2.end) {
            const uint32_t k = b1.end - b2.start;
            if (b1.minGQ != b2.minGQ) {
                dropFront(b2, k);
            } else {
                if (!b1.minPL.empty() && b1.minPL.size() != b2.minPL.size()) return false;
                auto tail = [k](std::vector<int32_t>& v) { return v.begin() + std::min<size_t>(k, v.size()); };
                b1.GQs.insert(b1.GQs.end(), tail(b2.GQs), b2.GQs.end());
                b1.DPs.insert(b1.DPs.end(), tail(b2.DPs), b2.DPs.end());
                b1.bases.insert(b1.bases.end(), b2.bases.begin() + std::min<size_t>(k, b2.bases.size()),
                                b2.bases.end());
                if (b1.minPL.empty())
                    b1.minPL = b2.minPL;
                else
                    for (size_t i = 0; i < b1.minPL.size(); ++i) b1.minPL[i] = std::min(b1.minPL[i], b2.minPL[i]);
                b1.end = b2.end;
                b2.emptyAt(b2.end);
                b1.swap(b2);
            }
        } else {
            cutAt(b1, b2.end);
            resetSwap(b2.end);
        }
    } else if (b1.inverted()) {
        if (b1.end < b2.end) {
            if (!(b1.start < b2.start)) {
                const uint32_t oldEnd = b2.end;
                b2 = b1;
                b1.emptyAt(oldEnd);
            }
        } else {
            resetSwap(b2.end);
        }
    } else if (b1.start <= b2.end) {
        if (!(b1.end < b2.end)) cutAt(b1, b2.end);
    } else {
        resetSwap(b2.end);
    }
    return true;
}

void GVCFWriter::writeBlock(GQBlock& b, int mode, const char* contig) {
    const char* name_ = contig ? contig : current ? current->name.c_str() : "";
    if (mode == 0) {
        if (b.pending()) {
            VCFRecord rec(b, name_, kBlockSample[0]);
            rec.write(out, kBlockSample);
            cache.add(b.start, b.end);
        }
    } else {
        writeFGQB(b, out, name_);
        if (mode < 0 && current) current->setStart(outputOffset());
    }
    if (out->error())
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
    b.reset();
}

void GVCFWriter::joinStep(GQBlock& x, bool deferSwap) {
    if (!mergeGQBlock(pending, x))
        throw std::runtime_error(err_fmt("%s: Reference blocks of different genotype counts meet in file %s\n",
                                         name.c_str(), source.c_str()));
    if (pending.pending()) {
        writeBlock(pending, needHead ? -1 : 0);
        needHead = false;
    }
    if (!deferSwap) pending.swap(x);
}

void GVCFWriter::endContigIndex(bool tailLine) {
    if (!current) return;
    cache.flush();
    if (current->count > 0 || param.partial) {
        current->finish();
        const std::string contig = current->name;
        index->addContigIndex(std::move(current));
        if (tailLine) writeBlock(pending, 1, contig.c_str());
    } else {
        current.reset();
    }
}

void GVCFWriter::merge(VCFWriter::Result* r, IOHandle* part) {
    auto* g = dynamic_cast<GVCFWriter::Result*>(r);
    GenomeIndex::ContigIndex* ci = g ? g->ci.get() : nullptr;
    if (!ci) {
        if (!param.partial) writeBlock(pending, 0);
        endContigIndex(param.partial);
        pending.emptyAt(0);
        return;
    }
    if (!current || current->name != ci->name) {
        writeBlock(pending, 0);
        endContigIndex(false);
        current.reset(index->newContigIndex(ci->name.c_str()));
        current->setStart(outputOffset());
        pending.emptyAt(0);
        needHead = param.partial;
    }
    GQBlock& H = g->head;
    GQBlock& T = g->tail;
    if (ci->count != 0 && (pending.start >= H.end || pending.end >= H.end)) scanLeading(H, part, ci);
    joinStep(H, false);
    joinStep(T, true);
    if (needHead && ci->count > 0) {
        writeBlock(pending, -1);
        needHead = false;
    }
    if (ci->count > 0) copy(part, ci);
    pending.swap(T);
}

void GVCFWriter::badRecord(const std::string& line, const char* what) const {
    const std::string head = line.substr(0, std::min<size_t>(line.size(), 60));
    throw std::runtime_error(err_fmt("%s: Invalid reference block record in file %s (%s): %s\n", name.c_str(),
                                     source.c_str(), what, head.c_str()));
}

// Scans the part's leading records against `pending` [S, E): block records that start inside its
// span are taken out of the part (the part is positioned after them and its index trimmed); a
// block record reaching beyond the span becomes the head block H, cut to begin at S, or extends
// the open block. The scan stops at the first variant record, which always stays in the part: a
// variant overlapping another one at a shard edge is as much a call as anywhere else.
void GVCFWriter::scanLeading(GQBlock& H, IOHandle* part, GenomeIndex::ContigIndex* ci) {
    H.emptyAt(H.end);
    if (part->seek(ci->startOffset, SEEK_SET) < 0)
        throw std::runtime_error(
            err_fmt("%s: Failed to read from temp file, %s\n", name.c_str(), part->strerror()));
    int n = 0;
    off_t offset = ci->startOffset;
    std::string line;
    // pending's first base starts a block stretched back to pending's start; an empty pending
    // has none, and the base is then unknown.
    auto firstBase = [&]() { return pending.bases.empty() ? 'N' : pending.bases[0]; };
    auto parseInto = [&](GQBlock& b, uint32_t from, uint32_t to, const std::vector<std::string>& f) {
        b.start = from;
        b.end = to;
        if (f.size() < 10) badRecord(line, "no sample column");
        if (!parseGQBlock(b, f[8].c_str(), f[9].c_str())) badRecord(line, "FORMAT and sample do not give DP and GQ");
    };
    for (;;) {
        const int st = readTextLine(part, line);
        if (st < 0)
            throw std::runtime_error(
                err_fmt("%s: Failed to read from temp file, %s\n", name.c_str(), part->strerror()));
        if (st == 0) break;
        const std::vector<std::string> f = splitFields(line);
        if (f[0] != ci->name) break;
        if (f.size() < 4) badRecord(line, "too few columns");
        char* e1;
        const long pos1 = std::strtol(f[1].c_str(), &e1, 10);
        if (*e1 || pos1 < 1 || f[3].empty()) badRecord(line, "bad POS or REF");
        const uint32_t p = (uint32_t)(pos1 - 1);
        uint32_t e = p + (uint32_t)f[3].size();
        bool block = false;
        if (f.size() >= 8) {
            const long v = infoEnd(f[7]);
            if (v == -2) badRecord(line, "bad END");
            if (v > 0) {
                e = (uint32_t)v;
                block = true;
            }
        }
        H.emptyAt(p);
        const uint32_t S = pending.start, E = pending.end;
        if (S <= p) {
            if (p < E) {
                cutAt(pending, p);
                break;
            }
            if (!(block && E <= S && S < p)) break;
            parseInto(H, S, e, f);
            H.bases[0] = firstBase();
        } else if (!block) {
            // A variant record is never taken out: it stays in the part whatever it overlaps.
            if (E < p && S < e) H.emptyAt(S);
            break;
        } else if (E < p) {
            if (S < e) {
                parseInto(H, S, e, f);
                H.bases[0] = firstBase();
            }
        } else if (e > S && e > E) {
            if (block && E <= S) {
                parseInto(H, S, e, f);
                H.bases[0] = firstBase();
            } else {
                GQBlock x;
                parseInto(x, E, e, f);
                pending.GQs.insert(pending.GQs.end(), x.GQs.begin(), x.GQs.end());
                pending.DPs.insert(pending.DPs.end(), x.DPs.begin(), x.DPs.end());
                pending.bases.insert(pending.bases.end(), x.bases.begin(), x.bases.end());
                pending.end = e;
            }
        }
        ++n;
        offset = part->seek(0, SEEK_CUR);
        if (H.pending()) break;
    }
    part->seek(offset, SEEK_SET);
    if (n > 0) ci->trimFront(n, offset);
}

// One contig of a slice file as a sequential read finds it: its head and tail "#FGQB" lines (line
// 0: none), and its records as a contig index of their byte range in the file.
struct GVCFWriter::SliceContig {
    std::string name;
    GQBlock head, tail;
    long long headLine = 0, tailLine = 0, firstRecordLine = 0;
    std::unique_ptr<GenomeIndex::ContigIndex> ci;
    uint32_t firstStart = 0, lastStart = 0, furthestEnd = 0;
    // The variant records that reach past the last record's start (start -> furthest end): an
    // inverted tail block is the span of one of them.
    std::map<uint32_t, uint32_t> openVariants;
};

void GVCFWriter::badEdge(long long line, const char* field, const std::string& why) const {
    throw std::runtime_error(err_fmt("%s: Invalid FGQB line format in file %s, line %lld, field %s%s%s\n", name.c_str(),
                                     source.c_str(), line, field, why.empty() ? "" : ": ", why.c_str()));
}

void GVCFWriter::badSlice(long long line, const std::string& why) const {
    throw std::runtime_error(err_fmt("%s: Invalid part file %s, line %lld: %s\n", name.c_str(), source.c_str(), line,
                                     why.c_str()));
}

// Reads the records and "#FGQB" lines after the header, in file order, so that the merge does not
// depend on the part's index (equal indexes of other programs place their ranges differently,
// and a re-indexed part must merge as it was written). A slice holds per contig an optional head
// line, the records, and after the last contig's records a tail line: the file's last line.
long long GVCFWriter::scanSlice(IOHandle* in, const VcfPartHeader& h, long long lineNo, std::vector<SliceContig>& out) {
    auto lengthOf = [&](const char* contig) -> uint32_t {
        if (h.contigs.empty()) return LOCUS_END - 1;
        return h.contigLength(contig) ? h.contigLength(contig) : h.contigRank(contig) >= 0 ? LOCUS_END - 1 : 0;
    };
    std::set<std::string> seen;
    std::string line;
    for (;;) {
        const off_t mark = in->seek(0, SEEK_CUR);
        const int st = readTextLine(in, line);
        if (st < 0)
            throw std::runtime_error(
                err_fmt("%s: Failed to read from file %s, %s\n", name.c_str(), source.c_str(), in->strerror()));
        if (st == 0) return lineNo;
        ++lineNo;
        if (line.compare(0, 6, "#FGQB\t") == 0) {
            in->seek(mark, SEEK_SET);
            GQBlock b;
            char contig[1024];
            if (const char* bad = readFGQBChecked(b, in, contig, sizeof contig, lengthOf)) badEdge(lineNo, bad, "");
            // The last line of the file is the tail of its last contig; any other is a head.
            const off_t after = in->seek(0, SEEK_CUR);
            std::string next;
            const bool last = readTextLine(in, next) == 0;
            in->seek(after, SEEK_SET);
            if (!last && !out.empty() && out.back().name == contig)
                badEdge(lineNo, "contig", "it names contig " + out.back().name +
                                              ", whose records come before it; a contig's head line precedes them");
            if (!last || out.empty() || out.back().name != contig) openSliceContig(contig, lineNo, h, seen, out);
            SliceContig& c = out.back();
            (last ? c.tail : c.head).swap(b);
            (last ? c.tailLine : c.headLine) = lineNo;
            continue;
        }
        if (line.empty() || line[0] == '#') badSlice(lineNo, "a header line or an empty line among the records");
        const std::string contig = line.substr(0, line.find('\t'));
        if (!out.empty() && out.back().name != contig && out.back().headLine && !out.back().ci)
            badEdge(out.back().headLine, "contig",
                    "it names contig " + out.back().name + ", but the records after it are on " + contig);
        if (out.empty() || out.back().name != contig) openSliceContig(contig, lineNo, h, seen, out);
        scanRecord(line, lineNo, mark, in->seek(0, SEEK_CUR), out.back());
    }
}

void GVCFWriter::openSliceContig(const std::string& contig, long long line, const VcfPartHeader& h,
                                 std::set<std::string>& seen, std::vector<SliceContig>& out) {
    if (!seen.insert(contig).second) badSlice(line, "contig " + contig + " comes again after other contigs");
    if (!h.contigs.empty() && h.contigRank(contig) < 0)
        badSlice(line, "contig " + contig + " is not in the file's header");
    out.emplace_back();
    out.back().name = contig;
}

// One record: its range [start, end) (END for a block, else the REF's length) goes into the
// contig's index as the writer of the part put it there.
void GVCFWriter::scanRecord(const std::string& line, long long lineNo, off_t mark, off_t after, SliceContig& c) {
    const char* s = line.c_str();
    const char* tab = std::strchr(s, '\t');
    char* e = nullptr;
    const long long pos = tab ? std::strtoll(tab + 1, &e, 10) : 0;
    if (!tab || e == tab + 1 || *e != '\t' || pos < 1 || pos >= (long long)LOCUS_END)
        badSlice(lineNo, "a record without a valid position");
    const char* ref = std::strchr(e + 1, '\t');
    const char* refEnd = ref ? std::strchr(ref + 1, '\t') : nullptr;
    if (!refEnd || refEnd == ref + 1) badSlice(lineNo, "a record without REF");
    const uint32_t start = (uint32_t)(pos - 1);
    int64_t end = start + (refEnd - ref - 1);
    bool block = false;
    const char* info = refEnd;
    for (int k = 0; k < 3 && info; ++k) info = std::strchr(info + 1, '\t');
    if (info) {
        const char* infoEnd_ = std::strchr(info + 1, '\t');
        const long v = infoEnd(std::string(info + 1, infoEnd_ ? (size_t)(infoEnd_ - info - 1) : std::strlen(info + 1)));
        if (v == -2 || (v > 0 && v < pos)) badSlice(lineNo, "a record with a bad END");
        if (v > 0) {
            end = v;
            block = true;
        }
    }
    if (end >= (int64_t)LOCUS_END) badSlice(lineNo, "a record that reaches past the last position");
    if (!c.ci) {
        c.ci.reset(index->newContigIndex(c.name.c_str()));
        c.ci->setStart(mark);
        c.firstStart = start;
        c.firstRecordLine = lineNo;
    } else if (start < c.lastStart) {
        badSlice(lineNo, "records out of position order on contig " + c.name);
    }
    c.ci->checkRecord(start, (uint32_t)end);
    c.ci->add(start, (uint32_t)end, after);
    c.lastStart = start;
    c.furthestEnd = std::max(c.furthestEnd, (uint32_t)end);
    for (auto it = c.openVariants.begin(); it != c.openVariants.end();)
        it = it->second <= start ? c.openVariants.erase(it) : std::next(it);
    if (!block) {
        uint32_t& reach = c.openVariants[start];
        reach = std::max(reach, (uint32_t)end);
    }
}

namespace {

std::string at(const std::string& contig, uint32_t pos0) { return contig + ":" + std::to_string((uint64_t)pos0 + 1); }

}  // namespace

// The head line of a contig: the first block of the part's first stretch on it (an empty line
// when the stretch starts with a variant), before the contig's records.
void GVCFWriter::checkHead(const SliceContig& c, const std::vector<std::pair<uint32_t, uint32_t>>& st,
                           bool exact) const {
    const GQBlock& b = c.head;
    const long long line = c.headLine;
    if (!c.ci && !c.tailLine) badEdge(line, "contig", "no record of contig " + c.name + " follows it");
    if (b.pending() && c.ci && b.end > c.firstStart)
        badEdge(line, "length", "its block reaches " + at(c.name, b.end - 1) + ", past the record at " +
                                    at(c.name, c.firstStart) + " after it");
    if (st.empty()) return;
    const uint32_t s = st.front().first, e = st.front().second;
    if (exact && b.pending() && b.start != s)
        badEdge(line, "position", "its block starts at " + at(c.name, b.start) +
                                      ", not where the part's stretch starts (" + at(c.name, s) + ")");
    if (b.pending() && b.end > e)
        badEdge(line, "length", "its block reaches " + at(c.name, b.end - 1) + ", past the part's stretch (to " +
                                    at(c.name, e - 1) + ")");
    if (!b.pending() && (b.end < s || b.end > st.back().second))
        badEdge(line, "position", "it stands at " + at(c.name, b.end) + ", outside the part's stretches");
}

// The tail line: the block still open at the end of the part's last stretch, after the records.
void GVCFWriter::checkTail(const SliceContig& c, const std::vector<std::pair<uint32_t, uint32_t>>& st,
                           bool exact) const {
    const GQBlock& b = c.tail;
    const long long line = c.tailLine;
    if (b.pending() && c.ci && b.start <= c.lastStart)
        badEdge(line, "position", "its block starts at " + at(c.name, b.start) + ", not after the record at " +
                                      at(c.name, c.lastStart) + " before it");
    if (b.inverted()) {
        // A variant's span: from the variant's end back to its start.
        auto v = c.openVariants.find(b.end);
        if (v == c.openVariants.end() || v->second < b.start)
            badEdge(line, "length", "it stands for a variant from " + at(c.name, b.end) + " to " +
                                        at(c.name, b.start - 1) + " that the part does not hold");
    }
    if (st.empty()) return;
    const uint32_t s = st.back().first, e = st.back().second;
    if (b.pending() && b.start < s)
        badEdge(line, "position", "its block starts at " + at(c.name, b.start) + ", before the part's last stretch (" +
                                      at(c.name, s) + ")");
    if (b.pending() && (exact && e != LOCUS_END ? b.end != e : b.end > e))
        badEdge(line, "length", "its block ends at " + at(c.name, b.end - 1) + ", not where the part's last stretch ends (" +
                                    at(c.name, e - 1) + ")");
    if (b.empty() && (b.start < s || b.start > e))
        badEdge(line, "position", "it stands at " + at(c.name, b.start) + ", outside the part's last stretch");
}

// The layout of a slice against its header: a tail line ends it, every edge line lies where the
// part's stretches (its --shard loci, when the header gives them) say, every record inside them.
void GVCFWriter::checkSlice(const VcfPartHeader& h, const std::vector<SliceContig>& cs, long long lastLine) const {
    bool edges = false;
    for (const SliceContig& c : cs) edges = edges || c.headLine || c.tailLine;
    if (!edges && h.loci.empty()) return;  // no slice: a whole file, or the part of an --interval run
    if (!edges) badSlice(lastLine, "it holds no #FGQB line, as every part of a --shard run does (" +
                                       (cs.empty() ? std::string("no record either") : "records only") +
                                       "): it was cut short or edited");
    if (cs.empty() || !cs.back().tailLine)
        badSlice(lastLine, "it does not end with the #FGQB line of its last stretch: it was cut short or edited");
    std::string lastContig;
    for (const auto& entry : h.loci) {
        const std::string& contig = entry.first;
        if (lastContig.empty() || h.contigRank(contig) > h.contigRank(lastContig)) lastContig = contig;
        const bool present = std::any_of(cs.begin(), cs.end(), [&](const SliceContig& c) { return c.name == contig; });
        if (h.gvcf && !present && !h.stretches(contig).empty())
            badSlice(lastLine, "it holds nothing of contig " + contig + ", which its stretches (" + h.lociText() +
                                   ") cover: it was cut short or edited");
    }
    for (const SliceContig& c : cs) {
        const std::vector<std::pair<uint32_t, uint32_t>> st = h.stretches(c.name);
        const long long first = c.headLine ? c.headLine : c.firstRecordLine ? c.firstRecordLine : c.tailLine;
        if (!h.loci.empty() && st.empty())
            badSlice(first, "it holds contig " + c.name + ", outside its stretches (" + h.lociText() + ")");
        if (c.ci && !st.empty() && (c.firstStart < st.front().first || c.lastStart >= st.back().second))
            badSlice(c.firstRecordLine, "its records of contig " + c.name + " lie outside its stretches (" +
                                            h.lociText() + ")");
        // Without --interval the shard engines cut blocks exactly at the stretches' edges.
        if (c.headLine) checkHead(c, st, !h.intervals);
        if (!c.tailLine) continue;
        if (!lastContig.empty() && c.name != lastContig)
            badEdge(c.tailLine, "contig", "it names contig " + c.name + ", but the part's last stretch is on " + lastContig);
        checkTail(c, st, !h.intervals);
    }
}

void GVCFWriter::merge(const char* file) {
    source = file;
    const bool wasEmpty = outputOffset() == 0;
    std::unique_ptr<IOHandle> in(out->open(file, "r"));
    if (!in)
        throw std::runtime_error(err_fmt("%s: Failed to open file %s, %s\n", name.c_str(), file, std::strerror(errno)));
    VcfPartHeader header;
    long long lineNo = 0;
    std::string line;
    for (;;) {
        const off_t mark = in->seek(0, SEEK_CUR);
        const int st = readTextLine(in.get(), line);
        if (st < 0)
            throw std::runtime_error(err_fmt("%s: Failed to read from file %s, %s\n", name.c_str(), file,
                                             in->strerror()));
        if (st == 0) break;
        if (line.empty() || line[0] != '#' || line.compare(0, 6, "#FGQB\t") == 0) {
            in->seek(mark, SEEK_SET);
            break;
        }
        ++lineNo;
        header.addLine(line);
        if (line.compare(0, 6, "#CHROM") == 0) {
            if (sampleLine.empty())
                sampleLine = line;
            else if (line != sampleLine)
                throw std::runtime_error(err_fmt("%s: The samples of file %s differ from those of the first file\n",
                                                 name.c_str(), file));
        }
        if (wasEmpty) {
            line += '\n';
            if (out->write(line.data(), line.size()) != (ssize_t)line.size())
                throw std::runtime_error(
                    err_fmt("%s: Failed to write to file %s, %s\n", name.c_str(), path.c_str(), out->strerror()));
        }
    }
    std::vector<SliceContig> contigs;
    const long long lastLine = scanSlice(in.get(), header, lineNo, contigs);
    checkSlice(header, contigs, lastLine);
    for (SliceContig& c : contigs) {
        // The open contig is not in the index yet: one that is has been finished already.
        if (index->getContigIndex(c.name.c_str()))
            throw std::runtime_error(err_fmt("%s: Input file %s out of order\n", name.c_str(), file));
        GVCFWriter::Result R;
        R.head.emptyAt(0);
        R.tail.emptyAt(kNoPosition);
        if (c.headLine) R.head.swap(c.head);
        if (c.tailLine) R.tail.swap(c.tail);
        if (!c.ci) {
            c.ci.reset(index->newContigIndex(c.name.c_str()));
            c.ci->setStart(0);
        }
        c.ci->finish();
        R.ci = std::move(c.ci);
        merge(&R, in.get());
    }
}
