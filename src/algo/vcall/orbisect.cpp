// Orbisect: registration, its option segment and the settings derived from it. Everything else
// is the shared haplotype-caller machinery of weftcall*.cpp.
#include "algo/vcall/orbisect.h"

#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "base/numbers.h"
#include "base/options.h"

namespace {

const OptionSpec kOrbisectOptions[] = {
    {"annotation", required_argument, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", required_argument, 'd', "dbSNP file"},
    {"var_type", required_argument, 0,
     "Variant types to call: comma separated list of\nsnp, indel or bnd (default: snp,indel)"},
    {"call_conf", required_argument, 0, "Call confidence level (default: 30)"},
    {"emit_conf", required_argument, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", required_argument, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
    {"filter_chimeric_reads", required_argument, 0, "Filter out chimeric reads during genotyping"},
    {"genotype_model", required_argument, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"given", required_argument, 0, "Call only the variants given in a vcf file"},
    {"gq_bands", required_argument, 0, "GQ band thresholds (default: 1-60,60-99/10,99)"},
    {"indel_heterozygosity", required_argument, 0, nullptr},
    {"kmer_sizes", required_argument, 0, nullptr},
    {"kmer_missing_rate", required_argument, 0, nullptr},
    {"merge", no_argument, 0, nullptr},
    {"max_alt_alleles", required_argument, 0, nullptr},
    {"min_base_qual", required_argument, 0, "Minimum base quality to consider (default: 10)"},
    {"min_map_qual", required_argument, 0, nullptr},
    {"pcr_indel_model", required_argument, 0,
     "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)"},
    {"phasing", required_argument, 0,
     "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)"},
    {"phmm_chunk_size", required_argument, 0, nullptr},
    {"phmm_param", required_argument, 0, nullptr},
    {"ploidy", required_argument, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", required_argument, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", required_argument, 0, nullptr},
    {"snp_heterozygosity", required_argument, 0, nullptr},
    {"sample", required_argument, 0, nullptr},
    {"trim_adaptor", no_argument, 0, "Trim off adaptor bases"},
    {"trim_soft_clip", no_argument, 0, "Trim off soft-clipped bases"},
    {"trim_str_errors", required_argument, 0, nullptr},
    {"assemble_mode", required_argument, 0, nullptr},
    {"assemble_qlen", required_argument, 0, nullptr},
    {"resample_depth", required_argument, 0, nullptr},
    {"resample_read_len", required_argument, 0, nullptr},
    {"fg_min_base_qual", required_argument, 0, nullptr},
    {"fg_min_depth", required_argument, 0, nullptr},
    {"fg_min_indel_support", required_argument, 0, nullptr},
    {"fg_min_indel_ratio", required_argument, 0, nullptr},
    {"fg_min_snp_support", required_argument, 0, nullptr},
    {"fg_min_snp_ratio", required_argument, 0, nullptr},
    {"fg_min_scaffold_support", required_argument, 0, nullptr},
    {"fg_max_haplotype", required_argument, 0, nullptr},
    {"fg_extend_softclip", required_argument, 0, nullptr},
    {"fg_extend_softclip_thresh", required_argument, 0, nullptr},
    {"bam_output", required_argument, 0, nullptr},
    {"max_region_size", required_argument, 0, nullptr},
    {"expect_dcov_MK", required_argument, 0, nullptr},
    {"output_assemble_metric", no_argument, 0, nullptr},
    {"clean_nocall_base", required_argument, 0, nullptr},
    {"min_base_qual_asm", required_argument, 0, nullptr},
    {"read_flag_mask", required_argument, 0, nullptr},
    {"coalign_hap", required_argument, 0, nullptr},
    // Replaced by the model's words before the options are read.
    {"model", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

// The default assembler choice: the multi-k-mer assembler on top of mode 0 (local assembly, no
// switch by depth).
constexpr int kDefaultAssembleMode = 8;

TemplateAlgoBuilder<Orbisect> orbisectBuilder("Orbisect", "Orbisect");

}  // namespace

int Orbisect::parseVarType(const char* text, std::string* bad) {
    if (!strcasecmp(text, "all")) return 11;
    int mask = 0;
    const char* p = text;
    for (;;) {
        const char* c = std::strchr(p, ',');
        const std::string w(p, c ? (size_t)(c - p) : std::strlen(p));
        if (!strcasecmp(w.c_str(), "snp")) {
            mask |= 1;
        } else if (!strcasecmp(w.c_str(), "indel")) {
            mask |= 2;
        } else if (!strcasecmp(w.c_str(), "bnd")) {
            mask |= 8;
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
        o.options = kOrbisectOptions;
        o.defaults.clipFlags = 0;
        o.defaults.assemblerMinBaseQual = 6;
        o.defaults.filterChimericReads = -1;
        o.defaults.assembleMode = INT_MIN;  // not given: the default choice
        o.phaseEveryMode = true;
        o.modelOptions = modelAllowList();
        o.ownOption = [](Weftcall& a, const char* opt, const char* v) {
            Param& P = a.param;
            auto is = [&](const char* n) { return std::strcmp(opt, n) == 0; };
            auto num = [&] { return optionInt<int32_t>(a.name, opt, v); };
            auto byte = [&](const char* what) {
                const int32_t x = num();
                if ((uint32_t)x > 255u) throw std::invalid_argument(a.name + ": invalid " + what + " " + v);
                return x;
            };
            if (is("var_type")) {
                std::string bad;
                const int m = parseVarType(v, &bad);
                if (m < 0) throw std::invalid_argument(a.name + ": unknown variant type " + bad);
                a.varType = m;
            } else if (is("filter_chimeric_reads")) {
                P.filterChimericReads = num();
            } else if (is("min_base_qual")) {
                P.minBaseQual = byte("min_base_qual");
            } else if (is("min_base_qual_asm")) {
                P.assemblerMinBaseQual = byte("min_base_qual_asm");
            } else if (is("trim_adaptor")) {
                P.clipFlags |= 2;
            } else if (is("trim_str_errors")) {
                P.trimStrErrors = num();
            } else {
                return false;
            }
            return true;
        };
        o.finishOptions = [](Weftcall& a) {
            Param& P = a.param;
            if (P.filterChimericReads < 0) P.filterChimericReads = (a.varType & 8) ? 0 : 1;
            P.refconfFlagMask = P.filterChimericReads ? 0x10000 : 0;
            if (P.assembleMode == INT_MIN) P.assembleMode = kDefaultAssembleMode;
        };
        return o;
    }();
    return f;
}

Orbisect::Orbisect(AlgoContext* ctx, int argc, char** argv) : Weftcall(ctx, argc, argv, orbisectFlavour()) {}
