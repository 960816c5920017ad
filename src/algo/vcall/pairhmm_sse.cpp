// SSE4.1 pair-HMM engines (4 float or 2 double lanes), compiled for SSE4.1 function by function
// and used only after the processor check of their constructors.
// The shared kernel header takes this file's PHMM_TARGET: no other source may share its unit.
// own translation unit
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <stdexcept>

#include "algo/vcall/pairhmm_simd.h"
#include "base/err_fmt.h"

// Runs pair-HMM scoring in 128-bit registers. SseFloat and SseDouble offer the shared WaveKernel
// the same set of operations, and SseOps picks one by element type, so every engine method is
// written once as a template. Scoring takes one of two paths: compute handles a single read and
// haplotype, while beginBatch or useBatch puts a haplotype set into the engine's split state,
// against which splitRead then scores a read. Both paths work in the engine's wave buffers, which
// resize has to size beforehand. The RH and HR engines differ here only in their base class and
// priors.
#define PHMM_TARGET __attribute__((target("sse4.1")))

namespace {

struct SseFloat {
    using T = float;
    using V = __m128;
    // Must equal sizeof(V) / sizeof(T), here 16 / 4, because the resize methods size the wave
    // buffers by it.
    static constexpr int L = 4;
    static constexpr bool kSplit = false;
    // Needs no 16-byte alignment, but all four floats from p on must be readable.
    PHMM_TARGET static V load(const T* p) { return _mm_loadu_ps(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm_storeu_ps(p, v); }
    PHMM_TARGET static V add(V a, V b) { return _mm_add_ps(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm_mul_ps(a, b); }
    // Takes b in lanes where the sign bit of mask is set and a elsewhere, so the all-ones and
    // all-zero lanes of cmpeq serve directly as a mask. This is the operation that needs SSE4.1;
    // the others here are older.
    PHMM_TARGET static V blend(V a, V b, V mask) { return _mm_blendv_ps(a, b, mask); }
    // An ordered comparison: a NaN lane does not match even itself, while +0 and -0 do match.
    PHMM_TARGET static V cmpeq(V a, V b) { return _mm_cmpeq_ps(a, b); }
    PHMM_TARGET static V bitOr(V a, V b) { return _mm_or_ps(a, b); }
    // One register, no halves: rot is a plain shift and shiftIn only fills lane 0: (*s, v0, v1, v2).
    PHMM_TARGET static V rot(V v) { return _mm_shuffle_ps(v, v, _MM_SHUFFLE(2, 1, 0, 0)); }
    // Completes the shift that rot begins, so rot has to run first: (1, 2, 3, 4) becomes (1, 1, 2,
    // 3), and with *s = 9 the result is (9, 1, 2, 3). The unnamed pointer is ignored, as there is
    // no second half to fill.
    PHMM_TARGET static V shiftIn(V r, const T* s, const T*) { return _mm_move_ss(r, _mm_load_ss(s)); }
};

struct SseDouble {
    using T = double;
    using V = __m128d;
    static constexpr int L = 2;
    static constexpr bool kSplit = false;
    PHMM_TARGET static V load(const T* p) { return _mm_loadu_pd(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm_storeu_pd(p, v); }
    PHMM_TARGET static V add(V a, V b) { return _mm_add_pd(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm_mul_pd(a, b); }
    PHMM_TARGET static V blend(V a, V b, V mask) { return _mm_blendv_pd(a, b, mask); }
    PHMM_TARGET static V cmpeq(V a, V b) { return _mm_cmpeq_pd(a, b); }
    PHMM_TARGET static V bitOr(V a, V b) { return _mm_or_pd(a, b); }
    // (*s, v0).
    PHMM_TARGET static V rot(V v) { return v; }
    // The low lane of r moves up as *s comes in: r = (1, 2) with *s = 9 gives (9, 1). The whole
    // shift happens here, which is why rot can return its argument unchanged.
    PHMM_TARGET static V shiftIn(V r, const T* s, const T*) { return _mm_unpacklo_pd(_mm_load_sd(s), r); }
};

// The primary template stays undefined, so an engine of an element type other than float or double
// fails to compile.
template <class T> struct SseOps;
template <> struct SseOps<float> { using type = SseFloat; };
template <> struct SseOps<double> { using type = SseDouble; };

// Carries no PHMM_TARGET itself, since it has to run on processors that may lack the instructions.
void requireSSE41() {
    if (!PairHMMCpu::detect().hasSSE41()) throw std::runtime_error(err_fmt("SSE4.1 instructions are not supported\n"));
}
}  // namespace

#include "algo/vcall/pairhmm_simd_kernel.h"

namespace {
// The haplotype state of a region, prepared once for the read-order and the haplotype-order
// engines alike and read by every thread that scores a part of its reads.
template <class T>
std::shared_ptr<const PairHMM::Engine::Batch> sseSharedBatch(const Allele* haps, int nHaps, const int* forwardOrder,
                                                             const int* backwardOrder) {
    auto b = std::make_shared<pairhmm::SharedSplitBatch<T>>();
    // Both useBatch methods pass this same tag to useSharedBatch together with the batch they are
    // offered.
    b->kernel = pairhmm::kBatchSse;
    WaveKernel<typename SseOps<T>::type>::prepareBatch(b->batch, haps, nHaps, forwardOrder, backwardOrder);
    return b;
}
}  // namespace

// The check runs after the base constructor; if it throws, no engine object comes into being.
template <class T>
EngineRHSSE<T>::EngineRHSSE() : EngineRH<T>(pairhmm::PriorsOnly{}) { requireSSE41(); }

template <class T>
EngineHRSSE<T>::EngineHRSSE() : EngineHR<T>(pairhmm::PriorsOnly{}) { requireSSE41(); }

template <class T>
void EngineRHSSE<T>::resize(int maxReadLen, int maxHapLen, int readDataBytes) {
    EngineRH<T>::resize(maxReadLen, maxHapLen, readDataBytes);
    // Evaluates start() after the base resize, so the wave buffers get the value the base class
    // holds by then.
    this->wave.resize(maxReadLen, maxHapLen, SseOps<T>::type::L, false, this->start());
}

template <class T>
void EngineHRSSE<T>::resize(int maxReadLen, int maxHapLen, int readDataBytes) {
    EngineHR<T>::resize(maxReadLen, maxHapLen, readDataBytes);
    this->wave.resize(maxReadLen, maxHapLen, SseOps<T>::type::L, false, this->start());
}

template <class T>
double EngineRHSSE<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    // The kernel object lives for this call only; the working columns belong to the engine.
    WaveKernel<typename SseOps<T>::type> k(this->wave, pairhmm::rhPriors(*this));
    return k.run(*this, this->maxHapLen, readLen, readBases, hapLen, hapBases, debug);
}

template <class T>
double EngineHRSSE<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    WaveKernel<typename SseOps<T>::type> k(this->wave, pairhmm::hrPriors(*this));
    return k.run(*this, this->maxHapLen, readLen, readBases, hapLen, hapBases, debug);
}

template <class T>
void EngineRHSSE<T>::beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) {
    // Releases this engine's hold on a batch taken through useBatch before its own one is
    // prepared.
    this->split.shared.reset();
    WaveKernel<typename SseOps<T>::type>::prepareBatch(this->split.own, haps, nHaps, forwardOrder, backwardOrder);
}

// Leaves this engine's split state alone, unlike beginBatch: the result takes effect only in an
// engine that receives it through useBatch.
template <class T>
std::shared_ptr<const PairHMM::Engine::Batch> EngineRHSSE<T>::prepareBatch(const Allele* haps, int nHaps,
                                                                      const int* forwardOrder,
                                                                      const int* backwardOrder) const {
    return sseSharedBatch<T>(haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
bool EngineRHSSE<T>::useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) {
    return pairhmm::useSharedBatch(this->split, pairhmm::kBatchSse, batch);
}

template <class T>
void EngineRHSSE<T>::splitRead(int readLen, const char* readBases, double* row) {
    // The lengths are checked before prevHap is cleared and the kernel starts on the columns.
    this->split.check(readLen, this->maxReadLen, this->maxHapLen);
    this->prevHap = nullptr;  // the one-call path's columns are overwritten
    WaveKernel<typename SseOps<T>::type> k(this->wave, pairhmm::rhPriors(*this));
    k.splitRead(this->split, this->maxHapLen, readLen, readBases, row);
}

template <class T>
void EngineHRSSE<T>::beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) {
    this->split.shared.reset();
    WaveKernel<typename SseOps<T>::type>::prepareBatch(this->split.own, haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
std::shared_ptr<const PairHMM::Engine::Batch> EngineHRSSE<T>::prepareBatch(const Allele* haps, int nHaps,
                                                                      const int* forwardOrder,
                                                                      const int* backwardOrder) const {
    // The same helper as in EngineRHSSE, so one batch fits both orders, though only for the same
    // T.
    return sseSharedBatch<T>(haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
bool EngineHRSSE<T>::useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) {
    return pairhmm::useSharedBatch(this->split, pairhmm::kBatchSse, batch);
}

template <class T>
void EngineHRSSE<T>::splitRead(int readLen, const char* readBases, double* row) {
    this->split.check(readLen, this->maxReadLen, this->maxHapLen);
    this->prevHap = nullptr;  // the one-call path's columns are overwritten
    WaveKernel<typename SseOps<T>::type> k(this->wave, pairhmm::hrPriors(*this));
    k.splitRead(this->split, this->maxHapLen, readLen, readBases, row);
}

// The member templates are defined in this source, so other sources can link only to the element
// types instantiated here. A further type needs its lines here and an SseOps specialization.
template class EngineRHSSE<float>;
template class EngineRHSSE<double>;
template class EngineHRSSE<float>;
template class EngineHRSSE<double>;
