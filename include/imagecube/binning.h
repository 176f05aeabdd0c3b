/*
 * libbinning: 2x2 block averaging of an image cube with a blank sentinel.
 *
 * Image cube: nframes frames of nrows x ncols float32 values, frame after
 * frame, each row by row; element (f, r, c) at (f*nrows + r)*ncols + c.
 * The host owns both arrays; nothing is kept after the call returns.
 */
#ifndef IMAGECUBE_BINNING_H
#define IMAGECUBE_BINNING_H

#ifdef __cplusplus
extern "C" {
#endif

/* Halves both dimensions of every frame.  out holds nframes frames of
 * (nrows/2) x (ncols/2) values; an odd last row or column is never read.
 * A block holding a pixel that truncates to `blank` yields (float)blank,
 * otherwise the mean of its four pixels.  out may equal in.  Returns 0. */
int Binning2x2(int nframes, int nrows, int ncols, const float *in, float *out, int blank);

#ifdef __cplusplus
}
#endif

#endif
