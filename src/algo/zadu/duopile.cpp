// Duopile: options, sample matching, the tables of one instance, the outputs and the merge mode.
#include "algo/zadu/duopile.h"

#include <unistd.h>

#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>

#include "algo/vcalgo.h"
#include "algo/zadu/tn_sample_options.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/timer.h"
#include "morvatel_version.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/io/iohandle.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"

// Entry i belongs to entry i of kDuopileRejectDescriptions, and buildHeader pairs them by index:
// insert, remove or reorder in both arrays together.
const char* const kDuopileRejectNames[kDuopileRejectCount] = {
    "fstar_tumor_lod",        "nearby_gap_events",         "possible_contamination",
    "germline_risk",          "normal_lod",                "alt_allele_in_normal",
    "clustered_read_position", "strand_artifact",          "poor_mapping_region_mapq0",
    "poor_mapping_region_alternate_allele_mapq", "seen_in_panel_of_normals", "triallelic_site",
};

// The double quotes are part of each text, as a VCF header wants its Description values quoted.
const char* const kDuopileRejectDescriptions[kDuopileRejectCount] = {
    "\"Rejected due to low fstar tumor lod\"",
    "\"Rejected due to nearby indels\"",
    "\"Rejected due to possible contamination\"",
    "\"Rejected due to germline risk\"",
    "\"Rejected due to low normal lod\"",
    "\"Rejected due to alt allele in normal\"",
    "\"Rejected due to clustered read position\"",
    "\"Rejected due to strand artifact\"",
    "\"Rejected due to too many mapq0 reads in poor_mapping_region\"",
    "\"Rejected due to low alternate_allele_mapq in poor_mapping_region\"",
    "\"Rejected due to panel_of_normals has the same variant\"",
    "\"Rejected due to triallelic site\"",
};

// open writes this line and mergeText compares a part's second line with it byte for byte, newline
// included. Changing a column therefore makes tables written with the former columns unmergeable.
const char kDuopileCallStatsColumns[] =
    "contig\tposition\tcontext\tref_allele\talt_allele\ttumor_name\tnormal_name\tscore\tdbsnp_site\tcovered\tpower\t"
    "tumor_power\tnormal_power\tnormal_power_nsp\tnormal_power_wsp\ttotal_reads\tmap_Q0_reads\tinit_t_lod\t"
    "t_lod_fstar\tt_lod_fstar_forward\tt_lod_fstar_reverse\ttumor_f\tcontaminant_fraction\tcontaminant_lod\t"
    "t_q20_count\tt_ref_count\tt_alt_count\tt_ref_sum\tt_alt_sum\tt_ref_max_mapq\tt_alt_max_mapq\tt_ins_count\t"
    "t_del_count\tnormal_best_gt\tinit_n_lod\tnormal_f\tn_q20_count\tn_ref_count\tn_alt_count\tn_ref_sum\t"
    "n_alt_sum\tpower_to_detect_positive_strand_artifact\tpower_to_detect_negative_strand_artifact\t"
    "strand_bias_counts\ttumor_alt_fpir_median\ttumor_alt_fpir_mad\ttumor_alt_rpir_median\ttumor_alt_rpir_mad\t"
    "observed_in_normals_count\tfailure_reasons\tjudgement\n";

