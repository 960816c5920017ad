/*
 * Answers the known-site questions for a candidate position and prepares the record, the read
 * flags and the annotation context for one of its alleles. The known-site tests share one position
 * lookup, while the dbSNP annotation also compares alleles in padded form. The record's REF and
 * ALT are cut back from that padded form. Read flags must be marked before the annotation runs,
 * since the context selects reads by READ_CALLED.
 */
#include "algo/zadu/tn_site_calling.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include "algo/zadu/duoweft_annotators.h"
#include "algo/annotator/phaser.h"
#include "algo/assembler/haplotype.h"
#include "algo/zadu/tn_debug_bits.h"
#include "readdata/reads/read.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

// Whether a record of cache starts exactly at pos.
bool recordStartsAt(VCFCache* cache, Locus pos, std::vector<const VCFCache::Event*>& scratch) {
    scratch.clear();
    // Moves the reader's range to this single position before the query. Records that come back
    // but start elsewhere are rejected by the comparison below.
    cache->setRange(pos, pos + 1);
    cache->getEvents(pos, pos + 1, scratch);
    for (const VCFCache::Event* e : scratch)
        if (e->pos == pos) return true;
    return false;
}

// An allele text of a dbSNP record in the callers' representation: a symbolic allele ("<...>",
// longer than two characters) becomes its one-byte code.
Allele dbsnpAllele(const char* text, size_t len) {
    // The length test keeps a bare "<>" as plain text. Ordinary text is not copied, so the result
    // is valid only as long as the record's text is.
    if (len > 2 && text[0] == '<' && text[len - 1] == '>') return Allele{encodeSymbolicAllele(text, (int)len), 1, 0};
    return Allele{text, (int32_t)len, 0};
}

bool sameBases(const Allele& a, const Allele& b) {
    // isRef is left out on purpose, since a site allele carries its pad length there and would
    // otherwise differ from the same bases read out of dbSNP.
    return a.len == b.len && (a.len == 0 || std::memcmp(a.bases, b.bases, (size_t)a.len) == 0);
}

}  // namespace

bool germlineAtRisk(VCFCache* dbsnp, const std::vector<VCFCache*>& cosmics, Locus pos, int debug) {
    std::vector<const VCFCache::Event*> scratch;
    const bool inDbsnp = dbsnp && recordStartsAt(dbsnp, pos, scratch);
    bool inCosmic = false;
    for (VCFCache* c : cosmics)
        if (c && recordStartsAt(c, pos, scratch)) {
            inCosmic = true;
            break;
        }
    const bool risk = inDbsnp && !inCosmic;
    if (debug & TN_DEBUG_SITES)
        std::fprintf(stderr, "dbsnp %c cosmic %c germlineAtRisk %c\n", inDbsnp ? 't' : 'f', inCosmic ? 't' : 'f',
                     risk ? 't' : 'f');
    return risk;
}

bool inPanelOfNormals(const std::vector<VCFCache*>& pons, Locus pos) {
    std::vector<const VCFCache::Event*> scratch;
    for (VCFCache* c : pons)
        if (c && recordStartsAt(c, pos, scratch)) return true;
    return false;
}

void annotateDbsnp(VCFCache* dbsnp, Locus pos, VCFRecord& rec, const Allele& ref, const Allele& alt) {
    if (!dbsnp) return;
    std::vector<const VCFCache::Event*> events;
    dbsnp->setRange(pos, pos + 1);
    dbsnp->getEvents(pos, pos + 1, events);
    for (const VCFCache::Event* e : events) {
        // Stopping here relies on the events coming in ascending position order.
        if (e->pos > pos) break;
        if (e->pos < pos) continue;
        const char* r = e->REF();
        if (!sameBases(dbsnpAllele(r, std::strlen(r)), ref)) continue;
        // Walks the comma-separated ALT list in place. For ALT "A,TCG" and a site allele TCG, the
        // first item fails on length and the second sets the ID and the DB flag. Without a match
        // the record stays untouched.
        for (const char* p = e->ALT(); *p;) {
            const char* comma = std::strchr(p, ',');
            const size_t len = comma ? (size_t)(comma - p) : std::strlen(p);
            if (sameBases(dbsnpAllele(p, len), alt)) {
                rec.ID = e->ID();
                rec.setInfoFlag("DB", true);
                return;
            }
            if (!comma) break;
            p = comma + 1;
        }
    }
}

