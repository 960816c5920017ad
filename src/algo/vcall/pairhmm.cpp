/*
 * Computes the likelihood of each requested read against each haplotype with pair-HMM engines, and
 * names a default engine from the CPU's features. The public calls all end in computeRows, which
 * writes the row of read r at out + r * H for H haplotypes. It takes the haplotype orders from
 * prepare or makes them itself, then sends reads through lane groups, split passes or one call per
 * haplotype. Values below the single-precision floor are computed again by the thread's
 * double-precision twin, if there is one, before the model finishes the row. Engines are fetched
 * per thread, after initEngines.
 */
#include "algo/vcall/pairhmm.h"

#include <xmmintrin.h>
#include <cpuid.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "readdata/reads/read_clip.h"

PairHMM::~PairHMM() = default;

PairHMMCpu PairHMMCpu::detect() {
    PairHMMCpu cpu;
    // A CPUID leaf may be queried only up to this maximum. Fields whose leaf is absent keep their
    // defaults.
    cpu.maxLeaf = __get_cpuid_max(0, nullptr);
    if (cpu.maxLeaf >= 1) {
        unsigned a, b, c, d;
        __cpuid(1, a, b, c, d);
        cpu.leaf1Ecx = c;
        // Bit 27 is OSXSAVE. Without it the xgetbv instruction below raises an illegal-instruction
        // fault.
        if (c >> 27 & 1) {
            unsigned lo, hi;
            // Register 0 tells which register states the operating system saves. AVX needs this as
            // well as the CPU's own support, or the upper register halves could be lost at a
            // context switch.
            __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
            cpu.xcr0 = static_cast<uint64_t>(hi) << 32 | lo;
        }
    }
    if (cpu.maxLeaf >= 7) {
        unsigned a, b, c, d;
        // Leaf 7 has subleaves, so the subleaf number 0 has to be passed explicitly.
        __cpuid_count(7, 0, a, b, c, d);
        cpu.leaf7Ebx = b;
    }
    return cpu;
}

const char* PairHMMCpu::defaultEngine() const {
    // Tested from the widest instruction set down, since a CPU with AVX also has SSE4.1.
    if (hasAVX()) return "fhravx";
    if (hasSSE41()) return "frhsse";
    return "frh";
}

// Bit 15 of the SSE control register turns on flush-to-zero, which avoids slow arithmetic on
// denormal results. The other bits are kept, and the setting affects the current thread only.
ScopedFlushToZero::ScopedFlushToZero() : saved(_mm_getcsr()) { _mm_setcsr(saved | 0x8000u); }
// Writes back the whole register, so exception flags raised within the scope are dropped too.
ScopedFlushToZero::~ScopedFlushToZero() { _mm_setcsr(saved); }

namespace {
// A row of split passes finished: each value below the single-precision floor computed again by
// the double-precision twin (which starts without reuse), then the model's finish of the read.
void finishSplitRow(const PairHMM::Model& model, PairHMM::Engine* twin, const PairHMMRead& read,
                    const std::vector<Allele>& haps, double* row, int Lm, int Hm, int priorLen, int refIndex,
                    bool debug) {
    const int H = static_cast<int>(haps.size());
    for (int h = 0; h < H; ++h)
        if (row[h] < PairHMM::kFloatFloor && twin) {
            // The twin is sized and given the read only when a value needs it, so rows without low
            // values cost it nothing.
            twin->resize(Lm, Hm, priorLen);
            model.setRead(read, twin, debug);
            row[h] = twin->compute(read.length(), read.bases + read.soff, haps[h].len, haps[h].bases, debug);
        }
    // Takes the whole row, so the recomputed values must be in place first.
    model.finishRead(read, row, H, refIndex);
}
}  // namespace