namespace {

constexpr char kWiggleTrack[] = "track type=wiggle_0 name=SomaticCoverage\n";
// Only the fixed start of the first line; open appends the algorithm's name. mergeText checks no
// more than this start, so the name may differ between parts.
constexpr char kCallStatsFirstLine[] = "##movatel ";

using V = const OptionValue&;
using D = Duopile::Settings;

using R = OptionRows<D>;

// A fraction: a finite real in [0, 1].
OptionRow<D> fraction(const char* name, const char* help, void (*apply)(D&, V)) {
    return R::real(name, help, apply, 0, 1);
}
// The upper bound keeps the narrowing casts in the option rows lossless: INT_MAX for the int
// fields, 255 for the uint8_t mapping quality.
OptionRow<D> count(const char* name, const char* help, void (*apply)(D&, V), long long max = INT_MAX) {
    OptionRow<D> row = R::integer(name, help, apply, 0, max);
    row.statedRange = true;
    return row;
}

// The rows are built once and shared; their functions capture nothing and write only to the
// Settings they are given. cosmic and pon append, so repeated options collect several files, while
// the other text options for files replace the earlier name. pon_sample fills the same field as
// the tumor sample option.
const OptionCollection<Duopile::Settings>& duopileOptions() {
    static const OptionCollection<Duopile::Settings> rows = {
        R::text("dbsnp", "dbSNP file", [](D& a, V v) { a.dbsnp = v.text; }, 'd'),
        tnNormalSampleOption<D, &D::normalSample>(),
        tnTumorSampleOption<D, &D::tumorSample>(),
        R::text("cosmic", "Cosmic file", [](D& a, V v) { a.cosmic.emplace_back(v.text); }),
        R::text("pon", "Panel-of-normal file", [](D& a, V v) { a.pon.emplace_back(v.text); }),
        R::text("call_stats_out", "Call stats output file",
             [](D& a, V v) { a.outputNames[Duopile::OUT_CALL_STATS] = v.text; }),
        R::text("stdcov_out", "Standard coverage output file",
             [](D& a, V v) { a.outputNames[Duopile::OUT_STDCOV] = v.text; }),
        R::text("q20cov_out", "Q20 coverage output file", [](D& a, V v) { a.outputNames[Duopile::OUT_Q20COV] = v.text; }),
        R::text("power_out", "Power output file", [](D& a, V v) { a.outputNames[Duopile::OUT_POWER] = v.text; }),
        R::text("tumor_depth_out", "Tumor read depth output file",
             [](D& a, V v) { a.outputNames[Duopile::OUT_TUMOR_DEPTH] = v.text; }),
        R::text("normal_depth_out", "Normal read depth output file",
             [](D& a, V v) { a.outputNames[Duopile::OUT_NORMAL_DEPTH] = v.text; }),
        R::flag("detect_pon", "Turn on PON VCF generation mode", [](D& a, V) { a.detectPon = true; }),
        R::text("pon_sample", nullptr, [](D& a, V v) { a.tumorSample = v.text; }),
        R::flag("out_only_pass", nullptr, [](D& a, V) { a.outOnlyPass = true; }),
        R::single("min_init_tumor_lod", "Minimum tumor LOD for candidate selection (default: 4.0)",
                 [](D& a, V v) { a.minInitTumorLod = (float)v.real; }),
        R::single("min_tumor_lod", "Minimum tumor LOD (default: 6.3)", [](D& a, V v) { a.minTumorLod = (float)v.real; }),
        fraction("contamination_frac", "Estimated contamination fraction (default: 0.02)",
                 [](D& a, V v) { a.contaminationFrac = (float)v.real; }),
        fraction("min_cell_mutation_frac", "Minimum fraction of mutated cells (default: 0)",
                 [](D& a, V v) { a.minCellMutationFrac = (float)v.real; }),
        R::real("min_normal_lod", "Minimum normal LOD (default: 2.2)", [](D& a, V v) { a.minNormalLod = v.real; }),
        R::single("min_strand_bias_lod", "Minimum strand bias LOD (default: 2.0)",
                 [](D& a, V v) { a.minStrandBiasLod = (float)v.real; }),
        fraction("min_strand_bias_power", "Minimum strand bias power (default: 0.9)",
                 [](D& a, V v) { a.minStrandBiasPower = (float)v.real; }),
        R::single("min_dbsnp_normal_lod", "Minimum normal LOD at dbSNP locus (default: 5.5)",
                 [](D& a, V v) { a.minDbsnpNormalLod = (float)v.real; }),
        fraction("min_normal_allele_frac", "Minimum normal allele fraction (default: 0)",
                 [](D& a, V v) { a.minNormalAlleleFrac = (float)v.real; }),
        fraction("min_tumor_allele_frac", "Minimum tumor allele frac (default: 0.005)",
                 [](D& a, V v) { a.minTumorAlleleFrac = (float)v.real; }),
        count("min_base_qual", "Minimum base quality to consider (default: 5)",
              [](D& a, V v) { a.minBaseQual = (int)v.integer; }, kMaxBaseQuality),
        count("max_indel", "Maximum number of reads with nearby indel (default: 3)",
              [](D& a, V v) { a.maxIndel = (int)v.integer; }),
        fraction("max_read_clip_frac", "Maximum ratio of softclip reads (default: 0.3)",
                 [](D& a, V v) { a.maxReadClipFrac = (float)v.real; }),
        fraction("max_mapq0_frac", "Maximum ratio of mapqual 0 reads (default: 0.5)",
                 [](D& a, V v) { a.maxMapq0Frac = (float)v.real; }),
        R::real("min_pir_median", "Minimum median of in-read-offset (default: 10.)",
             [](D& a, V v) { a.minPirMedian = v.real; }),
        R::real("min_pir_mad", "Minimum MAD of in-read-offset (default: 3.)", [](D& a, V v) { a.minPirMad = v.real; }),
        count("max_alt_mapq", "Minimum tumor max mapqual of alt allele reads\n(default: 20)",
              [](D& a, V v) { a.maxAltMapq = (uint8_t)v.integer; }, 255),
        count("max_normal_alt_cnt", "Maximum number of normal alt allele reads (default: 2)",
              [](D& a, V v) { a.maxNormalAltCnt = (int)v.integer; }),
        count("max_normal_alt_qsum", "Maximum normal alt allele qual score sum (default: 20)",
              [](D& a, V v) { a.maxNormalAltQsum = (int)v.integer; }),
        fraction("max_normal_alt_frac", "Maximum normal alt allele fraction (default: 0.03)",
                 [](D& a, V v) { a.maxNormalAltFrac = v.real; }),
        fraction("power_allele_frac", "Allele frac used in power calc (default: 0.3)",
                 [](D& a, V v) { a.powerAlleleFrac = v.real; }),
        R::flag("out_all_locus", nullptr, [](D& a, V) { a.outAllLocus = true; }),
        R::flag("out_all_allele", nullptr, [](D& a, V) { a.outAllAllele = true; }),
        R::flag("verbose_wiggle_file", nullptr, [](D& a, V) { a.verboseWiggle = true; }),
        R::flag("more_info_in_vcf", nullptr, [](D& a, V) { a.moreInfoInVcf = true; }),
        R::flag("merge", nullptr, [](D& a, V) { a.merge = true; }),
        R::flag("merge_vcf", nullptr, [](D& a, V) { a.mergeKind = 0; }),
        R::flag("merge_txt", nullptr, [](D& a, V) { a.mergeKind = 1; }),
        R::text("read_flag_mask", nullptr,
             [](D& a, V v) { a.readFlagMask = parseReadFlagMask(a.readFlagMask, v.text, Duopile::kReadFlagMaskBase); }),
    };
    return rows;
}

}  // namespace

