// Weftcall site calling: every candidate position of an assembled region becomes a site with the
// distinct alleles its haplotypes carry, per-read allele likelihoods (the best haplotype of each
// allele), genotype likelihoods, QUAL, and a record; gVCF blocks fill the stretches between.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#include "algo/annotator/phaser.h"
#include "algo/vcall/weftcall.h"
#include "base/math_tables.h"
#include "base/timer.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"

// Marks which entries of sums stay; entry 0 is the reference and is kept. The threshold t is the
// smallest of the maxAlt + 1 largest sums, the reference included. With sums {0, -5, -3, -9} and
// maxAlt 2 the sorted list is -9, -5, -3, 0, t is sorted[1] = -5, and the third ALT goes. A maxAlt
// of 0 or less means no limit.
std::vector<bool> pruneAltAlleles(const std::vector<double>& sums, int maxAlt) {
    const int A = (int)sums.size() - 1;
    std::vector<bool> keep((size_t)std::max(A, 0) + 1, true);
    if (maxAlt <= 0 || A <= maxAlt) return keep;
    // NaN sums sort first, as the least supported.
    auto key = [](double v) { return std::isnan(v) ? -INFINITY : v; };
    std::vector<double> sorted(sums);
    std::sort(sorted.begin(), sorted.end(), [&](double a, double b) {
        if (std::isnan(a)) return !std::isnan(b);
        if (std::isnan(b)) return false;
        return key(a) < key(b);
    });
    const double t = sorted[(size_t)(A - maxAlt)];
    // More sums can equal t than there are places left, so c counts those ranking inside the top
    // maxAlt + 1, and the loop below hands the places out in allele order. With {0, -5, -5, -3}
    // and maxAlt 2, c is 1: the first -5 stays, the second goes.
    int c = 0;
    for (int i = A - maxAlt; i <= A; ++i)
        if (sorted[(size_t)i] == t) ++c;
    for (int i = 1; i <= A; ++i) {
        const double s = sums[(size_t)i];
        if (s > t) {
            keep[(size_t)i] = true;
        } else if (s == t) {
            keep[(size_t)i] = c > 0;
            --c;
        } else {
            keep[(size_t)i] = false;
        }
    }
    return keep;
}

// Adds one read to the genotype log10 likelihoods L. The read may stem from any of the P copies
// with equal chance, so a genotype gets the mean of its copies' allele likelihoods: a diploid 0/1
// gets log10((10^lik[0] + 10^lik[1]) / 2). L must already hold one entry per genotype, in VCF
// order: 0/0, 0/1, 1/1, 0/2, 1/2, 2/2.
void addReadGenotypeLikelihoods(int P, const double* lik, int alleles, std::vector<double>& L) {
    const int A = alleles - 1;
    if (P == 2) {
        static const double kLog2 = std::log10(2.0);
        size_t g = 0;
        for (int j = 0; j <= A; ++j)
            for (int i = 0; i <= j; ++i) L[g++] += log10Add(lik[j], lik[i]) - kLog2;
        return;
    }
    // Other ploidies walk the allele counts in the same order, weighting each allele by its
    // copies. With P = 3 and three alleles the counts run 300, 210, 120, 030, 201, 111, 021, 102,
    // 012, 003.
    const double lp = log10Int(P);
    std::vector<int> counts((size_t)A + 1, 0);
    counts[0] = P;
    size_t g = 0;
    for (;;) {
        double x = -INFINITY;
        for (int a = 0; a <= A; ++a) x = log10Add(x, lik[a] + log10Int(counts[(size_t)a]));
        L[g++] += x - lp;
        // With the reference alone there is one genotype and no counts[1] to move a copy to.
        if (A == 0) break;
        if (counts[0] >= 1) {
            --counts[0];
            ++counts[1];
            continue;
        }
        // No copy is left on the reference: the lowest ALT with copies passes one to the next ALT
        // and returns the rest to the reference, as in 030 to 201. Once that ALT is the last one,
        // the walk is over.
        int k = 1;
        while (k <= A && counts[(size_t)k] < 1) ++k;
        if (k >= A) break;
        counts[0] = counts[(size_t)k] - 1;
        counts[(size_t)k] = 0;
        ++counts[(size_t)k + 1];
    }
}

