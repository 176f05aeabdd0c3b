/*
 * Per-call choice between a kernel's scalar reference and its AVX2 path
 * (and, for the resampling kernels on x86-64, an AVX-512 path).
 *
 * The fast paths give the bits of the scalar reference for every input, so
 * the choice changes only the time taken.  It is made at every call: no
 * state is kept and nothing runs at load time (no resolver, no
 * constructor).  CPUID and two control-register reads cost far less than
 * one row of a cube.
 *
 * The fast path is taken only when
 *   - the CPU has AVX2 and FMA and the OS saves the YMM registers (XCR0);
 *     for the AVX-512 path also AVX512F, DQ, BW and VL, and the OS saves
 *     the opmask registers, the upper halves of ZMM0-15 and ZMM16-31 (XCR0
 *     bits 5, 6, 7): an OS that does not would lose them on a switch;
 *   - MXCSR is exactly at its default: every exception masked, round to
 *     nearest, no flush-to-zero, no denormals-are-zero.  SSE arithmetic
 *     obeys these, x87 arithmetic does not, so under any other setting the
 *     two paths would part.  An unmasked exception would part them worse:
 *     the fast paths convert NaNs and far coordinates with cvttps2dq,
 *     which raises invalid where the reference's bitwise conversion
 *     raises nothing, so the host's trap would fire on the fast path only;
 *   - the x87 unit has every exception masked and rounds to nearest with a
 *     64-bit significand.  The scalar reference computes in x87
 *     registers, and the error bounds of the fast paths are stated against
 *     that precision.
 * Anything else runs the reference, which then defines the result.
 *
 * Test builds pin the choice: IC_FORCE_SCALAR always takes the reference,
 * IC_FORCE_AVX2 takes the AVX2 path without asking the CPU (the caller
 * checks it first) but still yields to a non-default floating-point
 * environment, and IC_FORCE_AVX512 likewise takes the AVX-512 path where
 * a kernel has one (its AVX2 path elsewhere).  The fuzz harnesses build the sources with
 * IC_PATH_FROM_HARNESS, where the harness's ic_harness_scalar picks the
 * path of each call, so one program can compare the two.  The shipped
 * libraries define none of these.
 */
#ifndef IMAGECUBE_COMMON_DISPATCH_H
#define IMAGECUBE_COMMON_DISPATCH_H

#include <cstdint>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

/* Marks a function compiled for AVX2 and FMA inside a translation unit
 * built for the SSE2 baseline; only code reached through ic::use_avx2()
 * may call it. */
#define IC_AVX2 __attribute__((target("avx2,fma")))

namespace ic {

#if defined(__i386__) || defined(__x86_64__)

/* What the CPU and the OS allow: 0 neither fast path, 1 AVX2 and FMA,
 * 2 those and AVX-512 (F, DQ, BW, VL).  Three CPUID leaves and one XCR0
 * read, asked afresh at every call. */
inline int cpu_vector_level()
{
    unsigned a, b, c, d;
    if (__get_cpuid_max(0, nullptr) < 7)
        return 0;
    __cpuid(1, a, b, c, d);
    const unsigned osxsave = 1u << 27, avx = 1u << 28, fma = 1u << 12;
    if ((c & (osxsave | avx | fma)) != (osxsave | avx | fma))
        return 0;
    /* XCR0 bits 1 and 2: the OS saves XMM and YMM state on a switch;
     * bits 5, 6, 7: the opmask registers, ZMM0-15's upper halves and
     * ZMM16-31. */
    unsigned xcr0_lo, xcr0_hi;
    __asm__ volatile("xgetbv" : "=a"(xcr0_lo), "=d"(xcr0_hi) : "c"(0));
    if ((xcr0_lo & 6u) != 6u)
        return 0;
    __cpuid_count(7, 0, a, b, c, d);
    if ((b & (1u << 5)) == 0) /* AVX2 */
        return 0;
    const unsigned f = 1u << 16, dq = 1u << 17, bw = 1u << 30, vl = 1u << 31;
    if ((b & (f | dq | bw | vl)) != (f | dq | bw | vl) || (xcr0_lo & 0xe0u) != 0xe0u)
        return 1;
    return 2;
}

inline bool cpu_has_avx2_fma() { return cpu_vector_level() >= 1; }
inline bool cpu_has_avx512() { return cpu_vector_level() >= 2; }

/* The floating-point environment both paths are defined in. */
inline bool default_fp_environment()
{
    std::uint32_t csr;
    __asm__ volatile("stmxcsr %0" : "=m"(csr));
    /* Everything but the sticky flags (bits 0-5) must be 0x1f80: bit 6
     * denormals-are-zero, 7-12 the six exception masks, 13-14 rounding,
     * 15 flush-to-zero, the rest reserved. */
    if ((csr & ~0x3fu) != 0x1f80u)
        return false;
    std::uint16_t cw;
    __asm__ volatile("fnstcw %0" : "=m"(cw));
    /* bits 0-5 exception masks (all set), 8-9 precision (11 64-bit),
     * 10-11 rounding (00 nearest); 6, 7 and 12 do nothing on SSE2 CPUs */
    return (cw & 0x0f3fu) == 0x033fu;
}

#if defined(IC_PATH_FROM_HARNESS)
extern "C" int ic_harness_scalar;
#endif

inline bool use_avx2()
{
#if defined(IC_PATH_FROM_HARNESS)
    return ic_harness_scalar == 0 && cpu_has_avx2_fma() && default_fp_environment();
#elif defined(IC_FORCE_SCALAR)
    return false;
#elif defined(IC_FORCE_AVX2) || defined(IC_FORCE_AVX512)
    return default_fp_environment();
#else
    return cpu_has_avx2_fma() && default_fp_environment();
#endif
}

/* The fast path of a kernel that has both, given what the CPU offers
 * (cpu_vector_level, which a caller may have asked once for many calls on
 * one machine): 0 the reference, 1 AVX2, 2 AVX-512.  The floating-point
 * environment is the calling thread's, so it is read here every time. */
inline int use_vector_level_of(int cpu_level)
{
#if defined(IC_PATH_FROM_HARNESS)
    return ic_harness_scalar == 0 && default_fp_environment() ? cpu_level : 0;
#elif defined(IC_FORCE_SCALAR)
    (void)cpu_level;
    return 0;
#elif defined(IC_FORCE_AVX2)
    (void)cpu_level;
    return default_fp_environment() ? 1 : 0;
#elif defined(IC_FORCE_AVX512)
    (void)cpu_level;
    return default_fp_environment() ? 2 : 0;
#else
    return default_fp_environment() ? cpu_level : 0;
#endif
}

/* The same, asking the CPU (one CPUID query for the two paths). */
inline int use_vector_level()
{
#if defined(IC_FORCE_SCALAR) || defined(IC_FORCE_AVX2) || defined(IC_FORCE_AVX512)
    return use_vector_level_of(0);
#else
    return use_vector_level_of(cpu_vector_level());
#endif
}

#else
inline bool use_avx2() { return false; }
inline int cpu_vector_level() { return 0; }
inline int use_vector_level_of(int) { return 0; }
inline int use_vector_level() { return 0; }
#endif

} // namespace ic

#endif