// Sums the allele counts of the INFO key AC: "AN=40;AC=3,2;MLEAC=9" gives 5. A null string or one
// without the key gives 0.
int observedInNormalsCount(const char* info) {
    if (!info) return 0;
    // Only the key AC itself: MLEAC=9 or a key ending in AC is another figure.
    const char* s = info;
    while (*s) {
        const char* semi = std::strchr(s, ';');
        const char* end = semi ? semi : s + std::strlen(s);
        // Asks for at least one character after "AC=", so an empty value is passed over and the
        // search goes on with the next field.
        if (end - s > 3 && std::strncmp(s, "AC=", 3) == 0) {
            long sum = 0;
            const char* p = s + 3;
            while (p < end) {
                char* stop = nullptr;
                // strtol stops by itself at the comma or semicolon, so the value needs no copy. An
                // item that is not a number, such as ".", adds 0.
                sum += std::strtol(p, &stop, 10);
                // The search is limited to this field; a comma in a later one must not be taken
                // for a further allele.
                const char* comma = static_cast<const char*>(std::memchr(p, ',', static_cast<size_t>(end - p)));
                if (!comma) break;
                p = comma + 1;
            }
            // The first AC field decides; later ones are not looked at.
            return static_cast<int>(sum);
        }
        if (!semi) break;
        s = semi + 1;
    }
    return 0;
}

// Removes the temporary parts that were not consumed. accumulate clears each name it has dealt
// with, so what is left here belongs to a result that was dropped or whose merging threw.
Duopile::Result::~Result() {
    for (const std::string& p : parts)
        if (!p.empty()) TempFiles::remove(p);
}