// Rescales to the best genotype and rounds to whole phred units, kept as log10: {-3.02, -1, -4.46}
// becomes {-2.0, 0, -3.5}. Adding 0.0 turns the negative zero of the best genotype into a plain
// zero.
void normalizeGenotypeLikelihoods(std::vector<double>& L) {
    if (L.empty()) return;
    const double b = *std::max_element(L.begin(), L.end());
    for (double& v : L) v = std::round(10.0 * (b - v)) * -0.1 + 0.0;
}

// Picks, among the haplotypes carrying an allele, the one with the highest summed likelihood over
// the reads that favour that allele. Ties go to the haplotype listed first, which also wins with a
// sum of 0 when no read qualifies. Returns -1 for an allele out of range or without carriers.
int bestHaplotypeForAllele(int allele, int nAlleles, int nReads, int nHaps,
                           const std::vector<std::vector<int>>& hapAlleles, const double* readHap,
                           const double* readAllele) {
    if (allele < 0 || (size_t)allele >= hapAlleles.size() || hapAlleles[(size_t)allele].empty()) return -1;
    int best = -1;
    double bestSum = 0;
    for (int h : hapAlleles[(size_t)allele]) {
        double sum = 0;
        for (int r = 0; r < nReads; ++r) {
            const double* row = readAllele + (size_t)r * (size_t)nAlleles;
            if (std::isnan(row[0])) continue;
            const double v = row[allele];
            bool favours = true;
            // The allele has to lead every other one by at least 0.2 in log10, a factor of about
            // 1.6. The test is a negated <=, so a NaN in another column disqualifies the read.
            for (int j = 0; j < nAlleles && favours; ++j)
                if (j != allele && !(row[j] <= v - 0.2)) favours = false;
            if (favours) sum += readHap[(size_t)r * (size_t)nHaps + (size_t)h];
        }
        if (best < 0 || sum > bestSum) {
            best = h;
            bestSum = sum;
        }
    }
    return best;
}

bool isBreakendAlt(const Allele& a) { return a.len > 0 && (a.bases[0] == '.' || a.bases[a.len - 1] == '.'); }

// Gives the haplotype's bases without the clipped stretch, then '|' and its CIGAR. An ALT ".ACGT"
// has length 5 and so 3 clipped bases, which are cut from the haplotype's front; for "TACG." they
// are cut from its end.
std::string breakendHapText(const Allele& alt, const Haplotype* hap) {
    if (!hap || !isBreakendAlt(alt)) return "";
    // The ALT holds the clipped bases between '.' and the reference base: the haplotype's bases
    // past them are the part aligned to the reference.
    const int clipped = std::min(std::max(alt.len - 2, 0), (int)hap->len);
    std::string s = alt.bases[0] == '.' ? std::string(hap->bases + clipped, (size_t)(hap->len - clipped))
                                        : std::string(hap->bases, (size_t)(hap->len - clipped));
    s += '|';
    s += cigarText(hap->cigar);
    return s;
}

// BNDHAP gets one value per ALT that has bases, empty where there is no text, so the values keep
// the order of the ALTs. alleleLikelihoods must be laid out for exactly these alts plus the
// reference, so this has to follow any pruning.
void Weftcall::Engine::addBreakendHaps(const std::vector<Allele>& alts, const std::vector<std::vector<int>>& hapLists,
                                       const std::vector<const Haplotype*>& haps, const std::vector<double>& matrix,
                                       int reads) {
    std::vector<std::string> texts(alts.size());
    bool any = false;
    const int n = (int)alts.size() + 1;
    for (size_t k = 0; k < alts.size(); ++k) {
        if (!isBreakendAlt(alts[k])) continue;
        // A breakend no haplotype carries has no text: its value stays empty.
        const int h = bestHaplotypeForAllele((int)k + 1, n, reads, (int)haps.size(), hapLists, matrix.data(),
                                             alleleLikelihoods.data());
        texts[k] = breakendHapText(alts[k], h >= 0 ? haps[(size_t)h] : nullptr);
        any = any || !texts[k].empty();
    }
    if (!any) return;
    for (size_t k = 0; k < alts.size(); ++k)
        if (alts[k].len > 0) record().addInfo("BNDHAP", "%s", texts[k].c_str());
}

