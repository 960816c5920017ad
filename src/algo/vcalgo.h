// VariantCallAlgo: the skeleton every VCF-writing variant caller derives from.
//
// A caller's constructor runs this base's constructor (contig lines, samples, thresholds, default
// annotations), reads its options into the fields below (the option collections below, taken into
// an OptionSet with rows of its own; parseCommonOption for callers still on a hand loop), names its
// output with setOutput, calls setCommandLine, and applies the
// user's annotation words. open() (init
// phase, one pool task) finishes the header, builds the annotators and opens the output; after it
// the header, annotators, samples and bands are read-only and shared by every engine without
// locks. Each walker's Engine writes its shard's records into a part file of its own through a
// shard writer and returns the part in a Result from stop(); accumulate() (merge thread only,
// genome order) appends the parts to the output; close() (done phase) finishes the output and its
// index; report() lists input and output sizes.
//
// Engine services for the callers' step(): calcAlleleCount (QUAL and which ALTs to keep) and
// outputVariant (genotype fields, annotations, LowQual, dbSNP ID, write).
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

    // The output VCF: outputPath, and the output with its .tbi among the algo's outputs.
    void setOutput(const std::string& path);
    void setCommandLine(int argc, char** argv);
    void addCommandLineHeader(const std::string& text);

    bool addInfoAnnotation(const char* id);
    bool addFormatAnnotation(const char* id);
    bool removeInfoAnnotation(const char* id);
    bool removeFormatAnnotation(const char* id);
    void applyAnnotationOption(const std::vector<std::string>& words);
    void initAnnotators();

    // The option collections of the callers (an algo takes them bound to itself):
    //   annotationOptions   annotation, dbsnp (-d)
    //   genotypingOptions   call_conf, emit_conf, emit_mode, genotype_model, snp_heterozygosity,
    //                       indel_heterozygosity; with GVCF also gq_bands and "gvcf" as an emit mode
    //   sampleOptions       given, sample (into optionChoices)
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
    static const OptionCollection<VariantCallAlgo>& sampleOptions();
    static const OptionCollection<VariantCallAlgo>& modelFileOptions();
    static const OptionCollection<VariantCallAlgo>& outputOptions();

    // The options every caller shares, as rows for its option table: annotation, dbsnp (-d),
    // call_conf, emit_conf, emit_mode, genotype_model, given, gq_bands, snp_heterozygosity,
    // indel_heterozygosity, model.
    static const OptionSpec* commonOptions();
    // Applies one of those options but given (annotationOptions, genotypingOptions with gVCF,
    // modelFileOptions); false when name is not one of them. Bad values throw
    // std::invalid_argument with the algo name first.
    bool parseCommonOption(const char* name, const char* value);
    // Replaces "--model FILE" (or "--model=FILE") in the argument list with the parameter words of
    // the sealed model file, so that they act as if typed in its place; *argc and *argv then point
    // at the rebuilt list (owned by the algo). A model may only set the options of modelOptions,
    // never a path, another model or a positional word. Nothing happens without the option.
    // Failures throw std::invalid_argument with the algo name first.
    void applyModelOption(int* argc, char*** argv);
    // Narrows the called samples to those listed, in the list's order. Each unknown or repeated
    // name is reported on stderr, then std::invalid_argument ("invalid sample list") is thrown.
    void selectSamples(const std::vector<std::string>& sampleList);
    // Opens the given-alleles reader (after the options, when the emit mode is known).
    void openGiven(const std::string& path);
    // Warns on stderr when records of the given file have a REF other than the reference's bases.
    void warnGivenReferenceMismatch(const std::string& path, const std::map<std::string, int>& contigs);

    // Reads a split configuration (one group per line: the group's output path, then its sample
    // names, tab-separated; a line without a name adds to the group above) into splitGroups.
    void loadSplitConfig(const char* path);
    // The opened output writer: a GVCFWriter, or a VCFSplitWriter when there are split groups and
    // the output is not a slice of a sharded run (which then adds the RECID definition to header).
    std::unique_ptr<VCFWriter> createOutputWriter(const std::string& name, const std::string& outputPath,
                                                  const std::map<std::string, std::vector<std::string>>& splitGroups,
                                                  VCFHeader* header, const GenomeIndex::Param& param);
    // Joins part files written by sharded runs into the output, applying the split groups.
    // Throws std::invalid_argument naming the part when a part repeats or overlaps the one before
    // it, or comes before it in genome order.
    void checkPartOrder(const std::vector<std::string>& parts) const;
    void mergeParts(const std::vector<std::string>& parts);
    // Sets up a --merge run over the part files [first, last) (the arguments after the output):
    // refused unless the run is non-traversal and names at least one part; the parts are declared
    // as inputs, open joins them, and no annotation is applied.
    void setupMerge(char** first, char** last);

    VCFHeader header;
    std::vector<std::unique_ptr<Annotator>> annotators;
    std::set<std::string> infoAnnotations, formatAnnotations;
    std::vector<std::string> sampleNames;
    std::vector<int> sampleIndex, sampleColumn;
    double callConf = 30.0;
    double emitConf = 30.0;
    int emitMode = EMIT_VARIANT;
    int genotypeModel = 0;  // 0 coalescent, 1 multinomial
    int varType = 3;        // 1 SNP, 2 indel, 8 breakend
    std::unique_ptr<VCFWriter> writer;
    std::vector<int> gqBands;
    std::vector<std::string> inputFiles;
    std::string outputPath;
    std::string dbsnpPath;
    std::unique_ptr<VCFCache> dbsnp;
    std::unique_ptr<VCFCache> given;
    HeterozygosityPriors priors;
    std::vector<std::string> annotationWords;
    // What the options chose besides settings: the given-alleles file (declared as an input),
    // the samples to call, a --merge run.
    struct OptionChoices {
        std::string givenPath;
        std::vector<std::string> samples;
        bool merge = false;
    };
    OptionChoices optionChoices;
    // The options a model file may set (the caller may narrow or extend it before applyModelOption).
    std::set<std::string> modelOptions = {"annotation",         "call_conf",           "emit_conf",
                                          "emit_mode",          "genotype_model",      "gq_bands",
                                          "snp_heterozygosity", "indel_heterozygosity"};
    std::string modelPath, modelId;
    std::vector<std::string> modelParams;
    std::vector<char*> modelArgv;
    // Group output path -> sample names, in file order.
    std::map<std::string, std::vector<std::string>> splitGroups;
    // Run by open in non-traversal mode (the callers bind mergeParts with their part files);
    // an algo without one does not take that mode.
    std::function<void()> mergeAction;