// Parses the options, then takes one of three ways: help, merge or calling. Bad arguments are
// refused here with invalid_argument, before open creates the outputs. The calling branch also
// fills the shared tables and finds the sample indexes, so engines made later find both ready.
Duopile::Duopile(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    // ctx may be null here, and the later branches test it again before using it.
    commandLine = quotedCommandLine(ctx ? ctx->cmdline : std::string(), argc, argv);
    OptionSet options;
    // Has to precede the help test, since the help text is printed from these rows.
    options.take(duopileOptions(), settings_);
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] output.vcf[.gz]\n\n");
        return;
    }
    // rest is the index of the first argument that is not an option: the output, followed by the
    // parts when merging.
    const int rest = options.parseAll(name, argc, argv);
    if (rest >= argc) throw std::invalid_argument(name + ": missing output file");
    // Further arguments make sense only with --merge, where they name the parts.
    if (argc - rest > 1 && !settings_.merge) throw std::invalid_argument(name + ": extra argument after output");
    settings_.outputNames[OUT_VCF] = argv[rest];
    if (settings_.merge) {
        // Merging reads its parts alone, so a context set up for walking reads or a reference is
        // turned away.
        if (!ctx || ctx->mode != MODE_NON_TRAVERSAL)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (argc - rest < 2) throw std::invalid_argument(name + ": no partial files for merge");
        // The command line "out a b" writes out from a and then b; the order given is the order in
        // the result.
        mergeInputs.assign(argv + rest + 1, argv + argc);
        const std::string& out = settings_.outputNames[OUT_VCF];
        for (const std::string& p : mergeInputs) {
            // Canonical paths are compared, so "./a.vcf" and "a.vcf" or a symbolic link count as
            // the same file. The weak form also accepts an output that does not exist yet. Without
            // the test the merge would replace one of its own inputs.
            if (std::filesystem::weakly_canonical(p) == std::filesystem::weakly_canonical(out))
                throw std::invalid_argument(name + ": part file " + p + " is also the output");
            inputs.push_back(p);
        }
        if (settings_.mergeKind == 0) {
            declareOutput(out, OutputKind::VCF);
            // This index object is created only to learn the name of the index file, which is
            // listed as an output next to the VCF.
            std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(out.c_str(), GenomeIndex::Param{}));
            outputs.push_back(index->indexName(out.c_str()));
            for (const std::string& p : mergeInputs) declareVcfInput(p);
        } else {
            declareOutput(out, OutputKind::TEXT);
        }
        addMode(MODE_NON_TRAVERSAL);
        return;
    }
    // The case of both inputs missing is tested first, so that the message names both and not just
    // the reference.
    const bool haveRef = ctx && ctx->reference, haveReads = ctx && ctx->reads;
    if (!haveRef && !haveReads)
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    if (!haveRef) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (!haveReads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    addMode(MODE_SHARDED);
    // The larger of the two fractions acts as the contamination level: 0.02 and a minimum cell
    // fraction of 0.05 give 0.05. buildTables reads it, so it must be set before that call.
    tables_.contaminationLevel =
        static_cast<double>(std::max(settings_.contaminationFrac, settings_.minCellMutationFrac));
    {
        const std::string& out = settings_.outputNames[OUT_VCF];
        declareOutput(out, OutputKind::VCF);
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(out.c_str(), GenomeIndex::Param{}));
        outputs.push_back(index->indexName(out.c_str()));
        for (int i = 0; i < OUT_COUNT; ++i)
            if (i != OUT_VCF && !settings_.outputNames[i].empty())
                declareOutput(settings_.outputNames[i], OutputKind::TEXT);
        if (!settings_.dbsnp.empty()) declareVcfInput(settings_.dbsnp);
        for (const std::string& p : settings_.cosmic) declareVcfInput(p);
        for (const std::string& p : settings_.pon) declareVcfInput(p);
    }
    {
        static TimerStat* timer = getTimer("algo_cache_init");
        ScopedTimer t(timer);
        buildTables();
    }
    readDebugLoci();
    // Comes last because it needs the read header, which is there only once the missing-input
    // checks above have passed.
    matchSamples();
}

Duopile::~Duopile() = default;

// Fills the tables from the settings and from contaminationLevel, so both must be final. A setting
// changed after this call would not reach them.
void Duopile::buildTables() {
    for (int q = 0; q <= kMaxBaseQuality; ++q) {
        // Quality 0 gives 1, 10 gives 0.1 and 20 gives 0.01.
        tables_.errorTable[q] = std::pow(10.0, -q / 10.0);
        // The bound is inclusive: with the default of 5, quality 5 passes and quality 4 does not.
        tables_.passTable[q] = q >= settings_.minBaseQual ? 1 : 0;
        tables_.q20Table[q] = q > 19 ? 1 : 0;
    }
    tables_.tumorPower.init(kPowerMaxDepth, kPowerErrorRate, tables_.contaminationLevel, settings_.minTumorLod,
                            settings_.powerAlleleFrac, 1);
    tables_.strandPower.init(kPowerMaxDepth, kPowerErrorRate, 0, settings_.minStrandBiasLod, 1.0);
    // The two tables for the normal differ only in the LOD to reach; by default 2.2 here and 5.5
    // at dbSNP loci.
    tables_.normalPower.init(kPowerMaxDepth, kPowerErrorRate, settings_.minNormalLod);
    tables_.dbsnpNormalPower.init(kPowerMaxDepth, kPowerErrorRate, settings_.minDbsnpNormalLod);
    // A fraction of 0.5 makes each heterozygous genotype an even mixture, while the second model
    // skews those that hold the reference allele by the contamination level. contaminationLod
    // expects a model built for the same fraction it is given, so the two must not drift apart.
    tables_.germlineModel.init(0.5, 0);
    tables_.contaminationModel.init(tables_.contaminationLevel, 0);
}

