/*
 * Carries a tumour/normal caller from its command line to its finished files. The algo settles
 * options and outputs first, then opens readers and writers. Each engine walks its shard with its
 * own copies of the readers and of the haplotype BAM writer, and stop hands the part files back in
 * a Result. accumulate joins those parts to the algo's files and close completes them, while a
 * part that was never taken over is removed by its Result.
 */
#include "algo/zadu/tn_caller_algo.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/active_region_tracker.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/zadu/tn_region.h"
#include "base/err_fmt.h"
#include "base/math_tables.h"
#include "base/temp_files.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read_cache.h"
#include "readdata/vcf/vcf_cache.h"

// ---- the algo -------------------------------------------------------------------------------

TnCallerAlgo::~TnCallerAlgo() = default;

std::string TnCallerAlgo::programCommandLine(const AlgoContext* ctx, int argc, char** argv) {
    std::string cl = (ctx ? ctx->cmdline : std::string()) + " --algo";
    for (int i = 0; i < argc; ++i) cl += std::string(" ") + argv[i];
    return cl;
}

// Works in two passes: the first only collects values in a map sorted by long name, the second
// applies them. Typing b=1, a=2, b=3 therefore applies a=2 and then b=3.
int TnCallerAlgo::parseInNameOrder(OptionSet& opts, int argc, char** argv,
                                   const std::map<int, const char*>& shortNames) {
    std::map<std::string, std::vector<std::string>> given;
    int li = -1;
    for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
        const char* opt = nullptr;
        // Zero stands for a long option, whose spec is at index li; other values are short options
        // and are looked up by character.
        if (c == 0) {
            opt = opts.spec(li).name;
        } else {
            const auto s = shortNames.find(c);
            if (s == shortNames.end()) throw std::invalid_argument(name + ": unknown option");
            opt = s->second;
        }
        std::vector<std::string>& values = given[opt];
        if (std::strcmp(opt, "pon") != 0) values.clear();
        // optarg is null for an option without an argument, which is then applied with an empty
        // value.
        values.emplace_back(optarg ? optarg : "");
    }
    const int first = optind;
    for (const auto& [opt, values] : given)
        for (const std::string& v : values) opts.apply(name, opt.c_str(), v.c_str());
    return first;
}

// Call after parseInNameOrder, which supplies first. On a merge run the arguments behind the
// output are the parts to join; otherwise just one argument may remain.
bool TnCallerAlgo::takeOutput(int first, int argc, char** argv) {
    const int n = argc - first;
    if (n < 1) throw std::invalid_argument(name + ": missing output file");
    if (n > 1 && !optionChoices().merge) throw std::invalid_argument(name + ": extra argument after output");
    setOutput(argv[first]);
    if (!optionChoices().merge) return false;
    setupMerge(argv + first + 1, argv + argc);
    return true;
}

