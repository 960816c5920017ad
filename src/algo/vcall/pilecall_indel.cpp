// Pilecall::Engine, indel half: candidate indels from the reads' alignments and the per-position
// call by pair-HMM scores of the reads against one haplotype per candidate allele.
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

#include "algo/vcall/pilecall.h"
#include "base/base_code.h"
#include "base/math_tables.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

namespace {

// Candidates must leave this many reference bases to the contig ends and the padded window.
constexpr Locus kIndelMargin = 80;
constexpr Locus kNoEnd = UINT32_MAX;

// Bytes over the shorter length, then the shorter first.
int compareBytes(const Allele& a, const Allele& b) {
    const int n = std::min(a.len, b.len);
    const int c = n > 0 ? std::memcmp(a.bases, b.bases, (size_t)n) : 0;
    if (c != 0) return c;
    return a.len < b.len ? -1 : a.len > b.len ? 1 : 0;
}

struct CandidateLess {
    bool operator()(const PileCandidate& x, const PileCandidate& y) const {
        const int c = compareBytes(x.ref, y.ref);
        return c != 0 ? c < 0 : compareBytes(x.alt, y.alt) < 0;
    }
};

bool upperACGT(const Allele& a) {
    for (int i = 0; i < a.len; ++i)
        if (kUpperBaseCode[(uint8_t)a.bases[i]] > 3) return false;
    return true;
}

bool isPrefix(const Allele& p, const Allele& of) {
    return p.len <= of.len && (p.len == 0 || std::memcmp(p.bases, of.bases, (size_t)p.len) == 0);
}

}  // namespace

void Pilecall::Engine::findIndelCandidates(const std::list<Read*>& list, Locus start, Locus end) {
    indelCandidates.clear();
    const size_t n = end - start;
    scratch.assign(n, Counter());
    std::map<uint32_t, std::map<PileCandidate, int, CandidateLess>> collected;
    auto cursor = [&](Read* r, Read::AlignIter& it) {
        Locus ws = start, we = kNoEnd;
        clipFragment(*r, ws, we);
        r->initAlignIter(it, ws, we, Read::INS | Read::DEL);
    };
    for (size_t s = 0; s < samples.size(); ++s) {
        // Pass 1: this sample's spanning reads and events per position.
        for (Read* r : list) {
            if (sampleOf(r) != (int)s || r->mapq < minBaseQual) continue;
            Read::AlignIter it;
            cursor(r, it);
            const Locus sp = it.windowStart, ep = it.windowEnd;
            for (Locus p = sp; p < ep && p < end; ++p) ++scratch[p - start].a;
            while (r->nextAlignBlock(it)) {
                const Locus b = it.refBlockStart;
                if (b <= start) continue;
                if (b > end) break;
                if (b == sp) continue;
                ++scratch[b - 1 - start].b;
            }
        }
        // Pass 2: the events of positions where at least a quarter of the spanning reads show one.
        for (Read* r : list) {
            if (sampleOf(r) != (int)s || r->mapq < minBaseQual) continue;
            Read::AlignIter it;
            cursor(r, it);
            const Locus sp = it.windowStart, ep = it.windowEnd;
            const char* bases = r->getBases();
            while (r->nextAlignBlock(it)) {
                const Locus b = it.refBlockStart;
                if (b <= start) continue;
                if (b > end) break;
                if (b == sp) continue;
                const size_t i = b - 1 - start;
                if (it.type == Read::INS)
                    ++counters[i].a;
                else
                    ++counters[i].b;
                if (scratch[i].a * 0.25 > scratch[i].b) continue;
                auto& set = collected[b - 1];
                auto add = [&](const PileCandidate& c, int amount) { set[c] += amount; };
                if (it.type == Read::INS) {
                    if (it.nextType == Read::DEL) continue;
                    const PileCandidate c{Allele{windowRef + (b - start), 0, 0},
                                          Allele{bases + it.readBlockStart, it.readPos - it.readBlockStart, 0}};
                    if (b != ep) {
                        add(c, 1);
                        continue;
                    }
                    // The read ends inside the insertion: its bases may be a cut-short copy of a
                    // longer one, or a longer copy of a cut-short one already collected.
                    bool supported = false, replaced = false;
                    for (auto x = set.begin(); x != set.end() && x->first.ref.len == 0; ++x) {
                        if (isPrefix(c.alt, x->first.alt)) {
                            ++x->second;
                            supported = true;
                        } else if (isPrefix(x->first.alt, c.alt)) {
                            const int support = x->second;
                            set.erase(x);
                            add(c, support + (supported ? 0 : 1));
                            replaced = true;
                            break;
                        }
                    }
                    if (!replaced && !supported) add(c, 1);
                } else {
                    // The deleted bases must lie inside the fetched reference.
                    if (it.refPos > refBufEnd) continue;
                    add(PileCandidate{Allele{windowRef + (b - start), (int32_t)(it.refPos - b), 0},
                                      Allele{windowRef + (b - start), 0, 0}},
                        1);
                }
            }
        }
        std::fill(scratch.begin(), scratch.end(), Counter());
    }
    for (const auto& [p, set] : collected) {
        const size_t i = p - start;
        if (!(counters[i].a > 4 || counters[i].b > 4)) continue;
        if (p < kIndelMargin || (uint64_t)p + kIndelMargin >= refBufEnd) continue;
        for (const auto& [c, support] : set) {
            if (support <= 4 || !upperACGT(c.ref) || !upperACGT(c.alt)) continue;
            indelCandidates[p].push_back({c.ref, Allele{c.alt.bases, c.alt.len, kDiscovered}});
        }
    }
    std::memset(static_cast<void*>(counters), 0, n * sizeof(Counter));
}

