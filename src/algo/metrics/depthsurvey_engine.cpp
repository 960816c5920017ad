#include "algo/metrics/depthsurvey_engine.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "algo/metrics/locus_text_output.h"
#include "algo/metrics/metrics_common.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"

namespace depthsurvey {

namespace {

// Column of every byte: 1..6 for A C G T N D in either case, N (5) for any other byte.
const std::array<uint8_t, 256> kBaseColumn = [] {
    std::array<uint8_t, 256> t{};
    t.fill(5);
    const char* letters = "ACGTND";
    for (int i = 0; letters[i]; ++i) {
        t[(unsigned char)letters[i]] = (uint8_t)(i + 1);
        t[(unsigned char)(letters[i] | 0x20)] = (uint8_t)(i + 1);
    }
    return t;
}();

inline void addBase(LocusCounts& c, unsigned char base) {
    ++c.c[kBaseColumn[base]];
    ++c.c[COL_DEPTH];
}

// Adds one to the depth of [from, to), kept as changes from one position to the next.
inline void addDepthRun(int32_t* changes, Locus from, Locus to) {
    ++changes[from];
    --changes[to];
}

// Decimal digits of v at out; returns the end. Written in place, back to front, once the
// length is known: a copy through a scratch buffer costs a library call per number.
inline char* putInt(char* out, int64_t v) {
    static const char kPairs[] =
        "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
        "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
        "8081828384858687888990919293949596979899";
    uint64_t u = (uint64_t)v;
    if (v < 0) {
        *out++ = '-';
        u = (uint64_t)0 - u;
    }
    if (u < 10) {
        *out++ = (char)('0' + u);
        return out;
    }
    int n = 2;
    for (uint64_t t = u / 100; t; t /= 10) ++n;
    char* p = out + n;
    while (u >= 100) {
        const size_t k = (size_t)(u % 100) * 2;
        u /= 100;
        p -= 2;
        p[0] = kPairs[k];
        p[1] = kPairs[k + 1];
    }
    if (u >= 10) {
        p -= 2;
        p[0] = kPairs[u * 2];
        p[1] = kPairs[u * 2 + 1];
    } else {
        *--p = (char)('0' + u);
    }
    return out + n;
}

// "%.2f" of depth / n at out; returns the end.
inline char* putAverage(char* out, int64_t depth, size_t n) {
    if (n == 0) {
        std::memcpy(out, "0.00", 4);
        return out + 4;
    }
    if (depth % (int64_t)n == 0) {
        out = putInt(out, depth / (int64_t)n);
        std::memcpy(out, ".00", 3);
        return out + 3;
    }
    char buf[48];
    const int k = std::snprintf(buf, sizeof buf, "%.2f", (double)depth / (double)n);
    std::memcpy(out, buf, (size_t)k);
    return out + k;
}

// Longest text of one average: "%.2f" of an int64 quotient.
constexpr size_t kMaxAverage = 32;
constexpr size_t kMaxInt = 20;
// Step of the copy of a line's head; the head buffer has this much room past its text.
constexpr size_t kHeadPad = 16;

// DepthBins::binOf, its table looked up here for the depths it holds.
inline int binOfDepth(const DepthBins& bins, int32_t d) {
    if (d >= 0 && (size_t)d < bins.lookup.size() && d < bins.high) return bins.lookup[(size_t)d];
    return bins.binOf(d);
}

inline bool countedReference(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

}  // namespace

int baseColumn(unsigned char c) { return kBaseColumn[c]; }

Result::~Result() {
    if (!partPath.empty()) TempFiles::remove(partPath);
}

// One read's alignment blocks inside the window, with the part of the current block not yet
// counted: [from, end) on the reference, from read offset readFrom.
struct Engine::Cursor {
    Read* read = nullptr;
    Read::AlignIter it;
    LocusCounts* counts = nullptr;  // with base columns
    int32_t* depth = nullptr;       // without: the changes of depth
    const char* bases = nullptr;    // only where the bases are looked at
    const uint8_t* quals = nullptr;
    bool mapOk = false;
    bool hasQuals = false;
    bool valid = false;
    int type = 0;
    Locus from = 0, end = 0;
    int32_t readFrom = 0;

