/*
 * Assembles a region by starting from one k-mer graph and raising k until the graph has no loops
 * and no long indels. runLocalAssembly first tunes minKmerSize and pruneFactor from depth and read
 * length, then assembleKmerPathGraph builds, prunes and converts the graph and grows it by
 * swapping two path graphs. selectHaplotype lists the paths, ranks them when there are too many
 * and computes their alignments. Tuning writes to members that the later stages read, so it has to
 * run first. Read clips can be thinned beforehand with resampleReadClips, whose choice is
 * repeatable.
 */
#include "algo/assembler/multi_kmer_assembler.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "algo/assembler/haplotype_cigar.h"
#include "algo/assembler/kmer_factory.h"
#include "algo/assembler/kmer_graph_cleanup.h"
#include "algo/assembler/kmer_path_conversion.h"
#include "algo/assembler/read_features.h"
#include "algo/assembler/read_sequence_kmer_graph_builder.h"
#include "base/logger.h"
#include "base/math_tables.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

using namespace GRAPH;

namespace {

std::string locText(const Haplotype& ref) { return ref.loc.toString(); }

// log10 of the probability of fewer than minCount successes in n trials of probability 10^q.
double lowerTail(int n, int minCount, double q) {
    // The sum is kept in log10 so that tiny terms do not underflow. The zero-success term is
    // always included, so a minCount of 0 gives the same result as 1; a minCount of 2 adds P(0)
    // and P(1).
    double tail = log10BinomialProb(n, 0, q);
    for (int i = 1; i < minCount; ++i) tail = log10Add(tail, log10BinomialProb(n, i, q));
    return tail;
}

// The per-bin cap that levels target clips over bins of the given sizes (ascending).
int32_t levelCap(const std::vector<int32_t>& sizes, int32_t target) {
    const int32_t bins = static_cast<int32_t>(sizes.size());
    if (bins == 0) return 0;
    // Starts from an equal share, then hands what small bins leave unused to the larger ones. For
    // sizes 1, 2, 9 and target 9 the share is 3; bin 1 leaves 8 for two bins, share 4; bin 2
    // leaves 6 for one bin, share 6. The cap is 6 and 1 + 2 + 6 = 9 clips remain.
    int32_t cap = target / bins;
    if (sizes[0] < cap && bins > 1) {
        int32_t remaining = target - sizes[0];
        int32_t n = bins - 1;
        for (int32_t i = 1; i < bins; ++i) {
            cap = remaining / n;
            if (sizes[static_cast<size_t>(i)] >= cap) break;
            remaining -= sizes[static_cast<size_t>(i)];
            if (--n == 0) break;
        }
    }
    return cap;
}

}  // namespace

// ---- input sequences ----