void TnCallerAlgo::requireInputs(const AlgoContext* ctx) const {
    // Tested before the single cases, or the message would name the reference and keep quiet about
    // the missing reads.
    if (!ctx || (!ctx->reference && !ctx->reads))
        throw std::invalid_argument(err_fmt("%s: Missing reference and bam input", name.c_str()));
    if (!ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    if (!ctx->reads) throw std::invalid_argument(err_fmt("%s: Missing bam input", name.c_str()));
}

void TnCallerAlgo::setUpAreaInfo(const std::string& path) {
    declareOutput(path, OutputKind::TEXT);
    areaInfo_.open(name, path);
}

// Reads the header through context->reads, so requireInputs must have passed. Only the path is
// kept here; the BAM itself is opened in openOutputs.
void TnCallerAlgo::setUpHapBam(const std::string& path, const std::string& commandLine) {
    hapBamPath_ = path;
    declareOutput(path, OutputKind::BAM);
    outputs.push_back(path + ".bai");
    SamHeader model(context->reads->getHeader());
    model.addProgram("morvatel-" + name, commandLine, "");
    hapWriter_ = std::make_unique<HapBamWriter>(context->reads->getHeader(), model, std::map<std::string, std::string>{});
}

void TnCallerAlgo::declareReaders(const std::string& dbsnp, const std::vector<std::string>& cosmics,
                                  const std::vector<std::string>& pons) {
    if (!dbsnp.empty()) declareVcfInput(dbsnp);
    for (const std::string& p : cosmics) declareVcfInput(p);
    for (const std::string& p : pons) declareVcfInput(p);
}

bool TnCallerAlgo::beginOpen() {
    if (!context || context->mode == MODE_HELP || context->mode == MODE_NON_TRAVERSAL) {
        VariantCallAlgo::open();  // the mode check, and a --merge run's join
        return false;
    }
    addMode(MODE_SHARDED);
    // Goes straight to Algo's version, bypassing VariantCallAlgo::open; the header and the writer
    // follow in openOutputs.
    Algo::open();
    growLog10Tables(5);
    return true;
}

void TnCallerAlgo::openReaders(const std::string& dbsnp, const std::vector<std::string>& cosmics,
                               const std::vector<std::string>& pons) {
    if (!dbsnp.empty()) dbsnp_ = std::make_unique<VCFCache>(dbsnp.c_str());
    for (const std::string& p : cosmics) cosmics_.push_back(std::make_unique<VCFCache>(p.c_str()));
    for (const std::string& p : pons) pons_.push_back(std::make_unique<VCFCache>(p.c_str()));
}

void TnCallerAlgo::openOutputs() {
    addHeaderLines();
    initAnnotators();
    GenomeIndex::Param gp;
    gp.format = "vcf";
    gp.partial = context->mode == MODE_SHARDED;
    gp.gvcf = false;
    openOutputWriter(gp);
    // Opened this late so that a help or merge run, which ends when beginOpen returns false,
    // creates no haplotype BAM.
    if (hapWriter_) hapWriter_->open(hapBamPath_.c_str());
}

void TnCallerAlgo::removeUnwrittenInfoAnnotations() {
    for (const char* id : {"AC", "AF", "AN", "DP", "MLEAC", "MLEAF", "MQ", "MQ0", "QD", "FS", "SOR", "BaseQRankSum",
                           "ClippingRankSum", "MQRankSum", "ReadPosRankSum", "InbreedingCoeff", "ExcessHet"})
        removeInfoAnnotation(id);
}

std::vector<std::string> TnCallerAlgo::helpOrder(std::vector<std::string> lead) {
    for (const auto& row : VariantCallAlgo::outputOptions()) lead.emplace_back(row.name);
    return lead;
}

// The cast relies on TnShardEngine::stop, which builds a TnCallerAlgo::Result. A path is cleared
// only once its part has been joined; if joining throws, the path is still set and the Result's
// destructor removes the file.
void TnCallerAlgo::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    auto* r = static_cast<Result*>(result.get());
    VariantCallAlgo::accumulate(shard, std::move(r->vcf));
    if (!r->bamPart.empty() && hapWriter_) {
        hapWriter_->merge(r->bamPart.c_str());
        r->bamPart.clear();
    }
    if (!r->areaInfoPart.empty() && areaInfo_.isOpen()) {
        areaInfo_.appendPart(r->areaInfoPart);
        TempFiles::remove(r->areaInfoPart);
        r->areaInfoPart.clear();
    }
}

void TnCallerAlgo::close() {
    VariantCallAlgo::close();
    // Closed here rather than in the destructor: a failure to write the last block or an index
    // must fail the run, not pass unseen.
    if (hapWriter_ && hapWriter_->isOpen()) hapWriter_->close();
    // Published last, so an exception while the VCF or the haplotype BAM is being closed leaves it
    // unpublished.
    areaInfo_.close();
}

// names, index and column point into this algo's samples rather than copying them, so the returned
// value must not outlive the algo.
TnCallSamples TnCallerAlgo::callSamples(const std::string& tumorName, const std::string& normalName) const {
    TnCallSamples s;
    s.tumorIndex = tumorIndex_;
    s.normalIndex = normalIndex_;
    s.tumorName = tumorName;
    s.normalName = normalName;
    s.names = &samples().names();
    s.index = &samples().index();
    s.column = &samples().column();
    return s;
}

TnCallerAlgo::Result::~Result() {
    if (!bamPart.empty()) TempFiles::remove(bamPart);
    if (!areaInfoPart.empty()) TempFiles::remove(areaInfoPart);
}

