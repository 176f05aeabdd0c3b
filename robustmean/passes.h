/*
 * The passes of Robust_mean's vector paths, shared by the AVX2 path
 * (avx2.cpp, eight lanes a vector) and the AVX-512 path (avx512.cpp,
 * sixteen): each includes this file once, with IC_RM_TARGET naming its
 * instruction set, and its copy has internal linkage, so that neither can
 * stand in for the other at link time.  The passes are templates over a
 * lane type (Eight here, Sixteen in avx512.cpp) whose operations are the
 * same IEEE operations lane by lane at either width, so every argument
 * below holds for both as it is.
 *
 * A block is two vectors of adjacent pixels of a row (at a row's end one,
 * then, on AVX-512, one of eight).  Their samples are copied, frame after
 * frame, into a small scratch block, so that the passes read a few
 * kilobytes in order instead of nframes rows a plane apart; lane l of a
 * block is pixel c + l.  Each lane must give the bits of sigma_clip on its
 * own samples.  What decides
 * the result is the rejection masks: given the same masks, the survivor
 * sums and the final mean below are the reference's, bit for bit.
 *
 * A pass is taken one of two ways.  band_pass sums the squared deviations
 * in single precision without the reference's extended steps, brackets
 * the reference's threshold between two singles and decides every sample
 * that lies clearly outside the bracket; it gives up on the pass (a
 * sample inside, or a lane whose bound does not hold) and exact_pass then
 * follows the reference step by step, in double, eight lanes at a time on
 * either path.  Realistic stacks
 * almost never reach exact_pass; the bound is argued at band_pass.  Why
 * exact_pass is exact:
 *
 * Survivor sums, mean, variance, standard deviation.  The reference forms
 * each of them by ONE extended operation on singles (an add, a divide by
 * the exact integer n, a double square root) and rounds it to single.  A
 * single +, /, sqrt rounded first to 64 (or 53) bits and then to 24 is
 * rounded once (64, 53 >= 2*24 + 2, subnormal results included), so each
 * equals the correctly rounded single operation: addps, divps by n
 * converted exactly (n <= 2^24, checked by the caller), sqrtps.  A
 * rejected sample is skipped by a blend that keeps the old sum, as the
 * reference skips it; adding 0 instead would turn a -0 into +0.
 *
 * Threshold kappa*sd: the product of two singles has at most 48 bits and
 * lies within 2^-298 .. 2^256, so it is exact in double as in extended.
 *
 * Rejection |x - m| > T.  The reference rounds x - m to 64 bits, here it is
 * rounded to 53 (d).  Rounding is monotone and T is a double, so
 * |d| > T gives |x - m| > T, and then rnd64 |x - m| > T: were it equal to
 * T, |x - m| would lie within half a 64-bit ulp of T, where rnd53 gives T
 * too.  Likewise for <.  Only |d| == T is open, and it is settled by the
 * reference's own comparison for that lane (beyond()).  T == 0 needs none:
 * |d| == 0 means x == m exactly (a nonzero difference of singles is at
 * least 2^-149), at distance 0 in both.
 *
 * Squared deviations q' = single(d*d + q).  The reference rounds three
 * times to 64 bits (x - m, the square, the sum) before the single, so it
 * is not one operation.  Let y = (x - m)^2 + q, exact; every term is
 * non-negative, so relative bounds add up:
 *     reference  r = y(1 + e)^4-ish, |r - y| <= 4.0001 * 2^-64 y,
 *     here       v = fma(d, d, q), d = (x - m)(1 + e1), |e1| <= 2^-53,
 *                |v - y| <= 3.0001 * 2^-53 y,
 * no term ever underflows or overflows a double (squares of differences
 * of singles lie within 2^-298 .. 2^258), and y <= v(1 + 2^-51), so
 *     |r - v| < 0.377 * 2^-50 v.
 * lo = fnmadd(v, 2^-50, v) and hi = fmadd(v, 2^-50, v) each round once,
 * by at most 2^-53 (1 + 2^-50) v, so lo < v - 0.87 * 2^-50 v < r and
 * hi > r.  When single(lo) and single(hi) are equal, single(r) is that
 * value, and so is single(v), which is taken.  Otherwise (a square within
 * about 2^-51 of a single midpoint, or a sum that reaches the single
 * overflow threshold) that lane's step is taken by the reference's own
 * statement (deviation_step()).  v = 0 needs d = 0 and q = 0, where r = 0
 * as well; v = +inf needs d or q infinite, and then r is +inf too (lo is
 * a NaN, which the ordered test lets through).  A NaN v means a NaN d or
 * q, so r is a NaN; its payload never matters, since q reaches the result
 * only through comparisons.
 *
 * NaN results.  Masks come from comparisons, where a NaN is false on both
 * units whatever its payload, and sums agree bit for bit except for the
 * payload chosen when two NaNs meet (x87 keeps the larger significand, SSE
 * the first operand; which unit the reference's float sums use is the
 * compiler's choice).  So every lane has the reference's masks, and its
 * result differs at most in the payload of a NaN.  A lane whose result is
 * a NaN with survivors left is recomputed by sigma_clip itself; with none
 * left the result is 0/0, the default NaN on both units.
 *
 * A pass that rejects nothing new in any lane of the block leaves every
 * input of the next pass as it was, so the remaining passes would repeat
 * it: they are skipped.
 *
 * In place: a block is copied before any of it is computed, and its
 * results go to frame 0's elements of its own pixels, which nothing reads
 * afterwards; recomputed lanes read the copy.
 */
