#include "algo/zadu/duoweft2.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>
#include <strings.h>

#include "algo/annotator/raw_data.h"
#include "algo/zadu/somatic_read_annotators.h"
#include "algo/zadu/strand_artifact_annotator.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vcall/caller_debug.h"
#include "base/err_fmt.h"
#include "base/math_tables.h"
#include "base/temp_files.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

using V = const OptionValue&;
using D = Duoweft2;

OptionRow<D> flag(const char* name, const char* help, void (*apply)(D&, V)) {
    return {.name = name, .type = OptionType::FLAG, .help = help, .apply = apply};
}
OptionRow<D> text(const char* name, const char* help, void (*apply)(D&, V)) {
    return {.name = name, .type = OptionType::TEXT, .help = help, .apply = apply};
}
OptionRow<D> integer(const char* name, const char* help, void (*apply)(D&, V), long long min = INT_MIN,
                     long long max = INT_MAX) {
    return {.name = name, .type = OptionType::INT, .help = help, .apply = apply, .min = min, .max = max};
}
OptionRow<D> real(const char* name, const char* help, void (*apply)(D&, V)) {
    return {.name = name, .type = OptionType::REAL, .help = help, .apply = apply};
}
// A base quality: 0 to 255, anything else refused as "invalid <name> <text>".
OptionRow<D> quality(const char* name, void (*apply)(D&, V), const char* help = nullptr) {
    return integer(name, help, apply, 0, 255);
}

// The annotators of this caller win over the shared ones of the same IDs for a Duoweft2 only.
template <class T>
class Duoweft2AnnotatorBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override { return newMedianRawData(id); }
    int score(const Algo* algo) const override { return dynamic_cast<const Duoweft2*>(algo) ? 10 : 0; }
};

Duoweft2AnnotatorBuilder<duoweft2::CoverageAnnotator> gCoverage(duoweft2::kCoverageTable, RANK_ALGO_SPECIFIC + 1);
Duoweft2AnnotatorBuilder<duoweft2::AlleleDepthAnnotator> gAlleleDepth(duoweft2::kAlleleDepthTable,
                                                                      RANK_ALGO_SPECIFIC + 2);
Duoweft2AnnotatorBuilder<StrandArtifactAnnotator> gStrandArtifact(StrandArtifactAnnotator::kTable,
                                                                  RANK_ALGO_SPECIFIC + 3);
Duoweft2AnnotatorBuilder<duoweft2::OxoGReadCountsAnnotator> gOxoG(duoweft2::kOxoGTable, RANK_ALGO_SPECIFIC + 4);

const char* const kRemovedInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum", "ClippingRankSum",
    "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};

// The order of the help's rows: this caller's and the shared region rows as they have always been
// listed, then the output rows.
std::vector<std::string> helpOrder() {
    std::vector<std::string> order = {
        "min_base_qual", "pcr_indel_model", "prune_factor", "normal_sample", "tumor_sample",
        "germline_vcf", "default_af", "max_germline_af", "pon", "call_pon_sites", "min_init_tumor_lod",
        "min_normal_lod", "tumor_contamination_frac", "normal_contamination_frac", "trim_soft_clip"};
    for (const auto& row : VariantCallAlgo::outputOptions()) order.emplace_back(row.name);
    return order;
}

}  // namespace

