// Pilecall::Engine, SNP half: the pileup of a window and the per-position call.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>

#include "algo/vcall/pilecall.h"
#include "base/base_code.h"
#include "readdata/reads/read.h"

namespace {

// Reference bases the SNP rows can be summed at (an 'N' or another code is passed over).
inline bool callableBase(char c) { return kUpperBaseCode[(uint8_t)c] < 4; }

// -0.1 times the nearest integer of (v - u) * -10, halves away from zero: every likelihood a
// multiple of 0.1. Done in doubles, so no value can overflow an integer conversion.
inline double roundLikelihood(double v, double u) { return -0.1 * std::round((v - u) * -10.0); }

}  // namespace

void Pilecall::Engine::prepareBuffers(int n) {
    const uint64_t S = samples.size(), stride = (uint64_t)table->stride;
    if (n > capacity) {
        const uint64_t rowBytes = S * (uint64_t)n * stride * sizeof(double);
        const uint64_t total = rowBytes + (uint64_t)n * sizeof(Counter);
        void* mem = nullptr;
        if (total > SIZE_MAX / 2 || posix_memalign(&mem, 16, total ? total : 16) != 0) throw std::bad_alloc();
        block.reset(mem);
        capacity = n;
        likelihoods = static_cast<double*>(mem);
        counters = reinterpret_cast<Counter*>(static_cast<char*>(mem) + rowBytes);
    }
    for (uint64_t s = 0; s < S; ++s) std::memset(row(s, 0), 0, (uint64_t)n * stride * sizeof(double));
    std::memset(static_cast<void*>(counters), 0, (uint64_t)n * sizeof(Counter));
}

void Pilecall::Engine::pileupReads(const std::list<Read*>& list, Locus start, Locus end) {
    const int S = table->stride;
    for (Read* r : list) {
        const int s = sampleOf(r);
        if (s < 0) continue;
        Locus ws = start, we = end;
        clipFragment(*r, ws, we);
        const char* bases = r->getBases();
        const uint8_t* quals = r->getQuals();
        Read::AlignIter it;
        r->initAlignIter(it, ws, we, Read::SNP | Read::DEL);
        while (r->nextAlignBlock(it)) {
            if (it.type == Read::SNP) {
                int off = it.readBlockStart;
                for (Locus p = it.refBlockStart; p < it.refPos; ++p, ++off) {
                    const size_t i = p - start;
                    if (!callableBase(windowRef[i])) continue;
                    ++counters[i].a;
                    const int code = kUpperBaseCode[(uint8_t)bases[off]];
                    const int q = std::min<int>(quals[off], r->mapq);
                    // A base of quality 0 carries no information (and its row is minus infinity
                    // on its own base at ploidies other than 2): it adds no row.
                    if (code > 3 || q < minBaseQual || q == 0) continue;
                    const double* src = table->single(q, code);
                    double* dst = row(s, i);
                    for (int g = 0; g < S; ++g) dst[g] += src[g];
                }
            } else if (it.type == Read::DEL) {
                for (Locus p = it.refBlockStart; p < it.refPos; ++p)
                    if (callableBase(windowRef[p - start])) ++counters[p - start].b;
            }
        }
    }
}

namespace {

struct MatchBlock {
    Locus start, end;
    int off;
};

}  // namespace

