/*
 * Computes a natural logarithm by taking the double apart: its high word gives the exponent and a
 * reduced fraction, a polynomial handles the fraction, and the exponent's share of ln 2 is added
 * back. Special inputs leave early. The grouping of the operations is part of the result, since
 * regrouping them can change the last bit.
 */
#include "base/java_random.h"

#include <cstring>
#include <limits>

namespace JavaUtil {

namespace {

inline int32_t highWord(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return (int32_t)(u >> 32);
}
inline uint32_t lowWord(double x) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    return (uint32_t)u;
}
inline double withHighWord(double x, int32_t hi) {
    uint64_t u;
    std::memcpy(&u, &x, 8);
    u = (u & 0xFFFFFFFFULL) | ((uint64_t)(uint32_t)hi << 32);
    std::memcpy(&x, &u, 8);
    return x;
}

// The low bits of ln2_hi are zero, so its product with any exponent k is exact; ln2_lo supplies
// the rest.
constexpr double ln2_hi = 6.93147180369123816490e-01;  // 0x3fe62e42 fee00000
constexpr double ln2_lo = 1.90821492927058770002e-10;  // 0x3dea39ef 35793c76
constexpr double two54 = 1.80143985094819840000e+16;   // 0x43500000 00000000
constexpr double Lg1 = 6.666666666666735130e-01;       // 0x3FE55555 55555593
constexpr double Lg2 = 3.999999999940941908e-01;       // 0x3FD99999 9997FA04
constexpr double Lg3 = 2.857142874366239149e-01;       // 0x3FD24924 94229359
constexpr double Lg4 = 2.222219843214978396e-01;       // 0x3FCC71C5 1D8E78AF
constexpr double Lg5 = 1.818357216161805012e-01;       // 0x3FC74664 96CB03DE
constexpr double Lg6 = 1.531383769920937332e-01;       // 0x3FC39A09 D078C69F
constexpr double Lg7 = 1.479819860511658591e-01;       // 0x3FC2F112 DF3E5244

}  // namespace

// x = 2^k * (1 + f) with sqrt(2)/2 < 1 + f < sqrt(2); log(1 + f) = f - s*(f - R) with s = f/(2 + f)
// and R a minimax polynomial in s^2; k*ln2 is added in two parts to keep the bits exact.
double strictLog(double x) {
    int32_t hx = highWord(x);
    const uint32_t lx = lowWord(x);
    int k = 0;
    // Catches zeros, negatives, whose sign bit makes hx negative, and subnormals, which are scaled
    // by 2^54 with k lowered to match.
    if (hx < 0x00100000) {
        if (((hx & 0x7fffffff) | (int32_t)lx) == 0) return -std::numeric_limits<double>::infinity();
        if (hx < 0) return std::numeric_limits<double>::quiet_NaN();
        k -= 54;
        x *= two54;
        hx = highWord(x);
    }
    // Infinity and NaN pass through.
    if (hx >= 0x7ff00000) return x + x;
    k += (hx >> 20) - 1023;
    hx &= 0x000fffff;
    // Fractions from about sqrt(2) up are halved and k raised: 3 = 2 * 1.5 becomes 4 * 0.75, so f
    // = -0.25.
    int32_t i = (hx + 0x95f64) & 0x100000;
    x = withHighWord(x, hx | (i ^ 0x3ff00000));
    k += (i >> 20);
    const double f = x - 1.0;
    double dk;
    // True when f is within about 2^-20 of zero, where a short series suffices. Powers of two give
    // f == 0.
    if ((0x000fffff & (2 + hx)) < 3) {
        if (f == 0.0) {
            if (k == 0) return 0.0;
            dk = (double)k;
            return dk * ln2_hi + dk * ln2_lo;
        }
        const double R = f * f * (0.5 - 0.33333333333333333 * f);
        if (k == 0) return f - R;
        dk = (double)k;
        return dk * ln2_hi - ((R - dk * ln2_lo) - f);
    }
    const double s = f / (2.0 + f);
    dk = (double)k;
    const double z = s * s;
    i = hx - 0x6147a;
    const double w = z * z;
    const int32_t j = 0x6b851 - hx;
    const double t1 = w * (Lg2 + w * (Lg4 + w * Lg6));
    const double t2 = z * (Lg1 + w * (Lg3 + w * (Lg5 + w * Lg7)));
    i |= j;
    const double R = t2 + t1;
    // Positive only when neither difference is negative, that is for fractions between about 1.38
    // and 1.42.
    if (i > 0) {
        const double hfsq = 0.5 * f * f;
        if (k == 0) return f - (hfsq - s * (hfsq + R));
        return dk * ln2_hi - ((hfsq - (s * (hfsq + R) + dk * ln2_lo)) - f);
    }
    if (k == 0) return f - s * (f - R);
    return dk * ln2_hi - ((s * (f - R) - dk * ln2_lo) - f);
}

}  // namespace JavaUtil
