/*
 * Finds the loci of a region where the tumour shows evidence the normal does not, in two
 * alternative ways. In the weighted scan, lociCalcSingleRead1 adds each read to per-locus tumour
 * and normal evidence, and decideActiveLoci then sets a reject bit on the loci that fail. In the
 * three-pass scan, ThreePassScan::run counts the tumour, scores it at the observed allele
 * fraction, then checks the normal, each stage visiting just the survivors of the one before. Both
 * take their read limits from readCountingWindow and the sample from isTumorRead. A locus that
 * ends without a reject bit is active, and the printing functions follow the same decisions for
 * debugging.
 */
#include "algo/zadu/tn_scan.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "algo/annotator/read_annotators.h"
#include "algo/zadu/tn_debug_bits.h"
#include "base/math_tables.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

// A read without a read group is not the tumour's, so both scans count it on the normal side.
bool isTumorRead(const Read* r, int tumorSampleIndex) {
    return r->readGroup && r->readGroup->sampleIndex == tumorSampleIndex;
}

// Unlinks the pointers from the list without freeing the reads. MAPQ 20 and length 30 are
// themselves kept.
void dropLowQualityReads(std::list<Read*>& reads) {
    reads.remove_if([](const Read* r) { return r->mapq < 20 || r->length < 30; });
}

// Gives the half-open range [start, end) of the read that may be counted. It can come out empty,
// so callers test start >= end before walking the read.
void readCountingWindow(const Read* r, Locus& start, Locus& end) {
    start = r->start;
    end = r->end;
    // Short fragments: the part of a read beyond its mate's end is adapter.
    if (r->isize == 0 || r->isize > 100) return;
    // The mate's position and strand are used below, so the pair must have both ends mapped, and
    // the next test also wants them on opposite strands.
    if ((r->flag & (BAM_FPAIRED | BAM_FUNMAP | BAM_FMUNMAP)) != BAM_FPAIRED) return;
    if (((r->flag & BAM_FREVERSE) != 0) == ((r->flag & BAM_FMREVERSE) != 0)) return;
    // A reverse read loses the part left of its mate's start: a read at 100 to 200 with mpos 120
    // is counted from 120. A large negative isize also gets here, but the max leaves start alone
    // when the mate begins further left.
    if (r->flag & BAM_FREVERSE) {
        if ((uint64_t)r->end > (uint64_t)r->mpos + 1) start = std::max(start, r->mpos);
    } else if ((int64_t)r->start <= (int64_t)r->mpos + r->isize) {
        // A forward read is cut at the fragment length: start 1000, end 1100 and isize 80 give an
        // end of 1080.
        end = std::min<Locus>(end, r->start + (Locus)std::abs(r->isize));
    }
}

// The factorials are log10 of alt! * ref! / (depth + 1)!, the integral of f^alt * (1 - f)^ref over
// all fractions f, so no fraction has to be estimated. Three ALT of quality 30 at depth 10 give 9
// + log10(3! * 7! / 11!) = 9 - 3.12 = 5.88. altCount must not exceed depth, as the difference is a
// factorial's argument.
double weightedTumorLod(const LocusEvidence& t) {
    return t.altQualSum / 10.0 + log10Factorial(t.altCount) + log10Factorial(t.depth - t.altCount) -
           log10Factorial(t.depth + 1);
}

