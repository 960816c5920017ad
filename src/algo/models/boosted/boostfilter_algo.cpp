#include "algo/models/boosted/boostfilter_algo.h"

#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "algo/models/boosted/boostfilter_rows.h"
#include "algo/models/boosted/json_scan.h"
#include "algo/models/vcf_record_copy.h"
#include "algo/models/model_file.h"
#include "base/err_fmt.h"
#include "base/coop/thread_coop.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"
#include "readdata/io/iohandle.h"
#include "readdata/reference/fa_handle.h"
#include "readdata/vcf/genome_index.h"

namespace {

using nlohmann::json;

// The neighbourhood features look this far on each side of a record.
constexpr Locus kMargin = 1000;
// Rows scored in one call at most: enough for the trees to be walked once for many rows, few
// enough that the held lines stay small.
constexpr size_t kBatchRows = 4096;

const OptionCollection<Boostfilter> kBoostfilterOptions = {
    {"model", OptionType::TEXT, "Model File",
     [](Boostfilter& a, const OptionValue& v) {
         if (::access(v.text, F_OK) != 0) throw OptionRefused("Cannot access the model file");
         a.model = v.text;
     },
     INT_MIN, INT_MAX, 'm'},
    {"vcf", OptionType::TEXT, "Input VCF file for model prediction",
     [](Boostfilter& a, const OptionValue& v) {
         if (!checkVcfContigs(a.context ? a.context->reference : nullptr, v.text, false))
             throw OptionRefused(std::string("Contigs in vcf ") + v.text + " are not compatible with reference");
         a.vcf = v.text;
     },
     INT_MIN, INT_MAX, 'v'},
};

TemplateAlgoBuilder<Boostfilter> gBoostfilterBuilder("Boostfilter", "Orbisect");

int suffixLength(const std::string& f) {
    if (f.size() > 7 && f.compare(f.size() - 7, 7, ".vcf.gz") == 0) return 7;
    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) return 3;
    return 0;
}

// The model text up to its first NUL (a trained model's text may end in one), moved out of the
// document: it is megabytes, and fresh memory is costly to touch.
std::string modelText(json& v) {
    if (!v.is_string()) return v.get<std::string>();  // throws the library's "type must be string"
    std::string s = std::move(v.get_ref<std::string&>());
    const size_t nul = s.find('\0');
    if (nul != std::string::npos) s.resize(nul);
    return s;
}

// The object that is the value of the first member `key` of text, as its own text ("" when there
// is none). xgboost's JSON writes NaN split values that a strict JSON reader refuses, so the few
// members read here are cut out of the model text and parsed alone. Inside a JSON string a quote
// is escaped, so `"key":` with bare quotes starts a member.
std::string memberObject(const std::string& text, const std::string& key) {
    const size_t at = text.find("\"" + key + "\":");
    if (at == std::string::npos) return "";
    size_t i = text.find_first_not_of(" \t\r\n", at + key.size() + 3);
    if (i == std::string::npos || text[i] != '{') return "";
    int depth = 0;
    bool quoted = false;
    for (size_t j = i; j < text.size(); ++j) {
        const char c = text[j];
        if (quoted) {
            if (c == '\\')
                ++j;
            else if (c == '"')
                quoted = false;
        } else if (c == '"') {
            quoted = true;
        } else if (c == '{') {
            ++depth;
        } else if (c == '}' && --depth == 0) {
            return text.substr(i, j - i + 1);
        }
    }
    return "";
}

// The model document. Its string members (each model is one, megabytes long) are read by the
// scanner, which copies them in spans, and its other members by nlohmann; a document that is no
// object is parsed whole, for the same message as before.
json readDocument(const std::string& body) {
    JsonScan s(body);
    if (s.peek() != '{') return json::parse(body);
    json doc = json::object();
    s.expect('{');
    if (!s.consume('}')) {
        do {
            std::string key = s.string();
            s.expect(':');
            if (s.peek() == '"')
                doc[key] = s.string();
            else
                doc[key] = json::parse(s.rawValue());
        } while (s.consume(','));
        s.expect('}');
    }
    s.expectEnd();
    return doc;
}