namespace {

// Bytes of the padded ALT texts of the sites in [from, to): a breakend's text with its reference
// base, an ALT shorter than the site's longest REF padded with the reference bases behind it.
size_t paddedAlleleBytes(const Weftcall::VarMap& varMap, Locus from, Locus to) {
    size_t need = 0;
    for (auto it = varMap.lower_bound(from); it != varMap.end() && it->first < to; ++it) {
        int mall = 0;
        // collectSiteAlleles pads to M, which in given mode comes from the given entries alone and
        // cannot exceed this maximum, so the total is an upper bound. A one-base ALT with a
        // one-base REF, next to a REF of 3, takes 3 - 1 + 1 = 3 bytes.
        for (const Weftcall::VarEntry& e : it->second) mall = std::max(mall, (int)e.ref.len);
        for (const Weftcall::VarEntry& e : it->second) {
            if (e.alt.len <= 0) continue;
            if (e.alt.isRef == Weftcall::kBreakendBefore || e.alt.isRef == Weftcall::kBreakendAfter)
                need += (size_t)e.alt.len + 1;
            else if (e.ref.len < mall || e.alt.isRef != 0)
                need += (size_t)(mall - e.ref.len + e.alt.len);
        }
    }
    return need;
}

}  // namespace

// Covers the region in up to three passes that meet without overlap. A region [1000, 1300) trimmed
// to [1100, 1200) gets [1000, 1100) with clips for [900, 1200), then [1100, 1200) with the
// genotyping clips, then [1200, 1300) with clips for [1100, 1400). The outer passes use
// task->clips as their buffer.
void Weftcall::Engine::refconfCalledRegion(AssemblyTask* task, const std::vector<ReadClip>& genotypingClips,
                                           Locus contigEnd) {
    const Interval& region = task->region;
    const Interval& tr = task->trimmedRegion;
    const Interval& tpr = task->trimmedPaddedRegion;
    prepareBuffers((int)(region.end > region.start ? region.end - region.start : 0));
    const Locus a = std::max(tr.start, region.start), b = std::min(tr.end, region.end);
    const Locus w1 = std::min<Locus>(tr.start + 100, contigEnd);
    // Before the trimmed region and after it the genotyping clips do not reach: clips of the
    // region's reads made for those stretches.
    if (region.start < std::min(a, region.end)) {
        makeReadClips(region.start > 100 ? region.start - 100 : 0, w1, (uint8_t)minBaseQual, task->reads, task->clips,
                      (unsigned)clipFlags);
        pairReadClips(task->clips);
        refconfPass(region.start, std::min(a, region.end), region.start, std::max(w1, std::min(a, region.end)),
                    task->clips);
    }
    if (a < b) refconfPass(a, b, region.start, std::min<Locus>(std::max(tpr.end, b), contigEnd), genotypingClips);
    const Locus w2 = std::min<Locus>(region.end + 100, contigEnd);
    // If the trimmed region ends before the region starts, b lies below region.start; the maximum
    // then makes the last pass cover the whole region.
    const Locus c = std::max(b, region.start);
    if (c < region.end) {
        makeReadClips(tr.end > 100 ? tr.end - 100 : 0, w2, (uint8_t)minBaseQual, task->reads, task->clips,
                      (unsigned)clipFlags);
        pairReadClips(task->clips);
        refconfPass(c, region.end, region.start, w2, task->clips);
    }
}

