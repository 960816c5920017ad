// VariantCallAlgo: the skeleton every VCF-writing variant caller derives from.
//
// The algo holds its state in parts, each private, read through const accessors:
//   settings()      genotyping settings (thresholds, emit mode, genotype model, variant types,
//                   priors, GQ bands): one value that every engine copies;
//   samples()       the called samples and their map to the input header (CalledSamples);
//   annotations()   the selected annotations and, after open, their annotators (CallAnnotations);
//   the output      file, writer, split groups and the --merge action (setOutput, setupMerge,
//                   loadSplitConfig, openOutputWriter);
//   the model file  --model's words put in place of the option (applyModelOption, modelId()).
//
// A caller's constructor runs this base's constructor (contig lines, samples, default annotations),
// records the command line (setCommandLine), takes the option collections below with rows of its
// own into an OptionSet and reads them with parseAll (after applyModelOption), names its output
// (setOutput, or setupMerge for a --merge run), then applies the user's annotation words
// (applyAnnotationOption()) over its own defaults. It changes the parts only there, through
// mutableSettings(), mutableSamples(), mutableAnnotations() and mutableHeader(). open() (init
// phase, one pool task) finishes the header, builds the annotators and opens the output; after it
// every part is read-only and shared by the engines without locks. Each walker's Engine writes its
// shard's records into a part file of its own through a shard writer and returns the part in a
// Result from stop(); accumulate() (merge thread only, genome order) appends the parts to the
// output; close() (done phase) finishes the output and its index; report() lists input and output
// sizes.
//
// Engine services for the callers' step(): calcAlleleCount (QUAL and which ALTs to keep) and
// outputVariant (genotype fields, annotations, LowQual, dbSNP ID, write), addRefBlocks for gVCF.
#pragma once

#include <functional>
#include <list>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "algo/algo.h"
#include "algo/annotator/annotator.h"
#include "algo/call_annotations.h"
#include "algo/called_samples.h"
#include "algo/genotype_likelihoods.h"
#include "base/options.h"
#include "readdata/vcf/vcf_cache.h"
#include "readdata/vcf/vcf_header.h"
#include "readdata/vcf/vcf_record.h"
#include "readdata/vcf/gvcf_writer.h"
#include "readdata/vcf/vcf_writer.h"

class Read;
struct ReadClip;

// The genotype priors of the coalescent model and the pseudo-counts of the multinomial one. The
// engines keep a copy each, so the prior caches fill without locks.
struct HeterozygosityPriors {
    double snp = 0.001;
    double indel = 0.000125;
    double spread = 0.01;  // of the multinomial model; no option sets it
    double d1 = 0, d2 = 0, d3 = 0;
    std::map<int, std::vector<double>> snpCache, indelCache;

    // log10 prior of AC = 0..numChr; throws std::runtime_error when the priors of AC > 0 sum to 1
    // or more (after printing the largest usable heterozygosity).
    const std::vector<double>& getLog10Priors(int numChr, bool isSNP);
};

class VariantCallAlgo : public Algo {
public:
    class Engine;
    class Result;

    enum EmitMode : int { EMIT_VARIANT = 0, EMIT_CONFIDENT = 1, EMIT_ALL = 2, EMIT_GVCF = 3 };
    enum class GenotypeModel { COALESCENT, MULTINOMIAL };
    // Bits of Settings::variantTypes: the kinds of variant a caller reports.
    static constexpr int kSnpVariants = 1, kIndelVariants = 2, kBreakendVariants = 8;

    // The genotyping settings: what the options chose for calling and emitting. One value, set
    // while the caller's constructor reads its options, then read-only; every engine keeps a copy
    // of its own (the copy's prior caches fill without locks).
    struct Settings {
        double callConf = 30.0;
        double emitConf = 30.0;
        EmitMode emitMode = EMIT_VARIANT;
        GenotypeModel genotypeModel = GenotypeModel::COALESCENT;
        int variantTypes = kSnpVariants | kIndelVariants;
        HeterozygosityPriors priors;
        std::vector<int> gqBands;  // empty until open: the default bands
    };

    // What the options chose besides settings: the given-alleles file (declared as an input),
    // the samples to call, a --merge run.
    struct OptionChoices {
        std::string givenPath;
        std::vector<std::string> samples;
        bool merge = false;
    };

    VariantCallAlgo(AlgoContext* ctx, int argc, char** argv);
    ~VariantCallAlgo() override;

    void open() override;
    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    void report(JobInfo& info) override;

