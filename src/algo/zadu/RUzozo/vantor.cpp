/*
 * Turns the option segment of the integrated caller into a VantorSetup, then runs the
 * small-variant detector and the structural-variant first pass over the same walk and merges their
 * calls into one VCF. readVantorSegment settles the settings and the run shape, and the
 * constructor names the intermediate files before it builds the detectors, because they take those
 * names. Each shard's engine drives up to two inner engines and bundles their results, which
 * accumulate hands back to the owning detector. close finishes the first pass, then the
 * small-variant detector, and a whole-genome run goes on to the later structural-variant stages
 * and the final merge. A partial-file merge does its whole job inside the constructor, and a
 * solver run skips the walk's work and starts from files named by the user.
 */
#include "algo/zadu/RUzozo/vantor.h"

#include <strings.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <algorithm>
#include <stdexcept>
#include <vector>

#include "algo/riftcall/riftcall.h"
#include "algo/sv/detect_svs.h"
#include "algo/sv/sv_realign_aligner.h"
#include "algo/zadu/duoweft2.h"
#include "algo/zadu/RUzozo/vantor_merge.h"
#include "algo/zadu/tn_sample_options.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

using DN = DuoweftNovoBase;

// Options that take no value.
const char* const kFlags[] = {"syn_mode", "trim_soft_clip", "ann_entropy", "output_sv_pileup", "sv_debug",
                              "merge",    "merge_sv_data",  "merge_sv_mate", "sv_solver",     "keep_tmp_output"};

