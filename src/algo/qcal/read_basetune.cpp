// Loading a recalibration table, building its apply tables and rewriting read qualities.

#include "algo/qcal/read_basetune.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <future>
#include <stdexcept>

#include "base/coop/thread_coop.h"
#include "base/timer.h"
#include "algo/qcal/context_key_pair.h"
#include "algo/qcal/qual_lookup.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"

using namespace qcal;

// Reads a recalibration table, condenses it into flat byte tables and uses those to replace the
// qualities of reads. init loads the rows and numbers the read groups; build, run at once or from
// delayed_init, turns the rows into one table per read group and event, and must come after the
// options are set. mapReadGroup has to record a group's platform before recalibrate accepts its
// reads. After the build recalibrate only looks values up: it derives context and cycle keys per
// base and lets the cube functions swap the bytes.
ReadBasetune::ReadBasetune(const std::string& tableFile, int loadOnly_) : path(tableFile), loadOnly(loadOnly_ != 0) {
    initStaticTables();
}

ReadBasetune::~ReadBasetune() = default;

void ReadBasetune::init(int delayBuild) {
    static TimerStat* timer = getTimer("ReadBasetune::init");
    ScopedTimer scoped(timer);
    delayedBuild = delayBuild != 0;
    if (!readRecalTable(rows, path, ":"))
        throw std::invalid_argument("Error: Basetune failed to load table file " + path);
    // A load-only table keeps its raw rows and gets no read group numbers, so mapReadGroup finds
    // nothing in it.
    if (loadOnly) return;
    int n = 0;
    // The number given here selects the group's three entries in `tables_` and `ranges_`, at 3 *
    // number + event.
    for (const auto& g : rows.groups) readGroupIndex[g.first] = n++;
    if (!delayedBuild) build();
}

void ReadBasetune::delayed_init(thread_coop* coop) {
    static TimerStat* timer = getTimer("ReadBasetune::delayed_init");
    ScopedTimer scoped(timer);
    // Set before build, which spreads the read groups over the pool when there is one.
    pool_ = coop;
    if (!loadOnly && delayedBuild) {
        build();
        // Cleared so that a second call does not build again.
        delayedBuild = false;
    }
}

void ReadBasetune::setStaticQuantization(const std::vector<int>& levels) {
    staticQuantization = true;
    if (levels.empty()) {
        std::fprintf(stderr, "Warning: the static quantization level is 0!\n");
        return;
    }
    staticLevels = levels;
}

int ReadBasetune::mapReadGroup(const char* name, const char* platform) {
    auto it = readGroupIndex.find(name ? name : "");
    // Without a platform this is a pure query that changes nothing, so callers can probe several
    // tables for a name.
    if (!platform) return it == readGroupIndex.end() ? -1 : it->second;
    platformOf.resize(readGroupIndex.size(), -1);
    if (it == readGroupIndex.end()) return -1;
    const int index = platformIndex(platform);
    // An unknown platform is stored as a negative index, which makes recalibrate refuse the
    // group's reads too.
    platformOf[(size_t)it->second] = index;
    return index < 0 ? -1 : it->second;
}

uint8_t ReadBasetune::roundQual(double x) const {
    // Halves round away from zero, so 30.5 gives 31. NaN and infinity become 1, and the clamp
    // keeps the index within 1 to maxQual before the quantization map is read.
    long i = std::isfinite(x) ? std::lround(x) : 1;
    i = std::min<long>(i, rows.args.maxQual);
    i = std::max<long>(i, 1);
    return quantization[(size_t)i];
}

void ReadBasetune::applyStaticLevels() {
    std::vector<int> levels = staticLevels;
    if (levels.empty()) return;
    std::sort(levels.begin(), levels.end());
    if (levels.size() == 1) {
        // A single level has no neighbours to choose between: map entries above 5 all take it, the
        // lower ones stay.
        for (uint8_t& m : quantization)
            if (m > 5) m = (uint8_t)levels[0];
        return;
    }
    // The translation covers every byte value, so no map entry can index past it.
    std::vector<int> T(256);
    for (int q = 0; q < 256; ++q) T[q] = q;
    // Probability that a base with quality x is right, for example 0.9 for 10 and 0.99 for 20.
    auto pc = [](int x) { return 1.0 - std::pow(10.0, -x / 10.0); };
    // Qualities 0 to 5 keep their value unless a level below 6 is given. With levels 10/20/30 and
    // rounding down, 6 to 9 become 6, 10 to 19 become 10, 20 to 29 become 20 and the rest 30.
    int prev = 6;
    for (int L : levels) {
        for (int q = prev; q < L && q < 256; ++q) {
            if (roundingDown) T[q] = prev;
            else T[q] = (pc(L) - pc(q)) < (pc(q) - pc(prev)) ? L : prev;
        }
        prev = L;
    }
    for (int q = prev; q < 256; ++q) T[q] = prev;
    for (uint8_t& m : quantization) m = (uint8_t)std::min(T[m], 255);
}

