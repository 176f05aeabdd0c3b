/*
 * Combination methods beside the clipped mean: the median, the min/max
 * rejected mean and the median-centred clip, with per-frame scale, zero and
 * weights, the survivors' uncertainty and a flag per rejected sample.
 *
 * Each pixel's valid samples are compacted in frame order into a per-pixel
 * scratch, as ic_core_clip_band does, and every method is a function of
 * that vector alone, so the result never depends on the band, the
 * chunking or the thread.
 *
 * Order of values.  A median and the min/max drop need a rank for every
 * sample.  Samples are ranked by value, equal values (+0 and -0 among
 * them) by frame order, so the sample picked, whose bits are the result,
 * is the same whatever the algorithm.  This file defines each method on
 * one pixel's compacted samples.  Unscaled, the median, minmax and
 * median-clip sort sixteen pixels' keys at a time with a network
 * (network.cpp), reading each frame's row of the band as it lies, and read
 * their results off the sorted keys (sorted.cpp, which says why the bits
 * are these definitions').  Elsewhere, up to kCountedRanks
 * samples the ranks are counted (count_ranks); beyond, nth_element selects
 * on one 64-bit key per sample: the float's bits mapped to an unsigned
 * total order, -0 folded onto +0, above the sample's index.
 *
 * Roundings, each named:
 *   - scale and zero: single(x * scale + zero), the product and the sum in
 *     binary64, so one float32 rounding of a binary64 computation;
 *   - median: the middle sample; for an even count single(0.5 * (a + b)),
 *     a + b in binary64 (halving is exact), one float32 rounding;
 *   - the mean of the survivors (minmax, median-clip, and mean-clip with
 *     weights): single(S / W), S the binary64 running sum in frame order of
 *     the survivors (of w * x, each product in binary64, with weights), W
 *     their count or the binary64 running sum of their weights;
 *   - median-clip's passes in extended precision (long double): the centre
 *     is the median unrounded (binary64), the scale the square root of the
 *     mean squared deviation of the survivors from their own mean (the
 *     population standard deviation, as astropy's and ccdproc's clips use
 *     with a median centre), and a sample goes when |x - centre| >
 *     kappa * scale, strictly;
 *   - uncertainty: single(sqrt(Q / n) / sqrt(n)), Q the binary64 sum in
 *     frame order of (x - m)^2, m = S / n the binary64 mean of the
 *     survivors, unweighted, each operation binary64.
 * The default method's passes are sigma_clip's own (ic::clip_counted), so
 * its survivors and, without weights, its result are the library's bits.
 * Unscaled, it runs as ic_core_clip_band first, a chunk of pixels at a
 * time on its vector path: a pixel that kept every sample needs no mask,
 * and if it had no NaN its weighted mean and uncertainty are summed along
 * whole frame rows (complete_columns), the same operations in the same
 * order; the other pixels are compacted, and their masks read off the
 * clip's counts and results (clip_mask_from_runs, sorted.cpp), the passes
 * replayed only where those do not settle them.
 *
 * binary64 arithmetic is SSE arithmetic here: every target builds with SSE
 * maths (cmake/FloatingPoint.cmake) and without contraction, so each double
 * operation is one correctly rounded binary64 operation, as in numpy.
 */
#include "methods.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <new>

#include "combine.h"
#include "dispatch.h"
#include "export.h"
#include "network.h"
#include "numeric.h"
#include "samples.h"
#include "sigma_clip.h"

#if !defined(__SSE2_MATH__)
#error "the binary64 sums need SSE maths (cmake/FloatingPoint.cmake)"
#endif

