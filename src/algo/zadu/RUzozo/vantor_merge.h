// Vantor's file work outside the traversal: the merge runs that join the partial files of sharded
// runs, the final merge that writes structural-variant and small-variant calls into one VCF, and
// the temporary files between the detectors and that final merge.
//
// Who calls what:
//   - the constructor of a merge run: mergeSmallVariantParts (`merge`) or mergeFirstPassParts
//     (`merge_sv_data`, `merge_sv_mate`) over the files after the output;
//   - the constructor of a traversal run: one VantorTempFiles; the names of the temporary files
//     come from it (makeTemp) or are handed to it once another part made them (adopt);
//   - close: mergeVantorCalls with the small-variant VCF, the SV VCF and the reference contigs,
//     then VantorTempFiles::finish. An exception out of close leaves the object to its destructor,
//     which removes the temporary files all the same.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class thread_coop;
struct Contig;

// Appends the small-variant VCFs of sharded runs, in the order given, into `output` and its index
// (GVCFWriter::merge). The parts must follow one another in genome order, no two holding a record
// at one position: a part repeated, overlapping another or out of order is refused before the
// output is opened (std::invalid_argument naming both parts).
void mergeSmallVariantParts(const std::string& name, const std::string& output, const std::vector<std::string>& parts);

// Merges the first-pass data files (or mate files) of sharded runs into `output` in genome order
// (mergeVcfFiles), the order of the contig lines of the first part; prints "hdr contig set size %d".
// A first part without contig lines is refused (std::invalid_argument): its records could not
// be ordered.
void mergeFirstPassParts(const std::string& name, const std::string& output, const std::vector<std::string>& parts);

// The final merge of one run.
struct VantorCallMerge {
    std::string name = "Vantor";    // for messages and the writer
    std::string smallVariantVcf;     // sorted small-variant calls, BGZF or plain
    std::string svVcf;               // structural-variant calls, any order
    std::string output;              // a ".vcf.gz" name: the index is a tabix index beside it
    int maskExt = 0;                 // sv_mask_ext; 0: no small variant is dropped
    const std::vector<Contig>* contigs = nullptr;  // the reference's, in index order
    thread_coop* coop = nullptr;     // compresses the output's blocks when given
};

struct VantorCallMergeCounts {
    long smallVariants = 0;  // written
    long masked = 0;         // small variants dropped inside an SV mask
    long svs = 0;            // SV records written
    long svsDropped = 0;     // SV records whose FILTER is neither "." nor "PASS"
};

// The longest SV line taken, newline included: SV records are all held in memory.
inline constexpr long kMaxSvLine = 65535;

// Writes `output` (and its index): the small-variant header with the SV header's meta and
// definition lines added (not its samples), then the SV records whose FILTER is "." or "PASS" and
// the small-variant records, in genome order (at one position the SV first). With maskExt not 0 a
// small variant overlapping the mask of any kept SV is dropped. The small variants are streamed;
// the SV records are held in memory. Throws std::runtime_error naming the file: an input that
// cannot be opened or read, a record whose contig the reference lacks, an SV line longer than
// kMaxSvLine, small variants out of order. A failed merge leaves no output and no index.
VantorCallMergeCounts mergeVantorCalls(const VantorCallMerge& m);

// The mask of one SV record [start, end) (0-based, end exclusive, from POS and END or REF) with
// its INFO column: when INFO has the IMPRECISE flag, CIPOS's first number widens the start and
// CIEND's second the end (neither below 0); then maskExt on both sides, the start not below 0.
struct SvMask {
    int64_t start = 0, end = 0;
};
SvMask svMaskOf(int64_t start, int64_t end, const char* info, int maskExt);

// The temporary files of one run: made as new unique files (never a name that could already be
// a user's file or a planted link) in the run's temporary directory, or beside the output without
// one. Each file's index companions ("<name>.tbi" for ".gz", ...) are registered too, so that an
// index written beside a temporary output goes with it. finish() removes them all; with keep it
// lists them on standard error instead and leaves them. The destructor does the same for a run
// that failed before finish().
class VantorTempFiles {
public:
    VantorTempFiles(std::string name, std::string tempdir, bool keep);
    ~VantorTempFiles();
    VantorTempFiles(const VantorTempFiles&) = delete;
    VantorTempFiles& operator=(const VantorTempFiles&) = delete;

    // A new unique file for `file` (such as "<output>_sv.vcf.gz"), its last `suffixLength`
    // characters kept at the end of the name (".vcf.gz" -> 7; "_map_tmp" -> 0).
    std::string makeTemp(const std::string& file, int suffixLength);
    // Takes over a temporary file another part made (the first pass's data and mate files).
    void adopt(const std::string& path);
    // Removes every file (or, with keep, lists and keeps them); later calls do nothing.
    void finish();
    const std::vector<std::string>& files() const { return files_; }

    // The index files a data file may have beside it, by its name's ending.
    static std::vector<std::string> companionsOf(const std::string& path);

private:
    std::string name_, tempdir_;
    bool keep_;
    bool finished_ = false;
    std::vector<std::string> files_;
};
