/*
 * Robust_mean for the Windows DLL, whose survivor sums, means and
 * variances are x87 extended values (sigma_clip with IC_CLIP_EXTENDED),
 * sixteen adjacent pixels of a row at a time (fewer at a row's end), eight
 * lanes a vector: the survivor sums in double, exactly, everything else in
 * single precision.  Each lane must give the bits of sigma_clip on its own
 * samples rounded once to single, and what decides them is the rejection
 * masks.  A pass decides every sample from bounds; a lane where the bounds
 * do not decide every sample, or do not hold, is recomputed by sigma_clip
 * itself, and so is a pixel whose sums cannot be certified.  Notation:
 * u = 2^-24, u53 = 2^-53, u64 = 2^-64, rnd24, rnd53 and rnd64 round to
 * nearest, k is a lane's survivor count, mu = S/k its exact mean.
 *
 * Sums.  A nonzero float of biased exponent E is a multiple of 2^(E'-150)
 * below 2^(E'-126) in magnitude, E' = max(E, 1).  When a pixel's nonzero
 * samples have E' within [emin, emax] with emax + L <= emin + 29,
 * nframes <= 2^L, every sum of any of its samples is a multiple of
 * 2^(emin-150) below 2^(53 + emin - 150): exact in double, and so in
 * extended, where every addition of the reference is then exact as well.
 * So S, the double sum of a pass's survivors in any order, is the
 * reference's sum, bit for bit (+0 for a zero sum in both: the sums start
 * from +0, a rejected sample adds +0, and an exact zero sum is +0).  It is
 * formed while copying, during the first pass's test, and after a later
 * test in a group whose counts moved (equal counts mean equal masks, as
 * marks are never cleared).  gather_group() certifies the sums per pixel,
 * infinities and NaNs failing; a failing pixel goes to sigma_clip.
 *
 * Mean.  The reference's mean is m64 = rnd64(mu); here q = rnd53(mu) and
 * r = S - q k, exact from an fma (the remainder of a correctly rounded
 * quotient is a double).  r == 0 means mu = q = m64.  Otherwise
 * |mu - q| <= u53 |mu| and |m64 - q| <= (u53 + u64) |mu|, both below
 * 2^-52 |q|.  The passes use m = rnd24(q), whose distance from q is exact
 * in double (|m - q| <= |q|), and
 *     D = rnd(rnd(|m - q| + 2^-51 |q| [r != 0]) (1 + 2^-50)) + 2^-148,
 * which is at least |m - q| + 2^-52 |q| [r != 0] + 2^-149 after its three
 * roundings: D >= |m - mu|, |m - m64| and |m64 - mu|, with 2^-149 to
 * spare for a standard deviation that rounds to a subnormal single.
 *
 * Squared deviations.  They are summed scaled by a power of two c per
 * lane, which brings the largest magnitude of the pixel's samples below
 * 4, and to 1 or more unless they are subnormal (c within 2^-126 ..
 * 2^126): with |x - m| below twice that magnitude no step overflows, and
 * data far from 1 keeps its squares normal.  Here Qs = the single fma
 * steps e*e + Qs over the survivors (four chains, then their sums),
 * e = rnd24(x - m) c: a masked sample adds 0 exactly, a subnormal
 * difference is exact, and a scaling is exact unless it underflows (an
 * absolute error below 2^-150).  A sum in which adding 0 is exact rounds
 * each term at most once per nonzero term, its own included, so each is
 * rounded at most k + 2 times, e included, and with g = 1.07 (k + 2) u
 * (k <= 2^20)
 *     Qs = c^2 Yf (1 +- g) +- 2k 2^-150,
 *     Yf = sum (x - m)^2 = Q + k (m - mu)^2,
 * Q = sum (x - mu)^2 exactly (the cross term 2 (mu - m) sum (x - mu) is 0).
 * The reference rounds x - m64, its square and each sum to 64 bits:
 *     Qref = Y (1 +- u64)^(k+2),   Y = sum (x - m64)^2 = Q + k (m64 - mu)^2,
 * var = rnd64(Qref / k), sd = rnd24(rnd64(sqrt(var))).  Both Y/k and Yf/k
 * lie within [Q/k, Q/k + D^2], so |Y/k - Yf/k| <= D^2, and
 * sqrt(A -+ D^2) lies within sqrt(A) -+ D.  Requiring
 * 2^-59 <= Qs/k <= 2^59 makes the absolute terms smaller than 2^-88 of
 * Qs.  With sigma = sqrt(Qs/k) / c, s = rnd53(sqrt(rnd53(Qs/k))) / c =
 * sigma (1 +- 1.5 u53), and eta = (k + 8) u, which covers (1 -+ g)^-1/2
 * (0.53 g), the extended roundings ((k + 5) u64 / 2), the rounding of sd
 * (u, and 2^-150 absolute, which D's spare covers), and the double
 * roundings below (2^-50):
 *     sigma (1 - eta) - D  <=  sd  <=  sigma (1 + eta) + (1 + 2^-23) D,
 * as long as sd does not overflow: s <= 2^126 (D < 2^105).  The threshold
 * T = kappa * sd is exact in extended precision (48 bits).
 *
 * Test.  The reference rejects when rnd64(v) > T, v = |x - m64|; here
 * a = |rnd24(x - m)|, within (1 +- u) of |x - m| (exact when subnormal),
 * and v within D of that:
 *   a > hi = (kappa (sigma (1 + eta) + (1 + 2^-23) D)(1 + 2^-62) + D)(1 + u)
 *          gives v > T (1 + 2^-62), so rnd64(v) > T: rejected;
 *   a < lo = (kappa (sigma (1 - eta) - D) - D)(1 - u)
 *          gives v < T, so rnd64(v) <= T: kept.
 * hi and lo are formed in double as kappa s (1 +- eta) +- (kappa + 1) D
 * (1 + 2^-50), then moved 2^-21 outwards and rounded to single: that
 * covers (1 + u), (1 + 2^-23), (1 + 2^-62) and every rounding on the way,
 * as long as they are normal: kappa s must be at least 2^-124, and a lo
 * below 2^-125 becomes 0 (it keeps nothing).  A hi past the single range
 * becomes +inf (it rejects nothing), a lo past it +inf (it keeps every
 * finite a, as lo is then above every float).  An infinite a (x - m
 * overflows) is above any finite hi.  Every survivor between lo and hi
 * leaves the lane to sigma_clip; a rejected sample stays so.
 *
 * Qs = 0 says little: a square below 2^-150 is lost.  When every survivor
 * equals m (a = 0; a nonzero difference of floats is not 0), mu = m = m64
 * and sd = T = 0: they are all kept, as lo = 2^-149 says.  hi = +inf then
 * leaves any other survivor open, so its lane goes to sigma_clip.  A lane
 * with no survivor (k = 0) has NaN m and a, so nothing changes, as in the
 * reference.
 *
 * Result.  The reference rounds rnd64(mu) once more, to single.  When
 * r == 0 that is rnd24(q): cvtpd2ps.  Otherwise: both grids hold every
 * single-precision midpoint M, and rnd64(z) = M implies rnd53(z) = M (M's
 * 64-bit rounding interval lies inside its 53-bit one).  So when q is no
 * midpoint, rnd64(mu) and q lie strictly between the same two midpoints
 * and round to the same single: cvtpd2ps(q).  A q that is a midpoint or
 * outside the normal single range (0, NaN for no survivor, subnormal,
 * overflow) takes the reference's division (final_mean).
 *
 * Calls.  kappa must be positive and finite when any pass runs (the
 * reference handles the rest of the call), nframes at most 2^20 for the
 * bound g.  A pass that rejects nothing new in any lane of the block
 * leaves every input of the next pass as it was: the remaining passes are
 * skipped.  A lane already left to sigma_clip computes on, unread.  In
 * place: a block is copied before any of it is computed and its results
 * are stored last, to frame 0's elements of its own pixels; pixels left
 * to sigma_clip read the copy.
 */
