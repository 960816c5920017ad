// _SiteCall: the end-to-end harness of the variant-calling framework. It takes its sites and
// each sample's genotype likelihoods from an indexed VCF (PL, else GL, else a likelihood made
// from GT), runs the allele-count step and writes each emitted site through the framework's
// record path, annotated from the pileup of the input reads or, with --read_records, from the
// reads as read records with per-read allele likelihoods made from the base at the site.
//
// Two further options exercise the haplotype callers' outputs without assembly. --phase phases the
// sites of each window with the genotype phaser, the haplotypes being REF and the first and second
// allele of the first sample's GT. --bam_output writes a haplotype BAM: every 500-base tile of the
// genome that holds sites is a region, with the REF haplotype, the haplotypes of the first
// sample's two GT alleles (when they differ from REF) and the reads cut to the tile. A tile that
// crosses a shard edge is written by both shards; the merge keeps one copy.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/annotator/phaser.h"
#include "algo/assembler/haplotype.h"
#include "algo/vcalgo.h"
#include "algo/allele_count.h"
#include "algo/vcall/hap_bam_writer.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/bam/sam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"

namespace {

// The usage synopsis and the order of the options in it.
constexpr const char* kSiteCallSynopsis =
    "  driver [-r reference.fasta] [-i input.bam] [driver_options] \\\n"
    "         --algo %s [algo_options] --vcf SITES output.vcf[.gz]\n\n";
const std::vector<std::string> kSiteCallUsageOrder = {
    "vcf",       "read_records", "split_by_sample", "merge",          "phase", "bam_output", "annotation",
    "dbsnp",     "call_conf",    "emit_conf",       "emit_mode",      "genotype_model",      "given",
    "gq_bands"};

// Reads that take no part in the pileup: unmapped, secondary, QC-failed, duplicate, supplementary.
constexpr int kPileupFlagMask = BAM_FUNMAP | BAM_FSECONDARY | BAM_FQCFAIL | BAM_FDUP | BAM_FSUPPLEMENTARY;
// Read records whose base at the site is below this quality are excluded by the caller.
constexpr int kMinBaseQual = 10;
// Reference bases around a site given to the annotators.
constexpr int kWindowPad = 100;
// Likelihood of a genotype that GT does not name, when only GT is given.
constexpr double kUncalledGenotype = -10.0;
// Regions of the haplotype BAM: the tiles [k * kTile, (k + 1) * kTile) of each contig.
constexpr Locus kTile = 500;
// How far before its region a record of the haplotype BAM may start.
constexpr int kHapBamMargin = 100;

// The allele indexes of the sample's GT in the column (-1 for '.'); empty without GT.
std::vector<int> genotypeAlleles(const VCFCache::Event& e, int col) {
    std::vector<int> out;
    if (col < 0) return out;
    for (VCFCache::FieldIterator it(&e, col); it.index >= 0; it.next()) {
        if (it.keyLength != 2 || std::strncmp(it.key, "GT", 2) != 0) continue;
        std::string gt(it.value, it.valueLength);
        const char* p = gt.c_str();
        while (*p) {
            char* q;
            long a = std::strtol(p, &q, 10);
            out.push_back(q == p ? -1 : (int)a);
            p = q == p ? p + 1 : q;
            while (*p && *p != '/' && *p != '|') ++p;
            if (*p) ++p;
        }
    }
    return out;
}

class SiteCall : public VariantCallAlgo {
public:
    class Engine;

