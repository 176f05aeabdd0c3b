/*
 * Robust_mean for the Windows DLL, whose survivor sums, means and
 * variances are x87 extended values (sigma_clip with IC_CLIP_EXTENDED),
 * sixteen (at a row's end eight or four) adjacent pixels of a row at a
 * time, in double precision four lanes a vector.  Lane l of group h is
 * pixel c + 4h + l.  Each lane must give the bits of sigma_clip on its own
 * samples rounded once to single, and what decides them is the rejection
 * masks.  Where no bound below decides, that lane's step is taken by the
 * reference's own statements (reference_sd, beyond, final_mean) in x87
 * extended precision on the same exact operands, and a pixel whose sums
 * cannot be certified is left to sigma_clip itself.  Notation: u = 2^-53,
 * u64 = 2^-64, rnd53 and rnd64 round to nearest, n is a lane's survivor
 * count and mu = S/n its exact mean.
 *
 * Sums.  A nonzero float of biased exponent E is a multiple of 2^(E'-150)
 * below 2^(E'-126) in magnitude, E' = max(E, 1).  When a pixel's nonzero
 * samples have E' within [emin, emax] with emax + L <= emin + 29,
 * nframes <= 2^L, every sum of any of its samples is a multiple of
 * 2^(emin-150) below 2^(53 + emin - 150): exact in double, and so in
 * extended, where every addition of the reference is then exact as well.
 * So S, formed in double here in any order (the sum of all samples, less
 * each sample as it is rejected), is the reference's sum, bit for bit
 * (+0 for a zero sum in both: the sums start from +0, and an exact zero
 * sum or difference is +0).  gather() checks this per pixel, infinities
 * and NaNs failing it; a failing pixel goes to sigma_clip.
 *
 * Mean.  The reference's mean is m64 = rnd64(mu); here q = rnd53(mu) and
 * r = S - q n, exact from an fma (the remainder of a correctly rounded
 * quotient is a double).  r == 0 means mu = q = m64.  Otherwise mu is no
 * dyadic number of 53 bits (a dyadic S/n has no more bits than S) and
 * |m64 - q| <= (u + u64) |mu| <= E = 2^-52 |q|; E = 0 when r == 0.
 *
 * Standard deviation.  Here Qd = sum of fma steps d*d + Q over the
 * survivors, d = rnd53(x - q), one rounding a step (a masked sample adds
 * 0, exactly), so Qd = y (1 +- u)^(n+2) with y = sum (x - q)^2 =
 * Q + n (q - mu)^2, Q = sum (x - mu)^2 exact (the cross term is
 * 2 (mu - q) sum (x - mu) = 0).  The reference rounds x - m64, its square
 * and each sum to 64 bits: Qref = (Q + n (m64 - mu)^2)(1 +- u64)^(n+2),
 * and var = rnd64(Qref / n).  All terms are non-negative, so with
 * A = Qd/n, eps = (n + 4) 2^-52 (twice the first-order (n+2) u +
 * (n+3) u64; n <= 2^24 keeps the second order far below) and
 * B = 2^-105 q^2 when r != 0 (covers (q - mu)^2 and (m64 - mu)^2), else 0:
 *     A (1 - eps) - B <= var <= A (1 + eps) + B,
 *     sqrt(A)(1 - eps) - sqrt(B) <= sqrt(var) <= sqrt(A)(1 + eps) + sqrt(B),
 * and s = rnd53(sqrt(rnd53(A))) is sqrt(A)(1 +- 1.6u).  slo = s (1 - eta)
 * - 2E and shi = s (1 + eta) + 2E, eta = (n + 8) 2^-52, each formed with
 * two roundings, lie outside those bounds (2E >= 2^-51 |q| >= sqrt(B)),
 * and they are doubles, so rnd64(sqrt(var)) lies within [slo, shi] and
 * the reference's sd = rnd24(rnd64(sqrt(var))) within [rnd24(slo),
 * rnd24(shi)] (cvtpd2ps; the default MXCSR is a dispatch condition).
 * Equal ends give sd exactly; else the lane's sd is the reference's own
 * (reference_sd).  Nothing here underflows or overflows a double:
 * squares of differences of floats lie within 2^-298 .. 2^258.
 *
 * Threshold and test.  T = kappa * sd is exact in double as in extended
 * (48 bits).  The reference rejects when rnd64(v) > T, v = |x - m64|;
 * here a = |rnd53(x - q)|, so |x - q| lies within a/(1 +- u) and v within
 * E of it.  With hi = rnd(rnd(T + E)(1 + 2^-50)) and lo = rnd(rnd(T - E)
 * (1 - 2^-50)):
 *   a > hi  gives v > T (1 + 2^-63) >= T + ulp64(T)/2, so rnd64(v) > T:
 *           rejected;
 *   a < lo  gives v <= T, so rnd64(v) <= T: kept (lo <= 0 keeps nothing).
 * When lo = 0 (T = E), a = 0 still gives v <= E = T: lo becomes the least
 * positive double, so that exactly a = 0 keeps.  Any other survivor is
 * decided by the reference's comparison (beyond()), with its m64 from the
 * exact S and n and the exact T.
 *
 * Result.  The reference rounds rnd64(mu) once more, to single.  Both
 * grids hold every single-precision midpoint M, and rnd64(z) = M implies
 * rnd53(z) = M (M's 64-bit rounding interval lies inside its 53-bit one).
 * So when q is no midpoint, rnd64(mu) and q lie strictly between the same
 * two midpoints and round to the same single: cvtpd2ps(q).  A q that is a
 * midpoint or outside the normal single range (0, NaN for no survivor,
 * subnormal, overflow) takes the reference's division (final_mean).
 *
 * Calls.  kappa must be positive and finite when any pass runs (the
 * reference handles the rest of the call), nframes at most 2^24 so that
 * counts convert exactly.  A pass that rejects nothing new in any lane of
 * the block leaves every input of the next pass as it was: the remaining
 * passes are skipped.  In place: a block is copied before any of it is
 * computed and its results are stored last, to frame 0's elements of its
 * own pixels; pixels left to sigma_clip read the input before that store.
 */
