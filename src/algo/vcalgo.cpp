/*
 * Shared base of the variant callers: it builds the VCF header, fills the settings from options,
 * opens the output and decides which sites become records. open() completes the header and creates
 * the writer, so settings, given sites and split groups must be in place before it, and engines,
 * which take a shard writer and cache copies from the algorithm, are made after it. Between
 * start() and stop() an engine writes variants and reference blocks to a temporary part file.
 * stop() returns that file with the shard's first and last blocks, and accumulate() passes them to
 * the writer. A merge run instead joins finished parts inside open().
 */
#include "algo/vcalgo.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <strings.h>

#include <nlohmann/json.hpp>

#include "algo/models/model_file.h"
#include "algo/allele_count.h"
#include "base/coop/thread_coop.h"
#include "base/http/http_client.h"
#include "base/err_fmt.h"
#include "base/math_tables.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_line_record.h"
#include "readdata/vcf/vcf_part_span.h"
#include "readdata/vcf/vcf_split_writer.h"

namespace {

// The constructor registers these INFO annotations for every caller, in this order.
const char* const kDefaultInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum", "ClippingRankSum",
    "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};


// Length of the output suffix the parts keep (".vcf.gz", ".gz", ".vcf").
int suffixLength(const std::string& f) {
    // Longest suffix first: "out.vcf.gz" must give 7, where testing ".gz" earlier would give 3 and
    // lose the ".vcf".
    for (const char* s : {".vcf.gz", ".gz", ".vcf"}) {
        size_t n = std::strlen(s);
        // The name must be longer than the suffix, so a file called just ".vcf" counts as having
        // none.
        if (f.size() > n && f.compare(f.size() - n, n, s) == 0) return (int)n;
    }
    return 0;
}

}  // namespace

// ---- priors --------------------------------------------------------------------------------

const std::vector<double>& HeterozygosityPriors::getLog10Priors(int numChr, bool isSNP) {
    // One cached vector per chromosome count and variant kind. A filled vector has numChr + 1
    // entries, so an empty one means it has not been worked out yet.
    std::vector<double>& v = (isSNP ? snpCache : indelCache)[numChr];
    if (!v.empty()) return v;
    const double het = isSNP ? snp : indel;
    std::vector<double> p(numChr + 1);
    double sum = 0;
    for (int i = 1; i <= numChr; ++i) {
        // The prior of allele count i is het / i. With het 0.001 and two chromosomes, p[1] is -3,
        // p[2] is about -3.301, the sum is 0.0015 and p[0] becomes log10(0.9985).
        p[i] = std::log10(het / i);
        sum += het / i;
    }
    // A prior of AC = 0 at or below 0 would make every site certain: refused.
    if (!(sum < 1.0) || !(het > 0)) {
        // het / sum equals 1 / (1 + 1/2 + ... + 1/numChr), the value at which the sum reaches 1:
        // about 0.667 for two chromosomes. The negated tests above also refuse a NaN.
        std::fprintf(stderr, "The heterozygosity value is set too high, please reduce it to below %g\n", het / sum);
        throw std::runtime_error("Invalid sum of priors");
    }
    p[0] = std::log10(1.0 - sum);
    // Stored only after the checks, so a refused value leaves the cache entry empty and the next
    // call tests it again.
    v = std::move(p);
    return v;
}

// ---- VariantCallAlgo -----------------------------------------------------------------------

VariantCallAlgo::VariantCallAlgo(AlgoContext* ctx, int argc, char** argv)
    : Algo(ctx, argc, argv), annotations_(this) {
    // Without a reference the header gets no contig or reference lines, and openGiven() then has
    // no contigs to check against.
    if (ctx && ctx->reference) {
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        ctx->reference->getContigs(contigs, index);
        const char* build = referenceBuildName(ctx->reference->getPath().c_str());
        for (const Contig& c : contigs) {
            char len[32];
            std::snprintf(len, sizeof len, "%d", (int)c.length);
            header_.addDef("contig", c.name, "length", len, "assembly", build, (const char*)nullptr);
        }
        header_.addMeta("reference", ("file://" + ctx->reference->getPath()).c_str());
    }
    // The sample list starts as that of the merged read headers. A sample option does not change
    // it here: its names are kept apart in optionChoices_.
    if (ctx && ctx->reads && ctx->reads->getHeader()) {
        std::vector<std::string> names;
        for (const char* s : ctx->reads->getHeader()->sampleNames) names.emplace_back(s);
        samples_.assign(std::move(names));
    }
    for (const char* id : kDefaultInfoAnnotations) addInfoAnnotation(id);
}

VariantCallAlgo::~VariantCallAlgo() = default;

// Leaves both arguments untouched when there is no reference, so a caller passing empty containers
// can tell by contigs being empty.
void VariantCallAlgo::referenceContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const {
    if (context && context->reference) context->reference->getContigs(contigs, index);
}

// Searches the whole path, directories included, and the first match wins: "/hg19/b37.fa" gives
// hg19. "GRCh38.fa" has no "hg38" but contains "h38", hence the separate test.
const char* VariantCallAlgo::referenceBuildName(const char* path) {
    if (!path) return "unknown";
    if (std::strstr(path, "hg18")) return "hg18";
    if (std::strstr(path, "hg19")) return "hg19";
    if (std::strstr(path, "b36")) return "b36";
    if (std::strstr(path, "b37") || std::strstr(path, "v37")) return "b37";
    if (std::strstr(path, "hg38")) return "hg38";
    if (std::strstr(path, "h38")) return "hg38";
    return "unknown";
}

// Turns comma-separated items a, a-b or a-b/step (b exclusive) into strictly ascending upper
// bounds that end with INT_MAX. "1-60,60-99/10,99" gives 1 to 59, then 60, 70, 80, 90, then 99 and
// INT_MAX: 65 bounds. On false the list may be partly filled, so callers must not use it.
bool VariantCallAlgo::parseGQBands(std::vector<int>& bands, const char* text) {
    bands.clear();
    if (!text) {
        bands.push_back(INT_MAX);
        return true;
    }
    // Bounds are worked out in 64 bits: a step that would pass INT_MAX must end the band, not
    // wrap around and loop for ever.
    const char* p = text;
    for (;;) {
        const char* end = std::strchr(p, ',');
        std::string item(p, end ? (size_t)(end - p) : std::strlen(p));
        long long a = 0, b = 0, step = 1;
        int n = 0;
        const char* s = item.c_str();
        char* q;
        errno = 0;
        long long v = std::strtoll(s, &q, 10);
        // n counts the numbers read. An item without a leading number keeps a = b = 0 and fails
        // the range test below, so an empty text or a doubled comma is refused.
        if (q != s) {
            a = v;
            n = 1;
            if (*q == '-') {
                s = q + 1;
                v = std::strtoll(s, &q, 10);
                if (q != s) {
                    b = v;
                    n = 2;
                    if (*q == '/') {
                        s = q + 1;
                        v = std::strtoll(s, &q, 10);
                        if (q != s) step = v;
                    }
                }
            }
        }
        // A single value is treated as the range [a, a + 1), so the loop below adds it exactly
        // once: 99 becomes 99 up to 100.
        if (n == 1) b = a + 1;
        // The first bound must be at least 1, because the lowest band implicitly starts at 0.
        // Later items must start above the last bound added, which keeps the list sorted for the
        // upper_bound() in addRefBlocks().
        const long long last = bands.empty() ? 0 : bands.back();
        if (!(a > last && b > a && step > 0) || b > INT_MAX) return false;
        for (long long x = a; x < b; x += step) {
            // Caps the list, so that a huge range with a small step is refused instead of filling
            // memory.
            if (bands.size() >= kMaxGQBands) return false;
            bands.push_back((int)x);
        }
        if (!end) break;
        p = end + 1;
    }
    // The closing INT_MAX gives the highest GQ values a band of their own, so that each GQ falls
    // below some bound.
    if (bands.back() != INT_MAX) bands.push_back(INT_MAX);
    return true;
}

