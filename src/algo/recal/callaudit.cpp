/*
 * Compares variant tracks position by position and gathers counters per stratum into one report.
 * The constructor turns options into sorted track lists and opens the master caches and the staged
 * output; open() then builds the stratifiers and evaluators, whose numbers fix the slot layout
 * that engines and accumulate() share. An engine goes through start(), step() per window and
 * stop(): step() groups records by position, evaluatePosition() pairs eval with comp, and
 * evaluate() updates the slots of the strata that match. accumulate() adds those slots up by
 * index, and close() writes the report from the totals.
 */
#include "algo/recal/callaudit.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <map>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/timer.h"
#include "readdata/vcf/vcf_record.h"

// ----- the record view

namespace {

// At least one character must stand between the brackets, so "<>" is plain text.
bool isSymbolicText(const char* s, int len) { return len > 2 && s[0] == '<' && s[len - 1] == '>'; }

}  // namespace

// Builds the type from text lengths, one ALT entry at a time. REF "A" with ALT "G,AT" gives SNP
// for "G" and INDEL for "AT", so type is 3 and altCount is 2, while alt and altLen describe "G"
// alone. An ALT of "." leaves type and altCount at 0.
TrackVariant TrackVariant::classify(const VCFCache::Event* event, int track) {
    TrackVariant v;
    v.track = track;
    if (!event) return v;
    v.record = event;
    const char* ref = event->REF();
    const int refLen = (int)std::strlen(ref);
    v.ref = ref;
    v.refLen = refLen;
    // The local refLen keeps the length of the text for the comparisons below, while v.refLen
    // becomes 1 along with the code.
    if (isSymbolicText(ref, refLen)) {
        v.ref = encodeSymbolicAllele(ref, refLen);
        v.refLen = 1;
    }
    const char* s = event->ALT();
    for (bool first = true;; first = false) {
        const char* e = std::strchr(s, ',');
        const int len = e ? (int)(e - s) : (int)std::strlen(s);
        if (first) {
            v.alt = s;
            v.altLen = len;
            if (isSymbolicText(s, len)) {
                v.alt = encodeSymbolicAllele(s, len);
                v.altLen = 1;
            }
        }
        if (!(len == 1 && s[0] == '.')) {
            ++v.altCount;
            if (len == refLen) {
                // An entry equal to REF sets no type bit, though it has already been counted in
                // altCount.
                if (std::memcmp(s, ref, (size_t)len) != 0)
                    v.type |= isSymbolicText(s, len) ? SYMBOLIC : refLen == 1 ? SNP : MNP;
            } else if (len <= 2) {
                // With at most two characters the entry cannot be a symbolic allele, so no bracket
                // test is needed.
                v.type |= INDEL;
            } else {
                v.type |= isSymbolicText(s, len) ? SYMBOLIC : INDEL;
            }
        }
        if (!e) break;
        s = e + 1;
    }
    return v;
}

// ----- the algo

namespace {

// What the options gather: the tracks by name, the names of the known comp tracks, and the track
// name given for the next file.
struct CallauditTracks {
    Callaudit* algo = nullptr;
    std::map<std::string, std::string> evalMap, compMap;
    std::set<std::string> knownNames;
    std::string pending;

    // A second file under one track name would silently replace the first: refused.
    void add(std::map<std::string, std::string>& map, const char* kind, const std::string& track, const char* path,
             bool strict) {
        // emplace leaves the first entry in place on a duplicate, and the refusal comes before the
        // second file is declared or checked.
        if (!map.emplace(track, path).second)
            throw OptionRefused(std::string(kind) + " track " + track + " given twice (use --name before each file)");
        algo->declareVcfInput(path);
        if (!checkVcfContigs(algo->context ? algo->context->reference : nullptr, path, strict))
            throw OptionRefused(std::string("Contigs in vcf ") + path + " are not compatible with reference");
    }
};

using V = const OptionValue&;
using T = CallauditTracks;

// A file option reads pending at the moment it is applied, so a name affects the files applied
// after it. The dbsnp row has a fixed track name and passes strict as false, where comp and eval
// pass true.
const OptionCollection<CallauditTracks> kRows = {
    {.name = "dbsnp",
     .type = OptionType::TEXT,
     .help = "dbSNP file",
     .apply = [](T& t, V v) { t.add(t.compMap, "comp", "dbsnp", v.text, false); },
     .shortName = 'd'},
    // The value names a comp track, not a file; it is checked against the comp tracks at the end.
    {.name = "known",
     .type = OptionType::TEXT,
     .help = "Known variants file",
     .apply = [](T& t, V v) { t.knownNames.insert(v.text); },
     .shortName = 'k'},
    {"comp", OptionType::TEXT, "Comparison file",
     [](T& t, V v) { t.add(t.compMap, "comp", t.pending.empty() ? "comp" : t.pending, v.text, true); }},
    {"eval", OptionType::TEXT, "Evaluation file (required)",
     [](T& t, V v) { t.add(t.evalMap, "eval", t.pending.empty() ? "eval" : t.pending, v.text, true); }},
    {"name", OptionType::TEXT, "Track name for the next comp or eval file",
     [](T& t, V v) {
         // A track name is a cell of the report: a tab or line end in it would break the table.
         if (std::strpbrk(v.text, "\t\r\n"))
             throw OptionRefused(std::string("track name \"") + v.text + "\" holds a tab or line end");
         // The name stays set after a file has used it. One comp and one eval file may share it,
         // since they go into separate maps, but a second comp file under it is refused.
         t.pending = v.text;
     }},
};

}  // namespace

