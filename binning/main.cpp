/*
 * Binning2x2: each 2x2 block of a frame becomes one pixel.
 *
 * A block is blank when one of its pixels, truncated to a 32-bit integer,
 * equals `blank`; the pixels are tested top-left, top-right, bottom-left,
 * bottom-right and the test stops at the first match, so the pixels after
 * it are never read.  Otherwise the block's value is
 * single(0.25 * (((tl + tr) + bl) + br)) with the sums in extended
 * precision: four binary32 values with exponents up to 2^254 apart need more
 * than 53 bits, so a double sum could drop a term (4 + 2^-22 + 2^-58 is the
 * smallest example that changes the rounding), while the 64-bit significand
 * loses nothing that can matter for the one rounding at the end.
 *
 * Blocks are visited in ascending output order.  Output element (f, j, k)
 * lies at or before input element (f, 2j, 2k), so with out == in nothing is
 * overwritten before it is read.
 *
 * The AVX2 path gives the same bits.  It takes eight blocks at a time in
 * double precision, where the double sum is provably exact or a certified
 * error bound shows that it rounds to the same single as the extended one
 * (see group8), and hands every other block to the reference code itself.  A run of 32 such groups whose
 * pixels make every block exact skips the per-group exactness tests, and
 * of its groups those with no magnitude where a pixel could match the
 * blank skip the blank test too (judge_run).  It reads all four pixels of
 * every block it takes, blank or not: they lie inside the cube.
 *
 * Row addresses are formed in std::ptrdiff_t, which cannot wrap for an
 * element of an array that exists; an int product of the dimensions could.
 *
 * No library function is called.
 */
#include "imagecube/binning.h"

#include <climits>
#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "export.h"
#include "numeric.h"

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#define IC_HAVE_AVX2_PATH 1
#endif

