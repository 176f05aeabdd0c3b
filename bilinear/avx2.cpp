/*
 * The AVX2 path of the four exports: groups of eight output elements of a
 * row (of a column, for Rotate near a quarter turn), two groups at a time,
 * with the bits of the reference (main.cpp) for every input.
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

/* A counting build (bench/, never shipped) tallies the lanes handed to the
 * reference, by cause, the lanes whose samples are gathered and those that
 * get a second look.  A timing build (IC_TIMING_NO_TESTS, bench/, never
 * shipped, not bit-exact) drops every rounding test and keeps the rest, to
 * show what the tests cost. */
#if defined(IC_COUNT_HANDBACKS)
extern "C" {
struct IcHandbacks {
    unsigned long long elements, coordinate, tie, nan, sign, gathered, second;
};
__attribute__((visibility("default"))) IcHandbacks ic_handbacks;
}
#define IC_TALLY(field, n) (ic_handbacks.field += static_cast<unsigned long long>(n))
#else
#define IC_TALLY(field, n) ((void)0)
#endif

namespace {

/* The helpers below are inlined into each export's loop, so that the
 * compiler keeps the vectors in registers and interleaves the lanes. */
#define IC_INLINE inline __attribute__((always_inline))

/* The largest |coordinate| kept as it is; see above. */
const double kFar = 4294967296.0; /* 2^32 */

/* Four coordinates v (double), finite and below 2^32 in magnitude, with
 * error bound e: rounded to single where the bound settles them; ok has all
 * bits set in those lanes. */
IC_AVX2 IC_INLINE __m128 settle_near(__m256d v, __m256d e, __m128i &ok)
{
#if defined(IC_TIMING_NO_TESTS)
    (void)e;
    ok = _mm_set1_epi32(-1);
    return _mm256_cvtpd_ps(v);
#endif
    /* Compared as numbers: -0 and +0 agree, and rightly so, since either
     * zero gives floor -0 or +0, cell 0 and fraction +0. */
    const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(v, e));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(v, e));
    ok = _mm_castps_si128(_mm_cmpeq_ps(lo, hi));
    return lo;
}

/*
 * settle_near for any four coordinates: NaN and far lanes become 2^32 with
 * a zero bound and pass.
 */
IC_AVX2 IC_INLINE __m128 settle(__m256d v, __m256d e, __m128i &ok)
{
    const __m256d abs_mask = _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL));
    const __m256d far =
        _mm256_cmp_pd(_mm256_and_pd(v, abs_mask), _mm256_set1_pd(kFar), _CMP_NLT_UQ);
    v = _mm256_blendv_pd(v, _mm256_set1_pd(kFar), far);
    e = _mm256_andnot_pd(far, e);
    return settle_near(v, e, ok);
}

/*
 * One bound for a whole row.  Where every coordinate v = fma(m, d, a) of a
 * row has |d| <= dmax, the bound asked of each lane, a multiple of U
 * (|m d| + |a|) that 2^-50 (|m| |d| + |a|) meets with room (see RotatePos,
 * TiltPos), is met for every lane at once by 2^-50 fma(|m|, dmax, |a|),
 * which is at least 1 - U times 2^-50 (|m| |d| + |a|).  A larger bound is
 * still a bound: it can only hand on a lane more.  Where it is below
 * 2^-50 2^31, no coordinate of the row is NaN or far, and settle_near
 * serves.  Returns whether it does; e is the bound.
 */
IC_AVX2 IC_INLINE bool row_bound(double m, double dmax, double a, double &e)
{
    const __m128d big =
        _mm_fmadd_sd(_mm_set_sd(m < 0 ? -m : m), _mm_set_sd(dmax), _mm_set_sd(a < 0 ? -a : a));
    const double b = _mm_cvtsd_f64(big);
    e = b * 0x1p-50;
    return b <= 0x1p31; /* false for NaN */
}

/* The largest |c - centre| over the columns 0 .. ncols - 1, in double as
 * the lanes form it. */
inline double widest(int ncols, float centre)
{
    const double a = 0.0 - static_cast<double>(centre);
    const double b = static_cast<double>(ncols - 1) - static_cast<double>(centre);
    const double aa = a < 0 ? -a : a, ba = b < 0 ? -b : b;
    return aa > ba ? aa : ba; /* NaN where centre is: then no row is near */
}

IC_AVX2 IC_INLINE __m256 join(__m128 lo, __m128 hi)
{
    return _mm256_insertf128_ps(_mm256_castps128_ps256(lo), hi, 1);
}

IC_AVX2 IC_INLINE __m256i join(__m128i lo, __m128i hi)
{
    return _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
}

IC_AVX2 IC_INLINE __m256d abs_pd(__m256d v)
{
    return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
}

/* Lanes 0..7 as doubles, from the column c: lanes 0-3 and 4-7. */
IC_AVX2 IC_INLINE __m256d lanes_lo(int c)
{
    return _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(c), _mm_setr_epi32(0, 1, 2, 3)));
}
IC_AVX2 IC_INLINE __m256d lanes_hi(int c)
{
    return _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(c), _mm_setr_epi32(4, 5, 6, 7)));
}

