// The area information of the tumour/normal region callers: per assembled region, how well the
// haplotypes explain its reads (reads, poorly explained reads, reads on the two best-supported
// haplotypes, the entropy of the reads over the haplotypes, haplotypes, span of the phased calls).
//
// calcAreaInfo computes one region's values over a chosen set of reads (all reads for the file;
// the tumour's or the other samples' reads for the per-sample HENTROPY). With an area-info path
// the algo opens an AreaInfoFile (created at once beside its final name, with its header line),
// each engine writes its shard's lines to an AreaInfoPart, accumulate appends the parts in genome
// order, and close publishes the file; every write, read and close is checked, so the file never
// appears short.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "base/temp_files.h"
#include "readdata/reads/read_clip_type.h"
#include "readdata/reference/locus.h"

struct TnAreaInfo {
    int totReadCnt = 0;
    int diploidReadCnt = 0;
    int poorReadCnt = 0;
    double entropy = 0;  // natural logarithm
    int hapCnt = 0;
    int phaseSpan = 0;
};

constexpr const char* kTnAreaInfoHeader =
    "#chr\tstart\tend\ttot_read_cnt\tdiploid_read_cnt\tpoor_read_cnt\tdiploid_read_ratio\tpoor_read_ratio\t"
    "entropy\thap_cnt\tphase_span\n";

// columns lists the haplotype indices to compare, in order (a later one must beat the best so far
// by more than 1e-6); its size is the width of a likelihood row and the haplotype count. A read
// counts when it belongs to the tumour (sample tumorIndex) and countTumor is set, or to any other
// sample (or none) and countOther is set, and its row's first value is not NaN. A read whose
// status lacks CLIP_PASS_ERROR_FILTER is poor; the others count for their best haplotype.
// False, with info untouched, when no read counts.
bool calcAreaInfo(const std::vector<int>& columns, const std::vector<double>& hapLikelihoods,
                  const std::vector<ReadClip>& clips, const std::vector<int>& clipstatus, int tumorIndex,
                  bool countTumor, bool countOther, TnAreaInfo& info);

// One line of the file: contig, 1-based start, end, the counts, the two ratios, entropy, haplotypes
// and phase span, tab-separated.
std::string areaInfoLine(const char* contig, Locus start, Locus end, const TnAreaInfo& info);

// The whole file, owned by the algo.
class AreaInfoFile {
public:
    // Created beside path at once (a missing folder fails before any shard runs) with the header.
    void open(const std::string& algo, const std::string& path);
    bool isOpen() const { return file.get() != nullptr; }
    const std::string& path() const { return finalPath; }
    // Appends one shard's part; a failed read or write throws naming the file.
    void appendPart(const std::string& part);
    // Flushes, closes and publishes the file; a failure throws and publishes nothing.
    void close();

private:
    std::string algo, finalPath;
    StagedFile file;
};

// One shard's part, owned by an engine.
class AreaInfoPart {
public:
    AreaInfoPart() = default;
    ~AreaInfoPart();
    AreaInfoPart(const AreaInfoPart&) = delete;
    AreaInfoPart& operator=(const AreaInfoPart&) = delete;

    // Opens the file that createUniqueFile made at path (Algo::Engine::tempfile makes one), never
    // a link planted on the name nor a file the clean-up of a failed run removed.
    void open(const std::string& algo, const std::string& path);
    bool isOpen() const { return out != nullptr; }
    void write(const char* contig, Locus start, Locus end, const TnAreaInfo& info);
    // Closes the part (checked) and answers its path; "" when none was open.
    std::string finish();

private:
    std::string algo, partPath;
    FILE* out = nullptr;
};
