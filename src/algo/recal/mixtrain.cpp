// Mixtrain: options, set-up and the per-shard collection of rows (close is in mixtrain_close.cpp).
#include "algo/recal/mixtrain.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/java_random.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_header.h"

namespace {

using Settings = Mixtrain::Settings;
using Rows = OptionCollection<Settings>;

// Range refusals in the algo's own wording: "<option> val <text> is <reason>".
[[noreturn]] void refuse(const char* option, const OptionValue& v, const std::string& reason) {
    // Throws OptionRefused, so the callers need no return path after it. A partsize of 0 reads
    // "partsize val 0 is not an integer >= 1".
    throw OptionRefused(std::string(option) + " val " + v.text + " is " + reason);
}

int atLeast(const char* option, const OptionValue& v, int low) {
    if (v.integer < low) refuse(option, v, "not an integer >= " + std::to_string(low));
    return (int)v.integer;
}

// Counts of components, iterations and samples: the upper bound is far beyond what a real run asks
// for (defaults 8, 2, 100, 150, 20, 1000, 60); a larger value only keeps the run busy for hours.
int inRange(const char* option, const OptionValue& v, int low, int high) {
    // Called for its refusal; the value it returns is not needed here.
    atLeast(option, v, low);
    if (v.integer > high) refuse(option, v, "not an integer <= " + std::to_string(high));
    return (int)v.integer;
}

constexpr int kMaxGaussians = 100;
constexpr int kMaxIterations = 100000;

// The comparison is written in the negative so that NaN, for which every ordering test is false,
// is refused along with values that are too low.
double atLeastReal(const char* option, const OptionValue& v, double low) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", low);
    if (!(v.real >= low)) refuse(option, v, std::string("not a double >= ") + buf);
    return v.real;
}

// Terms of the model take logarithms and digammas of these: zero or below has no meaning.
double positive(const char* option, const OptionValue& v) {
    // The negated form refuses NaN as well as zero and negative numbers.
    if (!(v.real > 0)) refuse(option, v, "not a double > 0");
    return v.real;
}

bool equalsIgnoreCase(const std::string& a, const char* b) { return strcasecmp(a.c_str(), b) == 0; }

}  // namespace