void setSiteRecordAlleles(const TnSiteData& site, size_t k, const Haplotype& ref, Locus pos, VCFRecord& rec) {
    const Allele& alt = site.siteAlleles[k];
    // isRef is the pad that prepareSiteAlleles stored. With a longest REF of 3 and TCG padded by
    // 2, both REF and ALT shrink to one base and end becomes pos + 1. The REF is then read from
    // the reference haplotype, so pos must lie inside it.
    const int pad = alt.isRef;
    if (pad > 0) {
        rec.REF = Allele{ref.bases + ((int)pos - ref.loc.start), site.maxRefLen - pad, 0};
        rec.ALT.push_back(Allele{alt.bases, alt.len - pad, 0});
    } else {
        rec.REF = Allele{site.siteRefs[k]->bases, site.siteRefs[k]->len, 0};
        rec.ALT.push_back(Allele{alt.bases, alt.len, 0});
    }
    // ALT was appended above, not replaced, so the record must arrive with an empty list to end up
    // with one allele.
    rec.pos = (int32_t)pos;
    rec.end = (int32_t)pos + rec.REF.len;
}

void markAnnotationReads(const std::vector<ReadClip>& clips, Locus pos, Locus end, std::vector<int>& status) {
    for (size_t r = 0; r < clips.size(); ++r) {
        int& s = status[r];
        // Cleared first because the same status words serve several records, and a flag from an
        // earlier one would otherwise remain.
        s &= ~READ_CALLED;
        const bool unexplained = (s & CLIP_PASS_BASE_FILTER) && !(s & CLIP_PASS_ERROR_FILTER);
        const Read* read = clips[r].read;
        // Both intervals are half-open: for a record over [100, 101) a read over [90, 100) is not
        // counted, but one over [90, 101) is.
        if ((s & CLIP_COVERS_SITE) && !unexplained && read->start < end && pos < read->end) s |= READ_CALLED;
    }
}

void setUpSiteAnnotation(AnnotationContextRUzozo& ctx, const TnRegionCall& call, const TnCallSamples& samples,
                         AlgoContext* context, Locus pos, const Allele* ref, const std::vector<Allele>* alts,
                         int variantType, int eventIndex, const double* likelihoods, const std::vector<int>& status) {
    ctx.pos = pos;
    ctx.ref = ref;
    ctx.alts = alts;
    ctx.qual = NAN;
    ctx.reads = call.realignedClips;
    ctx.readLikelihoods = likelihoods;
    ctx.refStart = call.ref->loc.start;
    ctx.refEnd = call.ref->loc.start + call.ref->len;
    ctx.refWindow = call.ref->bases;
    ctx.refWindowEnd = call.ref->bases + call.ref->len;
    ctx.sampleNames = samples.names;
    ctx.sampleIndex = samples.index;
    ctx.sampleColumn = samples.column;
    ctx.variantType = variantType;
    ctx.contig = context;
    ctx.eventIndex = eventIndex;
    // The context keeps the address of the status vector, so the vector must outlive the
    // annotation and later changes to its flags show through.
    ctx.readFlags = &status;
    ctx.flagMask = READ_CALLED;
    ctx.tumorSampleIndex = samples.tumorIndex;
    ctx.normalSampleIndex = samples.normalIndex;
}

std::unique_ptr<BuggyPhaser> makeRegionPhaser(const TnRegionCall& call, std::vector<VCFRecord>* records) {
    int refIndex = -1;
    // The second loop condition stops at the first reference haplotype, and without one the index
    // passed on stays -1.
    for (size_t h = 0; h < call.alleles->size() && refIndex < 0; ++h)
        if ((*call.alleles)[h].isRef) refIndex = (int)h;
    return std::make_unique<BuggyPhaser>((int)call.alleles->size(), refIndex, records);
}
