/*
 * Sorting sixteen pixels' samples at once, for the median.
 *
 * Why a network.  Ranking a pixel's samples one pixel at a time costs
 * O(n^2) comparisons (or a selection whose branches are mispredicted on
 * noise), and first gathers the samples a frame apart.  A sorting network
 * is a fixed sequence of compare-exchanges, the same for every pixel, so
 * one vector instruction does it for sixteen pixels side by side, reading
 * each frame's row of the band as it lies.
 *
 * Which network.  Batcher's odd-even merge sort on N, the power of two at
 * or above n: O(N log^2 N) comparators, 543 for N = 64.  The wires from n
 * up are taken to hold kNoKey, the largest key.  A comparator (lo, hi),
 * lo < hi, leaves such a wire as it is when it is hi (the maximum stays)
 * and never has it as lo alone (lo < hi < N and lo >= n would make hi one
 * too), so those wires keep kNoKey throughout; every comparator touching
 * one does nothing and is left out.  What remains sorts n wires (the
 * network sorts the padded input, whose first n wires are these).  The
 * same argument lets a lane with fewer samples than wires hold kNoKey in
 * its missing ones.
 *
 * Why the keys give the scalar result.  order_key maps the floats other
 * than NaN one to one onto unsigned integers in the order of their values,
 * except that -0 and +0 share kZeroKey.  So after the sort, wire r holds a
 * key whose sample is the one of rank r in the order by value (the scalar
 * ranks break ties by frame, and equal keys other than kZeroKey are equal
 * bits, so which of them is "the" sample does not matter).  Only kZeroKey
 * leaves the sample's sign open; the caller ranks such a pixel itself.
 *
 * Pruning.  When every lane has all n samples, the median reads wires
 * n/2 - 1 and n/2 alone, and the comparators whose results never reach
 * them can be dropped: walking the network backwards, a comparator is kept
 * when either of its wires is live, and then both become live.
 *
 * Only integer minima and maxima act on the keys, so the three paths give
 * the same keys under any floating-point environment.
 */
#include "network.h"

#include "samples.h"

#include <algorithm>
#include <cstring>

#if defined(__i386__) || defined(__x86_64__)
#include <immintrin.h>
#endif

