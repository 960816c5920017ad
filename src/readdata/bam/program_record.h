// Program records (@PG) of alignment outputs: the inputs' records checked, merged and renamed to
// unique IDs, and the system's own record added after every chain end.
#pragma once

#include <set>
#include <string>
#include <vector>

class MergedBAMHeader;
struct ProgramLine;

// Throws std::runtime_error on an invalid input header; the outputs are then left untouched.
void checkProgramChain(const MergedBAMHeader& header, const std::vector<ProgramLine>& lines,
                       std::vector<std::string>& pgLines, std::set<std::string>& pgIds,
                       std::set<std::string>& pgLeaves);