// Looks the option up by a linear scan of the table below. An option with no entry, such as
// max_locus_gap, gets null, and buildSpecs stores that null as its help text.
const char* helpOf(const char* name) {
    static const char* const kHelp[][2] = {
        {kNormalSampleOption, kNormalSampleHelp},
        {kTumorSampleOption, kTumorSampleHelp},
        {"min_base_qual", "Minimal base quality to consider in calling\n(default: 15)"},
        {"pcr_indel_model", "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
        {"phasing", "Disable/enable phasing: 0 or 1 (default: 1)"},
        {"prune_factor", "Pruning factor in the kmer graph (default: 2)"},
        {"trim_soft_clip", "Trim off soft-clipped bases"},
        {"dbsnp", "dbSNP file"},
        {"cosmic", "Cosmic file"},
        {"pon", "Panel-of-normal file"},
        {"min_init_tumor_lod", "Minimum tumorLOD for candidate selection (default: 4.0)"},
        {"min_init_normal_lod", "Minimum normalLOD for candidate selection (default: 0.5)"},
        {"min_tumor_lod", "Minimum tumorLOD (default: 6.3)"},
        {"min_normal_lod", "Minimum normalLOD (default: 2.2)"},
        {"min_dbsnp_normal_lod", "Minimum normalLOD at dbSNP site (default: 5.5)"},
        {"tumor_contamination_frac", "Estimated tumor contamination fraction (default: 0.)"},
        {"normal_contamination_frac", "Estimated normal contamination fraction (default: 0.)"},
        {"given", "Call only the variants given in a vcf file"},
        {"sv_mask_ext", "Mask range for detected sv (default: 1000)"},
        {"sv_map_cmd", "Command to re-align low mapping qual reads"},
        {"disable_detector", "Disable variant detector: snv_indel or sv"},
    };
    for (const auto& h : kHelp)
        if (std::strcmp(h[0], name) == 0) return h[1];
    return nullptr;
}

// Lays the table out as the lead options, the 56 thresholds (4 classes of 14 entries), the tail
// options and an end row. The parser reports a match as an index into this table, and
// readVantorSegment turns the index back into the name, so the order matters only for how the rows
// are listed.
std::vector<OptionSpec> buildSpecs() {
    static const char* const kLead[] = {
        "max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len", "init_min_read_support", "min_maq_sv",
        "sv_data_tmp_output", "sv_mate_tmp_output", "MinSVSize", "MaxSVSize", "MinMutLen", "MinReadSupport",
        "InitMinMutLen", "InitMinReadSupport", "gaptolinit", "svtype", "MinSVMatchedLen", "isize_margin",
        "MinReadPairSupport", kNormalSampleOption, kTumorSampleOption, "min_map_qual", "syn_mode", "max_isize", "min_isize",
        "min_base_qual", "min_base_qual_asm", "pcr_indel_model", "phasing", "phmm_chunk_size", "prune_factor",
        "trim_soft_clip", "assemble_mode", "resample_depth", "resample_read_len", "fg_min_base_qual", "fg_min_depth",
        "fg_min_indel_support", "fg_min_indel_ratio", "fg_min_snp_support", "fg_min_snp_ratio",
        "fg_min_scaffold_support", "fg_max_haplotype", "fg_extend_softclip", "fg_extend_softclip_thresh", "dbsnp",
        "cosmic", "pon", "min_init_tumor_lod", "min_init_normal_lod", "min_tumor_lod", "min_normal_lod",
        "min_dbsnp_normal_lod", "max_normal_alt_cnt", "max_normal_alt_qsum", "max_normal_alt_frac",
        "min_tumor_allele_frac", "tumor_contamination_frac", "normal_contamination_frac",
        "contamination_downsample_mode", "kmer_sizes", "no_mapq_cap", "ignore_normal_lod_loc",
        "filter_str_contraction", "max_error_per_read", "clip_by_minbq", "filter_t_alt_frac", "min_normalLOD_active",
        "max_normalAlt_active", "max_fisher_pv_active", "area_info", "given", "ann_entropy", "bam_output"};
    static const char* const kTail[] = {"sv_mask_ext",   "sv_map_cmd", "output_sv_pileup", "sv_debug",
                                        "read_flag_mask", "disable_detector", "enable_detector", "merge",
                                        "merge_sv_data", "merge_sv_mate", "sv_solver", "keep_tmp_output",
                                        "pre_output"};
    // The threshold options' names must outlive every OptionSet built over them.
    static const std::vector<std::string> kThresholds = [] {
        std::vector<std::string> names;
        for (int c = 0; c < DN::kSynClasses; ++c)
            for (int e = 0; e < DN::kSynEntries; ++e)
                names.push_back(DN::SynThresholds::optionName((DN::SynClass)c, (DN::SynEntry)e));
        return names;
    }();
    std::vector<OptionSpec> specs;
    // An option found in kFlags takes no argument; any other needs one, so a new switch has to be
    // added to kFlags as well as to a name list. dbsnp alone carries the code 'd', which is why
    // the parse loop handles it apart from the rows that return 0.
    auto row = [&](const char* name) {
        bool flag = false;
        for (const char* f : kFlags) flag = flag || std::strcmp(f, name) == 0;
        specs.push_back({name, flag ? no_argument : required_argument,
                         std::strcmp(name, "dbsnp") == 0 ? 'd' : (char)0, helpOf(name)});
    };
    for (const char* n : kLead) row(n);
    for (const std::string& n : kThresholds) row(n.c_str());
    for (const char* n : kTail) row(n);
    // The null name ends the table: callers get a bare pointer to the rows, without a length.
    specs.push_back({nullptr, 0, 0, nullptr});
    return specs;
}

// Joins the driver's command line and this segment's arguments, with the enclosing double quotes
// included. With cmdline "driver -r ref.fa" and the arguments Vantor and out.vcf, the text is
// "driver -r ref.fa --algo Vantor out.vcf" in quotes. A null context leaves the driver part empty.
std::string commandLineText(const AlgoContext* ctx, int argc, char** argv) {
    std::string s = "\"" + (ctx ? ctx->cmdline : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) s += std::string(" ") + argv[i];
    return s + "\"";
}

// disable_detector / enable_detector: a comma-separated list of snv_indel and sv, any case.
void switchDetectors(VantorSetup& s, const std::string& name, const char* list, bool off) {
    // Changes only the detectors named in the list, so repeated options act in command-line order:
    // disabling "snv_indel,sv" and then enabling "sv" leaves just the small-variant detector off.
    // Whether both ended up off is tested after the whole segment is parsed, not here.
    std::vector<std::string> items;
    split(list, ",", items);
    for (const std::string& item : items) {
        if (strcasecmp(item.c_str(), "snv_indel") == 0) s.smallVariantOff = off;
        else if (strcasecmp(item.c_str(), "sv") == 0) s.svOff = off;
        else throw std::invalid_argument(err_fmt("%s: Unknown detector %s\n", name.c_str(), item.c_str()));
    }
}

// The options with a value of their own kind.
struct ValueReader {
    // Both members are references, so the name and the map must outlive the reader. Its methods
    // leave a field untouched when the option was not given, which lets defaults and syn_mode
    // changes made earlier stand.
    const std::string& name;
    const std::map<std::string, const char*>& values;

    // Null means the option was not given, while an empty string means it was given without a
    // value, as a switch is. Callers rely on that difference, so a stored null pointer must not be
    // returned as it is.
    const char* get(const char* opt) const {
        auto it = values.find(opt);
        return it == values.end() ? nullptr : (it->second ? it->second : "");
    }
    bool has(const char* opt) const { return values.count(opt) != 0; }
    template <class T>
    void integer(const char* opt, T& field, int lo = 0, int hi = INT_MAX) const {
        // The range is checked on the int before the cast to T, so a field narrower than int needs
        // bounds that fit it. The default bounds accept 0 up to INT_MAX.
        if (const char* v = get(opt)) field = (T)DN::readInt(name, opt, v, lo, hi);
    }
    template <class T>
    void real(const char* opt, T& field, double lo = 0, double hi = DBL_MAX) const {
        if (const char* v = get(opt)) field = (T)DN::readReal(name, opt, v, lo, hi);
    }
    // Replaces one bit and keeps the others: flags 5 with b 4 and the value 0 become 1, and with
    // the value 1 they stay 5. Without the early return an absent option would be taken as 0 and
    // clear a bit that was set before the options were read.
    void bit(const char* opt, uint8_t& flags, uint8_t b) const {
        int v = 0;
        if (!has(opt)) return;
        integer(opt, v, 0, 1);
        flags = (uint8_t)((flags & ~b) | ((v & 1) ? b : 0));
    }
    // Accepts 0 or 1. The early return keeps a default of true, such as phasing's, from being
    // turned off just because the option is absent.
    void boolean(const char* opt, bool& field) const {
        int v = 0;
        if (!has(opt)) return;
        integer(opt, v, 0, 1);
        field = v != 0;
    }
    // An option shared with the other tumour/normal callers: read by the detector's parsers in
    // its range (TnRegionOption::detector) and set by the shared row's handler.
    void shared(const char* opt, TnRegionSettings& region) const {
        // The row supplies the type, the range and the handler, so the option's meaning stays the
        // same as in the other callers while the parsing and the messages are the detector's.
        const char* v = get(opt);
        if (!v) return;
        const TnRegionOption& row = tnRegionOption(opt);
        OptionValue value;
        value.name = row.name;
        value.text = v;
        // Integer and real options are parsed and range-checked here, before the handler sees
        // them. For any other type the handler gets the text alone and has to interpret it itself.
        if (row.type == OptionType::INT)
            value.integer = DN::readInt(name, opt, v, (int)row.detectorMin(), (int)row.detectorMax());
        else if (row.type == OptionType::REAL)
            value.real = DN::readReal(name, opt, v, row.detectorRealMin(), row.detectorRealMax());
        refusable([&] { row.apply(region, value); });
    }
    // An OptionRefused of a shared parser becomes a message starting with the algo's name.
    template <class F>
    void refusable(F&& f) const {
        // Only OptionRefused is translated; another exception thrown by the callable passes
        // through unchanged.
        try {
            f();
        } catch (const OptionRefused& e) {
            throw std::invalid_argument(name + ": " + e.what());
        }
    }
};

// Called only for a syn_mode level above 0, so at level 0 the threshold options are accepted on
// the command line but their values are not parsed. An entry without an option keeps the default
// that SynThresholds gave it.
void readThresholds(VantorSetup& s, const ValueReader& r) {
    for (int c = 0; c < DN::kSynClasses; ++c)
        for (int e = 0; e < DN::kSynEntries; ++e) {
            const std::string opt = DN::SynThresholds::optionName((DN::SynClass)c, (DN::SynEntry)e);
            if (const char* v = r.get(opt.c_str()))
                s.thresholds.set((DN::SynClass)c, (DN::SynEntry)e, DN::readReal(r.name, opt.c_str(), v, 0, DBL_MAX));
        }
}

// The options read from the map, in their fixed order.
void readSmallVariantOptions(VantorSetup& s, const AlgoContext* ctx, const ValueReader& r) {
    // The parameters may already hold what the syn_mode level set, and a value read here replaces
    // it. The fixed order also decides which error is reported: with bad values for both
    // min_map_qual and phasing, the message is about min_map_qual, whatever their order on the
    // command line.
    DN::Param& p = s.param;
    if (const char* v = r.get(kNormalSampleOption)) s.names.normalSample = v;
    if (const char* v = r.get(kTumorSampleOption)) s.names.tumorSample = v;
    ZaduSVAlgoParam& sv = s.svParam;
    // One option feeds both detectors. min_maq_sv is read at the end of this function and so wins
    // for structural variants: min_map_qual 30 with min_maq_sv 10 gives 30 to the small-variant
    // detector and 10 to the first pass. Moving that later block above this one would lose the
    // override.
    if (r.has("min_map_qual")) {
        r.integer("min_map_qual", p.minMapQual, 0, 255);
        sv.min_maq_sv = p.minMapQual;
        sv.min_maq_given = true;
    }
    // The mark records that the size came from the command line, even when the value equals the
    // default; the number alone could not show that. MinSVSize below works the same way.
    if (r.has("MaxSVSize")) {
        r.integer("MaxSVSize", sv.MaxSVSize);
        sv.max_sv_size_given = true;
    }
    if (r.has("MinSVSize")) {
        r.integer("MinSVSize", sv.MinSVSize);
        sv.min_sv_size_given = true;
    }
    if (r.has("ann_entropy")) p.annEntropy = true;
    r.integer("min_base_qual", p.minBaseQual, 0, 255);
    r.integer("min_base_qual_asm", p.minBaseQualAsm, 0, 255);
    if (const char* v = r.get("pcr_indel_model")) r.refusable([&] { p.pcrIndelModel = parseTnPcrIndelModel(v); });
    r.boolean("phasing", p.phasing);
    r.shared("phmm_chunk_size", p.region);
    r.shared("prune_factor", p.region);
    r.shared("assemble_mode", p.region);
    r.shared("resample_depth", p.region);
    r.shared("resample_read_len", p.region);
    r.shared("fg_min_base_qual", p.region);
    r.shared("fg_min_depth", p.region);
    r.shared("fg_min_indel_support", p.region);
    r.shared("fg_min_indel_ratio", p.region);
    r.shared("fg_min_snp_support", p.region);
    r.shared("fg_min_snp_ratio", p.region);
    r.shared("fg_min_scaffold_support", p.region);
    r.shared("fg_max_haplotype", p.region);
    r.shared("fg_extend_softclip", p.region);
    r.shared("fg_extend_softclip_thresh", p.region);
    // The contigs are compared with the reference while the options are read, so a mismatch stops
    // the run before a detector is built. An empty value skips the check and leaves the dbSNP name
    // empty.
    if (const char* v = r.get("dbsnp")) {
        if (*v && !checkVcfContigs(ctx ? ctx->reference : nullptr, v, false))
            throw std::invalid_argument(r.name + ": Contigs in vcf " + v + " are not compatible with reference");
        s.names.dbsnp = v;
    }
    // The map keeps one text per option, so a repeated option leaves its last value and the list
    // holds a single path. The same goes for pon.
    if (const char* v = r.get("cosmic")) s.names.cosmic = {v};
    if (const char* v = r.get("pon")) s.names.pon = {v};
    r.real("min_init_tumor_lod", p.minInitTumorLod);
    r.real("min_init_normal_lod", p.minInitNormalLod);
    r.real("min_tumor_lod", p.minTumorLod);
    r.real("min_normal_lod", p.minNormalLod);
    r.real("min_dbsnp_normal_lod", p.minDbsnpNormalLod);
    r.integer("max_normal_alt_cnt", p.maxNormalAltCnt);
    r.integer("max_normal_alt_qsum", p.maxNormalAltQsum);
    r.real("max_normal_alt_frac", p.maxNormalAltFrac, 0, 1);
    r.real("min_tumor_allele_frac", p.minTumorAlleleFrac, 0, 1);
    r.shared("tumor_contamination_frac", p.region);
    r.shared("normal_contamination_frac", p.region);
    r.shared("contamination_downsample_mode", p.region);
    r.shared("kmer_sizes", p.region);
    r.bit("no_mapq_cap", p.filterFlags, DN::NO_MAPQ_CAP);
    r.bit("ignore_normal_lod_loc", p.filterFlags, DN::IGNORE_NORMAL_LOD_LOC);
    r.bit("filter_str_contraction", p.filterFlags, DN::FILTER_STR_CONTRACTION);
    r.shared("max_error_per_read", p.region);
    r.shared("clip_by_minbq", p.region);
    r.real("filter_t_alt_frac", p.filterTAltFrac, 0, 1);
    r.real("min_normalLOD_active", p.minNormalLodActive);
    r.integer("max_normalAlt_active", p.maxNormalAltActive);
    r.real("max_fisher_pv_active", p.maxFisherPvActive, 0, 1);
    if (const char* v = r.get("area_info")) s.names.areaInfo = v;
    if (const char* v = r.get("bam_output")) s.names.bamOutput = v;
    r.shared("trim_soft_clip", p.region);
    // From here on the values go to the structural-variant settings. An option that is absent
    // leaves the field at the default of ZaduSVAlgoParam.
    r.integer("max_locus_gap", sv.max_locus_gap);
    r.integer("min_read_support", sv.min_read_support);
    r.integer("max_seq_padding", sv.max_seq_padding);
    r.integer("min_mut_len", sv.min_mut_len);
    r.integer("init_min_read_support", sv.init_min_read_support);
    r.integer("max_isize", sv.max_isize);
    r.integer("min_isize", sv.min_isize);
    if (r.has("min_maq_sv")) {
        r.integer("min_maq_sv", sv.min_maq_sv, 0, 255);
        // The stages take their mapping-quality threshold from the block only when it is marked
        // as given: without the mark an explicit min_maq_sv would reach the first pass alone.
        sv.min_maq_given = true;
    }
}

// The positional arguments and the run shape they and the mode make.
void readRunShape(VantorSetup& s, const AlgoContext* ctx, const std::string& name, int argc, char** argv, int first) {
    // Counts the positional arguments. The first is the output, and more are allowed only in a
    // merge, where they are the partial files.
    const int n = argc - first;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1 && s.mergeMode == VantorSetup::NO_MERGE) throw std::invalid_argument(name + ": extra argument after output");
    s.output = argv[first];
    // Without a context the run is treated as an ordinary traversal, so the segment can be read on
    // its own.
    const int mode = ctx ? ctx->mode : MODE_TRAVERSAL;
    if (s.mergeMode != VantorSetup::NO_MERGE) {
        if (mode != MODE_NON_TRAVERSAL)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (n < 2) throw std::invalid_argument(name + ": no partial files for merge");
        // For the arguments out.vcf a.vcf b.vcf the output is out.vcf and the partials are a.vcf
        // and b.vcf. The return below leaves the detector's output name and svNames empty, since a
        // merge builds no detector.
        s.partials.assign(argv + first + 1, argv + argc);
        return;
    }
    if (s.svSolver) {
        // A solver run works from the results of earlier runs, so all three files must be named:
        // the small-variant calls and the two candidate files of the first pass. Sharded mode is
        // refused because it stops before the stages that the solver exists to run.
        if (mode == MODE_SHARDED) throw std::invalid_argument(name + ": --sv_solver and sharded mode are exclusive");
        if (s.preOutput.empty() || s.svDataTmpOutput.empty() || s.svMateTmpOutput.empty())
            throw std::invalid_argument(name + ": --sv_solver needs --pre_output, --sv_data_tmp_output and "
                                               "--sv_mate_tmp_output");
        s.smallVariantVcf = s.preOutput;
        s.names.output = s.preOutput;
    } else if (mode == MODE_SHARDED) {
        // A shard's small-variant calls go straight to the output, which leaves pre_output without
        // a role. The first pass still has to leave its two candidate files under names the user
        // knows, unless that detector is off.
        if (!s.preOutput.empty()) throw std::invalid_argument(name + ": sharded mode doesn't need --pre_output\n");
        if (!s.svOff && (s.svDataTmpOutput.empty() || s.svMateTmpOutput.empty()))
            throw std::invalid_argument(name + ": sharded mode needs --sv_data_tmp_output and --sv_mate_tmp_output");
        s.names.output = s.smallVariantVcf = s.output;
    } else if (s.svOff) {
        s.names.output = s.smallVariantVcf = s.output;
    } else {
        // Both detectors run here, so the output is kept for the merged calls and the
        // small-variant calls go to pre_output. That name may be empty at this point.
        s.names.output = s.preOutput;
        s.smallVariantVcf = s.preOutput;
    }
    // An empty name means that a temporary VCF is needed. For the output out.vcf.gz the pattern is
    // out.vcf.gz_pre.vcf.gz, from which the constructor makes a unique file.
    if (s.names.output.empty()) s.names.preOutputName = s.output + "_pre.vcf.gz";
    // The positions are fixed: normal name, tumour name, the stem for intermediate files, the data
    // file and the mate file. The constructor writes to slots 3 and 4 when it creates temporary
    // files, so the order here and there must agree.
    s.svNames[0] = s.names.normalSample;
    s.svNames[1] = s.names.tumorSample;
    s.svNames[2] = s.output + "_sv.data";
    s.svNames[3] = s.svDataTmpOutput;
    s.svNames[4] = s.svMateTmpOutput;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so the pointer stays
// valid for any OptionSet made over it.
const OptionSpec* vantorOptionSpecs() {
    static const std::vector<OptionSpec> specs = buildSpecs();
    return specs.data();
}

// Works in two passes. The loop applies switches and a few direct settings in command-line order
// and collects the other options in a map; the map is then read in a fixed order: the syn_mode
// level first, its thresholds next and the explicit options last, so that these have the final
// word. The run shape comes at the end because it depends on the modes and file names found
// before.
VantorSetup readVantorSegment(const AlgoContext* ctx, const std::string& name, int argc, char** argv,
                              const char* syndbgmode) {
    VantorSetup s;
    s.names.commandLine = commandLineText(ctx, argc, argv);
    OptionSet opts(vantorOptionSpecs());
    bool maskGiven = false;
    int li = -1;
    for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
        if (c == 'd') {
            s.values["dbsnp"] = optarg;
            continue;
        }
        // The table's rows yield either 'd' or 0, so any other code means the parser did not
        // recognise the option.
        if (c != 0) throw std::invalid_argument(name + ": unknown option ");
        const std::string opt = opts.spec(li).name;
        if (opt == "sv_mask_ext") {
            s.svMaskExt = DN::readInt(name, "sv_mask_ext", optarg, 0, INT_MAX);
            maskGiven = true;
        } else if (opt == "sv_map_cmd") s.svMapCmd = optarg;
        else if (opt == "pre_output") s.preOutput = optarg;
        else if (opt == "sv_data_tmp_output") s.svDataTmpOutput = optarg;
        else if (opt == "sv_mate_tmp_output") s.svMateTmpOutput = optarg;
        else if (opt == "output_sv_pileup") s.outputSvPileup = true;
        else if (opt == "sv_debug") s.svDebug = true;
        else if (opt == "sv_solver") s.svSolver = true;
        else if (opt == "keep_tmp_output") s.keepTmpOutput = true;
        else if (opt == "merge") s.mergeMode = VantorSetup::MERGE;
        else if (opt == "merge_sv_data") s.mergeMode = VantorSetup::MERGE_SV_DATA;
        else if (opt == "merge_sv_mate") s.mergeMode = VantorSetup::MERGE_SV_MATE;
        else if (opt == "read_flag_mask") s.param.readFlagMaskText = s.svParam.read_flag_mask = optarg;
        else if (opt == "disable_detector") switchDetectors(s, name, optarg, true);
        else if (opt == "enable_detector") switchDetectors(s, name, optarg, false);
        else s.values[opt] = optarg;
    }
    // optind is the parser's global state and now points at the first positional argument. It is
    // saved here, before later code could start another parse and move it.
    const int first = optind;
    if (s.svOff && s.smallVariantOff)
        throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (s.svSolver && s.svOff) throw std::invalid_argument(name + ": --sv_solver needs the sv detector");
    const ValueReader r{name, s.values};
    // Calling given alleles turns the structural-variant detector off. This has to happen before
    // readRunShape, which uses svOff to choose where the small-variant calls are written.
    if (const char* v = r.get("given")) {
        s.svOff = true;
        s.names.given = v;
    }
    const int level = DN::synModeLevel(name, r.has("syn_mode"), syndbgmode);
    // Has to run before the explicit options are read: in the other order the level's changes
    // would overwrite what the user asked for.
    DN::applySynLevel(s.param, level);
    if (level > 0) readThresholds(s, r);
    // The structural-variant side knows only on and off, so levels 1 to 4 all become 1.
    s.svParam.syn_mode = level != 0 ? 1 : 0;
    readSmallVariantOptions(s, ctx, r);
    // The initial mask range survives only at level 4. At a lower level it becomes 0 unless
    // sv_mask_ext was given, so an explicit 500 stays 500 at any level.
    if (!maskGiven && level != 4) s.svMaskExt = 0;
    readRunShape(s, ctx, name, argc, argv, first);
    return s;
}