// Fills alleleLikelihoods, one row per clip and A + 1 columns with the reference first; sums
// receives each ALT's total over the reads, which decides the pruning. An allele without
// haplotypes gets -infinity from each scored read and so ranks last.
void Weftcall::Engine::siteAlleleLikelihoods(Locus p, int M, int A, bool gvcf,
                                             const std::vector<std::vector<int>>& hapLists,
                                             const std::vector<ReadClip>& clips, const std::vector<double>& matrix,
                                             size_t H, std::vector<double>& sums) {
    const size_t R = clips.size();
    alleleLikelihoods.assign(R * (size_t)(A + 1), 0.0);
    sums.assign((size_t)A + 1, 0.0);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (int a = 0; a <= A; ++a) {
        for (size_t c = 0; c < R; ++c) {
            const ReadClip& rc = clips[c];
            const double v = matrix[c * H];
            double& out = alleleLikelihoods[c * (size_t)(A + 1) + (size_t)a];
            const uint32_t tail = (uint32_t)(rc.read->length - rc.eoff);
            // The read's span includes its clipped ends, soff before sloc and tail after eloc,
            // plus a margin of 2 bases. Adding soff on the right avoids a subtraction from sloc
            // that could wrap below 0 near the contig start. With sloc 1000, soff 5 and M 1,
            // position 993 passes the first test (1000 < 1001) and 992 fails it (1000 < 1000).
            const bool overlap = rc.sloc < (uint32_t)(p + (uint32_t)M + 2u + (uint32_t)rc.soff) &&
                                 p < (uint32_t)(rc.eloc + tail + 2u);
            if (!overlap) {
                out = nan;
            } else if (std::isnan(v)) {
                out = v;
            } else if (gvcf && a == A) {
                // NON_REF is the last column and has no list in hapLists. It takes the second best
                // of the A columns before it, which the outer loop has already filled for this
                // read. It adds nothing to sums, so its own sum stays 0.
                out = secondLargest(&alleleLikelihoods[c * (size_t)(A + 1)], A);
            } else {
                double best = -INFINITY;
                for (int h : hapLists[(size_t)a]) {
                    const double x = matrix[c * H + (size_t)h];
                    if (!std::isnan(x) && x > best) best = x;
                }
                out = best;
                sums[(size_t)a] += best;
            }
        }
    }
    sums[0] = 0;
}

// Column i of alleleLikelihoods, hapLists[i] and alts[i - 1] describe the same allele, so all
// three are cut down together. hapLists can be one shorter, because NON_REF has no list.
void Weftcall::Engine::pruneSiteAlleles(const std::vector<double>& sums, size_t R, std::vector<Allele>& alts,
                                        std::vector<std::vector<int>>& hapLists) {
    const int A = (int)alts.size();
    const std::vector<bool> keep = pruneAltAlleles(sums, maxAltAlleles);
    std::vector<int> cols{0};
    std::vector<Allele> kept;
    std::vector<std::vector<int>> keptLists{hapLists[0]};
    for (int i = 1; i <= A; ++i) {
        if (!keep[(size_t)i]) continue;
        cols.push_back(i);
        kept.push_back(alts[(size_t)i - 1]);
        if ((size_t)i < hapLists.size()) keptLists.push_back(hapLists[(size_t)i]);
    }
    // The reference does not use up a place when it ties with the threshold: with sums {0, 0, 0}
    // and a limit of 1, both ALTs are marked to stay. This cut restores the limit.
    if ((int)kept.size() > maxAltAlleles) {
        kept.resize((size_t)maxAltAlleles);
        cols.resize((size_t)maxAltAlleles + 1);
    }
    const int nw = (int)cols.size();
    // Columns are compacted in place. A cell's new position is at or before its old one, so going
    // forward overwrites no cell that is still to be read. With A = 3 and columns 0 and 2 kept,
    // read 1's column 2 moves from cell 6 to cell 3.
    for (size_t c = 0; c < R; ++c)
        for (int j = 0; j < nw; ++j)
            alleleLikelihoods[c * (size_t)nw + (size_t)j] =
                alleleLikelihoods[c * (size_t)(A + 1) + (size_t)cols[(size_t)j]];
    alleleLikelihoods.resize(R * (size_t)nw);
    alts.swap(kept);
    if (keptLists.size() > alts.size() + 1) keptLists.resize(alts.size() + 1);
    hapLists.swap(keptLists);
}

// Runs after pruning, since it reads rows of A + 1 columns. Each sample sums its own reads alone;
// a NaN in the reference column leaves a read out. A sample without usable reads ends with zeros
// for all its genotypes.
void Weftcall::Engine::siteGenotypeLikelihoods(int A, const std::vector<ReadClip>& clips) {
    for (size_t s = 0; s < sampleLikelihoods.size(); ++s) {
        GenotypeLikelihoods& g = sampleLikelihoods[s];
        g.ploidy = ploidy;
        const long n = GenotypeIndex::count(ploidy, A);
        g.gl.assign(n > 0 ? (size_t)n : 0, 0.0);
        for (size_t c = 0; c < clips.size(); ++c) {
            const double* lik = &alleleLikelihoods[c * (size_t)(A + 1)];
            if (std::isnan(lik[0]) || sampleOf(clips[c].read) != (int)s) continue;
            addReadGenotypeLikelihoods(ploidy, lik, A + 1, g.gl);
        }
        normalizeGenotypeLikelihoods(g.gl);
    }
}