namespace {

bool matches(float v, int blank) { return ic::to_int32(v) == blank; }

/* gcc could otherwise clone or specialise the function below per caller. */
#if defined(__clang__)
#define IC_ONE_COPY __attribute__((noinline))
#else
#define IC_ONE_COPY __attribute__((noipa))
#endif

/*
 * The reference for n consecutive blocks of one output row; top and bottom
 * point at the first block's top-left and bottom-left pixels.
 *
 * Kept out of line, in one copy: the AVX2 path hands its leftover blocks to
 * this same code.  The payload of a NaN result depends on the x87
 * instruction forms the compiler picks: a signalling NaN met as a memory
 * operand yields to a quiet NaN in the other operand, while one loaded
 * first is quieted on the load and then the larger significand wins.  Only
 * the same machine code gives the same bits.
 */
IC_ONE_COPY void reference_blocks(const float *top, const float *bottom, float *dst, int n,
                                  int blank, float blank_value)
{
    for (int k = 0; k < n; ++k) {
        const float *tl = top + 2 * k;
        const float *bl = bottom + 2 * k;
        if (matches(tl[0], blank) || matches(tl[1], blank) || matches(bl[0], blank) ||
            matches(bl[1], blank)) {
            dst[k] = blank_value;
            continue;
        }
        const long double sum = ((static_cast<long double>(tl[0]) + tl[1]) + bl[0]) + bl[1];
        dst[k] = ic::to_single(sum * 0.25L);
    }
}

void binning2x2_scalar(int nframes, int nrows, int ncols, const float *in, float *out, int blank,
                       float blank_value)
{
    const int h = nrows / 2;
    const int w = ncols / 2;
    for (int f = 0; f < nframes; ++f) {
        for (int j = 0; j < h; ++j) {
            const float *top = in + (static_cast<std::ptrdiff_t>(f) * nrows + 2 * j) * ncols;
            reference_blocks(top, top + ncols, out + (static_cast<std::ptrdiff_t>(f) * h + j) * w,
                             w, blank, blank_value);
        }
    }
}

#if defined(IC_HAVE_AVX2_PATH)

/*
 * Eight blocks, k .. k+7 of one output row, from 16 pixels of each of
 * their two input rows.
 *
 * Blank test: cvttps2dq truncates like ic::to_int32 and gives 0x80000000
 * for NaN, infinities and anything outside the int32 range, which is
 * exactly the value to_int32 gives them.  All four pixels are converted:
 * they lie inside the cube, and a blank block's value does not depend on
 * them, so reading past the first match changes nothing but the reads.
 *
 * Mean: v = (((tl + tr) + bl) + br) * 0.25 in double, against the
 * reference's r, the same expression in extended.  The product by 0.25 is
 * exact in both (every nonzero sum of floats is at least 2^-149, far above
 * either underflow threshold), so the question is the three additions.
 * Two tests settle a block; one is enough.
 *
 * 1. Exact sums.  Let Fmax and Fmin be the largest and the smallest
 *    exponent field of the block's nonzero pixels.  Every pixel is a
 *    multiple of 2^(max(Fmin, 1) - 150) and below 2^(Fmax - 126) in
 *    magnitude, so a sum of up to four of them is below 2^(Fmax - 124)
 *    and has at most Fmax - max(Fmin, 1) + 26 significant bits.  With
 *    Fmax - Fmin <= 27 and Fmax <= 254 (all finite) that is at most 53:
 *    the double additions are exact, the extended ones are too, v = r, and
 *    cvtpd2ps rounds v as the reference's store rounds r (to nearest, ties
 *    to even, subnormal results included).  This is the common case, and
 *    the one a rounding interval cannot decide: four floats of similar
 *    size sum to one or two bits more than a float holds, so about a third
 *    of such blocks land exactly on a midpoint between two singles.
 *    Fmin is taken from min(|bits| - 1) over the pixels, unsigned: a zero
 *    wraps to the top and drops out, and the - 1 can only lower Fmin.
 *
 * 2. Rounding interval, for wider spreads.  Let x be the exact quarter
 *    sum, T = |tl| + |tr| + |bl| + |br| and M the largest magnitude, so
 *    T <= 4M.  Each addition errs by at most u|partial| (u = 2^-53 in
 *    double, 2^-64 in extended) with |partial| <= T(1 + u)^2, hence
 *        |v - x| <= 0.7501 * 2^-53 T   and   |r - x| <= 0.7501 * 2^-64 T,
 *        |r - v| < 0.751 * 2^-53 T <= 3.004 * 2^-53 M.
 *    Take E = M * 2^-50 = 8 * 2^-53 M, exact (a power-of-two scaling of a
 *    double that is zero or at least 2^-149).  Forming lo = v - E and
 *    hi = v + E rounds once each, by at most 2^-53 |v -+ E|
 *    <= 1.0001 * 2^-53 M (|v| <= M(1 + 2^-51)), so lo <= v - 6.99 * 2^-53 M
 *    < r and likewise hi > r.  Rounding to single is monotone: when
 *    single(lo) and single(hi) are the same number, single(r) and single(v)
 *    are that number too.  Comparing bit patterns settles the sign of a
 *    zero as well: single(lo) = +0 needs lo >= +0, so r, v >= 0, and r or
 *    v is -0 only for four -0 pixels, where E = 0 and lo = -0;
 *    single(hi) = -0 needs hi < 0 (E >= +0 makes hi = -0 impossible), so
 *    r, v < 0.  The block's value is then single(v).
 *
 * Non-finite pixels fail both: Fmax is 255, and M (an integer maximum of
 * the magnitudes' bits, so a NaN is never dropped) is a NaN or an
 * infinity, which makes v - E or v + E a NaN and the ordered comparison
 * false.  Such a block goes to the reference, whose x87 arithmetic decides
 * the NaN's payload (SSE and x87 pick different payloads when two NaNs
 * meet).  So does any block neither test settles.
 *
 * Every pixel of the eight blocks is loaded before anything is stored, and
 * the eight outputs lie at or before the first pixel of block k, so with
 * out == in the store overwrites only pixels already read, none of a later
 * block; blocks that need the reference are computed from the input before
 * the store.
 *
 * Lane order: the even/odd shuffles leave the blocks as 0 1 4 5 | 2 3 6 7
 * in the two 128-bit halves, and every per-block vector keeps that order
 * until one 64-bit permute puts the results back in place.
 */
IC_AVX2 inline __m256d quarter_sum(__m128 tl, __m128 tr, __m128 bl, __m128 br)
{
    __m256d s = _mm256_add_pd(_mm256_cvtps_pd(tl), _mm256_cvtps_pd(tr));
    s = _mm256_add_pd(s, _mm256_cvtps_pd(bl));
    s = _mm256_add_pd(s, _mm256_cvtps_pd(br));
    return _mm256_mul_pd(s, _mm256_set1_pd(0.25));
}

/* Test 2 on four blocks: all ones where single(v - E) and single(v + E)
 * are one number with one bit pattern. */
IC_AVX2 inline __m128 interval_settles(__m256d v, __m128 m)
{
    const __m256d e = _mm256_mul_pd(_mm256_cvtps_pd(m), _mm256_set1_pd(0x1p-50));
    const __m128 lo = _mm256_cvtpd_ps(_mm256_sub_pd(v, e));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_add_pd(v, e));
    return _mm_and_ps(
        _mm_cmp_ps(lo, hi, _CMP_EQ_OQ),
        _mm_castsi128_ps(_mm_cmpeq_epi32(_mm_castps_si128(lo), _mm_castps_si128(hi))));
}

