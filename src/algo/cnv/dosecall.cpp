/*
 * Finds heterozygous sites inside the targets from normal and tumor reads, then combines their
 * allele fractions with copy-number segments into a fitted joint segmentation. The constructor
 * parses and checks the options, and open prepares the target order, tumor signal, segments and
 * sample roles that the later phases read. Each engine counts bases window by window and hands
 * over its sites in stop; accumulate joins them, and close runs the whole modelling and writes the
 * tables. Without alignment input the engines do nothing and the tumor sites come from a pileup
 * file read in open.
 */
#include "algo/cnv/dosecall.h"

#include <algorithm>
#include <boost/math/distributions/binomial.hpp>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <stdexcept>

#include "algo/cnv/acnv_model.h"
#include "algo/cnv/cnv_text.h"
#include "algo/cnv/segment_merge.h"
#include "algo/cnv/segment_table.h"
#include "algo/zadu/tn_sample_options.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/fa_handle.h"

namespace {

// A steady clock is unaffected by changes of the system time. Its origin is arbitrary, so only
// differences between two calls mean anything.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

// Written as a subtraction because 2147483648 does not fit an int, and the minus sign would be
// applied only after the literal.
constexpr int kIntMin = -2147483647 - 1;
constexpr int kIntMax = 2147483647;
// Far above what any real run asks for (the defaults are 25 segmentations, 2 merge rounds and a
// few hundred MCMC samples); beyond them a careless value only keeps the machine busy for hours.
constexpr int kMaxSamples = 100000;
// Bounds both the SNP segmentation and the merging rounds. With debugging on, the SNP limit also
// decides how many outputs are declared, at most 1001 pairs.
constexpr int kMaxIterations = 1000;

// Bounds given here are enforced by the option parser; options that need their own wording for a
// limit test the value again after this call.
int intValue(const Dosecall& a, const OptionValue& v, int min = kIntMin, int max = kIntMax) {
    return optionInt<int>(a.name, v.name, v.text, min, max);
}

double realValue(const Dosecall& a, const OptionValue& v) { return optionReal(a.name, v.name, v.text); }

}  // namespace

// Maps a base to its index in the five-element count arrays used by countRead and hetTest. Lower
// case counts as upper case, and anything outside A, C, G and T, such as N, shares slot 4.
int Dosecall::baseSlot(char base) {
    switch (base) {
        case 'A':
        case 'a':
            return 0;
        case 'C':
        case 'c':
            return 1;
        case 'G':
        case 'g':
            return 2;
        case 'T':
        case 't':
            return 3;
        default:
            return 4;
    }
}