// Help mode returns before options are parsed or files opened, which is why open() and close()
// have early exits. Otherwise the arguments are checked first and the report is opened last, so a
// wrong argument is refused before the output is touched.
Callaudit::Callaudit(AlgoContext* ctx, int argc, char** argv) : Algo(ctx, argc, argv) {
    modes = 1u << MODE_TRAVERSAL;
    CallauditTracks tracks;
    tracks.algo = this;
    OptionSet options;
    options.take(kRows, tracks);
    if (helpMode()) {
        addMode(MODE_HELP);
        options.printAlgoUsage(stderr, name,
                               "  driver -r reference.fasta [driver_options] \\\n"
                               "         --algo %s [algo_options] --eval eval.vcf report.txt\n\n");
        return;
    }
    const FAHandle* reference = ctx ? ctx->reference : nullptr;
    const int rest = options.parseAll(name, argc, argv);
    if (argc - rest < 1) throw std::invalid_argument(name + ": missing output file");
    if (argc - rest > 1) throw std::invalid_argument(name + ": extra argument after output");
    if (!reference) throw std::invalid_argument(err_fmt("%s: Missing reference", name.c_str()));
    outputPath = argv[rest];
    const std::map<std::string, std::string>& evalMap = tracks.evalMap;
    const std::map<std::string, std::string>& compMap = tracks.compMap;
    const std::set<std::string>& knownNames = tracks.knownNames;
    if (evalMap.empty()) throw std::invalid_argument(name + ": no evaluation track");
    // This waits until all options are parsed, so --known may come before the comp file it names.
    for (const std::string& k : knownNames)
        if (!compMap.count(k)) throw std::invalid_argument(name + ": --known " + k + " names no comp or dbsnp track");
    // The maps are sorted, so track numbers follow the names and not the command line: with tracks
    // "dbsnp" and "comp", "comp" is 0 and "dbsnp" is 1. knownComps takes the current size because
    // that is the index the next push_back fills.
    for (const auto& [track, file] : compMap) {
        if (knownNames.count(track)) knownComps.insert((int)compNames.size());
        compNames.push_back(track);
        compFiles.push_back(file);
    }
    for (const auto& [track, file] : evalMap) {
        evalNames.push_back(track);
        evalFiles.push_back(file);
    }
    declareOutput(outputPath, OutputKind::TEXT);
    for (const std::string& f : evalFiles) evalCaches.push_back(std::make_unique<VCFCache>(f.c_str()));
    for (const std::string& f : compFiles) compCaches.push_back(std::make_unique<VCFCache>(f.c_str()));
    try {
        report.open(outputPath);
    } catch (const std::runtime_error&) {
        // errno is saved before fprintf, which may change it.
        const int e = errno;
        std::fprintf(stderr, "%s: %s\n", outputPath.c_str(), std::strerror(e));
        throw std::invalid_argument(name + ": failed to open output file");
    }
}

// Defined here, where the nested types that the unique_ptr members delete are complete.
Callaudit::~Callaudit() = default;

// Sizes the totals as evaluators times the product of the strata counts. One eval and two comp
// tracks give 2 * 1 * 1 * 3 = 6 combinations, and with 8 evaluators 48 slots, all null until
// something is counted. Engines read slotCount in start(), so this has to run before them.
void Callaudit::open() {
    Algo::open();
    if (helpMode()) return;
    stratifiers = makeCallauditStratifiers(*this);
    evaluators = makeCallauditEvaluators(*this);
    strataNames.clear();
    slotCount = evaluators.size();
    for (const auto& s : stratifiers) {
        strataNames.push_back(s->strata());
        slotCount *= s->strata().size();
    }
    slots.clear();
    slots.resize(slotCount);
}

