// The site-calling thresholds and detection-power settings of the tumour/normal callers that
// mark records with FILTER reasons (Duoweft and the integrated caller's small-variant detector),
// with the defaults both callers start from; each caller's settings derive from it.
#pragma once

struct TnCallThresholds {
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
