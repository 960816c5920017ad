// Weftcall: registration, options, the objects shared by every engine, and the output slots.
#include "algo/vcall/weftcall.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <stdexcept>

#include "algo/vcall/allele_count.h"
#include "algo/vcall/pairhmm_model.h"
#include "base/err_fmt.h"
#include "base/logger.h"
#include "base/math_tables.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"

namespace {

const OptionSpec kWeftcallOptions[] = {
    {"annotation", required_argument, 0, "Annotations to include, or exclude using '!' prefix"},
    {"dbsnp", required_argument, 'd', "dbSNP file"},
    {"call_conf", required_argument, 0, "Call confidence level (default: 30)"},
    {"emit_conf", required_argument, 0, "Emit confidence level (default: 30)"},
    {"emit_mode", required_argument, 0, "Emit mode: variant, confident, all or gvcf\n(default: variant)"},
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
     "Disable/enable phasing: 0 or 1 (default: 1)\n(applicable only to diploid in gvcf mode)"},
    {"phmm_chunk_size", required_argument, 0, nullptr},
    {"phmm_param", required_argument, 0, nullptr},
    {"ploidy", required_argument, 0, "Sample ploidy (default: 2)"},
    {"prune_factor", required_argument, 0, "Pruning factor in the kmer graph (default: 2)"},
    {"refconf_margin", required_argument, 0, nullptr},
    {"snp_heterozygosity", required_argument, 0, nullptr},
    {"sample", required_argument, 0, nullptr},
    {"trim_soft_clip", no_argument, 0, "Trim off soft-clipped bases"},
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
    {"read_flag_mask", required_argument, 0, nullptr},
    {"coalign_hap", required_argument, 0, nullptr},
    // Model files are refused by the shared option handler with its own message.
    {"model", required_argument, 0, nullptr},
    // Test seam, hidden from the usage: "contig:position" (1-based) whose padded region fails its
    // assembly, so that tests can see a failure stay inside its region.
    {"_fail_assembly_at", required_argument, 0, nullptr},
    {nullptr, 0, 0, nullptr},
};

TemplateAlgoBuilder<Weftcall> weftcallBuilder("Weftcall", "Weftcall");

struct DebugLoci {
    std::deque<std::string> texts;  // the loci's contig names point into these
    std::vector<Interval> loci;
    int level = 0;
};
DebugLoci& debugLoci() {
    static DebugLoci d;
    return d;
}

void printHistogram(FILE* out, const std::vector<int64_t>& h, const char* tail) {
    long total = 0;
    for (int64_t c : h) {
        std::fprintf(out, "%ld\t", (long)c);
        total += (long)c;
    }
    std::fprintf(out, "\ntot_cnt=%ld\n%s", total, tail);
}

}  // namespace

Logger& weftcallLogger() {
    static Logger l("Weftcall");
    return l;
}

std::mutex& weftcallDebugMutex() {
    static std::mutex m;
    return m;
}

void parseDebugLoci(const char* text) {
    DebugLoci& d = debugLoci();
    d.texts.clear();
    d.loci.clear();
    d.level = 1;
    std::string list = text;
    const size_t hash = list.find('#');
    if (hash != std::string::npos) {
        d.level = (int)std::strtol(list.c_str() + hash + 1, nullptr, 10);
        list.resize(hash);
    }
    std::vector<std::string> items;
    split(list.c_str(), ",", items);
    for (const std::string& item : items) {
        if (item.empty()) continue;
        std::string& t = d.texts.emplace_back(item);
        Interval iv{nullptr, 0, 0};
        if (parseLocus(iv, t.data())) d.loci.push_back(iv);
    }
}

int debugLevelFor(const Interval& range) {
    const DebugLoci& d = debugLoci();
    for (const Interval& l : d.loci) {
        if (std::strcmp(l.contig, "*") == 0) return d.level;
        if (range.contig && std::strcmp(l.contig, range.contig) == 0 && l.start < range.end && range.start < l.end)
            return d.level;
    }
    return 0;
}

void AssemblyStats::add(const AssemblyStats& o) {
    for (auto [a, b] : {std::pair{&orgHcnt, &o.orgHcnt}, std::pair{&unmatchedReadRatio, &o.unmatchedReadRatio},
                        std::pair{&hcnt, &o.hcnt}, std::pair{&poorReadRatio, &o.poorReadRatio}})
        for (size_t i = 0; i < a->size() && i < b->size(); ++i) (*a)[i] += (*b)[i];
}