// One table drives both parsing and the usage text. Each row's function checks its value and
// stores it in Settings, or throws OptionRefused. Being a function-local static, the table is
// built on the first call and shared afterwards.
const OptionCollection<Settings>& Mixtrain::options() {
    static const Rows rows = {
        {"vcf", OptionType::TEXT, "VCF file", [](Settings& s, const OptionValue& v) { s.inputVcf = v.text; }, 0, 0,
         'v'},
        {"var_type", OptionType::TEXT, "Variant type: SNP, INDEL, or BOTH (default: SNP)",
         [](Settings& s, const OptionValue& v) {
             s.varTypeText = v.text;
             // The values are bits, with BOTH as 1 | 2, so that collectRows can test a record's
             // class with a single "&".
             if (equalsIgnoreCase(s.varTypeText, "SNP")) s.varType = 1;
             else if (equalsIgnoreCase(s.varTypeText, "INDEL")) s.varType = 2;
             else if (equalsIgnoreCase(s.varTypeText, "BOTH")) s.varType = 3;
             else throw OptionRefused(std::string("Invalid var_type value ") + v.text);
         }},
        {"resource", OptionType::TEXT, "Resource VCF file name",
         [](Settings& s, const OptionValue& v) {
             // --resource and --resource_param work as a pair. The name waits in pendingResource
             // until its parameters arrive, so a second --resource in between is refused here. One
             // still waiting at the end of the command line is caught by checkSettings.
             if (!s.pendingResource.empty()) throw OptionRefused("--resource_param need follow --resource");
             // An empty pendingResource means that no name is waiting, so an empty file name could
             // not be told from that state.
             if (!*v.text) throw OptionRefused("--resource: empty file name");
             s.pendingResource = v.text;
         }},
        {"resource_param", OptionType::TEXT, "Resource params, must be paired with --resource",
         [](Settings& s, const OptionValue& v) {
             // Parameters without a waiting name are refused; clearing the name after the pair is
             // stored also makes a second --resource_param for one file an error.
             if (s.pendingResource.empty()) throw OptionRefused("--resource_param need follow --resource");
             s.resources.emplace_back(s.pendingResource, v.text);
             s.pendingResource.clear();
         }},
        {"aggregate_data", OptionType::TEXT, "Aggregate VCF file",
         [](Settings& s, const OptionValue& v) { s.aggregates.push_back(v.text); }},
        {"annotation", OptionType::TEXT, "Annotation",
         [](Settings& s, const OptionValue& v) {
             // Each annotation is a column of the rows' x, in the order given here, so a repeated
             // name would put the same values in two columns.
             for (const std::string& a : s.annotations)
                 if (a == v.text) throw OptionRefused(std::string("--annotation ") + v.text + " duplicated");
             s.annotations.push_back(v.text);
         }},
        {"tranche", OptionType::REAL, "truth sensitivity level (default: [90,99,99.9,100])",
         [](Settings& s, const OptionValue& v) {
             // Written as a negation so that NaN is refused too. Both ends, 0 and 100, are
             // allowed.
             if (!(v.real >= 0 && v.real <= 100)) refuse("tranche", v, "out of range [0.000000, 100.000000]");
             s.tranches.push_back(v.real);
         }},
        {"all_poly", OptionType::TEXT, nullptr,
         [](Settings& s, const OptionValue& v) {
             if (equalsIgnoreCase(v.text, "true")) s.allPoly = true;
             else if (equalsIgnoreCase(v.text, "false")) s.allPoly = false;
             else throw OptionRefused(std::string("Invalid all_poly value ") + v.text);
         }},
        ignoreInputFiltersRow<Settings>(),
        {"max_gaussians", OptionType::INT, "Maximum of gaussians for the positive model\n(default: 8/SNP, 4/INDEL)",
         [](Settings& s, const OptionValue& v) { s.params.max_gaussians = inRange("max_gaussians", v, 1, kMaxGaussians); }},
        {"max_neg_gaussians", OptionType::INT, "Maximum of gaussians for the negative model (default: 2)",
         [](Settings& s, const OptionValue& v) { s.params.max_neg_gaussians = inRange("max_neg_gaussians", v, 1, kMaxGaussians); }},
        {"srand", OptionType::TEXT, "random seed",
         [](Settings& s, const OptionValue& v) {
             // The whole text must be an integer. Zero is accepted, but the constructor takes it
             // as a request for a random seed.
             if (!readWholeInt(v.text, LLONG_MIN, LLONG_MAX, &s.seed))
                 throw OptionRefused(std::string("--srand: \"") + v.text + "\" is not an integer");
         }},
        {"consistent", OptionType::FLAG, nullptr, [](Settings& s, const OptionValue&) { s.params.consistent = 1; }},
        {"partsize", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.partsize = atLeast("partsize", v, 1); }},
        {"shrinkage", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.shrinkage = positive("shrinkage", v); }},
        {"dirichlet", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.dirichlet = positive("dirichlet", v); }},
        {"prior_counts", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.prior_counts = positive("prior_counts", v); }},
        {"max_mq", OptionType::REAL, "Maximum MQ",
         [](Settings& s, const OptionValue& v) { s.params.max_mq = atLeastReal("max_mq", v, 0.0); }},
        {"kmeans_iter", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.kmeans_iter = inRange("kmeans_iter", v, 0, kMaxIterations); }},
        {"max_iter", OptionType::INT, "Maximum of VBEM iterations (default: 150)",
         [](Settings& s, const OptionValue& v) { s.params.max_iter = inRange("max_iter", v, 1, kMaxIterations); }},
        {"min_iter", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.min_iter = inRange("min_iter", v, 0, kMaxIterations); }},
        {"min_training_variants", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) {
             s.params.min_training_variants = atLeast("min_training_variants", v, 0);
         }},
        {"std_thresh", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.std_thresh = atLeastReal("std_thresh", v, 0.0); }},
        {"prob_tol", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.prob_tol = atLeastReal("prob_tol", v, 0.0); }},
        {"min_accept_lod", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.min_accept_lod = v.real; }},
        {"bad_lod_thresh", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.bad_lod_thresh = v.real; }},
        {"tranches_file", OptionType::TEXT, "Tranches output file",
         [](Settings& s, const OptionValue& v) { s.tranchesFile = v.text; }},
        {"plot_sample_size", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) { s.plotSampleSize = inRange("plot_sample_size", v, 0, 10000000); }},
        {"plot_simu_steps", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) { s.plotSimuSteps = inRange("plot_simu_steps", v, 1, 10000); }},
        {"plot_file", OptionType::TEXT, "Plot data output file",
         [](Settings& s, const OptionValue& v) { s.plotFile = v.text; }},
        {"target_titv", OptionType::REAL, nullptr,
         [](Settings& s, const OptionValue& v) { s.targetTiTv = atLeastReal("target_titv", v, 0.0); }},
        {"iter_for_marginal", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.iter_for_marginal = inRange("iter_for_marginal", v, 1, kMaxIterations); }},
        {"iter_for_marginal_mode", OptionType::INT, nullptr,
         [](Settings& s, const OptionValue& v) { s.params.iter_for_marginal_mode = (int)v.integer; }},
        {"debug", OptionType::INT, nullptr, [](Settings& s, const OptionValue& v) { s.params.debug = (int)v.integer; }},
        {"matrix_dump", OptionType::TEXT, nullptr, [](Settings& s, const OptionValue& v) { s.matrixDump = v.text; }},
        {"force_nan_density", OptionType::FLAG, nullptr,
         [](Settings& s, const OptionValue&) { s.forceNanDensity = true; }},
    };
    return rows;
}

