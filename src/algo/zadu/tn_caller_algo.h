// TnCallerAlgo and TnShardEngine: what the haplotype-based tumour/normal callers (Duoweft, Duoweft2
// and Vantor's small-variant detector) share as an algo and as a walker engine, so that each
// caller keeps only its options, its header and its site calling.
//
// The algo's part:
//   constructor  (the caller's) parseInNameOrder collects the options and applies them in name
//                order; takeOutput sets the output or a --merge run's parts; requireInputs refuses
//                a run without reference or reads; setUpAreaInfo creates the area-info file at
//                once (a bad path fails before any shard runs); setUpHapBam makes the haplotype
//                BAM writer with this run's program record;
//   open         (the caller's) openReaders opens the dbSNP, COSMIC and panel-of-normals readers,
//                openOutputs writes the header (addHeaderLines), builds the annotators and opens
//                the VCF and the haplotype BAM;
//   accumulate   appends each shard's VCF, haplotype-BAM and area-info parts in genome order;
//   close        finishes the VCF, then the haplotype BAM and the area-info file, each checked.
// The engine's part, one per walker: start widens the wanted reads by the tracker's look-ahead
// before the shard and by that plus 600 bases after it (a region started inside the shard is
// finished by it), starts the region pipeline, moves the caller's readers to the contig and opens
// the shard's haplotype-BAM and area-info parts; step drives the pipeline; stop finishes it and
// returns the parts as a TnCallerAlgo::Result.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "algo/vcalgo.h"
#include "algo/zadu/tn_area_file.h"
#include "algo/zadu/tn_site_calling.h"

class HapBamWriter;
class PairHMM;
class TnRegionEngine;
class VCFCache;

class TnCallerAlgo : public VariantCallAlgo {
public:
    class Result;

    ~TnCallerAlgo() override;

    void close() override;
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override;
    // The FILTER, FORMAT and INFO lines, the annotation selection and the sample columns.
    virtual void addHeaderLines() = 0;

    int tumorIndex() const { return tumorIndex_; }
    int normalIndex() const { return normalIndex_; }
    const PairHMM* pairHmm() const { return pairHmm_.get(); }
    HapBamWriter* hapWriter() const { return hapWriter_.get(); }
    const std::string& hapBamPath() const { return hapBamPath_; }
    const std::string& areaInfoPath() const { return areaInfo_.path(); }
    VCFCache* dbsnpReader() const { return dbsnp_.get(); }
    const std::vector<std::unique_ptr<VCFCache>>& cosmicReaders() const { return cosmics_; }
    const std::vector<std::unique_ptr<VCFCache>>& ponReaders() const { return pons_; }
    // The samples the site calling writes, with this algo's output columns.
    TnCallSamples callSamples(const std::string& tumorName, const std::string& normalName) const;

protected:
    using VariantCallAlgo::VariantCallAlgo;

    // The haplotype BAM's program command line: the driver's command line and " --algo" with the
    // algo's arguments.
    static std::string programCommandLine(const AlgoContext* ctx, int argc, char** argv);
    // Reads the options, collected first and applied by name, so that of several bad options the
    // one whose name sorts first is reported, whatever the order typed; a repeated option keeps
    // its last value, except --pon, each of which adds a panel. shortNames maps the short options
    // taken to their long names; any other is refused. Returns the index of the first argument.
    int parseInNameOrder(OptionSet& opts, int argc, char** argv, const std::map<int, const char*>& shortNames);
    // The output (argv[first]) and, for a --merge run, its parts; true for a --merge run.
    bool takeOutput(int first, int argc, char** argv);
    // Refuses a run without reference or reads.
    void requireInputs(const AlgoContext* ctx) const;
    void setUpAreaInfo(const std::string& path);
    void setUpHapBam(const std::string& path, const std::string& commandLine);
    // The dbSNP, COSMIC and panel-of-normals files: declared as inputs (constructor), opened (open).
    void declareReaders(const std::string& dbsnp, const std::vector<std::string>& cosmics,
                        const std::vector<std::string>& pons);
    void openReaders(const std::string& dbsnp, const std::vector<std::string>& cosmics,
                     const std::vector<std::string>& pons);
    // The start of open: outside a traversal (help, a --merge run's join) VariantCallAlgo's open
    // and false; else the sharded mode, Algo's open and the log10 tables, and true.
    bool beginOpen();
    // The header, the annotators, the VCF writer and the haplotype BAM.
    void openOutputs();
    // Drops the INFO annotations a variant caller writes by default and these callers do not.
    void removeUnwrittenInfoAnnotations();
    // The order of the help's rows: the caller's lead rows as they have always been listed, then
    // the output rows.
    static std::vector<std::string> helpOrder(std::vector<std::string> lead);

    std::unique_ptr<PairHMM> pairHmm_;
    int tumorIndex_ = -1, normalIndex_ = -1;

private:
    std::string hapBamPath_;
    std::unique_ptr<HapBamWriter> hapWriter_;
    std::unique_ptr<VCFCache> dbsnp_;
    std::vector<std::unique_ptr<VCFCache>> cosmics_, pons_;
    AreaInfoFile areaInfo_;
};

// One shard's result: the VCF part, the haplotype-BAM part (empty without one) and the area-info
// part (empty without one).
class TnCallerAlgo::Result : public Algo::Result {
public:
    ~Result() override;
    std::unique_ptr<Algo::Result> vcf;
    std::string bamPart;
    std::string areaInfoPart;
};

// The engine's own copies of readers (a reader keeps its position).
std::vector<std::unique_ptr<VCFCache>> copyReaders(const std::vector<std::unique_ptr<VCFCache>>& readers);

// An engine's copies of its caller's dbSNP, COSMIC and panel-of-normals readers.
struct TnReaderCopies {
    explicit TnReaderCopies(const TnCallerAlgo& algo);
    void setContig(const char* contig);
    // The site calling's view of them, with the algo's annotators and the engine's context.
    TnCallResources resources(const std::vector<std::unique_ptr<Annotator>>& annotators, AlgoContext* context);

    std::unique_ptr<VCFCache> dbsnp;
    std::vector<std::unique_ptr<VCFCache>> cosmics, pons;
};

class TnShardEngine : public VariantCallAlgo::Engine {
public:
    ~TnShardEngine() override;
    void start() override;
    void step(Locus from, Locus to) override;
    std::unique_ptr<Algo::Result> stop() override;

protected:
    TnShardEngine(AlgoContext* ctx, TnCallerAlgo* algo);
    // The region pipeline start, step and stop drive: the caller's, built after this base, which
    // it must outlive (a member of the caller's engine is destroyed before this base).
    void drive(TnRegionEngine& region) { region_ = &region; }
    // Moves the caller's readers to the shard's contig (at start, after the pipeline's start).
    virtual void setReaderContig(const char* contig) = 0;

    HapBamWriter* hapCopy() const { return hapCopy_.get(); }
    AreaInfoPart& areaPart() { return areaPart_; }
    const AreaInfoPart& areaPart() const { return areaPart_; }

private:
    TnCallerAlgo* algo_;
    std::unique_ptr<HapBamWriter> hapCopy_;
    std::string bamPart_;
    AreaInfoPart areaPart_;
    TnRegionEngine* region_ = nullptr;
    Locus margin_ = 100;
    Locus scanEnd_ = 0;
};