Vantor::Vantor(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Help only prints the options. The setup stays at its defaults and no detector is built,
    // which is why open, close and report test for help mode before they touch anything.
    if (helpMode()) {
        addMode(MODE_HELP);
        OptionSet opts(vantorOptionSpecs());
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                     name.c_str(), name.c_str());
        opts.printUsage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    setup_ = readVantorSegment(ctx, name, argc, argv, std::getenv("syndbgmode"));
    // The merge is complete when the constructor returns. readRunShape has made sure that the mode
    // is the non-traversal one, in which open and close return at once.
    if (setup_.mergeMode != VantorSetup::NO_MERGE) {
        runMerge();
        return;
    }
    if (!setup_.svOff) {
        try {
            parseSvTypes(setup_.svParam.sv_type, setup_.svParam.syn_mode);
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument(name + ": " + e.what());
        }
        // A missing aligner is found before the first shard, not after the whole walk.
        if (setup_.svMapCmd) checkAlignerProgram(splitAlignerCommand(setup_.svMapCmd), name + ": --sv_map_cmd");
    }
    // These are starting values. They are replaced below when temporary files are made, and again
    // at close by the names the detectors report.
    smallVariantVcf_ = setup_.smallVariantVcf;
    dataPath_ = setup_.svDataTmpOutput;
    matePath_ = setup_.svMateTmpOutput;
    const bool sharded = ctx && ctx->mode == MODE_SHARDED;
    // The intermediate files below are made beside the output when there is no temporary
    // directory: an output that cannot be written is refused under its own name first.
    checkOutputWritable(setup_.output);
    temps_ = std::make_unique<VantorTempFiles>(name, ctx ? ctx->tempdir : std::string(), setup_.keepTmpOutput);
    // Only an ordinary run with both detectors may lack names for its intermediate files. The
    // sharded, solver and small-variant-only shapes were given theirs, or refused, in
    // readRunShape.
    if (!sharded && !setup_.svOff && !setup_.svSolver) {
        // The intermediate files of a normal run: new unique names, never one beside the output
        // that a user's file could hold.
        if (setup_.names.output.empty()) {
            // The detector expects either a final name or a pattern, so the pattern is cleared
            // once the file has been made from it.
            setup_.names.output = temps_->makeTemp(setup_.names.preOutputName, 7);
            setup_.names.preOutputName.clear();
        }
        // The path and the svNames slot must hold the same name: the first pass takes its names
        // from the slots, while the later stages read from the path. For the output out.vcf the
        // pattern is out.vcf_sv.data.data.vcf.gz. A file named by the user is kept.
        if (dataPath_.empty()) dataPath_ = setup_.svNames[3] = temps_->makeTemp(setup_.svNames[2] + ".data.vcf.gz", 7);
        if (matePath_.empty()) matePath_ = setup_.svNames[4] = temps_->makeTemp(setup_.svNames[2] + ".mat.vcf.gz", 7);
    }
    // Comes after the temporary names are settled, since the detectors receive them on
    // construction, and before declareRunOutputs, which reads the detector's list of inputs.
    buildDetectors(ctx);
    declareRunOutputs();
    addMode(MODE_SHARDED);
}

