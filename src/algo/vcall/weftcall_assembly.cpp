// Weftcall::AssemblyTask::run: the reference and given-allele haplotypes of one padded region,
// local assembly, assembly statistics and the trimming of the region to what its events need.
#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "algo/assembler/debug_files.h"
#include "algo/assembler/feature_graph_assembler.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/multi_kmer_assembler.h"
#include "algo/assembler/trimmer.h"
#include "algo/vcall/caller_debug.h"
#include "algo/vcall/weftcall.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/reads/read.h"

namespace {

// Turns one padded region, already filled with reference bases, read clips and depth, into the
// haplotypes and trimmed coordinates that calling needs. run() guards assemble(), so an ordinary
// failure costs one region and not the whole job. assemble() builds the reference and given-allele
// haplotypes first, lets chooseAssemblers pick the assemblers, gathers their output in one result
// set and hands that to the trimmer, which fills the task's own haplotype list. Tasks may run at
// the same time on pool threads. What they share is the engine's statistics, updated under this
// mutex, and the debug output, which has a lock of its own.
std::mutex& statsMutex() {
    static std::mutex m;
    return m;
}

}  // namespace

// Bit 8 of the mode selects the multi-k-mer assembler and the remaining value picks the strategy,
// with depth deciding modes 1 and 4. For example, mode 12 is 8 + 4: at minDepth 20 and
// resampleDepth 50 it turns on multiKmer, local and featureIfFew, while at minDepth 60 it turns on
// feature and leaves local off.
AssemblerChoice chooseAssemblers(int assembleMode, int minDepth, int resampleDepth, bool givenAlleles) {
    AssemblerChoice c;
    c.multiKmer = (assembleMode & 8) != 0;
    // Given alleles bypass the strategy and the depth test. Only the multi-k-mer bit is taken over
    // and the other fields keep their defaults.
    if (givenAlleles) return c;
    const bool deep = minDepth >= resampleDepth;
    // Modes that leave a field unassigned here rely on the defaults of AssemblerChoice, so
    // changing those defaults changes modes 0 and 3 as well.
    switch (assembleMode & ~8) {
        case 0: break;
        case 1: c.local = !deep, c.feature = deep; break;
        case 2: c.local = false, c.feature = true; break;
        case 3: c.feature = true; break;
        case 4: c.local = !deep, c.feature = deep, c.featureIfFew = !deep; break;
        default: c.local = false; break;
    }
    return c;
}

void Weftcall::AssemblyTask::run() {
    state = 1;
    // The engine queues tasks with an empty region just to carry an inactive stretch, and those
    // have nothing to assemble.
    if (region.start >= region.end) return;
    try {
        assemble();
    } catch (const std::bad_alloc&) {
        // Running out of memory is not a property of this region, so it is passed on. For a pooled
        // task it surfaces where the engine calls done.get().
        throw;
    } catch (const std::exception& e) {
        weftcallLogger().log(kLogWarn, "assembly of %s:%u-%u failed, the region is called without haplotypes: %s",
                             region.contig, region.start + 1, region.end, e.what());
        // Whatever assemble() had stored before it threw is dropped, so the caller sees no
        // haplotypes and two empty regions rather than a half-finished result.
        haplotypes.clear();
        trimmedRegion = trimmedPaddedRegion = {region.contig, 0, 0};
    }
}

