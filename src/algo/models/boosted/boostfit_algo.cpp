/*
 * Builds training rows for two boosted-tree classifiers, SNP and INDEL, from labelled VCF records,
 * trains both and writes them with their column lists into one model file; in non-traversal mode
 * it only packs such a file from a JSON parameter file. The constructor settles options, feature
 * lists, inputs and the twelve row files, and the engines read those settings without changing
 * them. An engine works on its own copies of the VCF caches: step labels and encodes a window's
 * records and queues their rows, and stop hands them over as a Result. accumulate appends the
 * Results to the shared files in the order of its calls. close commits the files before it trains,
 * because the trainer reads its rows from them.
 */
#include "algo/models/boosted/boostfit_algo.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <stdexcept>
#include <unordered_set>

#include "algo/models/boosted/booster_trainer.h"
#include "algo/models/boosted/xgb_library.h"
#include "algo/models/vcf_record_copy.h"
#include "algo/models/model_file.h"
#include "base/err_fmt.h"
#include "base/coop/thread_coop.h"
#include "base/options.h"
#include "readdata/reference/fa_handle.h"

// The order is fixed by writeRows, which computes the index as twice the set (0 train, 1 valid, 2
// test) plus 1 for INDEL. INDEL test rows are therefore entry 5, and their weights, six entries
// further on, entry 11.
const char* const kBoostFileSuffixes[kBoostFiles] = {
    ".SNP.train",        ".INDEL.train",        ".SNP.valid",        ".INDEL.valid",
    ".SNP.test",         ".INDEL.test",         ".SNP.train.weight", ".INDEL.train.weight",
    ".SNP.valid.weight", ".INDEL.valid.weight", ".SNP.test.weight",  ".INDEL.test.weight",
};

