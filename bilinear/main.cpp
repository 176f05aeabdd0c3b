/*
 * The four exports of libbilinear: each runs its export's driver
 * (drivers.cpp) on every frame, the frame as a window of all its rows and
 * the output as all its rows, on the path chosen once for the call.  The
 * row ranges of rows.h run the same drivers, so the bits of a frame do not
 * depend on which of the two computed it.
 *
 * A cube with no element returns before anything is read, `shift` and
 * `center` included, on every path: a host may pass null for them then.
 */
#include "imagecube/bilinear.h"

#include <cstddef>

#include "export.h"
#include "kernels.h"

namespace {

/* Whether the cube has an element to compute: otherwise an export reads
 * none of its arguments. */
bool has_elements(int nframes, int nrows, int ncols)
{
    return nframes > 0 && nrows > 0 && ncols > 0;
}

/* Frame f of the cube as a driver's plane. */
icbl::Plane frame(int nrows, int ncols, const float *in, float *out, int f)
{
    const std::ptrdiff_t at = static_cast<std::ptrdiff_t>(f) * nrows * ncols;
    return {in + at, 0, nrows, nrows, ncols, out + at, 0};
}

} // namespace

/* The exports: thin C-linkage wrappers, the platform's default calling
 * convention. */

extern "C" IC_EXPORT int Translate(int nframes, int nrows, int ncols, const float *in,
                                   const float *shift, float *out)
{
    if (has_elements(nframes, nrows, ncols)) {
        const icbl::Path path = icbl::path_for(nrows, ncols);
        for (int f = 0; f < nframes; ++f)
            icbl::translate_plane(path, frame(nrows, ncols, in, out, f), shift, nrows);
    }
    return 0;
}

extern "C" IC_EXPORT int Rotate(int nframes, int nrows, int ncols, const float *in,
                                const float *center, float angle, float *out)
{
    if (has_elements(nframes, nrows, ncols)) {
        const icbl::Turn turn = icbl::rotate_turn(angle);
        const icbl::Path path = icbl::path_for(nrows, ncols);
        for (int f = 0; f < nframes; ++f)
            icbl::rotate_plane(path, frame(nrows, ncols, in, out, f), center, turn, nrows);
    }
    return 0;
}

extern "C" IC_EXPORT int Scale(int nframes, int nrows, int ncols, const float *in,
                               const float *center, float factor, float *out)
{
    if (has_elements(nframes, nrows, ncols)) {
        const icbl::Path path = icbl::path_for(nrows, ncols);
        for (int f = 0; f < nframes; ++f)
            icbl::scale_plane(path, frame(nrows, ncols, in, out, f), center, factor, nrows);
    }
    return 0;
}

extern "C" IC_EXPORT int Tilt_spectrum(int nframes, int nrows, int ncols, const float *in,
                                       float angle, float pivot, float *out)
{
    if (has_elements(nframes, nrows, ncols)) {
        const float t = icbl::tilt_slope(angle);
        const icbl::Path path = icbl::path_for(nrows, ncols);
        for (int f = 0; f < nframes; ++f)
            icbl::tilt_plane(path, frame(nrows, ncols, in, out, f), pivot, t, nrows);
    }
    return 0;
}
