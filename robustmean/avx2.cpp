/*
 * Robust_mean's AVX2 path: the passes of passes.h on eight lanes a vector
 * (Eight), sixteen pixels of a row at a time, and the same passes over a
 * run of pixels for the tool's core (clip_run_avx2).
 */
#include "avx2.h"

#if defined(IC_ROBUSTMEAN_AVX2) && !defined(IC_CLIP_EXTENDED)

#define IC_RM_TARGET IC_AVX2
#include "passes.h"

bool robust_mean_avx2(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                      float *out, float *samples)
{
    return robust_mean_lanes<Eight>(nframes, nrows, ncols, in, kappa, niter, out, samples);
}

int clip_run_avx2_scratch(int nframes) { return clip_run_scratch<Eight>(nframes); }

bool clip_run_avx2(int nframes, std::ptrdiff_t plane, int npix, const float *in, float kappa,
                   int niter, float *out, int *kept, float *samples, float *scratch,
                   unsigned char *skipped)
{
    return clip_run_lanes<Eight>(nframes, plane, npix, in, kappa, niter, out, kept, samples,
                                 scratch, skipped);
}

#endif