// Adds to the evidence without clearing it, so the caller supplies zeroed vectors of at least to -
// from entries; ref[0] is the base at from.
void lociCalcSingleRead1(Locus from, Locus to, const char* ref, const std::list<Read*>& reads, int tumorSampleIndex,
                         std::vector<LocusEvidence>& tumor, std::vector<LocusEvidence>& normal) {
    for (const Read* r : reads) {
        std::vector<LocusEvidence>& ev = isTumorRead(r, tumorSampleIndex) ? tumor : normal;
        Locus ws, we;
        readCountingWindow(r, ws, we);
        if (ws >= we) continue;
        const char* bases = const_cast<Read*>(r)->getBases();
        const uint8_t* quals = r->quals;
        Read::AlignIter it;
        r->initAlignIter(it, ws, we, Read::SNP | Read::INS | Read::DEL);
        while (r->nextAlignBlock(it)) {
            const Locus s = it.refBlockStart, e = it.refPos;
            // A block starting exactly at to is still looked at, because an indel there has its
            // anchor at to - 1, inside the window.
            if (s > to) break;
            if (e <= from && it.type != Read::INS) continue;
            const bool afterMatch = it.prevType == Read::SNP;
            if (it.type == Read::DEL || it.type == Read::INS) {
                const int L = it.type == Read::DEL ? (int)(e - s) : it.readPos - it.readBlockStart;
                // The weight stands in for a base quality and grows with the indel: 30 for one
                // base, 50 for three.
                const int w = 10 * L + 20;
                // The indel is counted at its anchor base, whose depth its own match block counts.
                if (s > from && s - 1 < to && afterMatch) {
                    ++ev[s - 1 - from].altCount;
                    ev[s - 1 - from].altQualSum += w;
                }
                // Deleted positions have no match block, so their depth is added here together
                // with the ALT. A 2-base deletion at s gives weight 40 to its anchor s - 1 and to
                // s and s + 1, with depth added just for the last two.
                if (it.type == Read::DEL)
                    for (Locus p = std::max(s, from); p < std::min(e, to); ++p) {
                        LocusEvidence& x = ev[p - from];
                        ++x.depth;
                        ++x.altCount;
                        x.altQualSum += w;
                    }
                continue;
            }
            if (it.type != Read::SNP) continue;
            for (Locus p = std::max(s, from); p < std::min(e, to); ++p) {
                const int off = it.readBlockStart + (int)(p - s);
                const int q = quals[off];
                const bool diff = bases[off] != ref[p - from];
                LocusEvidence& x = ev[p - from];
                // Depth is counted before the quality tests, so a mismatch of quality 6 or less
                // still adds depth and weighs on the reference side of the LOD.
                ++x.depth;
                const bool last = p + 1 == e, first = p == s;
                // The indel branch already credits this anchor base. Counting a mismatch here too
                // would give one read two ALT at a depth of one.
                if (last && (it.nextType == Read::INS || it.nextType == Read::DEL)) continue;
                // The base beside a soft clip counts as ALT with weight 30 even when it matches
                // the reference, provided it and the first clipped base both exceed quality 6. The
                // type test comes first so that quals[off + 1] is read just where a clipped base
                // follows.
                if (last && it.nextType == Read::SOFTCLIP && q > 6 && quals[off + 1] > 6) {
                    ++x.altCount;
                    x.altQualSum += 30;
                    continue;
                }
                // The same rule at the left end of a block, looking at the clipped base before it.
                // If that base is poor, a mismatch counts with its own quality. A one-base block
                // clipped on both sides never counts twice, since each branch ends with continue.
                if (first && it.prevType == Read::SOFTCLIP) {
                    if (q <= 6) continue;
                    if (quals[off - 1] > 6) {
                        ++x.altCount;
                        x.altQualSum += 30;
                    } else if (diff) {
                        ++x.altCount;
                        x.altQualSum += q;
                    }
                    continue;
                }
                if (diff && q > 6) {
                    ++x.altCount;
                    x.altQualSum += q;
                }
            }
        }
    }
}

