#include "algo/zadu/duoweft.h"

#include <cerrno>
#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <stdexcept>

#include "algo/zadu/duoweft_annotators.h"
#include "algo/annotator/raw_data.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vcall/caller_debug.h"
#include "algo/zadu/duoweft2.h"
#include "algo/zadu/tn_header_lines.h"
#include "base/err_fmt.h"
#include "base/math_tables.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

using V = const OptionValue&;
using D = Duoweft;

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
// A value stored in single precision: refused outside the float range rather than made infinite.
OptionRow<D> single(const char* name, const char* help, void (*apply)(D&, V)) {
    return {.name = name, .type = OptionType::REAL, .help = help, .apply = apply, .realMin = -FLT_MAX,
            .realMax = FLT_MAX};
}
OptionRow<D> quality(const char* name, void (*apply)(D&, V), const char* help = nullptr) {
    return integer(name, help, apply, 0, 255);
}
// A filter switch: the lowest bit of the value sets or clears its bit.
void setFilterBit(uint8_t& flags, uint8_t bit, V v) {
    flags = (uint8_t)((flags & ~bit) | ((v.integer & 1) ? bit : 0));
}

// The annotators of this caller win over the shared ones of the same IDs for a Duoweft only.
template <class T>
class DuoweftAnnotatorBuilder : public TemplateAnnotatorBuilder<T> {
public:
    using TemplateAnnotatorBuilder<T>::TemplateAnnotatorBuilder;
    Annotator::RawData* createRawData(const char* id) override { return newMedianRawData(id); }
    int score(const Algo* algo) const override { return dynamic_cast<const Duoweft*>(algo) ? 10 : 0; }
};

DuoweftAnnotatorBuilder<duoweft::PositionInReadAnnotator> gPositionInRead(duoweft::kPositionInReadTable,
                                                                          RANK_ALGO_SPECIFIC + 11);
DuoweftAnnotatorBuilder<duoweft::OxoGReadCountsAnnotator> gOxoG(duoweft::kOxoGTable, RANK_ALGO_SPECIFIC + 12);
DuoweftAnnotatorBuilder<duoweft::BaseQualSumPerAlleleAnnotator> gQss(duoweft::kQssTable, RANK_ALGO_SPECIFIC + 13);
DuoweftAnnotatorBuilder<duoweft::DepthPerAlleleAnnotator> gDepth(duoweft::kDepthTable, RANK_ALGO_SPECIFIC + 14);
DuoweftAnnotatorBuilder<duoweft::TandemRepeatAnnotator> gTandemRepeat(duoweft::kTandemRepeatTable,
                                                                      RANK_ALGO_SPECIFIC + 15);

const char* const kRemovedInfoAnnotations[] = {
    "AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum", "ClippingRankSum",
    "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"};

// The order of the help's rows: this caller's and the shared region rows as they have always been
// listed, then the output rows.
std::vector<std::string> helpOrder() {
    std::vector<std::string> order = {
        "min_base_qual", "pcr_indel_model", "phasing", "prune_factor", "normal_sample", "tumor_sample",
        "dbsnp", "cosmic", "pon", "detect_pon", "min_init_tumor_lod", "min_init_normal_lod",
        "min_tumor_lod", "min_normal_lod", "min_dbsnp_normal_lod", "tumor_contamination_frac",
        "normal_contamination_frac", "filter_clustered_read_position", "min_pir_median", "min_pir_mad",
        "filter_strand_bias", "min_strand_bias_lod", "min_strand_bias_power", "trim_soft_clip"};
    for (const auto& row : VariantCallAlgo::outputOptions()) order.emplace_back(row.name);
    return order;
}

}  // namespace

