/*
 * Trains one random forest per variant type from pairs of truth and call VCFs and saves them with
 * their cutoffs in a model file. The constructor reads the JSON parameter file and opens the
 * inputs. Engines then feed each shard's lines, truth and calls merged by position, to a clone of
 * the Treefit model, and accumulate() joins the resulting rows. The training itself happens in
 * close(): buildModel() splits the rows, trains a forest and picks its cutoff on the validation
 * rows, and saveModel() writes the file. The splits draw on std::rand, so the order of those calls
 * is part of the result.
 */
#include "algo/models/forest/treefit_algo.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <future>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/models/model_file.h"
#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/reference/fa_handle.h"

namespace {

using nlohmann::json;

const OptionCollection<TreefitAlgo> kTreefitOptions = {
    {"param", OptionType::TEXT, "Model Parameter File",
     [](TreefitAlgo& a, const OptionValue& v) { a.paramFile = v.text; }, INT_MIN, INT_MAX, 'p'},
    {"seed", OptionType::INT, "RandomTrees Seed", [](TreefitAlgo& a, const OptionValue& v) { a.seed = (int)v.integer; },
     INT_MIN, INT_MAX, 's'},
};

TemplateAlgoBuilder<TreefitAlgo> gTreefitBuilder("Treefit", "_Treefit_");

// A comma-separated list: empty fields between commas stay, one empty field after a final comma
// is dropped, "" gives none.
std::vector<std::string> splitList(const std::string& s) { return splitByComma(s); }

// Also false when `doc` is not an object, so callers may ask about a null or a plain value without
// an exception.
bool has(const json& doc, const char* key) { return doc.is_object() && doc.contains(key); }

// Trees and rows beyond these are refused rather than allocated.
constexpr int kMaxTrees = 100000;

}  // namespace

// A multiply-with-carry generator: the low 32 bits are multiplied by the constant and the high 32
// bits are added as carry, which cannot overflow 64 bits. Each seed is the low half of the new
// state, so seed 1 gives 4164903690 first.
std::vector<uint32_t> drawTreeSeeds(int seed, size_t n) {
    uint64_t state = (uint64_t)(int64_t)seed;
    // A zero state would yield zeros forever, so seed 0 starts from another value. A negative seed
    // is sign-extended and is never zero.
    if (state == 0) state = 0xffffffffu;
    std::vector<uint32_t> out(n);
    for (size_t i = 0; i < n; ++i) {
        state = (uint64_t)(uint32_t)state * 4164903690u + (state >> 32);
        out[i] = (uint32_t)state;
    }
    return out;
}

// Walks forward and swaps element i with a place from 0 to i. The draws come from the process-wide
// std::rand, seeded once in the constructor, so an extra or moved call changes every later shuffle
// and with it the trained model.
void shuffleWithRand(std::vector<int>& list) {
    for (size_t i = 1; i < list.size(); ++i) {
        const size_t j = (size_t)std::rand() % (i + 1);
        if (i != j) std::swap(list[i], list[j]);
    }
}

// Cuts the shuffled rows by `tp`. Exactly 1 means 80% training and the rest validation, with no
// test rows: 10 rows give 8 and 2. Above 1, all rows serve for both training and validation. Below
// 1 it is the training share, and the remainder is halved.
RowSplit splitRows(const std::vector<int>& shuffled, float tp) {
    RowSplit s;
    const int g = (int)shuffled.size();
    if (tp == 1.0f) {
        const int ntrain = (int)std::ceil(g * 0.8);
        s.train.assign(shuffled.begin(), shuffled.begin() + ntrain);
        s.validate.assign(shuffled.begin() + ntrain, shuffled.end());
    } else if (tp > 1.0f) {
        s.train = shuffled;
        s.validate = shuffled;
    } else {
        // With 11 rows and tp 0.5, ceil(5.5) gives 6 training rows, and the other 5 become 2 for
        // validation and 3 for test, the odd row going to test. The min is needed because a large
        // g can be rounded upward as a float.
        const int ntrain = std::min(g, (int)std::ceil(tp * (float)g));
        const int nvalidate = (g - ntrain) / 2;
        s.train.assign(shuffled.begin(), shuffled.begin() + ntrain);
        s.validate.assign(shuffled.begin() + ntrain, shuffled.begin() + ntrain + nvalidate);
        s.test.assign(shuffled.begin() + ntrain + nvalidate, shuffled.end());
    }
    return s;
}

