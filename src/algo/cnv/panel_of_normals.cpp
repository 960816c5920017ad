/*
 * Builds a panel of normals by two singular value decompositions and normalises samples against
 * it. createPanelOfNormals decomposes the target matrix, takes its pseudo-inverse, cuts it to the
 * leading k components and decomposes that reduced panel again for its own pseudo-inverse.
 * tangentNormalize brings a sample matrix to centred log2 ratios, projects it on the reduced panel
 * and keeps the difference. Within svdMatrix, compute has to come first, since pseudoInverse reads
 * the S, U and VT it leaves and lowRank reads S and U. The remaining functions write results as
 * text.
 */
#include "algo/cnv/panel_of_normals.h"

#include <cmath>
#include <stdexcept>

#include "algo/cnv/cnv_text.h"
#include "base/lapack_library.h"

bool svdMatrix::compute(double* a, char jobu, char jobvt, bool copyInput) {
    if ((jobu != 'S' && jobu != 'N') || (jobvt != 'S' && jobvt != 'N')) return false;
    S.assign(d, 0.0);
    U.clear();
    VT.clear();
    if (jobu == 'S') U.assign(static_cast<size_t>(m) * d, 0.0);
    if (jobvt == 'S') VT.assign(static_cast<size_t>(d) * n, 0.0);
    std::vector<double> copy;
    if (copyInput) {
        copy.assign(a, a + static_cast<size_t>(m) * n);
        a = copy.data();
    }
    double* u = U.empty() ? nullptr : U.data();
    double* vt = VT.empty() ? nullptr : VT.data();
    // LAPACK wants leading dimensions of at least 1, even for an empty matrix.
    const lapack_int ldu = m > 0 ? m : 1, ldvt = d > 0 ? d : 1, lda = m > 0 ? m : 1;
    const auto dgesvd = lapackLibrary().dgesvdWork;
    double query = 0;
    // A work length of -1 only asks for the best workspace size, which comes back in query; the
    // second call does the decomposition.
    lapack_int info = dgesvd(LAPACK_COL_MAJOR, jobu, jobvt, m, n, a, lda, S.data(), u, ldu, vt, ldvt, &query, -1);
    if (info != 0) return false;
    const lapack_int lwork = static_cast<lapack_int>(query);
    std::vector<double> work(lwork > 0 ? lwork : 1);
    info = dgesvd(LAPACK_COL_MAJOR, jobu, jobvt, m, n, a, lda, S.data(), u, ldu, vt, ldvt, work.data(), lwork);
    return info == 0;
}

bool svdMatrix::pseudoInverse() {
    if (pinv.empty()) pinv.assign(static_cast<size_t>(n) * m, 0.0);
    if (U.empty() || VT.empty()) return false;
    for (int r = 0; r < m; ++r)
        for (int c = 0; c < n; ++c) {
            double s = 0;
            // Everything is column-major: VT(j, c) is at j + c * d and U(r, j) at r + j * m, so s
            // becomes element (c, r) of the n x m result.
            for (int j = 0; j < d; ++j) s += VT[j + static_cast<size_t>(c) * d] / S[j] * U[r + static_cast<size_t>(j) * m];
            pinv[c + static_cast<size_t>(r) * n] = s;
        }
    return true;
}

bool svdMatrix::lowRank(int want) {
    if (want <= 0) {
        k = 0;
        if (d > 0) {
            double sum = 0;
            for (int j = 0; j < d; ++j) sum += S[j];
            // LAPACK returns singular values in descending order, so counting can stop at the
            // first one not above the limit. For S = 10, 6, 2 the mean is 6, the limit 4.2 and k
            // is 2.
            const double mean = sum / d;
            while (k < d && S[k] > 0.7 * mean) ++k;
        }
    } else {
        k = want < d ? want : d;
    }
    if (U.empty() || S.empty()) return false;
    US.assign(static_cast<size_t>(m) * k, 0.0);
    for (int c = 0; c < k; ++c)
        for (int i = 0; i < m; ++i) US[i + static_cast<size_t>(c) * m] = U[i + static_cast<size_t>(c) * m] * S[c];
    return true;
}

void svdMatrix::release() {
    S.clear();
    U.clear();
    VT.clear();
    pinv.clear();
    US.clear();
}

PanelOfNormals::PanelOfNormals(int targetCount, int sampleCount, int singularValueCount, int k, std::vector<double> pinv,
                               std::vector<double> singularValues, std::vector<double> reducedPon,
                               std::vector<double> reducedPonPinv, const std::vector<NamedInterval*>& targets)
    : targetCount(targetCount),
      sampleCount(sampleCount),
      singularValueCount(singularValueCount),
      eigenSampleCount(k),
      logNormalsPinv(std::make_unique<ColumnMajorMatrix>(sampleCount, targetCount, std::move(pinv))),
      singularValues(std::move(singularValues)),
      reducedPon(std::make_unique<ColumnMajorMatrix>(targetCount, k, std::move(reducedPon))),
      reducedPonPinv(std::make_unique<ColumnMajorMatrix>(k, targetCount, std::move(reducedPonPinv))),
      rawTargets(targets) {}

