/*
 * Builds and joins segments that cover a run of targets and a run of SNP sites on one contig. The
 * constructor finds both runs by walking the owners' interval lists, merge joins the runs of two
 * neighbours, and refreshBounds refits start and end to what the runs cover.
 * resetFromJointSegments turns a list of results back into plain segments. An empty run has count
 * 0 and indices -1.
 */
#include "algo/cnv/joint_segment.h"

#include <algorithm>
#include <stdexcept>

JointSegment::JointSegment(const std::string& contig, uint32_t start, uint32_t end, const Subsegment* cnvSegment,
                           const Subsegment* snpSegment)
    : contig(contig), start(start), end(end), length(static_cast<int>(end - start)) {
    if (snpSegment) {
        snpOwner = snpSegment->owner;
        for (int p = snpSegment->start; p < snpSegment->end; ++p) {
            const uint32_t s = snpOwner->targets[p]->start;
            // A site counts by its start alone: for [100, 200) a site starting at 99 is skipped
            // and one at 199 is kept. The break relies on the sites being sorted by start.
            if (s < start) continue;
            if (s >= end) break;
            if (firstSnp < 0) firstSnp = p;
            endSnp = p + 1;
        }
        nSnps = firstSnp < 0 ? 0 : endSnp - firstSnp;
    }
    if (cnvSegment) {
        cnvOwner = cnvSegment->owner;
        for (int p = cnvSegment->start; p < cnvSegment->end; ++p) {
            const NamedInterval* t = cnvOwner->targets[p];
            // A target counts by overlap, so [90, 110) belongs to [100, 200) though it starts
            // before it.
            if (t->end <= start) continue;
            if (t->start >= end) break;
            if (firstTarget < 0) firstTarget = p;
            endTarget = p + 1;
        }
        nTargets = firstTarget < 0 ? 0 : endTarget - firstTarget;
    }
}

JointSegment JointSegment::merge(const JointSegment& left, const JointSegment& right) {
    if (left.contig != right.contig) throw std::runtime_error("Cannot merge two segements on two contigs.");
    JointSegment r;
    r.contig = left.contig;
    r.start = left.start;
    r.end = right.end;
    r.length = static_cast<int>(right.end - left.start);
    r.snpOwner = left.snpOwner ? left.snpOwner : right.snpOwner;
    r.cnvOwner = left.cnvOwner ? left.cnvOwner : right.cnvOwner;
    // Targets and SNPs join alike: the run [first, end) spans both sides' runs, or is the one side's
    // run when the other side has none.
    auto join = [](int lFirst, int lEnd, int lCount, int rFirst, int rEnd, int rCount, int& first, int& end,
                   int& count) {
        if (lCount == 0) {
            first = rFirst, end = rEnd, count = rCount;
        } else if (rCount == 0) {
            first = lFirst, end = lEnd, count = lCount;
        } else {
            // Left must come before right: runs [3, 5) and [7, 9) give [3, 9) and count 6, taking
            // in the entries 5 and 6 that neither side held.
            first = lFirst, end = rEnd, count = rEnd - lFirst;
        }
    };
    join(left.firstTarget, left.endTarget, left.nTargets, right.firstTarget, right.endTarget, right.nTargets,
         r.firstTarget, r.endTarget, r.nTargets);
    join(left.firstSnp, left.endSnp, left.nSnps, right.firstSnp, right.endSnp, right.nSnps, r.firstSnp, r.endSnp,
         r.nSnps);
    return r;
}

void JointSegment::refreshBounds() {
    if (nTargets == 0 && nSnps == 0) return;
    if (nTargets == 0) {
        start = snpOwner->targets[firstSnp]->start;
        end = snpOwner->targets[endSnp - 1]->end;
        return;
    }
    // With start 100, a first target at 120 and a first site at 105, start moves to 120 and then
    // back to 105.
    start = std::max(start, cnvOwner->targets[firstTarget]->start);
    end = std::min(end, cnvOwner->targets[endTarget - 1]->end);
    if (nSnps != 0) {
        start = std::min(start, snpOwner->targets[firstSnp]->start);
        end = std::max(end, snpOwner->targets[endSnp - 1]->end);
    }
}

void resetFromJointSegments(Segments& segs, const std::vector<JointSegment>& list) {
    segs.segments.clear();
    for (const JointSegment& j : list)
        segs.segments.push_back(std::make_unique<Subsegment>(j.contig, j.firstSnp, j.endSnp, &segs));
}
