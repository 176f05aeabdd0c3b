/*
 * The vector types of the resampling fast paths, for the code they share
 * (positions.h, loads.h, taps.h, lanes.h).  Samples, fractions and
 * coordinates travel in groups of eight floats (__m256) on both paths; the
 * double-precision steps (positions, taps and their certificates) run on
 * parts of a group: a Quarter of four lanes (__m256d) on the AVX2 path, an
 * Octet of all eight (__m512d) on the AVX-512 path.  Every value is
 * computed by the same operations in the same order on both; only the
 * width differs, so each bound argued in those headers holds on both.
 *
 * These headers define everything in an unnamed namespace and are included
 * only after a translation unit has chosen its instruction set (#pragma GCC
 * target in avx2.cpp, avx512.cpp): each path gets its own copy, and no
 * copy compiled for AVX-512 can stand in for another at link time.
 */
#ifndef IMAGECUBE_BILINEAR_SIMD_H
#define IMAGECUBE_BILINEAR_SIMD_H

#include <immintrin.h>

/* A counting build (bench/, never shipped) tallies the lanes handed to the
 * reference, by cause, the lanes whose samples are gathered and those that
 * get a second look (the tallies live in avx2.cpp).  A timing build
 * (IC_TIMING_NO_TESTS, bench/, never shipped, not bit-exact) drops every
 * rounding test and keeps the rest, to show what the tests cost. */
#if defined(IC_COUNT_HANDBACKS)
extern "C" {
struct IcHandbacks {
    unsigned long long elements, coordinate, tie, nan, sign, gathered, second;
};
extern __attribute__((visibility("default"))) IcHandbacks ic_handbacks;
}
#define IC_TALLY(field, n) (ic_handbacks.field += static_cast<unsigned long long>(n))
#else
#define IC_TALLY(field, n) ((void)0)
#endif

/* Inlined into each export's loop, so that the compiler keeps the vectors
 * in registers and interleaves the lanes. */
#define IC_INLINE inline __attribute__((always_inline))

namespace {

/* Four double lanes, AVX2.  A lane mask M has all 32 bits set in a
 * passing lane; MD is the same for 64-bit lanes. */
struct Quarter {
    static constexpr int N = 4;
    using D = __m256d;
    using F = __m128;
    using M = __m128i;
    using MD = __m256d;

    static IC_INLINE D set1(double v) { return _mm256_set1_pd(v); }
    static IC_INLINE D load(const double *p) { return _mm256_loadu_pd(p); }
    static IC_INLINE D zero() { return _mm256_setzero_pd(); }
    static IC_INLINE D add(D a, D b) { return _mm256_add_pd(a, b); }
    static IC_INLINE D sub(D a, D b) { return _mm256_sub_pd(a, b); }
    static IC_INLINE D mul(D a, D b) { return _mm256_mul_pd(a, b); }
    static IC_INLINE D fmadd(D a, D b, D c) { return _mm256_fmadd_pd(a, b, c); }
    static IC_INLINE D fnmadd(D a, D b, D c) { return _mm256_fnmadd_pd(a, b, c); }
    static IC_INLINE D fmsub(D a, D b, D c) { return _mm256_fmsub_pd(a, b, c); }
    static IC_INLINE D abs(D v)
    {
        return _mm256_and_pd(v, _mm256_castsi256_pd(_mm256_set1_epi64x(0x7fffffffffffffffLL)));
    }
    static IC_INLINE D widen(F v) { return _mm256_cvtps_pd(v); }
    static IC_INLINE F narrow(D v) { return _mm256_cvtpd_ps(v); }
    /* lanes c, c + 1, ... as doubles */
    static IC_INLINE D lanes(int c)
    {
        return _mm256_cvtepi32_pd(_mm_add_epi32(_mm_set1_epi32(c), _mm_setr_epi32(0, 1, 2, 3)));
    }
    /* 2^32 with a zero bound where |v| >= far or v is NaN */
    static IC_INLINE void clamp_far(D &v, D &e, double far)
    {
        const D f = _mm256_cmp_pd(abs(v), set1(far), _CMP_NLT_UQ);
        v = _mm256_blendv_pd(v, set1(far), f);
        e = _mm256_andnot_pd(f, e);
    }

    static IC_INLINE F fzero() { return _mm_setzero_ps(); }
    static IC_INLINE F fadd(F a, F b) { return _mm_add_ps(a, b); }
    static IC_INLINE F fmul(F a, F b) { return _mm_mul_ps(a, b); }

    static IC_INLINE M all() { return _mm_set1_epi32(-1); }
    /* numbers equal (-0 == +0), bits equal */
    static IC_INLINE M equal(F a, F b) { return _mm_castps_si128(_mm_cmpeq_ps(a, b)); }
    static IC_INLINE M same(F a, F b)
    {
        return _mm_cmpeq_epi32(_mm_castps_si128(a), _mm_castps_si128(b));
    }
    static IC_INLINE M both(M a, M b) { return _mm_and_si128(a, b); }
    static IC_INLINE int bits(M m) { return _mm_movemask_ps(_mm_castsi128_ps(m)); }

    static IC_INLINE MD dall() { return _mm256_castsi256_pd(_mm256_set1_epi32(-1)); }
    static IC_INLINE MD deq(D a, D b) { return _mm256_cmp_pd(a, b, _CMP_EQ_OQ); }
    static IC_INLINE MD dboth(MD a, MD b) { return _mm256_and_pd(a, b); }
    static IC_INLINE D zero_where(MD m, D v) { return _mm256_andnot_pd(m, v); }
    static IC_INLINE M narrow_mask(MD m)
    {
        const __m256i pick = _mm256_setr_epi32(0, 2, 4, 6, 1, 3, 5, 7);
        return _mm256_castsi256_si128(_mm256_permutevar8x32_epi32(_mm256_castpd_si256(m), pick));
    }

