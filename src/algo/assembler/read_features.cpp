/*
 * Tallies the alleles that reads show at each position of a region, turns soft-clipped read ends
 * into further alleles by aligning them to the neighbouring reference, and picks the positions
 * that vary enough to matter. The site, clip-sequence and extension tables share one index, the
 * reference position minus the region start, so all steps must be given the same start and end.
 * Collection resets the site table, extension adds to it and selection reads the final counts;
 * running them in another order would lose the clip evidence. Aligned clips go through the same
 * tally as directly read alleles, so selection does not tell them apart.
 */
#include "algo/assembler/read_features.h"

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "algo/smithwaterman/sw_pairwise_alignment_with_alter_path.h"

// The map holds each allele's index in the vector, so the vector keeps first-seen order while
// lookup stays by text. A new allele starts at n and a repeated one grows by n.
void FeatureSite::addAllele(const std::string& allele, int n) {
    auto [it, added] = alleleIndex.emplace(allele, static_cast<int>(alleles.size()));
    if (added)
        alleles.push_back({allele, n});
    else
        alleles[static_cast<size_t>(it->second)].count += n;
    // Depth grows by one per call whatever n is: a clipped sequence carried by 3 reads adds 3 to
    // its allele's count but 1 to depth, so a count can exceed depth.
    ++depth;
}

// The binary search relies on extendOne having sorted reads with the same std::less order, which
// is also defined for pointers to unrelated objects.
bool SoftClipExtension::carries(const Read* r) const {
    return std::binary_search(reads.begin(), reads.end(), r, std::less<const Read*>());
}

bool featureClipUsable(const ReadClip& clip, Locus start, Locus end, int minClipLength, int minMapQual) {
    const Read* r = clip.read;
    // The null test must come first because the later tests read through r. The overlap is
    // half-open: a clip whose eloc equals start, or whose sloc equals end, is left out.
    return r != nullptr && clip.eoff - clip.soff >= minClipLength && r->mapq >= minMapQual &&
           !(r->extFlags & READ_EXT_BAD_MATE) && clip.sloc < end && clip.eloc > start;
}

// The result points either at the read's own qualities or into buffer, so it must not be used
// after buffer is refilled for another clip. The read itself is not changed.
const uint8_t* mateMergedQuals(const ReadClip& clip, std::vector<uint8_t>& buffer) {
    Read* read = clip.read;
    const uint8_t* quals = read->getQuals();
    if (clip.mate == nullptr || clip.overlapLength <= 0) return quals;
    buffer.assign(quals, quals + read->length);
    const char* bases = read->getBases();
    const ReadClip& mate = *clip.mate;
    const char* mateBases = mate.read->getBases();
    for (int j = 0; j < clip.overlapLength; ++j) {
        const int o = clip.soff + clip.mateOffset + j;
        const int mo = mate.soff + mate.mateOffset + j;
        if (o < 0 || o >= read->length || mo < 0 || mo >= mate.read->length) break;
        uint8_t& q = buffer[static_cast<size_t>(o)];
        // An agreeing base of quality 35 drops to 20 and one of 12 stays 12. With the default
        // minBaseQual of 15 the capped base still counts, while a disagreeing one, now 0, does
        // not.
        q = bases[o] == mateBases[mo] ? std::min<uint8_t>(q, 20) : 0;
    }
    return buffer.data();
}

// On success start < anchor < end, so callers can index their tables with anchor - start. A read
// aligned from the region start or earlier has no clipped bases inside the region and gives false.
bool leadingClipRun(const ReadClip& clip, const uint8_t* quals, Locus start, Locus end, int minBaseQual, int& from,
                    int& to, Locus& anchor) {
    const Read& r = *clip.read;
    // The anchor would be the region end, which has no site.
    if (r.start >= end) return false;
    const Locus a = std::min(end, r.start);
    const Locus lo = std::max(start, clip.sloc);
    if (lo >= a) return false;
    // Clipped bases are laid on the reference without gaps, so a distance in positions is also a
    // distance in read offsets. With soff 0, sloc 90, r.start 100 and start 95, the range is
    // offsets 5 to 10.
    const int y = std::max(0, clip.soff + static_cast<int>(lo - clip.sloc));
    const int z = std::min(r.length, clip.soff + static_cast<int>(a - clip.sloc));
    // The base next to the anchor must pass, otherwise there is no run; the scan then moves
    // outward and stops at the first low-quality base, so the run always touches the anchor.
    if (y >= z || quals[z - 1] <= minBaseQual) return false;
    int i = z - 1;
    while (i > y && quals[i - 1] > minBaseQual) --i;
    from = i;
    to = z;
    anchor = a;
    return true;
}

