// _TnRegions: the end-to-end harness of the tumour/normal region pipeline (algo/zadu/tn_region.h).
// Every shard is scanned for active loci (--scan duoweft2: the weighted scan; duoweft: the three
// passes), its regions assembled, scored and realigned, and at every candidate position of a
// region that this shard owns and some read reaches, the site's alleles are written as a
// sites-only VCF line with the reads that count for each sample after the evidence clean-up
// (INFO NT, NN) and the tumour's LOD of each ALT (INFO TLOD). --bam_output writes the haplotype
// BAM of the regions (haplotypes and realigned reads with their ZH/ZR tags).
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/testalgos/vcf_part_algo.h"
#include "algo/vcall/hap_bam_writer.h"
#include "algo/vcall/pairhmm.h"
#include "algo/vcall/caller_debug.h"
#include "algo/zadu/somatic_likelihood_model.h"
#include "algo/zadu/tn_read_evidence.h"
#include "algo/zadu/tn_region.h"
#include "algo/zadu/tn_site_alleles.h"
#include "algo/zadu/tn_sample_options.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/bam/sam_header.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/vcf_header.h"

namespace {

// Writes one VCF line per called site and, on request, a BAM of haplotypes. The constructor
// settles the options, the sample indices and the pair HMM, and open creates the output writers.
// An engine then runs a region core over its shard; the core hands regions back through
// callRegion, and callSites turns them into lines of the shard's VCF part. The engine's stop packs
// the VCF and BAM parts into one Result, which accumulate takes apart and merges. Engines share
// the algo's settings and pair HMM and copy its hapWriter, so open has to run before createEngine.
class TnRegions : public VcfPartAlgo {
public:
    class Engine;
    // The shard's VCF part and its part of the haplotype BAM.
    class Result : public Algo::Result {
    public:
        // A part that was not merged, for instance because the merge threw, still has its path
        // here and is deleted. accumulate clears the path after a merge, so this then does
        // nothing.
        ~Result() override {
            if (!bamPart.empty()) TempFiles::remove(bamPart);
        }
        std::unique_ptr<Algo::Result> vcf;
        std::string bamPart;
    };

    TnRegions(AlgoContext* ctx, int argc, char** argv) : VcfPartAlgo(ctx, argc, argv) {
        if (helpMode()) {
            std::fprintf(stderr,
                         "Usage: --algo %s --tumor_sample NAME [--normal_sample NAME] [--scan duoweft2|duoweft] "
                         "[--phmm_chunk_size N] [--assemble_mode N] [--bam_output hap.bam] <output.vcf.gz>\n",
                         name.c_str());
            return;
        }
        // The run's own options, then the shared region options applied over the settings of the
        // chosen scan, whatever the order they were typed in.
        OptionSet opts;
        opts.take(ownOptions(), args).take(tnRegionOptions(), settings);
        std::vector<std::pair<std::string, std::string>> given;
        int li = -1;
        for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
            if (c != 0) throw std::invalid_argument(name + ": unknown option");
            // Kept as text so that the passes below can apply --scan ahead of the rest; an option
            // without a value is kept with an empty string.
            given.emplace_back(opts.spec(li).name, optarg ? optarg : "");
        }
        for (int i = optind; i < argc; ++i) takeArgument(argv[i]);
        for (const auto& [opt, value] : given)
            if (opt == "scan") opts.apply(name, opt.c_str(), value.c_str());
        // Choosing the scan overwrites settings as a whole, so a region option applied before this
        // point would be lost. With "--phmm_chunk_size 8 --scan duoweft" the duoweft settings go
        // in first and the chunk size then changes them. If --scan is given twice, the last one
        // counts.
        if (args.scan == "duoweft2")
            settings = duoweft2RegionSettings();
        else if (args.scan == "duoweft")
            settings = duoweftRegionSettings();
        else
            throw std::invalid_argument(name + ": --scan must be duoweft2 or duoweft, not " + args.scan);
        for (const auto& [opt, value] : given)
            if (opt != "scan") opts.apply(name, opt.c_str(), value.c_str());
        const std::string& tumorName = args.tumorName;
        const std::string& normalName = args.normalName;
        bamOutput = args.bamOutput;
        requireOutput();
        if (!bamOutput.empty()) {
            declareOutput(bamOutput, OutputKind::BAM);
            outputs.push_back(bamOutput + ".bai");
        }
        // Command text for the program record that open adds to the BAM header: the run's command
        // line, then --algo and the words of argv, joined by single spaces without quoting.
        pgCommand = (ctx ? ctx->cmdline : std::string()) + " --algo";
        for (int i = 0; i < argc; ++i) pgCommand += std::string(" ") + argv[i];
        // These checks must stay ahead of the sample lookup, which reaches the header through
        // context->reads.
        if (!context->reference) throw std::invalid_argument(name + ": Missing reference");
        if (!context->reads) throw std::invalid_argument(name + ": Missing bam input");
        if (tumorName.empty()) throw std::invalid_argument(name + ": --tumor_sample is required");
        const MergedBAMHeader* h = context->reads->getHeader();
        auto indexOf = [&](const std::string& sample) {
            auto it = h->sampleIndexByName.find(sample);
            if (it == h->sampleIndexByName.end())
                throw std::invalid_argument(name + ": sample " + sample + " is not in the input read groups");
            return it->second;
        };
        tumorIndex = indexOf(tumorName);
        // -1 means a run without a normal sample. A name that is given has to be in the header, or
        // indexOf throws.
        normalIndex = normalName.empty() ? -1 : indexOf(normalName);
        settings.haveNormalName = !normalName.empty();
        if (const char* d = std::getenv("dbgloc")) parseDebugLoci(d);
        // Built last because its form depends on the final scan and, for a scan that is not
        // weighted, on normalIndex. Engines receive only the raw pointer, so the algo must outlive
        // them.
        pairHmm = settings.scan == TnScanKind::WEIGHTED ? std::make_unique<PairHMM>(3)
                                                        : std::make_unique<PairHMM>(1, normalIndex, PairHMM::TumorNormal{});
    }