Mixtrain::Mixtrain(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionSet set;
    // The table is registered before the help test because the usage text is printed from the same
    // set.
    set.take(options(), settings);
    if (helpMode()) {
        addMode(MODE_HELP);
        set.printAlgoUsage(stderr, name,
                           "  driver -r reference.fasta [driver_options] \\\n"
                           "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                           "         --resource resource.vcf --resource_param resource_params \\\n"
                           "         --annotation AN1 --annotation AN2 --plot_file plot_data_output \\\n"
                           "         --tranches_file tranches_file [algo_options] recal.vcf\n\n",
                           {"vcf", "var_type", "resource", "resource_param", "aggregate_data", "annotation", "tranche",
                            "max_gaussians", "max_neg_gaussians", "srand", "max_mq", "max_iter", "tranches_file",
                            "plot_file"});
        // In help mode nothing is checked or declared and the generator stays unset; open returns
        // early for the same reason.
        return;
    }
    commandLine = quotedCommandLine(ctx ? ctx->cmdline : std::string(), argc, argv);
    // parseAll gives the index of the first argument that is not an option; checkSettings expects
    // the output file there.
    const int first = set.parseAll(name, argc, argv);
    // Must come before the two steps below: it sets outputPath, which declareFiles uses, and it
    // refuses a missing reference, which getContigs would otherwise be called on.
    checkSettings(argc, argv, first);
    declareFiles();
    ctx->reference->getContigs(contigs, contigIndex);

    long long seed = settings.seed;
    // A seed of 0 is replaced by a random one, and the seed really used is written back to
    // settings. If the random source fails too, the run goes on with 0.
    if (seed == 0) seed = readRandomSeed();
    settings.seed = seed;
    random = std::make_unique<JavaUtil::Random>((int64_t)seed);
    // The first 801 outputs are thrown away. Changing this count shifts all later draws, so the
    // same seed would no longer give the same sequence.
    for (int i = 0; i < 801; ++i) random->nextBits(32);
}

