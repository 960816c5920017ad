// Debug dumps of the assemblers. Files go only into the given directory (the run's temporary
// directory), under a name reduced to letters, digits and "._:-", and never over an existing file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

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
