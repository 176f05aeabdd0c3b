/*
 * sigma_clip: the iteratively kappa-sigma clipped mean of one sample vector.
 *
 * Each pass takes the mean m and the standard deviation s of the survivors,
 * dividing by the survivor count n (not n - 1), and marks every sample with
 * |x - m| > kappa * s.  Marks are never cleared and the rejected count is
 * recounted after each pass.  The result is the survivors' mean.
 *
 * The passes stop early once one rejects nothing, with the result that
 * all niter passes give, bit for bit.  A pass reads nothing but the
 * samples, kappa and the mask, and runs the same instructions under the
 * same floating-point settings (the function changes none), so it is a
 * function of the mask alone.  A pass that marks no sample leaves the mask
 * as it found it (marks only go from 0 to 1, so an unchanged count means an
 * unchanged mask); the next pass then starts from the same mask, computes
 * the same mean and threshold and marks nothing either, and so on to the
 * last.  The final mean reads the same mask too.  So niter up to INT_MAX
 * costs what the passes that still reject cost.
 *
 * Where values are rounded decides which samples survive, since a sample
 * near the threshold is kept or dropped on the last bit:
 *   - Linux: the running sums, the mean and the variance are single
 *     precision, each rounded once from an extended operation (hold());
 *     a squared deviation is added to the sum before anything is rounded.
 *     So three samples of 1.7f have a mean one ulp above 1.7f, and that ulp
 *     is their standard deviation.
 *   - Windows (IC_CLIP_EXTENDED): the same quantities stay extended and
 *     hold() is the identity, so k equal samples sum exactly and their mean
 *     is the sample itself; the result goes back to Robust_mean unrounded.
 * The standard deviation is single in both.  The threshold kappa * s is
 * exact in extended precision (a product of two floats needs 48 bits); the
 * distance |x - m| is the difference rounded once to extended and never to
 * single, so a sample one float ulp from the threshold is told apart.
 *
 * NaN needs no case of its own: a NaN mean or threshold makes every
 * comparison false, so it rejects nothing, and a pass or a result with no
 * survivors divides 0 by 0.
 */
#include "sigma_clip.h"

#include <cmath>
#include <limits>

#include "export.h"
#include "numeric.h"

namespace {

#if defined(IC_CLIP_EXTENDED)
inline clip_real hold(long double v) { return v; }
/* The square root of the extended variance, in extended precision. */
inline long double root(clip_real var) { return std::sqrt(var); }
#else
inline clip_real hold(long double v) { return ic::to_single(v); }
/* The double square root of a float is correctly rounded to single by
 * to_single: 53 >= 2 * 24 + 2 bits, so the two roundings never differ
 * from one. */
inline long double root(clip_real var) { return std::sqrt(ic::to_double(var)); }
#endif

/* The sum of the unmarked samples, in index order. */
clip_real survivor_sum(const float *samples, const int *mask, int nsamples)
{
    clip_real sum = 0;
    for (int i = 0; i < nsamples; ++i)
        if (mask[i] == 0)
            sum = hold(static_cast<long double>(sum) + samples[i]);
    return sum;
}

} // namespace

/* The tool's core compiles this file into its own library, where
 * sigma_clip must not be an export (IC_CLIP_HIDDEN). */
#if defined(IC_CLIP_HIDDEN)
#define IC_CLIP_API
#else
#define IC_CLIP_API IC_EXPORT
#endif

IC_CLIP_API clip_real sigma_clip(float *samples, int nsamples, float kappa, int niter)
{
    int *mask = ic::scratch<int>(nsamples);
    /* No mask, no result; NaN is the only "no result" a float has. */
    if (mask == nullptr)
        return std::numeric_limits<clip_real>::quiet_NaN();
    int kept;
    const clip_real result = ic::clip_counted(samples, nsamples, kappa, niter, mask, &kept);
    delete[] mask;
    return result;
}

clip_real ic::clip_counted(const float *samples, int nsamples, float kappa, int niter, int *mask,
                           int *kept)
{
    for (int i = 0; i < nsamples; ++i)
        mask[i] = 0;
    int rejected = 0;

    for (int pass = 0; pass < niter; ++pass) {
        const long double n = nsamples - rejected;
        const clip_real mean = hold(survivor_sum(samples, mask, nsamples) / n);

        clip_real sumsq = 0;
        for (int i = 0; i < nsamples; ++i) {
            if (mask[i] != 0)
                continue;
            const long double d = samples[i] - static_cast<long double>(mean);
            sumsq = hold(d * d + sumsq);
        }
        const clip_real var = hold(sumsq / n);
        const float sd = ic::to_single(root(var));
        const long double threshold = static_cast<long double>(kappa) * sd;

        /* All samples are tested against this pass's mean and threshold;
         * a marked sample stays marked whatever its distance now. */
        for (int i = 0; i < nsamples; ++i)
            if (std::fabs(samples[i] - static_cast<long double>(mean)) > threshold)
                mask[i] = 1;
        const int before = rejected;
        rejected = 0;
        for (int i = 0; i < nsamples; ++i)
            rejected += mask[i];
        if (rejected == before) /* nothing marked: every later pass is this one */
            break;
    }

    *kept = nsamples - rejected;
    return ic::clip_survivor_mean(samples, mask, nsamples, nsamples - rejected);
}

clip_real ic::clip_survivor_mean(const float *samples, const int *mask, int nsamples, int kept)
{
    const long double n = kept;
    return hold(survivor_sum(samples, mask, nsamples) / n);
}