    // The rows of this algo, beside the callers' collections.
    static const OptionCollection<SiteCall>& ownOptions() {
        static const OptionCollection<SiteCall> rows = {
            {"vcf", OptionType::TEXT, "Indexed VCF of the sites with the samples' likelihoods",
             [](SiteCall& a, const OptionValue& v) {
                 a.sitesPath = v.text;
                 a.declareVcfInput(a.sitesPath);
             }},
            {"read_records", OptionType::FLAG, "Annotate from read records instead of the pileup",
             [](SiteCall& a, const OptionValue&) { a.readRecords = true; }},
            {"split_by_sample", OptionType::TEXT, "Split the output by sample groups of a configuration file",
             [](SiteCall& a, const OptionValue& v) {
                 a.loadSplitConfig(v.text);
                 a.inputs.push_back(v.text);
             }},
            {"merge", OptionType::FLAG, "Join the part files that follow the output name",
             [](SiteCall& a, const OptionValue&) { a.mergeMode = true; }},
            {"phase", OptionType::FLAG, "Phase the sites of each window from the first sample's GT",
             [](SiteCall& a, const OptionValue&) { a.phase = true; }},
            {"bam_output", OptionType::TEXT, "Haplotype BAM of the 500-base tiles with sites",
             [](SiteCall& a, const OptionValue& v) { a.bamOutput = v.text; }},
        };
        return rows;
    }

    SiteCall(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
        OptionSet opts;
        opts.take(ownOptions(), *this)
            .take(annotationOptions(), *this)
            .take(genotypingOptions(EmitModes::GVCF), *this)
            .take(priorOptions(), *this)
            .take(givenOptions(), *this)
            .take(modelFileOptions(), *this);
        if (helpMode()) {
            opts.printAlgoUsage(stderr, name, kSiteCallSynopsis, kSiteCallUsageOrder);
            return;
        }
        // The command line header keeps the words as typed; the model's words are parsed.
        const int typedArgc = argc;
        char** const typedArgv = argv;
        applyModelOption(&argc, &argv);
        optind = opts.parseAll(name, argc, argv);
        const std::string& givenPath = optionChoices().givenPath;
        std::string outPath;
        for (int i = optind; i < argc; ++i) {
            if (!outPath.empty() && !mergeMode) throw std::invalid_argument(name + ": more than one output given");
            if (outPath.empty()) {
                outPath = argv[i];
            } else {
                parts.push_back(argv[i]);
                inputs.push_back(argv[i]);
            }
        }
        if (mergeMode) {
            if (!ctx || ctx->mode != MODE_NON_TRAVERSAL)
                throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
            if (outPath.empty()) throw std::invalid_argument(name + ": Missing output file");
            if (parts.empty()) throw std::invalid_argument(name + ": no partial files for merge");
            setOutput(outPath);
            setMergeAction([this] { mergeParts(parts); });
            return;
        }
        if (sitesPath.empty()) throw std::invalid_argument(name + ": Missing site input (--vcf)");
        if (outPath.empty()) throw std::invalid_argument(name + ": Missing output file");
        setOutput(outPath);
        if (!bamOutput.empty()) {
            if (!ctx || !ctx->reads) throw std::invalid_argument(name + ": --bam_output needs bam input");
            outputs.push_back(bamOutput);
            outputs.push_back(bamOutput + ".bai");
        }
        if (phase) {
            addFormatAnnotation("PGT");
            addFormatAnnotation("PID");
        }
        sites = std::make_unique<VCFCache>(sitesPath.c_str());
        VCFHeader sitesHeader;
        sites->readHeader(&sitesHeader);
        if (samples().empty()) mutableSamples().assign(sitesHeader.samples);
        for (const std::string& s : samples().names()) {
            int col = -1;
            for (size_t j = 0; j < sitesHeader.samples.size(); ++j)
                if (sitesHeader.samples[j] == s) col = (int)j;
            sitesColumn.push_back(col);
        }
        addReportedInput(sitesPath);
        setCommandLine(typedArgc, typedArgv);
        applyAnnotationOption();
        if (!givenPath.empty()) openGiven(givenPath);
    }

    void open() override {
        VariantCallAlgo::open();
        if (context->mode == MODE_HELP || mergeMode) return;
        if (settings().emitMode == EMIT_GVCF && !context->reference)
            throw std::invalid_argument(name + ": gVCF output needs the reference (-r)");
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        referenceContigs(contigs, index);
        if (!contigs.empty() && !sites->checkHeader(contigs, index, false))
            throw std::invalid_argument(name + ": contigs in vcf " + sitesPath + " are not compatible with the reference");
        if (!bamOutput.empty()) {
            if (!context->reference) throw std::invalid_argument(name + ": --bam_output needs the reference (-r)");
            SamHeader model(context->reads->getHeader());
            model.addProgram("morvatel-" + name, context->cmdline + " --algo " + name, "");
            hapWriter = std::make_unique<HapBamWriter>(context->reads->getHeader(), model,
                                                       std::map<std::string, std::string>{});
            hapWriter->open(bamOutput.c_str());
        }
    }