std::unique_ptr<ReadSequenceList> MultiKmerAssembler::addReads(const std::vector<ReadClip>& clips,
                                                               const Haplotype& ref,
                                                               const std::vector<Haplotype*>& givenAlleles,
                                                               FILE* debugOut, int minSegmentLength,
                                                               const std::vector<double>& activity) const {
    static TimerStat* t = getTimer("\"assemble_addRead\"");
    ScopedTimer st(t);
    auto list = std::make_unique<ReadSequenceList>(minSegmentLength, static_cast<int8_t>(minBaseQuality));
    list->add(kUnnamedSample, "ref", ref.bases, 0, ref.len, 1, true);
    for (const Haplotype* h : givenAlleles) list->add(kUnnamedSample, "activeAllele", h->bases, 0, h->len, 1000, false);
    // One bound covers both arrays: an index below nAct is valid in activity and in ref.bases. A
    // negative reference length counts as 0.
    const int nAct = static_cast<int>(std::min<size_t>(activity.size(), static_cast<size_t>(std::max(0, ref.len))));
    if (debugOut) {
        fputs("sorted read clips : \n", debugOut);
        fputs("active locus in active region:\n", debugOut);
        for (int i = 0; i < static_cast<int>(activity.size()); ++i)
            if (activity[static_cast<size_t>(i)] < noCallActivityThreshold)
                fprintf(debugOut, "%lu:%f ", static_cast<unsigned long>(ref.loc.start + i), activity[static_cast<size_t>(i)]);
        fputc('\n', debugOut);
    }
    std::vector<uint8_t> buffer;
    for (size_t ci = 0; ci < clips.size(); ++ci) {
        const ReadClip& clip = clips[ci];
        Read* read = clip.read;
        const char* bases = read->getBases();
        // When this is true the copy below is skipped, because mateMergedQuals is relied on to
        // have left the merged qualities in buffer already.
        const bool mateOverlap = clip.mate != nullptr && clip.overlapLength > 0;
        const uint8_t* quals = mateMergedQuals(clip, buffer);
        if (cleanNoCallBases) {
            // A private copy indexed by read offset, sized for the whole read.
            if (!mateOverlap) buffer.assign(quals, quals + read->length);
            Read::AlignIter it;
            read->initAlignIter(it, clip.sloc, clip.eloc, Read::SNP);
            while (read->nextAlignBlock(it)) {
                // Within an aligned block the reference position and the read offset advance
                // together, so the offset is the block's read start plus the distance from its
                // reference start.
                for (Locus p = it.refBlockStart; p < it.refPos; ++p) {
                    const int ri = static_cast<int>(p) - ref.loc.start;
                    const int o = it.readBlockStart + static_cast<int>(p - it.refBlockStart);
                    // Only bases inside the activity range, the clip and the read are touched. The
                    // lower clip bound also rules out a negative offset as long as soff is not
                    // negative.
                    if (ri < 0 || ri >= nAct || o < clip.soff || o >= clip.eoff || o >= read->length) continue;
                    if (std::toupper(static_cast<unsigned char>(bases[o])) ==
                        std::toupper(static_cast<unsigned char>(ref.bases[ri])))
                        continue;
                    // A mismatch at a locus whose value reaches the threshold gets quality 0,
                    // below the default minBaseQuality of 10. Mismatches at loci under the
                    // threshold, the ones the debug output lists as active, keep their quality,
                    // and so do matching bases.
                    if (activity[static_cast<size_t>(ri)] >= noCallActivityThreshold) buffer[static_cast<size_t>(o)] = 0;
                }
            }
            quals = buffer.data();
        }
        if (debugOut)
            printClipDebug(debugOut, ci, read, static_cast<unsigned>(clip.sloc), clip.soff, clip.eoff, quals);
        list->addSegments(read, clip.soff, clip.eoff, quals);
    }
    return list;
}

// ---- downsampling ----

void resampleReadClips(const std::vector<ReadClip>& in, std::vector<ReadClip>& out, int span, int coverage) {
    // Clearing out first means that in and out must be different vectors; otherwise the input
    // would be gone before it is read.
    out.clear();
    if (in.empty()) return;
    Locus minStart = in.front().read->start;
    int32_t maxLen = 0;
    for (const ReadClip& c : in) {
        minStart = std::min(minStart, c.read->start);
        maxLen = std::max(maxLen, c.read->length);
    }
    if (maxLen <= 0) return;
    const int32_t bins = span + maxLen;
    // Converts the wanted coverage into a number of clips. With span 300, longest read 100 and
    // coverage 50 there are 400 bins and the target is 50 * 400 / 100 = 200 clips.
    const int32_t target = coverage * bins / maxLen;
    if (target >= static_cast<int32_t>(in.size()) || bins <= 0) {
        out = in;
        return;
    }
    // Clips are grouped by read start relative to the leftmost one, and starts past the end go
    // into the last bin. The bins hold pointers into in, which must stay unchanged until the
    // copies are made.
    std::vector<std::vector<const ReadClip*>> bin(static_cast<size_t>(bins));
    for (const ReadClip& c : in) {
        const int64_t off = static_cast<int64_t>(c.read->start) - static_cast<int64_t>(minStart);
        bin[static_cast<size_t>(std::clamp<int64_t>(off, 0, bins - 1))].push_back(&c);
    }
    std::vector<int32_t> sizes(static_cast<size_t>(bins));
    for (int32_t i = 0; i < bins; ++i) sizes[static_cast<size_t>(i)] = static_cast<int32_t>(bin[static_cast<size_t>(i)].size());
    // levelCap expects ascending sizes. Only this list of counts is sorted; bin itself stays in
    // position order, which the output follows.
    std::sort(sizes.begin(), sizes.end());
    int32_t cap = levelCap(sizes, target);
    if (cap == 0 && target > 0) {
        // Fewer clips wanted than bins: the plain levelling gives every bin a cap of 0 and would
        // keep no clip at all. Level over the bins that hold clips instead.
        sizes.erase(sizes.begin(), std::upper_bound(sizes.begin(), sizes.end(), 0));
        // The floor of 1 can keep more clips than the target. With five occupied bins and a target
        // of 3, levelCap returns 0, the cap becomes 1 and five clips are kept.
        cap = std::max(1, levelCap(sizes, target));
    }
    for (auto& b : bin) {
        const int32_t size = static_cast<int32_t>(b.size());
        if (size > cap) {
            // The minimal-standard generator, seeded afresh per bin, so the choice is the same
            // on every run.
            uint64_t x = 1;
            // Shuffles the bin by swapping each element with one at a random index from 0 to i, so
            // the first cap elements form a random choice. Bins within the cap are not shuffled
            // and keep their input order.
            for (int32_t i = 1; i < size; ++i) {
                const uint64_t range = static_cast<uint64_t>(i) + 1;
                const uint64_t scale = (2147483647ull - 2) / range;
                // Draws that fall in the incomplete last group are repeated, which keeps each
                // index equally likely. For range 2, scale is 1073741822; the first x is 16807,
                // and 16806 / scale gives index 0.
                do {
                    x = x * 16807 % 2147483647ull;
                } while (x - 1 >= range * scale);
                std::swap(b[static_cast<size_t>(i)], b[static_cast<size_t>((x - 1) / scale)]);
            }
        }
        for (int32_t i = 0; i < std::min(size, cap); ++i) out.push_back(*b[static_cast<size_t>(i)]);
    }
}


