/*
 * Locates a module file, opens it and looks up its entry point. modulePath returns the first
 * readable candidate and collects the rejected paths, which loadModuleEntry puts into its message
 * when none is left. Failures come back as a null pointer with *failure set.
 */
#include "base/module_loader.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace {

std::string modulePath(const std::string& fileName, std::string* tried) {
    char exe[PATH_MAX];
    // readlink writes no terminating zero, so the string is built from the length n.
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::vector<std::string> candidates;
    if (n > 0) {
        std::string dir(exe, (size_t)n);
        dir = dir.substr(0, dir.rfind('/'));
        candidates.push_back(dir + "/" + fileName);
    }
#ifdef MORVATEL_MODULE_DIR
    candidates.push_back(std::string(MORVATEL_MODULE_DIR) + "/" + fileName);
#endif
    for (const std::string& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) return c;
        *tried += (tried->empty() ? "" : ", ") + c;
    }
    return "";
}

}  // namespace

void* loadModuleEntry(const std::string& fileName, const char* entryPoint, const std::string& kind,
                      const std::string& prefix, std::string* failure) {
    std::string tried;
    const std::string path = modulePath(fileName, &tried);
    if (path.empty()) {
        *failure = prefix + "the " + kind + " module " + fileName + " is missing (looked for " + tried + ")";
        return nullptr;
    }
    // RTLD_NOW makes an unresolved function fail here, where it can be reported, not at its first
    // call.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        *failure = prefix + "cannot load the " + kind + " module: " + ::dlerror();
        return nullptr;
    }
    void* entry = ::dlsym(handle, entryPoint);
    if (!entry) *failure = prefix + "the " + kind + " module " + path + " has no entry point";
    return entry;
}
