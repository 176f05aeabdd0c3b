/*
 * The taps of the fast paths and their certificates: the four terms of
 * each element added in the reference's order, with either a bound that
 * proves the rounding (taps), a proof that every double operation is exact
 * (exact_taps, for weights short by construction), or both lane by lane
 * (second_look).  Generic in the lane type V (simd.h): a Quarter on the
 * AVX2 path, an Octet on the AVX-512 path, the same operations on each.
 *
 * The bounds are stated with U = 2^-53 and u = 2^-64, the unit roundoffs of
 * double and extended precision; see avx2.cpp for why no double here
 * underflows or overflows where the extended one would not.
 */
#ifndef IMAGECUBE_BILINEAR_TAPS_H
#define IMAGECUBE_BILINEAR_TAPS_H

#include "simd.h"

namespace {

/* The weights of the four taps, in double, as the reference forms them. */
template <class V> IC_INLINE void weights(typename V::F dy, typename V::F dx, typename V::D *w)
{
    const typename V::D one = V::set1(1.0);
    const typename V::D ry1 = V::widen(dy), cx1 = V::widen(dx);
    const typename V::D ry0 = V::sub(one, ry1), cx0 = V::sub(one, cx1);
    w[0] = V::mul(ry0, cx0);
    w[1] = V::mul(ry1, cx0);
    w[2] = V::mul(ry0, cx1);
    w[3] = V::mul(ry1, cx1);
}

/* dx = 0 in every lane: taps 3 and 4 add (+0) s, +-0 or NaN, to o.
 * Single precision gives the reference's sum exactly (a NaN is left to
 * the final test). */
template <class V, int H>
IC_INLINE void zero_column_taps(const typename V::F (*s)[4], typename V::F *result)
{
    const typename V::F zero = V::fzero();
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        result[h] = V::fadd(result[h], V::fmul(zero, s[h][2]));
        result[h] = V::fadd(result[h], V::fmul(zero, s[h][3]));
    }
}

/*
 * The taps of H parts of V::N elements each, kept apart so that their
 * dependency chains (sum, rounding, widening) run side by side.
 *
 * One tap: o = single(o + w s), with o held as the double of a float.
 *
 * Error.  The reference forms w from 1 - dy (or dy) and 1 - dx (or dx),
 * then w s, then o + w s, each rounded to extended: with P = W s the exact
 * term, |term - P| <= ((1 + u)^4 - 1)|P| and |v_ext - (o + P)| <=
 * u (|o| + 5.01 |P|).  Here w is formed the same way in double (1 - dy is
 * exact for dy >= 2^-29, rounded below) and v = fma(w, s, o) rounds once
 * more: |v - (o + P)| <= U (|o| + 4.01 |P|).  Forming v -+ E (an fma, one
 * rounding) adds at most U (|v| + E) <= 1.01 U (|o| + |P|).  The sum is
 * below 10.2 U (|o| + |P|).  For E the running sum S of w |s| so far stands
 * in for |o| + |P|: each tap rounds o to single, so |o| <= (1 + 2^-22)
 * times the sum of the earlier |terms|, and E = 2^-49 S = 16 U S,
 * computed, is at least 15.9 U (|o| + |P|), so the bound holds with room.
 * S does not wait for the rounded o, which keeps the chain from one tap to
 * the next short.
 *
 * Specials.  An infinite term makes E infinite and v - E NaN, so the test
 * fails.  A NaN stays NaN through every later tap and fails the final NaN
 * test: its payload is the reference's business.  E = 0 exactly when all
 * terms so far are zeros, and then the double sum of two zeros is the
 * extended one; -0 - 0 and -0 + 0 differ, so an element at -0 is handed
 * to the reference.
 */
template <class V, int H, bool ColumnWhole>
IC_INLINE void taps(const typename V::F *dy, const typename V::F *dx, const typename V::F (*s)[4],
                    typename V::F *result, typename V::M *ok)
{
    using D = typename V::D;
    const D k = V::set1(0x1p-49);
    D w[H][4], o[H], sum[H];
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        weights<V>(dy[h], dx[h], w[h]);
        o[h] = V::zero();
        sum[h] = V::zero();
        ok[h] = V::all();
    }
