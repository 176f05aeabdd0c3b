/*
 * Robust_mean's AVX-512 path: the passes of passes.h, the AVX2 path's own
 * code, on sixteen lanes a vector (Sixteen), thirty-two pixels of a row at
 * a time; a pass that band_pass leaves open goes through exact_pass eight
 * lanes at a time, as on AVX2.  Two 512-bit vectors a block keep two
 * chains of running sums in flight, as the AVX2 path's two 256-bit ones
 * do, over twice the pixels: one thread, kappa 3, 3 passes, 64x1024x1024
 * 73 -> 57-64 ms, 32x512x512 9.2 -> 7.5 ms (bench/robustmean_interleaved.py,
 * load average 2.1-2.8); one vector of sixteen a block gained nothing.
 */
#include "avx2.h"

#if defined(IC_ROBUSTMEAN_AVX512)

#define IC_RM_TARGET __attribute__((target("avx2,fma,avx512f,avx512dq,avx512bw,avx512vl")))

/* gcc's unmasked AVX-512 intrinsics pass an undefined vector as the
 * merge source, which it then reports as (maybe) uninitialized. */
#if !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
#endif

#include "passes.h"

namespace {

/* Eight's operations on sixteen lanes; lane masks are opmasks, and the
 * masks in scratch stay 32-bit lanes of all ones, as exact_pass reads
 * them. */
struct Sixteen {
    static const int kLanes = 16;
    typedef __m512 F;
    typedef __m512i I;
    typedef __mmask16 M;
    typedef __m256 Half;
    typedef __m512d D;
    typedef __mmask8 DM;

    static IC_RM_TARGET F load(const float *p) { return _mm512_loadu_ps(p); }
    static IC_RM_TARGET void store(float *p, F v) { _mm512_storeu_ps(p, v); }
    static IC_RM_TARGET F zero() { return _mm512_setzero_ps(); }
    static IC_RM_TARGET F add(F a, F b) { return _mm512_add_ps(a, b); }
    static IC_RM_TARGET F sub(F a, F b) { return _mm512_sub_ps(a, b); }
    static IC_RM_TARGET F div(F a, F b) { return _mm512_div_ps(a, b); }
    static IC_RM_TARGET F fmadd(F a, F b, F c) { return _mm512_fmadd_ps(a, b, c); }
    static IC_RM_TARGET F abs(F a) { return _mm512_abs_ps(a); }
    static IC_RM_TARGET F sub_kept(F a, F b, const std::int32_t *rj)
    {
        return _mm512_castsi512_ps(
            _mm512_andnot_si512(_mm512_loadu_si512(rj), _mm512_castps_si512(sub(a, b))));
    }
    static IC_RM_TARGET F add_kept(F sum, F x, M rej)
    {
        return _mm512_mask_add_ps(sum, static_cast<M>(~rej), sum, x);
    }

    static IC_RM_TARGET I izero() { return _mm512_setzero_si512(); }
    static IC_RM_TARGET I iset(int v) { return _mm512_set1_epi32(v); }
    static IC_RM_TARGET I isub(I a, I b) { return _mm512_sub_epi32(a, b); }
    static IC_RM_TARGET F to_float(I a) { return _mm512_cvtepi32_ps(a); }
    static IC_RM_TARGET void istore(int *p, I v) { _mm512_storeu_si512(p, v); }
    static IC_RM_TARGET I count(I n, M m)
    {
        return _mm512_mask_sub_epi32(n, m, n, _mm512_set1_epi32(-1));
    }
    static IC_RM_TARGET bool same(I a, I b) { return _mm512_cmpeq_epi32_mask(a, b) == 0xffff; }
    static IC_RM_TARGET unsigned zero_bits(I a)
    {
        return _mm512_cmpeq_epi32_mask(a, _mm512_setzero_si512());
    }