    void close() override {
        VariantCallAlgo::close();
        if (hapWriter && hapWriter->isOpen()) hapWriter->close();
    }

    // A shard's result: the caller's, and the shard's part of the haplotype BAM.
    class Result : public Algo::Result {
    public:
        ~Result() override {
            if (!hapPart.empty()) TempFiles::remove(hapPart);
        }
        long size() const override { return vcf ? vcf->size() : 1024; }
        std::unique_ptr<Algo::Result> vcf;
        std::string hapPart;
    };

    // Timed as "merge": the benchmarks report the merge thread's share of a run.
    void accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) override {
        static TimerStat* timer = getTimer("merge");
        ScopedTimer t(timer);
        auto* r = dynamic_cast<Result*>(result.get());
        if (!r) {
            VariantCallAlgo::accumulate(shard, std::move(result));
            return;
        }
        VariantCallAlgo::accumulate(shard, std::move(r->vcf));
        if (!r->hapPart.empty()) {
            hapWriter->merge(r->hapPart.c_str());
            r->hapPart.clear();
        }
    }

    std::unique_ptr<Algo::Engine> createEngine(AlgoContext* ctx) override;

    std::string sitesPath;
    bool readRecords = false;
    bool mergeMode = false;
    std::vector<std::string> parts;
    std::unique_ptr<VCFCache> sites;
    std::vector<int> sitesColumn;  // per output sample, its column in SITES (-1 none)
    bool phase = false;
    std::string bamOutput;
    std::unique_ptr<HapBamWriter> hapWriter;
};

class SiteCall::Engine : public VariantCallAlgo::Engine {
public:
    Engine(AlgoContext* ctx, SiteCall* algo) : VariantCallAlgo::Engine(ctx, algo), sc(algo), sites(*algo->sites) {
        if (algo->hapWriter) {
            hapCopy = std::make_unique<HapBamWriter>(*algo->hapWriter);
            tileSites = std::make_unique<VCFCache>(*algo->sites);
        }
    }

    void start() override {
        VariantCallAlgo::Engine::start();
        const Shard& s = context->shard;
        sites.setContig(s.contig);
        if (hapCopy) {
            // The tiles that overlap the shard, with their reads. A tile is written in the window
            // that reaches its end, the tiles crossing the shard's end in the last window, which
            // needs the reads up to a tile length beyond the shard.
            nextTile = s.start / kTile * kTile;
            wantedStart = std::min(wantedStart, nextTile);
            wantedEnd = std::max(wantedEnd, s.end + kTile);
            tileSites->setContig(s.contig);
            hapPart = tempfile(sc->bamOutput, 4);
            hapCopy->open(hapPart.c_str());
        }
        shardBases.clear();
        shardStart = s.start > (Locus)kWindowPad ? s.start - kWindowPad : 0;
        if (context->reference) {
            shardBases.resize((size_t)(s.end - shardStart) + 2 * kWindowPad);
            int n = context->reference->fetch(s.contig, shardStart, s.end + kWindowPad, shardBases.data());
            shardBases.resize(n > 0 ? (size_t)n : 0);
        }
    }

    std::unique_ptr<Algo::Result> stop() override {
        auto r = std::make_unique<SiteCall::Result>();
        r->vcf = VariantCallAlgo::Engine::stop();
        if (hapCopy) {
            hapCopy->close();
            r->hapPart = hapPart;
            hapPart.clear();
        }
        return r;
    }