/* Bits set in the lanes below n. */
IC_AVX2 IC_INLINE __m256i active_lanes(int n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

IC_AVX2 IC_INLINE __m256i in_range(__m256i i, __m256i n)
{
    return _mm256_and_si256(_mm256_cmpgt_epi32(i, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(n, i));
}

/* The weights of the four taps, in double, as the reference forms them. */
IC_AVX2 IC_INLINE void weights(__m128 dy, __m128 dx, __m256d one, __m256d *w)
{
    const __m256d ry1 = _mm256_cvtps_pd(dy), cx1 = _mm256_cvtps_pd(dx);
    const __m256d ry0 = _mm256_sub_pd(one, ry1), cx0 = _mm256_sub_pd(one, cx1);
    w[0] = _mm256_mul_pd(ry0, cx0);
    w[1] = _mm256_mul_pd(ry1, cx0);
    w[2] = _mm256_mul_pd(ry0, cx1);
    w[3] = _mm256_mul_pd(ry1, cx1);
}

/* dx = 0 in every lane: taps 3 and 4 add (+0) s, +-0 or NaN, to o.
 * Single precision gives the reference's sum exactly (a NaN is left to
 * the final test). */
template <int H> IC_AVX2 IC_INLINE void zero_column_taps(const __m128 (*s)[4], __m128 *result)
{
    const __m128 zero = _mm_setzero_ps();
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        result[h] = _mm_add_ps(result[h], _mm_mul_ps(zero, s[h][2]));
        result[h] = _mm_add_ps(result[h], _mm_mul_ps(zero, s[h][3]));
    }
}

/*
 * The taps of H quarters of four elements each, kept apart so that their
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
template <int H, bool ColumnWhole>
IC_AVX2 IC_INLINE void taps(const __m128 *dy, const __m128 *dx, const __m128 (*s)[4],
                            __m128 *result, __m128i *ok)
{
    const __m256d one = _mm256_set1_pd(1.0), k = _mm256_set1_pd(0x1p-49);
    __m256d w[H][4], o[H], sum[H];
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        weights(dy[h], dx[h], one, w[h]);
        o[h] = _mm256_setzero_pd();
        sum[h] = _mm256_setzero_pd();
        ok[h] = _mm_set1_epi32(-1);
    }
#pragma GCC unroll 4
    for (int t = 0; t < (ColumnWhole ? 2 : 4); ++t) {
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
            const __m256d sd = _mm256_cvtps_pd(s[h][t]);
            const __m256d v = _mm256_fmadd_pd(w[h][t], sd, o[h]);
#if defined(IC_TIMING_NO_TESTS)
            (void)k;
            result[h] = _mm256_cvtpd_ps(v);
            o[h] = _mm256_cvtps_pd(result[h]);
            continue;
#endif
            sum[h] = _mm256_fmadd_pd(w[h][t], abs_pd(sd), sum[h]);
            const __m128 lo = _mm256_cvtpd_ps(_mm256_fnmadd_pd(sum[h], k, v));
            const __m128 hi = _mm256_cvtpd_ps(_mm256_fmadd_pd(sum[h], k, v));
            ok[h] =
                _mm_and_si128(ok[h], _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
            result[h] = lo;
            o[h] = _mm256_cvtps_pd(lo);
        }
    }
    if (ColumnWhole)
        zero_column_taps<H>(s, result);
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
template <int H, bool ColumnWhole>
IC_AVX2 IC_INLINE void exact_taps(const __m128 *dy, const __m128 *dx, const __m128 (*s)[4],
                                  __m128 *result, __m128i *ok)
{
    const __m256d one = _mm256_set1_pd(1.0);
    __m256d w[H][4], o[H], exact[H];
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h) {
        weights(dy[h], dx[h], one, w[h]);
        o[h] = _mm256_setzero_pd();
        exact[h] = _mm256_castsi256_pd(_mm256_set1_epi32(-1));
    }
#pragma GCC unroll 4
    for (int t = 0; t < (ColumnWhole ? 2 : 4); ++t) {
#pragma GCC unroll 8
        for (int h = 0; h < H; ++h) {
            const __m256d p = _mm256_mul_pd(w[h][t], _mm256_cvtps_pd(s[h][t]));
            const __m256d v = _mm256_add_pd(o[h], p);
            const __m256d e = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(v, p), o[h], _CMP_EQ_OQ),
                                            _mm256_cmp_pd(_mm256_sub_pd(v, o[h]), p, _CMP_EQ_OQ));
            exact[h] = _mm256_and_pd(exact[h], e);
            result[h] = _mm256_cvtpd_ps(v);
            o[h] = _mm256_cvtps_pd(result[h]);
        }
    }
    /* four 64-bit masks to four 32-bit ones */
    const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
#pragma GCC unroll 8
    for (int h = 0; h < H; ++h)
        ok[h] = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(_mm256_castpd_si256(exact[h]), pick));
    if (ColumnWhole)
        zero_column_taps<H>(s, result);
}

/*
 * The second look at a quarter that taps() or exact_taps() left open in
 * some lane: each tap is settled by exactness where the double operations
 * are exact, and by the bound of taps() elsewhere.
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
template <bool ColumnWhole>
IC_AVX2 IC_INLINE void second_look(__m128 dy, __m128 dx, const __m128 (&s)[4], __m128 &result,
                                   __m128i &ok)
{
    const __m256d one = _mm256_set1_pd(1.0), k = _mm256_set1_pd(0x1p-49);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d ry1 = _mm256_cvtps_pd(dy), cx1 = _mm256_cvtps_pd(dx);
    const __m256d ry0 = _mm256_sub_pd(one, ry1), cx0 = _mm256_sub_pd(one, cx1);
    const __m256d ry[4] = {ry0, ry1, ry0, ry1}, cx[4] = {cx0, cx0, cx1, cx1};
    __m256d w[4];
    weights(dy, dx, one, w);
    __m256d exact = _mm256_and_pd(_mm256_cmp_pd(_mm256_sub_pd(one, ry0), ry1, _CMP_EQ_OQ),
                                  _mm256_cmp_pd(_mm256_sub_pd(one, cx0), cx1, _CMP_EQ_OQ));
    __m256d o = zero, sum = zero;
    __m128i good = _mm_set1_epi32(-1);
#pragma GCC unroll 4
    for (int t = 0; t < (ColumnWhole ? 2 : 4); ++t) {
        const __m256d sd = _mm256_cvtps_pd(s[t]);
        const __m256d p = _mm256_mul_pd(w[t], sd);
        const __m256d v = _mm256_fmadd_pd(w[t], sd, o);
        const __m256d sum_op = _mm256_add_pd(o, p);
        __m256d e = _mm256_cmp_pd(_mm256_fmsub_pd(ry[t], cx[t], w[t]), zero, _CMP_EQ_OQ);
        e = _mm256_and_pd(e, _mm256_cmp_pd(_mm256_fmsub_pd(w[t], sd, p), zero, _CMP_EQ_OQ));
        e = _mm256_and_pd(e, _mm256_cmp_pd(_mm256_sub_pd(sum_op, p), o, _CMP_EQ_OQ));
        e = _mm256_and_pd(e, _mm256_cmp_pd(_mm256_sub_pd(sum_op, o), p, _CMP_EQ_OQ));
        exact = _mm256_and_pd(exact, e);
        sum = _mm256_fmadd_pd(w[t], abs_pd(sd), sum);
        const __m256d bound = _mm256_andnot_pd(exact, _mm256_mul_pd(sum, k));
        const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(v, bound));
        const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(v, bound));
        good = _mm_and_si128(good, _mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi)));
        result = lo;
        o = _mm256_cvtps_pd(lo);
    }
    ok = good;
    if (ColumnWhole)
        zero_column_taps<1>(&s, &result);
}

/* d is a whole multiple of 2^-k, for d >= 0 (or NaN, which is not): d 2^k,
 * exact or infinite, is a whole number. */
IC_AVX2 IC_INLINE __m256 multiple_of(__m256 d, float two_k)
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
IC_AVX2 IC_INLINE bool short_weights(__m256 dy, __m256 dx, bool whole, const __m256 *s)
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

struct Frame {
    icbl::Plane plane; /* the window and output rows, for the reference */
    /* The window: pixel (i, j) at src[(i - first) * ncols + j], for the
     * frame rows lo <= i <= hi (at least one) that it holds. */
    const float *src;
    int first, lo, hi;
    int nrows, ncols;
    /* Plain loads are tried first: the row coordinate changes by at most
     * one along eight lanes, so that many groups lie on one row (measured
     * faster than the window alone up to that slope, about 8 degrees). */
    bool plain;
    /* Where the window of the same lanes kAhead output rows later lies:
     * ahead_rows from this window's leading row (its last where lead_down,
     * the window moving down the frame, its first otherwise), ahead_cols
     * from its first column.  Used where the caller prefetches (Rotate,
     * Tilt_spectrum). */
    bool lead_down;
    int ahead_rows, ahead_cols;
};