void VariantCallAlgo::setCommandLine(int argc, char** argv) {
    addCommandLineHeader(quotedCommandLine(context ? context->cmdline : std::string(), argc, argv));
}

void VariantCallAlgo::addCommandLineHeader(const std::string& text) { addCommandLineDef(header_, name, text); }

namespace {

using Rows = OptionCollection<VariantCallAlgo>;

// A heterozygosity is a probability above 0.
double heterozygosity(const char* name, const OptionValue& v) {
    // The negated test refuses NaN as well as 0 and negative values. There is no upper limit here:
    // getLog10Priors() refuses a value once the sum over the chromosome count reaches 1.
    if (!(v.real > 0)) throw OptionRefused(std::string("invalid ") + name + " " + v.text);
    return v.real;
}

}  // namespace

// Matches without regard to case. With gvcf false the word "gvcf" falls through to the refusal,
// and a refused word leaves the mode as it was.
void VariantCallAlgo::setEmitMode(VariantCallAlgo& a, const char* value, bool gvcf) {
    EmitMode& mode = a.settings_.emitMode;
    if (!strcasecmp(value, "variant"))
        mode = EMIT_VARIANT;
    else if (!strcasecmp(value, "confident"))
        mode = EMIT_CONFIDENT;
    else if (!strcasecmp(value, "all"))
        mode = EMIT_ALL;
    else if (gvcf && !strcasecmp(value, "gvcf"))
        mode = EMIT_GVCF;
    else
        throw OptionRefused(std::string("unknown emit mode ") + value);
}

// The rows both forms of genotypingOptions share; emit_mode comes before them.
void VariantCallAlgo::addGenotypingRows(Rows& rows) {
    // callConf and emitConf work together: calcAlleleCount() rejects a site only when its quality
    // is below both, and outputVariant() marks a record below callConf as LowQual.
    rows.push_back({"call_conf", OptionType::REAL, "Call confidence level (default: 30)",
                    [](VariantCallAlgo& a, const OptionValue& v) { a.settings_.callConf = v.real; }});
    rows.push_back({"emit_conf", OptionType::REAL, "Emit confidence level (default: 30)",
                    [](VariantCallAlgo& a, const OptionValue& v) { a.settings_.emitConf = v.real; }});
    rows.push_back({"genotype_model", OptionType::TEXT,
                    "Genotype model: coalescent or multinomial (default: coalescent)",
                    [](VariantCallAlgo& a, const OptionValue& v) {
                        if (!strcasecmp(v.text, "coalescent"))
                            a.settings_.genotypeModel = GenotypeModel::COALESCENT;
                        else if (!strcasecmp(v.text, "multinomial"))
                            a.settings_.genotypeModel = GenotypeModel::MULTINOMIAL;
                        else
                            throw OptionRefused(std::string("unknown genotype model ") + v.text);
                    }});
}

// The table is built on first use and shared by all algorithm objects, so its setters receive the
// object as an argument and must not capture one. The other option tables work the same way.
const OptionCollection<VariantCallAlgo>& VariantCallAlgo::priorOptions() {
    static const Rows rows = {
        {"snp_heterozygosity", OptionType::REAL, nullptr,
         [](VariantCallAlgo& a, const OptionValue& v) {
             a.settings_.priors.snp = heterozygosity("snp_heterozygosity", v);
         }},
        {"indel_heterozygosity", OptionType::REAL, nullptr,
         [](VariantCallAlgo& a, const OptionValue& v) {
             a.settings_.priors.indel = heterozygosity("indel_heterozygosity", v);
         }},
    };
    return rows;
}

// The dbSNP path is only stored and declared as an input here. openDbsnp() reads the file during
// open(), when the reference contigs can be compared.
const OptionCollection<VariantCallAlgo>& VariantCallAlgo::annotationOptions() {
    static const Rows rows = {
        {"annotation", OptionType::TEXT, "Annotations to include, or exclude using '!' prefix",
         [](VariantCallAlgo& a, const OptionValue& v) { a.annotations_.addOptionWords(v.text); }},
        {"dbsnp", OptionType::TEXT, "dbSNP file",
         [](VariantCallAlgo& a, const OptionValue& v) {
             a.sites_.dbsnpPath = v.text;
             a.declareVcfInput(a.sites_.dbsnpPath);
         },
         INT_MIN, INT_MAX, 'd'},
    };
    return rows;
}

// Two tables, because only callers with gVCF output may accept the gvcf mode and the band option.
// Both take their remaining rows from addGenotypingRows().
const OptionCollection<VariantCallAlgo>& VariantCallAlgo::genotypingOptions(EmitModes modes) {
    static const Rows withGvcf = [] {
        Rows rows = {{"emit_mode", OptionType::TEXT, "Emit mode: variant, confident, all or gvcf\n(default: variant)",
                      [](VariantCallAlgo& a, const OptionValue& v) { setEmitMode(a, v.text, true); }},
                     {"gq_bands", OptionType::TEXT, "GQ band thresholds (default: 1-60,60-99/10,99)",
                      [](VariantCallAlgo& a, const OptionValue& v) {
                          // Parses straight into the settings. When the option is not given the
                          // list stays empty, which addGvcfHeader() takes as the sign to use the
                          // default bands.
                          if (!parseGQBands(a.settings_.gqBands, v.text))
                              throw OptionRefused(std::string("invalid GQ bands ") + v.text);
                      }}};
        addGenotypingRows(rows);
        return rows;
    }();
    static const Rows noGvcf = [] {
        Rows rows = {{"emit_mode", OptionType::TEXT, "Emit mode: variant, confident or all (default: variant)",
                      [](VariantCallAlgo& a, const OptionValue& v) { setEmitMode(a, v.text, false); }}};
        addGenotypingRows(rows);
        return rows;
    }();
    return modes == EmitModes::GVCF ? withGvcf : noGvcf;
}

// Only notes the path and declares the input. The file is opened and checked by openGiven().
const OptionCollection<VariantCallAlgo>& VariantCallAlgo::givenOptions() {
    static const Rows rows = {
        {"given", OptionType::TEXT, "Call only the variants given in a vcf file",
         [](VariantCallAlgo& a, const OptionValue& v) {
             a.optionChoices_.givenPath = v.text;
             a.declareVcfInput(a.optionChoices_.givenPath);
         }},
    };
    return rows;
}

