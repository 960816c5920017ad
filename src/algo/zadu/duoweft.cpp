/*
 * Turns the command line into a configured tumour/normal caller and describes the VCF it writes.
 * The rows of options() write into param_ and the path and name fields; the constructor parses
 * with them, checks the samples and then derives what depends on the parsed values: the read mask,
 * the region flags, the power table and the pair-HMM. open() later opens the readers for the paths
 * the constructor declared, and addHeaderLines() picks columns, annotations and FILTER lines from
 * the same parsed state. File-scope builder objects register the caller and its own annotators.
 * Steps that read param_, the names or the sample indexes must therefore stay after the parse.
 */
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
#include "algo/zadu/tn_sample_options.h"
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
using R = OptionRows<D>;

// Both ends of the range are given to the row, so a handler built with it can narrow the value to
// int without a check of its own. 255 is the largest value that the one-byte quality of a BAM base
// can hold.
OptionRow<D> quality(const char* name, void (*apply)(D&, V), const char* help = nullptr) {
    return R::integer(name, help, apply, 0, 255);
}
// A filter switch: the lowest bit of the value sets or clears its bit.
void setFilterBit(uint8_t& flags, uint8_t bit, V v) {
    // Clears the bit first, then sets it again if the value is odd, leaving the other seven bits
    // alone. With flags 0x05 and bit 0x04, a value of 1 gives 0x05 and 0 gives 0x01; a value of 2
    // also gives 0x01, since its lowest bit is 0.
    flags = (uint8_t)((flags & ~bit) | ((v.integer & 1) ? bit : 0));
}

// The annotators of this caller win over the shared ones of the same IDs for a Duoweft only.
template <class T>
using DuoweftAnnotatorBuilder = AlgoSpecificAnnotatorBuilder<T, Duoweft>;

// The builders below are namespace-scope objects, so constructing them at start-up is what puts
// the annotators in place; no code here refers to them by variable name. They take the distinct
// rank offsets 11 to 15, apart from the offsets 1 to 4 that Duoweft2 uses for its own.
DuoweftAnnotatorBuilder<duoweft::PositionInReadAnnotator> gPositionInRead(duoweft::kPositionInReadTable,
                                                                          RANK_ALGO_SPECIFIC + 11);
DuoweftAnnotatorBuilder<duoweft::OxoGReadCountsAnnotator> gOxoG(duoweft::kOxoGTable, RANK_ALGO_SPECIFIC + 12);
DuoweftAnnotatorBuilder<duoweft::BaseQualSumPerAlleleAnnotator> gQss(duoweft::kQssTable, RANK_ALGO_SPECIFIC + 13);
DuoweftAnnotatorBuilder<duoweft::DepthPerAlleleAnnotator> gDepth(duoweft::kDepthTable, RANK_ALGO_SPECIFIC + 14);
DuoweftAnnotatorBuilder<duoweft::TandemRepeatAnnotator> gTandemRepeat(duoweft::kTandemRepeatTable,
                                                                      RANK_ALGO_SPECIFIC + 15);

// The lead rows of the help: this caller's and the shared region rows as they have always been
// listed.
const std::vector<std::string> kHelpLead = {
    "min_base_qual", "pcr_indel_model", "phasing", "prune_factor", "normal_sample", "tumor_sample",
    "dbsnp", "cosmic", "pon", "detect_pon", "min_init_tumor_lod", "min_init_normal_lod",
    "min_tumor_lod", "min_normal_lod", "min_dbsnp_normal_lod", "tumor_contamination_frac",
    "normal_contamination_frac", "filter_clustered_read_position", "min_pir_median", "min_pir_mad",
    "filter_strand_bias", "min_strand_bias_lod", "min_strand_bias_power", "trim_soft_clip"};

}  // namespace

