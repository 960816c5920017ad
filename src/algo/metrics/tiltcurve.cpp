/*
 * Builds the accumulation levels, bins reference windows by GC percentage and gathers counts per
 * level and bin until they become table rows. buildTiltcurveLevels must run before a
 * TiltcurveMetric is constructed, because the constructor sizes stats from that list and later
 * code pairs stats[i] with levels[i]. During counting, addRead looks up each read's bin in a table
 * that the engine fills through tiltcurveWindowGc. merge adds raw counts only, so finalize has to
 * follow the last merge; the line getters then print the levels it marked.
 */
#include "algo/metrics/tiltcurve.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <stdexcept>
#include <typeinfo>

#include "readdata/bam/bam_flags.h"
#include "readdata/bam/merged_bam_header.h"
#include "readdata/reads/read.h"

namespace {

const char* orUnknown(const char* s) { return s ? s : "unknown"; }

// Appends an entry (and its unique-only twin) for every name not seen before.
void addNamedLevels(const char* level, bool twins, const std::vector<std::string>& names,
                    std::vector<TiltcurveLevel>& out) {
    std::set<std::string> seen;
    for (const std::string& n : names) {
        // Names S1, S1, S2 with twins give four entries: S1, S1 unique-only, S2, S2 unique-only.
        if (!seen.insert(n).second) continue;
        out.push_back({level, false, n});
        if (twins) out.push_back({level, true, n});
    }
}

// A row is formatted into 2048 bytes at most, as the tables have always been.
std::string formatRow(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string formatRow(const char* fmt, ...) {
    char buf[2048];
    va_list ap;
    va_start(ap, fmt);
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n < 0) return std::string();
    // vsnprintf returns the length the whole text needs, not what it wrote. For a 3000-character
    // row n is 3000, and the minimum keeps the 2047 characters before the terminator.
    return std::string(buf, std::min((size_t)n, sizeof buf - 1));
}

// The pointers are borrowed: labelsOf points into the level's value, so a Labels must not outlive
// that level or a change to its text.
struct Labels {
    const char* level;
    const char* sample;
    const char* library;
    const char* readGroup;
};

Labels labelsOf(const TiltcurveLevel& l) {
    if (l.level == "ALL_READS") return {"All Reads", "", "", ""};
    if (l.level == "SAMPLE") return {"Sample", l.value.c_str(), "", ""};
    if (l.level == "LIBRARY") return {"Library", "", l.value.c_str(), ""};
    return {"Read Group", "", "", l.value.c_str()};
}

}  // namespace

// Level building and addRead share these name functions, so the texts compare equal. A read
// without a read group becomes "unknown" and joins the level of read groups that lack the name.
std::string tiltcurveSampleName(const ReadGroupInfo* rg) { return orUnknown(rg ? rg->sample : nullptr); }
std::string tiltcurveLibraryName(const ReadGroupInfo* rg) { return orUnknown(rg ? rg->library : nullptr); }
std::string tiltcurveReadGroupName(const ReadGroupInfo* rg) {
    if (!rg) return "unknown";
    return orUnknown(rg->platformUnit ? rg->platformUnit : rg->id);
}

void buildTiltcurveLevels(const TiltcurveSettings& settings, const std::vector<ReadGroupInfo>& readGroups,
                          std::vector<TiltcurveLevel>& levels) {
    levels.clear();
    const bool twins = settings.alsoIgnoreDuplicates;
    // All Reads is added whatever accumulationLevels holds; a word there other than the three
    // tested below adds no level.
    levels.push_back({"ALL_READS", false, "All Reads"});
    if (twins) levels.push_back({"ALL_READS", true, "All Reads"});
    const auto& asked = settings.accumulationLevels;
    std::vector<std::string> names;
    if (asked.count("SAMPLE")) {
        names.clear();
        for (const auto& rg : readGroups) names.push_back(tiltcurveSampleName(&rg));
        addNamedLevels("SAMPLE", twins, names, levels);
    }
    if (asked.count("LIBRARY")) {
        names.clear();
        for (const auto& rg : readGroups) names.push_back(tiltcurveLibraryName(&rg));
        addNamedLevels("LIBRARY", twins, names, levels);
    }
    if (asked.count("READ_GROUP")) {
        names.clear();
        for (const auto& rg : readGroups) names.push_back(tiltcurveReadGroupName(&rg));
        addNamedLevels("READ_GROUP", twins, names, levels);
    }
}