const OptionCollection<VariantCallAlgo>& VariantCallAlgo::sampleOptions() {
    static const Rows rows = {
        {"sample", OptionType::TEXT, nullptr,
         [](VariantCallAlgo& a, const OptionValue& v) { split(v.text, ",", a.optionChoices_.samples); }},
    };
    return rows;
}

// A --model word still in the arguments when the options are parsed ends here and is refused.
// applyModelOption() replaces such words, so it has to run before parsing to have an effect.
const OptionCollection<VariantCallAlgo>& VariantCallAlgo::modelFileOptions() {
    static const Rows rows = {
        {"model", OptionType::TEXT, nullptr,
         [](VariantCallAlgo&, const OptionValue&) {
             throw OptionRefused("--model is not available: model files are not supported yet");
         }},
    };
    return rows;
}

const OptionCollection<VariantCallAlgo>& VariantCallAlgo::outputOptions() {
    static const Rows rows = {
        {"merge", OptionType::FLAG, nullptr,
         [](VariantCallAlgo& a, const OptionValue&) { a.optionChoices_.merge = true; }},
    };
    return rows;
}

void VariantCallAlgo::applyModelOption(int* argc, char*** argv) {
    const int n = *argc;
    char** args = *argv;
    int at = -1;
    for (int i = 0; i < n && at < 0; ++i)
        if (!std::strcmp(args[i], "--model") || !std::strncmp(args[i], "--model=", 8)) at = i;
    if (at < 0) return;
    if (!std::strcmp(args[at], "--model")) {
        if (at + 1 >= n) throw std::invalid_argument(name + ": Missing model file name");
        model_.path = args[at + 1];
    } else {
        // Skips the eight characters of "--model=".
        model_.path = args[at] + 8;
    }
    const std::string& modelPath = model_.path;
    inputs.push_back(modelPath);
    std::string headerText, body;
    if (!readModelFile(modelPath, headerText, body))
        throw std::invalid_argument(name + ": Failed to load from model file " + modelPath);
    nlohmann::json model;
    try {
        model = nlohmann::json::parse(body);
    } catch (const nlohmann::json::exception& e) {
        throw std::invalid_argument(name + ": Invalid model file " + modelPath + ": " + e.what());
    }
    auto refuse = [&](const std::string& why) {
        throw std::invalid_argument(name + ": Invalid model file " + modelPath + ": " + why);
    };
    if (!model.is_object()) refuse("the model is not a JSON object");
    // A file without algo_name is accepted. Comparing JSON values makes a name of another type,
    // such as a number, a mismatch too, with no conversion that could throw.
    if (model.contains("algo_name") && model["algo_name"] != nlohmann::json(name))
        throw std::invalid_argument(name + ": Incompatible model file " + modelPath);
    if (model.contains("model_ID")) {
        if (!model["model_ID"].is_string()) refuse("model_ID is not a string");
        model_.id = model["model_ID"].get<std::string>();
        // The ID goes into a header line: a control byte would end or break it.
        for (unsigned char c : model_.id)
            if (c < 32 || c == 127) refuse("model_ID holds a control character");
        // The ID becomes a header line, so this has to happen before open() writes the header.
        if (!model_.id.empty()) header_.addMeta("MorvatelModelID", model_.id.c_str());
    }
    std::vector<std::string>& modelParams = model_.params;
    modelParams.clear();
    if (model.contains("algo_param")) {
        if (!model["algo_param"].is_string()) refuse("algo_param is not a string");
        modelParams = httpSplit(model["algo_param"].get<std::string>(), ' ');
        // Blanks only separate words: an empty text or a double blank gives no word, where an
        // empty word would reach the caller as a positional argument.
        std::erase_if(modelParams, [](const std::string& w) { return w.empty(); });
    }
    // The model only tunes the caller: each word is an allowed "--option" (its value joined by
    // '=' or in the next word); paths, another model and positional words are refused.
    for (size_t i = 0; i < modelParams.size(); ++i) {
        const std::string& w = modelParams[i];
        const size_t eq = w.find('=');
        // For "--call_conf=40" the '=' is at 11, so nine characters from position 2 give
        // "call_conf". Without '=' the rest of the word is taken. A word not starting with "--"
        // gives an empty name and is refused below.
        const std::string opt = w.compare(0, 2, "--") == 0 ? w.substr(2, eq == std::string::npos ? eq : eq - 2) : "";
        if (opt.empty() || !model_.allowed.count(opt))
            refuse("option " + w + " may not be set by a model");
        if (eq == std::string::npos) {
            if (i + 1 >= modelParams.size()) refuse("option " + w + " has no value");
            // The word after an option without '=' is its value, so it is stepped over and not
            // tested as an option name.
            ++i;  // its value
        }
    }
    // Original words point into the caller's list, parameter words into modelParams.
    std::vector<char*>& modelArgv = model_.argv;
    modelArgv.clear();
    for (int i = 0; i < n; ++i) {
        const bool pair = !std::strcmp(args[i], "--model");
        if (pair || !std::strncmp(args[i], "--model=", 8)) {
            // data() points into the strings held by modelParams. Adding, removing or reassigning
            // a word after this would leave dangling pointers in the argument list.
            for (std::string& w : modelParams) modelArgv.push_back(w.data());
            // Steps over the file name that follows a separate "--model" word. In the "--model="
            // form the name is part of the same word.
            if (pair) ++i;
        } else {
            modelArgv.push_back(args[i]);
        }
    }
    // Keeps the argv convention of a closing null pointer. The count handed back leaves it out.
    modelArgv.push_back(nullptr);
    *argc = (int)modelArgv.size() - 1;
    *argv = modelArgv.data();
}

// Declares the output and the index that goes with it.
void VariantCallAlgo::setOutput(const std::string& path) {
    if (path.empty()) throw std::invalid_argument(name + ": empty output file name");
    output_.path = path;
    declareOutput(path, OutputKind::VCF);
    // This index object serves only to learn the index file's name for the path, and it is dropped
    // on return.
    std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(path.c_str(), GenomeIndex::Param{}));
    outputs.push_back(index->indexName(path.c_str()));
}

// Has to run before open(), which adds the LowQual definition when given sites are set, and before
// engines are made, since they copy this cache. A loaded list also makes calcAlleleCount() keep
// alleles that fail the threshold.
void VariantCallAlgo::openGiven(const std::string& path) {
    sites_.given = std::make_unique<VCFCache>(path.c_str());
    VCFCache* given = sites_.given.get();
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    referenceContigs(contigs, index);
    if (!contigs.empty() && !given->checkHeader(contigs, index, false))
        throw std::invalid_argument(name + ": contigs in vcf " + path + " are not compatible with the reference");
    if (context && context->reference) warnGivenReferenceMismatch(path, index);
}

