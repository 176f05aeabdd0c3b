/*
 * The C interface of libimagecube_core.so, the Python tool's native steps.
 * Internal to the package (python/imagecube/_core.py wraps it): no promise
 * of stability, no part of the three libraries' interfaces.
 *
 * Every function runs on the calling thread, keeps nothing, allocates only
 * per-call scratch, and returns 0 or a negative IC_CORE_E* code, having
 * written nothing when the code is IC_CORE_EINVAL.  Sizes and strides are
 * in elements, 64-bit.
 */
#ifndef IMAGECUBE_CORE_CORE_H
#define IMAGECUBE_CORE_CORE_H

#include <stdint.h>

#include "read.h"

#ifdef __cplusplus
extern "C" {
#endif

#define IC_CORE_EINVAL (-1) /* an argument outside the function's domain */
#define IC_CORE_ENOMEM (-2) /* no scratch memory */

/* The clipped mean of each pixel's valid (not NaN) samples, in frame
 * order: sigma_clip of those samples, NaN where none is valid.  Pixel p
 * (0 <= p < npix) of frame f is in[f * frame_stride + p], so rows of a
 * larger cube pass as they lie.  nvalid[p] is the number of valid samples
 * and nkept[p] the number sigma_clip kept.  Where every sample is valid
 * the result is Robust_mean's, bit for bit. */
int ic_core_clip_band(int nframes, int64_t npix, int64_t frame_stride, const float *in,
                      float kappa, int niter, float *mean, int32_t *nvalid, int32_t *nkept);

/* Rows [r0, r1) of Robust_mean of the cube in (nframes x nrows x ncols),
 * into the same rows of the frame out (nrows x ncols), bit for bit, NaN an
 * ordinary sample.  out must not overlap in. */
int ic_core_robust_mean_rows(int nframes, int nrows, int ncols, const float *in, float kappa,
                             int niter, int r0, int r1, float *out);

/* count stored FITS values (big-endian, BITPIX 8, 16, 32, 64, -32 or -64)
 * as float32: BZERO + BSCALE * stored, rounded once.  An integer stored
 * value equal to BLANK (when has_blank) gives NaN.  raw may be the same
 * memory as out (the same first byte) or must not overlap it. */
int ic_core_fits_to_float32(const void *raw, int bitpix, int64_t count, double bscale,
                            double bzero, int has_blank, int64_t blank, float *out);

/* The bad-pixel flags of count stored FITS mask values: bad[i] = 1 where
 * the physical value BZERO + BSCALE * stored is not zero (NaN included) or
 * the stored integer equals BLANK, else 0.  raw and bad may be the same
 * memory (the same first byte) or must not overlap. */
int ic_core_fits_mask(const void *raw, int bitpix, int64_t count, double bscale, double bzero,
                      int has_blank, int64_t blank, uint8_t *bad);

/* The resampling steps (the four exports' kinds) and their parameters,
 * params[]: translate {shift row, shift column}; rotate {centre row,
 * centre column, angle}; scale {centre row, centre column, factor}; tilt
 * {angle, pivot}, as the exports take them. */
#define IC_CORE_TRANSLATE 0
#define IC_CORE_ROTATE 1
#define IC_CORE_SCALE 2
#define IC_CORE_TILT 3

/* The frame rows [*s0, *s1) that output rows [r0, r1) of a step read
 * (clamped to the frame; empty when none). */
int ic_core_source_rows(int kind, const float *params, int nrows, int ncols, int r0, int r1,
                        int *s0, int *s1);

/* Output rows [r0, r1) of one step on an nrows x ncols frame, of which the
 * window holds rows [first, first + count) (window[(i - first) * ncols + j]),
 * at least those ic_core_source_rows names.  A window pixel is valid where
 * window_valid[...] != 0, or, with window_valid null, where it is not NaN;
 * invalid pixels enter the kernel as 0.  out ((r1 - r0) x ncols, row r0
 * first) gets the export's values, NaN where the element is invalid: a tap
 * of non-zero weight outside the frame or on an invalid pixel.  out_valid,
 * unless null, gets 1 for valid elements, else 0.  out must not overlap
 * the window. */
int ic_core_resample_rows(int kind, const float *params, int nrows, int ncols,
                          const float *window, const uint8_t *window_valid, int first, int count,
                          int r0, int r1, float *out, uint8_t *out_valid);

/* One frame's step for ic_core_resample_frames: the arguments of
 * ic_core_resample_rows, its window's no-data marked by NaN. */
typedef struct ic_core_frame_rows {
    int32_t kind, nrows, ncols, first, count, r0, r1, pad;
    float params[4];
    const float *window;
    float *out;
} ic_core_frame_rows;

/* ic_core_resample_rows on each of items[0..n), in order, in one call: a
 * band task resamples every frame's rows without returning to its caller
 * between frames.  0, or the first failure's code with *failed its index
 * (items before it are done). */
int ic_core_resample_frames(int n, const ic_core_frame_rows *items, int *failed);

/* Output rows [r0, r1) of one frame exactly as the export writes them,
 * from the window rows [first, first + count), which must hold every row
 * ic_core_source_rows names: no validity, taps outside the frame count as
 * nothing.  For the binding, to split a frame's rows over threads. */
int ic_core_export_rows(int kind, const float *params, int nrows, int ncols,
                        const float *window, int first, int count, int r0, int r1, float *out);

/* One frame of ic_core_combine_rows: its image (and mask) HDU as
 * ic_core_rows describes them, offset and mask_offset those of row 0 (count
 * and out unused), and its one step (kind and params as
 * ic_core_resample_rows takes them) or kind -1 for none. */
typedef struct ic_core_band_frame {
    ic_core_rows rows;
    int32_t kind, pad;
    float params[4];
} ic_core_band_frame;

/* Output rows [r0, r1) of every frame of an nrows x ncols stack into cube
 * (frame f's (r1 - r0) x ncols rows at cube + f * frame_stride): the rows
 * its step reads (ic_core_source_rows), read as ic_core_read_rows reads
 * them and resampled as ic_core_resample_frames resamples them; a frame
 * without a step is read into the cube itself.  Then, unless mean is
 * null, the band clipped into mean, nvalid and nkept as ic_core_clip_band
 * clips it.  0, or the first failure's code with *failed the frame (-1 for
 * the clip) and *error as ic_core_read_rows gives it. */
int ic_core_combine_rows(int nframes, const ic_core_band_frame *frames, int nrows, int ncols,
                         int r0, int r1, float *cube, int64_t frame_stride, float kappa,
                         int niter, float *mean, int32_t *nvalid, int32_t *nkept, int *failed,
                         int *error);

#ifdef __cplusplus
}
#endif

#endif
