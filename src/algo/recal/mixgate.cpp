// Mixgate: options, model specifications, the models' set-up and the output header (the engines
// are in mixgate_engine.cpp).
#include "algo/recal/mixgate.h"

#include <strings.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "algo/recal/mixtrain.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_header.h"

namespace {

using Settings = Mixgate::Settings;

TemplateAlgoBuilder<Mixgate> gMixgateBuilder("Mixgate", "Mixtrain");

// The options that describe one model instead of --vqsr_model, in the order the messages name them.
const char* const kSingleOptions[] = {"var_type", "recal", "tranches_file", "sensitivity", "vqslod_cutoff"};

// Stores the raw text under the option's name, so a repeated option overwrites its earlier value.
// The mere presence of an entry counts as well: the constructor refuses --vqsr_model as soon as
// this map is not empty, whatever the text is.
void single(Settings& s, const char* option, const OptionValue& v) { s.single[option] = v.text; }

// The table is a function-local static, built on the first call and kept until the program ends,
// so the reference stays valid. Each --vqsr_model adds another entry to specs, while the
// single-model options go through `single` as unparsed text and are checked later by
// parseModelSpec.
const OptionCollection<Settings>& mixgateOptions() {
    static const OptionCollection<Settings> rows = {
        {"vcf", OptionType::TEXT, "VCF file", [](Settings& s, const OptionValue& v) { s.inputVcf = v.text; }, 0, 0,
         'v'},
        {"var_type", OptionType::TEXT, "Variant type: SNP, INDEL, or BOTH (default: SNP)",
         [](Settings& s, const OptionValue& v) { single(s, "var_type", v); }},
        {"recal", OptionType::TEXT, "Recalibration file, output from algo Mixtrain ",
         [](Settings& s, const OptionValue& v) { single(s, "recal", v); }},
        {"vqsr_model", OptionType::TEXT, nullptr,
         [](Settings& s, const OptionValue& v) { s.specs.push_back(v.text); }},
        ignoreInputFiltersRow<Settings>(),
        {"tranches_file", OptionType::TEXT, "Tranches file, output from algo Mixtrain",
         [](Settings& s, const OptionValue& v) { single(s, "tranches_file", v); }},
        {"sensitivity", OptionType::TEXT, "Truth sensitivity level",
         [](Settings& s, const OptionValue& v) { single(s, "sensitivity", v); }},
        {"vqslod_cutoff", OptionType::TEXT, nullptr,
         [](Settings& s, const OptionValue& v) { single(s, "vqslod_cutoff", v); }},
    };
    return rows;
}


// The compare clamps its length to the string, so a line shorter than the prefix comes out unequal
// instead of reading past the end.
bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

// Reads one whole line with its '\n' (the last line may lack it). 0 at the end, -1 on a failure.
int readLine(IOHandle* in, std::string& line) {
    line.clear();
    char buf[4096];
    // A piece that does not end in '\n' is kept and the loop reads on, so a line longer than buf
    // still comes back whole. On a failure `line` may hold the pieces read so far.
    for (;;) {
        const ssize_t n = in->read_until(buf, sizeof buf, '\n');
        if (n < 0) return -1;
        // Text gathered before the end of the file is the unterminated last line and is still
        // delivered with 1; the call after that finds nothing and returns 0.
        if (n == 0) return line.empty() ? 0 : 1;
        line.append(buf, (size_t)n);
        if (buf[n - 1] == '\n') return 1;
    }
}

// Keeps the first line of each ID.
void enter(std::map<std::string, std::string>& table, const std::string& line) {
    std::string text = line;
    // The entries are later written one after the other as they stand, so a line without its '\n'
    // would run into the next one.
    if (text.empty() || text.back() != '\n') text += '\n';
    // emplace leaves an existing entry alone, which is what makes the first line win. Passing
    // std::move(text) beside the ID is fine: headerLineId has returned its own string before
    // emplace takes the text over.
    table.emplace(headerLineId(text.c_str()), std::move(text));
}

}  // namespace