// Runs reads through the split passes several at a time, one per lane, and returns a flag per view
// telling which rows are done. The caller computes the others singly.
std::vector<char> PairHMM::computeGroups(const Model& model, Engine* primary, Engine* twin,
                                         const std::vector<PairHMMRead>& views, const std::vector<Allele>& haps,
                                         double* out, const unsigned* rowsOf, size_t n, int Lm, int Hm,
                                         int refIndex) {
    const int H = static_cast<int>(haps.size());
    const int lanes = primary->groupLanes();
    std::vector<std::pair<int, unsigned>> byLength;
    for (size_t i = 0; i < n; ++i) {
        // Rows whose first cell is NaN are left alone, and reads without bases cannot be staged in
        // a lane.
        const PairHMMRead& read = views[i];
        if (!std::isnan(out[static_cast<size_t>(rowsOf[i]) * H]) && read.length() > 0 && read.bases)
            byLength.emplace_back(read.length(), static_cast<unsigned>(i));
    }
    // Reads of one length fill a group's lanes; a group of a few reads leaves most lanes idle and
    // is left to the one-read path.
    std::sort(byLength.begin(), byLength.end());
    std::vector<unsigned> todo;
    for (const auto& e : byLength) todo.push_back(e.second);
    // Decides how many reads go into groups. If there were 8 lanes and kMinGroup were 3, 21 reads
    // would all be grouped, the last group holding 5, while 18 reads would give 16, leaving 2 to
    // the one-read path.
    const size_t whole = todo.size() < static_cast<size_t>(kMinGroup) ? 0 :
                         todo.size() % lanes >= static_cast<size_t>(kMinGroup) ? todo.size() :
                                                                                  todo.size() / lanes * lanes;
    // Indexed by position in views, not by row number of the output.
    std::vector<char> grouped(n, 0);
    std::vector<double*> rows(static_cast<size_t>(lanes));
    const int priorLen = model.priorLength(Lm);
    for (size_t g = 0; g < whole; g += lanes) {
        // Here n is the size of this group, hiding the outer n, the number of reads. Only the last
        // group can have idle lanes.
        const int n = static_cast<int>(std::min<size_t>(lanes, whole - g));
        for (int k = 0; k < n; ++k) {
            const PairHMMRead& read = views[todo[g + k]];
            // The primary engine is shared by all lanes, so each read's setRead has to be followed
            // by its own stageRead before the next read is set.
            model.setRead(read, primary, false);
            primary->stageRead(k, read.length(), read.bases + read.soff);
            rows[k] = out + static_cast<size_t>(rowsOf[todo[g + k]]) * H;
        }
        primary->splitGroup(n, rows.data());
        for (int k = 0; k < n; ++k) {
            // Finishing waits until splitGroup has filled the rows of the whole group.
            finishSplitRow(model, twin, views[todo[g + k]], haps, rows[k], Lm, Hm, priorLen, refIndex, false);
            grouped[todo[g + k]] = 1;
        }
    }
    return grouped;
}

void PairHMM::prepareOrders(const std::vector<Allele>& haps, Prepared& p) {
    const int H = static_cast<int>(haps.size());
    // Starts at 1, so the engines are never sized for zero columns, even with empty haplotypes.
    p.maxLen = 1;
    // Stays -1 when no haplotype is the reference; if several are marked, the last one counts.
    p.refIndex = -1;
    for (int h = 0; h < H; ++h) {
        p.maxLen = std::max(p.maxLen, haps[h].len);
        if (haps[h].isRef) p.refIndex = h;
    }
    // Neighbours in sorted order share long prefixes, which the engines reuse.
    std::vector<int>& order = p.order;
    order.resize(H);
    for (int h = 0; h < H; ++h) order[h] = h;
    // Sorts indices and leaves haps untouched. For ACGT, ACT and ACG the order is 2, 0, 1: ACG,
    // then ACGT, which extends it, then ACT.
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        const Allele &x = haps[a], &y = haps[b];
        const int n = std::min(x.len, y.len);
        const int c = n > 0 ? std::memcmp(x.bases, y.bases, n) : 0;
        return c != 0 ? c < 0 : x.len < y.len;
    });

    // The backward passes share suffixes: an engine with split passes runs them in the order of
    // the reversed sequences (a shorter suffix first).
    p.suffixOrder = order;
    // Compares from the last base backwards. The same ACGT, ACT and ACG give 2, 1, 0, as their
    // reversed forms are TGCA, TCA and GCA.
    std::sort(p.suffixOrder.begin(), p.suffixOrder.end(), [&](int a, int b) {
        const Allele &x = haps[a], &y = haps[b];
        int i = x.len - 1, j = y.len - 1;
        // Long shared suffixes are the rule: eight bytes at a time while both have them.
        for (; i >= 7 && j >= 7; i -= 8, j -= 8) {
            uint64_t u, v;
            // Copying through memcpy allows reads from any address, as the sequence ends are not
            // aligned.
            std::memcpy(&u, x.bases + i - 7, sizeof u);
            std::memcpy(&v, y.bases + j - 7, sizeof v);
            // Only says that the blocks differ somewhere; the byte loop below goes over the same
            // eight bases to find the deciding one.
            if (u != v) break;
        }
        while (i >= 0 && j >= 0 && x.bases[i] == y.bases[j]) --i, --j;
        if (i >= 0 && j >= 0) return x.bases[i] < y.bases[j];
        // True only if x ran out first. Equal sequences give false, as std::sort requires of its
        // comparison.
        return i < 0 && j >= 0;
    });
    // A single empty haplotype turns off the split passes for the whole set.
    p.allNonEmpty = true;
    for (int h = 0; h < H; ++h) p.allNonEmpty = p.allNonEmpty && haps[h].len > 0;
}

