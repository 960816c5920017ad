#include "algo/zadu/tn_region_settings.h"

TnRegionSettings duoweft2RegionSettings() { return TnRegionSettings(); }

TnRegionSettings duoweftRegionSettings() {
    TnRegionSettings s;
    s.scan = TnScanKind::THREE_PASS;
    s.dropLowQualityReads = false;
    s.minInitTumorLod = 4.0f;
    s.pairMateClips = false;
    s.minDanglingLength = 0;
    s.trimmer.snpPadding = 50;
    s.pairHmmMinSpan = 30;
    s.pairHmmTumorChecks = true;
    s.bestHapFromNone = true;
    s.alwaysLeftAlign = true;
    s.leftAlignCheckInsertion = false;
    s.downsampleTolerance = 1e-6;
    s.overlapTolerance = 2e-6;
    s.overlapNormalKeepsAlt = true;
    s.duoweftListings = true;
    s.likelihoodFormat = "\t%f";
    return s;
}
