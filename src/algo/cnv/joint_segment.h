// One segment of Dosecall's joint model over two segmentations of one sample: the copy-ratio
// segments (targets) and the allele-fraction segments (one probe per het site). It spans
// [start, end) of a contig and indexes the targets and sites it covers in the two owners, which it
// does not own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "algo/cnv/segments.h"

struct JointSegment {
    // Either segment may be null.
    JointSegment(const std::string& contig, uint32_t start, uint32_t end, const Subsegment* cnvSegment,
                 const Subsegment* snpSegment);
    // Throws std::runtime_error when the two lie on different contigs.
    static JointSegment merge(const JointSegment& left, const JointSegment& right);
    // Narrows to the covered targets, then widens to the covered sites; length is kept.
    void refreshBounds();
    bool operator==(const JointSegment&) const = default;

    std::string contig;
    uint32_t start, end;
    int length;
    const Segments* cnvOwner = nullptr;
    const Segments* snpOwner = nullptr;
    int nTargets = 0, nSnps = 0;
    int firstTarget = -1, endTarget = -1;
    int firstSnp = -1, endSnp = -1;

private:
    JointSegment() = default;
};

// Replaces the segments of segs by one per joint segment, over its site range.
void resetFromJointSegments(Segments& segs, const std::vector<JointSegment>& list);