#include "avx2.h"

#if defined(IC_ROBUSTMEAN_AVX2) && defined(IC_CLIP_EXTENDED)

#include <immintrin.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dispatch.h"
#include "numeric.h"
#include "sigma_clip.h"

namespace {

const int kLanes = 4;

/* The reference for one pixel; p points at its frame-0 element. */
__attribute__((noinline)) float clip_pixel(const float *p, std::ptrdiff_t plane, int nframes,
                                           float kappa, int niter, float *samples)
{
    for (int f = 0; f < nframes; ++f)
        ic::copy_bits(samples + f, p + f * plane);
    return ic::to_single(sigma_clip(samples, nframes, kappa, niter));
}

/* The reference's result from its exact survivor sum and count. */
__attribute__((noinline)) float final_mean(double sum, double n)
{
    return ic::to_single(static_cast<long double>(sum) / static_cast<long double>(n));
}

/* The reference's standard deviation of one lane: its mean, its squared
 * deviations summed in index order over the unmasked samples, its
 * variance and root.  x and rj step by `stride` from frame to frame. */
__attribute__((noinline)) float reference_sd(const double *x, const std::int64_t *rj,
                                             int stride, int nframes, double sum, double n)
{
    const long double count = n;
    const long double mean = static_cast<long double>(sum) / count;
    long double sumsq = 0;
    for (int f = 0; f < nframes; ++f) {
        std::int64_t mask;
        std::memcpy(&mask, rj + f * stride, sizeof mask);
        if (mask != 0)
            continue;
        const long double d = x[f * stride] - mean;
        sumsq = d * d + sumsq;
    }
    const long double var = sumsq / count;
    return ic::to_single(std::sqrt(var));
}

/* The reference's rejection test of one sample. */
__attribute__((noinline)) bool beyond(double x, double sum, double n, float kappa, float sd)
{
    const long double mean = static_cast<long double>(sum) / static_cast<long double>(n);
    const long double threshold = static_cast<long double>(kappa) * sd;
    return std::fabs(x - mean) > threshold;
}

/* v with each lane l named in `lanes` replaced by step(l, its sum, its
 * count): the reference's statements for the lanes no bound decides. */
template <class Step>
IC_AVX2 inline __m128 by_lane(__m128 v, unsigned lanes, __m256d sum, __m256d n, Step step)
{
    if (lanes == 0)
        return v;
    float out[kLanes];
    double sums[kLanes], counts[kLanes];
    _mm_storeu_ps(out, v);
    _mm256_storeu_pd(sums, sum);
    _mm256_storeu_pd(counts, n);
    for (int l = 0; l < kLanes; ++l)
        if (lanes & (1u << l))
            out[l] = step(l, sums[l], counts[l]);
    return _mm_loadu_ps(out);
}

/*
 * Block layout: 4H pixels of one row, frame after frame, 4H entries a
 * frame in pixel order:
 *   xs  the samples as doubles (exact);
 *   rj  64-bit masks, all ones for a rejected sample.
 */
struct Block {
    double *xs;
    std::int64_t *rj;
};

/* A count below 2^52 as a double. */
IC_AVX2 inline __m256d count_pd(__m256i c)
{
    const __m256i magic = _mm256_set1_epi64x(0x4330000000000000LL);
    return _mm256_sub_pd(_mm256_castsi256_pd(_mm256_or_si256(c, magic)),
                         _mm256_castsi256_pd(magic));
}

IC_AVX2 inline __m256d abs_pd(__m256d v) { return _mm256_andnot_pd(_mm256_set1_pd(-0.0), v); }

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
    return static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(fail)));
}

