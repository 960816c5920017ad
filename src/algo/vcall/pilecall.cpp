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

const OptionSpec kPilecallOptions[] = {
    {"annotation", required_argument, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", required_argument, 'd', "dbSNP file"},
    {"var_type", required_argument, 0, "Variant type to call: snp, indel or both (default: snp)"},
    {"call_conf", required_argument, 0, "Call confidence level (default: 30)"},
    {"emit_conf", required_argument, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", required_argument, 0, "Emit mode: variant, confident or all (default: variant)"},
    {"genotype_model", required_argument, 0, "Genotype model: coalescent or multinomial (default: coalescent)"},
    {"min_base_qual", required_argument, 0, "Minimum base quality to consider (default: 17)"},
    {"ploidy", required_argument, 0, "Sample ploidy (default: 2)"},
    {"given", required_argument, 0, "Call only the variants given in a vcf file"},
    {"merge", no_argument, 0, nullptr},
    {"read_flag_mask", required_argument, 0, nullptr},
    {"sample", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Pilecall> pilecallBuilder("Pilecall", "Pilecall");

}  // namespace

const Allele* findAllele(const Allele* first, const Allele* last, const Allele& a) {
    for (; first != last; ++first)
        if (*first == a) return first;
    return last;
}

uint64_t Pilecall::tableByteLimit() {
    const long pages = sysconf(_SC_PHYS_PAGES), size = sysconf(_SC_PAGESIZE);
    if (pages <= 0 || size <= 0) return UINT64_MAX;
    return (uint64_t)pages * (uint64_t)size / 2;
}

Pilecall::Pilecall(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    setCommandLine(argc, argv);
    OptionSet opts(kPilecallOptions);
    if (helpMode()) {
        addMode(MODE_HELP);
        std::fprintf(stderr,
                     "Usage for %s:\n  driver -i input.bam -r reference.fasta [driver_options] \\\n"
                     "         --algo %s [algo_options] output.vcf[.gz]\n\n",
                     name.c_str(), name.c_str());
        opts.printUsage(stderr, "Options for %s:\n", name.c_str());
        return;
    }
    auto fail = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    applyModelOption(&argc, &argv);
    std::string givenPath;
    std::vector<std::string> sampleList;
    bool mergeMode = false;
    int li = -1;
    for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
        if (c != 0 && c != 'd') fail("unknown option");
        const char* opt = c == 'd' ? "dbsnp" : opts.spec(li).name;
        const char* v = optarg;
        if (!std::strcmp(opt, "var_type")) {
            if (!strcasecmp(v, "SNP"))
                param.varType = 1;
            else if (!strcasecmp(v, "INDEL"))
                param.varType = 2;
            else if (!strcasecmp(v, "BOTH") || !strcasecmp(v, "ALL"))
                param.varType = 3;
            else
                fail(std::string("unknown variant type ") + v);
        } else if (!std::strcmp(opt, "emit_mode")) {
            // This caller writes no gVCF: "gvcf" is as unknown as any other word.
            if (!strcasecmp(v, "variant"))
                mutableSettings().emitMode = EMIT_VARIANT;
            else if (!strcasecmp(v, "confident"))
                mutableSettings().emitMode = EMIT_CONFIDENT;
            else if (!strcasecmp(v, "all"))
                mutableSettings().emitMode = EMIT_ALL;
            else
                fail(std::string("unknown emit mode ") + v);
        } else if (!std::strcmp(opt, "min_base_qual")) {
            long long q;
            if (!parseWholeInt(v, 0, 255, &q)) fail(std::string("invalid min_base_qual ") + v);
            param.minBaseQual = (int)q;
        } else if (!std::strcmp(opt, "ploidy")) {
            long long p;
            if (!parseWholeInt(v, 1, INT32_MAX, &p)) fail(std::string("invalid ploidy ") + v);
            // The genotype models stop at kMaxModelPloidy copies, and the table of a larger
            // ploidy would be gigabytes per run and per window.
            if (p > kMaxModelPloidy)
                fail(std::string("invalid ploidy ") + v + " (at most " + std::to_string(kMaxModelPloidy) + ")");
            if (BaseLikelihoodTable::tableBytes((int)p) > tableByteLimit())
                fail(std::string("invalid ploidy ") + v + ": its likelihood table would not fit in memory");
            param.ploidy = (int)p;
        } else if (!std::strcmp(opt, "given")) {
            givenPath = v;
            declareVcfInput(givenPath);
        } else if (!std::strcmp(opt, "merge")) {
            mergeMode = true;
        } else if (!std::strcmp(opt, "read_flag_mask")) {
            param.readFlagMask = parseReadFlagMask(param.readFlagMask, v, param.readFlagFixed);
        } else if (!std::strcmp(opt, "sample")) {
            split(v, ",", sampleList);
        } else if (!parseCommonOption(opt, v)) {
            fail("unknown option");
        }
    }
    const int n = argc - optind;
    if (n < 1) fail("missing output file");
    if (n > 1 && !mergeMode) fail("extra argument after output");
    setOutput(argv[optind]);

    if (mergeMode) {
        setupMerge(argv + optind + 1, argv + argc);
        return;
    }

    if (!ctx || !ctx->reference)
        throw std::invalid_argument(ctx && ctx->reads ? err_fmt("%s: Missing reference", name.c_str())
                                                      : err_fmt("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
    if (param.varType < 1 || param.varType > 3) fail("invalid variant type");
    mutableSettings().variantTypes = param.varType;
    if (!givenPath.empty()) openGiven(givenPath);
    if (!sampleList.empty()) selectSamples(sampleList);
    applyAnnotationOption();
    pairHmm = std::make_unique<PairHMM>(45, 10);
    table.init(param.ploidy, param.minBaseQual);
}

Pilecall::~Pilecall() = default;

