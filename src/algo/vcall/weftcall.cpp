// Weftcall: registration, options, the objects shared by every engine, and the output slots.
#include "algo/vcall/weftcall.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "algo/allele_count.h"
#include "algo/vcall/pairhmm_model.h"
#include "base/err_fmt.h"
#include "base/logger.h"
#include "base/math_tables.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"

namespace {

// Weftcall's own row: a test seam, hidden from the usage. "contig:position" (1-based) whose
// padded region fails its assembly, so that tests can see a failure stay inside its region.
const OptionCollection<Weftcall> kWeftcallOwnOptions = {
    {"_fail_assembly_at", OptionType::TEXT, nullptr,
     [](Weftcall& a, const OptionValue& v) {
         const char* colon = std::strrchr(v.text, ':');
         if (!colon) throw OptionRefused(std::string("invalid _fail_assembly_at ") + v.text);
         a.failContig.assign(v.text, (size_t)(colon - v.text));
         a.failPos = (Locus)std::strtoul(colon + 1, nullptr, 10);
         if (a.failPos > 0) --a.failPos;
     }},
};

TemplateAlgoBuilder<Weftcall> weftcallBuilder("Weftcall", "Weftcall");

void printHistogram(FILE* out, const std::vector<int64_t>& h, const char* tail) {
    long total = 0;
    for (int64_t c : h) {
        std::fprintf(out, "%ld\t", (long)c);
        total += (long)c;
    }
    std::fprintf(out, "\ntot_cnt=%ld\n%s", total, tail);
}

}  // namespace

void AssemblyStats::add(const AssemblyStats& o) {
    for (auto [a, b] : {std::pair{&orgHcnt, &o.orgHcnt}, std::pair{&unmatchedReadRatio, &o.unmatchedReadRatio},
                        std::pair{&hcnt, &o.hcnt}, std::pair{&poorReadRatio, &o.poorReadRatio}})
        for (size_t i = 0; i < a->size() && i < b->size(); ++i) (*a)[i] += (*b)[i];
}

void AssemblyStats::print(FILE* out) const {
    std::fputs("hist_org_hcnt : \n", out);
    printHistogram(out, orgHcnt, "hist_unmatched_read_ratio : \n");
    printHistogram(out, unmatchedReadRatio, "");
    std::fputs("hist_hcnt : \n", out);
    printHistogram(out, hcnt, "hist_poor_read_ratio : \n");
    printHistogram(out, poorReadRatio, "");
}

bool Weftcall::parseKmerSizes(std::vector<int>& sizes, const char* value) {
    if (*value == '+')
        ++value;
    else
        sizes.clear();
    const char* p = value;
    for (;;) {
        char* end = nullptr;
        errno = 0;
        const long k = std::strtol(p, &end, 0);
        if (end == p || (*end != ',' && *end != '\0') || errno || k < 1 || k > INT_MAX) return false;
        sizes.push_back((int)k);
        if (*end == '\0') break;
        p = end + 1;
    }
    return !sizes.empty();
}

int Weftcall::deriveMaxAltAlleles(int ploidy) {
    for (int a = 2;; ++a) {
        const int m = std::min(ploidy, a);
        unsigned __int128 num = 1, den = 1;
        for (int i = 0; i < m; ++i) {
            num *= (unsigned __int128)(ploidy + a - i);
            den *= (unsigned __int128)(i + 1);
            // The count only grows with a; stop multiplying once it is certainly past the bound.
            if (num / den > 1000000u * (unsigned __int128)1000000u) break;
        }
        if (num / den > 1000000u) return a - 1;
    }
}

bool Weftcall::parsePhmmParam(const std::string& text, std::map<std::string, double>& out) {
    size_t a = 0;
    for (;;) {
        const size_t c = text.find(',', a);
        const std::string item = text.substr(a, c == std::string::npos ? std::string::npos : c - a);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq + 1 >= item.size()) return false;
        double d = 0;
        if (!readWholeReal(item.c_str() + eq + 1, -1e308, 1e308, &d)) return false;
        out[item.substr(0, eq)] = d;
        if (c == std::string::npos) break;
        a = c + 1;
    }
    return true;
}

