/*
 * Turns scored rows into truth-sensitivity cuts and carries those cuts through a comma-separated
 * text file. createTranches sorts a copy of the rows by lod, fills the metric's running values
 * once, then lets cutTranche look up one threshold per target in them. writeTranches prints the
 * cuts in ascending target order because each filter name spans from the previous target to its
 * own; readTranches parses the same eleven fields and returns them in descending order. The writer
 * that takes a path stages the text, and commits it only when the stream writer reports success.
 */
#include "algo/recal/tranche.h"

#include <strings.h>

#include <algorithm>
#include <cerrno>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "base/checked_close.h"
#include "base/err_fmt.h"
#include "base/temp_files.h"

namespace {

// The position of a name is its model code, both when variantModelName looks it up and when
// readTranches searches for it, so reordering this table would change the codes read from existing
// files.
const char* const kModelNames[] = {"NON_VARIANT", "SNP", "INDEL", "BOTH", "MNP"};

// Two rows of one target that describe the same cut (the trainer writes one per time a target is
// given) say the same thing; rows that differ would leave the threshold to the order of the lines.
bool sameCut(const Tranche& a, const Tranche& b) {
    // The filter name is left out on purpose of the comparison, as is the sensitivity column: two
    // rows of one target whose names differ still count as the same cut, and the later one is
    // dropped.
    return a.minVQSLod == b.minVQSLod && a.knownTiTv == b.knownTiTv && a.novelTiTv == b.novelTiTv &&
           a.numKnown == b.numKnown && a.numNovel == b.numNovel && a.model == b.model &&
           a.accessibleTruthSites == b.accessibleTruthSites && a.callsAtTruthSites == b.callsAtTruthSites;
}

}  // namespace

Tranche::Tranche(const std::string& name, double target, double minVQSLod, double knownTiTv, double novelTiTv,
                 int numKnown, int numNovel, int model, int accessibleTruthSites, int callsAtTruthSites)
    : name(name),
      targetTruthSensitivity(target),
      minVQSLod(minVQSLod),
      knownTiTv(knownTiTv),
      novelTiTv(novelTiTv),
      numKnown(numKnown),
      numNovel(numNovel),
      model(model),
      accessibleTruthSites(accessibleTruthSites),
      callsAtTruthSites(callsAtTruthSites) {
    // Written as a negated range test so that a NaN target, for which both comparisons are false,
    // is refused as well.
    if (!(target >= 0 && target <= 100)) {
        char buf[1024];
        std::snprintf(buf, sizeof buf, "Target false discovery rate(FDS) is unreasonable %f", target);
        throw std::invalid_argument(buf);
    }
}

const char* variantModelName(int code) { return code >= 0 && code <= 4 ? kModelNames[code] : ""; }

// Walks down from the highest lod, so `seen` counts the truth rows at or above i and one minus its
// share is what lies below. With four truth rows and nothing else the values are 0, 0.25, 0.5 and
// 0.75. They never fall as i grows, which lets cutTranche stop at the first match.
void TruthSensitivityMetric::computeRunning() {
    const size_t n = rows->size();
    running.assign(n, 0.0);
    int seen = 0;
    for (size_t i = n; i-- > 0;) {
        if (static_cast<const VariantDatum*>((*rows)[i])->truth) ++seen;
        running[i] = 1 - (double)seen / (double)truthSites;
    }
}

// Finds the lowest row whose running value reaches the threshold and takes its lod as the cut. For
// the four truth rows 0, 0.25, 0.5, 0.75 and target 75 the threshold is 0.25, so the cut is row 1
// and three of four truth sites stay. computeRunning must have run on this same sorted list before
// the call.
std::unique_ptr<Tranche> cutTranche(const std::vector<Datum*>& sorted, SelectionMetric& metric, double target,
                                    int model) {
    const double thr = metric.threshold(target);
    // The negated test treats a NaN running value as not reached, so without truth sites the
    // search runs off the end and the result is null.
    size_t i = 0;
    while (i < sorted.size() && !(metric.runningValue((int)i) >= thr)) ++i;
    if (i == sorted.size()) return nullptr;
    const double minLod = sorted[i]->lod;
    int numKnown = 0, numNovel = 0, knownTi = 0, knownTv = 0, novelTi = 0, novelTv = 0;
    int accessible = 0, calls = 0;
    // Goes over all rows rather than starting at i: accessible needs the truth rows below the cut
    // too, and rows below i whose lod equals minLod belong to the tranche.
    for (const Datum* d : sorted) {
        const auto* v = static_cast<const VariantDatum*>(d);
        if (v->truth) ++accessible;
        if (!(v->lod >= minLod)) continue;
        if (v->known) {
            ++numKnown;
            if (v->snp) ++(v->ti ? knownTi : knownTv);
        } else {
            ++numNovel;
            // No SNP test on this side: a novel non-SNP row counts as a transversion.
            ++(v->ti ? novelTi : novelTv);
        }
        if (v->truth) ++calls;
    }
    // A ratio without transversions is stored as 0, which keeps infinities and NaN out of the
    // file; readTranches would refuse them.
    const double knownTiTv = knownTv ? (double)knownTi / knownTv : 0;
    const double novelTiTv = novelTv ? (double)novelTi / novelTv : 0;
    return std::make_unique<Tranche>("anonymous", target, minLod, knownTiTv, novelTiTv, numKnown, numNovel, model,
                                     accessible, calls);
}

