// AVX pair-HMM engines (8 float or 4 double lanes; AVX only, no AVX2 or FMA), compiled for AVX function by function
// and used only after the processor check of their constructors. On processors with AVX-512F and
// BW they run the 512-bit kernel of pairhmm_avx512.cpp instead.
// The shared kernel header takes this file's PHMM_TARGET: no other source may share its unit.
// own translation unit
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <type_traits>

#include "algo/vcall/pairhmm_avx512.h"
#include "algo/vcall/pairhmm_simd.h"
#include "base/err_fmt.h"

#define PHMM_TARGET __attribute__((target("avx")))

namespace {

struct AvxFloat {
    using T = float;
    using V = __m256;
    static constexpr int L = 8;
    static constexpr bool kSplit = true;
    PHMM_TARGET static V load(const T* p) { return _mm256_loadu_ps(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_ps(p, v); }
    PHMM_TARGET static V add(V a, V b) { return _mm256_add_ps(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_ps(a, b); }
    // The compiler turns the blend intrinsic into a select on a sign test, which it cannot express
    // in 256-bit AVX integer operations and so splits into per-lane branches; asm keeps the one
    // instruction.
    PHMM_TARGET static V blend(V a, V b, V mask) {
        V r;
        __asm__("vblendvps %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
        return r;
    }
    PHMM_TARGET static V cmpeq(V a, V b) { return _mm256_cmp_ps(a, b, _CMP_EQ_OQ); }
    PHMM_TARGET static V bitOr(V a, V b) { return _mm256_or_ps(a, b); }
    // Lanes (v3, v0, v1, v2 | v7, v4, v5, v6).
    PHMM_TARGET static V rot(V v) { return _mm256_permute_ps(v, _MM_SHUFFLE(2, 1, 0, 3)); }
    // (*s, v0, v1, v2 | *u, v4, v5, v6) from r = rot(v): two broadcasts and blends, no move across
    // the halves.
    PHMM_TARGET static V shiftIn(V r, const T* s, const T* u) {
        return _mm256_blend_ps(_mm256_blend_ps(r, _mm256_broadcast_ss(s), 0x01), _mm256_broadcast_ss(u), 0x10);
    }
};

struct AvxDouble {
    using T = double;
    using V = __m256d;
    static constexpr int L = 4;
    static constexpr bool kSplit = true;
    PHMM_TARGET static V load(const T* p) { return _mm256_loadu_pd(p); }
    PHMM_TARGET static void store(T* p, V v) { _mm256_storeu_pd(p, v); }
    PHMM_TARGET static V add(V a, V b) { return _mm256_add_pd(a, b); }
    PHMM_TARGET static V mul(V a, V b) { return _mm256_mul_pd(a, b); }
    PHMM_TARGET static V blend(V a, V b, V mask) {
        V r;
        __asm__("vblendvpd %3, %2, %1, %0" : "=x"(r) : "x"(a), "x"(b), "x"(mask));
        return r;
    }
    PHMM_TARGET static V cmpeq(V a, V b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    PHMM_TARGET static V bitOr(V a, V b) { return _mm256_or_pd(a, b); }
    // Lanes (v1, v0 | v3, v2).
    PHMM_TARGET static V rot(V v) { return _mm256_permute_pd(v, 0x5); }
    // (*s, v0 | *u, v2) from r = rot(v).
    PHMM_TARGET static V shiftIn(V r, const T* s, const T* u) {
        return _mm256_blend_pd(_mm256_blend_pd(r, _mm256_broadcast_sd(s), 0x1), _mm256_broadcast_sd(u), 0x4);
    }
};

template <class T> struct AvxOps;
template <> struct AvxOps<float> { using type = AvxFloat; };
template <> struct AvxOps<double> { using type = AvxDouble; };

// Whether an AVX engine runs the 512-bit kernel. Throws std::runtime_error when the processor lacks
// AVX, or AVX-512 when that width is asked for. Left to choose, single-precision engines keep the
// 256-bit one-read kernel even where AVX-512 is there: only then do they take reads in groups
// (pairhmm_group.h, itself sixteen lanes wide on such processors), which score a region's reads
// about twice as fast as the 16-lane strip kernel does.
template <class T>
bool chooseWide(pairhmm::AvxWidth width) {
    const PairHMMCpu cpu = PairHMMCpu::detect();
    if (!cpu.hasAVX()) throw std::runtime_error(err_fmt("AVX instructions are not supported\n"));
    if (width == pairhmm::AvxWidth::Bits512 && !cpu.hasAVX512())
        throw std::runtime_error(err_fmt("AVX-512 instructions are not supported\n"));
    if (width == pairhmm::AvxWidth::Auto) return !std::is_same_v<T, float> && cpu.hasAVX512();
    return width == pairhmm::AvxWidth::Bits512;
}

template <class T>
int avxLanes(bool wide) { return wide ? pairhmm::avx512::kLanes<T> : AvxOps<T>::type::L; }

}  // namespace

#include "algo/vcall/pairhmm_simd_kernel.h"

namespace {
int avxKernel(bool wide) { return wide ? pairhmm::kBatchAvx512 : pairhmm::kBatchAvx; }

template <class T>
void avxPrepareBatch(bool wide, pairhmm::SplitBatch<T>& batch, const Allele* haps, int nHaps, const int* forwardOrder,
                     const int* backwardOrder) {
    if (wide)
        pairhmm::avx512::prepareBatch(batch, haps, nHaps, forwardOrder, backwardOrder);
    else
        WaveKernel<typename AvxOps<T>::type>::prepareBatch(batch, haps, nHaps, forwardOrder, backwardOrder);
}

// The haplotype state of a region, prepared once for the read-order and the haplotype-order
// engines alike and read by every thread that scores a part of its reads.
template <class T>
std::shared_ptr<const PairHMM::Engine::Batch> avxSharedBatch(bool wide, const Allele* haps, int nHaps,
                                                             const int* forwardOrder, const int* backwardOrder) {
    auto b = std::make_shared<pairhmm::SharedSplitBatch<T>>();
    b->kernel = avxKernel(wide);
    avxPrepareBatch(wide, b->batch, haps, nHaps, forwardOrder, backwardOrder);
    return b;
}
}  // namespace

template <class T>
EngineRHAVX<T>::EngineRHAVX(pairhmm::AvxWidth width)
    : EngineRH<T>(pairhmm::PriorsOnly{}), wide(chooseWide<T>(width)) {}

template <class T>
EngineHRAVX<T>::EngineHRAVX(pairhmm::AvxWidth width)
    : EngineHR<T>(pairhmm::PriorsOnly{}), wide(chooseWide<T>(width)) {}

template <class T>
void EngineRHAVX<T>::resize(int maxReadLen, int maxHapLen, int readDataBytes) {
    EngineRH<T>::resize(maxReadLen, maxHapLen, readDataBytes);
    this->wave.resize(maxReadLen, maxHapLen, avxLanes<T>(wide), !wide, this->start());
}

template <class T>
void EngineHRAVX<T>::resize(int maxReadLen, int maxHapLen, int readDataBytes) {
    EngineHR<T>::resize(maxReadLen, maxHapLen, readDataBytes);
    this->wave.resize(maxReadLen, maxHapLen, avxLanes<T>(wide), !wide, this->start());
}

template <class T>
double EngineRHAVX<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    if (wide)
        return pairhmm::avx512::run(this->wave, pairhmm::rhPriors(*this), *this, this->maxHapLen, readLen, readBases,
                                    hapLen, hapBases, debug);
    WaveKernel<typename AvxOps<T>::type> k(this->wave, pairhmm::rhPriors(*this));
    return k.run(*this, this->maxHapLen, readLen, readBases, hapLen, hapBases, debug);
}

template <class T>
double EngineHRAVX<T>::compute(int readLen, const char* readBases, int hapLen, const char* hapBases, bool debug) {
    if (wide)
        return pairhmm::avx512::run(this->wave, pairhmm::hrPriors(*this), *this, this->maxHapLen, readLen, readBases,
                                    hapLen, hapBases, debug);
    WaveKernel<typename AvxOps<T>::type> k(this->wave, pairhmm::hrPriors(*this));
    return k.run(*this, this->maxHapLen, readLen, readBases, hapLen, hapBases, debug);
}

template <class T>
void EngineRHAVX<T>::beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) {
    this->split.shared.reset();
    avxPrepareBatch(wide, this->split.own, haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
std::shared_ptr<const PairHMM::Engine::Batch> EngineRHAVX<T>::prepareBatch(const Allele* haps, int nHaps,
                                                                      const int* forwardOrder,
                                                                      const int* backwardOrder) const {
    return avxSharedBatch<T>(wide, haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
bool EngineRHAVX<T>::useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) {
    return pairhmm::useSharedBatch(this->split, avxKernel(wide), batch);
}

template <class T>
void EngineRHAVX<T>::splitRead(int readLen, const char* readBases, double* row) {
    this->split.check(readLen, this->maxReadLen, this->maxHapLen);
    this->prevHap = nullptr;  // the one-call path's columns are overwritten
    if (wide) {
        pairhmm::avx512::splitRead(this->wave, pairhmm::rhPriors(*this), this->split, this->maxHapLen, readLen,
                                   readBases, row);
        return;
    }
    WaveKernel<typename AvxOps<T>::type> k(this->wave, pairhmm::rhPriors(*this));
    k.splitRead(this->split, this->maxHapLen, readLen, readBases, row);
}

template <class T>
void EngineHRAVX<T>::beginBatch(const Allele* haps, int nHaps, const int* forwardOrder, const int* backwardOrder) {
    this->split.shared.reset();
    avxPrepareBatch(wide, this->split.own, haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
std::shared_ptr<const PairHMM::Engine::Batch> EngineHRAVX<T>::prepareBatch(const Allele* haps, int nHaps,
                                                                      const int* forwardOrder,
                                                                      const int* backwardOrder) const {
    return avxSharedBatch<T>(wide, haps, nHaps, forwardOrder, backwardOrder);
}

template <class T>
bool EngineHRAVX<T>::useBatch(const std::shared_ptr<const PairHMM::Engine::Batch>& batch) {
    return pairhmm::useSharedBatch(this->split, avxKernel(wide), batch);
}

template <class T>
void EngineHRAVX<T>::splitRead(int readLen, const char* readBases, double* row) {
    this->split.check(readLen, this->maxReadLen, this->maxHapLen);
    this->prevHap = nullptr;  // the one-call path's columns are overwritten
    if (wide) {
        pairhmm::avx512::splitRead(this->wave, pairhmm::hrPriors(*this), this->split, this->maxHapLen, readLen,
                                   readBases, row);
        return;
    }
    WaveKernel<typename AvxOps<T>::type> k(this->wave, pairhmm::hrPriors(*this));
    k.splitRead(this->split, this->maxHapLen, readLen, readBases, row);
}

namespace {
template <class T, class E>
void stageInGroup(E& e, const pairhmm::PriorView<T>& pv, int slot, int readLen, const char* readBases) {
    if constexpr (std::is_same_v<T, float>) {
        if (slot < 0 || slot >= e.group.lanes())
            throw std::invalid_argument(err_fmt("PairHMM: read group slot %d out of range\n", slot));
        e.split.check(readLen, e.maxReadLen, e.maxHapLen);
        const float* const trans[6] = {pv.MM, pv.GM, pv.MX, pv.XX, pv.MY, pv.YY};
        e.group.stage(slot, trans, pv.step, pv.match, pv.mismatch, readLen, readBases);
    }
}
}  // namespace

template <class T>
int EngineRHAVX<T>::groupLanes() const { return std::is_same_v<T, float> && !wide ? this->group.lanes() : 0; }

template <class T>
int EngineHRAVX<T>::groupLanes() const { return std::is_same_v<T, float> && !wide ? this->group.lanes() : 0; }

template <class T>
void EngineRHAVX<T>::stageRead(int slot, int readLen, const char* readBases) {
    stageInGroup<T>(*this, pairhmm::rhPriors(*this), slot, readLen, readBases);
}

template <class T>
void EngineHRAVX<T>::stageRead(int slot, int readLen, const char* readBases) {
    stageInGroup<T>(*this, pairhmm::hrPriors(*this), slot, readLen, readBases);
}

template <class T>
void EngineRHAVX<T>::splitGroup(int count, double* const* rows) {
    if constexpr (std::is_same_v<T, float>) {
        this->prevHap = nullptr;
        this->group.compute(this->split.batch(), this->maxHapLen, this->start(), count, rows);
    }
}

template <class T>
void EngineHRAVX<T>::splitGroup(int count, double* const* rows) {
    if constexpr (std::is_same_v<T, float>) {
        this->prevHap = nullptr;
        this->group.compute(this->split.batch(), this->maxHapLen, this->start(), count, rows);
    }
}

template class EngineRHAVX<float>;
template class EngineRHAVX<double>;
template class EngineHRAVX<float>;
template class EngineHRAVX<double>;
