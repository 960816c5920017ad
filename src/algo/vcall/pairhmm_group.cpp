// What the read-group kernel's builds share: the choice between them and the plain set-up steps.
#include "algo/vcall/pairhmm_group.h"

#include "algo/vcall/pairhmm.h"
#include "algo/vcall/pairhmm_engine.h"

namespace pairhmm {

bool ReadGroup::runs(Isa isa) {
    static const PairHMMCpu cpu = PairHMMCpu::detect();
    if (isa == kAvx512) return cpu.hasAVX512() && (cpu.leaf7Ebx >> 31 & 1);  // and VL
    return cpu.hasAVX();
}

void ReadGroup::stage(int slot, const float* const trans[6], ptrdiff_t step, const float* match,
                      const float* mismatch, int R, const char* b) {
    if (isa == kAvx512)
        stageIn<kAvx512>(slot, trans, step, match, mismatch, R, b);
    else
        stageIn<kAvx>(slot, trans, step, match, mismatch, R, b);
}

void ReadGroup::compute(const SplitBatch<float>& st, int Hmax, float start, int count, double* const* rows) {
    if (isa == kAvx512)
        computeIn<kAvx512>(st, Hmax, start, count, rows);
    else
        computeIn<kAvx>(st, Hmax, start, count, rows);
}

void ReadGroup::boundaries(float start) {
    const int K = lanes(), kRow = 2 * K;  // a column's row: M of the K lanes, then Y
    // Row 0 of a column (the sweeps take it as a value, nothing else reads it) stays unwritten.
    // Forward column 0: the start value in the row before each read's first row, and no terms of
    // the last row yet.
    float* f = fwdCols.data();
    for (int g = 1; g <= Rg; ++g)
        for (int k = 0; k < K; ++k) f[g * kRow + k] = 0.0f, f[g * kRow + K + k] = g == g0[k] ? start : 0.0f;
    for (int k = 0; k < K; ++k) prefix[k] = 0.0;
    // Backward column 0 (the haplotype's end): a chain down each read's insertion state.
    float* e = bwdCols.data();
    float x[kMaxLanes];
    for (int k = 0; k < K; ++k) x[k] = start;
    for (int B = 1; B <= Rg; ++B) {
        const float* t = bwdTrans.data() + B * 6 * K;
        for (int k = 0; k < K; ++k) {
            e[B * kRow + k] = t[2 * K + k] * x[k];
            x[k] = t[3 * K + k] * x[k];
            e[B * kRow + K + k] = 0.0f;
        }
    }
}

void ReadGroup::lastStart(const std::vector<Plan>& plans, int Plan::*reused, int width) {
    startedFrom.assign(static_cast<size_t>(width) + 1, -1);
    for (size_t n = 0; n < plans.size(); ++n) startedFrom[plans[n].*reused] = static_cast<int>(n);
}

unsigned ReadGroup::keepMask(size_t n, int first, int width) const {
    unsigned keep = 0;
    for (int k = 0; k + 1 < width; ++k)
        if (startedFrom[first + k] > static_cast<int>(n)) keep |= 1u << k;
    return keep;
}

}  // namespace pairhmm