#ifndef IMAGECUBE_ROBUSTMEAN_PASSES_H
#define IMAGECUBE_ROBUSTMEAN_PASSES_H

#if !defined(IC_RM_TARGET)
#error "include passes.h from a path's source, with IC_RM_TARGET defined"
#endif

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dispatch.h"
#include "numeric.h"
#include "sigma_clip.h"

namespace {

/* The reference's step of the squared-deviation sum, for one lane. */
__attribute__((noinline)) float deviation_step(float x, float mean, float sumsq)
{
    const long double d = x - static_cast<long double>(mean);
    return ic::to_single(d * d + sumsq);
}

/* The reference's rejection test, for one lane. */
__attribute__((noinline)) bool beyond(float x, float mean, float kappa, float sd)
{
    const long double threshold = static_cast<long double>(kappa) * sd;
    return std::fabs(x - static_cast<long double>(mean)) > threshold;
}

/* The reference for one pixel; p points at its frame-0 element. */
__attribute__((noinline)) float clip_pixel(const float *p, std::ptrdiff_t plane, int nframes,
                                           float kappa, int niter, float *samples)
{
    for (int f = 0; f < nframes; ++f)
        ic::copy_bits(samples + f, p + f * plane);
    return sigma_clip(samples, nframes, kappa, niter);
}

/* The same, with its survivor count, the mask in the caller's scratch. */
__attribute__((noinline)) float clip_pixel_counted(const float *p, std::ptrdiff_t plane,
                                                   int nframes, float kappa, int niter,
                                                   float *samples, int *mask, int *kept)
{
    for (int f = 0; f < nframes; ++f)
        ic::copy_bits(samples + f, p + f * plane);
    return ic::clip_counted(samples, nframes, kappa, niter, mask, kept);
}

/*
 * A vector of lanes, one lane per pixel, as the passes below use it; Eight
 * is AVX2's (__m256), avx512.cpp has Sixteen (__m512).  F holds the
 * lanes' floats, I their counts, M a lane mask (what a comparison gives:
 * all ones per lane in a float vector here, an opmask on AVX-512).  D
 * holds half the lanes as doubles, for the bounds of band_pass; DM is its
 * lane mask.  Every operation is the same IEEE operation on every lane at
 * either width, so a lane gets the same bits from both.
 */
struct Eight {
    static const int kLanes = 8;
    typedef __m256 F;
    typedef __m256i I;
    typedef __m256 M;
    typedef __m128 Half;
    typedef __m256d D;
    typedef __m256d DM;

