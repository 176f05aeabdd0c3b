/*
 * Robust_mean's AVX2 path: the passes of passes.h on eight lanes a vector
 * (Eight), sixteen pixels of a row at a time, and the same passes over a
 * run of pixels for the tool's core (clip_run_avx2).
 */
#include "avx2.h"

#if defined(IC_ROBUSTMEAN_AVX2) && !defined(IC_CLIP_EXTENDED)

#define IC_RM_TARGET IC_AVX2
#include "passes.h"

namespace {

/* run() for the tool's core, which clips pixels with missing samples
 * itself: a block of pixels holding a NaN sample is not clipped, and its
 * pixels are marked in skipped (1, others 0), since one NaN lane sends the
 * whole block down the exact passes for nothing. */
IC_RM_TARGET void run_complete(const float *src, std::ptrdiff_t plane, int n, int nframes, float kappa,
                          int niter, float *dst, int *kept, float *samples, const Block &b,
                          unsigned char *skipped)
{
    int c = 0;
    for (; c <= n - 16; c += 16) {
        const bool nan = gather<Eight, 2, true>(src + c, plane, nframes, b);
        for (int l = 0; l < 16; ++l)
            skipped[c + l] = nan;
        if (!nan)
            clip_block<Eight, 2>(b, nframes, kappa, niter, samples, dst + c,
                          kept == nullptr ? nullptr : kept + c);
    }
    if (c <= n - 8) {
        const bool nan = gather<Eight, 1, true>(src + c, plane, nframes, b);
        for (int l = 0; l < 8; ++l)
            skipped[c + l] = nan;
        if (!nan)
            clip_block<Eight, 1>(b, nframes, kappa, niter, samples, dst + c,
                          kept == nullptr ? nullptr : kept + c);
        c += 8;
    }
    for (; c < n; ++c) {
        skipped[c] = has_nan(src + c, plane, nframes);
        if (!skipped[c])
            dst[c] = kept == nullptr
                         ? clip_pixel(src + c, plane, nframes, kappa, niter, samples)
                         : clip_pixel_counted(src + c, plane, nframes, kappa, niter, samples,
                                              b.rj, kept + c);
    }
}

} // namespace

bool robust_mean_avx2(int nframes, int nrows, int ncols, const float *in, float kappa, int niter,
                      float *out, float *samples)
{
    return robust_mean_lanes<Eight>(nframes, nrows, ncols, in, kappa, niter, out, samples);
}

int clip_run_avx2_scratch(int nframes) { return 3 * 16 * nframes; }

bool clip_run_avx2(int nframes, std::ptrdiff_t plane, int npix, const float *in, float kappa,
                   int niter, float *out, int *kept, float *samples, float *scratch,
                   unsigned char *skipped)
{
    if (npix < 8 || nframes <= 0 || nframes > (1 << 24))
        return false;
    const int width = 16;
    const Block b = {scratch, reinterpret_cast<std::int32_t *>(scratch + width * nframes),
                     reinterpret_cast<std::int32_t *>(scratch + 2 * width * nframes)};
    if (skipped != nullptr)
        run_complete(in, plane, npix, nframes, kappa, niter, out, kept, samples, b, skipped);
    else
        run<Eight>(in, plane, npix, nframes, kappa, niter, out, kept, samples, b);
    return true;
}

#endif