    // While a window is phased its records are held back (with copies of their allele texts)
    // until the phaser has annotated them.
    void writeRecord(VCFRecord& rec) override {
        if (!holding) {
            VariantCallAlgo::Engine::writeRecord(rec);
            return;
        }
        held.push_back(rec);
        VCFRecord& h = held.back();
        heldText.emplace_back(rec.REF.bases ? rec.REF.bases : "", rec.REF.bases ? rec.REF.len : 0);
        h.REF.bases = heldText.back().data();
        for (Allele& a : h.ALT) {
            if (a.len <= 0) continue;
            heldText.emplace_back(a.bases, a.len);
            a.bases = heldText.back().data();
        }
    }

    void step(Locus start, Locus end) override {
        if (hapCopy) {
            const Locus shardEnd = context->shard.end;
            for (; nextTile < std::min(end, shardEnd) && (nextTile + kTile <= end || end >= shardEnd); nextTile += kTile)
                writeTile(nextTile);
        }
        if (sc->phase) {
            holding = true;
            phaser = std::make_unique<BuggyPhaser>(3, 0, &held);
        }
        callSites(start, end);
        if (sc->phase) {
            if (!sc->samples().empty()) phaser->flush(sc->samples().names()[0].c_str());
            phaser.reset();
            holding = false;
            for (VCFRecord& r : held) VariantCallAlgo::Engine::writeRecord(r);
            held.clear();
            heldText.clear();
        }
    }

private:
    void callSites(Locus start, Locus end) {
        sites.setRange(start, end);
        events.clear();
        sites.getEvents(start, end, events);
        loadDbsnpEvents(start, end);
        if (settings().emitMode != EMIT_GVCF) {
            for (const VCFCache::Event* e : events)
                if (e->pos >= start && e->pos < end) callSite(*e);
            return;
        }
        // gVCF: the positions between the emitted sites become reference blocks.
        const Shard& sh = context->shard;
        const Locus lo = std::max(start, sh.start), hi = std::min(end, sh.end);
        if (lo >= hi) return;
        referenceModel(lo, hi);
        Locus cursor = lo;
        for (const VCFCache::Event* e : events) {
            if (e->pos < lo || e->pos >= hi) continue;
            if (e->pos > cursor) addWindowBlocks(lo, cursor, e->pos);
            cursor = std::max(cursor, (Locus)e->pos);
            callSite(*e);
        }
        addWindowBlocks(lo, cursor, hi);
    }

    std::string siteName(const VCFCache::Event& e) const {
        return std::string(context->shard.contig) + ":" + std::to_string(e.pos + 1);
    }