// Lists what one read shows at one locus, walking the blocks as lociCalcSingleRead1 does, with N
// for evidence against the reference and R for a match. No quality threshold applies, so the
// printed quality tells whether the scan would have counted the base.
void dumpPileupForRead(const char* ref, Locus from, Locus to, const Read* r, Locus locus) {
    Locus ws, we;
    readCountingWindow(r, ws, we);
    if (ws >= we) return;
    const char* bases = const_cast<Read*>(r)->getBases();
    const uint8_t* quals = r->quals;
    auto line = [&](char base, int q, char mark) { std::fprintf(stderr, "%s %d %c %d %c\n", r->name, (int)r->mapq, base, q, mark); };
    Read::AlignIter it;
    r->initAlignIter(it, ws, we, Read::SNP | Read::INS | Read::DEL);
    while (r->nextAlignBlock(it)) {
        const Locus s = it.refBlockStart, e = it.refPos;
        if (s > to) break;
        if (it.type == Read::INS || it.type == Read::DEL) {
            // An indel right after the locus shows as its anchor base.
            if (s == locus + 1 && it.prevType == Read::SNP && it.readBlockStart > 0)
                line(bases[it.readBlockStart - 1], quals[it.readBlockStart - 1], 'N');
            // A deleted locus has no read base or quality, so a fixed letter and number are
            // printed.
            if (it.type == Read::DEL && s <= locus && locus < e) line('D', 16, 'N');
            continue;
        }
        if (it.type != Read::SNP || locus < s || locus >= e || locus < from || locus >= to) continue;
        const int off = it.readBlockStart + (int)(locus - s);
        const bool last = locus + 1 == e, first = locus == s;
        // The indel block prints this anchor base, so listing it here as well would show the read
        // twice.
        if (last && (it.nextType == Read::INS || it.nextType == Read::DEL)) continue;
        const bool byClip = (first && it.prevType == Read::SOFTCLIP) || (last && it.nextType == Read::SOFTCLIP);
        line(bases[off], quals[off], byClip || bases[off] != ref[locus - from] ? 'N' : 'R');
    }
}

// True at the first event covering v whose AF is strictly above maxAf; af is written just in that
// case. An event without AF counts as 0.
bool germlineAfAbove(VCFCache* germline, Locus v, double maxAf, double& af) {
    std::vector<const VCFCache::Event*> events;
    germline->getEvents(v, v + 1, events);
    for (const VCFCache::Event* e : events) {
        if (!(e->pos <= v && v < e->end)) continue;
        double value = 0.0;
        // The key length is compared too, otherwise a longer key beginning with AF would match.
        // strtod stops at a comma, so a list such as 0.001,0.2 is judged by its first value,
        // 0.001.
        for (VCFCache::FieldIterator it(e, -1); it.index >= 0; it.next())
            if (it.keyLength == 2 && std::strncmp(it.key, "AF", 2) == 0 && it.value) {
                value = std::strtod(it.value, nullptr);
                break;
            }
        if (value > maxAf) {
            af = value;
            return true;
        }
    }
    return false;
}

// Tests run in a fixed order and the first failure ends the locus, so at most one reject bit is
// added and the database lookups are left to loci that passed the tumour test. Bits are or-ed in
// because locusCode already carries LOCUS_DEBUG_LINES. tumor and normal need an entry for each
// entry of locusCode.
void decideActiveLoci(Locus from, const TnRegionSettings& s, bool haveNormal, const std::vector<LocusEvidence>& tumor,
                      const std::vector<LocusEvidence>& normal, const TnScanResources& res,
                      std::vector<int32_t>& locusCode) {
    std::vector<const VCFCache::Event*> events;
    for (size_t i = 0; i < locusCode.size(); ++i) {
        const LocusEvidence& T = tumor[i];
        const LocusEvidence& N = normal[i];
        const Locus v = from + (Locus)i;
        const bool dbg = locusCode[i] & LOCUS_DEBUG_LINES;
        int32_t& code = locusCode[i];
        if (T.depth == 0) {
            code |= LOCUS_NO_TUMOR;
            continue;
        }
        const double lod = weightedTumorLod(T);
        if (dbg)
            std::fprintf(stderr, "At locus %d tumorAltCount=%d tumorRefCount=%d tumorQualSum=%d tumorLOD=%.6f\n",
                         (int)v + 1, T.altCount, T.depth - T.altCount, T.altQualSum, lod);
        if (lod < (double)s.minInitTumorLod) {
            if (dbg)
                std::fprintf(stderr, "Locus %d is not active due to tumorLod(%.6f) < %.6f\n", (int)v + 1, lod,
                             (double)s.minInitTumorLod);
            code |= LOCUS_LOW_TUMOR_LOD;
            continue;
        }
        if (haveNormal) {
            if (dbg) std::fprintf(stderr, "At locus %d normalAltCount=%d normalQualSum=%d\n", (int)v + 1, N.altCount, N.altQualSum);
            // Both conditions must hold. At depth 10, four ALT of quality 30 sum to 120 and reject
            // the locus, while four of quality 20 sum to 80 and do not.
            if (N.altCount > 0.3 * N.depth && N.altQualSum > 100) {
                if (dbg)
                    std::fprintf(stderr, "Locus %d is not active due to normalAltCount(%d) > %.6f && normalQualSum %d > %d\n",
                                 (int)v + 1, N.altCount, 0.3 * N.depth, N.altQualSum, 100);
                code |= LOCUS_NORMAL_EVIDENCE;
                continue;
            }
        } else if (res.germline) {
            // The germline resource is consulted only without a normal, which would otherwise
            // answer the same question from the reads.
            double af = 0;
            if (germlineAfAbove(res.germline, v, s.maxGermlineAf, af)) {
                if (dbg)
                    std::fprintf(stderr, "Locus %d is not active due to germline af %.6f > %.6f \n", (int)v + 1, af,
                                 s.maxGermlineAf);
                code |= LOCUS_GERMLINE;
                continue;
            }
        }
        if (!s.callPonSites) {
            bool pon = false;
            // One event at the locus in one panel is enough; its alleles are not compared with the
            // reads.
            for (VCFCache* c : res.pons) {
                events.clear();
                c->getEvents(v, v + 1, events);
                if (!events.empty()) {
                    pon = true;
                    break;
                }
            }
            if (pon) {
                if (dbg) std::fprintf(stderr, "Locus %d is not active due to pon\n", (int)v + 1);
                code |= LOCUS_PON;
                continue;
            }
        }
        if (dbg) std::fprintf(stderr, "Locus %d is active\n", (int)v + 1);
    }
}