/*
 * How far ahead, in output rows, a window's rows are prefetched.  Where the
 * row coordinate changes along a row (Rotate, Tilt_spectrum), each output
 * row reaches into one new source row, a stretch of 1/|slope| pixels at a
 * time and a row (4 KiB and more) away from the last: a pattern the
 * hardware prefetchers do not follow, so every window row read for the
 * first time waited on memory (Tilt_spectrum at 0.5 degrees took 26 ms on
 * 4x1024x1024, 17 ms with this; 2 to 8 rows ahead measured alike).
 * A prefetch reads nothing into the result and cannot fault.
 */
const int kAhead = 4;

IC_AVX2 IC_INLINE void prefetch_window(const Frame &fr, int ilo, unsigned span, int jlo)
{
    int pr = (fr.lead_down ? ilo + static_cast<int>(span) + 1 : ilo) + fr.ahead_rows;
    int pc = jlo + fr.ahead_cols;
    pr = pr < fr.lo ? fr.lo : pr > fr.hi ? fr.hi : pr;
    pc = pc < 0 ? 0 : pc > fr.ncols - 9 ? fr.ncols - 9 : pc;
    const float *p = fr.src + static_cast<std::ptrdiff_t>(pr - fr.first) * fr.ncols + pc;
    _mm_prefetch(reinterpret_cast<const char *>(p), _MM_HINT_T0);
    _mm_prefetch(reinterpret_cast<const char *>(p + 8), _MM_HINT_T0);
}

/* One group of eight lanes: fractions and samples of the four taps. */
struct Cell {
    __m256 dy, dx, s[4];
};