    // The sample's likelihoods from its SITES column; empty for missing data.
    void sampleLikelihoods(const VCFCache::Event& e, int col, int nalt, GenotypeLikelihoods& g) {
        g.gl.clear();
        g.ploidy = 2;
        if (col < 0) return;
        std::string pl, glText, gt;
        for (VCFCache::FieldIterator it(&e, col); it.index >= 0; it.next()) {
            std::string key(it.key, it.keyLength), value(it.value, it.valueLength);
            if (key == "PL") pl = value;
            else if (key == "GL") glText = value;
            else if (key == "GT") gt = value;
        }
        if (!gt.empty()) {
            int p = 1;
            for (char c : gt)
                if (c == '/' || c == '|') ++p;
            g.ploidy = p;
        }
        auto parseList = [&](const std::string& text, double scale) {
            if (text.empty() || text == ".") return false;
            const char* p = text.c_str();
            for (;;) {
                char* q;
                double v = std::strtod(p, &q);
                if (q == p || std::isnan(v) || (*q && *q != ','))
                    throw std::runtime_error(sc->name + ": site " + siteName(e) + ": bad likelihood list " + text +
                                             " of sample " + sc->samples().names()[&g - gls.data()]);
                g.gl.push_back(v * scale);
                if (!*q) break;
                p = q + 1;
            }
            return true;
        };
        if (!parseList(pl, -0.1) && !parseList(glText, 1.0) && !gt.empty()) {
            // Only a genotype call: it gets likelihood 0 and every other genotype a low one.
            GenotypeIndex look(nalt, 1);
            bool missing = false;
            std::vector<int> counts(nalt + 1, 0);
            const char* p = gt.c_str();
            for (;;) {
                if (*p == '.') {
                    missing = true;
                } else {
                    char* q;
                    long a = std::strtol(p, &q, 10);
                    if (q == p || a < 0 || a > nalt)
                        throw std::runtime_error(sc->name + ": site " + siteName(e) + ": bad genotype " + gt);
                    ++counts[a];
                    p = q;
                }
                while (*p && *p != '/' && *p != '|') ++p;
                if (!*p) break;
                ++p;
            }
            if (missing) return;
            for (int a = 0; a <= nalt; ++a) look.set(a, counts[a]);
            look.recalc();
            long n = GenotypeIndex::count(g.ploidy, nalt);
            if (n < 0 || n > 1000000) throw std::runtime_error(sc->name + ": site " + siteName(e) + ": ploidy too large");
            g.gl.assign((size_t)n, kUncalledGenotype);
            g.gl[look.index] = 0;
        }
        // The list must cover every genotype of the ploidy exactly; PL and GL lists decide the
        // ploidy themselves when GT is absent.
        if (!g.gl.empty() && gt.empty()) {
            for (int p = 1; p <= kMaxModelPloidy; ++p)
                if (GenotypeIndex::count(p, nalt) == (long)g.gl.size()) {
                    g.ploidy = p;
                    break;
                }
        }
        long want = GenotypeIndex::count(g.ploidy, nalt);
        if (!g.gl.empty() && (g.ploidy > kMaxModelPloidy || want != (long)g.gl.size()))
            throw std::runtime_error(sc->name + ": site " + siteName(e) + ": sample " +
                                     sc->samples().names()[&g - gls.data()] + " has " + std::to_string(g.gl.size()) +
                                     " genotype likelihoods, expected " + std::to_string(want) + " for ploidy " +
                                     std::to_string(g.ploidy) + " and " + std::to_string(nalt) + " ALT alleles");
    }

    void callSite(const VCFCache::Event& e) {
        // Alleles view refText / altText, which live until the site is written.
        refText = e.REF();
        altText = e.ALT();
        Allele ref{refText.data(), (int32_t)refText.size(), 0};
        alts.clear();
        altOfVcf.clear();
        if (altText != ".") {
            size_t p = 0;
            for (;;) {
                size_t c = altText.find(',', p);
                size_t len = (c == std::string::npos ? altText.size() : c) - p;
                Allele a{altText.data() + p, (int32_t)len, 0};
                if (len >= 3 && altText[p] == '<' && altText[p + len - 1] == '>') {
                    const char* code = encodeSymbolicAllele(altText.data() + p, (int)len);
                    if (code && code[0]) a = Allele{code, 1, 0};
                }
                altOfVcf.push_back(-1);
                if (len > 0 && !(len == 1 && altText[p] == '*')) {
                    altOfVcf.back() = (int)alts.size();
                    alts.push_back(a);
                }
                if (c == std::string::npos) break;
                p = c + 1;
            }
        }
        const int nalt = (int)alts.size();
        gls.assign(sc->samples().size(), GenotypeLikelihoods());
        for (size_t s = 0; s < gls.size(); ++s) sampleLikelihoods(e, sc->sitesColumn[s], nalt, gls[s]);
        bool isSNP = true;
        for (const Allele& a : alts)
            if (a.len != ref.len) isSNP = false;
        double qual = NAN;
        int n = calcAlleleCount(&ref, &alts, gls, &qual, isSNP);
        if (n == 0) return;
        const Locus pos = e.pos;
        if (!shardBases.empty()) {
            const Locus lo = pos > (Locus)kWindowPad ? pos - kWindowPad : 0;
            const Locus hi = pos + ref.len + kWindowPad;
            const Locus bufEnd = shardStart + (Locus)shardBases.size();
            const int from = (int)std::max(lo, shardStart);
            const int to = std::max(from, (int)std::min(hi, bufEnd));
            setReferenceWindow(from, to, shardBases.data() + (from - (int)shardStart));
        } else {
            setReferenceWindow((int)pos, (int)pos, nullptr);
        }
        pileup.clear();
        if (context->reads) context->reads->getReads(pos, pos + 1, kPileupFlagMask, pileup);
        if (sc->readRecords && context->reads) {
            clips.clear();
            likelihoods.clear();
            for (Read* r : pileup) {
                ReadClip c;
                c.read = r;
                c.soff = 0;
                c.eoff = r->length;
                c.sloc = c.origSloc = r->start;
                c.eloc = c.origEloc = r->end;
                clips.push_back(c);
                readRow(*r, pos, ref);
            }
            outputVariant((int)pos, &ref, &alts, &gls, nullptr, &clips, likelihoods.data(), qual);
        } else {
            outputVariant((int)pos, &ref, &alts, &gls, context->reads ? &pileup : nullptr, nullptr, nullptr, qual);
        }
        if (context->reads) context->reads->recycle(pileup);
        if (phaser) phaser->add(alts, alleleHaplotypes(e));
    }

