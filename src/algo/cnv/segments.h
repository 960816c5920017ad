// Circular binary segmentation of a signal of one value per target ("probe"), contig by contig.
// Use: build a Segments over the targets and the signal, setParameters, prepare (log2, contig runs,
// outlier smoothing, trimmed SD, stopping boundaries), segment, then callSegments and the segment
// table functions (segment_table.h). In each contig the arc (run of probes, or the complement of
// one) whose mean differs most from the rest is tested (analytic tail probability for long arcs
// plus a permutation test with early stopping for short ones); an accepted arc splits the range
// into two or three pieces, each segmented again. Splits may then be undone ("prune", "sdundo").
//
// The permutation tests draw from the generator handed to the object (each copy-number algo owns
// one, seeded with 25), in a fixed order: contigs in byte order of their names, then the order of
// the recursion. A given generator position therefore gives a given result, and two algos of one
// run never disturb each other. The stopping boundaries are shared per (nperm, alpha, eta).
#pragma once

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/mt_random.h"
#include "readdata/reference/interval_list.h"

class Segments;
class thread_coop;

// One segment, or a candidate while segmenting: probes [start, end) of its owner.
struct Subsegment {
    // Values from the owner's signal.
    Subsegment(const std::string& contig, int start, int end, const Segments* owner);
    // Over [start, end) of other's owner, values from the owner's signal.
    Subsegment(const Subsegment& other, int start, int end);
    Subsegment(const Subsegment&) = default;

    // A new end after the current one or another start takes fresh values from the owner's
    // signal; otherwise the first end - start current values stay (they may be centred).
    void setRange(int start, int end);
    // Refills values from source (when given) and permutes them.
    void shuffle(const std::vector<double>* source, MTRandom& random);

    std::string contig;
    const Segments* owner;
    int start, end, count;
    double statistic = -1;
    double tss = 0;
    std::vector<double> values;
    double mean = 0;    // linear scale: 2 to the mean of the (log2) signal
    double sum = 0;     // scratch of the prune step
    double median = 0;  // scratch of the SD undo
    bool hybrid = false;
    double delta = 0;
    int ngrid = 100;
    double tol = 1e-6;
    int call = 0;  // -1, 0, +1
};

class Segments {
public:
    struct ContigRun {
        std::string contig;
        int count;
    };

    // The targets are not copied (the caller keeps them alive); the signal is (null: the caller
    // fills `signal` with count values before prepare).
    Segments(const std::vector<NamedInterval*>& targets, const double* signal);
    virtual ~Segments();

    void setParameters(int minWidth, int nperm, int kmax, int nmin, const std::string& undoMode, double alpha,
                       double eta, double trim, double undoPrune, double undoSD);
    // The generator of the permutation tests; without one the object makes its own, seeded with 25.
    void useRandom(MTRandom* random) { this->random = random; }
    // The pool that the tail probabilities and permutation tests may use (null: this thread only).
    // Results are the same with or without it.
    void usePool(thread_coop* pool) { this->pool = pool; }
    // Throws std::invalid_argument when a contig's probes are not consecutive, the settings cannot
    // give a stopping boundary, or the signal holds a value that is not finite.
    void prepare(bool smooth, bool log2Transform);
    double trimmedStandardDeviation(double trim) const;
    void segment();
    void callSegments(double outlierCutoff, double neutralThreshold);
    void mergeNeutralSegments();

    int count;
    std::vector<NamedInterval*> targets;
    std::vector<double> signal;
    std::string name = "CNV";
    int minWidth = 2;
    double alpha = 0.01;
    int nperm = 10000;
    std::string method = "hybrid";
    int kmax = 25;
    int nmin = 200;
    double eta = 0.05;
    double trim = 0.025;
    double undoPrune = 0.05;
    int undoSD = 3;
    int outlierSDScale = 4;
    int smoothSDScale = 2;
    int smoothRegion = 10;
    double trimmedSD = 0;
    std::string undoMode;
    std::vector<std::unique_ptr<Subsegment>> segments;
    std::vector<ContigRun> contigRuns;
    // Extra messages on standard error: 1 the steps, 2 also the permutation tests.
    int debugLevel = 0;
    // One line per contig segmented (probes, segments, elapsed time) on standard error.
    bool progress = false;

private:
    using List = std::vector<std::unique_ptr<Subsegment>>;
    void buildContigRuns();
    void smoothOutliers();
    List segmentRecord(std::unique_ptr<Subsegment> r);
    bool permutationTest(Subsegment& r, const Subsegment& f, int nrejc, bool hybrid);
    void pruneUndo(List& list) const;
    void sdUndo(List& list) const;
    void computeMeans();

    MTRandom* random = nullptr;
    std::unique_ptr<MTRandom> ownRandom;
    thread_coop* pool = nullptr;
    std::shared_ptr<const std::vector<int>> boundary;
};
