// The OpenCV side of the random forests: training, reading, scoring and joining RTrees through
// OpenCV's ml module. No exception of OpenCV leaves the module: every entry point answers false
// or null with the reason.
#include "algo/models/forest/opencv/forest_opencv.h"

#include <opencv2/core.hpp>
#include <opencv2/ml.hpp>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

namespace {

// Rows are encoded with kForestMissingValue before they reach OpenCV, so a differing constant
// would turn missing features into ordinary large numbers; the check stops the build instead.
static_assert(kForestMissingValue == FLT_MAX, "the encoding of a missing value must be OpenCV's");

// Scores one forest that read() has checked. Its tree count is at least one, so the vote share has
// a divisor above zero, and the scoring methods write no field, which lets threads share one
// forest.
class OpenCvForest : public Forest {
public:
    // The counts are taken from this->rt because the parameter of the same name has been moved
    // from by then. Members are initialised in declaration order, so rt must stay declared before
    // vars and trees.
    OpenCvForest(cv::Ptr<cv::ml::RTrees> rt, int positiveColumn)
        : rt(std::move(rt)), positiveColumn(positiveColumn), vars(this->rt->getVarCount()),
          trees((int)this->rt->getRoots().size()) {}

    int varCount() const override { return vars; }
    int treeCount() const override { return trees; }

    // Wraps the row without copying it; the const_cast is there because cv::Mat takes a plain
    // pointer. With labels 0 and 1 and 100 trees, the votes may be {0, 1} over {30, 70}, and
    // column 1 gives 70 / 100 = 0.7.
    float probability(const float* row) const override {
        cv::Mat sample(1, vars, CV_32F, const_cast<float*>(row));
        cv::Mat votes;
        rt->getVotes(sample, votes, 0);
        return (float)votes.at<int>(1, positiveColumn) / (float)trees;
    }

    // Row 0 of the votes holds the class labels, row i + 1 the votes of sample i.
    void probabilities(const float* rows, int n, float* out) const override {
        if (n <= 0) return;
        cv::Mat samples(n, vars, CV_32F, const_cast<float*>(rows));
        cv::Mat votes;
        rt->getVotes(samples, votes, 0);
        for (int i = 0; i < n; ++i) out[i] = (float)votes.at<int>(i + 1, positiveColumn) / (float)trees;
    }

private:
    cv::Ptr<cv::ml::RTrees> rt;
    int positiveColumn;
    int vars;
    int trees;
};

// Holds OpenCV's view of the caller's arrays together with its size. train() casts the base class
// straight to this one, so the sets it gets must come from prepare().
class OpenCvTrainingSet : public ForestTrainingSet {
public:
    OpenCvTrainingSet(cv::Ptr<cv::ml::TrainData> data, int n, int vars) : data(std::move(data)), n(n), vars(vars) {}
    int rows() const override { return n; }
    int cols() const override { return vars; }

    // OpenCV's training reads the set (samples, responses, class labels, substitutes of missing
    // values) and keeps its own working copies of indices and weights: nothing of it is written.
    const cv::Ptr<cv::ml::TrainData> data;

private:
    int n, vars;
};

// A map that OpenCV wrote for a matrix ("!!opencv-matrix"): read and written back as a matrix.
bool isMatrix(const cv::FileNode& node) {
    return node.isMap() && !node["rows"].empty() && !node["cols"].empty() && !node["dt"].empty() &&
           !node["data"].empty();
}

bool allScalars(const cv::FileNode& seq) {
    for (cv::FileNodeIterator it = seq.begin(); it != seq.end(); ++it)
        if ((*it).isMap() || (*it).isSeq()) return false;
    return true;
}

void copyYamlScalar(const cv::FileNode& node, cv::FileStorage& out) {
    // The integer test comes first and keeps whole numbers integers in the joined text. read()
    // depends on it: it refuses a model whose is_classifier is not stored as an integer.
    if (node.isInt()) {
        out << (int)node;
    } else if (node.isReal()) {
        out << (double)node;
    } else if (node.isString()) {
        out << (std::string)node;
    } else {
        std::fputs("cannot parse YAML object\n", stderr);
    }
}

// Copies one node with everything below it. A split record (a map inside "splits") and a
// sequence of scalars keep the inline form that OpenCV writes them in; all else is block form.
// `named`: the node is a member of a map (an element of a sequence has no name).
void copyYamlNode(const cv::FileNode& node, cv::FileStorage& out, const std::string& parent, bool named) {
    // Returns before the name is written, so no key is left without a value.
    if (node.empty() || node.isNone()) return;
    const std::string name = named ? node.name() : std::string();
    if (isMatrix(node)) {
        cv::Mat m;
        node >> m;
        if (!name.empty()) out << name;
        out << m;
        return;
    }
    if (!name.empty()) out << name;
    if (node.isSeq()) {
        out << (allScalars(node) ? "[:" : "[");
        // Elements get the sequence's name as parent, which is how a map below learns that it is a
        // split record; members of a map get an empty parent, so a map directly inside another is
        // written in block form.
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyYamlNode(*it, out, name, false);
        out << "]";
    } else if (node.isMap()) {
        out << (parent == "splits" ? "{:" : "{");
        for (cv::FileNodeIterator it = node.begin(); it != node.end(); ++it) copyYamlNode(*it, out, "", true);
        out << "}";
    } else {
        copyYamlScalar(node, out);
    }
}

// Has no fields: each training makes its own RTrees and storage, and the seed goes to the calling
// thread's generator, so trainings can run side by side.
class OpenCvForestLibrary : public ForestLibrary {
public:
    // The trees of a forest are trained one per pool task: OpenCV's own threads would only
    // compete with the pool's.
    OpenCvForestLibrary() { cv::setNumThreads(0); }

