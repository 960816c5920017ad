// Duopile's per-thread worker. Each window of a shard is narrowed down in three stages, each run
// only where the one before left candidate loci:
//   1. base counts per locus (overlapping mates counted once); an allele stays open when its share
//      of the tumour bases reaches min_tumor_allele_frac;
//   2. a fraction LOD per open allele over the tumour bases; a locus stays open when some allele
//      reaches min_init_tumor_lod;
//   3. a tumour and a normal pileup per remaining locus and the per-locus call (callLoci).
// The prefix counts of the candidates let every walk skip reads and blocks that cover none.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <unordered_map>

#include "algo/zadu/duopile.h"
#include "base/base_code.h"
#include "base/err_fmt.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/bam_record.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"

namespace {

// Bases of reference fetched on each side of the window. isNoisyRead() compares a whole read with
// the reference, so the part of a read that hangs over a window edge needs bases too; what lies
// beyond the margin is left out of its mismatch sum.
constexpr Locus kRefMargin = 350;
// Capacity, in entries, that a locus pileup keeps from one window to the next. step() gives the
// memory of a larger pileup back and just clears the others.
constexpr size_t kPileupReserve = 1000;

// Bits of `status`, one element per locus of the window. Zero means the locus is still a
// candidate; the prefix counts count the zeros, so setting a bit takes the locus out of the later
// stages.
enum : int { LOCUS_BAD_REF = 1, LOCUS_CLOSED_STAGE1 = 2, LOCUS_CLOSED_STAGE2 = 4 };
// Bits of an allele's status, where zero means still open. The reference allele gets its own bit
// and so is never scored. callLocus() clears the low-fraction and low-LOD bits again before it
// judges the alleles on the full pileup.
enum : uint32_t { ALLELE_REF = 1, ALLELE_LOW_FRACTION = 2, ALLELE_LOW_LOD = 4, ALLELE_NO_CLEAN = 8,
                  ALLELE_NO_GOOD_ALT = 16 };

// The length of the output name's suffix that a part keeps at its end.
int suffixLength(const std::string& f) {
    // Longest suffix first: with ".gz" ahead of ".vcf.gz" the name "out.vcf.gz" would give 3
    // instead of 7. The strict size test makes a name that is nothing but a suffix count as having
    // none.
    for (const char* s : {".vcf.gz", ".gz", ".vcf"}) {
        const size_t n = std::strlen(s);
        if (f.size() > n && f.compare(f.size() - n, n, s) == 0) return static_cast<int>(n);
    }
    return 0;
}

bool hasIndel(const Read* read) {
    for (int i = 0; i < read->nCigar; ++i) {
        const int op = bam_cigar_op(read->cigarAt(i));
        if (op == BAM_CINS || op == BAM_CDEL) return true;
    }
    return false;
}

// Walks the blocks of `mask` of a read inside [start, end), cut to its fragment.
template <typename F>
void walkBlocks(const Read* read, Locus start, Locus end, int mask, F&& f) {
    // The fragment cut narrows the iterator's own window, so it has to come after initAlignIter()
    // has set that window and before the first nextAlignBlock(). If nothing is left the callback
    // never runs. A block covers [refBlockStart, refPos), and blocks without a reference base are
    // passed over.
    Read::AlignIter it;
    read->initAlignIter(it, start, end, mask);
    Duopile::Engine::clipToFragment(read, it.windowStart, it.windowEnd);
    if (it.windowStart >= it.windowEnd) return;
    while (read->nextAlignBlock(it))
        if (it.refBlockStart < it.refPos) f(it);
}

}  // namespace

Duopile::Engine::Engine(AlgoContext* ctx, Duopile* algo) : Algo::Engine(ctx, algo), owner(algo) {
    if (algo->dbsnpVcf) dbsnp = std::make_unique<VCFCache>(*algo->dbsnpVcf);
    for (const auto& c : algo->cosmicVcfs) cosmic.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& p : algo->ponVcfs) pon.push_back(std::make_unique<VCFCache>(*p));
    if (algo->writer) shardWriter = algo->writer->createShardWriter();
}

Duopile::Engine::~Engine() {
    // stop() nulls each stream it closes, so this closes just what a run that ended early left
    // open and no stream is closed twice.
    for (FILE*& f : parts)
        if (f) std::fclose(f);
}

bool Duopile::Engine::isTumor(const Read* read) const {
    // A read without a read group is not tumour, and everything that is not tumour is handled as
    // normal by the stages, whatever its sample.
    return read->readGroup && read->readGroup->sampleIndex == owner->tables().tumorIndex;
}

void Duopile::Engine::start() {
    Algo::Engine::start();
    // wantedEnd is the fetch end of the shard's last window in step(), so it must not point past
    // the contig.
    if (context->contig && wantedEnd > context->contig->length) wantedEnd = context->contig->length;
    const char* contig = context->shard.contig;
    if (dbsnp) dbsnp->setContig(contig);
    for (auto& c : cosmic) c->setContig(contig);
    for (auto& p : pon) p->setContig(contig);
    result = std::make_unique<Result>();
    for (int i = 0; i < OUT_COUNT; ++i) {
        partNames[i].clear();
        // An empty output name switches that output off: its part name stays empty and no stream
        // is opened, which is what checkPart() and stop() test for.
        const std::string& out = owner->settings().outputNames[i];
        if (out.empty()) continue;
        // The VCF part is written through the shard writer and not through a FILE, so no stream is
        // opened for it here; its write errors are checked separately in stop().
        if (i == OUT_VCF) {
            if (!shardWriter) continue;
            partNames[i] = tempfile(out, suffixLength(out));
            result->parts[i] = partNames[i];
            shardWriter->open(partNames[i].c_str());
            shardWriter->beginContig(contig);
            continue;
        }
        partNames[i] = tempfile(out, 0);
        result->parts[i] = partNames[i];
        parts[i] = std::fopen(partNames[i].c_str(), "w");
        if (!parts[i])
            throw std::runtime_error(err_fmt("%s: Failed to open temp file %s: %s\n", owner->name.c_str(),
                                             partNames[i].c_str(), std::strerror(errno)));
    }
    firstLocusPending = true;
    runContig = contig;
    runFirst = runNext = 0;
}

// A write that failed (a full disk) fails the run here, not as a short output later.
void Duopile::Engine::checkPart(int index) const {
    // The stream's error flag stays set until cleared, so a write that failed in an earlier window
    // is still found here. Outputs without a stream are skipped.
    if (parts[index] && std::ferror(parts[index]))
        throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", owner->name.c_str(),
                                         partNames[index].c_str(), std::strerror(errno)));
}

// Ends the shard: the run is copied into the result, the VCF part is finished, then the text parts
// are closed. The result is moved out, so the member is null until the next start() makes a new
// one.
std::unique_ptr<Algo::Result> Duopile::Engine::stop() {
    // A shard lies on one contig, so the first and last contig of its run are the same.
    result->firstContig = runContig;
    result->lastContig = runContig;
    result->runFirst = runFirst;
    result->runNext = runNext;
    result->empty = firstLocusPending;
    if (shardWriter && !partNames[OUT_VCF].empty()) {
        // The writer's stream is checked before endContig() and close(), while it is still open
        // and can report its error text.
        if (shardWriter->out && shardWriter->out->error())
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", owner->name.c_str(),
                                             partNames[OUT_VCF].c_str(), shardWriter->out->strerror()));
        shardWriter->endContig(&result->vcfPart);
        shardWriter->close();
    }
    for (int i = 0; i < OUT_COUNT; ++i) {
        if (!parts[i]) continue;
        // The error flag has to be read before fclose(), since the stream is gone afterwards. The
        // result of fclose() counts as well: it flushes the buffer, so a full disk may show up
        // there for the first time.
        const bool failed = std::ferror(parts[i]) != 0;
        const int closed = std::fclose(parts[i]);
        // Nulled before the throw below, so that the destructor does not close the stream a second
        // time.
        parts[i] = nullptr;
        if (failed || closed != 0) {
            // The flag can be set while errno is zero; EIO then gives perror() a real error to
            // print instead of a success message.
            if (errno == 0) errno = EIO;
            std::perror(partNames[i].c_str());
            throw std::runtime_error(owner->name + ": failed to close tmp file");
        }
    }
    if (dbsnp) dbsnp->setContig(nullptr);
    for (auto& c : cosmic) c->setContig(nullptr);
    for (auto& p : pon) p->setContig(nullptr);
    return std::move(result);
}

// ---- read helpers ----------------------------------------------------------------------------

// The part of a short fragment's read that its mate does not also cover: reads of an insert of at
// most 100 bases read into each other (and into the adapter).
void Duopile::Engine::clipToFragment(const Read* read, uint32_t& start, uint32_t& end) {
    // start and end are a half-open range in reference positions and are only ever narrowed. The
    // range may end up empty, which walkBlocks() tests for.
    const unsigned flag = read->flag;
    // isize is signed, so the upper bound stops positive values only. A reverse read with isize
    // -300 goes on, but its start moves only if its mate begins further right than the range does.
    if (read->isize == 0 || read->isize > 100) return;
    if (!(flag & BAM_FPAIRED) || (flag & (BAM_FUNMAP | BAM_FMUNMAP))) return;
    // Mates on the same strand do not read towards each other, so there is no shared end to cut.
    if (((flag & BAM_FREVERSE) != 0) == ((flag & BAM_FMREVERSE) != 0)) return;
    if (flag & BAM_FREVERSE) {
        // The reverse read loses what lies left of its mate's start. With a read over [980, 1080)
        // and a mate at 1000 the range begins at 1000. A mate that starts on the read's last base
        // or later changes nothing, so a cut made here leaves at least two bases of the read.
        if (read->mpos + 1 < read->end) start = std::max(start, read->mpos);
    } else if (static_cast<int64_t>(read->start) <= static_cast<int64_t>(read->mpos) + read->isize) {
        // The forward read ends where the fragment ends: start 1000 and isize 60 give 1060, so a
        // read reaching 1100 loses 40 bases. The sum is done in 64 bits so that it cannot wrap in
        // the unsigned position type.
        const int64_t stop = static_cast<int64_t>(read->start) + std::abs(static_cast<int64_t>(read->isize));
        if (stop < static_cast<int64_t>(end)) end = static_cast<uint32_t>(std::max<int64_t>(stop, 0));
    }
}