// "dbgloc": regions separated by ',', optionally followed by '#' and the level (1 without).
void Duopile::readDebugLoci() {
    const char* env = std::getenv("dbgloc");
    if (!env) return;
    debugLevel = 1;
    std::string value = env;
    const size_t hash = value.find('#');
    if (hash != std::string::npos) {
        // "chr1:100-200#2" sets level 2 and leaves "chr1:100-200". The level is read before resize
        // cuts it off. Text that is not a number gives level 0, and debugLevelAt then returns 0
        // even inside a listed region.
        debugLevel = static_cast<int>(std::strtol(value.c_str() + hash + 1, nullptr, 10));
        value.resize(hash);
    }
    std::vector<std::string> pieces;
    split(value.c_str(), ",", pieces);
    // parseLocus works on the buffer of the stored string. Reserving first means push_back does
    // not relocate the strings; a short string keeps its characters inside the object, so
    // relocation would change their address.
    debugLociText.reserve(pieces.size());
    for (std::string& p : pieces) {
        debugLociText.push_back(p);
        Interval iv{};
        // A piece that does not parse adds no region and raises no error.
        if (parseLocus(iv, debugLociText.back().data())) debugLoci.push_back(iv);
    }
}

// Returns the level if [start, end) overlaps a listed region and 0 otherwise. A contig of "*"
// matches everywhere.
int Duopile::debugLevelAt(const char* contig, uint32_t start, uint32_t end) const {
    for (const Interval& iv : debugLoci) {
        if (std::strcmp(iv.contig, "*") == 0) return debugLevel;
        // Both ranges are half-open: 100 to 200 and 200 to 300 do not overlap.
        if (std::strcmp(iv.contig, contig) == 0 && iv.start < end && start < iv.end) return debugLevel;
    }
    return 0;
}

// Finds the sample indexes of the tumor and the normal among the read groups. A negative index
// means not found yet. Each role takes one sample, and a read group whose sample has no role makes
// the run fail.
void Duopile::matchSamples() {
    const MergedBAMHeader* hdr = context->reads->getHeader();
    bool unused = false;
    if (hdr) {
        for (const ReadGroupInfo& rg : hdr->readGroups) {
            // Several read groups may share a sample, and those after the first are skipped here.
            // The test for >= 0 keeps a read group with a negative index from matching a role that
            // is still unset.
            if (rg.sampleIndex >= 0 && (rg.sampleIndex == tables_.tumorIndex || rg.sampleIndex == tables_.normalIndex))
                continue;
            const std::string sm = rg.sample ? rg.sample : "";
            // With detect_pon the first sample takes the tumor role whatever it is called, and a
            // second one is an error. The tumor name is tested before the normal, so one name
            // given for both leaves the normal unfound and is refused below.
            if (settings_.detectPon || sm == settings_.tumorSample) {
                if (tables_.tumorIndex >= 0) throw std::invalid_argument(name + ": multiple tumor sample id");
                tables_.tumorIndex = rg.sampleIndex;
                // Without a given name the one from the header is used, since buildHeader needs it
                // for the sample column.
                if (settings_.tumorSample.empty()) settings_.tumorSample = sm;
            } else if (sm == settings_.normalSample) {
                if (tables_.normalIndex >= 0) throw std::invalid_argument(name + ": multiple normal sample id");
                tables_.normalIndex = rg.sampleIndex;
            } else {
                unused = true;
            }
        }
    }
    if (tables_.tumorIndex < 0)
        throw std::invalid_argument(name + ": tumor sample SM tag \"" + settings_.tumorSample +
                                    "\" is not present in the bam file");
    // The normal is optional: an empty name means a run on the tumor alone.
    if (!settings_.normalSample.empty() && tables_.normalIndex < 0)
        throw std::invalid_argument(name + ": normal sample SM tag \"" + settings_.normalSample +
                                    "\" is not present in the bam file");
    // Reported after the missing samples, so a misspelt name is named in the message instead of
    // showing up as an unused tag.
    if (unused) throw std::invalid_argument(name + ": the input bam file has SM tags that are not being used");
}