// The table is built once, on the first call, and later calls share it. That works for several
// callers at a time because the handlers capture nothing and get the object to change as their
// first argument. A handler runs in the middle of the parse, so it should store its value and
// leave work that depends on other options to the constructor.
const OptionCollection<Duoweft>& Duoweft::options() {
    static const OptionCollection<Duoweft> rows = {
        quality("min_base_qual",
                [](D& a, V v) {
                    // One value feeds three thresholds: the assembler's, the region's and the
                    // active-locus scan's. Duoweft2's option of the same name sets just the first
                    // two, so the two rows are not interchangeable.
                    TnRegionSettings& r = a.param_.region;
                    r.assemblerMinBaseQual = r.regionMinBaseQual = r.scanMinBaseQual = (int)v.integer;
                },
                "Minimum base quality to consider (default: 10)"),
        R::text("pcr_indel_model", "PCR indel error model: none, hostile, aggressive,\nor conservative (default: hostile)",
             [](D& a, V v) { a.param_.pcrIndelModel = parseTnPcrIndelModel(v.text); }),
        R::integer("phasing", "Disable/enable phasing: 0 or 1 (default: 1)",
                [](D& a, V v) { a.param_.phasing = v.integer != 0; }),
        tnNormalSampleOption<D, &D::normalName_>(),
        tnTumorSampleOption<D, &D::tumorName_>(),
        OptionRow<D>{.name = "dbsnp",
                     .type = OptionType::TEXT,
                     .help = "dbSNP file",
                     .apply =
                         [](D& a, V v) {
                             // The contigs are compared while the option is being applied, so an
                             // incompatible file is refused before any reader is opened. Without a
                             // context the check gets a null reference.
                             if (!checkVcfContigs(a.context ? a.context->reference : nullptr, v.text, false))
                                 throw OptionRefused(std::string("Contigs in vcf ") + v.text +
                                                     " are not compatible with reference");
                             // Reached only when the check above has passed; a refused file leaves
                             // the earlier path in place.
                             a.dbsnpPath_ = v.text;
                         },
                     .shortName = 'd'},
        R::text("cosmic", "Cosmic file", [](D& a, V v) { a.cosmicPaths_.emplace_back(v.text); }),
        R::text("pon", "Panel-of-normal file", [](D& a, V v) { a.ponPaths_.emplace_back(v.text); }),
        R::flag("detect_pon", "Turn on PON VCF generation mode", [](D& a, V) { a.param_.detectPon = true; }),
        R::single("min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)",
               [](D& a, V v) { a.param_.minInitTumorLod = a.param_.region.minInitTumorLod = (float)v.real; }),
        R::real("min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)",
             [](D& a, V v) { a.param_.minInitNormalLod = v.real; }),
        R::single("min_tumor_lod", "Minimum tumorLOD (default: 6.3)", [](D& a, V v) { a.param_.minTumorLod = (float)v.real; }),
        R::real("min_normal_lod", "Minimum normalLOD (default: 2.2)", [](D& a, V v) { a.param_.minNormalLod = v.real; }),
        R::single("min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)",
               [](D& a, V v) { a.param_.minDbsnpNormalLod = (float)v.real; }),
        R::integer("max_normal_alt_cnt", nullptr, [](D& a, V v) { a.param_.maxNormalAltCnt = (int)v.integer; }),
        R::integer("max_normal_alt_qsum", nullptr, [](D& a, V v) { a.param_.maxNormalAltQsum = (int)v.integer; }),
        R::real("max_normal_alt_frac", nullptr, [](D& a, V v) { a.param_.maxNormalAltFrac = v.real; }),
        R::single("min_tumor_allele_frac", nullptr,
               [](D& a, V v) { a.param_.region.minTumorAlleleFrac = (float)v.real; }),
        R::integer("min_map_qual", nullptr,
                [](D& a, V v) {
                    // Four separate stages keep their own mapping-quality minimum: the feature
                    // graph, the scan, the pair-HMM and the clipping. They are set together here
                    // so that one option moves them in step; a new stage with its own minimum has
                    // to join this chain to follow it.
                    TnRegionSettings& r = a.param_.region;
                    r.featureGraph.minMapQual = r.scanMinMapQual = r.pairHmmMinMapQual = r.clipMinMapQual = (int)v.integer;
                }),
        R::integer("no_mapq_cap", nullptr, [](D& a, V v) { setFilterBit(a.param_.filterFlags, NO_MAPQ_CAP, v); }),
        R::integer("ignore_normal_lod_loc", nullptr, [](D& a, V v) { setFilterBit(a.param_.filterFlags, IGNORE_NORMAL_LOD_LOC, v); }),
        R::integer("filter_str_contraction", nullptr, [](D& a, V v) { setFilterBit(a.param_.filterFlags, FILTER_STR_CONTRACTION, v); }),
        R::integer("filter_clustered_read_position", "Disable/enable clustered read position filter: 0 or 1 \n(default: 0)", [](D& a, V v) { setFilterBit(a.param_.filterFlags, FILTER_CLUSTERED_POSITION, v); }),
        R::real("min_pir_median", "Threshold of median read position for clustered \nread position filter (default: 10.)",
             [](D& a, V v) { a.param_.minPirMedian = v.real; }),
        R::real("min_pir_mad", "Threshold of MAD read position for clustered read \nposition filter (default: 3.)",
             [](D& a, V v) { a.param_.minPirMad = v.real; }),
        R::integer("filter_strand_bias", "Disable/enable strand bias filter: 0 or 1 (default: 0)", [](D& a, V v) { setFilterBit(a.param_.filterFlags, FILTER_STRAND_BIAS, v); }),
        R::single("min_strand_bias_lod", "Minimum strand bias LOD (default: 2.0)",
               [](D& a, V v) { a.param_.minStrandBiasLod = (float)v.real; }),
        R::single("min_strand_bias_power", "Minimum strand bias power (default: 0.9)",
               [](D& a, V v) { a.param_.minStrandBiasPower = (float)v.real; }),
        // Kept so that command lines that give it still run; it changes nothing.
        R::flag("output_original_names", nullptr, [](D&, V) {}),
        R::real("filter_t_alt_frac", nullptr, [](D& a, V v) { a.param_.filterTAltFrac = v.real; }),
        R::real("min_normalLOD_active", nullptr, [](D& a, V v) { a.param_.region.minNormalLodActive = v.real; }),
        R::integer("max_normalAlt_active", nullptr, [](D& a, V v) { a.param_.region.maxNormalAltActive = (int)v.integer; }),
        R::text("area_info", nullptr, [](D& a, V v) { a.areaInfoPath_ = v.text; }),
        R::text("read_flag_mask", nullptr, [](D& a, V v) { a.param_.readFlagMask = v.text; }),
        R::text("bam_output", nullptr, [](D& a, V v) { a.bamOutput_ = v.text; }),
    };
    return rows;
}