// Replaces `out` with the deleted reference positions in ascending order. The whole read is
// walked, not just the window, so callers must test each position against the window before they
// use it as an index.
void Duopile::Engine::collectDeletionLoci(const Read* read, std::vector<uint32_t>& out) {
    out.clear();
    walkBlocks(read, read->start, read->end, Read::DEL, [&](const Read::AlignIter& it) {
        for (Locus x = it.refBlockStart; x < it.refPos; ++x) out.push_back(x);
    });
}

// Per read offset: 1 within 5 bases of an insertion, 2 of a deletion; the first indel in cigar
// order that reaches an offset decides.
void Duopile::Engine::markIndelProximity(const Read* read, std::vector<char>& mark) {
    const int len = read->length;
    mark.assign(static_cast<size_t>(std::max(len, 0)), 0);
    int o = 0;
    for (int i = 0; i < read->nCigar; ++i) {
        const uint32_t c = read->cigarAt(i);
        const int op = bam_cigar_op(c);
        if (op == BAM_CINS || op == BAM_CDEL) {
            const char value = op == BAM_CINS ? 1 : 2;
            // Eleven offsets around the indel, cut to the read: for 10M2D20M the deletion sits at
            // offset 10 and marks 5 to 15. An insertion is measured from its first base whatever
            // its length. An offset that already has a mark keeps it.
            for (int k = std::max(0, o - 5); k < std::min(len, o + 6); ++k)
                if (!mark[k]) mark[k] = value;
        }
        // Only operations that consume read bases move the offset; deletions, skips and hard clips
        // leave it where it is.
        if (op == BAM_CMATCH || op == BAM_CINS || op == BAM_CSOFT_CLIP || op == BAM_CEQUAL || op == BAM_CDIFF)
            o += static_cast<int>(bam_cigar_oplen(c));
    }
}

// Tests run from cheap to dear and the first hit decides: no bases, the XT tag, the soft-clipped
// share, then the summed quality of the mismatches. A noisy read is not dropped from the pileup;
// buildPileups() just withholds ENTRY_NOT_NOISY, and the masks that ask for that bit leave it out.
bool Duopile::Engine::isNoisyRead(const Read* read) const {
    if (read->length <= 0) return true;
    if (auto* bam = dynamic_cast<const BAMRead*>(read)) {
        const uint8_t* xt = bam_find_tag(&bam->record(), "XT");
        if (xt && bam_tag_char(xt) == 'M') return true;
    }
    // The share is taken over the lengths of all cigar operations, deletions included, not over
    // the read length. 30S70M gives 0.30, and a share equal to the limit already makes the read
    // noisy.
    uint64_t clipped = 0, total = 0;
    for (int i = 0; i < read->nCigar; ++i) {
        const uint32_t c = read->cigarAt(i);
        total += bam_cigar_oplen(c);
        if (bam_cigar_op(c) == BAM_CSOFT_CLIP) clipped += bam_cigar_oplen(c);
    }
    if (total > 0 && static_cast<float>(clipped) / static_cast<float>(total) >= owner->settings().maxReadClipFrac)
        return true;
    const char* bases = const_cast<Read*>(read)->getBases();
    const uint8_t* quals = const_cast<Read*>(read)->getQuals();
    int sum = 0;
    Read::AlignIter it;
    // The walk covers the fetched reference with its margins, so mismatches outside the window
    // count and every index into `ref` stays in range. It does not go through walkBlocks(), so
    // bases past the fragment's end count too.
    read->initAlignIter(it, refStart, refStart + static_cast<Locus>(ref.size()), Read::SNP);
    while (read->nextAlignBlock(it)) {
        for (Locus x = it.refBlockStart; x < it.refPos; ++x) {
            const int off = it.readBlockStart + static_cast<int>(x - it.refBlockStart);
            // A plain character comparison: an N in the read against an A in the reference adds
            // its quality like any other mismatch.
            if (bases[off] != ref[x - refStart]) sum += quals[off];
        }
    }
    return sum > kMaxMismatchQualSum;
}

// The pairing and strand bits: the read dumps of the debug trace show no filter bits.
constexpr unsigned kPairingFlags = BAM_FPAIRED | BAM_FPROPER_PAIR | BAM_FUNMAP | BAM_FMUNMAP | BAM_FREVERSE |
                                   BAM_FMREVERSE | BAM_FREAD1 | BAM_FREAD2;

// Writes one SAM-like line. Positions are kept zero-based and SAM counts from one, hence the added
// 1; qualities become printable by adding 33. The mate's contig column repeats the read's own
// contig. Bases are written by length and need no terminator.
void Duopile::Engine::printReadSam(FILE* out, const Read* read, const char* contig) {
    std::fprintf(out, "%s\t%d\t%s\t%d\t%d\t%s\t%s\t%d\t%d\t", read->name, read->flag & kPairingFlags, contig,
                 static_cast<int>(read->start) + 1, read->mapq, read->getCigarString().c_str(), contig,
                 static_cast<int>(read->mpos) + 1, read->isize);
    const char* bases = const_cast<Read*>(read)->getBases();
    const uint8_t* quals = const_cast<Read*>(read)->getQuals();
    std::fwrite(bases, 1, static_cast<size_t>(read->length), out);
    std::fputc('\t', out);
    for (int i = 0; i < read->length; ++i) std::fputc(quals[i] + 33, out);
    std::fputc('\n', out);
}

// Prints the entries that carry every bit of `mask`; a mask of 0 prints them all. The lines are
// sorted as text, so the dump does not depend on the order of the pileup. A deletion entry has
// base 0 and therefore shows as A.
void Duopile::Engine::printPileup(FILE* out, const std::vector<PileupEntry>& pileup, uint32_t mask) {
    std::vector<std::string> lines;
    char buf[1024];
    for (const PileupEntry& e : pileup) {
        if ((e.flags & mask) != mask) continue;
        std::snprintf(buf, sizeof buf, "%s %c %d %c\n", e.read->name, "ACGT"[e.base & 3], e.quality,
                      (e.flags & ENTRY_REVERSE) ? 'N' : 'P');
        lines.emplace_back(buf);
    }
    std::sort(lines.begin(), lines.end());
    for (const std::string& l : lines) std::fputs(l.c_str(), out);
    std::fprintf(out, "Total cnt = %lu\n", static_cast<unsigned long>(lines.size()));
}

// ---- the step --------------------------------------------------------------------------------

char Duopile::Engine::refAt(int64_t pos) const {
    // The position is signed so that a caller may ask for the base before locus 0 and get '-'.
    // Anything outside the fetched stretch reads as 'N', so the answer holds for the current
    // window's buffer only.
    if (pos < 0) return '-';
    if (pos < static_cast<int64_t>(refStart)) return 'N';
    const int64_t i = pos - refStart;
    return i < static_cast<int64_t>(ref.size()) ? ref[static_cast<size_t>(i)] : 'N';
}