// The results are bits: 1 for SNP, 2 for INDEL and 3 = 1 | 2 for BOTH, so buildModels can find
// overlapping models with &. 0 means the text is none of the three; letter case is ignored.
int parseVarType(const std::string& text) {
    if (strcasecmp(text.c_str(), "SNP") == 0) return 1;
    if (strcasecmp(text.c_str(), "INDEL") == 0) return 2;
    if (strcasecmp(text.c_str(), "BOTH") == 0) return 3;
    return 0;
}

// Goes through all the parameters even after a bad one, printing a message for each problem, and
// returns false at the end if there was any; the callers turn that into an exception. A false
// return may leave the model partly filled in.
bool parseModelSpec(VqsrModel& model, const std::map<std::string, std::string>& params) {
    model.params = params;
    bool ok = true;
    const char* name = model.name.c_str();
    for (const auto& [key, value] : params) {
        const char* k = key.c_str();
        const char* v = value.c_str();
        if (key == "var_type") {
            const int type = parseVarType(value);
            if (type) {
                model.var_type = type;
            } else {
                std::fputs(err_fmt("%s: Invalid %s value %s\n", name, k, v), stderr);
                ok = false;
            }
        } else if (key == "recal") {
            model.recal = value;
        } else if (key == "tranches_file") {
            model.tranches_file = value;
        } else if (key == "sensitivity") {
            double x = 0;
            // The whole text must be the number: "99x" is no sensitivity.
            if (!readWholeReal(v, -1.7976931348623157e308, 1.7976931348623157e308, &x)) {
                std::fputs(err_fmt("%s: Invalid %s value %s\n", name, k, v), stderr);
                ok = false;
            } else if (!(x >= 0 && x <= 100)) {
                // The range test is a negated "inside" test, so a NaN, for which both comparisons
                // are false, would end up here too. The bounds 0 and 100 themselves are accepted.
                std::fputs(err_fmt("%s: %s val %s is out of range [%f, %f]\n", name, k, v, 0.0, 100.0), stderr);
                ok = false;
            } else {
                model.sensitivity = x;
            }
        } else if (key == "vqslod_cutoff") {
            double x = 0;
            if (!readWholeReal(v, -1.7976931348623157e308, 1.7976931348623157e308, &x)) {
                std::fputs(err_fmt("%s: Invalid %s value %s\n", name, k, v), stderr);
                ok = false;
            } else {
                model.vqslod_cutoff = x;
            }
        } else {
            std::fputs(err_fmt("%s: Unknown param %s\n", name, k), stderr);
            ok = false;
        }
    }
    // Only the presence of the key is tested, not its text. sensitivity and vqslod_cutoff are left
    // out because both are optional; VqsrModel::prepare settles what applies when neither is
    // given.
    for (const char* key : {"recal", "var_type", "tranches_file"})
        if (!params.count(key)) {
            std::fputs(err_fmt("%s: Missing param %s\n", name, key), stderr);
            ok = false;
        }
    return ok;
}

