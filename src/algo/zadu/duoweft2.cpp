/*
 * Sets up a second tumour/normal caller, which takes population allele frequencies from a germline
 * VCF and writes values for several alternate alleles per record. It follows the same path as
 * Duoweft: option rows fill param_ and the paths, the constructor parses and then derives settings
 * from them, open() opens what was declared, and addHeaderLines() describes the output from the
 * parsed state. Unlike Duoweft it has no dbSNP or COSMIC input, no power table and no area-info
 * file. One shared numeric table is filled in open(), ahead of the engines that read it.
 */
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
#include "algo/zadu/tn_sample_options.h"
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
using R = OptionRows<D>;

// A base quality: 0 to 255, anything else refused as "invalid <name> <text>".
OptionRow<D> quality(const char* name, void (*apply)(D&, V), const char* help = nullptr) {
    return R::integer(name, help, apply, 0, 255);
}

// The annotators of this caller win over the shared ones of the same IDs for a Duoweft2 only.
template <class T>
using Duoweft2AnnotatorBuilder = AlgoSpecificAnnotatorBuilder<T, Duoweft2>;

// Constructed at start-up, which is what registers them. Ranks 1 to 4 are used here and 11 to 15
// by Duoweft; the strand-artifact annotator brings its own table from its class, the others take
// theirs from the duoweft2 namespace.
Duoweft2AnnotatorBuilder<duoweft2::CoverageAnnotator> gCoverage(duoweft2::kCoverageTable, RANK_ALGO_SPECIFIC + 1);
Duoweft2AnnotatorBuilder<duoweft2::AlleleDepthAnnotator> gAlleleDepth(duoweft2::kAlleleDepthTable,
                                                                      RANK_ALGO_SPECIFIC + 2);
Duoweft2AnnotatorBuilder<StrandArtifactAnnotator> gStrandArtifact(StrandArtifactAnnotator::kTable,
                                                                  RANK_ALGO_SPECIFIC + 3);
Duoweft2AnnotatorBuilder<duoweft2::OxoGReadCountsAnnotator> gOxoG(duoweft2::kOxoGTable, RANK_ALGO_SPECIFIC + 4);

// The lead rows of the help: this caller's and the shared region rows as they have always been
// listed.
const std::vector<std::string> kHelpLead = {
    "min_base_qual", "pcr_indel_model", "prune_factor", "normal_sample", "tumor_sample",
    "germline_vcf", "default_af", "max_germline_af", "pon", "call_pon_sites", "min_init_tumor_lod",
    "min_normal_lod", "tumor_contamination_frac", "normal_contamination_frac", "trim_soft_clip"};

}  // namespace

// Built on the first call and shared afterwards; the handlers capture nothing and write to the
// object they are given. Several names also exist in Duoweft with a different reach or default, so
// a row should not be copied between the two without comparing its targets.
const OptionCollection<Duoweft2>& Duoweft2::options() {
    static const OptionCollection<Duoweft2> rows = {
        quality("min_base_qual",
                [](D& a, V v) {
                    // Sets the assembler's and the region's minimum but leaves scanMinBaseQual
                    // untouched, where Duoweft's row changes that one as well.
                    a.param_.region.assemblerMinBaseQual = a.param_.region.regionMinBaseQual = (int)v.integer;
                },
                "Minimum base quality to consider (default: 10)"),
        R::text("pcr_indel_model", "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
             [](D& a, V v) { a.param_.pcrIndelModel = parseTnPcrIndelModel(v.text); }),
        R::integer("phasing", nullptr, [](D& a, V v) { a.param_.phasing = v.integer != 0; }),
        tnNormalSampleOption<D, &D::normalName_>(),
        tnTumorSampleOption<D, &D::tumorName_>(),
        R::text("germline_vcf", "Germline VCF file contains allele frequency",
             [](D& a, V v) {
                 // Runs during the parse, so a VCF whose contigs do not fit the reference is
                 // refused before the path is stored or a cache is built from it. With no context
                 // the check is given a null reference.
                 if (!checkVcfContigs(a.context ? a.context->reference : nullptr, v.text, false))
                     throw OptionRefused(std::string("Contigs in vcf ") + v.text + " are not compatible with reference");
                 a.germlinePath_ = v.text;
             }),
        R::real("default_af", "Default af value if allele is not found in \ngermline vcf (default: 0.001)",
             [](D& a, V v) { a.param_.defaultAf = v.real; }),
        R::real("max_germline_af", "Maximum germline allele frequency in \ntumor-only mode (default: 0.01)",
             [](D& a, V v) { a.param_.region.maxGermlineAf = v.real; }),
        R::text("pon", "Panel-of-normal file", [](D& a, V v) { a.ponPaths_.emplace_back(v.text); }),
        R::flag("call_pon_sites", "Whether to call candidates even in the PoN",
             [](D& a, V) { a.param_.region.callPonSites = true; }),
        R::flag("detect_pon", nullptr, [](D& a, V) { a.param_.detectPon = true; }),
        R::single("min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 2.0)",
                  [](D& a, V v) { a.param_.region.minInitTumorLod = (float)v.real; }),
        R::real("min_normal_lod", "Minimum normalLOD (default: 2.2)", [](D& a, V v) { a.param_.minNormalLod = v.real; }),
        R::integer("min_map_qual", nullptr,
                [](D& a, V v) { a.param_.region.featureGraph.minMapQual = (int)v.integer; }),
        // Kept so that command lines that give it still run; it changes nothing.
        R::flag("output_original_names", nullptr, [](D&, V) {}),
        R::real("filter_t_alt_frac", nullptr, [](D& a, V v) { a.param_.filterTAltFrac = v.real; }),
        R::text("read_flag_mask", nullptr, [](D& a, V v) { a.param_.readFlagMask = v.text; }),
        R::text("bam_output", nullptr, [](D& a, V v) { a.bamOutput_ = v.text; }),
    };
    return rows;
}