// Fills p with the depth and z threshold that go with the given p-value. Bad arguments are refused
// before p is touched, but a failed search throws after some of its fields have been written.
void MultiKmerAssembler::Param::compute(int kmerSize, int minCount, Param& p, double alleleFraction,
                                        double pValue, double readLength) {
    // The conditions are negated so that a NaN fails them too. The last one refuses a p-value such
    // as 1e-20, where 1 - pValue rounds to 1 and no z could exceed it.
    if (!(kmerSize < readLength) || !(alleleFraction > 0 && alleleFraction <= 1) ||
        !(pValue > 0 && pValue < 1) || 1.0 - pValue >= 1.0)
        throw std::invalid_argument(
            "MultiKmerAssembler parameters: need k-mer size < read length, allele fraction in (0, 1] "
            "and a p-value in (0, 1) with 1 - p-value below 1");
    p.alleleFraction = alleleFraction;
    p.pValue = pValue;
    p.log10PValue = std::log10(pValue);
    // The chance that a read over the site both carries the allele and holds a full k-mer there.
    // With fraction 0.1, read length 100 and k 25 it is 0.1 * 75 / 100 = 0.075, stored as its
    // log10.
    const double q = std::log10(alleleFraction * (readLength - kmerSize) / readLength);
    const int terms = std::max(1, minCount);
    // Both searches end for the arguments allowed above; the bounds guard against anything else.
    bool found = false;
    // minDepth becomes the first of 10, 15, 20 and so on at which seeing fewer than minCount
    // supporting reads is less likely than the p-value.
    for (int d = 10; d <= 10000000; d += 5) {
        p.minDepth = d;
        double tail = log10BinomialProb(d, 0, q);
        for (int i = 1; i < terms; ++i) tail = log10Add(tail, log10BinomialProb(d, i, q));
        if (tail < p.log10PValue) {
            found = true;
            break;
        }
    }
    if (!found) throw std::invalid_argument("MultiKmerAssembler parameters: no depth reaches the p-value");
    found = false;
    double z = 3.0;
    for (int step = 0; step < 1000; ++step, z += 0.2) {
        p.zThreshold = z;
        // The left side is the standard normal distribution function at z. For pValue 0.01 the
        // starting value 3.0 already passes, since 0.99865 > 0.99; for 0.001 it does not, and the
        // search stops at 3.2.
        if (0.5 * std::erfc(-z / std::sqrt(2.0)) > 1 - pValue) {
            found = true;
            break;
        }
    }
    if (!found) throw std::invalid_argument("MultiKmerAssembler parameters: no z threshold reaches the p-value");
}

