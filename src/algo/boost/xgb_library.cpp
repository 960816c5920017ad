/*
 * Loads the boosted-tree module once per process and returns the object its entry function gives;
 * a failed load is not retried, so later calls throw the same text.
 */
#include "algo/boost/xgb_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "base/module_loader.h"

const XgbLibrary& xgbLibrary() {
    static std::once_flag once;
    static const XgbLibrary* library = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        auto entry = reinterpret_cast<const XgbLibrary* (*)()>(loadModuleEntry(
            "morvatel_xgboost.so", "morvatelXgbLibrary", "xgboost", "Boosted-tree models: ", &failure));
        if (entry) library = entry();
    });
    if (!library) throw std::runtime_error(failure);
    return *library;
}