void ReadBasetune::build() {
    const RecalArguments& a = rows.args;
    if (a.useFileQuantization) {
        // roundQual indexes the map with values up to maxQual, so a shorter map is refused here.
        if ((int)rows.quantized.size() < a.maxQual + 1)
            throw std::invalid_argument("Error: the quantization map of " + path + " has fewer than " +
                                        std::to_string(a.maxQual + 1) + " entries");
        quantization = rows.quantized;
    } else {
        quantization.resize((size_t)a.maxQual + 1);
        for (int q = 0; q <= a.maxQual; ++q) quantization[q] = (uint8_t)q;
    }
    // Works on top of the map chosen above, so levels from the options also translate the file's
    // own quantization.
    if (staticQuantization) applyStaticLevels();

    const int M = a.maximumCycleValue;
    const bool empty = rows.minCycle > rows.maxCycle;
    // One slot per cycle from minCycle to maxCycle plus a last one for cycles outside. For -100 to
    // 100 that makes 202 slots: cycle 0 is slot 100 and cycle 150 is slot 201. Without cycle rows
    // there is only slot 0.
    cycleSlots_ = empty ? 1 : rows.maxCycle - rows.minCycle + 2;
    cycleIndex_.assign((size_t)4 * M, 0);
    auto slot = [&](int v) { return (!empty && v >= rows.minCycle && v <= rows.maxCycle) ? v - rows.minCycle : cycleSlots_ - 1; };
    // Four runs of M entries each: cycles 1 to M, M down to 1, -1 to -M, and -M up to -1. With M =
    // 500, entry 0 is cycle 1, entry 500 is cycle 500, entry 1000 is cycle -1 and entry 1500 is
    // cycle -500.
    for (int i = 0; i < M; ++i) {
        cycleIndex_[i] = slot(i + 1);
        cycleIndex_[(size_t)M + i] = slot(M - i);
        cycleIndex_[(size_t)2 * M + i] = slot(-(i + 1));
        cycleIndex_[(size_t)3 * M + i] = slot(-(M - i));
    }
    const size_t groups = readGroupIndex.size();
    tables_.clear();
    tables_.resize(3 * groups);
    ranges_.assign(3 * groups, DimensionIndex());
    std::vector<const std::string*> names(groups);
    for (const auto& [name, r] : readGroupIndex) names[(size_t)r] = &name;
    if (pool_) {
        std::vector<std::future<void>> done;
        // Tasks need no lock: each writes only its own group's entries, and the outer vectors were
        // sized beforehand. `names` is captured by reference, so it must outlive the wait below.
        for (size_t r = 0; r < groups; ++r)
            done.push_back(pool_->submit([this, &names, r] { clearEPSVecOne(*names[r], (int)r); }));
        pool_->wait_all(done.begin(), done.end());
    } else {
        for (size_t r = 0; r < groups; ++r) clearEPSVecOne(*names[r], (int)r);
    }
    // The detailed rows are now folded into the byte tables and the ranges copied to `ranges_`.
    // The arguments and cycle limits stay, because recalibrate reads them.
    rows.qualities.clear();
    rows.contexts.clear();
    rows.cycles.clear();
    rows.ranges.clear();
    // Set last, as recalibrate returns false until the tables are complete.
    built_ = true;
}

