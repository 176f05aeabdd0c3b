/*
 * The AVX-512 path of the four resampling exports: the AVX2 path's loops,
 * positions, loads and certificates (lanes.h and the headers it includes),
 * with each group's double-precision steps on all eight lanes at once
 * (Octet, simd.h) where the AVX2 path takes two quarters, and four groups
 * in flight, so that the latency of a tap's round trip through single
 * precision is hidden.  The same operations on the same values, so the
 * AVX2 path's bounds and exactness arguments (avx2.cpp, taps.h) hold
 * lane by lane.
 *
 * Built for x86-64 and i386 (IC_BILINEAR_AVX512, kernels.h): in 32-bit
 * mode there are eight vector registers, but the wider lanes pay there
 * too.
 */
#include "kernels.h"

#if defined(IC_BILINEAR_AVX512)

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

/* Everything below is compiled for AVX-512; only the drivers' dispatch
 * (kernels.h, path_for) reaches it. */
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma,avx512f,avx512dq,avx512bw,avx512vl"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma,avx512f,avx512dq,avx512bw,avx512vl")
#endif

/* gcc 12 takes the _mm512_undefined_* operands of the conversions for
 * uninitialized values */
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

#define IC_WITH_OCTET 1
#include "strips.h"

#ifndef IC_OCTET_GROUPS
#define IC_OCTET_GROUPS 4
#endif

void icbl::translate_avx512(const Plane &p, const float *shift, int r1) noexcept
{
    translate_lanes<Octet, IC_OCTET_GROUPS>(p, shift, r1);
}

void icbl::rotate_avx512(const Plane &p, const float *center, double ct, double st,
                         int r1) noexcept
{
    rotate_lanes<Octet, IC_OCTET_GROUPS>(p, center, ct, st, r1);
}

void icbl::scale_avx512(const Plane &p, const float *center, float factor, int r1) noexcept
{
    scale_lanes<Octet, IC_OCTET_GROUPS>(p, center, factor, r1);
}

void icbl::tilt_avx512(const Plane &p, float pivot, float t, int r1) noexcept
{
    tilt_lanes<Octet, IC_OCTET_GROUPS>(p, pivot, t, r1);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