protected:
    // The contigs of the reference (empty without one).
    void referenceContigs(std::vector<Contig>& contigs, std::map<std::string, int>& index) const;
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
    Engine(AlgoContext* ctx, VariantCallAlgo* algo);
    ~Engine() override;

    void start() override;
    std::unique_ptr<Algo::Result> stop() override;
    virtual void writeRecord(VCFRecord& rec);

    // > 0: emit a variant with that many kept ALTs (failing ALTs get length 0); -1: emit a
    // reference-confidence record; 0: emit nothing. *qual receives the site's QUAL.
    int calcAlleleCount(const Allele* ref, std::vector<Allele>* alts, const std::vector<GenotypeLikelihoods>& gls,
                        double* qual, int emitMode, double callConf, double emitConf, int multinomial, bool isSNP);
    void outputVariant(int pos, const Allele* ref, std::vector<Allele>* alts,
                       const std::vector<GenotypeLikelihoods>* genotypes, const std::list<Read*>* pileup,
                       const std::vector<ReadClip>* reads, const double* readLikelihoods, double qual);

    // gVCF reference positions [from, to): refBases and depths start at from, likelihoods holds n + 1
    // log10 genotype likelihoods per position (genotype 0 = homozygous reference).
    void addRefBlocks(uint32_t from, uint32_t to, const char* refBases, const int* depths, const double* likelihoods,
                      int n);
    // Ends the pending block: it becomes the shard's head block when none is set yet, else it is
    // written as a reference-block record.
    void flushBlock();

    // Bit mask over the kept ALTs that differ from REF: 1 SNP, 2 indel, 4 MNP, 8 breakend.
    static int classifyAlleles(const Allele& ref, const std::vector<Allele>& alts);

    VariantCallAlgo* vc;
    VCFHeader* header;
    std::string algoName;
    std::string tempFile;
    double callConf, emitConf;
    int emitMode, genotypeModel, varType;
    std::unique_ptr<VCFWriter> shardWriter;
    HeterozygosityPriors priors;
    AlleleCountResult acResult;
    VCFRecord record;
    // The open reference block (pending when start < end; after a variant it is left inverted,
    // spanning the variant), and the shard's first completed block, held back for joining with
    // the shard before (unset: every field -1).
    GQBlock pendingBlock, headBlock;
    std::unique_ptr<VCFCache> dbsnp, given;
    // dbSNP events of the current window in file order; outputVariant clears the ones it passes.
    std::vector<const VCFCache::Event*> dbsnpEvents;
    // The reference window the caller's engine sets for its sites: the bases of [refStart, refEnd).
    int refStart = 0, refEnd = 0;
    const char* refWindow = nullptr;

private:
    std::vector<GenotypeLikelihoods> gtScratch;
};
