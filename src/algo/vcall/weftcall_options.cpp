// The option collections of the assembly callers: Weftcall, Orbisect and the callers built on
// their machinery take them bound to their Weftcall::Param.
#include <strings.h>

#include <string>

#include "algo/allele_count.h"
#include "algo/vcall/weftcall.h"
#include "readdata/reads/read_filter.h"

namespace {

using Param = Weftcall::Param;
using Rows = OptionCollection<Param>;

// Base and mapping qualities are bytes.
constexpr long long kByteMin = 0, kByteMax = 255;

}  // namespace

// Maps command-line options onto the fields that steer region finding, assembly, genotyping and
// read filtering. A row holds a name, a value type, an optional help text, a setter and, where
// needed, a range, and the setter writes straight into the object the collection is bound to.
// Setters throw OptionRefused for text they cannot accept. The collections are static and built on
// first use, so callers share them by reference. Engines copy the parameters when they are
// constructed, so options have to be applied before that.
const OptionCollection<Weftcall::Param>& Weftcall::assemblyOptions() {
    // The rows starting with fg_ fill the nested featureGraph settings, which the feature-graph
    // assembler receives by pointer. The softclip extension is switched on by the value 1 alone,
    // so 2 leaves it off. In assemble_qlen the sign matters: 0 assembles without the pool, and a
    // negative value sizes the queue by the number of workers.
    static const Rows rows = {
        {"kmer_sizes", OptionType::TEXT, nullptr,
         [](Param& p, const OptionValue& v) {
             // The refusal quotes the list without a leading '+', so "+abc" is reported as "abc".
             if (!parseKmerSizes(p.kmerSizes, v.text))
                 throw OptionRefused(std::string("kmer size list ") + (*v.text == '+' ? v.text + 1 : v.text));
         }},
        // Its range (0 to 1, both excluded) is checked once every option is read.
        {"kmer_missing_rate", OptionType::REAL, nullptr,
         [](Param& p, const OptionValue& v) { p.kmerMissingRate = v.real; }},
        {"prune_factor", OptionType::INT, "Pruning factor in the kmer graph (default: 2)",
         [](Param& p, const OptionValue& v) { p.pruneFactor = (int)v.integer; }},
        // Checked once every option is read, after a flavour had its say on the default.
        {"assemble_mode", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.assembleMode = (int)v.integer; }},
        {"assemble_qlen", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.assembleQueueLength = (int)v.integer; }},
        {"resample_depth", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.resampleDepth = (int)v.integer; }},
        {"resample_read_len", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.resampleReadLength = (int)v.integer; }},
        {"max_region_size", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.maxRegionSize = (int)v.integer; }},
        {"expect_dcov_MK", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.expectDcovMK = (int)v.integer; }},
        {"fg_min_base_qual", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.minBaseQual = (int)v.integer; }, kByteMin, kByteMax},
        {"fg_min_depth", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.minDepth = (int)v.integer; }},
        {"fg_min_indel_support", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.minIndelSupport = (int)v.integer; }},
        {"fg_min_indel_ratio", OptionType::REAL, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.minIndelRatio = v.real; }},
        {"fg_min_snp_support", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.minSnpSupport = (int)v.integer; }},
        {"fg_min_snp_ratio", OptionType::REAL, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.minSnpRatio = v.real; }},
        {"fg_min_scaffold_support", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.minScaffoldSupport = (int)v.integer; }},
        {"fg_max_haplotype", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.maxHaplotype = (int)v.integer; }},
        {"fg_extend_softclip", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.extendSoftclip = v.integer == 1; }},
        {"fg_extend_softclip_thresh", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.featureGraph.extendSoftclipThresh = (int)v.integer; }},
    };
    return rows;
}