int tiltcurveWindowGc(const std::string& ref, Locus refStart, Locus windowStart, Locus windowEnd,
                      TiltcurveWindowState& st) {
    auto count = [&st](char c, int by) {
        if (c == 'C' || c == 'G') st.gcCount += by;
        else if (c == 'N') st.nCount += by;
    };
    if (st.restart) {
        st.restart = false;
        st.nCount = st.gcCount = 0;
        for (Locus p = windowStart; p < windowEnd; ++p) count(ref[p - refStart], 1);
    } else {
        // Sliding by one base costs two updates: the new last base enters, and the first base of
        // the previous window leaves. That base was saved in the state, so ref need not reach back
        // to it.
        count(ref[windowEnd - 1 - refStart], 1);
        count(st.leaving, -1);
    }
    st.leaving = ref[windowStart - refStart];
    // The counts and the leaving base are already updated here, so a window without a bin does not
    // disturb the next slide.
    if (st.nCount > 4) return -1;
    // The division truncates and N bases stay in the denominator: 40 G or C and 4 N in 100 bases
    // give bin 40. The window must not be empty.
    const unsigned gc = (unsigned)st.gcCount * 100u / (unsigned)(windowEnd - windowStart);
    return (int)std::min(100u, gc);
}

int countMismatchesWithInsDel(const Read* read, const std::string& ref, Locus refStart) {
    const Locus refEnd = refStart + (Locus)ref.size();
    Read::AlignIter it;
    read->initAlignIter(it, read->start, std::min(read->end, refEnd), Read::SNP | Read::INS | Read::DEL);
    const char* bases = const_cast<Read*>(read)->getBases();
    int errors = 0;
    while (read->nextAlignBlock(it)) {
        if (it.type == Read::INS) {
            errors += it.readPos - it.readBlockStart;
        } else if (it.type == Read::DEL) {
            errors += (int)(it.refPos - it.refBlockStart);
        } else {
            // A block may begin before ref does. With refStart 100 and a block at reference 95 and
            // read offset 10, comparison starts at p = 100 and q = 15.
            for (Locus p = std::max(it.refBlockStart, refStart); p < it.refPos && p < refEnd; ++p) {
                const int32_t q = it.readBlockStart + (int32_t)(p - it.refBlockStart);
                // A cigar that covers more bases than the read stores compares no further.
                if (q < 0 || q >= read->length) break;
                char a = bases[q], b = ref[p - refStart];
                // Lowercase ASCII letters lie 32 above their capitals, so this folds case and "a"
                // matches "A". An N against another base still counts as an error.
                if (a > 'Z') a = (char)(a - 32);
                if (b > 'Z') b = (char)(b - 32);
                if (a != b) ++errors;
            }
        }
    }
    return errors;
}

// ----- metric

TiltcurveMetric::TiltcurveMetric(const TiltcurveSettings* s) : settings(s) {
    const size_t n = s->levels ? s->levels->size() : 0;
    stats.resize(n);
    finalized.assign(n, 0);
}

void TiltcurveMetric::handleRead(const BAMRead*, const std::string&, Locus) {
    throw std::runtime_error("Not support handleRead in TiltcurveMetric");
}