    void open() override {
        Algo::open();
        VCFHeader header;
        header.addMeta("source", name.c_str());
        header.addDef("INFO", "NT", "Number", "1", "Type", "Integer", "Description",
                      "\"Tumour reads that count at the site\"", (const char*)nullptr);
        header.addDef("INFO", "NN", "Number", "1", "Type", "Integer", "Description",
                      "\"Normal reads that count at the site\"", (const char*)nullptr);
        header.addDef("INFO", "TLOD", "Number", "A", "Type", "Float", "Description",
                      "\"Tumour log10 odds of each ALT\"", (const char*)nullptr);
        std::vector<Contig> contigs;
        std::map<std::string, int> positions;
        context->reference->getContigs(contigs, positions);
        for (const Contig& c : contigs)
            header.addDef("contig", c.name, "length", std::to_string(c.length).c_str(), (const char*)nullptr);
        openWriter(header);
        // Without --bam_output hapWriter stays null, which is how the engines and close know that
        // there is no haplotype BAM to write.
        if (bamOutput.empty()) return;
        SamHeader model(context->reads->getHeader());
        model.addProgram("morvatel-" + name, pgCommand, "");
        hapWriter = std::make_unique<HapBamWriter>(context->reads->getHeader(), model, std::map<std::string, std::string>{});
        hapWriter->open(bamOutput.c_str());
    }

    // The base class casts what it receives to its own Result type, so it must be given the inner
    // vcf, not the outer result that carries both parts.
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override {
        auto* r = static_cast<Result*>(result.get());
        VcfPartAlgo::accumulate(shard, std::move(r->vcf));
        if (!r->bamPart.empty()) {
            hapWriter->merge(r->bamPart.c_str());
            r->bamPart.clear();
        }
    }