    bool next() {
        valid = read->nextAlignBlock(it);
        if (valid) {
            from = it.refBlockStart;
            end = it.refPos;
            readFrom = it.readBlockStart;
            type = it.type;
        }
        return valid;
    }
    // Moves the counted part's start to p (inside the block); the next block once it is used up.
    void advanceTo(Locus p) {
        readFrom += (int32_t)(p - from);
        from = p;
        if (from >= end) next();
    }
};

Engine::Engine(AlgoContext* ctx, Algo* algo, const CountSettings* settings) : Algo::Engine(ctx, algo), settings(settings) {}

Engine::~Engine() {
    if (partFile) {
        std::fclose(partFile);
        partFile = nullptr;
        TempFiles::remove(partPath);
    }
}

void Engine::start() {
    Algo::Engine::start();
    loci = total = 0;
    groupTallies.assign(settings->layouts.size(), {});
    rankTallies.assign(settings->layouts.size(), {});
    groupSums.assign(settings->layouts.size(), {});
    const size_t nBins = settings->bins->size();
    for (size_t l = 0; l < settings->layouts.size(); ++l) {
        const size_t n = settings->layouts[l].groups.size();
        groupTallies[l].assign(n, GroupTally{std::vector<int64_t>(nBins, 0), 0, 0});
        if (!settings->omitLocusStat) rankTallies[l].assign(n, std::vector<int64_t>(nBins, 0));
        groupSums[l].assign(n, LocusCounts{});
    }
    baseColumns = settings->printBaseCounts;
    needBases = baseColumns || (settings->countType != 0 && settings->countType != 1);
    checkQuals = settings->minBaseQual > 0 || settings->maxBaseQual < 255;
    oneGroupEach = true;
    for (const PartitionLayout& l : settings->layouts) oneGroupEach = oneGroupEach && l.groups.size() == 1;
    partPath.clear();
    written = false;
    if (settings->omitBaseOutput) return;
    try {
        partPath = tempfile(settings->outputPath, 0);
    } catch (const std::runtime_error&) {
        throw std::runtime_error(settings->name + ": Cannot open file " + settings->outputPath + " part, " +
                                 std::strerror(errno));
    }
    partFile = fopenCreatedFile(partPath);
    if (!partFile) {
        const int e = errno;
        TempFiles::remove(partPath);
        throw std::runtime_error(settings->name + ": Cannot open file " + partPath + ", " + std::strerror(e));
    }
    // The lines are gathered in `lines` and written in blocks of their own.
    std::setvbuf(partFile, nullptr, _IONBF, 0);
    const size_t nLayouts = settings->layouts.size();
    size_t nGroups = 0;
    for (const PartitionLayout& l : settings->layouts) nGroups += l.groups.size();
    const size_t perGroup = 1 + kMaxInt + (settings->printBaseCounts ? 1 + 5 * (3 + kMaxInt) + 2 + kMaxInt : 0);
    maxLine = 1 + 2 * (1 + kMaxInt) + nLayouts * (1 + kMaxAverage) + nGroups * perGroup + 1;  // without the contig
    lines.resize(std::max<size_t>(1 << 18, 4 * maxLine));
    linesUsed = 0;
    headLen = 0;
}

bool Engine::mapqPasses(const Read* r) const { return r->mapq >= settings->minMapQual && r->mapq <= settings->maxMapQual; }

bool Engine::setUpCursor(Cursor& c, Read* r, Locus start, Locus end) {
    if (!r->readGroup) return false;
    c.read = r;
    r->initAlignIter(c.it, start, end, Read::SNP | Read::DEL);
    // Adapter read-through: in a short fragment of two mates on opposite strands, the bases past
    // the fragment's end (forward read) or before the mate's start (reverse read) are adapter.
    const int64_t isize = r->isize;
    const int64_t mpos = r->mpos == 0xFFFFFFFFu ? -1 : (int64_t)r->mpos;
    if (isize != 0 && isize <= 100 && (r->flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) == BAM_FPAIRED &&
        ((r->flag & BAM_FREVERSE) != 0) != ((r->flag & BAM_FMREVERSE) != 0)) {
        if (!(r->flag & BAM_FREVERSE)) {
            if ((int64_t)r->start <= mpos + isize) {
                const int64_t e = (int64_t)r->start + (isize < 0 ? -isize : isize);
                if (e < (int64_t)c.it.windowEnd) c.it.windowEnd = (Locus)e;
            }
        } else if (mpos + 1 < (int64_t)r->end && mpos > (int64_t)c.it.windowStart) {
            c.it.windowStart = (Locus)mpos;
        }
    }
    const size_t rg = (size_t)r->readGroup->index;
    if (baseColumns) c.counts = locusCounts[rg].data();
    else c.depth = depths[rg].data();
    c.bases = needBases ? r->getBases() : nullptr;
    c.quals = r->getQuals();
    c.hasQuals = hasQuals(r);
    c.mapOk = mapqPasses(r);
    c.next();
    return true;
}

void Engine::countBlock(const Cursor& c, Locus from, Locus to, int32_t readFrom) {
    if (!c.mapOk || from >= to) return;
    if (baseColumns) countBlockColumns(c, from, to, readFrom);
    else countBlockDepth(c, from, to, readFrom);
}

void Engine::countBlockColumns(const Cursor& c, Locus from, Locus to, int32_t readFrom) {
    LocusCounts* counts = c.counts - windowStart;
    if (c.type == Read::SNP) {
        const int32_t shift = readFrom - (int32_t)from;
        if (!c.hasQuals) {
            // A read stored without qualities: its bases count unless a minimum quality is asked.
            if (settings->minBaseQual > 0) return;
            for (Locus p = from; p < to; ++p) addBase(counts[p], (unsigned char)c.bases[(int32_t)p + shift]);
            return;
        }
        const int lo = settings->minBaseQual, hi = settings->maxBaseQual;
        for (Locus p = from; p < to; ++p) {
            const int32_t off = (int32_t)p + shift;
            const int q = c.quals[off];
            if (q >= lo && q <= hi) addBase(counts[p], (unsigned char)c.bases[off]);
        }
    } else if (c.type == Read::DEL) {
        if (settings->ignoreDelSites) return;
        for (Locus p = from; p < to; ++p) {
            ++counts[p].c[COL_D];
            if (settings->includeDel) ++counts[p].c[COL_DEPTH];
        }
    }
}

void Engine::countBlockDepth(const Cursor& c, Locus from, Locus to, int32_t readFrom) {
    int32_t* changes = c.depth - windowStart;
    if (c.type == Read::DEL) {
        if (!settings->ignoreDelSites && settings->includeDel) addDepthRun(changes, from, to);
        return;
    }
    if (c.type != Read::SNP) return;
    if (!c.hasQuals) {
        // A read stored without qualities: its bases count unless a minimum quality is asked.
        if (settings->minBaseQual <= 0) addDepthRun(changes, from, to);
        return;
    }
    if (!checkQuals) {
        addDepthRun(changes, from, to);
        return;
    }
    const uint8_t* q = c.quals + readFrom;
    const size_t n = to - from;
    // Mostly every base of a block passes: one pass over the qualities (vectorised) says so.
    uint8_t lowest = 255, highest = 0;
    for (size_t i = 0; i < n; ++i) {
        lowest = std::min(lowest, q[i]);
        highest = std::max(highest, q[i]);
    }
    const int lo = settings->minBaseQual, hi = settings->maxBaseQual;
    if (lowest >= lo && highest <= hi) {
        addDepthRun(changes, from, to);
        return;
    }
    // Else the runs of passing bases.
    size_t i = 0;
    while (i < n) {
        while (i < n && !(q[i] >= lo && q[i] <= hi)) ++i;
        const size_t runStart = i;
        while (i < n && q[i] >= lo && q[i] <= hi) ++i;
        if (i > runStart) addDepthRun(changes, from + (Locus)runStart, from + (Locus)i);
    }
}

// One base of a mate overlap counted at p.
void Engine::countBase(const Cursor& c, Locus p, unsigned char base) {
    if (baseColumns) addBase(c.counts[p - windowStart], base);
    else addDepthRun(c.depth - windowStart, p, p + 1);
}

// The changes of depth of every read group turned into depths, over the window's n positions.
void Engine::sumDepths(size_t n) {
    for (auto& d : depths) {
        int32_t sum = 0;
        for (size_t j = 0; j < n; ++j) d[j] = sum += d[j];
    }
}

void Engine::countReads(const std::list<Read*>& reads, Locus start, Locus end) {
    Cursor c;
    for (Read* r : reads) {
        if (!mapqPasses(r)) continue;
        if (!setUpCursor(c, r, start, end)) continue;
        for (; c.valid; c.next()) countBlock(c, c.from, c.end, c.readFrom);
    }
}

void Engine::countMateOverlap(const Cursor& a, const Cursor& b, Locus from, Locus to, int32_t readFromA,
                              int32_t readFromB) {
    if (!a.mapOk && !b.mapOk) return;
    const int lo = settings->minBaseQual, hi = settings->maxBaseQual;
    auto qualOk = [&](const Cursor& c, int32_t off) {
        if (!c.hasQuals) return lo <= 0;
        const int q = c.quals[off];
        return q >= lo && q <= hi;
    };
    for (Locus p = from; p < to; ++p) {
        const int32_t offA = readFromA + (int32_t)(p - from), offB = readFromB + (int32_t)(p - from);
        const char base = a.bases[offA];
        if (base != b.bases[offB]) continue;
        if (a.mapOk && qualOk(a, offA)) countBase(a, p, (unsigned char)base);
        else if (b.mapOk && qualOk(b, offB)) countBase(b, p, (unsigned char)base);
    }
}

void Engine::countMatePairs(const std::list<Read*>& pairs, Locus start, Locus end) {
    Cursor a, b;
    for (auto it = pairs.begin(); it != pairs.end();) {
        Read* ra = *it++;
        if (it == pairs.end()) break;
        Read* rb = *it++;
        const bool haveA = setUpCursor(a, ra, start, end);
        const bool haveB = setUpCursor(b, rb, start, end);
        if (!haveA) a.valid = false;
        if (!haveB) b.valid = false;
        const bool sameStart = ra->start == rb->start;
        while (a.valid || b.valid) {
            if (!a.valid) {
                countBlock(b, b.from, b.end, b.readFrom);
                b.next();
            } else if (!b.valid) {
                countBlock(a, a.from, a.end, a.readFrom);
                a.next();
            } else if (a.type == Read::DEL) {
                countBlock(a, a.from, a.end, a.readFrom);
                a.next();
            } else if (b.type == Read::DEL) {
                countBlock(b, b.from, b.end, b.readFrom);
                b.next();
            } else if (a.end <= b.from) {
                countBlock(a, a.from, a.end, a.readFrom);
                a.next();
            } else if (b.end <= a.from) {
                countBlock(b, b.from, b.end, b.readFrom);
                b.next();
            } else {
                const Locus lo = std::max(a.from, b.from), hi = std::min(a.end, b.end);
                countBlock(a, a.from, lo, a.readFrom);
                countBlock(b, b.from, lo, b.readFrom);
                const int32_t offA = a.readFrom + (int32_t)(lo - a.from), offB = b.readFrom + (int32_t)(lo - b.from);
                if (settings->countType == 1 || sameStart) countBlock(a, lo, hi, offA);
                else countMateOverlap(a, b, lo, hi, offA, offB);
                a.advanceTo(hi);
                b.advanceTo(hi);
            }
        }
    }
}

void Engine::step(Locus start, Locus end) {
    wantedStart = end;
    if (end <= start) return;
    const char* contig = context->shard.contig;
    int fetched;
    refBuffer.resize(end - start);
    {
        static TimerStat* t = getTimer("fetch_ref");
        ScopedTimer st(t);
        fetched = context->reference->fetch(contig, start, end, refBuffer.data());
    }
    if (fetched < 0)
        throw std::runtime_error(
            err_fmt("%s: Failed to fetch the reference bases of %s:%u-%u\n", settings->name.c_str(), contig, start + 1, end));
    // Only a window past the contig's end gives no base.
    if (fetched == 0) return;
    const Locus stop = start + (Locus)fetched;
    windowStart = start;
    const size_t nReadGroups = settings->layouts.empty() ? 0 : settings->layouts[0].groupOfReadGroup.size();
    if (baseColumns) {
        locusCounts.resize(nReadGroups);
        for (auto& v : locusCounts) v.assign(stop - start, LocusCounts{});
    } else {
        depths.resize(nReadGroups);
        for (auto& v : depths) v.assign(stop - start + 1, 0);
    }

    std::list<Read*> reads, singles, pairs;
    {
        static TimerStat* t = getTimer("fetch");
        ScopedTimer st(t);
        context->reads->getReads(start, stop, settings->readFlagMask, reads);
    }
    {
        static TimerStat* t = getTimer("find_overlaps");
        ScopedTimer st(t);
        // The reads' own list nodes move, rather than copies: recycle keeps every node it gets for
        // later windows, so copies would pile up there and memory would grow with the genome.
        if (settings->countType != 0) {
            singles.splice(singles.end(), reads);
            mates.extract(singles, pairs);
        }
    }
    {
        static TimerStat* t = getTimer("doc");
        ScopedTimer st(t);
        countReads(settings->countType != 0 ? singles : reads, start, stop);
        countMatePairs(pairs, start, stop);
        if (!baseColumns) sumDepths(stop - start);

        const bool writeLines = partFile || written;
        if (writeLines) startLines(contig);
        for (Locus p = start; p < stop; ++p) {
            const size_t j = p - start;
            if (!settings->includeRefN && !countedReference(refBuffer[j])) continue;
            int64_t depth = 0;
            if (baseColumns) {
                for (size_t r = 0; r < nReadGroups; ++r) depth += locusCounts[r][j].c[COL_DEPTH];
            } else {
                for (size_t r = 0; r < nReadGroups; ++r) depth += depths[r][j];
            }
            ++loci;
            total += depth;
            tallyLocus(j, depth);
            if (writeLines) {
                if (lines.size() - linesUsed < maxLine + head.size()) flushLines();
                linesUsed = (size_t)(formatLocus(lines.data() + linesUsed, p, depth) - lines.data());
            }
        }
    }
    context->reads->recycle(reads);
    context->reads->recycle(singles);
    context->reads->recycle(pairs);
}

// Sums the read groups of window position j (depth in all) into the groups of every partition
// (groupSums) and adds them to the shard's statistics.
void Engine::tallyLocus(size_t j, int64_t depth) {
    const auto& layouts = settings->layouts;
    const DepthBins& bins = *settings->bins;
    if (!baseColumns && oneGroupEach) {
        // Every partition's only group holds every read group: its depth is the total.
        const int32_t d = (int32_t)depth;
        const size_t bin = (size_t)binOfDepth(bins, d);
        for (size_t li = 0; li < layouts.size(); ++li) {
            groupSums[li][0].c[COL_DEPTH] = d;
            GroupTally& tally = groupTallies[li][0];
            ++tally.histogram[bin];
            ++tally.count;
            tally.total += d;
        }
        return;
    }
    const size_t nReadGroups = baseColumns ? locusCounts.size() : depths.size();
    for (size_t li = 0; li < layouts.size(); ++li) {
        const PartitionLayout& l = layouts[li];
        auto& sums = groupSums[li];
        if (!baseColumns) {
            // Only the depth column is kept (and read).
            if (nReadGroups == 1 && sums.size() == 1) {
                sums[0].c[COL_DEPTH] = depths[0][j];
            } else {
                for (LocusCounts& s : sums) s.c[COL_DEPTH] = 0;
                for (size_t r = 0; r < nReadGroups; ++r) sums[(size_t)l.groupOfReadGroup[r]].c[COL_DEPTH] += depths[r][j];
            }
        } else if (nReadGroups == 1 && sums.size() == 1) {
            sums[0] = locusCounts[0][j];
        } else {
            std::fill(sums.begin(), sums.end(), LocusCounts{});
            for (size_t r = 0; r < nReadGroups; ++r) {
                const LocusCounts& c = locusCounts[r][j];
                LocusCounts& s = sums[(size_t)l.groupOfReadGroup[r]];
                for (int k = 0; k < COL_COUNT; ++k) s.c[k] += c.c[k];
            }
        }
        if (sums.size() == 1) {
            // The only group's ranks are its own histogram, taken at stop.
            GroupTally& tally = groupTallies[li][0];
            const int32_t d = sums[0].c[COL_DEPTH];
            ++tally.histogram[(size_t)binOfDepth(bins, d)];
            ++tally.count;
            tally.total += d;
            continue;
        }
        // Bins rise with depth, so ranking the groups' bins ranks their depths.
        scratch.resize(sums.size());
        for (size_t g = 0; g < sums.size(); ++g) {
            GroupTally& tally = groupTallies[li][g];
            const int32_t d = sums[g].c[COL_DEPTH];
            const int bin = binOfDepth(bins, d);
            ++tally.histogram[(size_t)bin];
            ++tally.count;
            tally.total += d;
            scratch[g] = bin;
        }
        if (!settings->omitLocusStat) {
            std::sort(scratch.begin(), scratch.end());
            auto& ranks = rankTallies[li];
            for (size_t k = 0; k < scratch.size(); ++k) ++ranks[k][(size_t)scratch[scratch.size() - 1 - k]];
        }
    }
}

// The window's lines start on this contig: its prefix, and a position that no line has yet.
void Engine::startLines(const char* contig) {
    prefixLen = std::strlen(contig) + 1;
    head.resize(prefixLen + kMaxInt + kHeadPad);
    std::memcpy(head.data(), contig, prefixLen - 1);
    head[prefixLen - 1] = ':';
    headLen = 0;
    if (lines.size() < 4 * (maxLine + head.size())) {
        flushLines();
        lines.resize(4 * (maxLine + head.size()));
    }
}

// One per-locus line at out, from groupSums; returns its end. Positions mostly follow each other,
// so the position's text is counted up rather than converted for every line.
char* Engine::formatLocus(char* out, Locus p, int64_t depth) {
    if (headLen == 0 || p != headPos) {
        headLen = (size_t)(putInt(head.data() + prefixLen, (int64_t)p + 1) - head.data());
        headPos = p;
    }
    // The line buffer keeps room for maxLine after the head, so the copy may run past it.
    for (size_t i = 0; i < headLen; i += kHeadPad) std::memcpy(out + i, head.data() + i, kHeadPad);
    out += headLen;
    *out++ = '\t';
    // The total often comes again: as the average of a single group, and as a group's depth.
    const char* const depthText = out;
    out = putInt(out, depth);
    const size_t depthLen = (size_t)(out - depthText);
    auto copyDepth = [&](char* to) {
        for (size_t i = 0; i < depthLen; ++i) to[i] = depthText[i];
        return to + depthLen;
    };
    const auto& layouts = settings->layouts;
    for (const PartitionLayout& l : layouts) {
        *out++ = '\t';
        if (l.groups.size() == 1) {
            out = copyDepth(out);
            std::memcpy(out, ".00", 3);
            out += 3;
        } else {
            out = putAverage(out, depth, l.groups.size());
        }
    }
    for (size_t li = 0; li < layouts.size(); ++li) {
        for (const LocusCounts& s : groupSums[li]) {
            *out++ = '\t';
            out = s.c[COL_DEPTH] == depth ? copyDepth(out) : putInt(out, s.c[COL_DEPTH]);
            if (!settings->printBaseCounts) continue;
            *out++ = '\t';
            for (int k = COL_A; k <= COL_N; ++k) {
                *out++ = "ACGTN"[k - COL_A];
                *out++ = ':';
                out = putInt(out, s.c[k]);
                *out++ = ' ';
            }
            if (settings->includeDel) {
                *out++ = 'D';
                *out++ = ':';
                out = putInt(out, s.c[COL_D]);
            }
        }
    }
    *out++ = '\n';
    advanceHead();
    return out;
}

// Counts the head's position up for the next line. Done once the head is copied rather than just
// before the next copy: the wide loads of the copy would wait for these byte stores.
void Engine::advanceHead() {
    char* const digits = head.data() + prefixLen;
    char* d = head.data() + headLen - 1;
    while (d >= digits && *d == '9') *d-- = '0';
    if (d >= digits) ++*d;
    else headLen = 0;  // one digit more: written anew
    ++headPos;
}

void Engine::flushLines() {
    if (linesUsed == 0) return;
    if (!written) claimOutput();
    if (written) {
        settings->output->write(lines.data(), linesUsed);
    } else if (std::fwrite(lines.data(), 1, linesUsed, partFile) != linesUsed) {
        throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", settings->name.c_str(),
                                         partPath.c_str(), std::strerror(errno)));
    }
    linesUsed = 0;
}