void Pilecall::Engine::callIndel(Locus pos, Locus start, const std::list<Read*>& list) {
    static TimerStat* tHmm = getTimer("pairhmm");
    auto found = indelCandidates.find(pos);
    if (found == indelCandidates.end() || found->second.empty()) return;
    const std::vector<PileCandidate>& cands = found->second;
    const int64_t rs = refBufStart, re = refBufEnd;
    const char* ref = refBuffer.data();
    int D = 0;
    std::vector<int64_t> offsets;
    haplotypes.clear();
    for (const PileCandidate& c : cands) {
        const int64_t e = c.alt.isRef == kDiscovered ? (int64_t)pos + 1 : (int64_t)pos;
        if (e + c.ref.len > re) return;
        const int d = c.alt.len - c.ref.len;
        if (std::abs(d) > std::abs(D)) D = d;
        offsets.push_back((int64_t)haplotypes.size());
        haplotypes.insert(haplotypes.end(), ref, ref + (e - rs));
        haplotypes.insert(haplotypes.end(), c.alt.bases, c.alt.bases + c.alt.len);
        haplotypes.insert(haplotypes.end(), ref + (e + c.ref.len - rs), ref + (re - rs));
    }
    siteAlts.clear();
    for (size_t k = 0; k < cands.size(); ++k) {
        const int64_t len = (k + 1 < cands.size() ? offsets[k + 1] : (int64_t)haplotypes.size()) - offsets[k];
        siteAlts.push_back(Allele{haplotypes.data() + offsets[k], (int32_t)len, cands[k].alt.len - cands[k].ref.len});
    }
    if (!givenMode)
        std::stable_sort(siteAlts.begin(), siteAlts.end(),
                         [](const Allele& a, const Allele& b) { return compareBytes(a, b) < 0; });
    const size_t H = siteAlts.size() + 1;
    readLikelihoods.clear();
    clips.clear();
    const int64_t W = std::max<int64_t>(rs, pos >= 200 ? (int64_t)pos - 200 : 0);
    const int64_t Z = std::min<int64_t>((int64_t)pos + 201, re);
    for (Read* r : list) {
        if (pos < r->start || pos >= r->end || r->mapq < minBaseQual) continue;
        Locus ws = start, we = kNoEnd;
        clipFragment(*r, ws, we);
        const Locus s = std::max(ws, r->start), e = std::min(we, r->end);
        if (pos < s || pos >= e) continue;
        const size_t row = clips.size();
        readLikelihoods.resize(readLikelihoods.size() + H, 0.0);
        ReadClip clip;
        clip.read = r;
        clip.soff = 0;
        clip.eoff = r->length;
        clip.sloc = clip.origSloc = s;
        clip.eloc = clip.origEloc = e;
        clips.push_back(clip);
        ReadClip cut = clip;
        if (!r->clipAdapter((Locus)(W + 4), (Locus)(Z - 3), pos, D, 20, &cut)) continue;
        clips.back() = cut;
        const int64_t clipLen = cut.eoff - cut.soff;
        const int64_t hs = std::max<int64_t>(W, cut.sloc >= 3 ? (int64_t)cut.sloc - 3 : 0);
        int64_t he = std::min<int64_t>((int64_t)cut.eloc + 3, Z);
        if (hs + clipLen + 2 > he) he = hs + clipLen;
        const int64_t L = std::min<int64_t>(he, Z - 1 - std::abs(D)) - hs - 1;
        if (L <= 0) return;
        haps.clear();
        haps.push_back(Allele{ref + (hs - rs), (int32_t)L, 1});
        for (const Allele& a : siteAlts) haps.push_back(Allele{a.bases + (hs - rs), (int32_t)L, 0});
        ScopedTimer st(tHmm);
        PairHMM::computeLikelihoods(pairHmm, clips, haps, readLikelihoods.data(), (unsigned)row, (unsigned)row + 1, 0);
    }
    const int nalt = (int)siteAlts.size();
    const long ngt = GenotypeIndex::count(ploidy, nalt);
    for (GenotypeLikelihoods& g : samples) g.gl.clear();
    const double log10P = std::log10((double)ploidy);
    bool anyData = false;
    for (size_t k = 0; k < clips.size(); ++k) {
        const double* v = readLikelihoods.data() + k * H;
        if (std::isnan(v[0])) continue;
        const int s = sampleOf(clips[k].read);
        if (s < 0) continue;
        std::vector<double>& gl = samples[s].gl;
        if (gl.empty()) gl.assign((size_t)ngt, 0.0);
        anyData = true;
        if (ploidy == 2) {
            size_t g = 0;
            for (int a = 0; a <= nalt; ++a)
                for (int b = 0; b <= a; ++b) gl[g++] += log10Add(v[b], v[a]) - log10P;
        } else if (ploidy == 1) {
            for (int a = 0; a <= nalt; ++a) gl[a] += v[a];
        } else {
            size_t g = 0;
            for (GenotypeIndex gi(nalt, ploidy); gi.valid(); ++gi, ++g) {
                double acc = -INFINITY;
                for (int a = 0; a <= nalt; ++a)
                    if (gi.counts[a] > 0) acc = log10Add(acc, v[a] + log10Int(gi.counts[a]));
                gl[g] += acc - log10P;
            }
        }
    }
    for (GenotypeLikelihoods& g : samples) {
        if (g.gl.empty()) continue;
        const double m = *std::max_element(g.gl.begin(), g.gl.end());
        for (double& v : g.gl) v = -0.1 * std::round((v - m) * -10.0);
    }
    // Cuts the alleles to the event at pos: every allele shares the base at pos and the REF
    // carries the most deleted bases (U) of the alternatives that are kept.
    auto cut = [&](bool keptOnly, Allele& refOut) {
        int U = 0;
        for (const Allele& a : siteAlts)
            if (!keptOnly || a.len != 0) U = std::min(U, (int)a.isRef);
        refOut = Allele{ref + ((int64_t)pos - rs), 1 - U, 0};
        for (Allele& a : siteAlts) {
            if (a.len == 0) continue;
            a = Allele{a.bases + ((int64_t)pos - rs), a.isRef - U + 1, 0};
        }
    };
    Allele refOut;
    if (anyData) {
        const Allele whole{ref, (int32_t)(re - rs), 0};
        double qual = NAN;
        const int n = calcAlleleCount(&whole, &siteAlts, samples, &qual, false);
        if (n == 0) return;
        cut(n > 0, refOut);
        outputVariant((int)pos, &refOut, &siteAlts, &samples, &list, &clips, readLikelihoods.data(), qual);
    } else if (givenMode && settings().emitMode == EMIT_ALL && !givenSnps.count(pos)) {
        cut(false, refOut);
        outputNoCall(pos, refOut, siteAlts);
    }
}