// ---- three-pass scan ----------------------------------------------------------------------------

ThreePassTerms threePassTerms(double f) {
    // Per-base log10 likelihoods at error rate e. For a reference base, fraction f gives (1 - f)(1
    // - e) + f * e / 3, and normalRefHet is that formula at f = 0.5, about 0.4997. The error rate
    // keeps the logarithms finite at f = 0 and f = 1.
    const double e = 0.001;
    ThreePassTerms t;
    t.tumorRef0 = std::log10(1 - e);
    t.tumorRefF = std::log10((1 - f) * (1 - e) + f * e / 3);
    t.tumorAlt0 = std::log10(e / 3);
    t.tumorAltF = std::log10((1 - f) * (1 - e) / 3 + f * (1 - e));
    t.normalRef = std::log10(1 - e);
    t.normalRefHet = std::log10((1 - e) / 2 + e / 6);
    t.normalAlt = std::log10(e / 3);
    t.normalAltHet = std::log10(2 * (1 - e) / 3);
    return t;
}

namespace {
enum Observation { OBS_NONE = 0, OBS_REF = 1, OBS_ALT = 2 };

bool isEdge(int type) { return type == Read::INS || type == Read::DEL || type == Read::SOFTCLIP; }
}  // namespace

// Classifies each covered position of a read and hands it to f. All three passes go through here,
// so a base has the same kind in each of them. The window is clamped to [from, to) first, which
// lets the callbacks index stats by p - from unchecked.
template <class F>
void ThreePassScan::walkObservations(const Read* r, F&& f) const {
    Locus ws, we;
    readCountingWindow(r, ws, we);
    ws = std::max(ws, from);
    we = std::min(we, to);
    if (ws >= we) return;
    const char* bases = const_cast<Read*>(r)->getBases();
    const uint8_t* quals = r->quals;
    const int minQ = s->scanMinBaseQual;
    Read::AlignIter it;
    // Insertions are not requested as blocks; they show through the prevType and nextType of the
    // neighbouring match blocks.
    r->initAlignIter(it, ws, we, Read::SNP | Read::DEL);
    while (r->nextAlignBlock(it)) {
        const Locus a = it.refBlockStart, b = it.refPos;
        if (it.type == Read::DEL) {
            // A deletion counts as quality 30.
            const int kind = minQ <= 29 ? OBS_ALT : OBS_NONE;
            for (Locus p = std::max(a, ws); p < std::min(b, we); ++p) f(p, kind, 'D', 30);
            continue;
        }
        for (Locus p = std::max(a, ws); p < std::min(b, we); ++p) {
            const int off = it.readBlockStart + (int)(p - a);
            const int q = quals[off];
            // A poor base is still reported, as OBS_NONE, because the passes add it to the depth.
            if (q <= minQ) {
                f(p, OBS_NONE, bases[off], q);
                continue;
            }
            // A matching base is ALT too when it touches an indel or soft clip, so the evidence
            // lands on the bases flanking the event.
            const bool alt = bases[off] != ref[p - from] || (p == a && isEdge(it.prevType)) ||
                             (p + 1 == b && isEdge(it.nextType));
            f(p, alt ? OBS_ALT : OBS_REF, bases[off], q);
        }
    }
}

