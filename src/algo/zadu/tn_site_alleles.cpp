/*
 * Turns the variant entries of one position into a single allele table and scores the eligible
 * clips against it. The longest REF is chosen first, alternatives with a shorter REF are extended
 * to it and merged, the haplotypes are shared out among the alleles, and each eligible clip's
 * haplotype likelihoods are then reduced to one value per allele. Alternative k has slot k + 1 in
 * the haplotype lists and likelihood columns, because slot 0 is the reference. The result points
 * into the entries and the padded text store, so neither may be reallocated or dropped while it is
 * in use.
 */
#include "algo/zadu/tn_site_alleles.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_scan.h"
#include "algo/zadu/tn_debug_bits.h"
#include "readdata/reads/read.h"

bool prepareSiteAlleles(Locus pos, const std::vector<ReadClip>& clips, const std::vector<Allele>& alleles,
                        std::vector<VarMapEntry>& entries, int debug, const char* likelihoodFormat,
                        std::deque<std::string>& paddedStore, const std::vector<double>& hapLikelihoods,
                        std::vector<int>& clipstatus, int tumorSampleIndex, int normalSampleIndex, TnSiteData& site) {
    const size_t nHap = alleles.size();
    site.maxRefLen = 0;
    site.refAllele = nullptr;
    if (site.givenRef)
        for (VarMapEntry& e : entries)
            if (e.hapIndex < 0) e.ref.bases = site.givenRef;
    // The strict comparison keeps the first entry among equally long REFs. At least one entry
    // needs a non-empty REF, because refAllele is dereferenced further down.
    for (const VarMapEntry& e : entries)
        if (e.ref.len > site.maxRefLen) {
            site.maxRefLen = e.ref.len;
            site.refAllele = &e.ref;
        }
    site.siteAlleles.clear();
    site.siteRefs.clear();
    site.alleleHaps.assign(1, {});
    std::vector<char> hapSeen(nHap, 0);
    for (VarMapEntry& e : entries) {
        if (e.alt.len == 0) continue;
        // Marked before the given-mode test below, so a haplotype whose event is left out there
        // does not fall back to the reference list. An entry with an empty ALT never gets this far
        // and leaves its haplotype unmarked.
        if (e.hapIndex >= 0 && (size_t)e.hapIndex < nHap) hapSeen[(size_t)e.hapIndex] = 1;
        if (e.ref.len < site.maxRefLen || e.alt.isRef != 0) {
            const int pad = site.maxRefLen - e.ref.len;
            std::string& t = paddedStore.emplace_back();
            // With a longest REF of ACG, the entry A to T becomes TCG with a pad of 2, while ACG
            // to A stays as it is. The added bases are read from just behind the entry's own REF,
            // so that pointer must run on into the reference.
            t.push_back(e.alt.isRef != 0 ? e.ref.bases[0] : e.alt.bases[0]);
            t.append(e.alt.bases + 1, (size_t)(e.alt.len - 1));
            t.append(e.ref.bases + e.ref.len, (size_t)pad);
            e.alt.bases = t.data();
            e.alt.len += pad;
            // From here on isRef holds the number of appended bases, which setSiteRecordAlleles
            // takes off again.
            e.alt.isRef = pad;
        }
        const bool given = e.hapIndex < 0;
        auto it = std::find(site.siteAlleles.begin(), site.siteAlleles.end(), e.alt);
        if (it == site.siteAlleles.end()) {
            // An assembled event can only join an allele that is already listed, so given entries
            // have to come before the assembled ones that equal them.
            if (site.givenMode && !given) continue;
            site.siteAlleles.push_back(e.alt);
            site.siteRefs.push_back(&e.ref);
            site.alleleHaps.push_back(given ? std::vector<int>{} : std::vector<int>{e.hapIndex});
        } else if (!given) {
            site.alleleHaps[(size_t)(it - site.siteAlleles.begin()) + 1].push_back(e.hapIndex);
        }
    }
    for (size_t h = 0; h < nHap; ++h)
        if (!hapSeen[h]) site.alleleHaps[0].push_back((int)h);
    site.alleleNames.clear();
    site.alleleNames.emplace_back(std::string(site.refAllele->bases, (size_t)site.maxRefLen), 0);
    for (size_t k = 0; k < site.siteAlleles.size(); ++k)
        site.alleleNames.emplace_back(std::string(site.siteAlleles[k].bases, (size_t)site.siteAlleles[k].len), (int)k + 1);
    std::sort(site.alleleNames.begin() + 1, site.alleleNames.end());
    if (debug & TN_DEBUG_SITES) {
        std::fprintf(stderr, "Events at loc %d\n[%s*", (int)pos + 1, site.alleleNames[0].first.c_str());
        for (const Allele& a : site.siteAlleles) std::fprintf(stderr, ", %.*s", a.len, a.bases);
        std::fputs("]\n", stderr);
        for (const std::vector<int>& l : site.alleleHaps) {
            for (size_t i = 0; i < l.size(); ++i) std::fprintf(stderr, i ? " %d" : "%d", l[i]);
            std::fputs("\n", stderr);
        }
    }
    // A clip covers the site when its read, with the clipped-off ends added back, overlaps
    // pos - 2 .. pos + maxRefLen + 1 (32-bit unsigned arithmetic).
    bool any = false;
    for (size_t r = 0; r < clips.size(); ++r) {
        const ReadClip& c = clips[r];
        clipstatus[r] &= kClipRegionBits;
        // The clipped length soff is added on this side because subtracting it from sloc could
        // wrap below zero. With pos 100, maxRefLen 1 and nothing clipped, sloc may be at most 102
        // and eloc must be at least 99.
        const uint32_t a = (uint32_t)pos + (uint32_t)site.maxRefLen + 2u + (uint32_t)c.soff;
        const uint32_t b = (uint32_t)c.eloc + 2u + (uint32_t)(c.read->length - c.eoff);
        if (c.sloc < a && (uint32_t)pos < b) {
            clipstatus[r] |= CLIP_COVERS_SITE;
            any = true;
        }
    }
    const size_t nCol = site.siteAlleles.size() + 1;
    site.alleleLikelihoods.assign(clips.size() * nCol, NAN);
    for (size_t r = 0; r < clips.size(); ++r) {
        if ((clipstatus[r] & kClipEligible) != kClipEligible) continue;
        const double* row = hapLikelihoods.data() + r * nHap;
        if (std::isnan(row[0])) continue;
        for (size_t a = 0; a < nCol; ++a) {
            // An allele carried by no haplotype, such as a given one that was not assembled, keeps
            // minus infinity, whereas a clip without scores keeps NaN in its whole row.
            double v = -INFINITY;
            for (int h : site.alleleHaps[a]) v = std::max(v, row[(size_t)h]);
            site.alleleLikelihoods[r * nCol + a] = v;
        }
    }
    if (debug & TN_DEBUG_SITES) {
        std::fputs("org read likelihoods per allele\n", stderr);
        // Tumour reads are printed in the first pass and all others in the second.
        for (int pass = 0; pass < 2; ++pass)
            for (size_t r = 0; r < clips.size(); ++r) {
                if ((clipstatus[r] & kClipEligible) != kClipEligible) continue;
                const bool tumor = isTumorRead(clips[r].read, tumorSampleIndex);
                if (tumor != (pass == 0)) continue;
                const ReadClip& c = clips[r];
                std::fprintf(stderr, "R%d %s\t%u\t%d\t%s\t%c", (int)r, c.read->name, c.sloc + 1, c.eoff - c.soff,
                             c.read->getCigarString().c_str(), sampleMark(c.read, normalSampleIndex));
                std::fputs("\n", stderr);
                for (size_t a = 0; a < nCol; ++a) std::fprintf(stderr, likelihoodFormat, site.alleleLikelihoods[r * nCol + a]);
                std::fputs("\n", stderr);
            }
    }
    return any;
}