/*
 * Copies `lanes` (4 or 8) pixels of every frame, from p on, into xs and
 * clears their masks rj (frames `stride` apart), and sums them.  Returns
 * a bit for each pixel whose sums are not certified.  The float loads move
 * bit patterns; the doubles they widen to are used only for pixels that
 * pass.  A block is gathered eight pixels at a time so that the running
 * bounds and sums stay in the eight vector registers of i386.
 */
template <int lanes>
IC_AVX2 unsigned gather_part(const float *p, std::ptrdiff_t plane, int nframes, int log2n,
                             double *xs, std::int64_t *rj, int stride, bool prefetch,
                             __m256d *sum)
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
        const __m256i v =
            lanes == 8 ? _mm256_loadu_si256(reinterpret_cast<const __m256i *>(row))
                       : _mm256_castsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i *>(row)));
        const __m256i mag = _mm256_and_si256(v, low);
        maxmag = _mm256_max_epu32(maxmag, mag);
        minmag1 = _mm256_min_epu32(minmag1, _mm256_sub_epi32(mag, _mm256_set1_epi32(1)));
        double *x = xs + f * stride;
        std::int64_t *m = rj + f * stride;
        const __m256d x0 = _mm256_cvtps_pd(_mm256_castps256_ps128(_mm256_castsi256_ps(v)));
        _mm256_storeu_pd(x, x0);
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(m), _mm256_setzero_si256());
        s0 = _mm256_add_pd(s0, x0);
        if (lanes == 8) {
            const __m256d x1 = _mm256_cvtps_pd(_mm256_extractf128_ps(_mm256_castsi256_ps(v), 1));
            _mm256_storeu_pd(x + 4, x1);
            _mm256_storeu_si256(reinterpret_cast<__m256i *>(m + 4), _mm256_setzero_si256());
            s1 = _mm256_add_pd(s1, x1);
        }
    }
    sum[0] = s0;
    if (lanes == 8)
        sum[1] = s1;
    return uncertified(maxmag, minmag1, log2n) & ((1u << lanes) - 1);
}

/* Copies the 4H pixels of a block (gather_part), sums them, and returns
 * the pixels whose sums are not certified, 4 bits a group. */
template <int H>
IC_AVX2 unsigned gather(const float *p, std::ptrdiff_t plane, int nframes, int log2n,
                        const Block &b, __m256d *sum)
{
    const int width = kLanes * H;
    unsigned bad = 0;
    int h = 0;
    for (; h + 1 < H; h += 2)
        bad |= gather_part<8>(p + h * kLanes, plane, nframes, log2n, b.xs + h * kLanes,
                              b.rj + h * kLanes, width, h == 0, sum + h)
               << (kLanes * h);
    if (h < H)
        bad |= gather_part<4>(p + h * kLanes, plane, nframes, log2n, b.xs + h * kLanes,
                              b.rj + h * kLanes, width, h == 0, sum + h)
               << (kLanes * h);
    return bad;
}

/*
 * The passes and the results of G groups of four pixels (G = 1 or 2, run
 * side by side so that the latencies of their divisions, roots and sums
 * overlap; the groups are independent): xs and rj point at group 0's
 * frame-0 entries, group g's 4g entries on, frames `stride` apart; sum
 * holds their sums and redo (4 bits a group) the pixels left to
 * sigma_clip, whose results here mean nothing.  res receives 4G results.
 */