    void close() override {
        VcfPartAlgo::close();
        if (hapWriter && hapWriter->isOpen()) hapWriter->close();
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    std::string bamOutput;
    std::string pgCommand;
    std::unique_ptr<HapBamWriter> hapWriter;

    TnRegionSettings settings;
    std::unique_ptr<PairHMM> pairHmm;
    int tumorIndex = -1;
    int normalIndex = -1;

private:
    struct Args {
        std::string scan = "duoweft2", tumorName, normalName, bamOutput;
    };
    // The table is built on first use and then shared. Its rows hold no state of an instance: each
    // apply writes into the Args passed to it.
    static const OptionCollection<Args>& ownOptions() {
        using V = const OptionValue&;
        auto text = [](const char* n, void (*apply)(Args&, V)) {
            return OptionRow<Args>{.name = n, .type = OptionType::TEXT, .help = nullptr, .apply = apply};
        };
        static const OptionCollection<Args> rows = {
            text("scan", [](Args& a, V v) { a.scan = v.text; }),
            tnTumorSampleOption<Args, &Args::tumorName>(),
            tnNormalSampleOption<Args, &Args::normalName>(),
            text("bam_output", [](Args& a, V v) { a.bamOutput = v.text; }),
        };
        return rows;
    }
    Args args;
};

class TnRegions::Engine : public VcfPartAlgo::Engine {
public:
    // hapCopy stays null when the algo has no hapWriter, and start and stop then leave out the BAM
    // part.
    Engine(AlgoContext* ctx, TnRegions* a)
        : VcfPartAlgo::Engine(ctx, a),
          algo(a),
          hapCopy(a->hapWriter ? std::make_unique<HapBamWriter>(*a->hapWriter) : nullptr),
          core(this, ctx, a->settings, a->pairHmm.get(), a->tumorIndex, a->normalIndex, hapCopy.get()) {}

    void start() override {
        VcfPartAlgo::Engine::start();
        if (hapCopy) {
            bamPart = tempfile(algo->bamOutput, 4);
            hapCopy->open(bamPart.c_str());
        }
        const Shard& s = context->shard;
        // The scan runs past the shard on both sides, within the contig. For a shard 1000 to 2000
        // on a long contig, wantedStart is 800, scanEnd 2200 and wantedEnd 2800. A shard starting
        // at 150 gets wantedStart 0, because the test avoids subtracting below zero. Without a
        // contig the shard's own end is the limit.
        const Locus contigLen = context->contig ? context->contig->length : s.end;
        lookAhead = 200;
        wantedStart = s.start > lookAhead ? s.start - lookAhead : 0;
        wantedEnd = std::min<Locus>(s.end + lookAhead + 600, contigLen);
        scanEnd = std::min<Locus>(s.end + lookAhead, contigLen);
        core.startShard(wantedStart);
    }

    void step(Locus from, Locus to) override {
        // The core decides how far back data is still needed: its return value replaces
        // wantedStart and is passed in again on the next step.
        wantedStart = core.stepShard(from, to, wantedStart, scanEnd);
    }

    // finishShard must come first: a region it still calls would write through the VCF part's
    // writer, which the base stop closes and drops. The BAM part is likewise closed before its
    // path is handed to the result, which from then on is responsible for removing the file.
    std::unique_ptr<Algo::Result> stop() override {
        core.finishShard();
        auto r = std::make_unique<Result>();
        r->vcf = VcfPartAlgo::Engine::stop();
        if (hapCopy && hapCopy->isOpen()) {
            hapCopy->close();
            r->bamPart = bamPart;
        }
        bamPart.clear();
        return r;
    }

private:
    // Lets the core call the private callRegion.
    friend class TnRegionEngineFor<Engine>;
    using Core = TnRegionEngineFor<Engine>;
    void callRegion(const TnRegionCall& call) { callSites(call, core); }

