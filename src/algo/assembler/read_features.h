// Read features of the feature-graph assembler: for every reference position of an active region,
// which allele each read shows there (a base, a deletion, or inserted bases followed by the base),
// the soft-clipped sequences anchored at each position, the alignment of those sequences back to
// the reference (which turns them into alleles as well), and the choice of the positions whose
// alleles become features.
//
// The order of work inside one assembly: collectFeatures fills the site table and the clip
// sequences; extendSoftClips (when soft-clip extension is on) adds the aligned clips to the site
// table; selectFeatures keeps the sites where enough reads show something other than the
// reference. Everything here belongs to one call of one assembler on one thread.
//
// The per-read rules (clip filter, mate-overlap qualities, allele walk) are shared with the
// scaffold step, which must see exactly the alleles counted here.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/read.h"
#include "readdata/reads/read_clip_type.h"

// The caller-owned settings of the feature-graph assembler; the assembler never changes them.
struct FeatureGraphParam {
    int minClipLength = 10;  // clips with fewer read bases are ignored
    int minMapQual = 20;     // reads with lower mapping quality are ignored
    int minBaseQual = 15;    // a base counts only with a quality above this
    int minDepth = 0;
    int minIndelSupport = 2;
    double minIndelRatio = 0.01;
    int minSnpSupport = 2;
    double minSnpRatio = 0.01;
    int minScaffoldSupport = 0;
    int maxHaplotype = 128;
    bool realignHaplotype = true;
    bool extendSoftclip = true;
    int extendSoftclipThresh = -10;
};

struct AlleleCount {
    std::string allele;
    int count = 0;
};

// The alleles seen at one reference position, in first-seen order.
struct FeatureSite {
    int pos = 0;
    char refBase = 0;
    int depth = 0;  // number of additions
    std::vector<AlleleCount> alleles;
    std::map<std::string, int> alleleIndex;

    // One read shows the allele.
    void addRead(const std::string& allele) { addAllele(allele, 1); }
    // n reads (one addition) show the allele.
    void addAllele(const std::string& allele, int n);
};

// Soft-clipped sequences anchored at one position: leading ones written outward from the
// read's first aligned base, trailing ones in reference order; each with its reads in the order
// they were met.
struct ClipSequenceSite {
    std::map<std::string, std::vector<Read*>> leading;
    std::map<std::string, std::vector<Read*>> trailing;
};

struct FeatureAllele {
    int pos = 0;
    std::string allele;
};

// One distinct clipped sequence at one anchor and the alleles its alignment implied (none when
// the alignment was rejected). reads is sorted by pointer value and serves membership tests only.
struct SoftClipExtension {
    std::string seq;
    std::vector<Read*> reads;
    std::vector<FeatureAllele> implied;

    bool carries(const Read* r) const;
};

struct SoftClipExtensionSite {
    std::vector<SoftClipExtension> leading;
    std::vector<SoftClipExtension> trailing;
};

// ---- the per-read rules shared with the scaffold step ----

// Whether a clip takes part in the feature collection of region [start, end).
bool featureClipUsable(const ReadClip& clip, Locus start, Locus end, int minClipLength, int minMapQual);

// The qualities to use for a clip (read offsets): the read's own, or, when the clip overlaps its
// mate, a copy in buffer where the shared bases are 0 where the mates disagree and at most 20 where
// they agree, so that one fragment is not counted twice with full weight. The assemblers share it.
const uint8_t* mateMergedQuals(const ReadClip& clip, std::vector<uint8_t>& buffer);

// The read offsets of the leading (trailing) soft-clipped run of a clip inside [start, end) whose
// bases all have a quality above minBaseQual: [from, to) and its anchor position. False when
// there is none. A read whose alignment starts at or after the region end has no anchor inside
// the region, so its leading run is skipped.
bool leadingClipRun(const ReadClip& clip, const uint8_t* quals, Locus start, Locus end, int minBaseQual, int& from,
                    int& to, Locus& anchor);