// Handles one window [from, to) from fetch to call. The read lists, locus states, candidate lists
// and prefix counts are members reused by each window, so every stage depends on the ones before
// it having run for the same window. Each early return leaves the later stages' buffers as they
// were.
void Duopile::Engine::step(Locus from, Locus to) {
    static TimerStat* execTimer = getTimer("Engine_exec");
    ScopedTimer exec(execTimer);
    winStart = from;
    winEnd = to;
    // The last window of the shard fetches reads on to wantedEnd, the others stop at their own
    // end. The extra reads add no loci, because the walks are cut to [winStart, winEnd).
    const Locus fetchEnd = to == context->shard.end ? std::max(wantedEnd, to) : to;
    wantedStart = to;
    if (to <= from) return;
    {
        static TimerStat* t = getTimer("fetch");
        ScopedTimer s(t);
        // The previous window's reads go back to the cache before the new ones come in, so no read
        // pointer may be kept across windows. The pileups, which hold such pointers, are emptied
        // at the end of stage 3.
        context->reads->recycle(reads);
        context->reads->getReads(from, fetchEnd, owner->settings().readFlagMask, reads);
    }
    // Without reads there is nothing to count, and this window then writes nothing at all. With
    // outAllLocus the stages still run, so that its loci can be reported.
    if (reads.empty() && !owner->settings().outAllLocus) return;
    {
        static TimerStat* t = getTimer("fetch_ref");
        ScopedTimer s(t);
        // Clamped at the contig start, since the unsigned subtraction would wrap: a window at 1000
        // starts its reference at 650, one at 200 starts it at 0.
        refStart = from > kRefMargin ? from - kRefMargin : 0;
        // Filled with N first, so that a position the fetch does not write reads as unknown and
        // not as a base left from the window before.
        ref.assign(static_cast<size_t>(to + kRefMargin - refStart), 'N');
        context->reference->fetch(context->shard.contig, refStart, to + kRefMargin, ref.data());
    }
    {
        static TimerStat* t = getTimer("fetch_db");
        ScopedTimer s(t);
        dbsnpEvents.clear();
        cosmicEvents.clear();
        ponEvents.clear();
        if (dbsnp) {
            dbsnp->setRange(from, to);
            dbsnp->getEvents(from, to, dbsnpEvents);
        }
        for (auto& c : cosmic) {
            c->setRange(from, to);
            c->getEvents(from, to, cosmicEvents);
        }
        for (auto& p : pon) {
            p->setRange(from, to);
            p->getEvents(from, to, ponEvents);
        }
    }
    // Needs the reference fetched above, because each locus takes its reference base from it, and
    // has to run before markEvents(), which sets flags in the locus states made here.
    resetLoci(from, to);
    {
        static TimerStat* t = getTimer("fetch_vcf");
        ScopedTimer s(t);
        markEvents(from, to);
    }
    {
        static TimerStat* t = getTimer("find_overlaps");
        ScopedTimer s(t);
        // The split works on a copy. Stages 1 and 2 use the unpaired reads and the pairs, the
        // latter a flat list with two mates in a row; stage 3 goes back to the full `reads` and
        // settles overlaps by read name.
        singles.assign(reads.begin(), reads.end());
        pairs.clear();
        extractMatePairsOrdered(singles, pairs);
    }
    if (owner->debugLevelAt(context->shard.contig, from, to) & DUOPILE_DEBUG_STEP_READS) {
        const char* contig = context->shard.contig;
        std::fprintf(stderr, "single reads in %s:%d-%d %lu\n", contig, (int)from, (int)to,
                     (unsigned long)singles.size());
        int i = 0;
        for (const Read* r : singles) {
            std::fprintf(stderr, "%d\t", i++);
            printReadSam(stderr, r, contig);
        }
        std::fprintf(stderr, "overlaps reads in %s:%d-%d %lu\n", contig, (int)from, (int)to,
                     (unsigned long)pairs.size());
        i = 0;
        for (const Read* r : pairs) {
            std::fprintf(stderr, "%d\t", i++);
            printReadSam(stderr, r, contig);
        }
    }
    {
        static TimerStat* t = getTimer("stage1");
        ScopedTimer s(t);
        // Both counts add to the same locus totals, so both must be finished before
        // selectByFraction() turns them into fractions.
        countSingleReads();
        countMatePairs();
        selectByFraction();
    }
    // Equal ends of the prefix counts mean that no locus of the window is open any more.
    if (prefix1.back() == prefix1.front()) return;
    {
        static TimerStat* t = getTimer("stage2");
        ScopedTimer s(t);
        scoreSingleReads();
        scoreMatePairs();
        selectByLod();
    }
    if (prefix2.back() == prefix2.front()) return;
    {
        static TimerStat* t = getTimer("stage3");
        ScopedTimer s(t);
        // The last element of cand2 is the end marker and not a locus, hence one less. The two
        // pileup arrays grow together and never shrink, so testing the size of one is enough.
        const size_t n = cand2.size() - 1;
        if (tumorPileups.size() < n) {
            tumorPileups.resize(n);
            normalPileups.resize(n);
        }
        for (size_t k = 0; k < n; ++k) {
            tumorPileups[k].reserve(kPileupReserve);
            normalPileups[k].reserve(kPileupReserve);
        }
        buildPileups();
        callLoci();
        for (size_t k = 0; k < n; ++k) {
            // Every pileup used must be empty before the next window, because buildPileups()
            // appends. Swapping with a fresh vector releases the memory of an unusually deep
            // locus, while clear() keeps the reserved capacity for reuse.
            for (auto* p : {&tumorPileups[k], &normalPileups[k]}) {
                if (p->size() > kPileupReserve) std::vector<PileupEntry>().swap(*p);
                else p->clear();
            }
        }
    }
    for (int i = 0; i < OUT_COUNT; ++i) checkPart(i);
}

// Gives each locus a fresh state, so no count, flag or LOD is carried over from the window before.
// A locus whose reference is not one of the four bases is closed at once; selectByFraction() skips
// it, and so it gets no wiggle output either.
void Duopile::Engine::resetLoci(Locus from, Locus to) {
    const size_t n = to - from;
    loci.assign(n, LocusState{});
    status.assign(n, 0);
    cand1.clear();
    cand2.clear();
    // One place more than there are loci, for the end marker that closes each candidate list.
    cand1.reserve(n + 1);
    cand2.reserve(n + 1);
    const char* contig = context->shard.contig;
    // Asked once for the whole window, so that the search through the debug intervals below runs
    // only where some tracing is wanted.
    const bool debug = owner->debugLevelAt(contig, from, to) != 0;
    for (size_t i = 0; i < n; ++i) {
        LocusState& s = loci[i];
        s.locus = from + static_cast<Locus>(i);
        s.refBase = ref[s.locus - refStart];
        if (upperBaseCode(s.refBase) > 3) status[i] |= LOCUS_BAD_REF;
        if (!debug) continue;
        // The first interval that matches decides. A contig of "*" matches every locus, whatever
        // its start and end say.
        for (const Interval& iv : owner->debugLoci)
            if (std::strcmp(iv.contig, "*") == 0 ||
                (std::strcmp(iv.contig, contig) == 0 && iv.start <= s.locus && s.locus < iv.end)) {
                s.debugLevel = owner->debugLevel;
                break;
            }
        if (s.debugLevel)
            std::fprintf(stderr, "debugLevel=%d at %s:%lu\n", s.debugLevel, contig, (unsigned long)s.locus);
    }
}

void Duopile::Engine::markEvents(Locus from, Locus to) {
    const char* contig = context->shard.contig;
    auto mark = [&](const std::vector<const VCFCache::Event*>& events, uint8_t flag, const char* what) {
        for (const VCFCache::Event* e : events) {
            // An event marks only the locus where it starts. One that starts before the window and
            // reaches into it is skipped; without the test its offset would wrap and index outside
            // `loci`.
            if (e->pos < from || e->pos >= to) continue;
            LocusState& s = loci[e->pos - from];
            s.siteFlags |= flag;
            // With several events at one position the last one supplies the ID or the panel
            // record. ponRecord points at the event itself, so it is usable only as long as that
            // event stays alive.
            if (flag == SITE_DBSNP) s.dbsnpId = e->ID();
            if (flag == SITE_PON) s.ponRecord = e;
            if (s.debugLevel & DUOPILE_DEBUG_CALLS) std::fprintf(stderr, "%s event %s:%d-%d\n", what, contig, (int)e->pos, (int)e->end);
        }
    };
    mark(dbsnpEvents, SITE_DBSNP, "dbsnp");
    mark(cosmicEvents, SITE_COSMIC, "cosmic");
    mark(ponEvents, SITE_PON, "pon");
}

// ---- stage 1 ---------------------------------------------------------------------------------

void Duopile::Engine::countBase(LocusState& s, bool tumor, uint8_t code, uint8_t q) {
    // The lookup tables turn a quality into the amount to add. Tumour bases are kept apart by
    // allele because the fractions need them; for the normal the total depth is enough.
    if (tumor) {
        s.tumorCounts[code] += owner->tables().passTable[q];
        s.tumorQ20 += owner->tables().q20Table[q];
    } else {
        s.normalDepth += owner->tables().passTable[q];
        s.normalQ20 += owner->tables().q20Table[q];
    }
}

void Duopile::Engine::countSingleReads() {
    for (const Read* read : singles) {
        const bool tumor = isTumor(read);
        // Deleted positions have no base to count. They are only marked as touched, so that
        // selectByFraction() writes wiggle output for them.
        if (hasIndel(read)) {
            collectDeletionLoci(read, deletionLoci);
            for (uint32_t x : deletionLoci)
                if (x >= winStart && x < winEnd) loci[x - winStart].siteFlags |= SITE_TOUCHED;
        }
        const char* bases = nullptr;
        const uint8_t* quals = nullptr;
        walkBlocks(read, winStart, winEnd, Read::SNP, [&](const Read::AlignIter& it) {
            // Bases and qualities are fetched at the first block that falls into the window, so a
            // read with none there costs no decoding.
            if (!bases) {
                bases = const_cast<Read*>(read)->getBases();
                quals = const_cast<Read*>(read)->getQuals();
            }
            for (Locus x = it.refBlockStart; x < it.refPos; ++x) {
                LocusState& s = loci[x - winStart];
                // The mark is set before the base and mapping quality are looked at. An N, or a
                // read of mapping quality 0, thus touches the locus without adding to its depth.
                s.siteFlags |= SITE_TOUCHED;
                const int off = it.readBlockStart + static_cast<int>(x - it.refBlockStart);
                const int code = upperBaseCode(bases[off]);
                if (code < 4 && read->mapq > 0) countBase(s, tumor, static_cast<uint8_t>(code), quals[off]);
            }
        });
    }
}