void ReadBasetune::clearEPSVecOne(const std::string& name, int r) {
    static TimerStat* timer = getTimer("ReadBasetune::clearEPSVecOne");
    ScopedTimer scoped(timer);
    const RecalArguments& a = rows.args;
    const int C = cycleSlots_;
    auto groupIt = rows.groups.find(name);
    if (groupIt == rows.groups.end()) return;
    for (auto& [e, cell] : groupIt->second) {
        // Insertion and deletion results are stored as printable characters, so 45 becomes 78;
        // base qualities stay plain numbers.
        const int offset = e == 0 ? 0 : 33;
        const int k = e == 0 ? a.mismatchesContextSize : a.indelsContextSize;
        const int G = 1 << (2 * k);
        DimensionIndex range;
        auto rIt = rows.ranges.find(name);
        if (rIt != rows.ranges.end()) range = rIt->second[(size_t)e];
        ranges_[(size_t)3 * r + e] = range;
        // Each quality owns G + 1 context rows of C cycle slots, row G being for bases without a
        // context. With k = 2 and C = 202 that is 17 * 202 = 3434 bytes.
        const size_t blockSize = (size_t)(G + 1) * C;
        // Byte 0 is the default for qualities outside the range; an empty range leaves only that
        // byte.
        const size_t size = range.max < range.min ? 1 : 1 + (size_t)(range.max - range.min + 1) * blockSize;
        std::unique_ptr<uint8_t[]> table(new uint8_t[size]);
        // The prior option replaces the reported quality for event 0 only, and only when positive.
        const double P = (e == 0 && a.prior > 0) ? a.prior : cell.reported;
        const double E = calcEmpiricalQuality(cell.observations, a.maxQual, P, cell.errors / kErrorScale);
        cell.empirical = E;
        // Equal to E on paper, but floating point may differ in the last bits and tip a value near
        // a half, so shortening the sum can change output bytes.
        const double base = P + (E - P);
        // The table is filled from coarse to fine: group default, then quality, context and cycle.
        // Each step overwrites part of the one before, so the order matters, and cells without a
        // row of their own keep the coarser value.
        std::fill(table.get(), table.get() + size, (uint8_t)(roundQual(base) + offset));
        auto blockOf = [&](int q) { return table.get() + 1 + (size_t)(q - range.min) * blockSize; };
        std::map<int, double> priorOf;
        auto qIt = rows.qualities.find(name);
        if (qIt != rows.qualities.end() && qIt->second.count(e))
            for (auto& [q, u] : qIt->second.at(e)) {
                const double W = calcEmpiricalQuality(u.observations, a.maxQual, base, u.errors / kErrorScale);
                u.empirical = W;
                // blockOf does not check its argument: q must lie within the range read for this
                // event.
                std::fill(blockOf(q), blockOf(q) + blockSize, (uint8_t)(roundQual(base + (W - base)) + offset));
                priorOf[q] = W;
            }
        auto Pq = [&](int q) {
            // A quality without a row of its own falls back to the group's estimate.
            auto it = priorOf.find(q);
            return it == priorOf.end() ? base : it->second;
        };
        std::map<int, std::map<int, double>> dc;
        auto cIt = rows.contexts.find(name);
        if (cIt != rows.contexts.end() && cIt->second.count(e))
            for (auto& [q, byText] : cIt->second.at(e))
                for (auto& [text, u] : byText) {
                    const int c = contextIndexOfText(text.data(), (int)text.size());
                    if (c < 0 || c >= G) continue;  // the reader refuses these; never index with them
                    const double pq = Pq(q);
                    const double W = calcEmpiricalQuality(u.observations, a.maxQual, pq, u.errors / kErrorScale);
                    u.empirical = W;
                    // Kept as a shift from the quality's estimate, so that the cycle step can add
                    // it to its own shift.
                    dc[q][c] = W - pq;
                    uint8_t* row = blockOf(q) + (size_t)c * C;
                    // The value goes into every cycle slot of the context, including the last one,
                    // which has no cycle of its own.
                    std::fill(row, row + C, (uint8_t)(roundQual(pq + (W - pq)) + offset));
                }
        auto yIt = rows.cycles.find(name);
        if (yIt != rows.cycles.end() && yIt->second.count(e))
            for (auto& [q, byText] : yIt->second.at(e))
                for (auto& [text, u] : byText) {
                    const int v = std::atoi(text.c_str());
                    // Must give the same slot as the lambda in build, or reads would look up
                    // another cycle's cell.
                    const int y = (v >= rows.minCycle && v <= rows.maxCycle) ? v - rows.minCycle : C - 1;
                    const double pq = Pq(q);
                    const double W = calcEmpiricalQuality(u.observations, a.maxQual, pq, u.errors / kErrorScale);
                    u.empirical = W;
                    const double dy = W - pq;
                    const auto dIt = dc.find(q);
                    // Context and cycle shifts add up: an estimate of 30, a context shift of -2
                    // and a cycle shift of 1.4 give 29.4, stored as 29. The loop includes row G,
                    // for which no context shift exists, so only the cycle shift counts there.
                    for (int i = 0; i <= G; ++i) {
                        double x = pq + dy;
                        if (dIt != dc.end()) {
                            auto ci = dIt->second.find(i);
                            if (ci != dIt->second.end()) x += ci->second;
                        }
                        blockOf(q)[(size_t)i * C + y] = (uint8_t)(roundQual(x) + offset);
                    }
                }
        tables_[(size_t)3 * r + e] = std::move(table);
    }
}