// Collects the loci whose code is still 0, with a running count in prefix. Codes {0, 4, 0} from
// 100 to 103 give the list {100, 102, 103} and prefix {0, 1, 1, 2}. The closing entry is to, not a
// candidate, hence the k + 1 < size() loops elsewhere.
void ThreePassScan::buildList(std::vector<uint32_t>& list, std::vector<int32_t>& prefix) {
    const size_t n = locusCode.size();
    list.clear();
    prefix.assign(n + 1, 0);
    for (size_t i = 0; i < n; ++i) {
        const bool c = locusCode[i] == 0;
        prefix[i + 1] = prefix[i] + (c ? 1 : 0);
        if (c) list.push_back(from + (uint32_t)i);
    }
    list.push_back(to);
}

// The order is fixed: each pass needs the fractions or the candidate list made by the step before
// it. debugFlags must be filled beforehand and may be shorter than the window. The reference and
// settings are held by pointer, so they must stay valid throughout the run. An empty or reversed
// range gives no loci.
void ThreePassScan::run(Locus f, Locus t, const char* r, const std::list<Read*>& reads, int tumorSampleIndex,
                        const TnRegionSettings& settings) {
    from = f;
    to = t;
    ref = r;
    s = &settings;
    const size_t n = t > f ? t - f : 0;
    stats.assign(n, LocusStats());
    locusCode.assign(n, 0);
    // The debug bits are stored one place up, so tests on flags shift their mask as well.
    for (size_t i = 0; i < n && i < debugFlags.size(); ++i) stats[i].flags = (debugFlags[i] & 0xffff) << 1;
    pass1(reads, tumorSampleIndex);
    selectCandidateLoci();
    pass2(reads, tumorSampleIndex);
    checkTumorLod();
    // Without the normal check, the loci that pass the tumour LOD stay active as they are.
    if (!s->ignoreNormalLodLoci) {
        pass3(reads, tumorSampleIndex);
        checkNormal();
    }
}

void ThreePassScan::pass1(const std::list<Read*>& reads, int tumorSampleIndex) {
    for (const Read* r : reads) {
        if (!isTumorRead(r, tumorSampleIndex) || r->mapq < s->scanMinMapQual) continue;
        walkObservations(r, [&](Locus p, int kind, char base, int q) {
            LocusStats& x = stats[p - from];
            if (x.flags & (TN_DEBUG_SCAN_DUMP << 1)) printObservation(1, r, kind, base, q, true);
            ++x.depth;
            if (kind == OBS_REF) ++x.refCount;
            if (kind == OBS_ALT) ++x.altCount;
        });
    }
}

// The allele fraction leaves out bases of poor quality: 2 ALT and 38 REF give 0.05 whatever the
// depth. The zero test before the division also covers loci seen only through such bases. A
// reference letter other than capital A, C, G or T is refused first.
void ThreePassScan::selectCandidateLoci() {
    for (size_t i = 0; i < locusCode.size(); ++i) {
        const char b = ref[i];
        LocusStats& x = stats[i];
        if (b != 'A' && b != 'C' && b != 'G' && b != 'T') {
            locusCode[i] |= LOCUS3_BAD_REF;
        } else if (x.refCount + x.altCount == 0) {
            locusCode[i] |= LOCUS3_NO_TUMOR;
        } else {
            x.tumorAF = (double)x.altCount / (x.refCount + x.altCount);
            if (x.tumorAF < (double)s->minTumorAlleleFrac) locusCode[i] |= LOCUS3_LOW_AF;
        }
    }
    buildList(candidates1, prefix1);
}