// Lays out one mate's bases (and deletions) over [lo, hi) of the window.
void Duopile::Engine::layOutMate(const Read* read, bool withDeletions, MateLayout& m, Locus lo, Locus hi) {
    // The layout arrays are indexed by window offset and grow to the largest window seen. A mark
    // of 0 means the mate has nothing at the locus, 1 a base and 2 a deletion; base and quality
    // hold meaning only where the mark is 1.
    const size_t n = winEnd - winStart;
    if (m.mark.size() < n) {
        m.mark.resize(n);
        m.base.resize(n);
        m.quality.resize(n);
    }
    // Only the pair's own span is reset. Offsets outside [lo, hi) may still hold marks of an
    // earlier pair and must not be read.
    std::fill(m.mark.begin() + (lo - winStart), m.mark.begin() + (hi - winStart), 0);
    if (withDeletions) {
        collectDeletionLoci(read, deletionLoci);
        for (uint32_t x : deletionLoci)
            if (x >= winStart && x < winEnd) {
                if (x >= lo && x < hi) m.mark[x - winStart] = 2;
                loci[x - winStart].siteFlags |= SITE_TOUCHED;
            }
    }
    const char* bases = const_cast<Read*>(read)->getBases();
    const uint8_t* quals = const_cast<Read*>(read)->getQuals();
    walkBlocks(read, winStart, winEnd, Read::SNP, [&](const Read::AlignIter& it) {
        for (Locus x = it.refBlockStart; x < it.refPos; ++x) {
            const size_t i = x - winStart;
            // The touched marks cover the mate's whole stretch of the window, whereas the layout
            // below is limited to [lo, hi).
            loci[i].siteFlags |= SITE_TOUCHED;
            const int off = it.readBlockStart + static_cast<int>(x - it.refBlockStart);
            const int code = upperBaseCode(bases[off]);
            if (code < 4 && x >= lo && x < hi) {
                m.mark[i] = 1;
                m.base[i] = static_cast<uint8_t>(code);
                m.quality[i] = quals[off];
            }
        }
    });
}

// Picks the mate that speaks for the pair at offset i: 0 for the first, 1 for the second, -1 for
// neither. Equal bases go to the higher quality, a tie to the first mate. When the mates disagree,
// `rule` decides between keeping the non-reference evidence and dropping the position.
int Duopile::Engine::resolvePair(const MateLayout& m1, const MateLayout& m2, size_t i, int refCode,
                                 bool rule) const {
    const int k1 = m1.mark[i], k2 = m2.mark[i];
    if (k1 == 1 && k2 == 1) {
        if (m1.base[i] == m2.base[i]) return m2.quality[i] > m1.quality[i] ? 1 : 0;
        if (!rule) return -1;
        // With reference A, C against A gives the C and A against G gives the G. If both differ
        // from the reference, as in C against G, the second mate is taken.
        return m2.base[i] == refCode ? 0 : 1;
    }
    if (k1 == 2 && k2 == 1) return rule && m2.base[i] != refCode ? 1 : -1;
    if (k1 == 0 && k2 == 1) return 1;
    // A base against the mate's deletion: the base counts unless it is the reference base.
    if (k1 == 1 && k2 == 2) return rule && m1.base[i] != refCode ? 0 : -1;
    if (k1 == 1 && k2 == 0) return 0;
    // What is left here has no base to offer: both mates empty, both deleted, or a deletion facing
    // nothing.
    return -1;
}

void Duopile::Engine::countMatePairs() {
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* r1 = *it++;
        // Mates are taken two at a time; a last read without a partner is ignored.
        if (it == pairs.end()) break;
        const Read* r2 = *it++;
        const bool tumor = isTumor(r1);
        // In the normal, and in the tumour under detectPon, a disagreeing pair still yields its
        // non-reference base. An ordinary tumour pair that disagrees counts for nothing, so a
        // sequencing error in one mate cannot support an allele.
        const bool rule = !tumor || owner->settings().detectPon;
        // The span runs from the first start to the last end of the two mates, not just over their
        // overlap, so positions that one mate covers alone are counted here as well.
        const Locus lo = std::max(winStart, std::min(r1->start, r2->start));
        const Locus hi = std::min(winEnd, std::max(r1->end, r2->end));
        if (lo >= hi) continue;
        layOutMate(r1, !tumor || hasIndel(r1), mates[0], lo, hi);
        layOutMate(r2, !tumor || hasIndel(r2), mates[1], lo, hi);
        for (Locus x = lo; x < hi; ++x) {
            const size_t i = x - winStart;
            const int chosen = resolvePair(mates[0], mates[1], i, upperBaseCode(loci[i].refBase), rule);
            if (chosen < 0) continue;
            const Read* carrier = chosen == 0 ? r1 : r2;
            // The mapping quality is tested on the mate already chosen. If that one has 0 the
            // position is dropped; the other mate does not step in.
            if (carrier->mapq == 0) continue;
            countBase(loci[i], tumor, mates[chosen].base[i], mates[chosen].quality[i]);
        }
    }
}

// Closes stage 1 by turning the counts into depths, coverage and one fraction per allele, and
// builds cand1 and prefix1 from the loci left open. Loci are visited in ascending order, which
// keeps the candidate list sorted for the cursors and the binary search of stage 2.
void Duopile::Engine::selectByFraction() {
    const size_t n = loci.size();
    const bool haveNormal = !owner->settings().normalSample.empty();
    for (size_t i = 0; i < n; ++i) {
        if (status[i]) continue;
        LocusState& s = loci[i];
        s.tumorDepth = s.tumorCounts[0] + s.tumorCounts[1] + s.tumorCounts[2] + s.tumorCounts[3];
        // A dbSNP site counts as germline only if COSMIC does not list it too. Such a site needs a
        // normal depth of 19 instead of 8: a depth of 10 covers an ordinary locus but not a known
        // germline one.
        const bool germline = (s.siteFlags & (SITE_DBSNP | SITE_COSMIC)) == SITE_DBSNP;
        const bool tumorCovered = s.tumorDepth >= 14;
        const bool normalCovered = s.normalDepth >= (germline ? 19 : 8);
        const bool covered = tumorCovered && (!haveNormal || normalCovered);
        if (covered) s.siteFlags |= SITE_COVERED;
        if (s.debugLevel)
            std::fprintf(stderr,
                         "tumor_final_depth=%lu normal_final_depth=%lu isTumorCovered=%c isNormalCovered=%c "
                         "isGermline=%c noNormal=%c covered=%c\n",
                         (unsigned long)s.tumorDepth, (unsigned long)s.normalDepth, tumorCovered ? 't' : 'f',
                         normalCovered ? 't' : 'f', germline ? 't' : 'f', haveNormal ? 'f' : 't', covered ? 't' : 'f');
        // Written before the locus can be closed, so touched loci appear whether or not they
        // become candidates. It must follow the coverage flag set above.
        if (s.siteFlags & SITE_TOUCHED) writeWiggle(s);
        const int r = upperBaseCode(s.refBase);
        bool open = false;
        for (int a = 0; a < 4; ++a) {
            if (a == r) {
                s.alleleStatus[a] = ALLELE_REF;
                continue;
            }
            // The share is taken against the reference and this allele alone, not the whole depth.
            // With 90 reference bases, 6 C and 4 G, the C has 6/96 = 0.0625. With no such bases
            // the fraction is 0, which avoids dividing by zero.
            const double sum = static_cast<double>(s.tumorCounts[a] + s.tumorCounts[r]);
            const double f = sum < 1 ? 0 : static_cast<double>(s.tumorCounts[a]) / sum;
            s.alleleFractions[a] = f;
            if (f < static_cast<double>(owner->settings().minTumorAlleleFrac) && !owner->settings().outAllLocus)
                s.alleleStatus[a] = ALLELE_LOW_FRACTION;
            else
                open = true;
        }
        if (!open) status[i] = LOCUS_CLOSED_STAGE1;
        else cand1.push_back(s.locus);
    }
    // The window end serves as an end marker. Blocks never reach past it, so the cursor loops of
    // stage 2 stop on it without checking the list's size.
    cand1.push_back(winEnd);
    // prefix1[i] is the number of open loci before offset i, so a range [s, e) holds a candidate
    // exactly when its two ends differ. With open offsets 3 and 7, prefix1[4] and prefix1[7] are
    // both 1 and a block over 4 to 6 is skipped.
    prefix1.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) prefix1[i + 1] = prefix1[i] + (status[i] == 0 ? 1 : 0);
}

// ---- stage 2 ---------------------------------------------------------------------------------

void Duopile::Engine::scoreSingleReads() {
    const AlleleFractionModel& model = owner->tables().fractionModel;
    for (const Read* read : singles) {
        if (!isTumor(read)) continue;
        const Locus a0 = std::max(read->start, winStart), b0 = std::min(read->end, winEnd);
        // Tested on the read's uncut range before its bases are fetched, so a read that covers no
        // candidate is passed over cheaply. The range is cut to the window first, as the prefix
        // counts hold nothing beyond it.
        if (a0 >= b0 || prefix1[b0 - winStart] == prefix1[a0 - winStart]) continue;
        if (read->mapq == 0) continue;
        const char* bases = const_cast<Read*>(read)->getBases();
        const uint8_t* quals = const_cast<Read*>(read)->getQuals();
        // The cursor is kept from block to block, because the blocks of a read and the candidates
        // both ascend, and it starts over for each read.
        size_t cursor = 0;
        walkBlocks(read, winStart, winEnd, Read::SNP, [&](const Read::AlignIter& it) {
            const Locus s = it.refBlockStart, e = it.refPos;
            if (prefix1[e - winStart] == prefix1[s - winStart]) return;
            while (cand1[cursor] < s) ++cursor;
            for (; cand1[cursor] < e; ++cursor) {
                const Locus x = cand1[cursor];
                LocusState& st = loci[x - winStart];
                const int off = it.readBlockStart + static_cast<int>(x - s);
                const int b = upperBaseCode(bases[off]);
                const uint8_t q = quals[off];
                // Stage 2 applies the minimum base quality directly; the fractions it scores with
                // still come from the stage 1 counts.
                if (b > 3 || q < owner->settings().minBaseQual) continue;
                const int r = upperBaseCode(st.refBase);
                for (int a = 0; a < 4; ++a)
                    if (st.alleleStatus[a] == 0)
                        st.alleleLods[a] += model.lodTerm((uint8_t)r, (uint8_t)a, (uint8_t)b, q, st.alleleFractions[a]);
            }
        });
    }
}