// Raises minKmerSize as far as the depth allows, then derives a pruneFactor for the size reached.
// It relies on param having been computed and on minDp being the depth to plan for.
void MultiKmerAssembler::estimateParameters(int L) {
    int k = minKmerSize;
    while (0.6 * L > k) {
        const double q = std::log10((L - (k + 5)) * param.alleleFraction / L);
        // Tests the next size before adopting it. If too few supporting reads become too likely,
        // the method returns at once with the last accepted minKmerSize and leaves pruneFactor as
        // it was.
        if (lowerTail(minDp, pruneFactor, q) > param.log10PValue) return;
        // The bound is checked before the step, so k can end slightly above 0.6 * L: starting from
        // 25 with L = 101, size 60 is still below 60.6 and growth ends at 65.
        k += 5;
        minKmerSize = k;
    }
    const double e = static_cast<double>(L - k) * param.alleleFraction / L;
    const double mean = minDp * e;
    int count;
    if (mean < 100) {
        // Dividing pValue by exp(-mean), the Poisson probability of zero, lets the loop add plain
        // terms without that factor. With mean 5 and pValue 0.05, x is about 7.42; the sums are 6
        // and then 18.5, so count is 2. If x is at most 1, zero reads alone reach the p-value and
        // count stays 0.
        const double x = param.pValue / std::exp(-mean);
        count = 0;
        if (x > 1) {
            // The smallest g whose Poisson distribution function reaches pValue. With pValue of 1
            // or more it never does: the search stops once the terms no longer change the sum.
            double term = 1, sum = 1;
            count = 1;
            for (; count < 100000; ++count) {
                term *= mean / count;
                const double before = sum;
                sum += term;
                if (sum >= x || sum == before) break;
            }
        }
    } else {
        // For large means a normal approximation takes over: the mean less zThreshold standard
        // deviations. With mean 200, e 0.2 and z 3 this is 200 - 3 * 12.65, cut to 162.
        count = static_cast<int>(mean - param.zThreshold * std::sqrt((1 - e) * mean));
    }
    // The derived count is limited by maxPruneFactor and can only raise pruneFactor. A configured
    // value that is already higher stays, even above that maximum.
    pruneFactor = std::max(pruneFactor, std::min(count, maxPruneFactor));
}

// ---- the graph stage ----

