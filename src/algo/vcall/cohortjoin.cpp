// Cohortjoin: registration, options, the opening of the inputs and the merging of their headers.
#include "algo/vcall/cohortjoin.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <stdexcept>

#include "base/coop/thread_coop.h"
#include "base/err_fmt.h"
#include "base/numbers.h"
#include "base/options.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"

namespace {

// Cohortjoin's own rows, beside the callers' annotation, genotyping and output collections.
const OptionCollection<Cohortjoin> kCohortjoinOwnOptions = {
    {"vcf", OptionType::TEXT, "Input gVCF file",
     [](Cohortjoin& a, const OptionValue& v) { a.inputPaths.emplace_back(v.text); }, INT_MIN, INT_MAX, 'v'},
    {"max_alt_alleles", OptionType::INT, "Maximum number of alternate alleles (default: 100)",
     [](Cohortjoin& a, const OptionValue& v) { a.param.maxAltAlleles = (int)v.integer; }, 0, 1000000},
    {"split_by_sample", OptionType::TEXT, nullptr,
     [](Cohortjoin& a, const OptionValue& v) { a.loadSplitConfig(v.text); }},
    {"uniquify_samples", OptionType::FLAG, nullptr,
     [](Cohortjoin& a, const OptionValue&) { a.param.uniquifySamples = true; }},
};

TemplateAlgoBuilder<Cohortjoin> cohortjoinBuilder("Cohortjoin", "Weftcall");

// More inputs than this: progress lines, and indexes loaded only while their contig is read.
constexpr size_t kManyInputs = 100;

bool startsWith(const std::string& s, const char* prefix) { return s.compare(0, std::strlen(prefix), prefix) == 0; }

}  // namespace

// Settles options, outputs and input paths only; the input files' headers are read later, in open.
// Help mode returns before any argument is required, and merge mode hands the arguments after the
// output to setupMerge and skips the gVCF input checks below.
Cohortjoin::Cohortjoin(AlgoContext* ctx, int argc, char** argv) : VariantCallAlgo(ctx, argc, argv) {
    setCommandLine(argc, argv);
    OptionSet opts;
    opts.take(annotationOptions(), *this)
        .take(genotypingOptions(EmitModes::NO_GVCF), *this)
        .take(priorOptions(), *this)
        .take(outputOptions(), *this)
        .take(kCohortjoinOwnOptions, *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name,
                            "  driver -r reference.fasta [driver_options] \\\n"
                            "         --algo %s -v input.g.vcf[.gz] [algo_options] output.vcf[.gz]\n"
                            "Or,\n"
                            "  driver -r reference.fasta [driver_options] \\\n"
                            "         --algo %s [algo_options] output.vcf[.gz] input.g.vcf[.gz] ...\n\n",
                            {"annotation", "dbsnp", "vcf"});
        return;
    }
    auto fail = [&](const std::string& what) { throw std::invalid_argument(name + ": " + what); };
    optind = opts.parseAll(name, argc, argv);
    const bool mergeMode = optionChoices().merge;
    if (optind >= argc) fail("missing output file");
    setOutput(argv[optind]);
    // The key of each split group is an output path. Its index gets a name that depends on that
    // path, so the index is asked for the name, which is then listed among the outputs.
    for (const auto& kv : splitGroups()) {
        declareOutput(kv.first, OutputKind::VCF);
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(kv.first.c_str(), GenomeIndex::Param{}));
        outputs.push_back(index->indexName(kv.first.c_str()));
    }

    if (mergeMode) {
        setupMerge(argv + optind + 1, argv + argc);
        return;
    }

    // Positional inputs follow those given with -v, and this order fixes the input index used for
    // readers, sample maps and warnings.
    for (int i = optind + 1; i < argc; ++i) inputPaths.emplace_back(argv[i]);
    if (inputPaths.empty()) fail("missing input vcf files");
    // Only a "-" in last place stands for standard input. The paths read there are appended to
    // those already given, so both sources can be combined.
    if (inputPaths.back() == "-") {
        inputPaths.pop_back();
        // Whole lines: a path is never cut into pieces, whatever its length.
        for (std::string line; std::getline(std::cin, line);) {
            while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
            if (!line.empty()) inputPaths.push_back(line);
        }
        // Reaching the end of the input is normal; only a real read error sets bad().
        if (std::cin.bad()) fail("cannot read the input list from standard input");
        if (inputPaths.empty()) fail("missing input vcf files");
    }
    {
        std::map<std::string, int> seen;
        for (const std::string& p : inputPaths) ++seen[p];
        // A repeated path is only reported here; the run goes on with both entries.
        for (const auto& [p, n] : seen)
            if (n > 1)
                std::fprintf(stderr, "Warning: %s: input file %s specified more than once\n", name.c_str(), p.c_str());
    }
    for (const std::string& p : inputPaths) declareVcfInput(p);
    if (!ctx || !ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
}