    // "hg19", "b37", ... from words in the reference path; "unknown" when none.
    static const char* referenceBuildName(const char* path);
    // Parses "lo-hi/step,..." into increasing band bounds ending with INT_MAX; false when the
    // text is invalid (bounds appended so far stay).
    static bool parseGQBands(std::vector<int>& bands, const char* text);
    // The most bounds a band text may produce.
    static constexpr size_t kMaxGQBands = 10000;

    // ---- the parts, read-only from outside ----
    const Settings& settings() const { return settings_; }
    const CalledSamples& samples() const { return samples_; }
    const CallAnnotations& annotations() const { return annotations_; }
    const VCFHeader& vcfHeader() const { return header_; }
    const std::string& outputPath() const { return output_.path; }
    const std::map<std::string, std::vector<std::string>>& splitGroups() const { return output_.splitGroups; }
    const std::string& modelPath() const { return model_.path; }
    const std::string& modelId() const { return model_.id; }

    // The kinds of variant the caller reports (bits k...Variants), for the callers whose options
    // choose them.
    void setVariantTypes(int mask) { settings_.variantTypes = mask; }

    // ---- output ----
    // The output VCF: outputPath, and the output with its .tbi among the algo's outputs.
    void setOutput(const std::string& path);
    void setCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& text);
    // Reads a split configuration (one group per line: the group's output path, then its sample
    // names, tab-separated; a line without a name adds to the group above) into the split groups.
    void loadSplitConfig(const char* path);
    // The opened output writer: a GVCFWriter, or a VCFSplitWriter when there are split groups and
    // the output is not a slice of a sharded run (which then adds the RECID definition to header).
    std::unique_ptr<VCFWriter> createOutputWriter(const std::string& name, const std::string& outputPath,
                                                  const std::map<std::string, std::vector<std::string>>& splitGroups,
                                                  VCFHeader* header, const GenomeIndex::Param& param);
    // Joins part files written by sharded runs into the output, applying the split groups.
    // Throws std::invalid_argument naming the part when a part repeats or overlaps the one before
    // it, or comes before it in genome order (checkPartOrder); when another caller or another
    // output mode wrote it, or its --shard stretches leave a stretch inside a contig that no part
    // covers (checkVcfPartSet). Each part is read in order and checked as it is joined (GVCFWriter).
    void checkPartOrder(const std::vector<std::string>& parts) const;
    void mergeParts(const std::vector<std::string>& parts);
    // Sets up a --merge run over the part files [first, last) (the arguments after the output):
    // refused unless the run is non-traversal and names at least one part; the parts are declared
    // as inputs, open joins them, and no annotation is applied.
    void setupMerge(char** first, char** last);

    // ---- annotations (the selection lives in annotations(); these name the algo in messages) ----
    bool addInfoAnnotation(const char* id) { return annotations_.addInfo(id); }
    bool addFormatAnnotation(const char* id) { return annotations_.addFormat(id); }
    bool removeInfoAnnotation(const char* id) { return annotations_.removeInfo(id); }
    bool removeFormatAnnotation(const char* id) { return annotations_.removeFormat(id); }
    void applyAnnotationOption(const std::vector<std::string>& words) { annotations_.apply(words); }
    // Applies the words of the annotation option (nothing when it was not given).
    void applyAnnotationOption() { annotations_.applyOptionWords(); }
    void initAnnotators() { annotations_.build(&header_, settings_.emitMode == EMIT_GVCF); }

    // ---- options ----
    // The option collections of the callers (an algo takes them bound to itself):
    //   annotationOptions   annotation, dbsnp (-d)
    //   genotypingOptions   call_conf, emit_conf, emit_mode, genotype_model; with GVCF also gq_bands
    //                       and "gvcf" as an emit mode
    //   priorOptions        snp_heterozygosity, indel_heterozygosity (hidden)
    //   givenOptions        given (into optionChoices)
    //   sampleOptions       sample (hidden; into optionChoices)
    //   modelFileOptions    model (the words of a model file replace it before the options are
    //                       read, so the row only refuses what is left)
    //   outputOptions       merge (into optionChoices)
    enum class EmitModes { GVCF, NO_GVCF };
    // The usage synopsis of a caller of alignments (for OptionSet::printAlgoUsage).
    static constexpr const char* kReadsCallerSynopsis =
        "  driver -i input.bam -r reference.fasta [driver_options] \\\n"
        "         --algo %s [algo_options] output.vcf[.gz]\n\n";
    static const OptionCollection<VariantCallAlgo>& annotationOptions();
    static const OptionCollection<VariantCallAlgo>& genotypingOptions(EmitModes modes);
    static const OptionCollection<VariantCallAlgo>& priorOptions();
    static const OptionCollection<VariantCallAlgo>& givenOptions();
    static const OptionCollection<VariantCallAlgo>& sampleOptions();
    static const OptionCollection<VariantCallAlgo>& modelFileOptions();
    static const OptionCollection<VariantCallAlgo>& outputOptions();

    // Replaces "--model FILE" (or "--model=FILE") in the argument list with the parameter words of
    // the sealed model file, so that they act as if typed in its place; *argc and *argv then point
    // at the rebuilt list (owned by the algo). A model may only set the options of the model's
    // allow list (setModelOptions), never a path, another model or a positional word. Nothing
    // happens without the option. Failures throw std::invalid_argument with the algo name first.
    void applyModelOption(int* argc, char*** argv);
    // Narrows the called samples to those listed, in the list's order. Each unknown or repeated
    // name is reported on stderr, then std::invalid_argument ("invalid sample list") is thrown.
    void selectSamples(const std::vector<std::string>& sampleList) { samples_.select(sampleList, name); }
    // Opens the given-alleles reader (after the options, when the emit mode is known).
    void openGiven(const std::string& path);
    // Warns on stderr when records of the given file have a REF other than the reference's bases.
    void warnGivenReferenceMismatch(const std::string& path, const std::map<std::string, int>& contigs);

