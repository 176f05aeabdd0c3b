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
 *
 * This file holds the sampler, the reference loops and the one driver of
 * each export, which the exports (main.cpp) run frame by frame and the row
 * ranges (rows.h) run on a window of a frame; the AVX2 path is avx2.cpp.
 */
#include "rows.h"

#include <cmath>
#include <cstddef>

#include "dispatch.h"
#include "kernels.h"
#include "numeric.h"

namespace {

/* Adds one tap to the element o when pixel (i, j) of the frame exists. */
void add_tap(const icbl::Plane &p, float *o, int i, int j, long double row_weight,
             long double col_weight)
{
    if (i < 0 || i > p.nrows - 1 || j < 0 || j > p.ncols - 1)
        return;
    const long double s = p.source_row(i)[j];
    *o = ic::to_single(static_cast<long double>(*o) + (row_weight * col_weight) * s);
}

} // namespace

/* Fills element (r, c) with the interpolation of the frame at (y, x). */
void icbl::bilinear_sample(const Plane &p, int r, int c, float y, float x) noexcept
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

    float *o = p.out_row(r) + c;
    *o = 0.0f;
    add_tap(p, o, i0, j0, wy0, wx0);
    add_tap(p, o, i1, j0, dy, wx0);
    add_tap(p, o, i0, j1, wy0, dx);
    add_tap(p, o, i1, j1, dy, dx);
}

namespace {

/* The path for what the CPU and the environment allow (ic::use_vector_level). */
icbl::Path path_at_level(int level)
{
#if defined(IC_BILINEAR_AVX512)
    if (level >= 2)
        return icbl::Path::avx512;
#endif
    return level >= 1 ? icbl::Path::avx2 : icbl::Path::reference;
}

} // namespace

icbl::Path icbl::path_for(int nrows, int ncols) noexcept
{
    if (!avx2_fits(nrows, ncols))
        return Path::reference;
    return path_at_level(ic::use_vector_level());
}

icbl::Path icbl::path_for_level(int nrows, int ncols, int cpu_level) noexcept
{
    if (!avx2_fits(nrows, ncols))
        return Path::reference;
    return path_at_level(ic::use_vector_level_of(cpu_level));
}

/* The double nearest pi/180. */
static const double kRadiansPerDegree = 0.017453292519943295;

icbl::Turn icbl::rotate_turn(float angle) noexcept
{
    const float theta = ic::to_single(static_cast<long double>(angle) * kRadiansPerDegree);
    return {std::cos(static_cast<double>(theta)), std::sin(static_cast<double>(theta))};
}

float icbl::tilt_slope(float angle) noexcept
{
    const double radians = ic::to_double(static_cast<long double>(angle) * kRadiansPerDegree);
    return ic::to_single(std::tan(radians));
}

namespace {

/* Whether a fast path may run on p: its loads pick rows from the window's
 * frame rows, so it needs one.  A window without any holds no row an
 * element reads, and the reference reads none. */
bool window_has_rows(const icbl::Plane &p) { return p.lo() < p.hi(); }

} // namespace

/* The source of (r, c) is (r - shift[0], c - shift[1]), each difference
 * exact in extended precision and rounded once; the row coordinate depends
 * on r alone. */
void icbl::translate_plane(Path path, const Plane &p, const float *shift, int r1) noexcept
{
#if defined(IC_BILINEAR_AVX512)
    if (path == Path::avx512 && window_has_rows(p)) {
        translate_avx512(p, shift, r1);
        return;
    }
#endif
    if (path == Path::avx2 && window_has_rows(p)) {
        translate_avx2(p, shift, r1);
        return;
    }
    for (int r = p.r0; r < r1; ++r) {
        const float y = translate_coord(r, shift[0]);
        for (int c = 0; c < p.ncols; ++c)
            bilinear_sample(p, r, c, y, translate_coord(c, shift[1]));
    }
}

/* Source of (r, c): the position turned back about the centre,
 *   y = c0 + cos t (r - c0) + sin t (c - c1),
 *   x = c1 - sin t (r - c0) + cos t (c - c1),
 * with cos t and sin t from rotate_turn.  The intermediate roundings to
 * double (A, B) and the order of the additions fix the bits; A and B
 * depend on the row alone. */