void AssemblyStats::print(FILE* out) const {
    std::fputs("hist_org_hcnt : \n", out);
    printHistogram(out, orgHcnt, "hist_unmatched_read_ratio : \n");
    printHistogram(out, unmatchedReadRatio, "");
    std::fputs("hist_hcnt : \n", out);
    printHistogram(out, hcnt, "hist_poor_read_ratio : \n");
    printHistogram(out, poorReadRatio, "");
}

bool Weftcall::parseKmerSizes(std::vector<int>& sizes, const char* value) {
    if (*value == '+')
        ++value;
    else
        sizes.clear();
    const char* p = value;
    for (;;) {
        char* end = nullptr;
        errno = 0;
        const long k = std::strtol(p, &end, 0);
        if (end == p || (*end != ',' && *end != '\0') || errno || k < 1 || k > INT_MAX) return false;
        sizes.push_back((int)k);
        if (*end == '\0') break;
        p = end + 1;
    }
    return !sizes.empty();
}

int Weftcall::deriveMaxAltAlleles(int ploidy) {
    for (int a = 2;; ++a) {
        const int m = std::min(ploidy, a);
        unsigned __int128 num = 1, den = 1;
        for (int i = 0; i < m; ++i) {
            num *= (unsigned __int128)(ploidy + a - i);
            den *= (unsigned __int128)(i + 1);
            // The count only grows with a; stop multiplying once it is certainly past the bound.
            if (num / den > 1000000u * (unsigned __int128)1000000u) break;
        }
        if (num / den > 1000000u) return a - 1;
    }
}

bool Weftcall::parsePhmmParam(const std::string& text, std::map<std::string, double>& out) {
    size_t a = 0;
    for (;;) {
        const size_t c = text.find(',', a);
        const std::string item = text.substr(a, c == std::string::npos ? std::string::npos : c - a);
        const size_t eq = item.find('=');
        if (eq == std::string::npos || eq + 1 >= item.size()) return false;
        double d = 0;
        if (!readWholeReal(item.c_str() + eq + 1, -1e308, 1e308, &d)) return false;
        out[item.substr(0, eq)] = d;
        if (c == std::string::npos) break;
        a = c + 1;
    }
    return true;
}

const Weftcall::Flavour& Weftcall::weftcallFlavour() {
    static const Flavour f = [] {
        Flavour w;
        w.options = kWeftcallOptions;
        return w;
    }();
    return f;
}

Weftcall::Weftcall(AlgoContext* ctx, int argc, char** argv) : Weftcall(ctx, argc, argv, weftcallFlavour()) {}