IC_AVX2 inline void group8(const float *top, const float *bottom, float *dst, int blank,
                           float blank_value)
{
    const __m256 t0 = _mm256_loadu_ps(top), t1 = _mm256_loadu_ps(top + 8);
    const __m256 b0 = _mm256_loadu_ps(bottom), b1 = _mm256_loadu_ps(bottom + 8);

    const __m256i bv = _mm256_set1_epi32(blank);
    const __m256 m0 =
        _mm256_castsi256_ps(_mm256_or_si256(_mm256_cmpeq_epi32(_mm256_cvttps_epi32(t0), bv),
                                            _mm256_cmpeq_epi32(_mm256_cvttps_epi32(b0), bv)));
    const __m256 m1 =
        _mm256_castsi256_ps(_mm256_or_si256(_mm256_cmpeq_epi32(_mm256_cvttps_epi32(t1), bv),
                                            _mm256_cmpeq_epi32(_mm256_cvttps_epi32(b1), bv)));
    const __m256 blanked =
        _mm256_or_ps(_mm256_shuffle_ps(m0, m1, 0x88), _mm256_shuffle_ps(m0, m1, 0xdd));

    const __m256 tl = _mm256_shuffle_ps(t0, t1, 0x88), tr = _mm256_shuffle_ps(t0, t1, 0xdd);
    const __m256 bl = _mm256_shuffle_ps(b0, b1, 0x88), br = _mm256_shuffle_ps(b0, b1, 0xdd);

    /* Test 1: magnitudes' bits; their maximum also gives M for test 2. */
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff), one = _mm256_set1_epi32(1);
    const __m256i atl = _mm256_and_si256(_mm256_castps_si256(tl), magnitude);
    const __m256i atr = _mm256_and_si256(_mm256_castps_si256(tr), magnitude);
    const __m256i abl = _mm256_and_si256(_mm256_castps_si256(bl), magnitude);
    const __m256i abr = _mm256_and_si256(_mm256_castps_si256(br), magnitude);
    const __m256i amax = _mm256_max_epu32(_mm256_max_epu32(atl, atr), _mm256_max_epu32(abl, abr));
    const __m256i amin1 =
        _mm256_min_epu32(_mm256_min_epu32(_mm256_sub_epi32(atl, one), _mm256_sub_epi32(atr, one)),
                         _mm256_min_epu32(_mm256_sub_epi32(abl, one), _mm256_sub_epi32(abr, one)));
    const __m256i limit =
        _mm256_min_epi32(_mm256_add_epi32(_mm256_srli_epi32(amin1, 23), _mm256_set1_epi32(27)),
                         _mm256_set1_epi32(254));
    const __m256 inexact =
        _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_srli_epi32(amax, 23), limit));

    const __m256d v_a = quarter_sum(_mm256_castps256_ps128(tl), _mm256_castps256_ps128(tr),
                                    _mm256_castps256_ps128(bl), _mm256_castps256_ps128(br));
    const __m256d v_b = quarter_sum(_mm256_extractf128_ps(tl, 1), _mm256_extractf128_ps(tr, 1),
                                    _mm256_extractf128_ps(bl, 1), _mm256_extractf128_ps(br, 1));
    const __m256 r = _mm256_blendv_ps(_mm256_set_m128(_mm256_cvtpd_ps(v_b), _mm256_cvtpd_ps(v_a)),
                                      _mm256_set1_ps(blank_value), blanked);
    const __m256 result = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(r), 0xd8));

    unsigned pending =
        static_cast<unsigned>(_mm256_movemask_ps(_mm256_andnot_ps(blanked, inexact)));
    if (pending != 0) {
        const __m256 m = _mm256_castsi256_ps(amax);
        const __m256 settles = _mm256_set_m128(interval_settles(v_b, _mm256_extractf128_ps(m, 1)),
                                               interval_settles(v_a, _mm256_castps256_ps128(m)));
        pending &= ~static_cast<unsigned>(_mm256_movemask_ps(settles));
    }
    if (pending == 0) {
        _mm256_storeu_ps(dst, result);
        return;
    }
    float v[8];
    _mm256_storeu_ps(v, result);
    for (int i = 0; pending != 0; ++i, pending >>= 1)
        if (pending & 1u) {
            /* lane i holds block 0 1 4 5 2 3 6 7: bits 1 and 2 swapped */
            const int b = (i & 1) | (i & 2) << 1 | (i & 4) >> 1;
            reference_blocks(top + 2 * b, bottom + 2 * b, v + b, 1, blank, blank_value);
        }
    _mm256_storeu_ps(dst, _mm256_loadu_ps(v));
}