// Collects the header definitions and sample names. open calls it after creating the writer, whose
// index receives the contigs at the end, and before writeHeader, which writes what was gathered
// here.
void Duopile::buildHeader() {
    addCommandLineDef(header, name, commandLine);
    std::vector<Contig> contigs;
    if (context->reference) {
        std::map<std::string, int> index;
        context->reference->getContigs(contigs, index);
        const char* build = VariantCallAlgo::referenceBuildName(context->reference->getPath().c_str());
        for (const Contig& c : contigs) {
            const std::string len = std::to_string(c.length);
            header.addDef("contig", c.name, "length", len.c_str(), "assembly", build, (const char*)nullptr);
        }
        header.addMeta("reference", ("file://" + context->reference->getPath()).c_str());
    }
    header.addDef("FILTER", "PASS", "Description", "\"Accept as a confident somatic mutation\"", (const char*)nullptr);
    header.addDef("FILTER", "REJECT", "Description", "\"Rejected as a confident somatic mutation\"",
                  (const char*)nullptr);
    // The single reject reasons are declared only with more_info_in_vcf; otherwise PASS and REJECT
    // are the only filters in the header.
    if (settings_.moreInfoInVcf) {
        for (int i = 0; i < kDuopileRejectCount; ++i)
            header.addDef("FILTER", kDuopileRejectNames[i], "Description", kDuopileRejectDescriptions[i],
                          (const char*)nullptr);
        header.addFormatDef("RLOWBQ", "1", "Float", "\"ratio of low base quality < 5 \"");
        header.addFormatDef("RMAPQ0", "1", "Float", "\"ratio of mapq0 reads \"");
        header.addFormatDef("RSC", "1", "Float", "\"ratio of softclip reads \"");
    }
    header.addStandardFormatDef("AD");
    header.addFormatDef("BQ", "A", "Float", "\"Average base quality for reads supporting alleles\"");
    header.addFormatDef("DP", "1", "Integer", "\"Approximate read depth (reads with MQ=255 or with bad mates are filtered)\"");
    header.addFormatDef("FA", "A", "Float", "\"Allele fraction of the alternate allele with regard to reference\"");
    header.addStandardFormatDef("GQ");
    header.addStandardFormatDef("GT");
    header.addStandardFormatDef("PL");
    header.addFormatDef("SS", "1", "Integer",
                        "\"Variant status relative to non-adjacent Normal,0=wildtype,1=germline,2=somatic,3=LOH,4=post-"
                        "transcriptional modification,5=unknown\"");
    header.addInfoDef("DB", "0", "Flag", "\"dbSNP Membership\"");
    header.addInfoDef("MQ0", "1", "Integer", "\"Total Mapping Quality Zero Reads\"");
    header.addInfoDef("SOMATIC", "0", "Flag", "\"Somatic event\"");
    header.addInfoDef("VT", "1", "String", "\"Variant type, can be SNP, INS or DEL\"");
    if (settings_.moreInfoInVcf) {
        header.addInfoDef("NLOD", "1", "Float", "\"Normal LOD score\"");
        header.addInfoDef("TLOD", "1", "Float", "\"Tumor LOD score\"");
    }
    // The order of the sample columns: the tumor first, then the normal if there is one.
    headerSamples.push_back(settings_.tumorSample);
    if (!settings_.normalSample.empty()) headerSamples.push_back(settings_.normalSample);
    for (const std::string& s : headerSamples) header.addSample(s.c_str());
    if (writer && writer->index && !contigs.empty()) writer->index->setContigs(contigs);
}

// Opens the reference VCFs and the outputs, then writes the headers, so that accumulate can append
// straight away. In merge mode the whole job is done here and close has nothing left to do.
void Duopile::open() {
    Algo::open();
    if (helpMode()) return;
    if (context->mode == MODE_NON_TRAVERSAL) {
        mergeParts();
        return;
    }
    if (!settings_.dbsnp.empty()) dbsnpVcf = std::make_unique<VCFCache>(settings_.dbsnp.c_str());
    for (const std::string& p : settings_.cosmic) cosmicVcfs.push_back(std::make_unique<VCFCache>(p.c_str()));
    for (const std::string& p : settings_.pon) ponVcfs.push_back(std::make_unique<VCFCache>(p.c_str()));
    for (int i = 0; i < OUT_COUNT; ++i) {
        // An empty name means the output was not asked for; its entry in texts stays unopened, and
        // the later loops test for that.
        if (settings_.outputNames[i].empty()) continue;
        if (i == OUT_VCF) {
            writer = std::make_unique<VCFWriter>(name);
            writer->param.format = "vcf";
            writer->param.partial = context->mode == MODE_SHARDED;
            writer->open(settings_.outputNames[i].c_str());
            continue;
        }
        try {
            texts[i].open(settings_.outputNames[i]);
        } catch (const std::runtime_error&) {
            // Saved at once, because building the message may itself change errno.
            const int e = errno;
            throw std::runtime_error(err_fmt("%s: Failed to open output file %s: %s\n", name.c_str(),
                                             settings_.outputNames[i].c_str(), std::strerror(e)));
        }
    }
    buildHeader();
    auto put = [&](int i, const char* text) {
        // fputs writes to a buffer, so a full disk may show up only at a later write or when the
        // file is committed.
        if (std::fputs(text, texts[i].get()) < 0)
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(),
                                             settings_.outputNames[i].c_str(), std::strerror(errno)));
    };
    // These are the two lines mergeText demands at the top of each part, in this order.
    if (texts[OUT_CALL_STATS].get()) {
        put(OUT_CALL_STATS, (kCallStatsFirstLine + name + "\n").c_str());
        put(OUT_CALL_STATS, kDuopileCallStatsColumns);
    }
    if (writer) writer->writeHeader(&header);
    // Relies on the enum order: the outputs from OUT_STDCOV onwards are wiggle tracks. accumulate
    // makes the same assumption for whatever is neither the VCF nor the call statistics.
    for (int i = OUT_STDCOV; i < OUT_COUNT; ++i)
        if (texts[i].get()) put(i, kWiggleTrack);
}