void Vantor::runMerge() {
    const std::string& out = setup_.output;
    // Tested before anything is declared or written, because writing the output would destroy a
    // partial file of the same name before it had been read.
    for (const std::string& p : setup_.partials)
        if (p == out) throw std::invalid_argument(name + ": the output " + out + " is also a partial file of the merge");
    declareOutput(out, OutputKind::VCF);
    // The index object is created only to learn the name of the index file that belongs to the
    // output, so that it can be listed among the outputs.
    std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(out.c_str(), GenomeIndex::Param{}));
    outputs.push_back(index->indexName(out.c_str()));
    for (const std::string& p : setup_.partials) declareVcfInput(p);
    // Small-variant parts have a merge of their own; the data and mate files of the first pass
    // share the other one.
    if (setup_.mergeMode == VantorSetup::MERGE) mergeSmallVariantParts(name, out, setup_.partials);
    else mergeFirstPassParts(name, out, setup_.partials);
}

void Vantor::buildDetectors(AlgoContext* ctx) {
    // A solver run leaves both pointers null, and the later methods test them before use.
    if (setup_.svSolver) return;
    // Built even when the small-variant detector is switched off. createEngine then gives it no
    // engine, but it still opens and closes its VCF, so the final merge has a file to read.
    detector_ = std::make_unique<DuoweftNovo>(ctx, name, setup_.param, setup_.thresholds, setup_.names);
    smallVariantVcf_ = setup_.names.output;
    if (!setup_.svOff) firstPass_ = std::make_unique<Riftcall>(ctx, name.c_str(), setup_.svParam, setup_.svNames);
}

