#include "base/lapack_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "base/module_loader.h"

const LapackLibrary& lapackLibrary() {
    static std::once_flag once;
    static const LapackLibrary* library = nullptr;
    static std::string failure;
    std::call_once(once, [] {
        auto entry = reinterpret_cast<const LapackLibrary* (*)()>(
            loadModuleEntry("morvatel_lapack.so", "morvatelLapackLibrary", "LAPACK", "Linear algebra: ", &failure));
        if (entry) library = entry();
    });
    if (!library) throw std::runtime_error(failure);
    return *library;
}