/* The cells of eight lanes at (y, x), n of them active. */
template <bool Prefetch>
IC_AVX2 IC_INLINE void prepare(const Frame &fr, int n, __m256 y, __m256 x, Cell &cell)
{
    const __m256i act = active_lanes(n);
    const __m256 fy = _mm256_floor_ps(y), fx = _mm256_floor_ps(x);
    const __m256i i0 = _mm256_cvttps_epi32(fy), j0 = _mm256_cvttps_epi32(fx);
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i i1 = _mm256_add_epi32(i0, one), j1 = _mm256_add_epi32(j0, one);
    const __m256i nr = _mm256_set1_epi32(fr.nrows), nc = _mm256_set1_epi32(fr.ncols);
    const __m256i r0 = in_range(i0, nr), r1 = in_range(i1, nr);
    const __m256i c0 = _mm256_and_si256(in_range(j0, nc), act),
                  c1 = _mm256_and_si256(in_range(j1, nc), act);

    /* Fractions of coordinates none of whose taps pass are never used;
     * they are cleared so that a NaN there cannot reach the weights. */
    cell.dy = _mm256_and_ps(_mm256_sub_ps(y, fy), _mm256_castsi256_ps(_mm256_or_si256(r0, r1)));
    cell.dx = _mm256_and_ps(_mm256_sub_ps(x, fx), _mm256_castsi256_ps(_mm256_or_si256(c0, c1)));

    const __m256 zero = _mm256_set1_ps(-0.0f);
    const int i = _mm_cvtsi128_si32(_mm256_castsi256_si128(i0));
    const int j = _mm_cvtsi128_si32(_mm256_castsi256_si128(j0));
    const __m256i iota = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i same =
        _mm256_and_si256(_mm256_cmpeq_epi32(i0, _mm256_set1_epi32(i)),
                         _mm256_cmpeq_epi32(j0, _mm256_add_epi32(_mm256_set1_epi32(j), iota)));
    if (fr.plain && n == 8 && _mm256_movemask_ps(_mm256_castsi256_ps(same)) == 0xff && j >= 0 &&
        j <= fr.ncols - 9) {
        /* One row of cells over eight consecutive columns: plain loads.
         * Columns j .. j + 8 lie in the frame; rows are tested here. */
        if (Prefetch)
            prefetch_window(fr, i, 0, j);
        cell.s[0] = cell.s[1] = cell.s[2] = cell.s[3] = zero;
        if (i >= 0 && i <= fr.nrows - 1) {
            const float *p = fr.src + static_cast<std::ptrdiff_t>(i - fr.first) * fr.ncols + j;
            cell.s[0] = _mm256_loadu_ps(p);
            cell.s[2] = _mm256_loadu_ps(p + 1);
        }
        if (i >= -1 && i <= fr.nrows - 2) {
            const float *p =
                fr.src + static_cast<std::ptrdiff_t>(i + 1 - fr.first) * fr.ncols + j;
            cell.s[1] = _mm256_loadu_ps(p);
            cell.s[3] = _mm256_loadu_ps(p + 1);
        }
        return;
    }
    /* Samples.  Where the cells of all eight lanes lie in a window of at
     * most four rows by eight columns whose nine columns (the right
     * neighbours too) are inside the frame, each window row is loaded
     * twice (from its first column and one further), every lane picks its
     * column with a permute and its row with blends on the bits of its row
     * in the window.  The window rests on the cells of lanes 0 and 7 and is
     * checked against all eight.  Otherwise gathers under the tap masks.
     * Neither reads a pixel of a failing tap, and such a tap has the
     * sample -0. */
    const int ia = i, ib = _mm256_extract_epi32(i0, 7);
    const int ja = j, jb = _mm256_extract_epi32(j0, 7);
    const int ilo = ia < ib ? ia : ib, jlo = ja < jb ? ja : jb;
    /* unsigned: ilo may be -2^31 */
    const unsigned span = static_cast<unsigned>(ia < ib ? ib : ia) - static_cast<unsigned>(ilo);
    bool window = n == 8 && span <= 3 && jlo >= 0 && jlo <= fr.ncols - 9;
    __m256i irel = _mm256_setzero_si256(), jrel = _mm256_setzero_si256();
    if (window) {
        irel = _mm256_sub_epi32(i0, _mm256_set1_epi32(ilo));
        jrel = _mm256_sub_epi32(j0, _mm256_set1_epi32(jlo));
        const __m256i sv = _mm256_set1_epi32(static_cast<int>(span)), seven = _mm256_set1_epi32(7);
        const __m256i inside =
            _mm256_and_si256(_mm256_cmpeq_epi32(_mm256_max_epu32(irel, sv), sv),
                             _mm256_cmpeq_epi32(_mm256_max_epu32(jrel, seven), seven));
        window = _mm256_movemask_ps(_mm256_castsi256_ps(inside)) == 0xff;
    }
    const __m256i m1 = _mm256_and_si256(r0, c0), m2 = _mm256_and_si256(r1, c0);
    const __m256i m3 = _mm256_and_si256(r0, c1), m4 = _mm256_and_si256(r1, c1);
    if (window) {
        if (Prefetch)
            prefetch_window(fr, ilo, span, jlo);
        /* Row k of the window, from its first column (left) and the next
         * (right).  A row that the source window does not hold (outside
         * the frame, or one no tap reads) is read from its nearest row,
         * and the tap masks below clear what lanes took from it: a row an
         * in-frame tap reads is always held.  ilo + k cannot overflow: the
         * window spans at most four rows. */
        __m256 left[5], right[5];
        /* lanes on consecutive columns need no permute (Tilt_spectrum
         * always, Rotate mostly) */
        const bool shuffle =
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(jrel, iota))) != 0xff;
        auto load = [&](int k) IC_AVX2 {
            int r = ilo + k;
            r = r < fr.lo ? fr.lo : r > fr.hi ? fr.hi : r;
            const float *p = fr.src + static_cast<std::ptrdiff_t>(r - fr.first) * fr.ncols + jlo;
            if (shuffle) {
                left[k] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p), jrel);
                right[k] = _mm256_permutevar8x32_ps(_mm256_loadu_ps(p + 1), jrel);
            } else {
                left[k] = _mm256_loadu_ps(p);
                right[k] = _mm256_loadu_ps(p + 1);
            }
        };
        /* blendv takes the sign bit: bit 0 and bit 1 of the row in the
         * window */
        const __m256 b0 = _mm256_castsi256_ps(_mm256_slli_epi32(irel, 31));
        load(0);
        load(1);
        if (span == 0) { /* one row of cells: Scale, and Rotate near 0 */
            cell.s[0] = left[0];
            cell.s[2] = right[0];
            cell.s[1] = left[1];
            cell.s[3] = right[1];
        } else if (span <= 1) {
            load(2);
            cell.s[0] = _mm256_blendv_ps(left[0], left[1], b0);
            cell.s[2] = _mm256_blendv_ps(right[0], right[1], b0);
            cell.s[1] = _mm256_blendv_ps(left[1], left[2], b0);
            cell.s[3] = _mm256_blendv_ps(right[1], right[2], b0);
        } else {
            load(2);
            load(3);
            load(4);
            const __m256 b1 = _mm256_castsi256_ps(_mm256_slli_epi32(irel, 30));
            cell.s[0] = _mm256_blendv_ps(_mm256_blendv_ps(left[0], left[1], b0),
                                         _mm256_blendv_ps(left[2], left[3], b0), b1);
            cell.s[2] = _mm256_blendv_ps(_mm256_blendv_ps(right[0], right[1], b0),
                                         _mm256_blendv_ps(right[2], right[3], b0), b1);
            cell.s[1] = _mm256_blendv_ps(_mm256_blendv_ps(left[1], left[2], b0),
                                         _mm256_blendv_ps(left[3], left[4], b0), b1);
            cell.s[3] = _mm256_blendv_ps(_mm256_blendv_ps(right[1], right[2], b0),
                                         _mm256_blendv_ps(right[3], right[4], b0), b1);
        }
        /* every tap of every lane inside the frame: nothing to clear */
        if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(m1, m4))) != 0xff) {
            cell.s[0] = _mm256_blendv_ps(zero, cell.s[0], _mm256_castsi256_ps(m1));
            cell.s[1] = _mm256_blendv_ps(zero, cell.s[1], _mm256_castsi256_ps(m2));
            cell.s[2] = _mm256_blendv_ps(zero, cell.s[2], _mm256_castsi256_ps(m3));
            cell.s[3] = _mm256_blendv_ps(zero, cell.s[3], _mm256_castsi256_ps(m4));
        }
    } else if (_mm256_testz_si256(_mm256_or_si256(_mm256_or_si256(m1, m2), _mm256_or_si256(m3, m4)),
                                  _mm256_set1_epi32(-1))) {
        /* no tap of any lane in the frame */
        cell.s[0] = cell.s[1] = cell.s[2] = cell.s[3] = zero;
    } else {
        /* Offsets within the source window; those of lanes outside the
         * frame may wrap, and they are masked. */
        IC_TALLY(gathered, n);
        const __m256i idx = _mm256_add_epi32(
            _mm256_mullo_epi32(_mm256_sub_epi32(i0, _mm256_set1_epi32(fr.first)), nc), j0);
        const __m256i down = _mm256_add_epi32(idx, nc);
        if (_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_and_si256(m1, m4))) == 0xff) {
            /* Every tap of every lane in the frame: each lane's two pixels
             * of a row are adjacent, one 64-bit element of a gather; the
             * pairs are then parted by shuffles, which move bits only. */
            const double *base = reinterpret_cast<const double *>(fr.src);
            auto pairs = [&](__m256i at, __m256 &left, __m256 &right) IC_AVX2 {
                /* the masked form, every lane on: the plain one trips gcc 12's
                 * maybe-uninitialized warning */
                const __m256d none = _mm256_setzero_pd();
                const __m256d all = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
                const __m256 a = _mm256_castpd_ps(
                    _mm256_mask_i32gather_pd(none, base, _mm256_castsi256_si128(at), all, 4));
                const __m256 b = _mm256_castpd_ps(
                    _mm256_mask_i32gather_pd(none, base, _mm256_extracti128_si256(at, 1), all, 4));
                /* lanes 0 1 4 5 | 2 3 6 7, in 64-bit pieces put back in order */
                left = _mm256_castpd_ps(
                    _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0x88)), 0xd8));
                right = _mm256_castpd_ps(
                    _mm256_permute4x64_pd(_mm256_castps_pd(_mm256_shuffle_ps(a, b, 0xdd)), 0xd8));
            };
            pairs(idx, cell.s[0], cell.s[2]);
            pairs(down, cell.s[1], cell.s[3]);
            return;
        }
        cell.s[0] = _mm256_mask_i32gather_ps(zero, fr.src, idx, _mm256_castsi256_ps(m1), 4);
        cell.s[1] = _mm256_mask_i32gather_ps(zero, fr.src, down, _mm256_castsi256_ps(m2), 4);
        cell.s[2] = _mm256_mask_i32gather_ps(zero, fr.src, _mm256_add_epi32(idx, one),
                                             _mm256_castsi256_ps(m3), 4);
        cell.s[3] = _mm256_mask_i32gather_ps(zero, fr.src, _mm256_add_epi32(down, one),
                                             _mm256_castsi256_ps(m4), 4);
    }
}

/* ok, less the lanes whose result is NaN: such a result is the reference's,
 * its payload depends on how the x87 unit combines the operands. */
IC_AVX2 IC_INLINE __m256 and_ordered(__m256 ok, __m256 res)
{
    return _mm256_and_ps(ok, _mm256_cmp_ps(res, res, _CMP_ORD_Q));
}

/* Hands the lanes in redo, k of them at element (r + k dr, c + k dc), to the
 * reference; y and x are the lanes' coordinates, res what they gave here.
 * Rare, and out of line: inlined into every loop it cost Translate 5%. */
IC_AVX2 __attribute__((noinline, cold)) void
hand_back(const Frame &fr, int r, int c, int dr, int dc, int redo, __m256 y, __m256 x, __m256 res)
{
#if defined(IC_COUNT_HANDBACKS)
    const int nan = _mm256_movemask_ps(_mm256_cmp_ps(res, res, _CMP_UNORD_Q)) & redo;
    const int zero =
        _mm256_movemask_ps(_mm256_cmp_ps(res, _mm256_setzero_ps(), _CMP_EQ_OQ)) & redo & ~nan;
    IC_TALLY(nan, __builtin_popcount(static_cast<unsigned>(nan)));
    IC_TALLY(sign, __builtin_popcount(static_cast<unsigned>(zero)));
    IC_TALLY(tie, __builtin_popcount(static_cast<unsigned>(redo & ~nan & ~zero)));
#else
    (void)res;
#endif
    alignas(32) float ya[8], xa[8];
    _mm256_store_ps(ya, y);
    _mm256_store_ps(xa, x);
    for (int k = 0; k < 8; ++k)
        if (redo & (1 << k))
            icbl::bilinear_sample(fr.plane, r + k * dr, c + k * dc, ya[k], xa[k]);
}

