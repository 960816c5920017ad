// Weftcall region genotyping: candidate sites from the haplotypes' events, pair-HMM scoring of
// every read against every haplotype in pool jobs, realignment of the reads to their best
// haplotype, and the gVCF reference confidence of regions that cannot be genotyped.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "algo/smithwaterman/sw_pairwise_alignment.h"
#include "algo/vcall/orbisect_str.h"
#include "algo/vcall/weftcall.h"
#include "base/coop/thread_coop.h"
#include "base/logger.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// The mark of a read excluded before scoring: a NaN with the sign bit.
double excludedMark() { return -std::numeric_limits<double>::quiet_NaN(); }

}  // namespace

// Splits the clips into half-open ranges whose clip-by-haplotype product is about chunk. The range
// width is chunk / haplotypes rounded up: 100 clips, 8 haplotypes and chunk 100 give width 13 and
// eight ranges, the last being [91, 100). Small inputs, a non-positive chunk or no haplotypes give
// a single range, and no clips give none.
std::vector<std::pair<unsigned, unsigned>> phmmJobRanges(size_t clips, size_t haplotypes, int chunk) {
    std::vector<std::pair<unsigned, unsigned>> out;
    if (clips == 0) return out;
    if (chunk <= 0 || haplotypes == 0 || clips * haplotypes <= (size_t)chunk) {
        out.emplace_back(0u, (unsigned)clips);
        return out;
    }
    const size_t r = (haplotypes - 1 + (size_t)chunk) / haplotypes;
    for (size_t a = 0; a < clips; a += r) out.emplace_back((unsigned)a, (unsigned)std::min(clips, a + r));
    return out;
}

// Fixed ranges of 200 clips: 450 clips give [0, 200), [200, 400) and [400, 450). Unlike
// phmmJobRanges, zero clips still yield one range, which is empty.
std::vector<std::pair<unsigned, unsigned>> realignJobRanges(size_t clips) {
    std::vector<std::pair<unsigned, unsigned>> out;
    if (clips <= 200) {
        out.emplace_back(0u, (unsigned)clips);
        return out;
    }
    for (size_t a = 0; a < clips; a += 200) out.emplace_back((unsigned)a, (unsigned)std::min(clips, a + 200));
    return out;
}

// Returns the runner-up in one scan, ignoring NaN, or -INFINITY when fewer than two usable values
// exist. Duplicates count separately, so {-3, -3} returns -3.
double secondLargest(const double* v, int n) {
    if (n < 2) return -INFINITY;
    double best = -INFINITY, second = -INFINITY;
    bool any = false;
    for (int i = 0; i < n; ++i) {
        if (std::isnan(v[i])) continue;
        // The any flag lets the first usable value become best even if it is -INFINITY, and keeps
        // the initial placeholder from being passed down as a runner-up.
        if (!any || v[i] > best) {
            if (any) second = best;
            best = v[i];
            any = true;
        } else if (v[i] > second) {
            second = v[i];
        }
    }
    return second;
}

// Turns the log10 gap between the two best haplotypes into a Phred-scaled value from 0 to 254.
// Likelihoods -12.3 and -14.0 give 17, a tie gives 0, and a single finite entry gives an infinite
// gap and therefore 254.
int haplotypeMapq(const double* row, int n) {
    double best = -INFINITY, second = -INFINITY;
    for (int i = 0; i < n; ++i) {
        if (row[i] > best) {
            second = best;
            best = row[i];
        } else if (row[i] > second) {
            second = row[i];
        }
    }
    const double d = std::round(10.0 * (best - second));
    // The negated test also catches NaN, which arises when best and second are both still
    // -INFINITY; that case returns 254.
    if (!(d >= 0)) return d < 0 ? 0 : 254;
    return d >= 254 ? 254 : (int)d;
}

