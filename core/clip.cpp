/*
 * The clipped mean of a band of pixels across frames, with no-data, and
 * the survivor counts, for the Python tool.
 *
 * A pixel's result is sigma_clip of its valid samples in frame order, and
 * its counts are how many samples were valid and how many sigma_clip kept.
 * Both come from the library's own passes (robustmean/), compiled in here,
 * so there is one copy of every rounding:
 *   - ic::clip_counted is sigma_clip's body, which also reports the count;
 *   - clip_run_avx2 is Robust_mean's AVX2 path over a run of pixels a
 *     frame stride apart, with the survivor count of every lane (a lane's
 *     count is the reference's, since its masks are).
 *
 * With the AVX2 path, a chunk of pixels is clipped as a whole first: a
 * pixel with a NaN sample has a NaN result there (its first mean is NaN,
 * so nothing is rejected), so only pixels whose result is NaN are looked
 * at again, while the chunk is still in the cache.  Those with a missing
 * sample get sigma_clip of their compacted valid samples; the rest (every
 * sample valid, the result NaN all the same) keep what the run gave.
 * Without it (no AVX2, or a floating-point environment it yields to),
 * every pixel is compacted and clipped by the reference, which for a
 * complete pixel is Robust_mean's own scalar loop.
 *
 * NaN is told by its bit pattern and samples move as bits, so a
 * signalling NaN in the input raises nothing and is not quieted.
 */
#include "core.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "avx2.h"
#include "dispatch.h"
#include "export.h"
#include "numeric.h"
#include "sigma_clip.h"

namespace {

/* Pixels clipped at once: 1024 pixels of 40 frames are 160 KiB, in L2
 * when the NaN results are looked at again. */
const int kChunk = 1024;

inline bool is_nan_bits(const float *p)
{
    std::uint32_t b;
    std::memcpy(&b, p, sizeof b);
    return (b & 0x7fffffffu) > 0x7f800000u;
}

/* Per-call scratch: a sample vector, a mask, the AVX2 path's block. */
struct Scratch {
    float *samples = nullptr;
    int *mask = nullptr;
    float *block = nullptr;
    bool ok = false;
    explicit Scratch(int nframes)
    {
        samples = ic::scratch<float>(nframes);
        mask = ic::scratch<int>(nframes);
        ok = samples != nullptr && mask != nullptr;
#if defined(IC_ROBUSTMEAN_AVX2)
        block = ic::scratch<float>(clip_run_avx2_scratch(nframes));
        ok = ok && block != nullptr;
#endif
    }
    ~Scratch()
    {
        delete[] samples;
        delete[] mask;
        delete[] block;
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

/* Robust_mean's bits for n adjacent pixels, NaN an ordinary sample: the
 * AVX2 run when `fast` and it takes them, else the reference.  kept, unless
 * null, receives the survivor counts. */
void clip_pixels(bool fast, int nframes, std::ptrdiff_t plane, int n, const float *in,
                 float kappa, int niter, float *out, int *kept, const Scratch &s)
{
#if defined(IC_ROBUSTMEAN_AVX2)
    if (fast && clip_run_avx2(nframes, plane, n, in, kappa, niter, out, kept, s.samples, s.block))
        return;
#else
    (void)fast;
#endif
    for (int p = 0; p < n; ++p) {
        for (int f = 0; f < nframes; ++f)
            ic::copy_bits(s.samples + f, in + f * plane + p);
        int k;
        out[p] = ic::to_single(ic::clip_counted(s.samples, nframes, kappa, niter, s.mask, &k));
        if (kept != nullptr)
            kept[p] = k;
    }
}

/* sigma_clip of one pixel's valid samples, compacted in frame order. */
float clip_valid(int nframes, std::ptrdiff_t plane, const float *p, float kappa, int niter,
                 std::int32_t *nvalid, std::int32_t *nkept, const Scratch &s)
{
    int k = 0;
    for (int f = 0; f < nframes; ++f) {
        const float *x = p + f * plane;
        if (!is_nan_bits(x))
            ic::copy_bits(s.samples + k++, x);
    }
    *nvalid = k;
    int kept;
    const float mean = ic::to_single(ic::clip_counted(s.samples, k, kappa, niter, s.mask, &kept));
    *nkept = kept;
    return mean;
}

} // namespace

extern "C" IC_EXPORT int ic_core_clip_band(int nframes, std::int64_t npix, std::int64_t frame_stride,
                                           const float *in, float kappa, int niter, float *mean,
                                           std::int32_t *nvalid, std::int32_t *nkept)
{
    if (nframes < 0 || npix < 0 || (nframes > 1 && frame_stride < npix))
        return IC_CORE_EINVAL;
    if (npix == 0)
        return 0;
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(frame_stride);
    const Scratch s(nframes);
    if (!s.ok)
        return IC_CORE_ENOMEM;
    const bool fast = ic::use_avx2();
    /* int32_t is int on every target; the passes count in int. */
    static_assert(sizeof(int) == sizeof(std::int32_t), "int is 32 bits");
    for (std::int64_t c0 = 0; c0 < npix; c0 += kChunk) {
        const int n = static_cast<int>(npix - c0 < kChunk ? npix - c0 : kChunk);
        const float *src = in + c0;
        float *m = mean + c0;
        std::int32_t *nv = nvalid + c0, *nk = nkept + c0;
        if (!fast) {
            for (int p = 0; p < n; ++p)
                m[p] = clip_valid(nframes, plane, src + p, kappa, niter, nv + p, nk + p, s);
            continue;
        }
        clip_pixels(true, nframes, plane, n, src, kappa, niter, m, reinterpret_cast<int *>(nk), s);
        for (int p = 0; p < n; ++p) {
            nv[p] = nframes;
            if (is_nan_bits(m + p)) {
                std::int32_t valid, kept;
                const float v = clip_valid(nframes, plane, src + p, kappa, niter, &valid, &kept, s);
                if (valid != nframes) {
                    m[p] = v;
                    nv[p] = valid;
                    nk[p] = kept;
                }
            }
        }
    }
    return 0;
}

extern "C" IC_EXPORT int ic_core_robust_mean_rows(int nframes, int nrows, int ncols,
                                                  const float *in, float kappa, int niter, int r0,
                                                  int r1, float *out)
{
    if (nframes < 0 || nrows < 0 || ncols < 0 || r0 < 0 || r1 > nrows || r0 > r1)
        return IC_CORE_EINVAL;
    if (r0 == r1 || ncols == 0)
        return 0;
    const std::ptrdiff_t plane = static_cast<std::ptrdiff_t>(nrows) * ncols;
    const std::ptrdiff_t first = static_cast<std::ptrdiff_t>(r0) * ncols;
    const std::ptrdiff_t npix = static_cast<std::ptrdiff_t>(r1 - r0) * ncols;
    const Scratch s(nframes);
    if (!s.ok)
        return IC_CORE_ENOMEM;
    const bool fast = ic::use_avx2();
    for (std::ptrdiff_t c0 = 0; c0 < npix; c0 += kChunk) {
        const int n = static_cast<int>(npix - c0 < kChunk ? npix - c0 : kChunk);
        clip_pixels(fast, nframes, plane, n, in + first + c0, kappa, niter, out + first + c0,
                    nullptr, s);
    }
    return 0;
}
