/*
 * Bilinear resampling: every export maps each output element (f, r, c) to a
 * source position (y, x) in input frame f and fills the element from the
 * four pixels around that position.
 *
 * The result is fixed to the bit.  Positions are formed in extended
 * precision and rounded to single precision once, so that the cell and the
 * fractions come from the same float on every target; the fractions are
 * y - floor(y) rounded to single.  The element starts at +0.0 and each of
 * the four taps adds (row weight * column weight) * sample in extended
 * precision and rounds the element back to single, in a fixed order: one
 * rounding per tap, so the tap order is part of the result (the samples 4,
 * 2^-22, 2^-22, 0 at dy = dx = 0.5 give 1.0 this way and 1 + 2^-23 with one
 * rounding at the end).
 *
 * A tap counts when its pixel lies in the frame, whatever its weight: an
 * integral position still reads its three zero-weight neighbours, and a NaN
 * or infinite one turns the element into NaN.  Taps outside the frame are
 * dropped and the others are not rescaled, so the output fades to zero
 * within one pixel beyond an edge.  A NaN, infinite or far-out coordinate
 * gives the cell index -2^31, which every bounds test rejects.
 *
 * A cube with no element returns before anything is read, `shift` and
 * `center` included, on every path: a host may pass null for them then.
 * Element indices are std::ptrdiff_t, which cannot wrap for an element of
 * an array that exists; an int product of the dimensions could.
 */
#include "imagecube/bilinear.h"

#include <cmath>
#include <cstddef>

#include "dispatch.h"
#include "export.h"
#include "kernels.h"
#include "numeric.h"

namespace {

/* Whether the cube has an element to compute: otherwise an export reads
 * none of its arguments. */
bool has_elements(int nframes, int nrows, int ncols)
{
    return nframes > 0 && nrows > 0 && ncols > 0;
}

/* Adds one tap to the element o when pixel (i, j) of frame f exists. */
void add_tap(const float *in, float *o, int nrows, int ncols, int f, int i, int j,
             long double row_weight, long double col_weight)
{
    if (i < 0 || i > nrows - 1 || j < 0 || j > ncols - 1)
        return;
    const long double s = in[(static_cast<std::ptrdiff_t>(f) * nrows + i) * ncols + j];
    *o = ic::to_single(static_cast<long double>(*o) + (row_weight * col_weight) * s);
}

} // namespace

/* Fills out(f, r, c) with the interpolation of input frame f at (y, x). */
void icbl::bilinear_sample(const float *in, float *out, int nrows, int ncols, int f, int r, int c,
                           float y, float x) noexcept
{
    /* floor of a float is exact in double.  A float below 2^31 is at most
     * 2^31 - 128, so i0 + 1 cannot overflow; NaN, infinities and floors
     * outside the int range convert to -2^31, and then both i0 and i0 + 1
     * are negative. */
    const double fy = std::floor(static_cast<double>(y));
    const double fx = std::floor(static_cast<double>(x));
    const int i0 = ic::to_int32(fy);
    const int j0 = ic::to_int32(fx);
    const int i1 = i0 + 1;
    const int j1 = j0 + 1;

    /* Exact for y >= 0 and y <= -1.  For -1 < y < 0 this is 1 + y rounded,
     * which is 1 itself for -2^-25 <= y < 0: the element then takes row
     * i1 = 0 with full weight. */
    const float dy = ic::to_single(static_cast<long double>(y) - fy);
    const float dx = ic::to_single(static_cast<long double>(x) - fx);
    const long double wy0 = 1.0L - dy;
    const long double wx0 = 1.0L - dx;

    float *o = out + (static_cast<std::ptrdiff_t>(f) * nrows + r) * ncols + c;
    *o = 0.0f;
    add_tap(in, o, nrows, ncols, f, i0, j0, wy0, wx0);
    add_tap(in, o, nrows, ncols, f, i1, j0, dy, wx0);
    add_tap(in, o, nrows, ncols, f, i0, j1, wy0, dx);
    add_tap(in, o, nrows, ncols, f, i1, j1, dy, dx);
}