namespace {
// Whether [a, b) of the window holds a position counted in prefix.
bool spanHasCandidate(const std::vector<int32_t>& prefix, Locus from, Locus to, Locus a, Locus b) {
    // Two lookups answer for a whole span, so reads far from any candidate are skipped without
    // walking their alignment. With prefix {0, 1, 1, 2} from 100, the span [101, 102) compares 1
    // with 1 and holds none.
    a = std::max(a, from);
    b = std::min(b, to);
    return a < b && prefix[b - from] != prefix[a - from];
}
bool isCandidate(const std::vector<int32_t>& prefix, size_t i) { return prefix[i + 1] != prefix[i]; }
}  // namespace

void ThreePassScan::pass2(const std::list<Read*>& reads, int tumorSampleIndex) {
    // The terms depend on the locus's allele fraction only: once per candidate, not per read.
    if (candidateTerms.size() < stats.size()) candidateTerms.resize(stats.size());
    // candidateTerms is not cleared between runs, so entries of other loci may be stale; the
    // isCandidate test below keeps them from being read.
    for (size_t k = 0; k + 1 < candidates1.size(); ++k) {
        const size_t i = candidates1[k] - from;
        candidateTerms[i] = threePassTerms(stats[i].tumorAF);
    }
    for (const Read* r : reads) {
        // The same read filter as in pass1, so the likelihoods rest on the very observations that
        // gave the allele fraction.
        if (!isTumorRead(r, tumorSampleIndex) || r->mapq < s->scanMinMapQual) continue;
        if (!spanHasCandidate(prefix1, from, to, r->start, r->end)) continue;
        walkObservations(r, [&](Locus p, int kind, char base, int q) {
            const size_t i = p - from;
            if (!isCandidate(prefix1, i)) return;
            LocusStats& x = stats[i];
            if (x.flags & (TN_DEBUG_SCAN_DUMP << 1)) printObservation(2, r, kind, base, q, false);
            if (kind == OBS_NONE) return;
            const ThreePassTerms& t = candidateTerms[i];
            // Logs are summed, which treats the reads as independent: one total for no variant,
            // one for a variant at the observed fraction.
            x.tumorLogL0 += kind == OBS_REF ? t.tumorRef0 : t.tumorAlt0;
            x.tumorLogLAF += kind == OBS_REF ? t.tumorRefF : t.tumorAltF;
        });
    }
}

void ThreePassScan::checkTumorLod() {
    for (size_t k = 0; k + 1 < candidates1.size(); ++k) {
        const size_t i = candidates1[k] - from;
        if (locusCode[i] != 0) continue;
        LocusStats& x = stats[i];
        x.tumorLod = x.tumorLogLAF - x.tumorLogL0;
        // The LOD must be strictly above the minimum; written as a negation, the test also rejects
        // a NaN.
        if (!(x.tumorLod > (double)s->minInitTumorLod)) locusCode[i] = LOCUS3_LOW_LOD;
    }
    buildList(candidates2, prefix2);
}

// Takes the reads that are not the tumour's and applies no MAPQ minimum. The fraction passed to
// threePassTerms does not matter, as the normal's terms do not depend on it.
void ThreePassScan::pass3(const std::list<Read*>& reads, int tumorSampleIndex) {
    const ThreePassTerms t = threePassTerms(0);
    for (const Read* r : reads) {
        if (isTumorRead(r, tumorSampleIndex)) continue;
        if (!spanHasCandidate(prefix2, from, to, r->start, r->end)) continue;
        walkObservations(r, [&](Locus p, int kind, char base, int q) {
            const size_t i = p - from;
            if (!isCandidate(prefix2, i)) return;
            LocusStats& x = stats[i];
            if (x.flags & (TN_DEBUG_SCAN_DUMP << 1)) printObservation(3, r, kind, base, q, false);
            // Set for poor-quality bases too, so covered means a read reached the locus, not that
            // a base was counted.
            x.flags |= LocusStats::LOCUS_NORMAL_COVERED;
            // From here on depth holds tumour and normal together; the separate counts are what
            // the tests use.
            ++x.depth;
            if (kind == OBS_REF) {
                ++x.normalRefCount;
                x.normalLogLRef += t.normalRef;
                x.normalLogLHet += t.normalRefHet;
            } else if (kind == OBS_ALT) {
                ++x.normalAltCount;
                x.normalLogLRef += t.normalAlt;
                x.normalLogLHet += t.normalAltHet;
            }
        });
    }
}