std::unique_ptr<KmerPathAssembly> MultiKmerAssembler::assembleKmerPathGraph(const ReadSequenceList* reads,
                                                                            const Haplotype& ref) {
    auto result = std::make_unique<KmerPathAssembly>();
    // The whole range of sizes must fit the reference. Since runLocalAssembly raises maxKmerSize
    // to the longest segment, a reference shorter than that segment also ends here without a
    // graph.
    if (ref.len < maxKmerSize || maxKmerSize < minKmerSize) return result;
    static TimerStat* tBuild = getTimer("\"assemble_buildGraph\"");
    static TimerStat* tPrune = getTimer("\"assemble_kg_op1\"");
    static TimerStat* tConvert = getTimer("\"assemble_convert_kmergarph\"");
    static TimerStat* tFixup = getTimer("\"assemble_kp_fixup\"");
    static TimerStat* tCheck = getTimer("\"assemble_kp_check\"");
    const std::string where = locText(ref);
    const bool dump = debug || verbose();
    auto spare = std::make_unique<KmerPathGraph>();
    auto current = std::make_unique<KmerPathGraph>();
    {
        // The k-mer store, the builder and the k-mer graph live only in this block. The growth
        // loop works on current and spare alone, so their memory is free by then.
        KMerFactory factory;
        ReadSequenceKmerGraphBuilder builder(factory, *reads, minKmerSize, false, 1, true);
        std::unique_ptr<SeqKmerGraph> graph;
        {
            ScopedTimer st(tBuild);
            graph = builder.buildGraphAllUnique(&kmerVertexIdCounter, debugFlags);
        }
        char name[1200];
        if (dump) {
            snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.raw_readthreading_graph.dot", where.c_str(),
                     minKmerSize);
            printDebugGraph(*graph, name);
        }
        {
            ScopedTimer st(tPrune);
            pruneLowWeightChains(*graph, pruneFactor);
        }
        const int nonPath = countNonPathVertices(*graph);
        if (dump) {
            snprintf(name, sizeof name, "%s-sequenceGraph.%d.0.0.pruneLowWeightChains_%d_%d.dot", where.c_str(),
                     minKmerSize, pruneFactor, nonPath);
            printDebugGraph(*graph, name);
        }
        // Counted after pruning, so only branching that survived it matters. Giving up here avoids
        // the repeated growth rounds on a heavily tangled graph.
        if (nonPath > maxNonPathVertexNum) {
            assemblerLogger().log(kLogWarn, "failed to assemble %s due to big non_path_vertex_num %d\n", where.c_str(),
                                  nonPath);
            return result;
        }
        ScopedTimer st(tConvert);
        convertKmerGraphToKmerPathGraph(factory, *graph, *current, builder);
        if (verbose()) {
            fputs("Converted ", stderr);
            current->print(stderr);
        }
    }
    auto extras = std::make_unique<std::vector<HaplotypeInfo>>();
    bool checkLoops = true, longIndel = false;
    int topChange = 0;
    // Each round reads current, lets fixupKmerPathGraph fill spare and swaps the two, so current
    // always holds the newest graph at the top of the loop. Growth past maxKmerSize goes on only
    // while the last round found a loop or a long indel.
    for (int k = minKmerSize;;) {
        ++k;
        if (k > maxKmerSize && !checkLoops && !longIndel) break;
        // A window that is almost one tandem repeat can keep a loop up to its own length; at that
        // size the reference is a single k-mer and the next graph would have no reference ends.
        if (k >= ref.len) return std::make_unique<KmerPathAssembly>();
        bool loopFound = false;
        {
            ScopedTimer st(tFixup);
            // Loops are looked for until a round finds none, and only then is the long-indel test
            // run. After that, checkLoops stays false and just the indel test repeats for as long
            // as it keeps succeeding.
            if (checkLoops) {
                loopFound = current->hasLoop();
                if (!loopFound) longIndel = current->hasLongIndel(maxIndelSize);
            } else if (longIndel) {
                longIndel = current->hasLongIndel(maxIndelSize);
            }
            if (verbose()) {
                if (loopFound) fputs("Graph has loop\n", stderr);
                if (longIndel) fputs("Graph has long indel\n", stderr);
            }
            const bool clean = !loopFound && !longIndel;
            fixupKmerPathGraph(*current, *spare, *extras, k >= maxKmerSize / 3, dump, clean);
            // An unclean graph grows by one step without asking where its topology changes next,
            // because it has to be examined again at the next size anyway.
            if (!clean) {
                checkLoops = loopFound;
                std::swap(current, spare);
                continue;
            }
        }
        checkLoops = false;
        // The answer stays valid until k passes it, which spares a walk over the graph in each
        // round. If it is 40 at k = 31, rounds 32 to 40 skip this block and round 41 asks again.
        if (topChange < k) {
            ScopedTimer st(tCheck);
            topChange = spare->nextKmerSizeTopChange(maxKmerSize);
            if (verbose()) fprintf(stderr, "next_kmersize_top_change is %d\n", topChange);
            if (topChange >= maxKmerSize) {
                // The result is taken from current, so the finished graph must be swapped in
                // before leaving the loop.
                std::swap(current, spare);
                break;
            }
        }
        std::swap(current, spare);
    }
    result->status = KmerPathAssembly::GRAPH_READY;
    result->graph = std::move(current);
    result->extras = std::move(extras);
    return result;
}

// ---- selection and the driver ----