// Parses first and derives afterwards, with early exits for help and for takeOutput that leave the
// pair-HMM unbuilt. Code that uses the object after either exit must not expect the later members
// to be set.
Duoweft2::Duoweft2(AlgoContext* ctx, int argc, char** argv) : TnCallerAlgo(ctx, argc, argv) {
    const std::string pgCommand = programCommandLine(ctx, argc, argv);
    setCommandLine(argc, argv);
    OptionSet opts;
    // The region rows write straight into param_.region, the same struct that several of this
    // caller's own rows fill, while the output rows act on the object itself.
    opts.take(options(), *this).take(tnRegionOptions(), param_.region).take(outputOptions(), *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name, kReadsCallerSynopsis, helpOrder(kHelpLead));
        return;
    }
    // No short letters are mapped to long names here, so the alias list is empty; Duoweft passes
    // one for its dbsnp option.
    const int first = parseInNameOrder(opts, argc, argv, {});
    if (takeOutput(first, argc, argv)) return;
    // Done after the parse because the handler kept only the text; the current mask goes in and
    // the parsed one replaces it.
    param_.region.readMask = parseReadFlagMask(param_.region.readMask, param_.readFlagMask.c_str(), (int)kCallerFixedReadFlags);
    requireInputs(ctx);
    if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
    // Has to precede haveNormalName below, which is derived from the normal's name, and
    // addHeaderLines(), which relies on normalIndex_ to decide on a normal column.
    checkTnSamples(ctx, name, param_.detectPon, tumorName_, normalName_, tumorIndex_, normalIndex_);
    param_.region.haveNormalName = !normalName_.empty();
    // Looks at a single bit of assembleMode, so 8 and 9 switch the padding on and 7 does not. It
    // is worked out here because the mode can be changed by options until the parse ends.
    param_.region.trimmer.padForDeletions = (param_.region.assembleMode & 8) != 0;
    // Built from the indel model alone, without the normal's index and the tumour/normal tag that
    // Duoweft passes.
    pairHmm_ = std::make_unique<PairHMM>(param_.pcrIndelModel);
    removeUnwrittenInfoAnnotations();
    mutableSettings().emitMode = EMIT_VARIANT;
    // The germline VCF is declared on its own because declareReaders has no place for it. The
    // empty string and empty list in the next call fill the dbSNP and COSMIC positions that this
    // caller does not use.
    if (!germlinePath_.empty()) declareVcfInput(germlinePath_);
    declareReaders("", {}, ponPaths_);
    if (!bamOutput_.empty()) setUpHapBam(bamOutput_, pgCommand);
}

Duoweft2::~Duoweft2() = default;

// Returns at once if beginOpen() refuses. Otherwise the shared weights, the germline cache and the
// readers are ready before the outputs are opened.
void Duoweft2::open() {
    if (!beginOpen()) return;
    // Filled here, before any engine runs, so the engines only read them.
    StrandArtifactAnnotator::Gauss_Legendre::get_weight(1);
    // Without a germline VCF the cache stays unset, so code that looks up allele frequencies has
    // to test it first; default_af is the setting for alleles that are not found.
    if (!germlinePath_.empty()) germline_ = std::make_unique<VCFCache>(germlinePath_.c_str());
    openReaders("", {}, ponPaths_);
    openOutputs();
}

// Depends on the names, normalIndex_ and phasing settled by the constructor. Many fields here are
// declared with Number=A, one value for each alternate allele: a record with two alternatives
// carries two TLOD values, so the writers must fill them in allele order.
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
        // Switching phasing off removes the IDs instead of merely not adding them, which also
        // covers a selection made earlier.
        if (param_.phasing) addFormatAnnotation(id);
        else removeFormatAnnotation(id);
    }
    // Columns: the tumour alone, or tumour and normal ordered by name.
    std::vector<std::string> columns{tumorName_};
    // Column order does not tell which sample is the tumour, since the columns are sorted by name.
    // These meta lines record the roles, so a reader of the VCF should go by them.
    h.addMeta("tumor_sample", tumorName_.c_str());
    if (normalIndex_ >= 0) {
        // A normal may be present without a name; it then appears as NORMAL, and that substitute
        // also takes part in the sort below.
        const std::string normal = normalName_.empty() ? "NORMAL" : normalName_;
        h.addMeta("normal_sample", normal.c_str());
        // Plain byte order decides: normal "N1" and tumour "T1" give N1, T1, while normal "n1" and
        // tumour "T1" give T1, n1, because capitals sort before small letters. Equal names would
        // put the tumour first.
        columns = normal < tumorName_ ? std::vector<std::string>{normal, tumorName_}
                                      : std::vector<std::string>{tumorName_, normal};
    }
    // Selection and header columns use one vector, which keeps each genotype under its own
    // sample's name.
    selectSamples(columns);
    for (const std::string& c : columns) h.addSample(c.c_str());
    // DP goes in as an INFO annotation here, whereas Duoweft defines a per-sample DP in FORMAT.
    addInfoAnnotation("DP");
    addFormatAnnotation("AD");
}

namespace {
// Registers the caller at start-up under its own first name, sharing the second argument with
// Duoweft's registration.
TemplateAlgoBuilder<Duoweft2> gDuoweft2("Duoweft2", "Duoweft");
}  // namespace