// Thins out the larger class when `p`, the positive share of the whole table, lies outside 0.2 to
// 0.8. Returns false and leaves `train` alone otherwise. Training rows with 10 positives and 90
// negatives become 20 negatives followed by the 10 positives.
bool rebalance(std::vector<int>& train, const std::vector<int>& labels, float p) {
    if (!((double)p < 0.2 || (double)p > 0.8)) return false;
    std::vector<int> pos, neg;
    for (int r : train) (labels[(size_t)r] == 1 ? pos : neg).push_back(r);
    // Both references use the same comparison, so they never name the same list, even when the
    // sizes are equal.
    std::vector<int>& larger = pos.size() < neg.size() ? neg : pos;
    const std::vector<int>& smaller = pos.size() < neg.size() ? pos : neg;
    shuffleWithRand(larger);
    // Shuffling first makes the kept rows a random sample. If the smaller class is empty, nothing
    // is kept and `train` ends up empty, which buildModel() refuses.
    larger.resize(std::min(larger.size(), 2 * smaller.size()));
    train = larger;
    train.insert(train.end(), smaller.begin(), smaller.end());
    return true;
}

std::vector<float> cutoffCandidates() {
    std::vector<float> out;
    // Each step is added in double and rounded back to float, so small errors build up. Computing
    // i * 0.02 instead could change the last digits of the cutoffs, or which value near 0.98 is
    // the last.
    for (float c = 0.02f; (double)c <= 0.98; c = (float)((double)c + 0.02)) out.push_back(c);
    return out;
}

// Picks the candidate with the highest performance above 0. A tie keeps the lower cutoff: 0.1,
// 0.4, 0.4 for 0.02, 0.04, 0.06 gives 0.04. NaN is skipped, and the cutoff is 0 if nothing
// qualifies.
float chooseCutoff(const std::vector<float>& candidates, const std::vector<float>& perf) {
    float best = 0, cutoff = 0;
    for (size_t i = 0; i < candidates.size() && i < perf.size(); ++i) {
        if (!std::isnan(perf[i]) && perf[i] > best) {
            best = perf[i];
            cutoff = candidates[i];
        }
    }
    return cutoff;
}

TreefitAlgo::TreefitAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    forests.resize(kVariantTypes);
    OptionSet opts;
    opts.take(kTreefitOptions, *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name,
                            " driver -r reference.fasta [driver_options] \\\n"
                            "        --algo %s [algo_options]  \\\n"
                            "        --param/-p modelParam.json \n\n"
                            "With one worker thread (-t 1) each variant type is one forest of all its\n"
                            "trees grown from the first seed, without progress lines; with more workers\n"
                            "it is the join of one-tree forests, so the two model files differ.\n\n",
                            {"param", "seed"});
        return;
    }
    const int first = opts.parseAll(name, argc, argv);
    if (first < argc) throw std::invalid_argument(name + ": extra argument");
    if (!ctx || !ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (paramFile.empty()) throw std::invalid_argument(name + ": no param file available");
    inputs.push_back(paramFile);
    readParameters();
    // Relies on the order in which readParameters() filled `sources`: truth at 2k, its call file
    // at 2k+1.
    model = std::make_unique<Treefit>(sources, snpFeatures, indelFeatures);
    // The tuning file is opened only in open(): the driver first refuses an output that is one of
    // the run's inputs (also through a link), and nothing under the final name is touched before
    // the run has succeeded.
    std::srand(1024);
    // Needs maxTrees, so it follows readParameters(). Each variant type gets a block of maxTrees
    // seeds of its own.
    treeSeeds = drawTreeSeeds(seed, (size_t)maxTrees * kVariantTypes);
}