Weftcall::Weftcall(AlgoContext* ctx, int argc, char** argv, const Flavour& flavour)
    : VariantCallAlgo(ctx, argc, argv), param(flavour.defaults) {
    pgCommand = (ctx ? ctx->cmdline : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) pgCommand += std::string(" ") + argv[i];
    setCommandLine(argc, argv);
    OptionSet opts(flavour.options);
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
    if (!flavour.modelOptions.empty()) modelOptions = flavour.modelOptions;
    applyModelOption(&argc, &argv);
    Param& P = param;
    std::string givenPath;
    std::vector<std::string> sampleList;
    bool mergeMode = false;
    int li = -1;
    for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
        if (c != 0 && c != 'd') fail("unknown option");
        const char* opt = c == 'd' ? "dbsnp" : opts.spec(li).name;
        const char* v = optarg;
        if (flavour.ownOption && flavour.ownOption(*this, opt, v)) continue;
        auto is = [&](const char* n) { return std::strcmp(opt, n) == 0; };
        auto num = [&] { return optionInt<int32_t>(name, opt, v); };
        auto real = [&] { return optionReal(name, opt, v); };
        auto byte = [&](const char* what) {
            const int32_t x = num();
            if ((uint32_t)x > 255u) fail(std::string("invalid ") + what + " " + v);
            return x;
        };
        if (is("given")) {
            givenPath = v;
            declareVcfInput(givenPath);
        } else if (is("_fail_assembly_at")) {
            const char* colon = std::strrchr(v, ':');
            if (!colon) fail(std::string("invalid _fail_assembly_at ") + v);
            failContig.assign(v, (size_t)(colon - v));
            failPos = (Locus)std::strtoul(colon + 1, nullptr, 10);
            if (failPos > 0) --failPos;
        } else if (is("kmer_sizes")) {
            if (!parseKmerSizes(P.kmerSizes, v)) fail(std::string("kmer size list ") + (*v == '+' ? v + 1 : v));
        } else if (is("kmer_missing_rate")) {
            P.kmerMissingRate = real();
        } else if (is("merge")) {
            mergeMode = true;
        } else if (is("max_alt_alleles")) {
            P.maxAltAlleles = num();
            if (P.maxAltAlleles < 0) fail(std::string("invalid max_alt_alleles ") + v);
        } else if (is("min_base_qual")) {
            P.minBaseQual = P.assemblerMinBaseQual = byte("min_base_qual");
        } else if (is("min_map_qual")) {
            P.minMapQual = byte("min_map_qual");
        } else if (is("pcr_indel_model")) {
            if (!strcasecmp(v, "NONE"))
                P.pcrIndelModel = 0;
            else if (!strcasecmp(v, "HOSTILE"))
                P.pcrIndelModel = 1;
            else if (!strcasecmp(v, "AGGRESSIVE"))
                P.pcrIndelModel = 2;
            else if (!strcasecmp(v, "CONSERVATIVE"))
                P.pcrIndelModel = 3;
            else
                fail(std::string("invalid PCR indel model ") + v);
        } else if (is("phasing")) {
            P.phasing = num();
        } else if (is("phmm_chunk_size")) {
            P.phmmChunkSize = num();
        } else if (is("phmm_param")) {
            if (!P.phmmParam.empty()) P.phmmParam += ',';
            P.phmmParam += v;
        } else if (is("ploidy")) {
            P.ploidy = num();
            if (P.ploidy < 1) fail(std::string("invalid ploidy ") + v);
            // The genotype models keep their rows up to this many copies.
            if (P.ploidy > kMaxModelPloidy)
                fail(std::string("invalid ploidy ") + v + " (at most " + std::to_string(kMaxModelPloidy) + ")");
        } else if (is("prune_factor")) {
            P.pruneFactor = num();
        } else if (is("refconf_margin")) {
            P.refconfMargin = num();
        } else if (is("sample")) {
            split(v, ",", sampleList);
        } else if (is("trim_soft_clip")) {
            P.clipFlags |= 1;
        } else if (is("assemble_mode")) {
            P.assembleMode = num();
        } else if (is("assemble_qlen")) {
            P.assembleQueueLength = num();
        } else if (is("resample_depth")) {
            P.resampleDepth = num();
        } else if (is("resample_read_len")) {
            P.resampleReadLength = num();
        } else if (is("fg_min_base_qual")) {
            P.featureGraph.minBaseQual = byte("fg_min_base_qual");
        } else if (is("fg_min_depth")) {
            P.featureGraph.minDepth = num();
        } else if (is("fg_min_indel_support")) {
            P.featureGraph.minIndelSupport = num();
        } else if (is("fg_min_indel_ratio")) {
            P.featureGraph.minIndelRatio = real();
        } else if (is("fg_min_snp_support")) {
            P.featureGraph.minSnpSupport = num();
        } else if (is("fg_min_snp_ratio")) {
            P.featureGraph.minSnpRatio = real();
        } else if (is("fg_min_scaffold_support")) {
            P.featureGraph.minScaffoldSupport = num();
        } else if (is("fg_max_haplotype")) {
            P.featureGraph.maxHaplotype = num();
        } else if (is("fg_extend_softclip")) {
            P.featureGraph.extendSoftclip = num() == 1;
        } else if (is("fg_extend_softclip_thresh")) {
            P.featureGraph.extendSoftclipThresh = num();
        } else if (is("bam_output")) {
            bamOutput = v;
        } else if (is("max_region_size")) {
            P.maxRegionSize = num();
        } else if (is("expect_dcov_MK")) {
            P.expectDcovMK = num();
        } else if (is("output_assemble_metric")) {
            P.outputAssembleMetric = true;
        } else if (is("clean_nocall_base")) {
            P.cleanNocallBase = num() != 0;
        } else if (is("read_flag_mask")) {
            P.readFlagMask = parseReadFlagMask(P.readFlagMask, v, P.readFlagFixed);
        } else if (is("coalign_hap")) {
            P.coalignHap = num() != 0;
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

    if (flavour.finishOptions) flavour.finishOptions(*this);
    // Settings that would leave the engine in an undefined state are refused here.
    if ((P.assembleMode & ~8) > 4 || P.assembleMode < 0)
        fail("invalid assemble_mode " + std::to_string(P.assembleMode));
    if (P.resampleReadLength < 1) fail("invalid resample_read_len " + std::to_string(P.resampleReadLength));
    if (P.maxRegionSize < 1 || P.maxRegionSize > INT32_MAX / 4)
        fail("invalid max_region_size " + std::to_string(P.maxRegionSize));
    if (!(P.kmerMissingRate > 1e-15 && P.kmerMissingRate < 1)) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%g", P.kmerMissingRate);
        fail(std::string("invalid kmer_missing_rate ") + buf);
    }
    if (!bamOutput.empty()) {
        if (!ctx || !ctx->reads) fail("bam_output needs bam input");
        declareOutput(bamOutput, OutputKind::BAM);
        outputs.push_back(bamOutput + ".bai");
    }

    if (!givenPath.empty()) {
        if (emitMode == EMIT_GVCF) fail("cannot specify a given vcf in gvcf emit mode");
        openGiven(givenPath);
    }
    if (!sampleList.empty()) selectSamples(sampleList);
    // gVCF blocks carry one sample's reference confidence: more would be written wrongly.
    if (emitMode == EMIT_GVCF && sampleNames.size() > 1)
        fail("gvcf emit mode calls one sample, but " + std::to_string(sampleNames.size()) +
             " are called: choose one with --sample");

    removeInfoAnnotation("MQ0");
    if (!annotationWords.empty()) applyAnnotationOption(annotationWords);
    if (emitMode == EMIT_GVCF) {
        callConf = emitConf = 0;
        for (const char* id : {"AC", "AF", "AN", "QD"}) removeInfoAnnotation(id);
    }
    if (emitMode == EMIT_GVCF || flavour.phaseEveryMode) {
        if (P.phasing == 0) {
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        } else if (P.ploidy == 2) {
            addFormatAnnotation("PID");
            addFormatAnnotation("PGT");
        } else if (P.phasing > 0) {
            fail("phasing is only support for diploid samples");
        } else {
            P.phasing = 0;
            removeFormatAnnotation("PID");
            removeFormatAnnotation("PGT");
        }
    } else {
        P.phasing = 0;
        removeFormatAnnotation("PID");
        removeFormatAnnotation("PGT");
    }

    pairHmm = std::make_unique<PairHMM>(P.pcrIndelModel);
    if (!P.phmmParam.empty()) {
        std::map<std::string, double> kv;
        if (!parsePhmmParam(P.phmmParam, kv)) fail("invalid phmm_param format " + P.phmmParam);
        // The model would ignore a key it does not know: a misspelt setting must not pass unseen.
        const std::vector<std::string>& known = HaploModel::parameterNames();
        for (const auto& [key, value] : kv)
            if (std::find(known.begin(), known.end(), key) == known.end()) fail("unknown phmm_param key " + key);
        if (!pairHmm->setParams(kv)) fail("invalid phmm_param settings " + P.phmmParam);
    }
    if (P.maxAltAlleles == 0) P.maxAltAlleles = deriveMaxAltAlleles(P.ploidy);
    buildRefconfTable(refconfTable, P.ploidy);
    try {
        MultiKmerAssembler::Param::compute(*std::min_element(P.kmerSizes.begin(), P.kmerSizes.end()), P.pruneFactor,
                                           P.multiKmer, 0.5 / P.ploidy, P.kmerMissingRate, 80);
    } catch (const std::invalid_argument& e) {
        fail(e.what());
    }
    if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
}

