// The header of an alignment output, built over the run's merged input header (the single lines
// are read and written by sam_header_line.h).
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "readdata/bam/sam_header_line.h"
#include "readdata/reference/locus.h"

struct bam1_header_t;
class MergedBAMHeader;

class SamHeader {
public:
    explicit SamHeader(const MergedBAMHeader* merged = nullptr) : mergedHeader(merged) {}

    // A new binary header; the caller frees it (bam_free_header, then free).
    bam1_header_t* makeBamHeader() const;
    // Adds the system's own @PG line after every chain end of the inputs' program records.
    void addProgram(const std::string& id, const std::string& commandLine, const std::string& name);
    // The header text makeBamHeader stores.
    std::string text() const;

    const MergedBAMHeader* mergedHeader;
    std::string hdLine;
    std::vector<Contig> contigs;
    std::vector<std::string> rgLines;
    std::vector<std::string> pgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
    std::set<std::string> pgIds;
    std::set<std::string> pgLeaves;
};