std::unique_ptr<Algo::Engine> Duopile::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Appends a part to the text output `index` and removes the part.
void Duopile::appendPart(int index, const std::string& part) {
    // Copies at the current end of the output, so the order of the calls is the order in the file.
    FILE* out = texts[index].get();
    FILE* in = std::fopen(part.c_str(), "rb");
    if (!in)
        throw std::runtime_error(err_fmt("%s: Failed to open temp file %s: %s\n", name.c_str(), part.c_str(),
                                         std::strerror(errno)));
    char buf[16384];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, n, out) != n) {
            // fclose may overwrite errno, so the reason for the failed write is kept first.
            const int e = errno;
            std::fclose(in);
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(),
                                             settings_.outputNames[index].c_str(), std::strerror(e)));
        }
    }
    // fread returns 0 at the end of the file as well as on an error, and only ferror tells them
    // apart. It has to be asked before the stream is closed.
    const bool readFailed = std::ferror(in) != 0;
    std::fclose(in);
    if (readFailed)
        throw std::runtime_error(err_fmt("%s: Failed to read temp file %s: %s\n", name.c_str(), part.c_str(),
                                         std::strerror(errno)));
    // Reached only after a complete copy. If something above throws, accumulate has not cleared
    // the name and the destructor of Result removes the file.
    TempFiles::remove(part);
}

// Appends one shard's parts to the outputs. Results must come in genome order: the parts are
// simply joined, and the wiggle tracks compare each shard's start with the end of the one before.
void Duopile::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    auto& r = static_cast<Result&>(*result);
    bool fixedStep = false;
    // An empty result leaves the run state alone, so the next shard is still compared with the
    // last one that had data.
    if (!r.empty) {
        if (wiggleFirstShard) {
            fixedStep = true;
            wiggleFirstShard = false;
        } else {
            // Wiggle values carry no positions, so a new fixedStep line is needed wherever the run
            // breaks. If the last run on chr1 ended before 5000 and this one starts at 5000, the
            // values just continue; a start at 5200 needs a line. verbose_wiggle_file forces one
            // for each shard with data.
            fixedStep = r.firstContig != wiggleRunContig || r.runFirst != wiggleRunNext || settings_.verboseWiggle;
        }
        // Updated only after the comparison above, which needs the values of the previous shard.
        wiggleRunContig = r.lastContig;
        wiggleRunNext = r.runNext;
    }
    for (int i = 0; i < OUT_COUNT; ++i) {
        std::string& part = r.parts[i];
        if (settings_.outputNames[i].empty() || part.empty()) continue;
        if (i == OUT_VCF) {
            if (writer) writer->mergePart(&r.vcfPart, part.c_str());
            // The part is removed even when there is no writer to take it.
            TempFiles::remove(part);
        } else if (i == OUT_CALL_STATS) {
            appendPart(i, part);
        } else if (r.empty) {
            // No data to add: the track gets neither a line nor values, and the run goes on
            // unbroken.
            TempFiles::remove(part);
        } else {
            // runFirst counts from 0 and wiggle positions from 1, so a run starting at 5200 is
            // written as start=5201.
            if (fixedStep &&
                std::fprintf(texts[i].get(), "fixedStep chrom=%s start=%d step=1\n", r.firstContig.c_str(),
                             r.runFirst + 1) < 0)
                throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(),
                                                 settings_.outputNames[i].c_str(), std::strerror(errno)));
            appendPart(i, part);
        }
        // Marks the part as dealt with, so the destructor of Result does not try to remove it
        // again.
        part.clear();
    }
}

// Finishes the outputs of a calling run and then frees the VCF caches. Help opened nothing, and a
// merge has finished its output inside open, hence the early return.
void Duopile::close() {
    if (helpMode() || context->mode == MODE_NON_TRAVERSAL) return;
    if (writer) {
        writer->close();
        writer.reset();
    }
    for (int i = 0; i < OUT_COUNT; ++i) {
        // Skips the outputs that were not requested, and the VCF, which went through writer and
        // has no text stream.
        if (!texts[i].get()) continue;
        checkedCommit(texts[i], name, settings_.outputNames[i]);
    }
    dbsnpVcf.reset();
    cosmicVcfs.clear();
    ponVcfs.clear();
}

