/*
 * The combination methods beside the clipped mean, for the Python tool
 * (python/imagecube/stack/_methods.py wraps them).  Internal to the
 * package, like core.h: the same conventions (calling thread only, nothing
 * kept, per-call scratch, 0 or a negative IC_CORE_E* code, nothing written
 * on IC_CORE_EINVAL), the same band layout as ic_core_clip_band.
 */
#ifndef IMAGECUBE_CORE_METHODS_H
#define IMAGECUBE_CORE_METHODS_H

#include <stdint.h>

#include "core.h"

#ifdef __cplusplus
extern "C" {
#endif

/* How a pixel's valid samples become its value (methods.cpp defines each,
 * with its roundings). */
#define IC_CORE_MEAN_CLIP 0   /* sigma_clip's passes, then the mean of its survivors */
#define IC_CORE_MEDIAN 1      /* the median */
#define IC_CORE_MINMAX 2      /* drop nlow lowest and nhigh highest, then the mean */
#define IC_CORE_MEDIAN_CLIP 3 /* median-centred clipping passes, then the mean */

/* Each pixel's valid (not NaN) samples, in frame order, combined by
 * `method`.  Pixel p of frame f is in[f * frame_stride + p].
 *
 * Before combining, a valid sample x of frame f becomes
 * single(x * scale[f] + zero[f]) (binary64 product and sum); a null scale
 * or zero leaves that step out.  weights (null: all 1) weight the mean of
 * the survivors of every method but the median.  kappa and niter drive the
 * two clipping methods, nlow and nhigh the minmax method.
 *
 * Out, per pixel: mean[p] the value (NaN where nothing survives), nvalid[p]
 * the valid samples, nkept[p] the survivors; unless null, uncertainty[p]
 * the population standard deviation of the survivors over sqrt(nkept),
 * and rejected, packed eight frames to a byte, has bit 7 - f % 8 of byte
 * rejected[(f / 8) * npix + p] set where frame f's sample was valid and
 * not kept, else clear (numpy.packbits' order along the frames).
 *
 * IC_CORE_EINVAL: a negative count, a stride below npix, an unknown
 * method, a negative nlow or nhigh, or a null required pointer. */
int ic_core_combine_band(int nframes, int64_t npix, int64_t frame_stride, const float *in,
                         int method, float kappa, int niter, int nlow, int nhigh,
                         const double *scale, const double *zero, const double *weights,
                         float *mean, int32_t *nvalid, int32_t *nkept, float *uncertainty,
                         uint8_t *rejected);

/* The median of the valid (not NaN) values of in[0..count), unrounded: the
 * middle one, or for an even number the binary64 sum of the two middle
 * ones halved; NaN when none is valid.  It sets the scale and zero of
 * frames from their own statistics. */
int ic_core_median_of(int64_t count, const float *in, double *median);

#ifdef __cplusplus
}
#endif

#endif
