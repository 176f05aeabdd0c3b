/*
 * What the reference (drivers.cpp) and the AVX2 path (avx2.cpp) share: the
 * sampler, each export's coordinate formulas and angles written once, so
 * that a lane the fast path cannot settle is computed by the very
 * expressions the reference uses, and the drivers that the exports
 * (main.cpp) and the row ranges (rows.h) both run.  Everything here is
 * internal to the library.
 */
#ifndef IMAGECUBE_BILINEAR_KERNELS_H
#define IMAGECUBE_BILINEAR_KERNELS_H

#include <cstddef>

#include "numeric.h"

namespace icbl {

/* One frame as a driver sees it: a window of its source rows and a range
 * of its output rows.  Pixel (i, j), first <= i < first + count, is at
 * src[(i - first) * ncols + j]; element (r, c) at out[(r - r0) * ncols + c].
 * The export's frame is the window of all rows with r0 = 0. */
struct Plane {
    const float *src;
    int first, count;
    int nrows, ncols;
    float *out;
    int r0;
    const float *source_row(int i) const
    {
        return src + static_cast<std::ptrdiff_t>(i - first) * ncols;
    }
    float *out_row(int r) const { return out + static_cast<std::ptrdiff_t>(r - r0) * ncols; }
    /* The window's rows that lie in the frame: [lo, hi). */
    int lo() const { return first > 0 ? first : 0; }
    int hi() const { return count < nrows - first ? first + count : nrows; }
};

/* Fills element (r, c) with the interpolation of the frame at (y, x). */
void bilinear_sample(const Plane &p, int r, int c, float y, float x) noexcept;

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

/* Rotate's cosine and sine of t = single(angle * K), K the double nearest
 * pi/180: the angle in radians carries only single precision, so at 90
 * degrees the cosine is about -4.4e-8, not 0. */
struct Turn {
    double ct, st;
};
Turn rotate_turn(float angle) noexcept;
/* Tilt_spectrum's slope t = single(tan(double(angle * K))): here the
 * radians value is rounded to double, so 45 degrees gives tan just below 1
 * and t = 1 exactly. */
float tilt_slope(float angle) noexcept;

/* Whether a frame suits the AVX2 paths: their gathers address a pixel by
 * a 32-bit offset within its frame, which reaches nrows * ncols + ncols - 1;
 * a larger frame (over 8 GiB) takes the reference.  For nrows, ncols > 0. */
inline bool avx2_fits(int nrows, int ncols)
{
    return static_cast<long long>(nrows) * ncols + ncols <= 2147483647LL;
}

/* Whether the library has the AVX-512 path: on x86-64 and on i386.  In
 * 32-bit mode AVX-512 has eight vector registers, as AVX2 has, yet the
 * wider lanes still paid there: Translate 7.2 ms against 10.4 on AVX2,
 * Rotate by 17 degrees 17.4 against 22.2, Scale 7.4 against 11.1 (4 x
 * 1024 x 1024, one thread). */
#if defined(__x86_64__) || defined(__i386__)
#define IC_BILINEAR_AVX512 1
#endif

/* The code path of one call, chosen once for all its frames or rows.
 * AVX-512 where IC_BILINEAR_AVX512 (avx512.cpp). */
enum class Path { reference, avx2, avx512 };
Path path_for(int nrows, int ncols) noexcept;
/* The same for a CPU that offers cpu_level (ic::cpu_vector_level). */
Path path_for_level(int nrows, int ncols, int cpu_level) noexcept;

/* One driver per export (drivers.cpp): output rows [p.r0, r1) of one frame
 * on the given path, the frame's window holding every in-frame row they
 * read.  For nrows, ncols > 0 and 0 <= p.r0 < r1 <= nrows. */
void translate_plane(Path path, const Plane &p, const float *shift, int r1) noexcept;
void rotate_plane(Path path, const Plane &p, const float *center, Turn turn, int r1) noexcept;
void scale_plane(Path path, const Plane &p, const float *center, float factor, int r1) noexcept;
void tilt_plane(Path path, const Plane &p, float pivot, float t, int r1) noexcept;

/* The AVX2 paths (avx2.cpp): the same results as the reference loops.
 * Only a driver that path_for sent there may call them, with a window
 * holding at least one frame row.  Nothing here throws. */
void translate_avx2(const Plane &p, const float *shift, int r1) noexcept;
void rotate_avx2(const Plane &p, const float *center, double ct, double st, int r1) noexcept;
void scale_avx2(const Plane &p, const float *center, float factor, int r1) noexcept;
void tilt_avx2(const Plane &p, float pivot, float t, int r1) noexcept;

/* The AVX-512 paths (avx512.cpp), likewise. */
void translate_avx512(const Plane &p, const float *shift, int r1) noexcept;
void rotate_avx512(const Plane &p, const float *center, double ct, double st, int r1) noexcept;
void scale_avx512(const Plane &p, const float *center, float factor, int r1) noexcept;
void tilt_avx512(const Plane &p, float pivot, float t, int r1) noexcept;

} // namespace icbl

#endif
