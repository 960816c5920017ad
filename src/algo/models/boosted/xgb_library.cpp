/*
 * Hands out the library's table through one function-local static, which is initialised once even
 * when several threads arrive together.
 */
#include "algo/models/boosted/xgb_library.h"

#include <mutex>
#include <stdexcept>
#include <string>

#include "base/module_loader.h"

const XgbLibrary& xgbLibrary() {
    static ModuleObject<const XgbLibrary> module("morvatel_xgboost.so", "morvatelXgbLibrary", "xgboost",
                                                 "Boosted-tree models: ");
    return module.get();
}