bool trailingClipRun(const ReadClip& clip, const uint8_t* quals, Locus start, Locus end, int minBaseQual, int& from,
                     int& to, Locus& anchor) {
    const Read& r = *clip.read;
    const Locus b = std::max(start, r.end);
    const Locus hi = std::min(end, clip.eloc);
    if (b >= hi) return false;
    // Offsets are counted back from the clip's end. With eoff 100, eloc 210, r.end 200 and end
    // 205, z is 90 and e is 95. When r.end lies before start, the anchor is start and the run
    // begins partway into the clip.
    const int z = std::max(0, clip.eoff - static_cast<int>(clip.eloc - b));
    const int e = std::min(r.length, clip.eoff - static_cast<int>(clip.eloc - hi));
    if (z >= e || quals[z] <= minBaseQual) return false;
    int j = z;
    while (j < e && quals[j] > minBaseQual) ++j;
    from = z;
    to = j;
    anchor = b;
    return true;
}

void collectFeatures(Locus start, Locus end, const std::vector<ReadClip>& clips, const char* ref,
                     std::vector<FeatureSite>& sites, std::vector<ClipSequenceSite>& clipSeqs, int minBaseQual,
                     bool extendSoftclip, int minClipLength, int minMapQual) {
    // An empty region returns before the outputs are touched; the test must precede the
    // subtraction, which would give a huge size if start were past end.
    if (start >= end) return;
    const size_t n = end - start;
    sites.clear();
    sites.resize(n);
    clipSeqs.assign(n, ClipSequenceSite());
    for (size_t i = 0; i < n; ++i) {
        sites[i].pos = static_cast<int>(start + i);
        sites[i].refBase = ref[i];
    }
    // Reused for all clips: quals may point into it, so everything that needs a clip's qualities
    // has to happen within that clip's iteration.
    std::vector<uint8_t> buffer;
    for (const ReadClip& clip : clips) {
        if (!featureClipUsable(clip, start, end, minClipLength, minMapQual)) continue;
        Read& read = *clip.read;
        const char* bases = read.getBases();
        const uint8_t* quals = mateMergedQuals(clip, buffer);
        int from = 0, to = 0;
        Locus anchor = 0;
        if (extendSoftclip && leadingClipRun(clip, quals, start, end, minBaseQual, from, to, anchor)) {
            std::string s(bases + from, bases + to);
            // Reversing puts the base nearest the anchor first, matching the reversed reference
            // used in extendSoftClips: bases ACG before the anchor are stored as GCA.
            std::reverse(s.begin(), s.end());
            clipSeqs[anchor - start].leading[s].push_back(&read);
        }
        walkReadAlleles(read, bases, quals, std::max(start, clip.sloc), std::min(end, clip.eloc), end, minBaseQual,
                        [&](int h, const std::string& text) { sites[(size_t)h - start].addRead(text); });
        if (extendSoftclip && trailingClipRun(clip, quals, start, end, minBaseQual, from, to, anchor))
            clipSeqs[anchor - start].trailing[std::string(bases + from, bases + to)].push_back(&read);
    }
}