// Reads the settings, then checks their ranges. On the way it opens every VCF, fills `sources`,
// and declares the inputs and outputs to the driver.
void TreefitAlgo::readParameters() {
    json doc;
    {
        std::ifstream in(paramFile);
        if (!in) throw std::invalid_argument(name + ": cannot read the parameter file " + paramFile + ": " + std::strerror(errno));
        try {
            doc = json::parse(in);
        } catch (const json::exception& e) {
            throw std::invalid_argument(name + ": parameter file " + paramFile + ": " + e.what());
        }
    }
    // Throws std::invalid_argument, which the json::exception handler below does not catch, so
    // these messages reach the caller unchanged.
    auto fail = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    try {
        if (!has(doc, "TruthVCF") || !has(doc, "InputVCF"))
            throw std::invalid_argument("Missing required inputs in Model Parameters File.");
        truthFiles = splitList(doc["TruthVCF"].get<std::string>());
        inputFiles = splitList(doc["InputVCF"].get<std::string>());
        if (truthFiles.size() != inputFiles.size())
            fail("Number of thruth VCF files do not match number of training VCF files.");
        if (truthFiles.empty()) fail("no pair of truth and input VCF files in the parameter file " + paramFile);
        for (size_t i = 0; i < truthFiles.size(); ++i) {
            // Truth comes before calls in each pair. This gives the even and odd input numbers
            // that Treefit expects and that Engine::step() uses as tags.
            for (const std::string* f : {&truthFiles[i], &inputFiles[i]}) {
                if (!checkVcfContigs(context->reference, f->c_str(), false))
                    fail("Contigs in vcf " + *f + " are not compatible with reference");
                declareVcfInput(*f);
                auto cache = std::make_unique<VCFCache>(f->c_str(), GenomeIndex::Param{});
                auto header = std::make_unique<VCFHeader>();
                cache->readHeader(header.get());
                sources.push_back(ModelInput{header.get(), f == &truthFiles[i] ? 1 : 0});
                // `sources` keeps only a bare pointer to the header. Moving the unique_ptr leaves
                // the header itself where it is, so that pointer stays valid as long as `headers`
                // does.
                headers.push_back(std::move(header));
                (f == &truthFiles[i] ? truthCaches : inputCaches).push_back(std::move(cache));
            }
        }
        if (!has(doc, "Model_Params_File"))
            fail("Please provide a path to output model file by adding Model_Params_File.");
        modelFile = doc["Model_Params_File"].get<std::string>();
        declareOutput(modelFile, OutputKind::TEXT);
        if (has(doc, "Tuning_Info")) {
            tuningFile = doc["Tuning_Info"].get<std::string>();
            tuningEnabled = true;
            declareOutput(tuningFile, OutputKind::TEXT);
        }
        // A list naming no feature, or an empty one between commas, would train on nothing or fail
        // later on an expression without a name.
        auto features = [&](const char* key) {
            const std::string text = doc[key].get<std::string>();
            std::vector<std::string> list = splitList(text);
            const bool blank = std::any_of(list.begin(), list.end(), [](const std::string& f) {
                // A field of only spaces and tabs counts as empty too.
                return f.find_first_not_of(" \t") == std::string::npos;
            });
            if (list.empty() || blank)
                fail(std::string(key) + " \"" + text + "\" " + (list.empty() ? "names no feature" : "holds an empty feature") +
                     " (parameter file " + paramFile + ")");
            return list;
        };
        // "Features" serves both types and wins over the separate lists. Without it both separate
        // lists are required; one alone is refused.
        if (has(doc, "Features")) {
            snpFeatures = indelFeatures = features("Features");
        } else if (has(doc, "FeaturesSNP") && has(doc, "FeaturesINDEL")) {
            snpFeatures = features("FeaturesSNP");
            indelFeatures = features("FeaturesINDEL");
        } else {
            fail("Features should be specified in Model Parameters File.");
        }
        // A forest setting outside Preset_Params would be ignored while the run looks configured.
        for (const char* key : {"max_depth", "min_sample_count", "regression_accuracy", "use_surrogates", "max_categories",
                                "cal_var_importance", "nactive_vars", "max_num_of_tree_in_the_forest", "forest_accuracy",
                                "Training_Percentage"})
            if (has(doc, key))
                fail(std::string(key) + " " + doc[key].dump() + " belongs in Preset_Params (parameter file " + paramFile +
                     ")");
        const json& preset = has(doc, "Preset_Params") ? doc["Preset_Params"] : json();
        // Without a Preset_Params object the settings keep their defaults, and the range checks
        // below still apply to them.
        if (preset.is_object()) {
            if (has(preset, "max_depth")) params.maxDepth = preset["max_depth"].get<int>();
            if (has(preset, "min_sample_count")) params.minSampleCount = preset["min_sample_count"].get<int>();
            if (has(preset, "regression_accuracy")) params.regressionAccuracy = preset["regression_accuracy"].get<float>();
            if (has(preset, "use_surrogates")) {
                useSurrogates = preset["use_surrogates"].get<bool>();
                std::fprintf(stderr,
                             "%s: use_surrogates is ignored: OpenCV 4 trains random trees without surrogate splits\n",
                             name.c_str());
            }
            if (has(preset, "max_categories")) params.maxCategories = preset["max_categories"].get<int>();
            if (has(preset, "cal_var_importance")) params.calcVarImportance = preset["cal_var_importance"].get<bool>();
            if (has(preset, "nactive_vars")) nactiveVars = preset["nactive_vars"].get<int>();
            if (has(preset, "max_num_of_tree_in_the_forest"))
                maxTrees = preset["max_num_of_tree_in_the_forest"].get<int>();
            if (has(preset, "forest_accuracy")) params.forestAccuracy = preset["forest_accuracy"].get<float>();
            if (has(preset, "Training_Percentage")) trainingPercentage = preset["Training_Percentage"].get<float>();
        }
    } catch (const json::exception& e) {
        fail(std::string("parameter file ") + paramFile + ": " + e.what());
    }
    // The upper bound also limits the seed table that the constructor allocates from this number.
    if (maxTrees < 1 || maxTrees > kMaxTrees)
        fail("max_num_of_tree_in_the_forest must lie in 1.." + std::to_string(kMaxTrees) + " (parameter file " + paramFile + ")");
    // There is no upper limit, because splitRows() gives values of 1 and above meanings of their
    // own. Writing the test as a negation refuses NaN as well.
    if (!(trainingPercentage > 0))
        fail("Training_Percentage must be above 0, not " + json(trainingPercentage).dump() + " (parameter file " +
             paramFile + ")");
    if (params.maxDepth < 1) fail("max_depth must be 1 or more (parameter file " + paramFile + ")");
    if (params.minSampleCount < 1) fail("min_sample_count must be 1 or more (parameter file " + paramFile + ")");
}