Cohortjoin::~Cohortjoin() = default;

void Cohortjoin::open() {
    // Must come before the base class opens, since the merge settles the samples, header
    // definitions and annotations that the base class works with.
    if (context->mode != MODE_NON_TRAVERSAL && context->mode != MODE_HELP) mergeVCFHeaders();
    VariantCallAlgo::open();
}

std::unique_ptr<Algo::Engine> Cohortjoin::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

void Cohortjoin::report(JobInfo& info) {
    for (const std::string& p : inputPaths)
        info["input file size"].push_back(std::to_string((long)IOHandle::file_size(p.c_str())));
    VariantCallAlgo::report(info);
}

// Warns once per input: exchange returns the old flag, so of several threads hitting the same file
// only the first prints. The flags are allocated in mergeVCFHeaders, which must have run before.
// pos is 0-based and printed as 1-based.
void Cohortjoin::warnMisfit(size_t input, const char* contig, long pos) {
    if (input >= inputPaths.size() || misfitWarned[input].exchange(true)) return;
    std::fprintf(stderr,
                 "Warning: %s: %s:%s:%ld has a PL, AD or SAC list that does not fit its ALT alleles and ploidy "
                 "(or too many genotypes); such samples get no values at such sites\n",
                 name.c_str(), inputPaths[input].c_str(), contig, pos + 1);
}

// Has flags of its own, so one input can give both this warning and the one about misfitting
// lists.
void Cohortjoin::warnReferenceBases(size_t input, const char* contig, long pos, const std::string& ref,
                                    const std::string& reference) {
    if (input >= inputPaths.size() || referenceWarned[input].exchange(true)) return;
    std::fprintf(stderr,
                 "Warning: %s: %s:%s:%ld has the reference bases %s where the reference has %s; was it called "
                 "against another reference than the one given with -r?\n",
                 name.c_str(), inputPaths[input].c_str(), contig, pos + 1, ref.c_str(), reference.c_str());
}

// Handles inputs first to last - 1 and throws at the first bad one. Several calls may run at once
// on separate ranges: each writes only its own slots of readers and sampleMaps, which must already
// have their full size, while header and ploidies must belong to one call alone.
void loadInputHeaders(const std::vector<std::string>& paths, size_t first, size_t last, const GenomeIndex::Param& param,
                      std::vector<std::unique_ptr<VCFCache>>& readers, VCFHeader& header,
                      std::vector<std::vector<int>>& sampleMaps, std::vector<int>& ploidies,
                      const std::vector<Contig>& refContigs, const std::map<std::string, int>& refIndex) {
    VCFHeader local;
    std::vector<char> buffer;
    for (size_t i = first; i < last; ++i) {
        const std::string& path = paths[i];
        readers[i] = std::make_unique<VCFCache>(path.c_str(), param);
        VCFCache& reader = *readers[i];
        const VCFCache::Event* firstRecord = reader.readFirstEvent(&local, buffer);
        if (!reader.checkContigs(local, refContigs, refIndex, false))
            throw std::invalid_argument("contigs in vcf " + path + " are not compatible with the reference");
        size_t cursor = 0;
        // An input counts as a gVCF only with all three marks: the NON_REF allele, the INFO END
        // definition and a GVCFBlock meta line.
        bool gvcf = local.findDef("ALT", "NON_REF", cursor) != nullptr;
        cursor = 0;
        gvcf = gvcf && local.findDef("INFO", "END", cursor) != nullptr;
        bool block = false;
        for (const std::string& m : local.meta) block = block || startsWith(m, "GVCFBlock");
        if (!gvcf || !block) throw std::invalid_argument("Input file " + path + " is not a gvcf file");
        // Afterwards sampleMaps[i][j] is the column in header of this input's sample j; negative
        // entries are skipped below.
        if (!header.merge(local, sampleMaps[i])) throw std::invalid_argument("Incompatible input file " + path);
        const std::vector<int>& map = sampleMaps[i];
        if (map.empty()) continue;
        const int top = *std::max_element(map.begin(), map.end());
        // New samples start as diploid and keep that when the input has no record, or its first
        // record has no GT.
        if ((int)ploidies.size() < top + 1) ploidies.resize((size_t)top + 1, 2);
        if (!firstRecord || !*firstRecord->FORMAT()) continue;
        // Finds the position of GT among the FORMAT keys: "DP:GT" gives 1. The length test keeps
        // longer keys that begin with GT from matching.
        int gt = -1, k = 0;
        for (const char* p = firstRecord->FORMAT();; ++k) {
            const char* c = std::strchr(p, ':');
            const size_t len = c ? (size_t)(c - p) : std::strlen(p);
            if (len == 2 && std::memcmp(p, "GT", 2) == 0) {
                gt = k;
                break;
            }
            if (!c) break;
            p = c + 1;
        }
        if (gt < 0) continue;
        const char* col = firstRecord->samples();
        for (size_t j = 0; j < map.size() && col && *col; ++j) {
            const char* tab = std::strchr(col, '\t');
            const char* end = tab ? tab : col + std::strlen(col);
            const char* f = col;
            // Steps over gt fields within this sample's column. The search stops at end, so a
            // sample with trailing fields left out yields null instead of running into the next
            // sample.
            for (int n = 0; n < gt && f; ++n) {
                f = static_cast<const char*>(std::memchr(f, ':', (size_t)(end - f)));
                if (f) ++f;
            }
            if (f && map[j] >= 0) {
                const char* fe = static_cast<const char*>(std::memchr(f, ':', (size_t)(end - f)));
                if (!fe) fe = end;
                // Ploidy is the number of separators plus one: "0" gives 1, "0/1" gives 2 and
                // "0|1|1" gives 3.
                int pieces = 1;
                for (const char* q = f; q < fe; ++q) pieces += *q == '/' || *q == '|';
                ploidies[(size_t)map[j]] = pieces;
            }
            col = tab ? tab + 1 : nullptr;
        }
    }
}