std::vector<std::unique_ptr<Tranche>> vqsr::createTranches(const std::vector<Datum*>& rows,
                                                           const std::vector<double>& targets, int model) {
    // Sorting a copy of the pointers leaves the caller's row order alone; the rows themselves are
    // shared and not changed.
    std::vector<Datum*> sorted(rows);
    std::stable_sort(sorted.begin(), sorted.end(), [](const Datum* a, const Datum* b) { return a->lod < b->lod; });
    int truthSites = 0;
    for (const Datum* d : sorted)
        if (static_cast<const VariantDatum*>(d)->truth) ++truthSites;
    // The metric keeps a pointer to `sorted`, so the list must be in its final order before
    // computeRunning and stay untouched until the last cut.
    TruthSensitivityMetric metric(&sorted, truthSites);
    metric.computeRunning();
    std::vector<double> ts(targets);
    std::sort(ts.begin(), ts.end());
    std::vector<std::unique_ptr<Tranche>> out;
    for (double t : ts)
        if (auto tranche = cutTranche(sorted, metric, t, model)) out.push_back(std::move(tranche));
    return out;
}

namespace {
const char* const kTrancheHeader =
    "targetTruthSensitivity,numKnown,numNovel,knownTiTv,novelTiTv,minVQSLod,filterName,model,"
    "accessibleTruthSites,callsAtTruthSites,truthSensitivity\n";
}  // namespace

bool writeTranches(const std::vector<std::unique_ptr<Tranche>>& tranches, FILE* out) {
    // Plain pointers are sorted here, so the caller keeps both ownership and its own order.
    std::vector<const Tranche*> list;
    for (const auto& t : tranches) list.push_back(t.get());
    std::stable_sort(list.begin(), list.end(), [](const Tranche* a, const Tranche* b) {
        return a->targetTruthSensitivity < b->targetTruthSensitivity;
    });
    bool ok = std::fprintf(out, "# Variant quality score tranches file\n# Version number %d\n", 5) > 0 &&
              std::fputs(kTrancheHeader, out) >= 0;
    // Lower end of the band in the filter name. SNP targets 90 and 99 give
    // VQSRTrancheSNP0.00to90.00 and then VQSRTrancheSNP90.00to99.00.
    double previous = 0;
    for (const Tranche* t : list) {
        const char* model = variantModelName(t->model & 3);
        const double sensitivity =
            t->accessibleTruthSites > 0 ? (double)t->callsAtTruthSites / t->accessibleTruthSites : 0;
        // Once a write has failed, `ok` stops the later ones from being attempted.
        ok = ok && std::fprintf(out, "%.2f,%d,%d,%.4f,%.4f,%.4f,VQSRTranche%s%.2fto%.2f,%s,%d,%d,%.4f\n",
                                t->targetTruthSensitivity, t->numKnown, t->numNovel, t->knownTiTv, t->novelTiTv,
                                t->minVQSLod, model, previous, t->targetTruthSensitivity, model,
                                t->accessibleTruthSites, t->callsAtTruthSites, sensitivity) > 0;
        previous = t->targetTruthSensitivity;
    }
    return ok && !std::ferror(out);
}

void writeTranches(const std::vector<std::unique_ptr<Tranche>>& tranches, const char* path) {
    StagedFile file;
    try {
        file.open(path);
    } catch (const std::runtime_error&) {
        throw std::invalid_argument(std::string("cannot open file ") + path + ", " + std::strerror(errno));
    }
    try {
        if (!writeTranches(tranches, file.get())) {
            // Saved first because abandon may change errno; a failure that left errno at 0 is
            // reported as EIO.
            const int err = errno ? errno : EIO;
            file.abandon();
            errno = err;
            // Caught by the handler just below, which drops this text and builds the message from
            // errno, so a failed write and a failed commit are reported the same way.
            throw std::runtime_error("write");
        }
        file.commit();
    } catch (const std::runtime_error&) {
        throw closeFailure("Mixtrain", path, errno);
    }
}

