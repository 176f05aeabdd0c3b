/*
 * What the reference (main.cpp) and the AVX2 path (avx2.cpp) share: the
 * sampler, and each export's coordinate formulas written once, so that a
 * lane the fast path cannot settle is computed by the very expressions the
 * reference uses.  Everything here is internal to the library.
 */
#ifndef IMAGECUBE_BILINEAR_KERNELS_H
#define IMAGECUBE_BILINEAR_KERNELS_H

#include "numeric.h"

namespace icbl {

/* Fills out(f, r, c) with the interpolation of input frame f at (y, x). */
void bilinear_sample(const float *in, float *out, int nrows, int ncols, int f, int r, int c,
                     float y, float x) noexcept;

/* Translate: i - shift, exact in extended precision, rounded once. */
inline float translate_coord(int i, float shift)
{
    return ic::to_single(static_cast<long double>(i) - shift);
}

/* Rotate: the row terms A = double(cos t (r - c0) + c0) and
 * B = double(c1 - sin t (r - c0)). */
struct RotateRow {
    long double a, b;
};
inline RotateRow rotate_row(int r, long double ct, long double st, float c0, float c1)
{
    const long double dr = static_cast<long double>(r) - c0;
    return {ic::to_double(ct * dr + c0), ic::to_double(c1 - st * dr)};
}
/* y = single(sin t (c - c1) + A) and x = single(cos t (c - c1) + B). */
inline float rotate_y(int c, long double st, float c1, const RotateRow &row)
{
    const long double dc = static_cast<long double>(c) - c1;
    return ic::to_single(st * dc + row.a);
}
inline float rotate_x(int c, long double ct, float c1, const RotateRow &row)
{
    const long double dc = static_cast<long double>(c) - c1;
    return ic::to_single(ct * dc + row.b);
}

/* Scale: single((i - centre) / factor + centre). */
inline float scale_coord(int i, float centre, float factor)
{
    return ic::to_single((static_cast<long double>(i) - centre) / factor + centre);
}

/* Tilt_spectrum: y = single(r + (c - pivot) t), x = single(c). */
inline float tilt_y(int r, int c, float pivot, long double t)
{
    return ic::to_single(static_cast<long double>(r) + (static_cast<long double>(c) - pivot) * t);
}
inline float tilt_x(int c) { return ic::to_single(static_cast<long double>(c)); }

/* Whether a frame suits the AVX2 paths: their gathers address a pixel by
 * a 32-bit offset within its frame, which reaches nrows * ncols + ncols - 1;
 * a larger frame (over 8 GiB) takes the reference.  For nrows, ncols > 0. */
inline bool avx2_fits(int nrows, int ncols)
{
    return static_cast<long long>(nrows) * ncols + ncols <= 2147483647LL;
}

/* The AVX2 paths (avx2.cpp): the same results as the loops in main.cpp.
 * Only code that ic::use_avx2() and avx2_fits allowed may call them.
 * Rotate takes its cosine and sine, Tilt_spectrum its slope, as the
 * reference computed them.  Nothing here throws. */
void translate_avx2(int nframes, int nrows, int ncols, const float *in, const float *shift,
                    float *out) noexcept;
void rotate_avx2(int nframes, int nrows, int ncols, const float *in, const float *center, double ct,
                 double st, float *out) noexcept;
void scale_avx2(int nframes, int nrows, int ncols, const float *in, const float *center,
                float factor, float *out) noexcept;
void tilt_avx2(int nframes, int nrows, int ncols, const float *in, float pivot, float t,
               float *out) noexcept;

} // namespace icbl

#endif