/* Eight blocks whose sums are exact (test 1) and none blank.  Exact sums
 * do not depend on the order of the additions: every partial sum, in any
 * order, is a sum of some of the block's pixels and so obeys the same
 * bound, and a zero sum is -0 only when all four pixels are -0.  So each
 * column is summed first, top plus bottom, and then the two columns of a
 * block, straight from memory without the even/odd shuffles.  The values
 * come back in block order. */
IC_AVX2 inline __m256 exact_sums(const float *top, const float *bottom)
{
    /* Columns 0-3, 4-7, 8-11, 12-15 of the group; blocks come out as
     * 0 2 1 3 and 4 6 5 7. */
    const __m256d c0 =
        _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(top)), _mm256_cvtps_pd(_mm_loadu_ps(bottom)));
    const __m256d c1 = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(top + 4)),
                                     _mm256_cvtps_pd(_mm_loadu_ps(bottom + 4)));
    const __m256d c2 = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(top + 8)),
                                     _mm256_cvtps_pd(_mm_loadu_ps(bottom + 8)));
    const __m256d c3 = _mm256_add_pd(_mm256_cvtps_pd(_mm_loadu_ps(top + 12)),
                                     _mm256_cvtps_pd(_mm_loadu_ps(bottom + 12)));
    const __m256d quarter = _mm256_set1_pd(0.25);
    const __m256d s0 = _mm256_mul_pd(
        _mm256_add_pd(_mm256_unpacklo_pd(c0, c1), _mm256_unpackhi_pd(c0, c1)), quarter);
    const __m256d s1 = _mm256_mul_pd(
        _mm256_add_pd(_mm256_unpacklo_pd(c2, c3), _mm256_unpackhi_pd(c2, c3)), quarter);
    const __m256 r = _mm256_set_m128(_mm256_cvtpd_ps(s1), _mm256_cvtpd_ps(s0));
    return _mm256_permute_ps(r, 0xd8);
}

/* The common case in fewer steps: every block passes test 1, which is
 * taken as given when the whole run passed it (judge_run), and is then
 * blank or not; a group of such a run that holds no pixel in the blank's
 * window (Window) needs exact_sums alone.  Otherwise (kKnownExact false) no pixel may match the
 * blank either.  Returns false, having stored nothing, when the group
 * needs group8. */
