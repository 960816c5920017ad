// Indexing a position-sorted VCF text file: in place (the index written beside it), or while
// copying it to a new output (BGZF-compressed when its name ends in ".gz"). The order of the
// records is checked on the way; unsorted input fails.
#pragma once

#include <string>

class thread_coop;

struct VcfIndexOptions {
    std::string name;            // first word of every message
    thread_coop* coop = nullptr;  // compresses the output in parallel when set
};

// output null: index input in place. "-" as input reads standard input (only with an output).
// Throws std::invalid_argument for refused arguments, std::runtime_error for failures; a failed
// run leaves neither output nor index behind.
void indexVcfFile(const VcfIndexOptions& opts, const char* input, const char* output);
