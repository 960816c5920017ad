// The panel of normals: built from the quality-controlled log2 matrix of the normal samples
// (targets x samples) by a singular value decomposition. The leading left singular vectors scaled
// by their singular values form the reduced panel; its pseudo-inverse projects a case sample onto
// it, and tangent normalisation subtracts that projection from the sample's centred log2 ratios.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "algo/cnv/cnv_matrix.h"

class PanelOfNormalsFile;

// One LAPACK dgesvd decomposition of an m x n column-major matrix and what is derived from it.
// An empty vector is an array that is not there.
class svdMatrix {
public:
    svdMatrix(int m, int n) : m(m), n(n), d(m < n ? m : n), k(0) {}
    virtual ~svdMatrix() = default;
    // jobu / jobvt 'S' (thin U or VT) or 'N'; any other letter returns false. With copyInput clear
    // a is overwritten.
    bool compute(double* a, char jobu, char jobvt, bool copyInput);
    // pinv (n x m) = V S^-1 U^T; every singular value is inverted.
    bool pseudoInverse();
    // k <= 0: the leading singular values above 0.7 x their mean; else min(k, d). Fills US.
    bool lowRank(int k);
    void release();

    int m, n, d, k;
    std::vector<double> S, U, VT, pinv, US;
};

struct PanelOfNormals {
    PanelOfNormals() = default;
    // Adopts the arrays: pinv sampleCount x targetCount, reducedPon targetCount x k,
    // reducedPonPinv k x targetCount, all column-major.
    PanelOfNormals(int targetCount, int sampleCount, int singularValueCount, int k, std::vector<double> pinv,
                   std::vector<double> singularValues, std::vector<double> reducedPon,
                   std::vector<double> reducedPonPinv, const std::vector<NamedInterval*>& targets);
    virtual ~PanelOfNormals() = default;

    // HDF5 file (panel_of_normals_file.cpp). load refuses a panel whose lists or matrices do not
    // agree with each other (std::runtime_error naming the file and the first bad target).
    void save(const char* path) const;
    void load(const char* path);
    // After load: every target starts inside a contig of the reference; the same refusal otherwise.
    void checkContigs(const char* path, const std::vector<Contig>& contigs) const;
    // The nine text files of the panel, named from prefix.
    void dump(const char* prefix) const;

    int targetCount = 0;
    int sampleCount = 0;
    int singularValueCount = 0;
    int eigenSampleCount = 0;
    std::unique_ptr<ColumnMajorMatrix> logNormalsPinv;
    std::vector<double> singularValues;
    std::unique_ptr<ColumnMajorMatrix> reducedPon;
    std::unique_ptr<ColumnMajorMatrix> reducedPonPinv;
    std::vector<double> targetVariances;
    std::vector<NamedInterval*> rawTargets;
    std::vector<double> targetFactors;
    // Views: the algo's matrices for a panel built in the run, ownedFnt / ownedLogNormals for a
    // loaded one.
    const TargetWeightMatrix* fntControlMatrix = nullptr;
    const TargetWeightMatrix* logNormals = nullptr;
    double version = 6.0;
    bool ownsMatrices = false;
    std::unique_ptr<TargetWeightMatrix> ownedFnt;
    std::unique_ptr<TargetWeightMatrix> ownedLogNormals;
    std::shared_ptr<TargetRecords> records;  // the loaded target records and names

private:
    void loadMatrices(PanelOfNormalsFile& f);
};

struct TangentNormalization {
    std::unique_ptr<RowMajorMatrix> tangentNormals;  // targets x samples
    std::unique_ptr<RowMajorMatrix> betaHats;        // k x samples
    std::unique_ptr<TargetWeightMatrix> input;       // clone of the normalised matrix
    std::unique_ptr<TargetWeightMatrix> preTangent;  // centred log2 values
};

// Throws std::runtime_error when a decomposition, pseudo-inverse or rank step fails.
std::unique_ptr<PanelOfNormals> createPanelOfNormals(const TargetWeightMatrix& m, int numEigenSamples);
// x's rows are aligned to the panel's log-normal targets.
std::unique_ptr<TangentNormalization> tangentNormalize(const TargetWeightMatrix& x, const PanelOfNormals& panel);
// "<prefix>.tn.tsv", and with debugLevel >= 1 "<prefix>.betaHats.txt" and "<prefix>.preTangent.txt".
void writeTangentOutputs(const TangentNormalization& result, const char* prefix, int debugLevel = 0);
