/*
 * Timing floors for Binning2x2, never shipped and not bit-exact: what one
 * thread needs to move a cube's bytes in the pattern Binning2x2 moves
 * them, with no test and no rounding of its own.  Each export has the
 * Binning2x2 signature, so bench/binning_interleaved.py times them beside
 * the real builds (name them LIBRARY:SYMBOL).
 *
 *   Floor_plain   (tl + tr + bl + br) * 0.25 in single, AVX2, plain stores
 *   Floor_stream  the same with non-temporal stores (no read for ownership)
 *   Floor_read    reads every input pixel, writes one value per row pair
 * and each of them as Floor_*_prefetch, which also prefetches the rows at
 * least 8 KiB ahead, in whole row pairs: the hardware prefetchers stop at
 * every 4 KiB page.
 *
 * Build: cc -O2 -mavx2 -shared -fPIC -o libbinning_floor.so bench/binning_floor.c
 */
#include <immintrin.h>
#include <stddef.h>

static __m256 sum8(const float *t, const float *b)
{
    const __m256 t0 = _mm256_loadu_ps(t), t1 = _mm256_loadu_ps(t + 8);
    const __m256 b0 = _mm256_loadu_ps(b), b1 = _mm256_loadu_ps(b + 8);
    const __m256 c0 = _mm256_add_ps(t0, b0), c1 = _mm256_add_ps(t1, b1);
    const __m256 s = _mm256_add_ps(_mm256_shuffle_ps(c0, c1, 0x88), _mm256_shuffle_ps(c0, c1, 0xdd));
    return _mm256_mul_ps(s, _mm256_set1_ps(0.25f));
}

enum { kStream = 1, kRead = 2, kPrefetch = 4 };

static void floor_rows(int nframes, int nrows, int ncols, const float *in, float *out, int mode)
{
    const int h = nrows / 2, w = ncols / 2;
    const ptrdiff_t pair = (ptrdiff_t)ncols * 8;
    const ptrdiff_t ahead = pair > 0 ? (8192 + pair - 1) / pair * pair : 0;
    for (int f = 0; f < nframes; ++f)
        for (int j = 0; j < h; ++j) {
            const float *top = in + ((ptrdiff_t)f * nrows + 2 * j) * ncols;
            const float *bottom = top + ncols;
            float *dst = out + ((ptrdiff_t)f * h + j) * w;
            __m256 acc = _mm256_setzero_ps();
            int k = 0;
            for (; k + 8 <= w; k += 8) {
                if (mode & kPrefetch) {
                    _mm_prefetch((const char *)((size_t)(top + 2 * k) + ahead), _MM_HINT_T0);
                    _mm_prefetch((const char *)((size_t)(bottom + 2 * k) + ahead), _MM_HINT_T0);
                }
                const __m256 r = sum8(top + 2 * k, bottom + 2 * k);
                if (mode & kRead)
                    acc = _mm256_add_ps(acc, r);
                else if (!(mode & kStream))
                    _mm256_storeu_ps(dst + k, r);
                else if (((size_t)(dst + k) & 31) == 0)
                    _mm256_stream_ps(dst + k, r);
                else if (((size_t)(dst + k) & 15) == 0) {
                    _mm_stream_ps(dst + k, _mm256_castps256_ps128(r));
                    _mm_stream_ps(dst + k + 4, _mm256_extractf128_ps(r, 1));
                } else
                    _mm256_storeu_ps(dst + k, r);
            }
            if (mode & kRead)
                _mm_store_ss(dst, _mm256_castps256_ps128(acc));
            else
                for (; k < w; ++k)
                    dst[k] = 0.25f * (top[2 * k] + top[2 * k + 1] + bottom[2 * k] + bottom[2 * k + 1]);
        }
    if (mode & kStream)
        _mm_sfence();
}

#define FLOOR(name, mode)                                                                         \
    int name(int nframes, int nrows, int ncols, const float *in, float *out, int blank)           \
    {                                                                                             \
        (void)blank;                                                                              \
        floor_rows(nframes, nrows, ncols, in, out, mode);                                         \
        return 0;                                                                                 \
    }

FLOOR(Floor_plain, 0)
FLOOR(Floor_stream, kStream)
FLOOR(Floor_read, kRead)
FLOOR(Floor_plain_prefetch, kPrefetch)
FLOOR(Floor_stream_prefetch, kStream | kPrefetch)
FLOOR(Floor_read_prefetch, kRead | kPrefetch)