bool trailingClipRun(const ReadClip& clip, const uint8_t* quals, Locus start, Locus end, int minBaseQual, int& from,
                     int& to, Locus& anchor);

// The allele walk of one read over [lo, hi) (region end `end`): calls flush(position, allele) for
// every allele the read shows, in reference order. Inserted bases join the base that follows
// them; a base of quality at most minBaseQual shows nothing.
template <class Flush>
void walkReadAlleles(const Read& read, const char* bases, const uint8_t* quals, Locus lo, Locus hi, Locus end,
                     int minBaseQual, Flush&& flush) {
    std::string text;
    int64_t h = -1;
    auto doFlush = [&] {
        if (h != -1) flush(static_cast<int>(h), text);
    };
    Read::AlignIter it;
    read.initAlignIter(it, lo, hi, Read::SNP | Read::INS | Read::DEL);
    while (read.nextAlignBlock(it)) {
        if (it.type == Read::DEL) {
            for (Locus k = it.refBlockStart; k < it.refPos && k < end; ++k) {
                doFlush();
                text.clear();
                h = k;
            }
        } else if (it.type == Read::INS) {
            const Locus p = it.refPos;
            if (p >= end) break;
            if ((int64_t)p == h) {
                text.append(bases + it.readBlockStart, (size_t)(it.readPos - it.readBlockStart));
            } else {
                doFlush();
                text.assign(bases + it.readBlockStart, (size_t)(it.readPos - it.readBlockStart));
                h = p;
            }
        } else if (it.type == Read::SNP) {
            int32_t r = it.readBlockStart;
            for (Locus k = it.refBlockStart; k < it.refPos && k < end; ++k, ++r) {
                if ((int64_t)k == h) {
                    text.push_back(bases[r]);
                    continue;
                }
                doFlush();
                if (quals[r] > minBaseQual) {
                    text.assign(1, bases[r]);
                    h = k;
                } else {
                    text.clear();
                    h = -1;
                }
            }
        }
    }
    doFlush();
}

// Whether a clip alignment is good enough: a cigar and a score of at least thresh per clip base.
bool clipAlignmentAccepted(bool hasCigar, int score, size_t clipLength, int thresh);

// The alleles an accepted clip alignment implies: the aligner's cigar (on the reversed texts for a
// leading clip) is walked in reference order over the clip s anchored at anchor. An insertion
// becomes the base before it followed by the inserted bases; a deleted position the empty allele.
// False (implied then not to be used) for an operation other than a match or an indel, a walk that
// leaves the region, one that does not use every clip base, and a leading walk that does not end at
// its anchor.
bool impliedClipAlleles(const std::vector<uint32_t>& cigar, const std::string& s, bool leading, Locus anchor,
                        Locus start, Locus end, const char* ref, std::vector<FeatureAllele>& implied);

// ---- the steps ----

// Fills sites (one per position of [start, end)) and clipSeqs from the clips; ref holds the
// region's bases.
void collectFeatures(Locus start, Locus end, const std::vector<ReadClip>& clips, const char* ref,
                     std::vector<FeatureSite>& sites, std::vector<ClipSequenceSite>& clipSeqs, int minBaseQual,
                     bool extendSoftclip, int minClipLength, int minMapQual);

// Appends the sites that become features (two or more kept alleles) and single features (one
// kept allele that is not the reference base), in position order.
void selectFeatures(const std::vector<FeatureSite>& sites, std::vector<FeatureSite>& features,
                    std::vector<FeatureSite>& singleFeatures, const FeatureGraphParam& param);

// Aligns every distinct clipped sequence next to its anchor and adds the alleles it implies to
// sites (weighted by its number of reads). A sequence whose alignment scores below thresh times
// its length, or cannot be placed as a plain walk of matches and indels ending at its anchor, is
// a rejected alignment: it implies nothing and changes no site.
void extendSoftClips(Locus start, Locus end, const char* ref, const std::vector<ClipSequenceSite>& clipSeqs,
                     std::vector<FeatureSite>& sites, std::vector<SoftClipExtensionSite>& extensions, int thresh);