    static IC_RM_TARGET F load(const float *p) { return _mm256_loadu_ps(p); }
    static IC_RM_TARGET void store(float *p, F v) { _mm256_storeu_ps(p, v); }
    static IC_RM_TARGET F zero() { return _mm256_setzero_ps(); }
    static IC_RM_TARGET F add(F a, F b) { return _mm256_add_ps(a, b); }
    static IC_RM_TARGET F sub(F a, F b) { return _mm256_sub_ps(a, b); }
    static IC_RM_TARGET F div(F a, F b) { return _mm256_div_ps(a, b); }
    static IC_RM_TARGET F fmadd(F a, F b, F c) { return _mm256_fmadd_ps(a, b, c); }
    static IC_RM_TARGET F abs(F a) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), a); }
    /* a - b, and +0 where the mask in scratch at rj marks a rejected sample */
    static IC_RM_TARGET F sub_kept(F a, F b, const std::int32_t *rj)
    {
        return _mm256_andnot_ps(load_mask(rj), sub(a, b));
    }
    /* sum + x, and sum itself where rej (an added 0 would turn -0 into +0) */
    static IC_RM_TARGET F add_kept(F sum, F x, M rej)
    {
        return _mm256_blendv_ps(_mm256_add_ps(sum, x), sum, rej);
    }

    static IC_RM_TARGET I izero() { return _mm256_setzero_si256(); }
    static IC_RM_TARGET I iset(int v) { return _mm256_set1_epi32(v); }
    static IC_RM_TARGET I isub(I a, I b) { return _mm256_sub_epi32(a, b); }
    static IC_RM_TARGET F to_float(I a) { return _mm256_cvtepi32_ps(a); }
    static IC_RM_TARGET void istore(int *p, I v)
    {
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(p), v);
    }
    /* n plus one where m */
    static IC_RM_TARGET I count(I n, M m) { return _mm256_sub_epi32(n, _mm256_castps_si256(m)); }
    static IC_RM_TARGET bool same(I a, I b)
    {
        return _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, b))) == 0xff;
    }
    static IC_RM_TARGET unsigned zero_bits(I a)
    {
        return static_cast<unsigned>(
            _mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(a, _mm256_setzero_si256()))));
    }

    static IC_RM_TARGET M none() { return _mm256_setzero_ps(); }
    static IC_RM_TARGET M all() { return _mm256_castsi256_ps(_mm256_set1_epi32(-1)); }
    static IC_RM_TARGET M gt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_GT_OQ); }
    static IC_RM_TARGET M lt(F a, F b) { return _mm256_cmp_ps(a, b, _CMP_LT_OQ); }
    static IC_RM_TARGET M unordered(F a) { return _mm256_cmp_ps(a, a, _CMP_UNORD_Q); }
    static IC_RM_TARGET M mor(M a, M b) { return _mm256_or_ps(a, b); }
    static IC_RM_TARGET M mand(M a, M b) { return _mm256_and_ps(a, b); }
    static IC_RM_TARGET unsigned bits(M m) { return static_cast<unsigned>(_mm256_movemask_ps(m)); }
    /* the 32-bit masks in scratch, all ones for a rejected sample */
    static IC_RM_TARGET M load_mask(const std::int32_t *p)
    {
        return _mm256_loadu_ps(reinterpret_cast<const float *>(p));
    }
    static IC_RM_TARGET void store_mask(std::int32_t *p, M m)
    {
        _mm256_storeu_ps(reinterpret_cast<float *>(p), m);
    }

    /* F as groups of eight lanes, and back (the exact passes' width) */
    static IC_RM_TARGET void eights(F v, __m256 *out) { out[0] = v; }
    static IC_RM_TARGET F from_eights(const __m256 *v) { return v[0]; }
    static IC_RM_TARGET void ieights(I v, __m256i *out) { out[0] = v; }
    static IC_RM_TARGET I from_ieights(const __m256i *v) { return v[0]; }

    /* half g (0: lanes 0-3, 1: lanes 4-7) */
    static IC_RM_TARGET Half half(F v, int g)
    {
        return g ? _mm256_extractf128_ps(v, 1) : _mm256_castps256_ps128(v);
    }
    static IC_RM_TARGET F join(Half lo, Half hi) { return _mm256_set_m128(hi, lo); }
    static IC_RM_TARGET D widen(Half h) { return _mm256_cvtps_pd(h); }
    static IC_RM_TARGET Half narrow(D d) { return _mm256_cvtpd_ps(d); }
    static IC_RM_TARGET D dset(double v) { return _mm256_set1_pd(v); }
    static IC_RM_TARGET D ddiv(D a, D b) { return _mm256_div_pd(a, b); }
    static IC_RM_TARGET D dmul(D a, D b) { return _mm256_mul_pd(a, b); }
    static IC_RM_TARGET D dsqrt(D a) { return _mm256_sqrt_pd(a); }
    static IC_RM_TARGET D dfmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    static IC_RM_TARGET D dfnmadd(D a, D b, D c) { return _mm256_fnmadd_pd(a, b, c); }
    static IC_RM_TARGET D dabs(D a) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), a); }
    static IC_RM_TARGET DM deq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static IC_RM_TARGET DM dge(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_GE_OQ); }
    static IC_RM_TARGET DM dle(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LE_OQ); }
    static IC_RM_TARGET DM dlt(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_LT_OQ); }
    static IC_RM_TARGET DM dand(DM a, DM b) { return _mm256_and_pd(a, b); }
    static IC_RM_TARGET DM dor(DM a, DM b) { return _mm256_or_pd(a, b); }
    static IC_RM_TARGET bool dall(DM m) { return _mm256_movemask_pd(m) == 0xf; }
    /* b where m, a elsewhere */
    static IC_RM_TARGET D dblend(DM m, D a, D b) { return _mm256_blendv_pd(a, b, m); }
};

/*
 * Block layout.  A block is 8H pixels (H = 1, 2 or 4) of one row, copied
 * frame after frame into scratch, each array 8H entries a frame in pixel
 * order:
 *   xs     the samples;
 *   rj     32-bit masks, all ones for a rejected sample;
 *   spare  a second set of masks, which band_pass writes so that a pass it
 *          gives up on leaves rj as it was.
 * exact_pass works in double, on each group of eight as A = pixels 0 1 4 5
 * and B = pixels 2 3 6 7: one 64-bit permute of a float vector splits it
 * into A and B, and one in-lane shuffle of the 64-bit masks of A and B
 * gives the eight 32-bit masks in pixel order.
 */
struct Block {
    float *xs;
    std::int32_t *rj;
    std::int32_t *spare;
};

/* Pixel of lane j of A (group 0) or B (group 1). */
inline int pixel_of(int group, int j) { return (j & 1) | group << 1 | (j & 2) << 1; }

/* Eight floats in pixel order as the doubles of A and B. */
IC_RM_TARGET inline void widen(__m256 v, __m256d &a, __m256d &b)
{
    const __m256 p = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(v), 0xd8));
    a = _mm256_cvtps_pd(_mm256_castps256_ps128(p));
    b = _mm256_cvtps_pd(_mm256_extractf128_ps(p, 1));
}

/* The 32-bit masks, in pixel order, of the 64-bit masks of A and B. */
IC_RM_TARGET inline __m256 narrow(__m256d a, __m256d b)
{
    return _mm256_shuffle_ps(_mm256_castpd_ps(a), _mm256_castpd_ps(b), 0xdd);
}

/* Bit j set where single(lo) and single(hi) differ, both being numbers. */
IC_RM_TARGET inline unsigned unsettled(__m256d v)
{
    const __m256d e = _mm256_set1_pd(0x1p-50);
    const __m128 lo = _mm256_cvtpd_ps(_mm256_fnmadd_pd(v, e, v));
    const __m128 hi = _mm256_cvtpd_ps(_mm256_fmadd_pd(v, e, v));
    return static_cast<unsigned>(_mm_movemask_ps(_mm_cmp_ps(lo, hi, _CMP_NEQ_OQ)));
}

/* The state of a block between passes: per vector of lanes (L), the
 * survivors' sum and the rejected count, and where the masks are. */