// Does for the pairs what scoreSingleReads() does for the other reads, adding to the same
// per-allele sums. The mates are laid out again because `mates` holds one pair at a time, and the
// choice between them has to follow the same rule as in countMatePairs().
void Duopile::Engine::scoreMatePairs() {
    const AlleleFractionModel& model = owner->tables().fractionModel;
    for (auto it = pairs.begin(); it != pairs.end();) {
        const Read* r1 = *it++;
        if (it == pairs.end()) break;
        const Read* r2 = *it++;
        if (!isTumor(r1)) continue;
        const Locus lo = std::max(winStart, std::min(r1->start, r2->start));
        const Locus hi = std::min(winEnd, std::max(r1->end, r2->end));
        if (lo >= hi || prefix1[hi - winStart] == prefix1[lo - winStart]) continue;
        layOutMate(r1, hasIndel(r1), mates[0], lo, hi);
        layOutMate(r2, hasIndel(r2), mates[1], lo, hi);
        auto c = std::lower_bound(cand1.begin(), cand1.end(), lo);
        // The loop ends without a size check: hi is at most winEnd, and winEnd is the list's last
        // element.
        for (; *c < hi; ++c) {
            const size_t i = *c - winStart;
            LocusState& st = loci[i];
            const int r = upperBaseCode(st.refBase);
            // Only tumour pairs get this far, so the rule used in stage 1 comes down to detectPon
            // alone.
            const int chosen = resolvePair(mates[0], mates[1], i, r, owner->settings().detectPon);
            if (chosen < 0) continue;
            if ((chosen == 0 ? r1 : r2)->mapq == 0) continue;
            const uint8_t b = mates[chosen].base[i], q = mates[chosen].quality[i];
            if (q < owner->settings().minBaseQual) continue;
            for (int a = 0; a < 4; ++a)
                if (st.alleleStatus[a] == 0)
                    st.alleleLods[a] += model.lodTerm((uint8_t)r, (uint8_t)a, b, q, st.alleleFractions[a]);
        }
    }
}

// One allele at or above the limit keeps the locus open for stage 3; outAllLocus keeps every one.
// It must run after both scoring passes, since singles and pairs add to the same LOD.
void Duopile::Engine::selectByLod() {
    for (size_t c = 0; c + 1 < cand1.size(); ++c) {
        const size_t i = cand1[c] - winStart;
        if (status[i]) continue;
        LocusState& s = loci[i];
        bool open = false;
        for (int a = 0; a < 4; ++a) {
            if (s.alleleStatus[a] != 0) continue;
            if (s.alleleLods[a] < static_cast<double>(owner->settings().minInitTumorLod) &&
                !owner->settings().outAllLocus)
                s.alleleStatus[a] = ALLELE_LOW_LOD;
            else
                open = true;
        }
        if (!open) status[i] = LOCUS_CLOSED_STAGE2;
        else cand2.push_back(s.locus);
    }
    cand2.push_back(winEnd);
    const size_t n = loci.size();
    // Counted over all loci of the window, not just over cand1. Besides the range test, prefix2
    // gives buildPileups() the index of a locus's pileup.
    prefix2.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) prefix2[i + 1] = prefix2[i] + (status[i] == 0 ? 1 : 0);
}

// ---- stage 3 ---------------------------------------------------------------------------------

void Duopile::Engine::buildPileups() {
    // Walks all reads, both mates of a pair and those of mapping quality 0 included. Nothing is
    // filtered here except bases other than the four; each entry records in its flags which tests
    // it passed, and the masks used by callLocus() select from those.
    for (const Read* read : reads) {
        const Locus a0 = std::max(read->start, winStart), b0 = std::min(read->end, winEnd);
        if (a0 >= b0 || prefix2[b0 - winStart] == prefix2[a0 - winStart]) continue;
        const bool tumor = isTumor(read);
        const bool noisy = isNoisyRead(read);
        // Closeness to an indel is recorded for tumour reads only, because only the tumour pileup
        // is counted for nearby gaps.
        const bool marks = tumor && hasIndel(read);
        if (marks) markIndelProximity(read, indelMark);
        uint32_t common = (tumor ? uint32_t(ENTRY_TUMOR) : 0u) |
                          ((read->flag & BAM_FREVERSE) ? uint32_t(ENTRY_REVERSE) : uint32_t(ENTRY_FORWARD));
        if (read->mapq > 0) common |= ENTRY_MAPQ_POSITIVE;
        if (!noisy) common |= ENTRY_NOT_NOISY;
        const char* bases = const_cast<Read*>(read)->getBases();
        const uint8_t* quals = const_cast<Read*>(read)->getQuals();
        size_t cursor = 0;
        walkBlocks(read, winStart, winEnd, Read::SNP | Read::DEL, [&](const Read::AlignIter& it) {
            const Locus s = it.refBlockStart, e = it.refPos;
            if (prefix2[e - winStart] == prefix2[s - winStart]) return;
            while (cand2[cursor] < s) ++cursor;
            for (; cand2[cursor] < e; ++cursor) {
                const Locus x = cand2[cursor];
                // The number of open loci before x is also the position of x in cand2. With open
                // offsets 3 and 7, offset 7 has prefix2 = 1 and goes to pileup 1.
                const size_t k = static_cast<size_t>(prefix2[x - winStart]);
                std::vector<PileupEntry>& pile = tumor ? tumorPileups[k] : normalPileups[k];
                PileupEntry entry;
                entry.read = read;
                if (it.type == Read::DEL) {
                    // A deletion carries no ENTRY_BASE bit, and its base 0 is a filler that must
                    // not be read as an A. Its error of 1e-6 matches the quality of 60.
                    entry.flags = common;
                    entry.error = 1e-6;
                    entry.base = 0;
                    entry.quality = 60;
                    pile.push_back(entry);
                    continue;
                }
                const int off = it.readBlockStart + static_cast<int>(x - s);
                const int b = upperBaseCode(bases[off]);
                if (b > 3) continue;
                const uint8_t q = quals[off];
                entry.flags = common | ENTRY_BASE;
                // A base below the minimum quality stays in the pileup without this bit, so counts
                // over the unfiltered entries still see it.
                if (q >= owner->settings().minBaseQual) entry.flags |= ENTRY_QUAL_PASS;
                if (marks && off < static_cast<int>(indelMark.size())) {
                    if (indelMark[off] == 2) entry.flags |= ENTRY_NEAR_DELETION;
                    else if (indelMark[off] == 1) entry.flags |= ENTRY_NEAR_INSERTION;
                }
                entry.error = owner->tables().errorTable[q];
                entry.base = static_cast<uint8_t>(b);
                entry.quality = q;
                pile.push_back(entry);
            }
        });
    }
}

// The end marker in cand2 has no pileup, so the loop stops one short of it.
void Duopile::Engine::callLoci() {
    for (size_t k = 0; k + 1 < cand2.size(); ++k) callLocus(k);
}

