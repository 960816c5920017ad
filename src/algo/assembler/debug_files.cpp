/*
 * Turns arbitrary text into a usable file name and creates a new debug file under it, returning
 * null instead of raising an error.
 */
#include "algo/assembler/debug_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>

namespace GRAPH {

std::string safeDebugName(const std::string& name) {
    std::string s = name;
    for (char& c : s)
        if (!(isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == ':' || c == '-')) c = '_';
    // A name made only of dots would name the directory itself or its parent.
    if (s.find_first_not_of('.') == std::string::npos) return std::string(1, '_') + s;
    return s;
}

DebugFile openDebugFile(const std::string& dir, const std::string& name) {
    if (dir.empty()) return nullptr;
    const std::string path = dir + "/" + safeDebugName(name);
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) return nullptr;
    FILE* f = fdopen(fd, "w");
    if (f == nullptr) {
        // Until fdopen succeeds the descriptor is still owned here; afterwards closing the FILE
        // closes it too.
        close(fd);
        return nullptr;
    }
    return DebugFile(f);
}

}  // namespace GRAPH
