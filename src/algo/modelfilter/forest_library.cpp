/*
 * Loads a module on first use and hands out the one ForestLibrary it makes, through which tree
 * texts are joined.
 */
#include "algo/modelfilter/forest_library.h"

#include "base/module_loader.h"

#include <mutex>
#include <stdexcept>


namespace {

constexpr const char* kModuleName = "morvatel_opencv.so";

}  // namespace

ForestLibrary& forestLibrary() {
    static std::once_flag once;
    static ForestLibrary* library = nullptr;
    static std::string failure;
    // Concurrent first callers wait for one load. A load that returns null is not tried again:
    // later calls throw with the same stored text.
    std::call_once(once, [] {
        auto make = reinterpret_cast<ForestLibrary* (*)()>(
            loadModuleEntry(kModuleName, "morvatelForestLibrary", "OpenCV", "", &failure));
        if (make) library = make();
    });
    if (!library) throw std::runtime_error(failure);
    return *library;
}

std::string joinForestTexts(const std::vector<std::string>& texts) {
    std::string out, error;
    if (!forestLibrary().join(texts, &out, &error)) throw std::runtime_error("Failed to join the trained trees: " + error);
    return out;
}