// Edits the cigar in place. Several deletions in a row are all removed, and a cigar made only of
// deletions ends up empty.
void dropTrailingDeletions(std::vector<uint32_t>& cigar) {
    // A deletion at the end would only stretch the read's span over bases it does not have.
    while (!cigar.empty() && cigarOp(cigar.back()) == OP_D) cigar.pop_back();
}

namespace {

// Realigns clips[first, last) to their best haplotype; realigned[i] receives the new read.
void realignReadChunk(const std::vector<const Haplotype*>& haps, const std::vector<double>& lik, const Haplotype* refHap,
                      std::vector<ReadClip>& clips, unsigned first, unsigned last,
                      std::vector<std::unique_ptr<RealignedRead>>& realigned) {
    static TimerStat* tRealign = getTimer("realign");
    ScopedTimer st(tRealign);
    SMITHWATERMAN::SWPairwiseAlignment sw;
    const size_t H = haps.size();
    Cigar swCigar, cigar1, cigar2;
    // Chunks may run in parallel without a lock because each writes only clips[i] and realigned[i]
    // inside its own range; the caller must have sized both vectors beforehand.
    for (unsigned i = first; i < last; ++i) {
        const double* row = lik.data() + (size_t)i * H;
        // A NaN in the first cell stands for the whole row, whether the read was excluded before
        // scoring or not explained by the model. Such a read keeps its alignment.
        if (H == 0 || std::isnan(row[0])) continue;
        int best = -1;
        double bv = -INFINITY;
        // The strict comparison gives ties to the lowest haplotype index and leaves best at -1 if
        // the row holds nothing above -INFINITY.
        for (size_t h = 0; h < H; ++h)
            if (row[h] > bv) {
                bv = row[h];
                best = (int)h;
            }
        if (best < 0) continue;
        ReadClip& c = clips[i];
        const int len = c.eoff - c.soff;
        const Haplotype& hap = *haps[(size_t)best];
        if (len <= 0 || hap.len <= 0) continue;
        const char* readBases = c.read->getBases() + c.soff;
        // A read that cannot be realigned keeps its own alignment.
        try {
            swCigar.clear();
            SMITHWATERMAN::SWResult r;
            r.cigar = &swCigar;
            // Preset to a negative value so that an alignment which sets no offset is skipped
            // below.
            r.offset = -1;
            r.score = 0;
            sw.align(&r, hap.bases, hap.len, readBases, len, &SMITHWATERMAN::defaultSWParameters, nullptr, 0);
            if (r.offset < 0) continue;
            cigar1.clear();
            // The read was aligned to the haplotype, so its cigar is combined with the haplotype's
            // own cigar to express it against the reference. The returned offset is relative to
            // the haplotype's start.
            const int rel = composeCigar(swCigar, hap.cigar, cigar1, r.offset);
            const long pos = (long)rel + hap.loc.start;
            // A start before the reference haplotype would make the index into refHap->bases
            // negative in the left alignment below.
            if (pos < refHap->loc.start) continue;
            cigar2.clear();
            leftAlignCigarSequentially(cigar1, refHap->bases, refHap->len, readBases, len,
                                       (int)(pos - refHap->loc.start), 0, cigar2, false);
            // The cigar must consume exactly the clip's bases; otherwise later users would pair
            // bases with wrong positions.
            if (getReadLength(cigar2) != len) continue;
            std::vector<uint32_t> cg(cigar2.begin(), cigar2.end());
            dropTrailingDeletions(cg);
            // Leading deletions move the start, edge insertions become soft clips, and the clip
            // is re-based onto the new read.
            auto rr = std::make_unique<RealignedRead>(c, (Locus)pos, cg, best, true);
            // The clip gets a plain pointer while realigned[i] owns the read, so realigned must
            // outlive every use of these clips.
            c.read = rr.get();
            c.origSloc = c.sloc;
            c.origEloc = c.eloc;
            realigned[i] = std::move(rr);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception&) {
            continue;
        }
    }
}

}  // namespace