    // Checks the text's own fields before OpenCV builds the trees, and the number of built trees
    // afterwards. An exception on the way becomes null with its message in *error.
    std::unique_ptr<Forest> read(const std::string& text, std::string* error) override {
        try {
            cv::FileStorage fs(text, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
            if (!fs.isOpened()) return fail(error, "the forest text cannot be read");
            const cv::FileNode node = fs["my_model"];
            if (node.empty() || !node.isMap()) return fail(error, "the forest text has no forest \"my_model\"");
            if (!node["is_classifier"].isInt() || (int)node["is_classifier"] != 1)
                return fail(error, "the forest is not a classifier");
            std::vector<int> labels;
            if (node["class_labels"].isSeq()) node["class_labels"] >> labels;
            // Both classes must occur exactly once, in either order: {0, 1} and {1, 0} pass, {1,
            // 1} and {0, 1, 2} do not.
            if (labels.size() != 2 || std::count(labels.begin(), labels.end(), 1) != 1 ||
                std::count(labels.begin(), labels.end(), 0) != 1)
                return fail(error, "the forest does not have the two classes 0 and 1");
            const cv::FileNode trees = node["trees"];
            if (!trees.isSeq() || trees.size() == 0) return fail(error, "the forest has no tree");
            if (!node["ntrees"].isInt() || (int)node["ntrees"] != (int)trees.size())
                return fail(error, "the forest's tree count does not match its trees");
            cv::Ptr<cv::ml::RTrees> rt = cv::ml::RTrees::create();
            rt->read(node);
            if (rt->getRoots().size() != trees.size()) return fail(error, "the forest's trees cannot be read");
            // The vote columns follow class_labels: labels {0, 1} put class 1 in column 1, labels
            // {1, 0} in column 0.
            const int positive = labels[0] == 1 ? 0 : 1;
            return std::make_unique<OpenCvForest>(rt, positive);
        } catch (const std::exception& e) {
            return fail(error, e.what());
        }
    }

    bool train(const ForestParams& p, const float* X, const float* Y, int rows, int cols, uint64_t seed,
               std::string* text, std::string* error) override {
        std::unique_ptr<ForestTrainingSet> set = prepare(X, Y, rows, cols, error);
        return set && train(p, *set, seed, text, error);
    }

    std::unique_ptr<ForestTrainingSet> prepare(const float* X, const float* Y, int rows, int cols,
                                               std::string* error) override {
        if (rows < 1 || cols < 1) {
            *error = "no training rows or no features (" + std::to_string(rows) + " x " + std::to_string(cols) + ")";
            return nullptr;
        }
        try {
            // The matrices wrap the caller's arrays: TrainData keeps them as they are, without a copy.
            cv::Mat x(rows, cols, CV_32F, const_cast<float*>(X));
            cv::Mat y(rows, 1, CV_32F, const_cast<float*>(Y));
            // One entry per feature and a last one for the label: with 3 features, entries 0 to 2
            // are ordered and entry 3 is categorical. The categorical label makes OpenCV train a
            // classifier; an ordered one would give a regression forest, which read() refuses.
            cv::Mat varType(cols + 1, 1, CV_8U, cv::Scalar(cv::ml::VAR_ORDERED));
            varType.at<uchar>(cols) = cv::ml::VAR_CATEGORICAL;
            cv::Ptr<cv::ml::TrainData> data =
                cv::ml::TrainData::create(x, cv::ml::ROW_SAMPLE, y, cv::noArray(), cv::noArray(), cv::noArray(), varType);
            if (!data) {
                *error = "the training rows cannot be prepared";
                return nullptr;
            }
            return std::make_unique<OpenCvTrainingSet>(data, rows, cols);
        } catch (const std::exception& e) {
            *error = e.what();
            return nullptr;
        }
    }

    bool train(const ForestParams& p, const ForestTrainingSet& set, uint64_t seed, std::string* text,
               std::string* error) override {
        try {
            // OpenCV keeps one generator per thread, so seeding here does not disturb trainings on
            // other threads. It must come before rt->train(), which draws its random choices from
            // this generator.
            cv::theRNG() = cv::RNG(seed);
            cv::Ptr<cv::ml::RTrees> rt = cv::ml::RTrees::create();
            rt->setMaxDepth(p.maxDepth);
            rt->setMinSampleCount(p.minSampleCount);
            rt->setRegressionAccuracy(p.regressionAccuracy);
            // OpenCV 4 refuses surrogate splits in random trees.
            rt->setUseSurrogates(false);
            rt->setMaxCategories(p.maxCategories);
            rt->setPriors(cv::Mat());
            rt->setCalculateVarImportance(p.calcVarImportance);
            rt->setActiveVarCount(p.nactiveVars);
            // Only MAX_ITER is set, so the tree count ends the training; without the EPS flag the
            // accuracy does not stop it early.
            rt->setTermCriteria(cv::TermCriteria(cv::TermCriteria::MAX_ITER, p.trees, p.forestAccuracy));
            if (!rt->train(static_cast<const OpenCvTrainingSet&>(set).data)) {
                *error = "Failed to train model";
                return false;
            }
            cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY);
            // rt->write() adds only the members of the forest, so the enclosing map is opened and
            // closed here, under the name that read() looks up.
            fs << "my_model" << "{";
            rt->write(fs);
            fs << "}";
            *text = fs.releaseAndGetString();
            return true;
        } catch (const std::exception& e) {
            *error = e.what();
            return false;
        }
    }