Dosecall::Dosecall(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // Numbers are read whole and checked (a word that is no number is refused, not read as 0).
    using V = const OptionValue&;
    // The table is static and built once, so its functions capture nothing and receive the object
    // to fill as an argument.
    static const OptionCollection<Dosecall> kRows = {
        tnTumorSampleOption<Dosecall, &Dosecall::tumorSample>(),
        tnNormalSampleOption<Dosecall, &Dosecall::normalSample>(),
        {"debug", OptionType::TEXT, nullptr, [](Dosecall& a, V v) { a.debugLevel = intValue(a, v); }},
        {"tan_normal", OptionType::TEXT, "Input tangent normal file for the tumor sample.",
         [](Dosecall& a, V v) {
             // The file is read while options are still being parsed, so an unusable one stops the
             // run at that point. Its starts are one-based, hence true.
             a.tangentNormals = readCoverageTable(v.text, true);
             a.inputs.push_back(v.text);
         }},
        {"cnv", OptionType::TEXT, "Input CNV variant call result file for the tumor sample.",
         [](Dosecall& a, V v) {
             a.cnvPath = v.text;
             a.inputs.push_back(v.text);
         }},
        {"min_map_qual", OptionType::TEXT, "Minimum mapping quality (default: 30)",
         [](Dosecall& a, V v) { a.minMapQual = intValue(a, v); }},
        {"min_base_qual", OptionType::TEXT, "Minimum base quality (default: 20)",
         [](Dosecall& a, V v) { a.minBaseQual = intValue(a, v); }},
        {"min_raw_reads", OptionType::TEXT, "Minimum number of reads at a locus (default: 15)",
         [](Dosecall& a, V v) { a.minRawReads = intValue(a, v); }},
        {"pThresh", OptionType::TEXT,
         "p-value threshold for binomial test for heterozygous\nSNPs in the normal sample  (default: 0.05)",
         [](Dosecall& a, V v) {
             a.pThresh = realValue(a, v);
             if (a.pThresh > 1 || a.pThresh < 0) throw std::invalid_argument("pThresh should be between 0 and 1.");
         }},
        {"no_merge_neutral", OptionType::FLAG, "Whether to merge neutral segments from the CNV result.",
         [](Dosecall& a, V) { a.noMergeNeutral = true; }},
        {"max_snp_iter", OptionType::TEXT, "Maximum number of iteration for SNP segmentation.",
         [](Dosecall& a, V v) {
             // The upper limit goes to the parser, while zero and negative values pass it and get
             // the message below.
             a.maxSnpIterations = intValue(a, v, kIntMin, kMaxIterations);
             if (a.maxSnpIterations <= 0)
                 throw std::invalid_argument("Maximum SNP segmentation iteration has to be positive.");
         }},
        {"min_snp_width", OptionType::TEXT, "Mininum SNP segment width.",
         [](Dosecall& a, V v) {
             a.minSnpWidth = intValue(a, v);
             if (a.minSnpWidth < 2 || a.minSnpWidth > 5)
                 throw std::invalid_argument("Minimum SNP segmentation width has to be between 2 and 5.");
         }},
        {"tumor_het", OptionType::TEXT, "Tumor pileup file.",
         [](Dosecall& a, V v) {
             a.tumorHetPath = v.text;
             a.inputs.push_back(v.text);
         }},
        {"num_copyratio_samples", OptionType::TEXT, "Number of copy ratio MCMC sampling iterations.",
         [](Dosecall& a, V v) { a.copyRatioSamples = intValue(a, v, 2, kMaxSamples); }},
        {"num_allelefraction_samples", OptionType::TEXT, "Number of allele fraction MCMC sampling iterations.",
         [](Dosecall& a, V v) { a.alleleFractionSamples = intValue(a, v, 2, kMaxSamples); }},
        {"num_copyratio_burnin", OptionType::TEXT, "Number of copy ratio burn-ins to discard.",
         [](Dosecall& a, V v) { a.copyRatioBurnIn = intValue(a, v, 0, kMaxSamples); }},
        {"num_allelefraction_burnin", OptionType::TEXT, "Number of allele fraction burn-ins to discard.",
         [](Dosecall& a, V v) { a.alleleFractionBurnIn = intValue(a, v, 0, kMaxSamples); }},
        {"copyratio_thresh", OptionType::TEXT,
         "Number of 95% credible interval widths to use for copy\nratio segment merging.",
         [](Dosecall& a, V v) { a.copyRatioThreshold = realValue(a, v); }},
        {"allelefraction_thresh", OptionType::TEXT,
         "Number of 95% credible interval widths to use for allele\nfraction segment merging.",
         [](Dosecall& a, V v) { a.alleleFractionThreshold = realValue(a, v); }},
        {"segment_merging_iter", OptionType::TEXT, "Maximum number of similar segment merging iterations.",
         [](Dosecall& a, V v) { a.mergeIterations = intValue(a, v, kIntMin, kMaxIterations); }},
        {"resample_after_iterations", OptionType::TEXT,
         "Number of iterations after which MCMC sampling is\nupdated.",
         [](Dosecall& a, V v) { a.refitPeriod = intValue(a, v); }},
        {"read_flag_mask", OptionType::TEXT, nullptr,
         [](Dosecall& a, V v) { a.readFlagMask = parseReadFlagMask(a.readFlagMask, v.text, kLockedFlagBits); }},
    };
    OptionSet options;
    options.take(kRows, *this).unknownOptionText("invalid option").usageHeading("Usage for %s: \n");
    // Help returns before checkSettings, which would otherwise insist on an output path, a
    // reference and input files.
    if (helpMode()) {
        options.printAlgoUsage(stderr, name,
                               "      driver -r reference.fasta -i input.bam [driver_options] \\\n"
                               "         --algo %s [algo_options] output.tsv\n");
        addMode(MODE_HELP);
        return;
    }
    // parseAll gives the index of the first argument after the options, where the output path is
    // expected.
    checkSettings(argc, argv, options.parseAll(name, argc, argv));
}

