#include "algo/modelfilter/forest_library.h"

#include <dlfcn.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <stdexcept>


namespace {

constexpr const char* kModuleName = "morvatel_opencv.so";

// Beside the running program first (the driver's bin folder), then the build's own bin folder
// (the test programs live elsewhere in the build).
std::string modulePath(std::string* tried) {
    char exe[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
    std::vector<std::string> candidates;
    if (n > 0) {
        std::string dir(exe, (size_t)n);
        dir = dir.substr(0, dir.rfind('/'));
        candidates.push_back(dir + "/" + kModuleName);
    }
#ifdef MORVATEL_MODULE_DIR
    candidates.push_back(std::string(MORVATEL_MODULE_DIR) + "/" + kModuleName);
#endif
    for (const std::string& c : candidates) {
        if (::access(c.c_str(), R_OK) == 0) return c;
        *tried += (tried->empty() ? "" : ", ") + c;
    }
    return "";
}

}  // namespace

ForestLibrary& forestLibrary() {
    static std::once_flag once;
    static ForestLibrary* library = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        std::string tried;
        const std::string path = modulePath(&tried);
        if (path.empty()) {
            failure = std::string("the OpenCV module ") + kModuleName + " is missing (looked for " + tried + ")";
            return;
        }
        void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle) {
            failure = std::string("cannot load the OpenCV module: ") + ::dlerror();
            return;
        }
        auto make = reinterpret_cast<ForestLibrary* (*)()>(::dlsym(handle, "morvatelForestLibrary"));
        if (!make) {
            failure = "the OpenCV module " + path + " has no entry point";
            return;
        }
        library = make();
    });
    if (!library) throw std::runtime_error(failure);
    return *library;
}

std::string joinForestTexts(const std::vector<std::string>& texts) {
    std::string out, error;
    if (!forestLibrary().join(texts, &out, &error)) throw std::runtime_error("Failed to join the trained trees: " + error);
    return out;
}