protected:
    // A caller's constructor sets these while it reads its options; after it they stay fixed.
    Settings& mutableSettings() { return settings_; }
    CalledSamples& mutableSamples() { return samples_; }
    CallAnnotations& mutableAnnotations() { return annotations_; }
    VCFHeader& mutableHeader() { return header_; }
    const OptionChoices& optionChoices() const { return optionChoices_; }
    // The options a model file may set (the defaults: the genotyping options and annotation).
    void setModelOptions(const std::set<std::string>& names) { model_.allowed = names; }
    // Files the job information lists as inputs besides the reads.
    void addReportedInput(const std::string& path) { output_.reportedInputs.push_back(path); }
    // The action open runs in non-traversal mode (setupMerge binds mergeParts with the parts).
    void setMergeAction(std::function<void()> action) { output_.mergeAction = std::move(action); }
    // Creates the output writer on outputPath for the finished header, hands it the header's
    // contigs and the pool, and writes the header. open() runs it after the header lines.
    void openOutputWriter(const GenomeIndex::Param& param);
    // The contigs of the reference (empty without one).
    void referenceContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const;

private:
    friend class Engine;

    // Output and part merge: the file, its writer (from open to close), the split groups and the
    // merge action of a --merge run.
    struct Output {
        std::string path;
        std::unique_ptr<VCFWriter> writer;
        std::map<std::string, std::vector<std::string>> splitGroups;  // group path -> samples, file order
        std::vector<std::string> reportedInputs;
        std::function<void()> mergeAction;  // an algo without one does not take that mode
    };
    // The model file of --model: its words replace the option before parsing.
    struct ModelFile {
        std::string path, id;
        std::vector<std::string> params;
        std::vector<char*> argv;  // the rebuilt argument list, pointing into params and the caller's words
        std::set<std::string> allowed = {"annotation",         "call_conf",           "emit_conf",
                                         "emit_mode",          "genotype_model",      "gq_bands",
                                         "snp_heterozygosity", "indel_heterozygosity"};
    };
    // The readers of known and given sites; the engines make copies of their own.
    struct SiteFiles {
        std::string dbsnpPath;
        std::unique_ptr<VCFCache> dbsnp, given;
    };

    static void addGenotypingRows(OptionCollection<VariantCallAlgo>& rows);
    static void setEmitMode(VariantCallAlgo& a, const char* value, bool gvcf);
    void openDbsnp();
    void addGvcfHeader();

    VCFHeader header_;
    Settings settings_;
    CalledSamples samples_;
    CallAnnotations annotations_;
    OptionChoices optionChoices_;
    Output output_;
    ModelFile model_;
    SiteFiles sites_;
};

class VariantCallAlgo::Result : public Algo::Result {
public:
    ~Result() override;
    // 1024 + 16 per position of the held-back head and tail blocks.
    long size() const override;
    GVCFWriter::Result part;  // the part's contig index and the shard's head and tail blocks
    std::string tempFile;
};

class VariantCallAlgo::Engine : public Algo::Engine {
public:
    using EmitMode = VariantCallAlgo::EmitMode;
    using GenotypeModel = VariantCallAlgo::GenotypeModel;

    Engine(AlgoContext* ctx, VariantCallAlgo* algo);
    ~Engine() override;

    void start() override;
    std::unique_ptr<Algo::Result> stop() override;
    virtual void writeRecord(VCFRecord& rec);

