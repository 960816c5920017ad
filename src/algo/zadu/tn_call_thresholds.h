// The site-calling thresholds and detection-power settings of the tumour/normal callers that
// mark records with FILTER reasons (Duoweft and the integrated caller's small-variant detector),
// with the defaults both callers start from; each caller's settings derive from it.
#pragma once

#include <cstdint>

struct TnCallThresholds {
    // Bits of the callers' filterFlags; each option stores the lowest bit of its value.
    enum FilterFlag : uint8_t {
        NO_MAPQ_CAP = 0x01,                // no_mapq_cap: the tumour reads' MAPQ capped at 60 in the pair-HMM
        IGNORE_NORMAL_LOD_LOC = 0x02,      // ignore_normal_lod_loc: the scan skips its normal test
        FILTER_STR_CONTRACTION = 0x04,     // filter_str_contraction
        FILTER_CLUSTERED_POSITION = 0x08,  // filter_clustered_read_position
        FILTER_STRAND_BIAS = 0x10,         // filter_strand_bias
    };

    float minInitTumorLod = 4.0f;
    double minInitNormalLod = 0.5;
    float minTumorLod = 6.3f;
    float minDbsnpNormalLod = 5.5f;
    double minNormalLod = (double)2.2f;
    double minPirMedian = 10.0;
    double minPirMad = 3.0;
    float minStrandBiasLod = 2.0f;
    float minStrandBiasPower = 0.9f;
    double powerErrorRate = (double)0.001f;
    int powerMaxDepth = 1024;
    int maxNormalAltCnt = 1;
    double maxNormalAltFrac = 0.03;
    int maxNormalAltQsum = 20;
};