// Fallback used when a region has no haplotypes or its scoring failed: reference blocks are
// computed from task->clips, the clips made before any realignment. Outside gVCF mode it does
// nothing. It relies on refBuf and the reference window already being set for this task.
void Weftcall::Engine::refconfRegion(AssemblyTask* task) {
    static TimerStat* tInactive = getTimer("calc_inactive");
    const Interval& region = task->region;
    if (settings().emitMode != EMIT_GVCF || region.end <= region.start || refBuf.empty()) return;
    const Locus end = std::min<Locus>(region.end, (Locus)refEnd());
    if (end <= region.start) return;
    {
        ScopedTimer st(tInactive);
        prepareBuffers((int)(end - region.start));
        refconfPass(region.start, end, region.start, (Locus)refEnd(), task->clips);
    }
    addOwnedRefBlocks(region.start, end, refBuf.data() + (region.start - (Locus)refStart()), depth.data(),
                      likelihoods.data());
}

// Entry point for one task. It first covers the inactive stretch, then makes sure assembly has
// run, installs the task's reference and either genotypes the haplotypes or falls back to
// refconfRegion.
void Weftcall::Engine::calcRegion(AssemblyTask* task) {
    static TimerStat* tDb = getTimer("fetch_db");
    static TimerStat* tRegion = getTimer("calc_region");
    if (settings().emitMode == EMIT_GVCF && task->inactive.start < task->inactive.end) {
        std::vector<Interval> pieces;
        cutRegionByIntervals(task->inactive, maxRegionSize, pieces);
        // This uses the same engine-wide reference buffer as the region itself, so it has to
        // finish before the task's reference is swapped in below.
        for (const Interval& p : pieces) calcInactive(p.start, p.end);
    }
    // State 0 means not yet assembled, in which case the work is done here; 1 means assembled and
    // 2 means consumed. Passing the same task twice therefore throws.
    if (task->state == 0) task->run();
    if (task->state != 1) throw std::logic_error("task->state == 1");
    task->state = 2;
    if (task->region.start >= task->region.end) return;
    // The swap avoids a copy and leaves the engine's previous buffer in the task. The window must
    // be set afterwards, since it takes the new data pointer.
    refBuf.swap(task->refBases);
    setReferenceWindow((int)task->paddedRegion.start, (int)task->paddedRegion.start + (int)refBuf.size(),
                       refBuf.data());
    if (!task->haplotypes.empty()) {
        if (hasDbsnp()) {
            ScopedTimer st(tDb);
            loadDbsnpEvents(task->trimmedRegion.start, task->trimmedRegion.end);
        }
        std::vector<const Haplotype*> haps;
        for (auto& h : task->haplotypes) haps.push_back(h.get());
        ScopedTimer st(tRegion);
        calcRegion(task, haps);
    } else {
        refconfRegion(task);
    }
}

