#include "readdata/vcf/gvcf_writer.h"

#include <algorithm>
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

void GVCFWriter::merge(const char* file) {
    source = file;
    const bool wasEmpty = outputOffset() == 0;
    std::unique_ptr<GenomeIndex> F(index->clone());
    if (!F->load(file))
        throw std::runtime_error(err_fmt("%s: Failed to load index for file %s\n", name.c_str(), file));
    // A slice without records is still read: its "#FGQB" lines may hold reference blocks.
    if (index->total == 0 && !current) {
        ownIndex.reset(F->clone());
        index = ownIndex.get();
    }
    std::unique_ptr<IOHandle> in(out->open(file, "r"));
    if (!in)
        throw std::runtime_error(err_fmt("%s: Failed to open file %s, %s\n", name.c_str(), file, std::strerror(errno)));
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
    auto invalidLine = [&]() {
        throw std::runtime_error(err_fmt("%s: Invalid FGQB line format in file %s\n", name.c_str(), file));
    };
    GQBlock B;
    char bname[1024];
    off_t bPos = in->seek(0, SEEK_CUR);
    if (!readFGQB(B, in.get(), bname, sizeof bname)) invalidLine();
    bool waiting = bname[0] != 0;
    GVCFWriter::Result R;
    for (const Contig& c : std::vector<Contig>(F->contigs)) {
        GenomeIndex::ContigIndex* ci = F->getContigIndex(c.name);
        if (!ci) continue;
        if (waiting && std::strcmp(bname, c.name) != 0) {
            if (ci->count != 0)
                throw std::runtime_error(err_fmt("%s: Records of contig %s come before the block line of contig %s "
                                                 "in file %s\n", name.c_str(), c.name, bname, file));
            F->releaseContigIndex(ci);
            continue;
        }
        R.head.emptyAt(0);
        R.tail.emptyAt(kNoPosition);
        bool readTail = true;
        if (waiting) {
            waiting = false;
            if (bPos >= ci->endOffset) {
                // The line lies after the contig's (empty) range: it is the contig's tail.
                if (ci->count != 0) invalidLine();
                R.tail.swap(B);
                readTail = false;
            } else {
                R.head.swap(B);
            }
        }
        if (readTail) {
            char tname[1024];
            if (in->seek(ci->endOffset, SEEK_SET) < 0 || !readFGQB(R.tail, in.get(), tname, sizeof tname))
                invalidLine();
            if (!tname[0]) {
                R.tail.emptyAt(kNoPosition);
            } else if (std::strcmp(tname, c.name) != 0) {
                B.swap(R.tail);
                std::strcpy(bname, tname);
                bPos = ci->endOffset;
                waiting = true;
                R.tail.emptyAt(kNoPosition);
            }
        }
        // The open contig is not in the index yet: one that is has been finished already.
        if (index->getContigIndex(c.name))
            throw std::runtime_error(err_fmt("%s: Input file %s out of order\n", name.c_str(), file));
        R.ci.reset(ci);
        try {
            merge(&R, in.get());
        } catch (...) {
            (void)R.ci.release();
            F->releaseContigIndex(ci);
            throw;
        }
        (void)R.ci.release();
        F->releaseContigIndex(ci);
    }
    if (waiting) invalidLine();
}
