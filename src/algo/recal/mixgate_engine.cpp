// Mixgate's per-shard work: each input record joined to its recal values, given its FILTER and
// written to the shard's part.
#include <strings.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string_view>

#include "algo/recal/mixgate.h"
#include "algo/recal/mixtrain.h"
#include "base/err_fmt.h"
#include "base/options.h"
#include "base/temp_files.h"
#include "base/timer.h"

namespace {

// Shared by addFilter and Engine::step, so both agree on what an unfiltered record is: an empty
// field, "." or PASS in any letter case.
bool passing(const std::string& f) { return f.empty() || f == "." || strcasecmp(f.c_str(), "PASS") == 0; }

// Suffix kept at the end of a part's name, so that the part is compressed as the output is.
int suffixLength(const std::string& f) {
    // The longer suffix is tested first, because a name in ".vcf.gz" also ends in ".gz". The
    // strict size test gives 0 for a name that is nothing but the suffix.
    if (f.size() > 7 && f.compare(f.size() - 7, 7, ".vcf.gz") == 0) return 7;
    if (f.size() > 3 && f.compare(f.size() - 3, 3, ".gz") == 0) return 3;
    return 0;
}

// Appends the columns from ID on, up to the last non-empty one, each after a tab; then the line end.
void appendColumns(std::string& out, const std::vector<std::string_view>& columns) {
    // Empty columns at the end are dropped without leaving tabs, so a record with no FORMAT and no
    // samples ends after INFO. An empty column in the middle still gets its tab, which keeps the
    // later ones in place.
    size_t last = columns.size();
    while (last > 0 && columns[last - 1].empty()) --last;
    for (size_t i = 0; i < last; ++i) {
        out += '\t';
        out += columns[i];
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    out += '\n';
}

// The event's line holds CHROM and POS as two NUL-terminated strings back to back, so POS starts
// one byte past the end of CHROM.
void appendChromPos(std::string& out, const VCFCache::Event& e) {
    out += e.line;
    out += '\t';
    out += e.line + std::strlen(e.line) + 1;
}

// An INFO END read as a whole base-10 integer; -1 when it is not one.
long long endValue(const std::string& text) {
    if (text.empty()) return -1;
    char* stop = nullptr;
    // strtoll reports overflow through errno and does not reset it on success, so an old value
    // must be cleared first. The test on *stop then refuses trailing text: "120" gives 120, "120a"
    // gives -1.
    errno = 0;
    const long long v = std::strtoll(text.c_str(), &stop, 10);
    return (errno || *stop) ? -1 : v;
}

}  // namespace

// The clears let one object be parsed again. The event is kept by pointer, and format reads the
// unchanged columns through it, so the event must outlive this record's use.
void ParsedRecord::parse(const VCFCache::Event* e) {
    event = e;
    alleleClass = classifyVcfAlleles(e->REF(), e->ALT(), nullptr);
    filters.clear();
    split(e->FILTER(), ";", filters);
    info.clear();
    // "." is the empty INFO, not a key.
    if (std::strcmp(e->INFO(), ".") != 0) parseKeyValues(e->INFO(), ";", "=", info);
}

void ParsedRecord::addFilter(const std::string& name) {
    // The first entry alone decides whether the list counts as passing; if it does, the whole list
    // gives way to the new name. An empty list falls through and simply receives the name.
    if (!filters.empty() && passing(filters.front())) {
        filters.assign(1, name);
        return;
    }
    for (const std::string& f : filters)
        if (f == name) return;
    filters.push_back(name);
}

void ParsedRecord::format(std::string& out) const {
    const VCFCache::Event& e = *event;
    appendChromPos(out, e);
    std::string filter, infoText;
    if (filters.empty()) {
        filter = "PASS";
    } else {
        for (size_t i = 0; i < filters.size(); ++i) {
            if (i) filter += ';';
            filter += filters[i];
        }
    }
    for (const auto& [key, value] : info) {
        if (!infoText.empty()) infoText += ';';
        infoText += key;
        // A key with an empty value is written bare, which is how a flag such as "DB" comes out
        // again without "=".
        if (!value.empty()) {
            infoText += '=';
            infoText += value;
        }
    }
    if (infoText.empty()) infoText = ".";
    appendColumns(out, {e.ID(), e.REF(), e.ALT(), e.QUAL(), filter, infoText, e.FORMAT(), e.samples()});
}

void formatEventLine(const VCFCache::Event& e, std::string& out) {
    appendChromPos(out, e);
    appendColumns(out, {e.ID(), e.REF(), e.ALT(), e.QUAL(), e.FILTER(), e.INFO(), e.FORMAT(), e.samples()});
}

// The tranches run from lowest to highest minVQSLod, so the search goes down from the last. With
// minima -5, 0 and 3, a VQSLOD of 4 is PASS, 1 gets the second tranche's name, -2 the first's, and
// -7 the first's with "+".
std::string chooseFilter(const VqsrModel& model, double x) {
    std::string chosen;
    const auto& t = model.tranches;
    if (model.trancheMode() && !t.empty()) {
        const size_t n = t.size();
        if (x >= t[n - 1]->minVQSLod) {
            chosen = "PASS";
        } else {
            bool inBand = false;
            for (size_t j = n - 1; j-- > 0 && !inBand;)
                if (x >= t[j]->minVQSLod) {
                    chosen = t[j]->name;
                    inBand = true;
                }
            // Below the first tranche, or not a number.
            if (!inBand) chosen = t[0]->name + "+";
        }
    } else {
        chosen = x < model.vqslod_cutoff ? "LOW_VQSLOD" : "PASS";
    }
    return chosen.empty() ? "PASS" : chosen;
}

// Both containers are emptied before the reader is tested, so a model without a reader has no
// recal records to offer and apply treats its records as lacking. Must run for a window before
// apply does, since apply looks up positions in eventsByPos.
void VqsrModel::loadShard(const char* contig, Locus from, Locus to) {
    events.clear();
    eventsByPos.clear();
    if (!recalCache) return;
    recalCache->setContig(contig);
    recalCache->setRange(from, to);
    recalCache->getEvents(from, to, events);
    // A multimap keeps equal keys in insertion order, so filling it by ascending index preserves
    // file order within a position. The pairing by order in apply depends on that.
    for (uint32_t i = 0; i < events.size(); ++i) eventsByPos.emplace(events[i]->pos, i);
}

int64_t VqsrModel::apply(const std::vector<ParsedRecord*>& records) {
    int64_t unpaired = 0;
    std::vector<std::map<std::string, std::string>> rows;
    std::vector<ParsedRecord*> group;
    // Marks records already put in a group, so that the outer loop does not start a second group
    // from a record that an earlier one with the same position and END took in.
    std::vector<bool> taken(records.size(), false);
    for (size_t i = 0; i < records.size(); ++i) {
        if (taken[i]) continue;
        // The group: the records of this position and END, in file order (records of one position
        // are adjacent in a sorted file, those of another END may lie between them).
        const Locus pos = records[i]->event->pos, end = records[i]->event->end;
        group.clear();
        for (size_t j = i; j < records.size() && records[j]->event->pos == pos; ++j)
            if (!taken[j] && records[j]->event->end == end) {
                taken[j] = true;
                group.push_back(records[j]);
            }
        rows.clear();
        auto range = eventsByPos.equal_range(pos);
        for (auto it = range.first; it != range.second; ++it) {
            std::map<std::string, std::string> row;
            parseKeyValues(events[it->second]->INFO(), ";", "=", row);
            auto e = row.find("END");
            // A recal record qualifies on its INFO END, not on its alleles. One with a missing or
            // malformed END is passed over, as endValue's -1 does not match a real end.
            if (e == row.end() || endValue(e->second) != (long long)end || !row.count("VQSLOD")) continue;
            rows.push_back(std::move(row));
        }
        // Two records and two rows pair first with first and second with second. Two records and
        // one row add 2 to unpaired and change nothing, because the row's owner cannot be told.
        // With no row at all the group goes to lacking instead.
        const bool paired = rows.size() == group.size();
        if (!rows.empty() && !paired) unpaired += (int64_t)group.size();
        if (rows.empty())
            for (const ParsedRecord* r : group)
                if (!r->info.count("VQSLOD")) ++lacking;
        for (size_t k = 0; k < group.size(); ++k) {
            ParsedRecord& record = *group[k];
            if (paired) {
                // END belongs to the recal row; a record's own END stays.
                const bool ownEnd = record.info.count("END") > 0;
                // insert leaves keys the record already has untouched, so its own END survives; an
                // END that came in with the row is erased again just below.
                record.info.insert(rows[k].begin(), rows[k].end());
                if (!ownEnd) record.info.erase("END");
            }
            // Looked up for unpaired records too: a VQSLOD the record brought along is still
            // turned into a FILTER.
            auto v = record.info.find("VQSLOD");
            if (v != record.info.end()) record.addFilter(chooseFilter(*this, std::strtod(v->second.c_str(), nullptr)));
        }
    }
    return unpaired;
}

Mixgate::Result::~Result() {
    // The part is a temporary file owned by this result, so it goes away with the result, also
    // when the result is dropped without having been merged. An empty name means none was created.
    if (!part.empty()) TempFiles::remove(part);
}

Mixgate::Engine::Engine(AlgoContext* ctx, Mixgate* owner)
    : Algo::Engine(ctx, owner), owner(owner), inputCache(std::make_unique<VCFCache>(*owner->inputCache)) {
    // Engines work on their own copies because loading a window changes a model's reader, events
    // and counters. The owner's readers must be in place before this constructor copies them.
    for (const auto& m : owner->models) models.push_back(m->cloneForEngine());
}

void Mixgate::Engine::start() {
    Algo::Engine::start();
    // A fresh result per shard is needed because stop gives the previous one away. Its part must
    // be named before the shard writer can open it.
    result = std::make_unique<Result>();
    result->part = tempfile(owner->outputPath, suffixLength(owner->outputPath));
    shardWriter = owner->writer->createShardWriter();
    shardWriter->open(result->part.c_str());
    if (context->pool) shardWriter->setThreadCoop(context->pool);
    shardWriter->beginContig(context->shard.contig);
    inputCache->setContig(context->shard.contig);
}

void Mixgate::Engine::step(Locus from, Locus to) {
    // No reads are needed: let the read source drop them.
    wantedStart = to;
    static TimerStat* timer = getTimer("fetch_db");
    ScopedTimer t(timer);
    // Recal records are loaded for the same window as the input, before the apply calls below use
    // them.
    for (auto& m : models) m->loadShard(context->shard.contig, from, to);
    inputCache->setRange(from, to);
    window.clear();
    inputCache->getEvents(from, to, window);
    parsed.clear();
    parsed.reserve(window.size());
    for (const VCFCache::Event* e : window) {
        // A record belongs to the window of its first base.
        if (e->pos < from || e->pos >= to) continue;
        parsed.emplace_back();
        parsed.back().parse(e);
    }
    const std::set<std::string>& ignored = owner->settings.ignoredFilters;
    // Holds pointers into parsed, which is sound because parsed no longer grows once the loop
    // above has filled it.
    std::vector<ParsedRecord*> applies;
    // Models run in their given order on the same records. A failing FILTER set by one model
    // therefore keeps the record from the next, unless that filter's name is among the ignored
    // ones.
    for (auto& m : models) {
        applies.clear();
        for (ParsedRecord& r : parsed) {
            // var_type is a bit set: 1 takes class 1, 3 takes both. A record with a SNP and an
            // indel allele has alleleClass 3 and counts as class 2, so a SNP-only model leaves it
            // out.
            if (r.alleleClass == 0 || !(m->var_type & r.variantClass())) continue;
            bool filtered = false;
            for (const std::string& f : r.filters)
                if (!passing(f) && !ignored.count(f)) filtered = true;
            if (!filtered) applies.push_back(&r);
        }
        result->unpaired += m->apply(applies);
    }
    for (const ParsedRecord& r : parsed) {
        line.clear();
        // A record without an alternate allele has nothing to recalibrate: it is kept as read.
        if (r.alleleClass == 0) formatEventLine(*r.event, line);
        else r.format(line);
        shardWriter->out->write(line.data(), line.size());
        // The writer's cache is told the span of each line right after the line is written, so
        // both see the records in the same order.
        shardWriter->cache.add(r.event->pos, r.event->end);
    }
    // Errors are looked at once per window rather than per line; a failed write stops the run here
    // instead of leaving a short part to be merged.
    if (shardWriter->out->error())
        throw std::runtime_error(err_fmt("%s: Failed to write to file %s, %s\n", owner->name.c_str(),
                                         shardWriter->path.c_str(), shardWriter->out->strerror()));
}

std::unique_ptr<Algo::Result> Mixgate::Engine::stop() {
    inputCache->setContig(nullptr);
    for (auto& m : models) m->events.clear();
    result->missing.assign(models.size(), 0);
    for (size_t i = 0; i < models.size(); ++i) {
        // The counts move into the result and restart at zero, so an engine that goes on to
        // another shard does not report these records twice.
        result->missing[i] = models[i]->lacking;
        models[i]->lacking = 0;
    }
    // endContig fills in writerResult and has to come before the close; the merge receives it
    // together with the part.
    shardWriter->endContig(&result->writerResult);
    shardWriter->close();
    shardWriter.reset();
    return std::move(result);
}