namespace ic_core {

namespace {

int padded_size(int n)
{
    int p = 1;
    while (p < n)
        p <<= 1;
    return p;
}

/* Calls emit(lo, hi) for each comparator of Batcher's odd-even merge sort
 * on N wires (a power of two), in order. */
template <class Emit> void odd_even_merge_sort(int N, Emit emit)
{
    for (int p = 1; p < N; p <<= 1)
        for (int k = p; k >= 1; k >>= 1)
            for (int j = k % p; j + k < N; j += 2 * k)
                for (int i = 0; i < k && i + j + k < N; ++i)
                    if ((i + j) / (2 * p) == (i + j + k) / (2 * p))
                        emit(i + j, i + j + k);
}

void keys_plain(int nframes, std::ptrdiff_t plane, const float *in, int lanes, std::uint32_t *keys,
                int *count, float *raw)
{
    for (int l = 0; l < kLanes; ++l)
        count[l] = 0;
    for (int f = 0; f < nframes; ++f) {
        const float *row = in + f * plane;
        std::uint32_t *k = keys + f * kLanes;
        for (int l = 0; l < lanes; ++l) {
            const std::uint32_t b = bits_of(row + l);
            const bool nan = nan_bits(b);
            k[l] = nan ? kNoKey : order_key(b);
            count[l] += !nan;
        }
        for (int l = lanes; l < kLanes; ++l)
            k[l] = kNoKey;
        if (raw != nullptr) {
            std::memcpy(raw + f * kLanes, row, static_cast<std::size_t>(lanes) * sizeof *raw);
            fill_nan(raw + f * kLanes + lanes, kLanes - lanes);
        }
    }
}

void sort_plain(const Comparator *net, int count, std::uint32_t *keys)
{
    for (int c = 0; c < count; ++c) {
        std::uint32_t *a = keys + net[c].lo * kLanes, *b = keys + net[c].hi * kLanes;
        for (int l = 0; l < kLanes; ++l) {
            const std::uint32_t x = a[l], y = b[l];
            a[l] = std::min(x, y);
            b[l] = std::max(x, y);
        }
    }
}

#if defined(__i386__) || defined(__x86_64__)
/* order_key of eight samples' bits, as a vector: -0 first made +0, then
 * the bits xor'd with 0x80000000 (positive) or all ones (negative); NaN
 * lanes are kNoKey and counted out. */
__attribute__((target("avx2"))) inline __m256i keys8(__m256i b, __m256i *count)
{
    const __m256i top = _mm256_set1_epi32(static_cast<int>(0x80000000u));
    const __m256i nan = _mm256_cmpgt_epi32(_mm256_and_si256(b, _mm256_set1_epi32(0x7fffffff)),
                                           _mm256_set1_epi32(0x7f800000));
    b = _mm256_andnot_si256(_mm256_cmpeq_epi32(b, top), b);
    const __m256i k = _mm256_xor_si256(b, _mm256_or_si256(_mm256_srai_epi32(b, 31), top));
    *count = _mm256_sub_epi32(*count, _mm256_andnot_si256(nan, _mm256_set1_epi32(-1)));
    return _mm256_or_si256(k, nan);
}

__attribute__((target("avx2"))) void keys_avx2(int nframes, std::ptrdiff_t plane, const float *in,
                                               std::uint32_t *keys, int *count, float *raw)
{
    const int n = kLanes / 8;
    __m256i c[n];
    for (int v = 0; v < n; ++v)
        c[v] = _mm256_setzero_si256();
    for (int f = 0; f < nframes; ++f) {
        _mm_prefetch(reinterpret_cast<const char *>(in + f * plane + 4 * kLanes), _MM_HINT_T0);
        const __m256i *row = reinterpret_cast<const __m256i *>(in + f * plane);
        __m256i *k = reinterpret_cast<__m256i *>(keys + f * kLanes);
        for (int v = 0; v < n; ++v) {
            const __m256i b = _mm256_loadu_si256(row + v);
            if (raw != nullptr)
                _mm256_storeu_si256(reinterpret_cast<__m256i *>(raw + f * kLanes) + v, b);
            _mm256_storeu_si256(k + v, keys8(b, &c[v]));
        }
    }
    for (int v = 0; v < n; ++v)
        _mm256_storeu_si256(reinterpret_cast<__m256i *>(count + 8 * v), c[v]);
}

__attribute__((target("avx2"))) void sort_avx2(const Comparator *net, int count,
                                               std::uint32_t *keys)
{
    for (int c = 0; c < count; ++c) {
        __m256i *a = reinterpret_cast<__m256i *>(keys + net[c].lo * kLanes);
        __m256i *b = reinterpret_cast<__m256i *>(keys + net[c].hi * kLanes);
        for (int v = 0; v < kLanes / 8; ++v) {
            const __m256i x = _mm256_loadu_si256(a + v), y = _mm256_loadu_si256(b + v);
            _mm256_storeu_si256(a + v, _mm256_min_epu32(x, y));
            _mm256_storeu_si256(b + v, _mm256_max_epu32(x, y));
        }
    }
}

#if defined(__GNUC__) && !defined(__clang__)
/* GCC 12 takes the undefined source of the unmasked minima for a use. */
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
__attribute__((target("avx512f"))) void keys_avx512(int nframes, std::ptrdiff_t plane,
                                                    const float *in, std::uint32_t *keys,
                                                    int *count, float *raw)
{
    const __m512i top = _mm512_set1_epi32(static_cast<int>(0x80000000u));
    const __m512i abs = _mm512_set1_epi32(0x7fffffff), inf = _mm512_set1_epi32(0x7f800000);
    const __m512i one = _mm512_set1_epi32(1), none = _mm512_set1_epi32(-1);
    const int n = kLanes / 16;
    __m512i c[n];
    for (int v = 0; v < n; ++v)
        c[v] = _mm512_setzero_si512();
    for (int f = 0; f < nframes; ++f) {
        _mm_prefetch(reinterpret_cast<const char *>(in + f * plane + 4 * kLanes), _MM_HINT_T0);
        for (int v = 0; v < n; ++v) {
            __m512i b = _mm512_loadu_si512(in + f * plane + 16 * v);
            if (raw != nullptr)
                _mm512_storeu_si512(raw + f * kLanes + 16 * v, b);
            const __mmask16 nan = _mm512_cmpgt_epi32_mask(_mm512_and_si512(b, abs), inf);
            b = _mm512_maskz_mov_epi32(_mm512_cmpneq_epi32_mask(b, top), b);
            const __m512i k = _mm512_xor_si512(b, _mm512_or_si512(_mm512_srai_epi32(b, 31), top));
            _mm512_storeu_si512(keys + f * kLanes + 16 * v, _mm512_mask_mov_epi32(k, nan, none));
            c[v] = _mm512_mask_add_epi32(c[v], static_cast<__mmask16>(~nan), c[v], one);
        }
    }
    for (int v = 0; v < n; ++v)
        _mm512_storeu_si512(count + 16 * v, c[v]);
}

__attribute__((target("avx512f"))) void sort_avx512(const Comparator *net, int count,
                                                    std::uint32_t *keys)
{
    for (int c = 0; c < count; ++c) {
        std::uint32_t *a = keys + net[c].lo * kLanes, *b = keys + net[c].hi * kLanes;
        for (int v = 0; v < kLanes / 16; ++v) {
            const __m512i x = _mm512_loadu_si512(a + 16 * v), y = _mm512_loadu_si512(b + 16 * v);
            _mm512_storeu_si512(a + 16 * v, _mm512_min_epu32(x, y));
            _mm512_storeu_si512(b + 16 * v, _mm512_max_epu32(x, y));
        }
    }
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#endif

} // namespace

std::size_t sorting_network_bound(int n)
{
    std::size_t count = 0;
    odd_even_merge_sort(padded_size(n), [&](int, int) { ++count; });
    return count;
}

int sorting_network(int n, Comparator *net)
{
    int count = 0;
    odd_even_merge_sort(padded_size(n), [&](int lo, int hi) {
        if (hi < n)
            net[count++] = Comparator{lo, hi};
    });
    return count;
}

int prune_network(const Comparator *net, int count, int n, int a, int b, Comparator *out,
                  std::uint8_t *live)
{
    std::memset(live, 0, static_cast<std::size_t>(n));
    live[a] = live[b] = 1;
    /* Kept comparators are written from the back of out, then moved up:
     * out may be net, and the kept ones are never more than those read. */
    int kept = count;
    for (int c = count - 1; c >= 0; --c) {
        const Comparator k = net[c];
        if (live[k.lo] || live[k.hi]) {
            live[k.lo] = live[k.hi] = 1;
            out[--kept] = k;
        }
    }
    if (kept > 0) /* else they are in place (and out may be null, with nothing to move) */
        std::memmove(out, out + kept, static_cast<std::size_t>(count - kept) * sizeof *out);
    return count - kept;
}

void keys_of_rows(int level, int nframes, std::ptrdiff_t plane, const float *in, int lanes,
                  std::uint32_t *keys, int *count, float *raw)
{
    static_assert(kLanes % 16 == 0, "the vector paths fill whole vectors");
#if defined(__i386__) || defined(__x86_64__)
    if (lanes == kLanes && level >= 2) {
        keys_avx512(nframes, plane, in, keys, count, raw);
        return;
    }
    if (lanes == kLanes && level == 1) {
        keys_avx2(nframes, plane, in, keys, count, raw);
        return;
    }
#else
    (void)level;
#endif
    keys_plain(nframes, plane, in, lanes, keys, count, raw);
}

void sort_lanes(int level, const Comparator *net, int count, std::uint32_t *keys)
{
#if defined(__i386__) || defined(__x86_64__)
    if (level >= 2) {
        sort_avx512(net, count, keys);
        return;
    }
    if (level == 1) {
        sort_avx2(net, count, keys);
        return;
    }
#else
    (void)level;
#endif
    sort_plain(net, count, keys);
}

} // namespace ic_core