const Weftcall::Flavour& Weftcall::weftcallFlavour() {
    static const Flavour f = [] {
        Flavour w;
        w.ownOptions = &kWeftcallOwnOptions;
        return w;
    }();
    return f;
}

Weftcall::Weftcall(AlgoContext* ctx, int argc, char** argv) : Weftcall(ctx, argc, argv, weftcallFlavour()) {}

Weftcall::Weftcall(AlgoContext* ctx, int argc, char** argv, const Flavour& flavour)
    : VariantCallAlgo(ctx, argc, argv), param(flavour.defaults) {
    pgCommand = (ctx ? ctx->cmdline : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) pgCommand += std::string(" ") + argv[i];
    setCommandLine(argc, argv);
    OptionSet opts;
    opts.take(annotationOptions(), *this)
        .take(genotypingOptions(EmitModes::GVCF), *this)
        .take(priorOptions(), *this)
        .take(givenOptions(), *this)
        .take(sampleOptions(), *this)
        .take(modelFileOptions(), *this)
        .take(outputOptions(), *this)
        .take(assemblyOptions(), param)
        .take(hapGenotypingOptions(flavour.phasing), param)
        .take(readFilterOptions(), param)
        .take(hapOutputOptions(), *this);
    if (flavour.ownOptions) opts.take(*flavour.ownOptions, *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name, kReadsCallerSynopsis, flavour.usageLead);
        return;
    }
    if (!flavour.modelOptions.empty()) setModelOptions(flavour.modelOptions);
    applyModelOption(&argc, &argv);
    const int first = opts.parseAll(name, argc, argv);
    const int n = argc - first;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1 && !optionChoices().merge) throw std::invalid_argument(name + ": extra argument after output");
    setOutput(argv[first]);
    if (optionChoices().merge) {
        setupMerge(argv + first + 1, argv + argc);
        return;
    }
    requireInputs();
    if (param.assemblerMinBaseQual < 0) param.assemblerMinBaseQual = param.minBaseQual;
    if (flavour.finishOptions) flavour.finishOptions(*this);
    checkSettings();
    declareHapBam();
    chooseSites();
    chooseAnnotations(flavour.phasing);
    buildModels();
    if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
}

