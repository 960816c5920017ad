/*
 * Turns a region's read-by-haplotype likelihoods into summary counts and an entropy, and carries
 * them as text lines from per-shard parts into one final file. A part is opened, written to and
 * finished by its engine. Its path then goes to the algo, which copies its bytes behind the header
 * already in the output, so the order of the appendPart calls is the order of the lines.
 */
#include "algo/zadu/tn_area_file.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <stdexcept>

#include "algo/zadu/tn_region_data.h"
#include "algo/zadu/tn_scan.h"
#include "base/checked_close.h"
#include "base/err_fmt.h"

// L is read row by row, w values per read, and row r goes with clips[r] and clipstatus[r], so the
// three must be in the same read order. phaseSpan is left as it came, for the caller to fill.
bool calcAreaInfo(const std::vector<int>& columns, const std::vector<double>& L, const std::vector<ReadClip>& clips,
                  const std::vector<int>& clipstatus, int tumorIndex, bool countTumor, bool countOther,
                  TnAreaInfo& info) {
    const size_t w = columns.size();
    if (w == 0) return false;
    std::vector<int> counts(w, 0);
    int total = 0, good = 0;
    // Stops at the shortest input and ignores an incomplete last row: with w = 3 and 8 values in
    // L, two reads are looked at.
    for (size_t r = 0; r < clips.size() && (r + 1) * w <= L.size() && r < clipstatus.size(); ++r) {
        if (!(isTumorRead(clips[r].read, tumorIndex) ? countTumor : countOther)) continue;
        const double* row = L.data() + r * w;
        // Skipped before total is raised, so such a read is neither good nor poor and does not
        // dilute the ratios.
        if (std::isnan(row[0])) continue;
        ++total;
        if (!(clipstatus[r] & CLIP_PASS_ERROR_FILTER)) continue;
        ++good;
        int best = -1;
        for (int h : columns) {
            // An index of w or more would read into the next read's row.
            if (h < 0 || (size_t)h >= w) continue;
            // The margin lets near-ties go to the column listed first: with columns 0, 1 and
            // values -5.0000005, -5.0 the gain is 5e-7, so haplotype 0 keeps the read.
            if (best < 0 || row[h] > row[best] + 1e-6) best = h;
        }
        if (best >= 0) ++counts[(size_t)best];
    }
    if (total == 0) return false;
    info.totReadCnt = total;
    info.poorReadCnt = total - good;
    info.hapCnt = (int)w;
    // Shares are taken of total, not of good, so that with the poor reads they add up to 1. For
    // counts 2 and 1 plus one poor read, total is 4 and the sum is 0.5 ln 2 + 0.25 ln 4 + 0.25 ln
    // 4, about 1.04.
    double entropy = 0;
    for (int c : counts)
        if (c > 0) {
            const double p = (double)c / total;
            entropy -= p * std::log(p);
        }
    // Every poor read counts as a class of its own.
    if (info.poorReadCnt > 0) entropy += (double)info.poorReadCnt / total * std::log((double)total);
    info.entropy = entropy;
    if (w > 2) {
        // Moves the two largest counts to the front, so counts is no longer indexed by haplotype
        // afterwards. Counts 3, 7, 2 give 10.
        std::partial_sort(counts.begin(), counts.begin() + 2, counts.end(), std::greater<int>());
        info.diploidReadCnt = counts[0] + counts[1];
    } else {
        info.diploidReadCnt = good;
    }
    return true;
}

// Only start is shifted, as the range is 0-based with an exclusive end: 100 to 200 prints as 101
// and 200. The ratios divide by totReadCnt, so info must come from a calcAreaInfo call that
// returned true.
std::string areaInfoLine(const char* contig, Locus start, Locus end, const TnAreaInfo& info) {
    char buf[512];
    const double tot = info.totReadCnt;
    std::snprintf(buf, sizeof buf, "\t%d\t%d\t%d\t%d\t%d\t%f\t%f\t%f\t%d\t%d\n", (int)start + 1, (int)end,
                  info.totReadCnt, info.diploidReadCnt, info.poorReadCnt, info.diploidReadCnt / tot,
                  info.poorReadCnt / tot, info.entropy, info.hapCnt, info.phaseSpan);
    return contig + std::string(buf);
}

// ---- AreaInfoFile ---------------------------------------------------------------------------

void AreaInfoFile::open(const std::string& algoName, const std::string& path) {
    algo = algoName;
    finalPath = path;
    try {
        file.open(path);
    } catch (const std::runtime_error& e) {
        throw std::runtime_error(algo + ": failed to create area info file. " + e.what());
    }
    if (std::fputs(kTnAreaInfoHeader, file.get()) == EOF)
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s", algo.c_str(), finalPath.c_str(), std::strerror(errno)));
}

void AreaInfoFile::appendPart(const std::string& part) {
    FILE* in = std::fopen(part.c_str(), "r");
    if (!in)
        throw std::runtime_error(
            err_fmt("%s: failed to open temp file %s: %s", algo.c_str(), part.c_str(), std::strerror(errno)));
    char buf[16384];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, in)) > 0) {
        if (std::fwrite(buf, 1, got, file.get()) != got) {
            // Saved first, because fclose may overwrite errno.
            const int e = errno;
            std::fclose(in);
            throw std::runtime_error(
                err_fmt("%s: Failed to write to file %s: %s", algo.c_str(), finalPath.c_str(), std::strerror(e)));
        }
    }
    // A read that fails midway is an error, not the end of the part: the lines after it would be
    // lost without a word.
    const bool failed = std::ferror(in) != 0;
    const int e = errno;
    std::fclose(in);
    if (failed)
        throw std::runtime_error(err_fmt("%s: Failed to read file %s: %s", algo.c_str(), part.c_str(), std::strerror(e)));
}

void AreaInfoFile::close() {
    // TnCallerAlgo::close calls this on every run, also when no area-info path was given.
    if (isOpen()) file.commit();
}

// ---- AreaInfoPart ---------------------------------------------------------------------------

AreaInfoPart::~AreaInfoPart() {
    // Only after a failure: the part is removed with the run's other temporary files.
    if (out) std::fclose(out);
}

void AreaInfoPart::open(const std::string& algoName, const std::string& path) {
    algo = algoName;
    partPath = path;
    out = fopenCreatedFile(path);
    if (!out) throw std::runtime_error(err_fmt("Failed to open areainfo file %s: %s", path.c_str(), std::strerror(errno)));
}

// Needs an open part. The line may still sit in the stream's buffer on return, so a full disk may
// show only in finish.
void AreaInfoPart::write(const char* contig, Locus start, Locus end, const TnAreaInfo& info) {
    const std::string line = areaInfoLine(contig, start, end, info);
    if (std::fwrite(line.data(), 1, line.size(), out) != line.size())
        throw std::runtime_error(
            err_fmt("%s: Failed to write to file %s: %s", algo.c_str(), partPath.c_str(), std::strerror(errno)));
}

std::string AreaInfoPart::finish() {
    if (!out) return std::string();
    checkedClose(out, algo, partPath);
    std::string p;
    // Leaves partPath empty, since the receiver of the path now has to remove the file.
    p.swap(partPath);
    return p;
}