// A given record whose REF is not the reference's is called against the reference's bases, or
// not at all, and nothing in the output says which: the user hears how many and the first.
void VariantCallAlgo::warnGivenReferenceMismatch(const std::string& path, const std::map<std::string, int>& contigs) {
    std::unique_ptr<IOHandle> in(IOHandle::create_gz(path.c_str(), "r"));
    if (!in) return;  // the reader opened it already; its own reads report any fault
    std::vector<char> buf;
    std::string bases, first;
    long count = 0, n;
    // A second pass over the file, independent of the cache. It only warns, so lines it cannot
    // judge are skipped without a message.
    while ((n = readWholeLine(in.get(), buf)) > 0) {
        if (buf[0] == '#') continue;
        std::vector<std::string> f;
        // Splits off the first seven columns, up to FILTER. The rest of the line, which may hold
        // many samples, is not copied.
        for (const char *p = buf.data(), *end = buf.data() + n; p < end && f.size() < 7;) {
            const char* tab = (const char*)std::memchr(p, '\t', (size_t)(end - p));
            const char* stop = tab ? tab : end;
            f.emplace_back(p, stop);
            if (!tab) break;
            p = tab + 1;
        }
        // Skips short lines, contigs the reference does not have, and records whose FILTER is
        // neither "." nor PASS.
        if (f.size() < 7 || !contigs.count(f[0]) || (f[6] != "." && f[6] != "PASS")) continue;
        const long pos = std::strtol(f[1].c_str(), nullptr, 10);
        const std::string& ref = f[3];
        // A REF with letters other than A, C, G, T and N cannot be compared base by base, and POS
        // 0 has no reference base.
        if (pos < 1 || ref.empty() || ref.find_first_not_of("ACGTNacgtn") != std::string::npos) continue;
        bases.assign(ref.size(), 0);
        // POS is 1-based and the fetched range is 0-based and half-open: POS 100 with REF "AC"
        // fetches [99, 101).
        const int got = context->reference->fetch(f[0].c_str(), (Locus)(pos - 1), (Locus)(pos - 1 + (long)ref.size()),
                                                   bases.data());
        if (got <= 0) continue;
        bool differs = false;
        // Compares just the bases obtained, so a REF running past them is judged by its first
        // part. Case is ignored, and an N on either side matches anything.
        for (int k = 0; k < got && !differs; ++k) {
            const char a = (char)std::toupper((unsigned char)ref[(size_t)k]), b = (char)std::toupper((unsigned char)bases[(size_t)k]);
            differs = a != b && a != 'N' && b != 'N';
        }
        if (!differs) continue;
        if (count++ == 0) first = f[0] + ":" + f[1] + " (REF " + ref + ", reference " + bases.substr(0, (size_t)got) + ")";
    }
    if (count > 0)
        std::fprintf(stderr, "Warning: %s: %ld record%s of the given file %s %s a REF that differs from the reference; the first at %s\n",
                     name.c_str(), count, count == 1 ? "" : "s", path.c_str(), count == 1 ? "has" : "have", first.c_str());
}

void VariantCallAlgo::open() {
    // Modes are added before Algo::open(), because context->mode is acted on right after it. The
    // non-traversal mode is offered only when setupMerge() has stored a merge.
    addMode(MODE_SHARDED);
    if (output_.mergeAction) addMode(MODE_NON_TRAVERSAL);
    Algo::open();
    if (context->mode == MODE_HELP) return;
    if (context->mode == MODE_NON_TRAVERSAL) {
        // The whole merge happens here. None of the header, annotator and writer set-up below runs
        // for it.
        output_.mergeAction();
        return;
    }
    Settings& S = settings_;
    for (const std::string& s : samples_.names()) header_.addSample(s.c_str());
    // Sized for two chromosomes per sample: three samples ask for 7.
    growLog10Tables(2 * (int)samples_.size() + 1);
    if (S.genotypeModel == GenotypeModel::MULTINOMIAL) {
        HeterozygosityPriors& p = S.priors;
        // Worked out here because the options may have changed snp and indel. calcAlleleCount()
        // uses d1 for REF, d2 for an ALT of the same length and d3 for one of another length. With
        // snp 0.001, indel 0.0001 and spread 0.01 they are 10, 0.01 and 0.001.
        p.d1 = p.snp / (p.spread * p.spread);
        p.d2 = p.snp * p.d1;
        p.d3 = p.d1 * p.indel;
    }
    // These are the cases in which a record below callConf can be written. outputVariant() then
    // sets LowQual, which needs its definition in the header.
    if (S.callConf > S.emitConf || S.emitMode == EMIT_ALL || sites_.given)
        header_.addDef("FILTER", "LowQual", "Description", "\"Low quality\"", (const char*)nullptr);
    if (S.variantTypes & kBreakendVariants) {
        header_.addInfoDef("SVTYPE", "1", "String", "\"Type of structural variant\"");
        header_.addInfoDef("BNDHAP", "A", "String", "\"Aligned part of the breakend haplotype\"");
    }
    openDbsnp();
    for (const char* id : {"GT", "AD", "DP", "GQ", "PL"}) header_.addStandardFormatDef(id);
    if (S.emitMode == EMIT_GVCF) addGvcfHeader();
    initAnnotators();
    GenomeIndex::Param param;
    param.format = "vcf";
    // A sharded run writes one part for a later merge. createOutputWriter() does not split such an
    // output by sample.
    param.partial = context->mode == MODE_SHARDED;
    param.gvcf = S.emitMode == EMIT_GVCF;
    // Comes last because it writes the header: a definition added after this point would not reach
    // the file.
    openOutputWriter(param);
}

void VariantCallAlgo::openDbsnp() {
    if (sites_.dbsnpPath.empty()) return;
    GenomeIndex::Param param;
    sites_.dbsnp = std::make_unique<VCFCache>(sites_.dbsnpPath.c_str(), param);
    std::vector<Contig> contigs;
    std::map<std::string, int> index;
    referenceContigs(contigs, index);
    // The contig check needs a reference. A mismatch stops the run, since positions in the dbSNP
    // file would refer to other sequences.
    if (context->reference && !sites_.dbsnp->checkHeader(contigs, index, false))
        throw std::invalid_argument(name + ": contigs in vcf " + sites_.dbsnpPath +
                                    " are not compatible with the reference");
    header_.addInfoDef("DB", "0", "Flag", "\"dbSNP membership\"");
}

// The gVCF lines: NON_REF, END and one line per GQ band (the default bands unless given).
void VariantCallAlgo::addGvcfHeader() {
    // A reference block carries the values of one sample, and flushBlock() labels it with the
    // first sample name.
    if (samples_.size() != 1)
        throw std::invalid_argument(name + ": Only a single sample is allowed in GVCF emit mode");
    header_.addDef("ALT", "NON_REF", "Description", "\"Represents any possible alternative allele at this location\"",
                   (const char*)nullptr);
    header_.addInfoDef("END", "1", "Integer", "\"Stop position of the interval\"");
    std::vector<int>& bands = settings_.gqBands;
    if (bands.empty()) parseGQBands(bands, "1-60,60-99/10,99");
    // Neighbouring bounds make half-open bands. The default list gives GVCFBlock0-1, then
    // GVCFBlock1-2, and ends with GVCFBlock99-2147483647.
    int lo = 0;
    for (int b : bands) {
        char key[64], value[256];
        std::snprintf(key, sizeof key, "GVCFBlock%d-%d", lo, b);
        std::snprintf(value, sizeof value, "minGQ=%d(inclusive),maxGQ=%d(exclusive)", lo, b);
        header_.addMeta(key, value);
        lo = b;
    }
}

