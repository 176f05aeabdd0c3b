/*
 * Numeric conventions shared by the three libraries.
 *
 * Every kernel computes in extended precision (the 80-bit x87 format held in
 * `long double`) and rounds to single or double precision only at the points
 * its definition names.  Each such point is written as a call to one of the
 * helpers below, so that the rounding is visible in the source and cannot be
 * skipped by the compiler:
 *
 *   to_single(v)   v rounded to binary32, to nearest, ties to even
 *   to_double(v)   v rounded to binary64, to nearest, ties to even
 *   to_int32(v)    truncation toward zero; NaN, +-inf and anything whose
 *                  truncation is outside [-2^31, 2^31 - 1] give -2^31
 *
 * Why the casts are honest: on x86-64, and on i386 built with
 * -msse2 -mfpmath=sse (cmake/FloatingPoint.cmake), `float` and `double`
 * values live in SSE registers, which hold exactly that format, so a cast
 * from `long double` is an x87 store to a 4- or 8-byte slot: one correct
 * rounding under the thread's rounding mode.  With x87 float maths
 * (plain -m32) g++ 12 keeps casts in 80-bit registers; there the helpers
 * force the store through a volatile slot instead.
 */
#ifndef IMAGECUBE_COMMON_NUMERIC_H
#define IMAGECUBE_COMMON_NUMERIC_H

#include <cfloat>
#include <climits>
#include <cstdint>
#include <cstring>

static_assert(LDBL_MANT_DIG == 64, "long double must be the x87 80-bit format");
static_assert(DBL_MANT_DIG == 53 && FLT_MANT_DIG == 24, "IEEE-754 binary64/binary32 required");
static_assert(sizeof(float) == 4 && sizeof(double) == 8, "IEEE-754 binary64/binary32 required");
static_assert(sizeof(int) == 4 && INT_MIN == -2147483647 - 1, "32-bit two's complement int required");

namespace ic {

#if defined(__SSE2_MATH__) || defined(__x86_64__)
inline float to_single(long double v) { return static_cast<float>(v); }
inline double to_double(long double v) { return static_cast<double>(v); }
#else
inline float to_single(long double v)
{
    volatile float slot = static_cast<float>(v);
    return slot;
}
inline double to_double(long double v)
{
    volatile double slot = static_cast<double>(v);
    return slot;
}
#endif

/*
 * Truncating conversion, done on the bit pattern: no FPU conversion
 * instruction (an x87 fistp would need the control word switched to
 * truncation) and no library call.  A binary64 input covers every caller:
 * floats widen to it exactly, and floor() returns one.
 */
inline std::int32_t to_int32(double v)
{
    std::uint64_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const int exp = static_cast<int>((bits >> 52) & 0x7ff) - 1023;
    const bool negative = (bits >> 63) != 0;

    if (exp < 0)            /* |v| < 1, zeros and subnormals: truncates to 0 */
        return 0;
    if (exp > 30) {         /* |v| >= 2^31, infinities and NaNs */
        /* -2^31 itself is in range and coincides with the error value. */
        return INT32_MIN;
    }
    const std::uint64_t mant = (bits & 0xfffffffffffffULL) | (1ULL << 52);
    const std::uint32_t mag = static_cast<std::uint32_t>(mant >> (52 - exp)); /* < 2^31 */
    return negative ? -static_cast<std::int32_t>(mag) : static_cast<std::int32_t>(mag);
}

/* Copies one sample as its 32-bit pattern.  It never passes through an FPU
 * register, where an x87 load would quiet a signalling NaN. */
inline void copy_bits(float *dst, const float *src)
{
    std::uint32_t bits;
    std::memcpy(&bits, src, sizeof bits);
    std::memcpy(dst, &bits, sizeof bits);
}

} // namespace ic

#endif
