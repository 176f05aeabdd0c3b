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
 */
#include "imagecube/bilinear.h"

#include <cmath>

#include "export.h"
#include "numeric.h"

namespace {

/* Adds one tap to the element o when pixel (i, j) of frame f exists. */
void add_tap(const float *in, float *o, int nrows, int ncols, int f, int i, int j,
             long double row_weight, long double col_weight)
{
    if (i < 0 || i > nrows - 1 || j < 0 || j > ncols - 1)
        return;
    const long double s = in[(f * nrows + i) * ncols + j];
    *o = ic::to_single(static_cast<long double>(*o) + (row_weight * col_weight) * s);
}

/* Fills out(f, r, c) with the interpolation of input frame f at (y, x). */
void bilinear_sample(const float *in, float *out, int nrows, int ncols, int f, int r, int c,
                     float y, float x)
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

    float *o = out + (f * nrows + r) * ncols + c;
    *o = 0.0f;
    add_tap(in, o, nrows, ncols, f, i0, j0, wy0, wx0);
    add_tap(in, o, nrows, ncols, f, i1, j0, dy, wx0);
    add_tap(in, o, nrows, ncols, f, i0, j1, wy0, dx);
    add_tap(in, o, nrows, ncols, f, i1, j1, dy, dx);
}

} // namespace

/* The source of (r, c) is (r - shift[0], c - shift[1]), each difference
 * exact in extended precision and rounded once; the row coordinate depends
 * on r alone. */
extern "C" IC_EXPORT int Translate(int nframes, int nrows, int ncols, const float *in,
                                   const float *shift, float *out)
{
    for (int f = 0; f < nframes; ++f) {
        for (int r = 0; r < nrows; ++r) {
            const float y = ic::to_single(static_cast<long double>(r) - shift[0]);
            for (int c = 0; c < ncols; ++c) {
                const float x = ic::to_single(static_cast<long double>(c) - shift[1]);
                bilinear_sample(in, out, nrows, ncols, f, r, c, y, x);
            }
        }
    }
    return 0;
}