#include "avx2.h"

#if defined(IC_ROBUSTMEAN_AVX2) && defined(IC_CLIP_EXTENDED)

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>

#include "dispatch.h"
#include "numeric.h"
#include "sigma_clip.h"

namespace {

const int kLanes = 8;

/* The reference for one pixel; p points at its frame-0 sample, the
 * others `stride` apart. */
__attribute__((noinline)) float clip_pixel(const float *p, std::ptrdiff_t stride, int nframes,
                                           float kappa, int niter, float *samples)
{
    for (int f = 0; f < nframes; ++f)
        ic::copy_bits(samples + f, p + f * stride);
    return ic::to_single(sigma_clip(samples, nframes, kappa, niter));
}

/* The reference's result from its exact survivor sum and count. */
__attribute__((noinline)) float final_mean(double sum, double n)
{
    return ic::to_single(static_cast<long double>(sum) / static_cast<long double>(n));
}

/*
 * Block layout: 8H pixels of one row (H = 1 or 2 groups of eight), frame
 * after frame, 8H entries a frame in pixel order:
 *   xs  the samples (bit copies);
 *   rj  32-bit masks, all ones for a rejected sample.
 * A group's survivor sum is two vectors of doubles, pixels 0-3 and 4-7.
 */
struct Block {
    float *xs;
    std::int32_t *rj;
};

IC_AVX2 inline __m256 abs_ps(__m256 v) { return _mm256_andnot_ps(_mm256_set1_ps(-0.0f), v); }
IC_AVX2 inline __m256d abs_pd(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }
IC_AVX2 inline __m128 low_ps(__m256 v) { return _mm256_castps256_ps128(v); }
IC_AVX2 inline __m128 high_ps(__m256 v) { return _mm256_extractf128_ps(v, 1); }
IC_AVX2 inline __m256 join_ps(__m128 lo, __m128 hi) { return _mm256_set_m128(hi, lo); }
IC_AVX2 inline unsigned lanes_of(__m256 m) { return static_cast<unsigned>(_mm256_movemask_ps(m)); }

/*
 * Whether each lane's sums are certified (head of file), from the largest
 * magnitude of its samples (as bits, which order like the magnitudes) and
 * the smallest nonzero one less 1 (a zero wraps to the largest unsigned
 * value, so it never counts).  Returns the lanes that fail, an infinity
 * or a NaN among them.
 */
IC_AVX2 inline unsigned uncertified(__m256i maxmag, __m256i minmag1, int log2n)
{
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i emax = _mm256_max_epi32(_mm256_srli_epi32(maxmag, 23), one);
    const __m256i emin = _mm256_max_epi32(_mm256_srli_epi32(_mm256_add_epi32(minmag1, one), 23), one);
    const __m256i fail = _mm256_or_si256(
        _mm256_cmpgt_epi32(_mm256_add_epi32(emax, _mm256_set1_epi32(log2n)),
                           _mm256_add_epi32(emin, _mm256_set1_epi32(29))),
        _mm256_cmpgt_epi32(maxmag, _mm256_set1_epi32(0x7f7fffff)));
    return lanes_of(_mm256_castsi256_ps(fail));
}

/* A power of two per lane, c, that brings its largest sample below 4
 * (head of file), and 1/c, both normal floats. */
struct Scale {
    __m256 c, inv;
};

IC_AVX2 inline Scale scale_of(__m256i maxmag)
{
    const __m256i one = _mm256_set1_epi32(1);
    const __m256i emax = _mm256_max_epi32(_mm256_srli_epi32(maxmag, 23), one);
    const __m256i ec = _mm256_max_epi32(_mm256_sub_epi32(_mm256_set1_epi32(254), emax), one);
    Scale o;
    o.c = _mm256_castsi256_ps(_mm256_slli_epi32(ec, 23));
    o.inv = _mm256_castsi256_ps(
        _mm256_slli_epi32(_mm256_sub_epi32(_mm256_set1_epi32(254), ec), 23));
    return o;
}

/*
 * Copies one group's eight pixels of every frame, from p on, into xs
 * (frames `stride` apart), sums them into sum[0..1] and finds their
 * scale.  With `partial`, only the lanes of `valid` are read (a masked
 * load never touches the others, which hold 0).  Returns the lanes whose
 * sums are not certified.  The loads and stores move bit patterns; the
 * doubles they widen to are used only for pixels that pass.
 */
template <bool partial>
IC_AVX2 unsigned gather_group(const float *p, std::ptrdiff_t plane, int nframes, int log2n,
                              float *xs, int stride, __m256i valid, bool prefetch, __m256d *sum,
                              Scale &scale)
{
    const __m256i low = _mm256_set1_epi32(0x7fffffff);
    __m256i maxmag = _mm256_setzero_si256(), minmag1 = _mm256_set1_epi32(-1);
    __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
    for (int f = 0; f < nframes; ++f) {
        const float *row = p + f * plane;
        /* The line of this frame four blocks on: nframes streams a plane
         * apart are more than the hardware prefetcher follows.  A
         * prefetch never faults; the address is formed as an integer, as
         * it may lie past the cube. */
        if (prefetch)
            _mm_prefetch(reinterpret_cast<const char *>(reinterpret_cast<std::uintptr_t>(row) + 256),
                         _MM_HINT_T0);
        const __m256 v = partial ? _mm256_maskload_ps(row, valid) : _mm256_loadu_ps(row);
        _mm256_storeu_ps(xs + f * stride, v);
        const __m256i mag = _mm256_and_si256(_mm256_castps_si256(v), low);
        maxmag = _mm256_max_epu32(maxmag, mag);
        minmag1 = _mm256_min_epu32(minmag1, _mm256_sub_epi32(mag, _mm256_set1_epi32(1)));
        s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(low_ps(v)));
        s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(high_ps(v)));
    }
    sum[0] = s0;
    sum[1] = s1;
    scale = scale_of(maxmag);
    return uncertified(maxmag, minmag1, log2n);
}