template <class L, int H> struct State {
    typename L::F sum[H];
    typename L::I nrej[H];
    std::int32_t *rj;
};

/* Eight 32-bit masks from at, in pixel order. */
IC_RM_TARGET inline __m256 mask8(const std::int32_t *rj, int at)
{
    return _mm256_loadu_ps(reinterpret_cast<const float *>(rj + at));
}
IC_RM_TARGET inline void set_mask8(std::int32_t *rj, int at, __m256 m)
{
    _mm256_storeu_ps(reinterpret_cast<float *>(rj + at), m);
}
/* The same as the 64-bit masks of A and B. */
IC_RM_TARGET inline void masks_ab(const std::int32_t *rj, int at, __m256d &a, __m256d &b)
{
    const __m256i m = _mm256_permute4x64_epi64(_mm256_castps_si256(mask8(rj, at)), 0xd8);
    a = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_castsi256_si128(m)));
    b = _mm256_castsi256_pd(_mm256_cvtepi32_epi64(_mm256_extracti128_si256(m, 1)));
}

/*
 * One pass the reference's way: its squared-deviation sum, rounded at
 * every step, its threshold, and its comparisons, each open case settled
 * by its own statements.  Writes the masks in place.
 */
template <int H>
IC_RM_TARGET void exact_pass(const Block &b, int nframes, float kappa, const __m256 *n,
                        const __m256 *mean, const __m256d *ma, const __m256d *mb, State<Eight, H> &st)
{
    const int width = 8 * H;
    const __m256d kap = _mm256_set1_pd(kappa);
    const __m256d sign = _mm256_set1_pd(-0.0);
    const __m256d zero = _mm256_setzero_pd();
    std::int32_t *const rj = st.rj;

    __m256d qa[H], qb[H];
    for (int h = 0; h < H; ++h)
        qa[h] = qb[h] = zero;
    for (int f = 0; f < nframes; ++f) {
        for (int h = 0; h < H; ++h) {
            const int at = f * width + h * 8;
            __m256d ra, rb, xa, xb;
            masks_ab(rj, at, ra, rb);
            widen(_mm256_loadu_ps(b.xs + at), xa, xb);
            const __m256d da = _mm256_sub_pd(xa, ma[h]);
            const __m256d db = _mm256_sub_pd(xb, mb[h]);
            const __m256d va = _mm256_fmadd_pd(da, da, qa[h]);
            const __m256d vb = _mm256_fmadd_pd(db, db, qb[h]);
            const unsigned open_a = unsettled(va) & ~static_cast<unsigned>(_mm256_movemask_pd(ra));
            const unsigned open_b = unsettled(vb) & ~static_cast<unsigned>(_mm256_movemask_pd(rb));
            __m256d na = _mm256_blendv_pd(_mm256_cvtps_pd(_mm256_cvtpd_ps(va)), qa[h], ra);
            __m256d nb = _mm256_blendv_pd(_mm256_cvtps_pd(_mm256_cvtpd_ps(vb)), qb[h], rb);
            if ((open_a | open_b) != 0) {
                double qold[8], qnew[8];
                float mv[8];
                _mm256_storeu_pd(qold, qa[h]);
                _mm256_storeu_pd(qold + 4, qb[h]);
                _mm256_storeu_pd(qnew, na);
                _mm256_storeu_pd(qnew + 4, nb);
                _mm256_storeu_ps(mv, mean[h]);
                const unsigned open[2] = {open_a, open_b};
                for (int g = 0; g < 2; ++g)
                    for (int j = 0; j < 4; ++j)
                        if (open[g] & (1u << j)) {
                            const int l = pixel_of(g, j);
                            qnew[4 * g + j] = deviation_step(b.xs[at + l], mv[l],
                                                             static_cast<float>(qold[4 * g + j]));
                        }
                na = _mm256_loadu_pd(qnew);
                nb = _mm256_loadu_pd(qnew + 4);
            }
            qa[h] = na;
            qb[h] = nb;
        }
    }

    __m256 sd[H];
    __m256d ta[H], tb[H], ea[H], eb[H];
    const __m256d nan = _mm256_set1_pd(NAN);
    for (int h = 0; h < H; ++h) {
        /* qa, qb hold singles: these conversions are exact. */
        const __m256 qs = _mm256_set_m128(_mm256_cvtpd_ps(qb[h]), _mm256_cvtpd_ps(qa[h]));
        const __m256 sumsq = _mm256_castpd_ps(_mm256_permute4x64_pd(_mm256_castps_pd(qs), 0xd8));
        sd[h] = _mm256_sqrt_ps(_mm256_div_ps(sumsq, n[h]));
        __m256d sa, sb;
        widen(sd[h], sa, sb);
        ta[h] = _mm256_mul_pd(kap, sa);
        tb[h] = _mm256_mul_pd(kap, sb);
        /* A zero threshold has no open tie (|d| = 0 is exact): a NaN in
         * its place makes the equality test fail. */
        ea[h] = _mm256_blendv_pd(ta[h], nan, _mm256_cmp_pd(ta[h], zero, _CMP_EQ_OQ));
        eb[h] = _mm256_blendv_pd(tb[h], nan, _mm256_cmp_pd(tb[h], zero, _CMP_EQ_OQ));
        st.sum[h] = _mm256_setzero_ps();
        st.nrej[h] = _mm256_setzero_si256();
    }

    /* The test, and the survivors' sum for the next pass or the end. */
    for (int f = 0; f < nframes; ++f) {
        for (int h = 0; h < H; ++h) {
            const int at = f * width + h * 8;
            const __m256 x = _mm256_loadu_ps(b.xs + at);
            __m256d ra, rb, xa, xb;
            masks_ab(rj, at, ra, rb);
            widen(x, xa, xb);
            const __m256d aa = _mm256_andnot_pd(sign, _mm256_sub_pd(xa, ma[h]));
            const __m256d ab = _mm256_andnot_pd(sign, _mm256_sub_pd(xb, mb[h]));
            ra = _mm256_or_pd(ra, _mm256_cmp_pd(aa, ta[h], _CMP_GT_OQ));
            rb = _mm256_or_pd(rb, _mm256_cmp_pd(ab, tb[h], _CMP_GT_OQ));
            const __m256d tie = _mm256_or_pd(_mm256_cmp_pd(aa, ea[h], _CMP_EQ_OQ),
                                             _mm256_cmp_pd(ab, eb[h], _CMP_EQ_OQ));
            if (!_mm256_testz_pd(tie, tie)) {
                const unsigned open[2] = {static_cast<unsigned>(_mm256_movemask_pd(
                                              _mm256_cmp_pd(aa, ea[h], _CMP_EQ_OQ))) &
                                              ~static_cast<unsigned>(_mm256_movemask_pd(ra)),
                                          static_cast<unsigned>(_mm256_movemask_pd(
                                              _mm256_cmp_pd(ab, eb[h], _CMP_EQ_OQ))) &
                                              ~static_cast<unsigned>(_mm256_movemask_pd(rb))};
                float mv[8], sv[8];
                std::int64_t r[8];
                _mm256_storeu_ps(mv, mean[h]);
                _mm256_storeu_ps(sv, sd[h]);
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(r), _mm256_castpd_si256(ra));
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(r + 4), _mm256_castpd_si256(rb));
                for (int g = 0; g < 2; ++g)
                    for (int j = 0; j < 4; ++j) {
                        const int l = pixel_of(g, j);
                        if ((open[g] & (1u << j)) && beyond(b.xs[at + l], mv[l], kappa, sv[l]))
                            r[4 * g + j] = -1;
                    }
                ra = _mm256_castsi256_pd(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(r)));
                rb = _mm256_castsi256_pd(
                    _mm256_loadu_si256(reinterpret_cast<const __m256i *>(r + 4)));
            }
            const __m256 dropped = narrow(ra, rb);
            set_mask8(rj, at, dropped);
            st.nrej[h] = _mm256_sub_epi32(st.nrej[h], _mm256_castps_si256(dropped));
            st.sum[h] = _mm256_blendv_ps(_mm256_add_ps(st.sum[h], x), st.sum[h], dropped);
        }
    }
}