const OptionCollection<Duoweft>& Duoweft::options() {
    static const OptionCollection<Duoweft> rows = {
        quality("min_base_qual",
                [](D& a, V v) {
                    TnRegionSettings& r = a.param_.region;
                    r.assemblerMinBaseQual = r.regionMinBaseQual = r.scanMinBaseQual = (int)v.integer;
                },
                "Minimum base quality to consider (default: 10)"),
        text("pcr_indel_model", "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)",
             [](D& a, V v) { a.param_.pcrIndelModel = parseTnPcrIndelModel(v.text); }),
        integer("phasing", "Disable/enable phasing: 0 or 1 (default: 1)",
                [](D& a, V v) { a.param_.phasing = v.integer != 0; }),
        text("normal_sample", "Normal sample name", [](D& a, V v) { a.normalName_ = v.text; }),
        text("tumor_sample", "Tumor sample name", [](D& a, V v) { a.tumorName_ = v.text; }),
        OptionRow<D>{.name = "dbsnp",
                     .type = OptionType::TEXT,
                     .help = "dbSNP file",
                     .apply =
                         [](D& a, V v) {
                             if (!checkVcfContigs(a.context ? a.context->reference : nullptr, v.text, false))
                                 throw OptionRefused(std::string("Contigs in vcf ") + v.text +
                                                     " are not compatible with reference");
                             a.dbsnpPath_ = v.text;
                         },
                     .shortName = 'd'},
        text("cosmic", "Cosmic file", [](D& a, V v) { a.cosmicPaths_.emplace_back(v.text); }),
        text("pon", "Panel-of-normal file", [](D& a, V v) { a.ponPaths_.emplace_back(v.text); }),
        flag("detect_pon", "Turn on PON VCF generation mode", [](D& a, V) { a.param_.detectPon = true; }),
        single("min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)",
               [](D& a, V v) { a.param_.minInitTumorLod = a.param_.region.minInitTumorLod = (float)v.real; }),
        real("min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)",
             [](D& a, V v) { a.param_.minInitNormalLod = v.real; }),
        single("min_tumor_lod", "Minimum tumorLOD (default: 6.3)", [](D& a, V v) { a.param_.minTumorLod = (float)v.real; }),
        real("min_normal_lod", "Minimum normalLOD (default: 2.2)", [](D& a, V v) { a.param_.minNormalLod = v.real; }),
        single("min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)",
               [](D& a, V v) { a.param_.minDbsnpNormalLod = (float)v.real; }),
        integer("max_normal_alt_cnt", nullptr, [](D& a, V v) { a.param_.maxNormalAltCnt = (int)v.integer; }),
        integer("max_normal_alt_qsum", nullptr, [](D& a, V v) { a.param_.maxNormalAltQsum = (int)v.integer; }),
        real("max_normal_alt_frac", nullptr, [](D& a, V v) { a.param_.maxNormalAltFrac = v.real; }),
        single("min_tumor_allele_frac", nullptr,
               [](D& a, V v) { a.param_.region.minTumorAlleleFrac = (float)v.real; }),
        integer("min_map_qual", nullptr,
                [](D& a, V v) {
                    TnRegionSettings& r = a.param_.region;
                    r.featureGraph.minMapQual = r.scanMinMapQual = r.pairHmmMinMapQual = r.clipMinMapQual = (int)v.integer;
                }),
        integer("no_mapq_cap", nullptr, [](D& a, V v) { setFilterBit(a.param_.filterFlags, NO_MAPQ_CAP, v); }),
        integer("ignore_normal_lod_loc", nullptr, [](D& a, V v) { setFilterBit(a.param_.filterFlags, IGNORE_NORMAL_LOD_LOC, v); }),
        integer("filter_str_contraction", nullptr, [](D& a, V v) { setFilterBit(a.param_.filterFlags, FILTER_STR_CONTRACTION, v); }),
        integer("filter_clustered_read_position", "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)", [](D& a, V v) { setFilterBit(a.param_.filterFlags, FILTER_CLUSTERED_POSITION, v); }),
        real("min_pir_median", "Threshold of median read position for clustered \nread position filter (default: 10.)",
             [](D& a, V v) { a.param_.minPirMedian = v.real; }),
        real("min_pir_mad", "Threshold of MAD read position for clustered read \nposition filter (default: 3.)",
             [](D& a, V v) { a.param_.minPirMad = v.real; }),
        integer("filter_strand_bias", "Disable/enable strand bias filter: 0 or 1 (default: 0)", [](D& a, V v) { setFilterBit(a.param_.filterFlags, FILTER_STRAND_BIAS, v); }),
        single("min_strand_bias_lod", "Minimum strand bias LOD (default: 2.0)",
               [](D& a, V v) { a.param_.minStrandBiasLod = (float)v.real; }),
        single("min_strand_bias_power", "Minimum strand bias power (default: 0.9)",
               [](D& a, V v) { a.param_.minStrandBiasPower = (float)v.real; }),
        // Kept so that command lines that give it still run; it changes nothing.
        flag("output_original_names", nullptr, [](D&, V) {}),
        real("filter_t_alt_frac", nullptr, [](D& a, V v) { a.param_.filterTAltFrac = v.real; }),
        real("min_normalLOD_active", nullptr, [](D& a, V v) { a.param_.region.minNormalLodActive = v.real; }),
        integer("max_normalAlt_active", nullptr, [](D& a, V v) { a.param_.region.maxNormalAltActive = (int)v.integer; }),
        text("area_info", nullptr, [](D& a, V v) { a.areaInfoPath_ = v.text; }),
        text("read_flag_mask", nullptr, [](D& a, V v) { a.param_.readFlagMask = v.text; }),
        text("bam_output", nullptr, [](D& a, V v) { a.bamOutput_ = v.text; }),
    };
    return rows;
}

std::map<std::string, double> Duoweft::pairHmmSettings(uint8_t filterFlags) {
    if (filterFlags & NO_MAPQ_CAP) return {{"tumor:mapQualCap", 60.0}};
    return {};
}

