/*
 * Binning2x2: each 2x2 block of a frame becomes one pixel.
 *
 * A block is blank when one of its pixels, truncated to a 32-bit integer,
 * equals `blank`; the pixels are tested top-left, top-right, bottom-left,
 * bottom-right and the test stops at the first match, so the pixels after
 * it are never read.  Otherwise the block's value is
 * single(0.25 * (((tl + tr) + bl) + br)) with the sums in extended
 * precision: four binary32 values with exponents up to 2^254 apart need more
 * than 53 bits, so a double sum could drop a term (4 + 2^-22 + 2^-58 is the
 * smallest example that changes the rounding), while the 64-bit significand
 * loses nothing that can matter for the one rounding at the end.
 *
 * Blocks are visited in ascending output order.  Output element (f, j, k)
 * lies at or before input element (f, 2j, 2k), so with out == in nothing is
 * overwritten before it is read.
 *
 * No library function is called.
 */
#include "imagecube/binning.h"

#include "export.h"
#include "numeric.h"

namespace {

bool matches(float v, int blank) { return ic::to_int32(v) == blank; }

void binning2x2(int nframes, int nrows, int ncols, const float *in, float *out, int blank)
{
    const int h = nrows / 2;
    const int w = ncols / 2;
    /* Exact for every blank that can match: a float of magnitude 2^24 or
     * more is an integer and truncates to itself, so a blank that float
     * cannot hold matches no pixel and this value is never written. */
    const float blank_value = static_cast<float>(blank);

    /* No column of blocks: nothing to read or write.  Return before a row
     * address is formed; with ncols zero or negative it would lie outside
     * the cube, and its index could overflow (2 * INT_MIN). */
    if (w <= 0)
        return;

    for (int f = 0; f < nframes; ++f) {
        for (int j = 0; j < h; ++j) {
            const float *top = in + (f * nrows + 2 * j) * ncols;
            const float *bottom = top + ncols;
            float *dst = out + (f * h + j) * w;
            for (int k = 0; k < w; ++k) {
                const float *tl = top + 2 * k;
                const float *bl = bottom + 2 * k;
                if (matches(tl[0], blank) || matches(tl[1], blank) || matches(bl[0], blank) ||
                    matches(bl[1], blank)) {
                    dst[k] = blank_value;
                    continue;
                }
                const long double sum = ((static_cast<long double>(tl[0]) + tl[1]) + bl[0]) + bl[1];
                dst[k] = ic::to_single(sum * 0.25L);
            }
        }
    }
}

} // namespace

/* The export: a thin C-linkage wrapper. */
extern "C" IC_EXPORT int Binning2x2(int nframes, int nrows, int ncols, const float *in, float *out,
                                    int blank)
{
    binning2x2(nframes, nrows, ncols, in, out, blank);
    return 0;
}