    // Haplotype 0 is REF, haplotypes 1 and 2 carry the first and second allele of the first
    // sample's GT; list 0 holds the haplotypes with REF, list k + 1 those with ALT k.
    std::vector<std::vector<int>> alleleHaplotypes(const VCFCache::Event& e) const {
        std::vector<std::vector<int>> out(alts.size() + 1);
        out[0].push_back(0);
        const std::vector<int> gt = genotypeAlleles(e, sc->sitesColumn.empty() ? -1 : sc->sitesColumn[0]);
        for (size_t h = 0; h < 2 && h < gt.size(); ++h) {
            const int a = gt[h];
            if (a == 0)
                out[0].push_back((int)h + 1);
            else if (a > 0 && (size_t)a <= altOfVcf.size() && altOfVcf[a - 1] >= 0)
                out[altOfVcf[a - 1] + 1].push_back((int)h + 1);
        }
        return out;
    }

    // One tile of the haplotype BAM: its REF haplotype, the first sample's two GT haplotypes
    // that differ from it, and the reads cut to the tile, each tagged with the tile.
    void writeTile(Locus ts) {
        const Locus contigEnd = context->contig ? context->contig->length : ts + kTile;
        const Locus te = std::min(ts + kTile, contigEnd);
        if (te <= ts) return;
        tileSites->setRange(ts, te);
        tileEvents.clear();
        tileSites->getEvents(ts, te, tileEvents);
        tileEvents.erase(std::remove_if(tileEvents.begin(), tileEvents.end(),
                                        [&](const VCFCache::Event* e) { return e->pos < ts || e->pos >= te; }),
                         tileEvents.end());
        if (tileEvents.empty()) return;
        std::string ref((size_t)(te - ts) + 1, 'N');
        const int n = context->reference->fetch(context->shard.contig, ts, te, ref.data());
        if (n <= 0) return;
        ref.resize(std::min((size_t)n, (size_t)(te - ts)));
        const Locus tileEnd = ts + (Locus)ref.size();

        std::list<Read*> reads;
        context->reads->getReads(ts, tileEnd, kPileupFlagMask, reads);
        Read fallback;
        const MergedBAMHeader* mh = context->reads->getHeader();
        const auto tid = mh->contigIndex.find(context->shard.contig);
        fallback.tid = fallback.mtid = tid != mh->contigIndex.end() ? tid->second : -1;
        const Read& model = reads.empty() ? fallback : *reads.front();

        hapCopy->flushBefore(ts > (Locus)kHapBamMargin ? (int)(ts - kHapBamMargin) : 0);
        auto add = [&](Read& r, int hap, int readIndex) {
            bam1_t* rec = bam_init1();
            if (!rec) throw std::bad_alloc();
            std::unique_ptr<bam1_t, void (*)(bam1_t*)> owned(rec, bam_destroy1);
            r.toBam(rec);
            char tag[96];
            std::snprintf(tag, sizeof tag, "A%u_%u_H%d", (unsigned)ts, (unsigned)tileEnd, hap);
            bam_append_tag(rec, "ZH", 'Z', (int)std::strlen(tag) + 1, (const uint8_t*)tag);
            if (readIndex >= 0) {
                std::snprintf(tag, sizeof tag, "A%u_%u_H%d_R%d", (unsigned)ts, (unsigned)tileEnd, hap, readIndex);
                bam_append_tag(rec, "ZR", 'Z', (int)std::strlen(tag) + 1, (const uint8_t*)tag);
            }
            hapCopy->addRecord(owned.release());
        };
        Haplotype refHap(ref.data(), (int)ref.size());
        refHap.loc = {(int32_t)ts, (int32_t)tileEnd, context->shard.contig};
        refHap.isRef = true;
        refHap.cigar = {(uint32_t)ref.size() << 4 | OP_M};
        HapRead refRead(refHap, model);
        add(refRead, 0, -1);
        std::string seen;
        for (int h = 0; h < 2; ++h) {
            std::string bases;
            Cigar cigar;
            if (!tileHaplotype(ref, ts, h, bases, cigar) || (h == 1 && bases == seen)) continue;
            seen = bases;
            Haplotype alt(bases.data(), (int)bases.size());
            alt.loc = refHap.loc;
            alt.cigar = cigar;
            HapRead altRead(alt, model);
            add(altRead, h + 1, -1);
        }
        int index = 0;
        for (Read* r : reads) {
            ReadClip c;
            if (!r->clip(ts, tileEnd, &c)) continue;
            RealignedRead cut(c, true);
            add(cut, -1, index++);
        }
        context->reads->recycle(reads);
    }