#pragma GCC unroll 4
    for (int t = 0; t < (ColumnWhole ? 2 : 4); ++t) {
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
            const D sd = V::widen(s[h][t]);
            const D v = V::fmadd(w[h][t], sd, o[h]);
#if defined(IC_TIMING_NO_TESTS)
            (void)k;
            result[h] = V::narrow(v);
            o[h] = V::widen(result[h]);
            continue;
#endif
            sum[h] = V::fmadd(w[h][t], V::abs(sd), sum[h]);
            const typename V::F lo = V::narrow(V::fnmadd(sum[h], k, v));
            const typename V::F hi = V::narrow(V::fmadd(sum[h], k, v));
            ok[h] = V::both(ok[h], V::same(lo, hi));
            result[h] = lo;
            o[h] = V::widen(lo);
        }
    }
    if (ColumnWhole)
        zero_column_taps<V, H>(s, result);
}

/*
 * The taps when every weight is short: the fractions dy and dx are whole
 * multiples of 2^-ky and 2^-kx, and ky + kx + (the significant bits of any
 * sample) <= 53 (short_weights): ky + kx <= 29 for any float, or
 * ky + kx <= 36 where every sample is a whole number below 2^16 in
 * magnitude (at most 16 bits).
 *
 * Exactness.  1 - dy and 1 - dx are then exact in double (ky, kx <= 36),
 * each a multiple of its 2^-k and at most 1; their product w is a multiple
 * of 2^-(ky + kx) and at most 1, so it has at most ky + kx significant bits
 * and is exact in double; w s has at most 53 and is exact too.  The
 * reference forms the same values in extended precision, where they are
 * exact as well: it holds the same w and the same term p = w s (nonzero
 * products at least 2^-185 in magnitude, far from underflow).
 * What is left is o + p.  v = o + p rounded to double is exact exactly
 * when v - p == o and v - o == p, both computed: for the operand of larger
 * magnitude, say o, v - o is exact (Dekker's Fast2Sum lemma), so its test
 * holds only if v = o + p; and an exact v passes both.  Where v is exact,
 * the reference's extended sum is that same number, zeros with the same
 * sign (both follow the IEEE rules for the same operands), and rounding v
 * to single once gives its bits, ties to even included: a tie is the
 * reference's tie.  This is what dyadic fractions (shifts by 1/2 or 1/4,
 * factors of 2) and whole-number samples meet all the time, where the
 * bound of taps() can only hand the tie on.
 *
 * Where v is not exact (the operands' exponents too far apart, an infinite
 * or NaN term) the lane is left open: it gets the second look, and failing
 * that the reference.
 */
template <class V, int H, bool ColumnWhole>
IC_INLINE void exact_taps(const typename V::F *dy, const typename V::F *dx,
                          const typename V::F (*s)[4], typename V::F *result, typename V::M *ok)
{
    using D = typename V::D;
    D w[H][4], o[H];
    typename V::MD exact[H];
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        weights<V>(dy[h], dx[h], w[h]);
        o[h] = V::zero();
        exact[h] = V::dall();
    }
#pragma GCC unroll 4
    for (int t = 0; t < (ColumnWhole ? 2 : 4); ++t) {
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
            const D p = V::mul(w[h][t], V::widen(s[h][t]));
            const D v = V::add(o[h], p);
            exact[h] = V::dboth(exact[h], V::dboth(V::deq(V::sub(v, p), o[h]),
                                                   V::deq(V::sub(v, o[h]), p)));
            result[h] = V::narrow(v);
            o[h] = V::widen(result[h]);
        }
    }
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h)
        ok[h] = V::narrow_mask(exact[h]);
    if (ColumnWhole)
        zero_column_taps<V, H>(s, result);
}

/*
 * The second look at a part that taps() or exact_taps() left open in some
 * lane: each tap is settled by exactness where the double operations are
 * exact, and by the bound of taps() elsewhere.
 *
 * Exactness, lane by lane and without assumptions on the fractions:
 * 1 - dy rounded to double is exact when 1 - (1 - dy) gives dy back (the
 * lemma of exact_taps with the larger operand 1); w = (1 - dy)(1 - dx) is
 * exact when fma(ry, cx, -w) is 0, since that fma returns the product's
 * rounding error, itself a double, exactly; likewise the term p = w s; and
 * o + p as in exact_taps.  With all of them exact the reference holds the
 * same weight, term and sum, and v rounded once to single is its result.
 * Whole-number samples give exact terms with weights of up to 53 - (bits
 * of the sample) bits, so their ties are settled here.
 *
 * Elsewhere the lane keeps the certified bound: v = fma(w, s, o), E from
 * the running sum, as in taps(); v equals o + p where the lane is exact,
 * and there E is set to 0.
 */