/* Stores the n results of eight lanes at out(f, r, c) and hands the lanes
 * the bound left open to the reference. */
IC_AVX2 IC_INLINE void finish(const Frame &fr, int r, int c, int n, __m256 y, __m256 x, __m256 res,
                              __m256 ok)
{
    const __m256i act = active_lanes(n);
    ok = and_ordered(ok, res);
    float *o = fr.plane.out_row(r) + c;
    if (n == 8)
        _mm256_storeu_ps(o, res);
    else
        _mm256_maskstore_ps(o, act, res);

    const int redo = _mm256_movemask_ps(_mm256_andnot_ps(ok, _mm256_castsi256_ps(act)));
    IC_TALLY(elements, n);
    if (redo != 0)
        hand_back(fr, r, c, 0, 1, redo, y, x, res);
}

/* The results of G groups of eight lanes with coordinates y[g], x[g], n[g]
 * of them active, and in good the lanes whose result the bounds settled
 * (a NaN still needs the reference, and_ordered). */
template <int G, bool Prefetch>
IC_AVX2 IC_INLINE void sample_lanes(const Frame &fr, const int *n, const __m256 *y, const __m256 *x,
                                    __m256 *out, __m256 *good)
{
    Cell cell[G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g)
        prepare<Prefetch>(fr, n[g], y[g], x[g], cell[g]);
    __m128 dy[2 * G], dx[2 * G], s[2 * G][4], res[2 * G];
    __m128i ok[2 * G];
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
        dy[2 * g] = _mm256_castps256_ps128(cell[g].dy);
        dy[2 * g + 1] = _mm256_extractf128_ps(cell[g].dy, 1);
        dx[2 * g] = _mm256_castps256_ps128(cell[g].dx);
        dx[2 * g + 1] = _mm256_extractf128_ps(cell[g].dx, 1);
#pragma GCC unroll 4
        for (int t = 0; t < 4; ++t) {
            s[2 * g][t] = _mm256_castps256_ps128(cell[g].s[t]);
            s[2 * g + 1][t] = _mm256_extractf128_ps(cell[g].s[t], 1);
        }
    }
    __m256 whole = _mm256_cmp_ps(cell[0].dx, _mm256_setzero_ps(), _CMP_EQ_OQ);
#pragma GCC unroll 2
    for (int g = 1; g < G; ++g)
        whole = _mm256_and_ps(whole, _mm256_cmp_ps(cell[g].dx, _mm256_setzero_ps(), _CMP_EQ_OQ));
    const bool column_whole = _mm256_movemask_ps(whole) == 0xff;
    bool exact = true;
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g)
        exact = exact && short_weights(cell[g].dy, cell[g].dx, column_whole, cell[g].s);
#if defined(IC_TIMING_NO_TESTS)
    exact = false;
#endif
    if (column_whole) {
        if (exact)
            exact_taps<2 * G, true>(dy, dx, s, res, ok);
        else
            taps<2 * G, true>(dy, dx, s, res, ok);
    } else if (exact) {
        exact_taps<2 * G, false>(dy, dx, s, res, ok);
    } else {
        taps<2 * G, false>(dy, dx, s, res, ok);
    }
    __m128i all_ok = ok[0];
#pragma GCC unroll 4
    for (int h = 1; h < 2 * G; ++h)
        all_ok = _mm_and_si128(all_ok, ok[h]);
    if (_mm_movemask_ps(_mm_castsi128_ps(all_ok)) != 0xf) {
#pragma GCC unroll 4
        for (int h = 0; h < 2 * G; ++h)
            if (_mm_movemask_ps(_mm_castsi128_ps(ok[h])) != 0xf) {
                IC_TALLY(second, 4);
                if (column_whole)
                    second_look<true>(dy[h], dx[h], s[h], res[h], ok[h]);
                else
                    second_look<false>(dy[h], dx[h], s[h], res[h], ok[h]);
            }
    }
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g) {
        out[g] = join(res[2 * g], res[2 * g + 1]);
        good[g] = _mm256_castsi256_ps(join(ok[2 * g], ok[2 * g + 1]));
    }
}

/* Output elements (f, r, c + 8g + k), k < n[g], for G groups of eight
 * lanes with coordinates y[g], x[g]. */
template <int G, bool Prefetch>
IC_AVX2 IC_INLINE void sample(const Frame &fr, int r, int c, const int *n, const __m256 *y,
                              const __m256 *x)
{
    __m256 res[G], ok[G];
    sample_lanes<G, Prefetch>(fr, n, y, x, res, ok);
#pragma GCC unroll 2
    for (int g = 0; g < G; ++g)
        finish(fr, r, c + 8 * g, n[g], y[g], x[g], res[g], ok[g]);
}

/* One output row: pos(c, n, y, x) gives the coordinates of the eight lanes
 * from column c, n of them active.  Sixteen columns at a time, eight at the
 * end. */
template <class Pos> IC_AVX2 IC_INLINE void row(const Frame &fr, int r, const Pos &pos)
{
    const int ncols = fr.ncols;
    int c = 0;
    for (; ncols - c >= 16; c += 16) {
        const int n[2] = {8, 8};
        __m256 y[2], x[2];
        pos(c, 8, y[0], x[0]);
        pos(c + 8, 8, y[1], x[1]);
        sample<2, true>(fr, r, c, n, y, x);
    }
    for (; c < ncols; c = (ncols - c > 8) ? c + 8 : ncols) {
        const int n[1] = {ncols - c < 8 ? ncols - c : 8};
        __m256 y[1], x[1];
        pos(c, n[0], y[0], x[0]);
        sample<1, true>(fr, r, c, n, y, x);
    }
}

/* Rows r .. r + m - 1 of an export whose row coordinate ys[k] is the same
 * along each row and whose column coordinates do not depend on the row:
 * pos forms those once for all m rows. */
template <class Pos>
IC_AVX2 IC_INLINE void rows_shared(const Frame &fr, int r, int m, const float *ys, const Pos &pos)
{
    const int ncols = fr.ncols;
    int c = 0;
    for (; ncols - c >= 16; c += 16) {
        const int n[2] = {8, 8};
        __m256 y[2], x[2];
        pos(c, 8, y[0], x[0]);
        pos(c + 8, 8, y[1], x[1]);
        for (int k = 0; k < m; ++k) {
            y[0] = y[1] = _mm256_set1_ps(ys[k]);
            sample<2, false>(fr, r + k, c, n, y, x);
        }
    }
    for (; c < ncols; c = (ncols - c > 8) ? c + 8 : ncols) {
        const int n[1] = {ncols - c < 8 ? ncols - c : 8};
        __m256 y[1], x[1];
        pos(c, n[0], y[0], x[0]);
        for (int k = 0; k < m; ++k) {
            y[0] = _mm256_set1_ps(ys[k]);
            sample<1, false>(fr, r + k, c, n, y, x);
        }
    }
}