Mixtrain::~Mixtrain() = default;

void Mixtrain::checkSettings(int argc, char** argv, int first) {
    if (!settings.pendingResource.empty())
        throw std::invalid_argument(name + ": --resource_param need follow --resource");
    MixtrainParams& p = settings.params;
    // The option refuses values below 1, so a negative number means that it was not given. The
    // default depends on the type: 4 for INDEL, 8 for SNP and BOTH. It is settled here because
    // --var_type may come after other options.
    if (p.max_gaussians < 0) {
        p.max_gaussians = settings.varType == 2 ? 4 : 8;
        std::fprintf(stderr, "maxGaussians = %d\n", p.max_gaussians);
    }
    // Exactly one argument may remain after the options. With argc 12 and first 11 the difference
    // is 1 and argv[11] is the output.
    if (argc - first < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - first > 1) throw std::invalid_argument(name + ": extra argument after output");
    // A null context is treated like a missing reference, so it ends in the same message instead
    // of a crash.
    const FAHandle* reference = context ? context->reference : nullptr;
    if (!reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (settings.inputVcf.empty()) throw std::invalid_argument(name + ": missing input vcf file");
    if (settings.resources.empty()) throw std::invalid_argument(name + ": missing options --resource and --resource_param");
    if (settings.tranchesFile.empty()) throw std::invalid_argument(name + ": missing option --tranches_file");
    if (settings.annotations.empty()) throw std::invalid_argument(name + ": missing option --annotation");
    outputPath = argv[first];
    if (outputPath.empty()) throw std::invalid_argument(name + ": empty output file name");
    // The input is checked with strict set, the resources without it; both must fit the reference.
    auto contigsFit = [&](const std::string& path, bool strict) {
        if (!checkVcfContigs(reference, path.c_str(), strict))
            throw std::invalid_argument(name + ": Contigs in vcf " + path + " are not compatible with reference");
    };
    contigsFit(settings.inputVcf, true);
    for (const auto& r : settings.resources) {
        contigsFit(r.first, false);
        // The text is checked here already, so that a typing error costs no traversal.
        try {
            // With open false the text is parsed but no reader is created, and the result is
            // dropped. open parses the same text again.
            parseTrainingSource(r.first, r.second, false);
        } catch (const std::runtime_error& e) {
            // Parse failures become std::invalid_argument, the type thrown by the other settings
            // checks, so the caller sees one kind of error for bad options.
            throw std::invalid_argument(e.what());
        }
    }
}

// Registers the files this run reads and writes, including the index that is produced beside the
// recal VCF. It reads outputPath, so checkSettings has to come first.
void Mixtrain::declareFiles() {
    declareVcfInput(settings.inputVcf);
    for (const auto& r : settings.resources) declareVcfInput(r.first);
    for (const std::string& a : settings.aggregates) declareVcfInput(a);
    declareOutput(outputPath, OutputKind::VCF);
    GenomeIndex::Param param;
    param.format = "vcf";
    std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(outputPath.c_str(), param));
    // A plain-text recal VCF gets the linear index that the VCF reader takes beside it.
    outputs.push_back(index ? index->indexName(outputPath.c_str()) : outputPath + ".idx");
    declareOutput(settings.tranchesFile, OutputKind::TEXT);
    if (!settings.plotFile.empty()) declareOutput(settings.plotFile, OutputKind::TEXT);
    if (!settings.matrixDump.empty()) declareOutput(settings.matrixDump, OutputKind::TEXT);
}

