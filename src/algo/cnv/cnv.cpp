/*
 * Counts reads per target and sample, then either stops at the coverage table, builds a panel of
 * normals from the samples, or calls copy number against an existing panel. The constructor reads
 * the options and checkSettings refuses clashing ones; open() fixes the matrix rows (targets) and
 * columns (samples). Engines then count reads into sparse results of their own, which accumulate()
 * adds to the one matrix, and close() writes the table and runs the chosen analysis. Target names
 * tie the sorted per-contig lists that the engines search to the matrix rows, so names must be
 * unique.
 */
#include "algo/cnv/cnv.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <list>
#include <stdexcept>

#include "algo/cnv/cnv_text.h"
#include "algo/cnv/pon_qc.h"
#include "algo/cnv/segment_table.h"
#include "algo/cnv/segmentation_settings.h"
#include "algo/cnv/segments.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_filter.h"
#include "readdata/reference/fa_handle.h"

namespace {

// Written as a difference because 2147483648 does not fit an int, so its negation would not be an
// int constant.
constexpr int kIntMin = -2147483647 - 1;
constexpr int kIntMax = 2147483647;
// Far wider than any capture padding; wider ones would only split every target into millions of
// pieces until memory runs out.
constexpr int kMaxTargetPadding = 10000000;

// Taken from the steady clock, so a change of the system time cannot distort elapsed times. Only
// differences between two calls mean anything.
double nowSeconds() {
    using namespace std::chrono;
    return duration<double>(steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Reads the options into this object, then has checkSettings judge them together, because many
// rules depend on several options at once and the options may come in any order.
CNV::CNV(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    // The numbers keep this algo's own reading and messages (intOption, realOption), so their rows
    // take text.
    using V = const OptionValue&;
    // The table is static and shared by all instances, which is why each handler receives the
    // object as an argument and captures nothing.
    static const OptionCollection<CNV> kRows = {
        {"target", OptionType::TEXT, "Target file (Required)",
         [](CNV& a, V v) {
             a.targetList = std::make_unique<IntervalList>();
             // load printed what was wrong; the driver ends the run with status 1.
             if (!a.targetList->load(v.text))
                 throw std::invalid_argument(err_fmt("%s: Cannot load target file %s.\n", a.name.c_str(), v.text));
             // Kept beside the loaded list because targetLine reads the file again to name the
             // line of a bad target.
             a.targetPath = v.text;
             a.inputs.push_back(v.text);
         }},
        {"target_padding", OptionType::TEXT, "Target padding. Default 250 bps",
         [](CNV& a, V v) { cnvIntOption(a.name, v.name, v.text, 0, kMaxTargetPadding, &a.targetPadding); }},
        {"target_min_split", OptionType::TEXT,
         "Target minimum split size. Default 500 bps. Set to -1 to disable merge and split.",
         [](CNV& a, V v) { cnvIntOption(a.name, v.name, v.text, -1, kIntMax, &a.targetMinSplit); }},
        {"create_pon", OptionType::FLAG, "Create Panel of Normals from input BAMs",
         [](CNV& a, V) { a.createPon = true; }},
        {"create_coverage", OptionType::FLAG, nullptr, [](CNV& a, V) { a.createCoverage = true; }},
        {"coverage", OptionType::TEXT, "Path to target coverage file.",
         [](CNV& a, V v) {
             // Only the path is recorded here. The table is read in open(), after checkSettings
             // has ruled out clashing options.
             a.coveragePath = v.text;
             a.inputs.push_back(v.text);
         }},
        {"pon", OptionType::TEXT, "Panel of Normals file",
         [](CNV& a, V v) {
             a.ponPath = v.text;
             a.inputs.push_back(v.text);
         }},
        {"min_median_target_percentile", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { cnvRealOption(a.name, v.name, v.text, true, 0, 100, &a.minMedianTargetPercentile); }},
        {"max_zero_sample_percentile", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { cnvRealOption(a.name, v.name, v.text, true, 0, 100, &a.maxZeroSamplePercentile); }},
        {"max_zero_target_percentile", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { cnvRealOption(a.name, v.name, v.text, true, 0, 100, &a.maxZeroTargetPercentile); }},
        {"outlier_median_sample_percentile", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { cnvRealOption(a.name, v.name, v.text, true, 0, 50, &a.outlierMedianSamplePercentile); }},
        {"truncate_percentile", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { cnvRealOption(a.name, v.name, v.text, true, 0, 49, &a.truncatePercentile); }},
        {"num_eigen_samples", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { cnvIntOption(a.name, v.name, v.text, kIntMin, kIntMax, &a.numEigenSamples); }},
        {"no_qc", OptionType::FLAG, nullptr, [](CNV& a, V) { a.noQc = true; }},
        {"dump_pon", OptionType::FLAG, nullptr, [](CNV& a, V) { a.dumpPon = true; }},
        {"debug", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { cnvIntOption(a.name, v.name, v.text, kIntMin, kIntMax, &a.debugLevel); }},
        {"read_flag_mask", OptionType::TEXT, nullptr,
         [](CNV& a, V v) { a.readFlagMask = parseReadFlagMask(a.readFlagMask, v.text, kLockedFlagBits); }},
    };
    OptionSet options;
    segmentation.algo = name;
    // Two tables of rows fill two objects: the first sets fields of this algo, the second those of
    // its segmentation settings.
    options.take(kRows, *this)
        .take(SegmentationSettings::rows(false), segmentation)
        .unknownOptionText("invalid option").usageHeading("Usage for %s: Two algo modes: \n");
    if (helpMode()) {
        options.printAlgoUsage(
            stderr, name,
            "  1. Create Panel of Normal:\n"
            "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
            "         --algo %s [algo_options] --target target.bed \\\n"
            "         --create_pon output_PoN.h5\n"
            "  2. Call Copy Number Variant:\n"
            "      driver -r reference.fasta -i BAM_file1 [-i BAM_file2] [driver_options] \\\n"
            "         --algo %s [algo_options] --target target.bed \\\n"
            "         --pon input_pon.h5 output_vcall\n");
        // Help ends here, before checkSettings: the output path stays empty and no output file is
        // declared.
        addMode(MODE_HELP);
        return;
    }
    // parseAll gives the index of the first argument after the options, which checkSettings takes
    // as the output path.
    checkSettings(argc, argv, options.parseAll(name, argc, argv));
    if (debugLevel != 0) printSettings(stderr);
}

CNV::~CNV() = default;

// Checks the options against each other and declares the output files. The targets come from one
// source: the coverage table if given, else the panel, else the target file, and --target is
// refused beside either of the first two. The paths are set before the declarations at the end,
// which build on them.
void CNV::checkSettings(int argc, char** argv, int optionEnd) {
    segmentation.check();
    // The option's own range starts at -1, so this refuses 0 to 9 and leaves -1 (no merging or
    // splitting) and sizes from 10 up.
    if (targetMinSplit != -1 && targetMinSplit < 10)
        throw std::invalid_argument(name + ": Split size is too small to be feasible for CNV.");
    if (!coveragePath.empty()) {
        if (targetList) throw std::invalid_argument(name + ": No need to specify --target when coverage file is specified.");
    } else if (!ponPath.empty()) {
        if (targetList)
            throw std::invalid_argument(name +
                                        ": No need to specify --target when Panel of Normal (PoN) file is specified.");
    } else if (!targetList) {
        throw std::invalid_argument(name + ": missing target file.");
    }
    // Exactly one argument may follow the options: optionEnd must equal argc - 1.
    if (optionEnd >= argc) throw std::invalid_argument(name + ": missing output file");
    if (optionEnd + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    outputPath = argv[optionEnd];
    if (!context->reference) throw std::invalid_argument(name + ": missing reference");
    // Without reads the counts can come only from a coverage table, which a check below then
    // demands.
    noBamInput = context->reads == nullptr;
    if (createPon && !ponPath.empty())
        throw std::invalid_argument(name + ": You should not define input Panel of Normals(PoN) file to create PoN.");
    // Both outputs would go to the one path, the panel replacing the table.
    if (createPon && createCoverage)
        throw std::invalid_argument(name + ": --create_pon and --create_coverage cannot be given together: both would "
                                           "write to " + outputPath + ".");
    if (!createPon && !createCoverage && ponPath.empty())
        throw std::invalid_argument(name + ": You need to define the file of Panel of Normals to run CNV, or use "
                                           "--create_pon option to create Panel of Normals.");
    // With --create_coverage the table is the main output; otherwise it is a side file, so out.h5
    // gives out.h5.targetWeights.
    coverageTablePath = createCoverage ? outputPath : outputPath + ".targetWeights";
    if (noBamInput && coveragePath.empty())
        throw std::invalid_argument(name + ": You need to specify either the input BAM file(s) or input target weight "
                                           "file (use --coverage algo option).");

    // Declared whatever the mode, since close() writes this table before it looks at the mode.
    declareOutput(coverageTablePath, OutputKind::TEXT);
    if (mode() != Mode::COVERAGE) declareOutput(outputPath, OutputKind::TEXT);
    if (mode() == Mode::CALLING) declareOutput(outputPath + ".tn.tsv", OutputKind::TEXT);
    if (debugLevel != 0) {
        declareOutput(outputPath + ".processed.bed", OutputKind::TEXT);
        if (mode() == Mode::CALLING) {
            // No dot before fnt: the name must stay the same as the one callCopyNumber writes, so
            // out gives outfnt.txt.
            declareOutput(outputPath + "fnt.txt", OutputKind::TEXT);
            declareOutput(outputPath + ".betaHats.txt", OutputKind::TEXT);
            declareOutput(outputPath + ".preTangent.txt", OutputKind::TEXT);
        }
        if (mode() == Mode::PANEL) {
            // Names with .QC belong to the quality pass of buildPanelOfNormals, the others to the
            // final panel.
            for (const char* s : {".QC.logNorm.txt", ".QC.norm.txt", ".QC.tn.tsv", ".QC.betaHats.txt", ".QC.preTangent.txt",
                                  ".tn.tsv", ".betaHats.txt", ".preTangent.txt"})
                declareOutput(outputPath + s, OutputKind::TEXT);
            for (const char* p : {".QC", ""})
                for (const char* s : {"_inverse.txt", "_reduced_counts.txt", "_reduced_counts_inverse.txt", "_singular.txt",
                                      "_targetVar.txt", "_targetFactor.txt", "_logNormTargetList.txt",
                                      "_rawTargetList.txt", "_targetList.txt"})
                    declareOutput(outputPath + p + s, OutputKind::TEXT);
        }
    }
    // Matches open(), which dumps a panel only when it has loaded one, under the output path plus
    // .pon.
    if (dumpPon && !ponPath.empty())
        for (const char* s : {"_inverse.txt", "_reduced_counts.txt", "_reduced_counts_inverse.txt", "_singular.txt",
                              "_targetVar.txt", "_targetFactor.txt", "_logNormTargetList.txt", "_rawTargetList.txt",
                              "_targetList.txt"})
            declareOutput(outputPath + ".pon" + s, OutputKind::TEXT);
}

// Needs checkSettings to have run, since the output and coverage table paths are empty until then.
void CNV::printSettings(FILE* out) const {
    std::fprintf(out, "cmdline = %s.\n", context->cmdline.c_str());
    std::fprintf(out, "target = %s.\n", targetPath.c_str());
    std::fprintf(out, "padding = %d.\n", targetPadding);
    std::fprintf(out, "split size = %d.\n", targetMinSplit);
    std::fprintf(out, "createPON = %s.\n", createPon ? "True" : "False");
    std::fprintf(out, "pon = %s.\n", ponPath.c_str());
    std::fprintf(out, "minTargetMedianPercentile = %g.\n", minMedianTargetPercentile);
    std::fprintf(out, "max_zero_percentile_by_sample = %g.\n", maxZeroSamplePercentile);
    std::fprintf(out, "max_Zero_percentile_by_target = %g.\n", maxZeroTargetPercentile);
    std::fprintf(out, "outlier_sample_median_percentile = %g.\n", outlierMedianSamplePercentile);
    std::fprintf(out, "truncate_percentile = %g.\n", truncatePercentile);
    std::fprintf(out, "numEigenSamples = %d.\n", numEigenSamples);
    std::fprintf(out, "output file = %s.\n", outputPath.c_str());
    std::fprintf(out, "targetWeights = %s.\n", coverageTablePath.c_str());
}

namespace {

// The 1-based line of the target file that holds an interval ending at end on contig, or 0.
long targetLine(const std::string& path, const char* contig, Locus end) {
    FILE* f = std::fopen(path.c_str(), "r");
    // A file that cannot be opened gives 0. The caller is already reporting an error and only
    // loses the line number.
    if (!f) return 0;
    char buf[4096];
    long line = 0, found = 0;
    const std::string endText = std::to_string(end);
    while (!found && std::fgets(buf, sizeof buf, f)) {
        ++line;
        std::vector<std::string> fields;
        split(buf, "\t", fields);
        // Headers, comments and short lines are passed over, but they have been counted, so the
        // number matches what an editor shows.
        if (fields.size() < 3 || fields[0] != contig) continue;
        // In a file of three columns the end is the last field and still carries the line break,
        // which would spoil the comparison as text.
        std::string e = fields[2];
        while (!e.empty() && (e.back() == '\n' || e.back() == '\r')) e.pop_back();
        if (e == endText) found = line;
    }
    std::fclose(f);
    return found;
}

}  // namespace

// Refuses a target that ends past its contig: on a contig of 1000 bases an end of 1000 passes and
// 1001 throws. Must run before the targets are padded, because targetLine looks for the end as the
// file has it. Contigs the reference lacks are passed over here and dropped later in
// targetsFromFile.
void CNV::checkTargetEnds() const {
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context->reference->getContigs(contigs, positions);
    for (const auto& list : targetList->intervals)
        for (const NamedInterval& t : list) {
            auto it = positions.find(t.contig);
            if (it == positions.end() || t.end <= contigs[it->second].length) continue;
            const long line = targetLine(targetPath, t.contig, t.end);
            throw std::invalid_argument(err_fmt("%s: target %s in %s line %ld ends at %u, past the end of contig %s "
                                                "(%u bases).\n",
                                                name.c_str(), t.name.c_str(), targetPath.c_str(), line, t.end, t.contig,
                                                contigs[it->second].length));
        }
}

// Turns the loaded target file into matrix rows: check the ends, pad, merge or split, verify, then
// number the targets. Padding comes before the merge or split because it can make neighbours
// overlap: with a padding of 250, targets 300 bases apart overlap by 200.
void CNV::targetsFromFile() {
    checkTargetEnds();
    targetList->pad(targetPadding);
    // Negative means -1 here, as checkSettings refuses the other small values. Whichever branch
    // runs, the loop below verifies that the targets come out ordered and free of overlaps.
    if (targetMinSplit < 0) {
        targetList->splitOverlaps();
    } else {
        targetList->sortAndMerge();
        targetList->splitLong(static_cast<unsigned long>(targetMinSplit));
    }
    targetsPerContig = targetList->buildTargetMap();
    char msg[200];
    for (auto& [contig, list] : targetsPerContig) {
        for (size_t i = 0; i < list.size(); ++i) {
            const NamedInterval& t = list[i];
            // An empty target (start equal to end) is refused along with a reversed one.
            if (!(t.start < t.end)) {
                std::snprintf(msg, sizeof msg,
                              "Error: Invalid input bed file with invalid intervals at target %s (start: %u, end: %u), "
                              "after padding and removing overlaps.",
                              t.name.c_str(), t.start, t.end);
                throw std::invalid_argument(msg);
            }
            // Ends are exclusive, so targets 100-200 and 200-300 may touch, while a start of 199
            // throws. The test also catches a list that is out of order, which countRead could not
            // search correctly.
            if (i > 0 && t.start < list[i - 1].end) {
                std::snprintf(msg, sizeof msg,
                              "Error: Invalid input bed file with overlapping intervals between target %s ending at %u "
                              "and %s staring at %u.",
                              list[i - 1].name.c_str(), list[i - 1].end, t.name.c_str(), t.start);
                throw std::invalid_argument(msg);
            }
        }
    }
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context->reference->getContigs(contigs, positions);
    // Rows are numbered in the order of the reference's contigs, not in the order of the map's
    // keys.
    for (const Contig& c : contigs) {
        auto it = targetsPerContig.find(c.name);
        if (it == targetsPerContig.end()) continue;
        for (NamedInterval& t : it->second) {
            if (t.name.empty()) throw std::invalid_argument("Target name cannot be empty in the input bed file. Exiting.");
            // The row number is the size of targets before the push below, so the two steps must
            // stay together and in this order. emplace leaves an existing name alone and returns
            // false, which exposes a duplicate.
            if (!targetIndex.emplace(t.name, static_cast<int>(targets.size())).second) {
                std::snprintf(msg, sizeof msg, "Target name %s is not unique.", t.name.c_str());
                throw std::invalid_argument(msg);
            }
            // The pointers lead into the vectors held by targetsPerContig, so those vectors must
            // not grow or be reordered from here on. The erase below removes only contigs that
            // gave no rows.
            targets.push_back(&t);
        }
    }
    // Targets on contigs the reference lacks are never counted.
    for (auto it = targetsPerContig.begin(); it != targetsPerContig.end();)
        it = positions.count(it->first) ? std::next(it) : targetsPerContig.erase(it);
}

// Takes targets that already have a row order, from a coverage table or a panel. targets and
// targetIndex keep that order, while targetsPerContig receives copies sorted for searching; the
// engines find the way from copy to row by name. The pointers are borrowed, so the matrix or panel
// that supplied them must stay alive.
void CNV::targetsFromList(const std::vector<NamedInterval*>& list) {
    targets = list;
    for (size_t k = 0; k < list.size(); ++k)
        // A repeated name would give two targets one matrix row: refused, as in a target file.
        if (!targetIndex.emplace(list[k]->name, static_cast<int>(k)).second)
            throw std::invalid_argument(
                err_fmt("%s: Target name %s is not unique in %s.\n", name.c_str(), list[k]->name.c_str(),
                        !coveragePath.empty() ? coveragePath.c_str() : ponPath.c_str()));
    size_t k = 0;
    while (k < list.size()) {
        // Finds the run [k, e) of entries on one contig. All entries of a contig must stand
        // together, since each run is stored as that contig's whole list.
        size_t e = k + 1;
        while (e < list.size() && std::strcmp(list[e]->contig, list[k]->contig) == 0) ++e;
        std::vector<NamedInterval> group;
        for (size_t i = k; i < e; ++i) group.push_back(*list[i]);
        // countRead stops at the first target that starts at or after the read's end, which is
        // right only when starts ascend.
        std::stable_sort(group.begin(), group.end(), [](const NamedInterval& a, const NamedInterval& b) {
            return a.start != b.start ? a.start < b.start : a.end < b.end;
        });
        targetsPerContig[list[k]->contig] = std::move(group);
        k = e;
    }
    if (debugLevel == 3)
        for (const auto& [contig, v] : targetsPerContig)
            std::fprintf(stderr, "Contig %s: %u targets.\n", contig.c_str(), (unsigned)v.size());
}

// Settles everything the engines rely on: targets, rows, sample columns and the matrix that
// receives the counts. A coverage table is read before the panel so that the two can be compared,
// and the targets are fixed before the matrix is sized from them.
void CNV::open() {
    Algo::open();
    startSeconds = nowSeconds();
    if (!coveragePath.empty()) {
        coverageMatrix = readCoverageTable(coveragePath.c_str(), false);
        if (coverageMatrix->rows == 0 || coverageMatrix->cols == 0)
            throw std::invalid_argument("Input target Covrerage cannot be empty.");
    }
    bool haveTargets = coverageMatrix != nullptr;
    if (!ponPath.empty()) {
        panel = std::make_unique<PanelOfNormals>();
        panel->load(ponPath.c_str());
        {
            std::vector<Contig> contigs;
            std::map<std::string, int> positions;
            context->reference->getContigs(contigs, positions);
            panel->checkContigs(ponPath.c_str(), contigs);
        }
        if (dumpPon) panel->dump((outputPath + ".pon").c_str());
        if (coverageMatrix) {
            // With both inputs the targets are taken from the coverage table, so its rows have to
            // agree with the panel's raw targets.
            if (!coverageMatrix->rowsMatch(panel->rawTargets, false, debugLevel))
                throw std::invalid_argument(
                    "ERROR: Target list in Coverage file does not match that in the Panel of Normals.");
        } else {
            targetsFromList(panel->rawTargets);
            haveTargets = true;
        }
    }
    if (coverageMatrix) targetsFromList(coverageMatrix->targets);
    else if (!haveTargets) targetsFromFile();

    if (debugLevel != 0) {
        // Lists the targets in matrix row order, as they stand after any padding, merging and
        // splitting.
        CnvTextFile bed(outputPath + ".processed.bed");
        for (const NamedInterval* t : targets)
            std::fprintf(bed.get(), "%s\t%u\t%u\t%s\n", t->contig, t->start, t->end, t->name.c_str());
        bed.close();
    }
    numTargets = targetIndex.size();
    if (numTargets == 0) throw std::invalid_argument("Target file does not contain any valid entries.");
    // The same minimum that sizeCheck applies after filtering; testing it here saves counting
    // reads for a run that must fail.
    if (numTargets < 5) throw std::invalid_argument("Need more target probes for CNV calling.");

    if (noBamInput) {
        // countMatrix owns nothing: it points to the coverage table here, or to counts in the
        // other branch. checkSettings has made sure that a run without reads has a coverage table.
        countMatrix = coverageMatrix.get();
        sampleNames = countMatrix->sampleNames;
        numSamples = sampleNames.size();
    } else {
        const MergedBAMHeader* header = context->reads->getHeader();
        for (const char* s : header->sampleNames) sampleNameTexts.emplace_back(s);
        std::sort(sampleNameTexts.begin(), sampleNameTexts.end(),
                  [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
        // sampleNames holds pointers into these strings, so the vector must be complete and sorted
        // before they are taken and must not change afterwards.
        for (const auto& s : sampleNameTexts) {
            sampleColumn.emplace(s, static_cast<int>(sampleNames.size()));
            sampleNames.push_back(s.c_str());
        }
        // Maps the header's sample index, which reads carry, to the sorted column. A header
        // listing S2 then S1 gives {1, 0}.
        columnOfHeaderSample.assign(header->sampleNames.size(), -1);
        for (size_t i = 0; i < header->sampleNames.size(); ++i)
            columnOfHeaderSample[i] = sampleColumn.at(header->sampleNames[i]);
        numSamples = sampleNames.size();
        counts = std::make_unique<TargetWeightMatrix>(static_cast<int>(numTargets), static_cast<int>(numSamples));
        counts->sampleNames = sampleNames;
        counts->targets = targets;
        countMatrix = counts.get();
    }
    // A panel made from a coverage table passes this point unchecked and is tested by sizeCheck
    // instead.
    if (createPon && coveragePath.empty() && numSamples <= 2)
        throw std::invalid_argument(
            "ERROR: Need more than two samples to create a Panel of Normals. Recommend at least 40 samples.");
    if (mode() == Mode::CALLING) {
        // Each sample's table would replace the one before at the one output path.
        const uint64_t total = numSamples + (coverageMatrix && !noBamInput ? coverageMatrix->cols : 0);
        if (total > 1) throw std::invalid_argument("ERROR: Only a single-sample BAM file is supported for CNV call.");
    }
    if (!noBamInput) {
        std::fprintf(stderr, "Sample list (total %u):\n", (unsigned)numSamples);
        if (debugLevel != 0)
            for (size_t i = 0; i < sampleNames.size(); ++i) std::fprintf(stderr, "%d. %s\n", (int)i + 1, sampleNames[i]);
    }
    std::fprintf(stderr, "Target list (total %u).\n", (unsigned)numTargets);
}

std::unique_ptr<Algo::Engine> CNV::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Takes the number of samples as it stands now, so engines must be created after open() has set
// it.
CNV::Engine::Engine(AlgoContext* ctx, CNV* algo)
    : Algo::Engine(ctx, algo),
      cnv(algo),
      numSamples(static_cast<int>(algo->numSamples)),
      targetIndex(algo->targetIndex),
      columnOfHeaderSample(algo->columnOfHeaderSample) {}

// Discards counts and position left from earlier work. A null currentContig makes the next step
// build its target lookup afresh.
void CNV::Engine::start() {
    Algo::Engine::start();
    counts.clear();
    cursor = 0;
    currentContig = nullptr;
}

// Counts the reads that start in [from, to) on the shard's contig. Steps along a contig must come
// in ascending order, because the cursor into the target list only moves forward until the contig
// changes or start() resets it.
void CNV::Engine::step(Locus from, Locus to) {
    wantedStart = to;
    if (cnv->noBamInput) return;
    const char* contig = context->shard.contig;
    auto it = cnv->targetsPerContig.find(contig);
    if (it == cnv->targetsPerContig.end() || it->second.empty()) return;
    const std::vector<NamedInterval>& list = it->second;
    int K;
    {
        static TimerStat* t = getTimer("fetch_ref");
        ScopedTimer st(t);
        refBuffer.resize(to - from);
        // K is the number of bases obtained and sets the end of the read query below, so a window
        // that yields fewer bases is shortened. Zero ends the step quietly and a negative value is
        // an error.
        K = context->reference->fetch(contig, from, to, refBuffer.data());
    }
    if (K < 0)
        throw std::runtime_error(
            err_fmt("%s: Failed to fetch the reference bases of %s:%u-%u\n", cnv->name.c_str(), contig, from + 1, to));
    if (K <= 0) return;
    // On a new contig the row of each target is looked up by name once, so that countRead needs
    // only an index per read.
    if (!currentContig || std::strcmp(currentContig, contig) != 0) {
        currentContig = contig;
        cursor = 0;
        contigTargetIndex.resize(list.size());
        for (size_t i = 0; i < list.size(); ++i) {
            auto ti = targetIndex.find(list[i].name);
            contigTargetIndex[i] = ti == targetIndex.end() ? -1 : ti->second;
        }
    }
    {
        // Skips targets that end at or before the window. The loop stops on the last target at the
        // latest, so list[cursor] stays valid.
        static TimerStat* t = getTimer("initial_location");
        ScopedTimer st(t);
        while (cursor + 1 < list.size() && list[cursor].end <= from) ++cursor;
    }
    // Saves fetching reads when the next target lies more than 1000 bases past the window: a start
    // of 2000 against a window end of 800 gives 1200 and returns. The positions are unsigned, so a
    // target starting at 500 would wrap around; the signed cast makes that -300 and the step goes
    // on.
    if (static_cast<int32_t>(list[cursor].start - (from + (Locus)K)) > 1000) return;
    std::list<Read*> reads;
    {
        static TimerStat* t = getTimer("fetch_reads");
        ScopedTimer st(t);
        context->reads->getReads(from, from + (Locus)K, cnv->readFlagMask, reads);
    }
    {
        static TimerStat* t = getTimer("find_interval");
        ScopedTimer st(t);
        for (const Read* r : reads) {
            // Such a read has no bases or covers no reference position, so it can overlap no
            // target.
            if (r->length == 0 || r->start == r->end) continue;
            // A read reaching in from before the window belongs to the step that holds its start;
            // counting it here too would count it twice.
            if (r->start < from) continue;
            countRead(r, list);
        }
    }
    context->reads->recycle(reads);
}

// Adds one to every target the read overlaps, in the column of its sample, so a read spanning two
// targets counts in both. Reads have to arrive in order of their start, because the cursor moves
// past targets for good.
void CNV::Engine::countRead(const Read* read, const std::vector<NamedInterval>& list) {
    // A read of no read group, or of a sample outside the columns, belongs to no column.
    if (!read->readGroup || read->readGroup->sampleIndex < 0 ||
        static_cast<size_t>(read->readGroup->sampleIndex) >= columnOfHeaderSample.size())
        return;
    const int column = columnOfHeaderSample[read->readGroup->sampleIndex];
    if (column < 0) return;
    for (size_t k = cursor; k < list.size(); ++k) {
        const NamedInterval& t = list[k];
        // Starts ascend, so no later target can overlap either. A target that starts exactly at
        // the read's end does not overlap it, as ends are exclusive.
        if (t.start >= read->end) break;
        if (t.end > read->start) {
            const int index = contigTargetIndex[k];
            if (index < 0) continue;
            // Only targets that receive a read get an entry, which keeps the result of a shard
            // small.
            auto& v = counts[index];
            if (v.empty()) v.assign(numSamples, 0);
            ++v[column];
        } else if (k == cursor && cursor + 1 < list.size()) {
            // This target ends at or before the read's start, and later reads start no earlier, so
            // none of them needs it. The loop raises k as well, so the next target can move the
            // cursor in turn.
            ++cursor;
        }
    }
}

std::unique_ptr<Algo::Result> CNV::Engine::stop() {
    auto r = std::make_unique<Result>();
    // The swap hands the counts over without copying and leaves the engine's own map empty.
    r->counts.swap(counts);
    return r;
}

// Adds one engine's counts to the shared matrix; a null result or one of another type is ignored.
// Each cell is read and then written without a lock, so calls must not overlap. In a run without
// BAM input the engines return no counts, and the coverage table stays as it was read.
void CNV::accumulate(const Shard*, std::unique_ptr<Algo::Result> result) {
    auto* r = dynamic_cast<Result*>(result.get());
    if (!r) return;
    for (const auto& [index, v] : r->counts)
        for (size_t c = 0; c < v.size() && c < numSamples; ++c)
            countMatrix->set(index, static_cast<int>(c), countMatrix->get(index, static_cast<int>(c)) + (double)v[c]);
}

void CNV::progress(const char* what) const {
    std::fprintf(stderr, "CNV: %s (%.1f s)\n", what, nowSeconds() - startSeconds);
}

// Divides each column by its total, in place, so samples of different depth become comparable as
// shares of their reads. The raw counts are lost, so the coverage table has to be written first.
void CNV::normaliseColumns() {
    TargetWeightMatrix& m = *countMatrix;
    for (int j = 0; j < m.cols; ++j) {
        // 64-bit: a 32-bit total wraps past 2^31 reads.
        int64_t total = 0;
        for (int i = 0; i < m.rows; ++i) total = static_cast<int64_t>(static_cast<double>(total) + m.get(i, j));
        // The float holds 24 significant bits, so a large total is rounded before it divides:
        // 16777217 becomes 16777216.
        const double divisor = static_cast<double>(static_cast<float>(total));
        for (int i = 0; i < m.rows; ++i) m.set(i, j, m.get(i, j) / divisor);
    }
}

// Runs after the counts are complete. The order matters: the coverage table gets raw counts, so it
// is written before the panel branch normalises the matrix in place.
void CNV::close() {
    if (coverageMatrix && !noBamInput) {
        counts->appendColumns(*coverageMatrix);
        // The matrix has gained the table's columns, so the names and their number are taken from
        // it again.
        sampleNames = counts->sampleNames;
        numSamples = sampleNames.size();
    }
    countMatrix->writeCoverageTable(coverageTablePath.c_str());
    progress("coverage table written");
    if (mode() == Mode::PANEL) {
        normaliseColumns();
        buildPanelOfNormals();
    } else if (mode() == Mode::CALLING) {
        // callCopyNumber realigns and rescales its argument, so it works on a copy and countMatrix
        // keeps the raw counts.
        auto copy = countMatrix->clone();
        callCopyNumber(*copy);
    }
    // A panel built here points to this matrix through logNormals, so it may go only after the
    // panel has been saved.
    filtered.reset();
}

namespace {
// Repeated after the filtering stages of buildPanelOfNormals, so that a cohort left with under 3
// samples or 5 targets fails with a clear message before the decomposition.
void sizeCheck(const TargetWeightMatrix& m) {
    if (m.cols < 3) {
        std::fprintf(stderr, "Only %d samples left after filtering.\n", m.cols);
        throw std::runtime_error("Not enough samples left to create Panel of Normals. Exiting...\n");
    }
    if (m.rows < 5) {
        std::fprintf(stderr, "Only %d target probes left after filtering.\n", m.rows);
        throw std::runtime_error("Not enough target probes left to create Panel of Normals. Exiting...\n");
    }
}
}  // namespace

// Works in two passes over the normalised counts. The quality pass builds a temporary panel,
// normalises the samples against it and removes the suspicious ones from m; the final pass filters
// m again and builds the panel that is saved. With --no_qc only the final pass runs.
void CNV::buildPanelOfNormals() {
    TargetWeightMatrix& m = *countMatrix;
    // At most 20, and no more than the matrix offers: 12 samples by 3000 targets give 12.
    const int eigenQc = std::min({20, m.cols, m.rows});
    const std::vector<double> factors = computeTargetFactors(m, minMedianTargetPercentile, debugLevel);
    progress("target factors computed");
    sizeCheck(m);
    // The panel only borrows filtered and countMatrix, so both must outlive its dump or save.
    // Factor i belongs to row i of the control matrix, the pairing callCopyNumber relies on when
    // it reads a panel back.
    auto handOver = [&](PanelOfNormals& p) {
        p.logNormals = filtered.get();
        p.fntControlMatrix = countMatrix;
        p.targetFactors = factors;
        p.rawTargets = targets;
    };
    if (!noQc) {
        // Filtering works on a copy because the final pass starts again from m.
        filtered = m.clone();
        performQC(*filtered, maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile,
                  truncatePercentile, debugLevel);
        sizeCheck(*filtered);
        std::fprintf(stderr, "Starting QC with %d eigen-samples.\n", eigenQc);
        auto qcPanel = createPanelOfNormals(*filtered, eigenQc);
        progress("quality pass decomposition done");
        std::fprintf(stderr, "SVD is done. Starting to apply PoN to calculate tangent normals.\n");
        auto x = m.clone();
        // The temporary panel covers only the targets left in filtered, so the rows of x must be
        // brought to the same set and order before the two are combined.
        x->alignRows(filtered->targets);
        auto tn = tangentNormalize(*x, *qcPanel);
        qcPanel->targetVariances = tn->tangentNormals->rowVariances(true);
        std::fprintf(stderr, "Tangent normals and target variances are calculated.\nStarting to identify suspicious samples.\n");
        handOver(*qcPanel);
        std::vector<const char*> suspicious = findSuspiciousSamples(*tn);
        if (!suspicious.empty()) {
            std::fprintf(stderr, "%u sample columns are removed.\n", (unsigned)suspicious.size());
            // The names belong to the matrices being edited: copy them first.
            std::vector<std::string> names(suspicious.begin(), suspicious.end());
            for (const auto& s : names) {
                m.removeColumnByName(s.c_str());
                filtered->removeColumnByName(s.c_str());
            }
        }
        if (debugLevel != 0) {
            std::fprintf(stderr, "Saving QC results into %s.\n", (outputPath + ".QC.*").c_str());
            // Written after the removals, so these two tables lack the suspicious samples, whereas
            // tn was computed while they were still present.
            writeMatrixText(*filtered, (outputPath + ".QC.logNorm.txt").c_str(), "", {});
            writeMatrixText(m, (outputPath + ".QC.norm.txt").c_str(), "", {});
            writeTangentOutputs(*tn, (outputPath + ".QC").c_str(), debugLevel);
            qcPanel->dump((outputPath + ".QC").c_str());
        }
        if (m.cols == 0)
            std::fprintf(stderr, "All samples are removed. No samples left to create Panel of Normals. Exiting...\n");
        progress("quality pass done");
    }
    // Starts from m again instead of reusing the first filtered matrix, so that the percentile
    // limits are worked out without the removed samples.
    filtered = m.clone();
    // An empty matrix skips the filter and is turned away by sizeCheck just below.
    if (m.cols > 0)
        performQC(*filtered, maxZeroSamplePercentile, maxZeroTargetPercentile, outlierMedianSamplePercentile,
                  truncatePercentile, debugLevel);
    sizeCheck(*filtered);
    panel = createPanelOfNormals(*filtered, numEigenSamples);
    std::fprintf(stderr, "SVD is done with %d eigen-samples. Starting to apply PoN to calculate tangent normals.\n",
                 panel->eigenSampleCount);
    progress("final decomposition done");
    std::unique_ptr<TangentNormalization> tn;
    {
        auto x = m.clone();
        x->alignRows(filtered->targets);
        tn = tangentNormalize(*x, *panel);
    }
    std::fprintf(stderr, "Calculating target variances.\n");
    // The variances come from samples normalised against this very panel, so they can be filled in
    // only now, and must be before the dump and the save.
    panel->targetVariances = tn->tangentNormals->rowVariances(false);
    handOver(*panel);
    std::fprintf(stderr, "Saving panel of normals to %s.\n", outputPath.c_str());
    if (debugLevel != 0) {
        panel->dump(outputPath.c_str());
        writeTangentOutputs(*tn, outputPath.c_str(), debugLevel);
    }
    panel->save(outputPath.c_str());
    progress("panel of normals saved");
}

// Calls segments for the counts in x, which it changes in place. The rows are first brought to the
// panel's targets and divided by the panel's target factors, as the control samples were; only
// then can tangent normalisation compare them. Each sample column is then segmented by itself, and
// the rows of all samples go into one table.
void CNV::callCopyNumber(TargetWeightMatrix& x) {
    x.alignRows(panel->logNormals->targets);
    std::map<std::string, double> factor;
    // Factors are stored by position in the control matrix, whose rows may differ from those of x,
    // so they are keyed by target name here.
    const auto& fntTargets = panel->fntControlMatrix->targets;
    for (size_t i = 0; i < fntTargets.size() && i < panel->targetFactors.size(); ++i)
        factor[fntTargets[i]->name] = panel->targetFactors[i];
    for (int i = 0; i < x.rows; ++i) {
        // Every target of x needs an entry in the map: operator[] would supply 0 for an absent
        // name, and that value is the divisor.
        const double f = factor[x.targets[i]->name];
        for (int j = 0; j < x.cols; ++j) x.set(i, j, x.get(i, j) / f);
    }
    auto tn = tangentNormalize(x, *panel);
    progress("tangent normalisation done");
    if (debugLevel != 0) x.writeCoverageTable((outputPath + "fnt.txt").c_str());
    writeTangentOutputs(*tn, outputPath.c_str(), debugLevel);
    // One array, one block of target values per sample column.
    const std::vector<double> values = tn->tangentNormals->toColumnMajorArray();
    const std::vector<NamedInterval*>& rows = tn->input->targets;
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context->reference->getContigs(contigs, positions);
    std::vector<std::string> contigNames;
    for (const Contig& c : contigs) contigNames.push_back(c.name);
    std::vector<std::unique_ptr<Segments>> perSample;
    for (size_t j = 0; j < sampleNames.size(); ++j) {
        // Column j starts at j * rows.size(): with 1000 targets the third sample starts at value
        // 2000.
        auto segs = std::make_unique<Segments>(rows, values.data() + j * rows.size());
        segs->name = name;
        segs->debugLevel = debugLevel;
        segs->progress = true;
        // The samples share one generator by address, so the order in which they are handled is
        // part of what makes a run repeatable.
        segs->useRandom(&segmentationRandom);
        segs->usePool(context->pool);
        segmentation.applyTo(*segs);
        segs->prepare(true, false);
        segs->segment();
        segs->callSegments(segmentation.outlierCutoff, segmentation.neutralThreshold);
        perSample.push_back(std::move(segs));
    }
    // Every sample's rows go into the one table (a run normally has one sample): a table per
    // sample written over the same path would keep only the last one.
    std::vector<SampleSegments> table;
    // The table holds plain pointers; perSample owns the segments and has to live until the table
    // is written.
    for (size_t j = 0; j < perSample.size(); ++j) table.push_back({perSample[j].get(), sampleNames[j]});
    writeSegmentTable(table, outputPath.c_str(), contigNames);
    progress("segment table written");
}

namespace {
// Nothing else here refers to this object: its constructor does its work during static
// initialisation, before main runs.
TemplateAlgoBuilder<CNV> gCNV("CNV", "CNV");
}