/* Coordinates of eight lanes from their two settled halves; lanes below n
 * that the bound left open get fix(k) from the reference formula. */
/* The lanes in open of v from the reference formula fix(k).  Rare, and kept
 * out of line, as hand_back is, so that the loops around stay compact. */
template <class Fix>
IC_AVX2 __attribute__((noinline, cold)) __m256 fix_coords(__m256 v, int open, Fix fix)
{
    IC_TALLY(coordinate, __builtin_popcount(static_cast<unsigned>(open)));
    alignas(32) float a[8];
    _mm256_store_ps(a, v);
    for (int k = 0; k < 8; ++k)
        if (open & (1 << k))
            a[k] = fix(k);
    return _mm256_load_ps(a);
}

template <class Fix>
IC_AVX2 IC_INLINE __m256 coords(int n, __m128 lo, __m128i ok_lo, __m128 hi, __m128i ok_hi, Fix fix)
{
    const __m256 v = join(lo, hi);
    const int open = ~_mm256_movemask_ps(_mm256_castsi256_ps(join(ok_lo, ok_hi))) & ((1 << n) - 1);
    return open == 0 ? v : fix_coords(v, open, fix);
}

/*
 * Translate: x = single(c - shift[1]), one subtraction, done in double:
 * |v - exact| <= U |exact|, the extended one within u |exact|, forming v -+ E
 * within U (|v| + E).  E = 2^-50 |v| covers the 2.01 U |exact| with room.
 * The row coordinate comes from the reference formula, once per row, and
 * the column coordinates serve four rows.
 */
struct TranslatePos {
    float y, s1;
    IC_AVX2 IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        const __m256d sd = _mm256_set1_pd(s1), k = _mm256_set1_pd(0x1p-50);
        const __m256d vl = _mm256_sub_pd(lanes_lo(c), sd), vh = _mm256_sub_pd(lanes_hi(c), sd);
        __m128i okl, okh;
        const __m128 xl = settle(vl, _mm256_mul_pd(abs_pd(vl), k), okl);
        const __m128 xh = settle(vh, _mm256_mul_pd(abs_pd(vh), k), okh);
        const float sh = s1;
        xv = coords(n, xl, okl, xh, okh,
                    [c, sh](int l) { return icbl::translate_coord(c + l, sh); });
        yv = _mm256_set1_ps(y);
    }
};

/*
 * Rotate: y = single(sin t dc + A), dc = c - c1, with A per row from the
 * reference.  In double, dc (one rounding) and fma(sin t, dc, A) (one more):
 * |v - exact| <= U (2.01 |P| + |A|) for the exact product P; the reference's
 * three extended roundings stay within u (3.02 |P| + |A|); forming v -+ E
 * adds 1.01 U (|P| + |A|).  All of it is below 3.1 U (|P| + |A|), and
 * E = 2^-50 (|sin t| |dc| + |A|) is nearly 8 U (|P| + |A|).  Likewise x with
 * cos t and B.  Near: one E for the row, from its widest |dc| (row_bound).
 */
template <bool Near> struct RotatePos {
    double ct, st;
    float c1;
    icbl::RotateRow row;
    double ey, ex; /* the row's bounds (row_bound), where Near */
    IC_AVX2 IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        const __m256d cd = _mm256_set1_pd(c1), k = _mm256_set1_pd(0x1p-50);
        const __m256d sv = _mm256_set1_pd(st), cv = _mm256_set1_pd(ct);
        const __m256d a = _mm256_set1_pd(static_cast<double>(row.a));
        const __m256d b = _mm256_set1_pd(static_cast<double>(row.b));
        const __m256d dl = _mm256_sub_pd(lanes_lo(c), cd), dh = _mm256_sub_pd(lanes_hi(c), cd);
        __m128i oyl, oyh, oxl, oxh;
        __m128 yl, yh, xl, xh;
        if (Near) {
            const __m256d eyv = _mm256_set1_pd(ey), exv = _mm256_set1_pd(ex);
            yl = settle_near(_mm256_fmadd_pd(sv, dl, a), eyv, oyl);
            yh = settle_near(_mm256_fmadd_pd(sv, dh, a), eyv, oyh);
            xl = settle_near(_mm256_fmadd_pd(cv, dl, b), exv, oxl);
            xh = settle_near(_mm256_fmadd_pd(cv, dh, b), exv, oxh);
        } else {
            const __m256d sa = abs_pd(sv), ca = abs_pd(cv), aa = abs_pd(a), ba = abs_pd(b);
            const __m256d dla = abs_pd(dl), dha = abs_pd(dh);
            yl = settle(_mm256_fmadd_pd(sv, dl, a), _mm256_mul_pd(_mm256_fmadd_pd(sa, dla, aa), k),
                        oyl);
            yh = settle(_mm256_fmadd_pd(sv, dh, a), _mm256_mul_pd(_mm256_fmadd_pd(sa, dha, aa), k),
                        oyh);
            xl = settle(_mm256_fmadd_pd(cv, dl, b), _mm256_mul_pd(_mm256_fmadd_pd(ca, dla, ba), k),
                        oxl);
            xh = settle(_mm256_fmadd_pd(cv, dh, b), _mm256_mul_pd(_mm256_fmadd_pd(ca, dha, ba), k),
                        oxh);
        }
        const icbl::RotateRow rw = row;
        const long double s = st, co = ct;
        const float cc = c1;
        yv = coords(n, yl, oyl, yh, oyh,
                    [c, s, cc, rw](int l) { return icbl::rotate_y(c + l, s, cc, rw); });
        xv = coords(n, xl, oxl, xh, oxh,
                    [c, co, cc, rw](int l) { return icbl::rotate_x(c + l, co, cc, rw); });
    }
};

/*
 * Rotate by an angle within 30 degrees of a quarter turn (|cos t| <= 1/2).
 * Along an output row the source position then crosses a frame row at
 * nearly every column, and eight lanes along a row need gathers (90
 * degrees took 1.4 times as long as 17); down an output column it moves
 * along a frame row instead.  So there the lanes run down
 * columns: a block of eight output rows is sampled column by column, and
 * each eight columns are turned into eight row pieces (a transpose, bits
 * moved, not computed) and stored before the lanes the bounds left open go
 * to the reference.  The coordinates are RotatePos's lane by lane, each
 * lane with the A and B of its own row, and its bound holds as it is.
 * Nearer 45 degrees both ways gather, and along rows measured faster.
 */
