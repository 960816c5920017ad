/*
 * Builds a borrowed view of a read clip: plain fields are filled at once, while mate merging and
 * indel-quality lookup stay callbacks that cast source back to the clip, which must therefore
 * outlive the view.
 */
#include "algo/vcall/pairhmm_read.h"

#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read_clip.h"

namespace {
const uint8_t* mergeWithMate(uint8_t* scratch, const PairHMMRead& read) {
    return mergeMateQuals(scratch, *static_cast<const ReadClip*>(read.source));
}

// The read's own qualities, or null when the accessor hands out the shared default block.
const char* ownIndelQuals(const char* got, const char* shared) { return got == shared ? nullptr : got; }

void findInRead(const PairHMMRead& read, const char*& ins, const char*& del) {
    Read* r = static_cast<const ReadClip*>(read.source)->read;
    // The qualified call bypasses any override, so equal pointers mean the read has no qualities
    // of its own.
    ins = ownIndelQuals(r->getInsQuals(), r->Read::getInsQuals());
    del = ownIndelQuals(r->getDelQuals(), r->Read::getDelQuals());
}
}  // namespace

PairHMMRead pairHMMRead(const ReadClip& clip) {
    PairHMMRead v;
    Read* r = clip.read;
    v.name = r->name ? r->name : "";
    v.bases = r->getBases();
    v.quals = r->getQuals();
    v.findIndelQuals = findInRead;
    v.mapq = r->mapq;
    // Without a read group, -1 makes TumorNormalModel pick tumor unless normalSample is also -1.
    v.sample = r->readGroup ? r->readGroup->sampleIndex : -1;
    v.soff = clip.soff;
    v.eoff = clip.eoff;
    v.sloc = static_cast<uint32_t>(clip.sloc);
    v.eloc = static_cast<uint32_t>(clip.eloc);
    // Stays null without a mate, so test it before calling.
    if (clip.mate) v.mergeQuals = mergeWithMate;
    v.source = &clip;
    return v;
}
