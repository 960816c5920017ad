// Orbisect: registration, its option segment and the settings derived from it. Everything else
// is the shared haplotype-caller machinery of weftcall*.cpp.
#include "algo/vcall/orbisect.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/options.h"

namespace {

// Orbisect's own rows, beside the collections of the assembly callers.
const OptionCollection<Weftcall> kOrbisectOwnOptions = {
    {"var_type", OptionType::TEXT,
     "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)",
     [](Weftcall& a, const OptionValue& v) {
         std::string bad;
         const int m = Orbisect::parseVarType(v.text, &bad);
         if (m < 0) throw OptionRefused("unknown variant type " + bad);
         a.setVariantTypes(m);
     }},
    // Negative (the default): on unless breakends are called.
    {"filter_chimeric_reads", OptionType::INT, "Filter out chimeric reads during genotyping",
     [](Weftcall& a, const OptionValue& v) { a.param.filterChimericReads = (int)v.integer; }},
    {"min_base_qual_asm", OptionType::INT, nullptr,
     [](Weftcall& a, const OptionValue& v) { a.param.assemblerMinBaseQual = (int)v.integer; }, 0, 255},
    {"trim_adaptor", OptionType::FLAG, "Trim off adaptor bases",
     [](Weftcall& a, const OptionValue&) { a.param.clipFlags |= Weftcall::Param::kTrimAdaptor; }},
    {"trim_str_errors", OptionType::INT, nullptr,
     [](Weftcall& a, const OptionValue& v) { a.param.trimStrErrors = (int)v.integer; }},
};

// The default assembler choice: the multi-k-mer assembler on top of mode 0 (local assembly, no
// switch by depth).
constexpr int kDefaultAssembleMode = 8;

TemplateAlgoBuilder<Orbisect> orbisectBuilder("Orbisect", "Orbisect");

}  // namespace

int Orbisect::parseVarType(const char* text, std::string* bad) {
    if (!strcasecmp(text, "all")) return kSnpVariants | kIndelVariants | kBreakendVariants;
    int mask = 0;
    const char* p = text;
    for (;;) {
        const char* c = std::strchr(p, ',');
        const std::string w(p, c ? (size_t)(c - p) : std::strlen(p));
        if (!strcasecmp(w.c_str(), "snp")) {
            mask |= kSnpVariants;
        } else if (!strcasecmp(w.c_str(), "indel")) {
            mask |= kIndelVariants;
        } else if (!strcasecmp(w.c_str(), "bnd")) {
            mask |= kBreakendVariants;
        } else {
            if (bad) *bad = w;
            return -1;
        }
        if (!c) break;
        p = c + 1;
    }
    return mask;
}

const std::set<std::string>& Orbisect::modelAllowList() {
    // Values that tune the calling. Paths (dbsnp, given, bam_output), merge mode, the model
    // itself, the sample choice and flag words without a value are left to the command line.
    static const std::set<std::string> s = {
        "annotation",        "call_conf",           "emit_conf",
        "emit_mode",         "genotype_model",      "gq_bands",
        "snp_heterozygosity", "indel_heterozygosity", "var_type",
        "filter_chimeric_reads", "kmer_sizes",      "kmer_missing_rate",
        "max_alt_alleles",   "min_base_qual",       "min_map_qual",
        "pcr_indel_model",   "phasing",             "phmm_chunk_size",
        "phmm_param",        "ploidy",              "prune_factor",
        "refconf_margin",    "trim_str_errors",     "assemble_mode",
        "resample_depth",    "resample_read_len",   "fg_min_base_qual",
        "fg_min_depth",      "fg_min_indel_support", "fg_min_indel_ratio",
        "fg_min_snp_support", "fg_min_snp_ratio",   "fg_min_scaffold_support",
        "fg_max_haplotype",  "fg_extend_softclip",  "fg_extend_softclip_thresh",
        "max_region_size",   "expect_dcov_MK",      "clean_nocall_base",
        "min_base_qual_asm", "read_flag_mask",      "coalign_hap",
    };
    return s;
}

const Weftcall::Flavour& Orbisect::orbisectFlavour() {
    static const Flavour f = [] {
        Flavour o;
        o.defaults.clipFlags = 0;
        // The assemblers' floor is its own setting (min_base_qual_asm), not min_base_qual's.
        o.defaults.assemblerMinBaseQual = 6;
        o.defaults.filterChimericReads = -1;
        o.defaults.assembleMode = INT_MIN;  // not given: the default choice
        o.phasing = Phasing::EVERY_MODE;
        o.modelOptions = modelAllowList();
        o.ownOptions = &kOrbisectOwnOptions;
        o.usageLead = {"annotation", "dbsnp", "var_type"};
        o.finishOptions = [](Weftcall& a) {
            Param& P = a.param;
            if (P.filterChimericReads < 0) P.filterChimericReads = (a.settings().variantTypes & kBreakendVariants) ? 0 : 1;
            P.refconfFlagMask = P.filterChimericReads ? (int)READ_FLAG_BAD_MATE : 0;
            if (P.assembleMode == INT_MIN) P.assembleMode = kDefaultAssembleMode;
        };
        return o;
    }();
    return f;
}

Orbisect::Orbisect(AlgoContext* ctx, int argc, char** argv) : Weftcall(ctx, argc, argv, orbisectFlavour()) {}