void Pilecall::Engine::pileupPairs(const std::list<Read*>& list, Locus start, Locus end) {
    const int S = table->stride;
    std::vector<MatchBlock> blocks[2];
    for (auto it = list.begin(); it != list.end();) {
        Read* m[2];
        m[0] = *it++;
        if (it == list.end()) {
            std::list<Read*> one{m[0]};
            pileupReads(one, start, end);
            break;
        }
        m[1] = *it++;
        const int s = sampleOf(m[0]);
        if (s < 0 || sampleOf(m[1]) != s) {
            std::list<Read*> two{m[0], m[1]};
            pileupReads(two, start, end);
            continue;
        }
        const char* bases[2];
        const uint8_t* quals[2];
        for (int k = 0; k < 2; ++k) {
            blocks[k].clear();
            bases[k] = m[k]->getBases();
            quals[k] = m[k]->getQuals();
            Locus ws = start, we = end;
            clipFragment(*m[k], ws, we);
            Read::AlignIter a;
            m[k]->initAlignIter(a, ws, we, Read::SNP | Read::DEL);
            while (m[k]->nextAlignBlock(a)) {
                if (a.type == Read::SNP) {
                    blocks[k].push_back({a.refBlockStart, a.refPos, a.readBlockStart});
                } else if (a.type == Read::DEL) {
                    for (Locus p = a.refBlockStart; p < a.refPos; ++p)
                        if (callableBase(windowRef[p - start])) ++counters[p - start].b;
                }
            }
        }
        // The other mate's base at p, or -1: a sweep over its blocks, both lists in order.
        size_t cursor[2] = {0, 0};
        auto otherOffset = [&](int k, Locus p) {
            const std::vector<MatchBlock>& o = blocks[1 - k];
            size_t& c = cursor[1 - k];
            while (c < o.size() && o[c].end <= p) ++c;
            if (c < o.size() && o[c].start <= p) return o[c].off + (int)(p - o[c].start);
            return -1;
        };
        auto single = [&](int k, size_t i, int off) {
            const int code = kUpperBaseCode[(uint8_t)bases[k][off]];
            const int q = std::min<int>(quals[k][off], m[k]->mapq);
            if (code > 3 || q < minBaseQual || q == 0) return;
            const double* src = table->single(q, code);
            double* dst = row(s, i);
            for (int g = 0; g < S; ++g) dst[g] += src[g];
        };
        for (int k = 0; k < 2; ++k) {
            cursor[1 - k] = 0;
            for (const MatchBlock& b : blocks[k]) {
                int off = b.off;
                for (Locus p = b.start; p < b.end; ++p, ++off) {
                    const size_t i = p - start;
                    if (!callableBase(windowRef[i])) continue;
                    const int other = otherOffset(k, p);
                    if (other < 0) {
                        ++counters[i].a;
                        single(k, i, off);
                        continue;
                    }
                    if (k == 1) continue;  // added with the first mate
                    counters[i].a += 2;
                    const int o = other;
                    const int c1 = kUpperBaseCode[(uint8_t)bases[0][off]], c2 = kUpperBaseCode[(uint8_t)bases[1][o]];
                    int q1 = std::min<int>(quals[0][off], m[0]->mapq), q2 = std::min<int>(quals[1][o], m[1]->mapq);
                    if (q1 < minBaseQual) q1 = 0;
                    if (q2 < minBaseQual) q2 = 0;
                    if (c1 < 4 && c2 < 4) {
                        const double* src = table->pair(q1, c1, q2, c2);
                        double* dst = row(s, i);
                        for (int g = 0; g < S; ++g) dst[g] += src[g];
                    } else if (c1 < 4) {
                        single(0, i, off);
                    } else if (c2 < 4) {
                        single(1, i, o);
                    }
                }
            }
        }
    }
}

