// The VCF text of the structural-variant stages: one header and three record shapes (breakend
// pairs, insertions, imprecise typed records), written as lines to the run's unsorted file, which
// is sorted into the output at the end. Writers need not keep any order.
//
// Every write is checked: a short write (full disk, file size limit) raises std::runtime_error
// naming the file, and the run leaves no output behind.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "algo/sv/sv_stage_data.h"

class FAHandle;
struct Contig;

// The header text up to and including "#CHROM ... FORMAT" (no sample columns, no line end): the
// breakend text when synMode is 0, the typed text otherwise. Beside the fixed INFO lines it
// declares what the records use: FORMAT AD, FILTER q30, every symbolic ALT, and the contigs.
std::string svHeaderText(int synMode, const std::vector<Contig>& contigs);

// FILTER of a score against a threshold: "PASS" when the QUAL reaches the rounded threshold,
// else "q<threshold>".
std::string svFilterText(double score, double threshold);

// The ALT text of one end of a breakend pair: side and REF base of this end, its junction
// sequence, and the other end's contig, position and side.
std::string breakendAlt(char side, char ref, const std::string& seq, const std::string& otherContig,
                        uint32_t otherPos, char otherSide);

class SvVcfWriter {
public:
    // file stays the caller's; path names it in errors. ref may be null: REF bases then come from
    // the records' own sequences.
    SvVcfWriter(FILE* file, std::string path, FAHandle* ref) : file(file), path(std::move(path)), reference(ref) {}

    // The header with the sample columns: tumour, then normal when its name is not empty (then
    // every record carries the normal column too).
    void writeHeader(const std::string& headerText, const std::string& tumour, const std::string& normal);
    // The two lines of a junction, first end then second, both with the same QUAL and FILTER.
    void writeBreakendPair(const BNDIndex& b, const std::string& contig1, const std::string& contig2, double score,
                           double threshold);
    // One <INS> line at pos; altCount the reads of both records, depthSum their two depths.
    void writeInsertion(const std::string& contig, uint32_t pos, char ref, double score, double threshold,
                        uint64_t altCount, uint64_t depthSum);
    // One imprecise typed line from min(a, b) to max(a, b) + 1, QUAL 100, PASS; counter + 1.
    void writeImprecise(const std::string& contig, uint32_t a, uint32_t b, const char* type, char ref,
                        uint32_t& counter);

    // REF of a breakend at pos: from the reference, else the record's anchored base next to its
    // breakpoint in reference orientation.
    char breakendRef(const std::string& contig, uint32_t pos, const PointMtStruct& record);
    // REF of an insertion at pos: from the reference, else read from its first record.
    char insertionRef(const std::string& contig, uint32_t pos, const PointMtStruct& first);

    bool hasNormalColumn() const { return normalColumn; }

private:
    void put(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // The reference base at pos (1-based), 0 when there is none.
    char fetchBase(const std::string& contig, uint32_t pos);

    FILE* file;
    std::string path;
    FAHandle* reference;
    bool normalColumn = false;
};