    /* A group of eight floats as its two parts, and back. */
    static constexpr int K = 2;
    static IC_INLINE F part(__m256 v, int k)
    {
        return k == 0 ? _mm256_castps256_ps128(v) : _mm256_extractf128_ps(v, 1);
    }
    static IC_INLINE __m256 join(const F *p)
    {
        return _mm256_insertf128_ps(_mm256_castps128_ps256(p[0]), p[1], 1);
    }

    /* Eight pairs of adjacent pixels, each one 64-bit element at byte
     * offset 4 at[k] from base, parted into the left and right pixels of
     * each pair: two gathers of four, then shuffles, which move bits only.
     * For lanes whose pixels all lie in the frame. */
    static IC_INLINE void pairs(const double *base, __m256i at, __m256 &left, __m256 &right)
    {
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
    }
};

#if defined(IC_WITH_OCTET)
/* Eight double lanes, AVX-512 (F, DQ, VL); masks are opmasks.  Only a
 * translation unit compiled for those defines IC_WITH_OCTET. */
struct Octet {
    static constexpr int N = 8;
    using D = __m512d;
    using F = __m256;
    using M = __mmask8;
    using MD = __mmask8;

    static IC_INLINE D set1(double v) { return _mm512_set1_pd(v); }
    static IC_INLINE D load(const double *p) { return _mm512_loadu_pd(p); }
    static IC_INLINE D zero() { return _mm512_setzero_pd(); }
    static IC_INLINE D add(D a, D b) { return _mm512_add_pd(a, b); }
    static IC_INLINE D sub(D a, D b) { return _mm512_sub_pd(a, b); }
    static IC_INLINE D mul(D a, D b) { return _mm512_mul_pd(a, b); }
    static IC_INLINE D fmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
    static IC_INLINE D fnmadd(D a, D b, D c) { return _mm512_fnmadd_pd(a, b, c); }
    static IC_INLINE D fmsub(D a, D b, D c) { return _mm512_fmsub_pd(a, b, c); }
    static IC_INLINE D abs(D v)
    {
        return _mm512_and_pd(v, _mm512_castsi512_pd(_mm512_set1_epi64(0x7fffffffffffffffLL)));
    }
    static IC_INLINE D widen(F v) { return _mm512_cvtps_pd(v); }
    static IC_INLINE F narrow(D v) { return _mm512_cvtpd_ps(v); }
    static IC_INLINE D lanes(int c)
    {
        return _mm512_cvtepi32_pd(
            _mm256_add_epi32(_mm256_set1_epi32(c), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7)));
    }
    static IC_INLINE void clamp_far(D &v, D &e, double far)
    {
        const __mmask8 f = _mm512_cmp_pd_mask(abs(v), set1(far), _CMP_NLT_UQ);
        v = _mm512_mask_blend_pd(f, v, set1(far));
        e = _mm512_maskz_mov_pd(static_cast<__mmask8>(~f), e);
    }

    static IC_INLINE F fzero() { return _mm256_setzero_ps(); }
    static IC_INLINE F fadd(F a, F b) { return _mm256_add_ps(a, b); }
    static IC_INLINE F fmul(F a, F b) { return _mm256_mul_ps(a, b); }

    static IC_INLINE M all() { return 0xff; }
    static IC_INLINE M equal(F a, F b) { return _mm256_cmp_ps_mask(a, b, _CMP_EQ_OQ); }
    static IC_INLINE M same(F a, F b)
    {
        return _mm256_cmpeq_epi32_mask(_mm256_castps_si256(a), _mm256_castps_si256(b));
    }
    static IC_INLINE M both(M a, M b) { return static_cast<M>(a & b); }
    static IC_INLINE int bits(M m) { return m; }

    static IC_INLINE MD dall() { return 0xff; }
    static IC_INLINE MD deq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static IC_INLINE MD dboth(MD a, MD b) { return static_cast<MD>(a & b); }
    static IC_INLINE D zero_where(MD m, D v) { return _mm512_maskz_mov_pd(static_cast<MD>(~m), v); }
    static IC_INLINE M narrow_mask(MD m) { return m; }

    static constexpr int K = 1;
    static IC_INLINE F part(__m256 v, int) { return v; }
    static IC_INLINE __m256 join(const F *p) { return p[0]; }

    /* Quarter::pairs with one gather of eight, parted by truncating each
     * 64-bit element to its low (left) and high (right) halves. */
    static IC_INLINE void pairs(const double *base, __m256i at, __m256 &left, __m256 &right)
    {
        const __m512i g = _mm512_castpd_si512(_mm512_i32gather_pd(at, base, 4));
        left = _mm256_castsi256_ps(_mm512_cvtepi64_epi32(g));
        right = _mm256_castsi256_ps(_mm512_cvtepi64_epi32(_mm512_srli_epi64(g, 32)));
    }
};
#endif

/* Small helpers on groups of eight. */

IC_INLINE __m256i active_lanes(int n)
{
    return _mm256_cmpgt_epi32(_mm256_set1_epi32(n), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
}

IC_INLINE __m256i in_range(__m256i i, __m256i n)
{
    return _mm256_and_si256(_mm256_cmpgt_epi32(i, _mm256_set1_epi32(-1)), _mm256_cmpgt_epi32(n, i));
}

} // namespace

#endif