void MultiKmerAssembler::selectHaplotype(KmerPathAssembly& assembly, const Haplotype& ref, AssemblyResultSet& out,
                                         const ReadSequenceList& reads) {
    Logger& log = assemblerLogger();
    if (ref.len == 0) {
        if (log.enabled(kLogWarn)) log.log(kLogWarn, "Warning in Smith-Waterman: zero ref length");
        return;
    }
    // Paths from the graph come first and the extras collected during growth follow. If the
    // listing hits its limit, the partial list is still used after a warning.
    std::vector<HaplotypeInfo> paths;
    if (!assembly.graph->getHaplotypes(paths, verbose(), maxPathHaplotypes))
        log.log(kLogWarn, "%s: listing of candidate haplotypes stopped at %zu paths", locText(ref).c_str(),
                paths.size());
    if (assembly.extras) paths.insert(paths.end(), assembly.extras->begin(), assembly.extras->end());
    if (static_cast<int>(paths.size()) > maxHaplotypeNum) {
        // Computed in double so that the product cannot overflow an integer. 1000 paths against
        // 50000 sequences give 5e7 and are ranked; 3000 paths give 1.5e8, and then all of them go
        // on to alignment unranked.
        const double work = static_cast<double>(paths.size()) * static_cast<double>(reads.sequences.size());
        if (work < 1e8) {
            static TimerStat* t = getTimer("\"selectHaplotype\"");
            ScopedTimer st(t);
            std::vector<const char*> texts;
            texts.reserve(paths.size());
            // texts points into the strings of paths, so paths must not change until evaluateHaps
            // has returned. The strings are moved out only afterwards.
            for (const HaplotypeInfo& p : paths) texts.push_back(p.bases.c_str());
            std::vector<HapCoverInfo> ranked;
            evaluateHaps(reads, texts, ranked);
            std::vector<HaplotypeInfo> kept;
            // ranked holds a record for each path and there are more paths than maxHaplotypeNum,
            // so the index stays in range. Each path appears once, so none is moved from twice.
            for (int i = 0; i < maxHaplotypeNum; ++i)
                kept.push_back(std::move(paths[static_cast<size_t>(ranked[static_cast<size_t>(i)].hapIndex)]));
            paths.swap(kept);
        } else {
            log.log(kLogWarn, "skip selectHaplotype %s due to big read number %lu and big hap number %lu\n",
                    locText(ref).c_str(), static_cast<unsigned long>(reads.sequences.size()),
                    static_cast<unsigned long>(paths.size()));
        }
    }
    static TimerStat* t = getTimer("\"assemble_computecigar\"");
    ScopedTimer st(t);
    // Running out of memory is passed on to the caller. Other failures end only this step, and
    // haplotypes already added to out remain there.
    try {
        if (useIterativeCigar)
            computeCigarIterative(paths, out, ref.loc, ref, log, debugFlags, debugFlags);
        else
            computeCigar(paths, out, ref.loc, ref.bases, ref.len, maxSinglyAlignedHaps, *alignWorkspace,
                         minKmerSize, log, realignClippedHaps, debugFlags);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        if (debugFlags != 0) log.log(kLogError, "%s", e.what());
    }
}

// Changes the assembler's own settings: maxKmerSize grows to the longest segment, and minKmerSize
// and pruneFactor may rise. A second run on the same object would start from these values, not
// from the configured ones.
void MultiKmerAssembler::runLocalAssembly(const ReadSequenceList* reads, const Haplotype& ref,
                                          AssemblyResultSet& out) {
    maxKmerSize = std::max(maxKmerSize, reads->maxSegmentLength);
    // The average is cut to a whole number, and a list without segments gives 0 instead of
    // dividing by zero.
    const int avgLen = reads->segmentCount > 0 ? static_cast<int>(reads->totalSegmentLength / reads->segmentCount) : 0;
    {
        static TimerStat* t = getTimer("\"estimateParameter\"");
        ScopedTimer st(t);
        // Below minDepth the depth cannot support the p-value, so the configured minKmerSize and
        // pruneFactor are used unchanged.
        if (minDp >= param.minDepth) estimateParameters(avgLen);
    }
    if (verbose())
        fprintf(stderr,
                "MultiKmerAssembler::runLocalAssembly_ minDp=%d af=%f avgReadLen=%d minKmerSize=%d maxKmerSize=%d "
                "pruneFactor=%d\n",
                minDp, param.alleleFraction, avgLen, minKmerSize, maxKmerSize, pruneFactor);
    out.add(&ref);
    std::unique_ptr<KmerPathAssembly> assembly;
    {
        static TimerStat* t = getTimer("\"assemble\"");
        ScopedTimer st(t);
        assembly = assembleKmerPathGraph(reads, ref);
    }
    // Without a ready graph there are no paths to list, and out keeps just the reference haplotype
    // added above.
    if (assembly->status == KmerPathAssembly::GRAPH_READY) {
        static TimerStat* t = getTimer("\"findHaplotype\"");
        ScopedTimer st(t);
        selectHaplotype(*assembly, ref, out, *reads);
    }
}