// Does the work that depends on the haplotypes alone, so that several calls can share it. A result
// may only be passed on with the same haplotypes in the same order, since it stores indices into
// them.
std::shared_ptr<const PairHMM::Prepared> PairHMM::prepare(const std::vector<Allele>& haps) {
    auto p = std::make_shared<Prepared>();
    prepareOrders(haps, *p);
    initEngines();
    const Engine* primary = threadEngine();
    // The batch stays unset when the engine has no split passes or a haplotype is empty; the
    // orders are still usable then.
    if (!haps.empty() && p->allNonEmpty && primary->splitPasses())
        p->batch = primary->prepareBatch(haps.data(), static_cast<int>(haps.size()), p->order.data(),
                                         p->suffixOrder.data());
    return p;
}

// The shared body for both kinds of read. readAt maps a row number to a read view, and rowsOf
// lists the n rows to compute. As rows are placed by number, out must reach up to the highest row
// listed, not just n rows.
template <class ReadAt>
void PairHMM::computeRows(const PairHMM* hmm, const ReadAt& readAt, const std::vector<Allele>& haps, double* out,
                          const unsigned* rowsOf, size_t n, int debugIndex, const Prepared* prepared) {
    const int H = static_cast<int>(haps.size());
    if (H == 0 || n == 0) return;
    Prepared own;
    if (!prepared) {
        prepareOrders(haps, own);
        prepared = &own;
    }
    const std::vector<int>& order = prepared->order;
    const std::vector<int>& suffixOrder = prepared->suffixOrder;
    const int Hm = prepared->maxLen, refIndex = prepared->refIndex;
    const bool allHapsNonEmpty = prepared->allNonEmpty;
    // The read views, made once: a view of a read clip looks into the read through virtual calls.
    std::vector<PairHMMRead> views;
    views.reserve(n);
    int Lm = 0;
    for (size_t i = 0; i < n; ++i) {
        views.push_back(readAt(rowsOf[i]));
        // The longest read of the call sets the buffer size once for all of them.
        Lm = std::max(Lm, views.back().length());
    }

    initEngines();
    Engine* primary = threadEngine();
    Engine* twin = threadTwin();
    const Model& model = *hmm->model;
    const int priorLen = model.priorLength(Lm);
    primary->resize(Lm, Hm, priorLen);
    // What depends only on the haplotypes is prepared once for all reads of the call.
    const bool split = primary->splitPasses() && debugIndex == 0 && allHapsNonEmpty;
    // Takes over the prepared batch if the engine accepts it, and otherwise builds the same state
    // here. Either way this follows the resize above.
    if (split && !primary->useBatch(prepared->batch))
        primary->beginBatch(haps.data(), H, order.data(), suffixOrder.data());

    // Kernels run with flush-to-zero; the thread's previous mode comes back afterwards.
    ScopedFlushToZero ftz;
    // Stays empty when no grouping took place, which the loop below tests before indexing it.
    std::vector<char> grouped;
    if (split && primary->groupLanes() > 1)
        grouped = computeGroups(model, primary, twin, views, haps, out, rowsOf, n, Lm, Hm, refIndex);
    for (size_t i = 0; i < n; ++i) {
        const unsigned r = rowsOf[i];
        double* row = out + static_cast<size_t>(r) * H;
        if (!grouped.empty() && grouped[i]) continue;
        // A NaN in the first cell marks a row to skip, so the caller must initialise the cells it
        // passes in.
        if (std::isnan(row[0])) continue;
        const PairHMMRead& read = views[i];
        // A negative debugIndex lists everything, 0 nothing, and a positive one a single cell
        // counted from 1. With 4 haplotypes, 10 means cell 9, which is row 2 and haplotype 1.
        const bool debug = debugIndex < 0 ? true : debugIndex == 0 ? false : (debugIndex - 1) / H == static_cast<int>(r);
        model.setRead(read, primary, debug);
        const int R = read.length();
        // A read without bases keeps a null pointer, as adding the offset to it would not be
        // valid. Such a read takes the loop over haplotypes below.
        const char* rb = read.bases ? read.bases + read.soff : nullptr;
        // Haplotypes that share a suffix but not a prefix are far apart in the prefix order, so a
        // single order would compute their backward columns again; the split passes share both.
        // Debug listings keep the one-call path, which prints per haplotype.
        if (split && R > 0 && rb) {
            primary->splitRead(R, rb, row);
            finishSplitRow(model, twin, read, haps, row, Lm, Hm, priorLen, refIndex, debug);
            continue;
        }
        // Visits the haplotypes in prefix order for reuse between neighbours, but stores each
        // value under the haplotype's original index.
        for (int h : order) {
            const Allele& hap = haps[h];
            if (debugIndex < 0 || (debugIndex > 0 && static_cast<long long>(debugIndex) - 1 ==
                                                         static_cast<long long>(r) * H + h)) {
                std::fprintf(stderr, "%s\t", hap.isRef ? "REF" : "HAP");
                std::fwrite(hap.bases, 1, std::max(0, hap.len), stderr);
                std::fputc('\n', stderr);
            }
            double v = primary->compute(R, rb, hap.len, hap.bases, debug);
            // So small a value has lost precision in single-precision arithmetic. Without a twin
            // it is kept as it is.
            if (v < kFloatFloor && twin) {
                // The twin starts without reuse; the primary engine keeps its reuse state.
                twin->resize(Lm, Hm, priorLen);
                model.setRead(read, twin, debug);
                v = twin->compute(R, rb, hap.len, hap.bases, debug);
            }
            row[h] = v;
        }
        model.finishRead(read, row, H, refIndex);
    }
}