// Genotypes a region from its haplotypes: collect variant sites, clip the reads, score clips
// against haplotypes, realign each to its best one and hand everything to callSites. Row c of the
// matrix belongs to clips[c] and column h to haps[h], so neither order may change after the matrix
// is built.
void Weftcall::Engine::calcRegion(AssemblyTask* task, const std::vector<const Haplotype*>& haps) {
    static TimerStat* tBuild = getTimer("build_variants");
    static TimerStat* tClip = getTimer("clip_region");
    static TimerStat* tPhmm = getTimer("pairhmm");
    static TimerStat* tInactive = getTimer("calc_inactive");
    const Interval& region = task->region;
    const Interval& tpr = task->trimmedPaddedRegion;
    // A reference, so the events added below go into the task's own map. In given-alleles mode the
    // map already holds the given sites, and an event passes only if its start is among them.
    VarMap& varMap = task->givenAlleles;
    const bool givenMode = givenSites() != nullptr;
    const Haplotype* refHap = nullptr;
    for (const Haplotype* h : haps)
        if (h->isRef) {
            refHap = h;
            break;
        }
    if (!refHap) throw std::logic_error("ref != 0");
    std::vector<Allele> hapAlleles;
    {
        ScopedTimer st(tBuild);
        // Only the variant types asked for become sites: a clipped haplotype end is a breakend.
        // With given alleles, only the given sites.
        addHaplotypeVariants(*refHap, haps, varMap, BreakendEntries::APART, [&](const Event& e) {
            const int kind = e.type == Event::SNP        ? VariantCallAlgo::kSnpVariants
                             : e.type == Event::SOFTCLIP ? VariantCallAlgo::kBreakendVariants
                                                         : VariantCallAlgo::kIndelVariants;
            return (settings().variantTypes & kind) && (!givenMode || varMap.count((uint32_t)e.loc.start));
        });
        for (const Haplotype* hp : haps) {
            const Haplotype& h = *hp;
            // A zero length falls back to strlen, so such a haplotype's bases must be
            // null-terminated.
            Allele a{h.bases, h.len ? h.len : (int32_t)std::strlen(h.bases), h.isRef ? 1 : 0};
            // A symbolic allele, written in angle brackets, is replaced by its encoded form and
            // handled as a single base.
            if (a.len >= 3 && a.bases[0] == '<' && a.bases[a.len - 1] == '>') {
                a.bases = encodeSymbolicAllele(a.bases, a.len);
                a.len = 1;
            }
            hapAlleles.push_back(a);
        }
    }
    std::vector<ReadClip> clips;
    {
        ScopedTimer st(tClip);
        makeReadClips(tpr.start, tpr.end, (uint8_t)minBaseQual, task->reads, clips, (unsigned)clipFlags);
        // The region's sites keep the clips that carry them.
        if (trimStrErrors >= 2) clipStrErrors(clips, 5, minBaseQual, refBuf, (Locus)refStart(), &varMap);
        // Pairing follows all trimming so that mates are matched on their final clip windows.
        pairReadClips(clips);
    }
    const size_t H = haps.size(), R = clips.size();
    std::vector<double> matrix(R * H, 0.0);
    size_t usable = 0;
    for (size_t c = 0; c < R; ++c) {
        const Read* r = clips[c].read;
        // The same limits as in refconfPass, where a clip of 9 bases or fewer is skipped. Only the
        // first cell of a row is marked, because later steps test just that cell.
        if (clips[c].eoff - clips[c].soff < 10 || r->mapq < minMapQual || (r->readFlags() & (unsigned)refconfFlagMask))
            matrix[c * H] = excludedMark();
        else
            ++usable;
    }
    // With nothing to score, gVCF output still needs the region covered, so reference blocks are
    // written from task->clips. Here the reference window ends at most 100 bases past the region.
    if (usable == 0) {
        if (settings().emitMode == EMIT_GVCF) {
            const Locus end = std::min<Locus>(region.end, (Locus)refEnd());
            if (end > region.start) {
                {
                    ScopedTimer st(tInactive);
                    prepareBuffers((int)(end - region.start));
                    refconfPass(region.start, end, region.start, std::min<Locus>(region.end + 100, (Locus)refEnd()),
                                task->clips);
                }
                addOwnedRefBlocks(region.start, end, refBuf.data() + (region.start - (Locus)refStart()), depth.data(),
                                  likelihoods.data());
            }
        }
        return;
    }
    const int d = debugLevelFor(task->trimmedRegion);
    thread_coop* pool = context->pool;
    std::vector<ReadClip> realignedClips;
    // Sized up front so that parallel jobs can fill their own slots. It owns the new reads that
    // realignedClips points to, so it has to live until callSites returns.
    std::vector<std::unique_ptr<RealignedRead>> realigned(R);
    try {
        const int debugIndex = (d & WEFTCALL_DEBUG_PAIRHMM) ? -1 : 0;
        if (d & WEFTCALL_DEBUG_PAIRHMM)
            std::fprintf(stderr, "+%s:%u-%u R%lux H%lu\n", task->trimmedRegion.contig, task->trimmedRegion.start,
                         task->trimmedRegion.end, (unsigned long)R, (unsigned long)H);
        std::vector<std::pair<unsigned, unsigned>> jobs = phmmJobRanges(R, H, phmmChunkSize);
        if (!pool || jobs.size() <= 1) {
            ScopedTimer st(tPhmm);
            PairHMM::computeLikelihoods(pairHmm, clips, hapAlleles, matrix.data(), 0, (unsigned)R, debugIndex);
        } else {
            if (d & WEFTCALL_DEBUG_PAIRHMM)
                std::fprintf(stderr, "CHUNK %s:%u-%u R%luxH%lu split into %lu chunks\n", task->trimmedRegion.contig,
                             task->trimmedRegion.start, task->trimmedRegion.end, (unsigned long)R, (unsigned long)H,
                             (unsigned long)jobs.size());
            std::vector<std::future<void>> futures;
            // The ranges do not overlap, so every job is handed its own rows of the matrix. The
            // closure copies a and b because they end with the loop iteration, and structured
            // bindings cannot be captured directly before C++20.
            for (auto [a, b] : jobs)
                futures.push_back(pool->submit([this, &clips, &hapAlleles, &matrix, a = a, b = b, debugIndex] {
                    ScopedTimer st(tPhmm);
                    PairHMM::computeLikelihoods(pairHmm, clips, hapAlleles, matrix.data(), a, b, debugIndex);
                }));
            // The jobs hold references to local variables, so they must finish before this scope
            // is left.
            pool->wait_all(futures.begin(), futures.end());
        }
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& e) {
        weftcallLogger().log(kLogWarn, "scoring the reads of %s:%u-%u failed, the region is called without haplotypes: %s",
                             region.contig, region.start + 1, region.end, e.what());
        // The matrix may be partly filled after a failure, so it is dropped and the region gets
        // reference blocks only.
        refconfRegion(task);
        return;
    }
    // Realignment changes the clips' read pointers, so it works on a copy; callSites receives both
    // the realigned and the original clips.
    realignedClips = clips;
    {
        std::vector<std::pair<unsigned, unsigned>> jobs = realignJobRanges(R);
        if (!pool || jobs.size() <= 1) {
            realignReadChunk(haps, matrix, refHap, realignedClips, 0, (unsigned)R, realigned);
        } else {
            std::vector<std::future<void>> futures;
            for (auto [a, b] : jobs)
                futures.push_back(pool->submit([&, a = a, b = b] {
                    realignReadChunk(haps, matrix, refHap, realignedClips, a, b, realigned);
                }));
            pool->wait_all(futures.begin(), futures.end());
        }
    }
    if (hapCopy) writeHapBam(task, haps, realignedClips, matrix);
    if (outputAssembleMetric) {
        size_t counted = 0, poor = 0;
        for (size_t c = 0; c < R; ++c) {
            const double v = matrix[c * H];
            if (std::isnan(v)) {
                // The sign bit tells the two NaN kinds apart: set means excluded before scoring,
                // clear means scored but not explained. Only the latter counts as poor.
                if (std::signbit(v)) continue;
                ++poor;
            }
            ++counted;
        }
        // Integer percentage used as a histogram index from 0 to 100: 3 poor reads out of 40 land
        // in bin 7. The guard prevents a division by zero.
        if (counted) ++stats.poorReadRatio[poor * 100 / counted];
        ++stats.hcnt[std::min<size_t>(H, 128)];
    }
    if (d & WEFTCALL_DEBUG_HAPLOTYPES) {
        for (const Haplotype* h : haps) {
            std::fprintf(stderr, "%s\t%d\t%lu\t%s\t", h->isRef ? "REF" : "HAP", h->loc.start + 1, (unsigned long)h->len,
                         cigarText(h->cigar).c_str());
            std::fwrite(h->bases, 1, (size_t)h->len, stderr);
            std::fputc('\n', stderr);
        }
        for (size_t c = 0; c < R; ++c) {
            if (std::isnan(matrix[c * H])) continue;
            const ReadClip& rc = realignedClips[c];
            std::fprintf(stderr, "%s\t%u\t%d\t%s", rc.read->name, rc.sloc + 1, rc.eoff - rc.soff,
                         rc.read->getCigarString().c_str());
            for (size_t h = 0; h < H; ++h) std::fprintf(stderr, "\t%f", matrix[c * H + h]);
            std::fputc('\n', stderr);
        }
    }
    callSites(task, haps, hapAlleles, varMap, realignedClips, clips, matrix);
}