const OptionCollection<Duoweft2>& Duoweft2::options() {
    static const OptionCollection<Duoweft2> rows = {
        quality("min_base_qual",
                [](D& a, V v) {
                    a.param_.region.assemblerMinBaseQual = a.param_.region.regionMinBaseQual = (int)v.integer;
                },
                "Minimum base quality to consider (default: 10)"),
        text("pcr_indel_model", "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
             [](D& a, V v) { a.param_.pcrIndelModel = parseTnPcrIndelModel(v.text); }),
        integer("phasing", nullptr, [](D& a, V v) { a.param_.phasing = v.integer != 0; }),
        text("normal_sample", "Normal sample name", [](D& a, V v) { a.normalName_ = v.text; }),
        text("tumor_sample", "Tumor sample name", [](D& a, V v) { a.tumorName_ = v.text; }),
        text("germline_vcf", "Germline VCF file contains allele frequency",
             [](D& a, V v) {
                 if (!checkVcfContigs(a.context ? a.context->reference : nullptr, v.text, false))
                     throw OptionRefused(std::string("Contigs in vcf ") + v.text + " are not compatible with reference");
                 a.germlinePath_ = v.text;
             }),
        real("default_af", "Default af value if allele is not found in \ngermline vcf (default: 0.001)",
             [](D& a, V v) { a.param_.defaultAf = v.real; }),
        real("max_germline_af", "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)",
             [](D& a, V v) { a.param_.region.maxGermlineAf = v.real; }),
        text("pon", "Panel-of-normal file", [](D& a, V v) { a.ponPaths_.emplace_back(v.text); }),
        flag("call_pon_sites", "Whether to call candidates even in the PoN",
             [](D& a, V) { a.param_.region.callPonSites = true; }),
        flag("detect_pon", nullptr, [](D& a, V) { a.param_.detectPon = true; }),
        OptionRow<D>{.name = "min_init_tumor_lod", .type = OptionType::REAL,
                     .help = "Minimum tumorLOD for candidate selection (default: 2.0)",
                     .apply = [](D& a, V v) { a.param_.region.minInitTumorLod = (float)v.real; },
                     .realMin = -FLT_MAX, .realMax = FLT_MAX},
        real("min_normal_lod", "Minimum normalLOD (default: 2.2)", [](D& a, V v) { a.param_.minNormalLod = v.real; }),
        integer("min_map_qual", nullptr,
                [](D& a, V v) { a.param_.region.featureGraph.minMapQual = (int)v.integer; }),
        // Kept so that command lines that give it still run; it changes nothing.
        flag("output_original_names", nullptr, [](D&, V) {}),
        real("filter_t_alt_frac", nullptr, [](D& a, V v) { a.param_.filterTAltFrac = v.real; }),
        text("read_flag_mask", nullptr, [](D& a, V v) { a.param_.readFlagMask = v.text; }),
        text("bam_output", nullptr, [](D& a, V v) { a.bamOutput_ = v.text; }),
    };
    return rows;
}

Duoweft2::Duoweft2(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    std::string pgCommand = (ctx ? ctx->cmdline : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) pgCommand += std::string(" ") + argv[i];
    setCommandLine(argc, argv);
    OptionSet opts;
    opts.take(options(), *this).take(tnRegionOptions(), param_.region).take(outputOptions(), *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name, kReadsCallerSynopsis, helpOrder());
        return;
    }
    // Collected first and applied by name, so that of several bad options the one whose name sorts
    // first is reported, whatever the order typed; a repeated option keeps its last value, except
    // --pon, each of which adds a panel.
    std::map<std::string, std::vector<std::string>> given;
    int li = -1;
    for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
        if (c != 0) throw std::invalid_argument(name + ": unknown option");
        const char* opt = opts.spec(li).name;
        std::vector<std::string>& values = given[opt];
        if (std::strcmp(opt, "pon") != 0) values.clear();
        values.emplace_back(optarg ? optarg : "");
    }
    const int first = optind;
    for (const auto& [opt, values] : given)
        for (const std::string& v : values) opts.apply(name, opt.c_str(), v.c_str());
    const int n = argc - first;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1 && !optionChoices().merge) throw std::invalid_argument(name + ": extra argument after output");
    setOutput(argv[first]);
    if (optionChoices().merge) {
        setupMerge(argv + first + 1, argv + argc);
        return;
    }
    param_.region.readMask = parseReadFlagMask(param_.region.readMask, param_.readFlagMask.c_str(), 0x40204);
    if (!ctx || (!ctx->reference && !ctx->reads))
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
    checkTnSamples(ctx, name, param_.detectPon, tumorName_, normalName_, tumorIndex_, normalIndex_);
    param_.region.haveNormalName = !normalName_.empty();
    param_.region.trimmer.padForDeletions = (param_.region.assembleMode & 8) != 0;
    pairHmm_ = std::make_unique<PairHMM>(param_.pcrIndelModel);
    for (const char* id : kRemovedInfoAnnotations) removeInfoAnnotation(id);
    mutableSettings().emitMode = EMIT_VARIANT;
    if (!germlinePath_.empty()) declareVcfInput(germlinePath_);
    for (const std::string& p : ponPaths_) declareVcfInput(p);
    if (!bamOutput_.empty()) setUpHapBam(pgCommand);
}

Duoweft2::~Duoweft2() = default;