TreefitAlgo::~TreefitAlgo() = default;

void TreefitAlgo::open() {
    if (helpMode()) return;
    // Starts from an empty table, so rows of an earlier pass are not counted again.
    model->reset();
    if (tuningEnabled) {
        try {
            // The report goes to a temporary file in the target's directory and takes its final
            // name at the end of close(), once the model has been saved.
            tuningTemp = uniqueFileBeside(tuningFile, ".tmp");
        } catch (const std::runtime_error& e) {
            throw std::runtime_error(std::string("Failed to open the tuning info file to write. ") + e.what());
        }
        tuningStream.open(tuningTemp, std::ios::out | std::ios::trunc);
        if (!tuningStream)
            throw std::runtime_error("Failed to open the tuning info file to write. " + tuningTemp + ": " +
                                     std::strerror(errno));
    }
}

std::unique_ptr<Algo::Engine> TreefitAlgo::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Copies the caches pair by pair, so index i means the same pair in both vectors and each engine
// can set its own contig and range.
TreefitAlgo::Engine::Engine(AlgoContext* ctx, TreefitAlgo* owner) : Algo::Engine(ctx, owner) {
    for (size_t i = 0; i < owner->truthCaches.size(); ++i) {
        truthCopies.push_back(std::make_unique<VCFCache>(*owner->truthCaches[i]));
        inputCopies.push_back(std::make_unique<VCFCache>(*owner->inputCaches[i]));
    }
    model = owner->model->clone();
}

void TreefitAlgo::Engine::start() {
    Algo::Engine::start();
    for (auto& c : truthCopies) c->setContig(context->shard.contig);
    for (auto& c : inputCopies) c->setContig(context->shard.contig);
    model->reset();
}

// Handles one pair at a time: gathers the window's truth and call lines, sorts them together and
// passes them to the model in that order. The model remembers the last truth line of a pair, so
// calls must arrive interleaved with the truth by position.
void TreefitAlgo::Engine::step(Locus from, Locus to) {
    for (size_t i = 0; i < truthCopies.size(); ++i) {
        tagged.clear();
        for (int side = 0; side < 2; ++side) {
            VCFCache& c = side == 0 ? *truthCopies[i] : *inputCopies[i];
            events.clear();
            c.setRange(from, to);
            c.getEvents(from, to, events);
            for (const VCFCache::Event* e : events) {
                // A call line adds its one row in the window holding its start; a truth line
                // reaching in from before is handed again so that calls here still meet it.
                if (side == 1 && e->pos < from) continue;
                tagged.push_back(Tagged{(int)(2 * i) + side, e});
            }
        }
        std::stable_sort(tagged.begin(), tagged.end(), [](const Tagged& a, const Tagged& b) {
            if (a.event->pos != b.event->pos) return a.event->pos < b.event->pos;
            if (a.event->end != b.event->end) return a.event->end < b.event->end;
            // At equal start and end the truth line, with the even tag, goes first. For a truth
            // line and a call both spanning 500 to 501 in pair 0, tag 0 precedes tag 1, so the
            // call finds its truth line already seen.
            return a.tag < b.tag;
        });
        for (const Tagged& t : tagged) model->addRecord(t.tag, *t.event);
    }
}

