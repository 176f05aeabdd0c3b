/*
 * The AVX2 path of the four exports: groups of eight output elements of a
 * row (of a column, for Rotate near a quarter turn), two groups at a time,
 * with the bits of the reference (drivers.cpp) for every input.  The
 * AVX-512 path (avx512.cpp) runs the same code with eight double lanes
 * where this one has four.  Where to find each part:
 *   positions.h  the coordinates and their bounds
 *   loads.h      the samples: plain loads, row windows, gathers, prefetches
 *   taps.h       the taps and their certificates
 *   lanes.h      the loops, the hand-backs and the drivers of the exports
 *   strips.h     Tilt_spectrum's driver, down strips of columns
 *   simd.h       the lane types of the two paths
 * Why the method is right, for both paths:
 *
 * The reference rounds to single precision values that it formed in
 * extended precision, a few operations deep.  Here the same values are
 * formed in double precision, v, together with a bound E on
 *   |v - exact| + |reference's extended value - exact|
 *   + the rounding error of forming v - E and v + E,
 * where exact is the value with no rounding at all.  Both v - E and v + E
 * are rounded to single; rounding is monotone, so when the two give the
 * same bits every value in between, the reference's extended value
 * included, rounds to those bits too, and that is the result.  When they
 * differ, the lane is recomputed with the reference's own code
 * (kernels.h): a coordinate by its formula, an element by bilinear_sample.
 *
 * A bound cannot settle an exact tie, and exact ties are common: dyadic
 * fractions (half-pixel shifts, factors of two) and whole-number samples
 * make tap sums that double holds exactly and that land on a single
 * midpoint.  Where the double operations are provably exact, the double
 * value is the reference's extended value itself and is rounded at once,
 * tie or not (exact_taps for weights short by construction, second_look
 * lane by lane for what the bound left open).
 *
 * The bounds are stated with U = 2^-53 and u = 2^-64, the unit roundoffs of
 * double and extended precision.  No double here underflows or overflows
 * where the extended one would not: samples are at least 2^-149 in
 * magnitude and weights at least 2^-149 or zero, so a nonzero tap term is
 * at least 2^-447; coordinates, quotients and products stay below 2^280.
 * So every IEEE special case (zeros and their signs, infinities, NaN) comes
 * out of the double operations where it comes out of the extended ones,
 * and where the sign of a zero or a NaN payload could differ the test
 * fails and the reference decides.
 *
 * Each coordinate is settled per lane; a coordinate that is NaN or at least
 * 2^32 in magnitude is replaced by 2^32: in either path its cell index is
 * then -2^31, no tap passes, and the element is +0 whatever the value was.
 * Rotate and Tilt_spectrum skip that test on a row whose bound shows that
 * no coordinate of it can be either, and use one bound for the row.
 *
 * The sampler (prepare, taps, finish) then follows the reference step by
 * step:
 * floor(y) is a float and vroundps computes it; dy = y - floor(y) is one
 * subtraction of two floats, which rounds the same whether done in single
 * or in extended and then rounded to single (64 >= 2*24 + 2); cvttps2dq
 * gives the cell index of to_int32, -2^31 for NaN, infinities and floors
 * outside the int range.  The taps are tested for bounds lane by lane;
 * a tap that fails reads nothing.  Its term is zero, so the element keeps
 * its value: the term is -0, the one value whose sum with every o is o.
 * Samples come from plain loads, from a window of a few rows picked by
 * permutes and blends, or from masked gathers (prepare).
 *
 * Nothing is allocated; the only state is on the stack.
 */
#if defined(__i386__) || defined(__x86_64__)

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "kernels.h"

/* Everything below is compiled for AVX2 and FMA; only the drivers'
 * dispatch (kernels.h, path_for) reaches it. */
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2,fma"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2,fma")
#endif

#include "strips.h"

/* The tallies of a counting build (simd.h), for both paths. */
#if defined(IC_COUNT_HANDBACKS)
IcHandbacks ic_handbacks;
#endif

#ifndef IC_QUARTER_GROUPS
#define IC_QUARTER_GROUPS 3
#endif

void icbl::translate_avx2(const Plane &p, const float *shift, int r1) noexcept
{
    translate_lanes<Quarter, IC_QUARTER_GROUPS>(p, shift, r1);
}

void icbl::rotate_avx2(const Plane &p, const float *center, double ct, double st, int r1) noexcept
{
    rotate_lanes<Quarter, IC_QUARTER_GROUPS>(p, center, ct, st, r1);
}

void icbl::scale_avx2(const Plane &p, const float *center, float factor, int r1) noexcept
{
    scale_lanes<Quarter, IC_QUARTER_GROUPS>(p, center, factor, r1);
}

void icbl::tilt_avx2(const Plane &p, float pivot, float t, int r1) noexcept
{
    tilt_lanes<Quarter, IC_QUARTER_GROUPS>(p, pivot, t, r1);
}

#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

#endif
