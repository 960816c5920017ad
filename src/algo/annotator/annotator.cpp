/*
 * Keeps the registries that map annotation IDs to their builders, gives annotators guarded writes
 * into a record, and turns a called site into record fields. registerAnnotator fills the
 * registries and chooseBuilder reads them for one algo. The core is setGenotypes: a first pass
 * over the samples calls genotypes and may empty a sample's likelihood list, and a second pass
 * counts allele depths and skips samples whose list is empty. The read helpers feed that second
 * pass, with bestKeptAllele judging likelihood rows and matchOffsetAt finding a read's base at the
 * site.
 */
#include "algo/annotator/annotator.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "algo/algo.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_clip.h"
#include "readdata/vcf/vcf_header.h"

std::multimap<std::string, AnnotatorBuilder*>& infoBuilders() {
    static std::multimap<std::string, AnnotatorBuilder*> m;
    return m;
}

std::multimap<std::string, AnnotatorBuilder*>& formatBuilders() {
    static std::multimap<std::string, AnnotatorBuilder*> m;
    return m;
}

void registerAnnotator(AnnotatorBuilder* builder, const AnnotationHeaderRecord* table) {
    // The registries keep the bare builder pointer, so a builder must stay alive as long as they
    // are used.
    for (const AnnotationHeaderRecord* r = table; r->ID; ++r)
        (r->kind == 1 ? infoBuilders() : formatBuilders()).emplace(r->ID, builder);
}

AnnotatorBuilder* chooseBuilder(const std::multimap<std::string, AnnotatorBuilder*>& registry, const std::string& id,
                                const Algo* algo) {
    AnnotatorBuilder* best = nullptr;
    int bestScore = 0;
    auto range = registry.equal_range(id);
    for (auto it = range.first; it != range.second; ++it) {
        int s = it->second->score(algo);
        if (s > bestScore) {
            bestScore = s;
            best = it->second;
        }
    }
    return best;
}

// ---- Annotator -----------------------------------------------------------------------------

void Annotator::addHeaderLines(VCFHeader* header) {
    for (const AnnotationHeaderRecord* r = table; r->ID; ++r) {
        if (r->kind == 1) {
            header->removeInfo(r->ID);
            if (hasInfo(r->ID)) header->addInfoDef(r->ID, r->Number, r->Type, r->Description);
        } else {
            header->removeFormat(r->ID);
            if (hasFormat(r->ID)) header->addFormatDef(r->ID, r->Number, r->Type, r->Description);
        }
    }
}

void Annotator::addInfo(VCFRecord& rec, const char* id, const char* fmt, ...) const {
    // An ID that is not enabled is dropped silently, so annotators can offer a value without
    // checking first.
    if (!hasInfo(id)) return;
    va_list ap;
    va_start(ap, fmt);
    rec.addInfoV(id, fmt, ap);
    va_end(ap);
}

void Annotator::addInfoInt(VCFRecord& rec, const char* id, const int* value) const {
    if (hasInfo(id)) rec.addInfo(id, "%d", *value);
}

void Annotator::addInfoDouble(VCFRecord& rec, const char* id, const double* value) const {
    if (hasInfo(id)) rec.addInfo(id, "%.2f", *value);
}

void Annotator::addFormat(VCFRecord& rec, const char* sample, const char* id, const char* fmt, ...) const {
    if (!hasFormat(id)) return;
    va_list ap;
    va_start(ap, fmt);
    rec.addFormatV(sample, id, fmt, ap);
    va_end(ap);
}

// ---- read helpers --------------------------------------------------------------------------

