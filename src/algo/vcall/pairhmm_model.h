// Read error models: turn one read clip into per-position qualities for a pair-HMM engine and
// adjust the read's row of likelihoods afterwards.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "algo/vcall/pairhmm.h"

// Pileup genotyping: indel qualities from "BI"/"BD" or, without both, from homopolymer runs.
class IndelModel : public PairHMM::Model {
public:
    IndelModel(int indelGOP, int indelGCP);
    bool configure(const std::map<std::string, double>& params) override;
    void setRead(const PairHMMRead& clip, PairHMM::Engine* engine, bool debug) const override;
    void finishRead(const PairHMMRead&, double*, int, int) const override {}

    std::vector<uint8_t> gapOpenByRun;  // gap-open quality by homopolymer run length (20 entries)
    uint8_t indelGOP;
    uint8_t indelGCP;

private:
    void buildGapOpenTable();
};

// Haplotype callers: "BI"/"BD" qualities capped by tandem repeats (from the PCR indel error rate),
// base qualities merged with the overlapping mate and capped by mapping quality, and poorly
// explained reads flagged after scoring.
class HaploModel : public PairHMM::Model {
public:
    explicit HaploModel(int pcrModel);
    // The parameter names configure reads; it ignores any other.
    static const std::vector<std::string>& parameterNames();
    bool configure(const std::map<std::string, double>& params) override;
    void setRead(const PairHMMRead& clip, PairHMM::Engine* engine, bool debug) const override;
    void finishRead(const PairHMMRead& clip, double* row, int nHaps, int refIndex) const override;

    // Tandem repeat measured at clip position i: unit length k, copies c from i + 1 on, copies n
    // ending at i.
    struct Repeat {
        int k, c, n;
    };
    static Repeat measureRepeat(const char* b, int R, int i);
    // measureRepeat at every position i < R - 1 into out[i], from one table of base matches per
    // clip instead of unit comparisons at every position; scratch is reused between calls.
    static void measureRepeats(const char* b, int R, std::vector<uint8_t>& scratch, Repeat* out);

    int pcrModel;
    double pcrErrorRate;
    std::vector<uint8_t> repeatIndelCap;
    uint8_t insQualCap = 255;
    uint8_t delQualCap = 255;
    uint8_t constantGCP = 10;
    uint8_t mapQualCap = 0;  // 0: the read's own mapping quality
    uint8_t baseQualThresh = 18;
    double log10MismapRate = -4.5;
    double maxErrorRatePerBase = 0.02;
    double maxErrorsForRead = 2.0;
    double log10QualPerBase = -4.0;
    int filterPoorlyModeledRead = 1;

private:
    void buildRepeatTable();
    template <class Sink>
    static void eachRepeat(const char* b, int R, std::vector<uint8_t>& scratch, Sink&& sink);
};

// Somatic callers: one HaploModel for the normal sample's reads and one for all others; parameter
// keys may be prefixed with "normal:" or "tumor:".
class TumorNormalModel : public PairHMM::Model {
public:
    TumorNormalModel(int pcrModel, int normalSample);
    bool configure(const std::map<std::string, double>& params) override;
    void setRead(const PairHMMRead& clip, PairHMM::Engine* engine, bool debug) const override;
    void finishRead(const PairHMMRead& clip, double* row, int nHaps, int refIndex) const override;

    int normalSample;
    HaploModel tumor;
    HaploModel normal;

private:
    const HaploModel& pick(const PairHMMRead& clip) const { return clip.sample == normalSample ? normal : tumor; }
};