std::unique_ptr<Algo::Result> TreefitAlgo::Engine::stop() {
    for (auto& c : truthCopies) c->setContig(nullptr);
    for (auto& c : inputCopies) c->setContig(nullptr);
    auto r = std::make_unique<Result>();
    r->modelResult = model->makeResult();
    return r;
}

void TreefitAlgo::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> r) {
    if (!r) return;
    // The order of rows in the joined table matters: buildModel() shuffles row numbers, so another
    // order would send other rows to training.
    model->mergeResult(shard, static_cast<Result*>(r.get())->modelResult.get());
}

void TreefitAlgo::tuning(const std::string& text) {
    if (tuningEnabled) tuningStream << text;
}

void TreefitAlgo::close() {
    if (helpMode()) return;
    // The types are built one after another because both draw from the same std::rand sequence.
    for (int t = 0; t < kVariantTypes; ++t) {
        std::fprintf(stderr, "Start building %s Model.\n", kVariantTypeNames[t]);
        buildModel(t);
    }
    if (tuningEnabled) {
        // Flushing brings out pending write errors before the stream is tested. This happens ahead
        // of saveModel(), so a failed report stops the run before a model file is put in place.
        tuningStream.flush();
        if (!tuningStream.good())
            throw std::runtime_error(err_fmt("%s: Failed to write file %s: %s\n", name.c_str(), tuningFile.c_str(),
                                             std::strerror(errno)));
        tuningStream.close();
    }
    saveModel();
    if (tuningEnabled) commitFile(tuningTemp, tuningFile);
}

namespace {

// Rows of a table in a given order: their values (row-major) and their labels, as integers and as
// the floats that OpenCV takes.
struct OrderedRows {
    std::vector<float> X, Y;
    std::vector<int> labels;
};

// Row i of the output is row order[i] of the table. With 3 columns and the order {4, 1}, X holds
// the values 12 to 14 and then 3 to 5.
OrderedRows gatherRows(const Treefit::TrainingData& data, const std::vector<int>& order) {
    const size_t n = (size_t)data.cols;
    OrderedRows out;
    out.X.resize(order.size() * n);
    out.Y.resize(order.size());
    out.labels.resize(order.size());
    for (size_t i = 0; i < order.size(); ++i) {
        const size_t r = (size_t)order[i];
        std::copy_n(&data.values[r * n], n, &out.X[i * n]);
        out.labels[i] = data.labels[r];
        out.Y[i] = (float)data.labels[r];
    }
    return out;
}

// Where `part` lies in `whole`: the index of its first element, checked element by element.
size_t offsetIn(const std::vector<int>& whole, const std::vector<int>& part, size_t at) {
    // Does not search: `at` is where the caller expects the part, and any difference is an error
    // rather than a scoring of the wrong rows. An empty part passes at any place up to the end.
    if (at + part.size() > whole.size() || !std::equal(part.begin(), part.end(), whole.begin() + (std::ptrdiff_t)at))
        throw std::logic_error("Treefit: a row list is not where the split put it");
    return at;
}

}  // namespace