Weftcall::~Weftcall() = default;

std::unique_ptr<Algo::Engine> Weftcall::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

Weftcall::Result::~Result() {
    if (!bamPartName.empty()) TempFiles::remove(bamPartName);
}

void Weftcall::open() {
    VariantCallAlgo::open();
    if (!context || context->mode == MODE_HELP || bamOutput.empty() || !context->reads) return;
    SamHeader model(context->reads->getHeader());
    model.addProgram("morvatel-" + name, pgCommand, "");
    hapWriter = std::make_unique<HapBamWriter>(context->reads->getHeader(), model, std::map<std::string, std::string>{});
    hapWriter->open(bamOutput.c_str());
}

void Weftcall::close() {
    VariantCallAlgo::close();
    if (hapWriter && hapWriter->isOpen()) hapWriter->close();
    if (param.outputAssembleMetric) {
        stats.print(stdout);
        std::fflush(stdout);
    }
}

void Weftcall::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    if (!result) return;
    auto* r = dynamic_cast<Result*>(result.get());
    if (!r) throw std::logic_error(name + ": a shard result of another algo");
    VariantCallAlgo::accumulate(shard, std::move(r->vcfResult));
    if (!r->bamPartName.empty()) {
        if (hapWriter) hapWriter->merge(r->bamPartName.c_str());
        r->bamPartName.clear();
    }
    if (param.outputAssembleMetric) stats.add(r->stats);
}