template <int G>
IC_AVX2 void clip_groups(const double *xs, std::int64_t *rj, int stride, int nframes,
                         float kappa, int niter, const __m256d *sum0, unsigned redo, float *res)
{
    const __m256i nall = _mm256_set1_epi64x(nframes);
    const __m256d zero = _mm256_setzero_pd();
    const __m256d ones = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m256d live[G], sum[G];
    __m256i nrej[G];
    for (int g = 0; g < G; ++g) {
        const unsigned bits = (redo >> (kLanes * g)) & 0xfu;
        /* live: lanes this path answers for */
        live[g] = _mm256_castsi256_pd(_mm256_cmpeq_epi64(
            _mm256_and_si256(_mm256_set1_epi64x(bits), _mm256_set_epi64x(8, 4, 2, 1)),
            _mm256_setzero_si256()));
        sum[g] = sum0[g];
        nrej[g] = _mm256_setzero_si256();
        /* Pixels left to sigma_clip are marked rejected throughout, so
         * that the passes leave them alone (no survivor, nothing open). */
        if (bits != 0) {
            for (int f = 0; f < nframes; ++f)
                _mm256_storeu_pd(reinterpret_cast<double *>(rj + f * stride + kLanes * g),
                                 _mm256_andnot_pd(live[g], ones));
            nrej[g] = _mm256_andnot_si256(_mm256_castpd_si256(live[g]), nall);
        }
    }

    for (int pass = 0; pass < niter; ++pass) {
        __m256d n[G], q[G], e[G], acc[G][2];
        for (int g = 0; g < G; ++g) {
            n[g] = count_pd(_mm256_sub_epi64(nall, nrej[g]));
            q[g] = _mm256_div_pd(sum[g], n[g]);
            const __m256d r = _mm256_fnmadd_pd(q[g], n[g], sum[g]);
            e[g] = _mm256_and_pd(_mm256_cmp_pd(r, zero, _CMP_NEQ_UQ),
                                 _mm256_mul_pd(abs_pd(q[g]), _mm256_set1_pd(0x1p-52)));
            acc[g][0] = acc[g][1] = zero;
        }

        /* Two chains of fma a group, for latency; the bound holds for any
         * order of the additions. */
        for (int f = 0; f < nframes; ++f)
            for (int g = 0; g < G; ++g) {
                const int at = f * stride + kLanes * g;
                const __m256d d = _mm256_andnot_pd(
                    _mm256_loadu_pd(reinterpret_cast<const double *>(rj + at)),
                    _mm256_sub_pd(_mm256_loadu_pd(xs + at), q[g]));
                acc[g][f & 1] = _mm256_fmadd_pd(d, d, acc[g][f & 1]);
            }

        __m256d lo[G], hi[G], old_sum[G];
        __m128 sd[G];
        __m256i before[G];
        for (int g = 0; g < G; ++g) {
            const __m256d qsum = _mm256_add_pd(acc[g][0], acc[g][1]);
            const __m256d s = _mm256_sqrt_pd(_mm256_div_pd(qsum, n[g]));
            const __m256d eta =
                _mm256_fmadd_pd(n[g], _mm256_set1_pd(0x1p-52), _mm256_set1_pd(0x1p-49));
            const __m256d e2 = _mm256_add_pd(e[g], e[g]);
            const __m128 slo = _mm256_cvtpd_ps(_mm256_sub_pd(_mm256_fnmadd_pd(s, eta, s), e2));
            const __m128 shi = _mm256_cvtpd_ps(_mm256_add_pd(_mm256_fmadd_pd(s, eta, s), e2));
            /* lanes with survivors whose bracket holds two singles */
            const __m256d has = _mm256_castsi256_pd(
                _mm256_cmpgt_epi64(_mm256_sub_epi64(nall, nrej[g]), _mm256_setzero_si256()));
            const unsigned open_sd =
                static_cast<unsigned>(_mm_movemask_ps(_mm_cmp_ps(slo, shi, _CMP_NEQ_UQ))) &
                static_cast<unsigned>(_mm256_movemask_pd(_mm256_and_pd(live[g], has)));
            const double *gx = xs + kLanes * g;
            const std::int64_t *gm = rj + kLanes * g;
            sd[g] = by_lane(shi, open_sd, sum[g], n[g], [&](int l, double su, double c) {
                return reference_sd(gx + l, gm + l, stride, nframes, su, c);
            });
            const __m256d t = _mm256_mul_pd(_mm256_set1_pd(kappa), _mm256_cvtps_pd(sd[g]));
            hi[g] = _mm256_mul_pd(_mm256_add_pd(t, e[g]), _mm256_set1_pd(1 + 0x1p-50));
            const __m256d l = _mm256_mul_pd(_mm256_sub_pd(t, e[g]), _mm256_set1_pd(1 - 0x1p-50));
            lo[g] = _mm256_blendv_pd(l, _mm256_set1_pd(0x1p-1074), _mm256_cmp_pd(l, zero, _CMP_EQ_OQ));
            old_sum[g] = sum[g];
            before[g] = nrej[g];
        }

        /* The test.  A sample rejected before, or a survivor clearly
         * kept, changes nothing; any other (a new rejection, or a
         * survivor in the band) takes the branch, which marks it and
         * takes it out of the sum and the count.  Every sum of a pixel's
         * samples is exact (head of file), so each subtraction gives the
         * sum of the remaining survivors exactly, which is the
         * reference's sum of them; it is never -0 (an exact zero
         * difference is +0, and the sums start at +0). */
        for (int f = 0; f < nframes; ++f)
            for (int g = 0; g < G; ++g) {
                const int at = f * stride + kLanes * g;
                const __m256d x = _mm256_loadu_pd(xs + at);
                double *mp = reinterpret_cast<double *>(rj + at);
                const __m256d m = _mm256_loadu_pd(mp);
                const __m256d a = abs_pd(_mm256_sub_pd(x, q[g]));
                const __m256d quiet = _mm256_or_pd(m, _mm256_cmp_pd(a, lo[g], _CMP_LT_OQ));
                if (_mm256_testc_pd(quiet, ones))
                    continue;
                __m256d fresh = _mm256_andnot_pd(m, _mm256_cmp_pd(a, hi[g], _CMP_GT_OQ));
                const __m256d open = _mm256_andnot_pd(_mm256_or_pd(quiet, fresh), ones);
                if (!_mm256_testz_pd(open, open)) {
                    const unsigned o = static_cast<unsigned>(_mm256_movemask_pd(open));
                    double xv[kLanes], sums[kLanes], counts[kLanes];
                    float sv[kLanes];
                    std::int64_t rv[kLanes];
                    _mm256_storeu_pd(xv, x);
                    _mm256_storeu_pd(sums, old_sum[g]);
                    _mm256_storeu_pd(counts, n[g]);
                    _mm_storeu_ps(sv, sd[g]);
                    _mm256_storeu_si256(reinterpret_cast<__m256i *>(rv), _mm256_castpd_si256(fresh));
                    for (int l = 0; l < kLanes; ++l)
                        if ((o & (1u << l)) && beyond(xv[l], sums[l], counts[l], kappa, sv[l]))
                            rv[l] = -1;
                    fresh = _mm256_castsi256_pd(
                        _mm256_loadu_si256(reinterpret_cast<const __m256i *>(rv)));
                }
                _mm256_storeu_pd(mp, _mm256_or_pd(m, fresh));
                nrej[g] = _mm256_sub_epi64(nrej[g], _mm256_castpd_si256(fresh));
                sum[g] = _mm256_sub_pd(sum[g], _mm256_and_pd(fresh, x));
            }
        /* Masks only gain entries: equal counts mean nothing changed, and
         * every later pass would repeat this one. */
        unsigned changed = 0;
        for (int g = 0; g < G; ++g)
            changed |= ~static_cast<unsigned>(_mm256_movemask_pd(
                           _mm256_castsi256_pd(_mm256_cmpeq_epi64(before[g], nrej[g])))) &
                       static_cast<unsigned>(_mm256_movemask_pd(live[g]));
        if ((changed & 0xfu) == 0)
            break;
    }

    for (int g = 0; g < G; ++g) {
        const __m256d n = count_pd(_mm256_sub_epi64(nall, nrej[g]));
        const __m256d q = _mm256_div_pd(sum[g], n);
        const __m256i qb = _mm256_castpd_si256(q);
        const __m256i ex = _mm256_and_si256(_mm256_srli_epi64(qb, 52), _mm256_set1_epi64x(0x7ff));
        const __m256i normal =
            _mm256_and_si256(_mm256_cmpgt_epi64(ex, _mm256_set1_epi64x(1023 - 127)),
                             _mm256_cmpgt_epi64(_mm256_set1_epi64x(1023 + 128), ex));
        const __m256i midpoint = _mm256_cmpeq_epi64(
            _mm256_and_si256(qb, _mm256_set1_epi64x(0x1fffffff)), _mm256_set1_epi64x(0x10000000));
        const unsigned slow =
            (static_cast<unsigned>(_mm256_movemask_pd(
                 _mm256_castsi256_pd(_mm256_andnot_si256(normal, _mm256_cmpeq_epi64(ex, ex))))) |
             static_cast<unsigned>(_mm256_movemask_pd(_mm256_castsi256_pd(midpoint)))) &
            ~(redo >> (kLanes * g));
        _mm_storeu_ps(res + kLanes * g,
                      by_lane(_mm256_cvtpd_ps(q), slow, sum[g], n,
                              [](int, double su, double c) { return final_mean(su, c); }));
    }
}

