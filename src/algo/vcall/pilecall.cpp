// Pilecall: registration, options and the objects shared by every engine.
#include "algo/vcall/pilecall.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <strings.h>

#include "base/err_fmt.h"
#include "base/options.h"
#include "readdata/reads/read_filter.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Pilecall's own rows, beside the collections of the callers.
const OptionCollection<Pilecall> kPilecallOwnOptions = {
    {"var_type", OptionType::TEXT, "Variant type to call: snp, indel or both (default: snp)",
     [](Pilecall& a, const OptionValue& v) {
         // The result is a bit mask, 1 for SNPs and 2 for indels, so both is 1 | 2 = 3 and the
         // engine can test each bit alone.
         if (!strcasecmp(v.text, "SNP"))
             a.param.varType = 1;
         else if (!strcasecmp(v.text, "INDEL"))
             a.param.varType = 2;
         else if (!strcasecmp(v.text, "BOTH") || !strcasecmp(v.text, "ALL"))
             a.param.varType = 3;
         else
             throw OptionRefused(std::string("unknown variant type ") + v.text);
     }},
    {"min_base_qual", OptionType::TEXT, "Minimum base quality to consider (default: 17)",
     [](Pilecall& a, const OptionValue& v) {
         long long q;
         if (!parseWholeInt(v.text, 0, 255, &q)) throw OptionRefused(std::string("invalid min_base_qual ") + v.text);
         a.param.minBaseQual = (int)q;
     }},
    {"ploidy", OptionType::TEXT, "Sample ploidy (default: 2)",
     [](Pilecall& a, const OptionValue& v) {
         long long p;
         // The upper bound keeps the later casts to int lossless, while a number that is merely
         // too large still parses and gets the more precise messages below.
         if (!parseWholeInt(v.text, 1, INT32_MAX, &p)) throw OptionRefused(std::string("invalid ploidy ") + v.text);
         // The genotype models stop at kMaxModelPloidy copies, and the table of a larger
         // ploidy would be gigabytes per run and per window.
         if (p > kMaxModelPloidy)
             throw OptionRefused(std::string("invalid ploidy ") + v.text + " (at most " +
                                 std::to_string(kMaxModelPloidy) + ")");
         // Depends on the machine: the same ploidy can pass on one host and be refused on another
         // with less memory.
         if (BaseLikelihoodTable::tableBytes((int)p) > Pilecall::tableByteLimit())
             throw OptionRefused(std::string("invalid ploidy ") + v.text +
                                 ": its likelihood table would not fit in memory");
         a.param.ploidy = (int)p;
     }},
    {"read_flag_mask", OptionType::TEXT, nullptr,
     [](Pilecall& a, const OptionValue& v) {
         Pilecall::Param& P = a.param;
         // The current mask goes in with the text, so a repeated option starts from the result of
         // the one before.
         P.readFlagMask = parseReadFlagMask(P.readFlagMask, v.text, P.readFlagFixed);
     }},
};

// The usage lists the options in this order.
const std::vector<std::string> kPilecallUsageOrder = {"annotation",     "dbsnp",         "var_type", "call_conf",
                                                      "emit_conf",      "emit_mode",     "genotype_model",
                                                      "min_base_qual", "ploidy",        "given"};

// Nothing refers to this object by name; its construction during static initialization does the
// work.
TemplateAlgoBuilder<Pilecall> pilecallBuilder("Pilecall", "Pilecall");

}  // namespace

const Allele* findAllele(const Allele* first, const Allele* last, const Allele& a) {
    for (; first != last; ++first)
        if (*first == a) return first;
    return last;
}

uint64_t Pilecall::tableByteLimit() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    // sysconf gives -1 for a value it cannot determine; the limit is then lifted rather than
    // refusing every ploidy.
    if (pages <= 0 || size <= 0) return UINT64_MAX;
    // Half of the physical memory: 4194304 pages of 4096 bytes are 16 GiB, so the limit is 8 GiB.
    // Widening before the product avoids overflow where long has 32 bits.
    return (uint64_t)pages * (uint64_t)size / 2;
}

Pilecall::Pilecall(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    setCommandLine(argc, argv);
    OptionSet opts;
    opts.take(annotationOptions(), *this)
        .take(genotypingOptions(EmitModes::NO_GVCF), *this)
        .take(givenOptions(), *this)
        .take(sampleOptions(), *this)
        .take(outputOptions(), *this)
        .take(kPilecallOwnOptions, *this);
    // Help needs only the collected option rows, so it returns before anything is parsed or any
    // input is required.
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name, kReadsCallerSynopsis, kPilecallUsageOrder);
        return;
    }
    auto fail = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    // Receives argc and argv by address and may change them, so it has to run before parseAll and
    // the positional arguments read them.
    applyModelOption(&argc, &argv);
    const int first = opts.parseAll(name, argc, argv);
    const OptionChoices& chosen = optionChoices();
    // Counts what follows the options: with argc 7 and first 6, n is 1, the output file alone.
    const int n = argc - first;
    if (n < 1) fail("missing output file");
    if (n > 1 && !chosen.merge) fail("extra argument after output");
    setOutput(argv[first]);

    // Merging returns before the context checks, so it works without a reference or reads; the
    // arguments after the output are its inputs.
    if (chosen.merge) {
        setupMerge(argv + first + 1, argv + argc);
        return;
    }

    // A null context counts as both inputs missing. With a reference but no reads, control passes
    // on to the next check.
    if (!ctx || !ctx->reference)
        throw std::invalid_argument(ctx && ctx->reads ? err_fmt("%s: Missing reference", name.c_str())
                                                      : err_fmt("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    if (param.varType < 1 || param.varType > 3) fail("invalid variant type");
    mutableSettings().variantTypes = param.varType;
    if (!chosen.givenPath.empty()) openGiven(chosen.givenPath);
    if (!chosen.samples.empty()) selectSamples(chosen.samples);
    applyAnnotationOption();
    // Built last, from the parsed settings. Engines keep plain pointers to both objects, so this
    // algo must outlive them.
    pairHmm = std::make_unique<PairHMM>(45, 10);
    table.init(param.ploidy, param.minBaseQual);
}

Pilecall::~Pilecall() = default;