Dosecall::~Dosecall() = default;

// Exactly one argument must follow the options: with argc 6, optionEnd has to be 5. Besides
// validating, this sets noBamInput, declares the outputs and passes settings on to
// allelicFraction, so it must run after all options are parsed, since the declared set depends on
// them.
void Dosecall::checkSettings(int argc, char** argv, int optionEnd) {
    if (optionEnd >= argc) throw std::invalid_argument(name + ": missing output file");
    if (optionEnd + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optionEnd];
    // Every burn-in must leave samples to summarise.
    if (copyRatioBurnIn >= copyRatioSamples)
        throw std::invalid_argument(err_fmt("%s: --num_copyratio_burnin %d must be below --num_copyratio_samples %d.\n",
                                            name.c_str(), copyRatioBurnIn, copyRatioSamples));
    if (alleleFractionBurnIn >= alleleFractionSamples)
        throw std::invalid_argument(err_fmt(
            "%s: --num_allelefraction_burnin %d must be below --num_allelefraction_samples %d.\n", name.c_str(),
            alleleFractionBurnIn, alleleFractionSamples));
    if (!context->reference) throw std::invalid_argument(name + ": missing reference");
    // From here on this flag selects the source of the sites: reads when false, the tumor pileup
    // file when true.
    noBamInput = context->reads == nullptr;
    // Printed ahead of the remaining checks, so the names are visible even when one of those
    // checks ends the run.
    if (debugLevel != 0) printSettings(stderr);
    if (!context->intervals) throw std::invalid_argument(name + ": missing interval list or bed file.");
    if (tumorSample.empty() || normalSample.empty())
        throw std::invalid_argument(name + ": required to specify tumor and normal sample name.");
    // One name for both would count every read as the normal's and leave the tumour empty.
    if (tumorSample == normalSample)
        throw std::invalid_argument(name + ": tumor and normal sample names must differ (both are " + tumorSample + ").");
    if (!tangentNormals) throw std::invalid_argument(name + ": missing tangent normal input file");
    if (cnvPath.empty()) throw std::invalid_argument(name + ": missing CNV variant call input file");

    // Without reads no pileup is made, and close writes neither file.
    if (!noBamInput) {
        declareOutput(outputPath + "_normal.het", OutputKind::TEXT);
        declareOutput(outputPath + "_tumor.het", OutputKind::TEXT);
    }
    for (const char* s : {".seg", ".af.param", ".cr.param"}) declareOutput(outputPath + s, OutputKind::TEXT);
    if (debugLevel != 0)
        // One pair per SNP segmentation: at most the iteration limit plus the confirming one.
        for (int k = 1; k <= maxSnpIterations + 1; ++k)
            for (const char* s : {".signal", ".segments"})
                declareOutput(outputPath + ".snpseg" + std::to_string(k) + s, OutputKind::TEXT);
    allelicFraction.algoName = name;
    allelicFraction.debugLevel = debugLevel;
    allelicFraction.debugPrefix = outputPath;
    // Passes the address of a member, so allelicFraction draws from this object's generator and
    // does not own it.
    allelicFraction.segmentationRandom = &segmentationRandom;
    allelicFraction.progress = true;
    allelicFraction.pool = context->pool;
}

