// The settings of a circular binary segmentation and of its segment calls, one block for every algo
// that segments (CNV, the hidden _Segment): each option is declared once here, with its range and
// its messages, and the checks that need several of them at once are made in one place.
#pragma once

#include <string>

#include "base/options.h"

class Segments;

struct SegmentationSettings {
    // The algo name that starts the messages of bad values.
    std::string algo = "CNV";
    double alpha = 0.01;
    int nperm = 10000;
    int minTargetPerSegment = 2;
    int kmax = 25;
    int nmin = 200;
    // The early-stopping level of the permutation tests; CNV keeps it at 0.05.
    double eta = 0.05;
    double trim = 0.025;
    std::string undoSplits;  // empty, "prune" or "sdundo"
    double undoPrune = 0.05;
    int undoSD = 3;
    double outlierCutoff = 0.1;
    double neutralThreshold = 2.0;

    // The rows alpha, nperm, min_target_per_segment, kmax, nmin, trim, undo_splits, undo_prune,
    // undo_SD, outlier_cutoff and neutral_threshold; `listed` gives them their usage texts (CNV
    // keeps them out of its usage).
    static const OptionCollection<SegmentationSettings>& rows(bool listed);
    // The `eta` row (the hidden test algo's; CNV has none).
    static const OptionCollection<SegmentationSettings>& etaRow();
    // Throws std::invalid_argument "<algo>: ..." for settings no segmentation can run with:
    // nmin not above 4 x kmax, alpha outside [0, 1], trim outside (0, 0.5).
    void check() const;
    // Hands the segmentation settings to a segmentation (its setParameters).
    void applyTo(Segments& segments) const;
};

// Option numbers as CNV reads them, with its messages ("<algo>: Invalid <opt> value <text>." and
// the range forms); thrown as std::invalid_argument. min/max of INT_MIN/INT_MAX mean no bound.
void cnvIntOption(const std::string& algo, const char* opt, const char* text, int min, int max, int* out);
// ranged false: any finite double (an overflow is refused).
void cnvRealOption(const std::string& algo, const char* opt, const char* text, bool ranged, double min, double max,
                   double* out);
