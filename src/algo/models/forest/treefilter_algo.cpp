/*
 * Scores the records of an indexed VCF with a random forest and writes them again with a fresh
 * ML_PROB and FILTER. The constructor checks the inputs and loads the model, and open() writes the
 * header. Each engine turns its shard into a part file of its own: start() opens it, step() scores
 * and writes one window at a time, and stop() hands back the part's name with the counters.
 * accumulate() appends the parts to the output writer and merges the counters, so it has to be
 * called in genome order. close() finishes the file and prints the summary.
 */
#include "algo/models/forest/treefilter_algo.h"

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/err_fmt.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/reference/interval_list.h"
#include "readdata/vcf/genome_index.h"

namespace {

const OptionCollection<TreefilterAlgo> kTreefilterOptions = {
    {"model", OptionType::TEXT, "Model File",
     [](TreefilterAlgo& a, const OptionValue& v) {
         // F_OK asks only whether the path exists. A file that exists but cannot be loaded is
         // refused later, when the constructor builds the Treefilter master.
         if (::access(v.text, F_OK) != 0) throw OptionRefused("Cannot access the model file");
         a.modelPath = v.text;
     },
     INT_MIN, INT_MAX, 'm'},
    {"vcf", OptionType::TEXT, "Input VCF file for model prediction",
     [](TreefilterAlgo& a, const OptionValue& v) { a.vcf = v.text; }, INT_MIN, INT_MAX, 'v'},
};

TemplateAlgoBuilder<TreefilterAlgo> gTreefilterBuilder("Treefilter", "Vantor");

// Length of the ending to treat as the file's suffix: "out.vcf.gz" gives 7, "out.gz" 3 and
// "out.vcf" 0. The longer ending is tested first because it also ends in ".gz".
int suffixLength(const std::string& f) {
    if (f.size() > 7 && f.compare(f.size() - 7, 7, ".vcf.gz") == 0) return 7;
    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) return 3;
    return 0;
}

// Records of the input that no shard of a run without interval list reaches: those on contigs
// the reference does not hold (records past a contig's end were refused by the contig check).
void refuseUnreachable(const std::string& who, VCFCache& cache, const FAHandle* ref) {
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    ref->getContigs(contigs, positions);
    for (const Contig& c : cache.getContigs()) {
        if (positions.count(c.name)) continue;
        // A contig that the header declares but that has no records does no harm, so only a count
        // above zero is refused.
        const int64_t n = cache.countRecordsFrom(c.name, 0);
        if (n > 0)
            throw std::invalid_argument(who + ": vcf " + cache.getPath() + " has " + std::to_string(n) +
                                        " records on contig " + c.name +
                                        ", which the reference does not hold; they would be left out of the output");
    }
}

}  // namespace

// Takes the score as the text already stored in the record's INFO. Without an ML_PROB value the
// text stays empty and the line carries "ML_PROB=" with nothing after it.
void formatScoredLine(const VCFCache::Event& e, const VCFRecord& scored, std::string& s) {
    auto prob = scored.INFO.find("ML_PROB");
    std::string_view text;
    if (prob != scored.INFO.end() && !prob->second.empty()) text = prob->second[0];
    formatScoredLine(e, text, scored.FILTER.count("MLrejected") > 0, s);
}

// Rounding affects the printed text only: 0.456 is written as 0.46, while `rejected` was decided
// by the caller beforehand.
void formatScoredLine(const VCFCache::Event& e, float prob, bool rejected, std::string& s) {
    char text[32];
    const int n = std::snprintf(text, sizeof text, "%.2f", (double)prob);
    formatScoredLine(e, std::string_view(text, n > 0 ? (size_t)n : 0), rejected, s);
}