    // The tile's haplotype of the first sample's GT allele h: the tile's reference with the
    // ALT alleles of that GT slot put in (sites that overlap an earlier one or leave the tile,
    // and symbolic alleles, are left out). False when it carries no ALT.
    bool tileHaplotype(const std::string& ref, Locus ts, int h, std::string& bases, Cigar& cigar) const {
        const Locus te = ts + (Locus)ref.size();
        Locus cursor = ts;
        bool any = false;
        const int col = sc->sitesColumn.empty() ? -1 : sc->sitesColumn[0];
        for (const VCFCache::Event* e : tileEvents) {
            const std::vector<int> gt = genotypeAlleles(*e, col);
            if ((int)gt.size() <= h || gt[h] <= 0) continue;
            const std::string refAllele = e->REF();
            std::string altList = e->ALT(), alt;
            for (int i = 0, p = 0; i < gt[h]; ++i) {
                const size_t c = altList.find(',', p);
                if (i + 1 == gt[h]) alt = altList.substr(p, c == std::string::npos ? std::string::npos : c - p);
                if (c == std::string::npos) break;
                p = (int)c + 1;
            }
            const Locus pos = e->pos;
            if (alt.empty() || pos < cursor || pos + refAllele.size() > te) continue;
            bool plain = true;
            for (char b : alt) plain = plain && std::isalpha((unsigned char)b);
            if (!plain || refAllele.empty()) continue;
            appendCigar(cigar, OP_M, (int)(pos - cursor));
            bases.append(ref, cursor - ts, pos - cursor);
            const int rl = (int)refAllele.size(), al = (int)alt.size();
            appendCigar(cigar, OP_M, std::min(rl, al));
            if (al > rl) appendCigar(cigar, OP_I, al - rl);
            if (rl > al) appendCigar(cigar, OP_D, rl - al);
            bases += alt;
            cursor = pos + rl;
            any = true;
        }
        appendCigar(cigar, OP_M, (int)(te - cursor));
        bases.append(ref, cursor - ts, te - cursor);
        return any;
    }