/* The 4H pixels from src, the first one's frame-0 element in the input;
 * out receives their results. */
template <int H>
IC_AVX2 void clip_block(const Block &b, const float *src, std::ptrdiff_t plane, int nframes,
                        float kappa, int niter, int log2n, float *samples, float *out)
{
    const int width = kLanes * H;
    __m256d sum[H];
    const unsigned redo = gather<H>(src, plane, nframes, log2n, b, sum);
    float res[kLanes * H];
    int h = 0;
    for (; h + 1 < H; h += 2)
        clip_groups<2>(b.xs + h * kLanes, b.rj + h * kLanes, width, nframes, kappa, niter,
                       sum + h, (redo >> (kLanes * h)) & 0xffu, res + h * kLanes);
    if (h < H)
        clip_groups<1>(b.xs + h * kLanes, b.rj + h * kLanes, width, nframes, kappa, niter,
                       sum + h, (redo >> (kLanes * h)) & 0xfu, res + h * kLanes);
    if (redo != 0)
        for (int l = 0; l < width; ++l)
            if (redo & (1u << l))
                res[l] = clip_pixel(src + l, plane, nframes, kappa, niter, samples);
    for (int i = 0; i < width; ++i)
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
        for (; c <= ncols - 4 * kLanes; c += 4 * kLanes)
            clip_block<4>(b, src + c, plane, nframes, kappa, niter, log2n, samples, dst + c);
        if (c <= ncols - 2 * kLanes) {
            clip_block<2>(b, src + c, plane, nframes, kappa, niter, log2n, samples, dst + c);
            c += 2 * kLanes;
        }
        if (c <= ncols - kLanes) {
            clip_block<1>(b, src + c, plane, nframes, kappa, niter, log2n, samples, dst + c);
            c += kLanes;
        }
        /* The last pixels of a row, fewer than a vector. */
        for (; c < ncols; ++c)
            dst[c] = clip_pixel(src + c, plane, nframes, kappa, niter, samples);
    }
}

} // namespace

bool robust_mean_avx2(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                      float *out, float *samples)
{
    if (ncols < kLanes || nrows <= 0 || nframes <= 0 || nframes > (1 << 24))
        return false;
    /* The bounds need a positive finite kappa; the reference takes the
     * rest (and a call with no pass needs none). */
    if (niter > 0 && !(kappa > 0 && kappa < INFINITY))
        return false;
    int log2n = 0;
    while ((1 << log2n) < nframes)
        ++log2n;
    /* Sixteen samples and sixteen masks a frame, each 8 bytes.  Without
     * them the scalar loop, which needs nothing beyond what the caller
     * holds, gives the result. */
    const int width = 4 * kLanes;
    double *scratch = ic::scratch<double>(2 * width * nframes);
    if (scratch == nullptr)
        return false;
    /* The masks are read and written only through vector loads and
     * stores, and by reference_sd as integers, never as doubles. */
    const Block b = {scratch, reinterpret_cast<std::int64_t *>(scratch + width * nframes)};
    rows(nframes, nrows, ncols, in, kappa, niter, log2n, out, samples, b);
    delete[] scratch;
    return true;
}

#endif
