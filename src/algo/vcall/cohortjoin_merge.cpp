/*
 * Puts the ALTs, likelihoods and counts of several gVCF inputs on one merged allele list.
 * Event::assign cuts a record's ALT column, the caller stores merged indices in isRef, and
 * limitAlleles may then score the ALTs through sumLikelihoods and selectAlleles and rewrite those
 * indices. mergeGenotypes reads the indices to reorder each sample's lists, so it belongs after
 * the limit, with an allele map sized to the shortened list. mergeBndHaps works on breakend ALTs
 * only and hands out indices from 0. Alleles point into record text, so the records must outlive
 * the events.
 */
#include "algo/vcall/cohortjoin_merge.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>

#include "algo/assembler/haplotype.h"

namespace cohortjoin {

namespace {

// Indexed by the numeric operation code in the low four bits of a CIGAR element, so the order of
// the letters matters.
constexpr const char kCigarLetters[] = "MIDNSHP=XB";

// The pieces of a sample value split at ':' (value ends at the next tab or NUL).
struct Piece {
    // Points into the record's own text and is not NUL-terminated; len is the only limit.
    const char* p;
    int len;
    bool missing() const { return len == 1 && *p == '.'; }
};

// Empty pieces are kept, so a piece's position always matches its FORMAT key: "0/1::7" gives three
// pieces. The test for stop comes before the read of *q, so the byte at stop is not looked at.
void splitAt(const char* text, const char* stop, char sep, std::vector<Piece>& out) {
    out.clear();
    const char* a = text;
    for (const char* q = text;; ++q) {
        if (q == stop || *q == sep) {
            out.push_back({a, (int)(q - a)});
            if (q == stop) break;
            a = q + 1;
        }
    }
}

// Integer list of a value ("." alone is not parsed here: callers check it first).
void intList(const Piece& v, std::vector<long>& out) {
    out.clear();
    const char* p = v.p;
    const char* end = v.p + v.len;
    // Each round moves to the next comma, not to where strtol stopped, so the result has one
    // number per entry: "12,.,7" gives 12, 0, 7. The callers compare this size with the expected
    // count. A trailing comma adds no entry.
    while (p < end) {
        char* e = nullptr;
        long x = std::strtol(p, &e, 10);
        if (e == p) x = 0;  // "." and other text inside a list count as 0
        out.push_back(x);
        const char* c = static_cast<const char*>(std::memchr(p, ',', (size_t)(end - p)));
        if (!c) break;
        p = c + 1;
    }
}

// Ploidy is the number of separators plus one, whatever the allele values are: "0/1" gives 2,
// "./." gives 2 and a lone "." gives 1.
int gtPloidy(const Piece& v) {
    int n = 1;
    for (int i = 0; i < v.len; ++i) n += v.p[i] == '/' || v.p[i] == '|';
    return n;
}

// The FORMAT keys of a record, and the end of each sample column as the caller walks them.
struct Format {
    std::vector<std::string> keys;
    // A key that is absent keeps -1, which no column index equals, so its branch in mergeGenotypes
    // is not taken.
    int pl = -1, ad = -1, minDp = -1, dp = -1, gt = -1, sac = -1;
    void read(const VCFCache::Event* e) {
        keys.clear();
        const char* f = e->FORMAT();
        if (!*f) return;
        for (const char* p = f;;) {
            const char* c = std::strchr(p, ':');
            keys.emplace_back(p, c ? (size_t)(c - p) : std::strlen(p));
            const std::string& k = keys.back();
            const int i = (int)keys.size() - 1;
            if (k == "PL") pl = i;
            else if (k == "AD") ad = i;
            else if (k == "MIN_DP") minDp = i;
            else if (k == "DP") dp = i;
            else if (k == "GT") gt = i;
            else if (k == "SAC") sac = i;
            if (!c) break;
            p = c + 1;
        }
    }
};

// Walks the sample columns of a record.
struct SampleWalker {
    const char* next;
    // Without FORMAT keys the columns could not be interpreted, so the walk starts exhausted and
    // step returns false at once.
    explicit SampleWalker(const VCFCache::Event* e) : next(e->FORMAT()[0] ? e->samples() : nullptr) {}
    // The next column [begin, end); false when there is none.
    bool step(const char*& begin, const char*& end) {
        if (!next || !*next) return false;
        begin = next;
        const char* t = std::strchr(next, '\t');
        end = t ? t : next + std::strlen(next);
        next = t ? t + 1 : nullptr;
        return true;
    }
};

// The merged allele each input allele stands for, for the genotypes of sumLikelihoods: the bit
// set of merged alleles (a small list) per input allele.
bool standsFor(const Event& ev, int inputAllele, int firstMissing, int spanning, int lastMerged, int* merged) {
    if (inputAllele == 0) return false;
    const Allele& a = ev.alts[inputAllele - 1];
    if (a.len > 0 && a.isRef > 0) {
        *merged = a.isRef;
        return true;
    }
    // An input's <NON_REF> could stand for several merged ALTs it lacks, but its margin is
    // credited to the first of them only. With firstMissing 0 the input lacks none and <NON_REF>
    // counts for nothing.
    if (isNonRef(a) && firstMissing > 0) {
        *merged = firstMissing;
        return true;
    }
    // Of the input's spanning alternatives only the one chosen for the current sample counts, and
    // it stands for the last merged allele.
    if (inputAllele == spanning && lastMerged > 0) {
        *merged = lastMerged;
        return true;
    }
    return false;
}

}  // namespace

bool isBreakend(const Allele& a) {
    // Only the two end characters are tested, so "G." and ".G" qualify while an ALT in bracket
    // notation with a mate position does not.
    return a.len > 0 && !(a.len == 1 && (unsigned char)a.bases[0] < 32) && (a.bases[0] == '.' || a.bases[a.len - 1] == '.');
}

// Depends on Event::assign having replaced "<...>" by its one-byte code. Codes lie below 32, where
// no printable base letter or "*" can fall.
bool isSymbolic(const Allele& a) { return a.len == 1 && (unsigned char)a.bases[0] < 32; }
bool isNonRef(const Allele& a) { return a.len == 1 && a.bases[0] == NON_REF_ALLELE.bases[0]; }
bool isStar(const Allele& a) { return a.len == 1 && a.bases[0] == '*'; }

void Event::clear() {
    source = nullptr;
    ref = nullptr;
    refLength = 0;
    alts.clear();
}

// The order of the ALT column is kept, so alts[i] is allele i + 1 in the record's genotype, PL and
// AD lists. The alleles view the record's text rather than copying it. With a null record the
// event stays cleared, which the other functions read as no input here.
void Event::assign(const VCFCache::Event* e) {
    clear();
    source = e;
    if (!e) return;
    ref = e->REF();
    refLength = (int)std::strlen(ref);
    const char* alt = e->ALT();
    if (std::strcmp(alt, ".") == 0 || !*alt) return;
    for (const char* p = alt;;) {
        const char* c = std::strchr(p, ',');
        const int len = c ? (int)(c - p) : (int)std::strlen(p);
        Allele a;
        a.bases = p;
        a.len = len;
        if (len >= 3 && p[0] == '<' && p[len - 1] == '>') {
            // An allele name without a code keeps its bracketed text and full length, so it
            // remains an ordinary entry and the allele numbering does not shift.
            const char* code = encodeSymbolicAllele(p, len);
            if (code && code[0]) {
                a.bases = code;
                a.len = 1;
            }
        }
        alts.push_back(a);
        if (!c) break;
        p = c + 1;
    }
}

int mergeGenotypes(const Event& ev, const std::vector<int>& sampleMap, std::vector<int>& alleleMap,
                   std::vector<int>& scratch, std::vector<GenotypeLikelihoods>& gls, std::vector<GenotypeAttr>& attrs) {
    const VCFCache::Event* e = ev.source;
    if (!e) return 0;
    Format fmt;
    fmt.read(e);
    const int A = (int)ev.alts.size();
    const int M = (int)alleleMap.size();  // merged alleles, REF included
    if (M == 0) return 0;
    // Allele map: unknown merged alleles stand for the input's <NON_REF>.
    int nonRef = 0;
    // Stays 0 when the record has no <NON_REF>; merged alleles the input lacks then read the REF
    // entries.
    for (int i = 0; i < A; ++i)
        if (isNonRef(ev.alts[i])) {
            nonRef = i + 1;
            break;
        }
    // alleleMap goes from merged allele to input allele. For example, with input ALTs at merged
    // indices 2 and 0 (<NON_REF>) and four merged alleles, the map becomes 0, 2, 1, 2: merged 1
    // and 3 read the <NON_REF> entry.
    std::fill(alleleMap.begin(), alleleMap.end(), nonRef);
    alleleMap[0] = 0;
    // scratch: the input's spanning alternatives (index -1, non-zero length), 1-based.
    scratch.clear();
    for (int i = 0; i < A; ++i) {
        const Allele& a = ev.alts[i];
        if (a.isRef > 0 && a.isRef < M) {
            alleleMap[a.isRef] = i + 1;
        } else if (a.isRef == -1 && a.len > 0) {
            // The first spanning alternative takes the last merged slot for now; when there are
            // several, the PL branch below chooses again for each sample.
            if (scratch.empty() && M > 1) alleleMap[M - 1] = i + 1;
            scratch.push_back(i + 1);
        }
    }
    // AD has one entry for REF and one per ALT. ALTs dropped by limitAlleles still count, because
    // they keep their place in ev.alts and in the record's lists.
    const long inputCount1 = A + 1;
    int misfits = 0;
    std::vector<Piece> fields, list;
    std::vector<long> values;
    SampleWalker walker(e);
    const char *b = nullptr, *end = nullptr;
    for (size_t j = 0; walker.step(b, end); ++j) {
        if (j >= sampleMap.size()) break;
        const int s = sampleMap[j];
        // A negative entry, or one beyond the output samples, leaves this column unused.
        if (s < 0 || (size_t)s >= gls.size()) continue;
        GenotypeLikelihoods& G = gls[s];
        GenotypeAttr& T = attrs[s];
        // Ploidy 0 means that no GT has been read yet. The PL branch needs the ploidy to interpret
        // its list, so GT has to come before PL in FORMAT.
        G.ploidy = 0;
        G.gl.clear();
        splitAt(b, end, ':', fields);
        bool bad = false;
        // A sample column may stop early; keys without a field are not visited and their values
        // stay as the caller reset them.
        for (size_t k = 0; k < fields.size() && k < fmt.keys.size() && !bad; ++k) {
            const Piece& v = fields[k];
            const int ki = (int)k;
            if (ki == fmt.gt) {
                G.ploidy = gtPloidy(v);
            } else if (ki == fmt.dp) {
                T.DP = v.missing() ? 0 : (int)std::strtol(std::string(v.p, v.len).c_str(), nullptr, 10);
            } else if (ki == fmt.pl) {
                const int P = G.ploidy;
                if (P == 0 || v.len == 0) continue;
                // A record without ALTs may omit its likelihoods without being a misfit. With ALTs
                // present, a missing PL is counted as one below.
                if (v.missing() && A == 0) continue;
                intList(v, values);
                // The input list must have exactly the number of genotypes of its own ploidy and
                // alleles, while the output has that of the merged alleles. A diploid with two
                // ALTs needs 6 values, and with four merged alleles it yields 10. A ploidy above
                // the model's limit gives -1 and so a misfit, before any list is built.
                const long need = P <= kMaxModelPloidy ? GenotypeIndex::count(P, A) : -1;
                const long merged = P <= kMaxModelPloidy ? GenotypeIndex::count(P, M - 1) : -1;
                if (need < 0 || need > kMaxGenotypes || merged < 0 || merged > kMaxGenotypes || v.missing() ||
                    (long)values.size() != need) {
                    bad = true;
                    break;
                }
                // More than one spanning alternative: the one most likely for this sample.
                if (scratch.size() > 1 && M > 1) {
                    int best = scratch[0];
                    long bestPl = LONG_MAX;
                    for (int sp : scratch) {
                        // The homozygous genotype of sp is the last one that uses no allele above
                        // sp. For a diploid that is index 2 for allele 1 and index 5 for allele 2.
                        // The smallest PL wins, and a tie keeps the earlier alternative.
                        const long idx = GenotypeIndex::count(P, sp) - 1;  // all copies on sp
                        if (idx >= 0 && idx < (long)values.size() && values[idx] < bestPl) {
                            bestPl = values[idx];
                            best = sp;
                        }
                    }
                    alleleMap[M - 1] = best;
                }
                G.gl.reserve((size_t)merged);
                if (P == 2) {
                    for (int i = 0; i < M; ++i)
                        for (int jj = 0; jj <= i; ++jj) {
                            // The map need not be increasing, so the pair is sorted before the
                            // index is computed. With map 0, 2, 1 the merged genotype 1/2 becomes
                            // input alleles 2 and 1, hence lo 1, hi 2 and index 1 + 3 = 4. The
                            // factor -0.1 turns a phred value into log10: 30 becomes -3.
                            const long a = alleleMap[jj], c = alleleMap[i];
                            const long lo = std::min(a, c), hi = std::max(a, c);
                            G.gl.push_back((double)values[(size_t)(lo + hi * (hi + 1) / 2)] * -0.1);
                        }
                } else {
                    // Other ploidies translate allele counts instead of pairs. Counts are added
                    // because several merged alleles may share one input allele: one copy each of
                    // two merged alleles that both map to <NON_REF> becomes two copies of
                    // <NON_REF>. The counts must be zeroed for each genotype, and recalc brings
                    // the index in line with them before it is read.
                    GenotypeIndex in(A, P);
                    for (GenotypeIndex gi(M - 1, P); gi.valid(); ++gi) {
                        std::fill(in.counts.begin(), in.counts.end(), 0);
                        for (int m = 0; m < M; ++m) in.counts[(size_t)alleleMap[m]] += gi.counts[m];
                        in.recalc();
                        if (in.index < 0 || (long)in.index >= need) {
                            bad = true;
                            break;
                        }
                        G.gl.push_back((double)values[(size_t)in.index] * -0.1);
                    }
                }
            } else if (ki == fmt.ad) {
                // Filled with zeros first, so a missing AD still gives one entry per merged
                // allele.
                T.AD.assign((size_t)M, 0);
                if (v.missing()) continue;
                intList(v, values);
                if ((long)values.size() != inputCount1) {
                    bad = true;
                    break;
                }
                // Merged alleles that share an input allele each receive its full count, so the
                // sum can exceed the input's total.
                for (int m = 0; m < M; ++m) T.AD[m] = (int)values[(size_t)alleleMap[m]];
            } else if (ki == fmt.sac) {
                T.SAC.assign(2 * (size_t)M, 0);
                if (v.missing()) continue;
                intList(v, values);
                if ((long)values.size() != 2 * inputCount1) {
                    bad = true;
                    break;
                }
                // Each allele owns two neighbouring values, so input allele 2 is read from
                // positions 4 and 5.
                for (int m = 0; m < M; ++m) {
                    T.SAC[2 * m] = (int)values[2 * (size_t)alleleMap[m]];
                    T.SAC[2 * m + 1] = (int)values[2 * (size_t)alleleMap[m] + 1];
                }
            } else if (ki == fmt.minDp) {
                if (!v.missing()) {
                    T.DP = (int)std::strtol(std::string(v.p, v.len).c_str(), nullptr, 10);
                    T.others.emplace_back(fmt.keys[k], std::string(v.p, v.len));
                }
            } else if (fmt.keys[k] != "GQ") {
                if (!v.missing()) T.others.emplace_back(fmt.keys[k], std::string(v.p, v.len));
            }
        }
        // One misfitting list discards what was gathered from the other fields too, so that no
        // sample keeps attributes without matching likelihoods. The remaining samples of the
        // record are still processed.
        if (bad) {
            ++misfits;
            G.gl.clear();
            T.AD.clear();
            T.SAC.clear();
            T.others.clear();
            T.DP = 0;
        }
    }
    return misfits;
}

void sumLikelihoods(const Event& ev, const std::vector<int>& sampleMap, std::vector<int>& sums,
                    std::vector<int>& scratch) {
    const VCFCache::Event* e = ev.source;
    if (!e) return;
    Format fmt;
    fmt.read(e);
    // Both the ploidy and the likelihoods are needed, so a record without GT or PL adds nothing to
    // the sums.
    if (fmt.gt < 0 || fmt.pl < 0) return;
    const int A = (int)ev.alts.size();
    const int M = (int)sums.size();
    scratch.assign((size_t)M, 0);
    for (const Allele& a : ev.alts)
        if (a.isRef > 0 && a.isRef < M) scratch[a.isRef] = 1;
    int firstMissing = 0;
    for (int m = 1; m < M; ++m)
        if (!scratch[m]) {
            firstMissing = m;
            break;
        }
    std::vector<int> spanning;
    for (int i = 0; i < A; ++i)
        if (ev.alts[i].isRef == -1 && ev.alts[i].len > 0) spanning.push_back(i + 1);
    std::vector<Piece> fields;
    std::vector<long> values;
    SampleWalker walker(e);
    const char *b = nullptr, *end = nullptr;
    for (size_t j = 0; walker.step(b, end); ++j) {
        if (j >= sampleMap.size()) break;
        if (sampleMap[j] < 0) continue;
        splitAt(b, end, ':', fields);
        // Trailing fields may be left off a column; this check keeps the two lookups below within
        // the pieces.
        if ((int)fields.size() <= std::max(fmt.gt, fmt.pl)) continue;
        const int P = gtPloidy(fields[fmt.gt]);
        const Piece& pl = fields[fmt.pl];
        if (pl.missing() || P > kMaxModelPloidy) continue;
        intList(pl, values);
        const long need = GenotypeIndex::count(P, A);
        if (need < 0 || need > kMaxGenotypes || (long)values.size() != need) continue;
        int span = spanning.empty() ? 0 : spanning[0];
        if (spanning.size() > 1) {
            long bestPl = LONG_MAX;
            for (int sp : spanning) {
                const long idx = GenotypeIndex::count(P, sp) - 1;
                if (values[idx] < bestPl) {
                    bestPl = values[idx];
                    span = sp;
                }
            }
        }
        const long refPl = values[0];
        // Starting from the hom-ref PL means that only a strictly better genotype is taken, so
        // every margin added is negative. The more negative a sum, the stronger the support for
        // that allele.
        long best = refPl;
        std::vector<int> bestCounts;
        for (GenotypeIndex gi(A, P); gi.valid(); ++gi) {
            bool counts = false;
            for (int a = 1; a <= A && !counts; ++a) {
                int m;
                // A genotype qualifies when at least one of its alleles stands for a merged ALT; m
                // itself is not used here.
                if (gi.counts[a] > 0 && standsFor(ev, a, firstMissing, span, M - 1, &m)) counts = true;
            }
            if (counts && values[(size_t)gi.index] < best) {
                best = values[(size_t)gi.index];
                bestCounts = gi.counts;
            }
        }
        if (bestCounts.empty()) continue;
        // For PL 40,0,200 and one ALT the heterozygote wins with margin 0 - 40 = -40. The whole
        // margin goes once to each allele of the genotype, regardless of its number of copies.
        const int d = (int)(best - refPl);
        for (int a = 1; a <= A; ++a) {
            int m;
            if (bestCounts[a] > 0 && standsFor(ev, a, firstMissing, span, M - 1, &m) && m < M) sums[m] += d;
        }
    }
}

// With sums 0, -30, -10, -10, -50 and n = 3, the threshold is -10 with room for one tie, so the
// result is 0, 1, 2, 0, 3. The new indices follow the old order, not the strength of support.
std::vector<int> selectAlleles(const std::vector<int>& sums, int n) {
    const int alts = (int)sums.size() - 1;
    std::vector<int> out((size_t)std::max(alts, 0) + 1, 0);
    if (alts <= 0 || n <= 0) return out;
    if (n >= alts) {
        for (int k = 1; k <= alts; ++k) out[k] = k;
        return out;
    }
    std::vector<int> copy(sums.begin() + 1, sums.end());
    std::nth_element(copy.begin(), copy.begin() + (n - 1), copy.end());
    const int t = copy[n - 1];
    int quota = 0;
    // nth_element leaves the n smallest sums in front, so counting the threshold value there tells
    // how many tied ALTs may stay.
    for (int i = 0; i < n; ++i) quota += copy[i] == t;
    int next = 1;
    for (int k = 1; k <= alts; ++k) {
        if (sums[k] < t || (sums[k] == t && quota > 0)) {
            if (sums[k] == t) --quota;
            out[k] = next++;
        }
    }
    return out;
}

std::vector<int> limitAlleles(std::vector<Event>& events, const std::vector<std::vector<int>>& sampleMaps,
                              std::vector<Allele>& mergedAlts, int maxAlt, std::vector<int>& scratch) {
    const int alts = (int)mergedAlts.size();
    if (maxAlt <= 0 || maxAlt >= alts) return {};
    std::vector<int> sums((size_t)alts + 1, 0);
    // sampleMaps runs parallel to events. All inputs must be summed before any index is rewritten,
    // since the scoring reads the old isRef values.
    for (size_t i = 0; i < events.size(); ++i)
        if (events[i].source) sumLikelihoods(events[i], sampleMaps[i], sums, scratch);
    const std::vector<int> renumber = selectAlleles(sums, maxAlt);
    const bool starDropped = renumber[alts] == 0;
    for (Event& ev : events)
        for (Allele& a : ev.alts) {
            if (a.len == 0) continue;
            if (a.isRef > 0 && a.isRef <= alts) {
                a.isRef = renumber[a.isRef];
                // Length 0 with index -1 makes mergeGenotypes and sumLikelihoods pass over the
                // allele, while its entry stays in alts so that list positions still hold.
                if (a.isRef == 0) {
                    a.len = 0;
                    a.isRef = -1;
                }
            } else if (a.isRef == -1 && starDropped) {
                a.len = 0;
            }
        }
    std::vector<Allele> kept;
    for (int k = 1; k <= alts; ++k)
        if (renumber[k]) kept.push_back(mergedAlts[k - 1]);
    mergedAlts.swap(kept);
    return renumber;
}

// Cuts by query position and clips the operations at both edges: 10M2D10M restricted to [5, 15)
// gives 5M2D5M. Neighbouring elements with the same operation are joined, and those of length 0
// are left out.
std::vector<uint32_t> cigarSubrange(const std::vector<uint32_t>& cigar, uint32_t from, uint32_t to) {
    std::vector<uint32_t> out;
    auto append = [&](uint32_t op, uint32_t len) {
        if (len == 0) return;
        if (!out.empty() && (out.back() & 0xf) == op)
            out.back() += len << 4;
        else
            out.push_back(len << 4 | op);
    };
    uint32_t q = 0;
    for (uint32_t e : cigar) {
        if (q >= to) break;
        const uint32_t op = e & 0xf, len = e >> 4;
        // M, I, S, = and X advance the query position; the other codes do not.
        const bool consumes = op == 0 || op == 1 || op == 4 || op == 7 || op == 8;
        if (consumes) {
            const uint32_t a = std::max(q, from), z = std::min(q + len, to);
            if (q + len > from && z > a) append(op, z - a);
            q += len;
        } else if (q > from) {
            // An operation without query bases is kept only strictly inside the interval. A
            // deletion exactly at from or at to is dropped, so the result does not start or end
            // with one.
            append(op, len);
        }
    }
    return out;
}

namespace {

std::string cigarText(const std::vector<uint32_t>& cigar) {
    std::string t;
    for (uint32_t e : cigar) {
        t += std::to_string(e >> 4);
        // Codes above 9 are printed with the last letter, which keeps the index inside the string.
        t += kCigarLetters[std::min<uint32_t>(e & 0xf, 9)];
    }
    return t;
}

// from and count select the sequence part, while from and to select the CIGAR part, which may
// reach past the sequence. The old CIGAR has to be read before bText is overwritten.
void narrow(std::string& bText, size_t bar, size_t from, size_t count, uint32_t to) {
    const std::string cig = bText.substr(bar + 1);
    const std::vector<uint32_t> sub = cigarSubrange(parseCigar(cig), (uint32_t)from, to);
    bText = bText.substr(from, count) + "|" + cigarText(sub);
}

}  // namespace

bool mergeBndHap(Allele& a, Allele& b, std::string& aText, std::string& bText, const CohortjoinParam& param) {
    // An allele needs at least one base besides the dot. The length condition also keeps both
    // comparisons below inside b's bases.
    if (a.len < 2 || b.len < 2 || a.len > b.len) return false;
    const size_t aBar = aText.find('|'), bBar = bText.find('|');
    if (aBar == std::string::npos || bBar == std::string::npos) return false;
    const bool right = a.bases[a.len - 1] == '.' && b.bases[b.len - 1] == '.';
    const bool left = a.bases[0] == '.' && b.bases[0] == '.';
    // For "X." alleles the shorter one must be a prefix of the longer: "G." fits "GTT.". The
    // haplotype sequences are then compared backwards from their ends, where they meet the
    // breakend.
    if (right && std::memcmp(a.bases, b.bases, (size_t)a.len - 1) == 0) {
        size_t count = 0;
        while (count < aBar && count < bBar && aText[aBar - 1 - count] == bText[bBar - 1 - count]) ++count;
        if ((int)count < param.minBreakendOverlap) return false;
        // Nothing is cut when all of b's sequence is shared. Otherwise, with a sequence of 60, 40
        // shared bases and b.len 3, the sequence keeps its last 40 bases and the CIGAR the
        // interval [20, 61).
        if (count != bBar) narrow(bText, bBar, bBar - count, count, (uint32_t)(bBar + b.len - 2));
    } else if (left && std::memcmp(a.bases + 1, b.bases + b.len - (a.len - 1), (size_t)a.len - 1) == 0) {
        // For ".X" alleles the bases must agree at the right end, as ".G" does with ".TTG", and
        // the haplotypes are compared from their first base.
        size_t count = 0;
        while (count < aBar && count < bBar && aText[count] == bText[count]) ++count;
        if ((int)count < param.minBreakendOverlap) return false;
        if (count != bBar) narrow(bText, bBar, 0, count, (uint32_t)(count + b.len - 2));
    } else {
        return false;
    }
    // Reached only after every test has passed, so a refused candidate leaves both alleles and
    // both texts unchanged.
    a.bases = b.bases;
    a.len = b.len;
    a.isRef = b.isRef;
    aText.clear();
    return true;
}

void mergeBndHaps(std::vector<Event>& events, int pos, std::vector<Allele>& mergedAlts, std::vector<std::string>& texts,
                  const CohortjoinParam& param) {
    struct Candidate {
        size_t input;
        size_t alt;
    };
    std::multimap<int, Candidate> byLength;
    for (size_t i = 0; i < events.size(); ++i) {
        Event& ev = events[i];
        if (!ev.source || (int)ev.source->pos != pos) continue;
        for (size_t k = 0; k < ev.alts.size(); ++k)
            if (isBreakend(ev.alts[k]) && !isStar(ev.alts[k])) byLength.emplace(ev.alts[k].len, Candidate{i, k});
    }
    mergedAlts.clear();
    texts.clear();
    std::vector<std::string> haps;
    // Going from the longest allele down ensures that a candidate is never longer than a kept
    // allele, as mergeBndHap requires. The keys are the lengths at insertion, so giving a joined
    // allele longer bases does not disturb the walk.
    for (auto it = byLength.rbegin(); it != byLength.rend(); ++it) {
        Event& ev = events[it->second.input];
        Allele& a = ev.alts[it->second.alt];
        std::string text;
        haps.clear();
        for (VCFCache::FieldIterator f(ev.source, -1); f.index >= 0; f.next()) {
            if (f.keyLength == 6 && std::memcmp(f.key, "BNDHAP", 6) == 0 && f.value) {
                std::string v(f.value, (size_t)f.valueLength);
                size_t p = 0;
                for (;;) {
                    const size_t c = v.find(',', p);
                    haps.push_back(v.substr(p, c == std::string::npos ? std::string::npos : c - p));
                    if (c == std::string::npos) break;
                    p = c + 1;
                }
                break;
            }
        }
        // Haplotype texts are matched to ALTs by position in the comma-separated value; an ALT
        // beyond the end of the list has no text.
        if (it->second.alt < haps.size()) text = haps[it->second.alt];
        bool joined = false;
        for (size_t k = 0; k < mergedAlts.size() && !joined; ++k)
            joined = mergeBndHap(a, mergedAlts[k], text, texts[k], param);
        if (joined) continue;
        if (text.empty()) {
            // No haplotype text: it can stand for no merged allele.
            a.len = 0;
            a.isRef = -1;
            continue;
        }
        // The index is set before the copy is stored, so the kept allele carries its own position
        // and mergeBndHap can pass it on to those that join.
        a.isRef = (int)mergedAlts.size();
        mergedAlts.push_back(a);
        texts.push_back(text);
    }
}

}  // namespace cohortjoin