// Refuses a model text whose header does not promise four class probabilities per row of
// `columns` values. Only the few header members are parsed: the trees are left to the library.
void checkModelHeader(const std::string& who, const std::string& kind, const std::string& text, size_t columns) {
    const std::string what = who + ": the " + kind + " model ";
    std::string objective, classes, features;
    try {
        const json param = json::parse(memberObject(text, "learner_model_param"));
        const json obj = json::parse(memberObject(text, "objective"));
        objective = obj.at("name").get<std::string>();
        classes = param.at("num_class").get<std::string>();
        features = param.at("num_feature").get<std::string>();
    } catch (const json::exception& e) {
        throw std::invalid_argument(what + "is not an xgboost JSON model: " + e.what());
    }
    if (objective != "multi:softprob")
        throw std::invalid_argument(what + "has the objective " + objective +
                                    "; class probabilities (multi:softprob) are needed");
    if (classes != std::to_string(kBoostClasses))
        throw std::invalid_argument(what + "has " + classes + " classes instead of " + std::to_string(kBoostClasses));
    if (features != std::to_string(columns))
        throw std::invalid_argument(what + "reads " + features + " columns, its column list names " +
                                    std::to_string(columns));
}

}  // namespace

Boostfilter::Result::~Result() {
    if (!part.empty()) TempFiles::remove(part);
}