/* What a pass of one group needs from the mean: m, and lo, hi once the
 * squared deviations are summed; D and the count for the bounds. */
struct Mean {
    __m256 m;
    __m256d d[2], n[2];
};

/* m and D of one group from its exact sums and counts (head of file). */
IC_AVX2 inline Mean mean_of(const __m256d *sum, __m256i count)
{
    Mean o;
    __m128 m[2];
    for (int j = 0; j < 2; ++j) {
        o.n[j] = _mm256_cvtepi32_pd(j ? _mm256_extracti128_si256(count, 1)
                                      : _mm256_castsi256_si128(count));
        const __m256d q = _mm256_div_pd(sum[j], o.n[j]);
        const __m256d r = _mm256_fnmadd_pd(q, o.n[j], sum[j]);
        m[j] = _mm256_cvtpd_ps(q);
        const __m256d off = abs_pd(_mm256_sub_pd(_mm256_cvtps_pd(m[j]), q));
        const __m256d inexact = _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_NEQ_UQ);
        const __m256d e =
            _mm256_fmadd_pd(_mm256_and_pd(inexact, abs_pd(q)), _mm256_set1_pd(0x1p-51), off);
        o.d[j] = _mm256_add_pd(_mm256_mul_pd(e, _mm256_set1_pd(1 + 0x1p-50)),
                               _mm256_set1_pd(0x1p-148));
    }
    o.m = join_ps(m[0], m[1]);
    return o;
}