std::unique_ptr<Algo::Engine> Callaudit::createEngine(AlgoContext* ctx) { return std::make_unique<Engine>(ctx, this); }

// Slots match by index, so both sides must have the layout fixed in open(). A null slot means that
// nothing was counted there and is skipped.
void Callaudit::accumulate(const Shard* shard, std::unique_ptr<Algo::Result> result) {
    (void)shard;
    if (!result) return;
    auto& r = dynamic_cast<Result&>(*result);
    processedLoci += r.processedLoci;
    if (r.slots.size() != slots.size()) throw std::runtime_error(name + ": shard result does not match the totals");
    for (size_t i = 0; i < slots.size(); ++i) {
        if (!r.slots[i]) continue;
        // The first shard to fill a slot hands its counters over. Later ones are merged by the
        // evaluator at i modulo the evaluator count, since evaluators vary fastest: with 8 of
        // them, slot 19 belongs to evaluator 3.
        if (!slots[i]) slots[i] = std::move(r.slots[i]);
        else evaluators[i % evaluators.size()]->merge(slots[i], r.slots[i]);
    }
}

void Callaudit::close() {
    if (!report.get()) return;
    const bool written = writeReport(report.get());
    // Taken at once, because abandon() may overwrite errno.
    const int writeErr = errno;
    try {
        if (!written) {
            report.abandon();
            // The handler below builds its message from errno, so a failed write without an error
            // code is given EIO.
            errno = writeErr ? writeErr : EIO;
            throw std::runtime_error("write");
        }
        report.commit();
    } catch (const std::runtime_error&) {
        throw closeFailure(name, outputPath, errno);
    }
    evalCaches.clear();
    compCaches.clear();
}

// ----- the engine

Callaudit::Engine::Engine(AlgoContext* ctx, Callaudit* algo) : Algo::Engine(ctx, algo), owner(algo) {
    for (const auto& c : algo->evalCaches) evalCaches.push_back(std::make_unique<VCFCache>(*c));
    for (const auto& c : algo->compCaches) compCaches.push_back(std::make_unique<VCFCache>(*c));
}

void Callaudit::Engine::start() {
    Algo::Engine::start();
    for (auto& c : evalCaches) c->setContig(context->shard.contig);
    for (auto& c : compCaches) c->setContig(context->shard.contig);
    processedLoci = 0;
    slots.clear();
    slots.resize(owner->slotCount);
}

void Callaudit::Engine::step(Locus from, Locus to) {
    // No reads are needed: let the read source drop everything before the window's end.
    wantedStart = to;
    // Ordered by position, with eval tracks fetched before comp tracks. Each list therefore holds
    // its eval pairs first, which evaluatePosition() relies on.
    std::map<Locus, std::vector<VariantPair>> positions;
    {
        static TimerStat* fetchTimer = getTimer("fetch");
        ScopedTimer t(fetchTimer);
        auto fetch = [&](std::vector<std::unique_ptr<VCFCache>>& caches, bool eval) {
            for (size_t k = 0; k < caches.size(); ++k) {
                events.clear();
                caches[k]->setRange(from, to);
                caches[k]->getEvents(from, to, events);
                for (const VCFCache::Event* ev : events) {
                    // A record that starts before the window belongs to the window of its start.
                    if (ev->pos < from || ev->pos >= to) continue;
                    VariantPair p;
                    if (eval) {
                        p.eval = TrackVariant::classify(ev, (int)k);
                    } else {
                        p.comp = TrackVariant::classify(ev, (int)k);
                    }
                    positions[ev->pos].push_back(p);
                }
            }
        };
        fetch(evalCaches, true);
        fetch(compCaches, false);
    }
    {
        static TimerStat* evalTimer = getTimer("eval");
        ScopedTimer t(evalTimer);
        for (auto& [pos, list] : positions) evaluatePosition(list);
    }
    // Counts the whole window, whether or not a record starts at a position, because the rates in
    // the report are per processed locus.
    processedLoci += to - from;
}

