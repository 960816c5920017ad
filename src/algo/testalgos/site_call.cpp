// _SiteCall: the end-to-end harness of the variant-calling framework. It takes its sites and
// each sample's genotype likelihoods from an indexed VCF (PL, else GL, else a likelihood made
// from GT), runs the allele-count step and writes each emitted site through the framework's
// record path, annotated from the pileup of the input reads or, with --read_records, from the
// reads as read records with per-read allele likelihoods made from the base at the site.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "algo/vcalgo.h"
#include "base/options.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"
#include "readdata/reads/read_cache.h"
#include "readdata/reads/read_clip.h"
#include "readdata/reference/fa_handle.h"

namespace {

const OptionSpec kSiteCallOptions[] = {
    {"vcf", required_argument, 0, "Indexed VCF of the sites with the samples' likelihoods"},
    {"read_records", no_argument, 0, "Annotate from read records instead of the pileup"},
    {"split_by_sample", required_argument, 0, "Split the output by sample groups of a configuration file"},
    {"merge", no_argument, 0, "Join the part files that follow the output name"},
    {nullptr, 0, 0, nullptr},
};

// Reads that take no part in the pileup: unmapped, secondary, QC-failed, duplicate, supplementary.
constexpr int kPileupFlagMask = 0x4 | 0x100 | 0x200 | 0x400 | 0x800;
// Read records whose base at the site is below this quality are excluded by the caller.
constexpr int kMinBaseQual = 10;
// Reference bases around a site given to the annotators.
constexpr int kWindowPad = 100;
// Likelihood of a genotype that GT does not name, when only GT is given.
constexpr double kUncalledGenotype = -10.0;

class SiteCall : public VariantCallAlgo {
public:
    class Engine;

    SiteCall(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
        OptionSet opts;
        opts.add(kSiteCallOptions).add(commonOptions());
        if (helpMode()) {
            opts.printUsage(stderr, "Usage: --algo %s [options] --vcf SITES output.vcf.gz\n", name.c_str());
            return;
        }
        std::string givenPath;
        int li = -1;
        for (int c; (c = opts.parse(argc, argv, &li)) != -1;) {
            if (c == '?') throw std::invalid_argument(name + ": unknown option or missing argument");
            const char* opt = c == 'd' ? "dbsnp" : opts.spec(li).name;
            if (!std::strcmp(opt, "vcf"))
                sitesPath = optarg;
            else if (!std::strcmp(opt, "read_records"))
                readRecords = true;
            else if (!std::strcmp(opt, "split_by_sample"))
                loadSplitConfig(optarg);
            else if (!std::strcmp(opt, "merge"))
                mergeMode = true;
            else if (!std::strcmp(opt, "given"))
                givenPath = optarg;
            else if (!parseCommonOption(opt, optarg))
                throw std::invalid_argument(name + ": unknown option " + opt);
        }
        for (int i = optind; i < argc; ++i) {
            if (!outputPath.empty() && !mergeMode) throw std::invalid_argument(name + ": more than one output given");
            if (outputPath.empty())
                outputPath = argv[i];
            else
                parts.push_back(argv[i]);
        }
        if (mergeMode) {
            if (!ctx || ctx->mode != MODE_NON_TRAVERSAL)
                throw std::invalid_argument(name + ": --merge must not have input reference or bam files");
            if (outputPath.empty()) throw std::invalid_argument(name + ": Missing output file");
            if (parts.empty()) throw std::invalid_argument(name + ": no partial files for merge");
            setOutput(outputPath);
            mergeAction = [this] { mergeParts(parts); };
            return;
        }
        if (sitesPath.empty()) throw std::invalid_argument(name + ": Missing site input (--vcf)");
        if (outputPath.empty()) throw std::invalid_argument(name + ": Missing output file");
        setOutput(outputPath);
        sites = std::make_unique<VCFCache>(sitesPath.c_str());
        VCFHeader sitesHeader;
        sites->readHeader(&sitesHeader);
        if (sampleNames.empty()) {
            sampleNames = sitesHeader.samples;
            for (size_t i = 0; i < sampleNames.size(); ++i) {
                sampleIndex.push_back((int)i);
                sampleColumn.push_back((int)i);
            }
        }
        for (const std::string& s : sampleNames) {
            int col = -1;
            for (size_t j = 0; j < sitesHeader.samples.size(); ++j)
                if (sitesHeader.samples[j] == s) col = (int)j;
            sitesColumn.push_back(col);
        }
        inputFiles.push_back(sitesPath);
        setCommandLine(argc, argv);
        applyAnnotationOption(annotationWords);
        if (!givenPath.empty()) openGiven(givenPath);
    }