void formatScoredLine(const VCFCache::Event& e, std::string_view prob, bool rejected, std::string& s) {
    s.assign(e.line);
    s += '\t';
    // The columns lie in one buffer, each ended by a zero byte. POS therefore starts one past the
    // contig name's end, and the columns after it are reached by their stored offsets.
    s += e.line + std::strlen(e.line) + 1;  // POS
    for (uint32_t col : {e.id, e.ref, e.alt, e.qual}) {
        s += '\t';
        s += e.line + col;
    }
    s += '\t';
    const size_t filterStart = s.size();
    // Copies the filters set by others and drops ".", "PASS" and an earlier MLrejected, which
    // comes back only through `rejected`. "PASS;q10;MLrejected" becomes "q10;MLrejected" when
    // rejected and "q10" when not.
    for (const char* f = e.FILTER(); *f;) {
        const char* semi = std::strchr(f, ';');
        const size_t n = semi ? (size_t)(semi - f) : std::strlen(f);
        const std::string_view name(f, n);
        if (n > 0 && name != "." && name != "PASS" && name != "MLrejected") {
            if (s.size() > filterStart) s += ';';
            s.append(f, n);
        }
        if (!semi) break;
        f = semi + 1;
    }
    if (rejected) {
        if (s.size() > filterStart) s += ';';
        // Comparing the size with filterStart tells whether any name was kept. PASS is written
        // only into a column that would otherwise be empty, so it never stands beside another
        // filter.
        s += "MLrejected";
    } else if (s.size() == filterStart) {
        s += "PASS";
    }
    s += '\t';
    const size_t infoStart = s.size();
    const char* info = e.INFO();
    if (std::strcmp(info, ".") != 0) {
        for (const char* item = info; *item;) {
            const char* semi = std::strchr(item, ';');
            const size_t n = semi ? (size_t)(semi - item) : std::strlen(item);
            const std::string_view it(item, n);
            // Matches the bare key or the key with its "=", so a longer key such as ML_PROB2 is
            // kept. With a new score of 0.87, "DP=10;ML_PROB=0.31;AF=0.5" ends as
            // "DP=10;AF=0.5;ML_PROB=0.87".
            const bool old = it == "ML_PROB" || it.substr(0, 8) == "ML_PROB=";
            if (n > 0 && !old) {
                if (s.size() > infoStart) s += ';';
                s.append(item, n);
            }
            if (!semi) break;
            item = semi + 1;
        }
    }
    if (s.size() > infoStart) s += ';';
    s += "ML_PROB=";
    s += prob;
    if (*e.FORMAT()) {
        s += '\t';
        s += e.FORMAT();
        if (*e.samples()) {
            s += '\t';
            s += e.samples();
        }
    }
    while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.pop_back();
    // Line ends that came along with the last column were stripped just before, so the line closes
    // with exactly one newline even if the input used CR LF.
    s += '\n';
}

// The part file lives as long as its result. It is removed after the merge, and also when a result
// is dropped without being merged.
TreefilterAlgo::Result::~Result() {
    if (!part.empty()) TempFiles::remove(part);
}

TreefilterAlgo::TreefilterAlgo(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    OptionSet opts;
    opts.take(kTreefilterOptions, *this);
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name,
                            " driver -r reference.fasta [driver_options] \\\n"
                            "        --algo %s [algo_options] --vcf/v input.vcf \\\n"
                            "        --model/-m model.file output.vcf \n\n"
                            "A VCF filtered before may be filtered again: its INFO ML_PROB is replaced\n"
                            "(never written twice), a record already marked MLrejected stays rejected\n"
                            "whatever its new score, and a rejected record loses PASS (never\n"
                            "\"MLrejected;PASS\").\n\n",
                            {"vcf", "model"});
        // Help mode leaves here with `model` and `input` still null; open() and close() test for
        // this before they use them.
        return;
    }
    commandLine = quotedCommandLine(ctx ? ctx->cmdline : std::string(), argc, argv);
    const int first = opts.parseAll(name, argc, argv);
    if (first >= argc) throw std::invalid_argument(name + ":missing output file");
    if (first + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx || !ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    output = argv[first];
    if (vcf.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
    if (modelPath.empty()) throw std::invalid_argument(name + ": no model file is provided");
    if (!checkVcfContigs(ctx->reference, vcf.c_str(), false))
        throw std::invalid_argument(name + ": Contigs in vcf " + vcf + " are not compatible with reference");
    declareVcfInput(vcf);
    inputs.push_back(modelPath);
    declareOutput(output, OutputKind::VCF);
    {
        // The index object is made only to learn the name of the index file, which is listed among
        // the outputs, and is gone at the end of the block.
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(output.c_str(), GenomeIndex::Param{}));
        outputs.push_back(index->indexName(output.c_str()));
    }
    input = std::make_unique<VCFCache>(vcf.c_str(), GenomeIndex::Param{});
    // With an interval list, leaving records out is expected, so close() counts and reports them
    // instead of the run being refused here.
    if (!ctx->intervals) refuseUnreachable(name, *input, ctx->reference);
    inputHeader = std::make_unique<VCFHeader>();
    input->readHeader(inputHeader.get());
    // The list holds a bare pointer to the header, so inputHeader has to live as long as the list
    // is used.
    inputList.push_back(ModelInput{inputHeader.get(), 0});
    model = std::make_unique<Treefilter>(inputList, modelPath);
}

TreefilterAlgo::~TreefilterAlgo() = default;