/*
 * One pass decided from bounds, for kappa > 0 finite, in single precision,
 * a vector of lanes wide: the squared deviations are summed without the
 * reference's extended steps, which are the costly part of a pass, and
 * the reference's threshold is bracketed.
 *
 * Let Q be the exact sum of the k = n survivors' squared deviations and
 * u = 2^-24.  The reference rounds each of its k steps to single
 * (relative u, or 2^-150 absolute below 2^-126) after three extended
 * roundings (2^-64 each), so its sum lies within
 * Q (1 +- k u / (1 - k u)) +- k 2^-150.  Here d = single(x - m) errs by u
 * relative (2^-150 absolute below 2^-126) and each fma step rounds once,
 * so q lies within Q (1 +- 1.07 (k + 2) u) +- 2k 2^-150.  Requiring
 * 2^-59 <= q/n <= 2^59 keeps Q/n within 2^-60 .. 2^60, the variance and
 * sd normal singles, nothing near overflow and the absolute terms below
 * 2^-70 Q; requiring k <= 2^20 keeps k u below 1/16.  The variance
 * rounds once more (u), the square root halves the relative error of its
 * argument, and sd rounds once more (u), so the reference's threshold
 * T = kappa * sd lies within
 *     kappa sqrt(q/n) (1 +- (1.07 k + 2.6) u)
 * of t, that value in double.  delta = (2k + 8) u more than covers that
 * and the roundings of forming lo = t (1 - delta), hi = t (1 + delta) in
 * double; moving them a further 2^-22 outwards before rounding them to
 * single covers that rounding, as 2^-100 <= t <= 2^100 keeps them normal.
 * So lo < T < hi strictly, with lo and hi singles.  Rounding is monotone,
 * so a = |single(x - m)| > hi gives |x - m| > hi, and the reference's
 * rnd64 distance is >= hi > T: rejected; a < lo gives a distance <= lo <
 * T: kept.  A zero sum means every survivor equals the mean (a nonzero
 * difference of singles does not round to 0), so T = 0 exactly: a > 0
 * rejects, a = 0 keeps (lo is made the least positive single, hi 0).
 *
 * Any lane outside those conditions (a non-finite mean, no survivor, a
 * variance or threshold out of range), or any sample between lo and hi
 * that is not rejected already, and the pass is left to exact_pass:
 * returns false having changed nothing but the spare masks.  Otherwise
 * the new masks are in b.spare or b.rj, whichever st.rj was not, and st
 * names them.
 */