template <bool kKnownExact>
IC_AVX2 inline bool group8_exact(const float *top, const float *bottom, float *dst, __m256i bv,
                                 float blank_value)
{
    const __m256i t0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(top));
    const __m256i t1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(top + 8));
    const __m256i b0 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bottom));
    const __m256i b1 = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bottom + 8));
    /* per pixel column: blocks 0-3 in hit0, 4-7 in hit1, two lanes each */
    const __m256i hit0 =
        _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_cvttps_epi32(_mm256_castsi256_ps(t0)), bv),
                        _mm256_cmpeq_epi32(_mm256_cvttps_epi32(_mm256_castsi256_ps(b0)), bv));
    const __m256i hit1 =
        _mm256_or_si256(_mm256_cmpeq_epi32(_mm256_cvttps_epi32(_mm256_castsi256_ps(t1)), bv),
                        _mm256_cmpeq_epi32(_mm256_cvttps_epi32(_mm256_castsi256_ps(b1)), bv));
    const __m256i hit = _mm256_or_si256(hit0, hit1);

    if (kKnownExact) {
        __m256 r = exact_sums(top, bottom);
        if (!_mm256_testz_si256(hit, hit)) {
            /* Blank blocks, in block order: the two lanes of a block
             * joined (0 1 4 5 | 2 3 6 7), then the 64-bit halves put in
             * place.  Every pixel is finite here, so the sums thrown away
             * are plain numbers. */
            const __m256 h0 = _mm256_castsi256_ps(hit0), h1 = _mm256_castsi256_ps(hit1);
            const __m256 blanked = _mm256_castpd_ps(_mm256_permute4x64_pd(
                _mm256_castps_pd(
                    _mm256_or_ps(_mm256_shuffle_ps(h0, h1, 0x88), _mm256_shuffle_ps(h0, h1, 0xdd))),
                0xd8));
            r = _mm256_blendv_ps(r, _mm256_set1_ps(blank_value), blanked);
        }
        _mm256_storeu_ps(dst, r);
        return true;
    }

    /* Test 1 per column, then per block: a block is two adjacent lanes. */
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff), one = _mm256_set1_epi32(1);
    const __m256i at0 = _mm256_and_si256(t0, magnitude), at1 = _mm256_and_si256(t1, magnitude);
    const __m256i ab0 = _mm256_and_si256(b0, magnitude), ab1 = _mm256_and_si256(b1, magnitude);
    __m256i max0 = _mm256_max_epu32(at0, ab0), max1 = _mm256_max_epu32(at1, ab1);
    __m256i min0 = _mm256_min_epu32(_mm256_sub_epi32(at0, one), _mm256_sub_epi32(ab0, one));
    __m256i min1 = _mm256_min_epu32(_mm256_sub_epi32(at1, one), _mm256_sub_epi32(ab1, one));
    max0 = _mm256_max_epu32(max0, _mm256_shuffle_epi32(max0, 0xb1));
    max1 = _mm256_max_epu32(max1, _mm256_shuffle_epi32(max1, 0xb1));
    min0 = _mm256_min_epu32(min0, _mm256_shuffle_epi32(min0, 0xb1));
    min1 = _mm256_min_epu32(min1, _mm256_shuffle_epi32(min1, 0xb1));
    const __m256i k27 = _mm256_set1_epi32(27), k254 = _mm256_set1_epi32(254);
    const __m256i lim0 = _mm256_min_epi32(_mm256_add_epi32(_mm256_srli_epi32(min0, 23), k27), k254);
    const __m256i lim1 = _mm256_min_epi32(_mm256_add_epi32(_mm256_srli_epi32(min1, 23), k27), k254);
    const __m256i inexact = _mm256_or_si256(_mm256_cmpgt_epi32(_mm256_srli_epi32(max0, 23), lim0),
                                            _mm256_cmpgt_epi32(_mm256_srli_epi32(max1, 23), lim1));
    const __m256i refuse = _mm256_or_si256(hit, inexact);
    if (!_mm256_testz_si256(refuse, refuse))
        return false;

    _mm256_storeu_ps(dst, exact_sums(top, bottom));
    return true;
}

/* Groups judged at once by judge_run: 2 KB of each input row, still in
 * the L1 cache when the sums read them again. */
constexpr int kRunGroups = 32;

/*
 * Where a pixel can match the blank b: every match has
 * |b| <= |x| < |b| + 1.  For b > 0 a match is b <= x < b + 1, for
 * INT_MIN < b < 0 it is b - 1 < x <= b, for b = 0 it is |x| < 1; for
 * b = INT_MIN the matches are NaNs, infinities and |x| >= 2^31, which
 * need only the lower end (the window below is open at the top then).  On
 * the magnitudes' bits, which order finite magnitudes as their values do,
 * that is lo <= |bits| < hi with lo and hi the bits of the least floats
 * at or above |b| and |b| + 1.  A group none of whose magnitudes lies in
 * the window matches nothing; judge_run tests the group's largest
 * magnitude against lo and its smallest against hi, which a group with a
 * pixel inside the window always passes.
 */