namespace ic_core {
namespace combine {

/* The sample's rank key: an unsigned total order of non-NaN floats with -0
 * equal to +0, the index below it to break ties by frame order. */
inline std::uint64_t rank_key(float x, int index)
{
    return (static_cast<std::uint64_t>(key_of(&x)) << 32) | static_cast<std::uint32_t>(index);
}

inline int index_of(std::uint64_t key) { return static_cast<int>(key & 0xffffffffu); }

/* Up to this many samples, ranks are counted rather than selected. */
const int kCountedRanks = 64;

/* rank[i] = the number of samples before x[i] in the order by value, then
 * index.  O(n^2) comparisons without a branch, which the compiler
 * vectorises: for a few dozen samples faster than a selection, whose
 * branches on random data are mispredicted half the time.  The same order
 * as rank_key's. */
void count_ranks(const float *x, int n, int *rank)
{
    for (int i = 0; i < n; ++i) {
        const float v = x[i];
        int r = 0;
        for (int j = 0; j < i; ++j)
            r += x[j] <= v;
        for (int j = i + 1; j < n; ++j)
            r += x[j] < v;
        rank[i] = r;
    }
}

/* The mean of the two middle samples of an even count, unrounded: their
 * binary64 sum (exact but for overflow) halved, exactly; *middle receives
 * it rounded once to float32. */
double middle_pair(float lo, float hi, float *middle)
{
    const double sum = static_cast<double>(lo) + static_cast<double>(hi);
    *middle = ic::to_single(0.5L * sum);
    return 0.5 * sum;
}

/* The median of x[0..n) (n >= 1), unrounded: the middle sample, or the
 * binary64 mean of the two middle ones.  *middle receives it as a float:
 * the middle sample's bits for an odd n, the mean rounded once for an
 * even one. */
double median_of_samples(const Scratch &s, const float *x, int n, float *middle)
{
    int hi_at = 0, lo_at = 0;
    if (n <= kCountedRanks) {
        count_ranks(x, n, s.rank);
        for (int i = 0; i < n; ++i) {
            if (s.rank[i] == n / 2)
                hi_at = i;
            if (s.rank[i] == n / 2 - 1)
                lo_at = i;
        }
    } else {
        for (int i = 0; i < n; ++i)
            s.keys[i] = rank_key(x[i], i);
        std::nth_element(s.keys, s.keys + n / 2, s.keys + n);
        hi_at = index_of(s.keys[n / 2]);
        if (n % 2 == 0)
            lo_at = index_of(*std::max_element(s.keys, s.keys + n / 2));
    }
    const float hi = x[hi_at];
    if (n % 2 == 1) {
        ic::copy_bits(middle, &hi);
        return hi;
    }
    return middle_pair(x[lo_at], hi, middle);
}

/* The mean of the unmasked samples, weighted when weights is not null;
 * *kept receives their number. */
float survivor_mean(const Scratch &s, int n, const double *weights, int *kept)
{
    double sum = 0, wsum = 0;
    int k = 0;
    for (int i = 0; i < n; ++i) {
        if (s.mask[i] != 0)
            continue;
        ++k;
        if (weights != nullptr) {
            const double w = weights[s.frame[i]];
            sum += w * static_cast<double>(s.x[i]);
            wsum += w;
        } else {
            sum += static_cast<double>(s.x[i]);
        }
    }
    *kept = k;
    if (weights == nullptr)
        wsum = k;
    return ic::to_single(sum / wsum);
}

float survivor_uncertainty(const Scratch &s, int n)
{
    double sum = 0;
    int k = 0;
    for (int i = 0; i < n; ++i)
        if (s.mask[i] == 0) {
            sum += static_cast<double>(s.x[i]);
            ++k;
        }
    const double m = sum / k;
    double q = 0;
    for (int i = 0; i < n; ++i)
        if (s.mask[i] == 0) {
            const double d = static_cast<double>(s.x[i]) - m;
            q += d * d;
        }
    return ic::to_single(std::sqrt(q / k) / std::sqrt(static_cast<double>(k)));
}

float complete_uncertainty(const Scratch &s, int q, int nframes)
{
    return ic::to_single(std::sqrt(s.sq[q] / nframes) / std::sqrt(static_cast<double>(nframes)));
}

long double clip_distance(const Scratch &s, int n, int k, float kappa)
{
    long double sum = 0;
    for (int i = 0; i < n; ++i)
        if (s.mask[i] == 0)
            sum += s.x[i];
    const long double mean = sum / k;
    long double ss = 0;
    for (int i = 0; i < n; ++i)
        if (s.mask[i] == 0) {
            const long double d = s.x[i] - mean;
            ss += d * d;
        }
    return static_cast<long double>(kappa) * std::sqrt(ss / k);
}

/* Median-centred clipping passes over the n samples; marks the rejected
 * in s.mask (cleared here).  A pass that rejects nothing ends them, since
 * the next would see the same survivors. */
void median_clip(const Scratch &s, int n, float kappa, int niter)
{
    for (int i = 0; i < n; ++i)
        s.mask[i] = 0;
    for (int pass = 0; pass < niter; ++pass) {
        int k = 0;
        for (int i = 0; i < n; ++i)
            if (s.mask[i] == 0)
                ic::copy_bits(s.y + k++, s.x + i);
        if (k == 0)
            break;
        float unused;
        const long double centre = median_of_samples(s, s.y, k, &unused);
        const long double threshold = clip_distance(s, n, k, kappa);
        bool changed = false;
        for (int i = 0; i < n; ++i)
            if (s.mask[i] == 0 && std::fabs(s.x[i] - centre) > threshold) {
                s.mask[i] = 1;
                changed = true;
            }
        if (!changed)
            break;
    }
}

const std::int64_t kChunk = kChunkPixels;

/* The weighted mean and the uncertainty of a chunk's pixels [c0, c1) as
 * if every sample were valid and kept, a frame row at a time: the same
 * binary64 operations in the same (frame) order as survivor_mean and
 * survivor_uncertainty, so for a complete pixel that lost nothing they are
 * those functions' bits, without compacting it. */
void complete_columns(int nframes, std::ptrdiff_t plane, const float *in, std::int64_t c0,
                      std::int64_t c1, const double *weights, const Scratch &s)
{
    const int n = static_cast<int>(c1 - c0);
    for (int q = 0; q < n; ++q)
        s.sum[q] = s.wsum[q] = s.sq[q] = 0;
    for (int f = 0; f < nframes; ++f) {
        const float *row = in + f * plane + c0;
        for (int q = 0; q < n; ++q)
            s.sum[q] += static_cast<double>(row[q]);
        if (weights != nullptr) {
            const double w = weights[f];
            for (int q = 0; q < n; ++q)
                s.wsum[q] += w * static_cast<double>(row[q]);
        }
    }
    for (int q = 0; q < n; ++q)
        s.sum[q] /= nframes; /* now the mean */
    for (int f = 0; f < nframes; ++f) {
        const float *row = in + f * plane + c0;
        for (int q = 0; q < n; ++q) {
            const double d = static_cast<double>(row[q]) - s.sum[q];
            s.sq[q] += d * d;
        }
    }
}

/* A pixel's valid samples (frame f's at column[f * step]), scaled and
 * offset, into s.x in frame order, their frames into s.frame; returns
 * their number. */
int compact_column(int nframes, const float *column, std::ptrdiff_t step, const double *scale,
                   const double *zero, const Scratch &s)
{
    int n = 0;
    for (int f = 0; f < nframes; ++f) {
        const float *v = column + f * step;
        if (is_nan(v))
            continue;
        if (scale == nullptr && zero == nullptr) {
            ic::copy_bits(s.x + n, v);
        } else {
            double y = *v;
            if (scale != nullptr)
                y *= scale[f];
            if (zero != nullptr)
                y += zero[f];
            s.x[n] = ic::to_single(y);
        }
        s.frame[n++] = f;
    }
    return n;
}

/* One pixel: its n compacted samples to its value, survivors and flags;
 * sorted, unless null, its samples' keys sorted (unscaled minmax and
 * median-clip), which spares their ranking. */
float combine_pixel(const Scratch &s, int n, const Params &p, int *kept,
                    const std::uint32_t *sorted = nullptr)
{
    switch (p.method) {
    case IC_CORE_MEAN_CLIP: {
        const clip_real clipped = ic::clip_counted(s.x, n, p.kappa, p.niter, s.mask, kept);
        if (p.weights == nullptr)
            return ic::to_single(clipped);
        return survivor_mean(s, n, p.weights, kept);
    }
    case IC_CORE_MEDIAN: {
        for (int i = 0; i < n; ++i)
            s.mask[i] = 0;
        *kept = n;
        if (n == 0)
            return std::numeric_limits<float>::quiet_NaN();
        float middle;
        median_of_samples(s, s.x, n, &middle);
        return middle;
    }
    case IC_CORE_MINMAX: {
        /* nlow + nhigh may exceed INT_MAX: compare in 64 bits. */
        if (static_cast<std::int64_t>(p.nlow) + p.nhigh >= n) {
            for (int i = 0; i < n; ++i)
                s.mask[i] = 1;
            *kept = 0;
            return std::numeric_limits<float>::quiet_NaN();
        }
        if (sorted != nullptr) {
            minmax_sorted(s, n, p.nlow, p.nhigh, sorted);
            return survivor_mean(s, n, p.weights, kept);
        }
        if (n <= kCountedRanks) {
            count_ranks(s.x, n, s.rank);
            for (int i = 0; i < n; ++i)
                s.mask[i] = s.rank[i] < p.nlow || s.rank[i] >= n - p.nhigh;
            return survivor_mean(s, n, p.weights, kept);
        }
        for (int i = 0; i < n; ++i) {
            s.mask[i] = 0;
            s.keys[i] = rank_key(s.x[i], i);
        }
        std::uint64_t *k = s.keys;
        if (p.nlow > 0) {
            std::nth_element(k, k + p.nlow, k + n);
            for (int i = 0; i < p.nlow; ++i)
                s.mask[index_of(k[i])] = 1;
        }
        if (p.nhigh > 0) {
            std::nth_element(k + p.nlow, k + (n - p.nhigh), k + n);
            for (int i = n - p.nhigh; i < n; ++i)
                s.mask[index_of(k[i])] = 1;
        }
        return survivor_mean(s, n, p.weights, kept);
    }
    default: /* IC_CORE_MEDIAN_CLIP */
        if (sorted != nullptr && n > 0)
            median_clip_sorted(s, n, p.kappa, p.niter, sorted);
        else
            median_clip(s, n, p.kappa, p.niter);
        return survivor_mean(s, n, p.weights, kept);
    }
}

} // namespace combine
} // namespace ic_core