void Duoweft2::setUpHapBam(const std::string& commandLine) {
    declareOutput(bamOutput_, OutputKind::BAM);
    outputs.push_back(bamOutput_ + ".bai");
    SamHeader model(context->reads->getHeader());
    model.addProgram("morvatel-" + name, commandLine, "");
    hapWriter_ = std::make_unique<HapBamWriter>(context->reads->getHeader(), model, std::map<std::string, std::string>{});
}

void Duoweft2::open() {
    if (!context || context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) {
        VariantCallAlgo::open();  // the mode check, and a --merge run's join
        return;
    }
    addMode(MODE_SHARDED);
    Algo::open();
    growLog10Tables(5);
    // Filled here, before any engine runs, so the engines only read them.
    StrandArtifactAnnotator::Gauss_Legendre::get_weight(1);
    if (!germlinePath_.empty()) germline_ = std::make_unique<VCFCache>(germlinePath_.c_str());
    for (const std::string& p : ponPaths_) pons_.push_back(std::make_unique<VCFCache>(p.c_str()));
    addHeaderLines();
    initAnnotators();
    GenomeIndex::Param gp;
    gp.format = "vcf";
    gp.partial = context->mode == MODE_SHARDED;
    gp.gvcf = false;
    openOutputWriter(gp);
    if (hapWriter_) hapWriter_->open(bamOutput_.c_str());
}

void Duoweft2::addHeaderLines() {
    VCFHeader& h = mutableHeader();
    h.addFormatDef("AF", "A", "Float", "\"Allele fractions of alternate alleles in the tumor\"");
    for (const char* id : {"GQ", "GT", "PL"}) h.addStandardFormatDef(id);
    h.addInfoDef("ECNT", "1", "Integer", "\"Number of events in this haplotype\"");
    h.addInfoDef("NLOD", "A", "Float", "\"Normal LOD score\"");
    h.addInfoDef("N_ART_LOD", "A", "Float", "\"log odds of artifact in normal with same allele fraction as tumor\"");
    h.addInfoDef("IN_PON", "0", "Flag", "\"site found in panel of normals\"");
    h.addInfoDef("TLOD", "A", "Float", "\"Tumor LOD score\"");
    for (const char* id : {"RPA", "RU", "STR"}) addInfoAnnotation(id);
    h.addInfoDef("POP_AF", "A", "Float", "\"population allele frequencies of alt alleles\"");
    h.addInfoDef("P_GERMLINE", "A", "Float", "\"Posterior probability for alt allele to be germline variants\"");
    for (const char* id : {"MBQ", "MFRL", "MMQ", "MPOS", "F1R2", "F2R1", "SA_MAP_AF", "SA_POST_PROB"})
        addFormatAnnotation(id);
    for (const char* id : {"PID", "PGT"}) {
        if (param_.phasing) addFormatAnnotation(id);
        else removeFormatAnnotation(id);
    }
    // Columns: the tumour alone, or tumour and normal ordered by name.
    std::vector<std::string> columns{tumorName_};
    h.addMeta("tumor_sample", tumorName_.c_str());
    if (normalIndex_ >= 0) {
        const std::string normal = normalName_.empty() ? "NORMAL" : normalName_;
        h.addMeta("normal_sample", normal.c_str());
        columns = normal < tumorName_ ? std::vector<std::string>{normal, tumorName_}
                                      : std::vector<std::string>{tumorName_, normal};
    }
    selectSamples(columns);
    for (const std::string& c : columns) h.addSample(c.c_str());
    addInfoAnnotation("DP");
    addFormatAnnotation("AD");
}


void Duoweft2::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    auto* r = static_cast<Result*>(result.get());
    VariantCallAlgo::accumulate(shard, std::move(r->vcf));
    if (!r->bamPart.empty() && hapWriter_) {
        hapWriter_->merge(r->bamPart.c_str());
        r->bamPart.clear();
    }
}

void Duoweft2::close() {
    VariantCallAlgo::close();
    // Closed here rather than in the destructor: a failure to write its last block or its index
    // must fail the run, not pass unseen.
    if (hapWriter_ && hapWriter_->isOpen()) hapWriter_->close();
}

Duoweft2::Result::~Result() {
    if (!bamPart.empty()) TempFiles::remove(bamPart);
}

namespace {
TemplateAlgoBuilder<Duoweft2> gDuoweft2("Duoweft2", "Duoweft");
}  // namespace