// The size is read from the file system, so it is complete only once the output has been closed.
void Duopile::report(JobInfo& info) {
    std::vector<std::string>& sizes = info["output file size"];
    if (!settings_.outputNames[OUT_VCF].empty())
        sizes.push_back(std::to_string(IOHandle::file_size(settings_.outputNames[OUT_VCF].c_str())));
}

// mergeKind 1 joins call-statistics tables; other values merge VCF files.
void Duopile::mergeParts() {
    if (settings_.mergeKind == 1) {
        mergeText();
        return;
    }
    GenomeIndex::Param param;
    param.format = "vcf";
    auto w = std::make_unique<VCFWriter>(name);
    w->param = param;
    w->open(settings_.outputNames[OUT_VCF].c_str());
    // Any failure while merging or closing abandons the writer before the original exception
    // travels on, so a half-merged result is not finished as if it were whole.
    try {
        for (const std::string& p : mergeInputs) w->merge(p.c_str());
        w->close();
    } catch (...) {
        w->abandon();
        throw;
    }
}

// Joins call-statistics tables: the two header lines once, then every part's data lines. A part
// that does not start with those two lines is no call-statistics table: refused, never cut.
void Duopile::mergeText() {
    const std::string& out = settings_.outputNames[OUT_VCF];
    // commit is called only after the last part has been copied, so an exception on the way leaves
    // the file uncommitted.
    StagedFile staged;
    try {
        staged.open(out);
    } catch (const std::runtime_error&) {
        throw std::runtime_error(name + ": Failed to open file " + out + ", " + std::strerror(errno));
    }
    std::string firstHeader;
    for (size_t k = 0; k < mergeInputs.size(); ++k) {
        const std::string& p = mergeInputs[k];
        FILE* in = std::fopen(p.c_str(), "r");
        if (!in) throw std::runtime_error(name + ": Failed to open file " + p + ", " + std::strerror(errno));
        // getline allocates this buffer and enlarges it as needed; one buffer serves all lines of
        // a part and is freed once after the loop.
        char* line = nullptr;
        size_t cap = 0;
        ssize_t n;
        int lineNo = 0;
        std::string head;
        bool failed = false;
        std::string problem;
        while ((n = getline(&line, &cap, in)) > 0) {
            ++lineNo;
            if (lineNo <= 2) {
                head.append(line, static_cast<size_t>(n));
                // sizeof counts the terminating zero, hence the - 1: only the fixed start of the
                // first line is compared. The second line must match completely, and strcmp
                // includes its newline.
                const bool ok = lineNo == 1
                                    ? std::strncmp(line, kCallStatsFirstLine, sizeof kCallStatsFirstLine - 1) == 0
                                    : std::strcmp(line, kDuopileCallStatsColumns) == 0;
                if (!ok) {
                    problem = name + ": " + p + " is not a call statistics table (its first two lines are not the "
                              "call statistics header)";
                    break;
                }
                if (lineNo == 2) {
                    if (k == 0) firstHeader = head;
                    else if (k > 0 && firstHeader.empty()) firstHeader = head;
                    // Only the first part's header is written, so the output's first line carries
                    // the algorithm name of that part. Both lines are held back until the second
                    // has been checked.
                    if (k == 0 && std::fputs(head.c_str(), staged.get()) < 0) failed = true;
                }
                // Keeps header lines away from the copy below, which handles data lines only.
                continue;
            }
            // Written by length, so a zero byte inside a line does not cut it short.
            if (std::fwrite(line, 1, static_cast<size_t>(n), staged.get()) != static_cast<size_t>(n)) failed = true;
            if (failed) break;
        }
        // The loop records problems instead of throwing, so the buffer and the stream are released
        // here on each path before an exception is raised.
        const bool readFailed = std::ferror(in) != 0;
        std::free(line);
        std::fclose(in);
        // Catches an empty file or one with a single valid header line, where the loop ends
        // without having found anything wrong.
        if (problem.empty() && lineNo < 2)
            problem = name + ": " + p + " is not a call statistics table (it has fewer than the two header lines)";
        if (!problem.empty()) throw std::invalid_argument(problem);
        if (readFailed) throw std::runtime_error(name + ": Failed to read file " + p + ", " + std::strerror(errno));
        if (failed)
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s: %s\n", name.c_str(), out.c_str(),
                                             std::strerror(errno)));
    }
    // Runs once, after all parts; a failure here is reported with the output's name and the
    // system's reason.
    try {
        staged.commit();
    } catch (const std::runtime_error&) {
        throw std::runtime_error(closeFailureText(name, out, std::strerror(errno), CloseText::Plain));
    }
}

namespace {
TemplateAlgoBuilder<Duopile> gDuopile("Duopile", "Duopile");
}  // namespace
