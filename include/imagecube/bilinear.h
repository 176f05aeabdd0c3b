/*
 * libbilinear: geometric resampling of an image cube by bilinear
 * interpolation.
 *
 * Image cube: nframes frames of nrows x ncols float32 values, frame after
 * frame, each row by row; element (f, r, c) at (f*nrows + r)*ncols + c.
 * Every export maps each output element to a source position (y, x) in the
 * same input frame and interpolates there from the four surrounding pixels;
 * neighbours outside the frame contribute nothing, so the output falls to
 * zero within one pixel beyond the edge.  The host owns both arrays;
 * nothing is kept after a call returns.  out must not overlap in: each
 * output element is cleared before its samples are read.  Every element of
 * out is written.  Each export returns 0.
 */
#ifndef IMAGECUBE_BILINEAR_H
#define IMAGECUBE_BILINEAR_H

#ifdef __cplusplus
extern "C" {
#endif

/* Moves the content of every frame by shift[0] rows and shift[1] columns:
 * out(f, r, c) is in(f, r - shift[0], c - shift[1]). */
int Translate(int nframes, int nrows, int ncols, const float *in, const float *shift, float *out);

/* Turns every frame by angle degrees about center (row, column); a positive
 * angle turns the column direction towards decreasing row index. */
int Rotate(int nframes, int nrows, int ncols, const float *in, const float *center, float angle,
           float *out);

/* Magnifies every frame by factor about center (row, column):
 * out(f, r, c) is in(f, (r - center[0])/factor + center[0], ...). */
int Scale(int nframes, int nrows, int ncols, const float *in, const float *center, float factor,
          float *out);

/* Shears every column along the rows: out(f, r, c) is
 * in(f, r + (c - pivot)*tan(angle degrees), c), straightening a trace tilted
 * by angle. */
int Tilt_spectrum(int nframes, int nrows, int ncols, const float *in, float angle, float pivot,
                  float *out);

#ifdef __cplusplus
}
#endif

#endif