void fragmentWindow(const Read& read, Locus& lo, Locus& hi) {
    // lo and hi are narrowed in place: bounds passed in can shrink but never widen.
    lo = std::max(lo, read.start);
    hi = std::min(hi, read.end);
    if (read.isize == 0 || read.isize > 100) return;
    // The pair must have both mates mapped, and on opposite strands, before its fragment length
    // can bound the read.
    if ((read.flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return;
    if (((read.flag & BAM_FREVERSE) != 0) == ((read.flag & BAM_FMREVERSE) != 0)) return;
    const int64_t mateEnd = (int64_t)read.mpos + read.isize;
    // A forward read is cut at its start plus the fragment length: start 1000, end 1150 and isize
    // 80 give hi 1080. A reverse read instead begins no earlier than its mate's start.
    if (!(read.flag & BAM_FREVERSE)) {
        if ((int64_t)read.start <= mateEnd) {
            int64_t h = (int64_t)read.start + std::llabs((long long)read.isize);
            if (h < (int64_t)hi) hi = (Locus)h;
        }
    } else if ((int64_t)read.end > (int64_t)read.mpos + 1) {
        lo = std::max(lo, read.mpos);
    }
}

namespace {

// One pass tracks the two highest values: a row of -5, -1, -3 gives allele 1 with margin 2. Ties
// stay with the lower column, and a lone candidate gets an infinite margin. A NaN row returns
// before margin is written, so a caller that reads it must initialise it.
int bestOf(const std::vector<Allele>& alts, const double* row, double* margin, bool keptOnly) {
    if (std::isnan(row[0])) return -1;
    const int n = (int)alts.size() + 1;
    int best = 0;
    double bv = row[0], second = -INFINITY;
    for (int a = 1; a < n; ++a) {
        if (keptOnly && alts[a - 1].len == 0) continue;
        if (row[a] > bv) {
            second = bv;
            bv = row[a];
            best = a;
        } else if (row[a] > second) {
            second = row[a];
        }
    }
    *margin = bv - second;
    // With keptOnly false a dropped ALT still competes; if it wins the result is -1, although
    // margin has been set.
    if (best > 0 && alts[best - 1].len == 0) return -1;
    return best;
}

// Read offset of the match/mismatch base at pos inside the read's fragment window; -1 when none.
int matchOffsetAt(const Read& r, Locus pos) {
    Locus lo = r.start, hi = r.end;
    fragmentWindow(r, lo, hi);
    if (pos < lo || pos >= hi) return -1;
    Read::AlignIter it;
    // The offset follows from the distance into the block: a block starting at reference 500 and
    // read offset 20 puts position 507 at offset 27.
    r.initAlignIter(it, pos, pos + 1, Read::SNP);
    while (r.nextAlignBlock(it))
        if (it.refBlockStart <= pos && pos < it.refPos) return it.readBlockStart + (int)(pos - it.refBlockStart);
    return -1;
}

bool isACGT(char c) { return c == 'A' || c == 'C' || c == 'G' || c == 'T'; }

int roundPL(double l) {
    // NaN and minus infinity both end as INT_MAX, the worst PL. The range tests come before the
    // cast because converting an out-of-range double to int is undefined. A likelihood of -3.04
    // gives 30.
    double v = std::round(-10.0 * l);
    if (std::isnan(v) || v >= 2147483647.0) return INT_MAX;
    if (v <= -2147483648.0) return INT_MIN;
    return (int)v;
}

}  // namespace

int bestAllele(const std::vector<Allele>& alts, const double* row, double* margin) {
    return bestOf(alts, row, margin, false);
}

void bestTwoAlleles(const double* row, int n, double tolerance, int& best, int& second,
                    const std::vector<Allele>* alts) {
    best = second = -1;
    // With tolerance 0.1, a row of -1.0, -0.95, -3.0 gives best 0 and second 1, because -0.95 does
    // not exceed -1.0 by more than the tolerance.
    for (int i = 0; i < n; ++i) {
        if (alts && i > 0 && (*alts)[(size_t)i - 1].len == 0) continue;
        if (best < 0 || row[i] > row[best] + tolerance) {
            second = best;
            best = i;
        } else if (second < 0 || row[i] > row[second] + tolerance) {
            second = i;
        }
    }
}

int bestKeptAllele(const std::vector<Allele>& alts, const double* row, double* margin) {
    return bestOf(alts, row, margin, true);
}

bool isUncoveredRow(const double* row) { return std::isnan(row[0]) && !std::signbit(row[0]); }

// ---- AnnotationContext ---------------------------------------------------------------------

const char* AnnotationContext::contigName() const {
    return contig && contig->shard.contig ? contig->shard.contig : "";
}

int AnnotationContext::readColumn(const Read* r) const {
    if (!r->readGroup || !sampleColumn) return -1;
    // The read group gives the sample's index, and sampleColumn turns that index into a VCF
    // column.
    int si = r->readGroup->sampleIndex;
    if (si < 0 || (size_t)si >= sampleColumn->size()) return -1;
    return (*sampleColumn)[si];
}

void AnnotationContext::setSite(VCFRecord& rec) const {
    rec.CHROM = contigName();
    rec.pos = (int32_t)pos;
    // end is one past the last REF base: pos 100 with a REF of length 3 gives 103.
    rec.end = (int32_t)pos + ref->len;
    rec.REF = *ref;
    rec.ALT.clear();
    // setGenotypes numbers the alleles by the same length test, so its GT numbers match this ALT
    // list.
    for (const Allele& a : *alts)
        if (a.len > 0) rec.ALT.push_back(a);
    rec.QUAL = qual;
    if (variantType & 8) rec.addInfo("SVTYPE", "%s", "BND");
}

void AnnotationContext::setGenotypes(VCFRecord& rec) {
    const size_t ns = sampleNames ? sampleNames->size() : 0;
    const int nalt = (int)alts->size();
    calledGenotypes.assign(ns, std::vector<int>());
    // Kept alleles' compact numbers: REF 0, then the kept ALT entries in order.
    std::vector<int> compact(nalt + 1, -1);
    // With ALT lengths 1, 0, 1 the table becomes 0, 1, -1, 2.
    compact[0] = 0;
    for (int a = 0, k = 1; a < nalt; ++a)
        if ((*alts)[a].len > 0) compact[a + 1] = k++;
    // The sums are 64 bits wide: a PL clamped at the int limits must not wrap them.
    int64_t gqCount = 0, gqSum = 0;
    // A difference of two clamped PLs can come close to 2^32, and its square would not fit a
    // signed 64-bit sum.
    __int128 gqSumSq = 0;
    std::vector<int> pls;
    std::string text;
    auto noCall = [&](const std::string& name, int ploidy) {
        text.clear();
        // Ploidy 2 gives ./. and a ploidy below 1 still gives one dot.
        for (int i = 0; i < std::max(ploidy, 1); ++i) text += i ? "/." : ".";
        rec.addFormat(name, "GT", "%s", text.c_str());
    };
    for (size_t s = 0; s < ns && genotypes && s < genotypes->size(); ++s) {
        const std::string& name = (*sampleNames)[s];
        GenotypeLikelihoods& G = (*genotypes)[s];
        std::vector<double>& L = G.gl;
        const int P = G.ploidy;
        if (L.empty() || P < 1) {
            noCall(name, P);
            continue;
        }
        int best = INT_MAX, second = INT_MAX;
        int64_t sum = 0, count = 0;
        pls.clear();
        size_t k = 0;
        // gi and k move in step through the genotype order, so k also advances past genotypes that
        // are skipped for holding a dropped ALT.
        for (GenotypeIndex gi(nalt, P); gi.valid() && k < L.size(); ++gi, ++k) {
            bool dropped = false;
            for (int a = 1; a <= nalt && !dropped; ++a)
                if (gi.counts[a] > 0 && compact[a] < 0) dropped = true;
            if (dropped) continue;
            int pl = roundPL(L[k]);
            // PLs 30, 0, 50 end with best 0, second 30 and the middle genotype called. On a tie
            // the earlier genotype stays called and second equals best, which makes the GQ
            // difference 0.
            if (pl < best) {
                second = best;
                best = pl;
                calledGenotypes[s] = gi.counts;
            } else if (pl < second) {
                second = pl;
            }
            pls.push_back(pl);
            sum += pl;
            ++count;
        }
        // When genotypes were skipped, the best of the rest need not be near 0, so the sum is
        // taken relative to it: three kept PLs of 20 give 60 - 3 * 20 = 0, which counts as no
        // information.
        if ((size_t)count < L.size()) sum -= count * (int64_t)best;
        const bool informative = sum > 0;
        if (!informative && variantType != 0) {
            // The empty list also makes the depth pass below skip this sample, so it gets neither
            // AD nor DP.
            L.clear();
            calledGenotypes[s].clear();
            noCall(name, P);
            continue;
        }
        // PL grows with the number of genotypes, so more than 100 kept ones are written only for
        // diploid samples that have reads or a pileup. Subtracting best makes the called
        // genotype's PL 0.
        if (informative && variantType != 0 && (count <= 100 || (P == 2 && (pileup || reads)))) {
            for (int pl : pls) rec.addFormat(name, "PL", "%lld", (long long)((int64_t)pl - best));
        }
        text.clear();
        const std::vector<int>& called = calledGenotypes[s];
        // Copy counts become text in ascending allele order: counts 1, 0, 0, 1 with compact
        // numbers 0, 1, -1, 2 give 0/2.
        for (int a = 0; a <= nalt && a < (int)called.size(); ++a) {
            if (compact[a] < 0) continue;
            for (int c = 0; c < called[a]; ++c) {
                if (!text.empty()) text += '/';
                text += std::to_string(compact[a]);
            }
        }
        if (text.empty()) text.push_back('.');
        rec.addFormat(name, "GT", "%s", text.c_str());
        if (informative && variantType != 0) {
            int64_t gq = (int64_t)second - best;
            // Only the written value is capped at 99; the mean and deviation use the uncapped
            // difference.
            rec.addFormat(name, "GQ", "%d", (int)std::min<int64_t>(gq, 99));
            ++gqCount;
            gqSum += gq;
            gqSumSq += (__int128)gq * gq;
        }
    }
    if (gqCount > 0) {
        gqMean = (double)gqSum / (double)gqCount;
        // Sum of squares minus sum times mean, exactly: (m * sumSq - sum^2) / m.
        const __int128 spread = (__int128)gqCount * gqSumSq - (__int128)gqSum * gqSum;
        // GQs 10 and 20 give a spread of 2 * 500 - 30 * 30 = 100 and a deviation of sqrt(100 / 2 /
        // 1), about 7.07. A single sample has no deviation.
        gqStdDev = gqCount > 1 ? std::sqrt((double)spread / (double)gqCount / (double)(gqCount - 1)) : NAN;
    } else {
        gqMean = gqStdDev = NAN;
    }

    // Allele depths and depth per sample.
    std::vector<int> ad(nalt + 1);
    int baseAllele[256];
    if (!reads && pileup) {
        // Without a read list, a base is matched to an allele by the allele's first base. -1 marks
        // bases of no kept allele; A, C, G or T among them still add to DP but not to AD.
        std::fill(baseAllele, baseAllele + 256, -1);
        baseAllele[(unsigned char)ref->bases[0]] = 0;
        for (int a = 0; a < nalt; ++a)
            if ((*alts)[a].len > 0) baseAllele[(unsigned char)(*alts)[a].bases[0]] = a + 1;
    }
    for (size_t s = 0; s < ns && genotypes && s < genotypes->size(); ++s) {
        const GenotypeLikelihoods& G = (*genotypes)[s];
        if (G.gl.empty()) continue;
        const std::string& name = (*sampleNames)[s];
        // Reads carry their sample as the read group's index, which sampleIndex supplies for s;
        // without it the two numberings are taken as equal.
        const int want = sampleIndex ? (*sampleIndex)[s] : (int)s;
        auto ofSample = [&](const Read* r) { return r->readGroup && r->readGroup->sampleIndex == want; };
        std::fill(ad.begin(), ad.end(), 0);
        int dp = 0;
        if (reads) {
            const size_t cols = (size_t)nalt + 1;
            for (size_t i = 0; i < reads->size(); ++i) {
                const Read* r = (*reads)[i].read;
                if (!ofSample(r)) continue;
                const double* row = readLikelihoods ? readLikelihoods + i * cols : nullptr;
                double margin = 0;
                int a = row ? bestKeptAllele(*alts, row, &margin) : -1;
                // A read whose best kept allele leads the runner-up by 0.2 or less is ambiguous
                // and adds to no allele's depth.
                bool confident = a >= 0 && margin > 0.2;
                // What DP counts depends on the input. With a pileup, non-diploid samples count
                // reads showing A, C, G or T at the site, and diploid samples count each of their
                // reads in the list. Without a pileup only confident reads count, so DP equals the
                // sum of AD.
                if (pileup && G.ploidy != 2) {
                    int off = matchOffsetAt(*r, pos);
                    Read* rr = const_cast<Read*>(r);
                    if (off >= 0 && isACGT(rr->getBases()[off])) ++dp;
                    if (confident) ++ad[a];
                } else {
                    if (pileup) ++dp;
                    if (confident) {
                        ++ad[a];
                        if (!pileup) ++dp;
                    }
                }
            }
        } else if (pileup) {
            for (Read* r : *pileup) {
                if (!ofSample(r) || r->start > pos || r->end <= pos) continue;
                // A read with no aligned base here, or with the site outside its fragment window,
                // adds to neither count.
                int off = matchOffsetAt(*r, pos);
                if (off < 0) continue;
                char b = r->getBases()[off];
                int a = baseAllele[(unsigned char)b];
                if (a >= 0) ++ad[a];
                if (isACGT(b)) ++dp;
            }
        } else {
            // With neither reads nor a pileup there are no depths to count. Only a PGT already in
            // the record is adjusted: two copies of one kept ALT put it on both haplotypes, so the
            // value is replaced by 1|1.
            const std::vector<std::string>& pgt = rec.getFormat(name, "PGT");
            const std::vector<int>& called = calledGenotypes[s];
            if (!pgt.empty() && G.ploidy == 2 && !called.empty() && called[0] == 0) {
                for (int a = 1; a <= nalt; ++a)
                    if (compact[a] > 0 && called[a] == 2) {
                        rec.samples[name]["PGT"] = {"1|1"};
                        break;
                    }
            }
            continue;
        }
        // AD gets one value per kept allele, REF first, in the order of the ALT column.
        if (variantType != 0)
            for (int a = 0; a <= nalt; ++a)
                if (compact[a] >= 0) rec.addFormat(name, "AD", "%d", ad[a]);
        rec.addFormat(name, "DP", "%d", dp);
    }
}