// Trains type `t` from start to finish: split, optional rebalancing, training, reading back,
// choice of the cutoff. The result goes to forests[t], where saveModel() picks it up. A table
// without rows or with a single class is refused first, since a forest could learn nothing from
// it.
void TreefitAlgo::buildModel(int t) {
    const Treefit::TrainingData& data = model->data(t);
    const char* type = kVariantTypeNames[t];
    const int g = (int)data.rowCount();
    if (g == 0) throw std::runtime_error(name + ": no " + type + " record in the input VCFs to train on");
    const int n = data.cols;
    int positives = 0;
    for (int y : data.labels) positives += y == 1;
    if (positives == 0 || positives == g)
        throw std::runtime_error(name + ": the " + type + " records of the input VCFs are all " +
                                 (positives ? "true" : "false") + " against the truth sets: nothing to learn from");
    const float p = (float)((double)positives / g);
    // Without a positive nactive_vars, the square root of the feature count is used, rounded up:
    // 30 features give 6.
    const int nactive = nactiveVars >= 1 ? nactiveVars : (int)std::ceil(std::sqrt((double)n));

    std::vector<int> all((size_t)g);
    for (int r = 0; r < g; ++r) all[(size_t)r] = r;
    shuffleWithRand(all);
    RowSplit split = splitRows(all, trainingPercentage);
    // The rows in shuffled order: the training rows are its first ones (unless rebalancing chose
    // others), the validation rows follow them (or are all rows again), then the test rows.
    const OrderedRows shuffled = gatherRows(data, all);
    // Both offsets are worked out before rebalancing replaces split.train, whose size they need.
    // With 11 rows and 6 for training, validation starts at 6 and test at 8. If training took all
    // rows, validation starts at 0.
    const size_t validateAt = offsetIn(all, split.validate, split.train.size() == all.size() ? 0 : split.train.size());
    const size_t testAt = offsetIn(all, split.test, validateAt + split.validate.size());
    bool rebalanced = false;
    std::ostringstream line;
    if ((double)p < 0.2 || (double)p > 0.8) {
        line << "WARNING: The input data are highly imbalanced." << " Positive cases percentage is: " << p
             << " This might lead to prediction failure." << " The software will rebalance the training sample." << "\n";
        // Only the training rows are changed. Validation and test keep the classes as they occur
        // in the input, so the cutoff is chosen on the natural mix.
        rebalanced = rebalance(split.train, data.labels, p);
        int tp = 0;
        for (int r : split.train) tp += data.labels[(size_t)r] == 1;
        line << "REBALANCE: positive cases-" << tp << " | negative cases-" << (split.train.size() - (size_t)tp)
             << " | total-" << split.train.size() << "\n";
    }
    int trainPositives = 0;
    for (int r : split.train) trainPositives += data.labels[(size_t)r] == 1;
    // The whole table holds both classes, but a small training share may still have caught only
    // one of them.
    if (trainPositives == 0 || trainPositives == (int)split.train.size())
        throw std::runtime_error(name + ": the " + type + " training rows hold one class only (" +
                                 std::to_string(split.train.size()) + " rows): raise Training_Percentage or add data");
    line << "Params used:" << " max depth: " << params.maxDepth << ", " << "min sample count: " << params.minSampleCount
         << ", " << "regression accuracy: " << params.regressionAccuracy << ", " << "use surrogates: " << useSurrogates
         << " (OpenCV 4 trains random trees without surrogates: off)" << ", " << "max categories: " << params.maxCategories
         << ", " << "cal var importance: " << params.calcVarImportance << ", " << "nactive vars: " << nactive << ", "
         << "max num of tree in the forest: " << maxTrees << ", " << "forest accuracy: " << params.forestAccuracy << ", "
         << "training sample number: " << split.train.size() << ", " << "\n";
    line << "Dimension of X " << g << "," << n << "\n" << "Dimension of Y " << g << "," << 1 << "\n";
    const int ntrain = (int)split.train.size();
    // Rebalanced rows are gathered in their own order; else the training rows are the shuffled
    // matrix's first rows, used where they lie.
    const OrderedRows rebalancedRows = rebalanced ? gatherRows(data, split.train) : OrderedRows();
    // Without rebalancing this is the whole shuffled matrix. Passing ntrain to prepare() is what
    // keeps the validation and test rows out of the training.
    const OrderedRows& trainRows = rebalanced ? rebalancedRows : shuffled;
    line << "Dimension of X_train " << ntrain << "," << n << "\n" << "Dimension of Y_train " << ntrain << "," << 1 << "\n";
    tuning(line.str());

    ForestLibrary& lib = forestLibrary();
    std::string error;
    // One set for every tree: OpenCV's training only reads it.
    const std::unique_ptr<ForestTrainingSet> set = lib.prepare(trainRows.X.data(), trainRows.Y.data(), ntrain, n, &error);
    if (!set) throw std::runtime_error("Failed to train model: " + error);
    ForestParams fp = params;
    fp.nactiveVars = nactive;
    TrainedForest& tf = forests[(size_t)t];
    // Each emplace() ends the running timer before starting the next, so the phases are timed
    // without overlap. The parallel branch starts with the join because trainTrees() times itself.
    std::optional<ScopedTimer> phase;
    thread_coop* pool = context ? context->pool : nullptr;
    if (runsParallel(pool)) {
        fp.trees = 1;
        // Type t reads its own block of seeds: with 100 trees, type 1 starts at seed 100.
        std::vector<std::string> texts = trainTrees(fp, *set, &treeSeeds[(size_t)maxTrees * t]);
        static TimerStat* joinTimer = getTimer("join_trees");
        phase.emplace(joinTimer);
        tf.text = joinForestTexts(texts);
    } else {
        // One worker trains one forest of K trees from the first seed (for either type), without
        // progress lines: a model file of its own kind, not the join of K one-tree forests.
        fp.trees = maxTrees;
        static TimerStat* trainTimer = getTimer("train_trees");
        phase.emplace(trainTimer);
        if (!lib.train(fp, *set, treeSeeds[0], &tf.text, &error))
            throw std::runtime_error(error.empty() ? "Failed to train model" : "Failed to train model: " + error);
    }
    static TimerStat* readTimer = getTimer("read_forest");
    phase.emplace(readTimer);
    // The forest used from here on is parsed from the very text that saveModel() stores, so the
    // cutoff is chosen for the forest a reader of the model file will get.
    tf.forest = lib.read(tf.text, &error);
    if (!tf.forest) throw std::runtime_error(name + ": the trained " + type + " forest cannot be read back: " + error);
    tf.modelType = "RF";

    static TimerStat* cutoffTimer = getTimer("choose_cutoff");
    phase.emplace(cutoffTimer);
    const std::vector<float> candidates = cutoffCandidates();
    std::vector<float> perf;
    evaluateCutoffs(*tf.forest, shuffled.X.data() + validateAt * (size_t)n, shuffled.labels.data() + validateAt,
                    split.validate.size(),
                    candidates, perf);
    // If the validation rows are missing or hold one class only, every performance is NaN and the
    // cutoff becomes 0.
    tf.cutoff = chooseCutoff(candidates, perf);
    // Test rows exist only for a Training_Percentage below 1. The cutoff is already fixed here;
    // this pass serves the tuning report, and testPerf is not used further.
    if (!split.test.empty()) {
        tuning("Testing data performance:-------\n");
        std::vector<float> testPerf;
        evaluateCutoffs(*tf.forest, shuffled.X.data() + testAt * (size_t)n, shuffled.labels.data() + testAt, split.test.size(),
                        {tf.cutoff}, testPerf);
    }
    std::ostringstream best;
    best << "*******Best cutoff chosen is " << tf.cutoff << "\n";
    tuning(best.str());
}