template <class L, int H>
IC_RM_TARGET bool band_pass(const Block &b, int nframes, float kappa, const typename L::F *n,
                            const typename L::F *mean, State<L, H> &st)
{
    typedef typename L::F F;
    typedef typename L::M M;
    typedef typename L::D D;
    typedef typename L::DM DM;
    typedef typename L::Half Half;
    const int width = L::kLanes * H;
    const std::int32_t *const rj = st.rj;
    std::int32_t *const out = rj == b.rj ? b.spare : b.rj;

    F q[H];
    for (int h = 0; h < H; ++h)
        q[h] = L::zero();
    for (int f = 0; f < nframes; ++f)
        for (int h = 0; h < H; ++h) {
            const int at = f * width + h * L::kLanes;
            const F d = L::sub_kept(L::load(b.xs + at), mean[h], rj + at);
            q[h] = L::fmadd(d, d, q[h]);
        }

    const D kap = L::dset(kappa);
    const D zero = L::dset(0);
    F lo[H], hi[H];
    for (int h = 0; h < H; ++h) {
        Half l[2], u[2];
        for (int g = 0; g < 2; ++g) {
            const D qd = L::widen(L::half(q[h], g));
            const D nd = L::widen(L::half(n[h], g));
            const D md = L::widen(L::half(mean[h], g));
            const D var = L::ddiv(qd, nd);
            const D t = L::dmul(kap, L::dsqrt(var));
            const DM none = L::deq(qd, zero);
            const DM in_range =
                L::dand(L::dand(L::dge(var, L::dset(0x1p-59)), L::dle(var, L::dset(0x1p59))),
                        L::dand(L::dge(t, L::dset(0x1p-100)), L::dle(t, L::dset(0x1p100))));
            const DM fine = L::dand(
                L::dand(L::dlt(L::dabs(md), L::dset(INFINITY)),
                        L::dand(L::dge(nd, L::dset(1)), L::dle(nd, L::dset(0x1p20)))),
                L::dor(none, in_range));
            if (!L::dall(fine))
                return false;
            const D delta =
                L::dmul(L::dfmadd(nd, L::dset(2), L::dset(8)), L::dset(0x1p-24));
            const D lod = L::dmul(L::dfnmadd(t, delta, t), L::dset(1 - 0x1p-22));
            const D hid = L::dmul(L::dfmadd(t, delta, t), L::dset(1 + 0x1p-22));
            l[g] = L::narrow(L::dblend(none, lod, L::dset(0x1p-149)));
            u[g] = L::narrow(L::dblend(none, hid, zero));
        }
        lo[h] = L::join(l[0], l[1]);
        hi[h] = L::join(u[0], u[1]);
    }

    /* Only the spare masks are written, so a sample left undecided is
     * looked for once, after the loop. */
    F sum[H];
    typename L::I nrej[H];
    for (int h = 0; h < H; ++h) {
        sum[h] = L::zero();
        nrej[h] = L::izero();
    }
    M known = L::all();
    for (int f = 0; f < nframes; ++f)
        for (int h = 0; h < H; ++h) {
            const int at = f * width + h * L::kLanes;
            const F x = L::load(b.xs + at);
            const F a = L::abs(L::sub(x, mean[h]));
            const M r = L::mor(L::load_mask(rj + at), L::gt(a, hi[h]));
            known = L::mand(known, L::mor(r, L::lt(a, lo[h])));
            L::store_mask(out + at, r);
            nrej[h] = L::count(nrej[h], r);
            sum[h] = L::add_kept(sum[h], x, r);
        }
    if (L::bits(known) != L::bits(L::all()))
        return false;
    for (int h = 0; h < H; ++h) {
        st.sum[h] = sum[h];
        st.nrej[h] = nrej[h];
    }
    st.rj = out;
    return true;
}

/* exact_pass for a block of H vectors of L: the same lanes as groups of
 * eight, whose passes are exact_pass's; only the means and the masks go
 * in, the sums and counts it forms come back. */
template <class L, int H>
IC_RM_TARGET void exact_pass_lanes(const Block &b, int nframes, float kappa, const typename L::F *n,
                                   const typename L::F *mean, State<L, H> &st)
{
    const int per = L::kLanes / 8, groups = H * per;
    __m256 n8[groups], mean8[groups];
    __m256d ma[groups], mb[groups];
    for (int h = 0; h < H; ++h) {
        L::eights(n[h], n8 + h * per);
        L::eights(mean[h], mean8 + h * per);
    }
    for (int e = 0; e < groups; ++e)
        widen(mean8[e], ma[e], mb[e]);
    State<Eight, groups> s8;
    s8.rj = st.rj;
    exact_pass<groups>(b, nframes, kappa, n8, mean8, ma, mb, s8);
    for (int h = 0; h < H; ++h) {
        st.sum[h] = L::from_eights(s8.sum + h * per);
        st.nrej[h] = L::from_ieights(s8.nrej + h * per);
    }
    st.rj = s8.rj;
}

/* The L::kLanes * H pixels of b (their masks cleared); out receives their
 * results and kept, unless null, their survivor counts (a recomputed lane
 * has the same masks, so the same count).  The vectors are independent;
 * they share the loops only so that the dependency chains of their running
 * sums overlap. */