// An empty map is a signal to the constructor to leave the pair-HMM's parameters as they were
// built, so it skips setParams altogether.
std::map<std::string, double> Duoweft::pairHmmSettings(uint8_t filterFlags) {
    if (filterFlags & NO_MAPQ_CAP) return {{"tumor:mapQualCap", 60.0}};
    return {};
}

// Has two early exits, for help and for takeOutput, and an object that leaves by either has no
// pair-HMM or power table from here. The remaining steps run in dependency order: parse, inputs,
// samples, derived settings, model, readers.
Duoweft::Duoweft(AlgoContext* ctx, int argc, char** argv) : TnCallerAlgo(ctx, argc, argv) {
    // Captured before the arguments are parsed and kept in a local, because the haplotype BAM
    // set-up at the very end needs it.
    const std::string pgCommand = programCommandLine(ctx, argc, argv);
    setCommandLine(argc, argv);
    OptionSet opts;
    // Binds three groups of rows to their targets: this caller's own and the output rows to the
    // object, the shared region rows directly to param_.region. Some of this caller's own rows
    // write into param_.region too, so both groups can shape the same struct.
    opts.take(options(), *this).take(tnRegionOptions(), param_.region).take(outputOptions(), *this);
    // Help is handled before the parse and before inputs are required, so it can be printed
    // without reads or a reference.
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name, kReadsCallerSynopsis, helpOrder(kHelpLead));
        return;
    }
    // Applied by name, as Duoweft2 does; -d is --dbsnp.
    const int first = parseInNameOrder(opts, argc, argv, {{'d', "dbsnp"}});
    // A true result ends construction here, before inputs are required and samples checked.
    if (takeOutput(first, argc, argv)) return;
    // The option handler stored just the text. It becomes a mask here, after the parse, with the
    // current readMask passed in as the starting value and then overwritten by the result.
    param_.region.readMask = parseReadFlagMask(param_.region.readMask, param_.readFlagMask.c_str(), (int)kCallerFixedReadFlags);
    requireInputs(ctx);
    // Must follow the parse, because min_strand_bias_lod is one of the values the table is built
    // from.
    power_.init(param_.powerMaxDepth, param_.powerErrorRate, 0.0, param_.minStrandBiasLod, 0);
    if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
    // Comes before the lines that use the sample names and indexes: haveNormalName is taken from
    // the normal's name, and the pair-HMM below is built with the normal's index.
    checkTnSamples(ctx, name, param_.detectPon, tumorName_, normalName_, tumorIndex_, normalIndex_);
    // This and the next two lines copy facts into param_.region, because the region pipeline gets
    // its own settings struct and not the caller's names or filterFlags. Setting filterFlags or
    // assembleMode after this point would leave the copies stale.
    param_.region.haveNormalName = !normalName_.empty();
    param_.region.ignoreNormalLodLoci = (param_.filterFlags & IGNORE_NORMAL_LOD_LOC) != 0;
    // Tests one bit of the mode, not its size: 8 and 12 turn the padding on, while 7 and 16 leave
    // it off.
    param_.region.trimmer.padForDeletions = (param_.region.assembleMode & 8) != 0;
    if (!areaInfoPath_.empty()) setUpAreaInfo(areaInfoPath_);
    pairHmm_ = std::make_unique<PairHMM>(param_.pcrIndelModel, normalIndex_, PairHMM::TumorNormal{});
    const std::map<std::string, double> hmm = pairHmmSettings(param_.filterFlags);
    // The cap was asked for on the command line, so a refusal stops the run with an exception
    // instead of calling with different model settings. An empty map makes no call and cannot fail
    // here.
    if (!hmm.empty() && !pairHmm_->setParams(hmm))
        throw std::invalid_argument(name + ": the pair-HMM refused its MAPQ cap");
    removeUnwrittenInfoAnnotations();
    mutableSettings().emitMode = EMIT_VARIANT;
    // The same three arguments go to openReaders in open(); a new kind of input has to be added in
    // both places.
    declareReaders(dbsnpPath_, cosmicPaths_, ponPaths_);
    if (!bamOutput_.empty()) setUpHapBam(bamOutput_, pgCommand);
}

