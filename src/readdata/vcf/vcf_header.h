// The header of a VCF file: plain meta lines, structured definition lines (INFO, FORMAT, FILTER,
// ALT, contig and any other "##Section=<...>" line) and the sample columns. Always written as 4.2.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/locus.h"

class IOHandle;

class VCFHeader {
public:
    struct Definition {
        std::string ID;                  // empty when the line had no "ID=" item
        std::vector<std::string> attrs;  // every other item as written ("Number=1", ...)
    };

    std::vector<std::string> meta;     // plain meta lines without "##"
    std::vector<std::string> samples;  // sample columns in order
    std::map<std::string, std::vector<Definition>> defs;

    // Replaces the header with the one at the handle's position and leaves the handle at the first
    // data line. False when the handle failed, or no fileformat line or no column line with a
    // FORMAT column was seen; what was read stays either way.
    bool read(IOHandle* in);
    // Writes the header; sorts the INFO and FORMAT definitions by ID in place. False on a handle error.
    bool write(IOHandle* out);

    void addMeta(const char* key, const char* value);
    void removeMeta(const char* key);
    // Value of the next meta line with key at or after cursor (cursor moves past it); with a null
    // key, the whole line at cursor. Null at the end.
    const char* findMeta(const char* key, size_t& cursor) const;
    void addSample(const char* name) { samples.emplace_back(name); }

    // addDef(section, id, key1, value1, ..., nullptr)
    void addDef(const char* section, const char* id, ...);
    void addInfoDef(const char* id, const char* number, const char* type, const char* description);
    void addFormatDef(const char* id, const char* number, const char* type, const char* description);
    // The built-in FORMAT definitions AD, DP, GQ, GT and PL; other IDs are ignored.
    void addStandardFormatDef(const char* id);
    void removeDef(const char* section, const char* id);
    void removeInfo(const char* id) { removeDef("INFO", id); }
    void removeFormat(const char* id) { removeDef("FORMAT", id); }
    Definition* findDef(const char* section, const char* id, size_t& cursor);
    bool getInfoDef(const char* id, const char*& number, const char*& type, const char*& description) const;
    bool getFormatDef(const char* id, const char*& number, const char*& type, const char*& description) const;

    // Appends other's samples (sampleIndex[i] = the column sample i received), new meta lines and
    // definitions this header lacks. False when other has a contig this header lacks.
    bool merge(const VCFHeader& other, std::vector<int>& sampleIndex);
    // Renames repeated sample names ("A", "A" -> "A", "A:1"); true when some name was repeated.
    bool uniquifySamples();
    // Contig definitions grouped by their "assembly=" value; names view this header's strings and
    // a missing length is LOCUS_END.
    std::map<std::string, std::vector<Contig>> getContigs() const;

private:
    bool getDef(const char* section, const char* id, const char*& number, const char*& type,
                const char*& description) const;
};

// The line `write` gives a definition of `section`: "##<section>=<ID=<id>,<attr>,...>\n".
std::string definitionLine(const std::string& section, const VCFHeader::Definition& def);

// Records the run in the header as the definition "MorvatelCommandLine.<algo>": ID the algo name,
// then Version (this build), Date (now, UTC, "%FT%TZ") and CommandLine. `quotedCommandLine` is
// written as given, so it must carry its own double quotes and escapes.
void addCommandLineDef(VCFHeader& header, const std::string& algo, const std::string& quotedCommandLine);

// The run's command line as a header value: `programCommandLine` (the driver's own arguments),
// " --algo", then the algo's `argc` arguments, in double quotes. '"' and '\' are escaped and
// control bytes written as \xHH, so that no argument can end the value or the header line early.
std::string quotedCommandLine(const std::string& programCommandLine, int argc, char** argv);
