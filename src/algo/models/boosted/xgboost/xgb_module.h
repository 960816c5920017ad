// The one entry point of the xgboost module morvatel_xgboost.so, looked up by this name when the
// module is loaded (xgbLibrary): the library's table, which lives as long as the process.
#pragma once

#include "algo/models/boosted/xgb_library.h"

extern "C" const XgbLibrary* morvatelXgbLibrary();