template <class V, bool ColumnWhole>
IC_INLINE void second_look(typename V::F dy, typename V::F dx, const typename V::F (&s)[4],
                           typename V::F &result, typename V::M &ok)
{
    using D = typename V::D;
    const D one = V::set1(1.0), k = V::set1(0x1p-49);
    const D zero = V::zero();
    const D ry1 = V::widen(dy), cx1 = V::widen(dx);
    const D ry0 = V::sub(one, ry1), cx0 = V::sub(one, cx1);
    const D ry[4] = {ry0, ry1, ry0, ry1}, cx[4] = {cx0, cx0, cx1, cx1};
    D w[4];
    weights<V>(dy, dx, w);
    typename V::MD exact = V::dboth(V::deq(V::sub(one, ry0), ry1), V::deq(V::sub(one, cx0), cx1));
    D o = zero, sum = zero;
    typename V::M good = V::all();
#pragma GCC unroll 4
    for (int t = 0; t < (ColumnWhole ? 2 : 4); ++t) {
        const D sd = V::widen(s[t]);
        const D p = V::mul(w[t], sd);
        const D v = V::fmadd(w[t], sd, o);
        const D sum_op = V::add(o, p);
        typename V::MD e = V::deq(V::fmsub(ry[t], cx[t], w[t]), zero);
        e = V::dboth(e, V::deq(V::fmsub(w[t], sd, p), zero));
        e = V::dboth(e, V::deq(V::sub(sum_op, p), o));
        e = V::dboth(e, V::deq(V::sub(sum_op, o), p));
        exact = V::dboth(exact, e);
        sum = V::fmadd(w[t], V::abs(sd), sum);
        const D bound = V::zero_where(exact, V::mul(sum, k));
        const typename V::F lo = V::narrow(V::sub(v, bound));
        const typename V::F hi = V::narrow(V::add(v, bound));
        good = V::both(good, V::same(lo, hi));
        result = lo;
        o = V::widen(lo);
    }
    ok = good;
    if (ColumnWhole) {
        const typename V::F (*sp)[4] = &s;
        zero_column_taps<V, 1>(sp, &result);
    }
}

/* d is a whole multiple of 2^-k, for d >= 0 (or NaN, which is not): d 2^k,
 * exact or infinite, is a whole number. */
IC_INLINE __m256 multiple_of(__m256 d, float two_k)
{
    const __m256 t = _mm256_mul_ps(d, _mm256_set1_ps(two_k));
    return _mm256_cmp_ps(_mm256_round_ps(t, _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC), t,
                         _CMP_EQ_OQ);
}

/* All eight lanes' weights are short (exact_taps): dy a multiple of 2^-15
 * and dx of 2^-14, or, with dx = 0 throughout, dy a multiple of 2^-29.
 * This takes dyadic shifts and factors, rows and columns from 512 on in
 * any frame, and every tilt.  Failing that, both fractions multiples of
 * 2^-18 (any coordinate from 64 on) with samples s that are whole numbers
 * below 2^16 in magnitude, as raw counts are.  Other lanes get the second
 * look. */
IC_INLINE bool short_weights(__m256 dy, __m256 dx, bool whole, const __m256 *s)
{
    const __m256 ok = whole ? multiple_of(dy, 0x1p29f)
                            : _mm256_and_ps(multiple_of(dy, 0x1p15f), multiple_of(dx, 0x1p14f));
    if (_mm256_movemask_ps(ok) == 0xff)
        return true;
    if (_mm256_movemask_ps(_mm256_and_ps(multiple_of(dy, 0x1p18f), multiple_of(dx, 0x1p18f))) !=
        0xff)
        return false;
    /* whole numbers below 2^16: s itself a multiple of 2^0, |s| < 2^16 */
    const __m256 abs_mask = _mm256_castsi256_ps(_mm256_set1_epi32(0x7fffffff));
    __m256 counts = _mm256_set1_ps(-1.0f);
    for (int t = 0; t < 4; ++t) {
        const __m256 a = _mm256_and_ps(s[t], abs_mask);
        const __m256 small = _mm256_cmp_ps(a, _mm256_set1_ps(0x1p16f), _CMP_LT_OQ);
        counts = _mm256_and_ps(counts, _mm256_and_ps(multiple_of(a, 1.0f), small));
        if (t == 0 && _mm256_movemask_ps(counts) != 0xff)
            return false;
    }
    return _mm256_movemask_ps(counts) == 0xff;
}

} // namespace

#endif
