/*
 * Collects the xgboost C functions that the program uses in one constant table and hands out its
 * address.
 */
#include "algo/models/boosted/xgboost/xgb_module.h"

#include <xgboost/c_api.h>

extern "C" const XgbLibrary* morvatelXgbLibrary() {
    // The entries are matched to the fields of XgbLibrary by position alone, so their order must
    // follow that struct's.
    static const XgbLibrary library = {
        XGBGetLastError,
        XGDMatrixCreateFromMat,
        XGDMatrixFree,
        XGDMatrixSetFloatInfo,
        XGDMatrixSetStrFeatureInfo,
        XGBoosterCreate,
        XGBoosterFree,
        XGBoosterSetParam,
        XGBoosterUpdateOneIter,
        XGBoosterEvalOneIter,
        XGBoosterSlice,
        XGBoosterBoostedRounds,
        XGBoosterSaveModelToBuffer,
        XGBoosterLoadModelFromBuffer,
        XGBoosterPredictFromDMatrix,
        XGBoosterPredictFromDense,
    };
    return &library;
}