void VariantCallAlgo::openOutputWriter(const GenomeIndex::Param& param) {
    output_.writer = createOutputWriter(name, output_.path, output_.splitGroups, &header_, param);
    VCFWriter& writer = *output_.writer;
    std::map<std::string, std::vector<Contig>> groups = header_.getContigs();
    // The index receives the contigs of the first group in key order, before anything is written.
    if (!groups.empty() && writer.index) writer.index->setContigs(groups.begin()->second);
    if (runsParallel(context->pool)) writer.setThreadCoop(context->pool);
    writer.writeHeader(&header_);
}

// Reads tab-separated lines of a group name followed by sample names. An empty first field
// continues the group above, so "a.vcf", tab, "S1" followed by tab, "S2" puts both samples in
// a.vcf. Lines starting with '#' and blank lines are skipped, and trailing tabs are cut, so a line
// of tabs is blank too.
void VariantCallAlgo::loadSplitConfig(const char* path) {
    std::ifstream f(path);
    if (!f)
        throw std::invalid_argument(name + ": failed to open split config file " + path + ", " + std::strerror(errno));
    std::string current, line;
    int lineNo = 0;
    while (std::getline(f, line)) {
        ++lineNo;
        if (!line.empty() && line[0] == '#') continue;
        while (!line.empty() && (line.back() == '\t' || line.back() == '\n')) line.pop_back();
        if (line.empty()) continue;
        std::vector<std::string> fields;
        for (size_t a = 0, t;; a = t + 1) {
            t = line.find('\t', a);
            fields.push_back(line.substr(a, t == std::string::npos ? t : t - a));
            if (t == std::string::npos) break;
        }
        if (!fields[0].empty()) current = fields[0];
        // A continuation line before the first group name has no group to join.
        if (current.empty()) {
            std::fprintf(stderr, "%s: Missing split group name at line %d in file %s\n", name.c_str(), lineNo, path);
            throw std::invalid_argument(name + ": failed to load split config file " + path);
        }
        // The group's name is the path of its output file, published with its index.
        std::map<std::string, std::vector<std::string>>& splitGroups = output_.splitGroups;
        // A group may appear in several places of the file, but its output and index are declared
        // once.
        if (!splitGroups.count(current)) {
            declareOutput(current, OutputKind::VCF);
            outputs.push_back(current + ".tbi");
        }
        // Creates the entry even when the line names no sample, so that createOutputWriter() can
        // report the group as empty.
        std::vector<std::string>& g = splitGroups[current];
        for (size_t i = 1; i < fields.size(); ++i)
            if (!fields[i].empty()) g.push_back(fields[i]);
    }
}

// Makes either a single-file writer or one that splits the records by sample group. For a split,
// each header sample must be in exactly one group and each output needs its own path.
std::unique_ptr<VCFWriter> VariantCallAlgo::createOutputWriter(
    const std::string& algoName, const std::string& out, const std::map<std::string, std::vector<std::string>>& groups,
    VCFHeader* hdr, const GenomeIndex::Param& param) {
    // A part keeps all samples together, whatever the groups say. The split is made when
    // mergeParts() calls this with partial false.
    if (groups.empty() || param.partial) {
        auto w = std::make_unique<GVCFWriter>(algoName);
        w->param = param;
        w->open(out.c_str());
        return w;
    }
    hdr->addInfoDef("RECID", "1", "Integer", "\"ID to link records split by sample\"");
    std::map<std::string, int> position;
    // Maps each sample name to its column in the header, which is what the split writer is given
    // for each group.
    for (size_t i = 0; i < hdr->samples.size(); ++i) position.emplace(hdr->samples[i], (int)i);
    std::map<std::string, std::string> placed;
    std::map<std::string, std::vector<int>> index;
    int errors = 0;
    // Problems are printed as they are found and only counted, so that one run shows them all
    // before the throw below.
    auto report = [&](const std::string& text) {
        std::fputs(text.c_str(), stderr);
        ++errors;
    };
    for (const auto& [group, members] : groups) {
        std::vector<int>& list = index[group];
        if (members.empty()) report(algoName + ": empty split group '" + group + "'\n");
        for (const std::string& s : members) {
            auto pos = position.find(s);
            auto was = placed.find(s);
            if (pos == position.end())
                report(algoName + ": unknown sample name '" + s + "' in split group '" + group + "'\n");
            else if (was != placed.end())
                report(algoName + ": sample name '" + s + "' in both split group '" + group + "' and '" + was->second +
                       "'\n");
            else {
                placed.emplace(s, group);
                list.push_back(pos->second);
            }
        }
    }
    for (const std::string& s : hdr->samples)
        if (!placed.count(s)) report(algoName + ": sample name '" + s + "' not in any split group\n");
    // Two outputs on one path would overwrite each other.
    std::set<std::string> seen = {std::filesystem::weakly_canonical(out).string()};
    for (const auto& kv : groups)
        if (!seen.insert(std::filesystem::weakly_canonical(kv.first).string()).second)
            report(algoName + ": split group output '" + kv.first + "' is also another output\n");
    // Thrown before any output is opened, so a bad configuration leaves existing files as they
    // were.
    if (errors) throw std::invalid_argument(algoName + ": split group configuration error");
    auto w = std::make_unique<VCFSplitWriter>(algoName);
    w->param = param;
    w->open(out.c_str(), index);
    return w;
}

void VariantCallAlgo::setupMerge(char** first, char** last) {
    // A merge reads nothing but the part files, so it cannot be combined with a run over a
    // reference or reads.
    if (!context || context->mode != MODE_NON_TRAVERSAL)
        throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
    if (first >= last) throw std::invalid_argument(name + ": no partial files for merge");
    std::vector<std::string> parts(first, last);
    inputs.insert(inputs.end(), parts.begin(), parts.end());
    // Only stored here: open() runs it. The part names are captured by value because the action
    // outlives this call.
    output_.mergeAction = [this, parts] { mergeParts(parts); };
    annotations_.dropOptionWords();
}

void VariantCallAlgo::mergeParts(const std::vector<std::string>& parts) {
    GenomeIndex::Param param;
    // With partial false, createOutputWriter() honours the split groups.
    param.format = "vcf";
    param.partial = false;
    param.gvcf = true;
    // Every output is truncated when it opens: none may be one of the parts it reads.
    std::set<std::string> outputs = {std::filesystem::weakly_canonical(output_.path).string()};
    for (const auto& kv : output_.splitGroups) outputs.insert(std::filesystem::weakly_canonical(kv.first).string());
    for (const std::string& p : parts)
        if (outputs.count(std::filesystem::weakly_canonical(p).string()))
            throw std::invalid_argument(name + ": part file " + p + " is also an output");
    // The parts are joined in the order given, so that order is checked before any of them is
    // read.
    checkPartOrder(parts);
    // Refused before the output opens: a part of another caller or mode, or stretches that leave
    // a hole, would give a merged file that looks whole.
    std::vector<VcfPartHeader> headers;
    for (const std::string& p : parts) headers.push_back(readVcfPartHeader(name, p.c_str()));
    checkVcfPartSet(name, parts, headers);
    std::map<std::string, std::vector<std::string>> groups = output_.splitGroups;
    if (!groups.empty() && !parts.empty()) {
        // The split needs the samples: the header of the first part.
        std::unique_ptr<IOHandle> in(IOHandle::create_gz(parts[0].c_str(), "r"));
        if (!in || !header_.read(in.get())) groups.clear();
    }
    std::unique_ptr<VCFWriter>& writer = output_.writer;
    writer = createOutputWriter(name, output_.path, groups, &header_, param);
    if (context && runsParallel(context->pool)) writer->setThreadCoop(context->pool);
    // header_ was read from the first part only when a split needed its samples, so only then is
    // it written from here.
    if (!groups.empty()) writer->writeHeader(&header_);
    for (const std::string& p : parts) {
        writer->merge(p.c_str());
        output_.reportedInputs.push_back(p);
    }
    // Closed and released here, so that the later close() finds no writer and does nothing.
    writer->close();
    writer.reset();
}