    // Per position of [lo, hi): the pileup depth and the log10 likelihoods of 0/0, 0/1 and 1/1,
    // where 1 stands for any base other than the reference one.
    void referenceModel(Locus lo, Locus hi) {
        const size_t n = hi - lo;
        depth.assign(n, 0);
        refLik.assign(3 * n, 0.0);
        if (!context->reads) return;
        pileup.clear();
        context->reads->getReads(lo, hi, kPileupFlagMask, pileup);
        for (Read* r : pileup) {
            Read::AlignIter it;
            r->initAlignIter(it, lo, hi, Read::SNP);
            const char* bases = r->getBases();
            const uint8_t* quals = r->getQuals();
            while (r->nextAlignBlock(it)) {
                for (Locus x = it.refBlockStart; x < it.refPos; ++x) {
                    const int off = it.readBlockStart + (int)(x - it.refBlockStart);
                    const size_t k = x - lo;
                    ++depth[k];
                    const int q = quals[off];
                    if (q < kMinBaseQual) continue;
                    const double err = std::pow(10.0, -q / 10.0);
                    const bool isRef = std::toupper((unsigned char)bases[off]) ==
                                       std::toupper((unsigned char)shardBases[x - shardStart]);
                    const double pRef = isRef ? 1.0 - err : err / 3.0;
                    const double pAlt = isRef ? err / 3.0 : (1.0 - err) / 3.0 + err * 2.0 / 9.0;
                    refLik[3 * k] += std::log10(pRef);
                    refLik[3 * k + 1] += std::log10(0.5 * (pRef + pAlt));
                    refLik[3 * k + 2] += std::log10(pAlt);
                }
            }
        }
        context->reads->recycle(pileup);
    }

    // Reference blocks for [from, to) of the window that starts at lo.
    void addWindowBlocks(Locus lo, Locus from, Locus to) {
        if (from >= to) return;
        const size_t k = from - lo;
        addRefBlocks(from, to, shardBases.data() + (from - shardStart), depth.data() + k, refLik.data() + 3 * k, 2);
    }

    // The read's log10 likelihood of each allele from its base at pos: the base against each
    // allele's first base. A read without an aligned base there does not cover the site; one
    // whose base is of low quality is excluded.
    void readRow(Read& r, Locus pos, const Allele& ref) {
        const size_t cols = alts.size() + 1;
        const size_t at = likelihoods.size();
        likelihoods.resize(at + cols, 0.0);
        double* row = likelihoods.data() + at;
        int off = -1;
        Read::AlignIter it;
        r.initAlignIter(it, pos, pos + 1, Read::SNP);
        while (r.nextAlignBlock(it))
            if (it.refBlockStart <= pos && pos < it.refPos) off = it.readBlockStart + (int)(pos - it.refBlockStart);
        if (off < 0) {
            row[0] = std::nan("");
            return;
        }
        const int q = r.getQuals()[off];
        if (q < kMinBaseQual) {
            row[0] = -std::nan("");
            return;
        }
        const char b = r.getBases()[off];
        const double err = std::pow(10.0, -q / 10.0);
        auto lik = [&](const Allele& a) {
            return a.len > 0 && a.bases[0] == b ? std::log10(1.0 - err) : std::log10(err / 3.0);
        };
        row[0] = lik(ref);
        for (size_t a = 0; a < alts.size(); ++a) row[a + 1] = lik(alts[a]);
    }

    SiteCall* sc;
    VCFCache sites;
    // Haplotype BAM: this engine's writer, its part of the current shard, the next tile to write
    // and a reader of the sites for the tiles (they reach beyond the windows).
    std::unique_ptr<HapBamWriter> hapCopy;
    std::string hapPart;
    Locus nextTile = 0;
    std::unique_ptr<VCFCache> tileSites;
    std::vector<const VCFCache::Event*> tileEvents;
    // Phasing of the current window.
    std::unique_ptr<BuggyPhaser> phaser;
    bool holding = false;
    std::vector<VCFRecord> held;
    std::deque<std::string> heldText;
    std::vector<int> altOfVcf;  // per ALT of the site's VCF line, its index in alts (-1 dropped)
    std::vector<const VCFCache::Event*> events;
    std::vector<char> shardBases;
    Locus shardStart = 0;
    std::string refText, altText;
    std::vector<Allele> alts;
    std::vector<GenotypeLikelihoods> gls;
    std::list<Read*> pileup;
    std::vector<ReadClip> clips;
    std::vector<double> likelihoods;
    std::vector<int> depth;
    std::vector<double> refLik;
};

std::unique_ptr<Algo::Engine> SiteCall::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

TemplateAlgoBuilder<SiteCall> builder("_SiteCall", "_test");

}  // namespace