void TiltcurveMetric::addRead(const Read* read, const std::string& ref, Locus refStart,
                              const std::vector<int>& gcTable, Locus tableStart) {
    const auto& levels = *settings->levels;
    const ReadGroupInfo* rg = read->readGroup;
    // The names are made only when a level needs them.
    std::string sample, library, group;
    bool named = false;
    // -1 means not counted yet. The error count is the same for every level, so it is made at most
    // once, and only if some level finds a GC bin.
    int errors = -1;
    for (size_t i = 0; i < levels.size(); ++i) {
        const TiltcurveLevel& l = levels[i];
        if (l.level != "ALL_READS") {
            if (!named) {
                sample = tiltcurveSampleName(rg);
                library = tiltcurveLibraryName(rg);
                group = tiltcurveReadGroupName(rg);
                named = true;
            }
            const std::string& v = l.level == "SAMPLE" ? sample : l.level == "LIBRARY" ? library : group;
            if (v != l.value) continue;
        }
        if (l.uniqueOnly && (read->flag & BAM_FDUP)) continue;
        if (read->length == 0) continue;
        TiltcurveLevelStats& s = stats[i];
        // Counts unpaired reads and first reads of a pair, so a pair is one cluster. Flag 99 masks
        // to 65 and counts; flag 147 masks to 1 and does not. Unmapped reads are still included,
        // as their test comes next.
        if ((read->flag & (BAM_FPAIRED | BAM_FREAD1)) != BAM_FPAIRED) ++s.totalClusters;
        if (read->flag & BAM_FUNMAP) continue;
        const int64_t p = tiltcurveReadPosition(read, settings->windowSize);
        // Counted before the position and bin tests, so alignedReads can exceed the sum of
        // readStarts over the bins.
        ++s.alignedReads;
        // A reverse read ending at 80 with a window of 100 gives -20. Position 0 is dropped too,
        // matching the engine, which does not count the window at 0.
        if (p <= 0) continue;
        // A position outside the table (a one-base read ending at the batch end) or whose window
        // was never computed (near the contig end) has no GC bin.
        if (p < (int64_t)tableStart || p - (int64_t)tableStart >= (int64_t)gcTable.size()) continue;
        const int g = gcTable[(size_t)(p - (int64_t)tableStart)];
        if (g < 0) continue;
        if (errors < 0) errors = countMismatchesWithInsDel(read, ref, refStart);
        s.bases[g] += read->length;
        s.readStarts[g] += 1;
        s.errors[g] += errors;
    }
}

void TiltcurveMetric::merge(const ReadMetrics& other_) {
    const auto& o = dynamic_cast<const TiltcurveMetric&>(other_);
    // Only the sizes are compared. Stats are added by index, so both metrics must be built from
    // the same levels in the same order.
    if (o.stats.size() != stats.size()) throw std::runtime_error("Tiltcurve: level lists do not match");
    for (size_t i = 0; i < stats.size(); ++i) {
        TiltcurveLevelStats& a = stats[i];
        const TiltcurveLevelStats& b = o.stats[i];
        for (int g = 0; g < kTiltcurveBins; ++g) {
            a.windows[g] += b.windows[g];
            a.readStarts[g] += b.readStarts[g];
            a.bases[g] += b.bases[g];
            a.errors[g] += b.errors[g];
        }
        a.totalClusters += b.totalClusters;
        a.alignedReads += b.alignedReads;
    }
}

void TiltcurveMetric::reset() {
    for (auto& s : stats) {
        for (int g = 0; g < kTiltcurveBins; ++g) s.windows[g] = s.readStarts[g] = s.bases[g] = s.errors[g] = 0;
        s.totalClusters = s.alignedReads = 0;
    }
}

int TiltcurveMetric::finalizeLevel(TiltcurveLevelStats& s) {
    // Existing rows mean the level is done, so a second call leaves the results as they are.
    if (!s.rows.empty()) return -1;
    int64_t sw = 0, sr = 0;
    for (int g = 0; g < kTiltcurveBins; ++g) {
        sw += s.windows[g];
        sr += s.readStarts[g];
    }
    // Without read starts the mean would be 0 and the normalized values would divide by it; the
    // level stays out of both tables.
    if (sr == 0) return 0;
    const double mean = (double)sr / (double)sw;
    for (int g = 0; g < kTiltcurveBins; ++g) {
        // A bin without windows gets no row, since its coverage would divide by zero.
        if (s.windows[g] == 0) continue;
        TiltcurveGcRow r;
        r.gc = g;
        r.windows = s.windows[g];
        r.readStarts = s.readStarts[g];
        // Phred scale: 1 error in 1000 bases gives 30. The logarithm has no value for zero errors,
        // so such a bin keeps 0.
        if (s.errors[g] > 0) {
            const double rate = std::max((double)s.errors[g] / (double)s.bases[g], 1e-20);
            r.meanBaseQuality = (int)std::round(-10.0 * std::log10(rate));
        }
        // With a mean of 0.5 starts per window, a bin with 10 windows and 8 starts gets 0.8 / 0.5
        // = 1.6, and an error bar of sqrt(8) / 10 / 0.5, about 0.57.
        r.normalizedCoverage = ((double)r.readStarts / (double)r.windows) / mean;
        r.errorBarWidth = std::sqrt((double)r.readStarts) / (double)r.windows / mean;
        s.rows.push_back(r);
    }
    s.atDropout = s.gcDropout = 0;
    for (const TiltcurveGcRow& r : s.rows) {
        // A bin with 5% of the windows but 3% of the read starts adds 2 to the dropout. Bins with
        // a surplus add nothing, and bin 50 counts on both sides.
        const double d = ((double)r.windows / (double)sw - (double)r.readStarts / (double)sr) * 100.0;
        if (d > 0) {
            if (r.gc <= 50) s.atDropout += d;
            if (r.gc >= 50) s.gcDropout += d;
        }
    }
    static const int kRanges[5][2] = {{0, 19}, {20, 39}, {40, 59}, {60, 79}, {80, 100}};
    for (int k = 0; k < 5; ++k) {
        double wr = 0, rr = 0;
        for (int g = kRanges[k][0]; g <= kRanges[k][1]; ++g) {
            if (s.windows[g] == 0) continue;
            wr += (double)s.windows[g];
            rr += (double)s.readStarts[g];
        }
        // Pools the range before dividing, so bins weigh by their windows: 400 windows and 300
        // starts at a mean of 0.5 give 300 / 200 = 1.5.
        s.gcNc[k] = wr != 0 ? rr / (wr * mean) : 0;
    }
    return 1;
}