// Loads what parseModelSpec only named: the tranches and the recal cache. It returns false for one
// case, both thresholds given, which is reported at once while the rest still runs; the other
// failures raised here are exceptions. The threshold must be settled before the tranches are
// filtered, since the sensitivity decides which of them stay.
bool VqsrModel::prepare(const std::string& algo) {
    bool ok = true;
    // The lowest finite double marks a cut-off that was not given, as a negative value does for
    // the sensitivity. The comparison is exact, so the mark must be the same constant everywhere.
    const bool cutoffSet = vqslod_cutoff != -1.7976931348623157e308;
    if (sensitivity >= 0 && cutoffSet) {
        std::fprintf(stderr, "%s", err_fmt("%s: Cannot set both --sensitivity and --vqslod_cutoff\n", name.c_str()));
        ok = false;
    }
    // With neither threshold given the model falls back to a cut-off of 0.
    if (sensitivity < 0 && !cutoffSet) vqslod_cutoff = 0;
    tranches = readTranches(tranches_file.c_str());
    // Tested before the filtering below, so that a file without any tranche gets a different
    // message from one whose tranches all lie under the sensitivity asked for.
    if (tranches.empty() && sensitivity >= 0)
        throw std::invalid_argument(algo + ": the tranches file " + tranches_file +
                                    " holds no tranche line (an unfinished or cut-off file?)");
    if (sensitivity >= 0) {
        // Keeps the tranches at or above the sensitivity in their file order. With targets 100,
        // 99.9, 99 and 90, a sensitivity of 99 keeps the first three and the last kept matches
        // exactly; 99.5 keeps 100 and 99.9, and the message below then names 99.9. Taking back()
        // as the lowest target relies on readTranches returning the targets from high to low.
        std::vector<std::unique_ptr<Tranche>> kept;
        for (auto& t : tranches)
            if (t->targetTruthSensitivity >= sensitivity) kept.push_back(std::move(t));
        tranches = std::move(kept);
        // Records pass at the lowest target kept: without a row for the sensitivity asked that is
        // the next one up, which filters more than was asked for.
        if (!tranches.empty() && tranches.back()->targetTruthSensitivity != sensitivity) {
            const Tranche& used = *tranches.back();
            std::fprintf(stderr,
                         "%s: the tranches file %s holds no tranche at truth sensitivity %g; using the tranche at "
                         "%.2f (%s): records pass at VQSLOD >= %.4f\n",
                         name.c_str(), tranches_file.c_str(), sensitivity, used.targetTruthSensitivity,
                         used.name.c_str(), used.minVQSLod);
        }
    }
    if (tranches.empty()) {
        // Without a tranche the model has no threshold at all: every record would pass.
        if (ok && sensitivity >= 0) {
            char buf[64];
            std::snprintf(buf, sizeof buf, "%g", sensitivity);
            throw std::invalid_argument(algo + ": no tranche in the tranches file " + tranches_file +
                                        " reaches the truth sensitivity " + buf +
                                        "; give a sensitivity the file holds, or --vqslod_cutoff");
        }
        // Reached with an empty list when a cut-off is in use, or when the clash of the two
        // thresholds has already been reported and false is about to be returned.
        std::fprintf(stderr, "Warning: no tranche in the tranches file %s\n", tranches_file.c_str());
    }
    if (!recal.empty()) {
        recalCache = std::make_unique<VCFCache>(recal.c_str());
        checkRecalHeader(algo);
    }
    return ok;
}

void VqsrModel::checkRecalHeader(const std::string& algo) const {
    // Without VQSLOD no record gets a value and every one passes: the calls themselves, say,
    // given as the recal file would filter nothing.
    std::unique_ptr<IOHandle> in(IOHandle::create_gz(recal.c_str(), "r"));
    if (!in) throw std::invalid_argument(algo + ": Failed to open file " + recal + ", " + std::strerror(errno));
    std::string line;
    int r;
    // Only the leading "##" lines are looked at, so the scan ends at the column line without
    // touching the records. The match is on the literal text: ID has to be the first field of the
    // INFO line.
    while ((r = readLine(in.get(), line)) > 0) {
        if (!startsWith(line, "##")) break;
        if (startsWith(line, "##INFO=<ID=VQSLOD,")) return;
    }
    // Comes before the final throw so that a failed read is not reported as a file without VQSLOD.
    if (r < 0 || in->error())
        throw std::invalid_argument(algo + ": Failed to read from file " + recal + ", " + in->strerror());
    throw std::invalid_argument(algo + ": the recal file " + recal +
                                " declares no VQSLOD INFO field: it is not a recalibration VCF written by Mixtrain");
}

// Copies field by field, because the tranches and the cache sit behind unique_ptrs: the clone gets
// Tranche and VCFCache objects of its own. It has to be taken after prepare, or it carries no
// tranches or cache, and a new member of VqsrModel must be added here or clones keep its default.
std::unique_ptr<VqsrModel> VqsrModel::cloneForEngine() const {
    auto m = std::make_unique<VqsrModel>();
    m->name = name;
    m->params = params;
    m->var_type = var_type;
    m->recal = recal;
    m->tranches_file = tranches_file;
    for (const auto& t : tranches) m->tranches.push_back(std::make_unique<Tranche>(*t));
    if (recalCache) m->recalCache = std::make_unique<VCFCache>(*recalCache);
    m->sensitivity = sensitivity;
    m->vqslod_cutoff = vqslod_cutoff;
    return m;
}