void Dosecall::printSettings(FILE* out) const {
    std::fprintf(out, "cmdline = %s.\n", context->cmdline.c_str());
    std::fprintf(out, "tumor_sample = %s.\n", tumorSample.c_str());
    std::fprintf(out, "normal_sample = %s.\n", normalSample.c_str());
}

// Times count from open, which sets startSeconds; calling this earlier would print a meaningless
// duration.
void Dosecall::progress(const char* what) const {
    std::fprintf(stderr, "%s: %s (%.1f s)\n", name.c_str(), what, nowSeconds() - startSeconds);
}

// Brings the targets into the reference's contig order, keeping file order within a contig.
// Contigs unknown to the reference are left out, and so are later runs of a contig already seen.
// With targets a on chr2, b and c on chr1, d on chr2 and a reference listing chr1 before chr2, the
// result is b, c, a.
void Dosecall::orderTargets() {
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context->reference->getContigs(contigs, positions);
    const std::vector<NamedInterval*>& list = tangentNormals->targets;
    // The first run of consecutive targets of each contig.
    std::map<std::string, size_t> firstRun;
    // Neighbours are compared by text because every record carries its own copy of the contig
    // name. emplace ignores a contig that is already present, which keeps the first run.
    for (size_t i = 0; i < list.size(); ++i)
        if (i == 0 || std::strcmp(list[i]->contig, list[i - 1]->contig) != 0) firstRun.emplace(list[i]->contig, i);
    orderedTargets.clear();
    for (const Contig& c : contigs) {
        auto it = firstRun.find(c.name);
        if (it == firstRun.end()) continue;
        for (size_t i = it->second; i < list.size() && std::strcmp(c.name, list[i]->contig) == 0; ++i)
            orderedTargets.push_back(list[i]);
    }
    // Reorders the table's rows to match and replaces its targets, the vector that list refers to,
    // so list no longer shows the file order after this call.
    tangentNormals->alignRows(orderedTargets);
}

// Everything the engines look up in the owner, such as targetMap and roleOfHeaderSample, is filled
// here, so it has to finish before they process windows.
void Dosecall::open() {
    Algo::open();
    startSeconds = nowSeconds();
    int column = -1;
    // The search does not stop at a hit, so if a sample name repeats, the last such column is
    // used.
    for (size_t j = 0; j < tangentNormals->sampleNames.size(); ++j)
        if (tumorSample == tangentNormals->sampleNames[j]) column = static_cast<int>(j);
    if (column < 0) throw std::invalid_argument(name + ": Tumor sample is not found in the tangent norm input file.");
    targetMap = context->intervals->buildTargetMap();
    // Must come before getColumn: entry k of tumorSignal then belongs to orderedTargets[k], and
    // readSegmentTable receives the two as parallel arrays. The column index is unaffected by
    // reordering rows.
    orderTargets();
    tumorSignal = tangentNormals->getColumn(column);
    cnvSegments = readSegmentTable(tumorSample, cnvPath.c_str(), orderedTargets, tumorSignal.data());
    cnvSegments->name = name;
    // With no reads there is no header to check, so this branch loads the sites and returns;
    // roleOfHeaderSample is not filled. When reads are present the pileup file is not opened.
    if (noBamInput) {
        if (tumorHetPath.empty())
            throw std::invalid_argument("Failed to specify input tumor HET pileup file, with no tumor/normal BAM input files.");
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        context->reference->getContigs(contigs, positions);
        tumorHets = readTumorPileup(tumorHetPath.c_str(), &positions);
        return;
    }
    const MergedBAMHeader* header = context->reads->getHeader();
    const auto has = [&](const std::string& s) {
        return std::any_of(header->sampleNames.begin(), header->sampleNames.end(),
                           [&](const char* n) { return s == n; });
    };
    if (!has(tumorSample)) throw std::invalid_argument("Tumor sample not found in the input BAM file.");
    if (!has(normalSample)) throw std::invalid_argument("Normal sample not found in the input BAM file.");
    // One role per header sample, indexed like a read group's sampleIndex: 1 for the normal, 2 for
    // the tumor and 0 for samples whose reads are ignored.
    roleOfHeaderSample.assign(header->sampleNames.size(), 0);
    for (size_t i = 0; i < header->sampleNames.size(); ++i)
        roleOfHeaderSample[i] = normalSample == header->sampleNames[i] ? 1 : tumorSample == header->sampleNames[i] ? 2 : 0;
}