/* lo and hi of one group from its single sum of scaled squared
 * deviations; returns the lanes whose bounds do not hold (head of file). */
IC_AVX2 inline unsigned bounds_of(const Mean &mn, __m256 qs, __m256 inv, float kappa, __m256 &lo,
                                  __m256 &hi)
{
    const __m256d kap = _mm256_set1_pd(kappa);
    const __m256d zero = _mm256_setzero_pd();
    __m128 l[2], h[2];
    unsigned bad = 0;
    for (int j = 0; j < 2; ++j) {
        const __m256d q = _mm256_cvtps_pd(j ? high_ps(qs) : low_ps(qs));
        const __m256d var = _mm256_div_pd(q, mn.n[j]);
        const __m256d s =
            _mm256_mul_pd(_mm256_sqrt_pd(var), _mm256_cvtps_pd(j ? high_ps(inv) : low_ps(inv)));
        const __m256d t = _mm256_mul_pd(kap, s);
        const __m256d eta =
            _mm256_fmadd_pd(mn.n[j], _mm256_set1_pd(0x1p-24), _mm256_set1_pd(8 * 0x1p-24));
        const __m256d pl = _mm256_mul_pd(kap, _mm256_fnmadd_pd(s, eta, s));
        const __m256d ph = _mm256_mul_pd(kap, _mm256_fmadd_pd(s, eta, s));
        const __m256d nd = _mm256_mul_pd(_mm256_fmadd_pd(kap, mn.d[j], mn.d[j]),
                                         _mm256_set1_pd(1 + 0x1p-50));
        __m256d lod = _mm256_mul_pd(_mm256_sub_pd(pl, nd), _mm256_set1_pd(1 - 0x1p-21));
        lod = _mm256_and_pd(lod, _mm256_cmp_pd(lod, _mm256_set1_pd(0x1p-125), _CMP_GE_OQ));
        const __m256d hid = _mm256_mul_pd(_mm256_add_pd(ph, nd), _mm256_set1_pd(1 + 0x1p-21));
        const __m256d none = _mm256_cmp_pd(q, zero, _CMP_EQ_OQ);
        const __m256d in_range =
            _mm256_and_pd(_mm256_and_pd(_mm256_cmp_pd(var, _mm256_set1_pd(0x1p-59), _CMP_GE_OQ),
                                        _mm256_cmp_pd(var, _mm256_set1_pd(0x1p59), _CMP_LE_OQ)),
                          _mm256_and_pd(_mm256_cmp_pd(s, _mm256_set1_pd(0x1p126), _CMP_LE_OQ),
                                        _mm256_cmp_pd(t, _mm256_set1_pd(0x1p-124), _CMP_GE_OQ)));
        bad |= (~static_cast<unsigned>(_mm256_movemask_pd(_mm256_or_pd(none, in_range))) & 0xfu)
               << (4 * j);
        l[j] = _mm256_cvtpd_ps(_mm256_blendv_pd(lod, _mm256_set1_pd(0x1p-149), none));
        h[j] = _mm256_cvtpd_ps(_mm256_blendv_pd(hid, _mm256_set1_pd(INFINITY), none));
    }
    lo = join_ps(l[0], l[1]);
    hi = join_ps(h[0], h[1]);
    return bad;
}