void VariantCallAlgo::checkPartOrder(const std::vector<std::string>& parts) const { checkVcfPartOrder(name, parts); }

// Dropping the writer makes a second call harmless, and a merge run passes through with nothing
// left to close.
void VariantCallAlgo::close() {
    if (output_.writer) {
        output_.writer->close();
        output_.writer.reset();
    }
}

void VariantCallAlgo::accumulate(const Shard*, std::unique_ptr<Algo::Result> result) {
    if (!result) return;
    // The cast is unchecked: the result must be one made by this class's Engine::stop(). The
    // writer must still be open.
    auto* r = static_cast<Result*>(result.get());
    output_.writer->mergePart(&r->part, r->tempFile.c_str());
    // The Result's destructor removes the part file.
}

void VariantCallAlgo::report(JobInfo& info) {
    for (const std::string& f : output_.reportedInputs)
        info["input file size"].push_back(std::to_string(IOHandle::file_size(f.c_str())));
    info["output file size"].push_back(std::to_string(IOHandle::file_size(output_.path.c_str())));
}

VariantCallAlgo::Result::~Result() {
    // The Result owns its part file, so the file is removed also when the Result is dropped
    // without being accumulated.
    if (!tempFile.empty()) TempFiles::remove(tempFile);
}

long VariantCallAlgo::Result::size() const {
    long n = 1024;
    // Counts 16 bytes per position on a base of 1024: a head of 100 positions gives 2624. Blocks
    // that are empty or inverted after a variant are left out, as their unsigned difference would
    // be 0 or wrap around.
    for (const GQBlock* b : {&part.head, &part.tail})
        if (b->start < b->end) n += 16L * (long)(b->end - b->start);
    return n;
}

// ---- Engine --------------------------------------------------------------------------------

namespace {
// A head block that is not set yet has every position at -1.
constexpr uint32_t kUnset = 4294967295u;
}  // namespace

VariantCallAlgo::Engine::Engine(AlgoContext* ctx, VariantCallAlgo* algo)
    : Algo::Engine(ctx, algo),
      vc_(algo),
      header_(&algo->header_),
      algoName_(algo->name),
      settings_(algo->settings_) {
    // Without an open writer the engine has no shard writer, and writeRecord() does nothing.
    if (algo->output_.writer) shardWriter_ = algo->output_.writer->createShardWriter();
    // Each engine gets its own cache objects, because setContig() and setRange() move them to the
    // shard being worked on.
    if (algo->sites_.dbsnp) dbsnp_ = std::make_unique<VCFCache>(*algo->sites_.dbsnp);
    if (algo->sites_.given) given_ = std::make_unique<VCFCache>(*algo->sites_.given);
}

VariantCallAlgo::Engine::~Engine() = default;

void VariantCallAlgo::Engine::start() {
    Algo::Engine::start();
    if (shardWriter_) {
        // The part name keeps the suffix of the output, up to seven characters for ".vcf.gz".
        tempFile_ = tempfile(vc_->outputPath(), suffixLength(vc_->outputPath()));
        shardWriter_->open(tempFile_.c_str());
        if (runsParallel(context->pool)) shardWriter_->setThreadCoop(context->pool);
        shardWriter_->beginContig(context->shard.contig);
    }
    if (dbsnp_) dbsnp_->setContig(context->shard.contig);
    if (given_) given_->setContig(context->shard.contig);
    dbsnpEvents_.clear();
    // headBlock_ is the shard's first block. It is held back from the file because it may continue
    // the last block of the shard before. pendingBlock_ is the block still growing.
    headBlock_.emptyAt(kUnset);
    pendingBlock_.emptyAt(0);
}

std::unique_ptr<Algo::Result> VariantCallAlgo::Engine::stop() {
    const Shard& shard = context->shard;
    // At the end of a region no following shard can continue the open block, so it may be finished
    // here. Otherwise it is returned as the tail.
    const bool endsRegion = !shard.region || shard.end >= shard.region->end;
    if (pendingBlock_.pending()) {
        if (endsRegion) {
            flushBlock();
        } else if (headBlock_.start == kUnset) {
            // The shard is one unbroken block so far. It goes out as the tail, and the head is an
            // empty block at its start.
            headBlock_.emptyAt(pendingBlock_.start);
        }
    } else if (headBlock_.start == kUnset) {
        // Neither a variant nor a reference block came from this shard, so head and tail are both
        // empty at its end.
        pendingBlock_.emptyAt(shard.end);
        headBlock_.emptyAt(shard.end);
    }
    auto r = std::make_unique<Result>();
    r->part.head.swap(headBlock_);
    r->part.tail.swap(pendingBlock_);
    headBlock_.emptyAt(kUnset);
    pendingBlock_.emptyAt(0);
    if (shardWriter_) {
        // Ownership of the file passes to the Result before the calls that may throw, so its
        // destructor removes the file in that case too.
        r->tempFile = tempFile_;
        tempFile_.clear();
        // endContig() is given the part, so head and tail must have been swapped into it before
        // this.
        shardWriter_->endContig(&r->part);
        shardWriter_->close();
    }
    dbsnpEvents_.clear();
    return r;
}

// Call this for a range before outputting its variants: outputVariant() uses the list up from the
// front. The list is cleared first, so without a dbSNP file it stays empty.
void VariantCallAlgo::Engine::loadDbsnpEvents(Locus start, Locus end) {
    dbsnpEvents_.clear();
    if (!dbsnp_) return;
    dbsnp_->setRange(start, end);
    dbsnp_->getEvents(start, end, dbsnpEvents_);
}

void VariantCallAlgo::Engine::writeRecord(VCFRecord& rec) {
    if (!shardWriter_ || !shardWriter_->out) return;
    rec.write(shardWriter_->out, vc_->samples().names());
    // error() of a compressed stream is a set of flags, not an errno: its reason is strerror().
    if (shardWriter_->out->error())
        throw std::runtime_error(err_fmt("%s: Failed to write to temp file %s, %s\n", algoName_.c_str(),
                                         tempFile_.c_str(), shardWriter_->out->strerror()));
    // The record's span is noted only after the write has been found good.
    if (shardWriter_->current) shardWriter_->cache.add((uint32_t)rec.pos, (uint32_t)rec.end);
}