std::unique_ptr<Algo::Engine> Dosecall::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Appends the sites in the order in which results arrive, and the het files keep that order. The
// two lists are not parallel, since a normal site can lack a tumor entry. A result of another type
// is ignored.
void Dosecall::accumulate(const Shard*, std::unique_ptr<Algo::Result> result) {
    auto* r = dynamic_cast<Result*>(result.get());
    if (!r || noBamInput) return;
    normalHets.insert(normalHets.end(), r->normalSites.begin(), r->normalSites.end());
    tumorHets.insert(tumorHets.end(), r->tumorSites.begin(), r->tumorSites.end());
}

// Positions are stored zero-based and printed one-based, so 99 appears as 100. In close the normal
// file gets the column titles and the tumor file does not.
void Dosecall::writeHetFile(const std::string& path, const std::vector<HetCount>& list, bool header,
                            const char* which) const {
    StagedFile out;
    try {
        out.open(path);
    } catch (const std::runtime_error& e) {
        throw std::invalid_argument(std::string("Failed to create ") + which + " pileup output file " + path + ": " +
                                    std::strerror(errno));
    }
    if (header) std::fputs("CONTIG\tPOSITION\tREF_COUNT\tALT_COUNT\n", out.get());
    for (const HetCount& h : list)
        std::fprintf(out.get(), "%s\t%u\t%d\t%d\n", h.contig.c_str(), h.position + 1, h.refCount, h.altCount);
    checkedCommit(out, name, path);
}