void TreefilterAlgo::open() {
    if (helpMode()) return;
    VCFHeader header;
    // Reads the header afresh instead of changing inputHeader, so the definitions added for the
    // output do not reach the header that the model was built on.
    input->readHeader(&header);
    header.addDef("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", (const char*)nullptr);
    header.addInfoDef("ML_PROB", "1", "Float", "\"Machine learning probability\"");
    addCommandLineDef(header, name, commandLine);
    writer = std::make_unique<VCFWriter>(name);
    writer->open(output.c_str());
    if (context->pool) writer->setThreadCoop(context->pool);
    writer->writeHeader(&header);
    model->reset();
}

std::unique_ptr<Algo::Engine> TreefilterAlgo::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Each engine works on its own copy of the cache and its own clone of the model, so ranges and
// counters of different shards do not mix. The clones share the loaded forest.
TreefilterAlgo::Engine::Engine(AlgoContext* ctx, TreefilterAlgo* owner)
    : Algo::Engine(ctx, owner), owner(owner), input(*owner->input), model(owner->model->clone()) {}

void TreefilterAlgo::Engine::start() {
    Algo::Engine::start();
    input.setContig(context->shard.contig);
    result = std::make_unique<Result>();
    // The result gets the part's name before the file is opened, so the file is removed with the
    // result if the shard fails later.
    result->part = tempfile(owner->output, suffixLength(owner->output));
    writer = owner->writer->createShardWriter();
    writer->open(result->part.c_str());
    if (context->pool) writer->setThreadCoop(context->pool);
    writer->beginContig(context->shard.contig);
    model->reset();
}

void TreefilterAlgo::Engine::step(Locus from, Locus to) {
    input.setRange(from, to);
    events.clear();
    input.getEvents(from, to, events);
    // A record belongs to the window of its first base. The window's records are scored in one
    // call per forest, then written in order.
    scored.clear();
    // In a window starting at 1000, a record at 990 that reaches to 1005 is skipped because 990 <
    // 1000. It was written by the window holding 990, so it appears once.
    for (const VCFCache::Event* e : events)
        if (e->pos >= from) scored.push_back(e);
    probs.resize(scored.size());
    passes.resize(scored.size());
    // score() fills bare arrays, so both vectors must already have the window's size. The cast
    // holds because `model` was cloned from the Treefilter master.
    static_cast<Treefilter&>(*model).score(scored.data(), scored.size(), probs.data(), passes.data());
    for (size_t i = 0; i < scored.size(); ++i) {
        formatScoredLine(*scored[i], probs[i], !passes[i], line);
        writer->out->write(line.data(), line.size());
        writer->cache.add(scored[i]->pos, scored[i]->end);
    }
    if (writer->out->error())
        throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", owner->name.c_str(), writer->path.c_str(),
                                         writer->out->strerror()));
}

std::unique_ptr<Algo::Result> TreefilterAlgo::Engine::stop() {
    input.setContig(nullptr);
    // endContig() fills writerResult, which mergePart() needs later, so it comes before close().
    // The part must be closed before the merge reads it.
    writer->endContig(&result->writerResult);
    writer->close();
    writer.reset();
    result->modelResult = model->makeResult();
    return std::move(result);
}

void TreefilterAlgo::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> r) {
    if (!r) return;
    auto* res = static_cast<Result*>(r.get());
    // The part is read while `r` is still alive; its file disappears when `r` is destroyed at the
    // end of this call.
    writer->mergePart(&res->writerResult, res->part.c_str());
    model->mergeResult(shard, res->modelResult.get());
}

void TreefilterAlgo::close() {
    if (!model) return;  // help mode
    if (writer) {
        writer->close();
        writer.reset();
    }
    if (context && context->intervals) {
        int64_t total = 0;
        // Sums all contigs of the input, including those the reference lacks. With 1000 records in
        // the file and 940 scored, leftOut is 60.
        for (const Contig& c : input->getContigs()) total += input->countRecordsFrom(c.name, 0);
        leftOut = total - model->counters().records;
        if (leftOut > 0)
            std::fprintf(stderr, "%s: %lld records of %s outside the intervals are left out of the output\n",
                         name.c_str(), (long long)leftOut, vcf.c_str());
    }
    std::printf("Output File %s is produced\n", output.c_str());
    std::fflush(stdout);
    std::printf("%s\n", model->summary().c_str());
    std::fflush(stdout);
}

void TreefilterAlgo::report(JobInfo& info) {
    info["records scored"].push_back(std::to_string(model ? model->counters().records : 0));
    // leftOut is worked out in close(), so the figure is meaningful only after that call.
    if (context && context->intervals) info["records outside the intervals"].push_back(std::to_string(leftOut));
}