// Returns a bit mask over the ALT alleles: 1 for a single-base change, 2 for a length change, 4
// for a same-length change of several bases, 8 for a '.' at either end. REF A with ALT G and AT
// gives 3. The '.' is tested first, since such an allele usually differs in length too. Dropped
// alleles, with length 0, do not count.
int VariantCallAlgo::Engine::classifyAlleles(const Allele& ref, const std::vector<Allele>& alts) {
    int mask = 0;
    for (const Allele& a : alts) {
        if (a.len == 0 || a == ref) continue;
        if (a.bases[0] == '.' || a.bases[a.len - 1] == '.') {
            mask |= 8;
        } else if (a.len != ref.len) {
            mask |= 2;
        } else if (a.len == 1) {
            mask |= 1;
        } else {
            mask |= 4;
        }
    }
    return mask;
}

// Returns the number of ALT alleles that pass emitConf, -1 for a site to be written without a
// passing ALT, or 0 for nothing to write. Failing alleles may be dropped by setting their length
// to 0, so the vector keeps its size and indices. *qual is set except when no sample has
// likelihoods.
int VariantCallAlgo::Engine::calcAlleleCount(const Allele* ref, std::vector<Allele>* alts,
                                             const std::vector<GenotypeLikelihoods>& gls, double* qual, EmitMode mode,
                                             double cConf, double eConf, GenotypeModel model, bool isSNP) {
    int numChr = 0, ploidy = 0;
    for (const GenotypeLikelihoods& g : gls) {
        // Samples without likelihoods add no chromosomes. Once two ploidies differ, ploidy becomes
        // -1 and stays so, because no sample has that value.
        if (g.gl.empty()) continue;
        if (numChr == 0)
            ploidy = g.ploidy;
        else if (ploidy != g.ploidy)
            ploidy = -1;
        numChr += g.ploidy;
    }
    if (numChr == 0) return 0;
    const int nalt = (int)alts->size();
    if (nalt > 0) {
        // Checked before a model runs, since the models need one likelihood per genotype: ploidy 2
        // with two ALT alleles needs 6.
        int bad = findBadLikelihoods(gls, nalt);
        if (bad >= 0)
            throw std::runtime_error(algoName_ + ": sample " + std::to_string(bad + 1) + " has " +
                                     std::to_string(gls[bad].gl.size()) + " genotype likelihoods for ploidy " +
                                     std::to_string(gls[bad].ploidy) + " and " + std::to_string(nalt) +
                                     " ALT alleles at the site with REF " + std::string(ref->bases, ref->len));
        HeterozygosityPriors& priors = settings_.priors;
        if (model == GenotypeModel::MULTINOMIAL) {
            std::vector<double> alpha = {priors.d1};
            for (const Allele& a : *alts) alpha.push_back(a.len == ref->len ? priors.d2 : priors.d3);
            MultinomialACModel::compute(nalt, gls, alpha, acResult_);
        } else {
            const std::vector<double>& pri = priors.getLog10Priors(numChr, isSNP);
            // The diploid model is used only if each sample with data has ploidy 2. Mixed
            // ploidies, marked -1, go to the general model.
            if (ploidy == 2)
                MultiAllelicDiploidACModel::compute(nalt, gls, pri, acResult_);
            else
                MultiAllelicACModel::compute(nalt, gls, pri, acResult_);
        }
    } else {
        // Clears what the previous site left, as outputVariant() hands acResult_ to the
        // annotators. With no ALT the chance of a variant is 0, so without given sites *qual
        // becomes +infinity, which is written as missing.
        acResult_ = AlleleCountResult();
        acResult_.log10PosteriorOfACAbove0 = -INFINITY;
    }
    int passing = 0;
    for (int j = 0; j < nalt; ++j) {
        Allele& a = (*alts)[j];
        if (a.len == 0) continue;
        // The Phred-scaled chance that this allele is absent: a log10 posterior of -5 gives 50.
        double q = -10.0 * acResult_.log10PosteriorOfAC0PerAllele[j];
        if (q > eConf)
            ++passing;
        else if (mode != EMIT_GVCF && !given_)
            a.len = 0;
    }
    if (passing > 0) {
        *qual = -10.0 * acResult_.log10PosteriorOfAC0;
        if (mode == EMIT_ALL) return passing;
        // Rejected only below both thresholds. With callConf 30 and emitConf 10, a quality of 20
        // is written and later marked LowQual.
        return *qual < cConf && *qual < eConf ? 0 : passing;
    }
    *qual = given_ ? -10.0 * acResult_.log10PosteriorOfAC0 : -10.0 * acResult_.log10PosteriorOfACAbove0;
    // No allele passed. Without given sites the quality is now the confidence that the site is not
    // variant: a variant posterior of 0.0001 gives 40.
    if (mode == EMIT_ALL) return -1;
    if (*qual < cConf && *qual < eConf) return 0;
    return mode == EMIT_CONFIDENT ? -1 : 0;
}

// Fills record_ from the site and genotypes, lets the annotators add to it, sets the filter and
// dbSNP ID, then writes it and clears it for the next site. Variants must arrive in ascending
// position, because dbSNP events already passed are discarded.
void VariantCallAlgo::Engine::outputVariant(int pos, const Allele* ref, std::vector<Allele>* alts,
                                            const std::vector<GenotypeLikelihoods>* genotypes,
                                            const std::list<Read*>* pileup, const std::vector<ReadClip>* reads,
                                            const double* readLikelihoods, double qual) {
    static TimerStat* timer = getTimer("annotate");
    AnnotationContext ctx;
    ctx.pos = (Locus)pos;
    ctx.ref = ref;
    ctx.alts = alts;
    // A non-finite QUAL has no VCF form: it is written as missing.
    ctx.qual = std::isfinite(qual) ? qual : NAN;
    if (genotypes) gtScratch = *genotypes;
    else gtScratch.clear();
    // A null genotypes argument becomes an empty list, so users of the context always have a list
    // to read.
    ctx.genotypes = &gtScratch;
    ctx.pileup = pileup;
    ctx.reads = reads;
    ctx.readLikelihoods = readLikelihoods;
    ctx.alleleCountResult = &acResult_;
    ctx.refStart = refStart_;
    ctx.refEnd = refEnd_;
    ctx.refWindow = refWindow_;
    ctx.refWindowEnd = refWindow_ ? refWindow_ + std::max(0, refEnd_ - refStart_) : nullptr;
    ctx.sampleNames = &vc_->samples().names();
    ctx.sampleIndex = &vc_->samples().index();
    ctx.sampleColumn = &vc_->samples().column();
    ctx.variantType = classifyAlleles(*ref, *alts);
    ctx.header = header_;
    ctx.contig = context;
    {
        ScopedTimer st(timer);
        ctx.setSite(record_);
        ctx.setGenotypes(record_);
        // Annotators run after the site and genotypes are set, so they can rely on both being in
        // record_.
        for (const auto& a : vc_->annotations().annotators()) a->annotate(record_, ctx);
    }
    // A missing quality is NaN, for which this comparison is false, so such a record is not marked
    // LowQual.
    if (settings_.callConf > ctx.qual) record_.FILTER.insert("LowQual");
    for (const VCFCache::Event*& ev : dbsnpEvents_) {
        if (!ev) continue;
        if (ev->pos > (Locus)pos) break;
        if (ev->pos < (Locus)pos) {
            // ev refers to the list entry itself. Clearing it makes later calls skip an event
            // already passed, while events at this position stay for another record here.
            ev = nullptr;
            continue;
        }
        const char* evRef = ev->REF();
        // The REF texts must be equal in length and bases. The ALT alleles of the same change
        // would be spelled differently against another REF.
        if ((int)std::strlen(evRef) != record_.REF.len || std::memcmp(evRef, record_.REF.bases, record_.REF.len) != 0)
            continue;
        bool match = false;
        for (const char* p = ev->ALT(); *p && !match;) {
            const char* c = std::strchr(p, ',');
            int len = c ? (int)(c - p) : (int)std::strlen(p);
            Allele a;
            // A symbolic allele such as <DEL> is turned into its one-character code, so that it
            // can be compared with the alleles of the record.
            if (len >= 3 && p[0] == '<' && p[len - 1] == '>') {
                a.bases = encodeSymbolicAllele(p, len);
                a.len = a.bases && a.bases[0] ? 1 : 0;
            } else {
                a.bases = p;
                a.len = len;
            }
            if (a.len > 0)
                for (const Allele& x : record_.ALT)
                    if (x == a) match = true;
            if (!c) break;
            p = c + 1;
        }
        // One shared ALT is enough, and the first matching event gives the ID.
        if (match) {
            record_.ID = ev->ID();
            record_.setInfoFlag("DB", true);
            break;
        }
    }
    emitRecord(record_);
    record_.clear();
}