namespace {

using nlohmann::json;

TemplateAlgoBuilder<Boostfit> gBoostfitBuilder("Boostfit", "_Boostfit_");

const char kVersionMismatch[] =
    "Boostmodel: model file does not match the software version. You may want to use a newer software version.";

void setWeight(Boostfit& a, const OptionValue& v) {
    errno = 0;
    char* end = nullptr;
    const double w = std::strtod(v.text, &end);
    if (end == v.text || *end != 0) throw OptionRefused("Invalid weights input, only numbers are allowed");
    // Written as a negation so that NaN, which strtod accepts as a number, is refused along with
    // zero and negative values.
    if (!(w > 0)) throw OptionRefused("Invalid weights input, weight must be positive");
    // The weight is kept as a float, so the test is made after the conversion: 1e39 is finite as a
    // double but infinite as a float.
    if (!std::isfinite((float)w)) throw OptionRefused("Invalid weights input, weight must be a finite number");
    a.weights.push_back((float)w);
}

// The truth, vcf and weight options add to a list at each use, and the entries with the same index
// belong together. The other options overwrite, so the last use counts.
const OptionCollection<Boostfit> kBoostfitOptions = {
    {"truth", OptionType::TEXT, "Truth File", [](Boostfit& a, const OptionValue& v) { a.truthFiles.push_back(v.text); },
     INT_MIN, INT_MAX, 't'},
    {"vcf", OptionType::TEXT, "Input VCF file for model prediction",
     [](Boostfit& a, const OptionValue& v) { a.inputFiles.push_back(v.text); }, INT_MIN, INT_MAX, 'v'},
    {"param", OptionType::TEXT, nullptr, [](Boostfit& a, const OptionValue& v) { a.paramFile = v.text; }, INT_MIN,
     INT_MAX, 'p'},
    {"model", OptionType::TEXT, "Model Stencil", [](Boostfit& a, const OptionValue& v) { a.modelFile = v.text; },
     INT_MIN, INT_MAX, 'm'},
    {"weight", OptionType::TEXT, "Sample weights", setWeight, INT_MIN, INT_MAX, 'w'},
    {"hyper_param", OptionType::TEXT, "Model hyperparameters",
     [](Boostfit& a, const OptionValue& v) { a.hyperParamFile = v.text; }, INT_MIN, INT_MAX, 'h'},
    {"out_mat", OptionType::TEXT, nullptr,
     [](Boostfit& a, const OptionValue& v) {
         if (std::strcmp(v.text, "true") == 0)
             a.outMatrixOnly = true;
         else if (std::strcmp(v.text, "false") == 0)
             a.outMatrixOnly = false;
         else
             throw OptionRefused(std::string("Set true or false for argument ") + v.name);
     }},
    {"holdout", OptionType::TEXT, "The holdout chromosome for testing",
     [](Boostfit& a, const OptionValue& v) { a.holdout = v.text; }},
};

// One flag per feature in the order of the list, because train passes the flags on without the
// names.
std::vector<int> flagCategoricalFeatures(const std::vector<std::string>& features) {
    const std::unordered_set<std::string> categorical(BoostmodelData::categoricalFeatureNames.begin(),
                                                      BoostmodelData::categoricalFeatureNames.end());
    std::vector<int> flags;
    for (const std::string& f : features) flags.push_back(categorical.count(f) ? 1 : 0);
    return flags;
}

// Failures come back as text and are not thrown, so that each caller can say which of its files is
// at fault.
bool readJsonFile(const std::string& path, json& doc, std::string& error) {
    std::ifstream in(path);
    if (!in) {
        error = std::strerror(errno);
        return false;
    }
    try {
        doc = json::parse(in);
    } catch (const json::exception& e) {
        error = e.what();
        return false;
    }
    return true;
}

std::vector<std::string> stringList(const json& v) { return v.get<std::vector<std::string>>(); }

// The FORMAT values of key in sample joined by commas; "" when either is missing.
std::string formatText(const VCFRecord& rec, const std::string& sample, const char* key) {
    const auto s = rec.samples.find(sample);
    if (s == rec.samples.end()) return "";
    const auto k = s->second.find(key);
    if (k == s->second.end()) return "";
    std::string out;
    for (size_t i = 0; i < k->second.size(); ++i) out += (i ? "," : "") + k->second[i];
    return out;
}

// INFO LABEL: -1 when absent or missing; else a base-10 integer (leading blanks, text after it
// ignored) kept in 32 bits.
int32_t recordLabel(const VCFRecord& rec) {
    // The label -1 given for an absent value makes writeRows leave the record out of the training
    // rows.
    const auto it = rec.INFO.find("LABEL");
    if (it == rec.INFO.end() || it->second.empty()) return -1;
    const std::string& text = it->second[0];
    if (text.empty() || text == ".") return -1;
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(text.c_str(), &end, 10);
    const std::string at = rec.CHROM + ":" + std::to_string((long long)rec.pos + 1) + ": LABEL value \"" + text + "\"";
    // addRecord catches this exception and puts the algo's name and the VCF's path in front of the
    // position.
    if (end == text.c_str()) throw FeatureValueError(at + " is not an integer");
    if (errno == ERANGE) throw FeatureValueError(at + " is out of range");
    // Going through the unsigned types keeps the low 32 bits: 4294967297 becomes 1.
    return (int32_t)(uint32_t)(unsigned long long)v;
}

// Without a precision, to_chars writes the shortest text that reads back as the same double,
// independent of the locale; 64 bytes hold any such text.
void appendNumber(std::string& out, double v) {
    char buf[64];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

bool oneOf(const std::string& v, std::initializer_list<const char*> list) {
    for (const char* s : list)
        if (v == s) return true;
    return false;
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, hence the two sums; month and day are not padded to
// two digits. localtime_r fills the local struct, so no buffer is shared with other threads.
std::string boostModelHeader(time_t when) {
    struct tm t;
    localtime_r(&when, &t);
    return "##Created on " + std::to_string(t.tm_year + 1900) + "-" + std::to_string(t.tm_mon + 1) + "-" +
           std::to_string(t.tm_mday) + " by Morvatel Inc \n";
}

// The document is turned into text before any file is made, since dump throws on strings that are
// not valid UTF-8.
void writeBoostModel(const std::string& path, const json& document) {
    std::string text;
    try {
        text = document.dump();
    } catch (const json::exception& e) {
        throw std::runtime_error("Failed to save the model to file. " + path + ": " + e.what());
    }
    // The model is written beside its destination and moved there by commitFile only when
    // complete, so a failed write does not leave half a model under the output name.
    const std::string tmp = uniqueFileBeside(path, ".tmp");
    if (!writeModelFile(tmp, boostModelHeader(std::time(nullptr)), text)) {
        TempFiles::remove(tmp);
        throw std::runtime_error("Failed to save the model to file.");
    }
    commitFile(tmp, path);
}

// Checks the path twice: first as text, refusing absolute paths and any ".." component, then after
// canonical has resolved the links of both folder and file. Only a regular file that passes both
// is read, as binary and whole.
std::string readPackMember(const std::string& algo, const std::string& member, const std::string& relative,
                           const std::string& dir) {
    namespace fs = std::filesystem;
    // Throws on each call, so the code after a refusal may rely on the condition having held.
    auto refuse = [&](const std::string& why) {
        throw std::invalid_argument(algo + ": " + member + " " + relative + ": " + why);
    };
    const fs::path rel(relative);
    if (relative.empty() || rel.is_absolute()) refuse("must name a file inside " + dir + " relative to it");
    for (const fs::path& part : rel)
        if (part == "..") refuse("must not leave " + dir + " (\"..\")");
    std::error_code ec;
    const fs::path home = fs::canonical(dir, ec);
    if (ec) refuse("cannot open " + dir + ": " + ec.message());
    const fs::path target = fs::canonical(home / rel, ec);
    if (ec) refuse("cannot be opened: " + ec.message());
    // Through symbolic links too, the file must stay inside the folder.
    const auto mismatch = std::mismatch(home.begin(), home.end(), target.begin(), target.end());
    // The paths are compared component by component, so a sibling folder whose name merely begins
    // with the home folder's name does not count as inside. When the mismatch stands at the end of
    // home, all of home is a prefix of the target; a target equal to home is the folder itself.
    if (mismatch.first != home.end() || target == home) refuse("leads out of " + dir + " (to " + target.string() + ")");
    if (!fs::is_regular_file(target, ec)) refuse("is not a regular file");
    std::ifstream in(target, std::ios::binary);
    if (!in) refuse(std::string("cannot be opened: ") + std::strerror(errno));
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) refuse(std::string("cannot be read: ") + std::strerror(errno));
    return content;
}

// The first pair is the truth set's decision and genotype, the second the call set's. The result
// is the class to learn: 0 reject, 1 heterozygous, 2 homozygous alternate, 3 leave as it is, and
// -1 for a record that gives no row. A call marked TP with "0|1" gives 1, and one marked TP with
// "1/2" gives 3.
int truthLabel(const std::string& bd1, const std::string& gt1, const std::string& bd2, const std::string& gt2) {
    if (bd2 == "TP") {
        // The call set's genotype; a phased genotype says the same as the unphased one.
        if (oneOf(gt2, {"0/1", "0|1", "1|0"})) return 1;
        if (oneOf(gt2, {"1/1", "1|1"})) return 2;
        return 3;
    }
    if (bd2 != "FP") return -1;
    // A false call where the truth set misses nothing is one to reject. With FN on the truth side
    // there is a variant here that was called differently, so the truth's genotype decides: a
    // truth of "0/2" gives 1 and "2/2" gives 2.
    if (bd1 != "FN") return 0;
    if (oneOf(gt1, {"0/1", "0/2", "0|1", "1|0", "0|2", "2|0"})) return 1;
    if (oneOf(gt1, {"1/1", "2/2", "1|1", "2|2", "3|3", "3/3"})) return 2;
    // The truth's genotype fits neither list. A call of "1/2" is then left as it is, and any other
    // call is not trained on.
    if (gt2 == "1/2") return 3;
    return -1;
}

// A name the vector lacks becomes -1 and does not fail here: appendRow throws when it first writes
// a record of that kind. A run without such records is thus not stopped by the name.
std::vector<int> featureColumns(const std::vector<std::string>& names, const std::vector<std::string>& vectorNames) {
    std::vector<int> cols;
    if (names.empty()) {
        for (size_t i = 0; i < vectorNames.size(); ++i) cols.push_back((int)i);
        return cols;
    }
    for (const std::string& n : names) {
        const auto it = std::find(vectorNames.begin(), vectorNames.end(), n);
        cols.push_back(it == vectorNames.end() ? -1 : (int)(it - vectorNames.begin()));
    }
    return cols;
}

// The label comes first and the values follow in the order of the columns: label 1 with the values
// 0.5 and 3 gives the line "1,0.5,3".
void appendRow(const FeatureRecord& record, const std::vector<int>& columns, std::string& out) {
    char buf[16];
    const auto r = std::to_chars(buf, buf + sizeof buf, record.label);
    out.append(buf, r.ptr);
    for (int c : columns) {
        // Catches the -1 of an unknown name as well as a position beyond the record's values. The
        // text already appended for this row stays in the string.
        if (c < 0 || (size_t)c >= record.values.size()) throw std::invalid_argument(kVersionMismatch);
        out += ',';
        appendNumber(out, record.values[(size_t)c]);
    }
    out += '\n';
}

// Looks the names up again at each call, while writeRows uses the column positions found once in
// the constructor.
std::string formatRow(const FeatureRecord& record, const std::vector<std::string>& names) {
    std::string out;
    appendRow(record, featureColumns(names, record.names()), out);
    return out;
}

void appendPartFile(const std::string& algo, const std::string& part, FILE* out, const std::string& outName) {
    FILE* in = std::fopen(part.c_str(), "rb");
    if (!in) throw std::invalid_argument(algo + ": failed to open tmp file " + part + ": " + std::strerror(errno));
    char buf[1 << 16];
    for (;;) {
        const size_t n = std::fread(buf, 1, sizeof buf, in);
        if (n > 0 && std::fwrite(buf, 1, n, out) != n) {
            // Saved before fclose, which may set errno itself.
            const int e = errno;
            std::fclose(in);
            throw std::runtime_error(err_fmt("%s: Failed to write file %s: %s\n", algo.c_str(), outName.c_str(), std::strerror(e)));
        }
        // A short read means either the end of the file or an error; ferror tells them apart after
        // the loop.
        if (n < sizeof buf) break;
    }
    const bool readFailed = std::ferror(in) != 0;
    const int e = errno;
    if (std::fclose(in) != 0 || readFailed)
        throw std::runtime_error(
            err_fmt("%s: Failed to read file %s: %s\n", algo.c_str(), part.c_str(), std::strerror(readFailed ? e : errno)));
    // Reached only after the whole part has been read and passed on; an exception above leaves the
    // part in place.
    TempFiles::remove(part);
}

// Help mode returns before an output is known, and packing before any row file is opened; close
// tests for both. In a training run the feature lists must be final before flags and column
// positions are derived from them, and createFiles comes last, so that a run refused by an earlier
// check has created no row files.
Boostfit::Boostfit(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    makeSnpEncoders(snpEncoders);
    makeIndelEncoders(indelEncoders);
    OptionSet opts;
    opts.take(kBoostfitOptions, *this);
    opts.unknownOptionText("Unkown option").usageHeading("Usage for %s: \n");
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name,
                            " driver -r reference.fasta [driver_options] \\\n"
                            "        --algo %s [algo_options]  \\\n"
                            "        output_model \n\n");
        return;
    }
    const int first = opts.parseAll(name, argc, argv);
    if (first >= argc) throw std::invalid_argument(name + ":Missing output file");
    if (first + 1 < argc) throw std::invalid_argument(name + ": Extra argument after output");
    output = argv[first];
    const int mode = ctx ? ctx->mode : MODE_TRAVERSAL;
    // Packing needs neither reference nor VCF and is finished here, inside the constructor.
    if (mode == MODE_NON_TRAVERSAL) {
        if (paramFile.empty() || !std::ifstream(paramFile)) throw std::invalid_argument(name + ": Missing parameter file");
        inputs.push_back(paramFile);
        declareOutput(output, OutputKind::TEXT);
        json doc;
        std::string error;
        if (!readJsonFile(paramFile, doc, error))
            throw std::invalid_argument(name + ": parameter file " + paramFile + ": " + error);
        packModelFile(doc);
        return;
    }
    // The model is trained on every row of the run; one shard's rows would make a model of part of
    // the genome that looks whole.
    if (mode == MODE_SHARDED)
        throw std::invalid_argument(name + ": --shard is not supported: the model is trained on the whole run");
    // The defaults go in first because the parameter file and then the model stencil replace them
    // where they bring lists of their own; the stencil, read last, wins.
    snpFeatures = BoostmodelData::defaultSnpFeatures();
    indelFeatures = BoostmodelData::defaultIndelFeatures();
    readParameterFile();
    if (!ctx || !ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (!holdout.empty()) {
        // A misspelt contig would hold nothing out and train on everything without a word.
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        ctx->reference->getContigs(contigs, positions);
        if (!positions.count(holdout))
            throw std::invalid_argument(name + ": the holdout contig " + holdout + " is not a contig of the reference");
    }
    // Training needs the xgboost module: a missing one ends the run now, not after the rows.
    if (!outMatrixOnly) {
        try {
            xgbLibrary();
        } catch (const std::runtime_error& e) {
            throw std::invalid_argument(name + ": " + e.what());
        }
    }
    // Both maps are filled and checked before the VCF files are opened, so a bad setting ends the
    // run early.
    readHyperParameters(hyperParamFile);
    // A bad top-level value is in both maps: the SNP check reports it once and ends the run.
    checkHyperParameters(snpHyperParams);
    checkHyperParameters(indelHyperParams);
    for (const std::string& line : hyperParameterWarnings(name, snpHyperParams, indelHyperParams))
        std::fprintf(stderr, "%s\n", line.c_str());
    const std::string modelId = loadModelStencil(modelFile);
    // Bad inputs are printed and remembered here, and the run ends only after openSources, so that
    // complaints about several files can appear in one run. A stencil with an empty model ID skips
    // the comparison of IDs.
    bool valid = true;
    if (!modelId.empty()) checkModelIds(modelId, valid);
    // Weights belong to the VCF files by position, one for each file; without any, each file
    // counts as 1.
    if (weights.empty())
        weights.assign(inputFiles.size(), 1.0f);
    else if (weights.size() != inputFiles.size())
        throw std::invalid_argument(name + ": Number of weights does not match number of training VCF files.");
    openSources(valid);
    if (!valid) throw std::invalid_argument(name + ": Invalid input files");
    for (auto& cache : inputCaches) {
        VCFHeader h;
        cache->readHeader(&h);
        const char *number, *type, *description;
        // Kept per input, in the order of the files, because step passes the flag of the file at
        // hand to setDbPresent.
        dbDeclared.push_back(h.getInfoDef("DB", number, type, description) ? 1 : 0);
    }
    snpCategorical = flagCategoricalFeatures(snpFeatures);
    indelCategorical = flagCategoricalFeatures(indelFeatures);
    snpColumns = featureColumns(snpFeatures, BoostmodelData::snpVectorNames());
    indelColumns = featureColumns(indelFeatures, BoostmodelData::indelVectorNames());
    createFiles();
}

Boostfit::~Boostfit() = default;

void Boostfit::readParameterFile() {
    if (paramFile.empty()) return;
    std::ifstream probe(paramFile);
    if (!probe) return;  // an unreadable parameter file leaves the default lists
    inputs.push_back(paramFile);
    json doc;
    std::string error;
    if (!readJsonFile(paramFile, doc, error))
        throw std::invalid_argument(name + ": parameter file " + paramFile + ": " + error);
    // A parameter file must bring both lists; one alone is refused, so a run does not mix a given
    // list with a default one.
    if (!BoostmodelData::hasKey("SNP_features", doc) || !BoostmodelData::hasKey("INDEL_features", doc))
        throw std::invalid_argument(name + ": The parameter file does not contain features information.");
    try {
        snpFeatures = stringList(doc["SNP_features"]);
        indelFeatures = stringList(doc["INDEL_features"]);
    } catch (const json::exception& e) {
        throw std::invalid_argument(name + ": parameter file " + paramFile + ": " + e.what());
    }
}

void Boostfit::readHyperParameters(const std::string& path) {
    std::string error;
    // The option parser does not insist on this option, so its absence is refused here.
    if (path.empty()) throw std::invalid_argument(name + ": Hyperparameters are not readable");
    inputs.push_back(path);
    json doc;
    if (!readJsonFile(path, doc, error))
        throw std::invalid_argument(name + ": Hyperparameters are not readable: " + path + ": " + error);
    splitHyperParameters(doc, name + ": hyper-parameter file " + path, snpHyperParams, indelHyperParams);
}

// Prints every fault before it throws, so that one run shows all that has to be corrected in the
// map.
void Boostfit::checkHyperParameters(const HyperParameterMap& params) const {
    const std::vector<std::string> faults = hyperParameterFaults(name, params);
    for (const std::string& line : faults) {
        std::fprintf(stderr, "%s\n", line.c_str());
        std::fflush(stderr);
    }
    if (!faults.empty())
        throw std::invalid_argument(name + ": Please double check the hyperparameters defined in json file");
}

// Takes from the stencil only the three identifying entries and the feature lists. Models it may
// hold are not copied, because train writes the new ones into modelDocument. The lists go into the
// members and the document alike, and the model ID is returned for comparison with the inputs.
std::string Boostfit::loadModelStencil(const std::string& path) {
    std::string header, body;
    if (!path.empty()) inputs.push_back(path);
    std::string error;
    if (!readModelFile(path, header, body, &error))
        throw std::runtime_error(name + ": Failed to load the model file. " + error);
    try {
        const json doc = json::parse(body);
        if (!BoostmodelData::hasKey("model_ID", doc) || !BoostmodelData::hasKey("algo_name", doc) ||
            !BoostmodelData::hasKey("algo_param", doc))
            throw std::invalid_argument(name +
                                        ": The Model File is invalid. Missing required inputs in Model Parameters File.");
        const std::string id = doc["model_ID"].get<std::string>();
        for (const char* key : {"model_ID", "algo_name", "algo_param"}) modelDocument[key] = doc[key];
        // A stencil without a list keeps the one of the class as it is.
        if (BoostmodelData::hasKey("SNP_features", doc)) {
            snpFeatures = stringList(doc["SNP_features"]);
            modelDocument["SNP_features"] = doc["SNP_features"];
        }
        if (BoostmodelData::hasKey("INDEL_features", doc)) {
            indelFeatures = stringList(doc["INDEL_features"]);
            modelDocument["INDEL_features"] = doc["INDEL_features"];
        }
        return id;
    } catch (const json::exception& e) {
        throw std::invalid_argument(name + ": model stencil " + path + ": " + e.what());
    }
}

// Goes on after a mismatch, so that each offending file is named. The cache opened here serves
// only to read the header and ends with its loop turn; the caches the engines copy are opened by
// openSources.
void Boostfit::checkModelIds(const std::string& modelId, bool& valid) {
    for (const std::string& in : inputFiles) {
        VCFCache cache(in.c_str(), GenomeIndex::Param{});
        VCFHeader h;
        cache.readHeader(&h);
        size_t cursor = 0;
        const char* id = h.findMeta("MorvatelModelID", cursor);
        if (!id) {
            std::fprintf(stderr,
                         "%s: The Orbisect output VCF %s does not contain a model ID. Please include the model file when "
                         "running Orbisect.\n",
                         name.c_str(), in.c_str());
            valid = false;
        } else if (modelId != id) {
            std::fprintf(stderr, "%s: The Model ID does not match. Please check your VCF input. %s\n", name.c_str(),
                         in.c_str());
            valid = false;
        }
        std::fflush(stderr);
    }
}

// Without truth files the labels come from the records' own INFO LABEL. Otherwise truth file i
// labels input file i, so the two lists must have the same length.
void Boostfit::openSources(bool& valid) {
    selfLabelled = truthFiles.empty();
    if (!selfLabelled && truthFiles.size() != inputFiles.size())
        throw std::invalid_argument(name + ": Number of truth VCF files does not match number of training VCF files.");
    // Incompatible contigs are reported but the file is opened all the same, so that the remaining
    // files and their headers are still examined before the constructor ends the run.
    auto open = [&](const std::string& path, std::vector<std::unique_ptr<VCFCache>>& caches) {
        if (!checkVcfContigs(context->reference, path.c_str(), true)) {
            std::fprintf(stderr, "%s: Contigs in vcf %s are not compatible with reference\n", name.c_str(), path.c_str());
            std::fflush(stderr);
            valid = false;
        }
        declareVcfInput(path);
        caches.push_back(std::make_unique<VCFCache>(path.c_str(), GenomeIndex::Param{}));
    };
    for (size_t i = 0; i < inputFiles.size(); ++i) {
        if (!selfLabelled) {
            open(truthFiles[i], truthCaches);
            VCFHeader h;
            truthCaches.back()->readHeader(&h);
            // The first sample column describes the truth set, the second the call set.
            if (h.samples.size() != 2)
                throw std::invalid_argument(name + ": truth vcf is problematic: " + truthFiles[i] + " has " +
                                            std::to_string(h.samples.size()) +
                                            " sample columns; the truth set's and the call set's are expected");
        }
        open(inputFiles[i], inputCaches);
        VCFHeader h;
        inputCaches.back()->readHeader(&h);
        if (h.samples.empty())
            throw std::invalid_argument(name + ": the input VCF " + inputFiles[i] + " has no sample column");
    }
}

// All outputs are declared before the first is opened, and a failure to open one does not stop the
// loop.
void Boostfit::createFiles() {
    declareOutput(output, OutputKind::TEXT);
    for (const char* s : kBoostFileSuffixes) declareOutput(output + s, OutputKind::TEXT);
    int error = 0;
    for (int f = 0; f < kBoostFiles; ++f) {
        try {
            files[f].open(output + kBoostFileSuffixes[f]);
        } catch (const std::runtime_error&) {
            // Only the first failure's errno is kept, because later attempts may overwrite it.
            if (!error) error = errno;
        }
    }
    if (error)
        throw std::invalid_argument(name + ": failed to create output file " + output + ": " + std::strerror(error));
}

std::unique_ptr<Algo::Engine> Boostfit::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// For each file a Result carries either a part on disk or text in memory, not both, since stop
// spills what is left of a file that already has a part. Rows and weights of a Result are appended
// in the same call, which keeps the lines of a row file and its weight file in step.
void Boostfit::accumulate(const Shard*, std::unique_ptr<Algo::Result> result) {
    if (!result) return;
    const auto* r = static_cast<const Result*>(result.get());
    for (int f = 0; f < kBoostFiles; ++f) {
        if (!r->parts[f].empty()) appendPartFile(name, r->parts[f], files[f].get(), files[f].path());
        const std::string& t = r->text[f];
        if (!t.empty() && std::fwrite(t.data(), 1, t.size(), files[f].get()) != t.size())
            throw std::runtime_error(err_fmt("%s: Failed to write file %s: %s\n", name.c_str(), files[f].path().c_str(),
                                             std::strerror(errno)));
    }
}

// Counts the row text held in memory plus a flat amount; rows already spilled to part files are
// not included.
long Boostfit::Result::size() const {
    long n = 1024;
    for (const std::string& t : text) n += (long)t.size();
    return n;
}

// The row files are unopened in packing mode, which is why the first one is tested. With
// matrix-only output the committed row files are the result and stay; otherwise train withdraws
// them once the model is written.
void Boostfit::close() {
    if (helpMode() || !files[0].get()) return;
    for (StagedFile& f : files) f.commit();
    if (!outMatrixOnly) train();
}

// Trains the two kinds one after the other, each with all the pool's threads, and stores each
// model's text in modelDocument. The document is written once, after both have succeeded, so an
// exception from either trainer leaves no model with only one kind.
void Boostfit::train() {
    // At least one thread is asked for, even without a pool or with one that has no workers.
    const int threads = context && context->pool ? std::max(1, (int)context->pool->worker_count()) : 1;
    // A run holds its published files back until every algo has closed: the rows are read where
    // they wait.
    auto file = [&](const std::string& type, const char* set) {
        const std::string name = output + "." + type + "." + set;
        return TrainingFiles::File{heldContentOf(name), name};
    };
    for (const bool indel : {false, true}) {
        const std::string type = indel ? "INDEL" : "SNP";
        const BoosterSettings settings = boosterSettings(indel ? indelHyperParams : snpHyperParams, indel, threads);
        TrainingFiles files{file(type, "train"),         file(type, "valid"),         file(type, "test"),
                            file(type, "train.weight"), file(type, "valid.weight"), file(type, "test.weight")};
        BoosterTrainer trainer;
        trainer.setup(settings, indel ? indelCategorical : snpCategorical, files);
        trainer.run();
        modelDocument[type + "_model"] = trainer.modelText();
    }
    // The columns the models were trained on go with them: a reader without the lists would take
    // the default ones, which need not be these.
    modelDocument["SNP_features"] = snpFeatures;
    modelDocument["INDEL_features"] = indelFeatures;
    writeModelDocument();
    // Comes after the model is written: a failure in training or writing throws before this line,
    // and the row files are not withdrawn.
    for (const char* suffix : kBoostFileSuffixes) withdrawFile(output + suffix);
}

void Boostfit::writeModelDocument() { writeBoostModel(output, modelDocument); }

// Collects the whole document before writing, so a missing entry or unreadable model file ends the
// run with no output written. The entries model_ID, algo_name and algo_param are required, and the
// feature lists are optional.
void Boostfit::packModelFile(const json& param) {
    // Member files are looked up relative to the parameter file's folder, not the working
    // directory.
    const std::string dir = std::filesystem::absolute(paramFile).parent_path().string();
    json doc;
    try {
        // A null value stands for a missing key, so an explicit null in the file counts as missing
        // too. For a required entry, get throws on it and the handler below reports the file;
        // optional entries are tested with is_null first.
        const json none;
        auto member = [&](const char* key) -> const json& {
            return param.is_object() && param.contains(key) ? param[key] : none;
        };
        for (const char* key : {"model_ID", "algo_name", "algo_param"}) doc[key] = member(key).get<std::string>();
        for (const char* key : {"SNP_features", "INDEL_features"})
            if (!member(key).is_null()) doc[key] = member(key).get<std::vector<std::string>>();
        const bool snp = !member("SNP_model").is_null(), indel = !member("INDEL_model").is_null();
        // One model alone would silently make a file without either: refuse instead.
        if (snp != indel)
            throw std::invalid_argument(name + ": the parameter file " + paramFile + " names " +
                                        (snp ? "SNP_model" : "INDEL_model") + " but not " +
                                        (snp ? "INDEL_model" : "SNP_model") + "; give both or neither");
        for (const char* key : {"SNP_model", "INDEL_model"}) {
            // Both flags are equal at this point, so testing one covers the two models.
            if (!snp) break;
            const std::string relative = member(key).get<std::string>();
            inputs.push_back(dir + "/" + relative);
            doc[key] = readPackMember(name, key, relative, dir);
        }
    } catch (const json::exception& e) {
        throw std::invalid_argument(name + ": parameter file " + paramFile + ": " + e.what());
    }
    writeBoostModel(output, doc);
}

// ---- engine

Boostfit::Engine::Engine(AlgoContext* ctx, Boostfit* owner) : Algo::Engine(ctx, owner), fit(owner) {
    // The engine takes copies because setContig and setRange change a cache, and other engines
    // read other shards. Headers are stored in the same order, so one index serves the copy, its
    // header and the owner's file name.
    for (auto& c : owner->inputCaches) {
        inputCopies.push_back(std::make_unique<VCFCache>(*c));
        inputCopies.back()->readHeader(&inputHeaders.emplace_back());
    }
    for (auto& c : owner->truthCaches) {
        truthCopies.push_back(std::make_unique<VCFCache>(*c));
        truthCopies.back()->readHeader(&truthHeaders.emplace_back());
    }
}

// Closes without checking, since a destructor must not throw; on a normal run stop has already
// closed and checked the streams.
Boostfit::Engine::~Engine() { closeParts(false); }

void Boostfit::Engine::closeParts(bool check) {
    for (int f = 0; f < kBoostFiles; ++f) {
        if (!streams[f]) continue;
        // Asked before fclose, after which the stream may no longer be used; its errno is saved
        // for the same reason.
        const bool failed = std::ferror(streams[f]) != 0;
        const int e = errno;
        const bool closeFailed = std::fclose(streams[f]) != 0;
        // Cleared before the check can throw, so that the destructor does not close this stream a
        // second time.
        streams[f] = nullptr;
        if (check && (failed || closeFailed))
            throw std::runtime_error(err_fmt("%s: Failed to write file %s: %s\n", fit->name.c_str(), parts[f].c_str(),
                                             std::strerror(failed ? e : errno)));
    }
}

void Boostfit::Engine::start() {
    Algo::Engine::start();
    for (auto& c : inputCopies) c->setContig(context->shard.contig);
    for (auto& c : truthCopies) c->setContig(context->shard.contig);
    // An engine can serve one shard after another, and stop only copies the part names into its
    // Result. A name left over here would hand the old part over again with a shard that spilled
    // nothing.
    for (int f = 0; f < kBoostFiles; ++f) {
        parts[f].clear();
        pending[f].clear();
    }
}

// The part file is created at the first spill and stays open, so later spills of the same shard
// append to it.
void Boostfit::Engine::spill(int f) {
    if (!streams[f]) {
        const std::string suffix = kBoostFileSuffixes[f];
        parts[f] = tempfile(fit->output + suffix, (int)suffix.size());
        streams[f] = fopenCreatedFile(parts[f]);
        if (!streams[f])
            throw std::runtime_error(err_fmt("%s: Failed to create file %s: %s\n", fit->name.c_str(), parts[f].c_str(),
                                             std::strerror(errno)));
    }
    if (std::fwrite(pending[f].data(), 1, pending[f].size(), streams[f]) != pending[f].size())
        throw std::runtime_error(err_fmt("%s: Failed to write file %s: %s\n", fit->name.c_str(), parts[f].c_str(),
                                         std::strerror(errno)));
    pending[f].clear();
}

void Boostfit::Engine::put(int f, const char* data, size_t n) {
    // A shard's rows wait in memory; creating twelve files for every small shard costs more than
    // writing the rows.
    constexpr size_t kSpillBytes = size_t(64) << 10;
    // Each file has a buffer of its own and spills by itself. Weight lines are short, so a row
    // file may already be on disk while its weights still wait in memory. The size is tested after
    // appending, so a buffer can pass the limit by part of a row.
    pending[f].append(data, n);
    if (pending[f].size() >= kSpillBytes) spill(f);
}

std::unique_ptr<Algo::Result> Boostfit::Engine::stop() {
    // Only files that already have a part get their remaining rows written there; the others
    // travel as text in the Result.
    for (int f = 0; f < kBoostFiles; ++f)
        if (streams[f] && !pending[f].empty()) spill(f);
    // Must come before the Result is handed over: accumulate opens the parts by name, and rows
    // still in the stream's buffer would be missing from them.
    closeParts(true);
    auto r = std::make_unique<Result>();
    for (int f = 0; f < kBoostFiles; ++f) {
        r->parts[f] = parts[f];
        // Swapping hands the text over without a copy and leaves the buffer empty.
        r->text[f].swap(pending[f]);
    }
    for (auto& c : inputCopies) c->setContig(nullptr);
    for (auto& c : truthCopies) c->setContig(nullptr);
    return r;
}

// Both labelling methods add their records here. The shared buffer is overwritten by the next
// record, and the returned reference should be used before another is added, since growing the
// list may move its entries. A bad feature or label value is rethrown with the input file's name.
FeatureRecord& Boostfit::Engine::addRecord(size_t input, const VCFCache::Event& ev) {
    copyVcfRecordForModel(ev, inputHeaders[input], buffer);
    FeatureRecord& r = records.emplace_back();
    try {
        BoostmodelData::extractFeatures(buffer, inputHeaders[input], r);
        if (fit->selfLabelled) r.label = recordLabel(buffer);
    } catch (const FeatureValueError& e) {
        throw std::invalid_argument(fit->name + ": " + fit->inputFiles[input] + ": " + e.what());
    }
    return r;
}

void Boostfit::Engine::selfLabelledList(size_t input, Locus lo, Locus hi) {
    VCFCache& c = *inputCopies[input];
    events.clear();
    c.setRange(lo, hi);
    c.getEvents(lo, hi, events);
    // A range query can also return records that start before the range and reach into it; the
    // start test keeps them out of the neighbourhood.
    for (const VCFCache::Event* e : events)
        if (e->pos >= lo) addRecord(input, *e);
}

// Reads calls and truth records over the same range, sorts both by start and gives each call the
// label of the truth record paired with it. Truth records starting before the range need no
// filter: a pair needs equal starts, and no call kept here starts that early.
void Boostfit::Engine::truthLabelledList(size_t input, Locus lo, Locus hi) {
    VCFCache& truth = *truthCopies[input];
    VCFCache& calls = *inputCopies[input];
    truthEvents.clear();
    truth.setRange(lo, hi);
    truth.getEvents(lo, hi, truthEvents);
    events.clear();
    calls.setRange(lo, hi);
    calls.getEvents(lo, hi, events);
    merged.clear();
    for (const VCFCache::Event* e : events)
        if (e->pos >= lo) merged.emplace_back(1, e);
    std::stable_sort(merged.begin(), merged.end(), BoostmodelData::eventLess);
    // Truth records by start, in file order within a start.
    std::stable_sort(truthEvents.begin(), truthEvents.end(),
                     [](const VCFCache::Event* a, const VCFCache::Event* b) { return a->pos < b->pos; });
    const VCFHeader& th = truthHeaders[input];
    for (const auto& m : merged) {
        const VCFCache::Event& ev = *m.second;
        FeatureRecord& r = addRecord(input, ev);
        // Only a truth record of this pair at the call's own position labels it, one with the same
        // end before the others.
        const auto range = std::equal_range(truthEvents.begin(), truthEvents.end(), &ev,
                                            [](const VCFCache::Event* a, const VCFCache::Event* b) { return a->pos < b->pos; });
        // The first truth record at the position is taken and replaced only by one whose end fits
        // better. For a call ending at 103 and truth records ending at 101, 103 and 103, the
        // second one is chosen.
        const VCFCache::Event* paired = nullptr;
        for (auto it = range.first; it != range.second; ++it)
            if (!paired || ((*it)->end == ev.end && paired->end != ev.end)) paired = *it;
        if (!paired) {
            // The record stays in the list without a usable label, because it still counts as a
            // neighbour of others; writeRows leaves it out.
            r.label = -1;
            continue;
        }
        copyVcfRecordForModel(*paired, th, truthBuffer);
        r.label = truthLabel(formatText(truthBuffer, th.samples[0], "BD"), formatText(truthBuffer, th.samples[0], "GT"),
                             formatText(truthBuffer, th.samples[1], "BD"), formatText(truthBuffer, th.samples[1], "GT"));
    }
}

void Boostfit::Engine::writeRows(size_t input, Locus from, Locus to) {
    char weight[32];
    // The float's exact value, as a double reader takes it back.
    const auto w = std::to_chars(weight, weight + sizeof weight - 1, (double)fit->weights[input]);
    *w.ptr = '\n';
    // The length includes the newline put at the end of the number, so the same bytes serve for
    // each row of this input.
    const size_t weightLength = (size_t)(w.ptr - weight) + 1;
    for (FeatureRecord& r : records) {
        // Margin records and unlabelled ones are dropped only now, after the neighbourhood
        // features have used them. The window is half open, so a record starting at its end
        // belongs to the window that begins there.
        if (r.pos < from || r.pos >= to || r.label < 0) continue;
        r.encode(fit->snpEncoders, fit->indelEncoders);
        // The holdout contig goes to the test set before the position is looked at; without a
        // holdout the test files stay empty. Elsewhere the last digit of the 0-based position
        // decides: 1237 goes to training, 1238 and 1239 to validation. The choice does not depend
        // on windows or threads, so a repeated run divides the records alike.
        int set = 0;  // train, valid, test
        if (!fit->holdout.empty() && r.contig == fit->holdout)
            set = 2;
        else if (r.pos % 10 >= 8)
            set = 1;
        const int f = 2 * set + (r.isIndel ? 1 : 0);
        row.clear();
        appendRow(r, r.isIndel ? fit->indelColumns : fit->snpColumns, row);
        put(f, row.data(), row.size());
        // Written right after each row, so that line n of the weight file belongs to line n of the
        // row file.
        put(f + kBoostRowFiles, weight, weightLength);
    }
}

// Handles the inputs one at a time, clearing the records between them, so that calls of different
// VCF files do not become each other's neighbours. The order within an input matters: records are
// labelled, then get their database flag and neighbourhood features, and are encoded last, in
// writeRows.
void Boostfit::Engine::step(Locus from, Locus to) {
    wantedStart = to;
    // The margin stops at the start of the contig: a window from 400 reads from 0, one from 5000
    // reads from 4000.
    const Locus lo = from <= 1000 ? 0 : from - 1000;
    const Locus hi = to + 1000;
    for (size_t i = 0; i < inputCopies.size(); ++i) {
        records.clear();
        if (fit->selfLabelled)
            selfLabelledList(i, lo, hi);
        else
            truthLabelledList(i, lo, hi);
        BoostmodelData::setDbPresent(records, fit->dbDeclared[i]);
        BoostmodelData::addNeighbourhoodFeatures(records);
        writeRows(i, from, to);
    }
}
