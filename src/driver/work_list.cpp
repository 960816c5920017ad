/*
 * Turns a contig list, optional intervals and optional shard loci into the regions and items that
 * a run walks. The unmapped pseudo-contig has to be appended to the contigs first, because regions
 * follow contig order and it must come last. With intervals given, it yields a region only if they
 * name it. Items are then cut from the finished regions, and the base total gathered on the way
 * decides what the closing check reports.
 */
#include "driver/work_list.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "driver/driver_options.h"

void addUnmappedContig(DriverOptions& opts, const std::vector<Algo*>& algos, std::vector<Contig>& contigs,
                       std::map<std::string, int>& contigIndex) {
    // With no algos at all this stays true, so unmapped reads are skipped.
    bool allSkip = true;
    for (Algo* a : algos) allSkip = a->skipsUnmapped() && allSkip;  // every algo is asked
    if (allSkip) opts.skipUnmapped = 1;
    if (opts.skipUnmapped) return;
    contigIndex[NO_COOR] = (int)contigs.size();
    contigs.push_back(Contig{NO_COOR, 0, 0});
}

namespace {

void appendItem(WorkList& list, const Interval& region, int regionIndex, Locus start, Locus end) {
    Shard s;
    s.contig = region.contig;
    s.start = start;
    s.end = end;
    s.regionIndex = regionIndex;
    s.shardNumber = 0;
    list.items.push_back(s);
}

}  // namespace

WorkList buildWorkList(const std::vector<Contig>& contigs,
                       const std::map<std::string, std::vector<Interval>>& intervalsByContig,
                       const std::map<std::string, std::vector<Interval>>* shardLoci) {
    WorkList list;
    if (!intervalsByContig.empty()) {
        // Entries are erased as contigs match, so whatever remains names no contig of the run.
        std::map<std::string, const std::vector<Interval>*> left;
        for (const auto& [name, ivs] : intervalsByContig) left[name] = &ivs;
        for (const Contig& c : contigs) {
            auto it = left.find(c.name);
            if (it == left.end()) continue;
            // Clipping can leave an empty region, which is kept: on a contig of length 1000,
            // 900-1200 becomes 900-1000, but 1100-1200 becomes 1100-1000.
            for (const Interval& iv : *it->second)
                list.regions.push_back(Interval{c.name, std::max(iv.start, c.start), std::min(iv.end, c.length)});
            left.erase(it);
        }
        for (const auto& entry : left) std::fprintf(stderr, "Unknown contig %s, ignored\n", entry.first.c_str());
    } else {
        for (const Contig& c : contigs) list.regions.push_back(Interval{c.name, 0, c.length});
    }
    // Items point into the regions: the vector is complete before the first item is made.

    if (!shardLoci) {
        for (size_t r = 0; r < list.regions.size(); ++r)
            appendItem(list, list.regions[r], (int)r, list.regions[r].start, list.regions[r].end);
    } else {
        static const std::vector<Interval> none;
        const std::vector<Interval>* loci = &none;
        size_t j = 0;
        const char* contig = nullptr;
        // Within a contig j only moves forward, so regions and loci must both ascend. Regions
        // 0-100 and 100-200 with locus 50-150 give items 50-100 and 100-150.
        for (size_t r = 0; r < list.regions.size(); ++r) {
            const Interval& region = list.regions[r];
            if (!contig || std::strcmp(contig, region.contig) != 0) {
                contig = region.contig;
                auto it = shardLoci->find(region.contig);
                loci = it == shardLoci->end() ? &none : &it->second;
                j = 0;
            }
            if (j >= loci->size()) continue;
            // This region ends at 0, so the overlap test below would drop it.
            if (std::strcmp(region.contig, NO_COOR) == 0) {
                const Interval& s = (*loci)[j];
                appendItem(list, region, (int)r, std::max(s.start, region.start), std::min(s.end, region.end));
                continue;
            }
            while (j < loci->size() && (*loci)[j].end <= region.start) ++j;
            if (j >= loci->size() || (*loci)[j].start >= region.end) continue;
            for (;;) {
                const Interval& s = (*loci)[j];
                appendItem(list, region, (int)r, std::max(s.start, region.start), std::min(s.end, region.end));
                if (s.end > region.end) break;  // the locus goes on into the next region
                ++j;
                if (j >= loci->size() || (*loci)[j].start >= region.end) break;
            }
        }
    }
    for (Shard& s : list.items) {
        s.region = &list.regions[s.regionIndex];
        // The guard also keeps the unsigned difference from wrapping on an empty item.
        if (s.start < s.end) list.bases += s.end - s.start;
    }
    return list;
}

bool finishWorkList(const WorkList& list, std::ostream& endText) {
    if (list.bases != 0) {
        endText << "contig: " << list.regions.size() << " intervals " << list.bases << " bases\n";
        return true;
    }
    if (list.regions.empty()) {
        std::fputs("Empty input intervals\n", stderr);
        return false;
    }
    // Regions without bases, such as unmapped reads alone, still run, just without the contig
    // line.
    return true;
}