// Takes the text between "=<" and the closing '>' and cuts it at the commas outside quotes until a
// field starts with "ID=". For "##INFO=<ID=DP,Number=1>" the text is "ID=DP,Number=1", the first
// comma is at 5, and substr(3, 2) gives "DP". A line without "=<" or without an ID field gives an
// empty string.
std::string headerLineId(const char* line) {
    std::string text = line;
    const size_t open = text.find("=<");
    if (open == std::string::npos) return "";
    text.erase(0, open + 2);
    if (!text.empty() && text.back() == '\n') text.pop_back();
    if (!text.empty() && text.back() == '>') text.pop_back();
    bool quoted = false;
    size_t fieldStart = 0;
    // i runs up to text.size() inclusive, so the last field is closed without a comma after it.
    for (size_t i = 0; i <= text.size(); ++i) {
        // A quote toggles the state unless it is inside quotes and follows a backslash. A comma in
        // a Description therefore does not start a new field, and "ID=" after such a comma is not
        // taken for the ID.
        if (i < text.size() && text[i] == '"' && !(quoted && i > fieldStart && text[i - 1] == '\\')) quoted = !quoted;
        if (i == text.size() || (text[i] == ',' && !quoted)) {
            // fieldStart is at most text.size() here, even after a trailing comma, so compare does
            // not throw; past the end it just finds no match.
            if (text.compare(fieldStart, 3, "ID=") == 0) return text.substr(fieldStart + 3, i - fieldStart - 3);
            fieldStart = i + 1;
        }
    }
    return "";
}