const OptionCollection<Weftcall::Param>& Weftcall::hapGenotypingOptions(Phasing phasing) {
    // Builds the same rows with a different help text for phasing, so both variants keep identical
    // names, setters and ranges. A new option added here appears in both.
    auto make = [](const char* phasingHelp) {
        return Rows{
            {"ploidy", OptionType::INT, "Sample ploidy (default: 2)",
             [](Param& p, const OptionValue& v) {
                 // The genotype models keep their rows up to this many copies.
                 if (v.integer > kMaxModelPloidy)
                     throw OptionRefused(std::string("invalid ploidy ") + v.text + " (at most " +
                                         std::to_string(kMaxModelPloidy) + ")");
                 p.ploidy = (int)v.integer;
             },
             1, INT32_MAX},
            // 0: derived from the ploidy.
            {"max_alt_alleles", OptionType::INT, nullptr,
             [](Param& p, const OptionValue& v) { p.maxAltAlleles = (int)v.integer; }, 0, INT32_MAX},
            {"phasing", OptionType::INT, phasingHelp,
             [](Param& p, const OptionValue& v) { p.phasing = (int)v.integer; }},
            {"pcr_indel_model", OptionType::TEXT,
             "PCR indel error model: none, hostile, aggressive,\nor conservative (default: conservative)",
             [](Param& p, const OptionValue& v) {
                 // The position in this list is the stored value, so NONE is 0 and CONSERVATIVE is
                 // 3. Reordering the names would silently change the chosen model.
                 static const char* const kModels[] = {"NONE", "HOSTILE", "AGGRESSIVE", "CONSERVATIVE"};
                 for (int m = 0; m < 4; ++m) {
                     // Case is ignored, so "Aggressive" matches the third entry and stores 2.
                     if (strcasecmp(v.text, kModels[m]) == 0) {
                         p.pcrIndelModel = m;
                         return;
                     }
                 }
                 // Reached only when no name matched, and pcrIndelModel then keeps its earlier
                 // value.
                 throw OptionRefused(std::string("invalid PCR indel model ") + v.text);
             }},
            {"phmm_chunk_size", OptionType::INT, nullptr,
             [](Param& p, const OptionValue& v) { p.phmmChunkSize = (int)v.integer; }},
            // Repeats add to the list; the items are checked when the model is built.
            {"phmm_param", OptionType::TEXT, nullptr,
             [](Param& p, const OptionValue& v) {
                 // Joins repeats with commas: "a=1" followed by "b=2" gives "a=1,b=2". The first
                 // item gets no leading comma.
                 if (!p.phmmParam.empty()) p.phmmParam += ',';
                 p.phmmParam += v.text;
             }},
            {"refconf_margin", OptionType::INT, nullptr,
             [](Param& p, const OptionValue& v) { p.refconfMargin = (int)v.integer; }},
            {"coalign_hap", OptionType::INT, nullptr,
             [](Param& p, const OptionValue& v) { p.coalignHap = v.integer != 0; }},
        };
    };
    // Both variants are built on the first call, whichever one is asked for, and live until the
    // program ends, so the returned reference stays good.
    static const Rows gvcfOnly =
        make("Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)");
    static const Rows everyMode =
        make("Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid samples)");
    // Any value other than GVCF_ONLY gets the general text.
    return phasing == Phasing::GVCF_ONLY ? gvcfOnly : everyMode;
}

const OptionCollection<Weftcall::Param>& Weftcall::readFilterOptions() {
    // The byte ranges matter beyond the help text: submitRegion narrows minBaseQual to uint8_t,
    // where 256 would turn into 0. trim_soft_clip sets a single bit and leaves the other clip
    // flags alone. clean_nocall_base also raises the multi-k-mer assembler's no-call activity
    // threshold from 0 to 90.
    static const Rows rows = {
        {"min_base_qual", OptionType::INT, "Minimum base quality to consider (default: 10)",
         [](Param& p, const OptionValue& v) { p.minBaseQual = (int)v.integer; }, kByteMin, kByteMax},
        {"min_map_qual", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.minMapQual = (int)v.integer; }, kByteMin, kByteMax},
        {"read_flag_mask", OptionType::TEXT, nullptr,
         [](Param& p, const OptionValue& v) {
             // The current mask goes in and the new one replaces it, so a repeated option starts
             // from the earlier result and not from the default.
             p.readFlagMask = parseReadFlagMask(p.readFlagMask, v.text, p.readFlagFixed);
         }},
        {"trim_soft_clip", OptionType::FLAG, "Trim off soft-clipped bases",
         [](Param& p, const OptionValue&) { p.clipFlags |= Param::kTrimSoftClip; }},
        {"clean_nocall_base", OptionType::INT, nullptr,
         [](Param& p, const OptionValue& v) { p.cleanNocallBase = v.integer != 0; }},
    };
    return rows;
}

// Bound to the caller itself and not to its Param, because bamOutput is a member of Weftcall. The
// metric switch lives in the parameters and is reached through a.param.
const OptionCollection<Weftcall>& Weftcall::hapOutputOptions() {
    // The metric flag makes assembly tasks count haplotypes and unmatched reads, but only in
    // regions where the local assembler runs.
    static const OptionCollection<Weftcall> rows = {
        {"bam_output", OptionType::TEXT, nullptr, [](Weftcall& a, const OptionValue& v) { a.bamOutput = v.text; }},
        {"output_assemble_metric", OptionType::FLAG, nullptr,
         [](Weftcall& a, const OptionValue&) { a.param.outputAssembleMetric = true; }},
    };
    return rows;
}