    static IC_RM_TARGET M none() { return 0; }
    static IC_RM_TARGET M all() { return 0xffff; }
    static IC_RM_TARGET M gt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_GT_OQ); }
    static IC_RM_TARGET M lt(F a, F b) { return _mm512_cmp_ps_mask(a, b, _CMP_LT_OQ); }
    static IC_RM_TARGET M unordered(F a) { return _mm512_cmp_ps_mask(a, a, _CMP_UNORD_Q); }
    static IC_RM_TARGET M mor(M a, M b) { return static_cast<M>(a | b); }
    static IC_RM_TARGET M mand(M a, M b) { return static_cast<M>(a & b); }
    static IC_RM_TARGET unsigned bits(M m) { return m; }
    static IC_RM_TARGET M load_mask(const std::int32_t *p)
    {
        return _mm512_movepi32_mask(_mm512_loadu_si512(p));
    }
    static IC_RM_TARGET void store_mask(std::int32_t *p, M m)
    {
        _mm512_storeu_si512(p, _mm512_movm_epi32(m));
    }

    static IC_RM_TARGET void eights(F v, __m256 *out)
    {
        out[0] = _mm512_castps512_ps256(v);
        out[1] = _mm512_extractf32x8_ps(v, 1);
    }
    static IC_RM_TARGET F from_eights(const __m256 *v)
    {
        return _mm512_insertf32x8(_mm512_castps256_ps512(v[0]), v[1], 1);
    }
    static IC_RM_TARGET void ieights(I v, __m256i *out)
    {
        out[0] = _mm512_castsi512_si256(v);
        out[1] = _mm512_extracti64x4_epi64(v, 1);
    }
    static IC_RM_TARGET I from_ieights(const __m256i *v)
    {
        return _mm512_inserti64x4(_mm512_castsi256_si512(v[0]), v[1], 1);
    }

    static IC_RM_TARGET Half half(F v, int g)
    {
        return g ? _mm512_extractf32x8_ps(v, 1) : _mm512_castps512_ps256(v);
    }
    static IC_RM_TARGET F join(Half lo, Half hi)
    {
        return _mm512_insertf32x8(_mm512_castps256_ps512(lo), hi, 1);
    }
    static IC_RM_TARGET D widen(Half h) { return _mm512_cvtps_pd(h); }
    static IC_RM_TARGET Half narrow(D d) { return _mm512_cvtpd_ps(d); }
    static IC_RM_TARGET D dset(double v) { return _mm512_set1_pd(v); }
    static IC_RM_TARGET D ddiv(D a, D b) { return _mm512_div_pd(a, b); }
    static IC_RM_TARGET D dmul(D a, D b) { return _mm512_mul_pd(a, b); }
    static IC_RM_TARGET D dsqrt(D a) { return _mm512_sqrt_pd(a); }
    static IC_RM_TARGET D dfmadd(D a, D b, D c) { return _mm512_fmadd_pd(a, b, c); }
    static IC_RM_TARGET D dfnmadd(D a, D b, D c) { return _mm512_fnmadd_pd(a, b, c); }
    static IC_RM_TARGET D dabs(D a) { return _mm512_abs_pd(a); }
    static IC_RM_TARGET DM deq(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_EQ_OQ); }
    static IC_RM_TARGET DM dge(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_GE_OQ); }
    static IC_RM_TARGET DM dle(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LE_OQ); }
    static IC_RM_TARGET DM dlt(D a, D b) { return _mm512_cmp_pd_mask(a, b, _CMP_LT_OQ); }
    static IC_RM_TARGET DM dand(DM a, DM b) { return static_cast<DM>(a & b); }
    static IC_RM_TARGET DM dor(DM a, DM b) { return static_cast<DM>(a | b); }
    static IC_RM_TARGET bool dall(DM m) { return m == 0xff; }
    static IC_RM_TARGET D dblend(DM m, D a, D b) { return _mm512_mask_blend_pd(m, a, b); }
};

} // namespace

bool robust_mean_avx512(int nframes, int nrows, int ncols, const float *in, float kappa,
                        int niter, float *out, float *samples)
{
    return robust_mean_lanes<Sixteen>(nframes, nrows, ncols, in, kappa, niter, out, samples);
}

int clip_run_avx512_scratch(int nframes) { return clip_run_scratch<Sixteen>(nframes); }

bool clip_run_avx512(int nframes, std::ptrdiff_t plane, int npix, const float *in, float kappa,
                     int niter, float *out, int *kept, float *samples, float *scratch,
                     unsigned char *skipped)
{
    return clip_run_lanes<Sixteen>(nframes, plane, npix, in, kappa, niter, out, kept, samples,
                                   scratch, skipped);
}

#endif