// Turns the entries at p into distinct ALTs that share one REF of length M, and lists the carriers
// of each, with the reference carriers in hapLists[0]. On return an ALT's isRef holds its number
// of padding bases, which callSites uses to shorten REF and ALTs again. Returns whether the
// collected alleles were all single-base changes before padding.
bool Weftcall::Engine::collectSiteAlleles(const std::vector<VarEntry>& entries, Locus p, int M, bool givenMode,
                                          const char* refAt, std::vector<char>& hapBits, size_t& used,
                                          std::vector<Allele>& alts, std::vector<std::vector<int>>& hapLists) {
    alts.clear();
    hapLists.assign(1, {});
    bool allSnp = true;
    for (const VarEntry& e : entries) {
        if (e.alt.len <= 0) continue;
        Allele ref = e.ref, alt = e.alt;
        if (e.hapIndex < 0) {
            ref.bases = refAt + p;
        } else {
            // Marked before the entry can be skipped, so a haplotype whose allele is left out here
            // still does not count as a carrier of the reference.
            hapBits[(size_t)e.hapIndex] = 1;
            if (givenMode && ref.len > M) continue;
        }
        if (ref.len > M) continue;
        const bool isSnp = ref.len == 1 && alt.len == 1;
        if (alt.isRef == kBreakendBefore || alt.isRef == kBreakendAfter) {
            // ".<clipped bases><ref base>" or "<ref base><clipped bases>.": never padded with
            // reference bases, yet its pad counts for the common padding.
            const size_t n = (size_t)alt.len + 1;
            if (used + n > alleleBuffer.size()) continue;
            char* b = alleleBuffer.data() + used;
            if (alt.isRef == kBreakendBefore) {
                b[0] = '.';
                std::memcpy(b + 1, alt.bases, (size_t)alt.len - 1);
                b[alt.len] = refAt[p];
            } else {
                b[0] = refAt[p];
                std::memcpy(b + 1, alt.bases + 1, (size_t)alt.len - 1);
                b[alt.len] = '.';
            }
            used += n;
            alt = Allele{b, (int32_t)n, M - ref.len};
        } else if (ref.len < M || alt.isRef != 0) {
            const int appended = M - ref.len;
            const size_t n = (size_t)(alt.len + appended);
            // ALTs point straight into alleleBuffer, so it must not grow during the calls; an
            // entry that would not fit is left out instead.
            if (used + n > alleleBuffer.size()) continue;
            char* b = alleleBuffer.data() + used;
            b[0] = alt.isRef != 0 ? refAt[p] : alt.bases[0];
            if (alt.len > 1) std::memcpy(b + 1, alt.bases + 1, (size_t)alt.len - 1);
            // Copies the reference bases that follow this entry's REF. With M = 3 from a deletion
            // CAG to C, a change C to T has 2 appended bases and becomes TAG.
            if (appended > 0) std::memcpy(b + alt.len, ref.bases + ref.len, (size_t)appended);
            used += n;
            alt = Allele{b, (int32_t)n, appended};
        } else {
            alt.isRef = 0;
        }
        const auto found = std::find(alts.begin(), alts.end(), alt);
        if (found != alts.end()) {
            if (e.hapIndex >= 0) hapLists[(size_t)(found - alts.begin()) + 1].push_back(e.hapIndex);
            allSnp = allSnp && isSnp;
        } else if (!givenMode || e.hapIndex < 0) {
            // In given mode just the given entries open a new ALT, and haplotypes can only join
            // one already listed. The given entries therefore have to come first at a site.
            alts.push_back(alt);
            hapLists.emplace_back();
            if (e.hapIndex >= 0) hapLists.back().push_back(e.hapIndex);
            allSnp = allSnp && isSnp;
        }
    }
    // Haplotypes without an entry here carry the reference. The marks are cleared on the way, as
    // the next site uses the same array.
    for (size_t h = 0; h < hapBits.size(); ++h) {
        if (!hapBits[h]) hapLists[0].push_back((int)h);
        hapBits[h] = 0;
    }
    return allSnp;
}

