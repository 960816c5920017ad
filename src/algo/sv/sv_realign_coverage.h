// Breakpoint coverage files (".bpu") of the structural-variant stages: per pileup and contig a flat
// array of unsigned 32-bit little-endian depths, position p (1-based) at byte offset 4 (p - 1), no
// header. Nothing in this program writes them; they come from outside, one pileup for the normal
// and one for the tumour sample, and steer the inversion and realignment calls by the
// tumour/normal depth ratio near a breakpoint.
//
// A pileup is named by a path prefix ("<dir>/sv_normal_pileup"); its file for a contig is
// "<prefix>_<contig>.bpu". A contig name that could leave that directory ('/' anywhere, or a
// leading '.') is never made into a path: it has no file (depth 0) and one warning. Files are
// opened on first use and stay open until the pileups are destroyed; a missing file reads as depth
// 0, an existing one that cannot be read is an error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

struct CoverageFile {
    uint64_t size = 0;  // bytes
    FILE* file = nullptr;
    std::string path;
};
using CoverageFiles = std::map<std::string, CoverageFile>;

// The file of one pileup for contig, opened on first use (see above). Throws std::runtime_error
// "Failed to process coverage file <path>: <reason>" when an existing file cannot be opened or
// measured.
CoverageFile& openCoverage(CoverageFiles& files, const std::string& name, const std::string& contig);

// Mean depth of positions [from, to) of contig: the depths of positions from .. min(N, to) - 1
// summed (N the positions the file holds) and divided by the whole window to - from. Position 0
// does not exist: a window starting there starts at 1. 0 for a missing file, an empty window or
// one past the file's end. A file shorter than when it was opened raises "Failed to read coverage
// file <path>, corrupted/truncated file at offset <n>".
float meanCoverage(CoverageFiles& files, const std::string& name, uint32_t from, uint32_t to,
                   const std::string& contig);

// The pileups of a run: none, or the normal's and the tumour's (in that order).
class CoveragePileups {
public:
    CoveragePileups() = default;
    explicit CoveragePileups(std::vector<std::string> names);
    ~CoveragePileups();
    CoveragePileups(const CoveragePileups&) = delete;
    CoveragePileups& operator=(const CoveragePileups&) = delete;

    const std::vector<std::string>& names() const { return names_; }
    // Two pileups: tumour/normal ratios can be formed.
    bool paired() const { return names_.size() == 2; }

    // One mean depth per pileup over [min(a, b), max(a, b)) of contig; every value -1 when
    // otherContig is neither contig nor "=".
    std::vector<float> coverage(uint32_t a, uint32_t b, const std::string& contig,
                                const std::string& otherContig = "=");
    // Closes every file.
    void close();

private:
    std::vector<std::string> names_;
    std::vector<CoverageFiles> files_;
};

// The tumour/normal ratio of a coverage result (tumour / normal) when it has two values, else -1.
float coverageRatio(const std::vector<float>& coverage);
