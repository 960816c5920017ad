// Entry points of the 512-bit pair-HMM kernel (pairhmm_avx512.cpp), which the AVX engines run on
// processors with AVX-512F and BW (PairHMMCpu::hasAVX512). Callers check the processor first.
// The kernel's lane count shapes the wave store and the batch codes: a store or batch prepared by
// one kernel is used only by the same kernel.
#pragma once

#include "algo/vcall/pairhmm_simd.h"

namespace pairhmm::avx512 {

// 16 for float, 8 for double.
template <class T>
constexpr int kLanes = 64 / static_cast<int>(sizeof(T));

template <class T>
double run(WaveStore<T>& w, const PriorView<T>& pv, ReuseState& rs, int Hmax, int R, const char* r, int H,
           const char* h, bool debug);
template <class T>
void prepareBatch(SplitBatch<T>& st, const Allele* haps, int nHaps, const int* forwardOrder,
                  const int* backwardOrder);
template <class T>
void splitRead(WaveStore<T>& w, const PriorView<T>& pv, SplitState<T>& st, int Hmax, int R, const char* r,
               double* row);

}  // namespace pairhmm::avx512