void Vantor::declareRunOutputs() {
    auto declareVcf = [&](const std::string& path) {
        declareOutput(path, OutputKind::VCF);
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(path.c_str(), GenomeIndex::Param{}));
        outputs.push_back(index->indexName(path.c_str()));
    };
    if (detector_) {
        // The detector's haplotype BAM, area file and inputs are this algo's; its VCF only when it is the
        // output or a file the user named (a temporary one is not published).
        for (const std::string& in : detector_->inputs) inputs.push_back(in);
        if (!setup_.names.bamOutput.empty()) {
            declareOutput(setup_.names.bamOutput, OutputKind::BAM);
            outputs.push_back(setup_.names.bamOutput + ".bai");
        }
        if (!setup_.names.areaInfo.empty()) declareOutput(setup_.names.areaInfo, OutputKind::TEXT);
        // pre_output is published only when it is a separate file the user named. In the sharded
        // and small-variant-only shapes the detector writes to the output itself, which is
        // declared at the end of this method.
        if (setup_.names.output != setup_.output && !setup_.preOutput.empty()) declareVcf(setup_.preOutput);
    }
    // For the solver these three files are inputs, whereas a run that performs the first pass
    // declares the two candidate files as outputs.
    if (setup_.svSolver) {
        for (const std::string& p : {setup_.preOutput, setup_.svDataTmpOutput, setup_.svMateTmpOutput})
            declareVcfInput(p);
    } else if (firstPass_) {
        // Tests the names the user gave, not dataPath_ and matePath_, which may hold temporary
        // files that must not be published.
        for (const std::string& p : {setup_.svDataTmpOutput, setup_.svMateTmpOutput})
            if (!p.empty()) declareVcf(p);
    }
    declareVcf(setup_.output);
}