    // Parses every text and sums the totals first, then writes the settings, the totals and the
    // trees. Settings such as class_labels come from the first text alone, so the texts must agree
    // on them.
    bool join(const std::vector<std::string>& texts, std::string* out, std::string* error) override {
        try {
            if (texts.empty()) {
                *error = "no forest to join";
                return false;
            }
            std::vector<cv::FileStorage> inputs;
            double oobSum = 0;
            int treeTotal = 0;
            std::vector<float> importance;
            for (const std::string& t : texts) {
                inputs.emplace_back(t, cv::FileStorage::READ | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
                const cv::FileNode top = inputs.back()["my_model"];
                if (top.empty() || !top.isMap()) {
                    *error = "a forest text has no forest \"my_model\"";
                    return false;
                }
                const int n = (int)top["ntrees"];
                treeTotal += n;
                // Weighted by trees: 10 trees with error 0.2 and 30 with error 0.1 sum to 5, and 5
                // / 40 gives 0.125.
                oobSum += (double)top["oob_error"] * n;
                std::vector<float> imp;
                if (!top["var_importance"].empty()) top["var_importance"] >> imp;
                if (importance.size() < imp.size()) importance.resize(imp.size(), 0.0f);
                for (size_t j = 0; j < imp.size(); ++j) importance[j] += (float)n * imp[j];
            }
            cv::FileStorage fs(".yaml", cv::FileStorage::WRITE | cv::FileStorage::MEMORY | cv::FileStorage::FORMAT_YAML);
            fs << "my_model" << "{";
            const cv::FileNode first = inputs[0]["my_model"];
            for (cv::FileNodeIterator it = first.begin(); it != first.end(); ++it) {
                const std::string name = (*it).name();
                // These four are written below from the totals; copying them here as well would
                // give the map the same key twice.
                if (name == "trees" || name == "ntrees" || name == "oob_error" || name == "var_importance") continue;
                copyYamlNode(*it, fs, "my_model", true);
            }
            fs << "oob_error" << (treeTotal > 0 ? oobSum / treeTotal : 0.0);
            if (!importance.empty()) fs << "var_importance" << importance;
            fs << "ntrees" << treeTotal;
            fs << "trees" << "[";
            for (cv::FileStorage& in : inputs) {
                const cv::FileNode trees = in["my_model"]["trees"];
                for (cv::FileNodeIterator it = trees.begin(); it != trees.end(); ++it) copyYamlNode(*it, fs, "trees", false);
                // Frees this parsed text before the next one is copied. The settings have to be
                // copied before this loop, since they are read from inputs[0].
                in.release();
            }
            fs << "]" << "}";
            *out = fs.releaseAndGetString();
            return true;
        } catch (const std::exception& e) {
            *error = e.what();
            return false;
        }
    }

private:
    static std::unique_ptr<Forest> fail(std::string* error, const std::string& why) {
        *error = why;
        return nullptr;
    }
};

}  // namespace

extern "C" ForestLibrary* morvatelForestLibrary() {
    // Built on the first call, which is also when OpenCV's thread setting is made; the caller gets
    // a pointer it does not own.
    static OpenCvForestLibrary library;
    return &library;
}