Boostfilter::Boostfilter(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    makeSnpEncoders(snpEncoders);
    makeIndelEncoders(indelEncoders);
    OptionSet opts;
    opts.take(kBoostfilterOptions, *this);
    opts.unknownOptionText("unkown option").usageHeading("Usage for %s: \n");
    if (helpMode()) {
        addMode(MODE_HELP);
        opts.printAlgoUsage(stderr, name,
                            " driver -r reference.fasta [driver_options] \\\n"
                            "        --algo %s [algo_options] --vcf/v input.vcf \\\n"
                            "        --model/-m model.file output.vcf \n\n"
                            "A VCF filtered before may be filtered again: its INFO ML_PROB is replaced\n"
                            "(never written twice), a record already marked MLrejected stays rejected\n"
                            "whatever its new score, and a rejected record loses PASS (never\n"
                            "\"MLrejected;PASS\").\n\n");
        return;
    }
    commandLine = quotedCommandLine(ctx ? ctx->cmdline : std::string(), argc, argv);
    const int first = opts.parseAll(name, argc, argv);
    if (first >= argc) throw std::invalid_argument(name + ":missing output file");
    if (first + 1 < argc) throw std::invalid_argument(name + ": extra argument after output");
    if (!ctx || !ctx->reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    output = argv[first];
    if (vcf.empty()) throw std::invalid_argument(name + ": no vcf file for analysis");
    if (model.empty()) throw std::invalid_argument(name + ": no model file is provided");
    declareVcfInput(vcf);
    inputs.push_back(model);
    declareOutput(output, OutputKind::VCF);
    {
        std::unique_ptr<GenomeIndex> index(GenomeIndex::createForOutput(output.c_str(), GenomeIndex::Param{}));
        outputs.push_back(index->indexName(output.c_str()));
    }
    const std::string modelId = loadModel();
    input = std::make_unique<VCFCache>(vcf.c_str(), GenomeIndex::Param{});
    header = std::make_unique<VCFHeader>();
    input->readHeader(header.get());
    if (!modelId.empty()) checkModelId(modelId);
    // The features and the genotype are the first sample's.
    if (header->samples.empty()) throw std::invalid_argument(name + ": the input VCF " + vcf + " has no sample column");
    checkDiploid();
    const char *number, *type, *description;
    dbDeclared = header->getInfoDef("DB", number, type, description) ? 1 : 0;
    if (!ctx->intervals) refuseUnreachable();
}

Boostfilter::~Boostfilter() = default;

std::string Boostfilter::loadModel() {
    std::string head, body;
    std::string error;
    if (!readModelFile(model, head, body, &error)) throw std::runtime_error("Failed to load the model file. " + error);
    std::string id;
    json doc;
    try {
        doc = readDocument(body);
    } catch (const json::exception& e) {
        throw std::invalid_argument(name + ": model file " + model + ": " + e.what());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(name + ": model file " + model + ": " + e.what());
    }
    try {
        for (const char* key : {"model_ID", "algo_name", "algo_param", "SNP_model", "INDEL_model"})
            if (!BoostmodelData::hasKey(key, doc))
                throw std::invalid_argument(name +
                                            ": The Model File is invalid. Missing required inputs in Model Parameters File.");
        id = doc["model_ID"].get<std::string>();
        snpModel = std::make_shared<KindModel>();
        snpModel->kind = "SNP";
        snpModel->text = modelText(doc["SNP_model"]);
        indelModel = std::make_shared<KindModel>();
        indelModel->kind = "INDEL";
        indelModel->text = modelText(doc["INDEL_model"]);
        snpFeatures = BoostmodelData::hasKey("SNP_features", doc) ? doc["SNP_features"].get<std::vector<std::string>>()
                                                                   : BoostmodelData::defaultSnpFeatures();
        indelFeatures = BoostmodelData::hasKey("INDEL_features", doc)
                            ? doc["INDEL_features"].get<std::vector<std::string>>()
                            : BoostmodelData::defaultIndelFeatures();
    } catch (const json::exception& e) {
        throw std::invalid_argument(name + ": model file " + model + ": " + e.what());
    }
    try {
        snpColumns = boostColumns(snpFeatures, BoostmodelData::snpVectorNames());
        indelColumns = boostColumns(indelFeatures, BoostmodelData::indelVectorNames());
    } catch (const std::invalid_argument& e) {
        throw std::invalid_argument(name + ": " + e.what());
    }
    snpModel->columns = snpColumns.size();
    indelModel->columns = indelColumns.size();
    for (const KindModel* m : {snpModel.get(), indelModel.get()}) checkModelHeader(name, m->kind, m->text, m->columns);
    return id;
}

void Boostfilter::KindModel::build(const std::string& algoName) {
    try {
        // Model evaluation never adds threads beside the worker pool.
        XgbBooster b = XgbBooster::fromJsonModel(text, 1);
        // One row of gaps: the booster configures itself here, before engines share it, and
        // shows that it gives one probability per class.
        const std::vector<float> out = b.predictRows(std::vector<float>(columns, NAN), 1, columns);
        if (out.size() != (size_t)kBoostClasses)
            throw std::runtime_error("it gives " + std::to_string(out.size()) + " values per row");
        booster = std::make_unique<XgbBooster>(std::move(b));
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(algoName + ": the " + kind + " model does not load: " + e.what());
    }
    // The text is not needed once the trees are built.
    std::string().swap(text);
}

const XgbBooster& Boostfilter::booster(KindModel& m) {
    // The future, not the pointer, tells whether the build is over: the pointer is written on
    // another thread.
    if (context && context->pool && m.ready.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
        context->pool->wait_all(&m.ready, &m.ready + 1);
    m.ready.get();
    return *m.booster;
}

void Boostfilter::checkModelId(const std::string& modelId) {
    size_t cursor = 0;
    const char* id = header->findMeta("MorvatelModelID", cursor);
    if (!id)
        throw std::invalid_argument(name +
                                    ": The Orbisect output VCF does not contain a model ID. Please include the model "
                                    "file when running Orbisect.");
    if (modelId != id) throw std::invalid_argument(name + ": The Model ID does not match. Please check your VCF input.");
}

void Boostfilter::checkDiploid() {
    VCFHeader scratch;
    std::vector<char> buf;
    const VCFCache::Event* first = input->readFirstEvent(&scratch, buf);
    if (!first) return;
    VCFRecord rec;
    copyVcfRecordForModel(*first, *header, rec);
    const std::string gt = getSampleFormatValue(rec, header->samples[0], "GT", "./.");
    int separators = 0;
    for (char c : gt) separators += c == '/' || c == '|';
    if (separators != 1) throw std::invalid_argument(name + ": only accept diploid calls ");
}

void Boostfilter::refuseUnreachable() {
    // Without an interval list the run visits every base of the reference: only records on a
    // contig it does not hold, or past the contig's end, would never be written.
    std::vector<Contig> contigs;
    std::map<std::string, int> positions;
    context->reference->getContigs(contigs, positions);
    for (const Contig& c : input->getContigs()) {
        const auto at = positions.find(c.name);
        const Locus from = at == positions.end() ? 0 : (Locus)contigs[(size_t)at->second].length;
        const int64_t n = input->countRecordsFrom(c.name, from);
        if (n == 0) continue;
        throw std::invalid_argument(name + ": vcf " + vcf + " has " + std::to_string(n) + " records on contig " +
                                    c.name +
                                    (at == positions.end() ? ", which the reference does not hold"
                                                           : " past its end in the reference (" +
                                                                 std::to_string(from) + " bases)") +
                                    "; they would be left out of the output");
    }
}

void Boostfilter::open() {
    if (helpMode()) return;
    Algo::open();
    startModelBuilds();
    VCFHeader h;
    input->readHeader(&h);
    h.addDef("FILTER", "MLrejected", "Description", "\"Rejected by machine learning model\"", (const char*)nullptr);
    h.addInfoDef("ML_PROB", "1", "Float", "\"Machine learning reject probability\"");
    addCommandLineDef(h, name, commandLine);
    writer = std::make_unique<VCFWriter>(name);
    writer->open(output.c_str());
    if (context->pool) writer->setThreadCoop(context->pool);
    writer->writeHeader(&h);
}

std::unique_ptr<Algo::Engine> Boostfilter::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

void Boostfilter::accumulate(const Shard*, std::unique_ptr<Algo::Result> r) {
    if (!r) return;
    auto* res = static_cast<Result*>(r.get());
    writer->mergePart(&res->writerResult, res->part.c_str());
    written += res->records;
}

void Boostfilter::startModelBuilds() {
    thread_coop* pool = context ? context->pool : nullptr;
    for (const std::shared_ptr<KindModel>& m : {snpModel, indelModel}) {
        // The model holds its future, whose shared state keeps the task (and what it captured)
        // until the model goes: a task owning the model would keep both alive for good. It holds
        // the model only while it builds; a model the algo dropped first needs no booster.
        auto task = [weak = std::weak_ptr<KindModel>(m), algoName = name] {
            if (std::shared_ptr<KindModel> held = weak.lock()) held->build(algoName);
        };
        if (runsParallel(pool)) {
            m->ready = pool->submit(task).share();
        } else {
            // With one worker, handing the builds off would only queue them before the windows.
            std::packaged_task<void()> now(task);
            m->ready = now.get_future().share();
            now();
        }
    }
}

void Boostfilter::close() {
    // A model that no record needed must still have loaded.
    for (const std::shared_ptr<KindModel>& m : {snpModel, indelModel})
        if (m && m->ready.valid()) booster(*m);
    if (!writer) return;
    writer->close();
    writer.reset();
    if (context && context->intervals) {
        int64_t total = 0;
        for (const Contig& c : input->getContigs()) total += input->countRecordsFrom(c.name, 0);
        leftOut = total - written;
        if (leftOut > 0)
            std::fprintf(stderr, "%s: %lld records of %s outside the intervals are left out of the output\n",
                         name.c_str(), (long long)leftOut, vcf.c_str());
    }
    std::fprintf(stderr, "Output File %s is produced\n", output.c_str());
    std::fflush(stderr);
}

void Boostfilter::report(JobInfo& info) {
    if (helpMode()) return;
    info["records scored"].push_back(std::to_string(written));
    if (context && context->intervals) info["records outside the intervals"].push_back(std::to_string(leftOut));
}

// ---- engine

void Boostfilter::Engine::Batch::clear() {
    matrix.clear();
    classes.clear();
    rejects.clear();
    rows = 0;
}

Boostfilter::Engine::Engine(AlgoContext* ctx, Boostfilter* owner)
    : Algo::Engine(ctx, owner),
      owner(owner),
      input(*owner->input) {}

Boostfilter::Engine::~Engine() = default;

void Boostfilter::Engine::start() {
    Algo::Engine::start();
    input.setContig(context->shard.contig);
    result = std::make_unique<Result>();
    result->part = tempfile(owner->output, suffixLength(owner->output));
    writer = owner->writer->createShardWriter();
    writer->open(result->part.c_str());
    if (context->pool) writer->setThreadCoop(context->pool);
    writer->beginContig(context->shard.contig);
}

void Boostfilter::Engine::collect(Locus from, Locus to) {
    const Locus lo = from <= kMargin ? 0 : from - kMargin;
    const Locus hi = to > UINT32_MAX - kMargin ? UINT32_MAX : to + kMargin;
    input.setRange(lo, hi);
    events.clear();
    input.getEvents(lo, hi, events);
    records.clear();
    recordOf.assign(events.size(), SIZE_MAX);
    for (size_t j = 0; j < events.size(); ++j) {
        // A record reaching into the left margin from further left is no neighbour.
        if (events[j]->pos < lo) continue;
        copyVcfRecordForModel(*events[j], *owner->header, copy);
        recordOf[j] = records.size();
        try {
            BoostmodelData::extractFeatures(copy, *owner->header, records.emplace_back());
        } catch (const FeatureValueError& e) {
            throw std::invalid_argument(owner->name + ": " + owner->vcf + ": " + e.what());
        }
    }
    BoostmodelData::setDbPresent(records, owner->dbDeclared);
    BoostmodelData::addNeighbourhoodFeatures(records);
}

void Boostfilter::Engine::predict(const XgbBooster& booster, Batch& batch, const std::vector<int>& columns,
                                  const char* kind) {
    if (batch.rows == 0) return;
    std::vector<float> out;
    {
        static TimerStat* predictTimer = getTimer("predict");
        ScopedTimer st(predictTimer);
        out = booster.predictRows(xgbMatrixValues(batch.matrix), batch.rows, columns.size());
    }
    static TimerStat* timer = getTimer("get_predict");
    ScopedTimer st(timer);
    splitPredictions(out, batch.classes, batch.rejects);
    if (out.size() != batch.rows * kBoostClasses || batch.classes.size() != batch.rows)
        throw std::runtime_error(owner->name + ": wrong prediction result: the " + kind + " model gave " +
                                 std::to_string(out.size()) + " values for " + std::to_string(batch.rows) + " rows");
}

void Boostfilter::Engine::hold(const VCFCache::Event& e, bool isIndel, size_t row) {
    // The whole line: every column lies before the end of the samples.
    const size_t length = e.sample + std::strlen(e.samples()) + 1;
    pending.push_back(Pending{held.size(), e, isIndel, row});
    held.append(e.line, length);
}

void Boostfilter::Engine::flush() {
    if (snp.rows) predict(owner->booster(*owner->snpModel), snp, owner->snpColumns, "SNP");
    if (indel.rows) predict(owner->booster(*owner->indelModel), indel, owner->indelColumns, "INDEL");
    {
        static TimerStat* timer = getTimer("write_vcf");
        ScopedTimer st(timer);
        for (Pending& p : pending) {
            VCFCache::Event& e = p.event;
            e.line = held.data() + p.offset;
            const Batch& b = p.indel ? indel : snp;
            const int cls = b.classes[p.row];
            formatBoostedLine(e, cls == 0, b.rejects[p.row], boostGenotype(cls, firstSampleGenotype(e)), line);
            writer->out->write(line.data(), line.size());
            writer->cache.add(e.pos, e.end);
            ++result->records;
        }
        if (writer->out->error())
            throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", owner->name.c_str(),
                                             writer->path.c_str(), writer->out->strerror()));
    }
    pending.clear();
    held.clear();
    snp.clear();
    indel.clear();
}

void Boostfilter::Engine::step(Locus from, Locus to) {
    // No alignments are read: the read source may drop everything before the window's end.
    wantedStart = to;
    {
        static TimerStat* timer = getTimer("collect_data");
        ScopedTimer st(timer);
        collect(from, to);
    }
    if (records.empty()) return;
    {
        static TimerStat* timer = getTimer("write_data");
        ScopedTimer st(timer);
        for (size_t j = 0; j < events.size(); ++j) {
            const VCFCache::Event& e = *events[j];
            if (e.pos < from || e.pos >= to) continue;
            FeatureRecord& r = records[recordOf[j]];
            r.encode(owner->snpEncoders, owner->indelEncoders);
            Batch& b = r.isIndel ? indel : snp;
            appendFeatureRow(r, r.isIndel ? owner->indelColumns : owner->snpColumns, b.matrix);
            hold(e, r.isIndel, b.rows++);
        }
    }
    if (snp.rows + indel.rows >= kBatchRows) flush();
}

std::unique_ptr<Algo::Result> Boostfilter::Engine::stop() {
    flush();
    input.setContig(nullptr);
    writer->endContig(&result->writerResult);
    writer->close();
    writer.reset();
    return std::move(result);
}