namespace {

using icbl::bilinear_sample;

/* The source of (r, c) is (r - shift[0], c - shift[1]), each difference
 * exact in extended precision and rounded once; the row coordinate depends
 * on r alone. */
void translate(int nframes, int nrows, int ncols, const float *in, const float *shift, float *out)
{
    if (ic::use_avx2() && icbl::avx2_fits(nrows, ncols)) {
        icbl::translate_avx2(nframes, nrows, ncols, in, shift, out);
        return;
    }
    for (int f = 0; f < nframes; ++f) {
        for (int r = 0; r < nrows; ++r) {
            const float y = icbl::translate_coord(r, shift[0]);
            for (int c = 0; c < ncols; ++c) {
                const float x = icbl::translate_coord(c, shift[1]);
                bilinear_sample(in, out, nrows, ncols, f, r, c, y, x);
            }
        }
    }
}

/* The double nearest pi/180. */
const double kRadiansPerDegree = 0.017453292519943295;

/* Source of (r, c): the position turned back about the centre,
 *   y = c0 + cos t (r - c0) + sin t (c - c1),
 *   x = c1 - sin t (r - c0) + cos t (c - c1),
 * with t = single(angle * K), so the angle in radians carries only single
 * precision: at 90 degrees the cosine is about -4.4e-8, not 0.  The
 * intermediate roundings to double (A, B) and the order of the additions
 * fix the bits; A and B depend on the row alone. */
void rotate(int nframes, int nrows, int ncols, const float *in, const float *center, float angle,
            float *out)
{
    const float theta = ic::to_single(static_cast<long double>(angle) * kRadiansPerDegree);
    const double ct = std::cos(static_cast<double>(theta));
    const double st = std::sin(static_cast<double>(theta));
    const float c0 = center[0];
    const float c1 = center[1];

    if (ic::use_avx2() && icbl::avx2_fits(nrows, ncols)) {
        icbl::rotate_avx2(nframes, nrows, ncols, in, center, ct, st, out);
        return;
    }
    for (int f = 0; f < nframes; ++f) {
        for (int r = 0; r < nrows; ++r) {
            const icbl::RotateRow row = icbl::rotate_row(r, ct, st, c0, c1);
            for (int c = 0; c < ncols; ++c) {
                const float y = icbl::rotate_y(c, st, c1, row);
                const float x = icbl::rotate_x(c, ct, c1, row);
                bilinear_sample(in, out, nrows, ncols, f, r, c, y, x);
            }
        }
    }
}

/* Source of (r, c): (r - c0) / factor + c0, and likewise for the column.
 * Each element divides by factor itself: the product with a reciprocal is
 * rounded twice and differs in the last bit where the sum lands on a
 * rounding boundary.  factor 0 sends every position to infinity (NaN on
 * the centre), so the output is +0.0. */
void scale(int nframes, int nrows, int ncols, const float *in, const float *center, float factor,
           float *out)
{
    const float c0 = center[0];
    const float c1 = center[1];

    if (ic::use_avx2() && icbl::avx2_fits(nrows, ncols)) {
        icbl::scale_avx2(nframes, nrows, ncols, in, center, factor, out);
        return;
    }
    for (int f = 0; f < nframes; ++f) {
        for (int r = 0; r < nrows; ++r) {
            const float y = icbl::scale_coord(r, c0, factor);
            for (int c = 0; c < ncols; ++c) {
                const float x = icbl::scale_coord(c, c1, factor);
                bilinear_sample(in, out, nrows, ncols, f, r, c, y, x);
            }
        }
    }
}

/* Source of (r, c): row r + (c - pivot) * t of the same column, with
 * t = single(tan(double(angle * K))).  Here the radians value is rounded to
 * double, not to single as in Rotate, so 45 degrees gives tan just below 1
 * and t = 1 exactly.  The column coordinate is c itself, so dx = 0 and the
 * taps of column c + 1 carry weight zero; they are still read where that
 * column exists. */
void tilt_spectrum(int nframes, int nrows, int ncols, const float *in, float angle, float pivot,
                   float *out)
{
    const double radians = ic::to_double(static_cast<long double>(angle) * kRadiansPerDegree);
    const float t = ic::to_single(std::tan(radians));

    if (ic::use_avx2() && icbl::avx2_fits(nrows, ncols)) {
        icbl::tilt_avx2(nframes, nrows, ncols, in, pivot, t, out);
        return;
    }
    for (int f = 0; f < nframes; ++f) {
        for (int r = 0; r < nrows; ++r) {
            for (int c = 0; c < ncols; ++c) {
                const float y = icbl::tilt_y(r, c, pivot, t);
                const float x = icbl::tilt_x(c);
                bilinear_sample(in, out, nrows, ncols, f, r, c, y, x);
            }
        }
    }
}

} // namespace

/* The exports: thin C-linkage wrappers, the platform's default calling
 * convention. */

extern "C" IC_EXPORT int Translate(int nframes, int nrows, int ncols, const float *in,
                                   const float *shift, float *out)
{
    if (has_elements(nframes, nrows, ncols))
        translate(nframes, nrows, ncols, in, shift, out);
    return 0;
}

extern "C" IC_EXPORT int Rotate(int nframes, int nrows, int ncols, const float *in,
                                const float *center, float angle, float *out)
{
    if (has_elements(nframes, nrows, ncols))
        rotate(nframes, nrows, ncols, in, center, angle, out);
    return 0;
}

extern "C" IC_EXPORT int Scale(int nframes, int nrows, int ncols, const float *in,
                               const float *center, float factor, float *out)
{
    if (has_elements(nframes, nrows, ncols))
        scale(nframes, nrows, ncols, in, center, factor, out);
    return 0;
}

extern "C" IC_EXPORT int Tilt_spectrum(int nframes, int nrows, int ncols, const float *in,
                                       float angle, float pivot, float *out)
{
    if (has_elements(nframes, nrows, ncols))
        tilt_spectrum(nframes, nrows, ncols, in, angle, pivot, out);
    return 0;
}