void ThreePassScan::checkNormal() {
    for (size_t k = 0; k + 1 < candidates2.size(); ++k) {
        const size_t i = candidates2[k] - from;
        if (locusCode[i] != 0) continue;
        LocusStats& x = stats[i];
        double pv = 0;
        // pv stays 0 when the test is not run. The comparison below then holds for a limit of 0,
        // leaving the count alone to decide, and fails for a limit of 1 or more.
        if (s->maxFisherPvActive > 0 && s->maxFisherPvActive < 1) {
            static const int kLimit = 2000;
            // Reference counts come first, then ALT, tumour before normal in each pair. A high
            // p-value means the two samples have similar ALT shares, so the normal's ALT speaks
            // against a somatic change.
            int table[4] = {x.refCount, x.normalRefCount, x.altCount, x.normalAltCount};
            pv = fisherExactTest(&kLimit, table, true);
        }
        // Each clean reference base adds about 0.301, so with a minimum of 1.0 three bases (0.90)
        // are too few and four (1.20) suffice.
        x.normalLod = x.normalLogLRef - x.normalLogLHet;
        const bool altInNormal = x.normalAltCount >= s->maxNormalAltActive && pv >= s->maxFisherPvActive;
        // A locus no normal read reached has a LOD of 0 and would fail; the coverage flag spares
        // it, and haveNormalName switches the rejection off altogether.
        if ((x.normalLod <= s->minNormalLodActive || altInNormal) && s->haveNormalName &&
            (x.flags & LocusStats::LOCUS_NORMAL_COVERED))
            locusCode[i] |= LOCUS3_GERMLINE;
    }
}

// Reference bases are listed when withRef is set, which pass1 alone does, so the later passes do
// not repeat them.
void ThreePassScan::printObservation(int pass, const Read* r, int kind, char base, int q, bool withRef) const {
    // A deletion is listed whether it counts or not.
    const bool deletion = base == 'D';
    if (kind == OBS_ALT || deletion)
        std::fprintf(stderr, "lociCalcSingleRead%d %s %d %c %d N\n", pass, r->name, (int)r->mapq, base, q);
    else if (kind == OBS_REF && withRef)
        std::fprintf(stderr, "lociCalcSingleRead%d %s %d %c %d R\n", pass, r->name, (int)r->mapq, base, q);
}

// Prints stage by stage and stops at the one that rejected the locus, as the later figures were
// not computed for it. Positions are printed 1-based. When the normal check was skipped the
// coverage flag is unset, so the locus is reported as active without normal.
void ThreePassScan::printDecision(const char* contig, size_t i) const {
    const LocusStats& x = stats[i];
    const int32_t code = locusCode[i];
    if (code & (LOCUS3_BAD_REF | LOCUS3_LOW_AF | LOCUS3_NO_TUMOR)) return;
    const unsigned long pos = (unsigned long)(from + (Locus)i) + 1;
    std::fprintf(stderr, "At locus %s:%lu tumorRefCnt=%d tumorAltCnt=%d tumorf=%.6f tumorLOD=%.6f - %.6f=%.6f\n", contig,
                 pos, x.refCount, x.altCount, x.tumorAF, x.tumorLogLAF, x.tumorLogL0, x.tumorLod);
    if (code & LOCUS3_LOW_LOD) return;
    std::fprintf(stderr, "At locus %s:%lu normalRefCnt=%d normalAltCnt=%d normalLOD=%.6f - %.6f=%.6f\n", contig, pos,
                 x.normalRefCount, x.normalAltCount, x.normalLogLRef, x.normalLogLHet, x.normalLod);
    if (code & LOCUS3_GERMLINE) return;
    if (x.flags & LocusStats::LOCUS_NORMAL_COVERED)
        std::fprintf(stderr, "Locus %s:%lu is active after check normal.\n", contig, pos);
    else
        std::fprintf(stderr, "Locus %s:%lu is active without normal.\n", contig, pos);
}