struct Window {
    __m256i lo_minus_1, hi; /* signed compares: every magnitude is below 2^31 */
};

/* The least float at or above a, a nonnegative integer up to 2^31 + 1,
 * which a double holds.  Default rounding: the fast path runs in no other
 * environment (dispatch.h). */
IC_AVX2 inline int least_float_bits_above(double a)
{
    const __m128 f = _mm_cvtsd_ss(_mm_setzero_ps(), _mm_set_sd(a));
    const int bits = _mm_cvtsi128_si32(_mm_castps_si128(f));
    return _mm_cvtsd_f64(_mm_cvtss_sd(_mm_setzero_pd(), f)) < a ? bits + 1 : bits;
}

IC_AVX2 inline Window blank_window(int blank)
{
    const double b = blank < 0 ? -static_cast<double>(blank) : static_cast<double>(blank);
    const int hi = blank == INT_MIN ? 0x7fffffff : least_float_bits_above(b + 1);
    return {_mm256_set1_epi32(least_float_bits_above(b) - 1), _mm256_set1_epi32(hi)};
}

/*
 * How far ahead judge_run prefetches, in bytes: whole pairs of rows, so
 * that each prefetch lands on the rows a later pair reads at the same
 * column, and at least 8 KiB.  The hardware prefetchers stop at each 4 KiB
 * page, so without this every row would start on misses.  A distance of
 * 4 KiB, tried before, hit the bottom row of the same pair for rows of
 * 1024 pixels, which was loaded anyway: one thread, 64x1024x1024 on
 * numpy's arrays, 23-28 ms at 4 KiB, 11-13 ms a pair of rows ahead, where
 * reading the cube alone takes 10-11 (bench/binning_interleaved.py with the
 * floors of bench/binning_floor.c).  Two pairs of 16 KiB measured no
 * better than one.
 */
inline std::ptrdiff_t prefetch_distance(int ncols)
{
    const std::ptrdiff_t pair = static_cast<std::ptrdiff_t>(ncols) * 2 * sizeof(float);
    return (8192 + pair - 1) / pair * pair;
}

/*
 * Judges the next `groups` groups of a row.  Returns false when test 1
 * fails for the largest and the smallest nonzero magnitude of all their
 * pixels; otherwise it holds for every block, whose spread is no wider,
 * and bit g of *maybe_blank is set for each group g with a pixel in the
 * blank's window (Window); the others hold no pixel that matches.
 *
 * The smallest nonzero magnitude is the smallest magnitude unless a pixel
 * is a zero; only runs with a zero look at their pixels again to find it.
 */