void Pilecall::Engine::callSnp(Locus pos, Locus start, const std::list<Read*>& list) {
    const size_t i = pos - start;
    const size_t S = samples.size();
    const int r = kUpperBaseCode[(uint8_t)windowRef[i]];
    if (r > 3) return;
    const Allele ref{windowRef + i, 1, 0};
    siteAlts.clear();
    std::vector<double>& refValue = snpRefValue;
    std::vector<char>& hasData = snpHasData;
    refValue.assign(S, 0.0);
    hasData.assign(S, 0);
    for (GenotypeLikelihoods& g : samples) g.gl.clear();
    const int ngt = (int)BaseLikelihoodTable::genotypeCount(ploidy);
    auto addAlt = [&](int b) {
        const Allele a{kPileBaseText + b, 1, 0};
        if (findAllele(siteAlts.data(), siteAlts.data() + siteAlts.size(), a) == siteAlts.data() + siteAlts.size())
            siteAlts.push_back(a);
    };
    auto allZero = [&](const double* W) {
        for (int g = 0; g < ngt; ++g)
            if (W[g] != 0) return false;
        return true;
    };
    bool anyData = false;
    auto givenIt = givenMode ? givenSnps.find(pos) : givenSnps.end();
    if (givenMode) {
        if (givenIt == givenSnps.end()) return;
        for (const PileCandidate& e : givenIt->second) siteAlts.push_back(e.alt);
        for (size_t s = 0; s < S; ++s) {
            const double* W = row(s, i);
            for (int g = 0; g < ngt && !hasData[s]; ++g)
                if (W[g] != 0 || std::isnan(W[g])) hasData[s] = 1;
            anyData |= hasData[s] != 0;
        }
    } else {
        for (size_t s = 0; s < S; ++s) {
            const double* W = row(s, i);
            if (allZero(W)) continue;
            if (ploidy == 2) {
                int best = BaseLikelihoodTable::diploidIndex(r, r);
                double bv = W[best];
                for (int g = 0; g < 10; ++g)
                    if (W[g] > bv) {
                        best = g;
                        bv = W[g];
                    }
                int y = 0;
                while ((y + 1) * (y + 2) / 2 <= best) ++y;
                const int x = best - y * (y + 1) / 2;
                if (x != r) addAlt(x);
                if (y != r && y != x) addAlt(y);
                refValue[s] = bv;
            } else if (ploidy == 1) {
                int best = r;
                double bv = W[r];
                for (int b = 0; b < 4; ++b)
                    if (W[b] > bv) {
                        best = b;
                        bv = W[b];
                    }
                if (best != r) addAlt(best);
                refValue[s] = bv;
            } else {
                double bv = -INFINITY;
                int bestCounts[4] = {0, 0, 0, 0};
                int g = 0;
                for (GenotypeIndex gi(3, ploidy); gi.valid(); ++gi, ++g)
                    if (W[g] > bv) {
                        bv = W[g];
                        std::copy(gi.counts.begin(), gi.counts.end(), bestCounts);
                    }
                for (int b = 0; b < 4; ++b)
                    if (b != r && bestCounts[b] > 0) addAlt(b);
                refValue[s] = bv;
            }
            hasData[s] = 1;
            anyData = true;
        }
    }
    if (givenMode && !anyData) {
        if (settings().emitMode == EMIT_ALL) {
            siteAlts.clear();
            outputNoCall(pos, ref, siteAlts);
        }
        return;
    }
    if (!givenMode && siteAlts.empty()) {
        if (settings().emitMode == EMIT_VARIANT) return;
        if (!anyData) {
            if (settings().emitMode == EMIT_ALL) outputNoCall(pos, ref, siteAlts);
            return;
        }
        // Confident and all modes still weigh the reference against some other base.
        addAlt(r == 0 ? 1 : 0);
    }
    const int nalt = (int)siteAlts.size();
    std::vector<int> codeList(nalt + 1);
    codeList[0] = r;
    for (int l = 1; l <= nalt; ++l) codeList[l] = kUpperBaseCode[(uint8_t)siteAlts[l - 1].bases[0]];
    for (size_t s = 0; s < S; ++s) {
        if (!hasData[s]) continue;
        const double* W = row(s, i);
        std::vector<double>& gl = samples[s].gl;
        const double rv = refValue[s];
        if (ploidy == 2) {
            for (int k = 0; k <= nalt; ++k)
                for (int l = 0; l <= k; ++l) gl.push_back(W[BaseLikelihoodTable::diploidIndex(codeList[l], codeList[k])] - rv);
        } else if (ploidy == 1) {
            for (int l = 0; l <= nalt; ++l) gl.push_back(W[codeList[l]] - rv);
        } else {
            for (GenotypeIndex gi(nalt, ploidy); gi.valid(); ++gi) {
                int four[4] = {0, 0, 0, 0};
                for (int l = 0; l <= nalt; ++l) four[codeList[l]] += gi.counts[l];
                for (int b = 0; b < 4; ++b) genotypeIndex.set(b, four[b]);
                genotypeIndex.recalc();
                gl.push_back(W[genotypeIndex.index] - rv);
            }
        }
        const double u = givenMode ? *std::max_element(gl.begin(), gl.end()) : 0.0;
        for (double& v : gl) v = roundLikelihood(v, u);
    }
    double qual = NAN;
    const int n = calcAlleleCount(&ref, &siteAlts, samples, &qual, true);
    if (n == 0) return;
    outputVariant((int)pos, &ref, &siteAlts, &samples, &list, nullptr, nullptr, qual);
}
