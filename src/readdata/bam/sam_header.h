// SAM header text: reading one header line into its record type and tags, writing lines back, and
// the header of an alignment output built over the run's merged input header.
#pragma once

#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "readdata/reference/locus.h"

struct bam1_header_t;
class MergedBAMHeader;

// Reads "@TY\tTG:value..." into its record type and tag map (a later tag replaces an earlier one;
// only the first ':' of a field separates). False for a line that is not a header line: no '@'
// first, or no tab.
bool readHeaderLine(const std::string& line, std::string& type, std::map<std::string, std::string>& tags);
// Reads a program line: its fields as key/value pairs, without the record type's own entry.
void readProgramLine(const std::string& line, std::map<std::string, std::string>& tags);

void formatHeaderLine(std::string& out, const char* type, const std::vector<std::pair<std::string, std::string>>& fields);
// ID first when present, then the other tags in ascending byte order.
void formatRecordLine(std::string& out, const char* type, const std::map<std::string, std::string>& tags);
void formatProgramLine(std::string& out, const std::map<std::string, std::string>& tags);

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