// Walks the sites in position order: collect alleles, score them, prune, compute genotype
// likelihoods, decide, shorten and write. The steps share alleleLikelihoods, whose column count
// changes with pruning. In gVCF mode lastEmitted is the first position not yet covered, and blocks
// fill from there up to each written site and finally to the region's end.
void Weftcall::Engine::callSites(AssemblyTask* task, const std::vector<const Haplotype*>& haps,
                                 const std::vector<Allele>& hapAlleles, VarMap& varMap, std::vector<ReadClip>& clips,
                                 const std::vector<ReadClip>& genotypingClips, const std::vector<double>& matrix) {
    static TimerStat* tCall = getTimer("call_region");
    static TimerStat* tInactive = getTimer("calc_inactive");
    ScopedTimer st(tCall);
    const Interval& region = task->region;
    const Interval& tr = task->trimmedRegion;
    const bool givenMode = givenSites() != nullptr;
    const bool gvcf = settings().emitMode == EMIT_GVCF;
    const size_t H = haps.size(), R = clips.size();
    const int w = ploidy + 1;
    const Locus contigEnd = std::min<Locus>(contigLength(), (Locus)refEnd());
    // Sites are called inside the region only: what lies beyond it belongs to the neighbouring
    // region or stretch, which covers it in its own order.
    const Locus siteStart = std::max(tr.start, region.start), siteEnd = std::min(tr.end, region.end);
    const char* refAt = refBuf.data() - refStart();  // refAt[p] for p in the window
    Locus lastEmitted = region.start;
    std::vector<char> hapBits(H, 0);
    alleleBuffer.assign(paddedAlleleBytes(varMap, siteStart, siteEnd), 0);
    size_t used = 0;
    std::unique_ptr<BuggyPhaser> phaser;
    if (phasing) {
        int refIndex = -1;
        for (size_t h = 0; h < hapAlleles.size(); ++h)
            if (hapAlleles[h].isRef) {
                refIndex = (int)h;
                break;
            }
        bufferRecords = true;
        phaser = std::make_unique<BuggyPhaser>((int)H, refIndex, &bufferedRecords);
    }
    bool refconfDone = false;
    // The reference confidence of the whole region, once, before its first written site.
    auto regionRefconf = [&] {
        ScopedTimer t(tInactive);
        refconfDone = true;
        refconfCalledRegion(task, genotypingClips, contigEnd);
    };
    // Reads depth and likelihoods by offset from region.start, with ploidy + 1 likelihoods per
    // position, so a reference confidence pass must have filled them first.
    auto blocks = [&](Locus from, Locus to) {
        if (from >= to) return;
        addOwnedRefBlocks(from, to, refAt + from, depth.data() + (from - region.start),
                          likelihoods.data() + (size_t)(from - region.start) * (size_t)w);
    };

    std::vector<Allele> alts;
    std::vector<std::vector<int>> hapLists;
    std::vector<double> sums;
    for (auto it = varMap.lower_bound(siteStart); it != varMap.end() && it->first < siteEnd; ++it) {
        const Locus p = it->first;
        std::vector<VarEntry>& entries = it->second;
        int M = 0;
        for (const VarEntry& e : entries)
            if (!givenMode || e.hapIndex < 0) M = std::max(M, (int)e.ref.len);
        // No usable entry at the site, or a REF that would run past the loaded reference window.
        if (M == 0 || (int64_t)p + M > refEnd()) continue;
        const bool allSnp = collectSiteAlleles(entries, p, M, givenMode, refAt, hapBits, used, alts, hapLists);
        if (gvcf) alts.push_back(NON_REF_ALLELE);
        siteAlleleLikelihoods(p, M, (int)alts.size(), gvcf, hapLists, clips, matrix, H, sums);
        if (maxAltAlleles > 0 && (int)alts.size() > maxAltAlleles) pruneSiteAlleles(sums, R, alts, hapLists);
        const int A = (int)alts.size();
        siteGenotypeLikelihoods(A, clips);
        const double nan = std::numeric_limits<double>::quiet_NaN();
        if (A == 0) {
            if (settings().emitMode == EMIT_ALL && ownsPosition(p)) {
                const Allele ref{refAt + p, 1, 0};
                outputVariant((int)p, &ref, &alts, &sampleLikelihoods, nullptr, &clips, alleleLikelihoods.data(), NAN);
                lastEmitted = p + 1;
            }
            continue;
        }
        const Allele refM{refAt + p, M, 0};
        double qual = 0;
        const int decision =
            calcAlleleCount(&refM, &alts, sampleLikelihoods, &qual, allSnp);
        if (decision == 0 && !givenMode) continue;
        if (gvcf) {
            if (!refconfDone) regionRefconf();
            if (lastEmitted < p) blocks(lastEmitted, p);
        }
        // A read within the margin of 2 counted for the genotypes, but what follows sees only
        // reads whose span, clipped ends included, touches the REF. With sloc 1000, soff 5 and M
        // 1, a read at site 993 is now masked: 993 + 1 + 5 = 999 <= 1000.
        for (size_t c = 0; c < R; ++c) {
            const ReadClip& rc = clips[c];
            const uint32_t tail = (uint32_t)(rc.read->length - rc.eoff);
            if ((uint32_t)(p + (uint32_t)M + (uint32_t)rc.soff) <= rc.sloc || (uint32_t)(rc.eloc + tail) <= p)
                alleleLikelihoods[c * (size_t)(A + 1)] = nan;
        }
        // k is the padding common to the remaining ALTs, at most M - 1 so that REF keeps a base.
        // If pruning removed the deletion that made M = 3 and left TAG with 2 padding bases, the
        // site goes back to C and T.
        int k = M - 1;
        for (const Allele& a : alts) {
            if (a == NON_REF_ALLELE) continue;
            if (a.len == 0 && decision > 0) continue;
            k = std::min(k, (int)a.isRef);
        }
        k = std::max(k, 0);
        for (Allele& a : alts) {
            if (a == NON_REF_ALLELE || a.len == 0) continue;
            if (!isBreakendAlt(a)) a.len -= k;
            a.isRef = 0;
        }
        // A site at a position of the neighbouring shard is that shard's to write (it calls the
        // same region); here it only keeps the blocks off its span.
        if (!ownsPosition(p)) {
            lastEmitted = std::max<Locus>(lastEmitted, p + (Locus)(M - k));
            continue;
        }
        addBreakendHaps(alts, hapLists, haps, matrix, (int)R);
        const Allele ref{refAt + p, M - k, 0};
        outputVariant((int)p, &ref, &alts, &sampleLikelihoods, nullptr, &clips, alleleLikelihoods.data(), qual);
        // The maximum keeps a longer span from being cut back: after a REF of 10 bases at 100 the
        // value is 110, and a one-base site at 105 leaves it there.
        lastEmitted = std::max<Locus>(lastEmitted, p + (Locus)(M - k));
        if (phaser) phaser->add(alts, hapLists);
    }
    // The phaser works on bufferedRecords through a pointer, so it has to flush before the records
    // are written and cleared.
    if (phaser) {
        const std::vector<std::string>& names = wc->samples().names();
        phaser->flush(names.empty() ? "" : names[0].c_str());
        phaser.reset();
    }
    if (bufferRecords) {
        bufferRecords = false;
        for (VCFRecord& r : bufferedRecords) writeRecord(r);
        bufferedRecords.clear();
    }
    if (gvcf) {
        // No site was written, so one pass over the whole region replaces the split passes.
        if (!refconfDone) {
            ScopedTimer t(tInactive);
            const Locus end = std::min<Locus>(region.end, (Locus)refEnd());
            prepareBuffers((int)(end > region.start ? end - region.start : 0));
            if (end > region.start)
                refconfPass(region.start, end, region.start, std::min<Locus>(region.end + 100, (Locus)refEnd()),
                            task->clips);
        }
        blocks(lastEmitted, std::min<Locus>(region.end, (Locus)refEnd()));
    }
}