std::vector<std::unique_ptr<Tranche>> readTranches(const char* path) {
    FILE* in = std::fopen(path, "r");
    if (!in) throw std::invalid_argument(std::string("cannot open file ") + path + ", " + std::strerror(errno));
    // Releases the line buffer and the file on every way out, including the throws from refuse.
    // getline may move the buffer, so its pointer lives here and not in a separate variable.
    struct Closer {
        FILE* f;
        char* line = nullptr;
        ~Closer() {
            std::free(line);
            std::fclose(f);
        }
    } closer{in};
    size_t cap = 0;
    std::vector<std::unique_ptr<Tranche>> out;
    std::vector<long> outLines;  // the line of each row of out
    long lineNo = 0;
    // Never returns: the checks below rely on the throw to keep a bad line from being used.
    const auto refuse = [&](const std::string& why) {
        char buf[1200];
        std::snprintf(buf, sizeof buf, "Unsupported tranche file %s line %ld: %s", path, lineNo, why.c_str());
        throw std::invalid_argument(buf);
    };
    for (ssize_t n; (n = getline(&closer.line, &cap, in)) != -1;) {
        const char* line = closer.line;
        ++lineNo;
        // The file is written in whole lines: a last one without its line break was cut off.
        if (n > 0 && line[n - 1] != '\n') refuse("the file ends inside this line (truncated)");
        // Comments and the column header are skipped; an empty line is not, and is refused for its
        // missing fields.
        if (n == 0 || line[0] == '#' || std::strncmp(line, "targetTruthSensitivity", 22) == 0) continue;
        double target, knownTiTv, novelTiTv, minLod, sensitivity;
        int numKnown, numNovel, accessible, calls;
        char filter[256], model[64];
        int used = 0;
        // The widths 255 and 63 leave room for the terminating null in the two buffers. %n is not
        // counted in the result, so 11 means every field was read and `used` was set.
        const int got = std::sscanf(line, "%lf,%d,%d,%lf,%lf,%lf,%255[^,],%63[^,],%d,%d,%lf%n", &target, &numKnown,
                                    &numNovel, &knownTiTv, &novelTiTv, &minLod, filter, model, &accessible, &calls,
                                    &sensitivity, &used);
        if (got < 11) refuse("not 11 comma-separated tranche fields");
        if (line[used + std::strspn(line + used, " \t\r\n")] != '\0') refuse("text after the 11 tranche fields");
        // nan or 1e999 as a threshold would pass or fail every record without a word.
        for (double v : {target, knownTiTv, novelTiTv, minLod, sensitivity})
            if (!std::isfinite(v)) refuse("a value that is not a finite number");
        // The VQSLOD values a threshold is compared with are VCF Floats: beyond their range it
        // stands for an infinite one.
        if (std::fabs(minLod) > FLT_MAX) refuse("a minVQSLod beyond the range of VCF Float values, as VQSLOD is");
        // Only codes 1 to 3 are searched, so NON_VARIANT and MNP are refused like an unknown name;
        // letter case does not matter.
        int code = -1;
        for (int c = 1; c <= 3; ++c)
            if (strcasecmp(model, kModelNames[c]) == 0) code = c;
        if (code < 0) {
            char buf[1024];
            std::snprintf(buf, sizeof buf, "Unsupported model=%s in tranche file %s", model, path);
            throw std::invalid_argument(buf);
        }
        auto tranche = std::make_unique<Tranche>(filter, target, minLod, knownTiTv, novelTiTv, numKnown, numNovel, code,
                                                 accessible, calls);
        // Targets are compared as parsed numbers, so 99 and 99.00 are the same target.
        const auto same = std::find_if(out.begin(), out.end(),
                                       [&](const auto& t) { return t->targetTruthSensitivity == target; });
        if (same != out.end()) {
            if (sameCut(**same, *tranche)) continue;
            char why[128];
            std::snprintf(why, sizeof why, "target %.2f repeats line %ld with other values", target,
                          outLines[(size_t)(same - out.begin())]);
            refuse(why);
        }
        out.push_back(std::move(tranche));
        // Kept in step with `out`, so an index into one is valid in the other; the sort after the
        // loop ends that pairing.
        outLines.push_back(lineNo);
    }
    // getline returns -1 both at the end of the file and on a read error, and only ferror tells
    // them apart.
    if (std::ferror(in)) throw std::invalid_argument(std::string("cannot read file ") + path + ", " + std::strerror(errno));
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
        return a->targetTruthSensitivity > b->targetTruthSensitivity;
    });
    return out;
}