using namespace ic_core::combine;

extern "C" IC_EXPORT int ic_core_combine_band(int nframes, std::int64_t npix,
                                              std::int64_t frame_stride, const float *in,
                                              int method, float kappa, int niter, int nlow,
                                              int nhigh, const double *scale, const double *zero,
                                              const double *weights, float *mean,
                                              std::int32_t *nvalid, std::int32_t *nkept,
                                              float *uncertainty, std::uint8_t *rejected)
{
    if (nframes < 0 || npix < 0 || (nframes > 1 && frame_stride < npix) || method < 0 ||
        method > IC_CORE_MEDIAN_CLIP || nlow < 0 || nhigh < 0)
        return IC_CORE_EINVAL;
    if (npix > 0 && ((nframes > 0 && in == nullptr) || mean == nullptr || nvalid == nullptr ||
                     nkept == nullptr))
        return IC_CORE_EINVAL;
    if (npix == 0)
        return 0;
    const Scratch s(nframes > 0 ? nframes : 1);
    if (!s.ok)
        return IC_CORE_ENOMEM;
    static_assert(sizeof(int) == sizeof(std::int32_t), "int is 32 bits");
    const Params p{method, kappa, niter, nlow, nhigh, scale, zero, weights};
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(frame_stride);
    /* The clipped mean of unscaled samples comes first from the band clip
     * (its vector path), a chunk at a time: a pixel that lost no sample
     * needs no mask, and the others' masks are read off the clip's counts
     * and results (clip_mask_from_runs). */
    const bool clipped_first = method == IC_CORE_MEAN_CLIP && scale == nullptr && zero == nullptr;
    /* The unscaled median, minmax and median-clip sort sixteen pixels at
     * a time. */
    const bool sortable = scale == nullptr && zero == nullptr && nframes >= 1 &&
                          nframes <= kNetworkFrames;
    const bool by_network = method == IC_CORE_MEDIAN && sortable;
    const bool sorted_first = (method == IC_CORE_MINMAX || method == IC_CORE_MEDIAN_CLIP) &&
                              sortable;
    /* The clipped mean's pixels that need their samples compacted read
     * them from a copy of their group (keys_of_rows). */
    const bool copied = clipped_first && sortable;
    const MedianLanes lanes(by_network || sorted_first || copied ? nframes : 1);
    if (!lanes.ok)
        return IC_CORE_ENOMEM;
    const int level = ic::use_vector_level();
    double wtotal = 0; /* every frame's weight, summed in frame order */
    for (int f = 0; weights != nullptr && f < nframes; ++f)
        wtotal += weights[f];
    for (std::int64_t c0 = 0; c0 < npix; c0 += kChunk) {
        const std::int64_t c1 = npix - c0 < kChunk ? npix : c0 + kChunk;
        if (clipped_first) {
            const int rc = ic_core_clip_band(nframes, c1 - c0, frame_stride, in + c0, kappa, niter,
                                             mean + c0, nvalid + c0, nkept + c0);
            if (rc != 0)
                return rc;
        }
        if (rejected != nullptr) /* flags set pixel by pixel below, only where 1 */
            for (int b = 0; b < (nframes + 7) / 8; ++b)
                std::memset(rejected + b * npix + c0, 0, static_cast<std::size_t>(c1 - c0));
        /* A complete pixel that lost nothing has its weighted mean and
         * uncertainty from whole frame rows, and no flag to set. */
        const bool by_rows = nframes > 0 && ((clipped_first && (uncertainty != nullptr ||
                                                                weights != nullptr)) ||
                                             (by_network && uncertainty != nullptr));
        if (by_rows)
            complete_columns(nframes, plane, in, c0, c1, clipped_first ? weights : nullptr, s);
        if (by_network) {
            for (std::int64_t px = c0; px < c1; px += ic_core::kLanes) {
                const int n = static_cast<int>(std::min<std::int64_t>(ic_core::kLanes, c1 - px));
                median_lanes(level, nframes, npix, plane, in, px, n, p, lanes, s, c0, mean,
                             nvalid, nkept, uncertainty, rejected);
            }
            continue;
        }
        if (sorted_first) {
            for (std::int64_t px = c0; px < c1; px += ic_core::kLanes) {
                const int n = static_cast<int>(std::min<std::int64_t>(ic_core::kLanes, c1 - px));
                int count[ic_core::kLanes];
                ic_core::keys_of_rows(level, nframes, plane, in + px, n, lanes.keys, count,
                                      lanes.raw);
                ic_core::sort_lanes(level, lanes.full, lanes.nfull, lanes.keys);
                for (int l = 0; l < n; ++l)
                    combine_column(nframes, npix, lanes.raw + l, ic_core::kLanes, px + l, p, false,
                                   s, mean, nvalid,
                                   nkept, uncertainty, rejected, lanes.keys + l);
            }
            continue;
        }
        const bool flags_only = clipped_first && uncertainty == nullptr && weights == nullptr;
        for (std::int64_t g = c0; g < c1; g += ic_core::kLanes) {
            const int n = static_cast<int>(std::min<std::int64_t>(ic_core::kLanes, c1 - g));
            /* A pixel whose samples are compacted reads them from a copy
             * of its group, sixteen apart rather than a frame apart. */
            bool copy = false;
            for (int l = 0; copied && l < n; ++l) {
                const std::int64_t px = g + l;
                copy = copy || !((flags_only && nkept[px] == nvalid[px]) ||
                                 (by_rows && nvalid[px] == nframes && nkept[px] == nframes));
            }
            if (copy) {
                int count[ic_core::kLanes];
                ic_core::keys_of_rows(level, nframes, plane, in + g, n, lanes.keys, count,
                                      lanes.raw);
            }
            for (std::int64_t px = g; px < g + n; ++px) {
                if (flags_only && nkept[px] == nvalid[px])
                    continue; /* nothing rejected: its flags stay 0 */
                if (by_rows && nvalid[px] == nframes && nkept[px] == nframes) {
                    const int q = static_cast<int>(px - c0);
                    if (weights != nullptr)
                        mean[px] = ic::to_single(s.wsum[q] / wtotal);
                    if (uncertainty != nullptr)
                        uncertainty[px] = complete_uncertainty(s, q, nframes);
                    continue;
                }
                const int l = static_cast<int>(px - g);
                if (copy)
                    combine_column(nframes, npix, lanes.raw + l, ic_core::kLanes, px, p,
                                   clipped_first, s, mean, nvalid, nkept, uncertainty, rejected);
                else
                    combine_column(nframes, npix, in + px, plane, px, p, clipped_first, s, mean,
                                   nvalid, nkept, uncertainty, rejected);
            }
        }
    }
    return 0;
}