// The steps build on each other: sites are set, grouped and prepared, then segmented, joined with
// the copy-number segments, fitted, merged and written. Every path to writeTables goes through a
// fit after the last change of the segments.
void Dosecall::close() {
    if (!noBamInput) {
        writeHetFile(outputPath + "_normal.het", normalHets, true, "normal");
        writeHetFile(outputPath + "_tumor.het", tumorHets, false, "tumor");
        char what[160];
        std::snprintf(what, sizeof what, "het files written: %zu normal sites, %zu tumor sites", normalHets.size(),
                      tumorHets.size());
        progress(what);
    }
    if (!noMergeNeutral) cnvSegments->mergeNeutralSegments();
    // There is nothing to model without tumor sites, so the run ends with status 1 and no segment
    // or parameter tables are written. Het files from reads have been written by then.
    if (tumorHets.empty()) {
        std::fprintf(stderr, "%s: the tumor has no heterozygous sites inside the targets: no allelic copy number can be "
                             "modelled.\n",
                     name.c_str());
        setExitStatus(1);
        return;
    }
    allelicFraction.setSites(tumorHets);
    allelicFraction.groupByContig();
    allelicFraction.prepare();
    progress("per-site allele fractions estimated");
    if (debugLevel != 0) std::fprintf(stderr, "Performing SNP segmentation.\n");
    allelicFraction.segmentIteratively(maxSnpIterations);
    // The segmentation is read only after segmentIteratively has run.
    const auto count = static_cast<unsigned>(allelicFraction.segmentation->segments.size());
    if (debugLevel != 0) std::fprintf(stderr, "Number of SNP segments: %u.\n", count);
    char what[160];
    std::snprintf(what, sizeof what, "SNP segmentation done: %u segments", count);
    progress(what);
    if (debugLevel != 0) std::fprintf(stderr, "Merging SNP and CNV segments.\n");
    std::vector<JointSegment> joint = mergeSnpAndCnvSegments(allelicFraction, *cnvSegments);
    for (JointSegment& s : joint) s.refreshBounds();
    // Segments narrower than minSnpWidth are dealt with before the model is built, so the modeller
    // starts from the already reduced list.
    joint = mergeSmallSegments(allelicFraction, std::move(joint), minSnpWidth);
    if (debugLevel != 0) {
        std::fprintf(stderr, "Number of segments after initial merging: %u.\n", static_cast<unsigned>(joint.size()));
        std::fprintf(stderr, "Starts merging neighboring similar segments.\n");
    }
    // The model keeps working with allelicFraction through a pointer, so that member must not be
    // altered while the model is in use.
    ACNVModeller model(joint, &allelicFraction, copyRatioSamples, copyRatioBurnIn, alleleFractionSamples,
                       alleleFractionBurnIn);
    model.progress = [this](const std::string& line) { progress(line.c_str()); };
    std::snprintf(what, sizeof what, "joint segments: %u; initial model fit", static_cast<unsigned>(joint.size()));
    progress(what);
    // This fit also serves as the final one when mergeIterations is zero or negative, because the
    // loop below then does not run.
    model.fit();
    // Merges until a round changes nothing or the limit is reached; both ends refit the model.
    // With a limit of 5 and a refit period of 2, counts that shrink every round cause refits after
    // rounds 2, 4 and 5. Rounds without a refit merge on from the state the previous merge left.
    for (int r = 1; r <= mergeIterations; ++r) {
        const size_t before = model.segments.size();
        model.mergeSimilarSegments(copyRatioThreshold, alleleFractionThreshold);
        const size_t after = model.segments.size();
        if (debugLevel != 0)
            std::fprintf(stderr, "Iteration %d: before merging: %u segments, after merging: %u segments.\n", r,
                         static_cast<unsigned>(before), static_cast<unsigned>(after));
        std::snprintf(what, sizeof what, "merge iteration %d: %u segments, then %u", r, static_cast<unsigned>(before),
                      static_cast<unsigned>(after));
        progress(what);
        // An unchanged count is taken as convergence, and further rounds are skipped.
        if (after == before) {
            if (debugLevel != 0) std::fprintf(stderr, "Number of segments have converged. \nPerforming final model fitting.\n");
            model.fit();
            break;
        }
        // Tested before the refit period, so a last round that is also a multiple of the period is
        // fitted once, not twice.
        if (r == mergeIterations) {
            if (debugLevel != 0) std::fprintf(stderr, "Performing final model fitting.\n");
            model.fit();
        } else if (refitPeriod != 0 && r % refitPeriod == 0) {
            // A period of 0 means no refits in between; testing for it first also prevents a
            // division by zero in the remainder.
            model.fit();
        }
    }
    model.writeTables(outputPath, tumorSample);
    std::snprintf(what, sizeof what, "tables written: %u segments", static_cast<unsigned>(model.segments.size()));
    progress(what);
}

// ---- het test and engine

std::pair<int, int> Dosecall::hetTest(const std::array<int, 5>& c, char ref, bool binomial, int minRawReads,
                                      double pThresh) {
    // Returns the reference and non-reference counts of a site, or {0, 0} for no site. The normal
    // uses the binomial test, the tumor only the depth and count checks. For counts A 10, G 12, N
    // 1 with reference A, d is 22, e is 10 and k is 10; the two-sided p is about 0.83, above 0.05,
    // so the result is {10, 12}.
    const int d = c[0] + c[1] + c[2] + c[3];
    // Bases in slot 4 count towards the depth here, though they are left out of d and so of the
    // allele counts.
    if (d + c[4] < minRawReads) return {0, 0};
    const int e = c[baseSlot(ref)];
    // At a reference base outside A, C, G, T the reference count is the N count, which can exceed
    // the four alleles: no site then (a negative count is no count).
    if (d - e < 0) return {0, 0};
    // The tumor's imbalance is the very signal being measured, so it is not tested for an even
    // split; whether a position is heterozygous is decided by the normal.
    if (!binomial) return {e, d - e};
    // The major allele is one of the four: N is no allele, and taking it here made the minor count
    // negative, which the binomial distribution refuses.
    const int f = std::max({c[0], c[1], c[2], c[3]});
    // A single allele is never heterozygous. This has to be tested apart, because at low depth the
    // binomial test would let it through: four equal bases give p = 2 / 16 = 0.125, above 0.05.
    if (f == 0 || f == d) return {0, 0};
    const int k = d - f;
    const boost::math::binomial_distribution<double> dist(d, 0.5);
    // Doubles the lower tail for a two-sided test. An 18 to 2 split gives 2 * 211 / 1048576, about
    // 0.0004, and is rejected. The value is not capped at 1: 10 against 10 gives about 1.18, which
    // still compares correctly with a threshold of at most 1.
    const double p = 2 * boost::math::cdf(dist, k);
    if (p > pThresh) return {e, d - e};
    return {0, 0};
}

