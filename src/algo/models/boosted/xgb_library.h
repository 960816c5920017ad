// xgboost's C library, reached through the module morvatel_xgboost.so that is loaded the first time
// a boosted-tree model is built or read. Linking the library into the driver would load libxgboost,
// libgomp and libdmlc at every start of every run (about 14 ms each time); only the runs that train
// or apply a boosted-tree model load them now.
//
// The module hands out one table of the library's entry points. Its types are the library's own
// with the opaque handles as void* and bst_ulong as uint64_t; the module assigns the library's
// functions to these members, so a signature that differs fails to compile there.
#pragma once

#include <cstdint>

struct XgbLibrary {
    const char* (*getLastError)();
    int (*matrixCreateFromMat)(const float* data, uint64_t rows, uint64_t cols, float missing, void** out);
    int (*matrixFree)(void* matrix);
    int (*matrixSetFloatInfo)(void* matrix, const char* field, const float* values, uint64_t length);
    int (*matrixSetStrFeatureInfo)(void* matrix, const char* field, const char** values, const uint64_t size);
    int (*boosterCreate)(void* const matrices[], uint64_t count, void** out);
    int (*boosterFree)(void* booster);
    int (*boosterSetParam)(void* booster, const char* name, const char* value);
    int (*boosterUpdateOneIter)(void* booster, int iteration, void* train);
    int (*boosterEvalOneIter)(void* booster, int iteration, void* matrices[], const char* names[], uint64_t count,
                              const char** out);
    int (*boosterSlice)(void* booster, int beginLayer, int endLayer, int step, void** out);
    int (*boosterBoostedRounds)(void* booster, int* out);
    int (*boosterSaveModelToBuffer)(void* booster, const char* config, uint64_t* length, const char** out);
    int (*boosterLoadModelFromBuffer)(void* booster, const void* buffer, uint64_t length);
    int (*boosterPredictFromDMatrix)(void* booster, void* matrix, const char* config, const uint64_t** shape,
                                     uint64_t* dims, const float** result);
    int (*boosterPredictFromDense)(void* booster, const char* values, const char* config, void* proxy,
                                   const uint64_t** shape, uint64_t* dims, const float** result);
};

// The table of the module, loaded the first time; std::runtime_error naming the module when it is
// missing or cannot be loaded.
const XgbLibrary& xgbLibrary();