namespace ic_core {
namespace combine {

void combine_column(int nframes, std::int64_t npix, const float *column, std::ptrdiff_t step,
                    std::int64_t px, const Params &p, bool clipped, const Scratch &s, float *mean,
                    std::int32_t *nvalid, std::int32_t *nkept, float *uncertainty,
                    std::uint8_t *rejected, const std::uint32_t *sorted)
{
    const int n = compact_column(nframes, column, step, p.scale, p.zero, s);
    int kept = 0;
    if (clipped && nkept[px] == n) {
        /* Nothing rejected: every valid sample survives. */
        for (int i = 0; i < n; ++i)
            s.mask[i] = 0;
        if (p.weights != nullptr)
            mean[px] = survivor_mean(s, n, p.weights, &kept);
    } else if (clipped) {
        /* The band clip gave the result; only the mask is wanted. */
        if (!clip_mask_from_runs(s, n, nkept[px], mean[px]))
            (void)ic::clip_counted(s.x, n, p.kappa, p.niter, s.mask, &kept);
        if (p.weights != nullptr)
            mean[px] = survivor_mean(s, n, p.weights, &kept);
    } else {
        mean[px] = combine_pixel(s, n, p, &kept, sorted);
        nvalid[px] = n;
        nkept[px] = kept;
    }
    if (uncertainty != nullptr)
        uncertainty[px] = survivor_uncertainty(s, n);
    if (rejected != nullptr)
        for (int i = 0; i < n; ++i)
            if (s.mask[i] != 0)
                rejected[(s.frame[i] / 8) * npix + px] |=
                    static_cast<std::uint8_t>(0x80u >> (s.frame[i] % 8));
}

} // namespace combine
} // namespace ic_core

extern "C" IC_EXPORT int ic_core_median_of(std::int64_t count, const float *in, double *median)
{
    if (count < 0 || median == nullptr || (count > 0 && in == nullptr))
        return IC_CORE_EINVAL;
    if (count > static_cast<std::int64_t>(std::numeric_limits<std::ptrdiff_t>::max() /
                                          static_cast<std::ptrdiff_t>(sizeof(float))))
        return IC_CORE_ENOMEM;
    float *x = new (std::nothrow) float[count > 0 ? count : 1];
    if (x == nullptr)
        return IC_CORE_ENOMEM;
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < count; ++i)
        if (!ic_core::is_nan(in + i))
            ic::copy_bits(x + n++, in + i);
    if (n == 0) {
        *median = std::numeric_limits<double>::quiet_NaN();
    } else {
        std::nth_element(x, x + n / 2, x + n);
        float unused;
        *median = n % 2 == 1 ? x[n / 2] : middle_pair(*std::max_element(x, x + n / 2), x[n / 2],
                                                      &unused);
    }
    delete[] x;
    return 0;
}