std::vector<std::unique_ptr<VCFCache>> copyReaders(const std::vector<std::unique_ptr<VCFCache>>& readers) {
    std::vector<std::unique_ptr<VCFCache>> out;
    for (const auto& r : readers) out.push_back(std::make_unique<VCFCache>(*r));
    return out;
}

// Copies what the algo holds at this moment, so openReaders must have run before. Without a dbSNP
// file the pointer stays null, and the lists may be empty.
TnReaderCopies::TnReaderCopies(const TnCallerAlgo& algo)
    : dbsnp(algo.dbsnpReader() ? std::make_unique<VCFCache>(*algo.dbsnpReader()) : nullptr),
      cosmics(copyReaders(algo.cosmicReaders())),
      pons(copyReaders(algo.ponReaders())) {}

void TnReaderCopies::setContig(const char* contig) {
    if (dbsnp) dbsnp->setContig(contig);
    for (auto* list : {&cosmics, &pons})
        for (auto& c : *list) c->setContig(contig);
}

// Hands out plain pointers to the readers owned here and to the caller's annotators, so both must
// outlive the returned value; dbsnp in it may be null.
TnCallResources TnReaderCopies::resources(const std::vector<std::unique_ptr<Annotator>>& annotators,
                                          AlgoContext* context) {
    TnCallResources r;
    r.dbsnp = dbsnp.get();
    for (auto& c : cosmics) r.cosmics.push_back(c.get());
    for (auto& p : pons) r.pons.push_back(p.get());
    r.annotators = &annotators;
    r.context = context;
    return r;
}

// ---- the engine -----------------------------------------------------------------------------

TnShardEngine::TnShardEngine(AlgoContext* ctx, TnCallerAlgo* algo)
    : VariantCallAlgo::Engine(ctx, algo),
      algo_(algo),
      hapCopy_(algo->hapWriter() ? std::make_unique<HapBamWriter>(*algo->hapWriter()) : nullptr) {
    // This tracker is built just to ask for its look-ahead under these settings. The margin never
    // falls below 100: a look-ahead of 73 gives 100, one of 150 gives 150.
    ActiveRegionTracker t;
    t.init(50, 17.0, 1e-5);
    margin_ = std::max<Locus>(100, (Locus)t.lookahead());
}

TnShardEngine::~TnShardEngine() = default;

// drive must have set region_ before this runs, as the pipeline is used here without a null check.
void TnShardEngine::start() {
    VariantCallAlgo::Engine::start();
    const Shard& s = context->shard;
    // Without a contig record the length is set to the widened end, so the min below cuts nothing
    // off.
    const Locus contigLen = context->contig ? context->contig->length : s.end + margin_ + 600;
    // Compared before subtracting, so the start stops at 0. With a margin of 100, a shard from
    // 1000 to 2000 wants 900 to 2700, and one starting at 50 wants reads from 0.
    wantedStart = s.start > margin_ ? s.start - margin_ : 0;
    wantedEnd = std::min<Locus>(s.end + margin_ + 600, contigLen);
    scanEnd_ = wantedEnd;
    region_->startShard(wantedStart);
    setReaderContig(s.contig);
    // Without an area-info path the part stays closed, and finish later answers an empty path that
    // accumulate skips.
    if (!algo_->areaInfoPath().empty()) areaPart_.open(algo_->name, tempfile(algo_->areaInfoPath(), 0));
    if (hapCopy_) {
        bamPart_ = tempfile(algo_->hapBamPath(), 0);
        hapCopy_->open(bamPart_.c_str());
    }
}

// The pipeline's answer becomes the next wantedStart and is passed back in on the following step,
// while the end stays where start fixed it.
void TnShardEngine::step(Locus from, Locus to) {
    wantedStart = region_->stepShard(from, to, wantedStart, scanEnd_);
}

std::unique_ptr<Algo::Result> TnShardEngine::stop() {
    // Must come before the parts are closed, so that whatever the pipeline still writes to them is
    // included.
    region_->finishShard();
    auto r = std::make_unique<TnCallerAlgo::Result>();
    r->areaInfoPart = areaPart_.finish();
    if (hapCopy_ && hapCopy_->isOpen()) {
        hapCopy_->close();
        // Handed over only after the close, so a Result never names a BAM part that is still being
        // written.
        r->bamPart = bamPart_;
    }
    bamPart_.clear();
    r->vcf = VariantCallAlgo::Engine::stop();
    return r;
}
