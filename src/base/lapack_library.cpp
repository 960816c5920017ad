/*
 * Loads the module on the first call and returns its table; after a failed load every call throws.
 */
#include "base/lapack_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "base/module_loader.h"

const LapackLibrary& lapackLibrary() {
    static ModuleObject<const LapackLibrary> module("morvatel_lapack.so", "morvatelLapackLibrary", "LAPACK",
                                                    "Linear algebra: ");
    return module.get();
}