IC_AVX2 inline bool judge_run(const float *top, const float *bottom, int groups,
                              const Window &window, unsigned *maybe_blank, std::ptrdiff_t ahead)
{
    const __m256i magnitude = _mm256_set1_epi32(0x7fffffff);
    __m256i hi = _mm256_setzero_si256(), lo = _mm256_set1_epi32(-1);
    unsigned flags = 0;
    for (int g = 0; g < groups; ++g) {
        const float *t = top + 16 * g, *b = bottom + 16 * g;
        /* The same cache lines of both rows `ahead` bytes on, one a
         * group (see prefetch_distance).  A prefetch never faults, so the
         * address may lie past the cube; it is formed as an integer,
         * which is defined even there. */
        _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(t) + ahead),
                     _MM_HINT_T0);
        _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(b) + ahead),
                     _MM_HINT_T0);
        const __m256i t0 = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t)), magnitude);
        const __m256i b0 = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b)), magnitude);
        const __m256i max0 = _mm256_max_epu32(t0, b0), min0 = _mm256_min_epu32(t0, b0);
        const __m256i t1 = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(t + 8)), magnitude);
        const __m256i b1 = _mm256_and_si256(
            _mm256_loadu_si256(reinterpret_cast<const __m256i *>(b + 8)), magnitude);
        const __m256i gmax = _mm256_max_epu32(max0, _mm256_max_epu32(t1, b1));
        const __m256i gmin = _mm256_min_epu32(min0, _mm256_min_epu32(t1, b1));
        hi = _mm256_max_epu32(hi, gmax);
        lo = _mm256_min_epu32(lo, gmin);
        const __m256i inside = _mm256_and_si256(_mm256_cmpgt_epi32(gmax, window.lo_minus_1),
                                                _mm256_cmpgt_epi32(window.hi, gmin));
        flags |= static_cast<unsigned>(!_mm256_testz_si256(inside, inside)) << g;
    }
    /* All eight lanes to one. */
    hi = _mm256_max_epu32(hi, _mm256_permute2x128_si256(hi, hi, 1));
    lo = _mm256_min_epu32(lo, _mm256_permute2x128_si256(lo, lo, 1));
    hi = _mm256_max_epu32(hi, _mm256_shuffle_epi32(hi, 0x4e));
    lo = _mm256_min_epu32(lo, _mm256_shuffle_epi32(lo, 0x4e));
    hi = _mm256_max_epu32(hi, _mm256_shuffle_epi32(hi, 0xb1));
    lo = _mm256_min_epu32(lo, _mm256_shuffle_epi32(lo, 0xb1));
    const unsigned fmax = static_cast<unsigned>(_mm256_cvtsi256_si32(hi)) >> 23;
    if (fmax > 254)
        return false;
    unsigned lo_nonzero = static_cast<unsigned>(_mm256_cvtsi256_si32(lo));
    if (lo_nonzero == 0) {
        /* min(|bits| - 1), unsigned: a zero wraps to the top and drops out. */
        const __m256i one = _mm256_set1_epi32(1);
        __m256i m = _mm256_set1_epi32(-1);
        for (int i = 0; i < 16 * groups; i += 8) {
            const __m256i a = _mm256_and_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(top + i)), magnitude);
            const __m256i b = _mm256_and_si256(
                _mm256_loadu_si256(reinterpret_cast<const __m256i *>(bottom + i)), magnitude);
            m = _mm256_min_epu32(m, _mm256_min_epu32(_mm256_sub_epi32(a, one),
                                                     _mm256_sub_epi32(b, one)));
        }
        m = _mm256_min_epu32(m, _mm256_permute2x128_si256(m, m, 1));
        m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0x4e));
        m = _mm256_min_epu32(m, _mm256_shuffle_epi32(m, 0xb1));
        lo_nonzero = static_cast<unsigned>(_mm256_cvtsi256_si32(m)); /* all zero: 511 << 23 */
    }
    if (fmax > (lo_nonzero >> 23) + 27)
        return false;
    *maybe_blank = flags;
    return true;
}

/*
 * Outputs of at least this many bytes are stored past the caches
 * (non-temporal stores) where the common case stores them: no cache line
 * is read for ownership, and an output this large would not stay cached
 * for the caller anyway.  One thread on numpy's arrays, 64x1024x1024 (64
 * MiB out): 11.0-12.5 -> 9.4-10.0 ms in the same runs (load average 5-7),
 * never slower; 8x1024x1024 (8 MiB out) went 2.3 -> 3.1 ms with them, so
 * the bound lies between.
 */
constexpr double kStreamBytes = 16 << 20;

/* Eight results to d, past the caches when stream is set: 256 bits at a
 * 32-byte boundary, 128 twice at a 16-byte one (numpy's large arrays start
 * 16 bytes past a page), plain stores otherwise. */
IC_AVX2 inline void put8(float *d, __m256 v, bool stream)
{
    const std::uintptr_t at = reinterpret_cast<std::uintptr_t>(d);
    if (!stream) {
        _mm256_storeu_ps(d, v);
    } else if ((at & 31) == 0) {
        _mm256_stream_ps(d, v);
    } else if ((at & 15) == 0) {
        _mm_stream_ps(d, _mm256_castps256_ps128(v));
        _mm_stream_ps(d + 4, _mm256_extractf128_ps(v, 1));
    } else {
        _mm256_storeu_ps(d, v);
    }
}

/* Groups of eight blocks that judge_run did not pass: each settled on its
 * own. */
