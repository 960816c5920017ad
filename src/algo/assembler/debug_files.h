// Debug dumps of the assemblers. Files go only into the given directory (the run's temporary
// directory), under a name reduced to letters, digits and "._:-", and never over an existing file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

// The bits of an assembler's debugFlags (its caller's debug level at the region, passed whole).
enum : int {
    ASSEMBLER_DEBUG_TRACE = 0x4,       // traces, and each graph in DOT, on standard error
    ASSEMBLER_DEBUG_THREADING = 0x20,  // a DOT file of the graph after each threaded sequence
};

namespace GRAPH {

struct FileCloser {
    void operator()(FILE* f) const {
        if (f) fclose(f);
    }
};
using DebugFile = std::unique_ptr<FILE, FileCloser>;

// The name with every other character replaced by '_'.
std::string safeDebugName(const std::string& name);
// A new file dir/safe(name) opened for writing; null (with nothing created) when dir is empty,
// the file exists or cannot be created.
DebugFile openDebugFile(const std::string& dir, const std::string& name);

}  // namespace GRAPH