template <class L, int H>
IC_RM_TARGET void clip_block(const Block &b, int nframes, float kappa, int niter, float *samples,
                             float *out, int *kept)
{
    typedef typename L::F F;
    typedef typename L::I I;
    const int width = L::kLanes * H;
    const I nall = L::iset(nframes);
    const bool bounded = kappa > 0 && kappa < INFINITY;

    /* Before the first pass every sample survives. */
    State<L, H> st;
    st.rj = b.rj;
    for (int h = 0; h < H; ++h) {
        st.sum[h] = L::zero();
        st.nrej[h] = L::izero();
    }
    for (int f = 0; f < nframes; ++f)
        for (int h = 0; h < H; ++h)
            st.sum[h] = L::add(st.sum[h], L::load(b.xs + f * width + h * L::kLanes));

    for (int pass = 0; pass < niter; ++pass) {
        F n[H], mean[H];
        I before[H];
        for (int h = 0; h < H; ++h) {
            n[h] = L::to_float(L::isub(nall, st.nrej[h]));
            mean[h] = L::div(st.sum[h], n[h]);
            before[h] = st.nrej[h];
        }
        if (!bounded || !band_pass<L, H>(b, nframes, kappa, n, mean, st))
            exact_pass_lanes<L, H>(b, nframes, kappa, n, mean, st);
        /* Masks only gain entries: equal counts mean nothing changed, and
         * every later pass would repeat this one. */
        bool changed = false;
        for (int h = 0; h < H; ++h)
            changed = changed || !L::same(before[h], st.nrej[h]);
        if (!changed)
            break;
    }

    for (int h = 0; h < H; ++h) {
        const I left = L::isub(nall, st.nrej[h]);
        if (kept != nullptr)
            L::istore(kept + h * L::kLanes, left);
        const F result = L::div(st.sum[h], L::to_float(left));
        const unsigned redo = L::bits(L::unordered(result)) & ~L::zero_bits(left);
        if (redo == 0) {
            L::store(out + h * L::kLanes, result);
            continue;
        }
        float v[L::kLanes];
        L::store(v, result);
        for (int l = 0; l < L::kLanes; ++l)
            if (redo & (1u << l))
                v[l] = clip_pixel(b.xs + h * L::kLanes + l, width, nframes, kappa, niter, samples);
        L::store(out + h * L::kLanes, L::load(v));
    }
}

/* Copies L::kLanes * H pixels of every frame, from p on, into b and
 * clears their masks: the passes then read one small contiguous block
 * instead of nframes rows a plane apart, which share a cache set.  The
 * copy moves bit patterns, eight floats at a time at either width: the
 * rows are only 4-byte aligned, and 256-bit loads split fewer cache lines
 * than 512-bit ones.  With Detect, returns whether a sample is NaN (an
 * unordered compare, which raises nothing under the default environment
 * the path runs in). */
template <class L, int H, bool Detect = false>
IC_RM_TARGET bool gather(const float *p, std::ptrdiff_t plane, int nframes, const Block &b)
{
    const int width = L::kLanes * H;
    Eight::M nan = Eight::none();
    for (int f = 0; f < nframes; ++f) {
        /* The line of this frame 256 bytes on: nframes streams a plane
         * apart are more than the hardware prefetcher follows.  A
         * prefetch never faults; the address is formed as an integer, as
         * it may lie past the cube. */
        _mm_prefetch(
            reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(p + f * plane) + 256),
            _MM_HINT_T0);
        for (int e = 0; e < width; e += 8) {
            const int at = f * width + e;
            const Eight::F x = Eight::load(p + f * plane + e);
            Eight::store(b.xs + at, x);
            Eight::store_mask(b.rj + at, Eight::none());
            if (Detect)
                nan = Eight::mor(nan, Eight::unordered(x));
        }
    }
    return Detect && Eight::bits(nan) != 0;
}

/* Whether one pixel has a NaN sample, by its bits. */
inline bool has_nan(const float *p, std::ptrdiff_t plane, int nframes)
{
    for (int f = 0; f < nframes; ++f) {
        std::uint32_t bits;
        std::memcpy(&bits, p + f * plane, sizeof bits);
        if ((bits & 0x7fffffffu) > 0x7f800000u)
            return true;
    }
    return false;
}

/* n adjacent pixels from src on (frame f at src + f * plane); their
 * results go to dst and, unless kept is null, their counts to kept.
 * Blocks of two vectors of L, then one, then (where L is wider) one of
 * Eight, then single pixels. */
template <class L>
IC_RM_TARGET void run(const float *src, std::ptrdiff_t plane, int n, int nframes, float kappa,
                      int niter, float *dst, int *kept, float *samples, const Block &b)
{
    const int lanes = L::kLanes;
    int c = 0;
    for (; c <= n - 2 * lanes; c += 2 * lanes) {
        gather<L, 2>(src + c, plane, nframes, b);
        clip_block<L, 2>(b, nframes, kappa, niter, samples, dst + c,
                         kept == nullptr ? nullptr : kept + c);
    }
    if (c <= n - lanes) {
        gather<L, 1>(src + c, plane, nframes, b);
        clip_block<L, 1>(b, nframes, kappa, niter, samples, dst + c,
                         kept == nullptr ? nullptr : kept + c);
        c += lanes;
    }
    if (lanes > 8 && c <= n - 8) {
        gather<Eight, 1>(src + c, plane, nframes, b);
        clip_block<Eight, 1>(b, nframes, kappa, niter, samples, dst + c,
                             kept == nullptr ? nullptr : kept + c);
        c += 8;
    }
    /* The last pixels, fewer than a vector. */
    for (; c < n; ++c)
        dst[c] = kept == nullptr
                     ? clip_pixel(src + c, plane, nframes, kappa, niter, samples)
                     : clip_pixel_counted(src + c, plane, nframes, kappa, niter, samples, b.rj,
                                          kept + c);
}