    // Goes through the candidate positions of one region. For each it builds the alleles and the
    // read likelihoods, lets the evidence steps settle which reads count, gathers the tumour rows
    // for the LODs and writes the line. The clips and their status belong to the call and are
    // changed in place, so the order of these steps matters.
    void callSites(const TnRegionCall& call, const TnRegionEngine& e) {
        const TnRegionSettings& s = e.settings();
        TnReadEvidence evidence(s, e.tumorSample(), e.normalSample());
        std::deque<std::string> store;
        TnSiteData site;
        std::vector<ReadClip>& clips = *call.realignedClips;
        std::vector<int>& status = *call.clipstatus;
        // Only positions inside both the active and the trimmed region are called. With 100 to 200
        // and 120 to 180, lo is 120 and hi 180, so 179 is the last position taken. If the two do
        // not overlap, nothing passes the test below.
        const Locus lo = std::max(call.activeRegion.start, call.trimmedRegion.start);
        const Locus hi = std::min(call.activeRegion.end, call.trimmedRegion.end);
        std::vector<double> tumorRows, lods;
        for (auto& [pos, entries] : *call.varMap) {
            if (pos < lo || pos >= hi || !e.ownsPosition(pos)) continue;
            if (!prepareSiteAlleles(pos, clips, *call.alleles, entries, call.debug, s.likelihoodFormat, store,
                                    *call.hapLikelihoods, status, e.tumorSample(), e.normalSample(), site))
                continue;
            if (site.siteAlleles.empty()) continue;
            // One more than the ALTs, for the reference allele in first place.
            const int nAllele = (int)site.siteAlleles.size() + 1;
            evidence.selectReadsForCalling(clips, site.alleleLikelihoods, nAllele, site.alleleNames, call.debug, status);
            evidence.call_region_removeOverlap(pos, clips, site.alleleLikelihoods, nAllele, call.debug, *call.mates,
                                               status);
            int nt = 0, nn = 0;
            tumorRows.clear();
            for (size_t r = 0; r < clips.size(); ++r) {
                // Read only after both evidence steps, since each of them is given status and may
                // change it.
                if (!(status[r] & READ_COUNTED)) continue;
                if (isTumorRead(clips[r].read, e.tumorSample())) {
                    ++nt;
                    // The likelihoods lie read by read, nAllele values each: with 3 alleles, read
                    // 2 starts at index 6. Counted tumour rows are packed without gaps, so
                    // tumorRows holds nt * nAllele values, the shape passed to alleleLods.
                    const double* row = site.alleleLikelihoods.data() + r * (size_t)nAllele;
                    tumorRows.insert(tumorRows.end(), row, row + nAllele);
                } else {
                    // Any counted read that is not the tumour's lands here, with no separate test
                    // for the normal sample.
                    ++nn;
                }
            }
            SomaticLikelihoodModel::alleleLods((size_t)nt, (size_t)nAllele, tumorRows, lods);
            line.assign(context->shard.contig);
            // Positions are 0-based in the code and 1-based in VCF, so pos 99 is written as 100. A
            // finished line may read, tab separated: chr1 100 . A C,T . . NT=5;NN=3;TLOD=6.20,1.10
            line += '\t' + std::to_string(pos + 1) + "\t.\t" + site.alleleNames[0].first + '\t';
            for (size_t k = 0; k < site.siteAlleles.size(); ++k) {
                if (k) line += ',';
                line.append(site.siteAlleles[k].bases, (size_t)site.siteAlleles[k].len);
            }
            line += "\t.\t.\tNT=" + std::to_string(nt) + ";NN=" + std::to_string(nn) + ";TLOD=";
            for (size_t k = 0; k < lods.size(); ++k) {
                char buf[32];
                std::snprintf(buf, sizeof buf, "%s%.2f", k ? "," : "", lods[k]);
                line += buf;
            }
            line += '\n';
            // The range is half-open and sized by the longest reference allele: pos 99 with
            // maxRefLen 3 covers 99 up to, but not including, 102.
            writeLine(line, pos, pos + (uint32_t)site.maxRefLen);
        }
        // writeLine does not look at the stream's error state, so one check follows the region's
        // lines.
        checkWritten();
    }

    TnRegions* algo;
    std::unique_ptr<HapBamWriter> hapCopy;  // this engine's part of the haplotype BAM
    std::string bamPart;
    // Must stay declared after hapCopy: members are built in declaration order, and the
    // constructor passes hapCopy's pointer to core. It is also destroyed before the writer it
    // points to.
    Core core;
    Locus lookAhead = 200;
    Locus scanEnd = 0;
    std::string line;
};

// Defined out here because Engine is only declared, not yet complete, inside the class.
std::unique_ptr<Algo::Engine> TnRegions::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

TemplateAlgoBuilder<TnRegions> builder("_TnRegions", "_test");

}  // namespace