// The engine keeps its counts and sites to itself and only reads settings and tables from owner.
Dosecall::Engine::Engine(AlgoContext* ctx, Dosecall* algo) : Algo::Engine(ctx, algo), owner(algo) {}

// Clearing the contig makes the next step start again at the beginning of its target list.
void Dosecall::Engine::start() {
    Algo::Engine::start();
    targetCursor = 0;
    currentContig.clear();
}

// Flags the positions of the window covered by targets and tells whether there are any. The list
// must be sorted and free of overlaps, and windows on a contig must come in ascending order,
// because the cursor does not move back. For window 100 to 200 and targets 50-120, 150-260 and
// 300-400, offsets 0 to 19 and 50 to 99 are set.
bool Dosecall::Engine::markTargets(const std::vector<NamedInterval>& list, Locus from, int length) {
    static TimerStat* timer = getTimer("initial_location");
    ScopedTimer st(timer);
    const Locus end = from + static_cast<Locus>(length);
    marked.assign(static_cast<size_t>(length), 0);
    bool any = false;
    for (size_t i = targetCursor; i < list.size(); ++i) {
        const NamedInterval& t = list[i];
        if (t.end <= from) {
            // Once even the last target lies behind the window, the cursor is parked on it so that
            // later windows need not walk the list again.
            if (i + 1 == list.size()) targetCursor = i;
            continue;
        }
        // Targets are sorted by start, so none after this one can reach into the window.
        if (t.start >= end) break;
        const Locus a = std::max(t.start, from), b = std::min(t.end, end);
        std::fill(marked.begin() + (a - from), marked.begin() + (b - from), 1);
        // The cursor stays on the last overlapping target instead of going past it, because that
        // target may continue into the next window: 150-260 is needed again for 200 to 300.
        targetCursor = i;
        any = true;
    }
    return any;
}

// Adds one read's bases to the counts of its sample. Reads without a usable read group, of another
// sample or below the mapping quality limit contribute nothing.
void Dosecall::Engine::countRead(Read* read, Locus from, int length) {
    const ReadGroupInfo* rg = read->readGroup;
    if (!rg || rg->sampleIndex < 0 || static_cast<size_t>(rg->sampleIndex) >= owner->roleOfHeaderSample.size()) return;
    const int role = owner->roleOfHeaderSample[rg->sampleIndex];
    if (role == 0) return;
    if (read->mapq < owner->minMapQual) return;
    std::vector<std::array<int, 5>>& counts = role == 1 ? normalCounts : tumorCounts;
    const char* bases = read->getBases();
    const uint8_t* quals = read->getQuals();
    Read::AlignIter it;
    // The iterator gets the same window as the count arrays; the offset p - from below relies on
    // its blocks staying inside that window.
    read->initAlignIter(it, from, from + static_cast<Locus>(length), Read::SNP);
    while (read->nextAlignBlock(it)) {
        // Within an aligned block the read and reference positions advance together, so one offset
        // into bases and quals follows p.
        int q = it.readBlockStart;
        for (Locus p = it.refBlockStart; p < it.refPos; ++p, ++q) {
            const size_t k = p - from;
            // The target test comes first, so bases outside targets are dropped whatever their
            // quality, and their counts stay zero.
            if (!marked[k] || quals[q] < owner->minBaseQual) continue;
            ++counts[k][baseSlot(bases[q])];
        }
    }
}

