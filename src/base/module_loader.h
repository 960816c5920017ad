// The program's own optional modules: shared objects built beside the driver that bring large
// libraries (HDF5 with curl and OpenSSL, OpenCV with X11 and GL) only into the runs that use them.
#pragma once

#include <string>

// Finds the module file `fileName` beside the running program, then in the build's own module
// folder (the test programs live elsewhere in the build), loads it and returns the address of its
// symbol `entryPoint`. On failure returns nullptr and sets *failure to a sentence that starts with
// `prefix` and names the module as "the <kind> module": the file is missing (with the paths
// tried), cannot be loaded (with the loader's reason) or has no such entry point. A module is
// never unloaded; callers load each one once.
void* loadModuleEntry(const std::string& fileName, const char* entryPoint, const std::string& kind,
                      const std::string& prefix, std::string* failure);