/* One step of a sum of scaled squared deviations: the entries at `at`,
 * a masked sample adding 0. */
template <bool first>
IC_AVX2 inline __m256 square(const Block &b, int at, __m256 m, __m256 c, __m256 acc)
{
    __m256 d = _mm256_sub_ps(_mm256_loadu_ps(b.xs + at), m);
    if (!first)
        d = _mm256_andnot_ps(_mm256_loadu_ps(reinterpret_cast<const float *>(b.rj + at)), d);
    d = _mm256_mul_ps(d, c);
    return _mm256_fmadd_ps(d, d, acc);
}

/* Adds the samples x not masked by r to the sums of pixels 0-3 and 4-7;
 * a masked one adds +0. */
IC_AVX2 inline void add_kept(__m256d &s0, __m256d &s1, __m256 r, __m256 x)
{
    const __m256 kept = _mm256_andnot_ps(r, x);
    s0 = _mm256_add_pd(s0, _mm256_cvtps_pd(low_ps(kept)));
    s1 = _mm256_add_pd(s1, _mm256_cvtps_pd(high_ps(kept)));
}

/*
 * One pass over the H groups of a block: counts and sums in, the new ones
 * out, the masks in b.rj (read unless `first`, when all are clear, and
 * written).  Returns the lanes the pass leaves to sigma_clip, 8 bits a
 * group.
 */
template <int H, bool first>
IC_AVX2 unsigned pass(const Block &b, int nframes, float kappa, const Scale *sc, __m256i *nrej,
                      __m256d (*sum)[2])
{
    const int width = kLanes * H;
    const __m256i nall = _mm256_set1_epi32(nframes);
    Mean mn[H];
    for (int h = 0; h < H; ++h)
        mn[h] = mean_of(sum[h], _mm256_sub_epi32(nall, nrej[h]));

    /* A group at a time, which keeps its scale and four fma chains (for
     * latency) in i386's eight vector registers; the bound holds for any
     * order of the additions. */
    __m256 qs[H];
    for (int h = 0; h < H; ++h) {
        __m256 a[4] = {_mm256_setzero_ps(), _mm256_setzero_ps(), _mm256_setzero_ps(),
                       _mm256_setzero_ps()};
        const int at = h * kLanes;
        int f = 0;
        for (; f + 3 < nframes; f += 4)
            for (int i = 0; i < 4; ++i)
                a[i] = square<first>(b, (f + i) * width + at, mn[h].m, sc[h].c, a[i]);
        for (; f < nframes; ++f)
            a[0] = square<first>(b, f * width + at, mn[h].m, sc[h].c, a[0]);
        qs[h] = _mm256_add_ps(_mm256_add_ps(a[0], a[1]), _mm256_add_ps(a[2], a[3]));
    }

    unsigned redo = 0;
    for (int h = 0; h < H; ++h) {
        __m256 lo, hi;
        redo |= bounds_of(mn[h], qs[h], sc[h].inv, kappa, lo, hi) << (kLanes * h);
        /* The test, and the new masks and count.  A lane with a sample
         * neither surely kept nor surely rejected is left to sigma_clip.
         * The first pass rejects in nearly every group, so it sums the
         * survivors on the way; a later one only where it rejected. */
        __m256 known = _mm256_castsi256_ps(_mm256_set1_epi32(-1));
        __m256i cnt = _mm256_setzero_si256();
        __m256d s0 = _mm256_setzero_pd(), s1 = _mm256_setzero_pd();
        const __m256 m = mn[h].m;
        for (int g = 0; g < nframes; ++g) {
            const int at = g * width + h * kLanes;
            float *mp = reinterpret_cast<float *>(b.rj + at);
            const __m256 x = _mm256_loadu_ps(b.xs + at);
            const __m256 a = abs_ps(_mm256_sub_ps(x, m));
            __m256 r = _mm256_cmp_ps(a, hi, _CMP_GT_OQ);
            if (!first)
                r = _mm256_or_ps(r, _mm256_loadu_ps(mp));
            known = _mm256_and_ps(known, _mm256_or_ps(r, _mm256_cmp_ps(a, lo, _CMP_LT_OQ)));
            _mm256_storeu_ps(mp, r);
            cnt = _mm256_sub_epi32(cnt, _mm256_castps_si256(r));
            if (first)
                add_kept(s0, s1, r, x);
        }
        redo |= (~lanes_of(known) & 0xffu) << (kLanes * h);
        if (!first &&
            lanes_of(_mm256_castsi256_ps(_mm256_cmpeq_epi32(cnt, nrej[h]))) != 0xffu) {
            for (int g = 0; g < nframes; ++g) {
                const int at = g * width + h * kLanes;
                add_kept(s0, s1, _mm256_loadu_ps(reinterpret_cast<const float *>(b.rj + at)),
                         _mm256_loadu_ps(b.xs + at));
            }
            sum[h][0] = s0;
            sum[h][1] = s1;
        }
        if (first) {
            sum[h][0] = s0;
            sum[h][1] = s1;
        }
        nrej[h] = cnt;
    }
    return redo;
}