// Takes 32 bits from the system's random device. Failures are printed and not thrown: an open
// failure gives 0, and a failed read leaves the bytes not yet read at zero.
long readRandomSeed() {
    unsigned char bytes[4] = {0, 0, 0, 0};
    const int fd = ::open("/dev/urandom", O_RDONLY);
    if (fd < 0) {
        std::perror("/dev/urandom");
        return 0;
    }
    size_t got = 0;
    // A read may return fewer bytes than asked for or be interrupted by a signal, so the loop goes
    // on until four bytes are in or a real failure occurs.
    while (got < sizeof bytes) {
        const ssize_t n = ::read(fd, bytes + got, sizeof bytes - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            std::perror("/dev/urandom");
            break;
        }
        got += (size_t)n;
    }
    ::close(fd);
    int32_t value;
    // Copying the bytes avoids an aliasing or alignment problem. The value is signed, so about
    // half of the seeds are negative.
    std::memcpy(&value, bytes, sizeof value);
    return (long)value;
}

// Reads "name,key=value,...". For example "set1,training=true,prior=15" gives the name set1, the
// training flag and a prior of 15; keys not mentioned keep the defaults of TrainingSource. Bad
// text throws std::runtime_error.
std::unique_ptr<TrainingSource> parseTrainingSource(const std::string& path, const std::string& param, bool open) {
    auto source = std::make_unique<TrainingSource>();
    // Everything before the first comma is the name. Text without a comma has no key/value part
    // and is refused.
    const size_t comma = param.find(',');
    if (comma == std::string::npos)
        throw std::runtime_error(err_fmt("%s: Failed to parse training data source %s\n", "Mixtrain", param.c_str()));
    source->name = param.substr(0, comma);
    std::vector<std::pair<std::string, std::string>> fields;
    splitKeyValues(param.c_str() + comma + 1, ",", "=", fields);
    for (const auto& [key, value] : fields) {
        // Builds the exception without throwing it, so each caller's "throw" stays visible. The
        // renamed captures are needed because a lambda in C++17 cannot capture structured bindings
        // directly.
        auto invalid = [&key = key, &value = value] {
            return std::runtime_error(
                err_fmt("%s: Invalid %s value %s\n", "resource_param", key.c_str(), value.c_str()));
        };
        // Maps a key to the flag it sets, so that the true/false parsing is written once for the
        // five flags. Null sends the key on to the prior test.
        bool* flag = key == "known"       ? &source->known
                     : key == "training"  ? &source->training
                     : key == "bad"       ? &source->bad
                     : key == "truth"     ? &source->truth
                     : key == "consensus" ? &source->consensus
                                          : nullptr;
        if (flag) {
            if (strcasecmp(value.c_str(), "true") == 0) *flag = true;
            else if (strcasecmp(value.c_str(), "false") == 0) *flag = false;
            else throw invalid();
        } else if (key == "prior") {
            // The prior is kept as the phred-scaled number given; Engine::stop converts it to
            // log10 odds after the rows have been marked.
            if (!readWholeReal(value.c_str(), -1e308, 1e308, &source->prior)) throw invalid();
        }
    }
    if (open) source->cache = std::make_unique<VCFCache>(path.c_str());
    return source;
}

void Mixtrain::open() {
    Algo::open();
    if (helpMode()) return;
    // The readers opened here serve as originals for the engines, whose constructor copies them.
    // An engine can therefore be created only after open.
    for (const std::string& a : settings.aggregates) aggregateCaches.push_back(std::make_unique<VCFCache>(a.c_str()));
    for (const auto& [path, param] : settings.resources) sources.push_back(parseTrainingSource(path, param));
    inputCache = std::make_unique<VCFCache>(settings.inputVcf.c_str());
}

std::unique_ptr<Algo::Engine> Mixtrain::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Adds one shard's rows to data, in the order of the calls. There is no lock, so calls must not
// overlap. A result of another type is ignored.
void Mixtrain::accumulate(const Shard*, std::unique_ptr<Algo::Result> result) {
    auto* r = dynamic_cast<Result*>(result.get());
    if (!r) return;
    if (data.empty()) {
        // While data is empty, the rows are taken over as a whole, which saves moving them one by
        // one.
        data = std::move(r->rows);
        return;
    }
    data.insert(data.end(), std::make_move_iterator(r->rows.begin()), std::make_move_iterator(r->rows.end()));
}