Vantor::~Vantor() = default;

void Vantor::open() {
    if (helpMode() || (context && context->mode == MODE_NON_TRAVERSAL)) return;
    Algo::open();
    if (detector_) detector_->open();
    if (firstPass_) firstPass_->open();
}

// Splits the combined result and moves each part to the detector that made it. A part may be null,
// when its engine did not run or returned another type, and is then skipped.
void Vantor::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    if (setup_.svSolver || !result) return;
    auto* r = dynamic_cast<Result*>(result.get());
    if (!r) return;
    if (r->smallVariant && detector_) detector_->accumulate(shard, std::move(r->smallVariant));
    if (r->firstPass && firstPass_) firstPass_->accumulate(shard, std::move(r->firstPass));
}

// Either inner engine may be null, and Engine copes with that. In a solver run both are, and the
// flag tells the engine to do no work on the shard.
std::unique_ptr<Algo::Engine> Vantor::createEngine(AlgoContext* ctx) {
    std::unique_ptr<Algo::Engine> small, sv;
    if (!setup_.svSolver) {
        if (detector_ && !setup_.smallVariantOff) small = detector_->createEngine(ctx);
        if (firstPass_) sv = firstPass_->createEngine(ctx);
    }
    return std::make_unique<Engine>(ctx, this, std::move(small), std::move(sv), setup_.svSolver);
}

