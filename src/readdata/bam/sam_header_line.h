// One SAM header line: reading it into its record type and tags, and writing lines back.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

// Reads "@TY\tTG:value..." into its record type and tag map (a later tag replaces an earlier one;
// only the first ':' of a field separates). False for a line that is not a header line: no '@'
// first, or no tab.
bool readHeaderLine(const std::string& line, std::string& type, std::map<std::string, std::string>& tags);
// The first field of an @HD, @SQ, @RG or @PG line that is not a two-character tag, a letter then a
// letter or digit, followed by ':'; null when there is none.
const char* malformedHeaderField(const std::string& line);
// Reads a program line: its fields as key/value pairs, without the record type's own entry.
void readProgramLine(const std::string& line, std::map<std::string, std::string>& tags);

void formatHeaderLine(std::string& out, const char* type, const std::vector<std::pair<std::string, std::string>>& fields);
// ID first when present, then the other tags in ascending byte order.
void formatRecordLine(std::string& out, const char* type, const std::map<std::string, std::string>& tags);
void formatProgramLine(std::string& out, const std::map<std::string, std::string>& tags);
