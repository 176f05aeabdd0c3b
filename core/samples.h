/*
 * Samples as bits, for the core's passes over bands and windows.
 *
 * A sample is told to be no-data by its bit pattern and is moved as bits:
 * no FPU load touches it (an x87 load would quiet a signalling NaN), and
 * no floating-point environment changes a test.  The no-data mark the core
 * writes is the quiet NaN 0x7fc00000.
 */
#ifndef IMAGECUBE_CORE_SAMPLES_H
#define IMAGECUBE_CORE_SAMPLES_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace ic_core {

const std::uint32_t kNaNBits = 0x7fc00000u;

inline std::uint32_t bits_of(const float *p)
{
    std::uint32_t b;
    std::memcpy(&b, p, sizeof b);
    return b;
}

inline bool nan_bits(std::uint32_t b)
{
    return (b & 0x7fffffffu) > 0x7f800000u;
}

inline bool is_nan(const float *p)
{
    return nan_bits(bits_of(p));
}

inline void fill_nan(float *out, std::ptrdiff_t n)
{
    for (std::ptrdiff_t i = 0; i < n; ++i)
        std::memcpy(out + i, &kNaNBits, sizeof kNaNBits);
}

/* out[i] = NaN where (flags[i] != 0) == marked: a mask's bad pixels
 * (marked true) or the elements a validity map leaves out (false).  The
 * samples and their flags are never the same memory, and saying so lets
 * the loop be vectorised (a byte pointer may alias anything). */
inline void nan_where(float *__restrict out, const std::uint8_t *__restrict flags,
                      std::ptrdiff_t n, bool marked)
{
    const std::uint8_t set = marked ? 1 : 0;
    for (std::ptrdiff_t i = 0; i < n; ++i) {
        const std::uint32_t b = bits_of(out + i);
        const std::uint32_t m = 0u - static_cast<std::uint32_t>((flags[i] != 0) == set);
        const std::uint32_t r = (b & ~m) | (kNaNBits & m);
        std::memcpy(out + i, &r, sizeof r);
    }
}

} // namespace ic_core

#endif
