#pragma once
// Tranches: cuts of the scored rows at a VQSLOD threshold, chosen so that the rows at or above it
// hold a wanted share (the target truth sensitivity, in percent) of the truth-resource sites.
// Mixtrain computes and writes them; Mixgate reads them back and turns them into FILTER bands.
#include <memory>
#include <string>
#include <vector>

#include "algo/recal/mixture_datum.h"

class Tranche {
public:
    // std::invalid_argument for a target outside [0, 100].
    Tranche(const std::string& name, double targetTruthSensitivity, double minVQSLod, double knownTiTv,
            double novelTiTv, int numKnown, int numNovel, int model, int accessibleTruthSites, int callsAtTruthSites);

    std::string name;
    double targetTruthSensitivity;
    double minVQSLod;  // the tranche holds the rows whose lod is at least this
    double knownTiTv, novelTiTv;
    int numKnown, numNovel;
    int model;  // 1 SNP, 2 INDEL, 3 BOTH
    int accessibleTruthSites, callsAtTruthSites;
};

// 0 "NON_VARIANT", 1 "SNP", 2 "INDEL", 3 "BOTH", 4 "MNP"; "" for any other code.
const char* variantModelName(int code);

// Ranks the sorted rows; running value i is computed for every row.
class SelectionMetric {
public:
    explicit SelectionMetric(std::string name) : name(std::move(name)) {}
    virtual ~SelectionMetric() = default;
    virtual double threshold(double target) const = 0;
    virtual void computeRunning() = 0;
    double runningValue(int i) const { return running[(size_t)i]; }

    std::string name;
    std::vector<double> running;
};

// Running value i: the share of the truth sites that lie below row i (NaN without truth sites).
class TruthSensitivityMetric : public SelectionMetric {
public:
    TruthSensitivityMetric(const std::vector<Datum*>* sortedRows, int truthSites)
        : SelectionMetric("TruthSensitivity"), rows(sortedRows), truthSites(truthSites) {}
    double threshold(double target) const override { return 1 - target / 100; }
    void computeRunning() override;

    const std::vector<Datum*>* rows;
    int truthSites;
};

// The tranche of one target over rows sorted by lod ascending (VariantDatum rows), or null when
// the target is not met.
std::unique_ptr<Tranche> cutTranche(const std::vector<Datum*>& sortedRows, SelectionMetric& metric, double target,
                                    int model);

namespace vqsr {
// One tranche per met target, in ascending target order. Rows of equal lod keep their order in
// `rows` (a stable sort), so the cut never depends on how the sort library breaks ties.
std::vector<std::unique_ptr<Tranche>> createTranches(const std::vector<Datum*>& rows, const std::vector<double>& targets,
                                                     int model);
}  // namespace vqsr

// The tranches file text, in ascending target order; false when a write failed (errno set).
bool writeTranches(const std::vector<std::unique_ptr<Tranche>>& tranches, FILE* out);
// Writes the file completely or not at all (std::runtime_error naming it).
void writeTranches(const std::vector<std::unique_ptr<Tranche>>& tranches, const char* path);
// Reads a tranches file; descending target order. std::invalid_argument naming the file for an
// unreadable file, a malformed line, an unknown model, a target outside [0, 100], a value that is
// not finite (a minVQSLod beyond the VCF Float range included) or a target on two rows that
// differ; a row that repeats the cut of an earlier row of its target is read once.
std::vector<std::unique_ptr<Tranche>> readTranches(const char* path);