// Handles one window in order of cost: reference bases, then targets, and reads only if a target
// overlaps. All arrays are indexed by offset from the window start.
void Dosecall::Engine::step(Locus from, Locus to) {
    if (owner->noBamInput) return;
    // Set ahead of the early returns below, so windows without targets update it too.
    wantedStart = to;
    const char* contig = context->shard.contig;
    int length;
    {
        static TimerStat* timer = getTimer("fetch_ref");
        ScopedTimer st(timer);
        refBases.resize(to - from);
        // fetch may return fewer bases than requested; everything after this uses length, not to -
        // from, so positions without a reference base are not examined.
        length = context->reference->fetch(contig, from, to, refBases.data());
    }
    // A contig the reference cannot give is an error, not a window without sites.
    if (length < 0)
        throw std::runtime_error(err_fmt("%s: Failed to fetch the reference bases of %s:%u-%u\n", owner->name.c_str(),
                                         contig, from + 1, to));
    if (length == 0) return;
    auto it = owner->targetMap.find(contig);
    if (it == owner->targetMap.end() || it->second.empty()) return;
    // The cursor is an index into one contig's list and means nothing in another, so it restarts
    // when the contig changes.
    if (currentContig != contig) {
        currentContig = contig;
        targetCursor = 0;
    }
    if (!markTargets(it->second, from, length)) return;
    std::list<Read*> reads;
    context->reads->getReads(from, from + static_cast<Locus>(length), owner->readFlagMask, reads);
    // Resets the counts for each window; offsets are relative to from, so values left over would
    // be credited to the wrong positions.
    tumorCounts.assign(static_cast<size_t>(length), {0, 0, 0, 0, 0});
    normalCounts.assign(static_cast<size_t>(length), {0, 0, 0, 0, 0});
    {
        static TimerStat* timer = getTimer("find_interval");
        ScopedTimer st(timer);
        for (Read* r : reads) {
            // Reads with no bases or covering no reference position have nothing to count.
            if (r->length == 0 || r->start == r->end) continue;
            countRead(r, from, length);
        }
    }
    // The reads are handed back once counted; from here on only the count arrays are used.
    context->reads->recycle(reads);
    for (int k = 0; k < length; ++k) {
        if (!marked[k]) continue;
        const char ref = refBases[k];
        // The normal alone decides whether a position is a site. The tumor is looked at only where
        // the normal is heterozygous, and is stored only if it passes its own depth check.
        const auto normal = hetTest(normalCounts[k], ref, true, owner->minRawReads, owner->pThresh);
        if (normal.first == 0 && normal.second == 0) continue;
        const Locus pos = from + static_cast<Locus>(k);
        normalSites.push_back({currentContig, pos, normal.first, normal.second});
        const auto tumor = hetTest(tumorCounts[k], ref, false, owner->minRawReads, owner->pThresh);
        if (tumor.first != 0 || tumor.second != 0) tumorSites.push_back({currentContig, pos, tumor.first, tumor.second});
    }
}

// Hands over the sites collected since the last stop and leaves the engine empty. The explicit
// clear is needed because a moved-from vector is valid but its content is unspecified, and
// leftovers would be reported twice.
std::unique_ptr<Algo::Result> Dosecall::Engine::stop() {
    auto r = std::make_unique<Result>();
    if (!owner->noBamInput) {
        r->normalSites = std::move(normalSites);
        r->tumorSites = std::move(tumorSites);
    }
    normalSites.clear();
    tumorSites.clear();
    return r;
}

namespace {
// A namespace-scope object, so its constructor runs during static initialisation, without any call
// from the code here.
TemplateAlgoBuilder<Dosecall> gDosecall("Dosecall", "_Dosecall");
}