void Vantor::report(JobInfo& info) {
    if (helpMode()) return;
    info["output file size"].push_back(std::to_string((long)IOHandle::file_size(setup_.output.c_str())));
}

// ---- close ----

void Vantor::close() {
    if (helpMode() || (context && context->mode == MODE_NON_TRAVERSAL)) return;
    // Filled by closeFirstPass and needed by the later stages, by which time the first-pass object
    // is gone.
    int tumourIndex = -1;
    ZaduSVAlgoParam firstPassParam;
    const bool svWork = closeFirstPass(tumourIndex, firstPassParam);
    closeSmallVariantDetector();
    // A shard ends here: its calls and candidate files are partial results, to be joined by the
    // merge modes and completed by a solver run.
    if (context && context->mode == MODE_SHARDED) {
        temps_->finish();
        return;
    }
    if (setup_.svOff) {
        temps_->finish();
        return;
    }
    // Must precede mergeCalls, since it sets svVcf_. With the sharded and small-variant-only runs
    // already gone, either the first pass or the solver has supplied the candidates.
    if (svWork) runSvStages(tumourIndex, firstPassParam);
    mergeCalls();
    temps_->finish();
}

// Returns true when there are candidates for the later stages. The tumour index and the settings
// are copied out before the object is destroyed, and the file names are read after close, so that
// they are the ones the first pass finally used.
bool Vantor::closeFirstPass(int& tumourIndex, ZaduSVAlgoParam& firstPassParam) {
    if (firstPass_) {
        tumourIndex = firstPass_->tumorIndex();
        firstPassParam = firstPass_->getParam();
        firstPass_->close();
        dataPath_ = firstPass_->dataTempName();
        matePath_ = firstPass_->mateTempName();
        firstPass_.reset();
        return true;
    }
    if (setup_.svSolver) {
        // Built for its checks of the reference, the reads and the sample names, and for the
        // tumour index and read-flag masks. It is not opened: its sorters would write their
        // (empty) outputs over the joined candidate files this run reads.
        Riftcall check(context, name.c_str(), setup_.svParam, setup_.svNames);
        tumourIndex = check.tumorIndex();
        firstPassParam = check.getParam();
        return true;
    }
    return false;
}