// Writes a variant between reference blocks. The open block is finished first, which keeps the
// file in position order. If the variant opens the shard, the head becomes an empty block at its
// position, so that no later block is taken for the head.
void VariantCallAlgo::Engine::emitRecord(VCFRecord& rec) {
    if (pendingBlock_.pending())
        flushBlock();
    else if (headBlock_.start == kUnset)
        headBlock_.emptyAt((uint32_t)rec.pos);
    writeRecord(rec);
    // The open block now spans the variant (inverted) and holds the reference base at its end.
    const uint32_t vEnd = (uint32_t)rec.end;
    // The window covers [refStart_, refEnd_). Outside it the base is given as '.'.
    const bool inWindow = refWindow_ && (int)vEnd >= refStart_ && (int)vEnd < refEnd_;
    const char base = inWindow ? refWindow_[vEnd - refStart_] : '.';
    pendingBlock_.emptyAt(0);
    // End below start is the mark of a variant just written: one from 100 to 103 leaves start 103
    // and end 100. addRefBlocks() reads this to continue behind the variant.
    pendingBlock_.end = (uint32_t)rec.pos;
    pendingBlock_.start = vEnd;
    pendingBlock_.bases.push_back(base);
}

void VariantCallAlgo::Engine::flushBlock() {
    // Taken before the swap below, which replaces the contents of pendingBlock_.
    const uint32_t oldEnd = pendingBlock_.end;
    if (headBlock_.start == kUnset) {
        // The first block of the shard becomes the head and is not written here, as it may have to
        // be joined with the block before it.
        headBlock_.swap(pendingBlock_);
    } else {
        const std::vector<std::string>& names = vc_->samples().names();
        VCFRecord rec(pendingBlock_, context->shard.contig, names.empty() ? "" : names[0]);
        writeRecord(rec);
    }
    // The next block starts where this one ended, so neighbouring blocks leave no gap.
    pendingBlock_.emptyAt(oldEnd);
}

// Adds the positions [from, to) to the open block and starts a new block whenever the GQ leaves
// its band. depths and refBases have one entry per position, likelihoods n + 1 log10 values per
// position, all counted from from. Positions already covered are skipped, so overlapping calls do
// not add them twice.
void VariantCallAlgo::Engine::addRefBlocks(uint32_t from, uint32_t to, const char* refBases, const int* depths,
                                           const double* likelihoods, int n) {
    GQBlock& P = pendingBlock_;
    const uint32_t s = P.start, e = P.end;
    uint32_t first = from;
    if (e < s) {
        // After a variant: positions under it are covered by its record_.
        if (s >= to) return;
        // Drops the variant mark. The block restarts behind the variant, or at from if the range
        // begins further on.
        P.emptyAt(s);
        if (s >= from)
            first = s;
        else
            P.start = from;
    } else {
        // The open block already reaches to or beyond, so nothing is new. If it ends inside the
        // range, as [50, 120) does for 100 to 200, adding resumes at 120.
        if (e >= to) return;
        if (e >= from) {
            first = e;
        } else {
            // The range starts after a gap. The open block is finished, since a block must not
            // claim positions that were not examined.
            if (e > s) flushBlock();
            P.start = from;
        }
    }
    // Reached only with an empty range: for from equal to to the block is left empty at that
    // position.
    if (to <= first) {
        P.end = to;
        return;
    }
    const std::vector<int>& bands = settings_.gqBands;
    for (uint32_t i = first; i < to; ++i) {
        // Likelihoods are indexed from from, even when the loop starts later because of an
        // overlap.
        const size_t k = i - from;
        const double* l = likelihoods + k * (size_t)(n + 1);
        double best = l[0], second = -INFINITY;
        for (int g = 1; g <= n; ++g) {
            if (l[g] > best) {
                second = best;
                best = l[g];
            } else {
                second = std::max(second, l[g]);
            }
        }
        // In double, capped before conversion: infinite or NaN likelihoods give a defined GQ.
        double gqd = (second - best) * -10.0;
        if (!(gqd >= 0)) gqd = 0;
        // The GQ is cut to a whole number and capped at 99: best -0.25 and second -3.5 give 32.5,
        // so 32.
        const int gq = gqd >= 99 ? 99 : (int)gqd;
        if (gq < P.minGQ || gq >= P.maxGQ) {
            // The old block is closed at i and written with its old band limits, so the limits may
            // change only after flushBlock().
            P.end = i;
            if (P.start < i) flushBlock();
            // Finds the first bound above the GQ. With the default bands a GQ of 65 gives [60,
            // 70), 0 gives [0, 1) and 99 gives 99 up to INT_MAX.
            auto up = std::upper_bound(bands.begin(), bands.end(), gq);
            P.maxGQ = up == bands.end() ? INT_MAX : *up;
            P.minGQ = up == bands.begin() ? 0 : *(up - 1);
            P.start = i;
        }
        P.GQs.push_back(gq);
        P.DPs.push_back(depths[k]);
        if (P.minPL.empty()) P.minPL.assign(n + 1, INT_MAX);
        for (int g = 0; g <= n; ++g) {
            // PLs are relative to the best genotype, which gets 0, and are rounded where the GQ is
            // cut: the difference of 32.5 above gives a PL of 33.
            const double pl = std::round((l[g] - best) * -10.0);
            // Limits the value before the conversion to int, which is undefined for NaN or values
            // out of range. NaN counts as INT_MAX, so it cannot lower the minimum.
            const int v = !(pl == pl) || pl >= (double)INT_MAX ? INT_MAX : pl <= (double)INT_MIN ? INT_MIN : (int)pl;
            // For each genotype the block keeps the lowest PL found at any of its positions.
            P.minPL[g] = std::min(P.minPL[g], v);
        }
        P.bases.push_back(refBases[k]);
    }
    // Inside the loop the end is set only where the band changes, so it must be brought up to the
    // last position here.
    P.end = to;
}