// Opens the inputs, checks them and folds their headers into the output header, leaving sampleMaps
// to lead from an input's sample to its merged column. With workers the inputs are split into
// slices, each merged into a header of its own, and the slice headers are then merged one after
// another; without workers the inputs go straight into the output header.
void Cohortjoin::mergeVCFHeaders() {
    VCFHeader& header = mutableHeader();
    std::vector<Contig> contigs;
    std::map<std::string, int> contigIndex;
    referenceContigs(contigs, contigIndex);
    const size_t N = inputPaths.size();
    sampleMaps.assign(N, {});
    readers.clear();
    readers.resize(N);
    misfitWarned = std::make_unique<std::atomic<bool>[]>(N);
    for (size_t i = 0; i < N; ++i) misfitWarned[i] = false;
    referenceWarned = std::make_unique<std::atomic<bool>[]>(N);
    for (size_t i = 0; i < N; ++i) referenceWarned[i] = false;
    GenomeIndex::Param gp;
    gp.partial = false;
    gp.gvcf = true;
    gp.lazyLoad = N > kManyInputs;
    thread_coop* pool = context ? context->pool : nullptr;
    const size_t W = pool ? pool->worker_count() : 0;
    if (!hasWorkers(pool)) {
        try {
            loadInputHeaders(inputPaths, 0, N, gp, readers, header, sampleMaps, ploidies, contigs, contigIndex);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
            throw std::runtime_error(name + ": Failed to open some input vcf files");
        }
    } else {
        if (N > kManyInputs) std::fprintf(stderr, "Preparing input files\n");
        // Slice sizes differ by at most one: 10 inputs on 4 workers give S = 3 and big = 10 - 4 *
        // 2 = 2, so the slices hold 3, 3, 2 and 2. With fewer inputs than workers the last slices
        // are empty.
        const size_t S = (N + W - 1) / W;
        const size_t big = N - W * (S - 1);  // slices holding S inputs
        std::vector<std::pair<size_t, size_t>> slices;
        for (size_t w = 0, at = 0; w < W; ++w) {
            const size_t n = w < big ? S : S - 1;
            slices.emplace_back(at, at + n);
            at += n;
        }
        std::vector<VCFHeader> sliceHeaders(W);
        std::vector<std::vector<int>> slicePloidies(W);
        for (VCFHeader& h : sliceHeaders) {
            h = header;
            // Each slice starts without samples, so its column numbers count from 0 and need
            // translating later.
            h.samples.clear();
        }
        std::vector<std::future<void>> futures;
        for (size_t w = 0; w < W; ++w) {
            VCFHeader* h = &sliceHeaders[w];
            std::vector<int>* pl = &slicePloidies[w];
            const auto [first, last] = slices[w];
            // The loop's own variables are captured by value because they are gone when the task
            // runs; the rest are references to objects that outlive the wait below.
            futures.push_back(pool->submit([&, h, pl, first = first, last = last] {
                loadInputHeaders(inputPaths, first, last, gp, readers, *h, sampleMaps, *pl, contigs, contigIndex);
            }));
        }
        pool->run(0);
        // Every task ends before anything it uses goes away.
        for (auto& f : futures) f.wait();
        bool failed = false;
        // Each future is asked, so one failure per slice is printed before the single exception
        // that ends the run.
        for (auto& f : futures) {
            try {
                f.get();
            } catch (const std::exception& e) {
                std::fprintf(stderr, "%s: %s\n", name.c_str(), e.what());
                failed = true;
            }
        }
        if (failed) throw std::runtime_error(name + ": Failed to open some input vcf files");
        if (N > kManyInputs) std::fprintf(stderr, "Merging input headers\n");
        // Merging in slice order makes the result independent of which worker finished first.
        for (size_t w = 0; w < W; ++w) {
            const auto [first, last] = slices[w];
            if (first == last) continue;
            std::vector<int> columns;
            // columns maps a slice's column to the merged one. When this merge fails, the message
            // names the slice's first input, not necessarily the one at odds.
            if (!header.merge(sliceHeaders[w], columns))
                throw std::invalid_argument(name + ": Incompatible input file " + inputPaths[first]);
            for (size_t i = first; i < last; ++i)
                for (int& c : sampleMaps[i])
                    if (c >= 0 && (size_t)c < columns.size()) c = columns[(size_t)c];
            if (!columns.empty()) {
                const int top = *std::max_element(columns.begin(), columns.end());
                if ((int)ploidies.size() < top + 1) ploidies.resize((size_t)top + 1, 2);
                // Ploidies found by the slice move along with their columns; columns the slice has
                // no ploidy for keep the default of 2.
                for (size_t c = 0; c < columns.size() && c < slicePloidies[w].size(); ++c)
                    if (columns[c] >= 0) ploidies[(size_t)columns[c]] = slicePloidies[w][c];
            }
        }
        if (N > kManyInputs) std::fprintf(stderr, "Input files ready\n");
    }
    ploidies.resize(header.samples.size(), 2);

    std::map<std::string, int> counts;
    for (const std::string& s : header.samples) ++counts[s];
    bool repeated = false;
    for (const auto& kv : counts) repeated = repeated || kv.second > 1;
    if (repeated) {
        if (!param.uniquifySamples) {
            // Lists each clashing sample with its input before throwing, so that they can be put
            // right in one go.
            for (size_t i = 0; i < N; ++i)
                for (int c : sampleMaps[i])
                    if (c >= 0 && counts[header.samples[(size_t)c]] > 1)
                        std::fprintf(stderr, "%s: sample name %s in %s is a duplicate\n", name.c_str(),
                                     header.samples[(size_t)c].c_str(), inputPaths[i].c_str());
            throw std::invalid_argument(name + ": Duplicate sample names");
        }
        // Must happen before the names are handed to the sample list, which would otherwise
        // receive the repeated ones.
        header.uniquifySamples();
    }
    // The samples come from the inputs' headers; the header gets them back at open.
    mutableSamples().assignWithoutReads(header.samples);
    header.samples.clear();

    // Keys are collected first because removeMeta changes the list being walked. A key is the text
    // before the first '=', so "GVCFBlock0-5=a=b" gives "GVCFBlock0-5".
    std::vector<std::string> blockKeys;
    for (const std::string& m : header.meta) {
        const size_t eq = m.find('=');
        if (startsWith(m, "GVCFBlock") && eq != std::string::npos) blockKeys.push_back(m.substr(0, eq));
    }
    for (const std::string& k : blockKeys) header.removeMeta(k.c_str());
    // These definitions must go before the INFO annotations are gathered below, or END would
    // become an annotation of the joint output.
    header.removeDef("ALT", "NON_REF");
    header.removeDef("FILTER", "LowQual");
    header.removeInfo("END");

    mutableAnnotations().clear();
    for (const char* id : {"AC", "AF", "AN"}) addInfoAnnotation(id);
    // The IDs are copied out, so the loops that add annotations do not walk the header's own lists
    // meanwhile.
    std::vector<std::string> ids;
    for (const auto& d : header.defs["INFO"]) ids.push_back(d.ID);
    for (const std::string& id : ids) addInfoAnnotation(id.c_str());
    ids.clear();
    for (const auto& d : header.defs["FORMAT"]) ids.push_back(d.ID);
    for (const std::string& id : ids) addFormatAnnotation(id.c_str());
    // Comes last, so that the annotation option acts on the full list built from the inputs.
    applyAnnotationOption();
}