void Weftcall::requireInputs() const {
    if (!context || !context->reference)
        throw std::invalid_argument(context && context->reads
                                        ? err_fmt("%s: Missing reference", name.c_str())
                                        : err_fmt("%s: Missing reference and bam input", name.c_str()));
    if (!context->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
}

// Settings that would leave the engine in an undefined state are refused here.
void Weftcall::checkSettings() const {
    auto fail = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    const Param& P = param;
    if ((P.assembleMode & ~8) > 4 || P.assembleMode < 0)
        fail("invalid assemble_mode " + std::to_string(P.assembleMode));
    if (P.resampleReadLength < 1) fail("invalid resample_read_len " + std::to_string(P.resampleReadLength));
    if (P.maxRegionSize < 1 || P.maxRegionSize > INT32_MAX / 4)
        fail("invalid max_region_size " + std::to_string(P.maxRegionSize));
    if (!(P.kmerMissingRate > 1e-15 && P.kmerMissingRate < 1)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", P.kmerMissingRate);
        fail(std::string("invalid kmer_missing_rate ") + buf);
    }
}

void Weftcall::declareHapBam() {
    if (bamOutput.empty()) return;
    declareOutput(bamOutput, OutputKind::BAM);
    outputs.push_back(bamOutput + ".bai");
}

// The given alleles and the samples to call.
void Weftcall::chooseSites() {
    auto fail = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    const OptionChoices& chosen = optionChoices();
    const bool gvcf = settings().emitMode == EMIT_GVCF;
    if (!chosen.givenPath.empty()) {
        if (gvcf) fail("cannot specify a given vcf in gvcf emit mode");
        openGiven(chosen.givenPath);
    }
    if (!chosen.samples.empty()) selectSamples(chosen.samples);
    // gVCF blocks carry one sample's reference confidence: more would be written wrongly.
    if (gvcf && samples().size() > 1)
        fail("gvcf emit mode calls one sample, but " + std::to_string(samples().size()) +
             " are called: choose one with --sample");
}

// The user's annotation words over the defaults, the gVCF mode's, and phasing's PID and PGT.
void Weftcall::chooseAnnotations(Phasing phasing) {
    removeInfoAnnotation("MQ0");
    applyAnnotationOption();
    const bool gvcf = settings().emitMode == EMIT_GVCF;
    if (gvcf) {
        // Every site goes into the gVCF; QUAL does not filter.
        mutableSettings().callConf = mutableSettings().emitConf = 0;
        for (const char* id : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(id);
    }
    Param& P = param;
    if (gvcf || phasing == Phasing::EVERY_MODE) {
        if (P.phasing == 0) {
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        } else if (P.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (P.phasing > 0) {
            throw std::invalid_argument(name + ": phasing is only support for diploid samples");
        } else {
            P.phasing = 0;
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        }
    } else {
        P.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }
}

// The pair-HMM with its settings, the genotype count bound, the reference-confidence table and
// the multi-k-mer assembler's thresholds: built once, read by every engine.
void Weftcall::buildModels() {
    auto fail = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    Param& P = param;
    pairHmm = std::make_unique<PairHMM>(P.pcrIndelModel);
    if (!P.phmmParam.empty()) {
        std::map<std::string, double> kv;
        if (!parsePhmmParam(P.phmmParam, kv)) fail("invalid phmm_param format " + P.phmmParam);
        // The model would ignore a key it does not know: a misspelt setting must not pass unseen.
        const std::vector<std::string>& known = HaploModel::parameterNames();
        for (const auto& [key, value] : kv)
            if (std::find(known.begin(), known.end(), key) == known.end()) fail("unknown phmm_param key " + key);
        if (!pairHmm->setParams(kv)) fail("invalid phmm_param settings " + P.phmmParam);
    }
    if (P.maxAltAlleles == 0) P.maxAltAlleles = deriveMaxAltAlleles(P.ploidy);
    buildRefconfTable(refconfTable, P.ploidy);
    try {
        MultiKmerAssembler::Param::compute(*std::min_element(P.kmerSizes.begin(), P.kmerSizes.end()), P.pruneFactor,
                                           P.multiKmer, 0.5 / P.ploidy, P.kmerMissingRate, 80);
    } catch (const std::invalid_argument& e) {
        fail(e.what());
    }
}

Weftcall::~Weftcall() = default;

std::unique_ptr<Algo::Engine> Weftcall::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

Weftcall::Result::~Result() {
    if (!bamPartName.empty()) TempFiles::remove(bamPartName);
}

void Weftcall::open() {
    VariantCallAlgo::open();
    if (!context || context->mode == MODE_HELP || bamOutput.empty() || !context->reads) return;
    SamHeader model(context->reads->getHeader());
    model.addProgram("morvatel-" + name, pgCommand, "");
    hapWriter = std::make_unique<HapBamWriter>(context->reads->getHeader(), model, std::map<std::string, std::string>{});
    hapWriter->open(bamOutput.c_str());
}

void Weftcall::close() {
    VariantCallAlgo::close();
    if (hapWriter && hapWriter->isOpen()) hapWriter->close();
    if (param.outputAssembleMetric) {
        stats.print(stdout);
        std::fflush(stdout);
    }
}

void Weftcall::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    if (!result) return;
    auto* r = dynamic_cast<Result*>(result.get());
    if (!r) throw std::logic_error(name + ": a shard result of another algo");
    VariantCallAlgo::accumulate(shard, std::move(r->vcfResult));
    if (!r->bamPartName.empty()) {
        if (hapWriter) hapWriter->merge(r->bamPartName.c_str());
        r->bamPartName.clear();
    }
    if (param.outputAssembleMetric) stats.add(r->stats);
}
