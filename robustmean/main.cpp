/*
 * Robust_mean: combines the frames of an image cube into one frame whose
 * pixel (r, c) is the clipped mean (sigma_clip) of that pixel's values
 * across the frames.
 *
 * Rows outer, columns, then frames: each pixel's values are gathered into
 * one sample vector, allocated once per call, before its result is stored
 * at r*ncols + c.  That position is frame 0's element of the same pixel and
 * is not read again, so out == in gives the same frame as separate arrays.
 * The samples are moved as bit patterns; an x87 load would quiet a
 * signalling NaN on the way.
 *
 * The result is rounded to single here, once: on Windows sigma_clip hands
 * back its extended mean, on Linux the value is already single and the
 * rounding changes nothing.
 *
 * Both builds also have an AVX2 path that gives the same bits sixteen
 * pixels at a time (avx2.cpp for Linux, x87_avx2.cpp for the DLL's
 * extended sums), and the Linux library an AVX-512 path, thirty-two at a
 * time (avx512.cpp); a path takes the call, sample vector and all, when
 * the CPU and the floating-point environment allow it (dispatch.h) and the
 * call suits it.
 */
#include "imagecube/robustmean.h"

#include <cstddef>
#include <limits>

#include "avx2.h"
#include "dispatch.h"
#include "export.h"
#include "numeric.h"
#include "sigma_clip.h"

#if defined(_WIN32)
#include <windows.h>

/* The library has nothing to set up or tear down: every notification
 * succeeds and does nothing. */
extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif

namespace {

/* Indices are std::ptrdiff_t, which holds the index of every element of an
 * array that exists.  An int would not: with no frames the cube is empty
 * whatever the frame's size, and a frame of 2^31 pixels or more would wrap
 * r * ncols + c and write far before out. */
void robust_mean(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                 float *out)
{
    float *samples = ic::scratch<float>(nframes);
    if (samples == nullptr) {
        /* No sample vector (or a negative nframes): the host gets NaN, the
         * one "no result" a pixel can carry, instead of a crash or an
         * exception it cannot catch. */
        for (int r = 0; r < nrows; ++r) {
            float *row = out + static_cast<std::ptrdiff_t>(r) * ncols;
            for (int c = 0; c < ncols; ++c)
                row[c] = std::numeric_limits<float>::quiet_NaN();
        }
        return;
    }
#if defined(IC_ROBUSTMEAN_AVX512)
    const int level = ic::use_vector_level();
    if ((level == 2 && robust_mean_avx512(nframes, nrows, ncols, in, kappa, niter, out, samples)) ||
        (level >= 1 && robust_mean_avx2(nframes, nrows, ncols, in, kappa, niter, out, samples))) {
        delete[] samples;
        return;
    }
#elif defined(IC_ROBUSTMEAN_AVX2)
    if (ic::use_avx2() && robust_mean_avx2(nframes, nrows, ncols, in, kappa, niter, out, samples)) {
        delete[] samples;
        return;
    }
#endif

    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(nrows) * ncols;
    for (int r = 0; r < nrows; ++r) {
        for (int c = 0; c < ncols; ++c) {
            const std::ptrdiff_t pixel = static_cast<std::ptrdiff_t>(r) * ncols + c;
            for (int f = 0; f < nframes; ++f)
                ic::copy_bits(samples + f, in + f * plane + pixel);
            out[pixel] = ic::to_single(sigma_clip(samples, nframes, kappa, niter));
        }
    }
    delete[] samples;
}

} // namespace

/* The export: a thin C-linkage wrapper. */
extern "C" IC_EXPORT int Robust_mean(int nframes, int nrows, int ncols, const float *in,
                                     float kappa, int niter, float *out)
{
    robust_mean(nframes, nrows, ncols, in, kappa, niter, out);
    return 0;
}