// Goes through the eval and comp tracks pair by pair. Each eval record is evaluated once per comp
// track, with its partner or with an empty comp part, and comp records that no eval record matched
// follow on their own.
void Callaudit::Engine::evaluatePosition(std::vector<VariantPair>& list) {
    size_t nEval = 0;
    while (nEval < list.size() && list[nEval].eval.record) ++nEval;
    const int evalTracks = (int)owner->evalNames.size();
    // Without comp tracks every eval record is evaluated once, in the one comp stratum "none".
    const int compTracks = std::max(1, (int)owner->compNames.size());
    for (int i = 0; i < evalTracks; ++i) {
        for (int j = 0; j < compTracks; ++j) {
            // The list is reused for every track combination, so matches from the previous one
            // must be wiped first. The empty part still carries track i, which puts the pair in
            // the right eval stratum.
            for (size_t q = nEval; q < list.size(); ++q)
                if (list[q].comp.track == j) list[q].eval = TrackVariant::classify(nullptr, i);
            for (size_t p = 0; p < nEval; ++p) {
                VariantPair& e = list[p];
                if (e.eval.track != i) continue;
                e.comp = TrackVariant::classify(nullptr, j);
                int best = 0;
                for (size_t q = nEval; q < list.size(); ++q) {
                    VariantPair& cp = list[q];
                    if (cp.comp.track != j) continue;
                    // Different types never pair, but a record with type 0 pairs with anything.
                    if (e.eval.type && cp.comp.type && e.eval.type != cp.comp.type) continue;
                    const bool exact = e.eval.type && cp.comp.type && e.eval.altLen == cp.comp.altLen &&
                                       std::memcmp(e.eval.alt, cp.comp.alt, (size_t)e.eval.altLen) == 0 &&
                                       e.eval.refLen == cp.comp.refLen &&
                                       std::memcmp(e.eval.ref, cp.comp.ref, (size_t)e.eval.refLen) == 0;
                    const int level = exact ? 2 : 1;
                    // An exact match replaces an earlier partial one; the first exact match stays.
                    if (!e.comp.record || (level == 2 && best < 2)) e.comp = cp.comp;
                    // Every compatible comp record is marked, not just the chosen one. For eval
                    // A>G against comp A>T and A>G, the eval pair takes A>G, and A>T is not
                    // evaluated alone.
                    cp.eval = e.eval;
                    best = std::max(best, level);
                }
            }
            for (size_t p = 0; p < nEval; ++p)
                if (list[p].eval.track == i) evaluate(list[p]);
            for (size_t q = nEval; q < list.size(); ++q)
                if (list[q].comp.track == j && !list[q].eval.record) evaluate(list[q]);
        }
    }
}

void Callaudit::Engine::evaluate(const VariantPair& pair) {
    const auto& strats = owner->stratifiers;
    const size_t n = strats.size();
    bits.resize(n);
    chosen.resize(n);
    for (size_t s = 0; s < n; ++s) {
        strats[s]->stratify(pair, bits[s]);
        chosen[s].clear();
        for (size_t b = 0; b < bits[s].size(); ++b)
            if (bits[s][b]) chosen[s].push_back((int)b);
        // A pair that falls in no stratum of some stratifier has no slot and is not counted.
        if (chosen[s].empty()) return;
    }
    const size_t nEvaluators = owner->evaluators.size();
    // Every tuple of set strata once, the last stratifier varying fastest.
    std::vector<size_t> at(n, 0);
    for (;;) {
        size_t combination = 0;
        // Reads the strata as digits of a mixed-radix number. With sizes 2, 1, 1, 3 and strata 1,
        // 0, 0, 2 the combination is 5, so 8 evaluators use slots 40 to 47.
        for (size_t s = 0; s < n; ++s) combination = combination * owner->strataNames[s].size() + chosen[s][at[s]];
        for (size_t k = 0; k < nEvaluators; ++k) owner->evaluators[k]->update(slots[combination * nEvaluators + k], pair);
        size_t s = n;
        while (s > 0) {
            // Advances like an odometer: a digit that runs out goes back to 0 and carries to the
            // one before it, and a carry out of the first digit ends the loop.
            --s;
            if (++at[s] < chosen[s].size()) break;
            at[s] = 0;
            if (s == 0) return;
        }
        if (n == 0) return;
    }
}

// Hands the counters over and leaves the engine without slots, so start() must run before the next
// step().
std::unique_ptr<Algo::Result> Callaudit::Engine::stop() {
    auto r = std::make_unique<Result>();
    r->processedLoci = processedLoci;
    r->slots = std::move(slots);
    slots.clear();
    processedLoci = 0;
    return r;
}

namespace {
TemplateAlgoBuilder<Callaudit> gCallaudit("Callaudit", "__INTERNAL__");
}  // namespace