/* The 8H pixels from src, the first one's frame-0 element in the input;
 * the first `valid` of them are the row's, and out receives their
 * results. */
template <int H>
IC_AVX2 void clip_block(const Block &b, const float *src, std::ptrdiff_t plane, int nframes,
                        float kappa, int niter, int log2n, int valid, float *samples, float *out)
{
    const int width = kLanes * H;
    __m256d sum[H][2];
    Scale sc[H];
    unsigned redo = 0;
    for (int h = 0; h < H; ++h) {
        const int in_group = valid - kLanes * h;
        const float *p = src + kLanes * h;
        float *xs = b.xs + kLanes * h;
        unsigned bad;
        if (in_group >= kLanes) {
            bad = gather_group<false>(p, plane, nframes, log2n, xs, width, _mm256_setzero_si256(),
                                      h == 0, sum[h], sc[h]);
        } else {
            const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
            const __m256i live = _mm256_cmpgt_epi32(_mm256_set1_epi32(in_group), lane);
            bad = gather_group<true>(p, plane, nframes, log2n, xs, width, live, h == 0, sum[h],
                                     sc[h]);
            /* lanes past the row are never read back */
            bad |= ~0u << in_group;
        }
        redo |= (bad & 0xffu) << (kLanes * h);
    }

    __m256i nrej[H];
    for (int h = 0; h < H; ++h)
        nrej[h] = _mm256_setzero_si256();
    for (int p = 0; p < niter; ++p) {
        __m256i before[H];
        for (int h = 0; h < H; ++h)
            before[h] = nrej[h];
        redo |= p == 0 ? pass<H, true>(b, nframes, kappa, sc, nrej, sum)
                       : pass<H, false>(b, nframes, kappa, sc, nrej, sum);
        /* Masks only gain entries: equal counts mean nothing changed, and
         * every later pass would repeat this one. */
        unsigned changed = 0;
        for (int h = 0; h < H; ++h)
            changed |= (~lanes_of(_mm256_castsi256_ps(_mm256_cmpeq_epi32(before[h], nrej[h]))) &
                        0xffu)
                       << (kLanes * h);
        if ((changed & ~redo) == 0)
            break;
    }

    float res[kLanes * H];
    const __m256i nall = _mm256_set1_epi32(nframes);
    for (int h = 0; h < H; ++h) {
        const __m256i count = _mm256_sub_epi32(nall, nrej[h]);
        for (int j = 0; j < 2; ++j) {
            const __m256d n = _mm256_cvtepi32_pd(j ? _mm256_extracti128_si256(count, 1)
                                                   : _mm256_castsi256_si128(count));
            const __m256d q = _mm256_div_pd(sum[h][j], n);
            const __m256d r = _mm256_fnmadd_pd(q, n, sum[h][j]);
            const __m256i qb = _mm256_castpd_si256(q);
            const __m256i ex =
                _mm256_and_si256(_mm256_srli_epi64(qb, 52), _mm256_set1_epi64x(0x7ff));
            const __m256i normal =
                _mm256_and_si256(_mm256_cmpgt_epi64(ex, _mm256_set1_epi64x(1023 - 127)),
                                 _mm256_cmpgt_epi64(_mm256_set1_epi64x(1023 + 128), ex));
            const __m256i midpoint =
                _mm256_cmpeq_epi64(_mm256_and_si256(qb, _mm256_set1_epi64x(0x1fffffff)),
                                   _mm256_set1_epi64x(0x10000000));
            const __m256d slow = _mm256_and_pd(
                _mm256_cmp_pd(r, _mm256_setzero_pd(), _CMP_NEQ_UQ),
                _mm256_castsi256_pd(_mm256_or_si256(
                    midpoint, _mm256_andnot_si256(normal, _mm256_cmpeq_epi64(ex, ex)))));
            float *o = res + kLanes * h + 4 * j;
            _mm_storeu_ps(o, _mm256_cvtpd_ps(q));
            const unsigned open = static_cast<unsigned>(_mm256_movemask_pd(slow)) &
                                  ~(redo >> (kLanes * h + 4 * j));
            if (open != 0) {
                double sums[4], counts[4];
                _mm256_storeu_pd(sums, sum[h][j]);
                _mm256_storeu_pd(counts, n);
                for (int l = 0; l < 4; ++l)
                    if (open & (1u << l))
                        o[l] = final_mean(sums[l], counts[l]);
            }
        }
    }
    /* Pixels left to sigma_clip, from the block's copy. */
    for (int l = 0; l < valid; ++l)
        if (redo & (1u << l))
            res[l] = clip_pixel(b.xs + l, width, nframes, kappa, niter, samples);
    for (int i = 0; i < valid; ++i)
        out[i] = res[i];
}

