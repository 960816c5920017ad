// Keeps or drops reads by name, or marks the reads of a name list as duplicates. Names come from
// the options, from text files (one per line) or from LMDB name databases (".db").
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "readdata/reads/read_filter.h"
#include "readdata/reads/string_set.h"

class ReadNameFilter : public ReadFilter {
public:
    ReadNameFilter() : ReadFilter("ReadNameFilter") {}
    Read* filter(Read* read) override;
    bool parse(const char* options) override;

    std::vector<std::unique_ptr<StringSetBase>> includeSets;
    std::vector<std::unique_ptr<StringSetBase>> excludeSets;
    int32_t markFlags = 0;
};