void icbl::rotate_plane(Path path, const Plane &p, const float *center, Turn turn, int r1) noexcept
{
#if defined(IC_BILINEAR_AVX512)
    if (path == Path::avx512 && window_has_rows(p)) {
        rotate_avx512(p, center, turn.ct, turn.st, r1);
        return;
    }
#endif
    if (path == Path::avx2 && window_has_rows(p)) {
        rotate_avx2(p, center, turn.ct, turn.st, r1);
        return;
    }
    const float c0 = center[0], c1 = center[1];
    for (int r = p.r0; r < r1; ++r) {
        const RotateRow row = rotate_row(r, turn.ct, turn.st, c0, c1);
        for (int c = 0; c < p.ncols; ++c)
            bilinear_sample(p, r, c, rotate_y(c, turn.st, c1, row), rotate_x(c, turn.ct, c1, row));
    }
}

/* Source of (r, c): (r - c0) / factor + c0, and likewise for the column.
 * Each element divides by factor itself: the product with a reciprocal is
 * rounded twice and differs in the last bit where the sum lands on a
 * rounding boundary.  factor 0 sends every position to infinity (NaN on
 * the centre), so the output is +0.0. */
void icbl::scale_plane(Path path, const Plane &p, const float *center, float factor, int r1) noexcept
{
#if defined(IC_BILINEAR_AVX512)
    if (path == Path::avx512 && window_has_rows(p)) {
        scale_avx512(p, center, factor, r1);
        return;
    }
#endif
    if (path == Path::avx2 && window_has_rows(p)) {
        scale_avx2(p, center, factor, r1);
        return;
    }
    const float c0 = center[0], c1 = center[1];
    for (int r = p.r0; r < r1; ++r) {
        const float y = scale_coord(r, c0, factor);
        for (int c = 0; c < p.ncols; ++c)
            bilinear_sample(p, r, c, y, scale_coord(c, c1, factor));
    }
}

/* Source of (r, c): row r + (c - pivot) * t of the same column, t from
 * tilt_slope.  The column coordinate is c itself, so dx = 0 and the taps
 * of column c + 1 carry weight zero; they are still read where that column
 * exists. */
void icbl::tilt_plane(Path path, const Plane &p, float pivot, float t, int r1) noexcept
{
#if defined(IC_BILINEAR_AVX512)
    if (path == Path::avx512 && window_has_rows(p)) {
        tilt_avx512(p, pivot, t, r1);
        return;
    }
#endif
    if (path == Path::avx2 && window_has_rows(p)) {
        tilt_avx2(p, pivot, t, r1);
        return;
    }
    for (int r = p.r0; r < r1; ++r)
        for (int c = 0; c < p.ncols; ++c)
            bilinear_sample(p, r, c, tilt_y(r, c, pivot, t), tilt_x(c));
}

/* The row ranges (rows.h). */

namespace {

bool valid_range(int nrows, int ncols, int r0, int r1)
{
    return nrows > 0 && ncols > 0 && r0 >= 0 && r0 < r1 && r1 <= nrows;
}

icbl::Plane plane(int nrows, int ncols, icbl::SourceWindow w, int r0, float *out)
{
    return {w.rows, w.first, w.count, nrows, ncols, out, r0};
}

/*
 * The rows a tap can read, gathered from row coordinates.  A coordinate y
 * reads rows floor(y) and floor(y) + 1 where they lie in the frame (an
 * infinite or far one reads none, and so adds none here once clamped).
 * Each export's row coordinate is monotone along the stretches passed to
 * add_span (a row of Translate or Scale alone, one output row of Rotate or
 * Tilt_spectrum from its first column to its last): every step of it
 * (difference, product, sum, rounding) is monotone in the row or column.
 * So the rows read lie between those of the two ends.  A NaN end gives no
 * such guarantee and widens the range to the whole frame.
 */
struct RowSpan {
    int nrows;
    double lo = 1.0 / 0.0, hi = -1.0 / 0.0; /* floors of the lowest, highest coordinate */
    bool all = false;
    void add_span(float a, float b)
    {
        if (a != a || b != b) {
            all = true;
            return;
        }
        const double fa = std::floor(static_cast<double>(a)), fb = std::floor(static_cast<double>(b));
        const double l = fa < fb ? fa : fb, h = fa < fb ? fb : fa;
        lo = l < lo ? l : lo;
        hi = h > hi ? h : hi;
    }
    void result(int *s0, int *s1) const
    {
        if (all) {
            *s0 = 0;
            *s1 = nrows;
            return;
        }
        /* rows floor(lo) .. floor(hi) + 1, clamped to [0, nrows) */
        const double n = nrows;
        const double a = lo < 0 ? 0 : lo > n ? n : lo;
        const double b = hi + 2 < 0 ? 0 : hi + 2 > n ? n : hi + 2;
        *s0 = static_cast<int>(a);
        *s1 = b > a ? static_cast<int>(b) : *s0;
    }
};

void no_rows(int *s0, int *s1) { *s0 = *s1 = 0; }

} // namespace

