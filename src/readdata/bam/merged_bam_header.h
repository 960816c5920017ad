// One view of the headers of all alignment inputs of a run: the merged contig list with its
// translation to each input's own contig numbers, the read groups merged by ID with their samples,
// and the header lines an output repeats. Building it checks the inputs against each other and
// reports every problem before refusing the run.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reference/locus.h"

class BAMHandle;
class MergedBAMHeader;
class ReadHeaderModifier;
class ReadGroupModifier;
struct bam1_t;

// Provided by the read-filter framework: the read-group modifiers among a run's header modifiers
// (run-time type test, list order), and their header pass over one read-group tag map. Declared
// weak so that the header merge links, and treats the list as empty, where that framework is
// absent.
std::vector<ReadGroupModifier*> readGroupModifiersOf(const std::vector<ReadHeaderModifier*>& list)
    __attribute__((weak));
bool applyHeaderModifiers(const std::vector<ReadGroupModifier*>& modifiers,
                          std::map<std::string, std::string>& rgTags, int input) __attribute__((weak));

struct SqEntry {
    std::string firstLine;
    std::map<std::string, std::string> tags;
};

struct ProgramLine {
    std::string line;
    uint32_t input;
};

struct ReadGroupInfo {
    const char* id = nullptr;
    std::map<std::string, std::string> tags;
    const char* sample = nullptr;
    const char* platform = nullptr;
    const char* center = nullptr;
    const char* library = nullptr;
    const char* platformUnit = nullptr;
    int index = 0;
    int sampleIndex = -1;
    MergedBAMHeader* header = nullptr;
};

class MergedBAMHeader {
public:
    // Throws std::runtime_error "Invalid input BAM files" after printing every problem found.
    MergedBAMHeader(const std::vector<BAMHandle*>& inputs, const std::vector<ReadHeaderModifier*>* modifiers);
    MergedBAMHeader(const MergedBAMHeader&) = delete;
    MergedBAMHeader& operator=(const MergedBAMHeader&) = delete;

    // 0 when every merged contig is in the reference with its length and every input follows the
    // reference order (the merged list is then in reference order); -1 after printing why not.
    int checkContigs(const std::vector<Contig>& reference);
    // The read group named by the record's RG tag; throws std::runtime_error when there is none.
    const ReadGroupInfo* findReadGroup(const bam1_t* rec, int input) const;

    std::vector<BAMHandle*> inputs;
    std::vector<std::vector<int>> inputTid;
    std::vector<std::vector<const char*>> inputContigNames;
    std::map<std::string, int> contigIndex;
    std::vector<Contig> contigs;
    std::map<std::string, std::string> sqMd5;
    std::map<std::string, SqEntry> sqAttributes;
    std::map<std::string, int> readGroupIndex;
    std::vector<ReadGroupInfo> readGroups;
    std::vector<std::string> rgLines;
    std::vector<std::string> inputPgLines;
    std::vector<std::string> coLines;
    std::vector<std::string> otherLines;
    std::vector<ProgramLine> programLines;
    std::map<std::string, int> sampleIndexByName;
    std::vector<const char*> sampleNames;

private:
    bool handleSq(const std::map<std::string, std::string>& tags, const std::string& line, const std::string& path);
};