IC_AVX2 inline void unjudged_groups(const float *t, const float *b, float *d, int groups,
                                    __m256i bv, int blank, float blank_value)
{
    for (int g = 0; g < groups; ++g) {
        const float *tg = t + 16 * g, *bg = b + 16 * g;
        float *dg = d + 8 * g;
        if (!group8_exact<false>(tg, bg, dg, bv, blank_value))
            group8(tg, bg, dg, blank, blank_value);
    }
}

/* One run of up to kRunGroups groups of eight blocks from t, b into d. */
IC_AVX2 inline void run8(const float *t, const float *b, float *d, int groups,
                         const Window &window, __m256i bv, int blank, float blank_value,
                         std::ptrdiff_t ahead, bool stream)
{
    unsigned maybe_blank;
    if (!judge_run(t, b, groups, window, &maybe_blank, ahead)) {
        unjudged_groups(t, b, d, groups, bv, blank, blank_value);
    } else if (maybe_blank == 0) {
        /* the common case, without a test per group */
        for (int g = 0; g < groups; ++g)
            put8(d + 8 * g, exact_sums(t + 16 * g, b + 16 * g), stream);
    } else {
        for (int g = 0; g < groups; ++g, maybe_blank >>= 1) {
            if (maybe_blank & 1u)
                group8_exact<true>(t + 16 * g, b + 16 * g, d + 8 * g, bv, blank_value);
            else
                put8(d + 8 * g, exact_sums(t + 16 * g, b + 16 * g), stream);
        }
    }
}

IC_AVX2 void binning2x2_avx2(int nframes, int nrows, int ncols, const float *in, float *out,
                             int blank, float blank_value)
{
    const int h = nrows / 2;
    const int w = ncols / 2;
    const __m256i bv = _mm256_set1_epi32(blank);
    const Window window = blank_window(blank);
    const std::ptrdiff_t ahead = prefetch_distance(ncols);
    const bool stream = static_cast<double>(nframes) * h * w * sizeof(float) >= kStreamBytes;
    for (int f = 0; f < nframes; ++f) {
        for (int j = 0; j < h; ++j) {
            const float *top = in + (static_cast<std::ptrdiff_t>(f) * nrows + 2 * j) * ncols;
            const float *bottom = top + ncols;
            float *dst = out + (static_cast<std::ptrdiff_t>(f) * h + j) * w;
            int k = 0;
            while (w - k >= 8) {
                const int groups = (w - k) / 8 < kRunGroups ? (w - k) / 8 : kRunGroups;
                run8(top + 2 * k, bottom + 2 * k, dst + k, groups, window, bv, blank, blank_value,
                     ahead, stream);
                k += 8 * groups;
            }
            /* The last blocks of a row: fewer than eight. */
            reference_blocks(top + 2 * k, bottom + 2 * k, dst + k, w - k, blank, blank_value);
        }
    }
    /* Non-temporal stores are weakly ordered: all of them are visible
     * before the call returns, to this thread's later stores (a host's
     * "done" flag) as to other threads. */
    if (stream)
        _mm_sfence();
}


#endif

void binning2x2(int nframes, int nrows, int ncols, const float *in, float *out, int blank)
{
    /* Exact for every blank that can match: a float of magnitude 2^24 or
     * more is an integer and truncates to itself, so a blank that float
     * cannot hold matches no pixel and this value is never written. */
    const float blank_value = static_cast<float>(blank);

    /* No column of blocks: nothing to read or write.  Return before a row
     * address is formed; with ncols zero or negative it would lie outside
     * the cube, and its index could overflow (2 * INT_MIN). */
    if (ncols / 2 <= 0)
        return;
#if defined(IC_HAVE_AVX2_PATH)
    /* Rows of fewer than eight blocks have no group for the fast path. */
    if (ncols / 2 >= 8 && ic::use_avx2()) {
        binning2x2_avx2(nframes, nrows, ncols, in, out, blank, blank_value);
        return;
    }
#endif
    binning2x2_scalar(nframes, nrows, ncols, in, out, blank, blank_value);
}

} // namespace

/* The export: a thin C-linkage wrapper. */
extern "C" IC_EXPORT int Binning2x2(int nframes, int nrows, int ncols, const float *in, float *out,
                                    int blank)
{
    binning2x2(nframes, nrows, ncols, in, out, blank);
    return 0;
}
