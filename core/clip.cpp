/*
 * The clipped mean of a band of pixels across frames, with no-data, and
 * the survivor counts, for the Python tool.
 *
 * A pixel's result is sigma_clip of its valid samples in frame order, and
 * its counts are how many samples were valid and how many sigma_clip kept.
 * Both come from the library's own passes (robustmean/), compiled in here,
 * so there is one copy of every rounding:
 *   - ic::clip_counted is sigma_clip's body, which also reports the count;
 *   - clip_run_avx512 and clip_run_avx2 are Robust_mean's AVX-512 and
 *     AVX2 paths over a run of pixels a frame stride apart, with the
 *     survivor count of every lane (a lane's count is the reference's,
 *     since its masks are).
 *
 * With the AVX2 path the band goes a chunk of pixels at a time, small
 * enough to stay in the cache, each chunk clipped as it lies, a run of a
 * frame stride, except for the vector blocks that hold a NaN sample (one
 * NaN lane would send its block down the exact passes for nothing).
 * Their pixels are grouped by their count k of valid samples, and each
 * group's samples are compacted, in frame order, into a k x G block that
 * the same run clips as G pixels of k frames: each lane is sigma_clip of
 * its own samples, so the grouping changes no bit, and pixels with
 * missing samples keep the vector path.  Without it (no AVX2,
 * or a floating-point environment it yields to), every pixel is compacted
 * and clipped by the reference, which for a complete pixel is Robust_mean's
 * own scalar loop.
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
#include "samples.h"
#include "sigma_clip.h"

namespace {

/* Pixels clipped at once, for Robust_mean's rows: 1024 pixels of 40
 * frames are 160 KiB, in L2. */
const int kChunk = 1024;

/* A band's chunk: up to 2^18 samples (1 MiB), at most kChunk pixels. */
inline int band_chunk(int nframes)
{
    const int n = (1 << 18) / (nframes > 0 ? nframes : 1);
    return n < 64 ? 64 : n > kChunk ? kChunk : n;
}

using ic_core::is_nan;

/* Per-call scratch: a sample vector, a mask, the AVX2 path's block, and
 * with `chunk` pixels a band's chunk: counts, the pixels by count, the
 * groups' compacted samples and results. */
struct Scratch {
    float *samples = nullptr;
    int *mask = nullptr;
    float *block = nullptr;
    int *count = nullptr, *order = nullptr, *start = nullptr, *gkept = nullptr;
    float *packed = nullptr, *gmean = nullptr;
    std::ptrdiff_t *next = nullptr;
    int *step = nullptr;
    unsigned char *skipped = nullptr;
    bool ok = false;
    Scratch(int nframes, int chunk)
    {
        samples = ic::scratch<float>(nframes);
        mask = ic::scratch<int>(nframes);
        ok = samples != nullptr && mask != nullptr;
#if defined(IC_ROBUSTMEAN_AVX512)
        const int wide = clip_run_avx512_scratch(nframes), narrow = clip_run_avx2_scratch(nframes);
        block = ic::scratch<float>(wide > narrow ? wide : narrow);
        ok = ok && block != nullptr;
#elif defined(IC_ROBUSTMEAN_AVX2)
        block = ic::scratch<float>(clip_run_avx2_scratch(nframes));
        ok = ok && block != nullptr;
#endif
        if (chunk > 0) {
            count = ic::scratch<int>(chunk);
            order = ic::scratch<int>(chunk);
            start = ic::scratch<int>(nframes + 2);
            gkept = ic::scratch<int>(chunk);
            gmean = ic::scratch<float>(chunk);
            packed = ic::scratch<float>((nframes + 1) * chunk); /* <= 2^18 + 65 (nframes + 1) */
            skipped = ic::scratch<unsigned char>(chunk);
            next = ic::scratch<std::ptrdiff_t>(chunk);
            step = ic::scratch<int>(chunk);
            ok = ok && count && order && start && gkept && gmean && packed && skipped && next &&
                 step;
        }
    }
    ~Scratch()
    {
        delete[] samples;
        delete[] mask;
        delete[] block;
        delete[] count;
        delete[] order;
        delete[] start;
        delete[] gkept;
        delete[] gmean;
        delete[] packed;
        delete[] skipped;
        delete[] next;
        delete[] step;
    }
    Scratch(const Scratch &) = delete;
    Scratch &operator=(const Scratch &) = delete;
};

/* Robust_mean's bits for n adjacent pixels, NaN an ordinary sample: the
 * AVX-512 or AVX2 run at vector level `level` (ic::use_vector_level())
 * when it takes them, else the reference.  kept, unless null, receives the
 * survivor counts.  With skipped, pixels with a NaN sample may be left
 * out, and are marked there (see clip_run_avx2). */
void clip_pixels(int level, int nframes, std::ptrdiff_t plane, int n, const float *in,
                 float kappa, int niter, float *out, int *kept, const Scratch &s,
                 unsigned char *skipped = nullptr)
{
#if defined(IC_ROBUSTMEAN_AVX512)
    if (level >= 2 && clip_run_avx512(nframes, plane, n, in, kappa, niter, out, kept, s.samples,
                                      s.block, skipped))
        return;
#endif
#if defined(IC_ROBUSTMEAN_AVX2)
    if (level >= 1 && clip_run_avx2(nframes, plane, n, in, kappa, niter, out, kept, s.samples,
                                    s.block, skipped))
        return;
#else
    (void)level;
#endif
    for (int p = 0; p < n; ++p) {
        if (skipped != nullptr) {
            bool nan = false;
            for (int f = 0; f < nframes; ++f)
                nan = nan || is_nan(in + f * plane + p);
            skipped[p] = nan;
            if (nan)
                continue;
        }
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
        if (!is_nan(x))
            ic::copy_bits(s.samples + k++, x);
    }
    *nvalid = k;
    int kept;
    const float mean = ic::to_single(ic::clip_counted(s.samples, k, kappa, niter, s.mask, &kept));
    *nkept = kept;
    return mean;
}