Duoweft::~Duoweft() = default;

// When beginOpen() returns false nothing further is opened. Otherwise the readers are opened
// before the outputs, so a failure to open an input that throws leaves openOutputs() uncalled.
void Duoweft::open() {
    if (!beginOpen()) return;
    openReaders(dbsnpPath_, cosmicPaths_, ponPaths_);
    openOutputs();
}

// Reads the results of the constructor: the sample names, normalIndex_, the phasing switch and
// filterFlags. It must not run on an object whose construction ended early.
void Duoweft::addHeaderLines() {
    VCFHeader& h = mutableHeader();
    addTnFilterLines(h);
    h.addFormatDef("AF", "1", "Float", "\"Allele fraction of the event in the tumor\"");
    h.addFormatDef("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    // These use the standard definitions, while AF and DP above carry this caller's own wording.
    // AF is declared with one value per sample, matching a caller that writes a single
    // alternative; Duoweft2 declares one per alternate allele.
    for (const char* id : {"GQ", "GT", "PL"}) h.addStandardFormatDef(id);
    addTnLodInfoLines(h);
    for (const char* id : {"AD", "ALT_F1R2", "ALT_F2R1", "REF_F1R2", "REF_F2R1", "FOXOG", "QSS"}) addFormatAnnotation(id);
    for (const char* id : {"RPA", "RU", "STR"}) addInfoAnnotation(id);
    for (const char* id : {"PID", "PGT"}) {
        // With phasing off the two IDs are actively removed, not just left unadded, so that a
        // selection made earlier does not keep them in the output.
        if (param_.phasing) addFormatAnnotation(id);
        else removeFormatAnnotation(id);
    }
    // Columns: the tumour first, then the normal, whatever their names.
    std::vector<std::string> columns{tumorName_};
    // A negative index means that there is no normal, and the VCF then has the tumour column
    // alone.
    if (normalIndex_ >= 0) columns.push_back(normalName_);
    // The same vector drives the sample selection and the header's columns. Keep them on one list,
    // or genotypes could end up under the wrong sample name.
    selectSamples(columns);
    for (const std::string& c : columns) h.addSample(c.c_str());
    // The offset annotations accompany the filter that judges them, so their lines appear just
    // when the filter is on. By default filterFlags holds the repeat-contraction bit alone, and
    // neither this block nor the next one runs.
    if (param_.filterFlags & FILTER_CLUSTERED_POSITION) {
        addTnClusteredPositionFilter(h);
        for (const char* id : {"MAD_LEFT_OFFSET", "MAD_RIGHT_OFFSET", "MEDIAN_LEFT_OFFSET", "MEDIAN_RIGHT_OFFSET"})
            addInfoAnnotation(id);
    }
    if (param_.filterFlags & FILTER_STRAND_BIAS) {
        addTnStrandBiasLines(h);
    }
}

namespace {
// Registers the caller at start-up through its constructor. Duoweft2 passes its own name first but
// the same second argument as here.
TemplateAlgoBuilder<Duoweft> gDuoweft("Duoweft", "Duoweft");
}  // namespace
