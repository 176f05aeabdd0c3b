/* The x87 control word and MXCSR, read and set directly: the Windows
 * library follows whatever precision and rounding the calling thread has
 * set, the expected values assume the full 64-bit significand, round to
 * nearest, and the fast paths must yield to any other setting. */
#ifndef IMAGECUBE_TESTS_SUPPORT_FPU_H
#define IMAGECUBE_TESTS_SUPPORT_FPU_H

#include <cstdint>

namespace ictest {

const std::uint16_t kX87PrecisionMask = 0x0300, kX87Precision64 = 0x0300, kX87Precision53 = 0x0200;
const std::uint16_t kX87RoundingMask = 0x0c00; // 0 is to nearest

inline std::uint16_t x87_control()
{
    std::uint16_t cw;
    __asm__ __volatile__("fnstcw %0" : "=m"(cw));
    return cw;
}

inline void set_x87_control(std::uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }

/* Clears the x87 exception flags, which would trap at the next x87
 * instruction once their masks are cleared. */
inline void clear_x87_exceptions() { __asm__ __volatile__("fnclex"); }

/* 64-bit precision, round to nearest; the exception masks are kept. */
inline void set_x87_extended_nearest()
{
    set_x87_control(static_cast<std::uint16_t>(
        (x87_control() & ~(kX87PrecisionMask | kX87RoundingMask)) | kX87Precision64));
}

inline std::uint32_t mxcsr()
{
    std::uint32_t v;
    __asm__ __volatile__("stmxcsr %0" : "=m"(v));
    return v;
}

inline void set_mxcsr(std::uint32_t v) { __asm__ __volatile__("ldmxcsr %0" : : "m"(v)); }

} // namespace ictest

#endif