struct RotateColumnPos {
    double ct, st;
    float c1;
    const icbl::RotateRow *rows; /* the block's rows; the last repeats past m */
    IC_AVX2 IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        const __m256d k = _mm256_set1_pd(0x1p-50);
        const __m256d sv = _mm256_set1_pd(st), cv = _mm256_set1_pd(ct);
        const __m256d d = _mm256_set1_pd(static_cast<double>(c) - static_cast<double>(c1));
        const __m256d al =
            _mm256_setr_pd(static_cast<double>(rows[0].a), static_cast<double>(rows[1].a),
                           static_cast<double>(rows[2].a), static_cast<double>(rows[3].a));
        const __m256d ah =
            _mm256_setr_pd(static_cast<double>(rows[4].a), static_cast<double>(rows[5].a),
                           static_cast<double>(rows[6].a), static_cast<double>(rows[7].a));
        const __m256d bl =
            _mm256_setr_pd(static_cast<double>(rows[0].b), static_cast<double>(rows[1].b),
                           static_cast<double>(rows[2].b), static_cast<double>(rows[3].b));
        const __m256d bh =
            _mm256_setr_pd(static_cast<double>(rows[4].b), static_cast<double>(rows[5].b),
                           static_cast<double>(rows[6].b), static_cast<double>(rows[7].b));
        const __m256d sd = _mm256_mul_pd(abs_pd(sv), abs_pd(d)),
                      cd = _mm256_mul_pd(abs_pd(cv), abs_pd(d));
        __m128i oyl, oyh, oxl, oxh;
        const __m128 yl = settle(_mm256_fmadd_pd(sv, d, al),
                                 _mm256_mul_pd(_mm256_add_pd(sd, abs_pd(al)), k), oyl);
        const __m128 yh = settle(_mm256_fmadd_pd(sv, d, ah),
                                 _mm256_mul_pd(_mm256_add_pd(sd, abs_pd(ah)), k), oyh);
        const __m128 xl = settle(_mm256_fmadd_pd(cv, d, bl),
                                 _mm256_mul_pd(_mm256_add_pd(cd, abs_pd(bl)), k), oxl);
        const __m128 xh = settle(_mm256_fmadd_pd(cv, d, bh),
                                 _mm256_mul_pd(_mm256_add_pd(cd, abs_pd(bh)), k), oxh);
        const icbl::RotateRow *rw = rows;
        const long double s = st, co = ct;
        const float cc = c1;
        yv = coords(n, yl, oyl, yh, oyh,
                    [c, s, cc, rw](int l) { return icbl::rotate_y(c, s, cc, rw[l]); });
        xv = coords(n, xl, oxl, xh, oxh,
                    [c, co, cc, rw](int l) { return icbl::rotate_x(c, co, cc, rw[l]); });
    }
};

/* v[q] becomes the vector of element q of each of the eight vectors. */
IC_AVX2 IC_INLINE void transpose8(__m256 *v)
{
    __m256 t[8], u[8];
#pragma GCC unroll 4
    for (int q = 0; q < 8; q += 2) {
        t[q] = _mm256_unpacklo_ps(v[q], v[q + 1]);
        t[q + 1] = _mm256_unpackhi_ps(v[q], v[q + 1]);
    }
#pragma GCC unroll 2
    for (int q = 0; q < 8; q += 4) {
        u[q] = _mm256_shuffle_ps(t[q], t[q + 2], 0x44);
        u[q + 1] = _mm256_shuffle_ps(t[q], t[q + 2], 0xee);
        u[q + 2] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0x44);
        u[q + 3] = _mm256_shuffle_ps(t[q + 1], t[q + 3], 0xee);
    }
#pragma GCC unroll 4
    for (int q = 0; q < 4; ++q) {
        v[q] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x20);
        v[q + 4] = _mm256_permute2f128_ps(u[q], u[q + 4], 0x31);
    }
}

/* Rows r .. r + m - 1 (m <= 8), lanes down the columns (up them where up:
 * lane k then has row r + m - 1 - k): see RotateColumnPos. */
template <class Pos>
IC_AVX2 IC_INLINE void columns(const Frame &fr, int r, int m, bool up, const Pos &pos)
{
    const int ncols = fr.ncols;
    const __m256 act = _mm256_castsi256_ps(active_lanes(m));
    for (int c = 0; c < ncols; c += 8) {
        const int w = ncols - c < 8 ? ncols - c : 8;
        __m256 res[8], ok[8];
        int q = 0;
        for (; w - q >= 2; q += 2) {
            const int n[2] = {m, m};
            __m256 y[2], x[2];
            pos(c + q, m, y[0], x[0]);
            pos(c + q + 1, m, y[1], x[1]);
            sample_lanes<2, true>(fr, n, y, x, res + q, ok + q);
        }
        if (q < w) {
            const int n[1] = {m};
            __m256 y[1], x[1];
            pos(c + q, m, y[0], x[0]);
            sample_lanes<1, true>(fr, n, y, x, res + q, ok + q);
        }
        __m256 rows[8];
#pragma GCC unroll 8
        for (int k = 0; k < 8; ++k)
            rows[k] = res[k];
        transpose8(rows);
        const __m256i cols = active_lanes(w);
        for (int k = 0; k < m; ++k) {
            const int rk = up ? r + m - 1 - k : r + k;
            float *o = fr.plane.out_row(rk) + c;
            if (w == 8)
                _mm256_storeu_ps(o, rows[k]);
            else
                _mm256_maskstore_ps(o, cols, rows[k]);
        }
        IC_TALLY(elements, m * w);
        for (q = 0; q < w; ++q) {
            const int redo = _mm256_movemask_ps(_mm256_andnot_ps(and_ordered(ok[q], res[q]), act));
            if (redo != 0) {
                __m256 y, x;
                pos(c + q, m, y, x);
                hand_back(fr, up ? r + m - 1 : r, c + q, up ? -1 : 1, 0, redo, y, x, res[q]);
            }
        }
    }
}

/*
 * Scale: x = single((c - c1) / factor + c1).  In double, d = c - c1, then
 * d times the rounded reciprocal of factor, then + c1: four roundings, so
 * |v - exact| <= U (4.02 |Q| + |c1|) for the exact quotient Q; the
 * reference's three extended roundings stay within u (3.02 |Q| + |c1|);
 * forming v -+ E adds 1.01 U (|Q| + |c1|).  E = 2^-50 (|q| + |c1|) is nearly
 * 8 U (|Q| + |c1|), above the 5.1 U of the sum.  The reciprocal gives the
 * quotient's special cases too: 1/0 = inf, 1/inf = 0, and d * (1/f) has the
 * sign, infinity or NaN of d / f; no reciprocal or product here overflows
 * or underflows (|d| < 2^130, 2^-128 < |1/f| <= 2^149).  Where the bound
 * cannot settle the rounding, the reference divides.  As in Translate the
 * row coordinate is the reference's and the column coordinates serve four
 * rows.
 */
struct ScalePos {
    float y, c1, factor;
    double rf; /* double(1 / factor) */
    IC_AVX2 IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        const __m256d cd = _mm256_set1_pd(c1), ca = abs_pd(cd), k = _mm256_set1_pd(0x1p-50);
        const __m256d rv = _mm256_set1_pd(rf);
        const __m256d ql = _mm256_mul_pd(_mm256_sub_pd(lanes_lo(c), cd), rv);
        const __m256d qh = _mm256_mul_pd(_mm256_sub_pd(lanes_hi(c), cd), rv);
        __m128i okl, okh;
        const __m128 xl =
            settle(_mm256_add_pd(ql, cd), _mm256_mul_pd(_mm256_add_pd(abs_pd(ql), ca), k), okl);
        const __m128 xh =
            settle(_mm256_add_pd(qh, cd), _mm256_mul_pd(_mm256_add_pd(abs_pd(qh), ca), k), okh);
        const float cc = c1, fa = factor;
        xv = coords(n, xl, okl, xh, okh,
                    [c, cc, fa](int l) { return icbl::scale_coord(c + l, cc, fa); });
        yv = _mm256_set1_ps(y);
    }
};