std::unique_ptr<PanelOfNormals> createPanelOfNormals(const TargetWeightMatrix& x, int numEigenSamples) {
    const int m = x.rows, n = x.cols;
    svdMatrix first(m, n);
    std::vector<double> a = x.toColumnMajorArray();
    if (!first.compute(a.data(), 'S', 'S', false) || first.S.empty() || std::fabs(first.S[0]) < 1e-9)
        throw std::runtime_error("Failed to perform SVD on the target coverage matrix.");
    if (!first.pseudoInverse()) throw std::runtime_error("Failed to calculate pseudo-inverse.");
    a.clear();
    first.VT.clear();
    if (!first.lowRank(numEigenSamples) || first.k == 0)
        throw std::runtime_error("Failed to get low rank target weight matrix.");
    const int k = first.k;
    svdMatrix second(m, k);
    // Works on a copy, because first.US itself is moved into the panel below as the reduced panel.
    if (!second.compute(first.US.data(), 'S', 'S', true) || second.S.empty() || std::fabs(second.S[0]) < 1e-9)
        throw std::runtime_error("Failed to perform SVD on the target coverage matrix.");
    if (!second.pseudoInverse()) throw std::runtime_error("Failed to calculate pseudo-inverse.");
    // The singular values and their count come from the first decomposition, before the cut to k.
    // The variances, factors and matrix views keep their defaults here.
    return std::make_unique<PanelOfNormals>(m, n, first.d, k, std::move(first.pinv), std::move(first.S),
                                            std::move(first.US), std::move(second.pinv), x.targets);
}

namespace {
constexpr double kLog2Floor = -29.897352853986263;  // log2(1e-9)
}

std::unique_ptr<TangentNormalization> tangentNormalize(const TargetWeightMatrix& x, const PanelOfNormals& panel) {
    auto M = x.clone();
    const std::vector<double> means = TargetWeightMatrix::columnMeans(*M);
    for (int i = 0; i < M->rows; ++i)
        for (int j = 0; j < M->cols; ++j) {
            // Each value is taken relative to its sample's mean: 50 in a sample of mean 100 gives
            // log2(0.5) = -1. The floor keeps a zero from becoming minus infinity.
            const double r = M->rowData[i][j] / means[j];
            M->rowData[i][j] = r < 1e-9 ? kLog2Floor : std::log2(r);
        }
    // The rows were edited directly, so medians cached in M no longer describe them.
    M->rowMediansValid = M->columnMediansValid = false;
    M->computeMedians("column");
    const std::vector<double> med = M->columnMedians;
    for (int i = 0; i < M->rows; ++i)
        for (int j = 0; j < M->cols; ++j) M->rowData[i][j] -= med[j];
    M->rowMediansValid = M->columnMediansValid = false;
    auto Z = M->clone();
    // Floored values count as 0, the centre, in the projection only; M keeps them for the
    // subtraction. Centring has shifted the floor by the sample's median, and the extra 1 still
    // catches it for medians down to -1.
    for (auto& r : Z->rowData)
        for (double& v : r)
            if (v <= kLog2Floor + 1) v = 0;
    auto result = std::make_unique<TangentNormalization>();
    result->betaHats = std::make_unique<RowMajorMatrix>(panel.reducedPonPinv->rows, x.cols);
    // (k x targets) times (targets x samples) gives k weights per sample; the product below turns
    // them back into targets x samples.
    panel.reducedPonPinv->multiply(*Z, *result->betaHats);
    Z.reset();
    auto projection = std::make_unique<RowMajorMatrix>(panel.reducedPon->rows, x.cols);
    panel.reducedPon->multiply(*result->betaHats, *projection);
    // The result goes into the projection's own buffer, so no further matrix is made.
    M->subtract(*projection, *projection);
    result->tangentNormals = std::move(projection);
    result->input = x.clone();
    result->preTangent = std::move(M);
    return result;
}

void writeTangentOutputs(const TangentNormalization& result, const char* prefix, int debugLevel) {
    const TargetWeightMatrix& in = *result.input;
    std::vector<std::string> labels;
    labels.reserve(in.targets.size());
    char buf[64];
    for (const NamedInterval* t : in.targets) {
        // Start goes out 1-based and the end as it is: [99, 200) is written as 100 and 200. The
        // name is appended outside buf, as its length has no bound here.
        std::snprintf(buf, sizeof buf, "\t%u\t%u\t", t->start + 1, t->end);
        labels.push_back(std::string(t->contig) + buf + t->name);
    }
    // Every sample column is named, so that a table of several samples reads back whole.
    std::string header = "contig\tstart\tstop\tname";
    for (const char* s : in.sampleNames) header += std::string("\t") + s;
    const std::string p(prefix);
    writeMatrixText(*result.tangentNormals, (p + ".tn.tsv").c_str(), header, labels);
    if (debugLevel >= 1) {
        writeMatrixText(*result.betaHats, (p + ".betaHats.txt").c_str(), "", {});
        writeMatrixText(*result.preTangent, (p + ".preTangent.txt").c_str(), header, labels);
    }
}

void PanelOfNormals::dump(const char* prefix) const {
    const std::string p(prefix);
    writeMatrixText(*logNormalsPinv, (p + "_inverse.txt").c_str(), "", {});
    writeMatrixText(*reducedPon, (p + "_reduced_counts.txt").c_str(), "", {});
    writeMatrixText(*reducedPonPinv, (p + "_reduced_counts_inverse.txt").c_str(), "", {});
    writeValues((p + "_singular.txt").c_str(), singularValues.data(), static_cast<int>(singularValues.size()));
    writeValues((p + "_targetVar.txt").c_str(), targetVariances.data(), static_cast<int>(targetVariances.size()));
    writeValues((p + "_targetFactor.txt").c_str(), targetFactors.data(), static_cast<int>(targetFactors.size()));
    // A matrix the panel does not have gives an empty target list.
    static const std::vector<NamedInterval*> none;
    writeTargetList((p + "_logNormTargetList.txt").c_str(), logNormals ? logNormals->targets : none);
    writeTargetList((p + "_rawTargetList.txt").c_str(), rawTargets);
    writeTargetList((p + "_targetList.txt").c_str(), fntControlMatrix ? fntControlMatrix->targets : none);
}