Duoweft::Duoweft(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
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
    // Collected first and applied by name, as Duoweft2 does; a repeated option keeps its last
    // value, except --pon, each of which adds a panel. -d is --dbsnp.
    std::map<std::string, std::vector<std::string>> given;
    int li = -1;
    for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
        const char* opt = nullptr;
        if (c == 'd') opt = "dbsnp";
        else if (c == 0) opt = opts.spec(li).name;
        else throw std::invalid_argument(name + ": unknown option");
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
    power_.init(param_.powerMaxDepth, param_.powerErrorRate, 0.0, param_.minStrandBiasLod, 0);
    if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
    checkTnSamples(ctx, name, param_.detectPon, tumorName_, normalName_, tumorIndex_, normalIndex_);
    param_.region.haveNormalName = !normalName_.empty();
    param_.region.ignoreNormalLodLoci = (param_.filterFlags & IGNORE_NORMAL_LOD_LOC) != 0;
    param_.region.trimmer.padForDeletions = (param_.region.assembleMode & 8) != 0;
    if (!areaInfoPath_.empty()) {
        declareOutput(areaInfoPath_, OutputKind::TEXT);
        areaInfo_.open(name, areaInfoPath_);
    }
    pairHmm_ = std::make_unique<PairHMM>(param_.pcrIndelModel, normalIndex_, PairHMM::TumorNormal{});
    const std::map<std::string, double> hmm = pairHmmSettings(param_.filterFlags);
    if (!hmm.empty() && !pairHmm_->setParams(hmm))
        throw std::invalid_argument(name + ": the pair-HMM refused its MAPQ cap");
    for (const char* id : kRemovedInfoAnnotations) removeInfoAnnotation(id);
    mutableSettings().emitMode = EMIT_VARIANT;
    if (!dbsnpPath_.empty()) declareVcfInput(dbsnpPath_);
    for (const std::string& p : cosmicPaths_) declareVcfInput(p);
    for (const std::string& p : ponPaths_) declareVcfInput(p);
    if (!bamOutput_.empty()) setUpHapBam(pgCommand);
}

Duoweft::~Duoweft() = default;

void Duoweft::setUpHapBam(const std::string& commandLine) {
    declareOutput(bamOutput_, OutputKind::BAM);
    outputs.push_back(bamOutput_ + ".bai");
    SamHeader model(context->reads->getHeader());
    model.addProgram("morvatel-" + name, commandLine, "");
    hapWriter_ = std::make_unique<HapBamWriter>(context->reads->getHeader(), model, std::map<std::string, std::string>{});
}

void Duoweft::open() {
    if (!context || context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) {
        VariantCallAlgo::open();  // the mode check, and a --merge run's join
        return;
    }
    addMode(MODE_SHARDED);
    Algo::open();
    growLog10Tables(5);
    if (!dbsnpPath_.empty()) dbsnp_ = std::make_unique<VCFCache>(dbsnpPath_.c_str());
    for (const std::string& p : cosmicPaths_) cosmics_.push_back(std::make_unique<VCFCache>(p.c_str()));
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

void Duoweft::addHeaderLines() {
    VCFHeader& h = mutableHeader();
    addTnFilterLines(h);
    h.addFormatDef("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    h.addFormatDef("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    for (const char* id : {"GQ", "GT", "PL"}) h.addStandardFormatDef(id);
    addTnLodInfoLines(h);
    for (const char* id : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(id);
    for (const char* id : {"RPA", "RU", "STR"}) addInfoAnnotation(id);
    for (const char* id : {"PID", "PGT"}) {
        if (param_.phasing) addFormatAnnotation(id);
        else removeFormatAnnotation(id);
    }
    // Columns: the tumour first, then the normal, whatever their names.
    std::vector<std::string> columns{tumorName_};
    if (normalIndex_ >= 0) columns.push_back(normalName_);
    selectSamples(columns);
    for (const std::string& c : columns) h.addSample(c.c_str());
    if (param_.filterFlags & FILTER_CLUSTERED_POSITION) {
        addTnClusteredPositionFilter(h);
        for (const char* id : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            addInfoAnnotation(id);
    }
    if (param_.filterFlags & FILTER_STRAND_BIAS) {
        addTnStrandBiasLines(h);
    }
}

void Duoweft::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    auto* r = static_cast<Result*>(result.get());
    VariantCallAlgo::accumulate(shard, std::move(r->vcf));
    if (!r->bamPart.empty() && hapWriter_) {
        hapWriter_->merge(r->bamPart.c_str());
        r->bamPart.clear();
    }
    if (!r->areaInfoPart.empty() && areaInfo_.isOpen()) {
        areaInfo_.appendPart(r->areaInfoPart);
        TempFiles::remove(r->areaInfoPart);
        r->areaInfoPart.clear();
    }
}

void Duoweft::close() {
    VariantCallAlgo::close();
    // Closed here rather than in the destructor: a failure to write the last block must fail the
    // run, not pass unseen.
    if (hapWriter_ && hapWriter_->isOpen()) hapWriter_->close();
    areaInfo_.close();
}

Duoweft::Result::~Result() {
    if (!bamPart.empty()) TempFiles::remove(bamPart);
    if (!areaInfoPart.empty()) TempFiles::remove(areaInfoPart);
}

namespace {
TemplateAlgoBuilder<Duoweft> gDuoweft("Duoweft", "Duoweft");
}  // namespace