// ----- rows

int classifyVcfAlleles(const char* ref, const char* alt, short* altCount) {
    // Returns the classes of the comma-separated alternates or-ed together: 1 for a one-base
    // change, 2 for a length change, 4 for a longer change of equal length. REF "A" with ALT
    // "G,AT" gives 1 | 2 = 3; REF "AC" with ALT "GT" gives 4.
    const size_t refLen = std::strlen(ref);
    int mask = 0;
    short count = 0;
    for (const char* s = alt;; ) {
        const char* e = std::strchr(s, ',');
        const size_t len = e ? (size_t)(e - s) : std::strlen(s);
        // Counted before the allele is judged, so a "." or an allele equal to REF is included in
        // altCount although it adds nothing to the mask. ALT "." alone gives count 1 and mask 0.
        ++count;
        // A "." is no alternate allele, also beside a one-base REF.
        const bool none = len == 0 || (len == 1 && s[0] == '.') || (len == refLen && std::memcmp(s, ref, len) == 0);
        if (!none) mask |= len != refLen ? 2 : refLen == 1 ? 1 : 4;
        if (!e) break;
        s = e + 1;
    }
    if (altCount) *altCount = count;
    return mask;
}

void addIgnoredFilters(std::set<std::string>& ignored, const char* text) {
    // Names are added to what the set already holds, so repeated calls accumulate and duplicates
    // collapse. "." is left out because it stands for a missing FILTER, not for a filter's name.
    std::vector<std::string> fields;
    split(text, ",", fields);
    for (const std::string& f : fields)
        if (f != ".") ignored.insert(f);
}

double priorLog10Odds(double phred) {
    // The phred value becomes an error probability e, and the result is log10((1 - e) / e). A
    // phred of 10 gives e = 0.1 and about 0.954; 0 gives e = 1 and minus infinity.
    const double e = std::pow(10.0, -phred / 10.0);
    // The second term is e apart from rounding. Writing e directly would change the last digits of
    // the result.
    return std::log10(1.0 - e) - std::log10(1.0 - (1.0 - e));
}

namespace {

// An INFO value as a number: the first number of a list, NaN for a missing one ("" or "."),
// 0.0 for text that is no number.
double infoNumber(const char* text, size_t len) {
    if (len == 0 || (len == 1 && text[0] == '.')) return NAN;
    // The value sits inside a longer INFO string and does not end at len, so it is copied before
    // strtod reads it.
    std::string s(text, len);
    const size_t comma = s.find(',');
    if (comma != std::string::npos) s.resize(comma);
    // Tested again after the cut, for a list whose first entry is missing: ".,3" gives NaN, while
    // "12.5,3" gives 12.5.
    if (s == ".") return NAN;
    return std::strtod(s.c_str(), nullptr);
}

}  // namespace

