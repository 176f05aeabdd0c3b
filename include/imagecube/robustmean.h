/*
 * librobustmean / robust_mean.dll: per-pixel sigma-clipped mean of the
 * frames of an image cube.
 *
 * Image cube: nframes frames of nrows x ncols float32 values, frame after
 * frame, each row by row; element (f, r, c) at (f*nrows + r)*ncols + c.
 * The host owns both arrays; nothing is kept after the call returns.
 *
 * robust_mean.dll keeps its intermediate values in x87 extended precision
 * and follows the caller's x87 precision control: call it with the control
 * at 64 bits, the MinGW default (an MSVC host starts at 53 bits and must
 * call _controlfp(_PC_64, _MCW_PC) first).
 */
#ifndef IMAGECUBE_ROBUSTMEAN_H
#define IMAGECUBE_ROBUSTMEAN_H

#ifdef __cplusplus
extern "C" {
#endif

/* Writes out[r*ncols + c], for every pixel, as the mean of that pixel's
 * nframes values after niter passes that reject values more than kappa
 * standard deviations from the mean; NaN when none is left.  out holds
 * nrows x ncols values and may equal in.  Returns 0. */
int Robust_mean(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                float *out);

#ifdef __cplusplus
}

#if !defined(_WIN32) && !defined(IC_CLIP_EXTENDED)
/* Linux library only, C++ linkage (_Z10sigma_clipPfifi): the clipped mean
 * of one vector of nsamples values, which are read only.  (IC_CLIP_EXTENDED
 * builds the Windows library's sources, where it is internal.) */
float sigma_clip(float *samples, int nsamples, float kappa, int niter);
#endif
#endif

#endif
