// Names of the sort's and merge's temporary files: new, unique, registered files.
#pragma once

#include <string>

// Creates "<dir>/<base of file><tag>XXXXXX<suffix>" exclusively (X unique) and registers it in
// TempFiles, so that it is removed when the run ends early. An empty dir means the directory of
// file. Never reuses a name that exists, so no file of the user's is overwritten. Throws
// std::runtime_error when the file cannot be created.
std::string uniqueVcfTempFile(const std::string& dir, const std::string& file, const std::string& tag,
                              const std::string& suffix);