bool fillVariantDatum(const VCFCache::Event& record, VariantDatum& row, const std::vector<std::string>& annotations,
                      const std::map<std::string, int>& contigIndex, const std::set<std::string>* ignoredFilters) {
    // The caller must have set alleleClass and altCount, since the SNP test below reads them. On a
    // false return the row is only partly filled and should be dropped.
    row.pos = record.pos;
    row.refLength = (uint32_t)std::strlen(record.REF());
    // The line's first NUL-terminated string is the contig name. A contig that is not in the index
    // gets -1 and the row is still kept.
    auto it = contigIndex.find(record.line);
    row.contig = it == contigIndex.end() ? -1 : it->second;
    // Narrower than allele class 1: a site with two alternates, such as A to C,G, has class 1 but
    // is not marked as a SNP here, so ti is not computed for it.
    row.snp = row.alleleClass == 1 && row.altCount == 1;
    if (row.snp) {
        // Transitions are recognised by the distance between the letters: A and G are 6 apart, C
        // and T 17. The other pairs give 2 (A/C), 4 (C/G), 13 (G/T) and 19 (A/T).
        const int d = std::abs((int)record.ALT()[0] - (int)record.REF()[0]);
        row.ti = d == 6 || d == 17;
    }
    const char* q = record.QUAL();
    row.qual = std::strcmp(q, ".") == 0 ? 0.0 : std::strtod(q, nullptr);

    std::vector<std::string> filters;
    split(record.FILTER(), ";", filters);
    for (const std::string& f : filters) {
        // One failing filter that is not ignored rejects the record. With a null set no filter is
        // ignored.
        if (f.empty() || f == "." || strcasecmp(f.c_str(), "PASS") == 0) continue;
        if (!ignoredFilters || !ignoredFilters->count(f)) return false;
    }

    // Starts as NaN throughout, so an annotation that the record lacks stays marked as missing and
    // is not mistaken for 0.
    row.x.assign(annotations.size(), NAN);
    const char* info = record.INFO();
    for (const char* s = info; *s;) {
        const char* e = std::strchr(s, ';');
        const size_t len = e ? (size_t)(e - s) : std::strlen(s);
        // The search is limited to this field, so a flag without "=" does not pick up the "=" of
        // the next field; such flags are skipped.
        const char* eq = (const char*)std::memchr(s, '=', len);
        if (eq) {
            const size_t keyLen = (size_t)(eq - s);
            // Lengths are compared first, so MQ does not match MQRankSum. The value goes to the
            // annotation's own column, whatever the order of the keys in INFO; if a key is
            // repeated, its last value stands.
            for (size_t j = 0; j < annotations.size(); ++j)
                if (annotations[j].size() == keyLen && std::memcmp(annotations[j].data(), s, keyLen) == 0)
                    row.x[j] = infoNumber(eq + 1, len - keyLen - 1);
        }
        if (!e) break;
        s = e + 1;
    }
    return true;
}

// ----- the engine

Mixtrain::Engine::Engine(AlgoContext* ctx, Mixtrain* algo) : Algo::Engine(ctx, algo), owner(algo) {
    // Each engine gets its own readers, because setContig and setRange change a reader's state.
    for (const auto& c : algo->aggregateCaches) aggregateCaches.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& s : algo->sources) {
        // Copied member by member because the source owns its reader through a unique_ptr. A field
        // added to TrainingSource has to be added here too, or the engines will see its default.
        TrainingSource copy;
        copy.cache = std::make_unique<VCFCache>(*s->cache);
        copy.known = s->known;
        copy.training = s->training;
        copy.bad = s->bad;
        copy.truth = s->truth;
        copy.consensus = s->consensus;
        copy.prior = s->prior;
        copy.name = s->name;
        sources.push_back(std::move(copy));
    }
    inputCache = std::make_unique<VCFCache>(*algo->inputCache);
}

void Mixtrain::Engine::start() {
    Algo::Engine::start();
    const char* contig = context->shard.contig;
    for (auto& c : aggregateCaches) c->setContig(contig);
    for (auto& s : sources) s.cache->setContig(contig);
    inputCache->setContig(contig);
    // Rows gather over all windows of a shard, so they are emptied here and not in step.
    rows.clear();
}

void Mixtrain::Engine::step(Locus from, Locus to) {
    // No reads are needed: let the read source drop everything before the window's end.
    wantedStart = to;
    static TimerStat* timer = getTimer("fetch_db");
    ScopedTimer t(timer);
    records.clear();
    inputCache->setRange(from, to);
    inputCache->getEvents(from, to, records);
    // Input rows and aggregate rows go into the same vector; the last argument is what tells them
    // apart later.
    collectRows(from, to, records, rows, false);
    for (auto& c : aggregateCaches) {
        records.clear();
        c->setRange(from, to);
        c->getEvents(from, to, records);
        collectRows(from, to, records, rows, true);
    }
    // Comes last so that the rows of the aggregate files are marked against the resources as well
    // as those of the input.
    markRows(from, to);
}

