/*
 * The AVX2 path of Robust_mean.  One declaration, two definitions, as the
 * build's precision decides: avx2.cpp for the Linux library, whose sums
 * are single precision, and x87_avx2.cpp for the Windows DLL
 * (IC_CLIP_EXTENDED), whose sums are x87 extended values.  The Linux
 * library also has an AVX-512 path (avx512.cpp).
 */
#ifndef IMAGECUBE_ROBUSTMEAN_AVX2_H
#define IMAGECUBE_ROBUSTMEAN_AVX2_H

#if defined(__i386__) || defined(__x86_64__)
#define IC_ROBUSTMEAN_AVX2 1
#if !defined(IC_CLIP_EXTENDED)
#define IC_ROBUSTMEAN_AVX512 1
#endif

/* Robust_mean with the sample vector `samples` (nframes values) already
 * held: fills every pixel of `out` with the bits the scalar loop would give
 * and returns true, or returns false, having read and written nothing, when
 * the call is not one it takes (rows too short for its vectors, no frames,
 * more frames than its bounds cover, a kappa they do not cover, or no
 * scratch for its blocks).  The caller has checked ic::use_avx2(). */
bool robust_mean_avx2(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                      float *out, float *samples);

#if defined(IC_ROBUSTMEAN_AVX512)
/* The same on the AVX-512 path (avx512.cpp), Linux builds only; the
 * caller has checked ic::use_vector_level() == 2. */
bool robust_mean_avx512(int nframes, int nrows, int ncols, const float *in, float kappa,
                        int niter, float *out, float *samples);
#endif

#include <cstddef>

/* The same passes for the tool's core (Linux builds only): npix adjacent
 * pixels, pixel p of frame f at in[f * plane + p], so a band of rows of a
 * larger cube needs no copy.  out receives each pixel's result, bit for
 * bit the scalar loop's; kept, unless null, its survivor count.  scratch
 * holds clip_run_avx2_scratch(nframes) floats.  With skipped (npix bytes),
 * the pixels of a vector block that holds a NaN sample, and any other
 * pixel that holds one, are left unclipped and marked 1 there, the others
 * 0.  Returns false, having read and written nothing, for fewer pixels
 * than a vector, no frames or more than 2^24.  The caller has checked
 * ic::use_avx2(). */
int clip_run_avx2_scratch(int nframes);
bool clip_run_avx2(int nframes, std::ptrdiff_t plane, int npix, const float *in, float kappa,
                   int niter, float *out, int *kept, float *samples, float *scratch,
                   unsigned char *skipped);

#if defined(IC_ROBUSTMEAN_AVX512)
/* The same on the AVX-512 path, thirty-two pixels a block; scratch holds
 * clip_run_avx512_scratch(nframes) floats.  The caller has checked
 * ic::use_vector_level() == 2. */
int clip_run_avx512_scratch(int nframes);
bool clip_run_avx512(int nframes, std::ptrdiff_t plane, int npix, const float *in, float kappa,
                     int niter, float *out, int *kept, float *samples, float *scratch,
                     unsigned char *skipped);
#endif
#endif

#endif
