/*
 * Keeps the process-wide debug settings and writes the assembly listings. parseDebugLoci fills one
 * shared list of loci with a single level, and debugLevelFor checks a range against it. The print
 * functions take no lock themselves, so callers that want a region's lines kept together must hold
 * weftcallDebugMutex around them.
 */
#include "algo/vcall/caller_debug.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <string>
#include <string_view>
#include <vector>

#include "algo/assembler/feature_graph_assembler.h"
#include "algo/assembler/haplotype.h"
#include "algo/assembler/local_assembler.h"
#include "algo/assembler/read_sequence_list.h"
#include "base/logger.h"
#include "base/options.h"
#include "base/timer.h"

namespace {

struct DebugLoci {
    // A deque does not move its elements when it grows; in a vector, a short string's characters
    // would move with it and leave the contig pointers dangling.
    std::deque<std::string> texts;  // the loci's contig names point into these
    std::vector<Interval> loci;
    int level = 0;
};
DebugLoci& debugLoci() {
    static DebugLoci d;
    return d;
}

}  // namespace

Logger& weftcallLogger() {
    static Logger l("Weftcall");
    return l;
}

std::mutex& weftcallDebugMutex() {
    static std::mutex m;
    return m;
}

// Replaces the earlier settings without a lock, so it must not run while other threads call
// debugLevelFor. "chr1:100-200,*#3" gives two loci and level 3; without '#' the level is 1. Items
// that do not parse are dropped silently.
void parseDebugLoci(const char* text) {
    DebugLoci& d = debugLoci();
    d.texts.clear();
    d.loci.clear();
    d.level = 1;
    std::string list = text;
    const size_t hash = list.find('#');
    if (hash != std::string::npos) {
        d.level = (int)std::strtol(list.c_str() + hash + 1, nullptr, 10);
        list.resize(hash);
    }
    std::vector<std::string> items;
    split(list.c_str(), ",", items);
    for (const std::string& item : items) {
        if (item.empty()) continue;
        std::string& t = d.texts.emplace_back(item);
        Interval iv{nullptr, 0, 0};
        if (parseLocus(iv, t.data())) d.loci.push_back(iv);
    }
}

int debugLevelFor(const Interval& range) {
    const DebugLoci& d = debugLoci();
    for (const Interval& l : d.loci) {
        if (std::strcmp(l.contig, "*") == 0) return d.level;
        // Both intervals are half-open, so a locus ending at 200 does not touch a range starting
        // at 200.
        if (range.contig && std::strcmp(l.contig, range.contig) == 0 && l.start < range.end && range.start < l.end)
            return d.level;
    }
    return 0;
}

// The debug listing of which sequences each haplotype contains, and the haplotypes ranked by
// the sequences they explain.
void printHapCover(FILE* f, const GRAPH::ReadSequenceList& list, const AssemblyResultSet& result) {
    fputs("read clips matching haps:\n", f);
    int unmatched = 0;
    for (const GRAPH::ReadSequence& s : list.sequences) {
        // A stop before start is clamped to an empty sequence, which is then found at offset 0 of
        // each haplotype.
        const std::string_view seq(s.bases + s.start, (size_t)std::max(0, s.stop - s.start));
        fprintf(f, "%s:%d-%d:%d:%.*s:%c", s.name ? s.name : "", s.start, s.stop, s.count, (int)seq.size(), seq.data(),
                s.isRef ? 'r' : '-');
        bool found = false;
        for (size_t h = 0; h < result.haplotypes.size(); ++h) {
            const size_t at = std::string_view(result.haplotypes[h]->bases, (size_t)result.haplotypes[h]->len).find(seq);
            if (at == std::string_view::npos) continue;
            found = true;
            fprintf(f, " (%d,%d)", (int)h, (int)at);
        }
        // Counts list entries, not reads: an entry with a count of 5 adds 1.
        unmatched += !found;
        fputc('\n', f);
    }
    fprintf(f, "Total %d unmatched reads\n", unmatched);
    if (result.haplotypes.empty() || !result.refHaplotype) return;
    static TimerStat* t = getTimer("assemble_evaluateHaps");
    ScopedTimer st(t);
    std::vector<const char*> texts;
    // Filled in the order of result.haplotypes, because hapIndex is used below to index that
    // vector.
    for (const auto& h : result.haplotypes) texts.push_back(h->bases);
    std::vector<AssemblerBase::HapCoverInfo> ranked;
    AssemblerBase::evaluateHaps(list, texts, ranked);
    fputs("p_cover\tp_distinct\to_distinct\to_cover\n", f);
    for (const auto& c : ranked) {
        fprintf(f, "%d\t%d\t%d\t%d\t", c.p_cover, c.p_distinct, c.o_distinct, c.o_cover);
        result.haplotypes[(size_t)c.hapIndex]->print(f, *result.refHaplotype, true);
        fputc('\n', f);
    }
}

void printAssembledHaplotypes(FILE* f, const AssemblyResultSet& result) {
    std::fprintf(f, "haplotype after assembleReads:%lu\n", (unsigned long)result.haplotypes.size());
    // Sorting a list of pointers leaves the result's own order alone, so the numbers printed here
    // need not match the haplotype indexes in printHapCover. A non-empty result must have a
    // reference haplotype.
    std::vector<const Haplotype*> ordered;
    for (const auto& h : result.haplotypes) ordered.push_back(h.get());
    orderFeatureHaplotypes(ordered, result.refHaplotype);
    for (size_t i = 0; i < ordered.size(); ++i) {
        std::fprintf(f, "%d : ", (int)i);
        ordered[i]->print(f, *result.refHaplotype, true);
        std::fputc('\n', f);
    }
}