// The region's haplotype BAM records: every haplotype as a read, then every read of the region,
// realigned to its best haplotype where it has one, with the likelihood gap to the second best as
// its MAPQ. Regions come in genome order and their padded starts do not go back, so everything
// before this region's padded start can be written out.
void Weftcall::Engine::writeHapBam(const AssemblyTask* task, const std::vector<const Haplotype*>& haps,
                                   std::vector<ReadClip>& clips, const std::vector<double>& matrix) {
    if (task->reads.empty() || haps.empty()) return;
    const Interval& region = task->region;
    // Positions on a new contig start over, so the old flush bound would wrongly hold back its
    // records.
    if (hapFlushContig != region.contig) hapFlushed = 0;
    // Taking the maximum keeps the bound from moving backwards within a contig.
    const Locus bound = std::max<Locus>(task->paddedRegion.start, hapFlushed);
    hapCopy->flushBefore((int)bound);
    hapFlushed = bound;
    hapFlushContig = region.contig;
    const Read& model = *task->reads.front();
    // Shifted so that it can be indexed directly by genome position.
    const char* refAt = refBuf.data() - refStart();
    const size_t H = haps.size();
    auto add = [&](Read& r, int hap, int readIndex, int mapq) {
        // Output before the bound has already been flushed, so a record starting there would break
        // the sort order and is left out.
        if (r.start < bound) return;
        hapCopy->addRecord(hapBamRecord(r, hap, readIndex, mapq, model, refAt, (Locus)refStart(), (Locus)refEnd(),
                                        region.start, region.end)
                               .release());
    };
    // Haplotype records pass -1 for both the read index and the mapping quality, since they stem
    // from no single read.
    for (size_t h = 0; h < H; ++h) {
        HapRead hr(*haps[h], model);
        add(hr, (int)h, -1, -1);
    }
    for (size_t i = 0; i < clips.size(); ++i) {
        const double v = matrix[i * H];
        // The dynamic type shows whether realignReadChunk replaced the read; if so, the read also
        // carries the index of its haplotype.
        if (auto* rr = dynamic_cast<RealignedRead*>(clips[i].read)) {
            add(*rr, rr->hapIndex, (int)i, std::isnan(v) ? (std::signbit(v) ? -1 : 0) : haplotypeMapq(matrix.data() + i * H, (int)H));
            continue;
        }
        // A read that kept its own alignment: excluded before scoring (its own MAPQ), not
        // explained by the model (MAPQ 0), or without a usable alignment to its best haplotype.
        std::unique_ptr<RealignedRead> plain;
        try {
            plain = std::make_unique<RealignedRead>(clips[i], true);
        } catch (const std::logic_error&) {
            continue;  // a clip whose windows disagree with its read's cigar: nothing to show
        }
        // The haplotype index is -1 because the read was not placed on one, even when its row
        // holds valid likelihoods and yields a computed mapping quality.
        add(*plain, -1, (int)i, std::isnan(v) ? (std::signbit(v) ? -1 : 0) : haplotypeMapq(matrix.data() + i * H, (int)H));
    }
}