    void open() override {
        VariantCallAlgo::open();
        if (context->mode == MODE_HELP || mergeMode) return;
        if (emitMode == EMIT_GVCF && !context->reference)
            throw std::invalid_argument(name + ": gVCF output needs the reference (-r)");
        std::vector<Contig> contigs;
        std::map<std::string, int> index;
        referenceContigs(contigs, index);
        if (!contigs.empty() && !sites->checkHeader(contigs, index, false))
            throw std::invalid_argument(name + ": contigs in vcf " + sitesPath + " are not compatible with the reference");
    }

    Algo::Engine* createEngine(AlgoContext* ctx) override;

    std::string sitesPath;
    bool readRecords = false;
    bool mergeMode = false;
    std::vector<std::string> parts;
    std::unique_ptr<VCFCache> sites;
    std::vector<int> sitesColumn;  // per output sample, its column in SITES (-1 none)
};

class SiteCall::Engine : public VariantCallAlgo::Engine {
public:
    Engine(AlgoContext* ctx, SiteCall* algo) : VariantCallAlgo::Engine(ctx, algo), sc(algo), sites(*algo->sites) {}

    void start() override {
        VariantCallAlgo::Engine::start();
        const Shard& s = context->shard;
        sites.setContig(s.contig);
        shardBases.clear();
        shardStart = s.start > (Locus)kWindowPad ? s.start - kWindowPad : 0;
        if (context->reference) {
            shardBases.resize((size_t)(s.end - shardStart) + 2 * kWindowPad);
            int n = context->reference->fetch(s.contig, shardStart, s.end + kWindowPad, shardBases.data());
            shardBases.resize(n > 0 ? (size_t)n : 0);
        }
    }

    void step(Locus start, Locus end) override {
        sites.setRange(start, end);
        events.clear();
        sites.getEvents(start, end, events);
        if (dbsnp) {
            dbsnp->setRange(start, end);
            dbsnpEvents.clear();
            dbsnp->getEvents(start, end, dbsnpEvents);
        }
        if (emitMode != EMIT_GVCF) {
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

private:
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
                                             " of sample " + sc->sampleNames[&g - gls.data()]);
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
                                     sc->sampleNames[&g - gls.data()] + " has " + std::to_string(g.gl.size()) +
                                     " genotype likelihoods, expected " + std::to_string(want) + " for ploidy " +
                                     std::to_string(g.ploidy) + " and " + std::to_string(nalt) + " ALT alleles");
    }

    void callSite(const VCFCache::Event& e) {
        // Alleles view refText / altText, which live until the site is written.
        refText = e.REF();
        altText = e.ALT();
        Allele ref{refText.data(), (int32_t)refText.size(), 0};
        alts.clear();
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
                if (len > 0 && !(len == 1 && altText[p] == '*')) alts.push_back(a);
                if (c == std::string::npos) break;
                p = c + 1;
            }
        }
        const int nalt = (int)alts.size();
        gls.assign(sc->sampleNames.size(), GenotypeLikelihoods());
        for (size_t s = 0; s < gls.size(); ++s) sampleLikelihoods(e, sc->sitesColumn[s], nalt, gls[s]);
        bool isSNP = true;
        for (const Allele& a : alts)
            if (a.len != ref.len) isSNP = false;
        double qual = NAN;
        int n = calcAlleleCount(&ref, &alts, gls, &qual, emitMode, callConf, emitConf, genotypeModel, isSNP);
        if (n == 0) return;
        const Locus pos = e.pos;
        if (!shardBases.empty()) {
            const Locus lo = pos > (Locus)kWindowPad ? pos - kWindowPad : 0;
            const Locus hi = pos + ref.len + kWindowPad;
            const Locus bufEnd = shardStart + (Locus)shardBases.size();
            refStart = (int)std::max(lo, shardStart);
            refEnd = (int)std::min(hi, bufEnd);
            if (refEnd < refStart) refEnd = refStart;
            refWindow = shardBases.data() + (refStart - (int)shardStart);
        } else {
            refStart = refEnd = (int)pos;
            refWindow = nullptr;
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

Algo::Engine* SiteCall::createEngine(AlgoContext* ctx) { return new Engine(ctx, this); }

TemplateAlgoBuilder<SiteCall> builder("_SiteCall", "_test");

}  // namespace