namespace {

// Keeps one entry of the two mates of a pair at a locus (bit ENTRY_NO_OVERLAP).
void removeOverlaps(std::vector<Duopile::PileupEntry>& pile, int r, bool discordanceDropsBoth) {
    // The keys are views into the read names and do not own them, so the reads have to outlive
    // this map. Each name points to the entry that currently stands for its pair.
    std::unordered_map<std::string_view, size_t> byName;
    // A deletion gets a key outside the range of the four bases, so it agrees with another
    // deletion and with no base.
    auto key = [](const Duopile::PileupEntry& e) { return (e.flags & ENTRY_BASE) ? (int)e.base : 5; };
    for (size_t i = 0; i < pile.size(); ++i) {
        Duopile::PileupEntry& e = pile[i];
        e.flags |= ENTRY_NO_OVERLAP;
        auto [it, fresh] = byName.emplace(std::string_view(e.read->name), i);
        if (fresh) continue;
        Duopile::PileupEntry& old = pile[it->second];
        if (key(old) == key(e)) {
            // Mates that agree leave the one of higher quality; on a tie the entry met first
            // stays.
            if (e.quality > old.quality) {
                old.flags &= ~ENTRY_NO_OVERLAP;
                it->second = i;
            } else {
                e.flags &= ~ENTRY_NO_OVERLAP;
            }
        } else if (discordanceDropsBoth) {
            // Both mates lose the bit and the name is forgotten, so a further entry of the same
            // name would start afresh as kept.
            old.flags &= ~ENTRY_NO_OVERLAP;
            e.flags &= ~ENTRY_NO_OVERLAP;
            byName.erase(it);
        } else if (key(e) == r) {
            // For mates that disagree the non-reference one is kept: with reference A, A then T
            // keeps the T and T then A keeps the T as well. If neither is the reference the later
            // entry wins.
            e.flags &= ~ENTRY_NO_OVERLAP;
        } else {
            old.flags &= ~ENTRY_NO_OVERLAP;
            it->second = i;
        }
    }
}

inline bool has(const Duopile::PileupEntry& e, uint32_t mask) { return (e.flags & mask) == mask; }

// The ten genotype likelihoods of a trace line.
void printLikelihoods(const double L[kGenotypeCount]) {
    for (int g = 0; g < kGenotypeCount; ++g) std::fprintf(stderr, "%.6f ", L[g]);
    std::fputc('\n', stderr);
}

// One base of a likelihood trace: the base as added, its quality and read MAPQ, its index among
// the added bases, then the likelihoods after it.
void traceUpdate(int base, int quality, int mapq, long index, const double L[kGenotypeCount]) {
    std::fprintf(stderr, "likelihood after update with base %c qual %d mapqual %d cnt %d\n", "ACGTN"[std::min(base, 4)],
                 quality, mapq, static_cast<int>(index));
    printLikelihoods(L);
}

// The germline model's likelihoods over the entries of a pileup that carry `mask`, one trace line
// per base when `trace` is set.
void germlineLikelihoods(const DiploidLikelihoodModel& model, int r, const std::vector<Duopile::PileupEntry>& P,
                         uint32_t mask, bool trace, double L[kGenotypeCount]) {
    // Adds to L, so the caller has to pass it zeroed. Bases go in by pileup order, which is also
    // the order of the trace lines.
    long n = 0;
    for (const Duopile::PileupEntry& e : P) {
        if (!has(e, mask)) continue;
        model.addBase((uint8_t)r, e.base, e.quality, L);
        if (trace) traceUpdate(e.base, e.quality, e.read->mapq, n, L);
        ++n;
    }
}

// The trace of the contamination LOD: the same bases as contaminationLod adds (the final tumour
// entries in their sorted order, alternate bases past the kept number counted as the reference),
// with the likelihoods after each.
void traceContamination(const VarAlleleDiploidModelWithCache& cached, double contamination, double f,
                        const std::vector<Duopile::PileupEntry>& T, size_t finalCount, int r, int a) {
    std::unique_ptr<VarAlleleDiploidModel> direct;
    const DiploidLikelihoodModel* model = &cached;
    // Below the contamination level the cached model is replaced by one built for the observed
    // fraction, which lives as long as this function.
    if (f < contamination) {
        direct = std::make_unique<VarAlleleDiploidModel>(f, 0.0);
        model = direct.get();
    }
    // Cut down to a whole number: 120 final bases at a level of 0.02 give 2.4 and keep 2. As the
    // pileup is sorted by falling quality, the alternate bases that are kept are the best ones.
    const long keep = static_cast<long>(static_cast<double>(finalCount) * contamination);
    long seen = 0, n = 0;
    double L[kGenotypeCount] = {0};
    for (const Duopile::PileupEntry& e : T) {
        if (!has(e, PILE_FINAL)) continue;
        int b = e.base;
        if (b == a) {
            if (seen >= keep) b = r;
            ++seen;
        }
        model->addBase((uint8_t)r, (uint8_t)b, e.quality, L);
        traceUpdate(b, e.quality, e.read->mapq, n++, L);
    }
}

}  // namespace

// The LOD of allele a at fraction f over the entries that match `mask`, and 0 if none do. Changing
// the mask on the same pileup gives the overall, forward and reverse values.
double Duopile::Engine::fractionLodOf(const std::vector<PileupEntry>& pile, uint32_t mask, int r, int a,
                                      double f) const {
    double lod = 0;
    for (const PileupEntry& e : pile)
        if (has(e, mask)) lod += owner->tables().fractionModel.lodTerm((uint8_t)r, (uint8_t)a, e.base, e.quality, f);
    return lod;
}

// Must run after the final depths have been counted into the call's state. With a normal sample
// the power is the product of both, so 0.9 and 0.8 give 0.72; without one it is the tumour's
// alone. The normal's model is chosen by the same germline test as the coverage.
void Duopile::Engine::computePowers(LocusCall& call) const {
    const LocusState& s = call.state;
    call.tumorPower = owner->tables().tumorPower.power(static_cast<int>(s.tumorFinalDepth));
    call.normalPower = owner->tables().normalPower.power(static_cast<int>(s.normalFinalDepth));
    call.dbsnpNormalPower = owner->tables().dbsnpNormalPower.power(static_cast<int>(s.normalFinalDepth));
    const bool germline = (s.siteFlags & (SITE_DBSNP | SITE_COSMIC)) == SITE_DBSNP;
    call.chosenNormalPower = germline ? call.dbsnpNormalPower : call.normalPower;
    call.power = owner->settings().normalSample.empty() ? call.tumorPower : call.tumorPower * call.chosenNormalPower;
}

// Calls one locus, where k indexes cand2 and both pileups. Mates are reduced first, then come the
// counts, the sort by quality, the judgement of each allele and the choice of one. Each step reads
// what the earlier ones left in the entry flags or in `call`, so their order matters.
void Duopile::Engine::callLocus(size_t k) {
    const Locus x = cand2[k];
    std::vector<PileupEntry>& T = tumorPileups[k];
    std::vector<PileupEntry>& N = normalPileups[k];
    const LocusState& record = loci[x - winStart];
    const int r = upperBaseCode(record.refBase);
    const int dbg = record.debugLevel;
    // A tumour pair that disagrees is dropped whole unless detectPon is set; in the normal the
    // non-reference mate is kept. This has to come before any mask that includes ENTRY_NO_OVERLAP
    // is used.
    removeOverlaps(T, r, !owner->settings().detectPon);
    removeOverlaps(N, r, false);
    LocusCall call;
    // The call works on a copy, so the depths rewritten below do not change the window's own locus
    // state.
    call.state = record;
    LocusState& s = call.state;
    for (int a = 0; a < 4; ++a) {
        call.alleles[a].status = record.alleleStatus[a];
        call.alleles[a].tumorFraction = record.alleleFractions[a];
        call.alleles[a].tumorLod = record.alleleLods[a];
        call.alleles[a].altBase = "ACGT"[a];
    }
    s.readsNearDeletion = s.readsNearInsertion = 0;
    // Counted after the overlap step, so a pair counts once. An entry that is itself a deletion
    // counts as near one.
    for (const PileupEntry& e : T) {
        if (!has(e, PILE_NO_OVERLAP)) continue;
        if (e.flags & ENTRY_NEAR_INSERTION) ++s.readsNearInsertion;
        if (!(e.flags & ENTRY_BASE) || (e.flags & ENTRY_NEAR_DELETION)) ++s.readsNearDeletion;
    }
    if (dbg & DUOPILE_DEBUG_CALLS) {
        std::fprintf(stderr, "c tumor ins reads at %d\n", (int)x);
        for (const PileupEntry& e : T)
            if (has(e, PILE_NO_OVERLAP) && (e.flags & ENTRY_NEAR_INSERTION))
                printReadSam(stderr, e.read, context->shard.contig);
        std::fprintf(stderr, "c tumor del reads at %d\n", (int)x);
        for (const PileupEntry& e : T)
            if (has(e, PILE_NO_OVERLAP) && (!(e.flags & ENTRY_BASE) || (e.flags & ENTRY_NEAR_DELETION)))
                printReadSam(stderr, e.read, context->shard.contig);
        const struct { const char* label; const std::vector<PileupEntry>* p; uint32_t mask; } dumps[] = {
            {"c org tumor pileup at %d\n", &T, 0},
            {"c noOverlapPileup tumor pileup at %d\n", &T, PILE_NO_OVERLAP},
            {"c qualityScoreFilteredPileup tumor pileup at %d\n", &T, PILE_QUALITY},
            {"c qualityScoreFilteredPileup normal pileup at %d\n", &N, PILE_QUALITY},
            {"c final tumor pileup at %d\n", &T, PILE_FINAL},
            {"c final normal pileup at %d\n", &N, PILE_FINAL},
            {"c finalPileupPositiveStrand tumor pileup at %d\n", &T, PILE_FINAL_FORWARD},
            {"c finalPileupNegativeStrand tumor pileup at %d\n", &T, PILE_FINAL_REVERSE},
            {"c finalPileupPositiveStrand normal pileup at %d\n", &N, PILE_FINAL_FORWARD},
            {"c finalPileupNegativeStrand normal pileup at %d\n", &N, PILE_FINAL_REVERSE},
        };
        for (const auto& d : dumps) {
            std::fprintf(stderr, d.label, (int)x);
            printPileup(stderr, *d.p, d.mask);
        }
    }
    // Counts of both samples.
    auto counts = [&](const std::vector<PileupEntry>& P, bool tumor) {
        int64_t kept = 0, qf = 0, mapq0 = 0, fin = 0, q20 = 0, noisy = 0;
        for (const PileupEntry& e : P) {
            if (has(e, PILE_KEPT)) ++kept;
            if (has(e, PILE_QUALITY)) {
                ++qf;
                const bool zero = !(e.flags & ENTRY_MAPQ_POSITIVE);
                if (zero) ++mapq0;
                // The per-allele counts differ by sample: the normal takes every base that passes
                // the quality mask, the tumour only those with a positive mapping quality and a
                // quality above kTumorCountMinQual. evaluateAllele() later requires the tumour
                // count to be non-zero.
                if (!tumor) {
                    ++call.normalCounted;
                    ++call.normalBaseCounts[e.base];
                    call.normalBaseQualSums[e.base] += e.quality;
                } else if (!zero && e.quality > kTumorCountMinQual) {
                    ++call.tumorCounted;
                    ++call.tumorBaseCounts[e.base];
                    call.tumorBaseQualSums[e.base] += e.quality;
                }
            }
            if (has(e, PILE_FINAL)) {
                ++fin;
                if (e.quality > 19) ++q20;
                if (!(e.flags & ENTRY_NOT_NOISY)) ++noisy;
            }
        }
        // These two totals run over both samples, one call of the lambda each, and give the
        // mapping-quality-0 share in setRejectFlags().
        call.qualityFilteredTotal += static_cast<uint64_t>(qf);
        call.mapq0Total += static_cast<uint64_t>(mapq0);
        if (tumor) {
            s.tumorPileupSize = static_cast<int64_t>(P.size());
            s.tumorKept = kept;
            s.tumorQualityFiltered = qf;
            s.tumorMapq0 = mapq0;
            // Replaces the stage 1 depth, which came from a different filter, with the number of
            // final entries.
            s.tumorDepth = s.tumorFinalDepth = fin;
            s.tumorQ20 = q20;
            s.tumorNoisy = noisy;
        } else {
            s.normalPileupSize = static_cast<int64_t>(P.size());
            s.normalKept = kept;
            s.normalQualityFiltered = qf;
            s.normalMapq0 = mapq0;
            s.normalDepth = s.normalFinalDepth = fin;
            s.normalQ20 = q20;
            s.normalNoisy = noisy;
        }
    };
    counts(N, false);
    counts(T, true);
    auto byQuality = [](const PileupEntry& a, const PileupEntry& b) {
        if (a.quality != b.quality) return a.quality > b.quality;
        if (a.base != b.base) return a.base < b.base;
        return a.read->mapq > b.read->mapq;
    };
    // The contamination LOD keeps only the first few alternate bases, so the best must come first.
    // The sort must also come before `sorted` is filled, as that list takes over the order.
    std::stable_sort(T.begin(), T.end(), byQuality);
    // The normal likelihood trace lists the normal's bases in the tumour's order.
    if (dbg & DUOPILE_DEBUG_LIKELIHOODS) std::stable_sort(N.begin(), N.end(), byQuality);
    std::vector<PileupBase> sorted;
    sorted.reserve(T.size());
    for (const PileupEntry& e : T)
        if (has(e, PILE_FINAL)) sorted.push_back({e.base, e.quality});
    for (int a = 0; a < 4; ++a) {
        if (a == r) continue;
        // The verdicts of stages 1 and 2 are taken back, so once a locus has been opened by one
        // allele all its non-reference alleles are judged again on the filtered pileup.
        call.alleles[a].status &= ~(ALLELE_LOW_FRACTION | ALLELE_LOW_LOD);
        if (call.alleles[a].status == 0) evaluateAllele(call, r, a, T, N, sorted);
    }
    // The choice: the highest tumour LOD, a later allele winning ties.
    int best = -1, reaching = 0;
    for (int a = 0; a < 4; ++a) {
        AlleleStats& st = call.alleles[a];
        if (st.status != 0) continue;
        if (dbg & DUOPILE_DEBUG_CALLS) {
            std::fprintf(stderr, "candidate score = %.6f\n", st.tumorLod);
            writeCallStats(stderr, (int)x, call, st);
        }
        if (owner->settings().outAllAllele) continue;
        // Two different scores are in use: the fraction-based LOD tells how many alleles reach the
        // limit, while the genotype-based LOD picks the one to report.
        if (st.fstarLod >= static_cast<double>(owner->settings().minTumorLod)) ++reaching;
        if (best < 0 || st.tumorLod >= call.alleles[best].tumorLod) best = a;
    }
    if (owner->settings().outAllAllele) {
        if (!parts[OUT_CALL_STATS]) return;
        computePowers(call);
        for (int a = 0; a < 4; ++a)
            if (call.alleles[a].status == 0) writeCallStats(parts[OUT_CALL_STATS], (int)x, call, call.alleles[a]);
        return;
    }
    // Two strong alleles at one site reject all of them. It has to be set before the outOnlyPass
    // test below, which looks at the flags.
    if (reaching >= 2)
        for (AlleleStats& st : call.alleles) st.rejectFlags |= REJECT_TRIALLELIC_SITE;
    if (best < 0) return;
    AlleleStats& chosen = call.alleles[best];
    if (chosen.rejectFlags != 0 && owner->settings().outOnlyPass) return;
    computePowers(call);
    const bool germline = (s.siteFlags & (SITE_DBSNP | SITE_COSMIC)) == SITE_DBSNP;
    // Coverage is decided again from the final depths, with the limits of stage 1 written the
    // other way: more than 13 is at least 14, and more than 18 or 7 at least 19 or 8. The flag is
    // cleared if the filtered pileup falls short.
    const bool covered = s.tumorFinalDepth > 13 &&
                         (owner->settings().normalSample.empty() || s.normalFinalDepth > (germline ? 18 : 7));
    s.siteFlags = static_cast<uint8_t>(covered ? (s.siteFlags | SITE_COVERED) : (s.siteFlags & ~SITE_COVERED));
    writeVcfRecord((int)x, call, chosen);
    if (dbg & DUOPILE_DEBUG_CALLS) writeCallStats(stderr, (int)x, call, chosen);
}