void Mixtrain::Engine::collectRows(Locus from, Locus to, const std::vector<const VCFCache::Event*>& records,
                                   std::vector<VariantDatum>& out, bool aggre) {
    const int varType = owner->settings.varType;
    for (const VCFCache::Event* e : records) {
        // A record that starts before the window belongs to the window of its start.
        if (e->pos < from || e->pos >= to) continue;
        VariantDatum row;
        row.aggre = aggre;
        short altCount = 0;
        row.alleleClass = (int16_t)classifyVcfAlleles(e->REF(), e->ALT(), &altCount);
        row.altCount = altCount;
        // Drops records without a real alternate allele before the more costly INFO scan.
        if (!row.alleleClass) continue;
        // An indel allele decides the class: mask 3 (SNP and indel) counts as 2, while 4 (longer
        // change of equal length) counts as 1. Mixgate's variantClass follows the same rule, so
        // training and filtering agree on a record's type.
        const int cls = (row.alleleClass & 2) ? 2 : 1;
        if (!(varType & cls)) continue;
        if (!fillVariantDatum(*e, row, owner->settings.annotations, owner->contigIndex, &owner->settings.ignoredFilters))
            continue;
        out.push_back(std::move(row));
    }
}

void Mixtrain::Engine::markRows(Locus from, Locus to) {
    // Maps a position to the rows there. It is a multimap because several rows may share a
    // position, for instance one from the input and one from an aggregate file. Indexes are
    // stored, and rows does not change size while they are in use.
    std::multimap<Locus, size_t> byPos;
    for (size_t i = 0; i < rows.size(); ++i) byPos.emplace(rows[i].pos, i);
    for (TrainingSource& s : sources) {
        records.clear();
        s.cache->setRange(from, to);
        s.cache->getEvents(from, to, records);
        for (const VCFCache::Event* e : records) {
            // Resource records are joined by position; their alleles are not compared with the
            // row's beyond the class test below.
            auto range = byPos.equal_range(e->pos);
            if (range.first == range.second) continue;
            const int c = classifyVcfAlleles(e->REF(), e->ALT(), nullptr);
            const bool altDot = std::strcmp(e->ALT(), ".") == 0;
            const char* f = e->FILTER();
            const bool filtered = *f && std::strcmp(f, ".") != 0 && strcasecmp(f, "PASS") != 0;
            for (auto it = range.first; it != range.second; ++it) {
                VariantDatum& row = rows[it->second];
                // Set before the tests that follow, so a bad source marks the row by position
                // alone, even if its record is filtered or of another type.
                row.bad |= s.bad;
                // The exclusive or on bit 2 asks whether just one side has an indel allele. A SNP
                // row (1) and a resource record of class 4 go together, as 5 & 2 is 0; a SNP row
                // and a mixed record (3) do not, as 2 & 2 is 2.
                if (c == 0 || ((c ^ row.alleleClass) & 2) || altDot || filtered) continue;
                row.known |= s.known;
                row.truth |= s.truth;
                row.training |= s.training;
                if (s.consensus) ++row.cc;
                // When several sources match, the highest phred prior wins, whatever their order;
                // the flags above are or-ed in the same spirit.
                row.prior = std::max(row.prior, s.prior);
            }
        }
    }
}

std::unique_ptr<Algo::Result> Mixtrain::Engine::stop() {
    // Done once per row, after the last window: the maximum in markRows compares phred values, so
    // converting earlier would mix two scales.
    for (VariantDatum& row : rows) row.prior = priorLog10Odds(row.prior);
    auto r = std::make_unique<Result>();
    r->rows = std::move(rows);
    // A moved-from vector has an unspecified content, so it is cleared explicitly before the
    // engine is used again.
    rows.clear();
    return r;
}

namespace {
TemplateAlgoBuilder<Mixtrain> gMixtrain("Mixtrain", "Mixtrain");
}  // namespace