/* run() for the tool's core, which clips pixels with missing samples
 * itself: a block of pixels holding a NaN sample is not clipped, and its
 * pixels are marked in skipped (1, others 0), since one NaN lane sends the
 * whole block down the exact passes for nothing.  The same blocks as
 * run(). */
template <class L>
IC_RM_TARGET void run_complete(const float *src, std::ptrdiff_t plane, int n, int nframes,
                               float kappa, int niter, float *dst, int *kept, float *samples,
                               const Block &b, unsigned char *skipped)
{
    const int lanes = L::kLanes;
    int c = 0;
    for (; c <= n - 2 * lanes; c += 2 * lanes) {
        const bool nan = gather<L, 2, true>(src + c, plane, nframes, b);
        for (int l = 0; l < 2 * lanes; ++l)
            skipped[c + l] = nan;
        if (!nan)
            clip_block<L, 2>(b, nframes, kappa, niter, samples, dst + c,
                             kept == nullptr ? nullptr : kept + c);
    }
    if (c <= n - lanes) {
        const bool nan = gather<L, 1, true>(src + c, plane, nframes, b);
        for (int l = 0; l < lanes; ++l)
            skipped[c + l] = nan;
        if (!nan)
            clip_block<L, 1>(b, nframes, kappa, niter, samples, dst + c,
                             kept == nullptr ? nullptr : kept + c);
        c += lanes;
    }
    if (lanes > 8 && c <= n - 8) {
        const bool nan = gather<Eight, 1, true>(src + c, plane, nframes, b);
        for (int l = 0; l < 8; ++l)
            skipped[c + l] = nan;
        if (!nan)
            clip_block<Eight, 1>(b, nframes, kappa, niter, samples, dst + c,
                                 kept == nullptr ? nullptr : kept + c);
        c += 8;
    }
    for (; c < n; ++c) {
        skipped[c] = has_nan(src + c, plane, nframes);
        if (!skipped[c])
            dst[c] = kept == nullptr
                         ? clip_pixel(src + c, plane, nframes, kappa, niter, samples)
                         : clip_pixel_counted(src + c, plane, nframes, kappa, niter, samples,
                                              b.rj, kept + c);
    }
}

/* clip_run_avx2 and clip_run_avx512 on L: the block from a 64-byte
 * boundary of scratch on (clip_run_scratch(nframes) floats), so that no
 * vector of the passes splits a cache line. */
template <class L> int clip_run_scratch(int nframes) { return 3 * 2 * L::kLanes * nframes + 16; }

template <class L>
bool clip_run_lanes(int nframes, std::ptrdiff_t plane, int npix, const float *in, float kappa,
                    int niter, float *out, int *kept, float *samples, float *scratch,
                    unsigned char *skipped)
{
    if (npix < 8 || nframes <= 0 || nframes > (1 << 24))
        return false;
    const int width = 2 * L::kLanes;
    float *const xs = scratch + (-(reinterpret_cast<std::uintptr_t>(scratch) / 4) & 15);
    const Block b = {xs, reinterpret_cast<std::int32_t *>(xs + width * nframes),
                     reinterpret_cast<std::int32_t *>(xs + 2 * width * nframes)};
    if (skipped != nullptr)
        run_complete<L>(in, plane, npix, nframes, kappa, niter, out, kept, samples, b, skipped);
    else
        run<L>(in, plane, npix, nframes, kappa, niter, out, kept, samples, b);
    return true;
}

/* Every row of the cube, as Robust_mean takes them. */
template <class L>
IC_RM_TARGET void rows(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                       float *out, float *samples, const Block &b)
{
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(nrows) * ncols;
    for (int r = 0; r < nrows; ++r)
        run<L>(in + static_cast<std::ptrdiff_t>(r) * ncols, plane, ncols, nframes, kappa, niter,
               out + static_cast<std::ptrdiff_t>(r) * ncols, nullptr, samples, b);
}

/* The scratch Robust_mean takes for blocks of two vectors of L: samples
 * and two sets of masks, 2 * L::kLanes entries a frame each, or false
 * with nothing taken, for a call the passes do not take (rows too short
 * for a vector, no frames, or more than 2^24, beyond which a survivor
 * count would not convert to float exactly) or no scratch (the scalar
 * loop, which needs nothing beyond what the caller holds, gives the
 * result then). */
template <class L>
bool robust_mean_lanes(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                       float *out, float *samples)
{
    if (ncols < 8 || nrows <= 0 || nframes <= 0 || nframes > (1 << 24))
        return false;
    const int width = 2 * L::kLanes;
    float *scratch = ic::scratch<float>(3 * width * nframes + 16);
    if (scratch == nullptr)
        return false;
    /* The block from a 64-byte boundary on, so that no vector of the
     * passes splits a cache line.  The masks are read and written only
     * through vector loads and stores, which may alias anything. */
    float *const xs = scratch + (-(reinterpret_cast<std::uintptr_t>(scratch) / 4) & 15);
    const Block b = {xs, reinterpret_cast<std::int32_t *>(xs + width * nframes),
                     reinterpret_cast<std::int32_t *>(xs + 2 * width * nframes)};
    rows<L>(nframes, nrows, ncols, in, kappa, niter, out, samples, b);
    delete[] scratch;
    return true;
}

} // namespace

#endif
