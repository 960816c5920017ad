/*
 * Reaches the OpenCV module through a single static ModuleObject that every caller shares, and
 * turns a failed join, reported as false with a message, into an exception.
 */
#include "algo/models/forest/forest_library.h"

#include "base/module_loader.h"

#include <mutex>
#include <stdexcept>


namespace {

constexpr const char* kModuleName = "morvatel_opencv.so";

}  // namespace

ForestLibrary& forestLibrary() {
    static ModuleObject<ForestLibrary> module(kModuleName, "morvatelForestLibrary", "OpenCV", "");
    return module.get();
}

std::string joinForestTexts(const std::vector<std::string>& texts) {
    std::string out, error;
    if (!forestLibrary().join(texts, &out, &error)) throw std::runtime_error("Failed to join the trained trees: " + error);
    return out;
}