icbl::CpuPaths icbl::cpu_paths() noexcept { return {ic::cpu_vector_level()}; }

void icbl::translate_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, const float *shift,
                          int r0, int r1, float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        translate_plane(path_for_level(nrows, ncols, cpu.level), plane(nrows, ncols, w, r0, out),
                        shift, r1);
}

void icbl::rotate_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, const float *center,
                       float angle, int r0, int r1, float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        rotate_plane(path_for_level(nrows, ncols, cpu.level), plane(nrows, ncols, w, r0, out),
                     center, rotate_turn(angle), r1);
}

void icbl::scale_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, const float *center,
                      float factor, int r0, int r1, float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        scale_plane(path_for_level(nrows, ncols, cpu.level), plane(nrows, ncols, w, r0, out),
                    center, factor, r1);
}

void icbl::tilt_rows(CpuPaths cpu, int nrows, int ncols, SourceWindow w, float angle, float pivot,
                     int r0, int r1, float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        tilt_plane(path_for_level(nrows, ncols, cpu.level), plane(nrows, ncols, w, r0, out), pivot,
                   tilt_slope(angle), r1);
}

void icbl::translate_rows(int nrows, int ncols, SourceWindow w, const float *shift, int r0, int r1,
                          float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        translate_plane(path_for(nrows, ncols), plane(nrows, ncols, w, r0, out), shift, r1);
}

void icbl::rotate_rows(int nrows, int ncols, SourceWindow w, const float *center, float angle,
                       int r0, int r1, float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        rotate_plane(path_for(nrows, ncols), plane(nrows, ncols, w, r0, out), center,
                     rotate_turn(angle), r1);
}

void icbl::scale_rows(int nrows, int ncols, SourceWindow w, const float *center, float factor,
                      int r0, int r1, float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        scale_plane(path_for(nrows, ncols), plane(nrows, ncols, w, r0, out), center, factor, r1);
}

void icbl::tilt_rows(int nrows, int ncols, SourceWindow w, float angle, float pivot, int r0, int r1,
                     float *out) noexcept
{
    if (valid_range(nrows, ncols, r0, r1))
        tilt_plane(path_for(nrows, ncols), plane(nrows, ncols, w, r0, out), pivot,
                   tilt_slope(angle), r1);
}

void icbl::translate_source_rows(int nrows, int ncols, const float *shift, int r0, int r1, int *s0,
                                 int *s1) noexcept
{
    if (!valid_range(nrows, ncols, r0, r1))
        return no_rows(s0, s1);
    RowSpan span{nrows};
    span.add_span(translate_coord(r0, shift[0]), translate_coord(r1 - 1, shift[0]));
    span.result(s0, s1);
}

void icbl::rotate_source_rows(int nrows, int ncols, const float *center, float angle, int r0, int r1,
                              int *s0, int *s1) noexcept
{
    if (!valid_range(nrows, ncols, r0, r1))
        return no_rows(s0, s1);
    const Turn turn = rotate_turn(angle);
    const float c0 = center[0], c1 = center[1];
    RowSpan span{nrows};
    for (int r = r0; r < r1 && !span.all; ++r) {
        const RotateRow row = rotate_row(r, turn.ct, turn.st, c0, c1);
        span.add_span(rotate_y(0, turn.st, c1, row), rotate_y(ncols - 1, turn.st, c1, row));
    }
    span.result(s0, s1);
}

void icbl::scale_source_rows(int nrows, int ncols, const float *center, float factor, int r0,
                             int r1, int *s0, int *s1) noexcept
{
    if (!valid_range(nrows, ncols, r0, r1))
        return no_rows(s0, s1);
    RowSpan span{nrows};
    span.add_span(scale_coord(r0, center[0], factor), scale_coord(r1 - 1, center[0], factor));
    span.result(s0, s1);
}

void icbl::tilt_source_rows(int nrows, int ncols, float angle, float pivot, int r0, int r1, int *s0,
                            int *s1) noexcept
{
    if (!valid_range(nrows, ncols, r0, r1))
        return no_rows(s0, s1);
    const float t = tilt_slope(angle);
    RowSpan span{nrows};
    for (int r = r0; r < r1 && !span.all; ++r)
        span.add_span(tilt_y(r, 0, pivot, t), tilt_y(r, ncols - 1, pivot, t));
    span.result(s0, s1);
}