// Judges one alternate allele in steps of rising cost. Every early return leaves a non-zero
// status, by which callLocus() passes the allele over; reaching the end leaves the status zero
// with all statistics and reject flags filled in. Under outAllLocus none of the early returns is
// taken. T must already be sorted and `sorted` built from it.
void Duopile::Engine::evaluateAllele(LocusCall& call, int r, int a, std::vector<PileupEntry>& T,
                                     std::vector<PileupEntry>& N, std::vector<PileupBase>& sorted) {
    const Duopile& o = *owner;
    AlleleStats& st = call.alleles[a];
    const LocusState& s = call.state;
    const int dbg = s.debugLevel;
    const Locus x = s.locus;
    const char refChar = "ACGT"[r], altChar = "ACGT"[a];
    int64_t ref = 0, alt = 0;
    for (const PileupEntry& e : T) {
        if (!has(e, PILE_FINAL)) continue;
        if (e.base == r) ++ref;
        else if (e.base == a) ++alt;
    }
    if (ref + alt == 0 && !o.settings().outAllLocus) {
        st.status = ALLELE_LOW_FRACTION;
        return;
    }
    // 0/0 under out_all_locus is taken as fraction 0: no not-a-number reaches the outputs.
    const double f = ref + alt == 0 ? 0 : static_cast<double>(alt) / static_cast<double>(ref + alt);
    if (dbg & DUOPILE_DEBUG_CALLS) std::fprintf(stderr, "c ref %c alt %c tumorFrac %.6f\n", refChar, altChar, f);
    if (f < static_cast<double>(o.settings().minTumorAlleleFrac) && !o.settings().outAllLocus) {
        st.status |= ALLELE_LOW_FRACTION;
        return;
    }
    // The LOD is worked out anew with the fraction of the final entries, so an allele that passed
    // stage 2 can still fail the same limit here.
    const double firstLod = fractionLodOf(T, PILE_FINAL, r, a, f);
    if (dbg & DUOPILE_DEBUG_CALLS) std::fprintf(stderr, "ref %c alt %c tumorFrac %.6f tumorLOD %.6f\n", refChar, altChar, f, firstLod);
    if (firstLod < static_cast<double>(o.settings().minInitTumorLod) && !o.settings().outAllLocus) {
        st.status |= ALLELE_LOW_LOD;
        return;
    }
    if (call.tumorBaseCounts[a] == 0 && !o.settings().outAllLocus) {
        st.status = ALLELE_NO_GOOD_ALT;
        return;
    }
    st.contaminationLod = contaminationLod(o.tables().contaminationModel, o.tables().contaminationLevel, f,
                                           sorted.data(), sorted.size(), (uint8_t)r, (uint8_t)a);
    if (dbg & DUOPILE_DEBUG_LIKELIHOODS) {
        std::fprintf(stderr, "c calc contaminant likelihood at locus %d alt %c readsToKeep %d\n", (int)x, altChar,
                     (int)(static_cast<double>(sorted.size()) * o.tables().contaminationLevel));
        traceContamination(o.tables().contaminationModel, o.tables().contaminationLevel, f, T, sorted.size(), r, a);
    }
    st.normalAltCount = call.normalBaseCounts[a];
    st.normalRefCount = call.normalBaseCounts[r];
    st.normalAltQualSum = call.normalBaseQualSums[a];
    st.normalRefQualSum = call.normalBaseQualSums[r];
    // The test for zero also covers a normal without any bases, where the division would be 0/0.
    const double observed = st.normalAltCount == 0 ? 0
                                                   : static_cast<double>(st.normalAltCount) /
                                                         static_cast<double>(st.normalAltCount + st.normalRefCount);
    // The fraction never falls below the configured floor, so a normal with no alternate base
    // still gets that value.
    st.normalFraction = std::max(static_cast<double>(o.settings().minNormalAlleleFrac), observed);
    double L[kGenotypeCount] = {0};
    if (dbg & DUOPILE_DEBUG_LIKELIHOODS) std::fprintf(stderr, "c calc normal likelihood at locus %d alt %c\n", (int)x, altChar);
    germlineLikelihoods(o.tables().germlineModel, r, N, PILE_QUALITY, (dbg & DUOPILE_DEBUG_LIKELIHOODS) != 0, L);
    st.normalGenotype = mostLikelyGenotype(L);
    st.normalLod = normalLod(L, r, a);
    if (dbg & DUOPILE_DEBUG_LIKELIHOODS) {
        std::fprintf(stderr, "c normal likelihood at locus %d alt %c\n", (int)x, altChar);
        printLikelihoods(L);
        std::fprintf(stderr, "refHetHom[]=%.6f,%.6f,%.6f refVsAlt=%.6f\n", L[genotypeIndex(r, r)],
                     L[genotypeIndex(r, a)], L[genotypeIndex(a, a)], st.normalLod);
    }
    if (dbg & DUOPILE_DEBUG_CALLS) {
        std::fprintf(stderr, "c t2 pileup at %d for alt %c\n", (int)x, altChar);
        printPileup(stderr, T, PILE_CLEAN);
    }
    if (dbg & DUOPILE_DEBUG_LIKELIHOODS) std::fprintf(stderr, "c calc t2 likelihood at locus %d alt %c\n", (int)x, altChar);
    double TL[kGenotypeCount] = {0};
    germlineLikelihoods(o.tables().germlineModel, r, T, PILE_CLEAN, (dbg & DUOPILE_DEBUG_LIKELIHOODS) != 0, TL);
    int64_t clean = 0;
    for (const PileupEntry& e : T) clean += has(e, PILE_CLEAN);
    // Takes the place of the stage 2 LOD copied in by callLocus(), and is the score by which the
    // allele to report is chosen.
    st.tumorLod = genotypeTumorLod(TL, r, a);
    if (dbg & DUOPILE_DEBUG_LIKELIHOODS) std::fprintf(stderr, "c tumorLOD at locus %d alt %c is %.6f\n", (int)x, altChar, st.tumorLod);
    if (clean == 0 && !o.settings().outAllLocus) {
        st.status |= ALLELE_NO_CLEAN;
        return;
    }
    st.cleanDepth = clean;
    std::vector<uint64_t> forwardPos, reversePos;
    int64_t fwdEntries = 0, revEntries = 0;
    for (const PileupEntry& e : T) {
        if (has(e, PILE_CLEAN)) {
            const uint8_t mq = e.read->mapq;
            if (e.base == r) {
                ++st.refCount;
                st.refQualSum += e.quality;
                st.maxRefMapq = std::max(st.maxRefMapq, mq);
            } else if (e.base == a) {
                ++st.altCount;
                st.altQualSum += e.quality;
                st.maxAltMapq = std::max(st.maxAltMapq, mq);
                // Distances from the locus to both ends of the aligned read, in reference
                // positions. A read over [100, 200) with the locus at 130 gives 30 and 69. Small
                // and similar values across the reads point to an artefact near read ends.
                forwardPos.push_back(x - e.read->start);
                reversePos.push_back(e.read->end - 1 - x);
            }
        }
        if (has(e, PILE_CLEAN_FORWARD)) {
            // Counts all clean entries of the strand, third bases included, since the strand power
            // depends on its depth.
            ++fwdEntries;
            if (e.base == r) ++st.forwardRef;
            else if (e.base == a) ++st.forwardAlt;
        }
        if (has(e, PILE_CLEAN_REVERSE)) {
            ++revEntries;
            if (e.base == r) ++st.reverseRef;
            else if (e.base == a) ++st.reverseAlt;
        }
    }
    auto frac = [](int64_t alt, int64_t ref) {
        return alt == 0 ? 0.0 : static_cast<double>(alt) / static_cast<double>(alt + ref);
    };
    st.tumorFraction = frac(st.altCount, st.refCount);
    st.forwardFraction = frac(st.forwardAlt, st.forwardRef);
    st.reverseFraction = frac(st.reverseAlt, st.reverseRef);
    st.fstarLod = fractionLodOf(T, PILE_CLEAN, r, a, st.tumorFraction);
    // Each strand is scored at its own fraction, while the powers below use the overall one: they
    // tell how likely that strand was to show the allele if it were present evenly.
    st.forwardLod = fractionLodOf(T, PILE_CLEAN_FORWARD, r, a, st.forwardFraction);
    st.reverseLod = fractionLodOf(T, PILE_CLEAN_REVERSE, r, a, st.reverseFraction);
    st.reversePower = o.tables().strandPower.power(static_cast<int>(revEntries), st.tumorFraction);
    st.forwardPower = o.tables().strandPower.power(static_cast<int>(fwdEntries), st.tumorFraction);
    if (dbg & DUOPILE_DEBUG_CALLS) {
        // Copies are sorted for the trace, so that tracing does not change the order in which
        // calcMedianMad() receives the values.
        std::vector<uint64_t> fs = forwardPos, rs = reversePos;
        std::sort(fs.begin(), fs.end());
        std::sort(rs.begin(), rs.end());
        std::fprintf(stderr, "c forwardOffset at locus %d alt %c \n", (int)x, altChar);
        for (uint64_t v : fs) std::fprintf(stderr, "%lu ", (unsigned long)v);
        std::fprintf(stderr, "\nc reverseOffset at locus %d alt %c \n", (int)x, altChar);
        for (uint64_t v : rs) std::fprintf(stderr, "%lu ", (unsigned long)v);
        std::fprintf(stderr, "\n");
    }
    calcMedianMad(forwardPos, st.forwardPosMedian, st.forwardPosMad);
    calcMedianMad(reversePos, st.reversePosMedian, st.reversePosMad);
    st.fstarMargin = st.fstarLod - static_cast<double>(o.settings().minTumorLod);
    // This margin goes by dbSNP alone, also where COSMIC lists the site; the germline test in
    // setRejectFlags() leaves such sites out.
    st.normalLodMargin =
        st.normalLod -
        ((s.siteFlags & SITE_DBSNP) ? static_cast<double>(o.settings().minDbsnpNormalLod) : o.settings().minNormalLod);
    setRejectFlags(call, st);
}