std::vector<std::string> TreefitAlgo::trainTrees(const ForestParams& fp, const ForestTrainingSet& set,
                                                 const uint32_t* seeds) {
    // K one-tree forests, each with its own seed, on the pool; the same forest at any thread count.
    const int K = maxTrees;
    // Sized before any task starts, so each task writes to its own element. The texts are ordered
    // by seed and not by which tree finished first.
    std::vector<std::string> texts((size_t)K);
    ForestLibrary& lib = forestLibrary();
    treesDone = 0;
    // Progress moves in steps of a tenth of the trees, rounded up. For 25 trees the step is 3: the
    // marks are 3, 6, 9 and so on to 24, then 25, where the min stops them.
    int mark = (int)std::ceil(K * 0.1);
    std::mutex progress;
    auto trainTree = [&](int k) {
        std::string error;
        if (!lib.train(fp, set, seeds[k], &texts[(size_t)k], &error))
            throw std::runtime_error(error.empty() ? "Failed to train model" : "Failed to train model: " + error);
        const int done = ++treesDone;
        if (done >= mark) {
            std::lock_guard<std::mutex> lock(progress);
            if (done >= mark) {
                std::fprintf(stderr, "progress %d%% \n", (int)std::ceil(done * 100.0 / K));
                mark = std::min(K, mark + (int)std::ceil(K * 0.1));
            }
        }
    };
    thread_coop* pool = context ? context->pool : nullptr;
    static TimerStat* trainTimer = getTimer("train_trees");
    ScopedTimer phase(trainTimer);
    std::vector<std::future<void>> futures;
    futures.reserve((size_t)K);
    // `k` is captured by value because the loop goes on changing it while tasks wait.
    for (int k = 0; k < K; ++k) futures.push_back(pool->submit([&trainTree, k] { trainTree(k); }));
    // The tasks refer to locals of this function, so it must not return before all of them are
    // done.
    pool->wait_all(futures.begin(), futures.end());
    return texts;
}