void Weftcall::AssemblyTask::assemble() {
    static TimerStat* tAssemble = getTimer("assemble_region");
    static TimerStat* tTrim = getTimer("trim_region");
    const int d = debugLevelFor(paddedRegion);
    FILE* dbg = (d & ASSEMBLER_DEBUG_TRACE) ? stderr : nullptr;
    std::unique_lock<std::mutex> debugLock;
    if (d > 0) {
        // Held until assemble() returns, so the traces of regions assembled in parallel do not
        // mix. With debugging on, those regions therefore run one after another.
        debugLock = std::unique_lock<std::mutex>(weftcallDebugMutex());
        std::fprintf(stderr, "@%s:%u-%u %s:%u-%u\n", region.contig, region.start + 1, region.end, paddedRegion.contig,
                     paddedRegion.start + 1, paddedRegion.end);
        if (d & WEFTCALL_DEBUG_CLIPS) dumpClips(stderr, clips);
    }
    // The reference fetch may have yielded nothing. Everything below indexes into these bases, so
    // the task ends here with no haplotypes.
    if (refBases.empty()) return;
    if (algo && !algo->failContig.empty() && algo->failContig == paddedRegion.contig &&
        algo->failPos >= paddedRegion.start && algo->failPos < paddedRegion.end)
        throw std::runtime_error("assembly failure requested through --_fail_assembly_at");

    const int32_t ps = (int32_t)paddedRegion.start;
    const int plen = (int)refBases.size();
    // The end comes from the bases really fetched, which keeps ref.loc, the cigar and the buffer
    // the same length.
    const int32_t pe = ps + plen;
    Haplotype ref(refBases.data(), plen);
    ref.loc = {ps, pe, paddedRegion.contig};
    ref.isRef = true;
    ref.cigar = {cigarElem(plen, OP_M)};
    if (dbg) {
        std::fprintf(dbg, "extened active region %s:%u-%u\nrefHaplotype : ", paddedRegion.contig, paddedRegion.start + 1,
                     (unsigned)pe);
        ref.print(dbg, ref, true);
        std::fputc('\n', dbg);
    }

    // Given alleles become haplotypes of their own (sharing one buffer) and events the trimmer
    // must keep.
    std::vector<std::unique_ptr<Haplotype>> givenHaps;
    // These events point at ref or at entries of givenHaps, so both have to stay alive until the
    // trimmer has run at the end of this function.
    std::vector<Event> givenEvents;
    std::vector<char> givenBuffer;
    {
        // The buffer is sized in a first pass because the haplotypes point into it, and growing it
        // later would move their bases. The sum may exceed what is used: entries before the window
        // and pure deletions are counted here but write nothing.
        size_t need = 0;
        for (const auto& [p, entries] : givenAlleles)
            for (const VarEntry& e : entries)
                if ((int64_t)p + e.ref.len <= pe) need += (size_t)(plen + e.alt.len - e.ref.len);
        givenBuffer.resize(need);
        size_t used = 0;
        for (const auto& [p, entries] : givenAlleles) {
            for (const VarEntry& e : entries) {
                // An allele has to lie wholly inside the window, otherwise the copies below would
                // read or write outside the reference bases.
                if ((int64_t)p + e.ref.len > pe || (int64_t)p < ps) continue;
                const int off = (int)p - ps;
                Event ev;
                ev.loc = {(int32_t)p, (int32_t)p + e.ref.len, paddedRegion.contig};
                ev.offset = 0;
                ev.length = e.alt.len;
                // An allele without bases is kept as an event on the reference haplotype and gets
                // no haplotype of its own.
                if (e.alt.len == 0) {
                    ev.type = Event::DEL;
                    ev.hap = &ref;
                    givenEvents.push_back(ev);
                    continue;
                }
                // Prefix, alternate bases and suffix replace ref.len bases by alt.len. With plen
                // 300, off 100, ref.len 1 and alt.len 3 the haplotype has 302 bases: 100 + 3 +
                // 199.
                const int hl = plen + e.alt.len - e.ref.len;
                char* b = givenBuffer.data() + used;
                std::memcpy(b, refBases.data(), (size_t)off);
                std::memcpy(b + off, e.alt.bases, (size_t)e.alt.len);
                std::memcpy(b + off + e.alt.len, refBases.data() + off + e.ref.len, (size_t)(plen - off - e.ref.len));
                used += (size_t)hl;
                auto h = std::make_unique<Haplotype>(b, hl);
                h->loc = ref.loc;
                Cigar& c = h->cigar;
                // The length difference is placed after the bases both alleles have in common by
                // length. In a 300-base window with off 100, lengths 1 to 3 give 101M 2I 199M, and
                // lengths 3 to 1 give 101M 2D 197M. Either way the M and D parts add up to plen.
                if (e.ref.len < e.alt.len) {
                    appendCigar(c, OP_M, off + e.ref.len);
                    appendCigar(c, OP_I, e.alt.len - e.ref.len);
                    appendCigar(c, OP_M, plen - off - e.ref.len);
                    ev.type = Event::INS;
                } else if (e.alt.len < e.ref.len) {
                    appendCigar(c, OP_M, off + e.alt.len);
                    appendCigar(c, OP_D, e.ref.len - e.alt.len);
                    appendCigar(c, OP_M, plen - off - e.ref.len);
                    ev.type = Event::DEL;
                } else {
                    appendCigar(c, OP_M, plen);
                    // Alleles of equal length get this type even when they span several bases.
                    ev.type = Event::SNP;
                }
                // The pointer stays good after the move below, since moving a unique_ptr does not
                // move the haplotype it owns.
                ev.hap = h.get();
                givenEvents.push_back(ev);
                givenHaps.push_back(std::move(h));
            }
        }
    }

    const AssemblerChoice choice =
        chooseAssemblers(param->assembleMode, minDepth, param->resampleDepth, !givenAlleles.empty());
    if (dbg && weftcallLogger().enabled(kLogInfo))
        weftcallLogger().log(kLogInfo, "%s:%d-%d, %lu reads, doFeatureAssemble=%c doHCAssemble=%c", paddedRegion.contig,
                             ps, pe, (unsigned long)clips.size(), choice.feature ? 't' : 'f', choice.local ? 't' : 'f');
    AssemblyResultSet result;
    if (choice.local) {
        ScopedTimer st(tAssemble);
        // Needs at least one k-mer size in the list, as the result of min_element is dereferenced
        // directly.
        const int kmin = *std::min_element(param->kmerSizes.begin(), param->kmerSizes.end());
        std::vector<Haplotype*> active;
        for (auto& h : givenHaps) active.push_back(h.get());
        std::unique_ptr<AssemblerBase> assembler;
        std::unique_ptr<GRAPH::ReadSequenceList> list;
        if (choice.multiKmer) {
            auto mk = std::make_unique<MultiKmerAssembler>(kmin);
            mk->noCallActivityThreshold = param->cleanNocallBase ? 90.0 : 0.0;
            mk->cleanNoCallBases = param->cleanNocallBase;
            mk->useIterativeCigar = param->coalignHap;
            // The depth passed on is the smaller of the expected and the measured one, in line
            // with the resampling below, which levels the clips to expectDcovMK.
            mk->setParam(param->multiKmer, std::min(param->expectDcovMK, (int)minDepth));
            mk->realignClippedHaps = (variantTypes & 8) != 0;
            mk->minBaseQuality = param->assemblerMinBaseQual;
            // The multi-k-mer assembler works on the clips levelled down to the expected depth.
            std::vector<ReadClip> sampled;
            resampleReadClips(clips, sampled, plen, param->expectDcovMK);
            list = mk->addReads(sampled, ref, active, dbg, kmin, activity);
            assembler = std::move(mk);
        } else {
            auto hc = std::make_unique<HCLocalAssembler>(&param->kmerSizes);
            hc->minBaseQuality = param->assemblerMinBaseQual;
            list = hc->addReads(clips, ref, active, dbg, kmin);
            assembler = std::move(hc);
        }
        assembler->pruneFactor = param->pruneFactor;
        assembler->debugFlags = d;
        assembler->runLocalAssembly(list.get(), ref, result);
        // Measures how much of the input the assembly explains: a read counts as matched when its
        // used part occurs unchanged within some haplotype. One mismatch is enough to make it
        // unmatched.
        if (param->outputAssembleMetric && stats) {
            const size_t n = result.haplotypes.size();
            size_t unmatched = 0;
            for (const GRAPH::ReadSequence& s : list->sequences) {
                const std::string_view seq(s.bases + s.start, (size_t)std::max(0, s.stop - s.start));
                bool found = false;
                for (const auto& h : result.haplotypes)
                    if (std::string_view(h->bases, (size_t)h->len).find(seq) != std::string_view::npos) {
                        found = true;
                        break;
                    }
                if (!found) ++unmatched;
            }
            // Tasks of an engine point at the same statistics, so the counters need the lock. The
            // string searches above stay outside it.
            std::lock_guard<std::mutex> lock(statsMutex());
            // The last bin collects everything from 128 haplotypes up. The ratio below is a whole
            // percentage, so 1 unmatched read of 3 goes to bin 33, and the emptiness test avoids a
            // division by zero.
            ++stats->orgHcnt[std::min<size_t>(n, 128)];
            if (!list->sequences.empty()) ++stats->unmatchedReadRatio[unmatched * 100 / list->sequences.size()];
        }
        if (dbg) {
            if (weftcallLogger().enabled(kLogInfo))
                weftcallLogger().log(kLogInfo, "after local assembler, got %d haplotypes on %s:%d-%d",
                                     (int)result.haplotypes.size(), paddedRegion.contig, ps, pe);
            printHapCover(dbg, *list, result);
        }
    }
    // The feature-graph assembler always sees all clips, never a downsampled set.
    if (choice.feature || (choice.featureIfFew && result.haplotypes.size() < 2)) {
        static TimerStat* tFeature = getTimer("fg_assemble");
        ScopedTimer st(tFeature);
        FeatureGraphAssembler fg(&param->featureGraph, d);
        fg.assemble(ref, clips, result);
        if (dbg && weftcallLogger().enabled(kLogInfo))
            weftcallLogger().log(kLogInfo, "after fg assembler, got %d haplotypes on %s:%d-%d",
                                 (int)result.haplotypes.size(), paddedRegion.contig, ps, pe);
    }
    // Trimming works relative to the reference haplotype. Without one the task ends with an empty
    // haplotype list.
    if (!result.refHaplotype) return;
    if (dbg) {
        printAssembledHaplotypes(dbg, result);
    }
    {
        ScopedTimer st(tTrim);
        TrimmerSettings settings;
        // Given alleles allow a much wider extension than assembled ones, 300 instead of 25.
        settings.maxExtension = givenAlleles.empty() ? 25 : 300;
        settings.markIndelFlanks = choice.multiKmer;
        std::vector<Haplotype*> haps;
        for (auto& h : result.haplotypes) haps.push_back(h.get());
        GenomeLoc trimmed{0, 0, ""}, trimmedPadded{0, 0, ""};
        const GenomeLoc r{(int32_t)region.start, (int32_t)region.end, region.contig};
        // Takes the unpadded region and the given events, and fills both trimmed locations and the
        // member list haplotypes, which calling reads afterwards.
        trimActiveRegion(settings, r, 100, *result.refHaplotype, haps, givenEvents, trimmed, trimmedPadded, haplotypes,
                         gvcf != 0, dbg);
        trimmedRegion = {region.contig, (Locus)trimmed.start, (Locus)trimmed.end};
        trimmedPaddedRegion = {region.contig, (Locus)trimmedPadded.start, (Locus)trimmedPadded.end};
    }
    if (d > 0 && !haplotypes.empty())
        std::fprintf(stderr, "#%s:%u-%u R%d H%d\n", region.contig, trimmedRegion.start + 1, trimmedRegion.end,
                     (int)clips.size(), (int)haplotypes.size());
}
