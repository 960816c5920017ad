/*
 * Turns coverage counts into tab-separated tables, one staged file per partition, published once
 * its rows are complete. The run-level writers only read finished totals. The interval side keeps
 * one pending interval: results for the same region are merged into it, and a different region or
 * a call to finish closes it. Closing folds it into the run, adds its group medians to the rank
 * histograms, writes its summary row unless that is switched off, and passes its counts on to the
 * genes. The caller must therefore call finish before publishing or writing tables that should
 * include the last interval.
 */
#include "algo/metrics/depthsurvey_tables.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"
#include "readdata/reference/ref_gene.h"

namespace depthsurvey {

// The writers below pass their suffixes as literals, so a suffix has to be changed both here and
// there.
const char* const kTableSuffixes[7] = {"summary",          "statistics",       "cumulative_coverage_counts",
                                       "cumulative_coverage_proportions", "interval_summary",
                                       "interval_statistics", "gene_summary"};

std::string tableFileName(const std::string& outputPath, int mask, const char* suffix) {
    return outputPath + "." + partitionName(mask) + "_" + suffix;
}

namespace {

std::unique_ptr<StagedFile> openTable(const TableSettings& s, const std::string& path) {
    auto f = std::make_unique<StagedFile>();
    try {
        f->open(path);
    } catch (const std::runtime_error&) {
        // Rethrown as invalid_argument, with the algo name in front and the system's reason from
        // errno behind the path.
        throw std::invalid_argument(s.name + ": cannot open file " + path + ", " + std::strerror(errno));
    }
    return f;
}

// Publishes a finished table; a failed write, close or rename is an error naming the file.
void closeTable(StagedFile& f) {
    const std::string path = f.path();
    checkedCommit(f, "", path);
}

// One table per partition of a map: opened, filled and published before the next.
template <class Map>
void eachPartition(const TableSettings& s, const Map& byMask, const char* suffix,
                   const std::function<void(FILE*, int, const typename Map::mapped_type&)>& write) {
    for (const auto& [mask, value] : byMask) {
        auto f = openTable(s, tableFileName(s.outputPath, mask, suffix));
        write(f->get(), mask, value);
        closeTable(*f);
    }
}

// "\t<label>_total_cvg ... \t<label>_%_above_<t>" for every group.
void groupColumns(FILE* f, const TableSettings& s, const GroupMap& groups) {
    // Groups go in key order, as they do in the rows. Names and values line up only while every
    // row of the file has the same groups as the map that made this header.
    for (const auto& [key, g] : groups) {
        (void)g;
        const std::string l = groupLabel(key, *s.attrs);
        const char* c = l.c_str();
        std::fprintf(f, "\t%s_total_cvg\t%s_mean_cvg\t%s_granular_Q1\t%s_granular_median\t%s_granular_Q3", c, c, c, c, c);
        for (int t : s.covThresholds) std::fprintf(f, "\t%s_%%_above_%d", c, t);
    }
    std::fputc('\n', f);
}

void quartilesAndPercents(FILE* f, const TableSettings& s, const GroupStats& g) {
    std::fprintf(f, "\t%s\t%s\t%s", granularQuartile(g, 0.25).c_str(), granularQuartile(g, 0.5).c_str(),
                 granularQuartile(g, 0.75).c_str());
    for (int t : s.covThresholds) std::fprintf(f, "\t%.1f", percentAtLeast(g, t));
}

// Rows "<prefix><k>" of the cumulative counts of each rank, under "\t<head><edge>" columns.
void rankTable(FILE* f, const std::vector<RankCounts>& ranks, const char* head, const char* rowFormat) {
    // The first rank supplies the edges for all rows, so the ranks of one partition must share
    // their bins. Without ranks the header is an empty line.
    if (!ranks.empty() && ranks[0].bins)
        for (size_t i = 0; i < ranks[0].counts.size(); ++i) std::fprintf(f, "\t%s%d", head, ranks[0].bins->edge(i));
    std::fputc('\n', f);
    for (size_t k = 1; k <= ranks.size(); ++k) {
        // rowFormat must hold exactly one %lu, which receives the rank counted from 1; row 1 comes
        // from ranks[0], the largest values.
        std::fprintf(f, rowFormat, (unsigned long)k);
        for (int64_t v : cumulative(ranks[k - 1].counts)) std::fprintf(f, "\t%ld", (long)v);
        std::fputc('\n', f);
    }
}

}  // namespace

void writeSummary(const TableSettings& s, const CoverageStats& run) {
    if (s.omitSampleStat) return;
    eachPartition<std::map<int, GroupMap>>(s, run.groups, "summary", [&](FILE* f, int, const GroupMap& groups) {
        std::fputs("sample_id\ttotal\tmean\tgranular_Q1\tgranular_median\tgranular_Q3", f);
        for (int t : s.covThresholds) std::fprintf(f, "\t%%_bases_above_%d", t);
        std::fputc('\n', f);
        for (const auto& [key, g] : groups) {
            // Every group is averaged over the run's loci, while its quartiles and percentages
            // come from its own histogram.
            std::fprintf(f, "%s\t%ld\t%.2f", groupLabel(key, *s.attrs).c_str(), (long)g.total, meanOf(g.total, run.loci));
            quartilesAndPercents(f, s, g);
            std::fputc('\n', f);
        }
        // Uses the run's own total over all read groups rather than a sum of the rows above.
        std::fprintf(f, "%s\t%ld\t%.2f\tN/A\tN/A\tN/A\n", "Total", (long)run.total,
                     (double)run.total / (double)run.loci + 1e-12);
    });
}

void writeStatistics(const TableSettings& s, const CoverageStats& run) {
    if (s.omitSampleStat) return;
    eachPartition<std::map<int, GroupMap>>(s, run.groups, "statistics", [&](FILE* f, int, const GroupMap& groups) {
        std::fputs("Source_of_reads", f);
        if (!groups.empty()) {
            const GroupStats& first = groups.begin()->second;
            // The histogram stays empty until the first locus; the header then ends after its
            // first word and the rows hold labels only.
            const size_t n = first.histogram.size();
            if (n > 0 && first.bins) {
                // n bins give n - 1 half-open columns and one open-ended column. Edges 0, 1, 2
                // print from_0_to_1), from_1_to_2) and from_2_to_inf.
                for (size_t j = 1; j < n; ++j)
                    std::fprintf(f, "\tfrom_%d_to_%d)", first.bins->edge(j - 1), first.bins->edge(j));
                std::fprintf(f, "\tfrom_%d_to_inf", first.bins->edge(n - 1));
            }
        }
        std::fputc('\n', f);
        for (const auto& [key, g] : groups) {
            std::fprintf(f, "sample_%s", groupLabel(key, *s.attrs).c_str());
            for (int64_t v : g.histogram) std::fprintf(f, "\t%ld", (long)v);
            std::fputc('\n', f);
        }
    });
}

void writeCumulative(const TableSettings& s, const CoverageStats& run) {
    if (s.omitLocusStat) return;
    eachPartition<std::map<int, std::vector<RankCounts>>>(
        s, run.ranks, "cumulative_coverage_counts",
        [&](FILE* f, int, const std::vector<RankCounts>& ranks) { rankTable(f, ranks, "gte_", "NSamples_%lu"); });
    eachPartition<std::map<int, GroupMap>>(
        s, run.groups, "cumulative_coverage_proportions", [&](FILE* f, int, const GroupMap& groups) {
            if (!groups.empty()) {
                const GroupStats& first = groups.begin()->second;
                if (first.bins)
                    for (size_t i = 0; i < first.histogram.size(); ++i) std::fprintf(f, "\tgte_%d", first.bins->edge(i));
            }
            std::fputc('\n', f);
            for (const auto& [key, g] : groups) {
                std::fputs(groupLabel(key, *s.attrs).c_str(), f);
                const std::vector<int64_t> c = cumulative(g.histogram);
                // c[0] is the sum of all bins, so each value is the share of loci at or above that
                // edge: counts 2, 3, 5 accumulate to 10, 8, 5 and print 1.00, 0.80, 0.50. An empty
                // histogram never reaches the division.
                for (size_t i = 0; i < c.size(); ++i) std::fprintf(f, "\t%.2f", (double)c[i] / (double)c[0]);
                std::fputc('\n', f);
            }
        });
}

// ----- intervals and genes

IntervalTables::IntervalTables(const TableSettings* settings, const RefSeqTable* geneList,
                               const std::vector<PartitionLayout>& layouts)
    : settings(settings), geneList(geneList) {
    if (!geneList) return;
    // Entry 0 collects intervals that match no gene, so the gene with index i lives at i + 1;
    // finishInterval relies on the same shift.
    geneEntries.resize(geneList->genesByIndex().size() + 1);
    geneEntries[0].name = "UNKNOWN";
    for (size_t i = 0; i < geneList->genesByIndex().size(); ++i) geneEntries[i + 1].name = geneList->genesByIndex()[i]->name;
    for (GeneCoverage& gene : geneEntries)
        for (const PartitionLayout& l : layouts) {
            GroupMap& groups = gene.stats.groups[l.mask];
            // Creating the groups up front gives each gene a full row even when no interval
            // reaches it. A key copies only a pointer to its attributes, which must outlive these
            // entries.
            for (const GroupKey& key : l.groups) groups.try_emplace(key);
        }
}

// Defined here because the header only declares StagedFile, and destroying the unique_ptr members
// needs the complete type.
IntervalTables::~IntervalTables() = default;

bool IntervalTables::Region::operator==(const Interval& i) const {
    if (start != i.start || end != i.end) return false;
    // A missing contig equals only another missing one; otherwise the names are compared by text,
    // not by pointer.
    if (!hasContig || !i.contig) return hasContig == (i.contig != nullptr);
    return contig == i.contig;
}

void IntervalTables::add(const Interval& region, CoverageStats&& stats, CoverageStats& run) {
    // Copies the contig text, because the region is kept after the caller's Interval may be gone.
    auto copyOf = [](const Interval& i) {
        Region r;
        r.hasContig = i.contig != nullptr;
        if (i.contig) r.contig = i.contig;
        r.start = i.start;
        r.end = i.end;
        return r;
    };
    if (!currentInterval) currentInterval = copyOf(region);
    // Equal regions arriving in a row count as one interval, which is how the shards cut from it
    // come together.
    if (*currentInterval == region) {
        intervalStats.merge(stats);
        return;
    }
    // Must come before the move below, since finish still reads intervalStats and then clears it.
    finish(run);
    intervalStats = std::move(stats);
    currentInterval = copyOf(region);
}

void IntervalTables::finish(CoverageStats& run) {
    // With nothing pending this does nothing, so a repeated call adds nothing twice.
    if (!currentInterval) return;
    run.merge(intervalStats);
    const Region& r = *currentInterval;
    // The Interval borrows the contig text of currentInterval, so the reset has to wait until this
    // call returns.
    finishInterval(Interval{r.hasContig ? r.contig.c_str() : nullptr, r.start, r.end}, intervalStats);
    intervalStats.clear();
    currentInterval.reset();
}

void IntervalTables::finishInterval(const Interval& interval, const CoverageStats& stats) {
    const DepthBins* bins = settings->bins;
    for (const auto& [mask, groups] : stats.groups) {
        std::vector<RankCounts>& ranks = intervalRanks[mask];
        if (ranks.empty()) ranks.assign(groups.size(), RankCounts{std::vector<int64_t>(bins->size(), 0), 0, bins});
        std::vector<int32_t> medians;
        for (const auto& [key, g] : groups) medians.push_back(intervalMedian(g));
        std::sort(medians.begin(), medians.end(), std::greater<int32_t>());
        // A later interval may bring more groups than the first; resizing keeps the counts
        // gathered so far.
        if (ranks.size() < medians.size())
            ranks.resize(medians.size(), RankCounts{std::vector<int64_t>(bins->size(), 0), 0, bins});
        for (size_t k = 0; k < medians.size(); ++k) {
            // Medians 10, 30, 20 are sorted to 30, 20, 10 and counted in ranks 0, 1 and 2. Once
            // accumulated, the At_least_2_samples row counts this interval in each column up to
            // the bin of 20.
            ++ranks[k].counts[(size_t)bins->binOf(medians[k])];
            ++ranks[k].total;
        }
        // Skips only the row of this partition; the gene part after the loop still has to run.
        if (settings->omitIntervalStat) continue;
        auto& slot = intervalSummaryFiles[mask];
        // Opened by the first interval and kept open, as later intervals append their rows to it.
        if (!slot) {
            slot = openTable(*settings, tableFileName(settings->outputPath, mask, "interval_summary"));
            std::fputs("Target\ttotal_coverage\taverage_coverage", slot->get());
            groupColumns(slot->get(), *settings, groups);
        }
        FILE* f = slot->get();
        // Turns a zero-based start with an exclusive end into one-based inclusive positions: 99
        // and 200 print as 100-200.
        std::fprintf(f, "%s:%u-%u\t%ld\t%.2f", interval.contig ? interval.contig : "", interval.start + 1, interval.end,
                     (long)stats.total, (double)stats.total / (double)stats.loci + 1e-12);
        for (const auto& [key, g] : groups) {
            std::fprintf(f, "\t%ld\t%.2f", (long)g.total, meanOf(g.total, stats.loci));
            quartilesAndPercents(f, *settings, g);
        }
        std::fputc('\n', f);
    }
    if (!geneList) return;
    std::vector<const RefSeqGene*> found;
    if (interval.contig && geneList->findGenes(interval.contig, (int)interval.start, (int)interval.end, found,
                                               settings->overlappingTranscriptCountMultiple)) {
        // Each gene found receives the statistics of the whole interval, so an interval that hits
        // two genes counts in both.
        for (const RefSeqGene* g : found) geneEntries[(size_t)g->index + 1].stats.merge(stats);
    } else {
        geneEntries[0].stats.merge(stats);
    }
}

void IntervalTables::closeSummaryFiles() {
    for (auto& [mask, f] : intervalSummaryFiles) closeTable(*f);
    // A row finished after this would start a new file under the same name, so call it after the
    // last finish.
    intervalSummaryFiles.clear();
}

void IntervalTables::writeIntervalStatistics() {
    if (settings->omitIntervalStat) return;
    eachPartition<std::map<int, std::vector<RankCounts>>>(
        *settings, intervalRanks, "interval_statistics",
        [&](FILE* f, int, const std::vector<RankCounts>& ranks) { rankTable(f, ranks, "depth>=", "At_least_%lu_samples"); });
}

void IntervalTables::writeGeneSummary() {
    if (!geneList) return;
    // Genes form the outer loop, so the files of all partitions stay open together and are
    // published only after the last gene.
    std::map<int, std::unique_ptr<StagedFile>> files;
    for (const GeneCoverage& gene : geneEntries) {
        const CoverageStats& st = gene.stats;
        for (const auto& [mask, groups] : st.groups) {
            auto& slot = files[mask];
            if (!slot) {
                slot = openTable(*settings, tableFileName(settings->outputPath, mask, "gene_summary"));
                std::fputs("Gene\ttotal_coverage\taverage_coverage", slot->get());
                // The first entry, UNKNOWN, makes the header; it already has every group from the
                // constructor.
                groupColumns(slot->get(), *settings, groups);
            }
            FILE* f = slot->get();
            std::fprintf(f, "%s\t%ld\t%.2f", gene.name.c_str(), (long)st.total, meanOf(st.total, st.loci));
            for (const auto& [key, g] : groups) {
                // Divides by the loci this group counted itself, whereas the interval rows divide
                // by the loci of the interval.
                std::fprintf(f, "\t%ld\t%.2f", (long)g.total, meanOf(g.total, g.count));
                quartilesAndPercents(f, *settings, g);
            }
            std::fputc('\n', f);
        }
    }
    for (auto& [mask, f] : files) closeTable(*f);
}

}  // namespace depthsurvey