uint8_t ReadBasetune::lookup(int group, int event, int v, int c, int y) const {
    const uint8_t* t = tables_.at((size_t)3 * group + event).get();
    const DimensionIndex& d = ranges_[(size_t)3 * group + event];
    const int k = event == 0 ? rows.args.mismatchesContextSize : rows.args.indelsContextSize;
    const int G = 1 << (2 * k);
    if (v < d.min || v > d.max) return t[0];
    // Same layout as in clearEPSVecOne. With min 2, k = 2 and 202 slots, v = 3, c = 5 and y = 7
    // give 1 + 3434 + 1010 + 7 = 4452.
    return t[1 + (size_t)(v - d.min) * (G + 1) * cycleSlots_ + (size_t)cycleSlots_ * c + y];
}

bool ReadBasetune::recalibrate(Read* read, uint8_t quals[], char insQuals[], char delQuals[],
                               const ReadGroupSlot* slot) const {
    if (!read->readGroup || !slot || slot->tableReadGroup < 0 || !built_) return false;
    const int r = slot->tableReadGroup;
    // Refuses a group whose platform was never recorded or is unknown, since the cycle keys depend
    // on it.
    if ((size_t)r >= platformOf.size() || platformOf[(size_t)r] < 0 || (size_t)r * 3 + 2 >= tables_.size())
        return false;
    const int p = platformOf[(size_t)r];
    const RecalArguments& a = rows.args;
    const int len = read->length;
    if (len <= 0) return true;
    const char* bases = read->getBases();
    const int thr = a.tailQualThreshold;
    // Low qualities at both ends are cut from the context region, which must happen before `quals`
    // is rewritten. With threshold 2, qualities 2 2 30 31 2 give start 2, end 3 and count 2. If
    // none exceeds the threshold, end is -1 and count 0, so no base has a context; the bases cut
    // off are still looked up.
    int end = len - 1;
    while (end >= 0 && quals[end] <= thr) --end;
    int start = 0;
    while (start <= end && quals[start] <= thr) ++start;
    const int count = end >= start ? end - start + 1 : 0;

    // Scratch space per thread, reused from read to read, so concurrent calls on one table do not
    // share buffers.
    thread_local std::vector<int> indelCycle, ctxM, ctxI;
    indelCycle.resize((size_t)len);
    ctxM.resize((size_t)len);
    ctxI.resize((size_t)len);
    const int* subCycle = nullptr;
    const bool reverse = read->flag & BAM_FREVERSE;
    // The second-read flag counts only for paired reads.
    const bool second = (read->flag & BAM_FPAIRED) && (read->flag & BAM_FREAD2);
    makeCycleKeys(bases, len, p, second, reverse, a.maximumCycleValue, rows.minCycle, rows.maxCycle,
                  cycleSlots_ - 1, cycleIndex_.data(), &subCycle, indelCycle.data());
    const int C = cycleSlots_;
    // A read without qualities (0xff) keeps them absent.
    const bool qualsAbsent = len > 0 && quals[0] == 0xff;
    const bool needM = !qualsAbsent && tables_[(size_t)3 * r];
    // Indel keys are needed only when an array and its table both exist. This does not depend on
    // the base qualities, so a read without them can still get new indel qualities.
    const bool needI = (insQuals && tables_[(size_t)3 * r + 1]) || (delQuals && tables_[(size_t)3 * r + 2]);
    const int kM = a.mismatchesContextSize, kI = a.indelsContextSize;
    if (needM && needI)
        makeContextKeyPair(bases, len, kM, kI, start, count, reverse, ctxM.data(), ctxI.data());
    else if (needM)
        makeContextKeys(bases, len, kM, 1 << (2 * kM), start, count, reverse, ctxM.data());
    else if (needI)
        makeContextKeys(bases, len, kI, 1 << (2 * kI), start, count, reverse, ctxI.data());
    const size_t row = (size_t)C;
    auto cubeOf = [&](int e) {
        QualCube c;
        const DimensionIndex& d = ranges_[(size_t)3 * r + e];
        const int G = 1 << (2 * (e == 0 ? kM : kI));
        c.table = tables_[(size_t)3 * r + e].get();
        c.lo = d.min;
        c.hi = d.max;
        // Must match blockSize in clearEPSVecOne, with the context length of the same event.
        c.block = (size_t)(G + 1) * row;
        return c;
    };
    if (needM) applyQualCube(cubeOf(0), quals, len, a.minQual, ctxM.data(), subCycle, row);
    // An array without a table is passed on as null, so its qualities stay as they are.
    uint8_t* ins = tables_[(size_t)3 * r + 1] ? reinterpret_cast<uint8_t*>(insQuals) : nullptr;
    uint8_t* del = tables_[(size_t)3 * r + 2] ? reinterpret_cast<uint8_t*>(delQuals) : nullptr;
    if (ins || del)
        applyQualCubePair(ins ? cubeOf(1) : QualCube(), ins, del ? cubeOf(2) : QualCube(), del, len, a.minQual,
                          ctxI.data(), indelCycle.data(), row);
    return true;
}