void Vantor::closeSmallVariantDetector() {
    if (!detector_) return;
    detector_->close();
    // The path is asked for after close and before the reset, so the merge reads the finished
    // file. Letting the detector go here also frees it before the structural-variant stages start.
    smallVariantVcf_ = detector_->outputPath();
    detector_.reset();
}

void Vantor::runSvStages(int tumourIndex, const ZaduSVAlgoParam& firstPassParam) {
    std::vector<std::string> pileups;
    if (setup_.outputSvPileup) pileups = {"./sv_normal_pileup", "./sv_tumor_pileup"};
    svVcf_ = temps_->makeTemp(setup_.output + "_sv.vcf.gz", 7);
    // The stages remove the realignment's stem file themselves; it is registered for a failed run.
    const std::string mapBase = Algo::tempfile(context->tempdir, svVcf_ + "_map_tmp", 0);
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context->reference->getContigs(contigs, positions);
    DetectSVs(name, context->pool, dataPath_.c_str(), matePath_.c_str(), svVcf_.c_str(), setup_.svParam,
              setup_.svNames, setup_.svMapCmd, context->reference->getPath().c_str(), mapBase.c_str(), pileups,
              contigs, setup_.svDebug, context->reference, context->reads, tumourIndex, firstPassParam,
              context->tempdir);
    // Reached only when the stages returned normally. If they throw, this line is skipped and the
    // stem stays registered for clean-up.
    TempFiles::remove(mapBase);
}

void Vantor::mergeCalls() {
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context->reference->getContigs(contigs, positions);
    VantorCallMerge m;
    m.name = name;
    // A --pre_output of this run is a published output, held under its temporary name until the
    // run ends: the bytes are read there.
    m.smallVariantVcf = heldContentOf(smallVariantVcf_);
    m.svVcf = svVcf_;
    m.output = setup_.output;
    m.maskExt = setup_.svMaskExt;
    m.contigs = &contigs;
    m.coop = context->pool;
    const VantorCallMergeCounts n = mergeVantorCalls(m);
    std::fprintf(stderr, "%s: %ld small variants (%ld masked), %ld structural variants (%ld not passing)\n",
                 name.c_str(), n.smallVariants, n.masked, n.svs, n.svsDropped);
}

// ---- engine ----

Vantor::Engine::Engine(AlgoContext* ctx, Vantor* owner, std::unique_ptr<Algo::Engine> smallVariant,
                       std::unique_ptr<Algo::Engine> firstPass, bool solver)
    : Algo::Engine(ctx, owner),
      smallVariant_(std::move(smallVariant)),
      firstPass_(std::move(firstPass)),
      solver_(solver) {}

Vantor::Engine::~Engine() = default;

void Vantor::Engine::start() {
    if (solver_) {
        Algo::Engine::start();
        return;
    }
    // Starts from an empty interval, so that the first inner engine sets both ends and the second
    // can only widen it. Engines that want 900 to 2100 and 950 to 2300 give 900 to 2300, which
    // covers the margins of both.
    wantedStart = std::numeric_limits<Locus>::max();
    wantedEnd = 0;
    for (Algo::Engine* e : {smallVariant_.get(), firstPass_.get()}) {
        if (!e) continue;
        e->start();
        wantedStart = std::min(wantedStart, e->wantedStart);
        wantedEnd = std::max(wantedEnd, e->wantedEnd);
    }
    // With no inner engine the walker is asked for the shard only.
    if (!smallVariant_ && !firstPass_) Algo::Engine::start();
}

void Vantor::Engine::step(Locus from, Locus to) {
    if (solver_) {
        wantedStart = from;
        return;
    }
    // Begins at the end of the step and is pulled back by the engine that still needs the earliest
    // position. After a step from 1000 to 2000, wishes of 1800 and 1700 give 1700; taking the
    // larger would drop data the slower engine has yet to use.
    wantedStart = to;
    for (Algo::Engine* e : {smallVariant_.get(), firstPass_.get()}) {
        if (!e) continue;
        e->step(from, to);
        wantedStart = std::min(wantedStart, e->wantedStart);
    }
}

// Collects the parts of both engines. A part is kept only if it has the type its detector expects;
// otherwise the field stays null and accumulate passes over it. A solver run returns an empty
// result.
std::unique_ptr<Algo::Result> Vantor::Engine::stop() {
    auto r = std::make_unique<Vantor::Result>();
    if (solver_) return r;
    if (smallVariant_) {
        std::unique_ptr<Algo::Result> part = smallVariant_->stop();
        if (dynamic_cast<TnCallerAlgo::Result*>(part.get())) r->smallVariant = std::move(part);
    }
    if (firstPass_) {
        std::unique_ptr<Algo::Result> part = firstPass_->stop();
        if (dynamic_cast<Riftcall::Result*>(part.get())) r->firstPass = std::move(part);
    }
    return r;
}

namespace {
TemplateAlgoBuilder<Vantor> gVantor("Vantor", "Vantor");
}  // namespace
