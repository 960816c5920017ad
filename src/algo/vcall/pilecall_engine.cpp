// Pilecall::Engine: the window step and the given-allele loader.
#include <algorithm>
#include <cctype>
#include <cstring>

#include "algo/vcall/pilecall.h"
#include "base/base_code.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/bam/merged_bam_header.h"

namespace {

// Reference bases on each side of the window when indels are called.
constexpr Locus kRefPad = 200;

bool isN(char c) { return c == 'N' || c == 'n'; }

}  // namespace

// Settings are copied by value, but the pair model and the table are borrowed from algo, which
// must therefore outlive the engine.
Pilecall::Engine::Engine(AlgoContext* ctx, Pilecall* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      Pilecall::Param(algo->param),
      pairHmm(algo->pairHmm.get()),
      table(&algo->table),
      pc(algo) {
    samples.resize(algo->samples().size());
    // Set once for the engine's life; outputNoCall clears only the likelihoods of these entries
    // and leaves the ploidy in place.
    for (GenotypeLikelihoods& g : samples) g.ploidy = ploidy;
    givenMode = givenSites() != nullptr;
}

Pilecall::Engine::~Engine() = default;

std::unique_ptr<Algo::Engine> Pilecall::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

int Pilecall::Engine::sampleOf(const Read* r) const {
    // Without a read group the read cannot be tied to a sample; step drops reads with a negative
    // result.
    if (!r->readGroup) return -1;
    return pc->samples().columnOf(r->readGroup->sampleIndex);
}

void Pilecall::Engine::clipFragment(const Read& r, Locus& ws, Locus& we) {
    // A template length of zero means that it is unknown, so there is no fragment to clip to.
    if (r.isize == 0 || r.isize > 100) return;
    // Holds only for a paired read with both mates mapped: the paired bit must be set and the two
    // unmapped bits clear.
    if ((r.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return;
    const bool rev = r.flag & BAM_FREVERSE, mateRev = r.flag & BAM_FMREVERSE;
    if (rev == mateRev) return;
    if (rev) {
        // The fragment of a reverse read begins at its mate, so bases before mpos lie outside it.
        // The test skips a mate that does not start before the read's end.
        if ((uint64_t)r.mpos + 1 < r.end) ws = std::max(ws, r.mpos);
    } else if ((int64_t)r.mpos + r.isize >= (int64_t)r.start) {
        // A forward read at 1000 with isize 80 ends its fragment at 1080, so a window of [1000,
        // 1100) shrinks to [1000, 1080).
        const Locus e = r.start + (Locus)std::abs(r.isize);
        we = std::min(we, e);
    }
}

bool Pilecall::Engine::hasGivenSnpIn(Locus start, Locus end) const {
    // The map is ordered, so the first key at or after start settles the question alone.
    auto it = givenSnps.lower_bound(start);
    return it != givenSnps.end() && it->first < end;
}

void Pilecall::Engine::outputNoCall(Locus pos, const Allele& ref, std::vector<Allele>& alts) {
    // Likelihoods and allele counts still hold the values of the last called position and must not
    // reach this record.
    for (GenotypeLikelihoods& g : samples) g.gl.clear();
    clearAlleleCount();
    outputVariant((int)pos, &ref, &alts, &samples, &reads, nullptr, nullptr, NAN);
}

void Pilecall::Engine::step(Locus start, Locus end) {
    // Function statics: each timer is looked up on the first call and then shared by every engine.
    static TimerStat* tRef = getTimer("fetch_ref");
    static TimerStat* tDb = getTimer("fetch_db");
    static TimerStat* tFetch = getTimer("fetch");
    static TimerStat* tIndel = getTimer("calc_indel");
    static TimerStat* tOverlap = getTimer("find_overlaps");
    static TimerStat* tSnp = getTimer("calc_snp");
    static TimerStat* tVariant = getTimer("variant");
    // Set before loadGivenAlleles can narrow end and before the early returns, so it gets the end
    // of the full window.
    wantedStart = end;
    if (givenMode && !loadGivenAlleles(start, end)) return;
    if (end <= start) return;
    prepareBuffers((int)(end - start));
    const bool snps = Param::varType & 1, indels = Param::varType & 2;
    {
        ScopedTimer st(tRef);
        // The test keeps the padding from reaching below position 0: start 150 gives 0, start 1000
        // gives 800.
        refBufStart = indels ? (start > kRefPad ? start - kRefPad : 0) : start;
        refBufEnd = indels ? end + kRefPad : end;
        refBuffer.resize(refBufEnd - refBufStart);
        const int got = context->reference->fetch(context->shard.contig, refBufStart, refBufEnd, refBuffer.data());
        if (got <= 0) return;
        // The fetch can return fewer bases than asked for, as at the end of a contig. Both ends
        // shrink to what arrived, so later loops do not read past the filled part of the buffer.
        refBufEnd = refBufStart + (Locus)got;
        if (end > refBufEnd) end = refBufEnd;
        if (end <= start) return;
        // Index i is position start + i; with indels on, the left padding lies at negative
        // indices.
        windowRef = refBuffer.data() + (start - refBufStart);
        setReferenceWindow((int)refBufStart, (int)refBufEnd, refBuffer.data());
    }
    if (hasDbsnp()) {
        ScopedTimer st(tDb);
        loadDbsnpEvents(start, end);
    }
    {
        ScopedTimer st(tFetch);
        reads.clear();
        if (context->reads) context->reads->getReads(start, end, readFlagMask, reads);
        for (auto it = reads.begin(); it != reads.end();) {
            // erase returns the next element, so the iterator advances by hand only past a kept
            // read.
            if (sampleOf(*it) < 0)
                it = reads.erase(it);
            else
                ++it;
        }
    }
    // With EMIT_ALL, positions without reads still get records, so the window goes on.
    if (reads.empty() && settings().emitMode != EMIT_ALL) return;
    // In given mode loadGivenAlleles has already filled indelCandidates.
    if (indels && !givenMode) {
        ScopedTimer st(tIndel);
        findIndelCandidates(reads, start, end);
    }
    if (snps && (!givenMode || hasGivenSnpIn(start, end))) {
        if (ploidy == 2) {
            // Copies the pointers only: extractOverlappingMates works on singles, while reads must
            // stay whole for callSnp, callIndel and the recycling at the end.
            singles = reads;
            pairs.clear();
            {
                ScopedTimer st(tOverlap);
                extractOverlappingMates(singles, pairs);
            }
            ScopedTimer st(tSnp);
            pileupReads(singles, start, end);
            pileupPairs(pairs, start, end);
            singles.clear();
            pairs.clear();
        } else {
            ScopedTimer st(tSnp);
            pileupReads(reads, start, end);
        }
    }
    {
        ScopedTimer st(tVariant);
        // The positions of [start, end) only: end belongs to the next window.
        for (Locus p = start; p < end; ++p) {
            const size_t i = p - start;
            // A site given without a usable ALT ends here, with a record only under EMIT_ALL; the
            // continue bypasses both callers.
            if (givenMode && givenRefSites.count(p)) {
                if (settings().emitMode == EMIT_ALL) {
                    Allele ref{windowRef + i, 1, 0};
                    siteAlts.clear();
                    outputNoCall(p, ref, siteAlts);
                }
                continue;
            }
            if (snps && !isN(windowRef[i]) && kUpperBaseCode[(uint8_t)windowRef[i]] < 4) {
                const Counter& c = counters[i];
                // At most 5% of the pile may be deletions: depth 20 with 1 deletion passes (1 <=
                // 1.05), depth 18 with 1 does not (1 > 0.95). Where given mode skipped the pileup,
                // the value goes unused, since no given SNP lies in the window.
                const bool deep = c.a >= 1 && c.b <= 0.05 * (c.a + c.b);
                if (!givenMode) {
                    if (settings().emitMode == EMIT_ALL || deep) callSnp(p, start, reads);
                } else {
                    auto g = givenSnps.find(p);
                    if (g != givenSnps.end()) {
                        if (deep) {
                            callSnp(p, start, reads);
                        } else if (settings().emitMode == EMIT_ALL) {
                            Allele ref{windowRef + i, 1, 0};
                            siteAlts.clear();
                            for (const PileCandidate& e : g->second) siteAlts.push_back(e.alt);
                            outputNoCall(p, ref, siteAlts);
                        }
                    }
                }
            }
            if (indels && indelCandidates.count(p)) callIndel(p, start, reads);
        }
    }
    // Hands the reads back, so the pointers are dropped right after. The one return between fetch
    // and here is taken with an empty list.
    if (context->reads) context->reads->recycle(reads);
    reads.clear();
}

bool Pilecall::Engine::loadGivenAlleles(Locus& start, Locus& end) {
    indelCandidates.clear();
    givenSnps.clear();
    givenRefSites.clear();
    givenText.clear();
    VCFCache* given = givenSites();
    given->setRange(start, end);
    std::vector<const VCFCache::Event*> events;
    given->getEvents(start, end, events);
    // Starts as an inverted, empty range that the first kept record turns into a real one: in
    // [100, 200), records at 120 and 150 give [120, 151).
    Locus lo = end, hi = start;
    const bool snps = Param::varType & 1, indels = Param::varType & 2;
    std::vector<Allele> alts;
    for (const VCFCache::Event* ev : events) {
        const char* filter = ev->FILTER();
        // Only records with no filter value or PASS are used.
        if (std::strcmp(filter, ".") != 0 && std::strcmp(filter, "PASS") != 0) continue;
        // Alleles are kept upper-cased: the base codes of the SNP rows know only "ACGT".
        auto allele = [&](const char* p, int len) {
            Allele a;
            // A symbolic allele is held as a one-byte code, or with length 0 when it has none,
            // which the ALT check below rejects.
            if (len >= 3 && p[0] == '<' && p[len - 1] == '>') {
                const char* code = encodeSymbolicAllele(p, len);
                a.bases = code;
                a.len = code && code[0] ? 1 : 0;
                return a;
            }
            // Alleles point into these strings. A deque does not move its elements on
            // emplace_back, so the pointers hold even for short strings stored inside the object,
            // until the next window clears the list.
            std::string& s = givenText.emplace_back(p, (size_t)len);
            for (char& c : s) c = (char)std::toupper((unsigned char)c);
            a.bases = s.data();
            a.len = len;
            return a;
        };
        const char* refText = ev->REF();
        Allele ref = allele(refText, (int)std::strlen(refText));
        alts.clear();
        const char* altText = ev->ALT();
        if (std::strcmp(altText, ".") != 0) {
            for (const char* p = altText;;) {
                const char* c = std::strchr(p, ',');
                const int len = c ? (int)(c - p) : (int)std::strlen(p);
                Allele a = allele(p, len);
                // The length test comes first and guards the byte accesses. Symbolic codes (a
                // single byte below 32) and the * allele are not genotyped.
                bool ok = a.len > 0 && !(a.len == 1 && (uint8_t)a.bases[0] < 32) && !(a.len == 1 && a.bases[0] == '*');
                // strchr also finds the terminating zero of its string, so a zero byte has to be
                // excluded separately.
                for (int k = 0; ok && k < a.len; ++k) ok = std::strchr("ACGTN", a.bases[k]) && a.bases[k];
                // A rejected ALT does not drop its record; if none is left, the record counts as a
                // reference site.
                if (ok) alts.push_back(a);
                if (!c) break;
                p = c + 1;
            }
        }
        Locus pos = ev->pos;
        if (ref.len > 0 && !alts.empty()) {
            // Common suffix, then common prefix, each leaving at least one base in every allele.
            int minLen = ref.len;
            for (const Allele& a : alts) minLen = std::min(minLen, (int)a.len);
            int suf = 0;
            // REF CAT with ALT CGT at 100 loses the T here and the C below, leaving A and G at
            // 101. Trimming the suffix first keeps indels leftmost: CAA with CA becomes CA with C
            // at the same position.
            while (suf < minLen - 1) {
                const char c = ref.bases[ref.len - 1 - suf];
                bool same = true;
                for (const Allele& a : alts) same = same && a.bases[a.len - 1 - suf] == c;
                if (!same) break;
                ++suf;
            }
            ref.len -= suf;
            for (Allele& a : alts) a.len -= suf;
            minLen -= suf;
            int pre = 0;
            while (pre < minLen - 1) {
                const char c = ref.bases[pre];
                bool same = true;
                for (const Allele& a : alts) same = same && a.bases[pre] == c;
                if (!same) break;
                ++pre;
            }
            ref.bases += pre;
            ref.len -= pre;
            for (Allele& a : alts) {
                a.bases += pre;
                a.len -= pre;
            }
            // Only the prefix moves the position; suffix bases come off the far end.
            pos += (Locus)pre;
            // A one-base SNP allele must be one of the four bases the rows know.
            if (ref.len == 1)
                alts.erase(std::remove_if(alts.begin(), alts.end(),
                                          [](const Allele& a) { return a.len == 1 && kUpperBaseCode[(uint8_t)a.bases[0]] > 3; }),
                           alts.end());
        }
        // A record belongs to the window that holds its position after trimming, so that the
        // records of every window come out in order.
        if (pos < start || pos >= end) continue;
        // Class 1 goes to the SNP map and a class with bit 2 set, so also 3, to the indel map. 0
        // means no usable allele pair or none that classifyAlleles assigns a class.
        const int cls = ref.len > 0 && !alts.empty() ? classifyAlleles(ref, alts) : 0;
        if (cls == 1) {
            if (snps) {
                std::vector<PileCandidate>& v = givenSnps[pos];
                // The first record at a position wins; later ones of the same kind are ignored.
                if (v.empty())
                    for (const Allele& a : alts) v.push_back({ref, a});
            }
        } else if (cls & 2) {
            if (indels) {
                std::vector<PileCandidate>& v = indelCandidates[pos];
                if (v.empty())
                    for (const Allele& a : alts) v.push_back({ref, Allele{a.bases, a.len, 0}});
            }
        } else if (cls == 0) {
            // A reference site is noted only if no earlier record has claimed the position.
            if (!givenSnps.count(pos) && !indelCandidates.count(pos) && !givenRefSites.count(pos))
                givenRefSites[pos].push_back({ref, Allele{}});
        }
        // Also reached by records of a kind that is not called, so the narrowed window can be
        // wider than the stored positions.
        lo = std::min(lo, pos);
        hi = std::max(hi, pos + 1);
    }
    // Maps whose first call created an empty vector (a kind not called) hold nothing.
    for (auto* m : {&givenSnps, &indelCandidates})
        for (auto it = m->begin(); it != m->end();)
            it = it->second.empty() ? m->erase(it) : std::next(it);
    start = lo;
    end = hi;
    return !givenSnps.empty() || !indelCandidates.empty() || !givenRefSites.empty();
}
