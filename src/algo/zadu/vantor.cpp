/*
 * Reads the command-line segment of the Vantor algo into a setup and runs its small-variant part
 * through a DuoweftNovo detector. Parsing stores most options as text in a map, and they are
 * converted only after the loop, once the mode level has laid down its defaults. The positional
 * arguments and driver mode then decide which file receives which output. The constructor refuses
 * the run shapes it cannot carry out before it creates the detector, and the remaining methods
 * hand their work to that detector. In help mode there is no detector, which is why some of them
 * test for it.
 */
#include "algo/zadu/vantor.h"

#include <strings.h>

#include <cfloat>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "algo/zadu/duoweft2.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "readdata/vcf/vcf_cache.h"

namespace {

using DN = DuoweftNovoBase;

// Options that take no value.
const char* const kFlags[] = {"syn_mode", "trim_soft_clip", "ann_entropy", "output_sv_pileup", "sv_debug",
                              "merge",    "merge_sv_data",  "merge_sv_mate", "sv_solver",     "keep_tmp_output"};

// Looks the name up in a short table and returns null for an option without an entry. Such an
// option is still accepted on the command line, it just carries no help text.
const char* helpOf(const char* name) {
    static const char* const kHelp[][2] = {
        {"normal_sample", "Normal sample name"},
        {"tumor_sample", "Tumor sample name"},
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

// Builds the option table in a fixed order: the leading names, one option per threshold class and
// entry, then the trailing names. The parser reports a long option by its index in this table, and
// readVantorSegment turns that index back into a name.
std::vector<OptionSpec> buildSpecs() {
    static const char* const kLead[] = {
        "max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len", "init_min_read_support", "min_maq_sv",
        "sv_data_tmp_output", "sv_mate_tmp_output", "MinSVSize", "MaxSVSize", "MinMutLen", "MinReadSupport",
        "InitMinMutLen", "InitMinReadSupport", "gaptolinit", "svtype", "MinSVMatchedLen", "isize_margin",
        "MinReadPairSupport", "normal_sample", "tumor_sample", "min_map_qual", "syn_mode", "max_isize", "min_isize",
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
        // One name for each pair of class and entry, class by class. readThresholds runs over the
        // same pairs and builds the names with the same function, so every option listed here can
        // be found there.
        std::vector<std::string> names;
        for (int c = 0; c < DN::kSynClasses; ++c)
            for (int e = 0; e < DN::kSynEntries; ++e)
                names.push_back(DN::SynThresholds::optionName((DN::SynClass)c, (DN::SynEntry)e));
        return names;
    }();
    std::vector<OptionSpec> specs;
    auto row = [&](const char* name) {
        bool flag = false;
        for (const char* f : kFlags) flag = flag || std::strcmp(f, name) == 0;
        // Only dbsnp has a short form, the letter d, and the parser returns that letter for it.
        // All other options return 0 and are told apart by their table index. Names found in
        // kFlags take no argument, and every other name requires one.
        specs.push_back({name, flag ? no_argument : required_argument,
                         std::strcmp(name, "dbsnp") == 0 ? 'd' : (char)0, helpOf(name)});
    };
    for (const char* n : kLead) row(n);
    for (const std::string& n : kThresholds) row(n.c_str());
    for (const char* n : kTail) row(n);
    // A row with a null name ends the table, as getopt_long expects, so it has to stay last.
    specs.push_back({nullptr, 0, 0, nullptr});
    return specs;
}

std::string commandLineText(const AlgoContext* ctx, int argc, char** argv) {
    // The whole text is put in double quotes. A driver line of "driver -r ref.fa" with the
    // arguments Vantor and out.vcf gives "driver -r ref.fa --algo Vantor out.vcf". Without a
    // context the driver part is empty.
    std::string s = "\"" + (ctx ? ctx->cmdline : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) s += std::string(" ") + argv[i];
    return s + "\"";
}

// disable_detector / enable_detector: a comma-separated list of snv_indel and sv, any case.
void switchDetectors(VantorSetup& s, const std::string& name, const char* list, bool off) {
    // Items take effect in order and touch only the detector they name, so later options win:
    // disabling sv and then enabling it leaves it on. An unknown item ends the run with an error
    // instead of being skipped.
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
    // Both members are references, so the name and the map must outlive the reader. It looks
    // values up at each call and holds no copy of them.
    const std::string& name;
    const std::map<std::string, const char*>& values;

    const char* get(const char* opt) const {
        // Null means the option was not given, while an empty string means it was given without a
        // value, as flags are. Callers can therefore test the pointer alone to see whether an
        // option is present.
        auto it = values.find(opt);
        return it == values.end() ? nullptr : (it->second ? it->second : "");
    }
    bool has(const char* opt) const { return values.count(opt) != 0; }
    template <class T>
    void integer(const char* opt, T& field, int lo = 0, int hi = INT_MAX) const {
        // An absent option leaves the field as it was. That is what lets the defaults of the mode
        // level survive wherever the user said nothing.
        if (const char* v = get(opt)) field = (T)DN::readInt(name, opt, v, lo, hi);
    }
    template <class T>
    void real(const char* opt, T& field, double lo = 0, double hi = DBL_MAX) const {
        if (const char* v = get(opt)) field = (T)DN::readReal(name, opt, v, lo, hi);
    }
    void bit(const char* opt, uint8_t& flags, uint8_t b) const {
        // Sets or clears the one bit and leaves the others alone. With flags 5 and bit 4, a value
        // of 0 gives 1 and a value of 1 gives 5. An absent option returns early, because the
        // initial 0 would otherwise clear the bit.
        int v = 0;
        if (!has(opt)) return;
        integer(opt, v, 0, 1);
        flags = (uint8_t)((flags & ~b) | ((v & 1) ? b : 0));
    }
    void boolean(const char* opt, bool& field) const {
        // Goes through an integer so that the text is read with the limits 0 and 1. The early
        // return keeps the current setting, which may well be true, when the option is absent.
        int v = 0;
        if (!has(opt)) return;
        integer(opt, v, 0, 1);
        field = v != 0;
    }
    // An OptionRefused of a shared parser becomes a message starting with the algo's name.
    template <class F>
    void refusable(F&& f) const {
        // The shared parsers do not know which algo called them, so the name is put in front here.
        // Only OptionRefused is converted, and any other exception passes through unchanged.
        try {
            f();
        } catch (const OptionRefused& e) {
            throw std::invalid_argument(name + ": " + e.what());
        }
    }
};

void readThresholds(VantorSetup& s, const ValueReader& r) {
    // Called only when the mode level is above 0. Thresholds that were not given keep their
    // present value, and those given are read as non-negative numbers.
    for (int c = 0; c < DN::kSynClasses; ++c)
        for (int e = 0; e < DN::kSynEntries; ++e) {
            const std::string opt = DN::SynThresholds::optionName((DN::SynClass)c, (DN::SynEntry)e);
            if (const char* v = r.get(opt.c_str()))
                s.thresholds.set((DN::SynClass)c, (DN::SynEntry)e, DN::readReal(r.name, opt.c_str(), v, 0, DBL_MAX));
        }
}

// The options read from the map, in their fixed order.
void readSmallVariantOptions(VantorSetup& s, const AlgoContext* ctx, const ValueReader& r) {
    // The parameters already hold the mode level's settings here, so each option read below
    // overrides them. Because the order is fixed, the first bad value in this order is the one
    // reported, wherever it stood on the command line.
    DN::Param& p = s.param;
    if (const char* v = r.get("normal_sample")) s.names.normalSample = v;
    if (const char* v = r.get("tumor_sample")) s.names.tumorSample = v;
    if (r.has("min_map_qual")) {
        r.integer("min_map_qual", p.minMapQual, 0, 255);
        // The mapping quality limit also becomes the default for sv. A later min_maq_sv replaces
        // it: with min_map_qual 30 alone both limits are 30, and with min_maq_sv 10 added the sv
        // limit is 10 while the other stays 30.
        s.svMinMapQ = p.minMapQual;
    }
    int unused = 0;
    r.integer("MaxSVSize", unused);
    r.integer("MinSVSize", unused);
    if (r.has("ann_entropy")) p.annEntropy = true;
    r.integer("min_base_qual", p.minBaseQual, 0, 255);
    r.integer("min_base_qual_asm", p.minBaseQualAsm, 0, 255);
    if (const char* v = r.get("pcr_indel_model")) r.refusable([&] { p.pcrIndelModel = Duoweft2::parsePcrIndelModel(v); });
    r.boolean("phasing", p.phasing);
    r.integer("phmm_chunk_size", p.phmmChunkSize);
    r.integer("prune_factor", p.pruneFactor);
    r.integer("assemble_mode", p.assembleMode);
    r.integer("resample_depth", p.resampleDepth);
    r.integer("resample_read_len", p.resampleReadLen);
    r.integer("fg_min_base_qual", p.fgMinBaseQual, 0, 255);
    r.integer("fg_min_depth", p.fgMinDepth);
    r.integer("fg_min_indel_support", p.fgMinIndelSupport);
    r.real("fg_min_indel_ratio", p.fgMinIndelRatio, 0, 1);
    r.integer("fg_min_snp_support", p.fgMinSnpSupport);
    r.real("fg_min_snp_ratio", p.fgMinSnpRatio, 0, 1);
    r.integer("fg_min_scaffold_support", p.fgMinScaffoldSupport);
    r.integer("fg_max_haplotype", p.fgMaxHaplotype);
    r.boolean("fg_extend_softclip", p.fgExtendSoftclip);
    r.integer("fg_extend_softclip_thresh", p.fgExtendSoftclipThresh);
    if (const char* v = r.get("dbsnp")) {
        // An empty file name skips the contig check. Otherwise a file whose contigs do not fit the
        // reference is refused during option reading, before any detector exists.
        if (*v && !checkVcfContigs(ctx ? ctx->reference : nullptr, v, false))
            throw std::invalid_argument(r.name + ": Contigs in vcf " + v + " are not compatible with reference");
        s.names.dbsnp = v;
    }
    // The map keeps one value per option, so when cosmic or pon is repeated only the last file is
    // used.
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
    r.real("tumor_contamination_frac", p.tumorContaminationFrac, 0, 1);
    r.real("normal_contamination_frac", p.normalContaminationFrac, 0, 1);
    r.integer("contamination_downsample_mode", p.contaminationDownsampleMode);
    if (const char* v = r.get("kmer_sizes")) r.refusable([&] { Duoweft2::parseKmerSizes(v, p.kmerSizes); });
    // These three options share one flag byte, each owning its bit, so they can be set or cleared
    // independently of one another and of what the mode level left there.
    r.bit("no_mapq_cap", p.filterFlags, DN::NO_MAPQ_CAP);
    r.bit("ignore_normal_lod_loc", p.filterFlags, DN::IGNORE_NORMAL_LOD_LOC);
    r.bit("filter_str_contraction", p.filterFlags, DN::FILTER_STR_CONTRACTION);
    r.real("max_error_per_read", p.maxErrorPerRead);
    r.boolean("clip_by_minbq", p.clipByMinbq);
    r.real("filter_t_alt_frac", p.filterTAltFrac, 0, 1);
    r.real("min_normalLOD_active", p.minNormalLodActive);
    r.integer("max_normalAlt_active", p.maxNormalAltActive);
    r.real("max_fisher_pv_active", p.maxFisherPvActive, 0, 1);
    if (const char* v = r.get("area_info")) s.names.areaInfo = v;
    if (const char* v = r.get("bam_output")) s.names.bamOutput = v;
    if (r.has("trim_soft_clip")) p.clipSwitches |= DN::TRIM_SOFT_CLIP;
    for (const char* opt : {"max_locus_gap", "min_read_support", "max_seq_padding", "min_mut_len",
                            "init_min_read_support", "max_isize", "min_isize"})
        r.integer(opt, unused);
    // Must stay after min_map_qual, which writes the same field. Read earlier, the more specific
    // value would be overwritten.
    r.integer("min_maq_sv", s.svMinMapQ, 0, 255);
}

// The positional arguments and the run shape they and the mode make.
void readRunShape(VantorSetup& s, const AlgoContext* ctx, const std::string& name, int argc, char** argv, int first) {
    // Counts what is left after the options: the first item is the output, and more are allowed
    // only when merging, where they are the partial files. The merge mode must therefore be
    // settled before this runs.
    const int n = argc - first;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1 && s.mergeMode == VantorSetup::NO_MERGE) throw std::invalid_argument(name + ": extra argument after output");
    s.output = argv[first];
    // Without a context the run is treated as an ordinary traversal.
    const int mode = ctx ? ctx->mode : MODE_TRAVERSAL;
    if (s.mergeMode != VantorSetup::NO_MERGE) {
        if (mode != MODE_NON_TRAVERSAL)
            throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
        if (n < 2) throw std::invalid_argument(name + ": no partial files for merge");
        // Takes everything after the output in command-line order. A merge returns here, so none
        // of the small-variant file names below are set for it.
        s.partials.assign(argv + first + 1, argv + argc);
        return;
    }
    if (s.svSolver) {
        if (mode == MODE_SHARDED) throw std::invalid_argument(name + ": --sv_solver and sharded mode are exclusive");
        // The solver needs the small-variant file and both sv temporary files, so all three names
        // are required together. The positional output is left for its own result.
        if (s.preOutput.empty() || s.svDataTmpOutput.empty() || s.svMateTmpOutput.empty())
            throw std::invalid_argument(name + ": --sv_solver needs --pre_output, --sv_data_tmp_output and "
                                               "--sv_mate_tmp_output");
        s.smallVariantVcf = s.preOutput;
    } else if (mode == MODE_SHARDED) {
        if (!s.preOutput.empty()) throw std::invalid_argument(name + ": sharded mode doesn't need --pre_output\n");
        // A shard passes its sv evidence on through two temporary files, so both are required
        // unless sv is off. The positional output then holds the small variants, which is why a
        // separate pre_output is refused just above.
        if (!s.svOff && (s.svDataTmpOutput.empty() || s.svMateTmpOutput.empty()))
            throw std::invalid_argument(name + ": sharded mode needs --sv_data_tmp_output and --sv_mate_tmp_output");
        s.names.output = s.smallVariantVcf = s.output;
    } else if (s.svOff) {
        // With sv off there is no second stage, so small variants go straight to the final output
        // and a pre_output name has no effect.
        s.names.output = s.smallVariantVcf = s.output;
    } else {
        // With sv on, the positional output is kept free and the small variants go to pre_output,
        // which may be empty at this point.
        s.names.output = s.preOutput;
        s.smallVariantVcf = s.preOutput;
    }
    // Supplies a name when no small-variant output was set: an output of t.vcf gives
    // t.vcf_pre.vcf.gz. The suffix is added to the whole name and the old extension is not
    // removed.
    if (s.names.output.empty()) s.names.preOutputName = s.output + "_pre.vcf.gz";
}

}  // namespace

const OptionSpec* vantorOptionSpecs() {
    // Built once on the first call and kept for the life of the program, so the returned pointer
    // and the names in it stay valid for every OptionSet.
    static const std::vector<OptionSpec> specs = buildSpecs();
    return specs.data();
}

VantorSetup readVantorSegment(const AlgoContext* ctx, const std::string& name, int argc, char** argv,
                              const char* syndbgmode) {
    VantorSetup s;
    // Taken before parsing, because getopt-style parsing may reorder argv and the recorded line
    // should show the order that was typed.
    s.names.commandLine = commandLineText(ctx, argc, argv);
    OptionSet opts(vantorOptionSpecs());
    bool maskGiven = false;
    int li = -1;
    for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
        // The short form is identified by its letter, so its name is written out here and not
        // looked up through the index, which belongs to long options.
        if (c == 'd') {
            s.values["dbsnp"] = optarg;
            continue;
        }
        if (c != 0) throw std::invalid_argument(name + ": unknown option ");
        const std::string opt = opts.spec(li).name;
        if (opt == "sv_mask_ext") {
            s.svMaskExt = DN::readInt(name, "sv_mask_ext", optarg, 0, INT_MAX);
            // Remembers that the user chose the value, so that the reset after the mode level is
            // known leaves it alone.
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
        else if (opt == "read_flag_mask") s.param.readFlagMaskText = optarg;
        else if (opt == "disable_detector") switchDetectors(s, name, optarg, true);
        else if (opt == "enable_detector") switchDetectors(s, name, optarg, false);
        else s.values[opt] = optarg;
    }
    // Saved straight after the loop because optind is global and any later parse would change it.
    // It points at the first positional argument.
    const int first = optind;
    if (s.svOff && s.smallVariantOff)
        throw std::invalid_argument(name + ": sv and snv_indel detectors cannot be both disabled\n");
    if (s.svSolver && s.svOff) throw std::invalid_argument(name + ": --sv_solver needs the sv detector");
    const ValueReader r{name, s.values};
    // Calling given variants is small-variant work only, so it turns sv off whatever the detector
    // switches said. This has to happen before readRunShape, which picks the output files by that
    // switch.
    if (const char* v = r.get("given")) {
        s.svOff = true;
        s.names.given = v;
    }
    const int level = DN::synModeLevel(name, r.has("syn_mode"), syndbgmode);
    // Applied before the individual options are read. In the reverse order the level could
    // overwrite values that the user set explicitly.
    DN::applySynLevel(s.param, level);
    if (level > 0) readThresholds(s, r);
    readSmallVariantOptions(s, ctx, r);
    // The built-in mask range holds only at level 4, and at other levels it drops to 0. An
    // explicit sv_mask_ext of 500 stays 500 at any level.
    if (!maskGiven && level != 4) s.svMaskExt = 0;
    // Comes last because it depends on the merge mode, the solver switch, the sv switch and the
    // temporary file names, all of which are final only now.
    readRunShape(s, ctx, name, argc, argv, first);
    return s;
}

Vantor::Vantor(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Help prints the usage and returns without reading the arguments, so a missing output file is
    // no error here. detector_ stays null, and open, close and report have to cope with that.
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
    // The refusals run from here to the creation of the detector, so a refused run creates no
    // detector at all. What remains is an unsharded small-variant run with sv switched off.
    if (setup_.mergeMode != VantorSetup::NO_MERGE)
        throw std::invalid_argument(name + ": merging partial files is not available yet");
    if (setup_.svSolver) throw std::invalid_argument(name + ": --sv_solver is not available yet");
    // Options whose work is not built yet are refused rather than ignored: a run would otherwise
    // look complete without what was asked for.
    if (!setup_.names.given.empty()) throw std::invalid_argument(name + ": --given is not available yet");
    if (!setup_.svOff)
        throw std::invalid_argument(name + ": the sv detector is not available yet; run with --disable_detector sv");
    if (ctx && ctx->mode == MODE_SHARDED)
        throw std::invalid_argument(name + ": sharded runs are not available yet");
    detector_ = std::make_unique<DuoweftNovo>(ctx, name, setup_.param, setup_.thresholds, setup_.names);
    // The detector's files are this algo's: the driver checks and publishes them by these lists.
    detector_->checkOutputKinds();
    // Copied only after the detector is complete and its output kinds are checked. The lists are
    // copies, so files the detector added to its own lists later would not appear here.
    outputs = detector_->outputs;
    inputs = detector_->inputs;
}

// Defaulted in this file because destroying the owned detector needs its complete type.
Vantor::~Vantor() = default;

void Vantor::open() {
    // Without a detector, as in help mode, the base class does the opening. Otherwise only the
    // detector is opened and the base version is not called.
    if (!detector_) {
        Algo::open();
        return;
    }
    detector_->open();
}

void Vantor::close() {
    if (detector_) detector_->close();
}

void Vantor::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    // Needs a detector, so it must not be called in help mode. Ownership of the result moves on to
    // the detector, which also created the engines.
    detector_->accumulate(shard, std::move(result));
}

std::unique_ptr<Algo::Engine> Vantor::createEngine(AlgoContext* ctx) { return detector_->createEngine(ctx); }

void Vantor::report(JobInfo& info) {
    if (detector_) detector_->report(info);
}

namespace {
// An object at namespace scope, so its constructor runs during program start-up without a call
// from anywhere else. It ties the name to the class.
TemplateAlgoBuilder<Vantor> gVantor("Vantor", "Vantor");
}  // namespace
