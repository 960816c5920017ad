#pragma once
// The data preparation of the recalibration's training: annotation normalisation on the training
// sites (with missing values filled by small normal noise, outlier marks and the annotation
// reorder), and the working sets the two mixtures are trained on and score.
#include <string>
#include <vector>

#include "algo/recal/mixture_datum.h"

namespace JavaUtil {
class Random;
}

struct NormalizeSettings {
    std::string varType;     // as typed on the command line, for the messages
    double stdThresh = 10.0;  // outlier bound on normalised values
    int debug = 0;
};

// Rewrites every row's values in place: (x - mean) / sigma of the training rows (population
// standard deviation), missing values 0.1 x a normal draw of `random` (annotation by annotation,
// rows in order); marks outliers; then puts the annotations (names, means, sigmas, every row's x
// and missing marks) in descending order of |training mean - mean of the other rows|, annotations
// without other rows last, ties and those by former index. Each row's `missing` must hold one bit
// per annotation. std::runtime_error for an annotation without training values or with a
// training standard deviation below 1e-5.
void normalizeData(std::vector<VariantDatum>& data, std::vector<std::string>& annotations, std::vector<double>& means,
                   std::vector<double>& sigmas, const NormalizeSettings& settings, JavaUtil::Random* random);

// Training rows that are no outliers, in collection order.
std::vector<Datum*> positiveTrainingSet(std::vector<VariantDatum>& data);
// Rows that are no outliers whose (positive model) lod is finite and below badLodThresh; each is
// marked bad.
std::vector<Datum*> negativeTrainingSet(std::vector<VariantDatum>& data, double badLodThresh);
// Rows of the input call set (not from aggregate files).
std::vector<Datum*> scoredSet(std::vector<VariantDatum>& data);
// Up to `size` each of the unlabelled rows, the positive and the negative set, each shuffled
// first; repeated rows dropped, the result shuffled again.
std::vector<Datum*> plotSample(std::vector<VariantDatum>& data, const std::vector<Datum*>& positive,
                               const std::vector<Datum*>& negative, int size, JavaUtil::Random* random);