void selectFeatures(const std::vector<FeatureSite>& sites, std::vector<FeatureSite>& features,
                    std::vector<FeatureSite>& singleFeatures, const FeatureGraphParam& param) {
    for (const FeatureSite& site : sites) {
        if (site.depth < param.minDepth) continue;
        FeatureSite kept;
        kept.pos = site.pos;
        kept.refBase = site.refBase;
        kept.depth = site.depth;
        for (const AlleleCount& a : site.alleles) {
            // A one-character allele, the reference base included, is held to the SNP limits; the
            // empty deletion allele and longer insertion alleles are held to the indel limits.
            const bool snp = a.allele.size() == 1;
            const int support = snp ? param.minSnpSupport : param.minIndelSupport;
            const double ratio = snp ? param.minSnpRatio : param.minIndelRatio;
            // Both limits must hold. With the defaults, depth 450 gives a ratio limit of 4.5, so 5
            // reads are needed although the support limit is 2.
            if (a.count >= support && (double)a.count >= (double)site.depth * ratio) kept.addAllele(a.allele, a.count);
        }
        if (kept.alleles.empty()) continue;
        if (kept.alleles.size() == 1) {
            const std::string& only = kept.alleles[0].allele;
            if (only.size() == 1 && only[0] == site.refBase) continue;
            singleFeatures.push_back(std::move(kept));
        } else {
            features.push_back(std::move(kept));
        }
    }
}

namespace {

// The per-base threshold passed to extendSoftClips is on this scale, so changing these scores
// changes which clips are accepted.
const SMITHWATERMAN::SWParameters kClipScores{25, -50, -110, -6};

// The alleles a clip alignment implies, walked in reference order from position p over the clip
// bases d. The elements come from the aligner's cigar, visited in the order `elements` gives.
// False when the walk is not a plain sequence of matches and indels inside the region.
bool walkClipAlignment(const std::vector<uint32_t>& elements, const std::string& d, int64_t p, Locus start,
                       Locus end, const char* ref, std::vector<FeatureAllele>& out, int64_t& endPos) {
    std::string text;
    int64_t h = -1;
    size_t c = 0;
    // h is the position of the allele being built, -1 while there is none. It is written out only
    // when the walk moves on, because a following insertion may still add bases to it.
    auto flush = [&] {
        if (h == -1) return true;
        if (h < (int64_t)start || h >= (int64_t)end) return false;
        out.push_back({static_cast<int>(h), text});
        return true;
    };
    for (uint32_t e : elements) {
        // The low four bits hold the operation and the rest the length: 0x32 is operation 2 with
        // length 3.
        const uint32_t op = e & 0xf;
        const size_t len = e >> 4;
        if (op == SMITHWATERMAN::CIGAR_I) {
            // An insertion that opens the walk has no allele to join, so it starts one from the
            // reference base before p. With p 100, ref base A at 99 and clip TTG aligned as 2I1M,
            // the result is ATT at 99 and G at 100. ref begins at start, so that base exists only
            // when p > start.
            if (h == -1) {
                if (p > (int64_t)start) {
                    h = p - 1;
                    text.assign(1, ref[p - 1 - (int64_t)start]);
                } else {
                    h = p;
                    text.clear();
                }
            }
            if (c + len > d.size()) return false;
            text.append(d, c, len);
            c += len;
        } else if (op == SMITHWATERMAN::CIGAR_M || op == SMITHWATERMAN::CIGAR_D) {
            for (size_t k = 0; k < len; ++k) {
                if (!flush()) return false;
                h = p;
                text.clear();
                if (op == SMITHWATERMAN::CIGAR_M) {
                    if (c >= d.size()) return false;
                    text.push_back(d[c++]);
                }
                ++p;
            }
        } else {
            return false;
        }
    }
    if (!flush() || c != d.size()) return false;
    endPos = p;
    return true;
}

void extendOne(SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath& aligner, const std::string& s,
               const std::vector<Read*>& reads, bool leadingSide, Locus anchor, const char* alignRef, int alignRefLen,
               Locus start, Locus end, const char* ref, int thresh, std::vector<FeatureSite>& sites,
               std::vector<SoftClipExtension>& out) {
    SoftClipExtension ext;
    ext.seq = s;
    ext.reads = reads;
    // Required by SoftClipExtension::carries.
    std::sort(ext.reads.begin(), ext.reads.end(), std::less<Read*>());
    // A leading clip anchored at the region start has no reference to align to; it still gets an
    // entry, with no alleles.
    if (alignRefLen > 0 && !s.empty()) {
        std::vector<uint32_t> cigar;
        SMITHWATERMAN::SWResult result;
        result.cigar = &cigar;
        aligner.align(&result, alignRef, alignRefLen, s.data(), static_cast<int>(s.size()), &kClipScores, nullptr,
                      0);
        std::vector<FeatureAllele> implied;
        // A clip that cannot be placed is a rejected alignment of that one sequence, as a low
        // score is: the rest of the region's evidence is still good.
        if (clipAlignmentAccepted(!cigar.empty(), result.score, s.size(), thresh) &&
            impliedClipAlleles(cigar, s, leadingSide, anchor, start, end, ref, implied)) {
            const int n = static_cast<int>(ext.reads.size());
            // Runs only after the whole walk succeeded, so a rejected clip leaves no partial
            // counts; the walk has already checked that each position lies in the region.
            for (const FeatureAllele& a : implied) sites[(size_t)a.pos - start].addAllele(a.allele, n);
            ext.implied = std::move(implied);
        }
    }
    out.push_back(std::move(ext));
}

}  // namespace