    // > 0: emit a variant with that many kept ALTs (failing ALTs get length 0); -1: emit a
    // reference-confidence record; 0: emit nothing. *qual receives the site's QUAL.
    int calcAlleleCount(const Allele* ref, std::vector<Allele>* alts, const std::vector<GenotypeLikelihoods>& gls,
                        double* qual, EmitMode emitMode, double callConf, double emitConf, GenotypeModel model,
                        bool isSNP);
    // The same by the caller's settings (emit mode, thresholds, genotype model).
    int calcAlleleCount(const Allele* ref, std::vector<Allele>* alts, const std::vector<GenotypeLikelihoods>& gls,
                        double* qual, bool isSNP) {
        return calcAlleleCount(ref, alts, gls, qual, settings_.emitMode, settings_.callConf, settings_.emitConf,
                               settings_.genotypeModel, isSNP);
    }
    // Writes record() as the site's record: genotype fields, annotations, LowQual, the dbSNP ID
    // (from the events of loadDbsnpEvents); then clears record().
    void outputVariant(int pos, const Allele* ref, std::vector<Allele>* alts,
                       const std::vector<GenotypeLikelihoods>* genotypes, const std::list<Read*>* pileup,
                       const std::vector<ReadClip>* reads, const double* readLikelihoods, double qual);
    // Writes a finished record in position order: the open reference block before it is written
    // first (or, before the shard's first record, the head block starts there), and the block
    // after it starts at its end with the reference base there ('.' outside refWindow). The last
    // step of outputVariant; callers that build their records themselves write them through it.
    void emitRecord(VCFRecord& rec);

    // gVCF reference positions [from, to): refBases and depths start at from, likelihoods holds n + 1
    // log10 genotype likelihoods per position (genotype 0 = homozygous reference).
    void addRefBlocks(uint32_t from, uint32_t to, const char* refBases, const int* depths, const double* likelihoods,
                      int n);
    // Ends the pending block: it becomes the shard's head block when none is set yet, else it is
    // written as a reference-block record.
    void flushBlock();

    // Bit mask over the kept ALTs that differ from REF: 1 SNP, 2 indel, 4 MNP, 8 breakend.
    static int classifyAlleles(const Allele& ref, const std::vector<Allele>& alts);

    // The algo's settings, copied when the engine was made.
    const VariantCallAlgo::Settings& settings() const { return settings_; }
    // The allele counts of the last calcAlleleCount.
    const AlleleCountResult& alleleCountResult() const { return acResult_; }
    // The open reference block (pending when start < end; after a variant it is left inverted,
    // spanning the variant), and the shard's first completed block, held back for joining with
    // the shard before (unset: every field -1).
    const GQBlock& pendingBlock() const { return pendingBlock_; }
    const GQBlock& headBlock() const { return headBlock_; }
    // dbSNP events of the current window in file order; outputVariant clears the ones it passes.
    const std::vector<const VCFCache::Event*>& dbsnpEvents() const { return dbsnpEvents_; }

protected:
    const VariantCallAlgo& callAlgo() const { return *vc_; }
    const std::string& algoName() const { return algoName_; }
    // The record of the site being called: a caller's step fills it, outputVariant writes it.
    VCFRecord& record() { return record_; }
    // Forgets the allele counts of the last call, for a site written without one.
    void clearAlleleCount() { acResult_ = AlleleCountResult(); }
    // The reference window the caller's engine sets for its sites: the bases of [start, end)
    // (bases may be null for an empty window). The annotators and the reference blocks read it.
    void setReferenceWindow(int start, int end, const char* bases) {
        refStart_ = start;
        refEnd_ = end;
        refWindow_ = bases;
    }
    int refStart() const { return refStart_; }
    int refEnd() const { return refEnd_; }
    const char* refWindow() const { return refWindow_; }
    // Replaces the dbSNP events with the known sites' records of [start, end) (none without a
    // dbSNP file).
    void loadDbsnpEvents(Locus start, Locus end);
    bool hasDbsnp() const { return dbsnp_ != nullptr; }
    // The engine's own reader of the given alleles; null when no given file was named.
    VCFCache* givenSites() const { return given_.get(); }

private:
    VariantCallAlgo* vc_;
    VCFHeader* header_;
    std::string algoName_;
    std::string tempFile_;
    // A copy: the prior caches of the copy fill without locks.
    VariantCallAlgo::Settings settings_;
    std::unique_ptr<VCFWriter> shardWriter_;
    AlleleCountResult acResult_;
    VCFRecord record_;
    GQBlock pendingBlock_, headBlock_;
    std::unique_ptr<VCFCache> dbsnp_, given_;
    std::vector<const VCFCache::Event*> dbsnpEvents_;
    int refStart_ = 0, refEnd_ = 0;
    const char* refWindow_ = nullptr;
    std::vector<GenotypeLikelihoods> gtScratch;
};