// Scores all rows once, then counts hits and misses for each cutoff from the same scores. Appends
// one performance per candidate, so `perf` must be empty on entry for its indexes to match the
// candidates in chooseCutoff().
void TreefitAlgo::evaluateCutoffs(const Forest& f, const float* X, const int* labels, size_t count,
                                  const std::vector<float>& candidates, std::vector<float>& perf) {
    // The row width comes from the forest, while the caller packs X with the table's column count;
    // the two must agree or rows would be read out of step.
    const size_t n = (size_t)f.varCount();
    std::vector<float> scores(count, 0.0f);
    // The rows lie one after another: a chunk of them is scored in one call of the forest.
    auto score = [&](size_t from, size_t to) { f.probabilities(X + from * n, (int)(to - from), &scores[from]); };
    thread_coop* pool = context ? context->pool : nullptr;
    if (runsParallel(pool)) {
        constexpr size_t kChunk = 512;
        std::vector<std::future<void>> futures;
        // Chunks do not overlap, so tasks write to separate parts of `scores`. 1200 rows give
        // chunks starting at 0, 512 and 1024, the last with 176 rows.
        for (size_t from = 0; from < count; from += kChunk)
            futures.push_back(pool->submit([&score, from, count] { score(from, std::min(count, from + kChunk)); }));
        pool->wait_all(futures.begin(), futures.end());
    } else {
        for (size_t from = 0; from < count; from += 4096) score(from, std::min(count, from + 4096));
    }
    for (float c : candidates) {
        uint32_t TP = 0, TN = 0, FP = 0, FN = 0;
        for (size_t i = 0; i < count; ++i) {
            // A score equal to the cutoff counts as negative, as in Treefilter, where only a score
            // above the cutoff passes.
            const bool predicted = scores[i] > c;
            const bool truth = labels[i] != 0;
            if (predicted == truth)
                ++(predicted ? TP : TN);
            else
                ++(predicted ? FP : FN);
        }
        // Recall of the true rows and recall of the false rows. With TP 80, FN 20, TN 90 and FP 10
        // they are 0.8 and 0.9, so the performance is 0.7. A missing class makes its recall 0/0,
        // and the NaN carries over into the performance.
        const float R1 = (float)TP / (float)(TP + FN), R0 = (float)TN / (float)(TN + FP);
        const float performance = R1 + R0 - 1;
        perf.push_back(performance);
        if (!tuningEnabled) continue;
        // The precisions go only to the report. They may be NaN at a cutoff that puts every row on
        // one side, without affecting the choice.
        const float P1 = (float)TP / (float)(TP + FP), P0 = (float)TN / (float)(TN + FN);
        tuningStream << "============prediction: TP " << TP << ", TN " << TN << ", FP " << FP << ", FN " << FN << "\n"
                     << "============cutoff is  " << c << "\n"
                     << "============performance is " << performance << "\n"
                     << "1-PRECISION " << (double)P1 << std::endl
                     << "1-RECALL " << (double)R1 << std::endl
                     << "1-Fscore " << (double)((2 * (float)TP / (float)(TP + FN)) * P1 / (R1 + P1)) << std::endl
                     << "0-PRECISION " << (double)P0 << std::endl
                     << "0-RECALL " << (double)R0 << std::endl
                     << "0-Fscore " << (double)((2 * (float)TN / (float)(TN + FP)) * P0 / (R0 + P0)) << std::endl;
    }
}

void TreefitAlgo::saveModel() {
    static TimerStat* saveTimer = getTimer("save_model");
    ScopedTimer st(saveTimer);
    const time_t now = std::time(nullptr);
    struct tm tmv;
    localtime_r(&now, &tmv);
    const std::string header = "##Created on " + std::to_string(tmv.tm_year + 1900) + "-" + std::to_string(tmv.tm_mon + 1) +
                               "-" + std::to_string(tmv.tm_mday) + " by Morvatel Inc \n";
    json body;
    for (int t = 0; t < kVariantTypes; ++t) {
        const TrainedForest& tf = forests[(size_t)t];
        json& m = body["Models"][kVariantTypeNames[t]];
        // JSON has no way to write NaN or infinity, so such a cutoff would be stored as null.
        m["cutoff"] = std::isfinite(tf.cutoff) ? json((double)tf.cutoff) : json();
        m["ModelType"] = tf.modelType;
        // The forest's text is stored under the name given in ModelType, so a reader looks up that
        // field first.
        m[tf.modelType] = tf.text;
        std::string joined;
        // Keeps the order in which the features were given to Treefit, which is the order the
        // training columns follow.
        for (const std::string& f : t == SNP ? snpFeatures : indelFeatures) joined += (joined.empty() ? "" : ",") + f;
        m["Features"] = joined;
    }
    // Written beside its final name and put in place whole: a failed run leaves an earlier file as it was.
    const std::string tmp = uniqueFileBeside(modelFile, ".tmp");
    if (!writeModelFile(tmp, header, body.dump())) throw std::runtime_error("Failed to open the model file to write.");
    commitFile(tmp, modelFile);
}