// Gathers the reasons for rejecting an allele; no flag means it passes. Under detectPon only the
// tumour LOD is tested and all other filters are skipped. The statistics must be complete, and the
// third-allele flag is added later by callLocus(), which alone sees all alleles.
void Duopile::Engine::setRejectFlags(LocusCall& call, AlleleStats& st) const {
    const Duopile& o = *owner;
    const LocusState& s = call.state;
    uint32_t flags = 0;
    const double minTumorLod = static_cast<double>(o.settings().minTumorLod);
    if (st.fstarLod < minTumorLod) flags |= REJECT_FSTAR_TUMOR_LOD;
    if (!o.settings().detectPon) {
        if (s.readsNearDeletion >= o.settings().maxIndel || s.readsNearInsertion >= o.settings().maxIndel)
            flags |= REJECT_NEARBY_GAP_EVENTS;
        // The tumour LOD has to exceed the limit by more than the contamination LOD. With a limit
        // of 6, a contamination LOD of 2.5 asks for more than 8.5, while one of -1 counts as 0 and
        // asks for more than 6.
        if (o.tables().contaminationLevel > 0 && st.fstarLod <= minTumorLod + std::max(0.0, st.contaminationLod))
            flags |= REJECT_POSSIBLE_CONTAMINATION;
        if (!o.settings().normalSample.empty()) {
            if ((s.siteFlags & (SITE_DBSNP | SITE_COSMIC)) == SITE_DBSNP &&
                st.normalLod < static_cast<double>(o.settings().minDbsnpNormalLod))
                flags |= REJECT_GERMLINE_RISK;
            if (st.normalLod < o.settings().minNormalLod) flags |= REJECT_NORMAL_LOD;
        }
        // Either the count or the fraction must reach its limit, and the quality sum must be
        // exceeded as well, so a few poor bases in the normal do not reject the allele.
        if ((st.normalAltCount >= o.settings().maxNormalAltCnt || st.normalFraction >= o.settings().maxNormalAltFrac) &&
            st.normalAltQualSum > o.settings().maxNormalAltQsum)
            flags |= REJECT_ALT_ALLELE_IN_NORMAL;
        // Clustering needs both a small median distance and a small spread. A negative median is
        // never taken as clustered.
        const bool fwdClustered = st.forwardPosMedian >= 0 && st.forwardPosMedian <= o.settings().minPirMedian &&
                                  st.forwardPosMad <= o.settings().minPirMad;
        const bool revClustered = st.reversePosMedian >= 0 && st.reversePosMedian <= o.settings().minPirMedian &&
                                  st.reversePosMad <= o.settings().minPirMad;
        if (fwdClustered || revClustered) flags |= REJECT_CLUSTERED_READ_POSITION;
        // Looks at the best-mapped alternate read, so a single well-mapped one is enough to avoid
        // the flag.
        if (st.maxAltMapq < o.settings().maxAltMapq) flags |= REJECT_POOR_MAPPING_ALT_MAPQ;
        const double power = static_cast<double>(o.settings().minStrandBiasPower),
                     lod = static_cast<double>(o.settings().minStrandBiasLod);
        // A strand counts against the allele only if its power was high enough to expect a signal
        // there; a thinly covered strand with a low LOD is no evidence.
        if ((st.forwardPower >= power && st.forwardLod < lod) || (st.reversePower >= power && st.reverseLod < lod))
            flags |= REJECT_STRAND_ARTIFACT;
        // The first test keeps the division away from zero. The share covers both samples, so a
        // badly mapped normal can reject the site too.
        if (call.qualityFilteredTotal > 0 &&
            static_cast<float>(call.mapq0Total) / static_cast<float>(call.qualityFilteredTotal) >=
                o.settings().maxMapq0Frac)
            flags |= REJECT_POOR_MAPPING_MAPQ0;
        // A COSMIC entry overrides the panel of normals, so a known cancer site is not rejected
        // for being in the panel.
        if ((s.siteFlags & (SITE_COSMIC | SITE_PON)) == SITE_PON) flags |= REJECT_PANEL_OF_NORMALS;
    }
    st.rejectFlags |= flags;
}