namespace {
std::vector<unsigned> rowRange(unsigned first, unsigned last) {
    std::vector<unsigned> rows;
    // The guard matters because last - first is unsigned and would wrap to a huge size if first
    // were larger. Such a range gives no rows.
    if (first < last) rows.reserve(last - first);
    for (unsigned r = first; r < last; ++r) rows.push_back(r);
    return rows;
}
}  // namespace

// Computes the rows from first up to but not including last, without a prepared set, so the
// haplotypes are sorted again in each call.
void PairHMM::computeLikelihoods(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                                 const std::vector<Allele>& haps, double* out, unsigned first, unsigned last,
                                 int debugIndex) {
    const std::vector<unsigned> rows = rowRange(first, last);
    computeLikelihoodsOf(hmm, reads, haps, out, rows.data(), rows.size(), debugIndex);
}

void PairHMM::computeLikelihoods(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                 const std::vector<Allele>& haps, double* out, unsigned first, unsigned last,
                                 int debugIndex) {
    const std::vector<unsigned> rows = rowRange(first, last);
    computeLikelihoodsOf(hmm, reads, haps, out, rows.data(), rows.size(), debugIndex);
}

void PairHMM::computeLikelihoodsOf(const PairHMM* hmm, const std::vector<PairHMMRead>& reads,
                                   const std::vector<Allele>& haps, double* out, const unsigned* rows, size_t n,
                                   int debugIndex, const Prepared* prepared) {
    // The return type is spelled out so that the lambda gives a reference; the default would
    // return a copy of the read.
    computeRows(hmm, [&](unsigned r) -> const PairHMMRead& { return reads[r]; }, haps, out, rows, n, debugIndex,
                prepared);
}

void PairHMM::computeLikelihoodsOf(const PairHMM* hmm, const std::vector<ReadClip>& reads,
                                   const std::vector<Allele>& haps, double* out, const unsigned* rows, size_t n,
                                   int debugIndex, const Prepared* prepared) {
    // Returns by value, since the view is created on the spot and a reference to it would dangle.
    computeRows(hmm, [&](unsigned r) { return pairHMMRead(reads[r]); }, haps, out, rows, n, debugIndex, prepared);
}