/* One frame's samples of the left pixels into their lanes (see
 * clip_chunk), as bits. */
void compact_row(const float *__restrict row, const int *__restrict order, int left,
                 const int *__restrict step, std::ptrdiff_t *__restrict next,
                 float *__restrict packed)
{
    for (int i = 0; i < left; ++i) {
        const std::uint32_t b = ic_core::bits_of(row + order[i]);
        std::memcpy(packed + next[i], &b, sizeof b);
        next[i] += ic_core::nan_bits(b) ? 0 : step[i];
    }
}

/* The AVX2 path's chunk of n pixels (see the opening comment).  The
 * pixels it leaves out are counted and compacted frame by frame: a
 * pixel's samples lie a plane apart, one page each, and walking them per
 * pixel missed the cache on every sample. */
void clip_chunk(int level, int nframes, std::ptrdiff_t plane, int n, const float *src,
                float kappa, int niter, float *m, std::int32_t *nv, std::int32_t *nk,
                const Scratch &s)
{
    clip_pixels(level, nframes, plane, n, src, kappa, niter, m, reinterpret_cast<int *>(nk), s,
                s.skipped);
    int left = 0;
    for (int p = 0; p < n; ++p) {
        nv[p] = nframes;
        s.order[left] = p;
        left += s.skipped[p] != 0;
    }
    if (left == 0)
        return;
    /* Valid samples of every pixel of the chunk, a row at a time. */
    int *count = s.count;
    for (int p = 0; p < n; ++p)
        count[p] = 0;
    for (int f = 0; f < nframes; ++f) {
        const float *row = src + f * plane;
        for (int p = 0; p < n; ++p)
            count[p] += !ic_core::nan_bits(ic_core::bits_of(row + p));
    }
    /* The left pixels by count (a counting sort), each group in pixel
     * order; start[k] ends up the end of group k. */
    int *start = s.start;
    for (int k = 0; k <= nframes + 1; ++k)
        start[k] = 0;
    for (int i = 0; i < left; ++i)
        ++start[count[s.order[i]] + 1];
    for (int k = 0; k <= nframes; ++k)
        start[k + 1] += start[k];
    int *sorted = s.gkept; /* free until the groups are clipped */
    for (int i = 0; i < left; ++i)
        sorted[start[count[s.order[i]]]++] = s.order[i];
    /* Group k's samples form a k x g block at `base` in packed, the groups
     * one after another, each with one row more (sum (k + 1) g <=
     * (nframes + 1) n); the i-th left pixel's next sample goes to next[i],
     * its lane's following one g further.  Every sample is written and
     * only a valid one moves its lane on, so the loop has no branch: a
     * NaN lands where the lane's next sample will go, or in the spare row. */
    std::ptrdiff_t base = 0;
    for (int k = 0; k <= nframes; ++k) {
        const int b = k == 0 ? 0 : start[k - 1], g = start[k] - b;
        for (int j = 0; j < g; ++j) {
            s.order[b + j] = sorted[b + j];
            s.next[b + j] = base + j;
            s.step[b + j] = g;
        }
        base += static_cast<std::ptrdiff_t>(k + 1) * g;
    }
    for (int f = 0; f < nframes; ++f)
        compact_row(src + f * plane, s.order, left, s.step, s.next, s.packed);
    base = 0;
    for (int k = 0; k <= nframes; ++k) {
        const int b = k == 0 ? 0 : start[k - 1], g = start[k] - b;
        if (g == 0)
            continue;
        const int *group = s.order + b;
        clip_pixels(level, k, g, g, s.packed + base, kappa, niter, s.gmean, s.gkept, s);
        for (int j = 0; j < g; ++j) {
            const int p = group[j];
            m[p] = s.gmean[j];
            nv[p] = k;
            nk[p] = s.gkept[j];
        }
        base += static_cast<std::ptrdiff_t>(k + 1) * g;
    }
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
    const int level = ic::use_vector_level();
    const bool fast = level >= 1;
    const int chunk = fast ? band_chunk(nframes) : kChunk;
    const Scratch s(nframes, fast ? chunk : 0);
    if (!s.ok)
        return IC_CORE_ENOMEM;
    /* int32_t is int on every target; the passes count in int. */
    static_assert(sizeof(int) == sizeof(std::int32_t), "int is 32 bits");
    for (std::int64_t c0 = 0; c0 < npix; c0 += chunk) {
        const int n = static_cast<int>(npix - c0 < chunk ? npix - c0 : chunk);
        const float *src = in + c0;
        float *m = mean + c0;
        std::int32_t *nv = nvalid + c0, *nk = nkept + c0;
        if (fast) {
            clip_chunk(level, nframes, plane, n, src, kappa, niter, m, nv, nk, s);
            continue;
        }
        for (int p = 0; p < n; ++p)
            m[p] = clip_valid(nframes, plane, src + p, kappa, niter, nv + p, nk + p, s);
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
    const Scratch s(nframes, 0);
    if (!s.ok)
        return IC_CORE_ENOMEM;
    const int level = ic::use_vector_level();
    for (std::ptrdiff_t c0 = 0; c0 < npix; c0 += kChunk) {
        const int n = static_cast<int>(npix - c0 < kChunk ? npix - c0 : kChunk);
        clip_pixels(level, nframes, plane, n, in + first + c0, kappa, niter, out + first + c0,
                    nullptr, s);
    }
    return 0;
}