void TiltcurveMetric::finalize() {
    for (size_t i = 0; i < stats.size(); ++i)
        if (finalizeLevel(stats[i]) == 1) finalized[i] = 1;
}

void TiltcurveMetric::getTitles(std::vector<std::string>& titles) {
    titles.assign(1,
                  "ACCUMULATION_LEVEL\tREADS_USED\tGC\tWINDOWS\tREAD_STARTS\tMEAN_BASE_QUALITY\tNORMALIZED_COVERAGE\t"
                  "ERROR_BAR_WIDTH\tSAMPLE\tLIBRARY\tREAD_GROUP\t");
}

void TiltcurveMetric::getLines(std::vector<std::vector<std::string>>& lines) {
    lines.resize(1);
    const auto& levels = *settings->levels;
    for (size_t i = 0; i < stats.size(); ++i) {
        if (!finalized[i]) continue;
        const Labels lb = labelsOf(levels[i]);
        const char* used = levels[i].uniqueOnly ? "UNIQUE" : "ALL";
        for (const TiltcurveGcRow& r : stats[i].rows)
            lines[0].push_back(formatRow("%s\t%s\t%d\t%ld\t%ld\t%d\t%lf\t%lf\t%s\t%s\t%s\t", lb.level, used, r.gc,
                                         (long)r.windows, (long)r.readStarts, r.meanBaseQuality, r.normalizedCoverage,
                                         r.errorBarWidth, lb.sample, lb.library, lb.readGroup));
    }
}

void TiltcurveMetric::getSummaryTitles(std::string& title) const {
    // The column order must match the format string in getSummaryLines; titles and rows both end
    // with a tab.
    title =
        "ACCUMULATION_LEVEL\tREADS_USED\tWINDOW_SIZE\tTOTAL_CLUSTERS\tALIGNED_READS\tAT_DROPOUT\tGC_DROPOUT\t"
        "GC_NC_0_19\tGC_NC_20_39\tGC_NC_40_59\tGC_NC_60_79\tGC_NC_80_100\tSAMPLE\tLIBRARY\tREAD_GROUP\t";
}

void TiltcurveMetric::getSummaryLines(std::vector<std::string>& lines) const {
    lines.clear();
    const auto& levels = *settings->levels;
    for (size_t i = 0; i < stats.size(); ++i) {
        if (!finalized[i]) continue;
        const TiltcurveLevelStats& s = stats[i];
        const Labels lb = labelsOf(levels[i]);
        lines.push_back(formatRow("%s\t%s\t%d\t%ld\t%ld\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%lf\t%s\t%s\t%s\t", lb.level,
                                  levels[i].uniqueOnly ? "UNIQUE" : "ALL", settings->windowSize,
                                  (long)s.totalClusters, (long)s.alignedReads, s.atDropout, s.gcDropout, s.gcNc[0],
                                  s.gcNc[1], s.gcNc[2], s.gcNc[3], s.gcNc[4], lb.sample, lb.library, lb.readGroup));
    }
}