// Parses and checks the whole command line, then declares the inputs and outputs. The models are
// only described here: their tranches and recal files are loaded in open(), which also opens the
// writer. A bad command line ends in an exception.
Mixgate::Mixgate(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionSet set;
    set.take(mixgateOptions(), settings);
    // Help mode returns before the writer is made and the output path is set; open(), close() and
    // report() each have a test that copes with this.
    if (helpMode()) {
        addMode(MODE_HELP);
        set.printAlgoUsage(stderr, name,
                           "  driver -r reference.fasta [driver_options] \\\n"
                           "         --algo %s --vcf input.vcf --var_type SNP \\\n"
                           "         --recal recal.vcf --sensitivity 99 \\\n"
                           "         --tranches_file tranches_file [algo_options] output.recal.vcf\n\n",
                           {"vcf", "var_type", "recal", "tranches_file", "sensitivity"});
        return;
    }
    commandLine = quotedCommandLine(ctx ? ctx->cmdline : std::string(), argc, argv);
    // parseAll's result is used as the index of the first argument that is no option. Exactly one
    // must remain from there on, the output file.
    const int first = set.parseAll(name, argc, argv);
    const FAHandle* reference = ctx ? ctx->reference : nullptr;
    if (!settings.inputVcf.empty() && !checkVcfContigs(reference, settings.inputVcf.c_str(), true))
        throw std::invalid_argument(name + ": Contigs in vcf " + settings.inputVcf + " are not compatible with reference");
    buildModels();
    if (first >= argc) throw std::invalid_argument(name + ": missing output file");
    if (first + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    // Also covers a null ctx, since reference is null then: the uses of ctx->reference and
    // ctx->mode further down are reached only with a context.
    if (!reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (settings.inputVcf.empty()) throw std::invalid_argument(name + ": missing input vcf file");
    if (settings.specs.empty()) {
        auto model = std::make_unique<VqsrModel>();
        model->name = name;
        std::map<std::string, std::string> params = settings.single;
        // emplace adds the default only if --var_type was not given; the other required parameters
        // have no default and are reported by parseModelSpec.
        params.emplace("var_type", "SNP");
        if (!parseModelSpec(*model, params))
            throw std::invalid_argument(err_fmt("%s: Failed to parse recal model\n", name.c_str()));
        models.push_back(std::move(model));
    } else if (!settings.single.empty()) {
        throw std::invalid_argument(err_fmt("%s: --vqsr_model and other options in [var_type, recal, tranches_file, "
                                            "sensitivity, vqslod_cutoff] are exclusive\n",
                                            name.c_str()));
    }
    // From here on a path that is not empty tells report() that there is an output to measure.
    outputPath = argv[first];
    if (outputPath.empty()) throw std::invalid_argument(name + ": empty output file name");
    ctx->reference->getContigs(contigs, contigIndex);

    declareVcfInput(settings.inputVcf);
    for (const auto& m : models) {
        declareVcfInput(m->recal);
        inputs.push_back(m->tranches_file);
    }
    declareOutput(outputPath, OutputKind::VCF);
    GenomeIndex::Param param;
    param.format = "vcf";
    param.partial = ctx->mode == MODE_SHARDED;
    // This index object serves only to learn the name of the index file for the list of outputs.
    // The writer gets the same param below, so both work from the same format and partial setting.
    std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(outputPath.c_str(), param));
    outputs.push_back(index->indexName(outputPath.c_str()));
    writer = std::make_unique<VCFWriter>(name);
    writer->param = param;
}

Mixgate::~Mixgate() = default;

// Makes one model per --vqsr_model text, a comma-separated list of key=value pairs. The variant
// types of the models must not overlap, so at most two can stand side by side, one for SNP and one
// for INDEL.
void Mixgate::buildModels() {
    for (const std::string& spec : settings.specs) {
        auto model = std::make_unique<VqsrModel>();
        std::map<std::string, std::string> params;
        parseKeyValues(spec.c_str(), ",", "=", params);
        if (!parseModelSpec(*model, params))
            throw std::invalid_argument(err_fmt("%s: Failed to parse recal model \"%s\"\n", name.c_str(), spec.c_str()));
        // Set only after the parsing, because the name is made from the variant type.
        model->name = std::string("vqsl_model_") + variantModelName(model->var_type);
        for (const auto& earlier : models) {
            // Equal types overlap as well, so they are tested first to get the message of their
            // own.
            if (earlier->var_type == model->var_type)
                throw std::invalid_argument(err_fmt("%s: Duplicated vqsr model for var_type %s\n", name.c_str(),
                                                    variantModelName(model->var_type)));
            // The types are bit sets: SNP and BOTH give 1 & 3 = 1 and clash, SNP and INDEL give 1
            // & 2 = 0 and are accepted.
            if (earlier->var_type & model->var_type)
                throw std::invalid_argument(
                    err_fmt("%s: vqsr model for var_type %s is conflicting with some other vqsr model var_type %s\n",
                            name.c_str(), variantModelName(model->var_type), variantModelName(earlier->var_type)));
        }
        models.push_back(std::move(model));
    }
}

// The input cache and the models are loaded before the writer is opened, so a bad tranches or
// recal file is reported before any output is begun. The header is written last, since its FILTER
// lines need the tranches and thresholds that prepare settled.
void Mixgate::open() {
    Algo::open();
    if (helpMode()) return;
    inputCache = std::make_unique<VCFCache>(settings.inputVcf.c_str());
    for (const auto& m : models)
        if (!m->prepare(name))
            throw std::invalid_argument(err_fmt("%s: Failed to load vqsr model\n", m->name.c_str()));
    writer->open(outputPath.c_str());
    // Once the writer is open, any failure has to abandon the output before the exception goes on.
    try {
        if (context->pool) writer->setThreadCoop(context->pool);
        writer->index->setContigs(contigs);
        writeHeader();
    } catch (...) {
        writer->abandon();
        throw;
    }
}

// The single writes are not checked where they are made. The handle's error state is tested once
// after a batch of them, so each new group of writes needs a call of this after it.
void Mixgate::checkWritten(const char* what) {
    if (writer->out->error())
        throw std::runtime_error(name + ": Failed to write " + what + " to file " + outputPath + ", " +
                                 writer->out->strerror());
}

void Mixgate::writeCommandLineHeader() {
    VCFHeader header;
    addCommandLineDef(header, name, commandLine);
    // The name must be the one addCommandLineDef files the line under: defs[section] would
    // otherwise create an empty entry, and front() on that is undefined.
    const std::string section = "MorvatelCommandLine." + name;
    const std::string line = definitionLine(section, header.defs[section].front());
    writer->out->write(line.data(), line.size());
}

// Collects the recal files' INFO and command lines and the models' own FILTER lines first, then
// copies the input's header, holding back its INFO and FILTER lines until #CHROM. As enter keeps
// the first line of an ID, the definitions from the models win over those of the input.
void Mixgate::writeHeader() {
    std::map<std::string, std::string> filterTable, infoTable;
    std::vector<std::string> commandLines;
    std::string line;
    auto openText = [&](const std::string& path) {
        IOHandle* in = IOHandle::create_gz(path.c_str(), "r");
        if (!in) throw std::runtime_error(name + ": Failed to open file " + path + ", " + std::strerror(errno));
        return std::unique_ptr<IOHandle>(in);
    };
    auto readFailed = [&](const std::string& path, IOHandle* in) {
        return std::runtime_error(name + ": Failed to read from file " + path + ", " + in->strerror());
    };
    for (const auto& m : models) {
        std::unique_ptr<IOHandle> in = openText(m->recal);
        int r;
        while ((r = readLine(in.get(), line)) > 0) {
            if (startsWith(line, "#CHROM") || !startsWith(line, "#")) break;
            if (startsWith(line, "##INFO")) enter(infoTable, line);
            else if (startsWith(line, "##MorvatelCommandLine")) commandLines.push_back(line);
        }
        if (r < 0 || in->error()) throw readFailed(m->recal, in.get());
        char buf[4096];
        const auto& t = m->tranches;
        if (m->trancheMode()) {
            // Each tranche but the last gets a range up to the next one's bound. With bounds -5, 0
            // and 3 the lines are -5 <= x < 0 for t[0] and 0 <= x < 3 for t[1]; the last gets
            // none, as its records pass. A single tranche makes no range at all. i + 1 < size also
            // keeps an empty list from wrapping round.
            for (size_t i = 0; i + 1 < t.size(); ++i) {
                std::snprintf(buf, sizeof buf,
                              "##FILTER=<ID=%s,Description=\"Truth sensitivity tranche level for %s model at VQS Lod: "
                              "%f <= x < %f\">\n",
                              t[i]->name.c_str(), variantModelName(t[i]->model), t[i]->minVQSLod, t[i + 1]->minVQSLod);
                enter(filterTable, buf);
            }
            if (!t.empty()) {
                // The name of the first tranche with a '+' covers what lies under all the ranges,
                // x < -5 in the same example.
                std::snprintf(buf, sizeof buf,
                              "##FILTER=<ID=%s+,Description=\"Truth sensitivity tranche level for %s model at VQS Lod "
                              "< %f\">\n",
                              t[0]->name.c_str(), variantModelName(t[0]->model), t[0]->minVQSLod);
                enter(filterTable, buf);
            }
        } else {
            std::snprintf(buf, sizeof buf, "##FILTER=<ID=LOW_VQSLOD,Description=\"VQSLOD < %f\">\n", m->vqslod_cutoff);
            enter(filterTable, buf);
        }
        // Entered for each model, but a second one, or the input's own PASS line, finds the ID
        // taken and is dropped.
        enter(filterTable, "##FILTER=<ID=PASS,Description=\"Passed all filters\">\n");
    }

    std::unique_ptr<IOHandle> in = openText(settings.inputVcf);
    // The collected command lines go right behind the input's first run of lines containing
    // "CommandLine.", before the line that ends it. If the input has no such run, or #CHROM ends
    // it, they come just before #CHROM. linesWritten keeps them from being written twice.
    bool blockBegun = false, linesWritten = false;
    auto writeCommandLines = [&] {
        for (const std::string& l : commandLines) {
            writer->out->write(l.data(), l.size());
            // The last line of a recal file may lack its '\n'. back() is valid because only lines
            // with the command-line prefix were collected.
            if (l.back() != '\n') writer->out->write("\n", 1);
        }
        writeCommandLineHeader();
        linesWritten = true;
    };
    int r;
    while ((r = readLine(in.get(), line)) > 0) {
        if (line.find("CommandLine.") != std::string::npos) {
            blockBegun = true;
        } else if (blockBegun && !linesWritten) {
            writeCommandLines();
        }
        if (startsWith(line, "##INFO")) {
            enter(infoTable, line);
        } else if (startsWith(line, "##FILTER")) {
            enter(filterTable, line);
        } else if (startsWith(line, "#CHROM")) {
            // The maps are ordered by ID, so the FILTER lines come out sorted by ID, then the INFO
            // lines, whatever their order in the files.
            for (const auto& [id, l] : filterTable) writer->out->write(l.data(), l.size());
            for (const auto& [id, l] : infoTable) writer->out->write(l.data(), l.size());
            if (!linesWritten) writeCommandLines();
            writer->out->write(line.data(), line.size());
            break;
        } else {
            writer->out->write(line.data(), line.size());
        }
    }
    // Tested before the #CHROM check, because a failed read can leave part of a line behind. At a
    // plain end of file readLine has cleared the line, so a header without #CHROM fails the next
    // test.
    if (r < 0 || in->error()) throw readFailed(settings.inputVcf, in.get());
    if (!startsWith(line, "#CHROM"))
        throw std::runtime_error(name + ": vcf file " + settings.inputVcf + " has no #CHROM header line");
    checkWritten("vcf header");
}

void Mixgate::close() {
    // The writer is also gone after a completed close, so a second call does nothing.
    if (!writer) return;  // help mode
    try {
        writer->close();
    } catch (...) {
        writer->abandon();
        throw;
    }
    writer.reset();
    inputCache.reset();
    // missing grows only in accumulate and stays empty if no result arrived, hence the two bounds.
    // Entry i belongs to models[i].
    for (size_t i = 0; i < models.size() && i < missing.size(); ++i)
        if (missing[i] > 0)
            std::fprintf(stderr,
                         "Warning: %s: %lld %s records of %s have no record in the recal file %s; their FILTER is left "
                         "as it was\n",
                         name.c_str(), (long long)missing[i], variantModelName(models[i]->var_type),
                         settings.inputVcf.c_str(), models[i]->recal.c_str());
    // Cleared only now, since the warnings above still take the variant type and recal path from
    // the models.
    models.clear();
    if (unpaired > 0)
        std::fprintf(stderr,
                     "Warning: %s: %lld records of %s share their position and END with a different number of "
                     "recal records; they were given no recal values\n",
                     name.c_str(), (long long)unpaired, settings.inputVcf.c_str());
}

// Merges one engine result into the output and adds up its counters for the warnings in close(). A
// result of another type, or a null one, is passed over.
void Mixgate::accumulate(const Shard*, std::unique_ptr<Algo::Result> r) {
    auto* res = dynamic_cast<Result*>(r.get());
    if (!res) return;
    writer->mergePart(&res->writerResult, res->part.c_str());
    checkWritten("records");
    unpaired += res->unpaired;
    // The first result sets the length; new entries start at 0 and earlier counts are kept.
    if (missing.size() < res->missing.size()) missing.resize(res->missing.size(), 0);
    for (size_t i = 0; i < res->missing.size(); ++i) missing[i] += res->missing[i];
}

std::unique_ptr<Algo::Engine> Mixgate::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

void Mixgate::report(JobInfo& info) {
    // Empty in help mode, where there is no file to measure. The size is taken from the file
    // itself, so it is the final one only after close().
    if (outputPath.empty()) return;
    info["output file size"].push_back(std::to_string((long)IOHandle::file_size(outputPath.c_str())));
}