// Once the shard before this one is merged, the lines go straight to the output: what the part
// holds so far first, then every block. The part is then done with.
void Engine::claimOutput() {
    if (!settings->output || !partFile || !settings->output->claim(context->shard.shardNumber)) return;
    written = true;
    closePart();
    settings->output->appendFile(partPath);
    TempFiles::remove(partPath);
    partPath.clear();
}

// Closes the part file; its lines are flushed before.
void Engine::closePart() {
    try {
        checkedClose(partFile, "", partPath);
    } catch (const std::runtime_error&) {
        TempFiles::remove(partPath);
        throw;
    }
}

std::unique_ptr<Algo::Result> Engine::stop() {
    if (partFile || written) flushLines();
    closePart();
    auto result = std::make_unique<Result>();
    result->partPath = std::move(partPath);
    result->written = written;
    partPath.clear();
    written = false;
    CoverageStats& s = result->stats;
    for (size_t li = 0; li < settings->layouts.size(); ++li) {
        if (settings->omitLocusStat || groupTallies[li].size() != 1) continue;
        rankTallies[li][0] = groupTallies[li][0].histogram;
    }
    s.loci = loci;
    s.total = total;
    if (loci > 0) {
        for (size_t li = 0; li < settings->layouts.size(); ++li) {
            const PartitionLayout& l = settings->layouts[li];
            GroupMap& groups = s.groups[l.mask];
            for (size_t g = 0; g < l.groups.size(); ++g) {
                GroupTally& t = groupTallies[li][g];
                GroupStats& gs = groups[l.groups[g]];
                gs.histogram = std::move(t.histogram);
                gs.count = t.count;
                gs.bins = settings->bins;
                gs.total = t.total;
            }
            if (settings->omitLocusStat) continue;
            std::vector<RankCounts>& ranks = s.ranks[l.mask];
            ranks.resize(l.groups.size());
            for (size_t k = 0; k < ranks.size(); ++k) {
                ranks[k].counts = std::move(rankTallies[li][k]);
                ranks[k].total = loci;
                ranks[k].bins = settings->bins;
            }
        }
    }
    loci = total = 0;
    groupTallies.clear();
    rankTallies.clear();
    return result;
}

}  // namespace depthsurvey
