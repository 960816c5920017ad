// xgboost lives in a module loaded on first use: the driver itself must not load libxgboost and
// the libraries it brings (libgomp, libdmlc) at start, and the module must hand out every entry
// point the wrappers call.
#include <gtest/gtest.h>

#include <string>

#include "algo/models/boosted/xgb_library.h"
#include "base/module_loader.h"
#include "support/test_files.h"

TEST(XgbLibrary, TheDriverStartsWithoutXgboostAndItsLibraries) {
    int status = 0;
    const std::string libs = testsupport::run(std::string("ldd ") + MORVATEL_DRIVER + " 2>&1", &status);
    ASSERT_EQ(status, 0) << libs;
    ASSERT_NE(libs.find("libc.so"), std::string::npos) << libs;
    for (const char* lib : {"libxgboost", "libgomp", "libdmlc"})
        EXPECT_EQ(libs.find(lib), std::string::npos) << lib << " is linked into the driver:\n" << libs;
}

TEST(XgbLibrary, TheModuleGivesEveryEntryPoint) {
    std::string failure;
    ASSERT_NE(loadModuleEntry("morvatel_xgboost.so", "morvatelXgbLibrary", "xgboost", "", &failure), nullptr)
        << failure;
    const XgbLibrary& lib = xgbLibrary();
    const void* entries[] = {
        (const void*)lib.getLastError,           (const void*)lib.matrixCreateFromMat,
        (const void*)lib.matrixFree,             (const void*)lib.matrixSetFloatInfo,
        (const void*)lib.matrixSetStrFeatureInfo, (const void*)lib.boosterCreate,
        (const void*)lib.boosterFree,            (const void*)lib.boosterSetParam,
        (const void*)lib.boosterUpdateOneIter,   (const void*)lib.boosterEvalOneIter,
        (const void*)lib.boosterSlice,           (const void*)lib.boosterBoostedRounds,
        (const void*)lib.boosterSaveModelToBuffer, (const void*)lib.boosterLoadModelFromBuffer,
        (const void*)lib.boosterPredictFromDMatrix, (const void*)lib.boosterPredictFromDense,
    };
    static_assert(sizeof entries / sizeof entries[0] * sizeof(void*) == sizeof(XgbLibrary),
                  "every member of the table is checked");
    for (size_t i = 0; i < sizeof entries / sizeof entries[0]; ++i) EXPECT_NE(entries[i], nullptr) << "entry " << i;
}