bool clipAlignmentAccepted(bool hasCigar, int score, size_t clipLength, int thresh) {
    // thresh may be negative, so the length is made signed before multiplying. At -10, a clip of
    // 30 bases needs a score of at least -300.
    return hasCigar && (int64_t)score >= (int64_t)thresh * (int64_t)clipLength;
}

bool impliedClipAlleles(const std::vector<uint32_t>& cigar, const std::string& s, bool leading, Locus anchor,
                        Locus start, Locus end, const char* ref, std::vector<FeatureAllele>& implied) {
    implied.clear();
    int64_t endPos = 0;
    if (!leading) return walkClipAlignment(cigar, s, anchor, start, end, ref, implied, endPos);
    // Counts the reference positions the cigar covers, to find where a leading walk begins: 4M2D6M
    // covers 12, so with anchor 200 it starts at 188 and must end at 200.
    int64_t span = 0;
    for (uint32_t e : cigar) {
        const uint32_t op = e & 0xf;
        if (op == 0 || op == 2 || op == 3 || op == 7 || op == 8) span += e >> 4;
    }
    // The alignment was made on reversed texts: its elements from last to first are reference order.
    const std::string d(s.rbegin(), s.rend());
    const std::vector<uint32_t> refOrder(cigar.rbegin(), cigar.rend());
    return walkClipAlignment(refOrder, d, (int64_t)anchor - span, start, end, ref, implied, endPos) &&
           endPos == (int64_t)anchor;
}

void extendSoftClips(Locus start, Locus end, const char* ref, const std::vector<ClipSequenceSite>& clipSeqs,
                     std::vector<FeatureSite>& sites, std::vector<SoftClipExtensionSite>& extensions, int thresh) {
    extensions.clear();
    if (end <= start) return;
    const size_t n = end - start;
    extensions.resize(n);
    std::string reversed(ref, n);
    std::reverse(reversed.begin(), reversed.end());
    SMITHWATERMAN::SWPairwiseAlignmentWithAlterPath aligner(false, SMITHWATERMAN::SEMIGLOBAL);
    for (size_t i = 0; i < n && i < clipSeqs.size(); ++i) {
        const Locus anchor = start + static_cast<Locus>(i);
        // The text starts at the base just before the anchor and runs back to the region start.
        // For ACGTT and i = 3, the reversed TTGCA from offset 2 gives GCA, of length 3.
        for (const auto& [s, reads] : clipSeqs[i].leading)
            extendOne(aligner, s, reads, true, anchor, reversed.data() + (n - i), static_cast<int>(i), start, end, ref,
                      thresh, sites, extensions[i].leading);
        for (const auto& [s, reads] : clipSeqs[i].trailing)
            extendOne(aligner, s, reads, false, anchor, ref + i, static_cast<int>(n - i), start, end, ref, thresh,
                      sites, extensions[i].trailing);
    }
}