IC_AVX2 void rows(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                  int log2n, float *out, float *samples, const Block &b)
{
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(nrows) * ncols;
    for (int r = 0; r < nrows; ++r) {
        const float *src = in + static_cast<std::ptrdiff_t>(r) * ncols;
        float *dst = out + static_cast<std::ptrdiff_t>(r) * ncols;
        int c = 0;
        for (; c <= ncols - 2 * kLanes; c += 2 * kLanes)
            clip_block<2>(b, src + c, plane, nframes, kappa, niter, log2n, 2 * kLanes, samples,
                          dst + c);
        /* The rest of a row, fewer than sixteen pixels. */
        const int rest = ncols - c;
        if (rest > kLanes)
            clip_block<2>(b, src + c, plane, nframes, kappa, niter, log2n, rest, samples, dst + c);
        else if (rest > 0)
            clip_block<1>(b, src + c, plane, nframes, kappa, niter, log2n, rest, samples, dst + c);
    }
}

} // namespace

bool robust_mean_avx2(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                      float *out, float *samples)
{
    /* Rows of fewer than four pixels are the reference's, as they always
     * were: a block would hold mostly empty lanes. */
    if (ncols < 4 || nrows <= 0 || nframes <= 0 || nframes > (1 << 20))
        return false;
    /* The bounds need a positive finite kappa; the reference takes the
     * rest (and a call with no pass needs none). */
    if (niter > 0 && !(kappa > 0 && kappa < INFINITY))
        return false;
    int log2n = 0;
    while ((1 << log2n) < nframes)
        ++log2n;
    /* Sixteen samples and sixteen masks a frame.  Without them the scalar
     * loop, which needs nothing beyond what the caller holds, gives the
     * result. */
    const int width = 2 * kLanes;
    float *scratch = ic::scratch<float>(2 * width * nframes);
    if (scratch == nullptr)
        return false;
    /* The masks are read and written only through vector loads and
     * stores, which may alias anything. */
    const Block b = {scratch, reinterpret_cast<std::int32_t *>(scratch + width * nframes)};
    rows(nframes, nrows, ncols, in, kappa, niter, log2n, out, samples, b);
    delete[] scratch;
    return true;
}

#endif
