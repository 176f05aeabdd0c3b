/*
 * The AVX2 path of Robust_mean (avx2.cpp), for the Linux library, whose
 * sums are single precision.  The Windows DLL keeps its sums extended and
 * has the scalar path alone.
 */
#ifndef IMAGECUBE_ROBUSTMEAN_AVX2_H
#define IMAGECUBE_ROBUSTMEAN_AVX2_H

#if !defined(IC_CLIP_EXTENDED) && (defined(__i386__) || defined(__x86_64__))
#define IC_ROBUSTMEAN_AVX2 1

/* Robust_mean with the sample vector `samples` (nframes values) already
 * held: fills every pixel of `out` with the bits the scalar loop would give
 * and returns true, or returns false, having read and written nothing, when
 * the call is not one it takes (rows shorter than one vector, no frames,
 * more frames than a float counts exactly, or no scratch for its masks).
 * The caller has checked ic::use_avx2(). */
bool robust_mean_avx2(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                      float *out, float *samples);
#endif

#endif