/*
 * Tilt_spectrum: y = single(r + (c - pivot) t).  In double, d = c - pivot,
 * then fma(d, t, r): the bound of Rotate with P = (c - pivot) t and r for A,
 * and as there one E for the row where Near.
 * x = single(c): cvtdq2ps rounds the integer once, as the reference does.
 */
template <bool Near> struct TiltPos {
    int r;
    float pivot, t;
    double e; /* the row's bound (row_bound), where Near */
    IC_AVX2 IC_INLINE void operator()(int c, int n, __m256 &yv, __m256 &xv) const
    {
        const __m256d pd = _mm256_set1_pd(pivot), tv = _mm256_set1_pd(t);
        const __m256d ta = abs_pd(tv), k = _mm256_set1_pd(0x1p-50);
        const __m256d rv = _mm256_set1_pd(r), ra = abs_pd(rv);
        const __m256d dl = _mm256_sub_pd(lanes_lo(c), pd), dh = _mm256_sub_pd(lanes_hi(c), pd);
        __m128i okl, okh;
        __m128 yl, yh;
        if (Near) {
            const __m256d ev = _mm256_set1_pd(e);
            yl = settle_near(_mm256_fmadd_pd(dl, tv, rv), ev, okl);
            yh = settle_near(_mm256_fmadd_pd(dh, tv, rv), ev, okh);
        } else {
            yl = settle(_mm256_fmadd_pd(dl, tv, rv),
                        _mm256_mul_pd(_mm256_fmadd_pd(abs_pd(dl), ta, ra), k), okl);
            yh = settle(_mm256_fmadd_pd(dh, tv, rv),
                        _mm256_mul_pd(_mm256_fmadd_pd(abs_pd(dh), ta, ra), k), okh);
        }
        const int rr = r;
        const float pv = pivot, tt = t;
        yv = coords(n, yl, okl, yh, okh,
                    [rr, c, pv, tt](int l) { return icbl::tilt_y(rr, c + l, pv, tt); });
        xv = _mm256_cvtepi32_ps(
            _mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
};

/* slope: how far the row coordinate moves from one column to the next;
 * dyr and dxr, how far the source position moves from one group of lanes
 * to the one sampled a row later (or a column, in Rotate's columns), for
 * the prefetches.  Only for a cube with at least one element. */
Frame frame(const icbl::Plane &p, double slope, double dyr = 0, double dxr = 0)
{
    slope = slope < 0 ? -slope : slope;
    const bool plain = 7 * slope <= 1;
    Frame fr = {p, p.src, p.first, p.lo(), p.hi() - 1, p.nrows, p.ncols, plain, true, 0, 0};
    /* a distance for the prefetcher, not a value of the result; |dyr| and
     * |dxr| are at most 1, and a NaN (from a NaN angle) leaves them 0 */
    if (dyr >= -1 && dyr <= 1 && dxr >= -1 && dxr <= 1) {
        fr.lead_down = dyr >= 0;
        fr.ahead_rows = static_cast<int>(kAhead * dyr + (dyr < 0 ? -0.5 : 0.5));
        fr.ahead_cols = static_cast<int>(kAhead * dxr + (dxr < 0 ? -0.5 : 0.5));
    }
    return fr;
}

} // namespace

IC_AVX2 void icbl::translate_avx2(const Plane &p, const float *shift, int r1) noexcept
{
    const Frame fr = frame(p, 0);
    for (int r = p.r0; r < r1; r = r1 - r > 4 ? r + 4 : r1) {
        const int m = r1 - r < 4 ? r1 - r : 4;
        float ys[4];
        for (int k = 0; k < m; ++k)
            ys[k] = translate_coord(r + k, shift[0]);
        rows_shared(fr, r, m, ys, TranslatePos{0, shift[1]});
    }
}

IC_AVX2 void icbl::rotate_avx2(const Plane &p, const float *center, double ct, double st,
                               int r1) noexcept
{
    const float c0 = center[0], c1 = center[1];
    if (std::fabs(ct) <= 0.5) { /* see RotateColumnPos; NaN is not */
        /* Down a column the source position steps by (cos t, -sin t): up
         * the column where that goes left, so that eight lanes can take
         * plain loads from one row. */
        const bool up = st > 0;
        /* columns step by (sin t, cos t) */
        const Frame fr = frame(p, ct, st, ct);
        for (int r = p.r0; r < r1; r += 8) {
            const int m = r1 - r < 8 ? r1 - r : 8;
            icbl::RotateRow rows[8];
            for (int k = 0; k < 8; ++k) {
                const int l = k < m ? k : m - 1;
                rows[k] = rotate_row(up ? r + m - 1 - l : r + l, ct, st, c0, c1);
            }
            columns(fr, r, m, up, RotateColumnPos{ct, st, c1, rows});
        }
        return;
    }
    const double dmax = widest(p.ncols, c1);
    const Frame fr = frame(p, st, ct, -st);
    for (int r = p.r0; r < r1; ++r) {
        const icbl::RotateRow rw = rotate_row(r, ct, st, c0, c1);
        double ey, ex;
        const bool near_y = row_bound(st, dmax, static_cast<double>(rw.a), ey);
        const bool near_x = row_bound(ct, dmax, static_cast<double>(rw.b), ex);
        if (near_y && near_x)
            row(fr, r, RotatePos<true>{ct, st, c1, rw, ey, ex});
        else
            row(fr, r, RotatePos<false>{ct, st, c1, rw, 0, 0});
    }
}

IC_AVX2 void icbl::scale_avx2(const Plane &p, const float *center, float factor, int r1) noexcept
{
    const float c0 = center[0], c1 = center[1];
    const double rf = 1.0 / static_cast<double>(factor);
    const Frame fr = frame(p, 0);
    for (int r = p.r0; r < r1; r = r1 - r > 4 ? r + 4 : r1) {
        const int m = r1 - r < 4 ? r1 - r : 4;
        float ys[4];
        for (int k = 0; k < m; ++k)
            ys[k] = scale_coord(r + k, c0, factor);
        rows_shared(fr, r, m, ys, ScalePos{0, c1, factor, rf});
    }
}

IC_AVX2 void icbl::tilt_avx2(const Plane &p, float pivot, float t, int r1) noexcept
{
    const double dmax = widest(p.ncols, pivot);
    const Frame fr = frame(p, t, 1, 0);
    for (int r = p.r0; r < r1; ++r) {
        double e;
        if (row_bound(t, dmax, r, e))
            row(fr, r, TiltPos<true>{r, pivot, t, e});
        else
            row(fr, r, TiltPos<false>{r, pivot, t, 0});
    }
}

#endif
