#pragma once
// The read filter that names a recalibration table (--read_filter BasetuneFilter,table=... or the
// driver's -q). It only parses and checks its options: at start-up the driver loads its table,
// hands the options to it (configure) and puts a QualTransform in the filter's place.

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "readdata/reads/read_filter.h"

class ReadBasetune;

class BasetuneFilter : public ReadFilter {
public:
    enum Flag : int32_t { kNoIndel = 1, kKeepOq = 2, kUseOq = 4, kRemoveBiBd = 8, kRemoveOq = 16 };

    BasetuneFilter() : ReadFilter("BasetuneFilter") {}
    Read* filter(Read* read) override { return read; }
    bool parse(const char* options) override;
    void printHelp() override;
    // Hands the options that were given to the table.
    void configure(ReadBasetune* table) const;

    std::string table;
    double prior = 0.0;
    int32_t minQual = 0;
    std::vector<int> levels;
    int32_t flags = 0;
    bool roundingDown = true;
    std::map<std::string, std::string> given;
};
